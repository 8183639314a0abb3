"""What a whole run writes: every requested format for every model, files that reload to the
returned model, export mistakes refused before the search, a failing export that loses nothing,
and a manifest that marks one run's complete set."""
import collections
import dataclasses
import errno
import glob
import hashlib
import json
import logging
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
from typing import Optional

import numpy as np
import onnx
import onnxruntime
import pytest
import torch
from torch import nn

from tarvelo.composer import Composer
from tarvelo.framework.export import ModelFileError, claim_export_paths, prepare_export_root, write_export_manifest
from tarvelo.job import Job
from tarvelo_torch import TorchFramework
from tarvelo_torch import export as tarvelo_export
from tarvelo_torch.model import TorchModel

import heatmap_models
from run_helpers import base_config, tiny_cnn
from shared_helpers import HOLE, crafted_model_file, file_size_limit, nested_list

X = torch.randn(6, 1, 8, 8, generator=torch.Generator().manual_seed(7))


def eager(net, x=X):
    net.eval()
    with torch.no_grad():
        return net(x).numpy()


def onnx_outputs(path, x=X):
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    return session.run(None, {session.get_inputs()[0].name: x.numpy()})[0]


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]


def manifest(root):
    with open(os.path.join(root, "manifest.json")) as f:
        return json.load(f)


def input_shapes(path):
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    return [spec.shape for spec in session.get_inputs()]


def test_a_quantized_models_file_takes_the_sizes_its_references_file_takes(tmp_path, data, monkeypatch, caplog):
    # One sample of the quantized file whose activation lies on a rounding boundary at twice the traced
    # size takes the neighbouring level there, as at the traced size: allowed alike, on as many samples.
    ort_run, flipped = tarvelo_export._ort_run, []

    def one_flip_at_twice_the_size(session, inputs):
        outputs = ort_run(session, inputs)
        if ("opt_model" in session._model_path and tarvelo_export._as_tuple(inputs)[0].shape[-1] == 16
                and session not in flipped):  # each file tried, once
            flipped.append(session)
            outputs[0][0] += 1.0
        return outputs

    monkeypatch.setattr(tarvelo_export, "_ort_run", one_flip_at_twice_the_size)
    recipe = {"layers": {"3": {"precision": 8}}}
    caplog.set_level(logging.DEBUG)
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn(),
              base_config(tmp_path, optimization="custom", custom_compression=recipe)).run()

    assert type(out[3]).__name__ == "LSQConv2d" and flipped
    shapes = input_shapes(tmp_path / "ref_model.onnx")
    assert shapes == input_shapes(tmp_path / "opt_model.onnx") and all(isinstance(d, str) for d in shapes[0][2:])
    (judged,) = [r.getMessage() for r in caplog.records if "at twice the traced input size" in r.getMessage()]
    assert re.search(r": 1 of (\d+) samples differ", judged) and int(re.search(r"1 of (\d+)", judged)[1]) > 8 * 2


# ---------------------------------------------------------------- every format for every model
@pytest.mark.filterwarnings("ignore:`torch.jit.load` is deprecated:DeprecationWarning")
def test_a_quantized_model_is_written_in_every_requested_format(tmp_path, data, monkeypatch):
    # Conv "3" at 8 bits (quantize/dequantize pairs), the Linear "7" at 2 bits (plain arithmetic).
    recipe = {"layers": {"3": {"precision": 8}, "7": {"precision": 2}}}
    config = base_config(tmp_path, optimization="custom", custom_compression=recipe)
    config["export"]["format"] = ["onnx", "jit", "native"]
    checked, ort_run = [], tarvelo_export._ort_run
    monkeypatch.setattr(tarvelo_export, "_ort_run", lambda session, inputs: checked.append(
        len(tarvelo_export._as_tuple(inputs)[0])) or ort_run(session, inputs))
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run()

    # The reference's file is checked on two batches (2 and 3 samples), the quantized one's on more.
    assert sum(checked) >= 5 + tarvelo_export.QUANTIZED_CHECK_SAMPLES

    assert type(out[3]).__name__ == "LSQConv2d" and type(out[7]).__name__ == "LSQLinear"
    assert {"opt_model.onnx", "opt_model.pt", "opt_model.pth", "opt_model.pkl", "opt_model"} <= set(
        os.listdir(tmp_path))  # "opt_model" is the runtime description a quantized model also gets
    expected = eager(out)
    graph_ops = {node.op_type for node in onnx.load(str(tmp_path / "opt_model.onnx")).graph.node}
    assert {"QuantizeLinear", "DequantizeLinear", "Round"} <= graph_ops
    np.testing.assert_allclose(onnx_outputs(tmp_path / "opt_model.onnx"), expected, rtol=1e-3, atol=1e-4)
    np.testing.assert_allclose(torch.jit.load(str(tmp_path / "opt_model.pt"))(X).detach().numpy(), expected,
                               rtol=1e-5, atol=1e-6)
    state = torch.load(str(tmp_path / "opt_model.pth"), weights_only=True)
    assert state.keys() == out.state_dict().keys()
    fresh = Job.load_from_pickle(TorchFramework(), str(tmp_path / "opt_model.pkl"), tiny_cnn())
    np.testing.assert_allclose(eager(fresh), expected, rtol=1e-5, atol=1e-6)


def test_a_run_writes_the_weights_as_its_model_holds_them(tmp_path, data):
    # The weights are read in place: a Linear weight laid out transposed is still written in C order,
    # and the archive and the model file hold the returned model's values.
    net = tiny_cnn()
    net[7].weight = nn.Parameter(net[7].weight.detach().t().contiguous().t())
    config = base_config(tmp_path, optimization="custom", custom_compression={"layers": {"3": {"precision": 8}}})
    config["export"]["format"] = ["zorv"]
    out = Job(TorchFramework(batch_size=16), data, net, config).run()

    assert type(out[3]).__name__ == "LSQConv2d" and not out[7].weight.is_contiguous()
    state = TorchModel(out).dump_native_info()
    with np.load(tmp_path / "opt_model" / "weights.npz", allow_pickle=False) as weights:
        assert weights.files == list(state)
        assert weights["7.weight"].flags.c_contiguous
        # The quantized conv "3" is written as prepared for the runtime, from a copy of the model.
        assert all(np.array_equal(weights[k], state[k]) for k in state if not k.startswith("3."))
    fresh = Job.load_from_pickle(TorchFramework(), str(tmp_path / "opt_model.pkl"), tiny_cnn())
    assert all(np.array_equal(v, state[k]) for k, v in TorchModel(fresh).dump_native_info().items())
    assert not [p for p in tmp_path.rglob("*") if p.name.endswith(".part")]


@pytest.mark.parametrize("root", ["~/runs", "~"], ids=["below-home", "home"])
def test_a_root_path_under_the_home_directory_is_read_as_a_shell_reads_it(tmp_path, data, monkeypatch, root):
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    config = base_config(tmp_path)
    config["export"]["kwargs"]["root_path"] = root
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run(dryrun=True) is not None
    written = home / root[2:]
    assert {"ref_model.onnx", "opt_model.onnx", "manifest.json"} <= set(os.listdir(written))
    assert os.listdir(work) == []  # no folder named "~"
    assert config["export"]["kwargs"]["root_path"] == root  # the caller's configuration as given


# ---------------------------------------------------------------- refused before the search
@pytest.mark.parametrize("fmt, kwargs, message", [
    ("onnx", {"precision": "int8"}, "export precision 'int8' is not supported"),
    ("onnx", {"simplfy_model": True}, "Unknown export option\\(s\\) 'simplfy_model' .*did you mean 'simplify_model'"),
    ("jit", {"root_path": "{tmp}/a_file/exports"}, "The export 'root_path' '.*a_file/exports' cannot be written to"),
    (["onnx", "tflite"], {}, "tflite export is not supported"),
], ids=["precision", "unknown-option", "unwritable-root", "format"])
def test_export_requests_the_run_cannot_honour_stop_it_before_any_work(tmp_path, data, monkeypatch, caplog, fmt,
                                                                      kwargs, message):
    (tmp_path / "a_file").write_text("not a directory")
    kwargs = {k: v.format(tmp=tmp_path) if isinstance(v, str) else v for k, v in kwargs.items()}
    config = base_config(tmp_path)
    config["export"]["format"] = fmt
    config["export"]["kwargs"].update(kwargs)
    parsed = []
    real_parse = TorchFramework.parse_model
    monkeypatch.setattr(TorchFramework, "parse_model", lambda self, *a: parsed.append(1) or real_parse(self, *a))

    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run() is None
    assert parsed == [] and sorted(os.listdir(tmp_path)) == ["a_file"]
    (error,) = errors(caplog)
    assert re.search(message, error)


# ---------------------------------------------------------------- what a run may overwrite
def engine_manifest(*files):
    return json.dumps({"job_id": "earlier", "files": [{"model": "ref_model", "file": f} for f in files]})


