"""The engine's model file: written as plain data, rebuilt by replaying the recorded operations on
a freshly parsed reference; foreign, altered and unsafe files are refused. Also the runtime
description directory."""

import copy
import json
import os
import pickle
import struct
import subprocess
import sys
import types

import numpy as np
import pytest

torch = pytest.importorskip("torch")
from torch import nn  # noqa: E402

from tarvelo.core.kestrix.kestrix import Kestrix  # noqa: E402
from tarvelo.core.kestrix.primitives.base import Primitive, register  # noqa: E402
from fake_operators import ToIdentity  # noqa: E402
from shared_helpers import HOLE, nested_list  # noqa: E402
from shared_helpers import crafted_model_file as _crafted, with_checksum as _with_checksum  # noqa: E402
from grouped_models import ThreeInputs, grouped_cnn  # noqa: E402
from tarvelo.framework.export import ModelFileError  # noqa: E402
from tarvelo.framework.tessel import QuantizationStub  # noqa: E402
from tarvelo_torch import TorchFramework  # noqa: E402

INPUTS = torch.randn(3, 3, 8, 8, generator=torch.Generator().manual_seed(2))


class SplitConv(Primitive):
    """Splits a convolution into a block of two (a k x k conv to `rank` channels, then a pointwise
    conv), as a decomposition does; records the params it was built with."""

    NAME = "split_test"
    built_with = []
    dry_run_differs = False  # a dry run that gives one layer instead of two

    def __init__(self, framework, rank, mask=None, dryrun=False):
        super().__init__(framework, dryrun)
        self.rank, self.mask = rank, mask
        SplitConv.built_with.append({"rank": rank, "mask": mask, "dryrun": dryrun})

    def _transform_layer(self, layer):
        conv = self.framework.get_conv_forward_cls(layer)
        if self.dryrun and self.dry_run_differs:
            return conv.build(in_channels=layer.in_channels, out_channels=layer.out_channels,
                              kernel_size=layer.kernel_size, stride=layer.stride, padding=layer.padding,
                              dilation=layer.dilation, use_bias=True)
        first = conv.build(in_channels=layer.in_channels, out_channels=int(self.rank), kernel_size=layer.kernel_size,
                           stride=layer.stride, padding=layer.padding, dilation=layer.dilation, use_bias=False)
        second = conv.build(in_channels=int(self.rank), out_channels=layer.out_channels, kernel_size=1, stride=1,
                            padding=0, dilation=1, use_bias=True)
        return [first, second]


@pytest.fixture
def operators():
    saved = dict(Kestrix.OPERATORS)
    SplitConv.built_with.clear()
    register(ToIdentity)
    register(SplitConv)
    yield
    Kestrix.OPERATORS.clear()
    Kestrix.OPERATORS.update(saved)


@pytest.fixture
def framework():
    return TorchFramework()


def apply(framework, model, name, layer, params):
    """What the executor does with one operation."""
    kestrix = Kestrix(framework)
    operation = kestrix.make_operator(name, layer, params)
    model.replace_layer(layer, kestrix.execute(operation, model=model), operation)


def perturb(model):
    """Stands in for fine-tuning: every weight changes after the operations."""
    with torch.no_grad():
        for tensor in model.native_model.state_dict().values():
            if tensor.is_floating_point():
                tensor.add_(torch.randn_like(tensor) * 0.1)


def fresh_reference(framework, make_net):
    return framework.parse_model(make_net(), {})


def outputs(model):
    with torch.no_grad():
        return model.native_model.eval()(INPUTS)


@pytest.fixture
def optimized(framework, operators, sequential_cnn):
    """The sequential CNN with its pointwise conv removed and its strided conv split into a block
    (numpy params, as computed ranks are), then fine-tuned; and a maker of fresh references."""
    pristine = copy.deepcopy(sequential_cnn)
    model = framework.parse_model(sequential_cnn, {})
    pointwise, strided = model.flat_view()[1:3]
    apply(framework, model, "to_identity_test", pointwise, {"dryrun": False})
    apply(framework, model, "split_test", strided, {"rank": np.int64(5), "mask": np.arange(4, dtype=np.int16)})
    perturb(model)
    return model, lambda: copy.deepcopy(pristine)


