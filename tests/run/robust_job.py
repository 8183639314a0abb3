"""One optimization Job in a process of its own, for the tests that kill, interrupt or starve a run:

    python robust_job.py OUT_DIR [compression|latency] [draws]

The caller's script seeds torch only (numpy and Python's generator are left as a fresh process has
them). With "draws", training draws from torch's global random state: the model has dropout and the
training split is a DataLoader that shuffles without a generator of its own. Writes OUT_DIR/result.npz (the returned model's state) and OUT_DIR/report.json (how many
training batches ran, the returned model's parameter count).
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
from run_helpers import base_config, synthetic  # noqa: E402


def deep_cnn(dropout=False):
    """Enough decomposable convolutions for a search of several steps."""
    torch.manual_seed(0)
    after = [torch.nn.ReLU()] + ([torch.nn.Dropout(0.2)] if dropout else [])
    layers = [torch.nn.Conv2d(1, 12, 3, padding=1), *after]
    for _ in range(5):
        layers += [torch.nn.Conv2d(12, 12, 3, padding=1), *after]
    return torch.nn.Sequential(*layers, torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(12, 2))


def main(out, mode="compression", draws=""):
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework

    torch.set_num_threads(1)
    native = deep_cnn(dropout=draws == "draws")
    train = synthetic(48, 0)
    if draws == "draws":
        train = torch.utils.data.DataLoader(train, batch_size=16, shuffle=True)
    data = {"train": train, "test": synthetic(16, 1)}
    trained_batches = [0]

    def count(module, inputs, output):
        if module.training:
            trained_batches[0] += 1

    native.register_forward_hook(count)
    config = base_config(out, delta=45.0, full_trainer={"epochs": 1, "optimizer": {"name": "Adam", "lr": 0.0005},
                                                          "scheduler": None})
    config.pop("retune")
    if mode == "latency":  # a uniform pruning search that times its candidates
        config.update(optimization="latency", bspu={"steps": 3})
    config["export"]["format"] = "native"
    reference_size = sum(p.numel() for p in native.parameters())

    def kept_share(model, split, device=None):
        # The metric is the share of weights kept, so the search takes the same steps whatever
        # training does, and the test compares only where those steps lead.
        return 100.0 * sum(p.numel() for p in model.parameters()) / reference_size

    result = Job(TorchFramework(batch_size=16), data, native, config, eval_func=kept_share).run()
    report = {"trained_batches": trained_batches[0],
              "parameters": None if result is None else sum(p.numel() for p in result.parameters())}
    if result is not None:
        np.savez(os.path.join(out, "result.npz"), **{k: v.numpy() for k, v in result.state_dict().items()})
    with open(os.path.join(out, "report.json"), "w") as f:
        json.dump(report, f)


if __name__ == "__main__":
    main(*sys.argv[1:])
