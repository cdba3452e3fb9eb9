"""kestrel-ctl SOCKET METHOD [NAME=VALUE ...]: one call to a running simulator's control
socket; prints the answer as JSON. Values are JSON where they parse as JSON (ticks=20,
level=1), else text (port=F).

  kestrel-ctl SOCKET                  lists the socket's methods and their parameters (rpc.discover)
  kestrel-ctl SOCKET wait [--ticks N] CONDITION
                                      runs until the condition holds inside the device (a
                                      run call with until, at most N ticks, default 1200):
                                      CONDITION is JSON, e.g. '{"pin": "F0", "edge": "rising"}',
                                      '{"dhcp_state": "BOUND"}', '{"frame": {"dst_port": 80}}';
                                      prints the answer; status 75 when it did not hold
  kestrel-ctl SOCKET events [--count N] [--timeout S] KIND ...
                                      subscribes to the events named (ports, address, reset,
                                      frames) and prints each as it comes, one JSON object a
                                      line; ends after N events or S seconds without one

Exit status: 0 done, 1 the call was refused, 64 a bad command line, 69 no socket there,
75 events --timeout passed before --count events came, or wait's condition did not hold."""
from __future__ import annotations

import json
import sys
from typing import List, Optional

from .client import Client, ControlError


def parse_value(text: str):
    try:
        return json.loads(text)
    except ValueError:
        return text


def list_methods(client: Client) -> None:
    for method in client.rpc_discover()["methods"]:
        params = " ".join(p["name"] + ("=" if p["required"] else "[=]") for p in method["params"])
        print(f"{method['name']:<14} {params:<28} {method['summary']}")


def print_events(client: Client, rest: List[str]) -> int:
    count: Optional[int] = None
    timeout = 1e9
    kinds = []
    items = iter(rest)
    for item in items:
        if item in ("--count", "--timeout"):
            value = next(items, None)
            try:
                if item == "--count":
                    count = int(value)
                else:
                    timeout = float(value)
            except (TypeError, ValueError):
                print(f"kestrel-ctl: {item} needs a number", file=sys.stderr)
                return 64
        else:
            kinds.append(item)
    client.subscribe(*kinds)
    seen = 0
    while count is None or seen < count:
        try:
            event = client.next_event(timeout=timeout)
        except TimeoutError:
            return 75 if count is not None else 0
        print(json.dumps(event), flush=True)
        seen += 1
    return 0


def wait(client: Client, rest: List[str]) -> int:
    ticks = 1200
    items = list(rest)
    if len(items) >= 2 and items[0] == "--ticks":
        try:
            ticks = int(items[1])
        except ValueError:
            ticks = -1
        if ticks <= 0:
            print("kestrel-ctl: --ticks needs a positive number", file=sys.stderr)
            return 64
        items = items[2:]
    if len(items) != 1:
        print("kestrel-ctl: wait takes one condition (JSON)", file=sys.stderr)
        return 64
    try:
        condition = json.loads(items[0])
    except ValueError:
        print(f"kestrel-ctl: the condition is no JSON: {items[0]}", file=sys.stderr)
        return 64
    answer = client.run(ticks, until=condition, timeout=3600)
    print(json.dumps(answer, indent=2))
    return 75 if answer.get("timeout") else 0


def main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stdout if argv else sys.stderr)
        return 0 if argv else 64
    path, method, rest = argv[0], (argv[1] if len(argv) > 1 else None), argv[2:]
    try:
        client = Client(path)
    except OSError as error:
        print(f"kestrel-ctl: {path}: {error.strerror or error}", file=sys.stderr)
        return 69
    with client:
        try:
            if method is None:
                list_methods(client)
                return 0
            if method == "events":
                return print_events(client, rest)
            if method == "wait":
                return wait(client, rest)
            params = {}
            for item in rest:
                name, sep, value = item.partition("=")
                if not sep:
                    print(f"kestrel-ctl: '{item}' is no NAME=VALUE", file=sys.stderr)
                    return 64
                params[name] = parse_value(value)
            result = client.call(method, **params)
        except ControlError as error:
            print(f"kestrel-ctl: {error}", file=sys.stderr)
            return 1
        except KeyboardInterrupt:
            return 0
    print(json.dumps(result, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
