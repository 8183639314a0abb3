"""Rank-driven decompositions on real torch layers: the rank pair, the strict size rule, Tucker, CP,
the SVD of fully connected layers, and the factorization adapter they run on."""
import logging
import pickle
import warnings

import numpy as np
import pytest
import torch
from threadpoolctl import threadpool_limits
from torch import nn

from tarvelo.core.kestrix.kestrix import Kestrix, LayerOperation
from tarvelo.core.kestrix.primitives import _primitives as P
from tarvelo.core.tools import get_layer_size
from tarvelo_torch import TorchFramework, TorchModel
from tarvelo_torch import layers as L

MODULE = "tarvelo.core.kestrix.primitives._primitives"
FW = TorchFramework()


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)

    def lines(level=logging.DEBUG):
        return [r.getMessage() for r in caplog.records if r.name == MODULE and r.levelno == level]

    return lines


def conv(cin, cout, k=3, dim=2, **kw):
    torch.manual_seed(0)
    native = {1: nn.Conv1d, 2: nn.Conv2d, 3: nn.Conv3d}[dim](cin, cout, k, **kw)
    return L.wrap(native)


def block_output(layers, x):
    return nn.Sequential(*[l.native_layer for l in layers]).to(x.dtype)(x)


def relative_error(layers, native, x):
    with torch.no_grad():
        expected = native.to(x.dtype)(x)
        return float((block_output(layers, x) - expected).norm() / expected.norm())


def test_loading_files_the_catalogue_in_order():
    assert list(Kestrix.OPERATORS)[:10] == [
        "identity", "tucker", "cp", "svd", "slicing", "abscale", "sprune", "rcprune", "l1cprune", "l2cprune"]
    assert Kestrix.OPERATORS["slicing"] is P.TensorSlicing
    assert P._LnChannelPruning.N is NotImplemented
    # The first, misspelt class name still names the same class, and old pickles of it load.
    assert P.RatioBasedChannelPrunning is P.RatioBasedChannelPruning
    assert pickle.loads(pickle.dumps(P.RatioBasedChannelPruning)) is P.RatioBasedChannelPruning
    old = pickle.dumps(P.RatioBasedChannelPruning, protocol=0).replace(b"ChannelPruning", b"ChannelPrunning")
    assert pickle.loads(old) is P.RatioBasedChannelPruning


# ---------------------------------------------------------------- the rank pair and the size rule

@pytest.mark.parametrize("cls, rank, shape, expected", [
    (P.Tucker, 8, (4, 16, 3, 3), (4, 8)),
    (P.Tucker, (8, 32), (16, 16, 3, 3), (8, 16)),
    (P.Tucker, [8, 32], (16, 16, 3, 3), (8, 16)),
    (P.Tucker, 16, (16, 16, 1, 1), (16, 16)),
    (P.CP, 200, (16, 16, 3, 3), (200, 200)),
])
def test_modify_rank(cls, rank, shape, expected):
    layer = conv(shape[1], shape[0], shape[2])
    assert cls(FW, rank)._modify_rank(layer) == expected


def test_bounds_of_a_transposed_convolution_follow_its_outputs_and_inputs():
    layer = L.wrap(nn.ConvTranspose2d(8, 4, 3))  # weights (8, 4, 3, 3): 4 outputs, 8 inputs
    assert P.Tucker(FW, 6)._modify_rank(layer) == (4, 6)


@pytest.mark.parametrize("rank, error", [((4, 8, 2), ValueError), (4.0, TypeError), (np.int64(4), TypeError)])
def test_a_rank_that_is_neither_an_int_nor_a_pair_fails_when_derived(rank, error):
    primitive = P.Tucker(FW, rank)  # construction validates nothing
    with pytest.raises(error):
        primitive.estimate_size(conv(4, 4))


def test_unbounded_ranks_never_read_the_weights():
    class NoWeights:
        @property
        def weights(self):
            raise AssertionError("weights read")

    assert P.CP(FW, 7)._modify_rank(NoWeights()) == (7, 7)


