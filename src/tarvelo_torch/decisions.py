"""Which values of a forward's outputs PyTorch's own computation leaves free to be otherwise.

An integer or boolean value made from floats (top-k or sort indices, an argmax, a threshold's mask, a
rounded map) is a decision, and another runtime may decide otherwise wherever PyTorch's own values leave
it open: over scores tied exactly (zeros a ReLU makes, a constant that ``torch.where``, ``masked_fill`` or a
padding puts in), whose order each runtime's kernels choose, and over values that lie within float
rounding of a boundary. ``follow`` runs the forward once more under a dispatch mode that sees every
operation and keeps, beside each tensor it makes:

- how far rounding may move its floats: nothing for a value every runtime computes alike (an input, a
  weight, a constant, what only moves or selects such values, one correctly rounded arithmetic operation
  on them); else the check's float tolerance of the tensor's largest magnitude, as the file's float
  outputs are held to, and no less than a sum's or a product's operands bring; each value keeps its own
  where an operation only moves or selects values; a value a ReLU or a clamp cuts off beyond that distance
  from its bound is the bound in every runtime: exact;
- where a decision left its values free, carried through what moves, selects or combines values place by
  place (index arithmetic: a top-k index's row and column), and, conservatively, to every value of its
  sample that an operation mixing them otherwise makes; and, for floats, between which bounds (a score a
  free mask multiplies lies between 0 and itself; a value read at a free index is one of its row's);
- for the indices an ordering chose (top-k, sort, argmax, max or kth value along a dimension), the scores
  it ordered: a file's index there is judged by the score it points at, which must equal PyTorch's score
  at that place or lie within rounding of it, each index of a row coming once where each may come once,
  and a free score passing only the places its bounds reach.

A file's values pass where they differ from PyTorch's only at such places (``Followed.unexplained``, and
``Followed.unexplained_floats`` for floats read at free indices). Nothing of the module is written: the
forward runs as any forward does, and the rules compute on copies.
"""
import numpy as np
import torch
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils._pytree import tree_flatten, tree_map
from torch.utils.weak import WeakTensorKeyDictionary

__all__ = ["follow", "Followed"]

aten = torch.ops.aten

# Operations that only move or copy values: their results' rounding and freedom are their inputs', moved the
# same way (found by running the operation on those).
_MOVING = {aten.clone, aten._to_copy, aten.copy, aten.copy_, aten.cat, aten.stack, aten.constant_pad_nd,
           aten.gather, aten.index_select, aten.index, aten.take, aten.repeat, aten.flip, aten.roll,
           aten.embedding, aten.index_put, aten.index_put_, aten.lift_fresh_copy, aten.contiguous,
           aten.upsample_nearest1d, aten.upsample_nearest2d, aten.upsample_nearest3d, aten.tril, aten.triu,
           aten.repeat_interleave, aten.pixel_shuffle, aten.pixel_unshuffle, aten.channel_shuffle,
           aten.slice_scatter, aten.select_scatter, aten.view_copy, aten.permute_copy, aten.expand_copy,
           aten.unsqueeze_copy, aten.squeeze_copy, aten.t_copy, aten.transpose_copy, aten.alias_copy,
           aten.slice_copy, aten.select_copy, aten.diagonal_copy, aten.unfold_copy}
# Arguments that say where values go or come from: kept as they are when an operation runs on rounding or
# freedom in place of values.
_INDEX_ARGUMENTS = {"index", "indices"}
# Element-wise operations that select one of their inputs' values, or a constant, or flip a value's sign:
# exact inputs give an exact result, and each value keeps the rounding of the input it comes from.
_SELECTING = {aten.where, aten.masked_fill, aten.masked_fill_, aten.relu, aten.relu_, aten.clamp, aten.clamp_,
              aten.clamp_min, aten.clamp_min_, aten.clamp_max, aten.clamp_max_, aten.hardtanh, aten.hardtanh_,
              aten.threshold, aten.threshold_, aten.maximum, aten.minimum, aten.fmax, aten.fmin, aten.abs,
              aten.abs_, aten.neg, aten.neg_, aten.fill, aten.fill_, aten.zero_, aten.positive, aten.alias,
              aten.detach}
# Selections that cut values off at a bound.
_CLAMPING = {aten.relu, aten.relu_, aten.clamp, aten.clamp_, aten.clamp_min, aten.clamp_min_, aten.clamp_max,
             aten.clamp_max_, aten.hardtanh, aten.hardtanh_, aten.threshold, aten.threshold_}
# A reduction to one of its values: exact from exact values, as rounded as the roundest of them.
_REDUCING_TO_ONE = {aten.amax, aten.amin, aten.max, aten.min, aten.median, aten.nanmedian}
# Single correctly rounded operations: every runtime computes them alike from exact operands.
_CORRECTLY_ROUNDED = {aten.add, aten.add_, aten.sub, aten.sub_, aten.rsub, aten.mul, aten.mul_, aten.div, aten.div_,
                      aten.sqrt, aten.reciprocal, aten.square}
_COMPARING = {aten.gt, aten.ge, aten.lt, aten.le, aten.eq, aten.ne, aten.gt_, aten.ge_, aten.lt_, aten.le_,
              aten.eq_, aten.ne_, aten.greater, aten.greater_equal, aten.less, aten.less_equal, aten.not_equal}
# Float to integer-valued float, and where their results step: at integers, or halfway between for round.
_ROUNDING = {aten.floor: 0.0, aten.ceil: 0.0, aten.trunc: 0.0, aten.fix: 0.0, aten.round: 0.5, aten.floor_: 0.0,
             aten.ceil_: 0.0, aten.trunc_: 0.0, aten.round_: 0.5}
# Operations that order values along a dimension and give the indices they chose: whether each index of a
# row may come once only (a top-k, a sort) or one is chosen per row.
_ORDERING = {aten.topk: "each", aten.sort: "each", aten.argsort: "each", aten.max: "one", aten.min: "one",
             aten.argmax: "one", aten.argmin: "one", aten.kthvalue: "one", aten.median: "one",
             aten.nanmedian: "one", aten.mode: "one"}
