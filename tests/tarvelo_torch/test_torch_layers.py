"""The torch layer classes on real torch modules."""
import copy
import pickle
import re

import numpy as np
import pytest
import torch
from torch import nn

import tarvelo.framework.tessel as tessel
from tarvelo.core.tools import get_layer_size
from tarvelo_torch import layers as L

CONV = dict(kernel_size=3, stride=1, padding=1, dilation=1, groups=1, use_bias=True)

# class, build keywords, input shape, output shape
BUILDS = [
    (L.Convolution1D, dict(CONV, in_channels=2, out_channels=4), (1, 2, 9), (1, 4, 9)),
    (L.Convolution2D, dict(CONV, in_channels=4, out_channels=6, groups=2, stride=2), (1, 4, 8, 8), (1, 6, 4, 4)),
    (L.Convolution3D, dict(CONV, in_channels=2, out_channels=3, padding=0, use_bias=False), (1, 2, 5, 5, 5),
     (1, 3, 3, 3, 3)),
    (L.ConvolutionTranspose1D, dict(CONV, in_channels=2, out_channels=4, stride=2), (1, 2, 5), (1, 4, 9)),
    (L.ConvolutionTranspose2D, dict(CONV, in_channels=4, out_channels=2, groups=2, stride=2), (1, 4, 3, 3),
     (1, 2, 5, 5)),
    (L.ConvolutionTranspose3D, dict(CONV, in_channels=2, out_channels=2, padding=0), (1, 2, 2, 2, 2),
     (1, 2, 4, 4, 4)),
    (L.BatchNorm1D, dict(dimensions=3, eps=1e-3), (2, 3, 5), (2, 3, 5)),
    (L.BatchNorm2D, dict(dimensions=3, eps=1e-3), (2, 3, 4, 4), (2, 3, 4, 4)),
    (L.BatchNorm3D, dict(dimensions=3, eps=1e-3), (2, 3, 2, 2, 2), (2, 3, 2, 2, 2)),
    (L.Linear, dict(in_dimensions=5, out_dimensions=3, use_bias=False), (2, 5), (2, 3)),
    (L.IdentityLayer, {}, (2, 5), (2, 5)),
]


@pytest.mark.parametrize("cls,kwargs,x_shape,y_shape", BUILDS, ids=[b[0].__name__ for b in BUILDS])
def test_build_makes_a_working_torch_module(cls, kwargs, x_shape, y_shape):
    layer = cls.build(**kwargs)
    assert type(layer) is cls and type(layer.native_layer) is cls.native_layer_cls
    assert layer.meta == {} and layer.model is None
    assert layer.native_layer(torch.randn(x_shape)).shape == y_shape
    for name, value in kwargs.items():
        if name == "use_bias":
            assert layer.use_bias is value
        elif name in L.TUPLE_ATTRIBUTES:
            assert getattr(layer, name) == (value,) * cls.DIM
        else:
            assert getattr(layer, name) == value


@pytest.mark.parametrize("cls", [L.Convolution2D, L.Linear, L.BatchNorm2D, L.IdentityLayer])
def test_build_refuses_unknown_keywords(cls):
    with pytest.raises(TypeError, match=r"Unknown params given at construction of .*\{'momentum'\}"):
        cls.build(momentum=0.1)


@pytest.mark.parametrize("cls,name,value", [
    (L.Convolution2D, "kernel_size", (1, 3, 3)),
    (L.Convolution1D, "stride", (1, 2)),
    (L.ConvolutionTranspose3D, "padding", (0, 1)),
])
def test_build_refuses_spatial_settings_of_another_dimension(cls, name, value):
    kwargs = dict(CONV, in_channels=2, out_channels=2)
    kwargs[name] = value
    with pytest.raises(ValueError, match=rf"{name} needs {cls.DIM} entries.*{re.escape(repr(value))}"):
        cls.build(**kwargs)


def test_convolution_shapes_read_and_write():
    layer = L.Convolution2D(nn.Conv2d(3, 8, (3, 1), stride=2, padding=(1, 0), dilation=1, groups=1))
    shapes = (layer.in_channels, layer.out_channels, layer.kernel_size, layer.stride, layer.padding,
              layer.dilation, layer.groups)
    assert shapes == (3, 8, (3, 1), (2, 2), (1, 0), (1, 1), 1)
    assert layer.weights.shape == (8, 3, 3, 1) and layer.bias.shape == (8,)
    layer.stride = 1
    layer.padding = [0, np.int64(1)]
    assert layer.native_layer.stride == (1, 1) and layer.native_layer.padding == (0, 1)
    assert all(type(p) is int for p in layer.native_layer.padding)
    with pytest.raises(ValueError, match=r"kernel_size needs 2 entries.*\(1, 1, 1\)"):
        layer.kernel_size = (1, 1, 1)
    layer.out_channels = 4
    assert layer.native_layer.out_channels == 4


def test_padding_change_reaches_other_padding_modes():
    layer = L.Convolution1D(nn.Conv1d(1, 1, 3, padding=1, padding_mode="reflect"))
    layer.padding = 2
    assert layer.native_layer(torch.randn(1, 1, 8)).shape == (1, 1, 10)


