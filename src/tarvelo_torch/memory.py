"""What a batch of a size the caller set needs, and what memory this process may still take: such a batch is
weighed before it is made, so that one the memory cannot hold is refused in one line, not grown until the
system kills the process (which says nothing of the setting, and may strike another process of the machine).

The need is measured on two small batches and scaled: the bytes of the CPU tensors alive at once while the
batch is made and the model runs on it, with each operation's working copy (``LivePeak``), split into a part
per sample and a fixed one, and held to a margin above that. The room is the least of what the machine has
available, what each memory control group above this process (cgroup v1 or v2) lets it still take, and what
its address-space and data limits leave. A refusal names the setting that asked for the batch where the
caller knows it (``BatchMemoryError.said_of``).
"""
import os
import resource
import weakref
from typing import NamedTuple

import torch
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils._pytree import tree_flatten

from tarvelo.texceptions import TUserError

from .rounding import random_states_kept

__all__ = ["BatchMemoryError", "LivePeak", "Room", "check_batch", "forward_cost", "memory_room", "trial_sizes",
           "weigh_named"]

# Where the system describes this process's memory; tests point them at trees of their own.
PROC = "/proc"
CGROUP_ROOT = "/sys/fs/cgroup"

# A cgroup v1 group without a limit says so with the largest page-aligned 63-bit number.
NO_LIMIT = 1 << 62

# What the need is held to beyond the estimate: on the thirteen models of docs/limits.md the process's
# peak came to 0.88 to 1.35 times the live tensors with each operation's working copy (a transposed
# convolution keeps two copies of its output, a convolution with few output channels pads them to
# oneDNN's blocks).
MARGIN = 0.35

# What an export at a batch holds beyond the model's forward on it (the exporter's trace keeps values the
# forward lets go, onnxruntime's run keeps its own), as a factor of the forward's need with its margin: the
# worst of bench/batch_memory.py's export cases, a transformer encoder's, held 2.70 times the estimate of one
# forward, 2.0 times it with the margin (the convolutional networks 1.0 to 1.3 times the estimate).
EXPORT_HOLDS = 2.0

# The larger of the two small batches the need is measured on, at most.
LARGEST_TRIAL = 32


class Room(NamedTuple):
    """Bytes this process may still take, and what bounds them, in words that follow "the N GiB"."""
    bytes: int
    bound: str


def _gib(n, other=None):
    """``n`` bytes in GiB, to one decimal or as many more (up to three) as tell it from ``other``."""
    decimals = 1
    while decimals < 3 and ((other is not None and f"{n / 2**30:.{decimals}f}" == f"{other / 2**30:.{decimals}f}")
                            or (n > 0 and round(n / 2**30, decimals) == 0)):  # nor a few MiB shown as 0.0
        decimals += 1
    return f"{n / 2**30:.{decimals}f} GiB"


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except (OSError, UnicodeDecodeError):
        return None


def _number(text):
    try:
        return int(text.split()[0])
    except (AttributeError, IndexError, ValueError):
        return None


def _field(text, name):
    """The number after ``name`` in a "name value" listing (memory.stat, /proc/meminfo's "Name: value kB")."""
    for line in (text or "").splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and parts[0].rstrip(":") == name:
            return _number(parts[1])
    return None


def _available():
    kib = _field(_read(f"{PROC}/meminfo"), "MemAvailable")
    return [] if kib is None else [Room(kib * 1024, "this machine has available")]


def _cgroup_paths():
    """This process's cgroup v2 path and its cgroup v1 memory controller's path (None where it has none)."""
    unified = memory = None
    for line in (_read(f"{PROC}/self/cgroup") or "").splitlines():
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        if parts[0] == "0" and not parts[1]:
            unified = parts[2]
        elif "memory" in parts[1].split(","):
            memory = parts[2]
    return unified, memory


def _groups(mount, path):
    """The directories of the group at ``path`` and of every group above it, up to the mount's root. A
    path the mount does not hold is a group mounted as the root itself (a container sees its own group so)."""
    mount = os.path.normpath(mount)
    here = os.path.normpath(os.path.join(mount, path.lstrip("/")))
    if os.path.commonpath([here, mount]) != mount or not os.path.isdir(here):
        here = mount
    while True:
        yield here
        if here == mount:
            return
        here = os.path.dirname(here)


def _group_room(limit, usage, stat, inactive_key):
    """What a group's limit leaves: its usage counts the page cache too, of which what is inactive is
    given back before the kernel kills anything (the working set container tools read)."""
    inactive = _field(stat, inactive_key) or 0
    return limit - max(0, usage - inactive)


