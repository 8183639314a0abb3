import pickle

import pytest

from tarvelo.core.loop import extension_core as core
from tarvelo.core.loop.extension_core import (ContainsTrigger, ModuloTrigger, PublisherExtension,
                                              StateMessage, SubscriberExtension, TrainingLoopEvent, Trigger)
from tarvelo.core.loop.helper import TrainingLoop


def event(key, value=None, destination=None):
    return TrainingLoopEvent(key, value, destination)


@pytest.fixture
def loop():
    return TrainingLoop(model=None, data_splits={}, loss=None, loop_optimizer=None, epochs=3)


class Recorder(SubscriberExtension):
    """Records what reaches each handler, in order, in a shared journal."""

    def __init__(self, journal=None, label="", **kwargs):
        super().__init__(**kwargs)
        self.journal = [] if journal is None else journal
        self.label = label

    def message_do(self, message):
        self.journal.append((self.label, message))


class EventRecorder(Recorder):
    def event_do(self, event):
        self.journal.append((self.label, "event", event.key))


# ---------------------------------------------------------------- records and triggers

def test_event_equality_and_hashing():
    e = event("after_epoch", 3, "epoch")
    assert e == "after_epoch" and "after_epoch" == e
    assert not e != "after_epoch" and e != "before_epoch"
    assert e != "after_epoch_x" and e != "after"
    assert e == ("after_epoch", 3, "epoch") and e != ("after_epoch", 4, "epoch")
    assert e in ["before_epoch", "after_epoch"]
    with pytest.raises(TypeError):
        hash(e)
    assert hash(StateMessage("k", 1, "epoch")) == hash(("k", 1, "epoch"))
    # records pickle by reference to this module
    assert pickle.loads(pickle.dumps(Trigger("after_epoch", None))) == Trigger("after_epoch", None)


@pytest.mark.parametrize("trigger,fires,quiet", [
    (ModuloTrigger("after_iteration", 2), [0, 2, 4], [1, 3]),
    (ContainsTrigger("after_epoch", (0, 5)), [0, 5], [1, 4]),
    (ModuloTrigger("after_epoch", True), [0, 1, 7], []),
])
def test_numbered_triggers(trigger, fires, quiet):
    assert all(trigger.triggered(event(trigger.key, n)) for n in fires)
    assert not any(trigger.triggered(event(trigger.key, n)) for n in quiet)
    assert not trigger.triggered(event("before_" + trigger.key.split("_")[1], fires[0]))


@pytest.mark.parametrize("key,value,expected", [
    ("before_training", None, Trigger("before_training", None)),
    ("at_reloading", 5, Trigger("at_reloading", None)),
    ("before_epoch", 0, ModuloTrigger("before_epoch", 1)),
    ("after_iteration", True, ModuloTrigger("after_iteration", 1)),
    ("after_n_epoch", 4, ModuloTrigger("after_epoch", 4)),
    ("before_n_iteration", [1, 2], ContainsTrigger("before_iteration", [1, 2])),
    ("epochs", 3, ContainsTrigger("after_epoch", (3,))),
    ("iterations", [10, 20], ContainsTrigger("after_iteration", (10, 20))),
])
def test_factory_from_keyword(key, value, expected):
    trigger = Trigger.factory_from_keyword(key, value)
    assert type(trigger) is type(expected) and tuple(trigger) == tuple(expected)


def test_factory_errors():
    with pytest.raises(TypeError, match="Does not recognize 'after_epochs' to turn into a Trigger"):
        Trigger.factory_from_keyword("after_epochs", 1)
    with pytest.raises(TypeError, match="Does not recognize '' to turn"):
        Trigger.factory_from_keyword("", 1)
    with pytest.raises(AssertionError):
        Trigger.factory_from_keyword("after_n_epoch", None)
    for bad in (2.5, "2", {}):
        with pytest.raises(TypeError, match="only knows how to build three types"):
            Trigger.factory("after_epoch", bad)
    assert type(ModuloTrigger.factory("after_epoch")) is ModuloTrigger
    # A period of 0 is refused when the trigger is made, not at the first event.
    with pytest.raises(ValueError, match="must not be 0"):
        Trigger.factory_from_keyword("after_n_epoch", 0)


def test_return_value_update_chain():
    rv = core.TrainingLoopReturnValue()
    assert rv.update("a", 1, make_as_rval=False) is rv
    rv.update("b", 2, make_as_rval=False)
    assert rv.rval is None and rv.stack == [("a", 1), ("b", 2)]
    assert rv.update("c", 3).rval == 3


# ---------------------------------------------------------------- extension base and publisher

def test_name_and_guard(loop):
    ext = PublisherExtension()
    assert ext.name == "PublisherExtension" and PublisherExtension(name="").name == "PublisherExtension"
    assert PublisherExtension(name="tracker").name == "tracker"
    with pytest.raises(RuntimeError, match=r"Did you forget to add <.*PublisherExtension object .*> to the"):
        ext.ml_state
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        PublisherExtension(bogus=1)
    with pytest.raises(AssertionError):
        PublisherExtension(publish_behavior="always")
    loop.add_extension(ext)
    assert ext.ml_state is loop.state and ext.epochs == 3
    restored = pickle.loads(pickle.dumps(ext))
    assert "main_loop" not in vars(restored)
    with pytest.raises(AttributeError):
        restored.main_loop


