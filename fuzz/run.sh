#!/usr/bin/env bash
# Builds the blob fuzz target with clang in build/fuzz, writes the seed corpus
# with the blob writer and fuzzes for FUZZ_SECONDS (60 by default).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"

cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j16 > "$build.build.log" 2>&1 || { tail -50 "$build.build.log"; exit 1; }

rm -rf "$build/seeds" "$build/corpus"
mkdir -p "$build/seeds" "$build/corpus"
"$build/make_fuzz_corpus" "$build/seeds"
cd "$build"
"$build/fuzz_blob" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 "$build/corpus" "$build/seeds"
