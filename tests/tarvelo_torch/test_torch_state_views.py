"""Reading a model's state in place (``native_info_views``): the same entries as the dump, and the
weights hash, the exports and ``absorb_native`` that read it give what they gave from the dump."""
import hashlib
import os
import warnings
import zipfile

import numpy as np
import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402

from tarvelo.framework.model import LayerGroup, Model  # noqa: E402
from tarvelo_torch import TorchModel  # noqa: E402


class Mixed(nn.Module):
    """Every kind of entry the views treat apart: a weight laid out transposed (not C-contiguous), a
    0-d counter (batch norm), a bfloat16 buffer (converted) and a buffer outside the state dict."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.bn = nn.BatchNorm2d(4)
        self.fc = nn.Linear(4, 5)
        self.fc.weight = nn.Parameter(torch.randn(4, 5).t())
        self.register_buffer("scale", torch.linspace(0.5, 2.0, 5, dtype=torch.bfloat16))
        self.register_buffer("offset", torch.arange(5.0), persistent=False)

    def forward(self, x):
        x = self.bn(self.conv(x)).mean((2, 3))
        return self.fc(x) * self.scale.float() + self.offset


@pytest.fixture
def mixed():
    torch.manual_seed(3)
    return TorchModel(Mixed())


def test_views_are_the_dump_read_in_place(mixed):
    views, dump = mixed.native_info_views(), mixed.dump_native_info()
    assert list(views) == list(dump) and len(views) == len(dump)
    assert not mixed.native_model.fc.weight.is_contiguous()
    for name, copy in dump.items():
        view = views[name]
        assert (view.dtype, view.shape) == (copy.dtype, copy.shape) and np.array_equal(view, copy), name
        assert not view.flags.writeable
        with pytest.raises(ValueError):
            view[...] = 0
    state = dict(mixed.native_model.state_dict(), offset=mixed.native_model.offset)
    for name in ("conv.weight", "fc.weight", "bn.num_batches_tracked", "offset"):
        assert np.shares_memory(views[name], state[name].numpy()), name
    assert views["scale"].dtype == np.float32  # bfloat16 has no numpy type: a converted copy
    assert not views["fc.weight"].flags.c_contiguous  # the tensor's own strides


def test_the_base_model_reads_its_dump():
    class Dumped(TorchModel):
        native_info_views = Model.native_info_views

    model = Dumped(Mixed())
    dumped = model.dump_native_info()
    views = model.native_info_views()
    assert isinstance(views, dict) and list(views) == list(dumped) and views["fc.weight"].flags.writeable


def old_checkpoint_hash(model):
    """The weights hash as stored caches were named before: the tree, the fingerprint, then each
    dumped entry's copy as bytes."""
    md5 = hashlib.md5()

    def tree(node):
        if isinstance(node, LayerGroup):
            primitive = node.meta.get("primitive")
            md5.update(f"group {'-' if primitive is None else primitive}\n".encode())
            for member in node.members:
                tree(member)
            md5.update(b"end\n")
        else:
            native = node.native_layer
            md5.update(f"layer {type(node).__qualname__} {type(native).__qualname__} {native!r}\n".encode())

    tree(model.layer_group)
    md5.update(model.native_fingerprint().encode())
    for name, value in model.dump_native_info().items():
        array = np.ascontiguousarray(value)
        md5.update(f"{name} {array.dtype.str} {array.shape}\n".encode())
        md5.update(array.tobytes())
    return md5.hexdigest()


def test_the_weights_hash_is_the_one_caches_are_named_by(mixed, tiny_resnet):
    for model in (mixed, TorchModel(tiny_resnet)):
        assert model.checkpoint_hash() == old_checkpoint_hash(model)
    before = mixed.checkpoint_hash()
    with torch.no_grad():
        mixed.native_model.fc.weight[0, 1] += 1  # read in place: a change shows at once
    assert mixed.checkpoint_hash() != before and mixed.checkpoint_hash() == old_checkpoint_hash(mixed)


def test_absorb_native_copies_tensor_to_tensor(mixed):
    trained = mixed.clone()
    with torch.no_grad():
        for tensor in (*trained.native_model.parameters(), *trained.native_model.buffers()):
            tensor.add_(1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # torch's warning on read-only arrays included
        assert mixed.absorb_native(trained) is mixed
    expected = trained.dump_native_info()
    assert all(np.array_equal(v, expected[k]) for k, v in mixed.dump_native_info().items())
    with torch.no_grad():
        trained.native_model.fc.weight.zero_()
    assert not np.array_equal(mixed.dump_native_info()["fc.weight"], 0)  # copied, not shared
    assert mixed.native_model.scale.dtype == torch.bfloat16 and not mixed.native_model.fc.weight.is_contiguous()


def as_dumped(model):
    """`model` reading its state through the dump, as the exports did before they read views."""
    model.native_info_views = model.dump_native_info
    return model


def test_the_model_file_is_the_same_bytes_as_from_the_dump(mixed, tmp_path):
    mixed.save_as("pkl", path=str(tmp_path / "views.pkl"))
    as_dumped(mixed).save_as("pkl", path=str(tmp_path / "dumped.pkl"))
    data = (tmp_path / "views.pkl").read_bytes()
    assert data == (tmp_path / "dumped.pkl").read_bytes()
    _, digest, body = data.split(b"\n", 2)
    assert digest.decode().endswith(hashlib.sha256(body).hexdigest())
    assert sorted(os.listdir(tmp_path)) == ["dumped.pkl", "views.pkl"]


def test_the_zorv_archive_holds_what_savez_of_the_dump_holds(mixed, tmp_path):
    mixed.save_as("zorv", path=str(tmp_path / "views"))
    as_dumped(mixed).save_as("zorv", path=str(tmp_path / "dumped"))
    with zipfile.ZipFile(tmp_path / "views" / "weights.npz") as ours, \
            zipfile.ZipFile(tmp_path / "dumped" / "weights.npz") as theirs:
        assert [i.filename for i in ours.infolist()] == [i.filename for i in theirs.infolist()]
        for info in theirs.infolist():
            assert ours.read(info.filename) == theirs.read(info.filename), info.filename
    dump = mixed.dump_native_info()
    with np.load(tmp_path / "views" / "weights.npz", allow_pickle=False) as weights:
        assert weights.files == list(dump)
        assert all(np.array_equal(weights[k], dump[k]) and weights[k].shape == dump[k].shape for k in dump)
    assert sorted(os.listdir(tmp_path / "views")) == ["model.json", "weights.npz"]


def test_a_failed_zorv_archive_leaves_the_previous_one_and_no_scraps(mixed, tmp_path, monkeypatch):
    target = tmp_path / "zorv"
    mixed.save_as("zorv", path=str(target))
    previous = (target / "weights.npz").read_bytes()
    real = np.savez

    def failing(file, **arrays):
        real(file, **dict(list(arrays.items())[:2]))  # part of the archive is out when it fails
        raise OSError("disk full")

    monkeypatch.setattr(np, "savez", failing)
    with torch.no_grad():
        mixed.native_model.conv.weight.add_(1)
    with pytest.raises(OSError, match="disk full"):
        mixed.save_as("zorv", path=str(target))
    assert (target / "weights.npz").read_bytes() == previous
    assert sorted(os.listdir(target)) == ["model.json", "weights.npz"]
