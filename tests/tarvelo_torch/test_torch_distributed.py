import json
import os
import subprocess
from types import SimpleNamespace

import numpy as np
import pytest
import torch
from torch.utils.data import TensorDataset

from tarvelo.core.loop.helper import SimpleLoop, Trainer
from tarvelo.framework.distributed import HorovodManager
from tarvelo_torch.data import TorchDataSplit, tensor_split
from tarvelo_torch.framework import TorchFramework
from tarvelo_torch.model import TorchModel
from tarvelo_torch.training import ClassificationLoss

from shared_helpers import finish, kill_stopped, torchrun

WORKER = os.path.join(os.path.dirname(__file__), "dist_worker.py")


@pytest.fixture(scope="module")
def two_process_run(tmp_path_factory):
    """One torchrun job of two processes on loopback; what each process saw."""
    out, home = tmp_path_factory.mktemp("out"), tmp_path_factory.mktemp("home")
    # A collective may wait long for a peer on a busy machine; a peer that stops is caught by the
    # heartbeat long before.
    env = dict(os.environ, TARVELO_HOME=str(home), TARVELO_CACHE="1", TARVELO_DIST_TIMEOUT="120")
    run = torchrun(WORKER, out, env=env)
    stdout, stderr = finish(run, timeout=300)
    assert run.returncode == 0, stdout[-3000:] + stderr[-3000:]
    reports = [json.loads((out / f"rank{r}.json").read_text()) for r in (0, 1)]
    weights = [dict(np.load(out / f"rank{r}.npz")) for r in (0, 1)]
    return reports, weights


def test_only_the_master_evaluates_and_writes(two_process_run):
    (master, child), _ = two_process_run
    assert (master["role"], child["role"]) == ("master", "child")
    assert len(master["evaluations"]) == 3 and child["evaluations"] == []
    # Every process publishes the master's values, one per epoch, and selects its model by them.
    assert master["published"] == child["published"]
    assert master["published"] == [["test_accuracy", value["accuracy"]] for value in master["evaluations"]]
    assert master["writes"] == 3 and child["writes"] == 0  # one loop checkpoint per epoch
    # The profiler's metric: computed once, on the master, and the master's value everywhere.
    assert (master["metric_calls"], child["metric_calls"]) == (1, 0)
    assert master["metric"] == child["metric"] == 42.0


def test_every_process_takes_the_masters_run_seed(two_process_run):
    (master, child), _ = two_process_run
    assert master["run_seed"] == child["run_seed"] == 100


def test_both_train_on_disjoint_shards_and_end_identical(two_process_run):
    (master, child), weights = two_process_run
    # Each process sees half of the 64 training samples per epoch, the two halves together all of them
    # (the processes' own order seeds differ with their starting weights: the shards take the master's).
    assert len(master["ids"]) == len(child["ids"]) == 3 * 32
    for epoch in range(3):
        halves = [set(report["ids"][32 * epoch:32 * (epoch + 1)]) for report in (master, child)]
        assert not halves[0] & halves[1] and len(halves[0] | halves[1]) == 64
    # Different starting weights (seeded by rank), the same model at the end, buffers included.
    assert weights[0].keys() == weights[1].keys()
    assert all(np.array_equal(weights[0][k], weights[1][k]) for k in weights[0])


def test_a_master_evaluation_error_ends_every_process(two_process_run):
    (master, child), _ = two_process_run
    assert master["failure"] == "ValueError: broken evaluation"
    assert child["failure"] == "RuntimeError: The evaluation failed on the master process: ValueError: broken evaluation"


@pytest.mark.parametrize("size, batch, count", [(10, 4, 2), (10, 4, 3), (7, 2, 4)])
def test_shards_split_the_data_in_equal_runs(size, batch, count):
    split = TorchDataSplit(TensorDataset(torch.arange(size)), batch, shuffle=True, seed=3)
    shards = [split.sharded(count, i) for i in range(count)]
    for epoch in (0, 1):
        seen = [[int(v) for (b,) in shard.batches(epoch) for v in b] for shard in shards]
        assert len({len(s) for s in seen}) == 1  # the same number of samples everywhere
        assert set().union(*map(set, seen)) == set(range(size))
        assert all(len(list(shard.batches(epoch))) == len(shard) for shard in shards)
    assert shards[1].limited(1)._shard == (count, 1) and len(shards[1].limited(1)) == 1
    assert split.dataset_size == shards[0].dataset_size == size


