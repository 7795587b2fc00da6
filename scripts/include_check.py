#!/usr/bin/env python3
"""Checks that every #include of a project header is backed by a declared CMake dependency.

Each package is a directory whose CMakeLists.txt declares targets (sarvo_library, sarvo_test,
sarvo_benchmark, the fuzz and worker-module helpers, add_executable, add_library). A header
belongs to the library of its package: the one built from the .cpp of the same name, else the
first one the package declares. A file is compiled into the targets that list it as a source,
and so are the headers of its own package that it reaches through includes. Every quoted
include of a header of a library must then name that target itself or one reached through the
target's declared dependencies: static libraries hand their dependencies on to whoever links
them, so a target may use what its dependencies use, but never a library that nothing it
declares leads to. A cycle among the declared dependencies of the libraries is a fault too.

Usage: include_check.py [SOURCE_ROOT]   (default: the tree this script is in)
Prints one line per fault (file:line, the include, the target it needs, the target that lacks
it) and exits 1 when there is any, 0 when the tree is clean.
"""
import os
import re
import sys

SKIP_DIRS = {".git", "node_modules"}
HEADER_EXT = (".h", ".hpp", ".inc")
SOURCE_EXT = (".cpp", ".cc", ".c")
INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)

# The project's own target helpers whose target and source names are made from their first
# argument: helper -> (target name, sources).
HELPERS = {
    "sarvo_fuzzer": (lambda n: n + "_fuzzer", lambda n: [n + "_fuzzer.cpp"]),
    "sarvo_task_module": (lambda n: "sarvo-tasktransfer-" + n,
                          lambda n: ["taskmodule_" + n + ".cpp"]),
}
KEYWORDS = {"PRIVATE", "PUBLIC", "INTERFACE", "STATIC", "SHARED", "MODULE", "OBJECT",
            "EXCLUDE_FROM_ALL"}


class Target:
    def __init__(self, name, kind, pkg, cmake):
        self.name, self.kind, self.pkg, self.cmake = name, kind, pkg, cmake
        self.sources = []  # paths relative to the source root
        self.deps = []


