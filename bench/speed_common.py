"""Shared pieces of the speed benchmarks: the digits data (16x16), the residual CNN, a plain training
loop and interleaved latency in onnxruntime."""
import numpy as np
import torch
import torch.nn.functional as F
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from tarvelo_torch.latency import measure_latency

IMAGE = 16


def digits(size=IMAGE):
    """scikit-learn's bundled digits (no download), upscaled, as a fixed 80/20 split of datasets."""
    from sklearn.datasets import load_digits

    data = load_digits()
    images = torch.tensor(data.images, dtype=torch.float32).unsqueeze(1) / 16.0
    images = F.interpolate(images, size=(size, size), mode="bilinear", align_corners=False)
    images = (images - 0.5) / 0.5
    labels = torch.tensor(data.target, dtype=torch.long)
    order = torch.from_numpy(np.random.RandomState(0).permutation(len(labels)))
    cut = int(0.8 * len(labels))
    train, test = order[:cut], order[cut:]
    return {"train": TensorDataset(images[train], labels[train]), "test": TensorDataset(images[test], labels[test])}


def conv_bn_relu(cin, cout, stride=1):
    return nn.Sequential(nn.Conv2d(cin, cout, 3, stride, 1, bias=False), nn.BatchNorm2d(cout), nn.ReLU())


class ResidualBlock(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.body = nn.Sequential(conv_bn_relu(channels, channels),
                                  nn.Conv2d(channels, channels, 3, 1, 1, bias=False), nn.BatchNorm2d(channels))

    def forward(self, x):
        return F.relu(self.body(x) + x)


class ResidualCNN(nn.Module):
    """Conv-BN-ReLU, a residual block of 32 channels, a stride-2 transition, a residual block of 64,
    global average pooling and a linear classifier: 112k parameters."""

    def __init__(self, classes=10):
        super().__init__()
        self.features = nn.Sequential(conv_bn_relu(1, 32), ResidualBlock(32), conv_bn_relu(32, 64, stride=2),
                                      ResidualBlock(64))
        self.head = nn.Linear(64, classes)

    def forward(self, x):
        return self.head(torch.flatten(F.adaptive_avg_pool2d(self.features(x), 1), 1))


def train(model, dataset, epochs, lr=0.002, batch_size=32, seed=0):
    generator = torch.Generator().manual_seed(seed)
    loader = DataLoader(dataset, batch_size=batch_size, shuffle=True, generator=generator)
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    model.train()
    for _ in range(epochs):
        for x, y in loader:
            optimizer.zero_grad()
            F.cross_entropy(model(x), y).backward()
            optimizer.step()
    return model.eval()


@torch.no_grad()
def accuracy(model, dataset):
    model.eval()
    x, y = dataset.tensors
    return 100.0 * (model(x).argmax(1) == y).float().mean().item()


def ort_latency(models, batch, rounds=15, repeats=20):
    """(median, spread) milliseconds per model in onnxruntime, one thread, measured in turns."""
    inputs = torch.randn(batch, 1, IMAGE, IMAGE)
    return [(1000 * m, 1000 * s) for m, s in measure_latency(models, inputs, "onnxruntime", rounds, repeats)]


def shows(figure):
    return f"{figure[0]:.3f} ± {figure[1]:.3f} ms"
