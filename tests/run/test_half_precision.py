"""Half-precision models run a whole Job in every format that can hold them, their files reloading to
the returned model, or are refused in one line before anything is written."""
import logging
import os

import numpy as np
import onnxruntime
import pytest
import torch
from torch.utils.data import TensorDataset

from tarvelo.job import Job
from tarvelo_torch import TorchFramework
from tarvelo_torch.export import ATOL, HALF_RTOL_UNITS, QUANTIZED_OFF_SHARE, RTOL

from run_helpers import base_config, synthetic, tiny_cnn

# Adam's default eps (1e-8) is zero in float16; 1e-4 is not.
ADAM = {"name": "Adam", "lr": 0.01, "eps": 1e-4}


def half_data(dtype):
    return {name: TensorDataset(split.tensors[0].to(dtype), split.tensors[1])
            for name, split in {"train": synthetic(48, 0), "test": synthetic(24, 1)}.items()}


def half_config(root, fmt, optimizer=ADAM, optimization="compression"):
    config = base_config(root, optimization=optimization)
    config["export"]["format"] = fmt
    if optimizer is None:  # the defaults: SGD at 0.1 with cosine annealing
        del config["full_trainer"]["optimizer"], config["full_trainer"]["scheduler"]
    else:
        config["full_trainer"]["optimizer"] = dict(optimizer)
    return config


def outputs(net, x):
    with torch.no_grad():
        return net.eval()(x).float().numpy()


def off_samples(actual, expected, atol):
    agree = np.abs(actual - expected) <= atol  # NaN agrees with nothing
    return int((~agree).reshape(len(actual), -1).any(axis=1).sum())


def close(actual, expected, dtype, quantized=False):
    actual = np.asarray(actual, dtype=np.float64)
    eps, scale = torch.finfo(dtype).eps, float(np.abs(expected).max())
    # A few units of the format's resolution at the outputs' magnitude.
    atol = 4 * eps * scale
    if quantized:
        # onnxruntime runs a chain of float16 operations in float32 and the exporter folds batch norms
        # into the weights: an activation within a float16 unit of a rounding boundary of its quantizer
        # takes the neighbouring level there, and its sample moves by several units. In float16 that
        # is no rare sample (up to 5 of 24 here), where a step 2% off moves nearly all of them.
        assert off_samples(actual, expected, atol) <= len(actual) // 2, (actual, expected)
        # and those few stay within the export's own rule
        beyond = off_samples(actual, expected, ATOL + max(RTOL, HALF_RTOL_UNITS * eps) * scale)
        assert beyond <= QUANTIZED_OFF_SHARE * len(actual), (beyond, actual, expected)
        return
    np.testing.assert_allclose(actual, expected, rtol=0, atol=atol)


def reloaded_outputs(root, name, fmt, dtype, x):
    path = os.path.join(root, f"{name}.{ {'onnx': 'onnx', 'jit': 'pt', 'native': 'pth'}[fmt] }")
    if fmt == "onnx":
        session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
        return session.run(None, {session.get_inputs()[0].name: x.numpy()})[0]
    if fmt == "jit":
        return outputs(torch.jit.load(path), x)
    fresh = Job.load_from_pickle(TorchFramework(), os.path.join(root, f"{name}.pkl"), tiny_cnn().to(dtype))
    state = torch.load(path, weights_only=True)
    assert all(t.dtype == dtype for t in state.values() if t.is_floating_point())
    fresh.load_state_dict(state)
    return outputs(fresh, x)


@pytest.mark.filterwarnings("ignore:`torch.jit.load` is deprecated:DeprecationWarning")
@pytest.mark.parametrize("dtype,fmt,optimizer,optimization", [
    (torch.float16, "onnx", None, "compression"), (torch.float16, "jit", ADAM, "compression"),
    (torch.float16, "native", None, "compression"), (torch.bfloat16, "jit", None, "compression"),
    (torch.bfloat16, "native", ADAM, "compression"),
    # a quantized model also gets its runtime description, with the step sizes as numbers
    (torch.float16, "onnx", ADAM, "quantization"), (torch.bfloat16, "jit", ADAM, "quantization"),
], ids=["float16-onnx", "float16-jit-adam", "float16-native", "bfloat16-jit", "bfloat16-native-adam",
        "float16-onnx-quantized", "bfloat16-jit-quantized"])
