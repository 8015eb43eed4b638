#!/usr/bin/env python3
"""Compiles one golden program to a native executable and checks that the
executable behaves as `launch` does on the same source.

Usage: compile_golden.py <vorlu-binary> <case.vrl>

The expectations are the case's own comment lines, as run_golden.py reads them
(// expect:, // expect stderr:, // expect status:, // sorted), without the
"[v] Source Loaded" line that only `launch` prints. A case may add
    // compiled stderr: <line>
lines to replace the stderr expectation for the executable (the executable
words its own failure lines differently from `launch`).

Also checked: the builder's progress lines, that the product is mode 0755, and
that the temporary build directory is gone afterwards.
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile


sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from run_golden import parse_expectations  # noqa: E402


def expectations(text):
    exp = parse_expectations(text)
    err = exp.compiled_err if exp.compiled_err is not None else exp.err
    return exp.out, err, exp.status, exp.sort


def lines(items):
    return "".join(item + "\n" for item in items).encode()


def main() -> int:
    vorlu, case = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    folder, name = os.path.split(case)
    with open(case, "rb") as f:
        raw = f.read()
    want_out, want_err, want_status, sort = expectations(raw.decode("utf-8", errors="replace"))

    work = tempfile.mkdtemp(prefix="vorlu_compile_test_")
    failures = []
    try:
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        product = os.path.join(work, "product")
        env = dict(os.environ, TMPDIR=tmp)
        build = subprocess.run([vorlu, "compile", name, product], cwd=folder, env=env,
                               capture_output=True, timeout=900, stdin=subprocess.DEVNULL)
        if build.returncode != 0:
            print(build.stdout.decode(errors="replace") + build.stderr.decode(errors="replace"))
            print(f"FAIL {name}: compile exited with {build.returncode}")
            return 1
        quoted = '"' + product + '"'
        progress = [
            re.escape(f"[v] Source Loaded ({len(raw)} bytes)"),
            r"\[v\] Compiled: \d+ opcodes, \d+ constants, \d+ fns",
            r"\[v\] Bytecode blob: \d+ bytes",
            re.escape("[v] Building native binary..."),
            re.escape(f"[v] Binary written and signed: {quoted}"),
            re.escape(f"[v] Compilation successful: {quoted}"),
        ]
        got = build.stdout.decode(errors="replace").splitlines()
        if len(got) != len(progress) or not all(re.fullmatch(p, g) for p, g in zip(progress, got)):
            failures.append("compile stdout:\n" + "\n".join(got))
        if build.stderr:
            failures.append("compile stderr:\n" + build.stderr.decode(errors="replace"))
        if stat.S_IMODE(os.stat(product).st_mode) != 0o755:
            failures.append(f"product mode {oct(os.stat(product).st_mode)}")
        if os.listdir(tmp):
            failures.append(f"build directory left behind: {os.listdir(tmp)}")

        run = subprocess.run([product], cwd=folder, capture_output=True, timeout=120,
                             stdin=subprocess.DEVNULL)
        got_out, expected_out = run.stdout, lines(want_out)
        if sort:
            got_out = b"".join(sorted(got_out.splitlines(keepends=True)))
            expected_out = b"".join(sorted(expected_out.splitlines(keepends=True)))
        for what, want, have in (("stdout", expected_out, got_out),
                                 ("stderr", lines(want_err), run.stderr)):
            if want != have:
                failures.append(f"executable {what} expected:\n{want.decode(errors='replace')}"
                                f"--- got:\n{have.decode(errors='replace')}")
        if run.returncode != want_status:
            failures.append(f"executable status expected {want_status}, got {run.returncode}")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for failure in failures:
        print("--- " + failure)
    print(("FAIL " if failures else "PASS ") + name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
