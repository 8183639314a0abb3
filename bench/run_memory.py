"""Peak resident memory of a whole run against the size of the model it optimizes.

The model is a convolution stem followed by an MLP of hidden width W (two W x W-ish layers hold nearly
all the weights), trained on synthetic 16x16 images. Each case (a width and an optimization) runs
`Job.run` in a fresh interpreter with a one-epoch Adam full trainer and the default fine-tunings, and
reports:

- the peak resident size above the size just before `Job.run` (the kernel's high-water mark, VmHWM,
  reset just before the run, so neither the pretraining before it nor a sampler's gaps count), and its
  ratio to the parameter bytes;
- the same for a model of a fraction of a megabyte (the floor: what any run costs, mostly the
  libraries it loads on first use), and what each further byte of weights costs above it;
- the resident size after each search step; "growth" is the last step's less the first step's;
- with --diagnose: at each step and at the end, the tensor storages of 1 MB or more that the garbage
  collector can reach (count and bytes), which tells live copies from memory the process holds on to.

    python bench/run_memory.py [--widths 2048 4096 8192] [--optimizations compression latency quantization]
                               [--diagnose] [--attribute-mb N] [--floor-width 128] [--json out.json]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import gc, json, os, sys, time
import torch
from torch import nn
from torch.utils.data import TensorDataset

width, optimization, diagnose, attribute_mb = {width}, {optimization!r}, {diagnose}, {attribute_mb}
torch.manual_seed(0)
torch.set_num_threads(2)

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024  # kB

def reset_peak():
    # writing 5 resets the process's resident high-water mark (Linux 4.0 and later)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

def live_storages(floor=1 << 20):
    seen = {{}}
    for obj in gc.get_objects():
        try:
            if isinstance(obj, torch.Tensor):
                storage = obj.untyped_storage()
                if storage.nbytes() >= floor:
                    seen[storage.data_ptr()] = storage.nbytes()
        except Exception:
            pass
    return [len(seen), sum(seen.values())]

def model(width):
    # stem: 1x16x16 -> 16x4x4 = 256 features
    return nn.Sequential(
        nn.Conv2d(1, 16, 3, padding=1, stride=2), nn.BatchNorm2d(16), nn.ReLU(),
        nn.Conv2d(16, 16, 3, padding=1, stride=2), nn.BatchNorm2d(16), nn.ReLU(), nn.Flatten(),
        nn.Linear(256, width), nn.ReLU(), nn.Linear(width, width), nn.ReLU(), nn.Linear(width, 10))

def data(n, seed):
    # random labels, memorised by the reference and evaluated on the training samples: a decomposed
    # layer loses what it memorised, so the search bisects for several steps instead of stopping at
    # its first candidate
    g = torch.Generator().manual_seed(seed)
    return TensorDataset(torch.randn(n, 1, 16, 16, generator=g), torch.randint(0, 4, (n,), generator=g))

def pretrain(native, dataset, epochs=10):
    optimizer = torch.optim.Adam(native.parameters(), lr=1e-3)
    native.train()
    for _ in range(epochs):
        for x, y in torch.utils.data.DataLoader(dataset, batch_size=64, shuffle=True):
            optimizer.zero_grad()
            nn.functional.cross_entropy(native(x), y).backward()
            optimizer.step()
    native.eval()

@torch.no_grad()
def accuracy(native, split, device=None):
    native.eval()
    hits = total = 0
    for x, y in split:
        hits += (native(x).argmax(1) == y).sum().item()
        total += len(y)
    return 100.0 * hits / total

from tarvelo.job import Job
from tarvelo.plans.plan import SearchBasedPlan
from tarvelo_torch import TorchFramework

native = model(width)
param_bytes = sum(p.numel() * p.element_size() for p in native.parameters())
train = data(512, 1)
splits = {{"train": train, "test": TensorDataset(*(t[:256] for t in train.tensors))}}
pretrain(native, splits["train"])
if attribute_mb:
    # a tensor the module holds that is no parameter nor buffer (a lookup table, a cache)
    native.table = torch.ones(attribute_mb * 2**20 // 4)
reference_metric = accuracy(native, torch.utils.data.DataLoader(splits["test"], batch_size=64))
config = {{
    "optimization": optimization, "delta": 0.5,
    "export": {{"format": "onnx", "kwargs": {{"root_path": {root!r}}}}},
    "full_trainer": {{"epochs": 1, "eval_func": accuracy, "optimizer": {{"name": "Adam", "lr": 1e-6}},
                     "scheduler": None}},
    # fine-tunings that cannot recover a decomposed layer: the search then bisects for several steps
    "retune": {{"loop_params": {{"optimizer": {{"name": "Adam", "lr": 1e-6}}}}}},
}}

steps = []
plain_step = SearchBasedPlan.checkpoint_step
def counted_step(self, *args, **kwargs):
    out = plain_step(self, *args, **kwargs)
    entry = {{"rss": rss() - start}}
    if diagnose:
        entry["storages"] = live_storages()
    steps.append(entry)
    return out
SearchBasedPlan.checkpoint_step = counted_step

gc.collect()
reset_peak()
start = rss()
t0 = time.time()
answer = Job(TorchFramework(batch_size=64), splits, native, config).run()
seconds = time.time() - t0
peak = status("VmHWM")
end_storages = live_storages() if diagnose else None
answered = answer is not None
del answer
gc.collect()
after_storages = live_storages() if diagnose else None
peak_above = peak - start
print(json.dumps({{"width": width, "optimization": optimization, "param_bytes": param_bytes,
                  "peak_above": peak_above, "ratio": peak_above / param_bytes, "seconds": seconds, "answered": answered, "reference_accuracy": reference_metric,
                  "steps": steps, "end_rss": rss() - start, "storages_at_return": end_storages,
                  "storages_after_drop": after_storages}}))
"""


