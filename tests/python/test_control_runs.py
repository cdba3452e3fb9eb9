# Run calls behave as a test expects: a client's calls run in the order it sent them (so runs
# sent back to back add up), a pause or stop_run from another client ends a run at the next
# tick boundary, and every event carries its tick and its virtual time.
import json
import threading
import time

from kestrel import Client


def test_pipelined_runs_add_up_and_are_answered_in_order(kestrel_device):
    # Before, 100 run calls sent at once moved the device from tick 0 to 1, each answered
    # "ran: 1, tick: 1".
    client = kestrel_device.client
    start = client.status()["tick"]
    lines = b"".join(json.dumps({"jsonrpc": "2.0", "id": 1000 + n, "method": "run", "params": {"ticks": 1}}).encode() + b"\n"
                     for n in range(100))
    client.send_line(lines)
    answers = [client.read_answer(timeout=30) for _ in range(100)]
    assert [a["id"] for a in answers] == [1000 + n for n in range(100)]
    assert [a["result"]["tick"] for a in answers] == [start + 1 + n for n in range(100)]
    assert all(a["result"]["ran"] == 1 for a in answers)
    assert client.status()["tick"] == start + 100


def test_a_pause_or_stop_run_from_another_client_ends_a_running_run(kestrel_device):
    # Before, 20 million ticks went on for seconds after another client's pause.
    for method in ("pause", "stop_run"):
        result = {}
        runner = Client(kestrel_device.socket_path)

        def run():
            result["answer"] = runner.run(20_000_000, timeout=60)

        thread = threading.Thread(target=run)
        thread.start()
        with Client(kestrel_device.socket_path) as other:
            deadline = time.monotonic() + 10
            start = other.status()["tick"]
            while other.status()["tick"] < start + 1000 and time.monotonic() < deadline:
                time.sleep(0.005)
            asked = time.monotonic()
            stopped_at = other.call(method)["tick"]
            thread.join(timeout=10)
            waited = time.monotonic() - asked
        runner.close()
        assert not thread.is_alive(), method
        answer = result["answer"]
        assert answer["stopped"] is True and 0 < answer["ran"] < 20_000_000, (method, answer)
        assert answer["tick"] == stopped_at and waited < 5, (method, answer, waited)


def test_every_event_carries_its_tick_and_virtual_time(kestrel_device):
    client = kestrel_device.client
    client.subscribe("ports", "address")
    client.run(20)
    events = client.events()
    assert events, "the status LED blinks: port events come"
    for event in events:
        assert event["time_ms"] == event["tick"] * 50, event
