"""The model as the caller holds it: a run leaves it as it was (whatever its forward changes in place, and
whatever it holds that cannot be copied), the returned model takes its modes module by module, and a
wrapper or a forward torch.fx cannot trace is refused in one line."""
import copy
import logging
import os
import threading
import types
import warnings
import weakref

import numpy as np
import onnxruntime
import pytest
import torch
from torch import nn
from torch.utils.data import TensorDataset

from tarvelo.conductor import Conductor
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

from run_helpers import DigitsNet, Restless, base_config, restless_cnn, synthetic, tiny_cnn, with_trained_statistics


class CachedBias(nn.Module):
    """A convolution plus a learned bias that the evaluation forward keeps per device, as some attention
    blocks keep their position biases; training mode empties the cache."""

    def __init__(self, channels):
        super().__init__()
        self.conv = nn.Conv2d(channels, channels, 3, padding=1)
        self.bias = nn.Parameter(torch.zeros(channels, 1, 1))
        self.cache = {}

    def train(self, mode=True):
        super().train(mode)
        if mode and self.cache:
            self.cache = {}
        return self

    def forward(self, x):
        if self.training:
            return self.conv(x) + self.bias
        key = str(x.device)
        if key not in self.cache:
            self.cache[key] = self.bias * 1.0
        return self.conv(x) + self.cache[key]


def cached_bias_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), CachedBias(8), nn.ReLU(),
                         nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(8, 2)).eval()


def held(native):
    """What the caller holds, module by module: each attribute's object (a dict's entries one by one),
    the mode, and the state dict's values."""
    def entry(value):
        return {k: id(v) for k, v in value.items()} if isinstance(value, dict) else id(value)

    modules = {path: ({k: entry(v) for k, v in vars(m).items()}, m.training) for path, m in native.named_modules()}
    return modules, {k: t.clone() for k, t in native.state_dict().items()}


def assert_held_as_before(native, before):
    modules, state = held(native)
    assert modules == before[0]
    assert state.keys() == before[1].keys() and all(torch.equal(state[k], before[1][k]) for k in state)


@pytest.mark.parametrize("refused, warmed", [(False, False), (True, False), (False, True)],
                         ids=["compressed", "refused", "cache-holding-a-gradient"])
def test_a_module_that_caches_in_its_evaluation_forward_is_left_as_it_was(tmp_path, data, caplog, refused,
                                                                          warmed):
    native = cached_bias_cnn()
    if warmed:  # the caller's own evaluation, outside no_grad: the cache holds a tensor with a history
        native(torch.randn(2, 1, 8, 8))
        assert not native[2].cache["cpu"].is_leaf
    before = held(native)
    config = base_config(tmp_path)
    if refused:  # a recipe naming no layer of the model: refused once the model is parsed
        config.update(optimization="custom", custom_compression={"layers": {"30": {"operator": "tucker"}}})
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=16), data, native, config).run()

    assert (out is None) == refused
    assert not [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR and not refused]
    assert_held_as_before(native, before)
    if not warmed:  # torch itself refuses to deep-copy a tensor with a history
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # a traced value left behind cannot be deep-copied
            copy.deepcopy(native)
    if not refused:
        x = torch.randn(3, 1, 8, 8)
        with torch.no_grad():
            out.eval()(x), native(x)
        assert list(native[2].cache) == ["cpu"]


def test_a_cache_made_in_an_evaluation_between_epochs_is_not_used_after_the_next(tmp_path, data):
    # An evaluation after each epoch fills the cache; the next epoch trains the bias it holds. The
    # returned model must compute with the trained bias, not with one an earlier evaluation kept.
    config = base_config(tmp_path, delta=40.0)
    config["full_trainer"].update(epochs=3, eval_skip=0)
    config["retune"]["loop_params"].update(epochs=2, eval_skip=0)
    out = Job(TorchFramework(batch_size=16), data, cached_bias_cnn(), config).run()

    block = next(m for m in out.modules() if isinstance(m, CachedBias))
    assert block.bias.abs().sum() > 0  # trained
    x = torch.randn(3, 1, 8, 8)
    with torch.no_grad():
        got = out.eval()(x)
        block.cache.clear()
        assert torch.equal(got, out(x))


class CountsCalls(nn.Module):
    """A convolution whose forward counts the samples it sees in a buffer, in either mode; ``inference``
    adds an offset made under inference mode, as a cache filled during the caller's own inference is."""

    def __init__(self, channels, inference):
        super().__init__()
        self.conv = nn.Conv2d(channels, channels, 3, padding=1)
        self.register_buffer("seen", torch.zeros((), dtype=torch.long))
        with torch.inference_mode(inference):
            self.register_buffer("offset", torch.full((channels, 1, 1), 0.5))

    def forward(self, x):
        self.seen += x.shape[0]
        return self.conv(x) + self.offset


@pytest.mark.parametrize("inference", [False, True], ids=["counted", "inference-tensor"])
def test_a_buffer_the_forward_writes_in_place_is_put_back(tmp_path, data, inference):
    # What the run's evaluations, profiles and exports add to the buffers of the module they run must
    # not reach the caller's, whatever kind of tensor the buffer is.
    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), CountsCalls(8, inference), nn.ReLU(),
                           nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 2)).eval()
    seen = native[2].seen
    before = held(native)
    out = Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path)).run(dryrun=True)

    assert inference or out is not None  # an inference tensor may well stop the run: not the point here
    assert_held_as_before(native, before)
    assert native[2].seen is seen and int(seen) == 0


@pytest.fixture(scope="module")
def restless_run(tmp_path_factory):
    native = restless_cnn()
    before = held(native)
    data = {"train": synthetic(48, 0), "test": synthetic(24, 1)}
    root = str(tmp_path_factory.mktemp("out"))
    # onnx cannot hold a generator's draw: the model's torch file holds it
    config = base_config(root, export={"format": "native", "kwargs": {"root_path": root}})
    out = Job(TorchFramework(batch_size=16), data, native, config).run()
    return native, before, out, root


@pytest.mark.parametrize("kept", list(Restless.kept(Restless(8))))
def test_what_a_forward_changes_in_place_below_a_modules_attributes_stays_off_the_callers_module(restless_run,
                                                                                                kept):
    # The run profiles, evaluates, traces, trains and exports its own copy: the caller's module is never run.
    native, before, out, _ = restless_run
    assert out is not None
    assert Restless.kept(native[2])[kept] == Restless.kept(Restless(8))[kept]
    assert_held_as_before(native, before)
    # The returned module is the run's, sharing none of it with the caller's.
    block = next(m for m in out.modules() if isinstance(m, Restless))
    assert block.stats["calls"] is not native[2].stats["calls"] and block.gen is not native[2].gen
    assert block.stats["calls"]["n"] > 0


