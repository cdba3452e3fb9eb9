# The device's serial console (UART 0, 115200 8N1): wait for its start banner, type a command and
# wait for the answer. The device does not echo what is typed; each line it sends comes as a
# serial event, and wait_for_line runs the paused device tick by tick until one matches.
def test_the_console_shows_the_banner_and_answers_status(kestrel_device):
    banner = kestrel_device.wait_for_line(r"firmware V\d+\.\d+\.\d+$", ticks=20)
    assert banner["tick"] == 1  # the first tick prints it

    kestrel_device.serial_write("status\r")
    uptime = kestrel_device.wait_for_line(r"^uptime \d+ s$", ticks=10)
    address = kestrel_device.wait_for_line(r"^address ", ticks=10)
    assert address["line"] == "address 192.168.0.3"  # the address stored in the flash
    assert address["tick"] >= uptime["tick"]
