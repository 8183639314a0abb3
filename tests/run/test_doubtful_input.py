"""Doubtful input, and an outcome that is no optimization, are said once and plainly."""
import logging

import onnx
import pytest
import torch

from tarvelo.conductor import Conductor
from tarvelo.job import Job
from tarvelo_torch import TorchFramework

from run_helpers import base_config, synthetic, tiny_cnn

FEW = "The evaluation split 'test' holds only"
BIG_BATCH = "is larger than the 'train' split"


@pytest.mark.parametrize("train,test,batch_size,said", [
    (48, 1, 8, {FEW: "The evaluation split 'test' holds only 1 sample: a metric over it takes only a few values "
                     "(an accuracy moves in steps of 100 %)"}),
    (48, 6, 8, {FEW: "holds only 6 samples: a metric over it takes only a few values (an accuracy moves in steps "
                     "of 16.7 %)"}),
    (48, 24, 64, {BIG_BATCH: "The batch size 64 is larger than the 'train' split (48 samples): every epoch is a "
                             "single batch"}),
    (48, 24, 48, {}),
])
def test_doubtful_data_is_warned_about_once_before_any_work(tmp_path, caplog, train, test, batch_size, said):
    data = {"train": synthetic(train, 0), "test": synthetic(test, 1)}
    conductor = Conductor(TorchFramework(batch_size=batch_size), data, tiny_cnn(), base_config(tmp_path))
    caplog.set_level(logging.INFO)
    model, splits = conductor.come_on_stage()
    conductor.sanity_check(model.clone(), splits)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    for key in (FEW, BIG_BATCH):
        found = [w for w in warnings if key in w]
        if key in said:
            assert len(found) == 1 and said[key] in found[0]
        else:
            assert found == []


class BatchRecorder(torch.nn.Module):
    """The tiny CNN, recording the batch sizes its forward meets (in a class list: copies share it)."""
    seen = []

    def __init__(self):
        super().__init__()
        self.net = tiny_cnn()

    def forward(self, x):
        BatchRecorder.seen.append(int(x.shape[0]))
        return self.net(x)


@pytest.mark.parametrize("batch_size,largest", [(4096, 48), (32, 32)])
def test_made_up_inputs_take_no_more_samples_than_the_largest_real_batch(tmp_path, caplog, batch_size, largest):
    # A batch size far above the training split is warned about and trained as one batch; the made-up
    # inputs of the up-front probe and of the measurements (twice the training batch) must follow the
    # batches the data yields, not the batch size asked for, which no batch reaches (10**9 samples
    # exhausted the memory).
    BatchRecorder.seen.clear()
    data = {"train": synthetic(48, 0), "test": synthetic(24, 1)}
    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=batch_size), data, BatchRecorder(), base_config(tmp_path)).run()
    assert out is not None
    assert max(BatchRecorder.seen) == 2 * largest
    said = [r.getMessage() for r in caplog.records]
    assert any(f"(ms, batch {2 * largest})" in m for m in said)


def test_a_final_training_that_is_not_kept_is_said_once_and_the_verdict_names_what_is_returned(data, tmp_path, caplog):
    native = tiny_cnn().eval()
    initial = native[0].weight.detach().clone()

    def untouched_only(model, split, device=None):
        # Any training costs the metric: no candidate meets the target, and the final training of the
        # reference falls below it too, so the run keeps the reference as it was.
        return 50.0 if torch.equal(model[0].weight.detach().cpu(), initial) else 10.0

    caplog.set_level(logging.INFO)
    out = Job(TorchFramework(batch_size=16), data, native, base_config(tmp_path), eval_func=untouched_only).run()
    said = [r.getMessage() for r in caplog.records]
    # a training that loses more than half the metric it started from is said as the divergence it most
    # often is, with the rate to lower, in the search's summary and at the final training
    assert ("Training to convergence fell below the target (10 < 45): keeping the model as it was before; it lost "
            "more than half the metric it started from (50), so it likely diverged: a lower learning rate "
            "('full_trainer.optimizer' is Adam at 0.01) trains more steadily") in said
    assert any(m.startswith("No candidate of the bsd search was kept") and "the trainings may have diverged, the best "
               "of them ending at 10, under half the reference's 50: a lower learning rate ('full_trainer.optimizer' "
               "is Adam at 0.01)" in m for m in said), said
    assert not any("retrained" in m for m in said)
    assert ("No layer of the model was replaced, pruned or quantized and its training to convergence was not kept: "
            "the result is the reference model as it was") in said
    assert ("Unfortunately Tarvelo was not able to optimize the reference model: Job.run returns the reference model "
            "as it was") in said
    assert out is not native and torch.equal(out[0].weight, initial)


