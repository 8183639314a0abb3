"""The conductor's configuration completion, training sections, checks and exports."""
import logging
import os
import re

import pytest
import torch
from torch import nn

from brenholt.profiler import Device
from tarvelo.conductor import Conductor, Task, _TrueNoneToken
from tarvelo.core.kestrix.retune import LayerSizeRetune, StandardRetune
from tarvelo.job import Job
from tarvelo.texceptions import ConfigValueError, TUserError
from tarvelo_torch import TorchFramework

from tarvelo_torch.data import make_data_splits

from run_helpers import base_config, synthetic, tiny_cnn


def prepared(config):
    conductor = Conductor(TorchFramework(), None, None, config)
    conductor.prepare_config()
    return conductor


def looped(config, task=Task.CLS, **fields):
    conductor = prepared(config)
    conductor.task_type = task
    conductor.loss_function_cls = "loss"
    conductor.eval_func = "evaluate"
    for k, v in fields.items():
        setattr(conductor, k, v)
    return conductor.make_loop_config()


def test_defaults_and_a_yaml_file(tmp_path):
    as_dict = prepared({"delta": 1.0, "device": "CPU"}).config
    path = tmp_path / "run.yaml"
    path.write_text("delta: 1.0\ndevice: CPU\n")
    assert prepared(str(path)).config == as_dict
    assert prepared(path).config == as_dict  # a pathlib.Path, as root_path takes one
    assert as_dict["device"] is Device.CPU and as_dict["optimization"] == "compression"
    assert as_dict["export"] == {"format": "onnx", "kwargs": {"root_path": os.getcwd(), "batch_size": 1}}


@pytest.mark.parametrize("where", [("bsd", "linear_rank_estimator"), ("external_training_loop",)])
def test_a_yaml_file_whose_aliases_explode_is_refused_naming_it(tmp_path, where):
    # Under keys that take any value: six lines standing for half a million strings.
    indent = "  " * len(where)
    levels = [f"{indent}l0: &l0 [x, x, x, x, x, x, x, x, x]"]
    levels += [f"{indent}l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 9) + "]" for i in range(1, 6)]
    heads = ["  " * depth + key + ":" for depth, key in enumerate(where)]
    path = tmp_path / "run.yaml"
    path.write_text("delta: 1.0\n" + "\n".join(heads + levels) + "\n")
    with pytest.raises(ConfigValueError, match=f"^The configuration file '{path}' is refused: its aliases repeat"):
        prepared(str(path))


def test_a_yaml_key_written_twice_is_refused_and_a_merge_key_overridden_is_not(tmp_path):
    path = tmp_path / "run.yaml"
    path.write_text("delta: 1.0\nfull_trainer: &short {epochs: 1, eval_skip: 0}\n"
                    "retune:\n  loop_params:\n    <<: *short\n    epochs: 2\n")
    assert prepared(path).config["retune"]["loop_params"] == {"epochs": 2, "eval_skip": 0}
    path.write_text("delta: 1.0\nfull_trainer:\n  epochs: 1\n  eval_skip: 0\n  epochs: 3\n")
    with pytest.raises(ConfigValueError, match=r"the key 'full_trainer.epochs' is written twice, on lines 3 and 5"):
        prepared(path)


def test_onnx_options_join_the_callers_export_options_without_changing_the_callers_dict(tmp_path):
    caller = {"delta": 1.0, "onnx_batch_size": 8, "onnx_onnx_x": 1,
              "export": {"format": "onnx", "kwargs": {"root_path": str(tmp_path), "batch_size": 2}}}
    config = prepared(caller).config
    assert config["export"]["kwargs"] == {"root_path": str(tmp_path), "batch_size": 8, "x": 1}
    assert config["onnx_batch_size"] == 8
    assert caller["export"] == {"format": "onnx", "kwargs": {"root_path": str(tmp_path), "batch_size": 2}}
    native = prepared({"delta": 1.0, "export": {"format": "native"}}).config["export"]["kwargs"]
    assert native == {"root_path": os.getcwd()}


