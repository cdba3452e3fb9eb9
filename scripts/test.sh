#!/usr/bin/env bash
# Installs what is needed, configures and builds everything (programs, tests, benchmarks) and
# runs every test.
#
# Usage: scripts/test.sh [CMAKE CONFIGURE OPTIONS]
#
# The arguments go to cmake's configure step; BUILD_DIR picks the build folder (default build/).
# The sanitizer run of CI:
#   BUILD_DIR=build-asan scripts/test.sh -DKESTREL_SANITIZE=ON
# Then the fuzz targets' short runs (scripts/fuzz.sh, a clang build of its own); KESTREL_FUZZ=0
# leaves them out (CI's sanitizer run, which has run them once already).
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-build}"
[[ "$build" = /* ]] || build="$root/$build"
jobs="$(nproc 2>/dev/null || echo 2)"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure
if [[ "${KESTREL_FUZZ:-1}" != 0 ]]; then
    "$root/scripts/fuzz.sh"
fi