class TokenClassifier(torch.nn.Module):
    """Called as transformers' models are, model(**inputs): with 'labels' it returns its loss first."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.embed, self.body = torch.nn.Embedding(50, 8), torch.nn.Sequential(
            torch.nn.Linear(8, 16), torch.nn.ReLU(), torch.nn.Linear(16, 16), torch.nn.ReLU(), torch.nn.Linear(16, 2))

    def forward(self, input_ids, attention_mask=None, labels=None):
        logits = self.body(self.embed(input_ids).mean(dim=1))
        return logits if labels is None else (torch.nn.functional.cross_entropy(logits, labels), logits)


class TokenizedSplit(torch.utils.data.Dataset):
    def __init__(self, n, with_labels):
        g = torch.Generator().manual_seed(n)
        self.ids, self.with_labels = torch.randint(0, 50, (n, 6), generator=g), with_labels

    def __len__(self):
        return len(self.ids)

    def __getitem__(self, i):
        label = self.ids[i, 0] % 2
        inputs = {"input_ids": self.ids[i], "attention_mask": torch.ones(6, dtype=torch.long)}
        return (dict(inputs, labels=label) if self.with_labels else inputs), label


class LabelsUnread(TokenClassifier):
    """Takes 'labels' as transformers' models do, and never reads them."""

    def forward(self, input_ids, attention_mask=None, labels=None):
        return self.body(self.embed(input_ids).mean(dim=1))


PUT_BESIDE = ("Put the labels beside the dict of inputs, not in it: batches of ({'input_ids': ..., 'attention_mask': "
              "...}, labels)")


def read(files):
    return ("The inputs of the splits 'train', 'test' hold 'labels', which the model's forward reads: it computes its "
            f"loss in every call,{files} and the latency timed includes the loss. {PUT_BESIDE}")


def unread(files):
    return ("The inputs of the splits 'train', 'test' hold 'labels', which the model's forward takes but does not "
            f"read: it returns the same without them{files}. {PUT_BESIDE}")


# A tokenizer-style batch with the labels among the inputs makes a model that reads them compute its loss in
# every call, its timing included, and the files that trace its forward: said once, before any work, with what
# to do. Files of the weights alone ("native", "zorv") are as they would be without the labels. A model that
# takes the labels and never reads them computes no loss: the line said it did.
@pytest.mark.parametrize("model, with_labels, formats, line", [
    (TokenClassifier, True, "onnx", read(" its onnx files take 'labels' as an input and return the loss first,")),
    (TokenClassifier, True, "jit",
     read(" its TorchScript files take 'labels' as an input and return the loss first,")),
    (TokenClassifier, True, ["native", "jit", "onnx"],
     read(" its onnx and TorchScript files take 'labels' as an input and return the loss first,")),
    (TokenClassifier, True, ["native", "zorv"], read("")),
    (TokenClassifier, False, "onnx", None),
    (LabelsUnread, True, "onnx", unread("")),
], ids=["onnx", "jit", "all-traced", "weights-alone", "without-labels", "unread"])
def test_labels_among_the_inputs_are_said_once_before_any_work(tmp_path, caplog, model, with_labels, formats, line):
    caplog.set_level(logging.INFO)
    data = {"train": TokenizedSplit(32, with_labels), "test": TokenizedSplit(16, with_labels)}
    config = base_config(tmp_path, export={"format": formats, "kwargs": {"root_path": str(tmp_path)}})
    Job(TorchFramework(batch_size=8), data, model(), config).run(dryrun=True)
    messages = [r.getMessage() for r in caplog.records]
    said = [i for i, m in enumerate(messages) if "hold 'labels'" in m]
    if line is None:
        assert said == []
        return
    (at,) = said
    assert messages[at] == line
    assert at < messages.index("Trying forward passes on training data...")


def logits_of(outputs):
    return outputs[1] if isinstance(outputs, tuple) else outputs


class LogitsLoss:
    def __init__(self, **kwargs):
        pass

    def __call__(self, native_model, batch, device):
        inputs, labels = batch
        return torch.nn.functional.cross_entropy(logits_of(native_model(**inputs)), labels)


def logits_accuracy(native_model, split, device=None):
    with torch.no_grad():
        hits = [(logits_of(native_model(**x)).argmax(1) == y).float().mean().item() for x, y in split]
    return 100 * sum(hits) / len(hits)


