#!/usr/bin/env python3
"""Runs one stress program and checks its whole output by counting.

Usage: run_stress.py <vorlu-binary> <case.vrl>

The outputs are too long (and, with many actors, too unordered) for the golden
format, so each case has a checker here that accounts for every line: nothing
lost, duplicated, torn or unexpected, and the exit status 0.
"""
import os
import re
import subprocess
import sys

LINE_TEXT = "abcdefghijklmnopqrstuvwxyz-abcdefghijklmnopqrstuvwxyz-abcdefghijklmnopqrstuvwxyz"


def check_actor_swarm(out, err):
    count = 3000
    fails = [n for n in range(1, count + 1) if n % 5 == 0]
    jettisons = [n for n in range(1, count + 1) if n % 7 == 0 and n % 5 != 0]
    replies = [n for n in range(1, count + 1) if n % 5 and n % 7]
    want = (f'[String("replies"), Float({len(replies)}.0), String("sum"), Float({sum(replies)}.0), '
            f'String("expected"), Float({sum(replies)}.0)]')
    problems = []
    if out != [want]:
        problems.append(f"stdout {out[:5]!r}, want [{want!r}]")
    seen = {}
    for line in err:
        m = re.fullmatch(r'\[Vorlu\] actor (\d+) runtime error: (.*)', line)
        if not m:
            problems.append(f"unexpected stderr line {line!r}")
            continue
        pid, text = int(m.group(1)), m.group(2)
        n = pid - 1  # worker n has pid n + 1
        if pid in seen:
            problems.append(f"actor {pid} reported twice")
        seen[pid] = text
        if n % 5 == 0:
            want_text = f'Add: expected two numbers, got String("x") and Float({n}.0)'
        else:
            want_text = f"Jettisoned: Float({n}.0)"
        if text != want_text:
            problems.append(f"actor {pid}: {text!r}, want {want_text!r}")
    if len(seen) != len(fails) + len(jettisons):
        problems.append(f"{len(seen)} actor errors reported, want {len(fails) + len(jettisons)}")
    return problems


def check_gc_reachability(out, err):
    want = [
        r'\[String\("chain"\), Float\(200\.0\), Float\(19900\.0\)\]',
        r'\[Float\(1\.0\), Float\(2\.0\), Float\(3\.0\)\]',
        r'Reference\(Object\(\d+\)\)',
        r'\[Float\(41\.0\), String\("closure-held"\)\]',
        r'\[Float\(1499999\.0\), Float\(1499999\.0\)\]',
    ]
    problems = [f"unexpected stderr {err[:3]!r}"] if err else []
    if len(out) != len(want) or not all(re.fullmatch(w, o) for w, o in zip(want, out)):
        problems.append(f"stdout {out!r}")
    return problems


def check_print_flood(out, err):
    actors, lines = 96, 400
    problems = [f"unexpected stderr {err[:3]!r}"] if err else []
    seen = set()
    pattern = re.compile(r'\[String\("line"\), Float\((\d+)\.0\), Float\((\d+)\.0\), String\("' + LINE_TEXT + r'"\)\]')
    for line in out:
        m = pattern.fullmatch(line)
        if not m:
            problems.append(f"torn or foreign line {line[:120]!r}")
            continue
        key = (int(m.group(1)), int(m.group(2)))
        if key in seen:
            problems.append(f"line {key} printed twice")
        seen.add(key)
    missing = actors * lines - len(seen)
    if missing:
        problems.append(f"{missing} lines lost")
    # Each actor's own lines stay in order.
    last = {}
    for line in out:
        m = pattern.fullmatch(line)
        if m:
            actor, j = int(m.group(1)), int(m.group(2))
            if j <= last.get(actor, -1):
                problems.append(f"actor {actor} line {j} after line {last[actor]}")
            last[actor] = j
    return problems[:20]


CHECKS = {
    "actor_swarm": check_actor_swarm,
    "gc_reachability": check_gc_reachability,
    "print_flood": check_print_flood,
}


def main() -> int:
    binary, case = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    name = os.path.basename(case)[:-len(".vrl")]
    result = subprocess.run([binary, "launch", case], capture_output=True, timeout=120)
    out = result.stdout.decode("utf-8", errors="replace").split("\n")
    err = result.stderr.decode("utf-8", errors="replace").split("\n")
    problems = []
    if out[-1] != "" or (err != [""] and err[-1] != ""):
        problems.append("output does not end with a line feed")
    out, err = out[:-1], [l for l in err if l]
    size = os.path.getsize(case)
    if not out or out[0] != f"[v] Source Loaded ({size} bytes)":
        problems.append(f"first line {out[:1]!r}")
    problems += CHECKS[name](out[1:], err)
    if result.returncode != 0:
        problems.append(f"exit status {result.returncode}")
    for p in problems:
        print(p)
    print(f"{name}: {len(out)} stdout lines, {len(err)} stderr lines, {'FAILED' if problems else 'ok'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
