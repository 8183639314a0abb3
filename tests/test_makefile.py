"""The Makefile's developer targets, run against a stand-in interpreter that records its calls."""
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="needs make")


@pytest.fixture
def fake_python(tmp_path):
    """An executable standing in for the interpreter: logs each call; the install check answers from
    FAKE_EDITABLE, the sources' stamp is "stamp0", every other call succeeds without doing anything."""
    log = tmp_path / "calls.log"
    script = tmp_path / "python"
    script.write_text(
        "#!/bin/sh\n"
        f'echo "$*" >> "{log}"\n'
        'case "$*" in *"install_state.py check"*) exit "$FAKE_EDITABLE";; '
        '*"install_state.py stamp"*) echo stamp0;; esac\n'
        "exit 0\n")
    script.chmod(0o755)
    return script, log


@pytest.mark.parametrize("target, generator", [("config-table", "docs/config_table.py docs/configuration.md"),
                                               ("module-graph", "docs/module_graph.py doc")])
@pytest.mark.parametrize("editable", [True, False])
def test_doc_generators_leave_an_editable_install_editable(fake_python, target, generator, editable):
    script, log = fake_python
    env = dict(os.environ, FAKE_EDITABLE="0" if editable else "3")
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


def cores():
    """The cores this process may run on, as the Makefile counts them."""
    return subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()


def pytest_call(options=""):
    """The words of the suite's pytest call before the tests chosen: one process per core, the tests
    sharing a module's fixture kept together, then the caller's own options."""
    return ["-m", "pytest", "-q", "-n", cores(), "--dist", "loadgroup", *shlex.split(options)]


def make(script, *args, editable="3", environment=(), check=True):
    """The calls the stand-in interpreter saw during `make -s args...`, run with `environment` added."""
    log = script.parent / "calls.log"
    log.unlink(missing_ok=True)
    env = dict(os.environ, FAKE_EDITABLE=editable)
    # Not the settings of a `make test TESTS=...` that runs this test.
    for name in ("MAKEFLAGS", "TESTS", "PYTEST_ARGS", "JOBS"):
        env.pop(name, None)
    env.update(environment)
    subprocess.run(["make", "-s", "-C", str(ROOT), *args, f"PYTHON={script}"], env=env, check=check,
                   capture_output=True, timeout=60)
    return log.read_text().splitlines()


@pytest.mark.parametrize("target, command", [("test", " ".join(pytest_call()) + " tests"),
                                             ("demo", "examples/demo.py")])
@pytest.mark.parametrize("editable, install", [("0", None), ("2", "dev"), ("3", "install")])
def test_tests_and_demo_use_an_editable_install_of_this_tree_as_it_is(fake_python, target, command, editable,
                                                                      install):
    # 0: editable here and current; 2: editable here, made before the last change of pyproject.toml;
    # 3: anything else (a fresh clone, a plain install), which gets the release build.
    calls = make(fake_python[0], target, editable=editable)
    installs = [c.split() for c in calls if c.startswith("-m pip install")]
    assert [("dev" if "-e" in c else "install") for c in installs] == ([install] if install else []), calls
    assert calls[-1] == command, calls


def test_the_readmes_ways_of_choosing_tests_run_those_tests(fake_python):
    commands = re.findall(r"`(make test [^`]*)`", (ROOT / "README.md").read_text())
    chosen = [c for c in commands if "TESTS=" in c]
    assert chosen, commands
    for command in chosen:
        settings = dict(word.split("=", 1) for word in shlex.split(command)[2:])
        calls = make(fake_python[0], "test", *shlex.split(command)[2:], editable="0")
        expected = [*pytest_call(settings.get("PYTEST_ARGS", "")), *settings["TESTS"].split()]
        assert calls[-1].split() == expected, (command, calls)


@pytest.mark.parametrize("target", ["test", "config-table"])
def test_a_failing_install_check_installs_nothing(fake_python, target):
    # The check raising (status 1) tells nothing about the install: replacing what may be an
    # editable install of this tree with a plain one would be a guess.
    calls = make(fake_python[0], target, editable="1", check=False)
    assert not [c for c in calls if c.startswith("-m pip")], calls
    assert len(calls) == 1 and "install_state.py check" in calls[0], calls


def test_tests_chosen_in_the_environment_do_not_narrow_the_suite(fake_python):
    calls = make(fake_python[0], "test", editable="0",
                 environment={"TESTS": "tests/run", "PYTEST_ARGS": "-k nothing"})
    assert calls[-1].split() == [*pytest_call(), "tests"], calls