class Sized(P.RankBasedPrimitive):
    """Estimates are rank1 * 10 + rank2; the layer's size is 100 (8x12 weights plus a bias of 4)."""
    _BOUNDED_RANKS = False
    calls = []

    def _estimate_size(self, layer, rank1, rank2):
        return rank1 * 10 + rank2

    def _rank_transform_layer(self, layer, rank1, rank2):
        self.calls.append((rank1, rank2))
        return ["block"]


@pytest.mark.parametrize("rank, result, ranks, message", [
    ((9, 10), ["block"], (9, 10), None),  # equal to the size: passes unchanged
    ((9, 12), ["block"], (9, 9), "Op is increasing size and fixed it: ranks were clamped to min"),
    ((12, 11), None, None, "Op is increasing size and cannot fix: Abort transformation <Sized> over "),
])
def test_strict_size_rule(log, rank, result, ranks, message):
    layer = L.Linear(nn.Linear(12, 8))
    layer.native_layer.bias = nn.Parameter(torch.zeros(4))
    assert get_layer_size(layer) == 100
    Sized.calls = []
    assert Sized(FW, rank, dryrun=True)._transform_layer(layer) == result
    assert Sized.calls == ([ranks] if ranks else [])
    if message is None:
        assert not any("increasing size" in line for line in log())
    else:
        assert any(line.startswith(message) for line in log())
    if result is None:  # the abort line shows the derived ranks, not the clamped ones
        assert log()[-1].endswith("with ranks (12, 11)")
    else:
        assert log()[-1].endswith(f"with ranks ({ranks[0]}, {ranks[1]})")


def test_size_rule_off_never_measures():
    class Unmeasurable(Sized):
        def _estimate_size(self, *args):
            raise AssertionError("estimated")

    assert Unmeasurable(FW, 50, strictly_size_decreasing=False)._transform_layer(conv(8, 8)) == ["block"]


def test_estimate_size_never_applies_the_fix():
    layer = conv(8, 8)
    # Tucker rank 8 on 8->8 3x3: 64 + 576 + 64 > 584 (weights and bias)
    assert P.Tucker(FW, 8).estimate_size(layer) == 704


# ---------------------------------------------------------------- Tucker

@pytest.mark.parametrize("make, x", [
    (lambda: nn.Conv1d(5, 7, 3, stride=2, padding=1), torch.randn(2, 5, 11)),
    (lambda: nn.Conv2d(6, 8, 3, stride=2, padding=1, dilation=2), torch.randn(2, 6, 13, 13)),
    (lambda: nn.Conv3d(3, 4, (3, 1, 2), padding=(1, 0, 1)), torch.randn(1, 3, 5, 6, 4)),
    (lambda: nn.ConvTranspose2d(6, 4, 3, stride=2, padding=1), torch.randn(2, 6, 5, 5)),
])
def test_tucker_at_full_rank_reproduces_the_convolution(make, x):
    torch.manual_seed(1)
    native = make().double()
    layer = L.wrap(native)
    full = (max(layer.weights.shape[:2]),) * 2
    new = Kestrix(FW).tucker(layer, full, strictly_size_decreasing=False)
    assert len(new) == 3
    assert relative_error(new, native, x.double()) < 1e-4


def test_tucker_block_shapes_and_estimate():
    layer = conv(64, 128, stride=2, padding=1, dilation=1)
    primitive = P.Tucker(FW, (32, 16), dryrun=True)
    assert primitive.estimate_size(layer) == 64 * 16 + 32 * 16 * 9 + 128 * 32 == 9728
    first, core, last = primitive.transform_layer(layer)[0]
    assert first.weights.shape == (16, 64, 1, 1) and not first.use_bias
    assert core.weights.shape == (32, 16, 3, 3) and core.stride == (2, 2) and core.padding == (1, 1)
    assert last.weights.shape == (128, 32, 1, 1)
    assert all(not l.weights.any() for l in (first, core, last))
    np.testing.assert_array_equal(last.bias, layer.bias)


def test_tucker_of_a_transposed_convolution_keeps_a_transposed_core():
    layer = L.wrap(nn.ConvTranspose2d(8, 6, 3))
    first, core, last = P.Tucker(FW, (4, 2), dryrun=True)._rank_transform_layer(layer, 4, 2)
    assert type(first) is L.Convolution2D and type(last) is L.Convolution2D
    assert type(core) is L.ConvolutionTranspose2D
    assert (core.in_channels, core.out_channels, core.weights.shape) == (2, 4, (2, 4, 3, 3))


