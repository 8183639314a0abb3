"""Whole runs and the run's own modules (conductor, composer, job, configuration schema). These tests
are grouped by the behaviour they pin, not by module; where to look for one:

    a whole Job, each optimization; the mistakes it refuses   test_job_runs.py
    mistakes refused before any work                           test_refused_up_front.py, test_target_up_front.py,
                                                               test_config_schema.py
    every kind of value each configuration row allows, taken   test_config_rows.py
    settings said to have no effect, or what little they do    test_settings_in_effect.py
    mistakes found once the run is under way                   test_mistakes_in_the_run.py
    doubtful input said once; a result that is no optimization test_doubtful_input.py
    the conductor's steps (configuration, checks, exports)     test_conductor.py
    the composer's target, judgement and plan choice           test_composer.py, test_first_plan.py
    what a run writes: formats, manifest, failing exports      test_exports.py, test_half_precision.py
    model files reloading to the returned model                test_model_file_reloads.py
    what a run says (log lines, the closing table)             test_run_report.py
    "latency" runs timed in turns                              test_latency_runs.py
    the cache: keys, resuming, killed and interrupted runs     test_cache_keys.py, test_run_robustness.py
                                                               (its child script: robust_job.py),
                                                               test_ctrl_c_at_every_rename.py
    a step whose metric is NaN never stored                     test_cache_non_finite.py
    the copies a run holds; nothing of it outlives the run      test_run_memory.py
    a batch the memory cannot hold, refused before it is made  test_batch_memory.py (its child script:
                                                               memory_limited_job.py)
    several processes under torchrun                           test_several_processes.py (its worker: job_worker.py)
    registries (a caller's optimization or export format)      test_registries.py, test_recipes.py
    models of other forms: token sequences, tied weights       test_sequences.py, test_shared_weights.py
    the graph's inputs: only what the data feeds               test_graph_inputs.py
    frozen layers, the caller's hooks, a forward that reads a   test_replaced_layers.py
    layer's weight, scripting the answer
"""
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
