import argparse
import copy

import pytest
import torch
from torch import nn

from tarvelo.training.external import ExternalTrainingLoop
from tarvelo.texceptions import TUserError
from tarvelo.training.training import ExternalTrainer
from tarvelo_torch import TorchFramework, TorchModel

MOD = "tarvelo.training.training"


class TuningLoop(ExternalTrainingLoop):
    def modify_args_for_finetuning(self, args):
        args["epochs"] = 7
        args["finetune"] = True
        return args


class GrandChild(TuningLoop):
    pass


class Reassigned(ExternalTrainingLoop):
    modify_args_for_finetuning = ExternalTrainingLoop.modify_args_for_finetuning


def recorder():
    seen = []

    def train_function(model, args):
        seen.append(args)
        if isinstance(args, dict):
            args["lr"] = -1  # must never reach the next call
        return ("trained", model)

    return train_function, seen


# ---------------------------------------------------------------- ExternalTrainingLoop
@pytest.mark.parametrize("make", [dict, lambda **kw: argparse.Namespace(**kw)])
def test_train_rewrites_a_copy(make):
    fn, seen = recorder()
    args = make(epochs=10, validation=True, lr=0.1)
    loop = ExternalTrainingLoop(fn, args)
    assert loop.train("m", 2, False) == ("trained", "m")
    assert loop.train("m") == ("trained", "m")
    assert loop.train("m", epochs=0)
    got = [vars(a) if isinstance(a, argparse.Namespace) else a for a in seen]
    assert [(g["epochs"], g["validation"]) for g in got] == [(2, False), (10, True), (0, True)]
    assert type(seen[0]) in (dict, argparse.Namespace) and seen[0] is not args
    original = vars(args) if isinstance(args, argparse.Namespace) else args
    assert original == {"epochs": 10, "validation": True, "lr": 0.1}


def test_namespace_subclass_copied_as_plain_namespace():
    class Args(argparse.Namespace):
        pass

    fn, seen = recorder()
    ExternalTrainingLoop(fn, Args(epochs=1, validation=True)).train("m", 3)
    assert type(seen[0]) is argparse.Namespace and seen[0].epochs == 3


@pytest.mark.parametrize("args,kwargs,message", [
    ([1, 2], {}, "Unknown type of args to copy"),
    (argparse.Namespace(validation=True), {"epochs": 3}, "Unable to modify args for key <epochs>"),
    ({"epochs": 1}, {}, "Unable to modify args for key <validation>"),
])
def test_train_refuses_unusable_args(args, kwargs, message):
    fn, seen = recorder()
    with pytest.raises(TypeError, match=f"^{message}$"):
        ExternalTrainingLoop(fn, args).train("m", **kwargs)
    assert seen == []


def test_namespace_without_epochs_trains_without_epochs():
    fn, seen = recorder()
    ExternalTrainingLoop(fn, argparse.Namespace(validation=None)).train("m")
    assert seen[0].validation is True


def test_finetuning_hook():
    fn, seen = recorder()
    assert not ExternalTrainingLoop.is_finetuning_enabled() and not Reassigned.is_finetuning_enabled()
    assert TuningLoop.is_finetuning_enabled() and GrandChild(fn, {}).is_finetuning_enabled()
    plain = ExternalTrainingLoop(fn, {"epochs": 1, "validation": True})
    plain.modify_args_for_finetuning = lambda args: args  # on an instance: does not count
    with pytest.raises(RuntimeError, match="^Cannot perform finetuning, the TrainingLoop is not finetuning enabled$"):
        plain.train("m", finetuning=True)
    with pytest.raises(NotImplementedError):
        ExternalTrainingLoop.modify_args_for_finetuning(plain, {})
    calls = []

    class Watched(TuningLoop):
        def modify_args_for_epochs(self, args, epochs):
            calls.append("epochs")
            return super().modify_args_for_epochs(args, epochs)

    Watched(fn, {"epochs": 1, "validation": True}).train("m", epochs=5, finetuning=True)
    assert calls == [] and seen[-1] == {"epochs": 7, "validation": True, "finetune": True, "lr": -1}


