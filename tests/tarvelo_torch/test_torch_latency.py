import pickle
import time

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from tarvelo.core.speed import clearly_faster
from tarvelo_torch.latency import measure_latency
from tarvelo_torch.training import TeacherOutputs, TorchKnowledgeDistillation


def small():
    return nn.Sequential(nn.Conv2d(3, 4, 1), nn.Flatten(), nn.Linear(4 * 16 * 16, 4))


def large():
    return nn.Sequential(nn.Conv2d(3, 128, 3, padding=1), nn.ReLU(), nn.Conv2d(128, 128, 3, padding=1),
                         nn.Flatten(), nn.Linear(128 * 16 * 16, 4))


# On the machine's clock: a model of a thousand times the work measures slower, however busy the machine (the
# two are timed in turns). Whether the figures tell them apart beyond their spread depends on how much other
# work preempts the rounds: judged on a clock the test moves, below.
@pytest.mark.parametrize("runtime", ["native", "onnxruntime"])
def test_a_much_larger_model_measures_slower(runtime):
    a, b = small().train(), large().eval()
    threads = torch.get_num_threads()
    fast, slow = measure_latency([a, b], torch.randn(2, 3, 16, 16), runtime, rounds=5, repeats=3)
    assert 0 < fast.median < slow.median and fast.spread >= 0 and slow.spread >= 0
    # the callers' settings are left as they were
    assert a.training and not b.training and torch.get_num_threads() == threads


class Takes(nn.Module):
    """A forward that moves the test's clock by the next of its `seconds`."""

    def __init__(self, clock, seconds):
        super().__init__()
        self.clock, self.seconds = clock, list(seconds)

    def forward(self, x):
        self.clock[0] += self.seconds.pop(0)
        return x


def test_a_stalled_round_leaves_a_slower_model_clearly_slower(monkeypatch):
    # Five rounds of one pass each; one pass of each model stalls 50 ms, as other work preempting it does.
    clock = [0.0]
    monkeypatch.setattr(time, "perf_counter", lambda: clock[0])
    fast = Takes(clock, [1e-3, 1e-3, 51e-3, 1e-3, 1.2e-3])
    slow = Takes(clock, [3e-3, 53e-3, 3e-3, 3.2e-3, 3e-3])
    measured_fast, measured_slow = measure_latency([fast, slow], torch.zeros(1), rounds=5, repeats=1, warmup=0)
    assert measured_fast == pytest.approx((1e-3, 0.1e-3)) and measured_slow == pytest.approx((3e-3, 0.1e-3))
    assert clearly_faster(measured_fast, measured_slow) and not clearly_faster(measured_slow, measured_fast)


class Recorder(nn.Module):
    def __init__(self, tag, log):
        super().__init__()
        self.tag, self.log = tag, log

    def forward(self, x):
        self.log.append(self.tag)
        return x


def test_models_are_timed_in_turns_after_warm_up():
    log = []
    measure_latency([Recorder("a", log), Recorder("b", log)], torch.zeros(1), rounds=3, repeats=2, warmup=1)
    assert "".join(log) == "a" "b" + "aabb" "bbaa" "aabb"


def test_in_a_multi_process_run_only_the_master_measures(monkeypatch):
    from tarvelo.framework.distributed import HorovodManager
    from tarvelo_torch import TorchForwardPass, TorchFramework

    sent, log = [], []

    class Child:
        is_master_node = False

        def broadcast_from_master(self, obj, name):
            sent.append(obj)
            return [(0.5, 0.1), (0.25, 0.1)]

    monkeypatch.setattr(HorovodManager, "_HorovodManager__current_horovod_manager", Child())
    splits = {"train": type("Split", (), {"forward_pass": TorchForwardPass(input_shape=(3,))})()}
    models = [type("Model", (), {"native_model": Recorder(tag, log)})() for tag in "ab"]
    assert TorchFramework().measure_latency(models, splits, 4) == [(0.5, 0.1), (0.25, 0.1)]
    assert sent == [None] and log == []  # the child waited for the master's figures