# (what the user has in the export root, the formats asked for, the path the refusal names)
TAKEN = {
    "manifest-directory": ({"manifest.json/mine.txt": "keep me"}, "onnx", "manifest.json"),
    "foreign-manifest": ({"manifest.json": '{"dataset": "mine"}'}, "onnx", "manifest.json"),
    "manifest-nested-deep": ({"manifest.json": "[" * 100_000 + "]" * 100_000}, "onnx", "manifest.json"),
    "pending-list-nested-deep": ({".manifest.pending.json": '{"paths": ' + "[" * 100_000 + "]" * 100_000 + "}"},
                                 "onnx", ".manifest.pending.json"),
    "directory-named-like-an-export": ({"ref_model/mine.txt": "keep me"}, ["zorv", "onnx"], "ref_model"),
    "unlisted-file": ({"ref_model.onnx": "mine"}, "onnx", "ref_model.onnx"),
    "listed-directory-holding-a-user-file": (
        {"manifest.json": engine_manifest("ref_model/model.json"), "ref_model/model.json": "{}",
         "ref_model/mine.txt": "keep me"}, "zorv", "ref_model"),
}


@pytest.mark.parametrize("layout, fmt, named", TAKEN.values(), ids=TAKEN.keys())
def test_an_export_path_the_engine_did_not_write_is_refused_before_any_work(tmp_path, data, monkeypatch, caplog,
                                                                           layout, fmt, named):
    for relative, text in layout.items():
        (tmp_path / relative).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / relative).write_text(text)
    before = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    config = base_config(tmp_path)
    config["export"]["format"] = fmt
    parsed = []
    real_parse = TorchFramework.parse_model
    monkeypatch.setattr(TorchFramework, "parse_model", lambda self, *a: parsed.append(1) or real_parse(self, *a))

    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run() is None
    assert parsed == []
    (error,) = errors(caplog)
    assert repr(str(tmp_path / named)) in error and "move it away" in error
    # Nothing of the user's changed, nothing was added.
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")) == before
    for relative, text in layout.items():
        assert (tmp_path / relative).read_text() == text


def test_a_path_taken_during_the_search_is_not_overwritten_and_the_model_is_kept(tmp_path, data, monkeypatch,
                                                                              caplog):
    real_play = Composer.play

    def play(self):
        found = real_play(self)
        (tmp_path / "opt_model.onnx").write_text("the user's own file")
        return found

    monkeypatch.setattr(Composer, "play", play)
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run()

    assert isinstance(out, nn.Module)
    assert (tmp_path / "opt_model.onnx").read_text() == "the user's own file"
    first = errors(caplog)[0]
    assert repr(str(tmp_path / "opt_model.onnx")) in first and "Job.run returns it" in first
    # Its model file, at a path still free, is the run's own.
    assert f"saved to {tmp_path / 'opt_model.pkl'} (" in first
    assert {(e["model"], e["file"]) for e in manifest(tmp_path)["files"]} >= {("opt_model", "opt_model.pkl")}


def test_later_runs_overwrite_the_engine_s_own_files_also_those_an_earlier_run_left(tmp_path, data, monkeypatch,
                                                                                     caplog):
    caplog.set_level(logging.INFO)
    real_play = Composer.play
    distinct_second = [True]

    def play(self):
        best, passed, _ = real_play(self)
        return best, passed, best.clone() if distinct_second[0] else best

    monkeypatch.setattr(Composer, "play", play)
    job = lambda: Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run()
    assert isinstance(job(), nn.Module)
    # the closing table lists the second best's files as it lists the others'
    listed = f"Exports of the second best model: {tmp_path / 'second_best_model.onnx'} ("
    assert listed in caplog.text
    caplog.clear()
    distinct_second[0] = False
    assert isinstance(job(), nn.Module)
    assert "Exports of the second best model" not in caplog.text
    # The second best of the first run is still there and still the engine's.
    assert [(e["file"], e["sha256"] is not None) for e in manifest(tmp_path)["earlier"]] == [
        ("second_best_model.onnx", True), ("second_best_model.pkl", True)]
    assert {e["model"] for e in manifest(tmp_path)["files"]} == {"ref_model", "opt_model"}
    distinct_second[0] = True
    assert isinstance(job(), nn.Module)
    assert {e["model"] for e in manifest(tmp_path)["files"]} == {"ref_model", "opt_model", "second_best_model"}
    assert manifest(tmp_path)["earlier"] == []
    assert ".manifest.pending.json" not in os.listdir(tmp_path)


def tree(root):
    """Every path below `root` with its bytes (None for a directory)."""
    return {str(p.relative_to(root)): None if p.is_dir() else p.read_bytes() for p in root.rglob("*")}


# (what the user does to an export after the run, the path the refusal names)
CHANGED = {
    "edited-file": (lambda root: (root / "ref_model.onnx").write_bytes(b"my own graph"), "ref_model.onnx"),
    "file-replaced-by-another": (
        lambda root: (root / "opt_model.pkl").write_bytes((root / "ref_model.pkl").read_bytes()), "opt_model.pkl"),
    "edited-file-in-a-description": (
        lambda root: (root / "ref_model" / "model.json").write_text("{}"), "ref_model"),
}


@pytest.mark.parametrize("change, named", CHANGED.values(), ids=CHANGED.keys())
def test_an_export_changed_since_the_engine_wrote_it_is_refused_before_any_work(tmp_path, data, monkeypatch,
                                                                               caplog, change, named):
    config = base_config(tmp_path)
    config["export"]["format"] = ["onnx", "zorv"]
    job = lambda: Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run(dryrun=True)
    assert isinstance(job(), nn.Module)
    original = tree(tmp_path)
    change(tmp_path)
    changed = tree(tmp_path)
    parsed = []
    real_parse = TorchFramework.parse_model
    monkeypatch.setattr(TorchFramework, "parse_model", lambda self, *a: parsed.append(1) or real_parse(self, *a))

    assert job() is None
    assert parsed == [] and tree(tmp_path) == changed
    (error,) = errors(caplog)
    assert f"{str(tmp_path / named)!r} has changed since this engine wrote it" in error and "move it away" in error
    # The checksum decides, not the file's date: with its content back the export is the engine's again.
    for relative, content in original.items():
        if content is not None:
            (tmp_path / relative).write_bytes(content)
    assert isinstance(job(), nn.Module)


def listed(root, *records):
    """Writes the engine's records (manifest.json / .manifest.pending.json) into `root`."""
    for name, record in records:
        (root / name).write_text(json.dumps(record))


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def pending(paths, sums):
    return ".manifest.pending.json", {"job_id": "killed", "host": "elsewhere", "pid": 1, "paths": paths,
                                      "sha256": sums}


# (the records in the root, whether ref_model.onnx, holding "engine", is the engine's to overwrite)
RECORDS = {
    "listed-same-content": ([("manifest.json", {"files": [{"file": "ref_model.onnx", "sha256": sha("engine")}]})],
                            True),
    "listed-other-content": ([("manifest.json", {"files": [{"file": "ref_model.onnx", "sha256": sha("other")}]})],
                             False),
    "earlier-other-content": ([("manifest.json", {"files": [], "earlier": [
        {"file": "ref_model.onnx", "sha256": sha("other")}]})], False),
    "earlier-without-checksum": ([("manifest.json", {"files": [], "earlier": ["ref_model.onnx"]})], True),
    # A killed run: what it had not claimed keeps its checksum; what it claimed may hold its new file.
    "killed-run-unclaimed-other-content": ([pending(["ref_model.onnx"], {"ref_model.onnx": sha("other")})], False),
    "killed-run-claimed": ([("manifest.json", {"files": [{"file": "ref_model.onnx", "sha256": sha("other")}]}),
                            pending(["ref_model.onnx"], {})], True),
}


@pytest.mark.parametrize("records, owned", RECORDS.values(), ids=RECORDS.keys())
def test_an_export_is_the_engine_s_while_its_content_is_what_the_engine_recorded(tmp_path, records, owned):
    listed(tmp_path, *records)
    (tmp_path / "ref_model.onnx").write_text("engine")
    path = str(tmp_path / "ref_model.onnx")
    if not owned:
        with pytest.raises(ValueError, match=re.escape(f"{path!r} has changed since this engine wrote it")):
            prepare_export_root(str(tmp_path), [path])
        return
    state = prepare_export_root(str(tmp_path), [path])
    # Taken as the engine's, with the content it has now: a change after this check is seen at the claim.
    assert state["owned"]["ref_model.onnx"] == sha("engine")
    (tmp_path / "ref_model.onnx").write_text("edited during the search")
    with pytest.raises(ValueError, match="has changed since this engine wrote it"):
        claim_export_paths(state, [path], "job")


