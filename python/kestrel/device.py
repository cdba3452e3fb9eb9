"""A simulator program started for a test or a script, with its control socket.

The program runs headless in a folder of its own (a temporary one unless `workdir` is given):
the flash image is copied there as FLASH_LM3SXXXX.ini, so the caller's file is never changed.
Without `tap` or `network` the device has no network (--no-network); with `tap` it is attached
to that TAP interface; with `network="user"` it sits behind the program's own NAT (--user-net: no
root, no TAP; 10.0.2.0/24, DHCP hands out 10.0.2.15) and `forwards` maps host ports on
127.0.0.1 to its ports (an unused host port is picked for the web and FTP servers when none are
given), which `http_get` and `ftp` use. By default it starts paused and fast: nothing runs until `run` or
`wait_for` asks for ticks, so a test is deterministic and as fast as the simulation.
"""
from __future__ import annotations

import ctypes
import ftplib
import http.client
import os
import pathlib
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from typing import Any, Callable, Dict, NamedTuple, Optional, Sequence, Union

from .client import Client, ControlError

FLASH_FILE = "FLASH_LM3SXXXX.ini"
BOARDS = ("lm3s6965", "lm3s8962", "lm3s1968")
# A Unix socket's path holds at most this many bytes (sun_path less its NUL).
SOCKET_PATH_MAX = 107
PR_SET_PDEATHSIG = 1
NETWORKS = ("none", "tap", "user")
FTP_PORT = 21
DEFAULT_LOGIN = ("ADMIN", os.environ.get("KESTREL_PASSWORD", "kestrel"))  # the factory login
# The longest regular expression wait_for_line takes.
PATTERN_MAX = 1000

PathLike = Union[str, "os.PathLike[str]"]


def _die_with_parent() -> None:
    """In the child before exec: the program gets SIGKILL when the process that started it
    ends, however it ends (SIGKILL included), so no paused device outlives its runner."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def _socket_identity(path: pathlib.Path) -> Optional[tuple]:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return (status.st_dev, status.st_ino, status.st_ctime_ns)


class DeviceError(Exception):
    pass


class HttpReply(NamedTuple):
    status: int
    headers: Dict[str, str]
    body: bytes


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on now (the kernel's choice)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def forward_options(forwards: Dict[Union[int, str], int]) -> list:
    """--forward options of a forwards mapping: host side -> device port. The host side is a
    port on 127.0.0.1 (8080), or "tcp:[ADDR:]PORT" / "udp:[ADDR:]PORT". A TCP forward to the
    device's port 21 is an FTP forward (--forward-ftp): its passive ports are forwarded too."""
    options = []
    for host, device_port in forwards.items():
        side = f"tcp:{host}" if isinstance(host, int) else str(host)
        protocol, _, where = side.partition(":")
        if protocol not in ("tcp", "udp") or not where:
            raise DeviceError(f"forward {host!r}: a host port, or tcp:[ADDR:]PORT or udp:[ADDR:]PORT")
        if not isinstance(device_port, int) or not 0 < device_port < 65536:
            raise DeviceError(f"forward {host!r}: the device port is 1 to 65535, not {device_port!r}")
        if protocol == "tcp" and device_port == FTP_PORT:
            options += ["--forward-ftp", where]
        else:
            options += ["--forward", f"{side}:{device_port}"]
    return options


def find_program(board: str = "lm3s6965") -> str:
    """The simulator program of a board: $KESTREL_BUILD/simulator_<board>, else the tree's
    build/ folder, else simulator_<board> on PATH."""
    name = f"simulator_{board}"
    folders = []
    if os.environ.get("KESTREL_BUILD"):
        folders.append(pathlib.Path(os.environ["KESTREL_BUILD"]))
    folders.append(pathlib.Path(__file__).resolve().parents[2] / "build")
    for folder in folders:
        if (folder / name).is_file():
            return str(folder / name)
    found = shutil.which(name)
    if found:
        return found
    raise DeviceError(f"no {name}: build the tree (cmake --build build) or set KESTREL_BUILD")


