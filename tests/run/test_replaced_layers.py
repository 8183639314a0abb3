"""What a run's replacements owe the model the caller handed over: a frozen layer stays as it is, a
layer whose replacement the model's forward cannot run is kept, the caller's hooks go over to the
replacing module, whatever the model holds the layer by reaches the replacement, and the returned model
scripts as its reference does."""
import copy
import functools
import itertools
import logging
import re
import types
import weakref

import onnxruntime
import pytest
import torch
from torch import nn

from tarvelo.core.kestrix.kestrix import Kestrix, LayerOperation
from tarvelo.job import Job
from tarvelo_torch import TorchFramework, TorchModel

from run_helpers import DigitsNet, RecordingFramework, base_config, synthetic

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
    return run_in(tmp_path_factory.mktemp(optimization), native, optimization, **extra)


def run_in(root, native, optimization, framework=None, **extra):
    """``run_seen`` exporting into ``root``, with ``framework`` (by default a TorchFramework)."""
    lines = []
    handler = logging.Handler(logging.INFO)
    handler.emit = lambda record: lines.append(record.getMessage())
    logging.getLogger().addHandler(handler)
    try:
        config = base_config(root, optimization=optimization, delta=45.0, **extra)
        data = {"train": synthetic(48, 0), "test": synthetic(24, 1)}
        return Job(framework or TorchFramework(batch_size=16), data, native, config).run(), lines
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


# ---------------------------------------------------------------- a layer held other than as a submodule
class Holds(DigitsNet):
    """``DigitsNet`` whose forward calls conv2 through what ``make(self)`` holds (``call(held, x)``)."""

    def __init__(self, make, call):
        super().__init__()
        self.held = make(self)
        self.call = call

    def c2(self, x):
        return self.call(self.held, x)


def apply(layer, x):
    return layer(x)


def closure_over(obj):
    return lambda: obj


def conv2_before_conv3(net):
    layer = net.conv2
    net.conv3.register_forward_pre_hook(lambda module, args: (layer(args[0]),))


def closed_over(fn):
    return fn.__closure__[0].cell_contents


# how the model holds conv2; how its forward calls it; what the model reaches as conv2
HOLDINGS = {
    "dict": (lambda net: {"c": net.conv2}, lambda held, x: held["c"](x), lambda net: net.held["c"]),
    "list": (lambda net: [net.conv2], lambda held, x: held[0](x), lambda net: net.held[0]),
    "tuple-in-a-closure": (lambda net: closure_over((net.conv2, 1)), lambda held, x: held()[0](x),
                           lambda net: net.held()[0]),
    "default-argument": (lambda net: (lambda layer=net.conv2: layer), lambda held, x: held()(x),
                         lambda net: net.held()),
    "partial": (lambda net: functools.partial(apply, net.conv2), lambda held, x: held(x),
                lambda net: net.held.args[0]),
    "method": (lambda net: types.MethodType(apply, net.conv2), lambda held, x: held(x), lambda net: net.held.__self__),
    # a proxy is not the module; a module's == is identity, which the proxy hands over to its referent
    "proxy-in-a-dict": (lambda net: {"c": weakref.proxy(net.conv2)}, lambda held, x: held["c"](x),
                        lambda net: net.held["c"]),
    "weak-method": (lambda net: weakref.WeakMethod(net.conv2.forward), lambda held, x: held()(x),
                    lambda net: net.held().__self__),
    "weak-reference": (lambda net: weakref.ref(net.conv2), lambda held, x: held()(x), lambda net: net.held()),
    "weak-value-dict": (lambda net: weakref.WeakValueDictionary({"c": net.conv2}), lambda held, x: held["c"](x),
                        lambda net: net.held["c"]),
    "pre-hook-closure": (conv2_before_conv3, lambda held, x: x,
                         lambda net: closed_over(next(iter(net.conv3._forward_pre_hooks.values())))),
    # which deepcopy refuses: each copy of the model gets one of its own, over its own layer
    "mapping-proxy": (lambda net: types.MappingProxyType({"c": net.conv2}), lambda held, x: held["c"](x),
                      lambda net: net.held["c"]),
}

