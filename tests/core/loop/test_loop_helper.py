import copy
import io
import logging
import sys
import pickle
import time

import pytest
import torch
from torch import nn

from tarvelo.core.loop import extension as X
from tarvelo.core.loop.helper import SimpleLoop, Trainer, _TrueNoneToken
from tarvelo.texceptions import NonFiniteLossError, TUserError
from tarvelo_torch.data import TorchDataSplit, tensor_split
from tarvelo_torch.framework import TorchFramework
from tarvelo_torch.model import TorchModel
from tarvelo_torch.training import ClassificationLoss, TorchKnowledgeDistillation, classification_accuracy



def tiny_cnn(width=4):
    return nn.Sequential(nn.Conv2d(1, width, 3), nn.ReLU(), nn.Flatten(), nn.Linear(width * 36, 2))


@pytest.fixture
def splits():
    torch.manual_seed(0)
    x = torch.randn(160, 1, 8, 8)
    y = (x[:, 0, :4].mean((1, 2)) > x[:, 0, 4:].mean((1, 2))).long()
    return {"train": tensor_split(x[:128], y[:128], 16, shuffle=True), "test": tensor_split(x[128:], y[128:], 16)}


@pytest.fixture
def framework():
    return TorchFramework()


BASE = dict(optimizer={"name": "SGD", "lr": 0.1, "momentum": 0.9}, loss_function={"type": ClassificationLoss},
            eval_func=classification_accuracy, eval_key="accuracy")


def run(trainer, model, with_eval=True):
    loop = trainer._make(dict(trainer.params, loop_test=trainer.loop_test), model, with_eval=with_eval)
    return loop, loop.loop()


def history(loop, key):
    return [epoch[key] for epoch in loop.state.epoch_history if key in epoch]


def test_training_lowers_the_loss_and_returns_the_best_evaluated_model(splits, framework):
    torch.manual_seed(1)
    model = TorchModel(tiny_cnn())
    trainer = Trainer(splits, framework, epochs=6, timer="both", **BASE)
    loop, best = run(trainer, model)
    losses, accuracies = history(loop, "__loss__"), history(loop, "test_accuracy")
    assert len(losses) == len(accuracies) == 6 and losses[-1] < losses[0]
    assert classification_accuracy(best.native_model, splits["test"])["accuracy"] == max(accuracies)
    assert best is not model and loop.state.root["finished_by"] == "max_epochs"
    assert all(epoch["epoch_time"] > 0 for epoch in loop.state.epoch_history)


def test_patience_ends_training_and_the_kept_model_stays(splits, framework):
    scores = iter([50.0, 60.0, 55.0, 58.0, 59.0, 70.0, 80.0])
    trainer = Trainer(splits, framework, epochs=7, early_stopping_patience=3,
                      **dict(BASE, eval_func=lambda *a, **k: {"accuracy": next(scores)}))
    loop, best = run(trainer, TorchModel(tiny_cnn()))
    assert loop.current_epoch_nb == 4 and loop.state.root["finished_by"] == "patience_best_test_accuracy"
    assert loop.state.root["latest_best_model_saved"] <= loop.state.root["latest_patience_best_test_accuracy"]


def test_eval_target_ends_training(splits, framework):
    trainer = Trainer(splits, framework, epochs=5, eval_target=1.0,
                      **dict(BASE, eval_func=lambda *a, **k: 2.0, eval_key=None))
    loop, _ = run(trainer, TorchModel(tiny_cnn()))
    assert loop.current_epoch_nb == 0 and loop.state.root["finished_by"] == "eval_happened"


class NaNAfter(ClassificationLoss):
    def __init__(self, after):
        super().__init__()
        self.calls, self.after = 0, after

    def __call__(self, native_model, batch, device):
        self.calls += 1
        loss = super().__call__(native_model, batch, device)
        return loss * float("nan") if self.calls > self.after else loss


