#!/usr/bin/env python3
"""Checks that every test ctest knows of runs with the project's test environment.

Usage: test_environment_check.py CTEST BUILD_DIR NAME=VALUE...

Reads ctest's own list of the tests with their properties (--show-only=json-v1) and names every
test whose ENVIRONMENT property lacks one of the given settings; also checks that this test
itself was started with them. Exit status 0 when none is missing, 1 otherwise.
"""
import json
import os
import subprocess
import sys


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    ctest, build, wanted = argv[1], argv[2], argv[3:]
    listing = subprocess.run([ctest, "--show-only=json-v1", "--test-dir", build],
                             check=True, capture_output=True, text=True).stdout
    tests = json.loads(listing).get("tests", [])
    missing = []
    for test in tests:
        env = []
        for prop in test.get("properties", []):
            if prop.get("name") == "ENVIRONMENT":
                env = prop.get("value", [])
        lacking = [w for w in wanted if w not in env]
        if lacking:
            missing.append(f"{test['name']}: no {', '.join(lacking)}")
    for w in wanted:
        name, _, value = w.partition("=")
        if os.environ.get(name) != value:
            missing.append(f"this test itself: {name} is {os.environ.get(name)!r}, not {value!r}")
    if not tests:
        missing.append("ctest lists no test")
    for line in missing:
        print(line)
    print(f"{len(tests)} tests, {len(missing)} without {' '.join(wanted)}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
