"""What a "latency" search step saves by timing its best on the file written when the best was a
candidate, rather than exporting it again.

A search step times the best beside a new candidate in onnxruntime. Two steps are measured here as the
search makes them: step 1 times the reference beside candidate 1, step 2 times candidate 1 (now the
best) beside candidate 2. "again" forgets the timed files between the steps, as the search did before
(a model above the kept sessions' 32 MiB was exported again at every step); "once" keeps them.

    python bench/export_once.py --model vit          # a ViT-base (transformers, from its configuration)
    python bench/export_once.py --model quickstart   # the README's quickstart CNN
"""
import argparse
import copy
import os
import sys
import time

import torch
from torch import nn

import tarvelo_torch.latency as L


def vit():
    from transformers import ViTConfig, ViTForImageClassification

    class Classifier(nn.Module):
        def __init__(self):
            super().__init__()
            self.vit = ViTForImageClassification(ViTConfig(num_labels=10))

        def forward(self, pixel_values):
            return self.vit(pixel_values=pixel_values).logits

    return Classifier().eval(), torch.randn(8, 3, 224, 224)


def quickstart():
    model = nn.Sequential(nn.Conv2d(1, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, 64, 3, padding=1), nn.ReLU(),
                          nn.MaxPool2d(2), nn.Flatten(), nn.Linear(64 * 4 * 4, 10))
    return model.eval(), torch.randn(64, 1, 8, 8)


def steps(make, forget):
    torch.manual_seed(0)
    reference, inputs = make()
    first, second = copy.deepcopy(reference), copy.deepcopy(reference)
    exports = []
    write = L.write_timed_onnx
    L.write_timed_onnx = lambda native, *args: exports.append(native) or write(native, *args)
    try:
        L.measure_latency([reference, first], inputs, "onnxruntime", rounds=5)
        if forget:
            L._TIMED_FILES.clear()
        count = len(exports)
        start = time.perf_counter()
        L.measure_latency([first, second], inputs, "onnxruntime", rounds=5)
        seconds = time.perf_counter() - start
    finally:
        L.write_timed_onnx = write
        L._TIMED_FILES.clear()
        L._SESSIONS.clear()
    return seconds, len(exports) - count


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", choices=["vit", "quickstart"], default="quickstart")
    args = parser.parse_args()
    make = {"vit": vit, "quickstart": quickstart}[args.model]
    weights = sum(p.numel() * p.element_size() for p in make()[0].parameters())
    print(f"{args.model}: weights {weights / 1e6:.1f} MB, load average {os.getloadavg()[0]:.1f}")
    for name, forget in (("again", True), ("once", False)):
        seconds, exported = steps(make, forget)
        print(f"  step 2 {name}: {seconds:.1f} s, {exported} file(s) written", flush=True)


if __name__ == "__main__":
    sys.exit(main())
