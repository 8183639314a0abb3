"""Whole runs in processes of their own, meeting what real runs meet: a second run of the same
script, a kill in the middle of the search, Ctrl-C, a full disk, a read-only engine home. The child
is tests/run/robust_job.py; the caller seeds torch and nothing else."""
import json
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from run_helpers import SLOW_LISTING

JOB = os.path.join(os.path.dirname(__file__), "robust_job.py")


def start(out, home, cache=True, preamble="", mode=None, draws=False):
    out.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, TARVELO_HOME=str(home), TARVELO_CACHE="1" if cache else "0", OMP_NUM_THREADS="1")
    # The preamble (fault injection) runs in the child before the job script.
    argv = [JOB, str(out)] + ([mode or "compression", "draws"] if draws else [mode] if mode else [])
    # A process started in the background by a shell without job control ignores SIGINT, and so would
    # this child, which inherits it: it takes Ctrl-C as a script started from a terminal does.
    code = ("import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n" + preamble
            + f"\nimport runpy, sys\nsys.argv = {argv!r}\nrunpy.run_path({JOB!r}, run_name='__main__')\n")
    return subprocess.Popen([sys.executable, "-u", "-c", code], env=env, cwd=str(out), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)


def finish(proc, timeout=180):
    output, _ = proc.communicate(timeout=timeout)
    return proc.returncode, output


def run(out, home, **kw):
    code, output = finish(start(out, home, **kw))
    assert code == 0, output[-3000:]
    return output


def wait_for(proc, text, timeout=120):
    """Reads the child's output until a line holds `text`; returns what was read."""
    seen, deadline = [], time.time() + timeout
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        seen.append(line)
        if text in line:
            return "".join(seen)
    proc.kill()
    raise AssertionError(f"{text!r} never came:\n" + "".join(seen)[-3000:])


def search_epochs(output, home):
    """Training epochs the run's search and final trainings ran (its log, from the first phase on; none
    when it stopped before, as while its estimate was made)."""
    job_id = output.split("Starting job with ID: ", 1)[1].split()[0]
    (log,) = (home / "logs").glob(f"{job_id}-*.elog")
    search = log.read_text().split("USERINFO tarvelo.composer: Phase 1", 1)
    return search[1].count(" EPOCH ") if len(search) > 1 else 0


def result(out):
    report = json.loads((out / "report.json").read_text())
    weights = dict(np.load(out / "result.npz")) if (out / "result.npz").exists() else None
    return report, weights


def same_weights(a, b):
    assert a.keys() == b.keys()
    for key in a:
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    """A run with the cache on, from start to end; then the same command run again on its cache."""
    root = tmp_path_factory.mktemp("uninterrupted")
    run(root / "first", root / "home")
    again = run(root / "again", root / "home")
    return result(root / "first"), result(root / "again"), search_epochs(again, root / "home")


def test_the_same_command_gives_the_same_model(uninterrupted, tmp_path):
    (report, weights), _, _ = uninterrupted
    run(tmp_path / "out", tmp_path / "home", cache=False)
    other_report, other_weights = result(tmp_path / "out")
    assert report["parameters"] < 6686 and other_report == report
    same_weights(weights, other_weights)


def test_a_rerun_of_a_finished_run_returns_its_model_without_training(uninterrupted):
    (report, weights), (again_report, again_weights), epochs = uninterrupted
    assert again_report["parameters"] == report["parameters"] and epochs == 0
    same_weights(weights, again_weights)


@pytest.mark.parametrize("stop_at, retrains", [("Step 2 of", True), ("Optimized Model:", False)])
def test_a_killed_run_resumes_to_the_uninterrupted_result(uninterrupted, tmp_path, stop_at, retrains):
    # Killed in the middle of the search, or after it while exporting (its final trainings done).
    (report, weights), _, _ = uninterrupted
    proc = start(tmp_path / "killed", tmp_path / "home")
    wait_for(proc, stop_at)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    output = run(tmp_path / "resumed", tmp_path / "home")
    assert (search_epochs(output, tmp_path / "home") > 0) == retrains
    resumed_report, resumed_weights = result(tmp_path / "resumed")
    assert resumed_report["parameters"] == report["parameters"]
    same_weights(weights, resumed_weights)


