#!/usr/bin/env bash
# vorlu compile, measured against its targets:
#   - compile of examples/hello.vrl: median wall time <= 50 ms and peak
#     resident memory <= 30 MB, with a PATH that holds only the product's
#     folder (no compiler, no CMake);
#   - the product: <= 8 MB, and its start-up (the whole run of hello) no
#     slower than `vorlu launch` of the same program: ratio of medians <= 1.05.
# Prints each figure with its target, "ok" or "MISSED"; exits with 1 when a
# target is missed. Run on a quiet machine for figures worth quoting.
#
# Usage: bench/compile/run.sh [path/to/vorlu] [runs, default 30]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
vorlu="${1:-$root/build/vorlu}"
runs="${2:-30}"
if [[ ! -x "$vorlu" ]]; then
  "$root/scripts/build.sh"
fi
vorlu="$(cd "$(dirname "$vorlu")" && pwd)/$(basename "$vorlu")"
source="$root/examples/hello.vrl"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
out="$work/out"
mkdir "$out"
# The compile runs with nothing but the product's folder on PATH.
compile=(/usr/bin/env -i "PATH=$out" "$vorlu" compile "$source" "$out/hello")

"${compile[@]}" >/dev/null
"$out/hello" >/dev/null
/usr/bin/time -f %M -o "$work/peak" "${compile[@]}" >/dev/null
hyperfine --warmup 3 --runs "$runs" -N --export-json "$work/compile.json" \
  -n compile "${compile[*]}" >/dev/null
hyperfine --warmup 3 --runs "$runs" -N --export-json "$work/start.json" \
  -n product "$out/hello" -n launch "$vorlu launch $source" >/dev/null

python3 - "$work" "$out/hello" <<'PY'
import json, os, sys
work, product = sys.argv[1], sys.argv[2]
def medians(name):
    with open(os.path.join(work, name)) as f:
        return {r["command"]: r["median"] for r in json.load(f)["results"]}
compile_s = medians("compile.json")["compile"]
start = medians("start.json")
with open(os.path.join(work, "peak")) as f:
    peak_kib = int(f.read().split()[-1])
size = os.path.getsize(product)
rows = [
    ("compile wall (median)", compile_s * 1000, "ms", 50),
    ("compile peak memory", peak_kib / 1024, "MB", 30),
    ("product size", size / 2**20, "MB", 8),
    ("start: product / launch", start["product"] / start["launch"], "", 1.05),
]
missed = False
for label, value, unit, target in rows:
    ok = value <= target
    missed |= not ok
    print(f"{label:<26} {value:8.3f} {unit:<3} target <= {target:<5} {'ok' if ok else 'MISSED'}")
print(f"{'(product, launch medians)':<26} {start['product'] * 1000:8.2f} ms, {start['launch'] * 1000:.2f} ms")
sys.exit(1 if missed else 0)
PY
