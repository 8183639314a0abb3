"""Uniform channel-pruning search ("bspu") on a small CNN trained on scikit-learn's bundled digits.

    python examples/prune_digits.py                    # the engine's own training loop
    python examples/prune_digits.py --external         # your own plain PyTorch loop does the training
    python examples/prune_digits.py --stop-after 2     # dies after two search steps ...
    python examples/prune_digits.py                    # ... and the rerun restores them from the cache
    torchrun --nproc-per-node 2 --master-addr 127.0.0.1 --master-port 29500 examples/prune_digits.py
                                                       # two processes train data-parallel

The search keeps the most pruned model whose accuracy stays within ``--delta`` points of the
reference. Search steps are cached under $TARVELO_HOME/checkpoints (TARVELO_CACHE=1, set here by
default), so a killed run resumes without training its finished steps again; a restored step whose
model missed the target is trained further from where it stopped. The reference network is trained
once and kept in ``--workdir``.
"""
import argparse
import os
import sys
import time

os.environ.setdefault("TARVELO_CACHE", "1")

import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

from brenholt.profiler import ComputeEvalMetric  # noqa: E402
from tarvelo.framework.distributed import on_horovod_thread_code  # noqa: E402
from tarvelo.job import say_refusal  # noqa: E402
from tarvelo.plans.prune_search_plan import BspUniformPlan  # noqa: E402
from tarvelo.training import TarveloTrainer, set_training_source_to_external  # noqa: E402
from tarvelo.training.external import ExternalTrainingLoop  # noqa: E402
from tarvelo.texceptions import TUserError  # noqa: E402
from tarvelo_torch import TorchFramework, TorchModel  # noqa: E402
from tarvelo_torch.data import tensor_split  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from digits_common import accuracy, digit_tensors  # noqa: E402
from digits_common import small_cnn as common_cnn  # noqa: E402


# ---------------------------------------------------------------- data and model
def small_cnn():
    return common_cnn(width=16)


def plain_training(native, splits, epochs, lr, validation=False):
    """An ordinary PyTorch training loop: what a caller already has."""
    optimizer = torch.optim.Adam(native.parameters(), lr=lr)
    native.train()
    for epoch in range(epochs):
        for x, y in splits["train"].batches(epoch):
            optimizer.zero_grad()
            F.cross_entropy(native(x), y).backward()
            optimizer.step()
        if validation:
            print(f"    epoch {epoch + 1}/{epochs}: test accuracy {accuracy(native, splits['test'])['accuracy']:.2f}%")
    return native


def reference(splits, workdir):
    """The trained reference network, trained once and then loaded from ``workdir``."""
    torch.manual_seed(0)
    native = small_cnn()
    path = os.path.join(workdir, "reference.pt")
    if os.path.exists(path):
        native.load_state_dict(torch.load(path, weights_only=True))
    else:
        plain_training(native, splits, epochs=25, lr=0.003)
        # In a multi-process run every process trains the same reference; one writes it.
        if not on_horovod_thread_code("child"):
            os.makedirs(workdir, exist_ok=True)
            torch.save(native.state_dict(), path)
    return native


# ---------------------------------------------------------------- the caller's own loop
class DigitsLoop(ExternalTrainingLoop):
    """The external training loop: the engine hands a native model, we train it with our own code.
    Overriding ``modify_args_for_finetuning`` makes the loop fine-tuning enabled."""

    def modify_args_for_finetuning(self, args):
        args["epochs"] = 1
        args["lr"] = args["lr"] / 2
        return args


def train_function(native, args):
    return plain_training(native, args["splits"], args["epochs"], args["lr"], validation=args["validation"])


# ---------------------------------------------------------------- a trainer that counts
class CountingTrainer(TarveloTrainer):
    """Wraps the plan's trainer to count the trainings a run really does."""

    def __init__(self, inner):
        super().__init__(inner.framework, inner.dryrun)
        self.inner, self.count = inner, 0

    @property
    def params(self):
        return self.inner.params

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        self.count += 1
        return self.inner.train(model, epochs=epochs, validation=validation, verbosity=verbosity)

    def time_train(self, model):
        return self.inner.time_train(model)

    def mutate_for_finetuning(self, **settings):
        return self.inner.mutate_for_finetuning(**settings)

    def clone(self):
        return CountingTrainer(self.inner.clone())