def test_model_file_rebuilds_the_optimized_model(framework, optimized, tmp_path):
    model, make_net = optimized
    path = tmp_path / "deep" / "dir" / "opt_model.pkl"

    assert model.save_as("pkl", path=str(path)) == 0

    reference = fresh_reference(framework, make_net)
    before = [type(layer).__name__ for layer in reference.flat_view()]
    loaded = reference.load_from_pkl(str(path), Kestrix(framework))

    assert loaded is not reference and [type(layer).__name__ for layer in reference.flat_view()] == before
    assert [type(layer).__name__ for layer in loaded.flat_view()] == [
        "Convolution2D", "IdentityLayer", "Convolution2D", "Convolution2D", "Linear"]
    assert torch.allclose(outputs(loaded), outputs(model), atol=1e-6)
    assert [record[:2] for record in loaded._changelog] == [("to_identity_test", "2"), ("split_test", "4")]
    # Params come back as the values they were: plain numbers and arrays of the same type. The
    # replay builds layers as a dry run does (the file's weights replace their values), yet the
    # rebuilt model records the params as stored.
    replayed = SplitConv.built_with[-1]
    assert replayed["rank"] == 5 and type(replayed["rank"]) is int and replayed["dryrun"] is True
    assert replayed["mask"].dtype == np.int16 and replayed["mask"].tolist() == [0, 1, 2, 3]
    assert loaded._changelog[0][2] == {"dryrun": False} and "dryrun" not in loaded._changelog[1][2]
    assert not [name for name in os.listdir(path.parent) if name != "opt_model.pkl"]


def test_an_operator_whose_dry_run_builds_other_layers_is_replayed_in_full(framework, optimized, tmp_path,
                                                                          monkeypatch):
    model, make_net = optimized
    model.save_as("pkl", path=str(tmp_path / "m.pkl"))
    monkeypatch.setattr(SplitConv, "dry_run_differs", True)
    SplitConv.built_with.clear()

    loaded = fresh_reference(framework, make_net).load_from_pkl(str(tmp_path / "m.pkl"), Kestrix(framework))

    assert [built["dryrun"] for built in SplitConv.built_with] == [True, False]
    assert torch.allclose(outputs(loaded), outputs(model), atol=1e-6)


def test_an_unchanged_model_round_trips_with_its_name(framework, sequential_cnn, tmp_path):
    pristine = copy.deepcopy(sequential_cnn)
    model = framework.parse_model(sequential_cnn, {"model_name": "mine"})
    perturb(model)
    model.save_as("pkl", path=str(tmp_path / "m.pkl"))

    loaded = framework.parse_model(pristine, {}).load_from_pkl(str(tmp_path / "m.pkl"), Kestrix(framework))

    assert loaded.name == "mine" and torch.equal(outputs(loaded), outputs(model))


