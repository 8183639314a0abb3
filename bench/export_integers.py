"""What judging an integer output's differing values costs an export's check (`tarvelo_torch.export`,
`_compare_counted`, `tarvelo_torch.decisions`): where a file's integer or boolean values differ from
PyTorch's, the check runs the module's forward once more, followed operation by operation, to find which
values a tie or float rounding of PyTorch's own computation leaves free. Timed here on models whose top-k
indices onnxruntime orders otherwise over tied scores (so the judgement is made at every check): the whole
export ("onnx": written by the tracing exporter, its batch axis dynamic and its spatial axes fixed, and
checked at the traced batch and at one more; "jit": traced, reloaded and checked, where the values do not
differ and nothing is judged) against the same export with the judgement left out (every differing value
taken as free), alternately, as the ratio of their medians; the judgement's own time, and its ratio to one
plain forward of the module on the same inputs (the PyTorch call it follows). Before them, for each model,
how many of its indices onnxruntime gives otherwise than torch, how many of those point at a score equal to
torch's (exact ties), and the line refusing a file that gives the indices of the lowest scores instead.

    python bench/export_integers.py [--repeat 7] [--threads 1] [--models heatmap,wide,resnet18]

Models, from seed 0, untrained:
- "heatmap": two 3x3 convolutions of 16 channels over 16x16 images, a 1x1 head upsampled to 32x32 and the
  indices of its 200 highest scores beside the logits, at batch 32, the right half of every image zero;
- "wide": three 3x3 convolutions of 64 channels over 64x64 images of 3 channels, the head upsampled to
  128x128 and its 1,000 highest scores, at batch 8, the right half zero;
- "resnet18": a ResNet-18 (11.7 million parameters, 1,000 classes) over 64x64 images, its logits beside the
  indices of the 200 highest scores of a heatmap made from its first stage (16x16, upsampled to 32x32), its
  right half set to 0.25 by ``torch.where``, at batch 8.
"""
import argparse
import os
import statistics
import tempfile
import time

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

from tarvelo_torch import TorchFramework, decisions, export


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


class Block(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False), nn.BatchNorm2d(cout)
        self.conv2, self.bn2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False), nn.BatchNorm2d(cout)
        self.down = (nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))
                     if stride != 1 or cin != cout else nn.Identity())

    def forward(self, x):
        return F.relu(self.bn2(self.conv2(F.relu(self.bn1(self.conv1(x))))) + self.down(x))


class ResNet18Heat(nn.Module):
    def __init__(self, top=200):
        super().__init__()
        torch.manual_seed(0)
        self.stem = nn.Sequential(nn.Conv2d(3, 64, 7, 2, 3, bias=False), nn.BatchNorm2d(64), nn.ReLU(),
                                  nn.MaxPool2d(3, 2, 1))
        stages, cin = [], 64
        for cout, stride in ((64, 1), (128, 2), (256, 2), (512, 2)):
            stages.append(nn.Sequential(Block(cin, cout, stride), Block(cout, cout, 1)))
            cin = cout
        self.stages = nn.ModuleList(stages)
        self.fc = nn.Linear(512, 1000)
        self.head = nn.Conv2d(64, 1, 1)
        with torch.no_grad():
            self.head.bias.fill_(-0.5)  # most scores of the left half below the constant
        self.top = top

    def forward(self, x):
        x = self.stem(x)
        first = x = self.stages[0](x)
        for stage in self.stages[1:]:
            x = stage(x)
        return self.fc(x.mean((2, 3))), _resnet_scores(self, first).topk(self.top, dim=1).indices


def _resnet_scores(model, first):
    """The heatmap of the first stage, its right half set to 0.25 (a constant made between layers)."""
    scores = F.interpolate(model.head(first), scale_factor=2, mode="bilinear")
    right = torch.arange(scores.shape[-1]) >= scores.shape[-1] // 2
    return torch.where(right, torch.full_like(scores, 0.25), scores).flatten(1)


MODELS = {"heatmap": (lambda: Heat(channels_in=1, channels=16, layers=2, size=16, top=200), (32, 1, 16, 16)),
          "wide": (lambda: Heat(channels_in=3, channels=64, layers=3, size=64, top=1000), (8, 3, 64, 64)),
          "resnet18": (lambda: ResNet18Heat(), (8, 3, 64, 64))}


