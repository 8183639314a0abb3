"""The torch adaptor under misuse: bad values are refused where they are given, naming the
setting, and a refused call leaves the layer or model exactly as it was."""
import numpy as np
import pytest
import torch
from torch import nn

from tarvelo.core.tools import get_layer_size
from tarvelo_torch import layers as L
from tarvelo_torch.framework import TorchFramework
from tarvelo_torch.model import TorchModel


def state_of(module):
    return {k: v.clone() for k, v in module.state_dict().items()}


def assert_same_state(module, before):
    after = module.state_dict()
    assert after.keys() == before.keys()
    for key, value in before.items():
        assert after[key].dtype == value.dtype and torch.equal(after[key], value), key


# ---------------------------------------------------------------- weight and statistic setters
def conv():
    return L.Convolution2D(nn.Conv2d(2, 4, 3))


def batch_norm():
    return L.BatchNorm2D(nn.BatchNorm2d(4))


BAD_ARRAYS = [
    (conv, "weights", None, TypeError, "weights must be a numeric array, got NoneType"),
    (conv, "weights", 3.0, ValueError, "weights must be an array of 4 dimensions, got float"),
    (conv, "weights", np.ones((4, 2, 3)), ValueError, r"4 dimensions, got ndarray of float64 with shape \(4, 2, 3\)"),
    (conv, "weights", np.ones((4, 2, 3, 3)) * 1j, TypeError, "real numbers, got complex.*imaginary part"),
    (conv, "weights", torch.ones(4, 2, 3, 3, dtype=torch.complex64), TypeError, "real numbers, got complex"),
    (conv, "weights", np.full((4, 2, 3, 3), np.nan), ValueError, "finite numbers, got NaN or infinite"),
    (conv, "weights", torch.full((4, 2, 3, 3), float("inf")), ValueError, "finite numbers"),
    (conv, "weights", "abc", TypeError, "numeric array, got str 'abc'"),
    (conv, "weights", [[1.0, 2.0], [3.0]], TypeError, "numeric array, got list"),
    (conv, "weights", np.ones((4, 2, 3, 3), dtype=bool), TypeError, "must hold numbers, got ndarray of bool"),
    (conv, "bias", np.ones((4, 1)), ValueError, "bias must be an array of 1 dimension"),
    (conv, "bias", np.array([1.0, np.nan, 0.0, 0.0]), ValueError, "bias must hold finite numbers"),
    (batch_norm, "running_var", 1.0, ValueError, "running_var must be an array of 1 dimension"),
    (batch_norm, "running_mean", np.ones(4) + 1j, TypeError, "running_mean must hold real numbers"),
    (batch_norm, "weights", np.full(4, -np.inf), ValueError, "weights must hold finite numbers"),
]


@pytest.mark.parametrize("make,name,value,error,message", BAD_ARRAYS,
                         ids=[f"{m.__name__}-{n}-{i}" for i, (m, n, *_) in enumerate(BAD_ARRAYS)])
def test_setters_refuse_bad_arrays_and_change_nothing(make, name, value, error, message):
    layer = make()
    before = state_of(layer.native_layer)
    with pytest.raises(error, match=message):
        setattr(layer, name, value)
    assert_same_state(layer.native_layer, before)


def test_integer_arrays_and_tensors_are_good_weights():
    layer = L.Linear(nn.Linear(3, 2))
    layer.weights = np.arange(6).reshape(2, 3)
    layer.bias = torch.tensor([1, 2])
    assert layer.native_layer.weight.dtype == torch.float32
    assert layer.native_layer(torch.ones(1, 3)).tolist() == [[4.0, 14.0]]


