import copy
import json
import math
import warnings

import pytest
import torch
from torch import nn

from tarvelo.core.gatherum import FixedGetter
from tarvelo.core.kestrix.kestrix import Kestrix
from tarvelo.core.transmutation.precision import KESTRIX_MAP, Quantizer
from tarvelo.framework import tessel
from tarvelo_torch.framework import TorchFramework
from tarvelo_torch.profiling import TorchProfilerBackend
from tarvelo_torch.quantization import (LSQConv2d, LSQLinear, QuantizedConvolution2D, QuantizedLinear,
                                        lsq_quantize, quant_range)

QUANTIZABLE = (tessel.Convolution2D, tessel.Linear)


def quantize_model(model, preset):
    """`model` with every 2-D convolution (depthwise ones too) and every Linear quantized by `preset`,
    sorted into one rule bin."""
    bins = [(lambda layer: isinstance(layer, QUANTIZABLE), KESTRIX_MAP[preset])]
    return Quantizer(Kestrix(TorchFramework()), bins=bins, layer_getter=FixedGetter(model.flat_view())).quantize(model)


def quantized(native, preset):
    return quantize_model(TorchFramework().parse_model(native, {}), preset)


def fake_quant(x, step, qn, qp):
    return torch.clamp(torch.round(x / step), qn, qp) * step


