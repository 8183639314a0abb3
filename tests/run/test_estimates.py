"""A run's time estimate against what the run then does: the trainings it makes, their epochs, the
fine-tunings between operations."""
import logging
import re
import time

import pytest
import torch
from run_helpers import base_config, synthetic, timed_by_size, tiny_cnn
from torch import nn

import tarvelo.plans.prune_search_plan as psp
from tarvelo.job import Job
from tarvelo.training.training import InternalTrainer
from tarvelo.training.external import ExternalTrainingLoop
from tarvelo_torch import TorchFramework


def debug_lines(caplog, name):
    return [r.getMessage() for r in caplog.records if r.name == name]


class CountingLoop(ExternalTrainingLoop):
    """The caller's loop: records the epochs of every call, trains nothing."""

    def __init__(self, epochs):
        self.calls = []
        super().__init__(lambda native, args: self.calls.append(args["epochs"]) or native,
                         {"epochs": epochs, "validation": False})


def test_the_estimate_of_an_external_loop_counts_the_epochs_the_loop_is_handed(tmp_path, data, caplog):
    caplog.set_level(logging.DEBUG)
    loop = CountingLoop(epochs=3)
    config = base_config(tmp_path, optimization="latency", external_training_loop=loop,
                         bspu={"steps": 2, "latency_runtime": None})
    config["full_trainer"]["epochs"] = 100  # the engine's count, which the caller's loop never gets
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run() is not None
    (line,) = [m for m in debug_lines(caplog, "tarvelo.plans.prune_search_plan") if "epochs per step" in m]
    assert line.startswith("bspu estimation: 2 steps, 3 epochs per step, ")
    # every training of the search is handed the loop's own 3 epochs, and nothing is trained after it
    trained = [m for m in caplog.messages if re.match(r"Step \d of an estimated", m)]
    assert loop.calls[-len(trained):] == [3] * len(trained) and 1 <= len(trained) <= 2


def test_the_fine_tunings_estimated_for_a_candidate_are_those_its_decomposition_makes(tmp_path, data, caplog):
    # The run fine-tunes after the operations its policy picks (the new layers small against the old);
    # the estimate asks the same policy on a dry run of the first candidate, not N * log2(N) times.
    caplog.set_level(logging.DEBUG)
    config = base_config(tmp_path, optimization="compression", delta=50.0,
                         bsd={"ab_pattern": "", "cp_rank_estimator": 2, "tucker_rank_estimator": 2},
                         retune={"loop_params": {"epochs": 1}, "kwargs": {"threshold": 0.9}})
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run() is not None
    said = debug_lines(caplog, "tarvelo.plans.decompose_search_plan")
    (line,) = [m for m in said if m.startswith("BSD estimation adding fine tuning")]
    estimated = int(re.search(r"\((\d+) per candidate\)", line).group(1))
    made = [m for m in debug_lines(caplog, "tarvelo.core.kestrix.retune") if m.startswith("Fine tuning on")]
    # the one candidate of the run is the one the estimate counted
    assert estimated == len(made) >= 1
    assert line.startswith("BSD estimation adding fine tuning: 1 fine tuning epochs, ")


def seconds_of(text):
    """'0:01:02' -> 62."""
    h, m, s = (int(v) for v in text.split(":"))
    return h * 3600 + m * 60 + s


def search_ends(monkeypatch, cls):
    """The times each search of plan class `cls` ended (its table to its best's final training)."""
    ended, run = [], cls.run

    def timed(self, *args, **kwargs):
        try:
            return run(self, *args, **kwargs)
        finally:
            ended.append(time.time())

    monkeypatch.setattr(cls, "run", timed)
    return ended


@pytest.fixture
def estimates(monkeypatch):
    """The pruning searches' estimates as the composer gets them: (steps, seconds, the plan's course)."""
    made = []
    estimate = psp._PruneSearchPlan.estimate_execution

    def recorded(self):
        steps, seconds = estimate(self)
        made.append((steps, seconds, tuple(self.estimated_course)))
        return steps, seconds

    monkeypatch.setattr(psp._PruneSearchPlan, "estimate_execution", recorded)
    return made