def test_a_run_whose_training_draws_from_the_global_random_state_resumes_to_the_uninterrupted_result(tmp_path):
    # Dropout and a DataLoader shuffling without a generator draw from torch's global state: a step
    # restored from the cache draws nothing, and the trainings after it must draw all the same.
    # The same command with the cache and without it, beside the runs killed after one and two steps.
    whole = [start(tmp_path / name, tmp_path / f"{name}_home", cache=name == "first", draws=True)
             for name in ("first", "plain")]
    # the step lines, whether within the estimated count or past it
    points = {stop_at: tmp_path / stop_at.split()[1] for stop_at in ("Step 2", "Step 3")}
    for stop_at, point in points.items():
        proc = start(point / "killed", point / "home", draws=True)
        wait_for(proc, stop_at)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    resumed = {point: start(point / "resumed", point / "home", draws=True) for point in points.values()}
    for proc in whole:
        code, output = finish(proc)
        assert code == 0, output[-3000:]
    report, weights = result(tmp_path / "first")
    assert weights is not None and report["parameters"] < 6686
    same_weights(weights, result(tmp_path / "plain")[1])
    for point, proc in resumed.items():
        code, output = finish(proc)
        assert code == 0, output[-3000:]
        assert search_epochs(output, point / "home") > 0  # it trained what the kill left untrained
        resumed_report, resumed_weights = result(point / "resumed")
        assert resumed_report["parameters"] == report["parameters"], point.name
        same_weights(weights, resumed_weights)


# The run's address space capped at 4 GB: a cache entry read without bounds fails the run instead of
# taking the machine's memory.
CAPPED = """
import resource
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
"""


def test_cache_entries_replaced_by_a_device_or_a_fifo_are_misses_and_recomputed(uninterrupted, tmp_path):
    (report, weights), _, _ = uninterrupted
    home = tmp_path / "home"
    run(tmp_path / "first", home)
    entries = sorted((home / "checkpoints").iterdir())
    for i, entry in enumerate(entries):
        entry.unlink()
        if i % 2:
            os.mkfifo(entry)
        else:
            entry.symlink_to("/dev/zero")

    output = run(tmp_path / "again", home, preamble=CAPPED)

    assert search_epochs(output, home) > 0
    again_report, again_weights = result(tmp_path / "again")
    assert again_report["parameters"] == report["parameters"]
    same_weights(weights, again_weights)
    refused = re.findall(r"Cache file (\S+) not used: \S+ is not a regular file", output)
    assert refused and set(refused) <= {str(entry) for entry in entries}


# The cache on, Ctrl-C once the first step is stored (the second begins); off, at the first step.
@pytest.mark.parametrize("cache, after, advice", [(True, "Step 2 of", "rerunning the same command resumes from them"),
                                                  (False, "Step 1 of", "rerunning starts over")])
def test_ctrl_c_says_the_run_was_interrupted_where_and_how_to_resume(tmp_path, cache, after, advice):
    proc = start(tmp_path / "out", tmp_path / "home", cache=cache)
    wait_for(proc, after)
    proc.send_signal(signal.SIGINT)
    code, output = finish(proc)
    assert code == 1, output[-3000:]  # once seen ending with 0 under load: the output tells where the signal fell
    (line,) = [l for l in output.splitlines() if "was interrupted" in l]
    assert " in " in line and advice in line
    (log,) = (tmp_path / "home" / "logs").iterdir()
    assert line in log.read_text()


# (signal, seconds after the first): a launcher's SIGTERM alone; torchrun's SIGTERM right after the
# Ctrl-C it passed on; Ctrl-C pressed again and again.
@pytest.mark.parametrize("signals", [
    [(signal.SIGTERM, 0.0)],
    [(signal.SIGINT, 0.0), (signal.SIGTERM, 0.001)],
    [(signal.SIGINT, 0.0), (signal.SIGINT, 0.002), (signal.SIGINT, 0.3)],
], ids=["sigterm", "sigint-then-sigterm", "sigint-burst"])
def test_a_stop_writes_its_manifest_and_says_so_once_whatever_signals_follow(tmp_path, signals):
    out = tmp_path / "out"
    proc = start(out, tmp_path / "home", preamble=SLOW_LISTING)
    wait_for(proc, "Step 2 of")
    first = time.monotonic()
    for signum, after in signals:
        time.sleep(max(0.0, first + after - time.monotonic()))
        proc.send_signal(signum)
    code, output = finish(proc)
    assert code == 1, output[-3000:]
    assert output.count("was interrupted") == 1 and "Traceback" not in output, output[-3000:]
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["complete"] is False and {e["file"] for e in manifest["files"]} >= {"ref_model.pth"}
    assert not (out / ".manifest.pending.json").exists()


