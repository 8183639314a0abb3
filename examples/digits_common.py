"""What the examples share: scikit-learn's bundled 8x8 digits (no download) and a small CNN."""
import numpy as np
import torch
import torch.nn.functional as F
from sklearn.datasets import load_digits
from torch import nn
from torch.utils.data import TensorDataset


def digit_tensors(size=16):
    """The 1797 digits upscaled to ``size`` x ``size``, as ``(images, labels)`` tensor pairs for train
    and test (a fixed 80/20 split)."""
    data = load_digits()
    images = torch.tensor(data.images, dtype=torch.float32).unsqueeze(1) / 16.0
    images = F.interpolate(images, size=(size, size), mode="bilinear", align_corners=False)
    labels = torch.tensor(data.target, dtype=torch.long)
    order = torch.from_numpy(np.random.RandomState(0).permutation(len(labels)))
    cut = int(0.8 * len(labels))
    train, test = order[:cut], order[cut:]
    return (images[train], labels[train]), (images[test], labels[test])


def digits(size=16):
    """The same split as ``{"train": ..., "test": ...}`` datasets."""
    train, test = digit_tensors(size)
    return {"train": TensorDataset(*train), "test": TensorDataset(*test)}


def small_cnn(width=32):
    """Three 3x3 convolutions with batch norms (``width``, then twice ``2 * width`` channels) and a
    linear classifier."""
    wide = 2 * width
    return nn.Sequential(
        nn.Conv2d(1, width, 3, padding=1), nn.BatchNorm2d(width), nn.ReLU(),
        nn.Conv2d(width, wide, 3, padding=1, stride=2), nn.BatchNorm2d(wide), nn.ReLU(),
        nn.Conv2d(wide, wide, 3, padding=1), nn.BatchNorm2d(wide), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(wide, 10))


def train_plainly(native, dataset, epochs, lr=0.003, batch_size=32, seed=0):
    """An ordinary PyTorch training loop, the kind a caller already has."""
    generator = torch.Generator().manual_seed(seed)
    loader = torch.utils.data.DataLoader(dataset, batch_size=batch_size, shuffle=True, generator=generator)
    optimizer = torch.optim.Adam(native.parameters(), lr=lr)
    native.train()
    for _ in range(epochs):
        for x, y in loader:
            optimizer.zero_grad()
            F.cross_entropy(native(x), y).backward()
            optimizer.step()
    native.eval()
    return native


@torch.no_grad()
def accuracy(native, split, device=None):
    """Percent of correct predictions over a split of (inputs, targets) batches."""
    was_training = native.training
    native.eval()
    hits = sum((native(x).argmax(1) == y).sum().item() for x, y in split)
    native.train(was_training)
    return {"accuracy": 100.0 * hits / split.dataset_size}
