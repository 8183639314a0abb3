"""The framework adaptor interface: what the engine may ask of an adaptor, and the torch adaptor as one."""
import inspect

import pytest

from tarvelo.core.kestrix.kestrix import Kestrix, register_quantization_operator
from tarvelo.core.kestrix.primitives.base import Primitive
from tarvelo.framework import Framework
from tarvelo.framework import model as engine_model
from tarvelo.framework import tessel as layer_model
from tarvelo.texceptions import TUserError
from tarvelo_torch import layers
from tarvelo_torch.framework import TorchFramework


class Minimal(Framework):
    """An adaptor with only what every adaptor must have."""

    tessel = None
    mdl_cls = engine_model.Model
    identity_layer_cls = layer_model.IdentityLayer

    def parse_model(self, native_model, config):
        return native_model

    def get_conv_forward_cls(self, layer):
        return layer_model.Convolution2D

    def get_conv_depthwise_cls(self, layer):
        return layer_model.Convolution2D


REQUIRED = {"parse_model", "tessel", "mdl_cls", "identity_layer_cls", "get_conv_forward_cls",
            "get_conv_depthwise_cls"}
OPTIONAL = [
    ("initialize", ({},), "the run set-up of a job"),
    ("create_dl", (None, None), "the data splits of a job"),
    ("get_accuracy", (None, None), "the default evaluation function of a job"),
    ("quantization", ("lsq",), "quantization operators"),
    ("register_quantization_method", (object,), "quantization operators"),
]


def test_the_interface_declares_what_every_adaptor_must_have():
    assert Framework.__abstractmethods__ == REQUIRED
    with pytest.raises(TypeError, match="abstract"):
        Framework()
    for name in [n for n, *_ in OPTIONAL] + ["parse_model", "get_conv_forward_cls"]:
        assert getattr(Framework, name).__doc__, name  # one line saying what it is for
    assert str(inspect.signature(Framework.parse_model)) == "(self, native_model, config)"


@pytest.mark.parametrize("name,args,purpose", OPTIONAL)
def test_a_member_not_provided_says_so(name, args, purpose):
    with pytest.raises(NotImplementedError, match=f"^Minimal.{name} is not provided by this framework adaptor "
                                                  f"\\({purpose}\\)$"):
        getattr(Minimal(), name)(*args)


def test_distillation_loss_not_provided_says_so():
    with pytest.raises(NotImplementedError, match="knowledge_distillation_cls is not provided"):
        Minimal().knowledge_distillation_cls


def test_quantization_registration_with_an_adaptor_without_it_registers_nothing():
    class Quant(Primitive):
        NAME = "quant_without_adaptor"

    with pytest.raises(NotImplementedError, match="register_quantization_method"):
        register_quantization_operator(Minimal())(Quant)
    assert Quant.NAME not in Kestrix.OPERATORS


def test_torch_adaptor_is_a_complete_framework(sequential_cnn):
    framework = TorchFramework()
    assert isinstance(framework, Framework) and not TorchFramework.__abstractmethods__
    assert framework.identity_layer_cls is layers.IdentityLayer
    assert framework.parse_model(sequential_cnn, {}).name == "Reference Model"
    conv = framework.parse_model(sequential_cnn, {}).flat_view()[0]
    assert framework.get_conv_forward_cls(conv) is layers.Convolution2D
    assert isinstance(framework.tessel, layer_model.TESSEL)


@pytest.mark.parametrize("changed,named", [
    ([], None),
    (["parameter 'a'"], "parameter 'a'"),
    (["parameter 'a'", "buffer 'b'"], "parameter 'a' and buffer 'b'"),
    ([f"parameter 'p{i}'" for i in range(7)],
     "parameter 'p0', parameter 'p1', parameter 'p2', parameter 'p3', parameter 'p4' and 2 more"),
])
def test_a_run_stops_naming_the_callers_tensors_its_watch_found_changed(changed, named):
    framework = Minimal()
    assert framework.watch_model(object()) is None and framework.check_caller_model() is None  # nothing to watch
    framework.caller_model_watch = lambda: changed
    if named is None:
        assert framework.check_caller_model() is None
        return
    with pytest.raises(TUserError, match=f"^The run stopped: your model's {named} changed while the run worked on "
                                         "its own copy of it\\. "):
        framework.check_caller_model()
