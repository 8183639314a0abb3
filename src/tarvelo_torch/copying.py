"""Copies of a torch module for the engine: a run works on its own copy of the caller's module and on
copies of that copy, never on the caller's.

``copy.deepcopy`` refuses some objects a module may hold that are no state of the model: a lock, an
open file, a generator. Such an object is shared by the model and its copies rather than copied (a
lock guards the same thing in both, a file is the same file). A tensor with an autograd history, which
torch refuses to deep-copy, is copied detached. What cannot be shared without sharing the model's
weights or layers (a submodule or a parameter that refuses to be copied) stops the run in one line."""
import copy
import types
from collections import deque

import numpy as np
import torch
from torch import nn

import tarvelo.logdesk as logdesk
from tarvelo.logdesk import getLogger
from tarvelo.texceptions import TUserError

__all__ = ["ModelCopyError", "SharedByClones", "shared_record", "SharedObjects", "shared_objects", "copy_sharing"]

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


def copy_sharing(native, memo, shared, detached=None):
    """``copy.deepcopy(native, memo)``, in which every object of ``shared`` is itself, and so is each
    object deepcopy refuses (it joins ``shared``); a tensor with an autograd history is
    ``detached(tensor)`` (by default a detached copy of its values). Raises ``ModelCopyError`` for what
    cannot be shared: a module or a parameter that refuses to be copied, or a refusal it cannot place."""
    detached = detached or (lambda tensor: tensor.detach().clone())
    for obj in shared:
        memo.setdefault(id(obj), obj)
    start = dict(memo)
    while True:
        try:
            return copy.deepcopy(native, memo)
        except Exception as error:  # noqa: BLE001 - whatever the object's own copy raises
            # The failed attempt left half-made copies in the memo: start again from what it held.
            memo.clear()
            memo.update(start)
            refused = _refused(native, memo)
            if not refused:
                raise ModelCopyError(_cannot_copy(_first_refusing_attribute(native, memo) or
                                                  (f"the model ({type(native).__name__})", error))) from error
            for where, obj, reason in refused:
                memo[id(obj)] = _stand_in(where, obj, reason, shared, detached)
            start = dict(memo)


def _stand_in(where, obj, reason, shared, detached):
    if isinstance(obj, torch.Tensor) and not isinstance(obj, nn.Parameter):
        return detached(obj)
    if isinstance(obj, (nn.Module, nn.Parameter)):
        # Sharing it would have the run train, prune or rewrite the caller's own layer.
        raise ModelCopyError(_cannot_copy((where, reason)))
    shared.append(obj)
    say_once(logger, "info", ("shared", where, type(obj)),
             f"The {where} ({type(obj).__name__}) cannot be copied ({_first_line(reason)}): the engine's copies "
             "of the model share it with your model")
    return obj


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
                parts += [(tensor, path, name) for name, tensor in value.items()]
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
