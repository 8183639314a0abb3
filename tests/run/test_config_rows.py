"""The configuration table and the check are one: every kind of value a row of the schema allows is taken
by the run's configuration steps and lands where the row says; a None a row does not allow is refused
naming the key."""
import copy
import logging
import pathlib
import re

import pytest
from torch import nn

from tarvelo import config_schema
from tarvelo.conductor import Conductor, _TrueNoneToken
from tarvelo.core.kestrix.retune import LayerSizeRetune, NoneRetune, PredefinedRetune, StandardRetune
from tarvelo.core.loop.checkpoint import CheckpointManager
from tarvelo.job import Job
from tarvelo.texceptions import TUserError
from tarvelo.training.external import ExternalTrainingLoop
from tarvelo_torch import TorchFramework
from tarvelo_torch.training import ClassificationLoss

from run_helpers import base_config, tiny_cnn

SCHEDULER = {"name": "StepLR", "step_size": 1, "interval": "epoch"}


def cross_entropy(**kwargs):
    """A loss given as a function that builds one."""
    return ClassificationLoss(**kwargs)


def accuracy(native_model, data_split, device=None):
    return 50.0


# The value of a row's kind where no generic one fits: a text the row's code reads by name, a class or
# function of the right sort, a mapping that must hold something.
SAMPLES = {
    ("loop.optimizer", "name", "str"): "SGD",
    ("loop.optimizer", "*", "finite"): 0.0,  # weight_decay, which every optimizer takes
    ("loop.scheduler", "*", "finite"): 0.5,  # gamma
    ("loop", "optimizer", "mapping"): {"name": "SGD", "lr": 0.1},
    ("loop", "optimizer", "callable"): lambda native: __import__("torch").optim.SGD(native.parameters(), lr=0.1),
    ("loop", "loss_function", "mapping"): {"type": ClassificationLoss, "kwargs": {"label_smoothing": 0.1}},
    ("loop", "scheduler", "mapping"): SCHEDULER,
    ("loop", "checkpoint", "mapping"): {"frequency": 2},
    ("loop", "ema", "mapping"): {"decay": 0.9, "every": "epoch"},
    ("loop", "eval_func", "callable"): accuracy,
    ("loop", "eval_key", "str"): "accuracy",
    ("loop", "eval_split", "str"): "test",
    ("loop.loss_function", "type", "class"): ClassificationLoss,
    ("loop.loss_function", "type", "callable"): cross_entropy,
    ("loop.loss_function", "kwargs", "mapping"): {},
    ("loop.checkpoint", "manager", "any"): CheckpointManager(),
    ("retune", "type", "policy"): StandardRetune,
    ("retune", "type", "policy name"): "NoneRetune",
    ("retune.kwargs", "*", "any"): [True],  # ft_rounds of PredefinedRetune
    ("", "external_training_loop", "any"): ExternalTrainingLoop(lambda native, args: native,
                                                                {"epochs": 1, "validation": True}),
    ("export.kwargs", "*", "any"): 17,  # opset_version
    ("", "custom_compression", "mapping"): {"layers": {"3": {"precision": 8}}},
    ("custom_compression", "layers", "mapping"): {"3": {"precision": 8}},
    ("custom_compression", "quantization_args", "mapping"): {"quantize_io": True},
    ("bsg", "function", "str"): "linear",
    ("bsg", "backend", "str"): "tensor_slicing",
}
# The name a section's other keys are tried under.
OTHER_KEYS = {"export.kwargs": "opset_version", "loop.optimizer": "weight_decay", "loop.scheduler": "gamma",
              "retune.kwargs": "ft_rounds"}


def bound(text):
    return eval(text, {})  # a bound of the schema: a Python expression such as 2**31-1


