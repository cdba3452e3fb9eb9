# The flash files through the socket (the checks of an FTP STOR) and the events derived from the
# device's state between ticks: TCP blocks, the DHCP state, flash saves, the e-mail result and
# the end of the program.
import os
import pathlib

import pytest

from frames import arp_request, parse_tcp, tcp_segment
from kestrel import ControlError, Device

BUILD = pathlib.Path(os.environ.get("KESTREL_BUILD", pathlib.Path(__file__).resolve().parents[2] / "build"))


def test_a_file_written_is_read_back_listed_and_deleted(kestrel_device):
    device = kestrel_device
    device.run(2)
    page = b"<html><body>written through the socket</body></html>" * 20
    assert device.write_file("P.HTM", page) == {"name": "P.HTM", "length": len(page), "written": True}
    assert device.read_file_bytes("P.HTM") == page
    assert device.read_file("P.HTM", encoding="hex")["hex"] == page.hex()
    assert {"name": "P.HTM", "length": len(page)}.items() <= next(f for f in device.files() if f["name"][0] == "P").items()
    # A write over the next file's room is refused with the reason, and the old files stay.
    device.write_file("Q.TXT", b"next slot")
    with pytest.raises(ControlError) as refused:
        device.write_file("P.HTM", b"x" * 5000)
    assert refused.value.code == -32000 and "run over the next file" in refused.value.message
    assert device.read_file_bytes("P.HTM") == page and device.read_file_bytes("Q.TXT") == b"next slot"
    assert device.delete_file("Q.TXT") == {"name": "Q.TXT", "deleted": True}
    with pytest.raises(ControlError, match="no file Q.TXT"):
        device.read_file("Q.TXT")
    with pytest.raises(ControlError, match="no such file"):
        device.delete_file("Q.TXT")
    device.write_file("P.HTM", b"x" * 5000)  # with Q gone, P may grow into its room
    assert device.read_file("P.HTM")["length"] == 5000


BAD_FILE_CALLS = [
    ("write_file", {"name": "~.HTM", "content": "eA=="}, -32000, "no slot inside the file area"),
    ("write_file", {"name": "P.HTM", "content": "eA="}, -32602, "'content'"),
    ("write_file", {"name": "P.HTM", "content": "zz", "encoding": "hex"}, -32602, "'content'"),
    ("write_file", {"name": "P.HTM", "content": "eA==", "encoding": "rot13"}, -32602, "'encoding'"),
    ("write_file", {"name": "P" * 13, "content": "eA=="}, -32602, "'name'"),
    ("write_file", {"name": "P/..", "content": "eA=="}, -32602, "'name'"),
    ("read_file", {"name": ""}, -32602, "'name'"),
]


def test_bad_file_calls_are_refused_naming_what_is_wrong(kestrel_device):
    for method, params, code, named in BAD_FILE_CALLS:
        with pytest.raises(ControlError) as error:
            kestrel_device.client.call(method, **params)
        assert error.value.code == code and named in error.value.message, (method, params, error.value.message)
    assert kestrel_device.files() == []


def test_a_page_of_the_default_image_reads_as_its_bytes_in_the_image():
    image = BUILD / "web" / "FLASH_LM3SXXXX.ini"
    if not image.exists():
        pytest.skip(f"no default flash image at {image}")
    data = image.read_bytes()
    with Device(flash=image) as device:
        for row in device.files()[:3]:
            content = device.read_file_bytes(row["name"])
            at = row["address"] - 0x18000 + 5  # the image starts at 0x18000; a 5-byte header
            assert content == data[at:at + row["length"]], row


def test_tcp_flash_save_mail_and_end_events(kestrel_device):
    device = kestrel_device
    device.subscribe("tcp", "dhcp", "flash_save", "mail", "end")
    device.run(5)
    opened = device.events()
    assert {(e["socket"], e["state"], e["local_port"]) for e in opened if e.kind == "tcp"} >= {(0, "LISTEN", 80), (4, "LISTEN", 21)}
    assert [e["result"] for e in opened if e.kind == "mail"] == ["none yet"]
    device.inject(arp_request())
    device.subscribe("frames")
    device.inject(tcp_segment(40000, 80, 1000, 0, 0x02))
    device.run(1)  # the SYN is answered from the SYN cache: no block changes yet
    events = device.events()
    assert not [e for e in events if e.kind == "tcp"], events
    syn_ack = [parse_tcp(bytes.fromhex(e["hex"])) for e in events if e.kind == "frame" and e["direction"] == "out"]
    isn = next(r[2] for r in syn_ack if r is not None and r[4] == 0x12)
    device.unsubscribe("frames")
    device.inject(tcp_segment(40000, 80, 1001, (isn + 1) % 2**32, 0x10))  # the handshake completes
    device.run(1)  # the call's change is told between ticks, with the tick count reached
    opened = [e for e in device.events() if e.kind == "tcp"]
    assert [(e["tick"], e["socket"], e["previous"], e["state"], e["remote_address"], e["remote_port"]) for e in opened] == \
        [(6, 0, "LISTEN", "ESTABLISHED", "192.168.0.10", 40000)], opened
    device.inject(tcp_segment(40000, 80, 1001, 0, 0x04))  # a reset: the block listens again
    closed = [e for e in device.events() if e.kind == "tcp"]
    assert [(e["previous"], e["state"], e["remote_port"]) for e in closed] == [("ESTABLISHED", "LISTEN", 40000)]
    device.write_file("P.TXT", b"saved")
    device.run(1)
    saves = [e for e in device.events() if e.kind == "flash_save"]
    assert len(saves) == 1 and saves[0]["saves"] >= 1, saves
    assert not [e for e in device.events() if e.kind == "dhcp"], "DHCP stays off on this flash"
    device.client.quit()
    end = device.client.next_event(timeout=10)
    assert (end.kind, end["status"], end["exit_status"]) == ("end", "program_end", 0)
