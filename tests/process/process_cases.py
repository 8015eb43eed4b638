#!/usr/bin/env python3
"""Process-level behaviour that golden programs cannot show: memory held by a
long run, signals, broken or full standard output, endless source files,
calls that wait (on a FIFO, a timer, a socket) and many connections at once.

Usage: process_cases.py <vorlu-binary> <case>

Each case starts the binary in a child process, does to it what a user or the
system would (a signal, /dev/full, a closed descriptor, /dev/zero) and checks
what comes out. Every case runs in its own scratch directory.
"""
import array
import fcntl
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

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


# -- lines accepted by transmit reach standard output ---------------------------

# 1,000 lines, then a computation that never ends.
PRINT_THEN_COMPUTE = ("i = 0\norbit i < 1000 {\n  transmit(i)\n  i = i + 1\n}\n"
                      "orbit true {\n  i = i + 1\n}\n")
WANT_LINES = b"".join(b"%d\n" % n for n in range(1000))
ENDING_SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]


def default_signals():
    """The child starts with the ending signals at their default action, as
    from a shell, whatever this runner inherited."""
    for sig in ENDING_SIGNALS:
        signal.signal(sig, signal.SIG_DFL)


def start(box, source, stdout):
    path = box.write("prog.vrl", source)
    header = f"[v] Source Loaded ({len(source.encode())} bytes)\n".encode()
    proc = subprocess.Popen([VORLU, "launch", path], cwd=box.root, stdout=stdout, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, preexec_fn=default_signals)
    return proc, header


def case_signal_flush():
    """Standard output to a file or a pipe, the program ended by a signal while
    it computes: every line is there, and the status is death by that signal.
    A pipe reader also sees the lines while the program is still computing."""
    for sig in ENDING_SIGNALS:
        for kind in ("file", "pipe"):
            label = f"{sig.name}, {kind}"
            box = Scratch()
            try:
                sink = open(os.path.join(box.root, "out"), "wb") if kind == "file" else subprocess.PIPE
                proc, header = start(box, PRINT_THEN_COMPUTE, sink)
                got = bytearray()
                # The signal comes once every line is out, so the program is
                # computing: the lines reach the file or the reader while it
                # runs, and must all still be there after the signal.
                if kind == "pipe":
                    reader = threading.Thread(target=read_all, args=(proc.stdout, got), daemon=True)
                    reader.start()
                    printed = wait_for(lambda: len(got) >= len(header + WANT_LINES))
                else:
                    printed = wait_for_output(os.path.join(box.root, "out"), len(header + WANT_LINES))
                check(proc.poll() is None, f"{label}: the program ended by itself")
                check(printed, f"{label}: while computing, only part of the output came out")
                proc.send_signal(sig)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
                    check(False, f"{label}: still running 10 s after the signal")
                if kind == "pipe":
                    reader.join(timeout=10)
                else:
                    sink.close()
                    with open(os.path.join(box.root, "out"), "rb") as f:
                        got = f.read()
                check(proc.returncode == -sig, f"{label}: status {proc.returncode}, want {-sig}")
                check(bytes(got) == header + WANT_LINES, f"{label}: {len(got)} bytes on standard output")
                err = proc.stderr.read()
                check(err == b"", f"{label}: standard error: {err[:300]!r}")
            finally:
                box.close()


# Printing without pause: one actor, and two actors sending to a third that
# prints every message.
HEAVY_PRINTERS = {
    "one printer": "i = 0\norbit true {\n  transmit(i)\n  i = i + 1\n}\n",
    "two senders, one printer": """system Relay {
  sender() {
    i = 0
    orbit true {
      send i to 2
      i = i + 1
    }
  }
  printer() {
    orbit true {
      transmit(receive)
    }
  }
  launch() {
    spawn printer()
    spawn sender()
    spawn sender()
  }
}
""",
}


