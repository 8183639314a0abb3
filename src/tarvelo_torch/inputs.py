"""Model inputs in each form a PyTorch batch holds them.

A batch is ``(inputs, targets)``. The inputs are a tensor (the model is called ``model(x)``), a tuple
or list of tensors (``model(*inputs)``) or a dict of tensors (``model(**inputs)``). Everything in the
adaptor that runs a model, moves a batch to a device or makes example inputs goes through here, so the
three forms work everywhere alike.

>>> call_model(torch.nn.Identity(), {"input": torch.ones(2)})
tensor([1., 1.])
"""
import inspect
import math

import numpy as np
import torch
from torch.utils._pytree import tree_map

from tarvelo.core import seeding
from tarvelo.core.tools import with_article
from tarvelo.texceptions import TUserError, UnrecognizedInputError

from . import memory
from .memory import BatchMemoryError

__all__ = ["ACCEPTED_FORMS", "DataFormError", "as_inputs", "split_batch", "call_model", "to_device", "positional",
           "keyword_only_inputs", "keyword_cause", "rebuilt", "InputLayout", "InputShapes", "resized", "tensors"]

class DataFormError(TUserError, UnrecognizedInputError, TypeError):
    """Data the adaptor cannot use: the caller's to fix, so reported as a user error."""


ACCEPTED_FORMS = ("batches of (inputs, targets) whose inputs are a tensor (model(x)), a tuple or list of "
                  "tensors (model(*inputs)) or a dict of tensors (model(**inputs))")


def _describe(value):
    if isinstance(value, torch.Tensor):
        return f"a tensor of shape {tuple(value.shape)}"
    if isinstance(value, (tuple, list, dict)):
        inner = value.values() if isinstance(value, dict) else value
        kinds = ", ".join(sorted({type(v).__name__ for v in inner})) or "nothing"
        return f"{with_article(type(value).__name__)} of {kinds}"
    return with_article(type(value).__name__)


def as_inputs(inputs):
    """The model inputs in their canonical form (a tensor, a tuple of tensors or a dict of tensors),
    or UnrecognizedInputError naming the accepted forms."""
    if isinstance(inputs, torch.Tensor):
        return inputs
    if isinstance(inputs, (tuple, list)) and inputs and all(isinstance(t, torch.Tensor) for t in inputs):
        return tuple(inputs)
    if (isinstance(inputs, dict) and inputs and all(isinstance(k, str) for k in inputs)
            and all(isinstance(t, torch.Tensor) for t in inputs.values())):
        return dict(inputs)
    raise DataFormError(f"expected {ACCEPTED_FORMS}; the inputs are {_describe(inputs)}")


def split_batch(batch):
    """``(inputs, targets)`` of a data-loader batch, the inputs in canonical form."""
    if not (isinstance(batch, (tuple, list)) and len(batch) == 2):
        raise DataFormError(f"expected {ACCEPTED_FORMS}; got {_describe(batch)}"
                                     + (f" of {len(batch)} items" if isinstance(batch, (tuple, list)) else ""))
    return as_inputs(batch[0]), batch[1]


def call_model(model, inputs):
    """``model`` called on ``inputs`` in the way their form says."""
    if isinstance(inputs, dict):
        return model(**inputs)
    if isinstance(inputs, (tuple, list)):
        return model(*inputs)
    return model(inputs)


def to_device(value, device):
    """Every tensor of ``value`` (inputs, targets, any nesting) on ``device``; None leaves them."""
    if device is None:
        return value
    return tree_map(lambda t: t.to(device) if isinstance(t, torch.Tensor) else t, value)


def tensors(inputs):
    """The input tensors in order (a dict in its key order)."""
    if isinstance(inputs, dict):
        return list(inputs.values())
    return list(inputs) if isinstance(inputs, tuple) else [inputs]


