"""A small model that keeps on its module what its evaluation forward computed from a weight, as
attention layers cache their biases; shared by the surgeon's tests and the whole runs."""
import torch
from torch import nn


class CachedGain(nn.Module):
    """A learned gain whose exponential the forward caches in evaluation mode, by device; train()
    empties the cache, since training changes the gain."""

    def __init__(self, seed):
        super().__init__()
        self.log_gain = nn.Parameter(torch.randn(1, generator=torch.Generator().manual_seed(seed)))
        self.cache = {}

    def train(self, mode=True):
        super().train(mode)
        if mode:
            self.cache = {}
        return self

    def forward(self, x):
        if self.training:
            return x * self.log_gain.exp()
        key = str(x.device)
        if key not in self.cache:
            self.cache[key] = self.log_gain.exp()
        return x * self.cache[key]


class GainNet(nn.Module):
    """Two convolutions, a cached gain and a head; `seed` sets every weight."""

    def __init__(self, seed=0):
        super().__init__()
        torch.manual_seed(seed)
        self.conv1, self.bn = nn.Conv2d(1, 8, 3, padding=1), nn.BatchNorm2d(8)
        self.conv2 = nn.Conv2d(8, 8, 3, padding=1)
        self.gain = CachedGain(seed)
        self.head = nn.Linear(8, 2)

    def forward(self, x):
        x = torch.relu(self.conv2(torch.relu(self.bn(self.conv1(x))))).mean(dim=(2, 3))
        return self.head(self.gain(x))


class HeadScaled(nn.Module):
    """A small CNN whose evaluation forward divides by a scale read from its head's weight before
    anything else runs, kept until train(): a trace of it in evaluation mode with nothing cached meets
    the head first, one in training mode or after a forward meets it last."""

    def __init__(self, seed=0):
        super().__init__()
        torch.manual_seed(seed)
        self.body = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1),
                                  nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 2))
        self.scale = None

    def train(self, mode=True):
        super().train(mode)
        if mode:
            self.scale = None
        return self

    def forward(self, x):
        if self.training:
            return self.body(x)
        if self.scale is None:
            self.scale = self.body[6].weight.abs().mean().detach()
        return self.body(x) / self.scale
