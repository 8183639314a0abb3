"""Parsed torch models: ``TorchModel`` (the adaptor's ``Model``), graph parsing through ``torch.fx``,
and the default forward pass ``TorchForwardPass``."""
import contextlib
import contextvars
import copy
import errno
import fcntl
import inspect
import operator
import os
import tempfile
import uuid
import warnings
import weakref
import zlib
from collections.abc import Mapping

import numpy as np
import torch
import torch.fx
from torch import nn
from torch.utils._pytree import tree_map

import tarvelo.logdesk as logdesk
import tarvelo.framework.tessel as tessel
from tarvelo.core.tools import counted, file_size_limit_advice
from tarvelo.framework.model import LayerGroup, Model, ModelGraph, native_path
from tarvelo.texceptions import GraphParsingError

from . import export, layers, quantization, replacing
from .copying import (SharedObjects, _first_line, _plain_walk, _where, copy_sharing, keep_shares, reaches_any,
                      refuse_class_state, refuse_locked_assignment, repoint_in_place, say_once, shared_objects,
                      storage_shares)
from .inputs import InputLayout, call_model, resized, split_batch, to_device
from .profiling import enable_profiler
from .modes import evaluation, module_modes, set_module_modes, training_modes
from .surgeon import TorchGraphSurgeonSession, probing

__all__ = ["TorchModel", "TorchForwardPass", "ModelParsing", "DEFAULT_MODEL_NAME", "CallerTensors"]

DEFAULT_MODEL_NAME = "Reference Model"

logger = logdesk.getLogger(__name__)


def _remove_file(path):
    with contextlib.suppress(FileNotFoundError):
        os.remove(path)


def _release(handle, path):
    _remove_file(path)
    os.close(handle)


_SET_ASIDE_PREFIX = "tarvelo-set-aside-"
_swept = set()


def _set_aside_directory():
    """The engine home, on the disk of the cache: a system temporary directory may be memory (tmpfs),
    which would hold the weights all the same; that directory where there is no home yet."""
    home = getattr(logdesk, "TARVELO_HOME", None)
    return home if isinstance(home, str) and os.path.isdir(home) else tempfile.gettempdir()


def _sweep_set_aside(directory):
    """Removes, once a process, the set-aside files that a killed process left in ``directory``. A live
    process holds a lock on each of its own (``_ParametersOnDisk``), so a file that can be locked here
    belongs to no process any more; another user's cannot be opened and stays."""
    if directory in _swept:
        return
    _swept.add(directory)
    with contextlib.suppress(OSError):
        names = [n for n in os.listdir(directory) if n.startswith(_SET_ASIDE_PREFIX) and n.endswith(".pt")]
        for name in names:
            path = os.path.join(directory, name)
            try:
                handle = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
            except OSError:
                continue
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
                _remove_file(path)
            except OSError:
                pass  # held: a live run's
            finally:
                os.close(handle)


def _room_advice(error):
    """What would let the set-aside weights of a write refused with ``error`` go to disk: the file-size limit
    raised where it refused the write (freeing space does not lift it), space freed where the disk or the
    quota is full; nothing for other refusals, which the error names."""
    limit = file_size_limit_advice(error)
    if limit is not None:
        return f" ({limit} to keep such copies on disk)"
    if error.errno == errno.ENOSPC:
        return " (the disk is full: free space there to keep such copies on disk)"
    if error.errno == errno.EDQUOT:
        return " (the disk quota there is spent: free space in it to keep such copies on disk)"
    return ""


class _ParametersOnDisk:
    """A model (``twin``, a ``sharing_clone``) whose parameters are written to a temporary file and
    let go of until it is called for: ``Model.set_aside`` of the adaptor. The file stays open and
    locked while it is needed: read back through its own descriptor, and told from the file of a
    killed process by the lock."""

    def __init__(self, twin):
        # Each module once, each parameter once: a weight tied between modules comes back tied.
        slots, unique = [], {}
        for module in twin.native_model.modules():
            for name, parameter in module._parameters.items():
                if parameter is not None:
                    slots.append((module, name, unique.setdefault(id(parameter), (len(unique), parameter))[0]))
        directory = _set_aside_directory()
        _sweep_set_aside(directory)
        handle, path = tempfile.mkstemp(prefix=_SET_ASIDE_PREFIX, suffix=".pt", dir=directory)
        self._remove = weakref.finalize(self, _release, handle, path)
        try:
            fcntl.flock(handle, fcntl.LOCK_SH)
            with os.fdopen(os.dup(handle), "wb") as file:
                torch.save([p.detach() for _, p in unique.values()], file)
        except BaseException as error:
            self._remove()
            # torch.save reports a write cut short (a full disk, a file-size limit) as a RuntimeError
            # of its archive writer, the file's own error left as its context: the disk refused it.
            if isinstance(error, RuntimeError):
                refusal = error.__context__
                if isinstance(refusal, OSError):
                    raise OSError(refusal.errno, refusal.strerror) from error
                raise OSError(f"the write failed: {_first_line(error)}") from error
            raise
        self._handle = handle
        self._path, self._slots = path, slots
        self._requires_grad = [p.requires_grad for _, p in unique.values()]
        for module, name, _ in slots:
            module._parameters[name] = None
        twin.shares_tensors = False  # it holds none of the source's tensors any more
        self._twin = twin

    def __call__(self):
        if self._twin is None:
            raise RuntimeError("a model set aside is given back once")
        os.lseek(self._handle, 0, os.SEEK_SET)
        with os.fdopen(os.dup(self._handle), "rb") as file:
            tensors = torch.load(file, weights_only=True)
        self._remove()
        parameters = [nn.Parameter(t, requires_grad=g) for t, g in zip(tensors, self._requires_grad)]
        for module, name, index in self._slots:
            module._parameters[name] = parameters[index]
        twin, self._twin = self._twin, None
        return twin


def _join(parent, name):
    return f"{parent}.{name}" if parent else name


def _is_torch_composite(module):
    """A module of torch's own library built from submodules (attention, transformer layers). Their
    forward reads the submodules' parameters directly instead of calling them, so a submodule
    replaced by the engine would be ignored or break the model: such a module is one layer, carried
    as it is."""
    kind = type(module)
    library = kind.__module__.startswith(("torch.nn.", "torch.ao.nn."))
    return (library and not isinstance(module, (nn.Sequential, nn.ModuleList, nn.ModuleDict))
            and next(module.children(), None) is not None)


def _is_layer_module(module):
    """Leaves of the layer tree: the kinds the adaptor maps, torch's composite modules, and unmapped
    modules that hold their own parameters and no submodules (they become ``UnknownLayer``).
    Parameter-free modules (activations, pooling) are no layers; other modules with submodules
    become groups."""
    if type(module) in layers.NATIVE_KINDS or _is_torch_composite(module):
        return True
    has_children = next(module.children(), None) is not None
    return not has_children and _has_own_parameters(module)


def _has_own_parameters(module):
    return next(module.parameters(recurse=False), None) is not None


