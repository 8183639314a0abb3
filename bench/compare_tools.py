"""tarvelo against the tools a user would pick instead, on the same trained networks, data, accuracy
budget, training procedure, loss and data order, in one run:

    make bench            # or: python bench/compare_tools.py [--seeds 3] [--epochs 3] ...

Tools: tarvelo `Job` ("compression", "compression" with deepsearch, "latency", "quantization"),
Torch-Pruning group-norm magnitude pruning with a bisection over its ratio, a tensorly Tucker-2 of every
convolution at EVBMF ranks, and NNCF int8 post-training quantization. Each network is trained once per
seed on scikit-learn's digits and handed to every tool. Every tool that trains fine-tunes its candidates
and trains its answer once more by the procedure of tarvelo's trainer (epochs, Adam, evaluation per
epoch, best epoch kept, stop at the target), with the same loss ("ce" cross-entropy or "kd" distillation
from the reference: --losses) and the seed's data order; tarvelo gets the exact drop ("delta_tol" 0).
Every model is exported by the same exporter and timed in onnxruntime at batch 1 and 64, interleaved
with its reference. Writes results.json, results.md and compare_tools.png into --out.
"""
import argparse
import json
import os
import platform
import shutil
import subprocess
import sys
import time
import traceback

os.environ.setdefault("TARVELO_HOME", os.path.join(os.path.expanduser("~"), ".tarvelo-bench"))

import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import models as M  # noqa: E402
from compare import report  # noqa: E402

TOOLS = ("tarvelo-compression", "tarvelo-deepsearch", "tarvelo-latency", "tarvelo-quantization", "torch-pruning",
         "tucker2-evbmf", "nncf-int8")
UNTRAINED = ("nncf-int8",)  # post-training: no loss to vary, run once per seed
LOSSES = ("ce", "kd")