def test_classification_training_sections():
    config = looped({"delta": 1.0})
    full, retune = config["full_trainer"], config["retune"]
    assert full["optimizer"] == {"name": "SGD", "lr": 0.1} and full["epochs"] == 100
    assert full["scheduler"]["triggers"] == {"after_epoch": True} and full["checkpoint"]["frequency"] == 5
    assert retune["type"] is LayerSizeRetune and retune["kwargs"] == {"threshold": 0.15}
    assert retune["loop_params"]["optimizer"] == {"name": "SGD", "lr": 0.01}
    assert retune["loop_params"]["loss_function"] is not full["loss_function"]


def test_a_checkpoint_asked_for_the_fine_tunings_takes_the_runs_manager():
    caller = {"delta": 1.0, "retune": {"loop_params": {"checkpoint": {"frequency": 1}}}}
    config = looped(caller)
    manager = config["full_trainer"]["checkpoint"]["manager"]
    assert config["retune"]["loop_params"]["checkpoint"] == {"frequency": 1, "manager": manager}
    assert caller["retune"]["loop_params"]["checkpoint"] == {"frequency": 1}


@pytest.mark.parametrize("lr,derived", [(0.1, 0.05), (0.001, 0.001)])
def test_fine_tune_optimizer_derives_from_the_full_trainers(lr, derived):
    configured = {"name": "Adam", "lr": lr}
    config = looped({"delta": 1.0, "full_trainer": {"optimizer": configured}})
    assert config["retune"]["loop_params"]["optimizer"] == {"name": "Adam", "lr": derived}
    assert configured["lr"] == lr


@pytest.mark.parametrize("scheduler,expected", [
    ({"name": "StepLR", "interval": "epoch"}, {"name": "StepLR", "eval_based": False, "triggers": {"after_epoch": True}}),
    ({"interval": "iteration"}, {"eval_based": False, "triggers": {"after_iteration": True}}),
    ({"interval": "eval"}, {"eval_based": True}),
    ({"triggers": {"x": 1}, "interval": "eval"}, {"triggers": {"x": 1}}),
])
def test_scheduler_intervals_become_loop_settings(scheduler, expected):
    named = {"name": "ExponentialLR", "gamma": 0.9}
    scheduler, expected = {**named, **scheduler}, {**named, **expected}
    assert looped({"delta": 1.0, "full_trainer": {"scheduler": scheduler}})["full_trainer"]["scheduler"] == expected


@pytest.mark.parametrize("section,message", [
    ({"retune": {"loop_params": {"optimizer": {"name": "Adam", "learning_rate": 1e-3}}}},
     "^'retune.loop_params.optimizer': torch optimizer 'Adam' does not take 'learning_rate'; it takes lr, "),
    ({"full_trainer": {"optimizer": {"name": "Adamm", "lr": 1e-3}}}, "'full_trainer.optimizer': Unknown torch "
                                                                     "optimizer 'Adamm'; known: "),
    ({"retune": {"loop_params": {"scheduler": {"name": "StepLR", "step": 3, "interval": "epoch"}}}},
     "'retune.loop_params.scheduler': .*'StepLR' does not take 'step'"),
    ({"full_trainer": {"scheduler": {"interval": "eval"}}}, "'full_trainer.scheduler': .*need a 'name' entry"),
])
def test_the_optimizer_and_scheduler_of_every_training_are_checked_up_front(section, message):
    with pytest.raises(ConfigValueError, match=message):
        looped({"delta": 1.0, **section})


def test_schedulers_of_each_loop():
    assert looped({"delta": 1.0, "full_trainer": {"scheduler": None}})["full_trainer"]["scheduler"] is _TrueNoneToken
    # A scheduler for fine-tuning only keeps the full trainer's default.
    step = {"name": "StepLR", "step_size": 1, "interval": "iteration"}
    config = looped({"delta": 1.0, "retune": {"loop_params": {"scheduler": step}}})
    assert config["full_trainer"]["scheduler"]["name"] == "CosineAnnealingLR"
    assert config["retune"]["loop_params"]["scheduler"] == {"name": "StepLR", "step_size": 1, "eval_based": False,
                                                            "triggers": {"after_iteration": True}}