def test_nan_guard_stops_at_the_first_nan_batch(splits, framework):
    # 8 batches an epoch: the 11th loss is batch 3 of epoch 2; no batch after it is trained
    trainer = Trainer(splits, framework, epochs=4, **dict(BASE, loss_function={"type": NaNAfter, "kwargs": {"after": 10}}))
    loop, _ = run(trainer, TorchModel(tiny_cnn()), with_eval=False)
    assert loop.iterations == 11 and loop.state.root["finished_by"] == "loss_is_nan"
    where = loop.state.root["nonfinite_loss"]
    assert (where["split"], where["epoch"], where["batch"]) == ("train", 2, 3)


HALF_CAUSES = {
    torch.float32: None,
    torch.float16: "The model computes in float16, whose largest value is 65504: a loss, gradient or activation "
                   "beyond it overflows to infinity, and the training to NaN.",
    torch.bfloat16: "The model computes in bfloat16, which keeps about 3 significant digits: its rounding lets "
                    "values grow until they overflow to infinity, and the training to NaN.",
}


@pytest.mark.parametrize("dtype", HALF_CAUSES, ids=str)
def test_a_training_whose_loss_turns_nan_fails_naming_split_and_batch_and_a_half_precision(framework, dtype):
    torch.manual_seed(0)
    x, y = torch.randn(64, 1, 8, 8, dtype=dtype), torch.randint(0, 2, (64,))
    splits = {"train": tensor_split(x[:48], y[:48], 16, shuffle=True), "test": tensor_split(x[48:], y[48:], 16)}
    trainer = Trainer(splits, framework, epochs=4, **dict(BASE, loss_function={"type": NaNAfter, "kwargs": {"after": 2}}))
    model = TorchModel(tiny_cnn().to(dtype))
    model.name = "Candidate"
    with pytest.raises(NonFiniteLossError) as info:
        trainer.make_and_loop(model)
    message = str(info.value)
    assert message.startswith("Training of 'Candidate' stopped: the loss became NaN at batch 3 of epoch 1 on the "
                              "'train' split. ")
    assert "Check that split for NaN or infinite values, or lower the learning rate" in message
    cause = HALF_CAUSES[dtype]
    if cause is None:
        assert "computes in" not in message and message.endswith("('optimizer' 'lr' of 'full_trainer' and 'retune').")
    else:
        assert cause in message
        assert message.endswith("or train the model in float32 (`model.float()` with float32 data).")


def test_a_loss_that_turns_nan_after_an_evaluation_keeps_the_best_model_evaluated_before(splits, framework,
                                                                                         caplog):
    # a late divergence, not bad data: epoch 1 trained and evaluated, the 11th loss (epoch 2) is NaN
    trainer = Trainer(splits, framework, epochs=4, **dict(BASE, loss_function={"type": NaNAfter, "kwargs": {"after": 10}}))
    model = TorchModel(tiny_cnn())
    model.name = "Candidate"
    kept = trainer.make_and_loop(model)
    assert all(torch.isfinite(p).all() for p in kept.native_model.parameters())
    assert not all(torch.isfinite(p).all() for p in model.native_model.parameters())
    assert ("Training of 'Candidate' stopped: the loss became NaN at batch 3 of epoch 2 on the 'train' split; "
            "the model of its best evaluation before that is kept") in caplog.text


def test_cosine_and_plateau_schedulers(splits, framework):
    cosine = {"name": "CosineAnnealingLR", "T_max": 4, "eval_based": False, "triggers": {"after_epoch": True}}
    loop, _ = run(Trainer(splits, framework, epochs=4, scheduler=cosine, **BASE), TorchModel(tiny_cnn()))
    rates = history(loop, "learning_rate")
    assert rates == sorted(rates, reverse=True) and len(rates) == 4 and rates[-1] == pytest.approx(0.0, abs=1e-12)

    plateau = {"name": "ReduceLROnPlateau", "mode": "max", "patience": 0, "factor": 0.5, "eval_based": True}
    flat = dict(BASE, eval_func=lambda *a, **k: {"accuracy": 50.0})
    loop, _ = run(Trainer(splits, framework, epochs=3, scheduler=plateau, **flat), TorchModel(tiny_cnn()))
    assert history(loop, "learning_rate") == [0.1, 0.05, 0.025]
    default = framework.tessel.loop_scheduler_cls.get_default_scheduler_dict()
    assert default["eval_based"] is False and default is not framework.tessel.loop_scheduler_cls.get_default_scheduler_dict()


