import copy
import decimal
import errno
import fractions
import importlib.metadata
import json
import logging
import os
import re
import subprocess
import sys

import numpy as np
import pytest
import torch
from torch import nn

import tarvelo.plans.manual_plan as mp
from tarvelo import config_schema
from tarvelo.core.gatherum import LayersGetter
from tarvelo.plans.manual_config import ConfigHelper, ManualConfig, generate_manual_config
from tarvelo.plans.manual_plan import ManualPlan, QuantArgPlan, is_conv11, is_dilated, is_group, is_not_mult8
from tarvelo.texceptions import ConfigKeyError, ConfigValueError
from tarvelo_torch import TorchForwardPass, TorchFramework, TorchModel

MOD = "tarvelo.plans.manual_plan"
LSQ2 = {"wbits": 2, "abits": 2, "polarity": "bipolar", "channel_quant": False, "act_polarity": "unipolar",
        "quant_init": True}


class Split:
    def __init__(self, shape=(3, 8, 8)):
        self.forward_pass = TorchForwardPass(input_shape=shape)
        self.dataset_size = 4


def net():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(),
                         nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(16, 4))


@pytest.fixture
def ref():
    return TorchModel(net())


class Trainer:
    def __init__(self):
        self.trained, self.mutated = [], []

    def train(self, model):
        self.trained.append(model)
        return model

    def time_train(self, model):
        return 30.0

    def mutate_for_finetuning(self, **kw):
        self.mutated.append(kw)
        return self


@pytest.fixture
def trainer(monkeypatch):
    made = Trainer()
    monkeypatch.setattr(mp, "TrainerFactory", lambda ds, fw, **kw: made)
    return made


# ---------------------------------------------------------------- operator defaults and registry
def test_default_params_are_copies_in_row_order():
    row = ConfigHelper.default_params("lsq")
    assert row == LSQ2
    row["wbits"] = 99
    assert ConfigHelper.default_params("lsq")["wbits"] == 2
    assert list(ConfigHelper.default_params("cp")) == ["rank", "strictly_size_decreasing", "init_method",
                                                       "n_iter_max", "tol", "remove_pointwise"]
    with pytest.raises(ValueError, match="^Op: identity default params not found$"):
        ConfigHelper.default_params("identity")


def test_register_plan_type(monkeypatch):
    monkeypatch.setattr(ConfigHelper, "manual_plan_types", dict(ConfigHelper.manual_plan_types))
    assert ConfigHelper.manual_plan_types["custom"] is ManualPlan and ConfigHelper.manual_plan_types["quant"] is QuantArgPlan

    class One: pass

    class Two: pass

    assert ConfigHelper.register_plan_type("custom")(One) is One
    assert ConfigHelper.register_plan_type("custom")(Two) is Two
    assert ConfigHelper.manual_plan_types["custom"] is Two


@pytest.mark.parametrize("all_quant,as_developer,entry", [
    (False, False, {"precision": 32}), (False, True, {"precision": 32}), (True, False, {"precision": 2}),
    (True, True, {"operator": "lsq", "params": LSQ2}),
])
def test_generate_manual_config(ref, all_quant, as_developer, entry):
    out = generate_manual_config(ref, LayersGetter.factory("il"), all_quant=all_quant, as_developer=as_developer)
    assert out == {"custom_compression": {"layers": {"0": entry, "2": entry, "4": entry}}}


def test_generate_manual_config_lists_every_changeable_layer_without_a_getter(ref):
    # the first layer and the trailing Linear too: every layer an operator may change
    assert generate_manual_config(ref) == {"custom_compression": {"layers": {name: {"precision": 32}
                                                                            for name in ("0", "2", "4", "8")}}}


def test_generate_manual_config_takes_the_torch_module_itself():
    # As a caller holds the model, in a process that never imported the adaptor: the adaptor the
    # package declares parses it.
    declared = [entry.value for entry in importlib.metadata.entry_points(group="tarvelo.frameworks")]
    assert "tarvelo_torch:TorchFramework" in declared, \
        "the install predates the adaptor's entry point in pyproject.toml: run `make dev` (or `make test`) again"
    script = ("import json, torch\n"
              "from tarvelo.plans.manual_config import generate_manual_config\n"
              "net = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.Flatten(), "
              "torch.nn.Linear(144, 2))\n"
              "print(json.dumps(generate_manual_config(net)))\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    assert json.loads(out.stdout.splitlines()[-1]) == {"custom_compression": {"layers": {
        "0": {"precision": 32}, "3": {"precision": 32}}}}
    with pytest.raises(TypeError, match="^No framework adaptor parses a model of type OrderedDict: "):
        generate_manual_config(net().state_dict())


