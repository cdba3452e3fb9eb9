#!/usr/bin/env bash
# Idle CPU of the window program: simulator_lm3s6965 with its window on a virtual X display
# (Xvfb; Qt's offscreen platform where Xvfb is missing), no network adapter, for a measuring
# time of 30 s after a 3 s warm-up; next to the headless program measured over the same 30 s in
# the same run as the reference (same firmware, same 50 ms ticks, no window). CPU time is the
# time the program's threads have run, in nanoseconds (/proc/PID/task/*/schedstat), printed as
# a percentage of one core; the measuring time is cut into KESTREL_IDLE_ROUNDS windows (5), read
# for both programs at the same instants, and the window's cost over the reference is the
# median and range of the per-window ratios. Both programs run on the same CPUs (lab_placement
# of veth_lab.sh: CPUs 2 and 3, Xvfb on CPU 1; KESTREL_BENCH_CPU=N or any as there). Goal: the
# window at most 1 % of one core.
#
# Usage: bench/idle_cpu.sh [BUILD_DIR]   (default: build/; KESTREL_IDLE_SECONDS=30, KESTREL_IDLE_ROUNDS=5)
#
# Prints figures only; never fails on a number.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
seconds="${KESTREL_IDLE_SECONDS:-30}"
rounds="${KESTREL_IDLE_ROUNDS:-5}"
program="$build/simulator_lm3s6965"
picture="$build/lm3sxxxx.bmp"
for file in "$program" "$picture"; do
    [[ -e "$file" ]] || { echo "idle_cpu: $file is missing; build the simulator_lm3s6965 target first" >&2; exit 1; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/veth_lab.sh"
. "$root/bench/rounds.sh"
# Both programs on the same CPUs (the servers' of the network benchmarks), Xvfb on the clients'.
lab_placement

# Each program in its own working folder without NIC.ini: no adapter, no network.
mkdir -p "$work/window" "$work/headless"
cp "$picture" "$work/window/lm3sxxxx.bmp"

platform="xcb"
if command -v Xvfb >/dev/null; then
    "${client_pin[@]}" Xvfb -displayfd 3 -screen 0 800x700x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    pids+=($!)
    xvfb_pid=$!
    for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
    [[ -s "$work/display" ]] || { echo "idle_cpu: Xvfb did not start" >&2; exit 1; }
    display=":$(cat "$work/display")"
    (cd "$work/window" && DISPLAY="$display" exec "${server_pin[@]}" "$program" >/dev/null 2>&1) &
else
    platform="offscreen"
    xvfb_pid=""
    (cd "$work/window" && QT_QPA_PLATFORM=offscreen exec "${server_pin[@]}" "$program" >/dev/null 2>&1) &
fi
window_pid=$!
pids+=("$window_pid")
(cd "$work/headless" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${server_pin[@]}" "$program" --headless >/dev/null 2>&1) &
headless_pid=$!
pids+=("$headless_pid")

sleep 3
for pid in "$window_pid" "$headless_pid"; do
    [[ -d "/proc/$pid" ]] || { echo "idle_cpu: a program ended early" >&2; exit 1; }
done
# The measuring time in ROUNDS windows, both programs read at the same instants: each window's
# ratio window / headless, and their median and range.
: > "$work/window.ns"
: > "$work/headless.ns"
: > "$work/xvfb.ns"
: > "$work/wall.ns"
window_seconds="$(awk -v s="$seconds" -v r="$rounds" 'BEGIN { printf "%.3f", s / r }')"
w0="$(cpu_ns "$window_pid")"
h0="$(cpu_ns "$headless_pid")"
x0=0
[[ -z "$xvfb_pid" ]] || x0="$(cpu_ns "$xvfb_pid")"
t0="$(date +%s%N)"
for ((round = 1; round <= rounds; round++)); do
    sleep "$window_seconds"
    w1="$(cpu_ns "$window_pid")"
    h1="$(cpu_ns "$headless_pid")"
    x1=0
    [[ -z "$xvfb_pid" ]] || x1="$(cpu_ns "$xvfb_pid")"
    t1="$(date +%s%N)"
    echo $((w1 - w0)) >> "$work/window.ns"
    echo $((h1 - h0)) >> "$work/headless.ns"
    echo $((x1 - x0)) >> "$work/xvfb.ns"
    echo $((t1 - t0)) >> "$work/wall.ns"
    w0=$w1 h0=$h1 x0=$x1 t0=$t1
done

# Shares of one core over the whole measuring time, from the sums of the windows.
share() { paste "$1" "$work/wall.ns" | awk '{ ran += $1; wall += $2 } END { printf "%.3f", 100 * ran / wall }'; }
total_seconds="$(awk '{ wall += $1 } END { printf "%.1f", wall / 1e9 }' "$work/wall.ns")"
window_share="$(share "$work/window.ns")"
echo "idle CPU over $total_seconds s of wall time in $rounds windows, both programs at the same time (run time of their threads, ns)$(placement_note), % of one core:"
printf '  %-42s %7s %%\n' "window: simulator_lm3s6965 ($platform)" "$window_share"
printf '  %-42s %7s %%\n' "reference: simulator_lm3s6965 --headless" "$(share "$work/headless.ns")"
[[ -z "$xvfb_pid" ]] || printf '  %-42s %7s %%\n' "Xvfb, drawing the window" "$(share "$work/xvfb.ns")"
echo "  goal: window at most 1 % of one core"
# The goal is the window's share of a core; the ratio says what the window adds to the device.
read -r median low high <<< "$(ratio_summary "$work/window.ns" "$work/headless.ns")"
printf '  window / headless: %.2f  (range %.2f-%.2f over %d windows)\n' "$median" "$low" "$high" "$rounds"
table_row "idle CPU, window ($window_share % of one core)" "headless, same time" "$median" "$(printf "%.2f-%.2f" "$low" "$high")" \
    "window <= 1 % of one core" "$(awk -v p="$window_share" 'BEGIN { print (p <= 1 ? "yes" : "no") }')"
