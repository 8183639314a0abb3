"""The cache serves only the run it belongs to: its keys name the data by content, so a run on other
data of the same size trains, and a run on the same data (new objects, equal content) is served; they
name every setting that shapes a step or a final training (the fine-tunings between operations too),
and no setting that cannot."""
import copy
import hashlib
import shutil

import pytest
import torch
from torch.utils.data import TensorDataset

import tarvelo.tcache as tcache
from robust_job import deep_cnn
from run_helpers import base_config, synthetic, tiny_cnn
from tarvelo.core.kestrix.retune import StandardRetune
from tarvelo.job import Job
from tarvelo_torch import TorchFramework


def permuted(n, seed):
    return torch.randperm(n, generator=torch.Generator().manual_seed(seed))


def variant(name):
    data = {"train": synthetic(48, 0), "test": synthetic(24, 1)}
    x, y = data["train"].tensors
    if name == "labels":  # the same inputs, the labels shuffled
        data["train"] = TensorDataset(x, y[permuted(48, 3)])
    elif name == "inputs":
        data["train"] = TensorDataset(x[permuted(48, 4)], y)
    elif name == "order":  # the same samples in another order: batched and shuffled by a fixed seed, other batches
        order = permuted(48, 5)
        data["train"] = TensorDataset(x[order], y[order])
    elif name == "evaluation split":
        data["test"] = synthetic(24, 2)
    return data


def kept_share(model, split, device=None):
    # A metric that reads no data: the target, and so the search's keys but for the data, stay the
    # same whatever the evaluation split holds.
    return 100.0 * sum(p.numel() for p in model.parameters()) / sum(p.numel() for p in tiny_cnn().parameters())


