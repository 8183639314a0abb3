"""What a module's attributes reach of its model through functions and weak references, which
deepcopy hands over as they are: in the engine's copies it reaches the copy's own layers."""
import functools
import weakref

import numpy as np
import pytest
import torch
from torch import nn

from tarvelo_torch import TorchFramework, TorchModel
from tarvelo_torch.copying import ModelCopyError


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
