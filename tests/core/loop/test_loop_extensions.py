import itertools
import logging
import operator
import pickle

import pytest

from tarvelo.core.loop import extension as X
from tarvelo.core.loop.extension_core import StateMessage, SubscriberExtension, TrainingLoopReturnValue
from tarvelo.core.loop.helper import TrainingLoop
from tarvelo.texceptions import CheckpointExtensionLoadError, NotSupportedError


class FakeModel:
    """Just what the extensions use of a Model: clone, native_model and the native-state round trip."""

    def __init__(self, weight=0.0):
        self.native_model = {"w": weight}

    def clone(self):
        return FakeModel(self.native_model["w"])

    def dump_native_info(self):
        return dict(self.native_model)

    def load_native_info(self, state):
        self.native_model = dict(state)
        return self


def make_loop(epochs=3, model=None, splits=None):
    return TrainingLoop(model=model or FakeModel(), data_splits=splits or {"test": "TEST"}, loss=None,
                        loop_optimizer=None, epochs=epochs, device="cpu")


def added(loop, *exts):
    for ext in exts:
        loop.add_extension(ext)
    for ext in exts:
        ext.setup()
    return exts if len(exts) > 1 else exts[0]


def fire(loop, name, number=0):
    if name.endswith("epoch"):
        loop.current_epoch_nb = number
    elif name.endswith("iteration"):
        loop.current_iteration_nb = number
    loop.event_publisher.publish(name)


class Sink(SubscriberExtension):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.got = []

    def message_do(self, message):
        self.got.append((message.key, message.value))


@pytest.mark.parametrize("name,check", [("greater", (2, 1)), ("lower", (1, 2))])
def test_str_to_operator(name, check):
    op = X.str_to_operator(name)
    assert op(*check) and not op(*reversed(check)) and not op(1, 1)
    assert X.str_to_operator(None) is None and X.str_to_operator(max) is max
    for bad in ("Greater", ""):
        with pytest.raises(TypeError, match=f"Unknown operator as string '{bad}'"):
            X.str_to_operator(bad)


# ---------------------------------------------------------------- tracking and monitoring

class Constant(X.Monitoring):
    def __init__(self, values, **kwargs):
        super().__init__(**kwargs)
        self.values = values

    def _get_variables(self):
        return next(self.values)


def test_tied_tracker_aggregates_and_reports_at_the_same_events():
    loop = make_loop()
    mon = Constant(iter([{"loss": 1.0}, {"loss": 3.0}, {}]), after_epoch=True, tracker_keys=("loss",))
    tracker = mon.tracker
    assert type(tracker) is X.Tracking and tracker.priority == 9 and list(mon.subscribers) == [tracker]
    assert list(tracker.triggers) == list(mon.triggers) and tracker.keys == ("loss",)
    added(loop, mon)
    assert tracker in loop.extensions()
    reports = []
    for epoch in range(3):
        fire(loop, "after_epoch", epoch)
        reports.append(dict(loop.state.current_epoch))
    # Each event reports what arrived for it; nothing new reports the last value again.
    assert reports == [{"loss": 1.0}, {"loss": 3.0}, {"loss": 3.0}]


def test_monitoring_without_tracker_and_with_a_given_one():
    loop = make_loop()
    direct = added(loop, Constant(itertools.repeat({"v": 1}), tracker=None, after_epoch=True))
    fire(loop, "after_epoch")
    assert direct.tracker is None and loop.state.current_epoch == {"v": 1}
    given = X.Tracking(split="test", before_epoch=True)
    mon = Constant(itertools.repeat({"accuracy": 5}), tracker=given, tracker_keys=("x",), priority=3)
    assert mon.tracker is given and given.priority == 2 and given.keys == ()
    with pytest.raises(AssertionError):
        Constant(iter([]), tracker="Tied")
    with pytest.raises(NotImplementedError):
        X.Monitoring(after_epoch=True)._get_variables()


def test_training_loss_monitoring_reports_only_tracked_keys():
    loop = make_loop()
    mon = added(loop, X.TrainingLossMonitoring(tracker_keys=["__loss__"]))
    for i, (main, aux) in enumerate([(1.0, 5.0), (3.0, 7.0)]):
        loop.state.loss_dict = {"__loss__": main, "aux": aux}
        fire(loop, "after_iteration", i)
    fire(loop, "after_epoch")
    assert loop.state.current_epoch == {"__loss__": 2.0} and loop.state.current_iteration == {}
    with pytest.raises(TypeError):
        X.TrainingLossMonitoring(priority=1)