def test_reloading_a_model_file_leaves_the_fresh_module_as_it_was(restless_run):
    _, _, out, root = restless_run
    fresh = restless_cnn()
    handed = fresh[2].kept()
    reloaded = Job.load_from_pickle(TorchFramework(), os.path.join(root, "opt_model.pkl"), fresh)
    assert fresh[2].kept() == handed
    x = torch.randn(3, 1, 8, 8)
    with torch.no_grad():
        assert torch.allclose(reloaded.eval()(x), out.eval()(x))


class Guarded(nn.Module):
    """A convolution whose module holds what cannot be deep-copied: locks (one inside a dict, one in a
    field of an object) and an open file; its forward takes the lock, as a module shared between
    threads does."""

    def __init__(self, channels, log):
        super().__init__()
        self.conv = nn.Conv2d(channels, channels, 3, padding=1)
        self.lock = threading.Lock()
        self.guards = {"reentrant": threading.RLock()}
        self.owner = types.SimpleNamespace(lock=threading.Lock(), calls=0)
        self.log = log

    def forward(self, x):
        with self.lock, self.guards["reentrant"]:
            self.owner.calls += 1
            return self.conv(x)


# A quantized model is exported through a copy of its own, with its LSQ layers frozen.
@pytest.mark.parametrize("optimization", ["compression", "quantization"])
def test_what_cannot_be_copied_is_shared_with_the_runs_copies(tmp_path, data, caplog, optimization):
    torch.manual_seed(0)
    with open(tmp_path / "log.txt", "w") as log:
        block = Guarded(8, log)
        native = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), block, nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                               nn.Flatten(), nn.Linear(8, 2)).eval()
        caplog.set_level(logging.INFO)
        config = base_config(tmp_path / "out", delta=40.0, optimization=optimization)
        config.pop("bspu")  # the pruning search's settings, which these runs would say they do not read
        out = Job(TorchFramework(batch_size=16), data, native, config).run()

    assert out is not None, [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert not [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert (tmp_path / "out" / "opt_model.onnx").is_file()
    returned = next(m for m in out.modules() if isinstance(m, Guarded))
    assert returned is not block and returned.owner is not block.owner
    assert returned.lock is block.lock and returned.guards["reentrant"] is block.guards["reentrant"]
    assert returned.owner.lock is block.owner.lock and returned.log is block.log
    assert block.owner.calls == 0 < returned.owner.calls
    said = [r.getMessage() for r in caplog.records if "cannot be copied" in r.getMessage()]
    for where in ("attribute 'lock' of module '2'", "attribute 'guards['reentrant']' of module '2'",
                  "attribute 'owner.lock' of module '2'", "attribute 'log' of module '2'"):
        assert sum(m.startswith(f"The {where} (") for m in said) == 1, (where, said)


class Uncopyable(nn.Conv2d):
    """A layer whose class refuses to be copied."""

    def __deepcopy__(self, memo):
        raise TypeError("Uncopyable layers are never copied")


def test_a_layer_that_cannot_be_copied_is_refused_before_any_work_in_one_line(tmp_path, data, caplog, capsys):
    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Sequential(Uncopyable(8, 8, 3, padding=1)),
                           nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 2))
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path)).run() is None

    (error,) = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert error == ("The model cannot be copied, and a run works on copies of it: the module '2.0' (Uncopyable) "
                     "refuses copy.deepcopy (TypeError: Uncopyable layers are never copied). Make it copyable (a "
                     "__deepcopy__ or __getstate__ of its class) or remove it before the run")
    assert not any(r.getMessage().startswith("Reference Model") for r in caplog.records)
    assert "Traceback" not in capsys.readouterr().out and not list(tmp_path.iterdir())


def modes(native):
    return {path: m.training for path, m in native.named_modules()}


def handed_mode(reference_modes, path):
    """The mode a module of the returned model should be in: its own in the reference, or, for a module
    a replacement made, that of the layer it replaced (its nearest ancestor of the reference)."""
    while path not in reference_modes:
        path = path.rpartition(".")[0]
    return reference_modes[path]


@pytest.mark.parametrize("optimization,dryrun", [("compression", False), ("latency", True), ("quantization", True)])
def test_each_module_keeps_the_mode_it_was_handed_over_in(tmp_path, data, optimization, dryrun):
    # Fine-tuning set-up: the model trains, its batch norm keeps its statistics; one convolution is in
    # evaluation mode too, so that the layers replacing it show whose mode they take.
    native = tiny_cnn().train()
    native[1].eval()
    native[3].eval()
    before = modes(native)
    extra = {"optimization": optimization}
    if optimization == "quantization":
        extra["custom_compression"] = {"quantization_args": {}}
    framework = TorchFramework(batch_size=16)
    out = Job(framework, data, native, base_config(tmp_path, delta=40.0, **extra)).run(dryrun=dryrun)

    assert modes(native) == before
    returned = modes(out)
    assert returned == {path: handed_mode(before, path) for path in returned}
    assert (type(out[3]) is nn.Conv2d) == (optimization == "latency")  # rewritten, not only pruned
    # Its model file reloads in the same modes, whatever the fresh model's.
    reloaded = Job.load_from_pickle(framework, str(tmp_path / "opt_model.pkl"), tiny_cnn().eval())
    assert modes(reloaded) == returned


def kept_statistics(reference, bn):
    """The reference's channels whose statistics ``bn`` holds, in order, or None when some of its
    statistics are no reference channel's."""
    channels = []
    for value in bn.running_mean:
        (hits,) = torch.nonzero(reference.running_mean == value, as_tuple=True)
        if len(hits) != 1:
            return None
        channels.append(int(hits[0]))
    return channels if torch.equal(bn.running_var, reference.running_var[channels]) else None


FINE_TUNED = {  # optimization settings, dry run
    "compression": ({"optimization": "compression"}, False),
    "latency": ({"optimization": "latency"}, True),
    "quantization": ({"optimization": "quantization", "custom_compression": {"quantization_args": {}}}, True),
    # the batch norm after the pruned convolution keeps half its channels
    "pruned": ({"optimization": "custom",
                "custom_compression": {"layers": {"0": {"operator": "l1cprune", "params": {"ratio": 0.5}}}}}, False),
}