# What the line says of the files is what the run's files hold: read from the files written.
@pytest.mark.parametrize("model, line, loss_first", [
    (TokenClassifier,
     read(" its onnx and TorchScript files take 'labels' as an input and return the loss first,"), True),
    (LabelsUnread, unread(", yet its TorchScript files take 'labels' as an input"), False),
], ids=["read", "unread"])
@pytest.mark.filterwarnings("ignore:`torch.jit.load` is deprecated:DeprecationWarning")
def test_what_the_line_says_of_the_files_is_what_they_hold(tmp_path, caplog, model, line, loss_first):
    caplog.set_level(logging.INFO)
    data = {"train": TokenizedSplit(32, True), "test": TokenizedSplit(16, True)}
    config = base_config(tmp_path, export={"format": ["onnx", "jit"], "kwargs": {"root_path": str(tmp_path)}})
    Job(TorchFramework(batch_size=8), data, model(), config, eval_func=logits_accuracy,
        loss_function_cls=LogitsLoss).run(dryrun=True)
    assert [r.getMessage() for r in caplog.records if "hold 'labels'" in r.getMessage()] == [line]

    traced = torch.jit.load(str(tmp_path / "ref_model.pt"))
    assert "labels" in [a.name for a in traced.forward.schema.arguments]
    inputs = dict(TokenizedSplit(2, True)[0][0])
    outputs = traced(*(inputs[k][None] for k in ("input_ids", "attention_mask", "labels")))
    assert isinstance(outputs, tuple) is loss_first
    graph = onnx.load(str(tmp_path / "ref_model.onnx")).graph
    ranks = [len(o.type.tensor_type.shape.dim) for o in graph.output]
    if loss_first:
        assert outputs[0].dim() == 0 and "labels" in [i.name for i in graph.input] and ranks == [0, 2]
    else:
        assert ranks == [2]  # the logits alone: no loss, whether the exporter kept the unread input or not


class SquaredError:
    """A regression loss of the caller's: the first output against the label."""

    def __init__(self, **kwargs):
        pass

    def __call__(self, native_model, batch, device):
        inputs, labels = batch
        return ((native_model(inputs)[:, 0] - labels.float()) ** 2).mean()


def rmse(native, split, device=None):
    with torch.no_grad():
        errors = [((native(x)[:, 0] - y.float()) ** 2) for x, y in split]
    return float(torch.cat(errors).mean().sqrt())


def regression(root, eval_key, eval_func=rmse):
    """A "__custom__" run whose metric is `eval_func`'s number, under `eval_key`."""
    return base_config(root, task_type="__custom__", delta=0.05, full_trainer={
        "eval_func": eval_func, "eval_key": eval_key, "loss_function": {"type": SquaredError},
        "optimizer": {"name": "Adam", "lr": 0.01}, "eval_freq": 1, "eval_skip": 0, "epochs": 1,
        "early_stopping_patience": 1, "scheduler": None},
        retune={"loop_params": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 0.01}}})


def negative_mse(native, split, device=None):
    return -rmse(native, split) ** 2


ERROR_METRIC = "which names an error, but the run takes a greater metric as better"


@pytest.mark.parametrize("make_config,kwargs,said", [
    (lambda root: regression(root, "rmse"), {}, "'full_trainer.eval_key' is 'rmse', " + ERROR_METRIC),
    (lambda root: regression(root, "val_loss"), {}, "'full_trainer.eval_key' is 'val_loss', "),
    (lambda root: regression(root, "top1Error"), {}, "'full_trainer.eval_key' is 'top1Error', "),
    (lambda root: regression(root, "word_error_rate"), {}, "'full_trainer.eval_key' is 'word_error_rate', "),
    (lambda root: regression(root, "Perplexity"), {}, "'full_trainer.eval_key' is 'Perplexity', "),
    # the caller's own key names the metric, whatever its function is called
    (lambda root: regression(root, "score"), {}, None),
    (lambda root: regression(root, "neg_rmse"), {}, None),
    (lambda root: regression(root, "lossless_share"), {}, None),
    (lambda root: regression(root, "miou"), {}, None),
    # without a key of the caller's, the evaluation function's name
    (base_config, {"eval_func": rmse}, "The evaluation function is 'rmse', " + ERROR_METRIC +
     " (the target is the reference's metric less 'delta', and each training keeps its greatest evaluation): return "
     "the error negated (-rmse), under a key that says so"),
    (base_config, {"eval_func": negative_mse}, None),
    (base_config, {}, None),
])
def test_a_metric_named_as_an_error_is_said_to_be_taken_greater_is_better(data, tmp_path, caplog, make_config, kwargs,
                                                                          said):
    caplog.set_level(logging.INFO)
    Conductor(TorchFramework(batch_size=16), data, tiny_cnn(), make_config(tmp_path), **kwargs).come_on_stage()
    found = [r.getMessage() for r in caplog.records if ERROR_METRIC in r.getMessage()]
    assert found == ([] if said is None else [found[0]]) and (said is None or found[0].startswith(said)), found
    assert said is None or "\n" not in found[0]


def test_an_error_metric_is_said_once_before_any_work_of_a_whole_run(data, tmp_path, capsys):
    config = regression(tmp_path, "rmse")
    config.update(optimization="custom", custom_compression={"layers": {"7": {"operator": "svd", "params": {"rank": 1}}}},
                  export={"format": "native", "kwargs": {"root_path": str(tmp_path)}})
    assert Job(TorchFramework(batch_size=16), data, tiny_cnn(), config).run(dryrun=True) is not None
    out = capsys.readouterr().out
    assert out.count(ERROR_METRIC) == 1
    assert out.index(ERROR_METRIC) < out.index("Trying forward passes") < out.index("Target ")
