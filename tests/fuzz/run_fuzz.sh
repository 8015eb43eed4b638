#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UBSan and fuzzes them.
#   tests/fuzz/run_fuzz.sh [seconds per target] [target...]
# Environment: GC_STRESS=1 (a build that collects on every allocation, so an
# object the VM forgot to keep reachable is reused at once; its own default
# build directory), BUILD (build directory, default /tmp/vorlu-fuzz-build), WORK
# (working corpora and crash artefacts, default $BUILD/run), JOBS (targets run
# at once, default 4), FUZZ_ARGS (more libFuzzer options, e.g. -detect_leaks=0
# while a known leak is being fixed). Needs libFuzzer: Debian package libclang-rt-<n>-dev.
# New crashes land in $WORK/<target>/artifacts; interesting inputs can be
# minimised into tests/fuzz/corpus/<target> with -merge=1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-900}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(front_end bytecode security time url path)
stress=OFF suffix=
[ "${GC_STRESS:-0}" = 1 ] && stress=ON suffix=-gc-stress
build=${BUILD:-/tmp/vorlu-fuzz-build$suffix}
work=${WORK:-$build/run}
jobs=${JOBS:-4}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLU_FUZZ=ON -DVORLU_GC_STRESS=$stress \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j4 --target make_blob_seeds $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -n "$here/corpus/$t/"* "$dir/corpus/" 2>/dev/null || true
  if [ "$t" = front_end ]; then
    for f in "$root"/tests/programs/*/*.vrl "$root"/tests/stress/*.vrl "$root"/examples/*.vrl; do
      [ -f "$f" ] && cp -n "$f" "$dir/corpus/$(basename "$(dirname "$f")")_$(basename "$f")"
    done
  fi
  if [ "$t" = bytecode ]; then  # every golden program, compiled
    "$build/tests/fuzz/make_blob_seeds" "$dir/corpus" "$root"/tests/programs/*/*.vrl "$root"/tests/stress/*.vrl \
      "$root"/examples/*.vrl >/dev/null
  fi
  local max_len=4096
  [ "$t" = bytecode ] && max_len=16384
  "$build/tests/fuzz/fuzz_$t" "$dir/corpus" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -max_len=$max_len -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" ${FUZZ_ARGS:-} >"$dir/log" 2>&1 </dev/null || true
  echo "$t: $(grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$dir/log" | tr '\n' ' ')" \
       "$(grep -E '#[0-9]+ +DONE|#[0-9]+ +(pulse|REDUCE|NEW)' "$dir/log" | tail -1)"
  ls "$dir/artifacts"
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait
