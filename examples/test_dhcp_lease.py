# The device takes a DHCP lease from a dnsmasq on a TAP. Everything runs in a private network
# namespace made for the test (root only; otherwise the test is skipped with the reason).
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from kestrel import Device
from kestrel.device import find_program

NAMESPACE = f"kestrel-example-{os.getpid()}"
TAP = "kex0"


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=30)


@pytest.fixture
def lab(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root: makes a network namespace with a TAP and a DHCP server")
    for tool in ("ip", "dnsmasq"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (Debian: iproute2, dnsmasq-base)")
    if run("ip", "netns", "add", NAMESPACE).returncode != 0:
        pytest.skip("cannot make a network namespace here")
    inside = ["ip", "netns", "exec", NAMESPACE]
    server = None
    try:
        for step in (["ip", "link", "set", "lo", "up"], ["ip", "tuntap", "add", TAP, "mode", "tap"],
                     ["ip", "addr", "add", "192.168.7.1/24", "dev", TAP], ["ip", "link", "set", TAP, "up"]):
            assert run(*inside, *step).returncode == 0, step
        server = subprocess.Popen(inside + [
            "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0", "--user=root", "--group=root",
            f"--interface={TAP}", "--bind-interfaces", "--dhcp-range=192.168.7.50,192.168.7.60,255.255.255.0,10m",
            f"--dhcp-leasefile={tmp_path / 'leases'}", f"--pid-file={tmp_path / 'dnsmasq.pid'}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        yield inside
    finally:
        if server is not None:
            server.terminate()
            server.wait(10)
        run("ip", "netns", "delete", NAMESPACE)


def test_device_takes_a_dhcp_lease(lab, tmp_path):
    flash = tmp_path / "FLASH_LM3SXXXX.ini"
    tool = str(pathlib.Path(find_program()).with_name("kestrel_flash"))
    assert run(tool, str(flash), "set-network", "--mac", "02:00:00:00:00:03").returncode == 0
    assert run(tool, str(flash), "set-app", "--flags", "0x5F").returncode == 0  # DHCP on

    with Device(flash=flash, tap=TAP, wrapper=lab, paused=False, fast=False, workdir=tmp_path / "device") as device:
        status = device.wait_for(lambda d: (s := d.status())["dhcp"]["state"] == "BOUND" and s, timeout=40)
        assert status["ip"].startswith("192.168.7.")
        assert status["dhcp"]["server"] == "192.168.7.1"
        lease = status["dhcp"]
        assert lease["lease"] == 600
        assert 0 < lease["t1_left"] < lease["t2_left"] < lease["lease_left"] <= 600
        assert "(Resolved)" in status["address_text"]
