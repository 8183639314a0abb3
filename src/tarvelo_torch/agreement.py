"""Whether the processes of a data-parallel run compute alike: each process's copy of the model runs one
forward on the master's probe batch (the first batch of the training split), and its outputs are
compared with the master's. Processes whose models hold the master's weights yet compute otherwise (a
hook, another layer or activation, another forward) would average their gradients into a model no run
of one process gives.

The forward runs in evaluation mode without gradients (batch-norm statistics untouched, dropout off),
from torch's generator seeded alike in every process, and every random state it or the batch drew from
is put back afterwards: the run goes on as it would without it.
"""
import contextlib
import math
import pickle

import torch

from tarvelo import logdesk

from .distributed import broadcast_tensors
from .data import TorchDataSplit
from .export import _first_line, _output_leaves, _rtol_of
from .inputs import call_model, to_device
from .modes import evaluation
from .training import torch_device

__all__ = ["outputs_unlike_masters"]

logger = logdesk.getLogger(__name__)

# The share of a float output's largest magnitude by which the processes' outputs may differ: they may
# run other thread counts, which sum in other orders. Measured from 1 to 8 threads on the README's CNN, a
# BatchNorm CNN and two transformers: at most 5.2e-7; a hook halving the first layer moved the outputs by
# 1.2e-2 or more, GELU in place of ReLU by 0.15 or more.
RTOL = 1e-4
# The most output values compared; beyond, every process compares the same evenly spaced sample of each.
MOST_COMPARED = 1 << 22
# The seed of torch's generators for the forward, the same in every process.
FORWARD_SEED = 0
COMPARISON = "the comparison of the outputs on the master's probe batch"


@contextlib.contextmanager
def _random_states_kept():
    """Puts back torch's (CPU, and CUDA once in use), numpy's and Python's random states on exit; yields a
    function that seeds torch's generators alike in every process."""
    states = TorchDataSplit.rng_state()
    cuda = torch.cuda.get_rng_state_all() if torch.cuda.is_initialized() else None

    def seed():
        # Not torch.manual_seed: it would seed CUDA too, later, once CUDA is first used.
        torch.default_generator.manual_seed(FORWARD_SEED)
        if cuda is not None:
            torch.cuda.manual_seed_all(FORWARD_SEED)

    try:
        yield seed
    finally:
        TorchDataSplit.set_rng_state(states)
        if cuda is not None:
            torch.cuda.set_rng_state_all(cuda)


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


def _values_differ(mine, masters, rtol):
    """How this process's output (a flat tensor as ``_sent`` makes it) differs from the master's beyond
    float rounding, in words, or None."""
    count = masters.numel()
    if not masters.is_floating_point():
        off = int((mine != masters).sum())
        return f"{off} of its {count} values differ" if off else None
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


def _difference(form, masters_form, mine, masters, rtols):
    if len(form) != len(masters_form):
        return (f"gives {len(form)} output{'' if len(form) == 1 else 's'} where the master (rank 0) gives "
                f"{len(masters_form)}")
    for index, (own, theirs) in enumerate(zip(form, masters_form)):
        if own != theirs:
            return (f"gives output {index} as {_shown(own)} where the master (rank 0) gives it as "
                    f"{_shown(theirs)}")
    for index, (own, theirs, rtol) in enumerate(zip(mine, masters, rtols)):
        said = _values_differ(own, theirs, rtol)
        if said is not None:
            return f"computes output {index} otherwise than the master (rank 0): {said}"
    return None


def outputs_unlike_masters(manager, native_model, split, device=None):
    """What this process's ``native_model`` computes otherwise than the master's on the master's first
    batch of ``split``, in words following the process's name ("computes output 0 otherwise than the
    master (rank 0): by up to ..."), or None: where it computes alike, on the master unless its forward
    fails, and where the master has no batch to send. A collective every process makes."""
    with _random_states_kept() as seed:
        inputs = _masters_batch(manager, split)
        if inputs is None:
            return None
        seed()
        outputs, failed = _forward(native_model, inputs, device)
    leaves = [] if failed else _output_leaves(outputs)
    form = None if failed else [[list(t.shape), str(t.dtype).replace("torch.", "")] for t in leaves]
    flat = [_flat(t) for t in leaves]
    # Every process takes the same evenly spaced sample of outputs too large to send whole.
    stride = max(1, math.ceil(sum(t.numel() for t in flat) / MOST_COMPARED))
    sent = [_sent(t[::stride]) for t in flat]
    master = manager.is_master_node
    masters = manager.broadcast_from_master(
        None if form is None else {"form": form, "sent": [[t.numel(), str(t.dtype)] for t in sent]},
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
    weights = {t.dtype for t in native_model.parameters()}
    rtols = [_rtol_of(weights | {getattr(torch, dtype)}, RTOL) for _, dtype in masters["form"]]
    return _difference(form, masters["form"], sent, received, rtols)
