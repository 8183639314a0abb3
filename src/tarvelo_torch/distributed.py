"""Data-parallel runs on ``torch.distributed``: the adaptor's multi-process manager.

Start every process of the run with ``torchrun`` (one machine or several); each runs the same script.
``TorchFramework.initialize`` then joins the run: rank 0 becomes the master, which alone evaluates,
writes cache files and exports; the training loops average their gradients over all processes and
each process trains on its own shard of the training split.

Every process beats a heartbeat through the run's rendezvous store. A process that sees a peer's
heartbeat stand still for ``TARVELO_DIST_STALL`` seconds (default 120; a stopped or hung process, while
the collective timeout is kept long for the master's evaluations) logs which rank stopped, stops its run
as Ctrl-C would (so that the master lists the files it wrote) and ends with exit status 1, so that the
launcher ends the run instead of every process waiting out the timeout. The process stays in the
data-parallel run for its life (torch's process group cannot be joined twice), and so does its
heartbeat; between two runs of a Job it stops nothing: the caller's own code after ``Job.run`` is never
interrupted for a peer that ended or stopped, and the next run, if any, stops at its start.

The run of every other process is over only once the master's is, its files and manifest written: each
waits for it at its exit stage (``wait_for_master``) and ends as the master's run did, so that a master
that dies at its exports fails the group (the launcher restarts it on every machine) rather than leave
the others' parts finished.

A process waits in a collective, and as it joins the run, in slices of a quarter of a second, so that a
stop (the launcher's SIGTERM, Ctrl-C) reaches it within that time whatever it waits for; a collective left unfinished that way
is never waited for again (the process ends without joining the runtime's thread that still waits in it).

The runtime's object broadcast pickles what it sends, as the whole runtime trusts its peers: run
only on a network where the rendezvous address is reachable by the run's own machines.
"""
import atexit
import contextlib
import ctypes
import datetime
import functools
import json
import logging
import math
import os
import pickle
import re
import signal
import socket
import threading
import time
import uuid

import torch
import torch.distributed

from tarvelo import logdesk
from tarvelo.framework.distributed import HorovodManager
from tarvelo.logdesk import getLogger
from tarvelo.texceptions import ConfigValueError, HorovodImportError, TUserError

from .export import _rtol_of
from .training import torch_device

__all__ = ["AveragedLoss", "Heartbeat", "LaunchSettings", "TorchDistributedManager", "from_master", "get_manager",
           "initialize_distributed", "joined_manager", "launch_settings", "launched", "shared_seed", "shares_console"]

logger = getLogger(__name__)

# Seconds a collective may wait for the other processes (a child waits in one while the master
# evaluates, so this must exceed the longest evaluation).
TIMEOUT_ENV = "TARVELO_DIST_TIMEOUT"
DEFAULT_TIMEOUT = 1800.0
# Seconds without a sign of life from a peer before a process gives up on the run.
STALL_ENV = "TARVELO_DIST_STALL"
DEFAULT_STALL = 120.0
# Seconds a process the heartbeat stopped has to list its files and report before it is ended outright.
STOP_GRACE = 10.0
# Seconds a process's word that its run ended may take through a slow store (said, and read back by one
# that finds that process gone), before it is given up: well within STOP_GRACE, which the word delays.
SAY_END_WITHIN = 3.0
# The most a process takes of another's text in `gather_texts` (a run's settings are a few kilobytes).
MAX_GATHERED_BYTES = 64 << 20


def _dist():
    try:
        import torch.distributed as dist
    except ImportError as error:  # a torch build without the distributed package
        raise HorovodImportError("torch.distributed cannot be imported: no data-parallel runtime") from error
    if not dist.is_available():
        raise HorovodImportError("this torch build has no torch.distributed: no data-parallel runtime")
    return dist


def _seconds(value, env, default, what):
    from_env = value is None and env in os.environ
    raw = value if value is not None else os.environ.get(env, default)
    try:
        seconds = float(raw)
    except (TypeError, ValueError):
        seconds = math.nan
    if not math.isfinite(seconds) or seconds <= 0:
        if from_env:
            raise ConfigValueError(f"{env} is {raw!r}: give the {what}, a positive number of seconds")
        raise ValueError(f"the {what} must be a positive number of seconds, got {raw!r}")
    return seconds


def _timeout_seconds(value):
    return _seconds(value, TIMEOUT_ENV, DEFAULT_TIMEOUT, "collective timeout")


def _end_process(message):
    """Logs ``message`` everywhere the logs go and ends the process at once: the main thread may be
    blocked inside a call that no exception or signal can reach."""
    logger.error(message)
    for handler in logging.getLogger().handlers:
        try:
            handler.flush()
        except Exception:  # a handler that cannot flush must not keep the process alive
            pass
    os._exit(1)


def _this_process():
    """This process as the other processes of its machine can find it: host, pid and start time."""
    return {"host": socket.gethostname(), "pid": os.getpid(), "started": _started(os.getpid())}


