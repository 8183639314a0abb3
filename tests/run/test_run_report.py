"""What a whole run says and writes is what it did: small real runs on tiny models."""
import json
import logging
import math
import os
import pathlib
import re
import sys

import pytest
import torch
from torch import nn

import tarvelo.logdesk as logdesk
from tarvelo.composer import Composer
from tarvelo.job import Job
from tarvelo_torch import TorchFramework
from tarvelo_torch.quantization import LSQLinear

from run_helpers import base_config, tiny_cnn


def messages(caplog, level=logging.INFO, name=None):
    return [r.getMessage() for r in caplog.records if r.levelno >= level and (name is None or r.name == name)]


# ---------------------------------------------------------------- models the optimizations cannot touch
class ReferenceFramework(TorchFramework):
    """Knows the run's reference: the module of the run's own copy of the caller's."""

    def parse_copy(self, native_model, config):
        model = super().parse_copy(native_model, config)
        # the first copy: the run parses others to read its model files back
        if not hasattr(self, "reference"):
            self.reference = model.native_model
        return model

    def is_reference(self, native):
        return native is getattr(self, "reference", None)


def mlp():
    return nn.Sequential(nn.Flatten(), nn.Linear(64, 16), nn.ReLU(), nn.Linear(16, 2))


class Rows(nn.Module):
    """The 8x8 image read as 8 rows of 8 values, by a 1-D convolution net or an LSTM."""

    def __init__(self, recurrent):
        super().__init__()
        self.recurrent = recurrent
        self.body = nn.LSTM(8, 8, batch_first=True) if recurrent else nn.Sequential(
            nn.Conv1d(8, 8, 3, padding=1), nn.ReLU(), nn.Conv1d(8, 8, 3, padding=1))
        self.head = nn.Linear(8, 2)

    def forward(self, x):
        rows = x.view(x.shape[0], 8, 8)
        features = self.body(rows)[0][:, -1] if self.recurrent else self.body(rows).mean(-1)
        return self.head(features)


def deep_mlp():
    return nn.Sequential(nn.Flatten(), nn.Linear(64, 32), nn.ReLU(), nn.Linear(32, 32), nn.ReLU(), nn.Linear(32, 32),
                         nn.ReLU(), nn.Linear(32, 2))


class ScaledMlp(nn.Module):
    """An MLP with a learned output scale of its own: parameters of the root module, no layer."""

    def __init__(self):
        super().__init__()
        self.net = mlp()
        self.scale = nn.Parameter(torch.ones(()))

    def forward(self, x):
        return self.net(x) * self.scale


class WithFeatures(nn.Module):
    """A chain of three Linear layers whose model returns the middle layer's features too."""

    def __init__(self):
        super().__init__()
        self.a, self.b, self.c = nn.Linear(64, 16), nn.Linear(16, 16), nn.Linear(16, 2)

    def forward(self, x):
        features = torch.relu(self.b(torch.relu(self.a(x.flatten(1)))))
        return self.c(features), features


class UntraceableConvHead(nn.Module):
    """Branches on a tensor's values (torch.fx cannot trace it) and ends in a 1x1 convolution, as a
    segmentation head does, whose per-pixel scores are averaged into the logits."""

    def __init__(self):
        super().__init__()
        self.stem, self.head = nn.Conv2d(1, 8, 3, padding=1), nn.Conv2d(8, 2, 1)

    def forward(self, x):
        x = self.stem(x)
        if x.sum() > 0:
            x = torch.relu(x)
        return self.head(x).mean((2, 3))


class BranchingMlp(nn.Module):
    """Linear layers only, under a forward torch.fx cannot trace (it branches on a tensor's values), as a
    transformer encoder's projections are under its attention mask."""

    def __init__(self):
        super().__init__()
        self.fc1, self.fc2, self.fc3 = nn.Linear(64, 16), nn.Linear(16, 16), nn.Linear(16, 2)

    def forward(self, x):
        x = torch.relu(self.fc1(x.flatten(1)))
        if x.sum() > 0:
            x = torch.relu(self.fc2(x))
        return self.fc3(x)


class EncoderHead(nn.Module):
    """An image's rows through torch's own TransformerEncoder (two layers, each with its attention's out_proj and
    two Linear layers), then one Linear head: the head is the only layer the engine could change."""

    def __init__(self, stacked=True):
        super().__init__()
        layer = nn.TransformerEncoderLayer(8, 2, 16, batch_first=True)
        # or the two layers side by side: one kind counted twice, its layers summed
        self.encoder = (nn.TransformerEncoder(layer, 2, enable_nested_tensor=False) if stacked
                        else nn.Sequential(layer, nn.TransformerEncoderLayer(8, 2, 16, batch_first=True)))
        self.head = nn.Linear(8, 2)

    def forward(self, x):
        return self.head(self.encoder(x[:, 0]).mean(1))


def mobilenet_like():
    # every convolution is the first layer, depthwise or 1x1: nothing quantization takes
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1, groups=8), nn.ReLU(),
                         nn.Conv2d(8, 16, 1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 2))


