#!/usr/bin/env bash
# Sets up the machine and runs every test layer: unit tests (plain and under
# AddressSanitizer + UndefinedBehaviorSanitizer), black-box engine tests against the
# dev link service, browser tests of the page, and the Linux window shell under Xvfb.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh all

failures=0
summary=()
step() {
  local name="$1"; shift
  echo "=== $name"
  if "$@"; then summary+=("ok      $name"); else summary+=("FAILED  $name"); failures=$((failures + 1)); fi
}

step "build (warnings as errors)" scripts/build.sh build -DZEMA_WERROR=ON
step "unit tests" ctest --test-dir build --output-on-failure -j2
step "build with sanitizers" scripts/build.sh build-sanitize -DZEMA_WERROR=ON -DZEMA_SANITIZE=ON -DZEMA_BUILD_SHELL=OFF
step "unit tests under sanitizers" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure -j2

export ZEMA_ENGINE="$PWD/build/engine/zema-share-engine"
pytest_dirs=(tests/devservice tests/integration)
[ -d tests/browser ] && ls tests/browser/test_*.py >/dev/null 2>&1 && pytest_dirs+=(tests/browser)
step "black-box and browser tests" /usr/bin/python3 -m pytest -q -p no:cacheprovider "${pytest_dirs[@]}"
if ls tests/shell/test_*.py >/dev/null 2>&1; then
  step "window shell under Xvfb" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/shell
fi

echo
printf '%s\n' "${summary[@]}"
passed=$(( ${#summary[@]} - failures ))
echo "steps: $passed passed, $failures failed"
[ "$failures" -eq 0 ]
