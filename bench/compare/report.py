"""The benchmark's table (markdown) and plot (metric against MACs)."""
import statistics
from importlib import metadata

TOOL_ORDER = ["reference", "tarvelo-compression", "tarvelo-latency", "tarvelo-quantization", "torch-pruning",
              "tucker2-evbmf", "nncf-int8"]
# Which tool each tarvelo optimization is set against in the ratio table.
PAIRS = [("tarvelo-compression", "tucker2-evbmf"), ("tarvelo-compression", "torch-pruning"),
         ("tarvelo-latency", "torch-pruning"), ("tarvelo-latency", "tucker2-evbmf"),
         ("tarvelo-quantization", "nncf-int8")]
FIGURES = ["metric", "params", "macs", "latency_ms", "weight_bytes", "onnx_bytes", "search_s"]


def versions():
    found = {}
    for package in ("tarvelo-engine", "torch", "torch-pruning", "nncf", "tensorly", "onnxruntime", "torchao"):
        try:
            found[package] = metadata.version(package)
        except metadata.PackageNotFoundError:
            found[package] = None
    return found


def group(runs):
    """{(model, tool): [run, ...]} of the runs that produced figures."""
    out = {}
    for run in runs:
        if "metric" in run:
            out.setdefault((run["model"], run["tool"]), []).append(run)
    return out


def mean(rows, key):
    values = [r[key] for r in rows if r.get(key) is not None]
    return statistics.mean(values) if values else None


def spread(rows, key):
    values = [r[key] for r in rows if r.get(key) is not None]
    return (min(values), max(values)) if values else (None, None)


def _num(v, digits=0):
    if v is None:
        return "-"
    if digits:
        return f"{v:.{digits}f}"
    return f"{v:,.0f}"


def summary(runs):
    """Per (model, tool): mean figures, the metric's min-max over seeds and the mean drop."""
    refs = {(r["model"], r["seed"]): r["metric"] for r in runs if r["tool"] == "reference" and "metric" in r}
    rows = {}
    for (model, tool), items in group(runs).items():
        row = {key: mean(items, key) for key in FIGURES}
        row["metric_range"] = spread(items, "metric")
        drops = [refs[(r["model"], r["seed"])] - r["metric"] for r in items if (r["model"], r["seed"]) in refs]
        row["drop"] = statistics.mean(drops) if drops else None
        row["drop_range"] = (min(drops), max(drops)) if drops else (None, None)
        row["seeds"] = len(items)
        row["overhead"] = mean(items, "engine_overhead")
        split = [r["time_split"] for r in items if "time_split" in r]
        row["time_split"] = {k: statistics.mean(s[k] for s in split) for k in split[0]} if split else None
        rows[(model, tool)] = row
    return rows


