import pytest
import torch

from run_helpers import synthetic


@pytest.fixture(autouse=True)
def one_thread():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture
def data():
    return {"train": synthetic(48, 0), "test": synthetic(24, 1)}
