"""A copy sharing its source's parameters (``sharing_clone``): its modules are its own, so replacing
one leaves the source as it is, its buffers and tensor attributes are copies (a forward may change
them in place), and whatever would write its parameters gets copies of its own first."""
import errno
import logging
import os
import resource

import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402

from shared_helpers import file_size_limit  # noqa: E402
from tarvelo_torch import TorchModel  # noqa: E402


class Tied(nn.Module):
    """A weight tied between two layers, a buffer, a plain tensor attribute and one computed with a
    history (kept by a forward outside no_grad)."""

    def __init__(self):
        super().__init__()
        self.a = nn.Linear(4, 4)
        self.b = nn.Linear(4, 4)
        self.b.weight = self.a.weight
        self.bn = nn.BatchNorm1d(4)
        self.table = torch.arange(4.0)
        self.cached = self.a.weight * 2  # not a leaf

    def forward(self, x):
        self.table += 1  # a count kept in place, as some forwards do
        return self.b(self.bn(self.a(x))) + self.table


@pytest.fixture
def source():
    torch.manual_seed(0)
    return TorchModel(Tied())


def tensors(native):
    return {"a": native.a.weight, "bias": native.a.bias}


def test_the_copy_holds_the_source_s_parameters_in_modules_of_its_own(source):
    twin = source.sharing_clone()
    assert twin.shares_tensors and not source.shares_tensors
    ours, theirs = tensors(twin.native_model), tensors(source.native_model)
    assert all(ours[k] is theirs[k] for k in ours)
    assert twin.native_model.a is not source.native_model.a and twin.native_model.b.weight is ours["a"]
    # buffers and tensor attributes are copies: the copy's forwards change its own
    native, original = twin.native_model, source.native_model
    assert native.bn.running_mean is not original.bn.running_mean and native.table is not original.table
    before = original.table.clone()
    native.eval()
    with torch.no_grad():
        native(torch.randn(2, 4))
    assert torch.equal(original.table, before) and torch.equal(native.table, before + 1)
    # a tensor with a history is a copy (torch refuses to share it through deepcopy)
    assert twin.native_model.cached is not source.native_model.cached
    assert torch.equal(twin.native_model.cached, source.native_model.cached)
    # replacing a layer of the copy leaves the source's
    twin.native_model.a = nn.Linear(4, 4)
    assert source.native_model.a.weight is theirs["a"]


@pytest.mark.parametrize("how", ["clone", "owned"])
def test_a_copy_of_the_sharing_copy_and_the_owned_one_hold_tensors_of_their_own(source, how):
    twin = source.sharing_clone()
    layer = twin.native_model.a
    copy = getattr(twin, how)()
    # owned() gives the copy itself its own tensors; a clone is another model
    assert (copy is twin and copy.native_model.a is layer) if how == "owned" else copy is not twin
    assert not copy.shares_tensors
    native = copy.native_model
    assert all(t.data_ptr() != s.data_ptr() for t, s in zip(tensors(native).values(), tensors(source.native_model).values()))
    assert native.b.weight is native.a.weight and isinstance(native.a.weight, nn.Parameter)  # the tie holds
    with torch.no_grad():
        native.a.weight.add_(1.0)
        native.bn.running_mean.add_(1.0)
    assert not torch.equal(source.native_model.a.weight, native.a.weight)
    assert torch.equal(source.native_model.bn.running_mean, torch.zeros(4))
    assert source.owned() is source


def test_a_state_loaded_into_the_sharing_copy_leaves_the_source_as_it_was(source):
    before = {k: t.detach().clone() for k, t in source.native_model.state_dict().items()}
    twin = source.sharing_clone()
    state = {k: v + 1 if v.dtype.kind == "f" else v for k, v in twin.dump_native_info().items()}
    twin.load_native_info(state)
    assert not twin.shares_tensors
    for name, value in source.native_model.state_dict().items():
        assert torch.equal(value, before[name]), name
    assert torch.equal(twin.native_model.a.weight, before["a.weight"] + 1)
    assert twin.native_model.b.weight is twin.native_model.a.weight
    assert isinstance(twin.native_model.a.weight, nn.Parameter) and twin.native_model.a.weight.requires_grad


