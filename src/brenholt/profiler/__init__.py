from .utils import Device
from .formatter import make_display_filter_function, setLogger
from .profiler import ComputeEvalMetric, Profiler

__all__ = ["ComputeEvalMetric", "Device", "Profiler", "make_display_filter_function", "setLogger"]
