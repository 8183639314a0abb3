"""What a replacement of a layer owes the caller's model: a layer the caller froze stays as it is, a
replacement the model's forward cannot run, or would not run, is refused before anything changes, the
hooks the caller registered on the layer go over to the module that takes its place, and so does every
reference the model holds to the layer. A batch-norm fusion owes it the same: it changes a frozen layer
by no other way, nor what a hook of the caller's sees."""
import contextlib
import types
import weakref
from collections import deque

import torch
from torch import nn
from torch.overrides import TorchFunctionMode
from torch.utils._pytree import tree_leaves

from tarvelo.core.tools import with_article
from tarvelo.framework.model import native_path
from tarvelo.logdesk import getLogger
from tarvelo.texceptions import TUserError

from .copying import (_ANYTHING, SharedByClones, _first_line, _join, _NoStandIn, _Repoint, _slots, _StateMemory,
                      _storage_span, _Walk, _where, say_once, shared_objects, shared_record)
from .inputs import call_model, to_device
from .modes import evaluation

__all__ = ["FROZEN", "is_frozen", "frozen_reason", "copy_hooks", "carry_hooks", "replacement_refusal",
           "fusion_refusal", "hooks_refusal", "UnfollowedReference", "follow", "refuse_unfollowable",
           "replaced_tensors", "kept_as", "carried_hooks", "memory_notes"]

logger = getLogger(__name__)

FROZEN = "the layer is frozen (requires_grad is False on its parameters), so it is left as it is"

# Hooks that see the module's inputs and outputs: the replacement takes the same inputs and gives the
# same outputs, so each one goes over with its flags.
_CARRIED = ("_forward_pre_hooks", "_forward_pre_hooks_with_kwargs", "_forward_hooks", "_forward_hooks_with_kwargs",
            "_forward_hooks_always_called", "_backward_pre_hooks")
# Hooks on the module's own state: the replacement's parameters are other ones, under other names.
_STATE_HOOKS = {"_state_dict_hooks": "state-dict hook", "_state_dict_pre_hooks": "state-dict pre-hook",
                "_load_state_dict_pre_hooks": "load-state-dict pre-hook",
                "_load_state_dict_post_hooks": "load-state-dict post-hook"}


def is_frozen(module):
    """Whether the caller froze ``module``: a parameter of it (or of its submodules) does not require a
    gradient. Replacing or training it would unfreeze what the caller fixed."""
    return isinstance(module, nn.Module) and any(not p.requires_grad for p in module.parameters())


def frozen_reason(modules):
    return FROZEN if any(is_frozen(m) for m in modules) else None


def _name(fn):
    fn = getattr(fn, "hook", fn)  # the state-dict hooks torch wraps
    return getattr(fn, "__qualname__", None) or type(fn).__qualname__


def _uncarried(old):
    """The hooks of ``old`` a replacement cannot take over, named."""
    names = [f"{what} {_name(fn)}" for table, what in _STATE_HOOKS.items() for fn in getattr(old, table, {}).values()]
    if getattr(old, "_backward_hooks", None) and getattr(old, "_is_full_backward_hook", None) is False:
        # A module backward hook of the old kind sees the gradients of the module's last operation only,
        # which is another one in the replacement.
        names += [f"backward hook {_name(fn)}" for fn in old._backward_hooks.values()]
    return names


def copy_hooks(old, new):
    """Gives ``new`` the hooks of ``old`` that see its inputs and outputs."""
    for table in _CARRIED:
        source = getattr(old, table, None)
        target = getattr(new, table, None)
        if source and target is not None:
            target.update(source)
    if getattr(old, "_is_full_backward_hook", None) and old._backward_hooks:
        new._backward_hooks.update(old._backward_hooks)
        new._is_full_backward_hook = True


def carry_hooks(old, new, where):
    """Gives ``new``, which takes the place of ``old`` at ``where``, the hooks the caller registered on
    ``old``. A hook that cannot be carried is named in one warning per layer and run."""
    if old is new or any(m is old for m in new.modules()):
        return  # the old module still runs inside the new one, with its hooks
    copy_hooks(old, new)
    lost = _uncarried(old)
    if lost:
        say_once(logger, "warning", ("hooks", where, tuple(lost)),
                 f"The layer '{where}' is replaced, and these hooks registered on it cannot go over to its "
                 f"replacement, which holds other parameters: {', '.join(lost)}")


