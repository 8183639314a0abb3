"""Torch model files: ONNX, TorchScript ("jit") and the plain state dict ("native").

Every ONNX and TorchScript file is run on a sample batch and compared with the PyTorch outputs
before it takes its final name, so a file that computes something else is never left behind.
"""
import contextlib
import dataclasses
import difflib
import inspect
import io
import itertools
import logging
import os
import re
import shutil
import tempfile
import time
import warnings
from collections.abc import Mapping

import numpy as np
import torch

from tarvelo import logdesk
from tarvelo.core import tools
from tarvelo.framework.export import EXPORT_FORMATS, export_format_entry
from tarvelo.texceptions import NotSupportedError, UnrecognizedInputError

from . import captured, decisions, quantization
from .inputs import as_inputs, positional, rebuilt, resized, split_batch, tensors, to_device
from .memory import weigh_named
from .modes import evaluation
from .rounding import random_states_kept

__all__ = ["ExportMismatchError", "check_save_options", "save_framework_format", "sample_inputs"]

logger = logdesk.getLogger(__name__)

# Keywords of torch.onnx.export that export options may set (top-level "onnx_" settings end up here).
ONNX_EXPORT_OPTIONS = ("opset_version", "input_names", "output_names", "external_data", "export_params",
                       "do_constant_folding", "keep_initializers_as_inputs", "optimize", "dynamo",
                       "dynamic_axes", "dynamic_shapes")
# The caller's own choice of dynamic axes, which replaces the engine's.
OWN_DYNAMIC = ("dynamic_axes", "dynamic_shapes")
# Options the conductor passes to every format; they only matter to some.
IGNORED_QUIETLY = ("batch_size", "device", "dataloader", "precision", "simplify_model", "resolutions",
                   "dynamic_input")

RTOL = 1e-3
ATOL = 1e-4
# A quantized model's onnx file is checked on this many more inputs, and may differ beyond the
# tolerance on this share of the samples checked (see ``_Agreement``): measured on 2-bit ResNets,
# about 1 sample in 100 to 400.
QUANTIZED_CHECK_SAMPLES = 64
QUANTIZED_OFF_SHARE = 1 / 8
# Two runtimes round a half-precision model's every intermediate result on their own; measured on
# float16 CNNs, torch and onnxruntime differ by up to 1.5 units of the format's resolution at the
# outputs' magnitude. A file that computes something else differs by the magnitude itself.
HALF_RTOL_UNITS = 16


class ExportMismatchError(RuntimeError):
    """An exported file computes something else than the model it was made from."""


# ---------------------------------------------------------------- entry point
def save_framework_format(model, fmt, path, **options):
    """Writes the engine ``model`` (a ``TorchModel``) as ``fmt`` at ``path`` and returns 0. ``Model.save_as``
    judged the options before anything was written (``check_save_options``)."""
    _check_format(fmt)
    if fmt not in WRITERS:
        raise NotSupportedError(f"the export format {fmt!r} has a writer of its own in the engine's registry; "
                                "the PyTorch adaptor does not write it")
    return WRITERS[fmt](model, path, **options)


def _check_format(fmt):
    """Refuses a name the engine's format registry does not hold, and a format left to the adaptor
    (no writer of its own there) that this adaptor cannot write."""
    entry = export_format_entry(fmt)
    if entry is None:
        # What save_as writes for a torch model: this adaptor's formats and the engine's own ("zorv", "pkl").
        written = list(WRITERS) + [name for name, known in EXPORT_FORMATS.items()
                                   if known.writer is not None and name not in WRITERS]
        close = difflib.get_close_matches(str(fmt).lower(), written, n=1)  # the names are lower case
        hint = f" (did you mean {close[0]!r}?)" if close else ""
        raise NotSupportedError(f"unknown export format {fmt!r}{hint}; a torch model is written as "
                                + ", ".join(repr(f) for f in written))
    if entry.writer is None and fmt not in WRITERS:
        raise NotSupportedError(REFUSED.get(fmt, f"the PyTorch adaptor cannot write the export format {fmt!r}"))


def _ignore(options, fmt, used=()):
    for key in options:
        if key not in used and key not in IGNORED_QUIETLY:
            logger.debug("Export option '%s' does not apply to the format '%s'", key, fmt)


# ---------------------------------------------------------------- sample data
def torch_device(device):
    """The torch device of an engine ``Device`` member, a text or a torch device."""
    value = getattr(device, "value", device)
    if value is None:
        return torch.device("cpu")
    return torch.device("cuda" if value == "gpu" else value)


# The samples an onnx file with a dynamic batch axis is checked on beside its traced batch (at another batch
# size, at other input sizes), at most.
FEW_CHECKED = 2
# The setting an export's sample batch is sized by, and the batch in a refusal's words.
EXPORT_BATCH = "export.kwargs.batch_size"
EXPORT_BATCH_WORDS = "the exports' sample batch of that many samples"


def sample_inputs(dataloader, batch_size=1):
    """Model inputs for ``batch_size`` samples from ``dataloader``: the first batch of any iterable of
    ``(inputs, targets)`` batches (or of an object whose ``dataloader`` attribute is one), the inputs
    themselves (a tensor, a tuple or a dict of tensors), or, for an object with a ``forward_pass`` that
    gives no batches to iterate, the forward pass's made-up inputs. A ``TorchDataSplit`` is such an
    object (its ``dataloader`` is a method): its exports are checked on made-up inputs shaped like its
    first batch (normal values for float inputs, integer inputs drawn from that batch), or on that batch
    itself once its forward pass has switched to real batches. A batch smaller than ``batch_size`` is
    repeated."""
    if dataloader is None:
        raise ValueError("this export needs a 'dataloader' to take a sample batch from")
    if isinstance(dataloader, (torch.Tensor, tuple, dict)):
        inputs = as_inputs(dataloader)
    else:
        forward_pass = getattr(dataloader, "forward_pass", None)
        source = getattr(dataloader, "dataloader", dataloader)
        get_inputs = getattr(forward_pass, "get_inputs", lambda batch: split_batch(batch)[0])
        try:
            batches = iter(source)
        except TypeError:
            if forward_pass is None:
                raise TypeError(f"cannot take a sample batch from {type(dataloader).__name__}: it is not iterable "
                                "and has no 'forward_pass'") from None
            return forward_pass.create_random_model_inputs(batch_size)
        try:
            inputs = get_inputs(next(batches))
        except StopIteration:
            raise ValueError("the export's 'dataloader' yields no batch") from None
        except UnrecognizedInputError:
            # Batches of another layout: the forward pass still knows the model's inputs.
            if not hasattr(forward_pass, "create_random_model_inputs"):
                raise
            return forward_pass.create_random_model_inputs(batch_size)
    return resized(inputs, batch_size)


def _as_tuple(inputs):
    return inputs if isinstance(inputs, tuple) else (inputs,)


def _output_leaves(outputs):
    """The tensors of a model's outputs in the order the exporters write them. A record of outputs (a
    dict, a dataclass, a dict-and-dataclass record as transformers' ModelOutput) gives its fields in
    order, whether or not it is registered with torch's pytree; an empty field (None) is no output."""
    if isinstance(outputs, torch.Tensor):
        return [outputs]
    if isinstance(outputs, Mapping):
        parts = list(outputs.values())
    elif dataclasses.is_dataclass(outputs) and not isinstance(outputs, type):
        parts = [getattr(outputs, field.name) for field in dataclasses.fields(outputs)]
    elif isinstance(outputs, (tuple, list)):
        parts = list(outputs)
    else:
        return [t for t in torch.utils._pytree.tree_leaves(outputs) if isinstance(t, torch.Tensor)]
    return [t for part in parts for t in _output_leaves(part)]


def _output_arrays(outputs):
    leaves = _output_leaves(outputs)
    # numpy has no bfloat16: float32 holds every bfloat16 value exactly.
    return [(t.detach().cpu().float() if t.dtype == torch.bfloat16 else t.detach().cpu()).numpy()
            for t in leaves if isinstance(t, torch.Tensor)]


