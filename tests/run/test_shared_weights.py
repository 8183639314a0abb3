"""Layers that share a weight (tied parameters) are not split by the searches: decomposing each one on
its own would store the shared weight once per layer and make the model larger."""
import logging

import pytest
import torch
from torch import nn

from tarvelo.core.kestrix.kestrix import Kestrix, LayerOperation
from tarvelo.framework.model import native_path
from tarvelo.job import Job
from tarvelo_torch import TorchFramework
from tarvelo_torch.model import TorchModel

from run_helpers import base_config, tiny_cnn

KEPT_LINE = "Layers that share a weight are kept as they are"
SPLIT_LINE = "share one weight in the reference model, but not in the optimized model"


def parameters(native):
    return sum(p.numel() for p in native.parameters())


class Tied(nn.Module):
    """An MLP whose two middle layers share one weight; `free` adds a middle layer of its own."""

    def __init__(self, free=False):
        super().__init__()
        torch.manual_seed(0)
        self.enc = nn.Linear(64, 48)
        self.mid = nn.Linear(48, 48)
        self.mid2 = nn.Linear(48, 48)
        self.mid2.weight = self.mid.weight
        self.free = nn.Linear(48, 48) if free else nn.Identity()
        self.out = nn.Linear(48, 2)

    def forward(self, x):
        x = torch.relu(self.enc(x.flatten(1)))
        x = torch.relu(self.mid2(torch.relu(self.mid(x))))
        return self.out(torch.relu(self.free(x)))


class TiedConv(nn.Module):
    """A CNN whose two middle convolutions share one weight."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.c1 = nn.Conv2d(1, 8, 3, padding=1)
        self.c2 = nn.Conv2d(8, 8, 3, padding=1)
        self.c3 = nn.Conv2d(8, 8, 3, padding=1)
        self.c3.weight = self.c2.weight
        self.head = nn.Linear(8, 2)

    def forward(self, x):
        x = torch.relu(self.c3(torch.relu(self.c2(torch.relu(self.c1(x))))))
        return self.head(x.mean((2, 3)))


class Reused(nn.Module):
    """One middle layer called twice, also registered under a second name."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.enc = nn.Linear(64, 48)
        self.mid = nn.Linear(48, 48)
        self.again = self.mid
        self.out = nn.Linear(48, 2)

    def forward(self, x):
        x = torch.relu(self.enc(x.flatten(1)))
        return self.out(torch.relu(self.again(torch.relu(self.mid(x)))))


class OwnTied(nn.Module):
    """A parameter of the root module itself that is also a layer's bias."""

    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(4, 4)
        self.shift = self.lin.bias

    def forward(self, x):
        return self.lin(x) + self.shift


class TiedTokens(nn.Module):
    """Token ids through an embedding, a residual MLP and an output projection tied to the embedding
    (as language models tie them): the MLP's output channels are coupled to both ends of the tie."""

    def __init__(self, vocab=12, width=16):
        super().__init__()
        torch.manual_seed(0)
        self.embed = nn.Embedding(vocab, width)
        self.up = nn.Linear(width, 32)
        self.down = nn.Linear(32, width)
        self.lm_head = nn.Linear(width, vocab, bias=False)
        self.lm_head.weight = self.embed.weight

    def forward(self, ids):
        x = self.embed(ids)
        x = x + self.down(torch.relu(self.up(x)))
        return self.lm_head(x).mean(1)


class BiasHead(nn.Module):
    """An output projection tied to the embedding whose bias its holder owns and hands to it, as the
    masked-LM head of transformers' BERT does: two ties, the weight's and the bias's."""

    def __init__(self, embed, vocab=12, width=16):
        super().__init__()
        self.bias = nn.Parameter(torch.zeros(vocab))
        self.decoder = nn.Linear(width, vocab)
        self.decoder.weight = embed.weight
        self.decoder.bias = self.bias

    def forward(self, x):
        return self.decoder(x)