def positional(model, inputs):
    """The inputs as the positional arguments of ``model``'s forward: what tracing and exporting need.
    Keyword inputs are placed by the forward's signature."""
    if not isinstance(inputs, dict):
        return inputs if isinstance(inputs, tuple) else (inputs,)
    forward = getattr(model, "forward", model)
    try:
        signature = inspect.signature(forward)
        bound = signature.bind(**inputs)
    except TypeError as error:
        raise DataFormError(f"the input keys {list(inputs)} do not fit the model's forward: {error}") from None
    bound.apply_defaults()
    keyword_only = keyword_only_inputs(model, inputs, bound)
    if keyword_only:
        raise DataFormError(f"the model's forward takes the inputs {keyword_only} by keyword only ("
                            f"{keyword_cause(forward, keyword_only)}), and an exported or traced model takes its "
                            f"inputs by position: export 'native' runs such a model as it is")
    # Up to the last input given: the parameters after it keep their defaults without being passed
    # (an exporter cannot take a default of None as an input); one between two inputs is passed.
    names = list(signature.parameters)
    last = max(names.index(key) for key in inputs)
    return tuple(bound.args)[:last + 1]


def keyword_only_inputs(model, inputs, bound=None):
    """The keys of the dict ``inputs`` that ``model``'s forward takes by keyword only, which no positional
    call can pass: those naming a parameter after ``*``, and those naming no parameter, which its
    ``**kwargs`` collects. An input naming a parameter that may be passed by position is not one, whatever
    parameters the data leaves out before it (they are passed at their defaults). [] when there is none
    or the keys do not fit the forward (said where the forward is called)."""
    forward = getattr(model, "forward", model)
    try:
        signature = inspect.signature(forward)
        parameters = signature.parameters
        if bound is None:
            bound = signature.bind(**inputs)
    except (TypeError, ValueError):
        return []
    collected = next((bound.arguments.get(p.name, {}) for p in parameters.values()
                      if p.kind is inspect.Parameter.VAR_KEYWORD), {})
    return [key for key in inputs
            if key in collected or (key in parameters and parameters[key].kind is inspect.Parameter.KEYWORD_ONLY)]


def keyword_cause(forward, keys):
    """Why ``forward`` takes the inputs ``keys`` by keyword only, in a few words."""
    try:
        parameters = inspect.signature(forward).parameters
    except (TypeError, ValueError):
        return "a signature torch cannot call by position"
    causes = (["a `**kwargs` forward"] if any(key not in parameters for key in keys) else []) + (
        ["parameters after `*`"] if any(key in parameters for key in keys) else [])
    return " and ".join(causes)


def rebuilt(inputs, new_tensors):
    if isinstance(inputs, dict):
        return dict(zip(inputs, new_tensors))
    return tuple(new_tensors) if isinstance(inputs, tuple) else new_tensors[0]


def _integer(dtype):
    return not (dtype.is_floating_point or dtype.is_complex)


def _numpy_dtype(dtype):
    """The numpy element type a sample of ``dtype`` is kept in (float32 for bfloat16), or None."""
    try:
        return torch.empty(0, dtype=torch.float32 if dtype == torch.bfloat16 else dtype).numpy().dtype
    except (TypeError, RuntimeError):
        return None


def _shown(value):
    """``value`` as an error names it: an array by its shape and type, anything else within a line."""
    if isinstance(value, np.ndarray):
        return f"(an array of shape {list(value.shape)} of {value.dtype})"
    text = repr(value)
    return text if len(text) <= 200 else text[:200] + "..."


