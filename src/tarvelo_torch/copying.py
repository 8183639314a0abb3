"""Copies of a torch module for the engine: a run works on its own copy of the caller's module and on
copies of that copy, never on the caller's.

``copy.deepcopy`` refuses some objects a module may hold that are no state of the model: a lock, an
open file, a generator. Such an object is shared by the model and its copies rather than copied (a
lock guards the same thing in both, a file is the same file). A tensor with an autograd history, which
torch refuses to deep-copy, is copied detached. What cannot be shared without sharing the model's
weights or layers (a submodule or a parameter that refuses to be copied) stops the run in one line, and
so does what no copy can keep apart from the caller's module: a tensor of it that a copy still holds, a
module or tensor its classes hold. A tensor or array that reads the memory of a parameter or buffer
(``.data``, ``.detach()``, a slice, ``.numpy()``), wherever the copy reaches it, is the same view of the
copy's own tensor."""
import bisect
import collections
import copy
import functools
import gc
import itertools
import types
import weakref
from collections import deque

import numpy as np
import torch
from torch import nn

import tarvelo.logdesk as logdesk
from tarvelo.core.tools import with_article
from tarvelo.logdesk import getLogger
from tarvelo.texceptions import TUserError

__all__ = ["ModelCopyError", "SharedByClones", "shared_record", "SharedObjects", "shared_objects", "copy_sharing",
           "refuse_class_state", "refuse_locked_assignment", "repoint_in_place", "reaches_any", "storage_shares",
           "keep_shares"]

logger = getLogger(__name__)

# What deepcopy hands back as it is: nothing to look into.
_ATOMIC = (type(None), bool, int, float, complex, str, bytes, type, range, types.FunctionType,
           types.BuiltinFunctionType, torch.dtype, torch.device, torch.layout, torch.memory_format)


class ModelCopyError(TUserError, TypeError):
    """A model the engine cannot copy: the caller's to change."""


class SharedByClones:
    """A record a model shares with its clones (a deep copy of it is itself) and does not save (a pickled
    one comes back empty). Subclasses add a container type."""

    def __deepcopy__(self, memo):
        return self

    def __reduce__(self):
        return (type(self), ())


def shared_record(model, key, kind):
    """The ``kind`` record that ``model`` keeps at ``key``, made at the first call: made before the model is
    cloned, it is the one record of the model and all its clones."""
    record = model.__dict__.get(key)
    if record is None:
        record = model.__dict__[key] = kind()
    return record


class SharedObjects(SharedByClones, list):
    """The objects a model shares with its copies instead of copying them. One list for a model and its
    clones (each clone shares the same objects), and not saved with a model."""


def shared_objects(model):
    return shared_record(model, "_shared_objects", SharedObjects)


def copy_sharing(native, memo, shared, detached=None, check=False):
    """``copy.deepcopy(native, memo)``, in which every object of ``shared`` is itself, and so is each
    object deepcopy refuses (it joins ``shared``); a tensor with an autograd history is
    ``detached(tensor)`` (by default a detached copy of its values). What the copy's attributes reach of
    ``native`` through functions and weak references, which deepcopy hands over as they are, is pointed
    at the copy's own modules and tensors (``repoint``). Raises ``ModelCopyError`` for what cannot be
    shared: a module or a parameter that refuses to be copied, or a refusal it cannot place; with
    ``check``, also for a copy whose class's own copying gave a wrong one (``check_copy``)."""
    detached = detached or (lambda tensor: tensor.detach().clone())
    for obj in shared:
        memo.setdefault(id(obj), obj)
    if isinstance(native, nn.Module):  # deepcopy gives each Parameter memory of its own
        keep_shares(native, memo)
    # A view of a parameter or buffer is kept as it is here and remade by repoint over the copy's own
    # tensor: deepcopy would give it memory of its own (an array) or keep it with a tensor the copy
    # shares rather than copies, either way apart from what it views.
    views = _state_views(native, shared) if isinstance(native, nn.Module) else []
    for view in views:
        memo.setdefault(id(view), view)
    # deepcopy would copy a proxy's referent into a second module holding the same tensors: the proxy is
    # kept as it is, and repoint makes one to the copy's counterpart.
    for ref in _proxies(native):
        memo.setdefault(id(ref), ref)
    if isinstance(native, nn.Module):  # spares every copy of a model holding one a failed first attempt
        for module in native.modules():
            memo.update((id(value), value) for value in vars(module).values() if isinstance(value, weakref.ref))
    start = dict(memo)
    while True:
        try:
            copied = copy.deepcopy(native, memo)
        except Exception as error:  # noqa: BLE001 - whatever the object's own copy raises
            # The failed attempt left half-made copies in the memo: start again from what it held.
            memo.clear()
            memo.update(start)
            refused = _refused(native, memo)
            if not refused:
                raise ModelCopyError(_cannot_copy(_first_refusing_attribute(native, memo) or
                                                  (f"model ({type(native).__name__})", error))) from error
            for where, obj, reason in refused:
                memo[id(obj)] = _stand_in(where, obj, reason, shared, detached, native, memo)
            start = dict(memo)
            continue
        if check:
            check_copy(native, copied, [*shared, *views])
        repoint(native, copied, memo, shared)
        return copied


def _stand_in(where, obj, reason, shared, detached, native, memo):
    if isinstance(obj, torch.Tensor) and not isinstance(obj, nn.Parameter):
        return detached(obj)
    if isinstance(obj, weakref.ref):
        # A weak method, which deepcopy refuses where it hands other weak references over: kept the same
        # way, so that repoint points it at the copy's own object.
        return obj
    if isinstance(obj, (nn.Module, nn.Parameter)):
        # Sharing it would have the run train, prune or rewrite the caller's own layer.
        raise ModelCopyError(_cannot_copy((where, reason)))
    if isinstance(obj, types.MappingProxyType):
        # A read-only view of a mapping: made anew over the copy of that mapping, which the copy's other
        # holders of the mapping share through the memo.
        kept = dict(memo)
        try:
            return types.MappingProxyType(copy.deepcopy(_proxied(obj), memo))
        except Exception:  # noqa: BLE001 - a mapping holding what refuses to be copied: shared, if it may be
            memo.clear()
            memo.update(kept)
    reached = _reached_model_object(obj, native)
    if reached is not None:
        # Every copy of the model would run, train or rewrite the caller's own layer or tensor through it.
        instead = ("hold a plain view of the tensor (.data, .detach(), a slice, .numpy()) in its place"
                   if reached.startswith("the memory") else
                   "hold the layers it reaches as submodules (or in a dict, a list or a function's closure)")
        raise ModelCopyError(
            f"The model cannot be copied, and a run works on copies of it: the {where} ({type(obj).__name__}) refuses "
            f"copy.deepcopy ({_first_line(reason) if isinstance(reason, Exception) else reason}), and it reaches "
            f"{reached}, which every copy sharing it would use in place of its own. Make it copyable "
            f"(a __deepcopy__ or __getstate__ of its class), {instead}, or remove it before the run")
    shared.append(obj)
    say_once(logger, "info", ("shared", where, type(obj)),
             f"The {where} ({type(obj).__name__}) cannot be copied ({_first_line(reason)}): the engine's copies "
             "of the model share it with your model")
    return obj


