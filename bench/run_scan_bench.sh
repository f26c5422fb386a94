#!/usr/bin/env bash
# Builds the folder-scan benchmark with optimisation and runs it against find.
# Usage: bench/run_scan_bench.sh [--files N] [--rounds N] [--keep]
# BUILD_DIR overrides the build directory (default: build-bench in the source tree).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZEMA_BUILD_SHELL=OFF -DZEMA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target scan_bench -j2 >/dev/null
exec "$build/bench/scan_bench" "$@"