def generic_sample(entry, kind, tmp_path):
    base = re.match(r"[a-z ]+", kind).group(0)
    low = re.search(r">(=?)([^<>]+)", kind)
    high = re.search(r"<=?([^<>]+)", kind)
    if base in ("int", "number"):
        value = bound(low.group(2)) if low else 1
        if low and not low.group(1):  # strictly above the bound
            value += 1 if base == "int" else 0.5
        if base == "number" and low and high:  # a share: inside either end of the ranges it bounds
            value = (value + bound(high.group(1))) / 2
        allowed = eval(entry.allowed, vars(config_schema)) if entry.allowed else None
        return allowed[0] if allowed else value
    if base == "str":
        if entry.allowed:
            return next(v for v in eval(entry.allowed, vars(config_schema)) if isinstance(v, str))
        return eval(entry.default, vars(config_schema)) if entry.default else "Some name"
    if base == "list":
        return [eval(entry.allowed, vars(config_schema))[0]]
    return {"None": None, "bool": True, "mapping": {}, "device": "CPU", "path": pathlib.Path(tmp_path) / "out",
            "pattern": "g_il", "rank": 4, "rank pair": (0.5, 8), "positions": [0], "finite": 0.5,
            "any": "some value"}[base]


def rows():
    """(entry, path, kind) for every row, under every section it is written in, and every kind its type allows."""
    for entry in config_schema.entries():
        key = OTHER_KEYS[entry.section] if entry.key == "*" else entry.key
        if entry.section == "loop":
            paths = ["full_trainer." + key, "retune.loop_params." + key]
        elif entry.section.startswith("loop."):
            paths = [f"full_trainer.{entry.section[5:]}.{key}", f"retune.loop_params.{entry.section[5:]}.{key}"]
        else:
            paths = [f"{entry.section}.{key}" if entry.section else key]
        for path in paths:
            for kind in entry.type.split("|"):
                yield pytest.param(entry, path, kind, id=f"{path}:{kind}")


def set_at(config, path, value):
    *parents, last = path.split(".")
    for key in parents:
        config = config.setdefault(key, {})
    config[last] = value


def at(config, path):
    for key in path.split("."):
        config = config[key]
    return config


def holds(completed, given):
    """Whether the completed value holds what was given (a mapping: its entries, perhaps among others)."""
    if isinstance(given, dict):
        return isinstance(completed, dict) and all(k in completed and holds(completed[k], v) for k, v in given.items())
    return completed is given or completed == given


def configuration(tmp_path, entry, path, value):
    """The base run configuration with `value` at `path`, and what the row needs beside it."""
    config = base_config(tmp_path / "exports")
    config["retune"]["loop_params"]["optimizer"] = {"name": "SGD", "lr": 0.05}
    section = path.split(".")[0]
    if entry.section == "loop.scheduler":
        set_at(config, path.rsplit(".", 1)[0], dict(SCHEDULER))
    if entry.section == "retune.kwargs" and entry.key == "*":
        config["retune"]["type"] = PredefinedRetune
    if entry.key == "target":
        del config["delta"]
    if section == "custom_compression":
        config["optimization"] = "quantization" if "quantization_args" in path else "custom"
    set_at(config, path, value)
    return config


def completed(config):
    framework = TorchFramework()
    conductor = Conductor(framework, None, tiny_cnn(), config)
    conductor.prepare_config()
    conductor.parse_task_type(model=framework.parse_model(tiny_cnn(), {}))
    return conductor


