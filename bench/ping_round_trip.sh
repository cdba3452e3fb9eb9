#!/usr/bin/env bash
# The ping round trip to the simulated device through the packet-capture bridge and through the
# TAP backend, with and without --busy-poll, next to the kernel-to-kernel round trip over the
# same kind of veth pair and to bare echo responders, all measured in the same run:
#
#   kernel      ns A (192.168.0.1/23) --veth-- ns B: the Linux kernel answers as 192.168.0.3
#   bridge      ns A --veth-- ns B: simulator_lm3s6965 --interface, as 192.168.0.3
#   bridge busy the same with --busy-poll $busy_us
#   TAP         ns A: a TAP with 192.168.0.1/23, simulator_lm3s6965 --tap on it
#   TAP busy    the same with --busy-poll $busy_us
#   pcap echo   ns A --veth-- ns B: bench/pcap_echo answering straight from a capture
#   TAP echo    ns A: bench/pcap_echo --tap answering straight from a TAP
#
# Every variant has namespaces of its own and its responder runs for the whole run. The echo
# requests are sent in ROUNDS rounds; each round sends every variant COUNT / ROUNDS of them (5 ms
# apart), in the order above in odd rounds and reversed in even ones, and takes the median per
# variant. Prints the median and range of the per-round ratios to the kernel (goals: the bridge
# at most 1.9, the TAP with --busy-poll at most 1.5), the device against the bare echo of its
# backend, and the same for requests sent back to back (each as soon as the previous reply is
# in: no CPU idle in between); beside each ratio the per-round difference in microseconds.
#
# Usage: sudo bench/ping_round_trip.sh [BUILD_DIR] [COUNT] [ROUNDS]   (default build/, 700, 7)
#
# KESTREL_BENCH_BASELINE=PROGRAM adds the bridge and the TAP variants run with another build of
# simulator_lm3s6965 (an earlier commit, say), and their ratios this build / that one.
# The round trips are timed by build/bench/echo_timer (bench/echo_timer.cpp): one ICMP echo
# request at a time over a raw socket, from CLOCK_MONOTONIC before the send to after the reply is
# read, in nanoseconds (ping prints whole microseconds, and its own offset would move the
# ratios). The client's wake-up on the reply is in every variant's figure alike; the kernel
# answers in the sender's context, without any
# wake-up; the device's round trip carries one: of the read thread (capture or TAP) sleeping in
# poll, usually on another CPU, which on a virtual machine may first have to be woken from halt.
# --busy-poll keeps that thread polling for a while after each frame instead.
# The clients run on one CPU and the servers on two others (lab_placement in veth_lab.sh;
# KESTREL_BENCH_CPU=N puts them all on CPU N, KESTREL_BENCH_CPU=any leaves it to the scheduler).
#
# A benchmark, not a test: it never fails on a number. Needs root, ip, ethtool, ping and
# build/bench/echo_timer.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
count="${2:-700}"
rounds="${3:-7}"
per_round=$(((count + rounds - 1) / rounds))
simulator="$build/simulator_lm3s6965"
tool="$build/kestrel_flash"
echo_program="$build/bench/pcap_echo"
timer="$build/bench/echo_timer"
busy_us=10000
interval_us=5000

. "$root/bench/veth_lab.sh"
. "$root/bench/rounds.sh"
lab_require ping_round_trip "$simulator" "$tool" "$timer" ip ethtool ping
lab_placement
lab_init "kb$$"
trap lab_cleanup EXIT

device=(--headless --time-server 0.0.0.0)
variants=(k d db t tb)
variant_pair k
in_variant k b ip addr add 192.168.0.3/23 dev "${tag}kd"
variant_pair d
variant_start d b "$(device_folder d)" "${server_pin[@]}" "$simulator" "${device[@]}" --interface "${tag}dd"
variant_pair db
variant_start db b "$(device_folder db)" "${server_pin[@]}" "$simulator" "${device[@]}" --interface "${tag}dbd" --busy-poll "$busy_us"
variant_tap t
variant_start t a "$(device_folder t)" "${server_pin[@]}" "$simulator" "${device[@]}" --tap "${tag}tt"
variant_tap tb
variant_start tb a "$(device_folder tb)" "${server_pin[@]}" "$simulator" "${device[@]}" --tap "${tag}tbt" --busy-poll "$busy_us"
baseline="${KESTREL_BENCH_BASELINE:-}"
if [[ -n "$baseline" ]]; then
    variants+=(d0 t0)
    variant_pair d0
    variant_start d0 b "$(device_folder d0)" "${server_pin[@]}" "$baseline" "${device[@]}" --interface "${tag}d0d"
    variant_tap t0
    variant_start t0 a "$(device_folder t0)" "${server_pin[@]}" "$baseline" "${device[@]}" --tap "${tag}t0t"
