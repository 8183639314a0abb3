"""Whole `Job` dry runs on the stock models of torchvision, timm and transformers at their full size,
read against what the run did: the layers kept at the model's ends (the console's line against the
model's real first and last layers), how many layers between them the run reached and changed, the
caller's module afterwards (every parameter and buffer bit for bit, every module's mode), the
returned model's metric measured again against the one printed, weight ties, wall time and peak
memory. `three-jobs` runs one case three times in one process and counts what stays alive.

Models are built with random weights (nothing is downloaded); the data is synthetic: normal images
of the model's input size, or random token ids, labelled by the reference's own predictions so that
its metric is 100 and a candidate's is a real figure. The target is 0, so that every layer in reach
is changed.

These libraries need a torch newer than the project's, so this runs in a venv of its own:

    python -m venv .venv-tv && .venv-tv/bin/pip install torch==2.14.1 torchvision==0.29.1 timm
    .venv-tv/bin/pip install --no-deps transformers && .venv-tv/bin/pip install huggingface_hub \\
        tokenizers safetensors regex pyyaml packaging filelock requests tqdm fsspec \\
        scikit-build-core "pybind11>=3.1,<3.2" cmake ninja
    CMAKE_BUILD_PARALLEL_LEVEL=3 .venv-tv/bin/pip install --no-build-isolation ".[test,torch]" torch==2.14.1

    .venv-tv/bin/python bench/stock_models.py list
    .venv-tv/bin/python bench/stock_models.py run [CASE ...] [--threads 3] [--out DIR]
    .venv-tv/bin/python bench/stock_models.py summary [--out DIR]
    .venv-tv/bin/python bench/stock_models.py three-jobs [--case resnet18:compression] [--runs 3] [--diagnose]

A CASE is MODEL:OPTIMIZATION (`resnet50:quantization`); `run` without cases runs the default set. Each
case runs in a fresh interpreter, one after the other; its console goes to DIR/<case>.log and its
findings to DIR/<case>.json, and the closing table sums them up (DIR/summary.md). The machine is
shared: the threads default to 3 and the cases run one at a time."""
import argparse
import gc
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# Each model: where it comes from, its inputs, its batch size, and its real first and last layers
# (the layers a run keeps at its ends). For a model torch.fx cannot trace (transformers' own) the
# run reads its ends off one forward's data flow, and falls back to the first and last of its flat
# order where that cannot tell; `flat_ends` names those, and `ends` the real ones, so the report tells
# both apart.
MODELS = {
    "resnet18": dict(lib="torchvision", kind="image", batch=8, ends=(["conv1"], ["fc"])),
    "resnet50": dict(lib="torchvision", kind="image", batch=8, ends=(["conv1"], ["fc"])),
    "mobilenet_v2": dict(lib="torchvision", kind="image", batch=8, ends=(["features.0.0"], ["classifier.1"])),
    "efficientnet_b0": dict(lib="torchvision", kind="image", batch=8,
                            ends=(["features.0.0"], ["classifier.1"])),
    "vit_b_16": dict(lib="torchvision", kind="image", batch=4, ends=(["conv_proj"], ["heads.head"])),
    "timm_vit_small_patch16_224": dict(lib="timm", name="vit_small_patch16_224", kind="image", batch=8,
                                       ends=(["patch_embed.proj"], ["head"])),
    "timm_convnext_tiny": dict(lib="timm", name="convnext_tiny", kind="image", batch=8,
                               ends=(["stem.0"], ["head.fc"])),
    "timm_resnet50": dict(lib="timm", name="resnet50", kind="image", batch=8, ends=(["conv1"], ["fc"])),
    "bert_base": dict(lib="transformers", kind="seqcls", batch=8, seq=64,
                      ends=(["bert.encoder.layer.0.attention.self.query",
                             "bert.encoder.layer.0.attention.self.key",
                             "bert.encoder.layer.0.attention.self.value"], ["classifier"]),
                      flat_ends=(["bert.encoder.layer.0.attention.self.query"], ["classifier"])),
    "distilbert": dict(lib="transformers", kind="seqcls", batch=8, seq=64,
                       ends=(["distilbert.transformer.layer.0.attention.q_lin",
                              "distilbert.transformer.layer.0.attention.k_lin",
                              "distilbert.transformer.layer.0.attention.v_lin"], ["classifier"]),
                       flat_ends=(["distilbert.transformer.layer.0.attention.q_lin"], ["classifier"])),
    "bert_mlm": dict(lib="transformers", kind="lm", batch=8, seq=64,
                     ends=(["bert.encoder.layer.0.attention.self.query",
                            "bert.encoder.layer.0.attention.self.key",
                            "bert.encoder.layer.0.attention.self.value"], ["cls.predictions.decoder"]),
                     flat_ends=(["bert.encoder.layer.0.attention.self.query"], ["cls.predictions.decoder"])),
    "gpt2": dict(lib="transformers", kind="lm", batch=4, seq=64, ends=(["transformer.h.0.attn.c_attn"], ["lm_head"])),
    "llama": dict(lib="transformers", kind="lm", batch=4, seq=64,
                  ends=(["model.layers.0.self_attn.q_proj", "model.layers.0.self_attn.k_proj",
                         "model.layers.0.self_attn.v_proj"], ["lm_head"]),
                  flat_ends=(["model.layers.0.self_attn.q_proj"], ["lm_head"])),
}