DECOMPOSE_CONV2 = {"custom_compression": {"layers": {"conv2": {"operator": "tucker", "params": {"rank": [4, 4]}}}}}
X = torch.randn(4, 1, 8, 8, generator=torch.Generator().manual_seed(5))


def as_handed_over(native):
    """What the caller holds: each module's attributes (a dict's entries one by one), its state and what
    its forward gives."""
    def entry(value):
        return {k: id(v) for k, v in value.items()} if isinstance(value, dict) else id(value)

    with torch.no_grad():
        output = native(X)
    return ({path: {k: entry(v) for k, v in vars(m).items()} for path, m in native.named_modules()},
            {k: t.clone() for k, t in native.state_dict().items()}, output)


def assert_as_handed_over(native, before):
    modules, state, output = as_handed_over(native)
    assert modules == before[0]
    assert state.keys() == before[1].keys() and all(torch.equal(state[k], before[1][k]) for k in state)
    assert torch.equal(output, before[2])


def forward_counts(out):
    """How often a forward of ``out`` on ``X`` runs each module that holds no other, by path; the output."""
    counts = {path: 0 for path, m in out.named_modules() if not any(m.children())}
    handles = [out.get_submodule(path).register_forward_hook(
        lambda m, args, y, path=path: counts.__setitem__(path, counts[path] + 1)) for path in counts]
    try:
        with torch.no_grad():
            return counts, out.eval()(X)
    finally:
        for handle in handles:
            handle.remove()


def assert_runs_what_it_holds(out, lines, root, times=1):
    """Every layer of ``out`` runs (conv2's replacement ``times`` over), the closing size counts them, the
    onnx file computes what ``out`` computes, and conv2's weights change the outputs."""
    counts, y = forward_counts(out)
    assert {path: n for path, n in counts.items() if path.startswith("conv2.")} == {
        f"conv2.{i}": times for i in range(len(out.conv2))}
    assert all(counts.values()), counts
    size = next(int(m.group(1)) for line in lines for m in [re.search(r"^Optimized Model: .*model_size=(\d+)", line)] if m)
    assert size == sum(p.numel() for p in out.parameters())
    session = onnxruntime.InferenceSession(str(root / "opt_model.onnx"), providers=["CPUExecutionProvider"])
    torch.testing.assert_close(torch.from_numpy(session.run(None, {session.get_inputs()[0].name: X.numpy()})[0]), y,
                               rtol=1e-3, atol=1e-4)
    with torch.no_grad():
        for p in out.conv2.parameters():
            p.zero_()
    assert not torch.allclose(forward_counts(out)[1], y)


@pytest.mark.parametrize("make, call, reach", HOLDINGS.values(), ids=HOLDINGS.keys())
def test_the_forward_runs_the_replacement_however_the_model_holds_the_layer(tmp_path, make, call, reach):
    native = Holds(make, call)
    before = as_handed_over(native)
    out, lines = run_in(tmp_path, native, "custom", **DECOMPOSE_CONV2)
    assert type(out.conv2) is nn.Sequential
    assert reach(out) == out.conv2
    assert_runs_what_it_holds(out, lines, tmp_path)
    assert_as_handed_over(native, before)
    assert reach(native) == native.conv2


class EveryWay(DigitsNet):
    """``DigitsNet`` whose forward calls conv2 once through each way of ``HOLDINGS``."""

    def __init__(self):
        super().__init__()
        self.ways = []
        for make, call, _ in HOLDINGS.values():
            self.ways.append((make(self), call))

    def c2(self, x):
        for held, call in self.ways:
            x = call(held, x)
        return x


