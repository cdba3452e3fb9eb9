# The device's FTP server reached without root, through the simulator's NAT (network="user"):
# a host port forwarded to port 21, and each passive data port the device offers forwarded to
# the same port on 127.0.0.1. Python's ftplib opens the data connections to the control
# connection's address, so the device's own address in the PASV reply does not matter. The
# device takes its address from the NAT's DHCP server.
import io
import pathlib
import subprocess

import pytest

from kestrel import Device
from kestrel.device import find_program


@pytest.fixture
def image(tmp_path):
    build = pathlib.Path(find_program()).parent
    source = build / "web" / "FLASH_LM3SXXXX.ini"
    if not source.is_file():
        pytest.skip(f"no default image {source} (cmake --build build --target web_flash_image)")
    flash = tmp_path / "FLASH_LM3SXXXX.ini"
    flash.write_bytes(source.read_bytes())
    tool = str(build / "kestrel_flash")
    subprocess.run([tool, str(flash), "set-network", "--mac", "02:00:00:00:00:32"], check=True, capture_output=True)
    subprocess.run([tool, str(flash), "set-app", "--flags", "0x5F"], check=True, capture_output=True)  # DHCP on
    return flash


def test_store_list_and_fetch_a_file(image, tmp_path):
    content = bytes((i * 7) & 0xFF for i in range(4000))
    with Device(flash=image, network="user", paused=False, fast=False, workdir=tmp_path / "device") as device:
        status = device.wait_for(lambda d: (s := d.status())["dhcp"]["state"] == "BOUND" and s, timeout=30)
        assert status["ip"].startswith("10.0.2.")
        with device.ftp() as ftp:
            assert ftp.storbinary("STOR 7sample.txt", io.BytesIO(content)).startswith("226")
            assert any(line.endswith("7.TXT") for line in _listing(ftp))
            fetched = io.BytesIO()
            ftp.retrbinary("RETR 7sample.txt", fetched.write)
            assert fetched.getvalue() == content


def _listing(ftp):
    lines = []
    ftp.retrlines("LIST", lines.append)
    return lines
