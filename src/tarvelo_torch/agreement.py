"""Whether the processes of a data-parallel run compute alike: each process's copy of the model runs one
forward on the master's probe batch (the first batch of the training split), and its outputs are
compared with the master's. Processes whose models hold the master's weights yet compute otherwise (a
hook, another layer or activation, another forward) would average their gradients into a model no run
of one process gives.

The forward runs in evaluation mode without gradients (batch-norm statistics untouched, dropout off),
from torch's generator seeded alike in every process and the other random states as the comparison
found them, and every random state it or the batch drew from is put back afterwards: the run goes on as
it would without it.
"""
import contextlib
import math
import pickle

import numpy as np
import torch

from tarvelo import logdesk

from .distributed import broadcast_tensors
from .data import TorchDataSplit
from .export import _first_line, _output_leaves, _rtol_of
from .inputs import call_model, to_device
from .modes import evaluation
from .rounding import rounding_allowances
from .training import torch_device

__all__ = ["outputs_unlike_masters"]

logger = logdesk.getLogger(__name__)

# The share of a float output's largest magnitude by which the processes' outputs may differ: they may
# run other thread counts, which sum in other orders, or other kernels and instruction sets (oneDNN's or
# not, AVX2 or AVX-512). Measured from 1 to 8 threads on the README's CNN, a BatchNorm CNN and two
# transformers: at most 5.2e-7; with those kernels and instruction sets on five models of
# bench/agreement_rounding.py: at most 1.8e-6. A hook halving the first layer moved the outputs by 1.2e-2
# or more, GELU in place of ReLU by 0.15 or more.
RTOL = 1e-4
# Integers and booleans made from floats (a rounded map, an argmax, a threshold, top-k indices) flip where a
# float lies within rounding of a boundary, and how many lie that close depends on the model: with those
# kernels, instruction sets and thread counts, none of a segmentation mask's 147,456 pixels, up to 28 of
# 2.4 M features rounded to 1e-3, 1,897 of them rounded to 1e-5, 13 of 1,600 top-k indices over close
# scores (bench/agreement_rounding.py). So no share of the values fits every model: the master counts, on
# its own outputs, the values that change when every floating parameter moves at random by up to RTOL of
# itself (the scale of the float tolerance): 28 to 53 times what those roundings changed where they changed
# any. Another process's integer or boolean output is alike while no more of its values differ. On a model
# whose outputs are all integers and booleans, where no float output vouches for them, a hook halving the
# first layer, GELU in place of ReLU or a layer norm added after the first layer changed 770 to 2,000 times
# that count, LeakyReLU in place of ReLU or a hook scaling by 0.99 54 to 64 times.
# The most output values compared; beyond, every process compares the same evenly spaced sample of each.
MOST_COMPARED = 1 << 22
# The seed of torch's generators for the forward, the same in every process.
FORWARD_SEED = 0
COMPARISON = "the comparison of the outputs on the master's probe batch"


@contextlib.contextmanager
def _random_states_kept():
    """Puts back torch's (CPU, and CUDA once in use), numpy's and Python's random states on exit; yields two
    functions: one that seeds torch's generators alike in every process, one that also puts numpy's and
    Python's states back as they were on entry (what the master's reading of the batch drew from them
    included)."""
    states = TorchDataSplit.rng_state()
    cuda = torch.cuda.get_rng_state_all() if torch.cuda.is_initialized() else None

    def seed():
        # Not torch.manual_seed: it would seed CUDA too, later, once CUDA is first used.
        torch.default_generator.manual_seed(FORWARD_SEED)
        if cuda is not None:
            torch.cuda.manual_seed_all(FORWARD_SEED)

    def fresh():
        TorchDataSplit.set_rng_state(states)
        seed()

    try:
        yield seed, fresh
    finally:
        TorchDataSplit.set_rng_state(states)
        if cuda is not None:
            torch.cuda.set_rng_state_all(cuda)


def _drawn_from(before, after):
    """The process-wide generators other than torch's whose state moved from ``before`` to ``after``
    (``TorchDataSplit.rng_state()``), by name."""
    moved = []
    old, new = before["numpy"], after["numpy"]
    if old[2:] != new[2:] or not np.array_equal(old[1], new[1]):
        moved.append("numpy's global generator (np.random)")
    if before["random"] != after["random"]:
        moved.append("Python's global generator (the random module)")
    return moved


def _masters_batch(manager, split):
    """The inputs of the first batch of ``split`` as the master reads it, on the CPU, in every process (a
    collective); None where the master cannot read or send it (its own checks say why)."""
    payload = inputs = None
    if manager.is_master_node:
        try:
            inputs = to_device(split.forward_pass.get_inputs(next(iter(split.dataloader()))), torch.device("cpu"))
            # Pickled here, so that a batch that cannot be sent fails before the collective, not in it.
            payload = pickle.dumps(inputs)
        except Exception as error:  # noqa: BLE001 - the run's own probe of that batch says what fails
            logger.debug("the probe batch is not compared: %s: %s", type(error).__name__, _first_line(error))
            inputs = None
    payload = manager.broadcast_from_master(payload, "probe batch")
    if manager.is_master_node or payload is None:
        return inputs
    return pickle.loads(payload)


