"""A target no model can meet is decided from the reference's metric, before the reference is profiled
or anything is exported."""
import logging
import os
import re

import pytest
import torch
from torch import nn

from tarvelo.job import Job
from tarvelo_torch import TorchFramework

from run_helpers import base_config, tiny_cnn


def fraction_metric(native_model, data_split, device=None):
    return 0.979


def zero_metric(native_model, data_split, device=None):
    return 0.0


@pytest.mark.parametrize("settings,eval_func,message,fraction", [
    ({"delta": 500.0}, None, "Computed target is negative and there is therefore nothing to optimize. Please provide "
                             "a lower delta. (test accuracy=", False),
    ({"delta": 2}, fraction_metric, "Please provide a lower delta. (test accuracy=0.979000, delta=2.000000, "
                                    "target=-1.021000) The metric looks like a fraction (the reference's is 0.979, "
                                    "between 0 and 1) and 'delta' is in the metric's own units: a drop of 2 points "
                                    "of a percentage is a 'delta' of 0.02 here.", True),
    ({"delta": 1.0}, fraction_metric, "a drop of 1 point of a percentage is a 'delta' of 0.01 here.", True),
    # a metric of 0 says nothing of its scale: every delta above 0 is too large for it
    ({"delta": 1}, zero_metric, "Please provide a lower delta. (test accuracy=0.000000, delta=1.000000, "
                                "target=-1.000000)", False),
    ({"target": 1000.0}, None, "The configured 'target' 1000 is above the reference model's accuracy", False),
])
def test_an_unreachable_target_stops_the_run_before_any_export(data, tmp_path, caplog, settings, eval_func, message,
                                                               fraction):
    root = tmp_path / "exports"
    root.mkdir()
    config = base_config(root)
    del config["delta"]
    config.update(settings)
    caplog.set_level(logging.DEBUG)
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), config, eval_func=eval_func).run() is None

    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and message in errors[0]
    assert ("looks like a fraction" in errors[0]) is fraction
    assert os.listdir(root) == []
    assert not any(r.getMessage().startswith(("Reference Model", "Target ")) for r in caplog.records)


def negated_error(native_model, data_split, device=None):
    """A greater-is-better metric below zero: the mean cross-entropy, negated."""
    with torch.no_grad():
        total = [(nn.functional.cross_entropy(native_model(x), y, reduction="sum").item(), len(y)) for x, y in data_split]
    return -sum(t for t, _ in total) / sum(n for _, n in total)


@pytest.mark.parametrize("settings", [{"delta": 0.5}, {"delta": 0.5, "delta_tol": 0.5}])
def test_a_metric_below_zero_searches_with_its_target_below_the_reference(data, tmp_path, caplog, settings):
    config = base_config(tmp_path)
    config.update(settings)
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), config, eval_func=negated_error).run() is not None

    (line,) = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Target ")]
    target, reference = (float(v) for v in re.match(r"Target accuracy (\S+): reference (\S+) - delta", line).groups())
    assert reference < 0 and target == pytest.approx(reference - 0.5 * (1 + settings.get("delta_tol", 0)), abs=1e-4)
