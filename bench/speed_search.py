"""The "latency" search against Torch-Pruning's magnitude pruner on the residual CNN (digits, 16x16),
with the same bisection (candidates) and fine-tuning epochs, and the effect of each speed change as a
ratio measured in this one run:

- search wall time, tarvelo / Torch-Pruning (tarvelo's final training of the best counted apart);
- onnxruntime latency (one thread, batch 1 and 64, interleaved) of both results against the reference,
  and of tarvelo's result with the vector-width rounding and latency judging switched off;
- "compression" with ranks on the vector-width grid against ranks on multiples of 2;
- a candidate's profile: every status key against only the keys a decision reads;
- the distillation loss: teacher outputs kept per sample against a teacher forward on every batch.

    python bench/speed_search.py [--steps 5] [--epochs 3] [--delta 2]
"""
import argparse
import copy
import os
import sys
import tempfile
import time

os.environ.setdefault("TARVELO_HOME", tempfile.mkdtemp(prefix="tarvelo-speed-"))

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import speed_common as C  # noqa: E402


def ratios(steps, low=0.2, high=0.8):
    count = 2 ** steps - 1
    return [low + k * (high - low) / max(count - 1, 1) for k in range(count)]


def tp_bisection(reference, data, args, target):
    """The same bisection over the same ratios as tarvelo's uniform plan, each candidate trained for the
    same epochs; keeps the strongest candidate meeting the target."""
    space, best = ratios(args.steps), (0.0, reference)
    i, j = 0, len(space) - 1
    start = time.perf_counter()
    while i <= j:
        n = (i + j) // 2
        model = C.train(C.prune(reference, space[n]), data["train"], args.epochs, lr=args.lr, seed=n)
        if C.accuracy(model, data["test"]) >= target:
            best, i = (space[n], model), n + 1
        else:
            j = n - 1
    return best[1], time.perf_counter() - start


def tarvelo_latency(reference, data, args, workdir, bspu=None, loss=None):
    from tarvelo.job import Job
    from tarvelo.plans.prune_search_plan import BspUniformPlan
    from tarvelo_torch import TorchFramework

    config = {"optimization": "latency", "delta": args.delta, "device": "cpu",
              "export": {"format": "onnx", "kwargs": {"root_path": workdir}},
              "full_trainer": {"epochs": args.epochs, "optimizer": {"name": "Adam", "lr": args.lr}, "scheduler": None,
                               "eval_key": "accuracy"},
              "bspu": {"steps": args.steps, **(bspu or {})}}
    spent = {"_final_train": 0.0, "_run": 0.0}

    def timed(attr):
        original = getattr(BspUniformPlan, attr)

        def run(self, *a, **k):
            start = time.perf_counter()
            try:
                return original(self, *a, **k)
            finally:
                spent[attr] += time.perf_counter() - start
        return run

    for attr in spent:
        setattr(BspUniformPlan, attr, timed(attr))
    start = time.perf_counter()
    try:
        optimized = Job(TorchFramework(batch_size=32), data, copy.deepcopy(reference), config,
                        loss_function_cls=loss).run()
    finally:
        for attr in spent:
            delattr(BspUniformPlan, attr)
    wall = time.perf_counter() - start
    # the bisection itself: the plan's run less the final training of the best
    return optimized.eval(), wall, spent["_run"] - spent["_final_train"]


def profile_ratio(reference, data):
    """Seconds of one candidate profile: every key (as before) against the displayed keys only."""
    from brenholt.profiler import ComputeEvalMetric, Profiler
    from brenholt.profiler.formatter import make_display_filter_function
    from tarvelo_torch import TorchFramework
    from tarvelo_torch.profiling import TorchProfilerBackend
    from tarvelo_torch.training import classification_accuracy

    splits = TorchFramework(batch_size=32).create_dl(data)
    metric = ComputeEvalMetric(func=classification_accuracy, default_split="test")
    ref = Profiler(reference, splits, metric, TorchProfilerBackend(), batch_size=64)
    candidate = Profiler(copy.deepcopy(reference), splits, metric, TorchProfilerBackend(), batch_size=64)
    timings = {}
    for label, shown in (("every key", None), ("keys a decision reads",
                                               make_display_filter_function(exclude=("execution_time",
                                                                                     "inference_time")))):
        candidate.display_status_filter_func = shown
        start = time.perf_counter()
        for _ in range(5):
            candidate.compare(ref, print_mode=None, recompute=True, batch_size=64)
        timings[label] = (time.perf_counter() - start) / 5
    return timings


def teacher_ratio(reference, data, epochs=3):
    """Seconds per training iteration: cross-entropy alone, distillation running the teacher on every
    batch, distillation with the teacher's outputs kept per sample (after the first epoch)."""
    from torch.utils.data import DataLoader

    from tarvelo_torch.training import TeacherOutputs, TorchKnowledgeDistillation

    teacher = type("Teacher", (), {"native_model": copy.deepcopy(reference).eval()})()
    loader = DataLoader(data["train"], batch_size=32, shuffle=True, generator=torch.Generator().manual_seed(0))

    def per_iteration(loss_fn):
        student = copy.deepcopy(reference).train()
        optimizer = torch.optim.SGD(student.parameters(), lr=0.001)
        times = []
        for epoch in range(epochs):
            start, count = time.perf_counter(), 0
            for batch in loader:
                optimizer.zero_grad()
                loss = loss_fn(student, batch)
                (loss["__loss__"] if isinstance(loss, dict) else loss).backward()
                optimizer.step()
                count += 1
            times.append((time.perf_counter() - start) / count)
        return min(times[1:])  # past the first epoch, which fills the store

    uncached = TorchKnowledgeDistillation(teacher, "cpu")
    uncached._teacher_outputs = TeacherOutputs()
    uncached._teacher_outputs.enabled = False
    return {"cross-entropy alone": per_iteration(lambda s, b: F.cross_entropy(s(b[0]), b[1])),
            "distillation, teacher every batch": per_iteration(lambda s, b: uncached(s, b, "cpu")),
            "distillation, teacher outputs kept": per_iteration(
                lambda s, b, kd=TorchKnowledgeDistillation(teacher, "cpu"): kd(s, b, "cpu"))}


