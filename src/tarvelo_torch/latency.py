"""Latency of torch models, measured the way a comparison can trust: the models are timed in turns
(interleaved rounds, the order rotating each round) after a warm-up, so a burst of load on a shared
machine hits all of them alike; each model's figure is the median over the rounds with half the
interquartile range as its spread. A model runs in torch eager mode or in onnxruntime, the runtime an
onnx export is deployed to. Both runtimes use one thread: figures on a busy machine stay comparable."""
import atexit
import collections
import contextlib
import hashlib
import os
import shutil
import statistics
import tempfile
import time
import weakref
from collections.abc import Mapping
from typing import NamedTuple

import torch

from tarvelo.framework.distributed import hvd_eval_wrap

from . import quantization
from .export import ONNX_EXPORT_OPTIONS, ort_session, write_checked_onnx
from .inputs import call_model, positional, tensors
from .memory import weigh_named
from .modes import evaluation
from .model import native_fingerprint
from .profiling import TorchProfilerBackend

__all__ = ["Latency", "LatencyMethods", "RUNTIMES", "measure_latency"]

# "native": torch eager mode, the framework's own runtime.
RUNTIMES = ("native", "onnxruntime")


class Latency(NamedTuple):
    """Seconds of one forward pass of a batch: the median over rounds and half their interquartile range."""
    median: float
    spread: float


@contextlib.contextmanager
def _one_thread():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        yield
    finally:
        torch.set_num_threads(threads)


def _torch_runner(native, inputs):
    def run():
        with torch.inference_mode():
            call_model(native, inputs)
    return run


def write_timed_onnx(native, inputs, path, options=None, dataloader=None, lineage=None):
    """Writes the model as the onnx file ``path`` (in a directory of its own), written and checked as
    the run's onnx exports are (``write_checked_onnx``, with the run's export ``options``, its
    "batch_size" included: the same exporters, dynamic axes and checks, on samples of ``dataloader``,
    the run's training split, else of ``inputs``), so that a model whose export would fail has no file
    to time and one whose export would be written is timed on that file. A file whose batch axis could
    not be made dynamic is written again at the batch size of ``inputs``, the one timed. LSQ layers are
    written in the form the onnx export writes them (quantize/dequantize pairs), so what is timed is
    what is deployed. ``lineage``: the run's network it is a copy of, whose files export alike."""
    options = dict(options or {})
    samples = inputs if dataloader is None else dataloader
    timed = len(tensors(inputs)[0])
    # The export's made-up samples are drawn aside from torch's random state, as the timed inputs are.
    with torch.random.fork_rng(devices=[]):
        fixed = _write_timed(native, samples, path, options, lineage)
        if fixed not in (None, timed):
            _write_timed(native, samples, path, dict(options, batch_size=timed), lineage)


def _write_timed(native, samples, path, options, lineage):
    """Writes the file; returns the batch size it is fixed at (None when its batch axis is dynamic)."""
    return write_checked_onnx(native, path, "timed for latency", samples, what="onnx file timed for latency",
                              quiet=True, scratch=True, lineage=lineage, **options)


# The settings of a run's onnx exports that the timed file is written with: all but where the weights
# are stored, which changes nothing the runtime computes or how fast.
TIMED_EXPORT_OPTIONS = tuple(key for key in ONNX_EXPORT_OPTIONS if key != "external_data") + (
    "batch_size", "simplify_model", "resolutions")


def timed_export_options(config):
    """The settings the onnx files of a run with the configuration ``config`` are written with: its
    export options, top-level "onnx_" entries over them, as the run's export stage reads them."""
    config = config if isinstance(config, dict) else {}
    export = config.get("export")
    kwargs = dict((export.get("kwargs") or {}) if isinstance(export, dict) else {})
    kwargs.update({key[len("onnx_"):]: value for key, value in config.items()
                   if isinstance(key, str) and key.startswith("onnx_")})
    return {key: kwargs[key] for key in TIMED_EXPORT_OPTIONS if kwargs.get(key) is not None}


