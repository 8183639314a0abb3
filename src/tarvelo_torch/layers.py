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
    "BatchNorm1D", "BatchNorm2D", "BatchNorm3D", "Linear", "IdentityLayer", "UnknownLayer", "OwnParameters",
    "NATIVE_KINDS", "layer_class_for", "wrap",
]


# ---------------------------------------------------------------- tensors and arrays
# Element types numpy has no counterpart for are read as float32, which holds them exactly.
NUMPY_FLOATS = frozenset({torch.float16, torch.float32, torch.float64})


def to_numpy(tensor):
    """A numpy copy of a tensor: callers may change it in place without touching the layer."""
    return numpy_view(tensor).copy()


def numpy_view(tensor):
    """A read-only numpy array of ``tensor``'s values, with ``to_numpy``'s dtype and shape: the tensor's
    own memory (strides included) when numpy can hold it as it is, a CPU tensor of a numpy element
    type; else a converted copy (bfloat16 as float32, another device's tensor on the CPU)."""
    tensor = tensor.detach()
    if tensor.is_floating_point() and tensor.dtype not in NUMPY_FLOATS:
        tensor = tensor.float()
    array = tensor.cpu().numpy()
    array.flags.writeable = False
    return array


def to_tensor_like(value, like):
    """A new tensor holding a copy of ``value`` (any shape, any strides), with ``like``'s dtype and device."""
    if isinstance(value, torch.Tensor):
        return value.detach().to(dtype=like.dtype, device=like.device, copy=True)
    # torch cannot take a reversed view (negative strides): such a view is laid out anew first.
    return torch.tensor(np.asarray(value, order="C"), dtype=like.dtype, device=like.device)


def _describe(value):
    if isinstance(value, (np.ndarray, torch.Tensor)):
        return f"{type(value).__name__} of {value.dtype} with shape {tuple(value.shape)}"
    return f"{type(value).__name__} {value!r:.60}"


def checked_array(name, value, rank):
    """Returns ``value`` when it is a real numeric array of ``rank`` dimensions with finite entries,
    else raises TypeError / ValueError naming ``name``. The shape itself may change: pruning writes
    smaller weights on purpose."""
    if isinstance(value, torch.Tensor):
        kind = "complex" if value.is_complex() else ("bool" if value.dtype == torch.bool else "number")
        array = value
    else:
        try:
            array = np.asarray(value)
        except Exception as error:  # ragged nesting and the like
            raise TypeError(f"{name} must be a numeric array, got {_describe(value)}: {error}") from None
        kind = {"c": "complex", "b": "bool"}.get(array.dtype.kind,
                                                "number" if array.dtype.kind in "iuf" else "other")
    if value is None or kind == "other":
        raise TypeError(f"{name} must be a numeric array, got {_describe(value)}")
    if kind == "complex":
        raise TypeError(f"{name} must hold real numbers, got complex values ({_describe(value)}); "
                        f"the imaginary part would be lost")
    if kind == "bool":
        raise TypeError(f"{name} must hold numbers, got {_describe(value)}")
    if array.ndim != rank:
        raise ValueError(f"{name} must be an array of {rank} dimension{'s' if rank != 1 else ''}, "
                         f"got {_describe(value)}")
    finite = torch.isfinite(array).all() if isinstance(array, torch.Tensor) else np.isfinite(array).all()
    if not finite:
        raise ValueError(f"{name} must hold finite numbers, got NaN or infinite entries")
    return value


def _tied_slots(layer, parameter):
    """Other places of the model that hold ``parameter`` (weights shared between modules), as
    (module, name) pairs; a layer outside any model knows only its own module."""
    model = getattr(layer, "model", None)
    root = getattr(model, "native_model", None)
    if not isinstance(root, nn.Module):
        return []
    native = layer.native_layer
    return [(module, name) for module in root.modules() for name, p in module._parameters.items()
            if p is parameter and not (module is native)]


def replace_parameter(layer, name, value, like):
    """Sets a new leaf parameter (or None) on the layer's module: autograd never sees an in-place
    write. A parameter tied to other modules is replaced there too, so the tie holds; a write that
    would change the shape (or drop) a tied parameter is refused, as the other modules could not
    follow."""
    module = layer.native_layer
    old = getattr(module, name)
    tied = _tied_slots(layer, old) if old is not None else []
    if tied and (value is None or tuple(np.shape(value)) != tuple(old.shape)):
        where = ", ".join(f"{type(m).__name__}.{n}" for m, n in tied)
        raise ValueError(f"{name} of {type(module).__name__} is shared with {where}; it can be rewritten "
                         f"only with the same shape {tuple(old.shape)}, got "
                         f"{'None' if value is None else tuple(np.shape(value))}")
    if value is None:
        setattr(module, name, None)
        return
    requires_grad = like.requires_grad if isinstance(like, nn.Parameter) else True
    new = nn.Parameter(to_tensor_like(value, like), requires_grad=requires_grad)
    setattr(module, name, new)
    for other, other_name in tied:
        setattr(other, other_name, new)
    # What the model holds over the old one's memory (a hook's view of a weight a fusion rewrites): the
    # new one's view where it holds the same values, else noted.
    follow = getattr(getattr(layer, "model", None), "follow_tensor", None)
    if old is not None and follow is not None:
        follow(layer, name, old, new)