# weights of a new shape, the attributes that must follow, an input and the output shape it gives
RESHAPES = [
    (lambda: L.Convolution2D(nn.Conv2d(4, 6, 3)), np.ones((3, 2, 1, 1)), np.zeros(3),
     dict(out_channels=3, in_channels=2, kernel_size=(1, 1)), (1, 2, 5, 5), (1, 3, 5, 5)),
    (lambda: L.Convolution1D(nn.Conv1d(4, 4, 3, groups=2)), np.ones((6, 3, 5)), np.zeros(6),
     dict(out_channels=6, in_channels=6, kernel_size=(5,)), (1, 6, 9), (1, 6, 5)),
    (lambda: L.ConvolutionTranspose2D(nn.ConvTranspose2d(4, 6, 3, groups=2)), np.ones((2, 5, 3, 3)),
     np.zeros(10), dict(in_channels=2, out_channels=10), (1, 2, 4, 4), (1, 10, 6, 6)),
    (lambda: L.Linear(nn.Linear(4, 3)), np.ones((7, 2)), np.zeros(7),
     dict(out_dimensions=7, in_dimensions=2), (1, 2), (1, 7)),
    (lambda: L.BatchNorm1D(nn.BatchNorm1d(4)), np.ones(2), np.zeros(2), dict(dimensions=2), (3, 2), (3, 2)),
]


@pytest.mark.parametrize("make,weights,bias,attributes,x_shape,y_shape", RESHAPES,
                         ids=["conv", "grouped-conv", "transposed", "linear", "batch-norm"])
def test_weights_of_a_new_shape_carry_the_shape_attributes(make, weights, bias, attributes, x_shape, y_shape):
    layer = make()
    if isinstance(layer, L.BatchNorm1D):
        layer.running_mean, layer.running_var = np.zeros(2), np.ones(2)
    layer.weights, layer.bias = weights, bias
    for name, value in attributes.items():
        assert getattr(layer, name) == value, name
    assert layer.native_layer(torch.randn(x_shape)).shape == y_shape


# ---------------------------------------------------------------- settings at build and set time
CONV = dict(in_channels=4, out_channels=4, kernel_size=3)
BAD_SETTINGS = [
    (L.Convolution2D, CONV, "in_channels", "4", TypeError, "in_channels must be an int, got str '4'"),
    (L.Convolution2D, CONV, "in_channels", 2.0, TypeError, "in_channels must be an int, got float"),
    (L.Convolution2D, CONV, "out_channels", 0, ValueError, "out_channels must be a positive int, got 0"),
    (L.Convolution2D, CONV, "out_channels", True, TypeError, "out_channels must be an int, got bool"),
    (L.Convolution2D, CONV, "groups", -2, ValueError, "groups must be a positive int, got -2"),
    (L.Convolution2D, CONV, "stride", 0, ValueError, "stride entries must be positive"),
    (L.Convolution2D, CONV, "dilation", (1, -1), ValueError, "dilation entries must be positive"),
    (L.Convolution2D, CONV, "kernel_size", (3, "3"), TypeError, "kernel_size must be an int or a tuple of ints"),
    (L.Convolution2D, CONV, "padding", -1, ValueError, "padding entries must be >= 0"),
    (L.Convolution2D, CONV, "use_bias", 1, TypeError, "use_bias must be True or False, got int"),
    (L.ConvolutionTranspose1D, CONV, "out_channels", -4, ValueError, "out_channels must be a positive int"),
    (L.BatchNorm2D, dict(dimensions=3), "eps", "1e-5", TypeError, "eps must be a real number, got str"),
    (L.BatchNorm2D, dict(dimensions=3), "eps", -1e-5, ValueError, "eps must be a finite number >= 0"),
    (L.BatchNorm2D, dict(dimensions=3), "eps", float("nan"), ValueError, "eps must be a finite number"),
    (L.BatchNorm2D, dict(dimensions=3), "dimensions", 0, ValueError, "dimensions must be a positive int"),
    (L.Linear, dict(in_dimensions=3, out_dimensions=2), "in_dimensions", None, TypeError,
     "in_dimensions must be an int, got NoneType"),
    (L.Linear, dict(in_dimensions=3, out_dimensions=2), "out_dimensions", -1, ValueError,
     "out_dimensions must be a positive int"),
]