@pytest.mark.parametrize("net, optimization, kinds, ends", [
    (mlp, "quantization", "Linear: 2", "'1' (Linear) and '3' (Linear), are kept as they are, which leaves none."),
    (deep_mlp, "quantization", "Linear: 4", "'1' (Linear) and '7' (Linear), are kept as they are, and the rules "
                                            "quantize none of the layers between them ('3' (Linear), '5' (Linear): "
                                            "not a 2-D convolution)."),
    (ScaledMlp, "quantization", "Linear: 2", "'net.1' (Linear) and 'net.3' (Linear), are kept as they are"),
    (lambda: Rows(recurrent=False), "quantization", "Conv1d 3: 2, Linear: 1",
     "'body.0' (Conv1d 3) and 'head' (Linear), are kept as they are, and the rules quantize none of the layers "
     "between them ('body.2' (Conv1d 3): not a 2-D convolution)."),
    (mobilenet_like, "quantization", "Conv2d 3x3: 1, Conv2d 3x3 grouped: 1, Conv2d 1x1: 1, Linear: 1",
     "('2' (Conv2d 3x3 grouped): grouped (unless 'quantize_group' is set); '4' (Conv2d 1x1): fully pointwise "
     "(1x1 kernel, stride 1, padding 0; unless 'quantize_conv11' is set))."),
    (lambda: Rows(recurrent=True), "latency", "LSTM: 1, Linear: 1",
     "Its only transformable layer (convolution or Linear), 'head' (Linear), is its first and last"),
    (mlp, "compression", "Linear: 2", "which leaves none."),
    # counted "Linear: 1" of a model holding seven: the encoder's own went unsaid
    (EncoderHead, "compression",
     "TransformerEncoder: 1 (carried whole, with the 6 Linear layers inside it), Linear: 1",
     "Its only transformable layer (convolution or Linear), 'head' (Linear), is its first and last"),
    (lambda: EncoderHead(stacked=False), "latency",
     "TransformerEncoderLayer: 2 (carried whole, with the 6 Linear layers inside them), Linear: 1", "'head' (Linear)"),
    # 'b' feeds 'c' but is an output of the model too: it is no layer "between" the ends
    (WithFeatures, "latency", "Linear: 3", "Its transformable layers (convolutions or Linear) at the model's inputs "
                                           "and outputs, 'a' (Linear), 'b' (Linear) and 'c' (Linear), are kept as "
                                           "they are, which leaves none."),
    # without a graph the ends one forward's data flow shows are kept, a final convolution as a final Linear
    (UntraceableConvHead, "compression", "Conv2d 3x3: 1, Conv2d 1x1: 1",
     "'stem' (Conv2d 3x3) and 'head' (Conv2d 1x1), are kept as they are, which leaves none."),
    # the rules take no Linear layer: said before the graph the quantization would need
    (BranchingMlp, "quantization", "Linear: 3", "Its rules take none of its layers (3 Linear layers: not a 2-D "
                                               "convolution): its forward cannot be traced into a graph either, but "
                                               "a graph would change nothing."),
], ids=["mlp", "deep-mlp", "own-parameters", "conv1d", "mobilenet", "lstm", "mlp-compression", "encoder",
        "encoder-layers", "feature-output", "untraceable-conv-head", "untraceable-linear-layers"])
def test_a_model_the_optimization_cannot_change_is_refused_before_the_search(tmp_path, data, caplog, net,
                                                                              optimization, kinds, ends):
    extra = {"optimization": optimization}
    if optimization == "quantization":
        extra["custom_compression"] = {"quantization_args": {}}
    caplog.set_level(logging.INFO)
    torch.manual_seed(0)
    assert Job(TorchFramework(batch_size=16), data, net().eval(), base_config(tmp_path, **extra)).run() is None
    (error,) = messages(caplog, logging.ERROR, "tarvelo.job")
    assert error.startswith(f"Nothing to optimize: '{optimization}' changes ")
    assert f"The model has {kinds}." in error and ends in error
    if optimization == "quantization":  # a 1x1 convolution of stride 2 is quantized: the rule says which it keeps
        assert "changes 2-D convolutions that are not fully pointwise (1x1 kernel, stride 1, padding 0), " in error
    said = messages(caplog)
    # Refused before the reference is profiled or exported.
    assert not any(m.startswith(("Trying forward passes", "Reference Model")) for m in said)
    assert os.listdir(tmp_path) == []
    # a model without a graph says why, and what that costs the run, on the line that says so
    fallbacks = [m for m in said if m.startswith("The model cannot be traced into a graph")]
    assert fallbacks == ([] if net is not UntraceableConvHead else [
        "The model cannot be traced into a graph (cannot trace UntraceableConvHead with torch.fx: TraceError: "
        "symbolically traced variables cannot be used as inputs to control flow), so its convolutions and Linear "
        "layers are taken in the order the model defines them, not the order its forward runs them, and the layers "
        "at its inputs and outputs, kept as they are, are read off one forward run of it (those its inputs reach "
        "before any other layer, those its outputs come from after any other); \"quantization\" and 'bn_fusion' "
        "need the graph"])