# The sessions of the last models measured: a search compares each candidate with the best so far,
# which is the very model it measured as a candidate one step before (trained since: its weights
# change the file's numbers, not what the runtime computes or how fast). A session serves only that
# same model object, with the architecture and inputs it was made for, and goes when the model goes.
# Two entries, so that no more than a comparison's worth of sessions outlives a measurement. A kept
# session holds the model's weights (about 1.2 times its file) through the training of the next
# candidate, where a large model's would add two copies to the run's peak: sessions are kept only
# while their files come to at most _KEPT_SESSION_BYTES together. A larger model's file stays on disk
# instead (``_TIMED_FILES``), and measuring it again opens a session on that file.
_SESSIONS = collections.OrderedDict()
_KEPT_SESSIONS = 2
_KEPT_SESSION_BYTES = 32 * 2**20

# The timed file of every network measured, by the same key as its session: each network is exported
# once, however often it is timed (a large model's export takes seconds to tens of seconds, its timing
# as long). A file is kept for the model objects measured on it (its owners): the model object itself,
# or, for the models of a run, any copy of the run's reference with that architecture (its lineage, see
# ``LatencyMethods.measure_latency``): the search's copy of the reference and the reference, a candidate
# timed before its training and the best it became, are one network each. A file whose owners are all
# gone stays until the next measurement that does not time its network (the closing measurement comes
# after the search has let go of the models it timed), or the process's end.
_TIMED_FILES = {}
_timed_directory = None


class _TimedFile:
    """A timed file and the model objects measured on it (weak references). The file of a model object
    without a lineage goes with that object: another object could later take its address, and so its
    key."""

    def __init__(self, key, path, lineage):
        self.key, self.path, self.lineage = key, path, lineage
        self.owners = []

    def own(self, native):
        if not any(ref() is native for ref in self.owners):
            self.owners.append(weakref.ref(native, self._gone if self.lineage is None else None))

    def _gone(self, _):
        if _TIMED_FILES.get(self.key) is self and not self.owned():
            _forget_file(self.key)

    def owned(self):
        self.owners = [ref for ref in self.owners if ref() is not None]
        return bool(self.owners)


def _timed_files_directory():
    """The directory of this process's timed files, made on first use and removed at exit."""
    global _timed_directory
    if _timed_directory is None or not os.path.isdir(_timed_directory):
        _timed_directory = tempfile.mkdtemp(prefix="tarvelo-timed-")
        atexit.register(shutil.rmtree, _timed_directory, True)
    return _timed_directory


def _forget_file(key):
    held = _TIMED_FILES.pop(key, None)
    _SESSIONS.pop(key, None)
    if held is not None:
        shutil.rmtree(os.path.dirname(held.path), ignore_errors=True)


def _forget_unowned(keep):
    """Removes the files whose models are all gone, but for those of the keys ``keep``."""
    for key in [key for key, held in _TIMED_FILES.items() if key not in keep and not held.owned()]:
        _forget_file(key)


def forget_lineage_files():
    """Removes the timed files and sessions of the copies of a run's models (those of a lineage): no copy
    of them is timed once the run has ended, and a large model's file would stay on disk, its session
    in memory, as long as the caller holds the model the run returned."""
    for key in [key for key, held in _TIMED_FILES.items() if held.lineage is not None]:
        _forget_file(key)


def _held_file(key):
    """The timed file of ``key`` written when its network was first measured, or None."""
    held = _TIMED_FILES.get(key)
    return held.path if held is not None and os.path.isfile(held.path) else None


def _timed_file(native, key, inputs, options, dataloader, lineage=None):
    """The path of ``native``'s timed file: the one written when its network was first measured, else a
    new one; ``native`` is one of its owners from now on."""
    path = _held_file(key)
    if path is None:
        # a directory per file: a failed attempt clears the directory it was written in
        directory = tempfile.mkdtemp(dir=_timed_files_directory())
        path = os.path.join(directory, "timed.onnx")
        try:
            write_timed_onnx(native, inputs, path, options, dataloader, lineage)
        except BaseException:
            shutil.rmtree(directory, ignore_errors=True)
            raise
        if key in _TIMED_FILES:
            _forget_file(key)
        _TIMED_FILES[key] = _TimedFile(key, path, lineage)
    _TIMED_FILES[key].own(native)
    return path