# The optimized model's export imports a part of its exporter, whose code runs with builtins of its own
# (no __import__) as a signal lands in it; "wrapped": the exporter turns what the import raised into an
# error of its own.
IMPORT_IN_THE_EXPORT = """
import os, signal, sys, tempfile
from tarvelo_torch.model import TorchModel
_part = tempfile.mkdtemp()
with open(os.path.join(_part, "exporter_part.py"), "w") as f:
    f.write("import os, signal\\n"
            "exec('kill(pid, signum)\\\\nfor _ in range(10 ** 7): pass', {{'__builtins__': {{'range': range}}, "
            "'kill': os.kill, 'pid': os.getpid(), 'signum': signal.{signal}}})\\n")
sys.path.insert(0, _part)
_save_as = TorchModel.save_as
def save_as(self, fmt, **kw):
    if os.path.basename(str(kw.get("path", ""))).startswith("opt_model"):
        try:
            import exporter_part
        except BaseException as error:
            if {wrapped}:
                raise ImportError("the exporter could not load its part") from error
            raise
    return _save_as(self, fmt, **kw)
TorchModel.save_as = save_as
"""


@pytest.mark.parametrize("signum, wrapped", [("SIGINT", False), ("SIGTERM", False), ("SIGINT", True)],
                         ids=["sigint", "sigterm", "sigint-wrapped"])
def test_a_stop_inside_an_import_in_the_export_is_the_interruption(tmp_path, signum, wrapped):
    out = tmp_path / "out"
    code, output = finish(start(out, tmp_path / "home", cache=False,
                                preamble=IMPORT_IN_THE_EXPORT.format(signal=signum, wrapped=wrapped)))
    assert code == 1, output[-3000:]
    assert output.count("was interrupted") == 1 and "Exporting the optimized model failed" not in output
    assert "KeyError" not in output and "Ooops" not in output, output[-3000:]
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["complete"] is False and not (out / ".manifest.pending.json").exists()


