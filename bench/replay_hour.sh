#!/usr/bin/env bash
# What recording and replay cost: one simulated hour (72,000 ticks, --fast) of the LM3S6965
# program with an hour of traffic played back (an ARP request, then an echo request every second,
# 3,600 in all) while --capture and --pin-log write every frame and every pin change, next to the
# bare hour without them, measured in the same run. Prints the medians of 5 runs each and their
# ratio (goal: the replayed hour under 1 s and at most 1.5 times the bare hour).
#
#   bench/replay_hour.sh [build dir]   (default: build; needs simulator_lm3s6965 and
#                                       tests/kestrel_example_trace built there)
#
# A benchmark, not a test: it never fails on a number.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
program="$build/simulator_lm3s6965"
trace_tool="$build/tests/kestrel_example_trace"
runs=5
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

. "$root/bench/median_time.sh"

bare=$(median_seconds --headless --fast --ticks "$ticks")
replayed=$(median_seconds --headless --fast --ticks "$ticks" --playback hour.pcap --capture out.pcap --pin-log pins.vcd)

awk -v bare="$bare" -v replayed="$replayed" -v ticks="$ticks" -v runs="$runs" \
    -v capture="$(stat -c %s out.pcap)" -v vcd="$(stat -c %s pins.vcd)" 'BEGIN {
    printf "simulated hour (%d ticks, --fast), bare: %.3f s (median of %d)\n", ticks, bare, runs
    printf "same hour, trace played back, --capture and --pin-log: %.3f s (median of %d)\n", replayed, runs
    printf "ratio replayed / bare: %.2f\n", (bare > 0 ? replayed / bare : 0)
    printf "files written: capture %d bytes, pin log %d bytes\n", capture, vcd
}'
