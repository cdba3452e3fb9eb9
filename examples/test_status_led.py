# The status LED (PF0 on the LM3S6965) toggles every 4 ticks: the port events of 24 ticks show
# it, each at its tick.
def test_status_led_toggles_every_four_ticks(kestrel_device):
    kestrel_device.subscribe("ports")
    kestrel_device.run(24)
    led = [(e.tick, e["pins"][0]["level"]) for e in kestrel_device.events()
           if e.kind == "port" and e["port"] == "F" and e["pins"][0]["direction"] == "out"]
    changes = [(tick, level) for (tick, level), before in zip(led[1:], led) if level != before[1]]
    assert [tick for tick, _ in changes] == [4, 8, 12, 16, 20, 24]
    assert [level for _, level in changes] == [0, 1, 0, 1, 0, 1]
