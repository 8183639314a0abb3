import re
import time

import pytest
import torch
from plan_fakes import BARE, FakeModel
from torch import nn

from brenholt.profiler import ComputeEvalMetric
import tarvelo.plans.decompose_search_plan as dsp
from tarvelo.core.speed import VectorGridRank
from tarvelo.plans.decompose_search_plan import BsdCheckpoint, DecomposeSearchPlan
from tarvelo.plans.plan import PreparationMemo, SecondBestSolutionTracker
from tarvelo_torch import TorchFramework, TorchModel

MOD = "tarvelo.plans.decompose_search_plan"


class Split:
    forward_pass = None
    dataset_size = 4


def config(**extra):
    return {"full_trainer": {"epochs": 10, "eval_freq": 1, "eval_func": None, "eval_key": "acc", "eval_split": "test"},
            "target": 0.8, "device": "cpu", "vector_width": 2, **extra}


def plan_for(model=None, **bsd):
    bsd.setdefault("layer_getter_pattern", "il")
    return DecomposeSearchPlan(BARE, {"train": Split()}, model or FakeModel(-1, metric=1.0, size=1000),
                               config(bsd=bsd), FakeModel(-2, metric=1.0, size=1000))


class Tracker(SecondBestSolutionTracker):
    def __init__(self):
        super().__init__()
        self.calls = []

    def set_solution(self, model, **kw):
        self.calls.append(("set", model.state))

    def update_2nd_best(self, model, **kw):
        self.calls.append(("2nd", model.state))


def scripted(passes, size=None, **bsd):
    """A plan whose candidate step is a script: `passes(ab)` says whether the pivots meet the target."""
    plan = plan_for(**bsd)
    plan.second_best_tracker = Tracker()
    plan.probes = []

    def step(ab, retune, trainer, best, moving_left=False):
        plan.probes.append((ab["a"], ab["b"], moving_left))
        candidate = FakeModel((ab["a"], ab["b"]))
        if size and moving_left and size(ab) > best.profiler.status.get("model_size", 1e9) * 0.95:
            return None, candidate
        candidate.profiler.status.update(eval_metric=0.9 if passes(ab) else 0.1, model_size=size and size(ab))
        return candidate.profiler.status["eval_metric"], candidate

    plan._decompose_and_compare = step
    return plan


def test_b_search_worked_example_and_tracker(log_lines):
    plan = scripted(lambda ab: ab["b"] >= 13, size=lambda ab: ab["b"])
    best, b = plan.binary_search(2, 20, 20, "b", None)
    # 15 passes, 11 fails, then 12..14 -> 13 passes, 12 fails
    assert [p[1] for p in plan.probes] == [15, 11, 13, 12] and b == 13 and best.state == (2, 13)
    assert plan.second_best_tracker.calls == [("set", (2, 15)), ("2nd", (2, 11)), ("set", (2, 13)), ("2nd", (2, 12))]
    assert log_lines(MOD)[-1] == "Best value for b value is 13"


def test_size_skipped_probe_trains_nothing(log_lines):
    # everything passes; after 15 the candidate at 11 brings no size gain over 15 and is skipped
    plan = scripted(lambda ab: True, size=lambda ab: 100 if ab["b"] <= 11 else 100 + ab["b"] - 11)
    best, b = plan.binary_search(2, 20, 20, "b", None)
    assert [p[1] for p in plan.probes][:2] == [15, 11]
    assert "Compression threshold not met, moving more to left" in log_lines(MOD)


@pytest.mark.parametrize("capacity,first_probe", [(2, 3), (1, 10), (-1, 7)])
def test_a_search_after_failed_trial(capacity, first_probe, log_lines):
    plan = scripted(lambda ab: False, capacity=capacity)
    best, a = plan.binary_search(5, 15, 20, "a", None)
    assert plan.probes[0] == (0, 15, False) and plan.probes[1][0] == first_probe
    assert best is plan.model and a == 5
    # the failed trial reaches no tracker operation
    assert len(plan.second_best_tracker.calls) == len(plan.probes) - 1


def test_a_search_accepted_trial_is_a_solution():
    plan = scripted(lambda ab: True)
    best, a = plan.binary_search(5, 15, 20, "a", None)
    assert a == 0 and plan.probes == [(0, 15, False)] and best.state == (0, 15)
    assert plan.second_best_tracker.calls == [("set", (0, 15))]


