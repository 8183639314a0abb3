"""The comparison benchmark: the pieces whose mistakes would skew its figures, and a tiny end-to-end run."""
import json
import os
import sys

import numpy as np
import pytest
import torch
from torch import nn

BENCH = os.path.join(os.path.dirname(__file__), "..", "..", "bench")
sys.path.insert(0, os.path.abspath(BENCH))

from compare import models as M  # noqa: E402
from compare import run_others as O  # noqa: E402


@pytest.fixture(autouse=True)
def two_threads():
    threads = torch.get_num_threads()
    torch.set_num_threads(2)
    yield
    torch.set_num_threads(threads)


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


def test_clock_counts_nested_calls_once_for_the_outer_category():
    from compare.run_tarvelo import Clock

    clock = Clock()
    inner = clock.wrap("evaluation", lambda: sum(range(10 ** 5)))
    outer = clock.wrap("training", lambda: [inner() for _ in range(3)])
    outer()
    inner()
    assert clock.spent["training"] > 0 and clock.spent["evaluation"] > 0
    assert clock.depth == 0
    # The three nested evaluations went to training only: one lone call cannot outweigh three.
    assert clock.spent["evaluation"] < clock.spent["training"]


def test_tiny_run_writes_table_plot_and_figures(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("nncf")
    import compare_tools

    tools = "tarvelo-latency,torch-pruning,tucker2-evbmf,nncf-int8"
    runs, meta = compare_tools.main(["--models", "resnet", "--tools", tools, "--seeds", "1", "--subset", "64",
                                     "--epochs", "1", "--ref-epochs", "1", "--search-steps", "1",
                                     "--latency-runs", "3", "--job-export", "native", "--out", str(tmp_path)])
    assert [r.get("error") for r in runs] == [None] * 5
    saved = json.loads((tmp_path / "results.json").read_text())
    assert [r["tool"] for r in saved["runs"]] == ["reference"] + tools.split(",")
    table = (tmp_path / "results.md").read_text()
    for tool in tools.split(","):
        assert f"| resnet | {tool} |" in table
    assert "| resnet | tarvelo-latency | torch-pruning |" in table  # the ratio row
    assert (tmp_path / "compare_tools.png").stat().st_size > 1000
    for run in runs:
        assert run["macs"] > 0 and run["latency_ms"] > 0 and run["params"] > 0
