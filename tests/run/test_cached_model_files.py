"""A run that takes its steps from the cache writes the model files of the run that computed them: a
rerun of a finished run, or one resumed after Ctrl-C, records each change as it was made (no dry run
where none was) and writes the uninterrupted run's files byte for byte."""
import os
import pickle
import subprocess
import sys

import pytest

import tarvelo.tcache as tcache
from robust_job import deep_cnn
from run_helpers import base_config, synthetic
from shared_helpers import export_root_files
from tarvelo.conductor import Conductor
from tarvelo.job import Job
from tarvelo.plans.plan import SearchBasedPlan
from tarvelo_torch import TorchFramework

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_FILES = ("opt_model.pkl", "second_best_model.pkl")
REFERENCE_SIZE = sum(p.numel() for p in deep_cnn().parameters())


def kept_share(model, split, device=None):
    # The search takes the same steps whatever training does: the runs compared take the same path.
    return 100.0 * sum(p.numel() for p in model.parameters()) / REFERENCE_SIZE


def run(mp, out, home):
    """A compression run with the cache in `home`, exporting to `out`; its model files' bytes."""
    mp.setenv("TARVELO_CACHE", "1")
    mp.setattr(tcache, "CHECKPOINTS_HOME", str(home))
    home.mkdir(exist_ok=True)
    out.mkdir()
    config = base_config(out, delta=45.0, export={"format": "native", "kwargs": {"root_path": str(out)}})
    data = {"train": synthetic(48, 0), "test": synthetic(16, 1)}
    assert Job(TorchFramework(batch_size=16), data, deep_cnn(), config, eval_func=kept_share).run() is not None
    return {name: (out / name).read_bytes() for name in MODEL_FILES}


def changes(model_file):
    return pickle.loads(model_file.split(b"\n", 2)[2])["changelog"]


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    """The model files of a run from start to end, and of the same run again on its cache."""
    root = tmp_path_factory.mktemp("uninterrupted")
    with pytest.MonkeyPatch.context() as mp:
        first = run(mp, root / "first", root / "home")
        again = run(mp, root / "again", root / "home")
    return first, again


def test_a_rerun_on_the_cache_writes_the_model_files_of_the_run_it_repeats(uninterrupted):
    first, again = uninterrupted
    recorded = changes(first["opt_model.pkl"])
    assert recorded and not any(params.get("dryrun") for _, _, params in recorded)
    for name in MODEL_FILES:
        assert again[name] == first[name], name


def interrupt(mp, owner, name, only_for=None):
    """Ctrl-C at the call of `owner.name` (when its `name` argument is `only_for`, if given)."""
    original = getattr(owner, name)

    def pressed(self, *args, **kwargs):
        if only_for is None or only_for in args:
            raise KeyboardInterrupt
        return original(self, *args, **kwargs)

    mp.setattr(owner, name, pressed)


@pytest.mark.parametrize("owner, name, only_for", [
    (SearchBasedPlan, "_final_train", None),      # the search's steps are in the cache, its final training not
    (Conductor, "export", "opt_model"),           # the final trainings too
], ids=["in the final training", "in the export"])
def test_a_run_resumed_after_ctrl_c_writes_the_uninterrupted_runs_model_files(uninterrupted, tmp_path, owner, name,
                                                                              only_for):
    first, _ = uninterrupted
    with pytest.MonkeyPatch.context() as mp:
        interrupt(mp, owner, name, only_for)
        with pytest.raises(SystemExit):
            run(mp, tmp_path / "interrupted", tmp_path / "home")
    with pytest.MonkeyPatch.context() as mp:
        resumed = run(mp, tmp_path / "resumed", tmp_path / "home")
    for model_file in MODEL_FILES:
        assert resumed[model_file] == first[model_file], model_file


# A "latency" run in a process of its own, as a script the user runs twice: python -c SCRIPT OUT. Judged
# by the share of weights kept (the search's steps do not hang on training) and not timed, it prunes at
# two ratios: an optimized and a second-best model, in every format. The verdict against the reference
# is timed: a model's time is its size here, or a busy machine makes the optimized model "not faster"
# and the run keeps no second best.
LATENCY_RUN = """
import sys
import torch
from torch import nn
from run_helpers import base_config, synthetic, timed_by_size
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

TorchFramework.measure_latency = timed_by_size

torch.set_num_threads(1)
torch.manual_seed(0)
native = nn.Sequential(nn.Conv2d(1, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(),
                       nn.Conv2d(32, 32, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                       nn.Linear(32, 2))
size = sum(p.numel() for p in native.parameters())
out = sys.argv[1]
config = base_config(out, optimization="latency", delta=75.0, vector_width=16,
                     bspu={"steps": 3, "latency_runtime": None},
                     export={"format": ["onnx", "jit", "native", "zorv"], "kwargs": {"root_path": out}})
data = {"train": synthetic(48, 0), "test": synthetic(24, 1)}
kept = lambda model, split, device=None: 100.0 * sum(p.numel() for p in model.parameters()) / size
assert Job(TorchFramework(batch_size=16), data, native, config, eval_func=kept).run() is not None
"""


def test_a_latency_run_rerun_on_its_cache_writes_every_file_of_the_first_byte_for_byte(tmp_path):
    # A pruned model's file records a sample of the inputs its prunes were traced with, made up where the
    # inputs are floats: the rerun, which drew nothing for the steps it restored, made up another one.
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"), TARVELO_CACHE="1", OMP_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    written, consoles = [], []
    for out in (tmp_path / "first", tmp_path / "again"):
        done = subprocess.run([sys.executable, "-c", LATENCY_RUN, str(out)], env=env, capture_output=True, text=True,
                              timeout=600)
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
        written.append(export_root_files(out))
        consoles.append(done.stdout + done.stderr)
    first, again = written
    assert "Step 1 restored from the cache" in consoles[1], consoles[1][-3000:]
    recorded = pickle.loads(first["second_best_model.pkl"].split(b"\n", 2)[2])["inputs"]["inputs"][0]
    assert recorded[1] == "float32" and recorded[3] is not None  # the made-up sample the file records
    assert sorted(again) == sorted(first)
    assert [name for name in first if again[name] != first[name]] == []
