"""A real cluster on loopback for tests: a nats-server on a free port and
vorlu nodes joined to it, each a child process stopped at the end."""
import os
import re
import signal
import subprocess
import tempfile
import threading
import time


class Server:
    """nats-server on 127.0.0.1; the port is read from its own log line."""

    def __init__(self, args=(), port=-1):
        self.args = list(args)
        self.port = port
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["nats-server", "-a", "127.0.0.1", "-p", str(self.port)] + self.args,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log = b""
        deadline = time.time() + 20
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            log += line
            m = re.search(rb"Listening for client connections on [^:]+:(\d+)", log)
            if m and b"Server is ready" in log:
                self.port = int(m.group(1))
                # Keep draining the log so the server never blocks on it.
                threading.Thread(target=self.proc.stdout.read, daemon=True).start()
                return
        raise RuntimeError("nats-server did not start:\n" + log.decode(errors="replace"))

    def url(self, credentials=""):
        return f"nats://{credentials + '@' if credentials else ''}127.0.0.1:{self.port}"

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def restart(self):
        self.kill()
        for _ in range(50):
            try:
                self.start()
                return
            except RuntimeError:
                time.sleep(0.1)
        raise RuntimeError("nats-server did not restart")


class Node:
    """`vorlu node --cluster URL --name NAME`, waited for until it has joined."""

    def __init__(self, binary, url, name, env=None, cpus=None):
        cmd = [binary, "node", "--cluster", url, "--name", name]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.err, stdin=subprocess.DEVNULL,
                                     env=env, start_new_session=True)
        line = self.proc.stdout.readline()
        if not line.startswith(b"[v] Node " + name.encode() + b" joined"):
            self.stop()
            self.err.seek(0)
            raise RuntimeError(f"node {name} did not join: {line!r} {self.err.read()!r}")

    def kill(self):
        """Ends the node and the processes it started for runs at once."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()


class Cluster:
    """A server and `count` nodes named n1, n2, ..."""

    def __init__(self, binary, count=2, server_args=(), credentials="", cpus=None):
        self.server = Server(server_args)
        self.url = self.server.url(credentials)
        self.nodes = [Node(binary, self.url, f"n{i + 1}", cpus=cpus[i] if cpus else None) for i in range(count)]

    def close(self):
        for n in self.nodes:
            n.stop()
        self.server.kill()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
