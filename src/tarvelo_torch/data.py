"""Data splits for the engine's training loop: a torch ``Dataset`` cut into batches, or the caller's
own ``DataLoader`` used as it is (its batch size, sampler and collate function).

The loop reads the training split through ``batches(epoch)`` and ``len(split)`` (batches per epoch);
evaluation functions receive a split and iterate it; the engine reads ``dataset_size`` and
``batch_size`` for its reports, ``forward_pass`` for random model inputs and ``content_digest()``
for the keys of its cache.

Shuffling is reproducible: the order of epoch ``e`` depends only on ``seed``, ``e`` and, while the
engine trains, on the order seed of that training (set with torch's random states at its start, from
the run seed and what the training is), so a run resumed in the middle of an epoch meets the
remaining batches in the same order as the uninterrupted run would, and another run seed trains on
another order.
"""
import base64
import copy
import hashlib
import inspect
import itertools
import json
import weakref

import numpy as np
import torch
from torch.utils._pytree import tree_flatten
from torch.utils.data import (BatchSampler, DataLoader, Dataset, DistributedSampler, IterableDataset, RandomSampler,
                              SequentialSampler, TensorDataset)

from tarvelo import logdesk
from tarvelo.core import tools
from tarvelo.core.tools import counted, with_article

from .copying import _same_values
from .distributed import from_master
from .export import _first_line, _output_leaves
from .inputs import (DataFormError, InputShapes, call_model, keyword_cause, keyword_only_inputs, resized, split_batch,
                     tensors, to_device)
from .memory import BatchMemoryError, check_batch
from .model import TorchForwardPass
from .modes import evaluation
from .rounding import random_states, random_states_kept, set_random_states
from .training import label_outside, torch_device

__all__ = ["TorchDataSplit", "make_data_splits", "tensor_split", "check_batches", "check_inputs_fit_model",
           "check_classification_batches"]

logger = logdesk.getLogger(__name__)

# The order seed of the training under way (None outside one): the engine's trainings draw their
# batch order from it, as they draw dropout from torch's state.
_training_order = None


def training_order():
    """The order seed of the training under way, None outside a training."""
    return _training_order


def set_training_order(seed):
    """Sets the order seed the shuffled splits take their training batches in (None: their own seed)."""
    global _training_order
    _training_order = None if seed is None else int(seed)


