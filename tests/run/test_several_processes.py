"""A whole Job run data-parallel under torchrun: every process ends with the model, the master alone
writes the exports and the manifest, and every process leaves the caller's module as it was handed over;
run again on its cache, every process restores every step and the master writes the same model files."""
import json
import os
import re

import numpy as np
import pytest

from run_helpers import SLOW_LISTING, Restless, tiny_cnn, with_trained_statistics
from shared_helpers import finish, torchrun

WORKER = os.path.join(os.path.dirname(__file__), "job_worker.py")


def run_worker(out, home, model, extra=None, timeout=300, master_port=None, rank1=None, cache=False,
               timing_by_size=False):
    """Runs job_worker.py with `model` in two processes: (each process's report, the console). `rank1`:
    what the process of rank 1 alone is handed (job_worker.py's RANK1_ variables, without the prefix);
    `timing_by_size`: each model timed by its size."""
    # A collective waits long on a busy machine; a process that stops is caught by the heartbeat.
    env = dict(os.environ, TARVELO_HOME=str(home), TARVELO_DIST_TIMEOUT="300", TARVELO_DIST_STALL="120",
               **{f"RANK1_{k}": v if isinstance(v, str) else json.dumps(v) for k, v in (rank1 or {}).items()})
    env.pop("TARVELO_CACHE", None)
    if cache:
        env["TARVELO_CACHE"] = "1"
    if timing_by_size:
        env["TIMING_BY_SIZE"] = "1"
    run = torchrun(WORKER, out, model, *([json.dumps(extra)] if extra is not None else []), env=env,
                   master_port=master_port)
    stdout, stderr = finish(run, timeout=timeout)
    assert run.returncode == 0, stdout[-3000:] + stderr[-3000:]
    return [json.loads((out / f"rank{r}.json").read_text()) for r in (0, 1)], stdout + stderr


@pytest.fixture(scope="module")
def job_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("out")
    home = tmp_path_factory.mktemp("home")
    reports, output = run_worker(out, home, "frozen-bn", timeout=600)
    return out, reports, output


def test_every_process_returns_the_same_model(job_run):
    out, (master, child), output = job_run
    assert (master["role"], child["role"]) == ("master", "child")
    assert master["returned"] and child["returned"], output[-3000:]
    weights = [dict(np.load(out / f"rank{r}.npz")) for r in (0, 1)]
    assert weights[0].keys() == weights[1].keys()
    assert all(np.array_equal(weights[0][k], weights[1][k]) for k in weights[0])
    assert "Ooops" not in output
    # The batch norm held in evaluation mode kept its statistics through every process's fine-tunings.
    reference = with_trained_statistics(tiny_cnn())[1]
    for name in ("running_mean", "running_var"):
        assert np.array_equal(weights[0][f"1.{name}"], getattr(reference, name).numpy()), name


def test_only_the_master_writes_the_exports_and_the_manifest(job_run):
    out, (master, child), _ = job_run
    assert child["saved"] == []
    assert {"ref_model.onnx", "ref_model.pkl", "opt_model.onnx", "opt_model.pkl"} <= set(master["saved"])
    files = set(os.listdir(out / "exports"))
    assert set(master["saved"]) | {"manifest.json"} == files
    manifest = json.loads((out / "exports" / "manifest.json").read_text())
    assert manifest["complete"] is True


def test_the_run_is_announced_once_by_the_master(job_run):
    _, _, output = job_run
    (job_id,) = re.findall(r"Starting job with ID: (\w+)", output)
    assert re.findall(r"\| Job (\w+) ", output) == [job_id]
    for line in ("--> Initializing torch.distributed <--", "Args:", "Tarvelo Caching disabled",
                 "Entering compression optimization mode"):
        assert output.count(line) == 1, line


def test_no_process_changes_the_callers_module_whatever_its_forward_changes_in_place(tmp_path):
    # The master alone evaluates: were the caller's module run, each process would leave it changed
    # otherwise. Each runs its own copy.
    reports, output = run_worker(tmp_path, tmp_path / "home", "restless")
    assert [r["returned"] for r in reports] == [True, True], output[-3000:]
    assert [r["kept"] for r in reports] == [Restless(8).kept()] * 2