def test_the_estimate_of_a_latency_search_counts_the_timing_of_each_step(tmp_path, data, monkeypatch, estimates):
    # each timing of the best against a candidate made half a second slower: every step pays it
    measure = TorchFramework.measure_latency

    def slow(self, *args, **kwargs):
        time.sleep(0.5)
        return measure(self, *args, **kwargs)

    monkeypatch.setattr(TorchFramework, "measure_latency", slow)
    config = base_config(tmp_path, optimization="latency", delta=50.0, bspu={"steps": 2})
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run() is not None
    ((steps, seconds, (usual, finals, training, *_)),) = estimates
    # besides its trainings (the candidates', then the finals), the estimate holds a timing per step
    assert usual == steps == 2
    assert seconds - finals - usual * training >= steps * 0.5


def test_a_search_past_its_estimate_says_so_with_the_time_its_steps_measured(tmp_path, data, monkeypatch, caplog):
    # the estimate expects one step of a few milliseconds; the search makes two, each training half a
    # second longer than its estimate. The run's clocks are the test's: a microsecond a reading, and the
    # half second of each training, so that the lines do not hang on how busy the machine is.
    caplog.set_level(logging.INFO)
    train, clock = InternalTrainer.train, [time.perf_counter()]

    def tick():
        clock[0] += 1e-6
        return clock[0]

    def slow(self, model, *args, **kwargs):
        clock[0] += 0.5
        return train(self, model, *args, **kwargs)

    monkeypatch.setattr(time, "perf_counter", tick)
    monkeypatch.setattr(time, "monotonic", tick)
    monkeypatch.setattr(TorchFramework, "measure_latency", timed_by_size)  # the closing table's, by no clock
    monkeypatch.setattr(InternalTrainer, "train", slow)
    monkeypatch.setattr(InternalTrainer, "time_train", lambda self, model: 1e-3)
    estimate = psp._PruneSearchPlan.estimate_execution

    def one_step(self):
        steps, seconds = estimate(self)
        self.estimated_course = (1.0, *self.estimated_course[1:])
        return steps, seconds

    monkeypatch.setattr(psp._PruneSearchPlan, "estimate_execution", one_step)
    config = base_config(tmp_path, optimization="latency", delta=50.0, bspu={"steps": 2, "latency_runtime": None})
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run() is not None
    lines = [m for m in caplog.messages if re.match(r"Step \d", m) and "pruning" not in m]
    assert lines[0] == "Step 1 of an estimated 1 (up to 2), under a second left"
    # past it: this step's training and the final trainings, at the half second each that the first took
    past = re.fullmatch(r"Step 2, past the estimated 1 \(up to 2\), about (\S+) left", lines[1])
    assert past and 1 <= seconds_of(past.group(1)) <= 4


def test_the_time_left_counts_the_remaking_of_a_candidate_in_its_step_not_in_the_final_trainings(
        tmp_path, data, monkeypatch, caplog):
    # remaking each candidate for its training takes a second more; its training does not, nor will the
    # final trainings, which remake nothing
    import tarvelo.plans.decompose_search_plan as dsp
    caplog.set_level(logging.DEBUG)

    class SlowRemake(dsp.Decomposer):
        def decompose(self, model, *args, **kwargs):
            if not self.dryrun:
                time.sleep(1.0)
            return super().decompose(model, *args, **kwargs)

    def parameters(native, split, device=None):  # every candidate, smaller, falls below the target
        return {"accuracy": float(sum(p.numel() for p in native.parameters()))}

    monkeypatch.setattr(dsp, "Decomposer", SlowRemake)
    config = base_config(tmp_path, optimization="compression", delta=0.0,
                         bsd={"ab_pattern": "b", "cp_rank_estimator": 2, "tucker_rank_estimator": 2})
    config["full_trainer"]["eval_func"] = parameters
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run() is not None
    said = [m for m in debug_lines(caplog, "tarvelo.composer") if m.startswith("Time left at step")]
    measured = [re.search(r"(\d+) trained in ([\d.]+) s \(([\d.]+) s training\), second best (\w+)", m).groups()
                for m in said]
    assert len(measured) >= 2 and measured[0][0] == "0"
    for trained, steps, training, second in measured[1:]:
        # each step trained counts its remaking, its training (which the finals are scaled by) does not
        assert float(steps) - float(training) >= 0.9 * int(trained) and second == "held"