class TorchDataSplit:
    """A split of ``dataset`` in batches of ``batch_size``.

    >>> split = TorchDataSplit(TensorDataset(torch.randn(10, 3), torch.zeros(10)), batch_size=4)
    >>> len(split), split.dataset_size
    (3, 10)
    """

    def __init__(self, dataset, batch_size, shuffle=False, seed=0, drop_last=False, collate_fn=None,
                 max_batches=None):
        if not isinstance(batch_size, int) or isinstance(batch_size, bool) or batch_size < 1:
            raise ValueError(f"batch_size must be an integer >= 1, got {batch_size!r}")
        if max_batches is not None and (not isinstance(max_batches, int) or max_batches < 1):
            raise ValueError(f"max_batches must be None or an integer >= 1, got {max_batches!r}")
        self.dataset = dataset
        self.batch_size = batch_size
        self.shuffle = shuffle
        self.seed = seed
        self.drop_last = drop_last
        self.collate_fn = collate_fn
        self.max_batches = max_batches
        self._forward_pass = None
        # A shard's order seed, the same in every process of a data-parallel run (None: drawn as usual).
        self._pinned_order = None
        # (count, index): this split is the index-th of count equal shards of the dataset.
        self._shard = (1, 0)
        # The caller's own DataLoader, served as it is.
        self._loader = None
        # Shared with the views (limited, sharded), which see the same data.
        self._digest = {}
        # A stream's samples and batches, counted in one pass (``_stream_counts``); shared with the views.
        self._counted = {}
        # The sizes the inputs take, fed by every batch the split yields (the splits of one run
        # share one): an export keeps dynamic the axes that vary.
        self.input_shapes = InputShapes()

    @classmethod
    def from_dataloader(cls, loader):
        """A split over the caller's ``DataLoader``: its batches as it makes them, never re-batched
        (only a data-parallel run shards its dataset, keeping its batch size and collate function).
        A shuffling loader keeps its own random order, so a resumed run may meet its batches in
        another order than the interrupted one."""
        batch_size = loader.batch_size or getattr(loader.batch_sampler, "batch_size", None)
        if not isinstance(batch_size, int) or isinstance(batch_size, bool) or batch_size < 1:
            batch_size = 1  # a custom batch sampler: the batch size is the sampler's business
        split = cls(loader.dataset, batch_size, shuffle=isinstance(loader.sampler, RandomSampler),
                    drop_last=loader.drop_last, collate_fn=loader.collate_fn)
        split._loader = loader
        return split

    @property
    def dataset_size(self):
        """Number of samples of the split (of the whole dataset, also for a limited view): of a stream (an
        ``IterableDataset``), those it yields, whatever its length says."""
        if not isinstance(self.dataset, IterableDataset):
            try:
                return len(self.dataset)
            except TypeError:
                pass
        return self._stream_counts()[0]

    def _stream_counts(self):
        """(samples, batches) of one pass over the whole split as its loader yields them, made once and
        shared with the views, the random states put back afterwards: a stream's length, where it has
        one, is its own word, and torch's loader takes it for the number of batches (a loader over a
        stream without one has no length at all)."""
        if "samples" not in self._counted:
            whole = copy.copy(self)
            whole._shard, whole.max_batches = (1, 0), None
            state = self.rng_state()
            try:
                samples = batches = 0
                for batch in whole.dataloader():
                    samples += _samples_in(batch)
                    batches += 1
            finally:
                self.set_rng_state(state)
            self._counted.update(samples=samples, batches=batches)
        return self._counted["samples"], self._counted["batches"]

    @property
    def largest_batch(self):
        """Samples in the largest batch the split yields: its batch size, or fewer where the split (this
        process's shard of it, in a data-parallel run) holds fewer samples. Made-up inputs "like the
        split's" take this many samples, not a batch size no batch reaches."""
        try:
            size = len(self.dataset)
        except TypeError:  # an iterable dataset without a length: its batch size is all that is known
            return self.batch_size
        count = self._shard[0]
        return max(1, min(self.batch_size, -(-size // count)))

    @property
    def forward_pass(self):
        """A ``TorchForwardPass`` shaped like this split's inputs."""
        if self._forward_pass is None:
            self._forward_pass = TorchForwardPass(dataloader=self.dataloader())
        return self._forward_pass

    def order_seed(self):
        """The seed of the order training batches are shuffled in: the split's own ``seed``, mixed with
        the order seed of the training under way."""
        if self._pinned_order is not None:
            return self._pinned_order
        if _training_order is None:
            return self.seed
        mixed = hashlib.md5(f"{_training_order}|{self.seed}".encode()).digest()
        return int.from_bytes(mixed[:7], "big")  # room for the epoch numbers added to it

    def pin_order(self, seed):
        """Fixes this view's order seed (a shard's: every process must cut the same order)."""
        self._pinned_order = int(seed)

    def dataloader(self, epoch=0, seed=None):
        """A ``DataLoader`` over the split, in the order of ``epoch`` under ``seed`` (the split's own
        seed by default)."""
        seed = self.seed if seed is None else seed
        count, index = self._shard
        if self._loader is not None and count == 1:
            if hasattr(self._loader.sampler, "set_epoch"):
                self._loader.sampler.set_epoch(epoch)
            return self._loader
        if count > 1:
            # Every shard has the same number of samples (a few repeat), so all processes of a
            # data-parallel run step together.
            sampler = DistributedSampler(self.dataset, num_replicas=count, rank=index, shuffle=self.shuffle,
                                         seed=seed)
            sampler.set_epoch(epoch)
            return DataLoader(self.dataset, batch_size=self.batch_size, sampler=sampler, drop_last=self.drop_last,
                              collate_fn=self.collate_fn)
        generator = torch.Generator().manual_seed(seed + epoch) if self.shuffle else None
        return DataLoader(self.dataset, batch_size=self.batch_size, shuffle=self.shuffle,
                          drop_last=self.drop_last, collate_fn=self.collate_fn, generator=generator)

    def batches(self, epoch=0):
        """The batches of one epoch, at most ``max_batches`` of them, in the order of the training under
        way (``order_seed``)."""
        return self._observed(itertools.islice(self.dataloader(epoch, self.order_seed()), self.max_batches))

    def _observed(self, batches):
        for batch in batches:
            observe_batch(self.input_shapes, batch)
            yield batch

    def __iter__(self):
        return iter(self.batches(0))

    def __len__(self):
        count = self._shard[0]
        if self._loader is not None and count == 1:
            batches = self._stream_counts()[1] if isinstance(self.dataset, IterableDataset) else len(self._loader)
            return batches if self.max_batches is None else min(batches, self.max_batches)
        full, rest = divmod(-(-self.dataset_size // count), self.batch_size)
        count = full if self.drop_last or not rest else full + 1
        return count if self.max_batches is None else min(count, self.max_batches)

    def sample_forward(self, native_model, device=None):
        """One forward pass of ``native_model`` on the first batch of the split."""
        inputs = self.forward_pass.get_inputs(next(iter(self.dataloader())))
        return _run(native_model, inputs, device)

    def sample_random_forward(self, model, batch_size=None, device=None):
        """One forward pass of ``model`` on made-up inputs shaped like the split's (``batch_size``
        samples, by default as many as the split's largest batch holds). Where they fail and the split's first batch
        runs, the forward pass is switched to real batches for the rest of the run (one warning
        says so) and that batch's output is returned; otherwise the made-up inputs' error stands. A batch
        larger than the split's is weighed first (``weigh_batch``): one the memory cannot hold is refused
        before it is made."""
        forward_pass = self.forward_pass
        count = batch_size or self.largest_batch
        made_up = forward_pass.create_random_model_inputs
        try:
            self.weigh_batch(model, count, device, made_up)
            return _run(model, made_up(count), device)
        except BatchMemoryError:
            raise
        except Exception as error:  # noqa: BLE001 - the real batch decides whether the model is at fault
            if not callable(getattr(forward_pass, "use_real_batches", None)) or getattr(forward_pass, "real_batches", True):
                raise

            def first_batch(n):
                return resized(forward_pass.get_inputs(next(iter(self.dataloader()))), n)
            try:
                self.weigh_batch(model, count, device, first_batch)
                output = _run(model, first_batch(count), device)
            except BatchMemoryError:
                raise
            except Exception:  # noqa: BLE001 - the model fails on real data too: the first error says why
                raise error from None
            logger.warning("Made-up inputs fail on the model (%s: %s) where real ones run: measurements, "
                           "graph tracing and exports use the data's first batch instead",
                           type(error).__name__, _first_line(error))
            forward_pass.use_real_batches()
            return output

    def weigh_batch(self, model, batch_size, device=None, make_inputs=None, export=False):
        """Refuses (``memory.BatchMemoryError``) a batch of ``batch_size`` samples, made by ``make_inputs(n)``
        (by default the forward pass's inputs), on which ``model``'s forward, or with ``export`` its onnx
        export, needs more memory than this process may still take: weighed on two small batches
        (``memory.check_batch``), before any batch of that size is made. A batch no larger than the split's
        largest is not weighed."""
        make_inputs = make_inputs or self.forward_pass.create_random_model_inputs
        check_batch(lambda n: _run(model, make_inputs(n), device), batch_size, self.largest_batch, export=export)

    def content_digest(self):
        """A text naming what this split holds, for the cache's keys: made once (views share it) from
        one pass over the whole split as its loader yields it, the torch, numpy and Python random
        states put back afterwards. Every batch is cut into samples along the first dimension of its
        inputs, and each sample's parts (inputs and targets of every form, with their dtypes and
        shapes) are digested; the sum of the sample digests makes the order of the samples
        irrelevant, so a shuffling loader gives the same text at every pass. Where the batches come
        in an order fixed by the dataset's (this split's own batching, shuffled by its seed or not,
        or a DataLoader with a sequential sampler), the order counts too: the same samples in another
        order train another model. Random augmentation
        gives another text unless the random state is the same when the digest is made. The batch
        size and the number of batches count too, as training sees them. In a data-parallel run
        every process takes the master's text, so the first call must come at the same point in
        every process (the conductor makes it right after building the splits)."""
        if "text" not in self._digest:
            whole = copy.copy(self)
            whole._shard, whole.max_batches = (1, 0), None
            state = self.rng_state()
            try:
                text = _digest_batches(self._observed(whole.dataloader(0)), self.batch_size,
                                       self._in_dataset_order())
            finally:
                self.set_rng_state(state)
            # Every process of a data-parallel run keys its cache lookups as the master does, even
            # where its loader yields other data (its own shard, its own augmentation).
            self._digest["text"] = from_master(text, "data digest")
        return self._digest["text"]

    def _in_dataset_order(self):
        """Whether the batches follow from the dataset's order alone: this split's own batching
        (its shuffle draws from its seed), or a caller's loader that takes the samples in sequence."""
        if isinstance(self.dataset, IterableDataset):
            return False  # a stream yields its own order, which may be its own shuffle
        if self._loader is None:
            return True
        batch_sampler = self._loader.batch_sampler
        if batch_sampler is None:  # no automatic batching: one sample after the other as the sampler gives them
            sampler = self._loader.sampler
        elif type(batch_sampler) is BatchSampler:
            sampler = batch_sampler.sampler
        else:  # a custom batch sampler composes the batches its own way
            return False
        return isinstance(sampler, SequentialSampler)

    def limited(self, max_batches):
        """The same split cut to at most ``max_batches`` batches per pass (used by dry runs)."""
        view = copy.copy(self)
        view.max_batches = max_batches
        return view

    def sharded(self, count, index):
        """The ``index``-th of ``count`` disjoint shards of the split (up to the few samples repeated so
        that all shards are equally long), each in its own order at every epoch; of a stream, what it yields
        in this process."""
        if not isinstance(count, int) or count < 1 or not isinstance(index, int) or not 0 <= index < count:
            raise ValueError(f"shard {index!r} of {count!r} does not exist")
        view = copy.copy(self)
        if isinstance(self.dataset, IterableDataset):
            # A stream takes no sampler: it shares itself out between the processes (by their rank) or each
            # trains on all of it.
            if count > 1 and not self._counted.get("said unshared"):
                self._counted["said unshared"] = True
                logger.warning("The training split is a stream (an IterableDataset), which the engine cannot share "
                               "out between the %d processes: each trains on what the stream yields in it, all of "
                               "it unless the dataset splits itself by the process's rank", count)
            return view
        view._shard = (count, index)
        return view

    # The random state that training draws from (dropout, augmentation), so that a checkpointed run
    # resumes exactly: torch's (every CUDA device's too, once CUDA is in use), numpy's and Python's.
    rng_state = staticmethod(random_states)
    set_rng_state = staticmethod(set_random_states)

    # The same states as plain text, as each process of a data-parallel run sends its own to the master,
    # which keeps them in its checkpoint: nothing a peer sends is unpickled.
    @classmethod
    def rng_state_text(cls):
        """This process's random states (``rng_state``) as JSON text: bytes in base64, numbers as they are."""
        state = cls.rng_state()
        kind, keys, position, has_gauss, cached_gaussian = state["numpy"]
        version, internal, gauss_next = state["random"]
        text = {"torch": _base64(state["torch"]),
                "numpy": [kind, _base64(np.asarray(keys, dtype="<u4")), int(position), int(has_gauss),
                          float(cached_gaussian)],
                "random": [version, list(internal), gauss_next]}
        if "cuda" in state:
            text["cuda"] = [_base64(device) for device in state["cuda"]]
        return json.dumps(text)

    @classmethod
    def set_rng_state_text(cls, text):
        """Puts back the random states ``rng_state_text`` gave. Raises ValueError (or the generators' own
        error) for a text that holds no such states."""
        try:
            held = json.loads(text)
            kind, keys, position, has_gauss, cached_gaussian = held["numpy"]
            version, internal, gauss_next = held["random"]
            state = {"torch": _from_base64(held["torch"], np.uint8),
                     "numpy": (kind, _from_base64(keys, "<u4").astype(np.uint32), position, has_gauss, cached_gaussian),
                     "random": (version, tuple(internal), gauss_next)}
            if "cuda" in held:
                state["cuda"] = [_from_base64(device, np.uint8) for device in held["cuda"]]
        except (TypeError, KeyError, AttributeError, ValueError) as error:
            raise ValueError(f"no random states in {str(text)[:80]!r}: {error}") from None
        cls.set_rng_state(state)

    def __repr__(self):
        if self._loader is not None:
            return f"TorchDataSplit(DataLoader, batch_size={self.batch_size}, batches={len(self)})"
        shard = "" if self._shard[0] == 1 else f", shard={self._shard[1]}/{self._shard[0]}"
        return (f"TorchDataSplit(size={self.dataset_size}, batch_size={self.batch_size}, "
                f"shuffle={self.shuffle}, batches={len(self)}{shard})")


def _base64(array):
    return base64.b64encode(np.ascontiguousarray(array).tobytes()).decode("ascii")


def _from_base64(text, dtype):
    return np.frombuffer(base64.b64decode(text, validate=True), dtype=dtype).copy()


def _whole(value):
    """The bytes that stand for ``value`` in a digest: tensors and arrays by dtype, shape and content,
    containers item by item, anything else by its text form."""
    if isinstance(value, torch.Tensor):
        value = value.detach().cpu()
        if value.layout != torch.strided:
            value = value.to_dense()
        return f"T{value.dtype}{tuple(value.shape)}".encode() + _tensor_bytes(value.reshape(1, -1))[0]
    if isinstance(value, np.ndarray):
        return f"A{value.dtype}{value.shape}".encode() + (
            repr(value.tolist()).encode() if value.dtype == object else np.ascontiguousarray(value).tobytes())
    if isinstance(value, dict):
        return b"{" + b",".join(repr(k).encode() + b":" + _whole(value[k]) for k in sorted(value, key=repr)) + b"}"
    if isinstance(value, (list, tuple)):
        return type(value).__name__.encode() + b"[" + b",".join(_whole(v) for v in value) + b"]"
    if isinstance(value, (set, frozenset)):
        # A set's repr follows the string hashes, which differ from process to process.
        return type(value).__name__.encode() + b"{" + b",".join(sorted(_whole(v) for v in value)) + b"}"
    return repr(value).encode()


def _tensor_bytes(rows):
    """The bytes of each row of a 2-D tensor (any dtype, bfloat16 and bool included)."""
    if not rows.shape[1]:
        return [b""] * rows.shape[0]
    array = rows.resolve_conj().resolve_neg().contiguous().view(torch.uint8).numpy()
    return [array[i].tobytes() for i in range(array.shape[0])]


def _cut(value, path, count, rows, rest):
    """Feeds ``value`` to the per-sample hashes ``rows`` where it is cut along a first dimension of
    ``count`` (tensors, arrays, sequences of one item per sample), to ``rest`` otherwise."""
    if isinstance(value, torch.Tensor) and value.layout == torch.strided and value.dim() and len(value) == count:
        value = value.detach().cpu()
        head = f"{path}:{value.dtype}:{tuple(value.shape[1:])}".encode()
        for row, data in zip(rows, _tensor_bytes(value.reshape(count, -1))):
            row.update(head)
            row.update(data)
    elif isinstance(value, np.ndarray) and value.dtype != object and value.ndim and len(value) == count:
        head = f"{path}:{value.dtype}:{value.shape[1:]}".encode()
        for row, item in zip(rows, value):
            row.update(head)
            row.update(np.ascontiguousarray(item).tobytes())
    elif isinstance(value, dict):
        for key in sorted(value, key=repr):
            _cut(value[key], f"{path}.{key!r}", count, rows, rest)
    elif isinstance(value, (list, tuple)) and len(value) == count and not all(
            isinstance(v, torch.Tensor) and v.dim() and len(v) == count for v in value):
        # One item per sample, e.g. a detection target per image.
        for row, item in zip(rows, value):
            row.update(path.encode())
            row.update(_whole(item))
    elif isinstance(value, (list, tuple)):
        for i, item in enumerate(value):
            _cut(item, f"{path}[{i}]", count, rows, rest)
    else:
        rest.update(path.encode())
        rest.update(_whole(value))


def _samples_in(batch):
    """The samples of ``batch``: the length of its first input tensor along the batch axis."""
    first = tensors(split_batch(batch)[0])[0]  # split_batch leaves at least one input tensor
    return len(first) if first.dim() else 1


def _digest_batches(batches, batch_size, ordered=False):
    """The digest of ``batches``: a sum of per-sample digests (order-free), the parts no sample
    owns digested per batch; ``ordered`` adds the sequence of those digests."""
    total, samples, count_batches = 0, 0, 0
    sequence = hashlib.md5()
    for batch in batches:
        count_batches += 1
        inputs, targets = split_batch(batch)
        first = tensors(inputs)[0]  # split_batch leaves at least one input tensor
        count = len(first) if first.dim() else 0
        rows = [hashlib.md5() for _ in range(count)]
        rest = hashlib.md5()
        if count:
            _cut(inputs, "inputs", count, rows, rest)
            _cut(targets, "targets", count, rows, rest)
        else:
            rest.update(_whole((inputs, targets)))
        for row in rows + [rest]:
            total += int(row.hexdigest(), 16)
            if ordered:
                sequence.update(row.digest())
        samples += count
    text = f"samples={samples};batches={count_batches};batch_size={batch_size};sum={total % (1 << 128):032x}"
    if ordered:
        text += f";order={sequence.hexdigest()}"
    return hashlib.md5(text.encode()).hexdigest()


# The forward calls the adaptor's checks made in the current run, by the model's class and the form
# of the inputs (their nesting, each tensor's type and shape past the batch axis): the run's copies of
# one model (the reference, the checks' copy, a traced copy) are one model to its forward, which may
# keep a state of its own that every copy carries. A failure after calls on inputs of the same form ran
# is the forward's, not the data's form. Started again as each run initializes the adaptor.
_FORWARD_CALLS = weakref.WeakKeyDictionary()


def _form(inputs):
    leaves, spec = tree_flatten(inputs)
    return str(spec), tuple((tuple(t.shape[1:]), str(t.dtype)) if isinstance(t, torch.Tensor) else repr(t)
                            for t in leaves)


def forward_calls(native_model):
    """How many times the adaptor's checks called the forward of a model of ``native_model``'s class on
    inputs of the form of its last call, that call included."""
    counts = _FORWARD_CALLS.get(type(native_model))
    return counts[counts["last"]] if counts else 0


def forget_forward_calls():
    _FORWARD_CALLS.clear()


def failed_forward(native_model, where, error):
    """The line for the forward of ``native_model`` failing (``error``: its kind and first line) on
    ``where``, which tells a batch of another form from a forward that does not run alike on every call."""
    return tools.failed_forward_line(where, error, forward_calls(native_model))


def _run(native_model, inputs, device):
    inputs = to_device(inputs, torch_device(device))
    counts, form = _FORWARD_CALLS.setdefault(type(native_model), {}), _form(inputs)
    counts[form], counts["last"] = counts.get(form, 0) + 1, form
    with evaluation(native_model):
        return call_model(native_model, inputs)


def observe_batch(shapes, batch):
    """Notes the input sizes of ``batch`` in ``shapes``; a batch of another form is the checks' business."""
    try:
        inputs, _ = split_batch(batch)
    except TypeError:
        return
    shapes.observe(inputs)


def tensor_split(inputs, targets, batch_size, **kwargs):
    """A split over in-memory tensors, batches ``(inputs, targets)``."""
    return TorchDataSplit(TensorDataset(inputs, targets), batch_size, **kwargs)


SPLIT_FORMS = "a torch Dataset, a DataLoader or a TorchDataSplit"


def make_data_splits(train, test=None, batch_size=32, seed=0, **splits):
    """The dict of splits the engine expects, ``{"train": ..., "test": ...}``, from datasets (cut in
    batches of ``batch_size``; the training split shuffled, the others in order), the caller's own
    DataLoaders (used as they are) or ready splits."""

    def as_split(name, data, shuffle):
        if isinstance(data, TorchDataSplit):
            return data
        if isinstance(data, DataLoader):
            return TorchDataSplit.from_dataloader(data)
        if isinstance(data, IterableDataset):
            return TorchDataSplit(data, batch_size)
        if isinstance(data, (tuple, list)) and data and all(isinstance(t, (torch.Tensor, np.ndarray)) for t in data):
            # Indexing it would give whole tensors, not samples: torch would stack the inputs with
            # the labels and fail deep in the first batch.
            raise DataFormError(f"Data split '{name}' is {with_article(type(data).__name__)} of {len(data)} "
                                f"{'tensors' if all(isinstance(t, torch.Tensor) for t in data) else 'arrays'}, not "
                                f"a dataset of samples: wrap them in a TensorDataset (`TensorDataset(inputs, "
                                f"targets)`) or a DataLoader")
        if isinstance(data, Dataset) or (hasattr(data, "__getitem__") and hasattr(data, "__len__")
                                         and not isinstance(data, (str, bytes, torch.Tensor, dict))):
            return TorchDataSplit(data, batch_size, shuffle=shuffle, seed=seed)
        raise DataFormError(f"Data split '{name}' is {with_article(type(data).__name__)}: expected {SPLIT_FORMS}")

    result = {"train": as_split("train", train, True)}
    if test is not None:
        result["test"] = as_split("test", test, False)
    for name, data in splits.items():
        result[name] = as_split(name, data, False)
    return result


def check_batches(splits):
    """Takes the first batch of every split and refuses, naming the split, a split that yields none,
    fails to give it, holds tensors without values (on the meta device) or whose batches are not
    (inputs, targets) in an accepted form; and a dataset whose last sample by its length fails to load."""
    for name, split in splits.items():
        # A shuffled empty dataset fails in torch's sampler before it could yield nothing.
        if _known_empty(split):
            raise DataFormError(f"Data split '{name}' is empty")
        try:
            batch = next(iter(split.dataloader()))
        except StopIteration:
            raise DataFormError(_no_batch(name, split)) from None
        except DataFormError:
            raise
        except Exception as error:  # noqa: BLE001 - the caller's dataset or collate function failed
            raise DataFormError(f"Data split '{name}' fails to give its first batch: {type(error).__name__}: "
                                f"{_first_line(error)}") from error
        try:
            split_batch(batch)
        except DataFormError as error:
            raise DataFormError(f"Data split '{name}': {error}") from None
        if any(t.is_meta for t in _all_tensors(batch)):
            raise DataFormError(f"Data split '{name}' holds tensors on the meta device, which have no values to "
                                f"train or evaluate on: load its data onto the CPU or the run's device")
        _check_last_sample(name, split)
        _check_stream_length(name, split)
        observe_batch(split.input_shapes, batch)


def _all_tensors(value):
    if isinstance(value, torch.Tensor):
        yield value
    elif isinstance(value, dict):
        for item in value.values():
            yield from _all_tensors(item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from _all_tensors(item)


def _check_last_sample(name, split):
    """Loads the last sample a map-style dataset counts, where the split's batches read every index:
    a length larger than the samples would otherwise fail some batch deep in a training."""
    dataset, loader = split.dataset, split._loader
    if isinstance(dataset, IterableDataset) or (loader is not None and (
            not isinstance(loader.sampler, (SequentialSampler, RandomSampler))
            or type(loader.batch_sampler) not in (BatchSampler, type(None)))):
        return  # a sampler of the caller's may read some indices only
    try:
        size = len(dataset)
    except TypeError:
        return
    # As torch's loader fetches: a batched __getitems__ where the dataset has one.
    getitems = getattr(dataset, "__getitems__", None)
    try:
        getitems([size - 1]) if getitems else dataset[size - 1]
    except Exception as error:  # noqa: BLE001 - the caller's dataset fails on an index it counts
        raise DataFormError(f"Data split '{name}' counts {counted(size, 'sample')} (the length of its dataset) but "
                            f"its last one, index {size - 1}, fails to load: {type(error).__name__}: {_first_line(error)}. "
                            f"Make the dataset's length the number of samples it holds") from error


def _no_batch(name, split):
    """Why ``split`` yields no batch: it holds no samples, or fewer than one batch, which it drops as the
    last, incomplete one."""
    loader = split._loader
    sampler = getattr(loader, "batch_sampler", None)
    drops = split.drop_last or bool(getattr(sampler, "drop_last", False))
    batch_size = (loader.batch_size or getattr(sampler, "batch_size", None)) if loader is not None else split.batch_size
    if not drops or not isinstance(batch_size, int):
        return f"Data split '{name}' is empty"
    if isinstance(split.dataset, IterableDataset):  # fewer samples than one batch: counted as it yields them
        samples = sum(1 for _ in itertools.islice(iter(split.dataset), batch_size))
    else:  # the indices its batches are cut from: its sampler's, else its dataset's (its shard's)
        indices = getattr(sampler, "sampler", None)
        try:
            samples = len(indices) if indices is not None else -(-len(split.dataset) // split._shard[0])
        except TypeError:
            return f"Data split '{name}' is empty"
    if not 0 < samples < batch_size:
        return f"Data split '{name}' is empty"
    return (f"Data split '{name}' yields no batch: its {counted(samples, 'sample')} are fewer than one batch of "
            f"{batch_size}, and drop_last=True drops the last, incomplete batch: set drop_last=False or a batch "
            f"size of at most {samples}")


def _check_stream_length(name, split):
    """Refuses a stream (an ``IterableDataset``) whose length says another number of samples than it yields,
    as a map-style dataset counting more samples than it loads is refused: the reports and a metric
    dividing by ``dataset_size`` would take the stated number. Counts the samples in one pass."""
    if not isinstance(split.dataset, IterableDataset):
        return
    try:
        stated = len(split.dataset)
    except TypeError:
        stated = None
    try:
        yielded = split.dataset_size
    except DataFormError as error:
        raise DataFormError(f"Data split '{name}': {error}") from None
    except Exception as error:  # noqa: BLE001 - the caller's stream or collate function failed past its first batch
        raise DataFormError(f"Data split '{name}' fails to give its batches, counted in one pass (it is an "
                            f"IterableDataset): {type(error).__name__}: {_first_line(error)}") from error
    if stated is None or stated == yielded:
        return
    workers = split._loader.num_workers if split._loader is not None else 0
    hint = ("; each of its loader's worker processes yields the whole stream unless the dataset splits it "
            "between them (`torch.utils.data.get_worker_info()`)" if workers > 1 and yielded > stated else "")
    raise DataFormError(f"Data split '{name}' counts {counted(stated, 'sample')} (the length of its IterableDataset) "
                        f"but yields {yielded}{hint}. Make the dataset's length the number of samples it yields, "
                        f"or leave its __len__ out")


def _known_empty(split):
    try:
        return len(split.dataset) == 0
    except TypeError:  # an iterable dataset without a length
        return False


def _first_batch(split):
    return split_batch(next(iter(split.dataloader())))


def _weight_dtype(native_model):
    """The one floating dtype of the model's parameters and buffers; None for none or several."""
    dtypes = {t.dtype for t in itertools.chain(native_model.parameters(), native_model.buffers())
              if t.is_floating_point()}
    return dtypes.pop() if len(dtypes) == 1 else None


def check_inputs_fit_model(native_model, splits, formats=(), device=None):
    """Refuses, naming the split, floating inputs of another dtype than the model's weights that the
    model cannot take (torch would stop the first forward pass with a long traceback), integer inputs
    the model computes with as floats (8-bit images; token ids into an embedding pass), and a float64
    or bfloat16 model whose onnx export onnxruntime could not run: it has no float64 convolutions,
    pooling or recurrent layers and no bfloat16 ones on the CPU, so the run would die writing the
    reference's file. Refuses an export that calls the model by position where its forward takes the
    inputs by keyword only (``_refuse_keywords_by_position``). Warns of labels handed to the forward
    among the inputs (``_labels_among_inputs``)."""
    _labels_among_inputs(native_model, splits, formats, device)
    _refuse_keywords_by_position(native_model, splits, formats)
    dtype = _weight_dtype(native_model)
    if dtype is None:
        return
    for name, split in splits.items():
        inputs, _ = _first_batch(split)
        other = sorted({str(t.dtype) for t in tensors(inputs) if t.is_floating_point() and t.dtype != dtype})
        if other and not _runs_on(native_model, inputs, device):
            raise DataFormError(f"Data split '{name}' holds {', '.join(other)} inputs but the model's weights are "
                                f"{dtype}: convert the data or the model so that both have one type "
                                f"({_conversions(other, dtype)})")
        integer = _integer_inputs_in_place_of_floats(native_model, inputs, dtype, device)
        if integer:
            raise DataFormError(f"Data split '{name}' holds {', '.join(integer)} inputs but the model's weights are "
                                f"{dtype}, and the model computes with them as numbers, not as indices: convert "
                                f"the inputs to {dtype} (for example `.float()`, scaled as the model was trained, "
                                f"such as `/ 255` for 8-bit images)")
    if dtype == torch.float64 and "onnx" in formats:
        raise DataFormError("The model's weights are torch.float64, which onnxruntime cannot run for most layers "
                            "(convolutions, pooling, recurrent layers), so its onnx file could not be checked: "
                            "convert the model and the data to float32 (`model.float()`), or leave 'onnx' out "
                            "of 'export' 'format'")
    if dtype == torch.bfloat16 and "onnx" in formats:
        raise DataFormError("The model's weights are torch.bfloat16, which onnxruntime cannot run on the CPU "
                            "(it has no bfloat16 convolutions, pooling or Linear layers there), so its onnx file "
                            "could not be checked: convert the model and the data to float16 or float32 "
                            "(`model.half()`, `model.float()`), or leave 'onnx' out of 'export' 'format' "
                            "('jit' and 'native' write bfloat16)")


# The export formats that call the model with its inputs by position (torch's onnx exporter and tracer).
_POSITIONAL_FORMATS = ("onnx", "jit")


def _refuse_keywords_by_position(native_model, splits, formats):
    """Refuses, before any work, dict inputs that the forward takes by keyword only (its ``**kwargs``, or
    parameters after ``*``) where an export format calls the model by position: the reference's export
    would fail after the probes with torch's words only."""
    positional_formats = [f for f in _POSITIONAL_FORMATS if f in formats]
    if not positional_formats or not _takes_keywords_only(native_model):
        return  # every input can be passed by position: no batch is read
    # The form of the inputs, as the training split gives it (one batch read, not one per split).
    name = "train" if "train" in splits else next(iter(splits), None)
    inputs = None if name is None else _first_batch(splits[name])[0]
    keys = keyword_only_inputs(native_model, inputs) if isinstance(inputs, dict) else []
    if keys:
        cause = keyword_cause(native_model.forward, keys)
        named = " and ".join(f'"{f}"' for f in positional_formats)
        raise DataFormError(f"The export format {named} cannot take this model: the inputs {keys} of the "
                            f"'{name}' split reach the forward by keyword only ({cause}), and {named} "
                            f"{'call' if len(positional_formats) > 1 else 'calls'} the exported model with its "
                            f"inputs by position. Set 'export' 'format' to \"native\", which runs the same model "
                            f"to the end, or give the forward a parameter per input (def forward(self, "
                            f"{', '.join(keys)}))")


def _takes_keywords_only(native_model):
    try:
        parameters = inspect.signature(native_model.forward).parameters.values()
    except (TypeError, ValueError):
        return False
    return any(p.kind in (p.VAR_KEYWORD, p.KEYWORD_ONLY) for p in parameters)


# The keys under which a model's forward takes the labels to compute its own loss (transformers').
_LABEL_KEYS = ("labels", "label")


def _takes_keyword(native_model, key):
    try:
        parameters = inspect.signature(native_model.forward).parameters
    except (TypeError, ValueError):
        return False
    return key in parameters or any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters.values())


# The export formats whose files are the model's traced forward, by the name a line gives their files: they
# take each input the model was exported with as an input of their own. The others ("native", "zorv") hold
# the weights alone.
_TRACED_FILES = {"onnx": "onnx", "jit": "TorchScript"}


_LABELS_BESIDE = ("Put the labels beside the dict of inputs, not in it: batches of ({'input_ids': ..., "
                  "'attention_mask': ...}, labels)")


def _labels_among_inputs(native_model, splits, formats=(), device=None):
    """Says in one line, for the splits whose inputs (a dict, ``model(**inputs)``) hold labels the
    forward takes, what the labels do there, as one forward with them and one without on the first such
    batch show. A forward that reads them computes its loss in every call: the files of the ``formats``
    that trace its forward (onnx, TorchScript) take the labels as an input and return what it returns
    with them (the loss first, for a model that returns it first), and the latency timed includes the
    loss. A forward that does not read them returns the same without them; its TorchScript files take
    them as an input all the same (the tracer keeps every input it was handed), while whether an onnx
    file does depends on its exporter, so the line says nothing of it."""
    held, first = {}, {}
    for name, split in splits.items():
        inputs, _ = _first_batch(split)
        if isinstance(inputs, dict):
            for key in _LABEL_KEYS:
                if key in inputs and _takes_keyword(native_model, key):
                    held.setdefault(key, []).append(repr(name))
                    first.setdefault(key, inputs)
    for key, names in held.items():
        reads, with_labels = _reads_input(native_model, first[key], key, device)
        if reads is None:
            continue  # the forward fails on the batch: the forward probe says so
        where = f"split {names[0]}" if len(names) == 1 else f"splits {', '.join(names)}"
        if not reads:
            files = (f", yet its TorchScript files take '{key}' as an input" if "jit" in formats else "")
            logger.warning("The inputs of the %s hold '%s', which the model's forward takes but does not read: it "
                           "returns the same without them%s. %s", where, key, files, _LABELS_BESIDE)
            continue
        traced = " and ".join(named for fmt, named in _TRACED_FILES.items() if fmt in formats)
        leaves = _output_leaves(with_labels)  # the files' outputs, in their order
        loss_first = bool(leaves) and leaves[0].dim() == 0 and leaves[0].is_floating_point()
        if loss_first:
            files = f" its {traced} files take '{key}' as an input and return the loss first," if traced else ""
            logger.warning("The inputs of the %s hold '%s', which the model's forward reads: it computes its loss "
                           "in every call,%s and the latency timed includes the loss. %s", where, key, files,
                           _LABELS_BESIDE)
        else:
            files = f" its {traced} files take '{key}' as an input," if traced else ""
            logger.warning("The inputs of the %s hold '%s', which the model's forward reads: it returns other "
                           "outputs with them,%s and the latency timed includes what it computes from them. %s",
                           where, key, files, _LABELS_BESIDE)


def _reads_input(native_model, inputs, key, device):
    """Whether the forward reads ``inputs[key]`` (a call without it fails, or returns other outputs), with
    its outputs on ``inputs``; (None, None) where it fails on ``inputs``. Both calls draw the same random
    numbers from torch's, numpy's and Python's generators, whose states are left as they were."""
    without = {k: v for k, v in inputs.items() if k != key}
    with random_states_kept() as restart, torch.no_grad():
        try:
            outputs = _run(native_model, inputs, device)
        except Exception:  # noqa: BLE001 - the forward probe reports a forward that fails
            return None, None
        restart()
        try:
            other = _run(native_model, without, device)
        except Exception:  # noqa: BLE001 - a forward that needs the labels reads them
            return True, outputs
    return _differ(outputs, other), outputs


def _differ(a, b):
    """Whether two outputs differ as the exported files give them: in the number of their tensors, or a
    tensor's shape, type or values (a NaN is the same as a NaN in its place)."""
    leaves_a, leaves_b = _output_leaves(a), _output_leaves(b)
    return len(leaves_a) != len(leaves_b) or any(
        x.shape != y.shape or x.dtype != y.dtype or not _same_values(x, y) for x, y in zip(leaves_a, leaves_b))


# The tensor and module method that converts to each floating type.
_CONVERTERS = {torch.float16: "half", torch.bfloat16: "bfloat16", torch.float32: "float", torch.float64: "double"}


def _conversions(input_dtypes, weights_dtype):
    """The conversions that give inputs of ``input_dtypes`` (their names) and weights of ``weights_dtype``
    one type: the inputs to the weights', or the model to the inputs' when they have one type."""
    ways = []
    if weights_dtype in _CONVERTERS:
        ways.append(f"`.{_CONVERTERS[weights_dtype]}()` on the input tensors")
    inputs = {str(d): d for d in _CONVERTERS}.get(input_dtypes[0]) if len(input_dtypes) == 1 else None
    if inputs is not None:
        ways.append(f"`model.{_CONVERTERS[inputs]}()`")
    return "for example " + ", or ".join(ways) if ways else "one floating type for both"


def _integer_inputs_in_place_of_floats(native_model, inputs, dtype, device):
    """The dtypes of the integer input tensors the model fails on but runs on once they are converted to
    ``dtype`` (images of 8-bit pixels into a convolution); empty when the model takes its inputs as
    given (token ids into an embedding) or fails for another reason, which the forward probe reports."""
    given = tensors(inputs)
    positions = [i for i, t in enumerate(given) if not t.is_floating_point() and not t.is_complex()
                 and t.dtype != torch.bool]
    if not positions or _runs_on(native_model, inputs, device):
        return []
    culprits = set()
    # One tensor at a time: token ids beside the images must stay integers.
    for i in positions:
        if _runs_on(native_model, _with_tensor(inputs, i, given[i].to(dtype)), device):
            culprits.add(str(given[i].dtype))
    return sorted(culprits)


def _with_tensor(inputs, index, tensor):
    """``inputs`` in their own form with their ``index``-th tensor replaced."""
    if isinstance(inputs, dict):
        return {key: tensor if i == index else value for i, (key, value) in enumerate(inputs.items())}
    if isinstance(inputs, tuple):
        return tuple(tensor if i == index else value for i, value in enumerate(inputs))
    return tensor


def _runs_on(native_model, inputs, device):
    # A forward that converts its inputs itself takes another dtype than its weights.
    try:
        _run(native_model, inputs, device)
    except Exception:  # noqa: BLE001 - any failure leaves the dtype as the likely cause
        return False
    return True


def _all_targets(split):
    """The split's targets without loading its inputs, when its dataset holds them as one tensor."""
    dataset = split.dataset
    if split._loader is None and isinstance(dataset, TensorDataset) and len(dataset.tensors) == 2:
        return dataset.tensors[1]
    return None


def check_classification_batches(native_model, splits, defaults=("metric", "loss"), device=None, eval_split=None,
                                 train_split="train", ignore_index=-100):
    """Refuses what the default classification metric (top-1 accuracy) and loss (distillation and
    cross-entropy) cannot read: a model output other than one logits tensor (batch, classes), and
    class labels outside 0 .. classes - 1, on the first batch of every split (every target of a split
    over in-memory tensors). ``defaults`` names which of the two the run uses. Labels are held against
    what reads them: the metric reads ``eval_split`` (every split when None), the loss reads
    ``train_split`` only and skips the label ``ignore_index``, as cross-entropy does."""
    what = "the default classification " + " and ".join(defaults)
    need = "needs" if len(defaults) == 1 else "need"
    for name, split in splits.items():
        inputs, targets = _first_batch(split)
        try:
            output = _run(native_model, inputs, device)
        except Exception as error:  # noqa: BLE001 - the model's own refusal of this split's inputs
            # The training split's first batch has run already: another split's may not fit the model.
            raise DataFormError(failed_forward(native_model, f"the first batch of the '{name}' split",
                                               f"{type(error).__name__}: {_first_line(error)}")) from error
        if not isinstance(output, torch.Tensor):
            kind = type(output).__name__
            own = " and ".join({"metric": "an eval_func", "loss": "a loss_function_cls"}[d] for d in defaults)
            reads = "read your model's output (they accept" if len(defaults) > 1 else "reads your model's output (it accepts"
            raise DataFormError(f"The model returns {with_article(kind)}, but {what} {need} a logits tensor "
                                f"of shape (batch, classes). Give the Job {own} that {reads} any output), or "
                                f"return the logits alone")
        if ("loss" in defaults and name == train_split and output.dim() == 2 and isinstance(targets, torch.Tensor)
                and targets.is_floating_point() and targets.shape != output.shape):
            # Cross-entropy reads float targets as class probabilities of the output's shape; float
            # class numbers (a label tensor built with .float()) would fail inside the first training.
            raise DataFormError(f"Data split '{name}' holds targets of {targets.dtype} and shape "
                                f"{tuple(targets.shape)}, but the default classification loss needs class indices "
                                f"(an integer tensor of shape {tuple(targets.shape[:1])}) or class probabilities "
                                f"of the output's shape {tuple(output.shape)}: convert the labels with .long()")
        if output.dim() < 2 or not isinstance(targets, torch.Tensor) or targets.is_floating_point():
            continue  # probabilities or another target form: the metric and loss judge those themselves
        readers = [d for d in defaults if (d == "metric" and eval_split in (None, name))
                   or (d == "loss" and name == train_split)]
        if not readers:
            continue  # a split only the caller's own functions read
        ignored = ignore_index if readers == ["loss"] else None
        classes = output.shape[1]
        every = _all_targets(split)
        for labels in (targets, every):
            if labels is None:
                continue
            if ignored is not None:
                labels = labels[labels != ignored]
            if labels.numel() == 0:
                continue
            bad = label_outside(labels, classes)
            if bad is not None:
                reader = "the default classification " + " and ".join(readers)
                raise DataFormError(f"Data split '{name}' holds the label {bad}, but the model gives {classes} "
                                    f"outputs (classes 0 to {classes - 1}): {reader} "
                                    f"{'needs' if len(readers) == 1 else 'need'} class indices below the number "
                                    f"of outputs")
