"""The torch training objects and the TorchFramework members of the layer model."""
import copy
import pickle
import types

import numpy as np
import pytest
import torch
from torch import nn

import tarvelo.framework.tessel as tessel
from brenholt.profiler.utils import Device
from tarvelo_torch import TorchFramework
from tarvelo_torch import layers as L
from tarvelo_torch.training import TorchLoopOptimizer, TorchOptimizerFactory, TorchSchedulerFactory


@pytest.fixture
def model():
    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 1))


@pytest.fixture
def framework():
    return TorchFramework()


def loss_of(model):
    x = torch.linspace(-1, 1, 32).reshape(8, 4)
    return ((model(x) - x.sum(1, keepdim=True)) ** 2).mean()


def test_optimizer_and_scheduler_factories(framework, model):
    factory = framework.tessel.native_optimizer_factory_from_dict({"name": "SGD", "lr": 0.1, "momentum": 0.9})
    assert isinstance(factory, tessel.NativeOptimizerFactory)
    optimizer = factory.make(model)
    assert type(optimizer) is torch.optim.SGD and optimizer.defaults["momentum"] == 0.9
    assert optimizer.param_groups[0]["params"] == list(model.parameters())

    scheduler_factory = framework.tessel.native_scheduler_factory_from_dict({"name": "StepLR", "step_size": 2})
    assert isinstance(scheduler_factory, tessel.NativeSchedulerFactory)
    scheduler = scheduler_factory.make(optimizer)
    assert type(scheduler) is torch.optim.lr_scheduler.StepLR and scheduler.step_size == 2
    plateau = TorchSchedulerFactory({"name": "ReduceLROnPlateau", "mode": "max", "patience": 5}).make(optimizer)
    assert plateau.mode == "max" and plateau.patience == 5


def test_factory_keeps_its_own_settings(model):
    settings = {"name": "Adam", "lr": 0.01}
    factory = TorchOptimizerFactory(settings)
    settings["lr"] = 5
    assert factory.make(model).defaults["lr"] == 0.01 and settings == {"name": "Adam", "lr": 5}


@pytest.mark.parametrize("settings,fused", [
    ({"name": "Adam"}, True),  # one pass per weight: no temporaries of a weight's size
    ({"name": "SGD", "lr": 0.1, "momentum": 0.9}, True),
    ({"name": "Adam", "fused": False}, False),  # the settings' own choice stands
    ({"name": "Adam", "foreach": True}, None),
    ({"name": "Adam", "differentiable": True}, None),  # no fused kernel for it
    ({"name": "RMSprop"}, None),  # no fused kernel at all
])
def test_optimizers_take_the_fused_kernel_unless_the_settings_choose(model, settings, fused):
    assert TorchOptimizerFactory(settings).make(model).defaults.get("fused") is fused


@pytest.mark.filterwarnings("ignore:Sparse invariant checks")  # torch's own, from Adagrad's sparse step
@pytest.mark.parametrize("name", ["SGD", "Adagrad"])
def test_a_model_the_fused_kernel_refuses_gets_the_default_optimizer(name):
    with torch.device("meta"):
        on_meta = nn.Linear(4, 2)  # a device the fused kernel does not run on
    assert TorchOptimizerFactory({"name": "Adam"}).make(on_meta).defaults["fused"] is None
    # a sparse gradient, which the fused kernel refuses at the first step: the default one trains it
    native = nn.Sequential(nn.Embedding(10, 4, sparse=True), nn.Linear(4, 1))
    optimizer = TorchOptimizerFactory({"name": name, "lr": 0.1}).make(native)
    before = native[0].weight.detach().clone()
    native(torch.tensor([1, 2])).sum().backward()
    optimizer.step()
    assert optimizer.defaults["fused"] is None and not torch.equal(native[0].weight, before)


