#!/usr/bin/env bash
# The CPU the LM3S6965 simulator uses while idle with the packet capture open on a quiet veth
# end, next to the same program idle without any capture, measured in the same run (goal: under
# 1 % of one core). Both tick in real time (50 ms) for the whole run; nothing is sent to the
# device. They are measured interleaved: ROUNDS rounds, each measures one window of SECONDS /
# ROUNDS of each, the capture first in odd rounds and second in even ones; the ratio capture /
# reference is printed as the median and range of the per-round ratios.
#
# Usage: sudo bench/capture_idle_cpu.sh [BUILD_DIR] [SECONDS] [ROUNDS]   (default build/, 20 s per
#                                                                        variant, 5 rounds)
#
# The veth pair lives in namespaces this script makes and deletes. CPU time is the sum over the
# program's threads of the time they ran in nanoseconds (/proc/PID/task/*/schedstat), taken after
# the device is up. Both programs run on the servers' CPUs (lab_placement in veth_lab.sh). A
# benchmark, not a test: it never fails on a number.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
seconds="${2:-20}"
rounds="${3:-5}"
simulator="$build/simulator_lm3s6965"
tool="$build/kestrel_flash"

. "$root/bench/veth_lab.sh"
. "$root/bench/rounds.sh"
lab_require capture_idle_cpu "$simulator" "$tool" ip ethtool ping
lab_placement
lab_init "ki$$"
trap lab_cleanup EXIT

# Both variants run for the whole run, each in namespaces of its own, on the same CPUs: the
# device with the capture open on the B end of a veth pair, and the reference without any
# network in a namespace with nothing in it.
variant_pair c
variant_start c b "$(device_folder c)" "${server_pin[@]}" "$simulator" --headless --time-server 0.0.0.0 --interface "${tag}cd"
variant_namespace "$(variant_ns r b)"
variant_start r b "$(device_folder r)" "${server_pin[@]}" "$simulator" --headless --time-server 0.0.0.0 --no-network
variant_wait c
sleep 2  # past the start-up and the first ticks
capture_pid="${lab_pids[0]}"
reference_pid="${lab_pids[1]}"
for pid in "$capture_pid" "$reference_pid"; do
    [[ -d "/proc/$pid" ]] || { echo "capture_idle_cpu: a simulator ended early: $(cat "$work"/*.out)" >&2; exit 1; }
done

# measure PID: nanoseconds of CPU the program ran over one window of the round, and the window's
# wall time, on one line.
window_seconds="$(awk -v s="$seconds" -v r="$rounds" 'BEGIN { printf "%.3f", s / r }')"
measure() {
    local before after start end
    before="$(cpu_ns "$1")"
    start="$(date +%s%N)"
    sleep "$window_seconds"
    after="$(cpu_ns "$1")"
    end="$(date +%s%N)"
    echo "$((after - before)) $((end - start))"
}

: > "$work/c.share"
: > "$work/r.share"
for ((round = 1; round <= rounds; round++)); do
    for v in $(rounds_order "$round" c r); do
        pid="$capture_pid"
        [[ "$v" == c ]] || pid="$reference_pid"
        # The share of one core in this window, in %.
        measure "$pid" | awk '{ printf "%.6f\n", 100 * $1 / $2 }' >> "$work/$v.share"
    done
done

echo "idle CPU of simulator_lm3s6965, ticking in real time, $rounds rounds of ${window_seconds} s per variant, interleaved$(placement_note):"
printf '  %-34s %.3f %% of one core (median of the rounds)\n' "with the capture open on a veth:" "$(median_of "$work/c.share")"
printf '  %-34s %.3f %% of one core (median of the rounds)\n' "without a capture (reference):" "$(median_of "$work/r.share")"
report_ratio "idle CPU, capture open on a veth" "no capture, interleaved" "$work/c.share" "$work/r.share"
echo "  goal: the capture's program under 1 % of one core"
