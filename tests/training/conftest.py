import logging

import pytest

import tarvelo.training.training as training


@pytest.fixture
def log_lines(caplog):
    """Messages of one module at one level, in order."""
    caplog.set_level(logging.DEBUG)

    def lines(module, level=logging.DEBUG):
        return [r.getMessage() for r in caplog.records if r.name == module and r.levelno == level]

    return lines


@pytest.fixture
def fresh_source(monkeypatch):
    """A fresh process-wide training source for the test; the real one is put back afterwards."""
    training._TrainingSource.destroy()
    source = training._TrainingSource.instance()
    monkeypatch.setattr(training, "training_source", source)
    yield source
    training._TrainingSource.destroy()


class FakeCoreTrainer:
    """Records what the trainers ask of the engine loop's trainer."""

    def __init__(self, data_splits, framework, loop_test=False, **params):
        self.data_splits, self.framework, self.loop_test = data_splits, framework, loop_test
        self.params = dict(params)
        self.calls = []

    def make_and_loop(self, model, with_eval=True):
        self.calls.append(("loop", model, with_eval, dict(self.params)))
        return ("trained", model)

    def make_and_time_loop_iteration(self, model, nb_batch=5):
        self.calls.append(("time", model, nb_batch))
        return 0.25

    def duplicate(self, **overrides):
        twin = FakeCoreTrainer(self.data_splits, self.framework, self.loop_test, **self.params)
        for key, value in overrides.items():
            if key == "loop_test":
                twin.loop_test = value
            else:
                twin.params[key] = value
        twin.calls = self.calls  # one shared journal to see which trainer ran
        twin.origin = self
        return twin


@pytest.fixture
def core(monkeypatch):
    monkeypatch.setattr(training, "CoreTrainer", FakeCoreTrainer, raising=False)
    return FakeCoreTrainer