RECIPE_HINT = re.compile(r"The rules never select a Linear layer \('quantization_args' widen them to other "
                         r"convolutions only\): a \"custom\" recipe quantizes Linear layers, one entry each, e\.g\. "
                         r"(\{.*\}) \(8 or 2 bits\)\.$")


@pytest.mark.parametrize("net, first", [(deep_mlp, "1"), (BranchingMlp, "fc1")], ids=["mlp", "untraceable"])
def test_a_quantization_refusal_gives_linear_layers_a_recipe_that_quantizes_them(tmp_path, data, caplog, net, first):
    caplog.set_level(logging.INFO)
    torch.manual_seed(0)
    config = base_config(tmp_path / "rules", optimization="quantization")
    assert Job(TorchFramework(batch_size=16), data, net(), config).run() is None
    (error,) = messages(caplog, logging.ERROR, "tarvelo.job")
    recipe = json.loads(RECIPE_HINT.search(error).group(1))
    assert recipe == {"optimization": "custom", "custom_compression": {"layers": {first: {"precision": 8}}}}
    # the advice, as given, runs
    config = base_config(tmp_path / "recipe", export={"format": "native", "kwargs": {"root_path": str(tmp_path)}},
                         **recipe)
    out = Job(TorchFramework(batch_size=16), data, net(), config).run()
    assert isinstance(out.get_submodule(first), LSQLinear)


class Remembering(nn.Sequential):
    """Keeps a plain list of what it saw, as a forward may: the run's copies append different counts."""

    def __init__(self, *layers):
        super().__init__(*layers)
        self.seen = []

    def forward(self, x):
        self.seen.append(len(x))
        return super().forward(x)


@pytest.mark.parametrize("remembering", [False, True], ids=["plain", "forward-appends-to-a-list"])
def test_a_recipe_that_changes_no_layer_is_no_success(tmp_path, data, caplog, remembering):
    # a Tucker block of rank 64 would be larger than the 8 -> 8 convolution: the operator leaves it
    recipe = {"layers": {"3": {"operator": "tucker", "params": {"rank": 64}}}}
    caplog.set_level(logging.INFO)
    native = tiny_cnn().eval()
    if remembering:
        native = Remembering(*native).eval()
    out = Job(TorchFramework(batch_size=16), data, native,
              base_config(tmp_path, optimization="custom", custom_compression=recipe)).run()
    assert [type(m) for m in out] == [type(m) for m in native]
    said = messages(caplog)
    assert ("No layer of the model was replaced, pruned or quantized: the result is the reference architecture, "
            "retrained") in said
    assert not any("successfully" in m for m in said)


def test_a_long_model_name_is_written_once_and_cut_where_lines_repeat_it(tmp_path, data, caplog):
    # a name of 200,000 characters in every profile line and the table made a log file of megabytes
    name = "resnet-" + "x" * 200_000
    caplog.set_level(logging.DEBUG)
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path, model_name=name)).run(
        dryrun=True) is not None
    said = [r.getMessage() for r in caplog.records]
    assert len([m for m in said if name in m]) == 1  # the configuration, logged once
    cut = [m for m in said if "resnet-" in m and name not in m]
    assert f"{name[:77]}... (200007 characters): eval_metric=" in "\n".join(cut)
    assert len(cut) >= 3 and all(len(m) < 2000 for m in cut), [m[:100] for m in cut]


def test_a_reference_no_training_changed_is_returned_as_it_was_not_retrained(tmp_path, data, caplog):
    # The caller's loop trains no final model; the search keeps no candidate (any change scores 10): Job.run
    # returns the reference's own weights, which the verdict must not call retrained.
    from tarvelo.training.external import ExternalTrainingLoop
    native = tiny_cnn().eval()
    before = {k: v.clone() for k, v in native.state_dict().items()}

    def score(model, split, device=None):
        return 50.0 if size_of(model) == size_of(native) else 10.0

    caplog.set_level(logging.INFO)
    loop = ExternalTrainingLoop(lambda model, args: model, {"epochs": 1, "validation": True})
    out = Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path, external_training_loop=loop),
              eval_func=score).run()
    assert all(torch.equal(v, before[k]) for k, v in out.state_dict().items())
    said = messages(caplog)
    assert ("No layer of the model was replaced, pruned or quantized and no training changed its weights: the result "
            "is the reference model as it was") in said
    assert ("Unfortunately Tarvelo was not able to optimize the reference model: Job.run returns the reference model "
            "as it was") in said
    assert not any("retrained" in m for m in said)


@pytest.mark.parametrize("allowed, success", [({}, True), ({"delta": 5.0}, False), ({"target": 55.0}, False)],
                         ids=["no-goal-given", "delta", "target"])