def test_retune_policies():
    config = looped({"delta": 1.0, "retune": {"type": StandardRetune}})
    assert config["retune"]["type"] is StandardRetune and config["retune"]["kwargs"] == {}
    config = looped({"optimization": "custom", "delta": 1.0})
    assert config["retune"]["type"] is StandardRetune and config["retune"]["kwargs"] == {}


@pytest.mark.parametrize("ema,expected", [(True, {}), ({"decay": 0.9}, {"decay": 0.9})])
def test_ema(ema, expected):
    assert looped({"delta": 1.0, "full_trainer": {"ema": ema}})["full_trainer"]["ema"] == expected
    assert "ema" not in looped({"delta": 1.0, "full_trainer": {"ema": False}})["full_trainer"]


@pytest.mark.parametrize("key", ["ema", "early_stopping_patience", "timer", "checkpoint", "eval_target", "eval_key"])
def test_a_training_setting_given_as_none_is_refused_naming_it(key):
    with pytest.raises(TUserError, match=f"^'full_trainer.{key}' is None: expected "):
        looped({"delta": 1.0, "full_trainer": {key: None}})


def test_custom_task_needs_its_loop_settings():
    with pytest.raises(KeyError, match=r"Keys from 'full_trainer' \('early_stopping_patience', 'epochs', ") as info:
        looped({"delta": 1.0, "task_type": "__custom__"}, task=Task.CUSTOM)
    assert isinstance(info.value, TUserError)
    for key in ("optimizer", "eval_freq", "eval_skip", "eval_key", "epochs", "early_stopping_patience", "scheduler"):
        assert repr(key) in str(info.value)


@pytest.mark.parametrize("level,bsd,include_linear,expected", [
    (2, None, True, {"ab_pattern": "ab", "layer_getter_pattern": "g_il", "tucker_cp_ratio": 1, "capacity": 2}),
    (1, {"ab_pattern": "b"}, True, {"ab_pattern": "b", "layer_getter_pattern": "g_il", "tucker_cp_ratio": 1,
                                    "capacity": 2}),
    (1, {"layer_getter_pattern": "il"}, False, {"ab_pattern": "a", "layer_getter_pattern": "g", "tucker_cp_ratio": 1,
                                                "capacity": 2}),
])
def test_level_presets(level, bsd, include_linear, expected):
    config = {"delta": 1.0, "level": level, "include_linear_layer": include_linear}
    if bsd is not None:
        config["bsd"] = bsd
    conductor = prepared(config)
    conductor.parse_task_type(model=object())
    assert conductor.config["bsd"] == expected
    assert "level" not in conductor.config and "include_linear_layer" not in conductor.config
    assert conductor.loss_function_kwargs["device"] is Device.CPU


def test_the_composer_leaves_the_configuration_the_conductor_completed_as_it_is():
    from tarvelo.composer import Composer

    conductor = prepared({"delta": 1.0, "bn_fusion": True})
    conductor.parse_task_type(model=object())
    config = conductor.config
    before = list(config.items())
    assert Composer(None, {}, None, config).config is config
    assert list(config.items()) == before


class Split:
    """A split whose forward probe fails as asked and which has no random probe; its data (for the
    checks before the probes) are those of a real split."""
    batch_size = 4
    dataset_size = 8

    def __init__(self, fail=None):
        self.fail = fail
        real = make_data_splits(synthetic(8, 0), batch_size=4)["train"]
        self.dataset, self.forward_pass, self.dataloader = real.dataset, real.forward_pass, real.dataloader

    def sample_forward(self, native, device):
        if self.fail:
            raise ValueError(self.fail)


