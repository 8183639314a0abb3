"""Fixtures of the operation engine tests."""

import logging

import pytest
from kestrix_fakes import Shrink

from tarvelo.core.kestrix.kestrix import Kestrix


@pytest.fixture
def registry():
    """The process-wide registry, restored after the test; Shrink is registered under its name."""
    saved = dict(Kestrix.OPERATORS)
    Shrink.built.clear()
    Kestrix.OPERATORS["shrink"] = Shrink
    yield Kestrix.OPERATORS
    Kestrix.OPERATORS.clear()
    Kestrix.OPERATORS.update(saved)


@pytest.fixture
def debug_log(caplog):
    """The debug lines of the engine modules, in order."""
    caplog.set_level(logging.DEBUG)

    def lines(module="tarvelo.core.kestrix.kestrix", level=logging.DEBUG):
        return [r.getMessage() for r in caplog.records if r.name == module and r.levelno == level]

    return lines