class InputLayout:
    """The form of a model's inputs with the shape of one sample and the dtype of every input, and
    for an integer input its largest value: what made-up inputs fill it with when no data is at hand
    (a length above 0, a token id the embedding holds, where zeros would stop the model). Built with
    ``keep_sample``, it also holds the first sample of the inputs it was made from, which its made-up
    inputs then repeat: a model may check what no made-up value has (an end token in every row)."""

    # The largest sample kept, in bytes: a model file holds it beside its weights.
    MAX_KEPT_SAMPLE_BYTES = 16 << 20

    def __init__(self, inputs, keep_sample=False):
        inputs = as_inputs(inputs)
        self.keys = list(inputs) if isinstance(inputs, dict) else None
        self.is_tuple = isinstance(inputs, tuple)
        self.specs = [(tuple(t.shape[1:]), t.dtype) for t in tensors(inputs)]
        self.fills = [int(t.max()) if _integer(t.dtype) and t.numel() else None for t in tensors(inputs)]
        self.sample = self._first_sample(tensors(inputs)) if keep_sample else None

    @classmethod
    def _first_sample(cls, values):
        """The first sample of ``values`` as numpy arrays (bfloat16 as float32, which holds it exactly),
        or None where there is none, or one too large or of a type numpy has no arrays of."""
        if not all(t.dim() and t.shape[0] for t in values):
            return None
        if sum(t[0].nelement() * t.element_size() for t in values) > cls.MAX_KEPT_SAMPLE_BYTES:
            return None
        try:
            return [(t[0].float() if t.dtype == torch.bfloat16 else t[0]).detach().cpu().numpy().copy()
                    for t in values]
        except (TypeError, RuntimeError):  # an element type without numpy arrays
            return None

    @classmethod
    def of_sample(cls, shape, dtype=torch.float32):
        """The layout of one tensor input whose samples have ``shape``."""
        return cls(torch.empty((0,) + tuple(shape), dtype=dtype))

    # A layout read back from a model file is checked first: the file may come from anywhere, and
    # random inputs of an absurd size would exhaust memory before any error.
    MAX_SAMPLE_ELEMENTS = 1 << 26

    def to_plain(self):
        """The layout as texts, numbers, lists, dicts and the kept sample's numpy arrays, for a model file:
        per input [shape, element type], then its largest value where it is an integer input, then its
        sample (the largest value, None for a float input, before it)."""
        entries = []
        for i, ((shape, dtype), fill) in enumerate(zip(self.specs, self.fills)):
            entry = [list(shape), str(dtype).removeprefix("torch.")]
            if self.sample is not None:
                entry += [fill, self.sample[i]]
            elif fill is not None:
                entry.append(fill)
            entries.append(entry)
        return {"keys": None if self.keys is None else list(self.keys), "is_tuple": self.is_tuple, "inputs": entries}

    @classmethod
    def from_plain(cls, plain):
        """The layout ``to_plain`` gave, or ValueError naming what does not fit."""
        def bad(why):
            return ValueError(f"the recorded model inputs are malformed: {why}")

        if not isinstance(plain, dict) or set(plain) != {"keys", "is_tuple", "inputs"}:
            raise bad(f"expected the entries keys, is_tuple and inputs, got {plain!r}")
        keys, inputs = plain["keys"], plain["inputs"]
        if not isinstance(inputs, list) or not inputs:
            raise bad("no input")
        if keys is not None and not (isinstance(keys, list) and len(keys) == len(inputs)
                                     and all(isinstance(k, str) for k in keys) and len(set(keys)) == len(keys)):
            raise bad(f"the keys {keys!r} do not name each input once")
        if not isinstance(plain["is_tuple"], bool) or (plain["is_tuple"] and keys is not None):
            raise bad("the input form is unclear")
        if not plain["is_tuple"] and keys is None and len(inputs) != 1:
            raise bad("a single-tensor input with several shapes")
        specs, fills, samples, elements = [], [], [], 0
        for entry in inputs:
            if not (isinstance(entry, list) and len(entry) in (2, 3, 4) and isinstance(entry[0], list)
                    and all(type(n) is int and n >= 0 for n in entry[0]) and isinstance(entry[1], str)):
                raise bad(f"{_shown(entry)} is no (shape, element type) pair")
            dtype = vars(torch).get(entry[1])  # a plain lookup: no attribute hook of torch runs for file data
            if not isinstance(dtype, torch.dtype):
                raise bad(f"unknown element type {entry[1]!r}")
            fill = entry[2] if len(entry) >= 3 else None
            if fill is not None and not (_integer(dtype) and type(fill) is int and _fits(fill, dtype)):
                raise bad(f"the value {fill!r} does not fit the element type {entry[1]!r}")
            fills.append(fill)
            # Bounded over all inputs together: many inputs each under the bound are as costly as one.
            elements += math.prod(entry[0])
            if elements > cls.MAX_SAMPLE_ELEMENTS:
                raise bad(f"one sample's inputs (up to the shape {entry[0]}) are larger than any model input")
            specs.append((tuple(entry[0]), dtype))
            samples.append(entry[3] if len(entry) == 4 else None)
        layout = cls.__new__(cls)
        layout.keys, layout.is_tuple, layout.specs, layout.fills = keys, plain["is_tuple"], specs, fills
        layout.sample = cls._checked_sample(samples, specs, bad)
        return layout

    @staticmethod
    def _checked_sample(samples, specs, bad):
        """The recorded sample, one array per input of its shape and element type, or None (a record
        without one); ``bad`` makes the error of one that does not fit."""
        if all(sample is None for sample in samples):
            return None
        for sample, (shape, dtype) in zip(samples, specs):
            if not (isinstance(sample, np.ndarray) and sample.shape == shape and sample.dtype == _numpy_dtype(dtype)):
                raise bad(f"the recorded sample {_shown(sample)} is no {str(dtype).removeprefix('torch.')} "
                          f"array of the shape {list(shape)}")
        return samples

    def __str__(self):
        specs = [f"{str(dtype).removeprefix('torch.')} {list(shape)}" for shape, dtype in self.specs]
        if self.keys is not None:
            specs = [f"{key}: {spec}" for key, spec in zip(self.keys, specs)]
        return ", ".join(specs)

    def random(self, batch_size=1, device="cpu", like=None):
        """Made-up inputs for ``batch_size`` samples: the kept sample repeated, where the layout holds one;
        else normal values for float inputs (the same draw for the same run seed, layout and size); for
        integer inputs, the recorded value, else zeros (safe as indices), or, given ``like`` (real inputs
        of this layout), samples of ``like`` drawn at random (the same draw at every call), the same
        samples for every integer input and in ``like``'s order.
        Lengths, positions and token ids then hold values the model accepts (a length of 0 stops a
        packed sequence), consistent from one input to the other (lengths sorted as the data sorts
        them, never longer than the ids they go with)."""
        check_room(sum(math.prod(shape) * dtype.itemsize for shape, dtype in self.specs), batch_size)
        if self.sample is not None:
            made = [torch.from_numpy(array).to(dtype=dtype, device=device).expand((batch_size,) + shape).clone()
                    for array, (shape, dtype) in zip(self.sample, self.specs)]
            return self._formed(made)
        real = None if like is None else tensors(as_inputs(like))
        rows = None
        if real is not None and len(real) == len(self.specs) and all(t.dim() for t in real):
            count = real[0].shape[0]
            if count and all(t.shape[0] == count for t in real):
                # A fixed draw: measurements of two models (MACs of a packed sequence follow its
                # lengths) see the same inputs.
                rows = torch.randint(count, (batch_size,), generator=torch.Generator().manual_seed(0)).sort().values
        # Float values come from a generator of their own, seeded from the run seed and the layout: a
        # pruned model's file records such a sample, which must not hang on what drew before it (a run
        # resumed past cached steps, another process of a data-parallel run).
        draw = None
        made = []
        for i, (shape, dtype) in enumerate(self.specs):
            full = (batch_size,) + shape
            if dtype.is_floating_point:
                if draw is None:
                    draw = torch.Generator().manual_seed(seeding.derive_seed("made-up inputs", str(self), batch_size))
                made.append(torch.randn(full, dtype=dtype, generator=draw).to(device))
            elif rows is not None and tuple(real[i].shape[1:]) == shape and real[i].dtype == dtype:
                made.append(real[i].detach()[rows.to(real[i].device)].to(device))
            else:
                made.append(torch.full(full, self.fills[i] or 0, dtype=dtype, device=device))
        return self._formed(made)

    def _formed(self, made):
        if self.keys is not None:
            return dict(zip(self.keys, made))
        return tuple(made) if self.is_tuple else made[0]


