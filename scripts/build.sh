#!/usr/bin/env bash
# Configures and builds the engine (and the Linux window shell when its libraries exist).
# Usage: scripts/build.sh [build-dir] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
shift || true
shell_option=-DZEMA_BUILD_SHELL=OFF
if pkg-config --exists gtk+-3.0 webkit2gtk-4.1 2>/dev/null; then shell_option=-DZEMA_BUILD_SHELL=ON; fi
cmake -S . -B "$build_dir" "$shell_option" "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