# ---------------------------------------------------------------- settings
def native_scalar(value):
    """numpy scalars as the Python numbers torch keeps in its modules; anything else unchanged (the
    engine's kinds check the settings' values)."""
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, np.floating):
        return float(value)
    return value


class _NativeSettings:
    """Settings given to build() and to the setters, converted for torch."""

    @classmethod
    def _native_setting(cls, name, value):
        return native_scalar(value)

    @classmethod
    def _build_native(cls, **kwargs):
        for name, value in kwargs.items():
            kwargs[name] = cls._native_setting(name, value)
        return super()._build_native(**kwargs)

    def _set_native_x(self, name, value):
        super()._set_native_x(name, type(self)._native_setting(name, value))


# ---------------------------------------------------------------- shared members
class _WeightsBias(_NativeSettings):
    """weights, bias, to_cpu and a cheap parameter count, over a torch module with ``weight``/``bias``."""

    @property
    def weights(self):
        return to_numpy(self.native_layer.weight)

    @weights.setter
    def weights(self, value):
        native = self.native_layer
        checked_array("weights", value, native.weight.dim())
        replace_parameter(self, "weight", value, native.weight)
        self._follow_weight_shape(tuple(native.weight.shape))

    def _follow_weight_shape(self, shape):
        """Keeps the module's shape attributes in step with weights of a new shape."""

    @property
    def bias(self):
        bias = self.native_layer.bias
        return None if bias is None else to_numpy(bias)

    @bias.setter
    def bias(self, value):
        native = self.native_layer
        if value is not None:
            checked_array("bias", value, 1)
        replace_parameter(self, "bias", value, native.bias if native.bias is not None else native.weight)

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
    entries = tuple(value) if isinstance(value, (tuple, list)) else (value,) * dim
    if len(entries) != dim:
        raise ValueError(f"{name} needs {dim} entries, one per spatial dimension; got {value!r}")
    if any(isinstance(v, (bool, np.bool_)) for v in entries):
        raise TypeError(f"{name} must be an int or a tuple of ints, got {_describe(value)}")
    try:
        return tuple(operator.index(v) for v in entries)
    except TypeError:
        raise TypeError(f"{name} must be an int or a tuple of ints, got {_describe(value)}") from None


class _Convolution(_WeightsBias):
    """Members common to torch's forward and transposed convolutions."""

    @classmethod
    def _native_setting(cls, name, value):
        # torch keeps a spatial setting with the wrong number of entries and fails only in forward.
        if name in TUPLE_ATTRIBUTES:
            return as_dim_tuple(name, value, cls.DIM)
        return super()._native_setting(name, value)

    def _get_native_x(self, name):
        value = super()._get_native_x(name)
        return as_dim_tuple(name, value, self.DIM) if name in TUPLE_ATTRIBUTES else value

    def _set_native_x(self, name, value):
        super()._set_native_x(name, value)
        if name == "padding":
            self._sync_padding()

    def _sync_padding(self):
        # torch derives this from padding at construction; non-zero padding modes read it in forward.
        native = self.native_layer
        if hasattr(native, "_reversed_padding_repeated_twice") and not isinstance(native.padding, str):
            native._reversed_padding_repeated_twice = tuple(p for p in reversed(native.padding) for _ in (0, 1))

    def _follow_weight_shape(self, shape):
        # Forward weights are (out, in / groups, kernel...).
        native = self.native_layer
        native.out_channels, native.in_channels = shape[0], shape[1] * native.groups
        native.kernel_size = shape[2:]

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

    def _follow_weight_shape(self, shape):
        # Transposed weights are (in, out / groups, kernel...).
        native = self.native_layer
        native.in_channels, native.out_channels = shape[0], shape[1] * native.groups
        native.kernel_size = shape[2:]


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
    def _follow_weight_shape(self, shape):
        self.native_layer.num_features = shape[0]

    def _running(self, name):
        value = getattr(self.native_layer, name)
        return None if value is None else to_numpy(value)

    def _set_running(self, name, value):
        if value is not None:
            checked_array(name, value, 1)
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

    def _follow_weight_shape(self, shape):
        self.native_layer.out_features, self.native_layer.in_features = shape


@tessel.define_abstract_properties
class IdentityLayer(tessel.IdentityLayer):
    native_layer_cls = nn.Identity
    native_map = {}


class UnknownLayer(tessel.UnknownLayer):
    """Any torch module that no other class describes; carried as it is, and counted."""

    @property
    def num_parameters(self):
        native = self.native_layer
        return sum(p.numel() for p in native.parameters()) if isinstance(native, nn.Module) else 0


class OwnParameters(UnknownLayer):
    """The parameters a module with submodules holds itself (a class token, a learned scale). Its
    native layer is that module; only the module's own parameters count here, its submodules are
    layers of their own."""

    # Not a layer of the model: listings of its layer kinds leave it out.
    own_parameters = True

    def __init__(self, native_layer, info=None):
        super().__init__(native_layer, info if info is not None else f"own parameters of {type(native_layer).__name__}")

    @property
    def num_parameters(self):
        return sum(p.numel() for p in self.native_layer.parameters(recurse=False))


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
