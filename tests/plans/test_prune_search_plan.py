import logging

import numpy as np
import pytest
import torch
from plan_fakes import BARE, FakeModel, FakeTrainer
from shared_helpers import BareFramework
from torch import nn

import tarvelo.plans.prune_search_plan as psp
from brenholt.profiler import ComputeEvalMetric
from tarvelo.core.speed import detected_vector_width
from tarvelo.plans.plan import SimpleCheckpoint
from tarvelo.plans.prune_search_plan import BsgPlan, BspUniformPlan, ModelRejectionError, _BSGGetter
from tarvelo_torch import TorchForwardPass, TorchFramework, TorchModel

MOD = "tarvelo.plans.prune_search_plan"


class Split:
    def __init__(self, x=None, y=None):
        self.x = torch.randn(16, 3, 8, 8, generator=torch.Generator().manual_seed(0)) if x is None else x
        self.y = torch.randint(0, 4, (len(self.x),), generator=torch.Generator().manual_seed(1)) if y is None else y
        self.forward_pass = TorchForwardPass(input_shape=tuple(self.x.shape[1:]))
        self.dataset_size = len(self.x)


def config(**extra):
    return {"full_trainer": {"epochs": 2, "eval_freq": 4}, "target": 0.8, "device": "cpu", **extra}


class Scripted(psp._PruneSearchPlan):
    """A pruning plan whose candidates come from a script: value -> (size, metric) or a rejection."""

    name = "scripted"

    def make_specific_config(self, config):
        specific = super().make_specific_config(config)
        specific.update(method="slice", high_ratio=0.8, low_ratio=0.2, steps=3, layer_getter_pattern="")
        return specific

    def network_signature(self, model):
        # The script names the network of some values; the others are networks of their own.
        return getattr(self, "networks", {}).get(model.state)

    def _plan_step(self, kestrix, step, value):
        self.probed.append(value)
        outcome = self.script[value]
        if outcome == "reject":
            raise ModelRejectionError()
        size, metric, *refusals = outcome
        candidate = FakeModel(value, metric=metric, size=size)
        candidate.refusals = list(refusals)
        return candidate


def scripted(script, model_size=100, space=None, framework=None, named_refusals=None, networks=None, **extra):
    model = FakeModel(-1, metric=1.0, size=model_size)
    plan = Scripted(framework or BARE, {"train": Split()}, model, config(**extra), FakeModel(-2, metric=1.0, size=200))
    plan.script, plan.probed, plan.named_refusals = script, [], named_refusals
    plan.networks = networks or {}
    space = sorted(script) if space is None else space
    return plan, plan._run((space, None))


def test_bisection_all_pass_all_fail_all_rejected(log_lines):
    passing = {v: (90 - v, 0.9) for v in range(7)}
    plan, best = scripted(passing)
    assert plan.probed == [3, 5, 6] and best.state == 6
    assert log_lines(MOD)[0] == "Starting scripted (pruning method=slice) with 3 steps"
    assert log_lines(level=25) == ["Step 1", "Step 2", "Step 3"]

    failing = {v: (90 - v, 0.5) for v in range(7)}
    plan, best = scripted(failing)
    assert plan.probed == [3, 1, 0] and best is plan.model
    # no solution: every failing candidate is offered and taken
    assert plan.second_best_tracker.second_solution.state == 0

    plan, best = scripted({v: "reject" for v in range(7)})
    assert plan.probed == [3, 1, 0] and best is plan.model
    assert log_lines(MOD, logging.WARNING)[-1] == "scripted has rejected a model, moving towards decompression"


def test_the_step_lines_are_worded_by_the_runs_progress(log_lines):
    model = FakeModel(-1, metric=1.0, size=100)
    plan = Scripted(BARE, {"train": Split()}, model, config(), FakeModel(-2, metric=1.0, size=200))
    plan.script, plan.probed = {v: (90 - v, 0.9) for v in range(7)}, []
    plan.progress = lambda step: f"step {step} of 3"
    plan._run((list(range(7)), None))
    assert log_lines(level=25) == ["step 1 of 3", "step 2 of 3", "step 3 of 3"]


