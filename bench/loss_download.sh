#!/usr/bin/env bash
# The time a 60 KiB download from the device takes through a link that loses frames: curl in
# namespace A, the headless simulator in namespace B behind kestrel_loss_forwarder, which drops
# the given share of the frames each way at random (1 ms delay). Prints the median time at 0, 10
# and 30 % loss (a download counts only when it is byte for byte the stored file) and each as a
# ratio to the lossless time measured in the same run. Needs root; never fails on a number.
# Usage: sudo bench/loss_download.sh [build dir] [runs per loss, default 3]
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${2:-3}"
simulator="$build/simulator_lm3s6965"
tool="$build/kestrel_flash"
forwarder="$build/tests/kestrel_loss_forwarder"
size=61440

. "$root/bench/veth_lab.sh"
lab_require loss_download "$simulator" "$tool" "$forwarder" ip ethtool ping curl
lab_init "kl$$"
forwarder_pid=""
cleanup() {
    [[ -n "$forwarder_pid" ]] && kill "$forwarder_pid" 2>/dev/null && wait "$forwarder_pid" 2>/dev/null
    lab_cleanup
}
trap cleanup EXIT

head -c "$size" /dev/urandom > "$work/B"
printf '\000' | dd of="$work/B" bs=1 count=1 conv=notrunc status=none
(cd "$work" && "$tool" FLASH_LM3SXXXX.ini set-network --mac 02:00:00:00:00:03 --ip 192.168.0.3 \
    --mask 255.255.254.0 --gateway 192.168.0.1 --dns 192.168.0.1 >/dev/null &&
    "$tool" FLASH_LM3SXXXX.ini add Bbig.bin B >/dev/null)

make_pair
# The second pair inside B: the forwarder joins "$tag"d and "$tag"x; the simulator is on "$tag"y.
in_b ip link add "${tag}x" type veth peer name "${tag}y"
for end in x y; do
    in_b ethtool -K "${tag}$end" tx off >/dev/null
    in_b ip link set "${tag}$end" up
done
(cd "$work" && exec ip netns exec "$ns_b" "$simulator" --headless --interface "${tag}y" >"$work/simulator.txt" 2>&1) &
lab_pid=$!

printf '%-6s %10s %8s %s\n' loss median ratio "downloads (s)"
lossless=""
for loss in 0 10 30; do
    ip netns exec "$ns_b" "$forwarder" "${tag}d" "${tag}x" "$loss" 1 >"$work/forwarder.txt" 2>&1 &
    forwarder_pid=$!
    sleep 0.3
    wait_for_device
    : > "$work/times"
    for _ in $(seq "$runs"); do
        rm -f "$work/got"
        start=$(date +%s.%N)
        if in_a curl -s --http0.9 --max-time 120 -o "$work/got" http://192.168.0.3/B && cmp -s "$work/got" "$work/B"; then
            end=$(date +%s.%N)
            echo "$end - $start" | bc -l >> "$work/times"
        else
            echo "loss_download: a download at $loss % did not bring the file" >&2
        fi
    done
    kill "$forwarder_pid" 2>/dev/null || true
    wait "$forwarder_pid" 2>/dev/null || true
    forwarder_pid=""
    if [[ ! -s "$work/times" ]]; then
        printf '%-6s %10s\n' "$loss %" "none"
        continue
    fi
    median=$(sort -g "$work/times" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    [[ -z "$lossless" ]] && lossless="$median"
    ratio=$(echo "$median / $lossless" | bc -l)
    printf '%-6s %9.2fs %7.1fx %s\n' "$loss %" "$median" "$ratio" "$(sort -g "$work/times" | xargs printf '%.2f ')"
done
