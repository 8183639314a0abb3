import logging

import pytest

import tarvelo.training as package
import tarvelo.training.training as training
from tarvelo.training.external import ExternalTrainingLoop
from tarvelo.training.training import (ExternalTrainer, InternalTrainer, TarveloTrainer, TrainerFactory,
                                       is_internal, set_training_source_to_external, training_source_can_finetune,
                                       training_source_is_tarvelo)

MOD = "tarvelo.training.training"


class TuningLoop(ExternalTrainingLoop):
    def modify_args_for_finetuning(self, args):
        return args


def test_module_exports():
    assert training.__all__ == ["TarveloTrainer", "TrainerFactory", "ExternalTrainer", "InternalTrainer",
                                "is_internal", "set_training_source_to_external", "training_source_is_tarvelo",
                                "training_source_can_finetune"]
    assert set(package.__all__) == set(training.__all__) - {"ExternalTrainer", "InternalTrainer"}


# ---------------------------------------------------------------- training source
def test_training_source_lifecycle(fresh_source, log_lines):
    assert training_source_is_tarvelo() and training_source_can_finetune() is True
    assert fresh_source.source == "tarvelo" and fresh_source.external_training_loop is None
    plain, tuning = ExternalTrainingLoop(print, {}), TuningLoop(print, {})

    set_training_source_to_external(plain)
    assert log_lines(MOD, logging.WARNING) == ["CHANGING TARVELO TRAINING SOURCE TO EXTERNAL"]
    assert log_lines(MOD) == ["Changing source of trainer to external"]
    assert not training_source_is_tarvelo() and training_source_can_finetune() is False

    set_training_source_to_external(tuning)
    assert len(log_lines(MOD, logging.WARNING)) == 2 and len(log_lines(MOD)) == 1
    assert fresh_source.external_training_loop is tuning and training_source_can_finetune() is True

    fresh_source.source = "tarvelo"
    assert log_lines(MOD)[-1] == "Changing source of trainer to tarvelo"
    assert fresh_source.external_training_loop is tuning and training_source_is_tarvelo()


def test_training_source_refusals(fresh_source):
    with pytest.raises(RuntimeError, match="^Cannot change training source to external without an external "
                                           "training loop set$"):
        fresh_source.source = "external"
    with pytest.raises(AssertionError) as err:
        fresh_source.source = "mine"
    assert err.value.args == ()
    assert fresh_source.source == "tarvelo"


def test_singleton_wrapper(fresh_source):
    wrapper = training._TrainingSource
    assert wrapper.instance() is wrapper.instance() is fresh_source
    assert isinstance(fresh_source, wrapper) and not isinstance(object(), wrapper)
    with pytest.raises(TypeError, match=r"^Singletons must be accessed through `instance\(\)`\.$"):
        wrapper()
    wrapper.destroy()
    wrapper.destroy()
    again = wrapper.instance()
    assert again is not fresh_source and again.source == "tarvelo"


# ---------------------------------------------------------------- trainers
def test_abstract_trainer_needs_all_four_members():
    with pytest.raises(TypeError):
        TarveloTrainer(None)

    class Partial(TarveloTrainer):
        def train(self, model, epochs=None, validation=True, verbosity="low"):
            return model

    with pytest.raises(TypeError):
        Partial(None)

    class Full(Partial):
        time_train = mutate_for_finetuning = clone = lambda self, *a, **k: None

    trainer = Full("fw", dryrun=True)
    assert trainer.framework == "fw" and trainer.dryrun and trainer.can_finetune() is True


@pytest.mark.parametrize("settings,dryrun,core_params", [
    ({}, False, {}),
    ({"loop_test": True, "epochs": 3}, True, {"epochs": 3}),
    ({"loop_test": True, "dryrun": False}, False, {}),
])
def test_factory_under_engine_loop(fresh_source, core, settings, dryrun, core_params):
    given = dict(settings)
    trainer = TrainerFactory("ds", "fw", **settings)
    assert isinstance(trainer, InternalTrainer) and is_internal(trainer)
    assert trainer.dryrun is dryrun and trainer.core_trainer.loop_test is dryrun
    assert trainer.params == core_params and trainer.params is trainer.core_trainer.params
    assert (trainer.core_trainer.data_splits, trainer.core_trainer.framework) == ("ds", "fw")
    assert settings == given


