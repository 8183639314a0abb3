"""A search killed part-way resumes from the step cache without training finished steps again."""
import numpy as np
import pytest
import torch
from torch import nn

import tarvelo.plans.prune_search_plan as psp
from brenholt.profiler import ComputeEvalMetric
from tarvelo.plans.prune_search_plan import BsgPlan
from tarvelo.training import TrainerFactory
from tarvelo_torch import TorchFramework, TorchModel
from tarvelo_torch.data import tensor_split


def accuracy(native, split, device=None):
    native.eval()
    with torch.no_grad():
        hits = sum((native(x).argmax(1) == y).sum().item() for x, y in split)
    return {"accuracy": 100.0 * hits / split.dataset_size}


class Killed(Exception):
    pass


def build(ds):
    # The Tucker decomposition starts from random factors: a restarted run reproduces its steps
    # (and so finds them in the cache) only with the same seeds.
    torch.manual_seed(0)
    np.random.seed(0)
    net = nn.Sequential(nn.Conv2d(1, 4, 3, padding=1), nn.ReLU(), nn.Conv2d(4, 8, 3, padding=1), nn.ReLU(),
                        nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(), nn.Flatten(), nn.Linear(8 * 36, 3))
    model = TorchModel(net)
    model.enable_profiler(ds, ComputeEvalMetric(func=accuracy, default_split="test", key="accuracy", unit_name="%"))
    return model


def test_killed_search_resumes_from_cache(monkeypatch):
    monkeypatch.setenv("TARVELO_CACHE", "1")
    torch.manual_seed(3)
    x, y = torch.randn(24, 1, 6, 6), torch.randint(0, 3, (24,))
    ds = {"train": tensor_split(x, y, 8), "test": tensor_split(x, y, 8)}
    config = {"full_trainer": {"epochs": 1, "eval_freq": 1, "eval_func": accuracy,
                               "optimizer": {"name": "SGD", "lr": 0.05}},
              "target": 0.0, "device": "cpu", "bsg": {"steps": 2, "teacher_deflation": None}}
    trained = []

    def counting_factory(*args, **kwargs):
        trainer = TrainerFactory(*args, **kwargs)
        real = trainer.train

        def train(model, **kw):
            trained.append(model.checkpoint_hash())
            if kill_after is not None and len(trained) > kill_after:
                raise Killed
            return real(model, **kw)

        trainer.train = train
        return trainer

    monkeypatch.setattr(psp, "TrainerFactory", counting_factory)

    def run():
        model = build(ds)
        reference = model.clone()
        reference.profiler.compute_network_status()
        import copy
        return BsgPlan(TorchFramework(), ds, model, copy.deepcopy(config), reference).run()

    kill_after = 1
    with pytest.raises(Killed):
        run()  # the first step was trained and stored, the second dies
    first = list(trained)
    trained.clear()
    kill_after = None
    best = run()
    assert first[0] not in trained  # the stored step was restored, not trained again
    assert trained[0] == first[1]  # the step that died is trained now
    assert best.profiler.status_get("eval_metric") is not None