def _proxied(proxy):
    """The mapping a ``types.MappingProxyType`` shows."""
    return next(iter(gc.get_referents(proxy)))


def _reached_model_object(obj, native):
    """What ``obj`` reaches of ``native``'s modules, parameters and buffers, named ("the model's module
    'conv2'"), through what it holds (containers, fields, closures, bound methods, weak references), or of
    the memory of its tensors ("the memory of the model's parameter '0.weight'": a view, a memoryview, any
    object over that buffer): the first one found, or None."""
    if not isinstance(native, nn.Module):
        return None
    names = {}
    for kind, named in (("buffer", native.named_buffers), ("parameter", native.named_parameters),
                        ("module", native.named_modules)):
        names.update((id(item), f"{kind} '{name}'" if name else "root module") for name, item in named())
    names.update((id(ref), names[id(held)]) for held in (*native.modules(), *native.parameters(), *native.buffers())
                 for ref in weakref.getweakrefs(held) if isinstance(ref, weakref.ProxyTypes))
    memory = _StateMemory([(name, tensor, None) for name, tensor in _named_tensors(native)])
    seen, stack = set(), [obj]
    while stack:
        item = stack.pop()
        if id(item) in names:
            return f"the model's {names[id(item)]}"
        if id(item) in seen or isinstance(item, nn.Module) or isinstance(item, weakref.ProxyTypes):
            continue
        seen.add(id(item))
        if _exposes_memory(item):
            held = memory.holder(item)
            if held is not None:
                return f"the memory of the model's {held[1]}"
        if isinstance(item, _LEAVES):
            continue
        stack.extend(child for child, _, _ in _children(item, "", None))
    return None


def _named_tensors(native):
    """(name, tensor) of every parameter, buffer and tensor attribute of the modules of ``native``."""
    for kind, named in (("parameter", native.named_parameters), ("buffer", native.named_buffers)):
        yield from ((f"{kind} '{name}'", tensor) for name, tensor in named())
    for path, module in native.named_modules():
        yield from ((f"attribute '{_join(path, key)}'", value) for key, value in vars(module).items()
                    if isinstance(value, torch.Tensor))


_said = set()


def say_once(log, level, key, text):
    """Logs ``text`` on ``log`` at ``level`` ("info", "warning") the first time ``key`` comes up in a run,
    at debug level after."""
    key = (logdesk.JOB_ID, key)
    if key in _said:
        log.debug(text)
        return
    _said.add(key)
    getattr(log, level)(text)


def _cannot_copy(where_and_reason):
    where, reason = where_and_reason
    reason = _first_line(reason) if isinstance(reason, Exception) else reason
    return (f"The model cannot be copied, and a run works on copies of it: the {where} refuses copy.deepcopy "
            f"({reason}). Make it copyable (a __deepcopy__ or __getstate__ of its class) or remove it before the "
            "run")


def _first_line(error):
    text = next((line for line in str(error).splitlines() if line.strip()), "")
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _where(path, attr, obj):
    if attr in (_PARAMETER, _BUFFER):
        return f"{attr} '{path}' ({type(obj).__name__})"
    module = f"module '{path}'" if path else "model's root module"
    if attr is None:
        return f"{module} ({type(obj).__name__})"
    return f"attribute '{attr}' of {module}" if path else f"attribute '{attr}' of the model's root module"


def _refused(native, memo):
    """(where, object, reason) of the objects under ``native`` that deepcopy refuses, innermost first
    found: each object is tried alone, its parts standing for themselves, and a part is looked into
    only when its holder copies. Objects the memo maps are not looked into."""
    found, seen = [], set(memo)
    stack = [(native, "", None)]  # object, module path, attribute below that module (None: the module)
    while stack:
        obj, path, attr = stack.pop()
        if id(obj) in seen or isinstance(obj, _ATOMIC):
            continue
        seen.add(id(obj))
        if isinstance(obj, torch.Tensor):
            if not obj.is_leaf:
                found.append((_where(path, attr, obj), obj, "a tensor with an autograd history"))
            elif type(obj) not in (torch.Tensor, nn.Parameter):  # a subclass's own copying may refuse
                try:
                    copy.deepcopy(obj, {})
                except Exception as error:  # noqa: BLE001
                    found.append((_where(path, attr, obj), obj, error))
            continue
        if isinstance(obj, np.ndarray):
            continue
        parts = _parts(obj, path, attr)
        try:
            copy.deepcopy(obj, {id(part): part for part in _references(obj)})
        except Exception as error:  # noqa: BLE001
            found.append((_where(path, attr, obj), obj, error))
            continue
        stack.extend(reversed(parts))
    return found


def _references(obj):
    """What ``obj`` holds directly, which a trial copy of ``obj`` alone takes as it is."""
    refs = []
    if isinstance(obj, dict):
        refs += list(obj.keys()) + list(obj.values())
    elif isinstance(obj, (list, tuple, set, frozenset, deque)):
        refs += list(obj)
    elif isinstance(obj, types.MethodType):
        refs += [obj.__self__, obj.__func__]
    state = getattr(obj, "__dict__", None)
    if isinstance(state, dict):
        refs += [state, *state.values()]
    refs += [value for _, value in _slots(obj)]
    return refs


def _parts(obj, path, attr):
    """What to look into below ``obj``, each as (object, module path, attribute text)."""
    def below(text):
        return text if attr is None else f"{attr}{text}"

    if isinstance(obj, nn.Module):
        parts = []
        for key, value in vars(obj).items():
            if key in ("_parameters", "_buffers"):
                kind = _PARAMETER if key == "_parameters" else _BUFFER
                parts += [(tensor, _join(path, name), kind) for name, tensor in value.items()]
            elif key == "_modules":
                parts += [(child, f"{path}.{name}" if path else name, None) for name, child in value.items()]
            else:
                parts.append((value, path, key))
        return parts
    parts = []
    if isinstance(obj, dict):
        parts += [(value, path, below(f"[{key!r}]")) for key, value in obj.items()]
        parts += [(key, path, below(f" key {key!r}")) for key in obj]
    elif isinstance(obj, (list, tuple, deque)):
        parts += [(item, path, below(f"[{i}]")) for i, item in enumerate(obj)]
    elif isinstance(obj, (set, frozenset)):
        parts += [(item, path, below(" item")) for item in obj]
    elif isinstance(obj, types.MethodType):
        parts.append((obj.__self__, path, below(".__self__")))
    elif isinstance(obj, types.MappingProxyType):
        parts.append((_proxied(obj), path, attr))
    state = getattr(obj, "__dict__", None)
    if isinstance(state, dict):
        parts += [(value, path, below(f".{key}")) for key, value in state.items()]
    parts += [(value, path, below(f".{name}")) for name, value in _slots(obj)]
    return parts


