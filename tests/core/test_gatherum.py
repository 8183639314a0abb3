"""Layer getters: conditions, the flat, quantized, primitive, fixed and graph getters, the pattern grammar."""
import copy
import pickle

import pytest
import torch
from torch import nn

import tarvelo.core.gatherum as gatherum
from tarvelo.core.gatherum import (DefaultFlatGetter, FixedGetter, GraphGetter, LayersGetter, PrimitiveGetter,
                                   QuantizedGetter, base_condition, chain_conditions)
from tarvelo.framework.model import LayerGroup
from tarvelo.texceptions import GraphParsingError
from tarvelo_torch import TorchForwardPass, TorchModel
from tarvelo_torch import layers as L


def conv(cin=4, cout=4, k=3, groups=1, transposed=False):
    cls, native = (L.ConvolutionTranspose2D, nn.ConvTranspose2d) if transposed else (L.Convolution2D, nn.Conv2d)
    return cls(native(cin, cout, k, groups=groups))


class QLinear(L.Linear):
    def __quantized__(self):
        return "stub"


class QConv(L.Convolution2D):
    def __quantized__(self):
        return "stub"


class QBatchNorm(L.BatchNorm2D):
    def __quantized__(self):
        return "stub"


class FakeModel:
    def __init__(self, flat=(), root=None):
        self._flat, self.layer_group = list(flat), root

    def flat_view(self):
        return list(self._flat)


A, B, LIN = conv(k=3), conv(k=1), L.Linear(nn.Linear(4, 2))
LIN2 = L.Linear(nn.Linear(2, 2))
GROUPED, DEPTHWISE, TRANSPOSED = conv(groups=2), conv(groups=4), conv(transposed=True)
BN, IDENTITY = L.BatchNorm2D(nn.BatchNorm2d(4)), L.IdentityLayer(nn.Identity())
K13 = L.Convolution2D(nn.Conv2d(4, 4, (1, 3)))


# ---------------------------------------------------------------- conditions
@pytest.mark.parametrize("flags,accepted,rejected", [
    ({}, [LIN, A, B, TRANSPOSED], [GROUPED, DEPTHWISE, BN, IDENTITY]),
    ({"include_pointwise": False}, [A, K13], [B]),
    ({"include_groups": True, "include_pointwise": 0}, [GROUPED, A], [B]),
    ({"include_linear": False}, [A], [LIN]),
])
def test_base_condition(flags, accepted, rejected):
    cond = base_condition(**flags)
    assert [cond(layer) for layer in accepted] == [True] * len(accepted)
    assert [cond(layer) for layer in rejected] == [False] * len(rejected)


def test_base_condition_returns_exact_booleans_and_positional_flags():
    cond = base_condition(1, 0, 0)
    assert cond(LIN) is True and cond(GROUPED) is False and cond(B) is False


def test_chain_conditions_short_circuit_and_empty():
    calls = []

    def no(layer):
        calls.append("no")
        return 0

    def yes(layer):
        calls.append("yes")
        return "y"

    assert chain_conditions([no, yes])(A) is False and calls == ["no"]
    calls.clear()
    assert chain_conditions([no, yes], and_chain=False)(A) is True and calls == ["no", "yes"]
    assert chain_conditions([])(A) is True and chain_conditions((), False)(A) is False
    conditions = [no]
    chained = chain_conditions(conditions, False)
    conditions.append(yes)  # the predicate reads its collection at every call
    assert chained(A) is True


# ---------------------------------------------------------------- flat, quantized, primitive, fixed
@pytest.mark.parametrize("kwargs,flat,expected", [
    ({}, [A, B, LIN], [A, B]),
    ({"include_linear": True}, [A, B, LIN], [A, B]),
    ({"include_linear": True, "include_last_linear": True}, [A, B, LIN], [A, B, LIN]),
    ({"include_linear": True, "include_last_linear": True, "remove_first": True}, [A, B, LIN], [B, LIN]),
    ({"include_pointwise": False}, [A, B, LIN], [A]),
    ({"include_linear": True}, [LIN, LIN2], [LIN]),
    ({"include_linear": True, "remove_first": True}, [LIN], []),
    ({"include_linear": True, "remove_first": True}, [], []),
])
def test_default_flat_getter(kwargs, flat, expected):
    getter = DefaultFlatGetter(**kwargs)
    model = FakeModel(flat)
    assert getter.get_from_model(model) == expected
    assert getter.get_native_from_model(model) == [layer.native_layer for layer in expected]


