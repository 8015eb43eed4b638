#!/usr/bin/env python3
"""Runs golden programs on a cluster: a home and some nodes (two unless
--nodes says otherwise) on one nats-server, with spawned actors placed
round-robin on the nodes. Each program must print exactly what it prints under
plain `launch` (its expectations) and end with the same status.

Usage: run_cluster_golden.py [--nodes N] <vorlu-binary> <case.vrl>...
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "programs"))
from run_golden import Case  # noqa: E402
from cluster_support import Cluster  # noqa: E402


def run_case(binary, url, path):
    case = Case(os.path.abspath(path))
    if not case.launches_itself():
        return True
    env = dict(os.environ, VORLU_PLACEMENT="spread")
    try:
        run = subprocess.run([binary, "launch", "--cluster", url, case.name], cwd=case.folder, env=env,
                             capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        print(f"FAIL {case.name}: timed out")
        return False
    want_out, got_out = case.out, run.stdout
    if case.exp.sort:
        want_out = b"".join(sorted(want_out.splitlines(keepends=True)))
        got_out = b"".join(sorted(got_out.splitlines(keepends=True)))
    ok = True
    for what, want, got in (("stdout", want_out, got_out), ("stderr", case.err, run.stderr)):
        if want != got:
            ok = False
            print(f"--- {case.name} {what} expected:\n{want.decode(errors='replace')}"
                  f"--- {what} got:\n{got.decode(errors='replace')}")
    if run.returncode != case.status:
        ok = False
        print(f"--- {case.name} status expected {case.status}, got {run.returncode}")
    print(("PASS " if ok else "FAIL ") + case.name)
    return ok


def main():
    args = sys.argv[1:]
    nodes = 2
    if args[:1] == ["--nodes"]:
        nodes = int(args[1])
        args = args[2:]
    binary = os.path.abspath(args[0])
    with Cluster(binary, count=nodes) as cluster:
        results = [run_case(binary, cluster.url, p) for p in args[1:]]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