# ---------------------------------------------------------------- references to a replaced layer

class UnfollowedReference(TUserError):
    """A reference the model holds to one of its layers that cannot be pointed at the layer's replacement:
    the forward would go on running the replaced layer. The caller's to change."""

    def __init__(self, where, layer, what):
        self.where, self.layer, self.what = where, layer, what
        super().__init__(f"The {where} reaches the layer '{layer}' through {what}, which the engine cannot point at "
                         "a replacement of the layer. Hold the layer as a submodule (or in a dict, a list or a "
                         "function's closure), or remove the attribute before the run")

    @property
    def reason(self):
        """The refusal of one replacement, said after the layer's name."""
        return f"the {self.where} reaches it through {self.what}: it cannot be pointed at the replacement"


def _of_its_class(method):
    """Whether ``method`` is its object's own method, which a replacement has under the same name."""
    return getattr(type(method.__self__), method.__func__.__name__, None) is method.__func__


class _Follow(_Repoint):
    """Rebuilds what reaches a replaced layer so that it reaches the replacement; a method of the layer's
    class becomes the replacement's method of that name. Each object changed in place is noted in
    ``undo`` first (a list, or None), so that a trial can put the model back exactly."""

    def __init__(self, walk, reaching, undo, names):
        super().__init__(walk, reaching)
        self.undo, self.names = undo, names

    def unfollowable(self, key, what):
        path, attr = self.walk.where[key]
        module = f"module '{path}'" if path else "root module"
        where = f"attribute '{attr}' of the {module}" if attr is not None else module
        raise UnfollowedReference(where, self.layer_reached(key), what)

    def layer_reached(self, key):
        seen, todo = {key}, [key]
        while todo:
            for child in self.walk.edges.get(todo.pop(), ()):
                if child in self.names:
                    return self.names[child]
                if child not in seen and child in self.reaching:
                    seen.add(child)
                    todo.append(child)
        return "?"

    def refuse(self, key, why):
        obj = self.walk.objects.get(key)
        what = ("a weak reference to an object that would be made anew, which it would not keep alive"
                if isinstance(obj, weakref.ref) else f"a {type(obj).__name__}")
        self.unfollowable(key, what)

    def fix_in_place(self, obj):
        if self.undo is not None:
            self.undo.append(_contents(obj))
        try:
            super().fix_in_place(obj)
        except UnfollowedReference:
            raise
        except Exception as error:  # noqa: BLE001 - a class that refuses the change (a frozen mapping)
            self.unfollowable(id(obj), f"a {type(obj).__name__}, which refuses the change ({_first_line(error)})")

    def rebuilt(self, obj):
        method = obj() if isinstance(obj, weakref.WeakMethod) else obj
        if (isinstance(method, types.MethodType) and id(method.__self__) in self.walk.targets
                and _of_its_class(method)):
            name, new = method.__func__.__name__, self.walk.targets[id(method.__self__)]
            bound = getattr(new, name, None)
            if not isinstance(bound, types.MethodType):
                self.unfollowable(id(obj), f"its method '{name}', missing from the replacement ({type(new).__name__})")
            return weakref.WeakMethod(bound) if method is not obj else bound
        return super().rebuilt(obj)


def _contents(obj):
    """What ``fix_in_place`` may change of ``obj``, to put back with ``_restore``."""
    items = None
    if isinstance(obj, (dict, weakref.WeakValueDictionary, weakref.WeakKeyDictionary)):
        items = list(obj.items())
    elif isinstance(obj, (list, deque, set)):
        items = list(obj)
    state = getattr(obj, "__dict__", None)
    state = dict(state) if isinstance(state, dict) else None
    modules = dict(obj._modules) if isinstance(obj, nn.Module) else None
    return obj, items, state, modules, list(_slots(obj))


