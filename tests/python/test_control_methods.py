# Each method against a paused, fast device whose state the test knows: a peer at 192.168.0.10
# asks for the device's address and opens a TCP connection to port 80.
import json
import os
import pathlib
import subprocess
import sys

import pytest

from frames import PEER_MAC, arp_request, parse_tcp, tcp_segment
from kestrel import ControlError, Device, read_pcap

PEER_PORT, PEER_SEQUENCE = 40000, 1000
BUILD = pathlib.Path(os.environ.get("KESTREL_BUILD", pathlib.Path(__file__).resolve().parents[2] / "build"))
CTL = pathlib.Path(__file__).resolve().parents[2] / "python" / "kestrel-ctl"


def out_frames(device):
    return [bytes.fromhex(e["hex"]) for e in device.events() if e.kind == "frame" and e["direction"] == "out"]


@pytest.fixture
def connected(kestrel_device):
    """The device after the peer's ARP request and SYN, with the device's SYN-ACK."""
    device = kestrel_device
    device.run(5)  # the Eth task has opened the interface
    device.subscribe("frames")
    assert device.inject(arp_request())["accepted"]
    device.run(1)
    assert device.inject(tcp_segment(PEER_PORT, 80, PEER_SEQUENCE, 0, 0x02))["accepted"]
    device.run(1)
    replies = [parse_tcp(f) for f in out_frames(device)]
    syn_acks = [r for r in replies if r is not None and r[4] == 0x12]
    assert len(syn_acks) == 1, replies
    return device, syn_acks[0]


def test_the_stack_shows_the_peer_the_connection_and_the_counters(connected):
    device, (source, destination, isn, acknowledgement, _) = connected
    assert (source, destination, acknowledgement) == (80, PEER_PORT, PEER_SEQUENCE + 1)
    # The SYN is answered from the SYN cache: no block is taken until the handshake completes.
    assert not [s for s in device.sockets()["tcp"] if s["remote_port"] == PEER_PORT and s["state"] != "LISTEN"]
    assert device.inject(tcp_segment(PEER_PORT, 80, PEER_SEQUENCE + 1, (isn + 1) % 2**32, 0x10))["accepted"]
    device.run(1)

    peer = [e for e in device.arp() if e["ip"] == "192.168.0.10"]
    assert peer == [{"entry": peer[0]["entry"], "ip": "192.168.0.10", "mac": PEER_MAC.hex(":"), "state": "resolved",
                     "kind": "dynamic", "lifetime": peer[0]["lifetime"], "retries": peer[0]["retries"]}]

    sockets = device.sockets()
    established = [s for s in sockets["tcp"] if s["state"] == "ESTABLISHED"]
    assert len(established) == 1
    block = established[0]
    assert (block["remote_address"], block["remote_port"], block["local_port"]) == ("192.168.0.10", PEER_PORT, 80)
    assert block["receive_next"] == PEER_SEQUENCE + 1
    assert block["send_next"] == block["send_unacked"] == (isn + 1) % 2**32
    assert block["peer_window"] == 8192
    assert sum(s["state"] == "LISTEN" and s["local_port"] == 80 for s in sockets["tcp"]) >= 1
    assert {"local_port": 137, "socket": 1, "state": "BOUND"} in sockets["udp"]

    counters = device.counters()
    assert counters["rx_arp"] == 1 and counters["rx_tcp"] == 2
    assert counters["tx_arp"] == 1 and counters["tx_tcp"] == 1
    assert counters["rx_total"] == 3 and counters["tx_total"] == 2


def test_status_and_ports_of_a_known_device(kestrel_device):
    before = kestrel_device.status()
    assert (before["tick"], before["paused"], before["address_text"]) == (0, True, "IP x.x.x.x : yy-yy-yy-yy-yy-yy")
    ran = kestrel_device.run(40)
    assert ran == {"tick": 40, "ran": 40}
    status = kestrel_device.status()
    assert status["address_text"] == "IP 192.168.0.3 : 00-00-00-00-00-00"
    assert (status["ip"], status["mask"], status["gateway"]) == ("192.168.0.3", "255.255.254.0", "192.168.0.1")
    assert (status["uptime_ticks"], status["uptime"]) == (40, 2)
    assert status["dhcp"] == {"state": "OFF", "address": "192.168.0.3", "server": "0.0.0.0", "lease": None, "t1_left": None,
                              "t2_left": None, "lease_left": None}
    assert status["time_of_day"] is None
    ports = kestrel_device.ports()
    assert [p["port"] for p in ports] == list("ABCDEFG")
    f = ports[5]
    assert f["line"] == "PORT F  ----^^11"
    assert [(p["bit"], p["present"]) for p in f["pins"]][4:] == [(4, False), (5, False), (6, False), (7, False)]
    assert f["pins"][0]["direction"] == "out" and f["pins"][2]["direction"] == "in"


def test_capture_file_and_flash_files(kestrel_device, tmp_path):
    capture = tmp_path / "calls.pcap"
    kestrel_device.run(5)
    kestrel_device.capture_start(capture)
    kestrel_device.inject(arp_request())
    kestrel_device.run(1)
    assert kestrel_device.capture_stop() == {"recording": False, "was_recording": True}
    frames = read_pcap(capture)
    assert frames[0] == arp_request() and frames[1][12:14] == b"\x08\x06" and len(frames) == 2
    assert kestrel_device.files() == []  # an erased flash