def test_a_recipe_below_the_target_succeeds_only_when_the_caller_set_no_target(tmp_path, data, caplog, allowed,
                                                                               success):
    # the reference evaluates to 60 (also in the up-front check, on a copy of it), the recipe's model to 50
    native = tiny_cnn().eval()
    framework, calls = ReferenceFramework(batch_size=16), []

    def accuracy(model, split, device=None):
        calls.append(model)
        return {"accuracy": 60.0 if framework.is_reference(model) or len(calls) == 1 else 50.0}

    recipe = {"layers": {"3": {"operator": "tucker", "params": {"rank": 2}}}}
    config = base_config(tmp_path, optimization="custom", custom_compression=recipe)
    del config["delta"]
    config.update(allowed)
    caplog.set_level(logging.INFO)
    out = Job(framework, data, native, config, eval_func=accuracy).run()
    assert out is not None  # the recipe's model is returned either way
    said = messages(caplog)
    assert any(m.startswith("The optimized model's accuracy 50 is below the target ") for m in said)
    assert any("successfully optimized" in m for m in said) is success
    assert any("not able to optimize" in m for m in said) is not success


@pytest.mark.parametrize("value", [math.nan, -math.inf])
def test_a_reference_metric_that_is_not_finite_is_refused_before_the_search(tmp_path, data, caplog, value):
    def broken_accuracy(native, split, device=None):
        return {"accuracy": value}

    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="latency")
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn().eval(), config, eval_func=broken_accuracy).run() is None
    (error,) = messages(caplog, logging.ERROR, "tarvelo.job")
    assert f"gave accuracy = {value} on the 'test' split" in error and "'eval_func'" in error
    # found by the up-front check of the evaluation: nothing profiled or exported
    assert not any(m.startswith("Reference Model") for m in messages(caplog))
    assert os.listdir(tmp_path) in ([], ["logs"])


# ---------------------------------------------------------------- NaN and infinity are failures
@pytest.mark.parametrize("optimization", ["latency", "compression"])
@pytest.mark.parametrize("value", [math.nan, math.inf])
def test_a_model_whose_metric_is_not_finite_is_never_the_answer(tmp_path, data, caplog, optimization, value):
    # the reference evaluates to 60 (also in the up-front check, the first evaluation, made on a copy of
    # it); every other model, even an untrained copy, gives `value`
    native = tiny_cnn().eval()
    framework, calls = ReferenceFramework(batch_size=16), []

    def flaky_accuracy(model, split, device=None):
        calls.append(model)
        return {"accuracy": 60.0 if framework.is_reference(model) or len(calls) == 1 else value}

    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization=optimization, delta=40.0)
    out = Job(framework, data, native, config, eval_func=flaky_accuracy).run()
    assert out is None
    (error,) = messages(caplog, logging.ERROR, "tarvelo.job")
    assert f"The optimized model gave accuracy = {value} on the 'test' split (the reference model gave 60)" in error
    assert not any(name.startswith(("opt_model", "second_best")) for name in os.listdir(tmp_path))


def test_a_nan_in_the_training_data_stops_the_first_training_naming_split_and_batch(tmp_path, data, caplog):
    data["train"].tensors[0][20, 0, 4, 4] = math.nan
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn().eval(), base_config(tmp_path, optimization="latency")).run()
    assert out is None
    (error,) = messages(caplog, logging.ERROR, "tarvelo.job")
    assert re.search(r"stopped: the loss became NaN at batch [123] of epoch 1 on the 'train' split", error)
    assert "Phase 1" in messages(caplog)  # the guard belongs to the training, not to a check before it


@pytest.mark.parametrize("optimization", ["latency", "quantization"])
def test_deepsearch_outside_compression_is_said_to_have_no_effect(tmp_path, data, caplog, optimization):
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization=optimization, deepsearch=True)
    Job(TorchFramework(batch_size=16), data, tiny_cnn().eval(), config).run(dryrun=True)
    assert (f"'deepsearch' adds a phase to 'compression' only: it has no effect on '{optimization}'"
            in messages(caplog, logging.WARNING))


# ---------------------------------------------------------------- progress
def test_the_step_lines_count_the_steps_run_against_the_estimate(tmp_path, data, caplog):
    # level 2: two pivot searches in phase 1, then the cooking search of phase 2
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="compression", level=2, deepsearch=True, delta=40.0)
    Job(TorchFramework(batch_size=16), data, tiny_cnn().eval(), config).run()
    phases, said = [], messages(caplog)
    for line in said:
        if line.startswith("Phase"):
            phases.append([])
        elif re.match(r"Step \d", line):
            phases[-1].append(line)
    assert phases and phases[0]
    for lines in filter(None, phases):
        counted = [int(re.match(r"Step (\d+)", line).group(1)) for line in lines]
        assert counted == list(range(1, len(lines) + 1))
        # one estimate per phase; a step past it says so
        (estimated,) = {int(m) for m in re.findall(r"(?:of an|past the) estimated (\d+)", " ".join(lines))}
        for step, line in enumerate(lines, 1):
            said = f"of an estimated {estimated}" if step <= estimated else f", past the estimated {estimated}"
            assert said in line, line


