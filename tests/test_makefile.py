"""The Makefile's developer targets, run against a stand-in interpreter that records its calls."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="needs make")


@pytest.fixture
def fake_python(tmp_path):
    """An executable standing in for the interpreter: logs each call; the editable-install check
    answers from FAKE_EDITABLE, every other call succeeds without doing anything."""
    log = tmp_path / "calls.log"
    script = tmp_path / "python"
    script.write_text(
        "#!/bin/sh\n"
        f'echo "$*" >> "{log}"\n'
        'case "$*" in *direct_url.json*) exit "$FAKE_EDITABLE";; esac\n'
        "exit 0\n")
    script.chmod(0o755)
    return script, log


@pytest.mark.parametrize("target, generator", [("config-table", "docs/config_table.py docs/configuration.md"),
                                               ("module-graph", "docs/module_graph.py doc")])
@pytest.mark.parametrize("editable", [True, False])
def test_doc_generators_leave_an_editable_install_editable(fake_python, target, generator, editable):
    script, log = fake_python
    env = dict(os.environ, FAKE_EDITABLE="0" if editable else "1")
    env.pop("MAKEFLAGS", None)
    subprocess.run(["make", "-s", "-C", str(ROOT), target, f"PYTHON={script}"], env=env, check=True,
                   capture_output=True, timeout=60)
    calls = log.read_text().splitlines()
    installs = [c for c in calls if c.startswith("-m pip install")]
    # An editable install of this tree is used as it is; a plain one (or none) is refreshed first.
    assert bool(installs) == (not editable), calls
    assert not any("-e" in c.split() for c in installs), installs
    assert any(c.startswith(generator) for c in calls), calls


@pytest.mark.parametrize("target", ["dev", "install"])
def test_only_the_developer_install_builds_for_quick_rebuilds(fake_python, target):
    script, log = fake_python
    env = dict(os.environ, FAKE_EDITABLE="1")
    env.pop("MAKEFLAGS", None)
    subprocess.run(["make", "-s", "-C", str(ROOT), target, f"PYTHON={script}"], env=env, check=True,
                   capture_output=True, timeout=60)
    [install] = [c.split() for c in log.read_text().splitlines() if c.startswith("-m pip install")]
    settings = dict(w.split("=", 1)[1].split("=", 1) for w in install if w.startswith("--config-settings="))
    if target == "dev":
        assert "-e" in install and settings.get("editable.rebuild") == "true"
        assert settings.get("cmake.define.TARVELO_LTO") == "OFF", settings
        assert settings.get("cmake.define.TARVELO_OPT", "").startswith("-O"), settings
        # Its own build directory: the release build's (pyproject.toml) stays as it was built.
        release_dir = re.search(r'^build-dir = "(.*)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
        assert settings.get("build-dir", release_dir) != release_dir, settings
    else:
        assert "-e" not in install and settings == {}
