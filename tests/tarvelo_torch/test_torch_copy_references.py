"""What a module's attributes reach of its model through functions and weak references, which
deepcopy hands over as they are: in the engine's copies it reaches the copy's own layers."""
import ctypes
import functools
import re
import weakref

import numpy as np
import pytest
import torch
from torch import nn

from tarvelo_torch import TorchFramework, TorchModel
from tarvelo_torch import layers as L
from tarvelo_torch.copying import ModelCopyError
from tarvelo_torch.quantization import LSQConv2d, QuantizedConvolution2D


def closure_over(obj):
    return lambda *args: obj


def keyword_default(obj):
    def fn(*, reached=obj):
        return reached
    return fn


def wrapping(obj):
    @functools.wraps(closure_over(obj))
    def outer():
        return None
    return outer


def layer(model):
    return model[0]


def weight(model):
    return model[0].weight


# what the last layer holds, made from the first layer; how to get back to what it reaches; what that is
REFERENCES = {
    "closure": (closure_over, lambda held: held(), layer),
    "partial-over-a-closure": (lambda first: functools.partial(closure_over(first), 0), lambda held: held(), layer),
    "default-argument": (lambda first: (lambda reached=first: reached), lambda held: held(), layer),
    "keyword-default": (keyword_default, lambda held: held(), layer),
    "tuple-in-a-closure": (lambda first: closure_over((first, 1)), lambda held: held()[0], layer),
    "partial-argument-in-a-closure": (lambda first: closure_over(functools.partial(lambda reached: reached, first)),
                                      lambda held: held()(), layer),
    "wrapped-function": (wrapping, lambda held: held.__wrapped__(), layer),
    "weak-reference": (weakref.ref, lambda held: held(), layer),
    "weak-value-dict": (lambda first: weakref.WeakValueDictionary({"first": first}), lambda held: held["first"], layer),
    "weak-method": (lambda first: weakref.WeakMethod(first.forward), lambda held: held().__self__, layer),
    "method-of-its-weight": (lambda first: first.weight.add_, lambda held: held.__self__, weight),
    "closure-over-its-weight": (lambda first: closure_over(first.weight), lambda held: held(), weight),
}


def copies(how, native):
    if how == "run's copy":
        framework = TorchFramework()
        framework.initialize({})
        return framework.parse_copy(native, {}).native_model
    return TorchModel(native).clone().native_model


@pytest.mark.parametrize("how", ["run's copy", "clone"])
@pytest.mark.parametrize("make,reach,reached", REFERENCES.values(), ids=REFERENCES.keys())
def test_a_reference_to_a_layer_reaches_the_copys_layer(how, make, reach, reached):
    torch.manual_seed(0)
    native = nn.Sequential(nn.Linear(4, 4), nn.ReLU(), nn.Linear(4, 2))
    native[2].held = make(native[0])
    copied = copies(how, native)

    assert copied[0] is not native[0]
    assert reach(copied[2].held) is reached(copied)
    assert reach(native[2].held) is reached(native)  # the caller's as it was


SOME_LAYER = None  # set by the test below: what a function of this module reads as a global


def reads_some_layer():
    return SOME_LAYER


@pytest.mark.parametrize("how", ["run's copy", "clone"])
@pytest.mark.parametrize("whose", ["the model's", "another"])
def test_a_function_reading_a_layer_as_a_global_is_refused_when_the_layer_is_the_models(how, whose, monkeypatch):
    # A global name cannot be pointed at the copy: the function would run the caller's layer.
    native = nn.Sequential(nn.Linear(4, 4), nn.ReLU(), nn.Linear(4, 2))
    monkeypatch.setitem(globals(), "SOME_LAYER", native[0] if whose == "the model's" else nn.Linear(4, 4))
    native[2].held = reads_some_layer
    if whose == "another":
        assert copies(how, native)[2].held() is SOME_LAYER
        return
    with pytest.raises(ModelCopyError, match=r"the attribute 'held\.<global SOME_LAYER>' of the module '2'"):
        copies(how, native)


class WeightLocked(nn.Linear):
    def __setattr__(self, name, value):
        if name == "weight" and "weight" in self._parameters:
            raise AttributeError("weight is locked")
        super().__setattr__(name, value)


class Hidden(nn.Sequential):
    """A class attribute every instance hides with one of its own."""
    scale = torch.ones(4)

    def __init__(self, *layers):
        super().__init__(*layers)
        self.scale = torch.ones(4)


