import io
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

from tarvelo.core.loop.checkpoint import (CheckpointManager, TLPersistentID, TrainingLoopPickler,
                                          TrainingLoopUnpickler)
from tarvelo.core.loop import extension as X
from tarvelo.tcache import TarveloCache

CHILD = os.path.join(os.path.dirname(__file__), "loop_fault_child.py")


class Live:
    """A protocol object: `native` is live (not pickled), its dump carries it."""

    dumps = 0

    def __init__(self, native, inner=None):
        self.native, self.inner = native, inner

    def __getstate__(self):
        return {k: v for k, v in vars(self).items() if k != "native"}

    def __checkpoint_dump__(self):
        Live.dumps += 1
        return {"native": self.native}

    def __checkpoint_load__(self, fresh_loop, dumped_state):
        self.native = dumped_state["native"]
        self.loaded_with = fresh_loop
        order.append(self)


order = []


def round_trip(obj, fresh_loop="FRESH"):
    buf = io.BytesIO()
    TrainingLoopPickler(buf).dump(obj)
    buf.seek(0)
    return TrainingLoopUnpickler(buf, fresh_loop).load()


def test_each_protocol_object_gets_one_record_and_is_restored_in_place():
    order.clear()
    Live.dumps = 0
    inner = Live("inner-native")
    outer = Live("outer-native", inner=inner)
    restored = round_trip({"a": outer, "b": [outer, inner], "n": 3})
    a, (b0, b1) = restored["a"], restored["b"]
    assert a is b0 and b1 is a.inner and Live.dumps == 2
    assert (a.native, b1.native, a.loaded_with) == ("outer-native", "inner-native", "FRESH")
    # the inner object is complete before the outer one's hook runs
    assert order == [b1, a]


def test_pickler_errors_and_visited_set():
    class Unhashable(Live):
        __hash__ = None

    with pytest.raises(NotImplementedError, match="BUG: TLPickler obj is not hashable") as info:
        TrainingLoopPickler(io.BytesIO()).dump([Unhashable(1)])
    assert isinstance(info.value.__cause__, TypeError)
    pickler = TrainingLoopPickler(io.BytesIO())
    pickler.dump(Live(1))
    assert pickler._TrainingLoopPickler__visited == set()
    # classes are written by reference, not as records
    assert round_trip(Live) is Live


def test_unpickler_errors():
    class Bad(TrainingLoopPickler):
        def persistent_id(self, obj):
            return ("other",) if obj == "marker" else None

    buf = io.BytesIO()
    Bad(buf).dump(["marker"])
    buf.seek(0)
    with pytest.raises(pickle.UnpicklingError, match="Unsupported persistent object"):
        TrainingLoopUnpickler(buf, None).load()
    pid = TLPersistentID("int", 5, None)
    with pytest.raises(pickle.UnpicklingError, match="Cannot unpickle 5, it has no __checkpoint_load__ method"):
        TrainingLoopUnpickler(io.BytesIO(), None).persistent_load(pid)
    assert TLPersistentID.__module__ == "tarvelo.core.loop.checkpoint"


class FakeLoop(Live):
    def __init__(self, native, hash_text="h"):
        super().__init__(native)
        self.hash_text = hash_text

    def __checkpoint_hash__(self):
        return self.hash_text


class Failing(FakeLoop):
    def __checkpoint_load__(self, fresh_loop, dumped_state):
        raise ValueError("cannot restore")


def test_manager_names_files_by_the_loop_hash_and_binds_the_fresh_loop(tmp_path, monkeypatch):
    monkeypatch.setenv("BRENHOLT_KEY_FILE", str(tmp_path / "key"))
    manager = CheckpointManager(signature_prefix="p")
    assert isinstance(manager, TarveloCache) and manager.obj_name == "checkpoint" and manager._fresh_loop is None
    saved = FakeLoop({"w": 1}, hash_text="loop-1")
    manager.save(saved)
    assert manager.get_file_path(saved) == TarveloCache(signature_prefix="p").get_file_path(
        type("S", (), {"get_tcache_signature": lambda self: "loop-1"})())
    fresh = FakeLoop("live", hash_text="loop-1")
    loaded = manager.load(training_loop=fresh)
    assert loaded.native == {"w": 1} and loaded.loaded_with is fresh and manager._fresh_loop is None
    assert manager.load(training_loop=FakeLoop("x", hash_text="other")) is None

    manager.save(Failing(1, hash_text="failing"))
    with pytest.raises(ValueError):
        manager.load(training_loop=FakeLoop(1, hash_text="failing"))
    assert manager._fresh_loop is not None