def test_factory_under_external_loop(fresh_source):
    loop = TuningLoop(print, {})
    set_training_source_to_external(loop)
    trainer = TrainerFactory("ds", "fw", loop_test=True, epochs=4, optimizer={"name": "SGD"})
    assert type(trainer) is ExternalTrainer and not is_internal(trainer)
    assert trainer.external_training_loop is loop and trainer.dryrun is True and trainer.finetuning is False


def test_internal_trainer_refuses_bad_params(core):
    with pytest.raises(TypeError):
        InternalTrainer("ds", "fw", None)
    with pytest.raises(TypeError, match="loop_test"):
        InternalTrainer("ds", "fw", {"loop_test": True})


def test_internal_train_time_and_copies(core):
    trainer = InternalTrainer("ds", "fw", {"epochs": 2, "eval_skip": 1})
    assert trainer.train("m") == ("trained", "m")
    assert trainer.train("m", epochs=5, validation=False) == ("trained", "m")
    assert trainer.train("m", epochs=0)
    calls = trainer.core_trainer.calls
    assert [c[2:] for c in calls] == [(True, {"epochs": 2, "eval_skip": 1}), (False, {"epochs": 5, "eval_skip": 1}),
                                      (True, {"epochs": 0, "eval_skip": 1})]
    assert trainer.params["epochs"] == 2
    assert trainer.time_train("m") == 0.25 and calls[-1] == ("time", "m", 5)

    trainer.dryrun = True
    assert trainer.core_trainer.loop_test is True
    copy = trainer.clone(eval_skip=0)
    assert type(copy) is InternalTrainer and is_internal(copy) and copy.dryrun is True
    assert copy.core_trainer is not trainer.core_trainer and copy.framework == "fw"
    assert copy.params["eval_skip"] == 0 and trainer.params["eval_skip"] == 1
    tuned = trainer.mutate_for_finetuning(loop_test=False, epochs=1)
    assert is_internal(tuned) and tuned.dryrun is False and tuned.params["epochs"] == 1


def test_internal_clone_of_subclass_is_internal_trainer(core):
    class Mine(InternalTrainer):
        pass

    assert type(Mine("ds", "fw", {}).clone()) is InternalTrainer


def test_internal_trainer_over_the_engine_loop(fresh_source):
    import torch
    from torch import nn

    from tarvelo_torch import TorchFramework, TorchModel
    from tarvelo_torch.data import tensor_split

    torch.manual_seed(0)
    x, y = torch.randn(16, 4), torch.randint(0, 3, (16,))
    ds = {"train": tensor_split(x, y, 4), "test": tensor_split(x, y, 4)}
    model = TorchModel(nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 3)))
    trainer = TrainerFactory(ds, TorchFramework(), epochs=2, optimizer={"name": "SGD", "lr": 0.1})
    before = model.checkpoint_hash()
    trained = trainer.train(model, epochs=1, validation=False)
    assert trained.checkpoint_hash() != before and trainer.params["epochs"] == 2
    assert trainer.time_train(model) > 0
    tuned = trainer.mutate_for_finetuning(epochs=1, loop_test=True)
    assert tuned.dryrun is True and tuned.core_trainer is not trainer.core_trainer and trainer.dryrun is False


def draws_at_random(x, y):
    """A model with dropout, and a caller's loop whose DataLoader shuffles without a generator and
    whose augmentation draws from numpy's and Python's process-wide generators."""
    import random

    import numpy as np
    import torch
    from torch import nn

    def train_function(native, args):
        loader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=4, shuffle=True)
        optimizer = torch.optim.SGD(native.parameters(), lr=0.1)
        for _ in range(args["epochs"]):
            for xb, yb in loader:
                xb = xb * float(np.random.uniform(0.5, 1.5)) + random.gauss(0.0, 0.1)
                optimizer.zero_grad()
                nn.functional.cross_entropy(native(xb), yb).backward()
                optimizer.step()
        return native

    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(4, 16), nn.ReLU(), nn.Dropout(0.5), nn.Linear(16, 3)), train_function


