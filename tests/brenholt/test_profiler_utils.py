import enum
import pickle

import pytest

import brenholt.profiler
from brenholt.profiler.utils import Device


def test_device_is_one_enum_under_both_import_paths():
    assert issubclass(Device, enum.Enum) and brenholt.profiler.Device is Device
    assert (Device.__module__, Device.__qualname__) == ("brenholt.profiler.utils", "Device")
    assert [(d.name, d.value) for d in Device] == [("CPU", "cpu"), ("GPU", "gpu")]


@pytest.mark.parametrize("value,member", [("cpu", Device.CPU), ("gpu", Device.GPU), (Device.CPU, Device.CPU)])
def test_device_from_value(value, member):
    assert Device(value) is member
    assert pickle.loads(pickle.dumps(member)) is member


@pytest.mark.parametrize("value", ["CPU", "cuda", "", None, 0])
def test_device_refuses_other_values(value):
    with pytest.raises(ValueError):
        Device(value)
