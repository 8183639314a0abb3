"""The training objects of the engine's loop for torch: optimizer and scheduler factories built from
settings dictionaries, the loop's optimizer and scheduler, the moving-average trainer, and the losses
and evaluation the loop calls.

Losses follow the loop's call convention: ``loss(native_model, batch, device)`` returns the loss
tensor, or a dict of loss tensors with the one to minimise under ``"__loss__"``. Loss classes are
given to the loop as ``{"type": <class>, "kwargs": {...}}``; a class, not a plain function, is
required (the engine tests ``issubclass`` on it).
"""
import hashlib
import inspect
import weakref

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

import tarvelo.framework.tessel as tessel
from brenholt.profiler.utils import Device
from tarvelo.core.loop.extension import AbstractLRScheduler
from tarvelo.core.tools import counted
from tarvelo.framework.functions import KnowledgeDistillation
from tarvelo.texceptions import TUserError

from .inputs import call_model, split_batch, to_device
from .layers import to_numpy
from .modes import evaluation

__all__ = ["TorchTESSEL", "TorchLoopOptimizer", "TorchOptimizerFactory", "TorchSchedulerFactory",
           "TorchLoopScheduler", "TorchEMATrainer", "ClassificationLoss", "TorchKnowledgeDistillation",
           "classification_accuracy"]


class FrozenModelError(TUserError, ValueError):
    """A model the engine's training cannot change: the caller's to fix."""


def _is_concrete(name, value, base):
    return (isinstance(name, str) and not name.startswith("_") and isinstance(value, type)
            and issubclass(value, base) and value is not base)


def _resolve(settings, namespace, base, what, filled=None):
    """The torch class named by ``settings["name"]`` and the other entries as its keywords; a bad
    name or keyword fails here, naming the value, before anything is built. ``filled`` names the
    argument the factory passes itself (by default the class's first)."""
    if not isinstance(settings, dict) or "name" not in settings:
        raise ValueError(f"{what} settings need a 'name' entry; got {settings!r}")
    kwargs = dict(settings)
    name = kwargs.pop("name")
    cls = getattr(namespace, name, None) if isinstance(name, str) else None
    if not _is_concrete(name, cls, base):
        known = sorted(key for key, value in vars(namespace).items() if _is_concrete(key, value, base))
        raise ValueError(f"Unknown {what} {name!r}; known: {', '.join(known)}")
    parameters = list(inspect.signature(cls).parameters.values())
    if not any(p.kind is p.VAR_KEYWORD for p in parameters):
        filled = filled or parameters[0].name
        accepted = [p.name for p in parameters if p.name != filled and p.kind is not p.VAR_POSITIONAL]
        unknown = [key for key in kwargs if key not in accepted]
        if unknown:
            raise TypeError(f"{what} {name!r} does not take {', '.join(map(repr, unknown))}; "
                            f"it takes {', '.join(accepted)}")
    return cls, kwargs




class TorchOptimizerFactory(tessel.NativeOptimizerFactory):
    """Makes ``torch.optim.<name>(model.parameters(), **rest)`` from ``{"name": <name>, **rest}``."""

    def __init__(self, param_dict):
        self.optimizer_cls, self.kwargs = _resolve(param_dict, torch.optim, torch.optim.Optimizer,
                                                   "torch optimizer")
        _refuse_zero_eps(self.optimizer_cls, self.kwargs)

    def make(self, native_model):
        if not any(p.requires_grad for p in native_model.parameters()):
            # Said here rather than by the first backward pass, which only finds a loss without gradient.
            raise FrozenModelError("The model has no trainable parameters (every parameter has requires_grad=False), "
                                   "so no training can fine-tune it: unfreeze it (`model.requires_grad_(True)`) "
                                   "before handing it over")
        optimizer = _made(self.optimizer_cls, native_model, self.kwargs)
        _check_eps_fits(optimizer)
        return optimizer


# Devices torch's fused optimizer kernels run on.
_FUSED_DEVICES = ("cpu", "cuda")


