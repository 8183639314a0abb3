"""Checks run before a search: does the caller's setup train?"""

from tarvelo.validation.loop_probe import probe_settings, validate_interface

__all__ = ["probe_settings", "validate_interface"]
