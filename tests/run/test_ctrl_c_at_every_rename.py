"""Ctrl-C just before any rename of a cached run (an export, a record of the export root, a cache
entry, the key file), then the same command again in the same export root and engine home: the
rerun ends with the uninterrupted run's model and a complete manifest. Every file the engine renames
into place goes through os.replace, or os.link for a file it must not overwrite (the key)."""
import hashlib
import json
import os
import re

import pytest

from run_helpers import base_config, synthetic, tiny_cnn
from tarvelo.job import Job
from tarvelo.tcache import TarveloCache
from tarvelo_torch import TorchFramework

REFERENCE_SIZE = sum(p.numel() for p in tiny_cnn().parameters())


def kept_share(model, split, device=None):
    # The search takes the same steps whatever training does: every run makes the same renames.
    return 100.0 * sum(p.numel() for p in model.parameters()) / REFERENCE_SIZE


class Renames:
    """Counts the renames; raises KeyboardInterrupt instead of the `stop_at`-th one."""

    def __init__(self, mp):
        self.done, self.stop_at, self.stopped = [], None, None
        for name in ("replace", "link"):
            mp.setattr(os, name, self.wrap(getattr(os, name)))

    def wrap(self, rename):
        def counted(src, dst, *args, **kwargs):
            self.done.append(os.path.basename(dst))
            if len(self.done) == self.stop_at:
                self.stopped = self.done[-1]
                raise KeyboardInterrupt
            return rename(src, dst, *args, **kwargs)
        return counted


def export_root(place):
    """Two directories the run makes, below its engine home's parent."""
    return place / "exports" / "out"


def run(mp, place):
    """The same command every time: a cached, quantizing run exporting to `export_root(place)` (an onnx
    file, a runtime description directory and a model file per model), with its engine home in `place`."""
    mp.setenv("TARVELO_HOME", str(place / "home"))
    out = export_root(place)
    config = base_config(out, delta=40.0, optimization="quantization",
                         export={"format": "onnx", "kwargs": {"root_path": str(out)}})
    data = {"train": synthetic(32, 0), "test": synthetic(16, 1)}
    return Job(TorchFramework(batch_size=16), data, tiny_cnn(), config, eval_func=kept_share).run()


def records(out):
    return {name: json.loads((out / name).read_text()) for name in ("manifest.json", ".manifest.pending.json")
            if (out / name).exists()}


def export_files(out):
    """The exported files below `out`: not the records, nor scratch files."""
    return sorted(str(p.relative_to(out)) for p in out.rglob("*")
                  if p.is_file() and not p.name.startswith(".") and p.name != "manifest.json")


def resumed_from(mp):
    """The cache files a run reads back a step or a training loop from (not a timed decision, which
    spares a measurement, not work)."""
    read, load = [], TarveloCache.load

    def spy(self, obj=None, path=None, raise_on_miss=False):
        found = load(self, obj, path, raise_on_miss)
        if found is not None and self.obj_name != "timed decision":
            read.append(os.path.basename(path if path is not None else self.get_file_path(obj)))
        return found

    mp.setattr(TarveloCache, "load", spy)
    return read


def counted_cached_runs(mp):
    """The cache on, its key made in each engine home; the renames counted."""
    mp.setenv("TARVELO_CACHE", "1")
    mp.delenv("BRENHOLT_KEY", raising=False)
    mp.delenv("BRENHOLT_KEY_FILE", raising=False)
    return Renames(mp)


@pytest.fixture(scope="module")
def uninterrupted(tmp_path_factory):
    """The renames of the run from start to end, and its optimized model file."""
    place = tmp_path_factory.mktemp("uninterrupted")
    with pytest.MonkeyPatch.context() as mp:
        renames = counted_cached_runs(mp)
        assert run(mp, place) is not None
    return renames.done, (export_root(place) / "opt_model.pkl").read_bytes()


def test_a_run_stopped_before_any_rename_is_resumed_by_the_same_command(uninterrupted, tmp_path, monkeypatch, caplog):
    done, model_file = uninterrupted
    kinds = {"manifest.json", ".manifest.pending.json", "brenholt.key", "ref_model.onnx", "opt_model.pkl",
             "weights.npz"}
    cache_entries = [name for name in done if re.fullmatch(r"[0-9a-f]{16}\.pkl", name)]
    assert kinds <= set(done) and cache_entries, done  # exports, records, key and cache entries alike
    renames = counted_cached_runs(monkeypatch)
    resumed = resumed_from(monkeypatch)
    faults = []
    for k in range(1, len(done) + 1):
        place = tmp_path / str(k)
        out = export_root(place)
        renames.done, renames.stop_at, renames.stopped = [], k, None
        caplog.clear()
        with pytest.raises(SystemExit):
            run(monkeypatch, place)
        where = f"Ctrl-C before rename {k} ({renames.stopped})"
        assert renames.stopped == done[k - 1], where
        (line,) = [r.getMessage() for r in caplog.records if "was interrupted" in r.getMessage()]
        left = set(os.listdir(place / "home" / "checkpoints"))
        # The directories the run made for its exports go again while they hold nothing.
        for made in (out, out.parent):
            assert not made.exists() or any(made.iterdir()), f"{where}: {made} left empty"
        # Whatever it finished stays the engine's: listed in the manifest or, unsettled, the pending list.
        found = records(out)
        listed = {e["file"] for e in found.get("manifest.json", {}).get("files", [])}
        listed |= {e["file"] for e in found.get("manifest.json", {}).get("earlier", [])}
        listed |= set(found.get(".manifest.pending.json", {}).get("paths", []))
        unlisted = [f for f in export_files(out) if f not in listed and os.path.dirname(f) not in listed]
        renames.stop_at = None
        resumed.clear()
        returned = run(monkeypatch, place)
        # What the line promised, the rerun bears out: it resumes from what the interrupted run left.
        advice = ("resumes from them." if left & set(resumed)
                  else "resumes only from what an earlier run of it cached." if left
                  else "None of its steps were cached: rerunning the same command starts over.")
        assert line.endswith(advice), f"{where}: {line} (left: {sorted(left)}, read back: {resumed})"
        manifest = records(out).get("manifest.json", {})
        if unlisted or returned is None or not manifest.get("complete"):
            faults.append(f"{where}: unlisted {unlisted}, model returned: {returned is not None}, "
                          f"manifest complete: {manifest.get('complete')}")
            continue
        assert ".manifest.pending.json" not in os.listdir(out), where
        assert sorted(e["file"] for e in manifest["files"]) == export_files(out), where
        for entry in manifest["files"]:
            assert entry["sha256"] == hashlib.sha256((out / entry["file"]).read_bytes()).hexdigest(), where
        assert (out / "opt_model.pkl").read_bytes() == model_file, where
    assert not faults, "\n".join(faults)