def _slots(obj):
    for cls in type(obj).__mro__:
        names = cls.__dict__.get("__slots__", ())
        for name in (names,) if isinstance(names, str) else names:
            if name not in ("__dict__", "__weakref__") and hasattr(obj, name):
                yield name, getattr(obj, name)


def _first_refusing_attribute(native, memo):
    """(where, error) of the first attribute of a module of ``native`` that refuses to be deep-copied
    whole, for a refusal no single object could be found for; None when none does."""
    for path, module in native.named_modules():
        for key, value in vars(module).items():
            if key in ("_modules", "_parameters", "_buffers"):
                continue
            try:
                copy.deepcopy(value, dict(memo))
            except Exception as error:  # noqa: BLE001
                return _where(path, key, value), error
    return None


# ---------------------------------------------------------------- tensors of a model that share memory

def storage_shares(native):
    """The parameters and buffers of ``native`` that read one storage with another (a buffer over a weight's
    ``.data``, a second Parameter over a layer's weight, parameters cut from one flat tensor): groups of two
    or more distinct tensors, each [(name, tensor)] ("parameter 'fc.weight'"). A tensor held twice (a tied
    weight) is one tensor."""
    groups, seen = {}, set()
    for kind, named in ((_PARAMETER, native.named_parameters), (_BUFFER, native.named_buffers)):
        for name, tensor in named():
            if id(tensor) in seen:
                continue
            seen.add(id(tensor))
            span = _storage_span(tensor)
            if span is not None:
                groups.setdefault(span, []).append((f"{kind} '{name}'", tensor))
    return [group for group in groups.values() if len(group) > 1]


def keep_shares(native, memo, groups=None):
    """Maps, in the deepcopy ``memo``, the tensors of each group of ``storage_shares(native)`` (or of
    ``groups``) to copies that share memory as they do: each the same view of one copy of their storage,
    where deepcopy would give a Parameter memory of its own. A group with a tensor the memo maps to itself
    (a sharing copy's parameter) is kept whole: a buffer over a shared weight is that weight's memory. A
    group holding a tensor the memo maps otherwise, or a tensor of a kind deepcopy copies its own way (a
    subclass, a tensor carrying attributes), is left to deepcopy."""
    for group in storage_shares(native) if groups is None else groups:
        tensors = [tensor for _, tensor in group]
        if any(memo.get(id(tensor)) is tensor for tensor in tensors):
            for tensor in tensors:
                memo.setdefault(id(tensor), tensor)
            continue
        if any(id(tensor) in memo or type(tensor) not in (torch.Tensor, nn.Parameter)
               or (type(tensor) is torch.Tensor and tensor.__dict__) for tensor in tensors):
            continue
        with torch.no_grad():
            storage = tensors[0].untyped_storage().clone()
        for tensor in tensors:
            memo[id(tensor)] = _view_over(tensor, tensor.storage_offset() * tensor.element_size(), storage)


# ---------------------------------------------------------------- the copy checked against the model

_PARAMETER, _BUFFER = "parameter", "buffer"


def _counterparts(native, copied):
    """(kind, path, object of ``native``, its counterpart in ``copied`` or None) for every module,
    parameter, buffer and tensor attribute of ``native``, the two trees walked side by side by name."""
    seen = set()
    stack = [("", native, copied)]
    while stack:
        path, module, twin = stack.pop()
        if id(module) in seen:
            continue
        seen.add(id(module))
        yield "module", path, module, twin
        if not isinstance(twin, nn.Module):
            continue
        for kind, table, other in ((_PARAMETER, module._parameters, twin._parameters),
                                   (_BUFFER, module._buffers, twin._buffers)):
            for name, tensor in table.items():
                if tensor is not None:
                    yield kind, _join(path, name), tensor, other.get(name)
        for name, value in vars(module).items():
            if isinstance(value, torch.Tensor):
                yield "attribute", _join(path, name), value, vars(twin).get(name)
        for name, child in reversed(module._modules.items()):
            if child is not None:
                stack.append((_join(path, name), child, twin._modules.get(name)))


def _join(path, name):
    return f"{path}.{name}" if path else name


def check_copy(native, copied, shared=()):
    """Raises ``ModelCopyError`` naming the first module, parameter or buffer of ``native`` whose
    counterpart in ``copied`` is missing, is the object itself, or differs in class, shape, dtype or
    values: a class whose ``__deepcopy__`` returns itself or something else would have the run train
    the caller's own weights, or another model. So does a tensor of ``native`` that an attribute of
    ``copied`` holds, directly or through plain objects (a class's ``__deepcopy__`` that returns itself
    or a shallow copy): the run's forwards would change it in place. Objects of ``shared`` (shared on
    purpose) are not looked into."""
    for kind, path, obj, twin in _counterparts(native, copied):
        if kind == "attribute":  # looked for below, with the tensors plain objects hold
            continue
        gave = _copy_fault(obj, twin)
        what = (f"module '{path}'" if path else "model's root module") if kind == "module" else f"{kind} '{path}'"
        if gave is not None:
            holder = "its class's __deepcopy__" if twin is not None else "the copy of the module holding it"
            raise ModelCopyError(f"The model cannot be copied, and a run works on copies of it: copy.deepcopy of the "
                                 f"{what} ({type(obj).__name__}) gives {gave}. Make {holder} return a copy of the "
                                 "same class, shape and values, or remove it before the run")
        if kind == "module":
            _check_slots(obj, twin, what)
    _check_held_tensors(native, copied, shared)


def _check_held_tensors(native, copied, shared):
    tensors, objects = set(), set()
    for obj, _, _, _ in _plain_walk(native, ()):
        (tensors if isinstance(obj, torch.Tensor) else objects).add(id(obj))
    for obj, path, attr, given in _plain_walk(copied, shared, objects):
        if isinstance(obj, torch.Tensor) and id(obj) in tensors:
            _refuse_held_tensor(_where(path, attr, obj), obj, given)