def test_a_run_killed_while_rewriting_a_description_leaves_it_the_engine_s(tmp_path):
    # The manifest of a finished run lists the description's file; the next run claims the directory.
    listed(tmp_path, ("manifest.json", {"files": [{"file": "ref_model/model.json", "sha256": sha("old")},
                                                  {"file": "ref_model.pkl", "sha256": sha("pkl")}]}))
    (tmp_path / "ref_model").mkdir()
    (tmp_path / "ref_model" / "model.json").write_text("old")
    (tmp_path / "ref_model.pkl").write_text("pkl")
    paths = [str(tmp_path / "ref_model"), str(tmp_path / "ref_model.pkl")]
    claim_export_paths(prepare_export_root(str(tmp_path), paths), paths[:1], "killed")
    (tmp_path / "manifest.json").unlink()
    (tmp_path / "ref_model" / "model.json").write_text("new")  # written, then the run was killed

    prepare_export_root(str(tmp_path), paths)  # the next run may write over it
    (tmp_path / "ref_model.pkl").write_text("edited after the kill")  # not claimed: its checksum still holds
    with pytest.raises(ValueError, match="ref_model.pkl' has changed since this engine wrote it"):
        prepare_export_root(str(tmp_path), paths)


# Claims without a checksum that a finished run inherits: a killed run's (ref_model.onnx was complete,
# ref_model.pkl was being written), and a bare path of an older manifest.
@pytest.mark.parametrize("record", [pending(["ref_model.onnx", "ref_model.pkl"], {}),
                                    ("manifest.json", {"files": [], "earlier": ["ref_model.onnx"]})],
                         ids=["killed-run", "older-manifest"])
def test_a_finished_run_settles_the_claims_it_inherits(tmp_path, record):
    listed(tmp_path, record)
    (tmp_path / "ref_model.onnx").write_text("written by the killed run")
    jit = [str(tmp_path / "ref_model.pt"), str(tmp_path / "ref_model.pkl")]
    state = prepare_export_root(str(tmp_path), jit)
    claim_export_paths(state, jit, "jit run")
    for path in jit:
        with open(path, "w") as f:
            f.write("jit")
    write_export_manifest(str(tmp_path), "jit run", {"ref_model": jit}, state)

    # Nothing is carried on unchecked, so a file the user saves there later is theirs.
    for entry in manifest(tmp_path)["earlier"]:
        assert entry["sha256"] == sha((tmp_path / entry["file"]).read_text())
    (tmp_path / "ref_model.onnx").write_text("the user's own")
    with pytest.raises(ValueError, match=re.escape(repr(str(tmp_path / "ref_model.onnx")))):
        prepare_export_root(str(tmp_path), [str(tmp_path / "ref_model.onnx")])
    assert (tmp_path / "ref_model.onnx").read_text() == "the user's own"


def test_a_run_stopped_between_a_claim_and_its_listing_settles_what_it_wrote(tmp_path):
    listed(tmp_path, ("manifest.json", {"files": [{"file": "ref_model.onnx", "sha256": sha("old")},
                                                  {"file": "ref_model.pkl", "sha256": sha("old pkl")}]}))
    (tmp_path / "ref_model.onnx").write_text("old")
    (tmp_path / "ref_model.pkl").write_text("old pkl")
    paths = [str(tmp_path / name) for name in ("ref_model.onnx", "ref_model", "ref_model.pkl")]
    state = prepare_export_root(str(tmp_path), paths)
    claim_export_paths(state, paths, "stopped", "ref_model")
    # Stopped after the onnx file's rename, inside the description's first file, before the model file.
    (tmp_path / "ref_model.onnx").write_text("new")
    (tmp_path / "ref_model").mkdir()
    write_export_manifest(str(tmp_path), "stopped", {}, state, complete=False)

    written = manifest(tmp_path)
    assert [(e["model"], e["file"], e["sha256"]) for e in written["files"]] == [
        ("ref_model", "ref_model.onnx", sha("new"))]
    assert written["earlier"] == [{"file": "ref_model.pkl", "sha256": sha("old pkl")}]  # not this run's
    assert not (tmp_path / "ref_model").exists()  # no record could name it
    prepare_export_root(str(tmp_path), paths)  # the rerun may write every path


def test_paths_outside_the_root_in_the_engine_s_records_are_ignored(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (tmp_path / "outside.txt").write_text("not the engine's")
    far = ["../outside.txt", str(tmp_path / "outside.txt"), "sub/../../outside.txt", "."]
    listed(root, ("manifest.json", {"files": [{"file": f, "sha256": sha("not the engine's")} for f in far],
                                    "earlier": far}),
           pending(far, {f: sha("not the engine's") for f in far}))
    paths = [str(root / "ref_model.onnx")]
    state = prepare_export_root(str(root), paths)
    claim_export_paths(state, paths, "job")
    assert json.loads((root / ".manifest.pending.json").read_text())["paths"] == ["ref_model.onnx"]
    (root / "ref_model.onnx").write_text("exported")
    write_export_manifest(str(root), "job", {"ref_model": paths}, state)
    assert manifest(root)["earlier"] == []
    assert (tmp_path / "outside.txt").read_text() == "not the engine's"


@pytest.mark.parametrize("records, removed", [
    ((), False),  # no run of the engine claims this root: the names are the user's
    ((pending([], {}),), True),
    ((("manifest.json", {"files": [], "earlier": []}),), True),
], ids=["unclaimed", "pending-list", "manifest"])
def test_the_records_scratch_files_are_removed_only_from_a_root_the_engine_claims(tmp_path, records, removed):
    listed(tmp_path, *records)
    names = [".manifest.json.0123456789abcdef.part", "..manifest.pending.json.0123456789abcdef.part"]
    for name in names:
        (tmp_path / name).write_text("mine")
    prepare_export_root(str(tmp_path), [str(tmp_path / "ref_model.onnx")])
    assert [(tmp_path / name).exists() for name in names] == [not removed] * 2


def stop_in_the_search(error):
    def play(self):
        raise error
    return play


# (what stops the run after the reference export, what Job.run then does)
STOPS = {
    "error-in-the-search": (lambda mp: mp.setattr(Composer, "play", stop_in_the_search(RuntimeError("forward"))),
                            None),
    "interrupted": (lambda mp: mp.setattr(Composer, "play", stop_in_the_search(KeyboardInterrupt())), SystemExit),
}


@pytest.mark.parametrize("stop, outcome", STOPS.values(), ids=STOPS.keys())
def test_a_run_that_stops_settles_its_export_root(tmp_path, data, monkeypatch, stop, outcome):
    stop(monkeypatch)
    job = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path))
    if outcome is SystemExit:
        with pytest.raises(SystemExit):
            job.run()
    else:
        assert job.run() is None

    assert ".manifest.pending.json" not in os.listdir(tmp_path)
    written = manifest(tmp_path)
    assert written["complete"] is False
    assert sorted(entry["file"] for entry in written["files"]) == ["ref_model.onnx", "ref_model.pkl"]
    for entry in written["files"]:
        assert entry["sha256"] == hashlib.sha256((tmp_path / entry["file"]).read_bytes()).hexdigest()


# ---------------------------------------------------------------- reloading
def conv_bn_without_bias():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1, bias=False), nn.BatchNorm2d(8), nn.ReLU(),
                         nn.Conv2d(8, 8, 3, padding=1, bias=False), nn.BatchNorm2d(8), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 2))


def test_every_model_file_of_a_fused_run_reloads_to_the_same_outputs(tmp_path, data):
    config = base_config(tmp_path, bn_fusion=True)
    out = Job(TorchFramework(batch_size=16), data, conv_bn_without_bias(), config).run()

    assert out[0].bias is not None  # the fold gave the convolution a bias
    for name, model in (("ref_model", conv_bn_without_bias()), ("opt_model", out)):
        reloaded = Job.load_from_pickle(TorchFramework(), str(tmp_path / f"{name}.pkl"), conv_bn_without_bias())
        np.testing.assert_allclose(eager(reloaded), eager(model), rtol=1e-5, atol=1e-6)


def _first_weight_reshaped(payload):
    name = next(iter(payload["weights"]))
    payload["weights"][name] = ("<f4", (1,), bytes(4))


def _deep_params(payload):
    name, path, params = payload["changelog"][0]
    payload["changelog"][0] = (name, path, dict(params, rank=HOLE))


@pytest.mark.parametrize("change, hole, message", [
    (_first_weight_reshaped, b"", r"does not fit model .*\(1,\) vs"),
    (_deep_params, nested_list(100_000), "nested more than 32 levels"),
], ids=["weight-reshaped", "nested-deep"])
def test_a_crafted_model_file_of_a_run_reloads_as_a_model_file_error_naming_it(tmp_path, data, change, hole,
                                                                               message):
    recipe = {"layers": {"3": {"operator": "tucker", "params": {"rank": 4}}}}
    Job(TorchFramework(batch_size=16), data, tiny_cnn(),
        base_config(tmp_path, optimization="custom", custom_compression=recipe)).run()
    crafted = tmp_path / "elsewhere" / "opt_model.pkl"  # away from the manifest that vouches for the run's own
    crafted.parent.mkdir()
    crafted.write_bytes(crafted_model_file((tmp_path / "opt_model.pkl").read_bytes(), change, hole))

    with pytest.raises(ModelFileError, match=rf"model file '{crafted}'.*{message}"):
        Job.load_from_pickle(TorchFramework(), str(crafted), tiny_cnn())