def test_split_eval_skips_prefixes_and_uses_the_second_model():
    calls = []

    def evaluate(native, split, device=None):
        calls.append((native, split, device))
        return {"accuracy": 50.0 + len(calls)}

    loop = make_loop(model=FakeModel(1.0))
    ev = added(loop, X.SplitEval(evaluate, "test", skip_count=1, after_epoch=True))
    fire(loop, "after_epoch", 0)
    assert calls == [] and ev._SplitEval__skip_i == 1
    fire(loop, "after_epoch", 1)
    assert calls == [({"w": 1.0}, "TEST", "cpu")] and loop.state.current_epoch == {"test_accuracy": 51.0}
    assert "eval_func" not in ev.__getstate__()

    class SecondModel:
        def __init__(self, native):
            self.native_model = native
    second = X.EvalModelTrainer(FakeModel(2.0), lambda model: SimpleTrainer(model))
    loop.add_extension(second)
    fire(loop, "after_epoch", 2)
    assert calls[-1][0] == {"w": 2.0}


@pytest.mark.parametrize("result,eval_key,expected", [
    ({"a": 1, "b": 2}, "ignored", {"test_a": 1, "test_b": 2}),
    (0.5, "accuracy", {"test_accuracy": 0.5}),
    (0.5, None, {"eval": 0.5}),
])
def test_split_eval_result_keys(result, eval_key, expected):
    ev = X.SplitEval(lambda *a, **k: result, "test", eval_key=eval_key)
    make_loop().add_extension(ev)
    assert ev._get_variables() == expected


def test_split_eval_uses_a_replacement_installed_on_the_class(monkeypatch):
    loop = make_loop()
    added(loop, X.SplitEval(lambda *a, **k: 1, "test", after_epoch=True, tracker=None))
    monkeypatch.setattr(X.SplitEval, "_get_variables", lambda self: {"broadcast": 7})
    fire(loop, "after_epoch")
    assert loop.state.current_epoch == {"broadcast": 7}


# ---------------------------------------------------------------- flags

def publish_values(loop, publisher_ext, key, values, destination="epoch"):
    for v in values:
        publisher_ext.publish_state_message(key, v, destination)


def test_best_value_and_patience_chain():
    loop = make_loop()
    source = X.PubSub(publish_behavior="only_sub")
    best = X.BestValue(operator="greater")
    patience = X.PatienceCounter(patience=2)
    sink = Sink()
    added(loop, source, best, patience, sink)
    best.subscribe(source)
    patience.subscribe(best)
    sink.subscribe(patience)
    loop.get_timestamp = lambda: "T"
    publish_values(loop, source, "acc", [1.0, float("nan"), 1.0, 0.5, 2.0])
    assert best.best_value == 2.0
    assert sink.got == [("patience_best_acc", False), ("patience_best_acc", False), ("patience_best_acc", True),
                        ("patience_best_acc", True), ("patience_best_acc", False)]
    # True flags leave the flag at their level and the time at the root; false ones nothing.
    assert loop.state.root == {"latest_best_acc": "T", "latest_patience_best_acc": "T"}
    assert loop.state.current_epoch == {"best_acc": True, "patience_best_acc": True}
    with pytest.raises(TypeError):
        X.BestValue(operator="lower", publish_behavior="both_state_sub")
    with pytest.raises(ValueError):
        best.receive(StateMessage("acc", [1.0, 2.0], "epoch"))


def test_lower_is_better_and_equal_is_not_better():
    best = X.BestValue(operator="lower")
    loop = make_loop()
    loop.add_extension(best)
    flags = []
    best.publish = lambda message: flags.append(message.value)
    for v in (3.0, 3.0, float("inf"), 2.0):
        best.message_do(StateMessage("loss", v, "epoch"))
    assert flags == [True, False, False, True]


