"""Common mistakes are refused with one message naming the cause, before the reference is profiled,
trained or exported."""
import collections
import copy
import decimal
import fractions
import logging
import os
import subprocess
import sys

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

import tarvelo.logdesk as logdesk
from tarvelo.core.kestrix.retune import PredefinedRetune, StandardRetune
from tarvelo.job import Job
from tarvelo.texceptions import TUserError
from tarvelo.training.external import ExternalTrainingLoop
from tarvelo_torch import TorchFramework
from tarvelo_torch.export import highest_opset
from tarvelo_torch.training import ClassificationLoss

from run_helpers import base_config, tiny_cnn
from shared_helpers import stream


class TextClassifier(nn.Module):
    """Embedding -> LSTM -> two Linear layers: the Linear layers are the first and last transformable."""

    def __init__(self):
        super().__init__()
        self.emb = nn.Embedding(50, 8)
        self.lstm = nn.LSTM(8, 16, batch_first=True)
        self.fc1 = nn.Linear(16, 16)
        self.fc2 = nn.Linear(16, 4)

    def forward(self, tokens):
        hidden, _ = self.lstm(self.emb(tokens))
        return self.fc2(torch.relu(self.fc1(hidden[:, -1])))


class LogitsAndFeatures(nn.Module):
    def __init__(self):
        super().__init__()
        self.net = tiny_cnn()

    def forward(self, x):
        logits = self.net(x)
        return logits, logits.detach()


class LogitsInADict(nn.Module):
    """Returns its logits in an OrderedDict, as model-output records of other libraries do."""

    def __init__(self):
        super().__init__()
        self.net = tiny_cnn()

    def forward(self, x):
        return collections.OrderedDict(logits=self.net(x))


class LogitsLoss:
    """A loss of the caller's that reads the logits of a (logits, features) output."""

    def __call__(self, native_model, batch, device):
        inputs, targets = batch
        return nn.functional.cross_entropy(native_model(inputs)[0], targets)


def tokens(n, seed):
    g = torch.Generator().manual_seed(seed)
    return TensorDataset(torch.randint(0, 50, (n, 6), generator=g), torch.randint(0, 4, (n,), generator=g))


def as_float64(split):
    return TensorDataset(split.tensors[0].double(), split.tensors[1])


def failing_metric(native_model, data_split, device=None):
    raise ValueError("boom in my metric")


def text_classifier(run):
    run["model"] = TextClassifier()
    run["data"] = {"train": tokens(32, 0), "test": tokens(16, 1)}


def float64_inputs(run):
    run["data"] = {name: as_float64(split) for name, split in run["data"].items()}


def float64_model(run):
    float64_inputs(run)
    run["model"] = run["model"].double()


def uint8_images(run):
    run["data"] = {name: TensorDataset((split.tensors[0] * 40 + 128).clamp(0, 255).to(torch.uint8), split.tensors[1])
                   for name, split in run["data"].items()}


def frozen_model(run):
    run["model"].requires_grad_(False)


def label_out_of_range(run):
    x, y = run["data"]["test"].tensors
    y = y.clone()
    y[-1] = 5  # in the last batch only: the first batch alone would not show it
    run["data"]["test"] = TensorDataset(x, y)


class Samples(torch.utils.data.Dataset):
    """A dataset of its own kind: its labels are only seen by loading its samples."""

    def __init__(self, split):
        self.split = split

    def __len__(self):
        return len(self.split)

    def __getitem__(self, i):
        return self.split[i]


def label_out_of_range_in_own_dataset(run):
    label_out_of_range(run)
    run["data"]["test"] = Samples(run["data"]["test"])


def empty_train(run):
    run["data"]["train"] = TensorDataset(torch.zeros(0, 1, 8, 8), torch.zeros(0, dtype=torch.long))


def float_labels(run):
    x, y = run["data"]["train"].tensors
    run["data"]["train"] = TensorDataset(x, y.float())


def nan_in_evaluation_data(run):
    x, y = run["data"]["test"].tensors
    x = x.clone()
    x[3, 0, 0, 0] = float("nan")
    run["data"]["test"] = TensorDataset(x, y)


def yaml_file(text):
    def make(run):
        path = run["root"] / "run.yaml"
        path.write_bytes(text) if isinstance(text, bytes) else path.write_text(text)
        run["config"] = str(path)
    return make


def missing_yaml(run):
    run["config"] = str(run["root"] / "nowhere.yaml")


def no_test_split(run):
    run["data"] = {"train": run["data"]["train"], "valid": run["data"]["test"]}


def half_model(run):
    run["model"] = run["model"].half()


def half_model_and_data(run):
    half_model(run)
    run["data"] = {name: TensorDataset(split.tensors[0].half(), split.tensors[1]) for name, split in run["data"].items()}


def adam_in_the_finetunings_of_a_float16_model(run):
    half_model_and_data(run)
    run["config"]["full_trainer"]["optimizer"] = {"name": "SGD", "lr": 0.01}
    run["config"]["retune"]["loop_params"]["optimizer"] = {"name": "Adam", "lr": 0.01}  # eps 1e-8 is 0 in float16


def settings(section, **entries):
    def set_them(run):
        config = run["config"]
        (config["full_trainer"] if section == "full_trainer" else config["retune"]["loop_params"]).update(entries)
    return set_them


class OutputsTargetsLoss(nn.Module):
    """A loss written for a plain loop: called with the outputs and the targets."""

    def forward(self, outputs, targets):
        return nn.functional.cross_entropy(outputs, targets)


def outputs_targets_metric(outputs, targets):
    return (outputs.argmax(1) == targets).float().mean()


# 48 training samples in batches of 8: 6 batches an epoch, 1 epoch in each training.
ONE_CYCLE = {"name": "OneCycleLR", "max_lr": 0.1, "total_steps": 5, "interval": "iteration"}
FINETUNINGS = ("The training loop settings in 'retune.loop_params' (the fine-tunings between operations: "
               "'full_trainer' with these in its place) failed the probe ")


class Scaled(nn.Module):
    """Keeps its output scale in __slots__, which nn.Module's copying leaves out."""
    __slots__ = ("scale",)

    def __init__(self):
        super().__init__()
        self.net = tiny_cnn()
        self.scale = 2.0

    def forward(self, x):
        return self.net(x) * self.scale


class ScaledCopyingSlots(Scaled):
    """The same, with a __deepcopy__ that carries the scale over."""
    __slots__ = ()

    def __deepcopy__(self, memo):
        twin = type(self).__new__(type(self))
        memo[id(self)] = twin
        twin.__dict__.update(copy.deepcopy(self.__dict__, memo))
        twin.scale = self.scale
        return twin