# ---------------------------------------------------------------- what a run writes
def test_a_run_writes_each_model_once_with_one_exporter_setting_and_a_manifest(tmp_path, data, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    real_play = Composer.play
    # The composer's second best is its best model itself.
    monkeypatch.setattr(Composer, "play", lambda self: (lambda best, passed, _: (best, passed, best))(*real_play(self)))
    calls = []
    real_export = torch.onnx.export
    monkeypatch.setattr(torch.onnx, "export", lambda module, args, f, **kw: calls.append(
        (os.path.basename(f), {k: v for k, v in kw.items() if k not in ("dynamic_axes", "dynamic_shapes")}))
        or real_export(module, args, f, **kw))
    config = base_config(tmp_path)
    config["export"]["format"] = ["onnx", "native"]
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run()

    # No distinct second best: the optimized model is not written a second time.
    assert "No second-best model distinct from the optimized model" in caplog.text
    files = sorted(os.listdir(tmp_path))
    assert files == ["manifest.json", "opt_model.onnx", "opt_model.pkl", "opt_model.pth", "ref_model.onnx",
                     "ref_model.pkl", "ref_model.pth"]
    # The fast tracing exporter, with the same settings for the reference and the optimized model, and
    # for the files the closing table's latency is timed on.
    timed = [settings for name, settings in calls if name == "timed.onnx"]
    calls = [call for call in calls if call[0] != "timed.onnx"]
    assert [name for name, _ in calls] == ["ref_model.onnx", "opt_model.onnx"]
    assert calls[0][1] == calls[1][1] and calls[0][1]["dynamo"] is False
    assert timed and all(settings == calls[0][1] for settings in timed)
    assert torch.load(str(tmp_path / "opt_model.pth"), weights_only=True).keys() == out.state_dict().keys()

    written = manifest(tmp_path)
    from tarvelo import logdesk
    assert written["job_id"] == logdesk.JOB_ID
    assert sorted(entry["file"] for entry in written["files"]) == files[1:] and written["complete"] is True
    for entry in written["files"]:
        assert entry["sha256"] == hashlib.sha256((tmp_path / entry["file"]).read_bytes()).hexdigest()


def flat_head_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(),
                         nn.Flatten(), nn.Linear(8 * 8 * 8, 2))


@pytest.mark.parametrize("make, size", [(flat_head_cnn, None), (tiny_cnn, (12, 20))],
                         ids=["flatten-linear", "convolutional"])
def test_a_run_s_onnx_files_declare_only_the_input_sizes_the_models_take(tmp_path, data, make, size):
    reference = make()
    optimized = Job(TorchFramework(batch_size=16), data, reference, base_config(tmp_path)).run(dryrun=True)

    x = torch.randn(3, 1, *(size or (8, 8)))
    for name, model in (("ref_model.onnx", reference), ("opt_model.onnx", optimized)):
        shape = onnxruntime.InferenceSession(str(tmp_path / name), providers=["CPUExecutionProvider"]).get_inputs()[0].shape
        assert isinstance(shape[0], str) and shape[1] == 1
        assert all(isinstance(d, str) for d in shape[2:]) if size else shape[2:] == [8, 8], (name, shape)
        np.testing.assert_allclose(onnx_outputs(tmp_path / name, x), eager(model, x), rtol=1e-3, atol=1e-4)


# ---------------------------------------------------------------- a quantized model whose reference exports
class WindowAttention(nn.Module):
    """A Swin-like block: a patch convolution, then attention within 4x4 windows of a feature map padded to
    a multiple of the window first: its forward tests its size, which the tracing exporter doubts."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.embed = nn.Conv2d(1, 8, 3, padding=1)
        self.qkv = nn.Linear(8, 24)
        self.proj = nn.Linear(8, 8)
        self.head = nn.Linear(8, 2)

    def forward(self, x):
        x = self.embed(x)
        if x.shape[-1] % 4 or x.shape[-2] % 4:
            x = nn.functional.pad(x, (0, -x.shape[-1] % 4, 0, -x.shape[-2] % 4))
        b, c, h, w = x.shape
        windows = x.reshape(b, c, h // 4, 4, w // 4, 4).permute(0, 2, 4, 3, 5, 1).reshape(-1, 16, c)
        q, k, v = self.qkv(windows).chunk(3, dim=-1)
        windows = self.proj(torch.softmax(q @ k.transpose(1, 2) / c ** 0.5, dim=-1) @ v)
        return self.head(windows.reshape(b, -1, c).mean(1))


class EncoderClassifier(nn.Module):
    """The rows of an image as a sequence through torch's own nn.TransformerEncoder, whose fused
    inference path neither onnx exporter can write."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.embed = nn.Linear(8, 16)
        self.encoder = nn.TransformerEncoder(nn.TransformerEncoderLayer(16, 2, 32, batch_first=True), 2)
        self.head = nn.Linear(16, 2)

    def forward(self, x):
        return self.head(self.encoder(self.embed(x[:, 0])).mean(1))


def narrow(split, width=6):
    """The images of ``split`` cut to ``width`` columns: not a multiple of the window."""
    images, labels = split.tensors
    return torch.utils.data.TensorDataset(images[..., :width].contiguous(), labels)


@pytest.mark.parametrize("make, layers, width, extra", [
    (WindowAttention, ["embed", "qkv"], 6, {}),
    (EncoderClassifier, ["head"], 8, {}),
    (EncoderClassifier, ["head"], 8, {"onnx_dynamo": False}),
], ids=["window-attention", "transformer-encoder", "transformer-encoder-tracing-exporter"])
def test_a_quantized_model_is_exported_wherever_its_reference_is(tmp_path, data, make, layers, width, extra):
    data = {name: narrow(split, width) for name, split in data.items()}
    recipe = {"layers": {name: {"precision": 8} for name in layers}}
    config = base_config(tmp_path, optimization="custom", custom_compression=recipe, **extra)
    out = Job(TorchFramework(batch_size=16), data, make(), config).run()

    assert all(type(getattr(out, name)).__name__ in ("LSQConv2d", "LSQLinear") for name in layers)
    assert {"opt_model.onnx", "opt_model.pkl"} <= set(os.listdir(tmp_path))
    assert manifest(tmp_path)["complete"] is True
    ops = [node.op_type for node in onnx.load(str(tmp_path / "opt_model.onnx")).graph.node]
    # Each quantized layer's inputs and weights as pairs (the tracer), or its inputs rounded (torch.export,
    # whose file holds the weights quantized).
    assert ops.count("QuantizeLinear") == ops.count("DequantizeLinear")
    assert (ops.count("QuantizeLinear"), ops.count("Round")) in ((2 * len(layers), 0), (0, len(layers))), ops
    x = data["test"].tensors[0]
    expected = eager(out, x)
    difference = np.abs(onnx_outputs(tmp_path / "opt_model.onnx", x) - expected).max(axis=1)
    # A sample whose activation lies on a rounding boundary may take the neighbouring level in the file.
    assert np.sum(difference > 1e-4 + 1e-3 * np.abs(expected).max()) <= 1, difference


def with_a_broken_second_best(monkeypatch):
    """The composer's second best is a copy of its best model holding a NaN weight: its export
    cannot match PyTorch."""
    real_play = Composer.play

    def play(self):
        best, passed, _ = real_play(self)
        second = best.clone()
        with torch.no_grad():
            second.native_model[0].weight[0, 0, 0, 0] = float("nan")
        return best, passed, second

    monkeypatch.setattr(Composer, "play", play)


def test_a_second_best_that_fails_to_export_leaves_the_optimized_model_and_its_files(tmp_path, data, monkeypatch,
                                                                                    caplog):
    with_a_broken_second_best(monkeypatch)
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run()

    assert isinstance(out, nn.Module)
    files = set(os.listdir(tmp_path))
    assert {"opt_model.onnx", "opt_model.pkl", "manifest.json"} <= files
    assert not any(f.startswith("second_best_model") for f in files)  # nothing half-written either
    (error,) = errors(caplog)
    assert error.startswith("The second-best model could not be exported (ExportMismatchError")
    assert {e["model"] for e in manifest(tmp_path)["files"]} == {"ref_model", "opt_model"}
    np.testing.assert_allclose(onnx_outputs(tmp_path / "opt_model.onnx"), eager(out), rtol=1e-3, atol=1e-4)


