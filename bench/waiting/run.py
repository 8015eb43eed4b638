#!/usr/bin/env python3
"""Waiting benchmarks: calls that wait must not hold a worker thread.

Usage: bench/waiting/run.py [path/to/vorlu] [--runs N]

    sleepers     10,000 actors each sleep 1 s, then reply (Erlang: timer:sleep,
                 Python: asyncio.sleep); wall time and peak memory
    first_reply  16 actors sleep 3 s and one replies at once: milliseconds
                 until the reply, on all processors and under taskset -c 0
    fetch100     100 actors each fetch from a local server that answers after
                 1 s (Python: asyncio streams); wall time
    responder    an HTTP responder with one actor per connection (Erlang:
                 gen_tcp, a process per connection) driven by wrk at 1,000
                 connections for 10 s: requests/s and errors; 10,000 idle
                 connections held open at once: resident memory per
                 connection; the p99 latency of 50 busy clients with and
                 without one silent client connected (medians of 3 rounds)

Times are hyperfine's means; compare the ratios of one run, since the
machine's load moves absolute times. Needs hyperfine, erlc/erl, python3, wrk.
"""
import argparse
import json
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def hyperfine(cmds, runs, env=None):
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        args = ["hyperfine", "-N", "--runs", str(runs), "--export-json", f.name]
        for name, cmd in cmds.items():
            args += ["-n", name, cmd]
        subprocess.run(args, check=True, stdout=sys.stderr, env=env)
        return {r["command"]: r["mean"] for r in json.load(open(f.name))["results"]}


