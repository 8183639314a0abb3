"""The layer kinds, the quantization stub and the training interfaces of tarvelo.framework.tessel,
exercised through small adaptor classes written here the way a framework adaptor writes them."""
import abc
import copy
import pickle
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest

import tarvelo.framework.tessel as t
from brenholt.profiler.utils import Device

MODULE = "tarvelo.framework.tessel"


# ---------------------------------------------------------------- adaptor classes for the tests
CONV_MAP = {
    "in_channels": "nc_in", "out_channels": "nc_out", "kernel_size": "nc_kernel", "stride": "nc_stride",
    "padding": "nc_pad", "dilation": "nc_dilate", "groups": "nc_groups", "use_bias": "nc_bias",
}


class WeightsMixin:
    """Hand-written members of a weighted adaptor class, over a SimpleNamespace native layer."""

    @property
    def weights(self):
        return self.native_layer.w

    @weights.setter
    def weights(self, value):
        self.native_layer.w = value

    @property
    def bias(self):
        return getattr(self.native_layer, "b", None)

    @bias.setter
    def bias(self, value):
        self.native_layer.b = value

    def to_cpu(self):
        return self


@t.define_abstract_properties
class ExampleConv2D(WeightsMixin, t.Convolution2D):
    native_layer_cls = SimpleNamespace
    native_map = CONV_MAP

    def norm(self, n):
        return np.linalg.norm(self.weights.reshape(self.weights.shape[0], -1), ord=n, axis=1)


@t.define_abstract_properties
class ExampleBatchNorm2D(WeightsMixin, t.BatchNorm2D):
    native_layer_cls = SimpleNamespace
    native_map = {"dimensions": "num_features", "eps": "eps", "running_var": "rv", "running_mean": "rm"}


@t.define_abstract_properties
class ExampleLinear(WeightsMixin, t.Linear):
    native_layer_cls = SimpleNamespace
    native_map = {"in_dimensions": "fin", "out_dimensions": "fout", "use_bias": "with_bias"}

    def norm(self, n):
        return np.linalg.norm(self.weights, ord=n, axis=1)


def conv(**values):
    native = dict(nc_in=3, nc_out=4, nc_kernel=(3, 3), nc_stride=(1, 1), nc_pad=(1, 1), nc_dilate=(1, 1),
                  nc_groups=1, w=np.zeros((4, 3, 3, 3)))
    native.update(values)
    return ExampleConv2D(SimpleNamespace(**native))


class Stub(t.QuantizationStub):
    def __init__(self, layer, name=None, description=None):
        super().__init__(layer, name)
        self.description = description
        self.prepared = 0

    def prepare_for_export(self):
        self.prepared += 1
        return "ignored"

    weights_nbits = 8
    activations_nbits = 8

    def zorv_format(self):
        return self.description


def quantized_as(cls, answer):
    """A subclass of `cls` whose __quantized__ gives `answer`."""
    return type(cls.__name__, (cls,), {"__quantized__": lambda self: answer})


# ---------------------------------------------------------------- class tree
TREE = [
    ("TESSEL", abc.ABC, None), ("LoopOptimizer", abc.ABC, None), ("NativeOptimizerFactory", abc.ABC, None),
    ("NativeSchedulerFactory", abc.ABC, None), ("BaseLayer", abc.ABC, None), ("SimpleLayer", t.BaseLayer, None),
    ("UnknownLayer", t.BaseLayer, None), ("GraphLayer", t.UnknownLayer, None),
    ("IdentityLayer", t.SimpleLayer, None), ("BaseWeightsBiasLayer", t.SimpleLayer, None),
    ("BaseConvolution", t.BaseWeightsBiasLayer, 0), ("BaseForwardConvolution", t.BaseConvolution, 0),
    ("Convolution1D", t.BaseForwardConvolution, 1), ("Convolution2D", t.BaseForwardConvolution, 2),
    ("Convolution3D", t.BaseForwardConvolution, 3), ("BaseTransposedConvolution", t.BaseConvolution, 0),
    ("ConvolutionTranspose1D", t.BaseTransposedConvolution, 1),
    ("ConvolutionTranspose2D", t.BaseTransposedConvolution, 2),
    ("ConvolutionTranspose3D", t.BaseTransposedConvolution, 3), ("BaseBatchNorm", t.BaseWeightsBiasLayer, 0),
    ("BatchNorm1D", t.BaseBatchNorm, 1), ("BatchNorm2D", t.BaseBatchNorm, 2), ("BatchNorm3D", t.BaseBatchNorm, 3),
    ("Linear", t.BaseWeightsBiasLayer, None), ("QuantizationStub", abc.ABC, None),
]


