"""The design-space table's estimated exploration time, and the time left each step line says, against
what the run then took.

    python bench/estimates.py                 # the README's quickstart (compression and latency), the
                                              # digits demo and the external-loop example
    python bench/estimates.py --big encoder   # also a 12-layer, 768-wide encoder (about BERT-base), compression
    python bench/estimates.py --big encoder-large  # a 24-layer, 1024-wide encoder (about BERT-large)
    python bench/estimates.py --big convnet   # also a ResNet-50-like CNN at 64 px, latency
    python bench/estimates.py --big bert-base # transformers' BERT-base from its config (random weights), compression
    python bench/estimates.py --big vit       # also a ViT-base-sized transformer (12 x 768) at 112 px, latency
    python bench/estimates.py --big cnn32-latency  # the digits upsampled to 32x32, a quickstart-like CNN, latency
    python bench/estimates.py --big failing   # 16 Linear layers whose every candidate fails, compression
    python bench/estimates.py --big encoder-dry --big bert-mlm-dry --big llama-dry --big convnet-dry
                                              # dry runs of "compression" at target 0 (the encoder,
                                              # transformers' BERT masked-LM and a LLaMA of width 2048, the
                                              # ResNet-50-like CNN), where rebuilding each trained candidate
                                              # with its real factorizations is most of the search
    python bench/estimates.py --skip-examples --runs 6 --big regnet-latency --big regnet-latency-long
                                              # short CNN latency searches (regnet-, mobilenet-, convnext-)
                                              # and their long twins, six runs each

Each case runs in a process of its own with a fresh engine home (no cache). "search" is the time from
the table (the estimate made) to the optimized model's profile (the phase the estimate is about), "longest" the
table's time for the most steps the search can take where its probes decide its length (its "up to", shown
rounded up, and the figure it was computed from), "steps" the
steps the search trained against the table's count; "left" gives, for the step
lines, the time left they said against the time the search then took to its end (the lowest and highest
ratio); "remade" (a decomposition search) how long each trained candidate took to be rebuilt with
its real factorizations, against what the estimate priced for the first one and for the costliest, and
what the estimate itself took; "job" is the whole run's own figure, exports and the closing latency table included; "peak" is
the case's largest resident size (GNU time's %M, where /usr/bin/time exists) and its ratio to the
model's weights; "load" the machine's load average as the case starts. Run it by hand, one big case at a
time on a shared machine (`taskset -c 0,1` keeps the case on two cores, which other processes may still
take: torch's threads stalled by them can make an epoch many times slower than the one the estimate
timed): the big cases take minutes. `--lines` prints each step line's time left against
the time then really left, `--keep DIR` copies each case's log (the debug lines give each line's figures:
"Time left at step 2: ..."), `--runs N` runs each case N times and says in how many runs the search kept
within its "up to", `--longest` has a latency search take every candidate as faster than its best (each
probe trained: the course the "up to" is about), and `--only CASE` runs one of the example cases alone
(`--only demo`).
"""
import argparse
import shutil
import os
import re
import subprocess
import sys
import tempfile
import time
from datetime import datetime

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The token classification data, metric and settings both encoder cases run with (MODEL: the model).
TOKENS_TAIL = r'''
def split(n, seed):
    g = torch.Generator().manual_seed(seed)
    ids = torch.randint(0, 30522, (n, 32), generator=g)
    return TensorDataset(ids, (ids[:, 0] % 2).long())

def accuracy(native, split, device=None):
    native.eval()
    with torch.no_grad():
        hits = sum(int((native(x).argmax(1) == y).sum()) for x, y in split)
    return {"accuracy": 100.0 * hits / split.dataset_size}

data = {"train": split(256, 0), "test": split(64, 1)}
config = {"optimization": "compression", "delta": 10.0, "export": {"format": "onnx", "kwargs": {"root_path": "ROOTPATH"}},
          "full_trainer": {"epochs": 1, "eval_func": accuracy, "optimizer": {"name": "Adam", "lr": 1e-4},
                           "scheduler": None},
          "retune": {"loop_params": {"epochs": 1}}}
model = MODEL
print(f"weights: {sum(p.numel() * p.element_size() for p in model.parameters())} bytes")
Job(TorchFramework(batch_size=16), data, model, config).run()
'''

