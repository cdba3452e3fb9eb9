#!/usr/bin/python3
"""Keeps the layers in order: reads every #include "..." of the source folders and fails on an
include the table below does not allow, naming the file, its line and the include.

Usage: scripts/check_includes.py [ROOT]    (default: the tree this script is in)
       scripts/check_includes.py --help     prints this

The table allows edges by folder, so a new file in a folder passes as long as it includes
downward only. An entry naming a header (ending in .h) allows that header alone; the front end
sees the firmware only through such headers. Run by ctest (scripts/test.sh) as a test.
"""
import pathlib
import posixpath
import re
import sys

# The layers, lowest first; folders on one floor sit beside each other and include neither
# the other. Each folder may include its own headers and those of every floor below it:
# boards (the board constants, headers only) and chip <- kernel <- drivers <- tcpip,
# filesystem <- netconfig <- protocols <- application <- firmware (the composition root: task
# tables and the wiring of hooks).
FIRMWARE_FLOORS = [["chip"], ["kernel"], ["drivers"], ["tcpip", "filesystem"], ["netconfig"], ["protocols"],
                   ["application"], ["firmware"]]
FIRMWARE = [folder for floor in FIRMWARE_FLOORS for folder in floor]

# The front end's floors, lowest first: the display model and the host links, replay, the
# control socket, the run loop, the window, and main.cpp at the top (the folder itself).
FRONTEND_FLOORS = [["frontend/display", "frontend/host"], ["frontend/replay"], ["frontend/control"],
                   ["frontend/run"], ["frontend/qt"], ["frontend"]]

# The host program sees the firmware only through these headers: the simulation entry, the host
# interface, the report, the host-file helper, pure helpers, the read-only copy of the device's
# state, the control socket's narrow access to the flash files (reads, and writes through the
# file system's own checks; the composition root reaches the layers for it) and the embedding
# interface (devices as objects over their contexts).
FIRMWARE_SEEN_BY_FRONTEND = ["kernel/sim_entry.h", "kernel/helpers.h", "chip/host_interface.h", "chip/report.h",
                             "chip/host_file.h", "chip/pin_description.h", "firmware/device_snapshot.h",
                             "firmware/device_access.h", "firmware/embedded_device.h"]


def floors_below(floors):
    """{folder: every folder on a lower floor}, from a list of floors lowest first."""
    allowed, below = {}, []
    for floor in floors:
        for folder in floor:
            allowed[folder] = list(below)
        below = below + floor
    return allowed


# What each folder may include besides itself.
ALLOWED = floors_below(FIRMWARE_FLOORS)
ALLOWED["boards"] = []
# The host tools run the firmware's own modules on the chip model (not its wiring).
ALLOWED["tools"] = [f for f in FIRMWARE if f != "firmware"]
for folder, lower in floors_below(FRONTEND_FLOORS).items():
    ALLOWED[folder] = lower + FIRMWARE_SEEN_BY_FRONTEND
# The benchmarks drive the whole program: the firmware's modules, the front end, the tools, the
# tests' support helpers and the embedding interface (not the wiring, not the tests themselves).
ALLOWED["bench"] = ["frontend", "tools", "tests/support", "firmware/embedded_device.h"] + ALLOWED["tools"]

# The board constants, at the bottom: every folder may include them.
EVERYWHERE = "boards"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of(name):
    """The deepest folder of the table that holds the file (frontend/run/x.cpp: frontend/run)."""
    parts = name.split("/")
    for depth in range(len(parts) - 1, 0, -1):
        folder = "/".join(parts[:depth])
        if folder in ALLOWED:
            return folder
    return None


def allows(folder, target):
    target = posixpath.normpath(target)
    if target.split("/", 1)[0] == EVERYWHERE or folder_of(target) == folder:
        return True
    for entry in ALLOWED[folder]:
        if target == entry or (not entry.endswith(".h") and target.startswith(entry + "/")):
            return True
    return False


def table_has_no_ring():
    """The folder edges of the table, followed upward from every folder, never come back."""
    edges = {f: {folder_of(e) if e.endswith(".h") else e for e in ALLOWED[f]} for f in ALLOWED}
    state = {}

    def visit(folder):
        if state.get(folder) == "open":
            return False
        if state.get(folder) == "done":
            return True
        state[folder] = "open"
        if not all(visit(below) for below in edges.get(folder, ())):
            return False
        state[folder] = "done"
        return True

    return all(visit(f) for f in ALLOWED)


def check(root):
    faults = []
    for top in sorted({folder.split("/", 1)[0] for folder in ALLOWED}):
        base = root / top
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".h", ".cpp") or not path.is_file():
                continue
            name = path.relative_to(root).as_posix()
            folder = folder_of(name)
            if folder is None:
                faults.append(f"{name}: lies in no folder of the layer table")
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if match and not allows(folder, match.group(1)):
                    faults.append(f'{name}:{number}: #include "{match.group(1)}": {folder} may not include that')
    return faults


def main():
    if any(argument in ("-h", "--help") for argument in sys.argv[1:]):
        print(__doc__.strip())
        return 0
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    if not table_has_no_ring():
        print("check_includes: the table itself lets folders include each other in a ring", file=sys.stderr)
        return 1
    faults = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check_includes: {len(faults)} include(s) break the order of the layers", file=sys.stderr)
        return 1
    print("check_includes: every include follows the order of the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