# A configuration value, a wholly frozen model found by the loop probe, a schedule shorter than a training,
# a module the model's class holds (each process's copy would share it), and the launcher's port 0
# (torchrun hands '--master-port 0' on to its processes), refused as the processes join the run.
@pytest.mark.parametrize("model, extra, master_port, refusal", [
    ("tiny", {"optimization": "latency", "bspu": {"steps": 2**70}}, None,
     "'bspu.steps' is 1180591620717411303424: expected an integer from 1 to 20"),
    ("frozen", {}, None, "The model has no trainable parameters"),
    # each process steps the schedule at the batches of its shard: 2 of the 3 batches of 16
    ("tiny", {"full_trainer": {"epochs": 1, "scheduler": {"name": "OneCycleLR", "max_lr": 0.1, "total_steps": 1,
                                                          "interval": "iteration"}}}, None,
     "the training steps it 2 times (1 epoch of 2 batches, stepped after every batch)"),
    ("tiny", None, 0, "MASTER_PORT is 0, a port the processes cannot meet on"),
    ("class-norm", {}, None, "The model's root module (ClassNorm) reaches the module 'norm' (BatchNorm2d) through its "
                             "class: ClassNorm.norm is shared by every instance of the class"),
    # checked by the master alone, which alone writes there: the other process refuses with it instead of
    # waiting for it in the next collective (it failed there once the master had ended)
    ("tiny", {"export": {"format": "native", "kwargs": {"root_path": "/dev/null/exports"}}}, None,
     "The export 'root_path' '/dev/null/exports' cannot be written to"),
    # weighed in each process against its share of the machine, before a batch of that size is made
    ("tiny", {"profiler_batch_size": 2**31 - 1}, None,
     "'profiler_batch_size' is 2147483647: the measurements' batch of that many made-up samples needs up to about "),
], ids=["config-value", "frozen-model", "schedule-shorter-than-a-shard's-training", "master-port-0",
        "module-its-class-holds", "export-root-the-master-cannot-write", "a-batch-beyond-the-memory"])
def test_a_refusal_every_process_makes_before_any_work_is_said_once(tmp_path, model, extra, master_port, refusal):
    reports, output = run_worker(tmp_path, tmp_path / "home", model, extra, master_port=master_port)
    said_once_and_nothing_written(tmp_path, reports, output, refusal)


# Another process's settings would be dropped for the master's, or make a collective that no longer pairs
# up (a crash half-way); another training split, collectives in other numbers (a wait until the timeout);
# another model, a sharing of the master's weights that cannot pair up; another batch size, other weights
# (the batch counts agree); the cache on in one process alone, collectives of its own (gloo's abort);
# another stall limit, a live peer taken for a silent one.
@pytest.mark.parametrize("rank1, refusal", [
    ({"CONFIG": {"delta": 7, "seed": 3}},
     "The processes of the run were handed different configurations, refused before any work: 'delta': 40.0 on "
     "the master (rank 0), 7 on rank 1; 'seed': not set on the master (rank 0), 3 on rank 1. Give every process "
     "the same configuration"),
    # refused on rank 1 alone as it completes its settings, before it joins the run: the master waited for
    # it until the collective timeout
    ({"CONFIG": {"delta": -3}},
     "The process of rank 1 refused the configuration it was handed, unlike the others: 'delta' is -3: expected "
     "a finite number >= 0. Give every process the same configuration"),
    ({"TRAIN_SAMPLES": 28},  # shards of 2 batches on the master, 1 on rank 1
     "The processes of the run were handed different data, refused before any work: the 'train' split: 48 samples "
     "in 3 batches on the master (rank 0), 28 samples in 2 batches on rank 1. Every process must build the same "
     "data splits"),
    ({"MODEL": "one-more-block"},  # the master's next parameter is its Linear's weight
     "The processes of the run were handed different models, refused before any work: the first of the model's "
     "parameters and buffers that differs is number 7: parameter '7.weight' (2, 8) float32 on the master (rank 0), "
     "parameter '5.weight' (8, 8, 3, 3) float32 on rank 1. Give every process the same model"),
    # the averaging of the gradients would pair up gradients of other sizes (the runtime's abort)
    ({"MODEL": "frozen-first-layer"},
     "The processes of the run were handed different models, refused before any work: the first of the model's "
     "parameters and buffers that differs is number 1: parameter '0.weight' (8, 1, 3, 3) float32 trained "
     "(requires_grad=True) on the master (rank 0), parameter '0.weight' (8, 1, 3, 3) float32 frozen "
     "(requires_grad=False) on rank 1. Give every process the same model: every process of a torchrun run builds "
     "it with the same code, and freezes the same parameters (requires_grad_(False)) in every process"),
    # the same weights computing otherwise: rank 1's gradients would be averaged into a model no run gives
    *[({"MODEL": model},
       "The processes of the run compute otherwise from the same weights and batch, refused before any work: on "
       "the first batch of the 'train' split, rank 1 computes output 0 otherwise than the master (rank 0): by up to ")
      for model in ("hooked", "gelu")],
    ({"BATCH_SIZE": 17},  # 3 batches of 48 samples, as 16 makes
     "The processes of the run were handed different configurations, refused before any work: TorchFramework's "
     "batch_size: 16 on the master (rank 0), 17 on rank 1. Give every process the same configuration"),
    ({"ENV": {"TARVELO_CACHE": "1"}},
     "The processes of the run were handed different environment variables, refused before any work: "
     "TARVELO_CACHE: not set (the cache off) on the master (rank 0), '1' (the cache on) on rank 1. Set them alike "
     "for every process"),
    ({"ENV": {"TARVELO_DIST_STALL": "30.0"}},
     "The processes of the run were handed different environment variables, refused before any work: "
     "TARVELO_DIST_STALL: '120' on the master (rank 0), '30.0' on rank 1. Set them alike for every process"),
], ids=["another-delta", "a-delta-refused-on-one-process", "another-training-split", "one-more-block",
        "a-layer-frozen-on-one-process", "a-forward-hook-on-one-process", "gelu-for-relu-on-one-process",
        "another-batch-size", "the-cache-on-one-process", "another-stall-limit"])
