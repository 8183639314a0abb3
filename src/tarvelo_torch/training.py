"""The training objects of the engine's loop for torch: optimizer and scheduler factories built from
settings dictionaries, and the loop's optimizer."""
import inspect

import numpy as np
import torch

import tarvelo.framework.tessel as tessel

__all__ = ["TorchTESSEL", "TorchLoopOptimizer", "TorchOptimizerFactory", "TorchSchedulerFactory"]


def _is_concrete(name, value, base):
    return (isinstance(name, str) and not name.startswith("_") and isinstance(value, type)
            and issubclass(value, base) and value is not base)


def _resolve(settings, namespace, base, what):
    """The torch class named by ``settings["name"]`` and the other entries as its keywords; a bad
    name or keyword fails here, naming the value, before anything is built."""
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
        accepted = [p.name for p in parameters[1:] if p.kind is not p.VAR_POSITIONAL]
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

    def make(self, native_model):
        return self.optimizer_cls(native_model.parameters(), **self.kwargs)


class TorchSchedulerFactory(tessel.NativeSchedulerFactory):
    """Makes ``torch.optim.lr_scheduler.<name>(optimizer, **rest)`` from ``{"name": <name>, **rest}``."""

    def __init__(self, param_dict):
        self.scheduler_cls, self.kwargs = _resolve(param_dict, torch.optim.lr_scheduler,
                                                   torch.optim.lr_scheduler.LRScheduler,
                                                   "torch learning-rate scheduler")

    def make(self, native_optimizer):
        return self.scheduler_cls(native_optimizer, **self.kwargs)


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
    checkpoint does not depend on the device it was taken on."""

    def optimize_step(self, step):
        """One optimization step for the loss tensor ``step``."""
        self.native_optimizer.zero_grad()
        step.backward()
        self.native_optimizer.step()

    def dump_native_info(self):
        return _map_tensors(self.native_optimizer.state_dict(), lambda t: t.detach().cpu().numpy().copy(),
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
        # The scheduler is a loop extension: it derives from the loop extensions' scheduler base.
        raise NotImplementedError("the learning-rate scheduler loop extension is not available yet: "
                                  "it needs the engine's loop extensions (tarvelo.core.loop.extension)")
