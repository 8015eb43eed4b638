#!/usr/bin/env python3
"""`vorlu check --format json`: the output is parsed as JSON and every field of
the report is compared, for a failure of each stage and for a clean file.

Usage: check_json.py <vorlu-binary>
"""
import json
import os
import subprocess
import sys
import tempfile

# (name, source, expected report or None for a clean file)
CASES = [
    ("lex", 'x = "é" # 1\n',
     {"line": 1, "column": 9, "end_line": 1, "end_column": 10, "severity": "error", "stage": "lex",
      "message": 'Unrecognized token: "#"'}),
    ("parse at end without final line feed", "transmit(1)\nf(",
     {"line": 2, "column": 3, "end_line": 2, "end_column": 3, "severity": "error", "stage": "parse",
      "message": "Unexpected token: None"}),
    ("permit", 'system S {\n  launch() {\n\tfs.write("/tmp/x", "y")\n  }\n}\n',
     {"line": 3, "column": 11, "end_line": 3, "end_column": 19, "severity": "error", "stage": "permit",
      "message": "Security Breach: No permit for '/tmp/x' (requires fs.write)."}),
    ("compile span over two lines", "system S { f(a) { } }\nx = f(1,\n  2)\n",
     {"line": 2, "column": 5, "end_line": 3, "end_column": 5, "severity": "error", "stage": "compile",
      "message": "Arg count mismatch for 'f': expected 1, got 2"}),
    ("message with quotes and backslashes", 'x = "a\\"b" + \\\n',
     {"line": 1, "column": 14, "end_line": 1, "end_column": 15, "severity": "error", "stage": "lex",
      "message": 'Unrecognized token: "\\\\"'}),
    ("clean", "transmit(1)\n", None),
]


def main() -> int:
    binary = os.path.abspath(sys.argv[1])
    failures = 0
    with tempfile.TemporaryDirectory(prefix="vorlu_check_") as work:
        for name, source, expected in CASES:
            path = os.path.join(work, "case.vrl")
            with open(path, "w", encoding="utf-8") as f:
                f.write(source)
            run = subprocess.run([binary, "check", "--format", "json", "case.vrl"], cwd=work,
                                 capture_output=True, timeout=60)
            try:
                reports = json.loads(run.stdout.decode("utf-8"))
            except ValueError as e:
                print(f"FAIL {name}: not JSON ({e}): {run.stdout!r}")
                failures += 1
                continue
            want = [] if expected is None else [dict(expected, file="case.vrl")]
            want_status = 0 if expected is None else 1
            if reports != want or run.returncode != want_status or run.stderr:
                print(f"FAIL {name}:\n  got    {reports} status {run.returncode} stderr {run.stderr!r}"
                      f"\n  wanted {want} status {want_status}")
                failures += 1
            else:
                print(f"PASS {name}")
        # An unreadable file: the launch line on stderr, nothing on stdout.
        run = subprocess.run([binary, "check", "--format", "json", "missing.vrl"], cwd=work,
                             capture_output=True, timeout=60)
        want_err = b"[X] Unable to read 'missing.vrl': No such file or directory (os error 2)\n"
        if run.stdout or run.stderr != want_err or run.returncode != 66:
            print(f"FAIL missing file: {run.stdout!r} {run.stderr!r} {run.returncode}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