# Operations that make values of their own: exact, nothing free.
_MAKING = {aten.zeros, aten.ones, aten.full, aten.empty, aten.arange, aten.linspace, aten.scalar_tensor,
           aten.zeros_like, aten.ones_like, aten.full_like, aten.empty_like, aten.empty_strided, aten.eye,
           aten.lift_fresh, aten.new_zeros, aten.new_ones, aten.new_full, aten.new_empty, aten.new_empty_strided}
# Operations that pass a tensor on with its values unchanged: an ordering's indices keep what they are judged by.
_SAME_VALUES = {aten.clone, aten._to_copy, aten.alias, aten.detach, aten.lift_fresh, aten.lift_fresh_copy,
                aten.contiguous, aten.view, aten._unsafe_view, aten.reshape}


def _floating(t):
    return isinstance(t, torch.Tensor) and (t.is_floating_point() or t.is_complex())


def _readable(t):
    """Whether the rules can read ``t`` value by value: a dense tensor (not a nested or sparse one)."""
    return t.layout == torch.strided and not t.is_nested


def _tensors(tree):
    return [t for t in tree_flatten(tree)[0] if isinstance(t, torch.Tensor)]


def _wide(t):
    """``t``'s values in float64 (a float or integer tensor; complex ones by their magnitude)."""
    return (t.abs() if t.is_complex() else t).detach().double()


def _magnitude(t):
    """The largest magnitude of the finite values of ``t``."""
    if t.numel() == 0:
        return 0.0
    if not t.is_complex():
        low, high = torch.aminmax(t.detach())  # one pass, no copy
        largest = max(-float(low), float(high))
        if np.isfinite(largest):
            return largest
    values = t.detach().abs()
    finite = values[torch.isfinite(values)]
    return float(finite.amax()) if finite.numel() else 0.0


def _bound(func, args, kwargs):
    """The call's arguments by name, defaults filled in."""
    bound = {}
    for i, argument in enumerate(func._schema.arguments):
        if i < len(args) and not argument.kwarg_only:
            bound[argument.name] = args[i]
        elif argument.name in kwargs:
            bound[argument.name] = kwargs[argument.name]
        elif argument.has_default_value():
            bound[argument.name] = argument.default_value
    return bound


def _as_reach(err, like):
    """A rounding (0.0, a float or a tensor) as a float64 tensor broadcast to ``like``'s shape."""
    value = err.double() if torch.is_tensor(err) else torch.tensor(float(err), dtype=torch.float64)
    return torch.broadcast_to(value.to(like.device), like.shape)


class _Ordering:
    """What an ordering chose from: its scores (float64 for floats), how far rounding may move each, which
    are free and between which bounds (``span``: where an earlier decision left a score free, the least and
    the most it may be), the dimension it ordered along, whether its indices keep that dimension, whether
    each index of a row may come once only, and where in the row's order each index stands: ``descending``,
    and ``rank`` the place in that order of the value at each position (None: its position along the
    dimension, as a top-k's or a sort's; an int: one place, 0 for an argmax; "any" for a mode)."""

    # A row's free scores are weighed against each place judged, this many (row, place, score) triples at most;
    # beyond, every free score is taken to reach every place.
    MOST_WEIGHED = 2 ** 24

    def __init__(self, scores, err, free, span, dim, each, kept, descending, rank):
        self.scores, self.err, self.free, self.span, self.dim = scores, err, free, span, dim
        self.each, self.kept, self.descending, self.rank = each, kept, descending, rank

    def unexplained(self, indices, chosen):
        """Where the file's ``indices`` (an integer tensor shaped as PyTorch's ``chosen``) point at a score
        neither equal to the one PyTorch's index points at nor within rounding of it, out of the row, or
        repeat an index of their row where each may come once. A free score may stand elsewhere in the row's
        order, between its bounds: there an index may point at a free score, or at one within rounding of the
        scores as many places before or after its own as free scores may pass it."""
        scores, dim = self.scores, self.dim
        theirs, ours = indices.long(), chosen.long()
        if not self.kept:
            theirs, ours = theirs.unsqueeze(dim), ours.unsqueeze(dim)
        size = scores.shape[dim]
        bad = (theirs < 0) | (theirs >= size)
        theirs = theirs.clamp(0, size - 1)
        picked, meant = scores.gather(dim, theirs), scores.gather(dim, ours)
        reach = _as_reach(self.err, scores)
        alike = (picked == meant) | ((picked - meant).abs() <= reach.gather(dim, theirs) + reach.gather(dim, ours))
        if picked.is_floating_point():
            alike |= picked.isnan() & meant.isnan()
        if self.free is not None:
            alike |= self._shifted(picked, theirs, ours, reach)
        bad |= ~alike
        n = theirs.shape[dim]
        if self.each and n > 1:
            ordered, where = theirs.sort(dim=dim, stable=True)
            twice = torch.zeros_like(ordered, dtype=torch.bool)
            twice.narrow(dim, 1, n - 1).copy_(ordered.narrow(dim, 1, n - 1) == ordered.narrow(dim, 0, n - 1))
            bad |= torch.zeros_like(twice).scatter_(dim, where, twice)
        return bad if self.kept else bad.squeeze(dim)

    def _places(self, like):
        """The place in the row's order of each position of ``like`` (indices with the dimension kept)."""
        if self.rank is None:
            shape = [1] * like.dim()
            shape[self.dim] = -1
            return torch.arange(like.shape[self.dim], device=like.device).reshape(shape).expand_as(like)
        return torch.full_like(like, int(self.rank) if self.rank != "any" else 0)

    def _passing(self, places, reach):
        """How many free scores may pass each place (a tensor shaped as ``places``), and the row's scores in
        its order: a free score after the place that may rise to within rounding of the score there, or one
        before it that may fall so far."""
        scores, dim = self.scores, self.dim
        order = scores.sort(dim, descending=self.descending).indices
        ordered = scores.gather(dim, order)
        free = torch.broadcast_to(self.free, scores.shape)
        if self.rank == "any":
            return torch.broadcast_to(free.sum(dim, keepdim=True), places.shape), ordered
        rows = scores.numel() // scores.shape[dim]
        if rows * places.shape[dim] * scores.shape[dim] > self.MOST_WEIGHED or self.span is None:
            return torch.broadcast_to(free.sum(dim, keepdim=True), places.shape), ordered
        lo, hi = (torch.broadcast_to(bound, scores.shape).gather(dim, order).movedim(dim, -1) for bound in self.span)
        free_sorted = free.gather(dim, order).movedim(dim, -1).unsqueeze(-2)  # rows..., 1, n
        at = places.movedim(dim, -1)  # rows..., k
        here = ordered.movedim(dim, -1).gather(-1, at.clamp(0, scores.shape[dim] - 1)).unsqueeze(-1)  # rows..., k, 1
        margin = 2 * reach.amax(dim, keepdim=True).movedim(dim, -1).unsqueeze(-1)
        j = torch.arange(scores.shape[dim], device=scores.device)
        after, before = j > at.unsqueeze(-1), j < at.unsqueeze(-1)  # rows..., k, n
        lo, hi = lo.unsqueeze(-2), hi.unsqueeze(-2)
        if self.descending:
            crossing = (after & (hi >= here - margin)) | (before & (lo <= here + margin))
        else:
            crossing = (after & (lo <= here + margin)) | (before & (hi >= here - margin))
        return (crossing & free_sorted).sum(-1).movedim(-1, dim), ordered

    def _shifted(self, picked, theirs, ours, reach):
        """Where a pick is explained by the row's free scores: it points at one, PyTorch's does, or its score lies
        within rounding of the scores as far from its place in the row's order as free scores may pass it."""
        scores, dim = self.scores, self.dim
        free = torch.broadcast_to(self.free, scores.shape)
        explained = free.gather(dim, theirs) | free.gather(dim, ours)
        places = self._places(theirs)
        passing, ordered = self._passing(places, reach)
        if self.rank == "any":
            return explained | (passing > 0)
        n = scores.shape[dim]
        ends = (ordered.gather(dim, (places - passing).clamp(0, n - 1)),
                ordered.gather(dim, (places + passing).clamp(0, n - 1)))
        margin = 2 * reach.amax(dim, keepdim=True)
        low, high = torch.minimum(*ends) - margin, torch.maximum(*ends) + margin
        return explained | ((passing > 0) & (picked >= low) & (picked <= high))

    def loose(self, chosen):
        """Where PyTorch's chosen index could be another: its score equals or lies within rounding of another
        score of its row (one of its neighbours in the row's order), or a free score may pass its place."""
        scores, dim = self.scores, self.dim
        ordered, where = scores.sort(dim)
        reach = _as_reach(self.err, scores)
        e = reach.gather(dim, where)
        n = ordered.shape[dim]
        close = torch.zeros_like(ordered, dtype=torch.bool)
        if n > 1:
            upper, lower = ordered.narrow(dim, 1, n - 1), ordered.narrow(dim, 0, n - 1)
            tied = (upper == lower) | ((upper - lower).abs() <= e.narrow(dim, 1, n - 1) + e.narrow(dim, 0, n - 1))
            if upper.is_floating_point():
                tied |= upper.isnan() & lower.isnan()
            close.narrow(dim, 1, n - 1).copy_(tied)
            close.narrow(dim, 0, n - 1).logical_or_(tied)
        loose = torch.zeros_like(close).scatter_(dim, where, close)
        index = chosen.long() if self.kept else chosen.long().unsqueeze(dim)
        picked = loose.gather(dim, index)
        if self.free is not None:
            free = torch.broadcast_to(self.free, scores.shape)
            picked = picked | free.gather(dim, index) | (self._passing(self._places(index), reach)[0] > 0)
        return picked if self.kept else picked.squeeze(dim)


