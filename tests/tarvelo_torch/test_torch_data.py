import pytest
import torch
from torch.utils.data import TensorDataset

from tarvelo_torch.data import TorchDataSplit, make_data_splits, tensor_split

from shared_helpers import stream


def first_targets(split, epoch):
    return [int(b[1][0]) for b in split.batches(epoch)]


@pytest.mark.parametrize("size,batch,drop_last,max_batches,expected", [
    (10, 4, False, None, 3), (10, 4, True, None, 2), (8, 4, False, None, 2), (10, 4, False, 2, 2), (3, 4, True, None, 0),
])
def test_batches_per_epoch(size, batch, drop_last, max_batches, expected):
    split = tensor_split(torch.randn(size, 2), torch.arange(size), batch, drop_last=drop_last, max_batches=max_batches)
    assert len(split) == expected == sum(1 for _ in split.batches(0)) and split.dataset_size == size


@pytest.mark.parametrize("size,batch,shards", [(10, 4, 1), (10, 64, 1), (10, 64, 2), (9, 64, 2), (10, 4, 3)])
def test_made_up_inputs_take_as_many_samples_as_the_largest_real_batch(size, batch, shards):
    split = tensor_split(torch.randn(size, 2), torch.arange(size), batch).sharded(shards, 0)
    largest = max(len(b[1]) for b in split.batches(0))
    assert split.largest_batch == largest
    model = torch.nn.Linear(2, 3)
    assert split.sample_random_forward(model).shape == (largest, 3)


def test_shuffled_order_depends_only_on_seed_and_epoch():
    split = tensor_split(torch.randn(32, 2), torch.arange(32), 4, shuffle=True, seed=3)
    again = tensor_split(torch.randn(32, 2), torch.arange(32), 4, shuffle=True, seed=3)
    torch.manual_seed(123)  # the global random state plays no part
    assert first_targets(split, 1) == first_targets(again, 1) != first_targets(split, 2)
    assert first_targets(tensor_split(torch.randn(8, 2), torch.arange(8), 2), 0) == [0, 2, 4, 6]


def test_the_run_seed_orders_the_training_batches_and_a_callers_loader_keeps_its_own_generator():
    from torch.utils.data import DataLoader

    import tarvelo.core.seeding as seeding
    from tarvelo_torch import TorchFramework

    framework = TorchFramework()

    def engines():
        return make_data_splits(TensorDataset(torch.arange(32)), batch_size=4)["train"]

    def callers():
        return make_data_splits(DataLoader(TensorDataset(torch.arange(32)), batch_size=4, shuffle=True,
                                           generator=torch.Generator().manual_seed(7)))["train"]

    def order(make, run_seed, training="a training"):
        previous = seeding.set_run_seed(run_seed)
        before = seeding.seed_training(framework, training)
        try:
            return [int(v) for (b,) in make().batches(1) for v in b]
        finally:
            seeding.set_process_random_state(framework, before)
            seeding.set_run_seed(previous)

    assert order(engines, 0) == order(engines, 0) != order(engines, 5)
    assert order(engines, 0) != order(engines, 0, "another training")
    # Outside a training the split keeps its own order, and a training leaves none behind.
    assert [int(v) for (b,) in engines().batches(1) for v in b] == [int(v) for (b,) in engines().dataloader(1)
                                                                    for v in b]
    assert order(callers, 0) == order(callers, 5) == [int(v) for (b,) in callers().batches(1) for v in b]


def test_limited_view_forward_pass_and_splits():
    split = tensor_split(torch.randn(12, 3, 5, 5), torch.zeros(12, dtype=torch.long), 4)
    view = split.limited(1)
    assert len(view) == 1 and len(split) == 3 and view.dataset_size == 12
    assert split.forward_pass.create_random_model_inputs(2).shape == (2, 3, 5, 5)
    splits = make_data_splits(TensorDataset(torch.randn(6, 1)), test=split, batch_size=2, valid=TensorDataset(torch.randn(4, 1)))
    assert set(splits) == {"train", "test", "valid"} and splits["train"].shuffle and not splits["valid"].shuffle
    assert splits["test"] is split
    for bad in (0, 1.5, True):
        with pytest.raises(ValueError):
            TorchDataSplit(TensorDataset(torch.randn(2)), bad)


# ---------------------------------------------------------------- content digest (cache keys)
def _samples(n=12, seed=0):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(n, 3, generator=g), torch.arange(n) % 3


def _loader(batch, dataset, shuffle=False):
    from torch.utils.data import DataLoader

    return TorchDataSplit.from_dataloader(DataLoader(dataset, batch_size=batch, shuffle=shuffle))


def _forms(x, y):
    """The same samples in each input form a batch may have."""
    tokens = (x.abs() * 10).long()  # integer inputs, as an embedding takes them
    return {"tensor": TensorDataset(x, y), "tuple": [((x[i], tokens[i]), y[i]) for i in range(len(y))],
            "dict": [({"image": x[i], "ids": tokens[i]}, y[i]) for i in range(len(y))],
            "integer": TensorDataset(tokens, y)}


