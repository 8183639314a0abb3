"""Channel pruning primitives (choosing the channels) and their side effect (handing them to the
model's graph surgeon)."""
import logging
import random

import numpy as np
import pytest
from torch import nn

from tarvelo.core.kestrix.kestrix import Kestrix, LayerOperation
from tarvelo.core.kestrix.primitives import _primitives as P
from tarvelo_torch import TorchFramework
from tarvelo_torch import layers as L

MODULE = "tarvelo.core.kestrix.primitives._primitives"
FW = TorchFramework()


def conv(out, cin=3, transposed=False):
    return L.wrap((nn.ConvTranspose2d if transposed else nn.Conv2d)(cin, out, 3))


def chosen(cls, layer, ratio, **kw):
    result = cls(FW, ratio, **kw).transform_layer(layer)
    return None if result == (None, None) else result[1].idxs


def test_estimate_size_is_refused():
    with pytest.raises(TypeError, match="Channel pruning contains side-effect which makes it impossible"):
        P.L2ChannelPruning(FW, 0.5).estimate_size(conv(4))


@pytest.mark.parametrize("channels, ratio, k", [(10, 0.25, 2), (10, 0.75, 8), (7, 0.5, 4), (8, 0.0, 0)])
def test_count_rounds_half_to_even(channels, ratio, k):
    assert chosen(P.SlicePruning, conv(channels), ratio) == list(range(channels - k, channels))


def test_empty_selection_still_yields_a_side_effect():
    layer = conv(8)
    new, effect = P.SlicePruning(FW, 0.0).transform_layer(layer)
    assert new == [layer] and isinstance(effect, P.ChannelPruningSideEffect)
    assert effect.idxs == [] and effect.layer is layer and effect.primitive is not None


def test_random_choice_follows_the_run_seed_not_the_interpreter_generator():
    from tarvelo.core import seeding

    layer = conv(10)
    previous = seeding.set_run_seed(3)
    try:
        random.seed(7)
        first = chosen(P.RandomChannelPruning, layer, 0.5)
        random.seed(8)
        assert chosen(P.RandomChannelPruning, layer, 0.5) == first
        assert len(set(first)) == 5 and set(first) <= set(range(10))
        draws = set()
        for seed in range(4, 9):
            seeding.set_run_seed(seed)
            draws.add(tuple(chosen(P.RandomChannelPruning, layer, 0.5)))
        assert len(draws) > 1
    finally:
        seeding.set_run_seed(previous)


@pytest.mark.parametrize("cls, ratio, expected", [
    (P.L1ChannelPruning, 0.5, [1, 3]), (P.L1ChannelPruning, 0.75, [1, 3, 2]), (P.L2ChannelPruning, 0.5, [1, 3])])
def test_norm_pruners_take_the_smallest_norms_first(cls, ratio, expected):
    layer = L.wrap(nn.Linear(1, 4))
    layer.weights = np.array([[0.5], [0.1], [0.3], [0.2]])
    assert chosen(cls, layer, ratio) == expected


def test_channels_are_counted_on_the_output_axis():
    assert len(P.SlicePruning(FW, 0.5).get_prunable_idxs(conv(32, cin=16, transposed=True))) == 32
    assert len(P.SlicePruning(FW, 0.5).get_prunable_idxs(L.wrap(nn.Linear(5, 9)))) == 9


@pytest.mark.parametrize("multiple, requested, fixed", [(1, 19, 19), (2, 19, 18), (4, 19, 16), (8, 19, 16)])
def test_count_moves_to_leave_a_multiple(multiple, requested, fixed):
    primitive = P.SlicePruning(FW, 0.3, multiple_of=multiple)
    assert primitive._fix_amount_to_prune_from_multiple(conv(64), requested) == fixed
    assert primitive._get_extra_from_multiple(conv(64), fixed) == 0


@pytest.mark.parametrize("channels, ratio, multiple, pruned", [
    (64, 0.3, 4, 16),
    (5, 0.05, 2, 1),    # no count up to the requested one leaves a multiple: the next one up does
    (10, 0.05, 8, 2),
    (10, 1.0, 1, 9),    # never the whole layer
    (16, 1.0, 4, 12),
])
def test_ordinary_configurations_keep_the_multiple_and_a_channel(channels, ratio, multiple, pruned):
    idxs = chosen(P.SlicePruning, conv(channels), ratio, multiple_of=multiple)
    assert len(idxs) == pruned and (channels - pruned) % multiple == 0


