"""The parsed torch model: tree, clone, replacement, state, hash, graph and surgeon sessions."""
import os
import pickle
import re
import subprocess
import sys
import textwrap
import threading
import types

import numpy as np
import pytest
import torch
from torch import nn

import tarvelo.framework.tessel as tessel
from tarvelo.framework.graph.surgeon import GraphSurgeon, GraphSurgeonSession
from tarvelo.framework.model import LayerGroup, Model
from tarvelo.texceptions import GraphParsingError, NotSupportedError, UnrecognizedInputError
from tarvelo_torch import TorchForwardPass, TorchFramework, TorchModel
from tarvelo_torch import layers as L

RESNET_PATHS = [
    "conv1", "bn1", "layer1.conv1", "layer1.bn1", "layer1.conv2", "layer1.bn2",
    # the downsample runs first in layer2's forward, so it comes first although registered last
    "layer2.downsample.0", "layer2.downsample.1", "layer2.conv1", "layer2.bn1", "layer2.conv2", "layer2.bn2",
    "fc",
]


class Op:
    """A stand-in for a LayerOperation."""

    def __init__(self, name, params=None):
        self.name, self.params = name, params or {}


def out(model, x):
    native = model.native_model if isinstance(model, Model) else model
    native.eval()
    with torch.no_grad():
        return native(x)


def layer_at(model, path):
    return next(layer for layer in model.flat_view() if model.flat_native_dict_view().get(path) is layer.native_layer)


X = torch.randn(2, 3, 8, 8)


# ---------------------------------------------------------------- parsing
def test_parse_mirrors_module_tree_in_data_flow_order(tiny_resnet):
    model = TorchFramework().parse_model(tiny_resnet, {})
    assert isinstance(model, TorchModel) and model.name == "Reference Model"
    assert model.native_model is tiny_resnet and model.profiler is None and "pytorch" in model.backend

    root = model.layer_group
    assert root.meta == {} and [type(m).__name__ for m in root] == [
        "Convolution2D", "BatchNorm2D", "LayerGroup", "LayerGroup", "Linear"]
    layer2 = root[3]
    assert layer2.meta == {"native_parent": "", "native_id": "layer2"}
    assert isinstance(layer2[0], LayerGroup) and layer2[0].meta["native_id"] == "downsample"

    flat = model.flat_view()
    assert flat is not model.flat_view() and list(model.flat_native_dict_view()) == RESNET_PATHS
    assert [layer.native_layer for layer in flat] == list(model.flat_native_dict_view().values())
    modules = dict(tiny_resnet.named_modules())
    for layer, path in zip(flat, RESNET_PATHS):
        assert layer.model is model and modules[path] is layer.native_layer
        parent, _, native_id = path.rpartition(".")
        assert (layer.meta["native_parent"], layer.meta["native_id"]) == (parent, native_id)
    assert type(flat[4]) is L.Convolution2D and flat[4].groups == 8  # depthwise


def test_parse_model_name_and_mdl_cls(sequential_cnn):
    fw = TorchFramework()
    assert fw.parse_model(sequential_cnn, {"model_name": "Cooked"}).name == "Cooked"
    built = fw.mdl_cls(sequential_cnn, name="Second Model")
    assert isinstance(built, Model) and built.name == "Second Model" and built.profiler is None
    assert fw.mdl_cls(sequential_cnn).flat_view()[0].model is not built.flat_view()[0].model