def _session_key(native, positional_inputs, options, lineage=None):
    """What the speed of the exported graph depends on, for one model object (or, with ``lineage``,
    for the copies of one model that share it): its architecture (modules, settings, hooks, tensor
    shapes and types), its inputs (tensor shapes, other values) and the exporter settings; not the
    weights' values."""
    origin = f"lineage {lineage}" if lineage is not None else f"object {id(native)}"
    digest = hashlib.sha256(f"{origin}\n{native_fingerprint(native)}\n{sorted((options or {}).items())}".encode())
    if quantization.holds_lsq(native):
        # Its buffers' values (signedness, calibration) choose the quantized form that is exported;
        # the state digest covers every tensor's name, shape and type too.
        digest.update(TorchProfilerBackend().state_digest(native).encode())
    else:
        for name, tensor in native.state_dict().items():
            digest.update(f"{name} {tuple(tensor.shape)} {tensor.dtype}\n".encode())
    for item in positional_inputs:
        shown = f"{tuple(item.shape)} {item.dtype}" if isinstance(item, torch.Tensor) else repr(item)
        digest.update(f"input {shown}\n".encode())
    return digest.hexdigest()


def _onnxruntime_runners(natives, inputs, options, dataloader, lineages=None):
    """A runner per model of ``natives``, each on its own onnxruntime session (a kept one where it
    serves, else one on the model's timed file, written the first time it is measured). Every file is
    written before any session is made, one export at a time: a session holds about 1.2 times its
    model's weights, and a model's export, which holds about three times its weights while it writes,
    would otherwise add to the sessions made before it."""
    positionals = [positional(native, inputs) for native in natives]
    lineages = list(lineages) if lineages is not None else [None] * len(natives)
    keys = [_session_key(native, p, options, lineage) for native, p, lineage in zip(natives, positionals, lineages)]
    _forget_unowned(set(keys))
    sessions = [None] * len(natives)
    paths = {}
    kept = [_SESSIONS.get(key) for key in keys]
    # A session of a lineage's network serves any copy of it; one of a model object, that object alone.
    kept = [held[1] if held is not None and (held[0]() is native or (lineage is not None and held[0]() is not None))
            else None for held, native, lineage in zip(kept, natives, lineages)]
    for k, (native, key) in enumerate(zip(natives, keys)):
        if kept[k] is not None:
            _SESSIONS.move_to_end(key)
            sessions[k] = kept[k]
            if key in _TIMED_FILES:
                _TIMED_FILES[key].own(native)
            continue
        paths[k] = _timed_file(native, key, inputs, options, dataloader, lineages[k])
    for k, path in paths.items():
        size = os.path.getsize(path)
        sessions[k] = ort_session(path, threads=1)
        if size <= _KEPT_SESSION_BYTES:
            key = keys[k]
            _SESSIONS[key] = (weakref.ref(natives[k], lambda _, key=key: _SESSIONS.pop(key, None)), sessions[k], size)
            while len(_SESSIONS) > _KEPT_SESSIONS or sum(e[2] for e in _SESSIONS.values()) > _KEPT_SESSION_BYTES:
                _SESSIONS.popitem(last=False)
    return [_session_runner(session, p) for session, p in zip(sessions, positionals)]


def _session_runner(session, positional_inputs):
    args = [t for t in positional_inputs if isinstance(t, torch.Tensor)]
    feed = {arg.name: t.detach().cpu().numpy() for arg, t in zip(session.get_inputs(), args)}

    def run():
        session.run(None, feed)
    return run


def _spread(values):
    if len(values) < 2:
        return 0.0
    q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return (q3 - q1) / 2


def _calibrated_repeats(runners, block_seconds):
    """Passes per timed block: enough for the fastest model to fill ``block_seconds`` (timer resolution
    and per-call jitter then matter little), one for a model slower than that."""
    fastest = float("inf")
    for run in runners:
        start = time.perf_counter()
        run()
        fastest = min(fastest, time.perf_counter() - start)
    return max(1, min(1000, int(block_seconds / max(fastest, 1e-7))))


