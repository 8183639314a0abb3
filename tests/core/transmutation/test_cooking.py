import copy

import numpy as np
import pytest
import torch
from torch import nn

from transform_helpers import params_count
from tarvelo.core.gatherum import PrimitiveGetter
from tarvelo.core.kestrix.kestrix import LayerOperation
from tarvelo.core.transmutation import fission
from tarvelo.core.transmutation.cooking import (DecompositionBasedGenerator, EVBMFScale, FixedTemperatures,
                                                LinearScale, NoSuitableLayerFound, RankCooking, TemperatureScale,
                                                TensorSlicingGenerator, UniformScale, _LengthBasedScale, scale_rank)
from tarvelo.core.transmutation.fission import Decomposer, decompose

LOG = "tarvelo.core.transmutation.cooking"


class Weighted:
    def __init__(self, *shape):
        self.weights = np.zeros(shape)


def block(first, last):
    """A three-layer block whose rank axes are (first, last)."""
    return [Weighted(first, 32, 1, 1), Weighted(last, first, 3, 3), Weighted(32, last, 1, 1)]


@pytest.mark.parametrize("r, t, m, expected", [
    (64, 0.5, 1, 32), (7, 0.5, 1, 3), (10, 0.05, 1, 1), (5, 0.0, 1, 1), (5, -0.3, 1, 1), (3, 1.0, 1, 3),
    (12, 1.25, 1, 15), (64, 0.5, 8, 32), (3, 1.0, 8, 8),
])
def test_scale_rank(r, t, m, expected):
    assert scale_rank(r, t, m) == expected


@pytest.mark.parametrize("r, t, width, expected", [
    (64, 0.5, 16, 32),   # on the grid already
    (64, 0.4, 16, 32),   # 25 -> 32, the closer multiple of the width
    (64, 0.3, 16, 16),   # 19 -> 16
    (32, 0.2, 16, 8),    # 6 -> 8: below the width, powers of two
    (32, 0.1, 16, 4),    # 3 -> 4 (ties upward)
    (10, 0.05, 16, 1),   # at least 1
    (28, 0.95, 16, 28),  # 26 would round to 32, above the block: its own rank is kept
    (12, 1.5, 16, 16),   # a hot temperature may grow a rank, to the grid
    (64, 0.5, 8, 32), (40, 0.5, 8, 24),
])
def test_scale_rank_on_the_vector_width_grid(r, t, width, expected):
    # The multiple is ignored once a width is given: ranks follow the grid alone.
    assert scale_rank(r, t, 2, width) == expected


# ---------------------------------------------------------------- schedules
@pytest.mark.parametrize("schedule, n, t, expected", [
    (UniformScale(), 3, 0.4, [0.4, 0.4, 0.4]),
    (UniformScale(), 0, 0.4, []),
    (LinearScale(), 5, 1, [1.5, 1.25, 1.0, 0.75, 0.5]),
    (LinearScale(), 1, 1, [0.5]),
    (LinearScale(), 0, 1, []),
    (LinearScale(-0.5), 3, 1, [0.5, 1.0, 1.5]),
    (TemperatureScale.factory("exp"), 2, 1, [1.3, 0.5550535]),
    (TemperatureScale.factory("exp"), 3, 1, [1.3, 0.6115637, 0.5550535]),
    (TemperatureScale.factory("sigmoid"), 3, 0.5, [0.5, 0.4999796, 0.0501509]),
    (TemperatureScale.factory("sigmoid"), 5, 1, [1.0, 1.0, 0.9999591, 0.7579527, 0.1003018]),
])
def test_length_based_schedules(schedule, n, t, expected):
    out = schedule(list(range(n)), t)
    assert len(out) == n and np.allclose(np.asarray(out, dtype=float), expected, atol=1e-6)


def test_schedule_factory_and_bases():
    assert type(TemperatureScale.factory("same")) is UniformScale
    assert TemperatureScale.factory("uniform") is not TemperatureScale.factory("uniform")
    mine = LinearScale()
    assert TemperatureScale.factory(mine, deviation=0.1) is mine
    assert TemperatureScale.factory("linear", deviation=0.25).deviation == 0.25
    for bad in ("Linear", None):
        with pytest.raises(TypeError, match=f"^Unrecognized str {bad} for TemperatureScale.factory$"):
            TemperatureScale.factory(bad)
    with pytest.raises(TypeError):
        TemperatureScale.factory("evbmf", t=1)
    with pytest.raises(AssertionError):
        LinearScale(1)
    for base in (TemperatureScale(), _LengthBasedScale()):
        with pytest.raises(NotImplementedError):
            base([1], 1)
    pair = (0.5, 0.2)
    assert all(t is pair for t in UniformScale()([1, 2], pair))