def _proc_stat(pid):
    """The fields of /proc/<pid>/stat after the process's name (its state first), or None."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode("ascii", "replace")
    except OSError:
        return None
    # The name in parentheses may hold spaces and parentheses itself: the fields follow the last ')'.
    return text.rpartition(")")[2].split()


def _started(pid):
    fields = _proc_stat(pid)
    return int(fields[19]) if fields and len(fields) > 19 and fields[19].isdigit() else None


def _process_state(info):
    """What became of the process ``info`` (``_this_process`` of a peer): "gone" (it ended, or only its
    exit status is left), "stopped" (suspended: SIGSTOP, a debugger), "running", or None where this machine
    cannot tell (another machine's process, a system without /proc)."""
    if not isinstance(info, dict) or info.get("host") != socket.gethostname() or not os.path.isdir("/proc/self"):
        return None
    pid = info.get("pid")
    if not isinstance(pid, int) or isinstance(pid, bool):
        return None
    fields = _proc_stat(pid)
    if fields is None:
        return "gone"
    started = info.get("started")
    if started is not None and len(fields) > 19 and fields[19] != str(started):
        return "gone"  # the pid was given to another process since
    state = fields[0] if fields else ""
    if state in ("Z", "X"):
        return "gone"
    return "stopped" if state in ("T", "t") else "running"


def _within(seconds, call, default=None):
    """``call()``, or ``default`` when it fails or has not answered within ``seconds`` (a store whose host
    is gone may not answer for as long as its timeout)."""
    answer = []

    def ask():
        try:
            answer.append(call())
        except Exception:  # the store is gone with the run: nothing to learn from it
            pass

    thread = threading.Thread(target=ask, name="tarvelo-store-question", daemon=True)
    thread.start()
    thread.join(seconds)
    return answer[0] if answer else default


class Heartbeat:
    """Beats for this process and watches the others through ``store`` (a key-value store every
    process reaches). A peer whose beat count has not moved for ``stall`` seconds, or a store that has
    not answered for that long, ends this process with a message naming the rank (``on_stall``; ``why``
    keeps what it found). A process that ends normally says so first, so its silence is not taken for a
    stall. Each process also says which process it is (host, pid), so that a peer of its machine can
    tell, when the run breaks, whether it died or is stopped (``processes``). It acts on a stall only
    while ``active`` is set (a run is under way): between runs it goes on beating, so that peers still
    in their run do not take this process for a stopped one, and a peer found silent then stops the next
    run as it begins."""

    def __init__(self, store, rank, size, stall, on_stall=_end_process):
        self.store, self.rank, self.size, self.stall = store, rank, size, stall
        self.interval = min(5.0, stall / 6)
        self.on_stall = on_stall
        self.why = None
        # Rank -> what that process said of itself (_this_process), once it has.
        self.processes = {}
        self._stop = threading.Event()
        self.active = threading.Event()
        self.active.set()
        now = time.monotonic()
        self._last_round = now
        self._seen = {peer: (-1, now) for peer in range(size) if peer != rank}

    def start(self):
        try:
            self.store.set(f"process/{self.rank}", json.dumps(_this_process()))
        except Exception as error:  # peers then cannot tell how this one ended: nothing more
            logger.debug("could not say which process this rank is: %s", error)
        for target in (self._beat, self._watch_store):
            threading.Thread(target=target, name=f"tarvelo-heartbeat-{target.__name__}", daemon=True).start()
        atexit.register(self.stop)
        return self

    def stop(self):
        if self._stop.is_set():
            return
        self._stop.set()
        try:
            self.store.add(f"done/{self.rank}", 1)
        except Exception:  # the store may be gone with the run
            pass

    def say_run(self, under_way, outcome=None):
        """Tells the other processes whether this one's run is under way; as it ends, with the log file
        its lines went to and how it ended (``outcome``, ``TorchDistributedManager.run_outcome``). The end
        is given ``SAY_END_WITHIN`` seconds of a slow store (a process waiting for this one's run to end
        would take this process, once gone, for a dead one), unless this heartbeat found the store silent."""
        key = f"run-over/{self.rank}"
        if under_way:
            call = lambda: self.store.delete_key(key)  # noqa: E731
        else:
            said = json.dumps({"log": getattr(logdesk, "LOCAL_FILE_PATH", None), "outcome": outcome})
            call = lambda: self.store.set(key, said)  # noqa: E731
        _within(1.0 if under_way or self.why is not None else SAY_END_WITHIN, call)

    def run_over(self, peer, within=1.0):
        """What the process of rank ``peer`` said as its run ended ({"log": its log file or None,
        "outcome": how its run ended or None}), or None while its run is under way (or it said nothing
        within ``within`` seconds)."""
        key = f"run-over/{peer}"

        def ask():
            if not self.store.check([key]):
                return None
            said = json.loads(self.store.get(key))  # plain JSON: nothing a peer wrote is unpickled
            return said if isinstance(said, dict) else None

        return _within(within, ask)

    def ended(self, peer):
        """Whether the process of rank ``peer`` has said it ended normally (asked now; None when the store
        does not answer within a second)."""
        return _within(1.0, lambda: bool(self.store.add(f"done/{peer}", 0)))

    def _beat(self):
        while not self._stop.is_set():
            try:
                self.store.add(f"beat/{self.rank}", 1)
                now = time.monotonic()
                for peer, (count, since) in list(self._seen.items()):
                    if self.store.add(f"done/{peer}", 0):
                        del self._seen[peer]
                        continue
                    current = self.store.add(f"beat/{peer}", 0)
                    if current != count:
                        self._seen[peer] = (current, now)
                    elif now - since > self.stall and self.active.is_set():
                        self._stalled(f"the process of rank {peer} has shown no sign of life for "
                                      f"{now - since:.0f} s (stopped, hung or killed)")
                        return
                self._last_round = time.monotonic()
                if not self._seen:  # every peer has ended: nobody left to wait for
                    self._stop.set()
                    return
            except Exception as error:
                if self._stop.is_set():
                    return
                # A store that fails keeps _last_round old; the store watch reports it.
                logger.debug("heartbeat round failed: %s", str(error))
            self._learn_processes()
            self._stop.wait(self.interval)

    def _learn_processes(self):
        for peer in range(self.size):
            if peer == self.rank or peer in self.processes:
                continue
            key = f"process/{peer}"
            try:
                if self.store.check([key]):
                    # Plain JSON: nothing a peer wrote is unpickled.
                    self.processes[peer] = json.loads(self.store.get(key))
            except Exception:  # not said yet, or a store without these operations
                pass

    def _watch_store(self):
        while not self._stop.wait(self.interval):
            silent = time.monotonic() - self._last_round
            if silent > self.stall and self.active.is_set():
                self._stalled(f"the run's rendezvous store has not answered for {silent:.0f} s "
                              f"(its host stopped or ended)")
                return

    def _stalled(self, why):
        if self._stop.is_set():
            return
        self._stop.set()
        self.why = why
        self.on_stall(f"Data-parallel run stopped: {why}. Ending this process (rank {self.rank}) instead of "
                      f"waiting for the collective timeout.")


def from_master(value, name):
    """``value`` as the master holds it, in a data-parallel run; ``value`` itself otherwise. Every
    process must call it at the same point."""
    manager = _manager
    if manager is None or not manager.initialized or (manager._size or 1) < 2:
        return value
    return manager.broadcast_from_master(value, name)


def shared_seed(seed):
    """``seed`` as the master holds it, in a data-parallel run; ``seed`` itself otherwise."""
    return from_master(int(seed), "seed")


def launched():
    """Whether this process was started by a launcher (``torchrun`` sets ``WORLD_SIZE``)."""
    return "WORLD_SIZE" in os.environ


# Seconds a process waits for its peers before it says what it waits for (a launcher's processes
# usually meet at once; one started by hand may wait for the others to be started).
WAIT_NOTICE_AFTER = 2.0


def _refused(name, wanted):
    """The one-line refusal of the launch variable ``name``, with what to give instead."""
    raw = os.environ.get(name)
    shown = "not set" if raw is None else repr(raw)
    return ConfigValueError(f"The launch variable {name} is {shown}: give {wanted}")


def _integer(name, lowest, wanted, highest=None):
    raw = os.environ.get(name)
    try:
        value = int(raw.strip())
    except (AttributeError, ValueError):
        raise _refused(name, wanted) from None
    if value < lowest or (highest is not None and value > highest):
        raise _refused(name, wanted)
    return value


def _rank_and_size():
    """(RANK, WORLD_SIZE) of a launched process, checked: they decide its role."""
    size = _integer("WORLD_SIZE", 1, "the number of processes of the run, an integer of at least 1 "
                                     "(torchrun sets it)")
    rank = _integer("RANK", 0, f"this process's rank, an integer from 0 to {size - 1} (WORLD_SIZE is {size}; "
                               f"torchrun sets it)", highest=size - 1)
    return rank, size


class LaunchSettings:
    """The launcher's variables of this process, each checked (``launch_settings``)."""

    def __init__(self, rank, size, local_rank, address, port, timeout, stall):
        self.rank, self.size, self.local_rank = rank, size, local_rank
        self.address, self.port, self.timeout, self.stall = address, port, timeout, stall

    @property
    def where(self):
        return f"{self.address}:{self.port}"


def launch_settings(timeout=None, stall=None):
    """The launch variables of this process (RANK, WORLD_SIZE, LOCAL_RANK, MASTER_ADDR, MASTER_PORT)
    and the run's waiting limits, checked before the process joins the run: a value the run cannot
    use is a ``ConfigValueError`` naming the variable, its value and what to give."""
    rank, size = _rank_and_size()
    local_rank = rank
    if "LOCAL_RANK" in os.environ:
        local_rank = _integer("LOCAL_RANK", 0, "this process's rank on its machine, an integer of at least 0 "
                                               "(torchrun sets it)")
    address = os.environ.get("MASTER_ADDR", "").strip()
    if not address:
        raise _refused("MASTER_ADDR", "the address of the master process's machine (127.0.0.1 when every "
                                      "process runs on this one), or start the processes with torchrun")
    if os.environ.get("MASTER_PORT", "").strip() == "0":
        # torchrun hands '--master-port 0' to its processes as it is, and they would wait for
        # each other on a port none of them listens on, until the timeout
        raise ConfigValueError("MASTER_PORT is 0, a port the processes cannot meet on (torchrun passes "
                               "'--master-port 0' on as it is): give torchrun a free port "
                               "('--master-port 29500'), or '--standalone' to let it choose one")
    port = _integer("MASTER_PORT", 1, "a free TCP port of the master process's machine, from 1 to 65535 "
                                      "(torchrun's '--master-port', or '--standalone' to let it choose one)",
                    highest=65535)
    return LaunchSettings(rank, size, local_rank, address, port, _timeout_seconds(timeout),
                          _seconds(stall, STALL_ENV, DEFAULT_STALL, "stall limit"))


def launched_role():
    """The role this process takes in a data-parallel run: "master" or "child", from the launcher's
    ``RANK`` before the process joins the run and from the joined run after; None for a single process.
    A ``RANK`` or ``WORLD_SIZE`` that cannot say it is refused (``ConfigValueError``)."""
    if _manager is not None and _manager.initialized:
        return "master" if _manager.is_master_node else "child"
    if not launched():
        return None
    return "master" if _rank_and_size()[0] == 0 else "child"


def shares_console():
    """Whether this process's output goes to a console it shares with the other processes of the run:
    torchrun's (it sets ``TORCHELASTIC_RUN_ID`` in each), which shows the lines of every process. A
    process started by hand, with the launch variables set, has a console of its own."""
    return "TORCHELASTIC_RUN_ID" in os.environ


class _WaitNotice:
    """Says once, after ``WAIT_NOTICE_AFTER`` seconds of waiting, what the process waits for and for
    how long. Another process of a torchrun run keeps it in its log file, as its other opening lines:
    the master says it for the run."""

    def __init__(self, settings):
        self.settings = settings
        self.said = False
        self._timer = None
        self._lock = threading.Lock()  # the timer's thread and the polling main thread may both say it

    def say(self, what):
        with self._lock:
            if self.said:
                return
            self.said = True
        quiet = self.settings.rank != 0 and shares_console()
        logger.info("Waiting up to %g s (%s) for %s", self.settings.timeout, TIMEOUT_ENV, what,
                    extra={"file_only": True} if quiet else {})

    def __enter__(self):
        others = self.settings.size - 1
        what = (f"the other {others} process{'es' if others > 1 else ''} of the run (WORLD_SIZE is "
                f"{self.settings.size}) to join at {self.settings.where}")
        self._timer = threading.Timer(WAIT_NOTICE_AFTER, self.say, (what,))
        self._timer.daemon = True
        self._timer.start()
        return self

    def __exit__(self, *exc):
        self._timer.cancel()
        return False


def _store_is_remote(settings):
    """Whether this process reaches the run's store as a client: every process but the master, and
    every process of a torchrun run, whose agent holds the store."""
    return settings.rank != 0 or os.environ.get("TORCHELASTIC_USE_AGENT_STORE", "").lower() == "true"


def _own(error):
    """``error`` marked as this process's alone: the job says it on every process, where a refusal all
    processes make alike is said by the master only."""
    error.own_process = True
    return error


def _wait_for_store(settings, notice):
    """Waits until something listens at MASTER_ADDR:MASTER_PORT, or refuses in one line at the timeout;
    the runtime's own retries would print screens of C++ frames meanwhile."""
    deadline = time.monotonic() + settings.timeout
    while True:
        try:
            socket.create_connection((settings.address, settings.port), timeout=2.0).close()
            return
        except socket.gaierror as error:
            raise _own(ConfigValueError(
                f"The launch variable MASTER_ADDR is {settings.address!r}, which this machine cannot resolve "
                f"({error.strerror}): give the address of the master process's machine")) from None
        except OSError:
            if time.monotonic() >= deadline:
                raise _own(TUserError(
                    f"Nothing listened at {settings.where} (MASTER_ADDR:MASTER_PORT) within {settings.timeout:g} s "
                    f"({TIMEOUT_ENV}): start the master process (RANK 0) there, or give the MASTER_ADDR and "
                    f"MASTER_PORT it listens at (torchrun sets both)")) from None
            notice.say(f"the master process (RANK 0) to listen at {settings.where} (MASTER_ADDR:MASTER_PORT)")
            time.sleep(min(0.5, max(0.0, deadline - time.monotonic())))


def _agent_store(settings):
    """A connection of this process to its launcher's store (torchrun's agent holds it, and the processes
    join through it); None where the runtime makes a store of its own (no agent)."""
    if os.environ.get("TORCHELASTIC_USE_AGENT_STORE", "").lower() != "true":
        return None
    return _dist().TCPStore(settings.address, settings.port, settings.size, is_master=False,
                            timeout=datetime.timedelta(seconds=settings.timeout))


ROLL_CALL = "tarvelo/join/"


class _RollCall:
    """Gives every process of one group the same generation, fresh in the launcher's store, to join under.

    The agent keeps its store for the whole run and never clears it: the runtime's keys of a group it
    restarted (where each process listened) are still there, and a restarted process that read them
    dialled a process that had ended. Nothing the launcher hands its processes names the group alike
    either: torchrun counts a restart only on the agent whose process failed, so with several agents the
    processes of one group see different restart counts. So the master draws a number no group had
    (the store's atomic counter), and each other process asks for it under a token of its own, which no
    process of an earlier group can have answered or read."""

    def __init__(self, store, rank, size):
        self.store, self.rank, self.size = store, rank, size
        self.generation = None
        self._answered = set()

    def open(self):
        """The master's part before it joins: a number no earlier group joined under."""
        self.generation = int(self.store.add(ROLL_CALL + "generations", 1))

    def answer(self):
        """The master's part while it waits to join: answers each call it has not answered yet. A call
        may be an ended process's, left in the store; its answer is never read."""
        for rank in range(1, self.size):
            key = f"{ROLL_CALL}call-{rank}"
            if not self.store.check([key]):
                continue
            token = self.store.get(key).decode("ascii", "replace")
            if token not in self._answered:
                self.store.set(f"{ROLL_CALL}answer-{token}", str(self.generation))
                self._answered.add(token)

    def learn(self):
        """Another process's part: calls the master and waits for its answer (up to the store's timeout)."""
        token = f"{self.rank}-{uuid.uuid4().hex}"
        self.store.set(f"{ROLL_CALL}call-{self.rank}", token)
        answer = f"{ROLL_CALL}answer-{token}"
        self.generation = int(self.store.get(answer))
        self.store.delete_key(answer)

    def keys(self, joining):
        """``joining``, the store the process joins through, under the keys of this group alone."""
        return _dist().PrefixStore(f"tarvelo/generation-{self.generation}/", joining)


def _join_in_slices(dist, backend, settings):
    """Joins the run (the runtime's process group), waiting in slices of ``WAIT_SLICE`` as the collectives
    do: the runtime waits for the other processes inside a call no signal reaches, and a stop (the
    launcher's SIGTERM as another process failed before joining, Ctrl-C) must not wait for the timeout.
    A join a stop broke off is left to its thread, which the process does not wait for as it ends.
    Returns the group's generation (``_RollCall``), None where the runtime made a store of its own."""
    timeout = datetime.timedelta(seconds=settings.timeout)
    roll = None
    joining = _agent_store(settings)
    if joining is None:
        join = functools.partial(dist.init_process_group, backend, timeout=timeout)
    else:
        # The roll call has a connection of its own: the runtime's join blocks on its connection while
        # the master answers.
        roll = _RollCall(_agent_store(settings), settings.rank, settings.size)
        if settings.rank == 0:
            roll.open()

        def join():
            if roll.generation is None:
                roll.learn()
            dist.init_process_group(backend, store=roll.keys(joining), rank=settings.rank,
                                    world_size=settings.size, timeout=timeout)
    failed = []

    def joining_thread():
        try:
            join()
        except BaseException as error:  # said by the waiting thread, as its own
            failed.append(error)

    thread = threading.Thread(target=joining_thread, name="tarvelo-join", daemon=True)
    thread.start()
    answering = roll is not None and settings.rank == 0
    while thread.is_alive():
        if answering:
            roll.answer()
        thread.join(ANSWER_SLICE if answering else WAIT_SLICE.total_seconds())
    if failed:
        raise failed[0]
    return roll.generation if roll is not None else None


def _runtime_said(error):
    """The first line of the runtime's error, without the source file it names nor its advice to read
    the logs of the remote worker, which the run's own lines already say where to find."""
    text = (str(error).strip().splitlines() or [type(error).__name__])[0]
    text = re.sub(r"\[[^\]\s]*\.(?:cc|cpp|h|hpp):\d+\]\s*", "", text)
    return re.split(r"\s*(This is typically caused|Check the logs of the remote worker)", text)[0].strip() or \
        type(error).__name__


def _join_refusal(settings, error, waited):
    """The runtime's failure to bring the run up after ``waited`` seconds, in one line naming the launch
    variables it used and what the runtime said. Under a launcher the process then ends with status 1
    (``ends_process``): the launcher restarts the group, or ends the run, instead of each process going
    on without its peers and the launcher taking the run for finished."""
    text = _runtime_said(error)
    lowered = text.lower()
    if waited >= 0.9 * settings.timeout and ("waiting for clients" in text or "timed out" in lowered
                                             or "timeout" in lowered):
        refusal = TUserError(
            f"The {settings.size} processes of the run (WORLD_SIZE) did not all join at {settings.where} within "
            f"{settings.timeout:g} s ({TIMEOUT_ENV}): start every process, RANK 0 to {settings.size - 1}, or "
            f"start them with torchrun (the runtime said: {text})")
    else:
        refusal = TUserError(f"This process (RANK {settings.rank} of WORLD_SIZE {settings.size}) could not join the "
                             f"run at {settings.where} (MASTER_ADDR:MASTER_PORT) after {waited:.1f} s: the runtime "
                             f"said: {text}")
    refusal.ends_process = shares_console()
    return _own(refusal)


def _flat_groups(tensors):
    """The tensors grouped by dtype and device, so each group travels as one flat tensor."""
    groups = {}
    for tensor in tensors:
        groups.setdefault((tensor.dtype, tensor.device), []).append(tensor)
    return groups.values()


# The longest a wait in a collective lasts before the process looks at its signals again: a stop (the
# launcher's SIGTERM, Ctrl-C) reaches a process waiting for its peers within this time.
WAIT_SLICE = datetime.timedelta(seconds=0.25)

# How often the master answers the other processes' calls while it waits to join (`_RollCall`).
ANSWER_SLICE = 0.05

# How often a process at the end of its run looks whether the master's run has ended, or its process
# with it (`TorchDistributedManager.wait_for_master`).
LOOK_SLICE = 0.05

# The collectives a stop left unfinished, with their process group. The runtime's thread still waits in
# such a collective, and freeing the group joins that thread, which would keep the process from ending
# for the whole collective timeout: they are held until the process ends, never freed.
_unfinished = []


def _keep_to_the_end(*objects):
    for obj in objects:
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))
    _unfinished.extend(objects)


