"""Optimization kinds and export formats are registry entries: one registered from a caller's code
is accepted by the configuration, run by the composer and written by the conductor."""
import json
import logging

import pytest
from torch import nn

from tarvelo import composer as composer_module
from tarvelo import config_schema
from tarvelo.core.kestrix.retune import StandardRetune
from tarvelo.framework import export as export_module
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

from run_helpers import base_config, tiny_cnn


class CountingRetune(StandardRetune):
    def __init__(self, trainer, patience=1):
        super().__init__(trainer)
        self.patience = patience


@pytest.fixture
def toy_optimization(monkeypatch):
    seen = {"compose": [], "goal": [], "better": []}

    def compose(composer, plan_config, reference):
        seen["compose"].append((composer.config["retune"]["type"], composer.config["retune"]["kwargs"],
                                sorted(plan_config)))
        best, second = reference.clone(), reference.clone()
        # A parameter-free module tells each apart from the reference, as a changed layer would (a plain
        # attribute does not: a forward may change those); the attribute tells them apart in the test.
        for model, name in ((best, "best"), (second, "second")):
            model.native_model.add_module("toy_marker", nn.Identity())
            model.native_model.toy = name
        return best, second

    def goal(composer, model, status, reference_status):
        seen["goal"].append(status["model_size"] == reference_status["model_size"] and model is not composer.model)
        return True

    def better(composer, model, status, other, other_status):
        seen["better"].append((model.native_model.toy, other.native_model.toy))
        return True

    toy = composer_module.Optimization("toy", compose, goal=goal, better=better, retune=CountingRetune,
                                       retune_kwargs={"patience": 3}, improvement="tidier")
    monkeypatch.setitem(composer_module.OPTIMIZATIONS, "toy", toy)
    return seen


@pytest.fixture
def toy_format(monkeypatch):
    calls = []

    def arguments(options, request):
        options["reference"] = request.reference

    def writer(model, path, options):
        calls.append(dict(options))
        with open(path, "w") as f:
            f.write("\n".join(type(layer).__name__ for layer in model.flat_view()))
        return 0

    fmt = export_module.ExportFormat("layers", "txt", writer=writer, arguments=arguments,
                                     options=("reference", "batch_size"))
    monkeypatch.setitem(export_module.EXPORT_FORMATS, "layers", fmt)
    return calls


@pytest.mark.parametrize("config,message", [
    ({"optimization": "toy"}, r"Unknown 'optimization' value 'toy'"),
    ({"export": {"format": ["onnx", "layers"]}}, r"Unknown 'export.format' value 'layers'"),
    # The model file is always written; a configuration does not ask for it.
    ({"export": {"format": "pkl"}}, r"Unknown 'export.format' value 'pkl'"),
])
def test_the_configuration_accepts_only_registered_names(config, message):
    with pytest.raises(config_schema.ConfigValueError, match=message):
        config_schema.check(config)


def test_registered_names_become_allowed_values(toy_optimization, toy_format):
    config_schema.check({"optimization": "toy", "export": {"format": ["layers", "onnx"]}})
    rows = {(e.section, e.key): e.allowed for e in config_schema.entries()}
    assert "'toy'" in rows[("", "optimization")] and "'layers'" in rows[("export", "format")]


def test_a_registered_optimization_and_format_run_end_to_end(tmp_path, data, toy_optimization, toy_format, caplog):
    config = base_config(tmp_path, optimization="toy")
    config["export"]["format"] = ["layers"]
    with caplog.at_level(logging.INFO):
        out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run()

    # Its retune default and keywords reached the run; the composer ran its plans and rules.
    assert toy_optimization["compose"] == [(CountingRetune, {"patience": 3}, ["bsc", "bsd", "bsp", "custom"])]
    assert toy_optimization["goal"] and all(toy_optimization["goal"])
    assert toy_optimization["better"] == [("second", "best")]
    assert any("is tidier than the search's best model: it is returned" in r.getMessage() for r in caplog.records)
    assert out.toy == "second"

    # Every model in the toy format, with its own arguments and without the root path. The toy models hold a
    # module no operation made, which no model file can rebuild: theirs are said and not kept.
    for stem in ("ref_model", "opt_model", "second_best_model"):
        assert (tmp_path / f"{stem}.txt").read_text() == "Convolution2D\nBatchNorm2D\nConvolution2D\nLinear"
        assert (tmp_path / f"{stem}.pkl").exists() is (stem == "ref_model")
    unreadable = [r.getMessage() for r in caplog.records if "does not reload" in r.getMessage()]
    assert len(unreadable) == 2 and all("module 'toy_marker' (Identity) is not in the model" in m for m in unreadable)
    assert [c["reference"] for c in toy_format] == [True, False, False]
    assert all("root_path" not in c for c in toy_format)
    with open(tmp_path / "manifest.json") as f:
        listed = {e["file"] for e in json.load(f)["files"]}
    assert {"ref_model.txt", "opt_model.txt", "second_best_model.txt"} <= listed


@pytest.mark.parametrize("register,entry,error", [
    ("register_optimization", lambda: composer_module.Optimization("", lambda *a: None), ValueError),
    ("register_optimization", lambda: composer_module.Optimization("x", compose=None), TypeError),
    ("register_export_format", lambda: export_module.ExportFormat(None, "x"), ValueError),
])
def test_malformed_entries_are_refused(register, entry, error):
    module = composer_module if register == "register_optimization" else export_module
    before = dict(module.OPTIMIZATIONS if module is composer_module else module.EXPORT_FORMATS)
    with pytest.raises(error):
        getattr(module, register)(entry())
    assert dict(module.OPTIMIZATIONS if module is composer_module else module.EXPORT_FORMATS) == before


def test_options_a_writer_does_not_use_are_noted(tmp_path, toy_format, caplog):
    class Model:
        def flat_view(self):
            return []

    with caplog.at_level(logging.DEBUG, logger="tarvelo.framework.export"):
        export_module.save_as(Model(), "layers", path=tmp_path / "m.txt", batch_size=1, precision="fp16")
    notes = [r.getMessage() for r in caplog.records if "does not apply" in r.getMessage()]
    assert notes == ["Export option 'precision' does not apply to the format 'layers'"]
    assert toy_format == [{"batch_size": 1, "precision": "fp16"}]


def test_an_optimization_whose_default_keywords_its_policy_does_not_take_is_refused_naming_it(monkeypatch):
    from tarvelo.conductor import Conductor
    from tarvelo.texceptions import TUserError

    bad = composer_module.Optimization("untidy", lambda composer, plan_config, reference: (reference, None),
                                       retune=StandardRetune, retune_kwargs={"patience": 3})
    monkeypatch.setitem(composer_module.OPTIMIZATIONS, "untidy", bad)
    conductor = Conductor(TorchFramework(), None, None, {"optimization": "untidy", "delta": 1.0})
    conductor.prepare_config()
    with pytest.raises(TUserError, match=r"^The optimization 'untidy' gives its fine-tuning policy StandardRetune the "
                                         r"keywords \{'patience': 3\}, which do not fit it \(got an unexpected keyword "
                                         r"argument 'patience'\): it takes no keywords$"):
        conductor.parse_task_type(model=TorchFramework().parse_model(tiny_cnn(), {}))
