#!/usr/bin/python3
"""Prints where to reach a running device, read from the device itself: its address as the
status of its control socket gives it, once it has one (a fixed address, or one leased by
DHCP), and again whenever it changes (new settings, a new lease after a reset). Until then it
prints nothing. Ends when the program PID ends; scripts/run.sh starts it beside the program.

Usage: scripts/device_address.py SOCKET PID [WHERE] [--forwards HTTPPORT FTPPORT]
       scripts/device_address.py --help     prints this

SOCKET is the program's --control path, PID the program's process; WHERE names the network
in the heading ("the host-only network of TAP kestrel-tap0"). The address is taken only from
a socket that the process PID itself listens on, so a program that holds the same path (say in
the same folder, where a second program does not start) is never mistaken for this one. The
lines go to stderr. With --forwards the device is behind the program's NAT (--user-net) and is
reached through forwards on this host's 127.0.0.1: HTTPPORT to its port 80, FTPPORT to its FTP
server (and its passive ports); the lines then name those.
"""
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "python"))
from kestrel import Client  # noqa: E402

# DHCP states in which the device's address is its own: OFF (a fixed address), or a lease.
HOLDS_ADDRESS = ("OFF", "BOUND", "RENEWING", "REBINDING")


def alive(pid):
    """True while the process runs; an ended one that its parent has not yet waited for (a
    zombie, which a parent reading our output to its end would only wait for after) is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def listening_inodes(path):
    """The inodes of the Unix sockets bound to path (/proc/net/unix: ... Inode Path)."""
    inodes = set()
    try:
        with open("/proc/net/unix") as table:
            next(table)
            for line in table:
                fields = line.split()
                if len(fields) >= 8 and fields[7] == path:
                    inodes.add(fields[6])
    except OSError:
        pass
    return inodes


def held_by(pid, path):
    inodes = listening_inodes(path)
    if not inodes:
        return False
    folder = f"/proc/{pid}/fd"
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    for name in names:
        try:
            target = os.readlink(f"{folder}/{name}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return True
    return False


def address_of(status):
    if not status.get("network"):
        return None
    ip = status.get("ip")
    state = (status.get("dhcp") or {}).get("state")
    if not ip or ip == "0.0.0.0" or state not in HOLDS_ADDRESS:
        return None
    return ip, state == "OFF"


def report(ip, fixed, where, forwards=None):
    how = "" if fixed else " (leased by DHCP)"
    if forwards:
        http_port, ftp_port = forwards
        print(f"The device is on {where or 'the user-mode network'} at {ip}{how}, reached through forwards on this host:\n"
              f"  open   http://127.0.0.1:{http_port}/\n"
              f"  FTP    curl -u ADMIN ftp://127.0.0.1:{ftp_port}/   (lftp: set ftp:ignore-pasv-address yes;\n"
              f"         each passive port the device offers is forwarded to the same port here)\n"
              f"  (no ping: only the forwarded ports cross the NAT)",
              file=sys.stderr, flush=True)
        return
    heading = f"The device is on {where}{how}:" if where else f"The device{how}:"
    print(f"{heading}\n"
          f"  open   http://{ip}/\n"
          f"  ping   {ip}\n"
          f"  FTP    curl -u ADMIN ftp://{ip}/      (the login of the pages; docs/web-pages.md: \"The login\")",
          file=sys.stderr, flush=True)


def watch(path, pid, where, forwards=None):
    shown = None
    while alive(pid):
        if not held_by(pid, path):
            time.sleep(0.1)
            continue
        try:
            with Client(path, timeout=5) as client:
                client.subscribe("address")
                while alive(pid):
                    found = address_of(client.status())
                    if found and found != shown:
                        report(*found, where, forwards)
                        shown = found
                    try:
                        # The address line changes with every change of the address; a status
                        # now and then covers the rest (a lease on the same line).
                        client.next_event(timeout=2)
                    except TimeoutError:
                        pass
        except (OSError, ConnectionError, ValueError):
            # The program restarts (a reset) or ends: its socket goes and comes back.
            time.sleep(0.1)
    return 0


def main(argv):
    if any(argument in ("-h", "--help") for argument in argv):
        print(__doc__.strip())
        return 0
    forwards = None
    if "--forwards" in argv:
        at = argv.index("--forwards")
        ports = argv[at + 1:at + 3]
        if len(ports) != 2 or not all(p.isdigit() and 0 < int(p) < 65536 for p in ports):
            print(__doc__.strip(), file=sys.stderr)
            return 64
        forwards = (int(ports[0]), int(ports[1]))
        argv = argv[:at] + argv[at + 3:]
    if len(argv) not in (2, 3) or not argv[1].isdigit():
        print(__doc__.strip(), file=sys.stderr)
        return 64
    try:
        return watch(argv[0], int(argv[1]), argv[2] if len(argv) == 3 else "", forwards)
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