def parse(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--models", default="residual,mobilenet", help=f"of {', '.join(M.MODELS)}")
    p.add_argument("--tools", default=",".join(TOOLS))
    p.add_argument("--losses", default="ce,kd", help="training losses, each a variant of every training tool")
    p.add_argument("--seeds", type=int, default=3)
    p.add_argument("--delta", type=float, default=2.0, help="allowed accuracy drop, in points")
    p.add_argument("--epochs", type=int, default=3, help="fine-tuning epochs of every candidate, every tool")
    p.add_argument("--ref-epochs", type=int, default=8, help="training epochs of the reference")
    p.add_argument("--search-steps", type=int, default=6, help="bisection steps (tarvelo latency, torch-pruning)")
    p.add_argument("--lr", type=float, default=0.001)
    p.add_argument("--threads", type=int, default=2, help="torch and BLAS threads while the tools run")
    p.add_argument("--ort-threads", type=int, default=1, help="onnxruntime threads of the latency measurement")
    p.add_argument("--job-export", default="onnx", help="what tarvelo's runs export (a user's run would export)")
    p.add_argument("--latency-runs", type=int, default=200, help="timed pairs at batch 1 (a quarter at batch 64)")
    p.add_argument("--subset", type=int, default=0, help="use only this many train images (smoke runs)")
    p.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    args = p.parse_args(argv)
    args.models = [m for m in args.models.split(",") if m]
    args.tools = [t for t in args.tools.split(",") if t]
    args.losses = [x for x in args.losses.split(",") if x]
    unknown = ([m for m in args.models if m not in M.MODELS] + [t for t in args.tools if t not in TOOLS]
               + [x for x in args.losses if x not in LOSSES])
    if unknown:
        p.error(f"unknown model, tool or loss: {', '.join(unknown)}")
    if not args.losses:
        p.error("--losses needs at least one of " + ", ".join(LOSSES))
    return args


def limit_threads(n):
    from threadpoolctl import threadpool_limits

    torch.set_num_threads(n)
    try:
        torch.set_num_interop_threads(n)
    except RuntimeError:  # already fixed once inter-op work started (a second run in one process)
        pass
    return threadpool_limits(n)


def subset(data, n):
    if not n:
        return data
    cut = lambda ds, k: torch.utils.data.TensorDataset(*(t[:k] for t in ds.tensors))  # noqa: E731
    return {"train": cut(data["train"], n), "test": cut(data["test"], max(n // 2, 16))}


def run_tool(tool, reference, data, budget, workdir, seed, loss, target):
    from compare import run_others as O
    from compare import run_tarvelo as T

    if tool == "tarvelo-deepsearch":
        return T.run_job("compression", reference, data, budget, workdir, seed, loss, deepsearch=True)
    if tool.startswith("tarvelo-"):
        return T.run_job(tool.split("-", 1)[1], reference, data, budget, workdir, seed, loss)
    if tool == "torch-pruning":
        return O.run_torch_pruning(reference, data, budget, seed, loss, target)
    if tool == "tucker2-evbmf":
        return O.run_tucker(reference, data, budget, seed, loss, target)
    return O.run_nncf(reference, data, budget, seed)


def commit():
    """The commit measured, marked when the tree had uncommitted changes."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=root, capture_output=True, text=True,
                              check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=root,
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return head + ("+uncommitted changes" if dirty else "")


def can_plot():
    """Whether matplotlib is there to draw compare_tools.png; said before any work when it is not."""
    try:
        import matplotlib  # noqa: F401
        return True
    except ImportError:
        pass
    print("[bench] matplotlib is not installed: the tables are written, compare_tools.png is not drawn "
          "(make bench installs it, or: pip install matplotlib)", flush=True)
    return False


def main(argv=None):
    args = parse(argv)
    args.plot = can_plot()
    torch_threads = torch.get_num_threads()
    limits = limit_threads(args.threads)
    try:
        return _run(args)
    finally:  # a caller in the same process (the smoke test) gets its thread settings back
        limits.restore_original_limits()
        torch.set_num_threads(torch_threads)


def _run(args):
    os.makedirs(args.out, exist_ok=True)
    budget = {"delta": args.delta, "epochs": args.epochs, "lr": args.lr, "search_steps": args.search_steps,
              "latency_runs": args.latency_runs, "job_export": args.job_export}
    data = subset(M.digits(), args.subset)
    measured = commit()  # before the long run: later edits of the tree are not what was measured
    runs = []
    load_before = os.getloadavg()
    started = time.time()
    for model_name in args.models:
        for seed in range(args.seeds):
            torch.manual_seed(seed)
            workdir = M.scratch_dir()
            reference = M.train(M.MODELS[model_name](), data["train"], args.ref_epochs, lr=0.002, seed=seed)
            measure = M.Measurer(reference, data["test"], workdir, args.ort_threads, args.latency_runs)
            ref = measure(reference, "reference")  # against itself: its latency ratio shows the noise
            runs.append({"model": model_name, "seed": seed, "loss": None, "tool": "reference", **ref})
            print(f"[bench] {model_name} seed {seed}: reference {ref['metric']:.2f}%", flush=True)
            target = ref["metric"] - args.delta
            jobs = [(None, t) for t in args.tools if t in UNTRAINED]
            jobs += [(loss, t) for loss in args.losses for t in args.tools if t not in UNTRAINED]
            for loss, tool in jobs:
                torch.manual_seed(seed)
                t0 = time.time()
                try:
                    info = run_tool(tool, reference, data, budget, workdir, seed, loss, target)
                    model, deploy = info.pop("model"), info.pop("deploy", None)
                    result = {**measure(model, f"{tool}-{loss}", onnx_model=deploy), **info}
                except Exception as exc:  # one failing tool must not lose the others' figures
                    traceback.print_exc()
                    result = {"error": f"{type(exc).__name__}: {str(exc).splitlines()[0][:300]}"}
                result.update(model=model_name, seed=seed, loss=loss, tool=tool, ref_metric=ref["metric"])
                runs.append(result)
                if "metric" in result:
                    print(f"[bench] {model_name} seed {seed} {loss or '-'}: {tool} {result['metric']:.2f}% "
                          f"{result['macs']:,} MACs, b1 {result['latency_b1_x']:.2f}x b64 "
                          f"{result['latency_b64_x']:.2f}x the reference, {time.time() - t0:.1f} s", flush=True)
                if torch.get_num_threads() != args.threads:  # a tool that changes the threads skews the rest
                    print(f"[bench] {tool} left torch at {torch.get_num_threads()} threads; reset", flush=True)
                    torch.set_num_threads(args.threads)
            shutil.rmtree(workdir, ignore_errors=True)
    meta = {"threads": args.threads, "ort_threads": args.ort_threads, "load_before": load_before,
            "load_after": os.getloadavg(), "wall_s": time.time() - started, "cpus": os.cpu_count(),
            "python": platform.python_version(), "torch": torch.__version__, "budget": budget,
            "ref_epochs": args.ref_epochs, "seeds": args.seeds, "losses": args.losses, "subset": args.subset,
            "commit": measured, "versions": report.versions()}
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"meta": meta, "runs": runs}, f, indent=1, default=float)
    report.write_markdown(runs, meta, os.path.join(args.out, "results.md"))
    drawn = ""
    if args.plot:
        report.plot(runs, os.path.join(args.out, "compare_tools.png"))
        drawn = " and compare_tools.png"
    print(f"[bench] wrote {args.out}/results.md{drawn} in {meta['wall_s']:.0f} s", flush=True)
    return runs, meta


if __name__ == "__main__":
    main()
