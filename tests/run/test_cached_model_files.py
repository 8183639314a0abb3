"""A run that takes its steps from the cache writes the model files of the run that computed them: a
rerun of a finished run, or one resumed after Ctrl-C, records each change as it was made (no dry run
where none was) and writes the uninterrupted run's files byte for byte."""
import pickle

import pytest

import tarvelo.tcache as tcache
from robust_job import deep_cnn
from run_helpers import base_config, synthetic
from tarvelo.conductor import Conductor
from tarvelo.job import Job
from tarvelo.plans.plan import SearchBasedPlan
from tarvelo_torch import TorchFramework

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