def _forward(native_model, inputs, device):
    """(the outputs, None), or (None, the error the forward raised, in words)."""
    try:
        with evaluation(native_model):
            return call_model(native_model, to_device(inputs, torch_device(device))), None
    except Exception as error:  # noqa: BLE001 - said as this process's difference
        return None, f"{type(error).__name__}: {_first_line(error)}"


def _flat(tensor):
    """``tensor``'s values flat, a complex one's as pairs of reals."""
    tensor = tensor.detach()
    return (torch.view_as_real(tensor.resolve_conj()) if tensor.is_complex() else tensor).reshape(-1)


def _sent(values):
    """``values`` (flat) on the CPU in a type every runtime sends: floats coarser than float32 as float32
    (exactly), booleans and integers as int64."""
    if values.is_floating_point():
        return values.to("cpu", values.dtype if values.dtype == torch.float64 else torch.float32)
    return values.to("cpu", torch.int64)


def _values_differ(mine, masters, rtol, allowed=0):
    """How this process's output (a flat tensor as ``_sent`` makes it) differs from the master's beyond
    float rounding, in words, or None. ``allowed``: how many values of an integer or boolean output float
    rounding may change (``_rounding_allowances``)."""
    count = masters.numel()
    if not masters.is_floating_point():
        off = int((mine != masters).sum())
        if off <= allowed:
            return None
        return (f"{off} of its {count} values {'differs' if off == 1 else 'differ'}, where float rounding explains "
                f"{f'at most {allowed}' if allowed else 'none'} (as many as change in the master's when every "
                f"weight moves by up to {rtol:g} of itself)")
    mine, masters = mine.double(), masters.double()
    finite = torch.isfinite(mine) & torch.isfinite(masters)
    # A NaN is as much itself here as there; an infinity is alike where both are the same one.
    special = ~finite & ~((mine == masters) | (torch.isnan(mine) & torch.isnan(masters)))
    if special.any():
        return (f"{int(special.sum())} of its {count} values are NaN or infinite in one process and not in the "
                f"other")
    if not finite.any():
        return None
    scale = float(torch.maximum(mine[finite].abs().max(), masters[finite].abs().max()))
    worst = float((mine[finite] - masters[finite]).abs().max())
    logger.debug("an output on the probe batch is the master's to within %.3g of its largest magnitude (%g "
                 "allowed)", worst / scale if scale else 0.0, rtol)
    if worst <= rtol * scale:
        return None
    return (f"by up to {worst:.3g}, {worst / scale:.2g} of its largest magnitude (float rounding, as with other "
            f"thread counts, explains at most {rtol:g} of it)")


def _shown(form):
    shape, dtype = form
    return f"{tuple(shape)} {dtype}"


def _difference(form, masters_form, mine, masters, rtols, allowances):
    if len(form) != len(masters_form):
        return (f"gives {len(form)} output{'' if len(form) == 1 else 's'} where the master (rank 0) gives "
                f"{len(masters_form)}")
    for index, (own, theirs) in enumerate(zip(form, masters_form)):
        if own != theirs:
            return (f"gives output {index} as {_shown(own)} where the master (rank 0) gives it as "
                    f"{_shown(theirs)}")
    for index, (own, theirs, rtol, allowed) in enumerate(zip(mine, masters, rtols, allowances)):
        said = _values_differ(own, theirs, rtol, allowed or 0)
        if said is not None:
            return f"computes output {index} otherwise than the master (rank 0): {said}"
    return None


def _rtols(weights, form):
    """The tolerance of each output of ``form`` for a model whose weights have the dtypes ``weights``."""
    return [_rtol_of(weights | {getattr(torch, dtype)}, RTOL) for _, dtype in form]


def _form(leaves):
    return [[list(t.shape), str(t.dtype).replace("torch.", "")] for t in leaves]


def _sample(outputs, stride):
    """The values of ``outputs`` each process compares (flat, every ``stride``-th), and their form."""
    leaves = _output_leaves(outputs)
    return [_sent(_flat(t)[::stride]) for t in leaves], _form(leaves)


def _rounding_allowances(native_model, inputs, device, sent, form, stride, rtol, rtols, fresh):
    """For each output of the master: how many of its compared values change when every floating
    parameter moves at random by up to ``rtol`` of itself, where the output holds integers or
    booleans (None for a float output; 0 where the moved model gives it in another form or its forward
    fails, and for every output where the same forward run again, from the same random states, does not
    give the same outputs: what changes then is no count of rounding; ``rounding_allowances``). ``fresh``
    puts the random states back as the first forward found them."""
    exact = [None if values.is_floating_point() else 0 for values in sent]

    def forward():
        outputs, failed = _forward(native_model, inputs, device)
        if failed:
            logger.debug("a forward on the probe batch for the count of what rounding changes fails: %s", failed)
            return None
        return _sample(outputs, stride)

    def alike(values, again_form):
        return _difference(again_form, form, values, sent, rtols, exact) is None

    return rounding_allowances(native_model, sent, form, forward, alike, rtol, fresh, "on the probe batch")[0]


