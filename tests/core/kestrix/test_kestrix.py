import logging
import sys
import types

import pytest

from tarvelo.core.kestrix import kestrix as kx
from tarvelo.core.kestrix.kestrix import (
    Kestrix,
    KestrixApplicator,
    KestrixExecutor,
    KestrixGenerator,
    LayerOperation,
    LayerOperationFactory,
    register_quantization_operator,
)
from tarvelo.core.kestrix.primitives.base import Primitive, PrimitiveModelSideEffect, register
from tarvelo.core.kestrix.retune import NoneRetune, Retune, StandardRetune

from kestrix_fakes import Convolution2D, FakeModel, RecordingTrainer, Shrink
from shared_helpers import BareFramework

# The stand-in operators here never ask the adaptor anything.
BARE = BareFramework()


def shrink(layer, **params):
    return LayerOperation("shrink", layer, params)


# ---------------------------------------------------------------- layer operations


class Linear:
    pass


def test_operation_text_form_shows_the_live_params():
    params = {"rank": (4, 8), "init_method": "svd"}
    op = LayerOperation("tucker", Convolution2D(), params)
    assert repr(op) == str(op) == "(Convolution2D, tucker, {'rank': (4, 8), 'init_method': 'svd'})"
    params["dryrun"] = True
    assert op.params is params
    assert str(op) == "(Convolution2D, tucker, {'rank': (4, 8), 'init_method': 'svd', 'dryrun': True})"
    assert str(LayerOperation(None, Linear(), {})) == "(Linear, None, {})"


def test_operation_has_exactly_three_fields():
    op = LayerOperation(name="cp", layer=None, params={})
    with pytest.raises(AttributeError):
        op.extra = 1
    assert op != LayerOperation("cp", None, op.params)


class PairFactory(LayerOperationFactory):
    def __init__(self, result):
        self.result = result

    def _make_layer_op(self, layer):
        layer.meta["seen"] = True
        return self.result

    @staticmethod
    def make_from_args(layer, name, params):
        return PairFactory((name, params)).make_layer_op(layer)


def test_factory_stamps_a_new_operation_per_call_sharing_the_params():
    params = {"ratio": 0.5}
    factory, layer = PairFactory(("l2cprune", params)), Convolution2D()
    first, second = factory.make_layer_op(layer), factory.make_layer_op(layer)
    assert first is not second
    assert first.layer is second.layer is layer and layer.meta == {"seen": True}
    assert first.name == "l2cprune" and first.params is params and second.params is params
    made = PairFactory.make_from_args(layer, "svd", {"rank": 2})
    assert (made.name, made.params) == ("svd", {"rank": 2})


@pytest.mark.parametrize(
    "result, error",
    [(("tucker",), ValueError), (("tucker", {}, 1), ValueError), (None, TypeError)],
)
def test_factory_refuses_a_result_that_is_not_a_pair(result, error):
    with pytest.raises(error):
        PairFactory(result).make_layer_op(Convolution2D())


def test_factory_needs_both_abstract_members():
    class OnlyMake(LayerOperationFactory):
        def _make_layer_op(self, layer):
            return "x", {}

    class OnlyArgs(LayerOperationFactory):
        @staticmethod
        def make_from_args(layer):
            return None

    for cls in (LayerOperationFactory, OnlyMake, OnlyArgs):
        with pytest.raises(TypeError, match="abstract"):
            cls()
    with pytest.raises(NotImplementedError) as info:
        LayerOperationFactory._make_layer_op(PairFactory(None), Convolution2D())
    assert info.value.args == ()
    with pytest.raises(NotImplementedError) as info:
        LayerOperationFactory.make_from_args(Convolution2D(), 1, key=2)
    assert info.value.args == ()


# ---------------------------------------------------------------- registry


