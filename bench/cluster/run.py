#!/usr/bin/env python3
"""Cluster benchmarks, on one machine: a nats-server on loopback and vorlu
nodes pinned to processors with taskset.

    bench/cluster/run.py [path/to/vorlu] [--runs N]

  fib8       bench/actors/fib8.vrl on two nodes pinned to 4 processors each,
             against one node pinned to 4: the speed-up
  ping_pong  round trips between the home and a node, against the server's
             own request round trip (nats_rtt, built beside vorlu)
  flood      1,000,000 messages from an actor on one node to one on another:
             messages per second (start-up, measured by the same program with
             no messages, taken off)
Times are medians of hyperfine runs; the figures depend on how busy the
machine is, so compare the ratios of one run.
"""
import json
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
sys.path.insert(0, os.path.join(root, "tests", "cluster"))
from cluster_support import Node, Server  # noqa: E402


def median_seconds(cmd, runs, env):
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        subprocess.run(["hyperfine", "-N", "--warmup", "1", "--runs", str(runs), "--export-json", f.name, cmd],
                       check=True, stdout=subprocess.DEVNULL, env=env)
        return json.load(open(f.name))["results"][0]["median"]


def with_nodes(binary, server, pins, measure):
    nodes = [Node(binary, server.url(), f"b{i}", cpus=pin) for i, pin in enumerate(pins)]
    try:
        return measure()
    finally:
        for n in nodes:
            n.stop()


def main():
    args = sys.argv[1:]
    runs = 5
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    binary = os.path.abspath(args[0] if args else os.path.join(root, "build", "vorlu"))
    rtt_tool = os.path.join(os.path.dirname(binary), "tests", "cluster", "nats_rtt")
    env = dict(os.environ, VORLU_PLACEMENT="spread")
    server = Server()
    try:
        launch = f"{binary} launch --cluster {server.url()} "
        fib8 = os.path.join(root, "bench", "actors", "fib8.vrl")
        one = with_nodes(binary, server, ["0-3"], lambda: median_seconds(launch + fib8, runs, env))
        two = with_nodes(binary, server, ["0-3", "4-7"], lambda: median_seconds(launch + fib8, runs, env))
        print(f"fib8       one node (4 cpus) {one:.3f} s, two nodes (4+4) {two:.3f} s: speed-up {one / two:.2f}x")

        def ping_pong():
            full = median_seconds(launch + os.path.join(here, "ping_pong.vrl"), runs, env)
            start = median_seconds(launch + os.path.join(here, "ping_pong_start.vrl"), runs, env)
            return (full - start) / 20000 * 1e6
        rtt = with_nodes(binary, server, ["0-3"], ping_pong)
        nats = float(subprocess.run([rtt_tool, server.url(), "20000"], check=True, capture_output=True).stdout)
        print(f"ping_pong  Vorlu round trip home-node {rtt:.1f} us, NATS request round trip {nats:.1f} us: "
              f"ratio {rtt / nats:.2f}")

        def flood():
            full = median_seconds(launch + os.path.join(here, "flood.vrl"), runs, env)
            start = median_seconds(launch + os.path.join(here, "flood_start.vrl"), runs, env)
            return full, start
        full, start = with_nodes(binary, server, ["0-3", "4-7"], flood)
        print(f"flood      1,000,000 messages node to node in {full:.3f} s ({start:.3f} s of it start-up): "
              f"{1e6 / (full - start):,.0f} messages/s")
    finally:
        server.kill()


if __name__ == "__main__":
    main()