@pytest.mark.parametrize("cls,good,name,value,error,message", BAD_SETTINGS,
                         ids=[f"{c.__name__}-{n}-{v!r}" for c, _, n, v, *_ in BAD_SETTINGS])
def test_bad_settings_are_refused_at_build_and_at_set(cls, good, name, value, error, message):
    with pytest.raises(error, match=message):
        cls.build(**dict(good, **{name: value}))
    if name == "use_bias":
        return  # a build-only keyword
    layer = cls.build(**good)
    before = getattr(layer, name)
    with pytest.raises(error, match=message):
        setattr(layer, name, value)
    assert getattr(layer, name) == before


def test_good_settings_are_normalised_for_torch():
    layer = L.Convolution2D.build(in_channels=np.int64(4), out_channels=4, kernel_size=[3, 1], padding=0,
                                  use_bias=np.bool_(False))
    assert type(layer.native_layer.in_channels) is int and layer.kernel_size == (3, 1) and layer.bias is None
    norm = L.BatchNorm1D.build(dimensions=2, eps=0)
    norm.eps = np.float32(1e-3)
    assert isinstance(norm.native_layer.eps, float)


# ---------------------------------------------------------------- model state
def entry_with(info, key, value):
    info = dict(info)
    info[key] = value
    return info


@pytest.mark.parametrize("spoil,message", [
    (lambda info, last: entry_with(info, last, info[last] + 1j), "complex"),
    (lambda info, last: entry_with(info, last, np.full(info[last].shape, "x")), "<U1 do not fit"),
    (lambda info, last: entry_with(info, last, np.zeros(info[last].shape, dtype=object)), "object do not fit"),
    (lambda info, last: entry_with(info, "num_batches_tracked_of_nothing", np.zeros(1)), "unexpected"),
], ids=["complex", "text", "object", "unexpected-key"])
def test_a_bad_last_entry_of_a_state_leaves_the_model_unchanged(tiny_resnet, spoil, message):
    model = TorchModel(tiny_resnet)
    info = {k: v + 1 if v.dtype.kind == "f" else v for k, v in model.dump_native_info().items()}
    last = [k for k in info if info[k].dtype.kind == "f"][-1]  # written last by a loader in state order
    before = state_of(model.native_model)
    with pytest.raises(RuntimeError, match=message):
        model.load_native_info(spoil(info, last))
    assert_same_state(model.native_model, before)


def test_a_float_value_does_not_load_into_an_integer_buffer(tiny_resnet):
    model = TorchModel(tiny_resnet)
    info = model.dump_native_info()
    key = next(k for k in info if k.endswith("num_batches_tracked"))
    with pytest.raises(RuntimeError, match=f"{key}: values of type float64 do not fit torch.int64"):
        model.load_native_info(entry_with(info, key, np.array(0.5)))


@pytest.mark.parametrize("call,message", [
    (lambda fw, net: fw.parse_model(net, None), "parse_model expects config to be a dictionary.*got NoneType"),
    (lambda fw, net: fw.parse_model(net, [("model_name", "x")]), "config to be a dictionary.*got list"),
    (lambda fw, net: fw.parse_model(None, {}), "a torch model must be an nn.Module, got NoneType"),
    (lambda fw, net: TorchModel(net).load_native_info(None), "load_native_info expects a mapping.*got NoneType"),
    (lambda fw, net: TorchModel(net).load_native_info([1, 2]), "load_native_info expects a mapping.*got list"),
], ids=["config-none", "config-list", "model-none", "state-none", "state-list"])
def test_wrong_arguments_say_what_was_expected(sequential_cnn, call, message):
    with pytest.raises(TypeError, match=message):
        call(TorchFramework(), sequential_cnn)


