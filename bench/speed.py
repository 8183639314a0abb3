"""Speed: what the engine and the adaptor add, as ratios against the plain torch call on the same work: an
onnx export (``Model.save_as``) against ``torch.onnx.export``, parsing a module against
``torch.fx.symbolic_trace``, the layers a search takes from the model's graph (the graph getter: the
trace, the graph on the convolutions and Linear layers, its ends stripped) against that same trace,
one onnxruntime latency export and timing against a plain tracing export, and the wall time of a whole
small "compression" Job (cache off). It measures whichever tarvelo this
Python imports, so that two installs (two commits) are compared by running it with each:

    TARVELO_HOME=$(mktemp -d) python bench/speed.py --json new.json [--repeat 5] [--jobs 3]
    TARVELO_HOME=$(mktemp -d) /other/venv/bin/python bench/speed.py --json old.json
    python bench/speed.py --compare old.json new.json

A whole run takes seconds and follows the machine's load: on a shared machine, time it alone
(--jobs-only) from the two installs in turns, several times.

Each engine call and its plain counterpart run in turns, a median of each is kept: on a shared
machine the pair sees the same load.

The engine's training loop against a plain PyTorch loop (same model, data, optimizer and batches):

    TARVELO_HOME=$(mktemp -d) python bench/speed.py loop [--iterations 200] [--repeats 5] [--model cnn|tiny]

Each decomposition through the engine against the same factorization called directly (tensorly):

    TARVELO_HOME=$(mktemp -d) python bench/speed.py decompositions [--quick] [--only NAME]

The graph getter alone, on the ResNet-like net and on GPT-like token models of 12 and 48 blocks (a
residual stream every block reads and writes, the case where the graph on the layers is densest):

    TARVELO_HOME=$(mktemp -d) python bench/speed.py --graph-only [--repeat 5]
"""
import argparse
import io
import json
import os
import statistics
import sys
import tempfile
import time
import warnings

os.environ.setdefault("TARVELO_HOME", tempfile.mkdtemp(prefix="tarvelo-path-"))
os.environ["TARVELO_CACHE"] = "0"  # every Job runs its search again

import torch  # noqa: E402
from torch import nn  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from digits_common import accuracy, digits, small_cnn, train_plainly  # noqa: E402
import torch.nn.functional as F  # noqa: E402

from tarvelo.core.loop.helper import Trainer  # noqa: E402
from tarvelo_torch.data import tensor_split  # noqa: E402
from tarvelo_torch.framework import TorchFramework  # noqa: E402
from tarvelo_torch.model import TorchModel  # noqa: E402
from tarvelo_torch.training import ClassificationLoss  # noqa: E402
import numpy as np  # noqa: E402
import tensorly.decomposition as tld  # noqa: E402
from tensorly.tenalg import svd_interface  # noqa: E402
from threadpoolctl import ThreadpoolController  # noqa: E402

from tarvelo.core.kestrix.kestrix import Kestrix, LayerOperation  # noqa: E402
from tarvelo.core.kestrix.primitives import _primitives as P  # noqa: E402
from tarvelo_torch import layers as L  # noqa: E402


class Block(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(cout)
        self.conv2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(cout)
        self.short = (nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))
                      if stride != 1 or cin != cout else nn.Identity())

    def forward(self, x):
        return torch.relu(self.bn2(self.conv2(torch.relu(self.bn1(self.conv1(x))))) + self.short(x))


class SmallResNet(nn.Module):
    """A ResNet-18 layout at a quarter of its widths (about 0.7M parameters)."""

    def __init__(self, widths=(16, 32, 64, 128), classes=10):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(3, widths[0], 3, 1, 1, bias=False), nn.BatchNorm2d(widths[0]), nn.ReLU())
        blocks, cin = [], widths[0]
        for i, width in enumerate(widths):
            blocks += [Block(cin, width, 1 if i == 0 else 2), Block(width, width, 1)]
            cin = width
        self.blocks = nn.Sequential(*blocks)
        self.head = nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(cin, classes))

    def forward(self, x):
        return self.head(self.blocks(self.stem(x)))


