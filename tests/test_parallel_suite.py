"""The suite spread over processes as `make test` runs it (pytest-xdist, `--dist loadgroup`), with this
directory's conftest: tests sharing a fixture of their module run in one process, which makes it once;
each process has an engine home of its own below the run's."""
import pathlib

import pytest

pytest.importorskip("xdist")
pytest_plugins = "pytester"

CONFTEST = pathlib.Path(__file__).resolve().parent / "conftest.py"

SAMPLE = """
import os
import pytest

def note(kind):
    with open(os.environ["SAMPLE_LOG"], "a") as log:
        log.write(f"{kind} {os.environ['PYTEST_XDIST_WORKER']} {os.environ['TARVELO_HOME']}\\n")

@pytest.fixture(scope="module")
def shared_run():
    note("made")

@pytest.mark.parametrize("k", range(6))
def test_reads_the_shared_run(shared_run, k):
    note("test")

@pytest.mark.parametrize("k", range(6))
def test_on_its_own(k):
    note("test")
"""


def test_a_module_fixture_is_made_once_and_each_worker_has_its_own_home(pytester, tmp_path, monkeypatch):
    home, log = tmp_path / "home", tmp_path / "sample.log"
    home.mkdir()
    for name in ("PYTEST_XDIST_WORKER", "PYTEST_XDIST_WORKER_COUNT", "PYTEST_XDIST_TESTRUNUID"):
        monkeypatch.delenv(name, raising=False)  # when this test itself runs in a worker
    monkeypatch.setenv("TARVELO_HOME", str(home))
    monkeypatch.setenv("SAMPLE_LOG", str(log))
    pytester.makeconftest(CONFTEST.read_text())
    pytester.makepyfile(test_sample=SAMPLE)

    result = pytester.runpytest_subprocess("-n", "2", "--dist", "loadgroup")
    result.assert_outcomes(passed=12)
    lines = [line.split() for line in log.read_text().splitlines()]
    assert [kind for kind, _, _ in lines].count("made") == 1, lines
    workers = {worker for _, worker, _ in lines}
    assert len(workers) == 2, lines  # the tests without a shared fixture still spread
    assert all(path == str(home / worker) for _, worker, path in lines), lines
    assert all((home / worker).is_dir() for worker in workers)
