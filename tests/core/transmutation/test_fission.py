import copy

import numpy as np
import pytest
import torch
from torch import nn

from transform_helpers import params_count
from tarvelo.core.gatherum import FixedGetter
from tarvelo.core.kestrix.kestrix import KestrixExecutor, LayerOperation
from tarvelo.framework.model import LayerGroup
from tarvelo.core.transmutation import fission
from tarvelo.core.transmutation.brest import evbmf_rank_estimator
from tarvelo.core.transmutation.fission import (AlphaSizeRank, Decomposer, EVBMFRank, FixedRank, MaxEVBMFRank,
                                                RankEstimator, ScaledRank, _DecompositionOperation, decompose)

LOG = "tarvelo.core.transmutation.fission"


class Weighted:
    """A layer as the estimators see it: weights of a given shape."""

    def __init__(self, *shape):
        self.weights = np.zeros(shape)


class Raw(RankEstimator):
    def __init__(self, ranks, **kwargs):
        super().__init__(**kwargs)
        self.ranks = ranks

    def estimate(self, weights):
        return self.ranks


class FakeEVBMF(list):
    """Stands in for the EVBMF estimate: answers `ranks`, records the fallback ratios it is given."""

    ranks = (10, 9)

    def __call__(self, weights, rank_ratio_if_EVBMF_fails):
        self.append(rank_ratio_if_EVBMF_fails)
        return self.ranks


@pytest.fixture
def fake_evbmf(monkeypatch):
    fake = FakeEVBMF()
    monkeypatch.setattr(fission, "evbmf_rank_estimator", fake)
    return fake


# ---------------------------------------------------------------- estimators
def test_factory():
    mine = FixedRank(4)
    assert RankEstimator.factory(mine, mixing="max", rank_multiple=8) is mine and mine.mixing is None
    assert type(RankEstimator.factory(True)) is FixedRank and RankEstimator.factory(True).rank is True
    alpha = RankEstimator.factory(0.5, for_two_layers=True)
    assert type(alpha) is AlphaSizeRank and (alpha.alpha, alpha.for_two_layers) == (0.5, True)
    assert type(RankEstimator.factory("evbmf")) is EVBMFRank
    assert RankEstimator.factory("max_evbmf").max_rank_estimator.scale == 0.2
    for bad in ("EVBMF", [4], None, (4, 4)):
        with pytest.raises(TypeError):
            RankEstimator.factory(bad)
    with pytest.raises(AssertionError):
        FixedRank(4, mixing="median")
    with pytest.raises(TypeError):
        RankEstimator()


@pytest.mark.parametrize("raw, mixing, multiple, expected", [
    ((5, 6), "mean", 1, (6, 6)),
    ((3, 3), "mean", 1, (3, 3)),
    ((5, 6), "min", 1, (5, 5)),
    ((5, 6), "max", 1, (6, 6)),
    ([13, 9], None, 8, [16, 8]),
    ((1, 2), None, 8, (8, 8)),  # never 0
    (33, None, 8, 32),
])
def test_mixing_and_rounding(raw, mixing, multiple, expected):
    assert Raw(raw, mixing=mixing, rank_multiple=multiple)(Weighted(64, 64, 3, 3)) == expected


def test_unknown_mixing_set_afterwards():
    estimator = Raw((1, 2))
    estimator.mixing = "median"
    with pytest.raises(ValueError, match="Unknown rank mixing median"):
        estimator(Weighted(4, 4))


@pytest.mark.parametrize("estimator, shape, expected", [
    (FixedRank(8, mixing="min"), (64, 64, 3, 3), (8, 8)),
    (FixedRank(8), (4, 3, 3, 3), (8, 8)),
    (ScaledRank(1.0), (10, 20), (10, 20)),
    (ScaledRank(0.5), (5, 7), (3, 4)),
    (ScaledRank(0.25), (64, 3, 3, 3), (16, 1)),
])
def test_fixed_and_scaled_ranks(estimator, shape, expected):
    assert estimator(Weighted(*shape)) == expected