def repeating(passes, repeats):
    """`scripted`, whose candidates at the pivots of `repeats` are networks judged before: the step
    gives (None, candidate) for the network the search started from ("start"), else (metric, None)."""
    plan = scripted(passes)
    step = plan._decompose_and_compare

    def repeated(ab, retune, trainer, best, moving_left=False):
        verdict = repeats.get((ab["a"], ab["b"]))
        if verdict is None:
            return step(ab, retune, trainer, best, moving_left)
        plan.probes.append((ab["a"], ab["b"], moving_left))
        return (None, FakeModel("dry run")) if verdict == "start" else (verdict, None)

    plan._decompose_and_compare = repeated
    return plan


@pytest.mark.parametrize("a_or_b, passes, repeats, probes, value, best_state, calls", [
    # the trial at a = 0 gives the starting network: no a gives a smaller one, the search ends
    ("a", lambda ab: True, {(0, 15): "start"}, [0], 5, None, []),
    # ... or a network that met the target: it ends there, as the trial would have
    ("a", lambda ab: False, {(0, 15): 0.9}, [0], 0, None, []),
    # 11 repeats a network below the target: the search moves right of it, the tracker hears nothing
    ("b", lambda ab: ab["b"] >= 13, {(2, 11): 0.1}, [15, 11, 13, 12], 13, (2, 13),
     [("set", (2, 15)), ("set", (2, 13)), ("2nd", (2, 12))]),
    # 13 repeats a network that met it: the search moves left, the best stays the model it has
    ("b", lambda ab: ab["b"] >= 13, {(2, 13): 0.9}, [15, 11, 13, 12], 15, (2, 15),
     [("set", (2, 15)), ("2nd", (2, 11)), ("2nd", (2, 12))]),
])
def test_a_repeated_network_moves_the_bisection_by_its_verdict(a_or_b, passes, repeats, probes, value, best_state,
                                                               calls):
    plan = repeating(passes, repeats)
    best, found = plan.binary_search(5 if a_or_b == "a" else 2, 15, 20, a_or_b, None)
    assert [p[0 if a_or_b == "a" else 1] for p in plan.probes] == probes and found == value
    assert (best is plan.model) if best_state is None else (best.state == best_state)
    assert plan.second_best_tracker.calls == calls


def test_run_patterns(log_lines):
    plan = scripted(lambda ab: ab["a"] >= 4 and ab["b"] >= 6)
    plan.ab_pattern = "ab"
    pivots = {"a": 2, "b": 10}
    out = plan._run((10, pivots, None))
    # b == N: the b search stops short of N
    assert plan._skip_last_b_hack and pivots == {"a": 4, "b": 6} and out is plan.best and out.state == (4, 6)
    # the b search runs over 4..9: its first probe is 4 + int(5 * 0.75)
    assert [p for p in plan.probes if p[1] != 10][0] == (4, 7, False)
    assert log_lines(MOD)[-1] == "DecomposeSearchPlan finished, returning decomposed model with a=4 and b=6"

    plan = scripted(lambda ab: False)
    plan.ab_pattern = ""
    pivots = {"a": 1, "b": 3}
    out = plan._run((5, pivots, None))
    assert plan.probes == [(1, 3, False)] and out is plan.model and pivots == {"a": 1, "b": 3}
    assert "Force running BSD with one step" in log_lines(MOD)
    assert log_lines(MOD, 25) == ["No candidate of the bsd search was kept: 1 trained and below the target; the "
                                  "trainings may have diverged, the best of them ending at 0.1, under half the "
                                  "reference's 1: a lower learning rate trains more steadily; else a larger 'delta' "
                                  "allows a larger metric drop"]

    plan.model.profiler = None
    with pytest.raises(AssertionError, match="^Cannot run BSD if model is not profiler enabled$"):
        plan._run((5, pivots, None))


@pytest.mark.parametrize("pattern", ["aa", "abc", "A", "a=b"])
def test_pattern_refused(pattern):
    with pytest.raises(ValueError, match=r"^Only '', a', 'b', 'ab', 'ba' are accepted values for ab_pattern$"):
        plan_for(ab_pattern=pattern)


