#!/usr/bin/env bash
# Builds into build/ (or the folder given as $BUILD_DIR) with the given extra CMake options.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DRP_WERROR=ON "$@" > /dev/null
ninja -C "$build_dir"
