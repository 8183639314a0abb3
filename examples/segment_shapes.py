"""Segmentation: a small UNet learns to mark the bright shapes of synthetic images, then the engine
compresses it within 2 points of mean IoU. A segmentation run brings its own loss and metric (the
engine's defaults are for classification), given here in "full_trainer"; the caller's own DataLoaders
are used as they are.

    python examples/segment_shapes.py [--workdir DIR] [--dryrun]
"""
import argparse
import os
import sys
import time

import torch
import torch.nn.functional as F
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from tarvelo.job import Job
from tarvelo_torch import TorchFramework

CPU = torch.device("cpu")


def shapes(n, seed, size=24):
    """Images of noise with one to three bright rectangles and discs; the mask marks their pixels."""
    g = torch.Generator().manual_seed(seed)
    images = 0.6 * torch.randn(n, 1, size, size, generator=g)
    masks = torch.zeros(n, size, size, dtype=torch.long)
    ys, xs = torch.meshgrid(torch.arange(size), torch.arange(size), indexing="ij")
    for i in range(n):
        for _ in range(int(torch.randint(1, 4, (), generator=g))):
            cy, cx, r = (int(v) for v in torch.randint(4, size - 4, (3,), generator=g))
            r = 2 + r % 5
            if torch.rand((), generator=g) < 0.5:
                inside = ((ys - cy) ** 2 + (xs - cx) ** 2) <= r * r
            else:
                inside = ((ys - cy).abs() <= r) & ((xs - cx).abs() <= r)
            masks[i][inside] = 1
    images += masks.unsqueeze(1).float()
    return TensorDataset(images, masks)


class TinyUNet(nn.Module):
    """Two levels: a strided encoder, a transposed-convolution decoder and a skip concatenation."""

    def __init__(self, width=12, classes=2):
        super().__init__()

        def block(cin, cout, stride=1):
            return nn.Sequential(nn.Conv2d(cin, cout, 3, padding=1, stride=stride, bias=False),
                                 nn.BatchNorm2d(cout), nn.ReLU())

        self.enc1 = block(1, width)
        self.enc2 = nn.Sequential(block(width, 2 * width, stride=2), block(2 * width, 2 * width))
        self.up = nn.ConvTranspose2d(2 * width, width, 2, stride=2)
        self.dec = block(2 * width, width)
        self.head = nn.Conv2d(width, classes, 1)

    def forward(self, x):
        skip = self.enc1(x)
        x = self.up(self.enc2(skip))
        return self.head(self.dec(torch.cat([x, skip], dim=1)))


class PixelCrossEntropy:
    """The loop's loss: called with the native model, one (images, masks) batch and the run's device (a
    ``torch.device``)."""

    def __init__(self, **cross_entropy_kwargs):
        self.kwargs = cross_entropy_kwargs

    def __call__(self, native_model, batch, device):
        images, masks = batch
        return F.cross_entropy(native_model(images.to(device)), masks.to(device), **self.kwargs)


@torch.no_grad()
def mean_iou(native_model, data_split, device=CPU):
    """Mean intersection over union of the two classes, in percent."""
    was_training = native_model.training
    native_model.eval()
    inter, union = torch.zeros(2), torch.zeros(2)
    try:
        for images, masks in data_split:
            predicted = native_model(images.to(device)).argmax(dim=1).cpu()
            for c in range(2):
                inter[c] += ((predicted == c) & (masks == c)).sum()
                union[c] += ((predicted == c) | (masks == c)).sum()
    finally:
        native_model.train(was_training)
    return {"miou": float(100.0 * (inter / union.clamp(min=1)).mean())}


def train_plainly(model, loader, epochs):
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    loss = PixelCrossEntropy()
    model.train()
    for _ in range(epochs):
        for batch in loader:
            optimizer.zero_grad()
            loss(model, batch, CPU).backward()
            optimizer.step()
    return model.eval()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workdir", default="segment_run", help="where the exports are written")
    parser.add_argument("--dryrun", action="store_true", help="shortened loops, to check a set-up quickly")
    args = parser.parse_args()
    torch.manual_seed(0)
    torch.set_num_threads(2)
    start = time.time()

    data = {"train": DataLoader(shapes(192, 0), batch_size=16, shuffle=True),
            "test": DataLoader(shapes(64, 1), batch_size=64)}
    native = train_plainly(TinyUNet(), data["train"], epochs=5)
    print(f"reference trained in {time.time() - start:.0f} s, mean IoU {mean_iou(native, data['test'])['miou']:.1f}")

    config = {
        "task_type": "segmentation",
        "optimization": "compression",
        "delta": 2.0,  # mean-IoU points the compressed model may lose
        "export": {"format": "onnx", "kwargs": {"root_path": args.workdir}},
        "full_trainer": {
            "eval_func": mean_iou, "eval_key": "miou",
            "loss_function": {"type": PixelCrossEntropy, "kwargs": {}},
            # The segmentation defaults (100 epochs, SGD at 0.001, first evaluation after 10 epochs)
            # suit long trainings; a short fine-tuning needs its own.
            "epochs": 4, "eval_freq": 1, "eval_skip": 0, "early_stopping_patience": 2,
            "optimizer": {"name": "Adam", "lr": 0.002}, "scheduler": None},
        "retune": {"loop_params": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 0.001}}},
    }
    optimized = Job(TorchFramework(), data, native, config).run(dryrun=args.dryrun)
    if optimized is None:
        sys.exit("the run failed; see the log above")
    print(f"done in {time.time() - start:.0f} s, mean IoU {mean_iou(optimized, data['test'])['miou']:.1f}")


if __name__ == "__main__":
    main()
