#!/usr/bin/env bash
# A fleet of simulated devices on one Linux bridge of this host: for software that talks to many
# devices at once. Each device runs headless on a TAP of its own that belongs to the user who runs
# this script, so the devices need no root; only making and removing the bridge and the TAPs does
# (through sudo when the script is not run as root).
#
# Usage: scripts/fleet.sh up N [OPTIONS]    make the bridge and N TAPs, start N devices
#        scripts/fleet.sh status [OPTIONS]  each device with its address, MAC, process and ping
#        scripts/fleet.sh down [OPTIONS]    stop the devices, remove the TAPs and the bridge
#
# Options (give "status" and "down" the same --dir as "up"):
#   --dir DIR          the fleet folder, one working folder per device in it (default fleet/)
#   --first K          the number of the first device (default 1): devices K .. K+N-1
#   --bridge NAME      the bridge (default kestrel-br0)
#   --address A.B.C.D/23 | none
#                      the host's address on the bridge (default 192.168.0.1/23)
#   --vxlan REMOTE     join the bridge to the fleet bridge of the host REMOTE over VXLAN, so the
#                      devices of both hosts share one Ethernet segment (give the other host a
#                      different --first and --address)
#   --vxlan-id ID      the VXLAN network identifier (default 4242); --vxlan-port PORT (4789);
#                      --vxlan-dev DEV, the adapter that carries it (default: by the route)
#   --dhcp             the devices get their addresses by DHCP: their flash images hold 0.0.0.0
#                      and the factory flags with DHCP on, and a dnsmasq on the bridge hands
#                      each device its fleet address by its MAC (needs dnsmasq and --address)
#   --image FILE       the flash image every device starts from (its pages and settings; the
#                      network parameters are then written into each copy); default
#                      build/web/FLASH_LM3SXXXX.ini when that is built, else an erased flash
#   --build DIR        where simulator_lm3s6965 and kestrel_flash are (default build/)
#   -- ARGS...         (up, last) options for every device's program, e.g. -- --fast
#
# Device k gets MAC 02:4b:53:00:HH:LL (locally administered, HHLL = k) and address
# 192.168.0.(10 + k)/23, continuing into 192.168.1.x past 192.168.0.254 (k from 1 to 490), with
# 192.168.0.1 as gateway and DNS server. Its folder DIR/device-k holds its flash image, its
# output (output.txt) and its process id (pid). KESTREL_PROGRAM picks another board's program (simulator_lm3s8962).
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/network_lib.sh
source "$root/scripts/network_lib.sh"
program="${KESTREL_PROGRAM:-simulator_lm3s6965}"

usage() {
    sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0" >&2
    exit 64
}

fail() {
    echo "fleet: $*" >&2
    exit 1
}

command="${1:-}"
[[ -n "$command" ]] || usage
shift
count=""
if [[ "$command" == up ]]; then
    count="${1:-}"
    [[ "$count" =~ ^[0-9]+$ && "$count" -ge 1 ]] || fail "up needs the number of devices (1 or more)"
    shift
fi
dir="fleet"
first=1
bridge="kestrel-br0"
address="192.168.0.1/23"
vxlan_remote=""
vxlan_id=4242
vxlan_port=4789
vxlan_dev=""
build="$root/build"
image=""
device_args=()
dhcp=0
while (($#)); do
    if [[ "$1" == -- ]]; then
        shift
        device_args=("$@")
        break
    fi
    if [[ "$1" == --dhcp ]]; then
        dhcp=1
        shift
        continue
    fi
    [[ $# -ge 2 ]] || fail "$1 needs a value"
    case "$1" in
        --dir) dir="$2" ;;
        --first) first="$2" ;;
        --bridge) bridge="$2" ;;
        --address) address="$2" ;;
        --vxlan) vxlan_remote="$2" ;;
        --vxlan-id) vxlan_id="$2" ;;
        --vxlan-port) vxlan_port="$2" ;;
        --vxlan-dev) vxlan_dev="$2" ;;
        --build) build="$2" ;;
        --image) image="$2" ;;
        *) fail "unknown option '$1'" ;;
    esac
    shift 2
