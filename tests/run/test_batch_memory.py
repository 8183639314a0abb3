"""A batch of a size the caller set (the exports' sample batch, the measurements' batch) that the memory
cannot hold is refused in one line before any work, and before any batch of that size is made, whatever
holds the process: the memory the machine has available, the limit of a memory control group. A batch
that fits runs as before."""
import contextlib
import json
import logging
import os
import re
import subprocess
import sys
import time
import uuid

import pytest

from tarvelo.job import Job
from tarvelo_torch import TorchFramework
from tarvelo_torch import data as torch_data
from tarvelo_torch import memory
from tarvelo_torch.data import TorchDataSplit
from tarvelo_torch.inputs import tensors
from tarvelo_torch.memory import Room
from tarvelo_torch.model import TorchForwardPass

from run_helpers import base_config, tiny_cnn

MiB, GiB = 2**20, 2**30
WORKER = os.path.join(os.path.dirname(__file__), "memory_limited_job.py")
REFUSALS = {
    "export.kwargs.batch_size": "'export.kwargs.batch_size' is 1000000: the exports' sample batch of that many samples "
                                "needs up to about ",
    "profiler_batch_size": "'profiler_batch_size' is 1000000: the measurements' batch of that many made-up samples "
                           "needs up to about ",
}


def setting(config, key, size):
    if key == "export.kwargs.batch_size":
        config["export"]["kwargs"]["batch_size"] = size
    else:
        config[key] = size
    return config


@pytest.fixture
def little_memory(tmp_path, monkeypatch):
    """The machine says it has 100 MiB available, and no control group holds the process."""
    proc = tmp_path / "proc"
    proc.mkdir()
    (proc / "meminfo").write_text(f"MemTotal: 99999999 kB\nMemAvailable: {100 * 1024} kB\n")
    monkeypatch.setattr(memory, "PROC", str(proc))
    monkeypatch.setattr(memory, "CGROUP_ROOT", str(tmp_path / "no-cgroups"))


@pytest.fixture
def batches(monkeypatch):
    """The sizes of the batches made up and of those the model ran on, as the run makes them."""
    made, ran = [], []
    create, run = TorchForwardPass.create_random_model_inputs, torch_data._run

    def making(self, batch_size=1):
        made.append(batch_size)
        return create(self, batch_size)

    def running(native, inputs, device):
        ran.append(len(tensors(inputs)[0]))
        return run(native, inputs, device)

    monkeypatch.setattr(TorchForwardPass, "create_random_model_inputs", making)
    monkeypatch.setattr(torch_data, "_run", running)
    return made, ran


# What a batch of each setting is weighed for: an export holds more than the forward on its batch.
HELD = {"export.kwargs.batch_size": "export", "profiler_batch_size": "forward"}


@pytest.mark.parametrize("key", REFUSALS)
def test_a_batch_beyond_the_available_memory_is_refused_before_it_is_made(data, tmp_path, caplog, capsys,
                                                                          little_memory, batches, key):
    caplog.set_level(logging.INFO)
    config = setting(base_config(tmp_path / "exports"), key, 10**6)
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run(dryrun=True) is None

    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith(REFUSALS[key]), errors
    assert errors[0].endswith(f"GiB for the model's {HELD[key]}, more than the 0.1 GiB this machine has available")
    assert capsys.readouterr().out.count(REFUSALS[key]) == 1
    assert not (tmp_path / "exports").exists()
    # weighed on batches of 4 and 8 samples (the data's own): none of a million made or run
    made, ran = batches
    assert max(made) == max(ran) == 8, (made, ran)


def test_batches_that_fit_run_as_before(data, tmp_path, little_memory, batches):
    config = setting(base_config(tmp_path / "exports"), "export.kwargs.batch_size", 64)
    config["profiler_batch_size"] = 48
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run(dryrun=True) is not None
    made, ran = batches
    assert {48, 64} <= set(made) and 48 in ran
    assert (tmp_path / "exports" / "opt_model.onnx").is_file()