class TiedTokensWithBias(TiedTokens):
    def __init__(self):
        super().__init__()
        del self.lm_head
        self.cls = BiasHead(self.embed)

    def forward(self, ids):
        x = self.embed(ids)
        x = x + self.down(torch.relu(self.up(x)))
        return self.cls(x).mean(1)


def token_data():
    def split(n, seed):
        ids = torch.randint(0, 12, (n, 6), generator=torch.Generator().manual_seed(seed))
        return torch.utils.data.TensorDataset(ids, ids[:, 0] % 12)

    return {"train": split(48, 0), "test": split(24, 1)}


def names(groups):
    return [[native_path(layer) for layer in group] for group in groups]


@pytest.mark.parametrize("net, groups", [
    (Tied, [["mid", "mid2"]]),
    (Reused, []),
    (OwnTied, [["lin", ""]]),
], ids=["tied", "reused", "own-parameter"])
def test_the_layers_that_share_a_weight_are_found_once(net, groups):
    from tarvelo.core.gatherum import tied_groups

    model = TorchModel(net())
    assert names(tied_groups(model)) == groups
    # a candidate is a clone: its layers share the weight as the reference's do
    clone = model.clone()
    assert names(tied_groups(clone)) == groups


def run(tmp_path, data, caplog, native, **extra):
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, **{"optimization": "compression", "bsd": {"rank_multiple": 2}, **extra})
    return Job(TorchFramework(batch_size=16), data, native, config).run()


def said(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records if r.levelno >= level]


@pytest.mark.parametrize("net, extra, reason", [
    (Tied, {}, "and none of the layers between them is decomposed ('mid' (Linear), 'mid2' (Linear): a weight "
               "shared with another layer, which decomposing would store twice)"),
    (TiedConv, {"optimization": "quantization", "custom_compression": {"quantization_args": {}}},
     "and the rules quantize none of the layers between them ('c2' (Conv2d 3x3), 'c3' (Conv2d 3x3): a weight "
     "shared with another layer, which quantizing would store twice)"),
], ids=["compression", "quantization"])
def test_a_model_whose_only_middle_layers_are_tied_is_refused_with_the_reason(tmp_path, data, caplog, net, extra,
                                                                             reason):
    assert run(tmp_path, data, caplog, net().eval(), **extra) is None
    (error,) = [m for m in said(caplog, logging.ERROR) if m.startswith("Nothing to optimize")]
    assert reason in error


def test_compression_keeps_tied_layers_whole_and_never_grows_the_model(tmp_path, data, caplog):
    native = Tied(free=True).eval()
    before = parameters(native)
    out = run(tmp_path, data, caplog, native)
    assert out is not None and parameters(out) < before
    # the tied pair is left as it was, still sharing its weight; the free layer is decomposed
    assert type(out.mid) is nn.Linear and out.mid2.weight is out.mid.weight
    assert isinstance(out.free, nn.Sequential)
    lines = [m for m in said(caplog) if m.startswith(KEPT_LINE)]
    assert lines == [KEPT_LINE + " (decomposing each would store the shared weight twice and make the model "
                                 "larger): 'mid' and 'mid2'"]
    assert not [m for m in said(caplog) if SPLIT_LINE in m]


def test_a_module_called_twice_is_decomposed_once_for_both_calls(tmp_path, data, caplog):
    native = Reused().eval()
    before = parameters(native)
    out = run(tmp_path, data, caplog, native)
    assert out is not None and parameters(out) < before
    # one block, at both names and for both calls
    assert isinstance(out.mid, nn.Sequential) and out.again is out.mid
    assert not any(m.startswith(KEPT_LINE) for m in said(caplog))


