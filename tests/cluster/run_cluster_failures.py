#!/usr/bin/env python3
"""Failures of a cluster, each on its own nats-server: wrong credentials, a
node killed mid-run, the server restarted or gone mid-run, the home killed.

Usage: run_cluster_failures.py <vorlu-binary> <case>
"""
import os
import subprocess
import sys
import tempfile
import time

from cluster_support import Cluster, Node, Server

here = os.path.dirname(os.path.abspath(__file__))
programs = os.path.join(here, "programs")


def launch(binary, url, program, env=None):
    return subprocess.Popen([binary, "launch", "--cluster", url, program], cwd=programs,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=dict(os.environ, VORLU_PLACEMENT="spread", **(env or {})))


def expect_lines(proc, lines):
    """Reads standard output until these lines have come, in order."""
    for want in lines:
        got = proc.stdout.readline().decode()
        if got != want + "\n":
            raise AssertionError(f"expected {want!r}, got {got!r}")


def finish(proc, timeout=30):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise AssertionError("the home did not end")
    return out.decode(), err.decode(), proc.returncode


def check(what, want, got):
    if want != got:
        raise AssertionError(f"{what}: expected {want!r}, got {got!r}")


def source_loaded(name):
    return f"[v] Source Loaded ({os.path.getsize(os.path.join(programs, name))} bytes)"


def wrong_credentials(binary):
    server = Server(["--user", "ada", "--pass", "lovelace"])
    try:
        refused = f"[X] Cluster: cannot join nats://127.0.0.1:{server.port}: refused by the server: Authorization Violation\n"
        for creds in ("", "ada:babbage"):
            home = launch(binary, server.url(creds), "server_restart.vrl")
            out, err, status = finish(home)
            check("home stdout", source_loaded("server_restart.vrl") + "\n", out)
            check("home stderr", refused, err)
            check("home status", 1, status)
            node = subprocess.run([binary, "node", "--cluster", server.url(creds), "--name", "x"],
                                  capture_output=True, timeout=30)
            check("node stderr", refused, node.stderr.decode())
            check("node status", 1, node.returncode)
        # The right ones from a credentials file, for the node and the home.
        with tempfile.NamedTemporaryFile("w", suffix=".creds") as f:
            f.write("ada:lovelace\n")
            f.flush()
            env = dict(os.environ, VORLU_CLUSTER_CREDS=f.name)
            node = Node(binary, server.url(), "n1", env=env)
            try:
                home = launch(binary, server.url(), "stream_between_nodes.vrl", env={"VORLU_CLUSTER_CREDS": f.name})
                out, err, status = finish(home, timeout=120)
                check("stdout with a credentials file",
                      source_loaded("stream_between_nodes.vrl") + "\n0\n4999950000\n", out)
                check("stderr with a credentials file", "", err)
                check("status with a credentials file", 0, status)
            finally:
                node.stop()
    finally:
        server.kill()


def node_killed(binary):
    with Cluster(binary, count=2) as cluster:
        home = launch(binary, cluster.url, "node_lost.vrl")
        expect_lines(home, [source_loaded("node_lost.vrl"), "up", "up"])
        cluster.nodes[0].kill()
        started = time.time()
        out, err, status = finish(home)
        check("status", 0, status)
        lines = err.splitlines()
        check("first stderr line", "[Vorlu] actor 2 runtime error: node 'n1' lost", lines[0] if lines else None)
        deadlocked = " deadlocked: receive blocked with no system progress for 200 cycles. Terminating."
        check("then", sorted(["[Vorlu] actor 1" + deadlocked, "[Vorlu] actor 3" + deadlocked]), sorted(lines[1:]))
        if time.time() - started > 15:
            raise AssertionError("the lost node took too long to notice")


def server_restarted(binary):
    with Cluster(binary, count=1) as cluster:
        home = launch(binary, cluster.url, "server_restart.vrl")
        expect_lines(home, [source_loaded("server_restart.vrl"), "up"])
        cluster.server.restart()
        out, err, status = finish(home)
        check("stdout", "go\ndone\n", out)
        check("stderr", "", err)
        check("status", 0, status)


def server_gone(binary):
    with Cluster(binary, count=1) as cluster:
        home = launch(binary, cluster.url, "server_restart.vrl")
        expect_lines(home, [source_loaded("server_restart.vrl"), "up"])
        cluster.server.kill()
        out, err, status = finish(home)
        check("status", 1, status)
        want = f"[X] Cluster: lost the connection to nats://127.0.0.1:{cluster.server.port}: "
        if not err.startswith(want):
            raise AssertionError(f"stderr: expected {want!r}..., got {err!r}")


def home_killed(binary):
    with Cluster(binary, count=2) as cluster:
        home = launch(binary, cluster.url, "node_lost.vrl")
        expect_lines(home, [source_loaded("node_lost.vrl"), "up", "up"])
        home.kill()
        home.wait()
        # The nodes drop that run and serve the next one.
        home = launch(binary, cluster.url, "stream_between_nodes.vrl")
        out, err, status = finish(home, timeout=120)
        check("stdout", source_loaded("stream_between_nodes.vrl") + "\n0\n4999950000\n", out)
        check("stderr", "", err)
        check("status", 0, status)


CASES = {f.__name__: f for f in (wrong_credentials, node_killed, server_restarted, server_gone, home_killed)}

if __name__ == "__main__":
    binary = os.path.abspath(sys.argv[1])
    CASES[sys.argv[2]](binary)
    print("PASS " + sys.argv[2])
