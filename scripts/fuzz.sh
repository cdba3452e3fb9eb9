#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan in a build folder of their own and runs
# the short fuzz test of each (every kept input, then a few seconds of fuzzing).
#
# Usage: scripts/fuzz.sh [CMAKE CONFIGURE OPTIONS]
#
# The arguments go to cmake's configure step; FUZZ_BUILD_DIR picks the folder (default build-fuzz/),
# KESTREL_FUZZ_SECONDS the seconds per target (default 5). scripts/test.sh runs it; the long runs
# are bench/fuzz.sh.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
[[ "$build" = /* ]] || build="$root/$build"
jobs="$(nproc 2>/dev/null || echo 2)"

"$root/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_FUZZ=ON \
    -DKESTREL_TESTS=OFF -DKESTREL_BENCH=OFF -DKESTREL_FUZZ_SECONDS="${KESTREL_FUZZ_SECONDS:-5}" "$@"
cmake --build "$build" -j "$jobs" --target fuzz_targets
ctest --test-dir "$build" -L fuzz -j "$jobs" --output-on-failure
