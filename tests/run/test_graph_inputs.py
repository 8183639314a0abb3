"""The model's graph takes as inputs what the data feeds: a forward parameter left at its default (a mask
left at None, a flag left at False, a tensor, a size, a dtype) is a constant, so the layers it reaches are
not "at the model's inputs"; a size read from a tensor is no path of its data; and the layers kept at a
model's ends are its real first and last ones (a residual stream that carries the inputs past a layer
makes no later layer a first one), so every layer between them is in reach of a run."""
import copy
import logging

import pytest
import torch
import torch.nn.functional as F
from torch import nn
from torch.utils.data import TensorDataset

from tarvelo.core.gatherum import LayersGetter
from tarvelo.job import Job
from tarvelo_torch import TorchFramework, TorchForwardPass, TorchModel

from run_helpers import base_config, tiny_cnn


class Attention(nn.Module):
    def __init__(self, dim, heads):
        super().__init__()
        self.heads = heads
        self.qkv = nn.Linear(dim, dim * 3)
        self.proj = nn.Linear(dim, dim)

    def forward(self, x, attn_mask=None, is_causal=False):
        b, n, c = x.shape
        q, k, v = self.qkv(x).reshape(b, n, 3, self.heads, c // self.heads).permute(2, 0, 3, 1, 4).unbind(0)
        x = F.scaled_dot_product_attention(q, k, v, attn_mask=attn_mask, is_causal=is_causal)
        return self.proj(x.transpose(1, 2).reshape(b, n, c))


class Block(nn.Module):
    def __init__(self, dim, heads):
        super().__init__()
        self.norm1, self.attn = nn.LayerNorm(dim), Attention(dim, heads)
        self.norm2, self.fc1, self.fc2 = nn.LayerNorm(dim), nn.Linear(dim, 2 * dim), nn.Linear(2 * dim, dim)

    def forward(self, x, attn_mask=None, is_causal=False):
        x = x + self.attn(self.norm1(x), attn_mask=attn_mask, is_causal=is_causal)
        return x + self.fc2(F.gelu(self.fc1(self.norm2(x))))


class ViT(nn.Module):
    """A vision transformer written as timm writes its own: the forward hands an optional attention mask
    and a causal flag to each block's attention."""

    def __init__(self, dim=16, depth=2, heads=2):
        super().__init__()
        torch.manual_seed(0)
        self.patch_embed = nn.Conv2d(3, dim, 4, stride=4)
        self.blocks = nn.ModuleList(Block(dim, heads) for _ in range(depth))
        self.norm, self.head = nn.LayerNorm(dim), nn.Linear(dim, 2)

    def forward(self, x, attn_mask=None, is_causal=False):
        x = self.patch_embed(x).flatten(2).transpose(1, 2)
        for block in self.blocks:
            x = block(x, attn_mask=attn_mask, is_causal=is_causal)
        return self.head(self.norm(x).mean(1))


def mixed(x, extra):
    return x if extra is None else x + extra


class ExtraInput(nn.Module):
    """A CNN whose optional second input joins between its second and third convolutions."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.c1, self.c2 = nn.Conv2d(3, 8, 3, padding=1), nn.Conv2d(8, 8, 1)
        self.c3, self.c4, self.fc = nn.Conv2d(8, 8, 1), nn.Conv2d(8, 8, 1), nn.Linear(8, 2)

    def forward(self, x, extra=None):
        x = mixed(F.relu(self.c2(F.relu(self.c1(x)))), extra)
        return self.fc(F.relu(self.c4(F.relu(self.c3(x)))).mean((2, 3)))


class CausalSelfAttention(nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.c_attn, self.c_proj = nn.Linear(width, 3 * width), nn.Linear(width, width)
        self.heads, self.width = heads, width

    def forward(self, x):
        B, T, C = x.size()
        q, k, v = self.c_attn(x).split(self.width, dim=2)
        q, k, v = (part.view(B, T, self.heads, C // self.heads).transpose(1, 2) for part in (q, k, v))
        y = F.scaled_dot_product_attention(q, k, v, is_causal=True)
        return self.c_proj(y.transpose(1, 2).contiguous().view(B, T, C))


class GPTBlock(nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.ln_1, self.attn, self.ln_2 = nn.LayerNorm(width), CausalSelfAttention(width, heads), nn.LayerNorm(width)
        self.mlp = nn.Sequential()
        self.mlp.c_fc, self.mlp.gelu, self.mlp.c_proj = nn.Linear(width, 4 * width), nn.GELU(), nn.Linear(4 * width, width)

    def forward(self, x):
        x = x + self.attn(self.ln_1(x))
        return x + self.mlp(self.ln_2(x))


class GPT(nn.Module):
    """A small GPT written the usual way: token and position embeddings added, pre-norm residual blocks,
    sizes read with ``x.size()``, a Linear head (here over the mean token: two classes)."""

    def __init__(self, vocab=16, tokens=8, width=16, heads=2, depth=3):
        super().__init__()
        torch.manual_seed(0)
        self.wte, self.wpe = nn.Embedding(vocab, width), nn.Embedding(tokens, width)
        self.h = nn.ModuleList(GPTBlock(width, heads) for _ in range(depth))
        self.ln_f, self.lm_head = nn.LayerNorm(width), nn.Linear(width, 2)

    def forward(self, idx):
        b, t = idx.size()
        x = self.wte(idx) + self.wpe(torch.arange(0, t, dtype=torch.long, device=idx.device))
        for block in self.h:
            x = block(x)
        return self.lm_head(self.ln_f(x).mean(1))


class HeadsAttention(nn.Module):
    """q/k/v/o attention merging its heads with sizes read from x.shape ("reshape"), with flatten after
    splitting with them ("flatten"), or reading no size of x ("none")."""

    def __init__(self, width, heads, merge):
        super().__init__()
        self.q, self.k, self.v, self.o = (nn.Linear(width, width) for _ in range(4))
        self.heads, self.merge = heads, merge

    def forward(self, x):
        if self.merge == "none":
            q, k, v = (p(x).unflatten(-1, (self.heads, -1)).transpose(1, 2) for p in (self.q, self.k, self.v))
            return self.o(F.scaled_dot_product_attention(q, k, v).transpose(1, 2).flatten(2))
        B, L, D = x.shape
        q, k, v = (p(x).view(B, L, self.heads, D // self.heads).transpose(1, 2) for p in (self.q, self.k, self.v))
        a = F.scaled_dot_product_attention(q, k, v).transpose(1, 2)
        return self.o(a.reshape(B, L, D) if self.merge == "reshape" else a.flatten(2))


class PostNormBlock(nn.Module):
    def __init__(self, width, heads, merge):
        super().__init__()
        self.attn, self.ln1, self.ln2 = HeadsAttention(width, heads, merge), nn.LayerNorm(width), nn.LayerNorm(width)
        self.fc1, self.fc2 = nn.Linear(width, 2 * width), nn.Linear(2 * width, width)

    def forward(self, x):
        x = self.ln1(x + self.attn(x))
        return self.ln2(x + self.fc2(F.relu(self.fc1(x))))


class TokenEncoder(nn.Module):
    """A post-norm token encoder fed {"input_ids": ...}: an embedding, two blocks, a classifier."""

    def __init__(self, merge, vocab=16, width=16, heads=2):
        super().__init__()
        torch.manual_seed(0)
        self.emb = nn.Embedding(vocab, width)
        self.blocks = nn.ModuleList(PostNormBlock(width, heads, merge) for _ in range(2))
        self.classifier = nn.Linear(width, 2)

    def forward(self, input_ids):
        x = self.emb(input_ids)
        for block in self.blocks:
            x = block(x)
        return self.classifier(x[:, 0])


class UntraceableEncoder(TokenEncoder):
    """The encoder under a forward torch.fx cannot trace (it takes **kwargs and branches on a value), as
    transformers' models are: its ends come from one forward's data flow, not from its flat order."""

    def forward(self, input_ids, **kwargs):
        x = self.emb(input_ids)
        for block in self.blocks:
            x = block(x)
        if x.abs().sum() < 0:  # never, but only a value tells
            x = -x
        return self.classifier(x[:, 0])


class HiddenStateEncoder(TokenEncoder):
    """The encoder returning its last hidden state beside its logits, as a library's output record does;
    untraceable, it branches on a value as UntraceableEncoder does. Of the layers writing the returned
    stream, only the last is at the model's outputs."""

    def __init__(self, traceable):
        super().__init__("reshape")
        self.traceable = traceable

    def forward(self, input_ids):
        x = self.emb(input_ids)
        for block in self.blocks:
            x = block(x)
        if not self.traceable and x.abs().sum() < 0:  # never, but only a value tells
            x = -x
        return {"logits": self.classifier(x[:, 0]), "last_hidden_state": x}


class CrossAttention(nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.q, self.k, self.v, self.o = (nn.Linear(width, width, bias=False) for _ in range(4))
        self.heads = heads

    def forward(self, x, memory=None, causal=False):
        memory = x if memory is None else memory
        B, L, D = x.shape
        q = self.q(x).view(B, L, self.heads, -1).transpose(1, 2)
        k, v = (p(memory).view(B, memory.shape[1], self.heads, -1).transpose(1, 2) for p in (self.k, self.v))
        return self.o(F.scaled_dot_product_attention(q, k, v, is_causal=causal).transpose(1, 2).reshape(B, L, D))


class EncoderDecoder(nn.Module):
    """T5-like: a shared embedding, an encoder block (self-attention, feed-forward) and a decoder block
    (causal self-attention, cross-attention, feed-forward): 17 Linear layers."""

    def __init__(self, vocab=16, width=16, heads=2):
        super().__init__()
        torch.manual_seed(0)
        self.shared = nn.Embedding(vocab, width)
        self.enc_attn, self.dec_attn, self.cross = (CrossAttention(width, heads) for _ in range(3))
        self.enc_ff, self.dec_ff = (nn.Sequential(nn.Linear(width, 2 * width, bias=False), nn.ReLU(),
                                                  nn.Linear(2 * width, width, bias=False)) for _ in range(2))
        self.norms = nn.ModuleList(nn.LayerNorm(width) for _ in range(7))
        self.lm_head = nn.Linear(width, vocab, bias=False)

    def forward(self, input_ids, decoder_input_ids):
        n = self.norms
        h = self.shared(input_ids)
        h = h + self.enc_attn(n[0](h))
        memory = n[2](h + self.enc_ff(n[1](h)))
        y = self.shared(decoder_input_ids)
        y = y + self.dec_attn(n[3](y), causal=True)
        y = y + self.cross(n[4](y), memory)
        return self.lm_head(n[6](y + self.dec_ff(n[5](y))))


class ResidualMLP(nn.Module):
    """Tabular features that are the residual stream themselves (no input projection)."""

    def __init__(self, features=16, blocks=3):
        super().__init__()
        torch.manual_seed(0)
        self.fc1 = nn.ModuleList(nn.Linear(features, 2 * features) for _ in range(blocks))
        self.fc2 = nn.ModuleList(nn.Linear(2 * features, features) for _ in range(blocks))
        self.head = nn.Linear(features, 2)

    def forward(self, x):
        for fc1, fc2 in zip(self.fc1, self.fc2):
            x = x + fc2(F.relu(fc1(x)))
        return self.head(x)


class WithDefault(nn.Module):
    """A CNN whose forward uses an argument the data does not feed between its second and third
    convolutions: a shift tensor, a size tuple or a dtype, left at its default."""

    def __init__(self, kind):
        super().__init__()
        torch.manual_seed(0)
        self.kind = kind
        self.c1 = nn.Conv2d(1, 8, 3, padding=1)
        self.c2, self.c3, self.c4 = (nn.Conv2d(8, 8, 3, padding=1) for _ in range(3))
        self.fc = nn.Linear(8, 2)

    def forward(self, x, shift=torch.zeros(1), size=(8, 8), dtype=torch.float32):
        x = F.relu(self.c2(F.relu(self.c1(x))))
        if self.kind == "shift":
            x = x + shift
        elif self.kind == "size":
            x = F.interpolate(x, size=size)
        else:
            x = x.to(dtype)
        return self.fc(F.relu(self.c4(F.relu(self.c3(x)))).mean((2, 3)))


def token_ids(n, tokens=8, vocab=16, seed=0):
    return torch.randint(0, vocab, (n, tokens), generator=torch.Generator().manual_seed(seed))


class Batches:
    """make(n) -> model inputs of n samples, as a forward pass gives them."""

    def __init__(self, make):
        self.create_random_model_inputs = make


def input_layers(model, inputs):
    return sorted(node.name for node in model.parse_into_graph(inputs).inputs)


@pytest.mark.parametrize("inputs, expected", [
    (None, ["c1"]),                                                      # what the forward needs
    (torch.randn(1, 3, 8, 8), ["c1"]),
    ({"x": torch.randn(1, 3, 8, 8)}, ["c1"]),
    ((torch.randn(1, 3, 8, 8), torch.randn(1, 8, 8, 8)), ["add", "c1"]),  # the data feeds it: an input
    ({"x": torch.randn(1, 3, 8, 8), "extra": torch.randn(1, 8, 8, 8)}, ["add", "c1"]),
], ids=["no-inputs", "tensor", "dict", "both-positional", "both-by-name"])
def test_only_what_the_data_feeds_is_an_input_of_the_graph(inputs, expected):
    assert input_layers(TorchModel(ExtraInput()), inputs) == expected


@pytest.mark.parametrize("native, inputs, expected", [
    # a size, type or device read from the tokens (x.size(), idx.device) is no path of their data
    (GPT(), token_ids(1), ["wte"]),
    *[(WithDefault(kind), torch.randn(1, 1, 8, 8), ["c1"]) for kind in ("shift", "size", "dtype")],
], ids=["size-reads", "tensor-default", "tuple-default", "dtype-default"])
def test_a_default_or_a_size_read_is_no_input_of_the_graph(native, inputs, expected, recwarn):
    assert input_layers(TorchModel(native), inputs) == expected
    assert not [w for w in recwarn if "specialized" in str(w.message)]  # torch.fx's own doubt, not the caller's


def ends_kept(native, make_inputs):
    """The convolutions and Linear layers "compression" leaves out of its search, by name."""
    model = TorchModel(native)
    selected = {id(m) for m in LayersGetter.factory("g_il", Batches(make_inputs)).get_native_from_model(model)}
    return [name for name, m in native.named_modules() if isinstance(m, (nn.Linear, nn.Conv2d)) and id(m) not in selected]


@pytest.mark.parametrize("native, make_inputs, kept", [
    (GPT(), token_ids, ["h.0.attn.c_attn", "lm_head"]),
    *[(TokenEncoder(merge), lambda n: {"input_ids": token_ids(n)},
       ["blocks.0.attn.q", "blocks.0.attn.k", "blocks.0.attn.v", "classifier"]) for merge in ("reshape", "flatten", "none")],
    # each input's first layers: the encoder's and the decoder's self-attention projections
    (EncoderDecoder(), lambda n: (token_ids(n), token_ids(n, seed=1)),
     ["enc_attn.q", "enc_attn.k", "enc_attn.v", "dec_attn.q", "dec_attn.k", "dec_attn.v", "lm_head"]),
    # without a graph, as one forward's data flow shows them (the flat order's would be 'q' and the classifier)
    (UntraceableEncoder("reshape"), lambda n: {"input_ids": token_ids(n)},
     ["blocks.0.attn.q", "blocks.0.attn.k", "blocks.0.attn.v", "classifier"]),
    # the stream returned beside the logits: its last writer alone, with a graph or without
    *[(HiddenStateEncoder(traceable), lambda n: {"input_ids": token_ids(n)},
       ["blocks.0.attn.q", "blocks.0.attn.k", "blocks.0.attn.v", "blocks.1.fc2", "classifier"])
      for traceable in (True, False)],
    (ResidualMLP(), lambda n: torch.randn(n, 16), ["fc1.0", "head"]),
    # a chain keeps its first convolution and its Linear layer
    (tiny_cnn(), lambda n: torch.randn(n, 1, 8, 8), ["0", "7"]),
    # a second input that joins after a layer: the layer reading the join is no first one
    (ExtraInput(), lambda n: (torch.randn(n, 3, 8, 8), torch.randn(n, 8, 8, 8)), ["c1", "fc"]),
], ids=["gpt", "encoder-reshape", "encoder-flatten", "encoder-no-size", "encoder-decoder", "untraceable-encoder",
        "hidden-state", "untraceable-hidden-state", "residual-mlp",
        "chain-cnn", "second-input"])
def test_the_layers_kept_at_the_ends_are_the_models_first_and_last_ones(native, make_inputs, kept):
    assert ends_kept(native, make_inputs) == kept


def test_the_recorded_form_of_the_inputs_tells_a_graph_traced_without_inputs():
    model = TorchModel(ExtraInput())
    model.input_layout = {"keys": ["x", "extra"], "is_tuple": False,
                          "inputs": [[[3, 8, 8], "float32"], [[8, 8, 8], "float32"]]}
    assert input_layers(model, None) == ["add", "c1"]


def test_every_attention_of_a_transformer_with_an_optional_mask_is_in_reach():
    model = TorchModel(ViT())
    assert input_layers(model, torch.randn(1, 3, 8, 8)) == ["patch_embed"]
    selected = LayersGetter.factory("g_il", TorchForwardPass(input_shape=(3, 8, 8))).get_native_from_model(model)
    names = {id(module): name for name, module in model.native_model.named_modules()}
    assert {f"blocks.{i}.attn.proj" for i in range(2)} <= {names[id(module)] for module in selected}
    assert not {"patch_embed", "head"} & {names[id(module)] for module in selected}  # the real ends, trimmed


def test_a_run_keeps_the_real_first_and_last_layers_of_a_transformer_with_an_optional_mask(tmp_path, caplog):
    x = torch.randn(48, 3, 8, 8, generator=torch.Generator().manual_seed(0))
    data = {"train": TensorDataset(x[:32], (x[:32].mean((1, 2, 3)) > 0).long()),
            "test": TensorDataset(x[32:], (x[32:].mean((1, 2, 3)) > 0).long())}
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=16), data, ViT().eval(), base_config(tmp_path, optimization="quantization")).run()

    assert out is None  # nothing the rules quantize: refused before any work, saying which layers it keeps
    (line,) = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Nothing to optimize")]
    assert ("Its first and last transformable layers (convolutions or Linear), 'patch_embed' (Conv2d 4x4) and "
            "'head' (Linear), are kept as they are") in line
    assert "'blocks.0.attn.proj' (Linear)" in line.split("are kept as they are")[1]  # among the layers between


