#!/usr/bin/env bash
# The throughput of a 60 KiB file downloaded with curl from the simulated device's HTTP server
# through the packet-capture bridge, and the time to its first byte, next to the same download
# of the same bytes from a kernel HTTP server over the same kind of veth pair, measured in the
# same run:
#
#   reference  ns A (192.168.0.1/23, curl) --veth-- ns B: python3 -m http.server on 192.168.0.3:80
#              (socat serving the bare file when python3 is missing)
#   device     ns A (192.168.0.1/23, curl) --veth-- ns B: simulator_lm3s6965 --interface, 192.168.0.3
#
# Both namespaces are made by this script and deleted at its end; no frame leaves them. Each
# figure is the median of RUNS downloads (curl's speed_download over the whole transfer, its
# connection set-up included, and time_starttransfer: from the start to the first byte of the
# answer); every download is checked for its size, the first one of each side byte for byte.
# Prints both medians and the ratios device / kernel (the goal is at least 25 MB/s from the
# device). Run it on a Release or RelWithDebInfo build.
#
#   sudo bench/http_throughput.sh [BUILD_DIR] [RUNS]   (default build/, 20 runs each)
#
# KESTREL_BENCH_CPU=N runs curl, the servers and the simulator on CPU N only.
#
# A benchmark, not a test: it never fails on a number. Needs root, ip, ethtool, ping and curl.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${2:-20}"
simulator="$build/simulator_lm3s6965"
tool="$build/kestrel_flash"
size=61440
pin=()
if [[ -n "${KESTREL_BENCH_CPU:-}" ]]; then
    pin=(taskset -c "$KESTREL_BENCH_CPU")
fi

. "$root/bench/veth_lab.sh"
lab_require http_throughput "$simulator" "$tool" ip ethtool ping curl
if command -v python3 >/dev/null; then
    reference_server=python3
elif command -v socat >/dev/null; then
    reference_server=socat
else
    echo "http_throughput: needs python3 or socat for the kernel's reference server" >&2
    exit 1
fi

lab_init "kh$$"
trap lab_cleanup EXIT

url=http://192.168.0.3/B
# The 60 KiB file: bytes that repeat nowhere near a frame's length, beginning with a byte that
# cannot start "HTTP/" (the device sends the stored bytes without a header: HTTP/0.9 for curl).
mkdir "$work/files"
head -c "$size" /dev/urandom > "$work/files/B"
printf '\000' | dd of="$work/files/B" bs=1 count=1 conv=notrunc status=none

fetch() { in_a "${pin[@]}" curl -s --http0.9 --max-time 10 "$@" "$url"; }

# Waits until the server answers, then checks one download byte for byte.
ready() {
    for _ in $(seq 100); do
        fetch -o "$work/check" 2>/dev/null && break
        sleep 0.1
    done
    if ! cmp -s "$work/check" "$work/files/B"; then
        echo "http_throughput: the $1 did not send the file as stored" >&2
        exit 1
    fi
}

# measure NAME: RUNS downloads; writes NAME.speed (bytes/s) and NAME.first (s), one a line.
measure() {
    : > "$work/$1.speed"
    : > "$work/$1.first"
    for _ in $(seq "$runs"); do
        local line speed first got
        line="$(fetch -o /dev/null -w '%{speed_download} %{time_starttransfer} %{size_download}')" || {
            echo "http_throughput: a download from the $1 failed" >&2
            exit 1
        }
        read -r speed first got <<< "$line"
        if [[ "$got" != "$size" ]]; then
            echo "http_throughput: a download from the $1 brought $got bytes, not $size" >&2
            exit 1
        fi
        echo "$speed" >> "$work/$1.speed"
        echo "$first" >> "$work/$1.first"
    done
}

median() {
    sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Reference: a kernel HTTP server in namespace B.
make_pair
in_b ip addr add 192.168.0.3/23 dev "${tag}d"
if [[ "$reference_server" == python3 ]]; then
    (cd "$work/files" && exec ip netns exec "$ns_b" "${pin[@]}" python3 -m http.server 80 --bind 192.168.0.3 \
        >"$work/server.txt" 2>&1) &
    reference_name="python3 -m http.server"
else
    (exec ip netns exec "$ns_b" "${pin[@]}" socat TCP-LISTEN:80,bind=192.168.0.3,reuseaddr,fork \
        SYSTEM:"cat '$work/files/B'" >"$work/server.txt" 2>&1) &
    reference_name="socat, the bare file"
fi
lab_pid=$!
ready "kernel's server"
measure kernel
lab_stop

# Device: the simulator on B's end, with the same file stored as B.
make_pair
(
    cd "$work"
    "$tool" FLASH_LM3SXXXX.ini set-network --mac 02:00:00:00:00:03 --ip 192.168.0.3 --mask 255.255.254.0 \
        --gateway 192.168.0.1 >/dev/null
    "$tool" FLASH_LM3SXXXX.ini add Bbench.bin files/B >/dev/null
)
(cd "$work" && exec ip netns exec "$ns_b" "${pin[@]}" "$simulator" --headless --interface "${tag}d" \
    >"$work/simulator.txt" 2>&1) &
lab_pid=$!
wait_for_device
ready device
measure device
lab_stop

kernel_speed="$(median "$work/kernel.speed")"
kernel_first="$(median "$work/kernel.first")"
device_speed="$(median "$work/device.speed")"
device_first="$(median "$work/device.first")"
echo "HTTP download of a 60 KiB file with curl over veth, median of $runs runs each${KESTREL_BENCH_CPU:+, all on CPU $KESTREL_BENCH_CPU}"
awk -v ks="$kernel_speed" -v kf="$kernel_first" -v ds="$device_speed" -v df="$device_first" -v name="$reference_name" 'BEGIN {
    printf "                             throughput    first byte\n"
    printf "  kernel HTTP server:        %7.1f MB/s  %7.3f ms   (%s)\n", ks / 1e6, kf * 1e3, name
    printf "  simulated device:          %7.1f MB/s  %7.3f ms   (capture bridge)\n", ds / 1e6, df * 1e3
    printf "  ratio device / kernel:     %7.2f       %7.2f\n", ds / ks, df / kf
    printf "  goal: at least 25 MB/s from the device: %s\n", (ds >= 25e6) ? "met" : "not met"
}'
