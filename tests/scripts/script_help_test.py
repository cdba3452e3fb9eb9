#!/usr/bin/python3
"""Every script of scripts/ and bench/ answers --help and -h with its own usage on stdout, exit 0,
and does nothing else: no sudo, no package manager, no build, no change to the network, no file
written. The scripts are found by listing the two folders, so a new script without --help fails
here. The commands that would act are stand-ins on PATH that write their name and arguments
to a log and fail; the log must stay empty. Each script runs in an empty folder, with its
build and run folders pointed into it, which must stay empty; the tree's own top level must
keep its entries."""
import os
import pathlib
import re
import stat
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FOLDERS = ("scripts", "bench")

# Commands that install, build, run as root or touch the network or a display.
STAND_INS = ("sudo", "apt-get", "apt", "dpkg", "cmake", "ctest", "make", "ip", "ethtool", "sysctl", "setcap",
             "unshare", "nsenter", "dnsmasq", "Xvfb", "xvfb-run", "chromium", "curl", "ping", "taskset")


def scripts():
    found = []
    for folder in FOLDERS:
        for path in sorted((ROOT / folder).iterdir()):
            if path.suffix in (".sh", ".py") and path.is_file():
                found.append(path)
    return found


def tree_state():
    """Every file of the tree outside its build folders, with its size and time of change.
    Python's byte-code caches (__pycache__, which git ignores) may come with an import."""
    state = {}
    for folder, folders, files in os.walk(ROOT):
        folders[:] = [name for name in folders if name != "__pycache__"]
        if pathlib.Path(folder) == ROOT:
            folders[:] = [name for name in folders if not name.startswith(("build", ".git"))]
        for name in files:
            path = pathlib.Path(folder) / name
            status = path.lstat()
            state[path.relative_to(ROOT).as_posix()] = (status.st_size, status.st_mtime_ns)
        state.update({(pathlib.Path(folder) / name).relative_to(ROOT).as_posix() + "/": None for name in folders})
    return state


def interpreter(path):
    return ["/bin/bash"] if path.suffix == ".sh" else ["/usr/bin/python3"]


class EveryScriptAnswersHelp(unittest.TestCase):
    def test_the_folders_hold_scripts(self):
        names = {path.relative_to(ROOT).as_posix() for path in scripts()}
        # The listing itself works: the scripts everybody runs are among what it finds.
        for name in ("scripts/run.sh", "scripts/setup.sh", "scripts/check_includes.py", "bench/run.sh",
                     "bench/control_socket.py"):
            self.assertIn(name, names)

    def test_help_prints_the_usage_and_changes_nothing(self):
        tree_before = tree_state()
        for path in scripts():
            name = path.relative_to(ROOT).as_posix()
            for option in ("--help", "-h"):
                with self.subTest(script=name, option=option), tempfile.TemporaryDirectory() as temporary:
                    work = pathlib.Path(temporary)
                    stand_ins = work / "stand-ins"
                    folder = work / "folder"
                    stand_ins.mkdir()
                    folder.mkdir()
                    log = work / "called.log"
                    for command in STAND_INS:
                        stand_in = stand_ins / command
                        stand_in.write_text(f'#!/bin/sh\necho "{command} $*" >> "{log}"\nexit 97\n')
                        stand_in.chmod(stand_in.stat().st_mode | stat.S_IXUSR)
                    environment = dict(os.environ)
                    environment.update({
                        "PATH": f"{stand_ins}:{environment.get('PATH', '/usr/bin:/bin')}",
                        "HOME": str(folder),
                        "BUILD_DIR": str(folder / "build"),
                        "FUZZ_BUILD_DIR": str(folder / "build-fuzz"),
                        "KESTREL_BUILD_DIR": str(folder / "build"),
                        "KESTREL_RUN_DIR": str(folder / "run"),
                        "KESTREL_SKIP_APT_UPDATE": "1",
                    })
                    environment.pop("DISPLAY", None)
                    environment.pop("WAYLAND_DISPLAY", None)
                    done = subprocess.run([*interpreter(path), str(path), option], cwd=folder, env=environment,
                                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                    called = log.read_text() if log.exists() else ""
                    self.assertEqual(done.returncode, 0, f"{name} {option}: {done.stdout}{done.stderr}")
                    script_name = re.escape(path.name)
                    usage = [line for line in done.stdout.splitlines()
                             if re.match(r"\s*usage:", line, re.IGNORECASE) and re.search(rf"\b{script_name}\b", line)]
                    self.assertTrue(usage, f"{name} {option}: no usage line naming {path.name} on stdout:\n"
                                           f"{done.stdout}")
                    self.assertEqual(called, "", f"{name} {option} ran commands")
                    self.assertEqual(sorted(os.listdir(folder)), [], f"{name} {option} wrote into its folder")
                    tree_now = tree_state()
                    changed = sorted(set(tree_now.items()) ^ set(tree_before.items()))
                    self.assertEqual(changed, [], f"{name} {option} changed the tree")
                    tree_before = tree_now


if __name__ == "__main__":
    unittest.main()
