#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz, writes each target's seed
# corpus and fuzzes every target side by side for FUZZ_SECONDS (60 by default).
# FUZZ_TARGETS picks a subset (names as in the list below).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"

# name, then the target's own libFuzzer options; a target fuzz_<name> reads
# seeds written by `make_fuzz_corpus <name> <dir>`.
declare -A options=(
  [blob]="-max_len=65536 -timeout=20"
  [jpeg_resource]="-max_len=65536 -timeout=2"
  [jpeg_host]="-max_len=65536 -timeout=2"
  [font]="-max_len=1048576 -timeout=2"
  [cache_map]="-max_len=4096 -timeout=2"
  [host_image]="-max_len=65536 -timeout=5"
)
targets=(${FUZZ_TARGETS:-${!options[@]}})

mkdir -p "$build"
cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" > "$build.build.log" 2>&1 || { tail -50 "$build.build.log"; exit 1; }

pids=()
for t in "${targets[@]}"; do
  dir="$build/$t"
  rm -rf "$dir/seeds" "$dir/corpus"
  mkdir -p "$dir/seeds" "$dir/corpus"
  "$build/make_fuzz_corpus" "$t" "$dir/seeds"
  ( cd "$dir" && "$build/fuzz_$t" -max_total_time="$seconds" ${options[$t]} -rss_limit_mb=4096 \
      -print_final_stats=1 corpus seeds > "$dir/log" 2>&1 ) &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz_${targets[$i]}: $(grep -E '^stat::number_of_executed_units' "$build/${targets[$i]}/log" | awk '{print $2}') executions, no report"
  else
    echo "fuzz_${targets[$i]}: report (inputs in $build/${targets[$i]}/crash-*)"
    tail -60 "$build/${targets[$i]}/log"
    status=1
  fi
done
exit $status