done
[[ "$first" =~ ^[0-9]+$ && "$first" -ge 1 ]] || fail "--first needs a number from 1"
[[ "$vxlan_id" =~ ^[0-9]+$ && "$vxlan_port" =~ ^[0-9]+$ ]] || fail "--vxlan-id and --vxlan-port take numbers"
[[ "${#bridge}" -le 15 ]] || fail "the bridge name '$bridge' is longer than 15 characters"
[[ "$address" == none ]] || valid_host_address "$address" ||
    fail "--address takes the host's address and prefix length, e.g. 192.168.0.1/23 (four numbers 0 to 255, length 8 to 30), or none; not '$address'"
state="$dir/fleet.conf"

# Device k's MAC, address and TAP.
device_mac() { printf '02:4b:53:00:%02x:%02x' $(($1 >> 8)) $(($1 & 255)); }
device_ip() {
    local n=$((10 + $1))
    ((n < 255)) || n=$((n + 2))  # skip 192.168.0.255 and 192.168.1.0
    echo "192.168.$((n >> 8)).$((n & 255))"
}
device_tap() { echo "kestrel-t$1"; }

# Every device number of the fleet folder, from its state file.
fleet_devices() {
    local k
    for ((k = fleet_first; k < fleet_first + fleet_count; k++)); do echo "$k"; done
}

# Reads the state file as data (never runs it): the known keys, each value checked.
load_state() {
    [[ -f "$state" ]] || fail "no fleet in $dir (scripts/fleet.sh up N makes one)"
    fleet_first="" fleet_count="" fleet_bridge="" fleet_vxlan="" fleet_address=""
    local key value
    while IFS='=' read -r key value; do
        case "$key" in
            fleet_first) fleet_first="$value" ;;
            fleet_count) fleet_count="$value" ;;
            fleet_bridge) fleet_bridge="$value" ;;
            fleet_vxlan) fleet_vxlan="$value" ;;
            fleet_address) fleet_address="$value" ;;
        esac
    done <"$state"
    dir="$(cd "$dir" && pwd)"  # as up wrote it into the dnsmasq command line
    [[ "$fleet_first" =~ ^[0-9]+$ && "$fleet_count" =~ ^[0-9]+$ && "$fleet_bridge" =~ ^[A-Za-z0-9._-]{1,15}$ &&
        "$fleet_vxlan" =~ ^[A-Za-z0-9._-]{0,15}$ ]] || fail "$state is damaged; remove the fleet's interfaces by hand (ip link del)"
}

running() { [[ -f "$1/pid" ]] && kill -0 "$(cat "$1/pid")" 2>/dev/null; }

answers_ping() { ping -n -q -c 1 -W 1 "$1" >/dev/null 2>&1; }

no_ipv6() { as_root sysctl -q -w "net.ipv6.conf.$1.disable_ipv6=1" >/dev/null 2>&1 || true; }

# The application flags of a fresh flash, with DHCP on.
factory_flags_with_dhcp=0x5F

# dnsmasq on the bridge, DHCP only (no DNS), each device's fleet address bound to its MAC.
start_dhcp_server() {
    local hosts=() k
    for ((k = first; k < first + count; k++)); do hosts+=("--dhcp-host=$(device_mac "$k"),$(device_ip "$k")"); done
    as_root dnsmasq --conf-file=/dev/null --port=0 --interface="$bridge" --bind-interfaces --except-interface=lo \
        --dhcp-range=192.168.0.11,192.168.1.254,255.255.254.0,12h --dhcp-authoritative \
        --dhcp-leasefile="$dir/dnsmasq.leases" --pid-file="$dir/dnsmasq.pid" "${hosts[@]}"
}