@pytest.mark.parametrize("form", ["tensor", "tuple", "dict", "integer"])
def test_content_digest_names_the_samples_and_an_order_training_follows(form):
    x, y = _samples()
    split = _loader(4, _forms(x, y)[form], shuffle=True)
    digest = split.content_digest()
    # a shuffling loader over the same samples in another order, views of the split: the same text
    order = torch.randperm(12, generator=torch.Generator().manual_seed(1))
    assert _loader(4, _forms(x[order], y[order])[form], shuffle=True).content_digest() == digest
    assert split.limited(1).content_digest() == split.sharded(2, 1).content_digest() == digest
    # other labels for the same inputs, other inputs, another batch size: other texts
    shuffled = y[torch.tensor([1, 0] + list(range(2, 12)))]
    changed_x = x.clone()
    changed_x[5, 0] += 1.0
    others = [_loader(4, _forms(x, shuffled)[form], shuffle=True), _loader(4, _forms(changed_x, y)[form], shuffle=True),
              _loader(3, _forms(x, y)[form], shuffle=True)]
    assert len({digest} | {o.content_digest() for o in others}) == 4
    # batches taken in sequence (the caller's loader, or the split's own, shuffled by its seed or not)
    # train another model on the same samples in another order: another text
    in_order = [_loader(4, _forms(x, y)[form]), TorchDataSplit(_forms(x, y)[form], 4),
                TorchDataSplit(_forms(x, y)[form], 4, shuffle=True)]
    reordered = [_loader(4, _forms(x[order], y[order])[form]), TorchDataSplit(_forms(x[order], y[order])[form], 4),
                 TorchDataSplit(_forms(x[order], y[order])[form], 4, shuffle=True)]
    for same, other in zip(in_order, reordered):
        assert same.content_digest() != other.content_digest()
    assert _loader(4, _forms(x, y)[form]).content_digest() == in_order[0].content_digest()


def test_content_digest_leaves_the_random_state_and_is_made_once(monkeypatch):
    import random

    import numpy as np
    import tarvelo_torch.data as data

    x, y = _samples()
    split = _loader(4, TensorDataset(x, y), shuffle=True)  # its sampler draws from torch's generator
    torch.manual_seed(5)
    np.random.seed(5)
    random.seed(5)
    expected = (torch.rand(1), np.random.rand(), random.random())
    torch.manual_seed(5)
    np.random.seed(5)
    random.seed(5)
    calls = []
    digest = data._digest_batches
    monkeypatch.setattr(data, "_digest_batches", lambda *a: calls.append(1) or digest(*a))
    split.content_digest()
    assert (torch.rand(1), np.random.rand(), random.random()) == expected
    split.limited(2).content_digest()
    assert calls == [1]


def test_the_random_states_travel_as_text_and_come_back_as_they_were(monkeypatch):
    # How a process of a data-parallel run hands its own states to the master's checkpoint: torch's, numpy's
    # and Python's, each with a Gaussian cached, and each CUDA device's once CUDA is in use.
    import random

    import numpy as np

    devices = [torch.arange(16, dtype=torch.uint8), torch.arange(16, 32, dtype=torch.uint8)]
    put_back = []
    monkeypatch.setattr(torch.cuda, "is_initialized", lambda: True)
    monkeypatch.setattr(torch.cuda, "get_rng_state_all", lambda: [d.clone() for d in devices])
    monkeypatch.setattr(torch.cuda, "set_rng_state_all", put_back.extend)
    torch.manual_seed(3)
    np.random.seed(3)
    random.seed(3)
    np.random.standard_normal()
    random.gauss(0, 1)
    text = TorchDataSplit.rng_state_text()

    def draws():
        return torch.rand(4), np.random.standard_normal(3), random.gauss(0, 1), random.random()

    expected = draws()
    draws()
    TorchDataSplit.set_rng_state_text(text)
    again = draws()
    assert torch.equal(again[0], expected[0]) and np.array_equal(again[1], expected[1]) and again[2:] == expected[2:]
    assert [d.tolist() for d in put_back] == [d.tolist() for d in devices]
    with pytest.raises(ValueError, match="no random states in"):
        TorchDataSplit.set_rng_state_text('{"torch": "AAAA"}')


