"""job_worker.py under torchrun, with a fault set by the environment (the same arguments as job_worker.py):

- KILL_AFTER_SAVES=N, KILL_WHO=master|child: once the master has written its N-th training-loop
  checkpoint, SIGKILL the master (as a kill of the whole run reaches it first) or the other process;
  KILL_SIGNAL=SIGTERM|SIGINT sends that signal instead (a stop of that process alone);
- KILL_IN_FINAL_TRAINING=1: once the master has written a training-loop checkpoint of the final training,
  SIGKILL the other process, then the master (both workers killed, as by hand);
- UNUSABLE_CHECKPOINT_ON_RANK=r: that process cannot use a loop checkpoint it finds (its load raises);
- PEER_DIES_IN_TRAINING=1: the second process SIGKILLs itself in the first training of the search,
  while the master waits for it in the averaging of the gradients; the master's first listing of its
  files waits for the launcher's stop (up to 20 s), so that the stop lands in it;
- PEER_HANGS_IN_TRAINING=1: the second process ignores SIGTERM and, in the first training of the search,
  never comes to the averaging of the gradients, where the master waits for it;
- PEER_STOPS_IN_TRAINING=1: the second process stops itself (SIGSTOP) there instead, having written
  OUT/peer-stopped; the master then lowers its heartbeat's stall limit to STOPPED_STALL seconds (a clock
  of the test's own: the limit the run was started with holds until the other process is stopped);
- MASTER_HOLDS_EXPORTS=1: as the master comes to its optimized model's model file (its other files
  written), it waits until the other process has returned from its run (it wrote OUT/rank1.json) or
  waits for the master at the end of its run (it writes OUT/peer-waits as it begins that wait);
- KILL_MASTER_AT_EXPORTS=1: the same, and the master then SIGKILLs itself there;
- MASTER_FAILS_AT_EXPORTS=1: the same, and the caller's module then changes on the master (its first
  weight, as the caller's own code on the master alone could change it): its run stops at its exit stage;
- PEER_EXITS_AFTER_RUN=1: once its run has returned, the second process ends without saying so
  (os._exit); once its own run has returned, the master lowers its heartbeat's stall limit to half a
  second and goes on with work of its own until its heartbeat has looked at the silent process past
  that limit, then writes OUT/after-run;
- KILLED_AFTER_RUN=1: once its run has returned, the second process SIGKILLs itself;
- MASTER_FAILS_BEFORE_JOB=1: the master's script fails before its Job once the other process waits in
  its Job to join the run (it writes OUT/joining as it starts to), and writes the time to OUT/failed;
- MASTER_LATE=S: the master's script sleeps S seconds before its Job;
- MASTER_AFTER_PEER_ENDS=1: the master's script comes to its Job only once the other process has ended;
- TIMING_BY_SIZE=1: a model's latency is its count of weights in nanoseconds (a clock of the test's own:
  runs in different engine homes, which time afresh, take the same "latency" verdict however busy the
  machine is).
The faults that kill or fail act in the launcher's first attempt only: a group torchrun restarts
('--max-restarts', on one agent or several) runs plainly, with the master 2 s late to join (the other
process joins first).
"""
import os
import runpy
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(HERE, "job_worker.py")
sys.path.insert(0, HERE)

out, rank = sys.argv[1], os.environ["RANK"]
# An earlier attempt's pid file: torchrun counts a restart only on the agent whose process failed.
restarted = os.path.exists(os.path.join(out, f"pid{rank}"))
with open(os.path.join(out, f"pid{rank}"), "w") as f:
    f.write(str(os.getpid()))
if restarted:
    for fault in ("KILL_AFTER_SAVES", "KILL_IN_FINAL_TRAINING", "PEER_DIES_IN_TRAINING", "KILLED_AFTER_RUN",
                  "MASTER_FAILS_BEFORE_JOB", "KILL_MASTER_AT_EXPORTS"):
        os.environ.pop(fault, None)
    os.environ["MASTER_LATE"] = "2"