class Sentinel:
    """Unpickling this creates a file: the proof that a stream ran code."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def _altered(data):
    body = bytearray(data)
    body[-40] ^= 0xFF
    return bytes(body)


@pytest.mark.parametrize("make_file, message", [
    (lambda good, sentinel: pickle.dumps(Sentinel(sentinel)), "not a model file written by this engine"),
    (lambda good, sentinel: _with_checksum(pickle.dumps(Sentinel(sentinel))), "names 'io.open'"),
    (lambda good, sentinel: _with_checksum(pickle.dumps({"kind": "model", "x": np.zeros(2)})), "names 'numpy"),
    (lambda good, sentinel: _altered(good), "altered or damaged"),
    (lambda good, sentinel: good[:20], "altered or damaged|truncated"),
    (lambda good, sentinel: _with_checksum(pickle.dumps([1, 2])), "does not hold a model"),
    (lambda good, sentinel: _with_checksum(pickle.dumps([1, 2])[:-3]), "cannot be read"),
    (lambda good, sentinel: _with_checksum(pickle.dumps({"kind": "model", "name": "x"})), "lacks its"),
], ids=["foreign-pickle", "code-behind-checksum", "numpy-global", "altered", "truncated", "no-model", "broken-stream",
     "incomplete"])
def test_foreign_altered_and_unsafe_files_are_refused(framework, optimized, tmp_path, make_file, message):
    model, make_net = optimized
    good = tmp_path / "good.pkl"
    model.save_as("pkl", path=str(good))
    sentinel = tmp_path / "code-ran"
    bad = tmp_path / "bad.pkl"
    bad.write_bytes(make_file(good.read_bytes(), str(sentinel)))
    reference = fresh_reference(framework, make_net)

    with pytest.raises(ModelFileError, match=message):
        reference.load_from_pkl(str(bad), Kestrix(framework))
    assert not sentinel.exists()


def test_replay_needs_the_operators_and_the_same_reference(framework, optimized, tmp_path, tiny_resnet):
    model, make_net = optimized
    path = str(tmp_path / "m.pkl")
    model.save_as("pkl", path=path)

    with pytest.raises(ModelFileError, match="layer '2', which the reference model does not have"):
        framework.parse_model(tiny_resnet, {}).load_from_pkl(path, Kestrix(framework))
    with pytest.raises(ValueError, match="freshly parsed reference model, but model 'Reference Model' already holds 2"):
        model.load_from_pkl(path, Kestrix(framework))
    del Kestrix.OPERATORS["split_test"]
    with pytest.raises(ModelFileError, match="needs the operator 'split_test', which is not registered"):
        fresh_reference(framework, make_net).load_from_pkl(path, Kestrix(framework))
    with pytest.raises(FileNotFoundError):
        fresh_reference(framework, make_net).load_from_pkl(str(tmp_path / "missing.pkl"), Kestrix(framework))


ENGINE = ("expected the operation engine that replays the file's operations, tarvelo.core.kestrix.Kestrix(framework) "
          "with the model's adaptor")
A_PATH = "expected the path (a text or an os.PathLike) of a model file that save_as(\"pkl\", path=...) wrote"


# A wrong argument was blamed on the file ("model file '...' does not fit model 'Reference Model': 'NoneType'
# object has no attribute 'OPERATORS'"). It is named before the file is read: a missing file says nothing.
@pytest.mark.parametrize("path,kestrix,message", [
    ("m.pkl", lambda framework: None, "'kestrix' is None: " + ENGINE),
    ("m.pkl", lambda framework: framework, "'kestrix' is a TorchFramework: " + ENGINE),
    ("m.pkl", lambda framework: Kestrix, "'kestrix' is the class Kestrix: " + ENGINE),
    ("missing.pkl", lambda framework: None, "'kestrix' is None: " + ENGINE),
    (None, Kestrix, "'path' is None: " + A_PATH),
    (3, Kestrix, "'path' is an int: " + A_PATH),
], ids=["none", "the-adaptor", "the-class", "none-with-a-missing-file", "no-path", "a-descriptor-number"])
def test_a_wrong_argument_is_named_before_the_file_is_read(framework, optimized, tmp_path, path, kestrix, message):
    model, make_net = optimized
    model.save_as("pkl", path=str(tmp_path / "m.pkl"))
    reference = fresh_reference(framework, make_net)

    with pytest.raises(TypeError) as refused:
        reference.load_from_pkl(str(tmp_path / path) if isinstance(path, str) else path, kestrix(framework))
    assert str(refused.value) == "load_from_pkl() argument " + message


def _with_payload(good, change):
    """The file `good` with its payload changed by `change` and a checksum that fits again."""
    body = good.split(b"\n", 2)[2]
    payload = pickle.loads(body)
    change(payload)
    return _with_checksum(pickle.dumps(payload))


@pytest.mark.parametrize("change, message", [
    (lambda p: p.update(inputs=[[3, 8, 8]]), "expected the entries"),
    (lambda p: p["inputs"]["inputs"][0].__setitem__(1, "Tensor"), "unknown element type 'Tensor'"),
    (lambda p: p["inputs"]["inputs"][0].__setitem__(0, [1 << 14, 1 << 14]), "larger than any model input"),
    (lambda p: p["inputs"].update(keys=["image", "meta"]), "do not name each input once"),
    # Element types the image cannot take: the replay would trace the model on them (a record without the
    # sample, as files written before it hold; a sample of another type than its record is malformed).
    (lambda p: p["inputs"]["inputs"].__setitem__(0, [[3, 8, 8], "int64"]), r"\(int64 \[3, 8, 8\]\) do not run through"),
    (lambda p: p["inputs"]["inputs"].__setitem__(0, [[3, 8, 8], "complex64"]), "complex64 .* do not run through"),
    (lambda p: p["inputs"]["inputs"][0].__setitem__(1, "int64"), "the recorded sample .* is no int64 array"),
], ids=["not-a-record", "dtype", "huge", "keys", "integer-image", "complex-image", "sample-of-another-type"])
def test_a_malformed_record_of_the_pruned_inputs_is_a_model_file_error(framework, sequential_cnn, tmp_path,
                                                                       change, message):
    pristine = copy.deepcopy(sequential_cnn)
    model = framework.parse_model(sequential_cnn, {})
    with model.graph_surgeon_session(INPUTS[:1]):  # the prune records the form of its inputs
        apply(framework, model, "l1cprune", model.flat_view()[0], {"ratio": 0.5, "dryrun": False})
    good = tmp_path / "good.pkl"
    model.save_as("pkl", path=str(good))
    bad = tmp_path / "bad.pkl"
    bad.write_bytes(_with_payload(good.read_bytes(), change))

    with pytest.raises(ModelFileError, match=rf"model file '.*bad\.pkl' cannot be loaded: .*{message}"):
        framework.parse_model(copy.deepcopy(pristine), {}).load_from_pkl(str(bad), Kestrix(framework))
    loaded = framework.parse_model(pristine, {}).load_from_pkl(str(good), Kestrix(framework))
    assert loaded.flat_view()[0].native_layer.out_channels == 4


def _modes(modes):
    return lambda p: p.update(modes=modes)


_MALFORMED = r"has malformed module modes"
_UNKNOWN = r"has a module mode for '{}', which model '.*' does not have"


@pytest.mark.parametrize("change, message", [
    (_modes(["1"]), _MALFORMED),
    (_modes({"": True, "1": "eval"}), _MALFORMED),
    (_modes({"": True, 1: False}), _MALFORMED),
    (lambda p: p.update(training="yes"), "has a malformed mode: its 'training' entry is no flag"),
    # Without the root's mode every module not named would take training mode.
    (_modes({"1": False}), _MALFORMED + r": the model's own \(path ''\) is missing"),
    (_modes({}), _MALFORMED + r": the model's own \(path ''\) is missing"),
    (_modes({"": False, "zzz": True}), _UNKNOWN.format("zzz")),
    (_modes({"": False, "0.weight": True}), _UNKNOWN.format(r"0\.weight")),
    (_modes({"": True, **{f"made.up.{i}": False for i in range(300_000)}}), _UNKNOWN.format(r"made\.up\.0")),
    (_modes({"": True, "1": False, "x" * 10_000_000: True}), _UNKNOWN.format(r"x{80}\.\.\. \(10000000 characters\)")),
], ids=["a-list", "not-a-flag", "not-a-path", "root-flag-not-a-flag", "no-root", "empty", "unknown-path",
        "a-parameter", "many-made-up-paths", "huge-path"])
def test_crafted_module_modes_are_a_model_file_error(framework, sequential_cnn, tmp_path, change, message):
    pristine = copy.deepcopy(sequential_cnn)
    sequential_cnn.train()[1].eval()
    good = tmp_path / "good.pkl"
    framework.parse_model(sequential_cnn, {}).save_as("pkl", path=str(good))
    bad = tmp_path / "bad.pkl"
    bad.write_bytes(_with_payload(good.read_bytes(), change))

    with pytest.raises(ModelFileError, match=rf"model file '.*bad\.pkl' {message}") as refused:
        framework.parse_model(copy.deepcopy(pristine), {}).load_from_pkl(str(bad), Kestrix(framework))
    assert len(str(refused.value)) < 500
    loaded = framework.parse_model(pristine.eval(), {}).load_from_pkl(str(good), Kestrix(framework))
    assert [m.training for m in loaded.native_model.modules()] == [m.training for m in sequential_cnn.modules()]


def test_a_model_without_a_replayable_history_is_not_written(framework, operators, sequential_cnn, tmp_path):
    model = framework.parse_model(sequential_cnn, {})
    pointwise = model.flat_view()[1]
    apply(framework, model, "split_test", pointwise, {"rank": 2, "mask": print})
    with pytest.raises(TypeError, match=r"parameter of operation 'split_test' on '2'\['mask'\] is a "
                                        "builtin_function_or_method"):
        model.save_as("pkl", path=str(tmp_path / "a.pkl"))

    model = framework.parse_model(sequential_cnn, {})
    apply(framework, model, "split_test", model.flat_view()[1], {"rank": 2, "mask": np.array(["a", "b"])})
    with pytest.raises(TypeError, match="arrays of element type <U1 cannot be stored"):
        model.save_as("pkl", path=str(tmp_path / "b.pkl"))

    model = framework.parse_model(sequential_cnn, {})
    model.replace_layer(model.flat_view()[0], [framework.identity_layer_cls.build()], None)
    with pytest.raises(TypeError, match="replaced without a named operation"):
        model.save_as("pkl", path=str(tmp_path / "b.pkl"))
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- runtime description


class FakeStub(QuantizationStub):
    weights_nbits = 4
    activations_nbits = 8

    def prepare_for_export(self):
        self._layer.meta["prepared"] = True

    def zorv_format(self):
        return {"quant_type": "lsq", "bits": np.int64(self.weights_nbits), "scale": np.array([0.5, 0.25])}


def test_runtime_description_lists_layers_weights_and_quantization(framework, sequential_cnn, tmp_path):
    model = framework.parse_model(sequential_cnn, {})
    quantized = model.flat_view()[1]
    quantized.stub = FakeStub(quantized, name="lsq")
    quantized.__quantized__ = types.MethodType(lambda layer: layer.stub, quantized)
    target = tmp_path / "out" / "opt_model"

    model.save_as("zorv", path=str(target), dataloader=object(), dynamic_input="bchw",
                  prepare_quantization=True, encrypt_files=True)

    document = json.loads((target / "model.json").read_text())
    assert document["encrypted"] is False and document["dynamic_input"] == "bchw"
    layers = {entry["name"]: entry for entry in document["layers"]}
    assert list(layers) == ["0", "2", "4", "8"]
    assert layers["0"]["description"]["out_channels"] == 8 and layers["0"]["quantization"] is None
    assert layers["2"]["quantization"] == {"quant_type": "lsq", "bits": 4, "scale": [0.5, 0.25]}
    assert layers["8"]["description"] is None  # Linear has no runtime description
    # Export preparation ran on a copy: the caller's model is as it was.
    assert "prepared" not in quantized.meta
    with np.load(target / "weights.npz", allow_pickle=False) as weights:
        state = sequential_cnn.state_dict()
        assert sorted(weights.files) == sorted(state)
        assert all(np.array_equal(weights[k], state[k].numpy()) for k in state)


def test_real_pruning_and_decompositions_replay_on_a_residual_network(framework, tiny_resnet, tmp_path):
    pristine = copy.deepcopy(tiny_resnet)
    model = framework.parse_model(tiny_resnet, {})
    convs = [layer for layer in model.flat_view() if type(layer).__name__ == "Convolution2D"
             and layer.groups == 1 and layer.kernel_size == (3, 3)]
    # Pruning shrinks the block's convolutions, batch norms, the coupled downsample and the Linear.
    apply(framework, model, "l2cprune", convs[2], {"ratio": 0.25, "dryrun": False})
    perturb(model)  # fine-tuning: the replay will see other norms, but prunes as many channels
    apply(framework, model, "tucker", convs[1], {"rank": (4, 6), "init_method": "svd", "dryrun": False})
    apply(framework, model, "cp", convs[2], {"rank": 3, "init_method": "svd", "dryrun": False})
    apply(framework, model, "svd", model.flat_view()[-1], {"rank": 3, "dryrun": False})
    perturb(model)
    model.save_as("pkl", path=str(tmp_path / "opt_model.pkl"))

    loaded = framework.parse_model(pristine, {}).load_from_pkl(str(tmp_path / "opt_model.pkl"), Kestrix(framework))

    kinds = [type(layer).__name__ for layer in loaded.flat_view()]
    assert kinds == [type(layer).__name__ for layer in model.flat_view()] and len(kinds) > len(convs) + 4
    assert loaded.flat_view()[-3].native_layer.in_features == 12  # the SVD block over the pruned features
    assert torch.allclose(outputs(loaded), outputs(model), atol=1e-5)


# ---------------------------------------------------------------- what a prune chose


_IMAGE, _TABLE, _CAT = torch.randn(3, 1, 8, 8), torch.randn(3, 4), torch.randint(0, 5, (3, 2))
PRUNED_FORMS = {
    "tensor": (lambda seed: grouped_cnn(seed, in_channels=3), torch.randn(3, 3, 8, 8)),
    "tuple": (ThreeInputs, (_IMAGE, _TABLE, _CAT)),
    "dict": (ThreeInputs, {"image": _IMAGE, "table": _TABLE, "cat": _CAT}),
}


def run_of(framework, inputs, native, operator="l2cprune"):
    """Each convolution pruned by a quarter of its channels (of least L2 norm by default), where the
    surgeon accepts it, then fine-tuned."""
    model = framework.parse_model(native, {})
    one_sample = {k: v[:1] for k, v in inputs.items()} if isinstance(inputs, dict) else (
        tuple(t[:1] for t in inputs) if isinstance(inputs, tuple) else inputs[:1])
    kestrix = Kestrix(framework)
    with model.graph_surgeon_session(one_sample):
        for layer in model.flat_view():
            if isinstance(layer.native_layer, nn.Conv2d):
                operation = kestrix.make_operator(operator, layer, {"ratio": 0.25, "dryrun": False})
                new_layers = kestrix.execute(operation, model=model)
                if new_layers is not None:
                    model.replace_layer(layer, new_layers, operation)
    perturb(model)
    return model


def eval_outputs(model, inputs):
    from tarvelo_torch.inputs import call_model
    with torch.no_grad():
        return call_model(model.native_model.eval(), inputs)


@pytest.mark.parametrize("form, operator", [("tensor", "l2cprune"), ("tuple", "l2cprune"), ("dict", "l2cprune"),
                                            ("tensor", "rcprune")])
def test_a_pruned_model_reloads_into_a_fresh_module_of_any_weights(framework, tmp_path, form, operator):
    make, inputs = PRUNED_FORMS[form]
    model = run_of(framework, inputs, make(100), operator)
    # the stem and the depthwise layer: the prunes of the pointwise layer and of the 4-group one are refused,
    # they would break the 4-group layer's groups
    assert len(model._changelog) == 2
    path = str(tmp_path / "opt_model.pkl")
    model.save_as("pkl", path=path)

    for seed in range(10):  # the fresh module's own weights decide nothing
        loaded = framework.parse_model(make(seed), {}).load_from_pkl(path, Kestrix(framework))
        assert torch.equal(eval_outputs(loaded, inputs), eval_outputs(model, inputs)), seed
    # The reload records the same choices, so that it is written and read back alike.
    assert loaded._changelog == model._changelog
    loaded.save_as("pkl", path=str(tmp_path / "again.pkl"))
    again = framework.parse_model(make(3), {}).load_from_pkl(str(tmp_path / "again.pkl"), Kestrix(framework))
    assert torch.equal(eval_outputs(again, inputs), eval_outputs(model, inputs))


def _without_choices(payload):
    payload.pop("choices")


def test_a_file_without_recorded_choices_replays_by_the_weights_as_before(framework, tmp_path):
    make, inputs = PRUNED_FORMS["tensor"]
    model = run_of(framework, inputs, make(100))
    model.save_as("pkl", path=str(tmp_path / "new.pkl"))
    old = tmp_path / "old.pkl"
    old.write_bytes(_with_payload((tmp_path / "new.pkl").read_bytes(), _without_choices))

    # On the weights the run pruned, the operators choose what they chose then.
    loaded = framework.parse_model(make(100), {}).load_from_pkl(str(old), Kestrix(framework))
    assert torch.equal(eval_outputs(loaded, inputs), eval_outputs(model, inputs))


def _choice(n, value):
    return lambda p: p["choices"].__setitem__(n, value)


@pytest.mark.parametrize("change, message", [
    (lambda p: p.update(choices={"0": None}), "malformed record of what its operations chose"),
    (lambda p: p["choices"].pop(), "malformed record of what its operations chose"),
    (_choice(0, [1, 2]), "malformed record of what its operations chose"),
    (_choice(0, {1: [1, 2]}), "malformed record of what its operations chose"),
    (_choice(0, {"idxs": [1, -2]}), r"change 1 \('l2cprune' on '0'\) cannot be replayed: .*distinct channel indices"),
    (_choice(0, {"idxs": [1, 1]}), r"change 1 .* cannot be replayed: .*distinct channel indices"),
    (_choice(0, {"idxs": [True]}), r"change 1 .* cannot be replayed: .*distinct channel indices"),
    (_choice(0, {"idxs": "0123"}), r"change 1 .* cannot be replayed: idxs must be a list"),
    (_choice(0, {"idxs": [1 << 70]}), "operator 'l2cprune' refused the layer '0'"),
    (_choice(0, {"idxs": list(range(16))}), "operator 'l2cprune' refused the layer '0'"),
    (_choice(0, {"idxs": 3.5}), r"change 1 .* cannot be replayed: idxs must be a list"),
], ids=["not-a-list", "short", "not-a-dict", "key", "negative", "repeated", "boolean", "text", "beyond", "every",
        "number"])
def test_a_crafted_record_of_choices_is_a_model_file_error(framework, tmp_path, change, message):
    make, inputs = PRUNED_FORMS["tensor"]
    good = tmp_path / "good.pkl"
    run_of(framework, inputs, make(100)).save_as("pkl", path=str(good))
    bad = tmp_path / "bad.pkl"
    bad.write_bytes(_with_payload(good.read_bytes(), change))

    with pytest.raises(ModelFileError, match=rf"model file '.*bad\.pkl'.*{message}"):
        framework.parse_model(make(0), {}).load_from_pkl(str(bad), Kestrix(framework))


# ---------------------------------------------------------------- a crafted file is read within bounds
# The checksum is an unkeyed SHA-256: anyone can edit a file's plain data and make it fit again.


_SLOT = struct.pack("<I", 100_000)  # a memo slot above the payload's own


def _doubled(times):
    """x = [x, x], `times` over: a few hundred bytes that stand for 2**times lists."""
    return b"]" + (b"r" + _SLOT + b"0" + b"](" + (b"j" + _SLOT) * 2 + b"e") * times


def _holding_itself():
    return b"]r" + _SLOT + b"j" + _SLOT + b"a"


def _in_inputs(p):
    p["inputs"]["inputs"][0][0] = HOLE


def _in_choice(p):
    p["choices"][0]["idxs"] = HOLE


def _in_params(p):
    name, path, params = p["changelog"][1]
    p["changelog"][1] = (name, path, dict(params, rank=HOLE))


def _many_channels(p):
    p["choices"][0]["idxs"] = list(range(3_000_000))


def _link_to(target):
    def make(path, good):
        os.symlink(target, path)
    return make


def _fifo(path, good):
    os.mkfifo(path)


def _sparse(path, good):
    with open(path, "wb") as f:
        f.truncate(1 << 40)


def _write(change, hole=b""):
    def make(path, good):
        with open(path, "wb") as f:
            f.write(_crafted(good, change, hole))
    return make


HOSTILE = {
    "deep-inputs": (_write(_in_inputs, nested_list(100_000)), "nested more than 32 levels"),
    "deep-choice": (_write(_in_choice, nested_list(100_000)), "nested more than 32 levels"),
    "deep-params": (_write(_in_params, nested_list(100_000)), "nested more than 32 levels"),
    "recursion-deep": (_write(_in_inputs, nested_list(5_000)), "nested more than 32 levels"),
    "shared-references": (_write(_in_choice, _doubled(24)), "expand to more than"),
    "holds-itself": (_write(_in_params, _holding_itself()), "hold themselves"),
    "many-objects": (_write(_many_channels), "builds more than"),
    "link-to-dev-zero": (_link_to("/dev/zero"), "is not a regular file"),
    "fifo": (_fifo, "is not a regular file"),
    "huge-sparse-file": (_sparse, "larger than a model file of this model can be"),
}

# Loads every file named on the command line into a fresh reference, under a 2 GB address-space cap
# (a file read without bounds fails instead of taking the machine's memory), and prints what each
# load raised.
_LOADER = """
import copy, json, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
sys.path.insert(0, sys.argv[1])
from conftest import _torch_nets
from tarvelo.core.kestrix.kestrix import Kestrix
from tarvelo_torch import TorchFramework
framework = TorchFramework()
results = {}
for path in sys.argv[2:]:
    reference = framework.parse_model(_torch_nets()[3](), {})
    try:
        reference.load_from_pkl(path, Kestrix(framework))
        results[path] = ["loaded", ""]
    except Exception as error:
        results[path] = [type(error).__name__, str(error)]