class NamedAsASubmodule(nn.Sequential):
    """A submodule does not hide a class attribute: the forward reads the class's."""
    norm = nn.BatchNorm1d(4)

    def __init__(self, *layers):
        super().__init__(*layers)
        self.norm = nn.BatchNorm1d(4)


class Listed(nn.Sequential):
    heads = [nn.Linear(4, 2)]


class ClassActivation(nn.Sequential):
    """A module without state held by the class: nothing a run could change."""
    act = nn.ReLU()


@pytest.mark.parametrize("make,message", [
    (lambda: nn.Sequential(nn.Linear(4, 4), WeightLocked(4, 2)), r"^The model's module '1' \(WeightLocked\) refuses "
     r"to have its parameter 'weight' assigned \(AttributeError: weight is locked\)"),
    (lambda: Listed(nn.Linear(4, 4)), r"^The model's root module \(Listed\) reaches the module 'heads\[0\]' \(Linear\) "
     r"through its class: Listed.heads\[0\] is shared"),
    (lambda: NamedAsASubmodule(nn.Linear(4, 4)), r"reaches the module 'norm' \(BatchNorm1d\) through its class"),
    (lambda: Hidden(nn.Linear(4, 4)), None),
    (lambda: ClassActivation(nn.Linear(4, 4)), None),
], ids=["parameter-assignment-refused", "module-in-a-class-list", "class-module-named-as-a-submodule",
        "class-tensor-hidden", "class-module-without-state"])
def test_what_the_engine_could_not_keep_apart_or_assign_is_refused_on_the_runs_copy(make, message):
    native = make()
    if message is None:
        assert copies("run's copy", native)[0] is not native[0]
        return
    with pytest.raises(ModelCopyError, match=message):
        copies("run's copy", native)


# ---------------------------------------------------------------- views of a weight
# A tensor or array reading the memory of the first layer's weight, as a hook keeps one to write the
# weight outside autograd.
VIEWS = {
    ".data": lambda weight: weight.data,
    ".detach()": lambda weight: weight.detach(),
    "a slice": lambda weight: weight.detach()[:2, 1:],
    ".data.view(-1)": lambda weight: weight.data.view(-1),
    ".numpy()": lambda weight: weight.detach().numpy(),
    "a reversed .numpy() slice": lambda weight: weight.detach().numpy()[::-1, 1:],
}
# Where the last layer holds it, and how to get it back.
HOLDERS = {
    "closure": (closure_over, lambda held: held()),
    "default-argument": (lambda view: (lambda reached=view: reached), lambda held: held()),
    "partial": (lambda view: functools.partial(lambda reached: reached, view), lambda held: held()),
    "attribute": (lambda view: view, lambda held: held),
    "container": (lambda view: {"views": [view]}, lambda held: held["views"][0]),
}


def reads(view, tensor):
    """Whether ``view`` reads the memory of ``tensor``."""
    start = tensor.untyped_storage().data_ptr()
    first = view.__array_interface__["data"][0] if isinstance(view, np.ndarray) else view.data_ptr()
    return start <= first < start + tensor.untyped_storage().nbytes()


@pytest.mark.parametrize("holder", HOLDERS.values(), ids=HOLDERS.keys())
@pytest.mark.parametrize("make_view", VIEWS.values(), ids=VIEWS.keys())
def test_a_view_of_a_weight_is_the_same_view_of_each_copys_own_weight(make_view, holder):
    make, reach = holder
    torch.manual_seed(0)
    native = nn.Sequential(nn.Linear(4, 4), nn.ReLU(), nn.Linear(4, 2))
    view = make_view(native[0].weight)
    native[2].held = make(view)
    framework = TorchFramework()
    framework.initialize({})
    run = framework.parse_copy(native, {})
    base = run.sharing_clone()
    shared_view = reach(base.native_model[2].held)  # a model sharing the weight shares the view too
    owned = base.owned().native_model

    clone = run.clone().native_model
    for model in (run.native_model, clone, owned):
        got = reach(model[2].held)
        assert type(got) is type(view) and got.shape == view.shape
        assert (got.strides == view.strides) if isinstance(view, np.ndarray) else (got.stride() == view.stride())
        assert reads(got, model[0].weight) and not reads(got, native[0].weight)
        assert np.array_equal(np.asarray(got), np.asarray(view))
    assert reads(shared_view, run.native_model[0].weight)
    assert reach(native[2].held) is view  # the caller's as it was
    with torch.no_grad():  # written through the copy's view: the copy's weight, not the caller's
        before = native[0].weight.clone()
        reach(clone[2].held)[...] = 7.0
        assert float(clone[0].weight.max()) == 7.0 and torch.equal(native[0].weight, before)


