# Waiting inside the device instead of polling from the test: each wait is one run call whose
# condition the program checks after every tick, so the answer names the very tick.
import pathlib

import pytest

TRACE = pathlib.Path(__file__).resolve().parent / "ping.pcap"


def test_the_status_led_blinks_with_a_period_of_eight_ticks(kestrel_device):
    first = kestrel_device.wait_for_pin("F0", edge="falling", ticks=20)
    assert first["tick"] == 4  # the LED turns on (PF0 low) at tick 4
    assert kestrel_device.assert_blinking("F0", period=8, cycles=3) == [8, 8, 8]


@pytest.mark.kestrel_device_options(playback=TRACE)
def test_the_echo_reply_to_a_replayed_ping_is_awaited_inside_the_device(kestrel_device):
    reply = kestrel_device.wait_for_frame(ticks=60, direction="out", ip_protocol="icmp", dst_ip="192.168.0.10")
    assert reply["frame"][34] == 0  # ICMP type 0: an echo reply
    assert 20 <= reply["tick"] <= 22  # the trace's echo request comes a second after its start
    assert kestrel_device.status()["tick"] <= reply["tick"] + 1  # the run ended at once
