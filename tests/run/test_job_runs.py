"""Whole runs of the Job on a tiny CNN and synthetic data, and the mistakes it refuses up front."""
import contextlib
import copy
import importlib.util
import logging
import os
import re
import time
import warnings

import pytest
import torch
from torch.optim.optimizer import register_optimizer_step_pre_hook

from tarvelo.conductor import Conductor
from tarvelo.job import Job, Tarvelo
from tarvelo.texceptions import NotSupportedError, TUserError
from tarvelo_torch import TorchFramework

from run_helpers import base_config, tiny_cnn

CUSTOM = {"layers": {"3": {"operator": "tucker", "params": {"rank": 4}}}}


@pytest.mark.parametrize("optimization,dryrun", [
    ("compression", False), ("latency", True), ("custom", False), ("quantization", True),
])
def test_a_whole_job(tmp_path, data, optimization, dryrun):
    extra = {"optimization": optimization}
    if optimization == "compression":
        extra.update(deepsearch=True, bn_fusion=True)
    if optimization == "custom":
        extra["custom_compression"] = CUSTOM
    if optimization == "quantization":
        extra["custom_compression"] = {"quantization_args": {}}
    native = tiny_cnn().eval()
    framework = TorchFramework(batch_size=16)
    out = Job(framework, data, native, base_config(tmp_path, **extra)).run(dryrun=dryrun)

    assert isinstance(out, torch.nn.Module) and not out.training  # in the mode it was handed over
    files = set(os.listdir(tmp_path))
    assert {"ref_model.onnx", "ref_model.pkl", "opt_model.pkl"} <= files
    # Every model in the configured format; a quantized one also gets its runtime description.
    assert "opt_model.onnx" in files and ("opt_model" in files) == (optimization == "quantization")
    # A second best only where one is wanted and it is another model than the optimized one.
    if optimization in ("custom", "quantization"):
        assert "second_best_model.pkl" not in files
    # The model file of the result rebuilds the same network from a fresh reference.
    reloaded = Job.load_from_pickle(framework, str(tmp_path / "opt_model.pkl"), tiny_cnn())
    x = torch.randn(5, 1, 8, 8)
    out.eval(), reloaded.eval()
    with torch.no_grad():
        torch.testing.assert_close(reloaded(x), out(x))


def test_compression_within_delta_is_smaller(tmp_path, data):
    native = tiny_cnn()
    ref_size = sum(p.numel() for p in native.parameters())
    out = Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path, delta=40.0)).run()
    assert sum(p.numel() for p in out.parameters()) < ref_size


REPEATED_DECOMPOSITION = ("the same network as step 1 (a=0, b=5), which fell below the target (68.41 against 80): "
                          "its verdict stands, not trained again")
REPEATED_COOKING = ("the same network as step 1 (temperature 0.50), which met the target: its verdict stands, not "
                    "trained again")


# The metric is the share of weights kept, so the verdicts do not hang on training.
@pytest.mark.parametrize("frozen, extra, lines", [
    # frozen layers are left as they are: with a = 1, 2 or 3 the network is the one of a = 0
    ([2, 4, 6], {"delta": 20.0},
     ["Phase 1", "Step 1"] + [f"Candidate at a={a}, b=5: {REPEATED_DECOMPOSITION}" for a in (1, 2, 3)] + ["Step 2"]),
    # the cooking's ranks are on the grid already: every lower temperature gives the network of 0.5
    ([], {"delta": 45.0, "deepsearch": True, "bsc": {"compression_rate_threshold": 0}},
     ["Phase 1", "Step 1", "Step 2", "Step 3", "Step 4", "Phase 2", "Step 1"]
     + [f"Candidate at temperature {t}: {REPEATED_COOKING}" for t in ("0.26", "0.14", "0.08", "0.05")]),
], ids=["decomposition", "cooking"])
def test_a_compression_search_trains_each_network_once(tmp_path, data, caplog, frozen, extra, lines):
    from robust_job import deep_cnn

    native = deep_cnn()
    for index in frozen:
        native[index].requires_grad_(False)
    size = sum(p.numel() for p in native.parameters())

    def kept_share(net, split, device=None):
        return 100.0 * sum(p.numel() for p in net.parameters()) / size

    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, export={"format": "native", "kwargs": {"root_path": str(tmp_path)}}, **extra)
    config.pop("retune")
    Job(TorchFramework(batch_size=16), data, native, config, eval_func=kept_share).run()
    said = [re.sub(r"( of an|, past the) estimated .*", "", m) for m in caplog.messages
            if m.startswith(("Step ", "Candidate at ", "Phase "))]
    assert said == lines


def test_a_verdict_below_the_target_shows_the_figures_that_tell_the_metric_from_it(tmp_path, data, caplog):
    from robust_job import deep_cnn

    native = deep_cnn()
    for index in (2, 4, 6):  # as above: the candidates at a = 1, 2, 3 repeat the network of a = 0
        native[index].requires_grad_(False)
    size = sum(p.numel() for p in native.parameters())

    def just_below(net, split, device=None):  # the target is 80: every candidate misses it by a hair
        return 100.0 if sum(p.numel() for p in net.parameters()) == size else 79.99999

    caplog.set_level(logging.INFO)
    config = base_config(tmp_path, export={"format": "native", "kwargs": {"root_path": str(tmp_path)}}, delta=20.0)
    config.pop("retune")
    Job(TorchFramework(batch_size=16), data, native, config, eval_func=just_below).run()
    repeats = [m for m in caplog.messages if "the same network as step 1" in m]
    assert len(repeats) == 3 and all("which fell below the target (79.99999 against 80)" in m for m in repeats)