def _rtol(native, outputs):
    """The relative tolerance of an export check: ``RTOL``, or a few units of the resolution of the
    coarsest floating type the model computes in (its weights' or its outputs') when that is coarser
    than float32."""
    tensors = itertools.chain(native.parameters(), native.buffers(), _output_leaves(outputs))
    return _rtol_of({t.dtype for t in tensors if isinstance(t, torch.Tensor)}, RTOL)


def _rtol_of(dtypes, base):
    """``base``, or a few units of the resolution of the coarsest floating type among ``dtypes`` when that
    is coarser than float32."""
    eps = max((torch.finfo(d).eps for d in dtypes if d.is_floating_point or d.is_complex), default=0.0)
    return base if eps <= torch.finfo(torch.float32).eps else max(base, HALF_RTOL_UNITS * eps)


def _model_device(native, device):
    parameter = next(native.parameters(), None)
    return parameter.device if parameter is not None else torch_device(device)


def _by_position(native, inputs):
    # The exporters take positional inputs: keyword inputs are placed by the forward's signature.
    return positional(native, inputs) if isinstance(inputs, dict) else inputs


def _compare(expected, actual, what, rtol, source):
    """Raises where the outputs ``actual`` of a file are not PyTorch's ``expected``: a float output beyond
    ``rtol`` of its largest magnitude, an integer or boolean one, at a value that neither a tie nor float
    rounding of PyTorch's own computation leaves free (``_compare_counted``; ``source``: the module and
    positional inputs that gave ``expected``). A float value taken at an index such a tie left free (a box's
    size at a top-k centre) may be any of those it could be taken from."""
    _compare_forms(expected, actual, what)
    judge = _Judge(source, expected, rtol)
    for i, (e, a) in enumerate(zip(expected, actual)):
        if _counted(e):
            continue
        difference, tolerance = _float_difference(e, a, rtol)
        if difference <= tolerance:
            continue
        followed = judge.followed()
        if followed is not None:
            unexplained = followed.unexplained_floats(i, e, a, tolerance)
            if not unexplained.any():
                logger.debug("%s: output %d differs from PyTorch beyond the tolerance only at values taken where a "
                             "tie or float rounding leaves the choice free (up to %.3g)", what, i, difference)
                continue
            difference = float(np.abs(e.astype(np.float64) - a.astype(np.float64))[unexplained].max())
        # NaN fails too
        raise ExportMismatchError(f"{what}: output {i} differs from PyTorch by up to {difference:.3g} "
                                  f"(tolerance {tolerance:.3g})")
    _compare_counted(expected, actual, what, rtol, source, judge)


class _Judge:
    """The forward of ``source`` followed operation by operation (``_followed``), once, when first asked."""

    def __init__(self, source, expected, rtol):
        self.source, self.expected, self.rtol = source, expected, rtol
        self._made = None

    def followed(self):
        if self._made is None:
            self._made = _followed(self.source, self.expected, self.rtol)
        return self._made[0]

    def untold(self):
        self.followed()
        return self._made[1]


def _float_difference(expected, actual, rtol):
    """The largest difference of a float output from PyTorch's, and the tolerance at its magnitude."""
    tolerance = ATOL + rtol * float(np.abs(expected).max(initial=0.0))
    return float(np.abs(expected.astype(np.float64) - actual.astype(np.float64)).max(initial=0.0)), tolerance


def _counted(output):
    """Whether an output (an array) holds integers or booleans: a share of its magnitude says nothing there
    (an index off by one is another position), so its values that differ are counted."""
    return output.dtype.kind in "biu"


# Integers and booleans made from floats (top-k indices, an argmax, a mask) flip where a float lies within
# rounding of a boundary, and another runtime orders tied values as its own kernels do: over a heatmap whose
# scores a ReLU leaves at exactly 0, onnxruntime's top-200 indices differ from torch's at most places, each
# pointing at a score equal to the one torch's points at. A count of what moving the weights changes missed
# such ties (an exact zero or a constant does not move) and, over ties, allowed most values of any file; the
# file's values are judged one by one instead, by what PyTorch's own computation leaves free there
# (``decisions``). Judged only where some differ: it costs one more forward, followed operation by operation.
def _compare_counted(expected, actual, what, rtol, source, judge=None):
    """Raises where an integer or boolean output of a file differs from PyTorch's ``expected`` at a value that
    no tie and no float rounding of PyTorch's own computation leaves free, as the module's forward on
    ``source`` (the module and positional inputs that gave ``expected``, in evaluation mode) shows (``judge``:
    that forward's ``_Judge``, when the caller made one)."""
    off = [int(np.count_nonzero(e != a)) if _counted(e) else 0 for e, a in zip(expected, actual)]
    if not any(off):
        return
    judge = judge or _Judge(source, expected, rtol)
    followed, untold = judge.followed(), judge.untold()
    for i, (e, a, count) in enumerate(zip(expected, actual, off)):
        if not count:
            continue
        said = f"{what}: output {i} differs from PyTorch in {count} of its {e.size} values"
        if followed is None:
            raise ExportMismatchError(f"{said}, and {untold}, so which of them a tie or float rounding leaves free "
                                      "cannot be told")
        unexplained = followed.unexplained(i, e, a)
        n = int(np.count_nonzero(unexplained))
        if not n:
            logger.debug("%s, each where a tie or float rounding of PyTorch's own values leaves it free", said)
            continue
        first = tuple(int(k) for k in np.argwhere(unexplained)[0])
        at = f" at {list(first)}" if first else ""
        raise ExportMismatchError(
            f"{said}, {'each' if n == count else f'{n} of them'} where no tie and no float rounding of PyTorch's own "
            f"values leaves it free (the first{at}: {e[first].item()!r} from PyTorch, {a[first].item()!r} from the file)")


def _followed(source, expected, rtol):
    """The forward of the module and positional inputs ``source`` once more, followed operation by operation
    (``decisions.follow``), from the random states as found and those put back afterwards: (the ``Followed``,
    None), or (None, why not) where it fails or gives other outputs than ``expected``."""
    native, inputs = source
    started = time.perf_counter()
    try:
        with torch.no_grad(), random_states_kept():
            followed = decisions.follow(native, _as_tuple(inputs), rtol, _output_leaves)
    except Exception as error:  # noqa: BLE001 - nothing to judge by: the values stand as they differ
        logger.debug("the forward followed operation by operation fails: %s: %s", type(error).__name__,
                     _first_line(error))
        return None, (f"the model's forward fails when followed operation by operation ({type(error).__name__}: "
                      f"{_first_line(error)})")
    logger.debug("which integer and boolean values ties and float rounding leave free: one forward followed "
                 "operation by operation, %.2f s%s", time.perf_counter() - started,
                 f" (taken conservatively: {', '.join(followed.unfollowed)})" if followed.unfollowed else "")
    again = _output_arrays(followed.outputs)
    if not _alike(again, expected, rtol):
        return None, ("the model's forward gives other outputs from one call to the next on these inputs (make it "
                      "deterministic in evaluation mode)")
    return followed, None


def _alike(outputs, expected, rtol):
    """Whether ``outputs`` are ``expected`` again: of the same forms, float ones within ``rtol``, the others
    equal."""
    if [(o.shape, o.dtype) for o in outputs] != [(e.shape, e.dtype) for e in expected]:
        return False
    for o, e in zip(outputs, expected):
        if _counted(e):
            if not np.array_equal(o, e):
                return False
        else:
            difference, tolerance = _float_difference(e, o, rtol)
            if not difference <= tolerance:
                return False
    return True


