import pytest
import torch
from torch import nn

from tarvelo.core.gatherum import FixedGetter
from tarvelo.core.kestrix.kestrix import Kestrix, register_quantization_operator
from tarvelo.core.kestrix.primitives.quantization import LSQ, Quantization
from tarvelo.core.transmutation import precision
from tarvelo.core.transmutation.precision import (KESTRIX_MAP, ABQuantizer, QuantizationOperation, Quantizer,
                                                  quantize)
from tarvelo.framework.tessel import isquantized

LOG = "tarvelo.core.transmutation.precision"


def small_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 1), nn.ReLU(),
                         nn.Conv2d(8, 16, 3, stride=2, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                         nn.Flatten(), nn.Linear(16, 4))


@pytest.fixture
def model(parse):
    return parse(small_cnn())


def names(model):
    return [type(layer).__name__ for layer in model.flat_view()]


# ---------------------------------------------------------------- the LSQ operator
def test_lsq_is_registered_with_its_defaults():
    assert Kestrix.OPERATORS["lsq"] is LSQ and LSQ.NAME == "lsq"
    lsq = LSQ("fw", 2, 2, "bipolar")
    assert (lsq.NAME, lsq.channel_quant, lsq.act_polarity, lsq.quant_init, lsq.dryrun) == (
        "lsq", False, "bipolar", False, False)
    assert LSQ("fw", 2, 2, "unipolar", act_polarity="inferred").act_polarity == "inferred"


@pytest.mark.parametrize("kwargs, error", [
    (dict(act_polarity="Bipolar"), AssertionError),
    (dict(polarity="bipolr"), ValueError),
])
def test_lsq_refuses_an_unknown_polarity(kwargs, error):
    settings = {"wbits": 8, "abits": 8, "polarity": "bipolar", **kwargs}
    with pytest.raises(error):
        LSQ("fw", **settings)


def test_the_concrete_primitive_comes_from_the_adaptor_entry():
    calls = []

    class Entry:
        @staticmethod
        def factory_abs_to_concrete(abstract):
            calls.append(("concrete", abstract))
            return "concrete"

    class Framework:
        def quantization(self, name):
            calls.append(("quantization", name))
            return Entry

    lsq = LSQ(Framework(), 8, 8, "bipolar")
    assert lsq._get_framework_primitive() == "concrete"
    assert calls == [("quantization", "lsq"), ("concrete", lsq)]

    class Nameless(Quantization):
        pass

    with pytest.raises(NotImplementedError):
        Nameless(Framework(), False)._get_framework_primitive()
    assert len(calls) == 2


# ---------------------------------------------------------------- operations and direct quantization
def test_presets():
    assert list(KESTRIX_MAP) == ["lsq_2", "lsq_8", "lsq_2_inf", "lsq_8_inf"]
    assert KESTRIX_MAP["lsq_8"] == dict(method="lsq", wbits=8, abits=8, polarity="bipolar", act_polarity="bipolar",
                                        channel_quant=False, quant_init=True)
    assert KESTRIX_MAP["lsq_2_inf"]["act_polarity"] == "inferred" and KESTRIX_MAP["lsq_2"]["quant_init"] is False


def test_one_factory_shares_its_params_and_accepts_conv2d_and_linear(model):
    conv1, conv2, _, linear = model.flat_view()
    factory = QuantizationOperation(**KESTRIX_MAP["lsq_8"])
    a, b, c = factory.make_layer_op(conv1), factory.make_layer_op(conv2), factory.make_layer_op(linear)
    assert a.name == c.name == "lsq" and a.params is b.params is c.params is factory.q_params
    assert "method" not in a.params
    with pytest.raises(RuntimeError, match="^nope method not registered in Kestrix$"):
        QuantizationOperation("nope").make_layer_op(linear)
    with pytest.raises(TypeError):
        QuantizationOperation(wbits=8)


@pytest.mark.parametrize("native", [nn.Conv1d(3, 4, 3), nn.Conv3d(3, 4, 3), nn.ConvTranspose2d(3, 4, 3),
                                    nn.BatchNorm2d(3), nn.Identity()], ids=lambda m: type(m).__name__)
def test_other_layer_kinds_are_refused_before_the_model_changes(kestrix, parse, native):
    model = parse(nn.Sequential(native))
    with pytest.raises(RuntimeError, match="^Can only quantize Conv2d layers$"):
        Quantizer(kestrix, bins=[(lambda layer: True, KESTRIX_MAP["lsq_8"])],
                  layer_getter=FixedGetter(model.flat_view())).quantize(model)
    assert model.native_model[0] is native


def test_quantize_builds_fresh_params_and_checks_lengths_before_touching_the_model(kestrix, model, debug_log):
    convs = model.flat_view()[:2]
    entry = dict(wbits=8, abits=8, polarity="bipolar")
    with pytest.raises(RuntimeError, match="Lists of layers, q_params should be of equal length"):
        quantize(kestrix, model, ["lsq", None, None], [entry, None], convs)
    with pytest.raises(TypeError):
        quantize(kestrix, model, ["lsq", "lsq"], [entry, None], convs)
    assert not any(map(isquantized, model.flat_view()))
    out = quantize(kestrix, model, ["lsq", None], [entry, None], convs, verbose=True)
    assert entry == dict(wbits=8, abits=8, polarity="bipolar")  # the caller's dict gains nothing
    assert [isquantized(layer) for layer in out.flat_view()] == [True, False, False, False]
    assert debug_log(LOG) == [f"Methods ['lsq', None]", f"Params [{entry}, None]"]
    assert quantize(kestrix, model, [], [], []) is model