def _made(cls, native_model, kwargs):
    """``cls(native_model.parameters(), **kwargs)``, with torch's fused kernel where the optimizer has
    one and the settings choose no implementation (neither 'fused' nor 'foreach'): it updates each
    weight in one pass, where the default steps make temporaries of a weight's size (two for Adam)
    that set the peak of a run on a model with a large layer. Same algorithm; the last bits of a
    weight may differ. The kernel takes no sparse gradient (an embedding with ``sparse=True``)."""
    params = list(native_model.parameters())
    fusable = ("fused" in inspect.signature(cls).parameters and "fused" not in kwargs and "foreach" not in kwargs
               and params and all(p.is_floating_point() and p.device.type in _FUSED_DEVICES for p in params)
               and not kwargs.get("differentiable")
               and not any(getattr(m, "sparse", False) is True for m in native_model.modules()
                           if isinstance(m, (nn.Embedding, nn.EmbeddingBag))))
    if fusable:
        try:
            return cls(params, **kwargs, fused=True)
        except (RuntimeError, ValueError, TypeError):
            pass  # a dtype, device or setting the fused kernel does not take: the default implementation
    return cls(params, **kwargs)


def _refuse_zero_eps(cls, kwargs):
    """Refuses an ``eps`` of 0, which torch takes: the optimizers that have one divide by it plus a
    gradient's running size, so every weight whose gradient is 0 at a step (a ReLU that is off, an
    unused class) gets 0/0 and the model trains to NaN, in any precision. Said when the settings are
    read, before any work, rather than as a NaN loss after the reference's profile and export."""
    eps = kwargs.get("eps")
    if isinstance(eps, (int, float)) and not isinstance(eps, bool) and eps == 0:
        taken = inspect.signature(cls).parameters.get("eps")
        default = None if taken is None else taken.default
        given = f" (its default is {default:g})" if isinstance(default, (int, float)) and default > 0 else ""
        raise ValueError(f"{cls.__name__}'s 'eps' is 0, which its steps divide by wherever a gradient is 0, training "
                         f"the model to NaN: give an 'eps' above 0, or leave it out{given}")


def _check_eps_fits(optimizer):
    """Refuses an optimizer whose ``eps`` is zero in the precision of the weights it updates: Adam,
    RMSprop and their kin then divide by zero wherever a gradient's square underflows, which in
    float16 (smallest value 6e-8) is most of them, and the model trains to NaN at its first steps."""
    name = type(optimizer).__name__
    for group in optimizer.param_groups:
        eps = group.get("eps")
        if not isinstance(eps, (int, float)) or isinstance(eps, bool) or eps < 0:
            continue  # torch refuses a negative eps itself
        for p in group["params"]:
            if p.is_floating_point() and torch.tensor(eps, dtype=p.dtype) == 0:
                raise ValueError(f"The optimizer {name}'s eps {eps:g} is 0 in {p.dtype}, the model's weights, so "
                                 f"its steps divide by zero and train the model to NaN: give the optimizer "
                                 f"settings an 'eps' of at least 1e-4 (e.g. {{\"name\": \"{name}\", \"eps\": 1e-4, ...}}), "
                                 f"another optimizer, or train a float32 model (`model.float()` and float32 data)")


