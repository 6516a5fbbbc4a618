"""Times the route extraction with Python's re and an ordered de-duplication.

Usage: route_parse_python.py FILE...   Prints "RESULT python <file> <MB/s> <entries>" lines.
"""
import os
import re
import sys
import time

PATTERN = re.compile(r"\b(?:\d{1,3}\.){3}\d{1,3}/\d{1,2}\b", re.ASCII)


def extract(text):
    return list(dict.fromkeys(PATTERN.findall(text)))


def main():
    for path in sys.argv[1:]:
        with open(path, encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        size = os.path.getsize(path)
        best = float("inf")
        found = 0
        for _ in range(3):
            start = time.perf_counter()
            found = len(extract(text))
            best = min(best, time.perf_counter() - start)
        print(f"RESULT python {os.path.basename(path)} {size / 1e6 / best:.1f} {found}  ({best:.3f} s)")


if __name__ == "__main__":
    main()