def read_pcap(path: PathLike) -> list:
    """The frames of a classic pcap file (Ethernet), as bytes, in file order."""
    data = pathlib.Path(path).read_bytes()
    if len(data) < 24:
        raise ValueError(f"{path}: no pcap file")
    magic = data[:4]
    order = {b"\xd4\xc3\xb2\xa1": "<", b"\xa1\xb2\xc3\xd4": ">",
             b"\x4d\x3c\xb2\xa1": "<", b"\xa1\xb2\x3c\x4d": ">"}.get(magic)
    if order is None:
        raise ValueError(f"{path}: no pcap file")
    frames, at = [], 24
    while at + 16 <= len(data):
        _, _, captured, _ = struct.unpack(order + "IIII", data[at:at + 16])
        at += 16
        if at + captured > len(data):
            break
        frames.append(data[at:at + captured])
        at += captured
    return frames


class Device:
    def __init__(self, board: str = "lm3s6965", flash: Optional[PathLike] = None, tap: Optional[str] = None,
                 network: Optional[str] = None, forwards: Optional[Dict[Union[int, str], int]] = None,
                 seed: Optional[int] = None, paused: bool = True, fast: bool = True,
                 playback: Optional[PathLike] = None, workdir: Optional[PathLike] = None,
                 program: Optional[str] = None, time_server: Optional[str] = "0.0.0.0",
                 extra_args: Sequence[str] = (), wrapper: Sequence[str] = (), window: bool = False,
                 start_timeout: float = 10.0):
        if board not in BOARDS:
            raise DeviceError(f"no board {board!r}; one of {', '.join(BOARDS)}")
        if not isinstance(start_timeout, (int, float)) or start_timeout <= 0:
            raise DeviceError(f"start_timeout must be a positive number of seconds, not {start_timeout!r}")
        if seed is not None and (not isinstance(seed, int) or isinstance(seed, bool) or not 0 <= seed < 2**64):
            raise DeviceError(f"seed must be a whole number from 0 to 2**64 - 1, not {seed!r}")
        if flash is not None and not pathlib.Path(flash).is_file():
            raise DeviceError(f"no flash image {str(flash)!r}")
        if playback is not None and not pathlib.Path(playback).is_file():
            raise DeviceError(f"no capture file {str(playback)!r} to play back")
        if network is None:
            network = "tap" if tap else "none"
        if network not in NETWORKS:
            raise DeviceError(f"no network {network!r}; one of {', '.join(NETWORKS)}")
        if network == "tap" and not tap:
            raise DeviceError('network="tap" needs tap=NAME')
        if forwards is not None and network != "user":
            raise DeviceError('forwards are for network="user"')
        if network == "user" and forwards is None:
            forwards = {free_port(): 80, free_port(): FTP_PORT}
        self.network = network
        self.forwards = dict(forwards or {})
        forward_options(self.forwards)  # checked here, before anything starts
        self.board = board
        self.program = program or find_program(board)
        self.flash, self.tap, self.seed = flash, tap, seed
        self.paused, self.fast, self.playback = paused, fast, playback
        self.time_server = time_server
        self.extra_args = list(extra_args)
        self.window = window  # the desktop window instead of the headless program
        self.wrapper = list(wrapper)  # runs the program, e.g. ["ip", "netns", "exec", "lab"]
        self.start_timeout = start_timeout
        self._own_workdir = workdir is None
        self.workdir = pathlib.Path(workdir) if workdir else None
        self.process: Optional[subprocess.Popen] = None
        self.client: Optional[Client] = None
        self.output = None
        self._short_socket_folder: Optional[pathlib.Path] = None
        self._serial_subscribed = False
        self._serial_backlog: list = []  # serial events received and not yet looked at

    # Start and stop.
    def command(self):
        line = self.wrapper + [self.program] + ([] if self.window else ["--headless"])
        line += ["--control", str(self.socket_path)]
        if self.fast:
            line.append("--fast")
        if self.paused:
            line.append("--paused")
        if self.network == "user":
            line += ["--user-net"] + forward_options(self.forwards)
        elif self.tap:
            line += ["--tap", self.tap]
        elif not any(arg.startswith("--interface") for arg in self.extra_args):
            line.append("--no-network")  # whatever a NIC.ini in the folder names
        if self.seed is not None:
            line += ["--seed", str(self.seed)]
        if self.playback:
            line += ["--playback", str(pathlib.Path(self.playback).resolve())]
        if self.time_server:
            line += ["--time-server", self.time_server]
        return line + self.extra_args

    @property
    def socket_path(self) -> pathlib.Path:
        """control.sock in the device's folder; where that path is too long for a Unix socket,
        a short one in a folder of its own under the runtime folder ($XDG_RUNTIME_DIR or /tmp)."""
        path = self.workdir / "control.sock"
        if len(os.fsencode(str(path))) <= SOCKET_PATH_MAX:
            return path
        if self._short_socket_folder is None:
            base = os.environ.get("XDG_RUNTIME_DIR")
            if not base or not os.access(base, os.W_OK):
                base = tempfile.gettempdir()
            self._short_socket_folder = pathlib.Path(tempfile.mkdtemp(prefix="kestrel-", dir=base))
        return self._short_socket_folder / "control.sock"

    def start(self) -> "Device":
        if self.workdir is None:
            self.workdir = pathlib.Path(tempfile.mkdtemp(prefix="kestrel-device-"))
        self.workdir.mkdir(parents=True, exist_ok=True)
        if self.flash:
            shutil.copyfile(self.flash, self.workdir / FLASH_FILE)
        self.output = open(self.workdir / "output.txt", "wb")
        # A process group of its own and SIGKILL when this process ends: a runner that is
        # killed takes its devices with it, and stop() can end the whole group.
        self.process = subprocess.Popen(self.command(), cwd=self.workdir, stdout=self.output,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        preexec_fn=_die_with_parent, start_new_session=True)
        try:
            self.client = self._connect()
        except BaseException:
            self._kill()
            raise
        return self

    def _kill(self) -> None:
        """Ends the program at once (a start that failed): its whole process group."""
        if self.process is None:
            return
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except OSError:
                self.process.kill()
            self.process.wait()
        if self.output:
            self.output.close()

    def _connect(self, not_this: Optional[tuple] = None) -> Client:
        """Connects to the program's socket once it is there (and, after a reset, once it is
        the new program's: another file than `not_this`)."""
        deadline = time.monotonic() + self.start_timeout
        while True:
            if self.process.poll() is not None:
                raise DeviceError(f"the program ended with status {self.process.returncode}: {self.read_output()}")
            identity = _socket_identity(self.socket_path)
            if identity is not None and identity != not_this:
                try:
                    return Client(self.socket_path)
                except (FileNotFoundError, ConnectionRefusedError):
                    pass
            if time.monotonic() > deadline:
                raise DeviceError(f"no control socket after {self.start_timeout} s: {self.read_output()}")
            time.sleep(0.002)

    def read_output(self):
        """What the program printed so far (its headless lines)."""
        if self.output:
            self.output.flush()
        try:
            return (self.workdir / "output.txt").read_text(errors="replace")
        except OSError:
            return ""

    def stop(self, timeout=10.0):
        """Ends the program normally (quit), or kills it when it does not end; the exit status."""
        if self.process is None:
            return None
        if self.process.poll() is None:
            try:
                self.client.quit()
            except (OSError, ControlError, ConnectionError):
                pass
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.client:
            self.client.close()
        if self.output:
            self.output.close()
        status = self.process.returncode
        self.process = None
        return status

    def close(self) -> None:
        self.stop()
        if self._short_socket_folder is not None:
            shutil.rmtree(self._short_socket_folder, ignore_errors=True)
            self._short_socket_folder = None
        if self._own_workdir and self.workdir is not None:
            shutil.rmtree(self.workdir, ignore_errors=True)
            self.workdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def reset(self) -> dict:
        """Resets the device: the program starts the firmware again (same folder, same command
        line, the flash as saved) and the client connects to the new program's socket, told
        from the old one by its identity (the new program makes a new socket file)."""
        old = _socket_identity(self.socket_path)
        answer = self.client.reset()
        self.client.close()
        self.client = self._connect(not_this=old)
        self._serial_subscribed = False  # the new program's socket has no subscriptions
        self._serial_backlog.clear()
        return answer

    def wait_for(self, condition: Callable[["Device"], Any], ticks: Optional[int] = None, timeout: float = 10.0,
                 step: int = 1) -> Any:
        """Calls condition(device) until it returns something true and returns that. A paused
        device runs `step` ticks between tries, at most `ticks` in all; a running one is asked
        again every 10 ms. TimeoutError after `ticks` ticks or `timeout` seconds."""
        deadline = time.monotonic() + timeout
        ran = 0
        while True:
            value = condition(self)
            if value:
                return value
            if ticks is not None and ran >= ticks:
                raise TimeoutError(f"not reached within {ticks} ticks")
            if time.monotonic() > deadline:
                raise TimeoutError(f"not reached within {timeout} s")
            if self.client.status()["paused"]:
                count = step if ticks is None else min(step, ticks - ran)
                self.client.run(count)
                ran += count
            else:
                time.sleep(0.01)

    # Waits inside the device: each is one run call with `until`, checked after every tick.
    def wait_for_pin(self, pin: str, level: Optional[int] = None, edge: Optional[str] = None,
                     ticks: int = 1000) -> dict:
        """Runs until the pin ("F0") has the level (0/1) or makes the edge ("rising", "falling",
        "any"), at most `ticks` ticks; the run's answer ({tick, ran, match}). TimeoutError with
        the pin's level and its changes seen otherwise."""
        if (level is None) == (edge is None):
            raise ValueError("wait_for_pin takes a level or an edge (one of them)")
        until = {"pin": pin, "level": level} if edge is None else {"pin": pin, "edge": edge}
        answer = self.client.run(ticks, until=until)
        if answer.get("timeout"):
            seen = answer.get("seen", {})
            wanted = f"level {level}" if edge is None else f"{edge} edge"
            raise TimeoutError(f"{seen.get('pin', pin)}: no {wanted} within {answer['ran']} ticks (tick {answer['tick']}): level "
                               f"{seen.get('level')}, {seen.get('edges')} change(s) seen")
        return answer

    def wait_for_frame(self, ticks: int = 1000, **fields) -> dict:
        """Runs until a frame with these fields passes (direction="out", ethertype=0x0806,
        ip_protocol="tcp", src_ip=..., dst_ip=..., src_port=..., dst_port=..., offset=N with
        hex="..."), at most `ticks` ticks; the match ({direction, length, hex, tick}) with the
        frame's bytes as `frame`. TimeoutError with the count of frames seen otherwise."""
        answer = self.client.run(ticks, until={"frame": fields})
        if answer.get("timeout"):
            raise TimeoutError(f"no frame with {fields} within {answer['ran']} ticks (tick {answer['tick']}): "
                               f"{answer.get('seen', {}).get('frames')} other frame(s) passed")
        match = dict(answer["match"])
        match["frame"] = bytes.fromhex(match["hex"])
        return match

    def assert_blinking(self, pin: str, period: int, tolerance: int = 0, cycles: int = 3) -> list:
        """Asserts that the pin blinks with `period` ticks (rising edge to rising edge) within
        `tolerance` ticks, for `cycles` periods, measured inside the device (each edge is the
        tick of a run with until). The periods measured; AssertionError naming them (or the edge
        that never came) otherwise."""
        if period <= 0 or tolerance < 0 or cycles <= 0:
            raise ValueError("period and cycles are positive, tolerance is not negative")
        bound = period + tolerance + 1
        measured = []
        try:
            rising = self.wait_for_pin(pin, edge="rising", ticks=2 * bound)["tick"]
            for _ in range(cycles):
                falling = self.wait_for_pin(pin, edge="falling", ticks=bound)["tick"]
                next_rising = self.wait_for_pin(pin, edge="rising", ticks=max(bound - (falling - rising), 0))["tick"]
                measured.append(next_rising - rising)
                rising = next_rising
        except TimeoutError as error:
            raise AssertionError(f"{pin} does not blink with a period of {period}±{tolerance} ticks: periods "
                                 f"{measured} and then {error}") from None
        wrong = [p for p in measured if abs(p - period) > tolerance]
        if wrong:
            raise AssertionError(f"{pin} blinks with periods {measured} ticks, not {period}±{tolerance}")
        return measured
    # The device's servers, reached through the network it is on.
    def _reach(self, device_port: int) -> tuple:
        """(host, port) on this host that reaches the device's TCP port."""
        if self.network == "user":
            for host, port in self.forwards.items():
                if port != device_port:
                    continue
                side = f"tcp:{host}" if isinstance(host, int) else str(host)
                protocol, _, where = side.partition(":")
                if protocol != "tcp":
                    continue
                address, _, number = where.rpartition(":")
                return ("127.0.0.1" if address in ("", "0.0.0.0") else address), int(number)
            raise DeviceError(f"no forward to the device's port {device_port}")
        if self.network == "none":
            raise DeviceError("the device is on no network")
        return self.client.status()["ip"], device_port

    def http_get(self, path: str = "/", timeout: float = 10.0) -> HttpReply:
        """GET path from the device's web server: status, headers and body (any status)."""
        host, port = self._reach(80)
        connection = http.client.HTTPConnection(host, port, timeout=timeout)
        try:
            connection.request("GET", path)
            reply = connection.getresponse()
            return HttpReply(reply.status, dict(reply.getheaders()), reply.read())
        finally:
            connection.close()

    def ftp(self, user: str = DEFAULT_LOGIN[0], password: str = DEFAULT_LOGIN[1], timeout: float = 10.0) -> ftplib.FTP:
        """An ftplib.FTP logged in to the device's FTP server (passive mode; the data
        connections go to the control connection's address, ftplib's default). The caller
        quits it (it is a context manager too)."""
        host, port = self._reach(FTP_PORT)
        client = ftplib.FTP(timeout=timeout)
        client.trust_server_pasv_ipv4_address = False
        try:
            client.connect(host, port)
            client.login(user, password)
        except BaseException:
            client.close()
            raise
        return client

    def wait_for_line(self, pattern: str, ticks: Optional[int] = None, timeout: float = 10.0) -> dict:
        """Waits for a line of the serial console (UART 0) that matches the regular expression
        `pattern` (re.search) and returns its serial event ({"line", "tick", "hex", ...}). A
        paused device runs one tick at a time, at most `ticks`; on a running one the events are
        awaited. The first call subscribes to the serial events: lines sent before it are not
        seen. Lines of earlier calls that came after their match are looked at first.
        TimeoutError, listing the lines seen, after `ticks` ticks or `timeout` seconds."""
        if not isinstance(pattern, str) or len(pattern) > PATTERN_MAX:
            raise ValueError(f"pattern must be a text of at most {PATTERN_MAX} characters")
        regex = re.compile(pattern)
        if not self._serial_subscribed:
            self.client.subscribe("serial")
            self._serial_subscribed = True
        backlog = self._serial_backlog
        deadline = time.monotonic() + timeout
        seen: list = []
        ran = 0
        paused = None
        while True:
            backlog.extend(self.client.take_events("serial"))
            while backlog:
                event = backlog.pop(0)
                seen.append(event.get("line", ""))
                if regex.search(event.get("line", "")):
                    return event
            if ticks is not None and ran >= ticks:
                raise TimeoutError(f"no serial line matched {pattern!r} within {ticks} ticks; lines seen: {seen!r}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"no serial line matched {pattern!r} within {timeout} s; lines seen: {seen!r}")
            if paused is None or not paused:
                paused = self.client.status()["paused"]
            if paused:
                self.client.run(1)
                ran += 1
            else:
                backlog.extend(self.client.wait_events("serial", min(0.1, max(0.0, deadline - time.monotonic()))))

    def __getattr__(self, name):
        # One method per call: status, ports, port, set_pin, inject, run, subscribe, ...
        client = self.__dict__.get("client")
        if client is None or name.startswith("_"):
            raise AttributeError(name)
        return getattr(client, name)