def test_a_compression_search_runs_the_replacement_of_a_layer_held_every_way(tmp_path):
    native = EveryWay()
    before = as_handed_over(native)
    out, lines = run_in(tmp_path, native, "compression")
    assert type(out.conv2) is nn.Sequential
    assert_runs_what_it_holds(out, lines, tmp_path, times=len(HOLDINGS))
    assert_as_handed_over(native, before)


class Layers(tuple):
    """A tuple of the caller's own kind: the engine cannot tell how to make one anew."""


def test_a_layer_held_where_no_replacement_can_be_followed_is_refused_before_any_work(tmp_path):
    framework = RecordingFramework()
    native = Holds(lambda net: Layers([net.conv2]), lambda held, x: held[0](x))
    before = as_handed_over(native)
    out, lines = run_in(tmp_path, native, "custom", framework=framework, **DECOMPOSE_CONV2)
    assert out is None and "create_dl" not in framework.calls
    assert [line for line in lines if "Layers" in line] == [
        "The attribute 'held' of the root module reaches the layer 'conv2' through a Layers, which the engine cannot "
        "point at a replacement of the layer. Hold the layer as a submodule (or in a dict, a list or a function's "
        "closure), or remove the attribute before the run"]
    assert_as_handed_over(native, before)


STILL_RUNS = ("the model's forward would still run the replaced layer: it reaches the layer through an object the "
              "engine cannot look into (hold the layer as a submodule, or in a dict, a list or a function's closure)")


@pytest.mark.parametrize("optimization, extra, refused", [
    ("custom", DECOMPOSE_CONV2, "Recipe entry 'conv2' (tucker) was refused and its layer is left as it was: "
                                "Convolution2D conv2: "),
    ("compression", {}, "Decomposition refused: Convolution2D conv2: "),
])
def test_a_replacement_the_forward_would_not_run_is_refused_naming_the_layer(tmp_path, optimization, extra, refused):
    # An iterator holds the layer where no walk looks: the forward would go on calling the replaced one.
    native = Holds(lambda net: itertools.repeat(net.conv2), lambda held, x: next(held)(x))
    out, lines = run_in(tmp_path, native, optimization, **extra)
    assert type(out.conv2) is nn.Conv2d and next(out.held) is out.conv2
    assert [line for line in lines if line.startswith(refused)] == [refused + STILL_RUNS]
    assert all(forward_counts(out)[0].values())


class NormInAnIterator(DigitsNet):
    """``DigitsNet`` whose conv2 feeds a batch norm the forward takes from an iterator."""

    def __init__(self):
        super().__init__()
        self.bn = nn.BatchNorm2d(16)
        self.norms = itertools.repeat(self.bn)

    def c2(self, x):
        return next(self.norms)(self.conv2(x))


def test_a_fusion_whose_norm_the_forward_would_still_run_is_not_made(tmp_path):
    out, lines = run_in(tmp_path, NormInAnIterator(), "compression", bn_fusion=True)
    assert type(out.bn) is nn.BatchNorm2d and next(out.norms) is out.bn
    assert [line for line in lines if line.startswith("Batch-norm fusion refused")] == [
        "Batch-norm fusion refused: BatchNorm2D bn: " + STILL_RUNS]
    assert all(forward_counts(out)[0].values())


def test_a_trial_of_the_references_puts_the_model_back_exactly():
    from tarvelo_torch.replacing import _restore, follow

    native = EveryWay()
    before = as_handed_over(native)
    undo = []
    follow(native, [(native.conv2, nn.Sequential(nn.Conv2d(16, 16, 3, padding=1)))], undo=undo)
    assert as_handed_over(native)[0] != before[0]
    _restore(undo)
    assert_as_handed_over(native, before)


def test_a_method_of_the_layer_its_replacement_lacks_is_named():
    from tarvelo_torch.replacing import UnfollowedReference, follow

    native = Holds(lambda net: net.conv2._conv_forward, lambda held, x: x)  # only followed here, never run
    with pytest.raises(UnfollowedReference) as refused:
        follow(native, [(native.conv2, nn.Sequential())], names={id(native.conv2): "conv2"})
    assert refused.value.reason == ("the attribute 'held' of the root module reaches it through its method "
                                    "'_conv_forward', missing from the replacement (Sequential): it cannot be "
                                    "pointed at the replacement")


