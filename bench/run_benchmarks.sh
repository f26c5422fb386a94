#!/usr/bin/env bash
# Builds every benchmark with optimisation and runs them one after another with their
# default settings: packing (against zip), upload (against curl), folder scan (against find).
# Usage: bench/run_benchmarks.sh
# BUILD_DIR overrides the build directory (default: build-bench in the source tree).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEMA_BUILD_SHELL=OFF -DZEMA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target zip_bench upload_bench scan_bench -j2 >/dev/null

# Other work on the machine moves every figure; the load average says how much there was.
load() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }

for bench in zip_bench upload_bench scan_bench; do
    echo "== $bench ($(load))"
    "$build/bench/$bench"
    echo
done
echo "== done ($(load))"