DEFAULT_CASES = (
    [f"{m}:compression" for m in MODELS]
    + [f"{m}:quantization" for m in ("resnet18", "resnet50", "mobilenet_v2", "timm_convnext_tiny", "vit_b_16")]
    + [f"{m}:latency" for m in ("resnet18", "mobilenet_v2", "distilbert", "bert_mlm")]
)


# ---------------------------------------------------------------------------------------------- models

def build(name):
    import torch
    spec = MODELS[name]
    torch.manual_seed(0)
    if spec["lib"] == "torchvision":
        import torchvision
        return getattr(torchvision.models, name)(weights=None)
    if spec["lib"] == "timm":
        import timm
        return timm.create_model(spec["name"], pretrained=False)
    import transformers as tf
    if name == "bert_base":
        config = tf.BertConfig(num_labels=2)  # bert-base-uncased's sizes are the config's defaults
        return tf.BertForSequenceClassification(config)
    if name == "distilbert":
        return tf.DistilBertForSequenceClassification(tf.DistilBertConfig(num_labels=2))
    if name == "bert_mlm":  # bert-base with its masked-LM head, whose decoder is tied to the word embedding
        return tf.BertForMaskedLM(tf.BertConfig())
    if name == "gpt2":
        config = tf.GPT2Config(use_cache=False)  # gpt2's sizes; the LM head is tied to the embedding
        return tf.GPT2LMHeadModel(config)
    # A LLaMA of TinyLlama's width (2048, grouped-query attention, SwiGLU of 5632) with two blocks and
    # a smaller vocabulary, its LM head tied to the embedding: some 100M parameters.
    config = tf.LlamaConfig(vocab_size=8000, hidden_size=2048, intermediate_size=5632, num_hidden_layers=2,
                            num_attention_heads=32, num_key_value_heads=4, max_position_embeddings=256,
                            tie_word_embeddings=True, use_cache=False)
    return tf.LlamaForCausalLM(config)


class TokenSet:
    """Samples of token ids as a dict batch (`model(**inputs)`) with the label beside it."""

    def __init__(self, ids, mask, labels):
        self.ids, self.mask, self.labels = ids, mask, labels

    def __len__(self):
        return len(self.ids)

    def __getitem__(self, i):
        return {"input_ids": self.ids[i], "attention_mask": self.mask[i]}, self.labels[i]


def outputs_of(native, inputs):
    out = native(**inputs) if isinstance(inputs, dict) else native(inputs)
    return out.logits if hasattr(out, "logits") else out


def predictions(native, inputs, kind):
    logits = outputs_of(native, inputs)
    # A causal LM is labelled by its next-token predictions over the whole sequence.
    return logits.argmax(-1)


