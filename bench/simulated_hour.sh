#!/usr/bin/env bash
# How long the LM3S6965 program takes for one simulated hour (72,000 ticks of 50 ms) without
# pacing, next to its start-up cost (--ticks 0) measured in the same run. Prints the medians of
# 5 runs each, the cost per tick and how much faster than real time the firmware runs.
#
#   bench/simulated_hour.sh [path/to/simulator_lm3s6965]   (default: build/simulator_lm3s6965)
#
# A benchmark, not a test: it never fails on a number.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
program="$(realpath "${1:-$root/build/simulator_lm3s6965}")"
runs=5
ticks=72000
if [[ ! -x "$program" ]]; then
    echo "simulated_hour: no program at $program (build it first: cmake --build build --target simulator_lm3s6965)" >&2
    exit 1
fi

# The runs work in a folder of their own, so they neither read nor change a user's flash file.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

. "$root/bench/median_time.sh"

hour=$(median_seconds --headless --fast --ticks "$ticks")
startup=$(median_seconds --headless --fast --ticks 0)

awk -v hour="$hour" -v startup="$startup" -v ticks="$ticks" -v runs="$runs" 'BEGIN {
    net = hour - startup
    printf "simulated hour (%d ticks, --fast): %.3f s (median of %d)\n", ticks, hour, runs
    printf "reference, start-up only (--ticks 0): %.3f s (median of %d)\n", startup, runs
    printf "ratio hour / start-up: %.1f\n", (startup > 0 ? hour / startup : 0)
    if (net > 0) {
        printf "per tick: %.2f us; %.0f times faster than real time (3600 s)\n", net * 1e6 / ticks, 3600 / net
    } else {
        printf "per tick: below the timing resolution\n"
    }
}'