# ---------------------------------------------------------------- element types
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32, torch.float64])
def test_every_floating_parameter_type_reads_writes_and_round_trips(dtype):
    torch.manual_seed(0)
    net = nn.Sequential(nn.Conv2d(2, 3, 1), nn.BatchNorm2d(3), nn.Flatten(), nn.Linear(12, 2)).to(dtype)
    model = TorchFramework().parse_model(net, {})
    conv_layer = model.flat_view()[0]
    weights = conv_layer.weights
    assert weights.dtype.kind == "f" and weights.shape == (3, 2, 1, 1)
    conv_layer.weights = weights * 2
    assert net[0].weight.dtype == dtype
    np.testing.assert_array_equal(conv_layer.weights, weights * 2)  # x2 is exact in every type

    info = model.dump_native_info()
    twin = TorchModel(nn.Sequential(nn.Conv2d(2, 3, 1), nn.BatchNorm2d(3), nn.Flatten(), nn.Linear(12, 2)).to(dtype))
    twin.load_native_info(info)
    assert_same_state(twin.native_model, state_of(net))


# ---------------------------------------------------------------- tied weights
class TiedLanguageModel(nn.Module):
    """An output projection that shares the embedding table, as language models do."""

    def __init__(self):
        super().__init__()
        self.embed = nn.Embedding(10, 4)
        self.hidden = nn.Linear(4, 4)
        self.out = nn.Linear(4, 10, bias=False)
        self.out.weight = self.embed.weight

    def forward(self, tokens):
        return self.out(torch.relu(self.hidden(self.embed(tokens))))


def test_a_weight_write_keeps_tied_parameters_tied():
    model = TorchFramework().parse_model(TiedLanguageModel(), {})
    out = next(layer for layer in model.flat_view() if layer.native_layer is model.native_model.out)
    out.weights = np.full((10, 4), 0.5)
    net = model.native_model
    assert net.out.weight is net.embed.weight and isinstance(net.embed.weight, nn.Parameter)
    assert net.embed(torch.tensor([3])).tolist() == [[0.5] * 4]
    # the optimizer of a fine-tuning step sees the shared parameter once
    assert sum(1 for _ in net.parameters()) == 3


def test_a_shape_change_of_a_tied_weight_is_refused():
    model = TorchFramework().parse_model(TiedLanguageModel(), {})
    out = next(layer for layer in model.flat_view() if layer.native_layer is model.native_model.out)
    before = state_of(model.native_model)
    with pytest.raises(ValueError, match=r"weight of Linear is shared with Embedding.weight.*same shape \(10, 4\)"):
        out.weights = np.ones((5, 4))
    assert_same_state(model.native_model, before)
    assert model.native_model.out.weight is model.native_model.embed.weight


# ---------------------------------------------------------------- replacement dtype and device
def test_a_replacement_takes_the_model_dtype_when_the_replaced_module_holds_no_tensor():
    net = nn.Sequential(nn.Linear(3, 3), nn.Identity(), nn.Linear(3, 2)).double()
    model = TorchFramework().parse_model(net, {})
    identity = model.flat_view()[1]
    assert isinstance(identity, L.IdentityLayer)
    model.replace_layer(identity, [L.Linear.build(in_dimensions=3, out_dimensions=3)], None)
    assert model.native_model[1].weight.dtype == torch.float64
    assert model.native_model(torch.ones(1, 3, dtype=torch.float64)).shape == (1, 2)


def test_a_model_that_is_one_layer_keeps_its_dtype_when_that_layer_is_replaced():
    model = TorchModel(nn.Linear(3, 3).double())
    model.replace_layer(model.flat_view()[0], [L.Linear.build(in_dimensions=3, out_dimensions=2)], None)
    assert model.native_model.weight.dtype == torch.float64
    assert model.native_model(torch.ones(1, 3, dtype=torch.float64)).shape == (1, 2)


