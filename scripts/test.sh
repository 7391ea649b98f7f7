#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests and the end-to-end
# tests, first on the normal build, then on an AddressSanitizer + UndefinedBehaviorSanitizer
# build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

run_suites() {
  local build_dir=$1
  "$build_dir/unit_tests" --gtest_brief=1
  RP_BINARY="$build_dir/reverse_proxy" tests/e2e/run.sh -q
}

BUILD_DIR=build scripts/build.sh
run_suites build

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
BUILD_DIR=build-asan scripts/build.sh -DRP_SANITIZE=ON
run_suites build-asan