def test_bisection_size_threshold_and_ties():
    # value 3 gives no size gain: skipped untrained, the search moves up
    script = {0: (99, 0.9), 1: (98, 0.9), 2: (97, 0.9), 3: (100, 0.9), 4: (80, 0.5), 5: (70, 0.8), 6: (60, 0.5)}
    plan, best = scripted(script)
    assert plan.probed == [3, 5, 6] and best.state == 5
    assert plan.second_best_tracker.second_solution.state == 6
    # a gain exactly at the threshold (1 of 100) is trained; a metric equal to the target passes
    plan, best = scripted({0: (99, 0.8)})
    assert best.state == 0
    # after a failure the next candidate is trained even with a tiny gain
    plan, best = scripted({0: (99.9, 0.9), 1: (50, 0.1), 2: (40, 0.1)}, space=[0, 1, 2])
    assert plan.probed == [1, 0] and best.state == 0


class Clock(BareFramework):
    """An adaptor measuring a scripted latency (seconds by model state, spread 0.01)."""

    def __init__(self, latency, fail=()):
        self.latency, self.fail, self.calls = latency, fail, []

    def measure_latency(self, models, ds, batch_size, runtime, rounds=9):
        self.calls.append((runtime, batch_size, [m.state for m in models]))
        if runtime in self.fail:
            raise self.fail[runtime]
        return [(self.latency[m.state], 0.01) for m in models]


def test_latency_search_trains_only_candidates_faster_than_the_best(log_lines):
    passing = {v: (90 - v, 0.9) for v in range(7)}
    clock = Clock({-1: 1.0, 3: 1.0, 5: 0.7, 6: 0.7})
    plan, best = scripted(passing, framework=clock, latency_runtime="onnxruntime")
    # 3 is no faster than the model (skipped untrained, search moves up); 5 is, and passes; 6 is
    # no faster than 5
    assert plan.probed == [3, 5, 6] and best.state == 5
    assert clock.calls == [("onnxruntime", plan.profiler_batch_size, [-1, 3]),
                           ("onnxruntime", plan.profiler_batch_size, [-1, 5]),
                           ("onnxruntime", plan.profiler_batch_size, [5, 6])]
    assert log_lines(MOD).count(
        "Candidate is not measurably faster than the current best, moving to more compression") == 2


SCRIPT = {0: (99, 0.9), 1: (95, 0.9), 2: (90, 0.9), 3: (80, 0.9), 4: (50, 0.9), 5: (50, 0.1), 6: (40, 0.1)}
FAILING = {v: (90 - v, 0.5) for v in range(7)}


@pytest.mark.parametrize("script, networks, probed, best_state, lines", [
    # 3 met the target and 5 did not; 4 is 3's network: not trained, the search moves on up and ends
    (SCRIPT, {3: "A", 4: "A"}, [3, 5, 4], 3,
     ["Step 1", "Step 2", "Candidate at value 4.00: the same network as step 1 (value 3.00), which met the target: "
      "its verdict stands, not trained again"]),
    # 4 is the network of 5, which fell below: not trained (it would have met the target this time)
    (SCRIPT, {5: "B", 4: "B"}, [3, 5, 4], 3,
     ["Step 1", "Step 2", "Candidate at value 4.00: the same network as step 2 (value 5.00), which fell below the "
      "target (0.1 against 0.8): its verdict stands, not trained again"]),
    # the network the search started from, met after two failures: no candidate, nothing is kept
    (FAILING, {-1: "start", 0: "start"}, [3, 1, 0], -1,
     ["Step 1", "Step 2", "Candidate at value 0.00: the same network as the model the search started from: not "
      "trained, it cannot be smaller or faster than the model the search started from",
      "No candidate of the scripted search was kept: 2 trained and below the target, 1 the network the search "
      "started from; a lower 'scripted.multiple' allows finer channel counts; a larger 'delta' allows a larger "
      "metric drop"]),
], ids=["met-before", "below-before", "start"])
def test_a_network_judged_before_is_not_trained_again(script, networks, probed, best_state, lines, caplog):
    caplog.set_level(25)
    plan, best = scripted(script, networks=networks)
    assert plan.probed == probed and best.state == best_state
    # the console's lines, the plan framework's and the search's in turn
    assert [r.getMessage() for r in caplog.records if r.levelno == 25] == lines


