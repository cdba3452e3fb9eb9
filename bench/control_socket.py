#!/usr/bin/python3
"""The control socket's costs, as ratios to references measured in the same run:

1. a status call's round trip (JSON-RPC over the Unix socket, the device paused) against a
   one-line echo over a Unix socket to another process; also the round trip itself (goal:
   at most 100 us);
2. `run` of 72,000 ticks through the socket (start the program --fast --paused --control,
   connect, run, quit) against `--headless --fast --ticks 72000`, each the whole program's
   wall time (goal: at most 1.1x);
3. `run ticks=1` round trip on a paused device (goal: at most 50 us), and a paused device
   stepped through 72,000 ticks one tick per call (goal: at least 20,000 ticks per second);
4. `run` of 72,000 ticks with `until` on a pin that never matches against the same run
   without it, each through the socket on one program (goal: at most 1.1x);
5. the window's idle CPU (no network, 50 ms ticks, on Xvfb where it is installed, else Qt's
   offscreen platform) with the network status view open against closed, both running at the
   same time and read at the same instants, once per round: the run time of each program's
   threads in nanoseconds (/proc/PID/task/*/schedstat) over the round's wall time; also each
   as a share of one core (goal: at most 1.5x, under 1 %).

Variants run interleaved round by round, in one order in odd rounds and reversed in even ones;
each ratio is printed as the median of the per-round ratios with their range. Times come from
nanosecond clocks (time.perf_counter_ns, schedstat). This script, the client, runs on CPU 1 and
every program on CPUs 2 and 3, as the network benchmarks place them (KESTREL_BENCH_CPU=N puts
them all on CPU N, KESTREL_BENCH_CPU=any or fewer than four CPUs leaves it to the scheduler).

Usage: bench/control_socket.py [BUILD_DIR] [--rounds N] [--calls N] [--idle-seconds S] [--no-window]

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


def placement():
    """(the client's CPUs, the programs' CPUs), None for the scheduler's choice: as
    lab_placement in bench/veth_lab.sh."""
    chosen = os.environ.get("KESTREL_BENCH_CPU", "")
    if chosen == "any":
        return None, None
    if chosen:
        return {int(chosen)}, {int(chosen)}
    if (os.cpu_count() or 1) >= 4:
        return {1}, {2, 3}
    return None, None


CLIENT_CPUS, SERVER_CPUS = placement()


def pinned(command):
    """The command run on the programs' CPUs."""
    if SERVER_CPUS is None:
        return list(command)
    return ["taskset", "-c", ",".join(str(cpu) for cpu in sorted(SERVER_CPUS)), *command]


def placement_note():
    if CLIENT_CPUS is None:
        return "on CPUs the scheduler chose"
    return (f"client on CPU {','.join(map(str, sorted(CLIENT_CPUS)))}, "
            f"programs on CPUs {','.join(map(str, sorted(SERVER_CPUS)))}")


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
    process = subprocess.Popen(pinned([program, "--headless", "--fast", "--paused", "--control", str(sock),
                                       "--time-server", "0.0.0.0", *extra]), cwd=folder,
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
    if SERVER_CPUS is not None:
        os.sched_setaffinity(server.pid, SERVER_CPUS)
    ready.wait(10)
    echo = socket.socket(socket.AF_UNIX)
    echo.connect(echo_path)
    echo_file = echo.makefile("rwb")
    status_line = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "status"}).encode() + b"\n"
    client.status()  # warm

    def time_status():
        start = time.perf_counter_ns()
        for _ in range(args.calls):
            client.send_line(status_line)
            client.read_answer()
        return (time.perf_counter_ns() - start) / args.calls

    def time_echo():
        start = time.perf_counter_ns()
        for _ in range(args.calls):
            echo_file.write(status_line)
            echo_file.flush()
            echo_file.readline()
        return (time.perf_counter_ns() - start) / args.calls

    ratios, status_times = [], []
    for number in range(args.rounds):
        order = [time_status, time_echo] if number % 2 == 0 else [time_echo, time_status]
        figures = {f: f() for f in order}
        ratios.append(figures[time_status] / figures[time_echo])
        status_times.append(figures[time_status] / 1e3)
    client.quit()
    process.wait(10)
    echo.close()
    server.join(5)
    median, low, high = median_range(status_times)
    print(f"status call round trip: {median:.1f} us (range {low:.1f} to {high:.1f}; goal <= 100 us)")
    show("status round trip / one-line echo over a Unix socket", ratios, "none; the reference is the socket alone")


def run_through_socket(program, folder):
    start = time.perf_counter_ns()
    process, client = start_paused(program, folder)
    client.run(TICKS, timeout=600)
    client.quit()
    process.wait(60)
    return (time.perf_counter_ns() - start) / 1e9


def run_fast(program, folder):
    folder.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter_ns()
    subprocess.run(pinned([program, "--headless", "--fast", "--ticks", str(TICKS), "--time-server", "0.0.0.0"]),
                   cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=600)
    return (time.perf_counter_ns() - start) / 1e9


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