def test_flat_getter_reads_its_flags_at_every_call():
    getter = DefaultFlatGetter(include_linear=True)
    getter.include_last_linear = True
    assert getter.get_from_model(FakeModel([A, LIN])) == [A, LIN]


QL, QC, QB = QLinear(nn.Linear(4, 2)), QConv(nn.Conv2d(4, 4, 3)), QBatchNorm(nn.BatchNorm2d(4))


@pytest.mark.parametrize("kwargs,expected", [
    ({}, [QL, QC]),
    ({"include_linear": False}, [QC]),
    ({"include_convolution": False}, [QL]),
    ({"include_linear": False, "include_convolution": False}, []),
])
def test_quantized_getter(kwargs, expected):
    assert QuantizedGetter(**kwargs).get_from_model(FakeModel([QL, QC, A, QB])) == expected


def primitive_tree():
    t1 = LayerGroup([A], {"primitive": "tucker"})
    t2 = LayerGroup([B], {"primitive": "tucker"})
    c = LayerGroup([t2], {"primitive": "cp"})
    g = LayerGroup([c])
    return LayerGroup([t1, LIN, g]), t1, c, t2


@pytest.mark.parametrize("primitives,expected", [
    (("tucker",), ["t1", "t2"]),
    ("tucker", ["t1", "t2"]),
    (("cp", "tucker"), ["t1", "c"]),
    (("svd",), []),
    (None, []),
])
def test_primitive_getter(primitives, expected):
    root, t1, c, t2 = primitive_tree()
    named = {"t1": t1, "c": c, "t2": t2}
    getter = PrimitiveGetter(primitives)
    assert not hasattr(getter, "condition") and isinstance(getter.primitives, tuple)
    found = getter.get_from_model(FakeModel(root=root))
    assert [next(k for k, v in named.items() if v is block) for block in found] == expected


def test_primitive_getter_matches_the_root_itself():
    root, *_ = primitive_tree()
    root.meta["primitive"] = "svd"
    assert PrimitiveGetter("svd").get_from_model(FakeModel(root=root)) == [root]
    plain = LayerGroup([LayerGroup([A])])  # None matches every group without a primitive, root first
    assert PrimitiveGetter([None]).get_from_model(FakeModel(root=plain)) == [plain]


def test_fixed_getter():
    model, other = FakeModel(), FakeModel()
    a, lin = conv(), L.Linear(nn.Linear(4, 2))
    a.model = lin.model = model
    assert FixedGetter([lin, a, lin], condition=lambda l: isinstance(l, L.Linear)).get_from_model(model) == [lin, lin]
    assert FixedGetter(a).get_from_model(model) == [a]
    assert FixedGetter(None).get_from_model(other) == [] and FixedGetter([]).get_from_model(other) == []
    with pytest.raises(AssertionError, match="Layer\\(s\\) do not belong to model"):
        FixedGetter([a]).get_from_model(other)


def test_layers_getter_is_abstract():
    with pytest.raises(TypeError):
        LayersGetter(lambda l: True)

    class Plain(LayersGetter):
        def get_from_model(self, model):
            return super().get_from_model(model)[::-1]

    assert Plain(lambda l: l is not B).get_from_model(FakeModel([A, B, LIN])) == [LIN, A]


# ---------------------------------------------------------------- pattern grammar
FP = object()


def flat_flags(getter):
    """(include_linear, include_groups, include_pointwise, include_last_linear, remove_first)."""
    c = getter.condition
    return (c(LIN), c(GROUPED), c(B), getter.include_last_linear, getter.remove_first)


