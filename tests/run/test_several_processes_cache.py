"""A data-parallel run and its cache under torchrun: a run killed once a training checkpoint exists
(the whole run in the search or in the final training, or the second process alone) resumes on every
process to the model the uninterrupted run gives, though the training draws (dropout) and the master alone
draws more (its metric runs over the data), and so does a group torchrun restarts (on one agent, or across
two, also when the master dies at its exports); a checkpoint a process cannot use is trained afresh on
every process, never a crash; a single process is served none of a torchrun run's entries; and the master
lists its files when the other process dies in the middle of the search."""
import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from shared_helpers import finish, finish_all, torchrun

HERE = os.path.dirname(__file__)
WORKER = os.path.join(HERE, "interrupting_worker.py")
# Three epochs a training, evaluated after each (the master's evaluation draws before the checkpoint after
# the first): a kill can land between them.
CONFIG = json.dumps({"full_trainer": {"epochs": 3, "optimizer": {"name": "Adam", "lr": 0.01}, "scheduler": None,
                                      "eval_skip": 0}})


def torchrun_job(out, home, succeeds=True, launcher_args=(), **faults):
    """The deep model's compression under torchrun, cache on: the console."""
    out.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, TARVELO_HOME=str(home), TARVELO_CACHE="1", TARVELO_DIST_TIMEOUT="300",
               TARVELO_DIST_STALL="120", **{k: str(v) for k, v in faults.items()})
    run = torchrun(WORKER, out, "deep-dropout", CONFIG, env=env, launcher_args=launcher_args)
    stdout, stderr = finish(run, timeout=300)
    assert (run.returncode == 0) == succeeds, stdout[-3000:] + stderr[-3000:]
    return stdout + stderr


def same_files_and_weights(out, other):
    for name in ("opt_model.pkl", "second_best_model.pkl", "opt_model.pth"):
        assert (out / "exports" / name).read_bytes() == (other / "exports" / name).read_bytes(), name
    for rank in (0, 1):
        mine, theirs = np.load(out / f"rank{rank}.npz"), np.load(other / f"rank{rank}.npz")
        assert all(np.array_equal(mine[k], theirs[k]) for k in mine), rank


def same_export_root(out, other):
    """The same files, byte for byte, in both export roots, listed alike in a complete manifest."""
    mine, theirs = out / "exports", other / "exports"
    assert sorted(os.listdir(mine)) == sorted(os.listdir(theirs))
    for name in os.listdir(mine):
        if name != "manifest.json":
            assert (mine / name).read_bytes() == (theirs / name).read_bytes(), name
    manifests = [json.loads((root / "manifest.json").read_text()) for root in (mine, theirs)]
    listed = [sorted((f["file"], f["sha256"]) for f in manifest["files"]) for manifest in manifests]
    assert manifests[0]["complete"] is True and listed[0] == listed[1]


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    root = tmp_path_factory.mktemp("uninterrupted")
    torchrun_job(root / "out", root / "home")
    return root


RESUMED = "The training of 'Decomposed Model' resumed from its checkpoint after epoch 1 of 3"


@pytest.mark.parametrize("kill, rerun, said", [
    ({"KILL_AFTER_SAVES": 1, "KILL_WHO": "master"}, {}, [RESUMED]),
    ({"KILL_AFTER_SAVES": 1, "KILL_WHO": "child"}, {"UNUSABLE_CHECKPOINT_ON_RANK": 1},
     ["is not one every process of the run can resume from (another process found none, another one, or one it "
      "cannot use); it starts afresh on every process"]),
    # Every step of the search read back, the final training resumed past the master's evaluation.
    ({"KILL_IN_FINAL_TRAINING": 1}, {}, ["Step 4 restored from the cache", RESUMED]),
], ids=["whole-run-killed", "second-process-killed-then-cannot-use-it", "both-killed-in-the-final-training"])
def test_a_run_killed_after_a_training_checkpoint_reruns_to_the_uninterrupted_model(uninterrupted, tmp_path, kill,
                                                                                   rerun, said):
    torchrun_job(tmp_path / "killed", tmp_path / "home", succeeds=False, **kill)
    assert os.listdir(tmp_path / "home" / "checkpoints")  # the training's checkpoint is there to resume from
    output = torchrun_job(tmp_path / "again", tmp_path / "home", **rerun)
    assert [output.count(line) for line in said] == [1] * len(said) and "Ooops" not in output, output[-3000:]
    same_files_and_weights(tmp_path / "again", uninterrupted / "out")


# torchrun restarts the group with the master 2 s late to join: a restarted process read the runtime's
# keys of the group it replaced, dialled a process that had ended, and returned None within a second.
@pytest.mark.parametrize("kill, said", [
    ({"KILL_AFTER_SAVES": 1, "KILL_WHO": "child"},
     "The training of 'Decomposed Model' resumed from its checkpoint after epoch 1 of 3"),
    ({"KILLED_AFTER_RUN": 1}, "Final training 'final_best' restored from the cache"),
], ids=["killed-mid-run", "killed-once-its-run-returned"])
def test_a_group_torchrun_restarts_joins_and_resumes_to_the_uninterrupted_model(uninterrupted, tmp_path, kill, said):
    output = torchrun_job(tmp_path, tmp_path / "home", launcher_args=("--max-restarts", 2), **kill)
    assert output.count(said) == 1 and "Ooops" not in output, output[-3000:]
    reports = [json.loads((tmp_path / f"rank{r}.json").read_text()) for r in (0, 1)]
    assert [(r["attempt"], r["returned"]) for r in reports] == [("1", True), ("1", True)], output[-3000:]
    same_files_and_weights(tmp_path, uninterrupted / "out")