def test_registering_a_taken_name_warns_once_and_the_last_class_wins(registry, debug_log):
    class First(Primitive):
        NAME = "tucker_test"

    class Second(Primitive):
        NAME = "tucker_test"

        def _transform_layer(self, layer):
            return Convolution2D(1)

    Kestrix.register_operator("tucker_test", First)
    assert debug_log(level=logging.WARNING) == []
    assert register(Second) is Second
    assert debug_log(level=logging.WARNING) == ["Overriding kestrix operator tucker_test"]
    assert registry["tucker_test"] is Second
    new_layers = Kestrix(BARE).execute(LayerOperation("tucker_test", Convolution2D(), {}))
    assert [layer.num_parameters for layer in new_layers] == [1]


def test_the_registry_is_one_dictionary_for_every_kestrix(registry):
    class Sub(Kestrix):
        pass

    Sub.register_operator("via_subclass", Shrink)
    assert Kestrix.OPERATORS is Sub.OPERATORS is Kestrix(BARE).OPERATORS
    assert registry["via_subclass"] is Shrink


@pytest.mark.parametrize("name", ["nope", None])
def test_an_unregistered_name_fails_before_the_layer_is_touched(registry, name):
    layer = Convolution2D()
    op = LayerOperation(name, layer, {})
    for call in (Kestrix(BARE).execute, Kestrix(BARE).estimate_size):
        with pytest.raises(NotImplementedError, match=rf"^Unsupported kestrix operation: {name}$"):
            call(op)
    assert Shrink.built == []


def test_execute_builds_the_primitive_from_framework_and_params(registry):
    framework, layer = BareFramework(), Convolution2D(100)
    new_layers = Kestrix(framework).execute(shrink(layer, factor=0.25, dryrun=True))
    (primitive,) = Shrink.built
    assert primitive.framework is framework and primitive.dryrun is True and primitive.factor == 0.25
    assert [new.num_parameters for new in new_layers] == [25]
    assert Kestrix(framework).estimate_size(shrink(layer)) == 100  # the base estimate: the layer's size
    with pytest.raises(TypeError):
        Kestrix(framework).execute(shrink(layer, no_such_param=1))


class Engine(Kestrix):
    pass


# Taken as it was, a name or None surfaced at the first operation: as a model file's fault when one was replayed.
@pytest.mark.parametrize("cls, framework, said", [
    (Kestrix, None, "Kestrix() argument 'framework' is None: expected the adaptor of the model's framework, an "
                    "instance of tarvelo.framework.Framework such as tarvelo_torch.TorchFramework()"),
    (Kestrix, "torch", "Kestrix() argument 'framework' is a str: expected the adaptor of the model's framework"),
    (Engine, BareFramework, "Engine() argument 'framework' is the class BareFramework: build it first "
                            "(BareFramework())"),
], ids=["none", "a-name", "the-class"])
def test_an_engine_refuses_a_framework_that_is_no_adaptor(cls, framework, said):
    with pytest.raises(TypeError) as info:
        cls(framework)
    assert str(info.value).startswith(said)


@pytest.mark.parametrize("params", [None, [("factor", 0.5)]])
def test_params_that_are_no_mapping_fail_as_the_call_statement_does(registry, params):
    message = rf"Shrink\(\) argument after \*\* must be a mapping, not {type(params).__name__}$"
    with pytest.raises(TypeError, match=message):
        Kestrix(BARE).execute(LayerOperation("shrink", Convolution2D(), params))
    assert Shrink.built == []


def test_side_effect_without_a_model_is_refused(registry):
    op = shrink(Convolution2D(), code=0)
    with pytest.raises(TypeError) as info:
        Kestrix(BARE).execute(op, trainer=RecordingTrainer())
    assert str(info.value) == (
        f"Operator {op} failed. It returned a PrimitiveModelSideEffect but kestrix was not given a model to "
        "resolve the side-effect."
    )
    assert str(info.value).startswith("Operator (Convolution2D, shrink, {'code': 0}) failed.")
    assert Shrink.built[0].mutations == []


@pytest.mark.parametrize("code", [1, True, "error", [0]])
def test_a_true_error_code_cancels_the_operation(registry, debug_log, code):
    model, trainer = FakeModel(), RecordingTrainer()
    op = shrink(Convolution2D(), code=code)
    assert Kestrix(BARE).execute(op, model=model, trainer=trainer) is None
    assert Shrink.built[0].resolved_with is model
    assert Shrink.built[0].mutations == []
    assert debug_log() == [f"Side-effect returned a positive error code, operator {op} is cancelled"]