@pytest.mark.parametrize("count, index", [(0, 0), (2, 2), (2, -1)])
def test_a_shard_that_does_not_exist_is_refused(count, index):
    with pytest.raises(ValueError, match="does not exist"):
        TorchDataSplit(TensorDataset(torch.arange(4)), 2).sharded(count, index)


LOOP_SETTINGS = {"optimizer": {"name": "SGD", "lr": 0.1}, "loss_function": {"type": ClassificationLoss}}


def registered(monkeypatch, mutate):
    """An initialized manager in the process's slot that only adapts loops (no runtime behind it)."""
    manager = SimpleNamespace(initialized=True, mutate_training_loop=mutate)
    monkeypatch.setattr(HorovodManager, "_HorovodManager__current_horovod_manager", manager)


def linear_splits(samples):
    return {"train": tensor_split(torch.randn(samples, 3), torch.zeros(samples, dtype=torch.long), 4)}


def test_the_loop_builder_hands_its_loop_to_the_manager(monkeypatch):
    handed = []
    registered(monkeypatch, lambda loop: handed.append(loop) or "adapted")
    builder = SimpleLoop(linear_splits(8), TorchFramework())
    assert builder._make(LOOP_SETTINGS, TorchModel(torch.nn.Linear(3, 2)), with_eval=False) == "adapted"
    assert len(handed) == 1 and handed[0].train_split == "train"


def test_epoch_time_is_measured_on_the_shard_a_process_trains_on(monkeypatch):
    def quarter(loop):
        loop.data_splits = dict(loop.data_splits, shard=loop.data_splits["train"].sharded(4, 0))
        loop.train_split = "shard"
        return loop

    registered(monkeypatch, quarter)
    # 8 batches in all, 2 per shard: timing 5 batches takes 3 epochs of the shard.
    trainer = Trainer(linear_splits(32), TorchFramework(), **LOOP_SETTINGS)
    seconds = trainer.make_and_time_loop_iteration(TorchModel(torch.nn.Linear(3, 2)), nb_batch=5)
    assert 0 < seconds < float("inf")


def test_a_process_not_started_by_a_launcher_stays_single(monkeypatch):
    monkeypatch.delenv("WORLD_SIZE", raising=False)
    TorchFramework().initialize({"device": "cpu"})
    assert HorovodManager.current_manager() is None


def test_a_master_port_of_0_is_refused_instead_of_waited_on(monkeypatch):
    """torchrun hands '--master-port 0' on to its processes, which then wait for each other on a port
    none of them listens on."""
    for key, value in {"WORLD_SIZE": "2", "RANK": "0", "LOCAL_RANK": "0", "MASTER_ADDR": "127.0.0.1",
                       "MASTER_PORT": "0"}.items():
        monkeypatch.setenv(key, value)
    from tarvelo_torch.distributed import TorchDistributedManager

    from tarvelo.texceptions import TUserError

    manager = type("PortZero", (TorchDistributedManager,), {})()  # the adaptor's own object stays free
    with pytest.raises(TUserError, match="MASTER_PORT is 0.*--standalone"):
        manager.initialize("cpu")
    assert not torch.distributed.is_initialized() and not manager.initialized


def test_a_nan_loss_on_one_process_stops_every_process_together(two_process_run):
    (master, child), _ = two_process_run
    # 2 epochs of 4 batches would end at 8; the NaN comes with rank 1's last batch of the first epoch.
    assert master["nan_stop"] == child["nan_stop"] and child["nan_stop"][1] == "loss_is_nan"
    assert child["nan_stop"][0] < 8


@pytest.mark.parametrize("master, kept", [(True, False), (False, True)])
def test_only_the_master_removes_a_finished_loop_checkpoint(monkeypatch, tmp_path, master, kept):
    from tarvelo.core.loop.checkpoint import CheckpointManager

    manager = SimpleNamespace(initialized=True, is_master_node=master, mutate_training_loop=lambda loop: loop)
    monkeypatch.setattr(HorovodManager, "_HorovodManager__current_horovod_manager", manager)
    monkeypatch.setenv("TARVELO_CACHE", "1")
    path = tmp_path / "loop.pkl"
    path.write_bytes(b"written by the master of an earlier epoch")
    monkeypatch.setattr(CheckpointManager, "get_file_path", lambda self, obj: str(path))
    trainer = Trainer(linear_splits(8), TorchFramework(), epochs=1,
                      checkpoint={"manager": CheckpointManager(), "frequency": 1}, **LOOP_SETTINGS)
    trainer.make_and_loop(TorchModel(torch.nn.Linear(3, 2)), with_eval=False)
    assert path.exists() == kept


