"""A whole "latency" run: channel counts on the vector-width grid, candidates and verdict judged by
latency measured in turns, and the closing table's latency rows."""
import logging
import re

import torch
from torch import nn

from tarvelo.job import Job
from tarvelo_torch import TorchFramework

from run_helpers import base_config

GRID = {1, 2, 4, 8} | set(range(16, 129, 16))


def wide_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 96, 3, padding=1), nn.BatchNorm2d(96), nn.ReLU(),
                         nn.Conv2d(96, 96, 3, padding=1), nn.BatchNorm2d(96), nn.ReLU(),
                         nn.Conv2d(96, 96, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(96, 2))


def test_latency_run_prunes_on_the_grid_and_reports_measured_latency(tmp_path, data, caplog):
    caplog.set_level(logging.INFO)
    caplog.set_level(logging.DEBUG, logger="tarvelo.plans.prune_search_plan")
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


def test_an_adaptor_that_cannot_time_in_turns_gets_the_profilers_figure(tmp_path, data, caplog):
    from tarvelo.framework import Framework

    from run_helpers import tiny_cnn

    class NoTiming(TorchFramework):
        measure_latency = Framework.measure_latency

    caplog.set_level(logging.INFO)
    Job(NoTiming(batch_size=16), data, tiny_cnn(), base_config(tmp_path, optimization="latency")).run(dryrun=True)
    assert re.search(r"Latency \(ms, batch 32\) +[\d.]+ +[\d.]+", caplog.text)
    assert "Latency torch" not in caplog.text
