"""Which integer and boolean values PyTorch's own computation leaves free: the follower judges a file's
values one by one, by the ties and the rounding of the scores they are made from."""
import numpy as np
import pytest

torch = pytest.importorskip("torch")

from tarvelo_torch import decisions, export  # noqa: E402

RTOL = export.RTOL
X = torch.randn(4, 8, generator=torch.Generator().manual_seed(1))


class Forward(torch.nn.Module):
    def __init__(self, fn):
        super().__init__()
        torch.manual_seed(0)
        self.w = torch.nn.Parameter(torch.randn(8, 64))
        self.fn = fn

    def forward(self, x):
        return self.fn(self, x)


def judged(fn, alter):
    """(how many values of the forward's last output the follower finds unexplained once ``alter(values,
    outputs)`` made the file's values from PyTorch's, how many differ)."""
    with torch.no_grad():
        followed = decisions.follow(Forward(fn).eval(), (X,), RTOL, export._output_leaves)
    expected = export._output_arrays(followed.outputs)
    i = len(expected) - 1
    actual = alter(expected[i].copy(), expected)
    return int(followed.unexplained(i, expected[i], actual).sum()), int((expected[i] != actual).sum())


# ---------------------------------------------------------------- forwards: their scores first
def relu_scores(m, x):
    """64 scores a sample, about half of them a ReLU's exact zeros."""
    return torch.relu(x @ m.w)


def top_indices(m, x):
    scores = relu_scores(m, x)
    return scores, scores.topk(48, dim=1).indices


def centre_points(m, x):
    scores, index = top_indices(m, x)
    return scores, torch.stack([index // 8, index % 8], -1)


def written_into_a_view(m, x):
    scores, index = top_indices(m, x)
    out = torch.full((4, 50), -1, dtype=torch.long)
    out[:, :48] = index
    return scores, out


def threshold_mask(m, x):
    """Scores above one of them raised by a tenth of the check's tolerance: that one lies within rounding of
    the threshold."""
    scores = x @ m.w
    return scores, scores > scores[0, 0] + RTOL / 10 * scores.abs().max()


def exact_threshold_mask(m, x):
    """The inputs, which every runtime reads alike, against one of them raised by a single multiplication:
    exact on both sides, nothing is free."""
    return x, x > x[0, 0] * (1 + RTOL / 10)


def sign_mask(m, x):
    scores = x @ m.w
    return scores, scores > 0


def relu_mask(m, x):
    """Whether a ReLU's output is above 0: its pre-activations at least 1 from 0, but the last one, the
    difference of two nearly equal scores, which keeps their rounding: within it of 0."""
    pre = x @ m.w
    close = pre[:, :1] - pre[:, :1] * (1 - 1e-7)
    pre = torch.cat([torch.where(pre.abs() < 1, pre.sign() * 5, pre), close], 1)
    return pre, torch.relu(pre) > 0


def peaks(m, x):
    h = (x @ m.w).unsqueeze(1)
    return h, h == torch.nn.functional.max_pool1d(h, 3, 1, 1)


def masked_top(m, x):
    """Scores above a threshold kept, the others 0: the mask is free only at scores within rounding of the
    threshold, which may be 0 or themselves, far below the top 8."""
    scores = x @ m.w
    threshold = scores.flatten().sort().values[40] * (1 + RTOL / 10)
    kept = scores * (scores > threshold)
    return kept, kept.topk(8, dim=1).indices


def tied_argmax(m, x):
    return torch.zeros(4, 6), torch.zeros(4, 6).argmax(1)


# ---------------------------------------------------------------- the files' values
def swap_tied_zeros(values, outputs):
    """In each row, the indices of two zero scores swapped: another runtime's order of the tie."""
    scores = outputs[0]
    for row in range(values.shape[0]):
        places = np.flatnonzero(scores[row][values[row]] == 0)
        values[row, places[[0, 1]]] = values[row, places[[1, 0]]]
    return values


def centres_swapped(values, outputs):
    flat = swap_tied_zeros(values[..., 0] * 8 + values[..., 1], outputs)
    return np.stack([flat // 8, flat % 8], -1)


def set_at(place, value):
    def alter(values, outputs):
        at = place(values, outputs) if callable(place) else place
        values[at] = value(values[at], outputs) if callable(value) else value
        return values
    return alter


def largest_score(values, outputs):
    return np.unravel_index(np.argmax(np.abs(outputs[0])), values.shape)


CASES = [
    # (name, forward, the file's values made from PyTorch's, explained by ties and rounding)
    ("tied-zeros-ordered-otherwise", top_indices, swap_tied_zeros, True),
    ("an-index-at-a-lower-score", top_indices, set_at((0, 0), lambda v, o: np.flatnonzero(o[0][0] == 0)[0]), False),
    ("an-index-twice-in-its-row", top_indices, set_at((0, -1), lambda v, o: o[1][0, -2]), False),
    ("an-index-out-of-its-row", top_indices, set_at((0, 0), 64), False),
    ("argmax-over-tied-maxima", tied_argmax, lambda v, o: v + 3, True),
    ("centre-points-over-ties", centre_points, centres_swapped, True),
    ("centre-points-a-column-off", centre_points, set_at((0, 0, 1), lambda v, o: v ^ 1), False),
    ("indices-written-into-a-view", written_into_a_view,
     lambda v, o: np.concatenate([swap_tied_zeros(v[:, :48], o), v[:, 48:]], 1), True),
    ("a-mask-within-rounding-of-its-threshold", threshold_mask, set_at((0, 0), lambda v, o: not v), True),
    ("an-exact-mask-at-its-threshold", exact_threshold_mask, set_at((0, 0), lambda v, o: not v), False),
    ("a-mask-far-from-its-threshold", sign_mask, set_at(largest_score, lambda v, o: not v), False),
    # a ReLU's zeros cut off far below 0 are 0 in every runtime; one within rounding of 0 may not be
    ("a-relu-zero-cut-far-below", relu_mask, set_at(lambda v, o: np.unravel_index(np.argmin(o[0]), v.shape), True),
     False),
    ("a-relu-zero-within-rounding-of-0", relu_mask, set_at((0, 64), lambda v, o: not v), True),
    # a max-pool's peak equals its own value bit for bit in every runtime
    ("a-distinct-peak", peaks, set_at(lambda v, o: np.unravel_index(np.argmax(o[0]), v.shape), False), False),
    # free scores that cannot reach the top 8 leave its judgement as it was
    ("free-scores-below-the-top", masked_top, set_at((0, 0), lambda v, o: o[1][0, -1]), False),
]


@pytest.mark.parametrize("forward, alter, explained", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_files_values_are_judged_by_what_pytorch_leaves_free(forward, alter, explained):
    count, differing = judged(forward, alter)
    assert differing  # the file does differ
    assert (count == 0) == explained, (count, differing)


def test_the_follower_runs_the_forward_as_it_is_and_writes_nothing():
    # a forward computing in place on its intermediate values, a ReLU in place among them
    module = torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.ReLU(inplace=True), torch.nn.Linear(16, 4))
    versions = {name: p._version for name, p in module.named_parameters()}
    with torch.no_grad():
        plain = module(X)
        followed = decisions.follow(module, (X,), RTOL, export._output_leaves)
    assert torch.equal(followed.outputs, plain)
    assert {name: p._version for name, p in module.named_parameters()} == versions
    assert followed.unfollowed == []
