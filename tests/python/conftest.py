# The project's own tests of the control socket and its Python client, run by ctest (label
# python) with KESTREL_BUILD naming the build folder of the programs under test.
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

pytest_plugins = ["kestrel.pytest_plugin"]
