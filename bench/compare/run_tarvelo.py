"""tarvelo's side of the comparison: a `Job` per optimization, timed by category."""
import contextlib
import os
import time

import torch

from . import models as M


class Clock:
    """Wall time of a run split into training, evaluation and factorization; a call nested in an
    already timed one counts for the outer category only."""

    def __init__(self):
        self.spent = {"training": 0.0, "evaluation": 0.0, "factorization": 0.0, "export": 0.0}
        self.calls = {}  # outermost calls, by category or the name a wrap counts them as
        self.depth = 0

    def wrap(self, category, fn, count_as=None):
        def timed(*args, **kwargs):
            if self.depth:
                return fn(*args, **kwargs)
            self.depth += 1
            key = count_as or category
            self.calls[key] = self.calls.get(key, 0) + 1
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.spent[category] += time.perf_counter() - start
                self.depth -= 1
        timed.__wrapped__ = fn
        return timed


class StepCounter:
    """Optimizer steps the engine takes (its trainings and its epoch-time estimates alike): divided by the
    batches of one epoch, the epochs it trained."""

    def __init__(self):
        self.steps = 0

    @contextlib.contextmanager
    def counting(self):
        from tarvelo_torch.training import TorchLoopOptimizer

        original = TorchLoopOptimizer.optimize_step
        counter = self

        def optimize_step(optimizer, step):
            counter.steps += 1
            return original(optimizer, step)

        TorchLoopOptimizer.optimize_step = optimize_step
        try:
            yield self
        finally:
            TorchLoopOptimizer.optimize_step = original


@contextlib.contextmanager
def timed_engine(clock):
    """Times the engine's trainers, the tensorly calls its factorizations go through and the
    conductor's exports (all looked up at call time, so patching the attributes reaches them)."""
    import tensorly.decomposition as tld
    import tensorly.tenalg as tla

    from tarvelo.conductor import Conductor
    from tarvelo.training import training

    patched = []
    for owner, attr, category, *count_as in [(training.InternalTrainer, "train", "training"),
                                  (training.InternalTrainer, "time_train", "training", "estimates"),
                                  (training.ExternalTrainer, "train", "training"),
                                  (training.ExternalTrainer, "time_train", "training", "estimates"),
                                  (tld, "partial_tucker", "factorization"), (tld, "parafac", "factorization"),
                                  (tla, "svd_interface", "factorization"),
                                  (Conductor, "export", "export")]:
        original = owner.__dict__.get(attr) if isinstance(owner, type) else getattr(owner, attr, None)
        if original is None:
            continue
        patched.append((owner, attr, original))
        setattr(owner, attr, clock.wrap(category, original, *count_as))
    try:
        yield clock
    finally:
        for owner, attr, original in reversed(patched):
            setattr(owner, attr, original)


class CandidateLog:
    """Every test-split evaluation the engine asks for, with the architecture's MACs: the points
    of the metric/MACs plot for tarvelo."""

    def __init__(self, clock):
        self.points = {}
        self.clock = clock
        self.macs = {}  # by the shapes of the parameters: counted once per architecture
        self.own_s = 0.0  # the counting's time, the benchmark's and not the engine's

    def count(self, native):
        start = time.perf_counter()
        shapes = tuple((name, tuple(p.shape)) for name, p in native.named_parameters())
        if shapes not in self.macs:
            self.macs[shapes] = M.macs(native)
        self.own_s += time.perf_counter() - start
        return self.macs[shapes]

    def eval_func(self):
        log = self

        @torch.no_grad()
        def accuracy(native, split, device=None):
            was_training = native.training
            native.eval()
            hits = sum((native(x).argmax(1) == y).sum().item() for x, y in split)
            native.train(was_training)
            value = 100.0 * hits / split.dataset_size
            if split.dataset_size == log.test_size:
                macs = log.count(native)
                log.points[macs] = max(value, log.points.get(macs, -1.0))
            return {"accuracy": value}

        return self.clock.wrap("evaluation", accuracy)


def job_config(optimization, delta, epochs, lr, workdir, search_steps, export="onnx", deepsearch=False, seed=0):
    config = {"optimization": optimization, "delta": delta,
              "delta_tol": 0,  # the exact drop asked of every tool, not one widened by a tolerance
              "deepsearch": deepsearch, "seed": seed, "device": "cpu",
              "full_trainer": {"epochs": epochs, "optimizer": {"name": "Adam", "lr": lr}, "scheduler": None,
                               "eval_key": "accuracy"},
              "retune": {"loop_params": {"epochs": 1}},
              "export": {"format": export, "kwargs": {"root_path": workdir}}}
    if optimization == "latency":
        config["bspu"] = {"steps": search_steps}
    if optimization == "quantization":
        # Every convolution the LSQ layer takes, pointwise and depthwise ones included.
        config["custom_compression"] = {"quantization_args": {"quantize_conv11": True, "quantize_group": True,
                                                              "quantize_non_mult8": True}}
    return config


def run_job(optimization, reference, data, budget, workdir, seed, loss, deepsearch=False):
    """One `Job`, with the seed's data order and the loss ("kd": the engine's default distillation,
    "ce": cross-entropy as the caller's loss); returns the model, the candidates and the time split."""
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework
    from tarvelo_torch.data import make_data_splits
    from tarvelo_torch.training import ClassificationLoss

    clock = Clock()
    log = CandidateLog(clock)
    log.test_size = len(data["test"])
    native = M.copy_model(reference)
    tag = optimization + ("-deepsearch" if deepsearch else "")
    workdir = os.path.join(workdir, f"{tag}-{loss}")
    config = job_config(optimization, budget["delta"], budget["epochs"], budget["lr"], workdir,
                        budget["search_steps"], budget.get("job_export", "onnx"), deepsearch, seed)
    splits = make_data_splits(data["train"], data["test"], batch_size=32, seed=seed)
    losses = {"ce": ClassificationLoss, "kd": None}  # None: the engine's distillation from the reference
    counter = StepCounter()
    start = time.perf_counter()
    with timed_engine(clock), counter.counting():
        optimized = Job(TorchFramework(batch_size=32), splits, native, config, eval_func=log.eval_func(),
                        loss_function_cls=losses[loss]).run()
    wall = time.perf_counter() - start - log.own_s
    if optimized is None:
        raise RuntimeError(f"tarvelo {tag} run failed; see its log")
    optimized.eval()
    result = {"model": optimized, "search_s": wall, "export_s": clock.spent["export"],
              "time_split": dict(clock.spent), "candidates": sorted(log.points.items()),
              # trainings: outermost train calls (each candidate's fine-tuning and the final training)
              "trainings": clock.calls.get("training", 0),
              "epochs_trained": counter.steps / len(splits["train"])}
    outside = wall - sum(clock.spent[k] for k in ("training", "evaluation", "factorization", "export"))
    result["engine_overhead"] = outside / wall if wall > 0 else 0.0
    return result