def test_a_layer_too_small_for_its_multiple_is_refused(caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    assert chosen(P.SlicePruning, conv(5), 0.5, multiple_of=8) is None
    assert "aborting op" in caplog.records[-1].getMessage()


@pytest.mark.parametrize("kw", [dict(ratio=1.5), dict(ratio=-0.1), dict(ratio="0.5"), dict(ratio=float("nan")),
                                dict(ratio=0.5, multiple_of=0), dict(ratio=0.5, multiple_of=2.0),
                                dict(ratio=0.5, multiple_of=True)])
def test_bad_ratio_or_multiple_is_a_clear_error(kw):
    with pytest.raises(ValueError, match="ratio|multiple_of"):
        P.L1ChannelPruning(FW, **kw)


def test_numpy_numbers_are_numbers():
    assert chosen(P.SlicePruning, conv(8), np.float32(0.25), multiple_of=np.int64(2)) == [6, 7]


@pytest.mark.parametrize("ref_size, prunes", [(64, False), (48, True), (None, True)])
def test_an_over_pruned_layer_is_left_alone(caplog, ref_size, prunes):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    layer = conv(48)
    if ref_size is not None:
        layer.meta["ref_size"] = ref_size
    assert (chosen(P.SlicePruning, layer, 0.25) is not None) == prunes
    if not prunes:
        assert caplog.records[-1].getMessage() == f"Layer {layer!r} is being over pruned, aborting op"


# ---------------------------------------------------------------- the side effect

class FakeSurgeon:
    def __init__(self, code, shape):
        self.code, self.shape, self.calls = code, shape, []

    def prune_channels(self, layer, idxs):
        self.calls.append((layer, idxs))
        if not self.code:
            layer.weights = np.zeros(self.shape, dtype=np.float32)
        return self.code


class FakeModel:
    def __init__(self, surgeon):
        self.surgeon = surgeon

    def get_graph_surgeon(self):
        return self.surgeon


@pytest.mark.parametrize("native, code, shape, attr, size", [
    (nn.Conv2d(64, 64, 3), 0, (48, 64, 3, 3), "out_channels", 48),
    (nn.ConvTranspose2d(64, 32, 3), 0, (64, 24, 3, 3), "out_channels", 24),
    (nn.Linear(256, 128), 0, (100, 256), "out_dimensions", 100),
    (nn.Conv2d(64, 64, 3), 1, None, "out_channels", 64),
    (nn.Conv2d(64, 64, 3), "failed", None, "out_channels", 64),
])
def test_resolve_hands_the_prune_to_the_surgeon(native, code, shape, attr, size):
    layer = L.wrap(native)
    model = FakeModel(FakeSurgeon(code, shape))
    layer.model = model
    effect = P.ChannelPruningSideEffect(None, layer, [])
    assert effect.resolve(model) == code
    assert model.surgeon.calls == [(layer, [])]
    assert getattr(layer, attr) == size


@pytest.mark.parametrize("owner", [None, "other"])
def test_resolve_refuses_a_layer_of_another_model(owner):
    layer = conv(4)
    model = FakeModel(FakeSurgeon(0, (2, 3, 3, 3)))
    layer.model = FakeModel(model.surgeon) if owner else None
    with pytest.raises(RuntimeError, match="Trying to prune a layer with an unrelated model"):
        P.ChannelPruningSideEffect(None, layer, [1]).resolve(model)
    assert model.surgeon.calls == []


def test_a_prune_without_a_model_fails_in_the_engine():
    op = LayerOperation("l2cprune", conv(4), {"ratio": 0.5})
    with pytest.raises(TypeError, match=r"^Operator \(Convolution2D, l2cprune, \{'ratio': 0.5\}\) failed"):
        Kestrix(FW).execute(op)


def test_the_multiple_rule_holds_under_python_dash_o(tmp_path):
    import os
    import subprocess
    import sys

    code = ("import numpy as np; from tarvelo.core.kestrix.primitives import _primitives as P\n"
            "class Layer: weights, out_channels, meta = np.zeros((5, 3)), 5, {}\n"
            "print(len(P.SlicePruning(None, 0.05, multiple_of=2).transform_layer(Layer())[1].idxs))")
    env = dict(os.environ, TARVELO_HOME=str(tmp_path))
    for flags in ([], ["-O"]):
        done = subprocess.run([sys.executable, *flags, "-c", code], env=env, capture_output=True, text=True)
        assert done.stdout.strip() == "1", done.stderr
