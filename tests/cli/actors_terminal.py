#!/usr/bin/env python3
"""Actors seen from a terminal (standard error on a pseudo-terminal):

1. A deadlock line is followed by where the actor waited: "  --> FILE:L:C" of
   its receive and "  in FUNCTION"; on a pipe the lines are the plain ones.
2. SIGQUIT prints every live actor with its state and mailbox length on
   standard error, and the program goes on to its normal end; an actor in
   time.sleep is shown as sleeping.

Usage: actors_terminal.py <vorlu-binary>
"""
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)) + "/../programs")
from terminal import drain_terminal, run_on_terminal  # noqa: E402

DEADLOCK = "[Vorlu] actor {} deadlocked: receive blocked with no system progress for 200 cycles. Terminating.\n"

# (name, source, the blocks expected on a terminal, in any order)
CASES = [
    ("a spawned actor waits for nothing",
     "system S {\n  worker() {\n    m = receive\n    transmit(m)\n  }\n  launch() { spawn worker() }\n}\n",
     [DEADLOCK.format(2) + "  --> case.vrl:3:9\n  in worker\n"]),
    ("two actors wait for each other, one at the top level",
     "system S {\n  echo() {\n    transmit(receive)\n  }\n}\nspawn echo()\nx = receive\n",
     [DEADLOCK.format(1) + "  --> case.vrl:7:5\n  in <top level>\n",
      DEADLOCK.format(2) + "  --> case.vrl:3:14\n  in echo\n"]),
]

# Actor 1 sleeps in a loop with one message in its mailbox until the test
# creates the file "go" (it is sleeping nearly all the time, and a report
# that catches it between two sleeps is followed by another one); actor 2
# waits in receive; actor 3 sends and ends.
QUIT_PROGRAM = """system S {
  permit fs.read("")
  waiter() {
    transmit(receive)
  }
  greeter() {
    send "hi" to 1
    transmit("ready")
  }
  launch() {
    spawn waiter()
    spawn greeter()
    orbit fs.exists("go") == false {
      time.sleep(0.05)
    }
    transmit(receive)
    send "went on" to 2
  }
}
"""

DUMP = re.compile(r"\[Vorlu\] [23] live actors:\n"
                  r"  actor 1: (running|runnable|sleeping), mailbox 1\n"
                  r"  actor 2: (running|runnable|waiting in receive at quit\.vrl:4:14), mailbox 0\n"
                  r"(  actor 3: (running|runnable), mailbox 0\n)?$")


def blocks(text):
    """The deadlock lines, each with the lines that follow it up to the next."""
    return sorted(re.split(r"(?m)^(?=\[Vorlu\])", text)[1:])


def check_deadlocks(binary, work):
    failures = 0
    for name, source, want in CASES:
        with open(os.path.join(work, "case.vrl"), "w") as f:
            f.write(source)
        _, err, status = run_on_terminal(binary, ["launch", "case.vrl"], work)
        plain = subprocess.run([binary, "launch", "case.vrl"], cwd=work, capture_output=True, timeout=60)
        want_plain = sorted(b.split("\n")[0] + "\n" for b in want)
        ok = blocks(err.decode()) == sorted(want) and status == 0 and blocks(plain.stderr.decode()) == want_plain
        print(("PASS " if ok else "FAIL ") + name)
        if not ok:
            failures += 1
            print(f"--- terminal\n{err.decode()}--- pipe\n{plain.stderr.decode()}--- expected\n{''.join(want)}")
    return failures


def complete_dumps(text):
    """The reports in the text that are written out whole."""
    return [m.group(0) for m in re.finditer(r"\[Vorlu\] (\d+) live actors:\n((?:  actor .*\n)*)", text)
            if m.group(2).count("\n") == int(m.group(1))]


def check_quit(binary, work):
    with open(os.path.join(work, "quit.vrl"), "w") as f:
        f.write(QUIT_PROGRAM)
    master, slave = pty.openpty()
    proc = subprocess.Popen([binary, "launch", "quit.vrl"], cwd=work, stdout=subprocess.PIPE, stderr=slave,
                            stdin=subprocess.DEVNULL)
    os.close(slave)
    err = []
    reader = drain_terminal(master, err)
    out = b""
    while b"ready\n" not in out:
        line = proc.stdout.readline()
        if not line:
            break
        out += line
    # Each report comes when its signal is taken: wait for it, not for a
    # time. Another is asked for while actor 1 was caught awake.
    def terminal():
        return b"".join(err).replace(b"\r\n", b"\n").decode()

    for asked in range(1, 21):
        proc.send_signal(signal.SIGQUIT)
        deadline = time.monotonic() + 60
        while len(complete_dumps(terminal())) < asked and time.monotonic() < deadline:
            time.sleep(0.01)
        if "  actor 1: sleeping, mailbox 1\n" in terminal():
            break
    open(os.path.join(work, "go"), "w").close()
    out += proc.stdout.read()
    status = proc.wait(timeout=60)
    reader.join()
    os.close(master)
    text = b"".join(err).replace(b"\r\n", b"\n").decode()
    want_out = b"[v] Source Loaded (%d bytes)\nready\nhi\nwent on\n" % len(QUIT_PROGRAM)
    dumps = complete_dumps(text)
    ok = dumps and all(DUMP.match(d) for d in dumps) and "".join(dumps) == text and status == 0 and out == want_out
    ok = ok and any("  actor 1: sleeping, mailbox 1\n" in d for d in dumps)
    print(("PASS " if ok else "FAIL ") + "SIGQUIT lists the live actors, a sleeper as sleeping, and the program goes on")
    if not ok:
        print(f"--- stderr\n{text}--- stdout\n{out.decode()}--- status {status}")
    return 0 if ok else 1


def main() -> int:
    binary = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="vorlu_actors_tty_") as work:
        failures = check_deadlocks(binary, work) + check_quit(binary, work)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
