"""The composer's target, judgement and plan choice, on stand-in models and plans."""
import logging
import re
import time

import pytest
import torch

import tarvelo.composer as composer_module
from tarvelo import config_schema
from tarvelo.composer import Composer
from tarvelo.core.transmutation.cooking import NoSuitableLayerFound
from tarvelo.plans.plan import SearchBasedPlan, SecondBestSolutionTracker
from tarvelo.texceptions import TUserError


class FakeProfiler:
    def __init__(self, status, keys=("eval_metric", "model_size", "execution_time")):
        self.status, self.keys, self.calls, self.name = dict(status), keys, [], None

    def register_profiler_function(self, pf, override=True):
        self.keys = tuple(self.keys) + (pf,)

    def status_contains(self, key):
        return key in self.keys

    def status_keys(self):
        return list(self.keys)

    def compute_network_status(self, **kwargs):
        self.calls.append(("compute", kwargs))
        return self.status

    def status_to_dict(self):
        return dict(self.status)

    def compute_status(self, key, **kwargs):
        return self.status[key]

    def compare(self, other, **kwargs):
        self.calls.append(("compare", kwargs))


class FakeModel:
    def __init__(self, status=None, **profiler):
        self.status, self.name = status, None
        self.profiler = None if status is None else FakeProfiler(status, **profiler)

    def enable_profiler(self, ds, metric):
        self.metric = metric
        return self.profiler

    def clone(self):
        return FakeModel(self.profiler.status)


class Split:
    batch_size = 32


def make(ref_status, best_status=None, second_status=None, monkeypatch=None, framework=None, **config):
    config = {"optimization": "compression", "eval_key": "accuracy", "eval_func": None, "eval_split": "test",
              "device": "cpu", **config}
    composer = Composer(framework, {"train": Split()}, FakeModel(ref_status), config)
    best = FakeModel(best_status or ref_status)
    second = None if second_status is None else FakeModel(second_status)
    composer.compose_masterpiece = lambda plan_config: (best, second)
    return composer


REF = {"eval_metric": 90.0, "model_size": 100, "execution_time": 1.0}


@pytest.mark.parametrize("fails", [False, True], ids=["done", "failed"])
def test_the_plans_preparation_is_released_once_they_are_done(fails):
    composer = make(REF, delta=2.0)
    compose = composer.compose_masterpiece

    def preparing(plan_config):
        plan = type("Held", (), {"_prepare_plan": lambda self: "trainer and model copies"})()
        assert composer.preparations.prepare(plan) == "trainer and model copies"
        if fails:
            raise RuntimeError("the search failed")
        return compose(plan_config)

    composer.compose_masterpiece = preparing
    if fails:
        with pytest.raises(RuntimeError, match="the search failed"):
            composer.play()
    else:
        composer.play()
    assert composer.preparations.plan is None


def test_a_composer_built_with_a_partial_configuration_plays_on_the_schema_defaults():
    config = {"optimization": "compression", "eval_key": "accuracy", "eval_func": None, "eval_split": "test",
              "delta": 2.0}
    composer = Composer(None, {"train": Split()}, FakeModel(REF), config)
    defaults = config_schema.defaults()
    read = ("task_type", "device", "delta_tol", "bn_fusion", "deepsearch")
    assert composer.config is config and {k: config[k] for k in read} == {k: defaults[k] for k in read}
    # what only the conductor's steps read or write is left to them
    assert not {"level", "include_linear_layer", "export"} & set(config)
    smaller = FakeModel({**REF, "model_size": 50})
    composer.compose_masterpiece = lambda plan_config: (smaller, None)
    best, masterpiece, second = composer.play()
    assert best is smaller and masterpiece and second is None
    assert composer.final_touch is None and config["target"] == 88.0


def test_target_with_and_without_tolerance(caplog):
    caplog.set_level(logging.DEBUG)
    composer = make(REF, delta=2.0)
    composer.play()
    assert composer.config["ref_target"] == composer.config["target"] == 88.0
    assert composer.profiler_batch_size == 64
    assert not [r for r in caplog.records if "Target changed" in r.getMessage()]
    composer = make(REF, delta=2.0, delta_tol=0.1)
    composer.play()
    assert composer.config["ref_target"] == 88.0 and composer.config["target"] == pytest.approx(87.8)
    # The tolerance never takes the target below zero.
    composer = make({**REF, "eval_metric": 1.0}, delta=1.0, delta_tol=0.1)
    composer.play()
    assert composer.config["target"] == 0.0


