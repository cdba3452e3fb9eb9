#!/usr/bin/env bash
# Installs what is needed, configures and builds everything (programs, tests, benchmarks) and
# runs every test. Arguments go to cmake's configure step; BUILD_DIR picks the build folder
# (default build/). The sanitizer run of CI:
#   BUILD_DIR=build-asan scripts/test.sh -DKESTREL_SANITIZE=ON
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-build}"
[[ "$build" = /* ]] || build="$root/$build"
jobs="$(nproc 2>/dev/null || echo 2)"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure
