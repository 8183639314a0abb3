"""Builds the toolkit's test module out of the package tree, incrementally, and says where it is."""
import os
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


def build_probe():
    """Configure (once) and build the module; return the directory to put on sys.path."""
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