def recipe(**layers):
    return lambda run: run["config"].update(optimization="custom", custom_compression={"layers": layers})


def top(**entries):
    return lambda run: run["config"].update(entries)


def retune(**entries):
    return lambda run: run["config"]["retune"].update(entries)


def yaml_run(text):
    """A configuration file: the run's settings (its export root included) after `text`."""
    def make(run):
        settings = (f"delta: 5.0\nexport:\n  format: onnx\n  kwargs: {{root_path: '{run['config']['export']['kwargs']['root_path']}'}}\n"
                    "full_trainer: {epochs: 1, scheduler: null, optimizer: {name: Adam, lr: 0.01}}\n")
        yaml_file(settings + text)(run)
    return make


class OwnLoop(ExternalTrainingLoop):
    """The caller's loop as the docs show it, with a fine-tuning hook."""

    def modify_args_for_finetuning(self, args):
        args["epochs"] = 1
        return args


class HookWithoutArgs(ExternalTrainingLoop):
    def modify_args_for_finetuning(self):  # its args left out
        return {"epochs": 1, "validation": False}


class SaysItTunes(ExternalTrainingLoop):
    @classmethod
    def is_finetuning_enabled(cls):  # without a hook that makes a fine-tuning's arguments
        return True


def trained_in_place(native, args):
    return native


def one_parameter(native):
    return native


def three_parameters(native, args, lr):
    return native


def keyword_only(native, *, args):
    return native


def yields_the_model(native, args):
    yield native


async def awaits_the_model(native, args):
    return native


class YieldingLoop(ExternalTrainingLoop):
    def train(self, model, epochs=None, validation=True, finetuning=False):
        yield model


def to_double(native, args):
    return native.double()


def without_a_gpu(native, args):
    raise RuntimeError("CUDA error: no kernel image is available")


def caller_loop(train_function=trained_in_place, args=None, cls=OwnLoop):
    args = {"epochs": 1, "validation": True} if args is None else args
    return top(external_training_loop=cls(train_function, args))


class RunningLoader:
    """What a DataLoader whose worker processes run gives deepcopy."""

    def __deepcopy__(self, memo):
        raise NotImplementedError("_MultiProcessingDataLoaderIter cannot be pickled")


def weight_normed_recipe(operator):
    def spoil(run):
        run["model"][3] = torch.nn.utils.parametrizations.weight_norm(run["model"][3])
        recipe(**{"3": {"operator": operator}})(run)
    return spoil


# The newest opset onnx defines here, which torch.export writes.
HIGHEST = highest_opset()


