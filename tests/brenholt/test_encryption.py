import os
import pickle
import stat

import pytest

from brenholt import brenholt_encryption as enc


@pytest.fixture
def key_file(tmp_path, monkeypatch):
    path = tmp_path / "keys" / "brenholt.key"
    monkeypatch.delenv("BRENHOLT_KEY", raising=False)
    monkeypatch.setenv("BRENHOLT_KEY_FILE", str(path))
    return path


class RecordingUnpickler(pickle.Unpickler):
    loads = 0

    def load(self):
        RecordingUnpickler.loads += 1
        return super().load()


def test_round_trip_through_the_given_pickler_and_unpickler(tmp_path, key_file):
    target = tmp_path / "obj.pkl"
    enc.encrypt({"a": [1, 2.5]}, str(target), pickler_function=lambda f: pickle.Pickler(f, protocol=2))
    assert enc.decrypt(str(target), raise_on_miss=True, unpickler_function=pickle.Unpickler) == {"a": [1, 2.5]}
    # Sealed, not a plain pickle, and private to the user; the key file too, in a private directory.
    assert b"\x80" not in target.read_bytes()[:2]
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(key_file.parent).st_mode) == 0o700


@pytest.mark.parametrize("damage", ["flip", "truncate", "plain_pickle"])
def test_a_damaged_or_foreign_file_is_refused_before_unpickling(tmp_path, key_file, damage):
    target = tmp_path / "obj.pkl"
    enc.encrypt([1, 2, 3], str(target))
    data = target.read_bytes()
    if damage == "flip":
        data = data[:40] + bytes([data[40] ^ 1]) + data[41:]
    elif damage == "truncate":
        data = data[: len(data) // 2]
    else:
        data = pickle.dumps([1, 2, 3])
    target.write_bytes(data)
    RecordingUnpickler.loads = 0
    with pytest.raises(enc.BrenholtIntegrityError) as info:
        enc.decrypt(str(target), unpickler_function=RecordingUnpickler)
    assert isinstance(info.value, OSError)
    assert RecordingUnpickler.loads == 0


def test_a_file_sealed_with_another_key_is_refused(tmp_path, key_file, monkeypatch):
    target = tmp_path / "obj.pkl"
    enc.encrypt("x", str(target))
    monkeypatch.setenv("BRENHOLT_KEY", "A" * 43 + "=")
    with pytest.raises(enc.BrenholtIntegrityError):
        enc.decrypt(str(target))


def test_missing_file(tmp_path, key_file):
    with pytest.raises(FileNotFoundError):
        enc.decrypt(str(tmp_path / "none.pkl"))
    assert enc.decrypt(str(tmp_path / "none.pkl"), raise_on_miss=False) is None


def test_a_failed_write_keeps_the_previous_file_and_leaves_no_partial_file(tmp_path, key_file):
    target = tmp_path / "obj.pkl"
    enc.encrypt("first", str(target))

    class Unpicklable:
        def __reduce__(self):
            raise RuntimeError("cannot pickle")

    with pytest.raises(RuntimeError):
        enc.encrypt(["second", Unpicklable()], str(target))
    assert enc.decrypt(str(target)) == "first"
    assert sorted(os.listdir(tmp_path)) == ["keys", "obj.pkl"]


def test_a_key_file_open_to_others_is_refused(tmp_path, key_file):
    enc.encrypt("x", str(tmp_path / "obj.pkl"))
    os.chmod(key_file, 0o644)
    with pytest.raises(PermissionError, match="other users"):
        enc.decrypt(str(tmp_path / "obj.pkl"))


def test_a_file_bound_to_one_name_is_refused_under_another(tmp_path, key_file):
    target = str(tmp_path / "obj.pkl")
    enc.encrypt("x", target, binding="a.pkl")
    assert enc.decrypt(target, binding="a.pkl") == "x"
    assert enc.decrypt(target) == "x"
    with pytest.raises(enc.BrenholtIntegrityError, match="holds the entry of 'a.pkl', not of 'b.pkl'"):
        enc.decrypt(target, binding="b.pkl")


def test_a_killed_key_creation_leaves_no_key_file(tmp_path, key_file, monkeypatch):
    # A process killed or starved between creating the key file and writing it used to leave an
    # empty key that broke every later run; the key now appears whole or not at all.
    real_write = os.write

    def dies(fd, data):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "write", dies)
    with pytest.raises(KeyboardInterrupt):
        enc.encrypt("x", str(tmp_path / "obj.pkl"))
    assert not key_file.exists() and os.listdir(key_file.parent) == []
    monkeypatch.setattr(os, "write", real_write)
    enc.encrypt("x", str(tmp_path / "obj.pkl"))
    assert enc.decrypt(str(tmp_path / "obj.pkl")) == "x" and len(key_file.read_bytes()) == 44


def test_a_key_made_by_another_process_first_is_used(tmp_path, key_file, monkeypatch):
    from cryptography.fernet import Fernet

    theirs = Fernet.generate_key()
    real_link = os.link

    def racing_link(src, dst):
        # The other process links its key in just before this one does.
        with open(dst, "wb") as f:
            f.write(theirs)
        os.chmod(dst, 0o600)
        return real_link(src, dst)

    monkeypatch.setattr(os, "link", racing_link)
    enc.encrypt("x", str(tmp_path / "obj.pkl"))
    assert key_file.read_bytes() == theirs and os.listdir(key_file.parent) == ["brenholt.key"]
    assert Fernet(theirs).decrypt((tmp_path / "obj.pkl").read_bytes()).endswith(pickle.dumps("x"))


@pytest.mark.parametrize("content", [b"", b"short"])
def test_an_unusable_key_names_its_file(tmp_path, key_file, content):
    key_file.parent.mkdir()
    key_file.write_bytes(content)
    os.chmod(key_file, 0o600)
    with pytest.raises(enc.BrenholtKeyError, match=f"key in {key_file} is unusable") as info:
        enc.encrypt("x", str(tmp_path / "obj.pkl"))
    assert isinstance(info.value, OSError)
