"""Tensor slicing and widening of decomposition blocks, scaling and identity replacement, on real
torch layers."""
import numpy as np
import pytest
import torch
from torch import nn

from tarvelo.core.kestrix.primitives import _primitives as P
from tarvelo.core.tools import get_layer_size
from tarvelo.framework.model import LayerGroup
from tarvelo.texceptions import NotSupportedError
from tarvelo_torch import TorchFramework
from tarvelo_torch import layers as L

FW = TorchFramework()


def linear(i, o, bias=True):
    return L.wrap(nn.Linear(i, o, bias=bias))


def block(*layers, primitive=None):
    group = LayerGroup(list(layers))
    if primitive:
        group.meta["primitive"] = primitive
    return group


def run(layers, x):
    with torch.no_grad():
        return nn.Sequential(*[l.native_layer for l in layers])(x)


def slicing(group, rank, algorithm=1):
    return P.TensorSlicing(FW, rank, expansion_algorithm=algorithm).transform_layer(group)[0]


@pytest.fixture
def svd_block():
    torch.manual_seed(0)
    return block(linear(64, 16, bias=False), linear(16, 16, bias=False), linear(16, 10), primitive="svd")


# ---------------------------------------------------------------- scaling and identity

@pytest.mark.parametrize("shape, alpha", [((8, 4, 3, 3), np.arange(1, 9)), ((10, 20), np.arange(10) / 3),
                                          ((8, 4, 3, 3), [2.5])])
@pytest.mark.parametrize("axis", [0, 1])
def test_abscale_scales_each_output_channel_in_place(shape, alpha, axis):
    layer = L.wrap(nn.Conv2d(4, 8, 3) if len(shape) == 4 else nn.Linear(20, 10))
    before, bias = layer.weights, layer.bias
    out = P.AlphaBetaScaleLayer(FW, alpha, axis=axis).transform_layer(layer)
    assert out == ([layer], None)
    factors = np.broadcast_to(np.asarray(alpha, dtype=np.float64), (shape[0],))
    np.testing.assert_allclose(layer.weights, before * factors.reshape((-1,) + (1,) * (len(shape) - 1)), rtol=1e-6)
    np.testing.assert_array_equal(layer.bias, bias)
    assert P.AlphaBetaScaleLayer(FW, alpha).estimate_size(layer) == get_layer_size(layer)


def test_abscale_beta_replaces_the_bias_and_bad_alpha_changes_nothing():
    layer = L.wrap(nn.Linear(3, 2))
    P.AlphaBetaScaleLayer(FW, [1.0, 1.0], beta=np.array([5.0, 6.0])).transform_layer(layer)
    np.testing.assert_array_equal(layer.bias, [5.0, 6.0])
    before = layer.weights
    for alpha in ([1.0, 2.0, 3.0], 2.0):
        with pytest.raises((ValueError, np.exceptions.AxisError)):
            P.AlphaBetaScaleLayer(FW, alpha).transform_layer(layer)
    np.testing.assert_array_equal(layer.weights, before)


def test_identity_replaces_without_reading_the_layer():
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(name)

    new, effect = P.IdentityReplace(FW).transform_layer(Untouchable())
    assert len(new) == 1 and isinstance(new[0], L.IdentityLayer) and effect is None
    assert P.IdentityReplace(FW, dryrun=True).estimate_size(Untouchable()) == 0


# ---------------------------------------------------------------- slicing

def test_slicing_cuts_an_svd_block_and_leaves_it_untouched(svd_block):
    before = [m.weights for m in svd_block]
    first, middle, last = slicing(svd_block, (8, 12))
    np.testing.assert_array_equal(first.weights, before[0][:8])
    np.testing.assert_array_equal(middle.weights, before[1][:12, :8])
    np.testing.assert_array_equal(last.weights, before[2][:, :12])
    assert (first.out_dimensions, middle.in_dimensions, middle.out_dimensions, last.in_dimensions) == (8, 8, 12, 12)
    np.testing.assert_array_equal(last.bias, svd_block[2].bias)
    assert all(np.array_equal(m.weights, w) for m, w in zip(svd_block, before))


@pytest.mark.parametrize("algorithm", [1, 3])
def test_zero_padding_keeps_what_the_block_computes(svd_block, algorithm):
    x = torch.randn(4, 64)
    copies = slicing(svd_block, 20, algorithm)
    assert [c.weights.shape for c in copies] == [(20, 64), (20, 20), (10, 20)]
    torch.testing.assert_close(run(copies, x), run(list(svd_block), x))


