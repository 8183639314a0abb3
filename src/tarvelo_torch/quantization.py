"""Learned step size quantization (LSQ) for torch 2-D convolutions and linear layers: the quantized
modules, their layer classes and export stub, and the adaptor entry that turns the engine's abstract
"lsq" operator into the concrete primitive.

Weights and the layer's input activations are fake-quantized in the forward pass,
``round(clamp(x / s, Qn, Qp)) * s``, with a straight-through estimator for the rounding and the step
sizes ``s`` as trainable parameters whose gradient is scaled by ``1 / sqrt(N * Qp)``.
"""
import math
from typing import List, Optional, Tuple

import torch
from torch import nn

import tarvelo.framework.tessel as tessel

from . import layers
from .copying import SharedObjects, copy_sharing
from .replacing import copy_hooks, follow

__all__ = ["LSQConv2d", "LSQLinear", "QuantizedConvolution2D", "QuantizedLinear", "LSQStub", "TorchLSQ", "LSQEntry", "QuantizationMethods"]

POLARITIES = ("bipolar", "unipolar")
ACT_POLARITIES = ("bipolar", "unipolar", "inferred")


def quant_range(bits: int, signed: bool) -> Tuple[int, int]:
    """(Qn, Qp): the integer levels of a signed (bipolar) or unsigned (unipolar) code of ``bits`` bits."""
    # Typed and shifted, so that a scripted model computes the same integers.
    if signed:
        return -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    return 0, (1 << bits) - 1


def _round_ste(x: torch.Tensor) -> torch.Tensor:
    return (x.round() - x).detach() + x


def _grad_scale(x: torch.Tensor, scale: float) -> torch.Tensor:
    # Forward value x to the last bit (y - y.detach() is 0), gradient scaled: keeps the step's update
    # in proportion to the weights'. A step a float32 unit off would round a value on a rounding
    # boundary otherwise than inference and the exported files do.
    y = x * scale
    return x.detach() + (y - y.detach())


def lsq_quantize(x: torch.Tensor, step: torch.Tensor, qn: int, qp: int) -> torch.Tensor:
    """Fake-quantizes ``x`` with step ``step`` (broadcast against ``x``) to the levels [qn, qp]."""
    if not (torch.is_grad_enabled() and (x.requires_grad or step.requires_grad)):
        # Inference computes the plain formula; the training form below gives the same values to the
        # last bit (the straight-through terms only shape gradients), so a model called with
        # gradients on computes what its exported files compute.
        return torch.round(torch.clamp(x / step, qn, qp)) * step
    g = 1.0 / math.sqrt(x.numel() / max(step.numel(), 1) * max(qp, 1))
    s = _grad_scale(step, g)
    return _round_ste(torch.clamp(x / s, qn, qp)) * s


def lsq_initial_step(x: torch.Tensor, qp: int, dims: Optional[List[int]] = None) -> torch.Tensor:
    """The LSQ starting step, 2 * mean|x| / sqrt(Qp) (per row of ``dims`` when given)."""
    magnitude = x.detach().abs()
    mean = magnitude.mean() if dims is None else magnitude.mean(dim=dims, keepdim=True)
    return (2 * mean / math.sqrt(max(qp, 1))).clamp_min(1e-8)


