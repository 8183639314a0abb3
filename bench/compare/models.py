"""The benchmark's data, networks, training and measurements, shared by every tool."""
import contextlib
import copy
import io
import os
import statistics
import tempfile
import time
import warnings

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


class ResidualBlock(nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.body = nn.Sequential(*conv_bn(channels, channels), nn.ReLU(), *conv_bn(channels, channels))

    def forward(self, x):
        return F.relu(self.body(x) + x)


class ResidualCNN(nn.Module):
    """Conv-BN-ReLU stem, a residual block of 32 channels, a stride-2 Conv-BN-ReLU transition to 64
    channels, a residual block of 64, global average pooling and a linear head (112k parameters)."""

    def __init__(self, classes=10):
        super().__init__()
        self.stem = nn.Sequential(*conv_bn(1, 32), nn.ReLU())
        self.block1 = ResidualBlock(32)
        self.transition = nn.Sequential(*conv_bn(32, 64, 3, stride=2), nn.ReLU())
        self.block2 = ResidualBlock(64)
        self.head = nn.Linear(64, classes)

    def forward(self, x):
        x = self.block2(self.transition(self.block1(self.stem(x))))
        return self.head(torch.flatten(F.adaptive_avg_pool2d(x, 1), 1))


MODELS = {"residual": ResidualCNN, "resnet": SmallResNet, "mobilenet": SmallMobileNet}


# ---------------------------------------------------------------- training and evaluation
def copy_model(model):
    return copy.deepcopy(model).eval()


def epoch_order(dataset, epoch, seed, batch_size=32):
    """The batches of one epoch, shuffled by ``seed + epoch``: the order in which the engine's training
    split of the same seed meets them, so that every tool sees one data order per seed."""
    generator = torch.Generator().manual_seed(seed + epoch)
    return DataLoader(dataset, batch_size=batch_size, shuffle=True, generator=generator)


def distillation_loss(student, teacher, targets, temperature=4.0, alpha=0.1, gate=None):
    """Softened teacher outputs distilled into the student, mixed with the cross-entropy: the
    engine's distillation, given to the other tools when the run compares under distillation.
    ``gate`` "teacher" or "student": the mix only on the samples that one classifies correctly,
    the cross-entropy alone on the others."""
    soft = F.kl_div(F.log_softmax(student / temperature, dim=1), F.softmax(teacher / temperature, dim=1),
                    reduction="none").sum(dim=1) * temperature ** 2
    hard = F.cross_entropy(student, targets, reduction="none")
    mixed = alpha * soft + (1 - alpha) * hard
    if gate is not None:
        judge = {"teacher": teacher, "student": student}[gate]
        mixed = torch.where(judge.detach().argmax(dim=1) == targets, mixed, hard)
    return mixed.mean()


def train(model, dataset, epochs, lr=0.002, batch_size=32, seed=0):
    """The reference's plain training: Adam on the cross-entropy, no evaluation."""
    optimizer = torch.optim.Adam([p for p in model.parameters() if p.requires_grad], lr=lr)
    model.train()
    for epoch in range(epochs):
        for x, y in epoch_order(dataset, epoch, seed, batch_size):
            optimizer.zero_grad()
            F.cross_entropy(model(x), y).backward()
            optimizer.step()
    model.eval()
    return model


def finetune(model, data, epochs, lr, seed, loss="ce", teacher=None, target=None, batch_size=32, trained=None,
             kd_args=None, history=None):
    """Every other tool's fine-tuning, by the procedure of the engine's training loop: Adam for at most
    ``epochs`` epochs in the seed's data order, the test split evaluated after each epoch, the best
    epoch's weights kept, and a stop at the first epoch that reaches ``target``. ``loss`` is "ce" or
    "kd" (distillation from ``teacher``, with ``kd_args`` for ``distillation_loss``). ``trained``, a
    list, gets the number of epochs run appended; ``history``, a list, each epoch's test accuracy."""
    if loss not in ("ce", "kd"):
        raise ValueError(f"loss must be 'ce' or 'kd', got {loss!r}")
    if loss == "kd" and teacher is None:
        raise ValueError("distillation needs a teacher")
    optimizer = torch.optim.Adam([p for p in model.parameters() if p.requires_grad], lr=lr)
    best_metric, best_state, run = None, None, 0
    for epoch in range(epochs):
        run += 1
        model.train()
        for x, y in epoch_order(data["train"], epoch, seed, batch_size):
            optimizer.zero_grad()
            out = model(x)
            if loss == "kd":
                with torch.no_grad():
                    taught = teacher(x)
                value = distillation_loss(out, taught, y, **(kd_args or {}))
            else:
                value = F.cross_entropy(out, y)
            value.backward()
            optimizer.step()
        metric = accuracy(model, data["test"])
        if history is not None:
            history.append(metric)
        if best_metric is None or metric > best_metric:
            best_metric, best_state = metric, copy.deepcopy(model.state_dict())
        if target is not None and metric >= target:
            break
    if best_state is not None:
        model.load_state_dict(best_state)
    if trained is not None:
        trained.append(run)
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
    """Multiply-accumulates of one image (batch 1), from torch's own operator counter (which counts
    two operations per multiply-accumulate)."""
    from torch.utils.flop_counter import FlopCounterMode

    was_training = model.training
    model.eval()
    try:
        with FlopCounterMode(display=False) as counter:
            model(torch.zeros(1, 1, size, size))
    finally:
        model.train(was_training)
    return counter.get_total_flops() // 2


def export_onnx(model, path, batch=1, size=IMAGE):
    """The one exporter every tool's model goes through, at a fixed batch: the tracing exporter, which
    also takes quantize-dequantize graphs and layers with data-dependent initialisation branches."""
    model.eval()
    example = (torch.zeros(batch, 1, size, size),)
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # tracer warnings on the quantizers' branches
        torch.onnx.export(model, example, path, dynamo=False, opset_version=17)
    return path


def _session(path, threads):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    options.inter_op_num_threads = 1
    options.log_severity_level = 3
    return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def paired_latency(reference_path, candidate_path, threads=1, runs=100, warmup=10, batch=1, size=IMAGE):
    """Median onnxruntime times (ms) of the reference and a candidate, run in alternation on the same
    input so that a change of the machine's load hits both alike; the order within a pair alternates too."""
    sessions = [_session(reference_path, threads), _session(candidate_path, threads)]
    x = np.random.RandomState(0).randn(batch, 1, size, size).astype(np.float32)
    feeds = [{s.get_inputs()[0].name: x} for s in sessions]
    for _ in range(warmup):
        for s, feed in zip(sessions, feeds):
            s.run(None, feed)
    times = ([], [])
    for r in range(runs):
        for i in ((0, 1) if r % 2 == 0 else (1, 0)):
            start = time.perf_counter()
            sessions[i].run(None, feeds[i])
            times[i].append(time.perf_counter() - start)
    return 1000.0 * statistics.median(times[0]), 1000.0 * statistics.median(times[1])


class Measurer:
    """Measures models of one (network, seed) against its reference: accuracy, size, MACs and
    onnxruntime latency at each batch, interleaved with the reference's."""

    def __init__(self, reference, test, workdir, threads=1, runs=100, batches=(1, 64)):
        self.test, self.workdir, self.threads, self.runs, self.batches = test, workdir, threads, runs, batches
        self.reference_paths = {b: export_onnx(reference, os.path.join(workdir, f"reference-b{b}.onnx"), b)
                                for b in batches}

    def runs_at(self, batch):
        # A batch of 64 costs as much as dozens of single images: fewer repeats, still enough for a median.
        return self.runs if batch == 1 else max(5, self.runs // 4)

    def __call__(self, model, tag, onnx_model=None):
        """``onnx_model``: the deployable form to export when it differs from the evaluated one."""
        result = {"metric": accuracy(model, self.test), "params": parameters(model), "macs": macs(model),
                  "weight_bytes": weight_bytes(model)}
        for b in self.batches:
            path = export_onnx(onnx_model if onnx_model is not None else model,
                               os.path.join(self.workdir, f"{tag}-b{b}.onnx"), b)
            ref_ms, ms = paired_latency(self.reference_paths[b], path, self.threads, self.runs_at(b), batch=b)
            result[f"latency_b{b}_ms"] = ms
            result[f"latency_b{b}_x"] = ms / ref_ms  # against the reference of the same pairs
            if b == 1:
                result["onnx_bytes"] = os.path.getsize(path)
        return result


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