def test_moving_average_model_is_evaluated_and_returned(splits, framework):
    model = TorchModel(tiny_cnn())
    evaluated = []

    def evaluate(native, split, device=None):
        evaluated.append(native)
        return classification_accuracy(native, split, device)

    trainer = Trainer(splits, framework, epochs=2, ema={"decay": 0.9}, **dict(BASE, eval_func=evaluate))
    loop, best = run(trainer, model)
    second = loop.get_extension(X.EvalModelTrainer)
    assert all(native is second.model.native_model for native in evaluated)
    trained = torch.cat([p.flatten() for p in model.native_model.parameters()])
    averaged = torch.cat([p.flatten() for p in second.model.native_model.parameters()])
    assert not torch.equal(trained, averaged)
    assert classification_accuracy(best.native_model, splits["test"])["accuracy"] == max(history(loop, "test_accuracy"))


def test_knowledge_distillation(splits, framework):
    torch.manual_seed(2)
    teacher = TorchModel(tiny_cnn(8))
    Trainer(splits, framework, epochs=3, **BASE).make_and_loop(teacher, with_eval=False)
    teacher_state = {k: v.clone() for k, v in teacher.native_model.state_dict().items()}
    kd = {"type": framework.knowledge_distillation_cls, "kwargs": {"teacher": teacher, "device": None}}
    loop, _ = run(Trainer(splits, framework, epochs=3, **dict(BASE, loss_function=kd)), TorchModel(tiny_cnn(2)), False)
    losses = history(loop, "__loss__")
    assert set(loop.state.loss_dict) == {"__loss__", "kd", "ce"} and losses[-1] < losses[0]
    assert all(torch.equal(v, teacher.native_model.state_dict()[k]) for k, v in teacher_state.items())
    assert teacher.native_model.training
    with pytest.raises(ValueError):
        TorchKnowledgeDistillation(teacher, None, temperature=0)


def test_dry_run_trains_two_iterations_and_evaluates_two_batches(splits, framework):
    seen = []

    def evaluate(native, split, device=None):
        seen.append(sum(1 for _ in split))
        return 1.0

    trainer = Trainer(splits, framework, loop_test=True, epochs=50, **dict(BASE, eval_func=evaluate))
    loop, _ = run(trainer, TorchModel(tiny_cnn()))
    assert loop.iterations == 2 and seen == [2]
    assert [type(e) for e in loop.extensions()].count(X.MaxSteps) == 1


# The timing's clock, which the test moves: a batch takes BATCH_SECONDS, a stalled one 0.3 s more, however
# busy the machine.
CLOCK = [0.0]
BATCH_SECONDS = 0.01


class Stalls(ClassificationLoss):
    """Batches that stall, as on a machine busy with other work, or as the first ones of a cold start:
    counted over the loss's every use, as what warms up (caches, allocations) outlives one loop."""

    def __init__(self, at, calls):
        super().__init__()
        self.at, self.calls = at, calls

    def __call__(self, native_model, batch, device):
        self.calls.append(1)
        CLOCK[0] += BATCH_SECONDS + (0.3 if len(self.calls) in self.at else 0.0)
        return super().__call__(native_model, batch, device)


@pytest.mark.parametrize("stalls_at", [(), (3,), (1, 2, 3, 4)])
def test_timing_estimates_an_epoch_unmoved_by_stalled_or_cold_batches(splits, framework, stalls_at, monkeypatch):
    # 8 batches an epoch: a mean over 5 timed batches would make one stall 8 x 0.06 s of every epoch, and
    # a cold start slowing the first batches past the untimed one would make it 8 x 0.3 s
    monkeypatch.setattr(time, "perf_counter", lambda: CLOCK[0])
    loss = {"type": Stalls, "kwargs": {"at": stalls_at, "calls": []}}
    trainer = Trainer(splits, framework, **dict(BASE, loss_function=loss))
    seconds = trainer.make_and_time_loop_iteration(TorchModel(tiny_cnn()), nb_batch=5)
    assert seconds == pytest.approx(8 * BATCH_SECONDS)


