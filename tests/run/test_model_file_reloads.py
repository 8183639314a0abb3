"""The model files of a whole run reload with Job.load_from_pickle: channel-pruned models of every
input form the Job takes (found by the search or written in a recipe), in the mode the run returns
its model in, without what a forward cached before the file's weights were written, and never a file
swapped for another model's."""
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import onnxruntime
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset, default_collate

from tarvelo.composer import Composer
from tarvelo.framework.export import ModelFileError
from tarvelo.framework import Framework
from tarvelo.job import Job
from tarvelo_torch import TorchFramework
from tarvelo_torch.inputs import InputLayout, call_model, positional

from caching_models import GainNet, HeadScaled
from grouped_models import ThreeInputs, grouped_cnn
from run_helpers import base_config, synthetic, tiny_cnn
from shared_helpers import crafted_model_file
from token_models import EndTokenClassifier, EndTokenRows


class TwoInputs(nn.Module):
    """An image and a vector of side information, called model(image, meta) or model(**batch)."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv1, self.bn = nn.Conv2d(1, 32, 3, padding=1), nn.BatchNorm2d(32)
        self.conv2 = nn.Conv2d(32, 32, 3, padding=1)
        self.side, self.head = nn.Linear(3, 32), nn.Linear(32, 2)

    def forward(self, image, meta):
        x = torch.relu(self.conv2(torch.relu(self.bn(self.conv1(image))))).mean(dim=(2, 3))
        return self.head(x + self.side(meta))


class Tokens(nn.Module):
    """Integer token ids through an embedding: random float inputs cannot drive it."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.embed = nn.Embedding(20, 8)
        self.body = nn.Sequential(nn.Linear(8, 32), nn.ReLU(), nn.Linear(32, 32), nn.ReLU(), nn.Linear(32, 2))

    def forward(self, tokens):
        return self.body(self.embed(tokens).mean(1))


def wide_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(),
                         nn.Conv2d(32, 32, 3, padding=1), nn.ReLU(), nn.AdaptiveAvgPool2d(1), nn.Flatten(),
                         nn.Linear(32, 2))


def two_input_loader(n, seed, form):
    g = torch.Generator().manual_seed(seed)
    x, meta = torch.randn(n, 1, 8, 8, generator=g), torch.randn(n, 3, generator=g)

    def collate(items):  # the caller's own batches: a dict of keyword inputs, or a tuple
        image, side, y = default_collate(items)
        return ({"image": image, "meta": side} if form == "dict" else (image, side)), y

    y = (x.mean(dim=(1, 2, 3)) + meta[:, 0] > 0).long()
    return DataLoader(TensorDataset(x, meta, y), batch_size=16, collate_fn=collate)


def token_set(n, seed):
    tokens = torch.randint(0, 20, (n, 6), generator=torch.Generator().manual_seed(seed))
    return TensorDataset(tokens, (tokens[:, 0] > 9).long())


FORMS = {
    "tensor": (wide_cnn, lambda n, seed: synthetic(n, seed)),
    "tuple": (TwoInputs, lambda n, seed: two_input_loader(n, seed, "tuple")),
    "dict": (TwoInputs, lambda n, seed: two_input_loader(n, seed, "dict")),
    "integer": (Tokens, token_set),
}


def first_inputs(split):
    batch = next(iter(split if isinstance(split, DataLoader) else DataLoader(split, batch_size=8)))
    return batch[0]


def eager(net, inputs):
    net.eval()
    with torch.no_grad():
        return call_model(net, inputs).numpy()


def onnx_outputs(path, net, inputs):
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    feed = [t.numpy() for t in positional(net, inputs)]  # keyword inputs in the forward's order
    return session.run(None, {i.name: x for i, x in zip(session.get_inputs(), feed, strict=True)})[0]


class MetricJudged(TorchFramework):
    """Pruned candidates judged by the metric alone, so that what the search keeps does not hang on
    timings."""

    measure_latency = Framework.measure_latency


def size(net):
    return sum(p.numel() for p in net.parameters())