# ---------------------------------------------------------------- parsing
@pytest.mark.parametrize("entry,converted", [
    ({"precision": 32}, None),
    ({}, None),
    ({"precision": 2, "operator": "tucker", "params": {"rank": 8}, "note": 1},
     {"operator": "lsq", "params": LSQ2, "note": 1, "flat_idx": 1}),
    ({"precision": 8}, {"operator": "lsq", "params": {**LSQ2, "wbits": 8, "abits": 8, "act_polarity": "bipolar"},
                        "flat_idx": 1}),
    ({"params": {"wbits": 4}}, {"operator": "lsq", "params": {**LSQ2, "wbits": 4}, "flat_idx": 1}),
    ({"operator": "tucker", "params": {"rank": 8}},
     {"operator": "tucker", "params": {"rank": 8, "strictly_size_decreasing": True, "init_method": "svd",
                                       "remove_pointwise": False, "raise_scipy": False}, "flat_idx": 1}),
    # validated without "params", converted with the operator's defaults
    ({"operator": "l1cprune"}, {"operator": "l1cprune", "params": {"ratio": 0.5}, "flat_idx": 1}),
])
def test_parse_entries(ref, entry, converted):
    section = {"layers": {"2": entry}}
    out = ManualConfig(ref).parse(section)
    assert out is section and out["plan_type"] is ManualPlan
    assert out["layers"] == ({} if converted is None else {"2": converted})


WRITABLE = "lsq, l1cprune, l2cprune, rcprune, sprune, abscale, slicing, svd, cp, tucker"
PRECISIONS = "'precision' takes 32 (full precision), 8 or 2 (bits of LSQ quantization)"


@pytest.mark.parametrize("name,entry,message", [
    ("2", {"precision": 2.0}, f"Recipe entry '2': precision 2.0 is not accepted; {PRECISIONS}"),
    ("2", {"precision": "2"}, "precision '2' is not accepted"),
    ("2", {"precision": True}, "precision True is not accepted"),
    ("2", {"precision": 4}, f"Recipe entry '2': precision 4 is not accepted; {PRECISIONS}"),
    ("2", {"operator": "tucker", "params": {"ranks": 8}},
     "Recipe entry '2' (tucker): unknown parameter 'ranks'; tucker takes rank, strictly_size_decreasing, "
     "init_method, remove_pointwise, raise_scipy"),
    ("2", {"operator": "tucker", "params": [8]}, "Recipe entry '2' (tucker): 'params' must be a mapping"),
    # registered, but no name a recipe may write: not offered in the list either
    ("2", {"operator": "identity", "params": {}},
     f"Recipe entry '2' (identity): operator 'identity' cannot be named in a recipe; a recipe names one of "
     f"{WRITABLE}"),
    ("2", {"operator": None, "params": {}}, f"Recipe entry '2': unknown operator None; a recipe names one of "
                                            f"{WRITABLE}"),
    ("2", [1], "Recipe entry '2' must be a mapping"),
    # what each operator refuses, asked of the operator itself
    ("2", {"operator": "tucker", "params": {"rank": "abc"}},
     "Recipe entry '2' (tucker): rank must be a positive integer or a pair of positive integers, got 'abc'"),
    ("2", {"operator": "tucker", "params": {"rank": -3}}, "pair of positive integers, got -3"),
    ("2", {"operator": "tucker", "params": {"rank": [4, 0]}}, "pair of positive integers, got [4, 0]"),
    ("2", {"operator": "tucker", "params": {"rank": True}}, "pair of positive integers, got True"),
    ("2", {"operator": "tucker", "params": {"rank": 4.0}}, "pair of positive integers, got 4.0"),
    ("2", {"operator": "cp", "params": {"rank": [4, 8]}}, "a pair of equal positive integers, got [4, 8]"),
    ("2", {"operator": "svd", "params": {"rank": 4}},
     "Recipe entry '2' (svd): svd decomposes Linear layers, not Conv2d: 'tucker' or 'cp' decompose convolutions"),
    ("8", {"operator": "tucker", "params": {"rank": [4, 4]}},
     "Recipe entry '8' (tucker): tucker decomposes convolutions, not Linear: 'svd' decomposes Linear layers"),
    ("8", {"operator": "cp"}, "cp decomposes convolutions, not Linear"),
    ("2", {"operator": "slicing", "params": {"rank": 8}},
     "Recipe entry '2' (slicing): slicing re-ranks a block an earlier decomposition made (its chain of "
     "convolutions or Linear layers), not a single Conv2d"),
    ("2", {"operator": "l1cprune", "params": {"ratio": 1.5}},
     "Recipe entry '2' (l1cprune): pruning ratio must be a number from 0 to 1, got 1.5"),
    ("2", {"operator": "sprune", "params": {"ratio": "half"}}, "pruning ratio must be a number from 0 to 1"),
    ("2", {"operator": "abscale"},
     "Recipe entry '2' (abscale): abscale needs 'alpha', the scale factors: one number per output channel (16), "
     "or one for all"),
    ("2", {"operator": "abscale", "params": {"alpha": [1.0, 2.0]}},
     "'alpha' must be a list of numbers, one per output channel (16) or one for all, got [1.0, 2.0]"),
    ("2", {"operator": "abscale", "params": {"alpha": 2.0}}, "'alpha' must be a list of numbers"),
    ("2", {"operator": "abscale", "params": {"alpha": [2.0], "beta": [0.0]}},
     "'beta', the new bias, must be a list of 16 numbers (one per output channel), got [0.0]"),
    ("2", {"operator": "lsq", "params": {"wbits": 1}}, "Recipe entry '2' (lsq): wbits must be an integer from 2 to "
                                                       "16, got 1"),
    ("2", {"params": {"polarity": "signed"}}, "Recipe entry '2' (lsq): polarity must be 'bipolar' or 'unipolar'"),
])
def test_parse_refusals(ref, name, entry, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        ManualConfig(ref).parse({"layers": {name: entry}})


def bn_net():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(3, 8, 3), nn.BatchNorm2d(8), nn.ReLU(), nn.Sequential(nn.Conv2d(8, 8, 1)),
                         nn.Flatten(), nn.Linear(8 * 36, 4))


