"""A run holds only the copies it needs: what a training or a search step dropped is freed when it
ends, without waiting for the interpreter's cycle collector (it runs when enough objects were made,
not bytes, so a few large tensors never prompt it). The collector is off in these tests, so that only
what the engine lets go counts. Nothing of a run outlives it."""
import gc
import io
import os
import sys
import threading
import weakref

import tarvelo.core.tools as tools

import pytest
import torch
import tqdm
from torch.utils.data import DataLoader

from tarvelo.core.loop.helper import Trainer
from tarvelo.job import Job
from tarvelo.plans.plan import SearchBasedPlan
from tarvelo_torch import TorchFramework
from tarvelo_torch.data import TorchDataSplit

from run_helpers import base_config, tiny_cnn


def _held_tensors(native_model):
    """Every tensor a module of ``native_model`` holds as a parameter, a buffer or an attribute."""
    for module in native_model.modules():
        for value in (*module._parameters.values(), *module._buffers.values(), *vars(module).values()):
            if isinstance(value, torch.Tensor):
                yield value


@pytest.fixture
def collector_off():
    gc.collect()
    gc.disable()
    yield
    gc.enable()
    gc.collect()


def test_what_a_step_dropped_is_freed_when_the_step_ends(tmp_path, data, monkeypatch, collector_off):
    trained, steps = [], []  # weak references to each module handed to a training; what each step saw
    make_and_loop = Trainer.make_and_loop

    def training(self, model, *args, **kwargs):
        trained.append(weakref.ref(model.native_model))
        return make_and_loop(self, model, *args, **kwargs)

    checkpoint_step = SearchBasedPlan.checkpoint_step

    def step(self, model, *args, **kwargs):
        out = checkpoint_step(self, model, *args, **kwargs)
        # The step's trainings were given copies (the remade candidate, the model each fine-tuning
        # started from): none of those they were given is alive but the step's own result, which a
        # training without a kept best returns itself.
        steps.append(sum(t() is not None and t() is not out.native_model for t in trained))
        return out

    monkeypatch.setattr(Trainer, "make_and_loop", training)
    monkeypatch.setattr(SearchBasedPlan, "checkpoint_step", step)
    config = base_config(tmp_path, optimization="compression")
    answer = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run()

    assert answer is not None and steps and trained
    assert steps == [0] * len(steps)
    # Nor does anything a training was given outlive the run (the final training's included), but
    # the answer itself.
    assert [t for t in trained if t() is not None and t() is not answer] == []


@pytest.mark.parametrize("optimization", ["compression", "latency", "quantization"])
def test_a_search_s_base_holds_the_reference_s_weights_not_a_copy(tmp_path, data, monkeypatch, optimization):
    """Every candidate is cloned from the plan's model: as a copy of the reference it would add a
    model's worth of weights to the whole run. The reference's own parameters staying as they were
    through the run is checked for every test (conftest)."""
    from tarvelo.plans.plan import Plan

    seen = []
    run = Plan.run

    def recorded(self, *args, **kwargs):
        base, reference = self.model, self.reference_model
        seen.append((type(self).__name__, base.shares_tensors,
                     [p.data_ptr() for p in base.native_model.parameters()] ==
                     [p.data_ptr() for p in reference.native_model.parameters()]))
        return run(self, *args, **kwargs)

    monkeypatch.setattr(Plan, "run", recorded)
    config = base_config(tmp_path, optimization=optimization)
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run() is not None
    assert seen and all(shares and same for _, shares, same in seen), seen


def test_a_step_that_remakes_its_candidate_lets_go_of_its_dry_run(tmp_path, data, monkeypatch):
    """A decomposition step is signed by a dry run, then remade for real on a cache miss: the dry
    run's layers would stay alive while the remade candidate trains."""
    released = []
    checkpoint_step = SearchBasedPlan.checkpoint_step

    def step(self, model, *args, **kwargs):
        out = checkpoint_step(self, model, *args, **kwargs)
        if kwargs.get("remake_model_finetuning_fn") is not None:
            held = [t for t in _held_tensors(model.native_model) if t is not None]
            released.append((held, out is model, len(list(out.native_model.parameters())) > 0))
        return out

    monkeypatch.setattr(SearchBasedPlan, "checkpoint_step", step)
    config = base_config(tmp_path, optimization="compression")
    native = tiny_cnn()
    native.table = torch.ones(64)  # a tensor the model holds that is no parameter nor buffer
    assert Job(TorchFramework(batch_size=16), data, native, config).run() is not None
    assert released and all(kept == [] and not same and trained for kept, same, trained in released)