def run_child(out, home, kill_at=None):
    env = dict(os.environ, TARVELO_HOME=str(home), TARVELO_CACHE="1")
    env.pop("BRENHOLT_KEY_FILE", None)
    env.pop("BRENHOLT_KEY", None)
    args = [sys.executable, CHILD, str(out)] + ([str(kill_at)] if kill_at else [])
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    sys.path.insert(0, os.path.dirname(CHILD))
    import loop_fault_child

    return loop_fault_child.train()


def test_killed_in_the_middle_of_a_checkpoint_save_resumes_and_ends_as_an_uninterrupted_run(tmp_path, uninterrupted):
    home = tmp_path / "home"
    killed = run_child(tmp_path / "killed.npz", home, kill_at=3)
    assert killed.returncode == -9, killed.stderr
    files = [f for f in os.listdir(home / "checkpoints") if f.endswith(".pkl")]
    assert len(files) == 1  # the second checkpoint, intact; the third never replaced it

    resumed = run_child(tmp_path / "resumed.npz", home)
    assert resumed.returncode == 0, resumed.stderr
    result = np.load(tmp_path / "resumed.npz")
    # epochs 0 and 1 were checkpointed: only epochs 2..4 ran again
    assert int(result["evaluations"]) == 3 and uninterrupted["evaluations"] == 5
    np.testing.assert_array_equal(result["final"], uninterrupted["final"])
    np.testing.assert_array_equal(result["best"], uninterrupted["best"])
    # a finished loop leaves no checkpoint to resume
    assert not [f for f in os.listdir(home / "checkpoints") if f.endswith(".pkl")]


def interrupted_after_a_checkpoint(monkeypatch):
    """Runs the small training with the cache on until its second checkpoint save, where it is stopped
    (the first one written); returns the loop whose checkpoint is on disk."""
    import loop_fault_child

    monkeypatch.setenv("TARVELO_CACHE", "1")
    saves = []
    plain_save = CheckpointManager.save

    def crash_at_second_save(self, obj, path=None):
        saves.append(obj)
        if len(saves) == 2:
            raise KeyboardInterrupt
        return plain_save(self, obj, path)

    monkeypatch.setattr(CheckpointManager, "save", crash_at_second_save)
    with pytest.raises(KeyboardInterrupt):
        loop_fault_child.train()
    monkeypatch.setattr(CheckpointManager, "save", plain_save)
    return saves[0]


def test_a_tampered_checkpoint_is_a_miss_and_training_starts_over(monkeypatch, uninterrupted):
    import loop_fault_child

    path = CheckpointManager().get_file_path(interrupted_after_a_checkpoint(monkeypatch))
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0x01
    open(path, "wb").write(bytes(data))
    rerun = loop_fault_child.train()
    assert rerun["evaluations"] == 5
    np.testing.assert_array_equal(rerun["final"], uninterrupted["final"])
    assert not os.path.exists(path)


