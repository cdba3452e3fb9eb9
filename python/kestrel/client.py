"""The JSON-RPC 2.0 client of the control socket: one call at a time per client; events that
arrive between answers are kept in order until read (`events`, `next_event`)."""
import base64
import collections
import json
import socket
import time


class ControlError(Exception):
    """A JSON-RPC error answer: code and message as the program sent them."""

    def __init__(self, code, message):
        super().__init__(f"{message} (code {code})")
        self.code = code
        self.message = message


class Event(dict):
    """An event's parameters ({"event": "port", "tick": 12, ...})."""

    @property
    def kind(self):
        return self.get("event")

    @property
    def tick(self):
        return self.get("tick")


class Client:
    def __init__(self, path, timeout=30.0):
        self.path = str(path)
        self.timeout = timeout
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.settimeout(timeout)
        self._socket.connect(self.path)
        self._buffer = b""
        self._next_id = 1
        self._events = collections.deque()

    def close(self):
        if self._socket is not None:
            self._socket.close()
            self._socket = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _read_message(self, timeout):
        while b"\n" not in self._buffer:
            self._socket.settimeout(timeout)
            chunk = self._socket.recv(65536)
            if not chunk:
                raise ConnectionError("the program closed the control socket")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def send_line(self, line):
        """Sends raw bytes as one line (tests of the protocol's errors)."""
        self._socket.sendall(line if line.endswith(b"\n") else line + b"\n")

    def read_answer(self, timeout=None):
        """The next answer line (events before it are kept)."""
        while True:
            message = self._read_message(self.timeout if timeout is None else timeout)
            if "id" not in message and message.get("method") == "event":
                self._events.append(Event(message.get("params", {})))
                continue
            return message

    def call(self, method, timeout=None, **params):
        request = {"jsonrpc": "2.0", "id": self._next_id, "method": method}
        self._next_id += 1
        if params:
            request["params"] = params
        self.send_line(json.dumps(request).encode())
        while True:
            answer = self.read_answer(timeout)
            late = answer.get("id")
            # The late answer of an earlier call that timed out: that caller has given up on it.
            if isinstance(late, int) and not isinstance(late, bool) and late < request["id"]:
                continue
            break
        if answer.get("id") != request["id"]:
            raise ControlError(-32603, f"answer to request {answer.get('id')!r}, expected {request['id']}")
        if "error" in answer:
            raise ControlError(answer["error"].get("code"), answer["error"].get("message"))
        return answer.get("result")

    # One method per call.
    def status(self):
        return self.call("status")

    def ports(self):
        return self.call("ports")

    def port(self, letter):
        """One port's record, by letter ("F")."""
        ports = self.ports()
        for port in ports:
            if port["port"] == str(letter).upper():
                return port
        raise ValueError(f"no port {letter!r} on this board (ports {ports[0]['port']} to {ports[-1]['port']})")

    def set_pin(self, port, bit, level=None):
        params = {"port": port, "bit": bit}
        if level is not None:
            params["level"] = level
        return self.call("set_pin", **params)

    def inject(self, hex):  # noqa: A002 (the protocol's name); bytes, or a text of hexadecimal
        return self.call("inject", hex=hex.hex() if isinstance(hex, (bytes, bytearray)) else hex)

    def serial_write(self, text=None, hex=None):  # noqa: A002 (the protocol's name)
        """Types on UART 0: a text ("help\\r"), or bytes / a text of hexadecimal as hex."""
        if (text is None) == (hex is None):
            raise ValueError("serial_write takes either text or hex")
        if text is not None:
            return self.call("serial_write", text=text)
        return self.call("serial_write", hex=hex.hex() if isinstance(hex, (bytes, bytearray)) else hex)

    def capture_start(self, file):
        return self.call("capture_start", file=str(file))

    def capture_stop(self):
        return self.call("capture_stop")

    def arp(self):
        return self.call("arp")

    def sockets(self):
        return self.call("sockets")

    def counters(self):
        return self.call("counters")

    def files(self):
        return self.call("files")

    def read_file(self, name, encoding=None):
        """A flash file: {name, length, base64 (or hex with encoding="hex")}."""
        return self.call("read_file", name=name) if encoding is None else self.call("read_file", name=name, encoding=encoding)

    def read_file_bytes(self, name):
        """A flash file's content as bytes."""
        return base64.b64decode(self.read_file(name)["base64"])

    def write_file(self, name, content, encoding=None):
        """Stores a flash file as an FTP STOR does; content: bytes, or a text in the encoding
        ("base64", the default, or "hex")."""
        if isinstance(content, (bytes, bytearray)):
            content, encoding = base64.b64encode(bytes(content)).decode(), None
        params = {"name": name, "content": content}
        if encoding is not None:
            params["encoding"] = encoding
        return self.call("write_file", **params)

    def settings(self, set=None):  # noqa: A002 (the protocol's name)
        """The stored settings by name ({"settings": {...}, "secret": [...], "network": [...]});
        with set={name: value}, changes and saves them first, all or none (ControlError -32000
        naming the refused one). A network setting takes effect at the next start."""
        return self.call("settings", set=set) if set is not None else self.call("settings")

    def delete_file(self, name):
        return self.call("delete_file", name=name)

    def run(self, ticks, until=None, max_ticks=None, timeout=None):
        """Runs `ticks` more ticks. With `until` (a condition: {"pin": "F0", "edge": "rising"},
        {"frame": {...}}, {"dhcp_state": "BOUND"}, {"address_text": ...}, {"event": "reset"})
        the device stops at the first tick after which it holds, at most `max_ticks` (else
        `ticks`) ticks; the answer then has `match` or `timeout: True` with what was `seen`."""
        params = {"ticks": ticks}
        if until is not None:
            params["until"] = until
        if max_ticks is not None:
            params["max_ticks"] = max_ticks
        return self.call("run", timeout=timeout, **params)

    def pause(self):
        return self.call("pause")

    def stop_run(self):
        """Ends the run calls still running (of any client); a running device goes on."""
        return self.call("stop_run")

    def resume(self):
        return self.call("resume")

    def reset(self):
        return self.call("reset")

    def quit(self):
        return self.call("quit")

    def subscribe(self, *events, filter=None):  # noqa: A002 (the protocol's name)
        """Subscribes to events; `filter` (with "frames") keeps only the frames with these fields
        ({"direction": "out", "ip_protocol": "tcp", "dst_port": 80, ...})."""
        if filter is None:
            return self.call("subscribe", events=list(events))
        return self.call("subscribe", events=list(events), filter=filter)

    def unsubscribe(self, *events):
        return self.call("unsubscribe", events=list(events))

    def rpc_discover(self):
        """The OpenRPC description of every method of the socket."""
        return self.call("rpc.discover")

    # Events.
    def events(self):
        """The events received so far, in the order they came, and forgets them."""
        taken = list(self._events)
        self._events.clear()
        return taken

    def take_events(self, kind):
        """The events of one kind ("serial") received so far, in order; the others stay."""
        taken = [event for event in self._events if event.kind == kind]
        if taken:
            self._events = collections.deque(event for event in self._events if event.kind != kind)
        return taken

    def wait_events(self, kind, timeout):
        """Waits up to timeout seconds for events of one kind and returns those that came (an
        empty list after the timeout); events of other kinds stay for events()."""
        deadline = time.monotonic() + timeout
        while True:
            taken = self.take_events(kind)
            left = deadline - time.monotonic()
            if taken or left <= 0:
                return taken
            try:
                message = self._read_message(left)
            except socket.timeout:
                return []
            if "id" not in message and message.get("method") == "event":
                self._events.append(Event(message.get("params", {})))

    def next_event(self, timeout=None):
        """The next event; waits for one up to timeout seconds (TimeoutError then)."""
        if self._events:
            return self._events.popleft()
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no event came")
            try:
                message = self._read_message(left)
            except socket.timeout:
                raise TimeoutError("no event came") from None
            if message.get("method") == "event":
                return Event(message.get("params", {}))