def cases(size):
    """(name, module, batch of 8 inputs)."""
    torch.manual_seed(0)
    return [("digits CNN 1x8x8", small_cnn().eval(), torch.randn(8, 1, 8, 8)),
            (f"ResNet-like 3x{size}x{size}", SmallResNet().eval(), torch.randn(8, 3, size, size))]


class TokenBlock(nn.Module):
    def __init__(self, width, heads):
        super().__init__()
        self.ln_1, self.c_attn, self.c_proj = nn.LayerNorm(width), nn.Linear(width, 3 * width), nn.Linear(width, width)
        self.ln_2, self.c_fc, self.mlp_proj = nn.LayerNorm(width), nn.Linear(width, 4 * width), nn.Linear(4 * width, width)
        self.heads, self.width = heads, width

    def forward(self, x):
        B, T, C = x.size()
        q, k, v = self.c_attn(self.ln_1(x)).split(self.width, dim=2)
        q, k, v = (t.view(B, T, self.heads, C // self.heads).transpose(1, 2) for t in (q, k, v))
        y = F.scaled_dot_product_attention(q, k, v, is_causal=True).transpose(1, 2).reshape(B, T, C)
        x = x + self.c_proj(y)
        return x + self.mlp_proj(F.gelu(self.c_fc(self.ln_2(x))))


class TokenModel(nn.Module):
    """GPT-like: token and position embeddings added, pre-norm blocks on a residual stream, a head."""

    def __init__(self, depth, width=64, heads=4, vocab=256, tokens=32):
        super().__init__()
        self.wte, self.wpe = nn.Embedding(vocab, width), nn.Embedding(tokens, width)
        self.blocks = nn.ModuleList(TokenBlock(width, heads) for _ in range(depth))
        self.ln_f, self.head = nn.LayerNorm(width), nn.Linear(width, vocab)

    def forward(self, idx):
        x = self.wte(idx) + self.wpe(torch.arange(idx.size(1), device=idx.device))
        for block in self.blocks:
            x = block(x)
        return self.head(self.ln_f(x))


def measure_graph_getter(repeat, size):
    """The graph getter of "compression" ('g_il') against the torch.fx trace it starts from."""
    from tarvelo.core.gatherum import LayersGetter

    class Inputs:  # the forward pass's made-up inputs, as the getter asks for them
        def __init__(self, sample):
            self.create_random_model_inputs = lambda n: sample

    torch.manual_seed(0)
    graph_cases = [(f"ResNet-like 3x{size}x{size}", SmallResNet().eval(), torch.randn(1, 3, size, size))]
    graph_cases += [(f"GPT-like {depth} blocks", TokenModel(depth).eval(), torch.randint(0, 256, (1, 32)))
                    for depth in (12, 48)]
    rows = []
    for name, native, sample in graph_cases:
        model, getter = TorchModel(native), LayersGetter.factory("g_il", Inputs(sample))
        rows.append({"what": "graph getter", "model": name,
                     **paired(lambda: getter.get_from_model(model), lambda: torch.fx.symbolic_trace(native), repeat)})
    return rows


def paired(engine, plain, repeat):
    """Median seconds of ``engine`` and of ``plain``, run in turns."""
    engine(), plain()  # imports and first-call caches out of the figures
    times = {"engine": [], "plain": []}
    for _ in range(repeat):
        for key, fn in (("engine", engine), ("plain", plain)):
            start = time.perf_counter()
            fn()
            times[key].append(time.perf_counter() - start)
    return {key: statistics.median(values) for key, values in times.items()}


def quiet_onnx_export(native, inputs, target, **kwargs):
    with warnings.catch_warnings(), io.StringIO() as sink:
        warnings.simplefilter("ignore")
        stdout, sys.stdout = sys.stdout, sink
        try:
            torch.onnx.export(native, inputs, target, dynamo=False, verbose=False, **kwargs)
        finally:
            sys.stdout = stdout


def measure_parts(repeat, size):
    from brenholt.profiler.utils import Device
    from tarvelo_torch import TorchFramework
    from tarvelo_torch import latency as L
    from tarvelo_torch import model as tarvelo_model

    framework, out, rows = TorchFramework(), tempfile.mkdtemp(prefix="tarvelo-path-"), []
    for name, native, batch in cases(size):
        loader = [(batch, torch.zeros(len(batch), dtype=torch.long))]
        sample = batch[:1]

        parse = paired(lambda: framework.parse_model(native, {}), lambda: torch.fx.symbolic_trace(native), repeat)
        rows.append({"what": "parse", "model": name, **parse})
        tree_copy = getattr(tarvelo_model, "_tree_copy", None)  # parsing traces a copy, where it does
        if tree_copy is not None:
            rows.append({"what": "parse: tree copy", "model": name,
                         **paired(lambda: tree_copy(native), lambda: torch.fx.symbolic_trace(native), repeat)})

        try:  # a run takes the caller's module's attributes and puts them back after, where it does
            from tarvelo_torch.modes import hold_attributes
        except ImportError:
            hold_attributes = None
        if hold_attributes is not None:
            rows.append({"what": "hold and put back", "model": name,
                         **paired(lambda: hold_attributes(native)(), native.state_dict, repeat)})

        model = framework.parse_model(native, {})
        onnx = paired(
            lambda: model.save_as("onnx", path=os.path.join(out, "m.onnx"), device=Device.CPU, dataloader=loader,
                                  dynamic_input="bchw", batch_size=1),
            lambda: quiet_onnx_export(native, (sample,), os.path.join(out, "plain.onnx"), input_names=["input"],
                                      dynamic_axes={"input": {0: "b", 2: "h", 3: "w"}}),
            repeat)
        rows.append({"what": "onnx export", "model": name, **onnx})

        def timed_bytes():
            return quiet_onnx_export(native, (sample,), io.BytesIO(), opset_version=17)

        def latency_export():
            # an install from before the timed file was written to disk exports to memory
            if not hasattr(L, "write_timed_onnx"):
                return L.onnx_bytes(native, sample)
            os.makedirs(os.path.join(out, "timed"), exist_ok=True)
            return L.write_timed_onnx(native, sample, os.path.join(out, "timed", "timed.onnx"))

        rows.append({"what": "latency export", "model": name, **paired(latency_export, timed_bytes, repeat)})

        def one_timing():
            L._SESSIONS.clear()  # a new model each time, as a search's candidates are
            L.measure_latency([native], sample, "onnxruntime", rounds=3, repeats=5)

        def plain_timing():
            import onnxruntime as ort
            threads = torch.get_num_threads()
            torch.set_num_threads(1)  # as the engine's timing exports
            buffer = io.BytesIO()
            quiet_onnx_export(native, (sample,), buffer, opset_version=17)
            torch.set_num_threads(threads)
            options = ort.SessionOptions()
            options.intra_op_num_threads = options.inter_op_num_threads = 1
            session = ort.InferenceSession(buffer.getvalue(), options, providers=["CPUExecutionProvider"])
            feed = {session.get_inputs()[0].name: sample.numpy()}
            for _ in range(2 + 3 * 5):  # the same warm-up and passes
                session.run(None, feed)

        rows.append({"what": "latency timing", "model": name, **paired(one_timing, plain_timing, repeat)})
    return rows


def measure_jobs(count):
    """Wall seconds of a whole demo-like run (the caller's training left out), ``count`` times."""
    from tarvelo.job import Job
    from tarvelo_torch import TorchFramework

    data = digits()
    torch.manual_seed(0)
    reference = train_plainly(small_cnn(), data["train"], epochs=6)
    state = {k: v.clone() for k, v in reference.state_dict().items()}
    times = []
    for _ in range(count):
        reference.load_state_dict(state)
        config = {"optimization": "compression", "delta": 1.0,
                  "export": {"format": "onnx", "kwargs": {"root_path": tempfile.mkdtemp(prefix="tarvelo-path-")}},
                  "full_trainer": {"epochs": 2, "eval_func": accuracy, "optimizer": {"name": "Adam", "lr": 0.002},
                                   "early_stopping_patience": 3, "scheduler": None},
                  "retune": {"loop_params": {"epochs": 1, "optimizer": {"name": "Adam", "lr": 0.001}}}}
        torch.manual_seed(0)
        start = time.perf_counter()
        result = Job(TorchFramework(batch_size=32), data, reference, config).run()
        times.append(time.perf_counter() - start)
        if result is None:
            sys.exit("the run failed")
    return times


def _pooled(paths):
    """The figures of several runs of one install: per row, the median engine seconds and the median
    ratio to plain torch over the runs; every whole-run time."""
    runs = []
    for path in paths.split(","):
        with open(path) as f:
            runs.append(json.load(f))
    rows = {}
    for run in runs:
        for r in run["rows"]:
            rows.setdefault((r["what"], r["model"]), []).append(r)
    pooled = {key: (statistics.median(r["engine"] for r in rs), statistics.median(r["engine"] / r["plain"] for r in rs),
                    len(rs)) for key, rs in rows.items()}
    return runs[0]["label"], pooled, [t for run in runs for t in run["jobs"]]


def compare(old_paths, new_paths):
    """Before and now side by side; each argument is one JSON file or several, comma-separated."""
    (old_label, old, old_jobs), (new_label, new, new_jobs) = _pooled(old_paths), _pooled(new_paths)
    print(f"before: {old_label}, now: {new_label}; seconds and ratio to plain torch: medians over runs\n")
    print("| what | model | runs | before s (x plain) | now s (x plain) | now / before, s | now / before, x plain |\n"
          "|---|---|---|---|---|---|---|")
    for key, (seconds, ratio, count) in new.items():
        shown, change = "-", "- | -"
        if key in old:
            shown = f"{old[key][0]:.4f} ({old[key][1]:.2f}x)"
            change = f"{seconds / old[key][0]:.2f} | {ratio / old[key][1]:.2f}"
        print(f"| {key[0]} | {key[1]} | {count} | {shown} | {seconds:.4f} ({ratio:.2f}x) | {change} |")
    if old_jobs and new_jobs:
        a, b = statistics.median(old_jobs), statistics.median(new_jobs)
        print(f"| whole Job | digits CNN 1x16x16, compression | {len(old_jobs)} / {len(new_jobs)} | {a:.2f} "
              f"(min {min(old_jobs):.2f}) | {b:.2f} (min {min(new_jobs):.2f}) | {b / a:.2f} | - |")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--jobs", type=int, default=3, help="whole runs to time (0: none)")
    p.add_argument("--size", type=int, default=64, help="the ResNet-like net's input height and width")
    p.add_argument("--jobs-only", action="store_true", help="time the whole runs alone")
    p.add_argument("--graph-only", action="store_true", help="time the graph getter alone")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--json", help="where to write the figures")
    p.add_argument("--label", default="")
    p.add_argument("--compare", nargs=2, metavar=("BEFORE", "NOW"))
    args = p.parse_args()
    if args.compare:
        return compare(*args.compare)
    torch.set_num_threads(args.threads)
    if args.graph_only:
        rows, args.jobs = measure_graph_getter(args.repeat, args.size), 0
    else:
        rows = [] if args.jobs_only else measure_parts(args.repeat, args.size) + measure_graph_getter(args.repeat, args.size)
    if rows:
        print(f"{'what':<20}{'model':<22}{'engine s':>10}{'plain s':>10}{'ratio':>8}")
    for r in rows:
        print(f"{r['what']:<20}{r['model']:<22}{r['engine']:>10.4f}{r['plain']:>10.4f}{r['engine'] / r['plain']:>8.2f}")
    jobs = measure_jobs(args.jobs) if args.jobs else []
    if jobs:
        print(f"whole Job: {', '.join(f'{t:.1f}' for t in jobs)} s, median {statistics.median(jobs):.1f} s")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"label": args.label, "rows": rows, "jobs": jobs, "load": os.getloadavg()}, f, indent=1)