class TorchSchedulerFactory(tessel.NativeSchedulerFactory):
    """Makes ``torch.optim.lr_scheduler.<name>(optimizer, **rest)`` from ``{"name": <name>, **rest}``.
    A scheduler over schedulers of its own (``ChainedScheduler``, ``SequentialLR``) takes them as a list
    of such settings under ``"schedulers"``, each made on the same optimizer."""

    def __init__(self, param_dict):
        self.scheduler_cls, self.kwargs = _resolve(param_dict, torch.optim.lr_scheduler,
                                                   torch.optim.lr_scheduler.LRScheduler,
                                                   "torch learning-rate scheduler", filled="optimizer")
        self.inner = None
        if "schedulers" in inspect.signature(self.scheduler_cls).parameters:
            self.kwargs = dict(self.kwargs)
            self.inner = _inner_factories(self.scheduler_cls.__name__, self.kwargs.pop("schedulers", None))

    def make(self, native_optimizer):
        if self.inner is None:
            return self.scheduler_cls(native_optimizer, **self.kwargs)
        schedulers = [factory.make(native_optimizer) for factory in self.inner]
        return self.scheduler_cls(optimizer=native_optimizer, schedulers=schedulers, **self.kwargs)

    def check_steps(self, steps, how):
        """Refuses a schedule of a fixed length shorter than the ``steps`` a training gives it (``how``
        says how it counts them): ``OneCycleLR`` raises at the step past its total, mid-training."""
        if issubclass(self.scheduler_cls, torch.optim.lr_scheduler.ChainedScheduler):
            for factory in self.inner or ():  # each steps at every step of the chain
                factory.check_steps(steps, how)
        if not issubclass(self.scheduler_cls, torch.optim.lr_scheduler.OneCycleLR):
            return
        total = self.kwargs.get("total_steps")
        if total is not None:
            source = f"'total_steps' {total}"
        else:  # the scheduler's own rule: total_steps, else epochs x steps_per_epoch
            epochs, per_epoch = self.kwargs.get("epochs"), self.kwargs.get("steps_per_epoch")
            if not all(isinstance(n, int) for n in (epochs, per_epoch)):
                return  # the scheduler refuses these itself when it is built
            total, source = epochs * per_epoch, f"'epochs' {epochs} x 'steps_per_epoch' {per_epoch}"
        if isinstance(total, int) and not isinstance(total, bool) and total < steps:
            raise ValueError(f"OneCycleLR takes {counted(total, 'step')} ({source}) but {how} and fails at the step "
                             f"past them: give it a 'total_steps' of {steps}")


def _inner_factories(name, settings):
    """The factories of the schedulers that ``name`` (``ChainedScheduler``, ``SequentialLR``) steps, from
    its list of scheduler settings."""
    form = "a list of scheduler settings, {\"name\": <torch.optim.lr_scheduler class>, <its keywords>} each"
    if not isinstance(settings, (list, tuple)) or not settings:
        raise ValueError(f"torch learning-rate scheduler {name!r} takes 'schedulers' as {form}; got {settings!r}")
    factories = []
    for i, entry in enumerate(settings):
        if isinstance(entry, dict) and "interval" in entry:
            raise ValueError(f"'schedulers' entry {i} of {name!r} has an 'interval': the schedulers it holds step "
                             f"when it steps, at its own 'interval'; leave it out of the entry")
        try:
            factories.append(TorchSchedulerFactory(entry))
        except (TypeError, ValueError) as error:
            raise type(error)(f"'schedulers' entry {i} of {name!r}: {error}") from error
    return factories


def _map_tensors(value, convert, kind):
    if isinstance(value, kind):
        return convert(value)
    if isinstance(value, dict):
        return {key: _map_tensors(item, convert, kind) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_map_tensors(item, convert, kind) for item in value)
    return value


class TorchLoopOptimizer(tessel.LoopOptimizer):
    """The loop's optimizer over a ``torch.optim`` optimizer; its state travels as numpy arrays, so a
    checkpoint does not depend on the device it was taken on (bfloat16 state, which numpy lacks, as
    float32: loading gives each state tensor its parameter's dtype again)."""

    def optimize_step(self, step):
        """One optimization step for the loss tensor ``step``."""
        self.native_optimizer.zero_grad()
        step.backward()
        self.native_optimizer.step()

    def release(self):
        """Drops the moment estimates and the gradients once the loop is over: two to three copies of
        the trained weights that nothing reads after the training."""
        self.native_optimizer.zero_grad(set_to_none=True)
        self.native_optimizer.state.clear()

    def dump_native_info(self):
        return _map_tensors(self.native_optimizer.state_dict(), to_numpy,
                            torch.Tensor)

    def load_native_info(self, native_state):
        # load_state_dict moves the state to each parameter's device and dtype.
        self.native_optimizer.load_state_dict(_map_tensors(native_state, torch.from_numpy, np.ndarray))
        return self


