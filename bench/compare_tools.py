"""tarvelo against the tools a user would pick instead, on the same trained networks, data, accuracy
budget and fine-tuning epochs, in one run:

    make bench            # or: python bench/compare_tools.py [--seeds 3] [--epochs 2] ...

Tools: tarvelo `Job` ("compression", "latency", "quantization"), Torch-Pruning group-norm magnitude
pruning with a bisection over its ratio, a tensorly Tucker-2 of every convolution at EVBMF ranks, and
NNCF int8 post-training quantization. Each model is trained once per seed on scikit-learn's digits and
handed to every tool. Writes results.json, results.md and compare_tools.png into --out.
"""
import argparse
import json
import os
import platform
import shutil
import sys
import time
import traceback

os.environ.setdefault("TARVELO_HOME", os.path.join(os.path.expanduser("~"), ".tarvelo-bench"))

import torch  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import models as M  # noqa: E402
from compare import report  # noqa: E402

TOOLS = ("tarvelo-compression", "tarvelo-latency", "tarvelo-quantization", "torch-pruning", "tucker2-evbmf",
         "nncf-int8")


def parse(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--models", default="resnet,mobilenet")
    p.add_argument("--tools", default=",".join(TOOLS))
    p.add_argument("--seeds", type=int, default=3)
    p.add_argument("--delta", type=float, default=1.0, help="allowed accuracy drop, in points")
    p.add_argument("--epochs", type=int, default=2, help="fine-tuning epochs of every candidate, every tool")
    p.add_argument("--ref-epochs", type=int, default=8, help="training epochs of the reference")
    p.add_argument("--search-steps", type=int, default=3, help="bisection steps (tarvelo latency, torch-pruning)")
    p.add_argument("--lr", type=float, default=0.001)
    p.add_argument("--threads", type=int, default=2, help="torch, BLAS and onnxruntime threads, every tool")
    p.add_argument("--job-export", default="onnx", help="what tarvelo's runs export (a user's run would export)")
    p.add_argument("--latency-runs", type=int, default=200)
    p.add_argument("--subset", type=int, default=0, help="use only this many train images (smoke runs)")
    p.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    args = p.parse_args(argv)
    args.models = [m for m in args.models.split(",") if m]
    args.tools = [t for t in args.tools.split(",") if t]
    unknown = [m for m in args.models if m not in M.MODELS] + [t for t in args.tools if t not in TOOLS]
    if unknown:
        p.error(f"unknown model or tool: {', '.join(unknown)}")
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


def run_tool(tool, reference, data, budget, threads, workdir, ref_metric):
    from compare import run_others as O
    from compare import run_tarvelo as T

    if tool.startswith("tarvelo-"):
        return T.run_job(tool.split("-", 1)[1], reference, data, budget, threads, workdir)
    if tool == "torch-pruning":
        return O.run_torch_pruning(reference, data, budget, threads, workdir, ref_metric)
    if tool == "tucker2-evbmf":
        return O.run_tucker(reference, data, budget, threads, workdir)
    return O.run_nncf(reference, data, budget, threads, workdir)


def main(argv=None):
    args = parse(argv)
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
    runs = []
    load_before = os.getloadavg()
    started = time.time()
    for model_name in args.models:
        for seed in range(args.seeds):
            torch.manual_seed(seed)
            workdir = M.scratch_dir()
            reference = M.train(M.MODELS[model_name](), data["train"], args.ref_epochs, lr=0.002, seed=seed)
            ref = M.measure(reference, data["test"], args.threads, workdir, "reference",
                            latency_runs=args.latency_runs)
            runs.append({"model": model_name, "seed": seed, "tool": "reference", **ref})
            print(f"[bench] {model_name} seed {seed}: reference {ref['metric']:.2f}%", flush=True)
            for tool in args.tools:
                torch.manual_seed(seed)
                t0 = time.time()
                try:
                    result = run_tool(tool, reference, data, budget, args.threads, workdir, ref["metric"])
                except Exception as exc:  # one failing tool must not lose the others' figures
                    traceback.print_exc()
                    result = {"error": f"{type(exc).__name__}: {str(exc).splitlines()[0][:300]}"}
                result.update(model=model_name, seed=seed, tool=tool, ref_metric=ref["metric"])
                runs.append(result)
                if "metric" in result:
                    print(f"[bench] {model_name} seed {seed}: {tool} {result['metric']:.2f}% "
                          f"{result['macs']} MACs in {time.time() - t0:.1f} s", flush=True)
                if torch.get_num_threads() != args.threads:  # a tool that changes the threads skews the rest
                    print(f"[bench] {tool} left torch at {torch.get_num_threads()} threads; reset", flush=True)
                    torch.set_num_threads(args.threads)
            shutil.rmtree(workdir, ignore_errors=True)
    meta = {"threads": args.threads, "load_before": load_before, "load_after": os.getloadavg(),
            "wall_s": time.time() - started, "cpus": os.cpu_count(), "python": platform.python_version(),
            "torch": torch.__version__, "budget": budget, "ref_epochs": args.ref_epochs, "seeds": args.seeds,
            "subset": args.subset, "versions": report.versions()}
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump({"meta": meta, "runs": runs}, f, indent=1, default=float)
    report.write_markdown(runs, meta, os.path.join(args.out, "results.md"))
    report.plot(runs, os.path.join(args.out, "compare_tools.png"))
    print(f"[bench] wrote {args.out}/results.md and compare_tools.png in {meta['wall_s']:.0f} s", flush=True)
    return runs, meta


if __name__ == "__main__":
    main()
