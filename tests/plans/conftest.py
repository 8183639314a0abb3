import logging

import pytest

import tarvelo.plans.plan as plan_module
import tarvelo.training.training as training


# The models here are tiny: one thread runs them fastest, and a busy machine does not stall the
# profiler's timed passes.


@pytest.fixture
def log_lines(caplog):
    caplog.set_level(logging.DEBUG)

    def lines(module="tarvelo.plans.plan", level=logging.DEBUG):
        return [r.getMessage() for r in caplog.records if r.name == module and r.levelno == level]

    return lines


@pytest.fixture(autouse=True)
def engine_source_and_empty_slot(monkeypatch):
    training._TrainingSource.destroy()
    monkeypatch.setattr(training, "training_source", training._TrainingSource.instance())
    monkeypatch.setattr(plan_module, "_preparation_slot", None)
    monkeypatch.delenv("TARVELO_CACHE", raising=False)
    yield
    training._TrainingSource.destroy()
