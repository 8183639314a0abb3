import logging
import math
import os

import pytest
from plan_fakes import FakeModel, FakeTrainer

import tarvelo.plans.plan as plan_module
from tarvelo.plans.plan import (NetworkCapacity, NoneCheckpoint, Plan, PlanCheckpoint, PreparationMemo,
                                SearchBasedPlan, SecondBestSolutionTracker, SimpleCheckpoint)
from tarvelo.training.external import ExternalTrainingLoop
from tarvelo.training.training import set_training_source_to_external


class Forward:
    def __init__(self):
        self.calls = []

    def create_random_model_inputs(self, batch_size=1):
        self.calls.append(batch_size)
        return ("inputs", len(self.calls))


class Split:
    def __init__(self, size=10):
        self.forward_pass = Forward()
        self.dataset_size = size


class Demo(Plan):
    name = "demo"
    checkpoint_cls = SimpleCheckpoint
    prepared = 0

    def make_specific_config(self, config):
        return {"k": 1, "nested": {"a": 1, "b": 1}}

    def _prepare_plan(self):
        Demo.prepared += 1
        if getattr(self, "fail_prepare", False):
            raise ValueError("prepare failed")
        return ("prepared", self)

    def _run(self, prepare_rval):
        return prepare_rval


class Search(SearchBasedPlan):
    name = "search"
    checkpoint_cls = SimpleCheckpoint


def make(cls=Demo, config=None, **kwargs):
    config = {"full_trainer": {"epochs": 1}} if config is None else config
    return cls(None, {"train": Split()}, FakeModel(), config, FakeModel(), **kwargs)


# ---------------------------------------------------------------- configuration
@pytest.mark.parametrize("section,top,expected", [
    ({"k": 2}, {"k": 3}, 3), ({"k": 2}, {}, 2), (None, {}, 1), ({"nested": {"a": 2}}, {}, 1),
])
def test_config_precedence(section, top, expected):
    config = {"full_trainer": {}, **top}
    if section is not None:
        config["demo"] = section
    plan = make(config=config)
    assert plan.config["k"] == expected
    if section:
        assert "demo" not in config and "demo" not in plan.config
    if section and "nested" in section:
        assert plan.config["nested"] == {"a": 2, "b": 1}


def test_config_section_removed_and_empty_section_kept():
    config = {"full_trainer": {}, "demo": {"k": 5}}
    assert make(config=config).config["k"] == 5
    assert make(config=config).config["k"] == 1  # the section went with the first plan
    assert make(config={"full_trainer": {}, "demo": {}}).config["demo"] == {}


def test_config_needs_full_trainer():
    calls = []

    class Watched(Demo):
        def make_specific_config(self, config):
            calls.append(config)
            return {}

    with pytest.raises(KeyError, match="Expected some 'full_trainer' in config"):
        make(Watched, config={"demo": {"full_trainer": {}}})
    assert calls == []

    class Untrained(Watched):
        _full_trainer_based = False

    assert make(Untrained, config={}).config == {}


def test_merged_config_does_not_alias_callers_sections():
    config = {"full_trainer": {"epochs": 1}, "target": 0.5}
    plan = make(Search, config=config)
    assert plan.config["full_trainer"]["eval_target"] == 0.5 and "eval_target" not in config["full_trainer"]


class PreparedSearch(Search):
    def _prepare_plan(self):
        return "a trainer stopping at the target"


@pytest.mark.parametrize("source", ["engine", "external"])
@pytest.mark.parametrize("cls", [Demo, PreparedSearch])
def test_a_plan_built_before_its_target_takes_it_as_one_built_with_it(cls, source):
    if source == "external":
        set_training_source_to_external(ExternalTrainingLoop(print, {}))
    memo = PreparationMemo()
    early = make(cls, config={"full_trainer": {"epochs": 1}, "target": None}, preparations=memo)
    early.prepare_plan()
    early.retarget(0.8)
    built = make(cls, config={"full_trainer": {"epochs": 1}, "target": 0.8})
    assert early.config == built.config and early.checkpoint_hash() == built.checkpoint_hash()
    assert getattr(early, "target", None) == getattr(built, "target", None)
    # its preparation was made for the former target: it prepares again
    assert memo.plan is None
    other = make(cls, preparations=memo)
    other.prepare_plan()
    early.retarget(0.7)
    assert memo.plan is other and early.config["target"] == 0.7


