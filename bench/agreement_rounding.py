"""How the outputs of models computed alike differ in rounding only (other convolution kernels, instruction
sets, thread counts), against how they differ when a process computes otherwise (a hook, another
activation or layer): the figures the comparison of the processes' outputs on the probe batch takes its
tolerances from (`tarvelo_torch.agreement`).

For each model, the float outputs' largest difference as a share of their largest magnitude, and for each
integer or boolean output how many of its values differ from the plain run's (one thread, oneDNN's
kernels, the machine's own instruction set): under rounding ("rounding"), with every weight moved at
random as the comparison moves the master's to count what rounding may flip ("allowance", at its scale
and two smaller ones), and where a process computes otherwise ("behaviour"). A variant that needs its own
process (an instruction set capped by oneDNN's or MKL's variable) runs in a child process from the same
weights.

    python bench/agreement_rounding.py

The models, each trained briefly on scikit-learn's digits (no download) or synthetic data, from seed 0:
- "readme": the README's CNN on its first batch of 32; outputs its logits, their argmax and `logits > 0`;
- "int-features": the README's CNN on the digits upsampled to 32x32 with 72 channels in its second
  convolution, returning its logits and its features rounded to 1e-3 (int32) and to 1e-5 (int64):
  2,359,296 integers each;
- "segmentation": a small UNet on 96x96 images of shapes, returning its logits and their argmax mask;
- "detector": a convolutional anchor head (9 anchors a cell, 21 classes, untrained class head: close
  scores) returning boxes, best scores, the labels (argmax) of 9,216 anchors and each image's top 100;
- "tokens": a two-layer transformer encoder on token ids, returning only integers: the argmax next token
  of each position, and a boolean of whether its score passes 0.
"""
import argparse
import copy
import json
import os
import subprocess
import sys
import tempfile

import torch
import torch.nn.functional as F
from torch import nn

from tarvelo_torch import agreement, rounding

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from segment_shapes import TinyUNet  # noqa: E402

SEED = 0


def digits(size=8):
    from sklearn.datasets import load_digits

    x, y = load_digits(return_X_y=True)
    x = torch.tensor(x, dtype=torch.float32).reshape(-1, 1, 8, 8) / 16
    if size != 8:
        x = F.interpolate(x, size=(size, size), mode="bilinear", align_corners=False)
    return x, torch.tensor(y)


def trained(model, inputs, loss, steps=60, lr=0.003):
    torch.manual_seed(SEED)
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    for step in range(steps):
        batch = torch.randint(0, inputs[0].shape[0], (32,))
        optimizer.zero_grad()
        loss(model, *(t[batch] for t in inputs)).backward()
        optimizer.step()
    return model.eval()


