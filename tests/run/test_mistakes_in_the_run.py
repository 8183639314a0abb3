"""Mistakes that only show once the run is under way (a later batch, a later evaluation, a recipe the
model refuses) end with one line naming the cause, never the internal-error banner."""
import json
import logging
import re

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

import brenholt.profiler.profiler as profiler
import tarvelo.logdesk as logdesk
from tarvelo.job import Job
from tarvelo.training.external import ExternalTrainingLoop
from tarvelo_torch import TorchFramework
from tarvelo_torch.training import classification_accuracy

from run_helpers import base_config, synthetic, tiny_cnn


def test_an_evaluation_split_the_model_cannot_take_ends_the_run_with_one_line(data, tmp_path, caplog, capsys):
    # The training split fits the model; the evaluation split's images have three channels.
    data["test"] = TensorDataset(torch.randn(24, 3, 8, 8), data["test"].tensors[1])
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), base_config(tmp_path)).run() is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith(
        "The model fails on the first batch of the 'test' split: RuntimeError: Given groups=1"), errors
    console = capsys.readouterr().out
    assert "Ooops" not in console and "Traceback" not in console


class TrainsOnFullBatchesOnly(nn.Module):
    """A forward written for one batch size: it fails on the shorter last batch of an epoch."""

    def __init__(self):
        super().__init__()
        self.net = tiny_cnn()

    def forward(self, x):
        if self.training and x.shape[0] != 8:
            raise RuntimeError(f"expected 8 samples, got {x.shape[0]}")
        return self.net(x)


def label_in_the_last_batch(run):
    x, y = run["data"]["train"].tensors
    y = y.clone()
    y[-1] = 7  # the first batches are fine, so every check before the search passes
    run["data"]["train"] = DataLoader(TensorDataset(x, y), batch_size=8)


def short_last_batch(run):
    run["model"] = TrainsOnFullBatchesOnly()
    run["data"]["train"] = synthetic(44, 0)  # 5 batches of 8 and one of 4


def metric_turning(junk):
    calls = []

    def my_metric(native_model, data_split, device=None):
        calls.append(1)
        # Numbers for the checks before the search and the reference's profile, junk after.
        return classification_accuracy(native_model, data_split, device) if len(calls) <= 2 else junk
    return lambda run: run["kwargs"].update(eval_func=my_metric)


CASES = {
    "label-out-of-range-in-a-later-batch": (
        label_in_the_last_batch, "stopped at batch 6 of epoch 1 on the 'train' split, whose earlier batches trained: "
                                 "IndexError: Target 7 is out of bounds."),
    "forward-failing-on-the-last-short-batch": (
        short_last_batch, "stopped at batch 6 of epoch 1 on the 'train' split, whose earlier batches trained: "
                          "RuntimeError: expected 8 samples, got 4"),
    "eval-func-returning-none-later": (
        metric_turning(None), "The evaluation function metric_turning.<locals>.my_metric returned None on the 'test' "
                              "split: expected a number"),
    "eval-func-returning-text-later": (
        metric_turning("high"), "The evaluation function metric_turning.<locals>.my_metric returned 'high' on the "
                                "'test' split: expected a number"),
    "eval-func-returning-a-tensor-later": (
        metric_turning(torch.tensor([0.5, 0.25])), "The evaluation function metric_turning.<locals>.my_metric returned "
                                                   "tensor([0.5000, 0.2500]) on the 'test' split: expected a number"),
    "eval-func-returning-a-true-tensor-later": (
        metric_turning(torch.tensor(True)), "The evaluation function metric_turning.<locals>.my_metric returned "
                                            "tensor(True) on the 'test' split: expected a number"),
}


