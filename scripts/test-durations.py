#!/usr/bin/env python3
"""Every test's duration from CTest's JUnit report: all of them, slowest
first, into a file in the build tree, and the ten slowest printed.

    scripts/test-durations.py CTEST_JUNIT_XML OUTPUT_TXT
"""
import sys
import xml.etree.ElementTree as ElementTree


def main():
    report, output = sys.argv[1], sys.argv[2]
    try:
        root = ElementTree.parse(report).getroot()
    except (OSError, ElementTree.ParseError) as error:
        print(f"test durations: no report ({error})")
        return 1
    rows = []
    for case in root.iter("testcase"):
        try:
            seconds = float(case.get("time", "0"))
        except ValueError:
            seconds = 0.0
        rows.append((seconds, case.get("status", ""), case.get("name", "")))
    rows.sort(key=lambda row: (-row[0], row[2]))
    with open(output, "w", encoding="utf-8") as out:
        for seconds, status, name in rows:
            out.write(f"{seconds:9.2f}\t{status}\t{name}\n")
    total = sum(row[0] for row in rows)
    print(f"test durations: {len(rows)} tests, {total:.0f} s in all, every one in {output}")
    print("the ten slowest:")
    for seconds, status, name in rows[:10]:
        print(f"  {seconds:8.2f} s  {name}" + ("" if status in ("run", "") else f"  ({status})"))
    # CTest's own summary scrolls up behind these lines: the counts again,
    # last, in the plain form.
    passed = sum(1 for row in rows if row[1] == "run")
    failed = sum(1 for row in rows if row[1] == "fail")
    skipped = len(rows) - passed - failed
    print(f"tests: {passed} passed, {failed} failed, {skipped} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