class SlowToFetch(torch.utils.data.TensorDataset):
    """Samples read slowly, as from a disk or a decoder: 16 a batch, 4 ms each."""

    def __getitem__(self, index):
        time.sleep(0.004)
        return super().__getitem__(index)


def test_timing_counts_the_fetching_of_each_batch(splits, framework):
    # a batch's fetching (64 ms) is most of an epoch of 8 batches: 0.5 s at least, whatever the steps take
    x, y = splits["train"].dataset.tensors
    slow = dict(splits, train=TorchDataSplit(SlowToFetch(x, y), 16, shuffle=True))
    seconds = Trainer(slow, framework, **BASE).make_and_time_loop_iteration(TorchModel(tiny_cnn()), nb_batch=5)
    assert seconds >= 8 * 16 * 0.004


# ---------------------------------------------------------------- settings

def test_settings_are_checked_when_the_loop_is_built(splits, framework):
    assert Trainer(splits, framework).params == {}
    with pytest.raises(TypeError, match=r"Unknown training-loop settings: \['epoch'\]"):
        Trainer(splits, framework, epoch=3)
    with pytest.raises(TypeError, match="Unknown training-loop settings"):
        SimpleLoop(splits, framework, verbose=True)


@pytest.mark.parametrize("settings,match", [
    ({"epochs": 0}, "'epochs' must be an integer >= 1"),
    ({"eval_freq": 0}, "'eval_freq'"),
    ({"timer": "all"}, "'timer'"),
    ({"best_value": "bigger"}, "Unknown operator as string 'bigger'"),
    ({"loss_function": ClassificationLoss}, "'loss_function'"),
    ({"scheduler": {"name": "StepLR", "eval_based": False}}, "'triggers'"),
    ({"scheduler": {"name": "StepLR", "step_size": 1}}, "'triggers'"),
    ({"optimizer": {"name": "Nope", "lr": 1}}, "Unknown torch optimizer 'Nope'"),
    ({"eval_split": "valid"}, "eval_split 'valid'"),
])
def test_bad_settings_fail_before_training(splits, framework, settings, match):
    model = TorchModel(tiny_cnn())
    before = {k: v.clone() for k, v in model.native_model.state_dict().items()}
    with pytest.raises((ValueError, TypeError, KeyError), match=match):
        Trainer(splits, framework, **dict(BASE, **settings)).make_and_loop(model)
    assert all(torch.equal(v, model.native_model.state_dict()[k]) for k, v in before.items())


def test_token_and_parser(splits, framework):
    assert pickle.loads(pickle.dumps(_TrueNoneToken)) is _TrueNoneToken
    assert copy.deepcopy(_TrueNoneToken) is _TrueNoneToken and repr(_TrueNoneToken) == "_TrueNoneToken"
    loop = SimpleLoop(splits, framework, scheduler=_TrueNoneToken, optimizer={"name": "SGD", "lr": 0.5})
    parsed = loop.params_parser.parse_user_values(loop.params).to_dict()
    assert parsed["scheduler"] is None and parsed["epochs"] == 1
    parsed["optimizer"]["lr"] = 1.0
    assert loop.params["optimizer"]["lr"] == 0.5


def test_duplicate_is_independent(splits, framework):
    trainer = Trainer(splits, framework, **BASE)
    copy_ = trainer.duplicate(epochs=3, loop_test=True)
    copy_.params["optimizer"]["lr"] = 9.0
    assert copy_.loop_test and not trainer.loop_test and copy_.params["epochs"] == 3
    assert trainer.params["optimizer"]["lr"] == 0.1 and "epochs" not in trainer.params
    assert copy_.params["eval_func"] is trainer.params["eval_func"]