def run(tmp_path, data, lookups, native=None):
    lookups.clear()
    config = base_config(tmp_path, delta=45.0, export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    native = tiny_cnn() if native is None else native
    result = Job(TorchFramework(batch_size=16), data, native, config, eval_func=kept_share).run()
    assert result is not None
    return result, [hit for _, hit in lookups]


@pytest.mark.parametrize("name", ["labels", "inputs", "order", "evaluation split"])
def test_other_data_of_the_same_size_is_never_served_another_runs_steps(tmp_path, cache, name):
    _, first = run(tmp_path, variant(None), cache)
    assert first and not any(first)
    _, other = run(tmp_path, variant(name), cache)
    assert other and not any(other)


def test_the_same_data_in_new_objects_is_served_bit_for_bit(tmp_path, cache):
    first, _ = run(tmp_path, variant(None), cache)
    again, lookups = run(tmp_path, variant(None), cache)
    assert lookups and all(lookups)
    for (name, a), (_, b) in zip(first.state_dict().items(), again.state_dict().items()):
        assert torch.equal(a, b), name


def frozen_batch_norm():
    native = tiny_cnn().train()
    native[1].eval()
    return native


def test_a_model_that_trains_with_its_batch_norm_frozen_is_served_only_its_own_steps(tmp_path, cache):
    # The same weights trained with the batch norm's statistics frozen or not are other models.
    _, first = run(tmp_path, variant(None), cache, frozen_batch_norm())
    assert first and not any(first)
    _, other = run(tmp_path, variant(None), cache)
    assert other and not any(other)
    _, again = run(tmp_path, variant(None), cache, frozen_batch_norm())
    assert again and all(again)


def test_a_training_loops_checkpoint_is_keyed_by_the_data(cache):
    from tarvelo.core.loop.helper import Trainer
    from tarvelo_torch.model import TorchModel
    from tarvelo_torch.training import ClassificationLoss
    from tarvelo_torch.data import make_data_splits

    def loop_hash(data):
        trainer = Trainer(make_data_splits(batch_size=16, **data), TorchFramework(), epochs=1,
                          optimizer={"name": "SGD", "lr": 0.1}, loss_function={"type": ClassificationLoss})
        return trainer._make(trainer.params, TorchModel(tiny_cnn()), with_eval=False).__checkpoint_hash__()

    assert loop_hash(variant(None)) == loop_hash(variant(None))
    assert loop_hash(variant("labels")) != loop_hash(variant(None))


@pytest.mark.parametrize("first_seed, torch_seed, second_seed, torch_seed_again, served", [
    (0, 0, 1, 0, False),        # another chosen seed: another model, never the first run's
    (0, 0, 0, 5, True),         # the same chosen seed, whatever torch was seeded with
    (None, 3, None, 4, True),   # no seed chosen: an unseeded script's rerun still resumes
    (None, 0, 0, 0, False),     # a chosen seed is never served a run that chose none
])
def test_the_key_covers_the_run_seed_the_user_chose(tmp_path, cache, first_seed, torch_seed, second_seed,
                                                     torch_seed_again, served):
    def seeded_run(seed, torch_seed):
        model = tiny_cnn()
        torch.manual_seed(torch_seed)
        config = base_config(tmp_path, delta=45.0, seed=seed,
                             export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
        cache.clear()
        assert Job(TorchFramework(batch_size=16), variant(None), model, config, eval_func=kept_share).run() is not None
        return [hit for _, hit in cache]

    assert not any(seeded_run(first_seed, torch_seed))
    lookups = seeded_run(second_seed, torch_seed_again)
    # Every lookup (search steps, final trainings, loop checkpoints) hits, or none does.
    assert lookups and all(found is served for found in lookups)


@pytest.mark.parametrize("tensor", ["0.weight", "3.weight", "1.running_mean"])
def test_a_reference_with_other_weights_is_never_served_another_references_steps(tmp_path, cache, tensor):
    # Same architecture, same data, same settings: only one value of the reference differs, by
    # little. The search's candidates start from its weights, so nothing may be served.
    _, first = run(tmp_path, variant(None), cache)
    assert first and not any(first)
    nudged = tiny_cnn()
    with torch.no_grad():
        nudged.state_dict()[tensor].view(-1)[0] += 1e-3
    cache.clear()
    config = base_config(tmp_path, delta=45.0, export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    assert Job(TorchFramework(batch_size=16), variant(None), nudged, config, eval_func=kept_share).run() is not None
    hits = [hit for _, hit in cache]
    assert hits and not any(hits)


# ---------------------------------------------------------------- the settings a key names
FINE_TUNING = {"loop_params": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 0.001}}}


def settings(root, **changes):
    """The run's configuration with `changes` ({"retune.loop_params.epochs": 2, ...}) applied."""
    config = base_config(root, delta=45.0, export={"format": "native", "kwargs": {"root_path": str(root)}},
                         retune=copy.deepcopy(FINE_TUNING))
    for path, value in changes.items():
        *parents, key = path.split(".")
        section = config
        for name in parents:
            section = section.setdefault(name, {})
        section[key] = value
    return config


@pytest.fixture(scope="module")
def first_run_entries(tmp_path_factory):
    """The cache entries of one run of the unchanged settings."""
    root = tmp_path_factory.mktemp("first_run")
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("TARVELO_CACHE", "1")
        mp.setattr(tcache, "CHECKPOINTS_HOME", str(root / "checkpoints"))
        (root / "checkpoints").mkdir()
        assert Job(TorchFramework(batch_size=16), variant(None), tiny_cnn(), settings(root),
                   eval_func=kept_share).run() is not None
    return root / "checkpoints"


@pytest.mark.parametrize("path, value, served", [
    # the fine-tunings between operations: every one of their settings shapes the step
    ("retune.loop_params.optimizer.lr", 0.0011, False),
    ("retune.loop_params.epochs", 2, False),
    ("retune.loop_params.optimizer", {"name": "SGD", "lr": 0.001}, False),
    ("retune.type", StandardRetune, False),
    ("retune.kwargs.threshold", 1.0, False),
    # the full trainer, the plan's own settings, the target
    ("full_trainer.optimizer.lr", 0.02, False),
    ("bsd.compression_rate_threshold", 0.1, False),
    ("delta_tol", 0.1, False),
    # what the file formats, the report, a later phase or another optimization's plans take
    ("export.format", "jit", True),
    ("export.kwargs.batch_size", 4, True),
    ("model_name", "Another name", True),
    ("bn_fusion", True, True),
    ("profiler_batch_size", 4, True),
    ("bspu.steps", 3, True),
    ("bsc.temperature_resolution", 7, True),
])
def test_a_run_is_served_only_steps_its_own_settings_would_compute(tmp_path, cache, first_run_entries, path,
                                                                   value, served):
    shutil.copytree(first_run_entries, tmp_path / "checkpoints", dirs_exist_ok=True)
    config = settings(tmp_path, **{path: value})
    assert Job(TorchFramework(batch_size=16), variant(None), tiny_cnn(), config, eval_func=kept_share).run() is not None
    # Search steps, final trainings and loop checkpoints: all found, or none. (The closing verdict's
    # timings are keyed by the models timed, which may come out the same either way.)
    hits = [hit for name, hit in cache if name != "timed decision"]
    assert hits and all(hit is served for hit in hits), str(cache)


def test_a_run_with_other_fine_tunings_gets_the_model_they_compute_not_the_cached_one(tmp_path, monkeypatch):
    # Fine-tuning after every decomposition that shrinks a layer, so its learning rate shows in the result.
    monkeypatch.setenv("TARVELO_CACHE", "1")
    reference = sum(p.numel() for p in deep_cnn().parameters())

    def kept(model, split, device=None):
        return 100.0 * sum(p.numel() for p in model.parameters()) / reference

    def run_in(home, lr):
        monkeypatch.setattr(tcache, "CHECKPOINTS_HOME", str(home))
        home.mkdir(exist_ok=True)
        config = settings(tmp_path, **{"retune.loop_params.optimizer.lr": lr, "retune.kwargs.threshold": 1.0})
        return Job(TorchFramework(batch_size=16), variant(None), deep_cnn(), config, eval_func=kept).run()

    first = run_in(tmp_path / "home", 0.001)
    served = run_in(tmp_path / "home", 0.0011)
    fresh = run_in(tmp_path / "fresh home", 0.0011)
    assert any(not torch.equal(a, b) for a, b in zip(first.state_dict().values(), fresh.state_dict().values()))
    for (name, a), b in zip(served.state_dict().items(), fresh.state_dict().values()):
        assert torch.equal(a, b), name


def test_a_latency_search_times_its_candidates_again_at_another_batch_size(tmp_path, cache, monkeypatch):
    # Every candidate found faster, so both runs take the same path whatever the timings say.
    from tarvelo.plans.prune_search_plan import BspUniformPlan

    timings = []
    monkeypatch.setattr(BspUniformPlan, "_runs_faster", lambda self, candidate, best: timings.append(1) or True)

    def latency_run(batch):
        cache.clear()
        config = settings(tmp_path, optimization="latency", profiler_batch_size=batch)
        assert Job(TorchFramework(batch_size=16), variant(None), tiny_cnn(), config,
                   eval_func=kept_share).run() is not None
        return list(cache)

    first = latency_run(1)
    assert not any(hit for _, hit in first), first
    again = latency_run(8)
    # A step's training is the same at any batch size; which of two models runs faster is not.
    timed = [hit for name, hit in again if name == "timed decision"]
    trained = [hit for name, hit in again if name != "timed decision"]
    assert timed and not any(timed), again
    assert trained and all(trained), again
    assert len(timings) == 2  # the step's candidate, timed by each run


def test_runs_of_other_seeds_in_one_home_train_apart(tmp_path, cache):
    """The run seed orders the training batches: two runs that differ in it alone (no random choice but
    the order: a pruning by norm, no dropout) share no step and write other model files."""
    written, hits = {}, {}
    for seed in (0, 5):
        cache.clear()
        root = tmp_path / str(seed)
        config = base_config(root, seed=seed, optimization="custom",
                             custom_compression={"layers": {"3": {"operator": "l1cprune", "params": {"ratio": 0.5}}}},
                             export={"format": "native", "kwargs": {"root_path": str(root)}})
        assert Job(TorchFramework(batch_size=16), variant(None), tiny_cnn(), config).run() is not None
        written[seed] = hashlib.sha256((root / "opt_model.pkl").read_bytes()).hexdigest()
        hits[seed] = [name for name, found in cache if found]
    assert cache and not hits[5]
    assert written[0] != written[5]
