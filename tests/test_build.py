"""How the extension modules build. Their compile and link flags, read from a configured (not built)
tree: the developer build goes without link-time optimization and at its own -O level, the release
build keeps pybind11's, and the shared precompiled header is compiled as every module that reuses it.
And which sources a toolkit header reaches: an edit of it recompiles exactly those; and the toolkit's
test module, built by one test process at a time."""
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "toolkit_probe"))
from probe_build import _tool  # noqa: E402

# What `make dev` passes (Makefile, DEV_CMAKE), and the release build's defaults.
DEV = ["-DTARVELO_LTO=OFF", "-DTARVELO_OPT=-Og"]
RELEASE = []


def edges(build_ninja):
    """{output: {variable: value}} of the build statements in a build.ninja."""
    found, current = {}, None
    for line in build_ninja.read_text().splitlines():
        if line.startswith("build "):
            output, rule = line[len("build "):].split(":", 1)
            current = None if rule.split()[0] == "phony" else found.setdefault(output.strip(), {})
        elif line.startswith("  ") and current is not None and " = " in line:
            key, value = line.strip().split(" = ", 1)
            current[key] = value
        else:
            current = None
    return found


def compile_flags(flags):
    """A compile's flags without the forced include of the precompiled header and the language
    switch of the header's own compile (the two differ by construction)."""
    words, kept = shlex.split(flags), []
    skip = False
    for word in words:
        if skip:
            skip = False
        elif word in ("-include", "-x"):
            skip = True
        else:
            kept.append(word)
    return kept


@pytest.fixture(scope="module", params=["dev", "release"])
def configured(request, tmp_path_factory):
    import pybind11

    build = tmp_path_factory.mktemp(request.param)
    defines = DEV if request.param == "dev" else RELEASE
    subprocess.run([_tool("cmake", "CMAKE_BIN_DIR", "cmake"), "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={_tool('ninja', 'BIN_DIR', 'ninja')}", "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython_EXECUTABLE={sys.executable}", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                    *defines], check=True, capture_output=True, timeout=120)
    found = edges(build / "build.ninja")
    modules = {out: e for out, e in found.items() if "-DTK_MODULE_NAME=" in e.get("DEFINES", "")}
    links = {out: e for out, e in found.items() if out.endswith(".so")}
    header = [e for out, e in found.items() if out.endswith("cmake_pch.hxx.gch")]
    assert modules and links and len(header) == 1
    return request.param, modules, links, header[0]


def test_link_time_optimization_only_in_the_release_build(configured):
    kind, modules, links, _ = configured
    lto = [out for out, e in [*modules.items(), *links.items()]
           if any(w.startswith("-flto") for w in shlex.split(e.get("FLAGS", "") + " " + e.get("LINK_FLAGS", "")))]
    if kind == "dev":
        assert lto == []
    else:
        assert sorted(lto) == sorted([*modules, *links])


def test_optimization_level(configured):
    kind, modules, _, _ = configured
    for out, e in modules.items():
        levels = [w for w in shlex.split(e["FLAGS"]) if w.startswith("-O")]
        assert levels == (["-Og"] if kind == "dev" else ["-O3"]), out


def test_the_precompiled_header_is_compiled_as_the_modules_that_reuse_it(configured):
    _, modules, _, header = configured
    for out, e in modules.items():
        assert compile_flags(e["FLAGS"]) == compile_flags(header["FLAGS"]), out


# ---------------------------------------------------------------- toolkit headers and their users
SRC = ROOT / "src"
SOURCES = sorted(SRC.rglob("*.cpp"))
# Headers between the toolkit's own sources, which no module includes.
INTERNAL_HEADERS = [SRC / "toolkit" / "throw_sites.hpp"]
HELPER_HEADERS = sorted(p for p in (SRC / "toolkit").glob("*.hpp")
                        if p.name != "toolkit.hpp" and p not in INTERNAL_HEADERS)


def included(path, seen=None):
    """The project headers `path` includes, directly or through others."""
    seen = set() if seen is None else seen
    for name in re.findall(r'^#include "([^"]+)"', path.read_text(), re.M):
        header = next((p for p in (path.parent / name, SRC / name) if p.exists()), None)
        if header is not None and header not in seen:
            seen.add(header)
            included(header, seen)
    return seen


def declared(header):
    """The names a toolkit header declares at namespace level: functions and classes."""
    found = re.findall(r"^(?:inline )?[\w:<>]+ (\w+)\(|^class (\w+)", header.read_text(), re.M)
    return {name for pair in found for name in pair if name}


def users(names):
    return {p for p in SOURCES if re.search(r"\btk::(%s)\b" % "|".join(names), p.read_text())}


def reached_by(header):
    """The sources an edit of `header` recompiles (its own source aside)."""
    return {p for p in SOURCES if header in included(p) and p.with_suffix(".hpp") != header}


@pytest.mark.parametrize("helper", ["atomic_write", "finite_number", "fixed6", "round", "RecursionGuard",
                                    "make_enum", "make_namedtuple"])
def test_an_edit_of_a_helper_used_by_a_few_modules_recompiles_those_only(helper):
    [header] = [h for h in (SRC / "toolkit").glob("*.hpp") if helper in declared(h)]
    # Not the toolkit header, which every module includes, but one of its own that reaches the
    # sources using it and the helpers beside it.
    assert header.name != "toolkit.hpp"
    assert reached_by(header) == users(declared(header)) != set(SOURCES)


@pytest.mark.parametrize("header", HELPER_HEADERS, ids=lambda p: p.name)
def test_a_helper_header_is_included_by_its_users_only(header):
    # Included by a header many sources include, it would reach them all.
    assert reached_by(header) == users(declared(header))
    assert header not in included(SRC / "toolkit" / "toolkit.hpp")


@pytest.mark.parametrize("header", INTERNAL_HEADERS, ids=lambda p: p.name)
def test_an_internal_header_reaches_the_toolkits_sources_only(header):
    assert reached_by(header) and reached_by(header) <= set((SRC / "toolkit").glob("*.cpp"))
    assert header not in included(SRC / "toolkit" / "toolkit.hpp")


# ---------------------------------------------------------------- the toolkit's test module
def test_processes_asking_for_the_test_module_at_once_build_it_one_at_a_time(tmp_path, monkeypatch):
    # Every test process collecting the suite asks for it; two builds in one tree at once left a
    # module half-written ("file too short" on import).
    import threading
    import time

    import probe_build

    monkeypatch.setattr(probe_build, "BUILD", tmp_path / "build" / "toolkit_probe")
    running, overlaps = [], []

    def build(args, **kwargs):
        overlaps.append(len(running))
        running.append(args)
        time.sleep(0.2)
        running.remove(args)
        if "-S" in args:
            (probe_build.BUILD / "CMakeCache.txt").write_text("")

    monkeypatch.setattr(probe_build.subprocess, "run", build)
    builders = [threading.Thread(target=probe_build.build_probe) for _ in range(3)]
    for builder in builders:
        builder.start()
    for builder in builders:
        builder.join()
    # configured once, then each build on its own
    assert len(overlaps) == 4 and not any(overlaps), overlaps