def _copies_of(parameters):
    """Live tensors other than ``parameters`` holding the values of one of them, by storage."""
    own = {p.untyped_storage().data_ptr() for p in parameters}
    found = set()
    for obj in gc.get_objects():
        # what other tests left alive includes sparse and meta tensors, which have no storage to read
        if type(obj) not in (torch.Tensor, torch.nn.Parameter) or obj.layout != torch.strided or obj.is_meta:
            continue
        if obj.untyped_storage().data_ptr() in own:
            continue
        if any(obj.shape == p.shape and torch.equal(obj.detach(), p.detach()) for p in parameters):
            found.add(obj.untyped_storage().data_ptr())
    return found


@pytest.mark.parametrize("final_metric,trained_kept", [(90.0, True), (10.0, False)])
def test_the_best_as_it_was_waits_on_disk_through_its_final_training(tmp_path, data, monkeypatch, final_metric,
                                                                      trained_kept):
    """The training to convergence holds the run's most copies of the weights (the model, its
    gradients, the optimizer's moments, the reference): the best as it was before it, kept should the
    training end below the target, waits in a temporary file, and is read back only then."""
    import tarvelo_torch.model

    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tarvelo_torch.model, "_set_aside_directory", lambda: str(scratch))
    final, seen = [], {}
    final_train, make_and_loop = SearchBasedPlan._final_train, Trainer.make_and_loop

    def finishing(self, best, full_trainer):
        final.append(True)
        out = final_train(self, best, full_trainer)
        seen.setdefault("after", [p.detach().numpy().copy() for p in out.native_model.parameters()])
        return out

    def training(self, model, *args, **kwargs):
        if final and not seen:
            # Weights no other model of the run has: a decomposed or pruned layer's, fine-tuned.
            reference = {tuple(p.shape) for p in reference_native.parameters()}
            own = [p for p in model.native_model.parameters() if tuple(p.shape) not in reference and p.numel() > 4]
            seen.update(own=bool(own), copies=_copies_of(own), files=len(list(scratch.iterdir())),
                        before=[p.detach().numpy().copy() for p in model.native_model.parameters()])
        return make_and_loop(self, model, *args, **kwargs)

    def score(native, split, device=None):
        return final_metric if seen else 90.0

    monkeypatch.setattr(SearchBasedPlan, "_final_train", finishing)
    monkeypatch.setattr(Trainer, "make_and_loop", training)
    reference_native = tiny_cnn()
    config = base_config(tmp_path, optimization="compression")
    assert Job(TorchFramework(batch_size=16), data, reference_native, config, eval_func=score).run() is not None

    assert seen["own"] and seen["copies"] == set() and seen["files"] == 1
    assert list(scratch.iterdir()) == []
    assert len(seen["after"]) == len(seen["before"])
    as_it_was = all(a.shape == b.shape and (a == b).all() for a, b in zip(seen["before"], seen["after"]))
    assert as_it_was is not trained_kept


@pytest.mark.parametrize("release_bytes, collected", [(None, False), (1, True)])
def test_full_collections_are_made_for_large_models_only(tmp_path, data, monkeypatch, collector_off, release_bytes,
                                                         collected):
    """A collection walks every object of the process (a fraction of a second once torch and the exporters
    are loaded), whatever the model's size: after a step or an export of a small model it frees next to
    nothing, and a run made of such steps and exports spent seconds on them. The collector is off, so
    every full collection seen is one the run asked for."""
    if release_bytes is not None:
        monkeypatch.setattr(tools, "RELEASE_BYTES", release_bytes)  # the test's model stands for a large one
    full = []

    def seen(phase, info):
        if phase == "start" and info["generation"] == 2:
            full.append(1)

    gc.callbacks.append(seen)
    try:
        config = base_config(tmp_path, optimization="latency", delta=50.0)
        assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run() is not None
    finally:
        gc.callbacks.remove(seen)
    # each export of the latency timing and the run's exports, each step and the final training
    assert (len(full) >= 5 if collected else len(full) == 0), len(full)


def _alive_with_values(arrays):
    """How many live torch tensors hold the values of one of ``arrays`` (numpy copies)."""
    wanted = [torch.from_numpy(a) for a in arrays]
    own = {id(w) for w in wanted}
    found = 0
    for obj in gc.get_objects():
        if (type(obj) not in (torch.Tensor, torch.nn.Parameter) or id(obj) in own or obj.layout != torch.strided
                or obj.is_meta):
            continue
        values = obj.detach()
        found += any(values.shape == w.shape and values.dtype == w.dtype and values.device == w.device
                     and torch.equal(values, w) for w in wanted)
    return found


