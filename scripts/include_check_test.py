#!/usr/bin/env python3
"""The include check on small trees: the fixture under testdata/include_check (a package that
includes a header of another without declaring it), and variants of it made in a scratch
directory."""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "testdata", "include_check")
sys.path.insert(0, HERE)
import include_check  # noqa: E402


def run(root):
    # In this interpreter: a new one for each case is what made the suite slow on a busy host.
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        rc = include_check.main(["include_check.py", root])
    return rc, out.getvalue()


class IncludeCheckTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.root = os.path.join(self.tmp, "tree")
        shutil.copytree(FIXTURE, self.root)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, rel, text):
        with open(os.path.join(self.root, rel), "w", encoding="utf-8") as f:
            f.write(text)

    def test_missing_dependency_names_file_include_and_targets(self):
        rc, out = run(FIXTURE)
        self.assertEqual(rc, 1, out)
        self.assertIn('high/high.cpp:3: includes "low/low.h" of target low, which is not a '
                      'dependency of high (high/CMakeLists.txt)', out)
        self.assertEqual(len([l for l in out.splitlines() if ": includes " in l]), 1, out)

    def test_declared_dependency_is_clean(self):
        self.write("high/CMakeLists.txt", "sarvo_library(high SOURCES high.cpp DEPS low)\n")
        self.assertEqual(run(self.root), (0, ""))

    def test_dependency_through_a_declared_one_is_enough(self):
        os.mkdir(os.path.join(self.root, "mid"))
        self.write("mid/CMakeLists.txt", "sarvo_library(mid SOURCES mid.cpp DEPS low)\n")
        self.write("mid/mid.cpp", '#include "low/low.h"\n')
        self.write("high/CMakeLists.txt", "sarvo_library(high SOURCES high.cpp DEPS mid)\n")
        self.assertEqual(run(self.root), (0, ""))

    def test_a_test_answers_to_its_own_dependencies(self):
        self.write("high/CMakeLists.txt",
                   "sarvo_library(high SOURCES high.cpp DEPS low)\n"
                   "sarvo_test(high_test SOURCES high_test.cpp)  # DEPS low missing\n")
        self.write("high/high_test.cpp", '#include "high/high.h"\n')
        rc, out = run(self.root)
        self.assertEqual(rc, 1, out)
        self.assertIn('high/high_test.cpp:1: includes "high/high.h" of target high, which is '
                      'not a dependency of high_test', out)

    def test_a_header_is_checked_in_the_target_that_includes_it(self):
        self.write("high/CMakeLists.txt", "sarvo_library(high SOURCES high.cpp DEPS low)\n")
        self.write("high/high.h", '#pragma once\n#include "other/other.h"\n')
        os.mkdir(os.path.join(self.root, "other"))
        self.write("other/CMakeLists.txt", "sarvo_library(other SOURCES other.cpp)\n")
        self.write("other/other.h", "#pragma once\n")
        self.write("other/other.cpp", '#include "other/other.h"\n')
        rc, out = run(self.root)
        self.assertEqual(rc, 1, out)
        self.assertIn('high/high.h:2: includes "other/other.h" of target other, which is not '
                      'a dependency of high', out)

    def test_a_cycle_of_declared_dependencies_fails(self):
        self.write("high/CMakeLists.txt", "sarvo_library(high SOURCES high.cpp DEPS low)\n")
        self.write("low/CMakeLists.txt", "sarvo_library(low SOURCES low.cpp DEPS high)\n")
        rc, out = run(self.root)
        self.assertEqual(rc, 1, out)
        self.assertIn("declared dependencies form a cycle: high -> low -> high", out)


if __name__ == "__main__":
    unittest.main()
