"""Every module of the installed packages imports in a fresh interpreter, in several orders, so
that no import cycle or load-order dependence hides behind the order the test suite happens to use."""
import os
import pkgutil
import random
import subprocess
import sys

import pytest

PACKAGES = ["brenholt", "tarvelo", "tarvelo_torch"]


def all_modules():
    names = []
    for package in PACKAGES:
        module = __import__(package)
        names.append(package)
        names += [info.name for info in pkgutil.walk_packages(module.__path__, package + ".")]
    return sorted(names)


ORDERS = {
    "sorted": lambda names: names,
    "reversed": lambda names: names[::-1],
    "shuffled": lambda names: random.Random(7).sample(names, len(names)),
}


@pytest.mark.parametrize("order", sorted(ORDERS))
def test_every_module_imports_in_a_fresh_interpreter(order, tmp_path):
    names = ORDERS[order](all_modules())
    code = "import importlib\nfor name in %r:\n    importlib.import_module(name)\n" % (names,)
    # A bare environment; the interpreter's own bin directory stays, where an editable install finds cmake.
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"TARVELO_HOME": str(tmp_path), "PATH": os.path.dirname(sys.executable)})
    assert out.returncode == 0, out.stderr[-2000:]