print(json.dumps(results))
"""


@pytest.fixture
def pruned_and_decomposed(framework, mobilenet_like, tmp_path):
    """A model file of the MobileNet-like net with its stem pruned (a recorded choice and inputs)
    and its classifier decomposed."""
    model = framework.parse_model(copy.deepcopy(mobilenet_like), {})
    with model.graph_surgeon_session(INPUTS[:1]):
        apply(framework, model, "l2cprune", model.flat_view()[0], {"ratio": 0.25, "dryrun": False})
    apply(framework, model, "svd", model.flat_view()[-1], {"rank": 3, "dryrun": False})
    good = tmp_path / "good.pkl"
    model.save_as("pkl", path=str(good))
    return good.read_bytes()


def test_a_hostile_file_is_refused_within_bounds(pruned_and_decomposed, tmp_path):
    paths = {}
    for name, (make, _) in HOSTILE.items():
        paths[name] = str(tmp_path / f"{name}.pkl")
        make(paths[name], pruned_and_decomposed)
    good = str(tmp_path / "good.pkl")
    linked = str(tmp_path / "linked.pkl")  # a link to a model file is followed
    os.symlink(good, linked)
    tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    child = subprocess.run([sys.executable, "-c", _LOADER, tests_dir, good, linked, *paths.values()],
                           capture_output=True, text=True, timeout=300)

    assert child.returncode == 0, child.stderr[-2000:]
    results = json.loads(child.stdout.splitlines()[-1])
    assert results[good] == results[linked] == ["loaded", ""]
    for name, (_, message) in HOSTILE.items():
        kind, text = results[paths[name]]
        assert (kind, name) == ("ModelFileError", name), text
        assert f"model file '{paths[name]}'" in text and message in text, (name, text)


_W = "stem.1.weight"  # the stem's batch-norm scale: 12 floats once the stem is pruned


def _weights(change):
    return lambda p: change(p["weights"])


def _weight(spec):
    return _weights(lambda weights: weights.__setitem__(_W, spec))


def _retyped(dtype):
    def change(weights):
        _, shape, data = weights[_W]
        weights[_W] = (dtype, shape, np.frombuffer(data, "<f4").astype(dtype).tobytes())
    return _weights(change)


def _change(n, record):
    return lambda p: p["changelog"].__setitem__(n, record)


@pytest.mark.parametrize("change, message", [
    (lambda p: p["choices"][0]["idxs"].pop(), r"does not fit model .*\(12, 3, 3, 3\) vs \(13, 3, 3, 3\)"),
    (lambda p: p["choices"][0].__setitem__("idxs", []), r"does not fit model .*\(12, 3, 3, 3\) vs \(16, 3, 3, 3\)"),
    (_change(1, ("cp", "block1.3", {"rank": 10**9, "strictly_size_decreasing": False})),
     r"change 2 \('cp' on 'block1.3'\) builds a layer of 38000000000 weights, more than the \d+ a model file of "
     "this model holds"),
    (_change(1, ("svd", "fc", {"rank": 2**70})), "change 2: operator 'svd' refused the layer 'fc'"),
    # a rank the operator lowers to the layer's channels builds that small block, which the file does not fit
    (_change(1, ("tucker", "stem.0", {"rank": [10**9, 10**9]})),
     r"was written for another architecture than model 'Reference Model': module 'stem\.0' is a Sequential in the "
     r"model but a Conv2d in the file"),
    (_change(0, ("l2cprune", "stem.1", {"ratio": 0.25})),
     r"change 1 \('l2cprune' on 'stem.1'\) cannot be replayed: .*no attribute 'out_channels'"),
    (_weights(lambda weights: weights.pop(_W)), rf"does not fit model .*missing \['{_W}'\]"),
    (_weights(lambda weights: weights.__setitem__("extra", weights[_W])), r"does not fit model .*unexpected \['extra'\]"),
    (_weight(("<f4", (2, 6), bytes(48))), r"does not fit model .*\(2, 6\) vs \(12,\)"),
    (_retyped(">f4"), "does not fit model .*byte order"),
    (_retyped("<c8"), "does not fit model .*complex64"),
    (_weights(lambda weights: weights.__setitem__(0, weights.pop(_W))), "has a weight named 0"),
    # 2**61 * 8 floats is 2**66 bytes: 0 once wrapped at 64 bits, as many as the data holds.
    (_weight(("<f4", (2**61, 8), b"")), "does not hold as many bytes as its shape needs"),
    (_weight(("<f4", (2**70,), b"")), r"has a bad shape \(1180591620717411303424,\)"),
], ids=["choice-short", "choice-empty", "huge-rank", "rank-beyond-any-int", "rank-lowered-to-the-channels", "prune-of-a-batch-norm", "weight-missing",
        "weight-extra", "weight-reshaped", "big-endian", "complex", "int-key", "shape-overflows", "shape-entry-huge"])
def test_a_file_that_does_not_fit_is_a_model_file_error_naming_it(framework, pruned_and_decomposed, tmp_path,
                                                                    mobilenet_like, change, message):
    bad = tmp_path / "bad.pkl"
    bad.write_bytes(_crafted(pruned_and_decomposed, change))

    with pytest.raises(ModelFileError, match=rf"model file '{bad}'.*{message}"):
        framework.parse_model(mobilenet_like, {}).load_from_pkl(str(bad), Kestrix(framework))


def test_a_file_of_a_narrower_model_does_not_load_onto_a_wider_one(framework, tmp_path):
    def net(width):
        return nn.Sequential(nn.Conv2d(3, width, 3), nn.ReLU(), nn.Flatten(), nn.LazyLinear(2))

    narrow = net(4)
    narrow(INPUTS)
    framework.parse_model(narrow, {}).save_as("pkl", path=str(tmp_path / "narrow.pkl"))
    wide = net(8)
    wide(INPUTS)

    with pytest.raises(ModelFileError, match=r"model file '.*narrow\.pkl' does not fit model .*\(4, 3, 3, 3\) vs "
                                             r"\(8, 3, 3, 3\)"):
        framework.parse_model(wide, {}).load_from_pkl(str(tmp_path / "narrow.pkl"), Kestrix(framework))


def test_a_manifest_nested_too_deep_beside_the_file_cannot_clear_it(framework, pruned_and_decomposed, mobilenet_like,
                                                                      tmp_path):
    # No parser's recursion error: the manifest is no record, and a file it cannot clear is refused.
    (tmp_path / "opt_model.pkl").write_bytes(pruned_and_decomposed)
    (tmp_path / "manifest.json").write_text("[" * 100_000 + "]" * 100_000)

    with pytest.raises(ModelFileError, match=r"cannot be checked: '.*manifest\.json' beside it is not a manifest this "
                                             r"engine can read \(it does not parse as JSON\)"):
        framework.parse_model(mobilenet_like, {}).load_from_pkl(str(tmp_path / "opt_model.pkl"), Kestrix(framework))
