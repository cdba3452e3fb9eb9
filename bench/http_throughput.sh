#!/usr/bin/env bash
# The throughput of the largest file the device can hold (159,739 bytes, file 0) downloaded with
# curl from the simulated device's HTTP server, through the packet-capture bridge and through the
# TAP backend, each with and without --busy-poll, next to the same download of the same bytes
# from a kernel HTTP server over the same kind of veth pair, all measured in the same run:
#
#   kernel      ns A (192.168.0.1/23, curl) --veth-- ns B: python3 -m http.server on 192.168.0.3:80
#               (socat serving the bare file when python3 is missing)
#   bridge      ns A (curl) --veth-- ns B: simulator_lm3s6965 --interface, 192.168.0.3
#   bridge busy the same with --busy-poll $busy_us
#   TAP         ns A: curl and a TAP with 192.168.0.1/23, simulator_lm3s6965 --tap on it
#   TAP busy    the same with --busy-poll $busy_us
#
# Every variant has namespaces of its own and its server runs for the whole run. The downloads
# come in ROUNDS rounds; each round downloads RUNS / ROUNDS times from every variant, in the
# order above in odd rounds and reversed in even ones, and takes the median of curl's
# speed_download (the whole transfer, its connection set-up included) and of its
# time_starttransfer (to the first byte). Every download is checked for its size, the first one
# of each variant byte for byte. Prints the median and range of the per-round ratios device /
# kernel (goal with --busy-poll: at least the kernel server's throughput). Run it on a Release
# build.
#
# Usage: sudo bench/http_throughput.sh [BUILD_DIR] [RUNS] [ROUNDS]   (default build/, 140, 7)
#
# KESTREL_BENCH_BASELINE=PROGRAM adds the bridge and the TAP variants run with another build of
# simulator_lm3s6965 (an earlier commit, say), and their ratios this build / that one.
# The clients run on one CPU and the servers on two others (lab_placement in veth_lab.sh;
# KESTREL_BENCH_CPU=N puts them all on CPU N, KESTREL_BENCH_CPU=any leaves it to the scheduler).
#
# A benchmark, not a test: it never fails on a number. Needs root, ip, ethtool, ping and curl.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${2:-140}"
rounds="${3:-7}"
per_round=$(((runs + rounds - 1) / rounds))
simulator="$build/simulator_lm3s6965"
tool="$build/kestrel_flash"
size=159739
busy_us=1000

. "$root/bench/veth_lab.sh"
. "$root/bench/rounds.sh"
lab_require http_throughput "$simulator" "$tool" ip ethtool ping curl
if command -v python3 >/dev/null; then
    reference_server=python3
elif command -v socat >/dev/null; then
    reference_server=socat
else
    echo "http_throughput: needs python3 or socat for the kernel's reference server" >&2
    exit 1
fi

lab_placement
lab_init "kh$$"
trap lab_cleanup EXIT

url=http://192.168.0.3/0
# The file: bytes that repeat nowhere near a frame's length, beginning with a byte that cannot
# start "HTTP/" (the device sends the stored bytes without a header: HTTP/0.9 for curl).
mkdir "$work/files"
head -c "$size" /dev/urandom > "$work/files/0"
printf '\000' | dd of="$work/files/0" bs=1 count=1 conv=notrunc status=none

# Reference: a kernel HTTP server in namespace B of its own.
variant_pair k
in_variant k b ip addr add 192.168.0.3/23 dev "${tag}kd"
if [[ "$reference_server" == python3 ]]; then
    variant_start k b "$work/files" "${server_pin[@]}" python3 -m http.server 80 --bind 192.168.0.3
    reference_name="python3 -m http.server"
else
    variant_start k b "$work/files" "${server_pin[@]}" socat TCP-LISTEN:80,bind=192.168.0.3,reuseaddr,fork \
        SYSTEM:"cat '$work/files/0'"
    reference_name="socat, the bare file"
fi

