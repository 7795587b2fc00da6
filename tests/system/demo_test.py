#!/usr/bin/env python3
"""Runs the demo command (scripts/demo.sh, its arguments and environment as given) and checks
what it shows: it ends with status 0, no progress bar is drawn below the completion line, the
incident table's columns line up on a terminal (each column starts at the same screen column in
every row, Chinese characters taking two), each row shows the file, rule and value of the
incident row stored at its place in the scan's incident database (values as stored, unmasked
phone numbers among them), and the repeated findings of the nested zip are explained.

Usage: demo_test.py SOURCE_TREE
"""
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import unicodedata

RULE_TYPES = {1: "keyword", 2: "regexp", 3: "data identifier", 4: "secret id", 5: "source code"}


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


def cells(row, cols):
    """The row's cells, cut at the screen columns where the header's words start."""
    out, cur, col = [], "", 0
    bounds = cols[1:]
    for ch in row:
        if bounds and col >= bounds[0]:
            out.append(cur.rstrip(" "))
            cur = ""
            bounds = bounds[1:]
        cur += ch
        col += width(ch)
    out.append(cur)
    return out


def check_values(rows, cols, tree, db_path, failures):
    """Each table row against the incident row stored at its place, in the table's order."""
    db = sqlite3.connect(db_path)
    stored = db.execute("SELECT filepath, rule_type, rule_id, matchedsensitive FROM "
                        "dlp_sensitive_incident_v2 ORDER BY filepath, rule_type, rule_id, id"
                        ).fetchall()
    db.close()
    if len(stored) != len(rows):
        failures.append(f"{len(rows)} table rows for {len(stored)} stored incident rows")
    phones = 0
    for row, (path, rtype, rid, value) in zip(rows, stored):
        want = [os.path.relpath(path, tree), f"{RULE_TYPES.get(rtype, rtype)} {rid}",
                '"' + value.translate({9: "\\t", 10: "\\n", 13: "\\r"}) + '"']
        got = cells(row, cols)
        if got != want:
            failures.append(f"table row {got!r} is not the stored row {want!r}")
        if re.search(r"(?<!\d)1[3-9]\d{9}(?!\d)", value):
            phones += 1
    if not phones:
        failures.append("no stored phone number to show unmasked")


def check_table(lines, failures, tree=None, db_path=None):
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
    if tree is None or not os.path.exists(db_path):
        failures.append("the demo left no copy of its incident database")
        return
    check_values(rows, cols, tree, db_path, failures)


def main():
    src = sys.argv[1]
    keep = tempfile.TemporaryDirectory(prefix="sarvo-demo-test.")
    db_path = os.path.join(keep.name, "sarvo.incident.db")
    env = dict(os.environ, SARVO_DEMO_INCIDENT_DB=db_path)
    run = subprocess.run([os.path.join(src, "scripts", "demo.sh")], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, timeout=280, env=env)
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

    scanning = next((l for l in lines if l.startswith("Scanning ")), "")
    tree = re.match(r"Scanning \d+ files under (\S+) ", scanning)
    check_table(lines, failures, tree.group(1) if tree else None, db_path)

    if not any(l.startswith("archives/bundle.zip reports each finding twice") for l in lines):
        failures.append("the nested zip's repeated findings are not explained")

    for f in failures:
        print("FAILED:", f, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
