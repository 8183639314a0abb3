"""The training flag of every module: kept across the engine's evaluation passes and carried from a model
to the model rewritten from it; the references of the caller's module put back after a run; and the
modes of the thread a run works in.

A model is often handed over with modules in another mode than the root (a model that trains with its
batch norms frozen in evaluation mode), so saving and restoring the root's flag alone is not enough:
``model.train(flag)`` sets every module to that one flag."""
import contextlib

import torch

__all__ = ["evaluation", "module_modes", "set_module_modes", "training_modes", "hold_attributes", "run_thread_modes"]


@contextlib.contextmanager
def evaluation(native, grad=False):
    """Evaluation mode (batch norms use their running statistics, dropout is off) and, unless ``grad``,
    no recorded gradients; every module's own flag comes back on exit, through ``train()`` where it
    changes: a module may override it to empty what its evaluation forward cached (a bias computed from
    weights the next training changes)."""
    saved = [(module, module.training) for module in native.modules()]  # parents before their children
    native.eval()
    try:
        with torch.set_grad_enabled(grad):
            yield native
    finally:
        for module, mode in saved:
            if module.training != mode:
                module.train(mode)
        for module, mode in saved:  # a train() that sets its children otherwise
            module.training = mode


def module_modes(native):
    """The modes of ``native``'s modules, by path: the root's (path "") and those of the modules in
    another mode than their parent. A module not named is in its parent's mode."""
    flags = {path: module.training for path, module in native.named_modules()}
    return {path: flag for path, flag in flags.items()
            if not path or flag != flags.get(path.rpartition(".")[0], flag)}


def set_module_modes(native, modes):
    """Puts each module of ``native`` in the mode ``modes`` (from ``module_modes``) gives its path, or
    else its nearest ancestor's there. A layer a rewrite made at a path, and its parts, so take the mode
    of the layer it replaced."""
    for path, module in native.named_modules():  # parents before their children
        wanted = _mode_at(modes, path)
        if module.training != wanted:
            # Through train(), which a module may override (to empty a cache made in evaluation mode);
            # it sets the children too, and those that want another mode come after.
            module.train(wanted)
    return native


def training_modes(native):
    """The modes ``native``'s modules train in, as ``module_modes`` gives them: a model held in training
    mode trains in the modes it is in (its batch norms frozen in evaluation mode keep their statistics);
    a model in evaluation mode, as a model is after its training, trains in training mode throughout."""
    return module_modes(native) if native.training else {"": True}


def _mode_at(modes, path):
    while path not in modes and path:
        path = path.rpartition(".")[0]
    return bool(modes.get(path, True))


_CONTAINERS = (dict, list, set)


def hold_attributes(native):
    """Takes every module's attributes (the entries of those that are dicts, lists or sets too: its
    parameters, buffers, submodules and hooks) and its mode, and returns a function without arguments
    that puts them back. A run works on its own copy of the caller's module and never runs the caller's;
    what still touches it is the copy itself, which runs the classes' own copying code
    (``__deepcopy__``, ``__getstate__``) on the caller's objects: this puts back what such code rebinds.
    Tensor values are not copied (that would cost a model's buffers once more): nothing of a run writes
    into the caller's tensors."""
    held = []
    for module in native.modules():
        attributes = dict(vars(module))
        contents = {key: type(value)(value) for key, value in attributes.items() if type(value) in _CONTAINERS}
        held.append((module, attributes, contents))

    def put_back():
        for module, attributes, contents in held:
            current = vars(module)
            for key in [key for key in current if key not in attributes]:
                del current[key]
            current.update(attributes)
            for key, items in contents.items():
                container = attributes[key]
                if isinstance(container, list):
                    container[:] = items
                else:
                    container.clear()
                    container.update(items)
    return put_back


# The device types a run may work on, whose autocast the run turns off.
_AUTOCAST_DEVICES = ("cpu", "cuda")


def run_thread_modes():
    """Puts this thread in the modes a run starts from, whatever the caller's, and returns a function
    that puts the caller's back. Gradients recorded and inference mode off (a ``Job.run`` inside
    ``torch.no_grad()`` or ``torch.inference_mode()``, as in a notebook cell or an evaluation script), so
    that its trainings train and the tensors it makes (the copy of the model, the result) are ones a
    later training can use; each part of the run sets what it needs within it (an evaluation or a count
    runs under ``no_grad``). Autocast off on every device type: under the caller's ``torch.autocast`` the
    run's evaluations and trainings would compute in bfloat16 or float16 and judge the float32 model it
    returns by figures it does not reach outside the block. Denormals kept (torch's default): the first
    onnxruntime session of a process turns their flushing off in its thread, so a run that began with it
    on would change arithmetic half-way. These modes are per thread: the threads a run starts begin in
    torch's defaults, which are these."""
    modes = contextlib.ExitStack()
    modes.enter_context(torch.inference_mode(False))
    modes.enter_context(torch.enable_grad())
    for device in _AUTOCAST_DEVICES:
        modes.enter_context(torch.autocast(device, enabled=False))
    if _flushing_denormals():
        torch.set_flush_denormal(False)
        modes.callback(torch.set_flush_denormal, True)
    return modes.close


def _flushing_denormals():
    """Whether this thread flushes denormal numbers to zero (``torch.set_flush_denormal``, which has no
    getter): the smallest float64 denormal survives only where they are kept."""
    return torch.tensor(5e-324, dtype=torch.float64, device="cpu").item() == 0.0