BIG = {
    "encoder": r'''
import torch
from torch import nn
from torch.utils.data import TensorDataset
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

torch.manual_seed(0)
torch.set_num_threads(2)

class Block(nn.Module):
    """A post-norm encoder layer written with plain Linear layers, which the engine's graph view sees."""

    def __init__(self, width=WIDTH, heads=HEADS, hidden=HIDDEN):
        super().__init__()
        self.heads = heads
        self.q, self.k, self.v, self.o = (nn.Linear(width, width) for _ in range(4))
        self.up, self.down = nn.Linear(width, hidden), nn.Linear(hidden, width)
        self.norm1, self.norm2 = nn.LayerNorm(width), nn.LayerNorm(width)

    def forward(self, x):
        b, t, w = x.shape
        q, k, v = (f(x).view(b, t, self.heads, -1).transpose(1, 2) for f in (self.q, self.k, self.v))
        attended = torch.softmax(q @ k.transpose(-1, -2) / (w // self.heads) ** 0.5, -1) @ v
        x = self.norm1(x + self.o(attended.transpose(1, 2).reshape(b, t, w)))
        return self.norm2(x + self.down(torch.relu(self.up(x))))


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.embed = nn.Embedding(30522, WIDTH)
        self.blocks = nn.Sequential(*(Block() for _ in range(LAYERS)))
        self.head = nn.Linear(WIDTH, 2)

    def forward(self, input_ids):
        return self.head(self.blocks(self.embed(input_ids))[:, 0])

TOKENS_TAIL''',
    "convnet": r'''
import torch
from torch import nn
from torch.utils.data import TensorDataset
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

torch.manual_seed(0)
torch.set_num_threads(2)

def bottleneck(cin, mid, stride):
    return nn.Sequential(nn.Conv2d(cin, mid, 1, bias=False), nn.BatchNorm2d(mid), nn.ReLU(),
                         nn.Conv2d(mid, mid, 3, stride, 1, bias=False), nn.BatchNorm2d(mid), nn.ReLU(),
                         nn.Conv2d(mid, mid * 4, 1, bias=False), nn.BatchNorm2d(mid * 4), nn.ReLU())

def resnet50_like():
    layers, cin = [nn.Conv2d(3, 64, 7, 2, 3, bias=False), nn.BatchNorm2d(64), nn.ReLU(), nn.MaxPool2d(3, 2, 1)], 64
    for mid, blocks, stride in [(64, 3, 1), (128, 4, 2), (256, 6, 2), (512, 3, 2)]:
        for k in range(blocks):
            layers.append(bottleneck(cin, mid, stride if k == 0 else 1))
            cin = mid * 4
    return nn.Sequential(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(cin, 2))

def split(n, seed):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(n, 3, 64, 64, generator=g)
    return TensorDataset(x, (x.mean(dim=(1, 2, 3)) > 0).long())

data = {"train": split(256, 0), "test": split(64, 1)}
config = {"optimization": "latency", "delta": 10.0, "export": {"format": "onnx", "kwargs": {"root_path": "ROOTPATH"}},
          "full_trainer": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 1e-4}, "scheduler": None},
          "bspu": {"steps": 2}}
model = resnet50_like().eval()
print(f"weights: {sum(p.numel() * p.element_size() for p in model.parameters())} bytes")
Job(TorchFramework(batch_size=16), data, model, config).run()
''',
    # Needs transformers (installed by hand: it is no dependency of the engine); built from its
    # configuration, so nothing is downloaded.
    "bert-base": r'''
import torch
from torch import nn
from torch.utils.data import TensorDataset
from transformers import BertConfig, BertForSequenceClassification
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

torch.manual_seed(0)
torch.set_num_threads(2)

class Classifier(nn.Module):
    def __init__(self):
        super().__init__()
        self.bert = BertForSequenceClassification(BertConfig(num_labels=2))

    def forward(self, input_ids):
        return self.bert(input_ids=input_ids).logits

TOKENS_TAIL''',
}
for _name, _model in (("encoder", "Encoder()"), ("bert-base", "Classifier().eval()")):
    BIG[_name] = BIG[_name].replace("TOKENS_TAIL", TOKENS_TAIL.replace("MODEL", _model))