# What float() takes without loss is a number: a 0-dimensional tensor or array holds one, as a numpy
# float does, from the check before any work to the last evaluation of the run.
@pytest.mark.parametrize("form", [
    lambda x: torch.tensor(x), lambda x: torch.tensor(x, dtype=torch.float64), lambda x: np.array(x),
    lambda x: {"accuracy": torch.tensor(x)},
], ids=["torch-0-dim", "torch-0-dim-float64", "numpy-0-dim", "dict-of-torch-0-dim"])
def test_a_metric_given_as_a_0_dimensional_tensor_or_array_is_taken(data, tmp_path, caplog, form):
    def accuracy(native_model, data_split, device=None):
        return form(classification_accuracy(native_model, data_split, device)["accuracy"])

    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), base_config(tmp_path, delta=50.0),
               eval_func=accuracy).run() is not None
    assert not [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert re.search(r"^accuracy +\d+\.\d+ +\d+\.\d+$", caplog.text, re.M)


@pytest.mark.parametrize("spoil,message", CASES.values(), ids=CASES.keys())
def test_a_mistake_met_during_the_run_ends_it_with_one_line(data, tmp_path, caplog, capsys, spoil, message):
    run = {"model": tiny_cnn(), "data": data, "kwargs": {}}
    spoil(run)
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=8), run["data"], run["model"], base_config(tmp_path),
               **run["kwargs"]).run() is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and message in errors[0], errors
    console = capsys.readouterr().out
    assert "Ooops" not in console and "Traceback" not in console


def metric_failing_at(place):
    """A metric that works for the check before any work and the reference's profile, then raises at the
    first evaluation of `place`: "loop" (the training loop's), or the name of the model a profiler
    measures ("Candidate", "Optimized Model": the final verdict)."""
    calls = []

    def my_metric(native_model, data_split, device=None):
        calls.append(1)
        measured = getattr(profiler, "measured_model", lambda: None)()
        if len(calls) > 2 and (measured or "loop") == place:
            raise RuntimeError(f"eval boom at call {len(calls)}")
        return classification_accuracy(native_model, data_split, device)
    return my_metric


CUSTOM = {"custom_compression": {"layers": {"3": {"operator": "tucker", "params": {"rank": 4}}}}}


@pytest.mark.parametrize("optimization,place,named", [
    ("compression", "loop", "Decomposed Model"),
    ("compression", "Candidate", "Candidate"),
    ("compression", "Optimized Model", "Optimized Model"),
    # Which model trains first under "latency" rests on a timing: a candidate timed no faster is dropped.
    ("latency", "loop", "Candidate|Pruned Model"),
    ("latency", "Candidate", "Candidate"),
    ("custom", "loop", "Candidate"),
    ("custom", "Optimized Model", "Optimized Model"),
])
def test_an_eval_func_failing_on_a_later_call_ends_the_run_with_one_line(data, tmp_path, caplog, capsys, optimization,
                                                                          place, named):
    config = base_config(tmp_path, optimization=optimization, **(CUSTOM if optimization == "custom" else {}))
    config["full_trainer"]["eval_skip"] = 0  # the training loop evaluates from its first epoch
    caplog.set_level(logging.DEBUG)  # the traceback is logged at debug level, to the log file only
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), config, eval_func=metric_failing_at(place)).run() is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and re.fullmatch(
        rf"The evaluation function metric_failing_at\.<locals>\.my_metric failed on '({named})' and the 'test' split: "
        r"RuntimeError: eval boom at call \d+", errors[0]), errors
    console = capsys.readouterr().out
    assert "Ooops" not in console and "Traceback" not in console
    with open(logdesk.LOCAL_FILE_PATH) as log:
        assert 'raise RuntimeError(f"eval boom at call {len(calls)}")' in log.read()


