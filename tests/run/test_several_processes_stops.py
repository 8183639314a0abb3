"""How a data-parallel run under torchrun ends when one of its processes does not go on: a stop (the
launcher's SIGTERM) reaches the master while it waits for another process in a collective, a process
stopped (SIGSTOP) ends the master through the heartbeat, and a process that dies is named. However the
master ends, it lists the files it wrote in its manifest. The other processes' runs end only once the
master's has, and what they do after it stops nothing of the master's. The worker is
interrupting_worker.py.

The verdicts rest on events, not on how soon a busy machine gets there: the limits (the collective
timeout, the heartbeat's stall limit) are far above what a loaded machine takes, or lowered by the
worker only once the process they are to find silent is stopped."""
import json
import os
import re
import signal
import subprocess
import time

from shared_helpers import finish, kill_stopped, torchrun

HERE = os.path.dirname(__file__)
WORKER = os.path.join(HERE, "interrupting_worker.py")


def state(pid):
    """The state letter of process `pid` ("Z": ended, its status not yet collected), or None when gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0]
    except OSError:
        return None


def ended(pid):
    return state(pid) in (None, "Z", "X")


def start(out, model="deep", **faults):
    """The model's compression (job_worker.py's, the deep one by default) under torchrun in two processes,
    with `faults` (interrupting_worker.py's variables); the console goes to out/console.txt."""
    out.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, TARVELO_HOME=str(out / "home"), TARVELO_DIST_TIMEOUT="600", TARVELO_DIST_STALL="120",
               **{k: str(v) for k, v in faults.items()})
    env.pop("TARVELO_CACHE", None)
    console = open(out / "console.txt", "w")
    return torchrun(WORKER, out, model, env=env, stdout=console, stderr=subprocess.STDOUT)


def wait_until(condition, seconds):
    deadline = time.time() + seconds
    while not condition() and time.time() < deadline:
        time.sleep(0.05)
    return condition()