QUICKSTART = r'''
import torch
from sklearn.datasets import load_digits
from torch import nn
from torch.utils.data import DataLoader, TensorDataset
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

torch.manual_seed(0)
x, y = load_digits(return_X_y=True)
x, y = torch.tensor(x, dtype=torch.float32).reshape(-1, 1, 8, 8) / 16, torch.tensor(y)
data = {"train": TensorDataset(x[:1400], y[:1400]), "test": TensorDataset(x[1400:], y[1400:])}
model = nn.Sequential(nn.Conv2d(1, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, 64, 3, padding=1), nn.ReLU(),
                      nn.MaxPool2d(2), nn.Flatten(), nn.Linear(64 * 4 * 4, 10))
optimizer = torch.optim.Adam(model.parameters(), lr=0.003)
for epoch in range(10):
    for inputs, labels in DataLoader(data["train"], batch_size=32, shuffle=True):
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(inputs), labels).backward()
        optimizer.step()

@torch.no_grad()
def accuracy(native, split, device=None):
    was_training = native.training
    native.eval()
    hits = sum((native(inputs).argmax(1) == labels).sum().item() for inputs, labels in split)
    native.train(was_training)
    return {"accuracy": 100.0 * hits / split.dataset_size}

config = {
    "optimization": "OPTIMIZATION",
    "delta": 1.0,
    "export": {"format": "onnx", "kwargs": {"root_path": "ROOTPATH"}},
    "full_trainer": {"epochs": 3, "eval_func": accuracy, "optimizer": {"name": "Adam", "lr": 0.002},
                     "early_stopping_patience": 3, "scheduler": None},
    "retune": {"loop_params": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 0.001}}},
}
print(f"weights: {sum(p.numel() * p.element_size() for p in model.parameters())} bytes")
Job(TorchFramework(batch_size=32), data, model, config).run()
'''
BIG["quickstart"] = QUICKSTART.replace("OPTIMIZATION", "compression")
BIG["quickstart-latency"] = QUICKSTART.replace("OPTIMIZATION", "latency")
BIG["vit"] = r'''
import torch
from torch import nn
from torch.utils.data import TensorDataset
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

torch.manual_seed(0)
torch.set_num_threads(2)

class Block(nn.Module):
    """A pre-norm transformer layer of ViT-base's size, written with plain Linear layers."""

    def __init__(self, width=768, heads=12, hidden=3072):
        super().__init__()
        self.heads = heads
        self.q, self.k, self.v, self.o = (nn.Linear(width, width) for _ in range(4))
        self.up, self.down = nn.Linear(width, hidden), nn.Linear(hidden, width)
        self.norm1, self.norm2 = nn.LayerNorm(width), nn.LayerNorm(width)

    def forward(self, x):
        b, t, w = x.shape
        h = self.norm1(x)
        q, k, v = (f(h).view(b, t, self.heads, -1).transpose(1, 2) for f in (self.q, self.k, self.v))
        attended = torch.softmax(q @ k.transpose(-1, -2) / (w // self.heads) ** 0.5, -1) @ v
        x = x + self.o(attended.transpose(1, 2).reshape(b, t, w))
        return x + self.down(nn.functional.gelu(self.up(self.norm2(x))))


class ViT(nn.Module):
    def __init__(self, size=112, patch=16, width=768, layers=12, classes=2):
        super().__init__()
        self.patches = nn.Conv2d(3, width, patch, patch)
        self.token = nn.Parameter(torch.zeros(1, 1, width))
        self.position = nn.Parameter(torch.zeros(1, (size // patch) ** 2 + 1, width))
        self.blocks = nn.Sequential(*(Block(width) for _ in range(layers)))
        self.norm = nn.LayerNorm(width)
        self.head = nn.Linear(width, classes)

    def forward(self, images):
        x = self.patches(images).flatten(2).transpose(1, 2)
        x = torch.cat([self.token.expand(x.shape[0], -1, -1), x], 1) + self.position
        return self.head(self.norm(self.blocks(x))[:, 0])

def split(n, seed):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(n, 3, 112, 112, generator=g)
    return TensorDataset(x, (x.mean(dim=(1, 2, 3)) > 0).long())

data = {"train": split(64, 0), "test": split(32, 1)}
config = {"optimization": "latency", "delta": 10.0, "export": {"format": "onnx", "kwargs": {"root_path": "ROOTPATH"}},
          "full_trainer": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 1e-4}, "scheduler": None},
          "bspu": {"steps": 3}}
model = ViT().eval()
print(f"weights: {sum(p.numel() * p.element_size() for p in model.parameters())} bytes")
Job(TorchFramework(batch_size=16), data, model, config).run()
'''
# The 8x8 digits upsampled to 32x32, a CNN of the quickstart's kind under "latency": its candidates'
# epochs take a fraction of the reference's, and neighbouring ratios give one network.
BIG["cnn32-latency"] = r'''
import torch
from sklearn.datasets import load_digits
from torch import nn
from torch.utils.data import DataLoader, TensorDataset
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

torch.manual_seed(0)
torch.set_num_threads(2)
x, y = load_digits(return_X_y=True)
x, y = torch.tensor(x, dtype=torch.float32).reshape(-1, 1, 8, 8) / 16, torch.tensor(y)
x = nn.functional.interpolate(x, size=(32, 32), mode="bilinear", align_corners=False)
data = {"train": TensorDataset(x[:1400], y[:1400]), "test": TensorDataset(x[1400:], y[1400:])}
model = nn.Sequential(nn.Conv2d(1, 32, 3, padding=1), nn.ReLU(), nn.Conv2d(32, 64, 3, padding=1), nn.ReLU(),
                      nn.MaxPool2d(2), nn.Flatten(), nn.Linear(64 * 16 * 16, 10))
optimizer = torch.optim.Adam(model.parameters(), lr=0.003)
for epoch in range(3):
    for inputs, labels in DataLoader(data["train"], batch_size=32, shuffle=True):
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(inputs), labels).backward()
        optimizer.step()

@torch.no_grad()
def accuracy(native, split, device=None):
    native.eval()
    hits = sum((native(inputs).argmax(1) == labels).sum().item() for inputs, labels in split)
    return {"accuracy": 100.0 * hits / split.dataset_size}

config = {"optimization": "latency", "delta": 1.0, "export": {"format": "onnx", "kwargs": {"root_path": "ROOTPATH"}},
          "full_trainer": {"epochs": 3, "eval_func": accuracy, "optimizer": {"name": "Adam", "lr": 0.002},
                           "early_stopping_patience": 3, "scheduler": None}}
print(f"weights: {sum(p.numel() * p.element_size() for p in model.parameters())} bytes")
Job(TorchFramework(batch_size=32), data, model, config).run()
'''
# A stack of 16 Linear layers whose every decomposed candidate falls below the target (its metric is
# whether it kept every parameter): the high-capacity decomposition search walks up through the layers
# to its most steps, which the table gives beside its usual run.
BIG["failing"] = r'''
import torch
from torch import nn
from torch.utils.data import TensorDataset
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

torch.manual_seed(0)
torch.set_num_threads(2)
model = nn.Sequential(nn.Linear(64, 256), *(m for _ in range(16) for m in (nn.Linear(256, 256), nn.ReLU())),
                      nn.Linear(256, 2))
REFERENCE = sum(p.numel() for p in model.parameters())

def kept_everything(native, split, device=None):
    return {"accuracy": 100.0 if sum(p.numel() for p in native.parameters()) >= REFERENCE else 0.0}

def split(n, seed):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(n, 64, generator=g)
    return TensorDataset(x, (x.mean(dim=1) > 0).long())

data = {"train": split(2048, 0), "test": split(256, 1)}
config = {"optimization": "compression", "delta": 1.0,
          "export": {"format": "onnx", "kwargs": {"root_path": "ROOTPATH"}},
          "full_trainer": {"epochs": 2, "eval_func": kept_everything, "optimizer": {"name": "Adam", "lr": 1e-3},
                           "scheduler": None},
          "retune": {"loop_params": {"epochs": 1}}}
print(f"weights: {sum(p.numel() * p.element_size() for p in model.parameters())} bytes")
Job(TorchFramework(batch_size=32), data, model.eval(), config).run()
'''
# Short CNN "latency" searches of a few seconds, where a probe's own work (its prune, its candidate's
# onnx export and timing) weighs as much as its training: small networks of three families' shapes at
# 32 px. (RegNet's grouped bottlenecks, MobileNetV3's inverted residuals with squeeze-excitation,
# ConvNeXt's 7x7 depthwise blocks.) Their "-long" twins train the same networks on 8 times the samples
# for 3 epochs: searches of tens of seconds, where the trainings weigh most.
SHORT_CNN_TAIL = r"""
def split(n, seed):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(n, 3, 32, 32, generator=g)
    return TensorDataset(x, (x.mean(dim=(1, 2, 3)) > 0).long())

data = {"train": split(SAMPLES, 0), "test": split(64, 1)}
config = {"optimization": "latency", "delta": 10.0, "export": {"format": "onnx", "kwargs": {"root_path": "ROOTPATH"}},
          "full_trainer": {"epochs": EPOCHS, "optimizer": {"name": "Adam", "lr": 1e-3}, "scheduler": None}}
model = MODEL.eval()
print(f"weights: {sum(p.numel() * p.element_size() for p in model.parameters())} bytes")
Job(TorchFramework(batch_size=16), data, model, config).run()
"""
SHORT_CNN_HEAD = r"""
import torch
from torch import nn
from torch.utils.data import TensorDataset
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

torch.manual_seed(0)
torch.set_num_threads(2)

def bn_act(c, act=nn.ReLU):
    return [nn.BatchNorm2d(c), act()]
"""
SHORT_CNNS = {
    "regnet-latency": ("RegNet()", r"""
class XBlock(nn.Module):
    def __init__(self, cin, cout, stride, group=8):
        super().__init__()
        self.body = nn.Sequential(nn.Conv2d(cin, cout, 1, bias=False), *bn_act(cout),
                                  nn.Conv2d(cout, cout, 3, stride, 1, groups=cout // group, bias=False), *bn_act(cout),
                                  nn.Conv2d(cout, cout, 1, bias=False), nn.BatchNorm2d(cout))
        self.skip = (nn.Identity() if stride == 1 and cin == cout else
                     nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout)))

    def forward(self, x):
        return torch.relu(self.body(x) + self.skip(x))

class RegNet(nn.Sequential):
    def __init__(self):
        layers, cin = [nn.Conv2d(3, 16, 3, 2, 1, bias=False), *bn_act(16)], 16
        for cout, depth in [(24, 1), (56, 1), (152, 2)]:
            for k in range(depth):
                layers.append(XBlock(cin, cout, 2 if k == 0 else 1))
                cin = cout
        super().__init__(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(cin, 2))
"""),
    "mobilenet-latency": ("MobileNet()", r"""
class SqueezeExcite(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.fc = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Conv2d(c, c // 4, 1), nn.ReLU(), nn.Conv2d(c // 4, c, 1),
                                nn.Hardsigmoid())

    def forward(self, x):
        return x * self.fc(x)

class InvertedResidual(nn.Module):
    def __init__(self, cin, expand, cout, kernel, stride, se):
        super().__init__()
        self.body = nn.Sequential(nn.Conv2d(cin, expand, 1, bias=False), *bn_act(expand, nn.Hardswish),
                                  nn.Conv2d(expand, expand, kernel, stride, kernel // 2, groups=expand, bias=False),
                                  *bn_act(expand, nn.Hardswish), SqueezeExcite(expand) if se else nn.Identity(),
                                  nn.Conv2d(expand, cout, 1, bias=False), nn.BatchNorm2d(cout))
        self.residual = stride == 1 and cin == cout

    def forward(self, x):
        y = self.body(x)
        return x + y if self.residual else y

class MobileNet(nn.Sequential):
    def __init__(self):
        layers, cin = [nn.Conv2d(3, 16, 3, 2, 1, bias=False), *bn_act(16, nn.Hardswish)], 16
        for expand, cout, kernel, stride, se in [(64, 24, 3, 2, False), (72, 24, 3, 1, False), (96, 40, 5, 2, True),
                                                 (240, 40, 5, 1, True), (240, 48, 5, 1, True), (288, 96, 5, 2, True)]:
            layers.append(InvertedResidual(cin, expand, cout, kernel, stride, se))
            cin = cout
        super().__init__(*layers, nn.Conv2d(cin, 288, 1, bias=False), *bn_act(288, nn.Hardswish),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(288, 2))
"""),
    "convnext-latency": ("ConvNeXt()", r"""
class Block(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.dw = nn.Conv2d(c, c, 7, padding=3, groups=c)
        self.norm = nn.GroupNorm(1, c)
        self.up, self.down = nn.Conv2d(c, 4 * c, 1), nn.Conv2d(4 * c, c, 1)
        self.scale = nn.Parameter(torch.full((1, c, 1, 1), 1e-2))

    def forward(self, x):
        return x + self.scale * self.down(nn.functional.gelu(self.up(self.norm(self.dw(x)))))

class ConvNeXt(nn.Sequential):
    def __init__(self):
        layers, cin = [nn.Conv2d(3, 24, 4, 4), nn.GroupNorm(1, 24)], 24
        for cout, depth in [(24, 1), (48, 1), (96, 2)]:
            if cout != cin:
                layers += [nn.GroupNorm(1, cin), nn.Conv2d(cin, cout, 2, 2)]
            layers += [Block(cout) for _ in range(depth)]
            cin = cout
        super().__init__(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.GroupNorm(1, cin), nn.Linear(cin, 2))
"""),
}
for _name, (_model, _body) in SHORT_CNNS.items():
    _tail = SHORT_CNN_TAIL.replace("MODEL", _model)
    BIG[_name] = SHORT_CNN_HEAD + _body + _tail.replace("SAMPLES", "128").replace("EPOCHS", "1")
    BIG[_name + "-long"] = SHORT_CNN_HEAD + _body + _tail.replace("SAMPLES", "1024").replace("EPOCHS", "3")
