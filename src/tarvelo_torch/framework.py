"""``TorchFramework``: the framework adaptor a caller hands to the engine to work on torch models."""
import gc
import sys

import torch

import tarvelo.framework.tessel as tessel
from tarvelo.core.tools import with_article
from tarvelo.framework import Framework
from tarvelo.texceptions import TUserError
from brenholt.profiler import Device

from . import agreement, distributed, layers
from .model import CallerTensors, ModelParsing
from .inputs import DataFormError, InputShapes
from .data import (check_batches, check_classification_batches, check_inputs_fit_model, forget_forward_calls,
                   forward_calls, make_data_splits, set_training_order, training_order)
from .export import ExportChecks, forget_lineage_exports
from .latency import LatencyMethods, forget_lineage_files, timed_export_options
from .modes import hold_attributes, run_thread_modes
from .profiling import forget_uncounted, torch_device
from .quantization import QuantizationMethods
from .training import ClassificationLoss, TorchKnowledgeDistillation, TorchTESSEL, classification_accuracy

__all__ = ["TorchFramework"]


class ModelFormError(TUserError, TypeError):
    """A model that is not a torch module (a state dict, a class): the caller's to fix."""


def _end_at_refusal(refusal, framework):
    """The caller's own ``initialize`` (the README's pattern, a script driving the plans) refused the launch:
    said in one line as a Job says it, and the process ends, as the script cannot go on as a process of
    the run it was launched into. With status 1, but under torchrun with status 0, as a refused Job's
    script ends: torchrun would restart the group into the same refusal and print a traceback of its
    own. A process that could not join under torchrun ends with status 1 inside ``say_refusal``."""
    from tarvelo.job import say_refusal

    say_refusal(refusal, framework)
    raise SystemExit(0 if distributed.shares_console() else 1)


class DeviceUnavailableError(TUserError, RuntimeError):
    """A device the configuration asks for that this machine does not have: the caller's to fix."""


def _compiled_module_cls():
    """torch.compile's wrapper class, or None while torch.compile was never imported (nothing can be one)."""
    eval_frame = sys.modules.get("torch._dynamo.eval_frame")
    return getattr(eval_frame, "OptimizedModule", None)


def refuse_wrappers(native_model):
    """Refuses a data-parallel or torch.compile wrapper, at the root or inside, naming where it is and
    what to pass. A data-parallel wrapper's forward scatters over the devices it chose, not the run's
    (the engine runs its own data-parallel training under torchrun), and its network is no layer the
    engine can rewrite. A compiled module hides its forward from torch.fx, so the whole model has no
    graph view, each rewritten candidate is compiled again, and the exporters cannot take it; the
    module it compiles gives the same answer with none of that, and the caller compiles the result. A
    TorchScript module (torch.jit.script or trace) is refused alike: its deep copy holds parameters that
    are no leaves of autograd, so no copy of it trains, and its code is no module tree to rewrite."""
    compiled = _compiled_module_cls()
    for path, module in native_model.named_modules():
        if isinstance(module, (torch.nn.DataParallel, torch.nn.parallel.DistributedDataParallel)):
            name = type(module).__name__
            if not path:
                raise ModelFormError(f"The model is wrapped in {name}: pass the module it wraps (model.module); "
                                     f"the returned model is that module, which you may wrap again")
            raise ModelFormError(f"The model's module '{path}' is wrapped in {name}: put the module it wraps "
                                 f"('{path}.module') in its place and pass the model; the engine runs its own "
                                 f"data-parallel training under torchrun")
        if isinstance(module, torch.jit.ScriptModule):
            made = "torch.jit.trace" if isinstance(module, torch.jit.TracedModule) else "torch.jit.script"
            what = f"{type(module).__name__}, made by {made}"
            if not path:
                raise ModelFormError(f"The model is a TorchScript module ({what}): the engine can neither copy "
                                     f"it for training nor rewrite its layers; pass the eager module it was made "
                                     f"from, and script the returned model if you need to")
            raise ModelFormError(f"The model's module '{path}' is a TorchScript module ({what}): the engine can "
                                 f"neither copy it for training nor rewrite its layers; put the eager module it "
                                 f"was made from in its place and pass the model, then script the returned model "
                                 f"if you need to")
        if compiled is not None and isinstance(module, compiled):
            if not path:
                raise ModelFormError("The model is compiled with torch.compile (OptimizedModule): pass the module "
                                     "it compiles (model._orig_mod); the returned model is that module, which you "
                                     "may compile again")
            raise ModelFormError(f"The model's module '{path}' is compiled with torch.compile (OptimizedModule): "
                                 f"put the module it compiles ('{path}._orig_mod') in its place and pass the "
                                 f"model; compile that module of the returned model again if you need to")


