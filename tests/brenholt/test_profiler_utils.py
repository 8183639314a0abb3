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


def test_average_aggregator_reports_per_window_and_sums_everything():
    from brenholt.profiler.utils import AverageAggregator

    agg = AverageAggregator()
    with pytest.raises(RuntimeError):
        agg.get()
    agg.update(1.0)
    agg.update(3.0)
    assert agg.get() == 2.0
    # Nothing new since the last report: the last window's mean again.
    assert agg.get() == 2.0
    agg.update(10.0)
    restored = pickle.loads(pickle.dumps(agg))
    assert restored.get() == 10.0
    assert restored.get_sum() == 14.0
