import logging
import os
import subprocess
import sys

import pytest
from kestrix_fakes import Convolution2D, RecordingTrainer
from shared_helpers import BareFramework

from tarvelo.core.kestrix.kestrix import Kestrix
from tarvelo.core.kestrix.primitives.base import (
    FrameworkPrimitive,
    Primitive,
    PrimitiveModelSideEffect,
    register,
)


class Group:
    """A block of layers: iterable and sized, yet one layer-like object."""

    def __init__(self, *layers):
        self.layers = list(layers)
        self.meta = {}

    def __iter__(self):
        return iter(self.layers)

    def __len__(self):
        return len(self.layers)


class Answer(Primitive):
    def __init__(self, framework, answer, dryrun=False):
        super().__init__(framework, dryrun)
        self.answer = answer

    def _transform_layer(self, layer):
        return self.answer


LAYER, OTHER, GROUP = Convolution2D(), Convolution2D(), Group(Convolution2D(), Convolution2D())
EFFECT = PrimitiveModelSideEffect(None)


@pytest.mark.parametrize(
    "answer, expected",
    [
        (None, (None, None)),
        (LAYER, ([LAYER], None)),
        ([LAYER, OTHER], ([LAYER, OTHER], None)),
        ([], ([], None)),
        (GROUP, ([GROUP], None)),
        ((LAYER, EFFECT), ([LAYER], EFFECT)),
        (([LAYER, OTHER], EFFECT), ([LAYER, OTHER], EFFECT)),
        ((GROUP, EFFECT), ([GROUP], EFFECT)),
    ],
)
def test_transform_layer_always_answers_a_pair(answer, expected):
    new_layers, effect = Answer(None, answer).transform_layer(LAYER)
    assert effect is expected[1]
    if expected[0] is None:
        assert new_layers is None
    else:
        assert type(new_layers) is list and all(a is b for a, b in zip(new_layers, expected[0]))
        assert len(new_layers) == len(expected[0])


def test_primitive_base_members():
    framework = object()
    primitive = Primitive(framework)
    assert (primitive.framework, primitive.dryrun, Primitive.NAME) == (framework, False, None)
    assert Primitive(framework, True).dryrun is True
    with pytest.raises(NotImplementedError) as info:
        primitive.transform_layer(LAYER)
    assert info.value.args == ()
    assert primitive.mutate_trainer(RecordingTrainer(), None) is None
    with pytest.raises(NotImplementedError):
        PrimitiveModelSideEffect(primitive).resolve(None)
    assert PrimitiveModelSideEffect(primitive).primitive is primitive


def test_base_estimate_is_the_layer_size_and_never_the_subclass_hook():
    class Estimating(Primitive):
        def _estimate_size(self, *args):
            raise AssertionError("the base estimate must not use the hook")

    assert Estimating(None).estimate_size(Convolution2D(42)) == 42
    assert Estimating(None).estimate_size(Group(Convolution2D(2), Convolution2D(3))) == 5


def test_register_files_the_class_under_its_name(registry, debug_log):
    class Named(Primitive):
        NAME = "named_test"

    assert register(Named) is Named and registry["named_test"] is Named
    assert register(Named) is Named
    assert debug_log(level=logging.WARNING) == ["Overriding kestrix operator named_test"]


class Concrete(Primitive):
    """The adaptor's side of a framework primitive."""

    def _transform_layer(self, layer):
        return [Convolution2D(1)]

    def estimate_size(self, layer):
        return 7

    def mutate_trainer(self, trainer, new_layers):
        trainer.mutated = new_layers


class Delegating(FrameworkPrimitive):
    NAME = "delegating_test"
    asked = 0

    def __init__(self, framework, concrete=Concrete, dryrun=False):
        super().__init__(framework, dryrun)
        self.concrete = concrete

    def _get_framework_primitive(self):
        Delegating.asked += 1
        return self.concrete(self.framework)


def test_framework_primitive_delegates_to_one_lazily_made_concrete_primitive():
    Delegating.asked = 0
    primitive = Delegating(None)
    assert Delegating.asked == 0
    trainer = RecordingTrainer()
    new_layers, effect = primitive.transform_layer(LAYER)
    assert [layer.num_parameters for layer in new_layers] == [1] and effect is None
    assert primitive.estimate_size(LAYER) == 7
    primitive.mutate_trainer(trainer, new_layers)
    assert trainer.mutated is new_layers and Delegating.asked == 1

    class Bare:  # a concrete side without estimate or trainer hook
        def __init__(self, framework):
            pass

        def transform_layer(self, layer):
            return [layer], EFFECT

    bare = Delegating(None, Bare)
    assert bare.transform_layer(LAYER) == ([LAYER], EFFECT)
    assert bare.estimate_size(Convolution2D(9)) == 9 and bare.mutate_trainer(trainer, None) is None
    with pytest.raises(NotImplementedError):
        FrameworkPrimitive(None).transform_layer(LAYER)


def test_framework_primitive_runs_through_kestrix(registry):
    registry["delegating_test"] = Delegating
    from tarvelo.core.kestrix.kestrix import LayerOperation

    assert Kestrix(BareFramework()).estimate_size(LayerOperation("delegating_test", LAYER, {"dryrun": True})) == 7


@pytest.mark.parametrize(
    "first",
    ["tarvelo.core.kestrix.primitives.base", "tarvelo.core.kestrix.kestrix", "tarvelo.core.kestrix.retune"],
)
def test_any_engine_module_can_be_imported_first(first, tmp_path):
    code = (
        f"import {first}\n"
        "from tarvelo.core.kestrix.primitives import base\n"
        "from tarvelo.core.kestrix import Kestrix\n"
        "class P(base.Primitive):\n    NAME = 'p'\n"
        "base.register(P)\n"
        "assert Kestrix.OPERATORS['p'] is P\n"
    )
    env = dict(os.environ, TARVELO_HOME=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