def test_a_checkpoint_the_fresh_loop_cannot_take_is_trained_afresh_and_said(monkeypatch, uninterrupted, caplog):
    # The load fails once the model's and the optimizer's states were written into the fresh loop's
    # (as a shard's name it does not have failed under torchrun): the training starts afresh from the
    # model as it was, not from those states, and says why.
    import loop_fault_child
    from tarvelo.core.loop.helper import TrainingLoop

    interrupted_after_a_checkpoint(monkeypatch)
    plain_load = TrainingLoop.__checkpoint_load__

    def load_then_fail(self, fresh_loop, dumped_state):
        plain_load(self, fresh_loop, dumped_state)
        raise KeyError("train@shard0of2")

    monkeypatch.setattr(TrainingLoop, "__checkpoint_load__", load_then_fail)
    rerun = loop_fault_child.train()
    assert rerun["evaluations"] == 5
    np.testing.assert_array_equal(rerun["final"], uninterrupted["final"])
    said = [r.getMessage() for r in caplog.records if "starts afresh" in r.getMessage()]
    assert len(said) == 1 and "cannot be used (KeyError: 'train@shard0of2')" in said[0], said


class Crash(X.EventSubscriber):
    def event_do(self, event):
        if self.main_loop.iterations == 13:
            raise KeyboardInterrupt


def test_a_run_resumed_in_the_middle_of_an_epoch_continues_exactly(monkeypatch):
    import torch
    from torch import nn

    from tarvelo.core.loop.helper import Trainer
    from tarvelo_torch.data import tensor_split
    from tarvelo_torch.framework import TorchFramework
    from tarvelo_torch.model import TorchModel
    from tarvelo_torch.training import ClassificationLoss

    def build(manager=None):
        torch.manual_seed(0)
        x = torch.randn(64, 1, 8, 8)
        splits = {"train": tensor_split(x, (x.mean((1, 2, 3)) > 0).long(), 8, shuffle=True)}
        # dropout draws from the global random state, which the checkpoint carries
        net = nn.Sequential(nn.Conv2d(1, 4, 3), nn.Dropout(0.3), nn.ReLU(), nn.Flatten(), nn.Linear(144, 2))
        trainer = Trainer(splits, TorchFramework(), epochs=3, optimizer={"name": "SGD", "lr": 0.1, "momentum": 0.9},
                          loss_function={"type": ClassificationLoss})
        model = TorchModel(net)
        loop = trainer._make(trainer.params, model, with_eval=False)
        if manager:
            loop.add_extension(X.Checkpoint(manager, after_n_iteration=5, priority=-100))
            loop.add_extension(Crash(after_iteration=True, priority=-200))
        return loop, model

    def weights(model):
        return torch.cat([p.flatten() for p in model.native_model.parameters()])

    reference, ref_model = build()
    reference.loop()
    manager = CheckpointManager()
    crashing, _ = build(manager)
    with pytest.raises(KeyboardInterrupt):
        crashing.loop()
    fresh, model = build(manager)
    loaded = manager.load(training_loop=fresh)
    assert (loaded.iterations, loaded.current_epoch_nb, loaded._batches_done) == (11, 1, 3) and loaded.reloading
    loaded.pop_extension(Crash)
    loaded.loop()
    assert loaded.iterations == reference.iterations == 24 and loaded.model is model
    assert torch.equal(weights(model), weights(ref_model))



class Processes:
    """The manager of a data-parallel run as the loop sees it, in this one process: it has `rank` of `size`,
    and gathers `texts` as the random states of the processes (None: it cannot gather texts)."""

    initialized = True

    def __init__(self, rank, size, texts=None):
        self._ranks, self._size = (rank, rank), size
        if texts is not None:
            self.gather_texts = lambda text, name: list(texts)

    @property
    def is_master_node(self):
        return self._ranks[0] == 0

    def broadcast_from_master(self, obj, name):
        return obj

    def all_agree(self, flags, name):
        return flags

    def mutate_training_loop(self, loop, scheduler_factory=None):
        return loop