@pytest.mark.parametrize("net", ["tiny_resnet", "mobilenet_like"])
def test_lsq_8_quantizes_every_conv_and_linear_trains_and_stays_close(request, net):
    native_float = request.getfixturevalue(net)
    torch.manual_seed(1)
    x, y = torch.randn(8, 3, 16, 16), torch.randint(0, 10, (8,))
    native_float.eval()
    reference = native_float(x).detach()
    model = quantized(copy.deepcopy(native_float), "lsq_8")
    native = model.native_model
    convs = [m for m in native.modules() if isinstance(m, (nn.Conv2d, nn.Linear))]
    assert all(isinstance(m, (LSQConv2d, LSQLinear)) for m in convs) and isinstance(native.fc, LSQLinear)
    assert all(isinstance(layer, (QuantizedConvolution2D, QuantizedLinear)) == isinstance(layer, QUANTIZABLE)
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


def test_a_training_forward_computes_the_values_inference_and_the_files_compute():
    # One step per row, 2000 of them; each row holds the step's rounding boundaries and random values.
    # The gradient-scaled step must keep the step's value to the last bit, else a boundary value
    # rounds otherwise than in inference and in an exported file.
    g = torch.Generator().manual_seed(0)
    step = torch.rand(2000, 1, generator=g) * 2 + 1e-3
    x = torch.cat([(torch.arange(-3, 4) + 0.5) * step, torch.randn(2000, 50, generator=g) * 3 * step], dim=1)
    for qn, qp in (quant_range(2, False), quant_range(2, True), quant_range(8, False)):
        with torch.no_grad():
            inference = lsq_quantize(x, step, qn, qp)
        training = lsq_quantize(x, nn.Parameter(step.clone()), qn, qp)
        assert torch.equal(training.detach(), inference)


@pytest.mark.parametrize("native, shape, kind", [
    (nn.Conv2d(3, 4, 3), (2, 3, 6, 6), QuantizedConvolution2D),
    (nn.Linear(6, 4), (2, 5, 6), QuantizedLinear),
], ids=["conv", "linear"])
def test_stub_export_preparation_and_reparsing(native, shape, kind):
    torch.manual_seed(0)
    model = quantized(nn.Sequential(native, nn.ReLU()), "lsq_8")
    layer = model.flat_view()[0]
    stub = tessel.get_quantization_stub(layer)
    assert (stub.weights_nbits, stub.activations_nbits) == (8, 8)
    assert stub.zorv_format()["quant_type"] == "lsq" and repr(layer).startswith("<Q")
    x = torch.randn(shape)
    before = model.native_model(x)
    tessel.prepare_quantization_export(layer)
    assert torch.allclose(model.native_model(x), before)
    reparsed = TorchFramework().parse_model(copy.deepcopy(model.native_model), {})
    assert type(reparsed.flat_view()[0]) is kind and tessel.isquantized(reparsed.flat_view()[0])
    clone = model.clone()
    assert torch.allclose(clone.native_model(x), before)


def test_a_quantized_linear_classifier_is_exported_and_reloaded(sequential_cnn, tmp_path):
    pristine = copy.deepcopy(sequential_cnn)
    model = quantized(sequential_cnn, "lsq_8")
    x = torch.randn(2, 3, 8, 8)
    before = model.native_model(x).detach()  # the first batch sets the activation steps

    model.save_as("zorv", path=str(tmp_path / "zorv"))
    layers = {entry["name"]: entry for entry in json.loads((tmp_path / "zorv" / "model.json").read_text())["layers"]}
    fc = layers["8"]["quantization"]
    assert (fc["layer_type"], fc["in_channels"], fc["out_channels"], fc["kernels"]) == ("LSQLinear", 16, 10, [])
    assert (fc["quant_type"], fc["quant_w_bits"], fc["quant_a_bits"]) == ("lsq", 8, 8)
    assert fc["act_step"] == pytest.approx(model.native_model[8].act_step.item())
    assert layers["0"]["quantization"]["kernels"] == [3, 3]

    model.save_as("pkl", path=str(tmp_path / "m.pkl"))
    framework = TorchFramework()
    loaded = framework.parse_model(pristine, {}).load_from_pkl(str(tmp_path / "m.pkl"), Kestrix(framework))
    assert type(loaded.native_model[8]) is LSQLinear and bool(loaded.native_model[8].act_ready)
    assert torch.allclose(loaded.native_model(x), before, atol=1e-6)


@pytest.mark.parametrize("native, make, step_shape", [
    (nn.Conv2d(3, 5, 3), LSQConv2d.from_conv, (5, 1, 1, 1)),
    (nn.Linear(3, 5), LSQLinear.from_linear, (5, 1)),
], ids=["conv", "linear"])
def test_channel_quant_learns_one_step_per_output_channel(native, make, step_shape):
    lsq = make(native, wbits=4, abits=4, channel_quant=True)
    assert lsq.weight_step.shape == step_shape and torch.equal(lsq.weight, native.weight)
    rows = native.weight.detach().flatten(1).abs().mean(1)
    assert torch.allclose(lsq.weight_step.flatten(), 2 * rows / math.sqrt(7))
    with pytest.raises(ValueError, match="wbits"):
        make(native, wbits=1)
    with pytest.raises(ValueError, match="act_polarity"):
        make(native, act_polarity="signed")


@pytest.mark.parametrize("settings, act_range", [
    (dict(wbits=2, abits=2, act_polarity="unipolar"), (0, 3)),
    (dict(wbits=4, abits=8, polarity="unipolar", channel_quant=True, quant_init=True), (-128, 127)),
    (dict(wbits=3, abits=3, act_polarity="inferred", channel_quant=True), (-4, 3)),
])
def test_lsq_linear_computes_on_the_grid_and_learns_its_steps(settings, act_range):
    torch.manual_seed(0)
    linear = nn.Linear(6, 5)
    lsq = LSQLinear.from_linear(linear, **settings)
    assert torch.equal(lsq.bias, linear.bias)
    x = torch.randn(4, 3, 6)  # leading dimensions pass through, as in a Linear
    out = lsq(x)

    assert lsq.act_range == act_range
    qp = act_range[1]
    expected_step = 2 * x.abs().mean() / math.sqrt(qp) if settings.get("quant_init") else 2 / math.sqrt(qp)
    assert torch.allclose(lsq.act_step, torch.as_tensor(expected_step))
    weights = lsq.quantized_weight()
    codes = weights / lsq.weight_step
    assert torch.allclose(codes, codes.round(), atol=1e-4)
    assert codes.min() >= lsq.weight_range[0] and codes.max() <= lsq.weight_range[1]
    reference = nn.functional.linear(fake_quant(x, lsq.act_step, *act_range),
                                     fake_quant(linear.weight, lsq.weight_step, *lsq.weight_range), linear.bias)
    assert torch.allclose(out, reference, atol=1e-5)

    out.pow(2).sum().backward()
    for grad in (lsq.weight.grad, lsq.weight_step.grad, lsq.act_step.grad):
        assert grad is not None and torch.isfinite(grad).all() and grad.abs().sum() > 0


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


@pytest.mark.parametrize("native, lsq_cls", [(nn.Conv2d(3, 4, 3), LSQConv2d), (nn.Linear(6, 4), LSQLinear)],
                         ids=["conv", "linear"])
def test_a_quantized_layer_can_be_quantized_again_with_other_settings(native, lsq_cls):
    weight = native.weight.detach().clone()
    model = quantized(nn.Sequential(native), "lsq_8")
    quantize_model(model, "lsq_2")
    again = model.native_model[0]
    assert type(again) is lsq_cls and (again.wbits, again.abits) == (2, 2)
    assert torch.equal(again.weight, weight)  # from the float weights, not the 8-bit ones


@pytest.mark.parametrize("wbits, weight_bytes", [(2, 4), (3, 6), (8, 15), (16, 30)])
def test_model_bytes_count_lsq_weights_at_their_bit_width(wbits, weight_bytes):
    # 15 weights, packed and rounded up to whole bytes; the rest (bias, steps, flags) as stored
    lsq = LSQLinear(3, 5, wbits=wbits)
    native = nn.Sequential(nn.Linear(2, 3), lsq)
    rest = 4 * (2 * 3 + 3) + 4 * 5 + 4 * (1 + 1) + 1 + 1
    assert TorchProfilerBackend().count_bytes(native) == weight_bytes + rest
    assert TorchProfilerBackend().count_bytes(nn.Sequential(nn.Linear(2, 3), nn.Linear(3, 5))) == 4 * (9 + 20)


def test_the_engine_shortcut_quantizes_one_layer():
    framework = TorchFramework()
    model = framework.parse_model(nn.Sequential(nn.Conv2d(3, 4, 3)), {})
    new_layers = Kestrix(framework).lsq(model.flat_view()[0], wbits=4, abits=8, polarity="unipolar",
                                        channel_quant=True)
    (layer,) = new_layers
    assert isinstance(layer, QuantizedConvolution2D)
    assert (layer.native_layer.wbits, layer.native_layer.polarity, layer.native_layer.weight_step.numel()) == (
        4, "unipolar", 4)


@pytest.mark.filterwarnings("ignore:`torch.jit.load` is deprecated:DeprecationWarning")
@pytest.mark.parametrize("dynamo", [False, True], ids=["tracing-exporter", "torch-export"])
@pytest.mark.parametrize("settings, qdq_pairs", [
    # Pairs from the tracing exporter; plain arithmetic under torch.export.
    (dict(wbits=8, abits=8, channel_quant=True, act_polarity="bipolar"), (4, 0)),  # int8, per-channel weights
    (dict(wbits=8, abits=8, channel_quant=False, act_polarity="unipolar"), (4, 0)),  # uint8 activations
    (dict(wbits=4, abits=3, channel_quant=True, act_polarity="inferred"), (0, 0)),  # no onnx type: arithmetic
], ids=["int8-per-channel", "uint8-activations", "4-3-bits"])
def test_lsq_layers_export_to_onnx_and_torchscript_computing_what_torch_computes(tmp_path, settings, qdq_pairs,
                                                                                 dynamo):
    import onnx
    import onnxruntime

    torch.manual_seed(0)
    net = nn.Sequential(LSQConv2d(3, 8, 3, padding=1, **settings), nn.ReLU(), nn.Flatten(),
                        LSQLinear(8 * 6 * 6, 5, **settings))
    x = torch.randn(4, 3, 6, 6)
    model = TorchFramework().parse_model(net, {})
    model.save_as("onnx", dataloader=[(x, None)], path=str(tmp_path / "m.onnx"), dynamo=dynamo)
    model.save_as("jit", dataloader=[(x, None)], path=str(tmp_path / "m.pt"))

    with torch.no_grad():
        expected = net.eval()(x).numpy()
    ops = [node.op_type for node in onnx.load(str(tmp_path / "m.onnx")).graph.node]
    assert ops.count("QuantizeLinear") == ops.count("DequantizeLinear") == qdq_pairs[dynamo]
    session = onnxruntime.InferenceSession(str(tmp_path / "m.onnx"), providers=["CPUExecutionProvider"])
    assert abs(session.run(None, {"input": x.numpy()})[0] - expected).max() < 1e-4
    # The batch axis is dynamic in either exporter's file.
    more = torch.randn(7, 3, 6, 6)
    with torch.no_grad():
        assert abs(session.run(None, {"input": more.numpy()})[0] - net(more).numpy()).max() < 1e-4
    assert abs(torch.jit.load(str(tmp_path / "m.pt"))(x).detach().numpy() - expected).max() < 1e-5


# ---------------------------------------------------------------- a value on a rounding boundary
def onnx_run(module, x):
    import io

    import onnxruntime

    from tarvelo_torch.quantization import export_form

    buffer = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the tracing exporter, chosen
        torch.onnx.export(export_form(module), (x,), buffer, dynamo=False, input_names=["x"])
    session = onnxruntime.InferenceSession(buffer.getvalue(), providers=["CPUExecutionProvider"])
    return session.run(None, {"x": x.numpy()})[0]


def boundary_net():
    """A 2-bit quantized convolution after a batch norm, whose activation step puts one activation of
    sample 0 exactly on a rounding boundary in torch and just beside it in onnxruntime (which folds
    the batch norm into the convolution before it, and so rounds that activation otherwise by a unit
    of float32): the file takes the neighbouring level there, as it may for any quantized model."""
    torch.manual_seed(0)
    net = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
                        LSQConv2d(8, 8, 3, padding=1, wbits=2, abits=2, act_polarity="unipolar"),
                        nn.Flatten(), nn.Linear(8 * 4 * 4, 4)).eval()
    with torch.no_grad():
        net[1].running_mean.uniform_(-1, 1), net[1].running_var.uniform_(0.5, 2), net[1].weight.uniform_(0.5, 2)
    x = torch.randn(32, 3, 4, 4)
    with torch.no_grad():
        net(x)  # the activation step is set from these samples
        prefix = net[:3].eval()  # a new container, in training mode until told
        here, there = prefix(x)[0].flatten(), torch.from_numpy(onnx_run(prefix, x[:1])[0]).flatten()
    step = net[3].act_step
    for i in torch.nonzero((here != there) & (here > 0)).flatten().tolist():
        # Torch rounds half to even: k + 0.5 goes to the even level, onnxruntime's value to the other.
        k = 0 if there[i] > here[i] else 1
        with torch.no_grad():
            step.fill_(float(here[i]) / (k + 0.5))
            for _ in range(8):  # a few units of float32 away, if needed, to land exactly on the boundary
                if float(here[i] / step) == k + 0.5:
                    break
                step.copy_(torch.nextafter(step, step * (1 if here[i] / step > k + 0.5 else -1)))
            expected = net(x).numpy()
        if abs(onnx_run(net, x)[0] - expected[0]).max() > 1e-3 * abs(expected).max():
            return net, x
    pytest.fail("no activation of sample 0 that onnxruntime computes otherwise than torch")


