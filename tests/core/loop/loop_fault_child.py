"""A small checkpointed training, run as a separate process by the fault test.

    python loop_fault_child.py OUT.npz [KILL_AT_SAVE]

With KILL_AT_SAVE = n, the process kills itself with SIGKILL halfway through writing the n-th
checkpoint file. Writes the final and the returned (best) weights and the number of evaluations.
"""
import os
import signal
import sys

import numpy as np
import torch
from torch import nn


def train(kill_at=None):
    torch.set_num_threads(1)
    torch.manual_seed(0)
    from tarvelo.core.loop.checkpoint import CheckpointManager
    from tarvelo.core.loop.helper import Trainer
    from tarvelo_torch.data import tensor_split
    from tarvelo_torch.framework import TorchFramework
    from tarvelo_torch.model import TorchModel
    from tarvelo_torch.training import ClassificationLoss, classification_accuracy

    if kill_at is not None:
        saves = [0]
        plain_save = CheckpointManager.save

        def save(self, obj, path=None):
            saves[0] += 1
            if saves[0] == kill_at:
                real_write = os.write

                def dying_write(fd, data):
                    real_write(fd, bytes(data[: len(data) // 2]))
                    os.kill(os.getpid(), signal.SIGKILL)

                os.write = dying_write
            return plain_save(self, obj, path)

        CheckpointManager.save = save

    x = torch.randn(96, 1, 8, 8)
    y = (x[:, 0, :4].mean((1, 2)) > x[:, 0, 4:].mean((1, 2))).long()
    splits = {"train": tensor_split(x[:64], y[:64], 16, shuffle=True), "test": tensor_split(x[64:], y[64:], 32)}
    # Dropout draws from torch's global state: a resumed loop continues from the state saved with it.
    net = nn.Sequential(nn.Conv2d(1, 4, 3), nn.ReLU(), nn.Dropout(0.3), nn.Flatten(), nn.Linear(144, 2))
    evaluations = []

    def evaluate(native, split, device=None):
        evaluations.append(1)
        return classification_accuracy(native, split, device)

    trainer = Trainer(splits, TorchFramework(), optimizer={"name": "SGD", "lr": 0.05, "momentum": 0.9},
                      loss_function={"type": ClassificationLoss}, eval_func=evaluate, eval_key="accuracy",
                      epochs=5, early_stopping_patience=10, ema={"decay": 0.5},
                      scheduler={"name": "CosineAnnealingLR", "T_max": 5, "eval_based": False,
                                 "triggers": {"after_epoch": True}},
                      checkpoint={"manager": CheckpointManager(), "frequency": 1})
    model = TorchModel(net)
    best = trainer.make_and_loop(model)

    def weights(m):
        return np.concatenate([p.detach().numpy().ravel() for p in m.native_model.state_dict().values()])

    return {"final": weights(model), "best": weights(best), "evaluations": len(evaluations)}


if __name__ == "__main__":
    result = train(int(sys.argv[2]) if len(sys.argv) > 2 else None)
    np.savez(sys.argv[1], **result)
