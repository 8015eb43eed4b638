#!/usr/bin/env python3
"""Waiting benchmarks: calls that wait must not hold a worker thread.

Usage: bench/waiting/run.py [path/to/vorlu] [--runs N]

    sleepers     10,000 actors each sleep 1 s, then reply (Erlang: timer:sleep,
                 Python: asyncio.sleep); wall time and peak memory
    first_reply  16 actors sleep 3 s and one replies at once: milliseconds
                 until the reply, on all processors and under taskset -c 0
    fetch100     100 actors each fetch from a local server that answers after
                 1 s (Python: asyncio streams); wall time

Times are hyperfine's means; compare the ratios of one run, since the
machine's load moves absolute times. Needs hyperfine, erlc/erl, python3.
"""
import argparse
import json
import os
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vorlu", nargs="?", default=os.path.join(ROOT, "build", "vorlu"))
    parser.add_argument("--runs", type=int, default=3)
    opts = parser.parse_args()
    vorlu = os.path.abspath(opts.vorlu)
    with tempfile.TemporaryDirectory() as work:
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

        print("first_reply (16 sleepers + 1 immediate reply), ms until the reply:")
        for label, prefix in (("all processors", []), ("taskset -c 0", ["taskset", "-c", "0"])):
            out = subprocess.run(prefix + [vorlu, "launch", f"{HERE}/first_reply.vrl"],
                                 capture_output=True, text=True, check=True).stdout.splitlines()
            print(f"  {label:<15} {out[1]:>6} ({out[2]} first)")

        server = subprocess.Popen([sys.executable, f"{HERE}/slow_server.py", "0"], stdout=subprocess.PIPE, text=True)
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