@pytest.mark.parametrize("code", [0, False, None, []])
def test_a_false_error_code_lets_the_operation_go_on(registry, debug_log, code):
    model, trainer = FakeModel(), RecordingTrainer()
    new_layers = Kestrix(BARE).execute(shrink(Convolution2D(8), code=code), model=model, trainer=trainer)
    assert [layer.num_parameters for layer in new_layers] == [4]
    assert Shrink.built[0].mutations == [(trainer, new_layers)]
    assert debug_log() == []


def test_mutate_trainer_only_with_a_trainer_and_also_without_new_layers(registry):
    kestrix, trainer = Kestrix(BARE), RecordingTrainer()
    assert kestrix.execute(shrink(Convolution2D(), refuse=True), trainer=trainer) is None
    assert kestrix.execute(shrink(Convolution2D())) is not None
    assert [p.mutations for p in Shrink.built] == [[(trainer, None)], []]


class Recorder(Primitive):
    """Records how the registry built it and what it was applied to."""

    calls = []

    def __init__(self, framework, **params):
        super().__init__(framework, params.pop("dryrun", False))
        self.params = params

    def _transform_layer(self, layer):
        Recorder.calls.append((type(self).NAME, self.params, layer))
        return layer


def _recorders(registry):
    Recorder.calls.clear()
    for name in ("tucker", "cp", "svd", "slicing", "abscale", "identity", "lsq", "l2cprune"):
        registry[name] = type(name.title(), (Recorder,), {"NAME": name})


@pytest.mark.parametrize(
    "call, name, params",
    [
        (lambda k, l: k.tucker(l, 8), "tucker", {"rank": 8, "init_method": "svd"}),
        (
            lambda k, l: k.tucker(l, (4, 8), "random", strictly_size_decreasing=False),
            "tucker",
            {"strictly_size_decreasing": False, "rank": (4, 8), "init_method": "random"},
        ),
        (lambda k, l: k.cp(l, 3, init_method="random"), "cp", {"rank": 3, "init_method": "random"}),
        (lambda k, l: k.svd_linear(l, 2, dryrun=True), "svd", {"rank": 2}),
        (lambda k, l: k.tensor_slicing(l, (1, 2)), "slicing", {"rank": (1, 2)}),
        (lambda k, l: k.abscale(l, 0.5, beta=1), "abscale", {"beta": 1, "alpha": 0.5}),
        (lambda k, l: k.identity(l), "identity", {}),
        (lambda k, l: k.lsq(l, wbits=8, abits=8), "lsq", {"wbits": 8, "abits": 8}),
    ],
)
def test_named_shortcuts_run_one_operation(registry, call, name, params):
    _recorders(registry)
    layer = Convolution2D()
    assert call(Kestrix(BARE), layer) == [layer]
    assert Recorder.calls == [(name, params, layer)]


def test_l2_pruning_shortcut_hands_its_model_to_the_side_effect(registry):
    _recorders(registry)
    seen = {}

    class Pruner(Recorder):
        NAME = "l2cprune"

        def _transform_layer(self, layer):
            return layer, Effect(self)

    class Effect(PrimitiveModelSideEffect):
        def resolve(self, model):
            seen["model"], seen["params"] = model, self.primitive.params
            return 0

    registry["l2cprune"] = Pruner
    model, layer = FakeModel(), Convolution2D()
    assert Kestrix(BARE).l2_pruning(layer, 0.5, model, multiple_of=2) == [layer]
    assert seen == {"model": model, "params": {"multiple_of": 2, "ratio": 0.5}}


def test_make_operator_builds_without_looking_the_name_up():
    params = {"ratio": 0.1}
    op = Kestrix.make_operator("not registered", "layer", params)
    assert (op.name, op.layer, op.params) == ("not registered", "layer", params) and op.params is params