def _finish(work, what):
    """Waits until the collective ``work`` (started with ``async_op=True``) is done; its own error (a peer
    that stopped, the collective timeout) is raised. The wait goes in slices of ``WAIT_SLICE``, between
    which the process's signal handlers run: a stop raised there leaves the collective unfinished, and
    this process takes part in no collective after it."""
    if _unfinished:
        raise RuntimeError(f"this process was stopped while it waited in a collective: it cannot take part in "
                           f"{what} any more")
    try:
        if _dist().get_backend() != "gloo":
            # nccl's wait only orders the device's stream, and a timed one would abort the communicator.
            return work.wait()
        while True:
            try:
                return work.wait(timeout=WAIT_SLICE)
            except RuntimeError:
                if work.is_completed():
                    return work.wait()  # its own result, or its own error
                # Only the slice ran out: the signal handlers run here, and the wait goes on.
    except BaseException:
        if not work.is_completed():
            _keep_to_the_end(work, _dist().distributed_c10d._get_default_group())
        raise


def _collective_device():
    """The device the runtime's collectives take their tensors on."""
    if _dist().get_backend() == "nccl":
        return torch.device("cuda", torch.cuda.current_device())
    return torch.device("cpu")


def _run_over_words(peer, over):
    """How the process of rank ``peer`` said its run ended (``over``: ``Heartbeat.run_over``), in words."""
    log = over.get("log")
    said = f"its log file, {log}, says why" if isinstance(log, str) and log else "its own line says why"
    if over.get("outcome") == "stopped":
        return f"the process of rank {peer} was stopped ({said})"
    return f"the process of rank {peer} ended its run first ({said})"