@pytest.mark.parametrize("factory,settings,error,text", [
    (TorchOptimizerFactory, {"name": "Sgd", "lr": 0.1}, ValueError, "Unknown torch optimizer 'Sgd'; known: .*SGD"),
    (TorchOptimizerFactory, {"name": "Optimizer"}, ValueError, "Unknown torch optimizer 'Optimizer'"),
    (TorchOptimizerFactory, {"name": "SGD", "learning_rate": 0.1}, TypeError,
     "torch optimizer 'SGD' does not take 'learning_rate'; it takes lr, momentum"),
    (TorchOptimizerFactory, {"lr": 0.1}, ValueError, r"need a 'name' entry; got \{'lr': 0.1\}"),
    (TorchOptimizerFactory, None, ValueError, "need a 'name' entry; got None"),
    (TorchSchedulerFactory, {"name": "_LRScheduler"}, ValueError, "Unknown torch learning-rate scheduler"),
    (TorchSchedulerFactory, {"name": "StepLR", "step_size": 1, "eval_based": True}, TypeError,
     "'StepLR' does not take 'eval_based'"),
    (TorchSchedulerFactory, {"name": "ChainedScheduler", "schedulers": {"name": "StepLR", "step_size": 1}},
     ValueError, "'ChainedScheduler' takes 'schedulers' as a list of scheduler settings"),
    (TorchSchedulerFactory, {"name": "ChainedScheduler", "optimizer": None}, TypeError,
     "'ChainedScheduler' does not take 'optimizer'; it takes schedulers$"),
    (TorchSchedulerFactory, {"name": "SequentialLR", "milestones": [2]}, ValueError,
     "'SequentialLR' takes 'schedulers' as a list of scheduler settings, .* each; got None$"),
    (TorchSchedulerFactory, {"name": "ChainedScheduler", "schedulers": [{"name": "StepLR", "step_size": 1,
                                                                          "interval": "epoch"}]},
     ValueError, "'schedulers' entry 0 of 'ChainedScheduler' has an 'interval'"),
    (TorchSchedulerFactory, {"name": "SequentialLR", "milestones": [2],
                             "schedulers": [{"name": "ConstantLR"}, {"name": "StepLR", "step": 1}]},
     TypeError, "^'schedulers' entry 1 of 'SequentialLR': torch learning-rate scheduler 'StepLR' does not take 'step'"),
])
def test_bad_settings_name_the_value(factory, settings, error, text):
    with pytest.raises(error, match=text):
        factory(settings)


def test_bad_values_fail_when_made(model):
    with pytest.raises(ValueError, match="-1"):
        TorchOptimizerFactory({"name": "SGD", "lr": -1}).make(model)


def test_loop_optimizer_trains(framework, model):
    cls = framework.tessel.loop_optimizer_cls
    assert cls is TorchLoopOptimizer and issubclass(cls, tessel.LoopOptimizer)
    opt = cls(torch.optim.SGD(model.parameters(), lr=0.05))
    assert opt.device is Device.CPU
    before = loss_of(model).item()
    for _ in range(20):
        opt.optimize_step(loss_of(model))
    assert loss_of(model).item() < before / 2
    assert opt.checkpoint_hash() == "SGD"


def test_optimizer_state_round_trip(model):
    opt = TorchLoopOptimizer(torch.optim.Adam(model.parameters(), lr=0.01), device=Device.CPU)
    for _ in range(3):
        opt.optimize_step(loss_of(model))
    state = pickle.loads(pickle.dumps(opt.dump_native_info()))
    tensors = [v for s in state["state"].values() for v in s.values()]
    assert tensors and all(isinstance(v, np.ndarray) for v in tensors)

    fresh = pickle.loads(pickle.dumps(opt))
    assert not hasattr(fresh, "native_optimizer") and fresh.device is Device.CPU
    twin = copy.deepcopy(model)
    fresh.native_optimizer = torch.optim.Adam(twin.parameters(), lr=0.5)
    assert fresh.load_native_info(state) is fresh
    assert fresh.native_optimizer.param_groups[0]["lr"] == 0.01
    # both continue identically from the same state
    opt.optimize_step(loss_of(model))
    fresh.optimize_step(loss_of(twin))
    for a, b in zip(model.parameters(), twin.parameters()):
        torch.testing.assert_close(a, b)


def test_tessel_and_framework_members(framework):
    assert isinstance(framework.tessel, tessel.TESSEL) and framework.tessel.config == {}
    from tarvelo.core.loop.extension import AbstractLRScheduler

    assert issubclass(framework.tessel.loop_scheduler_cls, AbstractLRScheduler)
    identity = framework.identity_layer_cls.build()
    assert type(identity) is L.IdentityLayer and isinstance(identity.native_layer, nn.Identity)
    framework_clone = pickle.loads(pickle.dumps(framework))
    assert type(framework_clone.tessel) is type(framework.tessel)