def test_processes_handed_different_settings_or_data_are_refused_before_any_work(tmp_path, rank1, refusal):
    reports, output = run_worker(tmp_path, tmp_path / "home", "tiny", rank1=rank1)
    said_once_and_nothing_written(tmp_path, reports, output, refusal)


def test_processes_handed_other_weights_all_start_from_the_masters(job_run, tmp_path):
    """Rank 1's model drawn from another seed: every process returns the model of the run where all were built
    alike, and the caller's module on rank 1 keeps the weights it was handed."""
    out, _, _ = job_run
    reports, output = run_worker(tmp_path, tmp_path / "home", "frozen-bn", rank1={"MODEL": "other-weights"})
    assert [r["returned"] for r in reports] == [True, True], output[-3000:]
    assert [r["caller_kept"] for r in reports] == [True, True]
    alike = dict(np.load(out / "rank0.npz"))
    for rank in (0, 1):
        weights = dict(np.load(tmp_path / f"rank{rank}.npz"))
        assert weights.keys() == alike.keys() and all(np.array_equal(weights[k], alike[k]) for k in alike), rank
    assert output.count("The process of rank 1 was handed the model with other weights than the master's: every "
                        "process starts from the master's weights and buffers") == 1, output[-3000:]


def test_processes_that_differ_in_rounding_only_go_through_whatever_their_outputs_hold(tmp_path):
    """Rank 1 convolves with other kernels (oneDNN's off, as on a machine with another CPU): its logits differ
    by rounding, and the integers the model makes of its features flip here and there (tens of its 8192 on
    the probe batch). The run goes through, to one model on both processes."""
    reports, output = run_worker(tmp_path, tmp_path / "home", "integers", rank1={"MKLDNN": "0"})
    assert [r["returned"] for r in reports] == [True, True], output[-3000:]
    assert "compute otherwise" not in output
    weights = [dict(np.load(tmp_path / f"rank{r}.npz")) for r in (0, 1)]
    assert weights[0].keys() == weights[1].keys()
    assert all(np.array_equal(weights[0][k], weights[1][k]) for k in weights[0])


