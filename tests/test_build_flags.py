"""The extension modules' compile and link flags, read from a configured (not built) tree: the
developer build goes without link-time optimization and at its own -O level, the release build keeps
pybind11's, and the shared precompiled header is compiled as every module that reuses it."""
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
