"""The comparison benchmark: the pieces whose mistakes would skew its figures, and a tiny end-to-end run."""
import copy
import json
import os
import sys
import types

import numpy as np
import pytest
import torch
import torch.nn.functional as F
from torch import nn
from torch.utils.data import TensorDataset

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "bench")
sys.path.insert(0, os.path.abspath(BENCH))

from compare import models as M  # noqa: E402
from compare import run_others as O  # noqa: E402
from shared_helpers import torch_threads  # noqa: E402


@pytest.fixture(autouse=True)
def two_threads():
    with torch_threads(2):
        yield


@pytest.mark.parametrize("shape,rank", [((64, 96), 5), ((96, 64), 12), ((40, 40), 1)])
def test_evbmf_finds_the_rank_under_noise(shape, rank):
    rng = np.random.RandomState(0)
    signal = rng.randn(shape[0], rank) @ rng.randn(rank, shape[1]) * 3
    assert O.evbmf_rank(signal + 0.1 * rng.randn(*shape)) == rank


def low_rank_conv(cin, cout, r_in, r_out, **kw):
    conv = nn.Conv2d(cin, cout, 3, **kw)
    core = torch.randn(r_out, r_in, 3, 3)
    u_out, u_in = torch.linalg.qr(torch.randn(cout, r_out))[0], torch.linalg.qr(torch.randn(cin, r_in))[0]
    with torch.no_grad():
        conv.weight.copy_(torch.einsum("abij,oa,cb->ocij", core, u_out, u_in))
    return conv


def test_tucker2_of_a_low_rank_conv_keeps_its_function_and_geometry():
    torch.manual_seed(0)
    conv = low_rank_conv(32, 24, 4, 6, stride=2, padding=1, bias=True)
    factorized = O.tucker2(conv)
    assert [tuple(m.weight.shape) for m in factorized] == [(4, 32, 1, 1), (6, 4, 3, 3), (24, 6, 1, 1)]
    x = torch.randn(2, 32, 9, 9)
    torch.testing.assert_close(factorized(x), conv(x), atol=1e-4, rtol=1e-4)


def test_tucker2_leaves_a_conv_it_cannot_shrink(monkeypatch):
    monkeypatch.setattr(O, "evbmf_rank", lambda matrix: min(matrix.shape))  # full ranks kept
    assert O.tucker2(nn.Conv2d(8, 8, 3)) is None  # three layers would outweigh the one


def test_decompose_replaces_only_dense_spatial_convs():
    torch.manual_seed(0)
    model = nn.Sequential(low_rank_conv(1, 16, 1, 4, padding=1), low_rank_conv(16, 32, 4, 4, padding=1),
                          nn.Conv2d(32, 32, 3, padding=1, groups=32), nn.Conv2d(32, 32, 1))
    decomposed = O.decompose(model)
    assert [type(m) for m in decomposed] == [nn.Conv2d, nn.Sequential, nn.Conv2d, nn.Conv2d]
    assert type(model[1]) is nn.Conv2d  # the reference is left untouched
    x = torch.randn(1, 1, 8, 8)
    torch.testing.assert_close(decomposed(x), model(x), atol=1e-3, rtol=1e-3)


def test_macs_and_parameters_count_by_hand():
    model = nn.Sequential(nn.Conv2d(1, 4, 3, padding=1), nn.BatchNorm2d(4),
                          nn.Conv2d(4, 4, 3, padding=1, stride=2, groups=4, bias=False),
                          nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(4, 10))
    assert M.macs(model, size=16) == 4 * 16 * 16 * 9 + 4 * 8 * 8 * 9 + 4 * 10
    assert M.parameters(model) == (4 * 9 + 4) + (4 + 4) + 4 * 9 + (40 + 10)
    assert M.weight_bytes(model, bits=8) == 36 + 16 + 36 + 40 + 40


def test_clock_counts_nested_calls_once_for_the_outer_category(monkeypatch):
    from compare import run_tarvelo
    from compare.run_tarvelo import Clock

    # A clock that moves only when the work runs: wall time on a loaded machine could make one lone
    # call outlast three.
    now = [0.0]
    monkeypatch.setattr(run_tarvelo.time, "perf_counter", lambda: now[0])

    def work():
        now[0] += 1.0

    clock = Clock()
    inner = clock.wrap("evaluation", work)
    outer = clock.wrap("training", lambda: [inner() for _ in range(3)])
    outer()
    inner()
    assert clock.depth == 0
    # The three nested evaluations went to training only.
    assert clock.spent["training"] == 3.0 and clock.spent["evaluation"] == 1.0


