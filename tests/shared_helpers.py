"""Helpers the tests of several directories share."""
import contextlib
import hashlib
import pickle
import struct

from tarvelo.framework import Framework


@contextlib.contextmanager
def torch_threads(count):
    """Run the block on `count` torch threads, then put the previous count back."""
    import torch

    threads = torch.get_num_threads()
    torch.set_num_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(threads)


@contextlib.contextmanager
def file_size_limit(wanted):
    """Run the block under a file-size limit (`ulimit -f`) of `wanted` bytes (the hard limit where it is
    lower; `resource.RLIM_INFINITY` for none), yielding the limit set; the previous one is put back."""
    import resource

    before = resource.getrlimit(resource.RLIMIT_FSIZE)
    hard = before[1]
    value = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    resource.setrlimit(resource.RLIMIT_FSIZE, (value, hard))
    try:
        yield value
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, before)


def export_root_files(root):
    """Every file of the export root `root` (a pathlib.Path) by its path in it, as bytes; of the manifest,
    the files it lists (the job and the time that wrote it aside)."""
    import json

    files = {path.relative_to(root).as_posix(): path.read_bytes() for path in root.rglob("*") if path.is_file()}
    files["manifest.json"] = json.loads(files["manifest.json"])["files"]
    return files


def log_reader(caplog, default_module):
    """A function giving the messages one engine module logged at one level, in order."""
    import logging

    caplog.set_level(logging.DEBUG)

    def lines(module=default_module, level=logging.DEBUG):
        return [r.getMessage() for r in caplog.records if r.name == module and r.levelno == level]

    return lines


class FullDisk:
    """A file stream on a full disk: every write fails with ENOSPC."""

    def write(self, text):
        import errno
        import os

        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    def flush(self):
        pass

    def close(self):
        pass


def torchrun(script, *args, env=None, processes=2, master_port=None, launcher_args=(), agents=1, **popen):
    """Starts `script` under torchrun with `processes` processes on loopback; returns the Popen.

    The rendezvous store binds a port the system chooses when it starts (port 0) and the processes
    join through it, so no port is chosen ahead and lost to another program in between. With
    `master_port`, the launcher's static rendezvous on that port instead ('--master-port'). `launcher_args`
    go to torchrun itself. The run has its own process group: `finish` ends it with every worker it started.

    With `agents` > 1, as many torchrun agents of one process each meet through a rendezvous on a port
    chosen ahead, as the machines of a run of several would: a list of their Popen."""
    import os
    import socket
    import subprocess
    import sys
    import uuid

    env = dict(os.environ if env is None else env)
    env.setdefault("OMP_NUM_THREADS", "1")
    if os.path.exists("/sys/class/net/lo"):
        # The processes talk over loopback only, whatever the machine's host name resolves to.
        env.setdefault("GLOO_SOCKET_IFNAME", "lo")
    if agents > 1:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            endpoint = f"127.0.0.1:{s.getsockname()[1]}"
        rendezvous = ["--rdzv-backend", "c10d", "--rdzv-endpoint", endpoint, "--rdzv-id", uuid.uuid4().hex]
        nodes, processes = str(agents), 1
    elif master_port is None:
        rendezvous = ["--rdzv-backend", "c10d", "--rdzv-endpoint", "127.0.0.1:0", "--rdzv-id", uuid.uuid4().hex]
        nodes = "1"
    else:
        rendezvous = ["--master-addr", "127.0.0.1", "--master-port", str(master_port)]
        nodes = "1"
    cmd = [sys.executable, "-m", "torch.distributed.run", "--nnodes", nodes, "--nproc-per-node", str(processes),
           *rendezvous, "--local-addr", "127.0.0.1", *map(str, launcher_args), str(script), *map(str, args)]
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    runs = [subprocess.Popen(cmd, env=env, text=True, start_new_session=True, **popen) for _ in range(agents)]
    return runs if agents > 1 else runs[0]


