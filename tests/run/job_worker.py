"""One process of a whole Job run data-parallel, started by torchrun:

    torchrun --nproc-per-node 2 ... job_worker.py OUT_DIR
        [tiny|frozen-bn|frozen|deep|deep-dropout|corrupt|failing-eval|failing-loop|restless|class-norm|stream|
         integers [CONFIG_JSON]]

Every process runs the same script, as a caller's would: the same data, the same model, the same
configuration exporting to OUT_DIR/exports. Each writes what it saw to OUT_DIR/rank<r>.json (its role,
whether Job.run returned a model, the files its model exports wrote, its cache lookups as
[object name, found]) and the returned model's weights to OUT_DIR/rank<r>.npz. With "deep", the model
has enough convolutions for a search that decomposes some, judged by the share of weights it keeps
(the same steps whatever training does), and with "deep-dropout" its training draws from torch's
random state (dropout after each convolution), and so does its evaluation, which runs the model over the
test split (the master alone evaluates) and adds under a thousandth for how sure the model is there; with
"failing-loop", a "latency" run trains through the caller's own loop, which raises at its second call in the second process only; with "corrupt", a sample of the training data fails to load
in the second process only, once training has started; with "failing-eval", the evaluation function
raises at the first candidate the profiler measures (the master alone evaluates); with "frozen-bn", the
tiny model trains with its batch norm held in evaluation mode, its statistics those of
`with_trained_statistics`; with "frozen", no parameter of the tiny model requires a gradient; with
"restless", the model's forward changes its module in place (`Restless`), and the report holds what the
caller's module keeps after the run ("kept"); with "class-norm", the tiny model's class holds a batch norm
(`ClassNorm`); with "stream", the training split is a DataLoader over a stream without a length; with
"integers", the tiny model returns beside its logits its first convolution's output rounded to 1e-4, as
integers (`WithIntegers`; its own loss and metric read the logits).
CONFIG_JSON, when given, holds top-level configuration entries set over the usual ones. A process
handed what the others are not: RANK1_CONFIG (JSON) holds top-level entries set over the configuration
of the process of rank 1 only, RANK1_TRAIN_SAMPLES the number of samples of its training split (48
elsewhere), RANK1_BATCH_SIZE its framework's batch size (16 elsewhere), RANK1_ENV (JSON) environment
variables set in it before its Job, RANK1_MODEL "one-more-block" (its model has one more convolution
and ReLU), "other-weights" (its model's weights and buffers drawn from another seed), "frozen-first-layer"
(its first convolution's weight does not train), "hooked" (a forward hook halves that convolution's
output) or "gelu" (GELU in place of each ReLU), and
RANK1_METRIC_KEY the key its evaluation function returns the accuracy under (the configuration's
'accuracy' elsewhere). The report also says whether the caller's module kept every parameter and buffer
bit for bit ("caller_kept"), whether the master's manifest was there as the process's run returned
("masters_manifest"), and the launcher's attempt (its restart count). RANK1_MKLDNN=0 turns oneDNN's
kernels off in the process of rank 1 once its model is built: its convolutions round otherwise, as on a
machine with another CPU. TIMING_BY_SIZE=1 times each model by its size (`run_helpers.timing_by_size`),
and the report counts the measurements the process made ("timings").
"""
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from robust_job import deep_cnn  # noqa: E402
from run_helpers import (Restless, base_config, restless_cnn, synthetic, timing_by_size, tiny_cnn,  # noqa: E402
                         with_trained_statistics)
from shared_helpers import stream  # noqa: E402


class ClassNorm(torch.nn.Sequential):
    """A batch norm every instance shares: no process can keep it apart from the caller's model."""
    norm = torch.nn.BatchNorm2d(8)


class CorruptOnRankOne(torch.utils.data.Dataset):
    """Its samples fail to load in the second process after the checks before any work have read them."""

    def __init__(self, samples):
        self.samples, self.loaded = samples, 0

    def __len__(self):
        return len(self.samples)

    def __getitem__(self, i):
        self.loaded += 1
        if self.loaded > 150 and os.environ["RANK"] == "1":
            raise RuntimeError(f"corrupt sample {i}")
        return self.samples[i]