def _group_rooms(mount, path, limit_file, usage_file, inactive_key):
    """What the limit of the group at ``path`` below ``mount``, and of each group above it, leaves: one
    ``Room`` per group with a limit (a missing file, "max" or cgroup v1's largest number is none)."""
    rooms = []
    for group in _groups(mount, path):
        limit = _number(_read(os.path.join(group, limit_file)))
        usage = _number(_read(os.path.join(group, usage_file)))
        if limit is None or usage is None or limit >= NO_LIMIT:
            continue
        rooms.append(Room(_group_room(limit, usage, _read(os.path.join(group, "memory.stat")), inactive_key),
                          f"its control group's memory limit of {_gib(limit)} leaves it"))
    return rooms


def _cgroup_v2():
    path = _cgroup_paths()[0]
    mount = next((m for m in (CGROUP_ROOT, os.path.join(CGROUP_ROOT, "unified"))
                  if os.path.isfile(os.path.join(m, "cgroup.controllers"))), None)
    if path is None or mount is None:
        return []
    return _group_rooms(mount, path, "memory.max", "memory.current", "inactive_file")


def _cgroup_v1():
    path = _cgroup_paths()[1]
    mount = os.path.join(CGROUP_ROOT, "memory")
    if path is None or not os.path.isdir(mount):
        return []
    return _group_rooms(mount, path, "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file")


def _rlimits():
    status = _read(f"{PROC}/self/status")
    rooms = []
    for which, used, words in ((resource.RLIMIT_AS, "VmSize", "address-space limit (ulimit -v)"),
                               (resource.RLIMIT_DATA, "VmData", "data-segment limit (ulimit -d)")):
        soft = resource.getrlimit(which)[0]
        kib = _field(status, used)
        if soft == resource.RLIM_INFINITY or kib is None:
            continue
        rooms.append(Room(max(0, soft - kib * 1024), f"its {words} of {_gib(soft)} leaves it"))
    return rooms


def _local_processes():
    """The processes of this run on this machine (torchrun's LOCAL_WORLD_SIZE): each makes its batches at
    the same point of the run as the others."""
    try:
        return max(1, int(os.environ.get("LOCAL_WORLD_SIZE", "1")))
    except ValueError:
        return 1


def memory_room():
    """The memory this process may still take (a ``Room``): the least of the machine's available memory
    (MemAvailable), what the limit of each memory control group it is in (cgroup v2 ``memory.max``, cgroup v1
    ``memory.limit_in_bytes``, each group up to the root) leaves above that group's use less its inactive
    page cache, and what its address-space and data limits leave above its mappings. The machine's memory
    and its groups' are shared out between the run's processes on this machine. None where the system
    says nothing of it."""
    shared = [*_available(), *_cgroup_v2(), *_cgroup_v1()]
    processes = _local_processes()
    if processes > 1:
        shared = [Room(room.bytes // processes, f"{room.bound} for each of the run's {processes} processes on "
                                                "this machine") for room in shared]
    return min([*shared, *_rlimits()], key=lambda room: room.bytes, default=None)


class BatchMemoryError(TUserError, MemoryError):
    """A batch refused before it is made: the memory this process may still take cannot hold it. ``needed``
    is an estimate (``estimated``) for a forward, the exact bytes for the inputs alone."""

    def __init__(self, size, needed, room, what="for the model's forward", estimated=True, line=None):
        self.size, self.needed, self.room, self.what, self.estimated = size, needed, room, what, estimated
        super().__init__(line or f"a batch of {size} samples {self.needs}")

    @property
    def needs(self):
        needed, room = _gib(self.needed, self.room.bytes), _gib(self.room.bytes, self.needed)
        amount = f"up to about {needed}" if self.estimated else needed
        return f"needs {amount} {self.what}, more than the {room} {self.room.bound}"

    def said_of(self, setting, batch):
        """The refusal in one line, naming the setting that asked for the batch and what the batch is
        (``batch``: "the latency measurements' batch of that many made-up samples")."""
        return f"'{setting}' is {self.size}: {batch} {self.needs}"

    def named(self, setting, batch):
        """The same refusal, its message ``said_of(setting, batch)``."""
        return BatchMemoryError(self.size, self.needed, self.room, self.what, self.estimated,
                                line=self.said_of(setting, batch))


def weigh_named(split, model, size, device, setting, batch, export=False):
    """Weighs a batch of ``size`` samples for ``model`` on the split's inputs (its ``weigh_batch``, where it
    has one; for an onnx export with ``export``), a refusal said of ``setting`` and ``batch``
    (``BatchMemoryError.said_of``)."""
    weigh = getattr(split, "weigh_batch", None)
    if weigh is None:
        return
    try:
        weigh(model, size, device, export=export)
    except BatchMemoryError as error:
        raise error.named(setting, batch) from None


def _storage(tensor):
    """(address, bytes) of a CPU tensor's memory; (None, 0) for any other (another device, no storage)."""
    if not isinstance(tensor, torch.Tensor) or tensor.device.type != "cpu":
        return None, 0
    try:
        storage = tensor.untyped_storage()
        return storage.data_ptr(), storage.nbytes()
    except (RuntimeError, NotImplementedError, TypeError):  # sparse, nested or a subclass without one
        return None, 0