VIEW_READ_AS_A_GLOBAL = None  # set by the test below: what a function of this module reads


def writes_the_global_view():
    VIEW_READ_AS_A_GLOBAL[...] = 0


@pytest.mark.parametrize("how", ["run's copy", "clone"])
@pytest.mark.parametrize("make_view", [VIEWS[".data"], VIEWS[".numpy()"]], ids=["tensor", "array"])
def test_a_function_reading_a_view_of_a_weight_as_a_global_is_refused(how, make_view, monkeypatch):
    # No copy of the function can read another global: every copy would write the caller's weight.
    native = nn.Sequential(nn.Linear(4, 4), nn.ReLU(), nn.Linear(4, 2))
    monkeypatch.setitem(globals(), "VIEW_READ_AS_A_GLOBAL", make_view(native[0].weight))
    native[2].held = writes_the_global_view
    with pytest.raises(ModelCopyError, match=r"^The model's copy would reach your model: the attribute "
                       r"'held\.<global VIEW_READ_AS_A_GLOBAL>' of the module '2' is a global name of its function's "
                       r"module that holds a view of your model's parameter '0\.weight' .* Hold the view in the "
                       r"function's closure"):
        copies(how, native)


class OwnOptimizer(nn.Sequential):
    """A model holding an optimizer over its own parameters, with some momentum in it."""

    def __init__(self):
        torch.manual_seed(0)
        super().__init__(nn.Linear(4, 4), nn.ReLU(), nn.Linear(4, 2))
        self.opt = torch.optim.SGD(self.parameters(), lr=0.1, momentum=0.9)
        self(torch.randn(3, 4)).sum().backward()
        self.opt.step()


def test_an_optimizer_the_model_holds_steps_each_copys_own_parameters():
    native = OwnOptimizer()
    framework = TorchFramework()
    framework.initialize({})
    run = framework.parse_copy(native, {})
    base = run.sharing_clone()
    aside = run.set_aside()  # the optimizer would keep the parameters a file stands for: kept in memory
    copies = {"run's copy": run.native_model, "clone": run.clone().native_model,
              "owned sharing clone": base.owned().native_model, "set aside": aside().native_model}

    for name, model in copies.items():
        held = [p for group in model.opt.param_groups for p in group["params"]]
        assert [id(p) for p in held] == [id(p) for p in model.parameters()], name
        assert set(map(id, model.opt.state)) == set(map(id, model.parameters())), name  # the momentum too
    assert all(p is q for p, q in zip(native.opt.param_groups[0]["params"], native.parameters()))


# ---------------------------------------------------------------- memory no copy can remake
class Kept:
    """A holder that refuses to be copied: every copy of the model would share it with the caller's."""

    def __init__(self, held):
        self.held = held

    def __deepcopy__(self, memo):
        raise TypeError("a Kept stays where it is")


def hold(name, make):
    def holding(native):
        setattr(native, name, make(native))
    return holding


def forward_hook_default(native):
    native.register_forward_hook(lambda module, args, output, mv=memoryview(native[0].weight.data.numpy()): None)


def tensor_attribute_memoryview(native):
    native.cache = torch.ones(4)
    native.mv = memoryview(native.cache.numpy())


WEIGHT = r"your model's parameter '0\.weight', which the run cannot make again over its copy's own tensor \(it is a"
OVER_THE_MEMORY = {  # how the model holds what reads its memory; the refusal's words
    "memoryview": (hold("mv", lambda m: memoryview(m[0].weight.data.numpy()).cast("B").cast("f")),
                   r"^The model's copy would reach your model: the attribute 'mv' of the root module holds a "
                   rf"memoryview sharing the memory of {WEIGHT} memoryview, not a plain tensor or array\)\. "),
    "memoryview-in-a-hook's-default": (forward_hook_default,
                                       r"the attribute '_forward_hooks\[\d+\]\.__defaults__\[0\]' of the root "
                                       rf"module holds a memoryview sharing the memory of {WEIGHT}"),
    "ctypes-array": (hold("floats", lambda m: (ctypes.c_float * 16).from_buffer(m[0].weight.data.numpy())),
                     r"the attribute 'floats' of the root module holds a c_float_Array_16 sharing the memory of "
                     rf"{WEIGHT}"),
    "uncopyable-holder-of-an-array": (hold("kept", lambda m: Kept(m[0].weight.detach().numpy())),
                                      r"^The model cannot be copied, and a run works on copies of it: the attribute "
                                      r"'kept' of the model's root module \(Kept\) refuses copy\.deepcopy \(TypeError: "
                                      r"a Kept stays where it is\), and it reaches the memory of the model's parameter "
                                      r"'0\.weight', which every copy sharing it would use in place of its own\. Make "
                                      r"it copyable .*, hold a plain view of the tensor"),
    "memoryview-of-a-tensor-attribute": (tensor_attribute_memoryview,
                                         r"the attribute 'mv' of the model's root module \(memoryview\) refuses "
                                         r"copy\.deepcopy \(TypeError: cannot pickle memoryview objects?\), and it "
                                         r"reaches the memory of the model's attribute 'cache'"),
    "memoryview-of-its-own-memory": (hold("mv", lambda m: memoryview(np.ones(3))), None),
}