@pytest.mark.parametrize("source", ["engine", "external"])
def test_a_training_draws_what_the_run_seed_and_the_training_are_whatever_ran_before(fresh_source, source):
    import copy
    import random

    import numpy as np
    import torch

    from tarvelo.core import seeding
    from tarvelo_torch import TorchFramework, TorchModel
    from tarvelo_torch.data import make_data_splits

    torch.manual_seed(0)
    x, y = torch.randn(16, 4), torch.randint(0, 3, (16,))
    native, train_function = draws_at_random(x, y)
    if source == "external":
        set_training_source_to_external(ExternalTrainingLoop(train_function, {"epochs": 2, "validation": False}))
    framework = TorchFramework(batch_size=4)
    splits = make_data_splits(torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=4,
                                                          shuffle=True), torch.utils.data.TensorDataset(x, y), 4)
    trainer = TrainerFactory(splits, framework, epochs=2, optimizer={"name": "SGD", "lr": 0.1})

    def train(draws_before, run_seed=7):
        previous = seeding.set_run_seed(run_seed)
        try:
            torch.rand(draws_before), np.random.rand(draws_before), [random.random() for _ in range(draws_before)]
            states = torch.get_rng_state(), np.random.get_state()[1].copy(), random.getstate()
            trained = trainer.train(TorchModel(copy.deepcopy(native)), validation=False).native_model
            # What comes after the training draws as if it had not run.
            assert torch.equal(torch.get_rng_state(), states[0]) and random.getstate() == states[2]
            assert np.array_equal(np.random.get_state()[1], states[1])
            return torch.cat([p.detach().flatten() for p in trained.parameters()])
        finally:
            seeding.set_run_seed(previous)

    first = train(0)
    assert not torch.equal(first, torch.cat([p.detach().flatten() for p in native.parameters()]))
    assert torch.equal(train(5), first)
    assert not torch.equal(train(0, run_seed=8), first)


def count_calls(native):
    """Hooks that only watch the forward: one counting in a closure, one in a plain attribute of the module."""
    calls = []
    native.register_forward_hook(lambda module, inputs, output: calls.append(1))

    def record(module, inputs, output):
        module.seen += 1

    native[0].seen = 0
    native[0].register_forward_hook(record)
    return native


# What only watches a training, each in the engine's loop or the caller's: (settings, hooks, source).
WATCHING = {
    "a timer of epochs": ({"timer": "epoch"}, None, "engine"),
    "a timer of iterations": ({"timer": "iteration"}, None, "engine"),
    "no timer": ({"timer": None}, None, "engine"),
    "the run's own device named as text": ({"device": "cpu"}, None, "engine"),
    "an evaluation setting of a training that does not evaluate": ({"eval_skip": 3, "eval_freq": 2}, None, "engine"),
    "forward hooks that count calls": ({}, count_calls, "engine"),
    "forward hooks that count calls, the caller's loop": ({}, count_calls, "external"),
}


@pytest.mark.parametrize("settings,watch,source", WATCHING.values(), ids=WATCHING.keys())
def test_what_only_watches_a_training_leaves_its_weights_as_they_were(fresh_source, settings, watch, source):
    """A training's seed comes from what it computes: a setting or hook that only looks on changes no
    draw of its dropout or of its batches' order, so the trained weights are the same."""
    import copy

    import torch

    from brenholt.profiler.utils import Device
    from tarvelo.core import seeding
    from tarvelo_torch import TorchFramework, TorchModel
    from tarvelo_torch.data import make_data_splits

    torch.manual_seed(0)
    x, y = torch.randn(16, 4), torch.randint(0, 3, (16,))
    native, train_function = draws_at_random(x, y)
    if source == "external":
        set_training_source_to_external(ExternalTrainingLoop(train_function, {"epochs": 2, "validation": False}))
    splits = make_data_splits(torch.utils.data.DataLoader(torch.utils.data.TensorDataset(x, y), batch_size=4,
                                                          shuffle=True), torch.utils.data.TensorDataset(x, y), 4)
    base = {"epochs": 2, "optimizer": {"name": "SGD", "lr": 0.1}, "timer": "both", "device": Device.CPU}

    def trained(loop_settings, model, run_seed=7):
        previous = seeding.set_run_seed(run_seed)
        try:
            trainer = TrainerFactory(splits, TorchFramework(batch_size=4), **loop_settings)
            out = trainer.train(TorchModel(model), validation=False).native_model
            return torch.cat([p.detach().flatten() for p in out.parameters()])
        finally:
            seeding.set_run_seed(previous)

    plain = trained(base, copy.deepcopy(native))
    # The weights hang on the draws: another seed trains other ones.
    assert not torch.equal(trained(base, copy.deepcopy(native), run_seed=8), plain)
    watched = copy.deepcopy(native) if watch is None else watch(copy.deepcopy(native))
    assert torch.equal(trained({**base, **settings}, watched), plain)
