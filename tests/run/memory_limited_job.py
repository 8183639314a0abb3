"""A dry run of the tiny CNN with one batch setting at SIZE, for the tests that start it inside a memory
control group of a limit they set:

    python memory_limited_job.py ROOT SETTING SIZE

SETTING is "export.kwargs.batch_size" or "profiler_batch_size"; the exports go below ROOT. The last line
printed is JSON: whether Job.run returned a model and the largest batch the model ran on.
"""
import json
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
from run_helpers import base_config, synthetic, tiny_cnn  # noqa: E402


def main(root, setting, size):
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework
    from tarvelo_torch import data as torch_data
    from tarvelo_torch.inputs import tensors

    torch.set_num_threads(1)
    config = base_config(root)
    if setting == "export.kwargs.batch_size":
        config["export"]["kwargs"]["batch_size"] = int(size)
    else:
        config[setting] = int(size)
    largest = [0]
    run = torch_data._run

    def watched(native, inputs, device):
        largest[0] = max(largest[0], len(tensors(inputs)[0]))
        return run(native, inputs, device)

    torch_data._run = watched
    data = {"train": synthetic(48, 0), "test": synthetic(24, 1)}
    result = Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run(dryrun=True)
    print(json.dumps({"returned": result is not None, "largest_batch_run": largest[0]}))


if __name__ == "__main__":
    main(*sys.argv[1:])