up() {
    local last=$((first + count - 1)) k
    ((last <= 490)) || fail "device numbers go up to 490 (192.168.1.254); $first + $count - 1 is $last"
    [[ ! -f "$state" ]] || fail "there is a fleet in $dir already (scripts/fleet.sh down --dir $dir removes it)"
    local simulator="$build/$program" tool="$build/kestrel_flash"
    [[ -x "$simulator" && -x "$tool" ]] || fail "no $simulator or $tool (build them: cmake --build $build)"
    ! exists "$bridge" || fail "$bridge exists already"
    for ((k = first; k <= last; k++)); do
        ! exists "$(device_tap "$k")" || fail "$(device_tap "$k") exists already"
    done
    if ((dhcp)); then
        [[ "$address" != none ]] || fail "--dhcp needs the host's --address on the bridge for its DHCP server"
        command -v dnsmasq >/dev/null || fail "--dhcp needs dnsmasq (Debian package dnsmasq-base)"
    fi
    if [[ ! -r /dev/net/tun || ! -w /dev/net/tun ]]; then
        fail "/dev/net/tun is not readable and writable for $(id -un) (a standard system has it at mode 0666: sudo chmod 0666 /dev/net/tun)"
    fi
    local base="${image:-$build/web/FLASH_LM3SXXXX.ini}"
    [[ -z "$image" || -f "$image" ]] || fail "no flash image $image"
    [[ "$base" == /* || ! -f "$base" ]] || base="$(pwd)/$base"
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    state="$dir/fleet.conf"
    local vxlan=""
    [[ -z "$vxlan_remote" ]] || vxlan="kestrel-vx$vxlan_id"
    [[ "${#vxlan}" -le 15 ]] || fail "--vxlan-id $vxlan_id makes the name $vxlan longer than 15 characters"
    # What "down" takes away, written before anything is made.
    cat >"$state" <<EOF
fleet_first=$first
fleet_count=$count
fleet_bridge=$bridge
fleet_vxlan=$vxlan
fleet_address=$address
fleet_dhcp=$dhcp
EOF

    # A step that fails from here on takes away what was made before it (and the state file).
    set -o errtrace
    trap 'trap - ERR; echo "fleet: making the fleet failed; removing what was made" >&2; down >/dev/null 2>&1; rmdir "$dir" 2>/dev/null' ERR
    as_root ip link add "$bridge" type bridge
    no_ipv6 "$bridge"
    if [[ "$address" != none ]]; then
        as_root ip addr add "$address" dev "$bridge"
    fi
    as_root ip link set "$bridge" up
    if [[ -n "$vxlan" ]]; then
        local via=()
        [[ -z "$vxlan_dev" ]] || via=(dev "$vxlan_dev")
        as_root ip link add "$vxlan" type vxlan id "$vxlan_id" remote "$vxlan_remote" dstport "$vxlan_port" "${via[@]}"
        no_ipv6 "$vxlan"
        as_root ip link set "$vxlan" master "$bridge" up
    fi
    ((!dhcp)) || start_dhcp_server
    local user
    user="$(id -u)"
    for ((k = first; k <= last; k++)); do
        local tap folder
        tap="$(device_tap "$k")"
        folder="$dir/device-$k"
        as_root ip tuntap add "$tap" mode tap user "$user"
        no_ipv6 "$tap"
        as_root ip link set "$tap" master "$bridge" up
        mkdir -p "$folder"
        rm -f "$folder/FLASH_LM3SXXXX.ini"
        [[ ! -f "$base" ]] || cp "$base" "$folder/FLASH_LM3SXXXX.ini"
        local ip
        ip="$(device_ip "$k")"
        ((!dhcp)) || ip=0.0.0.0
        "$tool" "$folder/FLASH_LM3SXXXX.ini" set-network --mac "$(device_mac "$k")" --ip "$ip" \
            --mask 255.255.254.0 --gateway 192.168.0.1 --dns 192.168.0.1 >/dev/null
        if ((dhcp)); then
            "$tool" "$folder/FLASH_LM3SXXXX.ini" set-app --flags "$factory_flags_with_dhcp" >/dev/null
        fi
        # A session of its own: a closed terminal or a Ctrl-C of this script does not end it.
        (cd "$folder" && exec setsid "$simulator" --headless --tap "$tap" "${device_args[@]+"${device_args[@]}"}" >output.txt 2>&1 </dev/null) &
        echo $! >"$folder/pid"
    done
    trap - ERR
    echo "fleet: $count devices ($first to $last) on $bridge${vxlan:+, joined to $vxlan_remote over $vxlan}, folders in $dir"
    if [[ "$address" == none ]]; then
        return 0
    fi
    # Wait (about 10 s at the most, 30 s for DHCP) until every device answers a ping.
    local waiting=() deadline=$((SECONDS + 10))
    ((!dhcp)) || deadline=$((SECONDS + 30))
    for ((k = first; k <= last; k++)); do waiting+=("$k"); done
    while ((${#waiting[@]} > 0 && SECONDS < deadline)); do
        local still=()
        for k in "${waiting[@]}"; do
            answers_ping "$(device_ip "$k")" || still+=("$k")
        done
        waiting=("${still[@]+"${still[@]}"}")
        ((${#waiting[@]} == 0)) || sleep 0.5
    done
    if ((${#waiting[@]} > 0)); then
        echo "fleet: devices ${waiting[*]} do not answer ping yet (scripts/fleet.sh status --dir $dir)" >&2
    else
        echo "fleet: every device answers ping"
    fi
}

status() {
    load_state
    local k folder process ping
    printf '%-7s %-13s %-15s %-18s %-8s %s\n' device tap address MAC process ping
    for k in $(fleet_devices); do
        folder="$dir/device-$k"
        process=stopped
        running "$folder" && process=running
        ping="-"
        if [[ "$fleet_address" != none ]]; then
            ping=silent
            answers_ping "$(device_ip "$k")" && ping=answers
        fi
        printf '%-7s %-13s %-15s %-18s %-8s %s\n' "$k" "$(device_tap "$k")" "$(device_ip "$k")" "$(device_mac "$k")" \
            "$process" "$ping"
    done
}

down() {
    load_state
    local k folder
    for k in $(fleet_devices); do
        folder="$dir/device-$k"
        if running "$folder"; then kill -TERM "$(cat "$folder/pid")" 2>/dev/null || true; fi
    done
    # A device saves its flash as it ends; wait for that (at most 5 s each) before the TAPs go.
    for k in $(fleet_devices); do
        folder="$dir/device-$k"
        local tries=0
        while running "$folder" && ((tries < 50)); do
            sleep 0.1
            tries=$((tries + 1))
        done
        if running "$folder"; then kill -KILL "$(cat "$folder/pid")" 2>/dev/null || true; fi
        rm -f "$folder/pid"
        ! exists "$(device_tap "$k")" || as_root ip link del "$(device_tap "$k")"
    done
    if [[ -f "$dir/dnsmasq.pid" ]]; then
        # Only the fleet's own dnsmasq: the one whose command line names this pid file.
        local server
        server="$(head -c 16 "$dir/dnsmasq.pid" | tr -cd 0-9)"
        if [[ -n "$server" ]] && tr '\0' ' ' <"/proc/$server/cmdline" 2>/dev/null | grep -qF -- "--pid-file=$dir/dnsmasq.pid"; then
            as_root kill -TERM "$server" 2>/dev/null || true
        fi
        as_root rm -f "$dir/dnsmasq.pid"
    fi
    [[ -z "$fleet_vxlan" ]] || ! exists "$fleet_vxlan" || as_root ip link del "$fleet_vxlan"
    ! exists "$fleet_bridge" || as_root ip link del "$fleet_bridge"
    rm -f "$state"
    echo "fleet: stopped and removed (the device folders stay in $dir)"
}

case "$command" in
    up) up ;;
    status) status ;;
    down) down ;;
    *) usage ;;
esac
