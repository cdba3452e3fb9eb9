# The client package installs from the tree without a package index, into a virtual
# environment made from the system's Python, and pytest then finds its fixtures by the package's
# entry point (no pytest_plugins line).
import os
import pathlib
import subprocess
import sys

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[2] / "python"


def test_the_package_installs_offline_and_pytest_finds_its_fixture(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    # A copy of the package folder: an editable install would leave its build files in the tree.
    source = tmp_path / "python"
    subprocess.run(["cp", "-r", str(PYTHON_DIR), str(source)], check=True)
    done = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation", str(source)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    tests = tmp_path / "suite"
    tests.mkdir()
    (tests / "test_uses_fixture.py").write_text(
        "def test_runs(kestrel_device):\n    assert kestrel_device.run(3)['tick'] == 3\n")
    environment = dict(os.environ, PYTHONPATH="")
    done = subprocess.run([str(venv / "bin" / "python"), "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tests)],
                          capture_output=True, text=True, timeout=120, env=environment, cwd=tmp_path)
    assert done.returncode == 0 and "1 passed" in done.stdout, done.stdout + done.stderr
    ctl = subprocess.run([str(venv / "bin" / "kestrel-ctl"), "--help"], capture_output=True, text=True, timeout=30)
    assert ctl.returncode == 0 and "kestrel-ctl SOCKET" in ctl.stdout