def test_max_steps_comparing_and_vanishing_values():
    loop = make_loop()
    steps, comparing, vanishing, sink = added(loop, X.MaxSteps(3), X.ComparingValue(0.9, operator.ge),
                                              X.VanishingValue(0.1), Sink())
    for ext in (steps, comparing, vanishing):
        sink.subscribe(ext)
    assert steps.max_value == 3 and steps._max_value == 2
    for epoch in range(3):
        fire(loop, "after_epoch", epoch)
    comparing.receive(StateMessage("acc", 0.95, "epoch"))
    vanishing.receive(StateMessage("grad", 0.2, "epoch"))
    assert sink.got == [("max_epochs", False), ("max_epochs", False), ("max_epochs", True),
                        ("acc_happened", True), ("grad_vanished", False)]
    assert loop.state.root == {}  # subscribers only
    with pytest.raises(TypeError):
        X.ComparingValue(1, "greater", publish_behavior="both_state_sub")
    with pytest.raises(TypeError):
        X.MaxSteps(3, priority=1)


def test_finisher_and_iterate_and_break(caplog):
    loop = make_loop()
    finisher = added(loop, X.MainLoopFinisher(priority=5, name="fin"))
    assert finisher.priority == 5 and finisher.name == "fin"
    finisher.receive(StateMessage("max_epochs", False, "global"))
    assert not loop.state.finished
    finisher.receive(StateMessage("patience_x", True, "global"))
    assert loop.state.finished and loop.state.root["finished_by"] == "patience_x"

    loop2 = make_loop()
    breaker = added(loop2, X.IterateAndBreak(nb_iterations=2))
    loop2.iterations = 1
    fire(loop2, "after_iteration", 0)
    assert not loop2.state.finished
    loop2.iterations = 2
    with caplog.at_level(logging.WARNING):
        fire(loop2, "after_iteration", 1)
    assert loop2.state.finished and "FORCE FINISHING TRAINING LOOP" in caplog.text
    assert "finished_by" not in loop2.state.root
    with pytest.raises(TypeError):
        X.IterateAndBreak(priority=3)


@pytest.mark.parametrize("key,value,trips", [
    ("__loss__", float("nan"), True), ("__loss__", float("-inf"), True), ("__loss__", 1.0, False),
    ("aux", float("nan"), False), ("aux", float("inf"), False),
])
def test_nan_breaker_watches_the_main_loss(key, value, trips):
    loop = make_loop()
    finisher, monitor, guard = added(loop, X.MainLoopFinisher(), X.TrainingLossMonitoring(), X.NaNBreaker())
    fire(loop, "before_training")
    assert finisher in guard.subscribers and guard in monitor.tracker.subscribers and guard in monitor.subscribers
    monitor.tracker.publish_state_message(key, value, "epoch")
    assert loop.state.finished is trips
    assert ("loss_is_nan" in loop.state.current_epoch) is trips


def test_nan_breaker_without_finisher_stays_unlinked():
    loop = make_loop()
    monitor, guard = added(loop, X.TrainingLossMonitoring(), X.NaNBreaker())
    fire(loop, "before_training")
    assert guard not in monitor.tracker.subscribers


# ---------------------------------------------------------------- best model and the second model

class SimpleTrainer:
    def __init__(self, model, step=1.0):
        self.model, self.step, self.updates = model, step, []

    def update(self, kind, number, native):
        self.updates.append((kind, number))
        self.model["w"] = native["w"] + self.step

    def dump_native_info(self):
        return {"updates": list(self.updates)}

    def load_native_info(self, state):
        self.updates = list(state["updates"])


def test_best_model_selector_keeps_the_model_of_the_last_true_flag():
    model = FakeModel(0.0)
    loop = make_loop(model=model)
    selector = added(loop, X.BestModelSelector())
    selector.receive(StateMessage("best_acc", True, "epoch"))
    model.native_model["w"] = 5.0
    loop.iterations += 1  # a training step changed the model
    selector.receive(StateMessage("best_acc", False, "epoch"))
    rv = TrainingLoopReturnValue()
    loop.return_value_publisher.publish(rv)
    assert rv.rval.native_model == {"w": 0.0} and rv.stack == [(selector, rv.rval)]
    assert selector.best_model is rv.rval  # taken back once, held from then on
    assert loop.state.current_epoch == {"best_model_saved": True}
    assert "_best_model" not in selector.__getstate__()
    with pytest.raises(TypeError):
        X.BestModelSelector(priority=1)