def _refuse_held_tensor(where, tensor, given):
    """``given``: (where, object) of the object holding ``tensor`` whose copy is that object itself, or None."""
    if given is not None:
        what = (f"copy.deepcopy of the {given[0]} ({type(given[1]).__name__}) gives the object itself, holding "
                f"your model's tensor at the {where}")
    elif type(tensor).__deepcopy__ is not torch.Tensor.__deepcopy__:
        what = f"copy.deepcopy of the {where} ({type(tensor).__name__}) gives the object itself"
    else:  # a holder's copying that hands the tensor over as it is (a shallow copy)
        what = f"the {where} of its copy is your model's own tensor"
    raise ModelCopyError(f"The model cannot be copied, and a run works on copies of it: {what}, which the run would "
                         "then change on your model. Make its class's __deepcopy__ return a copy of it and of the "
                         "tensors it holds, or remove it before the run")


# Not looked into for the tensors they hold: what deepcopy hands over as it is, and follows no further
# (functions, weak references: `repoint` points them at the copy), and what is shared on purpose.
_OPAQUE = (types.FunctionType, types.MethodType, types.BuiltinMethodType, types.MethodWrapperType,
           functools.partial, weakref.ref, weakref.WeakValueDictionary, weakref.WeakKeyDictionary, types.CellType,
           types.ModuleType, types.CodeType, np.ndarray, np.generic, SharedByClones)
_EMPTIABLE = (dict, collections.OrderedDict, list, set, tuple)


def _plain_walk(root, shared, yours=None):
    """(object, module path, attribute text, given) of what the modules of ``root`` hold through their
    submodules, parameters, buffers, attributes, containers and the fields of plain objects; given is
    (where, object) of the outermost non-module object on the way that ``yours`` (a set of ids) holds,
    else None. Tensors are not looked into."""
    skip = {id(obj) for obj in shared}
    seen = set()
    stack = [(root, "", None, None)]
    while stack:
        obj, path, attr, given = stack.pop()
        if id(obj) in seen or id(obj) in skip or isinstance(obj, _ATOMIC):
            continue
        seen.add(id(obj))
        if (yours is not None and given is None and attr is not None and id(obj) in yours
                and not isinstance(obj, (tuple, frozenset))):  # deepcopy gives back those of atoms as they are
            given = (_where(path, attr, obj), obj)
        yield obj, path, attr, given
        if isinstance(obj, (torch.Tensor, *_OPAQUE)) or isinstance(obj, weakref.ProxyTypes):
            continue
        if isinstance(obj, nn.Module):
            for key, value in vars(obj).items():
                if key in ("_parameters", "_buffers"):
                    kind = _PARAMETER if key == "_parameters" else _BUFFER
                    stack.extend((t, _join(path, name), kind, None) for name, t in value.items() if t is not None)
                elif key == "_modules":
                    stack.extend((child, _join(path, name), None, None) for name, child in value.items())
                elif not (type(value) in _EMPTIABLE and not value):  # a module's many hook tables, mostly empty
                    stack.append((value, path, key, None))
            continue
        stack.extend((part, p, a, given) for part, p, a in _parts(obj, path, attr))


def _check_slots(module, twin, what):
    # nn.Module's __getstate__ hands deepcopy the instance __dict__ alone: values a class keeps in
    # __slots__ are missing from the copy, whose forward then fails as if the data were wrong.
    missing = [name for name, _ in _slots(module) if not hasattr(twin, name)]
    if missing:
        names = ", ".join(map(repr, missing))
        raise ModelCopyError(f"The model cannot be copied, and a run works on copies of it: copy.deepcopy of the "
                             f"{what} ({type(module).__name__}) gives a copy without its __slots__ value"
                             f"{'s' if len(missing) > 1 else ''} {names}, as nn.Module copies only the instance "
                             f"__dict__. Leave {names} out of the class's __slots__ (a module keeps its attributes "
                             "in its __dict__), or give the class a __deepcopy__ that copies them")


def _copy_fault(obj, twin):
    if twin is None:
        return "a copy without it"
    if twin is obj:
        return "the object itself, which the run would then change on your model"
    if not _same_class(type(obj), type(twin)):
        return with_article(type(twin).__name__)
    if not isinstance(obj, torch.Tensor) or nn.parameter.is_lazy(obj):
        return None
    if twin.shape != obj.shape:
        return f"one of shape {tuple(twin.shape)} where it has {tuple(obj.shape)}"
    if twin.dtype != obj.dtype:
        return f"one of dtype {twin.dtype} where it has {obj.dtype}"
    return None if _same_values(obj, twin) else "other values"


def _same_class(cls, other):
    # A class whose instances each get a subclass of their own (torch.fx's GraphModule) gives its copy
    # another one of the same name and bases.
    return cls is other or (cls.__qualname__, cls.__module__, cls.__bases__) == (
        other.__qualname__, other.__module__, other.__bases__)


def _same_values(a, b):
    try:
        with torch.no_grad():
            if torch.equal(a, b):
                return True
            if not (a.is_floating_point() or a.is_complex()):
                return False
            # NaN is never equal to itself; a NaN weight is refused later, by its own check
            return torch.equal(a.isnan(), b.isnan()) and torch.equal(a.nan_to_num(0.0), b.nan_to_num(0.0))
    except (RuntimeError, TypeError, NotImplementedError):  # a layout equal() does not take: its shape must do
        return True


# ---------------------------------------------------------------- what no copy can keep apart

def refuse_class_state(native):
    """Raises ``ModelCopyError`` naming the first tensor, or module holding one, that the class of a
    module of ``native`` holds as a class attribute (directly or in a dict, list or tuple) and the instance does
    not hide with an attribute of its own: every instance of the class shares it, the caller's model
    and each copy of it, so the run's forwards and trainings would change it on the caller's model. A
    submodule, parameter or buffer of the same name hides nothing: a module finds those only when
    its class has no such attribute."""
    for path, module in native.named_modules():
        own = vars(module).keys()
        for cls in type(module).__mro__:
            if cls is nn.Module or cls is object:
                continue
            for name, value in vars(cls).items():
                if name in own or name.startswith("__"):
                    continue
                own = own | {name}  # the first class of the order that names it is the one read
                held = _class_held(value, name)
                if held is not None:
                    where, obj = held
                    holder = f"module '{path}'" if path else "root module"
                    kind = "module" if isinstance(obj, nn.Module) else "tensor"
                    instead = (f"self.{name} = {type(obj).__name__}(...)" if kind == "module"
                               else f"self.register_buffer('{name}', ...)")
                    raise ModelCopyError(
                        f"The model's {holder} ({type(module).__name__}) reaches the {kind} '{where}' "
                        f"({type(obj).__name__}) through its class: {cls.__qualname__}.{where} is shared by every "
                        f"instance of the class, so the run cannot keep it apart from your model. Make it an "
                        f"attribute of each instance in __init__ ({instead}), or remove it before the run")