# ---------------------------------------------------------------- bin quantizer
def test_without_bins_every_conv2d_gets_q_params_and_other_layers_nothing(model):
    ops = Quantizer(None, q_params=KESTRIX_MAP["lsq_8"]).build_generator().generate_operations(model.flat_view())
    assert [op.name for op in ops] == ["lsq", "lsq", "lsq", None]
    assert ops[0].params == {k: v for k, v in KESTRIX_MAP["lsq_8"].items() if k != "method"}
    ops = Quantizer(None).build_generator().generate_operations(model.flat_view())
    assert [op.name for op in ops] == [None] * 4


def test_bins_are_checked_and_read_uncopied(model):
    with pytest.raises(AssertionError):
        Quantizer(None, bins=[("not callable", None)])
    with pytest.raises(ValueError):
        Quantizer(None, bins=[(lambda layer: True,)])
    pointwise = lambda layer: layer.kernel_size == (1, 1)  # noqa: E731
    bins = [(pointwise, KESTRIX_MAP["lsq_2"]), (lambda layer: True, KESTRIX_MAP["lsq_8"])]
    quantizer = Quantizer(None, q_params="ignored", bins=bins, layer_getter=FixedGetter(model.flat_view()[:3]))
    assert quantizer.bins is bins
    ops = quantizer.build_generator().generate(model)
    assert [op.params["wbits"] for op in ops] == [8, 2, 8]
    assert Quantizer(None, bins=[]).build_generator().generate_operations(model.flat_view()[:1])[0].name is None


def test_quantizer_quantizes_and_lazy_quantize_adds_no_dryrun(kestrix, parse):
    eager = Quantizer(kestrix, q_params=KESTRIX_MAP["lsq_8"], dryrun=True)
    model = eager.quantize(parse(small_cnn()))
    assert names(model) == ["QuantizedConvolution2D"] * 3 + ["Linear"]
    lazy_model = parse(small_cnn())
    seen = []
    original = precision.quantize

    def spy(*args, **kwargs):
        seen.append(args[3])
        return original(*args, **kwargs)

    precision.quantize = spy
    try:
        out = eager.lazy_quantize(lazy_model)
    finally:
        precision.quantize = original
    assert names(out) == names(model)
    assert all("dryrun" not in p for p in seen[0] if p) and "dryrun" not in KESTRIX_MAP["lsq_8"]
    # another getter chooses the layers; the bins still decide their operations
    third = parse(small_cnn())
    eager.lazy_quantize(third, gatherum=FixedGetter(third.flat_view()[2:]))
    assert names(third) == ["Convolution2D", "Convolution2D", "QuantizedConvolution2D", "Linear"]


# ---------------------------------------------------------------- pivot quantizer
def test_ab_quantizer_defaults_and_preset_lookup():
    q = ABQuantizer(None)
    assert (q.a, q.b, q.absolute_ab) == (0.0, 0.0, False)
    assert q.a_bin_q_params is KESTRIX_MAP["lsq_8"] and q.b_bin_q_params is KESTRIX_MAP["lsq_2"]
    own = dict(KESTRIX_MAP["lsq_8"], wbits=4)
    assert ABQuantizer(None, 0, 1, own).a_bin_q_params is own
    with pytest.raises(KeyError):
        ABQuantizer(None, b_bin_q_params="lsq_4")
    broken = ABQuantizer(None, a_bin_q_params=None)
    with pytest.raises(TypeError):
        broken.build_generator()


def test_ab_quantizer_quantizes_by_position(kestrix, parse):
    model = parse(small_cnn())
    convs = FixedGetter(model.flat_view()[:3])
    q = ABQuantizer(kestrix, 1, 2, absolute_ab=True, layer_getter=convs)
    ops = q.build_generator().generate(model)
    assert [op.name for op in ops] == [None, "lsq", "lsq"]
    assert [op.params.get("wbits") for op in ops] == [None, 8, 2]
    q.quantize(model)
    assert [layer.__quantized__() and layer.__quantized__().weights_nbits for layer in model.flat_view()] == [
        None, 8, 2, None]
    assert "dryrun" not in KESTRIX_MAP["lsq_8"] and "dryrun" not in KESTRIX_MAP["lsq_2"]


# ---------------------------------------------------------------- registration through the adaptor
def test_register_quantization_operator_with_the_torch_adaptor(framework, registry):
    with pytest.raises(NotImplementedError, match="factory_abs_to_concrete"):
        @register_quantization_operator(framework)
        class Unknown(Quantization):
            NAME = "unknown"

    @register_quantization_operator(framework)
    class Custom(Quantization):
        NAME = "custom"

        @staticmethod
        def factory_abs_to_concrete(abstract):
            return ("concrete", abstract)

    assert registry["custom"] is Custom and "unknown" not in registry
    assert framework.quantization("custom") is Custom
    assert framework.quantization("lsq").factory_abs_to_concrete(LSQ(framework, 8, 8, "bipolar")) is not None
    register_quantization_operator(framework)(LSQ)
    assert registry["lsq"] is LSQ