# ---------------------------------------------------------------- every parameter is counted
class ClassTokenEncoder(nn.Module):
    """A small vision-transformer head: a learned class token held by the model itself, a
    projection, one torch encoder layer and a classifier."""

    def __init__(self):
        super().__init__()
        self.proj = nn.Linear(6, 8)
        self.encoder = nn.TransformerEncoderLayer(8, 2, 16, batch_first=True)
        self.head = nn.Linear(8, 3)
        self.cls_token = nn.Parameter(torch.zeros(1, 1, 8))

    def forward(self, x):
        x = self.proj(x)
        x = torch.cat([self.cls_token.expand(x.shape[0], -1, -1), x], dim=1)
        return self.head(self.encoder(x)[:, 0])


class HandAttention(nn.Module):
    """Attention written out; registered out of data-flow order on purpose."""

    def __init__(self):
        super().__init__()
        self.out = nn.Linear(8, 8)
        self.value = nn.Linear(8, 8)
        self.key = nn.Linear(8, 8)
        self.query = nn.Linear(8, 8)
        self.scale = nn.Parameter(torch.ones(1))

    def forward(self, x):
        q, k, v = self.query(x), self.key(x), self.value(x)
        weights = torch.softmax(q @ k.transpose(1, 2) * self.scale, dim=-1)
        return self.out(weights @ v)


class Recurrent(nn.Module):
    def __init__(self):
        super().__init__()
        self.lstm = nn.LSTM(4, 6, batch_first=True)
        self.fc = nn.Linear(6, 2)

    def forward(self, x):
        return self.fc(self.lstm(x)[0][:, -1])


COVERAGE = {
    "attention-alone": lambda: nn.MultiheadAttention(8, 2),
    "attention-in-a-sequential": lambda: nn.Sequential(nn.Linear(8, 8), nn.MultiheadAttention(8, 2)),
    "layer-norm-alone": lambda: nn.LayerNorm(8),
    "class-token-encoder": ClassTokenEncoder,
    "hand-attention": HandAttention,
    "recurrent": Recurrent,
    "tied": TiedLanguageModel,
}


@pytest.mark.parametrize("make", COVERAGE.values(), ids=COVERAGE.keys())
def test_every_parameter_is_counted_by_the_layer_tree(make):
    torch.manual_seed(0)
    net = make()
    model = TorchFramework().parse_model(net, {})
    by_layer = {}
    for layer in model.flat_view():
        module = layer.native_layer
        own = module.parameters(recurse=not isinstance(layer, L.OwnParameters))
        by_layer.update({id(p): p.numel() for p in own})
    assert by_layer.keys() == {id(p) for p in net.parameters()}
    assert get_layer_size(model.layer_group) >= sum(p.numel() for p in net.parameters()) > 0


def test_torch_composite_modules_are_carried_whole():
    """Their forward reads the submodules' weights directly: a replaced inner Linear would be
    ignored in training mode and break inference."""
    model = TorchFramework().parse_model(ClassTokenEncoder(), {})
    flat = model.flat_view()
    encoder = model.native_model.encoder
    assert [type(layer).__name__ for layer in flat] == ["Linear", "OwnParameters", "UnknownLayer", "Linear"]
    assert flat[2].native_layer is encoder and flat[2].num_parameters == sum(p.numel() for p in encoder.parameters())
    assert flat[1].num_parameters == 8 and flat[1].native_layer is model.native_model
    graph_layers = [node.layer for node in model.parse_into_graph().nodes]
    assert flat[0] in graph_layers and flat[2] in graph_layers and flat[1] not in graph_layers


def test_flat_order_of_hand_written_attention_follows_the_data():
    model = TorchFramework().parse_model(nn.Sequential(HandAttention()), {})
    names = [layer.meta["native_id"] for layer in model.flat_view()]
    # the learned scale (held by the block itself, at the block's path "0") is read before `out`
    assert names == ["query", "key", "value", "0", "out"]
