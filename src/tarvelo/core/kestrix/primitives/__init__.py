"""Operator primitives. Importing a primitive module registers its operators, so every primitive
module is imported here, once the engine module is loaded (see the parent package)."""

from tarvelo.core.kestrix.primitives import base  # noqa: F401
from tarvelo.core.kestrix.primitives import _primitives  # noqa: F401  (files the catalogue's operators)
