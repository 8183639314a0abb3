import pytest
import torch

from shared_helpers import torch_threads
from run_helpers import synthetic


@pytest.fixture(autouse=True)
def one_thread():
    with torch_threads(1):
        yield


@pytest.fixture
def data():
    return {"train": synthetic(48, 0), "test": synthetic(24, 1)}
