#!/usr/bin/env python3
"""Warnings and name suggestions of `vorlu check`: each case is a program and
the exact standard error of `check` on it, then the status (0 with warnings
only, 1 with an error or with --deny-warnings). The JSON form carries the
severity; `launch` never prints a suggestion.

Usage: check_warnings.py <vorlu-binary>
"""
import json
import os
import subprocess
import sys
import tempfile

# (name, source, expected stderr of `check case.vrl`)
CASES = [
    ("unused variable and parameter",
     "system S {\n  f(a, b) {\n    x = 1\n    return b\n  }\n  launch() { transmit(f(1, 2)) }\n}\n",
     "case.vrl:2:5: warning: unused parameter 'a'\n"
     "    2 |   f(a, b) {\n"
     "      |     ^\n"
     "case.vrl:3:5: warning: unused variable 'x'\n"
     "    3 |     x = 1\n"
     "      |     ^\n"),
    ("a read through a closure counts; an underscore exempts",
     "x = 1\n_y = 2\nf = fn(_v) { return x }\ntransmit(f(0))\n",
     ""),
    ("assigning again is no read; the closure's own parameter is unused",
     "x = 1\nx = 2\ng = fn(v) { return 3 }\ntransmit(g(1))\n",
     "case.vrl:1:1: warning: unused variable 'x'\n"
     "    1 | x = 1\n"
     "      | ^\n"
     "case.vrl:3:8: warning: unused parameter 'v'\n"
     "    3 | g = fn(v) { return 3 }\n"
     "      |        ^\n"),
    ("match binding, divert binding and method parameter",
     "capsule P {\n  m(k) { return 1 }\n}\n"
     "match 3 {\n  n => { transmit(\"any\") }\n}\n"
     "explore { jettison \"x\" } divert (e) { transmit(\"caught\") }\n",
     "case.vrl:2:5: warning: unused parameter 'k'\n"
     "    2 |   m(k) { return 1 }\n"
     "      |     ^\n"
     "case.vrl:5:3: warning: unused variable 'n'\n"
     "    5 |   n => { transmit(\"any\") }\n"
     "      |   ^\n"
     "case.vrl:7:34: warning: unused variable 'e'\n"
     "    7 | explore { jettison \"x\" } divert (e) { transmit(\"caught\") }\n"
     "      |                                  ^\n"),
    ("code after return and after jettison, once per block",
     "system S {\n  f() {\n    return 1\n    transmit(2)\n    transmit(3)\n  }\n"
     "  launch() {\n    if true { jettison \"stop\"\n      transmit(4) }\n    transmit(f())\n  }\n}\n",
     "case.vrl:4:5: warning: unreachable code after 'return'\n"
     "    4 |     transmit(2)\n"
     "      |     ^~~~~~~~~~~\n"
     "case.vrl:9:7: warning: unreachable code after 'jettison'\n"
     "    9 |       transmit(4) }\n"
     "      |       ^~~~~~~~~~~\n"),
    ("a permit no call needs; one a call with a computed resource may need",
     "system S {\n  permit fs.read(\"/data/\")\n  permit fs.write(\"/tmp/\")\n  permit time.sleep(\"\")\n"
     "  launch() {\n    p = \"/tmp/x\"\n    fs.write(p, \"y\")\n    fs.airlock(\"/etc/hosts\")\n  }\n}\n",
     "case.vrl:2:3: warning: unused permit fs.read(\"/data/\"): no call needs it\n"
     "    2 |   permit fs.read(\"/data/\")\n"
     "      |   ^~~~~~~~~~~~~~~~~~~~~~~~\n"
     "case.vrl:4:3: warning: unused permit time.sleep(\"\"): no call needs it\n"
     "    4 |   permit time.sleep(\"\")\n"
     "      |   ^~~~~~~~~~~~~~~~~~~~~\n"
     "case.vrl:8:16: error: Security Breach: No permit for '/etc/hosts' (requires fs.read).\n"
     "    8 |     fs.airlock(\"/etc/hosts\")\n"
     "      |                ^~~~~~~~~~~~\n"),
    ("a misspelt variable: two letters swapped",
     "system S {\n  launch() {\n    range = 1\n    transmit(2 * rnage)\n  }\n}\n",
     "case.vrl:4:18: error: Undefined identifier: 'rnage'; did you mean 'range'?\n"
     "    4 |     transmit(2 * rnage)\n"
     "      |                  ^~~~~\n"),
    ("a misspelt function, a letter missing",
     "system S {\n  survey() { return 1 }\n  launch() { transmit(surey) }\n}\n",
     "case.vrl:3:23: error: Undefined identifier: 'surey'; did you mean 'survey'?\n"
     "    3 |   launch() { transmit(surey) }\n"
     "      |                       ^~~~~\n"),
    ("a misspelt capsule class, a letter too many",
     "capsule Probe { range }\np = Proube { range: 1 }\n",
     "case.vrl:2:5: error: Unknown capsule class 'Proube'; did you mean 'Probe'?\n"
     "    2 | p = Proube { range: 1 }\n"
     "      |     ^~~~~~~~~~~~~~~~~~~\n"),
    ("a misspelt spawned function, a letter replaced",
     "system S {\n  worker() { }\n  launch() { spawn wirker() }\n}\n",
     "case.vrl:3:14: error: spawn: unknown function 'wirker'; did you mean 'worker'?\n"
     "    3 |   launch() { spawn wirker() }\n"
     "      |              ^~~~~~~~~~~~~~\n"),
    ("two edits away: no suggestion; a name of another body is not visible",
     "system S {\n  f(range) { return range }\n  launch() { transmit(rnge + rnage) }\n}\n",
     "case.vrl:3:23: error: Undefined identifier: 'rnge'\n"
     "    3 |   launch() { transmit(rnge + rnage) }\n"
     "      |                       ^~~~\n"),
    ("clean", "transmit(1)\n", ""),
]


