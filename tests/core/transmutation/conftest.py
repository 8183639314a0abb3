"""Fixtures of the transform tests: the torch adaptor, parsed tiny models and the debug log."""
import logging

import pytest


@pytest.fixture
def framework():
    from tarvelo_torch.framework import TorchFramework
    return TorchFramework()


@pytest.fixture
def kestrix(framework):
    from tarvelo.core.kestrix.kestrix import Kestrix
    return Kestrix(framework)


@pytest.fixture
def parse(framework):
    def parse_model(native):
        return framework.parse_model(native, {})
    return parse_model


@pytest.fixture
def debug_log(caplog):
    """The debug lines of one module, in order."""
    caplog.set_level(logging.DEBUG)

    def lines(module):
        return [r.getMessage() for r in caplog.records if r.name == module and r.levelno == logging.DEBUG]

    return lines


@pytest.fixture
def registry():
    """The process-wide operator registry, restored after the test."""
    from tarvelo.core.kestrix.kestrix import Kestrix
    saved = dict(Kestrix.OPERATORS)
    yield Kestrix.OPERATORS
    Kestrix.OPERATORS.clear()
    Kestrix.OPERATORS.update(saved)