def test_a_fresh_install_brings_the_plugin_the_suite_runs_under(fake_python):
    # `make test` passes pytest-xdist's options: on a machine that never had it, `make install`
    # must install it with the test extra, or the suite stops at its first line.
    call = make(fake_python[0], "test", editable="0")[-1].split()
    assert "-n" in call and "--dist" in call, call
    pyproject = (ROOT / "pyproject.toml").read_text()
    extra = re.search(r"^test = \[(.*)\]$", pyproject, re.M).group(1)
    assert re.search(r'"pytest-xdist(>|=|")', extra), extra


def test_make_install_records_the_stamp_taken_before_the_build(fake_python):
    def step(call):
        return ("stamp" if "install_state.py stamp" in call else "record" if "install_state.py record" in call
                else "pip" if call.startswith("-m pip install --no-build-isolation .") else None)

    steps = [(step(c), c) for c in make(fake_python[0], "install") if step(c)]
    assert [name for name, _ in steps] == ["stamp", "pip", "record"], steps
    assert steps[-1][1].endswith(f" {ROOT} stamp0"), steps  # the checkout's path may hold spaces


# ---------------------------------------------------------------- the install check itself
INSTALL_STATE = ROOT / "tools" / "install_state.py"


@pytest.fixture
def checkout(tmp_path):
    """A small git checkout with the files a build reads, some committed and one not yet added, and an
    empty directory to put a stand-in install of tarvelo-engine in (`install`)."""
    tree = tmp_path / "tree"
    (tree / "src").mkdir(parents=True)
    for name, text in [("src/engine.cpp", "int f();\n"), ("CMakeLists.txt", "project(x)\n"),
                       ("pyproject.toml", "[project]\n"), ("README.md", "readme\n"), (".gitignore", "build/\n")]:
        (tree / name).write_text(text)
    git = ["git", "-C", str(tree), "-c", "user.name=t", "-c", "user.email=t@t"]
    subprocess.run([*git, "init", "-q"], check=True)
    subprocess.run([*git, "add", "."], check=True)
    subprocess.run([*git, "commit", "-qm", "sources"], check=True)
    (tree / "src" / "helper.hpp").write_text("// not added yet, built all the same\n")
    return tree, tmp_path / "site"


def install(site, tree, editable=False):
    """A stand-in for tarvelo-engine as pip leaves it in `site`, installed from `tree`."""
    info = site / "tarvelo_engine-0.1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: tarvelo-engine\nVersion: 0.1.0\n")
    origin = {"url": tree.resolve().as_uri(), "dir_info": {"editable": True} if editable else {}}
    (info / "direct_url.json").write_text(json.dumps(origin))
    (info / "RECORD").write_text(f"{info.name}/METADATA,,\n{info.name}/direct_url.json,,\n{info.name}/RECORD,,\n")
    return info


def install_state(site, *args):
    """tools/install_state.py run as the Makefile runs it, with `site` first on the path."""
    env = dict(os.environ, PYTHONPATH=str(site))
    return subprocess.run([sys.executable, str(INSTALL_STATE), *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=60)


def test_a_plain_install_is_current_while_the_tree_has_the_sources_it_was_built_from(checkout):
    tree, site = checkout
    info = install(site, tree)
    assert install_state(site, "check", tree).returncode == 3  # no stamp: no telling what it holds
    stamp = install_state(site, "stamp", tree).stdout.strip()
    assert install_state(site, "record", tree, stamp).returncode == 0
    assert f"{info.name}/tarvelo_source_stamp,," in (info / "RECORD").read_text().splitlines()  # pip removes it
    assert install_state(site, "check", tree).returncode == 0  # a second `make demo` installs nothing

    source = tree / "src" / "engine.cpp"
    for change, current in [(lambda: (tree / "README.md").write_text("other words\n"), True),
                            (lambda: (tree / "build").mkdir() or (tree / "build" / "x.o").write_text("o"), True),
                            (lambda: source.write_text("int f(int);\n"), False),
                            (lambda: source.write_text("int f();\n"), True),  # the same sources, new times
                            (lambda: (tree / "src" / "more.cpp").write_text("\n"), False)]:
        change()
        assert (install_state(site, "check", tree).returncode == 0) is current


@pytest.mark.parametrize("made, expected", [
    ("editable-after-pyproject", 0), ("editable-before-pyproject", 2), ("plain-of-another-tree", 3), ("none", 3),
])
def test_the_check_tells_each_kind_of_install(checkout, tmp_path, made, expected):
    tree, site = checkout
    site.mkdir()
    if made.startswith("editable"):
        info = install(site, tree, editable=True)
        before = (tree / "pyproject.toml").stat().st_mtime - (100 if made.endswith("before-pyproject") else -100)
        os.utime(info / "METADATA", (before, before))
    elif made == "plain-of-another-tree":
        other = tmp_path / "other"
        shutil.copytree(tree, other)
        install(site, other)
        install_state(site, "record", other, install_state(site, "stamp", other).stdout.strip())
    assert install_state(site, "check", tree).returncode == expected