def _full_state(native):
    """The state dict, then the buffers it leaves out (registered with ``persistent=False``): values a
    caller may set after building the model, which the forward reads as much as any weight."""
    state = native.state_dict()
    state.update((name, tensor) for name, tensor in native.named_buffers() if name not in state)
    return state


class _LeafTracer(torch.fx.Tracer):
    """Traces through groups and stops at the layers of the tree, so that every call of a layer is
    one graph node."""

    def __init__(self, leaf_modules):
        super().__init__()
        self._leaf_ids = {id(m) for m in leaf_modules}

    def is_leaf_module(self, m, module_qualified_name):
        return id(m) in self._leaf_ids or super().is_leaf_module(m, module_qualified_name)


def _trace(native_model, leaf_modules, shared, inputs=None):
    """The torch.fx graph of the model, or GraphParsingError when it cannot be traced symbolically
    (data-dependent control flow, for one). The graph names modules by their paths, which are the
    model's own. ``shared``: the objects the model's copies share with it (``SharedObjects``). The
    forward's parameters that ``inputs`` (a batch, or the plain ``InputLayout`` of one; None: see
    ``_constant_arguments``) do not feed are traced at their defaults, as the model runs on its data."""
    try:
        copied, memo = _tree_copy(native_model, shared)
    except Exception as error:  # noqa: BLE001 - a model that cannot be copied cannot be traced safely
        raise GraphParsingError(f"cannot copy {type(native_model).__name__} to trace it with torch.fx: "
                                f"{type(error).__name__}: {error}") from error
    leaves = [memo.get(id(m), m) for m in leaf_modules]
    constants = _constant_arguments(copied, inputs)
    try:
        try:
            with warnings.catch_warnings():
                # torch.fx cannot guard a tensor default with an assertion; the trace is ours and no
                # other value reaches it, so there is nothing to tell the caller.
                warnings.filterwarnings("ignore", message="Was not able to add assertion", category=UserWarning)
                return _LeafTracer(leaves).trace(copied, concrete_args=constants or None)
        except Exception:  # noqa: BLE001 - a forward whose defaults the tracer cannot hold as constants
            if not constants:
                raise
            return _LeafTracer(leaves).trace(copied)
    except Exception as error:  # any failure of the tracer means: no graph for this model
        # Its kind and first line: the reason, where torch.fx goes on to explain its own workings.
        line = next((line.strip() for line in str(error).splitlines() if line.strip()), "")
        reason = f"{type(error).__name__}: {line}" if line else type(error).__name__
        raise GraphParsingError(f"cannot trace {type(native_model).__name__} with torch.fx: {reason}") from error