@pytest.mark.parametrize("entry,path,kind", list(rows()))
def test_every_kind_of_value_a_row_allows_is_taken_where_the_row_says(tmp_path, caplog, entry, path, kind):
    value = SAMPLES.get((entry.section, entry.key, kind.split(">")[0]))
    if value is None and kind != "None":
        value = generic_sample(entry, kind, tmp_path)
    # The caller's containers are its own (the run completes copies); objects are taken as they are.
    given = copy.deepcopy(value) if isinstance(value, (dict, list)) else value
    conductor = completed(configuration(tmp_path, entry, path, given))
    config = conductor.config
    if path in ("level", "include_linear_layer"):  # read into the decomposition search's settings
        assert config["bsd"]["ab_pattern"] == "a" and config["bsd"]["layer_getter_pattern"] == "g_il"
        return
    if ".scheduler" in path and value is not None:  # in the loop's form: when it steps
        scheduler = at(config, path.split(".scheduler")[0] + ".scheduler")
        assert scheduler["triggers"] == {"after_epoch": True} and scheduler["name"] == "StepLR"
        return
    got = at(config, path)
    if kind == "device":
        assert got is at(config, "device")  # 'CPU' is the run's Device
    elif kind == "policy name":
        assert got is NoneRetune  # the class of that name
    elif path == "full_trainer.ema" and value is True:
        assert got == {}  # the average with its defaults
    elif path in ("custom_compression", "custom_compression.layers"):
        layers = got["layers"] if path == "custom_compression" else got
        assert list(layers) == ["3"] and layers["3"]["params"]["wbits"] == 8  # each entry as its operator's
    elif value is None:
        # None says what the row says: the default policy, the run's loss, a constant rate, or nothing
        expected = {"retune.type": LayerSizeRetune, "full_trainer.loss_function.type": conductor.loss_function_cls,
                    "retune.loop_params.loss_function.type": conductor.loss_function_cls,
                    "full_trainer.scheduler": _TrueNoneToken, "retune.loop_params.scheduler": _TrueNoneToken,
                    "external_training_loop": None}.get(path)
        assert got is expected, (path, got)
    else:
        assert holds(got, value), (path, got, value)
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


@pytest.mark.parametrize("name, taken", [("NoneRetune", True), ("Retune", False), ("StandardRetun", False)])
def test_a_yaml_file_names_the_fine_tuning_policy(tmp_path, name, taken):
    config = tmp_path / "run.yaml"
    config.write_text(f"delta: 5.0\noptimization: quantization\nretune:\n  type: {name}\n")
    if not taken:  # the abstract base is no policy, and a misspelt name none of the engine's
        with pytest.raises(TUserError, match=f"^'retune.type' is '{name}': expected .*the name of one of the engine's"):
            completed(str(config))
        return
    assert completed(str(config)).config["retune"]["type"] is NoneRetune


def refuses_none(entry):
    return not {"None", "any", "finite"} & set(re.findall(r"[A-Za-z]+", entry.type))


@pytest.mark.parametrize("entry,path", [pytest.param(*p.values[:2], id=p.values[1]) for p in rows()
                                        if refuses_none(p.values[0]) and p.values[2] == p.values[0].type.split("|")[0]])
def test_a_none_a_row_does_not_allow_is_refused_naming_the_key(tmp_path, entry, path):
    config = configuration(tmp_path, entry, path, None)
    with pytest.raises(TUserError, match=f"^'{re.escape(path)}' is None: expected "):
        Conductor(TorchFramework(), None, None, config).prepare_config()


class CELoss(nn.Module):
    """A caller's own loss, no distillation: it takes its own keywords only."""
    made = []

    def __init__(self, smoothing=0.0):
        super().__init__()
        CELoss.made.append(smoothing)
        self.smoothing = smoothing

    def forward(self, native_model, batch, device):
        inputs, targets = batch
        return nn.functional.cross_entropy(native_model(inputs.to(device)), targets.to(device),
                                           label_smoothing=self.smoothing)


def test_the_nones_the_rows_allow_and_a_callers_loss_for_the_fine_tunings_run_a_whole_job(tmp_path, data, caplog):
    config = base_config(tmp_path, optimization="custom", custom_compression={"layers": {"3": {"precision": 8}}})
    # a constant rate, and the run's own loss named by None
    config["full_trainer"].update(scheduler=None, loss_function={"type": None})
    config["retune"] = {"type": None, "loop_params": {"epochs": 1,
                                                      "loss_function": {"type": CELoss, "kwargs": {"smoothing": 0.1}}}}
    CELoss.made.clear()
    caplog.set_level(logging.INFO)
    job = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config, eval_func=accuracy)
    assert job.run(dryrun=True) is not None
    # the fine-tunings' loss got its own keyword alone (no teacher of the default distillation)
    assert CELoss.made and set(CELoss.made) == {0.1}
