#!/bin/bash
# The cost of keeping a device's state in its context: one device's idle tick (bench_tick's
# BM_SimTick) and one answered 64-byte echo request (bench_ethernet's BM_EchoRequestAnswered)
# of this tree's build against a build of an earlier commit (the one before the device context,
# say), both Release. The two builds' programs run interleaved round by round (order reversed in
# even rounds); the figure is the median of the per-round ratios NEW / BASE with their range.
#
# Usage: bench/context_overhead.sh BASE_BUILD [NEW_BUILD] [ROUNDS]
#        (NEW_BUILD default build-release/, ROUNDS default 7)
# Example: git archive COMMIT | tar -x -C /tmp/base && cmake -S /tmp/base -B /tmp/base/build-release
#          -DCMAKE_BUILD_TYPE=Release && cmake --build /tmp/base/build-release --target bench_tick bench_ethernet
set -euo pipefail
case "${1:-}" in
    -h | --help | "") sed -n '2,/^set/{/^set/d; s/^# \{0,1\}//p}' "$0"; [[ -n "${1:-}" ]]; exit $? ;;
esac
here="$(cd "$(dirname "$0")" && pwd)"
base="$1"
new="${2:-build-release}"
rounds="${3:-7}"
# shellcheck source=bench/rounds.sh
. "$here/rounds.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The real time in ns of benchmark NAME of one program, run with those of FILTER (the echo
# request is answered once the ARP benchmark before it has taught the device its peer).
measure() {
    "$1/bench/$2" --benchmark_filter="$3" --benchmark_min_time=0.5 --benchmark_format=json 2>/dev/null |
        python3 -c 'import json,sys; print(next(b["real_time"] for b in json.load(sys.stdin)["benchmarks"] if b["name"] == sys.argv[1]))' "$4"
}

for round in $(seq 1 "$rounds"); do
    for variant in $(rounds_order "$round" base new); do
        dir="$base"
        [[ "$variant" == new ]] && dir="$new"
        measure "$dir" bench_tick '^BM_SimTick$' BM_SimTick >> "$work/tick_$variant"
        measure "$dir" bench_ethernet '^BM_(Arp|Echo)RequestAnswered$' BM_EchoRequestAnswered >> "$work/echo_$variant"
    done
done
report_ratio "idle tick, this build / base" "base build" "$work/tick_new" "$work/tick_base" "<= 1.05" ns
report_ratio "echo answered, this build / base" "base build" "$work/echo_new" "$work/echo_base" "<= 1.05" ns