def test_config_defaults_and_requirements():
    plan = plan_for(ab_pattern="")
    assert plan.capacity == 2 and plan.config["capacity"] == 2 and plan.compression_rate_threshold == 0.05
    assert plan.config["linear_rank_estimator"] == (0.8, 0.1) and plan.name == "bsd"
    assert plan.checkpoint_cls is BsdCheckpoint and plan.best is plan.model and plan._skip_last_b_hack is False
    one, two = plan.make_specific_config({"target": 1}), plan.make_specific_config({"target": 1})
    assert one == two and one is not two
    with pytest.raises(ValueError, match="'bsd' plan needs a 'target'"):
        DecomposeSearchPlan(BARE, {"train": Split()}, FakeModel(), {"full_trainer": {}, "device": "cpu"}, FakeModel())
    with pytest.raises(AssertionError, match="'GraphGetter' but 'forward_pass' is None"):
        plan_for(layer_getter_pattern="g_il")


def test_signature_appends_pivots():
    plan = plan_for()
    model = FakeModel(3)
    base = f"DecomposeSearchPlan_{plan.checkpoint_hash()}__h3__from_{plan.model.checkpoint_hash()}"
    assert BsdCheckpoint(plan)._make_signature(model, {"a": 0, "b": 12}) == base + "__a=0_b=12"
    assert BsdCheckpoint(plan)._make_signature(model, {"a": 0, "b": 12, "skip": (1, 2)}) == base + "__a=0_b=12"


class Timer:
    def time_train(self, model):
        return 60.0


@pytest.fixture
def no_candidates(monkeypatch):
    """The fake plans' estimates build no candidate: its dry run and its factorizations cost nothing."""
    monkeypatch.setattr(DecomposeSearchPlan, "_candidate_fine_tunings", lambda self, trainer, ab: 0)
    monkeypatch.setattr(DecomposeSearchPlan, "_factorization_seconds", lambda self, *reach: [])


def most_candidates(pattern, n, a, capacity):
    """The most candidates the search itself trains, over every pass/fail outcome of its probes."""
    most, pending = 0, [()]
    while pending:
        prefix = pending.pop()
        outcomes = list(prefix)
        plan = scripted(lambda ab: outcomes[len(plan.probes) - 1] if len(plan.probes) <= len(outcomes)
                        else outcomes.append(False) or False, capacity=capacity)
        plan.ab_pattern = pattern
        plan._run((n, {"a": a, "b": n}, None))
        most = max(most, len(plan.probes))
        pending += [tuple(outcomes[:i]) + (True,) for i in range(len(prefix), len(outcomes))]
    return most


def usual_candidates(pattern, n, a, capacity):
    """The candidates the search itself trains, averaged over every place the first passing pivot can lie,
    each probe as likely to pass as to fail: a run of k probes has chance 2**-k."""
    counts = []
    for threshold in range(0 if pattern == "a" else a, n + 2):
        plan = scripted(lambda ab: ab[pattern or "b"] >= threshold, capacity=capacity)
        plan.ab_pattern = pattern
        plan._run((n, {"a": a, "b": n}, None))
        counts.append(len(plan.probes))
    if not pattern:
        return 1.0
    chances = [2.0 ** -k for k in counts]
    assert sum(chances) == pytest.approx(1.0)  # each place one way of the search, every way met once
    return sum(k * c for k, c in zip(counts, chances))


# one training: 10 epochs of 60 s, 10 evaluations of 2 s and the status after it
TRAINING = 10 * 60.0 + 11 * 2.0


@pytest.mark.parametrize("pattern,n,a,capacity", [
    ("b", 20, 2, 2), ("b", 20, 2, 1), ("b", 20, 2, -1), ("b", 3, 2, 2), ("a", 20, 2, 2), ("", 20, 2, 2)])
