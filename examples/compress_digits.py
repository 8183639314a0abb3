"""Low-rank compression of a small CNN trained on scikit-learn's bundled digits.

    python examples/compress_digits.py                 # decomposition search, then batch-norm fusion
    python examples/compress_digits.py --deepsearch    # ... with a cooking-temperature search in between

The decomposition search ("bsd") bisects over the pivot that splits the layers into Tucker and CP
bins and keeps the most decomposed model whose accuracy stays within ``--delta`` points of the
reference. ``--deepsearch`` then shrinks the ranks of its Tucker blocks by a temperature ("bsc"), and
the batch norms are finally folded into the convolutions ("bn_fuse"). The reference network is shared
with examples/prune_digits.py and kept in ``--workdir``.
"""
import argparse
import time

import torch

from brenholt.profiler import ComputeEvalMetric
from digits_common import accuracy, digit_tensors
from prune_digits import reference
from tarvelo.core.transmutation.cooking import NoSuitableLayerFound
from tarvelo.plans.cook_search_plan import CookSearchPlan
from tarvelo.plans.decompose_search_plan import DecomposeSearchPlan
from tarvelo.plans.single_step_plan import SingleStepPlan
from tarvelo_torch import TorchFramework, TorchModel
from tarvelo_torch.data import tensor_split


def describe(label, model, ref_size=None):
    status = model.profiler.compute_network_status()
    share = f" ({100.0 * status['model_size'] / ref_size:.1f}% of the reference)" if ref_size else ""
    print(f"{label}: {status['eval_metric']:.2f}% accuracy, {status['model_size']} parameters{share}")
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--delta", type=float, default=1.0, help="allowed accuracy drop, in points")
    parser.add_argument("--epochs", type=int, default=4, help="training epochs per candidate")
    parser.add_argument("--deepsearch", action="store_true", help="also search a cooking temperature")
    parser.add_argument("--workdir", default="digits_run", help="where the reference network is kept")
    args = parser.parse_args()
    torch.set_num_threads(1)
    start = time.time()

    train, test = digit_tensors()
    splits = {"train": tensor_split(*train, 32, shuffle=True), "test": tensor_split(*test, 64)}
    model = TorchModel(reference(splits, args.workdir), name="Reference Model")
    model.enable_profiler(splits, ComputeEvalMetric(func=accuracy, default_split="test", key="accuracy",
                                                    unit_name="%"))
    ref = describe("reference", model)
    target = ref["eval_metric"] - args.delta
    config = {
        "full_trainer": {"epochs": args.epochs, "eval_freq": 1, "eval_func": accuracy, "eval_key": "accuracy",
                         "eval_split": "test", "optimizer": {"name": "Adam", "lr": 0.002}},
        "target": target, "device": "cpu",
        "bsd": {"ab_pattern": "ab"},
        "bsc": {"temperature_resolution": 7, "min_temperature": 0.2, "max_temperature": 0.8},
    }
    framework = TorchFramework()
    bsd = DecomposeSearchPlan(framework, splits, model.clone(), dict(config), model)
    if bsd.is_empty_run():
        print("nothing to decompose")
        return
    steps, seconds = bsd.estimate_execution()
    print(f"decomposition search: {steps} steps, estimated {seconds:.0f} s; target {target:.2f}%")
    best = bsd.run(use_cache=True)
    describe("decomposed", best, ref["model_size"])

    if args.deepsearch:
        bsc = CookSearchPlan(framework, splits, best.clone(), dict(config), model)
        bsc.second_best_tracker = bsd.second_best_tracker
        try:
            best = bsc.run()
            describe("cooked", best, ref["model_size"])
        except NoSuitableLayerFound:
            # Cooking lowers Tucker ranks; a search that kept only CP or SVD blocks has none.
            print("cooking: no Tucker block to cook, skipped")

    best = SingleStepPlan("bn_fuse", framework, splits, best, dict(config), model).run()
    final = describe("fused", best, ref["model_size"])
    print(f"within delta: {final['eval_metric'] >= target}; {time.time() - start:.1f} s")


if __name__ == "__main__":
    main()
