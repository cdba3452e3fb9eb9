"""The Python client of the Kestrel simulator's control socket (--control PATH).

A `Client` talks JSON-RPC 2.0 to a running program, one JSON object per line; a `Device` starts
a simulator program in a folder of its own (board, flash image, TAP or no network, seed,
paused), connects a client to it and stops it again. Standard library only.

    from kestrel import Device
    with Device(board="lm3s6965") as device:      # paused, --fast, no network
        device.run(8)
        print(device.port("F")["line"])             # PORT F  ----^^11
"""
from .client import Client, ControlError, Event
from .device import Device, DeviceError, find_program, read_pcap

__all__ = ["Client", "ControlError", "Event", "Device", "DeviceError", "find_program", "read_pcap"]