def _restore(undo):
    """Puts back what ``_contents`` noted, the last change first."""
    for obj, items, state, modules, slots in reversed(undo):
        if isinstance(obj, list):
            obj[:] = items
        elif items is not None:
            obj.clear()
            if isinstance(obj, deque):
                obj.extend(items)
            else:
                obj.update(items)
        if modules is not None:
            obj._modules.clear()
            obj._modules.update(modules)
        if state is not None:
            obj.__dict__.update(state)  # fix_in_place changes values, never keys
        for name, value in slots:
            object.__setattr__(obj, name, value)
    undo.clear()


def follow(native_model, replaced, shared=(), undo=None, names=None, tensors=(), carried=()):
    """Points every reference ``native_model`` holds to a replaced module at its replacement, ``replaced``
    being (old, new) pairs: an attribute, a dict, a list or a set changed in place, a function, bound
    method, partial, weak reference, proxy or tuple remade over the replacement (the walk that points a
    copy at its own layers, ``tarvelo_torch.copying.repoint``). What the replacements hold is left as it
    is (a replacement may wrap the module it replaces), and so are the objects ``shared`` lists. Raises
    ``UnfollowedReference`` for a reference that cannot be pointed at a replacement; with ``undo`` a
    list, it notes there what to put back (``_restore``). ``names``: the layers' paths by id.

    ``tensors``: (name, tensor, counterpart) of the tensors the model no longer holds once replaced
    (``replaced_tensors``): a view of one's memory (``.data``, a slice, ``.numpy()``) that the model holds,
    in the hooks ``carried`` lists too ((path, table, hooks, key) of each a replacement took over), and a
    parameter or buffer of the model over that memory, becomes the same view of its counterpart; where
    there is none (a ``_NoStandIn``), or the view cannot be made again, it is left as it is and returned:
    ((path, attribute) or the parameter's or buffer's name, the object, the tensor's name, why) each.
    Without ``undo``, a view whose holder cannot be made again (a tuple of a class of the caller's) leaves
    every view of these tensors as it is, and named; the modules are followed all the same."""
    targets = {}
    for old, new in replaced:
        targets[id(old)] = new
        # A proxy is no object of its own to the walk: one to the replaced layer is made anew.
        targets.update((id(ref), weakref.proxy(new)) for ref in weakref.getweakrefs(old)
                       if isinstance(ref, weakref.ProxyTypes))
    tensors = [entry for entry in tensors if _read_elsewhere(entry[1])]
    if not targets and not tensors:
        return []
    memory = _StateMemory(tensors) if tensors else None
    moved, state = _state_over(native_model, memory, tensors, targets) if memory is not None else ([], [])
    walk = _Walk(targets, _ANYTHING, [*shared, *(new for _, new in replaced)], memory)
    walk.run(native_model)
    for path, table, hooks, key in carried:
        walk.run(hooks[key], path, f"{table}[{key!r}]")
    left = walk.unmade() if memory is not None else []
    reaching = walk.reaching()
    if reaching:
        mine = [] if undo is None and memory is not None else undo
        again = _Follow(walk, reaching, mine, names or {id(old): "?" for old, _ in replaced})
        try:
            again.new(native_model)
            for path, table, hooks, key in carried:
                made = again.new(hooks[key])
                if made is not hooks[key]:
                    if mine is not None:
                        mine.append(_contents(hooks))
                    hooks[key] = made
        except UnfollowedReference:
            if mine is undo or not walk.views:
                raise
            # A view whose holder cannot be made again: the modules are followed alone, the views named.
            _restore(mine)
            why = "what holds it cannot be made again over its counterpart"
            for table, key, tensor, _, holder, name in moved:
                table[key] = tensor
                state.append((holder, tensor, name, why))
            follow(native_model, replaced, shared, None, names)
            left = [(walk.where[key], view, name, why) for key, (name, view) in walk.views.items()]
    return left + state