def test_the_class_tree_lists_every_class_of_the_module():
    # its own classes, not those its import table binds as globals
    classes = {name for name, value in vars(t).items() if isinstance(value, type) and value.__module__ == t.__name__}
    assert classes == {name for name, _, _ in TREE}


@pytest.mark.parametrize("name,base,dim", TREE)
def test_class_tree(name, base, dim):
    cls = getattr(t, name)
    assert cls.__bases__ == (base,)
    assert type(cls) is abc.ABCMeta
    assert (cls.__module__, cls.__qualname__) == (MODULE, name)
    if dim is None:
        assert not hasattr(cls, "DIM")
    else:
        assert cls.DIM == dim


ABSTRACT = {
    "TESSEL": {"__init__", "native_optimizer_factory_from_dict", "native_scheduler_factory_from_dict",
               "loop_optimizer_cls", "loop_scheduler_cls"},
    "LoopOptimizer": {"optimize_step", "dump_native_info", "load_native_info"},
    "NativeOptimizerFactory": {"make"},
    "NativeSchedulerFactory": {"make"},
    "QuantizationStub": {"prepare_for_export", "weights_nbits", "activations_nbits", "zorv_format"},
    "BaseWeightsBiasLayer": {"to_cpu", "weights", "bias", "norm"},
    "Convolution2D": {"to_cpu", "weights", "bias", "norm", "in_channels", "out_channels", "kernel_size",
                      "stride", "padding", "dilation", "groups"},
    "ConvolutionTranspose3D": {"to_cpu", "weights", "bias", "norm", "in_channels", "out_channels",
                               "kernel_size", "stride", "padding", "dilation", "groups"},
    "BatchNorm1D": {"to_cpu", "weights", "bias", "dimensions", "running_var", "running_mean", "eps"},
    "Linear": {"to_cpu", "weights", "bias", "norm", "in_dimensions", "out_dimensions"},
    "BaseLayer": set(), "SimpleLayer": set(), "UnknownLayer": set(), "GraphLayer": set(), "IdentityLayer": set(),
}


@pytest.mark.parametrize("name", ABSTRACT)
def test_abstract_members_refuse_instantiation(name):
    cls = getattr(t, name)
    assert cls.__abstractmethods__ == frozenset(ABSTRACT[name])
    args = () if name.endswith("Factory") else (None,)
    if ABSTRACT[name]:
        with pytest.raises(TypeError, match="abstract"):
            cls(*args)
    else:
        cls(*args)


def test_abstract_bodies_do_nothing():
    layer, seen = conv(), 0
    for kind in (t.BaseWeightsBiasLayer, t.BaseConvolution, t.BaseBatchNorm, t.Linear, t.TESSEL,
                 t.QuantizationStub):
        for member in vars(kind).values():
            if isinstance(member, property) and getattr(member.fget, "__isabstractmethod__", False):
                seen += 1
                assert member.fget(layer) is None
                if member.fset is not None:
                    assert member.fset.__isabstractmethod__ and member.fset(layer, value=5) is None
    assert seen == 2 + 7 + 4 + 2 + 2 + 2
    assert t.BaseWeightsBiasLayer.to_cpu(layer) is None and t.BaseWeightsBiasLayer.norm(layer, n=2) is None


# ---------------------------------------------------------------- BaseLayer
def test_base_layer_construction():
    native = object()
    a, b = t.BaseLayer(native), t.BaseLayer(native_layer=native)
    assert a.native_layer is native and a.model is None and a.meta == {}
    assert a.meta is not b.meta
    view1, view2 = a.flat_view(), a.flat_view()
    assert view1 == [a] and view1 is not view2
    assert a.__quantized__() is None and a.zorv_format() is NotImplemented
    with pytest.raises(TypeError):
        t.BaseLayer()