def test_best_model_selector_holds_one_copy_at_a_time_and_returns_the_loop_s_model_when_none_was_kept():
    """Two copies alive at once, or a copy of the final model made while the optimizer's state is
    still held, add a model's worth to a training's peak."""
    import weakref

    class Tracked(FakeModel):
        def clone(self):
            twin = Tracked(self.native_model["w"])
            alive.append(sum(ref() is not None for ref in made))
            made.append(weakref.ref(twin))
            return twin

    alive, made = [], []
    model = Tracked(0.0)
    loop = make_loop(model=model)
    selector = added(loop, X.BestModelSelector())
    rv = TrainingLoopReturnValue()
    loop.return_value_publisher.publish(rv)
    assert rv.rval is model and made == []
    for w in (1.0, 2.0, 3.0):
        model.native_model["w"] = w
        selector.receive(StateMessage("best_acc", True, "epoch"))
    assert alive == [0, 0, 0] and selector.take_best().native_model == {"w": 3.0}


def test_best_model_selector_sets_its_model_aside_and_lets_it_go_unread_when_no_step_followed():
    """The kept model waits where the model's ``set_aside`` puts it (an adaptor writes the weights to a
    file); it is read back only when a training step changed the model after it was kept, and then
    after the optimizer's state is released, not beside it."""
    events = []

    class Asiding(FakeModel):
        def set_aside(self):
            events.append(("aside", self.native_model["w"]))
            w = self.native_model["w"]

            def back():
                events.append(("read", w))
                return Asiding(w)
            return back

    class Optimizer:
        def release(self):
            events.append(("release",))

    for steps_after in (0, 1):
        events.clear()
        model = Asiding(1.0)
        loop = make_loop(model=model)
        loop.loop_optimizer = Optimizer()
        selector = added(loop, X.BestModelSelector())
        selector.receive(StateMessage("best_acc", True, "epoch"))
        model.native_model["w"] = 2.0
        loop.iterations += steps_after
        rv = TrainingLoopReturnValue()
        loop.return_value_publisher.publish(rv)
        if steps_after:
            assert events == [("aside", 1.0), ("release",), ("read", 1.0)] and rv.rval.native_model == {"w": 1.0}
        else:
            assert events == [("aside", 1.0)] and rv.rval is model


def test_best_model_selector_without_flag_returns_the_final_model_also_after_a_checkpoint():
    model = FakeModel(1.0)
    loop = make_loop(model=model)
    selector = added(loop, X.BestModelSelector())
    assert selector.__checkpoint_dump__() is None
    fresh = make_loop(model=FakeModel(9.0))
    fresh.add_extension(X.BestModelSelector())
    restored = pickle.loads(pickle.dumps(selector))
    restored.__checkpoint_load__(fresh, None)
    restored.main_loop = fresh
    # The resumed run returns its own final model, not the one of the checkpoint's time.
    assert restored.best_model.native_model == {"w": 9.0}


def test_eval_model_trainer_updates_and_checkpoints():
    model = FakeModel(1.0)
    loop = make_loop(model=model)
    emt = added(loop, X.EvalModelTrainer(model, SimpleTrainer, step=0.5))
    assert emt.model is not model and emt.native_trainer.model is emt.model.native_model
    fire(loop, "after_iteration", 7)
    fire(loop, "after_epoch", 1)
    assert emt.native_trainer.updates == [("iteration", 7), ("epoch", 1)] and emt.model.native_model == {"w": 1.5}
    selector = added(loop, X.BestModelSelector())
    selector.receive(StateMessage("f", True, "global"))
    assert selector.take_best().native_model == {"w": 1.5}

    dump = emt.__checkpoint_dump__()
    fresh = make_loop(model=FakeModel(0.0))
    fresh_emt = X.EvalModelTrainer(fresh.model, SimpleTrainer)
    fresh.add_extension(fresh_emt)
    restored = pickle.loads(pickle.dumps(emt))
    assert not hasattr(restored, "model")
    restored.__checkpoint_load__(fresh, dump)
    assert restored.model.native_model == {"w": 1.5} and restored.native_trainer is fresh_emt.native_trainer
    assert fresh_emt.native_trainer.model is restored.model.native_model
    assert fresh_emt.native_trainer.updates == [("iteration", 7), ("epoch", 1)]
    with pytest.raises(TypeError):
        X.EvalModelTrainer(model, SimpleTrainer, model=model)