class InputShapes:
    """Which axes of the inputs vary in size from batch to batch (a sequence padded to the longest of
    its batch), learned from the batches a run reads anyway, with a few small real inputs of other
    sizes than the first batch's to try an export on. The batch axis is not tracked.

    >>> shapes = InputShapes()
    >>> shapes.observe(torch.zeros(4, 22, dtype=torch.long)); shapes.observe(torch.zeros(4, 23, dtype=torch.long))
    >>> shapes.varying_axes(torch.zeros(2, 22, dtype=torch.long))
    [[1]]
    """

    # Examples kept (two samples each), and distinct shapes remembered to skip the repeated ones.
    EXAMPLES = 4
    SHAPES = 4096

    def __init__(self):
        self._form = None
        self._first = None
        self._varying = []
        self._seen = set()
        self.examples = []

    @staticmethod
    def _form_of(inputs):
        keys = tuple(inputs) if isinstance(inputs, dict) else None
        return keys, isinstance(inputs, tuple), tuple((t.dim(), t.dtype) for t in tensors(inputs))

    def observe(self, inputs):
        """Takes note of one batch's inputs; inputs of another form than the first batch's are left
        out (they cannot be fed to the same file)."""
        try:
            inputs = as_inputs(inputs)
        except TypeError:
            return
        values = tensors(inputs)
        if any(t.dim() == 0 for t in values):
            return
        shapes = tuple(tuple(t.shape[1:]) for t in values)
        if self._form is None:
            self._form, self._first = self._form_of(inputs), shapes
            self._varying = [set() for _ in values]
            self._seen.add(shapes)
            return
        if shapes in self._seen or self._form_of(inputs) != self._form:
            return
        if len(self._seen) < self.SHAPES:
            self._seen.add(shapes)
        for axes, shape, first in zip(self._varying, shapes, self._first):
            axes.update(i + 1 for i, (a, b) in enumerate(zip(shape, first)) if a != b)
        if len(self.examples) < self.EXAMPLES:
            self.examples.append(rebuilt(inputs, [t.detach()[:2].to("cpu", copy=True) for t in values]))

    def varying_axes(self, inputs):
        """Per tensor of ``inputs`` (in ``tensors`` order), the sorted axes seen to vary; nothing for
        inputs of another form than the data's."""
        values = tensors(as_inputs(inputs))
        if self._form is None or self._form_of(as_inputs(inputs)) != self._form:
            return [[] for _ in values]
        return [sorted(axes) for axes in self._varying]

    def example_unlike(self, inputs, axes):
        """A kept example whose size differs from ``inputs`` on one of ``axes`` (per tensor, as
        ``varying_axes`` gives them), or None."""
        values = tensors(as_inputs(inputs))
        for example in self.examples:
            others = tensors(example)
            if any(o.shape[a] != t.shape[a] for o, t, dims in zip(others, values, axes) for a in dims):
                return example
        return None