def test_a_first_batch_that_fails_after_earlier_calls_of_the_forward_ran_is_the_forwards(tmp_path):
    class Counted(nn.Module):  # a class of its own: its calls are counted from none
        def __init__(self):
            super().__init__()
            self.net, self.calls = tiny_cnn(), 0

        def forward(self, x):
            self.calls += 1
            if self.calls == 3:
                raise ValueError("ran out")
            return self.net(x)

    conductor = prepared({"delta": 1.0})
    conductor.parse_task_type(model=object())
    model = TorchFramework().parse_model(Counted(), {})
    train = make_data_splits(synthetic(8, 0), batch_size=4)["train"]
    train.sample_forward(model.native_model), train.sample_forward(model.native_model)
    with pytest.raises(TUserError, match=re.escape(
            "The model fails on the first batch of the 'train' split, at call 3 of its forward on inputs of this form in "
            "the run's checks (the 2 calls before it ran): ValueError: ran out. A forward that fails after calls on the "
            "same form ran keeps something")):
        conductor.sanity_check(model, {"train": train, "test": Split()})


def test_probes_and_split_checks(tmp_path):
    conductor = prepared({"delta": 1.0})
    conductor.parse_task_type(model=object())
    model = TorchFramework().parse_model(tiny_cnn(), {})
    with pytest.raises(AssertionError, match="^\"?'train' keyword .*; the data splits given are 'test': give the data a "
                                             "'train' split"):
        conductor.sanity_check(model, {"test": Split()})
    with pytest.raises(AssertionError, match="'eval_split' test keyword .*; the data splits given are 'train': give the "
                                             "data a 'test' split"):
        conductor.sanity_check(model, {"train": Split()})
    with pytest.raises(TUserError, match="^The model fails on the first batch of the 'train' split: ValueError: bad "
                                         "shape. Check") as info:
        conductor.sanity_check(model, {"train": Split("bad shape\nmore"), "test": Split()})
    assert isinstance(info.value.__cause__, ValueError)
    with pytest.raises(RuntimeError, match="unable to perform a random pass") as info:
        conductor.sanity_check(model, {"train": Split(), "test": Split()})
    assert isinstance(info.value.__context__, AttributeError)


def test_a_run_checks_and_plays_one_composer(tmp_path, data, monkeypatch):
    import tarvelo.composer
    import tarvelo.conductor

    built, played = [], []

    class Watched(tarvelo.composer.Composer):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            built.append(self)

        def play(self):
            played.append(self)
            return super().play()

    monkeypatch.setattr(tarvelo.conductor, "Composer", Watched)
    config = base_config(tmp_path)
    conductor = Conductor(TorchFramework(batch_size=16), data, tiny_cnn(), config)
    assert conductor.showtime() is not None
    # the composer of the up-front check is the one that plays, on the configuration the run keeps
    assert len(built) == 1 and played == built
    assert built[0].config is conductor.config and conductor.composer is None


@pytest.mark.parametrize("passes, verdict", [
    (True, "The engine successfully optimized your reference model, enjoy!"),
    (False, "Unfortunately Tarvelo was not able to optimize the reference model: Job.run returns the best model it "
            "found, which does not reach the goal"),
], ids=["passes", "fails"])
def test_a_composer_of_the_run_sequences_contract_alone_ends_its_run(tmp_path, data, monkeypatch, caplog, passes,
                                                                     verdict):
    import tarvelo.composer
    import tarvelo.conductor

    class Contract:
        """Built with the five arguments, `play()` giving (best, pass flag, second best or None); no
        latency figures, outcome or up-front check of its own."""

        def __init__(self, framework, ds, model, config, profiler_functions):
            self.inner = tarvelo.composer.Composer(framework, ds, model, config, profiler_functions)

        def play(self):
            best, _, second = self.inner.play()
            return best, passes, second

    monkeypatch.setattr(tarvelo.conductor, "Composer", Contract)
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run() is not None
    assert verdict in caplog.messages
    # no latency figures of its own: the closing table shows the profiler's
    assert re.search(r"Latency \(ms, batch 32\) +[\d.]+ +[\d.]+", caplog.text)