@pytest.mark.parametrize("cls", [t.BaseLayer, t.UnknownLayer, t.GraphLayer, t.SimpleLayer, t.IdentityLayer,
                                 t.Convolution2D, t.Linear])
@pytest.mark.parametrize("args,kwargs", [((), {}), ((1, 2), {"x": 3})])
def test_build_without_native_construction(cls, args, kwargs):
    if issubclass(cls, t.SimpleLayer):
        args = ()  # keywords only there
    with pytest.raises(TypeError) as err:
        cls.build(*args, **kwargs)
    assert str(err.value) == f"Layer type <{cls!r}> does not know how to construct a corresponding native layer"


def test_build_protocol_uses_the_class_hooks():
    class Made(t.BaseLayer):
        @classmethod
        def _build_native(cls, *args, **kwargs):
            return ("native", args, kwargs)

        @classmethod
        def _build_init(cls, native_layer):
            layer = super()._build_init(native_layer)
            layer.built = True
            return layer

    layer = Made.build(1, 2, k=3)
    assert type(layer) is Made and layer.built and layer.meta == {} and layer.model is None
    assert layer.native_layer == ("native", (1, 2), {"k": 3})


def make_pair(cls=t.BaseLayer):
    me, other = cls("mine"), cls("theirs")
    me.meta.update(ref_size=16, native_parent="old", native_id=1)
    other.meta.update(native_parent="p", native_id=7, inheritance=2)
    return me, other


def test_absorb_native_takes_the_native_layer_and_two_keys():
    me, other = make_pair()
    meta = me.meta
    assert me.absorb_native(other) is me
    assert me.native_layer == "theirs" and me.meta is meta
    assert me.meta == {"ref_size": 16, "native_parent": "p", "native_id": 7}


class SubLayer(t.BaseLayer):
    pass


@pytest.mark.parametrize("mine,theirs", [(t.BaseLayer, SubLayer), (SubLayer, t.BaseLayer),
                                         (t.UnknownLayer, t.GraphLayer)])
def test_absorb_native_needs_the_exact_class(mine, theirs):
    me, other = mine("mine"), theirs("theirs")
    other.meta.update(native_parent="p", native_id=1)
    with pytest.raises(AssertionError) as err:
        me.absorb_native(other)
    assert str(err.value) == f"Cannot absorb native, layer {mine!r} should be of same type {theirs!r}"
    assert me.native_layer == "mine" and me.meta == {}


@pytest.mark.parametrize("missing", ["native_parent", "native_id"])
def test_absorb_native_with_a_missing_key_changes_nothing(missing):
    me, other = make_pair()
    del other.meta[missing]
    with pytest.raises(KeyError, match=missing):
        me.absorb_native(other)
    assert me.native_layer == "mine"
    assert me.meta == {"ref_size": 16, "native_parent": "old", "native_id": 1}


def test_unknown_layer_info_and_text_forms():
    layer = t.UnknownLayer([1, 2])
    assert layer.info is None and repr(layer) == "<UnknownLayer[[1, 2]]>"
    assert repr(t.GraphLayer("n", "add")) == "<GraphLayer['add']>"
    assert repr(t.UnknownLayer("n", info="")) == "<UnknownLayer['']>"
    assert repr(t.UnknownLayer("n", info=0)) == "<UnknownLayer[0]>"
    assert repr(t.BaseLayer(None)) == "<BaseLayer>"


def test_unknown_layer_absorbs_info_even_when_none():
    me, other = make_pair(t.UnknownLayer)
    me.info = "described"
    assert me.absorb_native(other) is me
    assert me.info is None and me.native_layer == "theirs"


@pytest.mark.parametrize("answer", [Stub(None), False, 0, "anything"])
def test_text_form_marks_any_non_none_answer(answer):
    assert repr(quantized_as(t.BaseLayer, answer)(None)) == "<QBaseLayer>"
    assert repr(quantized_as(ExampleConv2D, answer)(conv().native_layer)) == "<QExampleConv2D (4, 3, 3, 3)>"


