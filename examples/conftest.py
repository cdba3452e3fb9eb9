# The examples use the Kestrel client from this tree when it is not installed
# (pip install -e python/ installs it). Copy this file beside your own tests.
import pathlib
import sys

try:
    import kestrel  # noqa: F401
except ImportError:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

pytest_plugins = ["kestrel.pytest_plugin"]