@pytest.mark.parametrize("extra,key", [
    ({"optimization": "Compression"}, "'optimization'"),
    ({"device": "tpu"}, "device"),
    ({"task_type": "classify"}, "'task_type'"),
    ({"level": 3}, "level"),
    ({"delta": "1"}, "'delta'"),
    ({"delta": -1.0}, "'delta'"),
    ({"export": {"format": "onnxx"}}, "'export.format'"),
    ({"full_trainer": {"scheduler": {"interval": "epochs"}}}, "'full_trainer.scheduler.interval'"),
    # the fine-tunings between operations never evaluate
    ({"retune": {"loop_params": {"scheduler": {"name": "StepLR", "step_size": 1, "interval": "eval"}}}},
     "'retune.loop_params.scheduler' steps at each evaluation"),
    ({"full_trainer": {"ema": 1}}, "'full_trainer.ema' is 1"),
    ({"full_trainer": {"epochs": None}}, "'full_trainer.epochs' is None"),
    ({"optimization": "custom"}, "'custom_compression'"),
    ({"seed": "7"}, "'seed'"),
])
def test_configuration_mistakes_stop_before_any_work(tmp_path, data, extra, key):
    config = base_config(tmp_path)
    config.update(extra)
    conductor = Conductor(TorchFramework(), data, tiny_cnn(), config)
    with pytest.raises(TUserError, match=key):
        conductor.come_on_stage()
    # Through the job: reported, nothing exported, no result.
    assert Job(TorchFramework(), data, tiny_cnn(), dict(config)).run() is None
    assert os.listdir(tmp_path) == []


def test_a_scheduler_stepped_at_evaluations_steps_once_per_evaluation_and_leaves_the_fine_tunings_alone(tmp_path,
                                                                                                          data):
    rates = {}  # the rate of each step, by optimizer (held, so that no two share an id)

    def record(optimizer, args, kwargs):
        rates.setdefault(optimizer, []).append(optimizer.param_groups[0]["lr"])

    config = base_config(tmp_path, optimization="custom", custom_compression=CUSTOM)
    del config["retune"]  # the fine-tunings take the final training's scheduler over
    config["full_trainer"].update(epochs=3, eval_freq=1, eval_skip=0,
                                  scheduler={"name": "StepLR", "step_size": 1, "gamma": 0.1, "interval": "eval"})
    hook = register_optimizer_step_pre_hook(record)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)  # torch's for an epoch handed to step()
            out = Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run()
    finally:
        hook.remove()
    assert isinstance(out, torch.nn.Module)
    # 6 batches an epoch: the final training's 3 epochs, and the 2 of each fine-tuning (Adam at half the rate)
    (final,) = [r for r in rates.values() if len(r) == 18]
    assert final[::6] == pytest.approx([0.01, 0.001, 0.0001]) and len(set(final[:6])) == 1
    tunings = [r for r in rates.values() if len(r) == 12]
    assert tunings and all(r == [0.005] * 12 for r in tunings)


def test_a_chained_scheduler_is_built_from_the_settings_of_the_schedulers_it_chains(tmp_path, data):
    rates = {}  # the rate of each step, by optimizer

    def record(optimizer, args, kwargs):
        rates.setdefault(optimizer, []).append(optimizer.param_groups[0]["lr"])

    chained = [{"name": "ConstantLR", "factor": 0.5, "total_iters": 2}, {"name": "ExponentialLR", "gamma": 0.9}]
    config = base_config(tmp_path, optimization="custom", custom_compression=CUSTOM)
    config["full_trainer"].update(epochs=3, scheduler={"name": "ChainedScheduler", "schedulers": chained,
                                                       "interval": "epoch"})
    hook = register_optimizer_step_pre_hook(record)
    try:
        out = Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run()
    finally:
        hook.remove()
    assert isinstance(out, torch.nn.Module)
    # torch's own chain of the two, stepped after each of the final training's 3 epochs of 6 batches
    optimizer = torch.optim.SGD(torch.nn.Linear(1, 1).parameters(), lr=0.01)
    chain = torch.optim.lr_scheduler.ChainedScheduler(
        [torch.optim.lr_scheduler.ConstantLR(optimizer, factor=0.5, total_iters=2),
         torch.optim.lr_scheduler.ExponentialLR(optimizer, gamma=0.9)], optimizer=optimizer)
    expected = []
    for _ in range(3):
        expected += [optimizer.param_groups[0]["lr"]] * 6
        optimizer.step()
        chain.step()
    (final,) = [r for r in rates.values() if len(r) == 18]
    assert final == pytest.approx(expected) and len(set(expected)) == 3


def test_missing_delta_and_target(tmp_path, data):
    config = base_config(tmp_path)
    del config["delta"]
    with pytest.raises(TUserError, match="^No delta or target value found$"):
        Conductor(TorchFramework(), data, tiny_cnn(), config).come_on_stage()


def test_a_target_above_the_reference_is_refused_before_the_search(tmp_path, data, caplog):
    config = base_config(tmp_path, target=101.0)
    del config["delta"]
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run() is None
    errors = [r.getMessage() for r in caplog.records if r.name == "tarvelo.job" and r.levelno == logging.ERROR]
    assert len(errors) == 1 and "'target' 101 is above the reference" in errors[0]
    assert "opt_model.pkl" not in os.listdir(tmp_path)


def test_job_type_and_alias(data):
    with pytest.raises(NotSupportedError, match="^Unsupported job type: train$"):
        Job(TorchFramework(), data, tiny_cnn(), {}, ntype="train")
    job = Tarvelo(TorchFramework(), data, tiny_cnn(), {"delta": 1.0})
    assert isinstance(job, Job)
    assert job.id == Job(TorchFramework(), data, tiny_cnn(), {}).id and len(job.id) == 8


def job_logs(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "tarvelo.job" and r.levelno == level]


def failing_job(error, before=lambda: None):
    job = Job(TorchFramework(), {}, tiny_cnn(), {})

    def showtime(dryrun=False):
        before()
        raise error

    job.conductor.showtime = showtime
    return job


@pytest.mark.parametrize("message", ["in the caller's code", "tarvelo broke"])
def test_an_unexpected_error_is_reported_with_its_traceback(caplog, capsys, message):
    caplog.set_level(logging.INFO)
    assert failing_job(ZeroDivisionError(message)).run() is None
    # The whole traceback goes to the log file; the console shows where the error arose, once.
    assert capsys.readouterr().out.count(f"ZeroDivisionError: {message}") == 1
    first, trimmed = job_logs(caplog, logging.ERROR)
    (full,) = job_logs(caplog, logging.CRITICAL)
    assert first.startswith("Ooops something went wrong, job id ")
    assert full.startswith("Traceback") and full.endswith(f"ZeroDivisionError: {message}\n")
    # No frame of it is the engine's, whatever the message says: the console has all of it.
    assert trimmed == full.replace("\n", "\n ")
    assert job_logs(caplog, logging.INFO)[-3].endswith("finished")