# ---------------------------------------------------------------- a quantized layer held other than as a submodule
QUANTIZE_CONV2 = {"custom_compression": {"layers": {"conv2": {"operator": "lsq", "params": {}}}}}


@pytest.mark.parametrize("make, call, reach", HOLDINGS.values(), ids=HOLDINGS.keys())
def test_the_exported_files_run_the_quantized_layer_however_the_model_holds_it(tmp_path, make, call, reach):
    # The export form swaps each LSQ layer for its export stub: whatever the model reaches the layer by
    # reaches the stub, or the file would trace the training layer (or a weak reference to nothing).
    from tarvelo_torch.quantization import LSQConv2d

    native = Holds(make, call)
    before = as_handed_over(native)
    root = tmp_path / "run"
    out, lines = run_in(root, native, "custom", export={"format": ["onnx", "jit"], "kwargs": {"root_path": str(root)}},
                        **QUANTIZE_CONV2)
    assert type(out.conv2) is LSQConv2d and reach(out) == out.conv2
    assert not [line for line in lines if "failed" in line or "could not" in line]
    counts, y = forward_counts(out)
    assert all(n for path, n in counts.items() if path != "conv2"), counts  # a weak method calls its forward
    session = onnxruntime.InferenceSession(str(root / "opt_model.onnx"), providers=["CPUExecutionProvider"])
    torch.testing.assert_close(torch.from_numpy(session.run(None, {session.get_inputs()[0].name: X.numpy()})[0]), y,
                               rtol=1e-3, atol=1e-4)
    (scripted,) = [path for path in root.iterdir() if path.name.startswith("opt_model") and path.suffix == ".pt"]
    torch.testing.assert_close(torch.jit.load(str(scripted))(X), y, rtol=1e-3, atol=1e-4)
    with torch.no_grad():
        out.conv2.weight.zero_()
    assert not torch.allclose(forward_counts(out)[1], y)
    assert_as_handed_over(native, before)
    assert reach(native) == native.conv2


# ---------------------------------------------------------------- hooks a replacement cannot run
def reads_weight(module, args):
    """A forward pre-hook of the caller's that reads its module's weight."""
    return (args[0] * (1 + 0 * module.weight.sum()),)


def weight_reading_net():
    native = DigitsNet()
    native.conv2.register_forward_pre_hook(reads_weight)
    return native


LEFT_AS_IT_IS = "so the layer is left as it is: remove the hook, or have it read only its inputs, for the layer to be changed"


def assert_runs_and_exports(out, root):
    """``out`` runs every layer, and its onnx file computes what it computes."""
    counts, y = forward_counts(out)
    assert all(counts.values()), counts
    session = onnxruntime.InferenceSession(str(root / "opt_model.onnx"), providers=["CPUExecutionProvider"])
    torch.testing.assert_close(torch.from_numpy(session.run(None, {session.get_inputs()[0].name: X.numpy()})[0]), y,
                               rtol=1e-3, atol=1e-4)