# A small BERT from transformers (installed by hand, as for "bert-base") under "latency": each of its
# onnx files is refused by the tracing exporter (its trace in doubt) and written by torch.export.
BIG["bert-latency"] = r"""
import torch
from torch import nn
from torch.utils.data import TensorDataset
from transformers import BertConfig, BertForSequenceClassification
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

torch.manual_seed(0)
torch.set_num_threads(2)

class Classifier(nn.Module):
    def __init__(self):
        super().__init__()
        self.bert = BertForSequenceClassification(BertConfig(
            vocab_size=1000, hidden_size=128, num_hidden_layers=2, num_attention_heads=2, intermediate_size=512,
            num_labels=2))

    def forward(self, input_ids):
        return self.bert(input_ids=input_ids).logits

def split(n, seed):
    g = torch.Generator().manual_seed(seed)
    ids = torch.randint(0, 1000, (n, 32), generator=g)
    return TensorDataset(ids, (ids[:, 0] % 2).long())

data = {"train": split(128, 0), "test": split(64, 1)}
config = {"optimization": "latency", "delta": 10.0, "export": {"format": "onnx", "kwargs": {"root_path": "ROOTPATH"}},
          "full_trainer": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 1e-4}, "scheduler": None}}
model = Classifier().eval()
print(f"weights: {sum(p.numel() * p.element_size() for p in model.parameters())} bytes")
Job(TorchFramework(batch_size=16), data, model, config).run()
"""
# The encoders' sizes: (layers, width, heads, hidden).
ENCODERS = {"encoder": (12, 768, 12, 3072), "encoder-large": (24, 1024, 16, 4096)}
_ENCODER = BIG.pop("encoder")
for _name, (_layers, _width, _heads, _hidden) in ENCODERS.items():
    BIG[_name] = (_ENCODER.replace("LAYERS", str(_layers)).replace("WIDTH", str(_width))
                  .replace("HEADS", str(_heads)).replace("HIDDEN", str(_hidden)))