@pytest.mark.parametrize("handed", ["bn-frozen", "eval"])
@pytest.mark.parametrize("run", list(FINE_TUNED))
def test_a_batch_norm_held_in_evaluation_mode_keeps_its_statistics_through_the_fine_tunings(tmp_path, data, run,
                                                                                           handed):
    # Fine-tuning set-up: the model trains with its batch norm frozen. A model handed over wholly in
    # evaluation mode (as after its training) trains in training mode throughout, statistics included.
    native = with_trained_statistics(tiny_cnn())
    native.train()[1].eval() if handed == "bn-frozen" else native.eval()
    reference = copy.deepcopy(native[1])
    extra, dryrun = FINE_TUNED[run]
    out = Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path, delta=40.0, **extra)).run(dryrun=dryrun)

    channels = kept_statistics(reference, out[1])
    if handed == "eval":
        assert channels is None
    elif run == "pruned":
        assert channels is not None and len(channels) == out[1].num_features < 8 and channels == sorted(channels)
    else:
        assert channels == list(range(8))


class PerSample(nn.Module):
    """A forward that loops over the samples of its batch: torch.fx cannot trace a loop over a size."""

    def __init__(self):
        super().__init__()
        self.net = tiny_cnn()

    def forward(self, x):
        return torch.cat([self.net(x[i:i + 1]) for i in range(x.shape[0])])


def nested(wrap):
    """The tiny CNN with its second convolution inside ``wrap``."""
    def make():
        native = tiny_cnn()
        native[3] = wrap(native[3])
        return native
    return make


def compiled(module):
    return torch.compile(module, backend="eager")


def holding(name, tensor):
    """The tiny CNN with ``tensor`` as a buffer of its second convolution."""
    def make():
        native = tiny_cnn()
        native[3].register_buffer(name, tensor)
        return native
    return make


def quantized():
    return torch.quantize_per_tensor(torch.rand(3), 0.1, 0, torch.quint8)


REFUSED = {
    "data-parallel": (lambda: nn.DataParallel(tiny_cnn()), "compression",
                      "The model is wrapped in DataParallel: pass the module it wraps (model.module)"),
    "data-parallel-nested": (nested(nn.DataParallel), "compression",
                             "The model's module '3' is wrapped in DataParallel: put the module it wraps "
                             "('3.module') in its place and pass the model"),
    "loop-over-samples-quantized": (PerSample, "quantization", "'quantization' needs the model's graph, which cannot "
                                    "be built: cannot trace PerSample with torch.fx: "),
    # The default onnx export of a compiled root failed only once the run was under way.
    "compiled": (lambda: compiled(tiny_cnn()), "compression",
                 "The model is compiled with torch.compile (OptimizedModule): pass the module it compiles "
                 "(model._orig_mod)"),
    "compiled-nested-quantized": (nested(compiled), "quantization",
                                  "The model's module '3' is compiled with torch.compile (OptimizedModule): put the "
                                  "module it compiles ('3._orig_mod') in its place and pass the model"),
    # These failed as torch's dispatcher list, or as the training settings failing the loop probe.
    "scripted-nested": (nested(torch.jit.script), "compression",
                        "The model's module '3' is a TorchScript module (RecursiveScriptModule, made by "
                        "torch.jit.script): the engine can neither copy it for training nor rewrite its layers; put "
                        "the eager module it was made from in its place"),
    "traced": (lambda: torch.jit.trace(tiny_cnn(), torch.randn(1, 1, 8, 8)), "compression",
               "The model is a TorchScript module (TopLevelTracedModule, made by torch.jit.trace)"),
    "sparse-buffer": (holding("mask", torch.eye(3).to_sparse()), "compression",
                      "The model's buffer '3.mask' has the layout torch.sparse_coo, which the engine cannot store"),
    "meta-buffer": (holding("scale", torch.empty(3, device="meta")), "compression",
                    "The model's buffer '3.scale' is on the meta device, so it holds no values"),
    "quantized-buffer": (holding("table", quantized()), "compression",
                         "The model's buffer '3.table' is a quantized tensor (torch.quint8), which the engine cannot "
                         "train, copy or store"),
}


@pytest.mark.parametrize("make,optimization,message", REFUSED.values(), ids=REFUSED.keys())
def test_a_model_the_run_cannot_take_as_it_is_is_refused_in_one_line(tmp_path, data, caplog, capsys, make,
                                                                      optimization, message):
    config = base_config(tmp_path, optimization=optimization)
    if optimization == "quantization":
        config["custom_compression"] = {"quantization_args": {}}
    caplog.set_level(logging.DEBUG)
    assert Job(TorchFramework(batch_size=8), data, make(), config).run() is None

    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and message in errors[0], errors
    assert "\n" not in errors[0]
    if "torch.fx" in message:
        assert "No search was run: choose an optimization that does without one" in errors[0]
    assert not any(r.getMessage().startswith(("Reference Model", "Target ")) for r in caplog.records)
    console = capsys.readouterr()
    assert "Traceback" not in console.out and "opt_model.pkl" not in {p.name for p in tmp_path.iterdir()}
    assert not [line for line in console.err.splitlines() if line.startswith("E")]  # torch's own error lines


class ItselfLinear(nn.Linear):
    def __deepcopy__(self, memo):
        return self


class FreshLinear(nn.Linear):
    """Copies as a new layer of its shape: another model's weights."""

    def __deepcopy__(self, memo):
        return type(self)(self.in_features, self.out_features)


class PlainLinear(nn.Linear):
    def __deepcopy__(self, memo):
        return nn.Linear(self.in_features, self.out_features)


class ItselfWeight(nn.Parameter):
    def __deepcopy__(self, memo):
        return self


class TensorWeight(nn.Parameter):
    def __deepcopy__(self, memo):
        return self.detach().clone()


class StubbornWeight(nn.Parameter):
    def __deepcopy__(self, memo):
        raise RuntimeError("weights stay where they are\nsecond line")


def last_layer(cls):
    def make(native):
        native[7] = cls(8, 2)
    return make


def last_weight(cls):
    def make(native):
        native[7].weight = cls(native[7].weight.detach().clone())
    return make


def routed_through_a_list(native):
    layers = [native[3]]
    native[7].route = lambda x: layers[0](x)  # the list is the caller's: it cannot go over to the copy