def tiny_data(n=40, seed=0):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(n, 1, M.IMAGE, M.IMAGE, generator=g)
    y = torch.randint(0, 10, (n,), generator=g)
    return {"train": TensorDataset(x, y), "test": TensorDataset(x[:16], y[:16])}


def tiny_net():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 4, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(4, 10))


@pytest.mark.parametrize("seed,epoch", [(0, 0), (0, 1), (2, 0)])
def test_every_tool_meets_the_batches_in_the_engines_order(seed, epoch):
    from tarvelo_torch.data import make_data_splits

    data = tiny_data()
    engine = make_data_splits(data["train"], batch_size=8, seed=seed)["train"].batches(epoch)
    ours = M.epoch_order(data["train"], epoch, seed, batch_size=8)
    for (x1, y1), (x2, y2) in zip(engine, ours, strict=True):
        torch.testing.assert_close(x1, x2)
        torch.testing.assert_close(y1, y2)


def test_distillation_loss_is_the_engines_default_loss():
    from tarvelo_torch.training import TorchKnowledgeDistillation

    teacher, student = tiny_net(), nn.Sequential(nn.Flatten(), nn.Linear(M.IMAGE * M.IMAGE, 10))
    x, y = tiny_data()["train"].tensors
    engine = TorchKnowledgeDistillation(types.SimpleNamespace(native_model=teacher), None)(student, (x, y), None)
    with torch.no_grad():
        taught = teacher(x)
    torch.testing.assert_close(M.distillation_loss(student(x), taught, y), engine["__loss__"])


@pytest.mark.parametrize("target,evaluations,kept", [(None, 3, 1), (65.0, 2, 1), (40.0, 1, 0)])
def test_finetune_keeps_the_best_epoch_and_stops_at_the_target(monkeypatch, target, evaluations, kept):
    scores, states = iter([50.0, 70.0, 60.0]), []

    def scripted(model, dataset):
        states.append(copy.deepcopy(model.state_dict()))
        return next(scores)

    monkeypatch.setattr(M, "accuracy", scripted)
    model = M.finetune(tiny_net(), tiny_data(), epochs=3, lr=0.01, seed=0, target=target)
    assert len(states) == evaluations
    for name, value in model.state_dict().items():
        torch.testing.assert_close(value, states[kept][name])


def test_finetune_by_distillation_needs_a_teacher_and_trains_the_student_only():
    data, teacher = tiny_data(), tiny_net()
    before = copy.deepcopy(teacher.state_dict())
    with pytest.raises(ValueError, match="teacher"):
        M.finetune(tiny_net(), data, epochs=1, lr=0.01, seed=0, loss="kd")
    student = nn.Sequential(nn.Flatten(), nn.Linear(M.IMAGE * M.IMAGE, 10))
    start = student[1].weight.detach().clone()
    M.finetune(student, data, epochs=1, lr=0.01, seed=0, loss="kd", teacher=teacher.eval())
    assert not torch.equal(student[1].weight, start)
    for name, value in teacher.state_dict().items():
        torch.testing.assert_close(value, before[name])


def test_best_peer_is_chosen_per_figure_among_peers_within_the_drop():
    from compare import report

    def run(tool, loss, metric, **figures):
        return {"model": "m", "seed": 0, "tool": tool, "loss": loss, "metric": metric, **figures}

    runs = [run("reference", None, 98.0, macs=1000),
            run("torch-pruning", "ce", 97.0, macs=100, latency_b1_x=0.5, search_s=10.0),
            run("tucker2-evbmf", "ce", 95.0, macs=50, latency_b1_x=0.2, search_s=1.0),  # over the drop of 2
            run("tucker2-evbmf", "kd", 96.5, macs=60, latency_b1_x=0.9, search_s=2.0),
            run("torch-pruning", "kd", 97.5, macs=120, latency_b1_x=0.4, search_s=8.0, export_s=0.0),
            run("nncf-int8", None, 98.0, macs=1000, weight_bytes=10)]
    rows = report.summary(runs)
    ce = report.best_peers(rows, "m", "ce", "tarvelo-latency", delta=2.0)
    assert ce["macs"] == (100, "torch-pruning") and ce["latency_b1_x"] == (0.5, "torch-pruning")
    kd = report.best_peers(rows, "m", "kd", "tarvelo-compression", delta=2.0)
    assert kd["macs"] == (60, "tucker2-evbmf") and kd["latency_b1_x"] == (0.4, "torch-pruning")
    assert kd["metric"] == (97.5, "torch-pruning") and kd["search_s"] == (2.0, "tucker2-evbmf")
    # The post-training peer has no loss variant: it stands for each.
    assert report.best_peers(rows, "m", "kd", "tarvelo-quantization", delta=2.0)["weight_bytes"] == (10, "nncf-int8")


