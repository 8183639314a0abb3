import logging
from types import SimpleNamespace

import pytest

import brenholt.profiler.profiler as profiler_module
import tarvelo.framework.distributed as distributed
from brenholt.profiler.profiler import ComputeEvalMetric
from tarvelo.core.loop.extension import SplitEval
from tarvelo.framework.distributed import (HorovodManager, HorovodThreadCode, evaluate_on_master,
                                           get_horovod_thread_code, hvd_eval_wrap, on_horovod_thread_code)

MODULE = "tarvelo.framework.distributed"


@pytest.fixture(autouse=True)
def process(monkeypatch, caplog):
    """What a manager changes for the whole process (the registration slot, the profiler's evaluation
    runner, the root logger's level), put back after each test."""
    caplog.set_level(logging.DEBUG)
    monkeypatch.setattr(HorovodManager, "_HorovodManager__current_horovod_manager", None)
    monkeypatch.setattr(profiler_module, "_evaluation_runner", None)
    root = distributed.root_logger
    level = root.level
    yield
    root.setLevel(level)


def logged(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == MODULE and r.levelno == level]


def manager_class(ranks=(0, 0), size=2, reply=lambda obj: obj, fail_init=None):
    """A fresh manager class (the single-instance rule marks classes for good) over a fake runtime:
    its broadcast records what it is given and answers `reply(obj)`."""

    class Fake(HorovodManager):
        def __init__(self):
            super().__init__()
            self.calls, self.sent = 0, []

        def _initialize(self):
            self.calls += 1
            self.role_during_init = get_horovod_thread_code()
            if fail_init:
                raise fail_init
            self._ranks, self._size = ranks, size

        def broadcast_from_master(self, obj, name):
            self.sent.append((name, obj))
            return reply(obj)

        def mutate_training_loop(self, loop, scheduler_factory=None):
            return loop

    return Fake


def test_a_single_process_has_no_role():
    assert HorovodManager.current_manager() is None and not HorovodManager.using_horovod()
    assert not HorovodManager.in_debug_mode()
    assert on_horovod_thread_code("none") and on_horovod_thread_code(HorovodThreadCode.NONE)
    assert not on_horovod_thread_code("child") and not on_horovod_thread_code("master")
    with pytest.raises(ValueError):
        on_horovod_thread_code("parent")
    with pytest.raises(ValueError):
        on_horovod_thread_code("CHILD")  # a member's name is not its value
    assert HorovodThreadCode("child") is HorovodThreadCode.CHILD and HorovodThreadCode.CHILD != "child"


@pytest.mark.parametrize("ranks, role", [((0, 0), "master"), ((0, 1), "child"), ((1, 0), "child"),
                                         ([0, 0], "child")])
def test_the_role_comes_from_the_rank_pair_once_initialized(ranks, role):
    manager = manager_class(ranks)()
    assert not manager.initialized and not manager.is_master_node
    assert get_horovod_thread_code() is HorovodThreadCode.NONE
    manager.initialize("cpu")
    assert manager.role_during_init is HorovodThreadCode.NONE  # a child is one only once initialized
    assert get_horovod_thread_code() is HorovodThreadCode(role) and on_horovod_thread_code(role)
    assert on_horovod_thread_code(HorovodThreadCode(role))
    assert HorovodManager.current_manager() is manager and HorovodManager.using_horovod()
    assert manager.is_master_node == (role == "master") and manager.device == "cpu"


def test_one_object_per_class_and_none_for_its_subclasses():
    Manager = manager_class()
    Manager()
    with pytest.raises(TypeError, match="^Instantiating HorovodManager twice unallowed$"):
        Manager()
    with pytest.raises(TypeError, match="twice unallowed"):
        type("Sub", (Manager,), {})()
    manager_class()()  # a sibling class is not refused here


def test_a_failed_construction_blocks_nothing():
    with pytest.raises(TypeError, match="abstract"):
        HorovodManager()
    with pytest.raises(TypeError, match="abstract"):
        type("Open", (HorovodManager,), {})()
    manager_class()()  # neither the base nor later subclasses were marked by the failures


