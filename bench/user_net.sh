#!/usr/bin/env bash
# The user-mode network (--user-net, libslirp) against the TAP backend and a kernel server on
# loopback, all in the same run, each variant in a network namespace of its own:
#
#   loopback  ns: python3 -m http.server on 127.0.0.1 serving the device's files, curl on 127.0.0.1
#   TAP       ns: curl, ftplib and a TAP with 192.168.0.1/23, simulator_lm3s6965 --tap, 192.168.0.3
#   user-net  ns (loopback only): simulator_lm3s6965 --user-net --forward tcp:8080:80
#             --forward-ftp 2121, curl and ftplib on 127.0.0.1
#
# Figures: HTTP downloads of the menu page (/) and of the largest file of the default image
# (curl's speed_download, the median of a round), one FTP STOR and one RETR of 4,000 bytes
# (ftplib on a logged-in session, timed with perf_counter_ns), each round in the order above in
# odd rounds and reversed in even ones; then the idle CPU of the user-mode device over IDLE_S
# seconds without traffic (/proc/PID/task/*/schedstat). Goals: user-net HTTP at least 0.8 times
# the TAP's and at least python's loopback server; FTP at most 1.5 times the TAP's time; idle
# CPU under 1 % of a core.
#
# Usage: sudo bench/user_net.sh [BUILD_DIR] [RUNS] [ROUNDS] [IDLE_S]   (default build/, 70, 7, 10)
#
# A benchmark, not a test: it never fails on a number. Needs root, ip, curl, python3.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
runs="${2:-70}"
rounds="${3:-7}"
idle_s="${4:-10}"
per_round=$(((runs + rounds - 1) / rounds))
simulator="$build/simulator_lm3s6965"
tool="$build/kestrel_flash"
image="$build/web/FLASH_LM3SXXXX.ini"
password="${KESTREL_PASSWORD:-kestrel}"

. "$root/bench/veth_lab.sh"
. "$root/bench/rounds.sh"
lab_require user_net "$simulator" "$tool" ip curl python3
[[ -f "$image" ]] || { echo "user_net: no default image $image (cmake --build --target web_flash_image)" >&2; exit 1; }

lab_placement
lab_init "ku$$"
trap lab_cleanup EXIT

# The largest file of the default image, by its one-character name.
read -r big_name big_size <<< "$("$tool" "$image" list | sort -k3 -n | tail -1 | awk '{ print $1, $3 }')"
mkdir "$work/files"
for name in $("$tool" "$image" list | awk '{ print $1 }'); do "$tool" "$image" extract "$name" "$work/files/$name" >/dev/null; done
cp "$work/files/0" "$work/files/index.html"

folder() {
    mkdir -p "$work/$1"
    cp "$image" "$work/$1/FLASH_LM3SXXXX.ini"
    "$tool" "$work/$1/FLASH_LM3SXXXX.ini" set-network --mac 02:00:00:00:00:03 "${@:2}" >/dev/null
    echo "$work/$1"
}
device=(--headless --time-server 0.0.0.0)

variant_namespace "$(variant_ns k a)"
in_variant k a ip link set lo up
variant_start k a "$work/files" "${server_pin[@]}" python3 -m http.server 8000 --bind 127.0.0.1
variant_tap t
variant_start t a "$(folder t --ip 192.168.0.3 --mask 255.255.254.0 --gateway 192.168.0.1)" "${server_pin[@]}" \
    "$simulator" "${device[@]}" --tap "${tag}tt"
variant_namespace "$(variant_ns u a)"
in_variant u a ip link set lo up
variant_start u a "$(folder u --ip 10.0.2.15 --mask 255.255.255.0 --gateway 10.0.2.2 --dns 10.0.2.3)" \
    "${server_pin[@]}" "$simulator" "${device[@]}" --user-net --forward tcp:8080:80 --forward-ftp 2121
user_pid="${lab_pids[-1]}"
variants=(k t u)

base() {
    case "$1" in k) echo "http://127.0.0.1:8000" ;; t) echo "http://192.168.0.3" ;; u) echo "http://127.0.0.1:8080" ;; esac
}
menu_path() { [[ "$1" == k ]] && echo /index.html || echo /; }
fetch() { # V PATH [curl options]
    local v="$1" path="$2"
    shift 2
    in_variant "$v" a "${client_pin[@]}" curl -s --http0.9 --max-time 10 "$@" "$(base "$v")$path"
}
for v in "${variants[@]}"; do
    for _ in $(seq 100); do fetch "$v" "/$big_name" -o /dev/null 2>/dev/null && break; sleep 0.1; done
