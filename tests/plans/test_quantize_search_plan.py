import pytest
from plan_fakes import BARE, FakeModel
from test_decompose_search_plan import Split, Timer, Tracker, config

from tarvelo.plans.decompose_search_plan import BsdCheckpoint
from tarvelo.plans.quantize_search_plan import QuantizeSearchPlan

MOD = "tarvelo.plans.quantize_search_plan"


def plan_for(**bsq):
    bsq.setdefault("layer_getter_pattern", "il")
    return QuantizeSearchPlan(BARE, {"train": Split()}, FakeModel(-1, metric=1.0, size=1000), config(bsq=bsq),
                              FakeModel(-2, metric=1.0, size=1000))


def scripted(passes, **bsq):
    plan = plan_for(**bsq)
    plan.second_best_tracker = Tracker()
    plan.probes = []

    def step(ab, retune, trainer):
        plan.probes.append((ab["a"], ab["b"]))
        candidate = FakeModel((ab["a"], ab["b"]))
        metric = 0.8 if passes(ab) else 0.1  # 0.8 is the target: a tie passes
        candidate.profiler.status.update(eval_metric=metric, model_size=1)
        return metric, candidate

    plan._quantize_and_compare = step
    return plan


@pytest.mark.parametrize("biased,probes", [(False, [(0, 4), (0, 1), (0, 2), (0, 3)]), (True, [(0, 0), (0, 5), (0, 2), (0, 3)])])
def test_b_search(biased, probes, log_lines):
    plan = scripted(lambda ab: ab["b"] >= 3)
    best, pivots = plan.binary_search(0, 10, "b", None, biased=biased)
    assert plan.probes == probes and pivots == {"a": 0, "b": 3} and best.state == (0, 3)
    assert log_lines(MOD)[0] == f"Initialized BSQ space over <b>, A=0, B=10, steps={4 + biased}, biased={biased}"
    assert log_lines(MOD)[1] == f"BSQ 1/{4 + biased} over <b>, a={probes[0][0]}, b={probes[0][1]}"


@pytest.mark.parametrize("pattern, repeats, probes, best_state, calls", [
    # (0, 2) is a network that fell below the target before: the search moves right, the tracker hears nothing
    ("b", {(0, 2): 0.1}, [(0, 4), (0, 1), (0, 2), (0, 3)], (0, 3), [("set", (0, 4)), ("2nd", (0, 1)), ("set", (0, 3))]),
    # (0, 1) is the network the search started from: no candidate, the search goes on to more quantization
    ("b", {(0, 1): "start"}, [(0, 4), (0, 1), (0, 0)], (0, 4), [("set", (0, 4)), ("2nd", (0, 0))]),
    # the one shot at the starting pivots gives the starting network: nothing is kept or tracked
    ("", {(2, 5): "start"}, [(2, 5)], None, []),
])
def test_a_repeated_network_moves_the_bisection_by_its_verdict(pattern, repeats, probes, best_state, calls):
    plan = scripted(lambda ab: ab["b"] >= 3, ab_pattern=pattern, first_step_bias=False)
    step = plan._quantize_and_compare

    def repeated(ab, retune, trainer):
        verdict = repeats.get((ab["a"], ab["b"]))
        if verdict is None:
            return step(ab, retune, trainer)
        plan.probes.append((ab["a"], ab["b"]))
        return (None, FakeModel("quantized")) if verdict == "start" else (verdict, None)

    plan._quantize_and_compare = repeated
    start = plan.best
    out = plan._run((10, {"a": 0, "b": 10} if pattern else {"a": 2, "b": 5}, None))
    assert plan.probes == probes and plan.second_best_tracker.calls == calls
    assert (out is start) if best_state is None else (out.state == best_state)


def test_tied_search_and_single_position():
    plan = scripted(lambda ab: True)
    best, pivots = plan.binary_search(3, 4, "a=b", None, biased=True)
    assert plan.probes == [(3, 3)] and pivots == {"a": 3, "b": 3}
    assert plan.second_best_tracker.calls == [("set", (3, 3))]
    with pytest.raises(ValueError, match="^Invalid 'a_or_b': c$"):
        plan.binary_search(0, 4, "c", None)


def test_degenerate_space_is_a_clear_error():
    plan = scripted(lambda ab: True)
    with pytest.raises(ValueError, match=r"A >= B \(A=2, B=2\): the layer view is too small"):
        plan.binary_search(2, 2, "b", None)
    plan.prepare_plan = lambda: (1, {"a": 1, "b": 1}, Timer())
    plan.ab_pattern = "b"
    plan.reference_model.profiler.status["inference_time"] = 1.0
    with pytest.raises(ValueError, match="A >= B"):
        plan.estimate_execution()


