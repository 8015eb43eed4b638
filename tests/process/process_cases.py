#!/usr/bin/env python3
"""Process-level behaviour that golden programs cannot show: memory held by a
long run, signals, broken or full standard output, endless source files.

Usage: process_cases.py <vorlu-binary> <case>

Each case starts the binary in a child process, does to it what a user or the
system would (a signal, /dev/full, a closed descriptor, /dev/zero) and checks
what comes out. Every case runs in its own scratch directory.
"""
import os
import shutil
import subprocess
import sys
import tempfile

VORLU = os.path.abspath(sys.argv[1])
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


class Scratch:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vorlu_process_")

    def write(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def peak_rss_kib(args, cwd):
    """Runs the command to its end; returns (status, stdout, peak resident KiB)."""
    proc = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, out, usage.ru_maxrss


# -- return at the top level ----------------------------------------------------

# A `return` that runs with no call frame (top-level code, a launch body) in a
# loop once left its value on the operand stack every time round.
RETURN_LOOPS = {
    "top level": "i = 0\norbit i < {n} {{\n  i = i + 1\n  return i\n}}\ntransmit(i)\n",
    "launch body": ("system S {{\n  launch() {{\n    i = 0\n    orbit i < {n} {{\n      i = i + 1\n"
                    "      return \"x\"\n    }}\n    transmit(i)\n  }}\n}}\n"),
    "launch body, local": ("system S {{\n  launch() {{\n    i = 0\n    orbit i < {n} {{\n      i = i + 1\n"
                           "      return i\n    }}\n    transmit(i)\n  }}\n}}\n"),
}


def case_return_stack():
    small, large = 200_000, 3_200_000
    for label, template in RETURN_LOOPS.items():
        box = Scratch()
        try:
            peaks = []
            for n in (small, large):
                path = box.write("loop.vrl", template.format(n=n))
                status, out, peak = peak_rss_kib([VORLU, "launch", path], box.root)
                check(status == 0 and out.endswith(f"{n}\n".encode()), f"{label}: {n} loops: {status} {out!r}")
                peaks.append(peak)
            # 3 million values left behind would hold tens of megabytes.
            check(peaks[1] - peaks[0] < 24 * 1024, f"{label}: peak memory grew from {peaks[0]} KiB to {peaks[1]} KiB")
        finally:
            box.close()


CASES = {
    "return_stack": case_return_stack,
}


def main() -> int:
    CASES[sys.argv[2]]()
    for failure in failures:
        print("--- " + failure)
    print(("FAIL " if failures else "PASS ") + sys.argv[2])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
