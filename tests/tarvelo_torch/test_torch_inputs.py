"""Data as PyTorch users hold it: Datasets or their own DataLoaders, inputs as a tensor, a tuple or a
dict, through a whole Job with the default loss and metric."""
import os
import re

import numpy as np
import onnxruntime
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, Dataset, TensorDataset

from tarvelo.core import seeding
from tarvelo.job import Job
from tarvelo.texceptions import TUserError
from tarvelo_torch import TorchFramework
from tarvelo_torch.inputs import (DataFormError, InputLayout, call_model, keyword_only_inputs, positional, resized,
                                  tensors, to_device)


class TwoInputNet(nn.Module):
    """An image and a vector of side features."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.conv = nn.Conv2d(1, 8, 3, padding=1)
        self.conv2 = nn.Conv2d(8, 8, 3, padding=1)
        self.fc = nn.Linear(8 + 4, 2)

    def forward(self, image, extra):
        x = torch.relu(self.conv2(torch.relu(self.conv(image)))).mean(dim=(2, 3))
        return self.fc(torch.cat([x, extra], dim=1))


class Samples(Dataset):
    """Samples whose inputs take the given form: "tuple" (image, extra) or "dict" {image, extra}."""

    def __init__(self, n, seed, form):
        g = torch.Generator().manual_seed(seed)
        self.images = torch.randn(n, 1, 8, 8, generator=g)
        self.extra = torch.randn(n, 4, generator=g)
        self.labels = (self.images.mean(dim=(1, 2, 3)) > 0).long()
        self.form = form

    def __len__(self):
        return len(self.labels)

    def __getitem__(self, i):
        inputs = (self.images[i], self.extra[i])
        if self.form == "dict":
            inputs = {"image": inputs[0], "extra": inputs[1]}
        return inputs, self.labels[i]


def single_input_cnn():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU(),
                         nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 2))


def tensor_data(n, seed):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(n, 1, 8, 8, generator=g)
    return TensorDataset(x, (x.mean(dim=(1, 2, 3)) > 0).long())


def config(root):
    return {"optimization": "latency", "delta": 50.0,
            "export": {"format": ["onnx", "jit"], "kwargs": {"root_path": str(root)}},
            "full_trainer": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 0.01}, "scheduler": None},
            "retune": {"loop_params": {"epochs": 1}}, "bspu": {"steps": 1}}


@pytest.mark.parametrize("form", ["tensor", "loader", "tuple", "dict"])
def test_each_data_form_runs_a_job_with_the_default_loss_and_metric(tmp_path, form):
    if form in ("tensor", "loader"):
        native = single_input_cnn()
        data = {"train": tensor_data(40, 0), "test": tensor_data(20, 1)}
        if form == "loader":
            data = {"train": DataLoader(data["train"], batch_size=7, shuffle=True),
                    "test": DataLoader(data["test"], batch_size=20)}
    else:
        native = TwoInputNet()
        data = {"train": Samples(40, 0, form), "test": Samples(20, 1, form)}
    out = Job(TorchFramework(batch_size=8), data, native, config(tmp_path)).run(dryrun=True)
    assert isinstance(out, nn.Module)
    assert {"ref_model.onnx", "opt_model.onnx", "opt_model.pt", "opt_model.pkl"} <= set(os.listdir(tmp_path))
    batch = next(iter(DataLoader(Samples(3, 2, form) if form in ("tuple", "dict") else tensor_data(3, 2),
                                 batch_size=3)))
    assert call_model(out, batch[0]).shape == (3, 2)


@pytest.mark.parametrize("form", ["tensor", "tuple", "dict"])
def test_a_program_written_for_the_reference_onnx_runs_unchanged_on_the_optimized_one(tmp_path, form):
    two_inputs = form != "tensor"
    native = TwoInputNet() if two_inputs else single_input_cnn()
    data = ({"train": Samples(40, 0, form), "test": Samples(20, 1, form)} if two_inputs
            else {"train": tensor_data(40, 0), "test": tensor_data(20, 1)})
    # the second convolution decomposed: the two files hold different graphs
    recipe = {"layers": {"conv2" if two_inputs else "2": {"operator": "tucker", "params": {"rank": 4}}}}
    out = Job(TorchFramework(batch_size=8), data, native,
              dict(config(tmp_path), optimization="custom", custom_compression=recipe)).run()
    assert sum(p.numel() for p in out.parameters()) < sum(p.numel() for p in native.parameters())

    # Fed and read by the names a caller sees in ref_model.onnx: the forward's parameters, "output".
    inputs = next(iter(DataLoader(data["test"], batch_size=3)))[0]
    named = dict(zip(("image", "extra"), inputs)) if form == "tuple" else inputs
    feed = {name: t.numpy() for name, t in named.items()} if two_inputs else {"input": inputs.numpy()}

    def deployment(path):
        session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
        return session.run(["output"], feed)[0]

    for path, model in ((tmp_path / "ref_model.onnx", native), (tmp_path / "opt_model.onnx", out)):
        with torch.no_grad():
            expected = call_model(model.eval(), inputs).numpy()
        np.testing.assert_allclose(deployment(path), expected, rtol=1e-3, atol=1e-4)


def test_a_callers_dataloader_is_used_as_it_is():
    seen = []

    def collate(samples):
        seen.append(len(samples))
        return torch.stack([s[0] for s in samples]), torch.stack([s[1] for s in samples])

    loader = DataLoader(tensor_data(10, 0), batch_size=3, collate_fn=collate)
    split = TorchFramework(batch_size=8).create_dl({"train": loader})["train"]
    assert split.dataloader() is loader and split.batch_size == 3 and len(split) == 4
    seen.clear()
    assert [len(b[1]) for b in split] == [3, 3, 3, 1] and seen == [3, 3, 3, 1]
    assert split.dataset_size == 10 and [len(b[1]) for b in split.limited(2)] == [3, 3]


def test_a_stream_without_a_length_is_counted_and_trains_as_its_loader_yields_it(tmp_path, caplog):
    """A DataLoader over an IterableDataset without __len__ has no length either: the split counts its
    batches and samples in one pass, for the training loop, the report and a metric dividing by
    dataset_size; it was refused as a failure of the training settings."""
    from shared_helpers import stream

    seen = []

    @torch.no_grad()
    def accuracy(native, split, device=None):
        seen.append(split.dataset_size)
        return 100.0 * sum((native(x).argmax(1) == y).sum().item() for x, y in split) / split.dataset_size

    data = {"train": DataLoader(stream(tensor_data(20, 0)), batch_size=8), "test": stream(tensor_data(12, 1))}
    split = TorchFramework(batch_size=5).create_dl(data)["train"]
    assert (len(split), split.dataset_size, [len(y) for _, y in split]) == (3, 20, [8, 8, 4])
    caplog.set_level("INFO")
    native = single_input_cnn()
    out = Job(TorchFramework(batch_size=5), data, native, dict(config(tmp_path), optimization="compression"),
              eval_func=accuracy).run()
    assert out is not None and set(seen) == {12}
    said = [r.getMessage() for r in caplog.records]
    assert "Train dataset size: 20 instances" in said and "Test dataset size: 12 instances" in said


class Odd(Dataset):
    def __init__(self, item):
        self.item = item

    def __len__(self):
        return 4

    def __getitem__(self, i):
        return self.item


@pytest.mark.parametrize("train,named", [
    (torch.randn(4, 3), "Data split 'train' is a Tensor: expected a torch Dataset, a DataLoader or a TorchDataSplit"),
    (Odd((torch.zeros(3), torch.zeros(()), torch.zeros(()))), "Data split 'train': expected batches of \\(inputs, targets\\)"),
    (Odd(("text", torch.zeros(()))), "a tuple or list of tensors .* or a dict of tensors"),
    (Odd(({1: torch.zeros(3)}, torch.zeros(()))), "the inputs are a dict of Tensor"),
])
def test_other_data_is_refused_up_front_naming_the_accepted_forms(tmp_path, train, named):
    with pytest.raises((TypeError, TUserError), match=named):
        TorchFramework().create_dl({"train": train})
    assert Job(TorchFramework(), {"train": train, "test": tensor_data(4, 0)}, single_input_cnn(),
               config(tmp_path)).run() is None
    assert not any(name.startswith("ref_model") for name in os.listdir(tmp_path))


def test_input_helpers_keep_each_form():
    image, extra = torch.randn(2, 1, 8, 8), torch.randn(2, 4)
    net = TwoInputNet()
    as_dict = {"extra": extra, "image": image}
    assert positional(net, as_dict)[0] is image  # placed by the forward's signature, not the dict's order
    torch.testing.assert_close(call_model(net, as_dict), call_model(net, (image, extra)))
    from tarvelo_torch.profiling import TorchProfilerBackend

    macs = TorchProfilerBackend().count_macs
    assert macs(net, as_dict) == macs(net, (image, extra)) > 0
    grown = resized(as_dict, 5)
    assert list(grown) == ["extra", "image"] and grown["image"].shape == (5, 1, 8, 8)
    random = InputLayout((image, extra.long())).random(3)
    assert isinstance(random, tuple) and random[0].shape == (3, 1, 8, 8) and random[1].dtype == torch.long
    moved = to_device({"a": [image]}, "cpu")
    assert moved["a"][0] is image


class Signature(nn.Module):
    """A module whose forward has the signature of ``function`` (self left out)."""

    def __init__(self, function):
        super().__init__()
        self.forward = function


@pytest.mark.parametrize("forward, passed, refused", [
    (lambda input_ids, attention_mask=None, labels=None: 0, ["input_ids", "attention_mask", "labels"], []),
    # a parameter the data leaves out before the labels: passed at its default, with or without **kwargs
    (lambda input_ids, attention_mask=None, position_ids=None, labels=None: 0,
     ["input_ids", "attention_mask", None, "labels"], []),
    (lambda input_ids, attention_mask=None, position_ids=None, labels=None, **kwargs: 0,
     ["input_ids", "attention_mask", None, "labels"], []),
    # only what no parameter names, or one after `*`, is taken by keyword only
    (lambda input_ids, attention_mask=None, position_ids=None, **kwargs: 0, None, ["labels"]),
    (lambda input_ids, *, attention_mask=None, labels=None: 0, None, ["attention_mask", "labels"]),
], ids=["named", "unfed-between", "unfed-between-kwargs", "kwargs-only", "after-star"])
def test_dict_inputs_are_passed_by_position_wherever_a_parameter_names_them(forward, passed, refused):
    batch = {"input_ids": torch.zeros(2, 6, dtype=torch.long), "attention_mask": torch.ones(2, 6, dtype=torch.long),
             "labels": torch.zeros(2, dtype=torch.long)}
    net = Signature(forward)
    assert keyword_only_inputs(net, batch) == refused
    if refused:
        with pytest.raises(DataFormError, match=re.escape(f"takes the inputs {refused} by keyword only")):
            positional(net, batch)
    else:
        assert [next((k for k, v in batch.items() if v is t), None) for t in positional(net, batch)] == passed


@pytest.mark.parametrize("inputs", [
    torch.zeros(2, 1, 8, 8), (torch.zeros(2, 1, 8, 8), torch.zeros(2, 6, dtype=torch.long)),
    {"image": torch.zeros(2, 1, 8, 8), "meta": torch.zeros(2, 3, dtype=torch.float64)},
], ids=["tensor", "tuple", "dict"])
def test_an_input_layout_survives_its_plain_form(inputs):
    plain = InputLayout(inputs).to_plain()
    made = InputLayout.from_plain(plain).random(1)
    assert type(made) is type(inputs)
    assert not isinstance(inputs, dict) or list(made) == list(inputs)
    assert [(t.shape, t.dtype) for t in tensors(made)] == [((1,) + t.shape[1:], t.dtype) for t in tensors(inputs)]


def test_a_kept_sample_is_what_made_up_inputs_repeat():
    # made-up token ids (every one the largest seen) hold no end token a model may check each row for
    inputs = {"ids": torch.tensor([[5, 1, 0], [7, 7, 7]]), "x": torch.randn(2, 2).to(torch.bfloat16)}
    made = InputLayout.from_plain(InputLayout(inputs, keep_sample=True).to_plain()).random(3)
    assert made["ids"].tolist() == [[5, 1, 0]] * 3
    assert made["x"].dtype == torch.bfloat16 and torch.equal(made["x"], inputs["x"][:1].expand(3, 2))
    # a sample above the bound is not kept: the layout alone, as a file without one holds
    assert InputLayout(torch.zeros(1, (InputLayout.MAX_KEPT_SAMPLE_BYTES >> 2) + 1), keep_sample=True).sample is None



def test_made_up_float_inputs_follow_the_run_seed_not_what_drew_before(monkeypatch):
    # A pruned model's file records such a sample: a run resumed past cached steps, or another process of
    # the run, must make up the one the uninterrupted master made up.
    layout = InputLayout({"image": torch.zeros(2, 1, 8, 8), "meta": torch.zeros(2, 3, dtype=torch.float64)})
    torch.manual_seed(1)
    first = layout.random(2)
    torch.manual_seed(2)
    torch.randn(5)
    before = torch.get_rng_state()
    again = layout.random(2)
    assert all(torch.equal(first[k], again[k]) for k in first)
    assert torch.equal(torch.get_rng_state(), before)  # the process-wide generator is left to its owner
    assert not torch.equal(layout.random(3)["image"][:2], first["image"])  # another size, another draw
    monkeypatch.setattr(seeding, "RUN_SEED", 5)
    assert not torch.equal(layout.random(2)["image"], first["image"])

@pytest.mark.parametrize("change, message", [
    (lambda p: p["inputs"].__setitem__(0, [[1 << 14, 1 << 14], "float32"]), "larger than any model input"),
    # each input under the bound, together far above it
    (lambda p: p.update(keys=[f"x{i}" for i in range(64)], inputs=[[[1 << 25], "float64"]] * 64),
     "larger than any model input"),
    (lambda p: p["inputs"].__setitem__(0, [[3], "Tensor"]), "unknown element type 'Tensor'"),
    (lambda p: p["inputs"].__setitem__(0, [[-1], "float32"]), "no \\(shape, element type\\) pair"),
    (lambda p: p.update(keys=["image"]), "do not name each input once"),
    (lambda p: p.update(is_tuple=True), "input form is unclear"),
    (lambda p: p.pop("inputs"), "expected the entries"),
    (lambda p: p["inputs"].__setitem__(0, [[3], "float32", 1]), "does not fit the element type 'float32'"),
    (lambda p: p["inputs"].__setitem__(0, [[3], "uint8", 300]), "does not fit the element type 'uint8'"),
    (lambda p: p["inputs"].__setitem__(0, [[3], "float32", None, np.zeros(2, np.float32)]), "is no float32 array of"),
    (lambda p: p["inputs"].__setitem__(0, [[3], "float32", None, np.zeros(3, np.float64)]), "is no float32 array of"),
    (lambda p: p["inputs"].__setitem__(0, [[3], "float32", None, [0.0] * 3]), "is no float32 array of"),
], ids=["huge", "huge_together", "dtype", "shape", "keys", "form", "missing", "float_fill", "fill_range",
        "sample_shape", "sample_dtype", "sample_list"])
def test_a_malformed_input_layout_is_refused(change, message):
    plain = InputLayout({"image": torch.zeros(2, 3), "meta": torch.zeros(2, 3)}).to_plain()
    change(plain)
    with pytest.raises(ValueError, match=message):
        InputLayout.from_plain(plain)
