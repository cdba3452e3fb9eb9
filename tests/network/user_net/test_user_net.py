# The user-mode network (--user-net) against real peers on this host's loopback only: the
# device's lease from the NAT's DHCP server, its web server through a forward to curl and to
# twenty clients at once, its FTP server through --forward-ftp to curl, lftp and ftplib (passive
# ports forwarded as the device offers them), a TIME server on 127.0.0.1:37 that the device
# reaches as 10.0.2.2 through the NAT (root: port 37, in a network namespace of the test's own),
# a forward whose host port is taken (status 64, a message naming it), and the program run as
# the user nobody (no root, no capability) serving curl. Every device gets --time-server with a
# local address or 0.0.0.0, so nothing leaves this machine; every wait is bounded.
import io
import signal
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "python"))
from kestrel import Device  # noqa: E402
from kestrel.device import find_program, free_port  # noqa: E402

PASSWORD = os.environ.get("KESTREL_PASSWORD", "kestrel")
BUILD = pathlib.Path(find_program()).parent
FLASH_TOOL = str(BUILD / "kestrel_flash")
# The TIME server's answer: 2021-06-01 13:37:00 UTC in seconds since 1900 (the device shows the
# time of day in its own zone: the minutes tell this answer from any other).
SERVED_TIME = 1622505600 + 13 * 3600 + 37 * 60 + 2208988800


def make_image(folder: pathlib.Path, mac: str, dhcp: bool) -> pathlib.Path:
    source = BUILD / "web" / "FLASH_LM3SXXXX.ini"
    if not source.is_file():
        pytest.skip(f"no default image {source}")
    flash = folder / "FLASH_LM3SXXXX.ini"
    shutil.copyfile(source, flash)
    network = ["--mac", mac]
    if not dhcp:
        network += ["--ip", "10.0.2.20", "--mask", "255.255.255.0", "--gateway", "10.0.2.2", "--dns", "10.0.2.3"]
    subprocess.run([FLASH_TOOL, str(flash), "set-network", *network], check=True, capture_output=True)
    if dhcp:
        subprocess.run([FLASH_TOOL, str(flash), "set-app", "--flags", "0x5F"], check=True, capture_output=True)
    return flash


def page_or_none(device, path="/"):
    try:
        return device.http_get(path, timeout=3)
    except OSError:
        return None


def curl(*arguments, timeout=20):
    return subprocess.run(["curl", "-s", "--max-time", "10", *arguments], capture_output=True, timeout=timeout)


@pytest.fixture(scope="module")
def leased(tmp_path_factory):
    """One running device that took its address from the NAT's DHCP server, with a web and an
    FTP forward on free ports of 127.0.0.1."""
    folder = tmp_path_factory.mktemp("leased")
    flash = make_image(folder, "02:00:00:00:00:41", dhcp=True)
    device = Device(flash=flash, network="user", paused=False, fast=False, workdir=folder / "device").start()
    try:
        device.wait_for(lambda d: d.status()["dhcp"]["state"] == "BOUND", timeout=30)
        yield device
    finally:
        device.close()


def test_the_nat_dhcp_server_leases_10_0_2_15_with_its_gateway_and_dns(leased):
    status = leased.status()
    assert status["ip"] == "10.0.2.15"
    assert status["dhcp"]["server"] == "10.0.2.2"
    assert status["gateway"] == "10.0.2.2"
    assert status["dns"] == "10.0.2.3"
    assert status["mask"] == "255.255.255.0"


def test_curl_fetches_the_menu_page_and_the_not_found_page_through_the_forward(leased):
    host, port = leased._reach(80)
    assert host == "127.0.0.1"
    menu = curl("-o", "-", "-w", "\n%{http_code}", f"http://127.0.0.1:{port}/")
    assert menu.returncode == 0 and menu.stdout.endswith(b"\n200")
    assert b"<html" in menu.stdout.lower()
    missing = curl("-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{port}/none.htm")
    assert missing.stdout == b"404"


