#!/usr/bin/env bash
# The time of a RETR of a 4000-byte file, of a LIST of 39 files and of a STOR of 4000 bytes from
# the simulated device's FTP server through the packet-capture bridge, next to the same
# transfers from a kernel FTP server over the same kind of veth pair, measured in the same run:
#
#   kernel  ns A (192.168.0.1/23, ftplib) --veth-- ns B: pyftpdlib on 192.168.0.3:21
#   device  ns A (192.168.0.1/23, ftplib) --veth-- ns B: simulator_lm3s6965 --interface, 192.168.0.3
#
# Both sides hold the same 39 files (every name the device has: 0 to 9, A to Z, a to c), file 0
# of 4000 bytes, the others of 100. Both servers run for the whole run, in namespaces of their
# own, and the client's routes keep Linux's default settings (delayed acknowledgements and all).
# The transfers come in ROUNDS rounds; in each round the client (Python's ftplib, passive mode)
# logs in to each side (in the order above in odd rounds, reversed in even ones) and times
# RUNS / ROUNDS retrievals, listings and stores of 4000 bytes over file c, each from the PASV
# to the final reply; each retrieval and the stored file are checked byte for byte, every
# listing for its 39 lines. Prints the medians and the median and range of the per-round ratios
# device / kernel (goal: at most 1 for each).
#
# Usage: sudo bench/ftp_transfer.sh [BUILD_DIR] [RUNS] [ROUNDS]   (default build/, 35, 7)
#
# The clients run on one CPU and the servers on two others (lab_placement in veth_lab.sh;
# KESTREL_BENCH_CPU=N puts them all on CPU N, KESTREL_BENCH_CPU=any leaves it to the scheduler).
#
# A benchmark, not a test: it never fails on a number. Needs root, ip, ethtool, ping,
# /usr/bin/python3 and python3-pyftpdlib.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${2:-35}"
rounds="${3:-7}"
per_round=$(((runs + rounds - 1) / rounds))
simulator="$build/simulator_lm3s6965"
tool="$build/kestrel_flash"
python=/usr/bin/python3
password=kestrel  # the device's factory password; the reference server gets the same login

. "$root/bench/veth_lab.sh"
. "$root/bench/rounds.sh"
lab_require ftp_transfer "$simulator" "$tool" ip ethtool ping "$python"
if ! "$python" -c 'import pyftpdlib' 2>/dev/null; then
    echo "ftp_transfer: needs python3-pyftpdlib for the kernel's reference server (scripts/setup.sh)" >&2
    exit 1
fi

lab_placement
lab_init "kf$$"
trap lab_cleanup EXIT

names=(0 1 2 3 4 5 6 7 8 9 A B C D E F G H I J K L M N O P Q R S T U V W X Y Z a b c)
mkdir "$work/files"
for name in "${names[@]:1}"; do head -c 100 /dev/urandom > "$work/files/$name.TXT"; done
rm "$work/files/c.TXT"
head -c 100 /dev/urandom > "$work/files/c.BIN"
head -c 4000 /dev/urandom > "$work/files/0.BIN"
head -c 4000 /dev/urandom > "$work/upload.bin"

cat > "$work/client.py" <<'EOF'
import ftplib, io, statistics, sys, time
host, password, runs, expected, upload = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
content = open(expected, 'rb').read()
stored = open(upload, 'rb').read()
for attempt in range(50):
    try:
        f = ftplib.FTP(host, timeout=10)
        break
    except OSError:
        time.sleep(0.1)
f.login('ADMIN', password)
f.set_pasv(True)
f.voidcmd('TYPE I')
retr, listing, store = [], [], []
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
    if len(lines) != 39:
        sys.exit('the listing has %d lines, not 39' % len(lines))
    start = time.perf_counter()
    f.storbinary('STOR c.BIN', io.BytesIO(stored))
    store.append(time.perf_counter() - start)
back = io.BytesIO()
f.retrbinary('RETR c.BIN', back.write)
if back.getvalue() != stored:
    sys.exit('the stored file did not come back as sent')
f.quit()
print(statistics.median(retr), statistics.median(listing), statistics.median(store))
EOF

# Reference: pyftpdlib in namespace B of its own, serving the folder.
variant_pair k
in_variant k b ip addr add 192.168.0.3/23 dev "${tag}kd"
variant_start k b "$work/files" "${server_pin[@]}" "$python" -m pyftpdlib -i 192.168.0.3 -p 21 -d "$work/files" \
    -u ADMIN -P "$password" -w

# Device: the simulator in namespace B of its own, with the same files stored.
dir="$(device_folder d)"
for file in "$work"/files/*; do "$tool" "$dir/FLASH_LM3SXXXX.ini" add "$(basename "$file")" "$file" >/dev/null; done
variant_pair d
variant_start d b "$dir" "${server_pin[@]}" "$simulator" --headless --time-server 0.0.0.0 --interface "${tag}dd"
variant_wait d

for ((round = 1; round <= rounds; round++)); do
    for v in $(rounds_order "$round" k d); do
        read -r retr list stor <<< "$(in_variant "$v" a "${client_pin[@]}" "$python" "$work/client.py" 192.168.0.3 \
            "$password" "$per_round" "$work/files/0.BIN" "$work/upload.bin")"
        echo "$retr" >> "$work/$v.retr"
        echo "$list" >> "$work/$v.list"
        echo "$stor" >> "$work/$v.stor"
    done
done

echo "FTP with ftplib (passive) over veth, $rounds rounds of $per_round transfers each, interleaved$(placement_note)"
awk -v kr="$(median_of "$work/k.retr")" -v kl="$(median_of "$work/k.list")" -v ks="$(median_of "$work/k.stor")" \
    -v dr="$(median_of "$work/d.retr")" -v dl="$(median_of "$work/d.list")" -v ds="$(median_of "$work/d.stor")" 'BEGIN {
    printf "                          RETR of 4000 bytes   LIST of 39 files   STOR of 4000 bytes\n"
    printf "  kernel (pyftpdlib):     %10.3f ms       %10.3f ms      %10.3f ms\n", kr * 1e3, kl * 1e3, ks * 1e3
    printf "  simulated device:       %10.3f ms       %10.3f ms      %10.3f ms   (capture bridge)\n", dr * 1e3, dl * 1e3, ds * 1e3
}'
echo "ratios of the per-round medians (time: lower is faster):"
report_ratio "FTP RETR of 4000 bytes" "pyftpdlib" "$work/d.retr" "$work/k.retr" "<= 1"
report_ratio "FTP LIST of 39 files" "pyftpdlib" "$work/d.list" "$work/k.list" "<= 1"
report_ratio "FTP STOR of 4000 bytes" "pyftpdlib" "$work/d.stor" "$work/k.stor" "<= 1"