class WithIntegers(torch.nn.Sequential):
    """The tiny CNN returning its logits and its first convolution's output rounded to 1e-4, as integers:
    integers made from floats, which another kernel's rounding flips here and there."""

    def forward(self, x):
        features = self[0](x)
        out = features
        for layer in list(self)[1:]:
            out = layer(out)
        return out, (features * 1e4).round().to(torch.int32)


class LogitsLoss:
    """The cross-entropy of the logits, the first of the model's outputs."""

    def __call__(self, native_model, batch, device):
        inputs, labels = batch
        return torch.nn.functional.cross_entropy(native_model(inputs.to(device))[0], labels.to(device))


@torch.no_grad()
def logits_accuracy(native_model, data_split, device=None):
    was_training = native_model.training
    native_model.eval()
    hits = sum((native_model(x)[0].argmax(1) == y).sum().item() for x, y in data_split)
    native_model.train(was_training)
    return {"accuracy": 100.0 * hits / data_split.dataset_size}


def failing_on_a_candidate(native_model, data_split, device=None):
    from brenholt.profiler.profiler import measured_model
    from tarvelo_torch.training import classification_accuracy

    if measured_model() == "Candidate":
        raise RuntimeError("eval boom on the master")
    return classification_accuracy(native_model, data_split, device)


def handed_to_rank_one(native, how):
    """The model the process of rank 1 alone is handed (RANK1_MODEL)."""
    if how == "one-more-block":
        layers = list(native)
        return torch.nn.Sequential(*layers[:5], torch.nn.Conv2d(8, 8, 3, padding=1), torch.nn.ReLU(), *layers[5:])
    if how == "other-weights":  # built from another seed, as a script that seeds by rank does
        g = torch.Generator().manual_seed(99)
        with torch.no_grad():
            for tensor in list(native.parameters()) + list(native.buffers()):
                if tensor.is_floating_point():
                    tensor.copy_(torch.rand(tensor.shape, generator=g) + 0.5)
        return native
    if how == "frozen-first-layer":
        native[0].weight.requires_grad_(False)
        return native
    if how == "hooked":
        native[0].register_forward_hook(lambda module, args, out: out * 0.5)
        return native
    if how == "gelu":
        return torch.nn.Sequential(*(torch.nn.GELU() if isinstance(m, torch.nn.ReLU) else m for m in native))
    assert how is None, how
    return native


def kept_share(size, over_data):
    """A metric of the share of the weights a network keeps; `over_data`: plus, under a thousandth, how sure
    the network is of the split's labels, so that a training keeps its later epochs where they are surer (the
    search takes the same steps), found by running the network over the split, its loader drawing from torch's
    random state."""
    def share(net, split, device=None):
        kept = 100.0 * sum(p.numel() for p in net.parameters()) / size
        if not over_data:
            return kept
        was_training = net.training
        net.eval()
        with torch.no_grad():
            sure = torch.cat([net(x).softmax(1).gather(1, y[:, None]) for x, y in split]).mean().item()
        net.train(was_training)
        return kept + sure / 1000
    return share


def keyed_accuracy(native_model, data_split, device=None):
    from tarvelo_torch.training import classification_accuracy

    key = os.environ.get("RANK1_METRIC_KEY", "accuracy") if os.environ["RANK"] == "1" else "accuracy"
    return {key: classification_accuracy(native_model, data_split, device)["accuracy"]}


def failing_loop():
    """The caller's own loop, raising at its second call (the epoch timed after the one tried before any
    work) in the second process only."""
    from tarvelo.training.external import ExternalTrainingLoop

    calls = []

    def train_function(native, args):
        calls.append(1)
        if len(calls) == 2 and os.environ["RANK"] == "1":
            raise RuntimeError("loop boom in the second process")
        return native
    return ExternalTrainingLoop(train_function, {"epochs": 1, "validation": True})