def test_a_half_precision_model_runs_end_to_end_and_its_files_reload(tmp_path, caplog, dtype, fmt, optimizer,
                                                                     optimization):
    caplog.set_level(logging.INFO)
    reference = tiny_cnn().to(dtype)
    x = half_data(dtype)["test"].tensors[0]
    before = outputs(reference, x)

    config = half_config(tmp_path, fmt, optimizer, optimization)
    out = Job(TorchFramework(batch_size=8), half_data(dtype), reference, config).run(dryrun=True)

    assert out is not None and os.path.exists(tmp_path / "manifest.json"), [
        r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert any(hasattr(m, "wbits") for m in out.modules()) == (optimization == "quantization")
    assert {p.dtype for p in out.parameters()} == {dtype}
    expected = outputs(out, x)
    assert np.isfinite(expected).all()
    close(reloaded_outputs(tmp_path, "opt_model", fmt, dtype, x), expected, dtype,
          quantized=optimization == "quantization" and fmt == "onnx")
    close(reloaded_outputs(tmp_path, "ref_model", fmt, dtype, x), before, dtype)
    fresh = Job.load_from_pickle(TorchFramework(), str(tmp_path / "opt_model.pkl"), tiny_cnn().to(dtype))
    np.testing.assert_array_equal(outputs(fresh, x), expected)


@pytest.mark.parametrize("dtype,fmt,optimizer,options,message", [
    (torch.bfloat16, "onnx", ADAM, {}, "The model's weights are torch.bfloat16, which onnxruntime cannot run on the CPU"),
    (torch.bfloat16, ["jit", "onnx"], ADAM, {}, "leave 'onnx' out of 'export' 'format'"),
    (torch.float16, "onnx", {"name": "Adam", "lr": 0.01}, {}, "The optimizer Adam's eps 1e-08 is 0 in torch.float16"),
    (torch.float16, "native", {"name": "RMSprop", "lr": 0.01}, {},
     "give the optimizer settings an 'eps' of at least 1e-4"),
    # the files are float16 without the option: the refusal says so rather than name another precision
    (torch.float16, "onnx", ADAM, {"precision": "fp16"},
     "export precision 'fp16' is not supported by the PyTorch adaptor: it converts no precision, each file holds "
     "the model's own floating type (a float16 model's files are float16)"),
], ids=["bfloat16-onnx", "bfloat16-jit-and-onnx", "float16-adam-eps", "float16-rmsprop-eps", "float16-fp16-option"])
def test_what_half_precision_cannot_do_is_refused_before_anything_is_written(tmp_path, caplog, dtype, fmt,
                                                                             optimizer, options, message):
    caplog.set_level(logging.INFO)
    root = tmp_path / "exports"
    root.mkdir()
    config = half_config(root, fmt, optimizer)
    config["export"]["kwargs"].update(options)

    assert Job(TorchFramework(batch_size=8), half_data(dtype), tiny_cnn().to(dtype), config).run() is None

    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert len(errors) == 1 and message in errors[0], errors  # one line, as a float64 model's
    assert os.listdir(root) == []
    assert not any(r.getMessage().startswith(("Reference Model", "Target ")) for r in caplog.records)


def test_a_bfloat16_training_checkpoints_and_a_rerun_is_served_from_the_cache(tmp_path, cache, caplog):
    # Adam's state is bfloat16 like the weights: the checkpoints store it all the same
    caplog.set_level(logging.INFO)
    config = half_config(tmp_path / "exports", "native")
    config["full_trainer"]["checkpoint"] = {"frequency": 1}
    runs = [Job(TorchFramework(batch_size=8), half_data(torch.bfloat16), tiny_cnn().to(torch.bfloat16),
                config).run() for _ in range(2)]

    assert all(out is not None for out in runs), [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    first, again = (out.state_dict() for out in runs)
    assert first.keys() == again.keys() and all(torch.equal(first[k], again[k]) for k in first)
    assert any("restored from the cache" in r.getMessage() for r in caplog.records)