@pytest.mark.parametrize("kw, ranks, count", [
    (dict(remove_pointwise=True), (4, 4), 2),
    (dict(remove_pointwise=True), (4, 2), 3),
    (dict(remove_pointwise=False), (4, 4), 3),
    (dict(remove_pointwise=True, stride=2), (4, 4), 3),
])
def test_tucker_drops_a_pointwise_core_only_when_asked_and_square(kw, ranks, count):
    layer = conv(8, 8, k=1, stride=kw.pop("stride", 1))
    assert len(P.Tucker(FW, ranks, dryrun=True, **kw)._rank_transform_layer(layer, *ranks)) == count


@pytest.mark.parametrize("rank", [8, 3])
def test_a_dropped_pointwise_core_is_folded_into_the_output_projection(rank):
    # At full rank both blocks are exact; at a lower one the two-layer block is the three-layer one.
    layer = conv(8, 12, k=1, bias=True)
    x = torch.randn(2, 8, 5, 5)
    three = P.Tucker(FW, rank)._rank_transform_layer(layer, rank, rank)
    two = P.Tucker(FW, rank, remove_pointwise=True)._rank_transform_layer(layer, rank, rank)
    assert len(three) == 3 and len(two) == 2
    with torch.no_grad():
        torch.testing.assert_close(block_output(two, x), block_output(three, x), atol=1e-4, rtol=1e-4)
    if rank == 8:
        assert relative_error(two, layer.native_layer, x) < 1e-4


@pytest.mark.parametrize("remove_pointwise, kept", [(True, True), (False, False)])
def test_the_size_rule_counts_a_pointwise_block_as_the_layers_it_becomes(remove_pointwise, kept):
    # 96 -> 128 at rank 48: two layers (10,752 weights) are smaller than the layer (12,288), three
    # (13,056) are not.
    layer = conv(96, 128, k=1)
    new = P.Tucker(FW, (48, 48), dryrun=True, remove_pointwise=remove_pointwise).transform_layer(layer)[0]
    assert (new is not None) == kept
    if kept:
        assert sum(int(np.prod(l.weights.shape)) for l in new) == 10752


def test_grouped_convolutions_are_left_alone(log):
    layer = conv(8, 8, groups=4)
    for cls in (P.Tucker, P.CP):
        assert cls(FW, 2, strictly_size_decreasing=False).transform_layer(layer) == (None, None)
    assert sum("grouped convolution" in line for line in log()) == 2


def test_tucker_value_error_retries_once_with_the_smaller_rank(monkeypatch, log):
    calls = []

    def failing(tensor, *, modes, rank, init):
        calls.append(rank)
        raise ValueError("no convergence")

    monkeypatch.setattr(P, "partial_tucker", failing)
    layer = conv(8, 8)
    assert P.Tucker(FW, 0)._rank_transform_layer(layer, 8, 4) is None
    assert calls == [(8, 4), (4, 4)]
    assert log()[-1] == "'raise_scipy' is False. Aborting tucker transformation. Cannot fix:\nno convergence"
    with pytest.raises(ValueError, match="no convergence"):
        P.Tucker(FW, 0, raise_scipy=True)._rank_transform_layer(layer, 4, 4)
    calls.clear()
    with pytest.raises(ValueError):  # a rank that is no int: raised at once, no retry
        P.Tucker(FW, 0)._rank_transform_layer(layer, 8.0, 4)
    assert calls == [(8.0, 4)]


# ---------------------------------------------------------------- CP

def test_cp_block_of_a_strided_convolution():
    layer = conv(64, 128, stride=2, padding=1)
    primitive = P.CP(FW, 16, dryrun=True)
    assert primitive.estimate_size(layer) == 1024 + 96 + 2048
    first, dw0, dw1, last = primitive.transform_layer(layer)[0]
    assert first.weights.shape == (16, 64, 1, 1)
    assert (dw0.kernel_size, dw0.stride, dw0.padding, dw0.groups) == ((3, 1), (2, 1), (1, 0), 16)
    assert (dw1.kernel_size, dw1.stride, dw1.padding) == ((1, 3), (1, 2), (0, 1))
    assert dw0.weights.shape == (16, 1, 3, 1) and dw1.weights.shape == (16, 1, 1, 3)
    assert last.weights.shape == (128, 16, 1, 1)
    np.testing.assert_array_equal(last.bias, layer.bias)