@pytest.mark.parametrize("shape, alpha, two, expected", [
    ((100, 200), 1.0, False, (56, 56)),
    ((100, 200), 0.5, True, 33),
    ((64, 32, 3, 3), 0.5, False, (27, 27)),
    ((64, 32, 3, 3), 0.5, True, 26),
    ((64, 8, 3, 3), 1.0, False, (33, 8)),
    ((8, 64, 3, 3), 1.0, False, (8, 33)),
    ((4, 4, 3, 3), 10, False, (4, 4)),
    ((16, 16, 3, 3), 0.001, False, (1, 1)),
    ((16, 16, 3, 3), 0, True, 1),
    ((64, 2, 1, 1), 40.0, False, (64, 2)),  # the free rank stops at its dimension
    ((16, 16, 1, 1), 1.0, False, (6, 6)),
])
def test_alpha_size_ranks(shape, alpha, two, expected):
    assert AlphaSizeRank(alpha, two).estimate(np.zeros(shape)) == expected


def test_alpha_size_checks(parse):
    assert AlphaSizeRank(1.0, mixing="min").mixing is None
    with pytest.raises(AssertionError, match="NotImplemented for non square kernels"):
        AlphaSizeRank().estimate(np.zeros((8, 8, 3, 5)))
    with pytest.raises(ValueError, match="Invalid weight matrix shape size"):
        AlphaSizeRank().estimate(np.zeros((8, 8, 3)))
    bn = parse(nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4))).flat_view()[1]
    with pytest.raises(AssertionError, match="Only implemented for conv2d and linear"):
        AlphaSizeRank()(bn)
    assert AlphaSizeRank().estimate(np.zeros((4, 4))) == (1, 1)


def test_evbmf_estimators_hand_on_and_floor_the_ranks(fake_evbmf, debug_log):
    layer = Weighted(64, 32, 3, 3)
    assert EVBMFRank(rank_ratio_if_EVMBF_fails=0.3)(layer) == (10, 9) and fake_evbmf == [0.3]
    assert debug_log(LOG) == ["Computed EVBMF ranks (10, 9)"]
    assert MaxEVBMFRank(0.2)(layer) == [13, 9]
    assert MaxEVBMFRank(0.2, rank_multiple=8)(layer) == [16, 8]
    assert MaxEVBMFRank(0.2, mixing="min")(layer) == (9, 9)
    fake_evbmf.ranks = (40, 30)
    assert MaxEVBMFRank(0.2)(layer) == [40, 30]
    with pytest.raises(TypeError):
        MaxEVBMFRank()


def low_rank_tensor(rng, out, inp, k, r0, r1, noise):
    core = rng.normal(size=(r0, r1, k, k))
    u = np.linalg.qr(rng.normal(size=(out, r0)))[0]
    v = np.linalg.qr(rng.normal(size=(inp, r1)))[0]
    w = np.einsum("abkl,oa,ib->oikl", core, u, v)
    return w / w.std() + noise * rng.normal(size=w.shape)


@pytest.mark.parametrize("shape, ranks, noise", [
    ((64, 32, 3), (5, 4), 0.01), ((64, 32, 3), (12, 7), 0.05), ((96, 48, 3), (20, 10), 0.1),
    ((40, 50, 1), (6, 6), 0.05),
])
def test_evbmf_finds_the_rank_of_low_rank_plus_noise(shape, ranks, noise):
    w = low_rank_tensor(np.random.default_rng(0), *shape, *ranks, noise)
    if shape[2] == 1:
        w = w[:, :, 0, 0]
    assert evbmf_rank_estimator(w, rank_ratio_if_EVBMF_fails=0.2) == ranks