def _read_elsewhere(tensor):
    """Whether something else may read the memory of ``tensor``: another tensor holds its storage (a view,
    or what an array or memoryview over it holds), as torch counts the storage's uses. A tensor that takes
    no gradient may be read by an array that holds the tensor itself (``buffer.numpy()``), which the count
    does not show: True for it, and whenever torch does not say. Mostly False: nothing to look for."""
    if not tensor.requires_grad:
        return True
    try:
        # the tensor's own use, and the storage object asked for
        return torch._C._storage_Use_Count(tensor.untyped_storage()._cdata) > 2
    except Exception:  # noqa: BLE001 - a tensor without a storage of torch's, or a torch without the count
        return True


def _state_over(native_model, memory, tensors, targets):
    """The parameters and buffers of ``native_model`` over the memory of one of ``tensors`` (``follow``'s),
    which ``memory`` (a ``_StateMemory`` of them) makes the same views of their counterparts: each that it
    can is put in its place and mapped to it in ``targets`` (what holds it follows: a buffer over a quantized
    layer's weight reads the weight in its place). Returns (table, key, old, new, its name, the tensor's name)
    of those, and (its name, it, the tensor's name, why) of the others."""
    starts = {span[1] for span in (_storage_span(tensor) for _, tensor, _ in tensors) if span is not None}
    moved, left, made = [], [], {}
    for path, module in native_model.named_modules():
        for kind, table in (("parameter", module._parameters), ("buffer", module._buffers)):
            for key, tensor in table.items():
                if tensor is None or tensor.is_meta or tensor.layout is not torch.strided or (
                        tensor.untyped_storage().data_ptr() not in starts):
                    continue
                if id(tensor) not in made:
                    made[id(tensor)] = found = memory.stand_in(tensor)
                    if found is not None and isinstance(found[1], _NoStandIn):
                        left.append((f"{kind} '{_join(path, key)}'", tensor, found[0], found[1].why))
                found = made[id(tensor)]
                if found is not None and not isinstance(found[1], _NoStandIn):
                    moved.append((table, key, tensor, found[1], f"{kind} '{_join(path, key)}'", found[0]))
    for table, key, tensor, view, _, _ in moved:
        table[key] = targets[id(tensor)] = view
    return moved, left


def replaced_tensors(native_model, old, new, where):
    """(name, tensor, counterpart) of each parameter and buffer of ``old`` that ``native_model`` no longer
    holds once ``new`` took its place at ``where``: the counterpart is ``new``'s tensor of the same name
    where that one keeps the tensor's meaning and shape (the same shape, type and values, as a quantized
    layer's weight), else a ``_NoStandIn`` saying what became of it."""
    if not isinstance(old, nn.Module):
        return []
    held = {id(tensor) for tensor in (*native_model.parameters(), *native_model.buffers())}
    theirs = dict((*new.named_parameters(), *new.named_buffers())) if isinstance(new, nn.Module) else {}
    return [(f"{kind} '{_join(where, name)}'", tensor, kept_as(tensor, theirs.get(name), name))
            for kind, named in (("parameter", old.named_parameters), ("buffer", old.named_buffers))
            for name, tensor in named() if id(tensor) not in held]


def kept_as(tensor, twin, name):
    """What ``follow`` takes for the counterpart of ``tensor``: a function giving ``twin`` where it keeps the
    meaning and shape of ``tensor`` (the same shape, type, device and values), else a ``_NoStandIn`` saying
    how it differs (``name``: the tensor's name in its module). Called only for a tensor something views:
    the values are compared then."""
    return lambda: _kept_as(tensor, twin, name)


def _kept_as(tensor, twin, name):
    if twin is None:
        return _NoStandIn(f"the module in its place holds no '{name}'")
    if twin.shape != tensor.shape:
        return _NoStandIn(f"its '{name}' is now of shape {tuple(twin.shape)}, not {tuple(tensor.shape)}")
    try:
        same = twin.dtype == tensor.dtype and twin.device == tensor.device and torch.equal(twin, tensor)
    except (RuntimeError, TypeError, NotImplementedError):  # a layout equal() does not take
        same = False
    return twin if same else _NoStandIn(f"its '{name}' holds other values")