# ---------------------------------------------------------------- what a finished run shows
def test_a_run_shows_its_target_and_per_sample_macs_and_returns_an_eval_module(tmp_path, data, caplog):
    caplog.set_level(logging.INFO)
    native = tiny_cnn().eval()
    config = base_config(tmp_path, optimization="latency", delta_tol=0.5)
    out = Job(TorchFramework(batch_size=16), data, native, config).run()
    assert isinstance(out, nn.Module) and not out.training  # training ran with full_trainer epochs 1

    said = messages(caplog)
    (line,) = [m for m in said if m.startswith("Target accuracy")]
    target, ref, delta = (float(v) for v in re.fullmatch(
        r"Target accuracy (\S+): reference (\S+) - delta (\S+), widened by the delta tolerance 0.5", line).groups())
    assert delta == 5.0 and target == pytest.approx(ref - 1.5 * delta, abs=1e-3)
    (table,) = [m for m in said if "Estimated steps" in m]
    assert f"{target:.2f} accuracy" in table  # the design space shows the target in use

    # MACs of one input sample: two 3x3 convolutions on 8x8 and the Linear layer
    (closing,) = [m for m in said if "Reference Model      Optimized Model" in m]
    (row,) = [r for r in closing.split("\n") if r.startswith("MACs")]
    assert row.startswith("MACs (per sample)") and row.split()[3] == f"{64 * 8 * 9 + 64 * 8 * 72 + 16:,}"
    assert not any("Reference Model:" in m and "(Reference Model" in m for m in messages(caplog, logging.DEBUG))
    assert "bits" not in closing  # nothing was quantized: no row that says 32/32 twice


class Latents(nn.Module):
    """Perceiver-like: learned latents expanded over the batch into a LayerNorm, reading the inputs' tokens."""

    def __init__(self, d=16):
        super().__init__()
        torch.manual_seed(0)
        self.embed = nn.Linear(8, d)
        self.latents = nn.Parameter(torch.randn(4, d))
        self.norm = nn.LayerNorm(d)
        self.mlp = nn.Sequential(nn.Linear(d, 32), nn.GELU(), nn.Linear(32, d))
        self.head = nn.Linear(d, 2)

    def forward(self, x):
        tokens = self.embed(x.flatten(1, 2))  # the image's 8 rows as tokens
        latents = self.norm(self.latents.unsqueeze(0).expand(x.shape[0], -1, -1))
        latents = latents + (latents @ tokens.transpose(1, 2)).softmax(-1) @ tokens
        return self.head((latents + self.mlp(latents)).mean(dim=1))


def test_a_model_with_learned_latents_expanded_over_the_batch_has_its_macs_counted(tmp_path, data, caplog):
    # torch's flop counter failed on it without gradients ("Expected gradient function to be set")
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="compression", delta=40.0)
    assert Job(TorchFramework(batch_size=16), data, Latents().eval(), config).run() is not None
    (closing,) = [m for m in messages(caplog) if "Reference Model      Optimized Model" in m]
    (row,) = [r for r in closing.split("\n") if r.startswith("MACs")]
    # the embedding, the latents' two products with the 8 tokens, the MLP and the head
    assert row.split()[3] == f"{8 * 8 * 16 + 2 * 4 * 8 * 16 + 2 * 4 * 16 * 32 + 16 * 2:,}"
    assert not messages(caplog, logging.WARNING, name="tarvelo_torch.profiling")


def test_a_count_that_fails_is_one_line_and_the_run_goes_on_without_it(tmp_path, data, caplog, monkeypatch):
    import tarvelo_torch.profiling as profiling

    class FailingCounter:
        def __init__(self, **kwargs):
            pass

        def __enter__(self):
            raise RuntimeError("an operator the counter cannot take\nmore of torch's words")

        def __exit__(self, *args):
            return False

    monkeypatch.setattr(profiling, "FlopCounterMode", FailingCounter)
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn().eval(), base_config(tmp_path, delta=40.0)).run()
    assert out is not None
    said = messages(caplog, logging.WARNING, name="tarvelo_torch.profiling")
    assert said == ["The MACs of Reference Model (Sequential) cannot be counted: torch's flop counter fails on its "
                    "forward (RuntimeError: an operator the counter cannot take); the run goes on without them, and "
                    "the report shows '-' for them"]
    (closing,) = [m for m in messages(caplog) if "Reference Model      Optimized Model" in m]
    (row,) = [r for r in closing.split("\n") if r.startswith("MACs")]
    assert row.split()[3:] == ["-", "-"]


