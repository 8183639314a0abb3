"""The torch graph surgeon: channel pruning propagated through the model, all or nothing."""
import copy
from collections import OrderedDict

import pytest
import torch
from torch import nn

from tarvelo.core.kestrix.kestrix import Kestrix, LayerOperation
from tarvelo_torch import TorchFramework, TorchModel
from tarvelo_torch import surgeon as S
from tarvelo_torch.inputs import InputLayout

from caching_models import GainNet
from reshaped_models import ShuffleNet, TokenEncoder, Tokens

KESTRIX = Kestrix(TorchFramework())


class Concat(nn.Module):
    def __init__(self):
        super().__init__()
        self.a = nn.Conv2d(3, 4, 3, padding=1)
        self.b = nn.Conv2d(3, 6, 1)
        self.c = nn.Conv2d(10, 5, 3, padding=1)

    def forward(self, x):
        return self.c(torch.cat([self.a(x), self.b(x)], 1))


class Depthwise(nn.Module):
    def __init__(self):
        super().__init__()
        self.expand = nn.Conv2d(3, 8, 1)
        self.bn = nn.BatchNorm2d(8)
        self.dw = nn.Conv2d(8, 8, 3, padding=1, groups=8)
        self.project = nn.Conv2d(8, 4, 1)

    def forward(self, x):
        return self.project(torch.relu(self.dw(self.bn(self.expand(x)))))


class Grouped(nn.Module):
    """A convolution of 2 groups of 4 channels between two ungrouped ones (a ResNeXt's or RegNet's block)."""

    def __init__(self, transposed=False):
        super().__init__()
        self.a = nn.Conv2d(3, 8, 1)
        self.b = (nn.ConvTranspose2d if transposed else nn.Conv2d)(8, 8, 3, padding=1, groups=2)
        self.c = nn.Conv2d(8, 4, 1)

    def forward(self, x):
        return self.c(torch.relu(self.b(torch.relu(self.a(x)))))