@pytest.mark.parametrize("rank", [(4, 8), [4, 8]])
def test_cp_refuses_a_pair_of_unequal_ranks(rank):
    with pytest.raises(AssertionError, match="Only a tuple of equal ints is allowed"):
        P.CP(FW, rank)


def test_cp_pointwise_and_rank_rules():
    pointwise = conv(8, 8, k=1)
    assert len(P.CP(FW, 4, dryrun=True).transform_layer(pointwise)[0]) == 2
    assert len(P.CP(FW, 4, dryrun=True, remove_pointwise=False).transform_layer(pointwise)[0]) == 4
    layer = conv(8, 8)
    assert P.CP(FW, 200).transform_layer(layer) == (None, None)  # 4400 > 584, not clamped
    assert len(P.CP(FW, 200, strictly_size_decreasing=False, dryrun=True).transform_layer(layer)[0]) == 4


def test_cp_error_falls_as_the_rank_grows():
    torch.manual_seed(2)
    native = nn.Conv2d(4, 6, 3, padding=1).double()
    x = torch.randn(2, 4, 7, 7, dtype=torch.float64)
    errors = [relative_error(P.CP(FW, r, strictly_size_decreasing=False, n_iter_max=60)
                             .transform_layer(L.wrap(native))[0], native, x) for r in (2, 8, 30)]
    assert errors[0] > errors[1] > errors[2]


def test_cp_of_3d_forces_random_init_and_singular_matrices_cancel(monkeypatch, log):
    seen = []

    def singular(tensor, *, rank, init, n_iter_max, tol):
        seen.append(init)
        raise np.linalg.LinAlgError("singular")

    monkeypatch.setattr(P, "parafac", singular)
    assert P.CP(FW, 2)._rank_transform_layer(conv(4, 4, dim=3), 2, 2) is None
    assert P.CP(FW, 2)._rank_transform_layer(conv(4, 4, dim=2), 2, 2) is None
    assert seen == ["random", "svd"]
    assert log().count("Forcing 'random' init method for ConvND where N > 2") == 1
    assert log(logging.WARNING) == ["SingularMatrix error, cancelling CP on layer"] * 2


def test_cp_of_a_transposed_convolution_runs_with_the_right_shapes():
    torch.manual_seed(3)
    native = nn.ConvTranspose2d(4, 6, 3, stride=2, padding=1).double()
    x = torch.randn(1, 4, 5, 5, dtype=torch.float64)
    new = P.CP(FW, 60, strictly_size_decreasing=False).transform_layer(L.wrap(native))[0]
    assert [type(l) for l in new] == [L.Convolution2D, L.ConvolutionTranspose2D, L.ConvolutionTranspose2D,
                                      L.Convolution2D]
    assert relative_error(new, native, x) < 0.05


# ---------------------------------------------------------------- SVD

def test_svd_block_shapes_and_estimate():
    layer = L.wrap(nn.Linear(512, 1000))
    primitive = P.SVDLinear(FW, 64, dryrun=True)
    assert primitive.estimate_size(layer) == 100864
    u, s, v = primitive.transform_layer(layer)[0]
    assert (u.weights.shape, s.weights.shape, v.weights.shape) == ((64, 512), (64, 64), (1000, 64))
    assert not u.use_bias and not s.use_bias
    np.testing.assert_array_equal(v.bias, layer.bias)
    assert P.SVDLinear(FW, 64)._modify_rank(L.wrap(nn.Linear(512, 10))) == (10, 10)
    assert P.SVDLinear(FW, 400, dryrun=True).transform_layer(layer) == (None, None)
    assert len(P.SVDLinear(FW, 200, dryrun=True).transform_layer(layer)[0]) == 3


@pytest.mark.parametrize("rank", [(64, 32), [64, 32]])
def test_svd_refuses_a_pair_of_unequal_ranks(rank):
    with pytest.raises(AssertionError, match="Only a tuple of equal ints is allowed"):
        P.SVDLinear(FW, rank)


