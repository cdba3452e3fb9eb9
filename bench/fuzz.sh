#!/usr/bin/env bash
# Runs the fuzz targets for a given time each, in parallel (at most FUZZ_JOBS at a time, default
# 6) under nice -n 19, and prints per target the executions, the executions per second, the code
# coverage libFuzzer reached (edges, features) and the size of its corpus, and what it found.
# Usage: bench/fuzz.sh [seconds per target, default 60] [target ...]   (default: every target)
# Builds the targets first (scripts/fuzz.sh's folder, FUZZ_BUILD_DIR, default build-fuzz/). The
# corpus of each target grows in <build>/fuzz-corpus/<target> from run to run; inputs that crash
# a target are written to <build>/fuzz-findings/<target>/ (keep each one, once mended, as
# tests/fuzz/<target>/regressions/<name>). Never fails on a number.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
[[ "$build" = /* ]] || build="$root/$build"
seconds="${1:-60}"
shift || true
jobs="${FUZZ_JOBS:-6}"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTREL_FUZZ=ON \
        -DKESTREL_TESTS=OFF -DKESTREL_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target fuzz_targets >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
    for binary in "$build"/tests/fuzz/fuzz_*; do
        [[ -x "$binary" ]] && targets+=("$(basename "$binary" | sed 's/^fuzz_//')")
    done
fi

run_one() {
    local target="$1"
    local corpus="$build/fuzz-corpus/$target" findings="$build/fuzz-findings/$target"
    mkdir -p "$corpus" "$findings"
    local kept=()
    for kind in seeds regressions; do
        [[ -d "$root/tests/fuzz/$target/$kind" ]] && kept+=("$root/tests/fuzz/$target/$kind")
    done
    (cd "$findings" && nice -n 19 "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "${kept[@]}" \
        >"$build/fuzz-$target.log" 2>&1) || true
}

echo "fuzzing ${targets[*]} for $seconds s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
    run_one "$target" &
    running=$((running + 1))
    if ((running >= jobs)); then
        wait -n || true
        running=$((running - 1))
    fi
done
wait || true

printf '%-14s %8s %12s %9s %8s %9s %7s %s\n' target seconds executions exec/s edges features corpus findings
for target in "${targets[@]}"; do
    log="$build/fuzz-$target.log"
    executions="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)"
    rate=$(( ${executions:-0} / seconds ))
    last="$(grep -E '^#[0-9]+' "$log" | tail -1)"
    edges="$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")"
    features="$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$last")"
    corpus="$(sed -n 's/.*corp: \([0-9]*\).*/\1/p' <<<"$last")"
    found="$(find "$build/fuzz-findings/$target" -type f | wc -l)"
    printf '%-14s %8s %12s %9s %8s %9s %7s %s\n' "$target" "$seconds" "${executions:-0}" "${rate:-0}" "${edges:-?}" \
        "${features:-?}" "${corpus:-?}" "$found"
done