def test_leaf_kinds_unknown_shared_and_single_layer_models():
    class Scale(nn.Module):  # unmapped, holds a parameter
        def __init__(self):
            super().__init__()
            self.gain = nn.Parameter(torch.ones(4))

        def forward(self, x):
            return x * self.gain.view(1, -1, 1, 1)

    conv = nn.Conv2d(4, 4, 1)
    net = nn.Sequential(conv, nn.ReLU(), Scale(), nn.Sequential(nn.ReLU()), conv,
                        nn.Conv2d(4, 4, 3, padding="same"))
    model = TorchModel(net)
    kinds = [type(layer) for layer in model.flat_view()]
    # the shared conv is wrapped once; parameter-free modules are no layers; "same" padding cannot
    # be rebuilt by the engine, so that conv is an UnknownLayer
    assert kinds == [L.Convolution2D, L.UnknownLayer, L.UnknownLayer]
    assert len(model.layer_group) == 3  # no empty group for the ReLU-only Sequential

    single = TorchModel(nn.Linear(3, 2))
    (layer,) = single.flat_view()
    assert type(layer) is L.Linear and single.flat_native_dict_view() == {"": single.native_model}
    assert len(single.parse_into_graph(None)) == 1


def test_untraceable_model_parses_in_registration_order(untraceable_net):
    model = TorchModel(untraceable_net)
    assert list(model.flat_native_dict_view()) == ["conv1", "conv2", "fc"]
    with pytest.raises(GraphParsingError, match="DataDependent") as info:
        model.parse_into_graph(torch.randn(1, 3, 8, 8))
    assert info.value.__cause__ is not None


# ---------------------------------------------------------------- clone
def test_clone_is_an_independent_deep_copy(tiny_resnet):
    model = TorchModel(tiny_resnet, name="Pruned Model")
    model.flat_view()[0].meta["inheritance"] = [1, 2]
    model._changelog.append(("tucker", "conv1", {}))
    twin = model.clone()

    assert type(twin) is TorchModel and twin.name == "Pruned Model" and twin.profiler is None
    assert twin.native_model is not model.native_model
    assert torch.equal(out(twin, X), out(model, X))
    assert [type(l) for l in twin.flat_view()] == [type(l) for l in model.flat_view()]
    assert list(twin.flat_native_dict_view()) == RESNET_PATHS
    for a, b in zip(model.flat_view(), twin.flat_view()):
        assert b.model is twin and b.meta == a.meta and b.meta is not a.meta
        assert b.native_layer is dict(twin.native_model.named_modules())[tessel_path(b)]
    assert twin._changelog == model._changelog and twin._changelog is not model._changelog

    twin.flat_view()[0].weights = np.zeros_like(twin.flat_view()[0].weights)
    twin.flat_view()[0].meta["inheritance"].append(3)
    assert np.abs(model.flat_view()[0].weights).sum() > 0
    assert model.flat_view()[0].meta["inheritance"] == [1, 2]