def test_a_model_set_aside_waits_in_a_file_and_comes_back_as_it_was(source, tmp_path, monkeypatch):
    import tarvelo_torch.model

    monkeypatch.setattr(tarvelo_torch.model, "_set_aside_directory", lambda: str(tmp_path))
    source.native_model.bn.weight.requires_grad_(False)  # a frozen layer stays frozen
    before = {k: v.clone() for k, v in source.native_model.state_dict().items()}
    take = source.set_aside()
    assert len(list(tmp_path.iterdir())) == 1
    with torch.no_grad():  # the source trains on, in place
        for parameter in source.native_model.parameters():
            parameter.add_(1)
    copy = take()
    assert list(tmp_path.iterdir()) == []
    native = copy.native_model
    assert {k: torch.equal(v, before[k]) for k, v in native.state_dict().items()} == dict.fromkeys(before, True)
    assert native.b.weight is native.a.weight and isinstance(native.a.weight, nn.Parameter)
    assert native.a.weight.requires_grad and not native.bn.weight.requires_grad
    assert not copy.shares_tensors and native.a.weight is not source.native_model.a.weight
    with pytest.raises(RuntimeError):
        take()
    # dropped without being taken back, its file goes with it
    source.set_aside()
    assert list(tmp_path.iterdir()) == []


def test_a_model_set_aside_waits_in_the_engine_home(source, tmp_path, monkeypatch):
    """Not in the system's temporary directory, which may be memory (tmpfs)."""
    import tarvelo.logdesk as logdesk

    monkeypatch.setattr(logdesk, "TARVELO_HOME", str(tmp_path))
    take = source.set_aside()
    assert [f.name.startswith("tarvelo-set-aside-") for f in tmp_path.iterdir()] == [True]
    take()
    assert list(tmp_path.iterdir()) == []



@pytest.mark.parametrize("refusal, limited, advice", [
    # freeing space does not lift a file-size limit: the limit is named
    (errno.EFBIG, True, " (this process may write no file larger than {limit:,} bytes, its file-size limit: raise "
                        "it (`ulimit -f`) to keep such copies on disk)"),
    (errno.EFBIG, False, ""),  # the file system's own largest file: no limit of the process to name
    (errno.ENOSPC, False, " (the disk is full: free space there to keep such copies on disk)"),
    (errno.EDQUOT, False, " (the disk quota there is spent: free space in it to keep such copies on disk)"),
    (errno.EROFS, False, ""),  # its error names the cause; space has nothing to do with it
], ids=["file-size-limit", "file-too-large", "disk-full", "quota-spent", "read-only"])
def test_weights_the_disk_refuses_are_kept_in_memory_advising_what_lifts_the_refusal(
        source, tmp_path, monkeypatch, caplog, refusal, limited, advice):
    import tarvelo_torch.model

    def refused(obj, file):
        raise OSError(refusal, os.strerror(refusal))

    monkeypatch.setattr(tarvelo_torch.model, "_set_aside_directory", lambda: str(tmp_path))
    monkeypatch.setattr(torch, "save", refused)
    caplog.set_level(logging.DEBUG, logger="tarvelo_torch.model")
    with file_size_limit(1 << 40 if limited else resource.RLIM_INFINITY) as limit:
        take = source.set_aside()
    (line,) = [m for m in caplog.messages if "is kept in memory for later" in m]
    said = f"(OSError: [Errno {refusal}] {os.strerror(refusal)}); the run goes on"
    assert line.endswith(said + advice.format(limit=limit))
    assert torch.equal(take().native_model.a.weight, source.native_model.a.weight)
    assert list(tmp_path.iterdir()) == []

def test_set_aside_files_a_killed_process_left_go_and_those_of_a_live_one_stay(source, tmp_path, monkeypatch):
    import fcntl

    import tarvelo.logdesk as logdesk

    monkeypatch.setattr(logdesk, "TARVELO_HOME", str(tmp_path))
    killed, live = tmp_path / "tarvelo-set-aside-killed.pt", tmp_path / "tarvelo-set-aside-live.pt"
    killed.write_bytes(b"weights")  # a process's locks go with it
    live.write_bytes(b"weights")
    held = os.open(live, os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_SH)  # as the live process holds its own
        take = source.set_aside()
        assert not killed.exists() and live.exists()
        assert len([f for f in tmp_path.iterdir() if f.name.startswith("tarvelo-set-aside-")]) == 2
        take()
    finally:
        os.close(held)
    assert [f.name for f in tmp_path.iterdir()] == [live.name]


def test_a_model_sharing_its_parameters_is_set_aside_in_memory_at_no_cost(source, tmp_path, monkeypatch):
    import tarvelo_torch.model

    monkeypatch.setattr(tarvelo_torch.model, "_set_aside_directory", lambda: str(tmp_path))
    twin = source.sharing_clone()
    kept = twin.set_aside()()
    assert list(tmp_path.iterdir()) == [] and kept.native_model.a.weight is source.native_model.a.weight