def make_data(name, model, n_train=16, n_test=24):
    """Synthetic splits labelled by the reference's own predictions."""
    import torch
    from torch.utils.data import DataLoader, TensorDataset
    spec = MODELS[name]
    g = torch.Generator().manual_seed(1)
    n = n_train + n_test
    was = model.training
    model.eval()
    with torch.no_grad():
        if spec["kind"] == "image":
            size = 224
            x = torch.randn(n, 3, size, size, generator=g)
            y = torch.cat([predictions(model, x[i:i + 8], "image") for i in range(0, n, 8)])
            data = {"train": TensorDataset(x[:n_train], y[:n_train]), "test": TensorDataset(x[n_train:], y[n_train:])}
        else:
            vocab = model.config.vocab_size
            ids = torch.randint(0, vocab, (n, spec["seq"]), generator=g)
            mask = torch.ones_like(ids)
            y = torch.cat([predictions(model, {"input_ids": ids[i:i + 4], "attention_mask": mask[i:i + 4]},
                                       spec["kind"]) for i in range(0, n, 4)])
            data = {split: DataLoader(TokenSet(ids[a:b], mask[a:b], y[a:b]), batch_size=spec["batch"],
                                      shuffle=(split == "train"))
                    for split, a, b in (("train", 0, n_train), ("test", n_train, n))}
    model.train(was)
    return data


def token_accuracy(native, split, device=None):
    """Top-1 accuracy in percent over every label (one per sample, or one per token)."""
    import torch
    was = native.training
    native.eval()
    hits = total = 0
    with torch.no_grad():
        for inputs, labels in split:
            pred = predictions(native, inputs, None)
            hits += (pred == labels).sum().item()
            total += labels.numel()
    native.train(was)
    return {"accuracy": 100.0 * hits / total}


class TokenLoss:
    """Cross-entropy of the logits of a transformers model on a dict batch."""

    def __init__(self, **kwargs):
        pass

    def __call__(self, native, batch, device):
        import torch
        inputs, labels = batch
        logits = outputs_of(native, inputs)
        return torch.nn.functional.cross_entropy(logits.reshape(-1, logits.shape[-1]), labels.reshape(-1))


# ---------------------------------------------------------------------------------------------- a case

def transformable(model):
    """Paths of the Conv/Linear layers the engine transforms (exact classes, as the reference says)."""
    import torch.nn as nn
    kinds = (nn.Conv1d, nn.Conv2d, nn.Conv3d, nn.Linear)
    return {n: type(m).__name__ for n, m in model.named_modules() if type(m) in kinds}


def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024  # MB
    return float("nan")


def child_processes():
    me, found = os.getpid(), []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            found.append(int(pid))
    return found


def config_for(name, optimization, root):
    spec = MODELS[name]
    config = {
        "optimization": optimization,
        "target": 0.0,
        "seed": 0,
        "export": {"format": "native", "kwargs": {"root_path": root}},
        "full_trainer": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 1e-4}, "scheduler": None,
                         "eval_skip": 0},
        "retune": {"loop_params": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 1e-4}}},
    }
    if spec["lib"] == "transformers":
        config["full_trainer"]["eval_func"] = token_accuracy
        config["full_trainer"]["eval_key"] = "accuracy"
        config["full_trainer"]["loss_function"] = {"type": TokenLoss, "kwargs": {}}
    return config


