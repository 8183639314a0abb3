"""Peak memory of repeated parse + clone of a ResNet-18 against repeated ``copy.deepcopy``.

A search clones the model at every step, so a dropped model must give its memory back at once.
Each measurement runs in a fresh interpreter and reports its peak resident size (ru_maxrss), in
total and above the size it had once the network was built.

    python bench/clone_memory.py [--rounds 100]
"""
import argparse
import json
import subprocess
import sys

CHILD = r"""
import copy, gc, json, resource, sys
import torch
from torch import nn

sys.path.insert(0, {bench!r})
from resnet18 import resnet18

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB on Linux

torch.manual_seed(0)
net = resnet18()
mode, rounds = {mode!r}, {rounds}
if mode == "engine":
    from tarvelo_torch.framework import TorchFramework
    framework = TorchFramework()
gc.collect()
before = peak_mb()
for _ in range(rounds):
    if mode == "engine":
        model = framework.parse_model(net, {{}})
        twin = model.clone()
        del model, twin
    else:
        twin = copy.deepcopy(net)
        del twin
print(json.dumps({{"before_mb": before, "peak_mb": peak_mb()}}))
"""


def measure(mode, rounds):
    import os
    bench = os.path.dirname(os.path.abspath(__file__))
    code = CHILD.format(bench=bench, mode=mode, rounds=rounds)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=100)
    args = parser.parse_args()
    results = {mode: measure(mode, args.rounds) for mode in ("deepcopy", "engine")}
    for mode, r in results.items():
        print(f"{mode:9s} {args.rounds} rounds: peak {r['peak_mb']:7.0f} MB "
              f"(+{r['peak_mb'] - r['before_mb']:.0f} MB over the built network)")
    ratio = results["engine"]["peak_mb"] / results["deepcopy"]["peak_mb"]
    growth = ((results["engine"]["peak_mb"] - results["engine"]["before_mb"])
              / max(results["deepcopy"]["peak_mb"] - results["deepcopy"]["before_mb"], 1.0))
    print(f"peak ratio parse+clone / deepcopy: {ratio:.2f} (growth ratio {growth:.2f})")


if __name__ == "__main__":
    main()