def test_a_target_instead_of_a_delta():
    composer = make(REF, target=85.0, delta_tol=0.0)
    composer.play()
    assert composer.config["ref_target"] == 85.0
    with pytest.raises(TUserError, match="'target' 95 is above the reference model's accuracy 90,"):
        make(REF, target=95.0).play()


def test_negative_target_message():
    with pytest.raises(TUserError) as info:
        make({**REF, "eval_metric": 0.5}, delta=0.75).play()
    assert str(info.value).endswith("(test accuracy=0.500000, delta=0.750000, target=-0.250000)")


@pytest.mark.parametrize("optimization,keys,missing", [
    ("compression", ("eval_metric",), "{'model_size'}"),
    ("latency", ("eval_metric", "model_size"), "{'execution_time'}"),
])
def test_missing_status_keys(optimization, keys, missing):
    composer = make(REF, delta=1.0, optimization=optimization)
    composer.model.profiler.keys = keys
    with pytest.raises(TUserError, match=re.escape(f"status key(s) '{missing}' missing from Profiler's keys '{keys!r}'")):
        composer.play()


@pytest.mark.parametrize("optimization,best,passed,warned", [
    ("compression", {"eval_metric": 89.0, "model_size": 50, "execution_time": 1.0}, True, []),
    ("compression", {"eval_metric": 89.0, "model_size": 100, "execution_time": 0.5}, False,
     ["The optimized model is not smaller than the reference"]),
    ("compression", {"eval_metric": 87.0, "model_size": 50, "execution_time": 1.0}, False,
     ["The optimized model's accuracy 87 is below the target 88"]),
    ("latency", {"eval_metric": 89.0, "model_size": 100, "execution_time": 0.5}, True, []),
    ("latency", {"eval_metric": 89.0, "model_size": 50, "execution_time": 1.0}, False,
     ["The optimized model is not faster than the reference beyond the spread of the timings below"]),
    # A recipe's model is returned as it is, but one below the target is no success.
    ("custom", {"eval_metric": 10.0, "model_size": 500, "execution_time": 9.0}, False,
     ["The optimized model's accuracy 10 is below the target 88"]),
    ("custom", {"eval_metric": 88.0, "model_size": 500, "execution_time": 9.0}, True, []),
    ("quantization", {"eval_metric": 87.0, "model_size": 100, "model_bytes": 100, "execution_time": 1.0}, False,
     ["The optimized model's accuracy 87 is below the target 88"]),
    ("quantization", {"eval_metric": 87.0, "model_size": 100, "model_bytes": 400, "execution_time": 1.0}, False,
     ["The optimized model's accuracy 87 is below the target 88",
      "The optimized model is not smaller in bytes at its bit widths than the reference"]),
    ("quantization", {"eval_metric": 89.0, "model_size": 100, "model_bytes": 100, "execution_time": 1.0}, True, []),
])
def test_judgement(optimization, best, passed, warned, caplog):
    composer = make({**REF, "model_bytes": 400}, best, delta=2.0, optimization=optimization)
    composer.model.profiler.keys += ("model_bytes",)
    model, masterpiece, _ = composer.play()
    assert masterpiece is passed and model.name == "Optimized Model" == model.profiler.name
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == warned


class Timing:
    """An adaptor that measures latency: (median, spread) per runtime for the reference, then the best."""

    def __init__(self, **figures):
        self.figures, self.calls = figures, []

    def measure_latency(self, models, data_splits, batch_size, runtime="native", rounds=9):
        self.calls.append((runtime, batch_size, [m.name for m in models]))
        if isinstance(self.figures[runtime], Exception):
            raise self.figures[runtime]
        return self.figures[runtime]