def test_svd_error_falls_as_the_rank_grows_and_full_rank_is_exact():
    torch.manual_seed(4)
    native = nn.Linear(20, 12).double()
    x = torch.randn(5, 20, dtype=torch.float64)
    errors = [relative_error(P.SVDLinear(FW, r, strictly_size_decreasing=False).transform_layer(L.wrap(native))[0],
                             native, x) for r in (2, 6, 12)]
    assert errors[0] > errors[1] > errors[2] and errors[2] < 1e-6  # float32 blocks


# ---------------------------------------------------------------- the factorization adapter

def test_adapter_pins_the_contract_of_the_installed_tensorly():
    rng = np.random.RandomState(0)
    w = rng.randn(8, 6, 3, 3)
    core, factors = P.partial_tucker(w, modes=[0, 1], rank=(4, 3))
    assert core.shape == (4, 3, 3, 3) and [f.shape for f in factors] == [(8, 4), (6, 3)]
    weights, factors = P.parafac(w, rank=5, init="random", n_iter_max=20, tol=1e-6)
    assert [f.shape for f in factors] == [(8, 5), (6, 5), (3, 5), (3, 5)]
    spectrum = 10 * 0.8 ** np.arange(40)  # decaying, as trained layers have
    for shape in [(60, 50), (1100, 1030)]:  # exact, then the randomized path for few components
        with threadpool_limits(1, user_api="blas"):
            left, right = np.linalg.qr(rng.randn(shape[0], 40))[0], np.linalg.qr(rng.randn(shape[1], 40))[0]
        m = (left * spectrum) @ right.T
        u, s, v = P.partial_svd(m, n_eigenvecs=5)
        assert (u.shape, s.shape, v.shape) == ((shape[0], 5), (5,), (5, shape[1]))
        np.testing.assert_allclose(s, spectrum[:5], rtol=1e-6)
        np.testing.assert_allclose(np.abs(np.sum(u * left[:, :5], axis=0)), 1, rtol=1e-6)


@pytest.mark.parametrize("shape, dtype, n", [
    ((40, 30), np.float32, 7), ((30, 40), np.float64, 7), ((40, 30), np.float32, None),
    ((9, 120), np.float32, 50),  # more components than the matrix has: all of them
])
def test_exact_svd_is_numpys_svd_cut_to_the_rank(shape, dtype, n):
    # LAPACK's SVD called on a float64 copy it may overwrite: the caller's matrix is left as it was
    # (a float64 Fortran array would otherwise be that copy itself)
    m = np.asfortranarray(np.random.RandomState(1).randn(*shape).astype(dtype))
    given = m.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        u, s, v = P.exact_svd(m, n_eigenvecs=n)
    k = min(shape) if n is None else min(n, min(shape))
    U, S, V = np.linalg.svd(given, full_matrices=False)
    np.testing.assert_array_equal(m, given)
    assert (u.shape, s.shape, v.shape) == ((shape[0], k), (k,), (k, shape[1]))
    assert u.dtype == s.dtype == v.dtype == dtype
    tolerance = 1e-5 if dtype == np.float32 else 1e-12
    np.testing.assert_allclose(s, S[:k], rtol=tolerance)
    # singular vectors up to their sign
    np.testing.assert_allclose(np.abs(u), np.abs(U[:, :k]), atol=tolerance)
    np.testing.assert_allclose(u * s @ v, U[:, :k] * S[:k] @ V[:k], atol=10 * tolerance)


@pytest.fixture
def svd_routes(monkeypatch):
    """The LAPACK routines exact_svd calls, by name, in order: eigh for the Gram route, dgesdd for the SVD."""
    import scipy.linalg
    import scipy.linalg.lapack

    called = []
    for module, name in [(scipy.linalg, "eigh"), (scipy.linalg.lapack, "dgesdd")]:
        def spy(*args, _real=getattr(module, name), _name=name, **kwargs):
            called.append(_name)
            return _real(*args, **kwargs)
        monkeypatch.setattr(module, name, spy)
    return called


