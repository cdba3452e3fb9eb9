# The methods are declared once in the program: every call is checked against the declaration
# before it runs, rpc.discover describes it, and the manual and the Python client are held
# against that description here.
import inspect
import json
import pathlib
import re
import time

import pytest

from kestrel import Client, ControlError

MANUAL = pathlib.Path(__file__).resolve().parents[2] / "docs" / "control-protocol.md"


def refused(client, method, **params):
    with pytest.raises(ControlError) as error:
        client.call(method, **params)
    return error.value


# A misspelt, missing or mistyped parameter is refused with -32602 naming it, and the method
# does not run (before, set_pin with "levle" toggled the pin and run with "tiks" ran).
BAD_CALLS = [
    ("set_pin", {"port": "F", "bit": 2, "levle": 0}, "levle"),
    ("run", {"tiks": 3}, "tiks"),
    ("run", {"ticks": 3, "extra": True}, "extra"),
    ("status", {"verbose": True}, "verbose"),
    ("set_pin", {"port": "F"}, "bit"),
    ("set_pin", {"port": "F", "bit": 2, "level": 2}, "level"),
    ("run", {"ticks": "3"}, "ticks"),
    ("capture_start", {"file": 7}, "file"),
    ("subscribe", {"events": "ports"}, "events"),
]


def test_a_parameter_the_method_does_not_declare_or_of_the_wrong_type_is_refused_before_it_runs(kestrel_device):
    client = kestrel_device.client
    client.run(2)
    before = client.ports()
    for method, params, name in BAD_CALLS:
        error = refused(client, method, **params)
        assert error.code == -32602 and f"'{name}'" in error.message, (method, params, error.message)
    assert client.status()["tick"] == 2  # no run went ahead
    client.run(1)
    assert client.port("F")["states"] & 0x04 == next(p for p in before if p["port"] == "F")["states"] & 0x04


def test_set_pin_answers_the_level_as_ports_gives_it(kestrel_device):
    client = kestrel_device.client
    client.run(2)
    answer = client.set_pin("F", 2, level=0)
    client.run(1)
    pin = next(p for p in client.port("F")["pins"] if p["bit"] == 2)
    assert answer["level"] == pin["level"] == 0
    assert type(answer["level"]) is int


def test_rpc_discover_describes_every_method_and_status_names_the_version(kestrel_device):
    document = kestrel_device.client.call("rpc.discover")
    assert document["openrpc"].startswith("1.")
    names = [m["name"] for m in document["methods"]]
    for expected in ("status", "ports", "set_pin", "inject", "run", "pause", "resume", "reset", "quit",
                     "subscribe", "unsubscribe", "capture_start", "capture_stop", "arp", "sockets",
                     "counters", "files", "rpc.discover"):
        assert expected in names
    assert len(names) == len(set(names))
    set_pin = next(m for m in document["methods"] if m["name"] == "set_pin")
    params = {p["name"]: p for p in set_pin["params"]}
    assert params["bit"]["required"] and params["bit"]["schema"]["maximum"] == 7
    assert not params["level"]["required"]
    assert kestrel_device.client.status()["protocol"] == document["info"]["version"]


def manual_methods():
    """{method: the text of its row} from the manual's method table."""
    rows = {}
    for line in MANUAL.read_text().splitlines():
        match = re.match(r"^\| `([a-z_.]+)`(?: / `([a-z_.]+)`)? \|", line)
        if match:
            for name in match.groups():
                if name:
                    rows[name] = line
    return rows


def test_the_manual_lists_every_method_with_its_parameters_and_nothing_else(kestrel_device):
    document = kestrel_device.client.call("rpc.discover")
    rows = manual_methods()
    assert set(rows) == {m["name"] for m in document["methods"]}
    for method in document["methods"]:
        parameter_cell = rows[method["name"]].split("|")[2]
        for param in method["params"]:
            assert f"`{param['name']}`" in parameter_cell, (method["name"], param["name"])


def test_the_python_client_has_a_call_for_every_method_with_the_declared_parameters(kestrel_device):
    document = kestrel_device.client.call("rpc.discover")
    for method in document["methods"]:
        attribute = method["name"].replace(".", "_")
        call = getattr(Client, attribute, None)
        assert call is not None, f"Client has no {attribute}()"
        signature = inspect.signature(call)
        for param in method["params"]:
            assert param["name"] in signature.parameters, (attribute, param["name"])
            default = signature.parameters[param["name"]].default
            assert (default is inspect.Parameter.empty) == param["required"], (attribute, param["name"])


def test_a_call_that_timed_out_leaves_the_client_usable(kestrel_device):
    # Before, the late answer of the timed-out call was read as the answer of the next call, and
    # every later call failed with "answer to request 1, expected 3".
    client = kestrel_device.client
    with pytest.raises(TimeoutError):
        client.run(3_000_000, timeout=0.01)
    assert client.status()["paused"]  # answered, whether or not the run has ended
    deadline = time.monotonic() + 60
    while client.status()["tick"] < 3_000_000 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert client.run(2) == {"tick": 3_000_002, "ran": 2}


CTL = pathlib.Path(__file__).resolve().parents[2] / "python" / "kestrel-ctl"


def test_kestrel_ctl_lists_the_methods_and_prints_a_counted_number_of_events(kestrel_device):
    import subprocess
    import sys
    done = subprocess.run([sys.executable, str(CTL), str(kestrel_device.socket_path)], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    listed = {line.split()[0] for line in done.stdout.splitlines() if line.strip()}
    assert listed == {m["name"] for m in kestrel_device.client.rpc_discover()["methods"]}
    watcher = subprocess.Popen([sys.executable, str(CTL), str(kestrel_device.socket_path), "events", "--count", "3",
                                "--timeout", "20", "ports"], stdout=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while watcher.poll() is None and time.monotonic() < deadline:
            kestrel_device.run(4)  # the status LED changes every 4 ticks
            time.sleep(0.05)
        assert watcher.wait(timeout=10) == 0
        events = [json.loads(line) for line in watcher.stdout.read().splitlines()]
    finally:
        watcher.kill()
        watcher.wait()
    assert len(events) == 3 and all(e["event"] == "port" for e in events)
    quiet = subprocess.run([sys.executable, str(CTL), str(kestrel_device.socket_path), "events", "--count", "1",
                            "--timeout", "0.3", "reset"], capture_output=True, text=True, timeout=30)
    assert quiet.returncode == 75


def test_kestrel_ctl_waits_inside_the_device_for_a_condition(kestrel_device):
    import subprocess
    import sys
    socket_path = str(kestrel_device.socket_path)
    done = subprocess.run([sys.executable, str(CTL), socket_path, "wait", "--ticks", "20", '{"pin": "F0", "edge": "rising"}'],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)
    assert answer["match"]["pin"] == "PF0" and 0 < answer["ran"] <= 20
    assert kestrel_device.status()["tick"] == answer["tick"]
    never = subprocess.run([sys.executable, str(CTL), socket_path, "wait", "--ticks", "5", '{"dhcp_state": "BOUND"}'],
                           capture_output=True, text=True, timeout=30)
    assert never.returncode == 75 and json.loads(never.stdout)["timeout"] is True
    bad = subprocess.run([sys.executable, str(CTL), socket_path, "wait", "{not json"], capture_output=True, text=True,
                         timeout=30)
    assert bad.returncode == 64 and "no JSON" in bad.stderr