@pytest.mark.parametrize("figures,export,passed", [
    ({"native": [(2.0, 0.1), (1.0, 0.1)]}, None, True),
    ({"native": [(2.0, 0.5), (1.6, 0.5)]}, None, False),  # inside the spread: not faster
    # judged where the model is exported to run, whatever torch says
    ({"native": [(2.0, 0.1), (1.0, 0.1)], "onnxruntime": [(1.0, 0.01), (1.0, 0.01)]}, "onnx", False),
    ({"native": [(2.0, 0.1), (2.0, 0.1)], "onnxruntime": [(1.0, 0.01), (0.5, 0.01)]}, "onnx", True),
    # a model onnxruntime cannot take is judged in the native runtime
    ({"native": [(2.0, 0.1), (1.0, 0.1)], "onnxruntime": RuntimeError("no export")}, "onnx", True),
])
def test_latency_verdict_from_interleaved_figures(figures, export, passed, caplog):
    framework = Timing(**figures)
    extra = {} if export is None else {"export": {"format": export}}
    # the profiler's own single figures would say the opposite
    best = {"eval_metric": 89.0, "model_size": 100, "execution_time": 0.5 if not passed else 9.0}
    composer = make(REF, best, framework=framework, delta=2.0, optimization="latency", **extra)
    _, masterpiece, _ = composer.play()
    assert masterpiece is passed
    assert [c[0] for c in framework.calls] == ["native"] + (["onnxruntime"] if export else [])
    assert all(c[1] == 64 for c in framework.calls)
    kept = {k: v for k, v in figures.items() if not isinstance(v, Exception)}
    assert composer.latency_figures == {k: tuple(v) for k, v in kept.items()}
    if len(kept) < len(figures):
        assert "Latency in onnxruntime could not be measured: no export" in caplog.text


def test_without_a_measuring_adaptor_the_profiler_judges_latency():
    best = {"eval_metric": 89.0, "model_size": 100, "execution_time": 0.5}
    composer = make(REF, best, delta=2.0, optimization="latency")
    assert composer.play()[1] is True and composer.latency_figures == {}


@pytest.mark.parametrize("best_metric,second_metric,kept,below", [
    (89.0, 88.5, True, False),
    (89.0, 86.0, True, True),  # within twice the allowed drop but below the target: kept, and said so
    (89.0, 85.999, False, False),
    (87.0, 86.5, False, False),  # the answer misses the target: its second best is not exported either
])
def test_second_best_screening(best_metric, second_metric, kept, below, caplog):
    best = {"eval_metric": best_metric, "model_size": 50, "execution_time": 1.0}
    _, _, second = make(REF, best, {**best, "eval_metric": second_metric}, delta=2.0, delta_tol=0.1).play()
    assert (second is not None) is kept
    if kept:
        assert second.name == "Second Model" and second.profiler.calls[-1][1]["recompute"] is False
    warned = [m for m in caplog.messages if m.startswith("The second best model's accuracy")]
    assert warned == ([f"The second best model's accuracy {second_metric:g} is below the target 87.8 (within twice "
                       "the allowed drop, 86): it is exported as 'second_best_model' all the same"] if below else [])


@pytest.mark.parametrize("optimization,best,second,promoted,passed", [
    ("compression", (89.0, 50, 1.0), (88.5, 40, 1.0), True, True),  # both meet the target, the second is smaller
    ("compression", (89.0, 50, 1.0), (87.0, 40, 1.0), False, True),  # the second misses the target
    ("compression", (89.0, 50, 1.0), (89.0, 60, 1.0), False, True),  # the second is bigger
    ("compression", (89.0, 100, 1.0), (88.0, 90, 1.0), True, True),  # the best is no smaller than the reference
    ("compression", (89.0, 100, 1.0), (88.0, 100, 1.0), False, False),
    ("latency", (89.0, 100, 0.5), (88.0, 100, 0.4), True, True),
    ("latency", (89.0, 100, 0.5), (88.0, 90, 0.6), False, True),
])
def test_a_second_best_that_meets_the_goal_better_is_returned(optimization, best, second, promoted, passed):
    status = lambda metric, size, time: {"eval_metric": metric, "model_size": size, "execution_time": time}  # noqa
    composer = make(REF, status(*best), status(*second), delta=2.0, optimization=optimization)
    model, masterpiece, other = composer.play()
    assert model.status["model_size"] == (second if promoted else best)[1]
    assert model.name == "Optimized Model" and masterpiece is passed
    if promoted:
        assert other.status["model_size"] == best[1] and other.name == "Second Model"


def test_a_second_best_kept_out_by_its_timing_is_named_with_the_timing(caplog):
    # smaller, within the target and about as fast: the timings decided, which the closing lines show no
    # figure of for the second best
    caplog.set_level(logging.INFO)
    framework = Timing(native=[(0.002, 0.0001), (0.001, 0.0001), (0.00095, 0.0001)])
    status = lambda metric, size: {"eval_metric": metric, "model_size": size, "execution_time": 1.0}  # noqa
    composer = make(REF, status(89.0, 100), status(89.5, 60), framework=framework, delta=2.0, optimization="latency")
    model, masterpiece, _ = composer.play()
    assert model.status["model_size"] == 100 and masterpiece
    said = [m for m in caplog.messages if m.startswith("The search's best model is returned")]
    assert said == ["The search's best model is returned, not its second best, which meets the target too (accuracy "
                    "89.5 against 89, 60 against 100 parameters): in native it is not faster beyond the spread of "
                    "the timings (0.950 ± 0.100 ms against the best's 1.000 ± 0.100 ms, medians ± half the "
                    "interquartile range)"]


