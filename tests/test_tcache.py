import errno
import hashlib
import logging
import os
import resource
import subprocess
import sys

import pytest

import tarvelo.logdesk as logdesk
from brenholt import brenholt_encryption as enc
import tarvelo.tcache as tcache
from tarvelo.tcache import TarveloCache

from shared_helpers import file_size_limit


class Signed:
    def __init__(self, signature, payload=None):
        self.signature = signature
        self.payload = payload

    def get_tcache_signature(self):
        return self.signature


@pytest.fixture(autouse=True)
def private_key(tmp_path, monkeypatch):
    monkeypatch.delenv("BRENHOLT_KEY", raising=False)
    monkeypatch.setenv("BRENHOLT_KEY_FILE", str(tmp_path / "key"))


@pytest.mark.parametrize("prefix,text", [("", "sig"), ("plan", "plan__sig"), (None, "sig"), (0, "sig"), (7, "7__sig")])
def test_file_name_is_md5_of_prefix_and_signature(prefix, text):
    path = TarveloCache(signature_prefix=prefix).get_file_path(Signed("sig"))
    expected = hashlib.md5(text.encode()).hexdigest()[:16] + ".pkl"
    assert path == os.path.join(tcache.CHECKPOINTS_HOME, expected)
    assert stat_mode(tcache.CHECKPOINTS_HOME) == 0o700


def stat_mode(path):
    return os.stat(path).st_mode & 0o777


def test_signature_errors():
    with pytest.raises(NotImplementedError, match="TarveloCache'> and <class 'int'> do not have a method"):
        TarveloCache().get_file_path(3)
    with pytest.raises(TypeError):
        TarveloCache().get_file_path(Signed(b"bytes"))


@pytest.mark.parametrize("value,enabled", [("1", True), ("0", False), ("true", False), (None, False)])
def test_enabled_reads_the_environment_at_each_call(monkeypatch, value, enabled):
    if value is None:
        monkeypatch.delenv("TARVELO_CACHE", raising=False)
    else:
        monkeypatch.setenv("TARVELO_CACHE", value)
    assert TarveloCache.enabled() is enabled
    assert TarveloCache().enabled() is enabled


def test_save_and_load_by_signature_and_by_path(tmp_path):
    cache = TarveloCache(signature_prefix="t", obj_name="thing")
    obj = Signed("round-trip", payload=[1, 2])
    cache.save(obj)
    loaded = cache.load(obj=Signed("round-trip"))
    assert isinstance(loaded, Signed) and loaded.payload == [1, 2]
    explicit = str(tmp_path / "x.pkl")
    assert cache.save({"k": 1}, path=explicit) is True
    assert cache.load(path=explicit) == {"k": 1}


def test_subclass_pickler_and_unpickler_are_used(tmp_path):
    seen = []

    class Tracing(TarveloCache):
        def get_pickler(self, f):
            seen.append("pickler")
            return super().get_pickler(f)

        def get_unpickler(self, f):
            seen.append("unpickler")
            return super().get_unpickler(f)

    Tracing().save(5, path=str(tmp_path / "t.pkl"))
    assert Tracing().load(path=str(tmp_path / "t.pkl")) == 5
    assert seen == ["pickler", "unpickler"]


def test_miss_returns_none_or_raises_the_same_error(tmp_path):
    missing = str(tmp_path / "missing.pkl")
    assert TarveloCache().load(path=missing) is None
    with pytest.raises(FileNotFoundError) as info:
        TarveloCache().load(path=missing, raise_on_miss=True)
    assert info.value.filename == missing


def test_xor_contract():
    with pytest.raises(AssertionError, match="'obj' XOR 'path' should be given"):
        TarveloCache().load()
    with pytest.raises(AssertionError):
        TarveloCache().load(obj=Signed("a"), path="p")


def test_a_tampered_file_is_a_miss_and_is_recomputed(caplog):
    cache = TarveloCache()
    key = Signed("tamper-me")
    cache.save(Signed("tamper-me", payload="good"))
    path = cache.get_file_path(key)
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        data[50] ^= 0xFF
        f.seek(0)
        f.write(data)

    computed = []

    def cached_or_compute():
        hit = cache.load(obj=key)
        if hit is None:
            computed.append(True)
            hit = Signed("tamper-me", payload="recomputed")
            cache.save(hit)
        return hit

    with caplog.at_level("WARNING", logger="tarvelo.tcache"):
        assert cached_or_compute().payload == "recomputed"
    assert "failed authentication" in caplog.text
    assert cached_or_compute().payload == "recomputed"
    assert computed == [True]