def test_checkpoint_load_decorator_looks_up_the_exact_class():
    seen = []

    def hook(self, fresh_ext, fresh_loop, dumped):
        seen.append((self, fresh_ext, fresh_loop, dumped))
        return "result"

    class MyCheckpoint(X.Checkpoint):
        __checkpoint_load__ = X.checkpoint_load_decorator(hook)

    assert MyCheckpoint.__checkpoint_load__.__name__ == "_checkpoint_load_look_for_itself"
    saved = MyCheckpoint(checkpoint_manager=None)
    fresh = make_loop()
    fresh.add_extension(X.Checkpoint(checkpoint_manager="base"))
    with pytest.raises(CheckpointExtensionLoadError, match="loaded from checkpoint not in fresh training loop"):
        saved.__checkpoint_load__(fresh, 1)
    mine = MyCheckpoint(checkpoint_manager="mine")
    fresh.add_extension(mine)
    assert saved.__checkpoint_load__(fresh, 1) == "result"
    assert seen == [(saved, mine, fresh, 1)]


def test_checkpoint_extension_saves_and_takes_the_fresh_manager():
    class Manager:
        def __init__(self):
            self.saved = []

        def save(self, loop):
            self.saved.append(loop)

    loop = make_loop()
    manager = Manager()
    ckpt = added(loop, X.Checkpoint(manager, after_n_epoch=2))
    loop.get_timestamp = lambda: "T"
    for epoch in range(3):
        fire(loop, "after_epoch", epoch)
    assert manager.saved == [loop, loop] and loop.state.current_epoch == {"checkpoint_done": "T"}
    loop.corrupted = True
    fire(loop, "after_epoch", 4)
    assert len(manager.saved) == 2  # a timing run is never saved
    restored = pickle.loads(pickle.dumps(ckpt))
    fresh = make_loop()
    fresh_manager = Manager()
    fresh.add_extension(X.Checkpoint(fresh_manager))
    restored.__checkpoint_load__(fresh, None)
    assert restored.checkpoint_manager is fresh_manager


def test_checkpoint_load_callbacks():
    calls = []
    cb = X.CheckpointLoadCallbacks(callbacks=calls.append)
    assert cb.callbacks == (calls.append,) and "callbacks" not in cb.__getstate__()
    restored = pickle.loads(pickle.dumps(cb))
    restored.__checkpoint_load__(make_loop(), None)
    assert restored.callbacks == ()
    fresh = make_loop()
    fresh.add_extension(cb)
    restored.__checkpoint_load__(fresh, None)
    assert restored.callbacks is cb.callbacks
    added(fresh, restored)
    fire(fresh, "at_reloading")
    assert calls == [fresh]


# ---------------------------------------------------------------- console progress

@pytest.mark.parametrize("value,text", [(0.123456, "0.1235"), (12.3456, "12.35"), (float("nan"), "nan"), (3, 3),
                                        (True, True)])
def test_format_float(value, text):
    assert X.PrettyLogging.format_float(value) == text


def test_pretty_logging_lines_and_marks(caplog):
    loop = make_loop(epochs=10)
    pretty, steps, patience = added(loop, X.PrettyLogging(userinfo=True), X.MaxSteps(10), X.PatienceCounter(3))
    with caplog.at_level(logging.DEBUG, logger="tarvelo.core.loop.extension"):
        fire(loop, "before_training")
        for epoch in range(10):
            loop.state.current_epoch = {"loss": 0.25, "accuracy": 71.234}
            fire(loop, "after_epoch", epoch)
        fire(loop, "after_training")
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0] == "Starting ... [0%]" and messages[-1] == "Done ... [100%]"
    assert "EPOCH 3/10 loss: 0.25 | accuracy: 71.23 | " in messages
    assert "PatienceCounter [patience=0/3]" in messages
    marks = [(m, messages[i - 2]) for i, m in enumerate(messages) if m.startswith("Exploring")]
    # Each mark follows the step at which that share of the epochs is done (rounded up).
    assert [(m, line.split(" ")[1]) for m, line in marks] == [
        ("Exploring .. [25%]", "3/10"), ("Exploring .. [50%]", "5/10"), ("Exploring .. [75%]", "8/10")]


def test_pretty_logging_without_limit_names_the_step(caplog):
    loop = make_loop()
    added(loop, X.PrettyLogging(epoch_based=False))
    loop.state.current_iteration = {"x": 1}
    with caplog.at_level(logging.DEBUG, logger="tarvelo.core.loop.extension"):
        fire(loop, "after_iteration", 4)
    assert caplog.records[0].getMessage() == "ITERATION 5 x: 1 | "


