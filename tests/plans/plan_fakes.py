"""Stand-ins for the models, profilers and trainers the plan framework drives."""
from shared_helpers import BareFramework

# The adaptor of plans whose stand-in models and trainers ask it for nothing.
BARE = BareFramework()


class FakeProfiler:
    """A status that a test sets; computing it records the call and keeps the values."""

    def __init__(self, metric=None, size=None):
        self.status = {}
        if metric is not None:
            self.status.update(eval_metric=metric, model_size=size)
        self.computed = []

    def compute_status(self, key, batch_size=None, device=None, recompute=False):
        self.computed.append((key, batch_size, device))
        return self.status.get(key)

    def compare(self, other, **kwargs):
        self.compared = (other, kwargs)

    def compute_network_status(self, **kwargs):
        self.computed.append(kwargs)
        return dict(self.status)

    def status_get(self, key):
        return self.status.get(key)

    def status_to_dict(self):
        return dict(self.status)

    def load_from_dict(self, d):
        self.status = dict(d)


class FakeModel:
    """Enough of a model for the plan framework: a state, a hash, a profiler, clones."""

    def __init__(self, state=0, metric=None, size=None, name="m"):
        self.state, self.name = state, name
        self.profiler = FakeProfiler(metric, size)

    def checkpoint_hash(self):
        return f"h{self.state}"

    def dump_native_info(self):
        return {"state": self.state}

    def load_native_info(self, info):
        self.state = info["state"]
        return self

    def clone(self):
        twin = FakeModel(self.state, name=self.name)
        twin.profiler.status = dict(self.profiler.status)
        twin.cloned_from = self
        return twin

    def set_aside(self):
        copy = self.clone()
        return lambda: copy


class FakeTrainer:
    """Trains by moving the model to a new state with the metric the test planned."""

    def __init__(self, metrics=()):
        self.metrics = list(metrics)
        self.params = {"eval_target": 1}
        self.trained = []

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        self.trained.append((model, verbosity))
        out = model.clone()
        out.state = model.state + 100
        if self.metrics:
            out.profiler.status.update(eval_metric=self.metrics.pop(0), model_size=out.state)
        return out