# ---------------------------------------------------------------- plan choice
class FakePlan:
    built = []

    progress = None

    def __init__(self, framework, ds, model, config, reference, task_type=None, profiler_batch_size=None,
                 preparations=None):
        self.model, self.config, self.preparations = model, config, preparations
        self.second_best_tracker = type("Tracker", (), {"second_solution": None})()
        FakePlan.built.append(self)

    def estimate_execution(self):
        return self.steps, self.seconds

    def is_empty_run(self):
        return False

    def run(self, use_cache=False):
        self.used_cache = use_cache
        # What the plan's first step line would say, as a search logs it.
        self.first_step_line = None if self.progress is None else self.progress(1)
        if self.fails:
            raise NoSuitableLayerFound("nothing to cook")
        return FakeModel(REF)


def plan(name, steps, seconds, fails=False):
    return type(name, (FakePlan,), {"steps": steps, "seconds": seconds, "fails": fails})


@pytest.fixture
def plans(monkeypatch):
    FakePlan.built = []
    monkeypatch.setattr(composer_module, "DecomposeSearchPlan", plan("Bsd", 4, 100.0))
    monkeypatch.setattr(composer_module, "CookSearchPlan", plan("Bsc", 3, 50.0))
    monkeypatch.setattr(composer_module, "BspUniformPlan", plan("Bsp", 5, 10.0))
    fused = []

    class Single:
        def __init__(self, kind, framework, ds, model, config, reference):
            self.model = model

        def run(self):
            fused.append(self.model)
            return self.model

    monkeypatch.setattr(composer_module, "SingleStepPlan", Single)
    return fused


def compose(optimization, **config):
    composer = Composer(None, {"train": Split()}, FakeModel(REF),
                        {"task_type": "classification", "ref_target": 1.0, "target": 1.0, "eval_key": "accuracy",
                         "device": "cpu", **config})
    composer.optimization = optimization
    return composer


def test_deepsearch_sums_both_estimates_and_survives_an_empty_cooking(plans, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG)
    tables = []
    monkeypatch.setattr(composer_module.logdesk.console_out_formatter.__class__, "make_design_space_table",
                        lambda self, steps, time, target, key, most_steps=None, most_time=None:
                        tables.append((steps, time)) or "table")
    monkeypatch.setattr(composer_module, "CookSearchPlan", plan("Bsc", 3, 50.0, fails=True))
    composer = compose("compression", deepsearch=1)
    composer.final_touch = "bn_fuse"
    best, second = composer.compose_masterpiece({"custom": {}, "bsd": {"x": 1}, "bsc": {}, "bsp": {}})
    bsd, bsc = FakePlan.built
    assert tables == [(7, 150.0)] and bsd.used_cache and bsc.used_cache
    assert best is not bsc.model and second is None and plans == [best]
    assert bsd.config["x"] == 1 and bsd.config["task_type"] == "classification"
    assert any("BSC could not be ran" in r.getMessage() for r in caplog.records)


def test_the_checked_plan_is_handed_over_once_to_the_compose_that_would_build_it(plans, monkeypatch):
    class Checked(plan("Bsd", 4, 100.0)):
        def retarget(self, target):
            self.target = target

    monkeypatch.setattr(composer_module, "DecomposeSearchPlan", Checked)
    monkeypatch.setattr(FakeModel, "native_model", None, raising=False)
    monkeypatch.setattr(FakeProfiler, "clone", lambda self, model: FakeProfiler(self.status), raising=False)
    fresh = {"custom": {}, "bsd": {}, "bsc": {}, "bsp": {}}
    composer = compose("compression", target=None)
    composer.config["optimization"] = "compression"
    composer.refuse_empty_run()
    (checked,) = FakePlan.built
    composer.config["target"] = 88.0
    composer.compose_masterpiece(dict(fresh))
    assert FakePlan.built == [checked] and checked.target == 88.0
    assert checked.model.profiler is not composer.model.profiler and checked.model.profiler.name == "Candidate"
    composer.compose_masterpiece(dict(fresh))  # played: the next compose builds its own
    assert len(FakePlan.built) == 2
    composer.refuse_empty_run()
    composer.compose_masterpiece({**fresh, "bsd": {"x": 1}})  # other defaults than the check's
    assert len(FakePlan.built) == 4 and FakePlan.built[-1].config["x"] == 1


