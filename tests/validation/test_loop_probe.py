import copy
import logging

import pytest
import torch
import torch.nn.functional as F
from torch import nn

import tarvelo.validation.loop_probe as loop_probe
from tarvelo.validation import validate_interface
from tarvelo.validation.loop_probe import EngineLoopHelper, SimpleEval
from tarvelo_torch import TorchFramework, TorchModel
from tarvelo_torch.data import tensor_split

MOD = "tarvelo.validation.loop_probe"
LOSS_CALLS = []


class CountingLoss:
    """Cross-entropy that counts its calls and fails on request."""

    def __init__(self, fail=None):
        self.fail = fail

    def __call__(self, native_model, batch, device):
        LOSS_CALLS.append(1)
        if self.fail is not None:
            raise self.fail
        inputs, targets = batch
        return F.cross_entropy(native_model(inputs), targets)


@pytest.fixture
def setup(caplog):
    caplog.set_level(logging.DEBUG)
    LOSS_CALLS.clear()
    torch.manual_seed(0)
    x, y = torch.randn(16, 3, 8, 8), torch.randint(0, 4, (16,))
    ds = {"train": tensor_split(x, y, 4), "test": tensor_split(x, y, 4)}
    model = TorchModel(nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU(), nn.Flatten(), nn.Linear(256, 4)))

    def lines(level=logging.DEBUG):
        return [r.getMessage() for r in caplog.records if r.name == MOD and r.levelno == level]

    return model, ds, lines


def full_trainer(**settings):
    base = {"epochs": 5, "loss_function": {"type": CountingLoss, "kwargs": {}},
            "eval_func": lambda native, split, device=None: pytest.fail("the probe evaluates with SimpleEval"),
            "optimizer": {"name": "Adam", "lr": 0.01},
            "scheduler": {"name": "StepLR", "step_size": 1, "eval_based": False, "triggers": {"after_epoch": True}}}
    base.update(settings)
    return base


def test_all_probes_pass_without_touching_the_model(setup):
    model, ds, lines = setup
    before = model.checkpoint_hash()
    config = {"full_trainer": full_trainer(), "other": 1}
    kept = copy.deepcopy({k: v for k, v in config.items()})
    assert validate_interface(model, ds, TorchFramework(), config) == {"Loss": True, "Optimizer": True,
                                                                         "Scheduler": True}
    assert len(LOSS_CALLS) == 6  # two iterations per probe, whatever the epochs
    assert lines()[0] == "Testing user interface to loop..."
    assert lines(logging.INFO) == ["Training Loop interface validated"] and lines(logging.ERROR) == []
    assert model.checkpoint_hash() == before
    assert config["full_trainer"]["scheduler"] == kept["full_trainer"]["scheduler"]


def test_a_copy_handed_over_for_the_probes_is_trained_itself(setup, monkeypatch):
    """The run's checks hand the probes a copy of their own: one more would add a model's worth of
    memory to the run's peak."""
    model, ds, _ = setup
    before = model.checkpoint_hash()
    clones = []
    original = TorchModel.clone
    monkeypatch.setattr(TorchModel, "clone", lambda self, *a, **k: clones.append(self) or original(self, *a, **k))
    config = {"full_trainer": full_trainer()}
    assert all(validate_interface(model, ds, TorchFramework(), config).values())
    copied = len(clones)
    assert model.checkpoint_hash() == before
    clones.clear()
    assert all(validate_interface(model, ds, TorchFramework(), config, copy=False).values())
    # the probe with evaluation keeps its best model; nothing else is copied
    assert clones == [model] and copied == 2
    assert model.checkpoint_hash() != before


@pytest.mark.parametrize("settings,result,failed", [
    ({"loss_function": {"type": CountingLoss, "kwargs": {"fail": ValueError("bad loss")}}}, {"Loss": False}, "Loss"),
    ({"optimizer": {"name": "NoSuchOptimizer"}}, {"Loss": True, "Optimizer": False}, "Optimizer"),
    ({"scheduler": {"name": "StepLR", "step_size": 1, "triggers": {"after_epoch": True}}},
     {"Loss": True, "Optimizer": True, "Scheduler": False}, "Scheduler"),
])
def test_a_failing_probe_stops_the_sequence_and_says_why(setup, settings, result, failed):
    model, ds, lines = setup
    assert validate_interface(model, ds, TorchFramework(), {"full_trainer": full_trainer(**settings)}) == result
    errors = lines(logging.ERROR)
    assert errors[0] == "User interface validation test failed with " + failed
    assert len(errors) == 2 and errors[1].startswith("Reason: ")
    assert lines(logging.INFO) == []


def test_interrupt_is_not_a_probe_failure(setup):
    model, ds, lines = setup
    settings = full_trainer(loss_function={"type": CountingLoss, "kwargs": {"fail": KeyboardInterrupt()}})
    with pytest.raises(KeyboardInterrupt):
        validate_interface(model, ds, TorchFramework(), {"full_trainer": settings})


def test_settings_each_probe_loop_gets(setup, monkeypatch):
    model, ds, _ = setup
    seen = []
    real_make = EngineLoopHelper._make

    def spy(self, settings, model, with_eval=True):
        seen.append((copy.deepcopy({k: v for k, v in settings.items() if k != "eval_func"}), with_eval))
        return real_make(self, settings, model, with_eval=with_eval)

    monkeypatch.setattr(EngineLoopHelper, "_make", spy)
    validate_interface(model, ds, TorchFramework(), {"full_trainer": full_trainer(checkpoint={"manager": None})})
    assert [w for _, w in seen] == [False, False, True]
    assert seen[0][0]["optimizer"] == {"name": "SGD", "lr": 0.1} and seen[1][0]["optimizer"]["name"] == "Adam"
    assert "scheduler" not in seen[0][0] and "scheduler" not in seen[1][0]
    assert seen[2][0]["scheduler"]["triggers"] == {"after_iteration": True}
    # the caller's checkpointing is dropped (the parser fills in its "none" default)
    assert all(s["eval_skip"] == 0 and s.get("checkpoint") is None for s, _ in seen)


@pytest.mark.parametrize("scheduler", [None, {"name": "ReduceLROnPlateau", "eval_based": True,
                                              "triggers": {"after_eval": True}}])
def test_scheduler_left_as_configured(setup, scheduler):
    model, ds, _ = setup
    helper = EngineLoopHelper(ds, TorchFramework(), **full_trainer(scheduler=scheduler))
    loop = helper.make(model)
    assert loop.get_extension(instance_type=loop_probe.SplitEval)
    assert helper.params["scheduler"] == scheduler


def test_configuration_errors_reach_the_caller(setup):
    model, ds, lines = setup
    with pytest.raises(KeyError):
        validate_interface(model, ds, TorchFramework(), {})
    with pytest.raises(TypeError):
        validate_interface(model, ds, TorchFramework(), {"full_trainer": None})
    assert lines() == []


def test_simple_eval_is_constant():
    assert SimpleEval()() == 0.5 and SimpleEval()(1, 2, device="cpu") == 0.5