def test_initialize_routes_the_profiler_and_changes_no_class(caplog):
    plain_split, plain_metric = SplitEval.__dict__["_get_variables"], ComputeEvalMetric.__dict__["__call__"]
    manager_class(size=3)().initialize("cpu")
    assert profiler_module._evaluation_runner is distributed.evaluate_on_master
    assert SplitEval.__dict__["_get_variables"] is plain_split and ComputeEvalMetric.__dict__["__call__"] is plain_metric
    assert logged(caplog, logging.INFO) == ["--> Initializing the data-parallel runtime <--", "Initialized 3 workers"]
    assert "Routing the profiler's evaluations through the master" in logged(caplog, logging.DEBUG)
    assert distributed.root_logger.level != logging.ERROR


def test_a_child_silences_its_root_logger():
    manager_class(ranks=(1, 0))().initialize("cpu")
    assert distributed.root_logger.level == logging.ERROR


def test_a_second_initialize_only_stores_the_device(caplog):
    manager = manager_class()()
    manager.initialize("cpu")
    manager.initialize("gpu")
    assert manager.device == "gpu" and manager.calls == 1
    assert profiler_module._evaluation_runner is distributed.evaluate_on_master
    assert logged(caplog, logging.WARNING) == [
        "Initializing the data-parallel runtime again could lead to errors: skipped."]


def test_a_second_manager_is_refused_before_its_runtime_starts():
    first, second = manager_class()(), manager_class()()
    first.initialize("cpu")
    with pytest.raises(RuntimeError, match="^A HorovodManager is already in use!$"):
        second.initialize("cpu")
    assert second.calls == 0 and not second.initialized and HorovodManager.current_manager() is first


def test_a_failed_runtime_start_leaves_the_manager_free_to_retry():
    manager = manager_class(fail_init=OSError("no peers"))()
    with pytest.raises(OSError, match="no peers"):
        manager.initialize("cpu")
    assert HorovodManager.current_manager() is None and not manager.initialized
    manager_class()().initialize("cpu")


def test_a_failure_after_the_runtime_started_undoes_everything(monkeypatch):
    def runner(func, *args):
        return func(*args)

    profiler_module.set_evaluation_runner(runner)  # a runner of the caller's, there before the manager
    real_logger = distributed.root_logger
    monkeypatch.setattr(distributed, "root_logger", SimpleNamespace(setLevel=lambda level: 1 / 0))
    manager = manager_class(ranks=(1, 0))()
    with pytest.raises(ZeroDivisionError):
        manager.initialize("cpu")
    assert profiler_module._evaluation_runner is runner
    assert HorovodManager.current_manager() is None and get_horovod_thread_code() is HorovodThreadCode.NONE
    monkeypatch.setattr(distributed, "root_logger", real_logger)
    manager.initialize("cpu")  # the same manager can still come up
    assert manager.initialized and profiler_module._evaluation_runner is distributed.evaluate_on_master


def test_the_evaluation_runner_is_refused_when_not_callable():
    with pytest.raises(TypeError, match="callable or None, got 3"):
        profiler_module.set_evaluation_runner(3)
    assert profiler_module._evaluation_runner is None


def test_the_master_evaluates_and_every_process_gets_its_result():
    calls = []
    metric = ComputeEvalMetric(func=lambda native, split, device=None: calls.append(split) or {"accuracy": 91})
    manager = manager_class(reply=lambda obj: obj)()
    manager.initialize("cpu")
    assert metric("net", {"test": "data"}) == 91.0 and metric("net", {"test": "more"}) == 91.0
    assert calls == ["data", "more"] and manager.sent == [("eval_results", 91.0)] * 2


def publishing_split_eval(eval_func):
    """A SplitEval outside a loop that records what it publishes."""
    ev = SplitEval(eval_func=eval_func, split="test", after_epoch=True, tracker=None)
    ev.published = []
    ev.publish_state_message = lambda key, value, destination: ev.published.append((key, value, destination))
    return ev


def test_a_child_never_evaluates_and_publishes_the_broadcast():
    child = manager_class(ranks=(0, 1), reply=lambda obj: {"test_accuracy": 77})()
    child.initialize("cpu")
    ev = publishing_split_eval(lambda *a, **k: pytest.fail("a child evaluated"))
    ev.event_do(SimpleNamespace(destination="epoch"))
    assert ev.published == [("test_accuracy", 77, "epoch")]
    assert ComputeEvalMetric(func=lambda *a, **k: pytest.fail("a child evaluated"))("net", {}) == {"test_accuracy": 77}
    assert child.sent == [("eval_results", None)] * 2


