"""Fixtures of the operation engine tests."""

import pytest
from kestrix_fakes import Shrink
from shared_helpers import log_reader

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
    return log_reader(caplog, "tarvelo.core.kestrix.kestrix")