def carried_hooks(module, path):
    """(path, table, hooks, key) of each hook function ``module``, at ``path``, holds: those a replacement
    took over (``carry_hooks``), looked into by ``follow``."""
    return [(path, table, getattr(module, table), key) for table in _HOOK_KINDS
            if isinstance(getattr(module, table, None), dict) for key in list(getattr(module, table))]


def memory_notes(native_model, found, layers, verb):
    """One line each for what ``follow`` found reading the memory of tensors the model no longer holds, of
    the layers that the run ``verb`` ("replaced", "pruned"): by (holder, tensor), a text. A parameter over
    such a parameter's memory is a tie the run did not keep. ``layers``: the layer's path by the tensor's
    name."""
    notes = {}
    for where, obj, name, why in found:
        if isinstance(where, str) and where.startswith("parameter") and name.startswith("parameter"):
            # A second Parameter over the weight's memory (``fc2.weight.data = fc1.weight.data``) is a weight
            # the model computes with, tied by its memory: the run kept it, and not the tie.
            notes[(where, name)] = (
                f"The {where} and the {name}, of the layer '{layers[name]}' that the run {verb} ({why}), were "
                f"tied by their memory (one's .data set to the other's): the run does not keep that tie. In the "
                f"returned model the layer in the place of '{layers[name]}' computes with weights of its own, "
                "which no other layer shares. A tie the run sees is one Parameter held by both layers "
                "(layer2.weight = layer1.weight)")
            continue
        reader = (f"{where} ({type(obj).__name__}) reads" if isinstance(where, str)
                  else _reader(native_model, *where, obj))
        notes[(reader, name)] = (
            f"The {reader} the memory of the {name}, of the layer '{layers[name]}' that the run {verb} ({why}): in "
            "the returned model it reads that tensor as it was, which the model no longer computes with. Read the "
            "layer's tensors where they are used (module.weight in a hook, self.layer.weight in a forward) to reach "
            "what is in its place")
    return notes


def _reader(native_model, path, attr, obj):
    """How a note names ``obj``, the view at ``attr`` of the module at ``path``: "attribute 'view' of module
    'conv2' (Tensor) reads"; for a view a hook holds, "forward pre-hook 'clamp' of the module 'conv2' holds
    a Tensor (at __defaults__[0]) over"."""
    table, _, rest = (attr or "").partition("[")
    key, _, inner = rest.partition("]")
    if table in _HOOK_KINDS:
        try:
            hooks = getattr(native_model.get_submodule(path), table)
            fn = next(fn for k, fn in hooks.items() if repr(k) == key)
        except (AttributeError, StopIteration):
            fn = None
        if fn is not None:
            module = f"module '{path}'" if path else "model's root module"
            at = f" (at {inner.lstrip('.')})" if inner else ""
            return (f"{_HOOK_KINDS[table]} '{_name(getattr(fn, 'func', fn))}' of the {module} holds "
                    f"{with_article(type(obj).__name__)}{at} over")
    return f"{_where(path, attr, obj)} ({type(obj).__name__}) reads"


def refuse_unfollowable(model):
    """Raises ``UnfollowedReference`` before any work for a reference to a layer of ``model`` (a
    ``TorchModel``) that no replacement of the layer could take over: each layer is followed to itself,
    and the model put back as it was."""
    native = model.native_model
    layers = [(layer.native_layer, native_path(layer)) for layer in model.flat_view()
              if not getattr(layer, "own_parameters", False)]  # a group's module: never replaced
    layers = [(module, path) for module, path in layers if path and isinstance(module, nn.Module)
              and module is not native]
    undo = []
    try:
        follow(native, [(module, module) for module, _ in layers], shared_objects(model), undo,
               {id(module): path for module, path in layers})
    finally:
        _restore(undo)


