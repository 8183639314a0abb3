"""The cache serves only the run it belongs to: its keys name the data by content, so a run on other
data of the same size trains, and a run on the same data (new objects, equal content) is served."""
import pytest
import torch
from torch.utils.data import TensorDataset

from run_helpers import base_config, synthetic, tiny_cnn
from tarvelo.job import Job
from tarvelo_torch import TorchFramework


def permuted(n, seed):
    return torch.randperm(n, generator=torch.Generator().manual_seed(seed))


def variant(name):
    data = {"train": synthetic(48, 0), "test": synthetic(24, 1)}
    x, y = data["train"].tensors
    if name == "labels":  # the case: the same inputs, the labels shuffled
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


def run(tmp_path, data, lookups):
    lookups.clear()
    config = base_config(tmp_path, delta=45.0, export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    result = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config, eval_func=kept_share).run()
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