def compression_ranks(reference, data, args):
    """"compression" with ranks on the vector-width grid (the default) against ranks on multiples of 2
    (the former default): accuracy, MACs and onnxruntime latency of both results."""
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework

    results = {}
    for label, extra in (("ranks on multiples of 2", {"bsd": {"rank_multiple": 2}}), ("ranks on the grid", {})):
        torch.manual_seed(0)
        config = {"optimization": "compression", "delta": args.delta, "device": "cpu",
                  "export": {"format": "onnx", "kwargs": {"root_path": tempfile.mkdtemp()}},
                  "full_trainer": {"epochs": args.epochs, "optimizer": {"name": "Adam", "lr": args.lr},
                                   "scheduler": None, "eval_key": "accuracy"}, **extra}
        results[label] = Job(TorchFramework(batch_size=32), data, copy.deepcopy(reference), config).run().eval()
    return results


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--steps", type=int, default=5, help="bisection steps of both searches")
    p.add_argument("--epochs", type=int, default=3, help="fine-tuning epochs of every candidate")
    p.add_argument("--delta", type=float, default=2.0, help="allowed accuracy drop, in points")
    p.add_argument("--lr", type=float, default=0.002)
    p.add_argument("--threads", type=int, default=2)
    args = p.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    data = C.digits()
    reference = C.train(C.ResidualCNN(), data["train"], 10)
    ref_metric = C.accuracy(reference, data["test"])
    params = sum(t.numel() for t in reference.parameters())
    print(f"reference: {params} parameters, {C.macs(reference)} MACs, accuracy {ref_metric:.2f}")

    workdir = tempfile.mkdtemp(prefix="speed-search-")
    torch.manual_seed(0)
    tp_model, tp_wall = tp_bisection(reference, data, args, ref_metric - args.delta)
    torch.manual_seed(0)
    tv_model, tv_wall, tv_search = tarvelo_latency(reference, data, args, os.path.join(workdir, "new"))
    torch.manual_seed(0)
    old_model, old_wall, _ = tarvelo_latency(reference, data, args, os.path.join(workdir, "old"),
                                             bspu={"multiple": 1, "latency_runtime": None})
    from tarvelo_torch.training import ClassificationLoss

    torch.manual_seed(0)
    ce_model, _, ce_search = tarvelo_latency(reference, data, args, os.path.join(workdir, "ce"), loss=ClassificationLoss)
    rows = [("reference", reference), ("Torch-Pruning", tp_model), ("tarvelo latency", tv_model),
            ("tarvelo latency, no rounding/judging", old_model), ("tarvelo latency, cross-entropy", ce_model)]
    print(f"\nsearch (bisection) wall: Torch-Pruning {tp_wall:.1f} s, tarvelo {tv_search:.1f} s, ratio "
          f"{tv_search / tp_wall:.2f}x; tarvelo's whole Job (reference profile, final training, exports) "
          f"{tv_wall:.1f} s; with Torch-Pruning's loss (cross-entropy) {ce_search:.1f} s, ratio "
          f"{ce_search / tp_wall:.2f}x")
    natives = [m for _, m in rows]
    for batch in (1, 64):
        figures = C.ort_latency(natives, batch)
        print(f"\nonnxruntime, 1 thread, batch {batch} (interleaved; ratio to the reference):")
        for (label, model), figure in zip(rows, figures):
            print(f"  {label:<38} {C.accuracy(model, data['test']):6.2f}%  {C.macs(model):>9} MACs  {C.shows(figure)}"
                  f"  {figure[0] / figures[0][0]:.2f}x")
        print(f"  tarvelo / Torch-Pruning: {figures[2][0] / figures[1][0]:.2f}x")

    compressed = compression_ranks(reference, data, args)
    print("\ncompression, onnxruntime, 1 thread (interleaved):")
    for batch in (1, 64):
        figures = C.ort_latency(list(compressed.values()), batch)
        for (label, model), figure in zip(compressed.items(), figures):
            print(f"  batch {batch:>2} {label:<24} {C.accuracy(model, data['test']):6.2f}%  {C.macs(model):>9} MACs  "
                  f"{C.shows(figure)}")
        print(f"  batch {batch:>2} grid / multiples of 2: {figures[1][0] / figures[0][0]:.2f}x")

    timings = profile_ratio(reference, data)
    print("\nprofile of one candidate: " + ", ".join(f"{k} {v * 1000:.1f} ms" for k, v in timings.items()) +
          f"; ratio {timings['keys a decision reads'] / timings['every key']:.2f}x")
    timings = teacher_ratio(reference, data)
    base = timings["cross-entropy alone"]
    print("training iteration: " + ", ".join(f"{k} {v * 1000:.2f} ms ({v / base:.2f}x)" for k, v in timings.items()))


if __name__ == "__main__":
    main()