class _Ran(TorchFunctionMode):
    """Notes whether the modules below ``module`` run in a forward: a forward pre-hook on each fires, or
    a torch function is handed one of their tensors (a forward called directly fires no hook)."""

    def __init__(self, module):
        super().__init__()
        self.modules = list(module.modules())
        self.tensors = {id(t) for t in (*module.parameters(), *module.buffers())}
        self.ran = False

    def __enter__(self):
        self.handles = [m.register_forward_pre_hook(self.saw) for m in self.modules]
        return super().__enter__()

    def __exit__(self, *exc):
        for handle in self.handles:
            handle.remove()
        return super().__exit__(*exc)

    def saw(self, module, args):
        self.ran = True

    def __torch_function__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        if not self.ran and self.tensors:
            self.ran = any(id(leaf) in self.tensors for leaf in tree_leaves((args, kwargs)))
        return func(*args, **kwargs)


class _Trials(SharedByClones, dict):
    """(layer path, new modules) -> why the model's forward fails with them, or None: shared by a model
    and its clones (the candidates of a search replace the same layers the same way), and not saved."""


def trials_of(model):
    return shared_record(model, "_replacement_trials", _Trials)


def _trial_inputs(model):
    """Inputs of one made-up sample from the training split the model is profiled on, or None."""
    splits = getattr(getattr(model, "profiler", None), "data_splits", None)
    try:
        forward_pass = splits["train"].forward_pass
    except (TypeError, KeyError, AttributeError):
        return None
    return forward_pass.create_random_model_inputs(1)


def _swapped(native_model, old, new):
    """Puts ``new`` wherever ``old`` is registered; returns what to put back."""
    undo = []
    for module in native_model.modules():
        for name, child in list(module._modules.items()):
            if child is old:
                module._modules[name] = new
                undo.append((module, name, old))
    return undo


def _put_back(undo):
    for module, name, old in reversed(undo):
        module._modules[name] = old


def _runs(native_model, inputs, watched=()):
    """None when the model runs on ``inputs``, else the error's text; each ``_Ran`` of ``watched`` notes
    whether its modules ran."""
    try:
        with evaluation(native_model), contextlib.ExitStack() as stack:
            for watch in watched:
                stack.enter_context(watch)
            call_model(native_model, inputs)
    except Exception as error:  # whatever the forward raises says why it cannot run
        return f"{type(error).__name__}: {error}"
    return None


# A forward that reaches the layer through what the walk cannot look into would run the replaced layer
# still: the candidate would be measured, trained and returned with the replacement as dead code.
_STILL_RUNS_THE_OLD = ("the model's forward would still run the replaced layer: it reaches the layer through an object "
                       "the engine cannot look into (hold the layer as a submodule, or in a dict, a list or a "
                       "function's closure)")


class _Watched:
    """A hook of the caller's carried to a module for a trial: notes its name in ``raised`` when it raises."""

    def __init__(self, fn, kind, raised):
        self.fn, self.kind, self.raised = fn, kind, raised

    def __call__(self, *args, **kwargs):
        try:
            return self.fn(*args, **kwargs)
        except Exception:
            self.raised.append(f"{self.kind} '{_name(self.fn)}'")
            raise


_WATCHED = {"_forward_pre_hooks": "forward pre-hook", "_forward_hooks": "forward hook"}
_FLAGS = ("_is_full_backward_hook",)


def _carried_for_trial(old, new, raised):
    """Gives ``new`` the hooks ``carry_hooks`` would give it in place of ``old``, those the forward runs
    watched (``_Watched``); returns what puts ``new``'s hooks back (``_hooks_back``)."""
    tables = [*_CARRIED, "_backward_hooks"]
    saved = [(table, dict(getattr(new, table))) for table in tables if isinstance(getattr(new, table, None), dict)]
    saved += [(flag, getattr(new, flag)) for flag in _FLAGS if hasattr(new, flag)]
    copy_hooks(old, new)
    for table, kind in _WATCHED.items():
        target = getattr(new, table)
        for key, fn in getattr(old, table, {}).items():
            target[key] = _Watched(fn, kind, raised)
    return new, saved


def _hooks_back(carried):
    new, saved = carried
    for name, value in saved:
        if isinstance(value, dict):
            table = getattr(new, name)
            table.clear()
            table.update(value)
        else:
            setattr(new, name, value)


