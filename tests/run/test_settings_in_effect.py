"""A setting does what the docs say, or the run says in one line, before any work, that it has no effect
(or what little it does) in this run."""
import json
import logging

import pytest
import torch
from torch import nn

from tarvelo.conductor import Conductor
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

from run_helpers import base_config, tiny_cnn

RECIPE = {"optimization": "custom", "custom_compression": {
    "layers": {"7": {"operator": "svd", "params": {"rank": 1}}}, "quantization_args": {"quantize_io": True}}}

SAID = {
    "a section its optimization does not read": (
        {"optimization": "quantization", "bsq": {"A": 0}},
        ["'bsq' has no effect on 'quantization': no plan of that optimization reads it"]),
    "sections and keys of another optimization": (
        {"custom_compression": {"quantization_args": {}}, "bspu": {"steps": 1}, "level": 2},
        ["'bspu' has no effect on 'compression'", "'custom_compression' has no effect on 'compression'"]),
    "cooking without deepsearch, fusion settings without bn_fusion": (
        {"bsc": {"scaling": "linear"}, "bn_fuse": {"layer_getter_pattern": "il"}},
        ["'bsc' has no effect: the rank-cooking phase runs only with 'deepsearch': true",
         "'bn_fuse' has no effect: batch norms are fused only with 'bn_fusion': true"]),
    "quantization rules beside a recipe's layers": (
        RECIPE, ["'custom_compression.quantization_args' has no effect: a recipe with 'layers' applies its layers"]),
    "a quantization recipe of layers in place of the rules": (
        {"optimization": "quantization", "custom_compression": {"layers": {
            "3": {"precision": 2}, "0": {"operator": "lsq", "params": {"wbits": 8}},
            "7": {"operator": "svd", "params": {"rank": 1}}}}},
        ["'optimization' is 'quantization' with a recipe: 'custom_compression.layers' take the place of the "
         "quantization rules, and the recipe applies 'lsq' to '3', '0' and 'svd' to '7'"]),
    "a protected share under the level's search of pivot a": (
        {"bsd": {"protected_layers_ratio": 0.9}},
        ["'bsd.protected_layers_ratio' (0.9) has no effect: 'bsd.ab_pattern' is 'a' (the 'level' preset), and a "
         "search of pivot a tries every position from 0"]),
    "a protected share whose search of b it bounds first": (
        {"bsd": {"protected_layers_ratio": 0.9, "ab_pattern": "ba"}},
        ["'bsd.protected_layers_ratio' (0.9) bounds only the first search: 'bsd.ab_pattern' is 'ba', and"]),
    "a size threshold of the decomposition search": (
        {"bsd": {"compression_rate_threshold": 0.99}},
        ["'bsd.compression_rate_threshold' (0.99) applies only to the candidates after one that met the target"]),
    "a level of a segmentation run": (
        {"task_type": "segmentation", "level": 2, "full_trainer": {"eval_func": lambda m, s, device=None: 1.0,
                                                                   "loss_function": {"type": object}}},
        ["'level' (2) has no effect: 'segmentation' runs take level 1"]),
    "a level beside a custom task's own decomposition settings": (
        {"task_type": "__custom__", "level": 2, "include_linear_layer": False, "bsd": {"ab_pattern": "b"},
         "full_trainer": {"eval_func": lambda m, s, device=None: 1.0, "loss_function": {"type": object},
                          "optimizer": {"name": "SGD", "lr": 0.1}, "eval_freq": 1, "eval_skip": 0, "eval_key": "m",
                          "epochs": 1, "early_stopping_patience": 1, "scheduler": None},
         "retune": {"loop_params": {"epochs": 1, "optimizer": {"name": "SGD", "lr": 0.1}}}},
        ["'level' (2) has no effect: a '__custom__' task with a 'bsd' section takes that section as it is",
         "'include_linear_layer' (False) has no effect: a '__custom__' task with a 'bsd' section takes that "
         "section's 'layer_getter_pattern' as it is"]),
    # a dry run's switch given by hand shortened every training without a word
    "a dry run's switch": (
        {"full_trainer": {"loop_test": True}, "retune": {"loop_params": {"loop_test": True}}},
        ["'full_trainer.loop_test' (True) cuts every training of the search and the final one to a dry run's: one "
         "epoch of at most two batches, evaluated on two batches; it is the switch of Job.run(dryrun=True)",
         "'retune.loop_params.loop_test' (True) cuts every fine-tuning between operations to a dry run's"]),
    "a level beside the pivots it would set": (
        {"level": 2, "bsd": {"ab_pattern": "a"}},
        ["'level' (2) has no effect: 'bsd.ab_pattern' ('a') is given, and the pivots it names are all the level "
         "sets"]),
    "a top-level onnx option where onnx is not the one format": (
        {"onnx_opset_version": 17, "export": {"format": ["onnx", "native"]}},
        ["'onnx_opset_version' (17) has no effect: top-level 'onnx_' options join the export options only where "
         "'export.format' names 'onnx' alone; give it as 'export.kwargs.opset_version'"]),
    "an eval target under a search": (
        {"optimization": "latency", "full_trainer": {"eval_target": 50}},
        ["'full_trainer.eval_target' (50) has no effect on 'latency': each training of its search stops once the "
         "metric reaches the run's target, and the final training runs its epochs"]),
}

