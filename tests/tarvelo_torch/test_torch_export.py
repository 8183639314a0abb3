"""Torch model files: each is checked against the model before it is kept; the keyword sets the
run's export stage passes are accepted; unsupported requests fail clearly."""

import logging
import os
import re

import numpy as np
import pytest

torch = pytest.importorskip("torch")
onnxruntime = pytest.importorskip("onnxruntime")

from brenholt.profiler.utils import Device  # noqa: E402
from tarvelo.texceptions import NotSupportedError  # noqa: E402
from tarvelo_torch import TorchFramework, TorchForwardPass  # noqa: E402
from tarvelo_torch import export  # noqa: E402

import heatmap_models  # noqa: E402

BATCH = torch.randn(4, 3, 8, 8, generator=torch.Generator().manual_seed(3))
LOADER = [(BATCH, torch.zeros(4, dtype=torch.long))]


class Split:
    """A data split as the adaptor hands it to the export: real batches plus a forward pass."""

    def __init__(self):
        self.dataloader = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(BATCH, torch.zeros(4)),
                                                      batch_size=2)
        self.forward_pass = TorchForwardPass(dataloader=self.dataloader)


def parsed(net):
    return TorchFramework().parse_model(net, {})


def run_onnx(path, inputs):
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    return session, session.run(None, {session.get_inputs()[0].name: inputs.numpy()})[0]


def eager(net, inputs):
    with torch.no_grad():
        return net.eval()(inputs).numpy()


def eager_outputs(net, inputs):
    with torch.no_grad():
        return [t.numpy() for t in net.eval()(inputs)]


@pytest.mark.parametrize("net_fixture, options", [
    ("sequential_cnn", {}),
    ("tiny_resnet", {"dynamo": False, "opset_version": 17}),  # top-level "onnx_" options
], ids=["torch-export", "tracing-exporter"])
def test_onnx_file_matches_pytorch_at_other_batch_sizes(request, net_fixture, options, tmp_path):
    net = request.getfixturevalue(net_fixture).train()
    path = tmp_path / "a" / "b" / "ref_model.onnx"

    code = parsed(net).save_as("onnx", device=Device.CPU, dataloader=LOADER, dynamic_input="bchw",
                               precision="fp32", simplify_model=False, batch_size=1, path=str(path), **options)

    assert code == 0 and net.training and all(m.training for m in net.modules())  # mode restored
    inputs = torch.randn(5, 3, 8, 8)
    session, got = run_onnx(path, inputs)
    assert isinstance(session.get_inputs()[0].shape[0], str)  # dynamic batch axis
    np.testing.assert_allclose(got, eager(net, inputs), rtol=1e-3, atol=1e-4)
    assert sorted(os.listdir(path.parent)) == ["ref_model.onnx"]


def test_onnx_file_is_checked_at_another_batch_size_and_every_extra_resolution(tiny_resnet, tmp_path, monkeypatch):
    checked, real_run = [], export._ort_run
    monkeypatch.setattr(export, "_ort_run", lambda session, inputs: checked.append(tuple(inputs.shape))
                        or real_run(session, inputs))
    path = tmp_path / "m.onnx"

    parsed(tiny_resnet.train()).save_as("onnx", dataloader=Split(), dynamic_input="bchw", resolutions=[12, (16, 10)],
                                        path=str(path))

    assert all(m.training for m in tiny_resnet.modules())  # batch norms back in training mode
    assert checked == [(2, 3, 8, 8), (3, 3, 8, 8), (2, 3, 12, 12), (2, 3, 16, 10)]
    inputs = torch.randn(2, 3, 16, 16)
    _, got = run_onnx(path, inputs)
    np.testing.assert_allclose(got, eager(tiny_resnet, inputs), rtol=1e-3, atol=1e-4)


def flat_head():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3, padding=1), torch.nn.ReLU(), torch.nn.Flatten(),
                               torch.nn.Linear(4 * 8 * 8, 5))