@pytest.mark.parametrize("form", list(FORMS))
def test_the_pruned_result_of_every_input_form_reloads_to_the_run_s_outputs(tmp_path, form):
    make, split = FORMS[form]
    data = {"train": split(48, 0), "test": split(24, 1)}
    framework = MetricJudged(batch_size=16)
    config = base_config(tmp_path, optimization="latency", delta=20.0, vector_width=8, bspu={"steps": 2})
    out = Job(framework, data, make().eval(), config).run()
    assert size(out) < size(make())  # channels were pruned: the reload has prunes to replay
    inputs = first_inputs(data["test"])

    for name, expected in (("ref_model", make().eval()), ("opt_model", out)):
        reloaded = Job.load_from_pickle(framework, str(tmp_path / f"{name}.pkl"), make())
        np.testing.assert_allclose(eager(reloaded, inputs), eager(expected, inputs), rtol=1e-5, atol=1e-6)
        np.testing.assert_allclose(onnx_outputs(tmp_path / f"{name}.onnx", reloaded, inputs),
                                   eager(reloaded, inputs), rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("form,layer", [("dict", "conv1"), ("integer", "body.0")])
def test_a_recipe_prunes_a_model_of_any_input_form_without_model_args(tmp_path, form, layer):
    # No 'model_args' in the recipe: the prune takes inputs of the training split's form.
    make, split = FORMS[form]
    data = {"train": split(48, 0), "test": split(24, 1)}
    framework = TorchFramework(batch_size=16)
    recipe = {"layers": {layer: {"operator": "l1cprune", "params": {"ratio": 0.5}}}}
    out = Job(framework, data, make().eval(), base_config(tmp_path, optimization="custom",
                                                          custom_compression=recipe)).run()
    pruned = out.get_submodule(layer)
    assert getattr(pruned, "out_channels", getattr(pruned, "out_features", None)) < 32
    inputs = first_inputs(data["test"])
    reloaded = Job.load_from_pickle(framework, str(tmp_path / "opt_model.pkl"), make())
    np.testing.assert_allclose(eager(reloaded, inputs), eager(out, inputs), rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("training", [False, True], ids=["eval", "train"])
def test_a_reloaded_model_comes_back_in_the_mode_the_run_returns_it(tmp_path, data, training):
    framework = TorchFramework(batch_size=16)
    out = Job(framework, data, tiny_cnn().train(training), base_config(tmp_path)).run(dryrun=True)
    assert out.training is training
    for name in ("ref_model", "opt_model"):
        # The fresh instance in the other mode: the file, not the instance, decides.
        reloaded = Job.load_from_pickle(framework, str(tmp_path / f"{name}.pkl"), tiny_cnn().train(not training))
        assert {m.training for m in reloaded.modules()} == {training}, name


def test_a_model_file_replaced_by_another_of_the_run_is_refused(tmp_path, data):
    framework = TorchFramework(batch_size=16)
    Job(framework, data, tiny_cnn(), base_config(tmp_path)).run(dryrun=True)
    elsewhere = tmp_path / "kept"
    elsewhere.mkdir()
    shutil.copy(tmp_path / "opt_model.pkl", elsewhere / "opt_model.pkl")
    shutil.copy(tmp_path / "ref_model.pkl", tmp_path / "opt_model.pkl")

    with pytest.raises(ModelFileError, match=r"opt_model\.pkl.*manifest\.json.*that of '.*ref_model\.pkl'"):
        Job.load_from_pickle(framework, str(tmp_path / "opt_model.pkl"), tiny_cnn())
    # The manifest's own files and files it does not list load as before.
    shutil.copy(tmp_path / "ref_model.pkl", tmp_path / "mine.pkl")
    for path in (tmp_path / "ref_model.pkl", tmp_path / "mine.pkl", elsewhere / "opt_model.pkl"):
        Job.load_from_pickle(framework, str(path), tiny_cnn())


@pytest.mark.parametrize("damage,reason", [
    (lambda text: text[: len(text) // 2], "it does not parse as JSON"),
    (lambda text: json.dumps({"job": "mine"}), "it holds no list of the run's files"),
])
def test_a_model_file_beside_a_manifest_that_cannot_be_read_is_refused(tmp_path, data, damage, reason):
    framework = TorchFramework(batch_size=16)
    Job(framework, data, tiny_cnn(), base_config(tmp_path)).run(dryrun=True)
    manifest = tmp_path / "manifest.json"
    manifest.write_text(damage(manifest.read_text()))

    with pytest.raises(ModelFileError, match=r"model file '.*opt_model\.pkl' cannot be checked: '.*manifest\.json' "
                                             r"beside it is not a manifest this engine can read \(" + re.escape(reason)):
        Job.load_from_pickle(framework, str(tmp_path / "opt_model.pkl"), tiny_cnn())
    # A copy outside the run's directory loads as any file without a manifest does.
    elsewhere = tmp_path / "kept"
    elsewhere.mkdir()
    shutil.copy(tmp_path / "opt_model.pkl", elsewhere / "opt_model.pkl")
    Job.load_from_pickle(framework, str(elsewhere / "opt_model.pkl"), tiny_cnn())


def three_input_loader(n, seed, form):
    g = torch.Generator().manual_seed(seed)
    image, table, cat = torch.randn(n, 1, 8, 8, generator=g), torch.randn(n, 4, generator=g), torch.randint(
        0, 5, (n, 2), generator=g)

    def collate(items):
        image, table, cat, y = default_collate(items)
        return ({"image": image, "table": table, "cat": cat} if form == "dict" else (image, table, cat)), y

    y = (image.mean(dim=(1, 2, 3)) + table[:, 0] > 0).long()
    return DataLoader(TensorDataset(image, table, cat, y), batch_size=16, collate_fn=collate)


def grouped_then_mixed(seed=0):
    """grouped_cnn with a pointwise convolution after its 4-group one: the layers feeding the grouped one
    keep their width (a prune by norms would break its groups), the one after it is pruned."""
    native = grouped_cnn(seed)
    torch.manual_seed(seed + 1)
    return nn.Sequential(*native[:8], nn.Conv2d(16, 16, 1), nn.ReLU(), *native[8:])


class ThreeInputsMixed(ThreeInputs):
    """ThreeInputs with a pointwise convolution after its image branch's 4-group one."""

    def __init__(self, seed=0):
        super().__init__(seed)
        self.mix = nn.Conv2d(16, 16, 1)

    def forward(self, image, table, cat):
        return self.head(self.mix(self.image(image)).mean((2, 3)) + self.table(table) + self.cat(cat).mean(1))


@pytest.mark.parametrize("make, split", [
    (grouped_then_mixed, lambda n, seed: synthetic(n, seed)),
    (ThreeInputsMixed, lambda n, seed: three_input_loader(n, seed, "tuple")),
    (ThreeInputsMixed, lambda n, seed: three_input_loader(n, seed, "dict")),
], ids=["grouped", "three-inputs-tuple", "three-inputs-dict"])
def test_the_files_of_a_latency_run_reload_into_fresh_modules_of_any_weights(tmp_path, monkeypatch, make, split):
    real_play = Composer.play

    def play(self):  # a second best distinct from the answer, so that its file is written too
        best, passed, _ = real_play(self)
        return best, passed, best.clone()

    monkeypatch.setattr(Composer, "play", play)
    data = {"train": split(48, 0), "test": split(24, 1)}
    framework = MetricJudged(batch_size=16)
    config = base_config(tmp_path, optimization="latency", delta=50.0, vector_width=4, bspu={"steps": 3})
    out = Job(framework, data, make().eval(), config).run()
    assert size(out) < size(make())
    inputs = first_inputs(data["test"])

    for name in ("opt_model", "second_best_model"):
        for seed in range(10):  # the weights of the module the file is loaded into decide nothing
            reloaded = Job.load_from_pickle(framework, str(tmp_path / f"{name}.pkl"), make(seed))
            np.testing.assert_array_equal(eager(reloaded, inputs), eager(out, inputs), err_msg=f"{name} {seed}")


class Standardised(nn.Module):
    """Input statistics kept in buffers left out of the state dict (persistent=False) and set from
    the data after the model is built, as a caller computes them."""

    def __init__(self):
        super().__init__()
        self.register_buffer("mean", torch.zeros(1, 1, 1, 1), persistent=False)
        self.register_buffer("std", torch.ones(1, 1, 1, 1), persistent=False)
        self.body = tiny_cnn()

    def forward(self, x):
        return self.body((x - self.mean) / self.std)


def test_buffers_left_out_of_the_state_dict_reload_with_the_model_file(tmp_path, data):
    native = Standardised()
    native.mean.fill_(0.7)
    native.std.fill_(3.0)
    config = base_config(tmp_path, export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    out = Job(TorchFramework(batch_size=16), data, native, config).run(dryrun=True)
    inputs = first_inputs(data["test"])
    for name, net in (("ref_model", native), ("opt_model", out)):
        reloaded = Job.load_from_pickle(TorchFramework(), str(tmp_path / f"{name}.pkl"), Standardised())
        assert float(reloaded.std) == 3.0, name
        np.testing.assert_allclose(eager(reloaded, inputs), eager(net, inputs), rtol=1e-5, atol=1e-6)
    # a state written without them still loads: the fresh model keeps its own
    model = TorchFramework().parse_model(Standardised(), {})
    state = model.dump_native_info()
    del state["mean"], state["std"]
    assert float(model.load_native_info(state).native_model.std) == 1.0


def test_a_model_caching_in_evaluation_mode_reloads_to_what_the_run_returned(tmp_path, data):
    # The reload runs the fresh model (its recorded inputs, the replayed prune's trace) before it writes
    # the file's weights: a gain cached then, or by the caller's own forward, would stay stale.
    framework = TorchFramework(batch_size=16)
    recipe = {"layers": {"conv1": {"operator": "l1cprune", "params": {"ratio": 0.5}}}}
    config = base_config(tmp_path, optimization="custom", custom_compression=recipe)
    out = Job(framework, data, GainNet().eval(), config).run()
    assert out.conv1.out_channels == 4
    inputs = first_inputs(data["test"])
    used = GainNet(1).eval()
    eager(used, inputs)
    assert used.gain.cache

    for fresh in (GainNet(1).eval(), used):
        reloaded = Job.load_from_pickle(framework, str(tmp_path / "opt_model.pkl"), fresh)
        assert reloaded.gain.cache == {} and not reloaded.training
        np.testing.assert_allclose(eager(reloaded, inputs), eager(out, inputs), rtol=1e-5, atol=1e-6)


def test_a_model_file_reloads_whatever_the_fresh_model_s_mode_and_history(tmp_path, data):
    # The layers' order follows the fresh model's trace: HeadScaled's meets its head first only in
    # evaluation mode with nothing cached, which the run's model was in when its file was written.
    framework = TorchFramework(batch_size=16)
    out = Job(framework, data, HeadScaled().eval(), base_config(tmp_path)).run(dryrun=True)
    inputs = first_inputs(data["test"])
    in_evaluation_used = HeadScaled(1).eval()
    eager(in_evaluation_used, inputs)

    for fresh in (HeadScaled(1), in_evaluation_used, HeadScaled(1).eval()):
        reloaded = Job.load_from_pickle(framework, str(tmp_path / "opt_model.pkl"), fresh)
        assert not reloaded.training
        np.testing.assert_allclose(eager(reloaded, inputs), eager(out, inputs), rtol=1e-5, atol=1e-6)


@pytest.fixture(scope="module")
def tiny_run_file(tmp_path_factory):
    root = tmp_path_factory.mktemp("out")
    data = {"train": synthetic(48, 0), "test": synthetic(24, 1)}
    Job(TorchFramework(batch_size=16), data, tiny_cnn(), base_config(root)).run(dryrun=True)
    return (root / "opt_model.pkl").read_bytes()


def with_tanh():
    native = tiny_cnn()
    native[2] = nn.Tanh()
    return native


def as_float64(payload):
    _, shape, data = payload["weights"]["0.weight"]
    payload["weights"]["0.weight"] = ("<f8", shape, np.frombuffer(data, "<f4").astype("<f8").tobytes())


@pytest.mark.parametrize("change, fresh, message", [
    (None, with_tanh, "was written for another architecture than model 'Reference Model': module '2' is a Tanh in "
                      "the model but a ReLU in the file"),
    (None, lambda: tiny_cnn().double(), "does not fit model 'Reference Model': its weight '0.weight' is float32 "
                                        "where the model holds float64"),
    (as_float64, tiny_cnn, "does not fit model 'Reference Model': its weight '0.weight' is float64 where the model "
                           "holds float32"),
    (lambda p: p.update(name=12345), tiny_cnn, "has a malformed name: of type int"),
    (lambda p: p["modules"].update({"2": 3}), tiny_cnn, "has a malformed record of its module classes"),
], ids=["another-architecture", "another-precision", "float64-weight", "name-not-text", "malformed-classes"])
def test_a_run_s_model_file_is_refused_by_a_model_it_was_not_written_for(tiny_run_file, tmp_path, change, fresh,
                                                                         message):
    # Each of these loaded: a Tanh model took a ReLU model's file, weights were cast, a number became the name.
    path = tmp_path / "opt_model.pkl"
    path.write_bytes(tiny_run_file if change is None else crafted_model_file(tiny_run_file, change))
    with pytest.raises(ModelFileError, match=f"model file '{path}' {message}"):
        Job.load_from_pickle(TorchFramework(), str(path), fresh())


def test_a_model_file_without_the_record_of_its_module_classes_loads_as_before(tiny_run_file, tmp_path):
    path = tmp_path / "older.pkl"
    path.write_bytes(crafted_model_file(tiny_run_file, lambda p: p.pop("modules")))
    assert isinstance(Job.load_from_pickle(TorchFramework(), str(path), with_tanh())[2], nn.Tanh)


RELOAD = textwrap.dedent("""
    import sys
    sys.path.insert(0, {helpers!r})
    import numpy as np, torch
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework
    from token_models import EndTokenClassifier, EndTokenRows
    net = Job.load_from_pickle(TorchFramework(), {path!r}, EndTokenClassifier()).eval()
    with torch.no_grad():
        np.save({out!r}, net(**EndTokenRows(8, 2).inputs()).numpy())
""")


@pytest.mark.parametrize("kept", [True, False], ids=["sample-kept", "sample-too-large-to-keep"])
def test_a_pruned_model_that_checks_its_rows_reloads_in_a_fresh_process_or_is_not_listed(tmp_path, monkeypatch,
                                                                                         caplog, kept):
    # Its file replayed the prunes on made-up token ids, which hold no end token: "enjoy!" and a listed file
    # that no reload could read.
    if not kept:  # without its sample the reload makes the ids up, which the model refuses
        monkeypatch.setattr(InputLayout, "MAX_KEPT_SAMPLE_BYTES", 0)
    data = {"train": EndTokenRows(48, 0), "test": EndTokenRows(24, 1)}
    recipe = {"layers": {"fc1": {"operator": "l1cprune", "params": {"ratio": 0.5}}}}
    config = base_config(tmp_path, optimization="custom", custom_compression=recipe,
                         export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    out = Job(TorchFramework(batch_size=16), data, EndTokenClassifier(), config).run().eval()
    assert out.fc1.out_features < 64
    listed = {entry["file"] for entry in json.loads((tmp_path / "manifest.json").read_text())["files"]}

    if kept:
        assert listed == {"ref_model.pth", "ref_model.pkl", "opt_model.pth", "opt_model.pkl"}
        script = RELOAD.format(helpers=os.path.dirname(os.path.dirname(__file__)), path=str(tmp_path / "opt_model.pkl"),
                               out=str(tmp_path / "reloaded.npy"))
        child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
        assert child.returncode == 0, child.stderr[-2000:]
        with torch.no_grad():
            expected = out(**EndTokenRows(8, 2).inputs()).numpy()
        np.testing.assert_array_equal(np.load(tmp_path / "reloaded.npy"), expected)
    else:
        # A failed export of that file: said in one line, the file gone and unlisted, the others kept.
        errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
        assert len(errors) == 1 and errors[0].startswith(f"The model file {tmp_path / 'opt_model.pkl'} does not "
                                                          "reload (ModelFileError: ") and "end token" in errors[0]
        assert listed == {"ref_model.pth", "ref_model.pkl", "opt_model.pth"}
        assert not (tmp_path / "opt_model.pkl").exists()