class LivePeak(TorchDispatchMode):
    """The most bytes of CPU tensor memory made under it that were alive at once (``peak``): each operation's
    new memory counts from the operation to the release of the last tensor over it, and while an operation
    makes memory, a working copy of the larger of what it makes and what it reads of that memory counts too.
    Kernels hold such copies beside the tensors (oneDNN's convolutions reorder their input or output into a
    layout of their own; a fused kernel keeps its intermediates). Memory made before, the weights among it,
    is not counted."""

    def __init__(self):
        super().__init__()
        self._live = {}  # address -> [bytes, tensors alive over it]
        self._finalizers = []
        self.now = self.peak = 0

    def _release(self, key):
        entry = self._live.get(key)
        if entry is None:
            return
        entry[1] -= 1
        if entry[1] == 0:
            del self._live[key]
            self.now -= entry[0]

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        read = dict(_storage(t) for t in tree_flatten((args, kwargs))[0])
        out = func(*args, **kwargs)
        made = 0
        for tensor in tree_flatten(out)[0]:
            key, size = _storage(tensor)
            if key is None:
                continue
            entry = self._live.get(key)
            if entry is None:
                if key in read or not size:  # a view or an in-place result over memory made before
                    continue
                entry = self._live[key] = [size, 0]
                self.now += size
                made += size
            entry[1] += 1
            self._finalizers.append(weakref.finalize(tensor, self._release, key))
        reads = sum(size for key, size in read.items() if key in self._live)
        if made and reads and not _writes_directly(func):
            self.peak = max(self.peak, self.now + max(made, reads))
        self.peak = max(self.peak, self.now)
        return out

    def __exit__(self, *exc):
        try:
            return super().__exit__(*exc)
        finally:
            for finalizer in self._finalizers:  # tensors kept past the measurement need no watching
                finalizer.detach()
            self._finalizers.clear()


# Normalizations in evaluation (a scale and shift per channel, or statistics per sample) and poolings write
# their outputs straight from their inputs.
_NORMALIZATIONS = {"native_batch_norm", "_native_batch_norm_legit_no_training", "_native_batch_norm_legit",
                   "native_layer_norm", "native_group_norm", "_fused_rms_norm"}


def _writes_directly(func):
    """Whether an operation's kernel writes its outputs straight from its inputs, without a working copy:
    element by element, a normalization or a pooling. Measured: their peak is their outputs (with a max
    pooling's indices); a convolution's, an upsampling's, a recurrent layer's holds a copy more."""
    name = func.__name__.split(".")[0]
    return torch.Tag.pointwise in func.tags or name in _NORMALIZATIONS or "pool" in name


def trial_sizes(largest):
    """The two small batch sizes a need is measured on, for data whose largest batch holds ``largest``
    samples: half and all of that batch, at most 16 and 32 samples (1 and 2 for batches of one)."""
    top = max(2, min(int(largest or 1), LARGEST_TRIAL))
    return top // 2, top


def forward_cost(forward, sizes):
    """(fixed, per-sample) bytes at the peak of ``forward(n)``, which makes a batch of ``n`` samples and runs
    the model on it, fitted through its ``LivePeak`` at the two ``sizes``. Measured with the fused attention
    path off, whose kernel keeps the attention's intermediates where no operation shows them (the slow path
    makes them as tensors, about as many bytes), and with the random states put back afterwards."""
    peaks = []
    fastpath = torch.backends.mha.get_fastpath_enabled()
    torch.backends.mha.set_fastpath_enabled(False)
    try:
        with random_states_kept():
            for n in sizes:
                with LivePeak() as watch:
                    forward(n)
                peaks.append(watch.peak)
    finally:
        torch.backends.mha.set_fastpath_enabled(fastpath)
    (a, b), (at_a, at_b) = sizes, peaks
    per_sample = max(0.0, (at_b - at_a) / (b - a))
    return max(0.0, at_a - per_sample * a), per_sample


def check_batch(forward, size, largest, export=False):
    """Refuses (``BatchMemoryError``) a batch of ``size`` samples whose forward needs more than the memory this
    process may still take, before any batch of that size is made: ``forward(n)`` makes a batch of ``n``
    samples and runs the model on it, and is called at the two ``trial_sizes(largest)`` only. A size up to
    ``largest`` (the data's own batches, which the run makes anyway) or to the larger trial is not weighed."""
    sizes = trial_sizes(largest)
    if size <= max(int(largest or 1), sizes[1]):
        return
    room = memory_room()
    if room is None:
        return
    fixed, per_sample = forward_cost(forward, sizes)
    needed = int((fixed + per_sample * size) * (1 + MARGIN) * (EXPORT_HOLDS if export else 1.0))
    if needed > room.bytes:
        raise BatchMemoryError(size, needed, room, "for the model's export" if export else "for the model's forward")
