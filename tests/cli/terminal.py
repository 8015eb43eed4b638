#!/usr/bin/env python3
"""Failures of `launch` when standard error is a terminal (a pseudo-terminal
here; standard output stays a pipe).

1. Each kind of failure is followed by its location lines, exactly.
2. Every golden program that fails: with the location lines taken out, the
   terminal output is exactly the golden (non-terminal) output, and every
   front-end failure and actor runtime error line does get location lines.
   Given a second binary whose load stage fuses no instructions, each such
   program must also print exactly the same location lines with both: a
   fused run reports its failure where the plain instructions would.

Usage: terminal.py <vorlu-binary> <tests/programs directory> [<unfused vorlu-binary>]
"""
import concurrent.futures
import os
import pty
import re
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(sys.argv[0])) + "/../programs")
from run_golden import parse_expectations  # noqa: E402


def drain_terminal(master, chunks):
    """Starts a thread that appends what the pseudo-terminal's writers write to
    chunks, until the last writer is gone; returns the thread."""
    def drain():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO once the last writer is gone
                return
            if not data:
                return
            chunks.append(data)

    reader = threading.Thread(target=drain)
    reader.start()
    return reader


def run_on_terminal(binary, args, cwd):
    """Runs the command with stderr on a pseudo-terminal; returns (stdout,
    stderr, status), stderr with the terminal's CR LF turned back into LF."""
    master, slave = pty.openpty()
    chunks = []
    reader = drain_terminal(master, chunks)
    try:
        run = subprocess.run([binary] + args, cwd=cwd, stdout=subprocess.PIPE, stderr=slave,
                             stdin=subprocess.DEVNULL, timeout=120)
    finally:
        os.close(slave)
        reader.join()
        os.close(master)
    return run.stdout, b"".join(chunks).replace(b"\r\n", b"\n"), run.returncode


# -- 1. exact location lines --------------------------------------------------

EXACT = [
    ("lex", 'x = 1\ny = "é" ~\n',
     "[X] Lex error at byte 15..16: Unrecognized token: \"~\"\n"
     "  --> case.vrl:2:9\n"
     "    2 | y = \"é\" ~\n"
     "      |         ^\n"),
    ("parse", "transmit(1)\n\tf(1 2)",
     "[X] Parser failure: Expected ')' after arguments.\n"
     "  --> case.vrl:2:6\n"
     "    2 | \tf(1 2)\n"
     "      | \t    ^\n"),
    ("permit", 'fs.delete("/x")\n',
     "[X] Security analysis failed: Security Breach: No permit for '/x' (requires fs.write).\n"
     "  --> case.vrl:1:11\n"
     "    1 | fs.delete(\"/x\")\n"
     "      |           ^~~~\n"),
    ("compile", "clip\n",
     "[X] Code gen failed: 'clip' used outside of an orbit loop.\n"
     "  --> case.vrl:1:1\n"
     "    1 | clip\n"
     "      | ^~~~\n"),
    ("runtime, with the active frames",
     "capsule Probe { range\n"
     "  scan(depth) { return self.range / depth }\n"
     "}\n"
     "system S {\n"
     "  survey(p) { return p.scan(\"deep\") }\n"
     "  launch() {\n"
     "    p = Probe { range: 4 }\n"
     "    transmit(survey(p))\n"
     "  }\n"
     "}\n",
     "[Vorlu] actor 1 runtime error: Divide: expected two numbers, got Float(4.0) and String(\"deep\")\n"
     "  --> case.vrl:2:24\n"
     "    2 |   scan(depth) { return self.range / depth }\n"
     "      |                        ^~~~~~~~~~~~~~~~~~\n"
     "  at Probe.scan (case.vrl:2:24)\n"
     "  at survey (case.vrl:5:22)\n"
     "  at launch (case.vrl:8:14)\n"),
    ("runtime in a spawned actor's closure",
     "system S {\n"
     "  worker(n) {\n"
     "    f = fn(v) { return v[3] }\n"
     "    f([n])\n"
     "  }\n"
     "  launch() { spawn worker(1) }\n"
     "}\n",
     "[Vorlu] actor 2 runtime error: ListGet: index 3 out of bounds\n"
     "  --> case.vrl:3:24\n"
     "    3 |     f = fn(v) { return v[3] }\n"
     "      |                        ^~~~\n"
     "  at <closure> (case.vrl:3:24)\n"
     "  at worker (case.vrl:4:5)\n"),
    # The jump over the else branch and the jump back of a loop both land on
    # a compare-and-jump: the failure is the comparison's, not the code's
    # after the jump.
    ("comparison reached by the jump over an else branch",
     'x = "s"\nif 1 < 2 {\n  transmit("then")\n} else {\n  transmit("else")\n}\nif x < 3 { transmit("never") }\n',
     "[Vorlu] actor 1 runtime error: Less: expected two numbers, got String(\"s\") and Float(3.0)\n"
     "  --> case.vrl:7:4\n"
     "    7 | if x < 3 { transmit(\"never\") }\n"
     "      |    ^~~~~\n"
     "  at <top level> (case.vrl:7:4)\n"),
    ("loop condition failing on its second test",
     'x = 1\norbit x < 3 {\n  x = "s"\n}\ntransmit("after")\n',
     "[Vorlu] actor 1 runtime error: Less: expected two numbers, got String(\"s\") and Float(3.0)\n"
     "  --> case.vrl:2:7\n"
     "    2 | orbit x < 3 {\n"
     "      |       ^~~~~\n"
     "  at <top level> (case.vrl:2:7)\n"),
]


