"""Which fine-tuning loss recovers a pruned candidate: cross-entropy against distillation settings, on the
comparison's networks, with strong and weak references and short and long fine-tunes:

    python bench/loss_default.py [--models residual,mobilenet] [--seeds 3] [--ref-epochs 1,8] ...

Per network and seed, a reference is trained for each of --ref-epochs (1 epoch: a weak reference, 8: the
comparison's strong one). Each is pruned by Torch-Pruning at each of --ratios, and every candidate is
fine-tuned by the comparison's procedure (Adam, lr 0.001, the seed's data order) with every loss of
--losses for --epochs epochs, the test accuracy taken after each epoch. With no scheduler the first k
epochs of that run are a k-epoch fine-tune, so one run gives both the short (--short epochs, the
comparison's budget) and the long figures: the best accuracy within the budget and whether it met the
target (the reference's accuracy less --delta). Appends one JSON line per fine-tune to --out and prints a markdown table.

Losses: "ce"; "kd-T-A": the soft term at temperature T with weight A; "tkd-T-A" and "skd-T-A": the same
mix on the samples the reference ("t") or the candidate ("s") classifies correctly, cross-entropy alone
on the others.
"""
import argparse
import json
import os
import statistics
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import models as M  # noqa: E402
from compare import run_others as O  # noqa: E402


def parse_loss(name):
    """("ce", None) or ("kd", kd_args) from a loss name."""
    if name == "ce":
        return "ce", None
    kind, t, a = name.split("-")
    gates = {"kd": None, "tkd": "teacher", "skd": "student"}
    if kind not in gates:
        raise ValueError(f"unknown loss {name!r}")
    return "kd", {"temperature": float(t), "alpha": float(a), "gate": gates[kind]}


class CachedTeacher(torch.nn.Module):
    """The reference's outputs on the training images, computed once: the fine-tunes of every loss
    distil the same outputs without running the reference again (the engine keeps them too)."""

    def __init__(self, reference, images):
        super().__init__()
        with torch.no_grad():
            logits = reference.eval()(images)
        self.rows = {x.numpy().tobytes(): y for x, y in zip(images, logits)}

    def forward(self, x):
        return torch.stack([self.rows[row.numpy().tobytes()] for row in x])


def reference(model_name, seed, epochs, data, cache):
    path = os.path.join(cache, f"{model_name}-s{seed}-e{epochs}.pt")
    model = M.MODELS[model_name]()
    if os.path.exists(path):
        model.load_state_dict(torch.load(path))
        return model.eval()
    torch.manual_seed(seed)
    model = M.train(M.MODELS[model_name](), data["train"], epochs, lr=0.002, seed=seed)
    torch.save(model.state_dict(), path)
    return model


def run(args):
    data = M.digits()
    os.makedirs(args.cache, exist_ok=True)
    rows = []
    for model_name in args.models:
        for seed in args.seeds:
            for ref_epochs in args.ref_epochs:
                ref = reference(model_name, seed, ref_epochs, data, args.cache)
                ref_metric = M.accuracy(ref, data["test"])
                teacher = CachedTeacher(ref, data["train"].tensors[0])
                for ratio in args.ratios:
                    for loss in args.losses:
                        kind, kd_args = parse_loss(loss)
                        torch.manual_seed(seed)
                        history, start = [], time.time()
                        M.finetune(O.prune(ref, ratio), data, args.epochs, args.lr, seed, loss=kind,
                                   teacher=teacher, kd_args=kd_args, history=history)
                        row = {"model": model_name, "seed": seed, "ref_epochs": ref_epochs, "ref_metric": ref_metric,
                               "ratio": ratio, "loss": loss, "history": history, "s": time.time() - start}
                        rows.append(row)
                        print(json.dumps(row), flush=True)
                        with open(args.out, "a") as f:
                            f.write(json.dumps(row) + "\n")
    return rows


