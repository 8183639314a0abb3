"""The operation engine: operator registry, layer operations, executor, applicator, policies.

The engine module comes first; the primitives package then imports the primitive modules, which
file their operators in ``Kestrix.OPERATORS`` (they import the engine module, never the reverse).
"""

from tarvelo.core.kestrix.kestrix import (
    Kestrix,
    KestrixApplicator,
    KestrixExecutor,
    KestrixGenerator,
    LayerOperation,
    LayerOperationFactory,
    register_quantization_operator,
)
from tarvelo.core.kestrix import primitives  # noqa: F401  (fills the operator registry)

__all__ = [
    "Kestrix",
    "KestrixApplicator",
    "KestrixExecutor",
    "KestrixGenerator",
    "LayerOperation",
    "LayerOperationFactory",
    "register_quantization_operator",
]