@pytest.mark.parametrize("later_epoch_better", [False, True])
def test_the_best_epoch_waits_on_disk_while_its_training_goes_on(tmp_path, data, monkeypatch, collector_off,
                                                                 later_epoch_better):
    """A training keeps the model of its best evaluation while it trains on: held in memory, that copy
    sat beside the gradients and the optimizer's moments, one more model at the training's peak. It
    waits in a file, read back only when no later evaluation did better; otherwise the trained model
    is its own best and the file is let go unread."""
    import numpy as np
    import tarvelo_torch.model
    from tarvelo.core.loop.extension import BestModelSelector
    from tarvelo_torch.training import TorchLoopOptimizer

    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tarvelo_torch.model, "_set_aside_directory", lambda: str(scratch))
    final, kept, alive, reads, returned, trainings = [], [], [], [], [], []
    final_train, update_best = SearchBasedPlan._final_train, BestModelSelector._update_best
    make_and_loop = Trainer.make_and_loop
    optimize_step, read_back = TorchLoopOptimizer.optimize_step, tarvelo_torch.model._ParametersOnDisk.__call__

    def finishing(self, best, full_trainer):
        final.append(True)
        out = final_train(self, best, full_trainer)
        returned.append([p.detach().numpy().copy() for p in out.native_model.parameters()])
        return out

    def training(self, model, *args, **kwargs):
        if final:
            trainings.append(True)
        return make_and_loop(self, model, *args, **kwargs)

    def keeping(self):
        update_best(self)
        if final:
            kept.append([p.detach().numpy().copy() for p in self.main_loop.model.native_model.parameters()])

    def stepping(self, step):
        optimize_step(self, step)
        if final and len(kept) > len(alive):
            # the first step after a keep: the model has moved on, what was kept is its old values
            alive.append(_alive_with_values(kept[-1]))

    def reading(self):
        reads.append(len(trainings))  # the final training that read back (0: none yet)
        return read_back(self)

    def score(native, split, device=None):
        # the final training's two evaluations: the first is its best unless the later one is better
        if len(trainings) != 1:
            return 90.0
        score.calls += 1
        return 91.0 + (score.calls if later_epoch_better else -score.calls)
    score.calls = 0

    monkeypatch.setattr(SearchBasedPlan, "_final_train", finishing)
    monkeypatch.setattr(Trainer, "make_and_loop", training)
    monkeypatch.setattr(BestModelSelector, "_update_best", keeping)
    monkeypatch.setattr(TorchLoopOptimizer, "optimize_step", stepping)
    monkeypatch.setattr(tarvelo_torch.model._ParametersOnDisk, "__call__", reading)
    config = base_config(tmp_path, optimization="compression")
    config["full_trainer"].update(epochs=2, eval_skip=0)
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config, eval_func=score).run() is not None

    assert final and kept and alive == [0] * len(alive) and len(alive) >= 1
    # the final training's answer: its first epoch read back, or its last epoch as it was trained
    assert reads.count(1) == (0 if later_epoch_better else 1)
    same = all(a.shape == b.shape and np.array_equal(a, b) for a, b in zip(kept[0], returned[0]))
    assert same is not later_epoch_better
    assert list(scratch.iterdir()) == []


def _children(pid):
    """The running (not yet reaped or zombie) processes whose parent is ``pid``."""
    found = set()
    for entry in os.listdir("/proc") if os.path.isdir("/proc") else ():
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:  # ended meanwhile
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.add(int(entry))
    return found


class _Alive:
    """What of a run could outlive it, taken after a collection: tensors, modules, DataLoaders, the adaptor's
    splits, threads and child processes. ``new()`` lists those alive now that were not when it was made
    (what other tests of the process left alive is held until then, so that none of theirs is taken for
    the run's)."""

    KINDS = (torch.Tensor, torch.nn.Module, DataLoader, TorchDataSplit)

    def __init__(self):
        self.held = self._objects()
        self.ids = {id(obj) for obj in self.held}
        self.threads, self.processes = set(threading.enumerate()), _children(os.getpid())

    def _objects(self):
        gc.collect()
        # type(): an object's __class__ may be a lazy property
        return [obj for obj in gc.get_objects() if issubclass(type(obj), self.KINDS)]

    def new(self, besides=()):
        """What is alive now and was not then, but for the objects ``besides``."""
        known = self.ids | {id(obj) for obj in besides}
        found = sorted(type(obj).__name__ for obj in self._objects() if id(obj) not in known)
        found += [f"thread {t.name}" for t in set(threading.enumerate()) - self.threads]
        found += [f"process {pid}" for pid in _children(os.getpid()) - self.processes]
        return found


