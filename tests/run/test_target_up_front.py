"""A target no model can meet is decided from the reference's metric, before the reference is profiled
or anything is exported."""
import logging
import os

import pytest

from tarvelo.job import Job
from tarvelo_torch import TorchFramework

from run_helpers import base_config, synthetic, tiny_cnn


def fraction_metric(native_model, data_split, device=None):
    return 0.979


@pytest.mark.parametrize("settings,eval_func,message,fraction", [
    ({"delta": 500.0}, None, "Computed target is negative and there is therefore nothing to optimize. Please provide "
                             "a lower delta. (test accuracy=", False),
    ({"delta": 2}, fraction_metric, "Please provide a lower delta. (test accuracy=0.979000, delta=2.000000, "
                                    "target=-1.021000) The metric looks like a fraction (the reference's is 0.979, "
                                    "between 0 and 1) and 'delta' is in the metric's own units: a drop of 2 points "
                                    "of a percentage is a 'delta' of 0.02 here.", True),
    ({"target": 1000.0}, None, "The configured 'target' 1000.0 is above the reference model's accuracy", False),
])
def test_an_unreachable_target_stops_the_run_before_any_export(tmp_path, caplog, settings, eval_func, message,
                                                               fraction):
    root = tmp_path / "exports"
    root.mkdir()
    config = base_config(root)
    del config["delta"]
    config.update(settings)
    caplog.set_level(logging.DEBUG)
    data = {"train": synthetic(48, 0), "test": synthetic(24, 1)}
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), config, eval_func=eval_func).run() is None

    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and message in errors[0]
    assert ("looks like a fraction" in errors[0]) is fraction
    assert os.listdir(root) == []
    assert not any(r.getMessage().startswith(("Reference Model", "Target ")) for r in caplog.records)