class FixedWidth(nn.Module):
    """Its forward assumes the convolution's 8 channels, so pruning them leaves a model that no longer
    runs; the second convolution is on no data path."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(1, 8, 3, padding=1)
        self.unused = nn.Conv2d(1, 8, 3)
        self.fc = nn.Linear(8, 2)

    def forward(self, x):
        return self.fc(self.conv(x).mean((2, 3)).reshape(-1, 8))


@pytest.mark.parametrize("entries,refusals", [
    ({"conv": "l1cprune"}, ["Recipe entry 'conv' (l1cprune) was refused and its layer is left as it was: "
                            "Convolution2D conv: the model no longer ran once pruned (RuntimeError: shape "
                            "'[-1, 8]' is invalid"]),
    ({"unused": "l2cprune", "conv": "l1cprune"},
     ["Recipe entry 'unused' (l2cprune) was refused and its layer is left as it was: Convolution2D unused: the "
      "layer is not on the model's data path", "Recipe entry 'conv' (l1cprune) was refused"]),
    # pruning the classifier would change the number of classes
    ({"fc": "l1cprune"}, ["Recipe entry 'fc' (l1cprune) was refused and its layer is left as it was: Linear fc: "
                          "its output channels are the model's outputs"]),
])
def test_each_refused_recipe_entry_is_named_with_its_reason(data, tmp_path, caplog, capsys, entries, refusals):
    layers = {name: {"operator": op, "params": {"ratio": 0.5}} for name, op in entries.items()}
    config = base_config(tmp_path, optimization="custom", custom_compression={"layers": layers})
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=8), data, FixedWidth(), config).run() is not None
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    said = [w for w in warnings if w.startswith("Recipe entry")]
    assert len(said) == len(refusals) and all(w.startswith(r) for w, r in zip(said, refusals)), warnings
    assert any(w.startswith("No layer of the model was replaced") for w in warnings)
    console = capsys.readouterr().out
    assert "Ooops" not in console and "Traceback" not in console


class Samples(torch.utils.data.Dataset):
    """A dataset of the caller's over (x, y) samples, spoilt as each case says."""

    def __init__(self, samples, spoil=None, extra=0, fail_after=None):
        self.samples, self.spoil, self.extra, self.fail_after, self.loaded = samples, spoil, extra, fail_after, 0

    def __len__(self):
        return len(self.samples) + self.extra

    def __getitem__(self, i):
        self.loaded += 1
        if self.fail_after is not None and self.loaded > self.fail_after:
            raise RuntimeError(f"corrupt sample {i}")
        x, y = self.samples[i]
        return (self.spoil(x), y) if self.spoil else (x, y)


TRAINING_DATA_MISTAKES = {
    "flat-inputs-for-a-cnn": (dict(spoil=lambda x: x.reshape(64)), False,
                              re.escape("The model fails on the first batch of the 'train' split: RuntimeError: Expected 3D "
                              "(unbatched) or 4D (batched) input to conv2d, but got input of size: [8, 64]")),
    "keys-the-forward-does-not-take": (dict(spoil=lambda x: {"foo": x}), False,
                                       re.escape("The model fails on the first batch of the 'train' split: TypeError: "
                                       "Sequential.forward() got an unexpected keyword argument 'foo'")),
    "length-beyond-the-samples": (dict(extra=1), False,
                                  re.escape("Data split 'train' counts 49 samples (the length of its dataset) but its last one, "
                                  "index 48, fails to load: IndexError: index 48 is out of bounds")),
    "samples-on-the-meta-device": (dict(spoil=lambda x: x.to("meta")), False,
                                   re.escape("Data split 'train' holds tensors on the meta device")),
    # past every sample the checks before the search load
    "a-sample-failing-once-training-started": (dict(fail_after=150), False,
                                               r"stopped at batch \d+ of epoch \d+: the 'train' split failed to give "
                                               r"that batch: RuntimeError: corrupt sample \d+\. Check"),
    # the cache's keys read every sample before any work
    "a-sample-failing-while-the-cache-reads-the-data": (dict(fail_after=30), True,
                                                        r"^Data split 'train' fails to load its samples, read whole for "
                                                        r"the cache's keys: RuntimeError: corrupt sample \d+\. Check"),
}


