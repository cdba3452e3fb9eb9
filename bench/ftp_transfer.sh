#!/usr/bin/env bash
# The RETR throughput of a 4000-byte file and the time of a LIST of 35 files from the simulated
# device's FTP server through the packet-capture bridge, next to the same transfers from a
# kernel FTP server over the same kind of veth pair, measured in the same run:
#
#   reference  ns A (192.168.0.1/23, ftplib) --veth-- ns B: pyftpdlib on 192.168.0.3:21
#   device     ns A (192.168.0.1/23, ftplib) --veth-- ns B: simulator_lm3s6965 --interface, 192.168.0.3
#
# Both sides hold the same 35 files (one of them the 4000-byte file). The client (Python's
# ftplib, passive mode) logs in once and times RUNS retrievals and RUNS listings, each from the
# PASV to the final reply; the first retrieval of each side is checked byte for byte and every
# listing for its 35 lines. Prints the medians and the ratios device / kernel.
#
#   sudo bench/ftp_transfer.sh [BUILD_DIR] [RUNS]   (default build/, 30 runs each)
#
# KESTREL_BENCH_CPU=N runs the client, the servers and the simulator on CPU N only.
#
# A benchmark, not a test: it never fails on a number. Needs root, ip, ethtool, ping,
# /usr/bin/python3 and python3-pyftpdlib.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${2:-30}"
simulator="$build/simulator_lm3s6965"
tool="$build/kestrel_flash"
python=/usr/bin/python3
password=kestrel  # the device's factory password; the reference server gets the same login
pin=()
if [[ -n "${KESTREL_BENCH_CPU:-}" ]]; then
    pin=(taskset -c "$KESTREL_BENCH_CPU")
fi

. "$root/bench/veth_lab.sh"
lab_require ftp_transfer "$simulator" "$tool" ip ethtool ping "$python"
if ! "$python" -c 'import pyftpdlib' 2>/dev/null; then
    echo "ftp_transfer: needs python3-pyftpdlib for the kernel's reference server (scripts/setup.sh)" >&2
    exit 1
fi

lab_init "kf$$"
trap lab_cleanup EXIT

# The 35 files: 0 to 9 and A to Y, 100 bytes each, and file 0 of 4000 bytes.
names=(0 1 2 3 4 5 6 7 8 9 A B C D E F G H I J K L M N O P Q R S T U V W X Y)
mkdir "$work/files"
for name in "${names[@]}"; do head -c 100 /dev/urandom > "$work/files/$name.TXT"; done
rm "$work/files/0.TXT"
head -c 4000 /dev/urandom > "$work/files/0.BIN"

cat > "$work/client.py" <<'EOF'
import ftplib, io, statistics, sys, time
host, password, runs, expected = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
content = open(expected, 'rb').read()
for attempt in range(50):
    try:
        f = ftplib.FTP(host, timeout=10)
        break
    except OSError:
        time.sleep(0.1)
f.login('ADMIN', password)
f.set_pasv(True)
f.voidcmd('TYPE I')
retr, listing = [], []
for i in range(runs):
    out = io.BytesIO()
    start = time.perf_counter()
    f.retrbinary('RETR 0.BIN', out.write)
    retr.append(time.perf_counter() - start)
    if out.getvalue() != content:
        sys.exit('the 4000-byte file did not arrive as stored')
    lines = []
    start = time.perf_counter()
    f.retrlines('LIST', lines.append)
    listing.append(time.perf_counter() - start)
    if len(lines) != 35:
        sys.exit('the listing has %d lines, not 35' % len(lines))
f.quit()
print(statistics.median(retr), statistics.median(listing))
EOF

client() { in_a "${pin[@]}" "$python" "$work/client.py" 192.168.0.3 "$password" "$runs" "$work/files/0.BIN"; }

# Reference: pyftpdlib in namespace B, serving the folder.
make_pair
in_b ip addr add 192.168.0.3/23 dev "${tag}d"
(exec ip netns exec "$ns_b" "${pin[@]}" "$python" -m pyftpdlib -i 192.168.0.3 -p 21 -d "$work/files" \
    -u ADMIN -P "$password" >"$work/server.txt" 2>&1) &
lab_pid=$!
read -r kernel_retr kernel_list <<< "$(client)"
lab_stop

# Device: the simulator on B's end, with the same files stored.
make_pair
(
    cd "$work"
    "$tool" FLASH_LM3SXXXX.ini set-network --mac 02:00:00:00:00:03 --ip 192.168.0.3 --mask 255.255.254.0 \
        --gateway 192.168.0.1 >/dev/null
    for file in files/*; do "$tool" FLASH_LM3SXXXX.ini add "$(basename "$file")" "$file" >/dev/null; done
)
(cd "$work" && exec ip netns exec "$ns_b" "${pin[@]}" "$simulator" --headless --interface "${tag}d" \
    >"$work/simulator.txt" 2>&1) &
lab_pid=$!
wait_for_device
read -r device_retr device_list <<< "$(client)"
lab_stop

echo "FTP with ftplib (passive) over veth, median of $runs runs each${KESTREL_BENCH_CPU:+, all on CPU $KESTREL_BENCH_CPU}"
awk -v kr="$kernel_retr" -v kl="$kernel_list" -v dr="$device_retr" -v dl="$device_list" 'BEGIN {
    printf "                          RETR of 4000 bytes        LIST of 35 files\n"
    printf "  kernel (pyftpdlib):     %7.3f ms %7.2f MB/s  %7.3f ms\n", kr * 1e3, 4000 / kr / 1e6, kl * 1e3
    printf "  simulated device:       %7.3f ms %7.2f MB/s  %7.3f ms   (capture bridge)\n", dr * 1e3, 4000 / dr / 1e6, dl * 1e3
    printf "  ratio device / kernel:  %7.2f (time)             %7.2f (time)\n", dr / kr, dl / kl
}'