def test_estimate_counts_the_candidates_the_search_trains(pattern, n, a, capacity, log_lines, no_candidates):
    # the time goes by the usual length of the real bisection (not log2 of the view), then the best and a
    # second best trained to convergence; the count is the most steps, so that a progress line never passes it
    bsd = {"ab_pattern": pattern, "layer_getter_pattern": "il", "capacity": capacity}
    plan = DecomposeSearchPlan(BARE, {"train": Split()}, FakeModel(), config(bsd=bsd), FakeModel())
    plan.reference_model.profiler.status["inference_time"] = 2.0
    plan.prepare_plan = lambda: (n, {"a": a, "b": n}, Timer())
    usual = max(1.0, usual_candidates(pattern, n, a, capacity))
    finals = 2 if usual >= 2 else 1
    most = max(1, most_candidates(pattern, n, a, capacity))
    steps, seconds = plan.estimate_execution()
    assert steps == most
    assert seconds == pytest.approx((usual + finals) * TRAINING)
    assert plan.estimated_course == pytest.approx((usual, finals * TRAINING, TRAINING))
    assert log_lines(MOD)[-3].startswith(f"BSD estimation: {round(usual)} steps, 10 epochs per step, 60.000000")


def probed_runs(pattern, n, a, capacity):
    """For every place the first passing pivot can lie: the search's probes, each as (the probes up to it,
    the probes it expected after it), with the run's chance (each probe as likely to pass as to fail)."""
    runs = []
    for threshold in range(0 if "a" in pattern else a, n + 2):
        plan = scripted(lambda ab: ab[pattern[-1]] >= threshold, capacity=capacity)
        plan.ab_pattern = pattern
        expected = []
        plan.note_probe = expected.append
        plan._run((n, {"a": a, "b": n}, None))
        assert len(expected) == len(plan.probes)
        runs.append((2.0 ** -len(expected), [(tuple(plan.probes[:k + 1]), later) for k, later in enumerate(expected)]))
    return runs


@pytest.mark.parametrize("pattern, n, a, capacity", [("b", 20, 2, 2), ("b", 20, 2, -1), ("a", 20, 2, 2),
                                                     ("b", 3, 2, 1)])
def test_each_probe_expects_the_probes_its_search_has_left(pattern, n, a, capacity):
    # over the runs that probed alike so far, the probes each expects after the current one are the ones
    # those runs went on to make: the time left follows the bisection, never a count it is past
    made = {}
    runs = probed_runs(pattern, n, a, capacity)
    assert sum(chance for chance, _ in runs) == pytest.approx(1.0)  # every way of the search met once
    for chance, run in runs:
        for k, (before, later) in enumerate(run):
            made.setdefault(before, (later, []))[1].append((chance, len(run) - k - 1))
    for later, went_on in made.values():
        assert later == pytest.approx(sum(c * m for c, m in went_on) / sum(c for c, _ in went_on))


def test_a_search_that_raised_leaves_no_later_search_to_the_next_run():
    # an "ab" run whose a search fails, then a one-shot run of the same plan: its probe expects no later
    # b search, as a fresh plan's does
    def expected_of(plan):
        expected = []
        plan.note_probe = expected.append
        plan.ab_pattern = ""
        plan._run((20, {"a": 2, "b": 18}, None))
        return expected

    failing = [True]

    def passes(ab):
        if failing[0]:
            raise RuntimeError("the training failed")
        return ab["b"] >= 9

    plan = scripted(passes)
    plan.ab_pattern = "ab"
    with pytest.raises(RuntimeError, match="the training failed"):
        plan._run((20, {"a": 2, "b": 18}, None))
    failing[0] = False
    assert expected_of(plan) == expected_of(scripted(passes))


@pytest.mark.parametrize("pattern", ["b", "a", "ab"])
def test_the_first_probe_expects_the_usual_run_the_estimate_counts(pattern, no_candidates):
    # a second pivot search ("ab") is counted from wherever the first one ends
    plan = DecomposeSearchPlan(BARE, {"train": Split()}, FakeModel(),
                               config(bsd={"ab_pattern": pattern, "layer_getter_pattern": "il"}), FakeModel())
    plan.reference_model.profiler.status["inference_time"] = 2.0
    plan.prepare_plan = lambda: (20, {"a": 2, "b": 20}, Timer())
    plan.estimate_execution()
    first = [run[0][1] for _, run in probed_runs(pattern, 20, 2, 2)]
    assert first[0] + 1 == pytest.approx(plan.estimated_course[0]) and len(set(first)) == 1