def test_a_failing_export_root_names_the_cause_and_keeps_the_found_model(tmp_path, data, monkeypatch, caplog):
    real_export = torch.onnx.export

    def disk_full_for_the_optimized_model(module, args, f, **kw):
        if os.path.basename(f).startswith("opt_model"):
            raise OSError(errno.ENOSPC, "No space left on device", f)
        return real_export(module, args, f, **kw)

    monkeypatch.setattr(torch.onnx, "export", disk_full_for_the_optimized_model)
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run()

    assert isinstance(out, nn.Module)
    first = errors(caplog)[0]
    assert f"[Errno 28] No space left on device: '{tmp_path / 'opt_model.onnx'}'" in first
    assert "dynamo" not in first and "Job.run returns it" in first
    # The root still takes the model file: it goes there, beside the reference's files.
    rescued = first.split("saved to ")[1].split(" (reload")[0]
    assert rescued == str(tmp_path / "opt_model.pkl")
    reloaded = Job.load_from_pickle(TorchFramework(), rescued, tiny_cnn())
    np.testing.assert_allclose(eager(reloaded), eager(out), rtol=1e-5, atol=1e-6)
    # The manifest lists what the run wrote, the optimized model's file among it, and says the set is
    # not complete.
    assert "opt_model.onnx" not in os.listdir(tmp_path) and ".manifest.pending.json" not in os.listdir(tmp_path)
    written = manifest(tmp_path)
    assert written["complete"] is False
    assert sorted((e["model"], e["file"]) for e in written["files"]) == [
        ("opt_model", "opt_model.pkl"), ("ref_model", "ref_model.onnx"), ("ref_model", "ref_model.pkl")]
    assert f"Exports of the optimized model: {tmp_path / 'opt_model.pkl'} (" in caplog.text


@pytest.mark.parametrize("gone", ["in-the-export", "after-the-export"])
def test_a_root_removed_before_the_manifest_costs_the_listing_alone_and_a_rerun_takes_the_files_back(
        tmp_path, data, monkeypatch, caplog, gone):
    root = tmp_path / "run"
    real_save_as = TorchModel.save_as

    def save_as(model, fmt, **kw):
        path = str(kw.get("path", ""))
        if gone == "in-the-export" and path == str(root / "opt_model.onnx"):
            shutil.rmtree(root)
        result = real_save_as(model, fmt, **kw)
        if gone == "after-the-export" and path == str(root / "opt_model.pkl"):
            shutil.rmtree(root)
        return result

    with monkeypatch.context() as patched:
        patched.setattr(TorchModel, "save_as", save_as)
        out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(root)).run()

    assert isinstance(out, nn.Module)
    assert "Ooops" not in caplog.text
    unlisted = [r.getMessage() for r in caplog.records
                if r.getMessage().startswith("The files this run wrote could not be listed in its manifest")]
    assert len(unlisted) == 1 and "No such file or directory" in unlisted[0]
    # What the run left of its files stays the engine's: the same command again overwrites them.
    caplog.clear()
    again = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(root)).run()
    assert isinstance(again, nn.Module), errors(caplog)
    assert manifest(root)["complete"] is True


@pytest.mark.parametrize("temporary", ["takes-it", "full-too"])
def test_a_model_file_the_disk_cannot_hold_fails_the_export_and_the_model_is_kept(tmp_path, data, monkeypatch, caplog,
                                                                                 temporary):
    real_save_as = TorchModel.save_as
    elsewhere = tmp_path / "tmp"
    elsewhere.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(elsewhere))

    def save_as(model, fmt, **kw):
        # As a real write on a full disk: the error names no file.
        full = [str(tmp_path / "opt_model.pkl")]
        if temporary == "full-too":
            full += [os.path.join(d, "opt_model.pkl") for d in glob.glob(str(elsewhere / "tarvelo-opt-model-*"))]
        if fmt == "pkl" and kw["path"] in full:
            raise OSError(errno.ENOSPC, "No space left on device")
        return real_save_as(model, fmt, **kw)

    monkeypatch.setattr(TorchModel, "save_as", save_as)
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run()

    assert isinstance(out, nn.Module)
    first = errors(caplog)[0]
    assert f"[Errno 28] No space left on device: '{tmp_path / 'opt_model.pkl'}'" in first
    if temporary == "takes-it":
        rescued = first.split("saved to ")[1].split(" (reload")[0]
        assert os.path.dirname(os.path.dirname(rescued)) == str(elsewhere)
        np.testing.assert_allclose(eager(Job.load_from_pickle(TorchFramework(), rescued, tiny_cnn())), eager(out),
                                   rtol=1e-5, atol=1e-6)
    else:
        # Nowhere to keep it: said, and no empty directory of the engine's is left behind.
        assert "could not be saved to " in first and "either: " in first
        assert glob.glob(str(elsewhere / "tarvelo-opt-model-*")) == []
    # Neither success nor a complete set: the optimized model's files of that export went with it.
    assert "successfully optimized" not in caplog.text
    written = manifest(tmp_path)
    assert written["complete"] is False and {e["model"] for e in written["files"]} == {"ref_model"}
    assert not any(f.startswith("opt_model") for f in os.listdir(tmp_path))


