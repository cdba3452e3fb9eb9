#!/usr/bin/env bash
# Installs what building and testing the simulator needs (Debian packages). Does nothing when
# everything is there already; otherwise runs apt-get update and apt-get install, as root or
# through sudo. KESTREL_SKIP_APT_UPDATE=1 skips the update (for a caller that has just run it).
#
# Usage: scripts/setup.sh
set -euo pipefail
# --help and -h print the comment above (the usage) and nothing else happens.
for argument; do case "$argument" in -h | --help) sed -n '2,/^[^#]\|^$/s/^# \{0,1\}//p' "$0"; exit 0 ;; --) break ;; esac; done

packages=(
    cmake make g++            # the build
    libgtest-dev libgmock-dev googletest  # the tests
    libbenchmark-dev          # the benchmarks
    qt6-base-dev              # the desktop window (Qt 6 Widgets) and its gui tests
    fonts-dejavu-core         # a font for the window's text, also offscreen
    xvfb xauth                # a virtual display for bench/idle_cpu.sh and screenshots
    x11-apps netpbm           # xwd and the PNG conversion of scripts/screenshots.sh
    libpcap-dev               # the packet-capture bridge to a host network adapter
    libslirp-dev              # the user-mode network (--user-net): a NAT in the program, no root
    nlohmann-json3-dev        # the control socket's JSON parsing
    python3-pytest            # the Python client's tests and the examples (pytest)
    python3-pytest-xdist python3-venv python3-pip  # the examples four at a time (pytest -n 4); the
                              # client installed from the tree into a venv without a package index
    iproute2 ethtool iputils-ping arping  # the network tests, scripts/host-network.sh, bench/
    libcap2-bin               # setcap and getcap: scripts/run.sh --interface without root
    curl chromium             # the HTTP network tests (curl, headless Chromium) and bench/
    apache2-utils hping3 python3-scapy  # the HTTP network tests' busy and hostile peers (ab, a SYN
                              # flood, forged resets)
    python3-aiosmtpd          # the e-mail network tests' mail server (with dnsmasq as DNS server)
    python3-scapy             # the DNS network tests' attacker (forged answers)
    lftp python3-pyftpdlib    # the FTP network tests (lftp; ftplib is Python's own) and bench/
    dnsmasq-base              # the DHCP and e-mail network tests' DHCP and DNS server
    udhcpc                    # busybox's DHCP client: the DHCP network tests' comparison
    samba-common-bin          # nmblookup for the NetBIOS network tests
    tshark                    # reads the capture files of --capture in the replay tests
    clang libfuzzer-14-dev    # the fuzz targets (scripts/fuzz.sh, bench/fuzz.sh)
    picocom                   # the serial console test: a terminal program on the --serial pty
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done
if ((${#missing[@]} == 0)); then
    exit 0
fi

sudo=()
if [[ "$(id -u)" -ne 0 ]]; then
    sudo=(sudo)
fi
# Non-interactive: tshark's package would otherwise ask whether users may capture.
export DEBIAN_FRONTEND=noninteractive
if [[ "${KESTREL_SKIP_APT_UPDATE:-0}" != 1 ]]; then
    "${sudo[@]}" apt-get update
fi
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
