"""A Job run inside the caller's `torch.no_grad()` or `torch.inference_mode()` (a notebook cell, an
evaluation script) trains as a run outside them does and returns the same model, one a later training
can use; the caller's modes are back after it, inside the caller's block."""
import pytest
import torch

from tarvelo.job import Job
from tarvelo_torch import TorchFramework

from run_helpers import base_config, synthetic, tiny_cnn

MODES = {"no_grad": torch.no_grad, "inference_mode": torch.inference_mode}


def run_job(root, data, native):
    config = base_config(root, seed=3, optimization="custom",
                         custom_compression={"layers": {"3": {"operator": "tucker", "params": {"rank": 4}}}})
    return Job(TorchFramework(batch_size=16), data, native, config).run()


def splits():
    return {"train": synthetic(48, 0), "test": synthetic(24, 1)}


@pytest.fixture(scope="module")
def outside(tmp_path_factory):
    out = run_job(tmp_path_factory.mktemp("outside"), splits(), tiny_cnn().eval())
    return {name: tensor.clone() for name, tensor in out.state_dict().items()}


@pytest.mark.parametrize("made_inside", [False, True], ids=["handed-in", "model-and-data-made-inside"])
@pytest.mark.parametrize("mode", MODES.values(), ids=MODES.keys())
def test_a_job_inside_the_callers_mode_returns_the_model_a_job_outside_returns(tmp_path, outside, mode, made_inside):
    data, native = (None, None) if made_inside else (splits(), tiny_cnn().eval())
    with mode():
        if made_inside:  # the model's and the data's tensors are the mode's own (inference tensors)
            data, native = splits(), tiny_cnn().eval()
        out = run_job(tmp_path, data, native)
        # the caller's modes, inside its block, as they were before the run
        assert not torch.is_grad_enabled()
        assert torch.is_inference_mode_enabled() == (mode is torch.inference_mode)

    assert out is not None
    state = out.state_dict()
    assert state.keys() == outside.keys()
    assert all(torch.equal(state[name], outside[name]) for name in state)
    # weights a training outside the mode can use
    assert not any(t.is_inference() for t in state.values())
    out.train()
    out(torch.randn(2, 1, 8, 8)).sum().backward()
    assert all(p.grad is not None for p in out.parameters())


@pytest.mark.parametrize("mode", MODES.values(), ids=MODES.keys())
def test_a_refused_run_puts_the_callers_mode_back(tmp_path, mode):
    with mode():
        assert Job(TorchFramework(), splits(), tiny_cnn(), base_config(tmp_path, delta=-1.0)).run() is None
        assert not torch.is_grad_enabled()
        assert torch.is_inference_mode_enabled() == (mode is torch.inference_mode)
    assert torch.is_grad_enabled() and not torch.is_inference_mode_enabled()