def test_a_finished_loop_checkpoint_that_cannot_be_removed_costs_a_warning(monkeypatch, tmp_path, caplog):
    import errno

    from tarvelo.core.loop.checkpoint import CheckpointManager

    monkeypatch.setenv("TARVELO_CACHE", "1")
    path = tmp_path / "loop.pkl"
    monkeypatch.setattr(CheckpointManager, "get_file_path", lambda self, obj: str(path))

    def read_only(target):
        raise OSError(errno.EROFS, os.strerror(errno.EROFS), target)

    monkeypatch.setattr(os, "remove", read_only)
    trainer = Trainer(linear_splits(8), TorchFramework(), epochs=1,
                      checkpoint={"manager": CheckpointManager(), "frequency": 1}, **LOOP_SETTINGS)
    with caplog.at_level("WARNING"):
        assert trainer.make_and_loop(TorchModel(torch.nn.Linear(3, 2)), with_eval=False) is not None
    assert f"Finished loop checkpoint {path} not removed: [Errno 30]" in caplog.text


def test_no_runtime_is_an_import_error(monkeypatch):
    from tarvelo.texceptions import HorovodImportError
    from tarvelo_torch.distributed import TorchDistributedManager

    monkeypatch.setattr(torch.distributed, "is_available", lambda: False)
    manager = type("NoRuntime", (TorchDistributedManager,), {})()  # the adaptor's own object stays free
    with pytest.raises(HorovodImportError):
        manager.initialize("cpu")
    assert HorovodManager.current_manager() is None and not manager.initialized


@pytest.mark.parametrize("value", ["soon", "0", "-5", "nan", "inf"])
def test_a_collective_timeout_must_be_a_positive_number(monkeypatch, value):
    from tarvelo_torch.distributed import _timeout_seconds

    monkeypatch.setenv("TARVELO_DIST_TIMEOUT", value)
    with pytest.raises(ValueError, match="timeout"):
        _timeout_seconds(None)
    monkeypatch.setenv("TARVELO_DIST_TIMEOUT", "2.5")
    assert _timeout_seconds(None) == 2.5 and _timeout_seconds(7) == 7.0


class DictStore:
    """The two store operations the heartbeat uses; `frozen` makes every call hang like a stopped host."""

    def __init__(self):
        self.values, self.frozen = {}, False

    def add(self, key, amount):
        while self.frozen:
            import time
            time.sleep(0.05)
        self.values[key] = self.values.get(key, 0) + amount
        return self.values[key]


def watch(store, rank=0, size=3, stall=0.6):
    from tarvelo_torch.distributed import Heartbeat

    stalls = []
    beat = Heartbeat(store, rank, size, stall, on_stall=stalls.append)
    beat.interval = 0.05
    return beat.start(), stalls


def wait_until(condition, seconds=5.0):
    import time

    deadline = time.time() + seconds
    while not condition() and time.time() < deadline:
        time.sleep(0.05)
    return condition()


def test_a_peer_whose_heartbeat_stands_still_ends_the_process_naming_its_rank():
    import threading

    store = DictStore()
    alive = threading.Event()

    def peer_one():  # beats until the test stops it, like a process stopped mid-run
        while not alive.wait(0.05):
            store.add("beat/1", 1)

    threading.Thread(target=peer_one, daemon=True).start()
    store.add("done/2", 1)  # rank 2 ended normally: its silence is no stall
    beat, stalls = watch(store)
    try:
        assert not wait_until(lambda: stalls, seconds=1.2)
        alive.set()
        assert wait_until(lambda: stalls, seconds=3.0)
    finally:
        alive.set()
        beat.stop()
    (message,) = stalls
    assert "rank 1 has shown no sign of life" in message and "Ending this process (rank 0)" in message
    assert "rank 2" not in message