@contextlib.contextmanager
def _peers_in(what):
    """A collective of the run, which a process of the run that stopped (killed, or ended by an error
    of its own) breaks: said as that, in one line naming that process where this one can tell which it
    was, not as a fault of the batch the training was at."""
    try:
        yield
    except RuntimeError as error:
        # The runtime's text names a socket, not a process: the log file keeps it, the line says which
        # process ended and how where this one can tell.
        logger.debug("%s broke: %s", what, error)
        joined = _manager is not None and _manager.initialized
        failed = _manager.peer_failure() if joined else None
        why = failed if failed else "its own line, or its log file, says why"
        # This process's own finding, said by it also before any work (the others may have ended).
        broken = _own(TUserError(f"Another process of the run stopped while this one waited for it in {what}: "
                                 f"{why}"))
        # Under torchrun a peer that died (or went without saying its run ended), or whose run was stopped,
        # fails the group: this process ends with status 1 too, or an agent of another machine whose process
        # ended with 0 would take its part for finished and never join the group the failed one restarts.
        broken.ends_process = shares_console() and not (joined and _manager.peer_ended_its_run())
        raise broken from error


@torch.no_grad()
def broadcast_tensors(tensors, src=0, compare=None, what="the sharing of the master's weights"):
    """Overwrites ``tensors`` in place with the values of process ``src``. ``compare``, when given, is
    called with each tensor as it was here and its values from ``src`` (shaped alike) before they replace
    them. ``what`` names the collective where a process of the run stops during it."""
    dist = _dist()
    for group in _flat_groups(tensors):
        flat = torch.cat([t.detach().reshape(-1) for t in group])
        # nccl takes device tensors only: the run's copy is shared before it moves to the device.
        sent = flat.to(_collective_device()) if dist.get_backend() == "nccl" and not flat.is_cuda else flat
        with _peers_in(what):
            _finish(dist.broadcast(sent, src, async_op=True), what)
        flat = sent if sent is flat else sent.to(flat.device)
        offset = 0
        for t in group:
            received = flat[offset:offset + t.numel()].view(t.shape)
            if compare is not None:
                compare(t, received)
            t.copy_(received)
            offset += t.numel()