def test_content_digest_of_per_sample_targets_and_odd_dtypes():
    # detection-style targets (one dict per image, collated as a list) and bfloat16 / bool tensors
    boxes = [{"boxes": torch.rand(i % 3 + 1, 4), "labels": torch.tensor([i])} for i in range(6)]
    images = torch.randn(6, 1, 4, 4)

    def loader(targets, order=range(6)):
        from torch.utils.data import DataLoader

        items = [(images[i], targets[i]) for i in order]
        return TorchDataSplit.from_dataloader(DataLoader(items, batch_size=2, shuffle=True, collate_fn=lambda b: (
            torch.stack([i for i, _ in b]), [t for _, t in b])))

    digest = loader(boxes).content_digest()
    assert loader(boxes, [1, 0, 2, 3, 4, 5]).content_digest() == digest
    moved = [dict(b) for b in boxes]
    moved[3] = {"boxes": boxes[3]["boxes"] + 0.5, "labels": boxes[3]["labels"]}
    assert loader(moved).content_digest() != digest
    x, y = _samples()
    assert (tensor_split(x.bfloat16(), y.bool(), 4).content_digest()
            != tensor_split(x.bfloat16(), ~y.bool(), 4).content_digest())


_DIGEST_OF_SET_TARGETS = """
import torch
from torch.utils.data import DataLoader
from tarvelo_torch.data import TorchDataSplit
items = [(torch.full((2,), float(i)), {"tags": {"cat", "dog", "bird", "fish", "owl"}, "id": i}) for i in range(4)]
loader = DataLoader(items, batch_size=2, collate_fn=lambda b: (torch.stack([x for x, _ in b]), [t for _, t in b]))
print(TorchDataSplit.from_dataloader(loader).content_digest())
"""


def test_content_digest_is_the_same_in_every_process():
    # Sets of texts iterate in an order that follows the per-process string hashes: a digest made
    # from their repr would never let a later run's cache hit.
    import os
    import subprocess
    import sys

    digests = set()
    for seed in ("1", "2", "3"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        run = subprocess.run([sys.executable, "-c", _DIGEST_OF_SET_TARGETS], env=env, capture_output=True, text=True,
                             timeout=120, check=True)
        digests.add(run.stdout.strip())
    assert len(digests) == 1


class _Counted(torch.utils.data.Dataset):
    """12 counted samples of which the last fails to load, or (batched) loaded by __getitems__ alone."""

    def __init__(self, batched=False):
        if batched:
            self.__getitems__ = lambda indices: [(torch.zeros(2), torch.tensor(0)) for _ in indices]

    def __len__(self):
        return 12

    def __getitem__(self, i):
        if i == 11:
            raise IndexError(f"index {i} is out of range")
        return torch.zeros(2), torch.tensor(0)


class _FirstTwo(torch.utils.data.Sampler):
    def __iter__(self):
        return iter([[0, 1]])

    def __len__(self):
        return 1


@pytest.mark.parametrize("data,refused", [
    (lambda: _Counted(), True),
    (lambda: torch.utils.data.DataLoader(_Counted(), batch_size=4), True),
    # only the indices the caller's batch sampler gives are ever read
    (lambda: torch.utils.data.DataLoader(_Counted(), batch_sampler=_FirstTwo()), False),
    # fetched as torch's loader fetches it: by __getitems__
    (lambda: _Counted(batched=True), False),
])
def test_a_dataset_counting_more_samples_than_it_loads_is_refused_naming_its_last_one(data, refused):
    from tarvelo_torch.data import check_batches
    from tarvelo_torch.inputs import DataFormError

    splits = make_data_splits(data(), batch_size=2)
    if not refused:
        check_batches(splits)
        return
    with pytest.raises(DataFormError, match=r"^Data split 'train' counts 12 samples \(the length of its dataset\) "
                                            r"but its last one, index 11, fails to load: IndexError: index 11"):
        check_batches(splits)


@pytest.mark.parametrize("data", [
    lambda ds: TorchDataSplit(ds, batch_size=8, drop_last=True),
    lambda ds: torch.utils.data.DataLoader(ds, batch_size=8, drop_last=True),
    lambda ds: torch.utils.data.DataLoader(ds, batch_sampler=torch.utils.data.BatchSampler(
        torch.utils.data.SequentialSampler(ds), batch_size=8, drop_last=True)),
    lambda ds: torch.utils.data.DataLoader(stream(ds), batch_size=8, drop_last=True),
    # 5 samples of a dataset of 10: the sampler's count, not the dataset's
    lambda ds: torch.utils.data.DataLoader(torch.utils.data.ConcatDataset([ds, ds]), batch_size=8, drop_last=True,
                                           sampler=torch.utils.data.SubsetRandomSampler(range(5))),
], ids=["own batches", "loader", "batch sampler", "stream", "sampler"])
def test_a_split_whose_only_batch_drop_last_drops_says_so(data):
    from tarvelo_torch.data import check_batches
    from tarvelo_torch.inputs import DataFormError

    samples = TensorDataset(torch.zeros(5, 2), torch.zeros(5, dtype=torch.long))
    with pytest.raises(DataFormError, match=r"^Data split 'train' yields no batch: its 5 samples are fewer than one "
                                            r"batch of 8, and drop_last=True drops the last, incomplete batch: set "
                                            r"drop_last=False or a batch size of at most 5$"):
        check_batches({"train": make_data_splits(data(samples))["train"]})