CALLER_ADAPTOR = """
from tarvelo_torch import TorchFramework


class CallerFramework(TorchFramework):
    def parse_model(self, native_model, config):
        raise {error}
"""


@pytest.fixture
def caller_framework(tmp_path):
    """The adaptor of a caller whose script lies in a folder named after the package (a checkout, an
    unpacked release), its parse_model raising the given error."""
    def make(error):
        script = tmp_path / "tarvelo" / "script.py"
        script.parent.mkdir(exist_ok=True)
        script.write_text(CALLER_ADAPTOR.format(error=error))
        spec = importlib.util.spec_from_file_location("caller_script", script)
        caller = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(caller)
        return caller.CallerFramework(), script
    return make


def test_the_console_keeps_the_callers_frames_below_the_engines_wherever_the_caller_lives(caller_framework,
                                                                                          caplog):
    framework, script = caller_framework("ZeroDivisionError(\"in the caller's code\")")
    caplog.set_level(logging.INFO)
    assert Job(framework, {}, tiny_cnn(), {}).run() is None
    first, trimmed = job_logs(caplog, logging.ERROR)
    (full,) = job_logs(caplog, logging.CRITICAL)
    engine_frame = full.rindex('.cpp", line ')
    caller_frame = full.index(f'  File "{script}", line ')
    assert engine_frame < caller_frame
    # From the caller's frame on, its source line included; no line of the engine's frames above it.
    assert trimmed == full[caller_frame:].replace("\n", "\n ")


def test_an_interruption_in_the_callers_code_names_the_engines_stage_only(caller_framework, caplog):
    framework, _ = caller_framework("KeyboardInterrupt")
    with pytest.raises(SystemExit):
        Job(framework, {}, tiny_cnn(), {}).run()
    (message,) = job_logs(caplog, logging.ERROR)
    assert re.search(r"was interrupted in Conductor\.come_on_stage\. ", message), message


# A Ctrl-C at the run's first steps, before its conductor starts: each call raises it in turn.
@pytest.mark.parametrize("module, name", [
    ("tarvelo.logdesk", "follow_home"), ("tarvelo.logdesk", "start_run"), ("tarvelo.logdesk", "enable_cloud_log"),
    ("tarvelo.job", "launched_as_child"), ("tarvelo.core.seeding", "process_random_state"),
])
def test_ctrl_c_before_the_run_starts_is_the_same_one_line(caplog, monkeypatch, module, name):
    import importlib

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    job = Job(TorchFramework(), {}, tiny_cnn(), {})
    monkeypatch.setattr(importlib.import_module(module), name, interrupted)
    caplog.set_level(logging.INFO)
    with pytest.raises(SystemExit) as info:
        job.run()
    assert info.value.code == 1
    (message,) = job_logs(caplog, logging.ERROR)
    assert message.startswith(f"Job {job.id} was interrupted")
    assert not any("finished" in m for m in job_logs(caplog, logging.INFO))


def test_a_process_other_than_the_master_names_its_log_file_and_keeps_its_opening_line_off_the_console(
        caplog, monkeypatch):
    import tarvelo.job
    import tarvelo.logdesk

    monkeypatch.setattr(tarvelo.job, "launched_as_child", lambda framework: True)
    caplog.set_level(logging.INFO)
    assert failing_job(ZeroDivisionError("in the caller's code")).run() is None
    first = job_logs(caplog, logging.ERROR)[0]
    log = tarvelo.logdesk.LOCAL_FILE_PATH
    assert first.endswith(f"job id {tarvelo.logdesk.JOB_ID} (a process other than the master; its log: {log})")
    (starting,) = [r for r in caplog.records if r.getMessage().startswith("Starting job with ID")]
    assert starting.file_only


def test_a_process_other_than_the_master_keeps_its_interruption_and_closing_lines_in_its_log_file(
        caplog, monkeypatch):
    # Ctrl-C reaches every process of a torchrun run; the master says it for the run.
    import tarvelo.job

    monkeypatch.setattr(tarvelo.job, "launched_as_child", lambda framework: True)
    caplog.set_level(logging.INFO)
    with pytest.raises(SystemExit):
        failing_job(KeyboardInterrupt()).run()
    records = [r for r in caplog.records if r.name == "tarvelo.job"]
    assert [r.levelno for r in records].count(logging.ERROR) == 1
    assert any(r.getMessage().startswith("Total execution time") for r in records)
    assert all(getattr(r, "file_only", False) for r in records), [r.getMessage() for r in records]


# Under torchrun a terminal's Ctrl-C reaches a process twice: the second one lands while the first is
# reported, at one of the steps below, and the run still ends in its one line and status 1.
@pytest.mark.parametrize("module, name", [
    ("tarvelo.core.seeding", "set_process_random_state"),  # putting the process state back
    ("tarvelo.tcache", "stored_this_run"),  # writing the line
    ("tarvelo.logdesk", "log_file_failure"),  # the closing lines
])
def test_a_second_ctrl_c_while_the_first_is_reported_changes_nothing(caplog, monkeypatch, module, name):
    import importlib
    import signal

    monkeypatch.setenv("TARVELO_CACHE", "1")
    target = importlib.import_module(module)
    step = getattr(target, name)

    def signalled_again(*args, **kwargs):
        signal.raise_signal(signal.SIGINT)
        return step(*args, **kwargs)

    monkeypatch.setattr(target, name, signalled_again)
    # Python's own, whatever an earlier interrupted run in this process left in its grace period.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    caplog.set_level(logging.INFO)
    # An escaping Ctrl-C would stop the whole test session: it is turned into this test's failure.
    try:
        failing_job(KeyboardInterrupt()).run()
    except KeyboardInterrupt:
        pytest.fail("the second Ctrl-C escaped the interruption report")
    except SystemExit as exit:
        assert exit.code == 1
    else:
        pytest.fail("an interrupted run did not exit")
    (message,) = job_logs(caplog, logging.ERROR)
    assert "was interrupted" in message
    assert any(m.startswith("Total execution time") for m in job_logs(caplog, logging.INFO))


