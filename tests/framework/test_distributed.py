import pytest

from tarvelo.framework.distributed import HorovodManager, HorovodThreadCode, on_horovod_thread_code


def test_a_single_process_has_no_role():
    assert HorovodManager.current_manager() is None and not HorovodManager.using_horovod()
    assert on_horovod_thread_code("none") and on_horovod_thread_code(HorovodThreadCode.NONE)
    assert not on_horovod_thread_code("child") and not on_horovod_thread_code("master")
    with pytest.raises(ValueError):
        on_horovod_thread_code("parent")