def test_a_slow_model_is_measured_within_the_time_budget():
    log = []

    class Slow(Recorder):
        def forward(self, x):
            time.sleep(0.01)
            return super().forward(x)

    figures = measure_latency([Slow("a", log)], torch.zeros(1), rounds=50, repeats=1, warmup=0, budget_seconds=0.02)
    assert len(log) == 3 and figures[0].median >= 0.01  # three rounds, then the budget is spent


def test_an_architecture_measured_again_is_exported_once(monkeypatch):
    import tarvelo_torch.latency as L

    exported = []
    original = L.write_timed_onnx
    monkeypatch.setattr(L, "write_timed_onnx", lambda native, *args: exported.append(native) or original(native, *args))
    monkeypatch.setattr(L, "_SESSIONS", type(L._SESSIONS)())
    best, candidate = small(), large()
    x = torch.randn(2, 3, 16, 16)
    measure_latency([best, candidate], x, "onnxruntime", rounds=1)
    # trained weights change no speed: the best of the next step is the candidate measured before
    with torch.no_grad():
        next(candidate.parameters()).add_(1.0)
    measure_latency([candidate, best], x, "onnxruntime", rounds=1)
    assert exported == [best, candidate]
    # a new input shape, a hook or another architecture make a new file
    measure_latency([best], torch.randn(3, 3, 16, 16), "onnxruntime", rounds=1)
    best.register_forward_hook(lambda module, args, out: out * 2)
    measure_latency([best], torch.randn(3, 3, 16, 16), "onnxruntime", rounds=1)
    wider = nn.Sequential(nn.Conv2d(3, 5, 1), nn.Flatten(), nn.Linear(5 * 16 * 16, 4))
    measure_latency([wider], x, "onnxruntime", rounds=1)
    assert exported == [best, candidate, best, best, wider] and len(L._SESSIONS) == 2
    # A quantized model's values (signedness, calibration) choose its exported form: any change of
    # its state is another file.
    from tarvelo_torch.quantization import LSQConv2d

    lsq = nn.Sequential(LSQConv2d(3, 8, 3, wbits=8, abits=8), nn.ReLU()).eval()
    lsq(x)
    measure_latency([lsq], x, "onnxruntime", rounds=1)
    with torch.no_grad():
        lsq[0].act_signed.fill_(0)
    measure_latency([lsq], x, "onnxruntime", rounds=1)
    assert exported[-2:] == [lsq, lsq]


def test_a_large_model_keeps_no_session_between_measurements_but_its_file(monkeypatch):
    """A kept session holds the model's weights through the next training: only small files keep one.
    The file stays on disk while its model lives, so measuring the model again exports nothing."""
    import gc
    import os
    import weakref

    import tarvelo_torch.latency as L

    exported, sessions = [], []
    original, original_session = L.write_timed_onnx, L.ort_session
    monkeypatch.setattr(L, "write_timed_onnx", lambda native, *args: exported.append(native) or original(native, *args))
    monkeypatch.setattr(L, "ort_session", lambda *a, **k: sessions.append(original_session(*a, **k)) or sessions[-1])
    monkeypatch.setattr(L, "_SESSIONS", type(L._SESSIONS)())
    monkeypatch.setattr(L, "_TIMED_FILES", {})
    monkeypatch.setattr(L, "_KEPT_SESSION_BYTES", 200_000)  # small()'s file is 17 kB, large()'s 1.1 MB
    best, candidate = small(), large()
    x = torch.randn(2, 3, 16, 16)
    measure_latency([best, candidate], x, "onnxruntime", rounds=1)
    gone = weakref.ref(sessions[1])
    sessions.clear()
    assert gone() is None and [entry[0]() for entry in L._SESSIONS.values()] == [best]
    measure_latency([candidate, best], x, "onnxruntime", rounds=1)
    assert exported == [best, candidate] and len(sessions) == 1  # a session on the file written before
    files = [held.path for held in L._TIMED_FILES.values()]
    assert len(files) == 2 and all(os.path.isfile(path) for path in files)
    del candidate, exported[1]
    gc.collect()
    owners = [[ref() for ref in held.owners] for held in L._TIMED_FILES.values()]
    assert owners == [[best]] and not os.path.exists(os.path.dirname(files[1]))
    # two small files over the budget together: the older goes
    monkeypatch.setattr(L, "_KEPT_SESSION_BYTES", 25_000)
    other = small()
    measure_latency([other], x, "onnxruntime", rounds=1)
    assert [entry[0]() for entry in L._SESSIONS.values()] == [other]


