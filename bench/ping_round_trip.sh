#!/usr/bin/env bash
# The median ping round trip to the simulated device through the packet-capture bridge and
# through the TAP backend, next to the kernel-to-kernel round trip over the same kind of veth
# pair, measured in the same run:
#
#   reference  ns A (192.168.0.1/23) --veth-- ns B: the Linux kernel answers as 192.168.0.3
#   device     ns A (192.168.0.1/23) --veth-- ns B: simulator_lm3s6965 --interface, as 192.168.0.3
#   TAP        ns A: a TAP with 192.168.0.1/23, simulator_lm3s6965 --tap on it, as 192.168.0.3
#
# The namespaces are made by this script and deleted at its end; no frame leaves them.
# Prints each median, and the ratios device / reference (the goal is at most 1.9) and TAP /
# reference (goal at most 1.5, below the capture bridge); then the same pings back to back to the
# kernel and to the TAP device (the CPUs stay busy, see below).
#
#   sudo bench/ping_round_trip.sh [BUILD_DIR] [COUNT]   (default build/, 500 pings each)
#
# ping takes a reply's time from the kernel's receive time stamp (SO_TIMESTAMP), so its own
# wake-up is not in the figures. The kernel answers in the sender's context, without any
# wake-up; the device's round trip carries one: of the read thread (capture or TAP) sleeping in
# poll, usually on another CPU, which on a virtual machine may first have to be woken from halt.
# That wake-up, not the simulation (a few microseconds, build/bench/bench_ethernet), is most of
# the difference, and it varies with the machine's load from run to run.
# KESTREL_BENCH_CPU=N runs ping and the simulator (and so the kernel's answers) on CPU N only:
# the wake-up is then a switch on the same CPU.
#
# A benchmark, not a test: it never fails on a number. Needs root, ip, ethtool and ping.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
count="${2:-500}"
simulator="$build/simulator_lm3s6965"
tool="$build/kestrel_flash"
interval=0.005  # root may ping faster than every 0.2 s
pin=()
if [[ -n "${KESTREL_BENCH_CPU:-}" ]]; then
    pin=(taskset -c "$KESTREL_BENCH_CPU")
fi

. "$root/bench/veth_lab.sh"
lab_require ping_round_trip "$simulator" "$tool" ip ethtool ping
lab_init "kb$$"
trap lab_cleanup EXIT

# median_ms: the median of the per-reply times (ms) of `count` pings from A to 192.168.0.3,
# after a few pings that let ARP settle on both sides.
median_ms() {
    in_a "${pin[@]}" ping -n -q -c 5 -i 0.05 -W 1 192.168.0.3 >/dev/null
    in_a "${pin[@]}" ping -n -c "$count" -i "$interval" -W 1 192.168.0.3 |
        sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -g |
        awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2; print NR > "/dev/stderr" }'
}

# back_to_back_ms: the average round trip of `count` pings sent back to back (ping -f: each as
# soon as the reply to the last is in), so that no CPU is idle long enough to halt.
back_to_back_ms() {
    in_a "${pin[@]}" ping -n -q -f -c "$count" -W 1 192.168.0.3 | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p'
}

# Reference: the kernel of namespace B answers.
make_pair
in_b ip addr add 192.168.0.3/23 dev "${tag}d"
reference="$(median_ms 2> "$work/reference.replies")"
reference_flood="$(back_to_back_ms)"

# What libpcap itself costs: bench/pcap_echo answers straight from a capture on B's end, opened
# and waited on as the simulator's bridge does (skipped when it is not built).
echo_program="$build/bench/pcap_echo"
pcap_echo=""
if [[ -x "$echo_program" ]]; then
    make_pair
    in_b "${pin[@]}" "$echo_program" "${tag}d" 02:00:00:00:00:03 192.168.0.3 >"$work/pcap_echo.txt" 2>&1 &
    lab_pid=$!
    wait_for_device
    pcap_echo="$(median_ms 2> "$work/pcap_echo.replies")"
    lab_stop
fi

# Device: the simulator on B's end.
make_pair
(
    cd "$work"
    "$tool" FLASH_LM3SXXXX.ini set-network --mac 02:00:00:00:00:03 --ip 192.168.0.3 --mask 255.255.254.0 \
        --gateway 192.168.0.1 --dns 192.168.0.1 >/dev/null
)
(cd "$work" && exec ip netns exec "$ns_b" "${pin[@]}" "$simulator" --headless --interface "${tag}d" >"$work/simulator.txt" 2>&1) &
lab_pid=$!
wait_for_device
device="$(median_ms 2> "$work/device.replies")"
lab_stop

# TAP: the simulator on a TAP in A (the flash of the device run above).
make_tap
(cd "$work" && exec ip netns exec "$ns_a" "${pin[@]}" "$simulator" --headless --tap "${tag}t" >"$work/simulator-tap.txt" 2>&1) &
lab_pid=$!
wait_for_device
tap="$(median_ms 2> "$work/tap.replies")"
tap_flood="$(back_to_back_ms)"
lab_stop

# What a TAP itself costs: bench/pcap_echo --tap answers straight from the TAP.
tap_echo=""
if [[ -x "$echo_program" ]]; then
    make_tap
    in_a "${pin[@]}" "$echo_program" --tap "${tag}t" 02:00:00:00:00:03 192.168.0.3 >"$work/tap_echo.txt" 2>&1 &
    lab_pid=$!
    wait_for_device
    tap_echo="$(median_ms 2> "$work/tap_echo.replies")"
fi

echo "ping round trip, median of $count pings each (replies: $(cat "$work/reference.replies") kernel, $(cat "$work/device.replies") device, $(cat "$work/tap.replies") TAP)${KESTREL_BENCH_CPU:+, all on CPU $KESTREL_BENCH_CPU}"
echo "  kernel to kernel over veth:  $reference ms"
echo "  simulated device over veth:  $device ms"
echo "  simulated device on a TAP:   $tap ms"
if [[ -n "$pcap_echo" ]]; then
    echo "  pcap echo program over veth: $pcap_echo ms   (replies: $(cat "$work/pcap_echo.replies"))"
fi
awk -v d="$device" -v r="$reference" 'BEGIN { printf "  ratio device / kernel:       %.2f (goal at most 1.9)\n", d / r }'
awk -v t="$tap" -v r="$reference" -v d="$device" \
    'BEGIN { printf "  ratio TAP / kernel:          %.2f (goal at most 1.5)   TAP / capture bridge: %.2f (goal below 1)\n", t / r, t / d }'
if [[ -n "$pcap_echo" ]]; then
    awk -v e="$pcap_echo" -v r="$reference" -v d="$device" \
        'BEGIN { printf "  ratio pcap echo / kernel:    %.2f   device / pcap echo: %.2f\n", e / r, d / e }'
fi
awk -v t="$tap_flood" -v r="$reference_flood" \
    'BEGIN { printf "  back to back (ping -f), average: kernel %s ms, TAP %s ms, ratio %.2f\n", r, t, t / r }'
if [[ -n "$tap_echo" ]]; then
    awk -v e="$tap_echo" -v r="$reference" -v t="$tap" \
        'BEGIN { printf "  TAP echo program:            %s ms   ratio TAP echo / kernel: %.2f   TAP device / TAP echo: %.2f\n", e, e / r, t / e }'
fi
