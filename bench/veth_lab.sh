# Shared by the network benchmarks (sourced, not run): the checks before a run and the two
# namespaces A and B joined by one veth pair that a benchmark makes and deletes itself. No
# frame leaves them.
#
# Usage: . bench/veth_lab.sh   (in a network benchmark script)
#
#   lab_require NAME PROGRAM...   exits unless root and every PROGRAM (a path or a command) is there
#   lab_init TAG                  sets ns_a, ns_b and work (a fresh folder)
#   make_pair                     a fresh pair: veth "$tag"p in A with 192.168.0.1/23, "$tag"d in B
#   make_tap                      fresh namespaces and a TAP "$tag"t in A with 192.168.0.1/23, for a
#                                 simulator run in A with --tap
#   in_a / in_b CMD...            runs CMD in A or B
#   wait_for_device               waits (at most about 5 s) until 192.168.0.3 answers a ping from A
#   lab_pid                       a background program's pid (the simulator): lab_stop ends it
#   lab_cleanup                   ends lab_pid, deletes the namespaces and the folder (the EXIT trap)
#   cpu_ns PID...                 nanoseconds the processes' threads have run so far (schedstat)
#
# Several variants side by side, each in namespaces of its own for the whole run (V: a short
# name, a letter or two; interface names are "$tag" V and one letter):
#   variant_pair V                namespaces "$tag-V-a" and "$tag-V-b" joined by veth "$tag"Vp
#                                 (A, 192.168.0.1/23) and "$tag"Vd (B)
#   variant_tap V                 namespace "$tag-V-a" with a TAP "$tag"Vt, 192.168.0.1/23
#   variant_ns V a|b              prints the namespace's name
#   in_variant V a|b CMD...       runs CMD there
#   variant_start V a|b DIR CMD...
#                                 starts CMD there in the background in folder DIR, output to
#                                 "$work"/V.out; lab_cleanup ends it
#   variant_wait V                waits (at most about 5 s) until 192.168.0.3 answers from V's A
#
# Where the programs run (lab_placement sets client_pin and server_pin, commands to put before a
# program): the clients (ping, curl, ftplib) on CPU 1 and every server (the kernel's reference
# server, the devices, the bare responders) on CPUs 2 and 3, the same for every variant, so that
# no variant gains or loses by where the scheduler happens to put it (on a virtual machine two
# CPUs may be threads of one core or cores far apart). KESTREL_BENCH_CPU=N puts clients and
# servers all on CPU N; KESTREL_BENCH_CPU=any, or fewer than four CPUs, leaves it to the scheduler.
# placement_note prints it for a benchmark's heading.

# Run rather than sourced: --help and -h print the comment above, anything else is a mistake.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    case "${1:-}" in
        -h | --help) sed -n '1,/^[^#]\|^$/{/^# shellcheck/d; s/^# \{0,1\}//p}' "$0"; exit 0 ;;
        *) sed -n '1,/^[^#]\|^$/{/^# shellcheck/d; s/^# \{0,1\}//p}' "$0" >&2; exit 64 ;;
    esac
fi

