"""The two recipes of docs/ARCHITECTURE.md, run as the page gives them, in Python and in C++: a new
optimization whose candidates are timed, and an export format whose requests the adaptor checks."""
import sys
from pathlib import Path

import pytest

from tarvelo import composer as composer_module
from tarvelo.framework import export as export_module
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

from run_helpers import base_config, tiny_cnn

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "toolkit_probe"))
from probe_build import DOC, RECIPES, build_probe, doc_recipe  # noqa: E402


@pytest.fixture(params=["python", "cpp"])
def registered(request):
    """Runs both recipes of one language; the registries are put back afterwards."""
    registries = (composer_module.OPTIMIZATIONS, export_module.EXPORT_FORMATS)
    saved = [dict(r) for r in registries]
    if request.param == "python":
        for heading in RECIPES:
            exec(compile(doc_recipe(heading, "python"), f"{DOC.name}: {heading}", "exec"), {"__name__": "recipe"})
    else:
        sys.path.insert(0, build_probe())
        import recipes_probe

        recipes_probe.register_recipes()
    yield composer_module.OPTIMIZATIONS["narrow"], export_module.EXPORT_FORMATS["layers"]
    for registry, entries in zip(registries, saved):
        registry.clear()
        registry.update(entries)


class Watched(TorchFramework):
    """Notes which formats the export check is given and the latency measurements asked for
    before the composer's own judgement (those of the search)."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.checked, self.search_timings, self.judging = [], 0, False

    def check_export_options(self, formats, options):
        self.checked.append(list(formats))
        return super().check_export_options(formats, options)

    def measure_latency(self, models, *args, **kwargs):
        self.search_timings += not self.judging
        return super().measure_latency(models, *args, **kwargs)


def test_both_recipes_run_a_whole_job(tmp_path, data, registered, monkeypatch):
    optimization, fmt = registered
    framework = Watched(batch_size=16)
    measure = composer_module.Composer.measure_latency

    def judging(composer, models):
        framework.judging = True
        return measure(composer, models)

    monkeypatch.setattr(composer_module.Composer, "measure_latency", judging)
    # The run's configuration as each plan was built from it: the recipe must not take sections away.
    sections = []
    compose = optimization.compose

    def watching(composer, plan_config, reference):
        out = compose(composer, plan_config, reference)
        sections.append(composer.config.get("bspu"))
        return out

    monkeypatch.setattr(optimization, "compose", watching)
    config = base_config(tmp_path, optimization="narrow")
    config["export"]["format"] = ["onnx", "layers"]
    out = Job(framework, data, tiny_cnn(), config).run()

    assert out is not None
    assert sections == [{"steps": 1}]
    # the search timed its candidates, as the entry asks
    assert framework.search_timings > 0
    assert framework.checked == [["onnx", "layers"]]
    assert (tmp_path / "ref_model.txt").read_text().split() == ["Convolution2D", "BatchNorm2D", "Convolution2D",
                                                                "Linear"]


def test_the_adaptor_holds_only_its_own_files_to_a_precision(registered, tmp_path):
    _, fmt = registered
    assert fmt.checked_by_adaptor
    checks = TorchFramework()
    checks.check_export_options(["layers", "zorv"], {"root_path": str(tmp_path), "precision": "fp16"})
    with pytest.raises(Exception, match="precision 'fp16'"):
        checks.check_export_options(["layers", "jit"], {"precision": "fp16"})