class TrainingCost(nn.Module):
    """A small CNN whose training batches take a time set by its channel counts, as a larger network's
    would: ``seconds`` at its own width, less once pruned (a convolution's work goes with its input and
    output channels). Its evaluation and its exports cost what its layers cost; so the search's own work
    (building, timing and judging candidates) is measured as it is."""

    def __init__(self, seconds):
        super().__init__()
        torch.manual_seed(0)
        self.seconds = seconds
        self.conv1, self.conv2 = nn.Conv2d(1, 16, 3, padding=1), nn.Conv2d(16, 32, 3, padding=1)
        self.head = nn.Linear(32, 2)

    def forward(self, x):
        if self.training and torch.is_grad_enabled() and not isinstance(x, torch.fx.Proxy):
            time.sleep(self.seconds * self.conv1.out_channels * self.conv2.out_channels / (16 * 32))
        x = torch.relu(self.conv2(torch.relu(self.conv1(x))))
        return self.head(x.mean(dim=(2, 3)))


def test_the_estimate_of_a_latency_search_on_a_small_cnn_is_within_3x_of_the_search(tmp_path, monkeypatch,
                                                                                    estimates, caplog):
    # The trainings of the search are its candidates' (pruned) and its best's: timing the reference's
    # epoch and counting every probe trained made this estimate 3.5-4.5x the search.
    caplog.set_level(logging.INFO)
    ended = search_ends(monkeypatch, psp.BspUniformPlan)
    # Each candidate is timed against its best, and found faster, as a larger model's would be: on one
    # this small the timings' noise would drop some untrained, and the search's length with them.
    monkeypatch.setattr(psp, "clearly_faster", lambda candidate, best: True)
    data = {"train": synthetic(64, 0, size=16), "test": synthetic(32, 1, size=16)}
    config = base_config(tmp_path, optimization="latency", delta=20.0, bspu={"steps": 3})
    config["full_trainer"]["epochs"] = 2
    assert Job(TorchFramework(batch_size=16), data, TrainingCost(0.25), config).run() is not None
    ((steps, seconds, course),) = estimates
    started = next(r.created for r in caplog.records if r.getMessage() == "Phase 1")
    (ended,) = ended
    search = ended - started
    assert 1 / 3 <= seconds / search <= 3, (seconds, search, course)
    # the first step's line says the time left by the estimate, within the same bound
    first = next(r for r in caplog.records if r.getMessage().startswith("Step 1 of an estimated"))
    left = seconds_of(re.search(r"about (\S+) left", first.getMessage()).group(1))
    assert 1 / 3 <= max(left, 0.5) / (ended - first.created) <= 3, (first.getMessage(), ended - first.created)