def running(pid):
    """Whether the process ``pid`` is there and has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] not in ("Z", "X")
    except OSError:
        return False


def lower_stall_limit(seconds):
    """This process's heartbeat takes ``seconds`` as its stall limit from now on. Its rounds come at the
    pace of the new limit first: a round of the old pace (every 5 s) would let the store's answers look
    older than the new limit."""
    import time

    from tarvelo_torch.distributed import joined_manager

    beat = joined_manager().heartbeat
    last, beat.interval = beat._last_round, min(0.1, seconds / 6)
    for _ in range(6000):
        if beat._last_round != last:
            break
        time.sleep(0.01)
    beat.stall = seconds
    return beat


if os.environ.get("MASTER_FAILS_BEFORE_JOB"):
    import time

    if rank == "0":
        while not os.path.exists(os.path.join(out, "joining")):
            time.sleep(0.05)
        time.sleep(0.5)  # the other process is in the runtime's wait for this one
        with open(os.path.join(out, "failed"), "w") as f:
            f.write(repr(time.time()))
        raise RuntimeError("the caller's script failed before its Job")
    import tarvelo_torch.distributed as distributed

    plain_join = distributed._join_in_slices

    def join(*args):
        open(os.path.join(out, "joining"), "w").close()
        return plain_join(*args)

    distributed._join_in_slices = join
if os.environ.get("MASTER_LATE") and rank == "0":
    import time

    time.sleep(float(os.environ["MASTER_LATE"]))
if os.environ.get("MASTER_AFTER_PEER_ENDS") and rank == "0":
    import time

    def peer_running():
        try:
            with open(os.path.join(out, "pid1")) as f:
                return running(int(f.read()))
        except (OSError, ValueError):
            return not os.path.exists(os.path.join(out, "pid1"))  # not started yet
    for _ in range(2400):
        if not peer_running():
            break
        time.sleep(0.05)

if os.environ.get("TIMING_BY_SIZE"):
    from run_helpers import timed_by_size
    from tarvelo_torch import TorchFramework

    TorchFramework.measure_latency = timed_by_size

saves = int(os.environ.get("KILL_AFTER_SAVES", "0"))
if saves and rank == "0":
    from tarvelo.core.loop.checkpoint import CheckpointManager

    plain_save, written = CheckpointManager.save, []

    def save(self, training_loop, path=None):
        done = plain_save(self, training_loop, path)
        if done:
            written.append(path)
            if len(written) == saves:
                victim = os.getpid() if os.environ.get("KILL_WHO", "master") == "master" else \
                    int(open(os.path.join(out, "pid1")).read())
                os.kill(victim, getattr(signal, os.environ.get("KILL_SIGNAL", "SIGKILL")))
        return done

    CheckpointManager.save = save

if os.environ.get("KILL_IN_FINAL_TRAINING") and rank == "0":
    import logging

    from tarvelo.core.loop.checkpoint import CheckpointManager

    class FinalTraining(logging.Handler):
        begun = False

        def emit(self, record):
            FinalTraining.begun = FinalTraining.begun or record.getMessage() == "Training best model to convergence"

    logging.getLogger("tarvelo.plans.plan").addHandler(FinalTraining(logging.DEBUG))
    plain_save = CheckpointManager.save

    def save(self, training_loop, path=None):
        done = plain_save(self, training_loop, path)
        if done and FinalTraining.begun:
            os.kill(int(open(os.path.join(out, "pid1")).read()), signal.SIGKILL)
            os.kill(os.getpid(), signal.SIGKILL)
        return done

    CheckpointManager.save = save

if os.environ.get("UNUSABLE_CHECKPOINT_ON_RANK") == rank:
    from tarvelo.core.loop.checkpoint import CheckpointManager

    plain_load = CheckpointManager.load

    def load(self, training_loop=None, path=None, raise_on_miss=False):
        if os.path.exists(path or self.get_file_path(training_loop)):
            raise KeyError("a checkpoint this process cannot use")
        return plain_load(self, training_loop, path, raise_on_miss)

    CheckpointManager.load = load

if os.environ.get("PEER_DIES_IN_TRAINING"):
    if rank == "0":
        import time

        import tarvelo.conductor as conductor

        plain_write, listings = conductor.write_export_manifest, []

        def write_export_manifest(root, job_id, models, state=None, complete=True):
            listings.append(complete)
            if len(listings) == 1 and not complete:
                for _ in range(400):
                    time.sleep(0.05)
            return plain_write(root, job_id, models, state, complete)

        conductor.write_export_manifest = write_export_manifest
    else:
        import tarvelo_torch.distributed as distributed
        from tarvelo.plans.plan import SearchBasedPlan

        plain_step = SearchBasedPlan.checkpoint_step

        def step(self, *args, **kwargs):
            distributed.average_gradients = lambda *_: os.kill(os.getpid(), signal.SIGKILL)
            return plain_step(self, *args, **kwargs)

        SearchBasedPlan.checkpoint_step = step

hangs, stops = os.environ.get("PEER_HANGS_IN_TRAINING"), os.environ.get("PEER_STOPS_IN_TRAINING")
if stops and rank == "0":
    import threading
    import time

    def once_the_peer_is_stopped():
        while not os.path.exists(os.path.join(out, "peer-stopped")):
            time.sleep(0.05)
        lower_stall_limit(float(os.environ["STOPPED_STALL"]))

    threading.Thread(target=once_the_peer_is_stopped, daemon=True).start()
if (hangs or stops) and rank == "1":
    import time

    import tarvelo_torch.distributed as distributed
    from tarvelo.plans.plan import SearchBasedPlan

    if hangs:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    plain_step = SearchBasedPlan.checkpoint_step

    def away(*_):
        if stops:
            open(os.path.join(out, "peer-stopped"), "w").close()
            os.kill(os.getpid(), signal.SIGSTOP)
        time.sleep(3600)

    def step(self, *args, **kwargs):
        distributed.average_gradients = away
        return plain_step(self, *args, **kwargs)

    SearchBasedPlan.checkpoint_step = step

kills_at_exports, fails_at_exports = os.environ.get("KILL_MASTER_AT_EXPORTS"), os.environ.get("MASTER_FAILS_AT_EXPORTS")
holds = kills_at_exports or fails_at_exports or os.environ.get("MASTER_HOLDS_EXPORTS")
if holds and rank == "0":
    import time

    from tarvelo_torch.framework import TorchFramework
    from tarvelo_torch.model import TorchModel

    plain_save_as, plain_watch, callers = TorchModel.save_as, TorchFramework.watch_model, []

    def watch_model(native_model):
        callers.append(native_model)
        return plain_watch(native_model)

    def save_as(self, fmt, **kwargs):
        if os.path.basename(kwargs.get("path", "")) == "opt_model.pkl":
            for _ in range(6000):
                if any(os.path.exists(os.path.join(out, name)) for name in ("rank1.json", "peer-waits")):
                    break
                time.sleep(0.05)
            if kills_at_exports:
                os.kill(os.getpid(), signal.SIGKILL)
            if fails_at_exports:
                import torch

                with torch.no_grad():
                    next(callers[-1].parameters()).add_(1.0)
        return plain_save_as(self, fmt, **kwargs)

    TorchFramework.watch_model, TorchModel.save_as = staticmethod(watch_model), save_as
if holds and rank == "1":
    from tarvelo_torch.distributed import TorchDistributedManager

    plain_wait = getattr(TorchDistributedManager, "wait_for_master", None)
    if plain_wait is not None:
        def wait_for_master(self):
            open(os.path.join(out, "peer-waits"), "w").close()
            return plain_wait(self)

        TorchDistributedManager.wait_for_master = wait_for_master

sys.argv[0] = WORKER
runpy.run_path(WORKER, run_name="__main__")

if os.environ.get("KILLED_AFTER_RUN") and rank == "1":
    os.kill(os.getpid(), signal.SIGKILL)
if os.environ.get("PEER_EXITS_AFTER_RUN"):
    if rank == "1":
        os._exit(0)
    import time

    # A clock of the test's own: the heartbeat's limit is lowered only now, and the wait lasts until the
    # heartbeat has made two rounds after the other process had been silent for longer than that limit
    # (it ended once its run returned, that is before its pid file's process is gone).
    beat = lower_stall_limit(0.5)
    pid = int(open(os.path.join(out, "pid1")).read())
    looks = 0
    while running(pid) and looks < 2400:
        looks += 1
        time.sleep(0.05)
    past_the_limit, rounds = time.monotonic() + beat.stall, 0
    while rounds < 2 and looks < 2400:
        looks += 1
        time.sleep(0.05)
        if beat._last_round > past_the_limit:
            rounds, past_the_limit = rounds + 1, beat._last_round
    if rounds == 2:
        open(os.path.join(out, "after-run"), "w").close()
