import os

import pytest
from torch import nn

import numpy as np

from tarvelo.core.speed import (VectorGridRank, clearly_faster, detected_vector_width, kept_channels, latency_runtime,
                                ranks_on_grid, vector_width_of)
from tarvelo.core.transmutation.fission import RankEstimator


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return None


@pytest.mark.skipif(cpu_flags() is None or os.uname().machine != "x86_64", reason="needs x86-64 Linux")
def test_detected_width_follows_the_cpu_flags():
    flags = cpu_flags()
    expected = 16 if "avx512f" in flags else 8 if "avx" in flags else 4
    assert detected_vector_width() == expected


@pytest.mark.parametrize("config", [None, {}, {"vector_width": None}, {"export": {}}])
def test_unset_width_is_detected(config):
    assert vector_width_of(config) == detected_vector_width()


def test_configured_width_wins_and_bad_ones_are_named():
    assert vector_width_of({"vector_width": 4}) == 4
    for bad in (0, -8, 2.5, "16", True):
        with pytest.raises(ValueError, match="'vector_width' must be a positive integer"):
            vector_width_of({"vector_width": bad})


@pytest.mark.parametrize("export,runtime", [
    (None, "native"), ({"format": "onnx"}, "onnxruntime"), ({"format": ["jit", "onnx"]}, "onnxruntime"),
    ({"format": "jit"}, "native"), ({"kwargs": {}}, "native"),
])
def test_runtime_is_where_the_export_runs(export, runtime):
    assert latency_runtime({} if export is None else {"export": export}) == runtime


@pytest.mark.parametrize("candidate,reference,faster", [
    ((1.0, 0.1), (2.0, 0.1), True),
    ((1.0, 0.4), (2.0, 0.6), False),  # the gain equals the spreads: noise
    ((1.0, 0.0), (1.0, 0.0), False),
    ((2.0, 0.1), (1.0, 0.1), False),
])
def test_faster_only_beyond_the_spread(candidate, reference, faster):
    assert clearly_faster(candidate, reference) is faster


@pytest.mark.parametrize("count,ratio,width,kept", [
    (64, 0.5, 16, 32), (64, 0.3, 16, 48), (64, 0.2, 16, 48),  # 51.2 is closer to 48 than to 64
    (32, 0.8, 16, 8), (32, 0.9, 16, 4), (64, 0.8, 16, 16),  # below the width: powers of two
    (33, 0.0, 16, 33), (33, 0.1, 16, 32), (10, 0.0, 16, 10), (10, 0.3, 16, 8),
    (64, 0.99, 16, 1), (64, 1.0, 16, 1), (24, 0.5, 8, 16),  # 12 ties between 8 and 16: upward
])
def test_kept_channels_lie_on_the_vector_grid(count, ratio, width, kept):
    assert kept_channels(count, ratio, width) == kept


def test_kept_channels_refuses_nonsense():
    for args in [(0, 0.5, 16), (32, 1.5, 16), (32, 0.5, 0)]:
        with pytest.raises(ValueError, match="need a count and a width of at least 1"):
            kept_channels(*args)


@pytest.mark.parametrize("ranks,width,expected", [
    (14, 16, 16), (20, 16, 16), (18, 16, 16), (40, 16, 48), (12, 16, 16),  # ties go upward
    (6, 16, 8), (5, 16, 4), (1, 16, 1), ((14, 20), 16, (16, 16)), ([5, 33], 16, [4, 32]), (3, 2, 4),
])
def test_ranks_move_to_the_vector_grid(ranks, width, expected):
    assert ranks_on_grid(ranks, width) == expected


def test_grid_rank_estimator_wraps_any_estimator():
    layer = type("Layer", (), {"weights": np.zeros((32, 32, 3, 3))})()
    grid = VectorGridRank(RankEstimator.factory(14), 16)
    assert isinstance(grid, RankEstimator) and RankEstimator.factory(grid, rank_multiple=2) is grid
    assert grid(layer) == (16, 16)
    with pytest.raises(ValueError, match="vector width must be at least 1"):
        VectorGridRank(RankEstimator.factory(14), 0)


@pytest.mark.parametrize("kernel,pair,expected", [
    (1, (6, 20), (8, 8)),     # pointwise: the smaller rank on both sides
    (1, [33, 5], (4, 4)),
    (3, (6, 20), (8, 16)),    # a spatial kernel keeps its pair
])
def test_a_pointwise_layer_gets_its_smaller_rank_twice(kernel, pair, expected):
    from tarvelo_torch import layers as L

    layer = L.wrap(nn.Conv2d(32, 64, kernel))
    assert tuple(VectorGridRank(lambda _: pair, 16)(layer)) == expected