class TorchTESSEL(tessel.TESSEL):
    """The training objects of torch, held by ``TorchFramework.tessel``."""

    def __init__(self, config):
        super().__init__(config)
        self.config = config

    def native_optimizer_factory_from_dict(self, param_dict):
        return TorchOptimizerFactory(param_dict)

    def native_scheduler_factory_from_dict(self, param_dict):
        return TorchSchedulerFactory(param_dict)

    @property
    def loop_optimizer_cls(self):
        return TorchLoopOptimizer

    @property
    def loop_scheduler_cls(self):
        return TorchLoopScheduler

    @property
    def ema_trainer_cls(self):
        return TorchEMATrainer


def torch_device(device):
    """The torch device of an engine ``Device`` (or a torch device/text); None leaves data in place."""
    if device is None or isinstance(device, (str, torch.device)):
        return device
    return "cuda" if Device(device) is Device.GPU else "cpu"


def _split_batch(batch, device):
    inputs, targets = split_batch(batch)
    target = torch_device(device)
    return to_device(inputs, target), to_device(targets, target)


def _step_takes_metric(scheduler):
    """Whether ``scheduler.step`` needs a value (``ReduceLROnPlateau``'s metric). Every other torch
    scheduler's optional argument is an epoch number: a metric handed there would set the epoch."""
    try:
        parameters = list(inspect.signature(scheduler.step).parameters.values())
    except (TypeError, ValueError):
        return isinstance(scheduler, torch.optim.lr_scheduler.ReduceLROnPlateau)
    return bool(parameters) and parameters[0].default is inspect.Parameter.empty and parameters[0].kind in (
        inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)


class TorchLoopScheduler(AbstractLRScheduler):
    """The loop extension over a ``torch.optim.lr_scheduler`` scheduler. Event steps call
    ``step()``. Message steps (one per evaluation) call ``step(metric)`` where the scheduler's step
    takes the metric (``ReduceLROnPlateau``), and ``step()`` for any other scheduler."""

    def _step_lr(self, *args, **kwargs):
        if args and not _step_takes_metric(self.native_scheduler):
            args = ()
        self.native_scheduler.step(*args, **kwargs)
        rates = [group["lr"] for group in self.native_scheduler.optimizer.param_groups]
        return rates[0] if len(set(rates)) == 1 else tuple(rates)

    def dump_native_info(self):
        return _map_tensors(self.native_scheduler.state_dict(), to_numpy,
                            torch.Tensor)

    def load_native_info(self, native_state):
        if native_state is not None:
            self.native_scheduler.load_state_dict(_map_tensors(native_state, torch.from_numpy, np.ndarray))
            # Chainable schedulers step from the optimizer's current rate: put back the rate in force.
            last = native_state.get("_last_lr")
            if last is not None:
                for group, rate in zip(self.native_scheduler.optimizer.param_groups, last):
                    group["lr"] = rate
        return self.native_scheduler

    @classmethod
    def get_default_scheduler_dict(cls, task=None):
        """Default loop-form scheduler settings: cosine annealing stepped every epoch for
        classification (and when no task is given), a plateau scheduler on the evaluation metric for
        the other tasks. A new dict per call."""
        kind = getattr(task, "value", task)
        if kind in (None, "classification"):
            return {"name": "CosineAnnealingLR", "T_max": 100, "eval_based": False,
                    "triggers": {"after_epoch": True}}
        return {"name": "ReduceLROnPlateau", "mode": "max", "patience": 5, "eval_based": True}


