#!/usr/bin/env python3
"""Decides from CTest's JUnit report whether the failed tests of a run may
be run once more.

    scripts/rerun-check.py CTEST_JUNIT_XML BUILD_DIR

Exit 0: every failure is an ordinary failed expectation, and the failed tests
get one more run (a real-time test that lost its X server or missed a
deadline on a loaded machine). Exit 1: at least one failed test shows a
sanitizer report, a failed assertion, a crash or a time-out; those fail the
run as they stand, and nothing is run again. The failed tests and what was
found in each are printed either way.
"""
import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

# What no second run may excuse: a sanitizer's report, our own assertion,
# a crash, an uncaught exception.
FATAL = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer)"
    r"|SUMMARY: (AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|ThreadSanitizer)"
    r"|runtime error:"
    r"|Assertion failed"
    r"|Segmentation fault|SIGSEGV|Aborted|terminate called"
)


def time_limits(build):
    """Each test's TIMEOUT, from CTest itself (the report does not say
    whether a test timed out)."""
    try:
        listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                                 capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {}
    limits = {}
    for test in json.loads(listing).get("tests", []):
        for prop in test.get("properties", []):
            if prop.get("name") == "TIMEOUT":
                limits[test.get("name")] = float(prop.get("value", 0))
    return limits


def main():
    try:
        root = ElementTree.parse(sys.argv[1]).getroot()
        build = sys.argv[2]
    except (OSError, ElementTree.ParseError, IndexError) as error:
        print(f"rerun check: no report ({error})")
        return 1
    limits = time_limits(build)
    failed = 0
    fatal = 0
    for case in root.iter("testcase"):
        if case.get("status") != "fail":
            continue
        failed += 1
        output = "".join(element.text or "" for element in case.iter("system-out"))
        found = FATAL.search(output)
        limit = limits.get(case.get("name"), 0)
        timed_out = limit > 0 and float(case.get("time", "0")) >= limit - 1
        if found or timed_out:
            fatal += 1
            reason = found.group(0) if found else "time-out"
            print(f"rerun check: {case.get('name')}: {reason}: not run again")
        else:
            print(f"rerun check: {case.get('name')}: failed expectations only")
    if failed == 0:
        print("rerun check: no failed test in the report")
        return 1
    return 1 if fatal else 0


if __name__ == "__main__":
    sys.exit(main())