@pytest.mark.parametrize("module,pointwise", [
    (nn.Conv2d(4, 4, 1), True), (nn.Conv2d(4, 4, 1, dilation=2, groups=4), True), (nn.Conv2d(4, 4, 3), False),
    (nn.Conv2d(4, 4, 1, stride=2), False), (nn.Conv2d(4, 4, 1, padding=1), False),
    (nn.ConvTranspose3d(2, 2, 1), True), (nn.Conv1d(2, 2, (1,), stride=(1,)), True),
])
def test_is_fully_pointwise(module, pointwise):
    assert L.layer_class_for(module)(module).is_fully_pointwise() is pointwise


def test_zorv_format_of_a_convolution():
    assert L.Convolution2D(nn.Conv2d(3, 8, 3)).zorv_format() == {
        "layer_type": "Conv2d", "in_channels": 3, "out_channels": 8, "kernels": (3, 3), "quant_a_bits": 32,
        "quant_w_bits": 32, "quant_type": None}
    assert L.Linear(nn.Linear(2, 2)).zorv_format() is NotImplemented


def test_weights_are_copies_and_setting_them_keeps_a_trainable_leaf():
    native = nn.Conv2d(2, 4, 3)
    layer = L.Convolution2D(native)
    weights = layer.weights
    weights *= 0  # what scaling primitives do before assigning back
    assert native.weight.abs().sum() > 0
    new = np.arange(2 * 4 * 3 * 3, dtype=np.float64).reshape(2, 4, 3, 3).transpose(1, 0, 2, 3)  # a strided view
    layer.weights = new
    assert native.weight.dtype == torch.float32 and native.weight.is_leaf and native.weight.requires_grad
    np.testing.assert_array_equal(layer.weights, new)
    new[0, 0, 0, 0] = -1
    assert layer.weights[0, 0, 0, 0] == 0
    native(torch.randn(1, 2, 5, 5)).sum().backward()
    assert native.weight.grad.shape == (4, 2, 3, 3)


@pytest.mark.parametrize("make,name", [
    (lambda: L.Convolution2D(nn.Conv2d(2, 4, 3)), "weights"), (lambda: L.Linear(nn.Linear(3, 4)), "bias"),
    (lambda: L.BatchNorm1D(nn.BatchNorm1d(4)), "running_var"), (lambda: L.BatchNorm1D(nn.BatchNorm1d(4)), "weights"),
])
def test_setters_take_reversed_views(make, name):
    """A flipped array (negative strides) is an ordinary value for the setters, not an error."""
    layer = make()
    current = getattr(layer, name)
    flipped = (np.arange(current.size, dtype=np.float32).reshape(current.shape) + 1)[::-1]
    setattr(layer, name, flipped)
    np.testing.assert_array_equal(getattr(layer, name), flipped)


def test_weights_of_a_new_shape_with_matching_sizes():
    layer = L.Linear(nn.Linear(4, 3))
    layer.weights = np.ones((5, 4))
    layer.bias = np.zeros(5)
    layer.out_dimensions = 5
    assert layer.native_layer(torch.ones(1, 4)).tolist() == [[4.0] * 5]
    assert repr(layer) == "<Linear (5, 4)>"


def test_bias_handover_and_removal():
    source, target = L.Linear(nn.Linear(3, 2)), L.Linear(nn.Linear(3, 2, bias=False))
    assert target.bias is None and target.use_bias is False
    bias = source.bias
    target.bias = bias
    assert target.use_bias and isinstance(target.native_layer.bias, nn.Parameter)
    np.testing.assert_array_equal(target.bias, bias)
    target.bias = torch.tensor([1.0, 2.0])
    assert target.bias.tolist() == [1.0, 2.0] and target.native_layer.bias.is_leaf
    target.bias = None
    assert target.native_layer.bias is None and target.native_layer(torch.zeros(1, 3)).abs().sum() == 0
    assert source.bias.tolist() == bias.tolist()


def expected_norms(per_output_channel_rows, n):
    return np.array([np.sum(np.abs(r) ** n) ** (1 / n) for r in per_output_channel_rows])


@pytest.mark.parametrize("n", [1, 2])
def test_norm_one_per_output_channel(n):
    torch.manual_seed(0)
    conv = L.Convolution2D(nn.Conv2d(4, 6, 3, groups=2))
    w = conv.weights
    np.testing.assert_allclose(conv.norm(n), expected_norms([w[o].ravel() for o in range(6)], n), rtol=1e-6)

    linear = L.Linear(nn.Linear(5, 3))
    np.testing.assert_allclose(linear.norm(n), expected_norms(linear.weights, n), rtol=1e-6)

    # transposed, (in, out / groups, k...): output channel g * 3 + j takes column j of group g's rows
    transposed = L.ConvolutionTranspose2D(nn.ConvTranspose2d(4, 6, 3, groups=2))
    w = transposed.weights
    rows = [w[g * 2:(g + 1) * 2, j].ravel() for g in range(2) for j in range(3)]
    assert transposed.norm(n).shape == (6,)
    np.testing.assert_allclose(transposed.norm(n), expected_norms(rows, n), rtol=1e-6)

    with pytest.raises(RuntimeError, match="'norm' has no meaning for batch normalization layer"):
        L.BatchNorm2D(nn.BatchNorm2d(3)).norm(n)