def test_a_store_that_stops_answering_ends_the_process():
    store = DictStore()
    beat, stalls = watch(store, size=2)
    try:
        for _ in range(10):
            store.add("beat/1", 1)
        store.frozen = True
        assert wait_until(lambda: stalls, seconds=3.0)
    finally:
        store.frozen = False
        beat.stop()
    assert "rendezvous store has not answered" in stalls[0] and "(rank 0)" in stalls[0]


def test_between_runs_a_silent_peer_or_store_stops_nothing_until_the_next_run_begins():
    store = DictStore()
    beat, stalls = watch(store, size=2)
    try:
        beat.active.clear()  # the run ended: the caller's own code goes on
        store.add("beat/1", 1)
        assert not wait_until(lambda: stalls, seconds=1.5)  # rank 1 silent for more than the limit
        store.frozen = True
        assert not wait_until(lambda: stalls, seconds=1.5)  # and the store too
        store.frozen = False
        beats = store.values["beat/0"]
        assert beats > 5  # it went on beating for the peers still in their run
        assert wait_until(lambda: store.values["beat/0"] > beats + 1)  # a whole round with the store back
        beat.active.set()  # the next run begins
        assert wait_until(lambda: stalls, seconds=1.0)
    finally:
        store.frozen = False
        beat.stop()
    assert "rank 1 has shown no sign of life" in stalls[0]


def test_a_stopped_worker_ends_the_run_long_before_the_collective_timeout(tmp_path):
    # Rank 1 stops itself (SIGSTOP) while rank 0 waits for it in a collective whose timeout is 10
    # minutes; rank 0 must end on its own within seconds, saying which rank stopped.
    script = tmp_path / "stopping_worker.py"
    script.write_text(
        "import os, signal, torch, torch.distributed as dist\n"
        "from tarvelo_torch.framework import TorchFramework\n"
        "TorchFramework().initialize({'device': 'cpu'})\n"
        "rank = dist.get_rank()\n"
        "open(os.path.join(os.environ['OUT'], f'pid{rank}'), 'w').write(str(os.getpid()))\n"
        "if rank == 1:\n"
        "    os.kill(os.getpid(), signal.SIGSTOP)\n"
        "dist.all_reduce(torch.ones(1))\n")
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"), TARVELO_DIST_TIMEOUT="600",
               TARVELO_DIST_STALL="3", OUT=str(tmp_path))
    run = torchrun(script, env=env, stderr=subprocess.STDOUT)
    import time

    started, lines = time.time(), []
    try:
        for line in run.stdout:
            lines.append(line)
            if "Ending this process" in line or time.time() - started > 240:
                break
        ended = time.time()
    finally:
        kill_stopped(tmp_path / "pid1")
        try:
            finish(run, timeout=30)
        except subprocess.TimeoutExpired:
            pass
    output = "".join(lines)
    # Counted from rank 1's stop (its pid file is written just before), not from the launch: the two
    # processes' start takes what a busy machine gives it.
    assert (tmp_path / "pid1").exists(), output[-3000:]
    stopped = os.path.getmtime(tmp_path / "pid1")
    assert ended - stopped < 60, "the run waited for the collective timeout"
    assert run.returncode != 0
    assert "the process of rank 1 has shown no sign of life" in output and "(rank 0)" in output, output[-3000:]