def test_copies_of_one_lineage_share_the_file_of_their_network_even_after_its_first_owner_is_gone(monkeypatch):
    """A run's closing measurement times other copies than the search did (the reference rather than the
    search's copy of it, the best trained to convergence rather than the candidate timed): copies that
    carry the reference's lineage are one network to time. A file whose copies are all gone waits for
    the next measurement; one that does not time its network removes it."""
    import copy
    import gc
    import os

    import tarvelo_torch.latency as L

    exported = []
    original = L.write_timed_onnx
    # counted without holding the models, whose going is what the test is about
    monkeypatch.setattr(L, "write_timed_onnx", lambda native, *args: exported.append(1) or original(native, *args))
    monkeypatch.setattr(L, "_SESSIONS", type(L._SESSIONS)())
    monkeypatch.setattr(L, "_TIMED_FILES", {})
    monkeypatch.setattr(L, "_KEPT_SESSION_BYTES", 0)
    x = torch.randn(2, 3, 16, 16)
    reference, candidate = small(), large()
    measure_latency([reference, candidate], x, "onnxruntime", rounds=1, lineages=["run", "run"])
    (path,) = [held.path for held in L._TIMED_FILES.values() if held.owners[0]() is candidate]
    trained = copy.deepcopy(candidate)  # the best, trained since
    with torch.no_grad():
        next(trained.parameters()).add_(1.0)
    del candidate
    gc.collect()
    assert os.path.isfile(path)  # no measurement since
    measure_latency([copy.deepcopy(reference), trained], x, "onnxruntime", rounds=1, lineages=["run", "run"])
    assert len(exported) == 2 and os.path.isfile(path)
    # another lineage, or none, is another network to time; the files nobody holds go at the next measurement
    del trained
    gc.collect()
    measure_latency([small()], x, "onnxruntime", rounds=1, lineages=["other run"])
    measure_latency([reference], x, "onnxruntime", rounds=1)
    assert len(exported) == 4 and not os.path.exists(path)


def test_every_file_is_written_before_any_session_is_made(monkeypatch):
    """A session holds about 1.2 times its model's weights and an export three times them while it
    writes: an export made while another model's session is held adds the two at the peak."""
    import tarvelo_torch.latency as L

    calls = []
    original, original_session = L.write_timed_onnx, L.ort_session
    monkeypatch.setattr(L, "write_timed_onnx",
                        lambda native, *args: calls.append(("write", native)) or original(native, *args))
    monkeypatch.setattr(L, "ort_session", lambda path, **k: calls.append(("session", path)) or original_session(path, **k))
    monkeypatch.setattr(L, "_SESSIONS", type(L._SESSIONS)())
    monkeypatch.setattr(L, "_KEPT_SESSION_BYTES", 0)  # nothing kept: both models are written each time
    best, candidate = small(), large()
    figures = measure_latency([best, candidate], torch.randn(2, 3, 16, 16), "onnxruntime", rounds=1)
    assert [kind for kind, _ in calls] == ["write", "write", "session", "session"]
    assert [native for _, native in calls[:2]] == [best, candidate] and len(figures) == 2
    assert all(figure.median > 0 for figure in figures)


def test_a_session_serves_only_the_model_object_it_was_made_for(monkeypatch):
    import gc

    import tarvelo_torch.latency as L

    class Repeat(nn.Module):
        """Its speed depends on a setting the architecture's fingerprint does not see (a dict)."""

        def __init__(self, times):
            super().__init__()
            self.conv, self.setting = nn.Conv2d(3, 3, 1), {"times": times}

        def forward(self, x):
            for _ in range(self.setting["times"]):
                x = self.conv(x)
            return x

    exported = []
    original = L.write_timed_onnx
    monkeypatch.setattr(L, "write_timed_onnx", lambda native, *args: exported.append(native) or original(native, *args))
    monkeypatch.setattr(L, "_SESSIONS", type(L._SESSIONS)())
    x = torch.randn(1, 3, 8, 8)
    one, many = Repeat(1), Repeat(30)
    measure_latency([one], x, "onnxruntime", rounds=1)
    measure_latency([many], x, "onnxruntime", rounds=1)
    assert exported == [one, many]
    # A model that is gone takes its session with it.
    exported.clear()
    del many
    gc.collect()
    assert len(L._SESSIONS) == 1


