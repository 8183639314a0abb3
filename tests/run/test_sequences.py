"""Recurrent models over padded token ids: the onnx files of a run take every sequence length the
data holds, made-up inputs take values real models accept (lengths above 0), and exports keep the
exporter's own chatter off the console."""
import functools
import logging
import os
import warnings

import numpy as np
import onnxruntime
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader

from tarvelo.job import Job
from tarvelo_torch import TorchFramework
from tarvelo_torch.data import make_data_splits

from run_helpers import base_config

VOCAB = 30


class Reader(nn.Module):
    """Token ids through an embedding and a recurrent layer, classified by a small MLP. ``last`` says
    how the step that classifies is taken: the last padded one, the last valid one (gathered at
    ``lengths - 1``) or the packed sequence's final state."""

    def __init__(self, last="padded", cell=nn.GRU):
        super().__init__()
        torch.manual_seed(0)
        self.last = last
        self.embed = nn.Embedding(VOCAB, 8, padding_idx=0)
        self.rnn = cell(8, 16, batch_first=True)
        self.head = nn.Sequential(nn.Linear(16, 16), nn.ReLU(), nn.Linear(16, 16), nn.ReLU(), nn.Linear(16, 2))

    def forward(self, ids, lengths=None):
        x = self.embed(ids)
        if self.last == "packed":
            packed = nn.utils.rnn.pack_padded_sequence(x, lengths, batch_first=True, enforce_sorted=False)
            _, h = self.rnn(packed)
            return self.head((h[0] if isinstance(h, tuple) else h)[-1])
        out, _ = self.rnn(x)
        if self.last == "gathered":
            index = (lengths - 1).view(-1, 1, 1).expand(-1, 1, out.shape[2])
            return self.head(out.gather(1, index).squeeze(1))
        return self.head(out[:, -1])