class SizeBaked(torch.nn.Module):
    """Runs at any size in torch, but its width becomes a constant of the traced graph."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv = torch.nn.Conv2d(3, 4, 3, padding=1)

    def forward(self, x):
        return self.conv(x).mean(dim=(2, 3)) * int(x.shape[-1])


@pytest.mark.parametrize("dynamo", [False, True], ids=["tracing-exporter", "torch-export"])
@pytest.mark.parametrize("make, options, spatial", [
    (flat_head, {}, (8, 8)),                                    # a Linear layer takes 8x8 only
    (SizeBaked, {}, (8, 8)),                                    # the file fails at another size
    (lambda: torch.nn.Sequential(*list(flat_head())[:2]), {}, (str, str)),  # fully convolutional
    (lambda: torch.nn.Sequential(*list(flat_head())[:2]), {"dynamic_axes": {"input": {0: "n"}}}, (8, 8)),
], ids=["flatten-linear", "size-baked", "convolutional", "callers-axes"])
def test_onnx_spatial_axes_are_dynamic_only_where_the_model_takes_another_size(tmp_path, make, options, spatial,
                                                                             dynamo):
    if dynamo and "dynamic_axes" in options:
        options = {"dynamic_shapes": ({0: torch.export.Dim("n")},)}
    net = make()
    parsed(net).save_as("onnx", dataloader=LOADER, dynamic_input="bchw", dynamo=dynamo, path=str(tmp_path / "m.onnx"),
                        **options)

    session = onnxruntime.InferenceSession(str(tmp_path / "m.onnx"), providers=["CPUExecutionProvider"])
    shape = session.get_inputs()[0].shape
    assert isinstance(shape[0], str) and shape[1] == 3
    assert all(s is str and isinstance(d, str) or d == s for d, s in zip(shape[2:], spatial)), shape
    size = (8, 8) if spatial == (8, 8) else (12, 20)
    inputs = torch.randn(5, 3, *size)
    got = session.run(None, {session.get_inputs()[0].name: inputs.numpy()})[0]
    np.testing.assert_allclose(got, eager(net, inputs), rtol=1e-3, atol=1e-4)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_an_onnx_file_that_computes_something_else_is_an_error_and_is_not_kept(sequential_cnn, tmp_path,
                                                                              monkeypatch, dtype):
    real_export = torch.onnx.export
    other = type(sequential_cnn)(*[m for m in sequential_cnn])  # same modules ...
    other[0] = torch.nn.Conv2d(3, 8, 3, padding=1)  # ... but one other weight
    other.to(dtype).eval()
    sequential_cnn.to(dtype)

    def export_another_model(model, *args, **kwargs):
        return real_export(other, *args, **kwargs)

    monkeypatch.setattr(torch.onnx, "export", export_another_model)
    with pytest.raises(export.ExportMismatchError, match="onnx file of model 'Reference Model': output 0 differs"):
        parsed(sequential_cnn).save_as("onnx", dataloader=[(BATCH.to(dtype), torch.zeros(4))],
                                       path=str(tmp_path / "m.onnx"))
    assert os.listdir(tmp_path) == []


# The images the heatmap models are exported on: the masked model's right half, the ReLU model's zeros and the
# blank-bordered convolution's outer columns give scores tied exactly, which onnxruntime orders otherwise.
HEAT_BATCH = torch.randn(2, 1, 8, 8, generator=torch.Generator().manual_seed(7))
BLANK_BATCH = heatmap_models.blank_bordered(2)
REFUSED = (r"{file} of model 'Reference Model': output {output} differs from PyTorch in (\d+) of its {size} values, "
           r"(?:each|(\d+) of them) where no tie and no float rounding of PyTorch's own values leaves it free \(the "
           r"first at \[[\d, ]+\]: \S+ from PyTorch, \S+ from the file\)$")
NOT_REPEATED = (r"onnx file of model 'Reference Model': output 1 differs from PyTorch in (\d+) of its 400 values, and "
                r"the model's forward gives other outputs from one call to the next on these inputs \(make it "
                r"deterministic in evaluation mode\), so which of them a tie or float rounding leaves free cannot be "
                r"told$")


def relu(**kwargs):
    return lambda make: heatmap_models.ReluHeatmap(make, **kwargs)


def masked(kept):
    return lambda make: heatmap_models.Heatmap(make, kept)


def top(k):
    return lambda logits, scores: (logits, scores.topk(k, dim=1).indices)


def centres(shift=lambda: 0):
    """The rows and columns of the 200 highest scores of the 16x16 heatmap (index arithmetic), the columns
    moved by ``shift()``."""
    def make(logits, scores):
        index = scores.topk(200, dim=1).indices
        return torch.stack([index // 16, index % 16 + shift()], -1)
    return make


exporting = heatmap_models.exporting


# Right files: every index differing from torch's points at a score equal to the one torch's points at (within a
# unit or two of float32).
# (name, model builder, make, inputs, the flat indices into the scores an output gives)
TIES = [
    ("relu-zeros-top-k-beside-the-scores", relu(), lambda logits, s: (s, s.topk(200, dim=1).indices), HEAT_BATCH,
     lambda out: out[1]),
    ("relu-zeros-top-k-alone", relu(), lambda logits, s: s.topk(200, dim=1).indices, HEAT_BATCH, lambda out: out[0]),
    ("relu-zeros-sort-indices", relu(), lambda logits, s: s.sort(dim=1, descending=True).indices, HEAT_BATCH,
     lambda out: out[0]),
    ("relu-zeros-centre-points", relu(), centres(), HEAT_BATCH, lambda out: out[0][..., 0] * 16 + out[0][..., 1]),
    ("a-constant-torch-where-makes", relu(constant_right_half=True), top(200), HEAT_BATCH, lambda out: out[1]),
    ("blank-borders-of-a-bias-free-convolution", lambda make: heatmap_models.BlankBorderConv(make),
     lambda logits, s: s.topk(48, dim=1).indices, BLANK_BATCH, lambda out: out[0]),
    ("a-region-a-mask-zeroes", masked((8, 4)), heatmap_models.top_indices, HEAT_BATCH, lambda out: out[1]),
    ("most-of-the-image-a-mask-zeroes", masked((2, 2)), heatmap_models.top_indices, HEAT_BATCH, lambda out: out[1]),
]


@pytest.mark.parametrize("build, make, inputs, picks", [row[1:] for row in TIES], ids=[row[0] for row in TIES])
def test_integer_outputs_that_differ_only_over_ties_and_rounding_go_through(tmp_path, build, make, inputs, picks):
    net = build(make)
    path = tmp_path / "m.onnx"
    weights = {k: v.clone() for k, v in net.state_dict().items()}
    random_state = torch.get_rng_state()

    assert parsed(net).save_as("onnx", dataloader=[(inputs, None)], batch_size=len(inputs), path=str(path)) == 0

    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    theirs = picks(session.run(None, {"x": inputs.numpy()}))
    with torch.no_grad():
        ours = picks([t.numpy() for t in export._output_leaves(net.eval()(inputs))])
    assert (theirs != ours).any()  # the file does order the tied scores otherwise
    with torch.no_grad():
        scores = build(lambda logits, s: s).eval()(inputs).numpy()
    flat_theirs, flat_ours = theirs.reshape(len(inputs), -1), ours.reshape(len(inputs), -1)
    # equal, or a unit or two of float32 apart (scores the masked model's bias makes alike)
    np.testing.assert_allclose(np.take_along_axis(scores, flat_theirs, 1), np.take_along_axis(scores, flat_ours, 1),
                               rtol=1e-6, atol=0)
    # The check's forward leaves the weights as they were, bit for bit, and draws nothing from torch's generator.
    assert all(torch.equal(v, net.state_dict()[k]) for k, v in weights.items())
    assert torch.equal(torch.get_rng_state(), random_state)


# Files that really compute other integers or booleans, each refused in one line whatever ties lie elsewhere.
# (name, model builder, make, format, the output refused, its size)
WRONG = [
    ("the-lowest-scores-for-the-highest", relu(),
     lambda logits, s: (s, s.topk(200, dim=1, largest=not exporting()).indices), "onnx", 1, 400),
    ("an-index-off-by-one", relu(), lambda logits, s: (s, s.topk(200, dim=1).indices + int(exporting())), "onnx", 1,
     400),
    ("argmin-for-argmax", relu(), lambda logits, s: (logits, s.argmin(1) if exporting() else s.argmax(1)), "onnx", 1,
     2),
    ("a-mask-at-another-threshold", relu(), lambda logits, s: (s, s > (0.2 if exporting() else 0.1)), "onnx", 1, 512),
    ("sort-indices-shifted-by-one", relu(),
     lambda logits, s: s.sort(dim=1, descending=True).indices.roll(int(exporting()), 1), "onnx", 0, 512),
    ("centre-points-a-column-off", relu(), centres(lambda: int(exporting())), "onnx", 0, 800),
    ("booleans-alone-at-another-threshold", masked((8, 4)), heatmap_models.peaks_alone_otherwise_in_onnx, "onnx", 0,
     512),
    ("other-indices-in-jit", masked((8, 4)), heatmap_models.top_indices_otherwise_when(torch.jit.is_tracing), "jit", 1,
     400),
]


@pytest.mark.filterwarnings("ignore:`torch.jit.load` is deprecated:DeprecationWarning")
@pytest.mark.parametrize("build, make, fmt, output, size", [row[1:] for row in WRONG], ids=[row[0] for row in WRONG])
def test_a_file_computing_other_integers_is_refused_with_the_values_no_tie_explains(tmp_path, build, make, fmt,
                                                                                    output, size):
    path = tmp_path / f"m.{fmt}"
    with pytest.raises(export.ExportMismatchError) as info:
        parsed(build(make)).save_as(fmt, dataloader=[(HEAT_BATCH, None)], batch_size=2, path=str(path))

    file = {"onnx": "onnx file", "jit": "TorchScript file"}[fmt]
    said = re.match(REFUSED.format(file=file, output=output, size=size), str(info.value))
    assert said, str(info.value)
    assert os.listdir(tmp_path) == []


def test_a_detection_heads_sizes_taken_at_tied_centres_are_those_of_the_files_centres(tmp_path):
    # onnxruntime picks other centres among the tied scores, and reads each box's size there: a file passes
    # where its sizes are those at its own centres (within the float tolerance), not where they are read
    # elsewhere.
    net = heatmap_models.CentreHead()
    path = tmp_path / "m.onnx"
    x = torch.randn(4, 1, 8, 8, generator=torch.Generator().manual_seed(7))

    parsed(net).save_as("onnx", dataloader=[(x, None)], batch_size=4, path=str(path))

    scores, classes, centres, sizes = onnxruntime.InferenceSession(str(path)).run(None, {"x": x.numpy()})
    with torch.no_grad():
        expected = [t.numpy() for t in net.eval()(x)]
        all_sizes = net.size(net.body(x)).flatten(2).numpy()
    assert (centres != expected[2]).any()  # other centres among the ties
    pixels = centres[..., 0] * 8 + centres[..., 1]
    np.testing.assert_allclose(sizes, np.take_along_axis(all_sizes, pixels[:, None, :].repeat(2, 1), 2),
                               rtol=1e-5, atol=1e-6)

    shifted = heatmap_models.CentreHead(lambda s, i, z: heatmap_models.decoded(s, i, z, shift=int(exporting())))
    with pytest.raises(export.ExportMismatchError, match=r"^onnx file of model 'Reference Model': output 3 differs "
                                                         r"from PyTorch by up to [\d.]+ \(tolerance [\d.]+\)$"):
        parsed(shifted).save_as("onnx", dataloader=[(x, None)], batch_size=4, path=str(tmp_path / "other.onnx"))
    assert os.listdir(tmp_path) == ["m.onnx"]


def test_a_forward_that_does_not_repeat_itself_has_its_differing_integers_refused(tmp_path):
    with pytest.raises(export.ExportMismatchError, match=NOT_REPEATED):
        parsed(heatmap_models.Heatmap(heatmap_models.dithered_top_indices)).save_as(
            "onnx", dataloader=[(HEAT_BATCH, None)], batch_size=2, path=str(tmp_path / "m.onnx"))
    assert os.listdir(tmp_path) == []


def test_the_check_of_differing_integers_leaves_the_callers_autograd_graph_as_it_was(tmp_path, caplog):
    # A backward pending through the model's convolutions while the caller exports it: the check's forward
    # computes with the module's own tensors and writes none of them, so no version moves and the backward runs.
    net = heatmap_models.ReluHeatmap(lambda logits, s: (s, s.topk(200, dim=1).indices))
    loss = net(HEAT_BATCH)[0].sum()
    versions = {name: t._version for name, t in net.named_parameters()}
    caplog.set_level(logging.DEBUG, logger="tarvelo_torch.export")

    parsed(net.eval()).save_as("onnx", dataloader=[(HEAT_BATCH, None)], batch_size=2, path=str(tmp_path / "m.onnx"))

    assert re.search(r"output 1 differs from PyTorch in \d+ of its 400 values, each where a tie", caplog.text)
    loss.backward()
    assert {name: t._version for name, t in net.named_parameters()} == versions
    assert all(t.grad is not None for t in net.body.parameters())


def deep_half_mlp():
    """64 float16 Linear layers (orthogonal weights, so that values keep their magnitude): torch and
    onnxruntime round their results differently, and the outputs part by about 2.5 units of float16's
    resolution at their magnitude."""
    torch.manual_seed(5)
    layers = [torch.nn.Linear(16, 16) for _ in range(64)]
    with torch.no_grad():
        for layer in layers:
            layer.weight.copy_(torch.linalg.qr(torch.randn(16, 16))[0])
    return torch.nn.Sequential(*layers).half()


def test_a_half_precision_onnx_file_is_checked_within_its_resolution(tmp_path):
    net = deep_half_mlp()
    x = (torch.randn(4, 16, generator=torch.Generator().manual_seed(5)) * 10).half()
    path = tmp_path / "m.onnx"

    parsed(net).save_as("onnx", dataloader=[(x, torch.zeros(4))], path=str(path))

    _, got = run_onnx(path, x)
    expected = eager(net, x)
    assert got.dtype == np.float16
    units = np.abs(got.astype(np.float64) - expected).max() / (np.abs(expected).max() * np.finfo(np.float16).eps)
    assert units < 4  # a rounding difference, not another computation


@pytest.mark.filterwarnings("ignore:`torch.jit.load` is deprecated:DeprecationWarning")
def test_a_bfloat16_jit_file_is_checked_and_reloads(tiny_resnet, tmp_path):
    net = tiny_resnet.to(torch.bfloat16)
    path = tmp_path / "m.pt"

    parsed(net).save_as("jit", dataloader=[(BATCH.bfloat16(), torch.zeros(4))], path=str(path))

    inputs = torch.randn(3, 3, 8, 8).bfloat16()
    with torch.no_grad():
        assert torch.equal(torch.jit.load(str(path))(inputs), net.eval()(inputs))


@pytest.mark.filterwarnings("ignore:`torch.jit.load` is deprecated:DeprecationWarning")
def test_jit_file_reloads_to_the_same_outputs(tiny_resnet, tmp_path):
    path = tmp_path / "opt_model.pt"
    parsed(tiny_resnet).save_as("jit", dataloader=Split(), device=Device.CPU, batch_size=1, path=str(path))

    inputs = torch.randn(3, 3, 8, 8)
    np.testing.assert_allclose(torch.jit.load(str(path))(inputs).detach().numpy(), eager(tiny_resnet, inputs),
                               rtol=1e-5, atol=1e-6)


def test_native_file_is_the_state_dict(sequential_cnn, tmp_path):
    path = tmp_path / "opt_model.pth"
    parsed(sequential_cnn).save_as("native", batch_size=1, device=Device.CPU, path=str(path))

    state = torch.load(str(path), weights_only=True)
    assert state.keys() == sequential_cnn.state_dict().keys()
    assert all(torch.equal(state[k], v) for k, v in sequential_cnn.state_dict().items())


@pytest.mark.parametrize("fmt, options, message", [
    ("tflite", {"device": Device.CPU, "dataloader": LOADER, "dynamic_input": "bchw"}, "tflite export is not supported"),
    ("ONNX", {}, r"^unknown export format 'ONNX' \(did you mean 'onnx'\?\); a torch model is written as 'onnx', 'jit', "
                 r"'native', 'zorv', 'pkl'$"),
    ("onnx", {"dataloader": LOADER, "precision": "fp16"}, "precision 'fp16' is not supported"),
])
def test_unsupported_requests_fail_clearly_and_write_nothing(sequential_cnn, tmp_path, fmt, options, message):
    with pytest.raises(NotSupportedError, match=message):
        parsed(sequential_cnn).save_as(fmt, path=str(tmp_path / "m.x"), **options)
    assert os.listdir(tmp_path) == []


FORMATS = {"onnx": "m.onnx", "jit": "m.pt", "native": "m.pth", "zorv": "m", "pkl": "m.pkl"}


# A misspelt option was ignored and the file written, where a run refuses it in its configuration.
@pytest.mark.parametrize("fmt", FORMATS)
def test_an_option_no_format_takes_is_refused_as_a_run_refuses_it_and_nothing_is_written(sequential_cnn, tmp_path,
                                                                                          fmt):
    with pytest.raises(NotSupportedError) as direct:
        parsed(sequential_cnn).save_as(fmt, path=str(tmp_path / FORMATS[fmt]), dataloader=LOADER, opset_verison=17)
    with pytest.raises(NotSupportedError) as run:
        TorchFramework().check_export_options([fmt], {"opset_verison": 17})
    said = str(direct.value)
    assert said.startswith(f"Unknown export option(s) 'opset_verison' given to save_as({fmt!r}) (did you mean "
                           "'opset_version'?); the PyTorch adaptor understands ")
    assert said == str(run.value).replace("in 'export' 'kwargs'", f"given to save_as({fmt!r})")
    assert os.listdir(tmp_path) == []


# One set of options serves every format of a run: what another format takes is no mistake.
@pytest.mark.parametrize("fmt, options", [
    ("jit", {"dataloader": LOADER, "opset_version": 17, "dynamic_input": "bchw"}),
    ("native", {"dataloader": LOADER, "dynamo": False, "precision": "fp32"}),
    ("zorv", {"dataloader": LOADER, "opset_version": 11, "root_path": "elsewhere"}),
    ("pkl", {"dataloader": LOADER, "device": Device.CPU, "batch_size": 4}),
])
def test_options_of_other_formats_are_taken_as_a_run_takes_them(sequential_cnn, tmp_path, fmt, options):
    assert parsed(sequential_cnn).save_as(fmt, path=str(tmp_path / FORMATS[fmt]), **options) == 0
    assert os.listdir(tmp_path) == [FORMATS[fmt]]


# (what is at the path or above it, the path given, the format, the error, what the line says after the path)
PLACES = {
    "onnx-folder": ("a_folder/", "a_folder", "onnx", IsADirectoryError,
                    "it is a directory; give the path of the file to write, such as 'a_folder/model.onnx'"),
    "jit-folder": ("a_folder/", "a_folder", "jit", IsADirectoryError,
                   "it is a directory; give the path of the file to write, such as 'a_folder/model.pt'"),
    "native-folder": ("a_folder/", "a_folder", "native", IsADirectoryError,
                      "it is a directory; give the path of the file to write"),
    "pkl-folder": ("a_folder/", "a_folder", "pkl", IsADirectoryError,
                   "it is a directory; give the path of the file to write, such as 'a_folder/model.pkl'"),
    "under-a-file": ("a_file", "a_file/m.onnx", "onnx", NotADirectoryError,
                     "'{tmp}/a_file' is a file, not a directory"),
    "zorv-at-a-file": ("a_file", "a_file", "zorv", NotADirectoryError,
                       "it is a file, and a 'zorv' export is a directory: give the path of a new directory, or of "
                       "one that holds an earlier 'zorv' export"),
    "zorv-in-a-folder-of-the-users": ("a_folder/notes.txt", "a_folder", "zorv", FileExistsError,
                                      "the directory holds an entry of its own ('notes.txt'), and a 'zorv' export is "
                                      "a directory of its own: give the path of a new directory, or of one that holds "
                                      "an earlier 'zorv' export"),
}


@pytest.mark.parametrize("there, given, fmt, error, said", PLACES.values(), ids=PLACES.keys())
def test_a_path_the_format_cannot_be_written_at_is_named_as_given_before_any_work(sequential_cnn, tmp_path,
                                                                                   monkeypatch, there, given, fmt,
                                                                                   error, said):
    (tmp_path / there).parent.mkdir(parents=True, exist_ok=True)
    if there.endswith("/"):
        (tmp_path / there).mkdir()
    else:
        (tmp_path / there).write_text("the user's")
    before = sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*"))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as refused:
        parsed(sequential_cnn).save_as(fmt, path=given, dataloader=LOADER)
    assert str(refused.value) == f"save_as({fmt!r}) cannot write {given!r}: " + said.replace("{tmp}", str(tmp_path))
    assert sorted(p.relative_to(tmp_path) for p in tmp_path.rglob("*")) == before


def test_a_zorv_export_goes_into_a_new_or_empty_directory_and_replaces_an_earlier_one(sequential_cnn, tmp_path):
    (tmp_path / "empty").mkdir()
    model = parsed(sequential_cnn)
    for path in (tmp_path / "new", tmp_path / "empty", tmp_path / "new"):
        assert model.save_as("zorv", path=path) == 0
        assert sorted(os.listdir(path)) == ["model.json", "weights.npz"]


@pytest.mark.parametrize("source", [
    BATCH,
    LOADER,
    Split(),
    type("RandomOnly", (), {"forward_pass": TorchForwardPass(input_shape=(3, 8, 8))})(),
    type("DictBatches", (), {"forward_pass": TorchForwardPass(input_shape=(3, 8, 8)),
                             "dataloader": [{"image": BATCH, "label": 0}]})(),
], ids=["tensor", "batches", "split", "forward-pass-only", "other-batch-layout"])
def test_sample_inputs_take_or_repeat_samples(source):
    inputs = export.sample_inputs(source, 6)
    assert inputs.shape == (6, 3, 8, 8)
    if not hasattr(source, "forward_pass") or isinstance(source, Split):  # real samples, not random ones
        assert torch.equal(inputs[:2], BATCH[:2])


def test_a_model_torch_export_cannot_handle_names_the_way_out(untraceable_net, tmp_path):
    # The tracer warns that its data-dependent branch may not hold, and torch.export fails.
    with pytest.raises(RuntimeError, match="may not hold for other inputs.*failed in torch.export .*'dynamo' set "
                                           "to False"):
        parsed(untraceable_net).save_as("onnx", dataloader=LOADER, path=str(tmp_path / "m.onnx"))
    assert os.listdir(tmp_path) == []
    parsed(untraceable_net).save_as("onnx", dataloader=LOADER, dynamo=False, path=str(tmp_path / "m.onnx"))
    assert os.listdir(tmp_path) == ["m.onnx"]


class Record(dict):
    """A record of outputs that torch's pytree does not know."""


class RecordNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = torch.nn.Linear(3 * 8 * 8, 2)

    def forward(self, x):
        return Record(logits=self.fc(x.flatten(1)))


def test_what_torch_export_could_not_take_is_named_not_its_steps(tmp_path):
    with pytest.raises(RuntimeError, match=r"failed in torch\.export \(RuntimeError: Found <class '.*Record'> in "
                                           r"output, which is not a known type"):
        parsed(RecordNet()).save_as("onnx", dataloader=LOADER, dynamo=True, path=str(tmp_path / "m.onnx"))
    assert os.listdir(tmp_path) == []


class DynamicCache:
    """A key/value cache as transformers' models return it while their configuration's use_cache is on."""


DynamicCache.__module__ = "transformers.cache_utils"


class CachingNet(torch.nn.Module):
    def __init__(self, use_cache):
        super().__init__()
        self.fc = torch.nn.Linear(3 * 8 * 8, 2)
        self.config = type("Config", (), {"use_cache": use_cache})()

    def forward(self, x):
        return {"logits": self.fc(x.flatten(1)), "past_key_values": DynamicCache() if self.config.use_cache else None}


def test_a_model_that_returns_its_key_value_cache_is_told_to_switch_it_off(tmp_path):
    with pytest.raises(RuntimeError, match=r"could not be written: .*; the model returns a key/value cache "
                                           r"\(DynamicCache\) beside its outputs, which no file holds: set its "
                                           r"configuration's use_cache to False before the run "
                                           r"\(model\.config\.use_cache = False\)$"):
        parsed(CachingNet(use_cache=True)).save_as("onnx", dataloader=LOADER, path=str(tmp_path / "m.onnx"))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("tracer_fails, used", [(False, [False]), (True, [False, True])],
                         ids=["traces", "tracer-fails"])
