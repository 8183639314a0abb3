"""Every configuration value the up-front check lets through can be run; the others are refused in one
line naming the key and the value, before the framework is touched."""
import decimal
import fractions
import json
import logging
import math
import pathlib
import re

import numpy as np
import pytest
import torch
from torch import nn

from tarvelo import config_schema
from tarvelo.core import seeding
from tarvelo.conductor import Conductor
from tarvelo.job import Job
from tarvelo.texceptions import TUserError
from tarvelo_torch import TorchFramework

from run_helpers import RecordingFramework, base_config, tiny_cnn


def at(path, value, **top):
    """A change of the configuration at a dotted path (plus top-level entries)."""
    def change(config):
        config.update(top)
        section = config
        *parents, last = path.split(".")
        for key in parents:
            section = section.setdefault(key, {})
        section[last] = value
    return change


def holding_itself(kind):
    def change(config):
        part = {} if kind == "dict" else []
        if kind == "dict":
            part["x"] = part
        else:
            part.append(part)
        config["bsd"] = {"linear_rank_estimator": part}
    return change


def nested(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


def shared_parts(config):
    part = [0.8, 0.1]
    for _ in range(24):  # 2**24 leaves once expanded, from 50 objects
        part = [part, part]
    config["bsd"] = {"cp_rank_estimator": part}


def configuration_inside_itself(config):
    config["retune"]["kwargs"] = {"back": config}


LATENCY = {"optimization": "latency"}
QUANTIZATION = {"optimization": "quantization"}

CASES = {
    # numbers: finite, and an integer no larger than a float holds
    "delta-10**1000": (at("delta", 10**1000), r"'delta' is an integer of 3322 bits: expected a finite number >= 0"),
    "delta-inf": (at("delta", math.inf), r"'delta' is inf: expected a finite number >= 0"),
    "lr-inf": (at("full_trainer.optimizer.lr", math.inf), r"'full_trainer\.optimizer\.lr' is inf"),
    "fine-tuning-lr-inf": (at("retune.loop_params.optimizer", {"name": "SGD", "lr": math.inf}),
                           r"'retune\.loop_params\.optimizer\.lr' is inf"),
    "momentum-inf": (at("full_trainer.optimizer", {"name": "SGD", "lr": 0.1, "momentum": math.inf}),
                     r"'full_trainer\.optimizer\.momentum' is inf: expected any value whose numbers are finite"),
    "betas-nan": (at("full_trainer.optimizer.betas", (0.9, math.nan)), r"'full_trainer\.optimizer\.betas' is \(0\.9, nan\)"),
    "scheduler-factor-inf": (at("full_trainer.scheduler", {"name": "StepLR", "step_size": 1, "gamma": math.inf,
                                                           "interval": "epoch"}), r"'full_trainer\.scheduler\.gamma' is inf"),
    "eval-target-inf": (at("full_trainer.eval_target", -math.inf), r"'full_trainer\.eval_target' is -inf"),
    "threshold-inf": (at("retune.kwargs.threshold", math.inf), r"'retune\.kwargs\.threshold' is inf"),
    "growth-zero": (at("bsg.growth", 0), r"'bsg\.growth' is 0: expected a finite number > 0"),
    # integers within what they feed
    "vector-width-2**64": (at("vector_width", 2**64),
                           r"'vector_width' is 18446744073709551616: expected an integer from 1 to 2\*\*31-1 or None"),
    "steps-2**70": (at("bspu.steps", 2**70, **LATENCY), r"'bspu\.steps' is 1180591620717411303424: expected an "
                                                        r"integer from 1 to 20"),
    "steps-beyond-memory": (at("bspu.steps", 21, **LATENCY), r"'bspu\.steps' is 21"),
    "epochs-2**63": (at("full_trainer.epochs", 2**63), r"'full_trainer\.epochs' is 9223372036854775808: expected an "
                                                       r"integer from 1 to 2\*\*63-1$"),
    "fine-tuning-epochs-2**63": (at("retune.loop_params.epochs", 2**63), r"'retune\.loop_params\.epochs' is 9223372036854775808"),
    "checkpoint-frequency-2**63": (at("full_trainer.checkpoint", {"frequency": 2**63}),
                                   r"'full_trainer\.checkpoint\.frequency' is 9223372036854775808"),
    "profiler-batch-10**20": (at("profiler_batch_size", 10**20), r"'profiler_batch_size' is 100000000000000000000"),
    "export-batch-2**70": (at("export.kwargs.batch_size", 2**70), r"'export\.kwargs\.batch_size' is 1180591620717411303424"),
    "seed-5000-digits": (at("seed", 10**5000), r"'seed' is an integer of 16610 bits"),
    # any integer: logs and cache keys write the configuration as text
    "policy-keyword-5000-digits": (at("retune.kwargs.patience", 10**5000), r"'retune\.kwargs\.patience' is an integer "
                                                                         r"of 16610 bits: more digits than Python writes"),
    "rank-multiple-2**31": (at("bsd.rank_multiple", 2**31), r"'bsd\.rank_multiple' is 2147483648"),
    "temperatures-beyond-memory": (at("bsc.temperature_resolution", 2**20 + 1, deepsearch=True),
                                   r"'bsc\.temperature_resolution' is 1048577: expected an integer from 1 to 2\*\*20"),
    "deflation-epochs-zero": (at("bsg.teacher_deflation_epochs", 0), r"'bsg\.teacher_deflation_epochs' is 0"),
    "pivot-2": (at("bsq.B", 2), r"'bsq\.B' is 2: expected an integer from 0 to 1"),
    # ratios in [0, 1]
    "high-ratio-inf": (at("bspu.high_ratio", math.inf, **LATENCY), r"'bspu\.high_ratio' is inf: expected a finite "
                                                                    r"number from 0 to 1"),
    "low-ratio-1.5": (at("bspu.low_ratio", 1.5, **LATENCY), r"'bspu\.low_ratio' is 1\.5"),
    "tucker-share-2": (at("bsd.tucker_cp_ratio", 2), r"'bsd\.tucker_cp_ratio' is 2"),
    "size-threshold-1.01": (at("bsd.compression_rate_threshold", 1.01), r"'bsd\.compression_rate_threshold' is 1\.01"),
    "skip-ratio-10**400": (at("custom_compression.quantization_args.skip_layers_ratio", 10**400, **QUANTIZATION),
                           r"'custom_compression\.quantization_args\.skip_layers_ratio' is an integer of 1329 bits"),
    "temperature-1.5": (at("bsc.max_temperature", 1.5, deepsearch=True), r"'bsc\.max_temperature' is 1\.5"),
    # paths
    "root-path-int": (at("export.kwargs.root_path", 5), r"'export\.kwargs\.root_path' is 5: expected a path \(a "
                                                        r"non-empty text or os\.PathLike, without NUL\)"),
    "root-path-nul": (at("export.kwargs.root_path", "exports/a\0b"), r"'export\.kwargs\.root_path' is 'exports/a\\x00b'"),
    "root-path-bytes": (at("export.kwargs.root_path", b"exports"), r"'export\.kwargs\.root_path' is b'exports'"),
    "onnx-root-path-int": (lambda config: config.update(onnx_root_path=5), r"'onnx_root_path' is 5: expected a path"),
    # values of a given form
    "rank-rule-nested-texts": (at("bsd.linear_rank_estimator", [["evbmf", "a"], ["b"]]),
                               r"'bsd\.linear_rank_estimator' is \[\['evbmf', 'a'\], \['b'\]\]: expected a rank rule"),
    # no rule for the Linear layers: the decomposition of the first one fails
    "rank-rule-none-for-linear": (at("bsd.linear_rank_estimator", None), r"'bsd\.linear_rank_estimator' is None"),
    "rank-rule-misspelt": (at("bsd.tucker_rank_estimator", "max_evmbf"), r"'bsd\.tucker_rank_estimator' is 'max_evmbf'"),
    "rank-rule-bool": (at("bsd.cp_rank_estimator", True), r"'bsd\.cp_rank_estimator' is True"),
    "rank-rule-inf-share": (at("bsd.cp_rank_estimator", math.inf), r"'bsd\.cp_rank_estimator' is inf"),
    "rank-rule-2**70": (at("bsd.cp_rank_estimator", 2**70), r"'bsd\.cp_rank_estimator' is 1180591620717411303424"),
    "skip-layers-text": (at("custom_compression.quantization_args.skip_layers", ["a"], **QUANTIZATION),
                         r"'custom_compression\.quantization_args\.skip_layers' is \['a'\]: expected a list of layer "
                         r"positions \(integers >= 0\) or None"),
    "skip-layers-nested": (at("custom_compression.quantization_args.skip_layers", [[1]], **QUANTIZATION),
                           r"'custom_compression\.quantization_args\.skip_layers' is \[\[1\]\]"),
    # values a plan takes from a fixed set, named with the set
    "pruning-method-unknown": (at("bspu.method", "nonsense", **LATENCY),
                               r"Unknown 'bspu\.method' value 'nonsense': expected one of 'random', 'slice', "
                               r"'l1_norm', 'l2_norm'"),
    "cooking-recipe-unknown": (at("bsc.recipe", "nonsense", deepsearch=True),
                               r"Unknown 'bsc\.recipe' value 'nonsense': expected one of 'slicing'"),
    "cooking-recipe-without-its-decomposer": (at("bsc.recipe", "decomposition", deepsearch=True),
                                              r"Unknown 'bsc\.recipe' value 'decomposition': expected one of "
                                              r"'slicing'"),
    "cooking-scaling-unknown": (at("bsc.scaling", "nonsense", deepsearch=True),
                                r"Unknown 'bsc\.scaling' value 'nonsense': expected one of 'uniform', 'same'"),
    "pivot-pattern-unknown": (at("bsd.ab_pattern", "zz"),
                              r"Unknown 'bsd\.ab_pattern' value 'zz': expected one of '', 'a', 'b', 'ab', 'ba'"),
    "quantization-preset-unknown": (at("bsq.b_bin_quant", "lsq_99"),
                                    r"Unknown 'bsq\.b_bin_quant' value 'lsq_99': expected one of 'lsq_2'"),
    "capacity-of-no-class": (at("bsd.capacity", 99), r"Unknown 'bsd\.capacity' value 99: expected one of 2, 1, -1"),
    "layer-pattern-unreadable": (at("bsd.layer_getter_pattern", "nonsense"),
                                 r"'bsd\.layer_getter_pattern' is 'nonsense': expected a layer-getter pattern \(one or "
                                 r"more tokens of q, el, ec, g, .* joined by '_'\)"),
    "export-formats-none": (at("export.format", []), r"'export\.format' is \[\]: expected a text or a non-empty list"),
    # ranges given upside down
    "pruning-ratios-inverted": (at("bspu", {"low_ratio": 0.9, "high_ratio": 0.1}, **LATENCY),
                                r"'bspu\.low_ratio' \(0\.9\) is above 'bspu\.high_ratio' \(0\.1\): the search tries "
                                r"pruning ratios from the low one up to the high one"),
    "pruning-low-ratio-above-the-default-high": (at("bspu.low_ratio", 0.9, **LATENCY),
                                                 r"'bspu\.low_ratio' \(0\.9\) is above 'bspu\.high_ratio' \(0\.8, its "
                                                 r"default\)"),
    "temperatures-inverted": (at("bsc", {"min_temperature": 0.9, "max_temperature": 0.1}, deepsearch=True),
                              r"'bsc\.min_temperature' \(0\.9\) is above 'bsc\.max_temperature' \(0\.1\)"),
    # nesting and self-reference
    "dict-holding-itself": (holding_itself("dict"), r"'bsd\.linear_rank_estimator\.x' contains itself"),
    "list-holding-itself": (holding_itself("list"), r"'bsd\.linear_rank_estimator\[0\]' contains itself"),
    "configuration-inside-itself": (configuration_inside_itself, r"'retune\.kwargs\.back' contains itself"),
    "nested-150-deep": (at("bsd.cp_rank_estimator", nested(150)),
                        r"'bsd\.cp_rank_estimator\[0\]\[0\]\[0\]\[0\]\.\.\.' nests more than 100 levels deep"),
    "shared-parts": (shared_parts, r"'bsd' repeats shared parts so often that the configuration would expand to "
                                   r"more than 100000 entries"),
}


@pytest.mark.parametrize("change,named", CASES.values(), ids=CASES.keys())
def test_a_value_the_engine_cannot_run_is_refused_before_any_work(data, tmp_path, caplog, capsys, change, named):
    config = base_config(tmp_path / "exports")
    config["full_trainer"]["optimizer"] = dict(config["full_trainer"]["optimizer"])
    change(config)
    framework = RecordingFramework(batch_size=8)
    caplog.set_level(logging.DEBUG)
    assert Job(framework, data, tiny_cnn(), config).run() is None

    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and "\n" not in errors[0], errors
    assert re.search(named, errors[0]), errors[0]
    # Refused by the check itself: the framework was not initialized, nothing was created.
    assert framework.calls == [] and not (tmp_path / "exports").exists()
    assert "Traceback" not in capsys.readouterr().out


def yaml_nested(levels):
    return "delta: 1.0\nbsd:\n  cp_rank_estimator: " + "[" * (levels - 2) + "1" + "]" * (levels - 2) + "\n"


@pytest.mark.parametrize("levels,refused", [(100, False), (101, True), (5000, True)])
def test_a_yaml_file_and_a_mapping_are_held_to_the_same_nesting_bound(tmp_path, levels, refused):
    # Levels counted from the configuration itself: bsd is the second, its value the third.
    path = tmp_path / "run.yaml"
    path.write_text(yaml_nested(levels))
    in_code = {"delta": 1.0, "bsd": {"cp_rank_estimator": nested(levels - 2)}}
    for given in (str(path), in_code):
        conductor = Conductor(TorchFramework(), None, None, given)
        if refused:
            with pytest.raises(TUserError, match=r"nests more than 100 levels deep"):
                conductor.prepare_config()
        else:
            # Deep enough to pass the nesting check; the rank rule itself is then refused.
            with pytest.raises(TUserError, match=r"'bsd\.cp_rank_estimator' is \[\[\["):
                conductor.prepare_config()


class SmallBatchesOnly(nn.Module):
    """A model whose forward pass takes batches of at most 64 samples."""

    def __init__(self):
        super().__init__()
        self.net = tiny_cnn()

    def forward(self, x):
        if x.shape[0] > 64:
            raise RuntimeError(f"batch of {x.shape[0]} samples: at most 64\nsecond line")
        return self.net(x)


def test_a_profiler_batch_the_model_cannot_take_is_refused_before_the_reference_is_measured(data, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    config = base_config(tmp_path / "exports", profiler_batch_size=65)
    assert Job(TorchFramework(batch_size=8), data, SmallBatchesOnly(), config).run() is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert errors == ["'profiler_batch_size' is 65: the measurements' batch of that many made-up samples fails on "
                      "the model: RuntimeError: batch of 65 samples: at most 64"]
    assert not (tmp_path / "exports").exists()
    assert not any(r.getMessage().startswith(("Reference Model", "Target ")) for r in caplog.records)


EXTREMES = {
    # the largest counts the training loop takes: a dry run trains a few batches whatever they say, and
    # the time estimated for them is shown as past what a duration holds
    "compression": dict(full_trainer={"epochs": 2**63 - 1, "eval_skip": 2**63 - 1, "optimizer": {"name": "Adam", "lr": 0.01},
                                      "scheduler": None, "checkpoint": {"frequency": 2**63 - 1}},
                        retune={"loop_params": {"epochs": 2**63 - 1}}, seed=2**64 - 1, vector_width=2**31 - 1,
                        delta=0.0, bsd={"linear_rank_estimator": [0.8, 0.1], "cp_rank_estimator": 2**63 - 1,
                                        "tucker_cp_ratio": 0, "compression_rate_threshold": 1.0},
                        profiler_batch_size=64),
    "latency": dict(optimization="latency", seed=-2**63, bspu={"steps": 20, "low_ratio": 0.0, "high_ratio": 1.0,
                                                               "multiple": 2**31 - 1}),
}


@pytest.mark.parametrize("extreme", EXTREMES.values(), ids=EXTREMES.keys())
def test_sound_extreme_values_pass_the_check_and_run(data, tmp_path, caplog, extreme):
    config = base_config(pathlib.Path(tmp_path), **extreme)
    config_schema.check(config)
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run(dryrun=True)
    assert out is not None, [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert (tmp_path / "opt_model.onnx").exists()


def test_many_entries_given_out_pass_and_shared_parts_beside_them_are_still_counted():
    given = list(range(500000))  # say, one weight per class of a loss, written out
    config_schema.check({"delta": 1.0, "retune": {"kwargs": {"weights": given}}})
    part = [0.8, 0.1]
    for _ in range(30):
        part = [part, part]
    with pytest.raises(TUserError, match=r"'retune' repeats shared parts so often"):
        config_schema.check({"delta": 1.0, "retune": {"kwargs": {"weights": given, "shared": part}}})


# Numbers of other types: a numpy scalar read off an array, a Fraction, a Decimal. The run takes each as the
# plain number it is (a Fraction 'delta' crashed after the reference's files were written).
OTHER_TYPES = {
    "compression": (dict(delta=fractions.Fraction(5), delta_tol=decimal.Decimal("0.5"), bn_fusion=np.bool_(True),
                         full_trainer={"epochs": np.int64(1), "scheduler": None,
                                       "optimizer": {"name": "Adam", "lr": np.float32(0.01)}}),
                    "Target accuracy 42.5: reference 50 - delta 5, widened by the delta tolerance 0.5"),
    "latency": (dict(optimization="latency", delta=np.float16(5), bspu={"steps": np.int8(1),
                                                                        "high_ratio": fractions.Fraction(4, 5)}),
                "Target accuracy 45: reference 50 - delta 5"),
}


@pytest.mark.parametrize("settings,line", OTHER_TYPES.values(), ids=OTHER_TYPES.keys())
def test_numbers_of_other_types_run_as_the_numbers_they_are(data, tmp_path, caplog, capsys, settings, line):
    config = base_config(pathlib.Path(tmp_path), **settings)
    caplog.set_level(logging.DEBUG)
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run(dryrun=True) is not None
    out = capsys.readouterr().out
    assert line in out and "Traceback" not in out
    # The configuration the run logs holds plain numbers only.
    logged = next(r.getMessage() for r in caplog.records if r.getMessage().startswith("{'delta'"))
    assert not re.search(r"np\.|Fraction|Decimal", logged), logged
    assert json.loads((tmp_path / "manifest.json").read_text())["complete"] is True


def test_equal_values_of_other_types_give_one_model_under_one_seed(data, tmp_path):
    """The training seed digests settings and targets by value: numpy's float64 and float16 1.0 train the
    model a float 1.0 trains, and a float32 2.0 the one a float 2.0 trains, not the one of 1.0."""
    def weights(name, delta):
        config = base_config(tmp_path / name, seed=3, delta=delta,
                             export={"format": "native", "kwargs": {"root_path": str(tmp_path / name)}})
        out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run(dryrun=True)
        return [v.clone() for v in out.state_dict().values()]

    def same(a, b):
        return len(a) == len(b) and all(x.shape == y.shape and torch.equal(x, y) for x, y in zip(a, b))

    one, two = weights("one", 1.0), weights("two", 2.0)
    assert not same(one, two)
    assert same(weights("float64", np.float64(1.0)), one) and same(weights("float16", np.float16(1.0)), one)
    assert same(weights("float32-two", np.float32(2.0)), two)


def test_a_whole_fraction_or_decimal_runs_where_an_integer_goes_as_that_integer(data, tmp_path):
    def weights(name, seed, epochs=1):
        config = base_config(tmp_path / name, seed=seed,
                             full_trainer={"epochs": epochs, "optimizer": {"name": "Adam", "lr": 0.01},
                                           "scheduler": None},
                             export={"format": "native", "kwargs": {"root_path": str(tmp_path / name)}})
        out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run(dryrun=True)
        return [v.clone() for v in out.state_dict().values()]

    three = weights("int", 3)
    for name, seed, epochs in [("decimal", decimal.Decimal(3), decimal.Decimal(1)),
                               ("fraction", fractions.Fraction(6, 2), fractions.Fraction(1))]:
        assert all(torch.equal(a, b) for a, b in zip(weights(name, seed, epochs), three)), name


@pytest.mark.parametrize("value", [1, 1.0, np.float64(1.0), np.float16(1.0), np.int8(1), fractions.Fraction(1),
                                   decimal.Decimal("1.0")])
def test_the_seed_digest_reads_numbers_by_value(value):
    assert seeding.derive_seed("x", value, [value, {"k": value}]) == seeding.derive_seed("x", 1, [1, {"k": 1}])
    assert seeding.derive_seed("x", np.float32(0.1)) != seeding.derive_seed("x", 0.1)  # not the same number


def test_a_yaml_file_s_numbers_are_read_as_yaml_1_2_reads_them(data, tmp_path, caplog):
    path = tmp_path / "run.yaml"
    # a date and tabs that separate, as YAML 1.2 reads them: a text, and blanks
    path.write_text(f"delta:\t5.0\nvector_width: 0x2\nexport:\n  kwargs: {{root_path: '{tmp_path}'}}\n"
                    "full_trainer: {epochs: 1, scheduler: null, optimizer: {name: Adam, lr:\t1e-3}}\t\n"
                    "retune:\n  loop_params: {epochs: 010}\nmodel_name: 2026-12-15\n")
    caplog.set_level(logging.DEBUG)
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), str(path)).run(dryrun=True) is not None
    logged = next(r.getMessage() for r in caplog.records if r.getMessage().startswith("{'delta'"))
    assert "'lr': 0.001" in logged and "'vector_width': 2," in logged and "'loop_params': {'epochs': 10}" in logged, logged
    assert "'model_name': '2026-12-15'" in logged and any(r.getMessage().startswith("2026-12-15: eval_metric=")
                                                          for r in caplog.records)
