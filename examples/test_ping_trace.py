# A replayed trace (examples/ping.pcap: an ARP request for 192.168.0.3 from 192.168.0.10, then
# an echo request) gets its answers: an ARP reply and an echo reply, seen as the device's frames.
import pathlib

import pytest

TRACE = pathlib.Path(__file__).resolve().parent / "ping.pcap"


@pytest.mark.kestrel_device_options(playback=TRACE)
def test_replayed_ping_gets_its_answers(kestrel_device):
    kestrel_device.subscribe("frames")
    kestrel_device.run(40)
    sent = [bytes.fromhex(e["hex"]) for e in kestrel_device.events() if e.kind == "frame" and e["direction"] == "out"]
    arp_replies = [f for f in sent if f[12:14] == b"\x08\x06" and f[20:22] == b"\x00\x02"]
    echo_replies = [f for f in sent if f[12:14] == b"\x08\x00" and f[23] == 1 and f[34] == 0]
    assert arp_replies and arp_replies[0][28:32] == bytes([192, 168, 0, 3])
    assert echo_replies and echo_replies[0][30:34] == bytes([192, 168, 0, 10])
    assert any(entry["ip"] == "192.168.0.10" for entry in kestrel_device.arp())
