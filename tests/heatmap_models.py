"""A small keypoint-style heatmap model whose integer and boolean outputs are made from scores tied
exactly over a region (which runtimes order otherwise), shared by the export's tests and the whole runs."""
import torch
import torch.nn.functional as F
from torch import nn


class Heatmap(nn.Module):
    """Class logits and a heatmap of scores over 8x8 images, upsampled to 16x16, whose mask zeroes the
    right half of the image: the scores there are equal, and torch's top-k and onnxruntime's order those
    ties otherwise. The forward returns what ``make(logits, scores)`` makes of them (by default the
    logits and the indices of the 200 highest scores of each sample)."""

    def __init__(self, make=None, kept=(8, 4)):
        super().__init__()
        torch.manual_seed(0)
        self.body = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.Conv2d(8, 8, 3, padding=1), nn.ReLU())
        self.head = nn.Conv2d(8, 1, 1)
        self.cls = nn.Linear(8, 2)
        # the rows and columns of the image the mask keeps, from its top left corner
        mask = torch.zeros(1, 1, 8, 8)
        mask[..., :kept[0], :kept[1]] = 1
        self.register_buffer("mask", mask)
        with torch.no_grad():
            self.head.bias.fill_(3.0)
        self.make = make or top_indices

    def forward(self, x):
        features = self.body(x * self.mask)
        scores = F.interpolate(self.head(features), scale_factor=2, mode="bilinear").flatten(1)
        return self.make(self.cls(features.mean((2, 3))), scores)


def top_indices(logits, scores):
    return logits, scores.topk(200, dim=1).indices


def top_indices_otherwise_when(exporting):
    """The logits and top indices, but while ``exporting()`` the indices of the lowest scores: a file that
    really computes something else."""
    return lambda logits, scores: (logits, scores.topk(200, dim=1, largest=not exporting()).indices)


def peaks_alone_otherwise_in_onnx(logits, scores):
    """Whether each score lies above its sample's mean (a boolean map, no float output beside it), against
    a mean 1% higher in the onnx file."""
    return scores > scores.mean(1, keepdim=True) * (1.01 if torch.onnx.is_in_onnx_export() else 1.0)


def dithered_top_indices(logits, scores):
    """Top indices over scores dithered at random at each call: a forward that does not repeat itself."""
    return logits, (scores + 1e-3 * torch.rand_like(scores)).topk(200, dim=1).indices


class ReluHeatmap(nn.Module):
    """Class logits and a heatmap of 256 scores per sample (8x8 images, upsampled to 16x16) after a ReLU,
    about half of them exactly 0: torch's top-k and sort and onnxruntime's order those zeros otherwise.
    ``constant_right_half``: the scores of the image's right half set to 0.25 by ``torch.where`` instead
    of the ReLU (a constant made between layers). The forward returns what ``make(logits, scores)`` makes
    of them. ``depth``: the convolutions of its body (a run's compression needs one between the first and the
    head)."""

    def __init__(self, make, constant_right_half=False, depth=1):
        super().__init__()
        torch.manual_seed(0)
        self.body = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(),
                                  *[m for _ in range(depth - 1) for m in (nn.Conv2d(8, 8, 3, padding=1), nn.ReLU())])
        self.head = nn.Conv2d(8, 1, 1)
        self.cls = nn.Linear(8, 2)
        with torch.no_grad():
            self.head.bias.zero_()
        self.make, self.constant_right_half = make, constant_right_half

    def forward(self, x):
        features = self.body(x)
        scores = F.interpolate(self.head(features), scale_factor=2, mode="bilinear")
        if self.constant_right_half:
            right = torch.arange(scores.shape[-1]) >= scores.shape[-1] // 2
            scores = torch.where(right, torch.full_like(scores, 0.25), scores)
        else:
            scores = F.relu(scores)
        return self.make(self.cls(features.mean((2, 3))), scores.flatten(1))


class BlankBorderConv(nn.Module):
    """A bias-free 3x3 convolution over 8x8 images whose two outer columns on each side are blank (as the
    digits' are): its scores there are exactly 0 in every runtime. The forward returns what ``make(logits,
    scores)`` makes of them."""

    def __init__(self, make, relu=False):
        super().__init__()
        torch.manual_seed(0)
        self.conv = nn.Conv2d(1, 1, 3, padding=1, bias=False)
        self.cls = nn.Linear(64, 10)
        self.make, self.relu = make, relu

    def forward(self, x):
        scores = self.conv(x)
        if self.relu:
            scores = F.relu(scores)
        return self.make(self.cls(x.flatten(1)), scores.flatten(1))


def blank_bordered(batch, seed=7):
    """Images for ``BlankBorderConv``: positive strokes in the middle four columns, the others 0."""
    x = torch.rand(batch, 1, 8, 8, generator=torch.Generator().manual_seed(seed))
    x[..., :2] = 0
    x[..., 6:] = 0
    return x


def exporting():
    """Whether torch is writing an onnx file or tracing a TorchScript one: a model that computes otherwise
    then stands for a file that really differs."""
    return torch.onnx.is_in_onnx_export() or torch.jit.is_tracing()


class LogitsLoss:
    def __call__(self, native_model, batch, device):
        inputs, labels = batch
        return F.cross_entropy(native_model(inputs.to(device))[0], labels.to(device))


@torch.no_grad()
def logits_accuracy(native_model, data_split, device=None):
    right = sum(int((native_model(inputs)[0].argmax(1) == labels).sum()) for inputs, labels in data_split)
    return {"accuracy": 100.0 * right / data_split.dataset_size}


class CentreHead(nn.Module):
    """A detection head's decoding: a heatmap of 4 classes over 8x8 images, the first class's right half set to
    0.9 by ``torch.where`` (32 scores above the others, tied exactly, which onnxruntime orders otherwise than
    torch), its 40 highest scores with their class, row and column, and a box's size read at each
    (``gather``). ``make(scores,
    index, sizes)`` gives the outputs: by default the scores, the classes, the centres and the sizes."""

    def __init__(self, make=None):
        super().__init__()
        torch.manual_seed(0)
        self.body = nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU())
        self.heat = nn.Conv2d(8, 4, 1)
        self.size = nn.Conv2d(8, 2, 1)
        self.make = make or decoded

    def forward(self, x):
        features = self.body(x)
        heat = torch.sigmoid(self.heat(features))
        first_class_right = (torch.arange(heat.shape[1]).reshape(-1, 1, 1) == 0) & (
            torch.arange(heat.shape[-1]) >= heat.shape[-1] // 2)
        heat = torch.where(first_class_right, torch.full_like(heat, 0.9), heat)
        scores, index = heat.flatten(1).topk(40, dim=1)
        return self.make(scores, index, self.size(features).flatten(2))


def decoded(scores, index, sizes, shift=0):
    pixel = index % 64
    taken = sizes.gather(2, (pixel + shift).clamp(max=63).unsqueeze(1).expand(-1, 2, -1))
    return scores, index // 64, torch.stack([pixel // 8, pixel % 8], -1), taken