@pytest.mark.parametrize("name,entry,message", [
    # present in the model, but no layer an operator changes: named with its class, not "not present"
    ("2", {"operator": "tucker"}, "Recipe entry '2' (tucker) names a module of class ReLU, which the engine's layer "
                                  "model does not carry (it holds no weights of its own), so no operator changes it"),
    ("4", {"precision": 2}, "Recipe entry '4' names a module of class Flatten, which the engine's layer model"),
    ("3", {"operator": "tucker"}, "Recipe entry '3' (tucker) names a module of class Sequential, which holds layers "
                                  "of its own: a recipe names single layers, such as '3.0'"),
    # a layer of a kind the operator does not change
    ("1", {"operator": "l1cprune"}, "Recipe entry '1' (l1cprune): l1cprune removes output channels of convolutions "
                                    "and Linear layers, not BatchNorm2d"),
    ("1", {"precision": 8}, "Recipe entry '1' (lsq): lsq quantizes 2-D convolutions and Linear layers, not "
                            "BatchNorm2d"),
    ("1", {"operator": "tucker"}, "tucker decomposes convolutions, not BatchNorm2d"),
])
def test_parse_names_the_layer_kind_it_refuses(name, entry, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        ManualConfig(TorchModel(bn_net())).parse({"layers": {name: entry}})


@pytest.mark.parametrize("name,entry", [
    ("0", {"operator": "tucker", "params": {"rank": [2, 3]}}),
    ("0", {"operator": "cp", "params": {"rank": [4, 4]}}),
    ("5", {"operator": "svd", "params": {"rank": 2}}),
    ("5", {"operator": "l2cprune", "params": {"ratio": 0}}),
    ("3.0", {"operator": "rcprune", "params": {"ratio": 1}}),
    ("1", {"operator": "abscale", "params": {"alpha": [2], "beta": [0.5] * 8}}),
    ("0", {"operator": "abscale", "params": {"alpha": list(range(8))}}),
    ("5", {"precision": 8}),
    ("5", {"operator": "lsq", "params": {"wbits": 16, "act_polarity": "inferred"}}),
])
def test_parse_takes_what_the_operators_take(name, entry):
    section = ManualConfig(TorchModel(bn_net())).parse({"layers": {name: entry}})
    assert list(section["layers"]) == [name]


def test_a_lowered_rank_is_named_with_the_rank_used_and_the_bound_that_cut_it(caplog):
    ref = TorchModel(nn.Sequential(nn.Conv2d(16, 32, 3), nn.Conv2d(32, 8, 3), nn.Flatten(), nn.Linear(8, 2)))
    layers = {"0": {"operator": "tucker", "params": {"rank": [500, 500]}},
              "1": {"operator": "tucker", "params": {"rank": [8, 4]}},
              "3": {"operator": "svd", "params": {"rank": 40}}}
    with caplog.at_level(logging.DEBUG):
        ManualConfig(ref).parse({"layers": layers})
        ManualConfig(ref).parse({"layers": {"1": {"operator": "tucker", "params": {"rank": [8, 30]}}}})
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    # the layer's own bounds (32, 16), then the size rule's (16, 16); a rank within both says nothing
    assert warnings == ["Recipe entry '0' (tucker): rank [500, 500] is above the layer's 16 input and 32 output "
                        "channels, so it is lowered to them, (32, 16); a block of (32, 16) would be larger than the "
                        "layer, so the size rule lowers both ranks to the smaller: the rank used is (16, 16)",
                        "Recipe entry '3' (svd): rank 40 is above the layer's 8 input and 2 output features, so it is "
                        "lowered to them, 2; the result would still be larger than the layer, which is then left as it "
                        "is",
                        "Recipe entry '1' (tucker): rank [8, 30] would make a block larger than the layer, so the size "
                        "rule lowers both ranks to the smaller: the rank used is (8, 8)"]


def test_parse_sections(ref):
    cfg = ManualConfig(ref)
    assert cfg.parse({"layers": {}}) == {"layers": {}, "plan_type": ManualPlan}
    assert cfg.parse({"layers": {}, "quantization_args": {}})["plan_type"] is ManualPlan
    with pytest.raises(ValueError, match="^No custom_compression parameters found, expected 'quantization_args' or "
                                         "'layers'$"):
        cfg.parse({"model_args": None})
    section = {"layers": {"0": {"precision": 2}, "9": {"precision": 2}}}
    # one line naming the entry and the layers it may have meant, not the whole model
    with pytest.raises(ValueError, match=r"^Recipe entry '9' names no layer of the model: the model's \d+ "
                                         r"layers are named by their module paths: '0', .*$"):
        cfg.parse(section)
    # the first entry was converted before the failure
    assert section["layers"]["0"]["operator"] == "lsq" and "plan_type" not in section


@pytest.mark.parametrize("section", [
    {"layers": None}, {"layers": [1]}, {"layers": 3}, {"layers": "3"},
    # a list of layers beside the rules was taken for the rules alone
    {"layers": [], "quantization_args": {}},
    {"quantization_args": None}, {"layers": {}, "quantization_args": 3},
    None, [], "layers",
    # shown cut to 200 characters, between two of them (a cut inside one failed as a UnicodeDecodeError)
    {"layers": "é" * 300},
], ids=lambda section: repr(section)[:40])
def test_a_section_of_the_wrong_kind_is_refused_in_the_words_of_a_runs_check(ref, section):
    # The run's configuration check meets the section first; a recipe parsed on its own says the same.
    with pytest.raises(ConfigValueError) as run:
        config_schema.check({"optimization": "custom", "custom_compression": section})
    with pytest.raises(ConfigValueError) as parsed:
        ManualConfig(ref).parse(section)
    assert str(parsed.value) == str(run.value)
    assert str(parsed.value).endswith(": expected a mapping")


@pytest.mark.parametrize("section", [{"layer": {}}, {"quantisation_args": {}}], ids=["layer", "quantisation_args"])
def test_a_misspelt_section_is_named_as_a_runs_check_names_it(ref, section):
    with pytest.raises(ConfigKeyError) as run:
        config_schema.check({"optimization": "custom", "custom_compression": section})
    with pytest.raises(ConfigKeyError) as parsed:
        ManualConfig(ref).parse(section)
    assert str(parsed.value) == str(run.value) and "did you mean" in str(parsed.value)


def test_a_recipe_is_checked_against_the_native_model_as_against_its_parsed_model(ref):
    section = {"layers": {"0": {"precision": 2}}}
    native = ManualConfig(ref.native_model).parse(copy.deepcopy(section))
    assert native == ManualConfig(ref).parse(copy.deepcopy(section))
    # without a model a recipe is loaded and saved, and its layers cannot be checked
    with pytest.raises(TypeError, match=r"^ManualConfig.parse needs the reference model .* made with None"):
        ManualConfig(None).parse(copy.deepcopy(section))
    with pytest.raises(TypeError, match="^No framework adaptor parses a model of type str"):
        ManualConfig("model")


def test_yaml_round_trip_keeps_layer_order(ref, tmp_path):
    cfg = ManualConfig(ref)
    section = {"custom_compression": {"layers": {"4": {"precision": 2}, "0": {"operator": "tucker",
                                                                                "params": {"rank": 2}}}}}
    path = tmp_path / "recipe.yaml"
    assert cfg.save(path, section) is None and cfg.config is None
    loaded = cfg.load(path)
    assert loaded == section and list(loaded["custom_compression"]["layers"]) == ["4", "0"] and cfg.config is loaded
    # numbers as YAML 1.2 reads them, and layer names that would read as numbers kept as texts
    (tmp_path / "numbers.yaml").write_text("custom_compression:\n  layers:\n    '1e3': {operator: l1cprune, params: "
                                           "{ratio: 5e-1}}\n")
    other = ManualConfig(ref)
    numbers = other.load(tmp_path / "numbers.yaml")
    assert numbers["custom_compression"]["layers"] == {"1e3": {"operator": "l1cprune", "params": {"ratio": 0.5}}}
    other.save(tmp_path / "again.yaml", numbers)
    assert other.load(tmp_path / "again.yaml") == numbers
    # a parsed section holds a plan class: refused rather than written as a tag that `load` cannot read
    parsed = cfg.parse({"layers": {"0": {"precision": 2}}})
    with pytest.raises(Exception, match="cannot represent an object"):
        cfg.save(tmp_path / "parsed.yaml", parsed)
    (tmp_path / "tagged.yaml").write_text("!!python/object/apply:os.system ['true']\n")
    with pytest.raises(Exception, match="could not determine a constructor"):
        cfg.load(tmp_path / "tagged.yaml")
    # aliases of aliases: millions of entries in eight lines, refused before any is built
    levels = ['l0: &l0 [x, x, x, x, x, x, x, x, x]'] + [f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 9) + "]"
                                                        for i in range(1, 8)]
    (tmp_path / "bomb.yaml").write_text("\n".join(levels))
    with pytest.raises(ValueError, match=r"^The recipe file '.*bomb\.yaml' is refused: its aliases"):
        cfg.load(tmp_path / "bomb.yaml")
    assert cfg.config is loaded  # a refused file leaves what was loaded last



