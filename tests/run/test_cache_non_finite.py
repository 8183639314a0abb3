"""A metric that is no finite number is a failure, never a result: the cache keeps no step and no final
training that gave one, so once the evaluation function is fixed, a rerun in the same home trains and
evaluates them again and ends where a fresh run ends."""
import copy
import logging

import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader

import tarvelo.tcache as tcache
from run_helpers import base_config, synthetic
from tarvelo.job import Job
from tarvelo_torch import TorchFramework


def cnn():
    torch.manual_seed(0)
    layers = [nn.Conv2d(1, 12, 3, padding=1), nn.ReLU()]
    for _ in range(3):
        layers += [nn.Conv2d(12, 12, 3, padding=1), nn.ReLU()]
    return nn.Sequential(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(12, 2))


@pytest.fixture(scope="module")
def reference():
    # Trained a little, so that the search's first candidate reaches the target.
    model, train = cnn(), synthetic(128, 0)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    for _ in range(30):
        for xb, yb in DataLoader(train, batch_size=16):
            optimizer.zero_grad()
            nn.functional.cross_entropy(model(xb), yb).backward()
            optimizer.step()
    return model.eval()


def accuracy_until(nan_from):
    """Accuracy in percent, NaN from its call `nan_from` on (never when None)."""
    calls = []

    @torch.no_grad()
    def accuracy(native, split, device=None):
        calls.append(1)
        if nan_from is not None and len(calls) >= nan_from:
            return float("nan")
        was = native.training
        native.eval()
        hits = total = 0
        for xb, yb in split:
            hits += (native(xb).argmax(1) == yb).sum().item()
            total += len(yb)
        native.train(was)
        return 100.0 * hits / total
    return accuracy


def run(root, reference, nan_from=None):
    config = base_config(root, delta=10.0, seed=1, bspu={"steps": 2},
                         export={"format": "native", "kwargs": {"root_path": str(root)}},
                         full_trainer={"epochs": 2, "optimizer": {"name": "Adam", "lr": 0.005}, "scheduler": None,
                                       "eval_func": accuracy_until(nan_from)})
    data = {"train": synthetic(128, 0), "test": synthetic(32, 1)}
    return Job(TorchFramework(batch_size=16), data, copy.deepcopy(reference), config).run()


def restored(caplog):
    return [r.getMessage() for r in caplog.records if "restored from the cache" in r.getMessage()]


# Call 1 is the check before any work, 2 and 3 measure the reference, 4 evaluates the first step's
# training (after its last epoch) and 5 its trained candidate, 6 the final training (after its last
# epoch). From call 3 every step and the final training give NaN; from call 6 only the final training
# does, and the model it falls back to must not be stored in its place.
@pytest.mark.parametrize("nan_from, not_stored, still_restored", [
    (3, "Step 1 not stored in the cache: its metric is nan, not a finite number", []),
    (6, "Final training 'final_best' not stored in the cache: training to convergence gave the metric nan",
     ["Step 1 restored from the cache"]),
])
def test_a_rerun_with_the_evaluation_fixed_ends_as_a_fresh_run(tmp_path, cache, monkeypatch, caplog, reference,
                                                               nan_from, not_stored, still_restored):
    caplog.set_level(logging.DEBUG)
    assert run(tmp_path / "failed", reference, nan_from) is None
    assert not_stored in [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]

    caplog.clear()
    cache.clear()
    again = run(tmp_path / "again", reference)
    assert restored(caplog) == still_restored
    # Nor is a training loop of those steps resumed: its evaluations were the broken function's.
    assert ("checkpoint", True) not in cache

    monkeypatch.setattr(tcache, "CHECKPOINTS_HOME", str(tmp_path / "fresh_home"))
    (tmp_path / "fresh_home").mkdir()
    fresh = run(tmp_path / "fresh", reference)
    assert fresh is not None and again is not None
    assert again.state_dict().keys() == fresh.state_dict().keys()
    for name, value in fresh.state_dict().items():
        assert torch.equal(again.state_dict()[name], value), name
    metric, test = accuracy_until(None), DataLoader(synthetic(32, 1), batch_size=16)
    assert metric(again, test) == metric(fresh, test)