@pytest.mark.parametrize("pattern,passes,found,searched", [
    ("ab", lambda ab: False, False, "a"),                       # a finds nothing: no b search
    ("ab", lambda ab: ab["a"] >= 2 and ab["b"] >= 9, True, "ab"),  # a found, b finds nothing
    ("ba", lambda ab: True, True, "b"),                         # b found: no a search
    ("ba", lambda ab: ab["b"] >= 10 and ab["a"] >= 1, True, "ba"),
])
def test_two_search_patterns(pattern, passes, found, searched, log_lines):
    plan = scripted(passes, ab_pattern=pattern, first_step_bias=False)
    start = plan.best
    out = plan._run((10, {"a": 0, "b": 10}, None))
    lines = log_lines(MOD)
    assert [line[28] for line in lines if line.startswith("Initialized BSQ space over <")] == list(searched)
    assert (out is start) == (not found)
    assert lines[-1].startswith("QuantizeSearchPlan found a model" if found else "QuantizeSearchPlan did not find")


def test_empty_pattern_is_judged(log_lines):
    plan = scripted(lambda ab: False, ab_pattern="")
    out = plan._run((10, {"a": 2, "b": 5}, None))
    assert plan.probes == [(2, 5)] and out is plan.model
    assert plan.second_best_tracker.calls == [("2nd", (2, 5))]
    assert log_lines(MOD)[1] == "BSQ hack: one-shot quantization with a=2, b=5"
    assert log_lines(MOD)[-1] == "QuantizeSearchPlan did not find a model satisfying target 0.8, returning as is"
    plan = scripted(lambda ab: True, ab_pattern="")
    assert plan._run((10, {"a": 2, "b": 5}, None)).state == (2, 5)
    assert log_lines(MOD)[-1] == "QuantizeSearchPlan found a model with a=2, b=5"


@pytest.mark.parametrize("pattern", ["b=a", "aa", "aba", "a b", None])
def test_pattern_refused(pattern):
    with pytest.raises(ValueError, match=r"^Only \('', 'a', 'b', 'ab', 'ba', 'a=b'\) are accepted values for 'ab_pattern'$"):
        plan_for(ab_pattern=pattern)


def test_defaults():
    plan = QuantizeSearchPlan(BARE, {"train": Split()}, FakeModel(), config(bsq={"b_bin_quant": "lsq_8_inf",
                                                                                  "layer_getter_pattern": "il"}),
                              FakeModel())
    assert (plan.ab_pattern, plan.A, plan.B, plan.first_step_bias) == ("ba", 0, 1, True)
    assert (plan.a_bin_quant, plan.b_bin_quant, plan.name) == ("lsq_8", "lsq_8_inf", "bsq")
    assert plan.checkpoint_cls is BsdCheckpoint and plan.best is plan.model


def search_lengths(pattern, a, b):
    """The candidates the real run trains, for every place of the lowest passing a and b."""
    counts = []
    places = range(a, b + 1)
    for ta in places if "a" in pattern.replace("a=b", "") else [a]:
        for tb in places if "b" in pattern else [ta]:
            plan = scripted(lambda ab: ab["a"] >= ta and ab["b"] >= tb)
            plan.ab_pattern = pattern
            plan._run((b, {"a": a, "b": b}, None))
            counts.append(len(plan.probes))
    return counts


# one training: 2 epochs of 10 s, 2 evaluations of 1 s and the status after it
TRAINING = 2 * 10.0 + 3 * 1.0


@pytest.mark.parametrize("pattern,a,b", [("b", 0, 10), ("", 0, 10), ("a=b", 2, 9), ("ba", 0, 6), ("ab", 1, 7)])
def test_estimate_counts_the_candidates_the_searches_train(pattern, a, b, log_lines):
    cfg = config(bsq={"ab_pattern": pattern, "layer_getter_pattern": "il"})
    cfg["full_trainer"]["epochs"] = 2
    plan = QuantizeSearchPlan(BARE, {"train": Split()}, FakeModel(), cfg, FakeModel())
    plan.reference_model.profiler.status["inference_time"] = 1.0

    class Ten(Timer):
        def time_train(self, model):
            return 10.0

    plan.prepare_plan = lambda: (b, {"a": a, "b": b}, Ten())
    counts = search_lengths(pattern, a, b)
    steps, seconds = plan.estimate_execution()
    usual = plan.estimated_course[0]
    # the most is exact; the usual count lies within what the runs take
    assert steps == max(counts) and min(counts) <= usual <= max(counts)
    if pattern in ("b", "a=b"):  # one search: each place of the lowest passing position is one of its ways,
        # each probe as likely to pass as to fail, so a way of n probes has chance 2**-n
        chances = [2.0 ** -n for n in counts]
        assert sum(chances) == pytest.approx(1.0)
        assert usual == pytest.approx(sum(n * c for n, c in zip(counts, chances)))
    if pattern == "":
        assert usual == 1
    assert seconds == pytest.approx((usual + (2 if usual >= 2 else 1)) * TRAINING)
    assert not [line for line in log_lines(MOD, 30) if line.startswith("The 'ab'/'ba' patterns")]


