"""The comparison of the processes' outputs on the master's probe batch, its two processes played in one:
the master's call records what it sends, the other's is served from it (the whole run under torchrun:
tests/run/test_several_processes.py)."""
import copy
import pickle
import random
import re

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from torch import nn
from torch.utils.data import TensorDataset

from tarvelo_torch import agreement
from tarvelo_torch.data import TorchDataSplit


class Manager:
    def __init__(self, master, sent):
        self.is_master_node, self.sent, self.received = master, sent, 0

    def broadcast_from_master(self, obj, name):
        if self.is_master_node:
            self.sent.append(pickle.loads(pickle.dumps(obj)))
            return obj
        self.received += 1
        return self.sent[self.received - 1]


def compared(monkeypatch, masters, mine, split, between=None):
    """What ``mine`` computes otherwise than ``masters`` on the master's first batch of ``split``;
    ``between`` is called between the two processes' calls (the other process's own random states)."""
    objects, tensors, role = [], [], {}

    def broadcast_tensors(sent, what):
        if role["master"]:
            tensors.extend(t.clone() for t in sent)
        else:
            for t, theirs in zip(sent, tensors, strict=True):
                t.copy_(theirs)

    monkeypatch.setattr(agreement, "broadcast_tensors", broadcast_tensors)
    role["master"] = True
    assert agreement.outputs_unlike_masters(Manager(True, objects), masters, split) is None
    role["master"] = False
    if between is not None:
        between()
    return agreement.outputs_unlike_masters(Manager(False, objects), mine, split)


@pytest.fixture
def split():
    g = torch.Generator().manual_seed(0)
    return TorchDataSplit(TensorDataset(torch.randn(12, 6, generator=g), torch.zeros(12)), batch_size=4, shuffle=True)


class Returning(nn.Module):
    """A Linear layer whose forward returns what ``make(out)`` makes of its output."""

    def __init__(self, make):
        super().__init__()
        torch.manual_seed(0)
        self.linear, self.make = nn.Linear(6, 3), make

    def forward(self, x):
        return self.make(self.linear(x))


def scaled(factor):
    def scale(module):
        with torch.no_grad():
            module.linear.weight.mul_(factor)
            module.linear.bias.mul_(factor)
    return scale


def hooked(hook):
    """A hook on the model's layer."""
    return lambda module: next(module.children()).register_forward_hook(hook)


def returning(make):
    return lambda module: setattr(module, "make", make)


def first_sample_nan(out):
    return torch.cat([out[:1] * float("nan"), out[1:]])


def boom(module, args, out):
    raise RuntimeError("boom")


@pytest.mark.parametrize("make, change, said", [
    # float rounding, as other thread counts give it, is no difference; a hook is
    (lambda out: out, scaled(1 + 3e-7), None),
    (lambda out: out, hooked(lambda m, a, out: out * 0.5),
     "computes output 0 otherwise than the master (rank 0): by up to "),
    # a NaN or an infinity where the master has the same is alike; one the master has not is not
    (lambda out: torch.cat([first_sample_nan(out)[:2], out[2:] + float("inf")]), scaled(1 + 3e-7), None),
    (lambda out: out, hooked(lambda m, a, out: first_sample_nan(out)),
     "computes output 0 otherwise than the master (rank 0): 3 of its 12 values are NaN or infinite in one process "
     "and not in the other"),
    # records of outputs, by their leaves; integers and booleans compared exactly
    (lambda out: {"logits": out, "label": out.argmax(1), "seen": out > 0}, scaled(1 + 3e-7), None),
    (lambda out: (out.argmax(1), out > 0), scaled(-1.0), "computes output 0 otherwise than the master (rank 0): "),
    (lambda out: out, returning(lambda out: (out, out)), "gives 2 outputs where the master (rank 0) gives 1"),
    (lambda out: out, returning(lambda out: out[:, :2].double()),
     "gives output 0 as (4, 2) float64 where the master (rank 0) gives it as (4, 3) float32"),
    (lambda out: out, hooked(boom), "raises RuntimeError: boom"),
], ids=["float-rounding", "a-hook", "non-finite-alike", "a-nan-of-its-own", "a-record-alike", "integers",
        "another-number-of-outputs", "another-shape-and-dtype", "a-forward-that-raises"])
