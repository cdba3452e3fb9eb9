# Waits inside the device: a run with `until` stops at the first tick after which its condition
# holds (or times out with what it saw), frame events carry the tick that sent them, and frame
# subscriptions filter on the program's side.
import pytest

from frames import arp_request, tcp_segment
from kestrel import ControlError

# The status LED (PF0) of the fresh flash toggles every 4 ticks; PF1 stays high; the address
# text shows 192.168.0.3 from the first tick on; DHCP is off. The device answers a SYN at once
# (between ticks, from its SYN cache) and sends the SYN-ACK again at the TCP poll a second or so
# later (tick 42), inside a tick.
SYN_ACK_AGAIN = {"direction": "out", "ip_protocol": "tcp", "src_port": 80, "dst_port": 40000, "dst_ip": "192.168.0.10"}
CONDITIONS = [
    # (until, ticks, matched: the match's fields, or None for a timeout)
    ({"pin": "F0", "level": 0}, 20, {"pin": "PF0", "level": 0}),
    ({"pin": "PF0", "edge": "falling"}, 20, {"pin": "PF0", "level": 0, "edge": "falling"}),
    ({"pin": "F0", "edge": "any"}, 20, {"pin": "PF0"}),
    ({"pin": "F1", "edge": "rising"}, 12, None),
    ({"pin": "F1", "level": 0}, 12, None),
    ({"frame": SYN_ACK_AGAIN}, 100, {"direction": "out", "tick": 42}),
    ({"frame": dict(SYN_ACK_AGAIN, src_ip="192.168.0.4")}, 100, None),
    ({"frame": {"direction": "in"}}, 100, None),
    ({"frame": {"direction": "out", "offset": 12, "hex": "0800"}}, 100, {"direction": "out", "tick": 42}),
    ({"frame": {"direction": "out", "offset": 12, "hex": "0806"}}, 100, None),
    ({"frame": {"ip_protocol": "udp"}}, 100, None),
    ({"dhcp_state": "OFF"}, 5, {"dhcp_state": "OFF", "address": "192.168.0.3"}),
    ({"dhcp_state": "BOUND"}, 5, None),
    ({"address_text": "192.168.0.3"}, 5, {"address_text": "IP 192.168.0.3 : 00-00-00-00-00-00"}),
    ({"address_text": "10.0.0.1"}, 5, None),
    ({"event": "reset"}, 5, None),
]


@pytest.mark.parametrize("until,ticks,matched", CONDITIONS, ids=[str(c[0]) for c in CONDITIONS])
def test_a_run_with_until_stops_when_the_condition_holds_or_times_out(kestrel_device, until, ticks, matched):
    device = kestrel_device
    device.run(6)  # the LED has turned on (tick 4 ends with PF0 low, 8 high), the interface is open
    start = device.status()["tick"]
    if "frame" in until:
        device.inject(arp_request())
        device.inject(tcp_segment(40000, 80, 1000, 0, 0x02))  # the SYN-ACK goes out now, again at tick 42
    answer = device.run(ticks, until=until)
    assert answer["tick"] == start + answer["ran"]
    assert device.status()["tick"] == answer["tick"], "no tick ran past the answer"
    if matched is None:
        assert answer["timeout"] is True and answer["ran"] == ticks and "match" not in answer, answer
        assert answer["seen"], answer
    else:
        assert "timeout" not in answer and 0 < answer["ran"] < ticks, answer
        assert matched.items() <= answer["match"].items(), answer


def test_the_pin_match_is_the_first_tick_that_shows_it(kestrel_device):
    device = kestrel_device
    device.subscribe("ports")
    device.run(40)
    levels = [(e["tick"], e["states"] & 1) for e in device.events() if e.kind == "port" and e["port"] == "F"]
    changes = [tick for (tick, level), (_, last) in zip(levels[1:], levels) if level != last]
    device.run(2)
    edges = [device.run(20, until={"pin": "F0", "edge": "any"})["tick"] for _ in range(4)]
    # The port events name the ticks the LED changed at; the waits stop at the same ticks.
    half = changes[1] - changes[0]
    assert half > 0 and all(t % half == changes[0] % half for t in edges), (changes, edges)
    assert [b - a for a, b in zip(edges, edges[1:])] == [half] * 3, (changes, edges)


def test_max_ticks_bounds_a_run_with_until_and_needs_it(kestrel_device):
    answer = kestrel_device.run(1000, until={"pin": "F1", "level": 0}, max_ticks=7)
    assert (answer["ran"], answer["timeout"], answer["seen"]["level"]) == (7, True, 1)
    with pytest.raises(ControlError) as error:
        kestrel_device.run(3, max_ticks=7)
    assert error.value.code == -32602 and "'max_ticks'" in error.value.message
    assert kestrel_device.status()["tick"] == 7


