# The examples use the Kestrel client from this tree when it is not installed. An installed
# package brings its pytest plugin by its entry point (loaded before this file); from the tree
# it is named here. Copy this file beside your own tests.
import pathlib
import sys

try:
    import kestrel  # noqa: F401
except ImportError:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

if "kestrel.pytest_plugin" not in sys.modules:
    pytest_plugins = ["kestrel.pytest_plugin"]