@pytest.mark.parametrize("optimization, extra, refused", [
    ("compression", {}, "Decomposition refused: Convolution2D conv2: the caller's forward pre-hook 'reads_weight' on it "
                        "cannot run on its replacement (AttributeError: 'Sequential' object has no attribute 'weight'), "),
    ("quantization", QUANTIZE_ALL, "Quantization refused: Convolution2D conv2: the caller's forward pre-hook "
                                   "'reads_weight' on it cannot run on the module its exports trace in its place "
                                   "(AttributeError: '_ExportedLSQ' object has no attribute 'weight'), "),
])
def test_a_layer_whose_hook_cannot_run_on_its_replacement_is_left_as_it_is_and_named_once(tmp_path, optimization,
                                                                                          extra, refused):
    # The trial runs the replacement as it will run: with the caller's hooks, and as its exports trace it.
    native = weight_reading_net()
    before = as_handed_over(native)
    out, lines = run_in(tmp_path, native, optimization, **extra)
    assert type(out.conv2) is nn.Conv2d and list(out.conv2._forward_pre_hooks.values()) == [reads_weight]
    assert [line for line in lines if "refused" in line and "conv2" in line] == [refused + LEFT_AS_IT_IS]
    assert not [line for line in lines if "failed" in line or "Ooops" in line]
    assert_runs_and_exports(out, tmp_path)
    assert_as_handed_over(native, before)


@pytest.mark.parametrize("operator, params", [("tucker", {"rank": [4, 4]}), ("lsq", {})])
def test_a_recipe_naming_a_layer_whose_hook_no_replacement_can_run_is_refused_before_any_work(tmp_path, operator,
                                                                                             params):
    native = weight_reading_net()
    before = as_handed_over(native)
    recipe = {"custom_compression": {"layers": {"conv2": {"operator": operator, "params": params}}}}
    out, lines = run_in(tmp_path, native, "custom", **recipe)
    assert out is None
    assert [line for line in lines if "Recipe entry" in line] == [
        f"Recipe entry 'conv2' ({operator}) cannot be applied: the caller's forward pre-hook 'reads_weight' on the "
        "layer cannot run on any module that would replace it (AttributeError: 'AnyReplacement' object has no "
        "attribute 'weight'): remove the hook, or have it read only its inputs, or leave the layer out of the recipe"]
    assert not list(tmp_path.iterdir())  # nothing exported: refused before the reference's profile
    assert_as_handed_over(native, before)


def test_a_hook_that_reads_only_its_inputs_leaves_a_recipe_as_it_is(tmp_path):
    native = DigitsNet()
    native.conv2.register_forward_pre_hook(lambda module, args: (args[0] * 1.0,))
    out, lines = run_in(tmp_path, native, "custom", **DECOMPOSE_CONV2)
    assert type(out.conv2) is nn.Sequential and len(out.conv2._forward_pre_hooks) == 1
    assert_runs_and_exports(out, tmp_path)


@pytest.mark.parametrize("optimization, extra", [("compression", {}), ("custom", DECOMPOSE_CONV2)],
                         ids=["compression", "recipe"])
def test_a_layer_pruned_with_torch_prune_is_refused_before_any_work_naming_prune_remove(tmp_path, optimization, extra):
    import torch.nn.utils.prune as prune

    native = DigitsNet()
    prune.l1_unstructured(native.conv2, "weight", 0.3)
    prune.l1_unstructured(native.fc1, "bias", 0.5)
    before = as_handed_over(native)[1:]  # the hooks set the pruned tensors anew at each forward
    out, lines = run_in(tmp_path, native, optimization, **extra)
    assert out is None
    assert [line for line in lines if "torch.nn.utils.prune" in line] == [
        "The model's layers 'conv2' (Conv2d), 'fc1' (Linear) are pruned with torch.nn.utils.prune: a forward pre-hook "
        "computes their 'weight', 'bias' from an '_orig' parameter and a '_mask' buffer, which the layers the engine "
        "makes cannot take over. Make the pruning permanent first with torch.nn.utils.prune.remove(layer, name) for "
        "each ('weight', 'bias'), which keeps the same weights"]
    assert not list(tmp_path.iterdir())
    state, output = as_handed_over(native)[1:]
    assert state.keys() == before[0].keys() and all(torch.equal(state[k], before[0][k]) for k in state)
    assert torch.equal(output, before[1])
    for module, name in ((native.conv2, "weight"), (native.fc1, "bias")):  # as the line says: the same function
        prune.remove(module, name)
    with torch.no_grad():
        assert torch.equal(native(X), before[1])