CASES = {
    "nothing-to-optimize": (text_classifier, "Nothing to optimize: 'compression' changes convolutions (Tucker or CP "
                            "decomposition) and Linear layers (SVD), except the model's first and last transformable "
                            "layers. The model has Embedding: 1, LSTM: 1, Linear: 2. Its first and last transformable "
                            "layers (convolutions or Linear), 'fc1' (Linear) and 'fc2' (Linear), are kept as they are, "
                            "which leaves none."),
    "tuple-output": (lambda run: run.update(model=LogitsAndFeatures()),
                     "The model returns a tuple, but the default classification metric and loss need a logits tensor "
                     "of shape (batch, classes). Give the Job an eval_func and a loss_function_cls that read your "
                     "model's output (they accept any output)"),
    "tuple-output-own-loss": (lambda run: (run.update(model=LogitsAndFeatures()),
                                           run["kwargs"].update(loss_function_cls=LogitsLoss)),
                              "The model returns a tuple, but the default classification metric needs a logits "
                              "tensor of shape (batch, classes). Give the Job an eval_func that reads your model's "
                              "output (it accepts any output)"),
    "ordered-dict-output": (lambda run: run.update(model=LogitsInADict()),
                            "The model returns an OrderedDict, but the default classification metric and loss need "
                            "a logits tensor"),
    "float64-inputs": (float64_inputs, "Data split 'train' holds torch.float64 inputs but the model's weights are "
                                       "torch.float32"),
    "uint8-images": (uint8_images, "Data split 'train' holds torch.uint8 inputs but the model's weights are "
                                   "torch.float32, and the model computes with them as numbers"),
    "tensors-tuple-as-split": (lambda run: run["data"].update(train=run["data"]["train"].tensors),
                               "Data split 'train' is a tuple of 2 tensors, not a dataset of samples: wrap them in a "
                               "TensorDataset"),
    "frozen-model": (frozen_model, "The model has no trainable parameters (every parameter has "
                                   "requires_grad=False), so no training can fine-tune it"),
    "float64-model-onnx": (float64_model, "The model's weights are torch.float64, which onnxruntime cannot run"),
    "label-out-of-range": (label_out_of_range, "Data split 'test' holds the label 5, but the model gives 2 outputs "
                                               "(classes 0 to 1)"),
    "label-out-of-range-own-dataset": (label_out_of_range_in_own_dataset,
                                       "The evaluation function classification_accuracy failed on the reference "
                                       "model and the 'test' split: ValueError: label 5 is outside the model's 2 "
                                       "classes (0 to 1)"),
    "empty-train-split": (empty_train, "Data split 'train' is empty"),
    # taken at the length the loader read from the stream: the report and a metric dividing by
    # dataset_size named 60 samples
    "stream-overstating-its-length": (
        lambda run: run["data"].update(train=DataLoader(stream(run["data"]["train"], 60), batch_size=8)),
        "Data split 'train' counts 60 samples (the length of its IterableDataset) but yields 48. Make the "
        "dataset's length the number of samples it yields, or leave its __len__ out"),
    "stream-understating-its-length": (lambda run: run["data"].update(test=stream(run["data"]["test"], 20)),
                                       "Data split 'test' counts 20 samples (the length of its IterableDataset) but "
                                       "yields 24"),
    "drop-last-of-a-split-smaller-than-a-batch": (
        lambda run: run["data"].update(train=DataLoader(run["data"]["train"], batch_size=64, drop_last=True)),
        "Data split 'train' yields no batch: its 48 samples are fewer than one batch of 64, and drop_last=True drops "
        "the last, incomplete batch: set drop_last=False or a batch size of at most 48"),
    "float-labels": (float_labels,
                     "Data split 'train' holds targets of torch.float32 and shape (8,), but the default "
                     "classification loss needs class indices"),
    "nan-in-evaluation-data": (nan_in_evaluation_data, "The evaluation of the reference model gave accuracy = nan on "
                                                       "the 'test' split"),
    "malformed-yaml": (yaml_file("delta: 1\nexport: {format: onnx\n  kwargs: 3\n"),
                       "run.yaml' is not valid YAML: line 3, column 9: expected ',' or '}', but got ':'"),
    "binary-file-as-yaml": (yaml_file(b"delta: 1\n\xff\xfe\x00"), "run.yaml' is not valid YAML: position 9: "
                                                                   "unacceptable character #x00ff (invalid start byte)"),
    "missing-yaml": (missing_yaml, "nowhere.yaml' cannot be read: No such file or directory"),
    "failing-eval-func": (lambda run: run["kwargs"].update(eval_func=failing_metric),
                          "The evaluation function failing_metric failed on the reference model and the 'test' split: "
                          "ValueError: boom in my metric"),
    "missing-eval-split": (no_test_split, "Specified 'eval_split' test keyword should be present in data_split; the "
                                          "data splits given are 'train', 'valid': give the data a 'test' split to "
                                          "evaluate on, or set 'full_trainer.eval_split' to the name of one of them"),
    "float16-model-float32-data": (half_model, "Data split 'train' holds torch.float32 inputs but the model's weights "
                                               "are torch.float16: convert the data or the model so that both have "
                                               "one type (for example `.half()` on the input tensors, or "
                                               "`model.float()`)"),
    "metric-of-outputs-and-targets": (lambda run: run["kwargs"].update(eval_func=outputs_targets_metric),
                                      "The evaluation function outputs_targets_metric failed on the reference model "
                                      "and the 'test' split: TypeError: outputs_targets_metric() got an unexpected "
                                      "keyword argument 'device'; it is called as eval_func(native_model, data_split, "
                                      "device=...) and returns a number, or a dict holding 'full_trainer.eval_key' "
                                      "with a number"),
    "loss-of-outputs-and-targets": (lambda run: run["kwargs"].update(loss_function_cls=OutputsTargetsLoss),
                                    "The training loop settings in 'full_trainer' failed the probe Loss (two training "
                                    "steps with the loss, with plain SGD): TypeError: "),
    "float16-adam-eps-in-the-finetunings": (adam_in_the_finetunings_of_a_float16_model, FINETUNINGS +
                                            "Optimizer (two training steps with the loss and the optimizer): "
                                            "ValueError: The optimizer Adam's eps 1e-08 is 0 in torch.float16"),
    # torch takes an eps of 0: it was profiled and exported, then trained to NaN
    "adam-eps-0": (settings("full_trainer", optimizer={"name": "Adam", "lr": 0.001, "eps": 0.0}),
                   "'full_trainer.optimizer': Adam's 'eps' is 0, which its steps divide by wherever a gradient is 0"),
    "adam-eps-0-in-the-finetunings-of-a-float16-model": (
        lambda run: (half_model_and_data(run),
                     settings("retune", optimizer={"name": "Adam", "lr": 0.001, "eps": 0})(run)),
        "'retune.loop_params.optimizer': Adam's 'eps' is 0"),
    "plateau-stepped-per-epoch-in-the-finetunings": (
        settings("retune", scheduler={"name": "ReduceLROnPlateau", "interval": "epoch"}),
        FINETUNINGS + "Scheduler (two training steps with the loss, the optimizer and the scheduler): TypeError: "
                      "ReduceLROnPlateau.step() missing 1 required positional argument: 'metrics'"),
    "lbfgs-in-the-finetunings": (settings("retune", optimizer={"name": "LBFGS", "lr": 0.01}),
                                 FINETUNINGS + "Optimizer (two training steps with the loss and the optimizer): "
                                               "TypeError: LBFGS.step() missing 1 required positional argument: "
                                               "'closure'"),
    "differentiable-optimizer-in-the-finetunings": (
        settings("retune", optimizer={"name": "Adam", "lr": 0.01, "differentiable": True}),
        FINETUNINGS + "Optimizer (two training steps with the loss and the optimizer): RuntimeError: "),
    "one-cycle-shorter-than-the-training": (settings("full_trainer", scheduler=ONE_CYCLE),
                                            "'full_trainer.scheduler': OneCycleLR takes 5 steps ('total_steps' 5) but "
                                            "the training steps it 6 times (1 epoch of 6 batches, stepped after every "
                                            "batch) and fails at the step past them: give it a 'total_steps' of 6"),
    "scheduler-without-interval": (settings("full_trainer", scheduler={"name": "StepLR", "step_size": 1}),
                                   "'full_trainer.scheduler' needs an 'interval', when it steps: 'epoch', "
                                   "'iteration' or 'eval' (for example {\"name\": \"StepLR\", \"interval\": "
                                   "\"epoch\", ...}), or set it to None for a constant rate"),
    "scheduler-without-interval-in-the-finetunings": (settings("retune", scheduler={"name": "StepLR", "step_size": 1}),
                                                      "'retune.loop_params.scheduler' needs an 'interval'"),
    "slots-deepcopy-drops": (lambda run: run.update(model=Scaled()),
                             "The model cannot be copied, and a run works on copies of it: copy.deepcopy of the "
                             "model's root module (Scaled) gives a copy without its __slots__ value 'scale', as "
                             "nn.Module copies only the instance __dict__"),
    "one-cycle-shorter-than-the-finetunings": (settings("retune", scheduler=ONE_CYCLE),
                                               "'retune.loop_params.scheduler': OneCycleLR takes 5 steps ('total_steps' "
                                               "5) but each fine-tuning steps it 6 times"),
    "recipe-unknown-operator": (recipe(**{"3": {"operator": "tuker"}}),
                                "Recipe entry '3' (tuker): unknown operator 'tuker'; a recipe names one of lsq, "
                                "l1cprune, l2cprune, rcprune, sprune, abscale, slicing, svd, cp, tucker"),
    "recipe-unknown-layer": (recipe(**{"30": {"operator": "tucker"}}),
                             "Recipe entry '30' (tucker) names no layer of the model: the nearest layer names are "
                             "'3', '0'"),
    # a YAML key written without quotes ("3:") is a number
    "recipe-layer-named-by-a-number": (top(optimization="custom", custom_compression={"layers": {3: {"precision": 8}}}),
                                       "Recipe entry 3 names its layer by 3, not the text '3': layer names are texts "
                                       "(in a YAML file, quote it)"),
    "recipe-unknown-layer-far-from-any": (recipe(**{"features.conv": {"operator": "tucker"}}),
                                          "Recipe entry 'features.conv' (tucker) names no layer of the model: the "
                                          "model's 4 layers are named by their module paths: '0', '1', '3', '7'"),
    # the fine-tuning policy's keywords: crashed after the reference's files were written
    "retune-keyword-unknown": (retune(kwargs={"nonsense": 1}),
                               "'retune.kwargs' does not fit the fine-tuning policy LayerSizeRetune "
                               "(got an unexpected keyword argument 'nonsense'): it takes 'threshold'"),
    "retune-keyword-of-another-policy": (lambda run: (top(optimization="latency")(run),
                                                      retune(type=StandardRetune, kwargs={"threshold": 0.5})(run)),
                                         "'retune.kwargs' does not fit the fine-tuning policy StandardRetune "
                                         "(got an unexpected keyword argument 'threshold'): it takes "
                                         "no keywords"),
    "retune-keyword-missing": (retune(type=PredefinedRetune),
                               "'retune.kwargs' does not fit the fine-tuning policy PredefinedRetune "
                               "(missing a required argument: 'ft_rounds'): it takes 'ft_rounds'"),
    "retune-type-no-policy": (retune(type=dict), "'retune.type' is <class 'dict'>: expected a fine-tuning policy class "
                                                 "(a subclass of Retune), the name of one of the engine's policies "
                                                 "(NoneRetune, StandardRetune, LastTuckerEveryCPRetune, "
                                                 "LayerSizeRetune, PredefinedRetune) or None"),
    # the caller's own loop: its hooks and what it returns
    "loop-hook-without-its-args": (caller_loop(cls=HookWithoutArgs),
                                   "'external_training_loop': its modify_args_for_finetuning() cannot take the "
                                   "engine's call modify_args_for_finetuning(args) (too many positional arguments)"),
    "loop-fine-tuning-without-its-hook": (caller_loop(cls=SaysItTunes),
                                          "'external_training_loop': its is_finetuning_enabled() says it fine-tunes, "
                                          "but it has no modify_args_for_finetuning of its own"),
    "loop-returns-another-module": (caller_loop(lambda native, args: nn.Linear(3, 3)),
                                    "'external_training_loop' returned a Linear when handed the model"),
    "loop-returns-none": (caller_loop(lambda native, args: None), "'external_training_loop' returned None when "
                                                                  "handed the model"),
    "loop-train-function-of-one-parameter": (caller_loop(one_parameter),
                                             "'external_training_loop': its train_function(native) cannot take the "
                                             "engine's call train_function(model, args) (too many positional "
                                             "arguments)"),
    "loop-train-function-of-three-parameters": (caller_loop(three_parameters),
                                                "'external_training_loop': its train_function(native, args, lr) cannot "
                                                "take the engine's call train_function(model, args) (missing a "
                                                "required argument: 'lr')"),
    "loop-train-function-keyword-only": (caller_loop(keyword_only), "its train_function(native, *, args) cannot take "
                                                                    "the engine's call"),
    "loop-train-function-a-generator": (caller_loop(yields_the_model),
                                        "'external_training_loop': its train_function yields_the_model is a generator "
                                        "function: calling it gives a generator, not the trained model"),
    "loop-train-function-async": (caller_loop(awaits_the_model),
                                  "'external_training_loop': its train_function awaits_the_model is a coroutine "
                                  "function: calling it gives a coroutine, not the trained model"),
    "loop-own-train-a-generator": (caller_loop(cls=YieldingLoop), "'external_training_loop': its train "
                                                                  "YieldingLoop.train is a generator function"),
    "loop-returns-double-weights": (caller_loop(to_double),
                                    "'external_training_loop' returned the model 'Reference Model' with its tensors "
                                    "converted ('0.weight' is float64 on cpu where it was handed float32 on cpu, and "
                                    "9 more): it must return them"),
    "loop-raising-at-its-first-call": (caller_loop(without_a_gpu),
                                       "'external_training_loop' raised at its 1st call (a training of the model "
                                       "'Reference Model' (1 epoch, validating)): RuntimeError: CUDA error: no kernel "
                                       "image is available"),
    "loop-train-function-a-text": (caller_loop("train.py"), "'external_training_loop': its train_function is a str: "
                                                            "expected a function trained = train_function(model, "
                                                            "args)"),
    "loop-train-args-holding-what-cannot-be-copied": (
        caller_loop(args={"epochs": 1, "validation": True, "loader": RunningLoader()}),
        "'external_training_loop': its copy_args fails on train_args['loader'] (a RunningLoader), as train_args is "
        "deep-copied before each training: hand it before its worker processes start"),
    "loop-train-args-a-list": (caller_loop(args=[1, True]), "'external_training_loop': its train_args is a list: "
                                                            "expected a dict or an argparse.Namespace"),
    # a YAML key written twice kept its last value without a word
    "yaml-key-twice": (yaml_run("delta: 1.0\n"), "run.yaml' is refused: the key 'delta' is written twice, on lines 1 "
                                                  "and 6, and a YAML reader keeps the later value without a word"),
    "yaml-nested-key-twice": (yaml_run("retune:\n  loop_params: {epochs: 1, epochs: 2}\n"),
                              "the key 'retune.loop_params.epochs' is written twice, on lines 7 and 7"),
    "yaml-section-twice": (yaml_run("export:\n  format: jit\n"), "the key 'export' is written twice, on lines 2 "
                                                                   "and 6"),
    "yaml-empty": (yaml_file("# settings to come\n"), "run.yaml' is empty (or holds only comments): it must hold a "
                                                       "mapping of settings"),
    "yaml-a-list": (yaml_file("- delta: 1.0\n"), "run.yaml' holds a list of 1 entry, not a mapping of settings"),
    # a document of null is no empty file
    "yaml-null": (yaml_file("null\n"), "run.yaml' holds only null, not a mapping of settings such as 'delta: 1.0'"),
    "yaml-a-number": (yaml_file("1.0\n"), "run.yaml' holds only the number 1.0, not a mapping of settings"),
    "yaml-a-text": (yaml_file("delta 1.0\n"), "run.yaml' holds only the text 'delta 1.0', not a mapping of settings"),
    "yaml-true": (yaml_file("true\n"), "run.yaml' holds only true, not a mapping of settings"),
    # values no row takes
    "root-path-empty": (lambda run: run["config"]["export"]["kwargs"].update(root_path=""),
                        "'export.kwargs.root_path' is '': expected a path (a non-empty text"),
    "pattern-of-no-token": (top(bsd={"layer_getter_pattern": "_"}),
                            "'bsd.layer_getter_pattern' is '_': expected a layer-getter pattern (one or more tokens"),
    "ema-keyword-misspelt": (settings("full_trainer", ema={"decai": 0.9}),
                             "Unknown configuration key 'full_trainer.ema.decai'; did you mean "
                             "'full_trainer.ema.decay'?"),
    "device-of-no-kind": (settings("full_trainer", device="tpu"),
                          "'full_trainer.device' is 'tpu': expected 'cpu' or 'gpu' (in any case) or a Device (did "
                          "you mean 'gpu'?)"),
    "recipe-on-a-weight-normed-layer": (weight_normed_recipe("tucker"), "Recipe entry '3' (tucker) names a layer "
                                        "of class ParametrizedConv2d, which no operator changes: the engine carries "
                                        "it as it is"),
    "recipe-pruning-a-weight-normed-layer": (weight_normed_recipe("l1cprune"), "Recipe entry '3' (l1cprune) names a "
                                             "layer of class ParametrizedConv2d, which no operator changes"),
    # values as YAML 1.1 wrote them, which YAML 1.2 reads as texts: refused saying how to write them
    "yaml-number-with-underscores": (yaml_run("retune:\n  loop_params: {epochs: 1_000}\n"),
                                     "'retune.loop_params.epochs' is '1_000': expected an integer from 1 to 2**63-1; "
                                     "write the number itself, not a text: in a YAML file without quotes, as 10, "
                                     "0.001, 1e-3, 0x1F or 0o17"),
    "yaml-sexagesimal": (yaml_run("retune:\n  loop_params: {epochs: '1:30'}\n"), "'retune.loop_params.epochs' is '1:30'"),
    "yaml-yes": (yaml_run("deepsearch: yes\n"), "'deepsearch' is 'yes': expected true or false; a YAML file writes "
                                                "true or false without quotes (yes, no, on and off are texts)"),
    # numbers of other types, named as the numbers they are
    "delta-decimal-nan": (top(delta=decimal.Decimal("NaN")), "'delta' is nan: expected a finite number >= 0"),
    "lr-float32-inf": (settings("full_trainer", optimizer={"name": "Adam", "lr": np.float32("inf")}),
                       "'full_trainer.optimizer.lr' is inf: expected a finite number > 0"),
    "epochs-int64-zero": (settings("full_trainer", epochs=np.int64(0)), "'full_trainer.epochs' is 0: expected an "
                                                                         "integer from 1 to 2**63-1"),
    "high-ratio-fraction-above-1": (top(optimization="latency", bspu={"steps": 1, "high_ratio": fractions.Fraction(3, 2)}),
                                    "'bspu.high_ratio' is 1.5: expected a finite number from 0 to 1"),
    # an opset no exporter writes (the files were written at opset 18, said only in the log)
    "onnx-opset-5": (top(onnx_opset_version=5), "The onnx export option 'opset_version' (top-level "
                                                f"'onnx_opset_version') is 5: the onnx files are written at opsets 7 to "
                                                f"{HIGHEST} (the tracing exporter writes 7 to 23, torch.export 18 to "
                                                f"{HIGHEST})"),
    "onnx-opset-5-among-formats": (lambda run: run["config"]["export"].update(format=["native", "onnx"], kwargs={
        **run["config"]["export"]["kwargs"], "opset_version": 5}), "'opset_version' (top-level 'onnx_opset_version') is 5"),
    "onnx-opset-beyond": (lambda run: run["config"]["export"]["kwargs"].update(opset_version=29),
                          "'opset_version' (top-level 'onnx_opset_version') is 29: the onnx files are written at opsets"),
    # an export batch beyond the machine's memory (which the system killed the run for), weighed on two
    # small ones (tests/run/test_batch_memory.py: under a limit the test sets)
    "export-batch-beyond-memory": (lambda run: run["config"]["export"]["kwargs"].update(batch_size=2**31 - 1),
                                   "'export.kwargs.batch_size' is 2147483647: the exports' sample batch of that many "
                                   "samples needs up to about "),
}