# The share of a tensor's largest magnitude by which a process's weights may differ from the master's and
# still count as the master's: float rounding, as a training or a conversion with other kernels, thread
# counts or memory layouts leaves (a training of the README's CNN in channels_last: 9e-7).
WEIGHTS_RTOL = 1e-4


def _apart(mine, masters):
    """How this process's tensor differs from the master's: None (bit for bit the same: a NaN is itself,
    -0.0 is not 0.0), "rounding" (float values within ``WEIGHTS_RTOL`` of the tensor's largest magnitude,
    with the same non-finite values) or "other"."""
    mine, masters = mine.detach().reshape(-1), masters.reshape(-1)
    if mine.element_size() == masters.element_size() and torch.equal(mine.view(torch.uint8),
                                                                      masters.view(torch.uint8)):
        return None
    if not (mine.is_floating_point() or mine.is_complex()):
        return "other"
    rtol = _rtol_of({mine.dtype}, WEIGHTS_RTOL)
    if mine.is_complex():
        mine, masters = torch.view_as_real(mine.resolve_conj()), torch.view_as_real(masters.resolve_conj())
    mine, masters = mine.double(), masters.double()
    finite = torch.isfinite(masters)
    if not torch.equal(finite, torch.isfinite(mine)) or not torch.equal(mine[~finite].nan_to_num(),
                                                                        masters[~finite].nan_to_num()):
        return "other"
    if not finite.any():
        return "rounding"
    scale = float(masters[finite].abs().max())
    return "rounding" if float((mine[finite] - masters[finite]).abs().max()) <= rtol * scale else "other"


def _layout(tensor):
    """How ``tensor`` lies in memory: its strides where it fills its memory without gaps or overlaps (a
    channels_last weight's, a transposed one's), else None."""
    strides = tuple(tensor.stride())
    expected = 1
    for stride, size in sorted((stride, size) for size, stride in zip(tensor.shape, strides) if size != 1):
        if stride != expected:
            return None
        expected *= size
    return strides


def take_layouts(named, layouts):
    """Lays out each tensor of ``named`` ((name, tensor) pairs) as ``layouts`` (the master's strides, in
    order) says, where both fill their memory without gaps or overlaps: the strides, even those of a
    dimension of size 1, choose the kernels that compute with it (a convolution whose weight lies as
    channels_last computes and gives its output in that format). Returns the names of the tensors it
    changed, with their strides here and there."""
    changed = []
    for (name, tensor), theirs in zip(named, layouts):
        mine = _layout(tensor)
        if mine == theirs or mine is None or theirs is None:
            continue
        laid = torch.empty_strided(tensor.shape, theirs, dtype=tensor.dtype, device=tensor.device)
        laid.copy_(tensor.detach())
        tensor.data = laid
        changed.append(f"{name!r} (strides {mine} here, {theirs} on the master)")
    return changed