QUIET = {
    "the sections of the run's own optimization": {"bspu": {"steps": 1},
                                                   "optimization": "latency", "bn_fusion": True, "bn_fuse": {}},
    "a protected share under the search of pivot b": {"bsd": {"protected_layers_ratio": 0.3, "ab_pattern": "b"}},
    "cooking with deepsearch": {"deepsearch": True, "bsc": {"scaling": "linear"}},
    "an eval target of a recipe": {"optimization": "quantization", "full_trainer": {"eval_target": 50}},
    "a dry run's switch left off": {"full_trainer": {"loop_test": False}},
    "a level without pivots of the caller's": {"level": 2, "bsd": {"tucker_cp_ratio": 0.5}},
    "a fusion of the model's batch norms": {"bn_fusion": True},
    "a top-level onnx option beside the one format onnx": {"onnx_opset_version": 17},
}


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and r.name == "tarvelo.conductor"]


@pytest.mark.parametrize("settings,lines", SAID.values(), ids=SAID.keys())
def test_a_setting_without_effect_is_said_once_before_any_work(data, tmp_path, caplog, settings, lines):
    config = base_config(tmp_path)
    config.pop("bspu")
    config.update(settings)
    caplog.set_level(logging.INFO)
    Conductor(TorchFramework(batch_size=16), data, tiny_cnn(), config).come_on_stage()
    said = warnings_of(caplog)
    assert len(said) == len(lines), said
    for line, expected in zip(said, lines):
        assert line.startswith(expected), said
        assert "\n" not in line


@pytest.mark.parametrize("settings", QUIET.values(), ids=QUIET.keys())
def test_a_setting_that_works_is_not_said(data, tmp_path, caplog, settings):
    config = base_config(tmp_path)
    config.pop("bspu")
    config.update(settings)
    caplog.set_level(logging.INFO)
    Conductor(TorchFramework(batch_size=16), data, tiny_cnn(), config).come_on_stage()
    assert warnings_of(caplog) == []


def test_a_whole_run_says_it_before_the_reference_is_profiled(data, tmp_path, capsys):
    config = base_config(tmp_path, optimization="quantization", bsq={"b_bin_quant": "lsq_8"})
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run(dryrun=True) is not None
    out = capsys.readouterr().out
    line = "'bsq' has no effect on 'quantization': no plan of that optimization reads it"
    assert out.count(line) == 1
    assert out.index(line) < out.index("Trying forward passes")