def _class_held(value, name):
    """(where, object) of the tensor, or module holding a tensor, that ``value`` is or holds one level
    down, else None. A module without tensors (an activation) has no state for a run to change."""
    def stateful(obj):
        return isinstance(obj, torch.Tensor) or (isinstance(obj, nn.Module) and any(
            isinstance(tensor, torch.Tensor) for module in obj.modules()
            for table in (module._parameters, module._buffers, vars(module)) for tensor in table.values()))

    if stateful(value):
        return name, value
    items = (value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, (list, tuple))
             else ())
    return next(((f"{name}[{key!r}]", item) for key, item in items if stateful(item)), None)


def refuse_locked_assignment(copied):
    """Raises ``ModelCopyError`` naming the first submodule or parameter of ``copied`` that its module's
    own ``__setattr__`` will not let the engine assign: a replacement goes in with ``setattr``. Each is
    assigned to itself, on the copy, and only where the class overrides ``__setattr__``."""
    for path, module in copied.named_modules():
        if type(module).__setattr__ is nn.Module.__setattr__:
            continue
        holder = f"module '{path}'" if path else "root module"
        for kind, table in (("submodule", module._modules), ("parameter", module._parameters)):
            for name, value in list(table.items()):
                if value is None:
                    continue
                try:
                    setattr(module, name, value)
                    kept = table.get(name) is value
                except Exception as error:  # noqa: BLE001 - whatever the class's own __setattr__ raises
                    kept, reason = False, f" ({_first_line(error)})"
                else:
                    reason = "" if kept else " (it keeps another object)"
                    table[name] = value
                if not kept:
                    raise ModelCopyError(
                        f"The model's {holder} ({type(module).__name__}) refuses to have its {kind} '{name}' "
                        f"assigned{reason}, and a run puts each replacement of a layer in its place with setattr: "
                        f"let its class's __setattr__ take a new {kind} for '{name}', or remove that check before "
                        "the run")


# ---------------------------------------------------------------- references pointed at the copy

class _Walk:
    """What the attributes of a copy's modules reach, looked through as deepcopy does not: function
    closures and defaults, bound methods, ``functools.partial`` and weak references (which deepcopy
    hands over as they are) lead back to the model that was copied. Objects are nodes; tensors, arrays,
    classes and Python modules are not looked into, and neither are the objects the copies share on
    purpose."""

    def __init__(self, targets, own, shared, memory=None):
        self.targets = targets  # id of an object of the source -> its counterpart in the copy
        self.own = own          # ids of the objects the copy made
        self.shared = {id(obj) for obj in shared}
        self.objects, self.where, self.edges = {}, {}, {}
        # A `_StateMemory`: a tensor or array met on the way that views a source tensor it maps becomes a
        # target, the same view of the counterpart (`views`: its id -> what it views, named, and itself).
        self.memory, self.views = memory, {}

    def leaf(self, obj):
        return (isinstance(obj, _LEAVES) or id(obj) in self.shared or isinstance(obj, SharedByClones)
                or isinstance(obj, weakref.ProxyTypes)
                or (isinstance(obj, nn.Module) and id(obj) not in self.own))

    def run(self, root, path="", attr=None):
        stack = [(root, path, attr)]
        while stack:
            obj, path, attr = stack.pop()
            key = id(obj)
            if key in self.objects or key in self.targets:
                continue
            if self.memory is not None and _exposes_memory(obj):
                found = self.memory.stand_in(obj)
                if found is not None:
                    name, self.targets[key] = found
                    self.views[key] = (name, obj)
                    self.where[key] = (path, attr)
                    continue
            self.objects[key] = obj
            self.where[key] = (path, attr)
            children = [] if self.leaf(obj) else list(_children(obj, path, attr))
            self.edges[key] = [id(child) for child, _, _ in children]
            stack.extend(children)

    def unmade(self):
        """Takes the views that cannot be made over their counterparts out of the targets: (where, view, what
        it views, named; why) each, ``where`` being (module path, attribute text)."""
        found = []
        for key, (name, view) in self.views.items():
            stand_in = self.targets.get(key)
            if isinstance(stand_in, _NoStandIn):
                del self.targets[key]
                found.append((self.where[key], view, name, stand_in.why))
        return found

    def reaching(self):
        """Ids of the walked objects from which a target can be reached."""
        back = {}
        for parent, children in self.edges.items():
            for child in children:
                back.setdefault(child, []).append(parent)
        found, todo = set(), [key for key in self.targets if key in back]
        while todo:
            for parent in back.pop(todo.pop(), ()):
                if parent not in found:
                    found.add(parent)
                    todo.append(parent)
        return found


_LEAVES = (type(None), bool, int, float, complex, str, bytes, type, range, types.ModuleType, torch.Tensor,
           np.ndarray, np.generic, torch.dtype, torch.device, torch.layout, torch.memory_format, types.CodeType)


def _children(obj, path, attr):
    """(child, module path, attribute text) of what ``obj`` holds."""
    def below(text):
        return text if attr is None else f"{attr}{text}"

    if isinstance(obj, nn.Module):
        for key, value in vars(obj).items():
            if key == "_modules":
                yield from ((child, _join(path, name), None) for name, child in value.items())
            elif key not in ("_parameters", "_buffers") and not (type(value) in _EMPTIABLE and not value):
                yield value, path, key  # a module's many hook tables, mostly empty, reach nothing
        return
    if isinstance(obj, _GlobalRead):
        yield obj.value, path, attr
        return
    if isinstance(obj, types.FunctionType):
        names = obj.__code__.co_freevars
        for name, cell in zip(names, obj.__closure__ or ()):
            yield cell, path, below(f".<closure {name}>")
        # A function written at a script's top level reads the caller's model as a global, which no
        # copy of the function can change: looked at so that it is refused rather than run.
        for name in obj.__code__.co_names:
            value = obj.__globals__.get(name)
            if isinstance(value, (nn.Module, torch.Tensor, np.ndarray)):
                yield _GlobalRead(value), path, below(f".<global {name}>")
        if obj.__defaults__:
            yield obj.__defaults__, path, below(".__defaults__")
        if obj.__kwdefaults__:
            yield from ((value, path, below(f".__kwdefaults__[{key!r}]")) for key, value in obj.__kwdefaults__.items())
    elif isinstance(obj, types.CellType):
        try:
            yield obj.cell_contents, path, attr
        except ValueError:  # an empty cell
            pass
        return
    elif isinstance(obj, (types.MethodType, types.BuiltinMethodType, types.MethodWrapperType)):
        yield obj.__self__, path, below(".__self__")
        if isinstance(obj, types.MethodType):
            yield obj.__func__, path, below(".__func__")
        return
    elif isinstance(obj, functools.partial):
        yield obj.func, path, below(".func")
        yield from ((arg, path, below(f".args[{i}]")) for i, arg in enumerate(obj.args))
        yield from ((value, path, below(f".keywords[{key!r}]")) for key, value in obj.keywords.items())
    elif isinstance(obj, weakref.WeakMethod):
        method = obj()
        if method is not None:
            yield method.__self__, path, below("().__self__")
            yield method.__func__, path, below("().__func__")
        return
    elif isinstance(obj, weakref.ref):
        referent = obj()
        if referent is not None:
            yield referent, path, below("()")
        return
    elif isinstance(obj, dict):
        yield from ((value, path, below(f"[{key!r}]")) for key, value in obj.items())
        yield from ((key, path, below(f" key {key!r}")) for key in obj)
    elif isinstance(obj, (list, tuple, deque)):
        yield from ((item, path, below(f"[{i}]")) for i, item in enumerate(obj))
    elif isinstance(obj, (set, frozenset)):
        yield from ((item, path, below(" item")) for item in obj)
    elif isinstance(obj, (weakref.WeakValueDictionary, weakref.WeakKeyDictionary)):
        yield from ((value, path, below(f"[{key!r}]")) for key, value in list(obj.items()))
        yield from ((key, path, below(f" key {key!r}")) for key in list(obj.keys()))
        return
    elif isinstance(obj, types.MappingProxyType):
        yield _proxied(obj), path, attr
        return
    try:
        state = object.__getattribute__(obj, "__dict__")
    except AttributeError:
        state = None
    if isinstance(state, dict):
        yield from ((value, path, below(f".{key}")) for key, value in state.items())
    yield from ((value, path, below(f".{name}")) for name, value in _slots(obj))