# Recipe entries the entry's operator refuses (its values, or the layer it is given), on tiny_cnn:
# 0 conv, 1 batch norm, 2 ReLU, 3 conv 8->8, 4 ReLU, 5 pooling, 6 flatten, 7 Linear.
REFUSED_ENTRIES = {
    "tucker-rank-text": ("3", {"operator": "tucker", "params": {"rank": "abc"}},
                         "Recipe entry '3' (tucker): rank must be a positive integer or a pair of positive integers, "
                         "got 'abc'"),
    # was applied with ranks counted from the end of the weight dimensions, and the run reported success
    "tucker-rank-negative": ("3", {"operator": "tucker", "params": {"rank": -3}},
                             "Recipe entry '3' (tucker): rank must be a positive integer or a pair of positive "
                             "integers, got -3"),
    "tucker-on-linear": ("7", {"operator": "tucker", "params": {"rank": [4, 4]}},
                         "Recipe entry '7' (tucker): tucker decomposes convolutions, not Linear"),
    "svd-on-convolution": ("3", {"operator": "svd", "params": {"rank": 4}},
                           "Recipe entry '3' (svd): svd decomposes Linear layers, not Conv2d"),
    "slicing-a-plain-convolution": ("3", {"operator": "slicing"},
                                    "Recipe entry '3' (slicing): slicing re-ranks a block an earlier decomposition "
                                    "made"),
    "abscale-without-alpha": ("3", {"operator": "abscale"}, "Recipe entry '3' (abscale): abscale needs 'alpha'"),
    "identity": ("3", {"operator": "identity"}, "Recipe entry '3' (identity): operator 'identity' cannot be named in "
                                                "a recipe"),
    "pruning-ratio-above-1": ("3", {"operator": "l1cprune", "params": {"ratio": 1.5}},
                              "Recipe entry '3' (l1cprune): pruning ratio must be a number from 0 to 1, got 1.5"),
    "pruning-a-batch-norm": ("1", {"operator": "l1cprune"}, "Recipe entry '1' (l1cprune): l1cprune removes output "
                                                            "channels of convolutions and Linear layers, not "
                                                            "BatchNorm2d"),
    "lsq-one-bit": ("3", {"operator": "lsq", "params": {"wbits": 1}}, "Recipe entry '3' (lsq): wbits must be an "
                                                                      "integer from 2 to 16, got 1"),
    "precision-4": ("3", {"precision": 4}, "Recipe entry '3': precision 4 is not accepted; 'precision' takes 32 "
                                           "(full precision), 8 or 2 (bits of LSQ quantization)"),
    "misspelt-parameter": ("3", {"operator": "tucker", "params": {"rnk": 4}},
                           "Recipe entry '3' (tucker): unknown parameter 'rnk'; tucker takes rank, "
                           "strictly_size_decreasing, init_method, remove_pointwise, raise_scipy"),
    "a-relu": ("2", {"operator": "tucker"}, "Recipe entry '2' (tucker) names a module of class ReLU, which the "
                                            "engine's layer model does not carry"),
    "a-flatten": ("6", {"operator": "tucker"}, "Recipe entry '6' (tucker) names a module of class Flatten, which the "
                                               "engine's layer model does not carry"),
}
CASES.update({"recipe-" + case: (recipe(**{name: entry}), message)
              for case, (name, entry, message) in REFUSED_ENTRIES.items()})