@pytest.fixture
def fixed_generator(monkeypatch):
    """The engine's generators replaced by RandomState(5), recording the contexts asked for."""
    from tarvelo.core import seeding

    contexts = []

    def generator(*context):
        contexts.append(context)
        return np.random.RandomState(5)

    monkeypatch.setattr(seeding, "generator", generator)
    return contexts


@pytest.mark.parametrize("algorithm", [2, 4, 0, 7])
def test_sampled_padding_draws_the_whole_array_once(svd_block, algorithm, fixed_generator):
    w = svd_block[0].weights
    first = slicing(svd_block, 20, algorithm)[0]
    expected = (np.random.RandomState(5).normal(np.mean(w), np.std(w), (20, 64)) / 10).astype(w.dtype)
    expected[:16] = w
    np.testing.assert_array_equal(first.weights, expected)


def test_sampled_padding_ignores_the_process_wide_generator(svd_block):
    draws = []
    for seed in (1, 2):
        np.random.seed(seed)
        draws.append(slicing(svd_block, 20, 2)[0].weights)
    np.testing.assert_array_equal(*draws)
    assert not np.array_equal(draws[0][16:], np.zeros_like(draws[0][16:]))


@pytest.mark.parametrize("rank, expected", [(6, (6, 6)), (np.int64(6), (6, 6)), ((6, 6), (6, 6)), ([6, 6], (6, 6))])
def test_rank_of_a_two_member_block(rank, expected):
    pair = block(linear(4, 8), linear(8, 3))
    assert P.TensorSlicing(FW, rank)._modify_rank(pair) == expected


def test_a_rank_that_is_no_integer_is_refused_clearly():
    with pytest.raises(TypeError, match="rank of a tensor slicing must be an int or a pair of ints, got 6.0"):
        P.TensorSlicing(FW, 6.0)._modify_rank(block(linear(4, 8), linear(8, 3)))


@pytest.mark.parametrize("rank", [(4, 6), [4, 6]])
def test_an_unequal_pair_for_a_two_member_block_is_refused(rank):
    pair = block(linear(4, 8), linear(8, 3))
    with pytest.raises(AssertionError, match=r"Ill defined rank .4, 6. for tensor slicing operation over layers"):
        P.TensorSlicing(FW, rank)._modify_rank(pair)


def test_three_member_rank_ignores_the_middle_sizes(svd_block):
    assert P.TensorSlicing(FW, 5)._modify_rank(svd_block) == (5, 5)
    assert P.TensorSlicing(FW, (5, 9))._modify_rank(svd_block) == (5, 9)


def test_one_member_block_cuts_both_sides_and_its_bias():
    torch.manual_seed(0)
    single = L.wrap(nn.Conv2d(32, 64, 3))
    (copy,) = slicing(block(single), 16)
    assert copy.weights.shape == (16, 16, 3, 3) and (copy.in_channels, copy.out_channels) == (16, 16)
    np.testing.assert_array_equal(copy.bias, single.bias[:16])
    assert run([copy], torch.randn(1, 16, 5, 5)).shape == (1, 16, 3, 3)


def test_a_member_that_is_no_linear_or_convolution_is_refused():
    group = block(L.wrap(nn.Conv2d(3, 4, 1)), L.wrap(nn.BatchNorm2d(4)))
    with pytest.raises(RuntimeError, match="slicing only implemented for Linear or Convolution"):
        slicing(group, 2)


def test_cp_block_depthwise_members_follow_the_rank():
    layer = L.wrap(nn.Conv2d(6, 10, 3, padding=1))
    cp = block(*P.CP(FW, 12, strictly_size_decreasing=False, dryrun=True).transform_layer(layer)[0], primitive="cp")
    first, dw0, dw1, last = slicing(cp, 8)
    assert first.out_channels == 8 and last.in_channels == 8
    for dw, shape in ((dw0, (8, 1, 3, 1)), (dw1, (8, 1, 1, 3))):
        assert (dw.groups, dw.in_channels, dw.out_channels, dw.weights.shape) == (8, 8, 8, shape)
    assert run([first, dw0, dw1, last], torch.randn(1, 6, 5, 5)).shape == (1, 10, 5, 5)


def test_tucker_block_of_a_transposed_convolution_keeps_its_layout():
    layer = L.wrap(nn.ConvTranspose2d(8, 6, 3, stride=2))
    tucker = block(*P.Tucker(FW, (5, 7), strictly_size_decreasing=False).transform_layer(layer)[0],
                   primitive="tucker")
    first, core, last = slicing(tucker, (4, 3))
    assert core.weights.shape == (4, 3, 3, 3) and (core.in_channels, core.out_channels) == (4, 3)
    assert run([first, core, last], torch.randn(1, 8, 4, 4)).shape == (1, 6, 9, 9)
    with pytest.raises(NotSupportedError, match="widening layers is not supported for ConvTranspose"):
        slicing(tucker, (9, 3), algorithm=3)