def test_estimate_of_two_searches_stays_within_their_most(log_lines, no_candidates):
    plan = DecomposeSearchPlan(BARE, {"train": Split()}, FakeModel(), config(bsd={"ab_pattern": "ab", "layer_getter_pattern": "il"}), FakeModel())
    plan.reference_model.profiler.status["inference_time"] = 2.0
    plan.prepare_plan = lambda: (20, {"a": 2, "b": 20}, Timer())
    steps, seconds = plan.estimate_execution()
    usual = plan.estimated_course[0]
    assert steps == most_candidates("ab", 20, 2, 2) and usual_candidates("b", 20, 2, 2) < usual < steps
    assert seconds == pytest.approx((usual + 2) * TRAINING)


def test_estimate_fine_tunes_each_candidate_as_its_policy_decides(log_lines, no_candidates):
    # the old count budgeted N' * floor(log2 N') fine-tunings (72 here); the search fine-tunes the
    # operations of each candidate it trains, as many as the policy decides on
    extra = {"retune": {"type": None, "loop_params": {"epochs": 2.0}, "kwargs": {}}}
    bsd = {"ab_pattern": "b", "layer_getter_pattern": "il"}
    plan = DecomposeSearchPlan(BARE, {"train": Split()}, FakeModel(), config(bsd=bsd, **extra), FakeModel())
    plan.reference_model.profiler.status["inference_time"] = 2.0
    plan.prepare_plan = lambda: (20, {"a": 2, "b": 20}, Timer())
    asked = []
    plan._candidate_fine_tunings = lambda trainer, ab: asked.append(dict(ab)) or 3
    usual = usual_candidates("b", 20, 2, 2)
    steps, seconds = plan.estimate_execution()
    # the first candidate the run trains is the one counted: 2 + int(18 * 0.75) (built twice, the
    # second build timed)
    assert asked == [{"a": 2, "b": 15}] * 2
    assert seconds == pytest.approx((usual + 2) * TRAINING + 3 * usual * 2 * 60.0)
    assert log_lines(MOD)[-1] == f"BSD estimation adding fine tuning: 2 fine tuning epochs, {round(3 * usual)} fine-tunings (3 per candidate)"


@pytest.mark.parametrize("pattern, first, most, reach", [
    ("b", 13 * 1 + 5 * 3, 18 * 3, (2, 20, 2)),  # first at b = 15; at most every layer from a = 2 on in the CP bin
    ("a", 20 * 1, 20 * 1, (0, 20, 20)),  # first at a = 0, b stays at the end: no CP bin
    ("ab", 20 * 1, 20 * 3, (0, 20, 0)),  # a down to 0, then b anywhere
    ("", 18 * 1, 18 * 1, (2, 20, 20)),
])
def test_estimate_counts_each_trained_candidates_factorizations(pattern, first, most, reach, no_candidates):
    # each of the 20 positions factorizes in 1 s in the Tucker bin, 3 s in the CP bin: a trained
    # candidate is built again with them before its training, the usual one as the first the search
    # trains, the longest run's each as the costliest a pivot search can reach; only the positions and
    # bins its candidates can reach are priced
    bsd = {"ab_pattern": pattern, "layer_getter_pattern": "il"}
    plan = DecomposeSearchPlan(BARE, {"train": Split()}, FakeModel(), config(bsd=bsd), FakeModel())
    plan.reference_model.profiler.status["inference_time"] = 2.0
    plan.prepare_plan = lambda: (20, {"a": 2, "b": 20}, Timer())
    asked = []
    plan._factorization_seconds = lambda *args: asked.append(args) or [(1.0, 3.0)] * 20
    steps, seconds = plan.estimate_execution()
    assert asked == [reach]
    usual = plan.estimated_course[0]  # the usual course, as test_estimate_counts_the_candidates_... checks it
    finals = 2 if usual >= 2 else 1
    assert seconds == pytest.approx((usual + finals) * TRAINING + usual * first)
    longest = (steps + (2 if steps >= 2 else 1)) * TRAINING + steps * most
    assert plan.estimated_longest == pytest.approx(max(seconds, longest))
    # the step lines' course: the trainings after the search are no candidate's, and rebuild none
    assert plan.estimated_course == pytest.approx((usual, finals * TRAINING, TRAINING))