def with_spectrum(shape, spectrum, seed=0):
    """A float32 matrix of `shape` whose singular values are `spectrum` (then zeros)."""
    rng = np.random.RandomState(seed)
    with threadpool_limits(1, user_api="blas"):
        left, right = (np.linalg.qr(rng.randn(n, len(spectrum)))[0] for n in shape)
    return ((left * spectrum) @ right.T).astype(np.float32)


def assert_close_to_numpys_svd(m, u, s, v, k):
    U, S, V = np.linalg.svd(m.astype(np.float64), full_matrices=False)
    assert (u.shape, s.shape, v.shape) == ((m.shape[0], k), (k,), (k, m.shape[1]))
    assert u.dtype == s.dtype == v.dtype == m.dtype
    assert all(np.isfinite(x).all() for x in (u, s, v))
    np.testing.assert_allclose(s, S[:k], rtol=1e-5, atol=1e-6 * S[0])
    np.testing.assert_allclose(u * s @ v, U[:, :k] * S[:k] @ V[:k], atol=1e-5 * max(S[0], 1))
    np.testing.assert_allclose(u.T @ u, np.eye(k), atol=1e-5)
    np.testing.assert_allclose(v @ v.T, np.eye(k), atol=1e-5)


@pytest.mark.parametrize("shape, spectrum, k", [
    ((300, 120), 10 * 0.97 ** np.arange(120), 40),
    ((120, 300), 10 * 0.97 ** np.arange(120), 60),  # wide, as Tucker's unfoldings: the Gram of its rows
    ((120, 120), 10 * 0.97 ** np.arange(120), 60),
    # the smallest kept value just above the bound still gives float32-accurate factors
    ((300, 120), np.concatenate([np.geomspace(1, 1.2e-3, 40), np.geomspace(1e-3, 1e-5, 80)]), 40),
], ids=["tall", "wide", "square", "at the bound"])
def test_a_large_matrix_takes_its_svd_from_the_gram_matrix_of_its_smaller_side(monkeypatch, svd_routes, shape,
                                                                               spectrum, k):
    monkeypatch.setattr(P, "GRAM_SVD_MIN_ELEMENTS", shape[0] * shape[1])
    m = with_spectrum(shape, spectrum)
    u, s, v = P.exact_svd(m, n_eigenvecs=k)
    assert svd_routes == ["eigh"]
    assert_close_to_numpys_svd(m, u, s, v, k)
    # singular vectors up to their sign
    U, _, V = np.linalg.svd(m.astype(np.float64), full_matrices=False)
    np.testing.assert_allclose(np.abs(u), np.abs(U[:, :k]), atol=1e-4)
    np.testing.assert_allclose(np.abs(v), np.abs(V[:k]), atol=1e-4)


@pytest.mark.parametrize("shape, spectrum, k", [
    ((300, 120), 10 * 0.9 ** np.arange(20), 40),  # exact rank below the rank asked
    ((120, 300), np.geomspace(1, 1e-9, 50), 50),  # falls by 1e-9 within the kept components
    ((300, 120), np.zeros(1), 10),
], ids=["rank deficient", "ill-conditioned", "zero"])
def test_a_spectrum_too_ill_conditioned_for_the_gram_route_takes_lapacks_svd(monkeypatch, svd_routes, shape,
                                                                             spectrum, k):
    monkeypatch.setattr(P, "GRAM_SVD_MIN_ELEMENTS", 1)
    m = with_spectrum(shape, spectrum)
    u, s, v = P.exact_svd(m, n_eigenvecs=k)
    assert svd_routes == ["eigh", "dgesdd"]
    assert_close_to_numpys_svd(m, u, s, v, k)