def dropout_training(manager, crash_at=None):
    """A small training whose dropout draws from torch's random state, with a checkpoint after each of its 3
    epochs; stopped at its `crash_at`-th save."""
    import torch
    from torch import nn

    from tarvelo.core.loop.helper import Trainer
    from tarvelo_torch.data import tensor_split
    from tarvelo_torch.framework import TorchFramework
    from tarvelo_torch.model import TorchModel
    from tarvelo_torch.training import ClassificationLoss

    torch.manual_seed(0)
    x = torch.randn(32, 1, 8, 8)
    splits = {"train": tensor_split(x, (x.mean((1, 2, 3)) > 0).long(), 8, shuffle=True)}
    net = nn.Sequential(nn.Conv2d(1, 4, 3), nn.Dropout(0.3), nn.ReLU(), nn.Flatten(), nn.Linear(144, 2))
    trainer = Trainer(splits, TorchFramework(), epochs=3, optimizer={"name": "SGD", "lr": 0.1},
                      loss_function={"type": ClassificationLoss}, checkpoint={"manager": manager, "frequency": 1})
    plain_save, saves = CheckpointManager.save, []

    def save(self, loop, path=None):
        saves.append(plain_save(self, loop, path))
        if len(saves) == crash_at:
            raise KeyboardInterrupt
        return saves[-1]

    CheckpointManager.save = save
    try:
        trainer.make_and_loop(TorchModel(net), with_eval=False)
    finally:
        CheckpointManager.save = plain_save


def states_of(*seeds):
    """The random states (as text) of processes seeded with `seeds`, and the first draw of each."""
    import random

    import torch

    from tarvelo_torch.data import TorchDataSplit

    texts, draws = [], []
    for seed in seeds:
        torch.manual_seed(seed)
        np.random.seed(seed)
        random.seed(seed)
        texts.append(TorchDataSplit.rng_state_text())
        draws.append(torch.rand(4).tolist())
    return texts, draws


@pytest.fixture
def two_processes(monkeypatch):
    """Installs a data-parallel run of this one process: `run(rank, size, texts)`."""
    from tarvelo.framework.distributed import HorovodManager

    monkeypatch.setenv("TARVELO_CACHE", "1")
    installed = []
    monkeypatch.setattr(HorovodManager, "current_manager", staticmethod(lambda: installed[-1]))
    return lambda rank, size, texts=None: installed.append(Processes(rank, size, texts))


def killed_then_first_draw(run, manager, texts, ranks):
    """The training run as the master of two processes gathering `texts`, stopped once its first checkpoint
    is written, then run again by the processes of `ranks`: whether each resumed, and its first draw."""
    import torch

    from tarvelo.core.loop.helper import TrainingLoop

    run(0, 2, texts)
    with pytest.raises(KeyboardInterrupt):
        dropout_training(manager, crash_at=2)
    plain_loop, draws = TrainingLoop.loop, []
    TrainingLoop.loop = lambda self: draws.append((self.reloading, torch.rand(4).tolist()))
    try:
        for rank in ranks:
            run(rank, 2, texts)
            dropout_training(manager)
    finally:
        TrainingLoop.loop = plain_loop
    return draws


def test_each_process_resumes_from_its_own_random_states(two_processes):
    # The master alone writes the checkpoint: each process resumes from the states it held itself (the master
    # goes last, as it removes the checkpoint of a loop it ran).
    texts, expected = states_of(1, 2)
    draws = killed_then_first_draw(two_processes, CheckpointManager(), texts, ranks=(1, 0))
    assert draws == [(True, expected[1]), (True, expected[0])]


@pytest.mark.parametrize("kept, resumed, said", [
    # Written before each process's own were kept: the master's, said.
    (0, True, "its checkpoint keeps the master's random states alone (an earlier version wrote it, or the training "
              "split cannot give its states as text): every process resumes drawing from the master's"),
    # The states of another number of processes: no process draws from another's.
    (3, False, "cannot be used (RuntimeError: it keeps the random states of 3 processes, where this run has 2); it "
               "starts afresh"),
], ids=["the-masters-alone", "three-processes-for-two"])
def test_a_checkpoint_without_this_runs_own_states_is_said(two_processes, caplog, kept, resumed, said):
    texts = states_of(*range(kept))[0] if kept else None
    draws = killed_then_first_draw(two_processes, CheckpointManager(), texts, ranks=(0,))
    assert [reloading for reloading, _ in draws] == [resumed]
    assert [r.getMessage() for r in caplog.records if said in r.getMessage()], caplog.text[-2000:]
