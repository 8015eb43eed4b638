#!/usr/bin/env python3
"""Runs actor golden programs many times while busy loops compete for every
processor, and checks every run with the golden runner.

Usage: repeat_under_load.py <vorlu-binary> <runs> <case.vrl> ...

Preempted workers and sleeping threads woken late are where lost wake-ups
and false deadlock verdicts show: each run must print exactly its expected
lines (no actor terminated as deadlocked, nothing lost) and end within the
golden runner's time limit (no hang). The busy loops are this script's own
child processes, one per processor, ended when it ends.
"""
import os
import subprocess
import sys

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "programs", "run_golden.py")


def main() -> int:
    binary, runs, cases = os.path.abspath(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 4)]
    failures = 0
    try:
        for case in cases:
            name = os.path.basename(case)
            for i in range(runs):
                run = subprocess.run([sys.executable, GOLDEN, binary, case], capture_output=True, text=True)
                if run.returncode != 0:
                    failures += 1
                    print(f"{name} run {i + 1}:\n{run.stdout}{run.stderr}")
            print(f"{name}: {runs} runs under load")
    finally:
        for p in loops:
            p.kill()
            p.wait()
    print(f"{failures} failed runs" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