def test_a_step_the_master_alone_finds_in_its_cache_is_computed_afresh_on_every_process(tmp_path):
    """Rank 1 reads the cache of another home, where nothing is written: run again, each step the master
    restores is computed on every process (rank 1 trained it alone, and gloo aborted it), to the model
    of the first run."""
    rank1 = {"ENV": {"TARVELO_HOME": str(tmp_path / "home-of-rank-1")}}
    runs = {}
    for name in ("first", "again"):
        (tmp_path / name).mkdir()
        runs[name] = run_worker(tmp_path / name, tmp_path / "home", "tiny", rank1=rank1, cache=True)
    reports, output = runs["again"]
    assert [r["returned"] for r in reports] == [True, True], output[-3000:]
    steps = [[found for name, found in r["lookups"] if name != "timed decision"] for r in reports]
    assert any(steps[0]) and not any(steps[1]), steps
    said = re.findall(r"(?:A step of the '\w+' search|A timed decision) is in the cache of the master \(rank 0\) but "
                      r"not in that of rank 1 \(each process reads the cache under its own TARVELO_HOME", output)
    assert len(said) == 1, output[-3000:]  # once a run, each step's in the log file
    first = dict(np.load(tmp_path / "first" / "rank0.npz"))
    for rank in (0, 1):
        weights = dict(np.load(tmp_path / "again" / f"rank{rank}.npz"))
        assert all(np.array_equal(weights[k], first[k]) for k in first), rank


def said_once_and_nothing_written(tmp_path, reports, output, refusal):
    assert [r["returned"] for r in reports] == [False, False] and [r["saved"] for r in reports] == [[], []]
    assert not (tmp_path / "exports").exists()
    # on the console once, by the master, as the opening lines; each process's log file keeps it
    assert output.count(refusal) == 1 and "Ooops" not in output, output
    # the other process announced no job, so it announces no end either
    assert len(re.findall(r"Job with ID \w+ finished", output)) == 1, output
    logs = list((tmp_path / "home" / "logs").iterdir())
    assert len(logs) == 2 and all(refusal in log.read_text() for log in logs)


def test_the_readmes_torchrun_example_refuses_port_0_in_one_line_by_the_master(tmp_path):
    # The example joins the run itself (framework.initialize), outside a Job: each process printed a traceback.
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "prune_digits.py")
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"))
    run = torchrun(example, "--workdir", tmp_path / "work", env=env, master_port=0)
    stdout, stderr = finish(run, timeout=120)
    output = stdout + stderr
    refusal = "MASTER_PORT is 0, a port the processes cannot meet on"
    assert output.count(refusal) == 1 and "Traceback" not in output, output[-3000:]
    logs = list((tmp_path / "home" / "logs").iterdir())
    assert len(logs) == 2 and all(refusal in log.read_text() for log in logs)
    assert not (tmp_path / "work").exists()


def test_a_rerun_on_the_cache_restores_every_step_on_every_process_and_writes_the_same_model_files(tmp_path):
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"), TARVELO_CACHE="1", TARVELO_DIST_TIMEOUT="300",
               TARVELO_DIST_STALL="120")
    runs = {}
    for name in ("first", "again"):
        out = tmp_path / name
        out.mkdir()
        run = torchrun(WORKER, out, "deep", env=env)
        stdout, stderr = finish(run, timeout=600)
        assert run.returncode == 0, stdout[-3000:] + stderr[-3000:]
        runs[name] = out, [json.loads((out / f"rank{r}.json").read_text()) for r in (0, 1)]
    (first, first_reports), (again, again_reports) = runs["first"], runs["again"]
    assert not any(found for report in first_reports for _, found in report["lookups"])
    # The child reads the entries the master wrote, under the same keys.
    for report in again_reports:
        steps = [found for name, found in report["lookups"] if name != "timed decision"]
        assert steps and all(steps), report["lookups"]
    for name in ("opt_model.pkl", "second_best_model.pkl"):
        assert (again / "exports" / name).read_bytes() == (first / "exports" / name).read_bytes(), name


def test_a_sample_failing_in_one_process_is_named_in_one_line_with_the_split(tmp_path):
    reports, output = run_worker(tmp_path, tmp_path / "home", "corrupt")
    assert [r["returned"] for r in reports] == [False, False]
    # the split as the caller named it, not the process's shard of it
    assert re.search(r"stopped at batch \d+ of epoch \d+: the 'train' split failed to give that batch: "
                     r"RuntimeError: corrupt sample \d+\. Check", output), output[-3000:]
    assert "Ooops" not in output and "Traceback" not in output
    # the master, left waiting in a collective, blames not its own batch but the process that stopped
    assert "Check what that batch holds" not in output, output[-3000:]
    assert re.search(r"Another process of the run stopped while this one waited for it in the averaging of the "
                     r"(gradients|losses): the process of rank 1 ended its run first \(its log file, \S+\.elog, says "
                     r"why\)", output), output[-3000:]