@pytest.mark.parametrize("module,forward,depthwise", [
    (nn.Conv1d(2, 2, 3), L.Convolution1D, L.Convolution1D),
    (nn.Conv2d(2, 2, 3), L.Convolution2D, L.Convolution2D),
    (nn.Conv3d(2, 2, 3), L.Convolution3D, L.Convolution3D),
    (nn.ConvTranspose1d(2, 2, 3), L.Convolution1D, L.ConvolutionTranspose1D),
    (nn.ConvTranspose2d(2, 2, 3), L.Convolution2D, L.ConvolutionTranspose2D),
    (nn.ConvTranspose3d(2, 2, 3), L.Convolution3D, L.ConvolutionTranspose3D),
])
def test_convolution_classes_for_new_layers(framework, module, forward, depthwise):
    layer = L.wrap(module)
    assert framework.get_conv_forward_cls(layer) is forward
    assert framework.get_conv_depthwise_cls(layer) is depthwise
    # a depthwise layer of the decomposition: one channel per group, strided on one axis
    dim = forward.DIM
    built = depthwise.build(in_channels=4, out_channels=4, kernel_size=(3,) + (1,) * (dim - 1),
                            stride=(2,) + (1,) * (dim - 1), padding=(1,) + (0,) * (dim - 1), dilation=1, groups=4,
                            use_bias=False)
    assert built.weights.shape == (4, 1, 3) + (1,) * (dim - 1)
    assert built.native_layer(torch.randn((1, 4) + (5,) * dim)).shape[1] == 4


@pytest.mark.parametrize("layer", [L.Linear(nn.Linear(2, 2)), L.BatchNorm2D(nn.BatchNorm2d(2)), "conv"])
def test_convolution_classes_need_a_convolution(framework, layer):
    with pytest.raises(TypeError, match="Expected a convolution layer"):
        framework.get_conv_forward_cls(layer)


def test_ema_trainer_averages_floats_and_copies_buffers():
    from tarvelo_torch.training import TorchEMATrainer

    averaged, trained = nn.BatchNorm1d(2), nn.BatchNorm1d(2)
    with torch.no_grad():
        averaged.weight.fill_(0.0)
        trained.weight.fill_(1.0)
    trained.num_batches_tracked.fill_(7)
    ema = TorchEMATrainer(model=averaged, decay=0.5)
    ema.update("epoch", 0, trained)  # not its kind: nothing
    assert averaged.weight.sum().item() == 0.0
    ema.update("iteration", 0, trained)  # warm-up decay min(0.5, 1/10)
    assert averaged.weight.tolist() == pytest.approx([0.9, 0.9]) and int(averaged.num_batches_tracked) == 7
    state = ema.dump_native_info()
    fresh = TorchEMATrainer(model=nn.BatchNorm1d(2))
    fresh.load_native_info(state)
    assert (fresh.decay, fresh.updates) == (0.5, 1)
    for kwargs in ({"decay": 1.0}, {"every": "batch"}):
        with pytest.raises(ValueError):
            TorchEMATrainer(model=averaged, **kwargs)


def test_loop_scheduler_state_round_trip():
    from tarvelo_torch.training import TorchLoopScheduler

    def scheduler():
        opt = torch.optim.SGD(nn.Linear(1, 1).parameters(), lr=1.0)
        return torch.optim.lr_scheduler.StepLR(opt, step_size=1, gamma=0.5)

    ext = TorchLoopScheduler(scheduler(), after_epoch=True)
    ext.native_scheduler.optimizer.step()
    assert ext._step_lr() == 0.5 and ext._step_lr() == 0.25
    fresh = TorchLoopScheduler(scheduler())
    native = fresh.load_native_info(ext.dump_native_info())
    assert native is fresh.native_scheduler and fresh._step_lr() == 0.125
    assert TorchLoopScheduler.get_default_scheduler_dict(task=None)["name"] == "CosineAnnealingLR"


