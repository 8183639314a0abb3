""""compression" with deepsearch on the comparison's networks, in one run, in three variants:

- "former": ranks on multiples of 2 in both the decomposition and the cooking (the former defaults);
- "cook on 2": decomposition ranks on the vector-width grid, cooking still on multiples of 2;
- "grid": the defaults, every rank on the grid (pointwise layers as two-layer factorizations);

and where each result keeps its MACs:

- per variant: accuracy, MACs, onnxruntime latency at batch 1 and 64 (1 thread, interleaved with the
  reference), search wall time, and the ratios of the defaults to each other variant;
- per result: every convolution and linear layer with its shape and MACs, so that the decomposed
  layers and their ranks can be read off, and the decomposition pivots and cooking temperatures the
  searches tried (from the engine's log);
- the least MACs decomposition alone can reach: every layer the decomposition plan may factorize at
  rank r, every other layer (depthwise, stem) as it is.

    python bench/cook_ranks.py [--models residual,mobilenet] [--epochs 3] [--delta 2] [--seed 0]
"""
import argparse
import logging
import os
import sys
import tempfile
import time

os.environ.setdefault("TARVELO_HOME", tempfile.mkdtemp(prefix="tarvelo-cook-"))

import torch  # noqa: E402
from torch import nn  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import models as M  # noqa: E402
from compare.run_tarvelo import job_config  # noqa: E402

SHOWN = ("Decomposing model with", "Cooking model at", "Best value for", "Compression threshold not met",
         "returning decomposed model")


class Lines(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        message = record.getMessage()
        if any(s in message for s in SHOWN):
            self.lines.append(message)


def layer_macs(model):
    """(name, description, MACs per sample) of every convolution and linear layer."""
    rows = []

    def hook(name):
        def record(m, _, out):
            if isinstance(m, nn.Conv2d):
                macs = out[0].numel() * m.in_channels // m.groups * m.kernel_size[0] * m.kernel_size[1]
                what = f"conv {m.in_channels}->{m.out_channels} k{m.kernel_size[0]}" + (
                    f" groups {m.groups}" if m.groups > 1 else "")
            else:
                macs, what = out[0].numel() * m.in_features, f"linear {m.in_features}->{m.out_features}"
            rows.append((name, what, macs))
        return record

    hooks = [m.register_forward_hook(hook(n)) for n, m in model.named_modules() if isinstance(m, (nn.Conv2d, nn.Linear))]
    with torch.no_grad():
        model.eval()(torch.zeros(1, 1, M.IMAGE, M.IMAGE))
    for h in hooks:
        h.remove()
    return rows


def decomposition_floor(reference, rank):
    """MACs with every dense layer that has more than one input channel replaced by a rank-`rank`
    factorization (two 1x1 factors around a rank x rank core for a kxk convolution, two factors for a 1x1
    convolution or a linear layer) where that is smaller; grouped layers and one-channel inputs as they are."""
    total = 0
    for _, what, macs in layer_macs(reference):
        parts = what.split()
        cin, cout = (int(v) for v in parts[1].split("->"))
        if "groups" in what or cin == 1:
            total += macs
            continue
        positions = macs // (cin * cout * (int(parts[2][1:]) ** 2 if parts[0] == "conv" else 1))
        k2 = int(parts[2][1:]) ** 2 if parts[0] == "conv" else 1
        factored = positions * (cin * rank + rank * rank * k2 + rank * cout) if k2 > 1 else \
            positions * rank * (cin + cout)
        total += min(macs, factored)
    return total


VARIANTS = {"former": {"bsd": {"rank_multiple": 2}, "bsc": {"rank_multiple": 2}},
            "cook on 2": {"bsc": {"rank_multiple": 2}},
            "grid": {}}


def run(reference, data, args, sections):
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework
    from tarvelo_torch.data import make_data_splits

    config = job_config("compression", args.delta, args.epochs, args.lr, tempfile.mkdtemp(), 6, "onnx",
                        deepsearch=True, seed=args.seed)
    config.update(sections)
    lines = Lines()
    logger = logging.getLogger("tarvelo")
    logger.addHandler(lines)
    old = logger.level
    logger.setLevel(logging.DEBUG)
    torch.manual_seed(args.seed)
    start = time.perf_counter()
    try:
        splits = make_data_splits(data["train"], data["test"], batch_size=32, seed=args.seed)
        optimized = Job(TorchFramework(batch_size=32), splits, M.copy_model(reference), config).run()
    finally:
        logger.removeHandler(lines)
        logger.setLevel(old)
    return optimized.eval(), time.perf_counter() - start, lines.lines


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--models", default="residual,mobilenet")
    p.add_argument("--epochs", type=int, default=3)
    p.add_argument("--delta", type=float, default=2.0)
    p.add_argument("--lr", type=float, default=0.001)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--variants", default=",".join(VARIANTS), help=f"of {', '.join(VARIANTS)}")
    args = p.parse_args()
    torch.set_num_threads(args.threads)
    data = M.digits()
    for name in args.models.split(","):
        torch.manual_seed(args.seed)
        reference = M.train(M.MODELS[name](), data["train"], 8, lr=0.002, seed=args.seed)
        ref_metric = M.accuracy(reference, data["test"])
        print(f"\n=== {name}: reference {ref_metric:.2f}%, {M.macs(reference):,} MACs")
        print("least MACs by decomposition alone, every factorizable layer at rank r: " + ", ".join(
            f"r={r} {decomposition_floor(reference, r):,}" for r in (1, 2, 4, 8, 16)))
        workdir = M.scratch_dir()
        measure = M.Measurer(reference, data["test"], workdir, threads=1, runs=200)
        results = {}
        for label in args.variants.split(","):
            model, wall, log = run(reference, data, args, VARIANTS[label])
            figures = measure(model, label)
            results[label] = (figures, wall)
            print(f"\n--- {label}: {figures['metric']:.2f}%, {figures['macs']:,} MACs, b1 {figures['latency_b1_x']:.2f}x, "
                  f"b64 {figures['latency_b64_x']:.2f}x the reference, search {wall:.1f} s")
            for line in log:
                print("  log: " + line)
            for layer, what, macs in layer_macs(model):
                print(f"  {layer:<32} {what:<28} {macs:>10,}")
        if "grid" in results:
            b, wb = results["grid"]
            for la, (a, wa) in results.items():
                if la != "grid":
                    print(f"\n{name}: grid / {la}: MACs {b['macs'] / a['macs']:.2f}, b1 "
                          f"{b['latency_b1_x'] / a['latency_b1_x']:.2f}, b64 "
                          f"{b['latency_b64_x'] / a['latency_b64_x']:.2f}, accuracy {b['metric'] - a['metric']:+.2f} "
                          f"points, search {wb / wa:.2f}")


if __name__ == "__main__":
    main()
