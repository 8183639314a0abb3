"""The plan the up-front "nothing to optimize" check builds is the plan the run's search starts with:
built once, and given the run's target once the reference is profiled."""
import pytest

import tarvelo.plans.plan as plan_module
from run_helpers import base_config, tiny_cnn
from tarvelo.conductor import Conductor
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

FIRST_PLAN = {"compression": "DecomposeSearchPlan", "latency": "BspUniformPlan", "custom": "ManualPlan",
              "quantization": "QuantArgPlan"}
RECIPES = {"custom": {"layers": {"3": {"operator": "tucker", "params": {"rank": 4}}}},
           "quantization": {"quantization_args": {}}}


@pytest.fixture
def plans(monkeypatch):
    """The plans built and the plans run, in order; each run one with what it holds as it starts."""
    built, ran = [], []
    init, run = plan_module.Plan.__init__, plan_module.Plan.run

    def counted(self, *args, **kwargs):
        init(self, *args, **kwargs)
        built.append(self)

    def watched(self, use_cache=False):
        profiler = self.model.profiler
        ran.append((self, {"target": self.config["target"], "own target": getattr(self, "target", None),
                           "eval target": self.config["full_trainer"].get("eval_target"),
                           "profiler": None if profiler is None else profiler.name,
                           "timed in": getattr(self, "latency_runtime", None)}))
        return run(self, use_cache)

    monkeypatch.setattr(plan_module.Plan, "__init__", counted)
    monkeypatch.setattr(plan_module.Plan, "run", watched)
    return built, ran


@pytest.mark.parametrize("optimization", FIRST_PLAN)
def test_the_check_and_the_search_share_one_plan_holding_the_runs_target(tmp_path, data, plans, optimization):
    built, ran = plans
    config = base_config(tmp_path, optimization=optimization)
    if optimization in RECIPES:
        config["custom_compression"] = RECIPES[optimization]
    conductor = Conductor(TorchFramework(batch_size=16), data, tiny_cnn(), config)
    assert conductor.showtime() is not None
    first = [plan for plan in built if type(plan).__name__ == FIRST_PLAN[optimization]]
    assert len(first) == 1 and ran[0][0] is first[0]
    target = conductor.config["target"]
    held = ran[0][1]
    assert held["target"] == target and held["profiler"] == "Candidate"
    if optimization in ("compression", "latency"):  # the searches stop a training at the target
        assert held["own target"] == target and held["eval target"] == target
    # the latency search times its candidates, as its optimization asks
    assert (held["timed in"] is not None) == (optimization == "latency")


def parameter_share(model, split, device=None):
    # A metric that reads no data: the reference's is 100, so the target is 100 - delta.
    return 100.0 * sum(p.numel() for p in model.parameters()) / sum(p.numel() for p in tiny_cnn().parameters())


def test_the_search_steps_are_keyed_by_the_runs_target(tmp_path, data, cache):
    lookups = cache

    def steps(delta):
        lookups.clear()
        config = base_config(tmp_path, delta=delta, export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
        assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config, eval_func=parameter_share).run() is not None
        return [hit for name, hit in lookups if name == "bsd_checkpoint"]

    first = steps(45.0)
    assert first and not any(first)
    assert all(steps(45.0))  # a rerun is served every step
    other = steps(30.0)  # another target: none of the first run's steps is its
    assert other and not any(other)