def test_twenty_clients_at_once_each_get_the_whole_menu_page(leased):
    expected = leased.http_get("/").body
    results = []

    def fetch():
        try:
            results.append(leased.http_get("/", timeout=15))
        except OSError as error:
            results.append(error)

    threads = [threading.Thread(target=fetch) for _ in range(20)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert len(results) == 20
    wrong = [r if isinstance(r, Exception) else (r.status, len(r.body)) for r in results
             if isinstance(r, Exception) or r.status != 200 or r.body != expected]
    assert wrong == [], f"{len(wrong)} of 20 failed (the page has {len(expected)} bytes)"


@pytest.mark.parametrize("client", ["ftplib", "curl", "lftp"])
def test_ftp_clients_store_and_fetch_through_the_forwarded_control_and_passive_ports(leased, client, tmp_path):
    content = bytes((i * 13 + len(client)) & 0xFF for i in range(4000))
    name = {"ftplib": "7one.txt", "curl": "8two.txt", "lftp": "9three.txt"}[client]
    host, port = leased._reach(21)
    if client == "ftplib":
        with leased.ftp() as ftp:
            assert ftp.storbinary(f"STOR {name}", io.BytesIO(content)).startswith("226")
            fetched = io.BytesIO()
            ftp.retrbinary(f"RETR {name}", fetched.write)
        assert fetched.getvalue() == content
        return
    if shutil.which(client) is None:
        pytest.skip(f"{client} is not installed")
    source, target = tmp_path / "source.bin", tmp_path / "target.bin"
    source.write_bytes(content)
    if client == "curl":
        # curl's default since 7.74: the data connection goes to the control connection's host.
        url = f"ftp://ADMIN:{PASSWORD}@127.0.0.1:{port}/{name}"
        assert curl("--ftp-skip-pasv-ip", "-T", str(source), url).returncode == 0
        assert curl("--ftp-skip-pasv-ip", "-o", str(target), url).returncode == 0
    else:
        script = (f"set ftp:ignore-pasv-address yes; set ftp:passive-mode yes; set net:max-retries 1; "
                  f"set net:timeout 10; put {source} -o {name}; get {name} -o {target}; quit")
        done = subprocess.run(["lftp", "-u", f"ADMIN,{PASSWORD}", "-p", str(port), "-e", script, "127.0.0.1"],
                              capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr
    assert target.read_bytes() == content


def test_a_forward_whose_host_port_is_taken_ends_the_program_with_64_and_names_the_port(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        for forward in (["--forward", f"tcp:{port}:80"], ["--forward-ftp", str(port)]):
            done = subprocess.run([find_program(), "--headless", "--ticks", "5", "--user-net",
                                   "--forward", f"tcp:{free_port()}:81", *forward, "--time-server", "0.0.0.0"],
                                  cwd=tmp_path, capture_output=True, text=True, timeout=20)
            assert done.returncode == 64, done.stderr
            assert f"127.0.0.1:{port} is taken by another program" in done.stderr
    # A rule that is no forward is refused the same way, before anything binds.
    for bad in ("tcp:80", "sctp:1:2", "tcp:1.2.3:8080:80", "tcp:0:80", "udp:8080:65536"):
        done = subprocess.run([find_program(), "--headless", "--ticks", "1", "--user-net", "--forward", bad],
                              cwd=tmp_path, capture_output=True, text=True, timeout=20)
        assert done.returncode == 64 and f"bad --forward '{bad}'" in done.stderr, (bad, done.stderr)


def test_a_device_with_a_static_address_in_the_nat_network_is_reached_at_it(tmp_path):
    flash = make_image(tmp_path, "02:00:00:00:00:42", dhcp=False)
    with Device(flash=flash, network="user", paused=False, fast=False, workdir=tmp_path / "device") as device:
        # The forwards point to 10.0.2.15 until the device's first frame shows 10.0.2.20.
        menu = device.wait_for(lambda d: page_or_none(d), timeout=20)
        assert menu.status == 200
        assert device.status()["ip"] == "10.0.2.20"
        with device.ftp() as ftp:
            assert any("0.HTM" in line for line in _listing(ftp))


TIME_SERVER = r"""
import socket, struct, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 37))
server.listen(4)
open(sys.argv[2], "w").write("listening\n")
server.settimeout(45)
for _ in range(3):
    connection, peer = server.accept()
    connection.sendall(struct.pack("!I", int(sys.argv[1])))
    connection.close()
    open(sys.argv[2], "a").write(f"served {peer[0]}\n")
"""


# sh -c START_INSIDE SERVER TIME LOG PROGRAM...: loopback up, the TIME server started and
# listening (at most 5 s), then the program in its place.
START_INSIDE = """
ip link set lo up || exit 1
/usr/bin/python3 "$0" "$1" "$2" &
log="$2"
shift 2
i=0
while [ ! -s "$log" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
exec "$@"
"""


def test_the_device_sets_its_clock_from_a_time_server_on_the_hosts_loopback_through_the_nat(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root: the TIME server listens on port 37 (the device's time client's port)")
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed (util-linux)")
    if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
        pytest.skip("cannot make a network namespace here")
    flash = make_image(tmp_path, "02:00:00:00:00:43", dhcp=True)
    log = tmp_path / "time.log"
    server = tmp_path / "time_server.py"
    server.write_text(TIME_SERVER)
    # A network namespace of the test's own, so that port 37 of no other test is taken: the
    # TIME server and the program inside, the control socket (a path) reached from outside.
    wrapper = ["unshare", "--net", "--", "/bin/sh", "-c", START_INSIDE, str(server), str(SERVED_TIME), str(log)]
    with Device(flash=flash, network="user", forwards={}, paused=False, fast=False, time_server="10.0.2.2",
                wrapper=wrapper, workdir=tmp_path / "device") as device:
        status = device.wait_for(lambda d: (s := d.status())["time_of_day"] and s, timeout=40)
        hours, minutes, seconds = (int(part) for part in status["time_of_day"].split(":"))
        assert (minutes, seconds < 30) == (37, True), status["time_of_day"]
    # libslirp connects from the host's loopback on the device's behalf.
    assert "served 127.0.0.1" in log.read_text()


def test_as_the_user_nobody_the_program_serves_curl_through_the_nat(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root to become the user nobody (setpriv)")
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv is not installed (util-linux)")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="kestrel-nobody-"))
    try:
        flash = make_image(folder, "02:00:00:00:00:44", dhcp=True)
        os.chmod(folder, 0o755)
        os.chown(folder, 65534, 65534)
        os.chown(flash, 65534, 65534)
        port = free_port()
        command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=-all",
                   find_program(), "--headless", "--user-net", "--forward", f"tcp:{port}:80", "--time-server", "0.0.0.0"]
        with open(folder / "output.txt", "wb") as output:
            program = subprocess.Popen(command, cwd=folder, stdout=output, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 30
            fetched = None
            while time.monotonic() < deadline and program.poll() is None:
                fetched = curl("-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{port}/")
                if fetched.stdout == b"200":
                    break
                time.sleep(0.3)
            assert fetched is not None and fetched.stdout == b"200", (folder / "output.txt").read_text()
            status = pathlib.Path(f"/proc/{program.pid}/status").read_text()
            assert "\nUid:\t65534\t65534\t65534\t65534\n" in status
            assert "\nCapEff:\t0000000000000000\n" in status
        finally:
            program.terminate()
            program.wait(10)
        assert program.returncode == 0, (folder / "output.txt").read_text()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _listing(ftp):
    lines = []
    ftp.retrlines("LIST", lines.append)
    return lines


ROOT = pathlib.Path(__file__).resolve().parents[3]


def test_as_the_user_nobody_run_sh_puts_the_device_on_the_user_mode_network_for_chromium_and_lftp(tmp_path):
    # A user without root or sudo: scripts/run.sh says it takes the user-mode network and why,
    # prints the URL that works, headless Chromium loads the menu page there, and lftp lists and
    # stores a file through the forwards. All of it in a network namespace of the test's own, so
    # the fixed ports 8080 and 2121 meet nothing else on this machine.
    if os.geteuid() != 0:
        pytest.skip("needs root to become the user nobody (setpriv) and to make a network namespace")
    for program in ("setpriv", "unshare", "nsenter", "chromium", "lftp"):
        if shutil.which(program) is None:
            pytest.skip(f"{program} is not installed")
    run_dir = pathlib.Path(tempfile.mkdtemp(prefix="kestrel-run-nobody-"))
    home = run_dir / "home"
    home.mkdir()
    for path in (run_dir, home):
        os.chmod(path, 0o755)
        os.chown(path, 65534, 65534)
    output = run_dir / "run.txt"
    script = (f"ip link set lo up && exec setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all "
              f"env HOME={home} PATH=/usr/bin:/bin KESTREL_PREBUILT=1 KESTREL_BUILD_DIR={BUILD} "
              f"KESTREL_RUN_DIR={run_dir / 'run'} {ROOT / 'scripts' / 'run.sh'} --headless --time-server 0.0.0.0")
    with open(output, "wb") as out:
        runner = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", script], stdout=out, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, start_new_session=True)
    inside = ["nsenter", f"--net=/proc/{runner.pid}/ns/net", "--"]
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and "open   http://" not in output.read_text(errors="replace"):
            assert runner.poll() is None, output.read_text(errors="replace")
            time.sleep(0.2)
        printed = output.read_text(errors="replace")
        assert "network: the user-mode network" in printed and "password" in printed, printed
        url = next(line.split()[-1] for line in printed.splitlines() if line.strip().startswith("open   http://"))
        assert url == "http://127.0.0.1:8080/", printed

        profile = tmp_path / "chromium-profile"
        page = subprocess.run(inside + ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                        "--disable-background-networking", "--disable-component-update",
                                        "--disable-sync", f"--user-data-dir={profile}", "--virtual-time-budget=5000",
                                        "--dump-dom", url], capture_output=True, text=True, timeout=90)
        assert "<title>Kestrel</title>" in page.stdout and "1net.htm" in page.stdout, page.stdout[:2000]
        print(f"chromium loaded {url}: {len(page.stdout)} bytes of DOM")

        upload = tmp_path / "Tnote.txt"
        upload.write_text("stored through the forward\n")
        commands = (f"set ftp:ignore-pasv-address yes; set net:max-retries 2; set net:timeout 10; "
                    f"put {upload} -o Tnote.txt; ls; bye")
        listed = subprocess.run(inside + ["lftp", "-u", f"ADMIN,{PASSWORD}", "-p", "2121", "-e", commands, "127.0.0.1"],
                                capture_output=True, text=True, timeout=90)
        assert listed.returncode == 0, listed.stdout + listed.stderr
        assert "T.TXT" in listed.stdout and "0.HTM" in listed.stdout, listed.stdout
        print(listed.stdout)
    finally:
        try:
            os.killpg(runner.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            runner.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(runner.pid, signal.SIGKILL)
            runner.wait()
        shutil.rmtree(run_dir, ignore_errors=True)