def write_markdown(runs, meta, path):
    rows = summary(runs)
    models = sorted({m for m, _ in rows}, key=lambda m: ["resnet", "mobilenet"].index(m)
                    if m in ("resnet", "mobilenet") else 9)
    b = meta["budget"]
    lines = ["# tarvelo against the alternatives", "",
             f"Digits (scikit-learn, 16x16), accuracy drop allowed {b['delta']} points, {b['epochs']} fine-tuning "
             f"epochs per candidate for every tool, {b['search_steps']} bisection steps, reference trained "
             f"{meta['ref_epochs']} epochs, {meta['seeds']} seeds; {meta['threads']} threads for torch, BLAS and "
             f"onnxruntime alike. Latency: onnxruntime CPU, one image, median of {b['latency_runs']} runs.",
             f"Load average (1/5/15 min) before {_load(meta['load_before'])}, after {_load(meta['load_after'])} on "
             f"{meta['cpus']} cores: the machine was shared, so latencies and wall times are noisy.",
             "Versions: " + ", ".join(f"{k} {v}" for k, v in meta["versions"].items() if v) +
             f"; whole run {meta['wall_s'] / 60:.1f} min.", ""]
    if meta.get("subset"):
        lines += [f"Smoke run on {meta['subset']} training images: the figures mean nothing.", ""]
    lines += ["| model | tool | accuracy % (min-max) | drop (worst seed) | params | MACs | latency ms | weight bytes | "
              "onnx bytes | search s |", "|" + "---|" * 10]
    for model in models:
        for tool in TOOL_ORDER:
            row = rows.get((model, tool))
            if row is None:
                continue
            lo, hi = row["metric_range"]
            lines.append(f"| {model} | {tool} | {row['metric']:.2f} ({lo:.2f}-{hi:.2f}) | "
                         f"{_drop(row) if tool != 'reference' else ''} | {_num(row['params'])} | "
                         f"{_num(row['macs'])} | {_num(row['latency_ms'], 3)} | {_num(row['weight_bytes'])} | "
                         f"{_num(row['onnx_bytes'])} | {_num(row['search_s'], 1) if tool != 'reference' else ''} |")
    lines += ["", "Ratios tarvelo / tool (means over seeds; below 1 is smaller, faster or quicker for tarvelo; "
              "accuracy as a difference in points):", "",
              "| model | tarvelo | tool | accuracy diff | params | MACs | latency | weight bytes | search time |",
              "|" + "---|" * 9]
    for model in models:
        for mine, theirs in PAIRS:
            a, o = rows.get((model, mine)), rows.get((model, theirs))
            if a is None or o is None:
                continue
            lines.append(f"| {model} | {mine} | {theirs} | {a['metric'] - o['metric']:+.2f} | "
                         + " | ".join(_ratio(a[k], o[k]) for k in ("params", "macs", "latency_ms", "weight_bytes",
                                                                      "search_s")) + " |")
    overhead = [(model, rows[(model, "tarvelo-compression")]) for model in models
                if (model, "tarvelo-compression") in rows]
    if overhead:
        lines += ["", "Engine overhead of a \"compression\" run: the share of its wall time spent outside "
                  "training, evaluation and factorization calls (means over seeds):", "",
                  "| model | wall s | training s | evaluation s | factorization s | outside (overhead) | of which exports |",
                  "|---|---|---|---|---|---|---|"]
        for model, row in overhead:
            split = row["time_split"]
            lines.append(f"| {model} | {row['search_s']:.1f} | {split['training']:.1f} | {split['evaluation']:.2f} | "
                         f"{split['factorization']:.2f} | {100 * row['overhead']:.0f}% | "
                         f"{100 * split['export'] / row['search_s']:.0f}% |")
    failures = [r for r in runs if "error" in r]
    if failures:
        lines += ["", "Failed runs:", ""] + [f"- {r['model']} seed {r['seed']} {r['tool']}: {r['error']}"
                                             for r in failures]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def _drop(row):
    return f"{row['drop']:.2f} ({row['drop_range'][1]:.2f})"


def _load(values):
    return "/".join(f"{v:.1f}" for v in values)


def _ratio(a, b):
    if a is None or b is None or not b:
        return "-"
    return f"{a / b:.2f}"


def plot(runs, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    models = sorted({r["model"] for r in runs}, key=lambda m: ["resnet", "mobilenet"].index(m)
                    if m in ("resnet", "mobilenet") else 9)
    fig, axes = plt.subplots(1, len(models), figsize=(6 * len(models), 4.5), squeeze=False)
    colours = dict(zip(TOOL_ORDER, ["black", "tab:blue", "tab:cyan", "tab:purple", "tab:orange", "tab:green",
                                    "tab:red"]))
    for ax, model in zip(axes[0], models):
        for tool in TOOL_ORDER:
            items = [r for r in runs if r["model"] == model and r["tool"] == tool and "metric" in r]
            if not items:
                continue
            cand = [c for r in items for c in r.get("candidates", [])]
            if cand:
                ax.scatter([c[0] for c in cand], [c[1] for c in cand], s=12, alpha=0.35, color=colours[tool])
            ref = tool == "reference"  # drawn large and on top: quantized results share its MACs
            ax.scatter([r["macs"] for r in items], [r["metric"] for r in items], s=200 if ref else 60,
                       marker="*" if ref else "o", color=colours[tool], edgecolor="black", label=tool,
                       zorder=5 if ref else 3)
        ax.set_xscale("log")
        ax.set_xlabel("MACs per image (log)")
        ax.set_ylabel("test accuracy %")
        ax.set_title(f"{model}: final models (large) and candidates (small)")
        ax.grid(alpha=0.3)
        ax.legend(fontsize=7, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
