"""The alternatives: Torch-Pruning's group-norm pruning, a tensorly Tucker-2 baseline and NNCF's
int8 post-training quantization, each under the same budget as tarvelo."""
import math
import time

import numpy as np
import torch
from torch import nn

from . import models as M


# ---------------------------------------------------------------- Torch-Pruning
def prune(reference, ratio):
    import torch_pruning as tp

    model = M.copy_model(reference)
    example = torch.zeros(1, 1, M.IMAGE, M.IMAGE)
    classifier = [m for m in model.modules() if isinstance(m, nn.Linear)][-1]
    pruner = tp.pruner.MetaPruner(model, example, importance=tp.importance.GroupMagnitudeImportance(p=2),
                                  pruning_ratio=ratio, ignored_layers=[classifier])
    pruner.step()
    return model


def tuner(reference, data, budget, seed, loss, target, trained=None):
    """The fine-tuning every candidate of these tools gets, and the final training of the one they
    return: the procedure, loss, epochs, learning rate, data order and target of tarvelo's trainer.
    ``trained`` (a list) gets each training's epoch count."""
    teacher = M.copy_model(reference) if loss == "kd" else None
    return lambda model: M.finetune(model, data, budget["epochs"], budget["lr"], seed, loss=loss, teacher=teacher,
                                    target=target, trained=trained)


def training_counts(trained):
    """The trainings (candidates and the final training) and the epochs they ran."""
    return {"trainings": len(trained), "epochs_trained": float(sum(trained))}


def run_torch_pruning(reference, data, budget, seed, loss, target):
    """Bisection over the uniform pruning ratio; each candidate fine-tuned, the largest ratio whose
    fine-tuned accuracy meets the target kept and trained once more, as tarvelo trains its best."""
    trained = []
    tune = tuner(reference, data, budget, seed, loss, target, trained)
    low, high = 0.0, budget.get("max_ratio", 0.95)
    best, candidates, own_s = None, [], 0.0
    start = time.perf_counter()
    for _ in range(budget["search_steps"]):
        ratio = (low + high) / 2
        model = tune(prune(reference, ratio))
        metric = M.accuracy(model, data["test"])
        counted = time.perf_counter()
        candidates.append((M.macs(model), metric))
        own_s += time.perf_counter() - counted  # the plot's bookkeeping, not the tool's work
        if metric >= target:
            low, best = ratio, (ratio, model)
        else:
            high = ratio
    if best is None:  # nothing met the target: the reference is the answer, as for tarvelo
        best = (0.0, M.copy_model(reference))
    else:
        best = (best[0], tune(best[1]))
    return {"model": best[1], "search_s": time.perf_counter() - start - own_s, "candidates": candidates,
            "ratio": best[0], **training_counts(trained)}


# ---------------------------------------------------------------- Tucker-2 at EVBMF ranks
def _tau(x, alpha):
    return 0.5 * (x - (1 + alpha) + np.sqrt((x - (1 + alpha)) ** 2 - 4 * alpha))


def _evb_objective(sigma2, L, M_, s, residual, xubar):
    H = len(s)
    alpha = L / M_
    x = s ** 2 / (M_ * sigma2)
    z1, z2 = x[x > xubar], x[x <= xubar]
    tau_z1 = _tau(z1, alpha)
    return (np.sum(z2 - np.log(z2)) + np.sum(z1 - tau_z1) + np.sum(np.log((tau_z1 + 1) / z1))
            + alpha * np.sum(np.log(tau_z1 / alpha + 1)) + residual / (M_ * sigma2) + (L - H) * np.log(sigma2))


def evbmf_rank(matrix):
    """The rank empirical variational Bayesian matrix factorization keeps (Nakajima et al., 2013),
    with the noise variance estimated from the singular values."""
    from scipy.optimize import minimize_scalar

    Y = np.asarray(matrix, dtype=np.float64)
    L, M_ = Y.shape
    if L > M_:
        Y, (L, M_) = Y.T, (M_, L)
    alpha = L / M_
    tauubar = 2.5129 * math.sqrt(alpha)
    s = np.linalg.svd(Y, compute_uv=False)
    H = L
    residual = 0.0
    xubar = (1 + tauubar) * (1 + alpha / tauubar)
    eh_ub = int(min(math.ceil(L / (1 + alpha)) - 1, H)) - 1
    upper = (np.sum(s ** 2) + residual) / (L * M_)
    lower = max(s[eh_ub + 1] ** 2 / (M_ * xubar), np.mean(s[eh_ub + 1:] ** 2) / M_)
    if not lower < upper:
        return L
    sigma2 = minimize_scalar(_evb_objective, args=(L, M_, s, residual, xubar), bounds=[lower, upper],
                             method="Bounded").x
    threshold = math.sqrt(M_ * sigma2 * (1 + tauubar) * (1 + alpha / tauubar))
    return int(np.sum(s > threshold))