class _Agreement:
    """Compares an exported file's outputs with PyTorch's, at ``rtol`` of each float output's magnitude.

    A model without LSQ layers must agree on every output. A quantized model's file computes each
    quantizer as the module does (``round(clamp(x / step))`` then ``* step``, in float32: a value on a
    rounding boundary rounds alike), yet onnxruntime's convolutions sum in another order than torch's
    and fold batch norms into their weights: an activation that lies on a rounding boundary to within
    float rounding may fall on its other side there, take the neighbouring level, and change the
    outputs of its sample by far more than ``rtol``. Such a file is judged sample by sample, and passes
    when no more than ``QUANTIZED_OFF_SHARE`` of the samples checked (on ``QUANTIZED_CHECK_SAMPLES``
    more inputs) differ; a file that computes something else differs on nearly every sample. Its integer
    and boolean outputs are judged as any model's are (``_compare_counted``), on each batch checked: a
    quantizer's rounding is followed as any rounding is, so a level a file takes on the other side of a
    boundary within rounding leaves free what is made from it."""

    def __init__(self, what, rtol, quantized):
        self.what, self.rtol, self.quantized = what, rtol, quantized
        self.checked, self.off, self.worst = 0, 0, None

    def __call__(self, expected, actual, source, what=None):
        """Compares ``actual`` with ``expected``, the outputs of the module and positional inputs ``source``."""
        what = what or self.what
        floats = [i for i, e in enumerate(expected) if not _counted(e)]
        if not self.quantized or not _per_sample([expected[i] for i in floats]):
            _compare(expected, actual, what, self.rtol, source)
            return
        _compare_forms(expected, actual, what)
        samples = expected[floats[0]].shape[0]
        off = np.zeros(samples, dtype=bool)
        for e, a in ((expected[i], actual[i]) for i in floats):
            tolerance = ATOL + self.rtol * float(np.abs(e).max(initial=0.0))
            difference = np.abs(e.astype(np.float64) - a.astype(np.float64)).reshape(samples, -1).max(axis=1,
                                                                                                     initial=0.0)
            beyond = ~(difference <= tolerance)  # NaN is beyond
            off |= beyond
            if beyond.any():
                worst = float(np.max(difference[beyond]))  # NaN when one is
                if self.worst is None or not worst <= self.worst[0]:
                    self.worst = (worst, tolerance, what)
        self.checked += samples
        self.off += int(off.sum())
        _compare_counted(expected, actual, what, self.rtol, source)

    def verdict(self):
        """Raises when too many samples differed; logs the few that did."""
        if not self.off:
            return
        worst, tolerance, where = self.worst
        said = (f"{self.off} of {self.checked} samples differ from PyTorch by more than the tolerance (up to "
                f"{worst:.3g} on {where}, tolerance {tolerance:.3g})")
        if self.off > QUANTIZED_OFF_SHARE * self.checked:
            raise ExportMismatchError(f"{self.what}: {said}")
        logger.debug("%s: %s: activations on a rounding boundary of their quantizer took the neighbouring level",
                     self.what, said)


def _per_sample(expected):
    """Whether every output has the batch axis first, the same for all."""
    return bool(expected) and all(e.ndim >= 1 and e.shape[0] == expected[0].shape[0] for e in expected)


def _compare_forms(expected, actual, what):
    if len(expected) != len(actual):
        raise ExportMismatchError(f"{what} gives {len(actual)} outputs, PyTorch gives {len(expected)}")
    for i, (e, a) in enumerate(zip(expected, actual)):
        if tuple(e.shape) != tuple(a.shape):
            raise ExportMismatchError(f"{what}: output {i} has the shape {tuple(a.shape)}, PyTorch gives "
                                      f"{tuple(e.shape)}")


def _write_atomically(path, write):
    """Calls ``write(tmp)`` for a file of the same name in a temporary directory next to ``path``,
    then moves what it wrote (the file and any companion such as external ONNX weights) into place;
    on failure nothing is left behind."""
    directory, name = os.path.split(os.path.abspath(path))
    try:
        scratch = tempfile.mkdtemp(dir=directory, prefix=f".{name}.")
    except OSError as error:
        raise _naming(error, path) from error
    try:
        write(os.path.join(scratch, name))
        for produced in os.listdir(scratch):
            os.replace(os.path.join(scratch, produced), os.path.join(directory, produced))
    except OSError as error:
        raise _naming(error, path) from error
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _save_through_memory(save, obj, path):
    """``save(obj, path)`` by way of a buffer: torch's own file writer fails on a full disk with an
    unclear error (or aborts the process), a Python file write raises the OSError that says why."""
    buffer = io.BytesIO()
    save(obj, buffer)
    with open(path, "wb") as f:
        f.write(buffer.getbuffer())


def _naming(error, path):
    """``error`` (a full disk, a read-only directory) naming the file that was being written rather
    than a scratch file."""
    if error.errno is None:
        return error
    return type(error)(error.errno, error.strerror or str(error), path)


# ---------------------------------------------------------------- ONNX
def _dynamic_axes(inputs, dynamic_input, varying=None):
    """Per input, the axes to keep dynamic, and apart from them the spatial axes the layout asks for
    (every axis after the channels when "h" or "w" is in ``dynamic_input``): the batch axis when "b"
    is asked for and the axes ``varying`` (per input) names, those whose size varies in the data, are
    dynamic whatever the model; a spatial axis only where the model takes another size."""
    layout = (dynamic_input or "").split("_")[0]
    axes, spatial = [], []
    for i, t in enumerate(_as_tuple(inputs)):
        if not isinstance(t, torch.Tensor):  # a default passed between two inputs: no graph input
            axes.append([])
            spatial.append([])
            continue
        dims = set(varying[i]) if varying else set()
        if "b" in layout:
            dims.add(0)
        asked = set(range(2, t.dim())) if ("h" in layout or "w" in layout) and t.dim() > 2 else set()
        axes.append(sorted(dims))
        spatial.append(sorted(asked - dims))
    return axes, spatial


def _joined(axes, spatial):
    return [sorted(set(a) | set(s)) for a, s in zip(axes, spatial)]


def _at_other_size(inputs, spatial):
    """The positional ``inputs`` with every axis of ``spatial`` (per input) twice as long, the input
    repeated along it: a size that keeps every divisibility of the traced one (strides, pooling, a
    U-Net's skips), for inputs of any element type."""
    return tuple(t.repeat([2 if d in dims else 1 for d in range(t.dim())]) if isinstance(t, torch.Tensor) and dims
                 else t for t, dims in zip(_as_tuple(inputs), spatial))


def _declared_dynamic(session, inputs, spatial):
    """Whether the file of ``session`` declares any of the axes ``spatial`` dynamic."""
    specs = iter(session.get_inputs())
    for t, dims in zip(_as_tuple(inputs), spatial):
        if not isinstance(t, torch.Tensor):
            continue
        shape = next(specs).shape
        if any(d < len(shape) and not isinstance(shape[d], int) for d in dims):
            return True
    return False


class _SizeNotTaken(ExportMismatchError):
    """A file that declares a spatial axis dynamic yet does not give the module's outputs at another
    size: it is written again with that axis at its traced size."""


def _varying_axes(shapes, inputs, positional_inputs):
    """Per positional input, the axes ``shapes`` (the data's record, or None) saw vary."""
    if shapes is None:
        return None
    seen = {id(t): dims for t, dims in zip(tensors(inputs), shapes.varying_axes(inputs))}
    return [seen.get(id(t), []) for t in _as_tuple(positional_inputs)]