def ends_the_process(error):
    error.ends_process = True  # as a collective that a stopped or dead peer broke ends it under torchrun
    return error


# How a run ended, said to the other processes of a data-parallel run as it ends: a stop, or an error that
# ends the process as a stop does (status 1 under torchrun), is "stopped", so that each of them ends with
# status 1 too and every launcher's agent restarts the group; a run that merely failed is "failed". A
# process whose run a stopped peer broke said "failed", and a process waiting for it returned None with
# status 0, its agent taking its part for finished.
@pytest.mark.parametrize("raised, outcome", [
    (KeyboardInterrupt(), "stopped"),
    (ends_the_process(TUserError("Another process of the run stopped while this one waited for it")), "stopped"),
    (TUserError("a refusal of this process's own"), "failed"),
    (RuntimeError("an error"), "failed"),
], ids=["stopped", "broken-by-a-stopped-peer", "refused", "failed"])
def test_a_run_tells_the_other_processes_how_it_ended(tmp_path, data, monkeypatch, raised, outcome):
    import tarvelo.conductor

    told = []
    monkeypatch.setattr(tarvelo.conductor, "run_outcome", told.append)

    class Broken(Conductor):
        def come_on_stage(self, dryrun=False):
            raise raised

    with pytest.raises(type(raised)):
        Broken(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).showtime()
    assert told == [outcome]


def test_a_conductor_whose_export_records_nothing_returns_what_its_exit_stage_returns(tmp_path, data):
    exported, returned = [], []

    class ExportsElsewhere(Conductor):
        def export(self, model, data_splits, name, is_ref=False):
            exported.append(name)
            return 0

        def exit_stage(self, *args, **kwargs):
            returned.append(super().exit_stage(*args, **kwargs))
            return returned[-1]

    conductor = ExportsElsewhere(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path))
    result = conductor.showtime()
    assert result is not None and returned == [result]
    assert exported[:2] == ["ref_model", "opt_model"] and os.listdir(tmp_path) == []


class OutputsTargetsLoss(nn.Module):
    """A loss written for a plain loop: called with the outputs and the targets."""

    def forward(self, outputs, targets):
        return nn.functional.cross_entropy(outputs, targets)


LOSS_CALL, OPTIMIZER_CALL = "loss(native_model, batch, device)", "optimizer(native_model)"


@pytest.mark.parametrize("full_trainer, probe, convention", [
    ({"optimizer": {"name": "SGD", "lr": 0.1, "momentum": -1}}, "Optimizer", None),
    # a function written over the parameters, as torch's optimizers are, is handed the model
    ({"optimizer": lambda params: torch.optim.SGD(params, lr=0.1)}, "Optimizer", OPTIMIZER_CALL),
    ({"loss_function": {"type": OutputsTargetsLoss, "kwargs": {}}}, "Loss", LOSS_CALL),
])
def test_a_loop_that_fails_its_probes_stops_the_run(data, full_trainer, probe, convention):
    conductor = Conductor(TorchFramework(batch_size=16), data, tiny_cnn(), {"delta": 1.0, "full_trainer": full_trainer})
    model, splits = conductor.come_on_stage()
    with pytest.raises(TUserError, match=f"'full_trainer' failed the probe {probe} ") as raised:
        conductor.sanity_check(model.clone(), splits)
    # a calling convention is named only for the function of the caller's that failed
    for call in (LOSS_CALL, OPTIMIZER_CALL):
        assert (call in str(raised.value)) == (call == convention)


def one_cycle(**kwargs):
    return {"name": "OneCycleLR", "max_lr": 0.1, "interval": "iteration", **kwargs}