def test_a_network_judged_before_is_not_timed_again():
    clock = Clock({-1: 1.0, 3: 0.8, 4: 0.5, 5: 0.5})
    plan, best = scripted(SCRIPT, framework=clock, latency_runtime="native", networks={5: "B", 4: "B"})
    assert plan.probed == [3, 5, 4] and best.state == 3
    assert [c[2] for c in clock.calls] == [[-1, 3], [3, 5]]


REFUSED = "Convolution2D body.conv: a coupled layer would lose every channel"


@pytest.mark.parametrize("script, clock, dropped, summary", [
    # 6's median is lower, but within the spreads: the line shows them
    ({v: (90 - v, 0.9) for v in range(7)}, Clock({-1: 0.001, 3: 0.00105, 5: 0.002, 6: 0.0005}),
     ["Candidate at value 3.00 dropped before training: not measurably faster: 1.050 ± 10.000 ms against "
      "1.000 ± 10.000 ms",
      "Candidate at value 5.00 dropped before training: not measurably faster: 2.000 ± 10.000 ms against "
      "1.000 ± 10.000 ms",
      "Candidate at value 6.00 dropped before training: not measurably faster: 0.500 ± 10.000 ms against "
      "1.000 ± 10.000 ms"],
     "No candidate of the scripted search was kept: 3 not measurably faster than the best; "
     "'scripted.latency_runtime: None' judges candidates by the metric alone"),
    # each layer left unpruned is named once, however many candidates meet it
    ({3: (100, 0.9, REFUSED, "Linear head: another reason"), 5: (99.5, 0.9, REFUSED), 6: (100, 0.9)}, None,
     ["Prune refused: " + REFUSED, "Prune refused: Linear head: another reason",
      "Candidate at value 3.00 dropped before training: no channel could be pruned, every prune was refused",
      "Candidate at value 5.00 dropped before training: too little smaller than the best: 99.5 parameters "
      "against 100, 0.5 % smaller where 'scripted.compression_rate_threshold' (0.01) asks for 1.0 %",
      "Candidate at value 6.00 dropped before training: no smaller than the best: 100 parameters against 100"],
     "No candidate of the scripted search was kept: 1 with no channel that could be pruned, 1 no smaller than "
     "the best, 1 smaller than the best by less than the size threshold; a lower 'scripted.multiple' allows finer "
     "channel counts; a lower 'scripted.compression_rate_threshold' (0.01) keeps smaller gains"),
    # the same layer refused again with another candidate's channel counts: named with its first reason
    ({3: (100, 0.9, REFUSED), 5: (100, 0.9, "Convolution2D body.conv: the model no longer ran (12 channels)"),
      6: (100, 0.9)}, None,
     ["Prune refused: " + REFUSED,
      "Candidate at value 3.00 dropped before training: no channel could be pruned, every prune was refused",
      "Candidate at value 5.00 dropped before training: no channel could be pruned, every prune was refused",
      "Candidate at value 6.00 dropped before training: no smaller than the best: 100 parameters against 100"],
     "No candidate of the scripted search was kept: 2 with no channel that could be pruned, 1 no smaller than "
     "the best; a lower 'scripted.multiple' allows finer channel counts"),
    ({v: (90 - v, 0.5) for v in range(7)}, None, [],
     "No candidate of the scripted search was kept: 3 trained and below the target; a larger 'delta' allows "
     "a larger metric drop"),
    # trainings that end below half the reference's metric may have diverged: the rate is named first
    ({v: (90 - v, 0.1 + v / 100) for v in range(7)}, None, [],
     "No candidate of the scripted search was kept: 3 trained and below the target; the trainings may have "
     "diverged, the best of them ending at 0.13, under half the reference's 1: a lower learning rate trains "
     "more steadily; else a larger 'delta' allows a larger metric drop"),
    # as large as a pruned best, not as the model: no smaller than the best, whatever was refused
    ({3: (90, 0.9), 5: (90, 0.9, REFUSED), 6: (90, 0.9)}, None,
     ["Prune refused: " + REFUSED,
      "Candidate at value 5.00 dropped before training: no smaller than the best: 90 parameters against 90",
      "Candidate at value 6.00 dropped before training: no smaller than the best: 90 parameters against 90"],
     None),
    # a kept candidate: no summary
    ({3: (100, 0.9), 5: (80, 0.9), 6: (70, 0.5)}, None,
     ["Candidate at value 3.00 dropped before training: no smaller than the best: 100 parameters against 100"],
     None),
])
def test_dropped_candidates_and_a_search_that_keeps_its_model_say_why(script, clock, dropped, summary, log_lines):
    runtime = None if clock is None else "onnxruntime"
    plan, best = scripted(script, space=list(range(7)), framework=clock, latency_runtime=runtime)
    lines = log_lines(MOD, 25)
    assert lines == dropped + ([] if summary is None else [summary])