COPIED_WRONG = {
    "layer-itself": (last_layer(ItselfLinear), "The model cannot be copied, and a run works on copies of it: "
                     "copy.deepcopy of the module '7' (ItselfLinear) gives the object itself"),
    "weight-itself": (last_weight(ItselfWeight),
                      "copy.deepcopy of the parameter '7.weight' (ItselfWeight) gives the object itself"),
    "fresh-layer": (last_layer(FreshLinear), "copy.deepcopy of the parameter '7.weight' (Parameter) gives other values"),
    "layer-of-another-class": (last_layer(PlainLinear), "copy.deepcopy of the module '7' (PlainLinear) gives a Linear."),
    "weight-as-a-tensor": (last_weight(TensorWeight),
                           "copy.deepcopy of the parameter '7.weight' (TensorWeight) gives a Tensor."),
    "weight-refusing": (last_weight(StubbornWeight), "the parameter '7.weight' (StubbornWeight) refuses copy.deepcopy "
                                                     "(RuntimeError: weights stay where they are)."),
    "reached-through-a-list": (routed_through_a_list, "The model's copy would reach your model: the attribute "
                               "'route.<closure layers>' of the module '7' holds a list it shares with your model,"),
}


@pytest.mark.parametrize("make,message", COPIED_WRONG.values(), ids=COPIED_WRONG.keys())
def test_a_copy_that_is_not_one_is_refused_before_any_work(tmp_path, data, caplog, capsys, make, message):
    # A class's own copying that hands back the caller's object would have the run train the caller's
    # weights; one that hands back something else would have it profile another model.
    native = tiny_cnn()
    make(native)
    before = held(native)
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path)).run() is None

    (error,) = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert message in error and "\n" not in error and "the the" not in error
    assert not any(r.getMessage().startswith("Reference Model") for r in caplog.records)
    assert "Traceback" not in capsys.readouterr().out and not list(tmp_path.iterdir())
    assert_held_as_before(native, before)
    assert all(p.grad is None for p in native.parameters())


class Lazy(nn.Module):
    """Makes the function its forward calls at its first forward, a lambda closing over its module."""

    def __init__(self, channels):
        super().__init__()
        self.body = nn.Conv2d(channels, channels, 3, padding=1)

    def forward(self, x):
        if "fn" not in vars(self):
            me = self
            self.fn = lambda x: me.body(x)
        return self.fn(x)


def count_in_root(module, args):
    module.root().calls.add_(1)


class Counted(nn.Module):
    """A convolution that counts its calls in its own buffer through a lambda and in its root's buffer
    through a weak reference to the root (a pre-hook); a forward hook closes over its module and over a
    list of the caller's, in which it records whether its module is the one it runs on."""

    def __init__(self, channels, root, seen):
        super().__init__()
        self.conv = nn.Conv2d(channels, channels, 3, padding=1)
        self.register_buffer("calls", torch.zeros((), dtype=torch.long))
        calls = self.calls
        self.bump = lambda: calls.add_(1)
        self.root = weakref.ref(root)
        self.register_forward_pre_hook(count_in_root)
        me = self
        self.register_forward_hook(lambda module, args, out: seen.append(module is me))

    def forward(self, x):
        self.bump()
        return self.conv(x)


class Wired(nn.Module):
    def __init__(self, seen):
        super().__init__()
        torch.manual_seed(0)
        self.register_buffer("calls", torch.zeros((), dtype=torch.long))
        self.stem = nn.Conv2d(1, 8, 3, padding=1)
        self.counted = Counted(8, self, seen)
        self.early = Lazy(8)  # its function made before the hand-over, on the caller's module
        self.late = Lazy(8)  # made during the run, on the run's copies
        self.head = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 2))

    def forward(self, x):
        x = self.counted(torch.relu(self.stem(x)))
        return self.head(torch.relu(self.late(torch.relu(self.early(x)))))


@pytest.fixture(scope="module")
def wired_run(tmp_path_factory):
    seen = []
    native = Wired(seen).eval()
    with torch.no_grad():
        native.early(torch.randn(2, 8, 8, 8))
    before = held(native)
    data = {"train": synthetic(48, 0), "test": synthetic(24, 1)}
    config = base_config(tmp_path_factory.mktemp("out"), delta=40.0)
    out = Job(TorchFramework(batch_size=16), data, native, config).run()
    return native, before, seen, out


def test_what_functions_and_weak_references_reach_of_the_callers_module_is_the_runs_copy(wired_run):
    # deepcopy hands functions and weak references over as they are: the run's copy would count, train
    # and compute with the caller's module through them.
    native, before, seen, out = wired_run
    assert out is not None
    assert_held_as_before(native, before)
    assert int(native.calls) == int(native.counted.calls) == 0
    assert all(p.grad is None for p in native.parameters())
    assert int(out.calls) > 0 and int(out.counted.calls) > 0 and out.counted.root() is out
    for lazy in (out.early, out.late):
        assert lazy.fn.__closure__[0].cell_contents is lazy
    # The hook's list is the caller's, as every hook goes over to the copies; its module is the copy's.
    assert seen and all(seen)


def test_the_returned_model_computes_with_its_own_layers(wired_run):
    native, _, _, out = wired_run
    x = torch.randn(3, 1, 8, 8)
    with torch.no_grad():
        got = out.eval()(x)
        saved = native.early.body.weight.clone()
        native.early.body.weight.add_(1.0)
        try:
            assert torch.equal(out(x), got)
        finally:
            native.early.body.weight.copy_(saved)


class WeakMethodNet(DigitsNet):
    def __init__(self):
        super().__init__()
        self.cb = weakref.WeakMethod(self.conv2.forward)

    def c2(self, x):
        return self.cb()(x)


class ItselfTensor(torch.Tensor):
    def __deepcopy__(self, memo):
        return self


class CountingNet(DigitsNet):
    def __init__(self):
        super().__init__()
        self.count = torch.zeros(()).as_subclass(ItselfTensor)

    def forward(self, x):
        self.count += 1
        return super().forward(x)


class ItselfCounter:
    def __init__(self, tensor=None):
        self.t = torch.zeros(()) if tensor is None else tensor

    def __deepcopy__(self, memo):
        return self


class ShallowCounter(ItselfCounter):
    def __deepcopy__(self, memo):
        return ShallowCounter(self.t)


def counting_through(counter_cls):
    class CounterNet(DigitsNet):
        def __init__(self):
            super().__init__()
            self.stats = {"counter": counter_cls()}

        def forward(self, x):
            self.stats["counter"].t += 1
            return super().forward(x)
    return CounterNet


class ClassNorm(DigitsNet):
    norm = nn.BatchNorm2d(16)

    def c2(self, x):
        return self.norm(self.conv2(x))


class ClassCount(DigitsNet):
    count = torch.zeros(())

    def forward(self, x):
        self.count += 1
        return super().forward(x)


class Locked(DigitsNet):
    def __setattr__(self, name, value):
        if name in vars(self).get("_modules", ()):
            raise AttributeError(f"{name} is locked")
        super().__setattr__(name, value)


