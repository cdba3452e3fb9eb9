#!/usr/bin/env bash
# Installs what is needed, builds the program into build/ and runs it in the working folder
# run/ (where its flash file FLASH_LM3SXXXX.ini stays between runs, and where the board picture
# lm3sxxxx.bmp is placed). With a display (DISPLAY or WAYLAND_DISPLAY set) the program opens its
# window, otherwise it runs headless. The program runs with --restart: a reset of the simulated
# device starts the firmware again instead of ending the program.
#
# Usage: scripts/run.sh [--address A.B.C.D/L] [PROGRAM OPTIONS]   the device on a host-only network
#                                                                 (or, without root, user-mode)
#        scripts/run.sh --user-net [PROGRAM OPTIONS]              the device behind the program's NAT
#        scripts/run.sh --interface NAME [PROGRAM OPTIONS]        the device on the LAN of adapter NAME
#        scripts/run.sh --tap NAME [PROGRAM OPTIONS]              the device on a TAP of yours
#        scripts/run.sh --no-network [PROGRAM OPTIONS]            the device on no network
#        scripts/run.sh --down                                    removes the host-only network
#        scripts/run.sh --help                                    prints this
#
# Options of the script:
#   --address A.B.C.D/L  the host's side of the host-only network (default 192.168.0.1/23); the
#                        device gets the network's third address (10.23.0.1/23: the device at
#                        10.23.0.3). For when 192.168.0.0/23 is taken on this host.
#   --interface NAME     the device on the LAN of host adapter NAME (packet capture; the program
#                        gets cap_net_raw,cap_net_admin through sudo once per build when not root)
#   --tap NAME           the device on an existing TAP NAME; the script makes no network
#   --user-net           the device behind the program's own NAT (user-mode network, no root, no
#                        TAP): 10.0.2.0/24, the device at 10.0.2.15, reached through forwards
#                        on this host's 127.0.0.1: 8080 to its web server (http://127.0.0.1:8080/),
#                        2121 to its FTP server, and each passive FTP port it offers to the
#                        same port (clients use the control connection's address: lftp needs
#                        set ftp:ignore-pasv-address yes). A forward port that is taken on this
#                        host stops the program (status 64).
#   --no-network         the device on no network
#   --down               removes the host-only network made by this script; the flash file stays
#   -h, --help           prints this and does nothing else
# Every other argument goes to the program (--headless, --ticks N, --control PATH, ...).
#
# The host-only network is a TAP (kestrel-tap0) that belongs to the user who runs this script,
# with 192.168.0.1/23 on this host's side; it is made once and kept for later runs, until --down.
# The script uses it when that asks for no password: as root, when the TAP is there and ready
# (made before, with its address, up), or when sudo needs no password. Otherwise it says so in
# its first lines and uses the user-mode network instead (as --user-net); --address asks for the
# TAP whatever that takes (sudo may ask for a password then). A first run installs the default flash image (the device's own
# pages and settings). Once the device runs and has an address (its own or one leased by DHCP),
# the script prints where to reach it, as the device reports it over its control socket
# (control.sock in the run folder, or the program's --control PATH).
#
# Environment:
#   KESTREL_PROGRAM    another board's program (default simulator_lm3s6965), e.g.
#                      KESTREL_PROGRAM=simulator_lm3s1968 scripts/run.sh
#   KESTREL_BUILD_DIR  the build folder (default build/)
#   KESTREL_RUN_DIR    the working folder (default run/)
#   KESTREL_PREBUILT=1 takes the programs built there as they are (no set-up, no build)
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens; after "--" an
# argument is the program's.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/network_lib.sh
source "$root/scripts/network_lib.sh"
program="${KESTREL_PROGRAM:-simulator_lm3s6965}"
build="${KESTREL_BUILD_DIR:-$root/build}"
run_dir="${KESTREL_RUN_DIR:-$root/run}"
jobs="$(nproc 2>/dev/null || echo 2)"
tap=kestrel-tap0
default_address=192.168.0.1/23

say() { echo "run.sh: $*" >&2; }
fail() {
    say "$*"
    exit 1
}

