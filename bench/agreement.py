"""What the comparisons of the processes' settings, models, data splits and outputs on the probe batch and
the sharing of the master's weights cost a data-parallel run, and what the collectives' waits in slices (which let a stop reach a
waiting process) cost the training, each as a ratio against the plain work: the README's quickstart run
(digits, compression, its configuration) under torchrun, and the same run on a model of 117 MB (wide
Linear layers on synthetic data, `--large`), their comparisons and the sharing timed inside the run
(their time includes waiting for the slower process to come to them), the sharing also against one plain
broadcast of the same weights; and the averaging of the quickstart model's gradients, waited for in
slices against the runtime's blocking wait, alone and within a training step of the model.

    torchrun --standalone --nproc-per-node 2 bench/agreement.py [--repeat 200] [--large] [--integers]

Run it by hand on a quiet machine (`taskset -c 0-3 torchrun ...`); the master prints the figures."""
import argparse
import os
import statistics
import sys
import tempfile
import time

import torch
import torch.distributed as dist

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import estimates  # noqa: E402

import tarvelo.conductor as conductor  # noqa: E402
import tarvelo_torch.distributed as distributed  # noqa: E402


def quickstart(root):
    """The README's quickstart script up to its run: its namespace (data, model, config, Job...)."""
    source = estimates.QUICKSTART.replace("OPTIMIZATION", "compression").replace("ROOTPATH", root)
    namespace = {}
    exec(source[:source.index("\nprint(f\"weights")], namespace)
    return namespace


class WithIntegers(torch.nn.Sequential):
    """The model returning beside its logits its last hidden layer's output rounded to 1e-3, as integers:
    the comparison then counts what rounding may flip in them on the master (two more forwards there)."""

    def forward(self, x):
        hidden = x
        for layer in list(self)[:-1]:
            hidden = layer(hidden)
        return self[-1](hidden), (hidden * 1000).round().to(torch.int32)


class LogitsLoss:
    def __call__(self, native_model, batch, device):
        inputs, labels = batch
        return torch.nn.functional.cross_entropy(native_model(inputs)[0], labels)


@torch.no_grad()
def logits_accuracy(native, split, device=None):
    was_training = native.training
    native.eval()
    hits = sum((native(inputs)[0].argmax(1) == labels).sum().item() for inputs, labels in split)
    native.train(was_training)
    return {"accuracy": 100.0 * hits / split.dataset_size}


def large(root, integers=False):
    """A run of the quickstart's kind on a model of 117 MB: wide Linear layers on synthetic data; with
    ``integers``, the model returns an integer output beside its logits (``WithIntegers``)."""
    from torch import nn
    from torch.utils.data import TensorDataset

    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework

    torch.manual_seed(0)
    model = (WithIntegers if integers else nn.Sequential)(
        nn.Linear(1024, 4096), nn.ReLU(), nn.Linear(4096, 4096), nn.ReLU(), nn.Linear(4096, 2048), nn.ReLU(),
        nn.Linear(2048, 10))
    x = torch.randn(320, 1024)
    y = (x[:, :10].argmax(1))
    data = {"train": TensorDataset(x[:256], y[:256]), "test": TensorDataset(x[256:], y[256:])}
    config = {"optimization": "compression", "delta": 5.0,
              "export": {"format": "native", "kwargs": {"root_path": root}},
              "full_trainer": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 0.0005}, "scheduler": None},
              "retune": {"loop_params": {"epochs": 1}}}
    if integers:
        config["full_trainer"].update(eval_func=logits_accuracy, loss_function={"type": LogitsLoss, "kwargs": {}})
    return {"Job": Job, "TorchFramework": TorchFramework, "data": data, "model": model, "config": config}


# The comparisons the run makes, by the name differences_across_processes is called with, and the part
# of the adaptor's each takes: the model's, the sharing of the master's weights, and the outputs' (the
# forward on the master's probe batch and the sending of the master's outputs).
MODEL_COMPARISON, SHARING, OUTPUTS_COMPARISON = "models", "weights handed over", "outputs on the probe batch"


