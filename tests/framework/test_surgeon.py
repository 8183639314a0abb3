import pytest

from tarvelo.framework.graph.surgeon import GraphSurgeon, GraphSurgeonSession


class RecordingSurgeon(GraphSurgeon):
    """Counts cache/release calls; optionally fails in one of them."""

    def __init__(self, model, model_args, fail_cache=False, fail_release=False):
        super().__init__(model, model_args)
        self.calls = []
        self.fail_cache = fail_cache
        self.fail_release = fail_release

    def prune_channels(self, layer, idxs):
        self.calls.append(("prune", layer, list(idxs)))
        return None

    def cache(self):
        self.calls.append("cache")
        if self.fail_cache:
            raise ValueError("cache failed")

    def release_cache(self):
        self.calls.append("release")
        if self.fail_release:
            raise ValueError("release failed")


class RecordingSession(GraphSurgeonSession):
    def __init__(self, **surgeon_kwargs):
        super().__init__()
        self.surgeon_kwargs = surgeon_kwargs
        self.made = []

    def make_graph_surgeon(self, model, model_args):
        surgeon = RecordingSurgeon(model, model_args, **self.surgeon_kwargs)
        self.made.append(surgeon)
        return surgeon


NOT_TERMINATED = "Cannot start a new graph surgeon session as previous one was not terminated"


@pytest.mark.parametrize("cls", [GraphSurgeon, GraphSurgeonSession])
def test_the_surgeon_classes_are_abstract(cls):
    with pytest.raises(TypeError):
        cls() if cls is GraphSurgeonSession else cls("m", "a")


def test_abstract_bodies_and_base_hooks_do_nothing():
    class Bare(GraphSurgeon):
        def prune_channels(self, layer, idxs):
            return super().prune_channels(layer, idxs)

    s = Bare("model", {"x": 1})
    assert (s.model, s.model_args) == ("model", {"x": 1})
    assert s.prune_channels("layer", [0]) is None
    assert s.cache() is None and s.release_cache() is None


def test_start_end_lifecycle():
    session = RecordingSession()
    assert session.in_session() is False
    with pytest.raises(RuntimeError, match="Graph surgeon session was not started"):
        session.get_session_surgeon()
    with pytest.raises(AttributeError):
        session.end()

    session.start("model", "args")
    assert session.in_session() is True
    first = session.get_session_surgeon()
    assert (first.model, first.model_args, first.calls) == ("model", "args", ["cache"])

    with pytest.raises(RuntimeError, match=NOT_TERMINATED):
        session.start("other", "args")
    assert session.get_session_surgeon() is first and len(session.made) == 1

    session.end()
    assert session.in_session() is False and first.calls == ["cache", "release"]
    session.start("model", "args")  # a session object opens again with a new surgeon
    assert session.get_session_surgeon() is not first


def test_make_session_binds_session_and_releases_once():
    session = RecordingSession()
    with session.make_session("model", [1, 2]) as bound:
        assert bound is session
        surgeon = session.get_session_surgeon()
        assert (surgeon.model, surgeon.model_args) == ("model", [1, 2])
        surgeon.prune_channels("conv", [3])
    assert session.in_session() is False
    assert surgeon.calls == ["cache", ("prune", "conv", [3]), "release"]


def test_failing_block_closes_the_session_and_propagates():
    # A failed pruning must not leave the session open: later sessions would all be refused.
    session = RecordingSession()
    with pytest.raises(KeyError, match="boom"):
        with session.make_session("model", None):
            raise KeyError("boom")
    assert session.in_session() is False
    assert session.made[0].calls == ["cache", "release"]
    with session.make_session("model", None):
        assert session.in_session()


def test_nested_make_session_refused_and_outer_closed():
    session = RecordingSession()
    with pytest.raises(RuntimeError, match=NOT_TERMINATED):
        with session.make_session("a", None):
            with session.make_session("b", None):
                pass
    assert session.in_session() is False and len(session.made) == 1


def test_failing_cache_leaves_session_open_as_start_says():
    session = RecordingSession(fail_cache=True)
    with pytest.raises(ValueError, match="cache failed"):
        with session.make_session("model", None):
            pytest.fail("block must not run when start fails")
    assert session.in_session() is True  # start stores the surgeon before cache runs
    with pytest.raises(RuntimeError, match=NOT_TERMINATED):
        session.start("model", None)


def test_failing_release_keeps_surgeon():
    session = RecordingSession(fail_release=True)
    session.start("model", None)
    with pytest.raises(ValueError, match="release failed"):
        session.end()
    assert session.in_session() is True


def test_a_block_that_ends_the_session_itself_exits_cleanly():
    # One exit rule for every session context: end the session if it is still open.
    session = RecordingSession()
    with session.make_session("model", None):
        session.end()
    assert session.in_session() is False and session.made[0].calls == ["cache", "release"]