def tucker2(conv):
    """The conv as 1x1 (in -> r_in), kxk core (r_in -> r_out), 1x1 (r_out -> out); None when the
    factorized form would not be smaller."""
    import tensorly as tl
    from tensorly.decomposition import partial_tucker

    w = conv.weight.detach().numpy().astype(np.float64)
    cout, cin = w.shape[:2]
    r_out = max(1, evbmf_rank(tl.unfold(w, 0)))
    r_in = max(1, evbmf_rank(tl.unfold(w, 1)))
    kk = w.shape[2] * w.shape[3]
    if cin * r_in + r_in * r_out * kk + r_out * cout >= cin * cout * kk:
        return None
    (core, (u_out, u_in)), _ = partial_tucker(w, rank=[r_out, r_in], modes=[0, 1], init="svd")
    first = nn.Conv2d(cin, r_in, 1, bias=False)
    middle = nn.Conv2d(r_in, r_out, conv.kernel_size, stride=conv.stride, padding=conv.padding,
                       dilation=conv.dilation, bias=False)
    last = nn.Conv2d(r_out, cout, 1, bias=conv.bias is not None)
    with torch.no_grad():
        first.weight.copy_(torch.from_numpy(u_in.T.copy()).float()[:, :, None, None])
        middle.weight.copy_(torch.from_numpy(np.ascontiguousarray(core)).float())
        last.weight.copy_(torch.from_numpy(u_out.copy()).float()[:, :, None, None])
        if conv.bias is not None:
            last.bias.copy_(conv.bias)
    return nn.Sequential(first, middle, last)


def decompose(reference):
    model = M.copy_model(reference)
    targets = [(name, m) for name, m in model.named_modules()
               if isinstance(m, nn.Conv2d) and m.groups == 1 and m.kernel_size != (1, 1) and m.in_channels > 1]
    for name, conv in targets:
        replacement = tucker2(conv)
        if replacement is not None:
            parent = model.get_submodule(name.rpartition(".")[0]) if "." in name else model
            setattr(parent, name.rpartition(".")[2], replacement)
    return model


def run_tucker(reference, data, budget, seed, loss, target):
    """Its one candidate fine-tuned, then trained once more like every tool's answer."""
    trained = []
    tune = tuner(reference, data, budget, seed, loss, target, trained)
    start = time.perf_counter()
    model = tune(tune(decompose(reference)))
    return {"model": model, "search_s": time.perf_counter() - start, **training_counts(trained)}


# ---------------------------------------------------------------- NNCF int8
class Wrapped(nn.Module):
    """NNCF wants a module with its own forward, not a bare top-level container."""

    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def forward(self, x):
        return self.inner(x)


def run_nncf(reference, data, budget, seed):
    """Post-training quantization: no training, so no loss; calibrated on the seed's data order."""
    import nncf

    loader = M.epoch_order(data["train"], 0, seed, batch_size=1)
    calibration = nncf.Dataset(loader, lambda item: item[0])
    start = time.perf_counter()
    quantized = nncf.quantize(Wrapped(M.copy_model(reference)), calibration,
                              subset_size=budget.get("calibration_size", 300))
    wall = time.perf_counter() - start
    quantized.eval()
    # The deployable form: NNCF's own quantizer modules replaced by torch's quantize-dequantize ops,
    # which the onnx exporter writes as QuantizeLinear/DequantizeLinear pairs.
    deployed = nncf.strip(quantized, do_copy=True, strip_format=nncf.StripFormat.NATIVE,
                          example_input=torch.zeros(1, 1, M.IMAGE, M.IMAGE))
    return {"model": quantized, "deploy": deployed, "search_s": wall, "weight_bytes": M.weight_bytes(reference, bits=8)}