def case_signal_while_printing():
    """Ended while it prints without pause (to a file): what reaches the file
    is whole lines, none missing before the last and, from one printer, in
    order; the status is death by that signal and nothing else is said."""
    for sig in ENDING_SIGNALS:
        for name, source in HEAVY_PRINTERS.items():
            label = f"{sig.name}, {name}"
            box = Scratch()
            try:
                with open(os.path.join(box.root, "out"), "wb") as sink:
                    proc, header = start(box, source, sink)
                    # Well into its printing: more than one buffer of lines is out.
                    check(wait_for_output(os.path.join(box.root, "out"), 256 * 1024),
                          f"{label}: the program printed too little")
                    proc.send_signal(sig)
                    proc.wait(timeout=10)
                with open(os.path.join(box.root, "out"), "rb") as f:
                    got = f.read()
                check(proc.returncode == -sig, f"{label}: status {proc.returncode}")
                err = proc.stderr.read()
                check(err == b"", f"{label}: standard error: {err[:300]!r}")
                body = got[len(header):]
                lines = body.split(b"\n")
                check(got.startswith(header) and body.endswith(b"\n"), f"{label}: torn: {body[-40:]!r}")
                if name == "one printer":
                    check(lines[:-1] == [b"%d" % n for n in range(len(lines) - 1)],
                          f"{label}: {len(lines) - 1} lines, out of order: {body[-40:]!r}")
            finally:
                box.close()


def end_by_signal(proc, sig, limit):
    """Sends the signal and waits for the end (killing the process after
    `limit` seconds); returns how long it took."""
    sent = time.monotonic()
    proc.send_signal(sig)
    try:
        proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return time.monotonic() - sent


def blocked_in_pipe_write(pid):
    """Whether a thread of the process sleeps in the kernel's pipe write."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/wchan") as f:
                if "pipe_write" in f.read():
                    return True
        except OSError:  # the thread has just ended
            pass
    return False


def all_threads_sleep(pid):
    """Whether every thread of the process sleeps: its actors all wait."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "S":
                    return False
        except OSError:  # the thread has just ended
            pass
    return True


def wait_until_full(pid, read_end):
    """Waits until the pipe is full and a writer is stuck on it: more than
    half of it is taken (how much a full pipe holds depends on how the writes
    fell into its pages), nothing more comes, and a thread of the program
    waits in a pipe write."""
    half = fcntl.fcntl(read_end, fcntl.F_GETPIPE_SZ) // 2
    last = [-1]

    def full():
        queued = array.array("i", [0])
        fcntl.ioctl(read_end, termios.FIONREAD, queued)
        stuck = queued[0] > half and queued[0] == last[0] and blocked_in_pipe_write(pid)
        last[0] = queued[0]
        return stuck
    return wait_for(full)


def case_signal_unread_pipe():
    """Standard output a pipe that nobody reads, so every writer waits: the
    first ending signal ends the process within a second, by that signal, and
    what reached the pipe is whole lines in order up to the last one (a line
    may be cut where the pipe filled). Before, the signal was used up and the
    process went on waiting."""
    for sig in ENDING_SIGNALS:
        for name, source in HEAVY_PRINTERS.items():
            label = f"{sig.name}, {name}"
            box = Scratch()
            read_end, write_end = os.pipe()
            try:
                proc, header = start(box, source, write_end)
                os.close(write_end)
                if not check(wait_until_full(proc.pid, read_end), f"{label}: the pipe never filled"):
                    proc.kill()
                    proc.wait()
                    continue
                took = end_by_signal(proc, sig, 5)
                check(took < 1.0, f"{label}: ended {took:.2f} s after the signal")
                check(proc.returncode == -sig, f"{label}: status {proc.returncode}, want {-sig}")
                err = proc.stderr.read()
                check(err == b"", f"{label}: standard error: {err[:300]!r}")
                with os.fdopen(read_end, "rb") as pipe:
                    read_end = None
                    got = pipe.read()
                lines = got[len(header):].split(b"\n")[:-1]
                check(got.startswith(header) and len(lines) > 100, f"{label}: {len(got)} bytes in the pipe")
                if name == "one printer":
                    check(lines == [b"%d" % n for n in range(len(lines))], f"{label}: lines out of order")
            finally:
                if read_end is not None:
                    os.close(read_end)
                box.close()


def read_all(stream, into):
    while chunk := stream.read1(65536):
        into.extend(chunk)


def wait_for(condition, deadline=30):
    """Polls until the condition holds (a busy machine may take a while to
    start the program); False if it never did."""
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def wait_for_output(path, size):
    """Waits until the program has written at least `size` bytes to the file."""
    return wait_for(lambda: os.path.getsize(path) >= size)


