"""The PyTorch adaptor of the engine: ``TorchFramework`` is what a caller hands to the engine."""
from .framework import TorchFramework
from .model import TorchForwardPass, TorchModel

__all__ = ["TorchFramework", "TorchForwardPass", "TorchModel"]