network=tap  # tap: the host-only TAP; interface: --interface; own: --tap NAME; none: --no-network;
             # user: --user-net (or the host-only TAP's stand-in when it needs a password)
address=""   # --address: the host's side of the host-only network
http_port=8080 ftp_port=2121  # the user-mode network's forwards on 127.0.0.1
interface=""
tap_name=""  # --tap NAME
control=""   # --control PATH: the program's control socket (else control.sock in the run folder)
down=0
args=()
while (($#)); do
    case "$1" in
        --down) down=1 ;;
        --no-network) network=none args+=("$1") ;;
        --user-net) network=user ;;
        --address | --interface | --tap | --control)
            [[ $# -ge 2 && -n "$2" ]] || fail "$1 needs a value"
            case "$1" in
                --address) address="$2" ;;
                --interface) network=interface interface="$2" args+=("$1" "$2") ;;
                --tap) network=own tap_name="$2" args+=("$1" "$2") ;;
                --control) control="$2" args+=("$1" "$2") ;;
            esac
            shift
            ;;
        --address=* | --interface=* | --tap=* | --control=*)
            case "$1" in
                --address=*) address="${1#*=}" ;;
                --interface=*) network=interface interface="${1#*=}" args+=("$1") ;;
                --tap=*) network=own tap_name="${1#*=}" args+=("$1") ;;
                --control=*) control="${1#*=}" args+=("$1") ;;
            esac
            ;;
        *) args+=("$1") ;;
    esac
    shift
done

state="$run_dir/network.conf"

# Reads the state file as data: the TAP this script made and the host's address on it.
made_tap="" made_address=""
if [[ -f "$state" ]]; then
    while IFS='=' read -r key value; do
        case "$key" in
            tap) [[ "$value" =~ ^[A-Za-z0-9._-]{1,15}$ ]] && made_tap="$value" ;;
            address) valid_host_address "$value" && made_address="$value" ;;
        esac
    done <"$state"
fi

if ((down)); then
    if [[ -z "$made_tap" ]]; then
        say "no host-only network made by scripts/run.sh here, nothing to remove"
        exit 0
    fi
    ! exists "$made_tap" || as_root ip link del "$made_tap"
    rm -f "$state"
    say "removed the host-only network (TAP $made_tap); the flash file stays in $run_dir"
    exit 0
fi

[[ -z "$address" || "$network" == tap ]] || fail "--address is for the host-only network, not with --interface, --tap, --user-net or --no-network"

# True when the host-only TAP can be used without a password prompt: as root, with sudo that
# asks for none, or with the TAP there as the last run left it (this user's, its address, up).
tap_ready() {
    [[ "$(id -u)" -ne 0 ]] || return 0
    sudo -n true >/dev/null 2>&1 && return 0
    local want="${address:-${made_address:-$default_address}}"
    exists "$tap" || return 1
    local details owner
    details="$(ip -d link show dev "$tap")"
    [[ "$details" == *"tun type tap"* ]] || return 1
    owner="$(sed -n 's/.* user \([^ ]*\).*/\1/p' <<<"$details")"
    [[ "$owner" == "$(id -un)" || "$owner" == "$(id -u)" ]] || return 1
    ip -o link show dev "$tap" | grep -q '[<,]UP[,>]' || return 1
    ip -4 -o addr show dev "$tap" | awk '{ print $4 }' | grep -qxF "$want" || return 1
    [[ -r /dev/net/tun && -w /dev/net/tun ]]
}
if [[ "$network" == tap && -z "$address" ]] && ! tap_ready; then
    network=user
    say "network: the user-mode network (--user-net), since the host-only TAP $tap would need sudo with a"
    say "  password here (not root, the TAP not made yet or not ready); scripts/run.sh --address A.B.C.D/L makes it"
elif [[ "$network" == user ]]; then
    say "network: the user-mode network (--user-net), as asked"
elif [[ "$network" == tap ]]; then
    say "network: the host-only TAP $tap (no password needed here)"
fi
[[ -n "$address" ]] || address="${made_address:-$default_address}"
valid_host_address "$address" || fail "--address takes the host's address and prefix length, e.g. 10.23.0.1/23 (four numbers 0 to 255, length 8 to 30), not '$address'"

