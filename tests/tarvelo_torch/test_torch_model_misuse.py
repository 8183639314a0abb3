"""Parsed torch models under misuse: no input crashes the interpreter, a refused call leaves the
model as it was, the content hash sees every change of function, a dropped model is freed at once."""
import copy
import gc
import json
import pickle
import re
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest
import torch
from torch import nn

from tarvelo.core.kestrix.kestrix import LayerOperation
from tarvelo.core.kestrix.retune import LayerSizeRetune
from tarvelo_torch import layers as L
from tarvelo_torch.framework import TorchFramework

FW = TorchFramework()


def parse(net):
    return FW.parse_model(net, {})


# ---------------------------------------------------------------- inputs that used to crash
# Each case runs in one child interpreter; a crash loses the cases after it and shows as its exit status.
PRELUDE = """
import pickle, sys
import torch
from torch import nn
from tarvelo.framework.model import LayerGroup
from tarvelo_torch.framework import TorchFramework

def model():
    torch.manual_seed(0)
    net = nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU(), nn.Sequential(nn.Conv2d(4, 4, 1), nn.BatchNorm2d(4)))
    return TorchFramework().parse_model(net, {})

def deep(levels):
    group = LayerGroup()
    for _ in range(levels):
        group = LayerGroup([group])
    return group

def self_containing(m):
    m.layer_group.members.append(m.layer_group)
    return m

def crafted_graph(**state):
    g = model().parse_into_graph()
    data = pickle.dumps(g)
    g = pickle.loads(data)
    g.__dict__.update(state)
    return g

class DeepModel(type(model())):
    def _parse_native(self, native):
        return deep(30000)
"""

CRASH_CASES = {
    "group-containing-itself": ("g = LayerGroup(); g.members.append(g); g.flat_view()", "RecursionError"),
    "tree-30k-deep-flat-view": ("deep(30000).flat_view()", "RecursionError"),
    "model-tree-containing-itself-flat-view": ("self_containing(model()).flat_view()", "RecursionError"),
    "model-tree-containing-itself-hash": ("self_containing(model()).checkpoint_hash()", "RecursionError"),
    "model-tree-containing-itself-replace": (
        "m = self_containing(model()); m.replace_layer(object(), [], None)", "RecursionError"),
    "model-tree-containing-itself-native-dict": (
        "self_containing(model()).flat_native_dict_view()", "RecursionError"),
    "model-parsed-30k-deep": ("DeepModel(nn.Sequential())", "RecursionError"),
    "graph-successor-out-of-range": (
        "g = crafted_graph(_succ=[[10**6]] + [[] for _ in range(3)]); g.successors(g.nodes[0])", "IndexError"),
    "graph-successor-huge": (
        "g = crafted_graph(_succ=[[2**70]] + [[] for _ in range(3)]); g.successors(g.nodes[0])", "IndexError"),
    "graph-successor-negative": (
        "g = crafted_graph(_succ=[[-1]] + [[] for _ in range(3)]); g.predecessors(g.nodes[0])", "IndexError"),
    "graph-edge-backwards": (
        "g = crafted_graph(_succ=[[], [0], [], []]); g.distance_from_inputs_view((object,))", "ValueError"),
    "graph-input-out-of-range": ("crafted_graph(_inputs=[99]).inputs", "IndexError"),
    "graph-output-out-of-range-in-view": (
        "crafted_graph(_outputs=[7]).distance_from_outputs_view((object,))", "IndexError"),
    "graph-fewer-rows-than-nodes": ("crafted_graph(_succ=[[1]]).endpoints_trimmed_view()", "ValueError"),
    "graph-index-not-an-int": (
        "g = crafted_graph(_succ=[['1'], [], [], []]); g.successors(g.nodes[0])", "TypeError"),
}

RUNNER = """
import json, sys, traceback
cases = json.loads(sys.argv[1])
for name, code in cases.items():
    try:
        exec(code, dict(globals()))
        outcome = "no error"
    except BaseException as error:
        outcome = type(error).__name__ + ": " + str(error)[:200]
    print(json.dumps([name, outcome]), flush=True)
"""


@pytest.fixture(scope="module")
def crash_outcomes():
    cases = {name: code for name, (code, _) in CRASH_CASES.items()}
    done = subprocess.run([sys.executable, "-c", PRELUDE + RUNNER, json.dumps(cases)], capture_output=True,
                          text=True, timeout=120)
    outcomes = dict(json.loads(line) for line in done.stdout.splitlines() if line.startswith("["))
    return done, outcomes


