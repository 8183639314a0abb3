"""``TorchFramework``: the framework adaptor a caller hands to the engine to work on torch models."""
import tarvelo.framework.tessel as tessel
from tarvelo.framework import Framework

from . import distributed, layers
from .model import ModelParsing
from .quantization import QuantizationMethods
from .training import ClassificationLoss, TorchKnowledgeDistillation, TorchTESSEL

__all__ = ["TorchFramework"]


# Framework stays the last base: the adaptor's own mixins must come before its defaults in the MRO.
class TorchFramework(ModelParsing, QuantizationMethods, Framework):
    """The engine's view of torch. ``TorchFramework()`` needs no arguments; the training objects and
    the layer classes work before ``initialize``. Members of ``Framework`` not written here yet raise
    ``NotImplementedError`` saying what they are for."""

    def __init__(self):
        self._tessel = TorchTESSEL({})

    def initialize(self, config=None):
        """Prepares torch for a run with the configuration ``config`` (a dict; its "device" is used).
        A process started by a launcher (``torchrun``) joins its data-parallel run here."""
        device = (config or {}).get("device")
        distributed.initialize_distributed(device)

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