def end(run, out):
    """Ends whatever is left of the run (a stopped or hanging process included); the console."""
    for rank in (0, 1):
        kill_stopped(out / f"pid{rank}")
    try:
        os.killpg(run.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    run.wait()
    return (out / "console.txt").read_text()


def master_waiting_in_the_search(out):
    """Once the master is past its reference's files and in the first training of the search, where the
    other process does not follow: the master's pid."""
    exports = out / "exports"
    assert wait_until(lambda: (exports / "ref_model.pkl").exists() and (out / "pid1").exists(), 240), \
        (out / "console.txt").read_text()[-3000:]
    assert wait_until(lambda: "Step 1 of" in (out / "console.txt").read_text(), 120)
    time.sleep(2)  # its first batch: the master now waits for the other process
    return int((out / "pid0").read_text())


def files_listed(out):
    exports = out / "exports"
    manifest = json.loads((exports / "manifest.json").read_text())
    assert manifest["complete"] is False
    assert {f["file"] for f in manifest["files"]} == {"ref_model.pth", "ref_model.pkl"}
    assert not (exports / ".manifest.pending.json").exists()


def test_the_launchers_sigterm_reaches_the_master_waiting_in_a_collective_which_lists_its_files(tmp_path):
    # The other process takes no SIGTERM and never comes to the averaging the master waits in: the master
    # takes the launcher's stop there within a second, not at the collective timeout (10 minutes; the
    # bound below leaves a loaded machine time to list the files and end the process).
    run = start(tmp_path, PEER_HANGS_IN_TRAINING=1)
    try:
        master = master_waiting_in_the_search(tmp_path)
        run.send_signal(signal.SIGTERM)
        assert wait_until(lambda: ended(master), 180), "the master did not take the SIGTERM"
    finally:
        output = end(run, tmp_path)
    files_listed(tmp_path)
    assert output.count("was interrupted in") == 1 and "Ooops" not in output, output[-3000:]


def test_a_master_ended_by_the_heartbeat_lists_its_files_and_says_which_process_stopped(tmp_path):
    # The run's stall limit is the default; the master lowers its own to 5 s once the other process is
    # stopped, so no busy stretch of the run before can pass for a stall (the collective timeout: 10 minutes).
    run = start(tmp_path, PEER_STOPS_IN_TRAINING=1, STOPPED_STALL=5)
    try:
        master = master_waiting_in_the_search(tmp_path)
        assert wait_until(lambda: ended(master), 180), "the heartbeat did not end the master"
    finally:
        output = end(run, tmp_path)
    files_listed(tmp_path)
    assert "Data-parallel run stopped: the process of rank 1 has shown no sign of life" in output, output[-3000:]
    assert re.search(r"Job \w+ was interrupted in [^\n]*, as the process of rank 1 has shown no sign of life for \d+ s "
                     r"\(stopped, hung or killed\)\. ", output), output[-3000:]


def test_the_launchers_sigterm_reaches_a_process_waiting_to_join_for_a_master_whose_script_failed(tmp_path):
    # The master's script fails before its Job while the other process waits in its Job for it to join:
    # torchrun's SIGTERM ended that process only 30 s later, by SIGKILL, which torchrun says it does.
    run = start(tmp_path, model="tiny", MASTER_FAILS_BEFORE_JOB=1)
    try:
        status = run.wait(timeout=240)
    finally:
        output = end(run, tmp_path)
    assert status != 0 and "the caller's script failed before its Job" in output, output[-3000:]
    assert "forcefully exiting" not in output, output[-3000:]
    (log,) = [p for p in (tmp_path / "home" / "logs").iterdir()]  # the master's script made no Job
    assert re.search(r"Job \w+ was interrupted in [^\n]*HorovodManager\.initialize", log.read_text()), log.read_text()


def test_a_process_that_cannot_join_says_after_how_long_and_ends_so_that_torchrun_ends_the_run(tmp_path):
    # The master comes to its Job only once the other has ended, past that one's 3 s to join: that one
    # said so and returned None, and torchrun took its status 0 for a finished process while the master
    # went on to wait for it.
    out = tmp_path
    out.mkdir(exist_ok=True)
    env = dict(os.environ, TARVELO_HOME=str(out / "home"), TARVELO_DIST_TIMEOUT="3", MASTER_AFTER_PEER_ENDS="1")
    env.pop("TARVELO_CACHE", None)
    run = torchrun(WORKER, out, "tiny", env=env)
    stdout, stderr = finish(run, timeout=120)
    output = stdout + stderr
    assert run.returncode != 0, output[-3000:]
    said = re.findall(r"The 2 processes of the run \(WORLD_SIZE\) did not all join at \S+ within 3 s "
                      r"\(TARVELO_DIST_TIMEOUT\): start every process, RANK 0 to 1, or start them with torchrun "
                      r"\(the runtime said: [^\n]+\)$", output, re.M)
    assert len(said) == 1 and "GLHF" not in said[0] and ".cpp:" not in said[0], output[-3000:]
    assert re.search(r"exitcode\s*: 1 ", output), output[-3000:]  # the one that could not join, in torchrun's report
    assert not (out / "rank0.json").exists() and not (out / "rank1.json").exists()


def test_a_peers_run_ends_once_the_masters_files_are_written_and_its_end_then_stops_nothing(tmp_path):
    # The master lingers at its optimized model's files until the other process has returned from its run
    # (it did, before the master's manifest was written) or waits for the master's. That process ends
    # without saying so once its run has returned; the master's own work after its run outlasts the stall
    # limit (lowered to half a second once its run returned), and the heartbeat, which still beats, stops
    # nothing of it.
    run = start(tmp_path, model="tiny", MASTER_HOLDS_EXPORTS=1, PEER_EXITS_AFTER_RUN=1)
    try:
        status = run.wait(timeout=300)
    finally:
        output = end(run, tmp_path)
    assert status == 0, output[-3000:]
    peer = json.loads((tmp_path / "rank1.json").read_text())
    assert peer["returned"] and peer["masters_manifest"], output[-3000:]
    assert json.loads((tmp_path / "exports" / "manifest.json").read_text())["complete"] is True
    assert (tmp_path / "after-run").exists()
    assert "no sign of life" not in output and "Data-parallel run stopped" not in output, output[-3000:]


def test_a_master_whose_run_fails_at_its_exit_stage_ends_the_others_with_its_result_and_one_line(tmp_path):
    # The master's run stops at its exit stage, its optimized model's files written (the caller's module
    # changed on the master alone): the other process returned its model all the same, as if the run had
    # gone through. It waits for the master's run now and returns what the master returns, naming it.
    run = start(tmp_path, model="tiny", MASTER_FAILS_AT_EXPORTS=1)
    try:
        status = run.wait(timeout=300)
    finally:
        output = end(run, tmp_path)
    assert status == 0, output[-3000:]  # each script ends as after any failed run
    reports = [json.loads((tmp_path / f"rank{r}.json").read_text()) for r in (0, 1)]
    assert [r["returned"] for r in reports] == [False, False], output[-3000:]
    changed = "The run stopped: your model's parameter '0.weight' changed while the run worked on its own copy"
    assert output.count(changed) == 1, output[-3000:]
    found = re.findall(r"^Another process of the run stopped while this one waited for it at the end of the run, for "
                       r"the master's files: the process of rank 0 ended its run first \(its log file, (\S+\.elog), "
                       r"says why\)$", output, re.M)
    assert len(found) == 1 and changed in open(found[0]).read(), output[-3000:]
    assert "Ooops" not in output and "Traceback" not in output, output[-3000:]
