#!/usr/bin/env python3
"""Connection after connection handed to a new actor: the server's open
descriptors and resident memory stay flat.

Usage: handoff_churn.py <vorlu-binary> [connections]

An acceptor hands every connection it accepts to a new actor with
net.handoff; the actor echoes one text and closes. Connections come one after
another (the client resets each at close, so no port lingers in TIME_WAIT).
After a tenth of them the server's descriptors and resident memory are
noted; at the end they must be where they were (a few descriptors and
4 MiB of slack for the allocator's and the block pools' granularity).
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

SERVER = """system Churn {
  permit net.transmit("")

  session(acceptor) {
    conn = receive
    net.send(conn, net.recv(conn))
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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled(pid, deadline=20):
    """Waits until every thread of the server sleeps: the sessions of the
    connections so far have ended and nothing is left to do."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        states = []
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            except OSError:  # the thread has just ended
                pass
        if all(state == "S" for state in states):
            return
        time.sleep(0.01)
    raise RuntimeError("the server never went idle")


RESET_AT_CLOSE = struct.pack("ii", 1, 0)  # SO_LINGER on, 0 s


def exchange(port, n):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET_AT_CLOSE)
        text = b"%d" % n
        s.sendall(text)
        got = s.recv(64)
        if got != text:
            raise RuntimeError(f"connection {n}: sent {text!r}, got {got!r}")


def main() -> int:
    vorlu = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="vorlu_churn_") as work:
        program = os.path.join(work, "churn.vrl")
        with open(program, "w") as f:
            f.write(SERVER.replace("@PORT@", str(port)))
        proc = subprocess.Popen([vorlu, "launch", program], stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    exchange(port, 0)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.02)
            warm = max(count // 10, 1)
            started = time.monotonic()
            for n in range(1, warm):
                exchange(port, n)
            settled(proc.pid)
            fds, rss = open_descriptors(proc.pid), resident_kib(proc.pid)
            for n in range(warm, count):
                exchange(port, n)
            settled(proc.pid)
            fds_end, rss_end = open_descriptors(proc.pid), resident_kib(proc.pid)
            took = time.monotonic() - started
        finally:
            proc.kill()
            proc.wait()
    print(f"{count} connections in {took:.1f} s: descriptors {fds} -> {fds_end}, "
          f"resident {rss} -> {rss_end} KiB")
    ok = fds_end <= fds + 4 and rss_end <= rss + 4096
    print("PASS" if ok else "FAIL: the server kept what its connections left behind")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