def peak_kib(cmd, env=None):
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", cmd + " >/dev/null"],
                         capture_output=True, text=True, env=env, check=True)
    return int(out.stderr.strip().splitlines()[-1])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_descriptor_limit():
    """Ten thousand connections need more descriptors than the usual soft
    limit of 1,024, in this process and in the servers it starts."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


REQUEST = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"


def ask(sock):
    sock.sendall(REQUEST)
    if not sock.recv(100).startswith(b"HTTP/1.1 200"):
        raise RuntimeError("the responder did not answer")


class Responder:
    """A responder process on a free port, ended at the end of the block."""

    def __init__(self, command):
        self.port = free_port()
        self.proc = subprocess.Popen(command(self.port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port)) as s:
                    ask(s)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


def wrk(port, connections, seconds):
    out = subprocess.run(["wrk", "-t4", f"-c{connections}", f"-d{seconds}s", "--latency",
                          f"http://127.0.0.1:{port}/"], capture_output=True, text=True, check=True).stdout
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    errors += int((re.search(r"Non-2xx or 3xx responses: (\d+)", out) or [0, 0])[1])
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)), "errors": errors,
            "p99_ms": float(p99.group(1)) * scale}


def idle_bytes(server, count):
    """Resident bytes the server adds per connection held open (and served once
    at the start), with its socket buffers left out: those are kernel memory."""
    before = rss_kib(server.proc.pid)
    conns = []
    for _ in range(count):
        conns.append(socket.create_connection(("127.0.0.1", server.port)))
    ask(conns[-1])  # the last one accepted is served, so all are
    time.sleep(0.5)
    after = rss_kib(server.proc.pid)
    for c in conns:
        c.close()
    return (after - before) * 1024 / count


def silent_p99(server, rounds=3):
    """Median p99 of 50 busy wrk clients over rounds of 3 s alone and 3 s with
    one silent client connected (it sent half a request and stops), taken in
    turn so that the machine's drifting load falls on both alike."""
    alone, silent = [], []
    for _ in range(rounds):
        alone.append(wrk(server.port, 50, 3)["p99_ms"])
        with socket.create_connection(("127.0.0.1", server.port)) as quiet:
            quiet.sendall(b"GET / HT")
            silent.append(wrk(server.port, 50, 3)["p99_ms"])
    return sorted(alone)[rounds // 2], sorted(silent)[rounds // 2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vorlu", nargs="?", default=os.path.join(ROOT, "build", "vorlu"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", choices=["sleepers", "first_reply", "fetch100", "responder"])
    opts = parser.parse_args()
    vorlu = os.path.abspath(opts.vorlu)
    with tempfile.TemporaryDirectory() as work:
        def wanted(name):
            return opts.only in (None, name)

        if wanted("sleepers"):
            subprocess.run(["erlc", "-o", work, os.path.join(HERE, "sleepers.erl")], check=True)
            sleepers = {
                "vorlu": f"{vorlu} launch {HERE}/sleepers.vrl",
                "erlang": f"erl -noshell -pa {work} -s sleepers main",
                "asyncio": f"python3 {HERE}/sleepers.py",
            }
            times = hyperfine(sleepers, opts.runs)
            print("sleepers (10,000 x 1 s):")
            for name, cmd in sleepers.items():
                print(f"  {name:<8} {times[name]:7.2f} s   peak {peak_kib(cmd) / 1024:6.1f} MiB")
            print(f"  vorlu/erlang {times['vorlu'] / times['erlang']:.2f}x   "
                  f"vorlu/asyncio {times['vorlu'] / times['asyncio']:.2f}x")

        if wanted("first_reply"):
            print("first_reply (16 sleepers + 1 immediate reply), ms until the reply:")
            for label, prefix in (("all processors", []), ("taskset -c 0", ["taskset", "-c", "0"])):
                out = subprocess.run(prefix + [vorlu, "launch", f"{HERE}/first_reply.vrl"],
                                     capture_output=True, text=True, check=True).stdout.splitlines()
                print(f"  {label:<15} {out[1]:>6} ({out[2]} first)")

        if wanted("fetch100"):
            server = subprocess.Popen([sys.executable, f"{HERE}/slow_server.py", "0"],
                                      stdout=subprocess.PIPE, text=True)
            try:
                port = server.stdout.readline().strip()
                program = os.path.join(work, "fetch100.vrl")
                with open(f"{HERE}/fetch100.vrl") as src, open(program, "w") as dst:
                    dst.write(src.read().replace("@PORT@", port))
                env = dict(os.environ, VORLU_ALLOW_LOCAL_PEERS="1")
                fetch = {"vorlu": f"{vorlu} launch {program}", "asyncio": f"python3 {HERE}/fetch100.py {port}"}
                times = hyperfine(fetch, opts.runs, env)
                print("fetch100 (100 fetches, each answered after 1 s):")
                for name in fetch:
                    print(f"  {name:<8} {times[name]:7.2f} s")
                print(f"  vorlu/asyncio {times['vorlu'] / times['asyncio']:.2f}x")
            finally:
                server.terminate()
                server.wait()

        if wanted("responder"):
            limit = raise_descriptor_limit()
            subprocess.run(["erlc", "-o", work, os.path.join(HERE, "http_responder.erl")], check=True)
            with open(f"{HERE}/http_responder.vrl", newline="") as src:
                template = src.read()

            def vorlu_responder(port):
                program = os.path.join(work, f"http_responder_{port}.vrl")
                with open(program, "w", newline="") as dst:
                    dst.write(template.replace("@PORT@", str(port)))
                return [vorlu, "launch", program]

            responders = {
                "vorlu": vorlu_responder,
                "erlang": lambda port: ["erl", "-noshell", "-pa", work, "-s", "http_responder", "main", str(port)],
            }
            idle = min(10000, limit - 200)
            print(f"responder (wrk -t4 -c1000 -d10s; {idle} idle connections; median p99 of wrk -c50 -d3s x3):")
            rps = {}
            for name, args in responders.items():
                with Responder(args) as server:
                    per_conn = idle_bytes(server, idle)  # first, while nothing else has been allocated
                    busy = wrk(server.port, 1000, 10)
                    rps[name] = busy["rps"]
                    alone, with_silent = silent_p99(server)
                print(f"  {name:<8} {busy['rps']:9.0f} req/s  {busy['errors']} errors   "
                      f"idle {per_conn:5.0f} B/connection   p99 {alone:.2f} ms alone, "
                      f"{with_silent:.2f} ms with a silent client ({with_silent / alone:.2f}x)")
            print(f"  vorlu/erlang requests/s {rps['vorlu'] / rps['erlang']:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