@torch.no_grad()
def average_gradients(parameters, size):
    """Replaces each parameter's gradient by the mean over the processes. A parameter without a
    gradient here counts as zero; it gets one when any process has one, so that every process keeps
    stepping the same parameters."""
    dist = _dist()
    params = [p for p in parameters if p.requires_grad]
    for group in _flat_groups(params):
        parts = [p.grad.reshape(-1) if p.grad is not None else torch.zeros_like(p).reshape(-1) for p in group]
        present = torch.tensor([p.grad is not None for p in group], dtype=group[0].dtype, device=group[0].device)
        flat = torch.cat(parts + [present])
        with _peers_in("the averaging of the gradients"):
            _finish(dist.all_reduce(flat, async_op=True), "the averaging of the gradients")
        anywhere = flat[-len(group):] > 0
        offset = 0
        for index, p in enumerate(group):
            mean = flat[offset:offset + p.numel()].view_as(p) / size
            offset += p.numel()
            if p.grad is not None:
                p.grad.copy_(mean)
            elif anywhere[index]:
                p.grad = mean.clone()


class AveragedLoss:
    """The loop's loss, whose values are the means over the processes while its gradient stays this
    process's own: every process reports the same losses, so the NaN guard and anything else that
    reads them takes the same decision everywhere and no process is left waiting in a collective."""

    def __init__(self, loss, size):
        self.loss = loss
        self.size = size

    def __call__(self, native_model, batch, device):
        out = self.loss(native_model, batch, device)
        entries = out if isinstance(out, dict) else {"__loss__": out}
        keys = [k for k, v in entries.items() if isinstance(v, torch.Tensor) and v.numel() == 1]
        if not keys:
            return out
        first = entries[keys[0]]
        values = torch.stack([entries[k].detach().reshape(()).to(first.device, torch.float64) for k in keys])
        with _peers_in("the averaging of the losses"):
            _finish(_dist().all_reduce(values, async_op=True), "the averaging of the losses")
        means = values / self.size
        # x - x is exactly 0 for a finite x, so the value is the mean itself; a non-finite local
        # loss stays non-finite, as the mean then is too.
        averaged = {k: entries[k] - entries[k].detach() + means[i].to(entries[k].dtype) for i, k in enumerate(keys)}
        return {**out, **averaged} if isinstance(out, dict) else averaged["__loss__"]


def _limit(seconds, given, env):
    """[``seconds``, how this process came to them]: the variable ``env`` as it is set, or unset, or the
    value the manager was given in place of it."""
    if given is not None:
        return [seconds, f"{seconds:g} s (given to the manager)"]
    raw = os.environ.get(env)
    return [seconds, f"not set ({seconds:g} s)" if raw is None else repr(raw)]


