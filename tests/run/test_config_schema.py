"""The declared configuration: mistakes refused before any work, defaults, task needs, the documented table."""
import math
import pathlib
import re
import sys

import pytest

from tarvelo import config_schema
from tarvelo.conductor import Conductor
from tarvelo.plans.manual_plan import QuantArgPlan
from tarvelo.texceptions import TUserError
from tarvelo.training.external import ExternalTrainingLoop
from tarvelo_torch import TorchFramework

from run_helpers import RecordingFramework, base_config, tiny_cnn


@pytest.mark.parametrize("extra,named", [
    # misspelt keys, at every level, with the nearest known key
    ({"optimisation": "latency"}, r"'optimisation'.*did you mean 'optimization'"),
    ({"export": {"formt": "onnx"}}, r"'export\.formt'.*'export\.format'"),
    ({"full_trainer": {"epoch": 1}}, r"'full_trainer\.epoch'.*'full_trainer\.epochs'"),
    ({"retune": {"loop_param": {"epochs": 1}}}, r"'retune\.loop_param'.*'retune\.loop_params'"),
    ({"retune": {"loop_params": {"optimiser": {}}}}, r"'retune\.loop_params\.optimiser'.*optimizer'"),
    ({"bspu": {"step": 1}}, r"'bspu\.step'.*'bspu\.steps'"),
    ({"custom_compression": {"layer": {}}, "optimization": "custom"}, r"'custom_compression\.layer'"),
    ({"custom_compression": {"quantization_args": {"quantize_conv1x1": True}}, "optimization": "quantization"},
     r"'custom_compression\.quantization_args\.quantize_conv1x1'.*did you mean '.*quantize_conv11'"),
    # a key in the wrong section points to where it belongs
    ({"epochs": 3}, r"'epochs'.*did you mean 'full_trainer\.epochs'"),
    ({"eval_split": "valid"}, r"'eval_split'.*did you mean 'full_trainer\.eval_split'"),
    # wrong types and ranges name the key, the value and what is expected
    ({"full_trainer": {"optimizer": {"name": "Adam", "lr": "0.001"}}},
     r"'full_trainer\.optimizer\.lr' is '0\.001': expected a finite number > 0"),
    ({"full_trainer": {"epochs": "1"}}, r"'full_trainer\.epochs' is '1': expected an integer from 1 to 2\*\*63-1; write "
                                        r"the number itself, not a text: in a YAML file without quotes, as 10, 0\.001, 1e-3"),
    ({"retune": {"loop_params": {"epochs": 0}}}, r"'retune\.loop_params\.epochs' is 0"),
    ({"delta": math.nan}, r"'delta' is nan"),
    ({"seed": "7"}, r"'seed' is '7': expected an integer from -2\*\*63 to 2\*\*64-1 or None"),
    ({"deepsearch": "yes"}, r"'deepsearch' is 'yes': expected true or false; a YAML file writes true or false without "
                            r"quotes \(yes, no, on and off are texts\)$"),
    ({"optimization": "latncy"}, r"'optimization' value 'latncy'.*did you mean 'latency'"),
    ({"export": {"format": ["onnx", "pdf"]}}, r"'export\.format' value 'pdf'"),
    ({"export": {"format": ("jit", "onnxx")}}, r"'export\.format' value 'onnxx'"),
    # the run judges a greater metric as better; a value the loop would refuse later is refused here
    ({"full_trainer": {"best_value": "smaller"}}, r"'full_trainer\.best_value' value 'smaller'"),
    # conflicting keys
    ({"target": 90.0}, r"'delta' \(5\.0\) and 'target' \(90\.0\) both given"),
    # a caller's loop whose arguments the engine cannot set
    ({"external_training_loop": ExternalTrainingLoop(lambda native, args: native, {"epochs": 1})},
     r"'external_training_loop': its train_args need a 'validation' entry"),
    ({"external_training_loop": "my_loop"}, r"'external_training_loop' is a str: expected an ExternalTrainingLoop"),
])
def test_configuration_mistakes_are_refused_before_any_work(tmp_path, data, extra, named):
    config = base_config(tmp_path)
    config.update(extra)
    framework = RecordingFramework()
    with pytest.raises(TUserError, match=named) as info:
        Conductor(framework, data, tiny_cnn(), config).come_on_stage()
    assert framework.calls == []
    assert not str(info.value).startswith('"')  # the message as written, not quoted like a KeyError's


