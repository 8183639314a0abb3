"""What the comparison of the processes' settings and data splits costs a data-parallel run, and what the
collectives' waits in slices (which let a stop reach a waiting process) cost the training, each as a ratio
against the plain work: the README's quickstart run (digits, compression, its configuration) under
torchrun, its comparisons timed inside the run (their time includes waiting for the slower process to
come to them); and the averaging of that model's gradients, waited for in slices against the runtime's
blocking wait, alone and within a training step of the model.

    torchrun --standalone --nproc-per-node 2 bench/agreement.py [--repeat 200]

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


def timed_run(root):
    """(the whole Job.run, the comparisons inside it, how many), in seconds."""
    spent = []
    plain = conductor.differences_across_processes

    def timed(entries, name):
        start = time.perf_counter()
        try:
            return plain(entries, name)
        finally:
            spent.append(time.perf_counter() - start)

    conductor.differences_across_processes = timed
    script = quickstart(root)
    start = time.perf_counter()
    script["Job"](script["TorchFramework"](batch_size=32), script["data"], script["model"], script["config"]).run()
    whole = time.perf_counter() - start
    conductor.differences_across_processes = plain
    return whole, sum(spent), len(spent)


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
    args = parser.parse_args()
    torch.set_num_threads(1)
    with tempfile.TemporaryDirectory() as root:
        whole, compared, calls = timed_run(os.path.join(root, "run"))
    master = dist.get_rank() == 0
    waits, numel = collective_waits(args.repeat)
    if master:
        print(f"quickstart run under torchrun ({dist.get_world_size()} processes): {whole:.2f} s; its "
              f"{calls} comparisons {1000 * compared:.2f} ms, {compared / whole:.2e} of the run")
        # A data-parallel training step makes two collectives: the losses' averaging and the gradients'.
        plain = waits["step"] + 2 * waits["blocking"]
        print(f"averaging {numel} gradients: blocking {1e6 * waits['blocking']:.0f} us, in slices "
              f"{1e6 * waits['in slices']:.0f} us, ratio {waits['in slices'] / waits['blocking']:.3f}; a training "
              f"step with its two collectives {1e6 * plain:.0f} us, in slices "
              f"{(waits['step'] + 2 * waits['in slices']) / plain:.3f} of it")
    dist.destroy_process_group()


if __name__ == "__main__":
    main()