def test_weighted_text_form_reads_weights_each_time():
    layer = conv()
    assert repr(layer) == "<ExampleConv2D (4, 3, 3, 3)>"
    layer.weights = np.zeros((8, 3, 1, 1))
    assert repr(layer) == "<ExampleConv2D (8, 3, 1, 1)>"
    layer.weights = None
    with pytest.raises(AttributeError):
        repr(layer)


# ---------------------------------------------------------------- native map
def test_build_maps_keywords_in_order():
    layer = ExampleConv2D.build(in_channels=3, out_channels=16, kernel_size=3, stride=1, padding=1, dilation=1,
                                groups=1, use_bias=True)
    assert type(layer) is ExampleConv2D and layer.meta == {} and layer.model is None
    assert list(vars(layer.native_layer).items()) == [
        ("nc_in", 3), ("nc_out", 16), ("nc_kernel", 3), ("nc_stride", 1), ("nc_pad", 1), ("nc_dilate", 1),
        ("nc_groups", 1), ("nc_bias", True)]
    assert layer.in_channels == 3
    layer.out_channels = 8
    assert layer.native_layer.nc_out == 8 and layer.native_layer.nc_in == 3


@pytest.mark.parametrize("name,value,error,message", [
    ("in_channels", "4", TypeError, "in_channels must be an int, got str '4'"),
    ("groups", 0, ValueError, "groups must be a positive int, got 0"),
    ("stride", (1, 0), ValueError, r"stride entries must be positive, got \(1, 0\)"),
    ("padding", -1, ValueError, "padding entries must be >= 0, got -1"),
    ("use_bias", "yes", TypeError, "use_bias must be True or False, got str 'yes'"),
])
def test_settings_are_checked_by_the_kinds_for_any_framework(name, value, error, message):
    """No torch here: the fake native class would take anything."""
    good = dict(in_channels=3, out_channels=16, kernel_size=3, stride=1, padding=1, dilation=1, groups=1,
                use_bias=True)
    with pytest.raises(error, match=message):
        ExampleConv2D.build(**dict(good, **{name: value}))
    layer = ExampleConv2D.build(**good)
    if name != "use_bias":  # a build-only keyword
        with pytest.raises(error, match=message):
            setattr(layer, name, value)
    assert vars(layer.native_layer) == vars(ExampleConv2D.build(**good).native_layer)


def test_build_later_keyword_wins_on_a_shared_name():
    class Twice(t.IdentityLayer):
        native_layer_cls = SimpleNamespace
        native_map = {"a": "same", "b": "same"}

    assert Twice.build(a=1, b=2).native_layer == SimpleNamespace(same=2)
    assert Twice.build(b=2, a=1).native_layer == SimpleNamespace(same=1)


@pytest.mark.parametrize("kwargs,unknown", [({"in_channels": 3, "colour": "red"}, {"colour"}),
                                            ({"colour": 1, "in_channels": 3, "size": 2}, {"colour", "size"})])
def test_build_refuses_unknown_keywords(kwargs, unknown, monkeypatch):
    calls = []
    monkeypatch.setattr(ExampleConv2D, "native_layer_cls", lambda **kw: calls.append(kw))
    with pytest.raises(TypeError) as err:
        ExampleConv2D.build(**kwargs)
    assert str(err.value) == f"Unknown params given at construction of <{ExampleConv2D!r}>: {unknown!r}"
    assert calls == []


def test_build_is_keyword_only():
    for method in (ExampleConv2D.build, ExampleConv2D._build_native):
        with pytest.raises(TypeError):
            method(3)


def test_identity_kind_builds_with_no_keyword():
    class Identity(t.IdentityLayer):
        native_layer_cls = list
        native_map = {}

    layer = Identity.build()
    assert type(layer) is Identity and layer.native_layer == []


def test_native_layer_cls_is_tested_before_native_map():
    class Meta(abc.ABCMeta):
        @property
        def native_map(cls):
            raise AssertionError("native_map must not be read")

    class NoNative(t.SimpleLayer, metaclass=Meta):
        pass

    with pytest.raises(TypeError, match="does not know how to construct"):
        NoNative.build(a=1)