# ---------------------------------------------------------------- ExternalTrainer
@pytest.fixture
def torch_model():
    torch.manual_seed(0)
    model = TorchModel(nn.Sequential(nn.Linear(4, 3), nn.ReLU(), nn.Linear(3, 2)), name="Candidate")
    model.layer_group[0].meta["inheritance"] = 0
    model.layer_group.meta["ref_size"] = 23
    return model


class SpyLoop(ExternalTrainingLoop):
    """Records what the trainer sends; trains by nudging the weights in place."""

    def __init__(self, tunable=True):
        super().__init__(self._train, {})
        self.sent = []
        self.tunable = tunable

    @classmethod
    def is_finetuning_enabled(cls):
        return True

    def train(self, model, epochs=None, validation=True, finetuning=False):
        self.sent.append((epochs, validation, finetuning))
        if getattr(self, "fail", False):
            raise ValueError("loop broke")
        with torch.no_grad():
            for p in model.parameters():
                p.add_(1.0)
        return model

    def _train(self, model, args):
        return model


def test_external_train_sends_and_rebuilds(torch_model, log_lines):
    loop = SpyLoop()
    trainer = ExternalTrainer(TorchFramework(), loop)
    profiler_clones = []

    class FakeProfiler:
        def clone(self, model):
            profiler_clones.append(model)
            return "cloned profiler"

    torch_model.profiler = FakeProfiler()
    torch_model.input_layout = {"keys": None, "is_tuple": False, "inputs": [[[3, 8, 8], "float32"]]}
    trained = trainer.train(torch_model, verbosity="low")
    assert loop.sent == [(None, True, False)]
    assert log_lines(MOD) == ["Sending model over to external training loop", "External training done"]
    assert isinstance(trained, TorchModel) and trained is not torch_model and trained.name == "Candidate"
    assert trained.native_model is torch_model.native_model
    assert trained.profiler == "cloned profiler" and profiler_clones == [trained.native_model]
    assert trained._changelog is torch_model._changelog
    assert trained.input_layout == torch_model.input_layout  # a reload replays its prunes on such inputs
    # the meta the engine wrote survives the rebuild
    assert trained.layer_group[0].meta["inheritance"] == 0 and trained.layer_group.meta["ref_size"] == 23
    torch_model.profiler = None
    assert trainer.train(torch_model).profiler is None


def test_external_dryrun_and_finetuning(torch_model, log_lines):
    loop = SpyLoop()
    trainer = ExternalTrainer(TorchFramework(), loop, dryrun=True)
    tuned = trainer.mutate_for_finetuning(epochs=3)
    assert tuned.finetuning is True and trainer.finetuning is False
    assert log_lines(MOD) == ["Silent kwargs when mutating an external trainer for finetuning"]
    tuned.train(torch_model, epochs=50)
    assert loop.sent == [(1, True, False)]
    tuned.dryrun = False
    tuned.train(torch_model, epochs=50, validation="v")
    assert loop.sent[-1] == (50, "v", True)
    clone = tuned.clone()
    assert clone.finetuning is False and clone.external_training_loop is loop and clone.dryrun is False
    with pytest.raises(TypeError):
        tuned.clone(epochs=1)


def test_external_time_train_restores_flag(torch_model):
    loop = SpyLoop()
    tuned = ExternalTrainer(TorchFramework(), loop).mutate_for_finetuning()
    seconds = tuned.time_train(torch_model)
    assert isinstance(seconds, float) and seconds >= 0
    assert loop.sent == [(1, True, False)] and tuned.finetuning is True
    loop.fail = True
    # the caller's error, said as the loop's, its own kept as the cause
    with pytest.raises(TUserError, match=r"^'external_training_loop' raised \(timing one epoch of the model "
                                         r"'Candidate'\): ValueError: loop broke$") as raised:
        tuned.time_train(torch_model)
    assert isinstance(raised.value.__cause__, ValueError)
    assert tuned.finetuning is True and tuned._timing is False


