"""A whole "latency" run: channel counts on the vector-width grid, candidates and verdict judged by the
latency of each model in the runtime it is timed in, and the closing table's latency rows."""
import logging
import re

import pytest
import torch
from torch import nn

from tarvelo.job import Job
from tarvelo_torch import TorchFramework

from reshaped_models import GroupedShuffle, ShuffleNet, TokenEncoder
from run_helpers import base_config, timing_by_size

GRID = {1, 2, 4, 8} | set(range(16, 129, 16))


def wide_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 96, 3, padding=1), nn.BatchNorm2d(96), nn.ReLU(),
                         nn.Conv2d(96, 96, 3, padding=1), nn.BatchNorm2d(96), nn.ReLU(),
                         nn.Conv2d(96, 96, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(96, 2))


def test_latency_run_prunes_on_the_grid_and_reports_measured_latency(tmp_path, data, caplog, monkeypatch):
    from tarvelo_torch import latency

    caplog.set_level(logging.INFO)
    caplog.set_level(logging.DEBUG, logger="tarvelo.plans.prune_search_plan")
    # Each model runs in onnxruntime as it would be timed, its time its size: by the clock, a busy machine
    # may find no candidate measurably faster, and the run prunes nothing.
    monkeypatch.setattr(latency, "measure_latency", timing_by_size(latency.measure_latency))
    config = base_config(tmp_path, optimization="latency", delta=50.0, vector_width=16, bspu={"steps": 2})
    out = Job(TorchFramework(batch_size=16), data, wide_cnn(), config).run()
    convs = [m for m in out.modules() if isinstance(m, nn.Conv2d)]
    assert all(c.out_channels in GRID for c in convs) and convs[1].out_channels < 96
    text = caplog.text
    rows = {runtime: re.search(rf"Latency {runtime}, 1 thread \(ms, batch 32\) +([\d.]+) ± ([\d.]+) +([\d.]+) ± ([\d.]+)",
                               text) for runtime in ("torch", "onnxruntime")}
    assert all(rows.values())
    ref, ref_spread, opt, opt_spread = map(float, rows["onnxruntime"].groups())
    # the verdict follows the onnxruntime figures, beyond their spread
    assert ("successfully optimized" in text) is (ref - opt > ref_spread + opt_spread)
    # the search judged its candidates in onnxruntime, where the model is exported to run
    assert "Latency in onnxruntime (median, spread): best" in text


class Differences(nn.Module):
    """Reads the differences of neighbouring pixels, which the tracing exporter cannot write and
    torch.export can."""

    def __init__(self):
        super().__init__()
        self.body = wide_cnn()

    def forward(self, x):
        return self.body(torch.diff(x, dim=-1))


def test_a_model_only_the_fallback_exporter_writes_is_timed_in_onnxruntime(tmp_path, data, caplog):
    caplog.set_level(logging.INFO)
    caplog.set_level(logging.DEBUG, logger="tarvelo.plans.prune_search_plan")
    config = base_config(tmp_path, optimization="latency", delta=50.0, vector_width=16, bspu={"steps": 1})
    Job(TorchFramework(batch_size=16), data, Differences(), config).run(dryrun=True)

    text = caplog.text
    assert "could not be measured" not in text and "measuring in the native runtime instead" not in text
    assert re.search(r"Latency onnxruntime, 1 thread \(ms, batch 32\) +[\d.]+ ± [\d.]+ +[\d.]+ ± [\d.]+", text)
    assert "Latency in onnxruntime (median, spread): best" in text


def test_an_adaptor_that_cannot_time_in_turns_gets_the_profilers_figure(tmp_path, data, caplog):
    from tarvelo.framework import Framework

    from run_helpers import tiny_cnn

    class NoTiming(TorchFramework):
        measure_latency = Framework.measure_latency

    caplog.set_level(logging.INFO)
    Job(NoTiming(batch_size=16), data, tiny_cnn(), base_config(tmp_path, optimization="latency")).run(dryrun=True)
    assert re.search(r"Latency \(ms, batch 32\) +[\d.]+ +[\d.]+", caplog.text)
    assert "Latency torch" not in caplog.text