def test_evbmf_falls_back_on_the_ratio_where_it_finds_nothing():
    assert evbmf_rank_estimator(np.zeros((8, 4, 3, 3)), rank_ratio_if_EVBMF_fails=0.5) == (4, 2)
    nan = np.full((6, 6), np.nan)
    assert evbmf_rank_estimator(nan, rank_ratio_if_EVBMF_fails=0.01) == (1, 1)
    ranks = evbmf_rank_estimator(np.random.default_rng(1).normal(size=(30, 20)), rank_ratio_if_EVBMF_fails=0.2)
    assert type(ranks) is tuple and all(type(r) is int and r >= 1 for r in ranks)
    with pytest.raises(ValueError):
        evbmf_rank_estimator(np.zeros(5))


# ---------------------------------------------------------------- operations
@pytest.fixture
def conv_and_linear(parse):
    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(8, 16, 3), nn.Flatten(), nn.Linear(16 * 4, 10))
    return parse(native).flat_view()


@pytest.mark.parametrize("method, kind, name, keys", [
    ("tucker", 1, "svd", ["rank", "strictly_size_decreasing"]),
    ("tucker", 0, "tucker", ["init_method", "remove_pointwise", "rank", "strictly_size_decreasing"]),
    ("cp", 0, "cp", ["init_method", "rank", "strictly_size_decreasing"]),
    ("svd", 0, "svd", ["init_method", "rank", "strictly_size_decreasing"]),
    ("svd2l", 0, "svd2l", ["rank", "strictly_size_decreasing"]),
])
def test_decomposition_operation_params(conv_and_linear, method, kind, name, keys):
    factory = _DecompositionOperation(method, FixedRank(2), FixedRank(3), "svd", True)
    op = factory.make_layer_op(conv_and_linear[kind])
    assert op.name == name and list(op.params) == keys
    assert op.params["rank"] == ((3, 3) if kind else (2, 2))


@pytest.mark.parametrize("method, ranks, expected", [
    ("tucker", (32, 32), (16, 8)),
    ("tucker", [4, 32], [4, 8]),
    ("svd", 12, (8, 8)),
    ("cp", (12, 12), (12, 12)),  # a CP rank is not bounded by the channels: its size rule decides
])
def test_tucker_and_svd_ranks_never_exceed_the_layer_dimensions(conv_and_linear, method, ranks, expected):
    # conv weights are (16, 8, 3, 3); "svd" needs equal ranks, so both stop at 8
    assert _DecompositionOperation.make_from_args(conv_and_linear[0], method, ranks).params["rank"] == expected


def test_decomposition_operation_checks(conv_and_linear):
    conv, linear = conv_and_linear
    with pytest.raises(AssertionError):
        _DecompositionOperation("svd3", FixedRank(2))
    with pytest.raises(AssertionError):
        _DecompositionOperation("cp", FixedRank(2)).make_layer_op(linear)
    ranks = (4, 8)
    op = _DecompositionOperation.make_from_args(conv, "cp", ranks)
    assert op.params["rank"] is ranks and op.params["init_method"] == "random"
    assert _DecompositionOperation.make_from_args(conv, "cp", 4).params["rank"] == (4, 4)
    assert _DecompositionOperation.make_from_args(conv, "cp", [16]).params["rank"] == [16]
    assert _DecompositionOperation.make_from_args(linear, "cp", (4, 4)).name == "svd"
    with pytest.raises(TypeError):
        _DecompositionOperation.make_from_args(conv, "cp", None)


# ---------------------------------------------------------------- decomposer
@pytest.fixture
def ten_convs(parse):
    torch.manual_seed(0)
    return parse(nn.Sequential(*[nn.Conv2d(8, 8, 3, padding=1) for _ in range(10)]))


def test_decomposer_bins_with_the_defaults(ten_convs, fake_evbmf):
    decomposer = Decomposer(None)
    ops = decomposer.build_generator().generate(ten_convs)
    assert [op.name for op in ops] == [None] + ["tucker"] * 4 + ["cp"] * 5
    assert ops[1].params == {"init_method": "random", "remove_pointwise": False, "rank": (8, 8),
                             "strictly_size_decreasing": True}
    assert decomposer.get_ranks(ops) == [None] + [(8, 8)] * 9  # EVBMF (10, 9) capped at 8 channels
    decomposer.a, decomposer.b = 0, 1
    assert [op.name for op in decomposer.build_generator().generate(ten_convs)] == ["tucker"] * 10