# The devices, each with the file stored as 0.
device=(--headless --time-server 0.0.0.0)
image() {
    local dir
    dir="$(device_folder "$1")"
    "$tool" "$dir/FLASH_LM3SXXXX.ini" add 0big.bin "$work/files/0" >/dev/null
    echo "$dir"
}
variant_pair d
variant_start d b "$(image d)" "${server_pin[@]}" "$simulator" "${device[@]}" --interface "${tag}dd"
variant_pair db
variant_start db b "$(image db)" "${server_pin[@]}" "$simulator" "${device[@]}" --interface "${tag}dbd" --busy-poll "$busy_us"
variant_tap t
variant_start t a "$(image t)" "${server_pin[@]}" "$simulator" "${device[@]}" --tap "${tag}tt"
variant_tap tb
variant_start tb a "$(image tb)" "${server_pin[@]}" "$simulator" "${device[@]}" --tap "${tag}tbt" --busy-poll "$busy_us"
variants=(k d db t tb)
baseline="${KESTREL_BENCH_BASELINE:-}"
if [[ -n "$baseline" ]]; then
    variants+=(d0 t0)
    variant_pair d0
    variant_start d0 b "$(image d0)" "${server_pin[@]}" "$baseline" "${device[@]}" --interface "${tag}d0d"
    variant_tap t0
    variant_start t0 a "$(image t0)" "${server_pin[@]}" "$baseline" "${device[@]}" --tap "${tag}t0t"
fi

fetch() {
    local v="$1"
    shift
    in_variant "$v" a "${client_pin[@]}" curl -s --http0.9 --max-time 10 "$@" "$url"
}

# Waits until V's server answers, then checks one download byte for byte.
ready() {
    local _
    for _ in $(seq 100); do
        fetch "$1" -o "$work/check" 2>/dev/null && break
        sleep 0.1
    done
    if ! cmp -s "$work/check" "$work/files/0"; then
        echo "http_throughput: variant $1 did not send the file as stored" >&2
        exit 1
    fi
}
for v in "${variants[@]}"; do
    [[ "$v" != k ]] && variant_wait "$v"
    ready "$v"
done

# One round of V: appends the median speed (bytes/s) and time to the first byte (s).
measure() {
    local v="$1" line speed first got
    : > "$work/speeds"
    : > "$work/firsts"
    for _ in $(seq "$per_round"); do
        line="$(fetch "$v" -o /dev/null -w '%{speed_download} %{time_starttransfer} %{size_download}')" || {
            echo "http_throughput: a download from variant $v failed" >&2
            exit 1
        }
        read -r speed first got <<< "$line"
        if [[ "$got" != "$size" ]]; then
            echo "http_throughput: a download from variant $v brought $got bytes, not $size" >&2
            exit 1
        fi
        echo "$speed" >> "$work/speeds"
        echo "$first" >> "$work/firsts"
        echo "$speed" >> "$work/$v.all"
    done
    median_of "$work/speeds" >> "$work/$v.speed"
    median_of "$work/firsts" >> "$work/$v.first"
}

for ((round = 1; round <= rounds; round++)); do
    for v in $(rounds_order "$round" "${variants[@]}"); do measure "$v"; done
done

echo "HTTP download of $size bytes with curl, $rounds rounds of $per_round per variant, interleaved$(placement_note)"
for v in "${variants[@]}"; do
    case "$v" in
    k) name="kernel: $reference_name" ;;
    d) name="device, capture bridge" ;;
    db) name="device, capture bridge, --busy-poll $busy_us" ;;
    t) name="device, TAP" ;;
    tb) name="device, TAP, --busy-poll $busy_us" ;;
    d0) name="baseline program, capture bridge" ;;
    t0) name="baseline program, TAP" ;;
    esac
    awk -v n="$name" -v s="$(median_of "$work/$v.all")" -v f="$(median_of "$work/$v.first")" \
        'BEGIN { printf "  %-46s %7.1f MB/s, first byte %6.3f ms\n", n ":", s / 1e6, f * 1e3 }'
done
echo "ratios of the per-round medians (throughput: higher is faster):"
report_ratio "HTTP $size B, capture bridge" "$reference_name" "$work/d.speed" "$work/k.speed"
report_ratio "HTTP $size B, capture bridge, --busy-poll $busy_us" "$reference_name" "$work/db.speed" "$work/k.speed" ">= 1"
report_ratio "HTTP $size B, TAP" "$reference_name" "$work/t.speed" "$work/k.speed"
report_ratio "HTTP $size B, TAP, --busy-poll $busy_us" "$reference_name" "$work/tb.speed" "$work/k.speed" ">= 1"
if [[ -n "$baseline" ]]; then
    report_ratio "HTTP $size B, capture bridge" "baseline program" "$work/d.speed" "$work/d0.speed"
    report_ratio "HTTP $size B, TAP" "baseline program" "$work/t.speed" "$work/t0.speed"
fi
echo "time to the first byte (lower is faster):"
report_ratio "HTTP first byte, capture bridge" "$reference_name" "$work/d.first" "$work/k.first"
report_ratio "HTTP first byte, TAP" "$reference_name" "$work/t.first" "$work/k.first"