# Dry runs (`Job.run(dryrun=True)`: each training one epoch of at most two batches) of "compression" at
# target 0, where rebuilding each trained candidate with its real factorizations is most of the search:
# the encoder above, and transformers' BERT masked-LM and a LLaMA of TinyLlama's width (2048, two
# blocks) built from their configurations (transformers installed by hand, as for "bert-base").
DRY_HEAD = r'''
import torch
from torch import nn
from torch.utils.data import TensorDataset
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

torch.manual_seed(0)
torch.set_num_threads(2)
'''
DRY_TAIL = r'''
class TokenLoss:
    """Cross-entropy of per-token logits (a classifier's logits are one token's)."""

    def __init__(self, **kwargs):
        pass

    def __call__(self, native, batch, device):
        inputs, labels = batch
        logits = native(inputs)
        return nn.functional.cross_entropy(logits.reshape(-1, logits.shape[-1]), labels.reshape(-1))

def token_accuracy(native, split, device=None):
    native.eval()
    hits = total = 0
    with torch.no_grad():
        for inputs, labels in split:
            hits += int((native(inputs).argmax(-1) == labels).sum())
            total += labels.numel()
    return {"accuracy": 100.0 * hits / total}

model = MODEL.eval()
g = torch.Generator().manual_seed(1)
ids = torch.randint(0, VOCAB, (40, 64), generator=g)
with torch.no_grad():  # labelled by the reference's own predictions: its metric is 100
    labels = torch.cat([model(ids[i:i + 4]).argmax(-1) for i in range(0, 40, 4)])
data = {"train": TensorDataset(ids[:16], labels[:16]), "test": TensorDataset(ids[16:], labels[16:])}
config = {"optimization": "compression", "target": 0.0, "export": {"format": "native", "kwargs": {"root_path": "ROOTPATH"}},
          "full_trainer": {"epochs": 1, "eval_func": token_accuracy, "loss_function": {"type": TokenLoss, "kwargs": {}},
                           "optimizer": {"name": "Adam", "lr": 1e-4}, "scheduler": None, "eval_skip": 0},
          "retune": {"loop_params": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 1e-4}}}}
print(f"weights: {sum(p.numel() * p.element_size() for p in model.parameters())} bytes")
Job(TorchFramework(batch_size=BATCH), data, model, config).run(dryrun=True)
'''
DRY_MODELS = {
    "encoder-dry": (_ENCODER.split("class Block", 1)[1].split("\ndef split(", 1)[0], "Encoder()", 30522, 8),
    "bert-mlm-dry": (r'''
from transformers import BertConfig, BertForMaskedLM

class Model(nn.Module):
    def __init__(self):
        super().__init__()
        self.bert = BertForMaskedLM(BertConfig())  # bert-base's sizes; its decoder tied to the embedding

    def forward(self, input_ids):
        return self.bert(input_ids=input_ids).logits
''', "Model()", 30522, 8),
    "llama-dry": (r'''
from transformers import LlamaConfig, LlamaForCausalLM

class Model(nn.Module):
    def __init__(self):
        super().__init__()
        self.lm = LlamaForCausalLM(LlamaConfig(
            vocab_size=8000, hidden_size=2048, intermediate_size=5632, num_hidden_layers=2, num_attention_heads=32,
            num_key_value_heads=4, max_position_embeddings=256, tie_word_embeddings=True, use_cache=False))

    def forward(self, input_ids):
        return self.lm(input_ids=input_ids).logits
''', "Model()", 8000, 4),
}
# The ResNet-50-like CNN above as a "compression" dry run: Tucker and CP factorizations of some fifty
# convolutions of many shapes, priced from two of each kind.
BIG["convnet-dry"] = (BIG["convnet"].split("def split(", 1)[0] + r'''
def split(n, seed):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(n, 3, 64, 64, generator=g)
    return TensorDataset(x, (x.mean(dim=(1, 2, 3)) > 0).long())

def accuracy(native, split, device=None):
    native.eval()
    with torch.no_grad():
        hits = sum(int((native(x).argmax(1) == y).sum()) for x, y in split)
    return {"accuracy": 100.0 * hits / split.dataset_size}

data = {"train": split(64, 0), "test": split(32, 1)}
config = {"optimization": "compression", "target": 0.0, "export": {"format": "native", "kwargs": {"root_path": "ROOTPATH"}},
          "full_trainer": {"epochs": 1, "eval_func": accuracy, "optimizer": {"name": "Adam", "lr": 1e-4},
                           "scheduler": None, "eval_skip": 0},
          "retune": {"loop_params": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 1e-4}}}}
model = resnet50_like().eval()
print(f"weights: {sum(p.numel() * p.element_size() for p in model.parameters())} bytes")
Job(TorchFramework(batch_size=16), data, model, config).run(dryrun=True)
''')
for _name, (_body, _model, _vocab, _batch) in DRY_MODELS.items():
    if _name == "encoder-dry":
        _body = ("\nclass Block" + _body).replace("LAYERS", "12").replace("WIDTH", "768").replace("HEADS", "12") \
            .replace("HIDDEN", "3072")
    BIG[_name] = DRY_HEAD + _body + DRY_TAIL.replace("MODEL", _model).replace("VOCAB", str(_vocab)) \
        .replace("BATCH", str(_batch))