done

ftp_times() { # V: "STOR-ns RETR-ns" of 4,000 bytes
    local host=192.168.0.3 port=21
    [[ "$1" == u ]] && host=127.0.0.1 port=2121
    in_variant "$1" a "${client_pin[@]}" python3 - "$host" "$port" "$password" <<'PY'
import ftplib, io, sys, time
data = bytes((i * 7) & 0xFF for i in range(4000))
f = ftplib.FTP(timeout=10)
f.connect(sys.argv[1], int(sys.argv[2]))
f.login("ADMIN", sys.argv[3])
t0 = time.perf_counter_ns(); f.storbinary("STOR 9bench.txt", io.BytesIO(data)); t1 = time.perf_counter_ns()
out = io.BytesIO(); f.retrbinary("RETR 9bench.txt", out.write); t2 = time.perf_counter_ns()
assert out.getvalue() == data
f.quit()
print(t1 - t0, t2 - t1)
PY
}

measure() {
    local v="$1" path
    for what in menu big; do
        path="$(menu_path "$v")"
        [[ "$what" == big ]] && path="/$big_name"
        : > "$work/speeds"
        for _ in $(seq "$per_round"); do fetch "$v" "$path" -o /dev/null -w '%{speed_download}\n' >> "$work/speeds"; done
        median_of "$work/speeds" >> "$work/$v.$what"
    done
    [[ "$v" == k ]] && return
    : > "$work/stores"
    : > "$work/retrs"
    for _ in $(seq $(((per_round + 4) / 5))); do
        read -r s r <<< "$(ftp_times "$v")"
        echo "$s" >> "$work/stores"
        echo "$r" >> "$work/retrs"
    done
    median_of "$work/stores" >> "$work/$v.stor"
    median_of "$work/retrs" >> "$work/$v.retr"
}
for ((round = 1; round <= rounds; round++)); do
    for v in $(rounds_order "$round" "${variants[@]}"); do measure "$v"; done
done

before="$(cpu_ns "$user_pid")"
start="$(date +%s%N)"
sleep "$idle_s"
idle="$(awk -v c="$(($(cpu_ns "$user_pid") - before))" -v t="$(($(date +%s%N) - start))" 'BEGIN { printf "%.3f", 100 * c / t }')"

echo "user-mode network against the TAP and python's loopback server, $rounds rounds of $per_round per variant, interleaved$(placement_note)"
for v in "${variants[@]}"; do
    awk -v n="$v" -v m="$(median_of "$work/$v.menu")" -v b="$(median_of "$work/$v.big")" \
        'BEGIN { printf "  %-3s menu page %7.2f MB/s, file of '"$big_size"' B %7.2f MB/s\n", n, m / 1e6, b / 1e6 }'
done
for v in t u; do
    awk -v n="$v" -v s="$(median_of "$work/$v.stor")" -v r="$(median_of "$work/$v.retr")" \
        'BEGIN { printf "  %-3s FTP STOR 4000 B %8.3f ms, RETR %8.3f ms\n", n, s / 1e6, r / 1e6 }'
done
echo "ratios of the per-round medians:"
report_ratio "HTTP menu page, user-net" "TAP" "$work/u.menu" "$work/t.menu" ">= 0.8"
report_ratio "HTTP $big_size B, user-net" "TAP" "$work/u.big" "$work/t.big" ">= 0.8"
report_ratio "HTTP menu page, user-net" "python3 -m http.server, loopback" "$work/u.menu" "$work/k.menu" ">= 1"
report_ratio "HTTP $big_size B, user-net" "python3 -m http.server, loopback" "$work/u.big" "$work/k.big" ">= 1"
report_ratio "FTP STOR 4000 B time, user-net" "TAP" "$work/u.stor" "$work/t.stor" "<= 1.5"
report_ratio "FTP RETR 4000 B time, user-net" "TAP" "$work/u.retr" "$work/t.retr" "<= 1.5"
echo "idle CPU of the user-mode device over $idle_s s: $idle % of a core (goal under 1 %)"