@pytest.mark.parametrize("shape, dtype, k, lowered", [
    ((60, 40), np.float32, 10, False),  # below the size threshold
    ((60, 40), np.float32, 21, True),  # more than half the components
    ((60, 40), np.float64, 10, True),  # float64 keeps its own precision
], ids=["small", "past half", "float64"])
def test_other_matrices_keep_lapacks_factors_bit_for_bit(monkeypatch, svd_routes, shape, dtype, k, lowered):
    import scipy.linalg.lapack

    if lowered:
        monkeypatch.setattr(P, "GRAM_SVD_MIN_ELEMENTS", 1)
    m = with_spectrum(shape, 10 * 0.97 ** np.arange(40)).astype(dtype)
    u, s, v = P.exact_svd(m, n_eigenvecs=k)
    lwork, _ = scipy.linalg.lapack.dgesdd_lwork(*shape, compute_uv=1, full_matrices=0)
    U, S, V, _ = scipy.linalg.lapack.dgesdd(np.array(m, dtype=np.float64, order="F"), full_matrices=0,
                                            lwork=int(lwork))
    assert svd_routes == ["dgesdd", "dgesdd"]  # exact_svd's, then this test's own
    for got, expected in [(u, U[:, :k]), (s, S[:k]), (v, V[:k])]:
        np.testing.assert_array_equal(got, expected.astype(dtype))


@pytest.mark.parametrize("shape, k, gram, route, called", [
    ((60, 40), 10, False, "svd", ["dgesdd"]),
    ((40, 60), 10, False, "svd wide", ["dgesdd"]),
    ((300, 120), 40, True, "svd gram", ["eigh"]),
    ((1100, 1030), 50, False, "svd randomized", []),
], ids=["tall", "wide", "gram", "randomized"])
def test_an_svds_cost_names_the_route_partial_svd_takes(monkeypatch, svd_routes, shape, k, gram, route, called):
    # the decomposition search's estimate times one factorization of a route and scales it to the others
    if gram:
        monkeypatch.setattr(P, "GRAM_SVD_MIN_ELEMENTS", shape[0] * shape[1])
    P.partial_svd(with_spectrum(shape, 10 * 0.97 ** np.arange(min(shape))), n_eigenvecs=k)
    assert svd_routes == called
    named, work = P.svd_cost(*shape, k, may_randomize=True)
    # a longer larger side: the same route, more work
    longer = (2 * shape[0], shape[1]) if shape[0] >= shape[1] else (shape[0], 2 * shape[1])
    longer_route, longer_work = P.svd_cost(*longer, k, may_randomize=True)
    assert named == longer_route == route and longer_work > work


@pytest.mark.parametrize("name, make, params, route", [
    ("svd", lambda: L.wrap(nn.Linear(60, 40)), {"rank": 8}, "svd"),  # the (in x out) matrix: tall
    ("svd", lambda: L.wrap(nn.Linear(40, 60)), {"rank": 8}, "svd wide"),
    ("tucker", lambda: conv(8, 16), {"rank": (4, 4)}, "tucker"),
    ("cp", lambda: conv(8, 16), {"rank": 4}, "cp"),
    ("svd2l", lambda: conv(8, 16), {"rank": 4}, "svd2l"),
    ("tucker", lambda: conv(8, 16, groups=2), {"rank": (4, 4)}, None),  # grouped: left as it is
    ("svd", lambda: L.wrap(nn.Linear(60, 40)), {"rank": 40}, None),  # larger than the layer: refused
], ids=["svd", "svd wide", "tucker", "cp", "svd2l", "grouped", "size rule"])
def test_a_factorizations_cost_stands_for_the_one_its_transformation_computes(name, make, params, route):
    import tarvelo.core.transmutation.fission  # noqa: F401  (registers "svd2l")
    layer = make()
    op = Kestrix(FW)._make_operator(LayerOperation(name, layer, params))
    cost = op.factorization_cost(layer)
    assert (cost is None) == (op.transform_layer(layer)[0] is None)
    if route is not None:
        assert cost[0] == route and cost[1] > 0


