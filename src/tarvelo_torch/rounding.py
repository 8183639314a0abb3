"""What float rounding may change in a model's integer and boolean outputs (a rounded map, an argmax, a
threshold, top-k indices over close scores), counted for the comparison of the processes' outputs
(``agreement``). Such a value flips where the float it is made from lies within rounding of a boundary, and
how many lie that close depends on the model and its inputs: no share of the values fits every model. The
model measures it itself instead: the values that change when every floating parameter moves at random by
up to a float tolerance of itself. (An exported file's values are judged one by one instead, by what
PyTorch's own computation leaves free: ``decisions``.)

Also the process's random states, kept and put back around forwards that must not move them.
"""
import contextlib
import random

import numpy as np
import torch

from tarvelo import logdesk

__all__ = ["random_states", "set_random_states", "random_states_kept", "nudged", "rounding_allowances"]

logger = logdesk.getLogger(__name__)


def random_states():
    """Torch's (CPU, and CUDA once in use), numpy's and Python's global random states."""
    state = {"torch": torch.get_rng_state().numpy().copy(), "numpy": np.random.get_state(),
             "random": random.getstate()}
    if torch.cuda.is_initialized():
        state["cuda"] = [device.numpy().copy() for device in torch.cuda.get_rng_state_all()]
    return state


def set_random_states(state):
    """Puts back the random states ``random_states`` gave."""
    torch.set_rng_state(torch.from_numpy(state["torch"]))
    np.random.set_state(state["numpy"])
    random.setstate(state["random"])
    if state.get("cuda") is not None:
        torch.cuda.set_rng_state_all([torch.from_numpy(device) for device in state["cuda"]])


@contextlib.contextmanager
def random_states_kept():
    """Yields a function that puts the global random states (``random_states``) back as they were on entry;
    they are put back on exit too."""
    states = random_states()
    try:
        yield lambda: set_random_states(states)
    finally:
        set_random_states(states)


@contextlib.contextmanager
def nudged(native_model, rtol, seed=0):
    """Every floating parameter of ``native_model`` moved at random by up to ``rtol`` of itself (drawn from a
    generator of its own seeded with ``seed``: the same draws in every process, torch's global generator
    untouched), put back bit for bit on exit."""
    params = [p for p in native_model.parameters() if p.is_floating_point() or p.is_complex()]
    kept = [p.detach().clone() for p in params]
    draws = torch.Generator().manual_seed(seed)
    try:
        with torch.no_grad():
            for p in params:
                real = p.real.dtype if p.is_complex() else p.dtype
                noise = torch.empty(p.shape, dtype=real).uniform_(-rtol, rtol, generator=draws)
                p.addcmul_(p, noise.to(p.device))
        yield
    finally:
        with torch.no_grad():
            for p, value in zip(params, kept):
                p.copy_(value)


def rounding_allowances(native_model, values, form, forward, alike, rtol, restart, where=""):
    """How many values float rounding may change in each of a forward's outputs, and whether that forward
    repeats itself: (the allowances, True or False).

    ``values``: the outputs of that forward as the caller compares them (arrays or tensors, in order), and
    ``form`` each one's form (its shape and type, as the caller writes them); ``forward()`` runs the forward
    of ``native_model`` again and gives its outputs as (values, form), or None where it fails;
    ``alike(values, form)`` says whether such outputs are the first's (float ones within rounding, the others
    equal); ``restart()`` puts the random states back as the first forward found them, before each forward.

    An allowance is None for a float output. For an integer or boolean output it is the count of its values
    that change when every floating parameter moves at random by up to ``rtol`` of itself (``nudged``), or 0
    where the moved model fails or gives that output in another form; and 0 for every such output where the
    forward run again does not give the same outputs (the second item is then False): what changes then is
    no count of rounding. ``where`` follows the debug lines' words ("on the probe batch")."""
    exact = [None if _floating(v) else 0 for v in values]
    if all(allowed is None for allowed in exact):
        return exact, True
    restart()
    again = forward()
    if again is None or not alike(*again):
        logger.debug("the forward gives other outputs%s from one call to the next: its integer and boolean outputs "
                     "are compared exactly", f" {where}" if where else "")
        return exact, False
    restart()
    with nudged(native_model, rtol):
        moved = forward()
    if moved is None:
        logger.debug("the model with its weights moved by rounding fails%s", f" {where}" if where else "")
        return exact, True
    moved_values, moved_form = moved
    return [None if allowed is None else
            int((v != moved_values[i]).sum()) if i < len(moved_values) and moved_form[i] == form[i] else 0
            for i, (v, allowed) in enumerate(zip(values, exact))], True


def _floating(values):
    """Whether ``values`` (a tensor or an array) hold floats (complex ones included)."""
    if isinstance(values, torch.Tensor):
        return values.is_floating_point() or values.is_complex()
    return values.dtype.kind in "fc"
