# The folder lock (FLASH_LM3SXXXX.ini.lock): one program at a time in a folder, whatever the lock
# file is, and across a restart of the program.
import fcntl
import os
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from kestrel import Client, ControlError, Device
from kestrel.device import find_program

LOCK = "FLASH_LM3SXXXX.ini.lock"
QUIET = ["--headless", "--no-network", "--time-server", "0.0.0.0"]
NOBODY = 65534


def dangling_link(folder):
    os.symlink("nowhere/at/all", os.path.join(folder, LOCK))


def directory(folder):
    os.mkdir(os.path.join(folder, LOCK))


def other_users_read_only_file(folder):
    path = os.path.join(folder, LOCK)
    with open(path, "w") as lock:
        lock.write("1\n")
    os.chown(path, NOBODY - 1, NOBODY - 1)
    os.chmod(path, 0o444)


def immutable_file(folder):
    path = os.path.join(folder, LOCK)
    with open(path, "w") as lock:
        lock.write("1\n")
    made = subprocess.run(["chattr", "+i", path], capture_output=True, text=True) if shutil.which("chattr") else None
    if made is None or made.returncode != 0:
        pytest.skip(f"no immutable file here (chattr +i: {made.stderr.strip() if made else 'no chattr'})")


# A lock file the program once could not open read-write and then ran without any lock, so that
# a second program ran in the same folder. Each case: how the file is made, whether the first
# program still takes the lock (through a read-only descriptor) or refuses to start, and the uid
# the programs run as (another user's file must be foreign to them).
CASES = [
    ("dangling symbolic link", dangling_link, None, "it is a symbolic link"),
    ("directory", directory, None, "it is a directory"),
    ("another user's file of mode 0444 in a shared folder", other_users_read_only_file, NOBODY, None),
    ("immutable file", immutable_file, None, None),
]


@pytest.mark.parametrize("make, uid, refusal", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_a_lock_file_that_cannot_be_written_still_keeps_a_second_program_out(make, uid, refusal):
    if os.geteuid() != 0:
        pytest.skip("needs root: the cases make files of other users and immutable files")
    program = find_program()
    folder = tempfile.mkdtemp(prefix="kestrel-lock-")
    os.chmod(folder, 0o1777)  # a shared folder, like /tmp
    as_user = (lambda: (os.setgid(uid), os.setuid(uid))) if uid is not None else None
    first = None
    try:
        make(folder)
        first = subprocess.Popen([program] + QUIET, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL, preexec_fn=as_user, text=True)
        if refusal is not None:
            _, err = first.communicate(timeout=10)
            assert first.returncode == 73 and refusal in err and "not starting" in err, (first.returncode, err)
            return
        assert first.stdout.readline().startswith("Kestrel Demo project"), first.stderr.read()
        second = subprocess.run([program, "--fast", "--ticks", "1"] + QUIET, cwd=folder, capture_output=True,
                                text=True, timeout=30, preexec_fn=as_user)
        assert second.returncode == 73 and "another simulator" in second.stderr, (second.returncode, second.stderr)
        assert second.stdout == ""
        first.terminate()
        assert first.wait(30) == 0, first.stderr.read()
    finally:
        if first is not None and first.poll() is None:
            first.kill()
            first.wait()
        if os.path.lexists(os.path.join(folder, LOCK)) and shutil.which("chattr"):
            subprocess.run(["chattr", "-i", os.path.join(folder, LOCK)], capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)


def test_the_lock_is_kept_across_a_restart_and_a_program_started_meanwhile_is_refused(tmp_path):
    # The lock's descriptor was close-on-exec: between the old copy's exec and the new copy's
    # start the folder was free, a second program took it and the restarted one ended with 73.
    # A prober tries to take the lock all through the reset, as a second program would.
    with Device(workdir=tmp_path / "device", extra_args=["--restart"]) as device:
        device.run(3)
        taken = []
        done = threading.Event()

        def probe():
            with open(device.workdir / LOCK, "rb") as lock:
                while not done.is_set():
                    try:
                        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    except BlockingIOError:
                        continue
                    taken.append(time.monotonic())  # held until the end, as a program would
                    done.wait()

        prober = threading.Thread(target=probe)
        prober.start()
        try:
            time.sleep(0.05)
            device.client.reset()
            second = subprocess.run([device.program, "--fast", "--ticks", "1"] + QUIET, cwd=device.workdir,
                                    capture_output=True, text=True, timeout=30)
            device.client.close()
            device.client = None
            ran, deadline = None, time.monotonic() + 20
            while ran is None and device.process.poll() is None and time.monotonic() < deadline:
                try:  # the old copy refuses a run once the reset is asked for: only the new one answers
                    with Client(device.socket_path) as client:
                        ran = client.run(5)
                except (OSError, ControlError, ConnectionError):
                    time.sleep(0.01)
        finally:
            done.set()
            prober.join(10)
        assert taken == [], "the folder lock was free during the restart"
        assert second.returncode == 73 and "another simulator" in second.stderr, (second.returncode, second.stderr)
        assert ran is not None and ran["tick"] == 8, (ran, device.process.poll(), device.read_output())
        device.client = Client(device.socket_path)
        assert device.stop() == 0