@pytest.mark.parametrize("settings", [
    {"name": "ChainedScheduler", "schedulers": [{"name": "ConstantLR", "factor": 0.5, "total_iters": 2},
                                                {"name": "ExponentialLR", "gamma": 0.9}]},
    {"name": "SequentialLR", "milestones": [2], "schedulers": [{"name": "ConstantLR", "factor": 0.1},
                                                               {"name": "StepLR", "step_size": 1, "gamma": 0.5}]},
], ids=["chained", "sequential"])
def test_a_scheduler_over_schedulers_is_made_from_their_settings_and_resumes(settings):
    from tarvelo_torch.training import TorchLoopScheduler

    def made():
        return TorchSchedulerFactory(settings).make(torch.optim.SGD(nn.Linear(1, 1).parameters(), lr=1.0))

    def torch_own():
        optimizer = torch.optim.SGD(nn.Linear(1, 1).parameters(), lr=1.0)
        inner = [getattr(torch.optim.lr_scheduler, s["name"])(optimizer, **{k: v for k, v in s.items() if k != "name"})
                 for s in settings["schedulers"]]
        rest = {k: v for k, v in settings.items() if k not in ("name", "schedulers")}
        return getattr(torch.optim.lr_scheduler, settings["name"])(schedulers=inner, optimizer=optimizer, **rest)

    ext, reference = TorchLoopScheduler(made()), torch_own()
    rates, expected = [], []
    for _ in range(4):
        for scheduler in (ext.native_scheduler, reference):
            scheduler.optimizer.step()
        rates.append(ext._step_lr())
        reference.step()
        expected.append(reference.optimizer.param_groups[0]["lr"])
    assert rates == pytest.approx(expected) and len(set(expected)) > 2
    # a checkpoint's state takes a fresh one on from where it was
    fresh = TorchLoopScheduler(made())
    fresh.load_native_info(ext.dump_native_info())
    fresh.native_scheduler.optimizer.step()
    reference.optimizer.step()
    reference.step()
    assert fresh._step_lr() == pytest.approx(reference.optimizer.param_groups[0]["lr"])


# ---------------------------------------------------------------- the default loss on a short fine-tune
class ConfusedReference(nn.Module):
    """A weak reference: sure of the nearest class centre, except that it calls class 0 class 1."""

    def __init__(self, centres, margin=6.0):
        super().__init__()
        self.centres, self.margin = centres, margin

    def forward(self, x):
        guess = torch.cdist(x, self.centres).argmin(1)
        guess = torch.where(guess == 0, torch.ones_like(guess), guess)
        return self.margin * nn.functional.one_hot(guess, len(self.centres)).float()


def short_finetune(loss, x, y, seed, steps=60):
    """A fresh student (a candidate far from the reference) trained for a few batches."""
    torch.manual_seed(seed)
    student = nn.Sequential(nn.Linear(8, 16), nn.ReLU(), nn.Linear(16, 4))
    optimizer = torch.optim.Adam(student.parameters(), lr=0.01)
    order = torch.Generator().manual_seed(seed)
    for _ in range(steps):
        batch = torch.randperm(len(y), generator=order)[:32]
        optimizer.zero_grad()
        out = loss(student, (x[batch], y[batch]), "cpu")
        (out["__loss__"] if isinstance(out, dict) else out).backward()
        optimizer.step()
    with torch.no_grad():
        return 100.0 * (student(x).argmax(1) == y).float().mean().item()


@pytest.mark.parametrize("seed", [0, 1])
def test_default_distillation_from_a_weak_reference_keeps_up_with_cross_entropy(seed):
    from tarvelo_torch.training import ClassificationLoss, TorchKnowledgeDistillation

    generator = torch.Generator().manual_seed(seed)
    centres = torch.randn(4, 8, generator=generator) * 1.5
    y = torch.arange(320) % 4
    x = centres[y] + torch.randn(320, 8, generator=generator)
    reference = types.SimpleNamespace(native_model=ConfusedReference(centres))
    default = TorchKnowledgeDistillation(reference, "cpu")
    plain = short_finetune(ClassificationLoss(), x, y, seed)
    assert plain > 90.0  # the labels alone are learnt in these few batches
    # A heavy pull towards the reference would copy its mistake on a quarter of the samples.
    assert short_finetune(default, x, y, seed) >= plain - 2.0


def test_the_default_accuracy_is_nan_when_a_sample_gives_nan_logits():
    from tarvelo_torch.training import classification_accuracy
    torch.manual_seed(0)
    x, y = torch.randn(12, 3), torch.randint(0, 2, (12,))
    net = nn.Linear(3, 2)
    split = TorchFramework(batch_size=4).create_dl({"train": torch.utils.data.TensorDataset(x, y)}, None)["train"]
    assert 0.0 <= classification_accuracy(net, split)["accuracy"] <= 100.0
    x[9, 1] = float("nan")   # the third batch
    assert np.isnan(classification_accuracy(net, split)["accuracy"])