SIGNALLED_TWICE = """
import atexit, os, signal, sys
sys.path.insert(0, {here!r})
import tarvelo.tcache
from tarvelo.job import Job
from tarvelo_torch import TorchFramework
from run_helpers import tiny_cnn

def at_the_end():  # registered first, so it runs after the engine's own exit hooks
    print("ignored at exit:", signal.getsignal(signal.{signal}) == signal.SIG_IGN, flush=True)
    os.kill(os.getpid(), signal.{signal})
atexit.register(at_the_end)

stored = tarvelo.tcache.stored_this_run
def signalled_again():
    os.kill(os.getpid(), signal.{signal})
    return stored()
tarvelo.tcache.stored_this_run = signalled_again

job = Job(TorchFramework(), {{}}, tiny_cnn(), {{}})
def showtime(dryrun=False):
    raise KeyboardInterrupt
job.conductor.showtime = showtime
job.run()
"""


# The launcher's copy of a Ctrl-C, or the SIGTERM torchrun sends after it
@pytest.mark.parametrize("signum", ["SIGINT", "SIGTERM"])
def test_signals_while_reporting_and_exiting_leave_the_one_line_and_status_1(tmp_path, signum):
    # A real process: the signal may land while the report is written or while the interpreter shuts
    # down, when it would otherwise end the process by the signal.
    import subprocess
    import sys
    script = tmp_path / "twice.py"
    script.write_text(SIGNALLED_TWICE.format(here=os.path.dirname(os.path.abspath(__file__)), signal=signum))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, TARVELO_CACHE="1", TARVELO_HOME=str(tmp_path / "home")))
    out = done.stdout + done.stderr
    assert done.returncode == 1, out
    assert "Traceback" not in out and out.count("was interrupted") == 1, out
    assert "ignored at exit: True" in out, out


@pytest.fixture
def signal_handlers():
    """The process's SIGINT and SIGTERM handlers, put back after the test: Python's own Ctrl-C, whatever
    an earlier interrupted run in this process left in its grace period."""
    import signal
    before = signal.getsignal(signal.SIGTERM)
    signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, before)


def job_doing(body):
    """A job whose run is `body()`: its result, or its error."""
    job = Job(TorchFramework(), {}, tiny_cnn(), {})
    job.conductor.showtime = lambda dryrun=False: body()
    return job


class CallersHandler:
    """A caller's SIGTERM handler: counts its calls and stops the run (KeyboardInterrupt) or not."""

    def __init__(self, stops):
        self.calls, self.stops = 0, stops

    def __call__(self, signum, frame):
        self.calls += 1
        if self.stops:
            raise KeyboardInterrupt


# A SIGTERM during the run goes to the caller's own handler, which stops the run or lets it go on; an
# ignored one stays ignored. Either way the caller's handler is back after the run.
@pytest.mark.parametrize("callers", ["goes-on", "stops", "ignored"])
def test_a_sigterm_during_a_run_goes_to_the_callers_handler_which_is_back_after_it(signal_handlers, caplog,
                                                                                    monkeypatch, callers):
    import signal
    handler = signal.SIG_IGN if callers == "ignored" else CallersHandler(stops=callers == "stops")
    signal.signal(signal.SIGTERM, handler)
    caplog.set_level(logging.INFO)
    job = job_doing(lambda: signal.raise_signal(signal.SIGTERM))
    if callers != "stops":
        assert job.run() is None and not job_logs(caplog, logging.ERROR)
        assert signal.getsignal(signal.SIGTERM) is handler
        assert callers == "ignored" or handler.calls == 1
        return
    with pytest.raises(SystemExit) as info:
        job.run()
    assert info.value.code == 1
    (message,) = job_logs(caplog, logging.ERROR)
    assert "was interrupted" in message
    assert handler.calls == 1 and signal.getsignal(signal.SIGTERM) is handler
    with pytest.raises(KeyboardInterrupt):
        signal.raise_signal(signal.SIGTERM)
    assert handler.calls == 2


# A caller that catches the exit of an interrupted run carries on (a notebook): its Ctrl-C and its
# SIGTERM handler are its own again as soon as Job.run ends, however it ends.
@pytest.mark.parametrize("ending", ["success", "failure", "interruption", "interruption by SIGTERM"])
def test_the_signal_handlers_are_the_callers_again_when_the_run_ends(signal_handlers, ending):
    import signal
    callers = CallersHandler(stops=True)
    signal.signal(signal.SIGTERM, callers)

    def body():
        if ending == "failure":
            raise RuntimeError("broken")
        if ending.startswith("interruption"):
            signal.raise_signal(signal.SIGTERM if ending.endswith("SIGTERM") else signal.SIGINT)
        return None

    job = job_doing(body)
    if ending.startswith("interruption"):
        with pytest.raises(SystemExit):
            job.run()
    else:
        assert job.run() is None
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert signal.getsignal(signal.SIGTERM) is callers
    calls = callers.calls
    with pytest.raises(KeyboardInterrupt):
        signal.raise_signal(signal.SIGINT)
    with pytest.raises(KeyboardInterrupt):
        signal.raise_signal(signal.SIGTERM)
    assert callers.calls == calls + 1


def test_an_error_that_follows_a_ctrl_c_is_reported_as_the_interruption(signal_handlers, caplog):
    # Under torchrun the process that stops first breaks the collective another one waits in: that
    # one's error is the Ctrl-C's doing, and its run says it was interrupted, not that it failed.
    import signal

    def broken_by_the_other_process():
        try:
            signal.raise_signal(signal.SIGINT)
        except KeyboardInterrupt:
            pass  # as a library that takes Ctrl-C for its own failure
        raise RuntimeError("Connection closed by peer")

    caplog.set_level(logging.DEBUG)
    with pytest.raises(SystemExit) as info:
        job_doing(broken_by_the_other_process).run()
    assert info.value.code == 1
    (message,) = job_logs(caplog, logging.ERROR)
    assert "was interrupted" in message and "Ooops" not in caplog.text
    assert any("RuntimeError: Connection closed by peer" in m for m in job_logs(caplog, logging.DEBUG))


