"""Concrete layer classes over ``torch.nn`` modules, one per engine layer kind.

Each class derives from the most specific engine kind, names the torch module class in
``native_layer_cls`` and maps the engine's names to torch's in ``native_map``; the decorator
``define_abstract_properties`` then writes the plain accessors. The map passes values unchanged, so
whatever torch needs converted (tuples, tensors, the ``bias`` keyword against the ``bias`` tensor) is
written here by hand.
"""
import operator

import numpy as np
import torch
from torch import nn

import tarvelo.framework.tessel as tessel

__all__ = [
    "Convolution1D", "Convolution2D", "Convolution3D",
    "ConvolutionTranspose1D", "ConvolutionTranspose2D", "ConvolutionTranspose3D",
    "BatchNorm1D", "BatchNorm2D", "BatchNorm3D", "Linear", "IdentityLayer", "UnknownLayer",
    "NATIVE_KINDS", "layer_class_for", "wrap",
]


# ---------------------------------------------------------------- tensors and arrays
def to_numpy(tensor):
    """A numpy copy of a tensor: callers may change it in place without touching the layer."""
    return tensor.detach().cpu().numpy().copy()


def to_tensor_like(value, like):
    """A new tensor holding a copy of ``value`` (any shape, any strides), with ``like``'s dtype and device."""
    if isinstance(value, torch.Tensor):
        return value.detach().to(dtype=like.dtype, device=like.device, copy=True)
    # torch cannot take a reversed view (negative strides): such a view is laid out anew first.
    return torch.tensor(np.asarray(value, order="C"), dtype=like.dtype, device=like.device)


def replace_parameter(module, name, value, like):
    """Sets a new leaf parameter (or None) on ``module``: autograd never sees an in-place write."""
    if value is None:
        setattr(module, name, None)
        return
    requires_grad = like.requires_grad if isinstance(like, nn.Parameter) else True
    setattr(module, name, nn.Parameter(to_tensor_like(value, like), requires_grad=requires_grad))


# ---------------------------------------------------------------- shared members
class _WeightsBias:
    """weights, bias, to_cpu and a cheap parameter count, over a torch module with ``weight``/``bias``."""

    @property
    def weights(self):
        return to_numpy(self.native_layer.weight)

    @weights.setter
    def weights(self, value):
        native = self.native_layer
        replace_parameter(native, "weight", value, native.weight)

    @property
    def bias(self):
        bias = self.native_layer.bias
        return None if bias is None else to_numpy(bias)

    @bias.setter
    def bias(self, value):
        native = self.native_layer
        replace_parameter(native, "bias", value, native.bias if native.bias is not None else native.weight)

    @property
    def num_parameters(self):
        """Weights and bias element count, read without copying the tensors."""
        native = self.native_layer
        return sum(p.numel() for p in (native.weight, native.bias) if p is not None)

    def to_cpu(self):
        self.native_layer.to("cpu")
        return self


def _per_row_norm(matrix, n):
    return to_numpy(torch.linalg.vector_norm(matrix.detach(), ord=n, dim=1))


# Attributes that torch keeps as one entry per spatial dimension.
TUPLE_ATTRIBUTES = frozenset({"kernel_size", "stride", "padding", "dilation"})


def as_dim_tuple(name, value, dim):
    """``value`` as a tuple of ``dim`` ints; an int stands for every dimension. Strings (torch's
    "same"/"valid" padding) pass unchanged."""
    if isinstance(value, str):
        return value
    if isinstance(value, (tuple, list)):
        entries = tuple(operator.index(v) for v in value)
    else:
        entries = (operator.index(value),) * dim
    if len(entries) != dim:
        raise ValueError(f"{name} needs {dim} entries, one per spatial dimension; got {value!r}")
    return entries


class _Convolution(_WeightsBias):
    """Members common to torch's forward and transposed convolutions."""

    @classmethod
    def _build_native(cls, **kwargs):
        # torch keeps a spatial setting with the wrong number of entries and fails only in forward.
        for name in TUPLE_ATTRIBUTES.intersection(kwargs):
            kwargs[name] = as_dim_tuple(name, kwargs[name], cls.DIM)
        return super()._build_native(**kwargs)

    def _get_native_x(self, name):
        value = super()._get_native_x(name)
        return as_dim_tuple(name, value, self.DIM) if name in TUPLE_ATTRIBUTES else value

    def _set_native_x(self, name, value):
        if name in TUPLE_ATTRIBUTES:
            value = as_dim_tuple(name, value, self.DIM)
        super()._set_native_x(name, value)
        if name == "padding":
            self._sync_padding()

    def _sync_padding(self):
        # torch derives this from padding at construction; non-zero padding modes read it in forward.
        native = self.native_layer
        if hasattr(native, "_reversed_padding_repeated_twice") and not isinstance(native.padding, str):
            native._reversed_padding_repeated_twice = tuple(p for p in reversed(native.padding) for _ in (0, 1))

    def _output_channel_rows(self):
        """The weights as a matrix with one row per output channel, in channel order."""
        return self.native_layer.weight.flatten(1)

    def norm(self, n):
        return _per_row_norm(self._output_channel_rows(), n)