def test_outputs_are_compared_beyond_float_rounding(monkeypatch, split, make, change, said):
    masters = Returning(make)
    mine = copy.deepcopy(masters)
    change(mine)
    found = compared(monkeypatch, masters, mine, split)
    assert (found is None) if said is None else (found is not None and found.startswith(said)), found


def test_outputs_too_large_to_send_whole_are_compared_on_a_sample(monkeypatch, split):
    monkeypatch.setattr(agreement, "MOST_COMPARED", 5)
    masters = Returning(lambda out: out)
    mine = copy.deepcopy(masters)
    assert compared(monkeypatch, masters, copy.deepcopy(masters), split) is None
    hooked(lambda m, a, out: out * 0.5)(mine)
    assert "otherwise than the master" in compared(monkeypatch, masters, mine, split)


class Noisy(nn.Module):
    """Dropout, a batch norm and noise drawn from torch's, numpy's and Python's generators."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.body = nn.Sequential(nn.Linear(6, 4), nn.BatchNorm1d(4), nn.Dropout(0.5), nn.Linear(4, 3))

    def forward(self, x):
        noise = torch.rand(()) + np.random.rand() + random.random()
        out = self.body(x) + 0.0 * noise
        return out, (out * 1000).round().long()


def test_the_comparison_leaves_the_model_and_every_random_state_as_it_found_them(monkeypatch, split):
    masters, mine = Noisy().train(), Noisy().train()
    mine.body[2].eval()  # the same model in other modes: both forwards run in evaluation mode
    before = [{k: v.clone() for k, v in m.state_dict().items()} for m in (masters, mine)]
    modes = [[m.training for m in model.modules()] for model in (masters, mine)]
    states = torch.get_rng_state(), np.random.get_state()[1].copy(), random.getstate()
    assert compared(monkeypatch, masters, mine, split) is None
    for model, state, flags in zip((masters, mine), before, modes):
        assert all(torch.equal(v, model.state_dict()[k]) for k, v in state.items())
        assert [m.training for m in model.modules()] == flags
    assert torch.equal(torch.get_rng_state(), states[0])
    assert np.array_equal(np.random.get_state()[1], states[1]) and random.getstate() == states[2]


class Convolving(nn.Module):
    """A convolution over 16x16 images whose forward returns what ``make(out)`` makes of its output:
    integers and booleans made from floats, as a rounded map, a segmentation mask or a threshold is."""

    def __init__(self, make):
        super().__init__()
        torch.manual_seed(0)
        self.conv, self.make = nn.Conv2d(1, 16, 3, padding=1), make

    def forward(self, x):
        return self.make(self.conv(x))


@pytest.fixture
def images():
    g = torch.Generator().manual_seed(0)
    return TorchDataSplit(TensorDataset(torch.randn(16, 1, 16, 16, generator=g), torch.zeros(16)), batch_size=8,
                          shuffle=True)


def other_kernel(module):
    """The convolution computed by another kernel (in float64, then rounded to float32): the master's values
    up to float rounding, as another machine's kernels or instruction set give them."""
    module.conv.register_forward_hook(lambda m, args, out: F.conv2d(args[0].double(), m.weight.double(),
                                                                   m.bias.double(), padding=1).float())


def rounded(out):
    return (out * 1e4).round().to(torch.int32)


def relu_rounded(out):
    return (F.relu(out) * 1e3).round().to(torch.int32)


BEYOND_ROUNDING = re.compile(r"computes output 0 otherwise than the master \(rank 0\): (\d+) of its (\d+) values "
                             r"differs?, where float rounding explains (?:at most (\d+)|none) \(as many as change "
                             r"in the master's when every weight moves by up to 0.0001 of itself\)$")