class TorchEMATrainer:
    """Keeps ``model`` (a native model) an exponential moving average of the trained model's weights,
    updated after every ``every`` ("iteration" or "epoch"). The decay ramps up over the first updates
    (``min(decay, (1 + n) / (10 + n))``) so that the average does not stay near the initial weights in
    short trainings. Buffers (batch-norm statistics) are copied."""

    def __init__(self, model, decay=0.999, every="iteration"):
        if not 0.0 <= decay < 1.0:
            raise ValueError(f"decay must be in [0, 1), got {decay!r}")
        if every not in ("iteration", "epoch"):
            raise ValueError(f"every must be 'iteration' or 'epoch', got {every!r}")
        self.model = model
        self.decay = decay
        self.every = every
        self.updates = 0

    @torch.no_grad()
    def update(self, kind, number, native_model):
        if kind != self.every:
            return
        decay = min(self.decay, (1 + self.updates) / (10 + self.updates))
        averaged = self.model.state_dict()
        for name, value in native_model.state_dict().items():
            target = averaged[name]
            if target.dtype.is_floating_point:
                target.mul_(decay).add_(value.detach(), alpha=1 - decay)
            else:
                target.copy_(value)
        self.updates += 1

    def dump_native_info(self):
        return {"decay": self.decay, "every": self.every, "updates": self.updates}

    def load_native_info(self, state):
        self.decay, self.every, self.updates = state["decay"], state["every"], state["updates"]


class ClassificationLoss:
    """Cross-entropy of the model's outputs against the targets of ``(inputs, targets)`` batches."""

    def __init__(self, **cross_entropy_kwargs):
        self.kwargs = cross_entropy_kwargs

    def __call__(self, native_model, batch, device):
        inputs, targets = _split_batch(batch, device)
        return F.cross_entropy(call_model(native_model, inputs), targets, **self.kwargs)


class TeacherOutputs:
    """The teacher's outputs, kept per input sample (by the bytes of the sample), so that a split
    iterated again, in any order, costs no teacher forward. Served only while it is safe: a batch is
    answered from memory only when every sample of it is held. A batch seen before as it is gets its
    own outputs back; the first batch of new composition of each teacher state is also run and
    compared, and a mismatch (a teacher whose output for a sample depends on the rest of the batch)
    switches the store off. A change of the teacher's weights empties it; a split whose samples never
    repeat (random transforms) switches it off once it would be full."""

    def __init__(self, max_bytes=64 << 20):
        self.max_bytes = max_bytes
        self.enabled = True
        self._reset(None)

    def _reset(self, version):
        self.rows, self.bytes, self.version, self.verified, self.served = {}, 0, version, False, 0
        self.batches = set()

    def _switch_off(self):
        self.enabled = False
        self.rows.clear()
        self.batches.clear()

    @staticmethod
    def _version(native):
        return tuple((id(t), t._version) for t in list(native.parameters()) + list(native.buffers()))

    @staticmethod
    def _run(native, inputs):
        with torch.inference_mode():
            out = call_model(native, inputs)
        # Outside inference mode again: the loss keeps the outputs for its backward pass.
        return out.clone() if isinstance(out, torch.Tensor) else out

    def __call__(self, native, inputs):
        if not (self.enabled and isinstance(inputs, torch.Tensor) and inputs.device.type == "cpu" and inputs.dim()):
            return self._run(native, inputs)
        version = self._version(native)
        if version != self.version:
            self._reset(version)
        try:
            keys = [hashlib.blake2b(row.numpy().tobytes(), digest_size=16).digest()
                    for row in inputs.detach().contiguous()]
        except (TypeError, RuntimeError):  # a dtype numpy cannot hold
            self.enabled = False
            return self._run(native, inputs)
        if all(k in self.rows for k in keys):
            held = torch.stack([self.rows[k] for k in keys])
            if self.verified or tuple(keys) in self.batches:
                self.served += 1
                return held
            fresh = self._run(native, inputs)
            self.verified = torch.allclose(fresh, held, rtol=1e-4, atol=1e-5)
            if not self.verified:
                self._switch_off()
            return fresh
        out = self._run(native, inputs)
        if not isinstance(out, torch.Tensor) or out.shape[:1] != inputs.shape[:1]:
            self.enabled = False
            return out
        row_bytes = out[0].numel() * out.element_size()
        if self.bytes + row_bytes * len(keys) > self.max_bytes:
            if not self.served:  # full, and nothing ever came back: samples do not repeat
                self._switch_off()
            return out
        fresh_rows = 0
        for k, row in zip(keys, out.detach()):
            if k not in self.rows:
                self.rows[k] = row.clone()  # never a view the caller could change
                self.bytes += row_bytes
                fresh_rows += 1
        if not self.verified and fresh_rows == len(keys):  # every row of it comes from this very batch
            self.batches.add(tuple(keys))
        return out