def main(out, model="tiny", extra="{}"):
    from tarvelo.framework.distributed import get_horovod_thread_code
    from tarvelo.job import Job
    from tarvelo.tcache import TarveloCache
    from tarvelo_torch import TorchFramework
    from tarvelo_torch.model import TorchModel

    torch.set_num_threads(1)
    saved = []
    plain_save = TorchModel.save_as

    def recording_save(self, fmt, **kwargs):
        saved.append(os.path.basename(kwargs["path"]))
        return plain_save(self, fmt, **kwargs)

    TorchModel.save_as = recording_save
    lookups = []
    plain_load = TarveloCache.load

    def recording_load(self, obj=None, path=None, raise_on_miss=False):
        found = plain_load(self, obj, path, raise_on_miss)
        lookups.append([self.obj_name, found is not None])
        return found

    TarveloCache.load = recording_load
    timings = None
    if os.environ.get("TIMING_BY_SIZE"):
        from tarvelo_torch import latency

        latency.measure_latency = timings = timing_by_size(latency.measure_latency)
    rank = int(os.environ["RANK"])
    data = {"train": synthetic(int(os.environ.get("RANK1_TRAIN_SAMPLES", 48)) if rank == 1 else 48, 0),
            "test": synthetic(24, 1)}
    if model == "corrupt":
        data["train"] = CorruptOnRankOne(data["train"])
    elif model == "stream":
        data["train"] = torch.utils.data.DataLoader(stream(data["train"]), batch_size=16)
    config = base_config(os.path.join(out, "exports"), delta=40.0)
    if model in ("deep", "deep-dropout"):
        native = deep_cnn(dropout=model == "deep-dropout")
        size = sum(p.numel() for p in native.parameters())
        config.update(delta=45.0, export={"format": "native", "kwargs": {"root_path": os.path.join(out, "exports")}})
        kept = {"eval_func": kept_share(size, over_data=model == "deep-dropout")}
    elif model == "frozen-bn":  # trains with its batch norm's statistics frozen
        native, kept = with_trained_statistics(tiny_cnn()).train(), {}
        native[1].eval()
    elif model == "frozen":
        native, kept = tiny_cnn().requires_grad_(False), {}
    elif model == "failing-eval":
        native, kept = tiny_cnn(), {"eval_func": failing_on_a_candidate}
    elif model == "restless":  # onnx cannot hold its generator's draw
        native, kept = restless_cnn(), {}
        config["export"]["format"] = "native"
    elif model == "failing-loop":
        native, kept = tiny_cnn(), {}
        config.update(optimization="latency", external_training_loop=failing_loop())
    elif model == "class-norm":
        native, kept = ClassNorm(*tiny_cnn()), {}
    elif model == "integers":
        native, kept = WithIntegers(*tiny_cnn()), {"eval_func": logits_accuracy}
        config["full_trainer"]["loss_function"] = {"type": LogitsLoss, "kwargs": {}}
    else:
        native, kept = tiny_cnn(), {}
    if "RANK1_METRIC_KEY" in os.environ:
        kept["eval_func"] = keyed_accuracy
    config.update(json.loads(extra))
    batch_size = 16
    if rank == 1:
        config.update(json.loads(os.environ.get("RANK1_CONFIG", "{}")))
        batch_size = int(os.environ.get("RANK1_BATCH_SIZE", batch_size))
        os.environ.update(json.loads(os.environ.get("RANK1_ENV", "{}")))
        native = handed_to_rank_one(native, os.environ.get("RANK1_MODEL"))
        if os.environ.get("RANK1_MKLDNN") == "0":
            torch.backends.mkldnn.enabled = False
    handed = {k: v.clone() for k, v in native.state_dict(keep_vars=False).items()}
    result = Job(TorchFramework(batch_size=batch_size), data, native, config, **kept).run()

    report = {"role": get_horovod_thread_code().value, "returned": isinstance(result, torch.nn.Module),
              "saved": saved, "lookups": lookups, "attempt": os.environ.get("TORCHELASTIC_RESTART_COUNT"),
              "caller_kept": all(torch.equal(v, native.state_dict()[k]) for k, v in handed.items()),
              "masters_manifest": os.path.exists(os.path.join(out, "exports", "manifest.json")),
              "timings": timings and timings.calls}
    if model == "restless":
        report["kept"] = next(m for m in native.modules() if isinstance(m, Restless)).kept()
    with open(os.path.join(out, f"rank{rank}.json"), "w") as f:
        json.dump(report, f)
    if result is not None:
        np.savez(os.path.join(out, f"rank{rank}.npz"),
                 **{k: v.detach().numpy() for k, v in result.state_dict().items()})
    if torch.distributed.is_initialized():
        torch.distributed.destroy_process_group()


if __name__ == "__main__":
    main(*sys.argv[1:])
