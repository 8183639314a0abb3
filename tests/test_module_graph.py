"""The engine's module graph, read from each module's import table, against the documented layers."""
import importlib
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "docs"))
import module_graph  # noqa: E402

DOC = ROOT / "docs" / "ARCHITECTURE.md"

# Edges that go against the layers, or close a cycle inside one, and could not be cut yet. Each is
# debt: remove the entry when the edge goes (the tests below fail while a listed edge no longer
# exists); a new back edge or cycle fails until it is cut or explained here.
KNOWN_BACK_EDGES = {}
KNOWN_CYCLE_EDGES = {}


@pytest.fixture(scope="module")
def graph():
    return module_graph.graph()


@pytest.fixture(scope="module")
def layers():
    return module_graph.read_layers(DOC)


def test_every_module_declares_a_table_of_existing_names():
    for module in module_graph.modules():
        mod = importlib.import_module(module)
        assert isinstance(getattr(mod, "__imports__", None), dict), "%s declares no import table" % module
        for target, names in mod.__imports__.items():
            imported = importlib.import_module(target)
            absent = [n for n in names if n != "*" and not hasattr(imported, n)]
            assert not absent, "%s declares names %s that %s does not define" % (module, absent, target)


def test_sources_use_only_declared_names():
    assert module_graph.check_tables() == []


def test_every_module_has_a_layer(graph, layers):
    assert [m for m in graph if module_graph.layer_of(m, layers) is None] == []


def test_no_back_edges_beyond_the_known_ones(graph, layers):
    back = set()
    for module, targets in graph.items():
        for target in targets:
            if module_graph.layer_of(target, layers) > module_graph.layer_of(module, layers):
                back.add((module, target))
    assert back - set(KNOWN_BACK_EDGES) == set()
    # A cut edge must leave the list too, so the debt it names stays true.
    assert set(KNOWN_BACK_EDGES) - back == set()


def test_no_cycles_beyond_the_known_edges(graph):
    known = set(KNOWN_BACK_EDGES) | set(KNOWN_CYCLE_EDGES)
    edges = {m: {t for t in ts if (m, t) not in known and t in graph} for m, ts in graph.items()}
    state = {}

    def visit(node, path):
        state[node] = "open"
        for nxt in sorted(edges[node]):
            if state.get(nxt) == "open":
                pytest.fail("import cycle: " + " -> ".join(path[path.index(nxt):] + [nxt]))
            if nxt not in state:
                visit(nxt, path + [nxt])
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])

    def reaches(start, goal):
        seen, todo = set(), [start]
        while todo:
            node = todo.pop()
            if node == goal:
                return True
            if node not in seen:
                seen.add(node)
                todo.extend(graph.get(node, ()))
        return False

    # A listed cycle edge must still exist and still close a cycle, or the entry is stale.
    for module, target in KNOWN_CYCLE_EDGES:
        assert target in graph[module] and reaches(target, module), (module, target)


def test_the_headers_a_source_includes_are_read_wherever_the_checkout_lies(tmp_path, monkeypatch):
    # A checkout under a folder named toolkit: the toolkit's own headers are left out, not every one.
    src = tmp_path / "toolkit" / "tarvelo" / "src"
    for name, text in {"tarvelo/a.cpp": '#include "tarvelo/a.hpp"\n#include "toolkit/toolkit.hpp"\n',
                       "tarvelo/a.hpp": 'tk::lookup("tarvelo.b", "Helper");\n',
                       "toolkit/toolkit.hpp": 'tk::lookup("tarvelo.c", "Other");\n'}.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_text(text)
    monkeypatch.setattr(module_graph, "SRC", src)
    assert module_graph.scan("tarvelo.a", [src / "tarvelo" / "a.cpp"]) == {"tarvelo.b": {"Helper"}}


def test_architecture_page_shows_the_current_graph():
    assert module_graph.write_doc(DOC, check=True), "run: python docs/module_graph.py doc docs/ARCHITECTURE.md"


def test_lookup_refuses_an_undeclared_name():
    # The probe declares nothing from the conductor: the lookup is refused with a message naming
    # both modules and the table; names outside the engine need no declaration.
    sys.path.insert(0, str(ROOT / "tests" / "toolkit_probe"))
    from probe_build import build_probe

    sys.path.insert(0, build_probe())
    probe = importlib.import_module("toolkit_probe")
    with pytest.raises(ImportError, match=r"toolkit_probe takes 'Conductor' from tarvelo\.conductor.*IMPORTS"):
        probe.lookup_from_here("tarvelo.conductor", "Conductor")
    assert probe.lookup_from_here("os", "sep") is not None