def test_the_master_evaluates_the_loop_and_broadcasts_what_it_publishes(monkeypatch):
    master = manager_class()()
    master.initialize("cpu")
    ev = publishing_split_eval(None)
    # The measurement is looked up on the object at each event, so it can stand in for a loop here.
    monkeypatch.setattr(SplitEval, "_get_variables", lambda self: {"test_accuracy": 91.0})
    ev.event_do(SimpleNamespace(destination="epoch"))
    assert ev.published == [("test_accuracy", 91.0, "epoch")]
    assert master.sent == [("eval_results", {"test_accuracy": 91.0})]


def test_without_a_manager_an_evaluation_is_a_plain_call():
    assert evaluate_on_master(lambda a, b=0: a + b, 1, b=2) == 3
    ev = publishing_split_eval(None)
    ev._get_variables = lambda: {"test_accuracy": 5}
    ev.event_do(SimpleNamespace(destination="epoch"))
    assert ev.published == [("test_accuracy", 5, "epoch")]


def test_the_wrapper_binds_as_a_method_and_passes_everything_on():
    manager = manager_class()()
    manager.initialize("cpu")

    class Evaluator:
        def evaluate(self, split, scale=1):
            return (self, split, scale)

    Evaluator.evaluate = hvd_eval_wrap(Evaluator.evaluate)
    e = Evaluator()
    assert e.evaluate("test", scale=2) == (e, "test", 2)


def test_a_master_evaluation_error_reaches_every_process():
    def broken(native, split, device=None):
        raise ValueError("bad batch")

    master = manager_class()()
    master.initialize("cpu")
    with pytest.raises(ValueError, match="bad batch"):
        ComputeEvalMetric(func=broken)("net", {"test": None})
    ((name, marker),) = master.sent
    assert name == "eval_results" and (marker.kind, marker.message) == ("ValueError", "bad batch")

    # What the master sent is what a child receives: it fails instead of publishing a result.
    HorovodManager._HorovodManager__current_horovod_manager = None
    manager_class(ranks=(1, 0), reply=lambda obj: marker)().initialize("cpu")
    with pytest.raises(RuntimeError, match="failed on the master process: ValueError: bad batch"):
        ComputeEvalMetric(func=broken)("net", {"test": None})


def test_the_master_error_wins_when_it_cannot_be_sent(caplog):
    def unreachable(obj):
        raise TimeoutError("peers gone")

    manager_class(reply=unreachable)().initialize("cpu")
    with pytest.raises(KeyError):
        ComputeEvalMetric(func=lambda *a, **k: {}["missing"])("net", {"test": None})
    assert any("could not be sent" in m for m in logged(caplog, logging.WARNING))


def gathering(held, size=3):
    """A manager of the rank-0 process of `size`, whose `gather_texts` answers with the texts the entries
    `held` (one per other rank, its own first) make, as JSON: the digests first, then the entries."""
    import hashlib
    import json

    class Gathering(manager_class(size=size)):
        def gather_texts(self, text, name):
            self.sent.append((name, text))
            others = [json.dumps(entries, sort_keys=True) for entries in held]
            if name.endswith("digest"):
                others = [hashlib.sha256(t.encode()).hexdigest() for t in others]
            return [text] + others

    manager = Gathering()
    manager.initialize("cpu")
    return manager


def test_processes_holding_the_same_entries_exchange_their_digest_alone():
    mine = {"delta": 4.0, "export.format": "onnx"}
    manager = gathering([dict(mine), dict(mine)])
    assert distributed.differences_across_processes(mine, "configuration") == []
    assert [name for name, _ in manager.sent] == ["configuration digest"]


def test_the_entries_that_differ_come_with_each_processs_value_and_1_is_not_1_0():
    mine = {"delta": 4.0, "seed": 1, "shared": [1, 2]}
    gathering([{"delta": 7.0, "seed": 1, "shared": [1, 2]}, {"delta": 4.0, "seed": 1.0, "shared": [1, 2], "new": None}])
    assert distributed.differences_across_processes(mine, "configuration") == [
        ("delta", [(4.0,), (7.0,), (4.0,)]), ("new", [(), (), (None,)]), ("seed", [(1,), (1,), (1.0,)])]


def test_a_single_process_compares_nothing():
    assert distributed.differences_across_processes({"delta": 4.0}, "configuration") == []