# A join the runtime broke off at once (a peer's address that refused the connection) was said as a wait
# of the whole timeout, with the runtime's source file and its advice; one that waited the timeout out
# says so.
@pytest.mark.parametrize("said, waited, line", [
    ("Gloo connectFullMesh failed with [/__w/pytorch/pytorch/third_party/gloo/gloo/transport/tcp/pair.cc:152] timed "
     "out connecting: SO_ERROR: Connection refused, remote=[127.0.0.1]:37257", 0.4,
     "This process (RANK 1 of WORLD_SIZE 2) could not join the run at 127.0.0.1:29500 (MASTER_ADDR:MASTER_PORT) "
     "after 0.4 s: the runtime said: Gloo connectFullMesh failed with timed out connecting: SO_ERROR: Connection "
     "refused, remote=[127.0.0.1]:37257"),
    ("[/__w/pytorch/pytorch/third_party/gloo/gloo/transport/tcp/pair.cc:553] Connection closed by peer "
     "[127.0.0.1]:52370. This is typically caused by a remote worker crashing. Check the logs of the remote worker "
     "before reporting an error. GLHF!\nmore", 2.0,
     "This process (RANK 1 of WORLD_SIZE 2) could not join the run at 127.0.0.1:29500 (MASTER_ADDR:MASTER_PORT) "
     "after 2.0 s: the runtime said: Connection closed by peer [127.0.0.1]:52370."),
    ("wait timeout after 30000ms, keys: /default_pg/0//cpu//0/0", 30.0,
     "The 2 processes of the run (WORLD_SIZE) did not all join at 127.0.0.1:29500 within 30 s (TARVELO_DIST_TIMEOUT): "
     "start every process, RANK 0 to 1, or start them with torchrun (the runtime said: wait timeout after 30000ms, "
     "keys: /default_pg/0//cpu//0/0)"),
], ids=["refused-at-once", "closed-by-a-peer", "the-timeout"])
@pytest.mark.parametrize("under_torchrun", [False, True])
def test_a_join_that_fails_says_after_how_long_and_what_the_runtime_said(monkeypatch, said, waited, line,
                                                                         under_torchrun):
    from tarvelo_torch import distributed

    if under_torchrun:
        monkeypatch.setenv("TORCHELASTIC_RUN_ID", "run")
    else:
        monkeypatch.delenv("TORCHELASTIC_RUN_ID", raising=False)
    settings = distributed.LaunchSettings(1, 2, 1, "127.0.0.1", 29500, 30.0, 120.0)
    refusal = distributed._join_refusal(settings, RuntimeError(said), waited)
    assert str(refusal) == line
    # under torchrun the process ends once it has said so: the launcher restarts the group or ends the run
    assert refusal.own_process and refusal.ends_process is under_torchrun


# A process whose peer died in a collective returned None, and its script ended with status 0: torchrun's
# agent of another machine took its part for finished and never restarted it with the failed one's.
@pytest.mark.parametrize("peer_ended_its_run, under_torchrun, ends", [
    (False, True, True), (True, True, False), (False, False, False),
], ids=["peer-died", "peer-ended-its-run-first", "no-launcher"])
def test_a_collective_a_dead_peer_broke_ends_the_process_under_torchrun(monkeypatch, peer_ended_its_run,
                                                                         under_torchrun, ends):
    from tarvelo.texceptions import TUserError
    from tarvelo_torch import distributed

    if under_torchrun:
        monkeypatch.setenv("TORCHELASTIC_RUN_ID", "run")
    else:
        monkeypatch.delenv("TORCHELASTIC_RUN_ID", raising=False)
    monkeypatch.setattr(distributed, "_manager", SimpleNamespace(initialized=True,
                                                                 peer_failure=lambda: "the process of rank 1 died",
                                                                 peer_ended_its_run=lambda: peer_ended_its_run))
    with pytest.raises(TUserError, match="waited for it in the averaging of the gradients: the process of rank 1 "
                                         "died$") as caught:
        with distributed._peers_in("the averaging of the gradients"):
            raise RuntimeError("Connection closed by peer [127.0.0.1]:52370")
    assert caught.value.own_process and caught.value.ends_process is ends


class PlayedRuntime:
    """torch.distributed of a run of two processes played in one: the master's broadcasts are recorded,
    the other process's served from them in order."""

    def __init__(self):
        self.sent, self.master = [], True

    def get_backend(self):
        return "gloo"

    def broadcast(self, tensor, src, async_op=False):
        if self.master:
            self.sent.append(tensor.clone())
        else:
            tensor.copy_(self.sent.pop(0))
        return SimpleNamespace(wait=lambda timeout=None: True, is_completed=lambda: True)


def handed(monkeypatch, masters, mine):
    """Whether the process of rank 1, handed ``mine`` where the master was handed ``masters``, says it was
    handed other weights as it takes the master's; ``mine`` then holds what it took."""
    from tarvelo_torch import distributed
    from tarvelo_torch.distributed import TorchDistributedManager

    runtime = PlayedRuntime()
    monkeypatch.setattr(distributed, "_dist", lambda: runtime)
    said = []
    for master, model in ((True, masters), (False, mine)):
        runtime.master = master
        manager = SimpleNamespace(_size=2, is_master_node=master)
        manager.broadcast_from_master = lambda obj, name, manager=manager: (
            TorchDistributedManager.broadcast_from_master(manager, obj, name))
        said.append(TorchDistributedManager.take_masters_weights(manager, model))
    assert said[0] is False and not runtime.sent
    return said[1]


