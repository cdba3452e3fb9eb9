"""The pytest plugin: fixtures that start devices and stop them after the test.

Installed (pip), pytest finds it by its entry point; from the tree, name it in a conftest.py:
pytest_plugins = ["kestrel.pytest_plugin"].

- `kestrel_device`: a started, paused, fast device without a network. Its options come from the
  test's `kestrel_device_options` marker:

      @pytest.mark.kestrel_device_options(board="lm3s1968", playback="ping.pcap")
      def test_something(kestrel_device):
          kestrel_device.run(10)

- `kestrel_device_factory`: a function that starts a device with the options it is given (the
  same as Device's) and returns it; every device it started is stopped after the test:

      def test_two(kestrel_device_factory):
          a = kestrel_device_factory(seed=1)
          b = kestrel_device_factory(board="lm3s1968")

`pytest --kestrel-network user` starts every fixture's device that names no network (no `tap`,
no `network`) behind the program's NAT instead (network="user": no root, forwarded web and FTP
ports for `Device.http_get` and `Device.ftp`); the default stays a device without a network, so
that tests that count frames or ticks do not change.

Each device gets a folder of its own under the test's tmp_path unless `workdir` is given, so the
fixtures work with pytest-xdist (`pytest -n 4`).
"""
from __future__ import annotations

import itertools
from typing import Any, Callable, Iterator, List

import pytest

from .device import Device, DeviceError


def pytest_addoption(parser: Any) -> None:
    parser.addoption("--kestrel-network", choices=("none", "user"), default="none",
                     help="the network of fixture devices that name none: none (default) or user (--user-net)")


def pytest_configure(config: Any) -> None:
    config.addinivalue_line("markers", "kestrel_device_options(**options): options of the kestrel_device fixture")


@pytest.fixture
def kestrel_device_factory(request: Any, tmp_path: Any) -> Iterator[Callable[..., Device]]:
    started: List[Device] = []
    numbers = itertools.count(1)
    network = request.config.getoption("--kestrel-network")

    def make(**options: Any) -> Device:
        options.setdefault("workdir", tmp_path / f"device-{next(numbers)}")
        if network == "user" and not options.get("tap") and "network" not in options:
            options["network"] = "user"
        try:
            device = Device(**options).start()
        except DeviceError as error:
            pytest.fail(f"the device did not start: {error}")
        started.append(device)
        return device

    try:
        yield make
    finally:
        for device in reversed(started):
            device.close()


@pytest.fixture
def kestrel_device(request: Any, kestrel_device_factory: Callable[..., Device], tmp_path: Any) -> Device:
    marker = request.node.get_closest_marker("kestrel_device_options")
    options = dict(marker.kwargs) if marker else {}
    options.setdefault("workdir", tmp_path / "device")
    return kestrel_device_factory(**options)
