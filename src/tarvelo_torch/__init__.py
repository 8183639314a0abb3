"""The PyTorch adaptor of the engine: ``TorchFramework`` is what a caller hands to the engine."""
from .framework import TorchFramework

__all__ = ["TorchFramework"]