def test_native_layer_cls_failures_propagate():
    class Strict(t.IdentityLayer):
        native_layer_cls = staticmethod(lambda: None)
        native_map = {"a": "a"}

    with pytest.raises(TypeError, match="unexpected keyword"):
        Strict.build(a=1)


def test_decorator_writes_plain_accessors_and_clears_abstract_names():
    prop = vars(ExampleConv2D)["groups"]
    assert type(prop) is property and prop.fset is not None and prop.fdel is None
    assert "use_bias" not in vars(ExampleConv2D)  # concrete on the kind: no accessor
    assert ExampleConv2D.__abstractmethods__ == frozenset()
    layer = conv()
    with pytest.raises(AttributeError):
        del layer.groups


def test_decorator_is_idempotent_and_returns_the_class():
    before = dict(vars(ExampleLinear))
    assert t.define_abstract_properties(ExampleLinear) is ExampleLinear
    assert dict(vars(ExampleLinear)) == before


def test_decorator_leaves_a_class_without_map_unchanged():
    class Unmapped(t.Convolution2D):
        pass

    before = dict(vars(Unmapped))
    with pytest.raises(TypeError):
        t.define_abstract_properties(Unmapped)
    assert dict(vars(Unmapped)) == before and "groups" in Unmapped.__abstractmethods__


def test_unmapped_abstract_property_keeps_the_class_abstract():
    @t.define_abstract_properties
    class NoGroups(WeightsMixin, t.Convolution2D):
        native_layer_cls = SimpleNamespace
        native_map = {k: v for k, v in CONV_MAP.items() if k != "groups"}

        def norm(self, n):
            return None

    assert NoGroups.__abstractmethods__ == frozenset({"groups"})
    with pytest.raises(TypeError, match="groups"):
        NoGroups(None)
    with pytest.raises(TypeError, match="Unknown params"):
        NoGroups.build(groups=1)
    with pytest.raises(TypeError, match="abstract"):
        NoGroups.build(in_channels=1)


def test_accessors_follow_the_native_layer_the_map_and_the_hooks():
    me, other = conv(nc_in=3), conv(nc_in=5)
    other.meta.update(native_parent=None, native_id=0)
    me.absorb_native(other)
    assert me.in_channels == 5
    me.in_channels = 6
    assert other.native_layer.nc_in == 6

    class Renamed(ExampleConv2D):  # inherits the accessors, reads its own map
        native_map = dict(CONV_MAP, in_channels="nc_out")

        def _set_native_x(self, name, value):
            super()._set_native_x(name, int_to_tuple_for_test(value))

    assert t.define_abstract_properties(Renamed) is Renamed and "in_channels" not in vars(Renamed)
    layer = Renamed(SimpleNamespace(nc_in=1, nc_out=2))
    assert layer.in_channels == 2
    layer.stride = 2
    assert layer.native_layer.nc_stride == (2, 2)
    with pytest.raises(KeyError):
        layer._get_native_x("colour")
    with pytest.raises(AttributeError):
        layer.kernel_size


def int_to_tuple_for_test(value):
    return (value, value) if isinstance(value, int) else value


# ---------------------------------------------------------------- weighted kinds
@pytest.mark.parametrize("kernel,stride,padding,dilation,groups,expected", [
    ((1, 1), (1, 1), (0, 0), (1, 1), 1, True),
    ((1, 1), (1, 1), (0, 0), (2, 2), 4, True),
    ((1, 3), (1, 1), (0, 0), (1, 1), 1, False),
    ((1, 1), (2, 2), (0, 0), (1, 1), 1, False),
    ((1, 1), (1, 1), (1, 1), (1, 1), 1, False),
    (1, 1, 0, 1, 1, True),
    (3, 1, 0, 1, 1, False),
    ([1, 1], np.int64(1), 0, 1, 1, True),
])
def test_is_fully_pointwise(kernel, stride, padding, dilation, groups, expected):
    layer = conv(nc_kernel=kernel, nc_stride=stride, nc_pad=padding, nc_dilate=dilation, nc_groups=groups)
    assert layer.is_fully_pointwise() is expected


def test_is_fully_pointwise_reads_all_three_before_testing():
    layer = conv(nc_kernel=(3, 3))
    del layer.native_layer.nc_pad
    with pytest.raises(AttributeError, match="nc_pad"):
        layer.is_fully_pointwise()