def test_a_layer_named_by_an_earlier_search_of_the_run_is_not_named_again(log_lines):
    # the searches of one run share the set of layers named (the composer hands it to each plan)
    named = set()
    scripted({3: (100, 0.9, REFUSED)}, named_refusals=named)
    scripted({3: (100, 0.9, REFUSED, "Linear head: another reason")}, named_refusals=named)
    assert [line for line in log_lines(MOD, 25) if line.startswith("Prune refused")] == [
        "Prune refused: " + REFUSED, "Prune refused: Linear head: another reason"]


@pytest.mark.parametrize("fail,runtimes,best_state", [
    ({"onnxruntime": RuntimeError("no export")}, ["onnxruntime", "native", "native", "native"], 5),
    ({"onnxruntime": NotImplementedError(), "native": NotImplementedError()}, ["onnxruntime"], 6),
])
def test_latency_search_falls_back(fail, runtimes, best_state, log_lines):
    passing = {v: (90 - v, 0.9) for v in range(7)}
    clock = Clock({-1: 1.0, 3: 1.0, 5: 0.7, 6: 0.7}, fail=fail)
    plan, best = scripted(passing, framework=clock, latency_runtime="onnxruntime")
    assert [c[0] for c in clock.calls] == runtimes and best.state == best_state
    assert log_lines(MOD, logging.WARNING)


def test_bisection_empty_and_single_spaces():
    plan, best = scripted({}, space=[])
    assert plan.probed == [] and best is plan.model
    plan, best = scripted({7: (10, 0.9)})
    assert plan.probed == [7] and best.state == 7


def test_bisection_preconditions():
    plan = Scripted(BARE, {"train": Split()}, FakeModel(), config(), FakeModel())
    plan.model.profiler = None
    with pytest.raises(AssertionError, match="^Cannot run BSP if model is not profiler enabled$"):
        plan._run(([], None))
    plan.model = FakeModel()
    plan.ds["train"].forward_pass = None
    with pytest.raises(AssertionError, match="^Cannot run scripted if the train data split is not forward pass"):
        plan._run(([], None))


def test_prune_plan_config():
    plan = Scripted(BARE, {"train": Split()}, FakeModel(), config(retune={"x": 1}), FakeModel())
    assert "retune" not in plan.config and plan.checkpoint_cls is SimpleCheckpoint
    assert (plan.multiple, plan.config["capacity"], plan.compression_rate_threshold) == (2, 2, 0.01)
    with pytest.raises(AssertionError):
        Scripted(BARE, {"train": Split()}, FakeModel(), {"full_trainer": {}, "device": "cpu"}, FakeModel())
    with pytest.raises(KeyError):
        Scripted(BARE, {"train": Split()}, FakeModel(), {"full_trainer": {}, "target": 1}, FakeModel())
    with pytest.raises(NotImplementedError):
        psp._PruneSearchPlan._plan_step(plan, None, 1, 0.5)