class _GlobalRead:
    """A module or tensor a function reads from its globals (a node of the walk of its own)."""

    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value


class _Repoint:
    """Rebuilds what reaches the source so that it reaches the copy's counterparts: a container the copy
    made is changed in place, a function, bound method, partial, weak reference or tuple is made anew;
    what the copy shares with the source and cannot be made anew is refused."""

    def __init__(self, walk, reaching):
        self.walk, self.reaching = walk, reaching
        self.made = {}

    def refuse(self, key, why):
        path, attr = self.walk.where[key]
        module = f"module '{path}'" if path else "root module"
        raise ModelCopyError(f"The model's copy would reach your model: the attribute '{attr}' of the {module} "
                             f"{why}, which the run cannot point at its copy. Hold the layers it uses as submodules, or "
                             "remove the attribute before the run")

    def refuse_view(self, key, why):
        path, attr = self.walk.where[key]
        module = f"module '{path}'" if path else "root module"
        name, view = self.walk.views[key]
        raise ModelCopyError(f"The model's copy would reach your model: the attribute '{attr}' of the {module} holds "
                             f"{with_article(type(view).__name__)} sharing the memory of your model's {name}, which "
                             f"{why}. Hold the {name.split()[0]} itself, or a plain view of it (.data, .detach(), a "
                             "slice, .numpy()), in the function's closure or an attribute, or remove it before the run")

    def new(self, obj):
        """``obj``, or what stands for it in the copy."""
        key = id(obj)
        if key in self.walk.targets:
            stand_in = self.walk.targets[key]
            if isinstance(stand_in, _NoStandIn):
                self.refuse_view(key, stand_in.why)
            return stand_in
        if key not in self.reaching:
            return obj
        if key in self.made:
            return self.made[key]
        if key in self.walk.own and not isinstance(obj, _MADE_ANEW):
            self.made[key] = obj  # changed in place, once
            self.fix_in_place(obj)
            return obj
        made = self.rebuilt(obj)
        self.made[key] = made
        return made

    def refuse_global_view(self, key, name):
        path, attr = self.walk.where[key]
        module = f"module '{path}'" if path else "root module"
        raise ModelCopyError(f"The model's copy would reach your model: the attribute '{attr}' of the {module} is a "
                             f"global name of its function's module that holds a view of your model's {name} (sharing "
                             "its memory, as .data, .detach(), a slice or .numpy() give), which the run cannot point "
                             "at its copy's own tensor, so every copy would write your model. Hold the view in the "
                             "function's closure (or a default argument), or take it from the module when the "
                             "function runs")

    def rebuilt(self, obj):
        key = id(obj)
        if isinstance(obj, types.FunctionType):
            for child in self.walk.edges.get(key, ()):
                read = self.walk.objects.get(child)
                if child in self.reaching and isinstance(read, _GlobalRead):
                    viewed = self.walk.views.get(id(read.value))
                    if viewed is not None:
                        self.refuse_global_view(child, viewed[0])
                    self.refuse(child, "is a global name of its function's module that holds your model's own "
                                       "layer or tensor")
            closure = obj.__closure__ or ()
            cells = tuple(types.CellType() if id(cell) in self.reaching else cell for cell in closure)
            self.made.update((id(old), cell) for old, cell in zip(closure, cells) if cell is not old)
            fn = self.made[key] = types.FunctionType(obj.__code__, obj.__globals__, obj.__name__, None, cells or None)
            for old, cell in zip(closure, cells):
                if cell is not old:
                    cell.cell_contents = self.new(old.cell_contents)
            fn.__defaults__ = self.new(obj.__defaults__)
            if obj.__kwdefaults__:
                fn.__kwdefaults__ = {name: self.new(value) for name, value in obj.__kwdefaults__.items()}
            fn.__dict__.update((name, self.new(value)) for name, value in obj.__dict__.items())
            for name in ("__qualname__", "__module__", "__doc__", "__annotations__"):
                setattr(fn, name, getattr(obj, name))
            return fn
        if isinstance(obj, types.MethodType):
            return types.MethodType(self.new(obj.__func__), self.new(obj.__self__))
        if isinstance(obj, (types.BuiltinMethodType, types.MethodWrapperType)):
            return getattr(self.new(obj.__self__), obj.__name__)
        if isinstance(obj, functools.partial):
            keywords = {k: self.new(v) for k, v in obj.keywords.items()}
            made = type(obj)(self.new(obj.func), *map(self.new, obj.args), **keywords)
            made.__dict__.update((name, self.new(value)) for name, value in obj.__dict__.items())
            return made
        if isinstance(obj, weakref.WeakMethod):
            method = obj()
            func = self.new(method.__func__)
            if func is not method.__func__:  # a weak reference would not keep a new function alive
                self.refuse(key, "is a weak reference to a method whose function reaches your model")
            return weakref.WeakMethod(types.MethodType(func, self.new(method.__self__)))
        if isinstance(obj, weakref.ref):
            referent = obj()
            stand_in = self.new(referent)
            if stand_in is referent:  # changed in place
                return obj
            if id(referent) not in self.walk.targets:
                self.refuse(key, "is a weak reference to an object that reaches your model")
            return weakref.ref(stand_in, obj.__callback__)
        if type(obj) in (tuple, frozenset):
            return type(obj)(self.new(item) for item in obj)
        if isinstance(obj, types.MappingProxyType):
            mapping = _proxied(obj)
            stand_in = self.new(mapping)
            return obj if stand_in is mapping else types.MappingProxyType(stand_in)
        if isinstance(obj, tuple) and hasattr(obj, "_make"):  # a named tuple
            return obj._make(self.new(item) for item in obj)
        self.refuse(key, f"holds {with_article(type(obj).__name__)} it shares with your model")

    def fix_in_place(self, obj):
        if isinstance(obj, nn.Module):
            state = vars(obj)
            for key, value in list(state.items()):
                if key == "_modules":  # walked as the module's children, not as a dict
                    value.update((name, self.new(child)) for name, child in list(value.items()))
                elif key not in ("_parameters", "_buffers"):
                    state[key] = self.new(value)
            return
        if isinstance(obj, (dict, weakref.WeakValueDictionary, weakref.WeakKeyDictionary)):
            for key, value in list(obj.items()):
                stand_in = self.new(key)
                if stand_in is not key:
                    del obj[key]
                obj[stand_in] = self.new(value)
        elif isinstance(obj, (list, deque)):
            for i, item in enumerate(list(obj)):
                obj[i] = self.new(item)
        elif isinstance(obj, set):
            items = [self.new(item) for item in obj]
            obj.clear()
            obj.update(items)
        state = getattr(obj, "__dict__", None)
        if isinstance(state, dict):
            for key, value in list(state.items()):
                state[key] = self.new(value)
        for name, value in _slots(obj):
            object.__setattr__(obj, name, self.new(value))  # a frozen class's own setattr refuses