class DigitsPlan(BspUniformPlan):
    """The uniform pruning search, counting trainings and optionally dying after some steps."""

    stop_after = None
    steps_done = 0

    def _prepare_plan(self):
        space, trainer = super()._prepare_plan()
        self.counter = CountingTrainer(trainer)
        return space, self.counter

    def checkpoint_step(self, model, *args, **kwargs):
        out = super().checkpoint_step(model, *args, **kwargs)
        DigitsPlan.steps_done += 1
        if self.stop_after is not None and DigitsPlan.steps_done >= self.stop_after:
            print(f"  stopping the process after {DigitsPlan.steps_done} search steps, as asked")
            os._exit(3)
        return out


def main(framework):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--external", action="store_true", help="train with the plain PyTorch loop")
    parser.add_argument("--delta", type=float, default=1.0, help="allowed accuracy drop, in points")
    parser.add_argument("--steps", type=int, default=4, help="bisection steps (2**steps - 1 ratios)")
    parser.add_argument("--epochs", type=int, default=4, help="training epochs per candidate")
    parser.add_argument("--stop-after", type=int, default=None, help="kill the process after N steps")
    parser.add_argument("--workdir", default="digits_run", help="where the reference network is kept")
    args = parser.parse_args()
    torch.set_num_threads(1)
    start = time.time()
    framework.initialize({"device": "cpu"})  # under torchrun: joins the data-parallel run

    train, test = digit_tensors()
    splits = {"train": tensor_split(*train, 32, shuffle=True), "test": tensor_split(*test, 64)}
    metric = ComputeEvalMetric(func=accuracy, default_split="test", key="accuracy", unit_name="%")
    model = TorchModel(reference(splits, args.workdir), name="Reference Model")
    model.enable_profiler(splits, metric)
    ref_status = model.profiler.compute_network_status()
    target = ref_status["eval_metric"] - args.delta
    print(f"reference: {ref_status['eval_metric']:.2f}% accuracy, {ref_status['model_size']} parameters, "
          f"{ref_status['macs']} MACs; target {target:.2f}%")

    lr = 0.002
    if args.external:
        set_training_source_to_external(DigitsLoop(train_function, {"splits": splits, "epochs": args.epochs,
                                                                    "lr": lr, "validation": True}))
    config = {
        "full_trainer": {"epochs": args.epochs, "eval_freq": 1, "eval_func": accuracy, "eval_key": "accuracy",
                         "optimizer": {"name": "Adam", "lr": lr}},
        "target": target, "device": "cpu",
        "bspu": {"steps": args.steps, "low_ratio": 0.1, "high_ratio": 0.9},
    }
    DigitsPlan.stop_after = args.stop_after
    plan = DigitsPlan(framework, splits, model.clone(), config, model)
    steps, seconds = plan.estimate_execution()
    print(f"search: {steps} steps, estimated {seconds:.0f} s")
    best = plan.run(use_cache=True)

    status = best.profiler.compute_network_status()
    print(f"best: {status['eval_metric']:.2f}% accuracy, {status['model_size']} parameters "
          f"({100.0 * status['model_size'] / ref_status['model_size']:.1f}% of the reference), "
          f"{status['macs']} MACs; within delta: {status['eval_metric'] >= target}")
    print(f"trainings run by this process: {plan.counter.count}; {time.time() - start:.1f} s")


if __name__ == "__main__":
    framework = TorchFramework()
    try:
        main(framework)
    except TUserError as refusal:
        # A mistake of the launch, the data or the settings: one line, as a Job says it (under torchrun, by
        # the master alone; every process's log file keeps it), not a traceback from each process. The
        # script then ends as a refused Job's does: torchrun adds a traceback of its own for a process
        # that exits with another status than 0.
        say_refusal(refusal, framework)