class _Trial:
    """One forward of ``model``'s native model on ``inputs`` with ``new`` in the place of ``old`` (at
    ``path``), as ``_native_replace`` would put it there: registered wherever ``old`` is, every
    reference followed, the caller's hooks carried over (watched: ``raised`` names those that raised).
    Everything is put back after, but for what ``then`` (called after a forward that ran) makes of the
    model as it was then. ``error`` is the forward's error text, None when it ran; ``refused`` the
    reason of a reference that cannot be followed."""

    def __init__(self, model, old, new, path, inputs, watch=True, then=None):
        native = model.native_model
        self.raised, self.error, self.refused, self.made = [], None, None, None
        wraps_old = any(m is old for m in new.modules())
        self.ran_new, self.ran_old = _Ran(new), _Ran(old)
        self.ran_old.tensors -= self.ran_new.tensors  # a tensor the replacement took over says nothing of the old
        undo, followed, carried = _swapped(native, old, new), [], None
        try:
            follow(native, [(old, new)], shared_objects(model), followed, {id(old): path})
            if not wraps_old:  # else the old layer runs inside the new one, with its hooks
                carried = _carried_for_trial(old, new, self.raised)
            self.error = _runs(native, inputs, ([self.ran_new] if wraps_old else [self.ran_new, self.ran_old])
                               if watch else ())
            if self.error is None and then is not None:
                self.made = then()
        except UnfollowedReference as refused:
            self.refused = refused.reason
        finally:
            if carried is not None:
                _hooks_back(carried)
            _restore(followed)
            _put_back(undo)


def _hook_failure(raised, error, what):
    return (f"the caller's {raised[0]} on it cannot run on {what} ({error}), so the layer is left as it is: "
            "remove the hook, or have it read only its inputs, for the layer to be changed")


def replacement_refusal(model, old, new, path, export_twin=None):
    """Why ``new`` may not take the place of ``old``, the module at ``path`` of ``model``: the caller
    froze it, a reference the model holds to it cannot be pointed at ``new``, the model's forward does
    not run with ``new`` there (a forward that reads the layer's weight, for one, or a hook of the
    caller's on the layer that reads it) while it runs with ``old``, or it runs the layer but would not
    run ``new``; or the same of the module an export traces in the place of ``new``, which
    ``export_twin(new)`` makes when it is another one (an LSQ layer's export stub: ``quantization.
    export_twin``) and gives None when it is ``new``. None when it may. The trial makes the replacement as ``_native_replace`` does, hooks
    included, and undoes it; it leaves the random state, and ``new`` (a quantized layer sets its steps on
    the first batch it sees), as they were."""
    why = frozen_reason([old])
    if why is not None:
        return why
    key = (path, type(new).__qualname__, repr(new))
    trials = trials_of(model)
    if key in trials:
        return trials[key]
    native = model.native_model
    with torch.random.fork_rng(devices=[]):
        inputs = _trial_inputs(model)
        if inputs is None:
            return None
        device = next((t.device for t in native.parameters()), torch.device("cpu"))
        inputs = to_device(inputs, device)
        kept = [t.detach().clone() for t in (*new.parameters(), *new.buffers())]
        try:
            twin = None if export_twin is None else (lambda: export_twin(new))
            trial = _Trial(model, old, new, path, inputs, then=twin)
        finally:
            with torch.no_grad():
                for tensor, value in zip((*new.parameters(), *new.buffers()), kept):
                    # only what the trial changed: a replacement wrapping the old layer holds its
                    # weights, which may be the caller's (`parse_copy`)
                    if not torch.equal(tensor, value):
                        tensor.copy_(value)
        why = trial.refused
        if why is None and trial.error is not None:
            if trial.raised:
                why = _hook_failure(trial.raised, trial.error, "its replacement")
            # A model the made-up inputs do not drive fails the same without the replacement: not its fault.
            elif _runs(native, inputs) is None:
                why = f"the model's forward does not run with it replaced ({trial.error})"
        elif why is None and (trial.ran_old.ran or not trial.ran_new.ran):
            # A layer the forward does not run on this sample (a branch of training mode) says nothing.
            ran = _Ran(old)
            if trial.ran_old.ran or (_runs(native, inputs, [ran]) is None and ran.ran):
                why = _STILL_RUNS_THE_OLD
        elif why is None and trial.made is not None:
            # What the exports trace in its place must run in the forward too, hooks and all.
            form = _Trial(model, old, trial.made, path, inputs, watch=False)
            if form.error is not None:
                why = (_hook_failure(form.raised, form.error, "the module its exports trace in its place")
                       if form.raised else f"the model's forward does not run with its export form in its place "
                                           f"({form.error}), so the exported files could not be written")
    trials[key] = why
    return why


