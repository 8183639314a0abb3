"""A Job run inside the caller's `torch.no_grad()`, `torch.inference_mode()` or `torch.autocast(...)`
(a notebook cell, an evaluation script), or with denormals flushed, trains as a run outside them does
and returns the same model, one a later training can use; the caller's modes are back after it, inside
the caller's block, also after a run that failed."""
import contextlib

import pytest
import torch

from tarvelo.job import Job
from tarvelo_torch import TorchFramework

from run_helpers import base_config, synthetic, tiny_cnn


@contextlib.contextmanager
def flushing_denormals():
    torch.set_flush_denormal(True)
    try:
        yield
    finally:
        torch.set_flush_denormal(False)


def flushing():
    return torch.tensor(5e-324, dtype=torch.float64).item() == 0.0


MODES = {"no_grad": torch.no_grad, "inference_mode": torch.inference_mode,
         "autocast-cpu-bfloat16": lambda: torch.autocast("cpu", dtype=torch.bfloat16),
         "flush-denormal": flushing_denormals}


def thread_modes():
    return {"grad": torch.is_grad_enabled(), "inference": torch.is_inference_mode_enabled(),
            "autocast": {device: (torch.is_autocast_enabled(device), torch.get_autocast_dtype(device))
                         for device in ("cpu", "cuda")},
            "flush denormal": flushing()}


DEFAULT_MODES = thread_modes()


def in_run_modes(seen):
    """A metric that records the thread's modes the run evaluates in."""
    def accuracy(native, split, device=None):
        seen.append(thread_modes())
        with torch.no_grad():
            hits = sum((native(x).argmax(1) == y).sum().item() for x, y in split)
        return {"accuracy": 100.0 * hits / split.dataset_size}
    return accuracy


def run_job(root, data, native, seen):
    config = base_config(root, seed=3, optimization="custom",
                         custom_compression={"layers": {"3": {"operator": "tucker", "params": {"rank": 4}}}})
    config["full_trainer"]["eval_func"] = in_run_modes(seen)
    return Job(TorchFramework(batch_size=16), data, native, config).run()


def splits():
    return {"train": synthetic(48, 0), "test": synthetic(24, 1)}


@pytest.fixture(scope="module")
def outside(tmp_path_factory):
    out = run_job(tmp_path_factory.mktemp("outside"), splits(), tiny_cnn().eval(), [])
    return {name: tensor.clone() for name, tensor in out.state_dict().items()}


@pytest.mark.parametrize("mode, made_inside", [
    ("no_grad", False), ("no_grad", True), ("inference_mode", False), ("inference_mode", True),
    ("autocast-cpu-bfloat16", False), ("flush-denormal", False)])
def test_a_job_inside_the_callers_mode_returns_the_model_a_job_outside_returns(tmp_path, outside, mode, made_inside):
    data, native = (None, None) if made_inside else (splits(), tiny_cnn().eval())
    seen = []
    with MODES[mode]():
        if made_inside:  # the model's and the data's tensors are the mode's own (inference tensors)
            data, native = splits(), tiny_cnn().eval()
        callers = thread_modes()
        out = run_job(tmp_path, data, native, seen)
        # the caller's modes, inside its block, as they were before the run
        assert thread_modes() == callers != DEFAULT_MODES

    assert out is not None
    # the run evaluated in torch's defaults (gradients on; each evaluation turns them off itself)
    assert seen and all({**modes, "grad": True} == DEFAULT_MODES for modes in seen)
    state = out.state_dict()
    assert state.keys() == outside.keys()
    assert all(torch.equal(state[name], outside[name]) for name in state)
    # weights a training outside the mode can use
    assert not any(t.is_inference() for t in state.values())
    out.train()
    out(torch.randn(2, 1, 8, 8)).sum().backward()
    assert all(p.grad is not None for p in out.parameters())


@pytest.mark.parametrize("mode", MODES)
def test_a_refused_run_puts_the_callers_mode_back(tmp_path, mode):
    with MODES[mode]():
        callers = thread_modes()
        assert Job(TorchFramework(), splits(), tiny_cnn(), base_config(tmp_path, delta=-1.0)).run() is None
        assert thread_modes() == callers
    assert thread_modes() == DEFAULT_MODES