@pytest.mark.parametrize("mistake,cached,message", TRAINING_DATA_MISTAKES.values(), ids=TRAINING_DATA_MISTAKES.keys())
def test_a_mistake_in_the_training_data_ends_the_run_with_one_line(data, tmp_path, caplog, capsys, request, mistake,
                                                                   cached, message):
    if cached:
        request.getfixturevalue("cache")
    data["train"] = Samples(data["train"], **mistake)
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), base_config(tmp_path)).run() is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and re.search(message, errors[0]), errors
    console = capsys.readouterr().out
    assert "Ooops" not in console and "Traceback" not in console
    # Refused before any work unless the mistake shows only once training has started.
    profiled = any(r.getMessage().startswith("Reference Model") for r in caplog.records)
    assert profiled == ("stopped at batch" in message)


def failing_at_call(n):
    """A CNN whose forward fails at its call ``n``, counted over all its copies (a class of its own)."""

    class FailsLater(nn.Module):
        calls = 0

        def __init__(self):
            super().__init__()
            self.net = tiny_cnn()

        def forward(self, x):
            type(self).calls += 1
            if type(self).calls == n:
                raise RuntimeError("a state kept between calls ran out")
            return self.net(x)

    return FailsLater()


# The checks of each split's first batch (the default metric's and loss's), after earlier calls of the
# forward on batches of the same form ran: the data's form is not what to check.
@pytest.mark.parametrize("n", [5, 6])  # its first two calls trace it (torch.fx), on no batch
def test_a_forward_that_fails_after_earlier_calls_ran_is_said_to_be_the_forwards(data, tmp_path, caplog, n):
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=8), data, failing_at_call(n), base_config(tmp_path)).run() is None
    (error,) = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    call = re.search(r"^The model fails on the first batch of the '\w+' split, at call (\d+) of its forward on inputs of "
                     r"this form in the run's checks \(the (\d+) calls before it ran\): RuntimeError: a state kept "
                     r"between calls ran out\. A forward that fails after calls on the same form ran keeps something "
                     r"between calls", error)
    assert call and 1 < int(call.group(1)) <= n - 2 and int(call.group(2)) == int(call.group(1)) - 1, error
    assert "Check that the split's samples" not in error


class TuningLoop(ExternalTrainingLoop):
    def modify_args_for_finetuning(self, args):
        args["epochs"] = 1
        return args


def loop_raising_at(n):
    calls = []

    def train_function(native, args):
        calls.append(1)
        if len(calls) == n:
            raise RuntimeError(f"loop boom at call {n}")
        return native
    return TuningLoop(train_function, {"epochs": 1, "validation": True})


# Its calls in a run: the epoch tried before any work, the epoch timed for the estimate, then the
# search's fine-tunings and trainings.
@pytest.mark.parametrize("optimization,n,training", [
    ("latency", 2, "timing one epoch of the model 'Pruned Model'"),
    ("compression", 3, "a fine-tuning of the model 'Candidate'"),
    ("custom", 4, "a training of the model 'Candidate' (the loop's own epochs, validating)"),
])
def test_the_callers_loop_raising_later_ends_the_run_with_one_line(data, tmp_path, caplog, capsys, optimization, n,
                                                                   training):
    config = base_config(tmp_path, optimization=optimization, external_training_loop=loop_raising_at(n),
                         **(CUSTOM if optimization == "custom" else {}))
    caplog.set_level(logging.DEBUG)
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run() is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert errors == [f"'external_training_loop' raised at its {n}{'nd' if n == 2 else 'rd' if n == 3 else 'th'} "
                      f"call ({training}): RuntimeError: loop boom at call {n}"]
    console = capsys.readouterr().out
    assert "Ooops" not in console and "Traceback" not in console
    with open(logdesk.LOCAL_FILE_PATH) as log:
        assert 'raise RuntimeError(f"loop boom at call {n}")' in log.read()
    # the failure's manifest, as for any: the reference's files, the run not complete
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    assert manifest["complete"] is False
    assert sorted(f["file"] for f in manifest["files"]) == ["ref_model.onnx", "ref_model.pkl"]