def test_a_single_process_is_served_none_of_a_torchrun_runs_entries(uninterrupted, tmp_path):
    # The same command in one process trains on the whole split: other weights, its own entries.
    shutil.copytree(uninterrupted / "home", tmp_path / "home")
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"), TARVELO_CACHE="1", RANK="0", OMP_NUM_THREADS="1")
    for name in ("WORLD_SIZE", "TORCHELASTIC_RUN_ID"):
        env.pop(name, None)
    done = subprocess.run([sys.executable, os.path.join(HERE, "job_worker.py"), str(tmp_path), "deep-dropout",
                           CONFIG], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    report = json.loads((tmp_path / "rank0.json").read_text())
    assert report["returned"] and report["lookups"]
    assert not any(found for _, found in report["lookups"]), report["lookups"]
    assert "restored from the cache" not in done.stdout + done.stderr



# Two torchrun agents of one process each, as two machines. torchrun counts the restart only on the agent
# whose process died: the restarted processes joined under keys of different restart counts and waited
# for each other until the timeout, or one read the ended group's address and could not join. A master
# killed as it wrote the optimized model's files, once the other process had returned its model and
# ended: that process's agent waited for the others to finish while the master's waited for it to join the
# restarted group, both until their timeouts (5 minutes), the export root left with its pending list only.
# One process stopped alone (SIGTERM) in the search, its agent and the other one looking at their processes
# every 5 s ('--monitor-interval', as on a loaded machine): the other process, whose run the stop broke,
# ended with status 0 as after a peer's error, and its agent took its part for finished and waited for the
# others to finish while the stopped one's restarted and waited for it to rejoin, both until their timeouts.
STOPPED = {"KILL_AFTER_SAVES": 1, "KILL_SIGNAL": "SIGTERM"}


@pytest.mark.parametrize("kill, said, pace", [
    ({"KILL_AFTER_SAVES": 1, "KILL_WHO": "child"}, [RESUMED], ()),
    ({"KILL_MASTER_AT_EXPORTS": 1}, ["Final training 'final_best' restored from the cache"], ()),
    (dict(STOPPED, KILL_WHO="master"),
     [RESUMED, "The training it was in left a checkpoint: rerunning the same command resumes from it.",
      "the process of rank 0 was stopped (its log file, "], ("--monitor-interval", 5)),
    (dict(STOPPED, KILL_WHO="child"), [RESUMED, "the process of rank 1 was stopped (its log file, "],
     ("--monitor-interval", 5)),
], ids=["child-killed-mid-run", "master-killed-at-its-exports", "master-stopped-mid-run", "child-stopped-mid-run"])
def test_a_group_restarted_across_two_agents_joins_and_resumes_to_the_uninterrupted_model(uninterrupted, tmp_path,
                                                                                           kill, said, pace):
    tmp_path.mkdir(exist_ok=True)
    # A join that fails waits out the join timeout: a minute, not the usual five.
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"), TARVELO_CACHE="1", TARVELO_DIST_TIMEOUT="60",
               TARVELO_DIST_STALL="120", **{k: str(v) for k, v in kill.items()})
    runs = torchrun(WORKER, tmp_path, "deep-dropout", CONFIG, env=env, agents=2,
                    launcher_args=("--max-restarts", 1, *pace))
    output = "".join(out + err for out, err in finish_all(runs, timeout=240))
    assert [run.returncode for run in runs] == [0, 0], output[-3000:]
    assert [output.count(line) for line in said] == [1] * len(said), output[-3000:]
    reports = [json.loads((tmp_path / f"rank{r}.json").read_text()) for r in (0, 1)]
    assert all(r["returned"] for r in reports), output[-3000:]
    same_files_and_weights(tmp_path, uninterrupted / "out")
    same_export_root(tmp_path, uninterrupted / "out")


def test_the_master_lists_its_files_when_the_other_process_dies_mid_search_and_says_which(tmp_path):
    # The master fails at once in the collective its peer left; the launcher, looking every 2 s, stops it
    # while it lists its files.
    output = torchrun_job(tmp_path, tmp_path / "home", succeeds=False, launcher_args=("--monitor-interval", 2),
                          PEER_DIES_IN_TRAINING=1)
    exports = tmp_path / "exports"
    assert output.count("The files of this run are listed in") == 1, output[-3000:]
    assert re.search(r"Job \w+ was interrupted in [^\n]*, as the process of rank 1 died \(process \d+ ended without "
                     r"finishing its run: killed, or crashed\)", output), output[-3000:]
    manifest = json.loads((exports / "manifest.json").read_text())
    assert manifest["complete"] is False
    assert {f["file"] for f in manifest["files"]} == {"ref_model.pth", "ref_model.pkl"}
    assert not (exports / ".manifest.pending.json").exists()
