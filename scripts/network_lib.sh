# shellcheck shell=bash
# Helpers of the network scripts (run.sh, host-network.sh, fleet.sh), sourced by them: root
# through sudo, and the checks of a host address before anything is made with it.
#
# Usage: source scripts/network_lib.sh   (in run.sh, host-network.sh or fleet.sh)

# Run rather than sourced: --help and -h print the comment above, anything else is a mistake.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    case "${1:-}" in
        -h | --help) sed -n '1,/^[^#]\|^$/{/^# shellcheck/d; s/^# \{0,1\}//p}' "$0"; exit 0 ;;
        *) sed -n '1,/^[^#]\|^$/{/^# shellcheck/d; s/^# \{0,1\}//p}' "$0" >&2; exit 64 ;;
    esac
fi

as_root() {
    if [[ "$(id -u)" -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

exists() { ip link show dev "$1" >/dev/null 2>&1; }

# An IPv4 address as a number; the caller has checked the text.
ipv4_number() {
    local IFS=.
    # shellcheck disable=SC2086
    set -- $1
    echo $((($1 << 24) | ($2 << 16) | ($3 << 8) | $4))
}

ipv4_text() { echo "$((($1 >> 24) & 255)).$((($1 >> 16) & 255)).$((($1 >> 8) & 255)).$(($1 & 255))"; }

# True for A.B.C.D/L: four numbers from 0 to 255 and a prefix length from 8 to 30.
valid_host_address() {
    [[ "$1" =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})/([0-9]{1,2})$ ]] || return 1
    local i
    for i in 1 2 3 4; do ((10#${BASH_REMATCH[i]} <= 255)) || return 1; done
    ((10#${BASH_REMATCH[5]} >= 8 && 10#${BASH_REMATCH[5]} <= 30))
}

prefix_mask() { echo $(((0xFFFFFFFF << (32 - $1)) & 0xFFFFFFFF)); }

# True when the prefixes A.B.C.D/L and E.F.G.H/M share an address.
prefixes_overlap() {
    local a=${1%/*} al=${1#*/} b=${2%/*} bl=${2#*/}
    [[ "$1" == */* ]] || al=32
    [[ "$2" == */* ]] || bl=32
    local length=$((al < bl ? al : bl)) mask=0
    ((length == 0)) || mask=$(prefix_mask "$length")
    ((($(ipv4_number "$a") & mask) == ($(ipv4_number "$b") & mask)))
}

# Prints the interfaces, other than those named after the prefix, that hold an address or a
# route (the default route aside) inside the prefix.
interfaces_in_prefix() {
    local prefix="$1" dev address
    shift
    {
        ip -4 -o addr show | awk '{ print $2, $4 }' | while read -r dev address; do
            ! prefixes_overlap "$address" "$prefix" || echo "$dev"
        done
        ip -4 route show | awk '$1 != "default" { for (i = 1; i < NF; i++) if ($i == "dev") print $(i + 1), $1 }' |
            while read -r dev address; do
                ! prefixes_overlap "$address" "$prefix" || echo "$dev"
            done
    } | { if (($#)); then grep -vxF "${@/#/-e}"; else cat; fi; } | sort -u || true
}