def test_export_options_and_onnx_prefixed_keys_pass_through(tmp_path):
    config = base_config(tmp_path, onnx_dynamo=False)
    config["export"]["kwargs"]["opset_version"] = 17
    conductor = Conductor(TorchFramework(), None, None, config)
    conductor.prepare_config()
    assert conductor.config["export"]["kwargs"]["dynamo"] is False


def test_the_engines_marker_of_a_scheduler_set_to_none_is_taken_as_that_none(tmp_path):
    # A run turns a scheduler set to None into the engine's marker; a configuration holding it (one
    # taken from a finished run) is checked and completed as None, and no refusal names the marker.
    from tarvelo.conductor import Task
    from tarvelo.core.loop.helper import _TrueNoneToken
    config = base_config(tmp_path)
    config["full_trainer"]["scheduler"] = _TrueNoneToken
    config["retune"]["loop_params"]["scheduler"] = _TrueNoneToken
    conductor = Conductor(TorchFramework(), None, None, config)
    conductor.prepare_config()
    conductor.task_type, conductor.eval_func, conductor.loss_function_cls = Task.CLS, len, len
    loop = conductor.make_loop_config()
    assert loop["full_trainer"]["scheduler"] is _TrueNoneToken
    assert loop["retune"]["loop_params"]["scheduler"] is _TrueNoneToken


def test_top_level_defaults_come_from_the_schema():
    conductor = Conductor(TorchFramework(), None, None, {"delta": 1.0})
    conductor.prepare_config()
    config = conductor.config
    assert config["delta_tol"] == 0 and config["seed"] is None
    for key, value in config_schema.defaults("").items():
        assert key in config
    assert config_schema.defaults("") is not config_schema.defaults("")


@pytest.mark.parametrize("task", ["segmentation", "object_detection", "__custom__"])
@pytest.mark.parametrize("missing,message", [
    ("eval_func", "^Missing eval_func"), ("loss", "^Missing loss_function_cls"), ("delta", "^No delta or target")])
def test_what_a_task_needs_is_refused_as_an_assertion_and_a_user_error(task, missing, message):
    config = {"task_type": task, "delta": 1.0, "full_trainer": {"eval_func": lambda m, s, device=None: 1.0,
                                                                 "loss_function": {"type": object}}}
    if missing == "eval_func":
        del config["full_trainer"]["eval_func"]
    elif missing == "loss":
        del config["full_trainer"]["loss_function"]
    else:
        del config["delta"]
    conductor = Conductor(TorchFramework(), None, None, config)
    conductor.prepare_config()
    with pytest.raises(AssertionError, match=message) as info:
        conductor.parse_task_type(model=object())
    assert isinstance(info.value, TUserError)


def test_eval_func_and_loss_given_in_full_trainer_serve_a_segmentation_run():
    def mean_iou(native_model, split, device=None):
        return 1.0

    config = {"task_type": "segmentation", "delta": 1.0,
              "full_trainer": {"eval_func": mean_iou, "eval_key": "miou", "loss_function": {"type": object}}}
    conductor = Conductor(TorchFramework(), None, None, config)
    conductor.prepare_config()
    conductor.parse_task_type(model=object())
    assert conductor.eval_func is mean_iou and conductor.loss_function_cls is object
    assert conductor.config["eval_key"] == "miou"
    assert conductor.config["retune"]["loop_params"]["loss_function"]["type"] is object