def bn_cnn(seed=0):
    torch.manual_seed(seed)
    return torch.nn.Sequential(torch.nn.Conv2d(1, 8, 3), torch.nn.BatchNorm2d(8), torch.nn.ReLU(),
                               torch.nn.Conv2d(8, 4, 3))


def channels_last(model):
    return model.to(memory_format=torch.channels_last)


def nudged(model):
    """Every weight one or two units of float32 apart: what a training with other kernels leaves."""
    with torch.no_grad():
        for p in model.parameters():
            p.mul_(1 + 2e-7)
    return model


def with_a_nan(model):
    with torch.no_grad():
        model[3].bias[0] = float("nan")
    return model


def with_its_own_statistics(model):
    """Batch-norm statistics (and count) a forward in training mode moved."""
    model.train()(torch.randn(2, 1, 6, 6, generator=torch.Generator().manual_seed(0)))
    return model


def bits(tensor):
    return tensor.reshape(-1).view(torch.uint8) if tensor.is_floating_point() else tensor


@pytest.mark.parametrize("masters, mine, other", [
    # the same values laid out otherwise in memory: the master's weights, in the master's layout
    (bn_cnn, lambda: channels_last(bn_cnn()), False),
    (lambda: channels_last(bn_cnn()), bn_cnn, False),
    # values apart by float rounding only are the master's too
    (bn_cnn, lambda: nudged(channels_last(bn_cnn())), False),
    (bn_cnn, lambda: bn_cnn(seed=1), True),
    (bn_cnn, lambda: with_a_nan(bn_cnn()), True),
    (bn_cnn, lambda: with_its_own_statistics(bn_cnn()), True),
], ids=["channels-last-here", "channels-last-on-the-master", "apart-by-rounding", "another-seed", "a-nan",
        "other-statistics"])
def test_a_process_takes_the_masters_weights_laid_out_as_the_masters(monkeypatch, masters, mine, other):
    masters, mine = masters(), mine()
    assert handed(monkeypatch, masters, mine) is other
    theirs, own = masters.state_dict(), mine.state_dict()
    for name, tensor in theirs.items():
        # the strides choose the kernels a forward runs: a channels_last weight gives channels_last outputs
        assert own[name].stride() == tensor.stride(), name
        assert torch.equal(bits(own[name]), bits(tensor)), name


class KeyStore(DictStore):
    """The store operations the heartbeat's word on a run's end uses, counting the looks at a key."""

    def __init__(self):
        super().__init__()
        self.looks = 0

    def check(self, keys):
        self.looks += 1
        return all(key in self.values for key in keys)

    def get(self, key):
        return self.values[key]

    def set(self, key, value):
        self.values[key] = value.encode() if isinstance(value, str) else value


def waiting_peer(store, master=None, rank=1, size=2):
    """What `wait_for_master` and a broken collective read of the process of `rank` (its heartbeat not
    started: no threads), with the master's process as its heartbeat learnt it."""
    import socket

    from tarvelo_torch.distributed import Heartbeat, TorchDistributedManager

    beat = Heartbeat(store, rank, size, stall=120)
    if master is not None:
        beat.processes[0] = {"host": socket.gethostname(), "pid": master, "started": None}
    peer = SimpleNamespace(heartbeat=beat, is_master_node=rank == 0, _size=size, initialized=True)
    for name in ("peer_failure", "_runs_over", "peer_ended_its_run"):
        setattr(peer, name, getattr(TorchDistributedManager, name).__get__(peer))
    return peer


