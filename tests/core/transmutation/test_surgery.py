import contextlib
import copy
import math

import numpy as np
import pytest
import torch
from torch import nn

from transform_helpers import params_count
from tarvelo.core.gatherum import FixedGetter, LayersGetter
from tarvelo.core.kestrix.kestrix import Kestrix
from tarvelo.core.kestrix.primitives.base import Primitive
from tarvelo.core.transmutation import surgery
from tarvelo.core.transmutation.surgery import (ABRatioBasedPruner, LambdaRatios, LayersToRatioFunction,
                                                LinearRatios, RatioBasedChannelPruner, RatioGenerator,
                                                UniformRatios, _RatioBasedPruningOperation, prune)
from tarvelo.framework.model import LayerGroup
from tarvelo_torch import TorchForwardPass
from shared_helpers import BareFramework

LOG = "tarvelo.core.transmutation.surgery"
INF = float("inf")


# ---------------------------------------------------------------- ratio functions
@pytest.mark.parametrize("fn, n, low, high, expected", [
    (UniformRatios(), 3, 0.3, None, [0.3, 0.3, 0.3]),
    (UniformRatios(), 3, 0.3, 0.9, [0.3, 0.3, 0.3]),
    (LinearRatios(), 5, 0.0, 1.0, [0.0, 0.25, 0.5, 0.75, 1.0]),
    (LinearRatios(0.3, 0.6), 5, 0.0, 1.0, [0.3, 0.3, 0.5, 0.6, 0.6]),
    (LinearRatios(), 3, 0.4, None, [0.4, 0.4, 0.4]),
    (LinearRatios(), 1, 0.2, 0.8, [0.2]),
    (LinearRatios(), 0, 0.2, 0.8, []),
    (LinearRatios(), 3, 0.8, 0.2, [0.8, 0.5, 0.2]),
    (UniformRatios(0.8, 0.2), 2, 0.5, None, [0.2, 0.2]),
    (UniformRatios(upper_bound=0.3), 1, 0.3, None, [0.3]),
    (LambdaRatios(lambda layers, low: (math.nan, low)), 2, 0.1, None, [-INF, 0.1]),
    (LambdaRatios(lambda layers, low, high: np.array([low, high])), 2, 0.1, 0.5, [0.1, 0.5]),
])
def test_ratio_functions(fn, n, low, high, expected):
    ratios = fn(list(range(n)), low, high)
    assert type(ratios) is list and ratios == pytest.approx(expected)


def test_ratio_function_factory():
    fn = LayersToRatioFunction.factory("uniform", lower_bound=0.1)
    assert type(fn) is UniformRatios and (fn.lower_bound, fn.upper_bound) == (0.1, INF)
    assert LayersToRatioFunction.factory(fn, lower_bound=0.5) is fn and fn.lower_bound == 0.1
    for bad in ("Linear", None, len):
        with pytest.raises(TypeError):
            LayersToRatioFunction.factory(bad)
    with pytest.raises(TypeError):
        LayersToRatioFunction.factory("linear", scale=2)
    with pytest.raises(TypeError):
        LayersToRatioFunction()
    with pytest.raises(TypeError):
        LambdaRatios(len, 0.1)


# ---------------------------------------------------------------- operations and generator
@pytest.fixture
def layers(parse):
    """conv(64 out), Linear(10 out), transposed conv(6 out), batch norm."""
    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(3, 64, 1), nn.Flatten(), nn.Linear(64, 10), nn.Unflatten(1, (10, 1, 1)),
                           nn.ConvTranspose2d(10, 6, 1), nn.BatchNorm2d(6))
    return parse(native).flat_view()


def test_pruning_operation_names_the_operator_and_records_the_size(layers):
    conv, linear, transposed, bn = layers
    op = _RatioBasedPruningOperation(0.5, "random").make_layer_op(conv)
    assert (op.name, op.layer, op.params) == ("rcprune", conv, {"ratio": 0.5, "multiple_of": 1})
    assert _RatioBasedPruningOperation.make_from_args(linear, 0.2, "l2_norm", 8).params == {
        "ratio": 0.2, "multiple_of": 8}
    _RatioBasedPruningOperation(0.1, "slice").make_layer_op(transposed)
    _RatioBasedPruningOperation(0.1, "l1_norm").make_layer_op(bn)
    assert [layer.meta.get("ref_size") for layer in layers] == [64, 10, 6, None]
    factory = _RatioBasedPruningOperation(0.1, "L2_norm")
    del conv.meta["ref_size"]
    with pytest.raises(KeyError):
        factory.make_layer_op(conv)
    assert conv.meta["ref_size"] == 64


