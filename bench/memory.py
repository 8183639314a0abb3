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

    python bench/memory.py [--widths 2048 4096 8192] [--optimizations compression latency quantization]
                           [--diagnose] [--attribute-mb N] [--floor-width 128] [--json out.json]

Where in one run its memory peaks (`timeline`): one case of the sweep above, or with --case one of the
large models of bench/estimates.py, its console mapped onto the resident size sampled from outside
every few milliseconds. Each console line is printed with the largest resident size (above the size
just before `Job.run`) seen while it was the last line; the peak is marked. With --stack-above MB, a
thread inside the run also prints the main thread's Python stack the first times the resident size
passes that mark (the engine's own frames are C++ and do not show; the Python code it called does).
The last lines give the process's own high-water mark (VmHWM) against the model's weights, and the
resident size before the run.

    python bench/memory.py timeline compression 4096 [--attribute-mb N] [--stack-above MB]
    python bench/memory.py timeline --case encoder     # the BERT-base-sized encoder ("bert-base": transformers')
    python bench/memory.py timeline --case encoder --as latency   # a case under another optimization
    python bench/memory.py timeline --case convnet     # a ResNet-50-like CNN, whose activations outweigh its weights

Several Jobs in one process, as a notebook runs them (`jobs`): each on a model of the sweep's form
(pretrained briefly), its training split a DataLoader with persistent worker processes, its data, job
and result dropped after it; the resident size (after a collection and glibc's malloc_trim), the live
tensor bytes, the child processes and the threads after each. Nothing of a run should outlive it: the
figures after the first run stay where it left them.

    python bench/memory.py jobs [--runs 5] [--width 4096] [--optimization compression]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import estimates  # noqa: E402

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


# ---------------------------------------------------------------- timeline
TIMELINE_MARK = "gc.collect()\nreset_peak()\nstart = rss()"



WATCHER = r"""
import threading as _threading, traceback as _traceback
def _watch(main_id, mark):
    for _ in range(3):
        while rss() - start <= mark:
            time.sleep(0.002)
        frame = sys._current_frames().get(main_id)
        print("STACK at %.0f MB above the start\n" % ((rss() - start) / 1e6)
              + "".join(_traceback.format_stack(frame, limit=30)), file=sys.stderr, flush=True)
        mark = rss() - start + 50e6
_threading.Thread(target=_watch, args=(_threading.get_ident(), {mark}), daemon=True).start()
"""

# An estimates case: the same marks around its Job.
CASE_HEAD = r"""
import gc, os, sys, time

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
"""
CASE_TAIL = r"""
with open("/proc/self/status") as f:
    print("VmHWM", next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:")), flush=True)
"""


def case_code(name, root):
    code = estimates.BIG[name].replace("ROOTPATH", root)
    run = code.index("Job(TorchFramework")
    return CASE_HEAD + code[:run] + TIMELINE_MARK + "\n" + code[run:] + CASE_TAIL


def timeline(argv):
    parser = argparse.ArgumentParser(prog="memory.py timeline", description="Where in one run its memory peaks.")
    parser.add_argument("optimization", nargs="?", choices=["compression", "latency", "quantization"])
    parser.add_argument("width", nargs="?", type=int)
    parser.add_argument("--case", choices=sorted(estimates.BIG), help="a large model of bench/estimates.py")
    parser.add_argument("--as", dest="as_optimization", choices=["compression", "latency", "quantization"],
                        help="with --case: run it under this optimization instead of its own")
    parser.add_argument("--attribute-mb", type=int, default=0)
    parser.add_argument("--stack-above", type=float, help="print the stack once above this many MB")
    parser.add_argument("--interval", type=float, default=0.005, help="seconds between samples")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as home:
        if args.case:
            code = case_code(args.case, os.path.join(home, "exports"))
            if args.as_optimization:
                code, count = re.subn(r'"optimization": "\w+"', f'"optimization": "{args.as_optimization}"', code)
                if count != 1:
                    parser.error(f"case {args.case!r} does not name its optimization once")
        elif args.width:
            code = CHILD.format(width=args.width, optimization=args.optimization, diagnose=False,
                                           attribute_mb=args.attribute_mb, root=os.path.join(home, "exports"))
        else:
            parser.error("give an optimization and a width, or --case")
        extra = "\nprint('START', start, flush=True)\n"
        if args.stack_above:
            extra += WATCHER.format(mark=args.stack_above * 1e6)
        assert TIMELINE_MARK in code, "the sweep's child code changed: the start mark is gone"
        code = code.replace(TIMELINE_MARK, TIMELINE_MARK + extra)
        env = dict(os.environ, TARVELO_HOME=home, PYTHONUNBUFFERED="1")
        env.pop("TARVELO_CACHE", None)
        child = subprocess.Popen([sys.executable, "-u", "-c", code], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env, cwd=home)
        lines, errors = [], []
        readers = [threading.Thread(target=lambda: [lines.append((time.time(), l.rstrip())) for l in child.stdout]),
                   threading.Thread(target=lambda: [errors.append(l) for l in child.stderr])]
        for reader in readers:
            reader.start()
        samples = []
        while child.poll() is None:
            try:
                with open(f"/proc/{child.pid}/statm") as f:
                    samples.append((time.time(), int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")))
            except OSError:
                break
            time.sleep(args.interval)
        for reader in readers:
            reader.join()
    started = [(t, int(l.split()[1])) for t, l in lines if l.startswith("START ")]
    if child.returncode or not started:
        sys.stderr.write("".join(errors)[-3000:])
        raise SystemExit(f"the run failed ({child.returncode})")
    t0, start = started[0]
    shown = []
    for i, (t, line) in enumerate(lines):
        if t < t0 or line.startswith("START "):
            continue
        until = lines[i + 1][0] if i + 1 < len(lines) else float("inf")
        seen = [r for s, r in samples if t <= s < until]
        shown.append(((max(seen) - start) / 1e6 if seen else None, line))
    top = max((m for m, _ in shown if m is not None), default=None)
    for m, line in shown:
        size = f"{m:8.0f}" if m is not None else " " * 8
        print(f"{size}  {line[:160]}{'  <== peak' if m == top else ''}")
    weights = next((int(l.split()[1]) for _, l in lines if l.startswith("weights: ")), None)
    hwm = next((int(l.split()[1]) for _, l in lines if l.startswith("VmHWM ")), None)
    if weights and hwm:
        print(f"weights {weights / 1e6:.0f} MB; resident before the run {start / 1e6:.0f} MB; peak (VmHWM) "
              f"{hwm / 1e6:.0f} MB = {hwm / weights:.2f}x the weights")
    stacks = "".join(errors)
    if "STACK at" in stacks:
        print(stacks[stacks.index("STACK at"):])


# ---------------------------------------------------------------- jobs in a row
# The sweep's model, data, pretraining and metric, with this mode's settings in place of the sweep's.
JOBS_CHILD = CHILD[:CHILD.index("from tarvelo.job import Job")].replace("{{", "{").replace("}}", "}").replace(
    "width, optimization, diagnose, attribute_mb = {width}, {optimization!r}, {diagnose}, {attribute_mb}",
    "{settings}") + r"""
import ctypes, threading
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

def settled():
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    tensors, seen = 0, set()
    for obj in gc.get_objects():
        if issubclass(type(obj), torch.Tensor) and not obj.is_meta:
            storage = obj.untyped_storage()
            if storage.data_ptr() not in seen:
                seen.add(storage.data_ptr())
                tensors += storage.nbytes()
    children = sum(1 for pid in os.listdir("/proc") if pid.isdigit() and _parent(pid) == os.getpid())
    return {"rss": rss(), "tensors": tensors, "children": children, "threads": threading.active_count()}

def _parent(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[1]) if fields[0] != "Z" else None
    except OSError:
        return None

def one_job(k):
    torch.manual_seed(k)
    native = model(width)
    train = data(512, 1)
    pretrain(native, train, epochs=2)
    splits = {"train": torch.utils.data.DataLoader(train, batch_size=64, shuffle=True, num_workers=2,
                                                   persistent_workers=True),
              "test": TensorDataset(*(t[:256] for t in train.tensors))}
    config = {"optimization": optimization, "delta": 5.0,
              "export": {"format": "onnx", "kwargs": {"root_path": os.path.join(root, str(k))}},
              "full_trainer": {"epochs": 1, "eval_func": accuracy, "optimizer": {"name": "Adam", "lr": 1e-4},
                               "scheduler": None}}
    t0 = time.time()
    answer = Job(TorchFramework(batch_size=64), splits, native, config).run()
    return answer is not None, time.time() - t0

print(json.dumps({"weights": sum(p.numel() * p.element_size() for p in model(width).parameters()),
                  "before": settled()}), flush=True)
for k in range(runs):
    ok, seconds = one_job(k)
    print(json.dumps({"run": k + 1, "answered": ok, "seconds": seconds, **settled()}), flush=True)
"""


def jobs(argv):
    parser = argparse.ArgumentParser(prog="memory.py jobs", description="Several Jobs in one process.")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--width", type=int, default=4096)
    parser.add_argument("--optimization", default="compression")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, TARVELO_HOME=home)
        env.pop("TARVELO_CACHE", None)
        code = JOBS_CHILD.replace("{settings}", f"width, optimization, runs, root = {args.width}, "
                                                f"{args.optimization!r}, {args.runs}, {os.path.join(home, 'exports')!r}")
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env, cwd=home)
        base = None
        for line in proc.stdout:
            if not line.startswith("{"):
                continue
            row = json.loads(line)
            if "before" in row:
                base = row["before"]
                print(f"weights {mb(row['weights']):.0f} MB; before any run: resident {mb(base['rss']):.0f} MB, "
                      f"live tensors {mb(base['tensors']):.1f} MB, {base['children']} child processes, "
                      f"{base['threads']} threads")
                print("| run | answered | s | resident | above the start | live tensors above | children | threads |")
                print("|---|---|---|---|---|---|---|---|")
                continue
            print(f"| {row['run']} | {row['answered']} | {row['seconds']:.0f} | {mb(row['rss']):.0f} MB | "
                  f"{mb(row['rss'] - base['rss']):+.0f} MB | {mb(row['tensors'] - base['tensors']):+.1f} MB | "
                  f"{row['children']} | {row['threads']} |", flush=True)
        if proc.wait():
            raise SystemExit(proc.stderr.read()[-3000:])


if __name__ == "__main__":
    if sys.argv[1:2] == ["timeline"]:
        timeline(sys.argv[2:])
    elif sys.argv[1:2] == ["jobs"]:
        jobs(sys.argv[2:])
    else:
        main()
