# The control socket's protocol: errors keep the client connected, many clients at once, a
# client that goes away costs nothing, and the socket file is made safely.
import json
import os
import pathlib
import resource
import socket
import stat
import subprocess
import threading
import time

import pytest

from kestrel import Client, ControlError, Device

ERRORS = [
    (b"not json at all", -32700),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "status"', -32700),
    (b"[1, 2]", -32600),
    (b'{"jsonrpc": "1.0", "id": 1, "method": "status"}', -32600),
    (b'{"jsonrpc": "2.0", "id": [1], "method": "status"}', -32600),
    (b'{"jsonrpc": "2.0", "id": 1, "method": 7}', -32600),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "no_such_method"}', -32601),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "run", "params": {"ticks": -1}}', -32602),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "run", "params": [5]}', -32602),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "set_pin", "params": {"port": "Z", "bit": 0}}', -32602),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "set_pin", "params": {"port": "F", "bit": 8}}', -32602),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "inject", "params": {"hex": "abc"}}', -32602),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "inject", "params": {"hex": "zz"}}', -32602),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "subscribe", "params": {"events": ["weather"]}}', -32602),
    (b'{"jsonrpc": "2.0", "id": 1, "method": "\xff\xfe"}', -32700),
]


def test_each_bad_line_gets_its_error_and_the_client_stays_connected(kestrel_device):
    client = kestrel_device.client
    for line, code in ERRORS:
        client.send_line(line)
        answer = client.read_answer()
        assert answer["jsonrpc"] == "2.0" and answer["error"]["code"] == code, (line, answer)
        assert client.status()["board"] == "LUMINARY LM3S6965 BOARD", line


def test_a_refusal_of_the_device_is_an_error_and_a_notification_gets_no_answer(kestrel_device):
    kestrel_device.run(2)
    with pytest.raises(ControlError) as refused:
        kestrel_device.set_pin("F", 0)  # the status LED: an output
    assert refused.value.code == -32000 and "PF0 is not an input" in refused.value.message
    kestrel_device.client.send_line(b'{"jsonrpc": "2.0", "method": "run", "params": {"ticks": 3}}')
    kestrel_device.client.send_line(b'{"jsonrpc": "2.0", "method": "no_such_method"}')
    assert 2 <= kestrel_device.status()["tick"] <= 5  # the notification runs; nothing answered it
    # Waits without running ticks of its own (wait_for would step a paused device and could
    # overshoot while the notification's ticks are still running): exactly its three ticks run.
    deadline = time.monotonic() + 10
    while kestrel_device.status()["tick"] < 5 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert kestrel_device.status()["tick"] == 5


# Lines the socket once left unanswered (invalid requests without an id, which are no
# notifications) or that overflowed the control thread's stack (32,000 levels of nesting, within
# the line bound; a status call with them in its params was even served): each gets -32600 with a
# null id, and the client and the device go on.
UNANSWERED_OR_CRASHING = [
    b'{"method": "status"}',
    b'{"jsonrpc": "2.0"}',
    b'{"jsonrpc": "2.0", "method": 5}',
    b'{"jsonrpc": "1.0", "method": "status"}',
    b'{"jsonrpc": "2.0", "method": "status", "params": ' + b"[" * 32000 + b"]" * 32000 + b"}",
    b'{"jsonrpc": "2.0", "id": ' + b"[" * 32000 + b"]" * 32000 + b', "method": "status"}',
    b'{"jsonrpc": "2.0", "id": 1, "method": "status", "params": {"a": ' + b'{"a":' * 9000 + b"1" + b"}" * 9001 + b"}",
]


# A stack of 1 MiB (ulimit -s) for the program's threads: a nesting that recursion would need more
# for is found at once, in any build.
@pytest.mark.kestrel_device_options(wrapper=["sh", "-c", 'ulimit -s 1024 && exec "$@"', "sh"])
def test_invalid_requests_without_an_id_and_deeply_nested_lines_get_an_error_with_a_null_id(kestrel_device):
    client = kestrel_device.client
    for line in UNANSWERED_OR_CRASHING:
        assert len(line) < 65536
        client.send_line(line)
        answer = client.read_answer(timeout=5)
        assert answer["error"]["code"] == -32600 and answer["id"] is None, (line[:60], answer)
        assert client.status()["tick"] == 0, line[:60]
    # Nesting within the bound and brackets inside a text reach the method, which judges the
    # parameters (status takes none).
    client.send_line(b'{"jsonrpc": "2.0", "id": 7, "method": "status", "params": {"x": ' + b"[" * 40 + b"]" * 40 +
                     b', "y": "' + b"[" * 1000 + b'"}}')
    answer = client.read_answer(timeout=5)
    assert answer["id"] == 7 and answer["error"]["code"] == -32602 and "status" in answer["error"]["message"], answer
    client.send_line(b'{"jsonrpc": "2.0", "method": "status"}')  # a valid notification: no answer
    assert client.status()["tick"] == 0


def test_an_overlong_line_is_refused_and_the_next_line_is_served(kestrel_device):
    client = kestrel_device.client
    client.send_line(b'{"jsonrpc": "2.0", "id": 1, "method": "' + b"x" * 100000 + b'"}')
    assert client.read_answer()["error"]["code"] == -32600
    assert client.status()["tick"] == 0


