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


def adaptor_imports():
    """Each module of the adaptor (tarvelo_torch) -> the adaptor modules it imports, at its top or
    inside a function."""
    import ast

    import tarvelo_torch
    root = os.path.dirname(tarvelo_torch.__file__)
    names = {f[:-3] for f in os.listdir(root) if f.endswith(".py") and f != "__init__.py"}
    graph = {}
    for name in names:
        with open(os.path.join(root, name + ".py")) as f:
            tree = ast.parse(f.read())
        taken = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                taken |= {node.module} if node.module else {a.name for a in node.names}
            elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("tarvelo_torch."):
                taken.add(node.module.split(".")[1])
        graph[name] = {t for t in taken if t in names and t != name}
    return graph


def test_the_adaptors_modules_import_each_other_one_way():
    # An import made inside a function hides a cycle from the import test above: the layering is read
    # from the sources, every import counted.
    graph, cycles = adaptor_imports(), []

    def visit(name, path):
        for nxt in sorted(graph[name]):
            if nxt in path:
                cycles.append(path[path.index(nxt):] + [nxt])
            elif nxt not in done:
                visit(nxt, path + [nxt])
        done.add(name)

    done = set()
    for name in sorted(graph):
        if name not in done:
            visit(name, [name])
    assert cycles == [], cycles
