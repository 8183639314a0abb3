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
        self.depth = 0

    def wrap(self, category, fn):
        def timed(*args, **kwargs):
            if self.depth:
                return fn(*args, **kwargs)
            self.depth += 1
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.spent[category] += time.perf_counter() - start
                self.depth -= 1
        timed.__wrapped__ = fn
        return timed


@contextlib.contextmanager
def timed_engine(clock):
    """Times the engine's trainers and the tensorly calls its factorizations go through (both are
    looked up at call time, so patching the attributes reaches them)."""
    import tensorly.decomposition as tld
    import tensorly.tenalg as tla

    from tarvelo.training import training
    from tarvelo_torch import export

    patched = []
    for owner, attr, category in [(training.InternalTrainer, "train", "training"),
                                  (training.InternalTrainer, "time_train", "training"),
                                  (training.ExternalTrainer, "train", "training"),
                                  (training.ExternalTrainer, "time_train", "training"),
                                  (tld, "partial_tucker", "factorization"), (tld, "parafac", "factorization"),
                                  (tla, "svd_interface", "factorization"),
                                  (export, "save_framework_format", "export")]:
        original = owner.__dict__.get(attr) if isinstance(owner, type) else getattr(owner, attr)
        if original is None:
            continue
        patched.append((owner, attr, original))
        setattr(owner, attr, clock.wrap(category, original))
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
                macs = M.macs(native)
                log.points[macs] = max(value, log.points.get(macs, -1.0))
            return {"accuracy": value}

        return self.clock.wrap("evaluation", accuracy)


def job_config(optimization, delta, epochs, lr, workdir, search_steps, export="onnx"):
    config = {"optimization": optimization, "delta": delta, "device": "cpu",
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


def run_job(optimization, reference, data, budget, threads, workdir):
    """One `Job`; returns the measured result, the candidates and the time split."""
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework

    clock = Clock()
    log = CandidateLog(clock)
    log.test_size = len(data["test"])
    native = M.copy_model(reference)
    workdir = os.path.join(workdir, optimization)
    config = job_config(optimization, budget["delta"], budget["epochs"], budget["lr"], workdir,
                        budget["search_steps"], budget.get("job_export", "onnx"))
    start = time.perf_counter()
    with timed_engine(clock):
        optimized = Job(TorchFramework(batch_size=32), data, native, config, eval_func=log.eval_func()).run()
    wall = time.perf_counter() - start
    if optimized is None:
        raise RuntimeError(f"tarvelo {optimization} run failed; see its log")
    optimized.eval()
    onnx_path = None
    if optimization == "quantization":
        # The engine writes quantized models in its runtime format only; for onnxruntime the
        # fake-quantized graph goes through the TorchScript exporter (torch.export refuses the
        # layers' first-batch initialisation branch).
        onnx_path = M.export_onnx(optimized, os.path.join(workdir, "lsq.onnx"), dynamo=False)
    result = M.measure(optimized, data["test"], threads, workdir, f"tarvelo-{optimization}",
                       latency_runs=budget["latency_runs"], onnx_path=onnx_path)
    result["search_s"] = wall
    result["time_split"] = dict(clock.spent)
    # Exports are part of the engine's own work here (the alternatives write none): reported apart.
    outside = wall - sum(clock.spent[k] for k in ("training", "evaluation", "factorization"))
    result["engine_overhead"] = outside / wall if wall > 0 else 0.0
    result["candidates"] = sorted(log.points.items())
    return result