def test_a_probes_building_is_timed_once_its_first_trials_are_made(monkeypatch):
    # a candidate's first build tries each new layer in the model (a forward each, kept): here 0.6 s,
    # a build without them 0.05 s, on a clock the test moves (the estimate times with perf_counter).
    # Each trained candidate counts the latter twice (its probe, its rebuild); the longest run the first
    # build's excess once, for the layers tried in their other bin.
    builds, clock = [], [1000.0]

    def build(self, trainer, ab):
        builds.append(ab)
        clock[0] += 0.6 if len(builds) == 1 else 0.05
        return 0

    monkeypatch.setattr(time, "perf_counter", lambda: clock[0])
    monkeypatch.setattr(DecomposeSearchPlan, "_candidate_fine_tunings", build)
    monkeypatch.setattr(DecomposeSearchPlan, "_factorization_seconds", lambda self, *reach: [])
    plan = DecomposeSearchPlan(BARE, {"train": Split()}, FakeModel(), config(bsd={"ab_pattern": "b", "layer_getter_pattern": "il"}), FakeModel())
    plan.reference_model.profiler.status["inference_time"] = 2.0
    plan.prepare_plan = lambda: (20, {"a": 2, "b": 20}, Timer())
    steps, seconds = plan.estimate_execution()
    usual = plan.estimated_course[0]
    building = (seconds - (usual + 2) * TRAINING) / (2 * usual)
    assert building == pytest.approx(0.05), building
    beyond = plan.estimated_longest - (steps + 2) * TRAINING - 2 * steps * building
    assert beyond == pytest.approx(0.55), beyond
    assert len(builds) == 2 and builds[0] == builds[1]


# ---------------------------------------------------------------- real candidates
def accuracy(native, split, device=None):
    return {"acc": 100.0}


@pytest.mark.parametrize("bsd,grid", [({}, True), ({"rank_multiple": 4}, False)])
def test_ranks_on_the_vector_grid_unless_a_multiple_is_given(monkeypatch, bsd, grid):
    seen = {}

    class Built(Exception):
        pass

    def decomposer(*args, **kwargs):
        seen.update(kwargs)
        raise Built

    monkeypatch.setattr(dsp, "Decomposer", decomposer)
    plan = plan_for(**bsd)
    plan.config["vector_width"] = 8
    with pytest.raises(Built):
        plan.prepare_plan()
    if not grid:
        assert seen["rank_multiple"] == 4 and seen["tucker_rank_estimator"] == "max_evbmf"
        return
    tucker, cp, (low, high) = (seen[k] for k in ("tucker_rank_estimator", "cp_rank_estimator", "linear_rank_estimator"))
    assert seen["rank_multiple"] == 1 and all(isinstance(e, VectorGridRank) and e.width == 8
                                              for e in (tucker, cp, low, high))
    # the decomposer's own mixing ("min") for the CP ranks, none for Tucker's (alpha-size estimators
    # of linear layers drop it themselves)
    assert tucker.inner.mixing is None and cp.inner.mixing == "min" and low.inner.alpha == 0.8


@pytest.fixture
def torch_plan():
    torch.manual_seed(0)
    net = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(),
                        nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                        nn.Linear(16, 4))
    model = TorchModel(net)
    model.enable_profiler({}, ComputeEvalMetric(func=accuracy, default_split="test", key="acc"))
    reference = model.clone()
    cfg = config(bsd={"layer_getter_pattern": "il", "cp_rank_estimator": 2})
    return DecomposeSearchPlan(TorchFramework(), {"train": Split()}, model, cfg, reference)


@pytest.mark.parametrize("reach, timed", [((0, 99, 99), {"partial_tucker"}), ((0, 0, 0), {"parafac"})],
                         ids=["tucker bin", "cp bin"])
def test_a_bin_no_candidate_reaches_is_neither_factorized_nor_priced(torch_plan, monkeypatch, reach, timed):
    # an "a" search puts no layer in the CP bin: timing the CP of a large convolution there took a
    # ResNet-50-like CNN's estimate a minute
    from tarvelo.core.kestrix.primitives import _primitives as P
    called = set()
    for name in ("partial_tucker", "parafac"):
        def recorded(*args, _real=getattr(P, name), _name=name, **kwargs):
            called.add(_name)
            return _real(*args, **kwargs)

        monkeypatch.setattr(P, name, recorded)
    seconds = torch_plan._factorization_seconds(*reach)
    assert called == timed
    unreached = 1 if "partial_tucker" in timed else 0
    assert len(seconds) >= 3 and all(pair[unreached] == 0 for pair in seconds)