def test_a_child_process_writes_nothing(monkeypatch, tmp_path):
    import tarvelo.framework.distributed as distributed

    monkeypatch.setattr(distributed, "on_horovod_thread_code", lambda code: code == "child")
    assert TarveloCache().save(Signed("child"), path=str(tmp_path / "c.pkl")) is False
    assert not (tmp_path / "c.pkl").exists()


def test_a_home_without_a_cache_directory_runs_without_cache(tmp_path):
    (tmp_path / "checkpoints").write_text("a file in the way")
    env = dict(os.environ, TARVELO_HOME=str(tmp_path), TARVELO_CACHE="1")
    code = "from tarvelo.tcache import TarveloCache as C\nprint(C.enabled(), C.enabled())"
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "False False"
    # Said once, naming the directory and the way out.
    (line,) = [l for l in proc.stdout.splitlines() if "cannot be created" in l]
    assert str(tmp_path / "checkpoints") in line and "TARVELO_HOME" in line


def test_a_genuine_entry_under_another_steps_name_is_a_miss(caplog):
    cache = TarveloCache()
    first, second = Signed("step-1", payload="one"), Signed("step-2", payload="two")
    cache.save(first)
    cache.save(second)
    with open(cache.get_file_path(first), "rb") as f:
        genuine = f.read()
    with open(cache.get_file_path(second), "wb") as f:
        f.write(genuine)
    with caplog.at_level("WARNING", logger="tarvelo.tcache"):
        assert cache.load(obj=Signed("step-2")) is None
    assert "holds the entry of" in caplog.text
    assert cache.load(obj=Signed("step-1")).payload == "one"


@pytest.mark.parametrize("origin,key,where,advice", [
    ("file", b"", "key", "Remove the file to have a new key made"),
    ("file", b"not a key", "key", "Remove the file to have a new key made"),
    # the variable holds the key itself: there is no file to remove
    ("variable", "not a key", "the environment variable BRENHOLT_KEY", "set it to 32 url-safe base64-encoded bytes"),
    ("variable", "ключ", "the environment variable BRENHOLT_KEY", "set it to 32 url-safe base64-encoded bytes"),
    ("variable", "é" * 43 + "=", "the environment variable BRENHOLT_KEY", "other than ASCII"),
])
def test_an_unusable_key_is_said_once_per_run_and_every_entry_is_a_miss(tmp_path, caplog, monkeypatch, origin, key,
                                                                        where, advice):
    cache = TarveloCache()
    path = str(tmp_path / "entry.pkl")
    cache.save("kept", path=path)
    if origin == "file":
        (tmp_path / "key").write_bytes(key)
        where = str(tmp_path / where)
    else:
        monkeypatch.setenv("BRENHOLT_KEY", key)
    caplog.set_level("DEBUG", logger="tarvelo.tcache")
    monkeypatch.setattr(logdesk, "JOB_ID", "KEY-RUN1")
    assert cache.load(path=path) is None and cache.save("lost", path=path) is False and cache.load(path=path) is None
    monkeypatch.setattr(logdesk, "JOB_ID", "KEY-RUN2")  # the next run says it again
    assert cache.load(path=path) is None

    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 2 and all(where in w and advice in w for w in warnings), warnings
    assert origin == "file" or "Remove the file" not in warnings[0]
    # each entry it cost is named in the log
    assert len([r for r in caplog.records if r.levelno == logging.DEBUG
                and r.getMessage().startswith(f"Cache file {path} not")]) == 4