def test_pretty_logging_refuses_bad_construction():
    with pytest.raises(NotSupportedError):
        X.PrettyLogging(compact=False)
    with pytest.raises(TypeError):
        X.PrettyLogging(5)
    with pytest.raises(TypeError):
        X.PrettyLogging(name="x")


# ---------------------------------------------------------------- scheduler

class ListScheduler(X.AbstractLRScheduler):
    def _step_lr(self, *args):
        self.calls.append(args)
        return self.native_scheduler.pop(0)


def test_scheduler_publishes_only_changes():
    loop = make_loop()
    sched = ListScheduler([0.1, 0.1, 0.05, 0.05], after_epoch=True, keys=("test_acc",))
    sched.calls = []
    added(loop, sched)
    fire(loop, "after_epoch", 0)
    fire(loop, "after_epoch", 1)
    sched.receive(StateMessage("test_acc", 0.7, "epoch"))
    sched.receive(StateMessage("other", 0.7, "epoch"))
    fire(loop, "before_training")  # no trigger for it
    assert sched.calls == [(), (), (0.7,)]
    assert loop.state.current_epoch == {"learning_rate": 0.05} and sched._current_lr == 0.05
    assert "native_scheduler" not in sched.__getstate__()
    assert sched.__checkpoint_hash__() == "list"


def test_abstract_scheduler_members():
    base = X.AbstractLRScheduler(object(), after_epoch=True)
    assert base.dump_native_info() is None and base.load_native_info(1) is None
    with pytest.raises(NotImplementedError):
        base._step_lr()
    with pytest.raises(NotImplementedError):
        X.AbstractLRScheduler.get_default_scheduler_dict()


# ---------------------------------------------------------------- timing

@pytest.fixture
def clock(monkeypatch):
    ticks = itertools.count(0.0, 0.5)
    monkeypatch.setattr("time.time", lambda: next(ticks))


def test_loop_timer(clock):
    loop = make_loop()
    timer = added(loop, X.LoopTimer())
    fire(loop, "before_epoch", 0)          # 0.0
    for i in range(2):
        fire(loop, "before_iteration", i)  # 0.5, 1.5
        assert timer.priority == -9
        fire(loop, "after_iteration", i)   # 1.0, 2.0
    fire(loop, "after_epoch", 0)           # 2.5
    assert loop.state.current_epoch == {"epoch_time": 2.5, "iteration_time": 1.0} and timer.priority == 100
    with pytest.raises(AssertionError):
        X.LoopTimer(timing_on="all")


def test_time_batches_and_break(monkeypatch):
    # the batches are timed on a monotonic clock, once per batch at its end: the wall clock, set back
    # here at each reading, plays no part
    ticks, wall = itertools.count(0.0, 0.5), itertools.count(1e9, -7.0)
    monkeypatch.setattr("time.perf_counter", lambda: next(ticks))
    monkeypatch.setattr("time.time", lambda: next(wall))
    loop = make_loop()
    finisher = X.MainLoopFinisher()
    steps = X.MaxSteps(1)
    finisher.subscribe(steps)
    timing = X.TimeBatchesAndBreak(nb_batch=2)
    added(loop, finisher, steps, timing)
    fire(loop, "before_training")
    assert loop.get_extension(X.MainLoopFinisher) is None and loop.corrupted
    assert finisher not in steps.subscribers
    for i in range(3):
        fire(loop, "before_iteration", i)
        fire(loop, "after_iteration", i)
    assert loop.state.finished and timing._i == 2
    fire(loop, "after_training")
    # each timed batch from the end of the one before it (one tick), its fetching counted with it
    assert loop.state.root["mean_iteration_time"] == 0.5 and timing.priority == -9

    early = make_loop()
    short = added(early, X.TimeBatchesAndBreak(nb_batch=3))
    fire(early, "before_training")
    fire(early, "before_iteration", 0)
    fire(early, "after_iteration", 0)
    with pytest.raises(RuntimeError, match="Could not time the loop, 3 iterations were requested but only 0 were ran"):
        fire(early, "after_training")
    with pytest.raises(ValueError):
        X.TimeBatchesAndBreak(nb_batch=0)
