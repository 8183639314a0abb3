"""Channel counts and ranks off the CPU's vector width cost time in onnxruntime: Tucker blocks of
ranks 14/14 and 20/18 against ranks of 16, and a 33-channel convolution against 32, timed in turns
(one thread, batch 1 and 64) in one run.

    python bench/speed_shapes.py
"""
import os
import sys

import torch
from torch import nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from speed_common import IMAGE, ort_latency, shows  # noqa: E402

from tarvelo.core.speed import detected_vector_width  # noqa: E402


def tucker(cin, cout, r_in, r_out):
    return nn.Sequential(nn.Conv2d(cin, r_in, 1, bias=False), nn.Conv2d(r_in, r_out, 3, padding=1, bias=False),
                         nn.Conv2d(r_out, cout, 1))


class TwoTuckerBlocks(nn.Module):
    def __init__(self, ranks):
        super().__init__()
        self.stem = nn.Conv2d(1, 32, 3, padding=1)
        self.a = tucker(32, 32, *ranks[:2])
        self.b = tucker(32, 64, *ranks[2:])

    def forward(self, x):
        return self.b(torch.relu(self.a(torch.relu(self.stem(x)))))


class TwoConvs(nn.Module):
    def __init__(self, middle):
        super().__init__()
        self.stem = nn.Conv2d(1, 32, 3, padding=1)
        self.a = nn.Conv2d(32, middle, 3, padding=1)
        self.b = nn.Conv2d(middle, 32, 3, padding=1)

    def forward(self, x):
        return self.b(torch.relu(self.a(torch.relu(self.stem(x)))))


def compare(title, off, on):
    print(f"\n{title}")
    for batch in (1, 64):
        a, b = ort_latency([off.eval(), on.eval()], batch)
        print(f"  batch {batch:>2}: off the width {shows(a)}, on it {shows(b)}, ratio {a[0] / b[0]:.2f}x")


def main():
    torch.manual_seed(0)
    print(f"vector width detected: {detected_vector_width()} fp32 lanes; input 1x{IMAGE}x{IMAGE}")
    compare("Tucker ranks 14/14, 20/18 vs 16/16, 16/16", TwoTuckerBlocks((14, 14, 20, 18)),
            TwoTuckerBlocks((16, 16, 16, 16)))
    compare("3x3 convolutions through 33 vs 32 channels", TwoConvs(33), TwoConvs(32))


if __name__ == "__main__":
    main()