@pytest.mark.parametrize("net, operator, params, why", [
    (lambda: Tied(free=True), "svd", {"rank": 4},
     "'mid' shares a weight with 'mid2': decomposed on its own it would store that weight twice"),
    (TiedConv, "lsq", {}, "'c2' shares a weight with 'c3': quantized on its own it would store that weight twice"),
], ids=["svd", "lsq"])
def test_a_recipe_that_splits_a_tied_layer_is_refused_before_any_work_naming_the_tie(tmp_path, data, caplog, capsys,
                                                                                     net, operator, params, why):
    first = "mid" if operator == "svd" else "c2"
    recipe = {"layers": {first: {"operator": operator, "params": params}}}
    root = tmp_path / "run"
    assert run(root, data, caplog, net().eval(), optimization="custom", custom_compression=recipe) is None
    assert said(caplog, logging.ERROR) == [f"Recipe entry {first!r} ({operator}) cannot be applied: {why}"]
    # nothing profiled, trained or exported
    assert not root.exists() and not [m for m in said(caplog) if m.startswith("Reference Model")]
    assert "Traceback" not in capsys.readouterr().out


def test_a_model_file_of_a_tied_layer_decomposed_on_its_own_still_reloads(tmp_path):
    # what a run of an earlier version wrote: the operators themselves still split a tie when asked
    framework = TorchFramework()
    model = TorchModel(Tied(free=True).eval())
    (mid,) = [layer for layer in model.flat_view() if native_path(layer) == "mid"]
    operation = LayerOperation("svd", mid, {"rank": 4})
    model.replace_layer(mid, Kestrix(framework).execute(operation, model=model), operation)
    model.save_as("pkl", path=str(tmp_path / "m.pkl"))
    loaded = TorchModel(Tied(free=True).eval()).load_from_pkl(str(tmp_path / "m.pkl"), Kestrix(framework))
    x = torch.randn(3, 1, 8, 8)
    with torch.no_grad():
        assert torch.equal(loaded.native_model(x), model.native_model(x))
    assert isinstance(loaded.native_model.mid, nn.Sequential)


@pytest.mark.parametrize("extra", [
    {"optimization": "latency", "bspu": {"steps": 1, "low_ratio": 0.5, "latency_runtime": None}},
    {"optimization": "custom",
     "custom_compression": {"layers": {"down": {"operator": "l1cprune", "params": {"ratio": 0.5}}}}},
], ids=["latency", "recipe"])
def test_a_prune_that_splits_a_tie_says_so_once_naming_the_tied_layers(tmp_path, caplog, extra):
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, **{"delta": 30.0, **extra})
    out = Job(TorchFramework(batch_size=16), token_data(), TiedTokens(), config).run()
    assert out.lm_head.weight is not out.embed.weight and out.embed.weight.shape[1] < 16
    assert [m for m in said(caplog, logging.WARNING) if SPLIT_LINE in m] == [
        "'embed' and 'lm_head' " + SPLIT_LINE + ": each holds its own copy of it (channel pruning does not keep a tie)"]


def test_a_prune_that_splits_one_of_two_ties_names_that_tie_alone(tmp_path, caplog):
    # The prune cuts the projection's input columns, so its weight leaves the embedding's; its bias, which
    # no prune reaches, stays the holder's: the warning names the weight's tie and nothing else.
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, optimization="latency", delta=30.0,
                         bspu={"steps": 1, "low_ratio": 0.5, "latency_runtime": None})
    out = Job(TorchFramework(batch_size=16), token_data(), TiedTokensWithBias(), config).run()
    assert out.cls.decoder.weight is not out.embed.weight and out.cls.decoder.bias is out.cls.bias
    assert [m for m in said(caplog, logging.WARNING) if SPLIT_LINE in m] == [
        "'embed' and 'cls.decoder' " + SPLIT_LINE + ": each holds its own copy of it (channel pruning does not keep a tie)"]


def flat_views(native):
    """``native`` with its floating parameters and buffers loaded as views of one flat tensor, none over
    another's bytes (as a flat-buffer checkpoint or optimizer keeps them)."""
    state = {k: t for k, t in native.state_dict().items() if t.is_floating_point()}
    flat = torch.cat([t.reshape(-1) for t in state.values()])
    views = dict(zip(state, flat.split([t.numel() for t in state.values()])))
    native.load_state_dict({k: views[k].view_as(t) for k, t in state.items()}, strict=False, assign=True)
    return native