lab_require() {
    local name="$1" program
    shift
    for program in "$@"; do
        if [[ "$program" == */* ]]; then
            if [[ ! -x "$program" ]]; then
                echo "$name: no $program (build it first: cmake --build $(dirname "$program"))" >&2
                exit 1
            fi
        elif ! command -v "$program" >/dev/null; then
            echo "$name: the program '$program' is not installed (scripts/setup.sh installs it)" >&2
            exit 1
        fi
    done
    if [[ "$(id -u)" -ne 0 ]]; then
        echo "$name: needs root (network namespaces, packet capture)" >&2
        exit 1
    fi
}

lab_placement() {
    client_pin=()
    server_pin=()
    case "${KESTREL_BENCH_CPU:-}" in
    any) ;;
    "")
        if (($(nproc) >= 4)); then
            client_pin=(taskset -c 1)
            server_pin=(taskset -c 2,3)
        fi
        ;;
    *)
        client_pin=(taskset -c "$KESTREL_BENCH_CPU")
        server_pin=("${client_pin[@]}")
        ;;
    esac
}

placement_note() {
    if ((${#client_pin[@]} == 0)); then
        echo ", on CPUs the scheduler chose"
    elif [[ "${client_pin[*]}" == "${server_pin[*]}" ]]; then
        echo ", all on CPU ${client_pin[2]}"
    else
        echo ", clients on CPU ${client_pin[2]}, servers on CPUs ${server_pin[2]}"
    fi
}

lab_init() {
    tag="$1"
    ns_a="$tag-a"
    ns_b="$tag-b"
    work="$(mktemp -d)"
    lab_pid=""
    lab_pids=()
    lab_namespaces=()
}

cpu_ns() {
    local total=0 ran pid task
    for pid in "$@"; do
        for task in /proc/"$pid"/task/*; do
            read -r ran _ < "$task/schedstat" 2>/dev/null || continue
            total=$((total + ran))
        done
    done
    echo "$total"
}

lab_stop() {
    if [[ -n "${lab_pid:-}" ]]; then
        kill "$lab_pid" 2>/dev/null || true
        wait "$lab_pid" 2>/dev/null || true
        lab_pid=""
    fi
}

lab_cleanup() {
    lab_stop
    local pid ns
    for pid in "${lab_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${lab_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    for ns in "${lab_namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    ip netns del "$ns_a" 2>/dev/null || true
    ip netns del "$ns_b" 2>/dev/null || true
    rm -rf "$work"
}

in_a() { ip netns exec "$ns_a" "$@"; }
in_b() { ip netns exec "$ns_b" "$@"; }

wait_for_device() {
    local _
    for _ in $(seq 50); do
        in_a ping -n -q -c 1 -W 1 192.168.0.3 >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 0
}

fresh_namespaces() {
    ip netns del "$ns_a" 2>/dev/null || true
    ip netns del "$ns_b" 2>/dev/null || true
    ip netns add "$ns_a"
    ip netns add "$ns_b"
    local ns
    for ns in "$ns_a" "$ns_b"; do
        ip netns exec "$ns" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 >/dev/null
    done
}

make_tap() {
    fresh_namespaces
    in_a ip tuntap add "${tag}t" mode tap
    in_a ip addr add 192.168.0.1/23 broadcast 192.168.1.255 dev "${tag}t"
    in_a ip link set "${tag}t" up
}

make_pair() {
    fresh_namespaces
    ip link add "${tag}p" netns "$ns_a" type veth peer name "${tag}d" netns "$ns_b"
    in_a ip addr add 192.168.0.1/23 broadcast 192.168.1.255 dev "${tag}p"
    # Checksums are finished in software, or the device would see frames with unfinished ones.
    in_a ethtool -K "${tag}p" tx off >/dev/null
    in_b ethtool -K "${tag}d" tx off >/dev/null
    in_a ip link set "${tag}p" up
    in_b ip link set "${tag}d" up
}

variant_ns() { echo "$tag-$1-$2"; }
in_variant() {
    local ns
    ns="$(variant_ns "$1" "$2")"
    shift 2
    ip netns exec "$ns" "$@"
}

# A fresh namespace of the variant, recorded for lab_cleanup.
variant_namespace() {
    ip netns del "$1" 2>/dev/null || true
    ip netns add "$1"
    lab_namespaces+=("$1")
    ip netns exec "$1" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 >/dev/null
}

variant_pair() {
    local v="$1" a b
    a="$(variant_ns "$v" a)"
    b="$(variant_ns "$v" b)"
    variant_namespace "$a"
    variant_namespace "$b"
    ip link add "${tag}${v}p" netns "$a" type veth peer name "${tag}${v}d" netns "$b"
    ip netns exec "$a" ip addr add 192.168.0.1/23 broadcast 192.168.1.255 dev "${tag}${v}p"
    # Checksums are finished in software, or the device would see frames with unfinished ones.
    ip netns exec "$a" ethtool -K "${tag}${v}p" tx off >/dev/null
    ip netns exec "$b" ethtool -K "${tag}${v}d" tx off >/dev/null
    ip netns exec "$a" ip link set "${tag}${v}p" up
    ip netns exec "$b" ip link set "${tag}${v}d" up
}

variant_tap() {
    local v="$1" a
    a="$(variant_ns "$v" a)"
    variant_namespace "$a"
    ip netns exec "$a" ip tuntap add "${tag}${v}t" mode tap
    ip netns exec "$a" ip addr add 192.168.0.1/23 broadcast 192.168.1.255 dev "${tag}${v}t"
    ip netns exec "$a" ip link set "${tag}${v}t" up
}

# `ip netns exec` and taskset replace themselves by CMD, so the pid recorded is CMD's own.
variant_start() {
    local ns dir="$3" out="$work/$1.out"
    ns="$(variant_ns "$1" "$2")"
    shift 3
    (cd "$dir" && exec ip netns exec "$ns" "$@" >"$out" 2>&1) &
    lab_pids+=($!)
}

variant_wait() {
    local _
    for _ in $(seq 50); do
        in_variant "$1" a ping -n -q -c 1 -W 1 192.168.0.3 >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 0
}

# A working folder with the device's flash image (MAC 02:00:00:00:00:03, 192.168.0.3/23); prints
# its path.
device_folder() {
    local dir="$work/$1"
    mkdir -p "$dir"
    "$tool" "$dir/FLASH_LM3SXXXX.ini" set-network --mac 02:00:00:00:00:03 --ip 192.168.0.3 --mask 255.255.254.0 \
        --gateway 192.168.0.1 >/dev/null
    echo "$dir"
}