def test_a_quantized_result_shows_its_bit_widths_bytes_and_files_as_they_are(tmp_path, data, caplog):
    # the parameter count of a quantized model is the reference's: the bits and bytes tell what changed,
    # and the files, which hold float weights, say what they are
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="quantization", custom_compression={"quantization_args": {}},
                         model_name="MyDigitsNet")
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn().eval(), config).run()
    assert out is not None
    quantized = [m for m in out.modules() if hasattr(m, "wbits")]
    said = messages(caplog)
    # the reference's column is named as its profile lines are
    (closing,) = [m for m in said if "MyDigitsNet      Optimized Model" in m]
    (row,) = [r for r in closing.split("\n") if r.startswith("Weight/activation bits")]
    bits = {f"{m.wbits}/{m.abits}" for m in quantized}
    assert quantized and row.split()[2] == "32/32"
    assert row.endswith(f"{', '.join(sorted(bits))} ({len(quantized)} of 3 layers)")

    # 2-bit weights counted at 2 bits: the profile and the table agree, and the success is by bytes
    (profile,) = [m for m in said if m.startswith("Optimized Model:")]
    best, ref = (int(v) for v in re.search(r"model_bytes=(\d+) \(MyDigitsNet (\d+)\)", profile).groups())
    assert best < ref - 3 * sum(m.weight.numel() for m in quantized)  # 3.75 bytes saved a weight
    (row,) = [r for r in closing.split("\n") if r.startswith("Parameters")]
    assert row.split()[1:] == [f"{sum(p.numel() for p in tiny_cnn().parameters()):,}"] * 2  # step sizes not counted
    (row,) = [r for r in closing.split("\n") if r.startswith("Bytes (weights at their bit widths)")]
    assert row.split()[-2:] == [f"{ref:,}", f"{best:,}"]
    assert "The engine successfully optimized your reference model, enjoy!" in said
    for name in ("ref_model.onnx", "opt_model.onnx"):
        assert f"{tmp_path / name} ({os.path.getsize(tmp_path / name):,} bytes)" in closing
    # what holds of every such file; how their sizes compare is measured above
    assert closing.endswith("Note: 1 layer below 8 bits is written as float arithmetic: the exported files hold its "
                            "weights as 32-bit floats and compute the quantization in floats, so the widths below 8 "
                            "bits make no file smaller and no onnxruntime run faster (the files' sizes are listed "
                            "above). The bytes at the bit widths are what a runtime with low-bit kernels would hold.")


def test_quantization_succeeds_only_with_fewer_reported_bytes(tmp_path, data, caplog):
    def model_bytes(native, data_splits, device=None, batch_size=None):  # every weight as a 32-bit float
        return 4 * sum(p.numel() for p in native.parameters())

    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="quantization", custom_compression={"quantization_args": {}})
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn().eval(), config,
              custom_profiler_functions=[model_bytes]).run()
    assert any(hasattr(m, "wbits") for m in out.modules())  # the recipe was applied and is returned
    said = messages(caplog)
    assert "The optimized model is not smaller in bytes at its bit widths than the reference" in said
    assert ("Unfortunately Tarvelo was not able to optimize the reference model: Job.run returns the model the "
            "recipe made, which does not reach the goal") in said


def test_without_a_tolerance_the_target_is_the_reference_less_delta(tmp_path, data, caplog):
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="compression", delta_tol=0)
    Job(TorchFramework(batch_size=16), data, tiny_cnn().eval(), config).run()
    (line,) = [m for m in messages(caplog) if m.startswith("Target accuracy")]
    target, ref, delta = (float(v) for v in re.fullmatch(r"Target accuracy (\S+): reference (\S+) - delta (\S+)",
                                                         line).groups())
    assert target == pytest.approx(ref - delta, abs=1e-3)


def test_the_target_line_reads_as_the_docs_show_it(tmp_path, data, caplog):
    # 290 of 300 samples right: the bar is shown at the precision of the profile line above it, not
    # rounded as the tables round it, so a candidate's metric can be read against it
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="quantization", custom_compression={"quantization_args": {}},
                         delta=1.0)
    Job(TorchFramework(batch_size=16), data, tiny_cnn().eval(), config,
        eval_func=lambda model, split, device=None: 100 * 290 / 300).run()
    (line,) = [m for m in messages(caplog) if m.startswith("Target accuracy")]
    docs = (pathlib.Path(__file__).resolve().parents[2] / "docs" / "run.md").read_text()
    assert line == re.search(r"`(Target accuracy [^`]*)`", docs).group(1)


def size_of(module):
    return sum(p.numel() for p in module.parameters())


def test_a_smaller_second_best_that_meets_the_target_is_the_answer(tmp_path, data, caplog, monkeypatch):
    # A composition that hands over the unchanged reference as its best and the searched model as
    # the second: the second meets the target and is smaller, so it must come back as the answer.
    composed = Composer.compose_masterpiece

    def reference_first(self, plan_config):
        best, _ = composed(self, plan_config)
        return self.model.clone(), best

    monkeypatch.setattr(Composer, "compose_masterpiece", reference_first)
    caplog.set_level(logging.INFO)
    framework = TorchFramework(batch_size=16)
    native = tiny_cnn().eval()
    out = Job(framework, data, native, base_config(tmp_path, optimization="compression", delta_tol=0)).run()
    said = messages(caplog)
    assert "The engine successfully optimized your reference model, enjoy!" in said
    # the answer's profile is shown once, after the promotion: not the replaced model's first
    (promoted,) = [i for i, m in enumerate(said) if m.startswith("The search's second best model meets the target")]
    # the reference handed over is a clone no training changed: not called retrained
    assert said[promoted].endswith("and is smaller than the reference: it is returned as the optimized model, in "
                                   "place of the reference model as it was, which the search kept")
    (shown,) = [i for i, m in enumerate(said) if m.startswith("Optimized Model:")]
    assert shown > promoted and f"model_size={size_of(out)}" in said[shown]
    reloaded = Job.load_from_pickle(framework, str(tmp_path / "opt_model.pkl"), tiny_cnn())
    assert size_of(out) == size_of(reloaded) < size_of(native)
    # the model it replaced is the reference retrained: no optimization, so no second best either
    assert "Tarvelo also found a second best model" not in said
    assert not list(tmp_path.glob("second_best_model*"))


