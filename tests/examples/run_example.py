#!/usr/bin/env python3
"""Runs one program of examples/ and compares its stdout, stderr and exit
status with tests/examples/<name>.stdout (and .stderr when present; the
status is 0).

Usage: run_example.py <vorlu-binary> <example.vrl>

Every example opens with a comment line that says what it shows.

The example runs as written, in a fresh directory, with these exceptions for
the network examples, which expect a fixed port: the port is replaced by a free
one in the program and in the expected output, and their peers are started:
    echo_server.vrl  a TCP client that sends texts and checks every echo
    tcp_server.vrl   one silent client that stays connected, and four clients
                     at once that send texts and check every echo; the silent
                     one hangs up only after the others are served
    http_fetch.vrl   an HTTP server on 127.1.0.1 serving examples/ (what
                     `python3 -m http.server --directory examples` does), with
                     VORLU_ALLOW_LOCAL_PEERS=1 so that loopback may be reached
"""
import functools
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "net"))
import peers  # noqa: E402

ECHO_CONVERSATIONS = [["hello", "is anyone there?"], ["bye"]]


def echo_client(port, failures):
    """One connection per conversation: each text is sent once the previous
    echo is back, so that every read of the server sees exactly one text."""
    for texts in ECHO_CONVERSATIONS:
        deadline = time.monotonic() + 10
        while True:
            try:
                conn = socket.create_connection(("127.0.0.1", port), timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline:
                    failures.append("the echo server never listened")
                    return
                time.sleep(0.05)
        with conn:
            for text in texts:
                conn.sendall(text.encode())
                got = b""
                while len(got) < len(text.encode()):
                    chunk = conn.recv(100)
                    if not chunk:
                        break
                    got += chunk
                if got != text.encode():
                    failures.append(f"sent {text!r}, echoed {got!r}")


TCP_TEXTS = ["one", "two", "three"]
TCP_TALKERS = 4


def connect(port, failures):
    deadline = time.monotonic() + 10
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            if time.monotonic() > deadline:
                failures.append("the server never listened")
                return None
            time.sleep(0.05)


def tcp_clients(port, failures):
    """A silent client first, then the talkers all at once. Every talker must
    be served while the silent client holds its connection open."""
    silent = connect(port, failures)
    if silent is None:
        return

    def talk(i):
        conn = connect(port, failures)
        if conn is None:
            return
        with conn:
            for text in TCP_TEXTS:
                data = f"{text} from {i}".encode()
                conn.sendall(data)
                got = b""
                try:
                    while len(got) < len(data):
                        chunk = conn.recv(100)
                        if not chunk:
                            break
                        got += chunk
                except OSError as e:
                    failures.append(f"client {i}: {e} after sending {data!r}")
                    return
                if got != data:
                    failures.append(f"client {i}: sent {data!r}, echoed {got!r}")

    talkers = [threading.Thread(target=talk, args=(i,), daemon=True) for i in range(TCP_TALKERS)]
    for t in talkers:
        t.start()
    for t in talkers:
        t.join(timeout=30)
    if any(t.is_alive() for t in talkers):
        failures.append("a client was not served while another stayed silent")
    silent.close()


def start_file_server(directory):
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = peers.QuietServer((peers.HTTP_HOST, 0), functools.partial(Quiet, directory=directory))
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    return server


def main() -> int:
    binary, example = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    name = os.path.basename(example)
    base = os.path.join(here, name[:-len(".vrl")])
    text = open(example, encoding="utf-8").read()
    if not text.startswith("// "):
        print(f"FAIL {name}: an example opens with a comment line saying what it shows")
        return 1
    want_out = open(base + ".stdout", encoding="utf-8").read()
    want_err = open(base + ".stderr", encoding="utf-8").read() if os.path.exists(base + ".stderr") else ""

    env = {k: v for k, v in os.environ.items() if k != "VORLU_ALLOW_LOCAL_PEERS"}
    subst, server, client, failures = {}, None, None, []
    if name == "echo_server.vrl":
        port = peers.free_port("0.0.0.0")
        subst["net.listen(7007)"] = f"net.listen({port})"
        client = threading.Thread(target=echo_client, args=(port, failures), daemon=True)
    elif name == "tcp_server.vrl":
        port = peers.free_port("0.0.0.0")
        subst["net.listen(7008)"] = f"net.listen({port})"
        client = threading.Thread(target=tcp_clients, args=(port, failures), daemon=True)
    elif name == "http_fetch.vrl":
        server = start_file_server(os.path.dirname(example))
        subst["127.1.0.1:8000"] = f"127.1.0.1:{server.server_address[1]}"
        env["VORLU_ALLOW_LOCAL_PEERS"] = "1"
    for old, new in subst.items():
        if old not in text:
            print(f"FAIL {name}: the example no longer contains {old!r}")
            return 1
        text, want_out, want_err = (s.replace(old, new) for s in (text, want_out, want_err))
    want_out = f"[v] Source Loaded ({len(text.encode())} bytes)\n" + want_out

    with tempfile.TemporaryDirectory(prefix="vorlu_example_") as work:
        with open(os.path.join(work, name), "w", encoding="utf-8") as f:
            f.write(text)
        if client is not None:
            client.start()
        try:
            run = subprocess.run([binary, "launch", name], cwd=work, env=env, capture_output=True,
                                 timeout=60, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            print(f"FAIL {name}: timed out")
            return 1
        finally:
            if server is not None:
                server.shutdown()
                server.server_close()
        if client is not None:
            client.join(timeout=40)
        leftovers = sorted(set(os.listdir(work)) - {name})

    ok = not failures
    for failure in failures:
        print(f"--- {failure}")
    for what, want, got in (("stdout", want_out, run.stdout.decode(errors="replace")),
                            ("stderr", want_err, run.stderr.decode(errors="replace"))):
        if want != got:
            ok = False
            print(f"--- {what} expected:\n{want}--- {what} got:\n{got}")
    if run.returncode != 0:
        ok = False
        print(f"--- status expected 0, got {run.returncode}")
    if leftovers:
        ok = False
        print(f"--- files left behind: {leftovers}")
    print(("PASS " if ok else "FAIL ") + name)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