# -- calls that wait ------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port, deadline=20):
    """A connection to the program's listener, once it listens."""
    end = time.monotonic() + deadline
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port))
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.02)


def wait_for_text(path, text, deadline=20):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        with open(path, "rb") as f:
            if text in f.read():
                return True
        time.sleep(0.02)
    return False


FIFO_READER = """system Fifo {
  permit fs.read("")
  permit time.sleep("")

  reader() {
    transmit(fs.airlock("@FIFO@"))
  }

  launch() {
    spawn reader()
    i = 0
    orbit i < 100 {
      transmit(i)
      time.sleep(0.005)
      i = i + 1
    }
  }
}
"""


def on_one_processor():
    default_signals()
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def case_fifo_reader():
    """On one processor (one worker), an actor reading a FIFO that nobody
    writes waits without holding the worker: another actor prints its hundred
    lines meanwhile. Then a writer comes and the reader prints what it wrote.
    Before, the reader held the only worker and the printer stopped."""
    box = Scratch()
    fifo = os.path.join(box.root, "fifo")
    os.mkfifo(fifo)
    out = os.path.join(box.root, "out")
    try:
        source = FIFO_READER.replace("@FIFO@", fifo)
        path = box.write("prog.vrl", source)
        with open(out, "wb") as sink:
            proc = subprocess.Popen([VORLU, "launch", path], cwd=box.root, stdout=sink, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL, preexec_fn=on_one_processor)
        printed = wait_for_text(out, b"\n99\n")
        check(printed, "the printer stopped while the reader waited")
        with open(fifo, "w") as writer:  # lets the reader go on, also after a failure
            writer.write("from the writer\n")
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            check(False, "still running after the writer came")
        with open(out, "rb") as f:
            lines = f.read().split(b"\n")
        check(proc.returncode == 0, f"status {proc.returncode}")
        check(lines[1:101] == [b"%d" % i for i in range(100)], f"printed {lines[1:4]!r} ...")
        check(lines[101:] == [b"from the writer", b"", b""], f"then {lines[101:]!r}")
        err = proc.stderr.read()
        check(err == b"", f"standard error: {err[:300]!r}")
    finally:
        box.close()


PARKED = """system Parked {
  permit time.sleep("")
  permit net.transmit("")

  sleeper(parent) {
    send 1 to parent
    time.sleep(1000)
  }

  idle_listener(parent) {
    listener = net.listen(0)
    send 1 to parent
    net.accept(listener)
  }

  launch() {
    listener = net.listen(@PORT@)
    i = 0
    orbit i < 50 {
      spawn sleeper(1)
      i = i + 1
    }
    spawn idle_listener(1)
    i = 0
    orbit i < 51 {
      receive
      i = i + 1
    }
    i = 0
    orbit i < 1000 {
      transmit(i)
      i = i + 1
    }
    conn = net.accept(listener)
    net.send(conn, "ready")
    net.recv(conn)
  }
}
"""


def case_signal_while_waiting():
    """Ended by a signal while every actor waits: fifty on timers, one in
    net.accept and one in net.recv. The process ends at once, by that signal,
    with every line printed before it written."""
    for sig in ENDING_SIGNALS:
        box = Scratch()
        try:
            port = free_port()
            source = PARKED.replace("@PORT@", str(port))
            with open(os.path.join(box.root, "out"), "wb") as sink:
                proc, header = start(box, source, sink)
            with connect(port) as conn:
                conn.settimeout(20)
                check(conn.recv(16) == b"ready", f"{sig.name}: no ready")
                check(wait_for(lambda: all_threads_sleep(proc.pid)), f"{sig.name}: the program never went idle")
                took = end_by_signal(proc, sig, 10)
            check(took < 2.0, f"{sig.name}: ended {took:.2f} s after the signal")
            check(proc.returncode == -sig, f"{sig.name}: status {proc.returncode}, want {-sig}")
            with open(os.path.join(box.root, "out"), "rb") as f:
                got = f.read()
            check(got == header + b"".join(b"%d\n" % i for i in range(1000)),
                  f"{sig.name}: {len(got)} bytes on standard output")
            err = proc.stderr.read()
            check(err == b"", f"{sig.name}: standard error: {err[:300]!r}")
        finally:
            box.close()