def test_estimate_execution(monkeypatch, log_lines):
    monkeypatch.setattr(psp, "TrainerFactory", lambda ds, fw, **kw: type("T", (), {"time_train": lambda s, m: 3.0})())
    plan = BspUniformPlan(BARE, {"train": Split()}, FakeModel(), config(bspu={"steps": 2}),
                          FakeModel(metric=1, size=1))
    plan.reference_model.profiler.status["inference_time"] = 8.0
    # the bisection over 3 values trains 2 candidates, then the best to convergence, and a second best
    # in the 3 ways of 4 where a candidate fell below the target: 2 epochs each, one evaluation inside
    # (after the first epoch, then every 4th), the status after it
    assert plan.estimate_execution() == (2, 3.75 * (2 * 3.0 + 2 * 8.0))
    assert log_lines(MOD)[-2] == ("bspu estimation: 2 steps, 2 epochs per step, 3.000000 estimated epoch time, "
                                  "8.000000 inference time, 4 eval freq")
    # a skip past both evaluations of each training leaves the one after its last epoch
    skipping = BspUniformPlan(BARE, {"train": Split()}, FakeModel(), config(
        bspu={"steps": 2}, full_trainer={"epochs": 2, "eval_freq": 1, "eval_skip": 5}), FakeModel(metric=1, size=1))
    skipping.reference_model.profiler.status["inference_time"] = 8.0
    assert skipping.estimate_execution() == (2, 3.75 * (2 * 3.0 + 2 * 8.0))


# ---------------------------------------------------------------- uniform plan
def test_bspu_search_space_and_trainer(monkeypatch):
    made = []
    monkeypatch.setattr(psp, "TrainerFactory", lambda ds, fw, **kw: made.append(kw) or "trainer")
    plan = BspUniformPlan(BARE, {"train": Split()}, FakeModel(), config(), FakeModel())
    space, trainer = plan._prepare_plan()
    assert len(space) == 31 and space[0] == 0.2 and space[-1] == 0.8 and space[15] == pytest.approx(0.5)
    assert isinstance(space[0], float) and trainer == "trainer" and made == [{"epochs": 2, "eval_freq": 4, "eval_target": 0.8}]
    for steps, expected in [(1, [0.2]), (0, [])]:
        plan = BspUniformPlan(BARE, {"train": Split()}, FakeModel(), config(bspu={"steps": steps}), FakeModel())
        assert list(plan._prepare_plan()[0]) == expected
    plan = BspUniformPlan(BARE, {"train": Split()}, FakeModel(), config(bspu={"low_ratio": 0.6, "steps": 2,
                                                                              "high_ratio": 0.3}), FakeModel())
    assert list(plan._prepare_plan()[0]) == pytest.approx([0.6, 0.45, 0.3])


@pytest.mark.parametrize("section", [[("epochs", 2)], None, "epochs=2"])
def test_a_full_trainer_that_is_no_mapping_is_refused_naming_it(section):
    plan = BspUniformPlan(BARE, {"train": Split()}, FakeModel(), config(), FakeModel())
    plan.config["full_trainer"] = section
    with pytest.raises(TypeError, match="^'full_trainer' must be a mapping of loop settings, not %s$"
                                        % type(section).__name__):
        plan._prepare_plan()


