import pytest
import torch
from torch.utils.data import TensorDataset

from tarvelo_torch.data import TorchDataSplit, make_data_splits, tensor_split


def first_targets(split, epoch):
    return [int(b[1][0]) for b in split.batches(epoch)]


@pytest.mark.parametrize("size,batch,drop_last,max_batches,expected", [
    (10, 4, False, None, 3), (10, 4, True, None, 2), (8, 4, False, None, 2), (10, 4, False, 2, 2), (3, 4, True, None, 0),
])
def test_batches_per_epoch(size, batch, drop_last, max_batches, expected):
    split = tensor_split(torch.randn(size, 2), torch.arange(size), batch, drop_last=drop_last, max_batches=max_batches)
    assert len(split) == expected == sum(1 for _ in split.batches(0)) and split.dataset_size == size


def test_shuffled_order_depends_only_on_seed_and_epoch():
    split = tensor_split(torch.randn(32, 2), torch.arange(32), 4, shuffle=True, seed=3)
    again = tensor_split(torch.randn(32, 2), torch.arange(32), 4, shuffle=True, seed=3)
    torch.manual_seed(123)  # the global random state plays no part
    assert first_targets(split, 1) == first_targets(again, 1) != first_targets(split, 2)
    assert first_targets(tensor_split(torch.randn(8, 2), torch.arange(8), 2), 0) == [0, 2, 4, 6]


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