def measure(width, optimization, diagnose, verbose=False, attribute_mb=0):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, TARVELO_HOME=home)
        env.pop("TARVELO_CACHE", None)
        code = CHILD.format(width=width, optimization=optimization, diagnose=diagnose, attribute_mb=attribute_mb,
                            root=os.path.join(home, "exports"))
        proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=home)
        if verbose:
            sys.stderr.write(proc.stdout)
        if proc.returncode:
            sys.stderr.write(proc.stdout[-3000:] + proc.stderr[-3000:])
            raise SystemExit(f"case W={width} {optimization} failed ({proc.returncode})")
        return json.loads(proc.stdout.strip().splitlines()[-1])


def mb(n):
    return n / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--widths", type=int, nargs="+", default=[2048, 4096, 8192])
    parser.add_argument("--optimizations", nargs="+", default=["compression", "latency", "quantization"])
    parser.add_argument("--diagnose", action="store_true", help="count live tensor storages at each step")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--verbose", action="store_true", help="show each run's console")
    parser.add_argument("--attribute-mb", type=int, default=0,
                        help="give the model a plain tensor attribute of this size (no parameter, no buffer)")
    parser.add_argument("--floor-width", type=int, default=128,
                        help="width of the run that stands for what any run costs (0: none)")
    args = parser.parse_args()
    rows = []
    print("| optimization | W | parameters | peak above the start | x parameter bytes | x above the floor | "
          "steps | first step | last step | growth | run s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for optimization in args.optimizations:
        # What a run costs whatever the model: the libraries it loads on first use (onnx, onnxruntime,
        # the exporter, tensorly and scipy for a decomposition), the interpreter's and allocator's own.
        # Measured on a model of a fraction of a megabyte, with the same attribute if any; the column
        # "x above the floor" is what each further byte of weights costs.
        floor = measure(args.floor_width, optimization, False, False, args.attribute_mb) if args.floor_width else None
        if floor:
            print(f"| {optimization} | {args.floor_width} (floor) | {mb(floor['param_bytes']):.1f} MB | "
                  f"{mb(floor['peak_above']):.0f} MB | - | - | {len(floor['steps'])} | | | | {floor['seconds']:.0f} |",
                  flush=True)
        for width in args.widths:
            r = measure(width, optimization, args.diagnose, args.verbose, args.attribute_mb)
            if floor:
                r["floor_peak_above"] = floor["peak_above"]
                r["ratio_above_floor"] = ((r["peak_above"] - floor["peak_above"]) /
                                          (r["param_bytes"] - floor["param_bytes"]))
            rows.append(r)
            steps = r["steps"]
            # a recipe ("quantization") runs no search: no steps, no growth
            first, last = (mb(steps[0]["rss"]), mb(steps[-1]["rss"])) if steps else (None, None)
            cells = [f"{v:+.0f} MB" if v is not None else "-" for v in (first, last)]
            cells.append(f"{last - first:+.0f} MB" if steps else "-")
            above = f"{r['ratio_above_floor']:.1f}" if floor else "-"
            print(f"| {optimization} | {width} | {mb(r['param_bytes']):.1f} MB | {mb(r['peak_above']):.0f} MB | "
                  f"{r['ratio']:.1f} | {above} | {len(steps)} | {' | '.join(cells)} | {r['seconds']:.0f} |", flush=True)
            if args.diagnose:
                for i, s in enumerate(steps, 1):
                    n, size = s["storages"]
                    print(f"    step {i}: rss {mb(s['rss']):+.0f} MB, {n} storages >= 1 MB holding {mb(size):.0f} MB")
                for when in ("storages_at_return", "storages_after_drop"):
                    n, size = r[when]
                    print(f"    {when}: {n} storages holding {mb(size):.0f} MB")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