# Immutable: made anew (with what stands for their parts) rather than changed in place.
_MADE_ANEW = (tuple, frozenset, types.FunctionType, types.MethodType, types.BuiltinMethodType,
              types.MethodWrapperType, functools.partial, weakref.ref, types.CellType, types.MappingProxyType)


def _proxies(native):
    """The weak proxies to the modules, parameters and buffers of ``native``."""
    held = [*native.modules(), *native.parameters(), *native.buffers()]
    return [ref for obj in held for ref in weakref.getweakrefs(obj) if isinstance(ref, weakref.ProxyTypes)]


def repoint(native, copied, memo, shared=()):
    """Points what the modules of ``copied`` (a deep copy of ``native`` made with ``memo``) reach of
    ``native``'s modules, parameters, buffers and tensor attributes, and of the memory of those tensors
    (a view such as ``.data``, ``.detach()``, a slice or ``.numpy()``), through functions, bound methods,
    partials, weak references, attributes and containers, at ``copied``'s own counterparts. Raises
    ``ModelCopyError`` naming the attribute where that cannot be done. Objects ``copied`` shares with
    ``native`` on purpose (a tensor a sharing copy holds, what ``shared`` lists) are left as they are."""
    pairs = [(f"{kind} '{path}'" if path else "root module", obj, twin)
             for kind, path, obj, twin in _counterparts(native, copied) if twin is not None and twin is not obj]
    if not pairs:
        return
    own = {id(value) for key, value in memo.items() if key != id(value) and key != id(memo)}
    _point_at(copied, pairs, own, shared)


def repoint_in_place(native, replaced, shared=()):
    """Points what the modules of ``native`` reach of tensors it no longer holds at those that took their
    places, ``replaced`` being (name, old, new) triples (the parameters a model was given copies of): the
    tensors themselves and views of their memory, held in an optimizer, a hook's closure, an attribute.
    Every object the walk meets is the model's own, changed in place or made anew."""
    if replaced:
        _point_at(native, replaced, _ANYTHING, shared)


def reaches_any(native, tensors, shared=()):
    """Whether anything the attributes of ``native``'s modules hold (through containers, objects,
    functions, weak references) is one of ``tensors`` or a view of its memory."""
    walk = _Walk({id(t): t for t in tensors}, _ANYTHING, shared, _StateMemory([("", t, t) for t in tensors]))
    walk.run(native)
    return bool(walk.reaching())


def _point_at(root, pairs, own, shared):
    """``repoint``'s walk from ``root``, ``pairs`` being (name, object, what stands for it)."""
    targets = {id(obj): twin for _, obj, twin in pairs}
    targets.update((id(ref), weakref.proxy(twin)) for _, obj, twin in pairs for ref in weakref.getweakrefs(obj)
                   if isinstance(ref, weakref.ProxyTypes))
    memory = _StateMemory([(name, obj, twin) for name, obj, twin in pairs if isinstance(obj, torch.Tensor)])
    walk = _Walk(targets, own, shared, memory)
    walk.run(root)
    reaching = walk.reaching()
    if reaching:
        _Repoint(walk, reaching).new(root)


class _Anything:
    """The objects a walk over one model may change in place: all of them. What reaches a layer of a model
    is that model's own (the copy that made it pointed what it shared at its own layers); what it shares
    on purpose is never walked into."""

    def __contains__(self, key):
        return True


_ANYTHING = _Anything()


# ---------------------------------------------------------------- views of a model's tensors

class _NoStandIn:
    """What stands for a view that cannot be made over the copy's tensor: its refusal."""

    def __init__(self, why):
        self.why = why


if hasattr(np, "byte_bounds"):
    _byte_bounds = np.byte_bounds
else:  # numpy 2 moved it
    from numpy.lib.array_utils import byte_bounds as _byte_bounds


# The types whose objects export no buffer (a type has the buffer protocol or not), found as met.
_BUFFERLESS = {bytes, bytearray, dict, list, tuple, set, frozenset, deque, types.MethodType, types.CellType,
               functools.partial, weakref.ref}


def _exposes_memory(obj):
    """Whether ``obj`` reads memory a tensor may own: a tensor, an array, or any other object over a buffer
    (a memoryview, a ctypes array made ``from_buffer``); bytes own theirs."""
    if isinstance(obj, (torch.Tensor, np.ndarray, memoryview)):
        return True
    kind = type(obj)
    if kind in _BUFFERLESS or isinstance(obj, (*_ATOMIC, nn.Module, np.generic)):  # a scalar's own memory
        return False
    try:
        memoryview(obj).release()
    except TypeError:  # no buffer interface: none for any object of its type
        _BUFFERLESS.add(kind)
        return False
    except Exception:  # noqa: BLE001 - a buffer it will not export now (released): nothing read
        return False
    return True


def _buffer_array(obj):
    """An array over the memory of ``obj``, an object exporting a buffer."""
    view = memoryview(obj)
    try:
        return np.asarray(view)
    except Exception:  # noqa: BLE001 - an item format numpy does not read: its bytes (a contiguous buffer)
        return np.frombuffer(view.cast("B"), np.uint8)


