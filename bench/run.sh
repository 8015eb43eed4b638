#!/usr/bin/env bash
# Language benchmarks: each program in Vorlu, Lua 5.4 and Python 3, measured
# side by side with hyperfine; prints the median wall times, the Vorlu/Lua and
# Vorlu/Python ratios per program (and the Vorlu/Lua ratio of CPU time) and
# their geometric means.
#
# Usage: bench/run.sh [path/to/vorlu] [runs per command, default 5]
# The Vorlu binary defaults to build/vorlu (built with scripts/build.sh when
# missing). Every implementation must print the same checksum.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
vorlu="${1:-$root/build/vorlu}"
runs="${2:-5}"
if [[ ! -x "$vorlu" ]]; then
  "$root/scripts/build.sh"
fi
vorlu="$(cd "$(dirname "$vorlu")" && pwd)/$(basename "$vorlu")"

programs=(fib loop closures methods lists match)
results="$(mktemp -d)"
trap 'rm -rf "$results"' EXIT

cd "$here"
for p in "${programs[@]}"; do
  want="$(lua5.4 "$p.lua")"
  for cmd in "$vorlu launch $p.vrl" "python3 $p.py"; do
    got="$($cmd | tail -n 1)"
    if [[ "$got" != "$want" ]]; then
      echo "checksum mismatch for $p: '$cmd' printed '$got', Lua printed '$want'" >&2
      exit 1
    fi
  done
  hyperfine --warmup 1 --runs "$runs" -N \
    --export-json "$results/$p.json" \
    -n vorlu "$vorlu launch $p.vrl" \
    -n lua "lua5.4 $p.lua" \
    -n python "python3 $p.py" >/dev/null
done

python3 - "$results" "${programs[@]}" <<'EOF'
import json, math, sys
folder, programs = sys.argv[1], sys.argv[2:]
# Wall time is the measure; CPU time (user + system) is shown beside it
# because it is steadier on a busy machine.
print(f"{'program':<10} {'vorlu s':>9} {'lua s':>9} {'python s':>9} {'vorlu/lua':>10} {'vorlu/py':>9} {'cpu v/l':>8}")
ratios = {"lua": [], "python": [], "cpu": []}
for p in programs:
    with open(f"{folder}/{p}.json") as f:
        results = {r["command"]: r for r in json.load(f)["results"]}
    wall = {k: r["median"] for k, r in results.items()}
    cpu = {k: r["user"] + r["system"] for k, r in results.items()}
    v, l, py = wall["vorlu"], wall["lua"], wall["python"]
    ratios["lua"].append(v / l)
    ratios["python"].append(v / py)
    ratios["cpu"].append(cpu["vorlu"] / cpu["lua"])
    print(f"{p:<10} {v:9.3f} {l:9.3f} {py:9.3f} {v / l:10.2f} {v / py:9.2f} {cpu['vorlu'] / cpu['lua']:8.2f}")
geo = lambda xs: math.exp(sum(math.log(x) for x in xs) / len(xs))
print(f"{'geomean':<10} {'':>9} {'':>9} {'':>9} {geo(ratios['lua']):10.2f} {geo(ratios['python']):9.2f} {geo(ratios['cpu']):8.2f}")
EOF