def test_register_quantization_operator_registers_on_both_sides(registry, debug_log):
    from tarvelo_torch.framework import TorchFramework

    class Framework(TorchFramework):  # the real adaptor, recording what it is asked to register
        def __init__(self, fail=False):
            super().__init__()
            self.registered, self.fail = [], fail

        def register_quantization_method(self, cls):
            if self.fail:
                raise RuntimeError("framework refused")
            self.registered.append(cls)

    class Quant(Primitive):
        NAME = "quant_test"

    framework = Framework()
    decorate = register_quantization_operator(framework)
    assert decorate(Quant) is Quant and register_quantization_operator(framework)(Quant) is Quant
    assert framework.registered == [Quant, Quant] and registry["quant_test"] is Quant
    assert debug_log(level=logging.WARNING) == ["Overriding kestrix operator quant_test"]

    class Other(Primitive):
        NAME = "quant_other"

    with pytest.raises(RuntimeError, match="framework refused"):
        register_quantization_operator(Framework(fail=True))(Other)
    assert "quant_other" not in registry


# ---------------------------------------------------------------- executor


class SpyRetune(StandardRetune):
    """Fine-tunes after every operation and records the round."""

    def __init__(self, trainer):
        super().__init__(trainer)
        self.rounds = []

    def _set_operations(self, operations):
        self.rounds.append(operations)
        super()._set_operations(operations)


def test_executor_runs_the_list_and_writes_none_where_an_operator_refused(registry, debug_log):
    layers = [Convolution2D(100), Convolution2D(80), Convolution2D(60), Convolution2D(40)]
    model = FakeModel(layers)
    ops = [None, shrink(layers[1]), shrink(layers[2], refuse=True), LayerOperation(None, layers[3], {})]
    live = ops
    assert KestrixExecutor(Kestrix(BARE)).execute(model, ops) is model
    assert ops is live and ops[0] is None and ops[2] is None and ops[3].name is None
    assert [layer.num_parameters for layer in model.layers] == [100, 40, 60, 40]
    assert debug_log() == [
        "Skipping 1/4 operators",
        "Applying 2/4 operators",
        "Updating model",
        "Applying 3/4 operators",
        "Operator (Convolution2D, shrink, {'refuse': True}) returned None, no update",
        "Skipping 4/4 operators",
    ]
    assert [entry[0] for entry in model.log] == ["replace"]  # no policy: nothing absorbed


def test_executor_on_an_empty_list_still_opens_and_closes_the_round(registry, debug_log):
    retune, model = SpyRetune(RecordingTrainer()), FakeModel()
    assert KestrixExecutor(Kestrix(BARE)).execute(model, [], retune) is model
    assert retune.rounds == [[]] and retune._operations is None
    assert debug_log() == [] and Shrink.built == []


def test_executor_continues_with_the_model_absorb_native_returns(registry):
    layers = [Convolution2D(100), Convolution2D(50)]
    model, trainer = FakeModel(layers), RecordingTrainer()
    ops = [shrink(layers[0]), shrink(layers[1])]
    retune = SpyRetune(trainer)
    result = KestrixExecutor(Kestrix(BARE)).execute(model, ops, retune=retune)
    first, second = trainer.calls
    assert first["model"] is model and first["validation"] is False
    assert second["model"] is not model  # the successor absorb_native gave back
    assert result is not model and result is not second["model"]
    assert [entry[0] for entry in model.log] == ["replace", "absorb", "replace", "absorb"]
    assert [p.mutations[0][0] for p in Shrink.built] == [trainer, trainer]
    assert retune.rounds == [ops] and retune._operations is None


def test_executor_restores_a_trainer_rebound_during_an_operation(registry):
    class Rebinding(StandardRetune):
        def fine_tune(self, model, layer_operation, new_layers):
            self.trainer = RecordingTrainer()
            return None

    trainer = RecordingTrainer()
    retune, layer = Rebinding(trainer), Convolution2D()
    KestrixExecutor(Kestrix(BARE)).execute(FakeModel([layer]), [shrink(layer)], retune)
    assert retune.trainer is trainer


def test_second_run_skips_what_the_first_refused(registry, debug_log):
    layer = Convolution2D()
    ops = [shrink(layer, refuse=True)]
    executor = KestrixExecutor(Kestrix(BARE))
    executor.execute(FakeModel([layer]), ops)
    executor.execute(FakeModel([layer]), ops)
    assert ops == [None] and debug_log()[-1] == "Skipping 1/1 operators"


