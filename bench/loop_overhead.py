"""The engine loop's own cost per iteration against a plain PyTorch loop, same model, data and
optimizer. Run by hand:

    TARVELO_HOME=$(mktemp -d) python bench/loop_overhead.py [--iterations 200] [--repeats 5]

Both loops run the same batches (same seed and order); the engine loop carries the extensions a
fine-tuning round carries (loss tracking, NaN guard, step limit, best-model selector, timer,
progress logging). Prints the best-of-repeats time per iteration of each and the overhead ratio.
"""
import argparse
import time

import torch
import torch.nn.functional as F
from torch import nn

from tarvelo.core.loop.helper import Trainer
from tarvelo_torch.data import tensor_split
from tarvelo_torch.framework import TorchFramework
from tarvelo_torch.model import TorchModel
from tarvelo_torch.training import ClassificationLoss


def small_cnn():
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(16, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(), nn.MaxPool2d(2),
        nn.Flatten(), nn.Linear(32 * 8 * 8, 10))


def tiny_mlp():
    return nn.Sequential(nn.Flatten(), nn.Linear(3 * 32 * 32, 10))


MODELS = {"cnn": small_cnn, "tiny": tiny_mlp}
make_model = small_cnn


def plain(split, iterations):
    torch.manual_seed(0)
    net = make_model()
    opt = torch.optim.SGD(net.parameters(), lr=0.01, momentum=0.9)
    net.train()
    start = time.perf_counter()
    for batch in split.batches(0):
        inputs, targets = batch
        opt.zero_grad()
        loss = F.cross_entropy(net(inputs), targets)
        loss.backward()
        opt.step()
        loss.item()
    return (time.perf_counter() - start) / iterations


def engine(split, iterations):
    torch.manual_seed(0)
    model = TorchModel(make_model())
    trainer = Trainer({"train": split}, TorchFramework(), epochs=1, timer="both",
                      optimizer={"name": "SGD", "lr": 0.01, "momentum": 0.9},
                      loss_function={"type": ClassificationLoss})
    start = time.perf_counter()
    trainer.make_and_loop(model, with_eval=False)
    return (time.perf_counter() - start) / iterations


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--iterations", type=int, default=200)
    parser.add_argument("--batch-size", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--model", choices=sorted(MODELS), default="cnn",
                        help="'tiny' (one Linear layer) shows the loop's absolute cost per iteration")
    args = parser.parse_args()
    global make_model
    make_model = MODELS[args.model]
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    n = args.iterations * args.batch_size
    split = tensor_split(torch.randn(n, 3, 32, 32), torch.randint(0, 10, (n,)), args.batch_size, shuffle=True)
    plain(split, args.iterations)  # warm-up
    # Interleaved, so that a change of machine load hits both alike; the best run of each counts.
    plain_runs, engine_runs = [], []
    for _ in range(args.repeats):
        plain_runs.append(plain(split, args.iterations))
        engine_runs.append(engine(split, args.iterations))
    plain_t, engine_t = min(plain_runs), min(engine_runs)
    print(f"plain torch loop : {plain_t * 1e3:.3f} ms/iteration")
    print(f"engine loop      : {engine_t * 1e3:.3f} ms/iteration")
    print(f"overhead         : {engine_t / plain_t - 1:+.1%} ({(engine_t - plain_t) * 1e6:.0f} us/iteration)")


if __name__ == "__main__":
    main()
