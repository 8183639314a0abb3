import copy

import pytest
import torch
from torch import nn

from tarvelo.core.gatherum import FixedGetter
from tarvelo.core.kestrix.kestrix import Kestrix
from tarvelo.core.transmutation.precision import KESTRIX_MAP, Quantizer
from tarvelo.framework import tessel
from tarvelo_torch.framework import TorchFramework
from tarvelo_torch.quantization import LSQConv2d, QuantizedConvolution2D, lsq_quantize, quant_range


def quantized(native, preset):
    """The model with every 2-D convolution (depthwise ones too) quantized by `preset`."""
    framework = TorchFramework()
    model = framework.parse_model(native, {})
    getter = FixedGetter([layer for layer in model.flat_view() if isinstance(layer, tessel.Convolution2D)])
    return Quantizer(Kestrix(framework), q_params=KESTRIX_MAP[preset], layer_getter=getter).quantize(model)


@pytest.mark.parametrize("net", ["tiny_resnet", "mobilenet_like"])
def test_lsq_8_quantizes_every_conv_trains_and_stays_close(request, net):
    native_float = request.getfixturevalue(net)
    torch.manual_seed(1)
    x, y = torch.randn(8, 3, 16, 16), torch.randint(0, 10, (8,))
    native_float.eval()
    reference = native_float(x).detach()
    model = quantized(copy.deepcopy(native_float), "lsq_8")
    native = model.native_model
    convs = [m for m in native.modules() if isinstance(m, nn.Conv2d)]
    assert convs and all(isinstance(m, LSQConv2d) for m in convs)
    assert all(isinstance(layer, QuantizedConvolution2D) == isinstance(layer, tessel.Convolution2D)
               for layer in model.flat_view())

    native.train()
    optimizer = torch.optim.SGD(native.parameters(), lr=0.01)
    for _ in range(3):
        optimizer.zero_grad()
        loss = nn.functional.cross_entropy(native(x), y)
        loss.backward()
        assert torch.isfinite(loss)
        assert all(m.weight_step.grad is not None and m.act_step.grad is not None for m in convs)
        optimizer.step()
    native.eval()
    fresh = quantized(copy.deepcopy(native_float), "lsq_8").native_model.eval()
    out = fresh(x)
    assert torch.allclose(out, reference, atol=0.05 * reference.abs().max().item())


def test_two_bit_inferred_polarity_follows_the_data():
    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU(), nn.Conv2d(4, 4, 3, padding=1))
    model = quantized(native, "lsq_2_inf")
    model.native_model(torch.randn(2, 3, 8, 8))
    first, second = model.native_model[0], model.native_model[2]
    assert (int(first.act_signed), int(second.act_signed)) == (1, 0)  # raw input signed, after ReLU not
    assert second.act_range == (0, 3) and first.weight_range == (-2, 1)


def test_lsq_levels_and_step():
    step = torch.tensor(0.5)
    out = lsq_quantize(torch.tensor([-3.0, -0.2, 0.3, 0.8, 9.0]), step, *quant_range(2, True))
    assert out.tolist() == [-1.0, 0.0, 0.5, 0.5, 0.5]  # levels -2..1 of step 0.5
    assert quant_range(8, False) == (0, 255)


def test_stub_export_preparation_and_reparsing():
    torch.manual_seed(0)
    model = quantized(nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU()), "lsq_8")
    layer = model.flat_view()[0]
    stub = tessel.get_quantization_stub(layer)
    assert (stub.weights_nbits, stub.activations_nbits) == (8, 8)
    assert layer.zorv_format()["quant_type"] == "lsq" and repr(layer).startswith("<Q")
    x = torch.randn(2, 3, 6, 6)
    before = model.native_model(x)
    tessel.prepare_quantization_export(layer)
    assert torch.allclose(model.native_model(x), before)
    reparsed = TorchFramework().parse_model(copy.deepcopy(model.native_model), {})
    assert tessel.isquantized(reparsed.flat_view()[0])
    clone = model.clone()
    assert torch.allclose(clone.native_model(x), before)


def test_channel_quant_learns_one_step_per_output_channel():
    conv = nn.Conv2d(3, 5, 3)
    lsq = LSQConv2d.from_conv(conv, wbits=4, abits=4, channel_quant=True)
    assert lsq.weight_step.shape == (5, 1, 1, 1) and torch.equal(lsq.weight, conv.weight)
    with pytest.raises(ValueError, match="wbits"):
        LSQConv2d.from_conv(conv, wbits=1)


def test_the_adaptor_quantizes_plain_2d_convolutions_only():
    framework = TorchFramework()
    model = framework.parse_model(nn.Sequential(nn.Conv1d(3, 4, 3)), {})
    concrete = framework.quantization("lsq").factory_abs_to_concrete(
        type("Abstract", (), dict(wbits=8, abits=8, polarity="bipolar", channel_quant=False,
                                  act_polarity="bipolar", quant_init=True))())
    with pytest.raises(TypeError, match="Conv1d"):
        concrete.transform_layer(model.flat_view()[0])
    with pytest.raises(NotImplementedError):
        framework.quantization("int4")


def test_a_quantized_layer_can_be_quantized_again_with_other_settings():
    torch.manual_seed(0)
    model = quantized(nn.Sequential(nn.Conv2d(3, 4, 3)), "lsq_8")
    framework = TorchFramework()
    Quantizer(Kestrix(framework), q_params=KESTRIX_MAP["lsq_2"]).quantize(model)
    native = model.native_model[0]
    assert isinstance(native, LSQConv2d) and (native.wbits, native.abits) == (2, 2)


def test_the_engine_shortcut_quantizes_one_layer():
    framework = TorchFramework()
    model = framework.parse_model(nn.Sequential(nn.Conv2d(3, 4, 3)), {})
    new_layers = Kestrix(framework).lsq(model.flat_view()[0], wbits=4, abits=8, polarity="unipolar",
                                        channel_quant=True)
    (layer,) = new_layers
    assert isinstance(layer, QuantizedConvolution2D)
    assert (layer.native_layer.wbits, layer.native_layer.polarity, layer.native_layer.weight_step.numel()) == (
        4, "unipolar", 4)