def timed_run(script):
    """({"whole": the Job.run, "comparisons": every comparison inside it, "model": the model's comparison,
    "sharing": the sharing of the master's weights, "outputs": the outputs' comparison, "arrival": its first
    collective, the master's probe batch, which waits for the slower process to come to it}, how many
    comparisons), in seconds."""
    from tarvelo_torch import TorchFramework

    spent = {"comparisons": 0.0, "model": 0.0, "sharing": 0.0, "outputs": 0.0, "arrival": 0.0}
    count = [0]
    plain = conductor.differences_across_processes
    plain_tensors, plain_take = TorchFramework.model_tensors, TorchFramework.take_masters_weights
    plain_outputs = TorchFramework.outputs_unlike_masters
    plain_broadcast = distributed.TorchDistributedManager.broadcast_from_master

    def timed_broadcast(manager, obj, name):
        start = time.perf_counter()
        try:
            return plain_broadcast(manager, obj, name)
        finally:
            spent["arrival"] += time.perf_counter() - start if name == "probe batch" else 0.0

    def timed(entries, name):
        start = time.perf_counter()
        try:
            return plain(entries, name)
        finally:
            took = time.perf_counter() - start
            spent["comparisons"] += took
            count[0] += 1
            spent["model"] += took if name == MODEL_COMPARISON else 0.0
            spent["sharing"] += took if name == SHARING else 0.0
            spent["outputs"] += took if name == OUTPUTS_COMPARISON else 0.0

    def timing(key, call):
        def timed_call(*args):
            start = time.perf_counter()
            try:
                return call(*args)
            finally:
                spent[key] += time.perf_counter() - start
        return staticmethod(timed_call)

    conductor.differences_across_processes = timed
    TorchFramework.model_tensors = timing("model", plain_tensors)
    TorchFramework.take_masters_weights = timing("sharing", plain_take)
    TorchFramework.outputs_unlike_masters = timing("outputs", plain_outputs)
    distributed.TorchDistributedManager.broadcast_from_master = timed_broadcast
    try:
        start = time.perf_counter()
        script["Job"](script["TorchFramework"](batch_size=32), script["data"], script["model"],
                      script["config"]).run()
        spent["whole"] = time.perf_counter() - start
    finally:
        conductor.differences_across_processes = plain
        TorchFramework.model_tensors, TorchFramework.take_masters_weights = (staticmethod(plain_tensors),
                                                                             staticmethod(plain_take))
        TorchFramework.outputs_unlike_masters = staticmethod(plain_outputs)
        distributed.TorchDistributedManager.broadcast_from_master = plain_broadcast
    return spent, count[0]


def plain_broadcast(model, repeat=5):
    """Median seconds of one broadcast of the model's weights as one flat tensor (the runtime's own call)."""
    flat = torch.cat([t.detach().reshape(-1) for t in list(model.parameters()) + list(model.buffers())])
    times = []
    for _ in range(repeat):
        dist.barrier()
        start = time.perf_counter()
        dist.broadcast(flat, 0)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def say_run(what, spent, calls, broadcast, size):
    whole = spent["whole"]
    print(f"{what} under torchrun ({dist.get_world_size()} processes, weights {size / 2**20:.1f} MiB): "
          f"{whole:.2f} s; its {calls} comparisons {1000 * spent['comparisons']:.2f} ms, "
          f"{spent['comparisons'] / whole:.2e} of the run; the model's comparison {1000 * spent['model']:.2f} ms, "
          f"{spent['model'] / whole:.2e} of the run; the sharing of the master's weights "
          f"{1000 * spent['sharing']:.2f} ms, {spent['sharing'] / whole:.2e} of the run, "
          f"{spent['sharing'] / broadcast:.2f} times one plain broadcast of them ({1000 * broadcast:.2f} ms); the "
          f"outputs' comparison {1000 * spent['outputs']:.2f} ms, {spent['outputs'] / whole:.2e} of the run, "
          f"{1000 * spent['arrival']:.2f} ms of it waiting for the slower process to come to it")


def collective_waits(repeat):
    """Median seconds of one averaging of the quickstart model's gradients: the runtime's blocking
    all_reduce, and the one this adaptor makes (started asynchronously, waited for in slices)."""
    with tempfile.TemporaryDirectory() as root:
        model = quickstart(root)["model"]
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
    # The plain work around them: one training step of the model on a batch of the run's size.
    optimizer = torch.optim.Adam(model.parameters(), lr=0.002)
    inputs, labels = torch.randn(32, 1, 8, 8), torch.randint(0, 10, (32,))
    steps = []
    for _ in range(repeat):
        start = time.perf_counter()
        optimizer.zero_grad()
        torch.nn.functional.cross_entropy(model(inputs), labels).backward()
        optimizer.step()
        steps.append(time.perf_counter() - start)
    figures = {name: statistics.median(values) for name, values in times.items()}
    figures["step"] = statistics.median(steps)
    return figures, flat.numel()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=200)
    parser.add_argument("--large", action="store_true", help="also the run on a model of 117 MB")
    parser.add_argument("--integers", action="store_true",
                        help="also the run on that model returning an integer output beside its logits")
    args = parser.parse_args()
    torch.set_num_threads(1)
    runs = [("quickstart run", quickstart)] + ([("run on a model of 117 MB", large)] if args.large else [])
    if args.integers:
        runs.append(("run on a model of 117 MB with an integer output", lambda root: large(root, integers=True)))
    figures = []
    for what, make in runs:
        with tempfile.TemporaryDirectory() as root:
            script = make(os.path.join(root, "run"))
            spent, calls = timed_run(script)
        model = script["model"]
        size = sum(t.numel() * t.element_size() for t in list(model.parameters()) + list(model.buffers()))
        figures.append((what, spent, calls, plain_broadcast(model), size))
    master = dist.get_rank() == 0
    waits, numel = collective_waits(args.repeat)
    if master:
        for figure in figures:
            say_run(*figure)
        # A data-parallel training step makes two collectives: the losses' averaging and the gradients'.
        plain = waits["step"] + 2 * waits["blocking"]
        print(f"averaging {numel} gradients: blocking {1e6 * waits['blocking']:.0f} us, in slices "
              f"{1e6 * waits['in slices']:.0f} us, ratio {waits['in slices'] / waits['blocking']:.3f}; a training "
              f"step with its two collectives {1e6 * plain:.0f} us, in slices "
              f"{(waits['step'] + 2 * waits['in slices']) / plain:.3f} of it")
    dist.destroy_process_group()


if __name__ == "__main__":
    main()