def test_a_description_that_fails_half_way_leaves_no_files_and_none_listed(tmp_path, data, monkeypatch, caplog):
    # The runtime description is a directory written file by file: its weights failing after its
    # model.json must not leave that model.json behind as the optimized model's export.
    def full_disk(*args, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(np, "savez", full_disk)
    recipe = {"layers": {"3": {"precision": 8}}}
    config = base_config(tmp_path, optimization="custom", custom_compression=recipe)
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run()

    assert type(out[3]).__name__ == "LSQConv2d"
    assert "No space left on device" in errors(caplog)[0]
    # Of the optimized model, only the model file kept in its place is left.
    assert [f for f in os.listdir(tmp_path) if f.startswith("opt_model")] == ["opt_model.pkl"]
    written = manifest(tmp_path)
    assert written["complete"] is False
    assert sorted(e["file"] for e in written["files"]) == ["opt_model.pkl", "ref_model.onnx", "ref_model.pkl"]


@pytest.mark.parametrize("refusal, limited, advice", [
    (errno.ENOSPC, False, "free space there or choose another export 'root_path'"),
    (errno.EDQUOT, False, "free space there or choose another export 'root_path'"),
    # neither freeing space nor another directory lifts a file-size limit
    (errno.EFBIG, True, "this process may write no file larger than {limit:,} bytes, its file-size limit: raise it "
                        "(`ulimit -f`)"),
    (errno.EROFS, False, "choose another export 'root_path'"),
], ids=["disk-full", "quota-spent", "file-size-limit", "read-only"])
def test_a_reference_that_cannot_be_written_is_refused_as_the_callers_to_fix(tmp_path, data, monkeypatch, caplog,
                                                                            refusal, limited, advice):
    (tmp_path / "my_notes.txt").write_text("mine")

    def refused(module, args, f, **kw):
        raise OSError(refusal, os.strerror(refusal), f)

    monkeypatch.setattr(torch.onnx, "export", refused)
    with file_size_limit(1 << 40 if limited else resource.RLIM_INFINITY) as limit:
        out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run()

    assert out is None
    (error,) = errors(caplog)
    assert error == (f"Exporting the reference model failed: OSError: [Errno {refusal}] {os.strerror(refusal)}: "
                     f"'{tmp_path / 'ref_model.onnx'}'. No search was run: " + advice.format(limit=limit))
    assert "Ooops" not in caplog.text and "Phase 1" not in caplog.text
    assert (tmp_path / "my_notes.txt").read_text() == "mine"


def test_a_reference_its_format_cannot_hold_is_refused_naming_the_exporters_reasons(tmp_path, data, monkeypatch,
                                                                                   caplog):
    def unsupported(module, args, f, **kw):
        raise RuntimeError("Exporting the operator 'aten::packed_thing' to ONNX is not supported")

    monkeypatch.setattr(torch.onnx, "export", unsupported)
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run() is None

    (error,) = errors(caplog)
    assert error.startswith("Exporting the reference model failed: RuntimeError: onnx file of model 'Reference Model' "
                            "could not be written: failed in the tracing exporter (RuntimeError: Exporting the "
                            "operator 'aten::packed_thing'")
    assert error.endswith("No search was run: choose an export 'format' that can hold this model (\"jit\" or "
                          "\"native\"), or change the model")
    assert "Ooops" not in caplog.text and "Phase 1" not in caplog.text
    assert not any(f.startswith("ref_model") for f in os.listdir(tmp_path))


# Heatmap models whose top-200 indices onnxruntime orders otherwise than torch over tied scores: a region a
# mask zeroes, a ReLU's zeros, a constant torch.where makes (also written by TorchScript); and a file that
# really gives other indices. (name, model, formats, refused)
HEATMAP_RUNS = [
    ("a-region-a-mask-zeroes", lambda: heatmap_models.Heatmap(), ["onnx"], False),
    ("relu-zeros", lambda: heatmap_models.ReluHeatmap(heatmap_models.top_indices, depth=2), ["onnx"], False),
    ("a-constant-torch-where-makes",
     lambda: heatmap_models.ReluHeatmap(heatmap_models.top_indices, constant_right_half=True, depth=2), ["onnx", "jit"],
     False),
    ("other-indices-in-the-file",
     lambda: heatmap_models.Heatmap(heatmap_models.top_indices_otherwise_when(torch.onnx.is_in_onnx_export)), ["onnx"],
     True),
]


@pytest.mark.filterwarnings("ignore:`torch.jit.load` is deprecated:DeprecationWarning")
@pytest.mark.parametrize("build, formats, refused", [row[1:] for row in HEATMAP_RUNS], ids=[row[0] for row in HEATMAP_RUNS])
def test_a_heatmap_model_s_top_indices_export_where_ties_alone_order_them_otherwise(tmp_path, data, caplog, build,
                                                                                   formats, refused):
    caplog.set_level(logging.DEBUG)
    config = base_config(tmp_path, optimization="compression")
    config["export"]["format"] = formats
    out = Job(TorchFramework(batch_size=16), data, build(), config, eval_func=heatmap_models.logits_accuracy,
              loss_function_cls=heatmap_models.LogitsLoss).run()

    if refused:
        assert out is None
        (error,) = errors(caplog)
        said = re.fullmatch(r"Exporting the reference model failed: ExportMismatchError: onnx file of model 'Reference "
                            r"Model': output 1 differs from PyTorch in (\d+) of its 400 values, (?:each|(\d+) of them) "
                            r"where no tie and no float rounding of PyTorch's own values leaves it free \(the first at "
                            r"\[\d+, \d+\]: \d+ from PyTorch, \d+ from the file\)\. No search was run: choose an export "
                            r"'format' that can hold this model \(\"jit\" or \"native\"\), or change the model", error)
        assert said, error
        assert not any(f.startswith("ref_model") for f in os.listdir(tmp_path))
        return
    assert isinstance(out, nn.Module) and errors(caplog) == []
    # The files' indices differed where the scores tie.
    assert re.search(r"onnx file of model 'Reference Model'[^:]*: output 1 differs from PyTorch in \d+ of its \d+ values, "
                     r"each where a tie or float rounding of PyTorch's own values leaves it free", caplog.text)
    for name, model in (("ref_model", build()), ("opt_model", out)):
        session = onnxruntime.InferenceSession(str(tmp_path / f"{name}.onnx"), providers=["CPUExecutionProvider"])
        logits, indices = session.run(None, {"x": X.numpy()})
        with torch.no_grad():
            expected = model.eval()(X)
        np.testing.assert_allclose(logits, expected[0].numpy(), rtol=1e-3, atol=1e-4)
        assert indices.shape == (6, 200)
    if "jit" in formats:
        assert {"ref_model.pt", "opt_model.pt"} <= set(os.listdir(tmp_path))


def orthogonal_cnn():
    """tiny_cnn with a Linear layer under an orthogonal parametrization before its classifier, which the onnx
    exporters cannot write."""
    net = tiny_cnn()
    torch.manual_seed(1)
    return nn.Sequential(*net[:-1], nn.utils.parametrizations.orthogonal(nn.Linear(8, 8)), net[-1])


# What the root held before the run: nothing (the run makes it and a parent), a file of the caller's,
# an earlier run's file that must stay the engine's to overwrite.
@pytest.mark.parametrize("before", ["nothing", "callers-file", "earlier-run"])
def test_a_run_refused_at_the_reference_export_leaves_no_new_root_and_lists_nothing(tmp_path, data, caplog, before):
    caplog.set_level(logging.INFO)
    root = tmp_path / "new" / "exports"
    if before != "nothing":
        root.mkdir(parents=True)
    if before == "callers-file":
        (root / "my_notes.txt").write_text("mine")
    earlier = {"file": "opt_model.pkl", "sha256": sha("earlier")}
    if before == "earlier-run":
        (root / "opt_model.pkl").write_text("earlier")
        listed(root, ("manifest.json", {"files": [dict(earlier, model="opt_model")], "earlier": []}))

    config = base_config(root)
    config["export"]["kwargs"]["dynamo"] = False  # the tracing exporter alone: it fails at once
    assert Job(TorchFramework(batch_size=16), data, orthogonal_cnn(), config).run() is None

    (error,) = errors(caplog)
    assert error.startswith("Exporting the reference model failed: RuntimeError: onnx file of model")
    assert not any("listed in" in r.getMessage() for r in caplog.records)
    if before == "nothing":
        assert not (tmp_path / "new").exists()
    elif before == "callers-file":
        assert os.listdir(root) == ["my_notes.txt"]
    else:
        assert sorted(os.listdir(root)) == ["manifest.json", "opt_model.pkl"]
        assert manifest(root)["files"] == [] and manifest(root)["earlier"] == [earlier]



# ---------------------------------------------------------------- a record of outputs
@dataclasses.dataclass
class Outputs(collections.OrderedDict):
    """A record of outputs as transformers' ModelOutput: a dataclass and a dict, whose fields left
    empty (None) are no entries of the dict."""
    loss: Optional[torch.Tensor] = None
    logits: Optional[torch.Tensor] = None
    hidden_states: Optional[tuple] = None
    attentions: Optional[tuple] = None

    def __post_init__(self):
        for field in dataclasses.fields(self):
            if getattr(self, field.name) is not None:
                self[field.name] = getattr(self, field.name)


class PytreeOutputs(Outputs):
    """The same record registered with torch's pytree, as transformers registers its records."""


torch.utils._pytree.register_pytree_node(PytreeOutputs, lambda r: (list(r.values()), list(r.keys())),
                                         lambda values, keys: PytreeOutputs(**dict(zip(keys, values))))


class TokenClassifier(nn.Module):
    """A BERT-like forward: token ids and a mask by keyword, defaulted parameters after them, a record
    of outputs back."""

    def __init__(self, record):
        super().__init__()
        torch.manual_seed(0)
        self.record = record
        self.emb = nn.Embedding(20, 16)
        self.fc1, self.fc2, self.head = nn.Linear(16, 16), nn.Linear(16, 16), nn.Linear(16, 3)

    def outputs(self, input_ids, attention_mask):
        h = (self.emb(input_ids) * attention_mask.unsqueeze(-1)).mean(1)
        return self.record(logits=self.head(torch.relu(self.fc2(torch.relu(self.fc1(h))))))

    def forward(self, input_ids, attention_mask=None, token_type_ids=None, labels=None):
        return self.outputs(input_ids, attention_mask)


class CacheFirstTokenClassifier(TokenClassifier):
    """A GPT-2-like forward: a defaulted parameter between the token ids and the mask."""

    def forward(self, input_ids, past_key_values=None, attention_mask=None, labels=None):
        return self.outputs(input_ids, attention_mask)


class TokenBatches(torch.utils.data.Dataset):
    def __init__(self, n, seed):
        g = torch.Generator().manual_seed(seed)
        self.ids, self.labels = torch.randint(0, 20, (n, 6), generator=g), torch.randint(0, 3, (n,), generator=g)
        self.mask = (torch.arange(6) < torch.randint(3, 7, (n, 1), generator=g)).long()

    def __len__(self):
        return len(self.labels)

    def __getitem__(self, i):
        return {"input_ids": self.ids[i], "attention_mask": self.mask[i]}, self.labels[i]


def logits_accuracy(native_model, data_split, device=None):
    right = seen = 0
    with torch.no_grad():
        for inputs, labels in data_split:
            right += int((native_model(**inputs).logits.argmax(1) == labels).sum())
            seen += len(labels)
    return {"accuracy": 100.0 * right / seen}


class LogitsLoss:
    def __call__(self, native_model, batch, device):
        inputs, labels = batch
        return nn.functional.cross_entropy(native_model(**inputs).logits, labels)


def token_job(root, model, fmt):
    config = base_config(root, optimization="compression")
    config["export"]["format"] = fmt
    data = {"train": TokenBatches(32, 0), "test": TokenBatches(16, 1)}
    return Job(TorchFramework(batch_size=8), data, model, config, eval_func=logits_accuracy,
               loss_function_cls=LogitsLoss)


@pytest.mark.parametrize("net, record", [(TokenClassifier, Outputs), (CacheFirstTokenClassifier, PytreeOutputs)],
                         ids=["plain-record", "pytree-record-parameter-between-inputs"])
def test_a_model_returning_a_record_of_outputs_is_exported_without_its_empty_fields(tmp_path, net, record):
    out = token_job(tmp_path, net(record), "onnx").run()

    assert isinstance(out, net)
    batch = TokenBatches(5, 2)
    inputs = {"input_ids": batch.ids, "attention_mask": batch.mask}
    for name in ("ref_model", "opt_model"):
        session = onnxruntime.InferenceSession(str(tmp_path / f"{name}.onnx"), providers=["CPUExecutionProvider"])
        # The inputs given, by name; the record's one filled field is the one output.
        assert [i.name for i in session.get_inputs()] == ["input_ids", "attention_mask"]
        assert [o.name for o in session.get_outputs()] == ["output"]
        (logits,) = session.run(None, {key: value.numpy() for key, value in inputs.items()})
        model = out if name == "opt_model" else net(record)
        with torch.no_grad():
            np.testing.assert_allclose(logits, model.eval()(**inputs).logits.numpy(), rtol=1e-4, atol=1e-5)


class LabelledTokenClassifier(TokenClassifier):
    """The forward transformers writes: a parameter the data does not feed between the mask and the labels,
    and ``**kwargs`` after them; the labels come in the batch and the model computes its loss."""

    def forward(self, input_ids, attention_mask=None, position_ids=None, labels=None, **kwargs):
        outputs = self.outputs(input_ids, attention_mask)
        return Outputs(loss=nn.functional.cross_entropy(outputs.logits, labels), logits=outputs.logits)


class LabelledTokenBatches(TokenBatches):
    def __getitem__(self, i):
        inputs, label = super().__getitem__(i)
        return {**inputs, "labels": label}, label


def test_labels_in_the_batch_reach_a_forward_that_names_them_after_an_unfed_parameter(tmp_path):
    # They were refused as reaching the forward through its **kwargs.
    config = base_config(tmp_path, optimization="compression")
    data = {"train": LabelledTokenBatches(32, 0), "test": LabelledTokenBatches(16, 1)}
    out = Job(TorchFramework(batch_size=8), data, LabelledTokenClassifier(Outputs), config, eval_func=logits_accuracy,
              loss_function_cls=LogitsLoss).run(dryrun=True)

    assert isinstance(out, LabelledTokenClassifier)
    inputs, _ = torch.utils.data.default_collate([LabelledTokenBatches(5, 2)[i] for i in range(5)])
    session = onnxruntime.InferenceSession(str(tmp_path / "opt_model.onnx"), providers=["CPUExecutionProvider"])
    assert [i.name for i in session.get_inputs()] == ["input_ids", "attention_mask", "labels"]
    loss, logits = session.run(None, {key: value.numpy() for key, value in inputs.items()})
    with torch.no_grad():
        expected = out.eval()(**inputs)
    np.testing.assert_allclose(logits, expected.logits.numpy(), rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(loss, expected.loss.numpy(), rtol=1e-4, atol=1e-5)


class KeyCache:
    """A cache object of the model's own, such as a language model returns its past keys and values in."""

    def __init__(self, keys):
        self.keys = [keys]


@dataclasses.dataclass
class CachedOutputs(Outputs):
    past_key_values: Optional[object] = None


class CachingTokenClassifier(TokenClassifier):
    """Its record of outputs holds a KeyCache, which neither onnx nor TorchScript can take."""

    def __init__(self):
        super().__init__(Outputs)

    def forward(self, input_ids, attention_mask=None):
        logits = self.outputs(input_ids, attention_mask).logits
        return CachedOutputs(logits=logits, past_key_values=KeyCache(self.emb(input_ids)))


@pytest.mark.parametrize("fmt", ["onnx", "jit"])
def test_a_refused_reference_export_advises_only_the_formats_that_hold_the_model(tmp_path, caplog, fmt):
    assert token_job(tmp_path, CachingTokenClassifier(), fmt).run() is None

    (error,) = errors(caplog)
    assert error.startswith("Exporting the reference model failed: RuntimeError: ")
    assert error.endswith("No search was run: choose an export 'format' that can hold this model (\"native\"), or "
                          "change the model")
    assert os.listdir(tmp_path) == []  # the formats were tried elsewhere


def test_a_record_the_torchscript_tracer_cannot_take_is_refused_advising_the_formats_that_can(tmp_path, caplog):
    assert token_job(tmp_path, TokenClassifier(Outputs), "jit").run() is None

    (error,) = errors(caplog)
    assert error.startswith("Exporting the reference model failed: RuntimeError: TorchScript file of model "
                            "'Reference Model' could not be written: the TorchScript tracer failed (")
    assert error.endswith("No search was run: choose an export 'format' that can hold this model (\"onnx\" or "
                          "\"native\"), or change the model")
    assert "Ooops" not in caplog.text and not any(f.startswith("ref_model") for f in os.listdir(tmp_path))

FILE_SIZE_LIMIT_CHILD = textwrap.dedent("""
    import resource, signal, sys
    sys.path.insert(0, {helpers!r})
    import torch
    torch.set_num_threads(1)
    from run_helpers import base_config, synthetic, tiny_cnn
    from tarvelo.composer import Composer
    from tarvelo.conductor import Conductor
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework

    real_export, real_play = Conductor.export, Composer.play

    def export(self, model, data_splits, export_name, is_ref=False):
        code = real_export(self, model, data_splits, export_name, is_ref=is_ref)
        if is_ref:
            # From the reference's files on no file may grow past 100 bytes: every later write fails as on
            # a full disk (the log, the cache, the weights set aside, the latency's model files, the exports).
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))
        return code

    def play(self):
        best, passed, _ = real_play(self)
        return best, passed, best.clone()  # a second best, whose export meets the limit too

    Conductor.export, Composer.play = export, play
    config = base_config({root!r}, optimization={optimization!r})
    config["export"]["format"] = {fmt!r}
    data = {{"train": synthetic(48, 0), "test": synthetic(24, 1)}}
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run()
    print("returned", type(out).__name__)
""")

# The lines a write refused by the file-size limit causes: each names the limit and its remedy, since
# neither freeing space nor another directory lifts it.
LIMIT = re.escape("this process may write no file larger than 100 bytes, its file-size limit: raise it (`ulimit -f`)")
TOO_LARGE = re.escape("[Errno 27] File too large")
LIMIT_LINES = {
    "log file": rf"Log file \S+ cannot be written \({TOO_LARGE}\): {LIMIT}; it stops here and is incomplete; the run "
                r"goes on, logging to the console only",
    "cache file": rf"Cache file \S+ not written \({TOO_LARGE}\): {LIMIT}; the run goes on without it, and without any "
                  r"other cache file it cannot write \(each is named in the log file\)",
    "set aside": rf"Model '[^']+' is kept in memory for later: .* \(OSError: {TOO_LARGE}\); the run goes on "
                 rf"\({LIMIT} to keep such copies on disk\)",
    "latency": rf"Latency in onnxruntime could not be measured: {TOO_LARGE}; {LIMIT}",
    "candidate's latency": rf"Latency in onnxruntime could not be measured \({TOO_LARGE}\): {LIMIT}; measuring in the "
                           r"native runtime instead",
    "pending list": rf"Could not list the paths being exported in \S+ \({TOO_LARGE}\): {LIMIT}",
    "optimized model": rf"Exporting the optimized model failed: OSError: {TOO_LARGE}: '[^']+'; {LIMIT}\. The optimized "
                       r"model is kept: Job\.run returns it .*",
    "second best": rf"The second-best model could not be exported \(OSError: {TOO_LARGE}: '[^']+'\): {LIMIT}; the "
                   r"optimized model and its files are kept",
    "manifest": rf"The files this run wrote could not be listed in its manifest: OSError: {TOO_LARGE}; {LIMIT}",
    "closing line": rf"Log is incomplete, its writing stopped \({TOO_LARGE}\): \S+; {LIMIT}",
}


@pytest.mark.parametrize("fmt, ext, optimization, timed", [
    ("onnx", "onnx", "compression", ["latency"]),
    ("jit", "pt", "compression", []),  # no onnx file: latency is measured in the native runtime alone
    ("onnx", "onnx", "latency", ["latency", "candidate's latency"]),  # the search times its candidates
])
def test_writes_failing_in_the_file_system_are_reported_as_such_and_the_model_is_returned(tmp_path, fmt, ext,
                                                                                           optimization, timed):
    script = FILE_SIZE_LIMIT_CHILD.format(helpers=os.path.dirname(__file__), root=str(tmp_path / "out"), fmt=fmt,
                                          optimization=optimization)
    env = dict(os.environ, TARVELO_HOME=str(tmp_path / "home"), TARVELO_CACHE="1")
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)

    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines()[-1] == "returned Sequential"
    assert f"[Errno 27] File too large: '{tmp_path / 'out' / ('opt_model.' + ext)}'" in child.stdout
    assert "Job.run returns it" in child.stdout and "manifest.json" not in os.listdir(tmp_path / "out")
    # the log file meets the same limit: said once, and the closing line calls the log incomplete
    assert "Logging error" not in child.stderr
    refused = [line for line in child.stdout.splitlines() if "File too large" in line]
    # Every line the limit causes names it, and each kind of them is there.
    assert [line for line in refused if not re.search(LIMIT, line)] == [], child.stdout[-3000:]
    expected = [kind for kind in LIMIT_LINES if kind not in ("latency", "candidate's latency") or kind in timed]
    missing = [kind for kind in expected if not any(re.fullmatch(LIMIT_LINES[kind], line) for line in refused)]
    assert missing == [], "\n".join(refused)


CHILD = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, {helpers!r})
    import torch
    torch.set_num_threads(1)
    from run_helpers import base_config, synthetic, tiny_cnn
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework

    real_export = torch.onnx.export

    def export(module, args, f, **kw):
        real_export(module, args, f, **kw)
        if os.path.basename(f).startswith("opt_model"):
            os._exit(9)  # killed while writing the optimized model, its scratch file complete
    torch.onnx.export = export
    data = {{"train": synthetic(48, 0), "test": synthetic(24, 1)}}
    Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config({root!r})).run()