# What a process whose own outputs change from one call to the next is told, by the generators its forward
# drew from.
def _random_draw_advice(drawn):
    if not drawn:
        return ("Its forward draws at random from a generator that is not seeded alike in every process, or keeps a "
                "state that changes at each call: draw from torch's generator, which every process of the run "
                "seeds alike, or from a generator seeded alike in every process")
    seeds = " and ".join("np.random.seed" if name.startswith("numpy") else "random.seed" for name in drawn)
    return (f"Its forward draws at random from {' and '.join(drawn)}, not seeded alike in every process: draw "
            f"from torch's generator instead, which every process of the run seeds alike, or seed "
            f"{'it' if len(drawn) == 1 else 'them'} alike in every process before the run ({seeds} with the "
            f"same seed in each)")


def outputs_unlike_masters(manager, native_model, split, device=None):
    """What this process's ``native_model`` computes otherwise than the master's on the master's first
    batch of ``split``, in words following the process's name ("computes output 0 otherwise than the
    master (rank 0): by up to ..."), or None: where it computes alike, on the master unless its forward
    fails, and where the master has no batch to send. Where a random draw not seeded alike in every process
    makes the difference (this process computes alike from the master's numpy and Python states, or its own
    outputs change from one call to the next), a pair: those words, and what to do about the draw. A
    collective every process makes."""
    master = manager.is_master_node
    weights = {t.dtype for t in native_model.parameters()}
    with _random_states_kept() as (seed, fresh):
        inputs = _masters_batch(manager, split)
        if inputs is None:
            return None
        fresh()
        before = TorchDataSplit.rng_state()
        outputs, failed = _forward(native_model, inputs, device)
        drawn = _drawn_from(before, TorchDataSplit.rng_state())
        leaves = [] if failed else _output_leaves(outputs)
        # Every process takes the same evenly spaced sample of outputs too large to send whole.
        stride = max(1, math.ceil(sum(t.numel() for t in leaves) / MOST_COMPARED))
        sent, form = (None, None) if failed else _sample(outputs, stride)
        allowances = None
        if master and not failed:
            allowances = _rounding_allowances(native_model, inputs, device, sent, form, stride, _rtol_of(weights, RTOL),
                                              _rtols(weights, form), fresh)
        # The master's numpy and Python states, from which its forward drew: another process's forward drawn
        # from them too tells a draw they were not seeded alike for from what else differs.
        masters = manager.broadcast_from_master(
            None if form is None else {"form": form, "sent": [[t.numel(), str(t.dtype)] for t in sent],
                                       "allowances": allowances, "states": {k: v for k, v in before.items()
                                                                            if k != "torch"}},
            "form of the probe outputs")
        if masters is None:
            return f"raises {failed}" if master else None
        received = sent if master else [torch.empty(n, dtype=getattr(torch, d.replace("torch.", "")))
                                        for n, d in masters["sent"]]
        broadcast_tensors(received, what=COMPARISON)
        if master:
            return None
        if failed:
            return f"raises {failed}"
        rtols = _rtols(weights, masters["form"])
        allowed = masters.get("allowances") or [None] * len(rtols)
        said = _difference(form, masters["form"], sent, received, rtols, allowed)
        if said is None:
            return None
        if drawn and masters.get("states"):
            # Once more from the master's numpy and Python states: alike then, the draw was all that differed.
            TorchDataSplit.set_rng_state(dict(masters["states"], torch=before["torch"]))
            seed()
            again, failed = _forward(native_model, inputs, device)
            if failed:
                return said
            values, again_form = _sample(again, stride)
            if _difference(again_form, masters["form"], values, received, rtols, allowed) is not None:
                return said
            return (f"{said}, and alike once {' and '.join(drawn)} {'holds' if len(drawn) == 1 else 'hold'} the "
                    f"master's state", _random_draw_advice(drawn))
        # The same forward once more, torch seeded alike again: outputs that change from one call to the
        # next come from a draw the comparison does not seed alike (a generator of the model's own), or
        # from a state the forward changes.
        seed()
        again, failed = _forward(native_model, inputs, device)
        if failed:
            return said
        values, again_form = _sample(again, stride)
        own = (rtols, allowed) if form == masters["form"] else (_rtols(weights, form), [None] * len(form))
        if _difference(again_form, form, values, sent, *own) is None:
            return said
    return (f"{said}, and its own outputs on that batch change from one call to the next",
            _random_draw_advice([]))