def graph_settings(getter):
    return (getter.strict_parsing, getter.include_linear, getter.include_groups, getter.include_pointwise,
            getter.trim_io, getter.view_type, getter.sub_view_type)


COMP, DFO, DFI = "computational", "distance_from_outputs", "distance_from_inputs"


@pytest.mark.parametrize("pattern,expected", [
    ("g_il", (False, True, False, True, True, COMP, "shortest")),
    ("g", (False, False, False, True, True, COMP, "shortest")),
    ("g_il_sp_dfo", (True, True, False, True, True, DFO, "shortest")),
    ("g_il_dfo", (False, True, False, True, True, DFO, "shortest")),
    ("g_sp_ig", (True, False, True, True, True, COMP, "shortest")),
    ("g_not_ig", (False, False, True, True, False, COMP, "shortest")),
    ("g_dfi_lp", (False, False, False, True, True, DFI, "longest")),
    ("dfi_g_dfo", (False, False, False, True, True, DFO, "shortest")),
    ("g_lp", (False, False, False, True, True, COMP, "longest")),
    ("g_ep", (False, False, False, False, True, COMP, "shortest")),
    ("_g__il_", (False, True, False, True, True, COMP, "shortest")),
    ("il_g", (False, True, False, True, True, COMP, "shortest")),
    ("g_ill_rf", (False, False, False, True, True, COMP, "shortest")),
])
def test_factory_graph_patterns(pattern, expected):
    getter = LayersGetter.factory(pattern, FP)
    assert type(getter) is GraphGetter and getter.forward_pass is FP
    assert graph_settings(getter) == expected


@pytest.mark.parametrize("pattern,expected", [
    ("il", (True, False, True, False, False)),
    ("", (False, False, True, False, False)),
    (None, (False, False, True, False, False)),
    ("il_ill_rf", (True, False, True, True, True)),
    ("ill", (False, False, True, True, False)),
    ("ep_ig", (False, True, False, False, False)),
    ("sp_not_dfo", (False, False, True, False, False)),
    ("gil", (False, False, True, False, False)),
    ("G_IL", (False, False, True, False, False)),
])
def test_factory_flat_patterns(pattern, expected):
    getter = LayersGetter.factory(pattern)
    assert type(getter) is DefaultFlatGetter and flat_flags(getter) == expected


@pytest.mark.parametrize("pattern,linear,convolution", [
    ("q", True, True), ("q_el", False, True), ("ec_q", True, False), ("q_g_il", True, True),
])
def test_factory_quantized_patterns_need_no_forward_pass(pattern, linear, convolution):
    getter = LayersGetter.factory(pattern, None)
    assert type(getter) is QuantizedGetter
    found = getter.get_from_model(FakeModel([QL, QC]))
    assert found == [layer for layer, wanted in ((QL, linear), (QC, convolution)) if wanted]


def test_factory_passes_getters_through_and_guards_the_graph_getter():
    getter = PrimitiveGetter("tucker")
    assert LayersGetter.factory(getter, None) is getter
    assert LayersGetter.factory(pattern=getter, forward_pass=FP) is getter
    message = "'LayersGetter' factory asked for 'GraphGetter' but 'forward_pass' is None"
    with pytest.raises(AssertionError, match=message):
        LayersGetter.factory("g_il")
    with pytest.raises(AttributeError):
        LayersGetter.factory(42)
    assert LayersGetter.factory("il") is not LayersGetter.factory("il")


# ---------------------------------------------------------------- graph getter
class Recorder:
    """Stands in for the module logger."""

    def __init__(self):
        self.records = []

    def __getattr__(self, level):
        return lambda msg, *args: self.records.append((level, msg % args if args else msg))