def native_export(root):  # quicker to write than onnx, which these runs do not look at
    return {"format": "native", "kwargs": {"root_path": str(root)}}


def token_data(n, seed):
    ids = token_ids(n, seed=seed)
    return TensorDataset(ids, (ids[:, 0] % 2).long())


def test_a_compression_run_decomposes_every_layer_between_a_gpts_first_and_last(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    native = GPT()
    linear = [name for name, m in native.named_modules() if isinstance(m, nn.Linear)]
    config = base_config(tmp_path, optimization="compression", target=0, export=native_export(tmp_path))
    del config["delta"]
    out = Job(TorchFramework(batch_size=16), {"train": token_data(32, 0), "test": token_data(16, 1)}, native,
              config).run(dryrun=True)
    untouched = [name for name in linear if isinstance(out.get_submodule(name), nn.Linear)]
    assert untouched == ["h.0.attn.c_attn", "lm_head"] and len(linear) == 13
    assert ("The model's first and last layers are kept as they are: 'h.0.attn.c_attn' (Linear) and 'lm_head' "
            "(Linear)") in caplog.messages


def logits_accuracy(native_model, data_split, device=None):
    with torch.no_grad():
        right = [(native_model(x)["logits"].argmax(1) == y).float() for x, y in data_split]
    return 100.0 * float(torch.cat(right).mean())


class LogitsLoss:
    def __call__(self, native_model, batch, device):
        x, y = batch
        return F.cross_entropy(native_model(x)["logits"], y)


QKV = ["blocks.0.attn.q", "blocks.0.attn.k", "blocks.0.attn.v"]


@pytest.mark.parametrize("native, functions, kept", [
    (UntraceableEncoder("reshape"), {}, QKV + ["classifier"]),
    (HiddenStateEncoder(traceable=False), {"eval_func": logits_accuracy, "loss_function_cls": LogitsLoss},
     QKV + ["blocks.1.fc2", "classifier"]),
], ids=["logits", "hidden-state-beside-logits"])
def test_a_compression_run_of_an_untraceable_token_model_keeps_the_ends_its_data_flow_shows(tmp_path, caplog, native,
                                                                                           functions, kept):
    caplog.set_level(logging.INFO)
    linear = [name for name, m in native.named_modules() if isinstance(m, nn.Linear)]
    config = base_config(tmp_path, optimization="compression", target=0, export=native_export(tmp_path))
    del config["delta"]
    data = {"train": token_data(32, 0), "test": token_data(16, 1)}
    out = Job(TorchFramework(batch_size=16), data, native, config, **functions).run(dryrun=True)
    untouched = [name for name in linear if isinstance(out.get_submodule(name), nn.Linear)]
    assert untouched == kept and len(linear) == 13
    named = [f"'{name}' (Linear)" for name in kept]
    assert f"The model's first and last layers are kept as they are: {', '.join(named[:-1])} and {named[-1]}" in \
        caplog.messages


class AnsweringOthers(TorchModel):
    """A model of an adaptor whose dataflow_ends answers with other objects than the layers it is handed."""

    answer = None

    def dataflow_ends(self, layers, inputs):
        return [type(self).answer(layer) for layer in super().dataflow_ends(layers, inputs)]


@pytest.mark.parametrize("answer, shown", [
    (lambda layer: layer.native_layer, "Linear(in_features=16, out_features=16, bias=True)"),
    (copy.copy, "<Linear (16, 16)>"),
], ids=["native-modules", "copies-of-the-layers"])
def test_an_adaptor_answering_with_other_objects_than_the_layers_is_refused_naming_its_method(tmp_path, caplog,
                                                                                             monkeypatch, answer,
                                                                                             shown):
    # such an answer keeps no layer in place of the ends, while the run would say it kept them
    monkeypatch.setattr(AnsweringOthers, "answer", staticmethod(answer))
    monkeypatch.setattr(TorchFramework, "mdl_cls", AnsweringOthers)
    config = base_config(tmp_path, optimization="compression", target=0, export=native_export(tmp_path))
    del config["delta"]
    data = {"train": token_data(32, 0), "test": token_data(16, 1)}
    assert Job(TorchFramework(batch_size=16), data, UntraceableEncoder("reshape"), config).run(dryrun=True) is None
    said = (f"TypeError: AnsweringOthers.dataflow_ends answered with 4 objects that are not among the 13 layers it "
            f"was handed ({shown}, {shown}, {shown} and 1 more): it must answer with those very layer objects, or "
            "None where it cannot tell")
    assert said in [m.strip() for m in caplog.messages]
    assert not [m for m in caplog.messages if m.startswith(("The model cannot be traced", "The model's first and"))]


def test_a_latency_run_prunes_the_hidden_width_of_a_later_gpt_block(tmp_path):
    # judged by the metric alone: timings of a network this small cannot tell candidates apart
    config = base_config(tmp_path, optimization="latency", target=0, export=native_export(tmp_path),
                         bspu={"steps": 1, "low_ratio": 0.5, "latency_runtime": None})
    del config["delta"]
    out = Job(TorchFramework(batch_size=16), {"train": token_data(32, 0), "test": token_data(16, 1)}, GPT(),
              config).run()
    assert out is not None and out(token_ids(4)).shape == (4, 2)
    assert out.get_submodule("h.2.mlp.c_fc").out_features < 64 == GPT().get_submodule("h.2.mlp.c_fc").out_features


@pytest.mark.parametrize("kind", ["shift", "size", "dtype"])
def test_a_quantization_run_quantizes_the_layer_after_an_argument_left_at_its_default(tmp_path, data, kind):
    config = base_config(tmp_path, optimization="quantization", export=native_export(tmp_path))
    out = Job(TorchFramework(batch_size=16), data, WithDefault(kind).eval(), config).run(dryrun=True)
    assert [name for name, m in out.named_modules() if hasattr(m, "wbits")] == ["c2", "c3", "c4"]


def test_a_refusal_of_a_gpt_names_its_real_first_and_last_layers(tmp_path, caplog):
    caplog.set_level(logging.INFO)
    data = {"train": token_data(32, 0), "test": token_data(16, 1)}
    assert Job(TorchFramework(batch_size=16), data, GPT(), base_config(tmp_path, optimization="quantization")).run() is None
    (line,) = [m for m in caplog.messages if m.startswith("Nothing to optimize")]
    assert ("Its first and last transformable layers (convolutions or Linear), 'h.0.attn.c_attn' (Linear) and "
            "'lm_head' (Linear), are kept as they are, and the rules quantize none of the layers between them "
            "('h.0.attn.c_proj' (Linear), 'h.0.mlp.c_fc' (Linear), ") in line