def test_the_tracing_exporter_goes_first_and_torch_export_takes_over(sequential_cnn, tmp_path, monkeypatch,
                                                                    tracer_fails, used):
    real_export, tried = torch.onnx.export, []

    def export_(model, args, f, **kwargs):
        tried.append(kwargs["dynamo"])
        if tracer_fails and not kwargs["dynamo"]:
            raise RuntimeError("the tracer cannot follow this model")
        return real_export(model, args, f, **kwargs)

    monkeypatch.setattr(torch.onnx, "export", export_)
    parsed(sequential_cnn).save_as("onnx", dataloader=LOADER, path=str(tmp_path / "m.onnx"))
    assert tried == used
    _, got = run_onnx(tmp_path / "m.onnx", BATCH)
    np.testing.assert_allclose(got, eager(sequential_cnn, BATCH), rtol=1e-3, atol=1e-4)


class ImageAndSide(torch.nn.Module):
    """Two inputs, two outputs (logits and features)."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv = torch.nn.Conv2d(3, 4, 3, padding=1)
        self.fc = torch.nn.Linear(4 + 2, 5)

    def forward(self, image, side):
        features = self.conv(image).mean(dim=(2, 3))
        return self.fc(torch.cat([features, side], dim=1)), features


SIDE = torch.randn(4, 2, generator=torch.Generator().manual_seed(4))


@pytest.mark.parametrize("dynamo", [False, True], ids=["tracing-exporter", "torch-export"])
@pytest.mark.parametrize("options, inputs, outputs", [
    ({}, ["image", "side"], ["output_0", "output_1"]),
    ({"input_names": ["pixels", "meta"], "output_names": ["logits", "features"]}, ["pixels", "meta"],
     ["logits", "features"]),
], ids=["default-names", "callers-names"])
def test_onnx_inputs_are_named_after_the_forward_and_outputs_by_position(tmp_path, dynamo, options, inputs,
                                                                          outputs):
    # The batch's keys come in another order than the forward's parameters.
    loader = [({"side": SIDE, "image": BATCH}, torch.zeros(4))]
    net = ImageAndSide()
    parsed(net).save_as("onnx", dataloader=loader, dynamo=dynamo, path=str(tmp_path / "m.onnx"), **options)

    session = onnxruntime.InferenceSession(str(tmp_path / "m.onnx"), providers=["CPUExecutionProvider"])
    assert [i.name for i in session.get_inputs()] == inputs
    assert [o.name for o in session.get_outputs()] == outputs
    got = session.run([outputs[1]], {inputs[1]: SIDE[:3].numpy(), inputs[0]: BATCH[:3].numpy()})[0]
    with torch.no_grad():
        np.testing.assert_allclose(got, net.eval()(BATCH[:3], SIDE[:3])[1].numpy(), rtol=1e-3, atol=1e-4)


class ParameterNamedOutput(torch.nn.Module):
    """A forward parameter takes the name the outputs would get."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv = torch.nn.Conv2d(3, 4, 3, padding=1)

    def forward(self, output):
        return self.conv(output).mean(dim=(2, 3))