class _Cut:
    """Rounding ``e`` for every value but where ``cut`` holds: there a ReLU or a clamp cut the value off beyond
    its rounding, and it is the bound in every runtime. Kept apart, as one float and a boolean per value, until
    a decision asks for each value's rounding: most such values only go on into a convolution."""

    __slots__ = ("e", "cut")

    def __init__(self, e, cut):
        self.e, self.cut = e, cut

    def each(self):
        return torch.where(self.cut, 0.0, torch.full(self.cut.shape, self.e, dtype=torch.float64,
                                                     device=self.cut.device))


class _Follower(TorchDispatchMode):
    """The dispatch mode ``follow`` runs the forward under (the module's docstring says what it keeps)."""

    def __init__(self, rtol):
        super().__init__()
        self.rtol = rtol
        self.err = WeakTensorKeyDictionary()  # float tensor -> a float (all its values) or a tensor (each)
        self.free = WeakTensorKeyDictionary()  # tensor -> bool tensor of its shape: where a decision left it free
        # a float tensor with free values -> (least, most) float64 tensors of its shape: what those may be
        self.span = WeakTensorKeyDictionary()
        self.ordering = WeakTensorKeyDictionary()  # an ordering's indices -> _Ordering
        self.unfollowed = set()  # operations whose rule did not fit the call: their results taken conservatively

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        clamped = None
        if func.overloadpacket in _CLAMPING and func._schema.is_mutable:
            # a ReLU in place: where it cuts is seen on the values before it writes them
            try:
                clamped = self._clamped_err(func.overloadpacket, args)
            except Exception:  # noqa: BLE001 - taken as rounded throughout below
                clamped = None
        out = func(*args, **kwargs)
        # The rules' own operations run below the mode: it does not see them.
        try:
            self._follow(func, args, kwargs, out, clamped)
        except Exception:  # noqa: BLE001 - a rule that does not fit this call: its results taken conservatively
            self.unfollowed.add(str(func))
            try:
                self._conservatively(func, args, kwargs, out)
            except Exception:  # noqa: BLE001 - results no rule can read: nothing is kept of them
                pass
        return out

    # ---------------------------------------------------------------- what is kept
    def err_of(self, t):
        """How far rounding may move ``t``'s values: 0.0, a float for all of them, or a tensor of its shape."""
        if not _floating(t):
            return 0.0
        err = self.err.get(t, 0.0)
        if isinstance(err, _Cut):
            err = self.err[t] = err.each()
        return err

    def free_of(self, t):
        return self.free.get(t) if isinstance(t, torch.Tensor) else None

    def _rounded_at_all(self, t):
        err = self.err.get(t, 0.0) if _floating(t) else 0.0
        return isinstance(err, _Cut) or torch.is_tensor(err) or err != 0.0

    def _set(self, t, err=0.0, free=None, span=None):
        if not _readable(t):
            return
        if _floating(t):
            if isinstance(err, _Cut):
                self.err[t] = err
            elif torch.is_tensor(err):
                self.err[t] = torch.broadcast_to(err.to(torch.float64), t.shape)
            elif err:
                self.err[t] = float(err)
            else:
                self.err.pop(t, None)
        if free is not None:
            free = torch.broadcast_to(free, t.shape)
            if not bool(free.any()):
                free = None
        if free is None:
            self.free.pop(t, None)
        else:
            self.free[t] = free
        if free is not None and span is not None and _floating(t):
            self.span[t] = tuple(torch.broadcast_to(bound, t.shape) for bound in span)
        else:
            self.span.pop(t, None)
        self.ordering.pop(t, None)

    def _uniform(self, t):
        """The check's float tolerance of ``t``'s largest magnitude: how far rounding may move a value that
        runtimes compute each in their own order (a sum, a convolution, a transcendental function)."""
        return self.rtol * _magnitude(t) if _floating(t) and _readable(t) else 0.0

    def _err_tensor(self, t):
        err = self.err_of(t)
        if torch.is_tensor(err):
            return err
        return torch.full(t.shape, float(err), dtype=torch.float64, device=t.device)

    def _free_tensor(self, t):
        free = self.free_of(t)
        return free if free is not None else torch.zeros(t.shape, dtype=torch.bool, device=t.device)

    def _interval(self, x, like):
        """The least and the most each value of ``x`` (a tensor or a number) may be, float64 tensors broadcast to
        ``like``'s shape: its own value where nothing left it free; where a decision did, its span, 0 and 1
        for booleans, else anything."""
        if not isinstance(x, torch.Tensor):
            value = torch.broadcast_to(torch.tensor(float(x), dtype=torch.float64, device=like.device), like.shape)
            return value, value
        value = _wide(x)
        free = self.free_of(x)
        if free is not None:
            span = self.span.get(x)
            if span is None:
                span = ((0.0, 1.0) if x.dtype == torch.bool else (-float("inf"), float("inf")))
            value = (torch.where(free, span[0], value), torch.where(free, span[1], value))
        else:
            value = (value, value)
        return tuple(torch.broadcast_to(v, like.shape) for v in value)

    def _any_free(self, inputs, shape):
        free = None
        for t in inputs:
            mask = self.free_of(t)
            if mask is not None:
                mask = torch.broadcast_to(mask, shape)
                free = mask if free is None else free | mask
        return free

    # ---------------------------------------------------------------- the rules
    def _written(self, func, args, kwargs, out):
        """The tensors ``func`` gave: the arguments it wrote in place, else its results."""
        written = []
        for i, argument in enumerate(func._schema.arguments):
            if argument.alias_info is None or not argument.alias_info.is_write:
                continue
            value = args[i] if i < len(args) and not argument.kwarg_only else kwargs.get(argument.name)
            written += _tensors(value)
        return written or _tensors(out)

    def _follow(self, func, args, kwargs, out, clamped=None):
        packet = func.overloadpacket
        results = self._written(func, args, kwargs, out)
        if not results:
            return
        inputs = _tensors((args, kwargs))
        if packet in _MAKING:
            for t in results:
                self._set(t)
            return
        returned = [r.name for r in func._schema.returns]
        if packet in _ORDERING and ("indices" in returned or packet in (aten.argmax, aten.argmin, aten.argsort)):
            self._ordered(func, packet, args, kwargs, out)
        elif not any(self._rounded_at_all(t) or self.free_of(t) is not None for t in inputs):
            self._from_exact(func, packet, inputs, results)
        elif packet in _COMPARING:
            self._compared(args, results)
        elif packet in (aten.bucketize, aten.searchsorted):
            self._bucketed(packet, args, results)
        elif packet in _ROUNDING or (packet is aten._to_copy and _floating(inputs[0]) and not _floating(results[0])) \
                or (packet in (aten.div, aten.div_, aten.floor_divide) and _floating(inputs[0])
                    and (packet is aten.floor_divide or kwargs.get("rounding_mode") is not None)):
            self._rounded(packet, args, kwargs, results)
        elif packet in _SELECTING or (packet in (aten.max, aten.min) and "other" in _bound(func, args, kwargs)):
            self._selected(packet, args, results, clamped)
        elif packet in _REDUCING_TO_ONE:
            self._reduced_to_one(inputs, results)
        elif func.is_view or packet in _MOVING or packet in _SAME_VALUES:
            self._moved(func, args, kwargs, results)
        elif torch.Tag.pointwise in func.tags:
            self._element_wise(packet, args, inputs, results)
        else:
            self._conservatively(func, args, kwargs, out)
            return
        for t in results:
            self._carry_ordering(packet, inputs, t)
        if func._schema.is_mutable:
            self._into_bases(results)

    def _from_exact(self, func, packet, inputs, results):
        """Values no decision left free and no rounding moved: exact where the operation is computed alike in
        every runtime, rounded as runtimes round where it sums, approximates or converts."""
        alike = (not any(_floating(t) for t in inputs) or func.is_view or packet in _MOVING or packet in _SELECTING
                 or packet in _REDUCING_TO_ONE or packet in _CORRECTLY_ROUNDED or packet in _COMPARING
                 or packet in _ROUNDING or packet in _SAME_VALUES)
        for t in results:
            self._set(t, 0.0 if alike else self._uniform(t))

    def _carry_ordering(self, packet, inputs, t):
        """Indices passed on unchanged (a copy, another integer type, a view of the same shape) keep what they
        are judged by."""
        if packet in _SAME_VALUES and inputs and not _floating(t) and not _floating(inputs[0]) \
                and inputs[0] in self.ordering and tuple(inputs[0].shape) == tuple(t.shape):
            self.ordering[t] = self.ordering[inputs[0]]

    def _conservatively(self, func, args, kwargs, out):
        """An operation no rule covers (a convolution, a matrix product, a normalization): its values rounded as
        runtimes round, and free in each sample where an input was free in that sample (the first dimension,
        where inputs and results share it: samples do not mix in inference), else everywhere."""
        inputs = _tensors((args, kwargs))
        results = self._written(func, args, kwargs, out)
        free = [self.free_of(t) for t in inputs]
        free = [mask for mask in free if mask is not None]
        for t in results:
            mask = None
            if free:
                mask = torch.ones(t.shape, dtype=torch.bool, device=t.device)
                rows = t.shape[0] if t.dim() else None
                if rows is not None and all(m.dim() and m.shape[0] == rows for m in free):
                    hit = torch.stack([m.reshape(rows, -1).any(1) for m in free]).any(0)
                    mask = torch.broadcast_to(hit.reshape((rows,) + (1,) * (t.dim() - 1)), t.shape)
            self._set(t, self._uniform(t), mask)
        if func._schema.is_mutable:
            self._into_bases(results)

    def _element_wise(self, packet, args, inputs, results):
        """Each value made from the values at its own place: free where one of them is, rounded as runtimes
        round; a product with an exact zero is an exact zero (a mask's)."""
        t = results[0]
        free = self._any_free(inputs, t.shape)
        err = self._propagated(packet, args, t)
        if packet in (aten.mul, aten.mul_) and not torch.is_tensor(err) and err and _floating(t):
            zero = torch.zeros(t.shape, dtype=torch.bool, device=t.device)
            for operand in args[:2]:
                if isinstance(operand, torch.Tensor) and not self._rounded_at_all(operand) \
                        and self.free_of(operand) is None:
                    zero |= torch.broadcast_to(operand == 0, t.shape)
            if bool(zero.any()):
                err = torch.where(zero, 0.0, torch.full(t.shape, err, dtype=torch.float64, device=t.device))
        span = self._arithmetic_span(packet, args, t) if free is not None and _floating(t) else None
        for result in results:
            self._set(result, err if _floating(result) else 0.0, free, span)

    def _propagated(self, packet, args, t):
        """The rounding of an element-wise result: the check's tolerance of its own magnitude, and no less than
        a sum's or a difference's operands bring (their roundings added: a difference of two close values keeps
        theirs, however small it is), nor a product's (each operand's rounding times the other's magnitude)."""
        err = self._uniform(t)
        if not _floating(t) or packet not in (aten.add, aten.add_, aten.sub, aten.sub_, aten.rsub, aten.mul, aten.mul_):
            return err
        operands = [a for a in args[:2]]
        if len(operands) < 2:
            return err
        a, b = operands
        if packet in (aten.mul, aten.mul_):
            size = [_magnitude(v) if isinstance(v, torch.Tensor) else abs(float(v)) for v in (a, b)]
            brought = size[1] * self._largest_err(a) + size[0] * self._largest_err(b)
            return max(err, brought)
        ea, eb = (self.err_of(v) if isinstance(v, torch.Tensor) else 0.0 for v in (a, b))
        if not torch.is_tensor(ea) and not torch.is_tensor(eb):
            return max(err, ea + eb)
        return torch.clamp_min(_as_reach(ea, t) + _as_reach(eb, t), err)

    def _largest_err(self, value):
        if not isinstance(value, torch.Tensor) or not self._rounded_at_all(value):
            return 0.0
        err = self.err.get(value)
        if isinstance(err, _Cut):
            return err.e
        return float(err.max()) if torch.is_tensor(err) else float(err)

    def _arithmetic_span(self, packet, args, t):
        """What a product, a sum, a difference or a negation of values with spans may be (interval arithmetic);
        None (anything) for other operations."""
        if packet in (aten.neg, aten.neg_):
            lo, hi = self._interval(args[0], t)
            return -hi, -lo
        if packet not in (aten.mul, aten.mul_, aten.add, aten.add_, aten.sub, aten.sub_) or len(args) < 2 \
                or len(args) > 2:  # an alpha other than 1
            return None
        (lo_a, hi_a), (lo_b, hi_b) = self._interval(args[0], t), self._interval(args[1], t)
        if packet in (aten.add, aten.add_):
            return lo_a + lo_b, hi_a + hi_b
        if packet in (aten.sub, aten.sub_):
            return lo_a - hi_b, hi_a - lo_b
        products = torch.stack([lo_a * lo_b, lo_a * hi_b, hi_a * lo_b, hi_a * hi_b])
        return (products.nan_to_num(nan=-float("inf")).amin(0), products.nan_to_num(nan=float("inf")).amax(0))

    def _reduced_to_one(self, inputs, results):
        """A maximum or a median of values: one of them, as rounded as the roundest, free where any was."""
        free = any(self.free_of(t) is not None for t in inputs)
        err = max((float(self._err_tensor(t).max()) if torch.is_tensor(self.err_of(t)) else self.err_of(t))
                  for t in inputs if _floating(t)) if any(_floating(t) for t in inputs) else 0.0
        for t in results:
            self._set(t, err, torch.ones(t.shape, dtype=torch.bool, device=t.device) if free else None)

    def _shadow(self, func, args, kwargs, of):
        """``func`` run on what ``of(tensor)`` gives for each of its value arguments, its index arguments as
        they are: where the operation moves values, it moves their rounding or freedom the same way."""
        names = [a.name for a in func._schema.arguments]

        def swap(value):
            return of(value) if isinstance(value, torch.Tensor) else value

        shadow_args = [value if i < len(names) and names[i] in _INDEX_ARGUMENTS else tree_map(swap, value)
                       for i, value in enumerate(args)]
        shadow_kwargs = {k: (v if k in _INDEX_ARGUMENTS else tree_map(swap, v)) for k, v in kwargs.items()}
        packet = func.overloadpacket
        if packet is aten.constant_pad_nd:
            # the padding is a constant: exact and never free
            if len(shadow_args) > 2:
                shadow_args[2] = 0.0
            shadow_kwargs.pop("value", None)
        if packet is aten._to_copy:
            shadow_kwargs.pop("dtype", None)
        return _tensors(func(*shadow_args, **shadow_kwargs))

    def _index_freedom(self, func, args, kwargs, result):
        """Where a result takes its values from an index a decision left free."""
        names = [a.name for a in func._schema.arguments]
        found = [value for name, value in list(zip(names, args)) + list(kwargs.items()) if name in _INDEX_ARGUMENTS]
        free = [self.free_of(t) for value in found for t in _tensors(value)]
        free = [mask for mask in free if mask is not None]
        if not free:
            return None
        packet = func.overloadpacket
        if packet is aten.gather and tuple(free[0].shape) == tuple(result.shape):
            return free[0]
        if packet is aten.index_select:
            shape = [1] * result.dim()
            shape[args[1] % result.dim()] = -1
            return torch.broadcast_to(free[0].reshape(shape), result.shape)
        if packet is aten.embedding:
            return torch.broadcast_to(free[0].unsqueeze(-1), result.shape)
        return torch.ones(result.shape, dtype=torch.bool, device=result.device)

    def _moved(self, func, args, kwargs, results):
        """Values moved or copied (a view, a concatenation, a gather, a copy into a tensor): their rounding
        and freedom move with them; a value taken at a free index is free."""
        names = [a.name for a in func._schema.arguments]
        index_ids = {id(t) for name, value in list(zip(names, args)) + list(kwargs.items())
                     if name in _INDEX_ARGUMENTS for t in _tensors(value)}
        values = [t for t in _tensors((args, kwargs)) if id(t) not in index_ids]
        mutable = func._schema.is_mutable

        def of(transform):
            # an operation writing in place writes into a copy of the written tensor's rounding or freedom
            return (lambda t: transform(t).clone()) if mutable else transform

        errs = frees = spans = None
        if any(self._rounded_at_all(t) for t in values):
            errs = self._shadow(func, args, kwargs, of(self._err_tensor))
        if any(self.free_of(t) is not None for t in values):
            frees = self._shadow(func, args, kwargs, of(lambda t: self._free_tensor(t).to(torch.float64)))
            if any(_floating(t) for t in results):
                spans = list(zip(*(self._shadow(func, args, kwargs, of(lambda t, i=i: self._interval(t, t)[i]))
                                   for i in (0, 1))))
        if mutable:
            # the shadows' results are the copies written: in the order of the written arguments
            errs = errs[:len(results)] if errs is not None else None
            frees = frees[:len(results)] if frees is not None else None
            spans = spans[:len(results)] if spans is not None else None
        for k, t in enumerate(results):
            err = errs[k] if errs is not None and _floating(t) else 0.0
            free = (frees[k] != 0) if frees is not None else None
            span = spans[k] if spans is not None and _floating(t) else None
            if k == 0:
                by_index = self._index_freedom(func, args, kwargs, t)
                if by_index is not None:
                    free = by_index if free is None else free | by_index
                    if _floating(t):  # a value taken at a free index may be any of the source's
                        span = self._taken_span(func, args, t, span, by_index)
            self._set(t, err, free, span)

    def _taken_span(self, func, args, t, span, by_index):
        """What values taken at free indices may be: those of the source's row a gather takes from (with what
        that row may be where it is free itself), anything for other ways of taking."""
        lo, hi = span if span is not None else (_wide(t), _wide(t))
        if func.overloadpacket is aten.gather:
            source, dim = args[0], args[1] % max(args[0].dim(), 1)
            low, high = self._interval(source, source)
            rows = tuple(slice(0, 1) if d == dim else slice(0, n) for d, n in enumerate(t.shape))
            low = torch.broadcast_to(low.amin(dim, keepdim=True)[rows], t.shape)
            high = torch.broadcast_to(high.amax(dim, keepdim=True)[rows], t.shape)
        else:
            low = high = None
        return (torch.where(by_index, low if low is not None else -float("inf"), lo),
                torch.where(by_index, high if high is not None else float("inf"), hi))

    def _selected(self, packet, args, results, clamped=None):
        """``torch.where``, ``masked_fill``, a ReLU, a clamp, a maximum: each value is one of its inputs' (or a
        constant), with that input's rounding; a value a clamp cut off beyond that rounding is exact."""
        t = results[0]
        free = self._any_free(_tensors(args), t.shape)
        span = self._selected_span(packet, args, t) if free is not None and _floating(t) else None
        if packet is aten.where:
            err = torch.where(args[0], _as_reach(self.err_of(args[1]), t), _as_reach(self.err_of(args[2]), t))
        elif packet in (aten.masked_fill, aten.masked_fill_):
            err = torch.where(args[1], torch.zeros((), dtype=torch.float64, device=t.device),
                              _as_reach(self.err_of(args[0]), t))
        elif packet in (aten.fill, aten.fill_, aten.zero_):
            err, free = 0.0, (self._free_tensor(args[1]) if len(args) > 1 and isinstance(args[1], torch.Tensor)
                              and self.free_of(args[1]) is not None else None)
        elif packet in (aten.maximum, aten.minimum, aten.fmax, aten.fmin, aten.max, aten.min):
            err = torch.maximum(_as_reach(self.err_of(args[0]), t), _as_reach(self.err_of(args[1]), t))
        elif packet in (aten.abs, aten.abs_, aten.neg, aten.neg_, aten.positive, aten.alias, aten.detach):
            err = self.err_of(args[0])
        else:
            err = clamped if clamped is not None else self._clamped_err(packet, args)
        self._set(t, err, free, span)

    def _selected_span(self, packet, args, t):
        """What a selection of values with spans may be: either operand where the choice was free, the chosen
        one's elsewhere; a clamp's bounds applied to a span; None (anything) for other selections."""
        if packet is aten.where or packet in (aten.masked_fill, aten.masked_fill_):
            condition, a, b = (args[0], args[1], args[2]) if packet is aten.where else (args[1], args[2], args[0])
            (lo_a, hi_a), (lo_b, hi_b) = self._interval(a, t), self._interval(b, t)
            lo, hi = torch.where(condition, lo_a, lo_b), torch.where(condition, hi_a, hi_b)
            either = self.free_of(condition)
            if either is not None:
                either = torch.broadcast_to(either, t.shape)
                lo = torch.where(either, torch.minimum(lo_a, lo_b), lo)
                hi = torch.where(either, torch.maximum(hi_a, hi_b), hi)
            return lo, hi
        if packet in (aten.maximum, aten.minimum, aten.max, aten.min):
            (lo_a, hi_a), (lo_b, hi_b) = self._interval(args[0], t), self._interval(args[1], t)
            pick = torch.maximum if packet in (aten.maximum, aten.max) else torch.minimum
            return pick(lo_a, lo_b), pick(hi_a, hi_b)
        lo, hi = self._interval(args[0], t)
        if packet in (aten.relu, aten.relu_):
            return lo.clamp_min(0.0), hi.clamp_min(0.0)
        if packet in (aten.clamp, aten.clamp_, aten.hardtanh, aten.hardtanh_, aten.clamp_min, aten.clamp_min_,
                      aten.clamp_max, aten.clamp_max_) and not any(isinstance(a, torch.Tensor) for a in args[1:]):
            if packet in (aten.clamp_max, aten.clamp_max_):
                low, high = None, args[1]
            elif packet in (aten.clamp_min, aten.clamp_min_):
                low, high = args[1], None
            elif packet in (aten.hardtanh, aten.hardtanh_):
                low, high = (args[1] if len(args) > 1 else -1.0), (args[2] if len(args) > 2 else 1.0)
            else:
                low, high = (args[1] if len(args) > 1 else None), (args[2] if len(args) > 2 else None)
            return lo.clamp(low, high), hi.clamp(low, high)
        if packet in (aten.neg, aten.neg_):
            return -hi, -lo
        if packet in (aten.positive, aten.alias, aten.detach):
            return lo, hi
        return None

    def _clamped_err(self, packet, args):
        """A ReLU's or a clamp's result carries its input's rounding, but where the input lies beyond a bound by
        more than that: there the result is the bound (or the threshold's value) in every runtime."""
        x = args[0]
        if not self._rounded_at_all(x):
            return 0.0
        err = self.err_of(x)
        low = high = None
        if packet in (aten.relu, aten.relu_):
            low = 0.0
        elif packet in (aten.threshold, aten.threshold_, aten.clamp_min, aten.clamp_min_):
            low = args[1]
        elif packet in (aten.clamp_max, aten.clamp_max_):
            high = args[1]
        elif packet in (aten.hardtanh, aten.hardtanh_):
            low, high = (args[1] if len(args) > 1 else -1.0), (args[2] if len(args) > 2 else 1.0)
        else:  # clamp
            low, high = (args[1] if len(args) > 1 else None), (args[2] if len(args) > 2 else None)
        if not torch.is_tensor(err) and not torch.is_tensor(low) and not torch.is_tensor(high):
            # one rounding for every value (the common case: a convolution's output): compared in x's own type
            values = x.detach()
            cut = None
            if low is not None:
                cut = values < low - err
            if high is not None:
                cut = values > high + err if cut is None else cut | (values > high + err)
            return _Cut(float(err), cut) if cut is not None else err
        e, value = _as_reach(err, x), _wide(x)
        cut = torch.zeros(x.shape, dtype=torch.bool, device=x.device)
        if low is not None:
            cut |= value < _as_reach(low, x) - e
        if high is not None:
            cut |= value > _as_reach(high, x) + e
        return torch.where(cut, torch.zeros((), dtype=torch.float64, device=x.device), e)

    def _compared(self, args, results):
        """A comparison is free where its two sides lie within their rounding of each other, and where either
        side was free."""
        a, b = args[0], args[1]
        t = results[0]
        free = self._any_free(_tensors(args), t.shape)
        if _floating(a) or _floating(b):
            av = _wide(a) if isinstance(a, torch.Tensor) else torch.tensor(float(a), dtype=torch.float64)
            bv = _wide(b) if isinstance(b, torch.Tensor) else torch.tensor(float(b), dtype=torch.float64)
            ea, eb = _as_reach(self.err_of(a), t), _as_reach(self.err_of(b), t)
            apart = (av - bv).abs()
            near = (apart <= ea + eb) & (ea + eb > 0)
            # Two rounded values that are equal bit for bit are one value computed alike (a maximum and the value
            # it selected: a max-pool's peak): every runtime gives them equal. Against an exact value (a
            # threshold, a ReLU's 0), an equal rounded one may lie on either side.
            near &= (apart != 0) | (ea == 0) | (eb == 0)
            free = near if free is None else free | near
        self._set(t, 0.0, free)

    def _bucketed(self, packet, args, results):
        """A bucket's index is free where the value lies within rounding of a boundary, and where the value or a
        boundary was free."""
        values, boundaries = (args[0], args[1]) if packet is aten.bucketize else (args[1], args[0])
        t = results[0]
        free = self._any_free(_tensors(values), t.shape) if isinstance(values, torch.Tensor) else None
        if self.free_of(boundaries) is not None:
            free = torch.ones(t.shape, dtype=torch.bool, device=t.device)
        if isinstance(values, torch.Tensor) and _floating(values) and (
                self._rounded_at_all(values) or self._rounded_at_all(boundaries)):
            edges = _wide(boundaries).reshape(-1)
            reach = _as_reach(self.err_of(values), values) + self._largest_err(boundaries)
            near = ((_wide(values).unsqueeze(-1) - edges).abs() <= reach.unsqueeze(-1)).any(-1)
            free = near if free is None else free | near
        self._set(t, 0.0, free)

    def _rounded(self, packet, args, kwargs, results):
        """Rounding to an integer (floor, ceil, trunc, round, a cast to an integer type, a division rounding its
        quotient) is free where the value lies within its rounding of a step; exact elsewhere."""
        x, t = args[0], results[0]
        free = self._any_free(_tensors((args, kwargs)), t.shape)
        if t.dtype == torch.bool:  # a cast to booleans: a value is True unless it is zero
            if self._rounded_at_all(x):
                near = _wide(x).abs() <= _as_reach(self.err_of(x), x)
                free = near if free is None else free | near
            self._set(t, 0.0, free)
            return
        if packet in (aten.div, aten.div_, aten.floor_divide):
            other = args[1]
            value = _wide(x) / (_wide(other) if isinstance(other, torch.Tensor) else float(other))
            moved = self._rounded_at_all(x) or self._rounded_at_all(other)
            err, step = (self.rtol * _magnitude(value) if moved else 0.0), 0.0
        else:
            value, err, step = _wide(x), self.err_of(x), _ROUNDING.get(packet, 0.0)
            decimals = kwargs.get("decimals", args[1] if packet in (aten.round, aten.round_) and len(args) > 1 else 0)
            if decimals:
                value, err = value * 10.0 ** decimals, (err * 10.0 ** decimals)
        if torch.is_tensor(err) or err:
            frac = value - value.floor()
            distance = (frac - step).abs() if step else torch.minimum(frac, 1 - frac)
            near = distance <= _as_reach(err, value)
            free = near if free is None else free | near
        self._set(t, 0.0, free)

    def _ordered(self, func, packet, args, kwargs, out):
        """An ordering's indices are judged by the scores they point at; its values are a selection of the
        scores, as rounded as the row's roundest, free in a row holding a free score."""
        bound = _bound(func, args, kwargs)
        scores = bound["self"]
        results = _tensors(out)
        err, free, dim = self.err_of(scores), self.free_of(scores), bound.get("dim")
        span = self._interval(scores, scores) if free is not None and _floating(scores) else None
        if dim is None and packet in (aten.argmax, aten.argmin):
            scores = scores.reshape(-1)
            err = err.reshape(-1) if torch.is_tensor(err) else err
            free = free.reshape(-1) if free is not None else None
            span = tuple(bound.reshape(-1) for bound in span) if span is not None else None
            dim, kept = 0, False
        else:
            dim = (dim if dim is not None else -1) % max(scores.dim(), 1)
            kept = packet in (aten.topk, aten.sort, aten.argsort) or bool(bound.get("keepdim", False))
        if scores.dim() == 0:  # one value: nothing to order
            for t in results:
                self._set(t, err, free)
            return
        wide = scores.detach().double() if _floating(scores) and not scores.is_complex() else scores.detach()
        n = scores.shape[dim]
        if packet is aten.topk:
            descending, rank = bool(bound.get("largest", True)), None
        elif packet in (aten.sort, aten.argsort):
            descending, rank = bool(bound.get("descending", False)), None
        elif packet in (aten.max, aten.argmax, aten.min, aten.argmin):
            descending, rank = packet in (aten.max, aten.argmax), 0
        elif packet is aten.kthvalue:
            descending, rank = False, int(bound["k"]) - 1
        elif packet in (aten.median, aten.nanmedian):
            descending, rank = False, (n - 1) // 2
        else:
            descending, rank = False, "any"
        ordering = _Ordering(wide, err, free, span, dim, _ORDERING[packet] == "each", kept, descending, rank)
        returned = [r.name for r in func._schema.returns]
        row_free = free.any(dim, keepdim=True) if free is not None else None
        row_err = err.amax(dim, keepdim=True) if torch.is_tensor(err) else err
        for name, t in zip(returned, results):
            if name == "values":
                e, mask = row_err, row_free
                if not kept:
                    e = e.squeeze(dim) if torch.is_tensor(e) else e
                    mask = mask.squeeze(dim) if mask is not None else None
                self._set(t, e, mask)
            else:
                self._set(t, 0.0, ordering.loose(t))
                self.ordering[t] = ordering

    def _into_bases(self, results):
        """A value written in place into a view is written into the tensor it views too."""
        for t in results:
            base = t._base
            if base is None:
                continue
            mine_err, mine_free = self.err_of(t), self.free_of(t)
            whole_err, whole_free = self.err_of(base), self.free_of(base)
            try:
                offset = t.storage_offset() - base.storage_offset()
                if _floating(base) and (torch.is_tensor(whole_err) or whole_err or torch.is_tensor(mine_err) or mine_err):
                    whole = torch.empty_strided(base.shape, base.stride(), dtype=torch.float64, device=base.device)
                    whole.copy_(self._err_tensor(base))
                    whole.as_strided(t.shape, t.stride(), offset).copy_(self._err_tensor(t))
                    self.err[base] = whole
                if whole_free is not None or mine_free is not None:
                    whole = torch.empty_strided(base.shape, base.stride(), dtype=torch.bool, device=base.device)
                    whole.copy_(self._free_tensor(base))
                    whole.as_strided(t.shape, t.stride(), offset).copy_(self._free_tensor(t))
                    self.free[base] = whole
            except RuntimeError:  # a view its strides cannot place: the whole tensor taken as free
                self.free[base] = torch.ones(base.shape, dtype=torch.bool, device=base.device)
            self.ordering.pop(base, None)