# A Ctrl-C that lands inside torch's onnx exporter (in an import it makes, say) may come out of it as
# another error, or be swallowed there: the run stops all the same, as anywhere else, and no other
# exporter is tried on the way.
@pytest.mark.parametrize("model, exporter", [
    ("opt_model", "makes an error of it"),  # once "KeyError: '__import__'", and the run carried on
    ("opt_model", "swallows it and fails"),
    ("opt_model", "swallows it and writes the file"),
    ("ref_model", "makes an error of it"),
])
def test_a_stop_that_lands_in_an_export_is_the_interruption(tmp_path, data, signal_handlers, caplog,
                                                            monkeypatch, model, exporter):
    import json
    import signal

    armed, calls = [False], []
    export = torch.onnx.export

    def stopped_inside(*args, **kwargs):
        if not armed[0]:
            return export(*args, **kwargs)
        calls.append(kwargs.get("dynamo"))
        try:
            signal.raise_signal(signal.SIGINT)
        except KeyboardInterrupt:
            if exporter == "makes an error of it":
                raise KeyError("__import__")
        if exporter == "swallows it and fails":
            raise KeyError("__import__")
        return export(*args, **kwargs)

    original_export = Conductor.export

    def armed_export(self, native, data_splits, name, is_ref=False):
        armed[0] = name == model
        try:
            return original_export(self, native, data_splits, name, is_ref=is_ref)
        finally:
            armed[0] = False

    monkeypatch.setattr(Conductor, "export", armed_export)
    monkeypatch.setattr(torch.onnx, "export", stopped_inside)
    caplog.set_level(logging.INFO)
    with pytest.raises(SystemExit) as info:
        Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path, delta=45.0)).run()
    assert info.value.code == 1
    (message,) = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert "was interrupted" in message
    assert "failed" not in caplog.text and "enjoy" not in caplog.text
    # The tracing exporter alone was reached: its error was the stop's.
    assert calls == [False] or exporter == "swallows it and fails"
    if model == "opt_model":
        manifest = json.loads((tmp_path / "manifest.json").read_text())
        assert manifest["complete"] is False


class StopAtLine(logging.Handler):
    """Sends the process `signum` as the engine logs the line that starts with `text` (each prefix given)."""

    def __init__(self, signum, *texts):
        super().__init__()
        self.signum, self.texts, self.sent = signum, texts, 0

    def emit(self, record):
        if record.getMessage().startswith(self.texts):
            self.sent += 1
            import signal
            signal.raise_signal(self.signum)


# Once every file is written, a stop (a Ctrl-C that lands as the closing lines are printed) no longer
# undoes the run: Job.run returns the model, the manifest says the run is complete, each line is said
# once, and the stop is said once, the next one going to the caller's handler.
@pytest.mark.parametrize("line", [
    "The files of this run are listed in", "The engine successfully optimized", "Job with ID",
    "Log has been exported to",
])
@pytest.mark.parametrize("signame", ["SIGINT", "SIGTERM"])
def test_a_stop_after_the_files_are_written_leaves_the_run_finished(tmp_path, data, signal_handlers, caplog, line,
                                                                    signame):
    import json
    import signal
    signum = getattr(signal, signame)
    if signame == "SIGTERM":
        signal.signal(signal.SIGTERM, CallersHandler(stops=True))
    stopper = StopAtLine(signum, line, "Unfortunately Tarvelo")
    engine = logging.getLogger("tarvelo")
    engine.addHandler(stopper)
    caplog.set_level(logging.INFO)
    try:
        native = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path, delta=45.0)).run()
    finally:
        engine.removeHandler(stopper)
    assert stopper.sent >= 1
    assert isinstance(native, torch.nn.Module)
    assert json.loads((tmp_path / "manifest.json").read_text())["complete"] is True
    messages = [r.getMessage() for r in caplog.records]
    assert sum(m.startswith("The files of this run are listed in") for m in messages) == 1
    assert sum(m.startswith("Log has been exported to") for m in messages) == 1
    assert not any("was interrupted" in m for m in messages)
    (held,) = job_logs(caplog, logging.WARNING)
    assert held.startswith(("Ctrl-C (SIGINT)" if signame == "SIGINT" else "SIGTERM") + " came after job")
    with pytest.raises(KeyboardInterrupt):
        signal.raise_signal(signum)


def store_a_loop_checkpoint(path):
    from tarvelo.core.loop.checkpoint import CheckpointManager
    assert CheckpointManager().save({"epoch": 1}, path=str(path))


def seal_a_step(path):
    import tarvelo.tcache as tcache
    tcache.entry_sealed()


def finish_the_loop(path):
    import tarvelo.tcache as tcache
    tcache.finished_loop_checkpoint(str(path))


RESUMES = "The steps it finished are cached: rerunning the same command resumes from them."
RESUMES_TRAINING = "The training it was in left a checkpoint: rerunning the same command resumes from it."
STARTS_OVER = "None of its steps were cached: rerunning the same command starts over."
EARLIER = ("None of its steps were cached by this run: rerunning the same command resumes only from what an "
           "earlier run of it cached.")


# (the cache, what an earlier run of the process stored, what this run did before Ctrl-C, its closing advice)
@pytest.mark.parametrize("cache, earlier, did, advice", [
    ("1", [], [], STARTS_OVER),
    ("1", [], [store_a_loop_checkpoint], RESUMES_TRAINING),  # no step finished yet
    ("1", [], [store_a_loop_checkpoint, seal_a_step], RESUMES),
    ("1", [], [store_a_loop_checkpoint, finish_the_loop], STARTS_OVER),  # its file is gone again
    ("1", [store_a_loop_checkpoint], [], EARLIER),  # not this run's, and a rerun may read it
    ("0", [], [], "The cache is off (TARVELO_CACHE=1 turns it on): rerunning starts over."),
], ids=["nothing-stored", "loop-checkpoint", "sealed-step", "finished-loop", "earlier-runs-entry", "cache-off"])
def test_an_interrupted_run_says_so_and_exits_with_status_1(tmp_path, caplog, monkeypatch, cache, earlier, did,
                                                            advice):
    import tarvelo.tcache as tcache
    monkeypatch.setenv("TARVELO_CACHE", cache)
    monkeypatch.setattr(tcache, "CHECKPOINTS_HOME", str(tmp_path))
    path = tmp_path / "loop.pkl"
    if earlier:
        with pytest.raises(SystemExit):
            failing_job(KeyboardInterrupt(), lambda: [step(path) for step in earlier]).run()
        caplog.clear()
    caplog.set_level(logging.INFO)
    with pytest.raises(SystemExit) as info:
        failing_job(KeyboardInterrupt(), lambda: [step(path) for step in did]).run()
    assert info.value.code == 1 and not any("finished" in m for m in job_logs(caplog, logging.INFO))
    (message,) = job_logs(caplog, logging.ERROR)
    assert "was interrupted" in message and message.endswith(advice)