def quantization_recipe(**layers):
    return lambda run: run["config"].update(optimization="quantization", custom_compression={"layers": layers})


# A "quantization" run whose recipe quantizes no layer: its model closed the run as a successful
# quantization with no quantized layer.
CASES.update({
    "quantization-recipe-of-a-decomposition": (
        quantization_recipe(**{"3": {"operator": "tucker", "params": {"rank": [4, 4]}}}),
        "'optimization' is 'quantization', but its recipe 'custom_compression.layers' takes the place of the "
        "quantization rules and quantizes no layer (it applies 'tucker' to '3'): set 'optimization' to 'custom' to "
        "apply the recipe as it is, give the layers to quantize a 'precision' of 2 or 8 (or the operator 'lsq'), or "
        "leave 'layers' out for the quantization rules"),
    "quantization-recipe-at-full-precision": (
        quantization_recipe(**{"3": {"precision": 32}, "7": {}}),
        "quantizes no layer (it changes none): set 'optimization' to 'custom'"),
})


class TakesKeywords(nn.Module):
    """tiny_cnn behind a forward that takes its input through **kwargs, fed dict batches."""

    def __init__(self):
        super().__init__()
        self.net = tiny_cnn()

    def forward(self, **inputs):
        return self.net(inputs["x"])


class AsDicts(Samples):
    """The split's samples with their inputs as a dict."""

    def __getitem__(self, i):
        x, y = self.split[i]
        return {"x": x}, y