class Pinned:
    """A holder of a layer that refuses to be copied: no copy of the model can have one of its own."""

    def __init__(self, layer):
        self.layer = layer

    def __deepcopy__(self, memo):
        raise TypeError("a Pinned stays where it is")


class PinnedNet(DigitsNet):
    def __init__(self):
        super().__init__()
        self.pinned = Pinned(self.conv2)

    def c2(self, x):
        return self.pinned.layer(x)


def halve_first_weight(module, args, output):
    module.mv[0] = module.mv[0] * 0.5


class HalvingNet(DigitsNet):
    """A forward hook halving conv1's first weight through a memoryview of its memory, which no copy can
    remake over its own weight."""

    def __init__(self):
        super().__init__()
        self.mv = memoryview(self.conv1.weight.data.numpy()).cast("B").cast("f")
        self.register_forward_hook(halve_first_weight)


def counts(native):
    """What the hostile models' forwards count, and the state of what their classes hold."""
    found = {"count": native.__dict__.get("count"), "stats": native.__dict__.get("stats", {}).get("counter")}
    found = {key: float(value if key == "count" else value.t) for key, value in found.items() if value is not None}
    norm = type(native).__dict__.get("norm")
    if norm is not None:
        found["norm"] = (norm.running_mean.abs().sum().item(), int(norm.num_batches_tracked), norm.weight.grad)
    if "count" in type(native).__dict__:
        found["class count"] = float(type(native).count)
    return found


FROM_THE_COPY = "The model cannot be copied, and a run works on copies of it: "
COUNTER = "attribute 'stats['counter']"
HOSTILE = {  # the model's class, the error line the run stops with (None: it runs)
    "weak-method": (WeakMethodNet, None),
    "tensor-copying-as-itself": (CountingNet, FROM_THE_COPY + "copy.deepcopy of the attribute 'count' of the model's "
                                 "root module (ItselfTensor) gives the object itself, which the run would then change "
                                 "on your model."),
    "object-copying-as-itself": (counting_through(ItselfCounter), FROM_THE_COPY + f"copy.deepcopy of the {COUNTER}' "
                                 "of the model's root module (ItselfCounter) gives the object itself, holding your "
                                 f"model's tensor at the {COUNTER}.t' of the model's root module,"),
    "object-copying-shallow": (counting_through(ShallowCounter), FROM_THE_COPY + f"the {COUNTER}.t' of the model's "
                               "root module of its copy is your model's own tensor,"),
    "class-held-module": (ClassNorm, "The model's root module (ClassNorm) reaches the module 'norm' (BatchNorm2d) "
                          "through its class: ClassNorm.norm is shared by every instance of the class, so the run "
                          "cannot keep it apart from your model. Make it an attribute of each instance in __init__ "
                          "(self.norm = BatchNorm2d(...)), or remove it before the run"),
    "class-held-tensor": (ClassCount, "The model's root module (ClassCount) reaches the tensor 'count' (Tensor) "
                          "through its class: ClassCount.count is shared by every instance of the class, so the run "
                          "cannot keep it apart from your model. Make it an attribute of each instance in __init__ "
                          "(self.register_buffer('count', ...)), or remove it before the run"),
    "uncopyable-holder": (PinnedNet, FROM_THE_COPY + "the attribute 'pinned' of the model's root module (Pinned) "
                          "refuses copy.deepcopy (TypeError: a Pinned stays where it is), and it reaches the model's "
                          "module 'conv2', which every copy sharing it would use in place of its own. Make it "
                          "copyable (a __deepcopy__ or __getstate__ of its class), hold the layers it reaches as "
                          "submodules (or in a dict, a list or a function's closure), or remove it before the run"),
    "memoryview-of-a-weight": (HalvingNet, "The model's copy would reach your model: the attribute 'mv' of the root "
                               "module holds a memoryview sharing the memory of your model's parameter 'conv1.weight', "
                               "which the run cannot make again over its copy's own tensor (it is a memoryview, not a "
                               "plain tensor or array)."),
    "assignment-refused": (Locked, "The model's root module (Locked) refuses to have its submodule 'conv1' assigned "
                           "(AttributeError: conv1 is locked), and a run puts each replacement of a layer in its place "
                           "with setattr: let its class's __setattr__ take a new submodule for 'conv1'"),
}


@pytest.mark.parametrize("make,message", HOSTILE.values(), ids=HOSTILE.keys())
def test_what_the_runs_copy_shares_never_reaches_the_callers_module(tmp_path, data, caplog, capsys, make, message):
    # What the copy would share with the caller's module (a weak method, a tensor or object whose copy is
    # itself, what its class holds), and a class that refuses the engine's assignment: either the run keeps
    # apart from it, or it stops before any work in one line naming the attribute.
    native = make()
    before, counted = held(native), counts(native)
    config = base_config(tmp_path, delta=45.0, optimization="custom",
                         custom_compression={"layers": {"conv3": {"operator": "tucker", "params": {"rank": [4, 4]}}}})
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=16), data, native, config).run()

    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert_held_as_before(native, before)
    assert counts(native) == counted
    assert all(p.grad is None for p in native.parameters())
    if message is None:
        assert out is not None and not errors, errors
        assert out.cb().__self__ is out.conv2 is not native.conv2  # the returned model's own layer
        assert isinstance(out.conv3, nn.Sequential)
        return
    assert out is None and len(errors) == 1 and message in errors[0] and "\n" not in errors[0], errors
    assert not any(r.getMessage().startswith("Reference Model") for r in caplog.records)
    assert "Traceback" not in capsys.readouterr().out and not list(tmp_path.iterdir())


def _clamp_through_data(module, inputs):
    module.weight.data.clamp_(-0.05, 0.05)  # unseen by autograd's version counters


def _clamp_without_grad(module, inputs):
    with torch.no_grad():
        module.weight.clamp_(-0.05, 0.05)


def _storages(native):
    return [p.untyped_storage().data_ptr() for p in native.parameters()]


def _record_references(monkeypatch):
    """The run's reference of each Job, as `parse_copy` gives it."""
    made = []
    parse_copy = TorchFramework.parse_copy

    def recording(self, native_model, config):
        model = parse_copy(self, native_model, config)
        made.append(model)
        return model

    monkeypatch.setattr(TorchFramework, "parse_copy", recording)
    return made