if [[ "${KESTREL_PREBUILT:-0}" != 1 ]]; then
    # Installing and building report on stderr, so that stdout carries only the program's lines.
    "$root/scripts/setup.sh" >&2
    cmake -S "$root" -B "$build" >&2
    cmake --build "$build" -j "$jobs" --target "$program" board_picture web_flash_image >&2
fi
mkdir -p "$run_dir"
cd "$run_dir"
run_dir="$PWD"
state="$run_dir/network.conf"
# The window shows the board picture from its working folder.
cp "$build/lm3sxxxx.bmp" lm3sxxxx.bmp
flash_tool="$build/kestrel_flash"
has_ethernet=1
[[ "$program" != simulator_lm3s1968 ]] || has_ethernet=0
# A first run starts from the default flash image: the device's own pages and the default
# parameters. A flash file already there (settings saved by the device) is kept.
fresh=0
if [[ ! -e FLASH_LM3SXXXX.ini ]] && ((has_ethernet)); then
    cp "$build/web/FLASH_LM3SXXXX.ini" FLASH_LM3SXXXX.ini
    fresh=1
    say "installed the default flash image into $run_dir"
fi
((has_ethernet)) || network=none

# The host-only network: the host's side at $address, the device at the network's third
# address, the host as its gateway and DNS server.
host_ip="${address%/*}"
length="${address#*/}"
mask_number=$(prefix_mask "$length")
network_number=$(($(ipv4_number "$host_ip") & mask_number))
device_ip=$(ipv4_text $((network_number + 3)))
network_text="$(ipv4_text "$network_number")/$length"

make_tap() {
    local user
    user="$(id -un)"
    if exists "$tap"; then
        local details owner
        details="$(ip -d link show dev "$tap")"
        [[ "$details" == *"tun type tap"* ]] || fail "$tap exists and is no TAP (sudo ip link del $tap removes it)"
        owner="$(sed -n 's/.* user \([^ ]*\).*/\1/p' <<<"$details")"
        if [[ "$owner" != "$user" && "$owner" != "$(id -u)" && "$(id -u)" -ne 0 ]]; then
            fail "$tap belongs to another user (${owner:-nobody}); remove it (sudo ip link del $tap) or use --tap NAME with a TAP of yours"
        fi
    fi
    if [[ "$host_ip" == "$device_ip" ]]; then
        fail "--address $address is the device's own address; give the host another one, e.g. $(ipv4_text $((network_number + 1)))/$length"
    fi
    local busy
    busy="$(interfaces_in_prefix "$address" "$tap")"
    if [[ -n "$busy" ]]; then
        say "$network_text is in use on this host (on: ${busy//$'\n'/ }), so the device cannot have a host-only network there."
        say "Choose another network for it, e.g.: scripts/run.sh --address 10.23.0.1/23 (the host's side; the device"
        say "is then at 10.23.0.3), or put it on a LAN with --interface NAME, or run it with --no-network."
        exit 1
    fi
    if ! exists "$tap"; then
        say "making the host-only network: TAP $tap for $user, $address on this host's side (kept for later runs; scripts/run.sh --down removes it)"
        as_root ip tuntap add "$tap" mode tap user "$user"
        as_root sysctl -q -w "net.ipv6.conf.$tap.disable_ipv6=1" >/dev/null 2>&1 || true
    fi
    # What --down takes away, written as soon as the TAP is there.
    printf 'tap=%s\naddress=%s\n' "$tap" "$address" >"$state"
    local current
    for current in $(ip -4 -o addr show dev "$tap" | awk '{ print $4 }'); do
        [[ "$current" == "$address" ]] || as_root ip addr del "$current" dev "$tap"
    done
    if ! ip -4 -o addr show dev "$tap" | awk '{ print $4 }' | grep -qxF "$address"; then
        as_root ip addr add "$address" broadcast "$(ipv4_text $((network_number | (~mask_number & 0xFFFFFFFF))))" dev "$tap"
    fi
    # Up already on later runs (flags <...,UP,...>): no sudo then.
    if ! ip -o link show dev "$tap" | grep -q '[<,]UP[,>]'; then as_root ip link set "$tap" up; fi
    if [[ "$(id -u)" -ne 0 && ( ! -r /dev/net/tun || ! -w /dev/net/tun ) ]]; then
        fail "/dev/net/tun is not readable and writable for $user (a standard system has it at mode 0666: sudo chmod 0666 /dev/net/tun)"
    fi
}

