"""Measuring torch models for the profiler library: parameter count and bytes, MACs from the traced
graph, forward latency and a digest of the model's state."""
import hashlib
import math

import torch
import torch.fx
from torch import nn
from torch.fx.passes.shape_prop import ShapeProp

from brenholt.profiler import Device, Profiler

from .inputs import call_model, positional, to_device

__all__ = ["TorchProfilerBackend", "enable_profiler", "torch_device"]


def torch_device(device):
    """The torch device of a profiler device ("cpu", "gpu" or a ``Device``)."""
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        return device
    return torch.device("cuda" if Device(device) is Device.GPU else "cpu")


def _module_macs(module, inputs, output):
    """Multiply-accumulates of one call of a convolution or a linear layer; 0 for anything else."""
    if isinstance(module, nn.Linear):
        return output.numel() // module.out_features * module.in_features * module.out_features
    if isinstance(module, nn.modules.conv._ConvTransposeNd):
        x = inputs[0]
        return x.numel() * (module.out_channels // module.groups) * math.prod(module.kernel_size)
    if isinstance(module, nn.modules.conv._ConvNd):
        return output.numel() * (module.in_channels // module.groups) * math.prod(module.kernel_size)
    return 0


class TorchProfilerBackend:
    """The framework side of ``brenholt.profiler.Profiler`` for ``nn.Module`` models."""

    def count_params(self, native):
        return sum(p.numel() for p in native.parameters())

    def count_bytes(self, native):
        tensors = list(native.parameters()) + list(native.buffers())
        return sum(t.numel() * t.element_size() for t in tensors)

    def state_digest(self, native):
        """Content digest of architecture and weights: equal states give equal text across processes."""
        md5 = hashlib.md5()
        md5.update(f"{type(native).__module__}.{type(native).__qualname__}\n{native!r}\n".encode())
        for name, tensor in native.state_dict().items():
            array = tensor.detach().cpu().contiguous()
            md5.update(f"{name} {array.dtype} {tuple(array.shape)}\n".encode())
            md5.update(array.numpy().tobytes() if array.dtype != torch.bfloat16 else array.float().numpy().tobytes())
        return md5.hexdigest()

    def random_inputs(self, data_splits, batch_size, device):
        inputs = data_splits["train"].forward_pass.create_random_model_inputs(batch_size)
        return to_device(inputs, torch_device(device))

    def run_forward(self, native, inputs, device):
        was_training = native.training
        native.eval()
        try:
            with torch.no_grad():
                call_model(native, inputs)
        finally:
            native.train(was_training)

    def count_macs(self, native, inputs):
        """MACs of one forward pass of ``inputs``, from the torch.fx graph with propagated shapes; a
        model that does not trace symbolically is counted with forward hooks instead."""
        was_training = native.training
        native.eval()
        try:
            with torch.no_grad():
                try:
                    return self._traced_macs(native, inputs)
                except Exception:  # any tracing failure: fall back to hooks on the real forward
                    return self._hooked_macs(native, inputs)
        finally:
            native.train(was_training)

    @staticmethod
    def _traced_macs(native, inputs):
        graph_module = torch.fx.symbolic_trace(native)
        ShapeProp(graph_module).propagate(*positional(native, inputs))
        total = 0
        for node in graph_module.graph.nodes:
            if node.op != "call_module":
                continue
            module = graph_module.get_submodule(node.target)
            out_meta = node.meta.get("tensor_meta")
            in_nodes = [a for a in node.args if isinstance(a, torch.fx.Node)]
            if out_meta is None or not hasattr(out_meta, "shape") or not in_nodes:
                continue
            in_meta = in_nodes[0].meta.get("tensor_meta")
            output = torch.empty(out_meta.shape, device="meta")
            first = torch.empty(in_meta.shape, device="meta") if in_meta is not None else None
            total += _module_macs(module, (first,), output)
        return int(total)

    @staticmethod
    def _hooked_macs(native, inputs):
        counts = []

        def hook(module, args, output):
            if isinstance(output, torch.Tensor):
                counts.append(_module_macs(module, args, output))

        handles = [m.register_forward_hook(hook) for m in native.modules()
                   if isinstance(m, (nn.Linear, nn.modules.conv._ConvNd))]
        try:
            call_model(native, inputs)
        finally:
            for handle in handles:
                handle.remove()
        return int(sum(counts))


def enable_profiler(model, data_splits, eval_metric, batch_size=1, device=None):
    """Gives ``model`` (a ``TorchModel``) a profiler over its native model and returns it."""
    model.profiler = Profiler(model.native_model, data_splits, eval_metric, TorchProfilerBackend(),
                              batch_size=batch_size, device=device, name=model.name)
    return model.profiler
