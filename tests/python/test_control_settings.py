# The settings over the control socket: read by name (secrets never), changed all or none with
# the web forms' checks, saved at once; a network field takes effect at the next start.
import pytest

from kestrel import ControlError


def refusal(client, **settings):
    before = client.settings()["settings"]
    with pytest.raises(ControlError) as error:
        client.settings(set=settings)
    assert error.value.code == -32000 and error.value.message.startswith("nothing saved"), error.value.message
    assert client.settings()["settings"] == before, "a refused change saves nothing"
    return error.value.message


def test_the_settings_are_read_by_name_and_the_passwords_never(kestrel_device):
    kestrel_device.run(3)
    answer = kestrel_device.client.settings()
    settings = answer["settings"]
    assert settings["device_name"] == "Kestrel Number 1" and settings["app_flags"] == 0x5D
    assert settings["user_name"] == "ADMIN"
    assert {"password", "smtp_password"} <= set(answer["secret"])
    assert "password" not in settings and "smtp_password" not in settings
    assert {"ip", "mask", "gateway", "dns", "mac"} <= set(answer["network"])


REFUSED = [
    ({"ip": "192.168.0.300", "device_name": "Changed"}, "'ip' must be four numbers"),
    ({"gateway": "10.0.0"}, "'gateway' must be four numbers"),
    ({"app_flags": 256}, "'app_flags' must be a whole number from 0 to 255"),
    ({"service_port": "eighty"}, "'service_port' must be a whole number"),
    ({"device_name": "x" * 22}, "'device_name' is longer than its field"),
    ({"user_name": "a&b"}, "'user_name' may not hold '&'"),
    ({"no_such_setting": 1}, "'no_such_setting' is no setting"),
    ({"mac": "02:00:00:00:00"}, "'mac' must be six hexadecimal bytes"),
]


@pytest.mark.parametrize("settings,reason", REFUSED)
def test_a_value_the_forms_would_refuse_changes_nothing_and_names_the_setting(kestrel_device, settings, reason):
    kestrel_device.run(3)
    assert reason in refusal(kestrel_device.client, **settings)


def test_a_change_is_saved_at_once_and_a_network_one_takes_effect_at_the_next_start(kestrel_device):
    client = kestrel_device.client
    client.run(3)
    answer = client.settings(set={"device_name": "Bench unit 7", "limit_high": 70, "password": "secret9"})
    assert answer["saved"] and not answer["restart_needed"]
    assert answer["settings"]["device_name"] == "Bench unit 7" and answer["settings"]["limit_high"] == 70
    answer = client.settings(set={"ip": "192.168.0.77", "mac": "02:4b:53:00:00:07"})
    assert answer["restart_needed"]
    assert client.status()["ip"] == "192.168.0.3", "the address in use changes at the next start"
    kestrel_device.reset()
    kestrel_device.run(3)
    status = kestrel_device.status()
    assert status["ip"] == "192.168.0.77" and status["mac"] == "02:4b:53:00:00:07"
    settings = kestrel_device.client.settings()["settings"]
    assert settings["device_name"] == "Bench unit 7" and settings["limit_high"] == 70