def summary(rows, short, delta):
    """Markdown: per network, reference strength, ratio and loss, over seeds: passes and mean best
    accuracy within the short and the whole budget, and the mean epochs to the target."""
    groups = {}
    for r in rows:
        groups.setdefault((r["model"], r["ref_epochs"], r["ratio"], r["loss"]), []).append(r)
    lines = ["| model | reference | ratio | loss | seeds | ref % | "
             f"{short} epochs: passes | best % | {{n}} epochs: passes | best % | epochs to target |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for (model, ref_epochs, ratio, loss), runs in sorted(groups.items(), key=lambda kv: kv[0][:3]):
        long_ = len(runs[0]["history"])
        target = [r["ref_metric"] - delta for r in runs]
        best_short = [max(r["history"][:short]) for r in runs]
        best_long = [max(r["history"]) for r in runs]
        reached = [next((i + 1 for i, m in enumerate(r["history"]) if m >= t), None) for r, t in zip(runs, target)]
        to_target = [e for e in reached if e is not None]
        lines.append(f"| {model} | {ref_epochs} ep | {ratio} | {loss} | {len(runs)} | "
                     f"{statistics.mean(r['ref_metric'] for r in runs):.2f} | "
                     f"{sum(b >= t for b, t in zip(best_short, target))}/{len(runs)} | {statistics.mean(best_short):.2f} | "
                     f"{sum(b >= t for b, t in zip(best_long, target))}/{len(runs)} | {statistics.mean(best_long):.2f} | "
                     f"{statistics.mean(to_target) if to_target else float('nan'):.1f} |")
        lines[0] = lines[0].replace("{n}", str(long_))
    lines += ["", "Per loss over every network, reference, ratio and seed (best accuracy less the reference's):", "",
              f"| loss | fine-tunes | {short} epochs: passes | mean gap | all epochs: passes | mean gap |",
              "|---|---|---|---|---|---|"]
    for loss in dict.fromkeys(r["loss"] for r in rows):
        runs = [r for r in rows if r["loss"] == loss]
        gap_short = [max(r["history"][:short]) - r["ref_metric"] for r in runs]
        gap_long = [max(r["history"]) - r["ref_metric"] for r in runs]
        lines.append(f"| {loss} | {len(runs)} | {sum(g >= -delta for g in gap_short)} | "
                     f"{statistics.mean(gap_short):+.2f} | {sum(g >= -delta for g in gap_long)} | "
                     f"{statistics.mean(gap_long):+.2f} |")
    return "\n".join(lines)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--models", default="residual,mobilenet")
    p.add_argument("--seeds", default="0,1,2,3,4", help="seeds, comma-separated")
    p.add_argument("--ref-epochs", default="1,8", help="training epochs of the references: weak and strong")
    p.add_argument("--ratios", default="0.5,0.7,0.8", help="Torch-Pruning ratios of the candidates")
    p.add_argument("--losses", default="ce,kd-4-0.5,kd-4-0.25,kd-4-0.1,kd-2-0.5,kd-1-0.5,tkd-4-0.5,skd-4-0.5")
    p.add_argument("--epochs", type=int, default=10, help="fine-tuning epochs (the long budget)")
    p.add_argument("--short", type=int, default=3, help="the short budget, in epochs")
    p.add_argument("--delta", type=float, default=2.0)
    p.add_argument("--lr", type=float, default=0.001)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--cache", default=os.path.join(os.path.expanduser("~"), ".tarvelo-bench-refs"))
    p.add_argument("--out", default="loss_default.jsonl", help="rows are appended, one JSON object a line")
    p.add_argument("--report", nargs="*", help="only print the table of these JSON-lines files")
    args = p.parse_args(argv)
    if args.report:
        rows = [json.loads(line) for path in args.report for line in open(path) if line.strip()]
        print(summary(rows, args.short, args.delta))
        return
    torch.set_num_threads(args.threads)
    args.models = [m for m in args.models.split(",") if m]
    args.seeds = [int(s) for s in args.seeds.split(",") if s]
    args.ref_epochs = [int(e) for e in args.ref_epochs.split(",") if e]
    args.ratios = [float(r) for r in args.ratios.split(",") if r]
    args.losses = [x for x in args.losses.split(",") if x]
    for loss in args.losses:
        parse_loss(loss)
    rows = run(args)
    print(summary(rows, args.short, args.delta))


if __name__ == "__main__":
    main()
