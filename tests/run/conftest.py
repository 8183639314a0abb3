import pytest
import torch

import tarvelo.tcache as tcache

from shared_helpers import torch_threads
from run_helpers import synthetic


@pytest.fixture(autouse=True)
def one_thread():
    with torch_threads(1):
        yield


@pytest.fixture
def data():
    return {"train": synthetic(48, 0), "test": synthetic(24, 1)}


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """The cache on, in a home of its own; yields the list of lookups, (object name, hit) each."""
    monkeypatch.setenv("TARVELO_CACHE", "1")
    monkeypatch.setattr(tcache, "CHECKPOINTS_HOME", str(tmp_path / "checkpoints"))
    (tmp_path / "checkpoints").mkdir()
    lookups = []
    load = tcache.TarveloCache.load

    def spy(self, obj=None, path=None, raise_on_miss=False):
        found = load(self, obj, path, raise_on_miss)
        lookups.append((self.obj_name, found is not None))
        return found

    monkeypatch.setattr(tcache.TarveloCache, "load", spy)
    return lookups
