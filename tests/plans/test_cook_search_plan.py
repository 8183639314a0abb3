import numpy as np
import pytest
from plan_fakes import BARE, FakeModel
from test_decompose_search_plan import Split, Tracker, config

from tarvelo.core.transmutation.fission import Decomposer
from tarvelo.plans.cook_search_plan import CookingPlan, CookSearchPlan
from tarvelo.plans.plan import SimpleCheckpoint

MOD = "tarvelo.plans.cook_search_plan"


def build(cls=CookSearchPlan, given=None, **bsc):
    given = config(bsc=bsc) if given is None else given
    return cls(BARE, {"train": Split()}, FakeModel(-1, metric=1.0, size=1000), given, FakeModel(-2, metric=1.0))


class Chef:
    """Cooks a model to the size its temperature says: 1000 * t."""

    temperature = None

    def cook(self, model):
        model.state = round(float(self.temperature), 2)
        model.profiler.status["model_size"] = 1000 * self.temperature
        return model


class Trainer:
    def __init__(self, passes):
        self.passes = passes
        self.params = {}

    def train(self, model, **kw):
        model.profiler.status["eval_metric"] = 0.8 if self.passes(model.state) else 0.1
        return model


def search(passes, **bsc):
    plan = build(**bsc)
    plan.second_best_tracker = Tracker()
    temperatures, _, _ = plan._prepare_plan()
    out = plan._run((temperatures, Trainer(passes), Chef()))
    return plan, out


def test_all_pass_visits_down_to_the_lowest(log_lines):
    plan, out = search(lambda t: True, compression_rate_threshold=0)
    assert [c[1] for c in plan.second_best_tracker.calls] == [0.5, 0.26, 0.14, 0.08, 0.05]
    assert out.state == 0.05 and out.name == "Cooked Model"
    assert log_lines(MOD)[0] == "Starting BSC with 4 steps"
    assert log_lines(MOD)[1] == "Step 1, Cooking model at 0.500000 temperature"
    assert log_lines(level=25) == [f"Step {i}" for i in range(1, 6)]  # within the estimate's 5


def test_the_step_lines_are_worded_by_the_runs_progress(log_lines):
    plan = build(compression_rate_threshold=0)
    plan.second_best_tracker = Tracker()
    plan.progress = lambda step: f"cooking step {step}"
    temperatures, _, _ = plan._prepare_plan()
    plan._run((temperatures, Trainer(lambda t: True), Chef()))
    assert log_lines(level=25) == [f"cooking step {i}" for i in range(1, 6)]


def test_all_fail_keeps_the_input_model(log_lines):
    plan, out = search(lambda t: False)
    assert [c for c in plan.second_best_tracker.calls] == [("2nd", t) for t in (0.5, 0.74, 0.86, 0.92, 0.95)]
    assert out is plan.model
    # the search that keeps its start model says why, once
    assert log_lines(MOD, 25)[-1] == ("No candidate of the bsc search was kept: 5 trained and below the target; the "
                                      "trainings may have diverged, the best of them ending at 0.1, under half the "
                                      "reference's 1: a lower learning rate trains more steadily; else a larger "
                                      "'delta' allows a larger metric drop")


def test_size_precheck(log_lines):
    # threshold 0.6: 0.50 saves half (skipped untrained), 0.26 saves enough
    plan, out = search(lambda t: True, compression_rate_threshold=0.6)
    assert plan.second_best_tracker.calls[0] == ("set", 0.26)
    assert "Compression threshold not met, moving more to left" in log_lines(MOD)


class PlateauChef(Chef):
    """Ranks on a coarse grid: every temperature below 0.75 gives one size, the rest the input's."""

    def cook(self, model):
        model.state = round(float(self.temperature), 2)
        model.profiler.status["model_size"] = 500 if self.temperature < 0.75 else 1000
        return model


def test_a_network_judged_before_is_not_trained_again(caplog):
    # 0.5 fails; 0.74 is its network (the chef's sizes stand for the networks); 0.86, 0.80 and 0.77
    # give the network the search started from
    caplog.set_level(25)
    plan = build()
    plan.second_best_tracker = Tracker()
    plan.network_signature = lambda model: model.profiler.status.get("model_size")
    temperatures, _, _ = plan._prepare_plan()
    out = plan._run((temperatures, Trainer(lambda t: t >= 0.75), PlateauChef()))
    assert plan.second_best_tracker.calls == [("2nd", 0.5)]
    assert out is plan.model
    start = ("the same network as the model the search started from: not trained, it cannot be smaller or faster "
             "than the model the search started from")
    assert [r.getMessage() for r in caplog.records if r.levelno == 25] == [
        "Step 1",
        "Candidate at temperature 0.74: the same network as step 1 (temperature 0.50), which fell below the target "
        "(0.1 against 0.8): its verdict stands, not trained again",
        f"Candidate at temperature 0.86: {start}", f"Candidate at temperature 0.80: {start}",
        f"Candidate at temperature 0.77: {start}",
        "No candidate of the bsc search was kept: 1 trained and below the target, 1 the network of one below the "
        "target, 3 the network the search started from; the trainings may have diverged, the best of them ending at "
        "0.1, under half the reference's 1: a lower learning rate trains more steadily; else a larger 'delta' allows "
        "a larger metric drop"]