@pytest.mark.parametrize("make, kept, pruned", [
    # Shuffled groups: the convolutions joined into a shuffle keep their channels, the others are searched.
    (lambda: ShuffleNet(cin=1, classes=2), ["stage.0.left.2", "stage.1.branch.5", "stage.2.branch.5"],
     ["stem.0", "last.0"]),
    # Heads of a fixed size: the query, key and value projections keep their heads whole.
    (lambda: TokenEncoder(), ["attention.query", "attention.key", "attention.value"], ["ff.0"]),
])
def test_latency_run_over_reshaped_channels_ends_with_a_model_naming_each_layer_it_kept(tmp_path, data, caplog,
                                                                                       make, kept, pruned):
    caplog.set_level(logging.INFO)
    torch.manual_seed(0)
    native = make()
    widths = {path: native.get_submodule(path).weight.shape[0] for path in kept + pruned}
    # judged by the metric alone: timings of networks this small cannot tell candidates apart
    config = base_config(tmp_path, optimization="latency", delta=30.0,
                         bspu={"steps": 1, "low_ratio": 0.5, "latency_runtime": None})
    out = Job(TorchFramework(batch_size=16), data, native, config).run()
    assert isinstance(out, nn.Module) and out(data["test"].tensors[0][:4]).shape == (4, 2)
    assert all(out.get_submodule(path).weight.shape[0] == widths[path] for path in kept)
    assert any(out.get_submodule(path).weight.shape[0] < widths[path] for path in pruned)
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Prune refused: ")]
    assert len(lines) == len(set(lines))
    for path in kept:
        assert sum(f" {path}: its channels reach " in line for line in lines) == 1


def test_each_refused_prune_is_named_once_in_the_run_and_logged_at_every_candidate(tmp_path, data, caplog):
    caplog.set_level(logging.INFO)
    caplog.set_level(logging.DEBUG, logger="tarvelo.plans.prune_search_plan")
    config = base_config(tmp_path, optimization="latency", delta=50.0, bspu={"steps": 2, "latency_runtime": None},
                         export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    assert Job(TorchFramework(batch_size=16), data, GroupedShuffle(), config).run() is not None
    said = [r.getMessage().removeprefix("Prune refused: ") for r in caplog.records
            if r.levelno >= logging.INFO and r.getMessage().startswith("Prune refused: ")]
    assert [line.partition(": ")[0] for line in said] == ["Convolution2D c2", "Convolution2D c4"]
    # the cause in the model, not the library's failure
    assert said[0].startswith("Convolution2D c2: its channels reach the grouped convolution 'c3' (Conv2d, 4 groups")
    # the convolution before the grouped one is refused with each candidate's own channel counts
    again = [m.removeprefix("Prune refused again: ") for m in caplog.messages if m.startswith("Prune refused again: ")]
    assert any(m.startswith("Convolution2D c2: ") and m != said[0] for m in again)


class BiasedTokens(nn.Module):
    """The image's rows as tokens, attended with a learned bias per pair of positions (a relative
    position table) added to the scores: torch.export writes it for inference, and fails to with
    autograd on, as a run's judgement leaves it."""

    def __init__(self, width=16, heads=2, tokens=8):
        super().__init__()
        torch.manual_seed(0)
        self.heads = heads
        self.embed = nn.Linear(8, width)
        self.qkv = nn.Linear(width, 3 * width)
        self.table = nn.Parameter(0.1 * torch.randn(tokens * tokens, heads))
        self.classifier = nn.Linear(width, 2)

    def forward(self, x):
        x = self.embed(x.squeeze(1))
        b, t, d = x.shape
        q, k, v = (p.view(b, t, self.heads, -1).transpose(1, 2) for p in self.qkv(x).chunk(3, -1))
        bias = self.table.view(t, t, -1).permute(2, 0, 1).contiguous().unsqueeze(0)
        y = torch.nn.functional.scaled_dot_product_attention(q, k, v, attn_mask=bias)
        return self.classifier(y.transpose(1, 2).reshape(b, t, d).mean(1))


def flat_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Flatten(), nn.Linear(8 * 8 * 8, 2))


ONNX_ROW = r"Latency onnxruntime, 1 thread \(ms, batch 32\) +[\d.]+ ± [\d.]+ +[\d.]+ ± [\d.]+"