class NamesSomeKeywords(nn.Module):
    """tiny_cnn behind a forward that names its input after a parameter the data leaves out, and takes
    the rest through **kwargs."""

    def __init__(self):
        super().__init__()
        self.net = tiny_cnn()

    def forward(self, mask=None, x=None, **kwargs):
        return self.net(x + kwargs["shift"])


class AsDictsWithShift(AsDicts):
    def __getitem__(self, i):
        inputs, y = super().__getitem__(i)
        return {**inputs, "shift": torch.zeros(())}, y


def keyword_forward(formats=None, model=TakesKeywords, dicts=AsDicts):
    def spoil(run):
        run["model"] = model()
        run["data"] = {name: dicts(split) for name, split in run["data"].items()}
        if formats is not None:
            run["config"]["export"]["format"] = formats
    return spoil


# A forward that takes its inputs through **kwargs failed the reference's export after the probes with
# torch's words only ("keyword-only inputs ['x'] cannot be passed by position").
CASES.update({
    "kwargs-forward-exported-to-onnx": (
        keyword_forward(),
        'The export format "onnx" cannot take this model: the inputs [\'x\'] of the \'train\' split reach the '
        'forward by keyword only (a `**kwargs` forward), and "onnx" calls the exported model with its inputs by '
        'position. Set \'export\' \'format\' to "native", which runs the same model to the end, or give the forward '
        'a parameter per input (def forward(self, x))'),
    "kwargs-forward-traced-to-jit": (keyword_forward(["native", "jit"]),
                                     'The export format "jit" cannot take this model'),
    # the input a parameter names is passed by position: only the one **kwargs collects is named
    "kwargs-forward-collecting-one-input": (
        keyword_forward(model=NamesSomeKeywords, dicts=AsDictsWithShift),
        "the inputs ['shift'] of the 'train' split reach the forward by keyword only (a `**kwargs` forward)"),
})


def custom_task(full_trainer=False):
    """A "__custom__" task, which has no training defaults, with the caller's metric and loss; with
    ``full_trainer``, every setting of the final training given and the fine-tunings' epochs left out."""
    def spoil(run):
        run["config"]["task_type"] = "__custom__"
        run["kwargs"].update(eval_func=TorchFramework.get_accuracy, loss_function_cls=ClassificationLoss)
        if full_trainer:
            run["config"]["full_trainer"].update(eval_freq=1, eval_skip=0, eval_key="accuracy",
                                                 early_stopping_patience=1)
            del run["config"]["retune"]["loop_params"]["epochs"]
    return spoil


# The keys without a value were named as a Python set, in an order that changed from run to run.
CASES.update({
    "custom-task-without-its-training-keys": (
        custom_task(), "Keys from 'full_trainer' ('early_stopping_patience', 'eval_freq', 'eval_key', 'eval_skip') "
                       "are undefined and need values: task_type '__custom__' has no default for them; give each a "
                       "value"),
    "custom-task-with-a-finetuning-key-left-undefined": (
        custom_task(full_trainer=True),
        "Key from 'retune.loop_params' ('epochs') is undefined and needs a value: task_type '__custom__' has no "
        "default for it; give it a value"),
})


@pytest.mark.parametrize("spoil,message", CASES.values(), ids=CASES.keys())
def test_a_mistake_is_named_before_any_work(data, tmp_path, caplog, capsys, monkeypatch, spoil, message):
    monkeypatch.chdir(tmp_path)  # a run that wrongly went ahead writes nothing into the tree
    root = tmp_path / "exports" / "run"  # made by the run
    run = {"root": tmp_path, "model": tiny_cnn(), "data": data,
           "config": base_config(root), "kwargs": {}}
    spoil(run)
    caplog.set_level(logging.DEBUG)
    assert Job(TorchFramework(batch_size=8), run["data"], run["model"], run["config"], **run["kwargs"]).run() is None

    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and message in errors[0], errors
    # Nothing profiled, trained or exported, and the export root the run made is gone again.
    assert not (tmp_path / "exports").exists()
    assert not any(r.getMessage().startswith(("Reference Model", "Target ")) for r in caplog.records)
    console = capsys.readouterr().out
    assert console.count(message) == 1 and "Traceback" not in console


# A name, None or the class in place of the adaptor surfaced later as an attribute error of the engine's.
@pytest.mark.parametrize("framework,said", [
    (None, "is None: expected the adaptor of the model's framework, an instance of tarvelo.framework.Framework such "
           "as tarvelo_torch.TorchFramework()"),
    ("torch", "is a str: expected the adaptor"),
    (TorchFramework, "is the class TorchFramework: build it first (TorchFramework())"),
], ids=["none", "a-name", "the-class"])
def test_a_framework_argument_that_is_no_adaptor_is_named_by_the_call(data, tmp_path, framework, said):
    with pytest.raises(TypeError) as job:
        Job(framework, data, tiny_cnn(), base_config(tmp_path))
    with pytest.raises(TypeError) as reload:
        Job.load_from_pickle(framework, str(tmp_path / "opt_model.pkl"), tiny_cnn())
    assert str(job.value).startswith("Job() argument 'framework' ") and said in str(job.value)
    assert str(reload.value).startswith("load_from_pickle() argument 'framework' ") and said in str(reload.value)
    assert list(tmp_path.iterdir()) == []


