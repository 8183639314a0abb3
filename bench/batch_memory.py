"""How well the weighing of a batch (``tarvelo_torch.memory``) predicts what a forward takes, and what the
weighing costs.

`accuracy`: for each model below, in a fresh interpreter, the need of one forward in evaluation measured
on batches of 16 and 32 made-up samples (the live tensors with each operation's working copy, fitted as a
fixed part and one per sample) against the process's real peak for a batch of SIZE samples (the kernel's
high-water mark, VmHWM, reset just before the forward). Each case runs inside a memory control group of
--limit GiB where this process may make one (cgroup v1 or v2), so that a wrong figure cannot starve the
machine.

`export`: for a few of those models, the process's real peak while the onnx export writes and checks
its file at a batch of SIZE / 4 samples (``write_checked_onnx``, as a run's export does), against the
estimate of one forward at that batch: what the weighing of one forward leaves out.

`cost`: the time of the two small forwards the weighing runs (batches of 16 and 32), on the ResNet-18-like
network at 64x64, against one plain forward of 32 samples; the first weighing in a process also pays for
torch's dispatch machinery, timed apart.

    python bench/batch_memory.py accuracy [--limit 6]
    python bench/batch_memory.py export [--limit 12]
    python bench/batch_memory.py cost [--repeats 7]
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time
import uuid

import torch
from torch import nn
import torch.nn.functional as F

GiB = 2**30


class Block(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.c1, self.b1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False), nn.BatchNorm2d(cout)
        self.c2, self.b2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False), nn.BatchNorm2d(cout)
        self.down = None if stride == 1 and cin == cout else nn.Sequential(
            nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))

    def forward(self, x):
        y = self.b2(self.c2(torch.relu(self.b1(self.c1(x)))))
        return torch.relu(y + (x if self.down is None else self.down(x)))


def resnet18():
    layers, cin = [nn.Conv2d(3, 64, 7, 2, 3, bias=False), nn.BatchNorm2d(64), nn.ReLU(), nn.MaxPool2d(3, 2, 1)], 64
    for cout, stride in [(64, 1), (128, 2), (256, 2), (512, 2)]:
        layers += [Block(cin, cout, stride), Block(cout, cout, 1)]
        cin = cout
    return nn.Sequential(*layers, nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(512, 10))


def digits_cnn():
    return nn.Sequential(nn.Conv2d(1, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(),
                         nn.Conv2d(32, 64, 3, padding=1, stride=2), nn.BatchNorm2d(64), nn.ReLU(),
                         nn.Conv2d(64, 64, 3, padding=1), nn.BatchNorm2d(64), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(64, 10))


def mobile():
    def separable(cin, cout, stride):
        return [nn.Conv2d(cin, cin, 3, stride, 1, groups=cin, bias=False), nn.BatchNorm2d(cin), nn.ReLU6(),
                nn.Conv2d(cin, cout, 1, bias=False), nn.BatchNorm2d(cout), nn.ReLU6()]
    return nn.Sequential(nn.Conv2d(3, 32, 3, 2, 1), nn.ReLU(), *separable(32, 64, 1), *separable(64, 128, 2),
                         *separable(128, 128, 1), *separable(128, 256, 2), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(256, 10))


class Encoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.embed = nn.Linear(32, 64)
        self.encoder = nn.TransformerEncoder(nn.TransformerEncoderLayer(64, 4, 128, batch_first=True), 2)
        self.head = nn.Linear(64, 2)

    def forward(self, x):
        return self.head(self.encoder(self.embed(x)).mean(1))


class Attention(nn.Module):
    def __init__(self, d=96, heads=4):
        super().__init__()
        self.heads, self.qkv, self.out = heads, nn.Linear(d, 3 * d), nn.Linear(d, d)
        self.n1, self.n2 = nn.LayerNorm(d), nn.LayerNorm(d)
        self.mlp = nn.Sequential(nn.Linear(d, 4 * d), nn.GELU(), nn.Linear(4 * d, d))

    def forward(self, x):
        b, t, d = x.shape
        q, k, v = self.qkv(self.n1(x)).view(b, t, 3, self.heads, d // self.heads).permute(2, 0, 3, 1, 4)
        x = x + self.out(F.scaled_dot_product_attention(q, k, v).transpose(1, 2).reshape(b, t, d))
        return x + self.mlp(self.n2(x))


class ViT(nn.Module):
    def __init__(self):
        super().__init__()
        self.patch, self.blocks, self.head = nn.Conv2d(3, 96, 4, 4), nn.Sequential(Attention(), Attention()), nn.Linear(96, 10)

    def forward(self, x):
        return self.head(self.blocks(self.patch(x).flatten(2).transpose(1, 2)).mean(1))


class Recurrent(nn.Module):
    def __init__(self, cell):
        super().__init__()
        self.rnn = cell
        self.head = nn.Linear(cell.hidden_size * (2 if cell.bidirectional else 1), 2)

    def forward(self, x):
        return self.head(self.rnn(x)[0].mean(1))


class TextCNN(nn.Module):
    def __init__(self):
        super().__init__()
        self.embed, self.conv, self.head = nn.Embedding(1000, 64), nn.Conv1d(64, 128, 3, padding=1), nn.Linear(128, 2)

    def forward(self, ids):
        return self.head(torch.relu(self.conv(self.embed(ids).transpose(1, 2))).amax(2))


def floats(*shape):
    return lambda n: torch.randn((n,) + shape)


# name: (model, inputs of n samples, batch measured)
CASES = {
    "digits CNN 16x16": (digits_cnn, floats(1, 16, 16), 30000),
    "ResNet-18-like 64x64": (resnet18, floats(3, 64, 64), 3000),
    "MobileNet-like 64x64": (mobile, floats(3, 64, 64), 5000),
    "UNet-like 64x64": (lambda: nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                                              nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(),
                                              nn.Upsample(scale_factor=2, mode="bilinear"), nn.Conv2d(32, 4, 3, padding=1)),
                        floats(3, 64, 64), 3000),
    "VGG-like 32x32": (lambda: nn.Sequential(*[m for i, o in [(3, 64), (64, 64)] for m in (
        nn.Conv2d(i, o, 3, padding=1), nn.BatchNorm2d(o), nn.ReLU(inplace=True))], nn.MaxPool2d(2),
        *[m for i, o in [(64, 128), (128, 128)] for m in (nn.Conv2d(i, o, 3, padding=1), nn.BatchNorm2d(o),
                                                            nn.ReLU(inplace=True))],
        nn.MaxPool2d(2), nn.Flatten(), nn.Linear(128 * 8 * 8, 10)), floats(3, 32, 32), 4000),
    "conv autoencoder 64x64": (lambda: nn.Sequential(
        nn.Conv2d(3, 32, 3, 2, 1), nn.ReLU(), nn.Conv2d(32, 64, 3, 2, 1), nn.ReLU(), nn.ConvTranspose2d(64, 32, 4, 2, 1),
        nn.ReLU(), nn.ConvTranspose2d(32, 3, 4, 2, 1), nn.Sigmoid()), floats(3, 64, 64), 4000),
    "Conv1d 8x256": (lambda: nn.Sequential(nn.Conv1d(8, 64, 5, padding=2), nn.ReLU(), nn.Conv1d(64, 64, 5, padding=2),
                                           nn.ReLU(), nn.AdaptiveAvgPool1d(1), nn.Flatten(), nn.Linear(64, 2)),
                     floats(8, 256), 20000),
    "text CNN, 200 tokens": (TextCNN, lambda n: torch.randint(1000, (n, 200)), 20000),
    "MLP 784-1024-10": (lambda: nn.Sequential(nn.Flatten(), nn.Linear(784, 1024), nn.ReLU(), nn.Linear(1024, 10)),
                        floats(1, 28, 28), 100000),
    "transformer encoder, 50x32": (Encoder, floats(50, 32), 20000),
    "ViT-like 64x64": (ViT, floats(3, 64, 64), 4000),
    "LSTM, 50 steps": (lambda: Recurrent(nn.LSTM(32, 128, 2, batch_first=True)), floats(50, 32), 20000),
    "bidirectional GRU, 80 steps": (lambda: Recurrent(nn.GRU(16, 96, batch_first=True, bidirectional=True)),
                                    floats(80, 16), 20000),
}


def _status(key):
    return int(re.search(key + r":\s+(\d+)", open("/proc/self/status").read()).group(1)) * 1024


EXPORTED = ["digits CNN 16x16", "ResNet-18-like 64x64", "UNet-like 64x64", "MLP 784-1024-10",
            "transformer encoder, 50x32", "LSTM, 50 steps"]


def one_case(name, export=False):
    from tarvelo_torch.memory import forward_cost
    from tarvelo_torch.modes import evaluation

    torch.manual_seed(0)
    build, inputs, size = CASES[name]
    model = build().eval()

    def forward(n):
        with evaluation(model):
            model(inputs(n))

    forward(32)
    fixed, per_sample = forward_cost(forward, (16, 32))
    if export:
        import tempfile

        from torch.utils.data import TensorDataset

        from tarvelo_torch.data import make_data_splits
        from tarvelo_torch.export import write_checked_onnx

        size //= 4
        x = inputs(64)
        train = make_data_splits(train=TensorDataset(x, torch.zeros(64, dtype=torch.long)), batch_size=32)["train"]
        folder = tempfile.mkdtemp()
        write_checked_onnx(model, os.path.join(folder, "warm.onnx"), "warm", train, batch_size=2)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        base = _status("VmRSS")
        write_checked_onnx(model, os.path.join(folder, "model.onnx"), "model", train, batch_size=size)
    else:
        x = inputs(size)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        base = _status("VmRSS") - x.nbytes
        with evaluation(model):
            model(x)
        del x
    peak = _status("VmHWM") - base
    print(json.dumps({"name": name, "size": size, "per_sample": per_sample, "peak": peak,
                      "estimate": fixed + per_sample * size}))


def _in_memory_group(command, limit):
    """``command`` as run inside a new memory control group below this process's, limited to ``limit``
    bytes, and the group (None where none can be made: the command as it is)."""
    lines = [line.split(":", 2) for line in open("/proc/self/cgroup").read().splitlines()]
    v1 = next((p for _, c, p in lines if "memory" in c.split(",")), None)
    v2 = next((p for h, c, p in lines if h == "0" and not c), None)
    if v1 is not None and os.path.isdir("/sys/fs/cgroup/memory"):
        parent, limit_file = "/sys/fs/cgroup/memory" + v1, "memory.limit_in_bytes"
    elif v2 is not None:
        parent, limit_file = "/sys/fs/cgroup" + v2, "memory.max"
    else:
        return command, None
    group = os.path.join(parent, f"bench-batch-memory-{uuid.uuid4().hex[:8]}")
    try:
        os.mkdir(group)
        with open(os.path.join(group, limit_file), "w") as f:
            f.write(str(limit))
    except OSError:
        return command, None
    return ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group, *command], group


def accuracy(limit, export=False):
    if export:
        print("| model | batch | one forward's estimate | the export's real peak | real / estimate |")
    else:
        print("| model | batch | live + working copies per sample | real peak per sample | real / estimate |")
    print("|---|---|---|---|---|")
    for name in EXPORTED if export else CASES:
        command = [sys.executable, __file__, "one-export" if export else "one", name]
        command, group = _in_memory_group(command, int(limit * GiB))
        try:
            done = subprocess.run(command, capture_output=True, text=True)
        finally:
            if group is not None:
                for _ in range(100):
                    try:
                        os.rmdir(group)
                        break
                    except OSError:
                        time.sleep(0.05)
        if done.returncode:
            print(f"| {name} | failed ({done.returncode}): {done.stderr.strip().splitlines()[-1:]} |")
            continue
        r = json.loads(done.stdout.splitlines()[-1])
        if export:
            print(f"| {name} | {r['size']:,} | {r['estimate'] / 2**20:.0f} MiB | {r['peak'] / 2**20:.0f} MiB "
                  f"| {r['peak'] / r['estimate']:.2f} |")
        else:
            print(f"| {name} | {r['size']:,} | {r['per_sample'] / 1024:.1f} KiB | {r['peak'] / r['size'] / 1024:.1f} "
                  f"KiB | {r['peak'] / r['estimate']:.2f} |")


def cost(repeats):
    from tarvelo_torch.memory import forward_cost
    from tarvelo_torch.modes import evaluation

    torch.manual_seed(0)
    model, inputs = resnet18().eval(), floats(3, 64, 64)

    def forward(n):
        with evaluation(model):
            model(inputs(n))

    forward(32)
    start = time.perf_counter()
    forward_cost(forward, (16, 32))
    first = time.perf_counter() - start
    weighed, plain = [], []
    for _ in range(repeats):
        start = time.perf_counter()
        forward_cost(forward, (16, 32))
        weighed.append(time.perf_counter() - start)
        start = time.perf_counter()
        forward(32)
        plain.append(time.perf_counter() - start)
    print(f"ResNet-18-like at 64x64, {torch.get_num_threads()} threads: weighing (batches of 16 and 32) "
          f"{statistics.median(weighed) * 1000:.0f} ms (median of {repeats}; {min(weighed) * 1000:.0f}-"
          f"{max(weighed) * 1000:.0f}), the first in the process {first * 1000:.0f} ms; one plain forward of 32 "
          f"samples {statistics.median(plain) * 1000:.0f} ms")


if __name__ == "__main__":
    if sys.argv[1] in ("one", "one-export"):
        one_case(sys.argv[2], export=sys.argv[1] == "one-export")
        sys.exit()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", choices=["accuracy", "export", "cost"])
    parser.add_argument("--limit", type=float, help="GiB of the control group each case runs in (6, 12 for export)")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    if args.what == "cost":
        cost(args.repeats)
    else:
        accuracy(args.limit or (12.0 if args.what == "export" else 6.0), export=args.what == "export")
