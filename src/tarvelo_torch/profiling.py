"""Measuring torch models for the profiler library: parameter count and bytes, MACs counted on a real
forward pass, forward latency and a digest of the model's state."""
import hashlib
import warnings

import torch
from torch.nn.attention import SDPBackend, sdpa_kernel
from torch.utils.flop_counter import FlopCounterMode

from brenholt.profiler import Device, Profiler
from brenholt.profiler.profiler import measured_model
from tarvelo import logdesk

from . import quantization
from .inputs import as_inputs, call_model, tensors, to_device
from .memory import weigh_named
from .modes import evaluation

__all__ = ["TorchProfilerBackend", "enable_profiler", "torch_device"]


def torch_device(device):
    """The torch device of a profiler device ("cpu", "gpu" or a ``Device``)."""
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        return device
    return torch.device("cuda" if Device(device) is Device.GPU else "cpu")


class TorchProfilerBackend:
    """The framework side of ``brenholt.profiler.Profiler`` for ``nn.Module`` models."""

    # The device the caller's metric and profiler functions get: a torch.device.
    native_device = staticmethod(torch_device)

    def count_params(self, native):
        """The network's weights: a quantized model has as many as its reference, the learned step
        sizes of its LSQ layers being its quantizers' scales (``count_bytes`` counts them)."""
        steps = quantization.step_sizes(native)
        return sum(p.numel() for p in native.parameters() if id(p) not in steps)

    def count_bytes(self, native):
        """Bytes of the parameters and buffers at the widths the model computes with: an LSQ layer's
        weight at its bit width (packed, whole bytes per layer), every other tensor at its element
        size. A quantized model then counts what it delivers, not the float copy it trains."""
        widths = quantization.weight_widths(native)
        total = 0
        for t in list(native.parameters()) + list(native.buffers()):
            bits = widths.get(id(t))
            total += -(-t.numel() * bits // 8) if bits else t.numel() * t.element_size()
        return total

    def state_digest(self, native):
        """Content digest of architecture and weights: equal states give equal text across processes."""
        md5 = hashlib.md5()
        md5.update(f"{type(native).__module__}.{type(native).__qualname__}\n{native!r}\n".encode())
        for name, tensor in native.state_dict().items():
            array = tensor.detach().cpu().contiguous()
            md5.update(f"{name} {array.dtype} {tuple(array.shape)}\n".encode())
            md5.update(array.numpy().tobytes() if array.dtype != torch.bfloat16 else array.float().numpy().tobytes())
        return md5.hexdigest()

    def weigh_batch(self, native, data_splits, batch_size, device):
        """Refuses a batch of ``batch_size`` made-up samples whose forward of ``native`` the memory this process
        may still take cannot hold, before it is made (the profiler times the model on such a batch, at the
        run's 'profiler_batch_size')."""
        weigh_named(data_splits["train"], native, batch_size, torch_device(device), "profiler_batch_size",
                    "the measurements' batch of that many made-up samples")

    def random_inputs(self, data_splits, batch_size, device):
        inputs = data_splits["train"].forward_pass.create_random_model_inputs(batch_size)
        return to_device(inputs, torch_device(device))

    def sample_note(self, data_splits):
        """The size a per-sample MAC count was taken at, where the samples of the data vary in size from
        batch to batch (a sequence padded to the longest of its batch): "length 22"; empty when no size
        varies. Such a count follows the length of the batch its inputs were modelled on."""
        shapes = getattr(data_splits["train"], "input_shapes", None)
        if shapes is None:
            return ""
        inputs = self.random_inputs(data_splits, 1, None)
        varying = shapes.varying_axes(inputs)
        sizes = sorted({t.shape[a] for t, axes in zip(tensors(as_inputs(inputs)), varying) for a in axes})
        return "length " + "/".join(str(n) for n in sizes) if sizes else ""

    def run_forward(self, native, inputs, device):
        with evaluation(native):
            call_model(native, inputs)

    def count_macs(self, native, inputs):
        """MACs of one forward pass of ``inputs``: half the floating-point operations that torch's
        flop counter sees execute. It counts what really runs (recurrent cells, attention, a matmul
        written in ``forward``), not only the modules it knows; lookups such as embeddings cost none.
        None where the counter fails on the model's forward, said once in the run (the report shows no
        MACs then)."""
        try:
            return _counted_macs(native, inputs, grad=False)
        except Exception:  # noqa: BLE001 - retried with gradients, said below when that fails too
            pass
        try:
            # The counter follows modules through gradient hooks, which fail without gradients on a view
            # of a parameter made in the forward (learned latents expanded over the batch): counted with
            # gradients, at the cost of one sample's activations held for the pass.
            return _counted_macs(native, inputs, grad=True)
        except Exception as error:  # noqa: BLE001 - a count is a figure of the report, not a step of the run
            _say_uncounted(native, error)
            return None


# The models whose MACs the run could not count, by class: said once in a run (release_run forgets them).
_uncounted = set()


def forget_uncounted():
    _uncounted.clear()


def _say_uncounted(native, error):
    cls = type(native)
    if cls in _uncounted:
        return
    _uncounted.add(cls)
    name = measured_model() or cls.__name__
    reason = f"{type(error).__name__}: {error}".splitlines()[0]
    logdesk.getLogger(__name__).warning(
        "The MACs of %s (%s) cannot be counted: torch's flop counter fails on its forward (%s); the run goes "
        "on without them, and the report shows '-' for them", name, cls.__name__, reason)


def _counted_macs(native, inputs, grad):
    fastpath = torch.backends.mha.get_fastpath_enabled()
    try:
        # Fused kernels are invisible to the counter: the oneDNN recurrent kernels, the fused
        # inference path of nn.MultiheadAttention and the fused kernels behind
        # F.scaled_dot_product_attention (which transformers' attention calls). Without them, each
        # runs as the matrix products it is made of. (Switching oneDNN warns about a GPU feature.)
        torch.backends.mha.set_fastpath_enabled(False)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            with evaluation(native, grad=grad), torch.backends.mkldnn.flags(enabled=False), \
                    sdpa_kernel(SDPBackend.MATH), FlopCounterMode(display=False) as counter:
                call_model(native, inputs)
    finally:
        torch.backends.mha.set_fastpath_enabled(fastpath)
    return int(counter.get_total_flops()) // 2


def enable_profiler(model, data_splits, eval_metric, batch_size=1, device=None):
    """Gives ``model`` (a ``TorchModel``) a profiler over its native model and returns it."""
    model.profiler = Profiler(model.native_model, data_splits, eval_metric, TorchProfilerBackend(),
                              batch_size=batch_size, device=device, name=model.name)
    return model.profiler