@pytest.mark.parametrize("code", [errno.ENOSPC, errno.EDQUOT, errno.EACCES, errno.EFBIG])
def test_a_failed_write_is_said_once_per_run_naming_its_first_file_or_the_full_home(tmp_path, caplog, monkeypatch,
                                                                                     code):
    def failing(*args, **kwargs):
        raise OSError(code, os.strerror(code))

    monkeypatch.setattr(os, "write", failing)
    monkeypatch.setattr(logdesk, "JOB_ID", "RUN1")
    paths = [str(tmp_path / f"entry{i}.pkl") for i in range(3)]
    caplog.set_level("DEBUG", logger="tarvelo.tcache")
    # EFBIG under a file-size limit: the limit refused the files, and each line names it
    with file_size_limit(1 << 40 if code == errno.EFBIG else resource.RLIM_INFINITY) as limit:
        for path in paths[:2]:
            assert TarveloCache().save("x", path=path) is False
        monkeypatch.setattr(logdesk, "JOB_ID", "RUN2")  # the next run says it again
        assert TarveloCache().save("x", path=paths[2]) is False

    advice = (f": this process may write no file larger than {limit:,} bytes, its file-size limit: raise it "
              f"(`ulimit -f`)") if code == errno.EFBIG else ""
    lost = [f"Cache file {path} not written ([Errno {code}] {os.strerror(code)}){advice}; the run goes on without it"
            for path in paths]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    if code in (errno.EACCES, errno.EFBIG):  # the first file of each run, the others in the log file
        others = ", and without any other cache file it cannot write (each is named in the log file)"
        assert warnings == [lost[0] + others, lost[2] + others]
        assert [m for m in debug if m.startswith("Cache file")] == [lost[1]]
    else:
        full = (f"The engine home {logdesk.TARVELO_HOME} is full ([Errno {code}] {os.strerror(code)}): the run goes "
                f"on without the cache files it cannot write there (each is named in the log file)")
        assert warnings == [full, full] and [m for m in debug if m.startswith("Cache file")] == lost
    assert not any(os.path.exists(path) for path in paths)


def test_errors_that_are_no_disk_errors_still_reach_the_caller(tmp_path):
    class Unpicklable:
        def __reduce__(self):
            raise RuntimeError("cannot pickle")

    with pytest.raises(RuntimeError, match="cannot pickle"):
        TarveloCache().save(Unpicklable(), path=str(tmp_path / "u.pkl"))


# ---------------------------------------------------------------- entries read within bounds


def _link_to_dev_zero(path):
    os.unlink(path)
    os.symlink("/dev/zero", path)


def _fifo(path):
    os.unlink(path)
    os.mkfifo(path)


def _link_to_a_genuine_entry(path):
    # The entry itself moved aside and linked back: still no file the engine wrote in place.
    os.rename(path, path + ".moved")
    os.symlink(path + ".moved", path)


def _larger_than_written(path):
    with open(path, "r+b") as f:  # sparse: no disk taken
        f.truncate(enc.MAX_FILE_BYTES + 1)


# Replaces the entry of one signature as each case says, then loads it under a 2 GB address-space cap
# (an entry read without bounds fails instead of taking the machine's memory) and prints what came back.
_REPLACE_AND_LOAD = """
import json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
sys.path.insert(0, sys.argv[1])
import test_tcache
from tarvelo.tcache import TarveloCache
cache = TarveloCache()
key = test_tcache.Signed(sys.argv[2])
cache.save(test_tcache.Signed(sys.argv[2], payload="stored"))
getattr(test_tcache, sys.argv[3])(cache.get_file_path(key))
print(json.dumps(cache.load(obj=key) is None))
"""


@pytest.mark.parametrize("replace, why", [
    ("_link_to_dev_zero", "is not a regular file"),
    ("_fifo", "is not a regular file"),
    ("_link_to_a_genuine_entry", "is not a regular file"),
    ("_larger_than_written", "is larger than any file this library writes (4294967296 bytes)"),
])
def test_an_entry_that_is_no_regular_file_or_too_large_is_a_miss(replace, why):
    child = subprocess.run([sys.executable, "-c", _REPLACE_AND_LOAD, os.path.dirname(__file__), replace, replace],
                           capture_output=True, text=True, timeout=120)

    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines()[-1] == "true"
    (warning,) = [line for line in child.stdout.splitlines() if "not used: " in line]
    assert why in warning


def test_an_object_larger_than_the_library_writes_is_not_cached(monkeypatch, tmp_path, caplog):
    cache = TarveloCache()
    path = str(tmp_path / "entry.pkl")
    cache.save("small", path=path)
    monkeypatch.setattr(enc, "MAX_FILE_BYTES", os.path.getsize(path))

    # under a file-size limit too: the library's own bound, in its own words, is not the limit's refusal
    with caplog.at_level("WARNING", logger="tarvelo.tcache"), file_size_limit(1 << 40):
        assert cache.save("more than it holds", path=path) is False
        assert cache.load(path=path) == "small"
        monkeypatch.setattr(enc, "MAX_FILE_BYTES", os.path.getsize(path) - 1)
        assert cache.load(path=path) is None
    assert f"Cache file {path} not written ([Errno {errno.EFBIG}] the sealed object takes" in caplog.text
    assert "file-size limit" not in caplog.text
    assert f"{path} is larger than any file this library writes" in caplog.text