def test_acceleration_is_the_default_branch(plans):
    best, second = compose("anything").compose_masterpiece({"bsp": {}})
    assert [type(p).__name__ for p in FakePlan.built] == ["Bsp"] and plans == []


def test_step_lines_tell_the_steps_and_the_time_left():
    progress = composer_module.StepProgress(4, 40.0)
    assert progress(1) == "Step 1 of an estimated 4, about 0:00:40 left"
    # Later steps go by the time the finished ones took: two steps in 30 s leave 2 x 15 s.
    progress.start -= 30.0
    assert progress(3) == "Step 3 of an estimated 4, about 0:00:30 left"
    # Past the plan's estimate the line says so, and the step under way is still to come.
    progress.start -= 30.0
    assert progress(5) == "Step 5, past the estimated 4, about 0:00:15 left"
    # A rest too short for whole seconds is not shown as no time at all.
    assert composer_module.StepProgress(4, 0.4)(1) == "Step 1 of an estimated 4, under a second left"
    # A day or more is said whole, and so is an estimate past what a duration holds (a huge epoch count).
    assert composer_module.StepProgress(1, 90061.6)(1) == "Step 1 of an estimated 1, about 1 day, 1:01:02 left"
    assert composer_module.StepProgress(1, 1e17)(1) == "Step 1 of an estimated 1, over 999999999 days left"


def test_the_time_left_follows_the_measured_steps_over_the_usual_run():
    # the usual run trains 2, estimated at 20 s each, then 40 s of final trainings
    progress = composer_module.StepProgress(6, 80.0, (2.0, 40.0))
    assert progress(1) == "Step 1 of an estimated 2 (up to 6), about 0:01:20 left"
    # the first step took 30 s, not 20: the rest goes by it, the final trainings scaled alike (not 5 x 30 s)
    progress.start -= 30.0
    assert progress(2) == "Step 2 of an estimated 2 (up to 6), about 0:01:30 left"
    # past the usual length: this step, then the final trainings
    progress.start -= 30.0
    assert progress(3) == "Step 3, past the estimated 2 (up to 6), about 0:01:30 left"


class Probing:
    """A search that reports its probes as a bisection does: (probes before the current one, seconds
    into it, probes expected after it, steps trained, seconds of those steps[, seconds from the first
    probe's start to the current one's, seconds of their trainings without remaking the candidates]);
    `second` is the second best it holds."""

    def __init__(self, second=None):
        self.course = None
        self.second_best_tracker = SecondBestSolutionTracker()
        self.second_best_tracker.second_solution = second

    def search_course(self):
        return self.course


@pytest.mark.parametrize("course, elapsed, second, line", [
    # every probe trained, 30 s each against 20 estimated: this step (24 s, as the trained ones took), 2
    # more probes at 6 s besides their steps and a step 4 times in 5 (one trained and one dropped counted
    # beforehand), and the finals scaled by the trainings (24 s against 20), not the probes
    ((3, 10.0, 2.0, 3, 72.0), 100.0, "held", "Step 4 of an estimated 4 (up to 9), about 0:02:02 left"),
    # a search running long: past its usual 4 probes, with 5 left in its bisection, not a stuck figure
    ((8, 0.0, 5.0, 8, 160.0), 160.0, "held", "Step 9, past the estimated 4 (up to 9), about 0:02:30 left"),
    ((12, 0.0, 1.0, 12, 240.0), 240.0, "held", "Step 13, past the estimated 4 (up to 9), about 0:01:19 left"),
    # a search ending early: its last probe, after cheap dropped ones, leaves its training and the finals
    ((5, 0.0, 0.0, 2, 40.0), 50.0, "held", "Step 3 of an estimated 4 (up to 9), about 0:01:00 left"),
    # before a trained step has finished, the plan's estimate per probe goes on
    ((2, 3.0, 2.0, 0, 0.0), 10.0, "held", "Step 1 of an estimated 4 (up to 9), about 0:01:37 left"),
    # one step of 100 s, 60 of them remaking its candidate, after 107 s from the first probe (the phase's
    # 50 s before it are no probe's): this step, 5 probes at 7 s and 100 s two times in three, and only
    # the best's final training (no second best yet), scaled by the training alone (40 s against 20)
    ((1, 2.0, 5.0, 1, 100.0, 107.0, 40.0), 159.0, None, "Step 2 of an estimated 4 (up to 9), about 0:08:28 left"),
    # a search that says none of its 3 later probes will be trained (their networks judged already): this
    # step's training and the finals, not 3 more steps' worth two times in three
    ((1, 0.0, 3.0, 1, 20.0, 20.0, 20.0, 0.0), 20.0, "held", "Step 2 of an estimated 4 (up to 9), about 0:01:00 left"),
    ((1, 0.0, 3.0, 1, 20.0, 20.0, 20.0, 3.0), 20.0, "held", "Step 2 of an estimated 4 (up to 9), about 0:02:00 left"),
])
def test_the_time_left_follows_the_probes_the_search_has_left(course, elapsed, second, line):
    # estimated: 4 probes of 20 s (one training of 20 s each), then 40 s of final trainings (2 of 20 s)
    search = Probing(second)
    progress = composer_module.StepProgress(9, 120.0, (4.0, 40.0, 20.0), search)
    search.course = course
    progress.start -= elapsed
    step = line.split(",")[0].split()[1]
    assert progress(int(step)) == line