def test_bad_measurement_settings():
    with pytest.raises(ValueError, match="unknown latency runtime 'tflite'"):
        measure_latency([small()], torch.zeros(1, 3, 16, 16), "tflite")
    with pytest.raises(ValueError, match="at least one round"):
        measure_latency([small()], torch.zeros(1, 3, 16, 16), rounds=0)


# ---------------------------------------------------------------- the distillation teacher
class Counting(nn.Module):
    """A teacher that counts its forwards; `mix` makes a sample's output depend on its batch."""

    def __init__(self, mix=False):
        super().__init__()
        torch.manual_seed(0)
        self.linear, self.mix, self.calls = nn.Linear(6, 3), mix, 0

    def forward(self, x):
        self.calls += 1
        out = self.linear(x)
        return out - out.mean(0) if self.mix else out


def epochs(loss, data, count, shuffle_seed=0):
    student = nn.Linear(6, 3)
    values = []
    generator = torch.Generator().manual_seed(shuffle_seed)
    for _ in range(count):
        order = torch.randperm(len(data), generator=generator)
        for batch in order.split(4):
            values.append(loss(student, (data[batch], batch % 3), "cpu")["__loss__"].item())
    return values


def kd(teacher):
    return TorchKnowledgeDistillation(type("Ref", (), {"native_model": teacher})(), "cpu")


def test_teacher_runs_once_per_sample_across_shuffled_epochs():
    data = torch.randn(16, 6)
    teacher = Counting()
    loss = kd(teacher)
    cached = epochs(loss, data, 3)
    assert teacher.calls == 4 + 1  # the first epoch, then one batch run again to check the store
    uncached = kd(Counting())
    uncached._teacher_outputs = TeacherOutputs()
    uncached._teacher_outputs.enabled = False
    assert cached == pytest.approx(epochs(uncached, data, 3), rel=1e-5)
    assert "_teacher_outputs" not in pickle.loads(pickle.dumps(loss)).__dict__
    epochs(kd(teacher), data, 1)  # a new loss of the same teacher (the next candidate) shares the store
    assert teacher.calls == 5


def test_a_changed_teacher_is_asked_again():
    data = torch.randn(8, 6)
    teacher = Counting()
    loss = kd(teacher)
    epochs(loss, data, 2)
    with torch.no_grad():
        teacher.linear.weight.add_(1.0)
    calls = teacher.calls
    epochs(loss, data, 1)
    assert teacher.calls == calls + 2


def test_batch_dependent_teacher_is_never_served_from_memory():
    data = torch.randn(16, 6)
    teacher = Counting(mix=True)
    loss = kd(teacher)
    values = epochs(loss, data, 3)
    assert teacher.calls == 12 and not loss._teacher_outputs.enabled
    reference = kd(Counting(mix=True))
    reference._teacher_outputs = TeacherOutputs()
    reference._teacher_outputs.enabled = False
    assert values == pytest.approx(epochs(reference, data, 3), rel=1e-5)


def test_samples_that_never_repeat_switch_the_store_off():
    store = TeacherOutputs(max_bytes=3 * 4 * 10)
    teacher = Counting()
    for _ in range(5):
        out = store(teacher, torch.randn(4, 6))
        assert out.shape == (4, 3) and not out.is_inference()
    assert not store.enabled and store.rows == {}
    F.mse_loss(out, torch.zeros(4, 3))  # usable by an autograd graph


def test_onnxruntime_times_an_lsq_model_in_its_exported_form(tmp_path):
    import onnx

    from tarvelo_torch.latency import write_timed_onnx
    from tarvelo_torch.quantization import LSQConv2d

    torch.manual_seed(0)
    net = nn.Sequential(LSQConv2d(3, 8, 3, wbits=8, abits=8), nn.ReLU()).eval()
    x = torch.randn(2, 3, 6, 6)
    net(x)  # the activation step is taken from the first batch, as after training
    write_timed_onnx(net, x, str(tmp_path / "timed.onnx"))
    ops = [node.op_type for node in onnx.load(str(tmp_path / "timed.onnx")).graph.node]
    # The deployed file holds quantize/dequantize pairs, not the training-time rounding arithmetic.
    assert ops.count("QuantizeLinear") == ops.count("DequantizeLinear") == 2