def test_tiny_run_writes_table_plot_and_figures(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("nncf")
    import compare_tools

    tools = "tarvelo-latency,torch-pruning,tucker2-evbmf,nncf-int8"
    runs, meta = compare_tools.main(["--models", "residual", "--tools", tools, "--losses", "ce", "--seeds", "1",
                                     "--subset", "64", "--epochs", "1", "--ref-epochs", "1", "--search-steps", "1",
                                     "--latency-runs", "4", "--job-export", "native", "--out", str(tmp_path)])
    assert [r.get("error") for r in runs] == [None] * 5
    saved = json.loads((tmp_path / "results.json").read_text())
    assert [r["tool"] for r in saved["runs"]] == ["reference", "nncf-int8", "tarvelo-latency", "torch-pruning",
                                                   "tucker2-evbmf"]
    assert [r["loss"] for r in saved["runs"]] == [None, None, "ce", "ce", "ce"]
    table = (tmp_path / "results.md").read_text()
    for tool in tools.split(","):
        assert f"| residual | {'ce' if tool != 'nncf-int8' else '-'} | {tool} |" in table
    assert "| residual | ce | tarvelo-latency |" in table.split("best peer")[1]  # the ratio row
    assert (tmp_path / "compare_tools.png").stat().st_size > 1000
    for run in runs:
        assert run["macs"] > 0 and run["params"] > 0
        assert run["latency_b1_ms"] > 0 and run["latency_b64_ms"] > run["latency_b1_ms"]
    tarvelo, pruning, tucker = runs[2:]
    # The search time holds the exports; without them it is shorter.
    assert 0 < tarvelo["export_s"] < tarvelo["search_s"]
    # Trainings of one epoch each: the peers' epochs are their trainings; tarvelo trained at least one
    # epoch per training (its epoch-time estimates add a few steps).
    assert tucker["trainings"] == 2 and tucker["epochs_trained"] == 2
    assert pruning["trainings"] in (1, 2) and pruning["epochs_trained"] == pruning["trainings"]
    assert tarvelo["trainings"] >= 1 and tarvelo["epochs_trained"] >= tarvelo["trainings"]
    assert "| residual | ce | tarvelo-latency |" in table.split("per trained epoch")[1]


def test_without_matplotlib_the_tables_are_written_and_the_plot_skipped_in_one_line(tmp_path, monkeypatch, capsys):
    import compare_tools
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # not installed
    compare_tools.main(["--models", "residual", "--tools", "tucker2-evbmf", "--losses", "ce", "--seeds", "1",
                        "--subset", "64", "--epochs", "1", "--ref-epochs", "1", "--search-steps", "1",
                        "--latency-runs", "4", "--out", str(tmp_path)])
    lines = capsys.readouterr().out.splitlines()
    # said before any work, once
    assert lines[0].startswith("[bench] matplotlib is not installed: the tables are written, compare_tools.png is "
                               "not drawn")
    assert sum(line.startswith("[bench] matplotlib") for line in lines) == 1, lines
    assert (tmp_path / "results.md").exists() and (tmp_path / "results.json").exists()
    assert not (tmp_path / "compare_tools.png").exists()


@pytest.mark.parametrize("gate", ["teacher", "student"])
def test_gated_distillation_is_cross_entropy_where_the_judge_is_wrong(gate):
    torch.manual_seed(0)
    student, y = torch.randn(6, 10), torch.arange(6)
    teacher = torch.randn(6, 10)
    right = F.one_hot(y, 10).float() * 20
    wrong = F.one_hot((y + 1) % 10, 10).float() * 20
    judged = {"teacher": lambda logits: (student, logits), "student": lambda logits: (logits, teacher)}[gate]
    s, t = judged(wrong)
    torch.testing.assert_close(M.distillation_loss(s, t, y, gate=gate), F.cross_entropy(s, y))
    s, t = judged(right)
    torch.testing.assert_close(M.distillation_loss(s, t, y, gate=gate), M.distillation_loss(s, t, y))