def check_exact(binary):
    failures = 0
    with tempfile.TemporaryDirectory(prefix="vorlu_tty_") as work:
        for name, source, want in EXACT:
            with open(os.path.join(work, "case.vrl"), "w", encoding="utf-8") as f:
                f.write(source)
            _, err, _ = run_on_terminal(binary, ["launch", "case.vrl"], work)
            if err.decode() != want:
                failures += 1
                print(f"FAIL {name}:\n--- expected\n{want}--- got\n{err.decode(errors='replace')}")
            else:
                print(f"PASS {name}")
    return failures


# -- 2. every failing golden program ------------------------------------------

CONTEXT = re.compile(r"^(  --> .*|\s*\d+ \| .*|\s+\| .*|  at .*|  in .*|  \.\.\. \d+ more frames)$")
LOCATED = re.compile(r"^(\[X\] (Lex error|Parser failure|Security analysis failed|Code gen failed)"
                     r"|\[Vorlu\] actor \d+ (runtime error|deadlocked))")


def check_golden(binary, case, unfused=None):
    """(whether the case fails under launch, None or the difference found)."""
    folder, name = os.path.split(case)
    base = case[:-len(".vrl")]
    with open(case, "rb") as f:
        exp = parse_expectations(f.read().decode("utf-8", errors="replace"))
    args = ["launch", name] if exp.args is None else [a.replace("{file}", name) for a in exp.args]
    want = "".join(line + "\n" for line in exp.err)
    if os.path.exists(base + ".stderr"):
        want = open(base + ".stderr", "rb").read().decode(errors="replace")
    if not want or args[:1] != ["launch"]:
        return False, None
    _, err, _ = run_on_terminal(binary, args, folder)
    lines = err.decode(errors="replace").split("\n")
    plain, missing = [], []
    for i, line in enumerate(lines):
        if CONTEXT.match(line):
            continue
        plain.append(line)
        followed = i + 1 < len(lines) and lines[i + 1].startswith("  --> ")
        if LOCATED.match(line) and not followed:
            missing.append(line)
    if "\n".join(plain) != want:
        return True, f"without location lines:\n{chr(10).join(plain)}--- expected:\n{want}"
    if missing:
        return True, "no location lines after: " + "; ".join(missing)
    if unfused:
        _, plain_err, _ = run_on_terminal(unfused, args, folder)
        if plain_err != err:
            return True, (f"fused and unfused differ:\n{err.decode(errors='replace')}--- unfused:\n"
                          f"{plain_err.decode(errors='replace')}")
    return True, None


def main() -> int:
    binary, programs = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unfused = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None
    failures = check_exact(binary)
    if unfused:
        failures += check_exact(unfused)
    cases = sorted(os.path.join(d, f) for d, _, files in os.walk(programs) for f in files if f.endswith(".vrl"))
    compared = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for case, (failing, problem) in zip(cases, pool.map(lambda c: check_golden(binary, c, unfused), cases)):
            compared += failing
            if problem:
                failures += 1
                print(f"FAIL {os.path.relpath(case, programs)}: {problem}")
    print(f"{compared} failing golden programs compared on a terminal" + (", fused and unfused" if unfused else ""))
    if compared == 0:
        failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
