"""The decomposition, quantization and cooking searches on a small CNN trained on scikit-learn's digits."""
import copy

import pytest
import torch
from test_end_to_end import accuracy, digits, reference  # noqa: F401  (the trained-reference fixture)
from torch import nn

from brenholt.profiler import ComputeEvalMetric
from tarvelo.plans.cook_search_plan import CookSearchPlan
from tarvelo.plans.decompose_search_plan import DecomposeSearchPlan
from tarvelo.plans.quantize_search_plan import QuantizeSearchPlan
from tarvelo_torch import TorchFramework, TorchModel
from tarvelo_torch.data import tensor_split


def config(ref, drop, **sections):
    return {"full_trainer": {"epochs": 2, "eval_freq": 1, "eval_func": accuracy, "eval_key": "accuracy",
                             "eval_split": "test", "optimizer": {"name": "Adam", "lr": 0.003}},
            "target": ref.profiler.status_get("eval_metric") - drop, "device": "cpu", "vector_width": 2, **sections}


def run(cls, digits, ref, cfg, model=None):
    splits, _ = digits
    plan = cls(TorchFramework(), splits, ref.clone() if model is None else model, copy.deepcopy(cfg), ref)
    return plan, plan.run()


@pytest.fixture(scope="module")
def decomposed(digits):
    ref = reference(digits)
    plan, best = run(DecomposeSearchPlan, digits, ref, config(ref, 1.0, bsd={"ab_pattern": "b"}))
    return plan, ref, best


def test_bsd_within_one_point_and_smaller(decomposed):
    plan, ref, best = decomposed
    assert best.profiler.compute_status("model_size") < ref.profiler.status_get("model_size")
    assert best.profiler.compute_status("eval_metric") >= plan.target
    assert any(isinstance(m, nn.Sequential) for m in best.native_model)  # a decomposed block


def test_bsc_reranks_the_decomposed_model(digits):
    # one forced step at the starting pivots: a Tucker-decomposed model, whose blocks the chef can cook
    torch.manual_seed(0)
    ref = reference(digits)
    _, best = run(DecomposeSearchPlan, digits, ref, config(ref, 100.0, bsd={"ab_pattern": ""}))
    before = [m.out_channels for m in best.native_model.modules() if isinstance(m, nn.Conv2d)]
    cfg = config(ref, 30.0, bsc={"temperature_resolution": 3, "min_temperature": 0.2, "max_temperature": 0.6,
                                 "compression_rate_threshold": 0})
    plan, cooked = run(CookSearchPlan, digits, ref, cfg, model=best.clone())
    after = [m.out_channels for m in cooked.native_model.modules() if isinstance(m, nn.Conv2d)]
    assert len(after) == len(before) and sum(after) < sum(before)
    assert cooked.profiler.compute_status("eval_metric") >= plan.target


def test_bsq_returns_a_quantized_model(digits):
    ref = reference(digits)
    cfg = config(ref, 50.0, bsq={"ab_pattern": "b", "layer_getter_pattern": "g_not_dfo", "B": 1})
    plan, best = run(QuantizeSearchPlan, digits, ref, cfg)
    assert best is not plan.model
    assert any("LSQ" in type(m).__name__ for m in best.native_model.modules())
    assert best.profiler.compute_status("eval_metric") >= plan.target


def test_default_bsq_quantizes_a_linear_layer_of_the_view():
    # A two-layer head: the hidden Linear is in the default view (the output layer is trimmed from it).
    torch.manual_seed(0)
    x = torch.randn(48, 3, 8, 8)
    y = (x[:, 0].mean((1, 2)) > 0).long()
    splits = {"train": tensor_split(x[:32], y[:32], 16, shuffle=True), "test": tensor_split(x[32:], y[32:], 16)}
    native = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(),
                           nn.AdaptiveAvgPool2d(2), nn.Flatten(), nn.Linear(32, 16), nn.ReLU(), nn.Linear(16, 2))
    ref = TorchModel(native)
    ref.enable_profiler(splits, ComputeEvalMetric(func=accuracy, default_split="test", key="accuracy", unit_name="%"))
    ref.profiler.compute_network_status()
    cfg = {"full_trainer": {"epochs": 1, "eval_freq": 1, "eval_func": accuracy, "eval_key": "accuracy",
                            "eval_split": "test", "optimizer": {"name": "Adam", "lr": 0.003}},
           "target": ref.profiler.status_get("eval_metric") - 100.0, "device": "cpu", "bsq": {}}
    plan = QuantizeSearchPlan(TorchFramework(), splits, ref.clone(), cfg, ref)
    best = plan.run()
    kinds = [type(m).__name__ for m in best.native_model]
    assert kinds[6] == "LSQLinear" and kinds[8] == "Linear" and "LSQConv2d" in kinds