# --longest: no candidate of a latency search is dropped as not faster than its best, so each probe
# whose network is new and small enough is trained, as in the longest course the table's "up to" gives.
LONGEST = """import tarvelo.plans.prune_search_plan as _plan
_plan.clearly_faster = lambda candidate, best: True
"""
TIME = "/usr/bin/time"
KEEP = None  # --keep: a directory each case's log is copied to
LINES = False  # --lines: each step line's time left against the time really left


def seconds(text):
    """'1 day, 2:03:04' or '0:04:31' -> seconds."""
    days = 0
    if "day" in text:
        head, text = text.split(",", 1)
        days = int(head.split()[0])
    h, m, s = (int(v) for v in text.strip().split(":"))
    return days * 86400 + h * 3600 + m * 60 + s


def stamp(line):
    return datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f").timestamp()


def run_case(name, argv, workdir):
    home = os.path.join(workdir, "home")
    env = dict(os.environ, TARVELO_HOME=home)
    start = time.time()
    load = os.getloadavg()[0]  # the machine's load as the case starts: other processes' share of the cores
    timed = os.access(TIME, os.X_OK)
    if timed:
        argv = [TIME, "-f", "peak-rss-kb %M"] + argv
    out = subprocess.run(argv, cwd=workdir, env=env, capture_output=True, text=True)
    wall = time.time() - start
    text = out.stdout + out.stderr
    estimate = re.search(r"Estimated exploration time \|\s+(.+?) \(d, hh:mm:ss\)", text)
    longest = re.search(r"Estimated exploration time \|.*, up to (\S+) \|", text)
    steps_said = re.search(r"Estimated steps \|\s+(.+?) \|", text)
    job = re.search(r"Total execution time: (.+?) \(d, hh:mm:ss\)", text)
    if out.returncode or not estimate:
        print(f"{name}: failed (exit {out.returncode})\n{text[-3000:]}")
        return None
    logs = [os.path.join(home, "logs", f) for f in os.listdir(os.path.join(home, "logs"))]
    with open(max(logs, key=os.path.getmtime)) as f:
        lines = f.readlines()
    # The search starts once its estimate is made: "Phase 1" follows the table (a recipe has no phase).
    table = next((stamp(l) for l in lines if l[24:].split(" ", 2)[-1].strip() == "Phase 1"),
                 next(stamp(l) for l in lines if "Analyzing design space" in l))
    done = next(stamp(l) for l in lines if "Optimized Model:" in l)
    est = seconds(estimate.group(1))
    search = done - table
    # Each step line's time left against the time the search then took to its end.
    said = [(stamp(l), seconds(m.group(1))) for l in lines
            for m in [re.search(r"Step \d+.*, about (.+?) left", l)] if m]
    ratios = [left / max(done - at, 1e-9) for at, left in said]
    # The epoch the estimate timed against the epochs the search trained (their median).
    timed = [float(m.group(1)) for l in lines for m in [re.search(r"([\d.]+) estimated epoch time", l)] if m]
    trained = sorted(float(m.group(1)) for l in lines
                     for m in [re.search(r"EPOCH \d+/\d+ .*epoch_time: ([\d.]+)", l)] if m and table <= stamp(l) <= done)
    epochs = (f" | epoch estimated {timed[0]:.3f} s, trained {trained[len(trained) // 2]:.3f} s (median of "
              f"{len(trained)})" if timed and trained else "")
    left = f"x{min(ratios):.2f}-x{max(ratios):.2f} over {len(ratios)} lines" if ratios else "no line"
    # The steps the search trained (its step lines) against the table's usual count and its most.
    trained_steps = sum(1 for l in lines if re.search(r"Step \d+( of an estimated|, past the estimated| restored)", l))
    # The table's "up to" as shown against the figure it was computed from (its debug line).
    computed = next((float(m.group(1)) for l in lines for m in [re.search(r"Design space: .*, up to ([\d.]+) s", l)]
                     if m), None)
    shown = seconds(longest.group(1)) if longest else None
    most = (f", longest {longest.group(1)} (x{shown / max(search, 1e-9):.2f}"
            f"{f'; computed {computed:.2f} s' if computed is not None else ''})") if longest else ""
    counted = f" | steps {trained_steps} against '{steps_said.group(1).strip()}'" if steps_said else ""
    # The onnx files the run wrote (its exports and the files timed for latency) against the exporter
    # calls they took (a file refused by one exporter is written again by the other), and what a probe
    # of the search spent before its training (its step line to its time-left line: prune, export, timing).
    files = sum(1 for l in lines if " exporter" in l and re.search(r" written by the \S+ exporter$", l.rstrip()))
    refused = sum(1 for l in lines if "exporter was not taken:" in l)
    begun = {m.group(1): stamp(l) for l in lines for m in [re.search(r"Step (\d+), Globally pruning", l)] if m}
    before_training = sorted(stamp(l) - begun[m.group(1)] for l in lines
                             for m in [re.search(r"Time left at step (\d+):", l)] if m and m.group(1) in begun)
    probes = (f" | before training: median {before_training[len(before_training) // 2]:.2f} s over "
              f"{len(before_training)} probes" if before_training else "")
    exports = f" | onnx files {files}, exports {files + refused}" if files else ""
    # A decomposition search's trained candidates rebuilt with their real factorizations (the remake to
    # its training's start), against what the estimate priced for the first one, and the estimate's own
    # time (its dry run, the factorizations it timed).
    remade, at = [], None
    for l in lines:
        if "Remaking model: checkpoint was None" in l:
            at = stamp(l)
        elif at is not None and "Starting ..." in l:
            remade.append(stamp(l) - at)
            at = None
    priced = next((m for l in lines for m in [re.search(r"BSD estimation: (?P<build>[\d.]+) s building a candidate's dry "
                                                        r"run(?: \((?P<first>[\d.]+) s the first time\))?, "
                                                        r"(?P<first_f>[\d.]+) s factorizing the first candidate's layers, "
                                                        r"(?P<most_f>[\d.]+) s at most a candidate's; the estimate took "
                                                        r"(?P<took>[\d.]+) s", l)] if m), None)
    if remade:
        exports += f" | remade in {', '.join(f'{r:.1f}' for r in remade)} s"
    if priced:
        build = float(priced["build"])
        first = f", built in {build:.1f} s ({priced['first']} s the first time)" if priced["first"] else ""
        exports += (f" (priced {build + float(priced['first_f']):.1f} s, at most "
                    f"{build + float(priced['most_f']):.1f} s{first}; the estimate took {priced['took']} s)")
    if KEEP:
        kept, n = os.path.join(KEEP, f"{name}.elog"), 1
        while os.path.exists(kept):  # a case run again keeps each run's log
            n += 1
            kept = os.path.join(KEEP, f"{name}-{n}.elog")
        shutil.copy(max(logs, key=os.path.getmtime), kept)
    peak = re.search(r"peak-rss-kb (\d+)", text) if timed else None
    weights = re.search(r"weights: (\d+) bytes", text)
    memory = ""
    if peak:
        memory = f" | peak {int(peak.group(1)) / 1024:.0f} MB"
        if weights:
            memory += f" ({int(peak.group(1)) * 1024 / int(weights.group(1)):.1f}x the weights)"
    print(f"{name:>14}: estimated {estimate.group(1):>10} ({est:.0f} s{most}) | search {search:6.1f} s "
          f"(x{est / max(search, 1e-9):.2f}){counted} | left {left}{epochs}{probes}{exports} | "
          f"job {job.group(1) if job else '?'} | "
          f"process {wall:.0f} s{memory} | load {load:.1f}", flush=True)
    if LINES:
        for (at, said_left), ratio in zip(said, ratios):
            print(f"{'':>16}at {at - table:6.1f} s: said {said_left} s left, {done - at:.1f} s were (x{ratio:.2f})")
    return {"search": search, "shown": shown, "computed": computed, "load": load}