def one_case(case, out_dir, threads):
    """Runs a case in this process and returns its findings (a dict)."""
    import torch
    torch.set_num_threads(threads)
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework

    name, optimization = case.split(":")
    spec = MODELS[name]
    model = build(name).eval()
    data = make_data(name, model)
    before = {k: v.detach().clone() for k, v in model.state_dict(keep_vars=True).items()}
    modes = {n: m.training for n, m in model.named_modules()}
    layers = transformable(model)
    tied_before = tie_of(model)
    caller_ties = ties(model)
    weight_mb = sum(t.numel() * t.element_size() for t in (*model.parameters(), *model.buffers())) / 2 ** 20

    root = os.path.join(out_dir, case.replace(":", "-"))
    rss_before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:  # the high-water mark from here on: the run's own
        f.write("5")
    start = time.perf_counter()
    job = Job(TorchFramework(batch_size=spec["batch"]), data, model, config_for(name, optimization, root))
    returned = job.run(dryrun=True)
    wall = time.perf_counter() - start
    peak = status("VmHWM")

    found = {"case": case, "wall_s": round(wall, 1), "peak_mb": round(peak), "rss_before_mb": round(rss_before),
             "weight_mb": round(weight_mb, 1), "returned": returned is not None, "threads": threads}
    # The caller's module, bit for bit, and its modes.
    after = model.state_dict(keep_vars=True)
    found["caller_same_keys"] = list(after) == list(before)
    found["caller_changed_tensors"] = [k for k, v in before.items()
                                       if k not in after or after[k].dtype != v.dtype
                                       or after[k].shape != v.shape or not torch.equal(after[k].detach(), v)]
    found["caller_mode_changed"] = [n for n, m in model.named_modules() if modes.get(n) != m.training]
    found["caller_tie"] = [tied_before, tie_of(model)]
    found["caller_ties_kept"] = all(tie_kept(model, paths) for paths in caller_ties)
    found["reached_layers"] = len(layers)
    if returned is None:
        return found
    # What the run changed: a layer of the caller's whose path holds another class, or another weight
    # shape, in the returned model.
    mods = dict(returned.named_modules())
    changed, kept = {}, []
    for path, cls in layers.items():
        new = mods.get(path)
        if new is None:
            changed[path] = "gone"
        elif type(new).__name__ != cls:
            changed[path] = type(new).__name__
        elif new.weight.shape != model.get_submodule(path).weight.shape:
            changed[path] = f"{cls} {tuple(model.get_submodule(path).weight.shape)}->{tuple(new.weight.shape)}"
        else:
            kept.append(path)
    found["changed"] = changed
    found["unchanged"] = kept
    found["returned_mode_differs"] = [n for n, m in returned.named_modules() if n in modes and modes[n] != m.training]
    found["returned_tie"] = tie_of(returned)
    found["ties"] = {" = ".join(paths): tie_kept(returned, paths) for paths in caller_ties}
    found["measured_metric"] = token_accuracy(returned, data["test"])["accuracy"] \
        if spec["kind"] != "image" else image_accuracy(returned, data["test"], spec["batch"])
    return found


def image_accuracy(native, split, batch):
    import torch
    from torch.utils.data import DataLoader
    native.eval()
    hits = total = 0
    with torch.no_grad():
        for x, y in DataLoader(split, batch_size=batch):
            hits += (native(x).argmax(1) == y).sum().item()
            total += len(y)
    return 100.0 * hits / total


def ties(model):
    """Every tensor several module paths hold as a parameter (a tie), as the sorted list of those paths."""
    held = {}
    for mname, m in model.named_modules(remove_duplicate=False):
        for pname, p in m.named_parameters(recurse=False):
            held.setdefault(id(p), []).append(f"{mname}.{pname}" if mname else pname)
    return [sorted(v) for v in held.values() if len(v) > 1]


def tie_kept(model, paths):
    """Whether every path of a tie is still one tensor in `model` (False where a path is gone)."""
    tensors = []
    for path in paths:
        owner, _, name = path.rpartition(".")
        try:
            tensors.append(getattr(model.get_submodule(owner), name))
        except AttributeError:
            return False
    return all(t is tensors[0] for t in tensors)


def tie_of(model):
    """Whether the LM head shares the input embedding's weight (None for a model without a head)."""
    if not hasattr(model, "get_output_embeddings"):
        return None
    head = model.get_output_embeddings()
    if head is None:
        return None
    return head.weight is model.get_input_embeddings().weight


# ---------------------------------------------------------------------------------------------- console

def read_console(text):
    """The lines of a run's console that the report compares with what the run did."""
    said = {}
    m = re.search(r"The model's first and last layers are kept as they are: (.*)", text)
    if m:
        said["ends_line"] = m.group(1).strip()
        said["ends_named"] = re.findall(r"'([^']+)' \(", m.group(1))
    m = re.search(r"Reference Model: eval_metric=([-\d.e+naif]+)", text)
    if m:
        said["reference_metric"] = float(m.group(1))
    m = re.search(r"Optimized Model: eval_metric=([-\d.e+naif]+).*?model_size=(\d+) \(Reference Model (\d+)\)", text)
    if m:
        said["optimized_metric"] = float(m.group(1))
        said["params"] = [int(m.group(3)), int(m.group(2))]
    verdict = [line for line in text.splitlines() if re.search(r"successfully optimized|[Nn]ot a success|"
                                                                r"Ooops|Nothing to optimize|[Dd]id not|failed", line)]
    said["verdict_lines"] = verdict[:6]
    said["untraced"] = bool(re.search(r"The model cannot be traced into a graph", text))
    said["steps"] = len(re.findall(r"^Step \d+", text, re.M))
    said["warnings"] = sorted({line for line in text.splitlines()
                               if re.search(r"[Ww]arn|tie|shares? a weight|refused", line)
                               and "FORCE FINISHING" not in line})[:12]
    return said