def unusable_key_variable(tmp_path, monkeypatch):
    monkeypatch.setenv("BRENHOLT_KEY", "not a key")
    return "The cache is not used: the key in the environment variable BRENHOLT_KEY is unusable"


def key_file_open_to_others(tmp_path, monkeypatch):
    from cryptography.fernet import Fernet
    key = tmp_path / "brenholt.key"
    key.write_bytes(Fernet.generate_key())
    key.chmod(0o644)
    monkeypatch.delenv("BRENHOLT_KEY", raising=False)
    monkeypatch.setenv("BRENHOLT_KEY_FILE", str(key))
    return f"The cache is not used: key file {key} is open to other users (mode 644); restrict it to 0600"


def key_file_a_folder(tmp_path, monkeypatch):
    folder = tmp_path / "keys"
    folder.mkdir(mode=0o755)
    monkeypatch.delenv("BRENHOLT_KEY", raising=False)
    monkeypatch.setenv("BRENHOLT_KEY_FILE", str(folder))
    return (f"The cache is not used: key file {folder} is a folder; name a file in it (a new key is made where none "
            "exists)")


@pytest.mark.parametrize("key, stopped", [
    (unusable_key_variable, False), (unusable_key_variable, True), (key_file_open_to_others, False),
    (key_file_a_folder, False),
], ids=["variable", "variable-interrupted-before-its-first-step", "key-file-open-to-others", "key-file-a-folder"])
def test_an_unusable_cache_key_is_said_in_the_cache_line_before_any_work(tmp_path, data, capsys, monkeypatch,
                                                                           key, stopped):
    import tarvelo.tcache as tcache
    monkeypatch.setenv("TARVELO_CACHE", "1")
    unusable = key(tmp_path, monkeypatch)
    monkeypatch.setattr(tcache, "CHECKPOINTS_HOME", str(tmp_path / "checkpoints"))
    (tmp_path / "checkpoints").mkdir()
    if stopped:
        def interrupted(self, model, data_splits):
            raise KeyboardInterrupt
        monkeypatch.setattr(Conductor, "conduct", interrupted)
    job = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path / "exports"))
    with pytest.raises(SystemExit) if stopped else contextlib.nullcontext():
        assert job.run(dryrun=True) is not None

    lines = capsys.readouterr().out.splitlines()
    said = [i for i, line in enumerate(lines) if unusable in line]
    # once, as the header's cache line: before the data and the model are looked at
    assert len(said) == 1 and "Caching enabled" not in "\n".join(lines), lines
    assert said[0] < lines.index("Trying forward passes on training data...")
    assert os.listdir(tmp_path / "checkpoints") == []  # nothing sealed, nothing tried
    if stopped:
        (line,) = [line for line in lines if "was interrupted" in line]
        assert line.endswith("The cache was not used, its key being unusable: rerunning starts over."), line


def cache_value(value):
    def set_it(tmp_path, monkeypatch):
        monkeypatch.setenv("TARVELO_CACHE", value)
        return None if value in ("0", "1") else (
            f"TARVELO_CACHE is {value!r}, not \"1\": the cache is off (TARVELO_CACHE=1 turns it on; 0 or unset "
            "leaves it off)")
    return set_it


def key_file(made, folder_made):
    def set_it(tmp_path, monkeypatch):
        from cryptography.fernet import Fernet
        monkeypatch.setenv("TARVELO_CACHE", "1")
        monkeypatch.delenv("BRENHOLT_KEY", raising=False)
        folder = tmp_path / ("new folder" if folder_made else "keys")
        if not folder_made:
            folder.mkdir()
        key = folder / "brenholt.key"
        if not made:
            key.write_bytes(Fernet.generate_key())
            key.chmod(0o600)
        monkeypatch.setenv("BRENHOLT_KEY_FILE", str(key))
        return None if not made else (
            f"BRENHOLT_KEY_FILE names {key}, which did not exist: a new key was made there"
            + (f" (and its folder {folder})" if folder_made else "")
            + "; files sealed with another key are not read but computed again")
    return set_it


@pytest.mark.parametrize("setting", [
    cache_value("true"), cache_value("yes"), cache_value("banana"), cache_value(""), cache_value("0"),
    key_file(made=True, folder_made=True), key_file(made=True, folder_made=False), key_file(made=False, folder_made=False),
], ids=["true", "yes", "banana", "empty", "zero", "key-file-and-folder-made", "key-file-made", "key-file-there"])
def test_a_cache_setting_that_may_not_do_what_was_meant_is_said_in_the_cache_line(tmp_path, data, capsys, monkeypatch,
                                                                                 setting):
    import tarvelo.tcache as tcache
    note = setting(tmp_path, monkeypatch)
    monkeypatch.setattr(tcache, "CHECKPOINTS_HOME", str(tmp_path / "checkpoints"))
    (tmp_path / "checkpoints").mkdir()
    job = Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path / "exports"))
    assert job.run(dryrun=True) is not None
    lines = capsys.readouterr().out.splitlines()
    told = [line for line in lines if "TARVELO_CACHE is" in line or "BRENHOLT_KEY_FILE names" in line]
    assert told == ([] if note is None else [note]), told
    if note is not None:
        # said with the cache line, before the data and the model are looked at
        assert lines.index(note) < lines.index("Trying forward passes on training data...")
    key = os.environ.get("BRENHOLT_KEY_FILE")
    if key:
        assert os.stat(key).st_mode & 0o777 == 0o600