class TorchDistributedManager(HorovodManager):
    """The multi-process manager over ``torch.distributed`` (gloo on CPU, nccl on CUDA devices).

    ``timeout``: seconds a collective waits for the others before it raises (default: the
    ``TARVELO_DIST_TIMEOUT`` setting, else 1800)."""

    RUNTIME = "torch.distributed"

    @staticmethod
    def launched_role():
        """This process's role, from the launcher, before it joins the run (see ``launched_role``)."""
        return launched_role()

    def __init__(self, timeout=None, stall=None):
        super().__init__()
        self.timeout = timeout
        self.stall = stall
        self.heartbeat = None
        # The launcher's group this process joined (`_RollCall`), None where the runtime made its own store.
        self._generation = None
        # How this process's run ends, once the conductor says so (`run_outcome`).
        self._outcome = None

    def _initialize(self):
        dist = _dist()
        device = torch_device(self.device)
        cuda = device is not None and torch.device(device).type == "cuda"
        settings = None
        if not dist.is_initialized():
            if not launched():
                raise RuntimeError("this process was not started by a launcher: start every process with torchrun "
                                   "(or set RANK, WORLD_SIZE, MASTER_ADDR and MASTER_PORT)")
            settings = launch_settings(self.timeout, self.stall)
            backend = "nccl" if cuda and dist.is_nccl_available() else "gloo"
            with _WaitNotice(settings) as notice:
                if _store_is_remote(settings):
                    _wait_for_store(settings, notice)
                began = time.monotonic()
                try:
                    self._generation = _join_in_slices(dist, backend, settings)
                except RuntimeError as error:  # the runtime's own errors (DistError among them)
                    raise _join_refusal(settings, error, time.monotonic() - began) from error
        rank = dist.get_rank()
        local_rank = settings.local_rank if settings is not None else int(os.environ.get("LOCAL_RANK", rank))
        if cuda:
            torch.cuda.set_device(local_rank)
        self._ranks = (rank, local_rank)
        self._size = dist.get_world_size()
        if settings is not None:
            # The limits this process runs with, as it read them to join: the processes compare them.
            self._limits = {TIMEOUT_ENV: _limit(settings.timeout, self.timeout, TIMEOUT_ENV),
                            STALL_ENV: _limit(settings.stall, self.stall, STALL_ENV)}
        if self._size > 1 and self.heartbeat is None:
            stall = settings.stall if settings is not None else _seconds(self.stall, STALL_ENV, DEFAULT_STALL,
                                                                          "stall limit")
            self.heartbeat = self._start_heartbeat(dist, rank, stall)

    def _start_heartbeat(self, dist, rank, stall):
        try:
            store = dist.distributed_c10d._get_default_store()
        except Exception as error:  # a runtime without the default store: the collective timeout alone
            logger.warning("No heartbeat between the processes (%s): a stopped process is noticed only at "
                           "the collective timeout", error)
            return None
        # Keys of this group only: the launcher's store outlives a group it restarts, and what the
        # processes of the group before said (a run that ended, a process that ended normally) is not
        # this group's.
        prefix = f"tarvelo-heartbeat/{os.environ.get('TORCHELASTIC_RUN_ID', 'run')}/"
        if self._generation is not None:
            prefix += f"generation-{self._generation}/"
        return Heartbeat(dist.PrefixStore(prefix, store), rank, self._size, stall, on_stall=self._stalled).start()

    def _stalled(self, message):
        """The heartbeat found a peer, or the store, silent: this process's run stops as Ctrl-C stops it
        (the master lists the files it wrote, the job says why in one line), and the process ends with
        status 1 within ``STOP_GRACE`` seconds however far that stop gets (a main thread held in a call
        no signal reaches)."""
        logger.error(message)
        ending = threading.Timer(STOP_GRACE, _end_process, (
            f"This process (rank {self._ranks[0]}) did not end within {STOP_GRACE:g} s of its stop: ended now",))
        ending.daemon = True
        ending.start()
        try:
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        except (OSError, ValueError):  # no main thread left to stop: the timer ends the process
            pass

    def run_begins(self):
        """A run of this process begins: a peer the heartbeat finds silent from now on stops it."""
        self._outcome = None
        if self.heartbeat is not None:
            self.heartbeat.active.set()
            self.heartbeat.say_run(True)

    def run_outcome(self, outcome):
        """How this process's run ends, said to the others as it ends (``run_ended``): "finished" (through
        its exit stage, its files and manifest written where it writes any), "failed" (an error ended it)
        or "stopped" (a signal did)."""
        self._outcome = outcome

    def run_ended(self):
        """This process's run has ended: what follows is the caller's own code, which a peer found silent
        (one that ended without saying so, or stopped after its run) must not interrupt. The others
        learn that its run ended, how, and where its log file is: one left waiting for it in a collective
        names the process and that file, and one waiting for the master's run to end
        (``wait_for_master``) ends as the master's run did."""
        outcome, self._outcome = self._outcome, None
        if self.heartbeat is not None:
            self.heartbeat.active.clear()
            self.heartbeat.say_run(False, outcome)

    def wait_for_master(self):
        """At the end of the run of a process other than the master: waits until the master's run has
        ended (``run_ended``), so that its files and manifest are written before any process's run is
        over. A master that dies before then (killed at its exports) fails this process too, which under
        torchrun ends with status 1: the launcher then restarts the group on every machine, where a
        finished process would have left its agent waiting for the others to finish.

        There is no time limit while the master lives, however long its exports take: a master of this
        machine that ended without ending its run is seen within ``LOOK_SLICE``, and the heartbeat stops
        the wait for one that went silent (stopped, or on another machine) as it stops any run. The wait
        goes in slices, so a stop (Ctrl-C, the launcher's SIGTERM) lands. Returns once the master's run
        finished; otherwise raises this process's own ``TUserError``, naming how the master's ended."""
        beat = self.heartbeat
        if beat is None or self.is_master_node:
            return
        began = time.monotonic()
        while True:
            over = beat.run_over(0)
            if over is None and 0 not in beat.processes:
                _within(1.0, beat._learn_processes)
            if over is None and _process_state(beat.processes.get(0)) == "gone":
                over = beat.run_over(0, SAY_END_WITHIN)  # it may have said so just before it ended
                if over is None:
                    break
            if over is not None:
                break
            time.sleep(LOOK_SLICE)
        logger.debug("Waited %.2f s for the master's run to end", time.monotonic() - began)
        outcome = over.get("outcome") if over is not None else None
        if outcome == "finished":
            return
        if over is None:
            why = self.peer_failure() or "the process of rank 0 ended without saying how its run ended"
        else:
            why = _run_over_words(0, over)
        broken = _own(TUserError(f"Another process of the run stopped while this one waited for it at the end of "
                                 f"the run, for the master's files: {why}"))
        # A master whose run failed ends as its script does, and so does this process; one that died or was
        # stopped fails the group: this process ends with status 1 too, so that torchrun restarts the group
        # on every machine (or ends the run) rather than take this part for finished.
        broken.ends_process = shares_console() and (over is None or outcome == "stopped")
        raise broken

    def take_masters_weights(self, native_model):
        """Gives ``native_model`` (the run's own copy of the caller's module) the master's parameters and
        buffers, as torch's DistributedDataParallel does as it wraps a model: every process starts from
        the master's weights whatever each was built with, laid out in memory as the master's are
        (channels_last or not), so that every process computes as the master does. Returns whether this
        process's weights differed beyond float rounding: the same values in another memory layout, or
        values a training with other kernels left apart by rounding only, are the master's weights. A
        collective every process makes; the processes hold the same parameters and buffers in name, shape
        and dtype (the run compared them before)."""
        if self._size is None or self._size < 2:
            return False
        named = list(native_model.named_parameters()) + list(native_model.named_buffers())
        changed = take_layouts(named, self.broadcast_from_master([_layout(t) for _, t in named],
                                                                 "memory layouts of the weights"))
        if changed:
            logger.debug("took the master's memory layout for %d of the model's tensors: %s", len(changed),
                         ", ".join(changed[:5]) + (", ..." if len(changed) > 5 else ""))
        found = []
        broadcast_tensors([t for _, t in named], compare=lambda mine, masters: found.append(_apart(mine, masters)))
        if "other" in found:
            return True
        if "rounding" in found:
            logger.debug("the weights handed to this process differ from the master's by float rounding only "
                         "(within %g of each tensor's largest magnitude): taken from the master", WEIGHTS_RTOL)
        return False

    def environment_settings(self):
        """The environment variables of this process that shape the run (the collective timeout and the
        stall limit), each as [the seconds it takes, the variable's value in words]."""
        limits = getattr(self, "_limits", None)
        if limits is None:  # joined by the caller's own code: as the variables say now
            limits = {TIMEOUT_ENV: _limit(_timeout_seconds(self.timeout), self.timeout, TIMEOUT_ENV),
                      STALL_ENV: _limit(_seconds(self.stall, STALL_ENV, DEFAULT_STALL, "stall limit"), self.stall,
                                        STALL_ENV)}
        return {name: list(value) for name, value in limits.items()}

    def peer_failure(self):
        """Which other process of the run died or stopped, in words, or None where none is known to have:
        the heartbeat's finding, else the processes of this machine that ended without saying so (killed,
        crashed) or are suspended."""
        beat = self.heartbeat
        if beat is None:
            return None
        if beat.why is not None:
            return beat.why
        _within(2.0, beat._learn_processes)  # one that joined since the heartbeat's last round
        found = []
        for peer, info in sorted(beat.processes.items()):
            state = _process_state(info)
            if state == "gone" and beat.ended(peer) is False:
                found.append(f"the process of rank {peer} died (process {info['pid']} ended without finishing "
                             f"its run: killed, or crashed)")
            elif state == "stopped":
                found.append(f"the process of rank {peer} is stopped (process {info['pid']} is suspended)")
        if found:
            return "; ".join(found)
        # A peer whose run ended (an error or a refusal of its own, or a stop, said in its own log file under
        # torchrun) while this one still waits for it.
        return "; ".join(_run_over_words(peer, over) for peer, over in self._runs_over().items()) or None

    def _runs_over(self):
        """What each other process whose run has ended said as it ended (rank -> ``Heartbeat.run_over``)."""
        beat = self.heartbeat
        if beat is None:
            return {}
        said = {peer: beat.run_over(peer) for peer in range(self._size or 0) if peer != beat.rank}
        return {peer: over for peer, over in said.items() if over is not None}

    def peer_ended_its_run(self):
        """Whether another process of the run ended its run at an error or a refusal of its own, as it said:
        it did not die, and this process ends as its script does. Not where one of them was stopped (a signal
        to it alone): a stop of one process is a stop of the run, and every process then ends with status 1
        under torchrun, so that every agent restarts the group, or ends, alike."""
        ended = self._runs_over()
        return bool(ended) and all(over.get("outcome") != "stopped" for over in ended.values())

    def broadcast_from_master(self, obj, name):
        """Every process returns the master's ``obj`` (``name`` only tells the call sites apart in logs).
        It travels pickled, as the runtime trusts its peers."""
        dist = _dist()
        device = _collective_device()
        logger.debug("broadcast %s from the master", name)
        master = self.is_master_node
        payload = pickle.dumps(obj) if master else b""
        size = torch.tensor([len(payload)], dtype=torch.int64, device=device)
        what = f"the broadcast of the master's {name}"
        with _peers_in(what):
            _finish(dist.broadcast(size, 0, async_op=True), what)
        if master:
            data = torch.frombuffer(bytearray(payload), dtype=torch.uint8).to(device)
        else:
            data = torch.empty(int(size.item()), dtype=torch.uint8, device=device)
        with _peers_in(what):
            _finish(dist.broadcast(data, 0, async_op=True), what)
        return obj if master else pickle.loads(data.cpu().numpy().tobytes())

    def gather_texts(self, text, name):
        """Every process's ``text``, in rank order (a collective every process makes; ``name`` only tells
        the call sites apart in logs). Plain text travels: nothing a peer sends is unpickled."""
        dist = _dist()
        device = _collective_device()
        data = str(text).encode("utf-8")
        logger.debug("gather %s from every process", name)
        length = torch.tensor([len(data)], dtype=torch.int64, device=device)
        lengths = [torch.zeros_like(length) for _ in range(self._size)]
        with _peers_in(f"the comparison of the {name}"):
            _finish(dist.all_gather(lengths, length, async_op=True), name)
        counts = [int(n.item()) for n in lengths]
        if any(n < 0 or n > MAX_GATHERED_BYTES for n in counts):
            raise RuntimeError(f"a process of the run sent {max(counts)} bytes as its {name}: at most "
                               f"{MAX_GATHERED_BYTES} are taken")
        longest = max(1, max(counts))
        mine = torch.zeros(longest, dtype=torch.uint8, device=device)
        if data:
            mine[:len(data)] = torch.frombuffer(bytearray(data), dtype=torch.uint8)
        texts = [torch.empty(longest, dtype=torch.uint8, device=device) for _ in range(self._size)]
        with _peers_in(f"the comparison of the {name}"):
            _finish(dist.all_gather(texts, mine, async_op=True), name)
        return [t[:n].cpu().numpy().tobytes().decode("utf-8", "replace") for t, n in zip(texts, counts)]

    def all_agree(self, flags, name):
        """For each of ``flags``, whether it is true on every process (a collective every process makes
        with as many flags; ``name`` only tells the call sites apart in logs)."""
        dist = _dist()
        values = torch.tensor([1 if flag else 0 for flag in flags], dtype=torch.int64, device=_collective_device())
        logger.debug("agree on %s", name)
        with _peers_in(f"the agreement on {name}"):
            _finish(dist.all_reduce(values, op=dist.ReduceOp.MIN, async_op=True), name)
        return [bool(v) for v in values.tolist()]

    def mutate_training_loop(self, loop, scheduler_factory=None):
        """Makes ``loop`` train data-parallel and returns it: the weights start from the master's, the
        optimizer steps on gradients averaged over the processes (the buffers, such as batch-norm
        statistics, follow the master's after each step, so every process holds the same model), the
        reported losses are the means over the processes, and each process trains on its shard of the
        training split.

        The learning rate is left as it is: with averaged gradients a step is the step of one process
        on a batch ``size`` times larger, and the schedule of the settings applies unchanged;
        ``scheduler_factory`` is accepted for callers that pass one and not used."""
        if self._size is None or self._size < 2:
            return loop
        native = loop.model.native_model
        optimizer = getattr(loop.loop_optimizer, "native_optimizer", None)
        if not isinstance(optimizer, torch.optim.Optimizer):
            raise TypeError(f"a data-parallel loop needs a torch optimizer, got {optimizer!r}")
        broadcast_tensors(list(native.parameters()) + list(native.buffers()))
        size = self._size
        params = [p for group in optimizer.param_groups for p in group["params"]]
        optimizer.register_step_pre_hook(lambda *_: average_gradients(params, size))
        optimizer.register_step_post_hook(lambda *_: broadcast_tensors(list(loop.model.native_model.buffers())))
        loop.loss = AveragedLoss(loop.loss, size)
        self._shard_training_split(loop)
        return loop

    def training_shard(self, split):
        """The shard of the training ``split`` this process trains on (the split itself in a run of one
        process, or for a split that cannot be sharded)."""
        if self._size is None or self._size < 2 or not hasattr(split, "sharded"):
            return split
        return split.sharded(self._size, self._ranks[0])

    def _shard_training_split(self, loop):
        split = loop.data_splits[loop.train_split]
        if not hasattr(split, "sharded"):
            logger.warning("The training split %s cannot be sharded: every process trains on all of it", repr(split))
            return
        # The shard goes under its own name, so an evaluation of the training split still sees all of it.
        name = f"{loop.train_split}@shard{self._ranks[0]}of{self._size}"
        shard = self.training_shard(split)
        if hasattr(shard, "pin_order"):
            # The shards are disjoint only when every process cuts the same order; a process's own
            # order seed follows its model, which may differ until the master's weights arrive.
            shard.pin_order(self.broadcast_from_master(split.order_seed(), "training order"))
        splits = dict(loop.data_splits)
        splits[name] = shard
        loop.data_splits = splits
        loop.train_split = name


_manager = None


def get_manager():
    """The process's one manager, created at the first call."""
    global _manager
    if _manager is None:
        _manager = TorchDistributedManager()
    return _manager


def joined_manager():
    """The process's manager once it has joined a data-parallel run; None otherwise."""
    return _manager if _manager is not None and _manager.initialized else None


def initialize_distributed(device=None):
    """Joins the data-parallel run when the process was started by a launcher (or the caller has set
    up ``torch.distributed`` already); otherwise does nothing and the run is a single process.
    Returns the manager, or None."""
    if not launched() and not (torch.distributed.is_available() and torch.distributed.is_initialized()):
        return None
    manager = get_manager()
    # A script that joins the run itself before its Job (the README's pattern) has the Job initialize the
    # joined manager again: the same run, not a second join to warn of.
    if not (manager.initialized and manager.device == device):
        manager.initialize(device)
    manager.run_begins()
    return manager


def run_ended():
    """The run of this process has ended (the adaptor's ``release_run``): the heartbeat stops nothing
    until the next run begins."""
    if _manager is not None:
        _manager.run_ended()