def holding_itself():
    section = {"layers": {}}
    section["layers"]["0"] = section
    return {"custom_compression": section}


def nested(depth):
    recipe = {}
    for _ in range(depth):
        recipe = {"custom_compression": recipe}
    return recipe


# What `load` would refuse, saved, left a file no run or load could take: refused before the file is touched.
@pytest.mark.parametrize("recipe, error, said", [
    (None, TypeError, "ManualConfig.save() argument 'config' is None: expected a recipe, a dict such as the one "
                      "generate_manual_config gives ({'custom_compression': {'layers': ...}}); nothing was written"),
    ([{"operator": "tucker"}], TypeError, "ManualConfig.save() argument 'config' is a list: expected a recipe"),
    ("custom_compression", TypeError, "ManualConfig.save() argument 'config' is a str: expected a recipe"),
    (holding_itself(), ConfigValueError, "The recipe handed to ManualConfig.save() for '{path}' is refused: an "
                                         "alias in it refers to the part that holds it"),
    (nested(100), ConfigValueError, "The recipe handed to ManualConfig.save() for '{path}' is refused: it nests more "
                                    "than 100 levels deep"),
], ids=["none", "list", "text", "holding-itself", "nested-deep"])
def test_a_recipe_that_load_would_refuse_is_not_saved(tmp_path, recipe, error, said):
    path = tmp_path / "recipe.yaml"
    ManualConfig(None).save(path, {"custom_compression": {"layers": {"0": {"precision": 2}}}})
    before = path.read_bytes()
    with pytest.raises(error) as refused:
        ManualConfig(None).save(path, recipe)
    assert str(refused.value).startswith(said.replace("{path}", str(path)))
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["recipe.yaml"]