def test_tucker_block_widens_one_connection_and_cuts_the_other():
    torch.manual_seed(0)
    tucker = block(L.wrap(nn.Conv2d(8, 16, 1, bias=False)), L.wrap(nn.Conv2d(16, 24, 3, bias=False)),
                   L.wrap(nn.Conv2d(24, 5, 1)), primitive="tucker")
    first, core, last = slicing(tucker, (20, 10), algorithm=3)
    assert (first.out_channels, core.in_channels, core.out_channels, last.in_channels) == (20, 20, 10, 10)
    assert core.weights.shape == (10, 20, 3, 3)
    x = torch.randn(1, 8, 6, 6)
    # widening alone keeps the function: compare against the block with its second connection cut
    cut = slicing(tucker, (16, 10))
    torch.testing.assert_close(run([first, core, last], x), run(cut, x), rtol=1e-4, atol=1e-5)


def test_sizes_at_or_below_the_block_are_only_sliced_even_with_noise():
    tucker = block(L.wrap(nn.Conv2d(8, 16, 1)), L.wrap(nn.Conv2d(16, 24, 3)), L.wrap(nn.Conv2d(24, 5, 1)),
                   primitive="tucker")
    state = np.random.get_state()[1].copy()
    slicing(tucker, (16, 24), algorithm=4)
    np.testing.assert_array_equal(np.random.get_state()[1], state)


def test_slicing_details():
    t = P.TensorSlicing(FW, 4)
    assert P.TensorSlicing.get_sin_sout(linear(2, 2)) == ("in_dimensions", "out_dimensions")
    assert P.TensorSlicing.get_sin_sout(L.wrap(nn.ConvTranspose1d(2, 2, 1))) == ("in_channels", "out_channels")
    with pytest.raises(NotImplementedError, match="This private method should not be called"):
        t._estimate_size(None, 1, 1)
    pair = block(linear(4, 8), linear(8, 3))
    assert t.estimate_size(pair) == get_layer_size(pair)
    with pytest.raises(ValueError, match="axis can be 0, 1 or 2"):
        t._slice(linear(4, 8), (2, 2), 3)
    depthwise = L.wrap(nn.Conv2d(8, 8, 3, groups=8))
    with pytest.raises(ValueError, match="Invalid init_type"):
        t._slice(depthwise, (4, 4), 0, init_type="ones")
    assert depthwise.groups == 4  # set before the fill is chosen
    with pytest.raises(TypeError):
        P.TensorSlicing(FW, 4, strictly_size_decreasing=True)


# ---------------------------------------------------------------- widening

def widen(layer1, layer2, new_dim, replicas=None, noise=False, monkeypatch=None):
    if replicas is not None:
        from tarvelo.core import seeding

        class Fixed(np.random.RandomState):
            def randint(self, low, high, count):
                return np.array(replicas)

        monkeypatch.setattr(seeding, "generator", lambda *context: Fixed(0))
    P.TensorSlicing(FW, 1)._widen_layers(layer1, layer2, new_dim, noise=noise)


