from types import SimpleNamespace

import pytest

from tarvelo.core.gatherum import FixedGetter
from tarvelo.core.kestrix.kestrix import Kestrix, KestrixApplicator, LayerOperationFactory
from tarvelo.core.transmutation.base import (ABKestrixApplicator, KestrixPolicyBinGenerator,
                                             KestrixPolicyPivotsGenerator, NoneOperation)

from shared_helpers import BareFramework

BARE = BareFramework()


class Tag(LayerOperationFactory):
    """Names every operation after its bin."""

    def __init__(self, name):
        self.name = name

    def _make_layer_op(self, layer):
        return self.name, {}

    @staticmethod
    def make_from_args(layer, *args, **kwargs):
        raise NotImplementedError


FACTORIES = (Tag("first"), Tag("middle"), Tag("last"))


def bins(layers, pivots, absolute=False):
    ops = KestrixPolicyPivotsGenerator(None, pivots, FACTORIES, absolute_pivots=absolute).generate_operations(layers)
    return [op.name for op in ops]


@pytest.mark.parametrize("n, pivots, absolute, expected", [
    (10, (0.1, 0.5), False, ["first"] + ["middle"] * 4 + ["last"] * 5),
    (10, (0, 1), False, ["middle"] * 10),
    (10, (0.0, 0.0), False, ["last"] * 10),
    (10, (0.3, 0.3), False, ["first"] * 3 + ["last"] * 7),
    (7, (2, 5), True, ["first"] * 2 + ["middle"] * 3 + ["last"] * 2),
    (4, (-3, 99), True, ["middle"] * 4),
    (4, (0.75, 0.25), False, ["first"] + ["last"] * 3),  # a above b is taken down to b
    (0, (0.1, 0.5), False, []),
    (3, (1 / 3, 2 / 3), False, ["first", "middle", "last"]),
])
def test_every_position_falls_in_exactly_one_bin(n, pivots, absolute, expected):
    assert bins(list(range(n)), pivots, absolute) == expected


class Applicator(ABKestrixApplicator):
    def build_generator(self):
        return KestrixPolicyPivotsGenerator(self.layer_getter, (self.a, self.b), FACTORIES,
                                            absolute_pivots=self.absolute_ab)


@pytest.mark.parametrize("n", [1, 7, 10, 13])
@pytest.mark.parametrize("a, b", [(0.1, 0.5), (0.0, 1.0), (0.33, 0.66), (0.5, 0.5)])
def test_make_a_b_gives_the_same_bins_as_the_fractions(n, a, b):
    layers = list(range(n))
    pos = Applicator(Kestrix(BARE), a, b).make_a_b(layers)
    assert all(type(p) is int for p in pos) and 0 <= pos[0] <= pos[1] <= n
    assert bins(layers, pos, absolute=True) == bins(layers, (a, b))


def test_pivot_applicator_passes_keywords_on_and_refuses_unknown_ones():
    model = SimpleNamespace()
    layers = [SimpleNamespace(model=model) for _ in range(4)]
    app = Applicator(Kestrix(BARE), 1, 3, absolute_ab=True, layer_getter=FixedGetter(layers))
    assert isinstance(app, KestrixApplicator) and app.get_layers(model) == layers
    assert app.make_a_b(layers) == (1, 3)
    assert [op.name for op in app.build_generator().generate(model)] == ["first", "middle", "middle", "last"]
    # Without absolute_ab the same pivots are fractions of the list.
    assert Applicator(Kestrix(BARE), 1, 3).make_a_b(layers) == (4, 4)
    assert Applicator(Kestrix(BARE), 0.25, 0.75).make_a_b(layers) == (1, 3)
    with pytest.raises(TypeError):
        Applicator(Kestrix(BARE), 0, 1, low=0.2)


def test_depth_groups_give_one_operation_per_member_from_their_bin():
    ops = KestrixPolicyPivotsGenerator(None, (1, 2), FACTORIES, absolute_pivots=True).generate_operations(
        ["a", ("b", "c"), ["d"]])
    assert [(op.name, op.layer) for op in ops] == [("first", "a"), ("middle", "b"), ("middle", "c"), ("last", "d")]


def test_bin_generator_takes_the_first_accepting_bin_and_leaves_the_rest_unchanged():
    gen = KestrixPolicyBinGenerator(None, [(lambda x: x % 2 == 0, Tag("even")), (lambda x: x % 3 == 0, Tag("three"))])
    ops = gen.generate_operations([6, 3, 5, 5])
    assert [op.name for op in ops] == ["even", "three", None, None]
    assert ops[2].layer == 5 and ops[2].params == {} and ops[2].params is not ops[3].params


def test_none_operation_makes_a_new_params_dict_every_time():
    first, second = NoneOperation().make_layer_op("x"), NoneOperation.make_from_args("y", 1, k=2)
    assert (first.name, first.layer, first.params) == (None, "x", {})
    assert second.layer == "y" and first.params is not second.params