def measure_latency(natives, inputs, runtime="native", rounds=9, repeats=None, warmup=2, block_seconds=0.002,
                    budget_seconds=10.0, export_options=None, dataloader=None, lineages=None):
    """``Latency`` of each model of ``natives`` on ``inputs`` (one batch), in ``runtime`` ("native",
    torch eager mode, or "onnxruntime", exported with the run's onnx export settings ``export_options``,
    see ``timed_export_options``, and checked on samples of ``dataloader``). Every round times
    ``repeats`` consecutive passes of each model in turn (by default as many as fill
    ``block_seconds`` for the fastest model); past
    ``budget_seconds`` no new round starts once three are done (large models stay affordable).
    ``lineages``, one per model (None for none), lets copies of one model with the same architecture
    share the onnx file timed: without one, a model object's file serves that object alone."""
    if runtime not in RUNTIMES:
        raise ValueError(f"unknown latency runtime {runtime!r}; expected one of {RUNTIMES}")
    if rounds < 1 or (repeats is not None and repeats < 1):
        raise ValueError(f"need at least one round and one repeat, got rounds={rounds!r}, repeats={repeats!r}")
    with contextlib.ExitStack() as modes, _one_thread():
        for native in natives:
            modes.enter_context(evaluation(native, grad=torch.is_grad_enabled()))
        if runtime == "native":
            runners = [_torch_runner(native, inputs) for native in natives]
        else:
            runners = _onnxruntime_runners(natives, inputs, export_options, dataloader, lineages)
        for run in runners:
            for _ in range(warmup):
                run()
        if repeats is None:
            repeats = _calibrated_repeats(runners, block_seconds)
        samples = [[] for _ in runners]
        started = time.perf_counter()
        for r in range(rounds):
            if r >= 3 and time.perf_counter() - started > budget_seconds:
                break
            for k in range(len(runners)):
                index = (k + r) % len(runners)
                run = runners[index]
                start = time.perf_counter()
                for _ in range(repeats):
                    run()
                samples[index].append((time.perf_counter() - start) / repeats)
    return [Latency(statistics.median(s), _spread(s)) for s in samples]


class LatencyMethods:
    """The adaptor's latency measurement for the engine (a ``Framework`` mixin)."""

    @staticmethod
    def latency_runtime_label(runtime):
        """How the closing report names a runtime."""
        return f"{'torch' if runtime == 'native' else runtime}, 1 thread"

    def measure_latency(self, models, data_splits, batch_size, runtime="native", rounds=9):
        """(median, spread) seconds per engine model of ``models``, measured interleaved on random inputs
        of ``batch_size`` from the train split's forward pass, in ``runtime``, over ``rounds`` rounds."""
        device = next((p.device for m in models for p in m.native_model.parameters()), torch.device("cpu"))
        train = data_splits.get("train") if isinstance(data_splits, Mapping) else None
        # Each model runs on the batch: one whose forward the memory cannot hold is refused before it is made.
        for model in models:
            weigh_named(train, model.native_model, batch_size, device, "profiler_batch_size",
                        "the latency measurements' batch of that many made-up samples")
        # Drawn aside from torch's random state: a timing read back from the cache and one measured
        # leave training the same random stream.
        with torch.random.fork_rng(devices=[]):
            inputs = TorchProfilerBackend().random_inputs(data_splits, batch_size, device)
        if runtime == "onnxruntime" and device.type != "cpu":
            raise ValueError("onnxruntime latency is measured on CPU models only")
        natives = [m.native_model for m in models]
        # In a multi-process run the master alone measures and every process gets its figures, so
        # that all of them take the same decisions.
        options = getattr(self, "timed_export_options", None)
        # The copies of a run's reference (the search's base, its candidates and what they became)
        # carry its lineage: one network among them is exported once, whichever copy is timed.
        lineages = [getattr(m, "timing_lineage", None) for m in models]
        measure = hvd_eval_wrap(lambda: [tuple(f) for f in measure_latency(natives, inputs, runtime, rounds,
                                                                            export_options=options,
                                                                            dataloader=train, lineages=lineages)])
        return measure()