def test_quantization_without_a_recipe_quantizes_by_the_default_rules():
    conductor = Conductor(TorchFramework(), None, None, {"optimization": "quantization"})
    conductor.prepare_config()
    conductor.parse_task_type(model=TorchFramework().parse_model(tiny_cnn(), {}))
    section = conductor.config["custom_compression"]
    assert section["plan_type"] is QuantArgPlan and section["quantization_args"] == {}
    assert conductor.config["delta"] == 0.0


@pytest.mark.parametrize("result,named", [
    (None, r"returned None: expected a number"),
    ({"iou": 0.5}, r"'full_trainer\.eval_key' is 'accuracy' but the evaluation function returned the keys \['iou'\]"),
])
def test_an_evaluation_that_gives_no_metric_is_refused_before_the_loop_probe(tmp_path, data, result, named):
    config = base_config(tmp_path)
    conductor = Conductor(TorchFramework(batch_size=16), data, tiny_cnn(), config,
                          eval_func=lambda native, split, device=None: result)
    model, splits = conductor.come_on_stage()
    with pytest.raises(TUserError, match=named):
        conductor.sanity_check(model.clone(), splits)


def test_an_empty_evaluation_split_is_refused(tmp_path, data):
    from torch.utils.data import Subset

    data = dict(data, test=Subset(data["test"], []))
    conductor = Conductor(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path))
    with pytest.raises(TUserError, match="'test' is empty"):
        conductor.come_on_stage()


def test_documented_tables_are_the_schemas_and_the_registries():
    root = pathlib.Path(__file__).parents[2]
    sys.path.insert(0, str(root / "docs"))
    try:
        import config_table
    finally:
        sys.path.remove(str(root / "docs"))
    page = (root / "docs" / "configuration.md").read_text()
    for name, body in config_table.generated().items():
        begin, end = config_table.BLOCKS[name]
        found = re.search(re.escape(begin) + "(.*?)" + re.escape(end), page, re.S)
        assert found, "docs/configuration.md has no generated %s" % name
        assert found.group(1).strip() == body.strip(), "run `make config-table`"


def test_declared_plan_sections_are_the_plans_own_settings():
    from tarvelo.plans.cook_search_plan import CookSearchPlan
    from tarvelo.plans.decompose_search_plan import DecomposeSearchPlan
    from tarvelo.plans.prune_search_plan import BsgPlan, BspUniformPlan
    from tarvelo.plans.quantize_search_plan import QuantizeSearchPlan
    from tarvelo.plans.single_step_plan import SingleStepPlan

    for section, cls in [("bsd", DecomposeSearchPlan), ("bsc", CookSearchPlan), ("bspu", BspUniformPlan),
                         ("bsg", BsgPlan), ("bsq", QuantizeSearchPlan), ("bn_fuse", SingleStepPlan)]:
        own = cls.make_specific_config(object.__new__(cls), {"target": 1.0})
        assert own == config_schema.defaults(section), section
    assert QuantArgPlan.default_args == config_schema.defaults("custom_compression.quantization_args")


def test_the_documented_size_threshold_is_the_one_runs_fine_tune_by():
    from tarvelo.composer import OPTIMIZATIONS
    from tarvelo.core.kestrix import retune

    documented = config_schema.defaults("retune.kwargs")["threshold"]
    assert retune.LayerSizeRetune(None).threshold == documented
    for name in ("compression", "latency"):
        assert OPTIMIZATIONS[name].retune_arguments() == {"threshold": documented}, name


@pytest.mark.parametrize("tolerance", [None, 0.5])
def test_the_allowed_drop_is_widened_only_by_a_configured_tolerance(tmp_path, data, tolerance):
    from tarvelo.job import Job

    config = base_config(tmp_path, optimization="latency")
    if tolerance is not None:
        config["delta_tol"] = tolerance
    job = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config)
    assert job.run(dryrun=True) is not None
    used = job.conductor.config
    reference = used["ref_target"] + config["delta"]
    assert used["target"] == pytest.approx(reference - config["delta"] * (1 + (tolerance or 0)))