class _LSQ:
    """The LSQ state and arithmetic shared by the quantized torch layers. A subclass also derives from
    the torch layer it quantizes, calls ``_setup_lsq`` after that layer's constructor and computes
    with ``quantize_input`` and ``quantized_weight``.

    ``quant_init`` true takes the activation step from the statistics of the first batch the layer
    sees; false starts it at the LSQ rule for inputs of unit mean magnitude. The weight step always
    starts from the weights. "inferred" activation polarity is decided on the first batch: unipolar
    when it holds no negative value, else bipolar.
    """

    def _setup_lsq(self, out_size, wbits, abits, polarity, channel_quant, act_polarity, quant_init):
        if polarity not in POLARITIES:
            raise ValueError(f"polarity must be one of {POLARITIES}, got {polarity!r}")
        if act_polarity not in ACT_POLARITIES:
            raise ValueError(f"act_polarity must be one of {ACT_POLARITIES}, got {act_polarity!r}")
        for name, bits in (("wbits", wbits), ("abits", abits)):
            if not isinstance(bits, int) or isinstance(bits, bool) or not 2 <= bits <= 16:
                raise ValueError(f"{name} must be an int from 2 to 16, got {bits!r}")
        self.wbits, self.abits = wbits, abits
        self.polarity, self.act_polarity = polarity, act_polarity
        self.channel_quant, self.quant_init = bool(channel_quant), bool(quant_init)
        # One step per output row, broadcast over the rest of the weight.
        step_shape = (out_size,) + (1,) * (self.weight.dim() - 1) if self.channel_quant else ()
        self.weight_step = nn.Parameter(torch.ones(step_shape))
        self.act_step = nn.Parameter(torch.ones(()))
        # -1 until the first batch decides an "inferred" polarity; 1 signed, 0 unsigned.
        signed = {"bipolar": 1, "unipolar": 0, "inferred": -1}[act_polarity]
        self.register_buffer("act_signed", torch.tensor(signed, dtype=torch.int8))
        self.register_buffer("act_ready", torch.tensor(False))
        self.reset_weight_step()

    def _take_parameters(self, source):
        """Takes ``source``'s weights, bias, dtype and device; the weight step starts anew from them."""
        self.to(device=source.weight.device, dtype=source.weight.dtype)
        with torch.no_grad():
            self.weight.copy_(source.weight)
            if source.bias is not None:
                self.bias.copy_(source.bias)
        self.reset_weight_step()
        return self

    # ---------------------------------------------------------------- ranges and steps
    @property
    def weight_range(self):
        return quant_range(self.wbits, self.polarity == "bipolar")

    @property
    def act_range(self):
        return quant_range(self.abits, bool(self.act_signed.item() != 0))

    def reset_weight_step(self):
        dims = list(range(1, self.weight.dim())) if self.channel_quant else None
        with torch.no_grad():
            self.weight_step.copy_(lsq_initial_step(self.weight, self.weight_range[1], dims).reshape(
                self.weight_step.shape))

    def _init_activations(self, x):
        with torch.no_grad():
            if self.act_signed.item() < 0:
                self.act_signed.fill_(1 if bool((x < 0).any()) else 0)
            qp = self.act_range[1]
            if self.quant_init:
                step = lsq_initial_step(x, qp)
            else:
                step = torch.tensor(2.0 / math.sqrt(qp))
            self.act_step.copy_(step)
            self.act_ready.fill_(True)

    # ---------------------------------------------------------------- forward
    def quantized_weight(self):
        qn, qp = self.weight_range
        return lsq_quantize(self.weight, self.weight_step, qn, qp)

    def quantize_input(self, x):
        if not bool(self.act_ready):
            self._init_activations(x)
        qn, qp = self.act_range
        return lsq_quantize(x, self.act_step, qn, qp)

    def prepare_for_export(self):
        """Writes the quantized weights into ``weight``: an exporter that reads the plain weights
        then sees the values the layer computes with (quantizing them again changes nothing)."""
        with torch.no_grad():
            self.weight.copy_(self.quantized_weight())

    def extra_repr(self):
        return (f"{super().extra_repr()}, wbits={self.wbits}, abits={self.abits}, polarity={self.polarity}, "
                f"act_polarity={self.act_polarity}, channel_quant={self.channel_quant}")


class LSQConv2d(_LSQ, nn.Conv2d):
    """A ``Conv2d`` that quantizes its weights and its input with learned step sizes."""

    def __init__(self, in_channels, out_channels, kernel_size, stride=1, padding=0, dilation=1, groups=1,
                 bias=True, wbits=8, abits=8, polarity="bipolar", channel_quant=False, act_polarity="bipolar",
                 quant_init=False):
        super().__init__(in_channels, out_channels, kernel_size, stride, padding, dilation, groups, bias)
        self._setup_lsq(out_channels, wbits, abits, polarity, channel_quant, act_polarity, quant_init)

    @classmethod
    def from_conv(cls, conv, **settings):
        """A quantized copy of ``conv`` (same shapes, weights, bias, dtype and device)."""
        new = cls(conv.in_channels, conv.out_channels, conv.kernel_size, conv.stride, conv.padding, conv.dilation,
                  conv.groups, conv.bias is not None, **settings)
        return new._take_parameters(conv)

    def forward(self, x):
        return self._conv_forward(self.quantize_input(x), self.quantized_weight(), self.bias)

    def shape_description(self):
        return {"in_channels": self.in_channels, "out_channels": self.out_channels,
                "kernels": tuple(self.kernel_size)}


