"""What the count of an integer output's differing values costs an export's check (`tarvelo_torch.export`,
`_compare_counted`): where a file's integer or boolean values differ from PyTorch's, the check runs the
module's forward twice more on those inputs (once again, once with every weight and every layer's output
moved by the tolerance) to count what float rounding changes there. Timed here on models whose top-k indices onnxruntime orders
otherwise over tied scores (so the count is made on every check), the whole export ("onnx": written by the
tracing exporter, its batch axis dynamic and its spatial axes fixed, and checked at the traced batch and at
one more; "jit": traced, reloaded and checked, where the values do not differ and no count is made)
against the same export with the count left out (the allowance taken as given, no forward), alternately,
as the ratio of their medians; and the count's own time. Before them, for each model, how many of its
indices onnxruntime gives otherwise than torch, how many moving every weight by up to the check's
tolerance (1e-3) of itself changes in torch, and how many moving every layer's output by as much too
changes (the allowance).

    python bench/export_integers.py [--repeat 7] [--threads 1]

Models, from seed 0, untrained:
- "heatmap": two 3x3 convolutions of 16 channels over 16x16 images, a 1x1 head upsampled to 32x32 and the
  indices of its 200 highest scores beside the logits, at batch 32, the right half of every image zero
  (the reproduction of a heatmap model's refused export);
- "wide": three 3x3 convolutions of 64 channels over 64x64 images of 3 channels, the head upsampled to
  128x128 and its 1,000 highest scores, at batch 8, the right half zero.
"""
import argparse
import os
import statistics
import tempfile
import time

import torch
import torch.nn.functional as F
from torch import nn

from tarvelo_torch import TorchFramework, export
from tarvelo_torch.rounding import nudged, shaken


class Heat(nn.Module):
    def __init__(self, channels_in, channels, layers, size, top):
        super().__init__()
        torch.manual_seed(0)
        convs = []
        for i in range(layers):
            convs += [nn.Conv2d(channels_in if i == 0 else channels, channels, 3, padding=1), nn.ReLU()]
        self.body = nn.Sequential(*convs)
        self.head = nn.Conv2d(channels, 1, 1)
        self.cls = nn.Linear(channels, 2)
        self.size, self.top = size, top
        with torch.no_grad():
            self.head.bias.fill_(3.0)

    def forward(self, x):
        features = self.body(x)
        scores = F.interpolate(self.head(features), size=(2 * self.size, 2 * self.size), mode="bilinear")
        return self.cls(features.mean((2, 3))), scores.flatten(1).topk(self.top, dim=1).indices


MODELS = {"heatmap": (dict(channels_in=1, channels=16, layers=2, size=16, top=200), 32),
          "wide": (dict(channels_in=3, channels=64, layers=3, size=64, top=1000), 8)}


def inputs(settings, batch):
    x = torch.randn(batch, settings["channels_in"], settings["size"], settings["size"],
                    generator=torch.Generator().manual_seed(0))
    x[..., settings["size"] // 2:] = 0
    return x


def differing(model, x, root):
    """(indices onnxruntime gives otherwise than torch, indices the moved weights change in torch, indices the
    moved weights and layers' outputs change: the allowance)."""
    path = os.path.join(root, "plain.onnx")
    torch.onnx.export(model, (x,), path, dynamo=False, input_names=["x"])
    ort_indices = export.ort_session(path).run(None, {"x": x.numpy()})[1]
    with torch.no_grad():
        indices = model(x)[1]
        with nudged(model, export.RTOL):
            moved = model(x)[1]
            with shaken(model, export.RTOL):
                shook = model(x)[1]
    return (int((indices.numpy() != ort_indices).sum()), int((indices != moved).sum()),
            int((indices != shook).sum()))


def without_count(source, expected, rtol):
    """The allowance taken as given: every integer value may differ, no forward is run."""
    return [None if not export._counted(e) else e.size for e in expected], True


def timed(model, fmt, x, root, counting, spent):
    real = export._rounding_allowances

    def measured(*args):
        start = time.perf_counter()
        try:
            return real(*args)
        finally:
            spent.append(time.perf_counter() - start)

    export._rounding_allowances = measured if counting else without_count
    try:
        start = time.perf_counter()
        TorchFramework().parse_model(model, {}).save_as(fmt, dataloader=[(x, None)], batch_size=len(x), dynamo=False,
                                                        dynamic_input="b", path=os.path.join(root, f"m.{fmt}"))
        return time.perf_counter() - start
    finally:
        export._rounding_allowances = real


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    for name, (settings, batch) in MODELS.items():
        model, x = Heat(**settings).eval(), inputs(settings, batch)
        with tempfile.TemporaryDirectory() as root:
            off, weights, allowed = differing(model, x, root)
        print(f"{name:8} batch {batch}: onnxruntime gives {off} of its {batch * settings['top']} indices otherwise "
              f"than torch; moving every weight by up to {export.RTOL:g} of itself changes {weights} of them, and "
              f"every layer's output too {allowed}")
        for fmt in ("onnx", "jit"):
            times, spent = {True: [], False: []}, []
            with tempfile.TemporaryDirectory() as root:
                timed(model, fmt, x, root, True, [])  # warm-up: the exporters' and onnxruntime's imports
                for _ in range(args.repeat):
                    for counting in (True, False):
                        times[counting].append(timed(model, fmt, x, root, counting, spent if counting else []))
            with_count, without = statistics.median(times[True]), statistics.median(times[False])
            count = statistics.median(spent) if spent else 0.0
            print(f"{name:8} {fmt:5} export with the count "
                  f"{1000 * with_count:.1f} ms, without {1000 * without:.1f} ms, ratio {with_count / without:.3f}; "
                  f"{len(spent) // args.repeat} counts an export, each {1000 * count:.1f} ms")


if __name__ == "__main__":
    main()
