"""What the "latency" search spends outside training, evaluation and exports, with onnxruntime sessions
kept for an architecture measured again (the default) against a new export and session at every
measurement (as before), on the comparison's networks, in one run:

    python bench/latency_overhead.py [--models residual,mobilenet] [--loss ce] [--repeats 1]

Both variants run the same search (seed, data order, loss); the table shows wall time, the time
outside training, evaluation, factorization and exports, and the exports the latency measurement
made. The result must be the same model in both: the kept sessions change no decision.
"""
import argparse
import os
import sys
import tempfile

os.environ.setdefault("TARVELO_HOME", tempfile.mkdtemp(prefix="tarvelo-latency-"))

import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import models as M  # noqa: E402
from compare import run_tarvelo as T  # noqa: E402


def one_run(reference, data, args, kept):
    import tarvelo_torch.latency as L

    exports = [0]
    original_export, original_kept = L.write_timed_onnx, L._KEPT_SESSIONS

    def counted(native, *args):
        exports[0] += 1
        return original_export(native, *args)

    L.write_timed_onnx, L._KEPT_SESSIONS = counted, kept
    L._SESSIONS.clear()
    try:
        budget = {"delta": args.delta, "epochs": args.epochs, "lr": args.lr, "search_steps": args.steps,
                  "job_export": "onnx"}
        torch.manual_seed(args.seed)
        result = T.run_job("latency", reference, data, budget, tempfile.mkdtemp(), args.seed, args.loss)
    finally:
        L.write_timed_onnx, L._KEPT_SESSIONS = original_export, original_kept
        L._SESSIONS.clear()
    outside = result["search_s"] * result["engine_overhead"]
    return {"wall": result["search_s"], "outside": outside, "exports": exports[0], "macs": M.macs(result["model"]),
            "metric": M.accuracy(result["model"], data["test"])}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--models", default="residual,mobilenet")
    p.add_argument("--loss", default="ce", choices=("ce", "kd"))
    p.add_argument("--epochs", type=int, default=3)
    p.add_argument("--steps", type=int, default=6)
    p.add_argument("--delta", type=float, default=2.0)
    p.add_argument("--lr", type=float, default=0.001)
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--threads", type=int, default=2)
    args = p.parse_args()
    torch.set_num_threads(args.threads)
    data = M.digits()
    rows = []
    for name in args.models.split(","):
        torch.manual_seed(args.seed)
        reference = M.train(M.MODELS[name](), data["train"], 8, lr=0.002, seed=args.seed)
        for label, kept in (("new session every time", 0), ("sessions kept", 2)):
            rows.append((name, label, one_run(reference, data, args, kept)))
    print("\n| model | latency sessions | wall s | outside training, evaluation, exports s | exports for latency "
          "| result MACs | accuracy |\n|---|---|---|---|---|---|---|")
    for name, label, r in rows:
        print(f"| {name} | {label} | {r['wall']:.1f} | {r['outside']:.2f} | {r['exports']} | {r['macs']:,} | "
              f"{r['metric']:.2f} |")
    for i in range(0, len(rows), 2):
        (name, _, before), (_, _, after) = rows[i], rows[i + 1]
        print(f"{name}: kept / new: wall {after['wall'] / before['wall']:.2f}, outside "
              f"{after['outside'] / before['outside']:.2f}, exports {after['exports']} / {before['exports']}, "
              f"same result: {after['macs'] == before['macs'] and after['metric'] == before['metric']}")


if __name__ == "__main__":
    main()