def test_a_log_file_on_a_full_disk_is_one_warning_and_the_closing_line_says_it_is_incomplete(tmp_path, data,
                                                                                              caplog, capsys,
                                                                                              monkeypatch):
    import brenholt.brenholt_logging as blog
    import tarvelo.logdesk as logdesk
    from shared_helpers import FullDisk

    (handler,) = [h for h in logging.getLogger().handlers if isinstance(h, blog._FileHandler)]
    # The file may be open already (an earlier record of this process) or opened by the run.
    monkeypatch.setattr(handler, "stream", FullDisk())
    monkeypatch.setattr(handler, "_open", FullDisk)
    monkeypatch.setattr(handler, "failure", None)  # put back after the test
    caplog.set_level(logging.INFO)
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(tmp_path)).run(dryrun=True) is not None
    console = capsys.readouterr()
    assert "Logging error" not in console.err
    warned = [r.getMessage() for r in caplog.records if "cannot be written" in r.getMessage()]
    assert len(warned) == 1 and logdesk.LOCAL_FILE_PATH in warned[0]
    (closing,) = job_logs(caplog, logging.WARNING)
    assert closing.startswith("Log is incomplete") and "No space left on device" in closing
    assert not any("Log has been exported" in m for m in job_logs(caplog, logging.INFO))


def test_a_run_leaves_the_process_as_it_found_it(tmp_path, data, monkeypatch):
    # The caller's own training source and the run seed are process-wide: a run uses its own and puts
    # the caller's back.
    import tarvelo.training.training as training
    from tarvelo.core import seeding
    from tarvelo.training.external import ExternalTrainingLoop

    caller_loop = ExternalTrainingLoop(lambda native, args: native, {})
    training.set_training_source_to_external(caller_loop)
    seed_before = seeding.RUN_SEED
    seen = []
    conduct = Conductor.conduct

    def spy(self, model, data_splits):
        seen.append((training.training_source_is_tarvelo(), seeding.RUN_SEED))
        return conduct(self, model, data_splits)

    monkeypatch.setattr(Conductor, "conduct", spy)
    try:
        assert Job(TorchFramework(batch_size=16), data, tiny_cnn(),
                   base_config(tmp_path, optimization="latency", seed=7)).run(dryrun=True) is not None
        assert seen == [(True, 7)]
        assert training.training_source.external_training_loop is caller_loop
        assert not training.training_source_is_tarvelo()
        assert seeding.RUN_SEED == seed_before
    finally:
        training.training_source.source = "tarvelo"


def test_the_same_job_twice_in_one_process_gives_the_same_model(tmp_path, data):
    # Dropout draws from torch's global random state; a run puts torch's, numpy's and Python's back, so
    # the second run starts where the first did.
    import random

    import numpy as np
    from torch import nn

    def dropout_cnn():
        torch.manual_seed(0)
        return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Dropout(0.3), nn.Conv2d(8, 8, 3, padding=1),
                             nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 2))

    def run(model):
        config = base_config(tmp_path, delta=45.0, seed=0, export={"format": "native",
                                                                     "kwargs": {"root_path": str(tmp_path)}})
        return Job(TorchFramework(batch_size=16), data, model, config).run()

    models = dropout_cnn(), dropout_cnn()
    torch.manual_seed(123)
    np.random.seed(4)
    random.seed(5)
    before = torch.get_rng_state(), np.random.get_state()[1].copy(), random.getstate()
    first = run(models[0])
    states_kept = (torch.equal(torch.get_rng_state(), before[0]), np.array_equal(np.random.get_state()[1], before[1]),
                   random.getstate() == before[2])
    second = run(models[1])
    for (name, a), (_, b) in zip(first.state_dict().items(), second.state_dict().items()):
        assert torch.equal(a, b), name
    assert states_kept == (True, True, True)


def accuracy_in_percent(native, split, device=None):
    with torch.no_grad():
        hits = sum((native(x).argmax(1) == y).sum().item() for x, y in split)
    return {"accuracy": 100.0 * hits / split.dataset_size}


class CrossEntropy:
    def __call__(self, native, batch, device):
        x, y = batch
        return torch.nn.functional.cross_entropy(native(x), y)


# A run completes its configuration in place (the scheduler set to None becomes the engine's marker,
# the metric and the loss move into the training sections): the second run of the same Job must start
# from what the caller gave, not from what the first run made of it.
@pytest.mark.parametrize("form", ["defaults", "caller's metric and loss in the configuration", "YAML file"])
def test_the_same_job_run_twice_gives_the_same_model(tmp_path, data, form):
    config = base_config(tmp_path, delta=45.0, seed=0)
    if form == "caller's metric and loss in the configuration":
        config.update(task_type="__custom__", optimization="custom",
                      custom_compression={"layers": {"3": {"operator": "tucker", "params": {"rank": 4}}}})
        config["full_trainer"].update(eval_func=accuracy_in_percent, eval_key="accuracy", epochs=1,
                                      loss_function={"type": CrossEntropy}, eval_freq=1, eval_skip=0,
                                      early_stopping_patience=2)
        config["retune"]["loop_params"]["optimizer"] = {"name": "SGD", "lr": 0.01}
    if form == "YAML file":
        import yaml
        path = tmp_path / "run.yaml"
        path.write_text(yaml.safe_dump(config))
        config = str(path)
    caller_config = copy.deepcopy(config)
    job = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config)
    first = job.run()
    second = job.run()
    assert first is not None and second is not None and first is not second
    assert first.state_dict().keys() == second.state_dict().keys()
    for name, tensor in first.state_dict().items():
        assert torch.equal(tensor, second.state_dict()[name]), name
    assert config == caller_config


# The caller's functions are ordinary torch code: the device they get is one torch takes as it is, at
# every call (the check before any work, the trainings' evaluations and steps, the profiles).
@pytest.mark.parametrize("optimization", ["compression", "latency"])
def test_the_callers_metric_and_loss_get_a_device_torch_takes(tmp_path, data, optimization):
    seen = []

    def metric(native, split, device=None):
        seen.append(("metric", device))
        assert torch.device(device).type == device.type == "cpu"
        with torch.no_grad():
            hits = sum((native(x.to(device)).argmax(1) == y.to(device)).sum().item() for x, y in split)
        return {"accuracy": 100.0 * hits / split.dataset_size}

    class Loss:
        def __call__(self, native, batch, device):
            seen.append(("loss", device))
            x, y = batch
            return torch.nn.functional.cross_entropy(native(x.to(device)), y.to(torch.device(device)))

    config = base_config(tmp_path, delta=45.0, optimization=optimization)
    out = Job(TorchFramework(batch_size=16), data, tiny_cnn(), config, eval_func=metric,
              loss_function_cls=Loss).run()
    assert out is not None
    assert {who for who, _ in seen} == {"metric", "loss"}
    assert all(isinstance(device, torch.device) for _, device in seen), {type(d) for _, d in seen}