""")


def test_a_run_killed_while_exporting_leaves_no_complete_looking_mixed_set_and_the_next_run_clears_up(tmp_path,
                                                                                                   data):
    Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run()
    assert "manifest.json" in os.listdir(tmp_path)
    old_optimized = (tmp_path / "opt_model.pkl").read_bytes()

    script = CHILD.format(helpers=os.path.dirname(__file__), root=str(tmp_path))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                           env={**os.environ, "PYTHONWARNINGS": "ignore"})

    assert child.returncode == 9, child.stderr[-2000:]
    # The new reference sits beside the old optimized model, but no manifest vouches for the pair.
    assert (tmp_path / "opt_model.pkl").read_bytes() == old_optimized
    assert "manifest.json" not in os.listdir(tmp_path)
    (scratch,) = [f for f in os.listdir(tmp_path) if f.startswith(".opt_model.onnx.")]
    # A kill while the manifest was being written, and files of the user's that only look like scratch.
    (tmp_path / ".manifest.json.0123456789abcdef.part").write_text("{")
    lookalikes = {".opt_model.onnx.notes", ".manifest.json.mine.part", ".ref_model.onnx.12345678"}
    for name in lookalikes:
        (tmp_path / name).write_text("keep me")

    # The next run into the same root owns what the killed one wrote, and removes its leftovers only.
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run()
    assert isinstance(out, nn.Module)
    left = set(os.listdir(tmp_path))
    assert scratch not in left and ".manifest.json.0123456789abcdef.part" not in left
    assert {f for f in left if f.startswith(".")} == lookalikes
    assert {"manifest.json", "opt_model.onnx", "opt_model.pkl", "ref_model.onnx", "ref_model.pkl"} <= left


WRITER = textwrap.dedent("""
    import os, sys
    from tarvelo.framework.export import claim_export_paths, prepare_export_root
    root = sys.argv[1]
    paths = [os.path.join(root, "ref_model.onnx")]
    claim_export_paths(prepare_export_root(root, paths), paths, "writer")
    with open(paths[0], "w") as f:
        f.write("being written")
    print("ready", flush=True)
    sys.stdin.read()  # exporting until the test closes its input
