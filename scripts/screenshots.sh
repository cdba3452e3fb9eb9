#!/usr/bin/env bash
# Makes the README's pictures in docs/ from the running program: the window of
# simulator_lm3s6965 on a virtual display (Xvfb), and the device's menu page as headless Chromium
# shows it. The device runs with the default flash image on a TAP inside a network namespace of
# this script's own (unshare -n), so nothing it sends reaches any other network. Needs root (the
# namespace and the TAP) and the programs built in the build folder.
#
# Usage: scripts/screenshots.sh [BUILD_DIR]      (default build/)
#
# Writes docs/window.png and docs/menu-page.png.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
tap=kestrel-shot0

fail() {
    echo "screenshots: $*" >&2
    exit 1
}

[[ "$(id -u)" -eq 0 ]] || fail "needs root (a network namespace and a TAP of its own)"
for tool in Xvfb xwd xwdtopnm pnmcrop pnmtopng chromium curl; do
    command -v "$tool" >/dev/null || fail "needs $tool (scripts/setup.sh installs it)"
done
[[ -x "$build/simulator_lm3s6965" && -f "$build/web/FLASH_LM3SXXXX.ini" && -f "$build/lm3sxxxx.bmp" ]] ||
    fail "build the programs first: cmake --build $build"
# The rest runs in a network namespace of its own, which goes with the last process in it.
if [[ "${KESTREL_SCREENSHOT_NAMESPACE:-}" != 1 ]]; then
    exec env KESTREL_SCREENSHOT_NAMESPACE=1 unshare -n "$0" "$build"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]+"${pids[@]}"}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
ip tuntap add "$tap" mode tap
ip addr add 192.168.0.1/23 dev "$tap"
ip link set "$tap" up

cp "$build/web/FLASH_LM3SXXXX.ini" "$build/lm3sxxxx.bmp" "$work/"
display=":$((90 + RANDOM % 100))"
# A black screen just larger than the window (500 x 580 and its menu bar): the crop finds it.
Xvfb "$display" -screen 0 560x680x24 -nolisten tcp -br >"$work/xvfb.txt" 2>&1 &
pids+=($!)
for _ in $(seq 50); do xwd -root -display "$display" -silent >/dev/null 2>&1 && break; sleep 0.1; done

(cd "$work" && exec env DISPLAY="$display" "$build/simulator_lm3s6965" --tap "$tap" --time-server 0.0.0.0 \
    >"$work/simulator.txt" 2>&1) &
pids+=($!)
for _ in $(seq 100); do curl -s --max-time 1 -o /dev/null http://192.168.0.3/ && break; sleep 0.1; done
curl -s --max-time 2 -o /dev/null http://192.168.0.3/ || fail "the device does not answer: $(cat "$work/simulator.txt")"
# A few page loads light the activity squares; then the window is painted as it runs.
sleep 2

mkdir -p "$root/docs"
xwd -root -display "$display" -silent | xwdtopnm 2>/dev/null | pnmcrop -black 2>/dev/null | pnmtopng >"$root/docs/window.png"
chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$work/chromium-profile" --hide-scrollbars \
    --window-size=820,560 --screenshot="$root/docs/menu-page.png" http://192.168.0.3/ >"$work/chromium.txt" 2>&1 ||
    fail "chromium: $(cat "$work/chromium.txt")"
echo "screenshots: wrote docs/window.png and docs/menu-page.png"
