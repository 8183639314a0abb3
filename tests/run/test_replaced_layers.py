"""What a run's replacements owe the model the caller handed over: a frozen layer stays as it is, a
layer whose replacement the model's forward cannot run is kept, the caller's hooks go over to the
replacing module, and the returned model scripts as its reference does."""
import copy
import logging

import pytest
import torch
from torch import nn

from tarvelo.core.kestrix.kestrix import Kestrix, LayerOperation
from tarvelo.job import Job
from tarvelo_torch import TorchFramework, TorchModel

from run_helpers import base_config

QUANTIZE_ALL = {"custom_compression": {"quantization_args": {"quantize_non_mult8": True}}}


class ReadsWeight(nn.Module):
    """A forward that reads a layer's weight besides calling it, as transformers' T5 blocks do."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.a = nn.Linear(64, 48)
        self.b = nn.Linear(48, 48)
        self.c = nn.Linear(48, 48)
        self.head = nn.Linear(48, 2)

    def forward(self, x):
        h = torch.relu(self.a(x.flatten(1)))
        h = torch.relu(self.b(h.to(self.b.weight.dtype)))
        return self.head(torch.relu(self.c(h)))


def cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 16, 3, padding=1), nn.ReLU(),
                         nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(),
                         nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(16, 2))


def console(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.INFO]


def test_a_layer_the_forward_reads_is_kept_and_the_search_goes_on(tmp_path, data, caplog):
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="compression", delta=45.0, bsd={"rank_multiple": 2})
    out = Job(TorchFramework(batch_size=16), data, ReadsWeight(), config).run()
    assert isinstance(out, ReadsWeight) and type(out.b) is nn.Linear
    assert isinstance(out.c, nn.Sequential)  # decomposed all the same
    refused = [line for line in console(caplog) if "refused" in line]
    assert refused == ["Decomposition refused: Linear b: the model's forward does not run with it replaced "
                       "(AttributeError: 'Sequential' object has no attribute 'weight')"]


def run_seen(tmp_path_factory, native, optimization, **extra):
    """A whole Job of `optimization` on `native` and two small splits: (the returned model, the lines it
    logged at info level and above)."""
    from run_helpers import synthetic

    lines = []
    handler = logging.Handler(logging.INFO)
    handler.emit = lambda record: lines.append(record.getMessage())
    logging.getLogger().addHandler(handler)
    try:
        config = base_config(tmp_path_factory.mktemp(optimization), optimization=optimization, delta=45.0, **extra)
        data = {"train": synthetic(48, 0), "test": synthetic(24, 1)}
        return Job(TorchFramework(batch_size=16), data, native, config).run(), lines
    finally:
        logging.getLogger().removeHandler(handler)


@pytest.fixture(scope="module")
def frozen_runs(tmp_path_factory):
    """One run of each optimization on a CNN whose middle convolution the caller froze, with hooks on the
    convolution after it; (the caller's frozen weights, the returned model, the console lines, the
    hooks' records) by optimization."""
    runs = {}
    for optimization, extra in [("compression", {}), ("quantization", QUANTIZE_ALL), ("latency", {})]:
        native = cnn()
        native[2].requires_grad_(False)
        frozen = {k: v.clone() for k, v in native[2].state_dict().items()}
        seen = []
        native[4].register_forward_pre_hook(lambda m, args, seen=seen: seen.append(("pre", tuple(args[0].shape))))
        native[4].register_forward_hook(lambda m, args, out, seen=seen: seen.append(("post", tuple(out.shape))))
        out, lines = run_seen(tmp_path_factory, native, optimization, **extra)
        runs[optimization] = (frozen, out, lines, seen)
    return runs


@pytest.mark.parametrize("optimization, line", [
    ("compression", "Decomposition refused: Convolution2D 2: the layer is frozen"),
    ("quantization", "Quantization refused: Convolution2D 2: the layer is frozen"),
    ("latency", "Prune refused: Convolution2D 2: the layer is frozen"),
])
def test_a_frozen_layer_is_left_as_it_is_and_named_once(frozen_runs, optimization, line):
    frozen, out, lines, _ = frozen_runs[optimization]
    layer = out[2]
    assert type(layer) is nn.Conv2d and not any(p.requires_grad for p in layer.parameters())
    assert all(torch.equal(layer.state_dict()[k], v) for k, v in frozen.items())
    assert len([text for text in lines if text.startswith(line)]) == 1
    assert not [text for text in lines if "data path" in text]


@pytest.fixture
def decompose_twice():
    """An optimization whose two decomposition searches each meet the same frozen layer."""
    from tarvelo.composer import OPTIMIZATIONS, Optimization, register_optimization

    def compose(composer, plan_config, reference):
        best = reference
        for _ in range(2):
            best = composer._compression_plan(plan_config, best).run()
        return best, None

    register_optimization(Optimization("twice", compose, improvement="smaller"))
    yield "twice"
    OPTIMIZATIONS.pop("twice")


def test_a_frozen_layer_met_by_every_plan_of_the_run_is_named_once(tmp_path, data, decompose_twice, caplog):
    caplog.set_level(logging.DEBUG)
    native = cnn()
    native[2].requires_grad_(False)
    config = base_config(tmp_path, optimization=decompose_twice, delta=45.0)
    Job(TorchFramework(batch_size=16), data, native, config).run()
    refused = [line for line in console(caplog) if "refused" in line]
    assert len(refused) == 1 and refused[0].startswith("Decomposition refused: Convolution2D 2: the layer is frozen")
    assert any(r.getMessage().startswith("Decomposition refused again: Convolution2D 2: the layer is frozen")
               for r in caplog.records if r.levelno == logging.DEBUG)


@pytest.mark.parametrize("optimization, kind", [("compression", nn.Sequential), ("quantization", nn.Conv2d)])
def test_the_callers_hooks_go_over_to_the_replacing_module(frozen_runs, optimization, kind):
    _, out, _, seen = frozen_runs[optimization]
    assert isinstance(out[4], kind) and type(out[4]) is not nn.Conv2d  # replaced
    seen.clear()
    out(torch.randn(2, 1, 8, 8))
    assert seen == [("pre", (2, 16, 8, 8)), ("post", (2, 16, 8, 8))]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # torch.jit.script warns so; users still call it
def test_a_quantized_model_scripts_as_its_reference_does(frozen_runs):
    out = copy.deepcopy(frozen_runs["quantization"][1]).eval()
    for module in out.modules():  # the test's own hooks are lambdas, which no model scripts with
        module._forward_hooks.clear()
        module._forward_pre_hooks.clear()
    x = torch.randn(2, 1, 8, 8)
    assert torch.equal(torch.jit.script(out)(x), out(x))


def test_a_hook_that_cannot_go_over_is_named_in_one_warning(caplog):
    native = cnn()
    native[4]._register_state_dict_hook(lambda module, state, prefix, local: None)
    kestrix = Kestrix(TorchFramework())
    for _ in range(2):  # a search replaces the same layer in every candidate
        model = TorchModel(copy.deepcopy(native))
        layer = model.flat_view()[2]
        operation = LayerOperation("tucker", layer, {"rank": (4, 4)})
        model.replace_layer(layer, kestrix.execute(operation), operation)
    warned = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(warned) == 1 and "'4'" in warned[0] and "state-dict hook" in warned[0]


def test_the_clones_of_a_model_share_its_replacement_trials():
    # Made when the model is parsed: a search's candidates, all clones, then try each place only once.
    from tarvelo_torch import replacing

    model = TorchModel(nn.Sequential(nn.Linear(4, 4), nn.ReLU(), nn.Linear(4, 2)))
    first, second = model.clone(), model.clone()
    assert replacing.trials_of(first) is replacing.trials_of(second) is replacing.trials_of(model)


class Pairs(nn.Module):
    """Five convolutions each feeding its own batch norm: the caller froze conv1 and bn2, hooked conv3's
    output and bn4, and put a pre-hook (which a fusion does not change) on conv5."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        for k in range(1, 6):
            setattr(self, f"conv{k}", nn.Conv2d(1 if k == 1 else 8, 8, 3, padding=1))
            setattr(self, f"bn{k}", nn.BatchNorm2d(8))
        self.head = nn.Linear(8, 2)

    def forward(self, x):
        for k in range(1, 6):
            x = torch.relu(getattr(self, f"bn{k}")(getattr(self, f"conv{k}")(x)))
        return self.head(x.mean((2, 3)))


def record_output(module, args, output):
    pass


def record_input(module, args):
    pass


@pytest.fixture(scope="module")
def fusion_runs(tmp_path_factory):
    """A "compression" and a "latency" run with batch-norm fusion on `Pairs`; (the frozen tensors, the
    returned model, the console lines) by optimization."""
    runs = {}
    for optimization in ("compression", "latency"):
        native = Pairs()
        native.conv1.requires_grad_(False)
        native.bn2.requires_grad_(False)
        native.conv3.register_forward_hook(record_output)
        native.bn4.register_forward_pre_hook(record_input)
        native.conv5.register_forward_pre_hook(record_input)
        # Its parameters: training still moves a batch norm's statistics, frozen or not.
        frozen = {name: t.detach().clone() for name, t in native.named_parameters() if name[:5] in ("conv1", "bn2.w", "bn2.b")}
        out, lines = run_seen(tmp_path_factory, native, optimization, bn_fusion=True)
        runs[optimization] = (frozen, out, lines)
    return runs


@pytest.mark.parametrize("optimization", ["compression", "latency"])
def test_a_fusion_that_would_change_a_frozen_layer_or_what_a_hook_sees_is_not_made(fusion_runs, optimization):
    frozen, out, lines = fusion_runs[optimization]
    assert [type(getattr(out, f"bn{k}")) for k in range(1, 6)] == [nn.BatchNorm2d] * 4 + [nn.Identity]
    kept = dict(out.named_parameters())
    assert len(frozen) == 4 and all(torch.equal(kept[name], t) and not kept[name].requires_grad
                                    for name, t in frozen.items())
    assert list(out.conv5._forward_pre_hooks.values()) == [record_input]  # its pre-hook sees what it saw

    refused = sorted(text for text in lines if text.startswith("Batch-norm fusion refused"))
    why = "Batch-norm fusion refused: BatchNorm2D"
    assert len(refused) == 4, refused
    assert refused[0].startswith(f"{why} bn1: the layer it would fuse into, 'conv1' (Conv2d), is frozen")
    assert refused[1].startswith(f"{why} bn2: the layer is frozen")
    assert refused[2].startswith(f"{why} bn3: fusing it would change what the caller's hooks see ('conv3' forward "
                                 f"hook record_output)")
    assert refused[3].startswith(f"{why} bn4: fusing it would change what the caller's hooks see ('bn4' forward "
                                 f"pre-hook record_input)")
    assert "Fused 1 batch norm layers" in lines


@pytest.mark.parametrize("hooked, table, refused", [
    ("0", "forward", True),            # the block the convolution's output leaves
    ("0.0", "full_backward_pre", True),  # the gradient of that output
    ("1", "full_backward", True),      # the norm's gradient input
    ("0.0", "forward_pre", False),     # what enters the convolution is the same
    ("", "forward", False),            # holds both: its inputs and outputs are the same
])
def test_the_hooks_a_fusion_would_change_are_told_from_those_it_would_not(hooked, table, refused):
    from tarvelo_torch.replacing import fusion_refusal

    native = nn.Sequential(nn.Sequential(nn.Conv2d(1, 4, 3)), nn.BatchNorm2d(4))
    hook = {"forward": lambda m, args, out: None, "full_backward_pre": lambda m, grad: None,
            "full_backward": lambda m, grad_in, grad_out: None, "forward_pre": lambda m, args: None}[table]
    getattr(native.get_submodule(hooked), f"register_{table}_hook")(hook)
    why = fusion_refusal(native, native[0][0], native[1])
    assert (why is not None) == refused
    if refused:
        assert f"'{hooked}'" in why
