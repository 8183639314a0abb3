"""A Job among the other threads of its process: a second Job started while one runs (from another
thread, or from the running Job's own metric) is refused before any work and the first runs on; a Job in
a worker thread takes what its exporters print and leaves the prints of the process's other threads on
their streams, which are the process's own again after it."""
import os
import subprocess
import sys
import threading

import pytest
import torch

from tarvelo.job import Job
from tarvelo_torch import TorchFramework

from run_helpers import RecordingFramework, base_config, synthetic, tiny_cnn


def splits():
    return {"train": synthetic(48, 0), "test": synthetic(24, 1)}


def streams():
    """The process's output streams: Python's, and what its descriptors 1 and 2 are."""
    return sys.stdout, sys.stderr, [(os.fstat(fd).st_dev, os.fstat(fd).st_ino) for fd in (1, 2)]


@pytest.mark.parametrize("second_from", ["another thread", "the running Job's metric"])
def test_a_job_started_while_another_runs_is_refused_before_any_work(tmp_path, caplog, second_from):
    before = streams()
    started, refused, second = threading.Event(), threading.Event(), {}

    def second_job():
        framework = RecordingFramework()
        second["out"] = Job(framework, splits(), tiny_cnn(), base_config(tmp_path / "second")).run()
        second["work"] = framework.calls
        refused.set()

    def accuracy(native, split, device=None):
        if not started.is_set():
            started.set()
            second_job() if second_from == "the running Job's metric" else refused.wait(60)
        with torch.no_grad():
            hits = sum((native(x).argmax(1) == y).sum().item() for x, y in split)
        return {"accuracy": 100.0 * hits / split.dataset_size}

    config = base_config(tmp_path / "first", seed=3)
    config["full_trainer"]["eval_func"] = accuracy
    first, result = Job(TorchFramework(batch_size=16), splits(), tiny_cnn(), config), {}
    worker = threading.Thread(target=lambda: result.update(out=first.run()), name="optimizer")
    worker.start()
    if second_from == "another thread":
        assert started.wait(120)
        second_job()
    worker.join(300)

    assert second == {"out": None, "work": []}
    assert not (tmp_path / "second").exists()
    refusals = [r.getMessage() for r in caplog.records if "A second Job was not run" in r.getMessage()]
    assert refusals == [f"A second Job was not run: Job {first.id} is running in this process (thread 'optimizer'); "
                        "run Jobs one after another, or in separate processes"]
    assert result["out"] is not None and (tmp_path / "first" / "opt_model.onnx").exists()
    assert streams() == before
    # The process is free again: the next Job gets as far as its own checks.
    caplog.clear()
    assert Job(TorchFramework(), splits(), tiny_cnn(), base_config(tmp_path / "third", delta=-1.0)).run() is None
    assert not any("A second Job" in r.getMessage() for r in caplog.records)
    assert any("delta" in r.getMessage() for r in caplog.records if r.levelname == "ERROR")


# A worker thread runs a Job (a web server's pattern) while the main thread prints, in a process of its
# own whose output is a pipe. Its exporter prints from Python and straight to the descriptors, and
# holds the export until the main thread has printed: the main thread's lines all come out, the
# exporter's are in the Job's log file alone.
WORKER_SCRIPT = """
import os, sys, threading
sys.path.insert(0, {tests!r})
import torch
torch.set_num_threads(1)
import tarvelo.logdesk as logdesk
from tarvelo.job import Job
from tarvelo_torch import TorchFramework
from run_helpers import base_config, synthetic, tiny_cnn

exporting, printed = threading.Event(), threading.Event()
real_export = torch.onnx.export
def export(*args, **kwargs):
    print("exporter's own line")
    os.write(2, b"exporter's line straight to descriptor 2\\n")
    if not exporting.is_set():
        exporting.set()
        printed.wait(60)
    return real_export(*args, **kwargs)
torch.onnx.export = export

out = {{}}
data = {{"train": synthetic(48, 0), "test": synthetic(24, 1)}}
def work():
    out["model"] = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config({root!r})).run()
worker = threading.Thread(target=work)
worker.start()
exporting.wait(120)
for i in range(40):
    print(f"main line {{i}}")
print("main error line", file=sys.stderr)
printed.set()
worker.join()
print("streams back:", sys.stdout is sys.__stdout__, sys.stderr is sys.__stderr__, os.readlink("/proc/self/fd/1"))
print("log file:", logdesk.LOCAL_FILE_PATH)
print("model:", out["model"] is not None)
"""


def test_a_job_in_a_worker_thread_leaves_the_main_threads_prints_on_its_streams(tmp_path):
    tests = os.path.dirname(os.path.abspath(__file__))
    code = WORKER_SCRIPT.format(tests=tests, root=str(tmp_path / "exports"))
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"), OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [line for line in lines if line.startswith("main line")] == [f"main line {i}" for i in range(40)]
    assert "main error line" in done.stderr.splitlines()
    assert "exporter's" not in done.stdout + done.stderr
    back = next(line for line in lines if line.startswith("streams back:")).split()
    assert back[2:4] == ["True", "True"] and back[4].startswith("pipe:")
    assert "model: True" in lines
    log = open(next(line for line in lines if line.startswith("log file:")).split(": ", 1)[1]).read()
    assert "exporter's own line" in log and "exporter's line straight to descriptor 2" in log
    assert "main line" not in log