def test_ten_clients_at_once_each_get_their_own_answers(kestrel_device):
    failures = []

    def talk(number):
        try:
            with Client(kestrel_device.socket_path) as client:
                for call in range(20):
                    client.send_line(json.dumps({"jsonrpc": "2.0", "id": f"{number}-{call}", "method": "status"}).encode())
                    answer = client.read_answer()
                    if answer["id"] != f"{number}-{call}" or answer["result"]["board"] != "LUMINARY LM3S6965 BOARD":
                        failures.append(answer)
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))

    threads = [threading.Thread(target=talk, args=(n,)) for n in range(10)]
    for thread in threads:
        thread.start()
    kestrel_device.run(50)  # ticks run while the ten talk
    for thread in threads:
        thread.join(30)
    assert failures == []
    assert kestrel_device.status()["tick"] == 50


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def test_more_clients_than_the_descriptor_limit_allows_are_refused_and_the_flash_is_still_saved(tmp_path):
    # With 256 descriptors and 300 clients the program once ran out of descriptors: the control
    # thread spun on the failing accept at full load, the clients beyond it hung unanswered, and
    # the flash save at the end failed (status 74). Now the clients beyond the cap are refused.
    device = Device(workdir=tmp_path / "device")
    device.workdir.mkdir(parents=True)

    def low_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    with open(device.workdir / "output.txt", "wb") as output:
        process = subprocess.Popen(device.command(), cwd=device.workdir, stdout=output, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, preexec_fn=low_limit)
        clients = []
        try:
            deadline = time.monotonic() + 10
            while not device.socket_path.exists() and time.monotonic() < deadline:
                time.sleep(0.01)
            first = Client(device.socket_path)
            assert first.status()["tick"] == 0
            for number in range(300):
                client = socket.socket(socket.AF_UNIX)
                client.settimeout(2)
                clients.append(client)
                give_up = time.monotonic() + 5
                while True:
                    try:
                        client.connect(str(device.socket_path))
                        break
                    except BlockingIOError:  # the backlog is full: the program takes no client now
                        if time.monotonic() > give_up:
                            pytest.fail(f"client {number}: the program stopped taking clients")
                        time.sleep(0.01)
                try:
                    client.sendall(json.dumps({"jsonrpc": "2.0", "id": number, "method": "status"}).encode() + b"\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass  # refused and closed already: its refusal line may still be there to read
            served = refused = 0
            for client in clients:
                reply = b""
                try:
                    while not reply.endswith(b"\n"):
                        piece = client.recv(65536)
                        if not piece:
                            break
                        reply += piece
                except ConnectionResetError:
                    pass
                except socket.timeout:
                    pytest.fail(f"a client got neither an answer nor a refusal ({served} served, {refused} refused)")
                if reply and "result" in json.loads(reply):
                    served += 1
                else:
                    refused += 1
                    assert reply == b"" or "too many control clients" in json.loads(reply)["error"]["message"], reply
            assert 0 < served < 200 and served + refused == 300, (served, refused)
            before = cpu_seconds(process.pid)
            time.sleep(1)
            assert cpu_seconds(process.pid) - before < 0.3, "the control thread spins"
            first.quit()
            assert process.wait(30) == 0, (device.workdir / "output.txt").read_text()
        finally:
            for client in clients:
                client.close()
            if process.poll() is None:
                process.kill()
                process.wait()
    assert (device.workdir / "FLASH_LM3SXXXX.ini").stat().st_size == 163840
    assert "Too many open files" not in (device.workdir / "output.txt").read_text()


def test_a_client_that_goes_away_mid_call_costs_nothing(kestrel_device):
    gone = Client(kestrel_device.socket_path)
    gone.send_line(b'{"jsonrpc": "2.0", "id": 1, "method": "run", "params": {"ticks": 100000000}}')
    gone.close()
    half = socket.socket(socket.AF_UNIX)
    half.connect(str(kestrel_device.socket_path))
    half.sendall(b'{"jsonrpc": "2.0", "id": 1, "meth')  # half a line, then away
    half.close()
    time.sleep(0.2)
    first = kestrel_device.status()["tick"]
    time.sleep(0.3)
    assert kestrel_device.status()["tick"] == first, "the run of the client that went away goes on"
    assert first < 100000000
    assert kestrel_device.run(5)["tick"] == first + 5


def test_the_socket_is_for_this_user_only_and_a_file_in_its_place_is_never_replaced(tmp_path):
    with Device(workdir=tmp_path / "device") as device:
        assert stat.S_IMODE(os.stat(device.socket_path).st_mode) == 0o600
        program = device.program
    assert not (tmp_path / "device" / "control.sock").exists(), "quit leaves no socket behind"
    keep = tmp_path / "keep.txt"
    keep.write_text("precious")
    link = tmp_path / "link.sock"
    link.symlink_to(keep)
    for path in (keep, link):
        done = subprocess.run([program, "--headless", "--fast", "--ticks", "1", "--control", str(path)],
                              cwd=tmp_path, capture_output=True, text=True, timeout=30)
        assert done.returncode == 64 and "not a socket" in done.stderr, done.stderr
    assert keep.read_text() == "precious" and link.is_symlink()


def test_a_socket_in_use_is_refused_and_paused_needs_a_socket(kestrel_device, tmp_path):
    done = subprocess.run([kestrel_device.program, "--headless", "--fast", "--ticks", "1", "--control",
                           str(kestrel_device.socket_path)], cwd=tmp_path, capture_output=True, text=True, timeout=30)
    assert done.returncode == 64 and "running program" in done.stderr
    assert kestrel_device.status()["tick"] == 0
    done = subprocess.run([kestrel_device.program, "--headless", "--paused"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 64 and "--paused needs --control" in done.stderr
