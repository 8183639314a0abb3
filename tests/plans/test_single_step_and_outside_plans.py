import pytest
import torch
from plan_fakes import BARE, FakeModel, FakeProfiler
from test_decompose_search_plan import Split
from torch import nn

import tarvelo.plans.single_step_plan as ssp
from tarvelo.plans.outside_plan import ModelComparableFunction, ModelSource, OutsidePlan
from tarvelo.plans.single_step_plan import SingleStepPlan, UnitaryPlanType
from tarvelo_torch import TorchFramework, TorchModel


# ---------------------------------------------------------------- single step
@pytest.mark.parametrize("kind", ["bn_fuse", UnitaryPlanType.BNFUSE])
def test_single_step_fuses_with_the_configured_getter(kind, monkeypatch):
    calls = []
    monkeypatch.setattr(ssp, "bn_fuse", lambda k, model, getter, verbose: calls.append((model, getter, verbose))
                        or "fused")
    given = {"bn_fuse": {"layer_getter_pattern": "il_ep"}}
    plan = SingleStepPlan(kind, BARE, {"train": Split()}, FakeModel(), given, FakeModel())
    assert plan.name == "bn_fuse" and plan.estimate_execution() == (0, 0.0)
    assert plan.run() == "fused" and plan.run(use_cache=True) == "fused"
    assert calls[0][0] is plan.model and calls[0][2] is True and len(calls) == 2
    # a second plan on the same dictionary (the second-best model's) sees the same section
    second = SingleStepPlan(kind, BARE, {"train": Split()}, FakeModel(), given, FakeModel())
    assert second.config["layer_getter_pattern"] == "il_ep" and "bn_fuse" in given


def test_single_step_refusals():
    with pytest.raises(ValueError, match="'bsd' is not a valid UnitaryPlanType"):
        SingleStepPlan("bsd", BARE, {"train": Split()}, FakeModel(), {}, FakeModel())
    with pytest.raises(KeyError):
        SingleStepPlan("bn_fuse", BARE, {}, FakeModel(), {}, FakeModel())
    plan = SingleStepPlan("bn_fuse", BARE, {"train": Split()}, FakeModel(), {}, FakeModel())
    assert plan.config["layer_getter_pattern"] == "il"
    plan._single_step_plan = "other"
    with pytest.raises(RuntimeError, match="^Unknown UnitaryPlanType$"):
        plan.run()


def test_bn_fuse_keeps_eval_outputs():
    torch.manual_seed(0)
    net = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                        nn.Flatten(), nn.Linear(8, 2))
    net.train()
    net(torch.randn(16, 3, 8, 8))  # running statistics that are not the identity
    net.eval()
    x = torch.randn(4, 3, 8, 8)
    expected = net(x)
    model = TorchModel(net)
    fused = SingleStepPlan("bn_fuse", TorchFramework(), {"train": Split()}, model, {}, model).run()
    assert not any(isinstance(m, nn.BatchNorm2d) for m in fused.native_model.modules())
    fused.native_model.eval()
    assert torch.allclose(fused.native_model(x), expected, atol=1e-5)


# ---------------------------------------------------------------- outside plan
class Source(ModelSource):
    def __init__(self, candidates, reference_candidate_id=None):
        super().__init__(reference_candidate_id)
        self.candidates = candidates
        self.fetched = []

    def get_model_candidate(self, candidate_id):
        self.fetched.append(candidate_id)
        return self.candidates[candidate_id]

    def get_candidate_space(self):
        return list(self.candidates)


class Trainer:
    def __init__(self):
        self.trained = []

    def train(self, model):
        self.trained.append(model)
        return model

    def time_train(self, model):
        return 3.0


def models(*metrics):
    return {name: FakeModel(name, metric=m, size=1) for name, m in metrics}


class Passthrough:
    """An adaptor whose model class takes the fake models as they are."""

    @staticmethod
    def mdl_cls(native):
        return native


def outside(source, comparable_fn=None):
    return OutsidePlan(Passthrough(), {"train": Split()}, source, {"full_trainer": {"epochs": 2, "eval_freq": 4},
                                                          "device": "cpu"},
                       FakeModel("ref", metric=0.5, size=1), comparable_fn=comparable_fn)


def by_metric(current, reference):
    return current["eval_metric"] >= reference["eval_metric"]


@pytest.mark.parametrize("metrics,reference_id,best,fetched", [
    ((("A", 0.9), ("B", 0.1), ("C", 0.9)), None, "A", ["A", "B"]),
    ((("A", 0.1), ("B", 0.9)), None, None, ["A"]),
    ((("A", 0.9), ("R", 0.0), ("B", 0.7)), "R", "B", ["A", "B"]),
    ((("R", 0.9),), "R", None, []),
    ((), None, None, []),
])
def test_outside_scan(metrics, reference_id, best, fetched):
    source = Source(models(*metrics), reference_candidate_id=reference_id)
    plan = outside(source, comparable_fn=by_metric)
    out = plan._run(Trainer())
    assert (out and out.state) == best and source.fetched == fetched


def test_outside_wraps_natives_and_gives_profilers(monkeypatch):
    seen = []
    natives = {"n": nn.Linear(2, 2)}
    source = Source(natives)
    plan = outside(source, comparable_fn=lambda current, reference: seen.append((current, reference)) or {"ok": 1})
    plan.reference_model.profiler.clone = lambda model: FakeProfiler(metric=0.7, size=3)
    plan.framework = TorchFramework()
    out = plan._run(Trainer())
    assert isinstance(out, TorchModel) and out.native_model is natives["n"] and out.profiler.compared[1]["recompute"] is False
    assert seen == [({"eval_metric": 0.7, "model_size": 3}, {"eval_metric": 0.5, "model_size": 1})]


def test_outside_defaults_estimate_and_refusals():
    source = Source(models(("A", 0.1), ("R", 0.1), ("B", 0.1)), reference_candidate_id="R")
    plan = outside(source)
    assert isinstance(plan.comparable_fn, ModelComparableFunction) and plan.name == "external"
    assert plan.model_source is source and len(source) == 3
    plan.reference_model.profiler.status["inference_time"] = 8.0
    plan.prepare_plan = lambda: Trainer()
    # A and B are trained (the reference's candidate is not): 2 epochs each, one evaluation inside (after
    # the first epoch, then every 4th) and the status after it; nothing is trained after the scan
    assert plan.estimate_execution() == (3, 2 * (2 * 3.0 + 2 * 8.0))
    # an empty space trains nothing
    empty = outside(Source({}))
    empty.reference_model.profiler.status["inference_time"] = 8.0
    empty.prepare_plan = lambda: Trainer()
    assert empty.estimate_execution() == (0, 0.0)
    assert plan._run(Trainer()).state == "B"  # the default accepts everyone

    class Unordered(Source):
        is_ordered = False

    with pytest.raises(AssertionError, match="^OutsidePlan only knows how to work with an ordered ModelSource$"):
        outside(Unordered({}))
    with pytest.raises(AssertionError, match="ordered ModelSource"):
        outside(FakeModel())
    with pytest.raises(KeyError, match="Expected some 'full_trainer' in config"):
        OutsidePlan(None, {}, source, {}, FakeModel())
    plan.config["full_trainer"] = [("epochs", 2)]
    with pytest.raises(TypeError, match="^'full_trainer' must be a mapping of loop settings, not list$"):
        plan._prepare_plan()

    class Half(ModelSource):
        def get_candidate_space(self):
            return []

    with pytest.raises(TypeError, match="Can't instantiate abstract class"):
        Half()