def test_executor_error_keeps_earlier_work_and_leaves_the_round_open(registry):
    layers = [Convolution2D(100), Convolution2D(50)]
    model = FakeModel(layers)
    ops = [shrink(layers[0]), LayerOperation("unregistered", layers[1], {})]
    retune = SpyRetune(RecordingTrainer())
    with pytest.raises(NotImplementedError, match="unregistered"):
        KestrixExecutor(Kestrix(BARE)).execute(model, ops, retune)
    assert model.layers[0].num_parameters == 50 and model.layers[1] is layers[1]
    assert retune._operations is ops


# ---------------------------------------------------------------- applicator and generator


@pytest.fixture
def getters(monkeypatch):
    """Layer getters as the applicator sees them: a class to test against and its factory."""

    class LayersGetter:
        made = []

        def __init__(self, pattern=None):
            self.pattern = pattern

        @staticmethod
        def factory(pattern=None, forward_pass=None):
            LayersGetter.made.append((pattern, forward_pass))
            return LayersGetter(pattern)

        def get_from_model(self, model):
            return list(model.layers)

    module = types.ModuleType("tarvelo.core.gatherum")
    module.LayersGetter = LayersGetter
    monkeypatch.setitem(sys.modules, "tarvelo.core.gatherum", module)
    return LayersGetter


class ShrinkGenerator(KestrixGenerator):
    def generate_operations(self, layers):
        return [shrink(layer, dryrun="from factory") for layer in layers[:-1]] + [
            LayerOperation(None, layers[-1], {})
        ]


class ShrinkApplicator(KestrixApplicator):
    def __init__(self, kestrix, layer_getter=None, retune=None, dryrun=False):
        super().__init__(kestrix, layer_getter=layer_getter, retune=retune, dryrun=dryrun)
        self.logged = []

    def build_generator(self):
        return ShrinkGenerator(self.layer_getter)

    def _log_operations(self, operations):
        self.logged.append([dict(op.params) for op in operations])


def test_applicator_takes_a_getter_as_is_and_a_pattern_through_the_factory(getters):
    getter = getters("given")
    assert ShrinkApplicator(Kestrix(BARE), layer_getter=getter).layer_getter is getter
    assert ShrinkApplicator(Kestrix(BARE)).layer_getter.pattern is None
    assert ShrinkApplicator(Kestrix(BARE), layer_getter="g_il").layer_getter.pattern == "g_il"
    assert getters.made == [(None, None), ("g_il", None)]
    applicator = ShrinkApplicator(Kestrix(BARE))
    assert (applicator.retune, applicator.dryrun) == (None, False)
    with pytest.raises(TypeError):
        KestrixApplicator(Kestrix(BARE), unknown=1)


@pytest.mark.parametrize("dryrun", [True, False, 0])
def test_apply_writes_dryrun_into_every_operation_then_executes(registry, getters, dryrun):
    layers = [Convolution2D(100), Convolution2D(60), Convolution2D(40)]
    model = FakeModel(layers)
    applicator = ShrinkApplicator(Kestrix(BARE), dryrun=dryrun)
    assert applicator.apply(model, verbose=True) is model
    assert applicator.logged == [[{"dryrun": dryrun}] * 3]
    assert [p.dryrun for p in Shrink.built] == [dryrun, dryrun]
    assert [layer.num_parameters for layer in model.layers] == [50, 30, 40]


def test_apply_logs_operations_only_when_verbose(registry, getters, debug_log):
    model = FakeModel([Convolution2D(), Convolution2D()])

    class Plain(KestrixApplicator):
        def build_generator(self):
            return ShrinkGenerator(self.layer_getter)

    applicator = ShrinkApplicator(Kestrix(BARE))
    applicator.apply(model)
    assert applicator.logged == []
    assert len(debug_log()) == 3  # the executor's own lines only
    Plain(Kestrix(BARE)).apply(model, verbose=1)
    summary, first_step = debug_log()[3:5]
    operations = "[(Convolution2D, shrink, {'dryrun': False}), (Convolution2D, None, {'dryrun': False})]"
    assert summary == f"{Plain}: {operations}"
    assert first_step == "Applying 1/2 operators"