class LSQLinear(_LSQ, nn.Linear):
    """A ``Linear`` that quantizes its weights and its input with learned step sizes."""

    def __init__(self, in_features, out_features, bias=True, wbits=8, abits=8, polarity="bipolar",
                 channel_quant=False, act_polarity="bipolar", quant_init=False):
        super().__init__(in_features, out_features, bias)
        self._setup_lsq(out_features, wbits, abits, polarity, channel_quant, act_polarity, quant_init)

    @classmethod
    def from_linear(cls, linear, **settings):
        """A quantized copy of ``linear`` (same shapes, weights, bias, dtype and device)."""
        new = cls(linear.in_features, linear.out_features, linear.bias is not None, **settings)
        return new._take_parameters(linear)

    def forward(self, x):
        return nn.functional.linear(self.quantize_input(x), self.quantized_weight(), self.bias)

    def shape_description(self):
        # The convolution's keys, so a reader of the export needs one schema; no spatial kernel.
        return {"in_channels": self.in_features, "out_channels": self.out_features, "kernels": ()}


class LSQStub(tessel.QuantizationStub):
    """What the engine and the exporters know of an LSQ layer."""

    def __init__(self, layer, name="lsq"):
        super().__init__(layer, name)

    @property
    def _native(self):
        return self._layer.native_layer

    def prepare_for_export(self):
        self._native.prepare_for_export()

    @property
    def weights_nbits(self):
        return self._native.wbits

    @property
    def activations_nbits(self):
        return self._native.abits

    def zorv_format(self):
        native = self._native
        return {
            "layer_type": type(native).__name__,
            **native.shape_description(),
            "quant_a_bits": native.abits,
            "quant_w_bits": native.wbits,
            "quant_type": "lsq",
            "weight_polarity": native.polarity,
            "act_polarity": "bipolar" if int(native.act_signed) == 1 else
                            ("unipolar" if int(native.act_signed) == 0 else "inferred"),
            "weight_step": layers.to_numpy(native.weight_step),
            "act_step": float(native.act_step.detach()),
        }


@tessel.define_abstract_properties
class QuantizedConvolution2D(layers.Convolution2D):
    """A two-dimensional convolution quantized with LSQ."""

    native_layer_cls = LSQConv2d

    def __quantized__(self):
        return LSQStub(self)


@tessel.define_abstract_properties
class QuantizedLinear(layers.Linear):
    """A fully connected layer quantized with LSQ."""

    native_layer_cls = LSQLinear

    def __quantized__(self):
        return LSQStub(self)


# Parsing a model that already holds LSQ layers finds them as quantized layers.
layers.NATIVE_KINDS[LSQConv2d] = QuantizedConvolution2D
layers.NATIVE_KINDS[LSQLinear] = QuantizedLinear

# Exact torch class -> (layer class, quantized copy); an LSQ layer is quantized again from its float
# weights with the new settings. Subclasses are not taken: their forward may compute something else.
_QUANTIZABLE = {
    nn.Conv2d: (QuantizedConvolution2D, LSQConv2d.from_conv),
    LSQConv2d: (QuantizedConvolution2D, LSQConv2d.from_conv),
    nn.Linear: (QuantizedLinear, LSQLinear.from_linear),
    LSQLinear: (QuantizedLinear, LSQLinear.from_linear),
}