def stepping(args, program, work):
    """run ticks=1 round trips, and 72,000 ticks stepped one per call, on one paused program."""
    process, client = start_paused(program, work / "step")
    run_line = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "run", "params": {"ticks": 1}}).encode() + b"\n"
    client.run(1)  # warm

    def time_run_one():
        start = time.perf_counter_ns()
        for _ in range(args.calls):
            client.send_line(run_line)
            client.read_answer()
        return (time.perf_counter_ns() - start) / args.calls / 1e3

    def time_steps():
        start = time.perf_counter_ns()
        for _ in range(TICKS):
            client.send_line(run_line)
            client.read_answer()
        return TICKS / ((time.perf_counter_ns() - start) / 1e9)

    trips, rates = [], []
    for number in range(args.rounds):
        order = [time_run_one, time_steps] if number % 2 == 0 else [time_steps, time_run_one]
        figures = {f: f() for f in order}
        trips.append(figures[time_run_one])
        rates.append(figures[time_steps])
    client.quit()
    process.wait(10)
    median, low, high = median_range(trips)
    print(f"run ticks=1 round trip: {median:.1f} us (range {low:.1f} to {high:.1f}; goal <= 50 us)")
    median, low, high = median_range(rates)
    print(f"stepping {TICKS} ticks one per call: {median:.0f} ticks/s (range {low:.0f} to {high:.0f}; goal >= 20000)")


def until_cost(args, program, work):
    """run 72,000 ticks with until on a pin that never matches (PF1 stays high) / without."""
    process, client = start_paused(program, work / "until")
    client.run(10)

    def plain():
        start = time.perf_counter_ns()
        client.run(TICKS, timeout=600)
        return time.perf_counter_ns() - start

    def waiting():
        start = time.perf_counter_ns()
        answer = client.run(TICKS, until={"pin": "F1", "level": 0}, timeout=600)
        assert answer.get("timeout") and answer["ran"] == TICKS, answer
        return time.perf_counter_ns() - start

    ratios = []
    for number in range(args.rounds):
        order = [plain, waiting] if number % 2 == 0 else [waiting, plain]
        figures = {f: f() for f in order}
        ratios.append(figures[waiting] / figures[plain])
    client.quit()
    process.wait(10)
    show(f"run {TICKS} with until on a pin / without", ratios, "<= 1.1x")


def cpu_ns(pid):
    """Nanoseconds the process's threads have run so far (the first field of schedstat)."""
    total = 0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, IndexError, ValueError):
            pass  # a thread that has just ended
    return total


def window_idle(args, program, build, work):
    environment = dict(os.environ)
    xvfb = None
    # The display server on any CPU (the windows, pinned alike, are what is measured): a window
    # started beside an Xvfb that inherited the client's single CPU could not connect to it here.
    client_cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, range(os.cpu_count() or 1))
    if shutil.which("Xvfb"):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x900x24", "-nolisten", "tcp"],
                                pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        display = os.read(read_end, 64).decode().strip()
        os.close(read_end)
        os.sched_setaffinity(0, client_cpus)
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
            processes[name] = subprocess.Popen(pinned([program, "--time-server", "0.0.0.0", *extra]), cwd=folder,
                                               env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3)  # start-up and warm-up
        ended = [name for name, process in processes.items() if process.poll() is not None]
        if ended:
            sys.exit(f"control_socket: the window with the status view {' and '.join(ended)} ended at the start")
        ratios, shares, idle_rounds = [], {"open": [], "closed": []}, 0
        for number in range(args.rounds):
            # Both read at the same instants; which one first alternates from round to round.
            names = ["open", "closed"] if number % 2 == 0 else ["closed", "open"]
            before = {name: cpu_ns(processes[name].pid) for name in names}
            start = time.perf_counter_ns()
            time.sleep(args.idle_seconds)
            ran = {name: cpu_ns(processes[name].pid) - before[name] for name in names}
            wall = time.perf_counter_ns() - start
            for name in names:
                shares[name].append(100 * ran[name] / wall)
            if ran["closed"] > 0:
                ratios.append(ran["open"] / ran["closed"])
            else:
                idle_rounds += 1  # the reference ran not at all: no ratio for this round
        for name in ("open", "closed"):
            median, low, high = median_range(shares[name])
            print(f"window idle CPU, network status {name} ({platform}): {median:.3f} % of a core "
                  f"(range {low:.3f} to {high:.3f}; goal < 1 %)")
        if ratios:
            show("window idle CPU (threads' run time), status view open / closed, at the same time", ratios,
                 "<= 1.5x")
        if idle_rounds:
            print(f"  ({idle_rounds} of {args.rounds} rounds without a ratio: the closed window ran for 0 ns)")
    finally:
        for process in processes.values():
            process.terminate()
        for process in processes.values():
            process.wait(10)
        if xvfb:
            xvfb.terminate()
            xvfb.wait(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default=str(ROOT / "build"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--idle-seconds", type=float, default=5.0)
    parser.add_argument("--no-window", action="store_true", help="leave out the window's idle CPU")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    program = str(build / "simulator_lm3s6965")
    if not pathlib.Path(program).exists():
        sys.exit(f"control_socket: {program} is missing; build the simulator_lm3s6965 target first")
    if CLIENT_CPUS is not None:
        os.sched_setaffinity(0, CLIENT_CPUS)
    print(f"control socket benchmark, {args.rounds} rounds, {placement_note()}")
    with tempfile.TemporaryDirectory(prefix="kestrel-control-bench-") as folder:
        work = pathlib.Path(folder)
        round_trips(args, program, work)
        run_ticks(args, program, work)
        stepping(args, program, work)
        until_cost(args, program, work)
        if not args.no_window:
            window_idle(args, program, build, work)


if __name__ == "__main__":
    main()