_TEACHER_STORES = weakref.WeakKeyDictionary()


class TorchKnowledgeDistillation(KnowledgeDistillation):
    """Distils the teacher's softened outputs (temperature ``temperature``) into the student, mixed
    with the cross-entropy on the targets: ``alpha * KD + (1 - alpha) * CE``. The teacher runs in
    evaluation mode without gradients; its own mode flag is restored after each batch. Its outputs are
    kept per sample (``TeacherOutputs``): an epoch over the same samples runs no teacher.

    The soft term is light by default: a pruned candidate gets a few epochs, and a heavier pull
    towards the reference slows its recovery of the labels and copies a weak reference's mistakes
    (at weight 0.5 short fine-tunes met the accuracy target far less often than cross-entropy alone;
    at 0.1 as often, and long ones ended as high or higher)."""

    def __init__(self, teacher, device, temperature=4.0, alpha=0.1):
        super().__init__(teacher, device, temperature=temperature, alpha=alpha)
        if temperature <= 0 or not 0.0 <= alpha <= 1.0:
            raise ValueError(f"need temperature > 0 and 0 <= alpha <= 1, got {temperature!r}, {alpha!r}")
        self.temperature = temperature
        self.alpha = alpha

    def __getstate__(self):
        state = super().__getstate__()
        state.pop("_teacher_outputs", None)
        return state

    def __call__(self, native_model, batch, device):
        inputs, targets = _split_batch(batch, device)
        student = call_model(native_model, inputs)
        teacher = self.teacher.native_model
        outputs = self.__dict__.get("_teacher_outputs")
        if outputs is None:
            # One store per teacher: every candidate of a search distils the same reference.
            outputs = self._teacher_outputs = _TEACHER_STORES.setdefault(teacher, TeacherOutputs())
        with evaluation(teacher, grad=torch.is_grad_enabled()):
            reference = outputs(teacher, inputs)
        t = self.temperature
        soft = F.kl_div(F.log_softmax(student / t, dim=1), F.softmax(reference / t, dim=1),
                        reduction="batchmean") * (t * t)
        hard = F.cross_entropy(student, targets)
        return {"__loss__": self.alpha * soft + (1 - self.alpha) * hard, "kd": soft, "ce": hard}


def label_outside(labels, classes):
    """A label of the non-empty ``labels`` outside 0 .. ``classes`` - 1 (the lowest when negative,
    else the highest), or None."""
    low, high = int(labels.min()), int(labels.max())
    if low < 0:
        return low
    return high if high >= classes else None


def _check_labels(targets, logits):
    # A label past the outputs would count as a miss without a word; the run's first evaluation
    # of the reference meets every label of the evaluation split, so it is named there.
    if isinstance(logits, torch.Tensor) and logits.dim() >= 2 and not targets.is_floating_point() and targets.numel():
        classes = logits.shape[1]
        bad = label_outside(targets, classes)
        if bad is not None:
            raise ValueError(f"label {bad} is outside the model's {classes} classes (0 to {classes - 1})")


@torch.no_grad()
def classification_accuracy(native_model, data_split, device=None):
    """Top-1 accuracy (percent) of the model over a split of ``(inputs, targets)`` batches."""
    correct = total = 0
    with evaluation(native_model):
        for batch in data_split:
            inputs, targets = _split_batch(batch, device)
            logits = call_model(native_model, inputs)
            _check_labels(targets, logits)
            # NaN logits (a NaN input, broken weights) are no prediction: argmax would still pick a
            # class and the accuracy would look sound.
            if bool(torch.isnan(logits).any()):
                return {"accuracy": float("nan")}
            correct += (logits.argmax(dim=1) == targets).sum().item()
            total += targets.numel()
    return {"accuracy": 100.0 * correct / max(total, 1)}