def _workers_loader(dataset):
    """A training loader as scripts build one: worker processes kept between its epochs."""
    return DataLoader(dataset, batch_size=16, shuffle=True, num_workers=2, persistent_workers=True)


class _Interrupting:
    """A metric the user's Ctrl-C lands in once the search is under way (its fifth call)."""

    def __init__(self):
        self.calls = 0

    def __call__(self, native, split, device=None):
        self.calls += 1
        if self.calls == 5:
            raise KeyboardInterrupt
        return 90.0


def _failing(native, split, device=None):
    if _failing.calls == 4:
        raise ValueError("the metric broke")
    _failing.calls += 1
    return 90.0


@pytest.mark.counts_what_outlives_runs
@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="child processes are read from /proc")
def test_nothing_of_a_run_outlives_it(tmp_path, data):
    """Several Jobs in one process, as in a notebook: once each has ended (a success, a failure, an
    interruption) and its data, job and result are dropped, nothing of it is alive: no tensor, module,
    DataLoader or split, no thread and none of the training loader's worker processes, which end with
    the drop. A training settings dict of each run stayed held from the engine's side, where the
    collector cannot see, with its splits, loaders, models and workers; and the run's objects that refer
    to each other, left to the collector, held the loader past the drop."""
    runs = {"compression": (dict(optimization="compression"), {}, True),
            "quantization": (dict(optimization="quantization", delta=50.0), {}, True),
            "failing metric": (dict(optimization="compression"), {"eval_func": _failing}, False),
            "interrupted": (dict(optimization="compression"), {"eval_func": _Interrupting()}, SystemExit)}
    alive = _Alive()
    ended, after = {}, {}
    for name, (settings, kwargs, ends) in runs.items():
        _failing.calls = 0
        splits = {"train": _workers_loader(data["train"]), "test": data["test"]}
        job = Job(TorchFramework(batch_size=16), splits, tiny_cnn(), base_config(tmp_path / name, **settings),
                  **kwargs)
        if ends is SystemExit:
            with pytest.raises(SystemExit):
                job.run()
        else:
            assert (job.run() is not None) is ends, name
        del job, splits
        # as without the engine, the loader's workers end with the caller's drop, not at a later collection
        ended[name] = _children(os.getpid()) == alive.processes
        after[name] = alive.new()
    assert ended == dict.fromkeys(runs, True)
    assert after == dict.fromkeys(runs, [])


@pytest.mark.counts_what_outlives_runs
def test_a_job_kept_after_its_run_holds_no_copy_of_the_model(tmp_path, data):
    """A notebook keeps the job in a variable: the run's copies go with the run all the same (the
    distillation teacher, the run's reference, stayed in the completed configuration), and so do the
    timed files of its models, on disk while the caller held the model returned."""
    import tarvelo_torch.latency as latency

    model = tiny_cnn()
    alive = _Alive()
    job = Job(TorchFramework(batch_size=16), data, model, base_config(tmp_path, optimization="compression"))
    answer = job.run()
    assert answer is not None
    assert alive.new(besides=(*answer.modules(), *answer.parameters(), *answer.buffers())) == []
    timed = latency._timed_directory
    assert timed is not None and [f for _, _, files in os.walk(timed) for f in files] == []
    # the completed configuration stays readable
    assert job.conductor.config["full_trainer"]["loss_function"]["kwargs"]["teacher"] is None


class _Terminal(io.StringIO):
    """A stderr that is a terminal: the run's trainings show progress bars."""

    def isatty(self):
        return True


def _monitors():
    return [t for t in threading.enumerate() if t.name == "tqdm_monitor"]


@pytest.mark.parametrize("callers_bar", [False, True], ids=["run's bars", "caller's bar first"])
def test_the_progress_bars_monitor_thread_ends_with_the_run_that_started_it(tmp_path, data, monkeypatch, callers_bar):
    # tqdm's first bar starts a thread that watches every bar until the process exits
    for monitor in _monitors():
        monitor.exit()
    if callers_bar:
        tqdm.tqdm(total=1).close()
    before = _monitors()
    monkeypatch.setattr(sys, "stderr", _Terminal())
    answer = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path, optimization="compression")).run()
    assert answer is not None and "epoch 1/1" in sys.stderr.getvalue()
    assert len(before) == callers_bar and _monitors() == before