def test_fixed_temperatures_are_handed_on_and_checked():
    temperatures = [0.2, None, (0.5, 0.3)]
    assert FixedTemperatures(temperatures)([1, 2, 3], 0.9) is temperatures
    with pytest.raises(ValueError, match="3 temperatures given for 2 blocks"):
        FixedTemperatures(temperatures)([1, 2], 0.9)


def test_evbmf_schedule_on_layers_and_blocks(monkeypatch):
    monkeypatch.setattr(fission, "evbmf_rank_estimator", lambda w, rank_ratio_if_EVBMF_fails: (16, 8))
    out = EVBMFScale()([Weighted(64, 32, 3, 3)], 0.5)
    assert isinstance(out, np.ndarray) and out.tolist() == [0.125]
    # a block: the output-side rank from its first layer, the input-side rank from its last
    assert EVBMFScale()([cooking_block_group()], 1.0).tolist() == [pytest.approx((16 / 32 + 8 / 24) / 2)]


def cooking_block_group():
    from tarvelo.framework.model import LayerGroup
    return LayerGroup([Weighted(32, 64, 1, 1), Weighted(24, 32, 3, 3), Weighted(128, 24, 1, 1)])


# ---------------------------------------------------------------- generators
def test_slicing_generator_scales_each_block():
    blocks = [block(16, 24), block(16, 24), block(8, 8)]
    calls = []

    def scaling(layers, t):
        calls.append((len(layers), t))
        return [0.5, (0.5, 1.0), np.float64(0.25)]

    ops = TensorSlicingGenerator(None, 0.7, scaling).generate_operations(blocks)
    assert calls == [(3, 0.7)]
    assert [(op.name, op.layer, op.params) for op in ops] == [
        ("slicing", blocks[0], {"rank": (8, 12)}), ("slicing", blocks[1], {"rank": (8, 24)}),
        ("slicing", blocks[2], {"rank": (2, 2)})]
    assert ops[0].params is not ops[1].params
    two = TensorSlicingGenerator(None, 1, lambda layers, t: [[0.5, 0.25]], rank_multiple=4)
    assert two.generate_operations(blocks[:1])[0].params["rank"] == (8, 8)  # a list pair, then multiples of 4
    grid = TensorSlicingGenerator(None, 1, lambda layers, t: [(0.8, 0.4)], rank_multiple=2, vector_width=16)
    assert grid.generate_operations([block(40, 24)])[0].params["rank"] == (32, 8)  # 32 -> 32, 9 -> 8
    assert len(TensorSlicingGenerator(None, 1, lambda layers, t: [1, 1]).generate_operations(blocks)) == 2
    assert TensorSlicingGenerator(None, 1, lambda layers, t: [1] * 5).generate_operations([]) == []
    with pytest.raises(ValueError):
        TensorSlicingGenerator(None, 1, lambda layers, t: [(1, 1, 1)]).generate_operations(blocks[:1])


class FakeDecomposer:
    """Answers operations with the given ranks; None ranks for untouched layers."""

    def __init__(self, ranks, name="tucker"):
        self.ranks, self.name, self.layer_getter = ranks, name, "getter"

    def get_layers(self, model):
        return list(model)

    def build_generator(self):
        fake = self

        class Generator:
            def generate_operations(self, layers):
                return [LayerOperation(None if r is None else fake.name, layer, {"rank": r, "init_method": "svd"})
                        for layer, r in zip(layers, fake.ranks)]

        return Generator()

    def get_ranks(self, operations):
        return [None if op.name is None else op.params["rank"] for op in operations]


def test_decomposition_generator_rescales_the_decomposers_operations(debug_log):
    layers = [Weighted(64, 64, 3, 3) for _ in range(5)]
    decomposer = FakeDecomposer([None, 8, (16, 32), (3, 3), np.int64(6)])
    temps = [0.5, 0.5, (0.5, 0.25), 0.1, np.float64(0.5)]
    gen = DecompositionBasedGenerator(decomposer, 1.0, lambda layers, t: temps)
    assert debug_log(LOG) == [] and gen.layer_getter == "getter"
    ops = gen.generate(layers)
    assert ops[0].name is None and ops[0].layer is None and ops[0].params == {}
    assert [op.params["rank"] for op in ops[1:]] == [(4, 4), (8, 8), (1, 1), (3, 3)]
    assert ops[1].params["init_method"] == "svd" and ops[1].layer is layers[1]
    gen.layer_getter = "other"
    gen.layer_getter = None
    assert debug_log(LOG) == ["Changing DecompositionBased layer_getter is silenced"] and gen.layer_getter == "getter"
    with pytest.raises(TypeError):
        DecompositionBasedGenerator(decomposer, 1.0, UniformScale(), layer_getter="x")
    short = DecompositionBasedGenerator(decomposer, 1.0, lambda layers, t: [None, 1.0])
    assert [op.name for op in short.generate_operations(layers)] == [None, "tucker"]