ECHO_SERVER = """system Echo {
  permit net.transmit("")

  session(acceptor) {
    conn = receive
    text = net.recv(conn)
    orbit text != "" {
      net.send(conn, text)
      text = net.recv(conn)
    }
    net.close(conn)
  }

  launch() {
    listener = net.listen(@PORT@)
    next = 2
    orbit true {
      conn = net.accept(listener)
      spawn session(1)
      net.handoff(conn, next)
      next = next + 1
    }
  }
}
"""


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def echoes(conn, text):
    conn.sendall(text)
    return conn.recv(100) == text


def case_idle_connections():
    """Ten thousand connections held open at once, each by an actor of its own
    parked in net.recv, cost at most 2 KiB each of resident memory (socket
    buffers are the kernel's, outside it), and the first and the last are
    still served. Fewer when the descriptor limit cannot be raised so far."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    count = 10000 if hard == resource.RLIM_INFINITY else min(10000, hard - 100)
    box = Scratch()
    conns = []
    try:
        port = free_port()
        proc, _ = start(box, ECHO_SERVER.replace("@PORT@", str(port)), subprocess.DEVNULL)
        with connect(port) as first:
            first.settimeout(20)
            check(echoes(first, b"warm up"), "the first client was not served")
        check(wait_for(lambda: all_threads_sleep(proc.pid)), "the server never went idle")
        before = resident_kib(proc.pid)
        for _ in range(count):
            conns.append(socket.create_connection(("127.0.0.1", port)))
        for conn in (conns[0], conns[-1]):
            conn.settimeout(20)
            check(echoes(conn, b"still there"), "a client was not served with all connections open")
        after = resident_kib(proc.pid)
        per_connection = (after - before) * 1024 / count
        check(per_connection <= 2048, f"{per_connection:.0f} bytes per connection ({before} -> {after} KiB)")
        print(f"{count} connections: {per_connection:.0f} bytes each")
    finally:
        for conn in conns:
            conn.close()
        if "proc" in locals():
            proc.kill()
            proc.wait()
        box.close()



# -- standard output that cannot be written ----------------------------------------

WRITE_FAILURES = [  # (label, how the child's standard output is set up, os error line)
    ("/dev/full", "full", "No space left on device (os error 28)"),
    ("closed", "closed", "Bad file descriptor (os error 9)"),
]
# Commands that write to standard output: (label, arguments after the binary,
# source file or None). `prog.vrl` is the source file written for the case.
WRITERS = [
    ("launch, one line", ["launch", "prog.vrl"], 'transmit("hello")\n'),
    ("launch, many lines", ["launch", "prog.vrl"], "i = 0\norbit i < 100000 {\n  transmit(i)\n  i = i + 1\n}\n"),
    ("check --format json", ["check", "--format", "json", "prog.vrl"], 'transmit("hello")\n'),
    ("--version", ["--version"], None),
]


def case_write_errors():
    """A failed write to standard output is reported once on standard error,
    and the status is 1; before, the program ended with 0 and said nothing."""
    for label, setup, error in WRITE_FAILURES:
        for name, args, source in WRITERS:
            box = Scratch()
            try:
                if source is not None:
                    box.write("prog.vrl", source)
                command = [VORLU] + args
                if setup == "full":
                    with open("/dev/full", "wb") as full:
                        r = subprocess.run(command, cwd=box.root, stdout=full, stderr=subprocess.PIPE,
                                           stdin=subprocess.DEVNULL, timeout=120)
                else:
                    r = subprocess.run(command, cwd=box.root, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                       preexec_fn=lambda: os.close(1), timeout=120)
                want = f"[X] Cannot write to standard output: {error}\n".encode()
                check((r.returncode, r.stderr) == (1, want), f"{label}, {name}: {r.returncode} {r.stderr!r}")
            finally:
                box.close()


# -- source files without end ----------------------------------------------------

def case_endless_source():
    """launch and compile read at most 256 MiB of source, then refuse it."""
    limit = "file is larger than 268435456 bytes"
    cases = [
        (["launch", "/dev/zero"], 66, f"[X] Unable to read '/dev/zero': {limit}\n"),
        (["compile", "/dev/zero", "out"], 1, f"[X] Compilation failed: Cannot read '/dev/zero': {limit}\n"),
    ]
    for args, status, err in cases:
        box = Scratch()
        try:
            proc = subprocess.Popen([VORLU] + args, cwd=box.root, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL)
            try:
                out, got_err = proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                check(False, f"{args[0]}: still reading after 60 s")
                continue
            check((proc.returncode, out, got_err) == (status, b"", err.encode()),
                  f"{args[0]}: {proc.returncode} {out[:80]!r} {got_err[:200]!r}")
            check(not os.path.exists(os.path.join(box.root, "out")), f"{args[0]}: output written")
        finally:
            box.close()


# -- memory of ended actors goes back to the system ------------------------------

# Waves of a million actors: each waits for a number, sends it back and ends.
# After each wave the program reports and waits, polling for a file, until
# the test has looked at its memory.
ACTOR_WAVES = """system Waves {{
  worker(parent) {{
    n = receive
    send n to parent
  }}

  launch() {{
    count = {count}
    go = {go}
    w = 0
    orbit w < {waves} {{
      first = 2 + w * count
      i = 0
      orbit i < count {{
        spawn worker(1)
        i = i + 1
      }}
      i = 0
      orbit i < count {{
        send i to first + i
        i = i + 1
      }}
      got = 0
      orbit got < count {{
        n = receive
        got = got + 1
      }}
      transmit(["wave", w, got])
      orbit fs.exists(go[w]) == false {{
        time.sleep(0.02)
      }}
      w = w + 1
    }}
  }}
}}
"""


def proc_status_kib(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                fields[key] = int(value.split()[0])
    return fields


def case_memory_after_waves():
    """A second after a wave of a million short-lived actors has ended, the
    process holds at most a quarter of that wave's peak memory: the blocks,
    frames and mailboxes of ended actors go back to the system. (Before, the
    pool kept every block and memory grew from wave to wave.)"""
    if os.environ.get("VORLU_SANITIZED"):
        print("SKIP: a sanitizer's allocator keeps freed memory in quarantine")
        sys.exit(77)
    count, waves = 1_000_000, 2
    box = Scratch()
    try:
        go = [f"next{w}" for w in range(waves)]
        path = box.write("waves.vrl", ACTOR_WAVES.format(count=count, waves=waves, go=json.dumps(go)))
        proc = subprocess.Popen([VORLU, "launch", path], cwd=box.root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            header = proc.stdout.readline()
            check(header.startswith(b"[v] Source Loaded"), f"header {header!r}")
            for w in range(waves):
                line = proc.stdout.readline()
                if not check(line == f'[String("wave"), Float({w}.0), Float({count}.0)]\n'.encode(),
                             f"wave {w}: {line!r}"):
                    break
                ended = time.monotonic()
                peak = proc_status_kib(proc.pid)["VmHWM"]
                # Looked at until a second has passed: the memory goes back
                # in the background, and a busy machine may be slow to do it.
                while True:
                    rss = proc_status_kib(proc.pid)["VmRSS"]
                    if rss * 4 <= peak or time.monotonic() - ended >= 1.0:
                        break
                    time.sleep(0.02)
                print(f"wave {w}: peak {peak} KiB, {rss} KiB resident {time.monotonic() - ended:.2f} s after")
                check(rss * 4 <= peak, f"wave {w}: {rss} KiB resident a second after the wave, peak {peak} KiB")
                # The next wave's peak is its own.
                with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
                    f.write("5")
                open(os.path.join(box.root, go[w]), "w").close()
            out, err = proc.communicate(timeout=120)
            check(proc.returncode == 0 and out == b"" and err == b"",
                  f"status {proc.returncode}, more output {out[:200]!r}, stderr {err[:200]!r}")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    finally:
        box.close()


CASES = {
    "return_stack": case_return_stack,
    "signal_flush": case_signal_flush,
    "signal_while_printing": case_signal_while_printing,
    "signal_unread_pipe": case_signal_unread_pipe,
    "write_errors": case_write_errors,
    "endless_source": case_endless_source,
    "fifo_reader": case_fifo_reader,
    "signal_while_waiting": case_signal_while_waiting,
    "idle_connections": case_idle_connections,
    "memory_after_waves": case_memory_after_waves,
}


def main() -> int:
    CASES[sys.argv[2]]()
    for failure in failures:
        print("--- " + failure)
    print(("FAIL " if failures else "PASS ") + sys.argv[2])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