def test_checkpoint_hash_names_settings_and_model(splits, framework):
    torch.manual_seed(0)
    model = TorchModel(tiny_cnn())
    trainer = Trainer(splits, framework, **BASE)
    same = trainer._make(trainer.params, model).__checkpoint_hash__()
    assert trainer._make(dict(trainer.params), model).__checkpoint_hash__() == same
    assert trainer.duplicate(epochs=2)._make(dict(trainer.params, epochs=2), model).__checkpoint_hash__() != same
    assert trainer._make(trainer.params, TorchModel(tiny_cnn())).__checkpoint_hash__() != same


def test_a_loss_dict_needs_the_main_loss(splits, framework):
    class Named(ClassificationLoss):
        def __call__(self, *args):
            return {"ce": super().__call__(*args)}

    trainer = Trainer(splits, framework, **dict(BASE, loss_function={"type": Named}))
    with pytest.raises(KeyError, match="__loss__"):
        trainer.make_and_loop(TorchModel(tiny_cnn()), with_eval=False)


@pytest.mark.parametrize("shape,said", [
    (lambda loss: (loss, {"ce": loss.item()}), "a tuple of 2 values"),
    (lambda loss: [loss], "a list of 1 value"),
    (lambda loss: loss.item(), "a plain float that carries no gradient"),
    (lambda loss: None, "None, a plain NoneType"),
    (lambda loss: loss * torch.ones(3), "a tensor of 3 values"),
    (lambda loss: {"__loss__": (loss, loss)}, "a tuple of 2 values under '__loss__'"),
])
def test_a_loss_that_returns_no_single_value_is_named_with_what_it_returned(splits, framework, shape, said):
    class Shaped(ClassificationLoss):
        def __call__(self, *args):
            return shape(super().__call__(*args))

    trainer = Trainer(splits, framework, **dict(BASE, loss_function={"type": Shaped}))
    with pytest.raises(TUserError, match=f"The loss 'Shaped' returned .*{said}") as raised:
        trainer.make_and_loop(TorchModel(tiny_cnn()), with_eval=False)
    assert "'__loss__'" in str(raised.value)


@pytest.mark.parametrize("shape", [lambda loss: loss.reshape(1), lambda loss: {"__loss__": loss, "ce": loss}])
def test_a_loss_of_one_value_trains(splits, framework, shape):
    class Shaped(ClassificationLoss):
        def __call__(self, *args):
            return shape(super().__call__(*args))

    loop, _ = run(Trainer(splits, framework, **dict(BASE, loss_function={"type": Shaped})),
                  TorchModel(tiny_cnn()), with_eval=False)
    assert len(history(loop, "__loss__")) == 1


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("terminal,level,shown", [(True, logging.INFO, True), (False, logging.INFO, False),
                                                  (True, logging.WARNING, False)])
def test_progress_bar_only_on_a_terminal_and_when_not_quiet(splits, framework, monkeypatch, caplog, terminal, level,
                                                          shown):
    out = Terminal() if terminal else io.StringIO()
    monkeypatch.setattr(sys, "stderr", out)
    caplog.set_level(level, logger="tarvelo.core.loop.helper")
    Trainer(splits, framework, **BASE).make_and_loop(TorchModel(tiny_cnn()), with_eval=False)
    assert ("epoch 1/1" in out.getvalue()) is shown


def test_an_optimizer_given_as_a_function_of_the_native_model(splits, framework):
    made = []

    def adam(native):
        made.append(torch.optim.Adam(native.parameters(), lr=1e-2))
        return made[-1]

    loop, _ = run(Trainer(splits, framework, epochs=2, **dict(BASE, optimizer=adam)), TorchModel(tiny_cnn()), False)
    assert loop.loop_optimizer.native_optimizer is made[0] and made[0].state
    losses = history(loop, "__loss__")
    assert losses[-1] < losses[0]


def test_a_metric_nobody_watches_is_reported(splits, framework, caplog):
    trainer = Trainer(splits, framework, **dict(BASE, eval_key=None))
    with caplog.at_level(logging.WARNING, logger="tarvelo.core.loop.helper"):
        trainer.make_and_loop(TorchModel(tiny_cnn()))
    assert "published ['test_accuracy'] but the best-model selection and early stopping watch 'eval'" in caplog.text