@pytest.mark.parametrize("bias,expected", [(None, False), (np.zeros(4), True), (np.zeros(0), True)])
def test_use_bias_is_an_identity_test(bias, expected):
    layer = conv(b=bias)
    assert layer.use_bias is expected
    with pytest.raises(AttributeError):
        layer.use_bias = True


@pytest.mark.parametrize("n", [1, 2])
def test_batch_norm_has_no_norm(n):
    layer = ExampleBatchNorm2D(SimpleNamespace(num_features=4, w=np.ones(4)))
    with pytest.raises(RuntimeError, match="^'norm' has no meaning for batch normalization layer$"):
        layer.norm(n)
    with pytest.raises(TypeError):
        layer.norm()


def test_instance_tests_between_kinds():
    transposed = type("T2", (t.ConvolutionTranspose2D,), {})
    assert issubclass(transposed, t.BaseConvolution) and not issubclass(transposed, t.BaseForwardConvolution)
    assert not issubclass(t.Convolution1D, t.Convolution2D) and not issubclass(t.Linear, t.BaseConvolution)


def test_layers_survive_pickle_and_deepcopy():
    layer = conv(b=np.ones(4))
    layer.meta.update(native_id=3, ref_size=4)
    for clone in (pickle.loads(pickle.dumps(layer)), copy.deepcopy(layer)):
        assert type(clone) is ExampleConv2D and clone is not layer
        assert clone.meta == layer.meta and clone.in_channels == 3 and clone.bias.tolist() == [1] * 4
    graph = t.GraphLayer("n", info="add")
    clone = pickle.loads(pickle.dumps(graph))
    assert type(clone) is t.GraphLayer and vars(clone) == vars(graph)
    assert pickle.dumps(t.GraphLayer).find(b"tarvelo.framework.tessel") >= 0


# ---------------------------------------------------------------- quantization
def test_unquantized_convolution_description():
    layer = conv(nc_kernel=(3, 1))
    first, second = layer.zorv_format(), layer.zorv_format()
    assert list(first.items()) == [("layer_type", "SimpleNamespace"), ("in_channels", 3), ("out_channels", 4),
                                   ("kernels", (3, 1)), ("quant_a_bits", 32), ("quant_w_bits", 32),
                                   ("quant_type", None)]
    assert first is not second and first == second


def test_quantized_convolution_description_is_the_stubs():
    description = {"quant_type": "lsq", "bits": 4}
    layer = quantized_as(ExampleConv2D, Stub(None, description=description))(None)
    assert layer.zorv_format() is description


@pytest.mark.parametrize("description,error", [({"quant_type": None}, AssertionError),
                                               ({"quant_type": NotImplemented}, AssertionError),
                                               ({}, KeyError)])
def test_quantized_convolution_needs_a_quant_type(description, error):
    layer = quantized_as(ExampleConv2D, Stub(None, description=description))(None)
    with pytest.raises(error, match="quant_type"):
        layer.zorv_format()


@pytest.mark.parametrize("cls", [ExampleBatchNorm2D, ExampleLinear, t.IdentityLayer, t.GraphLayer])
def test_other_kinds_have_no_description(cls):
    stub = Stub(None)
    stub.zorv_format = lambda: pytest.fail("the stub must not be consulted")
    assert quantized_as(cls, stub)(None).zorv_format() is NotImplemented


def test_quantization_functions():
    plain = t.BaseLayer(None)
    assert t.isquantized(plain) is False
    for function in (t.get_quantization_stub, t.prepare_quantization_export):
        with pytest.raises(RuntimeError, match=r"^Layer <BaseLayer> is not quantized$"):
            function(plain)
        with pytest.raises(TypeError):
            function(layer=plain)
    falsy = quantized_as(t.BaseLayer, False)(None)
    assert t.isquantized(falsy) is True and t.get_quantization_stub(falsy) is False
    stub = Stub("layer")
    layer = quantized_as(t.BaseLayer, stub)(None)
    assert t.get_quantization_stub(layer) is stub
    assert t.prepare_quantization_export(layer) is None and stub.prepared == 1


