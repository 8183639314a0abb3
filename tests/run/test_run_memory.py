"""A run holds only the copies it needs: what a training or a search step dropped is freed when it
ends, without waiting for the interpreter's cycle collector (it runs when enough objects were made,
not bytes, so a few large tensors never prompt it). The collector is off in these tests, so that only
what the engine lets go counts."""
import gc
import weakref

import pytest
import torch

from tarvelo.core.loop.helper import Trainer
from tarvelo.job import Job
from tarvelo.plans.plan import SearchBasedPlan
from tarvelo_torch import TorchFramework
from tarvelo_torch.model import _held_tensors

from run_helpers import base_config, tiny_cnn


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