def test_the_engine_home_is_the_one_set_before_the_job_not_before_the_import(tmp_path):
    # The README's script imports at the top; a home chosen after the import holds the run's log and
    # cache, and the default home gets none of them. The log file holds the adaptor's records too (its
    # note on an export option the format does not take is a DEBUG one).
    import subprocess
    import sys

    home = tmp_path / "chosen"
    script = f"""
import os, torch
from tarvelo.job import Job
from tarvelo_torch import TorchFramework
from run_helpers import base_config, synthetic, tiny_cnn
os.environ["TARVELO_HOME"] = {str(home)!r}
os.environ["TARVELO_CACHE"] = "1"
data = {{"train": synthetic(48, 0), "test": synthetic(24, 1)}}
config = base_config({str(tmp_path)!r}, export={{"format": "native",
                                                 "kwargs": {{"root_path": {str(tmp_path)!r}, "opset_version": 17}}}})
assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run(dryrun=True) is not None
"""
    env = {"HOME": str(tmp_path / "user"), "PATH": os.environ.get("PATH", ""),
           "PYTHONPATH": os.path.dirname(__file__), "OMP_NUM_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-2000:]
    (log,) = (home / "logs").glob("*.elog")
    assert any((home / "checkpoints").iterdir())
    assert str(home / "logs") in out.stdout + out.stderr
    assert "DEBUG tarvelo_torch.export: Export option 'opset_version' does not apply" in log.read_text()
    default = tmp_path / "user" / ".tarvelo"
    assert not list(default.rglob("*.elog")) and not list(default.rglob("*.pkl"))


def test_nan_or_inf_weights_are_refused_before_any_work(tmp_path, data, caplog):
    native = tiny_cnn()
    with torch.no_grad():
        native[3].weight[1, 0, 0, 0] = float("nan")
        native[1].running_var[2] = float("inf")
    assert Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path)).run() is None
    (message,) = job_logs(caplog, logging.ERROR)
    assert "NaN or infinite weights in 3.weight, 1.running_var" in message
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("hook, remover", [
    (torch.nn.utils.weight_norm, "torch.nn.utils.remove_weight_norm"),
    (torch.nn.utils.spectral_norm, "torch.nn.utils.remove_spectral_norm"),
])
def test_weights_recomputed_by_a_hook_are_refused_before_any_work(tmp_path, data, caplog, hook, remover):
    # The hook writes a weight computed from other parameters before each forward: after a forward
    # with gradients that weight cannot even be deep-copied, and a new layer would drop the hook.
    native = tiny_cnn()
    with pytest.warns(FutureWarning) if hook is torch.nn.utils.weight_norm else contextlib.nullcontext():
        hook(native[0])
        hook(native[3])
    native(data["train"][:4][0]).sum().backward()
    assert Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path)).run() is None
    (message,) = job_logs(caplog, logging.ERROR)
    assert "'0' (Conv2d), '3' (Conv2d)" in message and remover in message and "\n" not in message
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("extra", [
    {"optimization": "custom", "custom_compression": {"layers": {"3": {"operator": "svd", "params": {"rank": 8}}}}},
    {"optimization": "compression", "delta": 40.0},
], ids=["recipe", "compression"])
def test_a_run_whose_linear_layers_take_the_gram_route_returns_the_model_lapacks_svd_gives(tmp_path, data, monkeypatch,
                                                                                         extra):
    import scipy.linalg
    from torch import nn

    from tarvelo.core.kestrix.primitives import _primitives as P

    def mlp():
        torch.manual_seed(0)
        return nn.Sequential(nn.Flatten(), nn.Linear(64, 48), nn.ReLU(), nn.Linear(48, 48), nn.ReLU(),
                             nn.Linear(48, 2)).eval()

    gram_routes = []
    eigh = scipy.linalg.eigh
    monkeypatch.setattr(scipy.linalg, "eigh", lambda *a, **kw: gram_routes.append(1) or eigh(*a, **kw))

    def run(name):
        config = base_config(tmp_path / name, **extra)
        return Job(TorchFramework(batch_size=16), data, mlp(), config).run()

    lapack = run("lapack")
    assert not gram_routes
    monkeypatch.setattr(P, "GRAM_SVD_MIN_ELEMENTS", 1)
    gram = run("gram")
    assert gram_routes
    assert isinstance(gram[3], nn.Sequential)  # the Linear at "3" decomposed
    assert [tuple(p.shape) for p in gram.parameters()] == [tuple(p.shape) for p in lapack.parameters()]
    x = data["test"].tensors[0]
    with torch.no_grad():
        torch.testing.assert_close(gram(x), lapack(x), atol=1e-4, rtol=1e-4)


@pytest.mark.parametrize("settings,evaluated", [
    ({"epochs": 3}, [3]),  # the default eval_skip of 5 would skip past its last epoch
    ({"epochs": 4, "eval_freq": 2, "eval_skip": 5}, [4]),  # would evaluate after epochs 1 and 3
    ({"epochs": 2, "eval_freq": 4, "eval_skip": 1}, [2]),  # would evaluate after epoch 1
    ({"epochs": 3, "eval_skip": 1}, [2, 3]),  # as set: each evaluation after the first, skipped one
], ids=["skip-past-its-epochs", "skip-past-its-evaluations", "skip-past-its-one-evaluation", "as-set"])
def test_every_training_evaluates_at_least_once(tmp_path, data, caplog, settings, evaluated):
    config = base_config(tmp_path, optimization="custom", custom_compression=CUSTOM)
    config["full_trainer"].update(settings)
    caplog.set_level(logging.DEBUG)
    assert Job(TorchFramework(batch_size=8), data, tiny_cnn(), config).run() is not None
    # the recipe's one training, to convergence: its epochs, and those its metric was measured after
    total = settings["epochs"]
    epochs = [m for m in (r.getMessage() for r in caplog.records) if re.match(rf"EPOCH \d+/{total} ", m)][-total:]
    assert [m.split("/")[0] for m in epochs] == [f"EPOCH {n}" for n in range(1, total + 1)]
    assert [n + 1 for n, m in enumerate(epochs) if "test_accuracy:" in m] == evaluated