def test_quantization_stub():
    class Partial(t.QuantizationStub):
        def prepare_for_export(self):
            return super().prepare_for_export()

        weights_nbits = activations_nbits = 4

    with pytest.raises(TypeError, match="zorv_format"):
        Partial(None)
    stub = Stub(conv())
    assert stub.name is None
    assert repr(stub) == "QStub[None](<ExampleConv2D (4, 3, 3, 3)>)"
    assert repr(Stub(layer="L", name="w4a8")) == "QStub[w4a8](L)"
    assert t.QuantizationStub.prepare_for_export(stub) is None and t.QuantizationStub.zorv_format(stub) is None
    assert t.QuantizationStub.weights_nbits.fget(stub) is None


def test_assertions_vanish_under_optimize():
    """With -O the quant_type check is skipped; the type test of absorb_native checks an argument
    and holds."""
    script = textwrap.dedent("""
        import tarvelo.framework.tessel as t
        class Sub(t.BaseLayer): pass
        me, other = t.BaseLayer(1), Sub(2)
        other.meta.update(native_parent=0, native_id=0)
        try:
            me.absorb_native(other)
        except AssertionError:
            print(me.native_layer)
        for description in ({"quant_type": None}, {}):
            stub = type("S", (), {"zorv_format": lambda self: description})()
            QConv = type("QConv", (t.Convolution2D,), {"__quantized__": lambda self: stub})
            QConv.__abstractmethods__ = frozenset()
            print(QConv(None).zorv_format() is description)
    """)
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["1", "True", "True"]


# ---------------------------------------------------------------- training interfaces
class FakeNativeOptimizer:
    pass


class ExampleOptimizer(t.LoopOptimizer):
    def __init__(self, native_optimizer, device=Device.CPU, momentum=0.9):
        super().__init__(native_optimizer, device)
        self.momentum = momentum

    def optimize_step(self, step):
        return super().optimize_step(step)

    def dump_native_info(self):
        return super().dump_native_info()

    def load_native_info(self, native_state):
        return super().load_native_info(native_state)


def test_loop_optimizer():
    native = FakeNativeOptimizer()
    opt = ExampleOptimizer(native)
    assert opt.device is Device.CPU and opt.native_optimizer is native
    assert ExampleOptimizer(native, device=Device.GPU).device is Device.GPU
    assert opt.optimize_step(1) is None and opt.dump_native_info() is None and opt.load_native_info({}) is opt
    assert opt.checkpoint_hash() == "FakeNativeOptimizer"
    assert ExampleOptimizer(FakeNativeOptimizer(), momentum=0).checkpoint_hash() == opt.checkpoint_hash()


def test_loop_optimizer_pickles_without_its_native_optimizer():
    opt = ExampleOptimizer(FakeNativeOptimizer(), Device.GPU, momentum=0.5)
    state = opt.__getstate__()
    assert state == {"device": Device.GPU, "momentum": 0.5} and "native_optimizer" in vars(opt)
    for clone in (pickle.loads(pickle.dumps(opt)), copy.deepcopy(opt)):
        assert type(clone) is ExampleOptimizer and vars(clone) == state
        with pytest.raises(AttributeError):
            clone.checkpoint_hash()
    with pytest.raises(KeyError, match="native_optimizer"):
        clone.__getstate__()


def test_tessel_and_factories_need_every_member():
    class Partial(t.TESSEL):
        def __init__(self, config):
            super().__init__(config)
            self.config = config

        def native_optimizer_factory_from_dict(self, param_dict):
            return param_dict

        def native_scheduler_factory_from_dict(self, param_dict):
            return param_dict

        @property
        def loop_optimizer_cls(self):
            return ExampleOptimizer

    with pytest.raises(TypeError, match="loop_scheduler_cls"):
        Partial({})
    complete = type("Complete", (Partial,), {"loop_scheduler_cls": property(lambda self: None)})
    assert complete({"a": 1}).config == {"a": 1} and complete({}).loop_optimizer_cls is ExampleOptimizer

    class Factory(t.NativeOptimizerFactory):
        def make(self, native_model):
            return super().make(native_model)

    assert Factory().make("model") is None
    with pytest.raises(TypeError, match="make"):
        t.NativeSchedulerFactory()