def plain_cnn():
    """tiny_cnn without its batch norm."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(),
                         nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(8, 2))


def test_settings_that_did_nothing_are_said_and_a_format_named_twice_is_written_once(data, tmp_path, capsys):
    """A fusion of batch norms in a model without any, a level beside the pivots it would set: one line each
    before any work. A format listed twice: each file written, listed and closed on once."""
    config = base_config(tmp_path, bn_fusion=True, level=2, bsd={"ab_pattern": "a"})
    config.pop("bspu")
    config["export"]["format"] = ["onnx", "onnx"]
    assert Job(TorchFramework(batch_size=16), data, plain_cnn(), config).run(dryrun=True) is not None
    out = capsys.readouterr().out
    for line in ("'bn_fusion' (True) has no effect: the model holds no batch norm to fuse",
                 "'level' (2) has no effect: 'bsd.ab_pattern' ('a') is given"):
        assert out.count(line) == 1 and out.index(line) < out.index("Trying forward passes"), out
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    files = [entry["file"] for entry in manifest["files"]]
    assert sorted(files) == ["opt_model.onnx", "opt_model.pkl", "ref_model.onnx", "ref_model.pkl"]
    assert out.count("ref_model.onnx (") == 1 and out.count("opt_model.onnx (") == 1


class FourConvolutions(nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.body = nn.Sequential(*[m for c in (8, 16, 16, 16) for m in (nn.LazyConv2d(c, 3, padding=1), nn.ReLU())])
        self.head = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 2))

    def forward(self, x):
        return self.head(self.body(x))


@pytest.mark.parametrize("ratio,held", [
    (0.5, "holds the first 2 of the model's 4 convolutions in graph order at full precision: 'body.0', 'body.2'"),
    (0.8, "holds the first 3 of the model's 4 convolutions in graph order at full precision: 'body.0', 'body.2', "
          "'body.4'"),
    (0.2, "holds none of the model's 4 convolutions in graph order at full precision: 4 x 0.2 is below 1"),
])
def test_the_layers_a_skip_ratio_holds_are_named_and_are_the_ones_left(data, tmp_path, caplog, ratio, held):
    native = FourConvolutions()
    native(data["train"].tensors[0][:2])
    config = base_config(tmp_path, optimization="quantization", custom_compression={
        "quantization_args": {"skip_layers_ratio": ratio, "quantize_io": True, "quantize_non_mult8": True}})
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=16), data, native, config).run(dryrun=True)
    said = [r.getMessage() for r in caplog.records]
    assert f"'skip_layers_ratio' ({ratio}) {held}" in said
    # the first int(4 x ratio) convolutions stay plain convolutions, the others are quantized
    kept = int(4 * ratio)
    plain = [type(out.body[i]) is nn.Conv2d for i in (0, 2, 4, 6)]
    assert plain == [True] * kept + [False] * (4 - kept)


def dropout_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(),
                         nn.Dropout(0.5), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 2))


def test_settings_and_hooks_that_only_watch_leave_a_seeded_run_s_model_as_it_was(data, tmp_path):
    """A timer, the run's own device named again, an evaluation setting of fine-tunings that do not
    evaluate and a forward hook that counts calls: the same model, to the byte, as the run without them
    (the trainings draw from dropout and from the order of their batches)."""
    recipe = {"optimization": "custom", "seed": 3, "custom_compression": {"layers": {
        "0": {"operator": "tucker", "params": {"rank": [1, 4]}}, "2": {"operator": "tucker", "params": {"rank": [4, 4]}}}},
        "full_trainer": {"epochs": 2, "eval_skip": 0, "optimizer": {"name": "Adam", "lr": 0.01}, "scheduler": None}}

    def run(name, watch=False, **settings):
        native = dropout_cnn()
        calls = []
        if watch:
            native.register_forward_hook(lambda module, inputs, output: calls.append(1))
        config = base_config(tmp_path / name, **recipe, export={"format": "native",
                                                                 "kwargs": {"root_path": str(tmp_path / name)}})
        for section, values in settings.items():
            config[section] = {**config.get(section, {}), **values}
        out = Job(TorchFramework(batch_size=16), data, native, config).run()
        assert watch == bool(calls)
        return {k: v.clone() for k, v in out.state_dict().items()}

    plain = run("plain")
    watched = run("watched", watch=True, full_trainer={"timer": "epoch", "device": "cpu"},
                  retune={"loop_params": {"epochs": 1, "eval_skip": 3, "timer": "iteration"}})
    assert plain.keys() == watched.keys()
    assert all(torch.equal(plain[k], watched[k]) for k in plain)
    # The draws decide the weights: another seed trains other ones.
    recipe["seed"] = 4
    assert not all(torch.equal(plain[k], v) for k, v in run("other seed").items())


def test_skipped_positions_past_the_last_convolution_are_named_once_before_any_work(data, tmp_path, caplog):
    native = FourConvolutions()
    native(data["train"].tensors[0][:2])
    config = base_config(tmp_path, optimization="quantization", custom_compression={
        "quantization_args": {"skip_layers": [1, 99, 4, 99], "quantize_io": True, "quantize_non_mult8": True}})
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=16), data, native, config).run(dryrun=True)
    said = [r.getMessage() for r in caplog.records]
    line = ("'skip_layers' positions 99, 4 name no layer: the model's 4 convolutions in graph order are at positions "
            "0 to 3, so they hold no layer at full precision")
    assert said.count(line) == 1
    assert said.index(line) < min(i for i, m in enumerate(said) if m.startswith("Reference Model"))
    # the one position that names a layer holds it
    assert [type(out.body[i]) is nn.Conv2d for i in (0, 2, 4, 6)] == [False, True, False, False]
