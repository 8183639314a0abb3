"""The benchmark's tables (markdown) and plot (accuracy against MACs and against latency)."""
import os
import statistics
from importlib import metadata

TOOL_ORDER = ["reference", "tarvelo-compression", "tarvelo-deepsearch", "tarvelo-latency", "tarvelo-quantization",
              "torch-pruning", "tucker2-evbmf", "nncf-int8"]
LABELS = {"tarvelo-deepsearch": "tarvelo-compression + deepsearch"}
# The peers each tarvelo optimization is set against: structural ones for the searches that change the
# architecture, the quantizer for the quantizing one.
PEERS = {"tarvelo-compression": ("torch-pruning", "tucker2-evbmf"),
         "tarvelo-deepsearch": ("torch-pruning", "tucker2-evbmf"),
         "tarvelo-latency": ("torch-pruning", "tucker2-evbmf"),
         "tarvelo-quantization": ("nncf-int8",)}
FIGURES = ["metric", "params", "macs", "latency_b1_ms", "latency_b1_x", "latency_b64_ms", "latency_b64_x",
           "weight_bytes", "onnx_bytes", "search_s", "export_s", "trainings", "epochs_trained"]
# Figures where lower is better, compared as tarvelo / best peer; the latencies as the ratios to the
# reference measured in the same interleaved pairs, which cancels the machine's drift between tools.
RATIOS = [("macs", "MACs"), ("latency_b1_x", "latency b1"), ("latency_b64_x", "latency b64"),
          ("weight_bytes", "weight bytes"), ("search_s", "search time"), ("search_wo_export_s", "search w/o exports")]
MODEL_ORDER = ["residual", "resnet", "mobilenet"]


def versions():
    found = {}
    for package in ("tarvelo-engine", "torch", "torch-pruning", "nncf", "tensorly", "onnxruntime", "torchao"):
        try:
            found[package] = metadata.version(package)
        except metadata.PackageNotFoundError:
            found[package] = None
    return found


def group(runs):
    """{(model, loss, tool): [run, ...]} of the runs that produced figures."""
    out = {}
    for run in runs:
        if "metric" in run:
            out.setdefault((run["model"], run.get("loss"), run["tool"]), []).append(run)
    return out


def mean(rows, key):
    values = [r[key] for r in rows if r.get(key) is not None]
    return statistics.mean(values) if values else None


def _num(v, digits=0):
    if v is None:
        return "-"
    if digits:
        return f"{v:.{digits}f}"
    return f"{v:,.0f}"


def summary(runs):
    """Per (model, loss, tool): mean figures over seeds, the metric's range and the drops."""
    refs = {(r["model"], r["seed"]): r["metric"] for r in runs if r["tool"] == "reference" and "metric" in r}
    rows = {}
    for key, items in group(runs).items():
        row = {k: mean(items, k) for k in FIGURES}
        metrics = [r["metric"] for r in items]
        row["metric_range"] = (min(metrics), max(metrics))
        drops = [refs[(r["model"], r["seed"])] - r["metric"] for r in items if (r["model"], r["seed"]) in refs]
        row["drop"] = statistics.mean(drops) if drops else None
        row["worst_drop"] = max(drops) if drops else None
        row["seeds"] = len(items)
        row["overhead"] = mean(items, "engine_overhead")
        # Tools that export nothing during their search spend no time on it.
        searches = [r["search_s"] - (r.get("export_s") or 0.0) for r in items if r.get("search_s") is not None]
        row["search_wo_export_s"] = statistics.mean(searches) if searches else None
        split = [r["time_split"] for r in items if "time_split" in r]
        row["time_split"] = {k: statistics.mean(s[k] for s in split) for k in split[0]} if split else None
        per_epoch = [r["search_s"] / r["epochs_trained"] for r in items
                     if r.get("search_s") is not None and r.get("epochs_trained")]
        row["s_per_epoch"] = statistics.mean(per_epoch) if per_epoch else None
        rows[key] = row
    return rows