def run(binary, args, work):
    return subprocess.run([binary] + args, cwd=work, capture_output=True, timeout=60)


def main() -> int:
    binary = os.path.abspath(sys.argv[1])
    failures = 0

    def expect(name, ok, detail):
        nonlocal failures
        print(("PASS " if ok else "FAIL ") + name + ("" if ok else ":\n" + detail))
        failures += not ok

    with tempfile.TemporaryDirectory(prefix="vorlu_warn_") as work:
        path = os.path.join(work, "case.vrl")
        for name, source, want in CASES:
            with open(path, "w", encoding="utf-8") as f:
                f.write(source)
            r = run(binary, ["check", "case.vrl"], work)
            got = r.stderr.decode()
            want_status = 1 if ": error: " in want else 0
            expect(name, got == want and r.returncode == want_status and not r.stdout,
                   f"--- expected (status {want_status})\n{want}--- got (status {r.returncode})\n{got}")
            if "warning" in want and "error" not in want:
                d = run(binary, ["check", "--deny-warnings", "case.vrl"], work)
                expect(name + " (--deny-warnings)", d.returncode == 1 and d.stderr.decode() == want,
                       f"status {d.returncode}, stderr:\n{d.stderr.decode()}")

        # JSON: every finding with its severity, in source order.
        with open(path, "w", encoding="utf-8") as f:
            f.write(CASES[0][1].replace("x = 1", "x = 1\n    q = rnage"))
        r = run(binary, ["check", "--format", "json", "--deny-warnings", "case.vrl"], work)
        reports = json.loads(r.stdout.decode())
        got = [(x["line"], x["column"], x["severity"], x["stage"], x["message"]) for x in reports]
        want = [(4, 9, "error", "compile", "Undefined identifier: 'rnage'")]
        expect("json: an error ends compilation, so no unused-name warnings", got == want and r.returncode == 1,
               f"{got} status {r.returncode}")
        with open(path, "w", encoding="utf-8") as f:
            f.write(CASES[0][1])
        r = run(binary, ["check", "--format=json", "case.vrl"], work)
        got = [(x["line"], x["severity"], x["stage"], x["message"]) for x in json.loads(r.stdout.decode())]
        want = [(2, "warning", "compile", "unused parameter 'a'"), (3, "warning", "compile", "unused variable 'x'")]
        expect("json: warnings", got == want and r.returncode == 0, f"{got} status {r.returncode}")

        # launch prints the fixed line, without a suggestion.
        with open(path, "w", encoding="utf-8") as f:
            f.write(CASES[6][1])
        r = run(binary, ["launch", "case.vrl"], work)
        expect("launch keeps its line", r.stderr == b"[X] Code gen failed: Undefined identifier: 'rnage'\n",
               r.stderr.decode())

        r = run(binary, ["check", "--deny", "case.vrl"], work)
        expect("unknown option", r.returncode == 64 and r.stderr == b"[X] Unknown check argument '--deny'.\n",
               f"{r.returncode} {r.stderr!r}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