def test_apply_with_an_empty_list_and_with_a_retune(registry, getters):
    class Empty(KestrixGenerator):
        def generate_operations(self, layers):
            return []

    class EmptyApplicator(ShrinkApplicator):
        def build_generator(self):
            return Empty(self.layer_getter)

    model = FakeModel([Convolution2D()])
    applicator = EmptyApplicator(Kestrix(BARE))
    assert applicator.apply(model, verbose=True) is model and applicator.logged == [[]]

    trainer = RecordingTrainer()
    applicator = ShrinkApplicator(Kestrix(BARE), retune=SpyRetune(trainer))
    result = applicator.apply(FakeModel([Convolution2D(), Convolution2D()]))
    assert len(trainer.calls) == 1 and isinstance(result, FakeModel)


def test_a_none_entry_from_the_generator_fails_before_anything_runs(registry, getters):
    class Holey(KestrixGenerator):
        def generate_operations(self, layers):
            return [shrink(layers[0]), None]

    class HoleyApplicator(ShrinkApplicator):
        def build_generator(self):
            return Holey(self.layer_getter)

    model = FakeModel([Convolution2D(100)])
    with pytest.raises(AttributeError):
        HoleyApplicator(Kestrix(BARE), dryrun=True).apply(model)
    assert model.layers[0].num_parameters == 100 and Shrink.built == []


def test_get_op_params_and_method_names():
    params = {"rank": (4, 8)}
    ops = [LayerOperation("tucker", None, params), None, LayerOperation(None, None, {"rank": 1})]
    get = KestrixApplicator.get_op_params
    assert get(ops, "name") == ["tucker", None, None]
    assert get(ops, "rank") == [(4, 8), None, None]
    assert get(ops, "params")[0] is params
    with pytest.raises(KeyError):
        get(ops, "ratio")

    class Renaming(ShrinkApplicator):
        @staticmethod
        def get_op_params(operations, param):
            return [f"{param}!" for _ in operations]

    assert Renaming.get_methods_names(object.__new__(Renaming), ops) == ["name!"] * 3


def test_generator_assigns_the_getter_through_a_property_setter():
    class Ignoring(ShrinkGenerator):
        received = []

        @property
        def layer_getter(self):
            return "fixed"

        @layer_getter.setter
        def layer_getter(self, value):
            Ignoring.received.append(value)

    assert Ignoring("given").layer_getter == "fixed" and Ignoring.received == ["given"]
    for cls in (KestrixApplicator, KestrixGenerator):
        with pytest.raises(TypeError, match="abstract"):
            cls(None)


def test_cooperative_subclass_chain_from_another_module(registry, getters):
    """Transformations derive from the applicator across modules, with cooperative __init__."""

    class Pivots:
        def __init__(self, *args, a=0, b=0, **kwargs):
            super().__init__(*args, **kwargs)
            self.a, self.b = a, b

    class ABApplicator(Pivots, KestrixApplicator):
        def __init__(self, kestrix, a, b, **kwargs):
            super().__init__(kestrix, a=a, b=b, **kwargs)

        def build_generator(self):
            return ShrinkGenerator(self.layer_getter)

    class Pruner(ABApplicator):
        def __init__(self, kestrix, ratio, **kwargs):
            super().__init__(kestrix, 1, 2, dryrun=True, **kwargs)
            self.ratio = ratio

    pruner = Pruner(Kestrix(BARE), 0.3, retune=NoneRetune())
    assert (pruner.a, pruner.b, pruner.ratio, pruner.dryrun) == (1, 2, 0.3, True)
    assert isinstance(pruner.retune, Retune) and isinstance(pruner.layer_getter, getters)
    model = FakeModel([Convolution2D(10), Convolution2D(10)])
    assert pruner.apply(model).layers[0].num_parameters == 5
    assert kx.KestrixApplicator.__module__ == "tarvelo.core.kestrix.kestrix"
