#!/usr/bin/env bash
# What recording and replay cost: one simulated hour (72,000 ticks, --fast) of the LM3S6965
# program with an hour of traffic played back (an ARP request, then an echo request every second,
# 3,600 in all) while --capture and --pin-log write every frame and every pin change, next to the
# bare hour without them, measured in the same run: ROUNDS rounds, each runs both once (the bare
# hour first in odd rounds, the replayed one first in even ones). Prints the medians and the
# median and range of the per-round ratio replayed / bare (goal: the replayed hour under 1 s and
# at most 1.5 times the bare hour).
#
# Usage: bench/replay_hour.sh [build dir] [ROUNDS]   (default: build, 7; needs simulator_lm3s6965 and
#                                                    tests/kestrel_example_trace built there)
#
# A benchmark, not a test: it never fails on a number.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
rounds="${2:-7}"
program="$build/simulator_lm3s6965"
trace_tool="$build/tests/kestrel_example_trace"
ticks=72000
for tool in "$program" "$trace_tool"; do
    if [[ ! -x "$tool" ]]; then
        echo "replay_hour: no $tool (build it first: cmake --build build)" >&2
        exit 1
    fi
done

# The runs work in a folder of their own, so they neither read nor change a user's files.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
"$trace_tool" hour.pcap 3600

. "$root/bench/rounds.sh"

# seconds ARGS...: the wall time of one run of the program with ARGS.
seconds() {
    local start end
    start=$(date +%s%N)
    "$program" --headless --fast --ticks "$ticks" --time-server 0.0.0.0 "$@" > /dev/null
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.6f\n", ns / 1e9 }'
}

for ((round = 1; round <= rounds; round++)); do
    for variant in $(rounds_order "$round" bare replayed); do
        case "$variant" in
        bare) seconds >> bare.times ;;
        replayed) seconds --playback hour.pcap --capture out.pcap --pin-log pins.vcd >> replayed.times ;;
        esac
    done
done

awk -v bare="$(median_of bare.times)" -v replayed="$(median_of replayed.times)" -v ticks="$ticks" -v rounds="$rounds" \
    -v capture="$(stat -c %s out.pcap)" -v vcd="$(stat -c %s pins.vcd)" 'BEGIN {
    printf "simulated hour (%d ticks, --fast), bare: %.3f s (median of %d rounds)\n", ticks, bare, rounds
    printf "same hour, trace played back, --capture and --pin-log: %.3f s (median of %d rounds, goal under 1 s)\n", replayed, rounds
    printf "files written: capture %d bytes, pin log %d bytes\n", capture, vcd
}'
report_ratio "replayed hour with capture and pin log" "bare hour" replayed.times bare.times "<= 1.5"