def test_batch_norm_statistics():
    native = nn.BatchNorm2d(3, eps=1e-3)
    layer = L.BatchNorm2D(native)
    assert (layer.dimensions, layer.eps) == (3, 1e-3)
    assert layer.running_var.tolist() == [1.0] * 3 and layer.running_mean.tolist() == [0.0] * 3
    layer.running_var = np.array([2.0, 3.0])
    layer.running_mean = np.array([1.0, 1.0])
    layer.weights, layer.bias, layer.dimensions = np.ones(2), np.zeros(2), 2
    assert native.running_var.dtype == torch.float32 and native.running_var.tolist() == [2.0, 3.0]
    native.eval()
    out = native(torch.full((1, 2, 1, 1), 3.0))
    np.testing.assert_allclose(out.flatten().tolist(), [2 / np.sqrt(2.001), 2 / np.sqrt(3.001)], rtol=1e-5)
    layer.running_mean[0] = 100  # a copy
    assert native.running_mean[0] == 1


def test_parameter_count_without_copies():
    for layer in (L.Convolution2D(nn.Conv2d(3, 4, 3)), L.Linear(nn.Linear(3, 4, bias=False)),
                  L.BatchNorm1D(nn.BatchNorm1d(5))):
        count = layer.weights.size + (0 if layer.bias is None else layer.bias.size)
        assert layer.num_parameters == count == get_layer_size(layer)


def test_to_cpu_moves_the_native_layer():
    layer = L.Linear(nn.Linear(2, 2).to(torch.float64))
    layer.to_cpu()
    assert layer.native_layer.weight.device.type == "cpu"


@pytest.mark.parametrize("layer", [L.Convolution2D(nn.Conv2d(2, 3, 3)), L.BatchNorm2D(nn.BatchNorm2d(3)),
                                   L.IdentityLayer(nn.Identity()), L.UnknownLayer(nn.ReLU(), info="act")],
                         ids=lambda layer: type(layer).__name__)
def test_pickle_and_deepcopy(layer):
    layer.meta.update(native_parent="features", native_id=4)
    for clone in (pickle.loads(pickle.dumps(layer)), copy.deepcopy(layer)):
        assert type(clone) is type(layer) and clone.meta == layer.meta and repr(clone) == repr(layer)
        assert clone.native_layer is not layer.native_layer
        assert set(vars(clone)) == set(vars(layer))
        if hasattr(layer, "weights"):
            np.testing.assert_array_equal(clone.weights, layer.weights)


@pytest.mark.parametrize("module,cls", [
    (nn.Conv1d(1, 1, 1), L.Convolution1D), (nn.Conv2d(1, 1, 1), L.Convolution2D),
    (nn.Conv3d(1, 1, 1), L.Convolution3D), (nn.ConvTranspose1d(1, 1, 1), L.ConvolutionTranspose1D),
    (nn.ConvTranspose2d(1, 1, 1), L.ConvolutionTranspose2D),
    (nn.ConvTranspose3d(1, 1, 1), L.ConvolutionTranspose3D),
    (nn.BatchNorm1d(1), L.BatchNorm1D), (nn.BatchNorm2d(1), L.BatchNorm2D), (nn.BatchNorm3d(1), L.BatchNorm3D),
    (nn.Linear(1, 1), L.Linear), (nn.Identity(), L.IdentityLayer), (nn.ReLU(), L.UnknownLayer),
    # settings that the rebuilt layers could not reproduce
    (nn.Conv2d(1, 1, 3, padding="same"), L.UnknownLayer),
    (nn.Conv2d(1, 1, 3, padding_mode="reflect"), L.UnknownLayer),
    (nn.ConvTranspose2d(1, 1, 3, stride=2, output_padding=1), L.UnknownLayer),
    (nn.BatchNorm2d(1, affine=False), L.UnknownLayer),
    (nn.BatchNorm2d(1, track_running_stats=False), L.UnknownLayer),
    (type("MyConv", (nn.Conv2d,), {})(1, 1, 1), L.UnknownLayer),
], ids=lambda v: type(v).__name__ if isinstance(v, nn.Module) else v.__name__)
def test_wrap(module, cls):
    layer = L.wrap(module)
    assert type(layer) is cls and layer.native_layer is module


def test_classes_are_named_like_the_kinds():
    names = ("Convolution2D", "ConvolutionTranspose3D", "BatchNorm1D", "Linear", "IdentityLayer", "UnknownLayer")
    for name in names:
        cls = getattr(L, name)
        assert cls.__name__ == name and issubclass(cls, getattr(tessel, name))
        assert not cls.__abstractmethods__