# ---------------------------------------------------------------- the engine loop against a plain loop
# Both loops run the same batches (same seed and order); the engine loop carries the extensions a
# fine-tuning round carries (loss tracking, NaN guard, step limit, best-model selector, timer, progress
# logging). Prints the best-of-repeats time per iteration of each and the overhead ratio.
def loop_cnn():
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.BatchNorm2d(16), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(16, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(), nn.MaxPool2d(2),
        nn.Flatten(), nn.Linear(32 * 8 * 8, 10))


def loop_mlp():
    return nn.Sequential(nn.Flatten(), nn.Linear(3 * 32 * 32, 10))


LOOP_MODELS = {"cnn": loop_cnn, "tiny": loop_mlp}
loop_model = loop_cnn


def loop_plain(split, iterations):
    torch.manual_seed(0)
    net = loop_model()
    opt = torch.optim.SGD(net.parameters(), lr=0.01, momentum=0.9)
    net.train()
    start = time.perf_counter()
    for batch in split.batches(0):
        inputs, targets = batch
        opt.zero_grad()
        loss = F.cross_entropy(net(inputs), targets)
        loss.backward()
        opt.step()
        loss.item()
    return (time.perf_counter() - start) / iterations


def loop_engine(split, iterations):
    torch.manual_seed(0)
    model = TorchModel(loop_model())
    trainer = Trainer({"train": split}, TorchFramework(), epochs=1, timer="both",
                      optimizer={"name": "SGD", "lr": 0.01, "momentum": 0.9},
                      loss_function={"type": ClassificationLoss})
    start = time.perf_counter()
    trainer.make_and_loop(model, with_eval=False)
    return (time.perf_counter() - start) / iterations


