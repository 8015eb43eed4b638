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


class Case:
    """A golden case as run: its expectations, the command line, and the exact
    stdout, stderr and status expected of it."""

    def __init__(self, case: str):
        self.path = case
        self.folder, self.name = os.path.split(case)
        base = case[:-len(".vrl")]
        with open(case, "rb") as f:
            self.raw = f.read()
        self.exp = parse_expectations(self.raw.decode("utf-8", errors="replace"))
        exp, name = self.exp, self.name
        self.args = ["launch", name] if exp.args is None else [a.replace("{file}", name) for a in exp.args]
        self.out = "".join(l + "\n" for l in exp.out).encode()
        if self.launches_itself():
            self.out = self.source_loaded() + self.out
        self.err = "".join(l + "\n" for l in exp.err).encode()
        self.status = exp.status
        if os.path.exists(base + ".stdout"):
            self.out = open(base + ".stdout", "rb").read()
        if os.path.exists(base + ".stderr"):
            self.err = open(base + ".stderr", "rb").read()
        if os.path.exists(base + ".status"):
            self.status = int(open(base + ".status").read().strip())

    def launches_itself(self) -> bool:
        return self.args[:1] == ["launch"] and len(self.args) >= 2 and self.args[1] == self.name

    def source_loaded(self) -> bytes:
        return f"[v] Source Loaded ({len(self.raw)} bytes)\n".encode()


def limit_setter(exp: Expectations):
    """The function that puts a child process under the case's memory limit."""
    limit = exp.memory_limit_mib
    if os.environ.get("VORLU_SANITIZED") == "1":
        limit = None

    def set_limit():
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit << 20, limit << 20))
    return set_limit


def main() -> int:
    binary = os.path.abspath(sys.argv[1])
    case = Case(os.path.abspath(sys.argv[2]))
    folder, name, exp, args = case.folder, case.name, case.exp, case.args
    expected_out, expected_err, status, sort = case.out, case.err, case.status, exp.sort

    try:
        run = subprocess.run([binary] + args, cwd=folder, capture_output=True,
                             timeout=120, stdin=subprocess.DEVNULL, preexec_fn=limit_setter(exp))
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
