"""Checks run before a search: does the caller's setup train?"""

from tarvelo.validation.loop_probe import validate_interface

__all__ = ["validate_interface"]