def test_decomposer_estimators(conv_and_linear, fake_evbmf):
    conv, linear = conv_and_linear
    fake_evbmf.ranks = (5, 7)
    d = Decomposer(None, 0, 0.5, cp_rank_estimator="evbmf", mixing="max", layer_getter=FixedGetter([]))
    ops = d.build_generator().generate_operations([conv, conv])
    assert [op.params["rank"] for op in ops] == [(5, 7), (7, 7)]
    d = Decomposer(None, 0, 0.5, linear_rank_estimator=(0.8, 0.1))
    assert (d.linear_rank_estimator_low.alpha, d.linear_rank_estimator_high.alpha) == (0.8, 0.1)
    shared = Decomposer(None, linear_rank_estimator=0.5)
    assert shared.linear_rank_estimator_low is shared.linear_rank_estimator_high
    with pytest.raises(TypeError):
        Decomposer(None, linear_rank_estimator=[0.8, 0.1])
    with pytest.raises(IndexError):
        Decomposer(None, linear_rank_estimator=(0.8,))
    with pytest.raises(AssertionError):
        Decomposer(None, before_b="cp")
    svd2l = Decomposer(None, 0, 1, before_b="svd", linear_rank_estimator=4).build_generator()
    assert [(op.name, list(op.params)) for op in svd2l.generate_operations([conv, linear])] == [
        ("svd2l", ["rank", "strictly_size_decreasing"]), ("svd", ["rank", "strictly_size_decreasing"])]
    with pytest.raises(TypeError):
        Decomposer(None, 0, 1, low=2)


def test_direct_decomposition_checks_its_lists(kestrix, ten_convs):
    layers = ten_convs.flat_view()[:3]
    with pytest.raises(TypeError):  # 1 is no bool: not replicated, and has no length
        decompose(kestrix, ten_convs, ["cp"] * 3, [4] * 3, remove_pointwise=1, layers=layers)
    with pytest.raises(RuntimeError, match="Lists of layers, ranks, methods and init_methods"):
        decompose(kestrix, ten_convs, ["cp"] * 3, [4] * 2, layers=layers)
    with pytest.raises(TypeError):
        decompose(kestrix, ten_convs, ["cp", "tucker", None], [None] * 3, layers=layers)
    before = params_count(ten_convs.native_model)
    assert decompose(kestrix, ten_convs, [None] * 3, [None] * 3, layers=layers) is ten_convs
    assert params_count(ten_convs.native_model) == before


def test_decompose_logs_before_replacing(kestrix, ten_convs, debug_log):
    decompose(kestrix, ten_convs, ["tucker", None, "cp"], [(4, 8), None, 4], init_methods="svd",
              layers=ten_convs.flat_view()[:3], verbose=True)
    assert debug_log(LOG) == ["Methods ['tucker', None, 'cp']", "Ranks [(4, 8), None, (4, 4)]"]
    assert [type(m).__name__ for m in ten_convs.native_model[:3]] == ["Sequential", "Conv2d", "Sequential"]


# ---------------------------------------------------------------- on real models
def block_primitives(group):
    found = []
    for member in group:
        if isinstance(member, LayerGroup):
            found += [member.meta["primitive"]] if "primitive" in member.meta else block_primitives(member)
    return found


@pytest.mark.parametrize("net", ["tiny_resnet", "mobilenet_like"])
@pytest.mark.parametrize("settings", [
    dict(),
    dict(a=0.0, b=0.5, tucker_rank_estimator=2, cp_rank_estimator=2, linear_rank_estimator=0.5),
])
def test_decomposer_makes_a_smaller_runnable_model(request, kestrix, parse, net, settings):
    native = request.getfixturevalue(net)
    x = torch.randn(2, 3, 16, 16)
    before = params_count(native)
    model = Decomposer(kestrix, **settings).decompose(parse(copy.deepcopy(native)))
    assert params_count(model.native_model) < before
    assert model.native_model(x).shape == (2, 10)
    assert {"tucker", "cp"} <= set(block_primitives(model.layer_group))


