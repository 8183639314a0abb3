import copy
import logging
import pickle

import pytest
import torch
from torch import nn


from brenholt.profiler import ComputeEvalMetric, Device, Profiler, make_display_filter_function
from brenholt.profiler import profiler as profiler_module
from tarvelo_torch import TorchForwardPass, TorchModel
from tarvelo_torch.profiling import TorchProfilerBackend


class Split:
    def __init__(self, x, y):
        self.x, self.y = x, y
        self.forward_pass = TorchForwardPass(input_shape=tuple(x.shape[1:]))


def accuracy(native, split, device=None):
    with torch.no_grad():
        return {"accuracy": (native(split.x).argmax(1) == split.y).float().mean().item() * 100}


@pytest.fixture
def splits():
    torch.manual_seed(0)
    x = torch.randn(32, 3, 8, 8)
    return {"train": Split(x, torch.randint(0, 4, (32,))), "test": Split(x[:16], torch.randint(0, 4, (16,)))}


def net():
    torch.manual_seed(1)
    return nn.Sequential(nn.Conv2d(3, 6, 3, padding=1), nn.ReLU(), nn.Flatten(), nn.Linear(6 * 8 * 8, 4))


@pytest.fixture
def model(splits):
    m = TorchModel(net())
    m.enable_profiler(splits, ComputeEvalMetric(func=accuracy, default_split="test", key="accuracy", unit_name="%"))
    return m


def test_compute_eval_metric_takes_key_and_gives_float(splits):
    calls = []

    def func(native, split, device=None):
        calls.append((split, device))
        return {"accuracy": torch.tensor(0.25), "loss": 3}

    metric = ComputeEvalMetric(func=func, default_split="test", key="accuracy", unit_name="%")
    value = metric(net(), splits, device=Device.CPU)
    assert type(value) is float and value == 0.25
    assert calls == [(splits["test"], Device.CPU)]
    assert ComputeEvalMetric(func=lambda *a, **k: 7, default_split="test", key="x", unit_name="x")(None, splits) == 7.0
    assert ComputeEvalMetric is profiler_module.ComputeEvalMetric


def test_status_values_are_real_measurements(model):
    status = model.profiler.compute_network_status()
    native = model.native_model
    assert status["model_size"] == sum(p.numel() for p in native.parameters()) == 3 * 6 * 9 + 6 + 384 * 4 + 4
    assert status["model_bytes"] == 4 * status["model_size"]
    # conv: 6 out channels * 64 positions * 27 ; linear: 384 * 4, batch of 1
    assert status["macs"] == 6 * 64 * 27 + 384 * 4
    assert status["eval_metric"] == accuracy(native, model.profiler.data_splits["test"])["accuracy"]
    assert status["execution_time"] > 0 and status["inference_time"] > 0
    assert model.profiler.status_get("never") is None
    # MACs are per input sample whatever the profiling batch
    assert model.profiler.compute_status("macs", batch_size=4) == status["macs"]