BAD_CONDITIONS = [
    ({"pin": "F9", "level": 1}, "'pin'"),
    ({"pin": "Q0", "level": 1}, "'pin'"),
    ({"pin": "F4", "level": 1}, "PF4 is not a pin"),
    ({"pin": "F0"}, "'level' or 'edge'"),
    ({"pin": "F0", "level": 1, "edge": "any"}, "'level' or 'edge'"),
    ({"pin": "F0", "edge": "up"}, "'edge'"),
    ({"frame": {"dst_prot": 80}}, "'dst_prot'"),
    ({"frame": {"src_ip": "10.0.0"}}, "'src_ip'"),
    ({"frame": {"offset": 2000, "hex": "00"}}, "'offset'"),
    ({"frame": {"offset": 2}}, "'offset' goes with 'hex'"),
    ({"frame": {"hex": "00" * 65}}, "at most 64 bytes"),
    ({"dhcp_state": "SLEEPING"}, "'dhcp_state'"),
    ({"address_text": "x" * 300}, "'address_text'"),
    ({"event": "start"}, "'event'"),
    ({"serial": "^ok"}, "serial console"),
    ({}, "'until'"),
    ({"pin": "F0", "level": 1, "frame": {}}, "'frame'"),
]


def test_a_bad_condition_is_refused_naming_its_field_and_nothing_runs(kestrel_device):
    for until, named in BAD_CONDITIONS:
        with pytest.raises(ControlError) as error:
            kestrel_device.run(5, until=until)
        assert error.value.code == -32602 and named in error.value.message, (until, error.value.message)
    with pytest.raises(ControlError) as error:
        kestrel_device.client.call("run", ticks=5, until=[1])
    assert "'until'" in error.value.message
    assert kestrel_device.status()["tick"] == 0


def test_a_frame_event_carries_the_tick_that_sent_it(kestrel_device):
    # Before, a frame sent during tick N came with tick N - 1.
    device = kestrel_device
    device.run(5)
    device.subscribe("frames")
    device.inject(arp_request())
    device.inject(tcp_segment(40000, 80, 1000, 0, 0x02))
    between = device.events()
    assert [(e["direction"], e["tick"]) for e in between] == [("in", 5), ("out", 5)] * 2, "between ticks: the count reached"
    answer = device.run(100, until={"frame": {"direction": "out"}})
    sent = [e for e in device.events() if e["direction"] == "out"]
    assert len(sent) == 1 and sent[0]["tick"] == answer["tick"] == answer["match"]["tick"], (sent, answer)
    assert sent[0]["time_ms"] == 50 * answer["tick"]


def test_a_frame_filter_keeps_only_the_frames_with_its_fields(kestrel_device):
    device = kestrel_device
    device.run(5)
    answer = device.subscribe("frames", filter={"direction": "out", "ip_protocol": "tcp", "src_port": 80})
    assert answer == {"events": ["frames"], "filtered": True}
    device.inject(arp_request())
    device.run(1)
    device.inject(tcp_segment(40000, 80, 1000, 0, 0x02))
    device.run(1)
    events = device.events()
    assert len(events) == 1 and events[0]["direction"] == "out", events
    assert bytes.fromhex(events[0]["hex"])[34:36] == (80).to_bytes(2, "big")
    # Subscribing again without a filter takes every frame once more.
    assert device.subscribe("frames")["filtered"] is False
    device.inject(arp_request())
    device.run(1)
    assert [e["direction"] for e in device.events()] == ["in", "out"]
    with pytest.raises(ControlError) as error:
        device.subscribe("ports", filter={"direction": "in"})
    assert "'filter'" in error.value.message


def test_the_device_helpers_wait_inside_the_device_and_say_what_they_saw(kestrel_device):
    device = kestrel_device
    assert device.wait_for_pin("F0", level=1, ticks=20)["match"]["level"] == 1
    with pytest.raises(TimeoutError, match=r"PF1.*level 1, 0 change"):
        device.wait_for_pin("F1", edge="falling", ticks=10)
    device.inject(arp_request())
    device.inject(tcp_segment(40000, 80, 1000, 0, 0x02))
    frame = device.wait_for_frame(ticks=100, direction="out", src_port=80)
    assert frame["frame"][12:14] == b"\x08\x00" and frame["frame"][47] == 0x12  # the SYN-ACK again
    with pytest.raises(TimeoutError, match=r"no frame .*dst_port.*: 1 other frame"):
        device.wait_for_frame(ticks=100, direction="out", dst_port=25)
    assert device.assert_blinking("F0", period=8, tolerance=0, cycles=3) == [8, 8, 8]
    with pytest.raises(AssertionError, match=r"periods \[8, 8\]"):
        device.assert_blinking("F0", period=10, tolerance=1, cycles=2)
    with pytest.raises(AssertionError, match="F1 does not blink.*PF1: no rising edge"):
        device.assert_blinking("F1", period=8, tolerance=1)
