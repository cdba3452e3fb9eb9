#!/usr/bin/env bash
# The idle CPU of a fleet of devices on one bridge (scripts/fleet.sh, default 50 devices on
# their TAPs) over a window of 30 s, all of them together and per device, next to one headless
# device without any network measured over the same window as the reference; and the memory of
# one device (its resident set, VmRSS). Goals: the whole fleet under 10 % of one core, one device
# under 20 MB. Everything ticks in real time (50 ms); nothing is sent to the devices after they
# have answered their first ping.
#
# Usage: sudo bench/fleet_idle.sh [BUILD_DIR] [DEVICES] [SECONDS]   (default build/, 50, 30)
#
# The fleet lives in a network namespace this script makes and deletes. Every device, the one
# alone too, runs on the servers' CPUs of the network benchmarks (lab_placement in veth_lab.sh:
# CPUs 2 and 3; KESTREL_BENCH_CPU=N or any as there). A benchmark, not a test: it never fails
# on a number.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
devices="${2:-50}"
seconds="${3:-30}"
simulator="$build/simulator_lm3s6965"
tool="$build/kestrel_flash"

. "$root/bench/veth_lab.sh"
lab_require fleet_idle "$simulator" "$tool" ip ping
lab_placement
lab_init "kf$$"
fleet_cleanup() {
    ip netns exec "$ns_a" "$root/scripts/fleet.sh" down --dir "$work/fleet" >/dev/null 2>&1 || true
    lab_cleanup
}
trap fleet_cleanup EXIT
fresh_namespaces

# The fleet's devices inherit the servers' CPUs from fleet.sh; the device alone runs there too.
ip netns exec "$ns_a" "${server_pin[@]}" "$root/scripts/fleet.sh" up "$devices" --dir "$work/fleet" --build "$build"
(mkdir -p "$work/alone" && cd "$work/alone" && exec "${server_pin[@]}" "$simulator" --headless >simulator.txt 2>&1 </dev/null) &
lab_pid=$!
sleep 2  # past the start-up and the first ticks

pids=()
for folder in "$work"/fleet/device-*; do pids+=("$(cat "$folder/pid")"); done
fleet_before="$(cpu_ns "${pids[@]}")"
alone_before="$(cpu_ns "$lab_pid")"
start="$(date +%s%N)"
sleep "$seconds"
fleet_after="$(cpu_ns "${pids[@]}")"
alone_after="$(cpu_ns "$lab_pid")"
end="$(date +%s%N)"
running="$(for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && echo; done | wc -l)"

# The resident sets in kB, sorted: the median is "one device".
rss="$(for pid in "${pids[@]}"; do awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null; done | sort -n)"
rss_median="$(echo "$rss" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
rss_max="$(echo "$rss" | tail -1)"
alone_rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$lab_pid/status")"

echo "idle fleet of $devices devices on TAPs of one bridge ($running still running), over $(awk -v w=$((end - start)) 'BEGIN { printf "%.1f", w / 1e9 }') s$(placement_note):"
awk -v c=$((fleet_after - fleet_before)) -v a=$((alone_after - alone_before)) -v w=$((end - start)) -v n="$devices" 'BEGIN {
    printf "  the whole fleet:                %.3f %% of one core (goal under 10 %%)\n", 100 * c / w
    printf "  per device in the fleet:        %.4f %% of one core\n", 100 * c / w / n
    printf "  one device without a network:   %.4f %% of one core (reference)\n", 100 * a / w
    if (a > 0) printf "  ratio per fleet device / alone: %.2f\n", (c / n) / a
}'
awk -v m="$rss_median" -v x="$rss_max" -v a="$alone_rss" 'BEGIN {
    printf "  memory of one device (VmRSS):   %.1f MB median, %.1f MB largest (goal under 20 MB); %.1f MB without a network\n", m / 1024, x / 1024, a / 1024
}'
. "$root/bench/rounds.sh"
read -r fleet_share ratio <<< "$(awk -v c=$((fleet_after - fleet_before)) -v a=$((alone_after - alone_before)) -v w=$((end - start)) \
    -v n="$devices" 'BEGIN { printf "%.3f %.3f\n", 100 * c / w, (a > 0 ? (c / n) / a : 0) }')"
table_row "idle CPU per device, fleet of $devices ($fleet_share % of one core in all)" "one device alone, same time" "$ratio" \
    "at the same time" "fleet < 10 % of one core" "$(awk -v p="$fleet_share" 'BEGIN { print (p < 10 ? "yes" : "no") }')"