class Noted:
    """A search that notes its probes as the search plans do."""
    note_probe, search_course = SearchBasedPlan.note_probe, SearchBasedPlan.search_course


@pytest.mark.parametrize("probing, line", [
    (False, "Step 3 of an estimated 4, about 0:00:30 left"),  # two steps in 30 s, as in the test above
    (True, "Step 1 of an estimated 4 (up to 9), about 0:01:40 left"),   # the first probe just noted: the estimate's
])
def test_the_time_left_goes_by_a_clock_the_wall_clock_does_not_move(monkeypatch, probing, line):
    search = Noted() if probing else None
    progress = composer_module.StepProgress(9, 120.0, (4.0, 40.0, 20.0), search) if probing else \
        composer_module.StepProgress(4, 40.0)
    if probing:
        search.note_probe(2.0)
    else:
        progress.start -= 30.0
    wall = time.time
    monkeypatch.setattr(time, "time", lambda: wall() + 3600.0)  # the wall clock set an hour forward
    assert progress(int(line.split()[1])) == line


@pytest.mark.parametrize("optimization, deepsearch, phases", [
    ("compression", 0, ["Bsd"]), ("compression", 1, ["Bsd", "Bsc"]), ("latency", 0, ["Bsp"])])
def test_each_phase_runs_with_its_progress_and_the_composers_preparations(plans, optimization, deepsearch, phases):
    composer = compose(optimization, deepsearch=deepsearch)
    composer.final_touch = "bn_fuse"
    composer.compose_masterpiece({"custom": {}, "bsd": {}, "bsc": {}, "bsp": {}})
    assert [type(p).__name__ for p in FakePlan.built] == phases
    # The plan's own estimate gives the count and, before any step ends, the time left.
    first_lines = {"Bsd": "Step 1 of an estimated 4, about 0:01:40 left",
                   "Bsc": "Step 1 of an estimated 3, about 0:00:50 left",
                   "Bsp": "Step 1 of an estimated 5, about 0:00:10 left"}
    for built in FakePlan.built:
        assert built.first_step_line == first_lines[type(built).__name__]
        assert built.progress is None  # the phase is over
        assert built.preparations is composer.preparations
    assert compose(optimization).preparations is not composer.preparations


def test_the_final_touch_is_said_once_for_the_optimized_model(monkeypatch, data, caplog):
    # the second best gets the same touch, without a second "Fused" line that reads as a repeat
    from run_helpers import tiny_cnn
    from tarvelo_torch import TorchFramework

    caplog.set_level(logging.INFO)
    framework = TorchFramework(batch_size=16)
    reference = framework.parse_model(tiny_cnn(), {})
    composer = Composer(framework, framework.create_dl(data, None), reference,
                        {"optimization": "compression", "eval_key": "accuracy", "eval_func": None,
                         "eval_split": "test", "device": "cpu", "delta": 2.0})
    pair = (reference.clone(), reference.clone())
    monkeypatch.setattr(composer_module, "optimization_of",
                        lambda name: type("Kind", (), {"compose": staticmethod(lambda *args: pair)}))
    composer.final_touch, composer.optimization = "bn_fuse", "compression"
    best, second = composer.compose_masterpiece({})
    assert [m for m in caplog.messages if m.startswith("Fused")] == ["Fused 1 batch norm layers"]
    for model in (best, second):
        assert not any(isinstance(m, torch.nn.BatchNorm2d) for m in model.native_model.modules())
