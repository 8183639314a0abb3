"""One process of the data-parallel test run, started by torchrun:

    torchrun --nproc-per-node 2 ... dist_worker.py OUT_DIR

Each process starts from different random weights, trains a checkpointed loop with evaluation (recording
what its evaluation publishes), trains
a loop whose loss turns NaN on one process only, asks the profiler's metric once, then meets a master
evaluation that raises. It writes what it saw to
OUT_DIR/rank<r>.json and its final weights to OUT_DIR/rank<r>.npz.
"""
import json
import os
import sys

import numpy as np
import torch
from torch import nn


def main(out_dir):
    torch.set_num_threads(1)
    import brenholt.brenholt_encryption as encryption
    from brenholt.profiler.profiler import ComputeEvalMetric
    from tarvelo.core.loop.checkpoint import CheckpointManager
    from tarvelo.core.loop.helper import Trainer
    from tarvelo.framework.distributed import get_horovod_thread_code
    from tarvelo_torch.data import tensor_split
    from tarvelo_torch.framework import TorchFramework
    from tarvelo_torch.model import TorchModel
    from tarvelo_torch.training import ClassificationLoss, classification_accuracy

    framework = TorchFramework()
    framework.initialize({"device": "cpu"})
    rank = int(os.environ["RANK"])

    writes = []
    plain_encrypt = encryption.encrypt

    def counting_encrypt(obj, path, **kwargs):
        writes.append(path)
        return plain_encrypt(obj, path, **kwargs)

    encryption.encrypt = counting_encrypt

    # The same data everywhere; the first pixel of each sample is its identity.
    gen = torch.Generator().manual_seed(0)
    x = torch.randn(96, 1, 6, 6, generator=gen)
    y = (x[:, 0, :3].mean((1, 2)) > x[:, 0, 3:].mean((1, 2))).long()
    splits = {"train": tensor_split(x[:64], y[:64], 8, shuffle=True), "test": tensor_split(x[64:], y[64:], 32)}

    seen = {}

    class RecordingLoss(ClassificationLoss):
        def __call__(self, native_model, batch, device):
            seen.setdefault("ids", []).extend(batch[0][:, 0, 0, 0].tolist())
            return super().__call__(native_model, batch, device)

    class NaNOnRankOne(ClassificationLoss):
        calls = 0

        def __call__(self, native_model, batch, device):
            NaNOnRankOne.calls += 1
            loss = super().__call__(native_model, batch, device)
            return loss * float("nan") if rank == 1 and NaNOnRankOne.calls == 4 else loss

    evaluations = []

    def evaluate(native, split, device=None):
        evaluations.append(classification_accuracy(native, split, device))
        return evaluations[-1]

    # What the loop's evaluation publishes in this process (the values it trains and selects by).
    from tarvelo.core.loop.extension import SplitEval
    published = []
    plain_publish = SplitEval.publish_state_message

    def recording_publish(self, key, value, destination):
        published.append([key, value])
        return plain_publish(self, key, value, destination)

    SplitEval.publish_state_message = recording_publish

    torch.manual_seed(100 + rank)  # different starting weights on every process
    net = nn.Sequential(nn.Conv2d(1, 4, 3), nn.BatchNorm2d(4), nn.ReLU(), nn.Flatten(), nn.Linear(64, 2))
    trainer = Trainer(splits, framework, optimizer={"name": "SGD", "lr": 0.05, "momentum": 0.9},
                      loss_function={"type": RecordingLoss}, eval_func=evaluate, eval_key="accuracy", epochs=3,
                      checkpoint={"manager": CheckpointManager(), "frequency": 1})
    model = TorchModel(net)
    trainer.make_and_loop(model)
    weights = {k: v.detach().numpy().copy() for k, v in net.state_dict().items()}

    # A loss that turns NaN on one process only: every process must stop at the same iteration.
    nan_trainer = Trainer(splits, framework, optimizer={"name": "SGD", "lr": 0.05}, epochs=2,
                          loss_function={"type": NaNOnRankOne})
    nan_loop = nan_trainer._make(dict(nan_trainer.params, loop_test=False), TorchModel(net), with_eval=False)
    nan_loop.loop()
    nan_stop = [nan_loop.iterations, nan_loop.state.root.get("finished_by")]

    metric_calls = []
    metric = ComputeEvalMetric(func=lambda native, split, device=None: metric_calls.append(1) or 42.0 + rank)
    metric_value = metric(net, splits)

    def failing(native, split, device=None):
        raise ValueError("broken evaluation")

    try:
        ComputeEvalMetric(func=failing)(net, splits)
        failure = None
    except Exception as error:  # noqa: BLE001 - the test reads what each process raised
        failure = f"{type(error).__name__}: {error}"

    run_seed = framework.initial_seed()  # torch was seeded 100 + rank above
    report = {"rank": rank, "role": get_horovod_thread_code().value, "evaluations": evaluations, "published": published,
              "ids": seen["ids"], "writes": len(writes), "metric": metric_value, "metric_calls": len(metric_calls),
              "failure": failure, "nan_stop": nan_stop, "run_seed": run_seed}
    with open(os.path.join(out_dir, f"rank{rank}.json"), "w") as f:
        json.dump(report, f)
    np.savez(os.path.join(out_dir, f"rank{rank}.npz"), **weights)
    torch.distributed.destroy_process_group()


if __name__ == "__main__":
    main(sys.argv[1])