def test_small_factorizations_run_on_one_blas_thread(monkeypatch):
    import tensorly.decomposition
    from threadpoolctl import threadpool_info

    threads = []

    def recording(tensor, **kwargs):
        threads.append(max(i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas"))
        return (np.zeros((1, 1)), [np.zeros((1, 1)), np.zeros((1, 1))]), []

    monkeypatch.setattr(tensorly.decomposition, "partial_tucker", recording)
    P.partial_tucker(np.zeros((4, 4, 3, 3)), modes=[0, 1], rank=(1, 1))
    monkeypatch.setattr(P, "SMALL_LAYER_ELEMENTS", 10)
    P.partial_tucker(np.zeros((4, 4, 3, 3)), modes=[0, 1], rank=(1, 1))
    assert threads[0] == 1
    assert threads[1] == max(i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas")


# ---------------------------------------------------------------- a whole network

def test_a_decomposed_residual_network_runs_and_matches_its_estimate(tiny_resnet):
    model = TorchModel(tiny_resnet)
    kestrix = Kestrix(FW)
    x = torch.randn(2, 3, 16, 16)
    expected = 0
    for layer in model.flat_view():
        if isinstance(layer, L.Convolution2D) and layer.groups == 1 and layer.kernel_size == (3, 3):
            op = LayerOperation("tucker", layer, {"rank": 4})
            estimate = kestrix.estimate_size(op)
            new = kestrix.execute(op, model)
            assert sum(get_layer_size(n) for n in new) == estimate
            model.replace_layer(layer, new, op)
            expected += estimate
    tucker_blocks = [g for g in model.layer_group.members if getattr(g, "meta", {}).get("primitive") == "tucker"]
    assert expected > 0 and tucker_blocks
    assert model.native_model(x).shape == (2, 10)


@pytest.mark.parametrize("op, rank", [("tucker", (4, 4)), ("cp", 6)])
def test_half_precision_layers_are_factorized_in_float32(op, rank):
    # LAPACK takes no float16: the weights are factorized in float32, as well as their float32 copy is.
    native = conv(8, 8).native_layer.half()
    new = getattr(Kestrix(FW), op)(L.wrap(native), rank, strictly_size_decreasing=False)
    single = getattr(Kestrix(FW), op)(L.wrap(conv(8, 8).native_layer.half().float()), rank,
                                      strictly_size_decreasing=False)
    x = torch.randn(2, 8, 10, 10)
    native = native.float()
    assert relative_error(new, native, x) == pytest.approx(relative_error(single, native, x), abs=1e-3)


@pytest.mark.parametrize("fn, kwargs", [
    ("partial_tucker", dict(modes=[0, 1], rank=(3, 3))), ("parafac", dict(rank=3)), ("partial_svd", dict(n_eigenvecs=3)),
])
def test_factorizations_return_the_precision_they_were_given(fn, kwargs):
    tensor = np.random.RandomState(0).randn(6, 5, 3, 3)
    if fn == "partial_svd":
        tensor = tensor.reshape(6, 45)
    parts = getattr(P, fn)(tensor.astype(np.float16), **kwargs)
    arrays = [parts[0], *parts[1]] if fn != "partial_svd" else list(parts)
    assert all(a.dtype == np.float16 for a in arrays)


@pytest.mark.parametrize("fn, kwargs", [
    ("partial_tucker", dict(modes=[0, 1], rank=(3, 3), init="random")),
    ("parafac", dict(rank=3, init="random")),
])
def test_random_initialisation_follows_the_run_seed_not_numpy(fn, kwargs):
    from tarvelo.core import seeding

    tensor = np.random.RandomState(0).randn(6, 5, 3, 3).astype(np.float32)
    previous = seeding.set_run_seed(11)
    try:
        np.random.seed(1)
        first = getattr(P, fn)(tensor, **kwargs)
        np.random.seed(2)
        again = getattr(P, fn)(tensor, **kwargs)
        seeding.set_run_seed(12)
        other = getattr(P, fn)(tensor, **kwargs)
    finally:
        seeding.set_run_seed(previous)
    flat = lambda result: np.concatenate([np.ravel(result[0])] + [np.ravel(f) for f in result[1]])
    np.testing.assert_array_equal(flat(first), flat(again))
    assert not np.allclose(flat(first), flat(other))


@pytest.mark.parametrize("large", [False, True], ids=["capped", "uncapped"])
def test_the_factorizations_warnings_go_to_the_log(monkeypatch, log, large):
    # A rank above one side of an unfolding: tensorly clamps it and warns, which the caller needn't see.
    if large:
        monkeypatch.setattr(P, "SMALL_LAYER_ELEMENTS", 1)
    w = np.random.RandomState(0).randn(8, 4, 1, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        core, factors = P.partial_tucker(w, modes=[0, 1], rank=(8, 4))
    assert core.shape == (8, 4, 1, 1)
    assert any(line.startswith("The factorization warned: UserWarning: ") for line in log())
