"""Tiny network, synthetic data and a small run configuration for whole runs."""
import hashlib
import types

import numpy as np
import torch
from torch import nn
from torch.utils.data import TensorDataset

from tarvelo_torch import TorchFramework


def synthetic(n, seed, size=8):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(n, 1, size, size, generator=g)
    return TensorDataset(x, (x.mean(dim=(1, 2, 3)) > 0).long())


def tiny_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(),
                         nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(8, 2))


class Restless(nn.Module):
    """A convolution whose forward changes in place, in either mode, what its module keeps below its
    attributes: a plain tensor, a dict inside a dict, a field of an object, a numpy array, a list inside
    a list, and the state of a generator of its own it draws noise from (which onnx cannot hold)."""

    def __init__(self, channels):
        super().__init__()
        self.conv = nn.Conv2d(channels, channels, 3, padding=1)
        self.seen = torch.zeros((), dtype=torch.long)
        self.stats = {"calls": {"n": 0}}
        self.record = types.SimpleNamespace(n=0)
        self.counts = np.zeros(1)
        self.history = [[0]]
        self.gen = torch.Generator().manual_seed(7)

    def forward(self, x):
        self.seen += 1
        self.stats["calls"]["n"] += 1
        self.record.n += 1
        self.counts += 1
        self.history[0][0] += 1
        return self.conv(x) + 0.0 * torch.rand((), generator=self.gen)

    def kept(self):
        """What the forward changes, as plain values."""
        return {"plain tensor": int(self.seen), "dict in a dict": self.stats["calls"]["n"],
                "field of an object": self.record.n, "numpy array": self.counts.tolist(),
                "list in a list": self.history[0][0],
                "generator": hashlib.sha256(self.gen.get_state().numpy().tobytes()).hexdigest()[:16]}


def restless_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), Restless(8), nn.ReLU(), nn.AdaptiveAvgPool2d(1),
                         nn.Flatten(), nn.Linear(8, 2)).eval()


def with_trained_statistics(native):
    """``native`` with batch-norm statistics a training would have left: distinct values, so that the
    channels a prune keeps can be told apart by them."""
    g = torch.Generator().manual_seed(3)
    for bn in (m for m in native.modules() if isinstance(m, nn.BatchNorm2d)):
        bn.running_mean.copy_(torch.randn(bn.num_features, generator=g))
        bn.running_var.copy_(torch.rand(bn.num_features, generator=g) + 0.5)
    return native


def base_config(root, **extra):
    config = {"delta": 5.0, "export": {"format": "onnx", "kwargs": {"root_path": str(root)}},
              "full_trainer": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 0.01}, "scheduler": None},
              "retune": {"loop_params": {"epochs": 1}}, "bspu": {"steps": 1},
              # the test networks are tiny: round channels and ranks finely, on any machine
              "vector_width": 2}
    config.update(extra)
    return config


def timed_by_size(self, models, data_splits, batch_size, runtime="native", rounds=9):
    """A stand-in for `TorchFramework.measure_latency`: a model's time is its size, so that a run's
    verdict does not hang on how busy the machine is."""
    return [(1e-9 * sum(p.numel() for p in m.native_model.parameters()), 1e-12) for m in models]


def timing_by_size(measure_latency):
    """A stand-in for `measure_latency` of `tarvelo_torch.latency`, the clock-bound part the adaptor's own
    `measure_latency` calls (the master alone, its figures handed to every process): each model still runs
    in the runtime asked for (exported to onnx and run there once), but its time is its size, so that a
    run's verdict does not hang on how busy the machine is. `calls` counts the measurements made in this
    process."""
    from tarvelo_torch.latency import Latency

    def sized(natives, inputs, runtime="native", rounds=9, **options):
        sized.calls += 1
        measure_latency(natives, inputs, runtime, rounds=1, repeats=1, warmup=0, **options)
        return [Latency(1e-9 * sum(p.numel() for p in native.parameters()), 1e-12) for native in natives]

    sized.calls = 0
    return sized


# Code run before a job script: the listing of a stopped run's files takes a second, as a large
# export's checksums or a loaded machine make it, so that signals after the first land in it.
SLOW_LISTING = """
import time
import tarvelo.conductor as conductor
_write = conductor.write_export_manifest
def write_export_manifest(root, job_id, models, state=None, complete=True):
    if not complete:
        time.sleep(1.0)
    return _write(root, job_id, models, state, complete)
conductor.write_export_manifest = write_export_manifest
"""


class RecordingFramework(TorchFramework):
    """Records how far a run got: configuration mistakes must stop it before the data is touched."""

    def __init__(self, batch_size=16):
        super().__init__(batch_size=batch_size)
        self.calls = []

    def initialize(self, config=None):
        self.calls.append("initialize")
        return super().initialize(config)

    def create_dl(self, native_data, forward_pass=None):
        self.calls.append("create_dl")
        return super().create_dl(native_data, forward_pass)


class DigitsNet(nn.Module):
    """conv1 -> conv2 -> conv3 -> fc1 -> fc2 on 8x8 digits-like images; ``c2`` is the second convolution's
    call, which the tests' subclasses route in the ways Python code does (a dict, a closure, a weak
    reference ...)."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv1 = nn.Conv2d(1, 16, 3, padding=1)
        self.conv2 = nn.Conv2d(16, 16, 3, padding=1)
        self.conv3 = nn.Conv2d(16, 16, 3, padding=1)
        self.fc1 = nn.Linear(16, 16)
        self.fc2 = nn.Linear(16, 2)

    def c2(self, x):
        return self.conv2(x)

    def forward(self, x):
        x = torch.relu(self.c2(torch.relu(self.conv1(x))))
        return self.fc2(torch.relu(self.fc1(torch.relu(self.conv3(x)).mean((2, 3)))))