def test_the_deepest_recipe_load_takes_is_saved(tmp_path):
    ManualConfig(None).save(tmp_path / "recipe.yaml", nested(99))
    assert ManualConfig(None).load(tmp_path / "recipe.yaml") == nested(99)


@pytest.mark.parametrize("text, said", [
    # nothing to load (a file a failed save of old emptied, say) is named, not loaded as None
    ("", "is empty (or holds only comments): it must hold a recipe"),
    ("# layers to come\n\n", "is empty (or holds only comments): it must hold a recipe"),
    # a document of null is no empty file
    ("null\n", "holds only null, not a recipe: it must hold one"),
    ("~  # to come\n", "holds only null, not a recipe: it must hold one"),
    ("- {operator: tucker}\n- {precision: 2}\n", "holds a list of 2 entries, not a recipe: it must hold one"),
    ("3\n", "holds only the number 3, not a recipe"),
    ("1e-3\n", "holds only the number 0.001, not a recipe"),
    ("custom_compression\n", "holds only the text 'custom_compression', not a recipe"),
    ("true\n", "holds only true, not a recipe"),
], ids=["empty", "comments", "null", "tilde", "list", "integer", "float", "text", "true"])
def test_a_recipe_file_holding_no_mapping_is_refused_naming_what_it_holds(ref, tmp_path, text, said):
    path = tmp_path / "recipe.yaml"
    path.write_text(text)
    config = ManualConfig(ref)
    with pytest.raises(ValueError) as refused:
        config.load(path)
    assert str(refused.value).startswith(f"The recipe file '{path}' {said}")
    assert str(refused.value).endswith("such as the 'custom_compression' mapping that ManualConfig.save writes")
    assert config.config is None