# 48 training samples in batches of 16: 3 batches an epoch.
@pytest.mark.parametrize("full_trainer, loop_params, refusal", [
    ({"epochs": 2, "scheduler": one_cycle(total_steps=6)}, {}, None),
    ({"epochs": 2, "scheduler": one_cycle(total_steps=5)}, {},
     "'full_trainer.scheduler': OneCycleLR takes 5 steps ('total_steps' 5) but the training steps it 6 times "
     "(2 epochs of 3 batches, stepped after every batch)"),
    ({"epochs": 2, "scheduler": one_cycle(epochs=2, steps_per_epoch=3)}, {}, None),
    ({"epochs": 2, "scheduler": one_cycle(epochs=1, steps_per_epoch=3)}, {},
     "OneCycleLR takes 3 steps ('epochs' 1 x 'steps_per_epoch' 3) but the training steps it 6 times"),
    # total_steps, when given, is the scheduler's length whatever its epochs
    ({"epochs": 2, "scheduler": one_cycle(total_steps=6, epochs=1, steps_per_epoch=1)}, {}, None),
    ({"epochs": 3, "scheduler": one_cycle(total_steps=3, interval="epoch")}, {}, None),
    ({"epochs": 3, "scheduler": one_cycle(total_steps=2, interval="epoch")}, {},
     "but the training steps it 3 times (3 epochs, stepped after every epoch)"),
    # the fine-tunings take over the full trainer's scheduler, for their own epochs
    ({"epochs": 2, "scheduler": one_cycle(total_steps=6)}, {"epochs": 3},
     "'retune.loop_params.scheduler': OneCycleLR takes 6 steps ('total_steps' 6) but each fine-tuning steps it 9 "
     "times (3 epochs of 3 batches, stepped after every batch)"),
    ({"epochs": 2, "scheduler": None}, {"epochs": 1, "scheduler": one_cycle(total_steps=3)}, None),
    # a dry run trains one epoch of at most two batches
    ({"epochs": 5, "scheduler": one_cycle(total_steps=1), "loop_test": True}, {},
     "but the training steps it 2 times (a dry run's 1 epoch of 2 batches, stepped after every batch)"),
])
def test_a_schedule_shorter_than_its_training_is_refused(data, full_trainer, loop_params, refusal):
    dryrun = full_trainer.pop("loop_test", False)
    config = {"delta": 1.0, "full_trainer": full_trainer, "retune": {"loop_params": loop_params}}
    conductor = Conductor(TorchFramework(batch_size=16), data, tiny_cnn(), config)
    model, splits = conductor.come_on_stage(dryrun=dryrun)
    if refusal is None:
        conductor.sanity_check(model.clone(), splits)
    else:
        with pytest.raises(TUserError, match=re.escape(refusal)):
            conductor.sanity_check(model.clone(), splits)


# ---------------------------------------------------------------- exports
class Layer:
    def __init__(self, quantized=False):
        self.quantized = quantized

    def __quantized__(self):
        return object() if self.quantized else None


class RecordingModel:
    def __init__(self, quantized=False, pickle_error=None):
        self.calls = []
        self.layers = [Layer(), Layer(quantized)]
        self.pickle_error = pickle_error

    def flat_view(self):
        return iter(self.layers)

    def save_as(self, fmt, **kwargs):
        if fmt == "pkl" and self.pickle_error:
            raise self.pickle_error
        self.calls.append((fmt, kwargs))
        return 0


def exporter(tmp_path, fmt, task=Task.CLS, **options):
    conductor = prepared({"delta": 1.0, "export": {"format": fmt, "kwargs": {"root_path": str(tmp_path), **options}}})
    conductor.task_type = task
    return conductor


SPLITS = {"train": "TRAIN"}


