"""How much of a demo run goes into writing its exports. Runs the demo's optimization (a small CNN on
the bundled digits, "compression" within 1 point, onnx export) and times every call of the
conductor's ``export`` against the wall time of ``Job.run``. Run by hand:

    TARVELO_HOME=$(mktemp -d) python bench/export_share.py [--workdir DIR] [--compare]

Prints each export with its time, the export time in total and its share of the run. With
``--compare`` the same run is made a second time, in a fresh process, with torch.export forced
(the top-level "onnx_dynamo": True), and the ratio of the two export times is printed.
"""
import argparse
import json
import subprocess
import os
import sys
import tempfile
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from digits_common import accuracy, digits, small_cnn, train_plainly  # noqa: E402

from tarvelo.conductor import Conductor  # noqa: E402
from tarvelo.job import Job  # noqa: E402
from tarvelo_torch import TorchFramework  # noqa: E402


def timed_exports(records):
    real = Conductor.export

    def export(self, model, data_splits, name, is_ref=False):
        start = time.perf_counter()
        try:
            return real(self, model, data_splits, name, is_ref=is_ref)
        finally:
            records.append((name, time.perf_counter() - start))

    Conductor.export = export
    return real


def run(workdir, dynamo):
    torch.manual_seed(0)
    torch.set_num_threads(2)
    data = digits()
    native = train_plainly(small_cnn(), data["train"], epochs=6)
    config = {
        "optimization": "compression",
        "delta": 1.0,
        "export": {"format": "onnx", "kwargs": {"root_path": workdir}},
        "full_trainer": {"epochs": 6, "eval_func": accuracy, "optimizer": {"name": "Adam", "lr": 0.002},
                         "early_stopping_patience": 3, "scheduler": None},
        "retune": {"loop_params": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 0.001}}},
    }
    if dynamo:
        config["onnx_dynamo"] = True
    records = []
    real = timed_exports(records)
    try:
        start = time.perf_counter()
        optimized = Job(TorchFramework(batch_size=32), data, native, config).run()
        wall = time.perf_counter() - start
    finally:
        Conductor.export = real
    if optimized is None:
        sys.exit("the run failed; see the log above")
    return records, wall


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workdir", default=None, help="where the exports go (a temporary directory by default)")
    parser.add_argument("--compare", action="store_true", help="also run with torch.export forced; print the ratio")
    parser.add_argument("--dynamo", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    workdir = args.workdir or tempfile.mkdtemp(prefix="export_share_")
    records, wall = run(workdir, args.dynamo)
    total = sum(seconds for _, seconds in records)
    if args.json:
        print(json.dumps({"exports": total, "wall": wall}))
        return
    print()
    for name, seconds in records:
        print(f"export {name:<20} {seconds:7.2f} s")
    print(f"exports {total:.2f} s of a {wall:.2f} s run: {100 * total / wall:.1f} %")
    if args.compare:
        # A fresh process: torch.export's start-up is paid once per process, as in a user's run.
        child = subprocess.run([sys.executable, __file__, "--dynamo", "--json",
                                "--workdir", tempfile.mkdtemp(prefix="export_share_")],
                               capture_output=True, text=True, check=True)
        forced = json.loads(child.stdout.strip().splitlines()[-1])
        print(f"with torch.export forced: exports {forced['exports']:.2f} s of a {forced['wall']:.2f} s run: "
              f"{100 * forced['exports'] / forced['wall']:.1f} %")
        print(f"export time ratio (chosen exporter / torch.export): {total / forced['exports']:.2f}")


if __name__ == "__main__":
    main()
