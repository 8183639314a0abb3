"""Builds the toolkit's test module out of the package tree, incrementally, and says where it is."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
BUILD = HERE.parents[1] / "build" / "toolkit_probe"


def _tool(module, attr, name):
    try:
        return str(Path(getattr(__import__(module), attr)) / name)
    except ImportError:
        found = shutil.which(name)
        if found is None:
            raise RuntimeError(f"building the toolkit test module needs {name} (pip install {module})")
        return found


DOC = HERE.parents[1] / "docs" / "ARCHITECTURE.md"
RECIPES = ("Add an optimization", "Add an export format")


def doc_recipe(heading, language):
    """The first block of `language` under the heading `heading` of the architecture page."""
    section = DOC.read_text().split("\n## " + heading + "\n", 1)[1].split("\n## ", 1)[0]
    return re.search(r"```" + language + r"\n(.*?)```", section, re.S).group(1)


def _write_recipes():
    """The page's C++ recipes as recipes_probe.cpp includes them; rewritten only when they changed, so
    an unchanged page rebuilds nothing."""
    text = "".join(f"// {DOC.name}: {heading}\n{doc_recipe(heading, 'cpp')}\n" for heading in RECIPES)
    target = BUILD / "recipes.inc"
    BUILD.mkdir(parents=True, exist_ok=True)
    if not target.exists() or target.read_text() != text:
        target.write_text(text)


def build_probe():
    """Configure (once) and build the modules; return the directory to put on sys.path.

    Several test processes (pytest-xdist) ask for it at once, each as it collects: they build one at
    a time, the first for real and the others finding it current. Two builds in one build directory
    at once leave a module half-written."""
    import fcntl

    BUILD.parent.mkdir(parents=True, exist_ok=True)
    with open(BUILD.parent / "toolkit_probe.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _build()


def _build():
    _write_recipes()
    cmake = _tool("cmake", "CMAKE_BIN_DIR", "cmake")
    if not (BUILD / "CMakeCache.txt").exists():
        import pybind11

        args = [cmake, "-S", str(HERE), "-B", str(BUILD), f"-DPython_EXECUTABLE={sys.executable}",
                f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"]
        try:
            args += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={_tool('ninja', 'BIN_DIR', 'ninja')}"]
        except RuntimeError:
            pass  # cmake's default generator
        subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
    subprocess.run([cmake, "--build", str(BUILD), "--parallel", jobs], check=True, stdout=subprocess.DEVNULL)
    return str(BUILD)
