#!/usr/bin/env bash
# A host-only test network for the simulator: a veth pair whose host end has 192.168.0.1/23 and
# whose other end (no address) is handed to the simulator with --interface; or, with --tap, a
# TAP that belongs to the user who runs this script, 192.168.0.1/23 on its host side, which that
# user's simulator attaches to with --tap, without root. Nothing is bridged or routed to any
# other network; the device is reachable from this host only.
#
# Usage: scripts/host-network.sh up   [HOST_END [SIMULATOR_END]]   (default kestrel0 kestrel1)
#        scripts/host-network.sh down [HOST_END]
#        scripts/host-network.sh status [HOST_END [SIMULATOR_END]]
#        scripts/host-network.sh up|down|status --tap [TAP]        (default kestrel-tap0)
#
# Needs root (run through sudo otherwise). "up" refuses to start when 192.168.0.0/23 is already
# in use on this host, since the test network would then hide that network.
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

command="${1:-}"
tap_mode=0
if [[ "${2:-}" == --tap ]]; then
    tap_mode=1
    host_end="${3:-kestrel-tap0}"
    sim_end="$host_end"
else
    host_end="${2:-kestrel0}"
    sim_end="${3:-kestrel1}"
fi
host_address="192.168.0.1/23"
broadcast="192.168.1.255"

usage() {
    sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0" >&2
    exit 64
}

# shellcheck source=scripts/network_lib.sh
source "$(cd "$(dirname "$0")" && pwd)/network_lib.sh"

tap_up() {
    # The TAP belongs to whoever runs this script (the user behind sudo when run through it).
    local owner="${SUDO_USER:-$(id -un)}"
    as_root ip tuntap add "$host_end" mode tap user "$owner"
    as_root sysctl -q -w "net.ipv6.conf.$host_end.disable_ipv6=1" >/dev/null 2>&1 || true
    as_root ip addr add "$host_address" broadcast "$broadcast" dev "$host_end"
    as_root ip link set "$host_end" up
    cat <<EOF
Test network up: TAP $host_end ($host_address on this host's side), belonging to $owner.
Start the device on it as $owner, without sudo, with the default image (its pages, 192.168.0.3):
  scripts/run.sh --tap $host_end
  ping 192.168.0.3; curl http://192.168.0.3/
Remove it with: scripts/host-network.sh down --tap $host_end
EOF
    if [[ "$(stat -c %a /dev/net/tun 2>/dev/null)" != 666 ]]; then
        echo "Note: /dev/net/tun has mode $(stat -c %a /dev/net/tun 2>/dev/null) here; users open it only at mode 0666 (sudo chmod 0666 /dev/net/tun)."
    fi
}

up() {
    if exists "$host_end" || exists "$sim_end"; then
        echo "host-network: $host_end or $sim_end exists already (scripts/host-network.sh down removes it)" >&2
        exit 1
    fi
    local busy
    busy="$(interfaces_in_prefix "$host_address" "$host_end" "$sim_end")"
    if [[ -n "$busy" ]]; then
        echo "host-network: 192.168.0.0/23 is in use on this host (on: $(echo $busy)); not creating the test network" >&2
        exit 1
    fi
    if ((tap_mode)); then
        tap_up
        return 0
    fi
    as_root ip link add "$host_end" type veth peer name "$sim_end"
    # No IPv6 on the simulator's end: the host would otherwise send its own traffic there.
    as_root sysctl -q -w "net.ipv6.conf.$sim_end.disable_ipv6=1" >/dev/null 2>&1 || true
    as_root ip addr add "$host_address" broadcast "$broadcast" dev "$host_end"
    # The device must see finished checksums.
    as_root ethtool -K "$host_end" tx off >/dev/null
    as_root ethtool -K "$sim_end" tx off >/dev/null
    as_root ip link set "$sim_end" up
    as_root ip link set "$host_end" up
    cat <<EOF
Test network up: $host_end ($host_address) <-> $sim_end (for the simulator).
Start the device on $sim_end with the default image (its pages, 192.168.0.3):
  scripts/run.sh --interface $sim_end
  ping 192.168.0.3; curl http://192.168.0.3/
Remove it with: scripts/host-network.sh down $host_end
EOF
}

down() {
    if ! exists "$host_end"; then
        echo "host-network: no $host_end here, nothing to remove"
        return 0
    fi
    as_root ip link del "$host_end"  # takes its peer with it (a TAP goes alone)
    echo "Test network $host_end removed."
}

status() {
    if exists "$host_end"; then
        ip -brief addr show dev "$host_end"
        if ((!tap_mode)) && exists "$sim_end"; then ip -brief link show dev "$sim_end"; fi
    else
        echo "no test network ($host_end does not exist)"
    fi
}

case "$command" in
    up) up ;;
    down) down ;;
    status) status ;;
    *) usage ;;
esac