""")


def test_a_run_into_a_root_another_live_run_is_writing_is_refused_saying_so(tmp_path):
    root, paths = str(tmp_path), [str(tmp_path / "ref_model.onnx")]
    checked_before = prepare_export_root(root, paths)  # this run checked the root before the other began
    writer = subprocess.Popen([sys.executable, "-c", WRITER, root], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    try:
        assert writer.stdout.readline() == "ready\n"
        scratch = tmp_path / ".ref_model.onnx.0123456789abcdef.part"
        scratch.write_text("in use")
        another = re.escape(f"Another run of this engine (process {writer.pid} on this machine, job 'writer') is "
                            f"writing into the export root {root!r}")
        with pytest.raises(ValueError, match=another):
            prepare_export_root(root, paths)
        with pytest.raises(ValueError, match=another):
            claim_export_paths(checked_before, paths, "late")
        assert scratch.read_text() == "in use" and (tmp_path / "ref_model.onnx").read_text() == "being written"
        # A live process that merely has the pid of a writer that ended is not that writer.
        record = json.loads((tmp_path / ".manifest.pending.json").read_text())
        record["started"] += 1
        (tmp_path / ".manifest.pending.json").write_text(json.dumps(record))
        prepare_export_root(root, paths)
        assert not scratch.exists()
    finally:
        writer.stdin.close()
        writer.wait(timeout=60)


PAUSED_WRITER = textwrap.dedent("""
    import json, os, sys
    from tarvelo.framework.export import claim_export_paths, prepare_export_root
    root = sys.argv[1]
    paths = [os.path.join(root, "ref_model.onnx")]
    state = prepare_export_root(root, paths)
    dumps = json.dumps
    def paused(*args, **kwargs):  # the claim has read the pending list and is about to write its own
        print("claiming", flush=True)
        sys.stdin.readline()
        return dumps(*args, **kwargs)
    json.dumps = paused
    claim_export_paths(state, paths, "first")
    json.dumps = dumps
    print("claimed", flush=True)
    sys.stdin.read()  # exporting until the test closes its input
""")


def test_of_two_runs_claiming_one_root_at_once_the_second_is_refused(tmp_path):
    root, paths = str(tmp_path), [str(tmp_path / "ref_model.onnx")]
    checked = prepare_export_root(root, paths)  # both runs found the root free
    first = subprocess.Popen([sys.executable, "-c", PAUSED_WRITER, root], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert first.stdout.readline() == "claiming\n"
        outcome = []

        def claim():
            try:
                claim_export_paths(checked, paths, "second")
                outcome.append("claimed")
            except ValueError as e:
                outcome.append(str(e))

        second = threading.Thread(target=claim)
        second.start()
        second.join(timeout=2)  # the second claim waits for the first to be written
        first.stdin.write("\n")
        first.stdin.flush()
        assert first.stdout.readline() == "claimed\n"
        second.join(timeout=60)
        assert outcome == [f"Another run of this engine (process {first.pid} on this machine, job 'first') is "
                           f"writing into the export root {root!r}; wait for it to finish or choose another "
                           f"'export' 'root_path'"]
        assert json.loads((tmp_path / ".manifest.pending.json").read_text())["job_id"] == "first"
    finally:
        first.stdin.close()
        first.wait(timeout=60)


@pytest.mark.parametrize("listed, name, content, removed", [
    # no earlier run of the engine wrote here: nothing looks like its scratch
    (False, ".opt_model.onnx.snapshot", {"notes.txt": "mine"}, False),
    (False, ".ref_model.onnx.backup01", {"ref_model.onnx": "my backup"}, False),
    # an export of the engine's own, but the directory holds what no export writes
    (True, ".opt_model.onnx.snapshot", {"notes.txt": "mine"}, False),
    (True, ".opt_model.onnx.abcd1234", {"opt_model.onnx": "partial", "sub/x": "mine"}, False),
    # what a killed export of a listed file leaves
    (True, ".opt_model.onnx.abcd1234", {"opt_model.onnx": "partial"}, True),
    (True, ".opt_model.onnx.abcd1234", {}, True),
], ids=["unlisted-notes", "unlisted-backup", "listed-notes", "listed-subdirectory", "listed-scratch", "listed-empty"])
def test_only_the_engine_s_scratch_directories_are_removed(tmp_path, listed, name, content, removed):
    if listed:
        manifest = {"job_id": "1", "files": [{"model": "opt_model", "file": "opt_model.onnx"}], "earlier": []}
        (tmp_path / "manifest.json").write_text(json.dumps(manifest))
    directory = tmp_path / name
    directory.mkdir()
    for rel, text in content.items():
        (directory / rel).parent.mkdir(exist_ok=True)
        (directory / rel).write_text(text)
    prepare_export_root(str(tmp_path), [str(tmp_path / f) for f in ("ref_model.onnx", "opt_model.onnx")])
    assert directory.exists() != removed
    if not removed:
        assert {str(p.relative_to(directory)) for p in directory.rglob("*") if p.is_file()} == set(content)


def test_the_files_a_killed_run_finished_stay_the_engine_s_when_the_next_run_writes_other_formats(tmp_path, data):
    # Killed while writing the optimized model: the reference's onnx, jit and model files are complete.
    both = "{'format': ['onnx', 'jit'], 'kwargs': {'root_path': %r}}" % str(tmp_path)
    script = CHILD.format(helpers=os.path.dirname(__file__), root=str(tmp_path)).replace(
        "base_config(%r)" % str(tmp_path), "base_config(%r, export=%s)" % (str(tmp_path), both))
    assert "'jit'" in script
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                           env={**os.environ, "PYTHONWARNINGS": "ignore"})
    assert child.returncode == 9, child.stderr[-2000:]
    jit = (tmp_path / "ref_model.pt").read_bytes()

    # A rerun without "jit" leaves the killed run's jit file as it is, known as the engine's ...
    assert isinstance(Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run(), nn.Module)
    assert {"file": "ref_model.pt", "sha256": hashlib.sha256(jit).hexdigest()} in manifest(tmp_path)["earlier"]
    # ... so that a later run asking for it again writes over it instead of refusing the root.
    config = base_config(tmp_path, export={"format": ["onnx", "jit"], "kwargs": {"root_path": str(tmp_path)}})
    assert isinstance(Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run(), nn.Module)
    assert {"ref_model.pt", "opt_model.pt"} <= {entry["file"] for entry in manifest(tmp_path)["files"]}


@pytest.mark.writes_own_weights
def test_an_export_check_failed_by_a_forward_writing_its_weights_names_that_cause(tmp_path, data, caplog):
    native = tiny_cnn()

    def grow(module, inputs):
        with torch.no_grad():
            module.weight.mul_(1.5)

    native[7].register_forward_pre_hook(grow)
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path)).run() is None
    refusal = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Exporting the reference model")]
    assert len(refusal) == 1
    assert "No search was run: the model's forward writes its weights as it runs" in refusal[0]
    assert "choose an export 'format'" not in refusal[0]