@pytest.mark.parametrize("dynamo", [False, True], ids=["tracing-exporter", "torch-export"])
def test_outputs_give_way_to_a_forward_parameter_of_their_name(tmp_path, dynamo):
    net = ParameterNamedOutput()
    parsed(net).save_as("onnx", dataloader=LOADER, dynamo=dynamo, path=str(tmp_path / "m.onnx"))

    session = onnxruntime.InferenceSession(str(tmp_path / "m.onnx"), providers=["CPUExecutionProvider"])
    assert [i.name for i in session.get_inputs()] == ["output"]
    assert [o.name for o in session.get_outputs()] == ["model_output"]
    got = session.run(["model_output"], {"output": BATCH[:3].numpy()})[0]
    with torch.no_grad():
        np.testing.assert_allclose(got, net.eval()(BATCH[:3]).numpy(), rtol=1e-3, atol=1e-4)


def test_a_write_error_is_raised_as_is_naming_the_file(sequential_cnn, tmp_path, monkeypatch):
    def disk_full(model, args, f, **kwargs):
        raise OSError(28, "No space left on device", f)

    monkeypatch.setattr(torch.onnx, "export", disk_full)
    with pytest.raises(OSError) as info:
        parsed(sequential_cnn).save_as("onnx", dataloader=LOADER, path=str(tmp_path / "m.onnx"))
    assert (info.value.errno, info.value.filename) == (28, str(tmp_path / "m.onnx"))
    assert os.listdir(tmp_path) == []