def sentences(count, longest, seed):
    """``count`` token sequences of 3 to ``longest`` tokens, every batch of 8 holding one of
    ``longest`` tokens (so that it pads to it); the label follows the first token."""
    g = torch.Generator().manual_seed(seed)
    items = []
    for i in range(count):
        length = longest if i % 8 == 0 else int(torch.randint(3, longest, (1,), generator=g))
        ids = torch.randint(1, VOCAB, (length,), generator=g)
        items.append((ids, int(ids[0] > VOCAB // 2)))
    return items


def padding(form):
    """The caller's collate function: each batch padded to its longest sequence."""

    def collate(items):
        ids = nn.utils.rnn.pad_sequence([i for i, _ in items], batch_first=True)
        lengths = torch.tensor([len(i) for i, _ in items])
        labels = torch.tensor([y for _, y in items])
        if form == "ids":
            return ids, labels
        return ({"ids": ids, "lengths": lengths} if form == "dict" else (ids, lengths)), labels

    return collate


def loaders(form, train_longest=22, test_longest=23):
    # The training split's first batch (the one exports trace) pads to 22, every evaluation batch to 23.
    return {"train": DataLoader(sentences(48, train_longest, 0), batch_size=8, collate_fn=padding(form)),
            "test": DataLoader(sentences(24, test_longest, 1), batch_size=8, collate_fn=padding(form))}


def onnx_outputs(path, inputs):
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    names = [spec.name for spec in session.get_inputs()]
    values = inputs if isinstance(inputs, dict) else dict(zip(names, inputs))
    return session.run(None, {name: values[name].numpy() for name in names})[0]


def torch_outputs(model, inputs):
    with torch.no_grad():
        return model.eval()(**inputs) if isinstance(inputs, dict) else model.eval()(*inputs)


# ---------------------------------------------------------------- onnx files take every length
@pytest.mark.parametrize("form", ["dict", "tuple"])
def test_onnx_files_run_every_evaluation_batch_of_another_length_than_the_traced_one(tmp_path, form, caplog):
    caplog.set_level(logging.INFO)
    data = loaders(form)
    reference = Reader()
    optimized = Job(TorchFramework(), data, Reader(), base_config(tmp_path, delta=50.0)).run()
    assert optimized is not None
    # the MACs of a sample follow its length: the closing table says which it counted
    (closing,) = [r.getMessage() for r in caplog.records if "Reference Model      Optimized Model" in r.getMessage()]
    assert "MACs (per sample, length 22)" in closing
    for name, model in (("ref_model.onnx", reference), ("opt_model.onnx", optimized)):
        session = onnxruntime.InferenceSession(str(tmp_path / name), providers=["CPUExecutionProvider"])
        assert isinstance(session.get_inputs()[0].shape[1], str)  # the padded length is dynamic
        for inputs, _ in data["test"]:
            assert inputs["ids" if form == "dict" else 0].shape[1] == 23
            np.testing.assert_allclose(onnx_outputs(tmp_path / name, inputs), torch_outputs(model, inputs),
                                       rtol=1e-3, atol=1e-4)


def export_of(model, splits, tmp_path, **options):
    """The onnx file of ``model`` written as a run writes it, from the training split, after the run
    has read every batch of every split (its evaluations and trainings do)."""
    for split in splits.values():
        for _ in split:
            pass
    path = tmp_path / "m.onnx"
    TorchFramework().parse_model(model, {}).save_as("onnx", dataloader=splits["train"], dynamic_input="bchw",
                                                    path=str(path), **options)
    return onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"]).get_inputs()[0].shape


@pytest.mark.parametrize("longest, options, length_axis", [
    ((7, 7), {}, 7),                                                   # never varies: stays as it is
    ((22, 23), {}, str),                                               # varies between splits
    ((22, 23), {"dynamic_axes": {"ids": {0: "batch"}}}, 22),           # the caller's choice wins
    ((22, 23), {"dynamo": True}, str),
    ((22, 23), {"dynamo": False}, str),
], ids=["fixed", "varying", "caller-axes", "torch-export", "tracing-exporter"])
def test_exported_axes_are_dynamic_where_the_data_varies(tmp_path, longest, options, length_axis):
    splits = TorchFramework(batch_size=8).create_dl(loaders("ids", *longest), None)
    shape = export_of(Reader(), splits, tmp_path, **options)
    assert isinstance(shape[1], str) if length_axis is str else shape[1] == length_axis


def test_an_export_that_cannot_take_the_data_lengths_is_an_error(tmp_path, monkeypatch):
    # An exporter that keeps the traced length whatever it is asked: the file is refused, not kept.
    real_export = torch.onnx.export

    def frozen(model, args, f, **kwargs):
        kwargs.pop("dynamic_axes", None), kwargs.pop("dynamic_shapes", None)
        return real_export(model, args, f, **kwargs)

    monkeypatch.setattr(torch.onnx, "export", frozen)
    splits = TorchFramework(batch_size=8).create_dl(loaders("ids"), None)
    with pytest.raises(Exception, match=r"does not run on inputs of shapes \[\(\d+, 23\)\]"):
        export_of(Reader(), splits, tmp_path)
    assert not (tmp_path / "m.onnx").exists()


def test_the_dependency_graph_librarys_warnings_go_to_the_log(tmp_path, caplog):
    # Widths inferred through a stacked recurrent layer run into the library's recursion limit, which
    # it warns about at every prune; the prunes themselves go ahead.
    caplog.set_level(logging.DEBUG, logger="tarvelo_torch.surgeon")
    config = base_config(tmp_path, delta=30.0, optimization="latency", bspu={"steps": 1, "latency_runtime": None},
                         export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        optimized = Job(TorchFramework(), loaders("ids"), Reader(cell=functools.partial(nn.GRU, num_layers=2)),
                        config).run(dryrun=True)
    assert optimized is not None
    assert not [w for w in caught if "torch_pruning" in w.filename], [str(w.message) for w in caught]
    assert "The dependency graph library warned: UserWarning: Maximum recursive depth reached!" in caplog.messages


# ---------------------------------------------------------------- made-up inputs real models accept
@pytest.mark.parametrize("last, fmt", [("gathered", "onnx"), ("packed", "jit")])
def test_models_reading_sequence_lengths_run_end_to_end(tmp_path, last, fmt):
    # Zero lengths stop both: a gather at index -1, a packed sequence of length 0. (torch's onnx
    # exporters cannot write packed sequences, so that model is exported to TorchScript.)
    config = base_config(tmp_path, delta=50.0, optimization="latency", export={
        "format": fmt, "kwargs": {"root_path": str(tmp_path)}})
    assert Job(TorchFramework(), loaders("dict"), Reader(last), config).run(dryrun=True) is not None
    assert os.path.exists(tmp_path / f"opt_model.{'onnx' if fmt == 'onnx' else 'pt'}")


@pytest.mark.parametrize("last", ["gathered", "packed"])
def test_pruned_models_reading_sequence_lengths_reload_from_their_model_file(tmp_path, last):
    # The reload has no data: the traced inputs' largest values stand in for it (lengths above 0).
    recipe = {"layers": {"head.0": {"operator": "l1cprune", "params": {"ratio": 0.5}}}}
    config = base_config(tmp_path, delta=50.0, optimization="custom", custom_compression=recipe,
                         export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    data = loaders("dict")
    optimized = Job(TorchFramework(), data, Reader(last), config).run()
    assert optimized.head[0].out_features < 16
    reloaded = Job.load_from_pickle(TorchFramework(), str(tmp_path / "opt_model.pkl"), Reader(last))
    inputs, _ = next(iter(data["test"]))
    torch.testing.assert_close(torch_outputs(reloaded, inputs), torch_outputs(optimized, inputs))


class NonNegative(nn.Module):
    """A model whose inputs must be intensities (never negative): random normal values fail it."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.body = nn.Sequential(nn.Linear(6, 16), nn.ReLU(), nn.Linear(16, 16), nn.ReLU(), nn.Linear(16, 2))

    def forward(self, x):
        if (x < 0).any():
            raise ValueError("intensities are never negative")
        return self.body(torch.log1p(x))


def test_a_model_made_up_inputs_fail_goes_on_with_real_batches(tmp_path, caplog):
    g = torch.Generator().manual_seed(0)
    x = torch.rand(48, 6, generator=g)
    data = {"train": torch.utils.data.TensorDataset(x, (x[:, 0] > 0.5).long()),
            "test": torch.utils.data.TensorDataset(x[:24], (x[:24, 0] > 0.5).long())}
    # (Its data-dependent check has no onnx form: the state dict is exported.)
    config = base_config(tmp_path, delta=50.0, optimization="latency",
                         export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    with caplog.at_level(logging.WARNING):
        assert Job(TorchFramework(batch_size=8), data, NonNegative(), config).run(dryrun=True) is not None
    said = [r.getMessage() for r in caplog.records if "Made-up inputs fail" in r.getMessage()]
    assert len(said) == 1 and "intensities are never negative" in said[0] and "\n" not in said[0]


def test_made_up_integer_inputs_are_samples_of_the_first_batch():
    splits = make_data_splits(**loaders("tuple"))
    ids, lengths = splits["train"].forward_pass.create_random_model_inputs(64)
    first_ids, first_lengths = next(iter(splits["train"]))[0]
    assert ids.shape == (64, first_ids.shape[1]) and lengths.min() >= 3
    # Whole samples, the same for both inputs, in the batch's order.
    rows = [next(i for i in range(len(first_ids)) if torch.equal(first_ids[i], row)) for row in ids]
    assert rows == sorted(rows) and torch.equal(lengths, first_lengths[rows])


# ---------------------------------------------------------------- a quiet console
@pytest.mark.parametrize("model", [Reader(cell=nn.LSTM), "soft-max-pool"], ids=["lstm", "tracer-fails"])
def test_exports_keep_the_exporter_chatter_in_the_log(tmp_path, capfd, caplog, recwarn, model):
    if model == "soft-max-pool":
        torch.manual_seed(0)
        model = nn.Sequential(nn.Embedding(VOCAB, 8), SoftMaxPool(), nn.Linear(8, 2))
    splits = TorchFramework(batch_size=8).create_dl(loaders("ids"), None)
    with caplog.at_level(logging.DEBUG, logger="tarvelo_torch.export"):
        export_of(model, splits, tmp_path)
    out, err = capfd.readouterr()
    assert out == err == "" and not [w for w in recwarn if "_flat_weights" in str(w.message)]
    logged = "\n".join(r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG)
    assert ("_flat_weights" in logged) if isinstance(model, Reader) else ("Torch IR graph at exception" in logged)


class SoftMaxPool(nn.Module):
    """A smooth maximum over the sequence through torch.logaddexp, which the tracing exporter cannot
    write (it fails, printing its graph from C++) and torch.export writes."""

    def forward(self, x):
        return torch.logaddexp(x[:, 0], x[:, 1:].amax(1))
