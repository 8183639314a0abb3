"""The adaptor members a run calls: initialize, create_dl, the forward probes and get_accuracy."""
import re

import pytest
import torch
from torch import nn
from torch.utils.data import TensorDataset

from brenholt.profiler import Device
from tarvelo.texceptions import TUserError
from tarvelo_torch import TorchForwardPass, TorchFramework


def dataset(n):
    x = torch.randn(n, 3)
    return TensorDataset(x, (x[:, 0] > 0).long())


def test_create_dl_cuts_datasets_into_splits():
    framework = TorchFramework(batch_size=4)
    splits = framework.create_dl({"train": dataset(10), "test": dataset(6)}, None)
    assert list(splits) == ["train", "test"] and splits["train"].shuffle and not splits["test"].shuffle
    assert (splits["train"].dataset_size, splits["train"].batch_size, len(splits["test"])) == (10, 4, 2)
    own = TorchForwardPass(input_shape=(3,))
    assert framework.create_dl({"train": dataset(4)}, own)["train"].forward_pass is own

@pytest.mark.parametrize("data, says", [
    ([dataset(4)], "The data is a list"),
    ({"training": dataset(4), "test": dataset(4)}, "no 'train' split (the splits given are 'training', 'test')"),
])
def test_create_dl_refuses_data_without_a_train_split_as_a_user_error(data, says):
    with pytest.raises(TUserError) as caught:
        TorchFramework(batch_size=4).create_dl(data, None)
    assert says in str(caught.value) and isinstance(caught.value, TypeError)


def test_forward_probes_and_accuracy():
    split = TorchFramework(batch_size=4).create_dl({"train": dataset(10)}, None)["train"]
    net = nn.Linear(3, 2)
    assert split.sample_forward(net, Device.CPU).shape == (4, 2)
    assert split.sample_random_forward(model=net, batch_size=None, device=Device.CPU).shape == (4, 2)
    assert split.sample_random_forward(model=net, batch_size=7, device=Device.CPU).shape == (7, 2)
    with pytest.raises(RuntimeError):
        split.sample_forward(nn.Linear(5, 2), Device.CPU)
    accuracy = TorchFramework.get_accuracy(net, split, device=Device.CPU)["accuracy"]
    assert 0.0 <= accuracy <= 100.0 and isinstance(accuracy, float)


def test_initialize_takes_the_device():
    framework = TorchFramework()
    assert framework.initialize({}) is None and framework.device is Device.CPU
    if not torch.cuda.is_available():
        with pytest.raises(RuntimeError, match="CUDA is not available"):
            framework.initialize({"device": Device.GPU})


@pytest.mark.parametrize("model, says", [
    (nn.Linear(3, 2).state_dict(), "The model is an OrderedDict (a state dict?), not a module"),
    (nn.Linear, "The model is the class Linear, not a module"),
])
def test_something_else_than_a_module_is_refused_as_a_user_error(model, says):
    with pytest.raises(TUserError, match=re.escape(says)):
        TorchFramework().non_finite_weights(model)


@pytest.mark.parametrize("size", [0, -1, 2.0, True])
def test_a_batch_size_below_one_or_not_an_integer_is_refused_at_once(size):
    with pytest.raises(ValueError, match="batch_size must be an integer >= 1"):
        TorchFramework(batch_size=size)