def test_sample_inputs_need_a_source():
    with pytest.raises(ValueError, match="needs a 'dataloader'"):
        export.sample_inputs(None)
    with pytest.raises(TypeError, match="cannot take a sample batch from int"):
        export.sample_inputs(3)


def test_an_onnx_file_carries_no_stack_trace_of_the_machine_that_wrote_it(tmp_path):
    # torch.export writes the Python stack behind each node, absolute paths included
    import onnx

    net = ImageAndSide()
    loader = [((torch.randn(4, 3, 8, 8), SIDE), torch.zeros(4))]
    parsed(net).save_as("onnx", dataloader=loader, dynamo=True, path=str(tmp_path / "m.onnx"))
    model = onnx.load(str(tmp_path / "m.onnx"))
    keys = {p.key for node in model.graph.node for p in node.metadata_props}
    assert "pkg.torch.onnx.stack_trace" not in keys and keys  # the rest of the exporter's notes stay
    assert __file__ not in (tmp_path / "m.onnx").read_bytes().decode("latin-1")


class PooledHead(torch.nn.Module):
    """Runs at any size in torch; its file, pooled to a size fixed at tracing, fails at another."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.body = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.AdaptiveAvgPool2d(2), torch.nn.Flatten(),
                                        torch.nn.Linear(16, 5))

    def forward(self, x):
        return self.body(x)


def test_a_file_tried_at_another_size_prints_nothing_and_logs_why_it_was_not_taken(tmp_path, capfd, caplog):
    net = PooledHead()
    with caplog.at_level("DEBUG"):
        parsed(net).save_as("onnx", dataloader=LOADER, dynamic_input="bchw", path=str(tmp_path / "m.onnx"))

    assert capfd.readouterr().err == ""  # onnxruntime's own error lines of the failed trial
    assert "does not give the model's outputs at another input size" in caplog.text
    assert "Gemm node" in caplog.text  # onnxruntime's reason, in the log file
    session = onnxruntime.InferenceSession(str(tmp_path / "m.onnx"), providers=["CPUExecutionProvider"])
    assert session.get_inputs()[0].shape[1:] == [3, 8, 8]  # written again at the traced size
    # The model takes another size where this file does not: said, as another file of the run may take it.
    (said,) = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert said.startswith("The onnx file of model 'Reference Model' keeps the spatial axes of its inputs at their "
                           "traced size (inputs of the shapes (2, 3, 8, 8)): at twice that size it does not give the "
                           "model's outputs (")


class Pyramid(torch.nn.Module):
    """A detector's outputs: a box and a class map at each of three scales, and a pooled score."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.stages = torch.nn.ModuleList(torch.nn.Conv2d(c, 8, 3, stride=2, padding=1) for c in (3, 8, 8))
        self.boxes = torch.nn.ModuleList(torch.nn.Conv2d(8, 4, 1) for _ in range(3))
        self.classes = torch.nn.ModuleList(torch.nn.Conv2d(8, 2, 1) for _ in range(3))

    def forward(self, x):
        features = []
        for stage in self.stages:
            x = stage(x)
            features.append(x)
        return (*(head(f) for head, f in zip(self.boxes, features)),
                *(head(f) for head, f in zip(self.classes, features)), x.mean(dim=(2, 3)))