def test_bspu_step_prunes_a_clone(monkeypatch, log_lines):
    built = []

    class Pruner:
        def __init__(self, kestrix, **kwargs):
            built.append(kwargs)

        def lazy_prune(self, model, model_args, ratios=None, verbose=False):
            model.pruned_with = (model_args, verbose, ratios)
            return model

    monkeypatch.setattr(psp, "ABRatioBasedPruner", Pruner)
    model = FakeModel(1, name="given")
    plan = BspUniformPlan(BARE, {"train": Split()}, model, config(bspu={"high_ratio": 0.7, "multiple": 4}),
                          FakeModel())
    layers = [type("Conv", (), {"out_channels": 20})(), type("Linear", (), {"out_dimensions": 10})(),
              type("Conv", (), {"out_channels": 1})(), "a group"]
    plan.layer_getter = type("Getter", (), {"get_from_model": lambda self, m: layers})()
    out = plan._plan_step("kestrix", 3, 0.35)
    # 20 -> 12 and 10 -> 8 (multiples of 4, closest to 65 %), 1 stays whole, the group gets the ratio
    assert out.pruned_with[2] == pytest.approx([0.4, 0.2, None, 0.35])
    assert out is not model and out.cloned_from is model and out.name == "Pruned Model" and model.name == "given"
    assert out.pruned_with[1] is False and out.pruned_with[0].shape == (1, 3, 8, 8)
    assert built[0]["a"] == 0 and built[0]["b"] == 1 and built[0]["low"] == 0.35 and built[0]["high"] == 0.7
    assert built[0]["method"] == "l2_norm" and "multiple_of" not in built[0]
    assert log_lines(MOD)[-1] == "Step 3, Globally pruning model at 0.350000 ratio"


@pytest.mark.parametrize("extra,multiple,runtime", [
    ({}, detected_vector_width(), None),
    # the optimization's entry decides, through the configuration the composer completes
    ({"optimization": "latency"}, detected_vector_width(), None),
    ({"optimization": "mine", "time_candidates": True}, detected_vector_width(), "native"),
    ({"time_candidates": True, "export": {"format": "onnx"}, "vector_width": 4}, 4, "onnxruntime"),
    # a caller's own settings are kept
    ({"time_candidates": True, "vector_width": 4, "bspu": {"multiple": 3, "latency_runtime": None}}, 3, None),
])
def test_bspu_rounds_to_the_vector_width_and_judges_latency(extra, multiple, runtime):
    plan = BspUniformPlan(BARE, {"train": Split()}, FakeModel(), config(**extra), FakeModel())
    assert plan.multiple == multiple and plan.latency_runtime == runtime


def test_bspu_candidates_keep_channel_counts_on_the_multiple(data):
    torch.manual_seed(0)
    net = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(),
                        nn.Conv2d(32, 48, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                        nn.Linear(48, 4))
    framework = TorchFramework()
    model = framework.parse_model(net, {})
    model.enable_profiler(data, ComputeEvalMetric(func=accuracy, default_split="test"))
    plan = BspUniformPlan(framework, data, model, config(vector_width=16), model.clone())
    for ratio, counts in [(0.2, (32, 32)), (0.35, (16, 32)), (0.6, (16, 16)), (0.8, (8, 8)), (0.9, (4, 4))]:
        pruned = plan._plan_step(psp.Kestrix(framework), 1, ratio).native_model
        assert (pruned[2].out_channels, pruned[4].out_channels) == counts
        assert pruned(data["train"].x).shape == (16, 4)


# ---------------------------------------------------------------- growth plan
@pytest.fixture
def data():
    return {"train": Split(), "test": Split()}


def accuracy(native, split, device=None):
    with torch.no_grad():
        return {"accuracy": (native(split.x).argmax(1) == split.y).float().mean().item() * 100}


def torch_model(data, seed=0):
    torch.manual_seed(seed)
    net = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 16, 3, padding=1), nn.ReLU(),
                        nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(), nn.Flatten(), nn.Linear(16 * 64, 4))
    model = TorchModel(net)
    model.enable_profiler(data, ComputeEvalMetric(func=accuracy, default_split="test", key="accuracy",
                                                  unit_name="%"))
    return model