# A batch that fit before any work is weighed again where the run makes it: the room may have shrunk since.
LATER = {
    "export.kwargs.batch_size": r"'export\.kwargs\.batch_size' is 5000: the exports' sample batch of that many samples "
                                r"needs up to about [\d.]+ GiB for the model's export, more than the 0\.01 GiB this "
                                r"machine has available$",
    "profiler_batch_size": r"'profiler_batch_size' is 5000: the (latency )?measurements' batch of that many made-up "
                           r"samples needs up to about [\d.]+ GiB",
}


@pytest.mark.parametrize("key", LATER)
def test_a_batch_is_weighed_again_where_the_run_makes_it(data, tmp_path, caplog, monkeypatch, batches, key):
    shrunk = []
    room, forward = memory.memory_room, TorchDataSplit.sample_random_forward

    def tried(self, model, batch_size=None, device=None):
        output = forward(self, model, batch_size, device)
        shrunk.append(batch_size == 5000)  # from the check of the setting on
        return output

    monkeypatch.setattr(TorchDataSplit, "sample_random_forward", tried)
    monkeypatch.setattr(memory, "memory_room", lambda: Room(10 * MiB, "this machine has available") if any(shrunk)
                        else room())
    caplog.set_level(logging.INFO)
    config = setting(base_config(tmp_path / "exports"), key, 5000)
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run(dryrun=True) is None

    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and re.match(LATER[key], errors[0]), errors
    made, ran = batches
    assert made.count(5000) == ran.count(5000) == 1, (made, ran)  # the check's, before the room shrank


@contextlib.contextmanager
def memory_group(limit):
    """A memory control group of its own below this process's, limited to ``limit`` bytes: yields
    (its directory, a function reading how often a charge hit the limit). Skips where none can be made."""
    lines = [line.split(":", 2) for line in open("/proc/self/cgroup").read().splitlines()]
    v1 = next((path for _, controllers, path in lines if "memory" in controllers.split(",")), None)
    v2 = next((path for hid, controllers, path in lines if hid == "0" and not controllers), None)
    if v1 is not None and os.path.isdir("/sys/fs/cgroup/memory"):
        parent, limit_file = "/sys/fs/cgroup/memory" + v1, "memory.limit_in_bytes"

        def hits(group):
            return int(open(os.path.join(group, "memory.failcnt")).read())
    elif v2 is not None and os.path.isfile("/sys/fs/cgroup/cgroup.controllers"):
        parent, limit_file = "/sys/fs/cgroup" + v2, "memory.max"

        def hits(group):
            events = dict(line.split() for line in open(os.path.join(group, "memory.events")))
            return int(events["max"]) + int(events["oom_kill"])
    else:
        pytest.skip("no memory control group mount here")
    group = os.path.join(parent, f"tarvelo-test-{uuid.uuid4().hex[:12]}")
    try:
        os.mkdir(group)
    except OSError as error:
        pytest.skip(f"cannot make a memory control group here: {error}")
    try:
        try:
            with open(os.path.join(group, limit_file), "w") as f:
                f.write(str(limit))
        except OSError as error:
            pytest.skip(f"cannot limit a memory control group here: {error}")
        yield group, lambda: hits(group)
    finally:
        for _ in range(100):  # emptied as its last process is reaped; removed once the kernel lets go of it
            try:
                os.rmdir(group)
                break
            except OSError:
                time.sleep(0.05)


@pytest.mark.parametrize("key", REFUSALS)
def test_a_batch_beyond_a_control_groups_limit_is_refused_inside_it(tmp_path, key):
    with memory_group(GiB) as (group, hits):
        env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"))
        # The job enters the group before its interpreter starts: everything it takes is charged there.
        done = subprocess.run(["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group, sys.executable, WORKER,
                               str(tmp_path / "exports"), key, str(10**6)],
                              env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
        assert hits() == 0  # the group's limit was never reached
    assert json.loads(done.stdout.splitlines()[-1]) == {"returned": False, "largest_batch_run": 8}
    refused = [line for line in done.stdout.splitlines() if line.startswith(REFUSALS[key])]
    assert len(refused) == 1, done.stdout[-3000:]
    assert re.search(rf"GiB for the model's {HELD[key]}, more than the 0\.\d+ GiB its control group's memory limit of "
                     r"1\.0 GiB leaves it$", refused[0]), refused