@pytest.mark.parametrize("fmt,name,is_ref,task,file,needs,absent", [
    # what each writer must be given: the file under the root, the caller's options, sample data and the
    # task's dynamic axes where it traces the model; the reference is checked at its own resolution
    ("onnx", "ref", True, Task.CLS, "ref.onnx",
     {"dataloader": "TRAIN", "dynamic_input": "bchw", "precision": "fp32"}, {"resolutions"}),
    ("onnx", "opt", False, Task.OD, "opt.onnx",
     {"dataloader": "TRAIN", "dynamic_input": "bchw_o", "resolutions": [8]}, set()),
    ("jit", "ref", True, Task.CLS, "ref.pt", {"dataloader": "TRAIN", "resolutions": [8]}, set()),
    ("native", "ref", True, Task.CLS, "ref.pth", {"resolutions": [8]}, set()),
    ("zorv", "ref", True, Task.CUSTOM, "ref", {"dataloader": "TRAIN", "encrypt_files": True}, {"resolutions"}),
])
def test_each_format_is_written_under_the_root_with_the_callers_options(tmp_path, fmt, name, is_ref, task, file,
                                                                         needs, absent):
    conductor = exporter(tmp_path, fmt, task, resolutions=[8])
    model = RecordingModel()
    conductor.export(model, SPLITS, name, is_ref=is_ref)
    (got_fmt, kwargs), (pkl, pkl_kwargs) = model.calls
    assert got_fmt == fmt and kwargs["path"] == str(tmp_path / file)
    assert needs.items() <= kwargs.items() and not absent & kwargs.keys() and "root_path" not in kwargs
    assert pkl == "pkl" and pkl_kwargs == {"path": str(tmp_path / (file.rsplit(".", 1)[0] + ".pkl"))}


def test_a_quantized_model_gets_every_format_and_the_runtime_description(tmp_path):
    conductor = exporter(tmp_path, ["onnx", "jit"])
    quantized, plain = RecordingModel(quantized=True), RecordingModel()
    conductor.export(quantized, SPLITS, "opt_model")
    conductor.export(plain, SPLITS, "second_best_model")
    assert [c[0] for c in quantized.calls] == ["onnx", "jit", "zorv", "pkl"]
    assert [c[0] for c in plain.calls] == ["onnx", "jit", "pkl"]
    assert conductor.config["export"]["format"] == ["onnx", "jit"]


def test_a_model_that_cannot_be_pickled_is_reported_with_the_reason(tmp_path, caplog):
    caplog.set_level(logging.ERROR)
    conductor = exporter(tmp_path, "jit")
    model = RecordingModel(pickle_error=TypeError("cannot store a lambda"))
    assert conductor.export(model, SPLITS, "opt_model") == 0
    messages = [r.getMessage() for r in caplog.records if r.name == "tarvelo.conductor"]
    assert messages[0] == "Unfortunately this model cannot be pickled" and "cannot store a lambda" in messages[1]


@pytest.mark.parametrize("optimization,best,second,names,returned", [
    ("compression", "B", None, ["opt_model"], "B"),  # no distinct second best: written once
    ("compression", "B", "B", ["opt_model"], "B"),
    ("compression", "B", "S", ["opt_model", "second_best_model"], "B"),
    ("custom", "B", "S", ["opt_model"], "B"),
    ("latency", None, "S", ["second_best_model"], "S"),
    ("quantization", None, "S", [], None),
])
def test_exit_stage(tmp_path, optimization, best, second, names, returned):
    conductor = prepared({"delta": 1.0, "optimization": optimization})
    written = []
    conductor.export = lambda model, ds, name, is_ref=False: written.append((name, model))
    assert conductor.exit_stage(best, SPLITS, True, second_best=second) == returned
    assert [n for n, _ in written] == names


def test_the_callers_loss_settings_reach_both_training_sections():
    settings = {"weight": 2.0}
    conductor = Conductor(TorchFramework(), None, None, {"delta": 1.0}, loss_function_cls="loss",
                          loss_function_kwargs=settings)
    conductor.prepare_config()
    conductor.task_type, conductor.eval_func = Task.CLS, "evaluate"
    loop = conductor.make_loop_config()
    sections = [loop["full_trainer"]["loss_function"], loop["retune"]["loop_params"]["loss_function"]]
    assert sections == [{"type": "loss", "kwargs": settings}] * 2