def _fits(value, dtype):
    if dtype == torch.bool:
        return value in (0, 1)
    try:
        limits = torch.iinfo(dtype)
    except TypeError:  # an integer type without limits (quantized types): no value to hold
        return False
    return limits.min <= value <= limits.max


def check_room(sample_bytes, n):
    """Refuses (``BatchMemoryError``) a batch of ``n`` samples of ``sample_bytes`` each whose inputs alone
    outgrow the memory this process may still take: made anyway, its pages are touched one by one until
    the system kills the process, with no word said of the setting that asked for it."""
    room = memory.memory_room()
    if room is not None and sample_bytes * n > room.bytes:
        raise BatchMemoryError(n, sample_bytes * n, room, what="for its inputs alone", estimated=False)


def resized(inputs, n):
    """The inputs cut (or repeated) to ``n`` samples."""
    out = []
    found = tensors(inputs)
    if found and all(t.dim() for t in found) and n > found[0].shape[0]:
        check_room(sum(t[:1].nelement() * t.element_size() for t in found), n)
    for t in found:
        if t.dim() == 0:
            raise ValueError("model inputs need a batch dimension")
        if t.shape[0] < n:
            t = t.repeat((-(-n // t.shape[0]),) + (1,) * (t.dim() - 1))
        out.append(t[:n])
    return rebuilt(inputs, out)