def test_a_refusal_one_process_alone_makes_is_named_by_the_master_with_that_processs_log_file(tmp_path):
    # Only the process of rank 1 finds its metric under another key than 'eval_key'; its line goes to its
    # log file, and the master, left waiting for it, names it and that file, not the runtime's socket text.
    reports, output = run_worker(tmp_path, tmp_path / "home", "tiny", rank1={"METRIC_KEY": "acc"})
    assert [r["returned"] for r in reports] == [False, False], output[-3000:]
    found = re.findall(r"Another process of the run stopped while this one waited for it in [^:\n]+: the process of "
                       r"rank 1 ended its run first \(its log file, (\S+\.elog), says why\)$", output, re.M)
    assert len(found) == 1, output[-3000:]
    assert "the evaluation function returned the keys ['acc']" in open(found[0]).read()
    for noise in ("GLHF", "typically caused", "Connection closed", "pair.cc", "Ooops"):
        assert noise not in output, (noise, output[-3000:])


def test_a_stream_as_the_training_split_trains_whole_in_every_process(tmp_path):
    """A DataLoader over an IterableDataset takes no sampler that would share it out: every process trains
    on what the stream yields in it (all of it here), said once, and returns the same model."""
    reports, output = run_worker(tmp_path, tmp_path / "home", "stream")
    assert [r["returned"] for r in reports] == [True, True], output[-3000:]
    weights = [dict(np.load(tmp_path / f"rank{r}.npz")) for r in (0, 1)]
    assert all(np.array_equal(weights[0][k], weights[1][k]) for k in weights[0])
    assert output.count("The training split is a stream (an IterableDataset), which the engine cannot share out "
                        "between the 2 processes") == 1, output[-3000:]


def test_an_eval_func_failing_on_the_master_ends_every_process_with_one_line(tmp_path):
    reports, output = run_worker(tmp_path, tmp_path / "home", "failing-eval")
    assert [r["returned"] for r in reports] == [False, False]
    said = ("The evaluation function failing_on_a_candidate failed on 'Candidate' and the 'test' split: RuntimeError: "
            "eval boom on the master")
    # the master's line, and the other process's naming the master's
    assert output.count(said) == 2 and f"The evaluation failed on the master process: {said}" in output, output[-3000:]
    assert "Ooops" not in output and "Traceback" not in output


def test_the_callers_loop_raising_in_one_process_ends_every_process_with_the_manifest_written(tmp_path):
    reports, output = run_worker(tmp_path, tmp_path / "home", "failing-loop")
    assert [r["returned"] for r in reports] == [False, False]
    said = ("'external_training_loop' raised at its 2nd call (timing one epoch of the model 'Pruned Model'): "
            "RuntimeError: loop boom in the second process")
    assert output.count(said) == 1, output[-3000:]
    # the master, left waiting for it, names the process that stopped and ends its run as any failure
    assert "Another process of the run stopped while this one waited for it" in output, output[-3000:]
    assert "Ooops" not in output and "Traceback" not in output
    manifest = json.loads((tmp_path / "exports" / "manifest.json").read_text())
    assert manifest["complete"] is False and {f["file"] for f in manifest["files"]} == {"ref_model.onnx",
                                                                                        "ref_model.pkl"}


def test_every_process_takes_the_verdict_of_a_network_judged_before_and_trains_it_no_more(tmp_path):
    # On a grid of 16 the twelve channels of "deep" keep 8 at ratios 0.2 to 0.5; 8 fall below the target.
    extra = {"optimization": "latency", "vector_width": 16, "bspu": {"steps": 3, "latency_runtime": None}}
    reports, output = run_worker(tmp_path, tmp_path / "home", "deep", extra)
    assert [r["returned"] for r in reports] == [True, True], output[-3000:]
    weights = [dict(np.load(tmp_path / f"rank{r}.npz")) for r in (0, 1)]
    assert all(np.array_equal(weights[0][k], weights[1][k]) for k in weights[0])
    said = re.findall(r"^(Step \d+|Candidate at ratio [\d.]+: .*|No candidate .*?:)", output, re.M)
    assert [re.sub(r"(ratio [\d.]+: the same network as step 1).*", r"\1", line) for line in said] == [
        "Step 1", "Candidate at ratio 0.30: the same network as step 1",
        "Candidate at ratio 0.20: the same network as step 1", "No candidate of the bspu search was kept:"]


