#!/usr/bin/env python3
"""Runs one golden program and compares stdout, stderr and exit status.

Usage: run_golden.py <vorlu-binary> <case.vrl>

Expectations come from comment lines in the case itself:
    // expect: <line>            one expected stdout line, in order
    // expect stderr: <line>     one expected stderr line, in order
    // expect status: <n>        the exit status (default 0)
    // args: <arg> ...           the command line instead of `launch <case.vrl>`;
                                 {file} stands for the case's file name
    // sorted                    compare stdout lines sorted (several actors print)
    // memory limit: <MiB>       run under that limit on the address space (as
                                 `ulimit -v` sets it); skipped when the
                                 environment has VORLU_SANITIZED=1, since a
                                 sanitizer reserves far more address space
When the environment has VORLU_GC_STRESS=1 (a build that collects on every
allocation), heap indices in Object(N) are not compared: which index a new
object gets depends on when collections ran.
    // compiled stderr: <line>   stderr of the natively compiled product instead
                                 (read by compile/compile_golden.py)
For `launch` the "[v] Source Loaded (N bytes)" line is expected first, with N the
size of the file. Files beside the case override the comment lines when present:
<case>.stdout, <case>.stderr (exact bytes) and <case>.status.
The program runs in the case's own directory, so relative paths are stable.
"""
import os
import re
import resource
import subprocess
import sys


class Expectations:
    """What a case's comment lines say: stdout and stderr lines, the status,
    the command line (None: launch the case), whether stdout is compared
    sorted, and the stderr lines of a natively compiled product, if given."""

    def __init__(self):
        self.out, self.err, self.status, self.args, self.sort = [], [], 0, None, False
        self.compiled_err = None
        self.memory_limit_mib = None


def parse_expectations(text: str) -> Expectations:
    exp = Expectations()
    for line in text.splitlines():
        m = re.match(r"\s*// (expect|expect stderr|expect status|compiled stderr): ?(.*)$", line)
        if m:
            kind, value = m.group(1), m.group(2)
            if kind == "expect":
                exp.out.append(value)
            elif kind == "expect stderr":
                exp.err.append(value)
            elif kind == "expect status":
                exp.status = int(value)
            else:
                exp.compiled_err = (exp.compiled_err or []) + [value]
            continue
        m = re.match(r"\s*// args:(.*)$", line)
        if m:
            exp.args = m.group(1).split()
        elif re.match(r"\s*// sorted\s*$", line):
            exp.sort = True
        m = re.match(r"\s*// memory limit: (\d+)\s*$", line)
        if m:
            exp.memory_limit_mib = int(m.group(1))
    return exp


def without_indices(text: bytes) -> bytes:
    return re.sub(rb"Object\(\d+\)", b"Object(N)", text)


def main() -> int:
    binary, case = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    folder, name = os.path.split(case)
    base = case[:-len(".vrl")]
    with open(case, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8", errors="replace")

    exp = parse_expectations(text)
    out_lines, err_lines, status, args, sort = exp.out, exp.err, exp.status, exp.args, exp.sort
    args = ["launch", name] if args is None else [a.replace("{file}", name) for a in args]
    expected_out = "".join(l + "\n" for l in out_lines).encode()
    if args[:1] == ["launch"] and len(args) >= 2 and args[1] == name:
        expected_out = f"[v] Source Loaded ({len(raw)} bytes)\n".encode() + expected_out
    expected_err = "".join(l + "\n" for l in err_lines).encode()
    if os.path.exists(base + ".stdout"):
        expected_out = open(base + ".stdout", "rb").read()
    if os.path.exists(base + ".stderr"):
        expected_err = open(base + ".stderr", "rb").read()
    if os.path.exists(base + ".status"):
        status = int(open(base + ".status").read().strip())

    limit = exp.memory_limit_mib
    if os.environ.get("VORLU_SANITIZED") == "1":
        limit = None

    def set_limit():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit << 20, limit << 20))

    try:
        run = subprocess.run([binary] + args, cwd=folder, capture_output=True,
                             timeout=120, stdin=subprocess.DEVNULL, preexec_fn=set_limit)
    except subprocess.TimeoutExpired:
        print(f"FAIL {name}: timed out")
        return 1
    got_out = run.stdout
    if sort:
        got_out = b"".join(sorted(got_out.splitlines(keepends=True)))
        expected_out = b"".join(sorted(expected_out.splitlines(keepends=True)))

    if os.environ.get("VORLU_GC_STRESS") == "1":
        expected_out, got_out = without_indices(expected_out), without_indices(got_out)

    ok = True
    for what, want, got in (("stdout", expected_out, got_out),
                            ("stderr", expected_err, run.stderr)):
        if want != got:
            ok = False
            print(f"--- {what} expected:\n{want.decode(errors='replace')}"
                  f"--- {what} got:\n{got.decode(errors='replace')}")
    if run.returncode != status:
        ok = False
        print(f"--- status expected {status}, got {run.returncode}")
    print(("PASS " if ok else "FAIL ") + name)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
