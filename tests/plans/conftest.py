import pytest
from shared_helpers import log_reader

import tarvelo.training.training as training


# The models here are tiny: one thread runs them fastest, and a busy machine does not stall the
# profiler's timed passes.


@pytest.fixture
def log_lines(caplog):
    return log_reader(caplog, "tarvelo.plans.plan")


@pytest.fixture(autouse=True)
def engine_source(monkeypatch):
    training._TrainingSource.destroy()
    monkeypatch.setattr(training, "training_source", training._TrainingSource.instance())
    monkeypatch.delenv("TARVELO_CACHE", raising=False)
    yield
    training._TrainingSource.destroy()
