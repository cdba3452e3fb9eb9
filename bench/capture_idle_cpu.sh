#!/usr/bin/env bash
# The CPU the LM3S6965 simulator uses while idle with the packet capture open on a quiet veth
# end, next to the same program idle without any capture, measured in the same run (goal: under
# 1 % of one core). Both runs tick in real time (50 ms); nothing is sent to the device.
#
# Usage: sudo bench/capture_idle_cpu.sh [BUILD_DIR] [SECONDS]   (default build/, 20 s per run)
#
# The veth pair lives in two namespaces this script makes and deletes. CPU time is the sum over
# the program's threads of the time they ran (/proc/PID/task/*/schedstat), taken after the
# device is up, over the measuring window. A benchmark, not a test: it never fails on a number.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
seconds="${2:-20}"
simulator="$build/simulator_lm3s6965"
tool="$build/kestrel_flash"

. "$root/bench/veth_lab.sh"
lab_require capture_idle_cpu "$simulator" "$tool" ip ethtool ping
lab_init "ki$$"
trap lab_cleanup EXIT

make_pair
(cd "$work" && "$tool" FLASH_LM3SXXXX.ini set-network --mac 02:00:00:00:00:03 --ip 192.168.0.3 >/dev/null)

# measure LABEL ARGS...: starts the simulator in namespace B with ARGS, waits until it is up,
# then prints LABEL and its CPU share over the window.
measure() {
    local label="$1"
    shift
    (cd "$work" && exec ip netns exec "$ns_b" "$simulator" --headless "$@" >"$work/simulator.txt" 2>&1) &
    lab_pid=$!
    if [[ " $* " == *" --interface "* ]]; then
        wait_for_device
    fi
    sleep 2  # past the start-up and the first ticks
    local pid
    pid="$(pgrep -P "$lab_pid" -f simulator_lm3s6965 || echo "$lab_pid")"
    local before after start end
    before="$(cpu_ns "$pid")"
    start="$(date +%s%N)"
    sleep "$seconds"
    after="$(cpu_ns "$pid")"
    end="$(date +%s%N)"
    lab_stop
    awk -v l="$label" -v c=$((after - before)) -v w=$((end - start)) \
        'BEGIN { printf "  %-34s %.3f %% of one core (%.1f ms of CPU in %.1f s)\n", l, 100 * c / w, c / 1e6, w / 1e9 }'
}

echo "idle CPU of simulator_lm3s6965, ticking in real time, ${seconds} s each:"
measure "with the capture open on a veth:" --interface "${tag}d"
measure "without a capture (reference):"