class Branchy(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(3 * 8 * 8, 5)

    def forward(self, x):
        if x.sum() > 1e9:  # data-dependent: torch.fx cannot trace it
            return self.fc(x.flatten(1)) * 2
        return self.fc(x.flatten(1))


class Recurrent(nn.Module):
    def __init__(self, cell):
        super().__init__()
        self.embed = nn.Embedding(10, 4)  # a lookup: no multiply-accumulates
        self.rnn = cell(4, 8, batch_first=True)

    def forward(self, tokens):
        return self.rnn(self.embed(tokens))[0]


class Attention(nn.Module):
    def __init__(self):
        super().__init__()
        self.attn = nn.MultiheadAttention(8, 2, batch_first=True)
        self.w = nn.Parameter(torch.randn(8, 3))

    def forward(self, x):
        return self.attn(x, x, x)[0] @ self.w  # a matmul written in forward


@pytest.mark.parametrize("native, inputs, expected", [
    (Branchy(), torch.randn(2, 3, 8, 8), 2 * 192 * 5),
    # 5 steps x gates x hidden x (input + hidden)
    (Recurrent(nn.LSTM), torch.randint(0, 10, (1, 5)), 5 * 4 * 8 * (4 + 8)),
    (Recurrent(nn.GRU), torch.randint(0, 10, (1, 5)), 5 * 3 * 8 * (4 + 8)),
    # q, k, v and out projections, the two attention products over 2 heads, then the matmul
    (Attention(), torch.randn(1, 5, 8), 4 * 5 * 8 * 8 + 2 * 2 * 5 * 5 * 4 + 5 * 8 * 3),
    (nn.ConvTranspose2d(3, 4, 3), torch.randn(1, 3, 5, 5), 25 * 3 * 4 * 9),
], ids=["untraceable", "lstm", "gru", "attention", "transposed"])
def test_macs_count_every_module_that_runs(native, inputs, expected):
    assert TorchProfilerBackend().count_macs(native, inputs) == expected


class ScaledDotProduct(nn.Module):
    """Two heads of self-attention through F.scaled_dot_product_attention, as transformers' default
    attention calls it; `explicit` computes the same as the matmul-softmax-matmul it stands for."""

    def __init__(self, explicit=False):
        super().__init__()
        self.qkv = nn.Linear(8, 24)
        self.explicit = explicit

    def forward(self, x):
        q, k, v = self.qkv(x).unflatten(-1, (3, 2, 4)).permute(2, 0, 3, 1, 4)
        if self.explicit:
            return torch.softmax(q @ k.transpose(-2, -1) / 2, -1) @ v
        return nn.functional.scaled_dot_product_attention(q, k, v)


def test_macs_count_the_products_of_fused_attention():
    torch.manual_seed(0)
    fused, explicit = ScaledDotProduct(), ScaledDotProduct(explicit=True)
    explicit.load_state_dict(fused.state_dict())
    x = torch.randn(1, 5, 8)
    torch.testing.assert_close(fused(x), explicit(x))
    # the qkv projection, then q @ k^T and the weights @ v over 2 heads of width 4
    expected = 5 * 8 * 24 + 2 * 2 * 5 * 5 * 4
    assert TorchProfilerBackend().count_macs(fused, x) == TorchProfilerBackend().count_macs(explicit, x) == expected


def test_cached_value_never_served_for_other_weights(model):
    profiler = model.profiler
    metric_calls = []
    inner = profiler.eval_metric

    def counting(native, ds, device=None):
        metric_calls.append(1)
        return inner(native, ds, device=device)

    profiler.eval_metric = counting
    first = profiler.compute_status("eval_metric")
    assert profiler.compute_status("eval_metric") == first and len(metric_calls) == 1
    clone = model.clone()
    assert clone.profiler is not profiler and clone.profiler.model is clone.native_model
    # the unchanged clone may reuse the value measured on equal weights
    clone.profiler.compute_status("eval_metric")
    assert len(metric_calls) == 1
    with torch.no_grad():
        clone.native_model[3].weight.mul_(-1)
    clone.profiler.compute_status("eval_metric")
    assert len(metric_calls) == 2
    # pruning a channel changes the size at once, whatever the cache holds
    size = profiler.compute_status("model_size")
    model.native_model[3] = nn.Linear(384, 2)
    assert profiler.compute_status("model_size") == size - 2 * 385
    assert profiler.compute_status("eval_metric", recompute=True) is not None and len(metric_calls) == 3


def test_loaded_status_belongs_to_restored_state(model):
    profiler = model.profiler
    trained = model.clone()
    with torch.no_grad():
        trained.native_model[0].weight.add_(1)
    stored = trained.profiler.compute_network_status()
    info = trained.dump_native_info()
    profiler.compute_network_status()
    profiler.load_from_dict(pickle.loads(pickle.dumps(stored)))
    assert profiler.status_get("eval_metric") == stored["eval_metric"]
    restored = model.load_native_info(info)
    profiler.eval_metric = lambda *a, **k: pytest.fail("a restored status must not be measured again")
    assert restored.profiler.compute_status("eval_metric") == stored["eval_metric"]
    profiler.load_from_dict(None)  # a step stored without a profiler changes nothing
    assert profiler.status_get("eval_metric") == stored["eval_metric"]


def test_registered_functions_filters_and_printing(model, caplog):
    profiler = model.profiler

    def layers(native, data_splits, device=None, batch_size=None):
        return len(list(native.children()))

    assert not profiler.status_contains("layers")
    profiler.register_profiler_function(layers)
    assert profiler.status_contains("layers") and "layers" in profiler.status_keys()
    assert profiler.compute_network_status()["layers"] == 4
    profiler.display_status_filter_func = make_display_filter_function(exclude=("execution_time", "inference_time"))
    other = model.clone().profiler
    other.name = "Reference"
    with caplog.at_level(logging.DEBUG, logger="brenholt.profiler.formatter"):
        profiler.compare(other, print_mode="debug")
        profiler.compare(profiler, print_mode="info", short_print=False)
    text = caplog.text
    assert "eval_metric=" in text and "layers=4" in text and "execution_time" not in text
    assert bool(profiler) and copy.deepcopy(profiler.display_status_filter_func)("macs")
    with pytest.raises(KeyError):
        profiler.compute_status("unknown")

    # a function registered under a built-in key replaces its measurement
    def model_bytes(native, data_splits, device=None, batch_size=None):
        return 7

    profiler.register_profiler_function(model_bytes)
    assert profiler.compute_status("model_bytes") == 7


def test_profiler_is_picklable_without_model(model):
    status = model.profiler.compute_network_status()
    assert pickle.loads(pickle.dumps(status)) == status
    assert isinstance(model.profiler, Profiler)


def test_keys_left_out_of_the_display_are_measured_only_by_name(model, splits):
    profiler = model.profiler
    profiler.display_status_filter_func = make_display_filter_function(exclude=("execution_time", "inference_time"))
    forwards, evaluations = [], []
    backend = profiler.backend
    profiler.backend = type("Counting", (TorchProfilerBackend,), {
        "run_forward": lambda self, *a: forwards.append(1) or TorchProfilerBackend.run_forward(self, *a)})()
    metric = profiler.eval_metric
    profiler.eval_metric = lambda *a, **k: evaluations.append(1) or metric(*a, **k)
    status = profiler.compute_network_status(recompute=True)
    profiler.compare(model.clone().profiler, print_mode=None, recompute=True)
    assert "execution_time" not in status and "inference_time" not in status
    assert forwards == [] and len(evaluations) == 2  # one evaluation per status, no timing pass
    assert profiler.compute_status("execution_time") > 0 and forwards
    profiler.backend = backend