@pytest.mark.parametrize("dynamo", [False, True], ids=["tracing-exporter", "torch-export"])
@pytest.mark.parametrize("layout", ["bchw", "bchw_o"])
def test_each_output_declares_its_own_axes_and_the_batch_axis_has_one_name(tmp_path, dynamo, layout):
    import onnx

    net = Pyramid()
    parsed(net).save_as("onnx", dataloader=[(torch.randn(2, 3, 16, 16), None)], dynamic_input=layout, dynamo=dynamo,
                        path=str(tmp_path / "m.onnx"))

    graph = onnx.load(str(tmp_path / "m.onnx")).graph
    declared = {v.name: [d.dim_param or d.dim_value for d in v.type.tensor_type.shape.dim]
                for v in [*graph.input, *graph.output]}
    assert declared == {
        "x": ["batch", 3, "x_2", "x_3"],
        **{f"output_{i}": ["batch", 4 if i < 3 else 2, f"output_{i}_2", f"output_{i}_3"] for i in range(6)},
        "output_6": ["batch", 8],  # pooled: fixed where fixed
    }
    # What it declares holds: outputs of three sizes at another input size and batch.
    inputs = torch.randn(3, 3, 24, 40)
    session = onnxruntime.InferenceSession(str(tmp_path / "m.onnx"), providers=["CPUExecutionProvider"])
    got = session.run(None, {"x": inputs.numpy()})
    with torch.no_grad():
        for g, e in zip(got, net.eval()(inputs)):
            np.testing.assert_allclose(g, e.numpy(), rtol=1e-3, atol=1e-4)