def test_up_to_counts_each_probes_prune_export_and_timing(tmp_path, data, monkeypatch, caplog):
    # Each probe prunes, writes its candidate's onnx file and times it before any training: on a short
    # search those cost as much as the trainings, and the longest run ("up to") must hold them all.
    import tarvelo_torch.latency as latency
    caplog.set_level(logging.INFO)
    write, step = latency.write_timed_onnx, psp.BspUniformPlan._plan_step

    def slow_write(*args, **kwargs):
        time.sleep(0.3)
        return write(*args, **kwargs)

    def slow_step(self, *args, **kwargs):
        time.sleep(0.2)
        return step(self, *args, **kwargs)

    monkeypatch.setattr(latency, "write_timed_onnx", slow_write)
    monkeypatch.setattr(psp.BspUniformPlan, "_plan_step", slow_step)
    monkeypatch.setattr(psp, "clearly_faster", lambda candidate, best: True)
    longest, ended = [], search_ends(monkeypatch, psp.BspUniformPlan)
    estimate = psp.BspUniformPlan.estimate_execution

    def recorded(self):
        made = estimate(self)
        longest.append(self.estimated_longest)
        return made

    monkeypatch.setattr(psp.BspUniformPlan, "estimate_execution", recorded)
    config = base_config(tmp_path, optimization="latency", delta=50.0, bspu={"steps": 3})
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run() is not None
    started = next(r.created for r in caplog.records if r.getMessage() == "Phase 1")
    probes = [m for m in caplog.messages if re.match(r"Step \d of an estimated", m)]
    (longest,), (ended,) = longest, ended
    # every probe pays 0.5 s before its training: the search's probes alone take that much, and "up to"
    # holds them, however busy the machine
    assert len(probes) >= 2 and ended - started >= 0.5 * len(probes)
    assert longest >= 0.5 * len(probes), (longest, len(probes))
    # and the search's own work, timed while the machine may have been less busy than during the
    # search: within a margin that a loaded machine keeps
    assert ended - started <= 2 * longest, (ended - started, longest)
    # and the table's "up to" is that figure rounded up, never below it
    (table,) = [m for m in caplog.messages if "Estimated exploration time" in m]
    shown = seconds_of(re.search(r"Estimated exploration time \|.*, up to (\S+) \|", table).group(1))
    assert longest <= shown < longest + 1, (table, longest)


def deep_cnn(layers=10):
    torch.manual_seed(0)
    body = [m for _ in range(layers) for m in (nn.Conv2d(8, 8, 3, padding=1), nn.ReLU())]
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), *body, nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(8, 2))


def test_a_search_whose_candidates_keep_failing_takes_steps_its_table_and_lines_said_it_could(tmp_path, data,
                                                                                           caplog):
    # A high-capacity "a" search probes a sixth of the way into what is left: while its candidates fail
    # it walks up through the layers, many more steps than its usual run, which the table and the step
    # lines say besides the usual count.
    caplog.set_level(logging.INFO)

    def parameters(native, split, device=None):  # every candidate, smaller, falls below the target
        return {"accuracy": float(sum(p.numel() for p in native.parameters()))}

    config = base_config(tmp_path, optimization="compression", delta=0.0,
                         bsd={"ab_pattern": "a", "cp_rank_estimator": 2, "tucker_rank_estimator": 2})
    config["full_trainer"]["eval_func"] = parameters
    assert Job(TorchFramework(batch_size=16), data, deep_cnn(), config).run() is not None
    (table,) = [m for m in caplog.messages if "Estimated steps" in m]
    usual, most = (int(v) for v in re.search(r"Estimated steps \|\s+(\d+), up to (\d+) \|", table).groups())
    usual_time, most_time = re.search(r"Estimated exploration time \|\s+(\S+) \(d, hh:mm:ss\)(?:, under a second)?, up to (\S+) \|",
                                      table).groups()
    assert seconds_of(most_time) >= seconds_of(usual_time)
    lines = [m for m in caplog.messages if re.match(r"Step \d+", m)]
    # the search went past its usual run, never past the most it said
    assert usual < len(lines) <= most, (table, lines)
    for step, line in enumerate(lines, 1):
        said = f"of an estimated {usual} (up to {most})" if step <= usual else f", past the estimated {usual} (up to {most})"
        assert line.startswith(f"Step {step}{' ' if step <= usual else ''}{said}"), line