def _span(obj):
    """(device, first byte, end byte, byte of the first element) of the memory the tensor, array or other
    object over a buffer ``obj`` reads; None when it reads none (empty, meta, sparse) or does not say."""
    try:
        if not isinstance(obj, (torch.Tensor, np.ndarray)):
            obj = _buffer_array(obj)
        if isinstance(obj, np.ndarray):
            if obj.size == 0:
                return None
            low, high = _byte_bounds(obj)
            return "cpu", low, high, obj.__array_interface__["data"][0]
        if obj.is_meta or obj.layout is not torch.strided or obj.numel() == 0:
            return None
        first = obj.data_ptr()
        last = sum((size - 1) * stride for size, stride in zip(obj.shape, obj.stride()))
        return str(obj.device), first, first + (last + 1) * obj.element_size(), first
    except Exception:  # noqa: BLE001 - a tensor subclass without memory of its own to read
        return None


def _storage_span(tensor):
    """(device, first byte, end byte) of the storage of ``tensor``, or None."""
    try:
        if tensor.is_meta or tensor.layout is not torch.strided:
            return None
        storage = tensor.untyped_storage()
        start, size = storage.data_ptr(), storage.nbytes()
    except Exception:  # noqa: BLE001 - a tensor subclass without a storage
        return None
    return (str(tensor.device), start, start + size) if size and start else None


class _StateMemory:
    """The bytes a model's tensors read, each tensor with the tensor standing for it in a copy: what tells a
    view of one (``.data``, ``.detach()``, a slice, ``.numpy()``: another object reading some of its bytes)
    and makes the same view over the copy's tensor. Tensors are told apart by the bytes they read (first to
    last), not by their storage: parameters cut from one flat tensor read one storage and none of each
    other's bytes. Built from (name, tensor, counterpart), the counterpart given, or a function giving it
    (or a ``_NoStandIn``) when a view of the tensor is met."""

    def __init__(self, pairs):
        self.extents = {}  # device -> [(first byte, end byte, storage's first byte, name, tensor, counterpart)]
        self.reach = {}  # device -> the furthest end byte of the extents up to each, in order
        self.made = {}  # (device, index) -> the counterpart's storage or a _NoStandIn, once asked for
        known = set()
        for name, tensor, twin in pairs:
            span = _span(tensor)
            if span is None or span[:3] in known:  # bytes several tensors read: the first one's
                continue
            try:
                storage = tensor.untyped_storage().data_ptr()
            except Exception:  # noqa: BLE001 - a tensor subclass without a storage
                continue
            known.add(span[:3])
            device, low, high, _ = span
            self.extents.setdefault(device, []).append((low, high, storage, name, tensor, twin))
        for device, extents in self.extents.items():
            extents.sort(key=lambda extent: extent[0])
            self.reach[device] = list(itertools.accumulate((extent[1] for extent in extents), max))

    def __bool__(self):
        return bool(self.extents)

    def holder(self, obj):
        """(offset of ``obj``'s first byte in the storage, name, counterpart's storage or a ``_NoStandIn``) of
        a tensor some of whose bytes ``obj`` reads, or None."""
        span = _span(obj)
        extents = self.extents.get(span[0]) if span is not None else None
        if not extents:
            return None
        device, low, high, first = span
        reach = self.reach[device]
        # the extents that start before ``obj`` ends, back while one of them may still reach into it
        i = bisect.bisect_left(extents, high, key=lambda extent: extent[0]) - 1
        while i >= 0 and reach[i] > low:
            start, end, storage, name, tensor, twin = extents[i]
            if end > low:
                if (device, i) not in self.made:
                    self.made[device, i] = _counterpart_storage(tensor, twin() if callable(twin) else twin)
                return first - storage, name, self.made[device, i]
            i -= 1
        return None

    def stand_in(self, obj):
        """(what ``obj`` views, named; the same view of the counterpart, or a ``_NoStandIn``), or None for an
        object that views none of the tensors."""
        found = self.holder(obj)
        if found is None:
            return None
        offset, name, storage = found
        if isinstance(storage, _NoStandIn):
            return name, storage
        view = _view_over(obj, offset, storage)
        if view is None:
            return name, _NoStandIn(f"the run cannot make again over its copy's own tensor (it is "
                                    f"{with_article(type(obj).__name__)}, not a plain tensor or array)")
        return name, view


def _counterpart_storage(tensor, twin):
    """The storage of ``twin``, where a view of ``tensor``'s storage is the same view of it: the same size,
    ``twin`` at the same place in it; else a ``_NoStandIn`` (``twin`` itself, when it is one)."""
    if isinstance(twin, _NoStandIn):
        return twin
    try:
        storage = twin.untyped_storage()
        same = (storage.nbytes() == tensor.untyped_storage().nbytes() and twin.dtype == tensor.dtype
                and twin.shape == tensor.shape and twin.stride() == tensor.stride()
                and twin.storage_offset() == tensor.storage_offset())
    except Exception:  # noqa: BLE001 - a counterpart that is no tensor, or one without a storage
        same = False
    return storage if same else _NoStandIn("the run cannot make again over its copy's own tensor, which is laid "
                                           "out otherwise in memory")


def _view_over(obj, offset, storage):
    """The view ``obj`` (a tensor or array whose first element is ``offset`` bytes into its storage) is,
    over ``storage``; None for what it cannot be made of."""
    if isinstance(obj, np.ndarray):
        if storage.device.type != "cpu":
            return None
        whole = torch.empty(0, dtype=torch.uint8).set_(storage).numpy()
        view = np.ndarray(obj.shape, obj.dtype, buffer=whole, offset=offset, strides=obj.strides)
        view.flags.writeable = obj.flags.writeable
        return view
    if type(obj) not in (torch.Tensor, nn.Parameter) or offset % obj.element_size():
        return None
    with torch.no_grad():
        view = torch.empty(0, dtype=obj.dtype, device=storage.device).set_(
            storage, offset // obj.element_size(), obj.size(), obj.stride())
    if type(obj) is nn.Parameter:
        return nn.Parameter(view, requires_grad=obj.requires_grad)
    return view.requires_grad_() if obj.requires_grad and obj.is_leaf else view


def _state_views(native, shared):
    """The tensors and arrays that what the modules of ``native`` hold reaches (attributes, containers,
    fields of objects, closures, partials) and that read the memory of one of its parameters or buffers
    without being one."""
    state = [t for module in native.modules() for table in (module._parameters, module._buffers)
             for t in table.values() if t is not None]
    memory = _StateMemory([("", t, t) for t in state])
    if not memory:
        return []
    walk = _Walk({id(t): t for t in state}, _ANYTHING, shared, memory)
    walk.run(native)
    return [view for _, view in walk.views.values()]