def run_cases(cases, out_dir, threads):
    os.makedirs(out_dir, exist_ok=True)
    rows = []
    for case in cases:
        name = case.replace(":", "-")
        log, res = os.path.join(out_dir, name + ".log"), os.path.join(out_dir, name + ".json")
        print(f"== {case}", flush=True)
        env = dict(os.environ, TARVELO_HOME=os.environ.get("TARVELO_HOME", os.path.join(out_dir, "home")),
                   OMP_NUM_THREADS=str(threads))
        with open(log, "w") as f:
            proc = subprocess.run([sys.executable, __file__, "child", case, "--out", out_dir,
                                   "--threads", str(threads), "--result", res], stdout=f, stderr=subprocess.STDOUT,
                                  env=env)
        with open(log) as f:
            console = f.read()
        found = {"case": case, "exit": proc.returncode}
        if os.path.exists(res):
            with open(res) as f:
                found.update(json.load(f))
        found["console"] = read_console(console)
        with open(res, "w") as f:
            json.dump(found, f, indent=1)
        rows.append(found)
        print(summary_row(found), flush=True)
    table = summary(rows)
    with open(os.path.join(out_dir, "summary.md"), "w") as f:
        f.write(table)
    print(table)


def summary_row(r):
    c = r.get("console", {})
    spec = MODELS[r["case"].split(":")[0]]
    named = c.get("ends_named")
    real = spec["ends"][0] + spec["ends"][1]
    flat = spec.get("flat_ends", spec["ends"])
    ends = ("-" if named is None else "real" if sorted(named) == sorted(real)
            else "flat order" if sorted(named) == sorted(flat[0] + flat[1]) else "OTHER: " + ",".join(named))
    reached = r.get("reached_layers", 0)
    n_changed = len(r.get("changed", {}))
    between = reached - len(set(named or []))
    caller = "yes" if not r.get("caller_changed_tensors") and not r.get("caller_mode_changed") \
        and r.get("caller_same_keys", True) and r.get("exit") == 0 else "NO"
    printed, measured = c.get("optimized_metric"), r.get("measured_metric")
    metric = f"{printed} / {measured:.4g}" if printed is not None and measured is not None else "-"
    if r.get("ties"):
        metric += f"; ties kept {sum(r['ties'].values())} of {len(r['ties'])}"
    return (f"| {r['case']} | {reached} / {between} / {n_changed} | {ends} | {caller} | {metric} "
            f"| {r.get('wall_s', '-')} | {r.get('peak_mb', '-')} (w {r.get('weight_mb', '-')}) "
            f"| {'(untraced) ' if c.get('untraced') else ''}{'; '.join(c.get('verdict_lines', []))[:110]} |")


def summary(rows):
    head = ("| case | Conv/Linear: all / between the ends / changed | ends kept | caller unchanged "
            "| metric printed / measured | wall s | peak MB (weights MB) | verdict |\n|---|---|---|---|---|---|---|---|\n")
    return head + "\n".join(summary_row(r) for r in rows) + "\n"


# ---------------------------------------------------------------------------------------------- three jobs

def live_counts():
    import torch
    gc.collect()
    tensors = modules = 0
    tensor_mb = 0.0
    for obj in gc.get_objects():
        try:
            if isinstance(obj, torch.Tensor):
                tensors += 1
                if not obj.is_meta:
                    tensor_mb += obj.numel() * obj.element_size() / 2 ** 20
            elif isinstance(obj, torch.nn.Module):
                modules += 1
        except Exception:  # objects that fail isinstance (proxies) are neither
            pass
    import threading
    return {"tensors": tensors, "tensor_mb": round(tensor_mb, 1), "modules": modules,
            "children": len(child_processes()), "threads": threading.active_count(),
            "rss_mb": round(status("VmRSS"))}