def test_a_recipe_the_operators_take_runs_and_names_a_lowered_rank_once(data, tmp_path, caplog, capsys):
    layers = {"3": {"operator": "tucker", "params": {"rank": [500, 4]}}, "7": {"operator": "svd", "params": {"rank": 1}}}
    config = base_config(tmp_path, optimization="custom", custom_compression={"layers": layers})
    caplog.set_level(logging.INFO)
    native = Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run()
    assert native is not None and [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []
    said = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and "Recipe entry" in r.getMessage()]
    assert said == ["Recipe entry '3' (tucker): rank [500, 4] is above the layer's 8 input and 8 output channels: "
                    "the rank used is (8, 4)"]
    # the rank used: 8 outputs of the core, 4 inputs to it
    assert [m.out_channels for m in native[3]] == [4, 8, 8] and [m.out_features for m in native[7]] == [1, 1, 2]
    assert (tmp_path / "opt_model.onnx").exists() and "Ooops" not in capsys.readouterr().out


@pytest.mark.parametrize("layers,line,layer_class", [
    ({"3": {"operator": "tucker", "params": {"rank": [4, 4]}, "precision": 8}},
     "Recipe entry '3' gives 'precision': 8 and the operator 'tucker' with 'params': the precision decides (8-bit "
     "LSQ quantization), and the operator and its params are dropped", "LSQConv2d"),
    ({"3": {"precision": 32, "operator": "svd"}, "7": {"operator": "svd", "params": {"rank": 1}}},
     "Recipe entry '3' gives 'precision': 32 and the operator 'svd': the precision decides (full precision: the "
     "layer is left as it is), and the operator is dropped", "Conv2d"),
], ids=["8-bit-over-tucker", "full-precision-over-svd"])
def test_an_entry_with_a_precision_and_an_operator_says_what_it_drops_before_any_work(data, tmp_path, caplog, layers,
                                                                                     line, layer_class):
    config = base_config(tmp_path, optimization="custom", custom_compression={"layers": layers})
    caplog.set_level(logging.INFO)
    native = Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run(dryrun=True)
    messages = [r.getMessage() for r in caplog.records]
    assert [m for m in messages if m.startswith("Recipe entry")] == [line]
    assert messages.index(line) < next(i for i, m in enumerate(messages) if m.startswith("Reference Model"))
    # converted by its precision alone: no decomposition of the layer
    assert type(native[3]).__name__ == layer_class


class InterruptedWhenRead:
    """A recipe value whose reading is interrupted (Ctrl-C while the recipe is checked)."""

    def __array__(self, *args, **kwargs):
        raise KeyboardInterrupt


def test_an_interruption_while_a_recipe_is_checked_stops_the_run_rather_than_refusing_the_entry(data, tmp_path, caplog):
    layers = {"3": {"operator": "abscale", "params": {"alpha": InterruptedWhenRead()}}}
    config = base_config(tmp_path, optimization="custom", custom_compression={"layers": layers})
    caplog.set_level(logging.INFO)
    with pytest.raises(SystemExit):
        Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run()
    assert not any("Recipe entry" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize("existing", ["exports/run", "exports"])
def test_a_refused_run_removes_only_the_directories_it_made(data, tmp_path, existing):
    (tmp_path / existing).mkdir(parents=True)
    model = tiny_cnn().requires_grad_(False)
    config = base_config(tmp_path / "exports" / "run")
    assert Job(TorchFramework(batch_size=8), data, model,
               config).run() is None
    assert (tmp_path / existing).is_dir() and (tmp_path / "exports" / "run").exists() == (existing == "exports/run")


def test_a_gpu_on_a_machine_without_cuda_is_refused_in_one_line(tmp_path, data, monkeypatch, caplog, capsys):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    caplog.set_level(logging.DEBUG)
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), base_config(tmp_path, device="gpu")).run() is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert errors == ["device 'gpu' requested but CUDA is not available: set the configuration's 'device' to 'cpu', "
                      "or run where torch sees a CUDA device"]
    assert os.listdir(tmp_path) == [] and "Traceback" not in capsys.readouterr().out


def test_the_traceback_of_a_failing_eval_func_goes_to_the_log_file_only(tmp_path, data, capsys):
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), base_config(tmp_path),
               eval_func=failing_metric).run() is None
    with open(logdesk.LOCAL_FILE_PATH) as log:
        text = log.read()
    assert "Traceback" in text and 'raise ValueError("boom in my metric")' in text
    assert "Traceback" not in capsys.readouterr().out


class TokensGRU(nn.Module):
    def __init__(self):
        super().__init__()
        self.emb = nn.Embedding(10, 4)
        self.gru = nn.GRU(4, 4, batch_first=True)

    def forward(self, x):
        return self.gru(self.emb(x))[0][:, -1]


@pytest.mark.parametrize("model_dtype,input_dtype,formats,make", [
    (torch.float64, torch.float64, ("native", "jit"), lambda: nn.Linear(4, 2)),
    (torch.float32, torch.int64, ("onnx",), lambda: nn.Sequential(nn.Embedding(10, 4))),  # token ids
    (torch.float32, torch.int32, ("onnx",), TokensGRU),
    (torch.float32, torch.uint8, ("onnx",), TokensGRU),
])
def test_inputs_that_fit_the_model_pass(model_dtype, input_dtype, formats, make):
    from tarvelo_torch.data import check_inputs_fit_model, make_data_splits
    x = torch.ones(8, 4).to(input_dtype)
    splits = make_data_splits(TensorDataset(x, torch.zeros(8, dtype=torch.long)), batch_size=4)
    check_inputs_fit_model(make().to(model_dtype), splits, formats)


class IdsAndImage(nn.Module):
    def __init__(self):
        super().__init__()
        self.emb = nn.Embedding(10, 4)
        self.conv = nn.Conv2d(1, 4, 3)

    def forward(self, ids, pixels):
        return self.emb(ids).mean(1) + self.conv(pixels).mean((2, 3))