class Shuffled(nn.Module):
    """Each convolution's channels shuffled by a fixed group count: no channel of them can be pruned."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.c1, self.c2 = nn.Conv2d(1, 8, 3, padding=1), nn.Conv2d(8, 8, 3, padding=1)
        self.head = nn.Linear(8, 2)

    @staticmethod
    def shuffle(x):
        b, c, h, w = x.shape
        return x.reshape(b, 2, c // 2, h, w).transpose(1, 2).reshape(b, c, h, w)

    def forward(self, x):
        x = self.shuffle(torch.relu(self.c1(x)))
        x = self.shuffle(torch.relu(self.c2(x)))
        return self.head(x.mean((2, 3)))


def test_a_search_whose_first_candidate_prunes_nothing_expects_to_train_none(tmp_path, data, caplog, estimates):
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="latency", delta=50.0, bspu={"steps": 5})
    assert Job(TorchFramework(batch_size=16), data, Shuffled(), config).run() is not None
    said = [r.getMessage() for r in caplog.records]
    assert any(m.startswith("No candidate of the bspu search was kept") for m in said)
    assert not any(m.startswith("Step ") for m in said)
    ((steps, _, (usual, *_)),) = estimates
    # its usual course trains no candidate (the one training counted stands for the reference
    # architecture's to convergence, which follows); the longest still trains every probe
    assert usual == 1.0
    assert steps == 5
    assert any("Estimated steps |" in m and "1, up to 5" in m for m in said)


def test_up_to_and_the_time_left_count_each_trained_candidates_factorizations(tmp_path, data, monkeypatch, caplog):
    # A trained candidate is built again with its real factorizations (its dry run only sized it), here
    # 0.2 s each, as a large model's take longer than its trainings: the estimate prices them from a few
    # it times, and the table's "up to" and the first step line's time left hold them.
    import tarvelo.plans.decompose_search_plan as dsp
    from tarvelo.core.kestrix.primitives import _primitives as P
    caplog.set_level(logging.INFO)
    calls = []
    for name in ("partial_tucker", "parafac", "partial_svd"):
        def slow(*args, _real=getattr(P, name), **kwargs):
            calls.append(name)
            time.sleep(0.2)
            return _real(*args, **kwargs)

        monkeypatch.setattr(P, name, slow)
    made, ended = [], search_ends(monkeypatch, dsp.DecomposeSearchPlan)
    estimate = dsp.DecomposeSearchPlan.estimate_execution

    def recorded(self):
        before = len(calls)
        steps, seconds = estimate(self)
        made.append((seconds, self.estimated_longest, len(calls) - before))
        return steps, seconds

    monkeypatch.setattr(dsp.DecomposeSearchPlan, "estimate_execution", recorded)
    config = base_config(tmp_path, optimization="compression", delta=50.0,
                         bsd={"ab_pattern": "b", "cp_rank_estimator": 2, "tucker_rank_estimator": 2})
    assert Job(TorchFramework(batch_size=16), data, deep_cnn(), config).run() is not None
    ((seconds, longest, timed_calls),), (ended,) = made, ended
    started = next(r.created for r in caplog.records if r.getMessage() == "Phase 1")
    search = ended - started
    # its ten convolutions were factorized for each trained candidate
    factorized = len(calls) - timed_calls
    assert factorized >= 10 and search >= 0.2 * factorized
    # "up to" holds every factorization the search made, 0.2 s each at the least however busy the
    # machine (without them it said a second against the search's seven)...
    assert longest >= 0.2 * factorized, (longest, factorized)
    # ... and the search's own work, timed while the machine may have been less busy than during the
    # search: within a margin that a loaded machine keeps
    assert search <= 2 * longest, (search, longest)
    assert 1 / 3 <= seconds / search <= 3, (seconds, search)
    first = next(r for r in caplog.records if r.getMessage().startswith("Step 1 of an estimated"))
    left = seconds_of(re.search(r"about (\S+) left", first.getMessage()).group(1))
    assert 1 / 3 <= max(left, 0.5) / (ended - first.created) <= 3, (first.getMessage(), ended - first.created)
    # the estimate timed one factorization of each kind (Tucker, CP), not one per layer
    assert timed_calls == 2