def test_candidate_dry_run_then_real_remake(torch_plan, monkeypatch):
    plan = torch_plan
    before = [p.clone() for p in plan.model.native_model.parameters()]
    seen = {}

    def checkpoint_step(model, ab, full_trainer=None, remake_model_finetuning_fn=None):
        seen["dry"] = model
        ab["a"] = 0  # the remake reads the pivots when it is called
        return remake_model_finetuning_fn(True)

    plan.checkpoint_step = checkpoint_step
    compared = []
    monkeypatch.setattr(type(plan.model.profiler), "compare", lambda self, other, **kw: compared.append(kw))
    monkeypatch.setattr(type(plan.model.profiler), "status_get", lambda self, key: 0.5)
    metric, candidate = plan._decompose_and_compare({"a": 1, "b": 2}, None, None, plan.model)
    dry = seen["dry"]
    dry_weights = [p for n, p in dry.native_model.named_parameters() if n.startswith("2.") and n.endswith("weight")]
    assert dry_weights and all(float(p.detach().abs().sum()) == 0 for p in dry_weights)
    real_weights = [p for n, p in candidate.native_model.named_parameters() if n.startswith("0.")]
    assert isinstance(candidate.native_model[0], nn.Sequential) and any(float(p.detach().abs().sum()) > 0 for p in real_weights)
    assert metric == 0.5 and candidate.name == "Decomposed Model" and compared[0]["recompute"] is False
    assert all(torch.equal(a, b) for a, b in zip(before, plan.model.native_model.parameters()))


def test_candidate_size_test(torch_plan, log_lines):
    plan = torch_plan
    plan.checkpoint_step = lambda *a, **k: pytest.fail("a skipped candidate is never trained")
    # the best is already this small: the candidate brings less than 5 %
    best = FakeModel()
    best.profiler.status["model_size"] = 1
    metric, candidate = plan._decompose_and_compare({"a": 1, "b": 2}, None, None, best, moving_left=True)
    assert metric is None and candidate.name == "Decomposed Model"
    [line] = log_lines(MOD, 25)
    assert re.fullmatch(r"Candidate at a=1, b=2 dropped before training: no smaller than the best: \d+ parameters "
                        r"against 1", line)


def test_rank_estimates_of_unchanged_layers_are_reused(torch_plan, monkeypatch):
    import tarvelo.core.transmutation.brest as brest

    plan = torch_plan
    monkeypatch.setattr(type(plan.model.profiler), "compare", lambda self, other, **kw: None)
    plan.checkpoint_step = lambda model, ab, **kw: model
    plan._decompose_and_compare({"a": 1, "b": 3}, None, None, plan.model)
    entries = len(brest._CACHE)
    plan._decompose_and_compare({"a": 1, "b": 3}, None, None, plan.model)
    plan._decompose_and_compare({"a": 2, "b": 3}, None, None, plan.model)
    # the plan's model never changes, so later candidates find every Tucker-bin estimate made already
    assert entries and len(brest._CACHE) == entries


def test_one_preparation_serves_empty_test_estimate_and_run(no_candidates):
    prepared = []

    class Counted(DecomposeSearchPlan):
        def _prepare_plan(self):
            prepared.append(self)
            return 3, {"a": 1, "b": 3}, Timer()

        def _run(self, prepare_rval):
            return prepare_rval

    memo = PreparationMemo()  # as the composer gives its plans
    plan = Counted(BARE, {"train": Split()}, FakeModel(), config(bsd={"layer_getter_pattern": "il"}), FakeModel(),
                   preparations=memo)
    plan.reference_model.profiler.status["inference_time"] = 1.0
    assert plan.is_empty_run() is False
    plan.estimate_execution()
    first = plan.prepare_plan()
    assert plan.run(use_cache=True) is first and len(prepared) == 1
    other = Counted(BARE, {"train": Split()}, FakeModel(), config(bsd={"layer_getter_pattern": "il"}), FakeModel(),
                    preparations=memo)
    other.prepare_plan()
    assert plan.run(use_cache=True) is not first and len(prepared) == 3