@pytest.mark.parametrize("ratio", [1.01, -0.1, None, "0.5", True, math.nan])
def test_a_ratio_outside_zero_to_one_is_refused(layers, ratio):
    with pytest.raises(ValueError, match="pruning ratio"):
        _RatioBasedPruningOperation(ratio, "random").make_layer_op(layers[0])


def test_generator_expands_groups_one_level_and_logs_the_ratios(layers, debug_log):
    conv, linear, transposed, bn = layers
    group = LayerGroup([linear, transposed, bn])
    gen = RatioGenerator(None, "slice", lambda entries: [0.1, 0.3, 0.5][: len(entries)])
    ops = gen.generate_operations([conv, group, (transposed, bn)])
    assert [(op.name, op.params["ratio"]) for op in ops] == [("sprune", 0.1)] + [("sprune", 0.3)] * 3 + [
        ("sprune", 0.5)] * 2
    assert [op.layer for op in ops] == [conv, linear, transposed, bn, transposed, bn]
    assert debug_log(LOG) == ["Ratios: [0.1, 0.3, 0.5]"]
    with pytest.raises(ValueError, match="2 ratios for 3 layers"):
        RatioGenerator(None, "slice", lambda entries: [0.1, 0.2]).generate_operations([conv, linear, bn])
    assert len(debug_log(LOG)) == 1


# ---------------------------------------------------------------- execution against a recording model
class Recorder(Primitive):
    """Records what it is asked to prune and changes nothing."""

    seen = []

    def __init__(self, framework, ratio, multiple_of=1, dryrun=False):
        super().__init__(framework, dryrun)
        self.params = {"ratio": ratio, "multiple_of": multiple_of, "dryrun": dryrun}

    def _transform_layer(self, layer):
        Recorder.seen.append((layer, self.params))
        return None


class SessionModel:
    """A model whose graph-surgeon sessions are logged."""

    def __init__(self, layers):
        self.layers, self.log = list(layers), []

    @contextlib.contextmanager
    def graph_surgeon_session(self, model_args):
        self.log.append(("open", model_args))
        try:
            yield
        finally:
            self.log.append(("close", model_args))


class Listed(FixedGetter):
    """A fixed list of layers, for models that are no engine models."""

    def get_from_model(self, model):
        return list(self.layers)


@pytest.fixture
def recorder(registry):
    Recorder.seen = []
    for name in ("rcprune", "sprune", "l1cprune", "l2cprune"):
        registry[name] = Recorder
    return Recorder.seen


@pytest.fixture
def k():
    return Kestrix(BareFramework())


def test_prune_runs_the_series_in_one_session(k, layers, recorder, debug_log):
    conv, linear, transposed, _ = layers
    model = SessionModel(layers)
    assert prune(k, model, "args", [0.5, None, 0.25], layers=[conv, linear, transposed], multiple_of=8,
                 verbose=True) is model
    assert [(layer, p["ratio"], p["multiple_of"]) for layer, p in recorder] == [(conv, 0.5, 8), (transposed, 0.25, 8)]
    assert model.log == [("open", "args"), ("close", "args")]
    assert debug_log(LOG) == ["Methods ['random', None, 'random']", "Ratios [0.5, None, 0.25]"]
    assert linear.meta.get("ref_size") is None


@pytest.mark.parametrize("kwargs", [
    dict(ratios=[0.5, 0.5], methods="slice", layers=None),
    dict(ratios=[0.5, 0.5], methods=("slice",), layers=["a", "b"]),
    dict(ratios=[0.5], methods="slice", layers=["a", "b"]),
])
def test_prune_checks_its_lists_before_opening_a_session(k, recorder, kwargs):
    model = SessionModel([])
    with pytest.raises((TypeError, RuntimeError)):
        prune(k, model, None, **kwargs)
    assert model.log == []


