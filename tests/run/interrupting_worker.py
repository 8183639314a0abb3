"""job_worker.py under torchrun, with a fault set by the environment (the same arguments as job_worker.py):

- KILL_AFTER_SAVES=N, KILL_WHO=master|child: once the master has written its N-th training-loop
  checkpoint, SIGKILL the master (as a kill of the whole run reaches it first) or the other process;
- KILL_IN_FINAL_TRAINING=1: once the master has written a training-loop checkpoint of the final training,
  SIGKILL the other process, then the master (both workers killed, as by hand);
- UNUSABLE_CHECKPOINT_ON_RANK=r: that process cannot use a loop checkpoint it finds (its load raises);
- PEER_DIES_IN_TRAINING=1: the second process SIGKILLs itself in the first training of the search,
  while the master waits for it in the averaging of the gradients; the master's first listing of its
  files waits for the launcher's stop (up to 20 s), so that the stop lands in it;
- PEER_HANGS_IN_TRAINING=1: the second process ignores SIGTERM and, in the first training of the search,
  never comes to the averaging of the gradients, where the master waits for it;
- PEER_STOPS_IN_TRAINING=1: the second process stops itself (SIGSTOP) there instead;
- PEER_EXITS_AFTER_RUN=S: once its run has returned, the second process ends without saying so
  (os._exit), while the master goes on with work of its own for S seconds, then writes OUT/after-run;
- KILLED_AFTER_RUN=1: once its run has returned, the second process SIGKILLs itself;
- MASTER_FAILS_BEFORE_JOB=1: the master's script fails before its Job once the other process waits in
  its Job to join the run (it writes OUT/joining as it starts to), and writes the time to OUT/failed;
- MASTER_LATE=S: the master's script sleeps S seconds before its Job.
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
                  "MASTER_FAILS_BEFORE_JOB"):
        os.environ.pop(fault, None)
    os.environ["MASTER_LATE"] = "2"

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
                os.kill(victim, signal.SIGKILL)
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
if (hangs or stops) and rank == "1":
    import time

    import tarvelo_torch.distributed as distributed
    from tarvelo.plans.plan import SearchBasedPlan

    if hangs:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    plain_step = SearchBasedPlan.checkpoint_step

    def away(*_):
        if stops:
            os.kill(os.getpid(), signal.SIGSTOP)
        time.sleep(3600)

    def step(self, *args, **kwargs):
        distributed.average_gradients = away
        return plain_step(self, *args, **kwargs)

    SearchBasedPlan.checkpoint_step = step

sys.argv[0] = WORKER
runpy.run_path(WORKER, run_name="__main__")

if os.environ.get("KILLED_AFTER_RUN") and rank == "1":
    os.kill(os.getpid(), signal.SIGKILL)
after = os.environ.get("PEER_EXITS_AFTER_RUN")
if after:
    if rank == "1":
        os._exit(0)
    import time

    time.sleep(float(after))
    open(os.path.join(out, "after-run"), "w").close()