def descendants(pid):
    """The processes `pid` started, and theirs, as /proc lists them now (none where it has no /proc)."""
    import os

    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    children = [int(child) for child in f.read().split()]
            except OSError:
                continue
            found += children
            todo += children
    return found


def finish(run, timeout):
    """(stdout, stderr) of a torchrun started by `torchrun`; past `timeout` seconds the whole run is
    killed and TimeoutExpired raised. torchrun starts each worker in a session of its own: they are
    killed one by one, or a worker the launcher left would hold the output open."""
    import os
    import signal
    import subprocess

    try:
        return run.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        workers = descendants(run.pid)
        os.killpg(run.pid, signal.SIGKILL)
        for pid in workers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        run.communicate()
        raise


def finish_all(runs, timeout):
    """(stdout, stderr) of each of `runs` (torchrun's agents of one run); past `timeout` seconds in all,
    every agent still running is killed with its workers and TimeoutExpired raised."""
    import subprocess
    import time

    deadline, outputs, late = time.monotonic() + timeout, [], None
    for run in runs:
        try:
            outputs.append(finish(run, max(0.1, deadline - time.monotonic())))
        except subprocess.TimeoutExpired as error:
            late = late or error
    if late is not None:
        raise late
    return outputs

def kill_stopped(pid_file):
    """SIGKILLs the process whose pid `pid_file` holds, if it wrote one; a stopped (SIGSTOP) process is
    continued too, as it cannot act on the kill until then."""
    import os
    import signal

    if not os.path.exists(pid_file):
        return
    with open(pid_file) as f:
        pid = int(f.read())
    for sig in (signal.SIGKILL, signal.SIGCONT):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


# ---------------------------------------------------------------- crafted model files
# A model file's checksum is an unkeyed SHA-256: anyone can edit its plain data and make it fit again.


def with_checksum(body):
    """A model file of the pickled payload `body`."""
    return b"TARVELO-MODEL 1\n" + hashlib.sha256(body).hexdigest().encode() + b"\n" + body


HOLE = "@@hole@@"
_HOLE_OPCODE = b"X" + struct.pack("<I", len(HOLE)) + HOLE.encode()


def crafted_model_file(good, change, hole=b""):
    """The model file `good` with its payload changed by `change` and a checksum that fits again; the
    text HOLE that `change` put in the payload becomes the raw pickle opcodes `hole`."""
    payload = pickle.loads(good.split(b"\n", 2)[2])
    change(payload)
    stream = pickle.dumps(payload, protocol=3)  # unframed, so opcodes can be spliced in
    if hole:
        assert stream.count(_HOLE_OPCODE) == 1
        stream = stream.replace(_HOLE_OPCODE, hole)
    return with_checksum(stream)


def nested_list(depth):
    """The pickle opcodes of a list nested `depth` deep."""
    return b"]" * (depth + 1) + b"a" * depth


def stream(dataset, stated=None):
    """The samples of ``dataset`` as a torch IterableDataset; with ``stated``, one whose length says that
    many samples (an IterableDataset's length is its own word: nothing holds it to what it yields)."""
    from torch.utils.data import IterableDataset

    class Stream(IterableDataset):
        def __iter__(self):
            return iter(dataset)

    class StatedStream(Stream):
        def __len__(self):
            return stated

    return Stream() if stated is None else StatedStream()



class BareFramework(Framework):
    """An adaptor with only the members every adaptor must have, none of them reached: for the engine's
    tests whose stand-in operators, layers and models never ask the adaptor for them."""

    tessel = mdl_cls = identity_layer_cls = None

    def parse_model(self, native_model, config):
        raise AssertionError("a bare adaptor parses nothing")

    def get_conv_forward_cls(self, layer):
        raise AssertionError("a bare adaptor builds no layer")

    get_conv_depthwise_cls = get_conv_forward_cls
