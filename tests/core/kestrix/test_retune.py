import pytest
from kestrix_fakes import Convolution2D, FakeModel, RecordingTrainer

from tarvelo.core.kestrix.kestrix import Kestrix, KestrixExecutor, LayerOperation
from tarvelo.core.kestrix.primitives.base import Primitive
from tarvelo.core.kestrix.retune import (
    LastTuckerEveryCPRetune,
    LayerSizeRetune,
    NoneRetune,
    PredefinedRetune,
    Retune,
    StandardRetune,
)
from tarvelo.training.training import TarveloTrainer
from shared_helpers import BareFramework

RETUNE = "tarvelo.core.kestrix.retune"


def op(name="tucker", size=100):
    return LayerOperation(name, Convolution2D(size), {})


def test_policies_need_a_decision_rule_and_trainers_a_train():
    with pytest.raises(TypeError, match="abstract"):
        Retune(None)
    with pytest.raises(TypeError, match="abstract"):
        TarveloTrainer()
    assert TarveloTrainer.train(RecordingTrainer(), None) is None


def test_none_retune_never_fine_tunes_and_needs_no_trainer(debug_log):
    policy = NoneRetune()
    assert policy.trainer is None and policy._operations is None
    assert policy.fine_tune(FakeModel(), op(), [Convolution2D()]) is None
    assert debug_log(RETUNE) == []


def test_standard_retune_flags_and_fine_tunes_through_the_trainer(debug_log):
    trainer = RecordingTrainer()
    first, last = op("tucker"), op("cp")
    policy, model = StandardRetune(trainer), FakeModel()
    with policy.begin_fine_tuning_round([first, None, last]) as entered:
        assert entered is policy and policy.ft_rounds == [True, False, True]
        results = [policy.fine_tune(model, entry, [Convolution2D()]) for entry in (first, last)]
    assert [call["trained"] for call in trainer.calls] == results
    assert all(call["model"] is model and call["validation"] is False for call in trainer.calls)
    assert trainer.calls[0]["epochs"] is None
    assert debug_log(RETUNE) == [f"Fine tuning on {first}", f"Fine tuning on {last}"]
    assert policy._operations is None and policy.ft_rounds == [True, False, True]


@pytest.mark.parametrize(
    "names, flags",
    [
        (["tucker", "tucker", "tucker", "cp", "cp"], [False, False, True, True, True]),
        (["cp", "tucker", "cp"], [True, False, True]),
        (["tucker", None, "cp"], [False, True, True]),
        (["tucker", "tucker"], [False, False]),
        ([], []),
        # None entries (layers a decomposer leaves alone) are no CP operation and do not break the round.
        (["tucker", "no-op", "cp", "no-op"], [False, True, True, False]),
        (["no-op", "cp"], [True, True]),
    ],
)
def test_last_tucker_every_cp_flags(names, flags):
    entries = [None if name == "no-op" else op(name) for name in names]
    policy = LastTuckerEveryCPRetune(RecordingTrainer(), "ignored", also="ignored")
    with policy.begin_fine_tuning_round(entries):
        assert policy.ft_rounds == flags
        asked = [bool(policy._should_fine_tune(e, [])) for e in entries if e is not None and e.name is not None]
    assert asked == [f for e, f in zip(entries, flags) if e is not None and e.name is not None]


def test_predefined_retune_checks_the_length_and_judges_by_first_position():
    trainer, flags = RecordingTrainer(), [True, False, True]
    policy = PredefinedRetune(trainer, flags)
    assert policy.ft_rounds is flags
    earlier = [op()]
    policy._operations = earlier
    with pytest.raises(AssertionError, match="^Number of operators do not match number of ft rounds$"):
        with policy.begin_fine_tuning_round([op(), op()]):
            pass
    assert policy._operations is earlier

    a, b = op(), op()
    with policy.begin_fine_tuning_round([a, b, a]):
        assert [policy.fine_tune(None, x, []) is not None for x in (a, b)] == [True, False]
    b_first = PredefinedRetune(trainer, [False, True, True])
    with b_first.begin_fine_tuning_round([b, a, b]):
        assert b_first.fine_tune(None, b, []) is None  # judged by its first position, twice
        assert b_first.fine_tune(None, b, []) is None