class TimedBySize(TorchFramework):
    """Times a model by its parameter count, without noise: the verdict's speed is decided."""

    def measure_latency(self, models, data_splits, batch_size, runtime="native", rounds=9):
        return [(1e-6 * size_of(m.native_model), 0.0) for m in models]


def test_a_candidate_the_final_training_brings_over_the_target_is_said_to_be_the_answer(tmp_path, data, caplog,
                                                                                        monkeypatch):
    # Every candidate the pruning search trains scores 50, below the target 95, so it keeps none; the
    # final training of its second best brings that one to 96. The console tells it in that order and
    # calls nothing else a second best: what the search kept is the reference architecture, retrained.
    from tarvelo.plans.plan import SearchBasedPlan

    reference_size = size_of(tiny_cnn())
    finished, plain = [], SearchBasedPlan._final_train

    def final_train(self, best, full_trainer):
        finished.append(True)
        return plain(self, best, full_trainer)

    def score(native, split, device=None):
        return 100.0 if size_of(native) == reference_size else 96.0 if finished else 50.0

    monkeypatch.setattr(SearchBasedPlan, "_final_train", final_train)
    caplog.set_level(logging.INFO)
    out = Job(TimedBySize(batch_size=16), data, tiny_cnn().eval(), base_config(tmp_path, optimization="latency"),
              eval_func=score).run()
    assert size_of(out) < reference_size
    said = messages(caplog)
    (kept_none,) = [i for i, m in enumerate(said) if m.startswith("No candidate of the bspu search was kept")]
    promoted = said.index(
        "The final training brought the search's second best model over the target (accuracy 50 in the search, 96 "
        "after it; target 95) and is faster than the reference: it is returned as the optimized model, in place of "
        "the reference architecture, retrained, which the search kept")
    assert kept_none < promoted < said.index("The engine successfully optimized your reference model, enjoy!")
    assert not [m for m in said if "second best model" in m.lower() and said.index(m) > promoted]
    assert not list(tmp_path.glob("second_best_model*"))


class TimedSmallerSlower(TorchFramework):
    """Times the reference slowest and, below it, a smaller model slower than a larger one, without noise."""

    def measure_latency(self, models, data_splits, batch_size, runtime="native", rounds=9):
        reference = size_of(tiny_cnn())
        return [(1e-6 * reference if size_of(m.native_model) == reference else
                 0.5e-6 * reference + 1e-9 * (reference - size_of(m.native_model)), 0.0) for m in models]


@pytest.mark.parametrize("runtime, promoted", [(None, True), ("native", False)], ids=["runtime off", "timed"])
def test_with_the_runtime_off_the_answer_between_best_and_second_best_is_chosen_untimed(tmp_path, data, caplog,
                                                                                        monkeypatch, runtime,
                                                                                        promoted):
    # The search keeps its first candidate; the smaller one after it falls below the target and is the
    # second best, which its final training brings over. Timed, the smaller model is the slower one here.
    from tarvelo.plans.plan import SearchBasedPlan

    reference_size = size_of(tiny_cnn())
    finished, first = [], []
    plain = SearchBasedPlan._final_train

    def final_train(self, best, full_trainer):
        finished.append(True)
        return plain(self, best, full_trainer)

    def score(native, split, device=None):
        size = size_of(native)
        if size == reference_size or finished:
            return 100.0 if size == reference_size else 96.0
        first[:] = first or [size]
        return 96.0 if size >= first[0] else 50.0

    monkeypatch.setattr(SearchBasedPlan, "_final_train", final_train)
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="latency", bspu={"steps": 2, "latency_runtime": runtime})
    out = Job(TimedSmallerSlower(batch_size=16), data, tiny_cnn().eval(), config, eval_func=score).run()
    said = messages(caplog)
    assert size_of(out) < first[0] if promoted else size_of(out) == first[0]
    lines = [m for m in said if m.startswith("The final training brought the search's second best model")]
    assert lines == ([
        "The final training brought the search's second best model over the target (accuracy 50 in the search, 96 "
        "after it; target 95) and needs fewer multiply-accumulates per sample than the search's best model (judged "
        "without timing, as 'bspu.latency_runtime' is None): it is returned as the optimized model"] if promoted
        else [])


# ---------------------------------------------------------------- one run, one log
def test_each_run_has_its_own_job_id_and_log_file_holding_engine_records(tmp_path, data):
    ids, files = [], []
    for run in range(2):
        config = base_config(tmp_path / str(run), optimization="quantization",
                             custom_compression={"quantization_args": {}})
        job = Job(TorchFramework(batch_size=16), data, mlp().eval(), config)
        job.run()
        ids.append(job.id)
        files.append(logdesk.LOCAL_FILE_PATH)
    assert ids[0] != ids[1] and files[0] != files[1]
    for job_id, path in zip(ids, files):
        assert os.path.basename(path).startswith(job_id)
        text = open(path).read()
        started = re.findall(r"Starting job with ID: (\w+)", text)
        assert started == [job_id] and f"Job {job_id}" in text  # the header names the run
        # the reference was exported to onnx: its exporter's DEBUG records stay out
        levels = re.findall(r"^\S+ \S+ (DEBUG) (\S+):", text, flags=re.M)
        assert levels and all(name.startswith(("tarvelo", "brenholt", "root")) for _, name in levels)