@pytest.mark.parametrize("options,written", [
    ({"opset_version": 11}, 11),  # the tracing exporter writes it
    ({"opset_version": 24}, 24),  # beyond the tracer's: torch.export writes it
    ({"opset_version": 14, "dynamo": True}, None),  # torch.export writes 18 instead: refused, not taken
])
def test_an_onnx_file_is_written_at_the_opset_asked_or_not_at_all(tmp_path, options, written):
    import onnx
    path = tmp_path / "m.onnx"
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.BatchNorm2d(4), torch.nn.ReLU(),
                              torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(4, 2))
    save = lambda: parsed(net).save_as("onnx", dataloader=LOADER, path=str(path), **options)  # noqa: E731
    if written is None:
        with pytest.raises(RuntimeError, match=r"failed in torch\.export \(_OpsetNotWritten: opset 14 was asked, the "
                                               r"file is at opset 18\)"):
            save()
        assert os.listdir(tmp_path) == []
        return
    assert save() == 0
    assert [o.version for o in onnx.load(str(path)).opset_import if o.domain in ("", "ai.onnx")] == [written]


def test_a_file_with_a_dynamic_batch_is_checked_beside_its_traced_batch_on_a_few_samples(tiny_resnet, tmp_path):
    # At the batch the caller asked, the checks at another batch size and at twice the height and width would
    # hold that batch's memory again (four times over at twice the size): they run on two or three samples.
    seen = set()
    tiny_resnet.register_forward_pre_hook(lambda module, args: seen.add((int(args[0].shape[0]), int(args[0].shape[-1]))))
    x = torch.randn(32, 3, 8, 8, generator=torch.Generator().manual_seed(3))
    path = tmp_path / "m.onnx"

    parsed(tiny_resnet).save_as("onnx", dataloader=[(x, None)], batch_size=32, path=str(path))

    assert seen == {(32, 8), (2, 16), (3, 8)}
    session, _ = run_onnx(path, x[:5])
    assert [d if isinstance(d, int) else "dynamic" for d in session.get_inputs()[0].shape] == ["dynamic", 3, "dynamic",
                                                                                              "dynamic"]