def test_lazy_decompose_follows_the_decomposer(kestrix, parse, tiny_resnet):
    decomposer = Decomposer(kestrix, 0.0, 0.5, tucker_rank_estimator=2, cp_rank_estimator=2)
    eager = decomposer.decompose(parse(copy.deepcopy(tiny_resnet)))
    lazy = decomposer.lazy_decompose(parse(copy.deepcopy(tiny_resnet)))
    assert params_count(lazy.native_model) == params_count(eager.native_model)


def test_evbmf_estimates_of_the_same_weights_are_kept(monkeypatch):
    calls = []
    svd = np.linalg.svd

    def counting_svd(*args, **kwargs):
        calls.append(1)
        return svd(*args, **kwargs)

    monkeypatch.setattr(np.linalg, "svd", counting_svd)
    w = low_rank_tensor(np.random.default_rng(5), 16, 8, 3, 3, 2, 0.01)
    first = evbmf_rank_estimator(w, rank_ratio_if_EVBMF_fails=0.2)
    assert evbmf_rank_estimator(w.copy(), rank_ratio_if_EVBMF_fails=0.2) == first and len(calls) == 2
    evbmf_rank_estimator(w, rank_ratio_if_EVBMF_fails=0.3)  # another fallback ratio is another estimate
    assert len(calls) == 4


def test_two_layer_svd_operator(kestrix, parse):
    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(4, 6, 3, stride=2, padding=1), nn.ReLU(), nn.Conv2d(6, 6, 3, groups=2))
    x = torch.randn(2, 4, 9, 9)
    reference = native(x)
    model = parse(copy.deepcopy(native))
    conv, grouped = model.flat_view()
    full_rank = LayerOperation("svd2l", conv, {"rank": (36, 36), "strictly_size_decreasing": False})
    KestrixExecutor(kestrix).execute(model, [full_rank])
    (block,) = [member for member in model.layer_group if isinstance(member, LayerGroup)]
    first, second = block
    assert block.meta["primitive"] == "svd2l"
    assert (first.weights.shape, second.weights.shape) == ((6, 4, 3, 3), (6, 6, 1, 1))
    assert torch.allclose(model.native_model(x), reference, atol=1e-5)  # full rank: the same function
    grouped_native = model.native_model[2]
    decompose(kestrix, model, ["svd2l"], [(2, 2)], layers=[grouped])
    assert model.native_model[2] is grouped_native  # a grouped convolution is left alone


def test_decomposer_with_svd_before_b_runs(kestrix, parse, tiny_resnet):
    x = torch.randn(2, 3, 16, 16)
    model = Decomposer(kestrix, 0.0, 1.0, tucker_rank_estimator=2, before_b="svd").decompose(
        parse(copy.deepcopy(tiny_resnet)))
    assert block_primitives(model.layer_group) and set(block_primitives(model.layer_group)) == {"svd2l"}
    assert params_count(model.native_model) < params_count(tiny_resnet) and model.native_model(x).shape == (2, 10)


@pytest.mark.parametrize("through", ["decompose", "decomposer"])
def test_a_cp_rank_may_exceed_the_channel_counts(kestrix, parse, through):
    # rank 8 on a 3 -> 16 convolution: a valid block, smaller than the layer (no cap at the 3 inputs)
    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 4, 3))
    model = parse(copy.deepcopy(native))
    conv = model.flat_view()[0]
    if through == "decompose":
        decompose(kestrix, model, ["cp"], [8], layers=[conv])
    else:
        Decomposer(kestrix, 0.0, 0.0, cp_rank_estimator=8, layer_getter=FixedGetter([conv])).decompose(model)
    block = model.native_model[0]
    assert [m.out_channels for m in block][0] == 8
    x = torch.randn(2, 3, 8, 8)
    assert model.native_model(x).shape == native(x).shape