def test_prune_uses_the_getter_over_the_list_and_closes_the_session_on_errors(k, layers, registry):
    class Broken(Recorder):
        def _transform_layer(self, layer):
            raise OSError("boom")

    registry["sprune"] = Broken
    model = SessionModel(layers)
    with pytest.raises(OSError):
        prune(k, model, 1, [0.5], methods="slice", layers=["ignored", "too"], gatherum=Listed(layers[:1]))
    assert model.log == [("open", 1), ("close", 1)]
    assert prune(k, model, 2, [], layers=[]) is model and model.log[-2:] == [("open", 2), ("close", 2)]


# ---------------------------------------------------------------- pruners
@pytest.mark.parametrize("kwargs, expected", [
    (dict(low=0.3), [0.3] * 5),
    (dict(low=0.0, high=0.8, low_bound=0.1, high_bound=0.5), [0.1, 0.2, 0.4, 0.5, 0.5]),
    (dict(low=0.0, high=0.8, low_bound=0.2, high_bound=0.3, low_to_high_fn=LinearRatios(0.1, 0.5)),
     [0.1, 0.2, 0.4, 0.5, 0.5]),
    (dict(low=0.2, low_to_high_fn=lambda layers, low: [low / 2] * len(layers)), [0.1] * 5),
    (dict(low=0.2, high=0.4, low_to_high_fn=lambda layers, low, high: [high] * len(layers)), [0.4] * 5),
])
def test_pruner_ratio_functions(kwargs, expected):
    pruner = RatioBasedChannelPruner(None, **kwargs)
    assert pruner.ratios_fn(list(range(5)), pruner.low, pruner.high) == pytest.approx(expected)


def test_pruner_reads_its_settings_at_every_generation(layers):
    conv, linear, transposed, _ = layers
    pruner = RatioBasedChannelPruner(None, 0.2, method="l2_norm", multiple_of=4, layer_getter=Listed(layers[:3]))
    generator = pruner.build_generator()
    pruner.low = 0.4
    ops = generator.generate_operations([conv, linear])
    assert [(op.name, op.params["ratio"], op.params["multiple_of"]) for op in ops] == [("l2cprune", 0.4, 1)] * 2
    assert pruner.get_methods_names(ops) == ["l2_norm", "l2_norm"] and pruner.get_ratios(ops) == [0.4, 0.4]
    nameless = type(ops[0])(None, conv, {"ratio": 0.9})
    assert RatioBasedChannelPruner.get_op_params([ops[0], None, nameless], "name") == ["l2_norm", None, None]
    assert pruner.get_op_params([ops[0], None, nameless], "params") == [ops[0].params, None, None]
    with pytest.raises(TypeError):
        RatioBasedChannelPruner(None, 0.2, a=0.1)


def test_eager_and_lazy_pruning(k, layers, recorder, debug_log):
    getter = Listed(layers[:3])
    pruner = RatioBasedChannelPruner(k, 0.2, multiple_of=4, layer_getter=getter, dryrun=True)
    model = SessionModel(layers)
    pruner.prune(model, "inputs", verbose=True)
    assert [(p["ratio"], p["multiple_of"], p["dryrun"]) for _, p in recorder] == [(0.2, 1, True)] * 3
    assert debug_log(LOG) == ["Ratios: [0.2, 0.2, 0.2]", "Methods ['random', 'random', 'random']",
                              "Ratios [0.2, 0.2, 0.2]"]
    recorder.clear()
    pruner.lazy_prune(model, "inputs", ratios=[0.1, None, 0.3], methods="slice")
    assert [(layer, p["ratio"], p["multiple_of"], p["dryrun"]) for layer, p in recorder] == [
        (layers[0], 0.1, 4, False), (layers[2], 0.3, 4, False)]
    assert model.log == [("open", "inputs"), ("close", "inputs")] * 2


def test_lazy_pruning_over_groups_prunes_their_members(k, layers, recorder):
    conv, linear, transposed, bn = layers
    group = LayerGroup([linear, transposed])
    pruner = RatioBasedChannelPruner(k, 0.2, layer_getter=Listed([conv, group]))
    pruner.lazy_prune(SessionModel(layers), None)
    assert [(layer, p["ratio"]) for layer, p in recorder] == [(conv, 0.2), (linear, 0.2), (transposed, 0.2)]
    recorder.clear()
    pruner.lazy_prune(SessionModel(layers), None, ratios=[0.1, 0.3])  # one ratio per entry
    assert [(layer, p["ratio"]) for layer, p in recorder] == [(conv, 0.1), (linear, 0.3), (transposed, 0.3)]