def test_priority_order_and_snapshot(loop):
    pub = PublisherExtension(publish_behavior="only_sub")
    journal = []
    a, b, c = (Recorder(journal, label, priority=p) for label, p in (("A", 10), ("B", 100), ("C", 10)))
    for sub in (a, b, c):
        sub.subscribe(pub)
    assert [s.label for s in pub.subscribers_by_priority()] == ["B", "A", "C"]
    assert [s.label for s in pub.subscribers_by_priority(decreasing=False)] == ["A", "C", "B"]
    a.subscribe(pub)  # already there: keeps its place
    assert [s.label for s in pub.subscribers_by_priority()] == ["B", "A", "C"]

    class Leaver(Recorder):
        def message_do(self, message):
            super().message_do(message)
            self.unsubscribe(pub)
            self.priority = -5

    d = Leaver(journal, "D", priority=50)
    d.subscribe(pub)
    pub.publish("m")
    assert [label for label, _ in journal] == ["B", "D", "A", "C"]
    with pytest.raises(KeyError):
        d.unsubscribe(pub)


@pytest.mark.parametrize("behavior,subscribed,written", [
    ("both_state_sub", True, True), ("if_no_sub", False, True), ("if_no_sub", True, False),
    ("only_sub", False, False),
])
def test_publish_behaviors(loop, behavior, subscribed, written):
    pub = PublisherExtension(publish_behavior=behavior)
    loop.add_extension(pub)
    sub = Recorder()
    if subscribed:
        sub.subscribe(pub)
    pub.publish_state_message("k", 1, "training")
    assert ("k" in loop.state.root) is written
    assert len(sub.journal) == int(subscribed)


def test_state_is_written_after_subscribers_and_counts_subscribers_after_dispatch(loop):
    pub = PublisherExtension(publish_behavior="if_no_sub")
    loop.add_extension(pub)
    seen = []

    class Reader(SubscriberExtension):
        def message_do(self, message):
            seen.append(dict(loop.state.root))
            self.unsubscribe(pub)

    Reader().subscribe(pub)
    pub.publish_state_message("k", 1)
    assert seen == [{}] and loop.state.root == {"k": 1}


def test_muted_publisher_and_subscriber(loop):
    pub = PublisherExtension()
    loop.add_extension(pub)
    base = SubscriberExtension()  # would raise "Lost message" if it received anything
    base.subscribe(pub)
    base.muted = True
    pub.publish_state_message("a", 1)
    pub.muted = True
    pub.publish_state_message("b", 2)
    assert loop.state.root == {"a": 1}


def test_event_publisher(loop):
    journal = []
    every_epoch = EventRecorder(journal, "E", after_epoch=True, before_training=True)
    loop.add_extension(every_epoch)
    every_epoch.setup()
    loop.current_epoch_nb = 4
    loop.event_publisher.publish("after_epoch")
    loop.event_publisher.publish("before_training")
    loop.event_publisher.publish("after_iteration")  # no trigger: dropped silently
    assert journal == [("E", "event", "after_epoch"), ("E", "event", "before_training")]
    with pytest.raises(ValueError):
        loop.event_publisher.publish("after_the_epoch")
    assert loop.state.root == {}


# ---------------------------------------------------------------- subscriber

def test_subscriber_triggers_keys_and_handlers(loop):
    sub = Recorder(before_epoch=False, after_epoch=None, after_n_epoch=2,
                   custom_triggers=[Trigger("after_epoch", 2), ModuloTrigger("after_epoch", 2)],
                   keys=("loss", "accuracy"))
    assert list(sub.triggers) == [ModuloTrigger("after_epoch", 2)] and sub.event_based
    sub.receive(event("after_epoch", 4, "epoch"))
    sub.receive(StateMessage("loss", 1.0, "epoch"))
    sub.receive(StateMessage("eval", 1.0, "epoch"))
    assert [m for _, m in sub.journal] == [event("after_epoch", 4, "epoch"), StateMessage("loss", 1.0, "epoch")]

    plain = SubscriberExtension()
    assert not plain.event_based and plain.keys == ()
    loop.add_extension(plain)
    plain.setup()
    assert plain not in loop.event_publisher.subscribers
    with pytest.raises(RuntimeError, match=r"Lost message StateMessage\(key='x'"):
        plain.receive(StateMessage("x", 1, None))
    # Without an event_do of its own, a triggered event goes to message_do.
    with pytest.raises(RuntimeError, match=r"Lost message TrainingLoopEvent"):
        SubscriberExtension(after_epoch=True).receive(event("after_epoch", 0))
    with pytest.raises(RuntimeError, match="Lost event"):
        SubscriberExtension().event_do(event("after_epoch", 0))
    with pytest.raises(RuntimeError, match="Did you forget"):
        SubscriberExtension(after_epoch=True).setup()
