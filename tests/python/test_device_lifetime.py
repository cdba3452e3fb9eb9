# The Python client's Device against the faults of its lifetime: a reset costs about a boot, a
# start that fails or a runner that is killed leaves no program behind, a folder too deep for
# a Unix socket still works, and a bad argument gets a clear error.
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from kestrel import Device, DeviceError

PYTHON_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "python")


def gone(pid, within=10.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        try:  # a zombie of ours counts as gone once reaped
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return True
        except ChildProcessError:
            pass
        time.sleep(0.02)
    return False


def test_a_reset_waits_for_the_new_program_not_for_the_start_timeout(kestrel_device):
    # Before, reset() probed the old socket path, which the new program binds again at once,
    # and so waited the whole start timeout (10 s).
    kestrel_device.run(5)
    begun = time.monotonic()
    kestrel_device.reset()
    took = time.monotonic() - begun
    assert took < 3.0, took
    assert kestrel_device.run(2)["ran"] == 2


def test_a_start_that_times_out_leaves_no_program_running(tmp_path):
    device = Device(workdir=tmp_path / "device", wrapper=["sh", "-c", "sleep 30", "never"], start_timeout=0.5)
    with pytest.raises(DeviceError, match="no control socket"):
        device.start()
    assert device.process.poll() is not None
    deadline = time.monotonic() + 10  # the group's other members are reaped by init
    while time.monotonic() < deadline:
        try:
            os.killpg(device.process.pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.02)
    with pytest.raises(ProcessLookupError):
        os.killpg(device.process.pid, 0)  # the whole group is gone


def test_a_device_dies_with_its_runner_even_when_the_runner_is_killed(tmp_path):
    runner = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {PYTHON_DIR!r})
        from kestrel import Device
        device = Device(workdir={str(tmp_path / 'device')!r}).start()
        print(device.process.pid, flush=True)
        time.sleep(60)
        """)], stdout=subprocess.PIPE, text=True)
    try:
        pid = int(runner.stdout.readline())
        os.kill(runner.pid, signal.SIGKILL)
        runner.wait(timeout=10)
        assert gone(pid), "the paused device outlived its killed runner"
    finally:
        runner.kill()
        runner.wait()


def test_a_folder_too_deep_for_a_unix_socket_still_works(tmp_path):
    deep = tmp_path / ("d" * 60) / ("e" * 60)
    assert len(str(deep / "control.sock")) > 107
    with Device(workdir=deep) as device:
        assert len(str(device.socket_path)) <= 107
        assert device.run(3)["tick"] == 3


BAD_ARGUMENTS = [
    ({"board": "lm3s9999"}, "no board"),
    ({"seed": -1}, "seed"),
    ({"seed": "7"}, "seed"),
    ({"start_timeout": 0}, "start_timeout"),
    ({"flash": "/nonexistent/image.ini"}, "no flash image"),
    ({"playback": "/nonexistent/trace.pcap"}, "no capture file"),
]


@pytest.mark.parametrize("options,message", BAD_ARGUMENTS)
def test_a_bad_argument_gets_a_clear_error(options, message):
    with pytest.raises(DeviceError, match=message):
        Device(**options)


@pytest.mark.kestrel_device_options(board="lm3s6965")
def test_a_port_the_board_does_not_have_is_a_clear_error(kestrel_device):
    # Before, port("H") on a seven-port board raised StopIteration.
    with pytest.raises(ValueError, match="no port 'H'.*A to G"):
        kestrel_device.port("H")


def test_the_factory_starts_devices_with_their_own_options(kestrel_device_factory):
    a = kestrel_device_factory(board="lm3s6965")
    b = kestrel_device_factory(board="lm3s1968")
    assert a.status()["board"] != b.status()["board"]
    assert a.workdir != b.workdir