def input_names(native, inputs):
    """The graph input names of ``native`` exported on ``inputs`` (positional, as the exporters take
    them): the forward's parameter names, which are also the keys of dict batches. The reference and
    every model optimized from it share their forward, so a program that feeds one file by name feeds
    any other file of the run. Inputs the signature cannot name (a variadic forward) are "input" or
    "input_<i>". Non-tensor arguments are no graph inputs and get no name."""
    values = _as_tuple(inputs)
    try:
        parameters = [p.name for p in inspect.signature(native.forward).parameters.values()
                      if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    except (TypeError, ValueError):
        parameters = []
    names = []
    for i, value in enumerate(values):
        if not isinstance(value, torch.Tensor):
            continue
        if i < len(parameters):
            names.append(parameters[i])
        else:
            names.append("input" if len(values) == 1 else f"input_{i}")
    return names


def output_names(count, taken=()):
    """"output" for one output, "output_<i>" for the leaves of several, in the order they are returned:
    fixed names, where the exporters would name outputs after the node that computes them, which
    changes as soon as an optimization changes the graph. Where a forward parameter already takes one
    of these names (the graph's input names, ``taken``), the outputs are "model_output..." instead: a
    graph holds each name once, and every file of the run has the same inputs, so the same outputs."""
    base = "output"
    while True:
        names = [base] if count == 1 else [f"{base}_{i}" for i in range(count)]
        if not set(names) & set(taken):
            return names
        base = f"model_{base}"


def _check_precision(precision):
    if precision not in (None, "fp32"):
        raise NotSupportedError(f"export precision {precision!r} is not supported by the PyTorch adaptor: it "
                                "converts no precision, each file holds the model's own floating type (a float16 "
                                "model's files are float16); convert the model itself (`model.half()`) and leave "
                                "'precision' out")


def export_onnx(model, path, dataloader=None, device=None, dynamic_input="bchw", batch_size=1, precision=None,
                simplify_model=None, resolutions=None, **options):
    """Exports with ``torch.onnx.export`` (through ``write_onnx``) and checks the file in onnxruntime
    on a sample batch, on a batch of another size when the batch axis is dynamic, on real inputs of
    other sizes where the data's inputs vary in size (a sequence padded to the longest of its batch:
    those axes are dynamic), at twice the traced height and width when the spatial axes are dynamic,
    and at every extra input size of ``resolutions`` (ints or (height, width) pairs). The caller's own
    ``dynamic_axes`` (or ``dynamic_shapes`` for torch.export) replace the engine's.

    Spatial axes ("h" or "w" in ``dynamic_input``) are dynamic only where the model takes another
    size: a model that fails at twice the traced size (a Flatten into a Linear layer, a fixed position
    table), or whose file does not give its outputs there, is written with them at the traced size.
    ``resolutions`` ask for other sizes outright: the spatial axes are then dynamic and checked there.
    Inputs are named after the forward's parameters and outputs "output" or "output_<i>"
    (``input_names`` and ``output_names`` options choose others), so every file of a run is fed and
    read by the same names."""
    _check_precision(precision)
    _ignore(options, "onnx", ONNX_EXPORT_OPTIONS)
    write_checked_onnx(model.native_model, path, model.name, dataloader, device, dynamic_input, batch_size,
                       simplify_model, resolutions, lineage=getattr(model, "timing_lineage", None),
                       **{k: v for k, v in options.items() if k in ONNX_EXPORT_OPTIONS})
    return 0


def write_checked_onnx(native, path, name, dataloader=None, device=None, dynamic_input="bchw", batch_size=1,
                       simplify_model=None, resolutions=None, what=None, quiet=False, scratch=False, lineage=None,
                       **options):
    """Writes the module ``native`` (named ``name`` in messages) as the onnx file ``path`` and checks it,
    as ``export_onnx`` describes: the run's onnx exports and the files timed for latency are written
    here alike, so that a model is timed in onnxruntime only when its export would be written, and on
    the file it would be. ``quiet`` logs at debug level what an export warns about (a file made again
    for each timing says it once, with the export). ``scratch`` writes ``path``, in a directory of its
    own that nobody else reads, in place rather than through a rename. ``lineage`` names the copies of
    one network the file is one of (``write_onnx``). Returns the batch size the file is fixed at, None
    when its batch axis is dynamic."""
    dynamic_batch = "b" in (dynamic_input or "").split("_")[0]
    # torch.export fixes an axis of size 1, so a dynamic batch is traced with at least two samples.
    n = max(int(batch_size or 1), 2 if dynamic_batch else 1)
    # The checks beside the traced batch (another batch size, other input sizes) run on a few samples where
    # the batch axis is dynamic: at the size the caller asked, they would hold that batch's memory again,
    # four times over at twice the height and width.
    few = min(n, FEW_CHECKED) if dynamic_batch else n
    other_batch = n + 1 if n <= FEW_CHECKED + 1 else FEW_CHECKED + 1
    what = what or f"onnx file of model '{tools.cut_text(name)}'"
    own_dynamic = _own_dynamic(options)
    shapes = getattr(dataloader, "input_shapes", None)
    exporter_options = {k: v for k, v in options.items() if k in ONNX_EXPORT_OPTIONS}
    if simplify_model is not None:
        exporter_options.setdefault("optimize", bool(simplify_model))
    # What the run let go of before (a training's state, timing sessions) goes back first: an export
    # holds about three times the weights at its peak, and is not to be made on top of it.
    release_memory(native)
    # Every file is written from the module as it infers, whatever the caller's mode: with autograd
    # on, torch.export records a graph for training whose decomposition fails on models that export
    # well without it (an attention whose additive mask is computed from a parameter).
    with evaluation(native):
        target = _model_device(native, device)
        weigh_named(dataloader, native, n, target, EXPORT_BATCH, EXPORT_BATCH_WORDS, export=True)
        sample = to_device(sample_inputs(dataloader, n), target)
        inputs = _by_position(native, sample)
        varying = _varying_axes(shapes, sample, inputs)
        axes, spatial = ([], []) if own_dynamic else _dynamic_axes(inputs, dynamic_input, varying)
        # Real inputs whose sizes differ from the sample's where the data's do: the file must run them.
        example = None if own_dynamic or shapes is None else shapes.example_unlike(sample, shapes.varying_axes(sample))
        # Run first: an LSQ layer takes its activation step from the first batch it sees.
        outputs = native(*_as_tuple(inputs))
        quantized = quantization.holds_lsq(native)
        rtol = _rtol(native, outputs)
        # The spatial axes each file variant declares dynamic, in the order tried.
        if not any(spatial):
            choices = [axes]
        elif resolutions:
            choices = [_joined(axes, spatial)]
        else:
            # At twice the size a batch holds four times the activations: checked on a few samples where the
            # batch axis is dynamic (the file takes any batch), the whole batch only where the file fixes it.
            other_size = _at_other_size(_by_position(native, resized(sample, few)), spatial)
            try:
                at_other_size = _output_arrays(native(*other_size))
                choices = [_joined(axes, spatial), axes]
            except Exception as error:  # the model's own refusal of that size, whatever its type
                logger.debug("Model '%s' does not run at twice the traced spatial size of its inputs (%s: %s): its "
                             "onnx file keeps the traced size", name, type(error).__name__, _first_line(error))
                choices = [axes]
        # More inputs for a quantized model, in batches the file takes (of the sample's size when its
        # batch axis is fixed, which only the written file tells: the sample's size serves both).
        extra = _more_inputs(dataloader, sample, n, target) if quantized else []
        fixed_batches, sizes_free, sizes_refused = [], [], []

        def more_checks(session, agree):
            fixed_batch = _input_batch_fixed(session)
            # the file kept is the last one checked
            fixed_batches.append(fixed_batch)
            if dynamic_batch and fixed_batch and not own_dynamic:
                (logger.debug if quiet else logger.warning)(
                    "The batch axis of model '%s' could not be made dynamic in its onnx export", name)
            sizes_free.append(len(choices) > 1 and _declared_dynamic(session, inputs, spatial))
            if sizes_free[-1]:
                # Judged on its own, as at the traced size (a quantized model's on as many more inputs, so
                # that its allowance of a few samples on a rounding boundary means there what it means
                # here): a file failing only there is written again at the traced size.
                twice, expected = other_size, at_other_size
                if fixed_batch and few != n:  # the file takes its traced batch only
                    twice = _at_other_size(inputs, spatial)
                    expected = _output_arrays(native(*twice))
                here = f"{what} at twice the traced input size ({_shapes_of(twice)})"
                try:
                    sized = _Agreement(here, rtol, quantized)
                    sized(expected, _ort_run(session, twice), (native, twice))
                    for more in extra:
                        more = _at_other_size(_by_position(native, more), spatial)
                        sized(_output_arrays(native(*more)), _ort_run(session, more), (native, more))
                    sized.verdict()
                except ExportMismatchError as error:
                    sizes_refused.append(str(error))
                    raise _SizeNotTaken(str(error)) from error
            if dynamic_batch and not fixed_batch:
                other = _by_position(native, resized(sample, other_batch))
                agree(_output_arrays(native(*_as_tuple(other))), _ort_run(session, other), (native, other),
                      f"{what} at batch size {other_batch}")
            if example is not None:
                other = _by_position(native, to_device(resized(example, n if fixed_batch else other_batch), target))
                agree(_output_arrays(native(*_as_tuple(other))), _ort_run(session, other), (native, other),
                      f"{what} on inputs of the shapes {_shapes_of(other)}")
            for size in resolutions or ():
                reshaped = _by_position(native, _spatially_resized(sample if fixed_batch else resized(sample, few),
                                                                   size))
                agree(_output_arrays(native(*_as_tuple(reshaped))), _ort_run(session, reshaped), (native, reshaped),
                      f"{what} at input size {size}")
            for more in extra:
                more = _by_position(native, more)
                agree(_output_arrays(native(*_as_tuple(more))), _ort_run(session, more), (native, more),
                      f"{what} on more inputs")

        def write(tmp):
            write_onnx(native, inputs, tmp, what, exporter_options, outputs=outputs, rtol=rtol, axes_choices=choices,
                       dynamic_outputs=(dynamic_input or "").endswith("_o"), more_checks=more_checks, lineage=lineage)

        try:
            if scratch:
                write(path)
            else:
                _write_atomically(path, write)
        finally:
            release_memory(native)
        if sizes_refused and not sizes_free[-1]:
            # Another file of the run may take other sizes where this one cannot: said, not left to be found.
            (logger.debug if quiet else logger.warning)(
                "The %s keeps the spatial axes of its inputs at their traced size (inputs of the shapes %s): at "
                "twice that size it does not give the model's outputs (%s)", what, _shapes_of(inputs),
                sizes_refused[-1])
    return n if fixed_batches[-1] else None


def release_memory(native=None):
    """Frees what an export of ``native`` left in reference cycles (the exporters' graphs, which refer to
    the weights and to what the exporter made of them) and gives glibc's freed heap memory back: a model's
    export holds about three times its weights, and the next export, or a session, is not to be made on
    top of what is left. The collection is made for a model of ``RELEASE_BYTES`` of weights or more (or
    when ``native`` is None), where it pays (``tarvelo.core.tools.release_memory``)."""
    tools.release_memory(None if native is None else weight_bytes(native))


def weight_bytes(native):
    """Bytes of the parameters and buffers of the module ``native``, at their element sizes."""
    return sum(t.numel() * t.element_size() for t in itertools.chain(native.parameters(), native.buffers()))


# How the last onnx file of each lineage (the copies of one run's reference and the models made from
# them: ``TorchModel.timing_lineage``) was written: by torch.export or not, and at the traced spatial
# size after a file with dynamic spatial axes failed there. Its pruned, trained and timed copies
# export as it did, so their files go straight to that exporter and form rather than through the
# refusals that led there: a transformer's trace in doubt costs its tracing (2-4 s per file), a model
# whose file fails at another size one more export besides.
_LINEAGE_EXPORTS = {}


def forget_lineage_exports():
    """Forgets how the files of every lineage were written: a run's copies are not exported once it ended."""
    _LINEAGE_EXPORTS.clear()


def write_onnx(native, inputs, path, what, options=None, outputs=None, rtol=None, axes_choices=None,
               dynamic_outputs=False, more_checks=None, lineage=None):
    """Writes the module ``native`` (in evaluation mode), traced on the positional ``inputs``, as the
    onnx file ``path`` (in a directory of its own: a failed attempt is cleared from it), and checks
    the file in onnxruntime against the module's ``outputs`` on those inputs (computed when None),
    then by ``more_checks(session, agree)``. Every onnx file the adaptor makes, for the run's exports
    and for the latency timing, is written here, so that a model is timed as it is deployed.

    Unless the option "dynamo" chooses, the tracing exporter goes first (a fraction of a second, where
    torch.export takes seconds to start); torch.export takes over for a model the tracer cannot
    export, warns it may have traced wrongly, or whose traced file computes something else. LSQ layers
    are written as QuantizeLinear/DequantizeLinear pairs (the plain arithmetic for code ranges onnx
    cannot hold, and under torch.export); torch's fused attention paths are off (``_unfused``).
    ``options`` are torch.onnx.export keywords; ``axes_choices`` lists, in order of preference, the
    dynamic axes per input of each file to try: the next is tried when a file failed only at another
    spatial size (``_SizeNotTaken``). A file of a ``lineage`` whose earlier file was written by
    torch.export, or at the traced size, is tried that way first (the other exporter, and the other
    axes, stay the way out). Returns the name of the exporter that wrote it.
    The caller holds the module in evaluation mode without autograd (``evaluation``)."""
    options = dict(options or {})
    if outputs is None:
        outputs = native(*_as_tuple(inputs))
    expected = _output_arrays(outputs)
    rtol = _rtol(native, outputs) if rtol is None else rtol
    # One self-contained file unless the caller asks for external weights.
    names = input_names(native, inputs)
    base = {"input_names": names, "output_names": output_names(len(expected), names),
            "verbose": False, "external_data": False}
    base.update({k: v for k, v in options.items() if k in ONNX_EXPORT_OPTIONS})
    chosen = base.pop("dynamo", None)
    if chosen is None and options.get("dynamic_shapes") is not None:
        chosen = True  # only torch.export reads them
    exporters = (bool(chosen),) if chosen is not None else (False, True)
    choices = list(axes_choices or [[]])
    known = _LINEAGE_EXPORTS.get(lineage) if lineage is not None else None
    if known is not None:
        dynamo_wrote, traced_size = known
        if chosen is None and dynamo_wrote:
            exporters = (True, False)
        if traced_size and len(choices) > 1:
            choices = choices[1:]
    traced = quantization.export_form(native)
    quantized = traced is not native

    def check(tmp):
        session = ort_session(tmp)
        agree = _Agreement(what, rtol, quantized)
        with torch.no_grad():
            agree(expected, _ort_run(session, inputs), (native, inputs))
            if more_checks is not None:
                more_checks(session, agree)
        agree.verdict()

    for k, axes in enumerate(choices):
        failures = []
        for dynamo in exporters:
            kwargs = dict(base, dynamo=dynamo)
            if any(axes):
                kwargs.update(_dynamic_arguments(kwargs, inputs, axes, dynamic_outputs))
            if not dynamo and kwargs.get("dynamic_shapes") is None:
                kwargs.pop("dynamic_shapes", None)  # the tracing exporter refuses the keyword
            try:
                with _unfused():
                    doubt = _run_exporter(traced, inputs, path, kwargs, strict=len(exporters) > 1)
                if doubt is None:
                    doubt = _written_opset(path, base.get("opset_version"))
                if doubt is None:
                    _declare_axes(path, base["input_names"], base["output_names"], options)
                    check(path)
                    logger.debug("%s written by the %s exporter", what, _EXPORTER_NAMES[dynamo])
                    if lineage is not None:
                        _LINEAGE_EXPORTS[lineage] = (dynamo, k > 0 or (known is not None and known[1]))
                    return _EXPORTER_NAMES[dynamo]
                failures.append((dynamo, doubt))
            except OSError:
                raise  # a full or read-only disk: no exporter does better
            except Exception as error:
                if _stopped_in(error):
                    raise  # a Ctrl-C the exporter made an error of its own: the run stops, no other exporter
                failures.append((dynamo, error))
            logger.debug("%s: the file of the %s exporter was not taken: %s: %s", what, _EXPORTER_NAMES[dynamo],
                         type(failures[-1][1]).__name__, str(failures[-1][1]))
            _clear(os.path.dirname(path))
        if k + 1 < len(choices) and any(isinstance(error, _SizeNotTaken) for _, error in failures):
            logger.debug("%s does not give the model's outputs at another input size (%s): written again with the "
                         "spatial axes at their traced size", what,
                         str(next(error for _, error in failures if isinstance(error, _SizeNotTaken))))
            continue
        raise _export_failure(what, failures, _cache_advice(native, outputs))


@contextlib.contextmanager
def _unfused():
    """torch's fused inference paths off (those of ``nn.TransformerEncoder``, its layers and
    ``nn.MultiheadAttention``): neither exporter writes them (the tracer fails on their operators), and
    they compute from their Linear layers' weights rather than by calling those layers, which an LSQ
    layer's export form has not. torch.export does not take them either, and the tracer doubts their
    unfused form (its shape checks): a model that took them is written by torch.export as before, or
    by the tracer where it is chosen."""
    fastpath = torch.backends.mha.get_fastpath_enabled()
    torch.backends.mha.set_fastpath_enabled(False)
    try:
        yield
    finally:
        torch.backends.mha.set_fastpath_enabled(fastpath)


def _more_inputs(dataloader, sample, n, target):
    """About ``QUANTIZED_CHECK_SAMPLES`` more inputs in batches of ``n`` (a size the file takes): the
    batches of ``dataloader`` whose inputs have the sample's form, or made-up inputs of that form
    where ``sample_inputs`` makes them up (a data split)."""
    source = getattr(dataloader, "dataloader", dataloader)
    try:
        batches = iter(source)
    except TypeError:
        batches = None
    if batches is None or isinstance(dataloader, (torch.Tensor, tuple, dict)):
        taken = [sample_inputs(dataloader, QUANTIZED_CHECK_SAMPLES)]
    else:
        get_inputs = getattr(getattr(dataloader, "forward_pass", None), "get_inputs", lambda b: split_batch(b)[0])
        form = _form_of(sample)
        taken, count = [], 0
        for batch in batches:
            try:
                inputs = get_inputs(batch)
            except UnrecognizedInputError:
                break
            if _form_of(inputs) == form:
                taken.append(inputs)
                count += len(tensors(inputs)[0])
            if count >= QUANTIZED_CHECK_SAMPLES:
                break
    more = []
    for inputs in taken:
        inputs = to_device(inputs, target)
        size = len(tensors(inputs)[0])
        if size < n:
            inputs, size = resized(inputs, n), n
        more += [rebuilt(inputs, [t[start:start + n] for t in tensors(inputs)]) for start in range(0, size - n + 1, n)]
    return more


def _form_of(inputs):
    """The form of model inputs apart from the batch size: keys, element types and sample shapes."""
    keys = tuple(inputs) if isinstance(inputs, dict) else None
    return keys, tuple((t.dtype, tuple(t.shape[1:])) for t in tensors(inputs))


_EXPORTER_NAMES = {False: "tracing", True: "torch.export"}


def _shapes_of(inputs):
    return ", ".join(str(tuple(t.shape)) for t in _as_tuple(inputs) if isinstance(t, torch.Tensor))


class _TraceInDoubt(Exception):
    """The tracer warned that its graph may not hold for other inputs."""


class _OpsetNotWritten(Exception):
    """The exporter wrote the file at another opset than the one asked."""


def _written_opset(path, asked):
    """A ``_OpsetNotWritten`` when the file at ``path`` is not at the opset ``asked`` (torch.export,
    asked for one it cannot convert its file down to, writes its own), else None."""
    if asked is None:
        return None
    import onnx

    model = onnx.load(path, load_external_data=False)
    written = next((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), None)
    if written is None or written == asked:
        return None
    return _OpsetNotWritten(f"opset {asked} was asked, the file is at opset {written}")


def _run_exporter(module, inputs, tmp, kwargs, strict):
    """Writes ``tmp``; returns a ``_TraceInDoubt`` when ``strict`` and the tracing exporter warned
    that its trace may not hold for other inputs (data-dependent control flow), else None. What the
    exporter prints or warns goes to the log file at debug level: its notes about torch internals
    (recurrent layers' flat weights, the graph of a failed attempt) are no news to the caller, and a
    failure is reported by what the export raises."""
    name, caught = _EXPORTER_NAMES[kwargs["dynamo"]], []
    try:
        with _quiet_exporter(), _printed_to_log(name), warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", torch.jit.TracerWarning)
            torch.onnx.export(module, _as_tuple(inputs), tmp, **kwargs)
    finally:
        for w in caught:
            logger.debug("The %s exporter warned: %s: %s", name, w.category.__name__, w.message)
    if kwargs["dynamo"]:
        _drop_stack_traces(tmp)
    doubts = [w for w in caught if issubclass(w.category, torch.jit.TracerWarning)]
    if strict and not kwargs["dynamo"] and doubts:
        return _TraceInDoubt(str(doubts[0].message).splitlines()[0])
    return None


# torch.export records, on every node, the Python stack that made it: this machine's absolute source
# paths and lines of the model's code, a third of a transformer's file. A deployed file has no use
# for it, and it should not carry where the model was built.
_STACK_TRACE_KEY = "pkg.torch.onnx.stack_trace"


def _drop_stack_traces(path):
    """Removes the exporter's per-node stack traces from the onnx file at ``path`` (weights stored
    beside it, for a large model, stay where they are)."""
    import onnx

    model = onnx.load(path, load_external_data=False)
    graphs, dropped = [model.graph], 0
    nodes = [node for f in model.functions for node in f.node]
    while graphs:
        graph = graphs.pop()
        nodes.extend(graph.node)
        for node in graph.node:
            for attribute in node.attribute:
                if attribute.HasField("g"):
                    graphs.append(attribute.g)
                graphs.extend(attribute.graphs)
    for node in nodes:
        kept = [p for p in node.metadata_props if p.key != _STACK_TRACE_KEY]
        if len(kept) != len(node.metadata_props):
            dropped += 1
            del node.metadata_props[:]
            node.metadata_props.extend(kept)
    if dropped:
        onnx.save(model, path)


@contextlib.contextmanager
def _printed_to_log(exporter):
    """What the exporting thread prints inside, and what reaches the process's output and error
    descriptors straight (the tracing exporter dumps its graph from C++ on a failed attempt), is logged
    at debug level instead of shown; other threads' prints reach their streams."""
    text = []
    try:
        with captured.printed() as text:
            yield
    finally:
        if text and text[0].strip():
            logger.debug("The %s exporter printed:\n%s", exporter, text[0].rstrip())


def _clear(directory):
    for produced in os.listdir(directory):
        target = os.path.join(directory, produced)
        shutil.rmtree(target) if os.path.isdir(target) else os.unlink(target)


def _first_line(error):
    text = re.sub(r"\x1b\[[0-9;]*m", "", str(error))  # the exporter colours its text
    return next((line for line in text.splitlines() if line.strip()), "")


def _stopped_in(error):
    """Whether ``error`` was raised from, or while handling, a stop (KeyboardInterrupt): an exporter that
    a Ctrl-C reaches in an import or a library call may come out with an error of its own."""
    pending, seen = [error], set()
    while pending:
        error = pending.pop()
        if error is None or id(error) in seen:
            continue
        if isinstance(error, KeyboardInterrupt):
            return True
        seen.add(id(error))
        pending += [error.__cause__, error.__context__]
    return False


def _cache_advice(native, outputs):
    """What to change in a model that returns a key/value cache beside its outputs (transformers'
    ``DynamicCache``, returned while its configuration's ``use_cache`` is on), which neither exporter
    writes; "" for any other model."""
    leaves = list(outputs.values()) if isinstance(outputs, dict) else list(_as_tuple(outputs))
    cache = next((leaf for leaf in leaves if any(k.__name__.endswith("Cache") and k.__module__.startswith("transformers")
                                                 for k in type(leaf).__mro__)), None)
    if cache is None:
        return ""
    switch = ("set its configuration's use_cache to False before the run (model.config.use_cache = False)"
              if getattr(getattr(native, "config", None), "use_cache", False) else
              "make its forward return no cache (use_cache=False)")
    return f"; the model returns a key/value cache ({type(cache).__name__}) beside its outputs, which no file holds: {switch}"


def _export_failure(what, failures, advice=""):
    """The error for an onnx export that no exporter wrote correctly: a file that computes something
    else stays an ``ExportMismatchError``; otherwise every exporter's reason is named, with ``advice``
    after them."""
    if all(isinstance(error, ExportMismatchError) for _, error in failures):
        return failures[-1][1]
    reasons = []
    for dynamo, error in failures:
        if isinstance(error, _TraceInDoubt):
            reasons.append(f"the tracing exporter warned that its trace may not hold for other inputs ({error})")
        elif dynamo:
            # torch.onnx wraps what torch.export raised in a text that only lists its steps.
            if type(error).__name__ == "TorchExportError" and error.__cause__ is not None:
                error = error.__cause__
            reasons.append(f"failed in torch.export ({type(error).__name__}: {_first_line(error)})")
        else:
            reasons.append(f"failed in the tracing exporter ({type(error).__name__}: {_first_line(error)})")
    message = f"{what} could not be written: " + "; ".join(reasons) + advice
    # The tracer is the way out when it only doubted its trace, or was not tried.
    if any(isinstance(error, _TraceInDoubt) for _, error in failures) or all(dynamo for dynamo, _ in failures):
        message += ("; the export option 'dynamo' set to False (top-level 'onnx_dynamo') selects the tracing "
                    "exporter and keeps its trace")
    error = RuntimeError(message)
    error.__cause__ = next((e for _, e in reversed(failures) if not isinstance(e, _TraceInDoubt)), None)
    return error


def _dynamic_arguments(kwargs, inputs, axes, dynamic_outputs):
    """The dynamic axes in the form of the chosen exporter: ``dynamic_shapes`` for torch.export,
    where ``Dim.AUTO`` keeps an axis dynamic only where the model allows it, and named
    ``dynamic_axes`` for the tracing exporter, where "_o" also names the outputs' batch axis."""
    if kwargs["dynamo"]:
        auto = torch.export.Dim.AUTO
        return {"dynamic_shapes": tuple({d: auto for d in dims} or None for dims in axes)}
    names = kwargs["input_names"]
    # Names are given to the tensor inputs only; the axes are per positional input.
    axes = [dims for dims, t in zip(axes, _as_tuple(inputs)) if isinstance(t, torch.Tensor)]
    dynamic = {name: {d: BATCH_AXIS if d == 0 else _axis_name(name, d) for d in dims}
               for name, dims in zip(names, axes) if dims}
    if dynamic_outputs:
        dynamic.update({name: {0: BATCH_AXIS} for name in kwargs["output_names"]})
    return {"dynamic_axes": dynamic}


# The one name of the batch axis (the first: the engine takes every input's samples along it) in
# every file, on inputs and outputs alike, so that a runtime knows them for one size.
BATCH_AXIS = "batch"


def _axis_name(tensor, axis):
    """The name a file declares for a dynamic ``axis`` of its input or output ``tensor`` other than
    the batch axis: one of its own, since one name on two axes tells a runtime they are equal."""
    return f"{tensor}_{axis}"


def _own_dynamic(options):
    """Whether the caller's export options choose the dynamic axes themselves."""
    return any(options.get(key) is not None for key in OWN_DYNAMIC)


def _callers_axes(options):
    """Whether the caller chose the dynamic axes, and the axis names it gave (the file keeps them)."""
    options = options or {}
    chosen = _own_dynamic(options)
    given = options.get("dynamic_axes")
    names = set()
    if isinstance(given, Mapping):
        names = {name for axes in given.values() if isinstance(axes, Mapping)
                 for name in axes.values() if isinstance(name, str)}
    return chosen, names


def _declare_axes(path, inputs, outputs, options=None):
    """Declares the axes of the inputs ``inputs`` and outputs ``outputs`` of the onnx file at ``path``
    from each one's own shape: an axis the exporter found fixed keeps its size; a dynamic one is
    named ``BATCH_AXIS`` for the batch, else by ``_axis_name``. The exporters name a dynamic output
    axis after what computes it (torch.export) or after the kind of node that does (the tracer gives
    the height of every convolution's output one name: six outputs of three sizes would be declared
    equal). An output's first axis is the batch where the exporter found it equal to an input's
    first axis (or was told so: the "_o" layouts). Where the caller chose the dynamic axes
    (``options``), the inputs keep its names and so do the outputs it named."""
    import onnx

    chosen, own_names = _callers_axes(options)
    model = onnx.load(path, load_external_data=False)
    graph, renamed, batch = model.graph, {}, {BATCH_AXIS}

    changed = False

    def dims(value):
        return value.type.tensor_type.shape.dim if value.type.HasField("tensor_type") else []

    def set_name(dim, name):
        nonlocal changed
        if dim.dim_param != name:
            dim.dim_param, changed = name, True

    for value in graph.input:
        if value.name not in inputs:  # weights kept as graph inputs
            continue
        for d, dim in enumerate(dims(value)):
            if dim.HasField("dim_value"):
                continue
            old = dim.dim_param
            new = old if chosen and old else BATCH_AXIS if d == 0 else _axis_name(value.name, d)
            if old:
                renamed[old] = new
            if d == 0:
                batch.update({old, new} - {""})
            set_name(dim, new)
    for value in graph.output:
        if value.name not in outputs:
            continue
        for d, dim in enumerate(dims(value)):
            if dim.HasField("dim_value") or dim.dim_param in own_names - {""}:
                continue
            if d == 0 and dim.dim_param in batch:
                set_name(dim, renamed.get(dim.dim_param, dim.dim_param))
            else:
                set_name(dim, _axis_name(value.name, d))
    # The shapes the exporter noted inside the graph (torch.export's are expressions of the inputs'
    # axes: "((s53 - 1)//2) + 1") follow the inputs' new names.
    symbol = re.compile("|".join(rf"\b{re.escape(name)}\b" for name in sorted(renamed, key=len, reverse=True)))
    for value in graph.value_info if renamed else ():
        for dim in dims(value):
            if dim.dim_param:
                set_name(dim, symbol.sub(lambda match: renamed[match.group(0)], dim.dim_param))
    if changed:  # a large model's file is not written twice for nothing
        onnx.save(model, path)


@contextlib.contextmanager
def _quiet_exporter():
    """The exporter and its graph passes log progress at info level and warn about optional
    libraries (torchvision) they can do without; a run's console is no place for either."""
    names = ("torch.onnx", "torch.export", "torch._export", "torch._dynamo", "torch.fx", "onnxscript", "onnx_ir")
    noisy = [logging.getLogger(name) for name in names]
    levels = [logger_.level for logger_ in noisy]
    for logger_ in noisy:
        logger_.setLevel(logging.ERROR)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            warnings.simplefilter("ignore", DeprecationWarning)  # the tracing exporter, when chosen
            yield
    finally:
        for logger_, level in zip(noisy, levels):
            logger_.setLevel(level)


# onnxruntime's severity levels: 3 still prints errors, 4 only what ends the process.
_ORT_SILENT = 4


def ort_session(model, threads=None):
    """An onnxruntime CPU session of the onnx file ``model`` (a path or the file's bytes), on ``threads``
    threads (onnxruntime's default when None). Its logger prints from C++ straight to the process's
    error stream, where a failed trial (a file run at another input size to see whether it takes it)
    would show as an error on a run that went well: the session prints nothing, and what fails is
    raised to the caller, which judges it and logs it."""
    import onnxruntime

    options = onnxruntime.SessionOptions()
    options.log_severity_level = _ORT_SILENT
    options.logid = "tarvelo"
    if threads is not None:
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = threads
    return onnxruntime.InferenceSession(model, options, providers=["CPUExecutionProvider"])


def _ort_run(session, inputs):
    values = [t for t in _as_tuple(inputs) if isinstance(t, torch.Tensor)]
    feed = {spec.name: t.detach().cpu().numpy() for spec, t in zip(session.get_inputs(), values)}
    try:
        return session.run(None, feed)
    except Exception as error:  # onnxruntime raises its own exception types
        raise ExportMismatchError(f"the exported onnx file does not run on inputs of shapes "
                                  f"{[tuple(v.shape) for v in feed.values()]}: {error}") from error


def _input_batch_fixed(session):
    return any(isinstance(spec.shape[0], int) for spec in session.get_inputs() if spec.shape)


def _spatially_resized(inputs, size):
    sizes = (size, size) if isinstance(size, int) else tuple(size)
    out = []
    for t in tensors(inputs):
        if t.dim() < 3 or not t.is_floating_point():
            raise ValueError(f"resolution {size!r} needs float inputs with spatial axes, got shape {tuple(t.shape)}")
        spatial = sizes if len(sizes) == t.dim() - 2 else sizes[:1] * (t.dim() - 2)
        out.append(torch.nn.functional.interpolate(t, size=spatial))
    return rebuilt(inputs, out)


# ---------------------------------------------------------------- TorchScript
def export_jit(model, path, dataloader=None, device=None, batch_size=1, **options):
    """Traces the model with ``torch.jit.trace`` on a sample batch, saves it, and checks that the
    reloaded file gives the model's outputs."""
    _ignore(options, "jit")
    native = model.native_model
    # What the run let go of before (a training's state, timing sessions) goes back first: an export
    # holds about three times the weights at its peak, and is not to be made on top of it.
    release_memory(native)
    # Every file is written from the module as it infers, whatever the caller's mode: with autograd
    # on, torch.export records a graph for training whose decomposition fails on models that export
    # well without it (an attention whose additive mask is computed from a parameter).
    with evaluation(native):
        target = _model_device(native, device)
        weigh_named(dataloader, native, int(batch_size or 1), target, EXPORT_BATCH, EXPORT_BATCH_WORDS, export=True)
        inputs = _by_position(native, to_device(sample_inputs(dataloader, int(batch_size or 1)), target))
        outputs = native(*_as_tuple(inputs))
        expected, rtol = _output_arrays(outputs), _rtol(native, outputs)

        # LSQ layers are traced in their inference form (the same arithmetic, steps frozen).
        module = quantization.export_form(native, qdq=False)
        what = f"TorchScript file of model '{tools.cut_text(model.name)}'"

        def write(tmp):
            # TorchScript is deprecated in favour of torch.export, yet it is the format asked for.
            # The tracer's warnings (recurrent layers read sizes as Python numbers) go to the log.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                with _printed_to_log("TorchScript"), warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    try:
                        traced = torch.jit.trace(module, _as_tuple(inputs), check_trace=False)
                    except Exception as error:
                        # What the tracer cannot take (a record of outputs, a None between the inputs).
                        raise RuntimeError(f"{what} could not be written: the TorchScript tracer failed "
                                           f"({type(error).__name__}: {_first_line(error)})") from error
                for w in caught:
                    logger.debug("The TorchScript tracer warned: %s: %s", w.category.__name__, w.message)
                _save_through_memory(torch.jit.save, traced, tmp)
                reloaded = torch.jit.load(tmp, map_location=target)
            _compare(expected, _output_arrays(reloaded(*_as_tuple(inputs))), what, rtol, (native, inputs))

        _write_atomically(path, write)
    return 0


def export_native(model, path, **options):
    """Saves the model's state dict with ``torch.save``."""
    _ignore(options, "native")
    _write_atomically(path, lambda tmp: _save_through_memory(torch.save, model.native_model.state_dict(), tmp))
    return 0


# The formats of the engine's registry that this adaptor writes, and why it refuses others it is left.
WRITERS = {"onnx": export_onnx, "jit": export_jit, "native": export_native}


# ---------------------------------------------------------------- checks before a run
# Options the run's export stage writes or a caller may give.
KNOWN_OPTIONS = frozenset(("root_path", "path", "prepare_quantization", "encrypt_files")
                          + IGNORED_QUIETLY + ONNX_EXPORT_OPTIONS)
TFLITE_MESSAGE = ("tflite export is not supported by the PyTorch adaptor: no TFLite toolchain is installed here; "
                  "export to 'onnx' and convert that file instead")
REFUSED = {"tflite": TFLITE_MESSAGE}


# onnxruntime, which runs every file before it is kept, runs no file below opset 7 (the tracing
# exporter writes lower ones, which it refuses). The tracing exporter writes 7 to 23, torch.export
# 18 up to the newest opset onnx defines; below 18 torch.export converts its file down where the
# converter can, and else writes 18, which the writer then refuses (``_written_opset``).
LOWEST_OPSET = 7


def highest_opset():
    """The newest opset an onnx file may be written at here: onnx's newest, which torch.export writes."""
    import onnx

    return onnx.defs.onnx_opset_version()


def _check_opset(options):
    opset = options.get("opset_version")
    if opset is None:
        return
    highest = highest_opset()
    if isinstance(opset, bool) or not isinstance(opset, int) or not LOWEST_OPSET <= opset <= highest:
        raise NotSupportedError(f"The onnx export option 'opset_version' (top-level 'onnx_opset_version') is "
                                f"{opset!r}: the onnx files are written at opsets {LOWEST_OPSET} to {highest} (the "
                                f"tracing exporter writes 7 to 23, torch.export 18 to {highest}); give one of those, "
                                "or leave it out for the exporter's default")


def check_request(formats, options, given_in="in 'export' 'kwargs'"):
    """Raises what an export of ``formats`` with the export ``options`` would raise at the end of a
    run: an unsupported format or precision, an onnx opset no exporter writes, or an option no format
    understands (named as ``given_in`` the place the caller gave it)."""
    for fmt in formats:
        _check_format(fmt)
    if "onnx" in formats:
        _check_opset(options)
    unknown = sorted(str(key) for key in options if key not in KNOWN_OPTIONS)
    if unknown:
        close = difflib.get_close_matches(unknown[0], sorted(KNOWN_OPTIONS), n=1)
        hint = f" (did you mean {close[0]!r}?)" if close else ""
        raise NotSupportedError(f"Unknown export option(s) {', '.join(repr(k) for k in unknown)} {given_in}{hint}; "
                                "the PyTorch adaptor understands "
                                + ", ".join(repr(k) for k in sorted(KNOWN_OPTIONS - {"path"})))
    # The engine's own writers ("zorv") take the weights as they are; only the files written here
    # have a precision to honour.
    if any(fmt in WRITERS for fmt in formats):
        _check_precision(options.get("precision"))
    if options.get("dynamic_shapes") is not None and options.get("dynamo") is False:
        raise NotSupportedError("The export option 'dynamic_shapes' is read by torch.export only, but 'dynamo' is "
                                "False (the tracing exporter): give 'dynamic_axes' instead")


def check_save_options(fmt, options):
    """Refuses, before anything is written, what a direct ``save_as(fmt, **options)`` could not honour, as a
    run refuses it in its configuration: one set of options serves every format of a run, so an option
    of another format is taken, and one that no format takes is refused with the closest name."""
    check_request([fmt], options, given_in=f"given to save_as({fmt!r})")


class ExportChecks:
    """The export members of the torch adaptor."""

    # "native" files are torch files of the state dict; ".pt" is the TorchScript file's.
    native_extension = "pth"

    def check_export_options(self, formats, options):
        """Refuses, before a run, what its exports could not honour (see ``check_request``)."""
        check_request(formats, options)
