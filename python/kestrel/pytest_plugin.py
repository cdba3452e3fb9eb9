"""The pytest plugin (in a conftest.py: pytest_plugins = ["kestrel.pytest_plugin"]): a
`kestrel_device` fixture, a started, paused, fast device without a
network that is stopped after the test. Options of the device come from the test's
`kestrel_device_options` marker:

    @pytest.mark.kestrel_device_options(board="lm3s1968", playback="ping.pcap")
    def test_something(kestrel_device):
        kestrel_device.run(10)
"""
import pytest

from .device import Device, DeviceError


def pytest_configure(config):
    config.addinivalue_line("markers", "kestrel_device_options(**options): options of the kestrel_device fixture")


@pytest.fixture
def kestrel_device(request, tmp_path):
    marker = request.node.get_closest_marker("kestrel_device_options")
    options = dict(marker.kwargs) if marker else {}
    options.setdefault("workdir", tmp_path / "device")
    try:
        device = Device(**options).start()
    except DeviceError as error:
        pytest.fail(f"the device did not start: {error}")
    try:
        yield device
    finally:
        device.close()
