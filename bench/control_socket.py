#!/usr/bin/python3
"""The control socket's costs, as ratios to references measured in the same run:

1. a status call's round trip (JSON-RPC over the Unix socket, the device paused) against a
   one-line echo over a Unix socket to another process; also the round trip itself (goal:
   at most 100 us);
2. `run` of 72,000 ticks through the socket (start the program --fast --paused --control,
   connect, run, quit) against `--headless --fast --ticks 72000`, each the whole program's
   wall time (goal: at most 1.1x);
3. the window's idle CPU (no network, 50 ms ticks, on Xvfb where it is installed, else Qt's
   offscreen platform) with the network status view open against closed, both running at the
   same time; also each as a share of one core (goal: at most 1.5x, under 1 %).

Variants run interleaved round by round, in one order in odd rounds and reversed in even ones;
each ratio is printed as the median of the per-round ratios with their range.

    bench/control_socket.py [BUILD_DIR] [--rounds N] [--calls N] [--idle-seconds S]

Prints figures only; never fails on a number.
"""
import argparse
import json
import multiprocessing
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
from kestrel import Client  # noqa: E402

TICKS = 72000


def echo_server(path, ready):
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.listen(1)
    ready.set()
    connection, _ = server.accept()
    buffer = b""
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            return
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            connection.sendall(line + b"\n")


def median_range(values):
    return statistics.median(values), min(values), max(values)


def show(name, ratios, goal):
    median, low, high = median_range(ratios)
    print(f"{name}: {median:.3f}x (range {low:.3f} to {high:.3f}; goal {goal})")


def start_paused(program, folder, extra=()):
    folder.mkdir(parents=True, exist_ok=True)
    sock = folder / "control.sock"
    process = subprocess.Popen([program, "--headless", "--fast", "--paused", "--control", str(sock),
                                "--time-server", "0.0.0.0", *extra], cwd=folder,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(1000):
        try:
            return process, Client(sock)
        except OSError:
            time.sleep(0.005)
    raise RuntimeError("the program made no control socket")


def round_trips(args, program, work):
    process, client = start_paused(program, work / "status")
    echo_path = str(work / "echo.sock")
    ready = multiprocessing.Event()
    server = multiprocessing.Process(target=echo_server, args=(echo_path, ready), daemon=True)
    server.start()
    ready.wait(10)
    echo = socket.socket(socket.AF_UNIX)
    echo.connect(echo_path)
    echo_file = echo.makefile("rwb")
    status_line = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "status"}).encode() + b"\n"
    client.status()  # warm

    def time_status():
        start = time.perf_counter()
        for _ in range(args.calls):
            client.send_line(status_line)
            client.read_answer()
        return (time.perf_counter() - start) / args.calls

    def time_echo():
        start = time.perf_counter()
        for _ in range(args.calls):
            echo_file.write(status_line)
            echo_file.flush()
            echo_file.readline()
        return (time.perf_counter() - start) / args.calls

    ratios, status_times = [], []
    for number in range(args.rounds):
        order = [time_status, time_echo] if number % 2 == 0 else [time_echo, time_status]
        figures = {f: f() for f in order}
        ratios.append(figures[time_status] / figures[time_echo])
        status_times.append(figures[time_status] * 1e6)
    client.quit()
    process.wait(10)
    echo.close()
    server.join(5)
    median, low, high = median_range(status_times)
    print(f"status call round trip: {median:.1f} us (range {low:.1f} to {high:.1f}; goal <= 100 us)")
    show("status round trip / one-line echo over a Unix socket", ratios, "none; the reference is the socket alone")


def run_through_socket(program, folder):
    start = time.perf_counter()
    process, client = start_paused(program, folder)
    client.run(TICKS, timeout=600)
    client.quit()
    process.wait(60)
    return time.perf_counter() - start


def run_fast(program, folder):
    folder.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    subprocess.run([program, "--headless", "--fast", "--ticks", str(TICKS), "--time-server", "0.0.0.0"], cwd=folder,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=600)
    return time.perf_counter() - start


def run_ticks(args, program, work):
    ratios, socket_times, fast_times = [], [], []
    for number in range(args.rounds):
        folder = work / f"run{number}"
        variants = [("socket", run_through_socket), ("fast", run_fast)]
        if number % 2:
            variants.reverse()
        figures = {name: body(program, folder / name) for name, body in variants}
        ratios.append(figures["socket"] / figures["fast"])
        socket_times.append(figures["socket"])
        fast_times.append(figures["fast"])
    print(f"run {TICKS} ticks through the socket: {statistics.median(socket_times):.3f} s; "
          f"--fast --ticks {TICKS}: {statistics.median(fast_times):.3f} s")
    show(f"run {TICKS} through the socket / --fast --ticks {TICKS}", ratios, "<= 1.1x")


def cpu_ticks(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def window_idle(args, program, build, work):
    environment = dict(os.environ)
    xvfb = None
    if shutil.which("Xvfb"):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x900x24", "-nolisten", "tcp"],
                                pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        display = os.read(read_end, 64).decode().strip()
        os.close(read_end)
        environment["DISPLAY"] = f":{display}"
        environment.pop("QT_QPA_PLATFORM", None)
        platform = "Xvfb"
    else:
        environment["QT_QPA_PLATFORM"] = "offscreen"
        platform = "offscreen"
    processes = {}
    try:
        for name, extra in (("open", ["--network-status"]), ("closed", [])):
            folder = work / f"window-{name}"
            folder.mkdir(parents=True, exist_ok=True)
            if (build / "lm3sxxxx.bmp").exists():
                shutil.copyfile(build / "lm3sxxxx.bmp", folder / "lm3sxxxx.bmp")
            processes[name] = subprocess.Popen([program, "--time-server", "0.0.0.0", *extra], cwd=folder,
                                               env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3)  # start-up and warm-up
        hertz = os.sysconf("SC_CLK_TCK")
        ratios, shares = [], {"open": [], "closed": []}
        for _ in range(args.rounds):
            before = {name: cpu_ticks(p.pid) for name, p in processes.items()}
            time.sleep(args.idle_seconds)
            used = {name: (cpu_ticks(p.pid) - before[name]) / hertz / args.idle_seconds * 100
                    for name, p in processes.items()}
            for name in used:
                shares[name].append(used[name])
            ratios.append(used["open"] / used["closed"] if used["closed"] > 0 else float("inf"))
        for name in ("open", "closed"):
            median, low, high = median_range(shares[name])
            print(f"window idle CPU, network status {name} ({platform}): {median:.2f} % of a core "
                  f"(range {low:.2f} to {high:.2f}; goal < 1 %)")
        show("window idle CPU, status view open / closed", ratios, "<= 1.5x")
    finally:
        for process in processes.values():
            process.terminate()
        for process in processes.values():
            process.wait(10)
        if xvfb:
            xvfb.terminate()
            xvfb.wait(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--idle-seconds", type=float, default=5.0)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    program = str(build / "simulator_lm3s6965")
    if not pathlib.Path(program).exists():
        sys.exit(f"control_socket: {program} is missing; build the simulator_lm3s6965 target first")
    with tempfile.TemporaryDirectory(prefix="kestrel-control-bench-") as folder:
        work = pathlib.Path(folder)
        round_trips(args, program, work)
        run_ticks(args, program, work)
        window_idle(args, program, build, work)


if __name__ == "__main__":
    main()
