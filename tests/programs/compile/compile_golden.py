#!/usr/bin/env python3
"""Compiles one golden program with `vorlu compile` and checks that the result
is what `launch` gives on the same source.

Usage: compile_golden.py <vorlu-binary> <case.vrl>

A case that `launch` refuses before running (a lexical, parse, permit or code
generation error) must be refused by compile with the same line ("Compilation
failed" instead of "Code gen failed"), after the same "[v] Source Loaded"
line, with nothing written. Any other case must compile, with the builder's
progress lines, into an executable of mode 0755 whose stdout, stderr and
status are those the case expects of `launch`, without the "[v] Source
Loaded" line that only `launch` prints. A case may add
    // compiled stderr: <line>
lines to replace the stderr expectation for the executable (the executable
words its own failure lines differently from `launch`).

Also checked: no build directory is left in TMPDIR and no temporary file
beside the output.
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile


sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from run_golden import Case, limit_setter  # noqa: E402

# The lines of `launch` for a program that never runs, and compile's words for each.
FRONT_END_FAILURES = [(b"[X] Lex error at byte ", None), (b"[X] Parser failure: ", None),
                      (b"[X] Security analysis failed: ", None),
                      (b"[X] Code gen failed: ", b"[X] Compilation failed: ")]


def refused_by_front_end(case):
    """compile's expected stderr when launch refuses the case before running it, else None."""
    if case.status != 1:
        return None
    for prefix, compile_prefix in FRONT_END_FAILURES:
        if case.err.startswith(prefix):
            return case.err if compile_prefix is None else compile_prefix + case.err[len(prefix):]
    return None


def sorted_lines(data):
    return b"".join(sorted(data.splitlines(keepends=True)))


def main() -> int:
    vorlu = os.path.abspath(sys.argv[1])
    case = Case(os.path.abspath(sys.argv[2]))
    work = tempfile.mkdtemp(prefix="vorlu_compile_test_")
    failures = []
    try:
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        product = os.path.join(work, "product")
        env = dict(os.environ, TMPDIR=tmp)
        build = subprocess.run([vorlu, "compile", case.name, product], cwd=case.folder, env=env,
                               capture_output=True, timeout=900, stdin=subprocess.DEVNULL)
        if os.listdir(tmp):
            failures.append(f"build directory left behind: {os.listdir(tmp)}")
        refused = refused_by_front_end(case)
        if refused is not None:
            got = (build.returncode, build.stdout, build.stderr)
            if got != (1, case.source_loaded(), refused):
                failures.append(f"compile expected 1 {case.source_loaded()!r} {refused!r}, got {got}")
            if os.listdir(work) != ["tmp"]:
                failures.append(f"files written: {os.listdir(work)}")
            return report(case.name, failures)
        if build.returncode != 0:
            print(build.stdout.decode(errors="replace") + build.stderr.decode(errors="replace"))
            print(f"FAIL {case.name}: compile exited with {build.returncode}")
            return 1
        quoted = '"' + product + '"'
        progress = [
            re.escape(case.source_loaded().decode().rstrip("\n")),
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
        if sorted(os.listdir(work)) != ["product", "tmp"]:
            failures.append(f"files beside the product: {os.listdir(work)}")

        run = subprocess.run([product], cwd=case.folder, capture_output=True, timeout=120,
                             stdin=subprocess.DEVNULL, preexec_fn=limit_setter(case.exp))
        want_out = case.out[len(case.source_loaded()):] if case.out.startswith(case.source_loaded()) else case.out
        want_err = case.err
        if case.exp.compiled_err is not None:
            want_err = "".join(line + "\n" for line in case.exp.compiled_err).encode()
        got_out = run.stdout
        if case.exp.sort:
            got_out, want_out = sorted_lines(got_out), sorted_lines(want_out)
        for what, want, have in (("stdout", want_out, got_out), ("stderr", want_err, run.stderr)):
            if want != have:
                failures.append(f"executable {what} expected:\n{want.decode(errors='replace')}"
                                f"--- got:\n{have.decode(errors='replace')}")
        if run.returncode != case.status:
            failures.append(f"executable status expected {case.status}, got {run.returncode}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return report(case.name, failures)


def report(name, failures):
    for failure in failures:
        print("--- " + failure)
    print(("FAIL " if failures else "PASS ") + name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
