from .utils import Device
from .formatter import setLogger

__all__ = ["Device", "setLogger"]