@pytest.mark.parametrize("make, x", [
    (lambda: (nn.Linear(8, 4), nn.Linear(4, 3)), torch.randn(5, 8)),
    (lambda: (nn.Conv1d(3, 4, 3), nn.Conv1d(4, 2, 3)), torch.randn(2, 3, 9)),
    (lambda: (nn.Conv2d(3, 4, 3), nn.Conv2d(4, 4, 3)), torch.randn(2, 3, 8, 8)),
    (lambda: (nn.Conv3d(2, 4, 2), nn.Conv3d(4, 2, 2)), torch.randn(1, 2, 4, 4, 4)),
])
def test_widening_keeps_what_the_pair_computes(make, x):
    torch.manual_seed(0)
    a, b = (L.wrap(m) for m in make())  # layer1 carries a bias: copies take its entries
    before = run([a, b], x)
    widen(a, b, 6)
    assert a.weights.shape[0] == 6 and b.weights.shape[1] == 6 and a.bias.shape == (6,)
    in_name = "in_dimensions" if isinstance(b, L.Linear) else "in_channels"
    assert getattr(b, in_name) == 6
    torch.testing.assert_close(run([a, b], x), before, rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("replicas, shares", [([2, 2], {2: 3}), ([0, 3], {0: 2, 3: 2})])
def test_widening_shares_out_the_copied_columns(monkeypatch, replicas, shares):
    a, b = linear(8, 4), linear(4, 3)
    w1, w2 = a.weights, b.weights
    widen(a, b, 6, replicas, monkeypatch=monkeypatch)
    np.testing.assert_array_equal(a.weights[4:], w1[replicas])
    for unit, parts in shares.items():
        np.testing.assert_allclose(b.weights[:, unit], w2[:, unit] / parts, rtol=1e-6)
    for j, unit in enumerate(replicas):
        np.testing.assert_allclose(b.weights[:, 4 + j], w2[:, unit] / shares[unit], rtol=1e-6)


def test_widening_noise_shifts_every_weight_by_one_drawn_value(fixed_generator):
    a, b = linear(8, 4, bias=False), linear(4, 3)
    rng = np.random.RandomState(5)
    rng.randint(0, 4, 2)
    z1, z2 = rng.normal(), rng.normal()
    quiet_a, quiet_b = linear(8, 4, bias=False), linear(4, 3)
    quiet_a.weights, quiet_b.weights = a.weights, b.weights
    widen(a, b, 6, noise=True)
    widen(quiet_a, quiet_b, 6)
    np.testing.assert_allclose(a.weights - quiet_a.weights, 1e-4 * z1, atol=1e-7)
    np.testing.assert_allclose(b.weights - quiet_b.weights, 1e-4 * z2, atol=1e-7)


@pytest.mark.parametrize("sizes, new_dim", [((4, 4), 4), ((4, 5), 6)])
def test_inconsistent_widening_changes_nothing(sizes, new_dim):
    a, b = linear(8, sizes[0]), linear(sizes[1], 3)
    w1, w2 = a.weights, b.weights
    with pytest.raises(AssertionError):
        widen(a, b, new_dim)
    np.testing.assert_array_equal(a.weights, w1)
    np.testing.assert_array_equal(b.weights, w2)


def test_widening_a_transposed_pair_is_refused_before_any_draw():
    a, b = L.wrap(nn.ConvTranspose2d(3, 4, 3)), L.wrap(nn.Conv2d(4, 2, 3))
    state = np.random.get_state()[1].copy()
    with pytest.raises(NotSupportedError, match="widening layers is not supported for ConvTranspose"):
        widen(a, b, 6)
    np.testing.assert_array_equal(np.random.get_state()[1], state)


def test_a_tucker_block_re_ranked_in_a_model_stays_a_runnable_tucker_block(sequential_cnn):
    from tarvelo.core.kestrix.kestrix import Kestrix, LayerOperation
    from tarvelo_torch import TorchModel

    kestrix = Kestrix(FW)
    model = TorchModel(sequential_cnn)
    conv = model.flat_view()[2]  # 8 -> 16, 3x3, stride 2
    op = LayerOperation("tucker", conv, {"rank": (6, 4)})
    model.replace_layer(conv, kestrix.execute(op), op)
    tucker = next(g for g in model.layer_group.members if isinstance(g, LayerGroup))
    for rank, algorithm in (((7, 3), 3), ((2, 6), 4), ((4, 4), 1)):
        op = LayerOperation("slicing", tucker, {"rank": rank, "expansion_algorithm": algorithm})
        model.replace_layer(tucker, kestrix.execute(op), op)
        first, core, last = tucker
        assert (first.out_channels, core.in_channels, core.out_channels, last.in_channels) == (
            rank[0], rank[0], rank[1], rank[1])
        assert tucker.meta["primitive"] == "tucker"
        assert sequential_cnn(torch.randn(2, 3, 8, 8)).shape == (2, 10)


@pytest.mark.parametrize("make, rank, reason", [
    (lambda b: b, (5, 9), None),                                  # three members: any pair
    (lambda b: block(linear(4, 8), linear(8, 3)), 6, None),
    (lambda b: block(linear(4, 8), linear(8, 3)), (4, 6), "rank must be a positive integer or a pair of equal "
                                                          "positive integers, got (4, 6)"),
    (lambda b: b, -2, "rank must be a positive integer or a pair of positive integers, got -2"),
    (lambda b: b[0], 4, "slicing re-ranks a block an earlier decomposition made (its chain of convolutions or "
                        "Linear layers), not a single Linear"),
    (lambda b: block(L.wrap(nn.Conv2d(3, 4, 1)), L.wrap(nn.BatchNorm2d(4))), 2,
     "slicing re-ranks chains of convolutions or Linear layers, and this block holds a BatchNorm2d"),
])
def test_slicing_says_which_blocks_and_ranks_it_takes(svd_block, make, rank, reason):
    assert P.TensorSlicing.unfit_reason(make(svd_block), {"rank": rank, "expansion_algorithm": 1}) == reason
