#!/usr/bin/python3
"""The include check on small trees of its own: an include that breaks the order of the layers
fails the check with the file, the line and the include named; downward includes, the board
constants and a folder's own headers pass, whatever the files are called."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_includes.py"


def run_check(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True, timeout=30)
        return done.returncode, done.stderr


class IncludeCheck(unittest.TestCase):
    def test_downward_includes_pass(self):
        status, errors = run_check({
            "kernel/new_module.cpp": '#include "kernel/new_module.h"\n#include "chip/chip.h"\n',
            "netconfig/dhcp.cpp": '#include "tcpip/udp.h"\n#include "boards/board.h"\n',
            "frontend/view.cpp": '#include "kernel/sim_entry.h"\n#include "boards/board_types.h"\n',
        })
        self.assertEqual(status, 0, errors)

    def test_each_upward_include_is_named_with_its_file_and_line(self):
        cases = [
            ("kernel/queues.cpp", "application/app_task.h"),
            ("chip/ethernet.cpp", "drivers/ethernet_driver.h"),
            ("tcpip/udp.cpp", "netconfig/dns.h"),
            ("filesystem/file_system.cpp", "tcpip/ip.h"),   # beside each other: neither includes the other
            ("frontend/display_state.cpp", "chip/ports.h"),  # the front end sees named headers only
            ("protocols/ftp_server.cpp", "tests/support/frames.h"),
        ]
        for source, target in cases:
            with self.subTest(source=source, target=target):
                status, errors = run_check({source: f'// a module\n#include <cstdint>\n#include "{target}"\n'})
                self.assertEqual(status, 1)
                self.assertIn(f'{source}:3: #include "{target}"', errors)

    def test_the_board_constants_include_nothing_above_them_and_no_layer_includes_the_wiring(self):
        cases = [
            ("boards/lm3s6965.h", "chip/registers.h"),
            ("boards/board.h", "kernel/scheduler.h"),
            ("application/app_task.cpp", "firmware/network_tasks.cpp"),
            ("frontend/main.cpp", "firmware/wiring.h"),
        ]
        for source, target in cases:
            with self.subTest(source=source, target=target):
                status, errors = run_check({source: f'#include "{target}"\n'})
                self.assertEqual(status, 1)
                self.assertIn(f'{source}:1: #include "{target}"', errors)
        status, errors = run_check({
            "boards/lm3s8962.h": '#include "boards/lm3s6965.h"\n',
            "chip/ports.cpp": '#include "boards/lm3s6965.h"\n',
            "firmware/network_tasks.cpp": '#include "application/app_task.h"\n#include "boards/board.h"\n',
        })
        self.assertEqual(status, 0, errors)

    def test_the_tools_and_the_benchmarks_are_checked_too(self):
        cases = [
            ("tools/kestrel_flash.cpp", "firmware/network_tasks.cpp"),  # the tools run the modules, not the wiring
            ("tools/flash_files.cpp", "frontend/front_end_loop.h"),
            ("bench/tick_bench.cpp", "tests/kernel/kernel_fixture.h"),  # the tests' support only
            ("bench/eth_bench.cpp", "firmware/network_tasks.cpp"),
        ]
        for source, target in cases:
            with self.subTest(source=source, target=target):
                status, errors = run_check({source: f'#include "{target}"\n'})
                self.assertEqual(status, 1)
                self.assertIn(f'{source}:1: #include "{target}"', errors)
        status, errors = run_check({
            "tools/flash_files.cpp": '#include "application/app_task.h"\n#include "tools/flash_files.h"\n',
            "bench/http_page_bench.cpp": '#include "tests/support/device.h"\n#include "frontend/front_end_loop.h"\n'
                                         '#include "tools/flash_files.h"\n',
        })
        self.assertEqual(status, 0, errors)

    def test_the_front_end_folders_include_only_the_floors_below_them(self):
        cases = [
            ("frontend/host/host_link.cpp", "frontend/run/front_end_loop.h"),
            ("frontend/display/display_state.cpp", "frontend/host/frame_path.h"),  # beside each other
            ("frontend/replay/playback.cpp", "frontend/control/control_socket.h"),
            ("frontend/run/headless.cpp", "frontend/qt/main_window.h"),
            ("frontend/control/control_methods.cpp", "tcpip/tcp.h"),  # the firmware's named headers only
            ("frontend/host/tap_backend.cpp", "frontend/host/../run/restart.h")  # a way round,
        ]
        for source, target in cases:
            with self.subTest(source=source, target=target):
                status, errors = run_check({source: f'#include "{target}"\n'})
                self.assertEqual(status, 1)
                self.assertIn(f'{source}:1: #include "{target}"', errors)
        status, errors = run_check({
            "frontend/run/headless.cpp": '#include "frontend/run/loop_pass.h"\n#include "frontend/control/control_socket.h"\n'
                                         '#include "frontend/host/host_link.h"\n#include "kernel/sim_entry.h"\n',
            "frontend/qt/main_window.cpp": '#include "frontend/run/front_end_loop.h"\n#include "frontend/display/layout.h"\n',
            "frontend/main.cpp": '#include "frontend/qt/window_front_end.h"\n#include "frontend/run/headless.h"\n',
        })
        self.assertEqual(status, 0, errors)

    def test_every_fault_is_listed(self):
        status, errors = run_check({
            "kernel/a.cpp": '#include "drivers/startup.h"\n',
            "drivers/b.h": '#include "tcpip/ethernet_task.h"\n#include "kernel/heap.h"\n',
        })
        self.assertEqual(status, 1)
        self.assertIn('kernel/a.cpp:1: #include "drivers/startup.h"', errors)
        self.assertIn('drivers/b.h:1: #include "tcpip/ethernet_task.h"', errors)
        self.assertNotIn("kernel/heap.h", errors)


if __name__ == "__main__":
    unittest.main()