class Holding(nn.Module):
    """A convolution whose module holds, below its attributes, what deepcopy refuses: a lock inside a dict
    inside a list, and, in a field of an object, a tensor computed with its gradient (a cache filled
    outside no_grad)."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.guards = [{"lock": threading.Lock()}]
        self.holder = types.SimpleNamespace(cache=self.conv.weight * 2.0)

    def forward(self, x):
        with self.guards[0]["lock"]:
            return self.conv(x)


def test_a_clone_shares_what_cannot_be_copied_and_detaches_a_tensor_with_a_history():
    model = TorchModel(nn.Sequential(Holding(), nn.ReLU(), nn.Flatten(), nn.Linear(144, 2)))
    native = model.native_model[0]
    twin = model.clone()
    copied = twin.native_model[0]

    assert copied.guards is not native.guards and copied.guards[0]["lock"] is native.guards[0]["lock"]
    cache = copied.holder.cache
    assert cache is not native.holder.cache and cache.is_leaf and torch.equal(cache, native.holder.cache)
    assert copied.conv.weight is not native.conv.weight
    assert torch.equal(out(twin, X), out(model, X))
    # A clone of the clone shares the same lock, and the graph is traced on a copy that does too.
    assert twin.clone().native_model[0].guards[0]["lock"] is native.guards[0]["lock"]
    graph = model.parse_into_graph()
    assert [node.name for node in graph.nodes if node.layer in model.flat_view()] == ["_0_conv", "_3"]


def tessel_path(layer):
    parent, native_id = layer.meta["native_parent"], layer.meta["native_id"]
    return f"{parent}.{native_id}" if parent else native_id


def test_clone_rebinds_the_profiler(sequential_cnn):
    class Profiler:
        def clone(self, model):
            self.cloned_for = model
            return ("profiler of", model)

    model = TorchModel(sequential_cnn)
    model.profiler = Profiler()
    twin = model.clone()
    assert twin.profiler == ("profiler of", twin.native_model)


# ---------------------------------------------------------------- replace_layer
def two_layer_block(conv):
    """A 1x1 projection then the kernel, standing in for a decomposition."""
    first = L.Convolution2D.build(in_channels=conv.in_channels, out_channels=4, kernel_size=1, stride=1,
                                  padding=0, dilation=1, groups=1, use_bias=False)
    second = L.Convolution2D.build(in_channels=4, out_channels=conv.out_channels, kernel_size=conv.kernel_size,
                                   stride=conv.stride, padding=conv.padding, dilation=conv.dilation, groups=1,
                                   use_bias=False)
    return [first, second]


def test_replace_by_a_block_keeps_tree_and_native_model_in_step(tiny_resnet):
    model = TorchModel(tiny_resnet)
    old = layer_at(model, "layer1.conv1")
    old.meta["inheritance"] = 0.5
    new = two_layer_block(old)
    model.replace_layer(old, new, Op("tucker", {"rank": (4, 4)}))

    block = model.layer_group[2][0]
    assert isinstance(block, LayerGroup) and list(block) == new
    assert block.meta == {"native_parent": "layer1", "native_id": "conv1", "inheritance": 0.5, "primitive": "tucker"}
    assert isinstance(tiny_resnet.layer1.conv1, nn.Sequential)
    assert [l.native_layer for l in block] == list(tiny_resnet.layer1.conv1)
    for i, layer in enumerate(new):
        assert layer.model is model
        assert (layer.meta["native_parent"], layer.meta["native_id"]) == ("layer1.conv1", str(i))
    assert list(model.flat_native_dict_view())[2:4] == ["layer1.conv1.0", "layer1.conv1.1"]
    assert out(model, X).shape == (2, 10)
    assert model._changelog == [("tucker", "layer1.conv1", {"rank": (4, 4)})]

    # a layer made by an operation can be replaced again, natively too
    again = L.Convolution2D.build(in_channels=4, out_channels=8, kernel_size=3, stride=1, padding=1, dilation=1,
                                  groups=1, use_bias=False)
    model.replace_layer(new[1], [again], Op("identity"))
    assert block[1] is again and tiny_resnet.layer1.conv1[1] is again.native_layer
    assert again.meta["native_parent"] == "layer1.conv1" and again.model is model
    assert out(model, X).shape == (2, 10)


def test_replace_by_one_layer_and_by_itself(sequential_cnn):
    model = TorchModel(sequential_cnn)
    conv = model.flat_view()[1]
    conv.meta["ref_size"] = 8
    identity = L.IdentityLayer.build()
    identity.meta["from_primitive"] = True
    model.replace_layer(conv, [identity], Op("identity"))
    assert model.layer_group[1] is identity and isinstance(sequential_cnn[2], nn.Identity)
    assert identity.meta == {"native_parent": "", "native_id": "2", "ref_size": 8, "from_primitive": True}
    assert identity.model is model and out(model, X).shape == (2, 10)

    before = list(model.flat_view())
    first = model.flat_view()[0]
    model.replace_layer(first, [first], Op("abscale"))
    assert model.flat_view() == before and sequential_cnn[0] is first.native_layer
    assert [r[0] for r in model._changelog] == ["identity", "abscale"]


def test_replace_reaches_every_registration_of_a_module():
    conv = nn.Conv2d(3, 3, 1)
    net = nn.Sequential(conv, nn.ReLU(), conv)  # one module under two names: one layer
    model = TorchModel(net)
    (layer,) = model.flat_view()
    identity = L.IdentityLayer.build()
    model.replace_layer(layer, [identity], Op("identity"))
    assert net[0] is identity.native_layer and net[2] is identity.native_layer
    assert torch.equal(out(model, X), torch.relu(X))

    # a block that holds the old module takes both places without nesting itself
    model = TorchModel(nn.Sequential(conv, nn.ReLU(), conv))
    (layer,) = model.flat_view()
    model.replace_layer(layer, [layer, L.IdentityLayer.build()], Op("wrap"))
    native = model.native_model
    assert native[0] is native[2] and native[0][0] is conv
    assert list(model.flat_native_dict_view()) == ["0.0", "0.1"]


def test_replacement_takes_the_dtype_of_the_replaced_layer(sequential_cnn):
    model = TorchModel(sequential_cnn.double())
    conv = model.flat_view()[1]
    built = L.Convolution2D.build(in_channels=8, out_channels=8, kernel_size=1)
    built.weights, built.bias = conv.weights, conv.bias
    expected = out(model, X.double())
    model.replace_layer(conv, [built, L.IdentityLayer.build()], Op("tucker"))
    assert {p.dtype for p in sequential_cnn.parameters()} == {torch.float64}
    assert torch.allclose(out(model, X.double()), expected)


def test_replace_group_members_keeps_the_block(tiny_resnet):
    model = TorchModel(tiny_resnet)
    old = layer_at(model, "layer1.conv1")
    model.replace_layer(old, two_layer_block(old), Op("tucker"))
    block = model.layer_group[2][0]
    sliced = [L.Convolution2D(nn.Conv2d(8, 4, 1, bias=False)),
              L.Convolution2D(nn.Conv2d(4, 8, 3, padding=1, bias=False))]
    model.replace_layer(block, sliced, Op("slicing"))
    assert model.layer_group[2][0] is block and list(block) == sliced
    # still a Tucker block for the getters, with the last operation noted
    assert block.meta["primitive"] == "tucker" and block.meta["last_operation"] == "slicing"
    assert list(tiny_resnet.layer1.conv1) == [l.native_layer for l in sliced]
    assert out(model, X).shape == (2, 10)


def test_replace_refuses_unknown_layers_without_change(sequential_cnn, tiny_resnet):
    model = TorchModel(sequential_cnn)
    stranger = TorchModel(tiny_resnet).flat_view()[0]
    with pytest.raises(ValueError, match="is not a layer of model"):
        model.replace_layer(stranger, [L.IdentityLayer.build()], Op("identity"))
    mirrored = TorchModel(tiny_resnet)
    with pytest.raises(ValueError, match="cannot replace the 4 members"):
        mirrored.replace_layer(mirrored.layer_group[2], [L.IdentityLayer.build()], Op("identity"))
    assert model._changelog == [] and isinstance(sequential_cnn[0], nn.Conv2d)


# ---------------------------------------------------------------- state
def test_dump_load_round_trip_covers_buffers(tiny_resnet):
    model = TorchModel(tiny_resnet)
    model.native_model.train()
    model.native_model(X)  # moves the running statistics
    info = pickle.loads(pickle.dumps(model.dump_native_info()))
    assert list(info) == list(tiny_resnet.state_dict())
    assert "bn1.running_mean" in info and "bn1.num_batches_tracked" in info
    assert all(isinstance(v, np.ndarray) for v in info.values())

    fresh = TorchModel(type(tiny_resnet)())
    assert fresh.load_native_info(info) is fresh
    assert torch.equal(out(fresh, X), out(model, X))
    info["bn1.running_mean"] += 1  # the dump is a copy
    assert not np.allclose(tiny_resnet.bn1.running_mean.numpy(), info["bn1.running_mean"])


def test_load_mismatch_raises_and_writes_nothing(tiny_resnet, sequential_cnn):
    model = TorchModel(tiny_resnet)
    before = model.dump_native_info()
    info = dict(before)
    info["conv1.weight"] = info["conv1.weight"] + 1
    info["fc.weight"] = np.zeros((3, 16), dtype=np.float32)
    with pytest.raises(RuntimeError, match=r"fc.weight: \(3, 16\) vs \(10, 16\)"):
        model.load_native_info(info)
    assert np.array_equal(model.dump_native_info()["conv1.weight"], before["conv1.weight"])

    with pytest.raises(RuntimeError, match="Reference Model.*Other|Other.*Reference Model"):
        model.absorb_native(TorchModel(sequential_cnn, name="Other"))


def test_absorb_native_takes_trained_weights_and_returns_self(tiny_resnet):
    model = TorchModel(tiny_resnet)
    assert model.absorb_native(model) is model
    trained = model.clone()
    for p in trained.native_model.parameters():
        p.data.add_(0.5)
    layers_before = model.flat_view()
    assert model.absorb_native(trained) is model
    assert model.flat_view() == layers_before
    assert torch.equal(out(model, X), out(trained, X))


def test_checkpoint_hash_is_a_content_digest(tiny_resnet):
    model = TorchModel(tiny_resnet)
    digest = model.checkpoint_hash()
    assert len(digest) == 32 and model.clone().checkpoint_hash() == digest
    layer = model.flat_view()[0]
    layer.weights = layer.weights * 0  # a dry-run candidate: still computable, and different
    assert model.checkpoint_hash() != digest
    block_model = TorchModel(type(tiny_resnet)())
    conv = layer_at(block_model, "layer1.conv1")
    block_model.replace_layer(conv, two_layer_block(conv), Op("tucker"))
    assert block_model.checkpoint_hash() != TorchModel(type(tiny_resnet)()).checkpoint_hash()


def test_checkpoint_hash_is_the_same_in_another_process(sequential_cnn):
    model = TorchModel(sequential_cnn)
    with torch.no_grad():
        for i, p in enumerate(sequential_cnn.parameters()):
            p.copy_(torch.arange(p.numel(), dtype=p.dtype).reshape(p.shape) * (i + 1) / 100)
    script = textwrap.dedent("""
        import torch
        from torch import nn
        from tarvelo_torch import TorchModel
        net = nn.Sequential(
            nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 1), nn.ReLU(),
            nn.Conv2d(8, 16, 3, stride=2, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
            nn.Linear(16, 10))
        with torch.no_grad():
            for i, p in enumerate(net.parameters()):
                p.copy_(torch.arange(p.numel(), dtype=p.dtype).reshape(p.shape) * (i + 1) / 100)
        print(TorchModel(net).checkpoint_hash())
    """)
    env = dict(os.environ, PYTHONHASHSEED="12345")
    other = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert other.stdout.strip() == model.checkpoint_hash()


# ---------------------------------------------------------------- graph
def test_graph_of_the_residual_model(tiny_resnet):
    model = TorchModel(tiny_resnet)
    graph = model.parse_into_graph(torch.randn(1, 3, 8, 8))
    by_name = {node.name: node for node in graph.nodes}
    flat = {tessel_path(l): l for l in model.flat_view()}
    for path, layer in flat.items():  # the model's own layer objects, not copies
        assert by_name[path.replace(".", "_")].layer is layer
    adds = [n for n in graph.nodes if isinstance(n.layer, tessel.GraphLayer) and n.layer.info == "add"]
    assert len(adds) == 2 and repr(adds[0].layer) == "<GraphLayer['add']>"
    # the first join adds layer1's branch to the stem's output
    assert {p.name for p in graph.predecessors(adds[0])} == {"layer1_bn2", "relu"}
    assert graph.inputs == {by_name["conv1"]} and graph.outputs == {by_name["fc"]}
    assert by_name["layer2_downsample_0"].native_depth == by_name["layer2_conv1"].native_depth


# ---------------------------------------------------------------- graph-surgeon sessions
class CountingSurgeon(GraphSurgeon):
    log = []

    def prune_channels(self, layer, idxs):
        self.log.append(("prune", self.model_args))
        return 0

    def cache(self):
        self.log.append("cache")

    def release_cache(self):
        self.log.append("release")


class CountingSession(GraphSurgeonSession):
    def make_graph_surgeon(self, model, model_args):
        return CountingSurgeon(model, model_args)


class SurgicalModel(TorchModel):
    graph_surgeon_session_cls = CountingSession


def test_graph_surgeon_session_closes_on_every_exit(sequential_cnn):
    CountingSurgeon.log = []
    model = SurgicalModel(sequential_cnn)
    with model.graph_surgeon_session("args"):
        surgeon = model.get_graph_surgeon()
        assert model.get_graph_surgeon() is surgeon and surgeon.model is model
        assert surgeon.prune_channels(model.flat_view()[0], []) == 0
        with pytest.raises(RuntimeError, match="graph surgeon session already open"):
            with model.graph_surgeon_session("again"):
                pass
    with pytest.raises(KeyError):
        with model.graph_surgeon_session("args"):
            raise KeyError("pruning failed")
    with model.graph_surgeon_session("later"):  # not locked by the failure
        pass
    assert CountingSurgeon.log == ["cache", ("prune", "args"), "release", "cache", "release", "cache", "release"]


def test_surgeon_outside_a_session_is_one_shot(sequential_cnn):
    CountingSurgeon.log = []
    model = SurgicalModel(sequential_cnn)
    surgeon = model.get_graph_surgeon()
    assert CountingSurgeon.log == []
    assert surgeon.prune_channels(model.flat_view()[0], [1]) == 0
    assert CountingSurgeon.log == ["cache", ("prune", None), "release"]

    with model.graph_surgeon_session(None):
        assert model.clone()._surgeon_session is None


class Unsurgical(TorchModel):
    graph_surgeon_session_cls = NotImplemented


def test_no_surgeon_offered_is_a_clear_error(sequential_cnn):
    model = Unsurgical(sequential_cnn)
    with pytest.raises(NotSupportedError, match="no graph surgeon"):
        with model.graph_surgeon_session(None):
            pass
    with pytest.raises(NotSupportedError):
        model.get_graph_surgeon()
    with pytest.raises(NotSupportedError):  # the failed entry left no session behind
        model.get_graph_surgeon()


# ---------------------------------------------------------------- default forward pass
def test_forward_pass_from_shape_and_from_loader():
    fp = TorchForwardPass(input_shape=(3, 8, 8))
    assert fp.create_random_model_inputs(1).shape == (1, 3, 8, 8)
    assert fp.create_random_model_inputs(batch_size=4).shape == (4, 3, 8, 8)

    loader = [(torch.randn(5, 2, 7), torch.zeros(5)), "never read"]
    from_loader = TorchForwardPass(dataloader=loader)
    x = from_loader.create_random_model_inputs(2)
    assert x.shape == (2, 2, 7) and x.dtype == torch.float32

    tokens = TorchForwardPass(dataloader=[((torch.ones(3, 4, dtype=torch.long), torch.randn(3, 1)), None)])
    ids, extra = tokens.create_random_model_inputs(1)
    assert ids.dtype == torch.long and ids.shape == (1, 4) and extra.shape == (1, 1)

    with pytest.raises(ValueError, match="exactly one"):
        TorchForwardPass()
    for shape in (10, (3, "8")):
        with pytest.raises(TypeError, match=rf"input_shape .* got {re.escape(repr(shape))}"):
            TorchForwardPass(input_shape=shape)


@pytest.mark.parametrize("batch", [torch.randn(2, 3), (torch.randn(2, 3),), {"x": torch.randn(2, 3)},
                                   ("text", torch.zeros(2))])
def test_forward_pass_rejects_other_batches(batch):
    with pytest.raises(UnrecognizedInputError):
        TorchForwardPass(dataloader=[batch]).create_random_model_inputs(1)
