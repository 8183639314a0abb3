"""Fixtures of the transform tests: the torch adaptor, parsed tiny models and the debug log."""
import logging

import pytest
import torch
from torch import nn


class MobileNetLike(nn.Module):
    """Stem, two depthwise-separable blocks (depthwise 3x3 + BN + ReLU6, pointwise 1x1 + BN + ReLU6),
    pooling and a classifier."""

    def __init__(self):
        super().__init__()

        def separable(cin, cout, stride):
            return nn.Sequential(
                nn.Conv2d(cin, cin, 3, stride, 1, groups=cin, bias=False), nn.BatchNorm2d(cin), nn.ReLU6(),
                nn.Conv2d(cin, cout, 1, bias=False), nn.BatchNorm2d(cout), nn.ReLU6())

        self.stem = nn.Sequential(nn.Conv2d(3, 16, 3, 1, 1, bias=False), nn.BatchNorm2d(16), nn.ReLU6())
        self.block1 = separable(16, 24, 1)
        self.block2 = separable(24, 32, 2)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(32, 10)

    def forward(self, x):
        x = self.block2(self.block1(self.stem(x)))
        return self.fc(torch.flatten(self.pool(x), 1))


@pytest.fixture(autouse=True)
def one_torch_thread():
    """Tiny models run fastest on one thread, and a busy machine makes many threads very slow."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture
def framework():
    from tarvelo_torch.framework import TorchFramework
    return TorchFramework()


@pytest.fixture
def kestrix(framework):
    from tarvelo.core.kestrix.kestrix import Kestrix
    return Kestrix(framework)


@pytest.fixture
def parse(framework):
    def parse_model(native):
        return framework.parse_model(native, {})
    return parse_model


@pytest.fixture
def mobilenet_like():
    torch.manual_seed(0)
    return MobileNetLike()


@pytest.fixture
def debug_log(caplog):
    """The debug lines of one module, in order."""
    caplog.set_level(logging.DEBUG)

    def lines(module):
        return [r.getMessage() for r in caplog.records if r.name == module and r.levelno == logging.DEBUG]

    return lines


@pytest.fixture
def registry():
    """The process-wide operator registry, restored after the test."""
    from tarvelo.core.kestrix.kestrix import Kestrix
    saved = dict(Kestrix.OPERATORS)
    yield Kestrix.OPERATORS
    Kestrix.OPERATORS.clear()
    Kestrix.OPERATORS.update(saved)


def params_count(native):
    return sum(p.numel() for p in native.parameters())