fi
if [[ -x "$echo_program" ]]; then
    variants+=(e te)
    variant_pair e
    mkdir -p "$work/e" "$work/te"
    variant_start e b "$work/e" "${server_pin[@]}" "$echo_program" "${tag}ed" 02:00:00:00:00:03 192.168.0.3
    variant_tap te
    variant_start te a "$work/te" "${server_pin[@]}" "$echo_program" --tap "${tag}tet" 02:00:00:00:00:03 192.168.0.3
fi
for v in "${variants[@]}"; do
    variant_wait "$v"
    # A few pings that let ARP settle on both sides.
    in_variant "$v" a ping -n -q -c 5 -i 0.05 -W 1 192.168.0.3 >/dev/null || true
done

# round_trips V INTERVAL_US: one round's round trips to V in microseconds (from nanoseconds),
# one a line; lost requests are counted in V.lost.
round_trips() {
    in_variant "$1" a "${client_pin[@]}" "$timer" 192.168.0.3 "$per_round" "$2" > "$work/replies.ns"
    grep -c '^lost$' "$work/replies.ns" >> "$work/$1.lost" || true
    awk '/^[0-9]+$/ { printf "%.3f\n", $1 / 1000 }' "$work/replies.ns"
}

# round_median V: the median of one round's round trips (us) to V, 5 ms apart.
round_median() {
    round_trips "$1" "$interval_us" > "$work/replies"
    cat "$work/replies" >> "$work/$1.all"
    median_of "$work/replies"
}

# flood_median V: the median of one round's round trips (us) sent back to back.
flood_median() {
    round_trips "$1" 0 > "$work/replies"
    median_of "$work/replies"
}

# A variant with --busy-poll spins for its busy-poll time after its last frame, on the CPUs that
# the next variant's responder uses: a pause after each keeps that off the next one's pings.
settle="$(awk -v us="$busy_us" 'BEGIN { printf "%.3f", 2 * us / 1e6 }')"
for ((round = 1; round <= rounds; round++)); do
    for v in $(rounds_order "$round" "${variants[@]}"); do
        round_median "$v" >> "$work/$v.round"
        sleep "$settle"
    done
    for v in $(rounds_order "$round" k t tb); do
        flood_median "$v" >> "$work/$v.flood"
        sleep "$settle"
    done
done

echo "ping round trip (ICMP echo, timed in ns), $rounds rounds of $per_round requests per variant, interleaved$(placement_note)"
for v in "${variants[@]}"; do
    name=""
    case "$v" in
    k) name="kernel to kernel over veth" ;;
    d) name="device, capture bridge" ;;
    db) name="device, capture bridge, --busy-poll $busy_us" ;;
    t) name="device, TAP" ;;
    tb) name="device, TAP, --busy-poll $busy_us" ;;
    e) name="pcap echo over veth" ;;
    te) name="TAP echo" ;;
    d0) name="baseline program, capture bridge" ;;
    t0) name="baseline program, TAP" ;;
    esac
    printf '  %-46s median %s us (%s replies, %s lost)\n' "$name:" "$(median_of "$work/$v.all")" \
        "$(wc -l < "$work/$v.all")" "$(awk '{ n += $1 } END { print n + 0 }' "$work/$v.lost")"
done
echo "ratios of the per-round medians:"
report_ratio "ping, capture bridge" "kernel over veth" "$work/d.round" "$work/k.round" "<= 1.9" us
report_ratio "ping, capture bridge, --busy-poll $busy_us" "kernel over veth" "$work/db.round" "$work/k.round" "" us
report_ratio "ping, TAP" "kernel over veth" "$work/t.round" "$work/k.round" "" us
report_ratio "ping, TAP, --busy-poll $busy_us" "kernel over veth" "$work/tb.round" "$work/k.round" "<= 1.5" us
report_ratio "ping, TAP, --busy-poll $busy_us" "TAP without" "$work/tb.round" "$work/t.round" "" us
if [[ -x "$echo_program" ]]; then
    report_ratio "ping, capture bridge" "bare pcap echo" "$work/d.round" "$work/e.round" "" us
    report_ratio "ping, TAP" "bare TAP echo" "$work/t.round" "$work/te.round" "" us
fi
if [[ -n "$baseline" ]]; then
    report_ratio "ping, capture bridge" "baseline program" "$work/d.round" "$work/d0.round" "" us
    report_ratio "ping, TAP" "baseline program" "$work/t.round" "$work/t0.round" "" us
fi
echo "back to back (the next request as soon as the reply is in), ratios of the per-round medians:"
report_ratio "ping back to back, TAP" "kernel over veth" "$work/t.flood" "$work/k.flood" "" us
report_ratio "ping back to back, TAP, --busy-poll $busy_us" "kernel over veth" "$work/tb.flood" "$work/k.flood" "" us