def test_predefined_retune_outside_a_round_or_for_a_stranger():
    policy = PredefinedRetune(RecordingTrainer(), [True])
    with pytest.raises(AttributeError):
        policy.fine_tune(None, op(), [])
    with policy.begin_fine_tuning_round([op()]):
        with pytest.raises(ValueError):
            policy.fine_tune(None, op(), [])


def test_round_left_by_an_exception_keeps_the_list():
    policy, operations = StandardRetune(RecordingTrainer()), [op()]
    error = RuntimeError("boom")
    with pytest.raises(RuntimeError) as info:
        with policy.begin_fine_tuning_round(operations):
            raise error
    assert info.value is error and policy._operations is operations


@pytest.mark.parametrize(
    "old, new, threshold, tunes",
    [
        (1_000_000, [100_000], 0.15, True),
        (1_000_000, [150_000], 0.15, False),  # equal to the threshold: strictly less is needed
        (1_000_000, [50_000, 50_000], 0.15, True),
        (1_000, [], 0.15, True),
        (1_000, [], 0, False),
        (100, [60], 0.5, False),
    ],
)
def test_layer_size_retune_compares_the_size_ratio(old, new, threshold, tunes):
    trainer = RecordingTrainer()
    policy = LayerSizeRetune(trainer, threshold=threshold)
    result = policy.fine_tune(FakeModel(), op(size=old), [Convolution2D(n) for n in new])
    assert (result is not None) == tunes and len(trainer.calls) == int(tunes)


def test_layer_size_retune_default_and_empty_layer():
    assert LayerSizeRetune(None).threshold == 0.15
    # A replaced layer without parameters was not made smaller: no fine-tuning, no division by zero.
    trainer = RecordingTrainer()
    assert LayerSizeRetune(trainer).fine_tune(FakeModel(), op(size=0), [Convolution2D()]) is None
    assert trainer.calls == []


class PruneInPlace(Primitive):
    """Like a channel prune: shrinks the very layer it is given and hands it back."""

    NAME = "prune_in_place"

    def _transform_layer(self, layer):
        layer.num_parameters //= 10
        return layer


def test_layer_size_retune_measures_a_layer_shrunk_in_place_against_its_size_before(registry):
    registry["prune_in_place"] = PruneInPlace
    trainer, layer = RecordingTrainer(), Convolution2D(1000)
    model = FakeModel([layer])
    operations = [LayerOperation("prune_in_place", layer, {})]
    KestrixExecutor(Kestrix(BareFramework())).execute(model, operations, LayerSizeRetune(trainer))
    assert layer.num_parameters == 100 and len(trainer.calls) == 1


def test_layer_size_retune_uses_a_noted_size_only_for_the_operation_it_was_noted_for():
    trainer, refused, asked = RecordingTrainer(), op(size=10), op(size=1000)
    policy = LayerSizeRetune(trainer)
    policy.before_operation(refused)  # the executor never asks about an operation its operator refused
    assert policy.fine_tune(FakeModel(), asked, [Convolution2D(100)]) is not None


def test_policy_construction_from_configuration_keywords():
    with pytest.raises(TypeError):
        StandardRetune(None, threshold=0.1)
    with pytest.raises(TypeError):
        PredefinedRetune(None)
    trainer, ops = RecordingTrainer(), [op(), op()]
    policy = PredefinedRetune(trainer, ft_rounds=[False, True])
    with policy.begin_fine_tuning_round(ops):
        assert [policy.fine_tune(FakeModel(), o, []) is not None for o in ops] == [False, True]
    # The threshold by position: 20 of 100 parameters left is below 0.3, 40 is not.
    assert LayerSizeRetune(trainer, 0.3).fine_tune(FakeModel(), op(size=100), [Convolution2D(20)]) is not None
    assert LayerSizeRetune(trainer, 0.3).fine_tune(FakeModel(), op(size=100), [Convolution2D(40)]) is None