def test_capture_start_refuses_the_programs_own_files_files_of_another_kind_and_a_fifo(tmp_path):
    # The call once truncated whatever it was given (the flash file: every page and setting gone,
    # and after a kill the next start refused with 66), and a FIFO without a reader blocked the
    # whole device. Each is refused at once now and the device ticks on.
    image = bytes(range(256)) * 640
    (tmp_path / "image.ini").write_bytes(image)
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "FLASH_LM3SXXXX.ini").write_bytes(b"\x5a" * len(image))
    (tmp_path / "notes.txt").write_text("notes")
    with Device(workdir=tmp_path / "device", flash=tmp_path / "image.ini") as device:
        work = device.workdir
        os.mkfifo(work / "fifo")
        cases = [
            (work / "FLASH_LM3SXXXX.ini", "own file FLASH_LM3SXXXX.ini"),
            ("FLASH_LM3SXXXX.ini", "own file FLASH_LM3SXXXX.ini"),  # relative: in the program's folder
            (work / "FLASH_LM3SXXXX.ini.lock", "own file FLASH_LM3SXXXX.ini.lock"),
            (device.socket_path, "own file"),
            (tmp_path / "other" / "FLASH_LM3SXXXX.ini", "exists and is not a pcap capture file"),
            (tmp_path / "notes.txt", "exists and is not a pcap capture file"),
            (work / "fifo", "is a FIFO"),
        ]
        for file, reason in cases:
            with pytest.raises(ControlError) as refused:
                device.client.call("capture_start", timeout=5, file=str(file))
            assert refused.value.code == -32000 and reason in refused.value.message, (file, refused.value.message)
        assert device.run(3)["tick"] == 3
        device.capture_start(tmp_path / "notes.txt.pcap")  # a new file is taken
        device.capture_start(tmp_path / "notes.txt.pcap")  # and then, as a capture, replaced
        assert device.capture_stop()["was_recording"]
        device.process.kill()  # no save at the end: the files are as the calls left them
        device.process.wait()
    assert (tmp_path / "device" / "FLASH_LM3SXXXX.ini").read_bytes() == image
    assert (tmp_path / "other" / "FLASH_LM3SXXXX.ini").read_bytes() == b"\x5a" * len(image)
    assert (tmp_path / "notes.txt").read_text() == "notes"
    assert read_pcap(tmp_path / "notes.txt.pcap") == []


def test_files_of_the_default_image():
    image = BUILD / "web" / "FLASH_LM3SXXXX.ini"
    if not image.exists():
        pytest.skip(f"no default flash image at {image}")
    with Device(flash=image) as device:
        files = device.files()
    assert files and all(f["length"] > 0 and f["name"][1] == "." for f in files)
    assert [f["slot"] for f in files] == sorted(f["slot"] for f in files)


def test_events_arrive_in_tick_order(kestrel_device):
    kestrel_device.subscribe("ports", "address", "frames")
    kestrel_device.run(5)
    kestrel_device.inject(arp_request())
    kestrel_device.run(20)
    events = kestrel_device.events()
    ticks = [e.tick for e in events]
    assert ticks == sorted(ticks)
    assert {e.kind for e in events} == {"port", "address", "frame"}
    assert [e.tick for e in events if e.kind == "address"] == [2]
    assert [(e.tick, e["direction"]) for e in events if e.kind == "frame"] == [(5, "in"), (5, "out")]
    kestrel_device.unsubscribe("ports", "frames")
    kestrel_device.run(8)
    assert kestrel_device.events() == []


def test_reset_starts_the_firmware_again_and_tells_the_subscribers(kestrel_device):
    from kestrel import Client
    watcher = Client(kestrel_device.socket_path)
    watcher.subscribe("reset")
    kestrel_device.run(30)
    assert kestrel_device.reset()["resetting"]
    event = watcher.next_event(timeout=5)
    assert (event.kind, event.tick, event["cause"]) == ("reset", 30, "control")
    watcher.close()
    status = kestrel_device.status()
    assert (status["tick"], status["uptime_ticks"], status["paused"]) == (30, 0, True)
    assert kestrel_device.run(3)["tick"] == 33


def test_kestrel_ctl_shows_a_running_devices_sockets(tmp_path):
    with Device(paused=False, fast=False, workdir=tmp_path / "device") as device:
        device.wait_for(lambda d: d.status()["tick"] >= 3, timeout=10)
        done = subprocess.run([sys.executable, str(CTL), str(device.socket_path), "sockets"], capture_output=True,
                              text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        shown = json.loads(done.stdout)
        assert any(s["state"] == "LISTEN" and s["local_port"] == 21 for s in shown["tcp"])
        done = subprocess.run([sys.executable, str(CTL), str(device.socket_path), "run", "ticks=2"],
                              capture_output=True, text=True, timeout=30)
        assert done.returncode == 0 and json.loads(done.stdout)["ran"] == 2
        done = subprocess.run([sys.executable, str(CTL), str(device.socket_path), "set_pin", "port=F", "bit=0"],
                              capture_output=True, text=True, timeout=30)
        assert done.returncode == 1 and "not an input" in done.stderr


def test_the_window_program_is_driven_the_same_way(tmp_path, monkeypatch):
    monkeypatch.setenv("QT_QPA_PLATFORM", "offscreen")
    with Device(window=True, workdir=tmp_path / "device") as device:
        assert device.run(8) == {"tick": 8, "ran": 8}
        assert device.port("F")["line"] == "PORT F  ----^^11"
        device.set_pin("F", 3)
        device.run(1)
        assert device.port("F")["pins"][3]["level"] == 0
        assert device.status()["tick"] == 9, "a paused window runs no ticks of its own"
        status = device.stop()
    assert status == 0