def require_module(native_model):
    if isinstance(native_model, torch.nn.Module):
        refuse_wrappers(native_model)
        return
    if isinstance(native_model, type) and issubclass(native_model, torch.nn.Module):
        hint = f"the class {native_model.__name__}, not a module: build it first ({native_model.__name__}(...))"
    elif isinstance(native_model, dict):
        hint = (f"{with_article(type(native_model).__name__)} (a state dict?), not a module: load it into its "
                "module with load_state_dict and hand over the module")
    else:
        hint = f"{with_article(type(native_model).__name__)}, not a module"
    raise ModelFormError(f"The model is {hint}: expected a trained torch.nn.Module")


def _weight_hooks():
    """The hooks of torch's older reparametrizations, each with the call that folds it away."""
    from torch.nn.utils.spectral_norm import SpectralNorm
    from torch.nn.utils.weight_norm import WeightNorm

    return ((WeightNorm, "torch.nn.utils.weight_norm", "torch.nn.utils.remove_weight_norm"),
            (SpectralNorm, "torch.nn.utils.spectral_norm", "torch.nn.utils.remove_spectral_norm"))


def refuse_hooked_weights(native_model):
    """Refuses layers whose weight a forward pre-hook recomputes from other parameters (torch's older
    weight and spectral norms). Such a weight is a plain attribute, no parameter: after a forward with
    gradients it cannot be deep-copied, a new layer built from it drops the hook, and a prune cuts it
    while the hook's own parameters keep their size."""
    for hook_cls, made_by, remover in _weight_hooks():
        hooked = [f"'{name}' ({type(module).__name__})" for name, module in native_model.named_modules()
                  if any(isinstance(hook, hook_cls) for hook in module._forward_pre_hooks.values())]
        if hooked:
            raise ModelFormError(
                f"The model's layers {', '.join(hooked)} compute their weight through {made_by}'s hook, which "
                f"the engine cannot copy or rewrite: fold it into the weight first with {remover}(layer)")


def refuse_pruning_masks(native_model):
    """Refuses layers pruned with ``torch.nn.utils.prune`` (a parameter ``<name>_orig``, a buffer
    ``<name>_mask`` and a forward pre-hook that multiplies them into ``<name>``), naming them and
    ``torch.nn.utils.prune.remove``, which makes the pruning permanent with the same weights. Taking such
    a layer as it is would keep the mask's promise only on the layers a run leaves: a decomposition or a
    quantization builds new layers from the weight, with no mask, a channel prune cuts ``weight``
    parameters and not ``<name>_orig``, and the hook, carried to a replacement, fails there. The mask's
    zeros are no smaller model either: the engine counts, times and exports dense weights, and an
    exported file would hold each weight twice (the original and the mask)."""
    from torch.nn.utils.prune import BasePruningMethod

    pruned, tensors = [], []
    for name, module in native_model.named_modules():
        for hook in module._forward_pre_hooks.values():
            if isinstance(hook, BasePruningMethod):
                pruned.append(f"'{name}' ({type(module).__name__})")
                tensor = getattr(hook, "_tensor_name", "weight")
                tensors += [] if tensor in tensors else [tensor]
    if pruned:
        one = len(pruned) == 1
        layers = f"layer {pruned[0]} is" if one else f"layers {', '.join(pruned)} are"
        names = ", ".join(f"'{tensor}'" for tensor in tensors)
        call = (f"torch.nn.utils.prune.remove(layer, {names})" if len(tensors) == 1
                else f"torch.nn.utils.prune.remove(layer, name) for each ({names})")
        raise ModelFormError(
            f"The model's {layers} pruned with torch.nn.utils.prune: a forward pre-hook computes {'its' if one else 'their'} "
            f"{names} from an '_orig' parameter and a '_mask' buffer, which the layers the engine makes cannot take "
            f"over. Make the pruning permanent first with {call}, which keeps the same weights")