@pytest.mark.parametrize("answer", ["searched", "reference as it was"])
def test_the_runs_reference_and_answer_hold_weights_of_their_own(tmp_path, data, monkeypatch, answer):
    """The run's reference is a copy of the caller's module with weights of its own throughout the run,
    so that nothing a forward, a hook or a caller's function does to it reaches the caller's module; what
    the run returns holds weights of its own, also when it is the reference as it was."""
    from tarvelo.core.loop.helper import Trainer

    references = _record_references(monkeypatch)
    native = tiny_cnn()
    caller = set(_storages(native))
    seen = []
    make_and_loop = Trainer.make_and_loop

    def training(self, model, *args, **kwargs):
        seen.append(caller.isdisjoint(_storages(references[0].native_model)))
        return make_and_loop(self, model, *args, **kwargs)

    monkeypatch.setattr(Trainer, "make_and_loop", training)

    def score(native_model, split, device=None):
        # the reference meets the target; when asked, no model trained after it does
        return 90.0 if not seen or answer == "searched" else 0.0

    before = [p.detach().clone() for p in native.parameters()]
    config = base_config(tmp_path, optimization="compression")
    answered = Job(TorchFramework(batch_size=16), data, native, config, eval_func=score).run()

    assert answered is not None and seen and all(seen)
    assert caller.isdisjoint(_storages(answered))
    assert all(torch.equal(p.detach(), b) for p, b in zip(native.parameters(), before))
    # trained, the answer leaves the caller's weights as they were
    with torch.no_grad():
        for p in answered.parameters():
            p.add_(1.0)
    assert all(torch.equal(p.detach(), b) for p, b in zip(native.parameters(), before))


def _clamp_after_calls(calls):
    count = {"n": 0}

    def clamp(module, inputs):
        count["n"] += 1
        if count["n"] > calls:
            _clamp_without_grad(module, inputs)
    return clamp


def _clamp_at_batch(rows):
    def clamp(module, inputs):
        if inputs[0].shape[0] == rows:
            _clamp_without_grad(module, inputs)
    return clamp


class _RareRows(nn.Module):
    """A CNN whose features add an embedding row picked by a mark only the last samples of a split carry;
    the embedding's max_norm renormalises that row, in place, the first time one of them runs."""

    def __init__(self):
        super().__init__()
        self.body = tiny_cnn()[:7]
        self.rows = nn.Embedding(2, 8, max_norm=1.0)
        with torch.no_grad():
            self.rows.weight[0].mul_(0.5 / self.rows.weight[0].norm())
            self.rows.weight[1].mul_(2.0 / self.rows.weight[1].norm())  # above the norm: written when used
        self.head = nn.Linear(8, 2)

    def forward(self, x):
        return self.head(self.body(x) + self.rows((x[:, 0, 0, 0] > 5.0).long()))


def _marked_at_the_end(dataset):
    x, y = (t.clone() for t in dataset.tensors)
    x[-2:, 0, 0, 0] = 10.0
    return TensorDataset(x, y)


def _metric_writing_late(calls):
    count = {"n": 0}

    def metric(native_model, split, device=None):
        count["n"] += 1
        if count["n"] > calls:
            with torch.no_grad():
                for p in native_model.parameters():
                    p.mul_(0.999)
        return 90.0
    return metric


_WRITERS = {
    # a forward pre-hook clamping the weight: through .data (unseen by autograd's version counters),
    # under no_grad, only after the first forwards passed, only at a batch size the first forwards
    # do not run at (the training split's last, short batch; one sample)
    "weight.data": lambda: dict(hook=_clamp_through_data),
    "no_grad": lambda: dict(hook=_clamp_without_grad),
    "after 20 calls": lambda: dict(hook=_clamp_after_calls(20)),
    "last training batch": lambda: dict(hook=_clamp_at_batch(12)),
    "batch of 1": lambda: dict(hook=_clamp_at_batch(1)),
    "embedding rows used late": lambda: dict(model=_RareRows),
    "metric, after its first calls": lambda: dict(metric=_metric_writing_late(2)),
}


@pytest.mark.writes_own_weights
@pytest.mark.parametrize("writer", list(_WRITERS))
def test_what_writes_the_weights_leaves_the_callers_as_they_were(tmp_path, data, writer):
    """Whatever writes a model's weights during the run, however late (a forward after its first calls,
    at another batch size, on the last samples of a split; the caller's metric), writes the run's own
    copies: the caller's module keeps every tensor bit for bit, its storage and no gradient."""
    case = _WRITERS[writer]()
    native = case.get("model", tiny_cnn)()
    if "hook" in case:
        native[0].register_forward_pre_hook(case["hook"])  # a weight kept in a range as the layer runs
        with torch.no_grad():
            native[0].weight.mul_(4.0)  # outside it
    train = data["train"]
    data = {**data, "train": _marked_at_the_end(TensorDataset(*(t[:44] for t in train.tensors)))}
    state = {name: (t.detach().clone(), t.untyped_storage().data_ptr())
             for name, t in native.state_dict(keep_vars=True).items()}
    config = base_config(tmp_path, optimization="compression")
    extra = {"eval_func": case["metric"]} if "metric" in case else {}
    assert Job(TorchFramework(batch_size=16), data, native, config, **extra).run() is not None
    now = native.state_dict(keep_vars=True)
    assert set(now) == set(state)
    for name, (value, storage) in state.items():
        assert torch.equal(now[name].detach(), value), name
        assert now[name].untyped_storage().data_ptr() == storage, name
    assert all(p.grad is None for p in native.parameters())


