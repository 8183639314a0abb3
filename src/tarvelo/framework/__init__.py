"""The framework-neutral layer model, parsed models, graph surgeons and the adaptor interface.

``Framework`` is loaded on first use, like every engine module: nothing is imported at package load.
"""

__all__ = ["Framework"]


def __getattr__(name):
    if name == "Framework":
        from .adaptor import Framework

        return Framework
    raise AttributeError(f"module 'tarvelo.framework' has no attribute {name!r}")