def test_a_run_killed_before_it_wrote_any_file_leaves_no_export_root(tmp_path):
    # Killed (SIGKILL) while its checks run: the root it checked up front is made only by its first export.
    root = tmp_path / "new" / "exports"
    script = tmp_path / "job.py"
    script.write_text(f"""
import sys, time
sys.path.insert(0, {os.path.dirname(__file__)!r})
import tarvelo.conductor as conductor
from run_helpers import base_config, synthetic, tiny_cnn
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

def probing(*args, **kwargs):
    print("probing the settings", flush=True)
    time.sleep(120)

conductor.probe_settings = probing
data = {{"train": synthetic(48, 0), "test": synthetic(24, 1)}}
Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config({str(root)!r})).run()
""")
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"), OMP_NUM_THREADS="1")
    proc = subprocess.Popen([sys.executable, "-u", str(script)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    wait_for(proc, "probing the settings")
    proc.kill()
    proc.communicate()
    assert not (tmp_path / "new").exists()


# Every write to a file made by mkstemp (the cache's and the key's temporary files) fails as on a
# full disk.
FULL_DISK = """
import errno, os, tempfile
_made, _mkstemp, _write, _close = set(), tempfile.mkstemp, os.write, os.close
def mkstemp(*a, **k):
    fd, path = _mkstemp(*a, **k)
    _made.add(fd)
    return fd, path
def write(fd, data):
    if fd in _made:
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    return _write(fd, data)
def close(fd):
    _made.discard(fd)  # the number may be reused by a file the fault does not concern
    return _close(fd)
tempfile.mkstemp, os.write, os.close = mkstemp, write, close
"""


def test_a_full_disk_costs_the_cache_not_the_run(uninterrupted, tmp_path):
    (report, _), _, _ = uninterrupted
    output = run(tmp_path / "out", tmp_path / "home", preamble=FULL_DISK)
    assert result(tmp_path / "out")[0]["parameters"] == report["parameters"]
    # Every cache file fails alike: the console says so once, naming the home; the log names each file.
    full = f"The engine home {tmp_path / 'home'} is full ([Errno 28] No space left on device)"
    assert output.count(full) == 1 and "Cache file" not in output
    job_id = output.split("Starting job with ID: ", 1)[1].split()[0]
    (log,) = (tmp_path / "home" / "logs").glob(f"{job_id}-*.elog")
    lost = re.findall(r"Cache file (\S+) not written \(\[Errno 28\] No space left on device\); the run goes on "
                      r"without it", log.read_text())
    assert len(lost) > 1 and all(path.startswith(str(tmp_path / "home" / "checkpoints")) for path in lost)
    assert not [p for p in (tmp_path / "home" / "checkpoints").iterdir()]


# Files opened for writing in the engine home through os.fdopen (the weights a run sets aside) take
# 4 KiB, then fail as on a nearly full disk: torch.save reports that as a RuntimeError of its own.
HOME_NEARLY_FULL = """
import errno, os
_home, _fdopen = os.environ["TARVELO_HOME"], os.fdopen
class _CutShort:
    def __init__(self, file):
        self._file, self._room = file, 4096
    def write(self, data):
        data = memoryview(data).cast("B")
        if len(data) > self._room:
            self._file.write(data[:self._room])
            self._room = 0
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        self._room -= len(data)
        return self._file.write(data)
    def __getattr__(self, name):
        return getattr(self._file, name)
    def __enter__(self):
        return self
    def __exit__(self, *exc):
        self._file.close()
def fdopen(fd, mode="r", *a, **k):
    file = _fdopen(fd, mode, *a, **k)
    writing = "w" in mode and os.readlink(f"/proc/self/fd/{fd}").startswith(_home)
    return _CutShort(file) if writing else file
os.fdopen = fdopen
"""

# A file-size limit (ulimit -f) below the size of the model's weights: Python ignores SIGXFSZ, so each
# write past it fails with EFBIG.
FILE_SIZE_LIMIT = "import resource\nresource.setrlimit(resource.RLIMIT_FSIZE, (24 * 1024, 24 * 1024))\n"


def test_weights_set_aside_that_the_home_cannot_hold_are_kept_in_memory_and_the_run_goes_on(uninterrupted,
                                                                                              tmp_path):
    (report, weights), _, _ = uninterrupted
    output = run(tmp_path / "out", tmp_path / "home", cache=False, preamble=HOME_NEARLY_FULL)
    kept = [line for line in output.splitlines() if "is kept in memory for later" in line]
    assert len(kept) == 1 and kept[0].endswith("(OSError: [Errno 28] No space left on device); the run goes on (the "
                                               "disk is full: free space there to keep such copies on disk)"), \
        output[-3000:]
    assert "Warning" not in output and "Ooops" not in output
    assert result(tmp_path / "out")[0]["parameters"] == report["parameters"]
    assert not list((tmp_path / "home").glob("tarvelo-set-aside-*"))


def test_under_a_file_size_limit_the_weights_are_kept_in_memory_and_the_reference_refused_as_too_large(tmp_path):
    output = run(tmp_path / "out", tmp_path / "home", cache=False, preamble=FILE_SIZE_LIMIT)
    kept = [line for line in output.splitlines() if "is kept in memory for later" in line]
    # Freeing space does not lift the limit: the lines name it.
    assert len(kept) == 1 and kept[0].endswith("(OSError: [Errno 27] File too large); the run goes on (this process may "
                                               "write no file larger than 24,576 bytes, its file-size limit: raise it "
                                               "(`ulimit -f`) to keep such copies on disk)"), output[-3000:]
    # Not blamed on the training settings the probe tries: the run stops where its reference's files
    # cannot be written, as it says.
    assert "failed the probe" not in output and "Ooops" not in output and "Logging error" not in output
    assert re.search(r"Exporting the reference model failed: OSError: \[Errno 27\] File too large: '[^']+'\. No search "
                     r"was run: this process may write no file larger than 24,576 bytes, its file-size limit: raise "
                     r"it \(`ulimit -f`\)\n", output), output[-3000:]
    assert result(tmp_path / "out")[0]["parameters"] is None


# The engine home behaves as on a read-only file system (also for root, whom permissions do not stop).
READ_ONLY = """
import errno, os
_home = os.environ["TARVELO_HOME"]
def _refuse(path):
    if os.path.abspath(str(path)).startswith(_home):
        raise OSError(errno.EROFS, os.strerror(errno.EROFS), str(path))
_makedirs, _open, _access = os.makedirs, os.open, os.access
def makedirs(path, *a, **k):
    if not os.path.isdir(path):
        _refuse(path)
    return _makedirs(path, *a, **k)
def open_(path, flags, *a, **k):
    if flags & (os.O_WRONLY | os.O_RDWR | os.O_CREAT):
        _refuse(path)
    return _open(path, flags, *a, **k)
def access(path, mode, *a, **k):
    if mode & os.W_OK and os.path.abspath(str(path)).startswith(_home):
        return False
    return _access(path, mode, *a, **k)
os.makedirs, os.open, os.access = makedirs, open_, access
"""


@pytest.mark.parametrize("existing", [False, True])
def test_a_read_only_home_runs_without_log_file_or_cache(uninterrupted, tmp_path, existing):
    (report, _), _, _ = uninterrupted
    home = tmp_path / "home"
    if existing:
        (home / "logs").mkdir(parents=True)
        (home / "checkpoints").mkdir()
    output = run(tmp_path / "out", home, preamble=READ_ONLY)
    assert result(tmp_path / "out")[0]["parameters"] == report["parameters"]
    assert f"cannot write the log directory {home}/logs" in output and "set TARVELO_HOME" in output
    assert "No log file was written" in output and "Tarvelo Caching disabled" in output
    # Said once, not at every step.
    assert output.count("the run goes on without a cache") == 1 and "not written" not in output
    assert not any(home.rglob("*.elog")) and not any(home.rglob("*.pkl"))


# Timing as on a loaded machine: every measurement gives other figures. Call k of a run and of the
# runs that resume it (they share the count, as they share the passing time) draws its figures from k
# alone; with a kill point the process kills itself as that call begins.
NOISY_TIMING = """
import os, random, signal
from tarvelo_torch import TorchFramework
def _measure(self, models, data_splits, batch_size, runtime="native", rounds=9):
    count = int(open({count!r}).read()) if os.path.exists({count!r}) else 0
    if count == {kill!r}:
        os.kill(os.getpid(), signal.SIGKILL)
    with open({count!r}, "w") as f:
        f.write(str(count + 1))
    draw = random.Random(count)
    return [(draw.uniform(1e-3, 2e-3), 1e-5) for _ in models]
TorchFramework.measure_latency = _measure
"""


def noisy(out, home, kill=None):
    return start(out, home, preamble=NOISY_TIMING.format(count=str(home.parent / "timings"), kill=kill),
                 mode="latency")


def test_timed_decisions_are_replayed_so_a_killed_latency_run_resumes_to_the_same_model(tmp_path):
    first = tmp_path / "first"
    output = finish(noisy(first / "out", first / "home"))[1]
    (report, weights), epochs = result(first / "out"), search_epochs(output, first / "home")
    calls = int((first / "timings").read_text())
    assert weights is not None and calls >= 3 and epochs > 0
    # The same command again: every decision is read back, nothing is timed or trained.
    again = finish(noisy(first / "again", first / "home"))[1]
    assert int((first / "timings").read_text()) == calls and search_epochs(again, first / "home") == 0
    same_weights(weights, result(first / "again")[1])
    # Killed as its k-th timing begins (the estimate's, a search decision, or the verdict last), then
    # resumed: it takes the first run's path, and trains each step once over both processes.
    points = [tmp_path / f"kill{k}" for k in range(1, calls)]
    killed = [noisy(p / "killed", p / "home", kill=k) for k, p in enumerate(points, 1)]
    killed_epochs = []
    for proc, point in zip(killed, points):
        code, output = finish(proc)
        assert code == -signal.SIGKILL, output[-3000:]
        killed_epochs.append(search_epochs(output, point / "home"))
    resumed = [noisy(p / "resumed", p / "home") for p in points]
    for proc, point, before in zip(resumed, points, killed_epochs):
        code, output = finish(proc)
        assert code == 0, output[-3000:]
        assert before + search_epochs(output, point / "home") == epochs, point.name
        resumed_report, resumed_weights = result(point / "resumed")
        assert resumed_report["parameters"] == report["parameters"], point.name
        same_weights(weights, resumed_weights)