def _constant_arguments(native, inputs):
    """The parameters of ``native``'s forward that ``inputs`` leave out, each with its default, whatever
    it is (a mask left at None, a flag left at False, a shift tensor, a size tuple, a dtype). Traced as
    placeholders, they would make every operation they reach an input of the graph (each attention of a
    transformer, and the layer after it "the first layer of an input"). ``inputs``: a batch (a tensor, a
    tuple or a dict), the plain form of an ``InputLayout``, or None for the forward's parameters without
    a default (its first one when every parameter has one)."""
    try:
        parameters = list(inspect.signature(native.forward).parameters.values())
    except (TypeError, ValueError):
        return {}
    named = [p for p in parameters if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
    if isinstance(inputs, Mapping) and set(inputs) == {"keys", "is_tuple", "inputs"}:  # a recorded layout
        inputs = dict.fromkeys(inputs["keys"]) if inputs["keys"] is not None else (None,) * len(inputs["inputs"])
    if isinstance(inputs, Mapping):
        fed = set(inputs)
    elif inputs is not None:
        count = len(inputs) if isinstance(inputs, (tuple, list)) else 1
        fed = {p.name for p in named[:count] if p.kind is not p.KEYWORD_ONLY}
    else:
        fed = {p.name for p in named if p.default is p.empty} or {p.name for p in named[:1]}
    return {p.name: p.default for p in named if p.name not in fed and p.default is not p.empty}


def _tree_copy(native_model, shared=None):
    """A copy of the module tree that shares the model's parameters, and the copy's memo (id of an original
    object -> its copy). The trace runs the forward on placeholders: a forward that keeps something it
    computed on its module (a bias cached in evaluation mode) would otherwise leave placeholders in the
    model, which break its later copies and the caller's own use of it. Buffers and tensor attributes are
    copied: a forward traced in training mode runs what it does to them with real values (a running
    statistic updated in place), which would change the model before its files are written."""
    shared = SharedObjects() if shared is None else shared
    memo = {}
    return _sharing_copy(native_model, memo, shared), memo


# Set while `sharing_clone` copies a model: its native copy keeps the source's tensors.
_SHARING_TENSORS = contextvars.ContextVar("tarvelo_sharing_tensors", default=False)


def _sharing_copy(native, memo, shared):
    """A copy of the module tree of ``native`` whose modules hold the model's own parameters, through
    ``memo``; buffers and tensor attributes are copied: a forward may change those in place (a count,
    a cache), and a copy's forwards would then change the model's. What deepcopy refuses and is no
    state of the model is shared (``shared``)."""
    memo.update((id(p), p) for module in native.modules() for p in module._parameters.values() if p is not None)
    return _own_copy(native, memo, shared)


def weights_digest(native):
    """A checksum of each parameter's bytes: whether something wrote the weights."""
    digest, seen = [], set()
    for module in native.modules():
        for parameter in module._parameters.values():
            if parameter is None or id(parameter) in seen or parameter.is_meta or parameter.layout != torch.strided:
                continue
            seen.add(id(parameter))
            digest.append(_tensor_digest(parameter))
    return digest


def _tensor_digest(tensor):
    data = tensor.detach().cpu().contiguous().reshape(-1)
    return zlib.crc32(data.view(torch.uint8).numpy()) if data.numel() else 0


def state_digests(native):
    """A checksum of the bytes of each parameter and buffer of the module ``native``, by name ("parameter
    '0.weight'"): a tensor held twice is named once."""
    digests = {}
    for kind, named in (("parameter", native.named_parameters), ("buffer", native.named_buffers)):
        for name, tensor in named():
            if not tensor.is_meta and tensor.layout == torch.strided:
                digests[f"{kind} '{name}'"] = _tensor_digest(tensor)
    return digests


class CallerTensors:
    """What a run checks the caller's module by (``Framework.watch_model``): the checksums of its
    parameters and buffers when the run began. Called, it names those whose values changed since, or that
    the module no longer holds. It holds the module weakly: a module let go of changes nothing."""

    def __init__(self, native):
        self._native = weakref.ref(native)
        self._digests = state_digests(native)

    def __call__(self):
        native = self._native()
        if native is None:
            return []
        now = state_digests(native)
        return [name for name, digest in self._digests.items() if now.get(name) != digest]


def _own_tensors(native, shared=()):
    """Gives every module of ``native`` copies of its parameters, in place (the tensors a sharing copy
    shares): a parameter held twice (a tied weight) becomes one copy held twice, and parameters and
    buffers reading one storage (a buffer over a weight's ``.data``) become the same views of one copy of
    it (``keep_shares``). What else the model holds of the tensors it shared (an optimizer of its own, a
    hook's closure, a view of a weight) takes the copies too. ``shared``: the objects the model shares
    with its clones on purpose."""
    groups = [group for group in storage_shares(native) if any(name.startswith("parameter") for name, _ in group)]
    memo, replaced, done = {}, [], set()
    keep_shares(native, memo, groups)  # ``groups`` keeps the tensors they name alive: no id is reused
    with torch.no_grad():
        for path, module in native.named_modules(remove_duplicate=True):
            for kind, table in (("parameter", module._parameters), ("buffer", module._buffers)):
                for name, tensor in list(table.items()):
                    # a buffer is copied already, but for one over a shared parameter's memory
                    if tensor is None or (kind == "buffer" and id(tensor) not in memo):
                        continue
                    # deepcopy's memo keeps the originals alive meanwhile, and maps a tensor held twice once
                    table[name] = copy.deepcopy(tensor, memo)
                    if id(tensor) not in done:
                        done.add(id(tensor))
                        replaced.append((f"{kind} '{_join(path, name)}'", tensor, table[name]))
    repoint_in_place(native, replaced, shared)


def _own_copy(native, memo, shared, check=False):
    """A deep copy of ``native`` for the engine: a tensor with a history held detached, what deepcopy
    refuses and is no state of the model shared (recorded in ``shared``); with ``check``, checked to
    hold no module or tensor of ``native`` and to match it (``copying.check_copy``)."""
    _detached_stand_ins(native, memo)
    return copy_sharing(native, memo, shared, check=check)


def _detached_stand_ins(native_model, memo):
    """Maps, in a deep-copy ``memo``, every tensor that is not a leaf of the autograd graph and that a
    module holds (as an attribute or inside a dict, list, tuple or set of its attributes) to a detached
    copy of its values: torch refuses to deep-copy such a tensor."""
    for module in native_model.modules():
        for value in vars(module).values():
            _stand_in(value, memo, 0)


def _stand_in(value, memo, depth):
    # A module-level function, not a closure: a recursive closure is a reference cycle that would keep
    # the memo, and with it the clone, alive until the cycle collector runs.
    if isinstance(value, torch.Tensor):
        if not value.is_leaf and id(value) not in memo:
            memo[id(value)] = value.detach().clone()
    elif depth < 4 and isinstance(value, (dict, list, tuple, set, frozenset)):
        for item in (value.values() if isinstance(value, dict) else value):
            _stand_in(item, memo, depth + 1)


def _call_order(native_model, leaf_modules, shared):
    """Native path -> position of the first call of each leaf module, or None when the model does not
    trace (the tree then keeps the registration order)."""
    try:
        graph = _trace(native_model, leaf_modules, shared)
    except GraphParsingError:
        return None
    order = {}
    for node in graph.nodes:
        if node.op == "call_module":
            order.setdefault(node.target, len(order))
        elif node.op == "get_attr":
            # A parameter read directly: its owner module is used here.
            order.setdefault(node.target.rpartition(".")[0], len(order))
    return order


def _data_flow_sorted(members, order):
    """Members sorted by the first call of anything they hold; members never called keep their
    registration order after the called ones."""
    if not order:
        return members

    def first_call(member):
        if isinstance(member, LayerGroup):
            calls = [first_call(m) for m in member]
            calls = [c for c in calls if c is not None]
            return min(calls) if calls else None
        return order.get(native_path(member))

    keyed = []
    for position, member in enumerate(members):
        call = first_call(member)
        keyed.append(((0, call) if call is not None else (1, position), member))
    keyed.sort(key=lambda item: item[0])
    return [member for _, member in keyed]


class TorchModel(Model):
    """A torch ``nn.Module`` parsed into the engine's layer tree. ``TorchModel(native, name=None)``
    builds a complete model from the native module alone."""

    graph_surgeon_session_cls = TorchGraphSurgeonSession

    @property
    def backend(self):
        return f"pytorch {torch.__version__}"

    def check_input_layout(self, layout):
        layout = InputLayout.from_plain(layout)
        # A replayed prune traces the model on random inputs of this layout: one the model cannot
        # run (an image recorded as integers) does not fit it, whatever its form. The model is the
        # one the file's weights go into: the trial leaves nothing on it.
        native = self.native_model
        device = next((t.device for t in native.parameters()), torch.device("cpu"))
        try:
            with probing(native):
                call_model(native, layout.random(1, device))
        except Exception as error:  # what the forward raises is the model's; the record is at fault
            raise ValueError(f"the recorded model inputs ({layout}) do not run through model '{self.name}': "
                             f"{type(error).__name__}: {error}") from error

    def __init__(self, native_model, name=None):
        super().__init__(native_model, name)
        # Taken from the module as it is handed over, before any run evaluates it; copies of the model
        # carry it, and every model rewritten from it.
        self.training_modes = training_modes(native_model)
        replacing.trials_of(self)  # made before any clone, so that the clones share it
        # Clones carry it: one architecture among the copies of this model is one network to time
        # (``tarvelo_torch.latency``), whichever copy is timed.
        self.timing_lineage = uuid.uuid4().hex

    def copy_native(self, memo):
        """A deep copy of the native model that ``clone`` makes. A tensor a forward computed with its
        gradient and kept on its module (a bias cached in evaluation mode, outside ``no_grad``) is not a
        leaf, which torch refuses to deep-copy: the copy holds it detached. What deepcopy refuses and is
        no state of the model (a lock, an open file) the copy shares with this model
        (``tarvelo_torch.copying``). Under ``sharing_clone`` the copy's modules hold this model's tensors."""
        if _SHARING_TENSORS.get():
            return _sharing_copy(self.native_model, memo, shared_objects(self))
        return _own_copy(self.native_model, memo, shared_objects(self))

    def sharing_clone(self):
        """A copy whose modules are its own and hold this model's parameters (``Model.sharing_clone``;
        buffers and tensor attributes are copied, as a forward may change them in place):
        replacing a layer of it leaves this model as it is; whatever writes its tensors in place
        takes ``owned()`` first, and ``load_native_info`` owns them before it writes."""
        token = _SHARING_TENSORS.set(True)
        try:
            twin = self.clone()
        finally:
            _SHARING_TENSORS.reset(token)
        twin.shares_tensors = True
        return twin

    def weights_digest(self):
        """A checksum of each parameter's bytes (``weights_digest``): whether something wrote them."""
        return weights_digest(self.native_model)

    def release_tensors(self):
        """Lets go of the parameters, buffers and tensor attributes of every module
        (``Model.release_tensors``): what this model held alone goes back, what it shared stays with
        the model it shares it with."""
        for module in self.native_model.modules():
            for table in (module._parameters, module._buffers):
                for name in table:
                    table[name] = None
            # a tensor held as a plain attribute (a table, a cache) is copied with the model like a
            # buffer, and would outlive the record otherwise
            for name, value in list(vars(module).items()):
                if isinstance(value, torch.Tensor):
                    module.__dict__[name] = None
        self.shares_tensors = False

    def owned(self):
        """This model, its modules given copies of the tensors they share with another model first
        (``sharing_clone``): a training then writes this model's own tensors in place, as it writes
        those of any model it is given, and no second copy of the model is made."""
        if self.shares_tensors:
            _own_tensors(self.native_model, shared_objects(self))
            self.shares_tensors = False
        return self

    def set_aside(self):
        """This model as it is now, for later (``Model.set_aside``): a copy whose parameters wait in a
        temporary file of this process, read back when the copy is taken (``weights_only``: plain
        tensors alone) and removed then, or when the copy is dropped, or at exit. A run sets aside its
        best before training it to convergence, which holds the model's largest set of copies; in
        memory the best as it was is one more. The copy's buffers and tensor attributes, small, stay
        in memory; a model sharing its tensors, holding parameters of another kind than torch's own, or
        holding its parameters elsewhere too (an optimizer of its own, a hook's closure, a view of a
        weight, a buffer or another parameter over a weight's memory: the file would give them back as
        other tensors), is kept in memory as the base keeps it, and so is one whose file cannot be
        written."""
        parameters = [p for module in self.native_model.modules() for p in module._parameters.values()
                      if p is not None]
        if (self.shares_tensors or any(type(p) is not nn.Parameter or type(p.data) is not torch.Tensor
                                       for p in parameters)
                or reaches_any(self.native_model, parameters, shared_objects(self))
                or storage_shares(self.native_model)):
            return super().set_aside()
        try:
            return _ParametersOnDisk(self.sharing_clone())
        except OSError as error:
            say_once(logger, "warning", "set-aside",
                     f"Model '{self.name}' is kept in memory for later: its weights could not be written to a "
                     f"temporary file in {_set_aside_directory()} ({_first_line(error)}); the run goes on"
                     f"{_room_advice(error)}")
            return super().set_aside()

    # ---------------------------------------------------------------- modes
    def set_training_modes(self):
        """Puts every module in the mode it trains in (``training_modes``): the engine's training loop
        calls it before each epoch. A module a replacement made takes the mode of the layer it
        replaced."""
        set_module_modes(self.native_model, getattr(self, "training_modes", None) or {"": True})

    def native_modes(self):
        """The training flag of every module, by path: what ``set_native_modes`` puts back."""
        return module_modes(self.native_model)

    def set_native_modes(self, modes):
        """Puts every module in the mode ``modes`` (from ``native_modes``) gives its path; a module a
        replacement made takes the mode of the layer it replaced."""
        set_module_modes(self.native_model, modes)

    # ---------------------------------------------------------------- parsing the tree
    def _parse_native(self, native_model):
        if not isinstance(native_model, nn.Module):
            raise TypeError(f"a torch model must be an nn.Module, got {type(native_model).__name__}")
        if _is_layer_module(native_model):
            # The model is one layer; its native path is empty.
            layer = layers.wrap(native_model)
            layer.meta.update(native_parent="", native_id="")
            return LayerGroup([layer])

        seen = set()

        def leaves_of(module):
            found = []
            for child in module.children():
                if id(child) in seen:
                    continue
                seen.add(id(child))
                found.extend([child] if _is_layer_module(child) else leaves_of(child))
            return found

        order = _call_order(native_model, leaves_of(native_model), shared_objects(self))
        seen.clear()

        def members_of(module, path):
            members = []
            if _has_own_parameters(module):
                # Parameters a group's module holds itself (a class token, a learned scale) are
                # carried by a member of their own, so that every parameter is counted somewhere.
                holder = layers.OwnParameters(module)
                parent, _, name = path.rpartition(".")
                holder.meta.update(native_parent=parent, native_id=name)
                members.append(holder)
            for name, child in module.named_children():
                if id(child) in seen:  # a module registered twice is wrapped once, at its first path
                    continue
                seen.add(id(child))
                if _is_layer_module(child):
                    member = layers.wrap(child)
                else:
                    inner = members_of(child, _join(path, name))
                    if not inner:
                        continue
                    member = LayerGroup(inner)
                member.meta.update(native_parent=path, native_id=name)
                members.append(member)
            return _data_flow_sorted(members, order)

        return LayerGroup(members_of(native_model, ""))

    # ---------------------------------------------------------------- native changes
    def _native_replace(self, native_parent, native_id, native):
        parent = self.native_model.get_submodule(native_parent)
        if native_id not in parent._modules:
            raise ValueError(f"{type(parent).__name__} at '{native_parent}' has no submodule '{native_id}'")
        # A module registered under several names is one layer of the tree: every registration
        # takes the new module, or the forward would still call the old one through the others.
        # Found before any change: the new module may hold the old one (a block around it).
        old = parent._modules[native_id]
        slots = [(module, name) for module in self.native_model.modules()
                 for name, child in module._modules.items() if child is old]
        self._like(old, native)
        where = _join(native_parent, native_id)
        replacing.carry_hooks(old, native, where)
        for module, name in slots:
            setattr(module, name, native)
        # Whatever else reaches the old module (a dict, a closure, a weak reference) would still run it, and
        # a view of its tensors' memory (a hook's .data of its weight) would act on tensors gone with it.
        tensors = replacing.replaced_tensors(self.native_model, old, native, where)
        found = replacing.follow(self.native_model, [(old, native)], shared_objects(self), names={id(old): where},
                                 tensors=tensors, carried=replacing.carried_hooks(native, where) if tensors else ())
        layers = {name: where for name, _, _ in tensors}
        self.note_memory(replacing.memory_notes(self.native_model, found, layers, "replaced"))

    def follow_tensors(self, tensors, layers, verb):
        """Points what the model holds over the memory of ``tensors`` ((name, tensor, counterpart) of tensors
        it no longer holds, ``replacing.replaced_tensors``) at their counterparts, and notes the rest
        (``note_memory``): ``layers`` gives the layer of each by name, ``verb`` what the run did to it."""
        if tensors:
            found = replacing.follow(self.native_model, [], shared_objects(self), tensors=tensors)
            self.note_memory(replacing.memory_notes(self.native_model, found, layers, verb))

    def follow_tensor(self, layer, name, old, new):
        """``follow_tensors`` for the tensor ``name`` of ``layer``, ``old``, that ``new`` took the place of
        (a weight the layer's setter rewrote), when the model holds ``old`` no more."""
        native = self.native_model
        if any(tensor is old for tensor in (*native.parameters(), *native.buffers())):
            return
        path = native_path(layer)
        full = f"parameter '{_join(path, name)}'"
        self.follow_tensors([(full, old, replacing.kept_as(old, new, name))], {full: path}, "rewrote")

    def note_memory(self, notes):
        """Keeps ``notes`` (``replacing.memory_notes``: what reads the memory of tensors the model no longer
        holds) for ``handover_notes``; clones carry them."""
        if notes:
            self.__dict__.setdefault("_memory_notes", {}).update(notes)

    def _like(self, old, native):
        # Layers are built in torch's default dtype on the CPU; the new module takes the dtype and
        # device of the one it replaces (of the model, when that one holds no tensor), or a float64
        # (or GPU) model would no longer run.
        like = _floating_tensor(old)
        if like is None:
            like = _floating_tensor(self.native_model)
        if like is not None:
            native.to(device=like.device, dtype=like.dtype)

    def replacement_refusal(self, layer, new_layers):
        """Why ``new_layers`` may not take the place of ``layer``: the caller froze it, or the model's
        forward does not run with them in its place (it reads the layer's weight, for one); None
        when they may. Tried once per place and modules for a model and its clones."""
        members = getattr(layer, "members", None)
        if members is not None:  # a block the engine made: the caller's forward knows none of its members
            return replacing.frozen_reason([member.native_layer for member in members])
        old, path = layer.native_layer, native_path(layer)
        if not path:  # the model is that one layer: nothing else reads it
            return replacing.frozen_reason([old])
        natives = [new.native_layer for new in new_layers]
        new = natives[0] if len(natives) == 1 else self._native_container(natives)
        self._like(old, new)
        return replacing.replacement_refusal(self, old, new, path, export_twin=quantization.export_twin)

    def hooks_refusal(self, layer, forward_pass):
        """Why no module the engine makes could take the place of ``layer`` (``Model.hooks_refusal``): a
        forward hook of the caller's on it fails on a module that computes what the layer computes and
        holds none of its attributes (a hook reading ``module.weight``, say); None when none does.
        ``forward_pass`` gives the trial's inputs (``create_random_model_inputs``)."""
        old = getattr(layer, "native_layer", None)
        if getattr(layer, "members", None) is not None or not isinstance(old, nn.Module):
            return None
        return replacing.hooks_refusal(self, old, native_path(layer), forward_pass)

    def fusion_refusal(self, layer, norm):
        """Why the batch norm ``norm`` may not be folded into ``layer``: either is frozen, or a hook the
        caller registered would see other values once they are fused, or the forward would still run the
        norm once an identity replaces it; None when it may."""
        why = replacing.fusion_refusal(self.native_model, layer.native_layer, norm.native_layer)
        if why is None and native_path(norm):
            why = replacing.replacement_refusal(self, norm.native_layer, nn.Identity(), native_path(norm))
        return why

    def carried_layers(self, layer):
        """The transformable layers inside one of torch's composite modules (an encoder's ``Linear``
        layers), which the model carries whole with it: kind name -> count; empty for any other layer.
        A subclass counts as its library kind (attention's ``out_proj`` is a ``Linear``)."""
        native = getattr(layer, "native_layer", None)
        if getattr(layer, "members", None) is not None or not isinstance(native, nn.Module) \
                or not _is_torch_composite(native):
            return {}
        kinds = [native_kind for native_kind, kind in layers.NATIVE_KINDS.items()
                 if issubclass(kind, (tessel.BaseConvolution, tessel.Linear))]
        counts = {}
        for module in native.modules():
            kind = next((k for k in kinds if isinstance(module, k)), None)
            if kind is not None and module is not native:
                counts[kind.__name__] = counts.get(kind.__name__, 0) + 1
        return counts

    def native_classes(self):
        """The class name of every module by path (the root's under ""): what a model file records of
        the architecture it was written for. The name without its module, so that a class a script
        defined in ``__main__`` is the same class when another script imports it."""
        return {path: type(module).__qualname__ for path, module in self.native_model.named_modules()}

    def native_class_at(self, path):
        if not isinstance(path, str) or not path:
            return None
        try:
            return type(self.native_model.get_submodule(path))
        except AttributeError:
            return None

    def _native_replace_root(self, native):
        # The model that is one layer: its replacement computes in the model's dtype and device.
        like = _floating_tensor(self.native_model)
        if like is not None:
            native.to(device=like.device, dtype=like.dtype)
        replacing.carry_hooks(self.native_model, native, "")
        super()._native_replace_root(native)

    def _native_container(self, natives):
        return nn.Sequential(*natives)

    # ---------------------------------------------------------------- state
    def dump_native_info(self):
        """Every parameter and buffer, as numpy copies in ``state_dict`` order (plain numpy pickles
        without torch), then the buffers ``state_dict`` leaves out (``persistent=False``). Element types
        numpy lacks (bfloat16) are given as float32, which holds them exactly; loading converts back."""
        return {name: layers.to_numpy(tensor) for name, tensor in _full_state(self.native_model).items()}

    def native_info_views(self):
        """``dump_native_info``'s entries (names, order, dtypes, shapes) without its copies: a mapping
        whose values are read-only arrays over the model's own tensors, made as each is read; a
        bfloat16 tensor or one off the CPU is converted then, so a walk over it holds one such copy at
        a time. An array shows the tensor's later changes: read it while the model stays as it is."""
        return _StateViews(self.native_model)

    def tensor_kinds(self):
        """Each entry of the state by name, with its element type and device as text
        ("float32 on cpu"), read without copies: the engine compares what a caller's training loop
        hands back with what it was handed."""
        return {name: f"{str(t.dtype).removeprefix('torch.')} on {t.device}"
                for name, t in _full_state(self.native_model).items()}

    def load_native_info(self, info):
        """Loads a state from ``dump_native_info`` of a model of the same structure and returns this
        model. Every entry is checked and converted before anything is written, so a bad state
        changes nothing."""
        if not isinstance(info, Mapping):
            raise TypeError(f"load_native_info expects a mapping of state names to arrays, as "
                            f"dump_native_info returns; got {type(info).__name__}")
        current = self.native_model.state_dict()
        # A state written before the buffers outside the state dict were kept leaves them to the model.
        current.update((k, t) for k, t in self.native_model.named_buffers() if k in info and k not in current)
        missing = [k for k in current if k not in info]
        unexpected = [k for k in info if k not in current]
        mismatched, converted = [], {}
        # Another model's views: its tensors themselves, copied once each into this model's.
        source = info.tensors if isinstance(info, _StateViews) else info
        for name, tensor in current.items():
            if name not in info:
                continue
            try:
                converted[name] = _state_entry(name, source[name], tensor)
            except (TypeError, ValueError) as error:
                mismatched.append(str(error))
        if missing or unexpected or mismatched:
            raise RuntimeError(f"state does not fit model '{self.name}': missing {missing}, "
                               f"unexpected {unexpected}, mismatch {mismatched}")
        if self.shares_tensors:
            self.owned()  # the tensors written below are another model's too
            current = {**self.native_model.state_dict(),
                       **{k: t for k, t in self.native_model.named_buffers() if k in current}}
        with torch.no_grad():
            for name, tensor in current.items():
                tensor.copy_(converted[name])
        # A status loaded with this state now belongs to it.
        restamp = getattr(self.profiler, "_restamp", None)
        if restamp is not None:
            restamp()
        return self

    # ---------------------------------------------------------------- profiling
    def enable_profiler(self, data_splits, eval_metric, batch_size=1, device=None):
        """Gives the model a ``brenholt.profiler.Profiler`` measuring ``eval_metric`` (a
        ``ComputeEvalMetric`` or any callable ``(native, data_splits, device=)``) and returns it."""
        return enable_profiler(self, data_splits, eval_metric, batch_size=batch_size, device=device)

    # ---------------------------------------------------------------- files
    def _save_framework_format(self, fmt, path, **options):
        """Writes the torch formats ("onnx", "jit", "native") for ``Model.save_as``."""
        return export.save_framework_format(self, fmt, path, **options)

    def _check_export_options(self, fmt, options):
        """Refuses, for ``Model.save_as`` before it writes any format, an unknown format and options no
        format takes (``export.check_save_options``)."""
        export.check_save_options(fmt, options)

    def shared_weights(self):
        """The parameters that several layers hold (a weight tied between modules), as (layers, size)
        pairs, the layers in flat-view order. A module registered or called twice is one layer and
        shares nothing."""
        holders = {}
        for layer in self.flat_view():
            native = getattr(layer, "native_layer", None)
            if not isinstance(native, nn.Module):
                continue
            # A group's own parameters are its module's alone; its submodules are layers of their own.
            for parameter in native.parameters(recurse=not isinstance(layer, layers.OwnParameters)):
                held = holders.setdefault(id(parameter), (parameter, []))[1]
                if not any(other is layer for other in held):
                    held.append(layer)
        return [(held, parameter.numel()) for parameter, held in holders.values() if len(held) > 1]

    def handover_notes(self):
        """What the returned model holds over layers the run replaced (``Model.handover_notes``): an
        optimizer kept as an attribute steps the parameters it was made over, and those of a replaced layer
        are no longer the model's, so it leaves the layers that took their places as they are. One line
        per such optimizer. What it holds of the layers the run kept is the model's own (the copies point
        it there, as ``copy.deepcopy`` does). Then one line per view, hook's or attribute's, and per
        parameter or buffer, that reads the memory of a tensor of a layer the run replaced or pruned and
        could not follow to its place (``note_memory``)."""
        own = {id(p) for p in self.native_model.parameters()}
        changed = list(dict.fromkeys(str(entry[1]) for entry in getattr(self, "_changelog", ()) if len(entry) > 1))
        if not changed:  # no layer replaced: what an optimizer holds besides the parameters is the caller's choice
            return []
        memory = list(getattr(self, "_memory_notes", {}).values())
        shown = ", ".join(f"'{path}'" for path in changed[:5]) + (f" and {len(changed) - 5} more" if len(changed) > 5
                                                                  else "")
        notes = []
        for obj, path, attr, _ in _plain_walk(self.native_model, shared_objects(self)):
            if not isinstance(obj, torch.optim.Optimizer):
                continue
            stale = {id(p) for group in obj.param_groups for p in group["params"] if id(p) not in own}
            if stale:
                notes.append(f"The {_where(path, attr, obj)} ({type(obj).__name__}) holds "
                             f"{counted(len(stale), 'tensor')} that the returned model no longer has, parameters of "
                             f"layers the run replaced (it changed {shown}): it steps the "
                             "layers the run kept and not those that took their places. Make a new optimizer over "
                             "the returned model's parameters to train all of it")
        return notes + memory

    def weights_dtype(self):
        """The name of the one floating type of the model's parameters and buffers ("float16",
        "bfloat16", "float32", ...), None for none or several: the engine names a half-precision
        type when a training turns to NaN."""
        dtypes = {t.dtype for t in (*self.native_model.parameters(), *self.native_model.buffers())
                  if t.is_floating_point()}
        return str(dtypes.pop()).removeprefix("torch.") if len(dtypes) == 1 else None

    def native_fingerprint(self):
        """A text that changes with everything of the native model that changes its function besides
        the tensor values: module kinds and settings (parameter-free ones too), plain attributes,
        hooks, and the dtype, device and sharing of every tensor; and the modes its modules train in
        when some keep evaluation mode while the model trains (frozen batch-norm statistics train to
        other weights)."""
        text = native_fingerprint(self.native_model)
        modes = getattr(self, "training_modes", None)
        if modes and modes != {"": True}:
            text += "\ntraining modes " + repr(sorted(modes.items()))
        return text

    def native_architecture(self):
        """The modules, their settings as they show them and their tensors' types: not the plain
        attributes nor the hooks, which a forward may change (a list it appends to, a value it caches)
        and no run does."""
        return native_fingerprint(self.native_model, attributes=False)

    # ---------------------------------------------------------------- graph
    def parse_into_graph(self, inputs=None):
        """The computation graph of the model, traced symbolically with torch.fx; ``inputs`` (one batch
        from the forward pass, or None for the form recorded on the model, else the forward's parameters
        without a default) tell which of the forward's parameters the data feeds: those alone are inputs
        of the graph, the others constants at their defaults. Calls of the model's
        layers carry those layer objects; every other operation (additions of residual joins,
        activations, reshapes) carries a new ``GraphLayer``."""
        if _is_layer_module(self.native_model):
            return ModelGraph.build(self.flat_view(), [], [0], [0], names=["model"])
        leaves = {}
        for layer in self.flat_view():
            if not isinstance(layer, layers.OwnParameters):  # its module is traced through
                leaves.setdefault(id(layer.native_layer), layer)
        fx_graph = _trace(self.native_model, [layer.native_layer for layer in leaves.values()], shared_objects(self),
                          inputs if inputs is not None else getattr(self, "input_layout", None))
        by_path = {native_path(layer): layer for layer in leaves.values()}
        return _graph_from_fx(fx_graph, self.native_model, by_path)

    def dataflow_ends(self, layers, inputs):
        """For a model torch.fx cannot trace: which of ``layers`` (the engine's convolutions and Linear
        layers) are at the model's ends, read off the autograd graph of one forward on ``inputs`` (their
        float values drawn afresh from a fixed seed; in evaluation mode, every module's attributes put
        back): the first layers are those whose input
        comes from the model's inputs through no other of ``layers`` (a token model's first attention
        projections, behind its embeddings), the last those each returned tensor comes from through no
        other and whose output reaches no other such (of a returned stream's writers, the last). A size
        read from a tensor records nothing in that graph, so it is no path. None when the forward fails or
        records no graph; else the very layer objects of ``layers``, which the engine requires."""
        native = self.native_model
        by_module = {id(layer.native_layer): layer for layer in layers}
        outputs_of, inputs_of = {}, []
        parameters = [p for p in native.parameters() if p.is_floating_point() and not p.requires_grad]

        def before(module, args):  # registered on the modules of `layers` alone
            if args and isinstance(args[0], torch.Tensor):
                inputs_of.append((by_module[id(module)], args[0].grad_fn))

        def after(module, args, output):
            if isinstance(output, torch.Tensor) and output.grad_fn is not None:
                outputs_of[output.grad_fn] = by_module[id(module)]

        handles = []
        try:
            for p in parameters:  # a frozen part records no graph, which would make every layer after it a first one
                p.requires_grad_(True)
            for module in native.modules():
                if id(module) in by_module:
                    handles += [module.register_forward_pre_hook(before), module.register_forward_hook(after)]
            with probing(native, grad=True):
                # Float inputs drawn afresh from a fixed seed: a forward that branches on values then takes
                # the same branches at every call and in every process of a data-parallel run, which must
                # all search the same layers.
                draw = torch.Generator().manual_seed(0)
                fed = tree_map(lambda t: torch.randn(t.shape, generator=draw, dtype=t.dtype).to(t.device)
                               .requires_grad_(True) if isinstance(t, torch.Tensor) and t.is_floating_point()
                               else t, inputs)
                returned = [t for t in export._output_leaves(call_model(native, fed)) if t.grad_fn is not None]
        except Exception:  # a forward that fails here fails the run's own checks, which say why
            return None
        finally:
            for handle in handles:
                handle.remove()
            for p in parameters:
                p.requires_grad_(False)
        if not outputs_of or not returned:
            return None
        ends = []
        for layer, node in inputs_of:
            if layer not in ends and not _nearest(node, outputs_of):
                ends.append(layer)
        for node in (t.grad_fn for t in returned):
            for layer in _last_writers(node, outputs_of):
                if layer not in ends:
                    ends.append(layer)
        return [layer for layer in layers if layer in ends]


def _predecessors(node):
    return [child for child, _ in getattr(node, "next_functions", ()) if child is not None]


def _met(starts, stops):
    """The nodes of ``stops`` first met walking the autograd history back from ``starts``, in the order met."""
    met, seen, stack = [], set(), list(starts)
    while stack:
        current = stack.pop()
        if current in seen:
            continue
        seen.add(current)
        if current in stops:
            met.append(current)
            continue
        stack.extend(_predecessors(current))
    return met


def _nearest(node, stops):
    """The values of ``stops`` first met walking the autograd history back from ``node``."""
    return list(dict.fromkeys(stops[n] for n in _met([node], stops)))


def _last_writers(node, stops):
    """The values of ``stops`` first met walking back from ``node`` whose output reaches none of the others
    met, as the graph's last layers of a returned value are: of the layers writing a residual stream the
    model returns (a hidden state), the last one, not every block's output projection."""
    met = _met([node], stops)
    # Each met node's history, searched from all of them at once: a node found behind another is earlier.
    earlier = set(_met([p for n in met for p in _predecessors(n)], dict.fromkeys(met)))
    return list(dict.fromkeys(stops[n] for n in met if n not in earlier))


# What a forward reads of a tensor without reading its values: its size, type or device. A value made
# from these alone (``B, T, C = x.size()``, ``torch.arange(T, device=x.device)``, ``zeros_like(x)``)
# carries none of the tensor's data, so it is no path of the data through the graph.
_METADATA_METHODS = frozenset({"size", "dim", "ndimension", "numel", "nelement", "element_size", "get_device",
                               "stride", "is_contiguous", "is_floating_point", "is_complex"})
_METADATA_ATTRIBUTES = frozenset({"shape", "dtype", "device", "ndim", "layout", "is_cuda", "is_sparse",
                                  "is_quantized", "is_meta", "requires_grad"})
_LIKE_FUNCTIONS = frozenset({torch.zeros_like, torch.ones_like, torch.empty_like, torch.full_like, torch.rand_like,
                             torch.randn_like, torch.randint_like})
_NEW_METHODS = frozenset({"new_zeros", "new_ones", "new_empty", "new_full", "new_tensor"})
# Methods whose first argument after the tensor lends only its shape or type: ``x.view_as(y)``, ``x.to(y)``.
_AS_METHODS = frozenset({"expand_as", "view_as", "reshape_as", "type_as", "to"})


def _nodes_in(*values):
    found = []
    torch.fx.node.map_arg(values, found.append)
    return found


def _data_inputs(node):
    """The nodes whose values flow into ``node``'s: its inputs less those it reads only the size,
    type or device of."""
    if node.op == "call_method" and node.target in _METADATA_METHODS:
        return []
    if (node.op == "call_function" and node.target is getattr and len(node.args) > 1
            and node.args[1] in _METADATA_ATTRIBUTES):
        return []
    if (node.op == "call_function" and node.target in _LIKE_FUNCTIONS) or (
            node.op == "call_method" and node.target in _NEW_METHODS):
        return _nodes_in(node.args[1:], node.kwargs)
    if node.op == "call_method" and node.target in _AS_METHODS and node.args:
        return _nodes_in(node.args[:1], node.kwargs if node.target != "to" else {})
    return node.all_input_nodes


def _graph_from_fx(fx_graph, native_model, by_path):
    nodes = [n for n in fx_graph.nodes if n.op in ("call_module", "call_function", "call_method")]
    output = next(n for n in fx_graph.nodes if n.op == "output")
    data_inputs = {n: _data_inputs(n) for n in fx_graph.nodes}

    # Only operations on the data path count: fed (through others) by a model input, and feeding
    # the output. Parameters read as constants, sizes read from tensors, and dead code are no nodes.
    fed = set()
    for n in fx_graph.nodes:
        if n.op == "placeholder" or any(a in fed for a in data_inputs[n]):
            fed.add(n)
    useful = {output}
    for n in reversed(list(fx_graph.nodes)):
        if any(user in useful and n in data_inputs[user] for user in n.users):
            useful.add(n)
    kept = [n for n in nodes if n in fed and n in useful]
    index = {n: i for i, n in enumerate(kept)}

    edges, inputs = [], []
    for n in kept:
        for arg in data_inputs[n]:
            if arg in index:
                edges.append((index[arg], index[n]))
            elif arg.op == "placeholder":
                inputs.append(index[n])
    outputs = [index[a] for a in output.all_input_nodes if a in index]
    layer_objects = [_node_layer(n, native_model, by_path) for n in kept]
    return ModelGraph.build(layer_objects, edges, sorted(set(inputs)), sorted(set(outputs)),
                            names=[n.name for n in kept])


def _node_layer(node, native_model, by_path):
    if node.op == "call_module":
        layer = by_path.get(node.target)
        if layer is not None:
            return layer
        layer = tessel.GraphLayer(native_model.get_submodule(node.target), info=node.target)
        parent, _, name = node.target.rpartition(".")
        layer.meta.update(native_parent=parent, native_id=name)
        return layer
    if node.op == "call_function":
        return tessel.GraphLayer(node.target, info=getattr(node.target, "__name__", str(node.target)))
    return tessel.GraphLayer(node.target, info=node.target)


_PLAIN = (bool, int, float, str, type(None))


def _plain_setting(value):
    if isinstance(value, _PLAIN):
        return True
    return isinstance(value, (tuple, list)) and all(isinstance(v, _PLAIN) for v in value)


def _callable_name(fn):
    return f"{getattr(fn, '__module__', '?')}.{getattr(fn, '__qualname__', type(fn).__qualname__)}"


def native_fingerprint(native_model, attributes=True):
    """The text of ``TorchModel.native_fingerprint``: one line per module and per setting, hook and
    tensor, in registration order; without the plain attributes and hooks unless ``attributes``."""
    lines, first_name = [], {}
    for path, module in native_model.named_modules(remove_duplicate=False):
        kind = type(module)
        lines.append(f"module {path!r} {kind.__module__}.{kind.__qualname__} ({module.extra_repr()})")
        for key, value in sorted(vars(module).items()) if attributes else ():
            # torch's bookkeeping starts with '_'; a module's own settings are plain values. The
            # training flag is left out: the trainer toggles it, the model stays the same.
            if not key.startswith("_") and key != "training" and _plain_setting(value):
                lines.append(f"  {key}={value!r}")
        for hooks in ("_forward_pre_hooks", "_forward_hooks", "_backward_hooks") if attributes else ():
            for fn in getattr(module, hooks, {}).values():
                lines.append(f"  {hooks} {_callable_name(fn)}")
        for group in ("_parameters", "_buffers"):
            for name, tensor in getattr(module, group).items():
                if tensor is None:
                    lines.append(f"  {name} None")
                    continue
                full = _join(path, name)
                shared = first_name.setdefault(id(tensor), full)
                lines.append(f"  {name} {tensor.dtype} {tensor.device}" + (f" = {shared}" if shared != full else ""))
    return "\n".join(lines)


def _floating_tensor(module):
    """The module's first floating parameter or buffer: the dtype and device it computes in."""
    tensors = (t for source in (module.parameters(), module.buffers()) for t in source)
    return next((t for t in tensors if t.is_floating_point()), None)


class _StateViews(Mapping):
    """A native model's state by name, as ``TorchModel.native_info_views`` gives it: each value a
    read-only array made when it is read (``layers.numpy_view``)."""

    def __init__(self, native):
        self.tensors = _full_state(native)

    def __getitem__(self, name):
        return layers.numpy_view(self.tensors[name])

    def __contains__(self, name):  # Mapping's own would build the array
        return name in self.tensors

    def __iter__(self):
        return iter(self.tensors)

    def __len__(self):
        return len(self.tensors)


def _state_entry(name, value, like):
    """``value`` as a tensor of ``like``'s dtype and device, or TypeError/ValueError saying why not."""
    array = value if isinstance(value, torch.Tensor) else np.asarray(value)
    shape = tuple(array.shape)
    if shape != tuple(like.shape):
        raise ValueError(f"{name}: {shape} vs {tuple(like.shape)}")
    if isinstance(array, torch.Tensor):
        kind = "c" if array.is_complex() else ("f" if array.is_floating_point() else "i")
    else:
        kind = array.dtype.kind
    wanted = "f" if like.is_floating_point() else ("c" if like.is_complex() else "i")
    allowed = {"f": "fiub", "i": "iub", "c": "fiubc"}[wanted]
    if kind not in allowed:
        raise TypeError(f"{name}: values of type {array.dtype} do not fit {like.dtype}")
    if isinstance(array, torch.Tensor):
        tensor = array
    else:
        array = np.require(array, requirements="C")
        with warnings.catch_warnings():
            # A read-only array (another model's views) is only read: the tensor is copied from below.
            warnings.simplefilter("ignore", UserWarning)
            tensor = torch.from_numpy(array)
    # No copy when the type already fits: loading copies into the model's own tensors.
    return tensor.detach().to(dtype=like.dtype, device=like.device)


class TorchForwardPass:
    """The default forward pass: made-up model inputs shaped like one sample. Built from the shape of
    one sample (without the batch dimension) or from a data loader whose batches are
    ``(inputs, targets)``; ``inputs`` may be a tensor, a tuple/list of tensors or a dict of tensors.
    Integer inputs of a data loader take values from its first batch (token ids, lengths); a model
    that made-up inputs cannot drive gets that real batch itself after ``use_real_batches()``."""

    def __init__(self, input_shape=None, dataloader=None, dtype=torch.float32, device="cpu"):
        if (input_shape is None) == (dataloader is None):
            raise ValueError("TorchForwardPass needs exactly one of 'input_shape' and 'dataloader'")
        self.dataloader = dataloader
        self.device = device
        self.real_batches = False
        self._first = None
        self._layout = None if input_shape is None else InputLayout.of_sample(self._sample_shape(input_shape), dtype)

    @staticmethod
    def _sample_shape(input_shape):
        try:
            return tuple(operator.index(n) for n in input_shape)
        except TypeError:
            raise TypeError(f"input_shape is the shape of one sample, a sequence of ints; got {input_shape!r}") from None

    @staticmethod
    def get_inputs(batch):
        """The model inputs of a data-loader batch ``(inputs, targets)``."""
        return split_batch(batch)[0]

    def _sample_layout(self):
        if self._layout is None:
            self._first = self.get_inputs(next(iter(self.dataloader)))
            self._layout = InputLayout(self._first)
        return self._layout

    def use_real_batches(self):
        """From now on, the inputs are the data's first batch (cut or repeated to the size asked for)
        rather than made up: for a model that real data drives and made-up inputs do not."""
        if self.dataloader is None:
            raise ValueError("a forward pass built from an input shape has no real batch to use")
        self.real_batches = True

    def create_random_model_inputs(self, batch_size=1):
        """Inputs for one batch of ``batch_size`` samples, in the form of the data's inputs: normal
        values for float inputs; integer inputs drawn from the samples of the data's first batch
        (zeros without data); the first batch itself after ``use_real_batches()``."""
        layout = self._sample_layout()
        if self.real_batches:
            return to_device(resized(self._first, batch_size), self.device)
        return layout.random(batch_size, self.device, like=self._first)


class ModelParsing:
    """The model members of the torch adaptor."""

    mdl_cls = TorchModel

    @classmethod
    def takes_native_model(cls, native_model):
        """Torch modules are this adaptor's models."""
        return isinstance(native_model, torch.nn.Module)

    def parse_model(self, native_model, config):
        """The engine's ``Model`` of a torch module; ``config`` is a dictionary, and may be empty."""
        if not isinstance(config, Mapping):
            raise TypeError(f"parse_model expects config to be a dictionary (it may be empty), "
                            f"got {type(config).__name__}")
        return self.mdl_cls(native_model, name=config.get("model_name", DEFAULT_MODEL_NAME))

    def parse_copy(self, native_model, config):
        """The engine's ``Model`` of its own copy of the torch module ``native_model``, which a run
        profiles, evaluates, traces, trains and exports: the caller's module is never run, so whatever
        a forward changes in place (a count in a tensor, a field of an object, a generator's state) stays
        off it. What deepcopy refuses and is no state of the model (a lock, an open file) is shared with
        the copy; what it refuses and cannot be shared is refused (``ModelCopyError``), and so is a copy
        whose classes' own copying gives back the caller's objects or others than theirs. What the copy
        reaches of the caller's module through functions and weak references is pointed at the copy, and a
        reference to a layer that no replacement of it could take over is refused
        (``replacing.UnfollowedReference``). Refused too, before any copy runs: a module or tensor a class
        of the model holds (every copy would share it with the caller's), and a class whose
        ``__setattr__`` will not take the engine's assignment of a layer or a parameter."""
        if not isinstance(native_model, nn.Module):
            return self.parse_model(native_model, config)  # which says what it takes
        refuse_class_state(native_model)
        shared = SharedObjects()
        copied = _own_copy(native_model, {}, shared, check=True)
        refuse_locked_assignment(copied)
        model = self.parse_model(copied, config)
        if isinstance(model, TorchModel):
            known = shared_objects(model)
            known.extend(obj for obj in shared if not any(obj is k for k in known))
            replacing.refuse_unfollowable(model)
        return model
