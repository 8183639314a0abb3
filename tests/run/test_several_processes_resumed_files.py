"""A "latency" run under torchrun killed in its search and run again on its cache: the steps it restores
and the training it resumes lead to the uninterrupted run's files byte for byte, on the master, and to its
model on every process (a pruned model's file records a sample of the inputs its prunes were traced with,
made up where the inputs are floats)."""
import json
import os

import numpy as np

from shared_helpers import export_root_files, finish, torchrun

WORKER = os.path.join(os.path.dirname(__file__), "interrupting_worker.py")
# Judged by the share of weights kept (job_worker's "deep" model), not timed: the same steps every run; the
# verdict's timing, which the uninterrupted run and the killed one each make afresh (they have homes of their
# own), goes by the models' sizes (TIMING_BY_SIZE): under load the uninterrupted run once found its model not
# faster than the reference and wrote no second best where the resumed run did.
CONFIG = json.dumps({"optimization": "latency", "bspu": {"steps": 3, "latency_runtime": None},
                     "full_trainer": {"epochs": 3, "optimizer": {"name": "Adam", "lr": 0.01}, "scheduler": None}})


def latency_run(out, home, **faults):
    out.mkdir(parents=True)
    env = dict(os.environ, TARVELO_HOME=str(home), TARVELO_CACHE="1", TARVELO_DIST_TIMEOUT="300",
               TARVELO_DIST_STALL="120", TIMING_BY_SIZE="1", **{k: str(v) for k, v in faults.items()})
    run = torchrun(WORKER, out, "deep", CONFIG, env=env)
    stdout, stderr = finish(run, timeout=300)
    assert (run.returncode == 0) != bool(faults), stdout[-3000:] + stderr[-3000:]
    return stdout + stderr


def written(out):
    """Every file of the run's export root (of its manifest, what it lists) and each process's model."""
    files = export_root_files(out / "exports")
    for rank in (0, 1):
        with np.load(out / f"rank{rank}.npz") as weights:
            files[f"rank {rank}'s model"] = {name: weights[name].tobytes() for name in weights}
    return files


def test_a_latency_run_killed_in_its_search_resumes_to_the_uninterrupted_runs_files(tmp_path):
    latency_run(tmp_path / "uninterrupted", tmp_path / "home")
    # The master dies once it has written its third training checkpoint: in the third step's training.
    latency_run(tmp_path / "killed", tmp_path / "resumed home", KILL_AFTER_SAVES=3, KILL_WHO="master")
    output = latency_run(tmp_path / "resumed", tmp_path / "resumed home")
    for said in ("Step 1 restored from the cache", "Step 2 restored from the cache",
                 "The training of 'Pruned Model' resumed from its checkpoint after epoch 1 of 3"):
        assert output.count(said) == 1, output[-3000:]
    first, resumed = written(tmp_path / "uninterrupted"), written(tmp_path / "resumed")
    assert "opt_model.pkl" in first and sorted(resumed) == sorted(first)
    assert [name for name in first if resumed[name] != first[name]] == []