def best_peers(rows, model, loss, tool, delta):
    """Per figure of RATIOS (and "metric"), the best value among the tool's peers that kept within the
    allowed drop on average, with the peer's name; a peer that broke the budget does not count. Peers
    that do not train have no loss variant and stand for every one."""
    found = {}
    for peer in PEERS.get(tool, ()):
        row = rows.get((model, loss, peer)) or rows.get((model, None, peer))
        if row is None or row["drop"] is None or row["drop"] > delta + 1e-9:
            continue
        for key, _ in RATIOS:
            if row.get(key) is not None and (key not in found or row[key] < found[key][0]):
                found[key] = (row[key], peer)
        if "metric" not in found or row["metric"] > found["metric"][0]:
            found["metric"] = (row["metric"], peer)
    return found


def _present(rows, models, losses, tools):
    """(model, loss, tool, row) for every combination that has a row, in the given orders."""
    for model in models:
        for loss in losses:
            for tool in tools:
                row = rows.get((model, loss, tool))
                if row is not None:
                    yield model, loss, tool, row


def _models(rows):
    return sorted({m for m, _, _ in rows}, key=lambda m: MODEL_ORDER.index(m) if m in MODEL_ORDER else 9)


def _loss_order(rows):
    return sorted({loss for _, loss, _ in rows}, key=lambda x: (x is not None, x or ""))


def write_markdown(runs, meta, path):
    rows = summary(runs)
    models = _models(rows)
    losses = _loss_order(rows)
    b = meta["budget"]
    lines = ["# tarvelo against the alternatives", "",
             f"Measured on commit {meta.get('commit') or 'unknown'}. Digits (scikit-learn, upsampled to 16x16), "
             f"accuracy drop allowed {b['delta']} points (exact: tarvelo's \"delta_tol\" 0), {meta['seeds']} "
             f"seeds, reference trained {meta['ref_epochs']} epochs.",
             f"Every training tool fine-tunes each candidate and trains its answer once more by the procedure of "
             f"tarvelo's trainer: at most {b['epochs']} epochs of Adam (lr {b['lr']}), the test split evaluated "
             f"after each epoch, the best epoch kept, a stop at the first epoch that meets the target; the seed "
             f"fixes every tool's data order. Losses: ce = cross-entropy (tarvelo given it as the caller's "
             f"loss), kd = distillation from the reference (tarvelo's default, the same formula for every tool). "
             f"Bisections (tarvelo \"latency\", Torch-Pruning): {b['search_steps']} steps. NNCF int8 is "
             f"post-training and does not train.",
             f"MACs: per sample, torch's FlopCounterMode at batch 1. Latency: each model exported by one "
             f"exporter (torch.onnx, tracing) at a fixed batch, onnxruntime CPU on {meta.get('ort_threads', 1)} "
             f"thread, run alternately with its reference, median of {b['latency_runs']} pairs at batch 1 and "
             f"{max(5, b['latency_runs'] // 4)} at batch 64; \"x\" is the ratio to the reference of the same "
             f"pairs (the reference row, timed against itself, shows the noise). Search: wall time of the "
             f"tool's whole run (tarvelo: `Job.run`, including its exports; \"w/o exports\" leaves them out), "
             f"tools trained on {meta['threads']} torch threads.",
             f"Load average (1/5/15 min) before {_load(meta['load_before'])}, after {_load(meta['load_after'])} on "
             f"{meta['cpus']} cores: the machine was shared, so latencies and wall times are noisy.",
             "Versions: " + ", ".join(f"{k} {v}" for k, v in meta["versions"].items() if v) +
             f"; whole run {meta['wall_s'] / 60:.1f} min.", ""]
    if meta.get("subset"):
        lines += [f"Smoke run on {meta['subset']} training images: the figures mean nothing.", ""]
    lines += ["| model | loss | tool | accuracy % (min-max) | drop (worst seed) | params | MACs/sample | "
              "ort b1 ms (x ref) | ort b64 ms (x ref) | weight bytes | search s | w/o exports s |",
              "|" + "---|" * 12]
    for model, loss, tool, row in _present(rows, models, losses, TOOL_ORDER):
        lo, hi = row["metric_range"]
        searched = tool != "reference"
        lines.append(
            f"| {model} | {loss or '-'} | {LABELS.get(tool, tool)} | {row['metric']:.2f} ({lo:.2f}-{hi:.2f}) | "
            f"{_drop(row) if searched else ''} | {_num(row['params'])} | {_num(row['macs'])} | "
            f"{_latency(row, 1)} | {_latency(row, 64)} | {_num(row['weight_bytes'])} | "
            f"{_num(row['search_s'], 1) if searched else ''} | "
            f"{_num(row['search_wo_export_s'], 1) if searched else ''} |")
    lines += ["", f"Each tarvelo row against the best peer that kept within the drop, per figure (tarvelo / peer, "
              f"means over seeds; below 1 is smaller, faster or quicker for tarvelo; accuracy as a difference in "
              f"points; the peer in brackets: tp = torch-pruning, tk = tucker2-evbmf, nncf = nncf-int8):", "",
              "| model | loss | tarvelo | accuracy diff | " + " | ".join(name for _, name in RATIOS) + " |",
              "|" + "---|" * (4 + len(RATIOS))]
    for model, loss, tool, mine in _present(rows, models, losses, PEERS):
        best = best_peers(rows, model, loss, tool, b["delta"])
        accuracy = (f"{mine['metric'] - best['metric'][0]:+.2f} ({_short(best['metric'][1])})"
                    if "metric" in best else "-")
        cells = [(_ratio(mine.get(k), best[k][0]) + f" ({_short(best[k][1])})") if k in best else "-"
                 for k, _ in RATIOS]
        lines.append(f"| {model} | {loss} | {LABELS.get(tool, tool)} | {accuracy} | " + " | ".join(cells) + " |")
    lines += _checks(rows, models, losses)
    lines += _per_epoch(rows, models, losses)
    lines += _time_split(rows, models, losses)
    failures = [r for r in runs if "error" in r]
    if failures:
        lines += ["", "Failed runs:", ""] + [f"- {r['model']} seed {r['seed']} {r.get('loss') or '-'} {r['tool']}: "
                                             f"{r['error']}" for r in failures]
    # The sections written by hand below the tables (how to run each benchmark, earlier figures) stay.
    kept = ""
    if os.path.isfile(path):
        with open(path) as f:
            earlier = f.read()
        if "\n## " in earlier:
            kept = "\n" + earlier[earlier.index("\n## ") + 1:]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n" + kept)
    return path