def test_estimate_fine_tunes_as_the_policy_decides(log_lines):
    extra = {"retune": {"type": None, "loop_params": {"epochs": 3}, "kwargs": {}}}
    cfg = config(bsq={"ab_pattern": "b", "layer_getter_pattern": "il"}, **extra)
    plan = QuantizeSearchPlan(BARE, {"train": Split()}, FakeModel(), cfg, FakeModel())
    plan.reference_model.profiler.status["inference_time"] = 1.0
    plan.prepare_plan = lambda: (10, {"a": 0, "b": 10}, Timer())
    asked = []
    plan._candidate_fine_tunings = lambda trainer, ab: asked.append(dict(ab)) or 2
    steps, seconds = plan.estimate_execution()
    usual = plan.estimated_course[0]
    assert asked == [{"a": 0, "b": 0}]  # the biased first step
    no_tuning = plan.estimated_course[1] / 2 * (usual + 2)
    assert seconds == pytest.approx(no_tuning + 2 * usual * 3 * 60.0)


def test_candidate_step_remakes_only_with_a_policy(monkeypatch):
    import tarvelo.plans.quantize_search_plan as qsp

    built = []

    class Quantizer:
        def __init__(self, kestrix, **kwargs):
            built.append(kwargs)

        def quantize(self, model, verbose=False):
            model.verbose = verbose
            return model

    monkeypatch.setattr(qsp, "ABQuantizer", Quantizer)
    plan = plan_for()
    handed = []
    plan.checkpoint_step = lambda model, ab, full_trainer=None, remake_model_finetuning_fn=None: \
        handed.append((ab, remake_model_finetuning_fn)) or model
    pivots = {"a": 1, "b": 3}
    metric, candidate = plan._quantize_and_compare(pivots, None, "trainer")
    assert handed[-1] == (pivots, None) and candidate.name == "Quantized Model" and candidate.verbose is True
    assert built[-1]["absolute_ab"] is True and built[-1]["retune"] is None and (built[-1]["a"], built[-1]["b"]) == (1, 3)
    assert candidate.profiler.compared[1] == {"device": "cpu", "recompute": False, "print_mode": "debug",
                                              "batch_size": 1}
    plan._quantize_and_compare(pivots, "policy", "trainer")
    remake = handed[-1][1]
    pivots["a"] = 2  # read when the remake runs
    remade = remake(True)
    assert built[-1]["retune"] == "policy" and built[-1]["a"] == 2 and remade is not plan.model


def probed_runs(pattern, lo, hi, biased):
    """Every way the searches can go, each weighted as the estimate weighs it (each probe as likely to pass
    as to fail: a run of n probes has chance 2**-n): [(weight, [(the probes up to one, the probes it
    expected after it)])]."""
    def run(ta, tb):
        # the b search probes b below hi; the a search, and the one shot, probe a with b at hi
        plan = scripted(lambda ab: ab["b"] >= tb if ab["b"] < hi else ab["a"] >= ta, ab_pattern=pattern,
                        first_step_bias=biased)
        expected = []
        plan.note_probe = expected.append
        plan._run((hi, {"a": lo, "b": hi}, None))
        assert len(expected) == len(plan.probes)
        return [(tuple(plan.probes[:k + 1]), later) for k, later in enumerate(expected)]

    places = range(lo, hi + 1)  # hi: none passes
    runs = []
    for first in places:
        if pattern == "ab" and first < hi:  # a found: b searched from it
            runs += [run(first, tb) for tb in range(first, hi + 1)]
        elif pattern == "ba" and first == hi:  # no b: a searched over the whole space
            runs += [run(ta, hi) for ta in places]
        else:
            runs.append(run(first, first))
    return [(2.0 ** -len(probes), probes) for probes in runs]


@pytest.mark.parametrize("pattern, biased", [("b", False), ("b", True), ("a=b", True), ("", False), ("ab", False),
                                             ("ab", True), ("ba", True)])
def test_each_probe_expects_the_probes_its_searches_have_left(pattern, biased):
    # over the runs that probed alike so far, the probes each expects after the current one are the ones
    # those runs went on to make, the second search included: the time left follows the bisection
    made = {}
    for weight, run in probed_runs(pattern, 1, 7, biased):
        for k, (before, later) in enumerate(run):
            made.setdefault(before, (later, []))[1].append((weight, len(run) - k - 1))
    for later, went_on in made.values():
        assert later == pytest.approx(sum(w * n for w, n in went_on) / sum(w for w, _ in went_on))
    # the first probe expects the usual run the estimate counts
    plan = QuantizeSearchPlan(BARE, {"train": Split()}, FakeModel(),
                              config(bsq={"ab_pattern": pattern, "layer_getter_pattern": "il", "first_step_bias": biased}),
                              FakeModel())
    plan.reference_model.profiler.status["inference_time"] = 1.0
    plan.prepare_plan = lambda: (7, {"a": 1, "b": 7}, Timer())
    plan.estimate_execution()
    firsts = {run[0][1] for _, run in probed_runs(pattern, 1, 7, biased)}
    assert len(firsts) == 1 and firsts.pop() + 1 == pytest.approx(plan.estimated_course[0])