class ProxyNet(nn.Module):
    """A model whose forward reaches its second convolution and a batch norm through a read-only
    view of a dict (``types.MappingProxyType``), which deepcopy refuses."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.c1 = nn.Conv2d(1, 16, 3, padding=1)
        self.c2 = nn.Conv2d(16, 32, 3, padding=1)
        self.bn = nn.BatchNorm2d(32)
        self.head = nn.Linear(32, 2)
        self.layers = types.MappingProxyType({"c2": self.c2, "bn": self.bn})

    def forward(self, x):
        x = torch.relu(self.c1(x))
        x = torch.relu(self.layers["bn"](self.layers["c2"](x)))
        return self.head(x.mean((2, 3)))


@pytest.mark.parametrize("optimization, extra", [
    ("compression", {}),
    ("latency", {}),
    ("custom", {"custom_compression": {"layers": {"c2": {"operator": "tucker", "params": {"rank": [4, 4]}}}}}),
])
def test_a_holder_no_copy_can_copy_is_made_anew_around_each_copys_own_layers(tmp_path, data, caplog, optimization,
                                                                          extra):
    # Shared with the caller's module, the view had every copy run the caller's conv2 and batch norm: the
    # replacement dead code, yet counted, and the caller's gradients written.
    native = ProxyNet()
    before = held(native)
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, delta=45.0, optimization=optimization, **extra)
    out = Job(TorchFramework(batch_size=16), data, native, config).run()
    assert out is not None
    assert_held_as_before(native, before)
    assert native.layers["c2"] is native.c2 and native.layers["bn"] is native.bn
    assert all(p.grad is None for p in native.parameters())
    assert out.layers["c2"] is out.c2 and out.layers["bn"] is out.bn
    lines = [r.getMessage() for r in caplog.records if r.levelno >= logging.INFO]
    assert not [line for line in lines if "mappingproxy" in line or "data path" in line]
    if optimization != "latency":
        assert isinstance(out.c2, nn.Sequential)
    size = sum(p.numel() for p in out.parameters())
    assert any(line.startswith("Optimized Model: ") and f"model_size={size} " in line for line in lines)
    x = data["test"][:8][0]
    out.eval()
    with torch.no_grad():
        y = out(x)
        kept = [p.clone() for p in native.c2.parameters()]
        for p in native.c2.parameters():  # the caller's layer is not what the returned model runs
            p.zero_()
        assert torch.equal(out(x), y)
        for p, value in zip(native.c2.parameters(), kept):
            p.copy_(value)
        for p in out.c2.parameters():  # its own is
            p.zero_()
        assert not torch.allclose(out(x), y)


# ---------------------------------------------------------------- what shares the caller's weights
def clamping(view):
    """A hook keeping the last layer's weight within bounds in training, through ``view`` of it held in its
    closure (the usual way to write a weight outside autograd)."""
    def hook(module, inputs):
        if module.training:
            if isinstance(view, np.ndarray):
                np.clip(view, -0.2, 0.2, out=view)
            else:
                view.clamp_(-0.2, 0.2)
    return hook


@pytest.mark.parametrize("make_view", [lambda w: w.data, lambda w: w.detach().numpy()], ids=[".data", ".numpy()"])
def test_a_hook_writing_a_view_of_a_weight_writes_each_copys_own_weight(tmp_path, data, caplog, make_view):
    native = tiny_cnn()
    native[7].register_forward_pre_hook(clamping(make_view(native[7].weight)))
    assert float(native[7].weight.detach().abs().max()) > 0.3
    before = held(native)
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path)).run()

    assert out is not None, [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert_held_as_before(native, before)  # the run's trainings clamped its copies' weights, not this one
    assert float(out[7].weight.detach().abs().max()) < 0.25  # they did clamp the copies' (then took a last step)
    with torch.no_grad():
        out[7].weight.mul_(4)
    out.train()(data["test"][:4][0])  # the returned model's hook writes its own weight
    assert float(out[7].weight.detach().abs().max()) == pytest.approx(0.2)
    assert_held_as_before(native, before)


VIEW = None  # what the functions below read as a global


def write_the_global_view(module, inputs):
    VIEW.mul_(0.99)


def decay_through_another_function(module, inputs):
    if module.training and WRITING:
        decay()


def decay():  # its global is beyond what a copy of the hook can be pointed away from
    VIEW.mul_(0.99)


WRITING = True


def test_a_hook_reading_a_view_of_a_weight_as_a_global_is_refused_before_any_work(tmp_path, data, caplog,
                                                                                 monkeypatch):
    native = tiny_cnn()
    monkeypatch.setitem(globals(), "VIEW", native[7].weight.data)
    native[7].register_forward_pre_hook(write_the_global_view)
    before = held(native)
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path)).run() is None

    (line,) = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert line.startswith("The model's copy would reach your model: the attribute '_forward_pre_hooks[")
    assert "holds a view of your model's parameter '7.weight'" in line and "Hold the view in the function's closure" in line
    assert_held_as_before(native, before)
    assert not os.path.exists(tmp_path / "ref_model.onnx")


@pytest.mark.writes_callers_weights
@pytest.mark.parametrize("late", [False, True], ids=["from-the-start", "after-the-references-files"])
def test_a_write_to_the_callers_tensors_no_walk_sees_stops_the_run_in_one_line(tmp_path, data, caplog, monkeypatch,
                                                                              late):
    native = tiny_cnn()
    monkeypatch.setitem(globals(), "VIEW", native[7].weight.data)
    monkeypatch.setitem(globals(), "WRITING", not late)
    if late:  # the hook writes once the reference's files are written: a search step finds it
        real_export = Conductor.export

        def export(self, model, data_splits, name, is_ref=False):
            written = real_export(self, model, data_splits, name, is_ref=is_ref)
            monkeypatch.setitem(globals(), "WRITING", True)
            return written

        monkeypatch.setattr(Conductor, "export", export)
    native[7].register_forward_pre_hook(decay_through_another_function)
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path)).run() is None

    lines = [r.getMessage() for r in caplog.records if r.levelno >= logging.INFO]
    (line,) = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert line.startswith("The run stopped: your model's parameter '7.weight' changed while the run worked on its "
                           "own copy of it.")
    assert not [line for line in lines if "successfully" in line or line.startswith("Unfortunately")]
    assert not [name for name in os.listdir(tmp_path) if name.startswith("opt_model")] if late else not os.path.exists(
        tmp_path / "ref_model.onnx")


class WithOptimizer(nn.Sequential):
    def __init__(self):
        super().__init__(*tiny_cnn())
        self.opt = torch.optim.SGD(self.parameters(), lr=0.1, momentum=0.9)


def test_an_optimizer_the_model_holds_steps_the_returned_models_kept_layers(tmp_path, data, caplog):
    native = WithOptimizer()
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path)).run()

    held = {id(p) for p in out.opt.param_groups[0]["params"]}
    callers = dict(native.named_parameters())
    kept = [name for name, p in out.named_parameters() if name in callers and p.shape == callers[name].shape]
    assert kept and all(id(p) in held for name, p in out.named_parameters() if name in kept)
    assert not held & {id(p) for p in native.parameters()}
    replaced = len(held - {id(p) for p in out.parameters()})
    assert replaced  # the decomposed layers' parameters: no longer the model's
    (note,) = [r.getMessage() for r in caplog.records if "(SGD)" in r.getMessage()]
    assert note.startswith(f"The attribute 'opt' of the model's root module (SGD) holds {replaced} tensors that the "
                           "returned model no longer has, parameters of layers the run replaced (it changed '")
    assert all(p is q for p, q in zip(native.opt.param_groups[0]["params"], native.parameters()))


class RunningMean(nn.Module):
    """A hand-written normalizer: the mean of its inputs kept in a buffer, updated in training mode."""

    def __init__(self, features):
        super().__init__()
        self.register_buffer("mean", torch.linspace(-2.0, 2.0, features))

    def forward(self, x):
        if self.training:
            with torch.no_grad():
                self.mean.mul_(0.5).add_(0.5 * x.mean(0))
        return x - self.mean


def test_the_references_file_is_the_model_handed_over_in_training_mode(tmp_path, caplog):
    torch.manual_seed(0)
    native = nn.Sequential(nn.Linear(6, 16), nn.ReLU(), nn.Linear(16, 16), nn.ReLU(), nn.Linear(16, 2), RunningMean(2))
    x = torch.randn(72, 6, generator=torch.Generator().manual_seed(0))
    data = {"train": TensorDataset(x[:48], (x[:48].sum(1) > 0).long()),
            "test": TensorDataset(x[48:], (x[48:].sum(1) > 0).long())}
    assert native.training
    caplog.set_level(logging.INFO)
    Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path, delta=40.0)).run()

    native.eval()
    with torch.no_grad():
        expected = native(x).numpy()
    session = onnxruntime.InferenceSession(str(tmp_path / "ref_model.onnx"), providers=["CPUExecutionProvider"])
    got = session.run(None, {session.get_inputs()[0].name: x.numpy()})[0]
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)


# ---------------------------------------------------------------- tensors over one another's memory
class Overlaid(DigitsNet):
    """A buffer over conv1's weight and a second Parameter over fc2's weight, both read by the forward: the
    first and last layers, which every optimization keeps."""

    def __init__(self):
        super().__init__()
        self.register_buffer("w_flat", self.conv1.weight.data.view(-1))
        self.fc_shadow = nn.Parameter(self.fc2.weight.data)

    def forward(self, x):
        x = torch.relu(self.c2(torch.relu(self.conv1(x) + self.w_flat.mean())))
        x = torch.relu(self.fc1(torch.relu(self.conv3(x)).mean((2, 3))))
        return self.fc2(x) + 0.5 * nn.functional.linear(x, self.fc_shadow)


def storage(tensor):
    return tensor.untyped_storage().data_ptr()


@pytest.mark.parametrize("optimization", ["compression", "quantization"])
def test_tensors_over_one_memory_share_it_in_the_returned_model(tmp_path, data, optimization):
    # deepcopy gives each Parameter memory of its own: the returned model's buffer read conv1's weight from
    # before the run, its second Parameter trained apart from fc2's.
    native = Overlaid()
    before = held(native)
    out = Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path, delta=45.0,
                                                                        optimization=optimization)).run()
    assert out is not None
    assert_held_as_before(native, before)
    assert any(type(m) not in (nn.Conv2d, nn.Linear, Overlaid) for m in out.modules())  # layers replaced
    assert storage(out.w_flat) == storage(out.conv1.weight) and torch.equal(out.w_flat, out.conv1.weight.view(-1))
    assert storage(out.fc_shadow) == storage(out.fc2.weight) and out.fc_shadow is not out.fc2.weight
    assert {storage(t) for t in out.state_dict().values()}.isdisjoint(storage(t) for t in native.state_dict().values())
    x = data["test"][:4][0]
    opt = torch.optim.SGD(out.parameters(), lr=0.5)
    out.train()(x).sum().backward()
    opt.step()
    out.eval()(x)
    assert storage(out.w_flat) == storage(out.conv1.weight)
    assert_held_as_before(native, before)  # the returned model's forwards and training write its own


# ---------------------------------------------------------------- views of a layer the run replaces
def clamp_within(view):
    """A weight constraint written the usual way: a forward pre-hook clamping the weight in training through a
    view of it held in its default, which it reads rather than the module it is given."""
    def clamp(module, args, view=view):
        if module.training:
            view.clamp_(-0.05, 0.05)
    return clamp


class Constrained(DigitsNet):
    """conv2's weight kept within 0.05 by a hook holding a view of it, and a buffer over conv3's weight that
    the forward reads."""

    def __init__(self):
        super().__init__()
        self.conv2.register_forward_pre_hook(clamp_within(self.conv2.weight.data))
        self.register_buffer("w3", self.conv3.weight.data.view(-1))

    def forward(self, x):
        return super().forward(x) + self.w3.mean()


RECIPES = {  # what the recipe does to conv2 and conv3, as the run says it; their entries
    "decomposed": ("replaced", {"conv2": {"operator": "tucker", "params": {"rank": [4, 4]}},
                                "conv3": {"operator": "tucker", "params": {"rank": [4, 4]}}}),
    "pruned": ("pruned", {"conv2": {"operator": "l1cprune", "params": {"ratio": 0.5}}}),  # conv3's inputs with it
    "quantized": (None, {"conv2": {"precision": 8}, "conv3": {"precision": 8}}),
}


@pytest.mark.parametrize("recipe", list(RECIPES))
def test_a_view_of_a_replaced_layers_weight_follows_it_or_is_named_before_the_closing_lines(tmp_path, data, caplog,
                                                                                         recipe):
    # A hook's view of a decomposed or pruned layer's weight held the old tensor: the hook acted on nothing,
    # without a word.
    verb, layers = RECIPES[recipe]
    native = Constrained()
    before = held(native)
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, delta=45.0, optimization="custom", custom_compression={"layers": layers})
    out = Job(TorchFramework(batch_size=16), data, native, config).run()

    assert out is not None
    assert_held_as_before(native, before)
    lines = [r.getMessage() for r in caplog.records if r.levelno >= logging.INFO]
    said = [line for line in lines if "reads that tensor as it was" in line]
    x = data["test"][:4][0]
    with torch.no_grad():
        for p in out.parameters():
            p.mul_(10.0)
    out.train()(x)
    assert_held_as_before(native, before)
    if verb is None:  # a quantized layer keeps its weight: the hook clamps it, the buffer reads it
        assert not said
        assert float(out.conv2.weight.detach().abs().max()) == pytest.approx(0.05)
        assert storage(out.w3) == storage(out.conv3.weight)
        return
    hook = ("The forward pre-hook 'clamp_within.<locals>.clamp' of the module 'conv2' holds a Tensor (at "
            "__defaults__[0]) over the memory of the parameter 'conv2.weight', of the layer 'conv2' that the run "
            f"{verb} (")
    buffer = ("The buffer 'w3' (Tensor) reads the memory of the parameter 'conv3.weight', of the layer 'conv3' that "
              f"the run {verb} (")
    assert len(said) == 2 and said[0].startswith(hook) and said[1].startswith(buffer), said
    closing = next(i for i, line in enumerate(lines) if line.startswith("The files of this run are listed in"))
    assert all(lines.index(line) < closing for line in said)