def what_holds_them(depth=6):
    """The classes of the modules still alive, and what holds the root module among them: the chain of
    referrers (their types, and a dict's or an object's key) up to `depth` steps."""
    import collections
    import torch
    gc.collect()
    modules = [o for o in gc.get_objects() if isinstance(o, torch.nn.Module)]
    print("live modules by class:", dict(collections.Counter(type(m).__name__ for m in modules).most_common(8)))
    children = {id(c) for m in modules for c in m.children()}
    roots = [m for m in modules if id(m) not in children]
    print("root modules:", [type(m).__name__ for m in roots])
    frame = sys._getframe()
    for root in roots[:2]:
        chain, obj = [], root
        for _ in range(depth):
            holders = [r for r in gc.get_referrers(obj) if r is not frame and r is not modules and r is not roots
                       and type(r).__name__ != "frame"]
            if not holders:
                break
            holder = holders[0]
            key = ""
            if isinstance(holder, dict):
                key = next((repr(k) for k, v in holder.items() if v is obj), "")
            chain.append(f"{type(holder).__module__}.{type(holder).__qualname__}{'[' + key + ']' if key else ''}")
            obj = holder
        print(f"held: {type(root).__name__} <- " + " <- ".join(chain))


def three_jobs(case, runs, out_dir, threads, diagnose=False):
    import torch
    torch.set_num_threads(threads)
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework
    name, optimization = case.split(":")
    spec = MODELS[name]
    os.environ.setdefault("TARVELO_HOME", os.path.join(out_dir, "home"))
    build(name)  # the libraries' first-use state, before the baseline
    gc.collect()
    rows = [("before", live_counts())]
    for i in range(runs):
        model = build(name).eval()
        data = make_data(name, model)
        start = time.perf_counter()
        returned = Job(TorchFramework(batch_size=spec["batch"]), data, model,
                       config_for(name, optimization, os.path.join(out_dir, f"three-{i}"))).run(dryrun=True)
        wall = time.perf_counter() - start
        ok = returned is not None
        del model, data, returned
        gc.collect()
        rows.append((f"after job {i + 1} ({wall:.0f} s, returned {ok})", live_counts()))
    if diagnose:
        what_holds_them()
    print(f"\n{case}, {runs} jobs in one process, everything dropped and gc.collect() after each:")
    print("| when | live tensors | their MB | nn.Modules | child processes | threads | RSS MB |")
    print("|---|---|---|---|---|---|---|")
    for when, c in rows:
        print(f"| {when} | {c['tensors']} | {c['tensor_mb']} | {c['modules']} | {c['children']} "
              f"| {c['threads']} | {c['rss_mb']} |")


def json_cases(out_dir):
    return [f[:-5].replace("-", ":", 1) for f in os.listdir(out_dir) if f.endswith(".json") and f.count("-") == 1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="cmd", required=True)
    sub.add_parser("list")
    p = sub.add_parser("run")
    p.add_argument("cases", nargs="*")
    p.add_argument("--threads", type=int, default=3)
    p.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "stock_models"))
    p = sub.add_parser("summary")
    p.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "stock_models"))
    p = sub.add_parser("child")
    p.add_argument("case")
    p.add_argument("--threads", type=int, default=3)
    p.add_argument("--out", required=True)
    p.add_argument("--result", required=True)
    p = sub.add_parser("three-jobs")
    p.add_argument("--case", default="resnet18:compression")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--diagnose", action="store_true", help="after the jobs, what holds the modules still alive")
    p.add_argument("--threads", type=int, default=3)
    p.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "stock_models"))
    args = parser.parse_args()
    if args.cmd == "list":
        print("\n".join(f"{m}: {MODELS[m]['lib']}" for m in MODELS))
        print("default cases:", " ".join(DEFAULT_CASES))
    elif args.cmd == "run":
        run_cases(args.cases or DEFAULT_CASES, args.out, args.threads)
    elif args.cmd == "summary":  # the table again, from the findings a `run` left in DIR
        rows = []
        for case in DEFAULT_CASES + sorted(set(json_cases(args.out)) - set(DEFAULT_CASES)):
            path = os.path.join(args.out, case.replace(":", "-") + ".json")
            if os.path.exists(path):
                with open(path) as f:
                    found = json.load(f)
                log = path[:-5] + ".log"
                if os.path.exists(log):  # the console read again, by this version of the reading
                    with open(log) as f:
                        found["console"] = read_console(f.read())
                rows.append(found)
        print(summary(rows))
    elif args.cmd == "child":
        found = one_case(args.case, args.out, args.threads)
        with open(args.result, "w") as f:
            json.dump(found, f, indent=1)
    else:
        three_jobs(args.case, args.runs, args.out, args.threads, args.diagnose)


if __name__ == "__main__":
    main()