def bsg(data, model=None, **section):
    model = torch_model(data) if model is None else model
    reference = model.clone()
    reference.profiler.compute_network_status()
    return BsgPlan(TorchFramework(), data, model, config(target=0.0, bsg=section), reference)


@pytest.mark.parametrize("section,backend,line", [
    ({"method": "l2_norm"}, "pruning", True), ({"backend": "pruning"}, "pruning", False), ({}, "tensor_slicing", False),
])
def test_bsg_backend_choice(data, section, backend, line, log_lines):
    plan = bsg(data, **section)
    assert plan.backend == backend
    message = "Cannot use tensor_slicing backend for another method than slicing, choosing pruning backend"
    assert (message in log_lines(MOD)) is line


@pytest.mark.parametrize("section", [{"backend": "decomposition"}, {"growth": 0}])
def test_bsg_refuses_bad_settings(data, section):
    with pytest.raises(AssertionError):
        bsg(data, **section)


def test_bsg_untouched_model_and_space(data, monkeypatch):
    monkeypatch.setattr(psp, "TrainerFactory", lambda *a, **k: None)
    kept = bsg(data)
    assert kept._untouched_given_model is kept.model
    space, _ = kept._prepare_plan()
    assert len(space) == 31 and space[0] == 0 and space[15] == 1.0 and space[-1] == 2
    plan = bsg(data, prune_below_min=False)
    untouched = plan._untouched_given_model
    assert untouched is not plan.model
    plan.model = plan._pre_decompose_model(plan.model)
    assert not any("inheritance" in layer.meta for layer in untouched.flat_view())
    assert any(g.meta.get("primitive") == "tucker" for g in plan.model.layer_group if hasattr(g, "members"))


def test_bsg_pre_decomposition_tags_depths_and_blocks(data, log_lines):
    plan = bsg(data)
    depth_groups = plan.layer_getter.get_from_model(plan.model)
    assert len(depth_groups) == 2  # the input and output depths are left out
    blocked = depth_groups[0][0]
    model = plan._pre_decompose_model(plan.model, blocked_depth={0})
    assert log_lines(MOD)[-1] == "Pre decomposing model for BSG at size alpha=1.000000"
    blocks = _BSGGetter(("tucker", "svd")).get_from_model(model)
    assert [[b.meta["inheritance"] for b in depth] for depth in blocks] == [[], [1]]
    assert "inheritance" not in blocked.meta and blocked in model.flat_view()
    with pytest.raises(AssertionError, match="^BSGGetter found 0 layers, was the model pre-processed correctly"):
        _BSGGetter(("tucker", "svd")).get_from_model(torch_model(data))


def test_bsg_deflation_fine_tunes_below_target(data, log_lines):
    plan = bsg(data, teacher_deflation=-1000)  # any decomposed metric lies below the target
    trainer = FakeTrainer()
    trained = []

    class Trainer:
        def clone(self):
            return self

        def train(self, model, epochs=None, validation=True):
            trained.append((epochs, validation))
            return model

    out = plan._pre_decompose_model(plan.model, full_trainer=Trainer(), epochs=3)
    assert trained == [(3, False)] and out.profiler.status_get("eval_metric") is not None
    assert any(line.endswith("will trigger fine-tuning") for line in log_lines(MOD))
    assert log_lines(MOD)[-1].startswith("Post fine-tuning eval metric is now (")
    plan = bsg(data, teacher_deflation=None)
    plan._pre_decompose_model(plan.model, full_trainer=trainer)
    assert trainer.trained == []


@pytest.mark.parametrize("prune_below_min", [True, False])
def test_bsg_growth_zero_puts_every_ratio_at_minimum(data, prune_below_min, log_lines):
    plan = bsg(data, prune_below_min=prune_below_min)
    plan.model = plan._pre_decompose_model(plan.model)
    if prune_below_min:
        out = plan._plan_step(psp.Kestrix(plan.framework), 1, 0.0)
        assert "Lazy channel cooking" in " ".join(log_lines("tarvelo.core.transmutation.cooking"))
        assert out.name == plan.model.name
    else:
        with pytest.raises(ModelRejectionError):
            plan._plan_step(psp.Kestrix(plan.framework), 1, 0.0)
        assert log_lines(MOD)[-1] == "All ratios are at minimum, rejecting model"