# Numbers as code gives them (read off a numpy array, a Fraction, a Decimal) are written as the plain numbers a
# run takes them for.
RANKS = np.array([16, 12])
NUMBERS = {
    "np.int64": (RANKS[0], 16), "np.float32": (np.float32(0.5), 0.5), "np.bool_": (np.bool_(True), True),
    "Decimal(3)": (decimal.Decimal(3), 3), "Decimal('0.25')": (decimal.Decimal("0.25"), 0.25),
    "Fraction(3)": (fractions.Fraction(3), 3), "Fraction(1, 2)": (fractions.Fraction(1, 2), 0.5),
}


@pytest.mark.parametrize("value,plain", NUMBERS.values(), ids=NUMBERS.keys())
def test_numbers_of_other_types_are_saved_as_the_plain_numbers_they_are(ref, tmp_path, value, plain):
    path = tmp_path / "my_recipe.yaml"
    path.write_text("custom_compression: {layers: {'0': {precision: 2}}}\n")
    ManualConfig(ref).save(path, {"custom_compression": {"layers": {"2": {"operator": "tucker", "params": {
        "rank": [RANKS[0], RANKS[1]], "n": value}}}}})
    params = ManualConfig(ref).load(path)["custom_compression"]["layers"]["2"]["params"]
    assert params == {"rank": [16, 12], "n": plain}
    assert type(params["n"]) is type(plain) and type(params["rank"][0]) is int


def test_a_save_that_fails_leaves_the_recipe_that_was_there(ref, tmp_path, monkeypatch):
    path = tmp_path / "my_recipe.yaml"
    ManualConfig(ref).save(path, {"custom_compression": {"layers": {"0": {"precision": 2}}}})
    before = path.read_bytes()
    # a value YAML cannot write, and a disk that fills while the file is written
    with pytest.raises(Exception, match="cannot represent an object"):
        ManualConfig(ref).save(path, {"custom_compression": {"layers": {"0": {"params": {"n": object()}}}}})

    def full(fd):
        raise OSError(errno.ENOSPC, "No space left on device")
    monkeypatch.setattr(os, "fsync", full)
    with pytest.raises(OSError, match="No space left"):
        ManualConfig(ref).save(path, {"custom_compression": {"layers": {"2": {"precision": 8}}}})
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["my_recipe.yaml"]


# ---------------------------------------------------------------- layer-wise plan
def manual_plan(ref, section, **extra):
    config = {"custom_compression": section, "full_trainer": {"epochs": 10, "eval_freq": 2}, "device": "cpu", **extra}
    return ManualPlan(TorchFramework(), {"train": Split()}, ref.clone(), config, ref)