class TorchLSQ:
    """The concrete "lsq" primitive: replaces a 2-D convolution or a linear layer by its LSQ-quantized
    copy."""

    def __init__(self, abstract):
        self.settings = dict(wbits=abstract.wbits, abits=abstract.abits, polarity=abstract.polarity,
                             channel_quant=abstract.channel_quant, act_polarity=abstract.act_polarity,
                             quant_init=abstract.quant_init)
        self.dryrun = getattr(abstract, "dryrun", False)

    def transform_layer(self, layer):
        native = layer.native_layer
        if type(native) not in _QUANTIZABLE:
            raise TypeError(f"LSQ quantizes plain 2-D convolutions and linear layers, got {type(native).__name__}")
        kind, quantized_copy = _QUANTIZABLE[type(native)]
        return [kind(quantized_copy(native, **self.settings))], None


class LSQEntry:
    """The adaptor's side of the "lsq" operator."""

    @staticmethod
    def factory_abs_to_concrete(abstract):
        return TorchLSQ(abstract)


class QuantizationMethods:
    """The quantization members of the torch adaptor."""

    _BUILT_IN = {"lsq": LSQEntry}

    def register_quantization_method(self, cls):
        """Records a quantization operator class under its NAME. A class of a name the adaptor does
        not implement must offer ``factory_abs_to_concrete`` itself."""
        name = cls.NAME
        if name not in self._BUILT_IN and not callable(getattr(cls, "factory_abs_to_concrete", None)):
            raise NotImplementedError(f"the torch adaptor has no implementation of quantization method {name!r}; "
                                      f"give {cls.__name__} a factory_abs_to_concrete")
        self.__dict__.setdefault("_quantization_methods", {})[name] = cls

    def quantization(self, name):
        """The adaptor entry of quantization operator ``name`` (its ``factory_abs_to_concrete``
        builds the concrete primitive)."""
        if name in self._BUILT_IN:
            return self._BUILT_IN[name]
        registered = self.__dict__.get("_quantization_methods", {})
        if name in registered:
            return registered[name]
        raise NotImplementedError(f"the torch adaptor has no quantization method {name!r}")




# ---------------------------------------------------------------- export form
# Code ranges that an onnx QuantizeLinear/DequantizeLinear pair holds: int8, uint8, and the 7-bit
# unsigned range the exporter writes as uint8 with a clip.
QDQ_RANGES = ((-128, 127), (0, 255), (0, 127))


class _FakeQuant(nn.Module):
    """``round(clamp(x / step, qn, qp)) * step`` with frozen steps. With ``qdq`` and a code range of
    ``QDQ_RANGES`` it is written with torch's fake-quantize operators, which the tracing onnx exporter
    turns into a QuantizeLinear/DequantizeLinear pair; otherwise, and under torch.export, with the
    plain arithmetic. torch.export cannot trace those operators at a dynamic size, and a pair written
    from the quantize operators it can trace (``torch.ops.quantized_decomposed``) is fused by
    onnxruntime into integer kernels whose outputs differ from the module's on many samples (measured
    on 8-bit layers: ten times the export check's tolerance on a third of them)."""

    def __init__(self, step, qn, qp, axis=None, qdq=True):
        super().__init__()
        self.qn, self.qp, self.axis = int(qn), int(qp), axis
        step = step.detach().clone().float()
        self.register_buffer("step", step.reshape(-1) if axis is not None else step.reshape(()))
        self.register_buffer("zero_point", torch.zeros(self.step.shape, dtype=torch.int32, device=self.step.device))
        self.qdq = bool(qdq) and (self.qn, self.qp) in QDQ_RANGES

    def forward(self, x):
        if self.qdq and x.dtype == torch.float32 and not torch.compiler.is_exporting():
            if self.axis is None:
                return torch.fake_quantize_per_tensor_affine(x, self.step, self.zero_point, self.qn, self.qp)
            return torch.fake_quantize_per_channel_affine(x, self.step, self.zero_point, self.axis, self.qn, self.qp)
        step = self.step.to(x.dtype)
        if self.axis is not None:
            step = step.reshape((-1,) + (1,) * (x.dim() - 1 - self.axis))
        return torch.round(torch.clamp(x / step, self.qn, self.qp)) * step