@pytest.mark.parametrize("name", CRASH_CASES)
def test_bad_trees_and_graphs_raise_instead_of_crashing(crash_outcomes, name):
    done, outcomes = crash_outcomes
    assert name in outcomes, f"child ended with status {done.returncode} before this case:\n{done.stderr[-2000:]}"
    assert outcomes[name].split(":")[0] == CRASH_CASES[name][1], outcomes[name]
    assert done.returncode == 0


# ---------------------------------------------------------------- replace_layer refuses, the model stays
def small_net():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), nn.ReLU(), nn.Conv2d(4, 4, 1), nn.Flatten(),
                         nn.Linear(4 * 5 * 5, 2))


def snapshot(model):
    return (model.checkpoint_hash(), model.flat_view(), [id(m) for m in model.native_model.modules()],
            [layer.meta for layer in model.flat_view()])


REFUSED = {
    "none": (lambda a, b: None, TypeError, "new_layers must be a list of layer objects, got NoneType None"),
    "one-layer-not-in-a-list": (lambda a, b: L.Linear.build(in_dimensions=2, out_dimensions=2), TypeError,
                                "new_layers must be a list of layer objects, got Linear"),
    "text": (lambda a, b: "abc", TypeError, "new_layers must be a list of layer objects, got str 'abc'"),
    "text-in-a-list": (lambda a, b: ["abc"], TypeError, "new layers must be layer objects, got 'abc'"),
    "empty": (lambda a, b: [], ValueError, "no new layers given"),
    "layer-of-another-model": (lambda a, b: [b.flat_view()[0]], ValueError,
                               "belongs to model 'B'; a layer can be part of one model only"),
    "layer-already-in-the-tree": (lambda a, b: [a.flat_view()[1]], ValueError, "already used at '2' of model 'A'"),
    "same-new-layer-twice": (lambda a, b: [fresh_conv()] * 2, ValueError, "is given twice in new_layers"),
    "two-wrappers-of-one-module": (lambda a, b: two_wrappers(), ValueError, "is given twice in new_layers"),
    "new-wrapper-of-a-module-in-the-tree": (lambda a, b: [L.wrap(a.native_model[2])], ValueError,
                                            "already used at '2'"),
}


def fresh_conv():
    return L.Convolution2D.build(in_channels=3, out_channels=4, kernel_size=3, padding=1)


def two_wrappers():
    layer = fresh_conv()
    return [layer, L.Convolution2D(layer.native_layer)]


@pytest.mark.parametrize("make,error,message", REFUSED.values(), ids=REFUSED.keys())
def test_replace_layer_refuses_with_a_clear_error_and_changes_nothing(make, error, message):
    a, b = FW.parse_model(small_net(), {"model_name": "A"}), FW.parse_model(small_net(), {"model_name": "B"})
    before, before_b = snapshot(a), snapshot(b)
    with pytest.raises(error, match=re.escape(message)):
        a.replace_layer(a.flat_view()[0], make(a, b), None)
    assert snapshot(a) == before and snapshot(b) == before_b


def test_a_copy_of_a_layer_of_another_model_is_accepted_and_shares_nothing():
    a, b = FW.parse_model(small_net(), {"model_name": "A"}), FW.parse_model(small_net(), {"model_name": "B"})
    transplant = copy.deepcopy(b.flat_view()[0])
    a.replace_layer(a.flat_view()[0], [transplant], None)
    assert a.native_model[0] is transplant.native_layer is not b.native_model[0]
    transplant.weights = np.zeros_like(transplant.weights)
    assert b.native_model[0].weight.abs().sum() > 0 and transplant.model is a


def test_members_of_a_replaced_block_may_be_reused_in_the_new_block():
    model = parse(small_net())
    first, second = model.flat_view()[:2]
    extra = L.Convolution2D.build(in_channels=4, out_channels=4, kernel_size=1)
    model.replace_layer(first, [first, extra], LayerOperation("split", first, {}))
    block = model.layer_group[0]
    model.replace_layer(block, [first, extra, L.Convolution2D.build(in_channels=4, out_channels=4, kernel_size=1)],
                        LayerOperation("split", block, {}))
    # tree and native model in step: every flat layer is the module at its native path
    natives = dict(model.native_model.named_modules())
    assert all(natives[layer.meta["native_parent"] + "." + layer.meta["native_id"]] is layer.native_layer
               for layer in block.flat_view())
    assert model.native_model(torch.randn(1, 3, 5, 5)).shape == (1, 2)


# ---------------------------------------------------------------- the content hash
def net_with(activation=nn.ReLU, pool=nn.MaxPool2d, dtype=torch.float32):
    """The same weights every time, and exact in every dtype below: only the named change differs."""
    torch.manual_seed(0)
    net = nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), activation(), pool(2), nn.Flatten(), nn.Linear(4 * 2 * 2, 2))
    with torch.no_grad():
        for p in net.parameters():
            p.copy_(p.to(torch.bfloat16))
    return net.to(dtype)


