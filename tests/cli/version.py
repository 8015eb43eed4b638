#!/usr/bin/env python3
"""`vorlu --version` prints "vorlu " and the version the build was configured
with, on standard output, and ends with 0, whatever follows it.

Usage: version.py <vorlu-binary> <version>
"""
import subprocess
import sys


def main() -> int:
    binary, version = sys.argv[1], sys.argv[2]
    failures = 0
    for args in (["--version"], ["--version", "launch", "x.vrl"]):
        run = subprocess.run([binary] + args, capture_output=True, timeout=60)
        want = f"vorlu {version}\n".encode()
        if run.stdout != want or run.stderr or run.returncode != 0:
            print(f"FAIL {args}: {run.stdout!r} {run.stderr!r} {run.returncode}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