def _checks(rows, models, losses):
    """The two goals set against Torch-Pruning: "latency" no slower at batch 1 and 64, "compression +
    deepsearch" fewer MACs at equal or better accuracy."""
    out = ["", "Against Torch-Pruning (means over seeds):", "",
           "| model | loss | tarvelo \"latency\" b1 / tp | b64 / tp | no slower at both | deepsearch MACs / tp | "
           "accuracy diff | fewer MACs at equal or better accuracy |", "|" + "---|" * 8]
    rows_out = 0
    for model in models:
        for loss in losses:
            tp = rows.get((model, loss, "torch-pruning"))
            if tp is None:
                continue
            lat, deep = rows.get((model, loss, "tarvelo-latency")), rows.get((model, loss, "tarvelo-deepsearch"))
            cells = ["-"] * 6
            if lat is not None:
                r1, r64 = lat["latency_b1_x"] / tp["latency_b1_x"], lat["latency_b64_x"] / tp["latency_b64_x"]
                cells[:3] = [f"{r1:.2f}", f"{r64:.2f}", "yes" if r1 <= 1 and r64 <= 1 else "no"]
            if deep is not None:
                ratio, diff = deep["macs"] / tp["macs"], deep["metric"] - tp["metric"]
                cells[3:] = [f"{ratio:.2f}", f"{diff:+.2f}", "yes" if ratio < 1 and diff >= 0 else "no"]
            out.append(f"| {model} | {loss} | " + " | ".join(cells) + " |")
            rows_out += 1
    return out if rows_out else []


def _per_epoch(rows, models, losses):
    """The tools train different numbers of candidates for different numbers of epochs (a stop at the
    target ends a training early): wall time per epoch trained sets their searches side by side."""
    found = [(model, loss, tool, row) for model, loss, tool, row in _present(rows, models, losses, TOOL_ORDER)
             if row.get("epochs_trained")]
    if not found:
        return []
    out = ["", "Search time per trained epoch (means over seeds; trainings: candidates fine-tuned plus the final "
           "training; epochs: tarvelo's optimizer steps over the batches of one epoch, its epoch-time estimates "
           "included; the others' epochs run; \"/ tp\": the ratio to Torch-Pruning of the same model and loss):",
           "", "| model | loss | tool | trainings | epochs trained | search s | s per epoch | per epoch / tp | "
           "search / tp |", "|" + "---|" * 9]
    for model, loss, tool, row in found:
        tp = rows.get((model, loss, "torch-pruning"))
        out.append(f"| {model} | {loss} | {LABELS.get(tool, tool)} | {row['trainings']:.1f} | "
                   f"{row['epochs_trained']:.1f} | {row['search_s']:.1f} | {row['s_per_epoch']:.2f} | "
                   f"{_ratio(row['s_per_epoch'], tp and tp.get('s_per_epoch'))} | "
                   f"{_ratio(row['search_s'], tp and tp.get('search_s'))} |")
    return out