# The device's stored address: "IP A.B.C.D" of show-network, empty when it cannot be read.
stored_ip() { "$flash_tool" FLASH_LM3SXXXX.ini show-network 2>/dev/null | sed -n 's/.* IP \([0-9.]*\),.*/\1/p'; }
# False only for a fixed address outside the network: none (0.0.0.0, a device that asks DHCP)
# and one that cannot be read stay as they are.
in_network() { # ADDRESS NETWORK-NUMBER MASK-NUMBER
    [[ -z "$1" || "$1" == 0.0.0.0 ]] && return 0
    valid_host_address "$1/24" || return 0
    (($(($(ipv4_number "$1") & $3)) == $2))
}

case "$network" in
    user)
        # The NAT's network is 10.0.2.0/24: a device stored outside it gets 10.0.2.15 (DHCP, when
        # on, hands out the same address).
        current="$(stored_ip)"
        if ! in_network "$current" "$(ipv4_number 10.0.2.0)" "$(prefix_mask 24)"; then
            "$flash_tool" FLASH_LM3SXXXX.ini set-network --ip 10.0.2.15 --mask 255.255.255.0 \
                --gateway 10.0.2.2 --dns 10.0.2.3 >/dev/null
            say "the device's address is now 10.0.2.15 in the user-mode network (it was ${current:-unknown})"
        fi
        args=(--user-net --forward "tcp:127.0.0.1:$http_port:80" --forward-ftp "127.0.0.1:$ftp_port"
            "${args[@]+"${args[@]}"}")
        where="the user-mode network 10.0.2.0/24"
        ;;
    tap)
        make_tap
        # The device's address on that network: written into a fresh image, or when --address
        # moves the network; otherwise the flash keeps what the device saved.
        if [[ "$fresh" == 1 && "$address" != "$default_address" ]] || [[ "$address" != "${made_address:-$default_address}" ]] ||
            ! in_network "$(stored_ip)" "$network_number" "$mask_number"; then
            "$flash_tool" FLASH_LM3SXXXX.ini set-network --ip "$device_ip" --mask "$(ipv4_text "$mask_number")" \
                --gateway "$host_ip" --dns "$host_ip" >/dev/null
        fi
        args=(--tap "$tap" "${args[@]+"${args[@]}"}")
        where="the host-only network of TAP $tap (this host: $address)"
        ;;
    interface)
        if [[ "$(id -u)" -ne 0 ]] && ! getcap "$build/$program" 2>/dev/null | grep -q cap_net_raw; then
            say "capturing on $interface needs the capabilities cap_net_raw,cap_net_admin for $build/$program (once per build, through sudo)"
            as_root setcap cap_net_raw,cap_net_admin=eip "$build/$program"
        fi
        where="the LAN of adapter $interface"
        ;;
    own) where="TAP $tap_name" ;;
    *) where="" ;;
esac

# Where to reach the device is printed once the running device has an address (a fixed one or
# a lease), as it reports it over its control socket, and again when it changes; a program that
# does not start (another one holds this folder) prints none. The watcher ends with the program,
# which takes this script's process id; started from a subshell, it is no child of the program.
if [[ -n "$where" ]]; then
    if [[ -z "$control" ]]; then
        control=control.sock
        args=(--control "$control" "${args[@]+"${args[@]}"}")
    fi
    forwards=()
    [[ "$network" != user ]] || forwards=(--forwards "$http_port" "$ftp_port")
    (/usr/bin/python3 "$root/scripts/device_address.py" "$control" "$$" "$where" "${forwards[@]+"${forwards[@]}"}" \
        </dev/null >/dev/null &)
fi
# A reset of the device (new network settings, a scheduled reset) starts it again.
exec "$build/$program" --restart "${args[@]+"${args[@]}"}"
