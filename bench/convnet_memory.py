"""Peak resident memory of a whole run on a convolutional network whose training activations outweigh
its weights, against a plain PyTorch distillation training of the same network on the same data.

A ResNet-18 (bench/resnet18.py, 10 classes, 11.2 M parameters) on 256 random 128x128 images in batches
of 32. Each case runs in
a fresh interpreter; the peak is the kernel's high-water mark (VmHWM) reset just before the measured
work, read after it.

    python bench/convnet_memory.py [--cases plain compression latency]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, sys, time
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

case = {case!r}
torch.manual_seed(0)
torch.set_num_threads(2)

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

sys.path.insert(0, {bench!r})
from resnet18 import resnet18

g = torch.Generator().manual_seed(0)
x, y = torch.randn(256, 3, 128, 128, generator=g), torch.randint(0, 10, (256,), generator=g)
splits = {{"train": TensorDataset(x, y), "test": TensorDataset(x[:128], y[:128])}}
native = resnet18(10).eval()
param_bytes = sum(p.numel() * p.element_size() for p in native.parameters())
before = {{k: v.clone() for k, v in native.state_dict().items()}}

@torch.no_grad()
def accuracy(model, split, device=None):
    model.eval()
    hits = total = 0
    for xb, yb in split:
        hits += (model(xb).argmax(1) == yb).sum().item()
        total += len(yb)
    return 100.0 * hits / total

if case != "plain":
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework
    config = {{"optimization": case, "delta": 5.0, "export": {{"format": "onnx", "kwargs": {{"root_path": "exports"}}}},
              "full_trainer": {{"epochs": 1, "eval_func": accuracy, "optimizer": {{"name": "Adam", "lr": 1e-4}},
                               "scheduler": None}},
              "retune": {{"loop_params": {{"epochs": 1}}}}}}
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
start, t0 = status("VmRSS"), time.time()
if case == "plain":
    # what a caller's own distillation training of the network holds: teacher, student, gradients, Adam
    student = resnet18(10)
    optimizer = torch.optim.Adam(student.parameters(), 1e-4)
    for xb, yb in DataLoader(splits["train"], batch_size=32):
        with torch.no_grad():
            taught = native(xb)
        out = student(xb)
        loss = nn.functional.cross_entropy(out, yb) + nn.functional.mse_loss(out, taught)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
    answered = True
else:
    answered = Job(TorchFramework(batch_size=32), splits, native, config).run() is not None
peak = status("VmHWM") - start
print(json.dumps({{"case": case, "param_bytes": param_bytes, "peak_above": peak, "seconds": time.time() - t0,
                  "answered": answered,
                  "handed_over_unchanged": all(torch.equal(before[k], v) for k, v in native.state_dict().items())}}))
"""


def measure(case):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, TARVELO_HOME=home)
        env.pop("TARVELO_CACHE", None)
        proc = subprocess.run([sys.executable, "-c", CHILD.format(case=case, bench=os.path.dirname(os.path.abspath(__file__)))], capture_output=True, text=True,
                              env=env, cwd=home)
        if proc.returncode:
            sys.stderr.write(proc.stdout[-3000:] + proc.stderr[-3000:])
            raise SystemExit(f"case {case} failed ({proc.returncode})")
        return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", nargs="+", default=["plain", "compression", "latency"])
    args = parser.parse_args()
    print("| case | parameters | peak above the start | x parameter bytes | answered | handed-over model unchanged | s |")
    print("|---|---|---|---|---|---|---|")
    for case in args.cases:
        r = measure(case)
        print(f"| {case} | {r['param_bytes'] / 1e6:.1f} MB | {r['peak_above'] / 1e6:.0f} MB | "
              f"{r['peak_above'] / r['param_bytes']:.1f} | {r['answered']} | {r['handed_over_unchanged']} | "
              f"{r['seconds']:.0f} |", flush=True)


if __name__ == "__main__":
    main()
