"""A run that applies a manual recipe read from a YAML file (examples/manual_recipe.yaml) instead of
searching.

    python examples/manual_recipe.py
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from digits_common import digits, small_cnn, train_plainly  # noqa: E402

from tarvelo.job import Job  # noqa: E402
from tarvelo_torch import TorchFramework  # noqa: E402


def main():
    torch.manual_seed(0)
    torch.set_num_threads(2)
    data = digits()
    native = train_plainly(small_cnn(), data["train"], epochs=6)
    recipe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "manual_recipe.yaml")
    if Job(TorchFramework(), data, native, recipe).run() is None:
        sys.exit("the run failed; see the log above")


if __name__ == "__main__":
    main()
