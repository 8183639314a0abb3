"""The uniform pruning search on a small CNN trained on real data (scikit-learn's digits): a pruned model
within the allowed drop, the same with the caller's own loop, and a killed search resumed from the
step cache."""
import copy

import pytest
import torch
import torch.nn.functional as F
from sklearn.datasets import load_digits
from torch import nn

import tarvelo.plans.prune_search_plan as psp
from brenholt.profiler import ComputeEvalMetric
from tarvelo.plans.prune_search_plan import BspUniformPlan
from tarvelo.training import TrainerFactory, set_training_source_to_external
from tarvelo.training.external import ExternalTrainingLoop
from tarvelo_torch import TorchFramework, TorchModel
from tarvelo_torch.data import tensor_split


def accuracy(native, split, device=None):
    was_training = native.training
    native.eval()
    with torch.no_grad():
        hits = sum((native(x).argmax(1) == y).sum().item() for x, y in split)
    native.train(was_training)
    return {"accuracy": 100.0 * hits / split.dataset_size}


def fit(native, splits, epochs, lr=0.01, anneal=False):
    optimizer = torch.optim.Adam(native.parameters(), lr=lr)
    steps = epochs * len(splits["train"])
    # Annealed to zero, the run ends where it converged; at a constant rate this tiny network's test
    # accuracy swings by several points from one epoch to the next.
    schedule = torch.optim.lr_scheduler.CosineAnnealingLR(optimizer, steps) if anneal else None
    native.train()
    for epoch in range(epochs):
        for x, y in splits["train"].batches(epoch):
            optimizer.zero_grad()
            F.cross_entropy(native(x), y).backward()
            optimizer.step()
            if schedule is not None:
                schedule.step()
    return native


@pytest.fixture(scope="module")
def digits():
    data = load_digits()
    x = torch.tensor(data.images[:800], dtype=torch.float32).unsqueeze(1) / 16.0
    y = torch.tensor(data.target[:800], dtype=torch.long)
    splits = {"train": tensor_split(x[:600], y[:600], 50, shuffle=True), "test": tensor_split(x[600:], y[600:], 100)}
    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(1, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(),
                           nn.AdaptiveAvgPool2d(2), nn.Flatten(), nn.Linear(128, 10))
    fit(native, splits, epochs=12, anneal=True)
    return splits, native.state_dict()


def reference(digits):
    splits, state = digits
    native = nn.Sequential(nn.Conv2d(1, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(),
                           nn.AdaptiveAvgPool2d(2), nn.Flatten(), nn.Linear(128, 10))
    native.load_state_dict(state)
    model = TorchModel(native)
    model.enable_profiler(splits, ComputeEvalMetric(func=accuracy, default_split="test", key="accuracy",
                                                    unit_name="%"))
    model.profiler.compute_network_status()
    return model


# Two epochs of fine-tuning leave a candidate's accuracy on the 200 test samples anywhere within some
# eight points as the reference's weights differ in their last bits (another machine, another thread
# count): a drop of one point allowed made the verdict depend on those bits.
DELTA = 3.0


def search(digits, **bspu):
    splits, _ = digits
    ref = reference(digits)
    config = {"full_trainer": {"epochs": 2, "eval_freq": 1, "eval_func": accuracy, "eval_key": "accuracy",
                               "optimizer": {"name": "Adam", "lr": 0.003}},
              "target": ref.profiler.status_get("eval_metric") - DELTA, "device": "cpu", "vector_width": 2,
              "bspu": {"steps": 2, "low_ratio": 0.2, "high_ratio": 0.6, **bspu}}
    plan = BspUniformPlan(TorchFramework(), splits, ref.clone(), copy.deepcopy(config), ref)
    return plan, ref, plan.run()


def assert_smaller_within_delta(plan, ref, best):
    size = best.profiler.compute_status("model_size")
    assert size < ref.profiler.status_get("model_size")
    assert best.profiler.compute_status("eval_metric") >= plan.target


def test_bspu_within_delta_engine_loop(digits):
    plan, ref, best = search(digits)
    assert_smaller_within_delta(plan, ref, best)


def test_bspu_within_delta_external_loop(digits, monkeypatch):
    import tarvelo.training.training as training

    training._TrainingSource.destroy()
    monkeypatch.setattr(training, "training_source", training._TrainingSource.instance())
    splits, _ = digits

    returned = []

    def train_function(native, args):
        trained = fit(native, args["splits"], args["epochs"], lr=args["lr"])
        returned.append({k: v.clone() for k, v in trained.state_dict().items()})
        return trained

    set_training_source_to_external(ExternalTrainingLoop(train_function, {"splits": splits, "epochs": 2,
                                                                          "lr": 0.003, "validation": True}))
    plan, ref, best = search(digits)
    assert_smaller_within_delta(plan, ref, best)
    # the model kept is one the caller's loop trained and gave back
    kept = best.native_model.state_dict()
    assert any(state.keys() == kept.keys() and all(torch.equal(state[k], kept[k]) for k in kept)
               for state in returned), f"{len(returned)} models came back from the caller's loop"
    training._TrainingSource.destroy()


class Killed(Exception):
    pass


def test_killed_search_resumes_from_cache(digits, monkeypatch, caplog):
    monkeypatch.setenv("TARVELO_CACHE", "1")
    trained, kill_after = [], [1]

    def counting_factory(*args, **kwargs):
        trainer = TrainerFactory(*args, **kwargs)
        real = trainer.train

        def train(model, **kw):
            if kill_after[0] is not None and len(trained) >= kill_after[0]:
                raise Killed
            trained.append(model.checkpoint_hash())
            return real(model, **kw)

        trainer.train = train
        return trainer

    monkeypatch.setattr(psp, "TrainerFactory", counting_factory)
    with pytest.raises(Killed):
        search(digits, low_ratio=0.1, high_ratio=0.3)  # the first step is trained and stored, then it dies
    first = list(trained)
    trained.clear()
    kill_after[0] = None
    plan, ref, best = search(digits, low_ratio=0.1, high_ratio=0.3)
    assert first and first[0] not in trained  # restored, not trained again
    assert "Step 1 restored from the cache" in [r.getMessage() for r in caplog.records if r.levelno == 25]
    assert best.profiler.status_get("eval_metric") is not None