# A script started without arguments (or a notebook's process, seen as one) printed a bare "Args: ".
@pytest.mark.parametrize("argv, line", [(["script.py"], None), (["script.py", "--epochs", "5"], "Args: --epochs, 5")])
def test_the_argument_line_shows_the_scripts_arguments_and_only_when_there_are_some(tmp_path, data, caplog, capsys,
                                                                                    monkeypatch, argv, line):
    monkeypatch.setattr(sys, "argv", argv)
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    assert isinstance(Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run(dryrun=True), nn.Module)
    said = [m for m in messages(caplog) if m.startswith("Args:")]
    assert said == ([] if line is None else [line])
    console, log = capsys.readouterr().out, open(logdesk.LOCAL_FILE_PATH).read()
    assert console.count("Args:") == log.count("Args:") == len(said)


@pytest.mark.parametrize("scale, decimals", [(1.0, 2), (1e-3, 3)])
def test_the_closing_table_shows_a_metric_of_any_magnitude_with_its_significant_digits(tmp_path, data, caplog,
                                                                                        scale, decimals):
    # An accuracy in percent keeps two decimals; a metric a thousand times smaller (an error, a loss)
    # would read 0.07 and 0.08, or the same, with them: it gets enough decimals for three digits.
    caplog.set_level(logging.INFO)

    def scaled_accuracy(native_model, data_split, device=None):
        result = TorchFramework.get_accuracy(native_model, data_split, device=device)
        return {"accuracy": result["accuracy"] * scale}

    config = base_config(tmp_path, optimization="latency", delta=5.0 * scale)
    Job(TorchFramework(batch_size=16), data, tiny_cnn().eval(), config, eval_func=scaled_accuracy).run()
    said = messages(caplog)
    ref, best = (float(re.search(rf"^{name}: eval_metric=(\S+)", m).group(1))
                 for name in ("Reference Model", "Optimized Model") for m in said if m.startswith(f"{name}: "))
    (closing,) = [m for m in said if "Reference Model      Optimized Model" in m]
    (row,) = [r for r in closing.split("\n") if r.startswith("accuracy")]
    cells = row.split()[1:]
    shown = len(cells[0].split(".")[1])
    assert cells == [f"{ref:.{shown}f}", f"{best:.{shown}f}"], row
    # Three significant digits of the larger value and no more, but never fewer than two decimals: the
    # small metric gets 3 or 4 as the larger of the two is 0.1 (an optimized model at 100 %) or below.
    largest = max(abs(ref), abs(best))
    assert shown >= decimals and largest * 10 ** shown >= 100, row
    assert shown == 2 or largest * 10 ** (shown - 1) < 100, row


@pytest.mark.writes_own_weights
def test_a_success_stands_only_beside_a_shown_metric_at_the_target(tmp_path, data, caplog):
    """A forward that writes its weights at a batch size only the latency timing runs at (between the
    judgement and the figures shown) leaves the answer below the target: the closing lines say so, not
    a success."""
    native = tiny_cnn()

    def zero_at_timing_batch(module, inputs):
        if inputs[0].shape[0] == 32:
            with torch.no_grad():
                module.weight.zero_()

    native[7].register_forward_pre_hook(zero_at_timing_batch)

    def metric(model, split, device=None):
        return 100.0 if bool(model[7].weight.detach().abs().sum() > 0) else 0.0

    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="compression")
    assert Job(TorchFramework(batch_size=16), data, native, config, eval_func=metric).run() is not None
    said = messages(caplog)
    assert any(m.startswith("Optimized Model: eval_metric=0 ") for m in said)
    assert any(m.startswith("The optimized model's accuracy went from 100 to 0 when it was evaluated again")
               for m in said)
    assert not any("successfully optimized" in m for m in said)
    assert any("not able to optimize" in m for m in said)


# ---------------------------------------------------------------- the metric's name
def dice(native_model, data_split, device=None):
    return 0.75  # a plain number, as a segmentation metric is often written


@pytest.mark.parametrize("eval_key,named", [(None, "metric"), ("dice", "dice")])
def test_a_plain_number_of_a_segmentation_is_named_by_its_key_or_as_a_metric(tmp_path, data, caplog, eval_key, named):
    # 'mAP', the key detection and segmentation share by default, is no name for a Dice score
    from tarvelo_torch.training import ClassificationLoss

    config = base_config(tmp_path, task_type="segmentation", delta=0.1)
    config["full_trainer"].update(eval_func=dice, loss_function={"type": ClassificationLoss})
    if eval_key:
        config["full_trainer"]["eval_key"] = eval_key
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run(dryrun=True) is not None
    assert f"Target {named} 0.65: reference 0.75 - delta 0.1" in messages(caplog)
    assert not any("mAP" in m for m in messages(caplog))
