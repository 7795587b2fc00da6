#!/usr/bin/env python3
"""Runs the demo command (scripts/demo.sh, its arguments and environment as given) and checks
what it shows: it ends with status 0, no progress bar is drawn below the completion line, the
incident table's columns line up on a terminal (each column starts at the same screen column in
every row, Chinese characters taking two), and the repeated findings of the nested zip are
explained.

Usage: demo_test.py SOURCE_TREE
"""
import os
import subprocess
import sys
import unicodedata


def width(ch):
    if unicodedata.combining(ch):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def starts(line):
    """The screen column at which each character of line starts, as {column: character}."""
    out, col = {}, 0
    for ch in line:
        out[col] = ch
        col += width(ch)
    return out


def column_starts(header):
    """The screen columns at which the header's words start."""
    cols, col, prev = [], 0, " "
    for ch in header:
        if ch != " " and prev == " ":
            cols.append(col)
        col += width(ch)
        prev = ch
    return cols


def check_table(lines, failures):
    at = next((i for i, l in enumerate(lines) if l.startswith("== Incident rows (")), None)
    if at is None:
        failures.append("no incident table")
        return
    header = lines[at + 1]
    cols = column_starts(header)
    if header.split() != ["file", "rule", "value"] or len(cols) != 3:
        failures.append(f"unexpected table header: {header!r}")
        return
    rows = []
    for line in lines[at + 2:]:
        if not line.strip():
            break
        rows.append(line)
    if not rows:
        failures.append("the incident table has no row")
    wide = [r for r in rows if any(width(c) == 2 for c in r)]
    if not wide:
        failures.append("no row with Chinese characters to check the padding with")
    for row in rows:
        at_col = starts(row)
        for col in cols[1:]:
            ch = at_col.get(col)
            before = at_col.get(col - 1)
            if ch is None or ch == " " or before != " ":
                failures.append(f"column at screen column {col} out of line: {row!r}")
                break


def main():
    src = sys.argv[1]
    run = subprocess.run([os.path.join(src, "scripts", "demo.sh")], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=280)
    out = run.stdout.decode("utf-8", "replace")
    print(out)
    failures = []
    if run.returncode != 0:
        failures.append(f"the demo ended with status {run.returncode}")
    lines = out.split("\n")

    done = [i for i, l in enumerate(lines) if l == "All tasks are completed."]
    if len(done) != 1:
        failures.append(f"the completion line appears {len(done)} times")
    else:
        after = [l for l in lines[done[0]:] if l.startswith("Task (")]
        if after:
            failures.append(f"a progress bar below the completion line: {after[0]!r}")
        before = [l for l in lines[:done[0]] if l.startswith("Task (")]
        if not before or "100%" not in before[-1]:
            failures.append("no full progress bar above the completion line")

    check_table(lines, failures)

    if not any(l.startswith("archives/bundle.zip reports each finding twice") for l in lines):
        failures.append("the nested zip's repeated findings are not explained")

    for f in failures:
        print("FAILED:", f, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