@pytest.mark.parametrize("how", ["run's copy", "clone"])
@pytest.mark.parametrize("make,message", OVER_THE_MEMORY.values(), ids=OVER_THE_MEMORY.keys())
def test_what_reads_a_tensors_memory_and_cannot_be_remade_is_refused(how, make, message):
    # Shared with the caller's module, a memoryview of a weight had every copy's forwards write the caller's.
    torch.manual_seed(0)
    native = nn.Sequential(nn.Linear(4, 4), nn.ReLU(), nn.Linear(4, 2))
    make(native)
    if message is None:  # memory of no tensor of the model: shared, as what deepcopy refuses is
        assert copies(how, native).mv is native.mv
        return
    with pytest.raises(ModelCopyError, match=message) as refused:
        copies(how, native)
    assert "\n" not in str(refused.value)


# ---------------------------------------------------------------- tensors over one another's memory
class Overlapping(nn.Module):
    """Tensors reading one another's memory as models hold them: a buffer viewing a weight, a second Parameter
    over a layer's weight, two parameters cut from one flat tensor."""

    def __init__(self):
        torch.manual_seed(0)
        super().__init__()
        self.conv = nn.Conv2d(1, 4, 3)
        self.fc = nn.Linear(4, 2)
        self.register_buffer("w_flat", self.conv.weight.data.view(-1))
        self.fc_shadow = nn.Parameter(self.fc.weight.data)
        flat = torch.randn(10)
        self.a, self.b = nn.Parameter(flat[:6].view(2, 3)), nn.Parameter(flat[6:])


OVERLAPS = {"buffer-over-a-weight": ("w_flat", "conv.weight"), "second-parameter": ("fc_shadow", "fc.weight"),
            "parameters-of-one-flat-tensor": ("a", "b")}


def storage(tensor):
    return tensor.untyped_storage().data_ptr()


def test_tensors_over_one_memory_share_it_in_each_copy():
    native = Overlapping()
    before = {name: t.detach().clone() for name, t in native.state_dict().items()}
    framework = TorchFramework()
    framework.initialize({})
    run = framework.parse_copy(native, {})
    base = run.sharing_clone()
    shared = base.native_model  # a copy sharing the weights shares the tensors over them too
    assert all(storage(shared.get_submodule("").get_buffer(one) if one == "w_flat" else shared.get_parameter(one)) ==
               storage(run.native_model.get_parameter(other)) for one, other in OVERLAPS.values())
    copies = {"run's copy": run.native_model, "clone": run.clone().native_model,
              "owned sharing clone": base.owned().native_model, "set aside": run.set_aside()().native_model}

    def tensor(model, name):
        return model.get_buffer(name) if name == "w_flat" else model.get_parameter(name)

    for copied, model in copies.items():
        for overlap, (one, other) in OVERLAPS.items():
            mine, theirs = tensor(model, one), tensor(model, other)
            assert storage(mine) == storage(theirs), (copied, overlap)
            assert storage(mine) not in {storage(tensor(m, one)) for m in (native, *copies.values()) if m is not model}
            assert torch.equal(mine, tensor(native, one)) and torch.equal(theirs, tensor(native, other))
    with torch.no_grad():  # one memory: what is written through one is read through the other
        copies["clone"].w_flat[0] = 7.0
        copies["owned sharing clone"].fc_shadow[0, 0] = 7.0
    assert float(copies["clone"].conv.weight[0, 0, 0, 0]) == float(copies["owned sharing clone"].fc.weight[0, 0]) == 7
    assert native.state_dict().keys() == before.keys()
    assert all(torch.equal(native.state_dict()[name], value) for name, value in before.items())


# ---------------------------------------------------------------- views of a replaced layer's tensors
def clamp_through(view):
    """A forward pre-hook keeping a weight within 0.05 through ``view`` of it, as a weight constraint is
    written: the hook reads its tensor from its closure, not from the module it is given."""
    def clamp(module, args):
        if isinstance(view, np.ndarray):
            np.clip(view, -0.05, 0.05, out=view)
        else:
            view.clamp_(-0.05, 0.05)
    return clamp