def test_a_timed_latency_search_estimates_and_times_alike_on_every_process(tmp_path):
    # The estimate builds the first candidate and times it against the reference on every process (the
    # master alone measures, each process takes its figures): both take one path, the lines said once.
    # A model's time is its size: timed by the clock, a busy machine found no candidate measurably faster.
    extra = {"optimization": "latency", "vector_width": 16, "bspu": {"steps": 3},
             "export": {"format": "onnx", "kwargs": {"root_path": str(tmp_path / "exports")}}}  # timed in onnxruntime
    reports, output = run_worker(tmp_path, tmp_path / "home", "deep", extra, timing_by_size=True)
    assert [r["returned"] for r in reports] == [True, True], output[-3000:]
    master, child = reports
    assert master["timings"] > 0 and child["timings"] == 0
    weights = [dict(np.load(tmp_path / f"rank{r}.npz")) for r in (0, 1)]
    assert all(np.array_equal(weights[0][k], weights[1][k]) for k in weights[0])
    (table,) = re.findall(r"Estimated steps \|\s+([^|]+?) \|", output)
    usual = table.split(",")[0]
    steps = re.findall(r"^Step (\d+)(?: of an estimated|, past the estimated) (\d+)", output, re.M)
    assert steps and [int(s) for s, _ in steps] == list(range(1, len(steps) + 1)), output[-3000:]
    assert {estimated for _, estimated in steps} == {usual}
    assert "Latency onnxruntime" in output and "Ooops" not in output


def launcher_state(pid):
    """The state letter of the main thread of process `pid` ("R" running, "S" asleep...); None once it
    has ended."""
    try:
        with open(f"/proc/{pid}/task/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0]
    except OSError:
        return None


def test_ctrl_c_twice_to_the_launcher_ends_every_process_with_the_manifest_written_and_one_line(tmp_path):
    # A second signal while torchrun passes the first Ctrl-C on makes it send SIGTERM to each process
    # still running: each ends through its report all the same, and the master lists what it wrote.
    import signal
    import subprocess
    import time

    worker = tmp_path / "slow_listing_worker.py"  # the master stops for a second at least
    worker.write_text(SLOW_LISTING + f"import runpy, sys\nsys.argv[0] = {WORKER!r}\n"
                      f"runpy.run_path({WORKER!r}, run_name='__main__')\n")
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"), TARVELO_DIST_TIMEOUT="300", TARVELO_DIST_STALL="120")
    env.pop("TARVELO_CACHE", None)
    run = torchrun(worker, tmp_path, "deep", env=env, stderr=subprocess.STDOUT)
    seen = []

    def read_until(text, count=1):
        while sum(text in line for line in seen) < count:
            line = run.stdout.readline()
            assert line, f"{text!r} never came:\n" + "".join(seen)[-3000:]
            seen.append(line)

    try:
        read_until("Step 1 of")
        run.send_signal(signal.SIGINT)
        read_until("closing signal SIGINT", count=2)  # passed on to both processes
        # A signal while the launcher still logs is lost in its logging: the second goes once it sleeps
        # in its wait for the processes, its main thread seen asleep twice in a row (a wait for the
        # interpreter's lock is shorter), which no fixed time tells on a busy machine.
        asleep, deadline = 0, time.monotonic() + 60
        while asleep < 2 and launcher_state(run.pid) not in (None, "Z") and time.monotonic() < deadline:
            asleep = asleep + 1 if launcher_state(run.pid) == "S" else 0
            time.sleep(0.02)
        run.send_signal(signal.SIGINT)
        rest, _ = finish(run, timeout=120)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
    output = "".join(seen) + rest
    assert "closing signal SIGTERM" in output, output[-3000:]
    assert output.count("was interrupted") == 1, output[-3000:]
    exports = tmp_path / "exports"
    manifest = json.loads((exports / "manifest.json").read_text())
    assert manifest["complete"] is False and manifest["files"]
    assert not (exports / ".manifest.pending.json").exists()
    # the other process says it in its log file
    logs = list((tmp_path / "home" / "logs").iterdir())
    assert len(logs) == 2 and all("was interrupted" in log.read_text() for log in logs)