@pytest.mark.parametrize("make, layer, options, exported", [
    # written by torch.export, as the exports are: timed on the file they would be
    (BiasedTokens, {"qkv": {"operator": "svd"}}, {"dynamo": True}, True),
    # a Linear layer after a flatten takes 8x8 only: the optimized model's export fails at 12x12
    (flat_cnn, {"0": {"operator": "l1cprune", "params": {"ratio": 0.5}}}, {"resolutions": [12]}, False),
], ids=["exported-model-timed", "no-file-no-row"])
def test_the_onnxruntime_row_is_there_exactly_when_the_optimized_model_has_an_onnx_file(tmp_path, data, caplog,
                                                                                       make, layer, options,
                                                                                       exported):
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="custom", custom_compression={"layers": layer})
    config["export"]["kwargs"].update(options)
    Job(TorchFramework(batch_size=16), data, make(), config).run(dryrun=True)

    text = caplog.text
    assert (tmp_path / "opt_model.onnx").exists() is exported
    assert ("Exporting the optimized model failed" in text) is not exported
    assert bool(re.search(ONNX_ROW, text)) is exported
    assert ("Latency in onnxruntime could not be measured" in text) is not exported


def test_ctrl_c_while_the_verdict_is_timed_stops_the_run(tmp_path, data, caplog):
    from run_helpers import tiny_cnn

    class Interrupted(TorchFramework):
        def measure_latency(self, *args, **kwargs):
            raise KeyboardInterrupt

    caplog.set_level(logging.INFO)
    with pytest.raises(SystemExit):
        Job(Interrupted(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run(dryrun=True)
    assert "could not be measured" not in caplog.text and not (tmp_path / "opt_model.onnx").exists()


class Residual(nn.Module):
    """Two blocks adding their output to their input: every convolution writing into the sum is pruned
    together with the others, by whichever of them the search cuts first."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(1, 32, 3, padding=1)
        self.a1, self.a2 = nn.Conv2d(32, 32, 3, padding=1), nn.Conv2d(32, 32, 3, padding=1)
        self.b1, self.b2 = nn.Conv2d(32, 32, 3, padding=1), nn.Conv2d(32, 32, 3, padding=1)
        self.head = nn.Linear(32, 2)

    def forward(self, x):
        x = torch.relu(self.stem(x))
        x = torch.relu(x + self.a2(torch.relu(self.a1(x))))
        x = torch.relu(x + self.b2(torch.relu(self.b1(x))))
        return self.head(x.mean(dim=(2, 3)))


def test_a_layer_pruned_with_the_layers_tied_to_it_is_not_said_to_be_refused(tmp_path, data, caplog):
    caplog.set_level(logging.INFO)
    torch.manual_seed(0)
    config = base_config(tmp_path, optimization="latency", delta=50.0,
                         bspu={"steps": 1, "low_ratio": 0.5, "latency_runtime": None})
    out = Job(TorchFramework(batch_size=16), data, Residual(), config).run()
    tied = ["stem", "a2", "b2"]
    assert all(out.get_submodule(path).weight.shape[0] < 32 for path in tied)
    refused = [m for m in caplog.messages if m.startswith("Prune refused: ")]
    assert not any(f" {path}: " in line for line in refused for path in tied), refused
    # The model's ends are not pruned, but the stem writes the stream the blocks are pruned with and the
    # head reads it: the line naming them says so rather than that they are kept as they are.
    ends = [m for m in caplog.messages if m.startswith("The model's first and last layers")]
    assert ends == ["The model's first and last layers are not pruned: 'stem' (Conv2d 3x3) and 'head' (Linear); a "
                    "channel they share with a pruned layer (a residual stream, the features a head reads) is cut "
                    "with it, and the model's inputs and outputs keep theirs"]
    assert out.head.in_features < 32 and out.head.out_features == 2 and out.stem.in_channels == 1


def stepped_cnn():
    """Two 32-channel convolutions: on a grid of 16, ratios 0.3 to 0.6 all keep 16 channels, 0.2 keeps 32."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(),
                         nn.Conv2d(32, 32, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(32, 2))


def search_lines(caplog):
    """The console's lines of the search: its steps (without the time left), the candidates it did not
    train, its summary."""
    return [re.sub(r"^(Step \d+)( of an|, past the) estimated .*", r"\1", r.getMessage()) for r in caplog.records
            if r.levelno == 25 and r.name.startswith("tarvelo.plans.") and not r.getMessage().startswith("Final")]


# The metric is the share of weights kept, so the verdicts do not hang on training: ratios
# 0.2 ... 0.8 give the networks of 32 (the reference), 16 (0.3 to 0.6) and 8 channels (0.7, 0.8).
@pytest.mark.parametrize("delta, lines", [
    # 16 channels meet the target, 8 do not: 0.6 is the network of step 1
    (75.0, ["Step 1", "Step 2",
            "Candidate at ratio 0.60: the same network as step 1 (ratio 0.50), which met the target: its verdict "
            "stands, not trained again"]),
    # 16 channels fall below: 0.3 is the network of step 1, 0.2 the reference's own
    (5.0, ["Step 1",
           "Candidate at ratio 0.30: the same network as step 1 (ratio 0.50), which fell below the target (34.25 "
           "against 95): its verdict stands, not trained again",
           "Candidate at ratio 0.20: the same network as the reference: not trained, it cannot be smaller or faster "
           "than the reference",
           "No candidate of the bspu search was kept: 1 trained and below the target, 1 the network of one below "
           "the target, 1 the network the search started from; a lower 'bspu.multiple' allows finer channel "
           "counts; the trainings may have diverged, the best of them ending at 34.25, under half the reference's "
           "100: a lower learning rate ('full_trainer.optimizer' is Adam at 0.01) trains more steadily; else a "
           "larger 'delta' allows a larger metric drop"]),
], ids=["met-before", "below-before-then-the-reference"])
def test_a_latency_search_trains_each_network_once_and_a_rerun_reads_them_from_the_cache(tmp_path, data, caplog,
                                                                                        cache, delta, lines):
    native = stepped_cnn()
    size = sum(p.numel() for p in native.parameters())

    def kept_share(net, split, device=None):
        return 100.0 * sum(p.numel() for p in net.parameters()) / size

    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="latency", delta=delta, vector_width=16,
                         bspu={"steps": 3, "latency_runtime": None},
                         export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    Job(TorchFramework(batch_size=16), data, native, config, eval_func=kept_share).run()
    assert search_lines(caplog) == lines

    # run again on its cache: the steps trained are read back, the repeats still take their verdicts
    caplog.clear()
    cache.clear()
    Job(TorchFramework(batch_size=16), data, stepped_cnn(), config, eval_func=kept_share).run()
    restored = [f"{line} restored from the cache" if line.startswith("Step ") else line for line in lines]
    assert search_lines(caplog) == restored
    steps = [found for name, found in cache if name == "bspu_checkpoint"]
    assert steps and all(steps)


def test_a_latency_search_exports_each_network_it_times_once(tmp_path, data, caplog, monkeypatch):
    """The best is timed again beside every candidate: on the file written when it was a candidate,
    even where no session is kept between measurements (a large model's); and the closing measurement
    times the reference and the optimized model on the files the search wrote for their networks,
    though the models it holds are other copies (the run's reference, the best trained to convergence)."""
    import tarvelo_torch.latency as L
    from tarvelo_torch.model import native_fingerprint

    exported = []
    original = L.write_timed_onnx

    def network(native):
        return native_fingerprint(native), tuple((k, tuple(t.shape)) for k, t in native.state_dict().items())

    monkeypatch.setattr(L, "write_timed_onnx",
                        lambda native, *args: exported.append(network(native)) or original(native, *args))
    monkeypatch.setattr(L, "_SESSIONS", type(L._SESSIONS)())
    monkeypatch.setattr(L, "_TIMED_FILES", {})
    monkeypatch.setattr(L, "_KEPT_SESSION_BYTES", 0)
    caplog.set_level(logging.INFO)
    caplog.set_level(logging.DEBUG, logger="tarvelo.plans.prune_search_plan")
    config = base_config(tmp_path, optimization="latency", delta=50.0, vector_width=16, bspu={"steps": 3})
    reference = wide_cnn()
    optimized = Job(TorchFramework(batch_size=16), data, reference, config).run()
    timings = caplog.text.count("Latency in onnxruntime (median, spread): best")
    assert timings >= 2  # the best of a later step was timed at an earlier one
    assert any("Latency onnxruntime" in m for m in caplog.messages)  # the closing measurement timed both
    # every network is written once: the search's pairs (its best, each candidate) and the closing
    # measurement's models, whose networks the search timed
    assert len(exported) == len(set(exported)) >= 2
    assert {network(reference), network(optimized)} <= set(exported)


def test_the_closing_measurement_and_exports_write_one_model_at_a_time(tmp_path, data, monkeypatch):
    """What an export of a large model builds (torch.export's graphs, and the onnx graph over the weights
    the exporter makes of them, which refer to each other) is freed before the next export starts,
    whenever the interpreter's own collection would have come."""
    import gc
    import weakref

    import tarvelo.core.tools as tools

    monkeypatch.setattr(tools, "RELEASE_BYTES", 1)  # the test's model stands for a large one
    programs, starts = [], []
    original = torch.export.export

    def export(*args, **kwargs):
        starts.append([ref() is not None for ref in programs])
        program = original(*args, **kwargs)
        programs.append(weakref.ref(program.graph_module))
        return program

    monkeypatch.setattr(torch.export, "export", export)
    config = base_config(tmp_path, optimization="custom",
                         custom_compression={"layers": {"2": {"operator": "l1cprune", "params": {"ratio": 0.5}}}})
    config["export"]["kwargs"]["dynamo"] = True
    was_enabled = gc.isenabled()
    gc.disable()  # the worst case: no collection comes between two exports by itself
    try:
        Job(TorchFramework(batch_size=16), data, stepped_cnn(), config).run(dryrun=True)
    finally:
        if was_enabled:
            gc.enable()
    # the closing measurement's files (reference, optimized model) and the run's two onnx files
    assert len(starts) >= 4 and (tmp_path / "opt_model.onnx").exists()
    assert not any(any(alive) for alive in starts), starts


class ScaledByItsSize(nn.Module):
    """A CNN whose forward makes a tensor of its input's size: the tracing exporter doubts its trace
    (a constant taken from a shape), torch.export writes it, as with most transformers."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.body = nn.Sequential(nn.Conv2d(1, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, 32, 3, padding=1), nn.ReLU())
        self.head = nn.Linear(32, 2)

    def forward(self, x):
        return self.head((self.body(x) / torch.tensor(x.shape[-1] ** 0.5)).mean(dim=(2, 3)))


def test_a_network_torch_export_writes_has_each_file_written_once(tmp_path, data, monkeypatch):
    # The reference's file shows which exporter writes the network: the candidates timed, the best and
    # the second best go straight to it (every file once), not through the tracer's refusal each time.
    import tarvelo_torch.export as E
    files, exporters = [], []
    write_onnx, onnx_export = E.write_onnx, torch.onnx.export

    def counted_file(native, inputs, path, *args, **kwargs):
        files.append(path)
        return write_onnx(native, inputs, path, *args, **kwargs)

    def counted_export(*args, **kwargs):
        exporters.append(kwargs["dynamo"])
        return onnx_export(*args, **kwargs)

    monkeypatch.setattr(E, "write_onnx", counted_file)
    monkeypatch.setattr(torch.onnx, "export", counted_export)
    config = base_config(tmp_path, optimization="latency", delta=50.0, vector_width=16, bspu={"steps": 2})
    assert Job(TorchFramework(batch_size=16), data, ScaledByItsSize(), config).run() is not None
    assert len(files) >= 4  # the reference's, a candidate timed, the optimized model's and more
    assert exporters == [False] + [True] * len(files)


class RecordWithNone(nn.Module):
    """Returns its logits in a record beside a loss left at None, as a library's models do without labels."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.l1, self.l2, self.l3 = nn.Linear(64, 32), nn.Linear(32, 32), nn.Linear(32, 2)

    def forward(self, x):
        return {"loss": None, "logits": self.l3(torch.relu(self.l2(torch.relu(self.l1(x.flatten(1))))))}


def record_accuracy(native_model, data_split, device=None):
    with torch.no_grad():
        right = [(native_model(x.to(device))["logits"].argmax(1) == y.to(device)).float() for x, y in data_split]
    return 100.0 * float(torch.cat(right).mean())


class RecordLoss:
    def __call__(self, native_model, batch, device):
        x, y = batch
        return nn.functional.cross_entropy(native_model(x.to(device))["logits"], y.to(device))


def test_a_model_returning_a_record_with_an_empty_field_is_pruned(tmp_path, data, caplog):
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="latency", target=0, bspu={"steps": 1, "latency_runtime": None},
                         export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    del config["delta"]
    out = Job(TorchFramework(batch_size=16), data, RecordWithNone(), config, eval_func=record_accuracy,
              loss_function_cls=RecordLoss).run(dryrun=True)
    assert out is not None and out.l2.out_features < 32 and out.l3.in_features == out.l2.out_features
    assert not [m for m in caplog.messages if m.startswith("Prune refused")]
