"""What a replacement of a layer owes the caller's model: a layer the caller froze stays as it is, a
replacement the model's forward cannot run is refused before anything changes, and the hooks the
caller registered on the layer go over to the module that takes its place. A batch-norm fusion owes it
the same: it changes a frozen layer by no other way, nor what a hook of the caller's sees."""
import torch
from torch import nn

from tarvelo.logdesk import getLogger

from .copying import SharedByClones, say_once, shared_record
from .inputs import call_model, to_device
from .modes import evaluation

__all__ = ["FROZEN", "is_frozen", "frozen_reason", "copy_hooks", "carry_hooks", "replacement_refusal",
           "fusion_refusal"]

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


def _runs(native_model, inputs):
    """None when the model runs on ``inputs``, else the error's text."""
    try:
        with evaluation(native_model):
            call_model(native_model, inputs)
    except Exception as error:  # whatever the forward raises says why it cannot run
        return f"{type(error).__name__}: {error}"
    return None


def replacement_refusal(model, old, new, path):
    """Why ``new`` may not take the place of ``old``, the module at ``path`` of ``model``: the caller
    froze it, or the model's forward does not run with ``new`` there (a forward that reads the layer's
    weight, for one) while it runs with ``old``. None when it may. The trial leaves the random state,
    and ``new`` (a quantized layer sets its steps on the first batch it sees), as they were."""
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
        undo = _swapped(native, old, new)
        try:
            error = _runs(native, inputs)
        finally:
            _put_back(undo)
            with torch.no_grad():
                for tensor, value in zip((*new.parameters(), *new.buffers()), kept):
                    tensor.copy_(value)
        # A model the made-up inputs do not drive fails the same without the replacement: not its fault.
        why = None
        if error is not None and _runs(native, inputs) is None:
            why = f"the model's forward does not run with it replaced ({error})"
    trials[key] = why
    return why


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