def test_generated_edited_saved_loaded_recipe_runs_exactly(ref, trainer, tmp_path):
    recipe = generate_manual_config(ref, LayersGetter.factory("il"))
    layers = recipe["custom_compression"]["layers"]
    layers["4"] = {"operator": "l1cprune", "params": {"ratio": 0.5}}
    layers["2"] = {"operator": "tucker", "params": {"rank": 4}}
    layers["0"] = {"precision": 2}
    ManualConfig(ref).save(tmp_path / "r.yaml", recipe)
    config = ManualConfig(ref)
    section = config.parse(config.load(tmp_path / "r.yaml")["custom_compression"])
    plan = section["plan_type"](TorchFramework(), {"train": Split()}, ref.clone(),
                                {"custom_compression": section, "full_trainer": {}, "device": "cpu"}, ref)
    out = plan.run()
    native = out.native_model
    assert out is not plan.model and trainer.trained == [out]
    assert type(native[0]).__name__ == "LSQConv2d" and native[0].wbits == 2
    assert isinstance(native[2], nn.Sequential) and [m.out_channels for m in native[2]] == [4, 4, 16]
    assert native[4].out_channels == 8 and native[8].in_features == 8
    assert native(torch.randn(2, 3, 8, 8)).shape == (2, 4)


def test_manual_plan_checks(ref):
    ok = {"operator": "tucker", "params": {}, "flat_idx": 1}
    with pytest.raises(KeyError, match="Expected some 'full_trainer' in config"):
        ManualPlan(None, {}, ref, {"custom_compression": {"layers": {}}}, ref)
    with pytest.raises(ValueError, match="need a 'custom_compression' section"):
        ManualPlan(None, {}, ref, {"full_trainer": {}}, ref)
    with pytest.raises(ValueError, match="'layers' of 'custom_compression' must be a mapping"):
        manual_plan(ref, {"layers": []})
    with pytest.raises(KeyError):
        manual_plan(ref, {"quantization_args": {}})
    with pytest.raises(ValueError, match="Layer entry '2' of 'custom_compression' needs both 'operator' and 'params'"):
        manual_plan(ref, {"layers": {"0": ok, "2": {"operator": "svd"}}})
    size = len(ref.flat_view())
    for idx in (size, -1):
        plan = manual_plan(ref, {"layers": {"2": {**ok, "flat_idx": idx}}})
        with pytest.raises(IndexError, match=f"'flat_idx' {idx} of layer '2' is outside the flat view of {size} "):
            plan.map_tarvelo_layers()


def test_manual_plan_order_retune_context_and_estimate(ref, trainer, monkeypatch, log_lines):
    executed, contexts = [], []

    class Executor:
        def __init__(self, kestrix):
            pass

        def execute(self, model, operations, retune=None):
            executed.append(([(op.name, op.layer) for op in operations], retune))

    class Policy:
        def __init__(self, tuner, **kwargs):
            self.tuner, self.kwargs = tuner, kwargs

    monkeypatch.setattr(mp, "KestrixExecutor", Executor)
    entries = {"4": {"operator": "svd", "params": {}, "flat_idx": 2}, "0": {"operator": "cp", "params": {},
                                                                            "flat_idx": 0}}
    retune = {"type": Policy, "loop_params": {"epochs": 1}, "kwargs": {"threshold": 0.2}}
    plan = manual_plan(ref, {"layers": entries, "model_args": "args"}, retune=retune)
    monkeypatch.setattr(type(plan.model), "graph_surgeon_session",
                        lambda self, args: contexts.append(args) or __import__("contextlib").nullcontext())
    plan.reference_model.profiler = type("P", (), {"compute_status": lambda self, key: 2.0})()
    # one training of 10 epochs, 5 evaluations (every 2nd epoch) and the status after it, plus the fine-tunings
    assert plan.estimate_execution() == (1, 10 * 30.0 + 6 * 2.0 + 60.0)
    assert log_lines(MOD)[-1] == ("custom estimation: 1 steps, 10 epochs per step, 30.000000 estimated epoch time, "
                                  "2.000000 inference time, 2 eval freq")
    plan.run()
    flat = plan.model.flat_view()
    (ops, policy), = executed
    assert ops == [("svd", flat[2]), ("cp", flat[0])] and contexts == ["args"]
    assert isinstance(policy, Policy) and policy.kwargs == {"threshold": 0.2} and trainer.mutated == [{"epochs": 1}]
    # the caller's entries carry no layer objects
    assert "tarvelo_layer" not in entries["4"]


# ---------------------------------------------------------------- rules-based quantization
def conv(cin=16, cout=16, k=3, stride=1, padding=1, groups=1, dilation=1):
    model = TorchModel(nn.Sequential(nn.Conv2d(cin, cout, k, stride, padding, dilation=dilation, groups=groups)))
    return model.flat_view()[0]


