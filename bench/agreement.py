"""What the comparison of the processes' settings and data splits costs a data-parallel run, and what the
collectives' waits in slices (which let a stop reach a waiting process) cost the training, each as a ratio
against the plain work: the README's quickstart run (digits, compression, its configuration) under
torchrun, its comparisons timed inside the run; and the averaging of that model's gradients, waited for
in slices against the runtime's blocking wait.

    torchrun --standalone --nproc-per-node 2 bench/agreement.py [--repeat 200]

Run it by hand on a quiet machine (`taskset -c 0-3 torchrun ...`); the master prints the figures."""
import argparse
import os
import statistics
import tempfile
import time

import torch
import torch.distributed as dist
from sklearn.datasets import load_digits
from torch import nn

import tarvelo.conductor as conductor
import tarvelo_torch.distributed as distributed
from tarvelo.job import Job
from tarvelo_torch import TorchFramework


def quickstart():
    torch.manual_seed(0)
    x, y = load_digits(return_X_y=True)
    x, y = torch.tensor(x, dtype=torch.float32).reshape(-1, 1, 8, 8) / 16, torch.tensor(y)
    data = {"train": torch.utils.data.TensorDataset(x[:1400], y[:1400]),
            "test": torch.utils.data.TensorDataset(x[1400:], y[1400:])}
    model = nn.Sequential(nn.Conv2d(1, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, 64, 3, padding=1), nn.ReLU(),
                          nn.MaxPool2d(2), nn.Flatten(), nn.Linear(64 * 4 * 4, 10))
    return data, model


@torch.no_grad()
def accuracy(native, split, device=None):
    was_training = native.training
    native.eval()
    hits = sum((native(inputs).argmax(1) == labels).sum().item() for inputs, labels in split)
    native.train(was_training)
    return {"accuracy": 100.0 * hits / split.dataset_size}


def timed_run(root):
    """(the whole Job.run, the comparisons inside it), in seconds."""
    spent = []
    plain = conductor.differences_across_processes

    def timed(entries, name):
        start = time.perf_counter()
        try:
            return plain(entries, name)
        finally:
            spent.append(time.perf_counter() - start)

    conductor.differences_across_processes = timed
    data, model = quickstart()
    config = {"optimization": "compression", "delta": 1.0,
              "export": {"format": "onnx", "kwargs": {"root_path": root}},
              "full_trainer": {"epochs": 3, "eval_func": accuracy, "optimizer": {"name": "Adam", "lr": 0.002},
                               "early_stopping_patience": 3, "scheduler": None},
              "retune": {"loop_params": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 0.001}}}}
    start = time.perf_counter()
    Job(TorchFramework(batch_size=32), data, model, config).run()
    whole = time.perf_counter() - start
    conductor.differences_across_processes = plain
    return whole, sum(spent), len(spent)


def collective_waits(repeat):
    """Median seconds of one averaging of the quickstart model's gradients: the runtime's blocking
    all_reduce, and the one this adaptor makes (started asynchronously, waited for in slices)."""
    _, model = quickstart()
    flat = torch.cat([p.detach().reshape(-1) for p in model.parameters()])
    ways = {"blocking": lambda: dist.all_reduce(flat),
            "in slices": lambda: distributed._finish(dist.all_reduce(flat, async_op=True), "bench")}
    times = {name: [] for name in ways}
    for _ in range(repeat):
        for name, way in ways.items():
            dist.barrier()
            start = time.perf_counter()
            way()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}, flat.numel()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=200)
    args = parser.parse_args()
    torch.set_num_threads(1)
    with tempfile.TemporaryDirectory() as root:
        whole, compared, calls = timed_run(os.path.join(root, "run"))
    master = dist.get_rank() == 0
    waits, numel = collective_waits(args.repeat)
    if master:
        print(f"quickstart run under torchrun ({dist.get_world_size()} processes): {whole:.2f} s; its "
              f"{calls} comparisons {1000 * compared:.2f} ms, {compared / whole:.2e} of the run")
        print(f"averaging {numel} gradients: blocking {1e6 * waits['blocking']:.0f} us, in slices "
              f"{1e6 * waits['in slices']:.0f} us, ratio {waits['in slices'] / waits['blocking']:.3f}")
    dist.destroy_process_group()


if __name__ == "__main__":
    main()
