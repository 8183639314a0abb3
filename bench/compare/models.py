"""The benchmark's data, networks, training and measurements, shared by every tool."""
import contextlib
import copy
import io
import os
import statistics
import tempfile
import time

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

IMAGE = 16  # digits are 8x8; upscaled so that two stride-2 stages still leave a spatial map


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


# ---------------------------------------------------------------- networks
def conv_bn(cin, cout, k=3, stride=1, groups=1):
    return [nn.Conv2d(cin, cout, k, stride=stride, padding=k // 2, groups=groups, bias=False),
            nn.BatchNorm2d(cout)]


class BasicBlock(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.body = nn.Sequential(*conv_bn(cin, cout, 3, stride), nn.ReLU(), *conv_bn(cout, cout, 3))
        self.shortcut = (nn.Sequential(*conv_bn(cin, cout, 1, stride)) if stride != 1 or cin != cout
                         else nn.Identity())

    def forward(self, x):
        return F.relu(self.body(x) + self.shortcut(x))


class SmallResNet(nn.Module):
    def __init__(self, width=32, classes=10):
        super().__init__()
        self.stem = nn.Sequential(*conv_bn(1, width), nn.ReLU())
        self.layers = nn.Sequential(BasicBlock(width, width, 1), BasicBlock(width, 2 * width, 2),
                                    BasicBlock(2 * width, 4 * width, 2))
        self.head = nn.Linear(4 * width, classes)

    def forward(self, x):
        x = self.layers(self.stem(x))
        return self.head(torch.flatten(F.adaptive_avg_pool2d(x, 1), 1))


class InvertedResidual(nn.Module):
    def __init__(self, cin, cout, stride, expand):
        super().__init__()
        hidden = cin * expand
        self.residual = stride == 1 and cin == cout
        self.body = nn.Sequential(*conv_bn(cin, hidden, 1), nn.ReLU6(),
                                  *conv_bn(hidden, hidden, 3, stride, groups=hidden), nn.ReLU6(),
                                  *conv_bn(hidden, cout, 1))

    def forward(self, x):
        y = self.body(x)
        return x + y if self.residual else y


class SmallMobileNet(nn.Module):
    def __init__(self, classes=10):
        super().__init__()
        self.stem = nn.Sequential(*conv_bn(1, 32, 3), nn.ReLU6())
        self.blocks = nn.Sequential(InvertedResidual(32, 32, 1, 2), InvertedResidual(32, 48, 2, 4),
                                    InvertedResidual(48, 48, 1, 4), InvertedResidual(48, 96, 2, 4))
        self.last = nn.Sequential(*conv_bn(96, 256, 1), nn.ReLU6())
        self.head = nn.Linear(256, classes)

    def forward(self, x):
        x = self.last(self.blocks(self.stem(x)))
        return self.head(torch.flatten(F.adaptive_avg_pool2d(x, 1), 1))


MODELS = {"resnet": SmallResNet, "mobilenet": SmallMobileNet}


# ---------------------------------------------------------------- training and evaluation
def copy_model(model):
    return copy.deepcopy(model).eval()


def train(model, dataset, epochs, lr=0.002, batch_size=32, seed=0):
    """A plain Adam loop; every tool's fine-tuning goes through it (tarvelo's own trainer aside)."""
    generator = torch.Generator().manual_seed(seed)
    loader = DataLoader(dataset, batch_size=batch_size, shuffle=True, generator=generator)
    optimizer = torch.optim.Adam([p for p in model.parameters() if p.requires_grad], lr=lr)
    model.train()
    for _ in range(epochs):
        for x, y in loader:
            optimizer.zero_grad()
            F.cross_entropy(model(x), y).backward()
            optimizer.step()
    model.eval()
    return model


@torch.no_grad()
def accuracy(model, dataset, batch_size=256):
    was_training = model.training
    model.eval()
    hits = total = 0
    for x, y in DataLoader(dataset, batch_size=batch_size):
        hits += (model(x).argmax(1) == y).sum().item()
        total += len(y)
    model.train(was_training)
    return 100.0 * hits / total


# ---------------------------------------------------------------- measurements
def parameters(model):
    """Weights and biases of convolutions, linears and batch norms: quantizer scales and other
    bookkeeping tensors a tool adds are not model capacity."""
    count = 0
    for m in model.modules():
        if isinstance(m, (nn.Conv2d, nn.Linear, nn.BatchNorm2d)):
            count += sum(t.numel() for t in (m.weight, m.bias) if t is not None)
    return count


@torch.no_grad()
def macs(model, size=IMAGE):
    """Multiply-accumulates of the convolutions and linears for one image."""
    total = [0]

    def conv_hook(m, inputs, out):
        total[0] += out.numel() // out.shape[0] * (m.in_channels // m.groups) * m.kernel_size[0] * m.kernel_size[1]

    def linear_hook(m, inputs, out):
        total[0] += out.numel() // out.shape[0] * m.in_features

    hooks = [m.register_forward_hook(conv_hook if isinstance(m, nn.Conv2d) else linear_hook)
             for m in model.modules() if isinstance(m, (nn.Conv2d, nn.Linear))]
    was_training = model.training
    model.eval()
    try:
        model(torch.zeros(1, 1, size, size))
    finally:
        model.train(was_training)
        for h in hooks:
            h.remove()
    return total[0]


def export_onnx(model, path, size=IMAGE, dynamo=True):
    """``dynamo`` false: the TorchScript exporter, for quantize-dequantize graphs torch.export cannot take."""
    model.eval()
    example = (torch.zeros(1, 1, size, size),)
    with contextlib.redirect_stdout(io.StringIO()):  # the exporter narrates every pass
        if dynamo:
            torch.onnx.export(model, example, path, dynamo=True, external_data=False, verbose=False)
        else:
            torch.onnx.export(model, example, path, dynamo=False, opset_version=17)
    return path


def onnx_latency(path, threads, runs=200, warmup=30, size=IMAGE):
    """Median onnxruntime CPU time of one single-image inference, in milliseconds."""
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.log_severity_level = 3
    session = ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    name = session.get_inputs()[0].name
    x = np.random.RandomState(0).randn(1, 1, size, size).astype(np.float32)
    for _ in range(warmup):
        session.run(None, {name: x})
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        session.run(None, {name: x})
        times.append(time.perf_counter() - start)
    return 1000.0 * statistics.median(times)


def measure(model, dataset, threads, workdir, tag, latency_runs=200, onnx_path=None):
    """Accuracy, parameters, MACs, onnx bytes and onnxruntime latency of a torch model (or of the
    onnx file given, for models whose torch form does not export as deployed)."""
    if onnx_path is None:
        onnx_path = export_onnx(model, os.path.join(workdir, f"{tag}.onnx"))
    return {"metric": accuracy(model, dataset), "params": parameters(model), "macs": macs(model),
            "weight_bytes": weight_bytes(model), "onnx_bytes": os.path.getsize(onnx_path),
            "latency_ms": onnx_latency(onnx_path, threads, runs=latency_runs)}


def weight_bytes(model, bits=None):
    """Bytes of the convolution and linear weights at the bit width they compute with (``bits``,
    else a layer's own ``wbits``, else 32), biases at four bytes; batch norms are folded away."""
    total = 0.0
    for m in model.modules():
        if isinstance(m, (nn.Conv2d, nn.Linear)):
            total += m.weight.numel() * (bits or getattr(m, "wbits", 32)) / 8
            if m.bias is not None:
                total += 4 * m.bias.numel()
    return int(total)


def scratch_dir(prefix="tarvelo-bench-"):
    return tempfile.mkdtemp(prefix=prefix)