def test_only_the_integer_inputs_the_model_computes_with_are_named():
    from tarvelo_torch.data import check_inputs_fit_model, make_data_splits
    # Token ids (an embedding takes them) beside 8-bit pixels (a convolution does not).
    inputs = {"ids": torch.randint(0, 10, (8, 5)), "pixels": torch.randint(0, 255, (8, 1, 6, 6), dtype=torch.uint8)}
    splits = make_data_splits(DictSamples(inputs), batch_size=4)
    with pytest.raises(TUserError, match=r"holds torch\.uint8 inputs but the model's weights are torch\.float32"):
        check_inputs_fit_model(IdsAndImage(), splits)
    inputs["pixels"] = inputs["pixels"].float()
    check_inputs_fit_model(IdsAndImage(), make_data_splits(DictSamples(inputs), batch_size=4))


class DictSamples(torch.utils.data.Dataset):
    def __init__(self, inputs):
        self.inputs = inputs

    def __len__(self):
        return 8

    def __getitem__(self, i):
        return {k: v[i] for k, v in self.inputs.items()}, 0


class ConvertsItsInputs(nn.Module):
    """Takes float64 data and converts it itself."""

    def __init__(self):
        super().__init__()
        self.net = tiny_cnn()

    def forward(self, x):
        return self.net(x.float())


def own_metric(native_model, data_split, device=None):
    return {"accuracy": 50.0}


def with_labels(split, change):
    x, y = split.tensors
    y = y.clone()
    change(y)
    return TensorDataset(x, y)


def labels_the_loss_ignores(run):
    # Unlabelled samples, marked with cross-entropy's ignored label.
    run["data"]["train"] = with_labels(run["data"]["train"], lambda y: y.__setitem__(slice(None, None, 3), -100))
    run["kwargs"].update(eval_func=own_metric)


def labels_of_another_ignore_index(run):
    run["data"]["train"] = with_labels(run["data"]["train"], lambda y: y.__setitem__(slice(None, None, 3), 255))
    run["config"]["full_trainer"]["loss_function"] = {"type": TorchFramework.default_loss_cls,
                                                      "kwargs": {"ignore_index": 255}}
    run["kwargs"].update(eval_func=own_metric)


def eval_labels_only_the_own_metric_reads(run):
    run["data"]["test"] = with_labels(run["data"]["test"], lambda y: y.add_(7))
    run["kwargs"].update(eval_func=own_metric)


CHAINED = {"name": "ChainedScheduler", "interval": "epoch",
           "schedulers": [{"name": "ConstantLR", "factor": 0.5, "total_iters": 2},
                          {"name": "ExponentialLR", "gamma": 0.9}]}


VALID = {
    "model-converts-float64-inputs": lambda run: (float64_inputs(run), run.update(model=ConvertsItsInputs())),
    "slots-its-class-copies": lambda run: run.update(model=ScaledCopyingSlots()),
    "chained-scheduler": settings("full_trainer", scheduler=CHAINED),
    "train-labels-the-loss-ignores": labels_the_loss_ignores,
    "train-labels-of-the-loss-ignore-index": labels_of_another_ignore_index,
    "eval-labels-only-the-own-metric-reads": eval_labels_only_the_own_metric_reads,
    "kwargs-forward-exported-native": keyword_forward("native"),
}


@pytest.mark.parametrize("adapt", VALID.values(), ids=VALID.keys())
def test_a_valid_run_is_not_refused(data, tmp_path, caplog, adapt):
    run = {"root": tmp_path, "model": tiny_cnn(), "data": data,
           "config": base_config(tmp_path), "kwargs": {}}
    adapt(run)
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=8), run["data"], run["model"], run["config"], **run["kwargs"]).run(dryrun=True)
    assert out is not None, [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]


@pytest.mark.parametrize("defaults,ignore_index,refused", [
    (("loss",), -100, False),
    (("loss",), 255, True),               # the loss ignores another label than -100
    (("metric", "loss"), -100, True),     # the metric reads the split too and ignores no label
])
def test_the_ignored_label_passes_only_where_the_loss_alone_reads_it(defaults, ignore_index, refused):
    from tarvelo_torch.data import make_data_splits
    splits = make_data_splits(TensorDataset(torch.randn(4, 1, 8, 8), torch.tensor([0, 1, -100, 1])), batch_size=4)
    assert list(splits) == ["train"]

    def check():
        TorchFramework.check_classification_data(tiny_cnn(), splits, defaults=defaults, eval_split="train",
                                                 ignore_index=ignore_index)
    if refused:
        with pytest.raises(TUserError, match="holds the label -100"):
            check()
    else:
        check()


# Under the C locale without Python's UTF-8 mode the file system encoding is ASCII. A configuration
# file whose path holds other bytes is read; an export root holding "é", which the file system cannot be
# given there, is refused in one line before any work.
C_LOCALE_JOB = """
import os, sys
sys.path.insert(0, os.fsdecode({tests!r}))
from run_helpers import synthetic, tiny_cnn
from tarvelo.job import Job
from tarvelo_torch import TorchFramework
data = {{"train": synthetic(48, 0), "test": synthetic(24, 1)}}
print("result:", Job(TorchFramework(), data, tiny_cnn(), sys.argv[1]).run())
"""


def test_an_export_root_the_locale_cannot_name_is_refused_in_one_line(tmp_path):
    folder = tmp_path / "r\u00e9glages"
    folder.mkdir()
    (folder / "run.yaml").write_text(f"delta: 5.0\nexport: {{format: onnx, kwargs: {{root_path: '{tmp_path}/sortie-\u00e9'}}}}\n",
                                     encoding="utf-8")
    # The tests' folder as bytes: the checkout's path may hold letters outside ASCII, which a command
    # line cannot give an interpreter under this locale as text.
    code = C_LOCALE_JOB.format(tests=os.fsencode(os.path.dirname(os.path.abspath(__file__))))
    env = dict(os.environ, LANG="C", LC_ALL="C", PYTHONUTF8="0", TARVELO_HOME=str(tmp_path / "home"),
               OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", code, str(folder / "run.yaml")], env=env, capture_output=True,
                         text=True, timeout=300)
    assert (out.returncode, out.stderr) == (0, ""), out.stderr
    refusal = (f"The export 'root_path' '{tmp_path}/sortie-\\xe9' cannot be written: the file system encoding here "
               "(ascii) cannot write '\\xe9' in its name; run Python in UTF-8 mode (PYTHONUTF8=1) or under a UTF-8 "
               "locale, or choose another 'root_path'")
    assert refusal in out.stdout.splitlines() and "result: None" in out.stdout.splitlines()
    assert "Reference Model" not in out.stdout
    assert sorted(os.listdir(tmp_path)) == ["home", "r\u00e9glages"]  # no export root made