@pytest.fixture
def logs(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(gatherum, "logger", recorder)
    monkeypatch.setattr(gatherum.logdesk, "JOB_ID", "RUN1")  # a run of its own
    monkeypatch.setattr(gatherum, "_fallbacks_said", set(), raising=False)
    return recorder.records


class CountingForwardPass:
    def __init__(self, shape=(3, 8, 8)):
        self.calls = []
        self.shape = shape

    def create_random_model_inputs(self, batch_size):
        self.calls.append(batch_size)
        return torch.randn((batch_size,) + self.shape)


def paths(model, layers):
    names = {id(v): k for k, v in model.flat_native_dict_view().items()}
    return [paths(model, x) if isinstance(x, list) else names[id(x.native_layer)] for x in layers]


def test_computational_view_trims_before_the_condition(sequential_cnn, logs):
    model, fp = TorchModel(sequential_cnn), CountingForwardPass()
    getter = GraphGetter(fp)
    assert paths(model, getter.get_from_model(model)) == ["2", "4"]  # first conv and the Linear trimmed
    assert fp.calls == [1]
    assert logs == [("debug", "Trimming Graph I/O nodes: 4 -> 2")]
    assert getter.get_native_from_model(model) == [sequential_cnn[2], sequential_cnn[4]]


@pytest.mark.parametrize("kwargs,expected,trim_records", [
    ({"trim_io": False}, ["0", "2", "4"], 0),
    ({"trim_io": False, "include_linear": True}, ["0", "2", "4", "8"], 0),
    ({"trim_io": 2, "include_linear": True}, [], 2),
    ({"include_pointwise": False, "include_linear": True}, ["4"], 1),
])
def test_computational_view_settings(sequential_cnn, logs, kwargs, expected, trim_records):
    model = TorchModel(sequential_cnn)
    assert paths(model, GraphGetter(CountingForwardPass(), **kwargs).get_from_model(model)) == expected
    assert len([r for r in logs if r[1].startswith("Trimming")]) == trim_records


@pytest.mark.parametrize("pattern,expected", [
    ("g_il_dfo", [["2"], ["4"]]),
    ("g_il_not_dfo", [["0"], ["2"], ["4"], ["8"]]),
    ("g_not_dfo", [["0"], ["2"], ["4"]]),
    ("g_il_not_dfi", [["0"], ["2"], ["4"], ["8"]]),
])
def test_distance_views_on_a_chain(sequential_cnn, logs, pattern, expected):
    model = TorchModel(sequential_cnn)
    assert paths(model, LayersGetter.factory(pattern, CountingForwardPass()).get_from_model(model)) == expected
    assert logs[-1] == ("debug", f"Returning depth count {len(expected)}")


# Distances on the residual model, by hand (d = convolutions/Linear strictly between a node and fc):
# shortest paths take the skips, so the stem (conv1) and layer1.conv2 sit at 2 with layer2.conv1,
# while layer1.conv1 (no skip around it) sits at 3; layer2's downsample and depthwise conv2 at 1.
# Longest paths give the stem 5, layer1.conv1 4, layer1.conv2 3, layer2.conv1 2 and layer2's
# downsample and conv2 1. Trimming strips conv1 (depth 0, the input) and fc (the output).
@pytest.mark.parametrize("pattern,expected", [
    ("g_il_sp_dfo", [["layer1.conv1"], ["layer2.conv1"], ["layer2.downsample.0"]]),
    ("g_il_dfo_ig", [["layer1.conv1"], ["layer1.conv2", "layer2.conv1"], ["layer2.downsample.0", "layer2.conv2"]]),
    ("g_il_dfo_ig_lp", [["layer1.conv1"], ["layer1.conv2"], ["layer2.conv1"],
                        ["layer2.downsample.0", "layer2.conv2"]]),
    ("g_il_dfo_not", [["layer1.conv1"], ["conv1", "layer2.conv1"], ["layer2.downsample.0"], ["fc"]]),
    # from the inputs: layer1.conv1 and layer2's two first convolutions are one conv away from the
    # stem; the depthwise convs and fc one further (fc is stripped as the output)
    ("g_il_dfi_ig", [["layer1.conv1", "layer2.downsample.0", "layer2.conv1"], ["layer1.conv2", "layer2.conv2"]]),
    ("g_il", ["layer1.conv1", "layer2.downsample.0", "layer2.conv1"]),
    ("g_sp_ig", ["layer1.conv1", "layer1.conv2", "layer2.downsample.0", "layer2.conv1", "layer2.conv2"]),
])
def test_views_on_the_residual_model(tiny_resnet, pattern, expected):
    model = TorchModel(tiny_resnet)
    assert paths(model, LayersGetter.factory(pattern, CountingForwardPass()).get_from_model(model)) == expected


@pytest.mark.parametrize("pattern,expected", [
    ("g_not", ["first", "shared", "last"]),
    ("g", ["shared"]),
    ("g_not_dfo", [["first"], ["shared"], ["last"]]),
    ("g_not_dfi", [["first"], ["shared"], ["last"]]),
])
def test_a_module_called_twice_is_selected_once(pattern, expected):
    class Reuse(nn.Module):
        def __init__(self):
            super().__init__()
            self.first, self.shared, self.last = nn.Conv2d(3, 4, 3), nn.Conv2d(4, 4, 3), nn.Conv2d(4, 2, 1)

        def forward(self, x):
            return self.last(self.shared(torch.relu(self.shared(self.first(x)))))

    model = TorchModel(Reuse())
    assert len(model.parse_into_graph()) == 5  # two nodes for the shared conv
    got = LayersGetter.factory(pattern, CountingForwardPass((3, 12, 12))).get_from_model(model)
    assert paths(model, got) == expected


def test_distance_view_guards_and_empty_results(sequential_cnn, logs):
    model = TorchModel(sequential_cnn)
    getter = GraphGetter(CountingForwardPass(), view_type="distance_from_outputs", trim_io=2)
    with pytest.raises(AssertionError, match="Not implemented trimming > 1 for non-computational view"):
        getter.get_from_model(model)
    nothing = GraphGetter(CountingForwardPass(), view_type="distance_from_inputs")
    nothing.condition = lambda layer: False
    assert nothing.get_from_model(model) == [] and logs[-1] == ("debug", "Returning depth count 0")
    nothing.view_type = "computational"
    assert nothing.get_from_model(model) == []
    with pytest.raises(AttributeError):  # a depth group has no native layer
        GraphGetter(CountingForwardPass(), view_type="distance_from_outputs").get_native_from_model(model)


@pytest.mark.parametrize("kwargs", [{"view_type": "flat"}, {"sub_view_type": "medium"}])
def test_graph_getter_checks_its_views(kwargs):
    with pytest.raises(AssertionError):
        GraphGetter(FP, **kwargs)


class Unparsable(FakeModel):
    def __init__(self, error, flat=()):
        super().__init__(flat)
        self.error = error

    def parse_into_graph(self, inputs):
        raise self.error


class SubError(GraphParsingError):
    pass


def flat_order(reason, trim_io=True, dataflow=False):
    """The warning of a model without a graph: what the run does instead (the ends from one forward's data
    flow where the adaptor reads it, else from the flat order), and what needs the graph."""
    ends = "" if not trim_io else (
        ", and the layers at its inputs and outputs, kept as they are, are read off one forward run of it (those "
        "its inputs reach before any other layer, those its outputs come from after any other)" if dataflow else
        ", and the first and last of that order are kept as they are in place of the layers at its inputs and "
        "outputs")
    return (f"The model cannot be traced into a graph ({reason}), so its convolutions and Linear layers are taken in "
            f"the order the model defines them, not the order its forward runs them{ends}; \"quantization\" and "
            "'bn_fusion' need the graph")


def test_strict_parsing_reraises_the_same_error(logs):
    error = SubError("no graph")
    fp = CountingForwardPass()
    with pytest.raises(SubError) as info:
        GraphGetter(fp, strict_parsing=True).get_from_model(Unparsable(error))
    assert info.value is error and fp.calls == [1]
    # Its caller words the refusal for the user: the record goes to the log file only.
    assert logs == [("debug", "Error in graph parsing and 'strict_parsing' is True: no graph")]


@pytest.mark.parametrize("text, shown", [
    ("\nno graph: a loop over the batch\n  at line 3 of forward", "no graph: a loop over the batch"),
    ("x" * 300, "x" * 197 + "..."),  # one line of a log, whatever the adaptor wrote
    ("", "SubError"),
], ids=["first-line", "cut", "empty"])
def test_the_fallback_warning_carries_the_parsers_reason_on_its_line(logs, text, shown):
    GraphGetter(CountingForwardPass()).get_from_model(Unparsable(SubError(text)))
    assert [r for r in logs if r[0] == "warning"] == [("warning", flat_order(shown))]


def test_other_errors_are_not_fallen_back_on(sequential_cnn):
    with pytest.raises(ValueError):
        GraphGetter(CountingForwardPass()).get_from_model(Unparsable(ValueError("not a parse error")))
    with pytest.raises(AttributeError):
        GraphGetter(None).get_from_model(TorchModel(sequential_cnn))


@pytest.mark.parametrize("kwargs,expected", [
    ({}, ["conv2"]),
    ({"include_linear": True}, ["conv2"]),
    ({"include_linear": True, "trim_io": False}, ["conv1", "conv2", "fc"]),
    ({"include_linear": True, "view_type": "distance_from_outputs"}, ["conv2"]),  # a flat list, not groups
])
def test_untraceable_model_falls_back_to_the_flat_order(untraceable_net, logs, kwargs, expected):
    model, fp = TorchModel(untraceable_net), CountingForwardPass()
    assert paths(model, GraphGetter(fp, **kwargs).get_from_model(model)) == expected
    assert fp.calls == [1]
    # the parser's reason on the warning's line (its kind and first line), and no key the configuration lacks
    assert [r for r in logs if r[0] != "debug"] == [
        ("warning", flat_order("cannot trace DataDependent with torch.fx: TraceError: symbolically traced variables "
                               "cannot be used as inputs to control flow", kwargs.get("trim_io", True), dataflow=True))]


class UntraceableSegmenter(nn.Module):
    """Branches on a tensor's values (torch.fx cannot trace it) and ends in a 1x1 convolution giving the
    classes per pixel, as a segmentation head does."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 3, padding=1)
        self.body = nn.Conv2d(8, 8, 3, padding=1)
        self.head = nn.Conv2d(8, 3, 1)

    def forward(self, x):
        x = self.stem(x)
        if x.sum() > 0:
            x = torch.relu(x)
        return self.head(self.body(x))


def test_an_untraceable_model_keeps_its_last_layer_whatever_its_kind(logs):
    # the flat order's ends stand in for the graph's inputs and outputs: a final convolution is kept
    # as a final Linear is
    model = TorchModel(UntraceableSegmenter())
    assert paths(model, GraphGetter(CountingForwardPass(), include_linear=True).get_from_model(model)) == ["body"]


def test_an_untraceable_model_falls_back_with_one_warning_per_run(untraceable_net, logs, monkeypatch):
    model, fp = TorchModel(untraceable_net), CountingForwardPass()
    for getter in (GraphGetter(fp), GraphGetter(fp, include_linear=True)):
        for candidate in (model, model.clone()):
            getter.get_from_model(candidate)
    monkeypatch.setattr(gatherum.logdesk, "JOB_ID", "RUN2")  # the next run says it again
    GraphGetter(fp).get_from_model(model)
    reasons = [m for level, m in logs if m.startswith("The graph parser's reason: ")]
    assert len(reasons) == 5 and "cannot trace" in reasons[0]
    reason = reasons[0].removeprefix("The graph parser's reason: ")
    assert [r for r in logs if r[0] == "warning"] == [("warning", flat_order(reason, dataflow=True))] * 2
    again = flat_order("see the warning above", dataflow=True)
    assert [r for r in logs if r[0] == "debug" and r[1] == again] == [("debug", again)] * 3


class BranchingHeads(nn.Module):
    """Which head computes the output depends on the input's values: torch.fx cannot trace it, and the
    layers at its outputs are those of the branch one forward takes."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv, self.a, self.b = nn.Conv2d(3, 4, 3), nn.Linear(4, 2), nn.Linear(4, 2)

    def forward(self, x):
        x = self.conv(x).mean((2, 3))
        return self.a(x) if x.sum() > 0 else self.b(x)


def test_an_untraceable_models_ends_come_from_one_draw_whatever_the_random_state():
    # every call, and every process of a data-parallel run, must search the same layers
    model, getter = TorchModel(BranchingHeads()), GraphGetter(CountingForwardPass(), include_linear=True)
    ends = set()
    for seed in range(8):
        torch.manual_seed(seed)
        ends.add(tuple(paths(model, getter.io_layers(model))))
    assert len(ends) == 1 and next(iter(ends))[0] == "conv"


def test_untraceable_model_with_strict_pattern_raises(untraceable_net):
    getter = LayersGetter.factory("g_il_sp_dfo", TorchForwardPass(input_shape=(3, 8, 8)))
    with pytest.raises(GraphParsingError):
        getter.get_from_model(TorchModel(untraceable_net))


def test_graph_getter_follows_replaced_layers(tiny_resnet):
    model = TorchModel(tiny_resnet)
    getter = LayersGetter.factory("g_il", TorchForwardPass(input_shape=(3, 8, 8)))
    target = getter.get_from_model(model)[0]

    class Op:
        name, params = "tucker", {}

    first = L.Convolution2D.build(in_channels=8, out_channels=4, kernel_size=1, stride=1, padding=0, dilation=1,
                                  groups=1, use_bias=False)
    second = L.Convolution2D.build(in_channels=4, out_channels=8, kernel_size=3, stride=1, padding=1, dilation=1,
                                   groups=1, use_bias=False)
    model.replace_layer(target, [first, second], Op())
    assert paths(model, getter.get_from_model(model))[:2] == ["layer1.conv1.0", "layer1.conv1.1"]
    assert PrimitiveGetter("tucker").get_from_model(model) == [model.layer_group[2][0]]


# ---------------------------------------------------------------- pickling
ROUNDTRIPS = {"pickle": lambda o: pickle.loads(pickle.dumps(o)), "deepcopy": copy.deepcopy}


@pytest.mark.parametrize("roundtrip", sorted(ROUNDTRIPS))
@pytest.mark.parametrize("pattern", ["", "il_rf_ill", "ep_ig", "q", "g_il_sp_dfo", "g_lp_dfi_not"])
def test_getters_pickle_and_copy_with_their_conditions(tiny_resnet, pattern, roundtrip):
    # Plans and loop checkpoints pickle the getters they hold.
    model = TorchModel(tiny_resnet)
    getter = LayersGetter.factory(pattern, TorchForwardPass(input_shape=(3, 8, 8)))
    twin = ROUNDTRIPS[roundtrip](getter)
    assert type(twin) is type(getter) and twin.condition is not getter.condition
    assert paths(model, twin.get_from_model(model)) == paths(model, getter.get_from_model(model))


@pytest.mark.parametrize("roundtrip", sorted(ROUNDTRIPS))
def test_conditions_and_plain_getters_pickle(roundtrip):
    chained = chain_conditions([base_condition(True, False, False), QLinear], and_chain=False)
    twin = ROUNDTRIPS[roundtrip](chained)
    assert [twin(x) for x in (LIN, B, A, GROUPED)] == [chained(x) for x in (LIN, B, A, GROUPED)]
    fixed = ROUNDTRIPS[roundtrip](FixedGetter([]))
    assert fixed.condition is gatherum.accept_layer and fixed.condition(A) is A
    assert ROUNDTRIPS[roundtrip](PrimitiveGetter(("cp", "tucker"))).primitives == ("cp", "tucker")
