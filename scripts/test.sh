#!/bin/bash
# scripts/test.sh: installs what is missing, builds and runs every test twice:
# an optimised build in build/ and an AddressSanitizer/UBSan debug build in
# build-asan/. Each test binary runs in its own sandbox (see
# tests/sandbox/run-in-sandbox.sh). Exits non-zero when any step fails.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root" || exit 1

cores=$(nproc)
# Every test binary makes namespaces and runs real tools; half the cores,
# between 2 and 8, keeps a run quick without starving the tools.
ctest_jobs=$((cores / 2))
if [ "$ctest_jobs" -lt 2 ]; then ctest_jobs=2; fi
if [ "$ctest_jobs" -gt 8 ]; then ctest_jobs=8; fi

failed=()

# run_suite BUILD_DIR [cmake args...]
run_suite() {
  local build=$1
  shift
  echo "== $build: setup and build"
  if ! scripts/setup.sh "$build" "$@"; then
    failed+=("$build (build)")
    return
  fi
  echo "== $build: tests"
  if ! ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$ctest_jobs"; then
    failed+=("$build (tests)")
  fi
}

run_suite build -DVORN_WERROR=ON

# LeakSanitizer (which stops the threads with ptrace) works inside the
# sandbox, so leaks fail the run.
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
run_suite build-asan -DVORN_SANITIZE=ON -DVORN_WERROR=ON -DCMAKE_BUILD_TYPE=Debug

# On success ctest's own summary stays the last thing printed.
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: FAILED: ${failed[*]}"
  exit 1
fi
