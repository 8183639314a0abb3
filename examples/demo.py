"""A real optimization run: a small CNN trained briefly on scikit-learn's bundled 8x8 digits is
compressed by the engine within 1 point of accuracy, exported to onnx (checked in onnxruntime) and
reported side by side with the reference. Then the deployment swap: one onnxruntime program, written
for ref_model.onnx, runs opt_model.onnx unchanged (inputs and outputs keep their names).

    python examples/demo.py [--workdir DIR] [--dryrun]
"""
import argparse
import os
import sys
import time

import numpy as np
import onnxruntime
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from digits_common import accuracy, digits, small_cnn, train_plainly  # noqa: E402

from tarvelo.job import Job  # noqa: E402
from tarvelo_torch import TorchFramework  # noqa: E402


def deployed_accuracy(onnx_path, images, labels):
    """What a deployment does with the exported file: no torch, no tarvelo. The input is named after
    the model's forward parameter ("input" for an nn.Sequential), the output "output", in every file
    of a run."""
    session = onnxruntime.InferenceSession(onnx_path, providers=["CPUExecutionProvider"])
    (logits,) = session.run(["output"], {"input": images})
    return 100.0 * float(np.mean(logits.argmax(1) == labels))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workdir", default=os.environ.get("TARVELO_DEMO_DIR", "demo_run"),
                        help="where the exports are written")
    parser.add_argument("--dryrun", action="store_true", help="shortened loops, to check a set-up quickly")
    args = parser.parse_args()
    torch.manual_seed(0)
    torch.set_num_threads(2)
    start = time.time()

    data = digits()
    native = train_plainly(small_cnn(), data["train"], epochs=6)
    print(f"reference trained in {time.time() - start:.0f} s")

    config = {
        "optimization": "compression",
        "delta": 1.0,                       # accuracy points the optimized model may lose
        "export": {"format": "onnx", "kwargs": {"root_path": args.workdir}},
        "full_trainer": {"epochs": 6, "eval_func": accuracy, "optimizer": {"name": "Adam", "lr": 0.002},
                         "early_stopping_patience": 3, "scheduler": None},
        "retune": {"loop_params": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 0.001}}},
    }
    optimized = Job(TorchFramework(batch_size=32), data, native, config).run(dryrun=args.dryrun)
    if optimized is None:
        sys.exit("the run failed; see the log above")
    print(f"done in {time.time() - start:.0f} s")

    images, labels = (t.numpy() for t in data["test"].tensors)
    for name in ("ref_model.onnx", "opt_model.onnx"):  # the optimized file replaces the reference
        print(f"{name}: {deployed_accuracy(os.path.join(args.workdir, name), images, labels):.2f} % "
              "in onnxruntime")


if __name__ == "__main__":
    main()
