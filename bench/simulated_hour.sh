#!/usr/bin/env bash
# How long the LM3S6965 program takes for one simulated hour (72,000 ticks of 50 ms) without
# pacing, next to its start-up cost (--ticks 0) measured in the same run: ROUNDS rounds, each
# runs both once (the hour first in odd rounds, the start-up first in even ones). Prints the
# medians, the median and range of the per-round ratio hour / start-up, the cost per tick and
# how much faster than real time the firmware runs.
#
# Usage: bench/simulated_hour.sh [path/to/simulator_lm3s6965] [ROUNDS]   (default: build/simulator_lm3s6965, 7)
#
# A benchmark, not a test: it never fails on a number.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
program="$(realpath "${1:-$root/build/simulator_lm3s6965}")"
rounds="${2:-7}"
ticks=72000
if [[ ! -x "$program" ]]; then
    echo "simulated_hour: no program at $program (build it first: cmake --build build --target simulator_lm3s6965)" >&2
    exit 1
fi

# The runs work in a folder of their own, so they neither read nor change a user's flash file.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

. "$root/bench/rounds.sh"

# seconds ARGS...: the wall time of one run of the program with ARGS.
seconds() {
    local start end
    start=$(date +%s%N)
    "$program" --time-server 0.0.0.0 "$@" > /dev/null
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}

for ((round = 1; round <= rounds; round++)); do
    for variant in $(rounds_order "$round" hour startup); do
        case "$variant" in
        hour) seconds --headless --fast --ticks "$ticks" >> hour.times ;;
        startup) seconds --headless --fast --ticks 0 >> startup.times ;;
        esac
    done
done

hour="$(median_of hour.times)"
startup="$(median_of startup.times)"
awk -v hour="$hour" -v startup="$startup" -v ticks="$ticks" -v rounds="$rounds" 'BEGIN {
    net = hour - startup
    printf "simulated hour (%d ticks, --fast): %.3f s (median of %d rounds)\n", ticks, hour, rounds
    printf "reference, start-up only (--ticks 0): %.3f s (median of %d rounds)\n", startup, rounds
    if (net > 0) {
        printf "per tick: %.2f us; %.0f times faster than real time (3600 s)\n", net * 1e6 / ticks, 3600 / net
    } else {
        printf "per tick: below the timing resolution\n"
    }
}'
report_ratio "simulated hour, --fast" "start-up only" hour.times startup.times