def strip_comments(text):
    """CMake text without its comments; quoted strings and bracket arguments stay whole."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif c == "[" and re.match(r"\[=*\[", text[i:]):
            eq = re.match(r"\[(=*)\[", text[i:]).group(1)
            end = text.find("]" + eq + "]", i)
            end = n if end < 0 else end + len(eq) + 2
            out.append(text[i:end])
            i = end
        elif c == "#":
            j = text.find("\n", i)
            i = n if j < 0 else j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def commands(text):
    """(name, [arguments]) of each command of a CMake file, in order."""
    text = strip_comments(text)
    command = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(")
    at = 0
    while True:
        m = command.search(text, at)
        if not m:
            return
        depth, j = 1, m.end()
        while j < len(text) and depth:
            bracket = re.match(r"\[(=*)\[", text[j:j + 64]) if text[j] == "[" else None
            if text[j] == '"':
                k = j + 1
                while k < len(text) and text[k] != '"':
                    k += 2 if text[k] == "\\" else 1
                j = k
            elif bracket:
                end = text.find("]" + bracket.group(1) + "]", j)
                j = len(text) if end < 0 else end + len(bracket.group(1)) + 1
            elif text[j] == "(":
                depth += 1
            elif text[j] == ")":
                depth -= 1
            j += 1
        body = text[m.end():j - 1]
        at = j  # the next command starts after this one's arguments
        args = re.findall(r'"(?:[^"\\]|\\.)*"|\[=*\[.*?\]=*\]|[^\s"]+', body, re.S)
        yield m.group(1).lower(), [a.strip('"') for a in args]


def expand(args, variables):
    out = []
    for a in args:
        m = re.fullmatch(r"\$\{(\w+)\}", a)
        if m:
            out.extend(variables.get(m.group(1), []))
        elif "${" not in a and "$<" not in a:
            out.append(a)
    return out


def split_keywords(args, keys):
    parts, key = {k: [] for k in keys}, None
    for a in args:
        if a in keys:
            key = a
        elif key:
            parts[key].append(a)
    return parts


def read_package(root, pkg, targets):
    """Adds the targets that pkg/CMakeLists.txt declares."""
    cmake = os.path.join(pkg, "CMakeLists.txt") if pkg else "CMakeLists.txt"
    with open(os.path.join(root, cmake), encoding="utf-8") as f:
        text = f.read()
    variables, in_function = {}, 0

    def src(name):
        return os.path.normpath(os.path.join(pkg, name))

    def add(name, kind):
        return targets.setdefault(name, Target(name, kind, pkg, cmake))

    for name, args in commands(text):
        if name in ("function", "macro"):
            in_function += 1
            continue
        if name in ("endfunction", "endmacro"):
            in_function -= 1
            continue
        if in_function or not args:
            continue
        args = expand(args, variables) if name != "set" else args
        if name == "set":
            variables[args[0]] = expand(args[1:], variables)
        elif name in ("sarvo_library", "sarvo_test", "sarvo_benchmark"):
            parts = split_keywords(args[1:], ("SOURCES", "DEPS", "LABELS"))
            t = add(args[0], name[len("sarvo_"):])
            t.sources += [src(s) for s in parts["SOURCES"]]
            t.deps += parts["DEPS"]
        elif name in HELPERS:
            target_name, sources = HELPERS[name]
            t = add(target_name(args[0]), name)
            t.sources += [src(s) for s in sources(args[0])]
            t.deps += split_keywords(args[1:], ("DEPS", "SEEDS"))["DEPS"]
        elif name in ("add_executable", "add_library"):
            # Only a package's own libraries own its headers by default; a plain CMake
            # library owns the headers built from or listed in its sources.
            t = add(args[0], "cmake_library" if name == "add_library" else "executable")
            t.sources += [src(s) for s in args[1:] if s not in KEYWORDS]
        elif name == "target_sources" and args[0] in targets:
            targets[args[0]].sources += [src(s) for s in args[1:] if s not in KEYWORDS]
        elif name == "target_link_libraries" and args[0] in targets:
            targets[args[0]].deps += [d for d in args[1:] if d not in KEYWORDS]


def walk(root):
    """(package dirs, project files): directories with a CMakeLists.txt, and every C/C++ file."""
    pkgs, files = [], []
    for d, subdirs, names in os.walk(root):
        rel = os.path.relpath(d, root)
        rel = "" if rel == "." else rel
        subdirs[:] = sorted(s for s in subdirs
                            if s not in SKIP_DIRS and not s.startswith("build"))
        # Fixture trees (of this check's own test, say) are no packages of the project.
        if "CMakeLists.txt" in names and "testdata" not in rel.split(os.sep):
            pkgs.append(rel)
        files += [os.path.join(rel, n) for n in names if n.endswith(HEADER_EXT + SOURCE_EXT)]
    return pkgs, files


def closure(name, targets, memo):
    """Every target that name reaches through declared dependencies, itself included."""
    if name in memo:
        return memo[name]
    memo[name] = {name}
    seen = {name}
    for d in targets[name].deps if name in targets else []:
        seen |= closure(d, targets, memo)
    memo[name] = seen
    return seen


def library_cycles(targets):
    """A cycle of declared library dependencies, as a list of names, or None."""
    state = {}

    def visit(name, path):
        state[name] = 1
        for d in targets[name].deps:
            if d not in targets or targets[d].kind not in ("library", "cmake_library"):
                continue
            if state.get(d) == 1:
                return path[path.index(d):] + [d]
            if d not in state:
                found = visit(d, path + [d])
                if found:
                    return found
        state[name] = 2
        return None

    for name in sorted(t.name for t in targets.values()
                       if t.kind in ("library", "cmake_library")):
        if name not in state:
            found = visit(name, [name])
            if found:
                return found
    return None


def check(root):
    """The faults of the tree at root, one text each."""
    pkg_dirs, files = walk(root)
    targets = {}
    for pkg in pkg_dirs:
        read_package(root, pkg, targets)
    declaring = {t.pkg for t in targets.values()}

    def package_of(path):
        d = os.path.dirname(path)
        while True:
            if d in declaring:
                return d
            if not d:
                return None
            d = os.path.dirname(d)

    libraries = {}  # package -> its libraries, in order
    for t in targets.values():
        if t.kind in ("library", "cmake_library"):
            libraries.setdefault(t.pkg, []).append(t)

    def owner(header):
        libs = libraries.get(package_of(header), [])
        stem = os.path.splitext(header)[0]
        for lib in libs:
            if any(os.path.splitext(s)[0] == stem for s in lib.sources):
                return lib.name
        packaged = [lib for lib in libs if lib.kind == "library"]
        return packaged[0].name if packaged else None

    includes = {}
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        found = []
        for m in INCLUDE_RE.finditer(text):
            inc = m.group(1)
            line = text.count("\n", 0, m.start()) + 1
            for cand in (os.path.normpath(inc),
                         os.path.normpath(os.path.join(os.path.dirname(path), inc))):
                if os.path.isfile(os.path.join(root, cand)) and cand.endswith(HEADER_EXT):
                    found.append((line, inc, cand))
                    break
        includes[path] = found

    faults, memo, checked = [], {}, set()
    for t in sorted(targets.values(), key=lambda t: t.name):
        reach = closure(t.name, targets, memo)
        todo = [s for s in t.sources if s in includes]
        seen = set(todo)
        while todo:
            path = todo.pop()
            checked.add(path)
            for line, inc, header in includes.get(path, []):
                lib = owner(header)
                same_pkg = package_of(header) == t.pkg
                if same_pkg and header not in seen:
                    seen.add(header)
                    todo.append(header)
                if lib is None and not same_pkg:
                    faults.append(f"{path}:{line}: includes \"{inc}\", a header of no "
                                  f"package's library, in target {t.name}")
                elif lib is not None and lib not in reach:
                    faults.append(f"{path}:{line}: includes \"{inc}\" of target {lib}, which "
                                  f"is not a dependency of {t.name} ({t.cmake})")
    # Headers that no target of their own package reaches answer to their package's library.
    for path in sorted(p for p in files if p.endswith(HEADER_EXT) and p not in checked):
        lib = owner(path)
        if lib is None:
            continue
        reach = closure(lib, targets, memo)
        for line, inc, header in includes[path]:
            dep = owner(header)
            if dep is not None and dep not in reach:
                faults.append(f"{path}:{line}: includes \"{inc}\" of target {dep}, which is "
                              f"not a dependency of {lib} ({targets[lib].cmake})")
    cycle = library_cycles(targets)
    if cycle:
        faults.append("declared dependencies form a cycle: " + " -> ".join(cycle))
    return sorted(set(faults))


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = check(os.path.abspath(root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"include check: {len(faults)} fault(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