class AnyReplacement(nn.Module):
    """Any module the engine would put in the place of a layer, for a trial: it computes what the layer
    computes and holds none of its attributes."""

    def __init__(self, layer):
        super().__init__()
        self.__dict__["_computes"] = layer.forward  # not a submodule: no attribute of the layer shows

    def forward(self, *args, **kwargs):
        return self._computes(*args, **kwargs)


def hooks_refusal(model, old, path, forward_pass):
    """Why no module the engine makes could take the place of ``old``, the module at ``path`` of
    ``model``: a forward hook of the caller's on it fails on a stand-in that computes what the layer
    computes and holds nothing of it (a hook that reads ``module.weight``, say). None when the hooks
    run there, or when ``forward_pass`` (``create_random_model_inputs``) gives no inputs to try."""
    if not any(getattr(old, table, None) for table in _WATCHED) or not path:
        return None
    native = model.native_model
    with torch.random.fork_rng(devices=[]):
        try:
            inputs = forward_pass.create_random_model_inputs(1)
        except Exception:  # noqa: BLE001 - no inputs, no trial: the replacement's own trial judges later
            return None
        device = next((t.device for t in native.parameters()), torch.device("cpu"))
        trial = _Trial(model, old, AnyReplacement(old), path, to_device(inputs, device), watch=False)
    if trial.error is None or not trial.raised:
        return None
    return (f"the caller's {trial.raised[0]} on the layer cannot run on any module that would replace it "
            f"({trial.error}): remove the hook, or have it read only its inputs, or leave the layer out of the recipe")


# The hooks a module holds, by table, as the caller would name their kind.
_HOOK_KINDS = {"_forward_pre_hooks": "forward pre-hook", "_forward_hooks": "forward hook",
               "_backward_pre_hooks": "backward pre-hook", "_backward_hooks": "backward hook"}


def _hooks_seeing_the_fused_values(native_model, conv, norm):
    """The hooks that a fusion of ``norm`` into ``conv`` would show other values, as "'path' kind name".
    The fusion changes the one tensor between them: a module holding the convolution but not the norm
    gives it as its output (its backward sees its gradient), a module holding the norm but not the
    convolution takes it as its input. What enters the convolution is the same, so a forward pre-hook
    on the convolution's side sees what it saw."""
    named = []
    for path, module in native_model.named_modules():
        holds_conv = any(m is conv for m in module.modules())
        holds_norm = any(m is norm for m in module.modules())
        if holds_conv == holds_norm:
            continue
        for table, kind in _HOOK_KINDS.items():
            if holds_conv and table == "_forward_pre_hooks":
                continue
            named += [f"'{path}' {kind} {_name(fn)}" for fn in getattr(module, table, {}).values()]
    return named


def fusion_refusal(native_model, conv, norm):
    """Why the batch norm ``norm`` may not be folded into ``conv``, which alone feeds it: either is
    frozen (folding rewrites the convolution's weight and removes the norm), or a hook of the caller's
    would see other values (the convolution's output becomes the normalised one). None when it may."""
    if is_frozen(norm):
        return FROZEN
    if is_frozen(conv):
        where = next((path for path, m in native_model.named_modules() if m is conv), "")
        return (f"the layer it would fuse into, '{where}' ({type(conv).__name__}), is frozen (requires_grad is "
                f"False on its parameters), so both are left as they are")
    hooks = _hooks_seeing_the_fused_values(native_model, conv, norm)
    if hooks:
        return (f"fusing it would change what the caller's hooks see ({', '.join(hooks)}), so both are "
                f"left as they are")
    return None