@pytest.mark.parametrize("n,first", [(1, 0.05), (2, 0.05)])
def test_short_temperature_lists(n, first):
    plan, out = search(lambda t: True, temperature_resolution=n, compression_rate_threshold=0)
    assert plan.second_best_tracker.calls[0] == ("set", first)


def test_construction_and_config(monkeypatch):
    given = config(retune={"type": None}, bsc={"recipe": "slicing", "decomposer": "ignored"})
    plan = build(given=given)
    assert "retune" not in plan.config and plan.temperature == -1 and plan.N == 31
    # the default temperature stays in the plan's own configuration
    assert "temperature" not in given
    assert plan.checkpoint_cls is SimpleCheckpoint and plan.name == "bsc"
    temps, _, chef = plan._prepare_plan()
    assert len(temps) == 31 and temps[15] == pytest.approx(0.5) and chef._decomposer is None
    with pytest.raises(TypeError, match="^CookSearchPlan cannot be init without a 'target'$"):
        build(given={**config(), "target": None})
    with pytest.raises(TypeError, match="^CookSearchPlan cannot be init without a 'temperature_resolution$"):
        build(temperature_resolution=None)
    with pytest.raises(TypeError, match="^Cooking Plan cannot be init without a temperature$"):
        build(given={**config(), "temperature": None})
    with pytest.raises(ValueError, match="Unknown recipe 'fast'"):
        build(recipe="fast")
    with pytest.raises(TypeError, match="^Cooking Plan cannot be init without a temperature$"):
        build(CookingPlan)


def test_decomposition_recipe_chef(monkeypatch):
    plan = build(CookingPlan, temperature=0.3, recipe="decomposition")
    with pytest.raises(TypeError, match="needs a decomposer or kwargs for a decomposer"):
        plan._make_chef()
    decomposer = Decomposer("kestrix")
    plan.config["decomposer"] = decomposer
    assert plan._make_chef()._decomposer is decomposer
    plan.config["decomposer"] = {"kestrix": "k", "a": 0.2}
    one, two = plan._make_chef()._decomposer, plan._make_chef()._decomposer
    assert one is not two and one.a == 0.2


def test_cooking_plan_run_and_estimate():
    plan = build(CookingPlan, temperature=0.3)
    chef = Chef()
    chef.temperature = 0.3

    class T(Trainer):
        def time_train(self, model):
            return 4.0

    out = plan._run((T(lambda t: True), chef))
    assert plan.model.state == 0.3 and out is plan.model
    plan.prepare_plan = lambda: (T(None), chef)
    assert plan.estimate_execution() == (1, 40.0)


def test_search_estimate(log_lines):
    plan = build()
    plan.reference_model.profiler.status["inference_time"] = 2.0

    class T:
        def time_train(self, model):
            return 3.0

    plan.prepare_plan = lambda: (np.linspace(0.05, 0.95, 31), T(), Chef())
    # the bisection over 31 temperatures probes 5 of them wherever the lowest passing one lies; then the
    # best and a second best are trained to convergence: 10 epochs and 11 evaluations each
    assert plan.estimate_execution() == (5, (5 + 2) * (10 * 3.0 + 11 * 2.0))
    assert log_lines(MOD)[-1] == ("BSC estimation: 5 steps, 10 epochs per step, 3.000000 estimated epoch time, "
                                  "2.000000 inference time, 1 eval freq")


@pytest.mark.parametrize("bsc,multiple,width", [({}, 1, 8), ({"rank_multiple": 4}, 4, None)])
def test_the_chefs_ranks_follow_the_vector_grid_unless_a_multiple_is_given(bsc, multiple, width):
    plan = build(CookingPlan, temperature=0.3, **bsc)
    plan.config["vector_width"] = 8
    chef = plan._make_chef()
    assert (chef.rank_multiple, chef.vector_width) == (multiple, width)
    generator = chef.build_generator()
    assert (generator.rank_multiple, generator.vector_width) == (multiple, width)