def test_external_can_finetune_follows_loop(torch_model):
    fn, _ = recorder()
    plain = ExternalTrainer(TorchFramework(), ExternalTrainingLoop(fn, {}))
    assert plain.can_finetune() is False
    assert ExternalTrainer(TorchFramework(), TuningLoop(fn, {})).can_finetune() is True
    with pytest.raises(RuntimeError, match="^External loop is not finetuning enabled$"):
        plain.mutate_for_finetuning()


@pytest.mark.parametrize("returned,refused", [
    (copy.deepcopy, None),  # another module of the same layers: taken
    (lambda native: None, "'external_training_loop' returned None when handed the model 'Candidate' to train: it "
                          "must return the trained model"),
    (lambda native: nn.Sequential(nn.Linear(4, 5), nn.ReLU(), nn.Linear(5, 2)),
     r"'external_training_loop' returned a Sequential when handed the model 'Candidate' to train \(other shapes of "
     r"'0.weight', '0.bias', '2.weight'\): it must return"),
    (lambda native: nn.Linear(3, 3), r"returned a Linear .* \(it lacks '0.weight', '0.bias', '2.weight' and 1 more; "
                                     r"it holds other weights 'weight', 'bias'\)"),
    # no module at all: a generator, from a function the check before any work does not take for a generator
    (lambda native: (m for m in [native]), r"^'external_training_loop' returned a generator when handed the model "
                                           r"'Candidate' to train: it must return the trained model"),
    # converted in place, or a converted copy: the engine's next forward would mix types
    (lambda native: native.double(), r"^'external_training_loop' returned the model 'Candidate' with its tensors "
                                     r"converted \('0.weight' is float64 on cpu where it was handed float32 on cpu, "
                                     r"and 3 more\): it must return them"),
    (lambda native: copy.deepcopy(native).to(torch.bfloat16),
     r"converted \('0.weight' is bfloat16 on cpu where it was handed float32 on cpu, and 3 more\)"),
])
def test_what_the_callers_loop_returns_is_the_model_it_was_handed(torch_model, returned, refused):
    loop = ExternalTrainingLoop(lambda native, args: returned(native), {"epochs": 1, "validation": True})
    trainer = ExternalTrainer(TorchFramework(), loop)
    if refused is None:
        assert isinstance(trainer.train(torch_model), TorchModel)
        return
    with pytest.raises(TUserError, match=refused):
        trainer.train(torch_model)


def test_a_loop_raising_is_said_with_its_call_and_training(torch_model):
    """Counted for the training source's loop, from the run that set it; the training named by its kind."""
    import tarvelo.training.training as training

    def fails_at_third(native, args):
        calls.append(1)
        if len(calls) == 3:
            raise KeyError("lr")
        return native

    calls = []
    loop = TuningLoop(fails_at_third, {"epochs": 1, "validation": True})
    saved = training.training_source._source, training.training_source._external_training_loop
    try:
        training.set_training_source_to_external(loop)
        trainer = ExternalTrainer(TorchFramework(), loop)
        trainer.train(torch_model, epochs=2, validation=False)
        trainer.train(torch_model)
        with pytest.raises(TUserError, match=r"^'external_training_loop' raised at its 3rd call \(a fine-tuning of "
                                             r"the model 'Candidate'\): KeyError: 'lr'$"):
            trainer.mutate_for_finetuning().train(torch_model)
        # a loop set again (the next run) counts from its first call: here the function's third again
        training.set_training_source_to_external(loop)
        calls[:] = [0, 0]
        with pytest.raises(TUserError, match=r"at its 1st call \(a training of the model 'Candidate' \(the loop's "
                                             r"own epochs, validating\)\)"):
            trainer.train(torch_model)
    finally:
        training.training_source._source, training.training_source._external_training_loop = saved