def summarise(name, runs):
    """Over a case's runs: how many searches kept within the "up to" the table showed, and within the
    figure it was computed from."""
    bounded = [r for r in runs if r["shown"] is not None]
    if not bounded:
        return
    within = sum(r["search"] <= r["shown"] for r in bounded)
    line = f"{name:>14}: within the shown 'up to' in {within} of {len(bounded)} runs"
    computed = [r for r in bounded if r["computed"] is not None]
    if computed:
        line += (f", within the computed one in {sum(r['search'] <= r['computed'] for r in computed)} of "
                 f"{len(computed)}")
    worst = max(r["search"] / max(r["shown"], 1e-9) for r in bounded)
    loads = [r["load"] for r in runs]
    print(f"{line}; search at most x{worst:.2f} the shown figure; load {min(loads):.1f}-{max(loads):.1f}",
          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--big", choices=sorted(BIG), action="append", default=[])
    parser.add_argument("--skip-examples", action="store_true")
    parser.add_argument("--only", action="append", default=[], metavar="CASE",
                        help="run this example case alone (quickstart, quickstart-latency, demo, external_loop)")
    parser.add_argument("--lines", action="store_true", help="each step line's time left against the real one")
    parser.add_argument("--keep", metavar="DIR", help="copy each case's log (debug lines included) to DIR")
    parser.add_argument("--runs", type=int, default=1, metavar="N",
                        help="run each case N times and say in how many its search kept within its 'up to'")
    parser.add_argument("--longest", action="store_true",
                        help="a latency case's candidates all taken as faster than the best, so that its search "
                             "trains every probe it can: the course its 'up to' is about")
    args = parser.parse_args()
    global KEEP, LINES
    KEEP, LINES = args.keep, args.lines
    cases = [] if args.skip_examples else [
        ("quickstart", None), ("quickstart-latency", None),
        ("demo", [sys.executable, os.path.join(ROOT, "examples", "demo.py"), "--workdir", "out"]),
        ("external_loop", [sys.executable, os.path.join(ROOT, "examples", "external_loop.py"), "--workdir", "out"])]
    if args.only:
        cases = [case for case in cases if case[0] in args.only]
    for big in args.big:
        cases.append((big, None))
    for name, argv in cases:
        runs = []
        for _ in range(max(args.runs, 1)):
            with tempfile.TemporaryDirectory(prefix=f"estimate-{name}-") as workdir:
                command = argv
                if command is None:
                    script = os.path.join(workdir, f"{name}.py")
                    text = BIG[name].replace("ROOTPATH", os.path.join(workdir, "out"))
                    if args.longest:
                        text = LONGEST + text
                    with open(script, "w") as f:
                        f.write(text)
                    command = [sys.executable, script]
                ran = run_case(name, command, workdir)
                if ran is not None:
                    runs.append(ran)
        if args.runs > 1:
            summarise(name, runs)


if __name__ == "__main__":
    main()