class Scaled(nn.Module):
    def __init__(self, scale):
        super().__init__()
        self.scale = scale
        self.fc = nn.Linear(3, 3)

    def forward(self, x):
        return self.fc(x) * self.scale


def hash_of(net):
    return parse(net).checkpoint_hash()


@pytest.mark.parametrize("make_other", [
    lambda: net_with(activation=nn.GELU),
    lambda: net_with(activation=lambda: nn.LeakyReLU(0.2)),
    lambda: net_with(pool=nn.AvgPool2d),
    lambda: net_with(pool=lambda k: nn.MaxPool2d(k, stride=1)),
    lambda: net_with(dtype=torch.bfloat16),
    lambda: net_with(dtype=torch.float64),
], ids=["activation", "activation-setting", "pooling", "pooling-setting", "bfloat16", "float64"])
def test_models_that_compute_differently_hash_differently(make_other):
    assert hash_of(net_with()) == hash_of(net_with())
    assert hash_of(make_other()) != hash_of(net_with())


def test_plain_module_settings_and_hooks_count_in_the_hash():
    torch.manual_seed(0)
    one = Scaled(1.0)
    two = copy.deepcopy(one)
    two.scale = 2.0
    assert hash_of(one) != hash_of(two) and hash_of(one) == hash_of(copy.deepcopy(one))
    hooked = copy.deepcopy(one)
    hooked.fc.register_forward_hook(lambda module, inputs, output: output * 0)
    assert hash_of(hooked) != hash_of(one)


def test_training_mode_does_not_change_the_hash():
    net = net_with()
    model = parse(net)
    first = model.checkpoint_hash()
    net.eval()
    assert model.checkpoint_hash() == first


# ---------------------------------------------------------------- memory
@pytest.fixture
def no_cycle_collector():
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def test_a_dropped_model_and_its_clone_are_freed_without_the_cycle_collector(tiny_resnet, no_cycle_collector):
    model = parse(tiny_resnet)
    twin = model.clone()
    refs = [weakref.ref(x) for x in (model, twin, twin.native_model, twin.flat_view()[0])]
    del model, twin
    assert [ref() for ref in refs] == [None] * 4


def test_layers_still_name_their_model_after_clone_pickle_and_deepcopy():
    model = parse(small_net())
    for other in (model.clone(), pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        assert all(layer.model is other for layer in other.flat_view())
        assert all(layer.model is model for layer in model.flat_view())
    layer = model.flat_view()[0]
    assert copy.deepcopy(layer).model is model  # a layer copied alone does not copy its model


# ---------------------------------------------------------------- the fine-tuning policy
class RecordingTrainer:
    def __init__(self):
        self.calls = 0

    def train(self, model, epochs=None, validation=True, verbosity="low"):
        self.calls += 1


def test_layer_size_retune_after_replacing_a_parameter_free_layer():
    model = parse(nn.Sequential(nn.Linear(3, 3), nn.Identity(), nn.Linear(3, 2)))
    identity = model.flat_view()[1]
    new = [L.Linear.build(in_dimensions=3, out_dimensions=3)]
    trainer = RecordingTrainer()
    operation = LayerOperation("expand", identity, {})
    model.replace_layer(identity, new, operation)
    assert LayerSizeRetune(trainer).fine_tune(model, operation, new) is None and trainer.calls == 0


# ---------------------------------------------------------------- argument checks under -O
def test_argument_checks_hold_under_optimize():
    script = textwrap.dedent("""
        import torch
        from torch import nn
        from tarvelo.core.gatherum import FixedGetter, GraphGetter, LayersGetter
        from tarvelo_torch import layers as L
        from tarvelo_torch.framework import TorchFramework
        from tarvelo_torch.model import TorchForwardPass
        fw = TorchFramework()
        a, b = (fw.parse_model(nn.Sequential(nn.Linear(2, 2)), {}) for _ in range(2))
        checks = [
            lambda: GraphGetter(TorchForwardPass((2,)), view_type="flat"),
            lambda: GraphGetter(TorchForwardPass((2,)), sub_view_type="medium"),
            lambda: LayersGetter.factory("g_il"),
            lambda: FixedGetter(b.flat_view()).get_from_model(a),
            lambda: a.replace_layer(a.flat_view()[0], None, None),
            lambda: a.flat_view()[0].absorb_native(L.IdentityLayer(nn.Identity())),
        ]
        for check in checks:
            try:
                check()
                print("passed")
            except (AssertionError, TypeError, ValueError) as error:
                print(type(error).__name__)
    """)
    out = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["AssertionError"] * 4 + ["TypeError", "AssertionError"]