def _time_split(rows, models, losses):
    found = [(model, loss, tool, row) for model, loss, tool, row in _present(rows, models, losses, TOOL_ORDER)
             if tool.startswith("tarvelo-") and row["time_split"]]
    if not found:
        return []
    out = ["", "Where tarvelo's search time goes (means over seeds; overhead: outside training, evaluation, "
           "factorization and exports):", "",
           "| model | loss | tarvelo | wall s | training s | evaluation s | factorization s | exports s | exports | overhead |",
           "|" + "---|" * 10]
    for model, loss, tool, row in found:
        split = row["time_split"]
        out.append(f"| {model} | {loss} | {LABELS.get(tool, tool)} | {row['search_s']:.1f} | {split['training']:.1f} | "
                   f"{split['evaluation']:.2f} | {split['factorization']:.2f} | {split['export']:.1f} | "
                   f"{100 * split['export'] / row['search_s']:.0f}% | {100 * row['overhead']:.0f}% |")
    return out


def _short(tool):
    return {"torch-pruning": "tp", "tucker2-evbmf": "tk", "nncf-int8": "nncf"}.get(tool, tool)


def _drop(row):
    return f"{row['drop']:.2f} ({row['worst_drop']:.2f})"


def _latency(row, batch):
    ms, x = row.get(f"latency_b{batch}_ms"), row.get(f"latency_b{batch}_x")
    return "-" if ms is None else f"{ms:.3f} ({x:.2f}x)"


def _load(values):
    return "/".join(f"{v:.1f}" for v in values)


def _ratio(a, b):
    if a is None or b is None or not b:
        return "-"
    return f"{a / b:.2f}"


def plot(runs, path):
    """Per network: accuracy against MACs (final models large, candidates small) and against the
    batch-64 latency relative to the reference; circles for cross-entropy, squares for distillation."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    models = sorted({r["model"] for r in runs}, key=lambda m: MODEL_ORDER.index(m) if m in MODEL_ORDER else 9)
    fig, axes = plt.subplots(2, len(models), figsize=(6 * len(models), 9), squeeze=False)
    colours = dict(zip(TOOL_ORDER, ["black", "tab:blue", "tab:olive", "tab:cyan", "tab:purple", "tab:orange",
                                    "tab:green", "tab:red"]))
    markers = {None: "D", "ce": "o", "kd": "s"}
    for column, model in enumerate(models):
        top, bottom = axes[0][column], axes[1][column]
        for tool in TOOL_ORDER:
            for loss, marker in markers.items():
                items = [r for r in runs if r["model"] == model and r["tool"] == tool and r.get("loss") == loss
                         and "metric" in r]
                if not items:
                    continue
                ref = tool == "reference"  # drawn large and on top: quantized results share its MACs
                label = LABELS.get(tool, tool) + ("" if loss is None else f" ({loss})")
                style = dict(s=200 if ref else 60, marker="*" if ref else marker, color=colours[tool],
                             edgecolor="black", label=label, zorder=5 if ref else 3)
                cand = [c for r in items for c in r.get("candidates", [])]
                if cand:
                    top.scatter([c[0] for c in cand], [c[1] for c in cand], s=12, alpha=0.35, color=colours[tool],
                                marker=marker)
                top.scatter([r["macs"] for r in items], [r["metric"] for r in items], **style)
                bottom.scatter([r["latency_b64_x"] for r in items], [r["metric"] for r in items], **style)
        top.set_xscale("log")
        top.set_xlabel("MACs per sample (log)")
        top.set_title(f"{model}: final models (large) and candidates (small)")
        bottom.set_xlabel("onnxruntime latency at batch 64, x the reference")
        bottom.set_title(f"{model}: final models")
        for ax in (top, bottom):
            ax.set_ylabel("test accuracy %")
            ax.grid(alpha=0.3)
        top.legend(fontsize=6, loc="lower right")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
