"""Times the route extraction with Python's re and an ordered de-duplication, once.

Usage: route_parse_python.py FILE
Prints "RESULT python <file> <seconds> <entries> <digest>", the digest being the first 16 hex
digits of SHA-256 over the entries, each followed by a line feed, as UTF-8 (taken untimed).
"""
import hashlib
import os
import re
import sys
import time

PATTERN = re.compile(r"\b(?:\d{1,3}\.){3}\d{1,3}/\d{1,2}\b", re.ASCII)


def extract(text):
    return list(dict.fromkeys(PATTERN.findall(text)))


def main():
    path = sys.argv[1]
    with open(path, encoding="utf-8", errors="replace") as handle:
        text = handle.read()
    start = time.perf_counter()
    found = len(extract(text))
    seconds = time.perf_counter() - start
    joined = "".join(entry + "\n" for entry in extract(text))
    digest = hashlib.sha256(joined.encode("utf-8")).hexdigest()[:16]
    print(f"RESULT python {os.path.basename(path)} {seconds:.6f} {found} {digest}")


if __name__ == "__main__":
    main()
