#!/usr/bin/env bash
# Idle CPU of the window program: simulator_lm3s6965 with its window on a virtual X display
# (Xvfb; Qt's offscreen platform where Xvfb is missing), no network adapter, for a measuring
# time of 30 s after a 3 s warm-up; next to the headless program measured over the same 30 s in
# the same run as the reference (same firmware, same 50 ms ticks, no window). CPU time is
# utime + stime from /proc/<pid>/stat, printed as a percentage of one core, with the window's
# cost over the reference as a ratio. Goal: the window at most 1 % of one core.
#
# Usage: bench/idle_cpu.sh [BUILD_DIR]        (default: build/; KESTREL_IDLE_SECONDS=30)
#
# Prints figures only; never fails on a number.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
seconds="${KESTREL_IDLE_SECONDS:-30}"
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

# CPU time of a process in clock ticks (utime + stime: fields 14 and 15, counted after the
# command name, which may hold blanks).
cpu_ticks() {
    local stat
    stat="$(cat "/proc/$1/stat")"
    stat="${stat##*) }"
    read -r -a fields <<<"$stat"
    echo $((fields[11] + fields[12]))
}

# Each program in its own working folder without NIC.ini: no adapter, no network.
mkdir -p "$work/window" "$work/headless"
cp "$picture" "$work/window/lm3sxxxx.bmp"

platform="xcb"
if command -v Xvfb >/dev/null; then
    Xvfb -displayfd 3 -screen 0 800x700x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    pids+=($!)
    xvfb_pid=$!
    for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
    [[ -s "$work/display" ]] || { echo "idle_cpu: Xvfb did not start" >&2; exit 1; }
    display=":$(cat "$work/display")"
    (cd "$work/window" && DISPLAY="$display" exec "$program" >/dev/null 2>&1) &
else
    platform="offscreen"
    xvfb_pid=""
    (cd "$work/window" && QT_QPA_PLATFORM=offscreen exec "$program" >/dev/null 2>&1) &
fi
window_pid=$!
pids+=("$window_pid")
(cd "$work/headless" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --headless >/dev/null 2>&1) &
headless_pid=$!
pids+=("$headless_pid")

sleep 3
for pid in "$window_pid" "$headless_pid"; do
    [[ -d "/proc/$pid" ]] || { echo "idle_cpu: a program ended early" >&2; exit 1; }
done
hz="$(getconf CLK_TCK)"
w0="$(cpu_ticks "$window_pid")"
h0="$(cpu_ticks "$headless_pid")"
x0=0
[[ -n "$xvfb_pid" ]] && x0="$(cpu_ticks "$xvfb_pid")"
start_ns="$(date +%s%N)"
sleep "$seconds"
w1="$(cpu_ticks "$window_pid")"
h1="$(cpu_ticks "$headless_pid")"
x1=0
[[ -n "$xvfb_pid" ]] && x1="$(cpu_ticks "$xvfb_pid")"
end_ns="$(date +%s%N)"

awk -v w="$((w1 - w0))" -v h="$((h1 - h0))" -v x="$((x1 - x0))" -v hz="$hz" \
    -v ns="$((end_ns - start_ns))" -v platform="$platform" -v xvfb="$xvfb_pid" 'BEGIN {
    wall = ns / 1e9
    wp = 100 * w / hz / wall
    hp = 100 * h / hz / wall
    printf "idle CPU over %.1f s of wall time (clock tick %.0f ms), %% of one core:\n", wall, 1000 / hz
    printf "  %-42s %6.2f %%  (%d clock ticks)\n", "window: simulator_lm3s6965 (" platform ")", wp, w
    printf "  %-42s %6.2f %%  (%d clock ticks)\n", "reference: simulator_lm3s6965 --headless", hp, h
    if (xvfb != "") printf "  %-42s %6.2f %%  (%d clock ticks)\n", "Xvfb, drawing the window", 100 * x / hz / wall, x
    if (h > 0) printf "  window / headless: %.2f\n", w / h
    else printf "  window / headless: reference used less than one clock tick\n"
    printf "  goal: window at most 1 %% of one core\n"
}'
. "$root/bench/rounds.sh"
read -r window_share ratio <<< "$(awk -v w="$((w1 - w0))" -v h="$((h1 - h0))" -v hz="$hz" -v ns="$((end_ns - start_ns))" \
    'BEGIN { printf "%.3f %.3f\n", 100 * w / hz / (ns / 1e9), (h > 0 ? w / h : 0) }')"
table_row "idle CPU, window ($window_share % of one core)" "headless, same time" "$ratio" "at the same time" \
    "window <= 1 % of one core" "$(awk -v p="$window_share" 'BEGIN { print (p <= 1 ? "yes" : "no") }')"