def _odd_tensor_reason(tensor):
    """Why the engine cannot hold ``tensor`` as a model's state, or None: its copies, digests, model
    files and state loads read every parameter and buffer as a dense array of numbers."""
    if tensor.is_meta:
        return ("is on the meta device, so it holds no values (a model built on the meta device whose weights "
                "were never loaded): load its weights first, e.g. load_state_dict(state, assign=True)")
    if tensor.is_quantized:
        return (f"is a quantized tensor ({tensor.dtype}), which the engine cannot train, copy or store: pass the "
                f"float model (its optimization 'quantization' quantizes by itself), or .dequantize() it")
    if tensor.layout is not torch.strided:
        return (f"has the layout {tensor.layout}, which the engine cannot store, digest or load (it reads a "
                f"model's state as dense arrays): register it dense with .to_dense()")
    return None


def refuse_odd_tensors(native_model):
    """Refuses parameters and buffers that are no dense tensor of values (sparse, meta, quantized),
    naming the first one: each would otherwise fail deep in the run (the finiteness check, the loop
    probe's copy, the model file) with torch's error instead of the reason."""
    for kind, named in (("parameter", native_model.named_parameters), ("buffer", native_model.named_buffers)):
        for name, tensor in named():
            reason = _odd_tensor_reason(tensor)
            if reason is not None:
                raise ModelFormError(f"The model's {kind} '{name}' {reason}")