def loop(argv):
    parser = argparse.ArgumentParser(prog="speed.py loop", description="The engine loop against a plain loop.")
    parser.add_argument("--iterations", type=int, default=200)
    parser.add_argument("--batch-size", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--model", choices=sorted(LOOP_MODELS), default="cnn",
                        help="'tiny' (one Linear layer) shows the loop's absolute cost per iteration")
    args = parser.parse_args(argv)
    global loop_model
    loop_model = LOOP_MODELS[args.model]
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    n = args.iterations * args.batch_size
    split = tensor_split(torch.randn(n, 3, 32, 32), torch.randint(0, 10, (n,)), args.batch_size, shuffle=True)
    loop_plain(split, args.iterations)  # warm-up
    # Interleaved, so that a change of machine load hits both alike; the best run of each counts.
    plain_runs, engine_runs = [], []
    for _ in range(args.repeats):
        plain_runs.append(loop_plain(split, args.iterations))
        engine_runs.append(loop_engine(split, args.iterations))
    plain_t, engine_t = min(plain_runs), min(engine_runs)
    print(f"plain torch loop : {plain_t * 1e3:.3f} ms/iteration")
    print(f"engine loop      : {engine_t * 1e3:.3f} ms/iteration")
    print(f"overhead         : {engine_t / plain_t - 1:+.1%} ({(engine_t - plain_t) * 1e6:.0f} us/iteration)")