def test_network_capacity_values():
    assert [(c.name, c.value) for c in NetworkCapacity] == [("HIGH", 2), ("LOW", 1), ("UNKNOWN", -1)]


# ---------------------------------------------------------------- hash and checkpoint choice
def test_checkpoint_hash_names_source_retune_and_settings():
    plan = make()
    head = plan.checkpoint_hash().rsplit(",", 1)[0]
    assert head == "full_trainer_True,retune_False"
    assert make(config={"full_trainer": {"epochs": 1}, "retune": {}}).checkpoint_hash().startswith(
        "full_trainer_True,retune_True,settings_")
    set_training_source_to_external(ExternalTrainingLoop(print, {}))
    assert make().checkpoint_hash().startswith("full_trainer_False,retune_False,")


def test_checkpoint_hash_follows_training_settings_and_data():
    base = make().checkpoint_hash()
    assert make().checkpoint_hash() == base
    assert make(config={"full_trainer": {"epochs": 2}}).checkpoint_hash() != base
    other_data = Demo(None, {"train": Split(11)}, FakeModel(), {"full_trainer": {"epochs": 1}}, FakeModel())
    assert other_data.checkpoint_hash() != base


def test_checkpoint_hash_follows_the_fine_tunings_and_the_callers_loop():
    def hashed(**settings):
        return make(config={"full_trainer": {"epochs": 1}, **settings}).checkpoint_hash()

    def tuning(lr):
        return {"type": None, "kwargs": {}, "loop_params": {"epochs": 1, "optimizer": {"name": "Adam", "lr": lr}}}

    class OwnLoop(ExternalTrainingLoop):
        pass

    assert hashed(retune=tuning(0.001)) == hashed(retune=tuning(0.001))
    assert hashed(retune=tuning(0.001)) != hashed(retune=tuning(0.0011))
    assert hashed(external_training_loop=ExternalTrainingLoop(print, {})) == hashed(
        external_training_loop=ExternalTrainingLoop(print, {}))
    assert hashed(external_training_loop=ExternalTrainingLoop(print, {})) != hashed(
        external_training_loop=OwnLoop(print, {}))


