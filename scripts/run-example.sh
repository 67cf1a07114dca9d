#!/usr/bin/env bash
# Builds the engine and runs the example host.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target quorvelin_host
./build/release/examples/quorvelin_host "$@"
