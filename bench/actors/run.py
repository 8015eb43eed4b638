#!/usr/bin/env python3
"""Actor benchmarks: Vorlu against Erlang processes and Lua 5.4 coroutines.

Usage: bench/actors/run.py [path/to/vorlu] [--runs N]

Runs each benchmark (ring, spawn_reply, flood, fib8, million, hello) of the
three implementations side by side with hyperfine, then prints wall time, CPU
time (user + system) and the Vorlu/Erlang and Vorlu/Lua ratios, and the peak
memory of the million-actor run. Finally measures the memory of an idle
(blocked) actor: the peak resident size of 100,000 actors waiting in receive,
minus that of hello, divided by 100,000.

The Vorlu binary defaults to build/vorlu (built with scripts/build.sh when
missing). Needs hyperfine, erlc/erl and lua5.4 (scripts/setup.sh installs them).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BENCHMARKS = ["ring", "spawn_reply", "flood", "fib8", "million", "hello"]
IDLE_ACTORS = 100000
# Erlang refuses more than 262,144 processes unless told otherwise.
ERL_FLAGS = {"million": "+P 2000000"}


def commands(vorlu: str, erl_dir: str, name: str) -> dict:
    return {
        "vorlu": f"{vorlu} launch {os.path.join(HERE, name + '.vrl')}",
        "erlang": f"erl -noshell {ERL_FLAGS.get(name, '')} -pa {erl_dir} -s {name} main",
        "lua": f"lua5.4 {os.path.join(HERE, name + '.lua')}",
    }


def check_outputs(cmds: dict) -> None:
    """Every implementation must print the same final line."""
    last = {}
    for impl, cmd in cmds.items():
        out = subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            sys.exit(f"{impl} failed ({out.returncode}): {out.stderr.strip()}")
        last[impl] = out.stdout.strip().splitlines()[-1]
    if len(set(last.values())) != 1:
        sys.exit(f"outputs differ: {last}")


def hyperfine(cmds: dict, runs: int) -> dict:
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        args = ["hyperfine", "-N", "--warmup", "1", "--runs", str(runs), "--export-json", f.name]
        for impl, cmd in cmds.items():
            args += ["-n", impl, cmd]
        subprocess.run(args, check=True, stdout=sys.stderr)
        data = json.load(open(f.name))
    return {r["command"]: r for r in data["results"]}


def peak_rss_kib(cmd: str) -> int:
    """Peak resident size of one run, in KiB, measured in a fresh child."""
    probe = (
        "import resource, subprocess, sys;"
        "subprocess.run(sys.argv[1], shell=True, check=True, stdout=subprocess.DEVNULL);"
        "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"
    )
    out = subprocess.run([sys.executable, "-c", probe, cmd], capture_output=True, text=True, check=True)
    return int(out.stdout.strip())


def idle_bytes(cmds_idle: dict, cmds_base: dict, repeats: int = 3) -> dict:
    result = {}
    for impl in cmds_idle:
        idle = min(peak_rss_kib(cmds_idle[impl]) for _ in range(repeats))
        base = min(peak_rss_kib(cmds_base[impl]) for _ in range(repeats))
        result[impl] = ((idle - base) * 1024 / IDLE_ACTORS, idle, base)
    return result


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("vorlu", nargs="?", default=os.path.join(ROOT, "build", "vorlu"))
    parser.add_argument("--runs", type=int, default=10)
    opts = parser.parse_args()
    vorlu = os.path.abspath(opts.vorlu)
    if not os.path.exists(vorlu):
        subprocess.run([os.path.join(ROOT, "scripts", "build.sh")], check=True)

    with tempfile.TemporaryDirectory() as erl_dir:
        sources = [os.path.join(HERE, n + ".erl") for n in BENCHMARKS + ["idle"]]
        subprocess.run(["erlc", "-o", erl_dir] + sources, check=True)

        print(f"workers: {os.cpu_count()} processors visible\n")
        print(f"{'benchmark':<12} {'impl':<7} {'wall ms':>10} {'± ms':>7} {'cpu ms':>9} {'cpu/wall':>9}")
        ratios = []
        for name in BENCHMARKS:
            cmds = commands(vorlu, erl_dir, name)
            check_outputs(cmds)
            res = hyperfine(cmds, opts.runs)
            for impl in cmds:
                r = res[impl]
                cpu = r["user"] + r["system"]
                print(f"{name:<12} {impl:<7} {r['mean'] * 1e3:>10.1f} {r['stddev'] * 1e3:>7.1f} "
                      f"{cpu * 1e3:>9.1f} {cpu / r['mean']:>9.2f}")
            v = res["vorlu"]["mean"]
            ratios.append((name, v / res["erlang"]["mean"], v / res["lua"]["mean"]))
        print("\nmillion: peak memory")
        for impl, cmd in commands(vorlu, erl_dir, "million").items():
            print(f"  {impl:<7} {peak_rss_kib(cmd) / 1024:8.0f} MiB")
        print()
        for name, re, rl in ratios:
            print(f"{name:<12} Vorlu/Erlang {re:6.2f}x   Vorlu/Lua {rl:6.2f}x  (wall time)")

        print(f"\nidle actor memory ({IDLE_ACTORS} blocked actors, peak RSS minus hello's):")
        mem = idle_bytes(commands(vorlu, erl_dir, "idle"), commands(vorlu, erl_dir, "hello"))
        for impl, (per_actor, idle, base) in mem.items():
            print(f"  {impl:<7} {per_actor:8.0f} bytes/actor   (peak {idle} KiB, baseline {base} KiB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
