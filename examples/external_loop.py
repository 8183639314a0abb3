"""The same kind of run with your own training loop: the engine hands native models to a plain
PyTorch loop for every training and fine-tuning, here in a channel-pruning ("latency") run.

    python examples/external_loop.py [--workdir DIR]
"""
import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from digits_common import accuracy, digits, small_cnn, train_plainly  # noqa: E402

from tarvelo.job import Job  # noqa: E402
from tarvelo.training.external import ExternalTrainingLoop  # noqa: E402
from tarvelo_torch import TorchFramework  # noqa: E402


class DigitsLoop(ExternalTrainingLoop):
    """Your loop behind the engine's interface. Before each call the engine sets "epochs" (and
    "validation") in a copy of the arguments; overriding ``modify_args_for_finetuning`` tells it that
    the loop can also fine-tune."""

    def modify_args_for_finetuning(self, args):
        args["epochs"] = 1
        args["lr"] = args["lr"] / 2
        return args


def train_function(native, args):
    return train_plainly(native, args["dataset"], args["epochs"], lr=args["lr"])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workdir", default="external_loop_run")
    args = parser.parse_args()
    torch.manual_seed(0)
    torch.set_num_threads(2)
    data = digits()
    native = train_plainly(small_cnn(), data["train"], epochs=6)
    loop = DigitsLoop(train_function, {"dataset": data["train"], "epochs": 3, "lr": 0.002, "validation": False})
    config = {
        "optimization": "latency",
        "delta": 1.0,
        "external_training_loop": loop,
        "bspu": {"steps": 3},
        "export": {"format": ["onnx", "jit"], "kwargs": {"root_path": args.workdir}},
    }
    if Job(TorchFramework(), data, native, config, eval_func=accuracy).run() is None:
        sys.exit("the run failed; see the log above")


if __name__ == "__main__":
    main()