class _ExportedLSQ(nn.Module):
    """An LSQ layer at inference, frozen: the plain layer with its float weights, computed on
    fake-quantized inputs and weights. What exporters trace in place of the training module."""

    def __init__(self, lsq, qdq=True):
        super().__init__()
        if not bool(lsq.act_ready):
            raise ValueError(f"the LSQ layer {lsq!r} has not seen any input yet, so its activation step is "
                             "unset; run the model on a batch before exporting it")
        weight = lsq.weight
        if isinstance(lsq, nn.Conv2d):
            plain = nn.Conv2d(lsq.in_channels, lsq.out_channels, lsq.kernel_size, lsq.stride, lsq.padding,
                              lsq.dilation, lsq.groups, lsq.bias is not None, lsq.padding_mode,
                              device=weight.device, dtype=weight.dtype)
        else:
            plain = nn.Linear(lsq.in_features, lsq.out_features, lsq.bias is not None, device=weight.device,
                              dtype=weight.dtype)
        with torch.no_grad():
            plain.weight.copy_(weight)
            if lsq.bias is not None:
                plain.bias.copy_(lsq.bias)
        self.layer = plain
        self.act = _FakeQuant(lsq.act_step, *lsq.act_range, qdq=qdq)
        self.weight_quant = _FakeQuant(lsq.weight_step, *lsq.weight_range, axis=0 if lsq.channel_quant else None,
                                       qdq=qdq)

    def forward(self, x):
        weight = self.weight_quant(self.layer.weight)
        if isinstance(self.layer, nn.Conv2d):
            return self.layer._conv_forward(self.act(x), weight, self.layer.bias)
        return nn.functional.linear(self.act(x), weight, self.layer.bias)


def weight_widths(native):
    """{id(weight): bits} of the LSQ layers of ``native``: the width each of these weights takes once
    deployed, where the training module holds it as floats."""
    return {id(m.weight): m.wbits for m in native.modules() if isinstance(m, _LSQ)}


def step_sizes(native):
    """{id(step)} of the learned step sizes of the LSQ layers of ``native``: the quantizers' scales,
    trained beside the weights but no weights of the network."""
    return {id(step) for m in native.modules() if isinstance(m, _LSQ) for step in (m.weight_step, m.act_step)}


def holds_lsq(native):
    """Whether the torch module ``native`` holds an LSQ layer (or is one)."""
    return any(isinstance(m, _LSQ) for m in native.modules())


def export_twin(new):
    """The module an export traces in the place of the replacement ``new`` when it is another one (an
    LSQ layer's export stub), made from ``new`` as it is; None when the export traces ``new`` itself."""
    if not holds_lsq(new):
        return None
    try:
        return export_form(new, qdq=False)
    except ValueError:  # a layer the forward never ran: its steps are unset
        return None


def export_form(native, qdq=True):
    """What an exporter should trace for ``native``: the model itself when it holds no LSQ layer,
    else an evaluation-mode copy whose LSQ layers are frozen inference layers (quantize/dequantize
    pairs where ``qdq`` allows it). A layer used at several places stays one layer, and whatever else
    reaches it (a dict, a closure, a weak reference: what a replacement follows, ``replacing.follow``)
    reaches its stub. What deepcopy refuses and is no state of the model (a lock, an open file) the copy
    shares with ``native``, as every copy the run makes does."""
    if not holds_lsq(native):
        return native
    if isinstance(native, _LSQ):
        return _ExportedLSQ(native, qdq).eval()
    shared = SharedObjects()
    clone = copy_sharing(native, {}, shared)
    frozen = {}  # id of an LSQ layer of the copy -> (that layer, its stub)

    def swap(module):
        for name, child in list(module.named_children()):
            if isinstance(child, _LSQ):
                if id(child) not in frozen:
                    frozen[id(child)] = (child, _ExportedLSQ(child, qdq))
                    # The caller's hooks computed in the returned model: the file computes them too.
                    copy_hooks(child, frozen[id(child)][1])
                setattr(module, name, frozen[id(child)][1])
            elif not isinstance(child, _ExportedLSQ):
                swap(child)

    swap(clone)
    # The model's forward may reach a layer other than through its module tree: the stub takes its place
    # there too, as the LSQ layer took the place of the layer it quantizes.
    follow(clone, list(frozen.values()), shared)
    return clone.eval()