MEMORY_LINES = ("reads the memory of", "over the memory of", "were tied by their memory")


@pytest.mark.parametrize("optimization, delta", [("compression", 5.0), ("quantization", 50.0), ("latency", 5.0)])
def test_parameters_cut_from_one_flat_tensor_are_not_taken_for_shares(tmp_path, data, caplog, optimization, delta):
    # Each parameter read the storage of the others: every one the run kept was named as reading the
    # memory of a replaced layer's weight, while the model computes with it.
    native = flat_views(tiny_cnn())
    assert len({p.untyped_storage().data_ptr() for p in native.parameters()}) == 1
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=16), data, native,
              base_config(tmp_path, optimization=optimization, delta=delta)).run()
    assert out is not None
    assert [m for m in said(caplog) if any(words in m for words in MEMORY_LINES)] == []


def test_a_real_share_inside_a_flat_tensor_is_still_named_alone(tmp_path, data, caplog):
    native = flat_views(tiny_cnn())
    native.register_buffer("w3", native[3].weight.data[0])  # reads a slice of the weight the recipe decomposes
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, delta=45.0, optimization="custom",
                         custom_compression={"layers": {"3": {"operator": "tucker", "params": {"rank": [4, 4]}}}})
    out = Job(TorchFramework(batch_size=16), data, native, config).run()
    assert out is not None and isinstance(out[3], nn.Sequential)
    lines = [m for m in said(caplog) if any(words in m for words in MEMORY_LINES)]
    assert len(lines) == 1 and lines[0].startswith(
        "The buffer 'w3' (Tensor) reads the memory of the parameter '3.weight', of the layer '3' that the run "
        "replaced ("), lines


class DataTied(nn.Module):
    """Two layers tied the older way: the second's weight a Parameter of its own over the first's memory."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.fc1 = nn.Linear(64, 64)
        self.fc2 = nn.Linear(64, 64)
        self.out = nn.Linear(64, 2)
        self.fc2.weight.data = self.fc1.weight.data

    def forward(self, x):
        return self.out(torch.relu(self.fc2(torch.relu(self.fc1(x.flatten(1))))))


@pytest.mark.parametrize("entry, verb, both", [({"operator": "svd", "params": {"rank": 8}}, "replaced", False),
                                               ({"operator": "l1cprune", "params": {"ratio": 0.5}}, "pruned", False),
                                               ({"operator": "svd", "params": {"rank": 8}}, "replaced", True)],
                         ids=["decomposed", "pruned", "both-decomposed"])
def test_a_tie_made_through_data_is_said_to_be_lost_not_stale(tmp_path, data, caplog, entry, verb, both):
    # fc1's weight is the model's own: it was said to read "that tensor as it was, which the model no
    # longer computes with"; with fc1 decomposed too, that it was "as the run left it"
    caplog.set_level(logging.INFO)
    layers = {"fc1": entry, "fc2": entry} if both else {"fc2": entry}
    config = base_config(tmp_path, delta=45.0, optimization="custom", custom_compression={"layers": layers})
    out = Job(TorchFramework(batch_size=16), data, DataTied(), config).run()
    assert out is not None
    assert not {p.untyped_storage().data_ptr() for p in out.fc1.parameters()} & {
        p.untyped_storage().data_ptr() for p in out.fc2.parameters()}
    lines = [m for m in said(caplog) if any(words in m for words in MEMORY_LINES)]
    assert len(lines) == 1, lines
    reader, layer = ("fc2", "fc1") if both else ("fc1", "fc2")  # fc1 is replaced first
    assert lines[0].startswith(f"The parameter '{reader}.weight' and the parameter '{layer}.weight', of the layer "
                               f"'{layer}' that the run {verb} (")
    assert "the run does not keep that tie" in lines[0] and "as it was" not in lines[0]
    assert "as the run left it" not in lines[0]