# ---------------------------------------------------------------- the decompositions against tensorly
# For every layer shape: the direct tensorly time with the BLAS thread count tensorly gets by default,
# the direct time with the thread cap the engine applies, the engine time (primitive built from the
# registry, weights read from torch, factorization, new torch layers built and filled), and the engine's
# overhead over the capped direct call.
KESTRIX = THREADS = None


def best_of(repeats, fn):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def capped(weights, fn):
    """The direct call under the same thread rule as the engine."""
    if weights.size > P.SMALL_LAYER_ELEMENTS:
        return fn
    def run():
        with THREADS.limit(limits=1, user_api="blas"):
            fn()
    return run


def decomposition_cases(quick):
    torch.manual_seed(0)
    convs = [(64, 64), (256, 256)] if quick else [(64, 64), (256, 256), (512, 512)]
    for cout, cin in convs:
        native = nn.Conv2d(cin, cout, 3, padding=1, bias=False)
        w = native.weight.detach().numpy().copy()
        r = cout // 4
        yield (f"tucker {cout}x{cin}x3x3 r={r}", native, {"rank": r, "strictly_size_decreasing": False}, "tucker",
               w, lambda w=w, r=r: tld.partial_tucker(w, rank=(r, r), modes=[0, 1], init="svd"))
    for cout, cin in convs[:2]:
        native = nn.Conv2d(cin, cout, 3, padding=1, bias=False)
        w = native.weight.detach().numpy().copy()
        r = cout // 4
        params = {"rank": r, "strictly_size_decreasing": False, "n_iter_max": 50}
        yield (f"cp {cout}x{cin}x3x3 r={r} (50 iterations)", native, params, "cp", w,
               lambda w=w, r=r: tld.parafac(w, rank=r, init="svd", n_iter_max=50, tol=1e-6))
    for out, inp, r in [(1000, 512, 64)] + ([] if quick else [(1000, 4096, 100), (4096, 4096, 256)]):
        native = nn.Linear(inp, out)
        m = native.weight.detach().numpy().T.copy()
        randomized = min(m.shape) >= 1024 and 10 * r <= min(m.shape)
        if randomized:
            direct = lambda m=m, r=r: svd_interface(m, method="randomized_svd", n_eigenvecs=r, n_oversamples=10,
                                                    n_iter=7, random_state=0)
        else:
            direct = lambda m=m, r=r: svd_interface(m, method="truncated_svd", n_eigenvecs=r)
        kind = "randomized" if randomized else "exact"
        yield (f"svd linear {inp}->{out} r={r} ({kind})", native, {"rank": r, "strictly_size_decreasing": False},
               "svd", m, direct)