class _TransposedConvolution(_Convolution):
    def _output_channel_rows(self):
        # Weights are (in, out / groups, k...): output channel g * (out / groups) + j is column j of
        # the rows of group g.
        weight = self.native_layer.weight
        groups = self.native_layer.groups
        in_per_group, out_per_group = weight.shape[0] // groups, weight.shape[1]
        grouped = weight.reshape(groups, in_per_group, out_per_group, -1).transpose(1, 2)
        return grouped.reshape(groups * out_per_group, -1)


CONVOLUTION_MAP = {
    "in_channels": "in_channels", "out_channels": "out_channels", "kernel_size": "kernel_size",
    "stride": "stride", "padding": "padding", "dilation": "dilation", "groups": "groups",
    # build-only: torch's keyword is a bool, its attribute the tensor that `bias` serves
    "use_bias": "bias",
}


@tessel.define_abstract_properties
class Convolution1D(_Convolution, tessel.Convolution1D):
    native_layer_cls = nn.Conv1d
    native_map = CONVOLUTION_MAP


@tessel.define_abstract_properties
class Convolution2D(_Convolution, tessel.Convolution2D):
    native_layer_cls = nn.Conv2d
    native_map = CONVOLUTION_MAP


@tessel.define_abstract_properties
class Convolution3D(_Convolution, tessel.Convolution3D):
    native_layer_cls = nn.Conv3d
    native_map = CONVOLUTION_MAP


@tessel.define_abstract_properties
class ConvolutionTranspose1D(_TransposedConvolution, tessel.ConvolutionTranspose1D):
    native_layer_cls = nn.ConvTranspose1d
    native_map = CONVOLUTION_MAP


@tessel.define_abstract_properties
class ConvolutionTranspose2D(_TransposedConvolution, tessel.ConvolutionTranspose2D):
    native_layer_cls = nn.ConvTranspose2d
    native_map = CONVOLUTION_MAP


@tessel.define_abstract_properties
class ConvolutionTranspose3D(_TransposedConvolution, tessel.ConvolutionTranspose3D):
    native_layer_cls = nn.ConvTranspose3d
    native_map = CONVOLUTION_MAP


# ---------------------------------------------------------------- batch norms
class _BatchNorm(_WeightsBias):
    def _running(self, name):
        value = getattr(self.native_layer, name)
        return None if value is None else to_numpy(value)

    def _set_running(self, name, value):
        current = getattr(self.native_layer, name)
        setattr(self.native_layer, name, None if value is None else to_tensor_like(value, current))

    @property
    def running_var(self):
        return self._running("running_var")

    @running_var.setter
    def running_var(self, value):
        self._set_running("running_var", value)

    @property
    def running_mean(self):
        return self._running("running_mean")

    @running_mean.setter
    def running_mean(self, value):
        self._set_running("running_mean", value)


BATCH_NORM_MAP = {"dimensions": "num_features", "eps": "eps"}


@tessel.define_abstract_properties
class BatchNorm1D(_BatchNorm, tessel.BatchNorm1D):
    native_layer_cls = nn.BatchNorm1d
    native_map = BATCH_NORM_MAP


@tessel.define_abstract_properties
class BatchNorm2D(_BatchNorm, tessel.BatchNorm2D):
    native_layer_cls = nn.BatchNorm2d
    native_map = BATCH_NORM_MAP


@tessel.define_abstract_properties
class BatchNorm3D(_BatchNorm, tessel.BatchNorm3D):
    native_layer_cls = nn.BatchNorm3d
    native_map = BATCH_NORM_MAP


# ---------------------------------------------------------------- linear, identity, unknown
@tessel.define_abstract_properties
class Linear(_WeightsBias, tessel.Linear):
    native_layer_cls = nn.Linear
    native_map = {"in_dimensions": "in_features", "out_dimensions": "out_features", "use_bias": "bias"}

    def norm(self, n):
        return _per_row_norm(self.native_layer.weight, n)


@tessel.define_abstract_properties
class IdentityLayer(tessel.IdentityLayer):
    native_layer_cls = nn.Identity
    native_map = {}


class UnknownLayer(tessel.UnknownLayer):
    """Any torch module that no other class describes."""


# ---------------------------------------------------------------- wrapping native modules
NATIVE_KINDS = {
    cls.native_layer_cls: cls
    for cls in (Convolution1D, Convolution2D, Convolution3D, ConvolutionTranspose1D, ConvolutionTranspose2D,
                ConvolutionTranspose3D, BatchNorm1D, BatchNorm2D, BatchNorm3D, Linear, IdentityLayer)
}


def _describable(module):
    """Whether the engine's kinds can describe the module faithfully. Layers rebuilt by the engine
    take only the kinds' keywords, so a torch setting outside them would silently change the model."""
    if isinstance(module, nn.modules.conv._ConvNd):
        if isinstance(module.padding, str) or module.padding_mode != "zeros":
            return False
        return not any(getattr(module, "output_padding", ()))
    if isinstance(module, nn.modules.batchnorm._BatchNorm):
        return module.affine and module.track_running_stats
    return True


def layer_class_for(module):
    """The layer class that wraps ``module``, else ``UnknownLayer``. The test is on the exact torch
    class: a subclass may compute something else in its forward, which a rebuilt layer would lose."""
    cls = NATIVE_KINDS.get(type(module))
    return cls if cls is not None and _describable(module) else UnknownLayer


def wrap(module):
    """A new layer object around ``module``."""
    return layer_class_for(module)(module)
