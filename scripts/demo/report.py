#!/usr/bin/env python3
"""Prints what the demo scan found: the incident rows (file, rule, value as the engine stored
it) as a table that lines up on a terminal, the scan-control calls and the HTTP reports received.

Usage: report.py ROOT TREE SCANCONTROL_RECORD HTTP_RECORD LOGTRANSMIT_RECORD
"""
import json
import os
import sqlite3
import sys
import unicodedata
import urllib.parse

root, tree, calls, reports, records = sys.argv[1:6]
RULE_TYPES = {1: "keyword", 2: "regexp", 3: "data identifier", 4: "secret id", 5: "source code"}


def width(text):
    """The columns that text takes on a terminal: East Asian wide and full-width characters
    (Chinese among them) take two, combining marks none, everything else one."""
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in ("W", "F") else 1 for c in text)


def table(header, rows):
    """Prints rows under header, each column padded to its widest cell by display width, two
    blanks between columns."""
    widths = [max(width(r[i]) for r in [header] + rows) for i in range(len(header) - 1)]
    for r in [header] + rows:
        cells = [c + " " * (w - width(c)) for c, w in zip(r, widths)]
        print("  ".join(cells + [r[-1]]))


db = sqlite3.connect(os.path.join(root, "db", "sarvo.incident.db"))
db.execute("PRAGMA busy_timeout = 5000")
rows = db.execute("SELECT filepath, rule_type, rule_id, matchedsensitive FROM "
                  "dlp_sensitive_incident_v2 ORDER BY filepath, rule_type, rule_id, id").fetchall()
print(f"\n== Incident rows ({len(rows)}) ==")
cells = []
for path, rtype, rid, value in rows:
    # The engine masks identity and card numbers itself; every value is shown as stored.
    shown = value.translate({9: "\\t", 10: "\\n", 13: "\\r"})
    cells.append([os.path.relpath(path, tree), f"{RULE_TYPES.get(rtype, rtype)} {rid}",
                  f'"{shown}"'])
table(["file", "rule", "value"], cells)
files = sorted({os.path.relpath(p, tree) for p, *_ in rows})
print(f"\nfiles with findings: {len(files)}")
# A file whose findings repeat: archives/bundle.zip holds a text member and a zip nested in it.
seen, twice = set(), set()
for path, rtype, rid, value in rows:
    key = (path, rtype, rid, value)
    if key in seen:
        twice.add(os.path.relpath(path, tree))
    seen.add(key)
for f in sorted(twice):
    print(f"{f} reports each finding twice (rows, HTTP reports, records): its own member and the "
          "member of\nthe zip nested in it reach detection as text blocks of their own, and "
          "every block with findings\nruns the policy's responses under the path of the scanned "
          "archive; a member is never named.")

print("\n== Scan-control calls ==")
if os.path.exists(calls):
    with open(calls, encoding="utf-8") as f:
        lines = [json.loads(l) for l in f if l.strip()]
    by_method = {}
    for c in lines:
        by_method[c["method"].rsplit(".", 1)[-1]] = by_method.get(c["method"].rsplit(".", 1)[-1], 0) + 1
    for m, n in sorted(by_method.items()):
        print(f"{m} ({n} calls, signature {next(c['signature'] for c in lines if c['method'].endswith(m))})")

print("\n== HTTP reports received ==")
if os.path.exists(reports):
    with open(reports, encoding="utf-8") as f:
        got = [l.strip() for l in f if l.strip()]
    print(f"{len(got)} reports")
    for l in got[:3]:
        print("  " + urllib.parse.unquote(l)[:150])

print("\n== Incident records sent to the log-transmission service ==")
if os.path.exists(records):
    with open(records, encoding="utf-8") as f:
        print(f"{sum(1 for l in f if l.startswith('R '))} records")

decoys = [f for f in files if f.startswith("decoys/")]
sys.exit(1 if decoys or not rows else 0)