def test_bsg_run_searches_and_leaves_models(data, monkeypatch):
    monkeypatch.setattr(psp, "TrainerFactory", lambda *a, **k: None)
    plan = bsg(data, steps=2)
    given_hash = plan.model.checkpoint_hash()
    best = plan.run()
    decomposed = plan.model
    assert decomposed.checkpoint_hash() != given_hash  # pre-decomposed once
    assert best.profiler.compute_status("model_size") < decomposed.profiler.compute_status("model_size")
    hash_after = decomposed.checkpoint_hash()
    plan.run()
    assert plan.model is decomposed and decomposed.checkpoint_hash() == hash_after


class NoTraining:
    def clone(self):
        return self

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        return model


def test_bsg_exclusion_redecomposes_without_depths_at_minimum(data, monkeypatch, log_lines):
    monkeypatch.setattr(psp, "TrainerFactory", lambda *a, **k: NoTraining())
    plan = bsg(data, prune_below_min=False)
    plan.model = plan._pre_decompose_model(plan.model)
    # growth 0.2: depth 0 at 0.04 (clipped to the minimum 0.05), depth 1 at 0.16
    out = plan._plan_step(psp.Kestrix(plan.framework), 2, 0.2)
    assert "Some ratios are at minimum. Re-fetching a decomposed model excluding those." in log_lines(MOD)
    assert log_lines(MOD)[-1].startswith("True new ratios considering exclusion [0.16")
    blocks = _BSGGetter(("tucker", "svd")).get_from_model(out)
    assert [[b.meta["inheritance"] for b in depth] for depth in blocks] == [[], [1]]
    assert not any("inheritance" in layer.meta for layer in plan._untouched_given_model.flat_view())


def test_bsg_pruning_backend_prunes_first_and_core_layers(data):
    plan = bsg(data, method="l2_norm")
    plan.model = plan._pre_decompose_model(plan.model)
    before = [[layer.native_layer.out_channels for layer in block]
              for depth in _BSGGetter(("tucker", "svd")).get_from_model(plan.model) for block in depth]
    out = plan._plan_step(psp.Kestrix(plan.framework), 1, 1.0)
    after = [[layer.native_layer.out_channels for layer in block]
             for depth in _BSGGetter(("tucker", "svd")).get_from_model(out) for block in depth]
    assert out.name == "Pruned Model" and len(before) == len(after) == 2
    for b, a in zip(before, after):
        assert a[0] < b[0] and a[1] < b[1] and a[2] == b[2]  # the block keeps its output width


def test_blocks_stay_findable_after_external_training(data):
    from tarvelo.training.external import ExternalTrainingLoop
    from tarvelo.training.training import ExternalTrainer

    plan = bsg(data)
    decomposed = plan._pre_decompose_model(plan.model)
    loop = ExternalTrainingLoop(lambda native, args: native, {"epochs": 1, "validation": True})
    trained = ExternalTrainer(plan.framework, loop).train(decomposed)
    assert trained is not decomposed
    blocks = _BSGGetter(("tucker", "svd")).get_from_model(trained)
    assert [[b.meta["inheritance"] for b in depth] for depth in blocks] == [[0], [1]]


def test_pre_decomposition_is_reproducible_and_keeps_the_callers_random_stream(data):
    hashes = []
    for seed in (1, 2):
        np.random.seed(seed)  # whatever the caller's stream holds
        plan = bsg(data)
        hashes.append(plan._pre_decompose_model(plan.model).checkpoint_hash())
        after = np.random.rand()
        np.random.seed(seed)
        assert after == np.random.rand()  # the decomposition left the caller's stream untouched
    assert hashes[0] == hashes[1]