class Flatten(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.fc = nn.Linear(4 * 6 * 6, 5)

    def forward(self, x):
        return self.fc(torch.flatten(self.conv(x), 1))


class Joined(nn.Module):
    """Image features pooled to `pool` x `pool` and flattened, joined with a table's and a category's
    features before the head: the flattened block sits inside a wider concatenation."""

    def __init__(self, pool):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.pool = nn.AdaptiveAvgPool2d(pool)
        self.table = nn.Linear(6, 8)
        self.cat = nn.Embedding(10, 4)
        self.head = nn.Linear(8 * pool * pool + 8 + 4, 3)

    def forward(self, image, table, cat):
        features = torch.flatten(self.pool(torch.relu(self.conv(image))), 1)
        return self.head(torch.cat([features, self.table(table), self.cat(cat)], 1))


class Flatten1d(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv1d(3, 4, 3)
        self.fc = nn.Linear(4 * 6, 5)

    def forward(self, x):
        return self.fc(torch.flatten(self.conv(x), 1))


def joined_inputs(n):
    return torch.randn(n, 3, 6, 6), torch.randn(n, 6), torch.randint(0, 10, (n,))


class AddInput(nn.Module):
    """A residual join with the model input: the conv's channels cannot be pruned alike."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 3, 3, padding=1)
        self.head = nn.Conv2d(3, 2, 1)

    def forward(self, x):
        return self.head(x + self.conv(x))


def layer_named(model, path):
    return next(l for l in model.flat_view() if l.meta["native_parent"] + "." + l.meta["native_id"] == path
                or l.meta["native_id"] == path and not l.meta["native_parent"])


def snapshot(native):
    return {k: v.clone() for k, v in native.state_dict().items()}, repr(native), [
        (m, dict(vars(m)["_parameters"])) for m in native.modules()]


def assert_unchanged(native, before):
    state, text, params = before
    after = native.state_dict()
    assert list(after) == list(state) and all(torch.equal(after[k], state[k]) for k in state)
    assert repr(native) == text
    assert all(dict(vars(m)["_parameters"]) == p for m, p in params)


def zero_channels(native, path, idxs):
    """A copy of the model whose `path` layer outputs zeros on the channels `idxs`."""
    twin = copy.deepcopy(native)
    module = twin.get_submodule(path)
    with torch.no_grad():
        module.weight[idxs] = 0
        if module.bias is not None:
            module.bias[idxs] = 0
    return twin


@pytest.mark.parametrize("make, path, idxs, x", [
    (Concat, "b", [1, 3], (torch.randn(2, 3, 6, 6),)),
    (Flatten, "conv", [0, 2], (torch.randn(2, 3, 8, 8),)),
    (Flatten1d, "conv", [1, 2], (torch.randn(2, 3, 8),)),
    # Channels flattened into a concatenation: a block of one value per channel, then of four.
    (lambda: Joined(1), "conv", [0, 2, 3, 5, 6, 7], joined_inputs(2)),
    (lambda: Joined(2), "conv", [1, 4], joined_inputs(2)),
    # A grouped convolution's groups keep as many channels as each other: its inputs at the same places
    # of every group, its outputs as many of each group.
    (Grouped, "a", [1, 5], (torch.randn(2, 3, 6, 6),)),
    (Grouped, "b", [0, 1, 6, 7], (torch.randn(2, 3, 6, 6),)),
])
def test_pruning_equals_switching_the_channels_off(make, path, idxs, x):
    torch.manual_seed(0)
    native = make().eval()
    expected = zero_channels(native, path, idxs)(*x)
    model = TorchModel(native)
    layer = layer_named(model, path)
    with model.graph_surgeon_session(tuple(t[:1] for t in x)):
        assert model.get_graph_surgeon().prune_channels(layer, idxs) == 0
    assert layer.native_layer is native.get_submodule(path)
    assert layer.weights.shape[0] == layer.native_layer.out_channels
    torch.testing.assert_close(native(*x), expected)


class ResidualTokens(nn.Module):
    """Token ids through an embedding into a residual stream with a layer norm, as a transformer's
    hidden width runs: every module reading or writing the stream shares its channels."""

    def __init__(self):
        super().__init__()
        self.embed = nn.Embedding(12, 8)
        self.up = nn.Linear(8, 16)
        self.down = nn.Linear(16, 8)
        self.norm = nn.LayerNorm(8)
        self.head = nn.Linear(8, 2)

    def forward(self, ids):
        x = self.embed(ids)
        return self.head(self.norm(x + self.down(torch.relu(self.up(x)))).mean(1))


def test_a_pruned_channel_leaves_every_layer_coupled_to_it_embeddings_and_norms_included():
    torch.manual_seed(0)
    native = ResidualTokens().eval()
    before = copy.deepcopy(native)
    model = TorchModel(native)
    ids = torch.randint(0, 12, (2, 5))
    kept = [0, 2, 3, 5, 6, 7]
    with model.graph_surgeon_session((ids[:1],)):
        assert model.get_graph_surgeon().prune_channels(layer_named(model, "down"), [1, 4]) == 0
    assert (native.embed.embedding_dim, native.norm.normalized_shape, native.up.in_features,
            native.head.in_features, native.down.out_features) == (6, (6,), 6, 6, 6)
    # what stays is the kept channels' own weights, so the stream carries them as it did
    torch.testing.assert_close(native.embed.weight, before.embed.weight[:, kept])
    torch.testing.assert_close(native.norm.weight, before.norm.weight[kept])
    torch.testing.assert_close(native.up.weight, before.up.weight[:, kept])
    assert native(ids).shape == (2, 2)


@pytest.mark.parametrize("fixture, path, ratio", [
    ("tiny_resnet", "layer2.conv1", 0.5),
    ("tiny_resnet", "conv1", 0.25),          # coupled through both residual joins
    ("tiny_resnet", "layer2.downsample.0", 0.5),
    ("sequential_cnn", "4", 0.5),            # before pooling, flatten and the classifier
])
def test_pruning_inside_networks_keeps_them_runnable(request, fixture, path, ratio):
    native = request.getfixturevalue(fixture)
    model = TorchModel(native)
    x = torch.randn(2, 3, 16, 16)
    out_shape = native(x).shape
    layer = layer_named(model, path)
    channels = layer.out_channels
    with model.graph_surgeon_session(x[:1]):
        new = KESTRIX.l2_pruning(layer, ratio, model)
    assert new == [layer]
    assert layer.out_channels == layer.weights.shape[0] == channels - round(channels * ratio)
    assert native(x).shape == out_shape
    for l in model.flat_view():  # every layer object still describes its own module
        if hasattr(l, "in_channels"):
            assert l.weights.shape[:2] == (l.out_channels, l.in_channels // l.groups)


def test_depthwise_block_follows_its_producer():
    torch.manual_seed(0)
    native = Depthwise()
    model = TorchModel(native)
    expand, bn, dw, project = model.flat_view()
    with model.graph_surgeon_session(torch.randn(1, 3, 5, 5)):
        assert KESTRIX.l2_pruning(expand, 0.25, model) == [expand]
    assert (expand.out_channels, bn.dimensions, dw.groups, dw.out_channels, project.in_channels) == (6,) * 5
    assert native(torch.randn(1, 3, 5, 5)).shape == (1, 4, 5, 5)


@pytest.mark.parametrize("idxs", [[8], [-1], [1, 1], list(range(8)), ["a"]])
def test_a_refused_prune_leaves_the_model_bit_identical(sequential_cnn, idxs):
    model = TorchModel(sequential_cnn)
    layer = model.flat_view()[0]
    before = snapshot(sequential_cnn)
    with model.graph_surgeon_session(torch.randn(1, 3, 8, 8)):
        assert model.get_graph_surgeon().prune_channels(layer, idxs)
    assert_unchanged(sequential_cnn, before)


class AttentionBlock(nn.Module):
    """A residual stream through an attention's heads and a feed-forward block."""

    def __init__(self, width=32):
        super().__init__()
        self.inp = nn.Linear(8, width)
        self.attention = nn.MultiheadAttention(width, 4, batch_first=True)
        self.ff = nn.Sequential(nn.Linear(width, 64), nn.ReLU(), nn.Linear(64, width))
        self.head = nn.Linear(width, 2)

    def forward(self, x):
        x = self.inp(x)
        x = x + self.attention(x, x, x)[0]
        x = x + self.ff(x)
        return self.head(x.mean(1))


def test_a_prune_whose_coupling_the_graph_cannot_follow_is_refused_not_grown_without_bound():
    # The graph maps the residual stream through the heads' reshapes around a cycle, multiplying the
    # channel indexes at each turn: unbounded, the grouping alone fills the memory.
    torch.manual_seed(0)
    native = AttentionBlock().eval()
    model = TorchModel(native)
    layer = next(l for l in model.flat_view() if l.native_layer is native.ff[2])
    before = snapshot(native)
    with model.graph_surgeon_session(torch.randn(1, 19, 8)):
        surgeon = model.get_graph_surgeon()
        assert surgeon.prune_channels(layer, list(range(16))) == 1
    assert surgeon.refusal.startswith("its channels are coupled through reshapes that the dependency graph maps "
                                      "beyond every width of the model (96)")
    assert_unchanged(native, before)


class NormedConsumer(nn.Module):
    """Plain convolutions whose channels reach a weight-normalised one, directly or through a
    residual join."""

    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(3, 8, 3, padding=1)
        self.mid = nn.Conv2d(8, 8, 3, padding=1)
        self.normed = nn.utils.parametrizations.weight_norm(nn.Conv2d(8, 8, 3, padding=1))
        self.side = nn.Conv2d(8, 8, 1)
        self.head = nn.Conv2d(8, 2, 1)

    def forward(self, x):
        x = torch.relu(self.mid(torch.relu(self.first(x))))
        x = torch.relu(self.normed(x)) + self.side(x)
        return self.head(x)


@pytest.mark.parametrize("path, reached", [("mid", "normed"), ("side", "normed")])
def test_a_prune_reaching_a_parametrized_layer_is_refused_naming_it(recwarn, path, reached):
    # The parametrization computes the weight from its own tensors: a prune cannot cut it.
    torch.manual_seed(0)
    native = NormedConsumer().eval()
    model = TorchModel(native)
    x = torch.randn(1, 3, 6, 6)
    before = snapshot(native)
    with model.graph_surgeon_session(x):
        surgeon = model.get_graph_surgeon()
        assert surgeon.prune_channels(layer_named(model, path), [1, 2]) == 1
    assert surgeon.refusal.startswith(f"its channels reach '{reached}' (ParametrizedConv2d), whose weight a "
                                      "parametrization computes")
    assert "remove_parametrizations" in surgeon.refusal
    assert_unchanged(native, before)
    assert not [w for w in recwarn if "torch_pruning" in w.filename]
    # channels that stay clear of it are still pruned
    with model.graph_surgeon_session(x):
        assert model.get_graph_surgeon().prune_channels(layer_named(model, "first"), [1, 2]) == 0
    assert native.first.out_channels == 6 and native(x).shape == (1, 2, 6, 6)


@pytest.mark.parametrize("frozen, path, why", [
    ("first", "first", "the layer is frozen"),  # traced without a gradient: no node of the graph
    ("mid", "mid", "the layer is frozen"),
    ("mid", "first", "its channels reach 'mid' (Conv2d), which is frozen"),
], ids=["own-first", "own-inner", "coupled"])
def test_a_prune_of_or_reaching_a_frozen_layer_is_refused_naming_why(frozen, path, why):
    torch.manual_seed(0)
    native = nn.Sequential(OrderedDict(first=nn.Conv2d(3, 8, 3, padding=1), act=nn.ReLU(),
                                       mid=nn.Conv2d(8, 8, 3, padding=1), act2=nn.ReLU(),
                                       last=nn.Conv2d(8, 4, 3, padding=1))).eval()
    native.get_submodule(frozen).requires_grad_(False)
    model = TorchModel(native)
    x = torch.randn(1, 3, 6, 6)
    before = snapshot(native)
    with model.graph_surgeon_session(x):
        surgeon = model.get_graph_surgeon()
        assert surgeon.prune_channels(layer_named(model, path), [1, 2]) == 1
    assert surgeon.refusal.startswith(why)
    assert_unchanged(native, before)


class FunctionalConv(nn.Module):
    """A convolution computed from a Parameter outside any layer (a second Parameter over a layer's
    weight, say): the dependency graph reads its kernel's size as the channels it shares."""

    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(3, 8, 3, padding=1)
        self.second = nn.Conv2d(8, 8, 3, padding=1)
        self.shadow = nn.Parameter(torch.randn(8, 8, 3, 3))
        self.head = nn.Linear(8, 2)

    def forward(self, x):
        x = torch.relu(self.second(torch.relu(self.first(x))))
        return self.head(nn.functional.conv2d(x, self.shadow, padding=1).mean((2, 3)))


def test_a_prune_that_would_leave_a_tensor_outside_any_layer_without_channels_names_it():
    torch.manual_seed(0)
    native = FunctionalConv().eval()
    model = TorchModel(native)
    before = snapshot(native)
    with model.graph_surgeon_session(torch.randn(1, 3, 6, 6)):
        surgeon = model.get_graph_surgeon()
        assert surgeon.prune_channels(layer_named(model, "second"), [1, 2, 3]) == 1
    assert surgeon.refusal.startswith("the parameter 'shadow' of shape (8, 8, 3, 3), which the forward uses outside "
                                      "any layer, would keep none of its 3 channels")
    assert "self.layer(x)" in surgeon.refusal
    assert_unchanged(native, before)


def test_a_failed_prune_is_rolled_back():
    torch.manual_seed(0)
    native = AddInput()
    model = TorchModel(native)
    x = torch.randn(1, 3, 4, 4)
    before = snapshot(native)
    layer = model.flat_view()[0]
    with model.graph_surgeon_session(x):
        assert model.get_graph_surgeon().prune_channels(layer, [0]) == 1
        assert KESTRIX.l2_pruning(layer, 0.4, model) is None  # the engine cancels the operation
    assert_unchanged(native, before)
    # why, naming the layer, for a search to tell
    [refusal] = model.refusals
    assert refusal.startswith("Convolution2D conv: the model no longer ran once pruned (RuntimeError: ")
    assert layer.out_channels == 3 and layer.native_layer is native.conv
    assert native(x).shape == (1, 2, 4, 4)


def test_one_graph_per_session_and_modes_kept(monkeypatch, tiny_resnet):
    builds = []
    real = S.TorchGraphSurgeon._build_graph
    monkeypatch.setattr(S.TorchGraphSurgeon, "_build_graph", lambda self: builds.append(1) or real(self))
    tiny_resnet.train()
    model = TorchModel(tiny_resnet)
    stats = tiny_resnet.bn1.running_mean.clone()
    convs = [l for l in model.flat_view() if type(l).__name__ == "Convolution2D" and l.groups == 1]
    with model.graph_surgeon_session(torch.randn(1, 3, 16, 16)):
        assert model.get_graph_surgeon().prune_channels(convs[-1], []) == 0
        for layer in convs[-2:]:
            KESTRIX.l2_pruning(layer, 0.25, model)
    assert builds == [1]
    assert all(m.training for m in tiny_resnet.modules())
    torch.testing.assert_close(tiny_resnet.bn1.running_mean, stats)


def test_outside_a_session_the_inputs_are_guessed(sequential_cnn):
    model = TorchModel(sequential_cnn)
    layer = model.flat_view()[0]
    assert KESTRIX.l2_pruning(layer, 0.5, model) == [layer]
    assert layer.out_channels == 4 and sequential_cnn(torch.randn(1, 3, 10, 10)).shape == (1, 10)


def test_inputs_that_cannot_be_guessed_are_a_clear_error():
    native = nn.Sequential(nn.Conv2d(3, 4, 3), nn.Flatten(), nn.Linear(4 * 9 * 9, 2))
    model = TorchModel(native)
    with pytest.raises(ValueError, match="open its graph surgeon session with model_args"):
        model.get_graph_surgeon().prune_channels(model.flat_view()[0], [0])


def test_a_layer_replaced_inside_the_session_is_seen_by_the_next_prune(monkeypatch, sequential_cnn):
    builds = []
    real = S.TorchGraphSurgeon._build_graph
    monkeypatch.setattr(S.TorchGraphSurgeon, "_build_graph", lambda self: builds.append(1) or real(self))
    model = TorchModel(sequential_cnn)
    first, middle = model.flat_view()[:2]
    x = torch.randn(1, 3, 8, 8)
    with model.graph_surgeon_session(x):
        KESTRIX.l2_pruning(first, 0.5, model)
        op_layers = KESTRIX.tucker(middle, 3, strictly_size_decreasing=False)
        model.replace_layer(middle, op_layers, LayerOperation("tucker", middle, {"rank": 3}))
        assert KESTRIX.l2_pruning(first, 0.5, model) == [first]
    assert builds == [1, 1] and first.out_channels == 2
    assert op_layers[0].in_channels == 2 and sequential_cnn(x).shape == (1, 10)


class Heads(nn.Module):
    """A trunk and two heads, returned as a tuple or a dict (the class head also feeds the box head)."""

    def __init__(self, form):
        super().__init__()
        self.form = form
        self.trunk = nn.Linear(6, 8)
        self.classes = nn.Linear(8, 4)
        self.boxes = nn.Linear(8, 2)

    def forward(self, x):
        h = torch.relu(self.trunk(x))
        out = (self.classes(h), self.boxes(h))
        if self.form == "record-with-none":  # a library's output record: no loss without labels
            return {"loss": None, "classes": out[0], "boxes": out[1]}
        return out if self.form == "tuple" else dict(zip(("classes", "boxes"), out))


@pytest.mark.parametrize("make, path, idxs, x", [
    (lambda: nn.Sequential(nn.Linear(6, 8), nn.ReLU(), nn.Linear(8, 4)), "2", [0, 2], torch.randn(1, 6)),
    (lambda: Heads("tuple"), "classes", [1], torch.randn(1, 6)),
    (lambda: Heads("dict"), "boxes", [0], torch.randn(1, 6)),
    (AddInput, "head", [0], torch.randn(1, 3, 4, 4)),
])
def test_a_prune_of_the_model_outputs_is_refused_and_rolled_back(make, path, idxs, x):
    torch.manual_seed(0)
    native = make().eval()
    model = TorchModel(native)
    layer = layer_named(model, path)
    before = snapshot(native)
    with model.graph_surgeon_session(x):
        surgeon = model.get_graph_surgeon()
        assert surgeon.prune_channels(layer, idxs) == 1
        assert surgeon.refusal.startswith("its output channels are the model's outputs")
        assert KESTRIX.l2_pruning(layer, 0.5, model) is None
    assert_unchanged(native, before)
    [refusal] = model.refusals
    assert refusal.startswith(f"{type(layer).__name__} {path}: its output channels are the model's outputs")


@pytest.mark.parametrize("form", ["tuple", "dict", "record-with-none"])
def test_an_inner_layer_of_a_model_with_several_outputs_is_still_pruned(form):
    torch.manual_seed(0)
    native = Heads(form).eval()
    model = TorchModel(native)
    layer = layer_named(model, "trunk")
    x = torch.randn(2, 6)
    with model.graph_surgeon_session(x[:1]):
        assert KESTRIX.l2_pruning(layer, 0.5, model) == [layer]
    assert native.trunk.out_features == native.classes.in_features == native.boxes.in_features == 4
    out = native(x)
    assert [t.shape for t in (out if form == "tuple" else out.values()) if t is not None] == [(2, 4), (2, 2)]
    assert model.refusals == []


SHUFFLE = "its channels reach reshapes that reorder them (a channel shuffle, for one)"
HEADS = "its channels reach a reshape that splits them from 64 into 2 x 32"


@pytest.mark.parametrize("make, x, outcomes", [
    # Layers whose channels stay inside a branch, or meet no shuffle, are pruned; those joined into
    # a shuffle are refused: the graph would map them onto the wrong channels of the next unit.
    (ShuffleNet, torch.randn(1, 3, 8, 8),
     {"stem.0": None, "stage.0.branch.0": None, "stage.2.branch.3": None, "last.0": None,
      "stage.0.left.2": SHUFFLE, "stage.1.branch.5": SHUFFLE, "stage.2.branch.5": SHUFFLE}),
    # Projections viewed as heads are refused; the residual stream and the feed-forward block are not.
    (TokenEncoder, torch.randn(1, 5, 8),
     {"embed": None, "ff.0": None, "attention.query": HEADS, "attention.key": HEADS, "attention.value": HEADS}),
    # Channels that every reshape gives back whole are followed.
    (Tokens, torch.randn(1, 3, 4, 4), {"conv": None, "mix": None}),
])
def test_channels_split_into_heads_or_shuffled_groups_are_refused_the_rest_pruned(make, x, outcomes):
    torch.manual_seed(0)
    native = make().eval()
    model = TorchModel(native)
    out_shape = native(x).shape
    for path, refusal in outcomes.items():
        layer = layer_named(model, path)
        before, width = snapshot(native), layer.native_layer.weight.shape[0]
        with model.graph_surgeon_session(x):
            surgeon = model.get_graph_surgeon()
            result = surgeon.prune_channels(layer, [0, 1])
        if refusal is None:
            assert result == 0 and layer.native_layer.weight.shape[0] == width - 2, path
        else:
            assert result == 1 and surgeon.refusal.startswith(refusal)
            assert_unchanged(native, before)
        assert native(x).shape == out_shape


GROUPED = "its channels reach the grouped convolution 'b' ({}, 2 groups of 4 {} channels), whose groups "


@pytest.mark.parametrize("transposed, path, idxs, refusal", [
    # the weights of other channels than those kept, or no longer a whole number of channels per group
    (False, "a", [1, 6], GROUPED.format("Conv2d", "input") + "this prune would break: it takes 2 of its 8 input "
     "channels, 1 in each group, not at the same places, where every group must lose those at the same places"),
    (False, "a", [0], GROUPED.format("Conv2d", "input") + "this prune would break: it takes 1 of its 8 input "
     "channels, from 0 to 1 in a group, where every group must lose those at the same places"),
    (False, "b", [0, 5, 6, 7], GROUPED.format("Conv2d", "output") + "this prune would break: it takes 4 of its 8 "
     "output channels, from 1 to 3 in a group, where every group must lose as many"),
    (True, "a", [1, 5], GROUPED.format("ConvTranspose2d", "input") + "a prune cannot follow"),
], ids=["inputs-at-other-places", "inputs-of-one-group", "outputs-unevenly", "transposed"])
def test_a_prune_that_would_break_a_grouped_convolution_is_refused_naming_it(transposed, path, idxs, refusal):
    torch.manual_seed(0)
    native = Grouped(transposed).eval()
    model = TorchModel(native)
    before = snapshot(native)
    with model.graph_surgeon_session(torch.randn(1, 3, 6, 6)):
        surgeon = model.get_graph_surgeon()
        assert surgeon.prune_channels(layer_named(model, path), idxs) == 1
    assert surgeon.refusal == refusal
    assert_unchanged(native, before)


@pytest.mark.parametrize("where, why", [
    ("torch_pruning.DependencyGraph.get_pruning_group", "the dependency graph could not follow its channels "
                                                        "(ZeroDivisionError: integer division or modulo by zero)"),
    ("torch_pruning.dependency.shape_infer.init_shape_information",
     "the dependency graph of the model could not be built (ZeroDivisionError: integer division or modulo by zero)"),
])
def test_a_failure_of_the_graph_library_refuses_the_prune_and_leaves_the_model(monkeypatch, sequential_cnn,
                                                                               where, why):
    def fail(*args, **kwargs):
        return 1 // 0

    monkeypatch.setattr(where, fail)
    model = TorchModel(sequential_cnn)
    layer = model.flat_view()[0]
    before = snapshot(sequential_cnn)
    with model.graph_surgeon_session(torch.randn(1, 3, 8, 8)):
        surgeon = model.get_graph_surgeon()
        assert surgeon.prune_channels(layer, [0]) == 1 and surgeon.refusal == why
    assert_unchanged(sequential_cnn, before)


def test_inputs_the_model_cannot_take_are_still_the_callers_error(sequential_cnn):
    model = TorchModel(sequential_cnn)
    with pytest.raises(RuntimeError):
        with model.graph_surgeon_session(torch.randn(1, 5, 8, 8)):
            pass


def _check_inputs(model, x):
    model.check_input_layout(InputLayout(x).to_plain())


def _prune_on_guessed_inputs(model, x):
    KESTRIX.l2_pruning(layer_named(model, "conv1"), 0.5, model)


def _prune_in_a_session(model, x):
    with model.graph_surgeon_session(x):
        KESTRIX.l2_pruning(layer_named(model, "conv1"), 0.5, model)


def _refused_once_run(model, x):
    # the head's channels are the model's outputs: seen in the forward after the prune
    with model.graph_surgeon_session(x):
        assert model.get_graph_surgeon().prune_channels(layer_named(model, "head"), [0]) == 1


@pytest.mark.parametrize("probe", [_check_inputs, _prune_on_guessed_inputs, _prune_in_a_session, _refused_once_run])
def test_the_forwards_that_check_inputs_and_prunes_leave_nothing_on_the_model(probe):
    # A model in evaluation mode caches its gain in its first forward; a reload writes other weights
    # right after these forwards, so a cache they left would be stale.
    native = GainNet().eval()
    model = TorchModel(native)
    probe(model, torch.randn(1, 1, 8, 8))
    assert native.gain.cache == {}
    assert not any(m.training for m in native.modules())


def test_a_layer_the_forward_runs_without_calling_it_is_refused_saying_so():
    # Called through a weak method of its forward, the layer is on the data path, where the dependency
    # graph, traced from calls of the modules, cannot see it.
    import weakref

    class Called(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Conv2d(3, 8, 3, padding=1)
            self.b = nn.Conv2d(8, 8, 3, padding=1)
            self.unused = nn.Conv2d(8, 8, 3, padding=1)
            self.head = nn.Conv2d(8, 4, 1)
            self.run_b = weakref.WeakMethod(self.b.forward)

        def forward(self, x):
            return self.head(torch.relu(self.run_b()(torch.relu(self.a(x)))))

    model = TorchModel(Called())
    with model.graph_surgeon_session(torch.randn(1, 3, 8, 8)):
        surgeon = model.get_graph_surgeon()
        assert surgeon.prune_channels(layer_named(model, "b"), [1, 2]) == 1
        assert surgeon.refusal == (
            "the model's forward runs the layer without calling its module (its forward method or its weights used "
            "directly, as through a bound method or a weak method), where the engine cannot follow its channels: "
            "call the layer itself (self.layer(x)) for it to be pruned")
        assert surgeon.prune_channels(layer_named(model, "unused"), [1, 2]) == 1
        assert surgeon.refusal == "the layer is not on the model's data path"
