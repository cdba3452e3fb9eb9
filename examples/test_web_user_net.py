# The device's web server reached without root: the device sits behind the simulator's own NAT
# (network="user", --user-net) and a free port on this host's 127.0.0.1 is forwarded to its
# port 80. Runs in real time (not paused), as a browser would meet it.
import pathlib
import subprocess

import pytest

from kestrel import Device
from kestrel.device import find_program


@pytest.fixture
def image(tmp_path):
    """The default image (the device's own pages), with a MAC of its own and an address in the
    user-mode network (10.0.2.0/24, the host 10.0.2.2)."""
    build = pathlib.Path(find_program()).parent
    source = build / "web" / "FLASH_LM3SXXXX.ini"
    if not source.is_file():
        pytest.skip(f"no default image {source} (cmake --build build --target web_flash_image)")
    flash = tmp_path / "FLASH_LM3SXXXX.ini"
    flash.write_bytes(source.read_bytes())
    subprocess.run([str(build / "kestrel_flash"), str(flash), "set-network", "--mac", "02:00:00:00:00:31",
                    "--ip", "10.0.2.15", "--mask", "255.255.255.0", "--gateway", "10.0.2.2", "--dns", "10.0.2.3"],
                   check=True, capture_output=True)
    return flash


def test_menu_page_and_not_found_through_the_forward(image, tmp_path):
    with Device(flash=image, network="user", paused=False, fast=False, workdir=tmp_path / "device") as device:
        menu = device.wait_for(lambda d: _get(d, "/"), timeout=20)
        assert menu.status == 200
        assert b"<html" in menu.body.lower()
        missing = device.http_get("/no-such-page.htm")
        assert missing.status == 404
        assert device.status()["ip"] == "10.0.2.15"


def _get(device, path):
    try:
        return device.http_get(path, timeout=2)
    except OSError:
        return None  # not up yet