class ReadmeCNN(nn.Module):
    def __init__(self, width=64, size=8):
        super().__init__()
        self.body = nn.Sequential(nn.Conv2d(1, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, width, 3, padding=1),
                                  nn.ReLU())
        self.head = nn.Sequential(nn.MaxPool2d(2), nn.Flatten(), nn.Linear(width * (size // 2) ** 2, 10))

    def forward(self, x):
        return self.head(self.body(x))


class Readme(ReadmeCNN):
    def forward(self, x):
        logits = super().forward(x)
        return logits, logits.argmax(1), logits > 0


class IntFeatures(ReadmeCNN):
    def __init__(self):
        super().__init__(width=72, size=32)

    def forward(self, x):
        features = self.body(x)
        return (self.head(features), (features * 1000).round().to(torch.int32),
                (features * 100000).round().to(torch.int64))


class UNet(TinyUNet):
    """The segmentation example's UNet, returning its argmax mask beside its logits."""

    def forward(self, x):
        logits = super().forward(x)
        return logits, logits.argmax(1)


def shapes(n, size=96):
    g = torch.Generator().manual_seed(SEED)
    ys, xs = torch.meshgrid(torch.arange(size), torch.arange(size), indexing="ij")
    masks = torch.zeros(n, size, size, dtype=torch.long)
    for i in range(n):
        for _ in range(3):
            cy, cx, r = (int(v) for v in torch.randint(8, size - 8, (3,), generator=g))
            masks[i][((ys - cy) ** 2 + (xs - cx) ** 2) <= (4 + r % 12) ** 2] = 1
    return masks.unsqueeze(1).float() + 0.6 * torch.randn(n, 1, size, size, generator=g), masks


class Detector(nn.Module):
    def __init__(self, anchors=9, classes=21):
        super().__init__()
        self.anchors, self.classes = anchors, classes
        self.body = nn.Sequential(nn.Conv2d(1, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, 64, 3, padding=1, stride=2),
                                  nn.ReLU(), nn.Conv2d(64, 64, 3, padding=1, stride=2), nn.ReLU())
        self.boxes = nn.Conv2d(64, anchors * 4, 1)
        self.scores = nn.Conv2d(64, anchors * classes, 1)

    def forward(self, x):
        features = self.body(x)
        n = x.shape[0]
        boxes = self.boxes(features).permute(0, 2, 3, 1).reshape(n, -1, 4)
        scores = self.scores(features).permute(0, 2, 3, 1).reshape(n, -1, self.classes).softmax(-1)
        best, labels = scores.max(-1)
        return boxes, best, labels, best.topk(100, dim=1).indices


class Tokens(nn.Module):
    def __init__(self, vocabulary=500, width=64):
        super().__init__()
        self.embed = nn.Embedding(vocabulary, width)
        layer = nn.TransformerEncoderLayer(width, 4, 128, dropout=0.0, batch_first=True)
        self.encoder = nn.TransformerEncoder(layer, 2, enable_nested_tensor=False)
        self.out = nn.Linear(width, vocabulary)

    def forward(self, ids):
        scores = self.out(self.encoder(self.embed(ids)))
        return scores.argmax(-1), scores > 0


def models():
    """name -> (the model, its probe batch), each from seed 0."""
    torch.manual_seed(SEED)
    made = {}
    x, y = digits()
    ce = lambda m, x, y: F.cross_entropy(m(x)[0], y)  # noqa: E731
    made["readme"] = trained(Readme(), (x, y), ce), x[:32]
    x32, y32 = digits(32)
    made["int-features"] = trained(IntFeatures(), (x32, y32), ce, steps=30), x32[:32]
    images, masks = shapes(48)
    made["segmentation"] = trained(UNet(), (images, masks), lambda m, x, y: F.cross_entropy(m(x)[0], y),
                                   steps=30, lr=0.01), images[:16]
    torch.manual_seed(SEED)
    made["detector"] = Detector().eval(), x32[:16]
    torch.manual_seed(SEED)
    ids = torch.randint(0, 500, (16, 64))
    made["tokens"] = trained(Tokens(), (ids[:, :-1], ids[:, 1:]),
                             lambda m, x, y: F.cross_entropy(m.out(m.encoder(m.embed(x))).transpose(1, 2), y),
                             steps=30), ids[:, :-1]
    return made


def first_layer(model):
    return next(m for m in model.modules() if isinstance(m, (nn.Conv2d, nn.Embedding)))


def swap_activation(model, make):
    for module in model.modules():
        for name, child in module.named_children():
            if isinstance(child, nn.ReLU):
                setattr(module, name, make())
    for module in model.modules():  # the transformer's activation is a function
        if isinstance(module, nn.TransformerEncoderLayer):
            module.activation = make()
            module.activation_relu_or_gelu = 0
    return model


def another_layer(model):
    """A layer without weights after the first one (a pooling, a layer norm of token embeddings): the same
    parameters, another model."""
    first_layer(model).register_forward_hook(
        lambda m, a, out: F.avg_pool2d(out, 3, 1, 1) if out.dim() == 4 else F.layer_norm(out, out.shape[-1:]))
    return model


# What differs from the plain run: (name, what it sets in this process, or the environment of a child)
ROUNDING = [
    ("2 threads", {"threads": 2}), ("4 threads", {"threads": 4}), ("8 threads", {"threads": 8}),
    ("mkldnn off", {"mkldnn": False}), ("mkldnn off, 4 threads", {"mkldnn": False, "threads": 4}),
    ("oneDNN AVX2", {"env": {"ONEDNN_MAX_CPU_ISA": "AVX2"}}),
    ("oneDNN AVX512", {"env": {"ONEDNN_MAX_CPU_ISA": "AVX512_CORE"}}),
    ("MKL AVX2", {"env": {"MKL_ENABLE_INSTRUCTIONS": "AVX2"}}),
    ("oneDNN and MKL AVX2, 4 threads", {"env": {"ONEDNN_MAX_CPU_ISA": "AVX2", "MKL_ENABLE_INSTRUCTIONS": "AVX2"},
                                        "threads": 4}),
]
BEHAVIOUR = [
    ("hook halving layer 1", lambda m: first_layer(m).register_forward_hook(lambda mod, a, out: out * 0.5) and m),
    ("hook x0.99 on layer 1", lambda m: first_layer(m).register_forward_hook(lambda mod, a, out: out * 0.99) and m),
    ("hook x0.999 on layer 1", lambda m: first_layer(m).register_forward_hook(lambda mod, a, out: out * 0.999) and m),
    ("GELU for ReLU", lambda m: swap_activation(m, nn.GELU)),
    ("LeakyReLU(0.01) for ReLU", lambda m: swap_activation(m, lambda: nn.LeakyReLU(0.01))),
    ("another layer (pooling, layer norm)", another_layer),
]


def outputs(model, batch, threads=1, mkldnn=True):
    torch.set_num_threads(threads)
    with torch.no_grad(), torch.backends.mkldnn.flags(enabled=mkldnn):
        torch.manual_seed(SEED)
        out = model(batch)
    return [t.detach().clone() for t in out]


def in_child(setting, made):
    """The outputs of the models ``made`` under ``setting`` (its environment), computed by a child process
    from the same weights."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "models.pt")
        torch.save(made, path)
        env = dict(os.environ, **setting.get("env", {}))
        subprocess.run([sys.executable, __file__, "--child", path, json.dumps(setting.get("threads", 1))],
                       env=env, check=True)
        return torch.load(path + ".out")


def compared(plain, other):
    """[(output index, 'float' or 'integer', the share of the largest magnitude or of the values)]"""
    said = []
    for index, (a, b) in enumerate(zip(plain, other, strict=True)):
        if a.is_floating_point():
            a, b = a.double(), b.double()
            said.append((index, "float", float((a - b).abs().max() / a.abs().max().clamp(min=1e-30))))
        else:
            off = a != b
            said.append((index, f"{a.dtype}".replace("torch.", ""), float(off.double().mean()), int(off.sum()),
                         a.numel()))
    return said


def shown(findings):
    parts = []
    for index, kind, share, *counts in findings:
        if kind == "float":
            parts.append(f"{index}: {share:.1e} of max")
        else:
            parts.append(f"{index} ({kind}): {counts[0]}/{counts[1]} = {share:.1e}")
    return "; ".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    torch.set_num_threads(1)
    if args.child:
        path, threads = args.child
        made = torch.load(path, weights_only=False)
        torch.save({name: outputs(m, b, threads=json.loads(threads)) for name, (m, b) in made.items()}, path + ".out")
        return
    made = models()
    plain = {name: outputs(m, b) for name, (m, b) in made.items()}
    for name, setting in ROUNDING:
        if "env" in setting:
            found = in_child(setting, made)
        else:
            found = {k: outputs(m, b, setting.get("threads", 1), setting.get("mkldnn", True))
                     for k, (m, b) in made.items()}
        for model in made:
            print(f"rounding  | {name:32} | {model:13} | {shown(compared(plain[model], found[model]))}")
    # What the comparison allows an integer or boolean output: the values that change in the master's when
    # every weight moves at random by up to RTOL of itself (the allowance; two smaller scales beside it).
    for scale in (1e-6, 1e-5, agreement.RTOL):
        for model in made:
            with rounding.nudged(made[model][0], scale):
                moved = outputs(made[model][0], made[model][1])
            print(f"allowance | weights moved by {scale:<15g} | {model:13} | {shown(compared(plain[model], moved))}")
    for name, change in BEHAVIOUR:
        for model in made:
            changed = change(copy.deepcopy(made[model][0]))
            print(f"behaviour | {name:32} | {model:13} | "
                  f"{shown(compared(plain[model], outputs(changed, made[model][1])))}")


if __name__ == "__main__":
    main()