class Followed:
    """A forward followed operation by operation: its outputs (``outputs``, as the forward returned them) and,
    for each output tensor, how a file's values there are judged. ``unfollowed`` names the operations whose
    results were taken conservatively (free wherever an input was)."""

    def __init__(self, outputs, leaves, follower):
        self.outputs = outputs
        self.unfollowed = sorted(follower.unfollowed)
        self._judges = [(follower.ordering.get(t), follower.free.get(t), follower.span.get(t), t.detach())
                        for t in leaves]

    def unexplained(self, i, expected, actual):
        """The places where the file's values ``actual`` of output ``i`` differ from PyTorch's ``expected``
        (arrays of one shape) and no tie or float rounding of PyTorch's own computation leaves them free: a
        boolean array of that shape."""
        differ = np.asarray(expected != actual)
        if not differ.any() or i >= len(self._judges):
            return differ
        ordering, free, _, chosen = self._judges[i]
        if ordering is not None and actual.dtype.kind in "iu":
            theirs = torch.from_numpy(np.ascontiguousarray(actual).astype(np.int64))
            return ordering.unexplained(theirs, chosen).cpu().numpy() & differ
        if free is not None:
            return differ & ~free.cpu().numpy()
        return differ


    def unexplained_floats(self, i, expected, actual, tolerance):
        """The places where the file's floats ``actual`` of output ``i`` lie beyond ``tolerance`` of PyTorch's
        ``expected`` and no decision left them free to be what they are (a value taken at a free index may be
        any of those it could be taken from, within the tolerance): a boolean array of their shape."""
        beyond = ~(np.abs(expected.astype(np.float64) - actual.astype(np.float64)) <= tolerance)  # NaN is beyond
        if i >= len(self._judges) or self._judges[i][1] is None:
            return beyond
        _, free, span, _ = self._judges[i]
        free = free.cpu().numpy()
        if span is None:
            return beyond & ~free
        lo, hi = (bound.cpu().numpy() for bound in span)
        value = actual.astype(np.float64)
        return beyond & ~(free & (value >= lo - tolerance) & (value <= hi + tolerance))


def follow(native, inputs, rtol, leaves):
    """Runs ``native(*inputs)`` (positional inputs) under the follower, ``rtol`` the check's float tolerance;
    a ``Followed`` of its outputs, whose tensors ``leaves(outputs)`` lists in the order they are compared.
    The caller holds the no-grad and evaluation modes and the random states."""
    follower = _Follower(rtol)
    with follower:
        outputs = native(*inputs)
    return Followed(outputs, leaves(outputs), follower)
