"""The model's graph takes as inputs what the data feeds: a forward parameter left at its default (a mask
left at None, a flag left at False) is a constant, so the layers it reaches are not "at the model's
inputs", and every layer between the real first and last ones is in reach of a run."""
import logging

import pytest
import torch
import torch.nn.functional as F
from torch import nn
from torch.utils.data import TensorDataset

from tarvelo.core.gatherum import LayersGetter
from tarvelo.job import Job
from tarvelo_torch import TorchFramework, TorchForwardPass, TorchModel

from run_helpers import base_config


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