@pytest.mark.parametrize("config, dynamo, opset", [
    ({}, [False], None),
    ({"onnx_dynamo": True, "export": {"format": "onnx", "kwargs": {"opset_version": 18}}}, [True], 18),
], ids=["default", "callers-settings"])
def test_onnxruntime_times_the_file_the_run_s_exporter_settings_write(monkeypatch, config, dynamo, opset):
    import tarvelo_torch.latency as L
    from tarvelo_torch import TorchForwardPass, TorchFramework

    calls, real_export = [], torch.onnx.export
    monkeypatch.setattr(torch.onnx, "export", lambda *args, **kwargs: calls.append(kwargs) or real_export(*args, **kwargs))
    monkeypatch.setattr(L, "_SESSIONS", type(L._SESSIONS)())
    framework = TorchFramework()
    framework.initialize(config)
    splits = {"train": type("Split", (), {"forward_pass": TorchForwardPass(input_shape=(3, 16, 16))})()}
    model = type("Model", (), {"native_model": small()})()
    framework.measure_latency([model], splits, 2, "onnxruntime", rounds=1)
    assert [kwargs["dynamo"] for kwargs in calls] == dynamo
    assert all(kwargs.get("opset_version") == opset for kwargs in calls)


class BiasedAttention(nn.Module):
    """Self-attention with a learned bias per pair of positions (a relative position table) added to
    its scores: torch.export writes it for inference, and fails to decompose what it records with
    autograd on."""

    def __init__(self, width=16, heads=2, tokens=5):
        super().__init__()
        torch.manual_seed(0)
        self.heads = heads
        self.qkv = nn.Linear(width, 3 * width)
        self.table = nn.Parameter(torch.randn(tokens * tokens, heads))
        self.out = nn.Linear(width, width)

    def forward(self, x):
        b, t, d = x.shape
        q, k, v = (p.view(b, t, self.heads, -1).transpose(1, 2) for p in self.qkv(x).chunk(3, -1))
        bias = self.table.view(t, t, -1).permute(2, 0, 1).contiguous().unsqueeze(0)
        y = F.scaled_dot_product_attention(q, k, v, attn_mask=bias)
        return self.out(y.transpose(1, 2).reshape(b, t, d))


def test_the_timed_file_is_written_as_the_export_whatever_the_callers_autograd_mode(monkeypatch):
    import tarvelo_torch.latency as L

    monkeypatch.setattr(L, "_SESSIONS", type(L._SESSIONS)())
    with torch.enable_grad():  # as a run's judgement calls it
        (timed,) = measure_latency([BiasedAttention()], torch.randn(2, 5, 16), "onnxruntime", rounds=1,
                                   export_options={"dynamo": True})
    assert timed.median > 0


def test_a_model_whose_export_fails_its_checks_is_not_timed_in_onnxruntime(monkeypatch):
    import tarvelo_torch.latency as L

    monkeypatch.setattr(L, "_SESSIONS", type(L._SESSIONS)())
    # A Linear layer after a flatten takes 16x16 inputs only: the export checks each extra resolution asked for.
    with pytest.raises(RuntimeError, match="onnx file timed for latency could not be written"):
        measure_latency([small()], torch.randn(2, 3, 16, 16), "onnxruntime", rounds=1,
                        export_options={"resolutions": [12]})


def test_a_file_of_a_fixed_batch_size_is_timed_at_the_batch_size_timed(monkeypatch):
    import tarvelo_torch.latency as L

    monkeypatch.setattr(L, "_SESSIONS", type(L._SESSIONS)())
    # The caller's own dynamic axes, none of them: the export's file takes its traced batch only.
    (timed,) = measure_latency([small()], torch.randn(5, 3, 16, 16), "onnxruntime", rounds=1,
                               export_options={"dynamic_axes": {}})
    assert timed.median > 0
