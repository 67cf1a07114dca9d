#!/usr/bin/env bash
# Checks the layers, then builds and runs every test three times: a Release
# build, a build with AddressSanitizer and UndefinedBehaviorSanitizer that
# halts on the first report, and a ThreadSanitizer build; then a short run of
# every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

echo "== Layers"
./scripts/check-layers.sh

jobs=$(nproc)
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

echo "== Release build"
run_build build/release -DCMAKE_BUILD_TYPE=Release
echo "== Example host rendering the sample graph"
rm -rf build/release/example-out
./build/release/examples/quorvelin_host --mips --out build/release/example-out
test -s build/release/example-out/output1_level0.png
test -s build/release/example-out/index.html

echo "== Sanitizer build (address, undefined)"
run_build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVELIN_SANITIZE=ON -DQUORVELIN_BUILD_BENCH=OFF

echo "== ThreadSanitizer build"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVELIN_TSAN=ON -DQUORVELIN_BUILD_BENCH=OFF \
  -DQUORVELIN_BUILD_EXAMPLES=OFF

echo "== Fuzzing"
fuzz/run.sh