@pytest.mark.parametrize("layer,expected", [
    (lambda: conv(k=1, padding=0), (True, False, False, False)),
    (lambda: conv(k=1, padding=0, stride=2), (False, False, False, False)),
    (lambda: conv(k=1, padding=1), (False, False, False, False)),
    (lambda: conv(groups=16), (False, True, False, False)),
    (lambda: conv(dilation=(1, 2)), (False, False, True, False)),
    (lambda: conv(cin=3, cout=64), (False, False, False, True)),
    (lambda: conv(cin=16, cout=12), (False, False, False, True)),
    (lambda: TorchModel(nn.Sequential(nn.ConvTranspose2d(3, 5, 3))).flat_view()[0], (False, False, False, False)),
])
def test_layer_predicates(layer, expected):
    layer = layer()
    assert tuple(bool(f(layer)) for f in (is_conv11, is_group, is_dilated, is_not_mult8)) == expected


def quant_plan(model, **args):
    config = {"custom_compression": {"quantization_args": args}, "full_trainer": {"epochs": 10, "eval_freq": 2},
              "device": "cpu"}
    return QuantArgPlan(TorchFramework(), {"train": Split()}, model, config, TorchModel(net()))


def test_quant_bins(ref):
    plan = quant_plan(ref)
    bins = plan._get_quant_bins(plan.model, {"method": "lsq"})
    assert [b[0] for b in bins[:4]] == [is_dilated, is_not_mult8, is_conv11, is_group] and len(bins) == 5
    assert bins[4][1] == {"method": "lsq"}
    plan = quant_plan(ref, quantize_dilated=True, quantize_non_mult8=True, quantize_conv11=True, quantize_group=True)
    assert len(plan._get_quant_bins(plan.model, {})) == 1
    plan = quant_plan(ref, skip_layers=["2", 5.7], skip_layers_ratio=0.5, quantize_non_mult8=True)
    bins = plan._get_quant_bins(plan.model, {})
    layers = LayersGetter.factory("g_not_ig", forward_pass=Split().forward_pass).get_from_model(plan.model)
    assert plan.config["custom_compression"]["quantization_args"]["skip_layers"] == [2, 5]
    idx, ratio = bins[0][0], bins[1][0]
    assert [bool(idx(layer)) for layer in layers] == [False, False, True]
    assert [bool(ratio(layer)) for layer in layers] == [True, False, False]  # int(3 * 0.5) = 1
    plan = quant_plan(ref, skip_layers_ratio=1.5)
    with pytest.raises(ValueError, match="'skip_layers_ratio' must be at most 1.0, got 1.5"):
        plan._get_quant_bins(plan.model, {})
    assert len(quant_plan(ref, skip_layers_ratio=-0.3)._get_quant_bins(ref, {})) == 5


def test_quant_arg_plan_config():
    with pytest.raises(ValueError, match=r"Unknown key 'wbits' in 'quantization_args'; allowed keys are \["):
        quant_plan(TorchModel(net()), wbits=4)
    with pytest.raises(ValueError, match="'quantization_args' of 'custom_compression' must be a mapping"):
        QuantArgPlan(None, {}, None, {"custom_compression": {"quantization_args": []}, "full_trainer": {}}, None)
    with pytest.raises(KeyError, match="quantization_args"):
        QuantArgPlan(None, {}, None, {"custom_compression": {}, "full_trainer": {}}, None)
    plan = quant_plan(TorchModel(net()), quantize_io=True)
    assert plan.config["custom_compression"]["quantization_args"] == {**QuantArgPlan.default_args, "quantize_io": True}
    assert plan.name == "custom" and QuantArgPlan.__doc__.startswith("Rules-based quantization of a tarvelo model")


def test_quant_arg_plan_run_and_estimate(trainer, log_lines):
    model = TorchModel(net())
    plan = quant_plan(model, quantize_non_mult8=True, quantize_io=True)
    plan.config["retune"] = {"type": lambda tuner, **kw: None, "loop_params": {"epochs": 2}, "kwargs": {}}
    plan.reference_model.profiler = type("P", (), {"compute_status": lambda self, key: 2.0})()
    # "g_not_ig" keeps the ends: the three convolutions are candidates, all quantized
    assert plan.estimate_execution() == (1, 10 * 30.0 + 6 * 2.0 + 3 * 2 * 30.0)
    assert log_lines(MOD)[-1].startswith("custom estimation: 1 steps, 10 epochs per step")
    out = plan.run()
    kinds = [type(m).__name__ for m in out.native_model if isinstance(m, nn.Module) and "Conv" in type(m).__name__]
    assert kinds == ["LSQConv2d"] * 3 and type(plan.model.native_model[0]) is nn.Conv2d