def test_ab_pruner(k, layers, recorder, debug_log, monkeypatch):
    pruner = ABRatioBasedPruner(k)
    assert (pruner.a, pruner.b, pruner.low, pruner.high, pruner.low_method, pruner.high_method) == (
        0.0, 1.0, 0.2, 0.8, "random", "random")
    assert type(pruner).__mro__[1:4] == (RatioBasedChannelPruner, surgery.ABKestrixApplicator,
                                         surgery.KestrixApplicator)
    pruner = ABRatioBasedPruner(k, 1, 2, 0.2, 0.6, "l1_norm", absolute_ab=True, method="slice", multiple_of=8,
                                low_bound=0.3, layer_getter=Listed(layers[:3]))
    pruner.method = "random"
    ops = pruner.build_generator().generate_operations(layers[:3])
    assert [(op.name, op.params.get("ratio"), op.params.get("multiple_of")) for op in ops] == [
        (None, None, None), ("l1cprune", 0.2, 1), ("sprune", 0.6, 1)]
    pruner.low = 0.1
    pruner.prune(SessionModel(layers), None, verbose=True)
    assert debug_log(LOG) == ["Methods [None, 'l1_norm', 'slice']", "Ratios [None, 0.1, 0.6]"]
    recorder.clear()
    # the generated operators are made again as they are, not through their method keywords
    monkeypatch.setattr(surgery, "_INVERSE_KESTRIX_MAP", {})
    pruner.lazy_prune(SessionModel(layers), None)
    assert [p["multiple_of"] for _, p in recorder] == [8, 8]


# ---------------------------------------------------------------- on real models
@pytest.mark.parametrize("net", ["tiny_resnet", "mobilenet_like"])
@pytest.mark.parametrize("method", ["random", "slice", "l1_norm", "l2_norm"])
@pytest.mark.parametrize("ratios", [dict(low=0.5), dict(low=0.25, high=0.5)], ids=["uniform", "linear"])
def test_pruning_real_models_gives_smaller_runnable_models(request, kestrix, parse, net, method, ratios):
    native = request.getfixturevalue(net)
    x = torch.randn(2, 3, 16, 16)
    pruner = RatioBasedChannelPruner(kestrix, method=method, **ratios)
    model = pruner.prune(parse(copy.deepcopy(native)), x)
    assert params_count(model.native_model) < params_count(native)
    assert model.native_model(x).shape == (2, 10)
    lazy = pruner.lazy_prune(parse(copy.deepcopy(native)), x)
    assert params_count(lazy.native_model) == params_count(model.native_model)


def test_ab_pruner_on_a_real_model(kestrix, parse, tiny_resnet):
    x = torch.randn(2, 3, 16, 16)
    pruner = ABRatioBasedPruner(kestrix, 0.2, 0.6, low=0.25, high=0.5, method="l1_norm")
    model = pruner.prune(parse(copy.deepcopy(tiny_resnet)), x)
    assert params_count(model.native_model) < params_count(tiny_resnet)
    assert model.native_model(x).shape == (2, 10)


@pytest.mark.parametrize("given", [{}, {"ratios": "per group", "methods": "l1_norm"}])
def test_lazy_pruning_over_depth_groups_of_one_layer(kestrix, parse, given):
    # a chain: every distance-from-outputs group holds a single layer
    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(),
                           nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                           nn.Linear(16, 10))
    x = torch.randn(2, 3, 8, 8)
    getter = LayersGetter.factory("g_il_dfo", TorchForwardPass(input_shape=(3, 8, 8)))
    model = parse(copy.deepcopy(native))
    groups = getter.get_from_model(model)
    assert len(groups) == 2 and all(len(group) == 1 for group in groups)
    if given:
        given = dict(given, ratios=[0.5] * len(groups))
    pruned = RatioBasedChannelPruner(kestrix, 0.5, method="l1_norm", layer_getter=getter).lazy_prune(model, x, **given)
    assert params_count(pruned.native_model) < params_count(native)
    assert pruned.native_model(x).shape == (2, 10)