def decompositions(argv):
    global KESTRIX, THREADS
    KESTRIX, THREADS = Kestrix(TorchFramework()), ThreadpoolController()
    np.random.seed(0)
    parser = argparse.ArgumentParser(prog="speed.py decompositions", description="The decompositions against tensorly.")
    parser.add_argument("--quick", action="store_true", help="skip the largest layers")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--torch-threads", type=int, default=1,
                        help="torch intra-op threads (its tensor copies thrash on a busy machine)")
    parser.add_argument("--skip-uncapped", action="store_true", help="do not time tensorly on every BLAS thread")
    parser.add_argument("--cap-elements", type=int, help="cap BLAS threads up to this many elements instead")
    parser.add_argument("--only", help="run the cases whose name contains this text")
    args = parser.parse_args(argv)
    if args.cap_elements is not None:
        P.SMALL_LAYER_ELEMENTS = args.cap_elements
    torch.set_num_threads(args.torch_threads)
    print(f"BLAS threads by default: {max(i['num_threads'] for i in THREADS.info() if i['user_api'] == 'blas')}, "
          f"cap up to {P.SMALL_LAYER_ELEMENTS} elements: 1 thread; torch threads: {args.torch_threads}")
    header = f"{'case':44} {'direct':>9} {'capped':>9} {'engine':>9} {'engine/capped':>14}"
    print(header)
    print("-" * len(header))
    for name, native, params, op_name, weights, direct in decomposition_cases(args.quick):
        if args.only and args.only not in name:
            continue
        layer = L.wrap(native)
        engine = lambda: KESTRIX.execute(LayerOperation(op_name, layer, dict(params)))
        repeats = args.repeats if weights.size <= P.SMALL_LAYER_ELEMENTS // 4 else 2
        # Interleaved, best of each: a busy machine's drift hits both alike.
        t_capped = t_engine = float("inf")
        for _ in range(repeats):
            t_capped = min(t_capped, best_of(1, capped(weights, direct)))
            t_engine = min(t_engine, best_of(1, engine))
        if weights.size > P.SMALL_LAYER_ELEMENTS:
            t_direct = t_capped  # no cap applies: the same call
        else:
            t_direct = float("nan") if args.skip_uncapped else best_of(1, direct)
        print(f"{name:44} {t_direct * 1e3:8.1f}ms {t_capped * 1e3:8.1f}ms {t_engine * 1e3:8.1f}ms "
              f"{t_engine / t_capped:13.2f}x")




if __name__ == "__main__":
    parts = {"loop": loop, "decompositions": decompositions}
    if sys.argv[1:2] and sys.argv[1] in parts:
        parts[sys.argv[1]](sys.argv[2:])
    else:
        main()