# Framework stays the last base: the adaptor's own mixins must come before its defaults in the MRO.
class TorchFramework(ModelParsing, QuantizationMethods, ExportChecks, LatencyMethods, Framework):
    """The engine's view of torch. ``TorchFramework()`` needs no arguments; the training objects and
    the layer classes work before ``initialize``."""

    def __init__(self, batch_size=32):
        # Checked here, on the caller's own line, rather than deep inside the run that cuts the batches.
        if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
            raise ValueError(f"batch_size must be an integer >= 1, got {batch_size!r}")
        self._tessel = TorchTESSEL({})
        self.batch_size = batch_size
        self.device = Device.CPU
        # Whether the data of the run under way holds a DataLoader with worker processes (create_dl).
        self._data_has_workers = False

    # ---------------------------------------------------------------- run set-up
    def initialize(self, config=None):
        """Prepares torch for a run with the configuration ``config`` (a dict; its "device", a ``Device``,
        "cpu" or "gpu", CPU when absent). A process started by a launcher (``torchrun``) joins its
        data-parallel run here."""
        device = (config or {}).get("device", Device.CPU)
        device = Device(device.lower() if isinstance(device, str) else device)
        if device is Device.GPU:
            import torch

            if not torch.cuda.is_available():
                raise DeviceUnavailableError("device 'gpu' requested but CUDA is not available: set the "
                                             "configuration's 'device' to 'cpu', or run where torch sees a CUDA "
                                             "device")
        self.device = device
        # Onnx timings are exported with the settings of the run's onnx files: what is timed is deployed.
        self.timed_export_options = timed_export_options(config)
        forget_forward_calls()
        try:
            distributed.initialize_distributed(device)
        except TUserError as refusal:
            if self.caller_model_watch is not None:  # a Job's run: it says the refusal and returns None
                raise
            _end_at_refusal(refusal, self)

    def release_run(self):
        """Lets go of what the adaptor kept for the run that ended: the timed files and onnxruntime sessions
        of its models, how their exports were written, the forward calls its checks counted, the models
        whose MACs it could not count; and, when the
        data holds a DataLoader with worker processes, the run's objects that reach it."""
        forget_lineage_files()
        forget_lineage_exports()
        forget_forward_calls()
        forget_uncounted()
        distributed.run_ended()
        if getattr(self, "_data_has_workers", False):
            # The run's objects that refer to each other (a plan and its checkpoint, a model and its
            # layers' links) wait for the cycle collector, and with them the caller's DataLoader they
            # reach: its worker processes would stay up after the caller dropped it, and end at a later
            # collection, each after a 5 s timeout (the collector tears its queues down first).
            # Collected now, while the caller holds the loader, they let it end with the caller's drop.
            self._data_has_workers = False
            gc.collect()

    @staticmethod
    def launched_role():
        """The role this process takes in a data-parallel run ("master" or "child"), known from the launcher
        before ``initialize`` joins the run; None for a single process."""
        return distributed.launched_role()

    def run_settings(self):
        """What the adaptor was handed that shapes a run as the configuration does, which the processes of
        a data-parallel run compare with it: the batch size the splits are cut in."""
        return {f"{type(self).__name__}'s batch_size": self.batch_size}

    @staticmethod
    def model_tensors(native_model):
        """The module's parameters and buffers in its own order, each as [kind, name, shape, dtype], a
        parameter with whether it trains (its ``requires_grad``) last: what the processes of a data-parallel
        run compare before the master's weights become every process's. The gradients averaged over the
        processes are those of the parameters that train, so processes that freeze others would send
        gradients of other sizes. None for what is no module (the run refuses it)."""
        if not isinstance(native_model, torch.nn.Module):
            return None
        return ([["parameter", name, list(p.shape), str(p.dtype).replace("torch.", ""), p.requires_grad]
                 for name, p in native_model.named_parameters()]
                + [["buffer", name, list(b.shape), str(b.dtype).replace("torch.", "")]
                   for name, b in native_model.named_buffers()])

    @staticmethod
    def take_masters_weights(model):
        """Gives the run's ``model`` (a ``TorchModel`` of the run's own copy) the master's weights and
        buffers in a data-parallel run, laid out in memory as the master's; returns whether this process's
        differed beyond float rounding (False outside one)."""
        manager = distributed.joined_manager()
        return False if manager is None else manager.take_masters_weights(model.native_model)

    @staticmethod
    def outputs_unlike_masters(native_model, split, device=None):
        """What ``native_model`` computes otherwise than the master's model on the master's first batch of
        ``split`` in a data-parallel run, in words following the process's name, or None (alike, or outside
        such a run); a pair of the words and what to do where the process's own outputs change from one
        call to the next (a random draw not seeded alike): a collective every process makes
        (``tarvelo_torch.agreement``)."""
        manager = distributed.joined_manager()
        if manager is None or (manager._size or 1) < 2:
            return None
        return agreement.outputs_unlike_masters(manager, native_model, split, device)

    @staticmethod
    def shares_console():
        """Whether the processes of a data-parallel run show their lines on one console (torchrun's), where a
        line every process would say alike is the master's alone; False for a process with a console of its
        own (one process, or one started by hand)."""
        return distributed.shares_console()

    @staticmethod
    def forward_calls(native_model):
        """How many times this run's checks called the forward of ``native_model`` (of its copies alike) on
        inputs of the form of the last call, that call included: a failure after earlier calls ran on
        inputs of that form is not the data's form."""
        return forward_calls(native_model)

    @staticmethod
    def hold_model(native_model):
        """A function that puts back every module's attributes and mode of the caller's module as they are
        now, which the job calls after its run; None for what is no module (the run refuses it). The run
        works on its own copy (``parse_copy``): this covers what the copy's reading of the caller's module
        may rebind on it. What the model's classes hold needs no holding: ``parse_copy`` refuses a module
        or tensor there before any copy runs."""
        return hold_attributes(native_model) if isinstance(native_model, torch.nn.Module) else None

    @staticmethod
    def hold_thread_modes():
        """Sets the modes a run needs in this thread (gradients on, inference mode off, autocast off,
        denormals kept), whatever the caller's, and returns a function that puts the caller's back, which
        the job calls after its run."""
        return run_thread_modes()

    @staticmethod
    def watch_model(native_model):
        """What the run checks the caller's module by after each step and before its closing lines: the
        checksums of its parameters and buffers now (``CallerTensors``), whose call names those that
        changed since. The run works on its own copies and points what they hold of the caller's module at
        their own tensors; this catches what no copy can point away (a global that a function the forward
        calls reads, your metric writing a module it holds). None for what is no module."""
        return CallerTensors(native_model) if isinstance(native_model, torch.nn.Module) else None

    def initial_seed(self):
        """torch's initial seed, from which the engine derives its own generators: the master's in a
        data-parallel run, so that every process draws the same."""
        return distributed.shared_seed(torch.initial_seed())

    @staticmethod
    def random_state():
        """torch's global random states (the CPU's, and every CUDA device's once CUDA is in use), which
        dropout, random initialisation and shuffling DataLoaders draw from, and the order seed of the
        training splits."""
        cuda = torch.cuda.get_rng_state_all() if torch.cuda.is_initialized() else None
        return {"cpu": torch.get_rng_state(), "cuda": cuda, "order": training_order()}

    @staticmethod
    def set_random_state(state):
        """Puts back the states ``random_state`` gave."""
        torch.set_rng_state(state["cpu"])
        if state["cuda"] is not None:
            torch.cuda.set_rng_state_all(state["cuda"])
        set_training_order(state.get("order"))

    @staticmethod
    def seed_random_state(seed):
        """Seeds torch's global random states (the CPU's and every CUDA device's) with ``seed``, and
        the order the engine shuffles the training batches in."""
        torch.manual_seed(seed)
        set_training_order(seed)

    @staticmethod
    def non_finite_weights(native_model):
        """Names of the model's floating-point parameters and buffers holding a NaN or an infinity. The
        first look a run takes at the model: something other than a module, a layer whose weight a hook
        recomputes (a weight or spectral norm, a mask of torch.nn.utils.prune), a TorchScript module, or a
        parameter or buffer that is not a dense tensor of values (sparse, meta, quantized), is refused
        here."""
        require_module(native_model)
        refuse_hooked_weights(native_model)
        refuse_pruning_masks(native_model)
        refuse_odd_tensors(native_model)
        tensors = list(native_model.named_parameters()) + list(native_model.named_buffers())
        with torch.no_grad():
            return [name for name, t in tensors if t.is_floating_point() and not bool(torch.isfinite(t).all())]

    def create_dl(self, native_data, forward_pass=None):
        """The data splits of ``native_data``: a dict from split name to a torch ``Dataset`` (cut in
        batches of ``batch_size``; "train" is shuffled, the others keep their order), the caller's own
        ``DataLoader`` (used as it is) or a ``TorchDataSplit``. Batches are ``(inputs, targets)`` whose
        inputs are a tensor, a tuple/list of tensors or a dict of tensors; the first batch of every
        split is checked here, before any work. A caller's ``forward_pass`` serves every split."""
        # A user mistake (a list, a misspelt split name): reported as such, naming what was given,
        # not as an engine failure.
        expected = "a dict from split name to a torch Dataset, a DataLoader or a TorchDataSplit"
        if not isinstance(native_data, dict):
            raise DataFormError(f"The data is {with_article(type(native_data).__name__)}: expected {expected}, "
                                "with at least a 'train' split")
        if "train" not in native_data:
            given = ", ".join(repr(name) for name in native_data) or "none"
            raise DataFormError(f"The data has no 'train' split (the splits given are {given}): expected "
                                f"{expected}, with at least a 'train' split")
        splits = make_data_splits(batch_size=self.batch_size, **native_data)
        # One record of input sizes for the run: the exports, fed the training split, keep dynamic
        # every axis that varies in any split.
        shapes = InputShapes()
        for split in splits.values():
            split.input_shapes = shapes
        check_batches(splits)
        self._data_has_workers = any(getattr(getattr(split, "_loader", None), "num_workers", 0)
                                     for split in splits.values())
        if forward_pass is not None:
            for split in splits.values():
                split._forward_pass = forward_pass
        return splits

    @staticmethod
    def check_data_for_model(native_model, data_splits, export_formats=(), device=None):
        """Refuses, before any work, inputs whose floating type is not the model's (unless the model
        takes them) and a float64 or bfloat16 model with an onnx export onnxruntime could not run."""
        check_inputs_fit_model(native_model, data_splits, export_formats, device)

    @staticmethod
    def check_classification_data(native_model, data_splits, defaults=("metric", "loss"), device=None,
                                  eval_split=None, train_split="train", ignore_index=-100):
        """Refuses, before any work, a model output or labels the default classification metric or loss
        (those named in ``defaults``) cannot read: the metric's labels in ``eval_split``, the loss's in
        ``train_split`` (``ignore_index`` allowed)."""
        check_classification_batches(native_model, data_splits, defaults, device, eval_split, train_split,
                                     ignore_index)

    # The default evaluation of classification: top-1 accuracy in percent.
    get_accuracy = staticmethod(classification_accuracy)

    @staticmethod
    def native_device(device):
        """The run's device as a ``torch.device``, which the caller's metric and loss get: ordinary torch
        code (``x.to(device)``, ``torch.device(device)``, ``device.type``) takes it as it is."""
        return torch_device(device)

    # ---------------------------------------------------------------- training objects
    @property
    def tessel(self):
        """The training objects of torch (a ``TESSEL``)."""
        return self._tessel

    # The loop's losses: the default when the settings name none, and the distillation loss.
    default_loss_cls = ClassificationLoss
    knowledge_distillation_cls = TorchKnowledgeDistillation

    # ---------------------------------------------------------------- layer classes for new layers
    identity_layer_cls = layers.IdentityLayer

    _FORWARD = {1: layers.Convolution1D, 2: layers.Convolution2D, 3: layers.Convolution3D}
    _TRANSPOSED = {1: layers.ConvolutionTranspose1D, 2: layers.ConvolutionTranspose2D,
                   3: layers.ConvolutionTranspose3D}

    def get_conv_forward_cls(self, layer):
        """The forward convolution class with as many spatial dimensions as ``layer``."""
        return self._FORWARD[self._conv_dim(layer)]

    def get_conv_depthwise_cls(self, layer):
        """The class of the per-channel layers that stand in for ``layer``'s kernel: transposed for a
        transposed convolution, whose strides enlarge rather than reduce, else forward."""
        transposed = isinstance(layer, tessel.BaseTransposedConvolution)
        return (self._TRANSPOSED if transposed else self._FORWARD)[self._conv_dim(layer)]

    @staticmethod
    def _conv_dim(layer):
        dim = getattr(layer, "DIM", None)
        if not isinstance(layer, tessel.BaseConvolution) or dim not in (1, 2, 3):
            raise TypeError(f"Expected a convolution layer with 1 to 3 spatial dimensions, got {layer!r}")
        return dim