@pytest.mark.parametrize("make, change, refused", [
    # integers and booleans that another kernel's rounding flips here and there (a few of the 32768 rounded
    # values): alike, beside a float output or alone
    (lambda out: (out, rounded(out), out.argmax(1), out > 0), other_kernel, False),
    (lambda out: (rounded(out), out.argmax(1), out > 0), other_kernel, False),
    # integer outputs alone, no float output beside them: a hook, another activation or layer still refused
    (rounded, hooked(lambda m, a, out: out * 0.5), True),
    (relu_rounded, returning(lambda out: (F.gelu(out) * 1e3).round().to(torch.int32)), True),
    (relu_rounded, hooked(lambda m, a, out: F.avg_pool2d(out, 3, 1, 1)), True),
    (lambda out: out.argmax(1), hooked(lambda m, a, out: F.avg_pool2d(out, 3, 1, 1)), True),
], ids=["rounding-beside-a-float-output", "rounding-of-integers-alone", "a-hook", "another-activation",
        "another-layer", "another-layer-under-an-argmax"])
def test_integer_and_boolean_outputs_may_differ_where_rounding_moves_them_in_the_master(monkeypatch, images, make,
                                                                                        change, refused):
    masters = Convolving(make)
    mine = copy.deepcopy(masters)
    change(mine)
    found = compared(monkeypatch, masters, mine, images)
    if not refused:
        assert found is None, found
        return
    match = BEYOND_ROUNDING.match(found or "")
    assert match, found
    assert int(match[1]) > int(match[3] or 0)


class OwnGenerator:
    """A generator of the model's own, seeded otherwise in each process (as one seeded from the entropy
    of the machine is)."""

    def __init__(self):
        self.rng = np.random.default_rng(0)

    def __call__(self):
        return self.rng.random()


@pytest.mark.parametrize("draw, reseed, said, advice", [
    (lambda model: np.random.rand(), lambda model: np.random.seed(1),
     "alike once numpy's global generator (np.random) holds the master's state",
     "Its forward draws at random from numpy's global generator (np.random), not seeded alike in every process: "
     "draw from torch's generator instead, which every process of the run seeds alike, or seed it alike in every "
     "process before the run (np.random.seed with the same seed in each)"),
    (lambda model: random.random(), lambda model: random.seed(1),
     "alike once Python's global generator (the random module) holds the master's state",
     "Its forward draws at random from Python's global generator (the random module), not seeded alike in every "
     "process: draw from torch's generator instead, which every process of the run seeds alike, or seed it alike "
     "in every process before the run (random.seed with the same seed in each)"),
    (lambda model: model.draw(), lambda model: setattr(model.draw, "rng", np.random.default_rng(1)),
     "its own outputs on that batch change from one call to the next",
     "Its forward draws at random from a generator that is not seeded alike in every process, or keeps a state "
     "that changes at each call: draw from torch's generator, which every process of the run seeds alike, or "
     "from a generator seeded alike in every process"),
], ids=["numpy", "python", "a-generator-of-its-own"])
@pytest.mark.parametrize("integers", [False, True], ids=["float-output", "integer-output"])
def test_a_forward_drawing_from_a_state_not_seeded_alike_is_refused_naming_the_draw(monkeypatch, images, draw,
                                                                                    reseed, said, advice, integers):
    # The master's count of what rounding moves is not swollen by the draw: its forwards draw alike.
    masters = Convolving(lambda out: (rounded if integers else torch.clone)(out + 1e-2 * draw(masters)))
    masters.draw = OwnGenerator()
    mine = copy.deepcopy(masters)
    mine.make = lambda out: (rounded if integers else torch.clone)(out + 1e-2 * draw(mine))
    np.random.seed(0)
    random.seed(0)
    found = compared(monkeypatch, masters, mine, images, between=lambda: reseed(mine))
    assert isinstance(found, tuple), found
    assert found[0].startswith("computes output 0 otherwise than the master (rank 0): ")
    assert found[0].endswith(", and " + said)
    assert found[1] == advice


def test_a_draw_the_outputs_do_not_depend_on_leaves_the_hook_to_blame(monkeypatch, images):
    masters = Convolving(lambda out: out + 0.0 * np.random.rand())
    mine = copy.deepcopy(masters)
    hooked(lambda m, a, out: out * 0.5)(mine)
    found = compared(monkeypatch, masters, mine, images, between=lambda: np.random.seed(1))
    assert isinstance(found, str)
    assert found.startswith("computes output 0 otherwise than the master (rank 0): by up to ")