# The master's run ended, as it said in the store as it ended (its outcome from the conductor), or its
# process ended without saying so. Only a run that finished lets the other process's run return its model;
# one the master failed ends it as a failure (status 0, as after any failed run), one that was stopped or
# died ends it with status 1 under torchrun, so that its launcher restarts the group on every machine.
@pytest.mark.parametrize("outcome, said, ends", [
    ("finished", None, None),
    ("failed", "the process of rank 0 ended its run first (its log file, /home/logs/1A2B.elog, says why)", False),
    ("stopped", "the process of rank 0 was stopped (its log file, /home/logs/1A2B.elog, says why)", True),
    ("died", r"the process of rank 0 died \(process \d+ ended without finishing its run: killed, or crashed\)", True),
])
def test_the_other_processes_run_ends_as_the_masters_did(monkeypatch, outcome, said, ends):
    import re

    from tarvelo.texceptions import TUserError
    from tarvelo_torch.distributed import TorchDistributedManager

    monkeypatch.setenv("TORCHELASTIC_RUN_ID", "run")
    store = KeyStore()
    if outcome == "died":
        ended = subprocess.Popen(["true"])
        ended.wait()
        peer = waiting_peer(store, master=ended.pid)
    else:
        store.set("run-over/0", json.dumps({"log": "/home/logs/1A2B.elog", "outcome": outcome}))
        peer = waiting_peer(store, master=os.getpid())
    if said is None:
        assert TorchDistributedManager.wait_for_master(peer) is None
        return
    with pytest.raises(TUserError) as caught:
        TorchDistributedManager.wait_for_master(peer)
    assert re.fullmatch("Another process of the run stopped while this one waited for it at the end of the run, for "
                        "the master's files: " + (said if outcome == "died" else re.escape(said)), str(caught.value))
    assert caught.value.own_process and caught.value.ends_process is ends


def test_the_wait_for_a_living_master_lasts_until_its_run_ends():
    import threading

    from tarvelo_torch.distributed import TorchDistributedManager

    store = KeyStore()
    peer = waiting_peer(store, master=os.getpid())  # a master alive however long it takes
    waiting = threading.Thread(target=TorchDistributedManager.wait_for_master, args=(peer,), daemon=True)
    waiting.start()
    assert wait_until(lambda: store.looks >= 20, seconds=60)
    assert waiting.is_alive()
    store.set("run-over/0", json.dumps({"log": None, "outcome": "finished"}))
    waiting.join(60)
    assert not waiting.is_alive()


# A collective broken by a process whose run has ended: how that run ended, as its process said in the store,
# decides this one's status. A peer's error ends this process's run as a failure (status 0, as its script
# ends after any failed run); a peer stopped alone (SIGTERM or Ctrl-C to it) was taken for one that ended
# its run first, and this process ended with status 0 too: its agent took its part for finished while the
# stopped one's restarted the group. A stop of one process is a stop of the run: status 1 on every process.
@pytest.mark.parametrize("outcomes, under_torchrun, said, ends", [
    ({1: "failed"}, True, "the process of rank 1 ended its run first (its log file, /logs/1.elog, says why)", False),
    ({1: "stopped"}, True, "the process of rank 1 was stopped (its log file, /logs/1.elog, says why)", True),
    ({1: "failed", 2: "stopped"}, True, "the process of rank 1 ended its run first (its log file, /logs/1.elog, says "
                                        "why); the process of rank 2 was stopped (its log file, /logs/2.elog, says why)",
     True),
    ({1: "stopped"}, False, "the process of rank 1 was stopped (its log file, /logs/1.elog, says why)", False),
], ids=["peer-failed", "peer-stopped", "one-failed-one-stopped", "peer-stopped-without-a-launcher"])
def test_a_collective_broken_by_a_peer_whose_run_ended_ends_as_that_run_did(monkeypatch, outcomes, under_torchrun,
                                                                           said, ends):
    from tarvelo.texceptions import TUserError
    from tarvelo_torch import distributed

    if under_torchrun:
        monkeypatch.setenv("TORCHELASTIC_RUN_ID", "run")
    else:
        monkeypatch.delenv("TORCHELASTIC_RUN_ID", raising=False)
    store = KeyStore()
    for rank, outcome in outcomes.items():
        store.set(f"run-over/{rank}", json.dumps({"log": f"/logs/{rank}.elog", "outcome": outcome}))
    monkeypatch.setattr(distributed, "_manager", waiting_peer(store, rank=0, size=3))
    with pytest.raises(TUserError) as caught:
        with distributed._peers_in("the averaging of the gradients"):
            raise RuntimeError("Connection closed by peer [127.0.0.1]:52370")
    assert str(caught.value) == ("Another process of the run stopped while this one waited for it in the averaging "
                                 "of the gradients: " + said)
    assert caught.value.own_process and caught.value.ends_process is ends