def test_failing_hash_disables_checkpointing(log_lines, monkeypatch):
    class Broken(Demo):
        def checkpoint_hash(self):
            raise ValueError("no hash")

    plan = make(Broken)
    assert type(plan.checkpoint) is NoneCheckpoint
    assert log_lines(level=logging.WARNING) == [
        "<Broken>(named 'demo') errored while hashing its config. Disabling its checkpointing capability. "
        "Error is:\nno hash"]

    class Interrupted(Demo):
        def checkpoint_hash(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        make(Interrupted)
    monkeypatch.setenv("TARVELO_CACHE", "1")
    assert type(make().checkpoint) is SimpleCheckpoint and make().checkpointing() is True
    ignored = make(Broken, ignore_checkpoints=True)
    assert type(ignored.checkpoint) is NoneCheckpoint and not ignored.checkpointing()
    assert len(log_lines(level=logging.WARNING)) == 1
    monkeypatch.setenv("TARVELO_CACHE", "0")
    assert make().checkpointing() is False


def test_abstract_steps_and_model_args():
    class Bare(Plan):
        name = "bare"

    plan = make(Bare)
    for call in (plan._prepare_plan, plan.estimate_execution, lambda: plan._run(None)):
        with pytest.raises(NotImplementedError) as err:
            call()
        assert err.value.args == ()
    with pytest.raises(TypeError):
        Plan(None, {}, None, {"full_trainer": {}}, None)
    assert plan.model_args == ("inputs", 1) and plan.model_args == ("inputs", 2)
    assert plan.ds["train"].forward_pass.calls == [1, 1]
    assert isinstance(plan.second_best_tracker, SecondBestSolutionTracker) and plan.profiler_batch_size == 1


# ---------------------------------------------------------------- shared preparation
def test_plans_of_one_memo_share_one_preparation_at_a_time():
    Demo.prepared = 0
    memo = PreparationMemo()
    a, b = make(preparations=memo), make(preparations=memo)
    a.run()
    a.run()
    assert Demo.prepared == 2
    a.prepare_plan()
    assert a.run(use_cache=True) == ("prepared", a) and Demo.prepared == 2
    b.prepare_plan()
    a.run(use_cache=True)  # b prepared in between: a prepares again
    assert Demo.prepared == 4
    b.fail_prepare = True
    with pytest.raises(ValueError):
        b.prepare_plan()
    assert memo.plan is a  # a failed preparation leaves what was held
    with pytest.raises(ValueError):
        b.run()
    assert memo.plan is None


def test_plans_of_other_memos_never_drop_each_others_preparation():
    # Two runs in one process (two composers), or plans built directly: each keeps its own.
    Demo.prepared = 0
    a, b = make(preparations=PreparationMemo()), make()
    first = a.prepare_plan()
    b.prepare_plan()
    assert a.run(use_cache=True) is first and Demo.prepared == 2
    assert a.preparations is not b.preparations and b.preparations.plan is b
    assert not hasattr(plan_module, "_preparation_slot")


@pytest.mark.parametrize("progress, line", [(None, "Step 3"), (lambda step: f"Step {step} of 9", "Step 3 of 9")])
def test_a_step_is_announced_by_the_runs_progress(progress, line):
    plan = make()
    plan.progress = progress
    assert plan.step_message(3) == line


# ---------------------------------------------------------------- step checkpoints
@pytest.mark.parametrize("steps,tail", [((0.2,), "__step=0.20000"), ((2.0,), "__step=2.00000"),
                                        ((3,), "__step=3"), ((), "")])
def test_simple_checkpoint_signature(steps, tail):
    plan = make()
    checkpoint = SimpleCheckpoint(plan)
    checkpoint.unroll(FakeModel(7), *steps)
    assert checkpoint.get_tcache_signature() == f"Demo_{plan.checkpoint_hash()}__h7{tail}"


def test_checkpoint_signature_errors():
    checkpoint = SimpleCheckpoint(make())
    with pytest.raises(RuntimeError, match="^Signature is empty, checkpoint was not unrolled$"):
        checkpoint.get_tcache_signature()
    checkpoint.unroll(FakeModel(), 1)
    held = checkpoint.get_tcache_signature()
    with pytest.raises(TypeError, match="^SimpleCheckpoint can make a signature only with zero or one step arg$"):
        checkpoint.unroll(FakeModel(), 1, 2)
    assert checkpoint.get_tcache_signature() == held
    with pytest.raises(ValueError):
        with checkpoint.unroll_step(FakeModel(), 0.5) as ckpt:
            raise ValueError
    assert ckpt is checkpoint and checkpoint.get_tcache_signature().endswith("0.50000")
    with checkpoint.unroll_step(FakeModel(), 0.5):
        pass
    with pytest.raises(RuntimeError):
        checkpoint.get_tcache_signature()
    with pytest.raises(TypeError):
        PlanCheckpoint(make())


def test_none_checkpoint_never_stores(monkeypatch, tmp_path):
    checkpoint = NoneCheckpoint(make())
    with checkpoint.unroll_step(FakeModel(), 1, 2) as ckpt:
        assert ckpt.get_tcache_signature() == "None"
        assert ckpt.load(FakeModel()) is None and ckpt.save(FakeModel()) is None


def test_cache_round_trip(monkeypatch):
    monkeypatch.setenv("TARVELO_CACHE", "1")
    plan = make()
    checkpoint = plan.checkpoint
    start = FakeModel(3)
    trained = FakeModel(42, metric=0.9, size=10)
    with checkpoint.unroll_step(start, 0.25):
        assert checkpoint.load(start) is None
        checkpoint.save(trained)
    fresh = FakeModel(3)
    with checkpoint.unroll_step(fresh, 0.25):
        restored = checkpoint.load(fresh)
    assert restored is fresh and fresh.state == 42 and fresh.profiler.status == {"eval_metric": 0.9, "model_size": 10}
    # stored without a profiler: (info, None); loading leaves the target's profiler alone
    bare = FakeModel(43)
    bare.profiler = None
    with checkpoint.unroll_step(start, 0.5):
        checkpoint.save(bare)
    keep = FakeModel(3, metric=0.1, size=1)
    with checkpoint.unroll_step(keep, 0.5):
        assert checkpoint.load(keep).state == 43
    assert keep.profiler.status == {"eval_metric": 0.1, "model_size": 1}
    other = make(Search, config={"full_trainer": {"epochs": 1}})
    other.checkpoint.unroll(start, 0.25)
    checkpoint.unroll(start, 0.25)
    assert other.checkpoint.get_tcache_signature() != checkpoint.get_tcache_signature()


def test_base_checkpoint_step(monkeypatch):
    plan = make()
    model, trainer = FakeModel(1), FakeTrainer()
    out = plan.checkpoint_step(model, 0.5, full_trainer=trainer)
    assert out.state == 101 and trainer.trained == [(model, "userinfo")]
    assert plan.checkpoint_step(model, 0.5) is model


# ---------------------------------------------------------------- search-based plan
class StubCheckpoint:
    def __init__(self, stored=None):
        self.stored, self.saved, self.unrolled = stored, [], []

    def unroll_step(self, model, *args):
        self.unrolled.append((model, args))
        import contextlib
        return contextlib.nullcontext(self)

    def load(self, model):
        return self.stored

    def save(self, model):
        self.saved.append(model)


def search_plan(stored=None, target=0.8, monkeypatch=None):
    config = {"full_trainer": {"epochs": 1}, "device": "cpu"}
    if target is not None:
        config["target"] = target
    plan = make(Search, config=config, profiler_batch_size=4)
    plan.checkpoint = StubCheckpoint(stored)
    plan.checkpointing = lambda: True
    return plan


@pytest.mark.parametrize("metric,target,trainer", [
    (0.8, 0.8, True), (0.7, 0.8, True), (0.7, 0.8, False), (None, 0.8, True), (0.9, None, True),
])
def test_search_step_on_cache_hit_returns_the_stored_step_untrained(metric, target, trainer, log_lines):
    # A stored step is finished: a rerun that trained it further would end elsewhere than the run
    # it resumes, and drift further on every rerun.
    stored = FakeModel(5, metric=metric, size=1)
    plan = search_plan(stored, target)
    fake = FakeTrainer([0.95]) if trainer else None
    out = plan.checkpoint_step(FakeModel(1), 0.5, full_trainer=fake)
    assert log_lines(level=25) == ["Step 1 restored from the cache"]
    assert out is stored and out.state == 5 and plan.checkpoint.saved == []
    assert fake is None or fake.trained == []


def test_search_steps_are_counted_as_they_run_over_one_run_of_the_plan(log_lines):
    plan = search_plan()
    plan.progress = lambda step: f"step {step}, about 1 s left"
    plan._prepare_plan = lambda: None

    def two_searches(_):  # as the two pivot searches of a level-2 decomposition: one count
        for stored in (None, None, FakeModel(5, metric=0.9, size=1)):
            plan.checkpoint.stored = stored
            plan.checkpoint_step(FakeModel(1), 0.5)

    plan._run = two_searches
    plan.run()
    assert log_lines(level=25) == ["step 1, about 1 s left", "step 2, about 1 s left", "Step 3 restored from the cache"]
    plan.run()  # a new run of the plan counts from 1 again
    assert log_lines(level=25)[3] == "step 1, about 1 s left"


def test_search_step_on_miss(log_lines):
    plan = search_plan()
    model = FakeModel(1)
    out = plan.checkpoint_step(model, 0.5)
    assert out is model and plan.checkpoint.saved == [model] and len(model.profiler.computed) == 1
    remade = []

    def remake(finetuning):
        remade.append(finetuning)
        return FakeModel(9)

    trainer = FakeTrainer([0.9])
    out = plan.checkpoint_step(model, 0.5, full_trainer=trainer, remake_model_finetuning_fn=remake)
    assert remade == [True] and trainer.trained[0][0].state == 9 and out.state == 109
    assert plan.checkpoint.unrolled[-1] == (model, (0.5,))
    assert "Remaking model: checkpoint was None and the 'remaking model for finetuning function' is given" in log_lines()


def test_search_target_goes_to_engine_loop_only():
    assert search_plan(target=0.8).config["full_trainer"]["eval_target"] == 0.8
    assert "eval_target" not in search_plan(target=None).config["full_trainer"]
    set_training_source_to_external(ExternalTrainingLoop(print, {}))
    plan = search_plan(target=0.8)
    assert plan.target == 0.8 and "eval_target" not in plan.config["full_trainer"]


def uncached(plan):
    plan.checkpointing = lambda: False
    return plan


class CloningModel(FakeModel):
    """A fake whose clones keep their profile, as the final training's second-best copy needs."""

    def clone(self):
        twin = CloningModel(self.state)
        twin.profiler.status = dict(self.profiler.status)
        return twin


def test_final_train_best_then_second(monkeypatch):
    plan = uncached(search_plan())
    best, second = FakeModel(1), FakeModel(2, metric=0.5, size=50)
    trainer = FakeTrainer([0.9, 0.7])
    assert plan._final_train(best, None) is best
    plan.second_best_tracker.second_solution = None
    out = plan._final_train(best, trainer)
    assert out.state == 101 and trainer.params["eval_target"] is None and len(trainer.trained) == 1

    monkeypatch.setattr(plan_module, "Model", CloningModel)
    tracker = plan.second_best_tracker
    tracker.second_solution = CloningModel(2, metric=0.5, size=300)  # larger than the solution: kept by no rule
    tracker._second_solution_status_dict = {"eval_metric": 0.5, "model_size": 300}
    tracker._solution_status_dict = {"eval_metric": 0.9, "model_size": 100}
    held = tracker.second_solution
    trainer = FakeTrainer([0.9, 0.7])
    outputs, train = [], trainer.train
    trainer.train = lambda model, **kwargs: outputs.append(train(model, **kwargs)) or outputs[-1]
    plan._final_train(best, trainer)
    assert [t[0] for t in trainer.trained] == [best, held]
    assert tracker.second_solution is not held and tracker.second_solution.state == 102
    # the trained model itself is held: a copy made while it is alive is one more model at once
    assert tracker.second_solution is outputs[-1]


def test_final_trainings_are_cached_so_a_rerun_does_not_train_again(tmp_path, monkeypatch):
    import tarvelo.tcache as tcache

    monkeypatch.setattr(tcache, "CHECKPOINTS_HOME", str(tmp_path))
    monkeypatch.setattr(plan_module, "Model", FakeModel)
    outcomes = []
    for _ in range(2):
        plan = search_plan(target=0.8)
        plan.second_best_tracker.second_solution = FakeModel(7, metric=0.5, size=50)
        trainer = FakeTrainer([0.9, 0.6])
        best = plan._final_train(FakeModel(1, metric=0.9, size=10), trainer)
        second = plan.second_best_tracker.second_solution
        outcomes.append((best.state, best.profiler.status_get("eval_metric"), second.state, len(trainer.trained)))
    assert outcomes == [(101, 0.9, 107, 2), (101, 0.9, 107, 0)]
    assert len(os.listdir(tmp_path)) == 2


@pytest.mark.parametrize("after,trained_kept", [
    (0.9, True), (0.7, False), (math.nan, False), (math.inf, False), (-math.inf, False),
])
def test_final_training_keeps_the_model_that_met_the_target(after, trained_kept, monkeypatch):
    # every comparison with NaN is false: "fell below the target" must not let it through
    monkeypatch.setattr(plan_module, "Model", FakeModel)
    plan = uncached(search_plan(target=0.8))
    plan.second_best_tracker.second_solution = None
    out = plan._final_train(FakeModel(1, metric=0.85, size=10), FakeTrainer([after]))
    assert out.state == (101 if trained_kept else 1)


def test_a_final_training_that_was_not_kept_is_not_read_back_by_a_rerun(tmp_path, monkeypatch):
    """Read back, the model kept would lose the mark that its training was not kept, and the run's
    verdict would call it retrained."""
    import tarvelo.tcache as tcache

    monkeypatch.setattr(tcache, "CHECKPOINTS_HOME", str(tmp_path))
    monkeypatch.setattr(plan_module, "Model", FakeModel)
    outcomes = []
    for _ in range(2):
        plan = search_plan(target=0.8)
        plan.second_best_tracker.second_solution = None
        trainer = FakeTrainer([0.7])
        out = plan._final_train(FakeModel(1, metric=0.85, size=10), trainer)
        outcomes.append((out.state, getattr(out, "final_training_discarded", False), len(trainer.trained)))
    assert outcomes == [(1, True, 1)] * 2


def test_final_train_external_source_leaves_models():
    plan = search_plan()
    set_training_source_to_external(ExternalTrainingLoop(print, {}))
    trainer = FakeTrainer()
    best = FakeModel()
    assert plan._final_train(best, trainer) is best and trainer.trained == []


# ---------------------------------------------------------------- second best
@pytest.mark.parametrize("held,new,replaced", [
    ((0.80, 120), (0.1, 110), True),   # rule A
    ((0.80, 120), (0.1, 120), False),
    ((0.80, 90), (0.85, 95), True),    # rule B
    ((0.80, 90), (0.85, 100), False),
    ((0.80, 90), (0.80, 95), False),
])
def test_second_best_rules(held, new, replaced, log_lines):
    tracker = SecondBestSolutionTracker()
    tracker.set_solution(FakeModel(1, metric=0.90, size=100), device="cpu")
    first = FakeModel(2, metric=held[0], size=held[1])
    tracker.update_2nd_best(first)
    assert tracker.second_solution.cloned_from is first and log_lines() == []
    candidate = FakeModel(3, metric=new[0], size=new[1])
    tracker.update_2nd_best(candidate)
    assert (tracker.second_solution.cloned_from is candidate) is replaced
    assert (log_lines() == ["This model is now second best solution of current plan"]) is replaced


@pytest.mark.parametrize("value", [math.nan, math.inf])
def test_a_model_without_a_finite_metric_is_never_second_best(value):
    tracker = SecondBestSolutionTracker()
    tracker.update_2nd_best(FakeModel(1, metric=value, size=10))  # even as the first offer
    assert tracker.second_solution is None
    tracker.set_solution(FakeModel(2, metric=0.90, size=100))
    tracker.update_2nd_best(FakeModel(3, metric=0.80, size=120))
    tracker.update_2nd_best(FakeModel(4, metric=value, size=50))  # smaller: rule A would take it
    assert tracker.second_solution.state == 3


def test_second_best_first_offer_and_clone_independence():
    tracker = SecondBestSolutionTracker()
    model = FakeModel(1, metric=0.5, size=10)
    tracker.update_2nd_best(model, recompute=True)
    assert model.profiler.computed == [{"recompute": True}]
    model.state = 99
    assert tracker.second_solution.state == 1 and tracker._solution_status_dict is None
    broken = FakeModel(2)
    broken.profiler.status = {"eval_metric": 1}
    tracker.set_solution(FakeModel(3, metric=0.9, size=5))
    with pytest.raises(KeyError):
        tracker.update_2nd_best(broken)


@pytest.mark.parametrize("after,kept_state", [(0.7, 1), (0.85, 101)])
def test_final_train_never_trades_a_model_that_met_the_target_for_one_that_misses_it(monkeypatch, after, kept_state):
    monkeypatch.setattr(plan_module, "Model", CloningModel)
    plan = uncached(search_plan(target=0.8))
    plan.second_best_tracker.second_solution = None
    out = plan._final_train(CloningModel(1, metric=0.9, size=10), FakeTrainer([after]))
    assert out.state == kept_state and out.profiler.status_get("eval_metric") >= 0.8


def test_a_finished_loops_checkpoint_stays_until_its_steps_entry_is_sealed(tmp_path, monkeypatch):
    # A kill after the step's training but before its entry is written resumes from the loop's own
    # checkpoint instead of training the step again.
    import torch

    import tarvelo.tcache as tcache
    from tarvelo.core.loop.checkpoint import CheckpointManager
    from tarvelo.training.training import TrainerFactory
    from tarvelo_torch.data import tensor_split
    from tarvelo_torch.framework import TorchFramework
    from tarvelo_torch.model import TorchModel
    from tarvelo_torch.training import ClassificationLoss

    monkeypatch.setenv("TARVELO_CACHE", "1")
    monkeypatch.setattr(tcache, "CHECKPOINTS_HOME", str(tmp_path))
    x = torch.randn(32, 4, generator=torch.Generator().manual_seed(0))
    splits = {"train": tensor_split(x, (x.sum(1) > 0).long(), 8, shuffle=True),
              "test": tensor_split(x, (x.sum(1) > 0).long(), 8)}
    trained = []

    def step():
        torch.manual_seed(1)
        net = torch.nn.Linear(4, 2)
        net.register_forward_hook(lambda module, i, o: trained.append(1) if module.training else None)
        framework = TorchFramework()
        trainer = TrainerFactory(splits, framework, epochs=3, optimizer={"name": "SGD", "lr": 0.1},
                                 loss_function={"type": ClassificationLoss}, scheduler=None, eval_skip=0,
                                 eval_func=lambda native, split, device=None: 50.0,
                                 checkpoint={"frequency": 1, "manager": CheckpointManager()})
        model = TorchModel(net)
        plan = Demo(framework, splits, model, {"full_trainer": {"epochs": 3}}, model)
        return plan.checkpoint_step(model, 0.5, full_trainer=trainer)

    store = PlanCheckpoint.save

    def killed(self, model):
        raise KeyboardInterrupt

    monkeypatch.setattr(PlanCheckpoint, "save", killed)
    with pytest.raises(KeyboardInterrupt):
        step()
    (loop_file,) = os.listdir(tmp_path)  # the finished loop's checkpoint
    assert len(trained) == 12
    monkeypatch.setattr(PlanCheckpoint, "save", store)
    trained.clear()
    resumed = step()
    assert trained == []
    # the entry sealed, the loop's checkpoint is gone; a rerun is served by the entry
    (entry_file,) = os.listdir(tmp_path)
    assert entry_file != loop_file
    again = step()
    assert trained == [] and torch.equal(again.native_model.weight, resumed.native_model.weight)



def small_net(out=8, padding=1, bits=None, act=None, seed=0):
    import torch
    from torch import nn

    from tarvelo_torch.quantization import LSQConv2d

    torch.manual_seed(seed)
    conv = nn.Conv2d(3, out, 3, padding=padding) if bits is None else LSQConv2d(3, out, 3, padding=padding, wbits=bits)
    side = 8 if padding else 6
    return nn.Sequential(conv, nn.BatchNorm2d(out), act or nn.ReLU(), nn.Flatten(), nn.Linear(out * side * side, 2))


@pytest.mark.parametrize("first, second, same", [
    (dict(), dict(seed=1), True),                    # other weights, the same network
    (dict(), dict(out=4), False),                    # a pruned channel count
    (dict(), dict(padding=0), False),                # a setting the weights' shapes do not show
    (dict(), dict(bits=8), False),                   # a quantized layer
    (dict(bits=8), dict(bits=2), False),             # ... at another bit width
    (dict(), dict(act="leaky"), False),              # a module without parameters
], ids=["weights", "channels", "setting", "quantized", "bits", "parameter-free"])
def test_a_network_signature_tells_networks_apart_whatever_their_weights(first, second, same):
    from torch import nn

    from tarvelo_torch import TorchModel

    def signature(settings):
        settings = dict(settings, act=nn.LeakyReLU() if settings.get("act") else None)
        return SearchBasedPlan.network_signature(None, TorchModel(small_net(**settings)))

    assert (signature(first) == signature(second)) is same
    assert SearchBasedPlan.network_signature(None, FakeModel()) is None
