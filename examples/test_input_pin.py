# Clicking an input pin (as in the window) changes its level; the port shows it after the next
# tick.
def test_clicked_input_pin_shows_in_the_port(kestrel_device):
    kestrel_device.run(2)
    pin = kestrel_device.port("F")["pins"][2]
    assert (pin["direction"], pin["level"]) == ("in", 1)
    kestrel_device.set_pin("F", 2)
    kestrel_device.run(1)
    port = kestrel_device.port("F")
    assert port["pins"][2]["level"] == 0
    assert port["line"] == "PORT F  ----^v11"
