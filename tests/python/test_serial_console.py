# The device's serial console (UART 0) through the control socket: serial events carry each
# complete line the device sends, serial_write types on it, and Device.wait_for_line waits for a
# line; --serial pty joins it to a terminal program.
import os
import pty
import re
import select
import shutil
import subprocess
import time

import pytest

from kestrel import ControlError

BANNER = re.compile(r"^Kestrel Demo project \[LUMINARY LM3S6965 BOARD : 50\.0MHz\] firmware V1\.3\.005$")


def serial_events(client):
    return [e for e in client.events() if e.kind == "serial"]


def test_the_banner_comes_as_the_first_serial_event_with_its_tick_time_and_raw_bytes(kestrel_device):
    client = kestrel_device.client
    client.subscribe("serial")
    client.run(3)
    lines = serial_events(client)
    assert lines, "no serial event in the first three ticks"
    banner = lines[0]
    assert BANNER.match(banner["line"]), banner
    assert banner["port"] == 0 and banner.tick == 1 and banner["time_ms"] == 50
    assert bytes.fromhex(banner["hex"]) == banner["line"].encode() + b"\r\n"
    # Every line of the log is whole: text without CR or LF, raw bytes ending in CR LF.
    for event in lines:
        assert "\r" not in event["line"] and "\n" not in event["line"]
        assert bytes.fromhex(event["hex"]).endswith(b"\r\n")
    assert any(e["line"].startswith("address ") for e in lines)
    # Without the subscription no serial event comes.
    client.unsubscribe("serial")
    client.serial_write("help\r")
    client.run(3)
    assert serial_events(client) == []


def test_help_typed_with_serial_write_is_answered_with_the_command_list(kestrel_device):
    client = kestrel_device.client
    client.subscribe("serial")
    client.run(3)
    client.events()
    assert client.serial_write("help\r") == {"bytes": 5, "tick": 3}
    client.run(3)
    lines = [e["line"] for e in serial_events(client)]
    assert lines == ["help    this list", "status  uptime, address and DHCP state",
                     "ip      address, mask, gateway, DNS and MAC"]
    # The same bytes as hex, blanks between them allowed.
    assert client.serial_write(hex="69 70 0d")["bytes"] == 3
    client.run(3)
    assert [e["line"] for e in serial_events(client)][0].startswith("address 192.168.0.3")


BAD_WRITES = [
    ({}, "either"),
    ({"text": "help\r", "hex": "0d"}, "either"),
    ({"text": ""}, "text"),
    ({"text": "x" * 1025}, "1024"),
    ({"hex": "6"}, "whole bytes"),
    ({"hex": "zz"}, "hexadecimal"),
    ({"hex": "00" * 1025}, "1024"),
    ({"text": 5}, "text"),
]


def test_serial_write_refuses_a_call_without_one_of_text_or_hex_or_past_the_bound(kestrel_device):
    client = kestrel_device.client
    client.subscribe("serial")
    client.run(3)
    client.events()
    for params, word in BAD_WRITES:
        with pytest.raises(ControlError) as error:
            client.call("serial_write", **params)
        assert error.value.code == -32602 and word in error.value.message, (params, error.value.message)
    client.run(3)
    assert serial_events(client) == []  # nothing was typed
    assert client.serial_write("x" * 1024)["bytes"] == 1024  # the bound itself is taken


def test_wait_for_line_runs_a_paused_device_until_a_line_matches_and_names_the_lines_seen(kestrel_device):
    banner = kestrel_device.wait_for_line(r"firmware V\d+\.\d+", ticks=20)
    assert BANNER.match(banner["line"]) and banner["tick"] == 1
    assert kestrel_device.status()["tick"] == 1  # it ran no tick past the match
    kestrel_device.serial_write("status\r")
    uptime = kestrel_device.wait_for_line(r"^uptime \d+ s$", ticks=10)
    # The lines after the match in the same tick are looked at by the next call, not lost.
    assert kestrel_device.wait_for_line(r"^DHCP ", ticks=0)["tick"] == uptime["tick"]
    with pytest.raises(TimeoutError) as error:
        kestrel_device.wait_for_line(r"^no such line$", ticks=5)
    assert "within 5 ticks" in str(error.value) and "lines seen: []" in str(error.value)
    kestrel_device.serial_write("bogus\r")
    with pytest.raises(TimeoutError) as error:
        kestrel_device.wait_for_line(r"^no such line$", ticks=5)
    assert "error: unknown command (try help)" in str(error.value)
    with pytest.raises(ValueError):
        kestrel_device.wait_for_line("a" * 1001)


@pytest.mark.kestrel_device_options(paused=False, fast=False)
def test_wait_for_line_waits_on_a_running_device(kestrel_device):
    import threading
    from kestrel import Client

    def type_status_later():
        time.sleep(0.3)  # once wait_for_line has subscribed
        with Client(kestrel_device.socket_path) as other:
            other.serial_write("status\r")

    typist = threading.Thread(target=type_status_later)
    typist.start()
    try:
        started = time.monotonic()
        event = kestrel_device.wait_for_line(r"^uptime \d+ s$", timeout=10)
    finally:
        typist.join()
    assert time.monotonic() - started >= 0.3 and event["tick"] >= 1
    assert not kestrel_device.status()["paused"]