def inputs(shape):
    x = torch.randn(*shape, generator=torch.Generator().manual_seed(0))
    x[..., shape[-1] // 2:] = 0
    return x


def differing(model, x, root):
    """(indices onnxruntime gives otherwise than torch, how many of those point at a score equal to torch's)."""
    path = os.path.join(root, "plain.onnx")
    torch.onnx.export(model, (x,), path, dynamo=False, input_names=["x"])
    ort_indices = export.ort_session(path).run(None, {"x": x.numpy()})[1]
    with torch.no_grad():
        indices, scores = model(x)[1].numpy(), _scores(model, x).numpy()
    off = indices != ort_indices
    ours, theirs = np.take_along_axis(scores, indices, 1), np.take_along_axis(scores, ort_indices, 1)
    return int(off.sum()), int((ours[off] == theirs[off]).sum())


def _scores(model, x):
    if isinstance(model, ResNet18Heat):
        return _resnet_scores(model, model.stages[0](model.stem(x)))
    features = model.body(x)
    return F.interpolate(model.head(features), size=(2 * model.size, 2 * model.size), mode="bilinear").flatten(1)


def timed(model, fmt, x, root, judging, spent):
    real = export._followed

    def measured(*args):
        start = time.perf_counter()
        try:
            return real(*args)
        finally:
            spent.append(time.perf_counter() - start)

    class EveryValueFree:
        unfollowed = ()

        def unexplained(self, i, expected, actual):
            return np.zeros(expected.shape, dtype=bool)

    export._followed = measured if judging else (lambda *args: (EveryValueFree(), None))
    try:
        start = time.perf_counter()
        TorchFramework().parse_model(model, {}).save_as(fmt, dataloader=[(x, None)], batch_size=len(x), dynamo=False,
                                                        dynamic_input="b", path=os.path.join(root, f"m.{fmt}"))
        return time.perf_counter() - start
    finally:
        export._followed = real


def refusal(model, x, root):
    """The line that refuses a file giving the indices of the lowest scores where torch gives the highest's."""
    topk = torch.Tensor.topk

    def lowest_while_exporting(scores, k, *args, **kwargs):
        return topk(scores, k, *args, largest=not torch.onnx.is_in_onnx_export(), **kwargs)

    torch.Tensor.topk = lowest_while_exporting
    try:
        TorchFramework().parse_model(model, {}).save_as("onnx", dataloader=[(x, None)], batch_size=len(x), dynamo=False,
                                                        dynamic_input="b", path=os.path.join(root, "lowest.onnx"))
    except export.ExportMismatchError as error:
        return str(error)
    finally:
        torch.Tensor.topk = topk
    return "not refused"


def forward_time(model, x, repeat):
    times = []
    with torch.no_grad():
        model(x)
        for _ in range(repeat):
            start = time.perf_counter()
            model(x)
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--models", default=",".join(MODELS))
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    for name in args.models.split(","):
        build, shape = MODELS[name]
        model, x = build().eval(), inputs(shape)
        params = sum(p.numel() for p in model.parameters())
        with tempfile.TemporaryDirectory() as root:
            off, tied = differing(model, x, root)
        total = int(np.prod(model(x)[1].shape))
        print(f"{name:8} ({params:,} parameters) batch {shape[0]}: onnxruntime gives {off} of its {total} indices "
              f"otherwise than torch, {tied} of them at a score equal to torch's")
        with tempfile.TemporaryDirectory() as root:
            print(f"{name:8} a file giving the lowest scores' indices: {refusal(model, x, root)}")
        plain = forward_time(model, x, args.repeat)
        for fmt in ("onnx", "jit"):
            times, spent = {True: [], False: []}, []
            with tempfile.TemporaryDirectory() as root:
                timed(model, fmt, x, root, True, [])  # warm-up: the exporters' and onnxruntime's imports
                for _ in range(args.repeat):
                    for judging in (True, False):
                        times[judging].append(timed(model, fmt, x, root, judging, spent if judging else []))
            with_judging, without = statistics.median(times[True]), statistics.median(times[False])
            judged = statistics.median(spent) if spent else 0.0
            print(f"{name:8} {fmt:5} export with the judgement {1000 * with_judging:.1f} ms, without "
                  f"{1000 * without:.1f} ms, ratio {with_judging / without:.3f}; {len(spent) // args.repeat} "
                  f"judgements an export, each {1000 * judged:.1f} ms, {judged / plain:.2f} times one plain forward "
                  f"({1000 * plain:.1f} ms)")


if __name__ == "__main__":
    main()