def test_a_quantized_file_is_checked_on_more_samples_and_may_differ_on_a_few_at_a_rounding_boundary(tmp_path,
                                                                                                     monkeypatch):
    import onnxruntime

    from tarvelo_torch.export import ExportMismatchError

    net, x = boundary_net()
    model = TorchFramework().parse_model(net, {})
    batches = [(x[i:i + 8], None) for i in range(0, 32, 8)]
    model.save_as("onnx", dataloader=batches, batch_size=8, path=str(tmp_path / "m.onnx"))

    session = onnxruntime.InferenceSession(str(tmp_path / "m.onnx"), providers=["CPUExecutionProvider"])
    with torch.no_grad():
        expected = net(x).numpy()
    off = abs(session.run(None, {"input": x.numpy()})[0] - expected).max(axis=1) > 1e-3 * abs(expected).max()
    assert off.tolist() == [True] + [False] * 31  # the boundary's sample alone

    # A file that computes something else differs on nearly every sample, and is refused.
    real_export = torch.onnx.export

    def with_another_activation_step(module, args, f, **kw):
        with torch.no_grad():
            module[3].act.step.mul_(1.1)
        return real_export(module, args, f, **kw)

    monkeypatch.setattr(torch.onnx, "export", with_another_activation_step)
    with pytest.raises(ExportMismatchError, match=r": \d+ of \d+ samples differ from PyTorch by more than the tolerance"):
        model.save_as("onnx", dataloader=batches, batch_size=8, path=str(tmp_path / "n.onnx"))
    assert not (tmp_path / "n.onnx").exists()
