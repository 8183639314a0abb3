"""Shared pieces of the speed benchmarks: the comparison's digits data (16x16), residual CNN, plain
training loop and accuracy, and interleaved latency in onnxruntime."""
import torch

from compare.models import IMAGE, ResidualCNN, accuracy, digits, macs, train  # noqa: F401 (re-exported)
from compare.run_others import prune  # noqa: F401 (re-exported)
from tarvelo_torch.latency import measure_latency


def ort_latency(models, batch, rounds=15, repeats=20):
    """(median, spread) milliseconds per model in onnxruntime, one thread, measured in turns."""
    inputs = torch.randn(batch, 1, IMAGE, IMAGE)
    return [(1000 * m, 1000 * s) for m, s in measure_latency(models, inputs, "onnxruntime", rounds, repeats)]


def shows(figure):
    return f"{figure[0]:.3f} ± {figure[1]:.3f} ms"