def test_headless_serial_stdout_prints_each_line_with_its_tick_among_the_port_lines(kestrel_device_factory):
    device = kestrel_device_factory(extra_args=["--serial", "stdout"])
    device.run(3)
    device.serial_write("status\r")
    device.run(3)
    assert device.stop() == 0
    lines = (device.workdir / "output.txt").read_text().splitlines()
    serial = [line for line in lines if line[6:14] == " SERIAL "]
    assert re.fullmatch(r"     1 SERIAL " + BANNER.pattern[1:-1], serial[0]), serial
    assert "\r" not in "".join(serial)
    assert any(re.fullmatch(r" {5}[4-6] SERIAL uptime 0 s", line) for line in serial), serial
    assert any(line.startswith("     1 PORT ") for line in lines)


def test_serial_file_appends_what_the_device_sends(kestrel_device_factory, tmp_path):
    log = tmp_path / "uart0.log"
    log.write_bytes(b"before\n")
    device = kestrel_device_factory(extra_args=["--serial", str(log)])
    device.run(3)
    device.serial_write("help\r")
    device.run(3)
    device.stop()
    data = log.read_bytes()
    assert data.startswith(b"before\nKestrel Demo project")
    assert b"\r\nhelp    this list\r\n" in data


@pytest.mark.parametrize("args, message", [
    (["--serial"], "--serial needs stdout, pty or a file name"),
    (["--serial", ""], "--serial needs stdout, pty or a file name"),
    (["--serial", "--fast"], "bad --serial value '--fast'"),
    (["--serial", "/"], "cannot open the serial file /"),
    (["--serial", "FLASH_LM3SXXXX.ini"], "one of the program's own files"),
])
def test_a_bad_serial_value_is_refused_with_status_64(tmp_path, args, message):
    from kestrel.device import find_program
    (tmp_path / "FLASH_LM3SXXXX.ini").write_bytes(b"\xff" * 163840)
    done = subprocess.run([find_program(), "--headless", "--no-network", "--ticks", "1"] + args, cwd=tmp_path,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 64, done
    assert message in done.stderr, done.stderr
    assert (tmp_path / "FLASH_LM3SXXXX.ini").stat().st_size == 163840


def read_until(fd, pattern, timeout):
    """Reads fd until its text matches pattern; the text read (AssertionError with it after timeout)."""
    seen = b""
    deadline = time.monotonic() + timeout
    while not re.search(pattern, seen):
        left = deadline - time.monotonic()
        assert left > 0, f"{pattern!r} not seen in {seen!r}"
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
    return seen


def start_with_pty(tmp_path):
    from kestrel.device import find_program
    program = subprocess.Popen([find_program(), "--headless", "--no-network"] + ["--serial", "pty"], cwd=tmp_path,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    line = program.stderr.readline().decode()
    match = re.match(r"kestrel: UART0 on (/dev/pts/\d+)$", line.strip())
    if match is None:
        program.kill()
        program.wait()
        pytest.fail(f"no pty line on stderr: {line!r}")
    return program, match.group(1)


def test_the_pty_is_raw_and_joined_to_uart0_both_ways(tmp_path):
    import termios
    program, path = start_with_pty(tmp_path)
    try:
        terminal = os.open(path, os.O_RDWR | os.O_NOCTTY)
        try:
            mode = termios.tcgetattr(terminal)
            assert mode[3] & (termios.ECHO | termios.ICANON | termios.ISIG) == 0  # lflag
            assert mode[0] & (termios.ICRNL | termios.IXON) == 0 and mode[1] & termios.OPOST == 0
            # The banner waited in the terminal's buffer; the CR typed reaches the device unchanged.
            assert b"firmware V1.3.005\r\n" in read_until(terminal, rb"firmware V1\.3\.005\r\n", 10)
            os.write(terminal, b"ip\r")
            answer = read_until(terminal, rb"mac [0-9a-f:-]+\r\n", 10)
            assert re.search(rb"address 192\.168\.0\.3\r\n", answer) and b"ip\r" not in answer  # no echo
        finally:
            os.close(terminal)
        # A terminal that closes and opens again finds the pty still there.
        terminal = os.open(path, os.O_RDWR | os.O_NOCTTY)
        os.write(terminal, b"status\r")
        assert b"uptime" in read_until(terminal, rb"DHCP [^\r]*\r\n", 10)
        os.close(terminal)
    finally:
        program.send_signal(2)
        assert program.wait(timeout=10) == 0


@pytest.mark.skipif(shutil.which("picocom") is None, reason="picocom is not installed (scripts/setup.sh installs it)")
def test_picocom_on_the_pty_types_status_and_shows_the_answer(tmp_path):
    program, path = start_with_pty(tmp_path)
    child = None
    try:
        # picocom under a terminal of the test's own, as a person would run it.
        child, screen = pty.fork()
        if child == 0:
            os.execvp("picocom", ["picocom", "-q", "-b", "115200", "--noreset", "--exit-after", "8000", path])
        seen = read_until(screen, rb"firmware V1\.3\.005", 10)
        os.write(screen, b"status\r")
        seen += read_until(screen, rb"uptime \d+ s\r\n[\s\S]*DHCP [^\r]*\r\n", 10)
        assert re.search(rb"address 192\.168\.0\.3", seen), seen
        os.write(screen, b"\x01\x18")  # C-a C-x: picocom ends
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            done, _ = os.waitpid(child, os.WNOHANG)
            if done:
                child = None
                break
            time.sleep(0.05)
        assert child is None, "picocom did not end on C-a C-x"
    finally:
        if child:
            os.kill(child, 9)
            os.waitpid(child, 0)
        program.send_signal(2)
        assert program.wait(timeout=10) == 0