def clamp_first(view, module, args):
    view.clamp_(-0.05, 0.05)


HELD_VIEWS = {
    ".data": lambda weight: clamp_through(weight.data),
    ".numpy()": lambda weight: clamp_through(weight.detach().numpy()),
    "as_strided": lambda weight: clamp_through(weight.data.as_strided((weight.numel(),), (1,))),
    ".mT in a partial": lambda weight: functools.partial(clamp_first, weight.data.mT),
}


def hooked_cnn(make_view):
    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(),
                           nn.Conv2d(8, 4, 3, padding=1))
    native[2].register_forward_pre_hook(make_view(native[2].weight))
    native.register_buffer("w4", native[4].weight.data.view(-1))  # a buffer over the next layer's weight
    return native


def decomposed(model, layer):
    conv = layer.native_layer
    first = L.Convolution2D.build(in_channels=conv.in_channels, out_channels=2, kernel_size=1, stride=1, padding=0,
                                  dilation=1, groups=1, use_bias=False)
    second = L.Convolution2D.build(in_channels=2, out_channels=conv.out_channels, kernel_size=3, stride=1, padding=1,
                                   dilation=1, groups=1, use_bias=True)
    model.replace_layer(layer, [first, second], Op("tucker"))


def quantized(model, layer):
    model.replace_layer(layer, [QuantizedConvolution2D(LSQConv2d.from_conv(layer.native_layer))], Op("lsq"))


def pruned(model, layer):
    with model.graph_surgeon_session(torch.randn(1, 3, 8, 8)):
        assert model.get_graph_surgeon().prune_channels(layer, [0, 1, 2, 3]) == 0
    model.replace_layer(layer, [layer], Op("l1cprune"))  # as the operation records it


def rescaled(model, layer):
    layer.weights = layer.weights * 2.0  # through the layer's setter, as a batch-norm fusion writes a weight
    model.replace_layer(layer, [layer], Op("abscale"))


class Op:
    def __init__(self, name):
        self.name, self.params = name, {}


@pytest.mark.parametrize("make_view", HELD_VIEWS.values(), ids=HELD_VIEWS.keys())
@pytest.mark.parametrize("change,verb", [(decomposed, "replaced"), (pruned, "pruned"), (rescaled, "rewrote"),
                                         (quantized, None)], ids=["decomposed", "pruned", "rescaled", "quantized"])
def test_a_view_of_a_replaced_layers_weight_follows_it_or_is_named(make_view, change, verb):
    model = TorchModel(hooked_cnn(make_view)).clone()
    native = model.native_model
    conv2, conv4 = (next(l for l in model.flat_view() if l.native_layer is native[i]) for i in (2, 4))
    change(model, conv2)
    if change is not pruned:  # the prune of conv2 cuts conv4's input channels
        change(model, conv4)
    with torch.no_grad():
        for p in native.parameters():
            p.mul_(10.0)
        native(torch.randn(2, 3, 8, 8))
    notes = model.handover_notes()
    if verb is None:  # a quantized layer keeps its weight: the views follow it
        assert notes == []
        assert float(native[2].weight.abs().max()) == pytest.approx(0.05)
        assert storage(native.w4) == storage(native[4].weight)
        return
    hook, buffer = notes
    assert re.match(r"The forward pre-hook '.*' of the module '2' holds an? (Tensor|ndarray) \(at .*\) over the "
                    rf"memory of the parameter '2\.weight', of the layer '2' that the run {verb} \(", hook), hook
    assert buffer.startswith(f"The buffer 'w4' (Tensor) reads the memory of the parameter '4.weight', of the layer "
                             f"'4' that the run {verb} (")
    assert "module.weight in a hook" in hook and "\n" not in hook + buffer
    assert model.clone().handover_notes() == notes  # a copy of the model says the same


def test_an_array_over_a_pruned_buffer_is_named():
    # buffer.numpy() holds the buffer itself, no view of its storage that torch would count
    torch.manual_seed(0)
    native = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8), nn.ReLU(), nn.Conv2d(8, 4, 3, padding=1))
    native.stats = native[1].running_mean.numpy()
    model = TorchModel(native).clone()
    pruned(model, model.flat_view()[0])
    (note,) = model.handover_notes()
    assert note.startswith("The attribute 'stats' of the model's root module (ndarray) reads the memory of the buffer "
                           "'1.running_mean', of the layer '1' that the run pruned (its 'running_mean' is now of shape "
                           "(4,), not (8,))")
