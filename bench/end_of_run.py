"""What the end of a data-parallel run costs: the other processes' runs are over only once the master's
is, its files and manifest written, so each waits at its exit stage while the master exports. For the
README's quickstart run (digits, compression, its configuration) under torchrun, and the same kind of run
on a model of 117 MB (wide Linear layers on synthetic data, `--large`), the master prints: each process's
`Job.run`, the time from the first process's start to the last one's return (the whole run), the other
process's wait for the master (`wait_for_master`; none on a head without it), the master's exit stage
(its exports and manifest) and the longest stretch for which the master's main thread kept every other
thread of it from running during its exit stage (a thread that sleeps 10 ms at a time measures it: the
heartbeat, which tells a live master from a dead one, beats from such a thread).

    torchrun --standalone --nproc-per-node 2 bench/end_of_run.py [--large] [--repeat 3]

Run it by hand, on this head and on one without the wait, to compare."""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

import torch
import torch.distributed as dist

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agreement  # noqa: E402

import tarvelo.conductor as conductor  # noqa: E402
import tarvelo_torch.distributed as distributed  # noqa: E402


class Stretches:
    """The longest gap between the wake-ups of a thread sleeping 10 ms at a time, while `watching`."""

    def __init__(self):
        self.watching, self.longest = threading.Event(), 0.0
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        last = time.perf_counter()
        while True:
            time.sleep(0.01)
            now = time.perf_counter()
            if self.watching.is_set():
                self.longest = max(self.longest, now - last - 0.01)
            last = now


def timed_run(script, stretches):
    """{"start", "end": the Job.run's wall clock, "wait": the wait for the master, "exit": the exit stage},
    seconds, on this process."""
    spent = {"wait": 0.0, "exit": 0.0}
    Manager = distributed.TorchDistributedManager
    plain_wait = getattr(Manager, "wait_for_master", None)
    plain_exit = conductor.Conductor._exit_stage

    def timed_wait(manager):
        start = time.perf_counter()
        try:
            return plain_wait(manager)
        finally:
            spent["wait"] += time.perf_counter() - start

    def timed_exit(self, *args, **kwargs):
        start = time.perf_counter()
        stretches.watching.set()
        try:
            return plain_exit(self, *args, **kwargs)
        finally:
            stretches.watching.clear()
            spent["exit"] += time.perf_counter() - start

    if plain_wait is not None:
        Manager.wait_for_master = timed_wait
    conductor.Conductor._exit_stage = timed_exit
    try:
        spent["start"] = time.time()
        script["Job"](script["TorchFramework"](batch_size=32), script["data"], script["model"],
                      script["config"]).run()
        spent["end"] = time.time()
    finally:
        if plain_wait is not None:
            Manager.wait_for_master = plain_wait
        conductor.Conductor._exit_stage = plain_exit
    return spent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large", action="store_true", help="the run on a model of 117 MB instead")
    parser.add_argument("--repeat", type=int, default=3, help="runs, each in an export root of its own")
    args = parser.parse_args()
    torch.set_num_threads(1)
    what, make = ("run on a model of 117 MB", agreement.large) if args.large else ("quickstart run",
                                                                                   agreement.quickstart)
    stretches = Stretches()
    rows = []
    for _ in range(args.repeat):
        with tempfile.TemporaryDirectory() as root:
            script = make(os.path.join(root, "run"))
            if args.large:
                script["config"]["export"]["format"] = "onnx"  # the README's format: the longest exports
            tensors = list(script["model"].parameters()) + list(script["model"].buffers())
            size = sum(t.numel() * t.element_size() for t in tensors)
            stretches.longest = 0.0
            mine = dict(timed_run(script, stretches), stretch=stretches.longest)
        every = [None] * dist.get_world_size()
        dist.all_gather_object(every, mine)
        rows.append(every)
    if dist.get_rank() != 0:
        return
    print(f"{what} under torchrun ({dist.get_world_size()} processes, weights {size / 2**20:.1f} MiB, onnx), "
          f"{'with' if hasattr(distributed.TorchDistributedManager, 'wait_for_master') else 'without'} the wait "
          f"for the master:")
    for master, other in rows:
        whole = max(master["end"], other["end"]) - min(master["start"], other["start"])
        print(f"  whole run {whole:.2f} s; Job.run {master['end'] - master['start']:.2f} s on the master, "
              f"{other['end'] - other['start']:.2f} s on the other, which returned "
              f"{other['end'] - master['end']:+.2f} s after the master and waited {other['wait']:.2f} s for it; the "
              f"master's exit stage {master['exit']:.2f} s, its longest stretch without other threads "
              f"{1000 * master['stretch']:.0f} ms")
    for key, name in (("wait", "the other's wait"), ("exit", "the master's exit stage")):
        values = [row[0 if key == "exit" else 1][key] for row in rows]
        print(f"  median {name}: {statistics.median(values):.2f} s")


if __name__ == "__main__":
    main()