# ---------------------------------------------------------------- applicator
def test_rank_cooking_settings():
    a, b = RankCooking(None, 0.5), RankCooking(None, 0.5, scaling="linear", decomposer=object())
    assert a.layer_getter is b.layer_getter and isinstance(a.layer_getter, PrimitiveGetter)
    assert a.layer_getter.primitives == ("tucker", "svd")
    assert (a.backend, b.backend) == ("tensor_slicing", "decomposition")
    assert type(a.build_generator()) is TensorSlicingGenerator and type(b.scaling) is LinearScale
    assert type(b.build_generator()) is DecompositionBasedGenerator
    with pytest.raises(TypeError, match="Unrecognized str cubic"):
        RankCooking(None, 0.5, scaling="cubic")


@pytest.fixture
def tucker_model(kestrix, parse):
    """Two 32-channel convolutions Tucker-decomposed to rank axes (16, 24) and (8, 8)."""
    torch.manual_seed(0)
    model = parse(nn.Sequential(nn.Conv2d(32, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, 32, 3, padding=1)))
    return decompose(kestrix, model, ["tucker", "tucker"], [(24, 16), (8, 8)], layers=model.flat_view())


def rank_axes(model):
    blocks = RankCooking(None, 1).get_layers(model)
    return [(b[0].weights.shape[0], b[-1].weights.shape[1]) for b in blocks]


def test_lazy_cook_with_given_temperatures_and_blocks(kestrix, tucker_model, debug_log):
    assert rank_axes(tucker_model) == [(16, 24), (8, 8)]
    cook = RankCooking(kestrix, None)
    blocks = cook.get_layers(tucker_model)
    out = cook.lazy_cook(tucker_model, [(0.5, 1.0), 0.25], layers=blocks, verbose=True)
    assert rank_axes(out) == [(8, 24), (2, 2)]
    assert debug_log(LOG) == ["Lazy channel cooking tensor_slicing at temperatures [(0.5, 1.0), 0.25]"]
    assert out.native_model(torch.randn(1, 32, 6, 6)).shape == (1, 32, 6, 6)
    assert cook.lazy_cook(out, layers=[]) is out and cook.temperature is None


def test_cook_reads_the_temperature_and_logs_one_line(kestrix, tucker_model, debug_log):
    cook = RankCooking(kestrix, 1.0, dryrun=False)
    schedule = cook.scaling
    cook.temperature = 0.5
    out = cook.cook(tucker_model, verbose=True)
    assert rank_axes(out) == [(8, 12), (4, 4)] and cook.scaling is schedule
    assert debug_log(LOG) == [f"Channel cooking tensor_slicing at temperature 0.5 using scaling {schedule}"]


def test_cooking_a_model_without_blocks_is_an_error(kestrix, parse, tiny_resnet):
    with pytest.raises(NoSuitableLayerFound):
        RankCooking(kestrix, 0.5).cook(parse(tiny_resnet))


@pytest.mark.parametrize("scaling", ["uniform", "evbmf"])
def test_both_backends_rerank_decomposed_blocks(kestrix, parse, tiny_resnet, scaling):
    x = torch.randn(2, 3, 16, 16)
    decomposer = Decomposer(kestrix, 0.0, 1.0, tucker_rank_estimator=4)
    decomposed = decomposer.decompose(parse(copy.deepcopy(tiny_resnet)))
    before, decomposed_size = rank_axes(decomposed), params_count(decomposed.native_model)
    sliced = RankCooking(kestrix, 0.5, scaling=scaling).cook(decomposed)
    after = rank_axes(sliced)
    assert len(after) == len(before) and all(a <= b for pa, pb in zip(after, before) for a, b in zip(pa, pb))
    assert after != before and sliced.native_model(x).shape == (2, 10)

    redecomposed = RankCooking(kestrix, 0.5, scaling=scaling, decomposer=decomposer).cook(
        parse(copy.deepcopy(tiny_resnet)))
    assert params_count(redecomposed.native_model) < decomposed_size
    assert redecomposed.native_model(x).shape == (2, 10)


def test_the_factory_message_is_percent_formatted_with_the_name():
    with pytest.raises(TypeError, match=r"^Unrecognized str cubic for TemperatureScale.factory$"):
        TemperatureScale.factory(("cubic",))


@pytest.mark.parametrize("name, expected", [("tucker", (10, 6)), ("cp", (6, 6)), ("svd2l", (10, 10))])
def test_hot_temperatures_stop_at_the_layer_dimensions(name, expected):
    gen = DecompositionBasedGenerator(FakeDecomposer([(8, 8)], name), 2.0, UniformScale())
    assert gen.generate_operations([Weighted(10, 6, 3, 3)])[0].params["rank"] == expected
