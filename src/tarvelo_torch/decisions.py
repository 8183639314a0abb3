"""Which values of a forward's integer and boolean outputs PyTorch's own computation leaves free.

An integer or boolean value made from floats (top-k or sort indices, an argmax, a threshold's mask, a
rounded map) is a decision, and another runtime may decide otherwise wherever PyTorch's own values leave
it open: over scores tied exactly (zeros a ReLU makes, a constant that ``torch.where``, ``masked_fill`` or a
padding puts in), whose order each runtime's kernels choose, and over values that lie within float
rounding of a boundary. ``follow`` runs the forward once more under a dispatch mode that sees every
operation and keeps, beside each tensor it makes:

- how far rounding may move its floats: nothing for a value every runtime computes alike (an input, a
  weight, a constant, what only moves or selects such values, one correctly rounded arithmetic operation
  on them); else the check's float tolerance of the tensor's largest magnitude, as the file's float
  outputs are held to, each value keeping its own where an operation only moves or selects values; a value
  a ReLU or a clamp cuts off beyond that distance from its bound is the bound in every runtime: exact;
- where a decision left its values free, carried through what moves, selects or combines values place by
  place (index arithmetic: a top-k index's row and column), and, conservatively, to every value of an
  operation that mixes them otherwise;
- for the indices an ordering chose (top-k, sort, argmax, max or kth value along a dimension), the scores
  it ordered: a file's index there is judged by the score it points at, which must equal PyTorch's score
  at that place or lie within rounding of it, each index of a row coming once where each may come once.

A file's values pass where they differ from PyTorch's only at such places (``Followed.unexplained``).
Nothing of the module is written: the forward runs as any forward does, and the rules compute on copies.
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


def _tensors(tree):
    return [t for t in tree_flatten(tree)[0] if isinstance(t, torch.Tensor)]


def _wide(t):
    """``t``'s values in float64 (a float or integer tensor; complex ones by their magnitude)."""
    return (t.abs() if t.is_complex() else t).detach().double()


def _magnitude(t):
    """The largest magnitude of the finite values of ``t``."""
    if t.numel() == 0:
        return 0.0
    values = t.detach().abs()
    largest = float(values.amax())
    if np.isfinite(largest):
        return largest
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
    are free, the dimension it ordered along, whether its indices keep that dimension, and whether each
    index of a row may come once only."""

    def __init__(self, scores, err, free, dim, each, kept):
        self.scores, self.err, self.free, self.dim, self.each, self.kept = scores, err, free, dim, each, kept

    def unexplained(self, indices, chosen):
        """Where the file's ``indices`` (an integer tensor shaped as PyTorch's ``chosen``) point at a score
        neither equal to the one PyTorch's index points at nor within rounding of it, out of the row, or
        repeat an index of their row where each may come once."""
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
            # a score an earlier decision left free may stand anywhere in its row's order
            alike |= torch.broadcast_to(self.free, scores.shape).any(dim, keepdim=True)
        bad |= ~alike
        n = theirs.shape[dim]
        if self.each and n > 1:
            ordered, where = theirs.sort(dim=dim, stable=True)
            twice = torch.zeros_like(ordered, dtype=torch.bool)
            twice.narrow(dim, 1, n - 1).copy_(ordered.narrow(dim, 1, n - 1) == ordered.narrow(dim, 0, n - 1))
            bad |= torch.zeros_like(twice).scatter_(dim, where, twice)
        return bad if self.kept else bad.squeeze(dim)

    def loose(self, chosen):
        """Where PyTorch's chosen index could be another: its score equals or lies within rounding of another
        score of its row (one of its neighbours in the row's order), or the row holds a free score."""
        scores, dim = self.scores, self.dim
        ordered, where = scores.sort(dim)
        e = _as_reach(self.err, scores).gather(dim, where)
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
        if self.free is not None:
            loose |= torch.broadcast_to(self.free, scores.shape).any(dim, keepdim=True)
        index = chosen.long() if self.kept else chosen.long().unsqueeze(dim)
        picked = loose.gather(dim, index)
        return picked if self.kept else picked.squeeze(dim)


class _Follower(TorchDispatchMode):
    """The dispatch mode ``follow`` runs the forward under (the module's docstring says what it keeps)."""

    def __init__(self, rtol):
        super().__init__()
        self.rtol = rtol
        self.err = WeakTensorKeyDictionary()  # float tensor -> a float (all its values) or a tensor (each)
        self.free = WeakTensorKeyDictionary()  # tensor -> bool tensor of its shape: where a decision left it free
        self.ordering = WeakTensorKeyDictionary()  # an ordering's indices -> _Ordering
        self.unfollowed = set()  # operations whose rule did not fit the call: their results taken conservatively

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        out = func(*args, **kwargs)
        # The rules' own operations run below the mode: it does not see them.
        try:
            self._follow(func, args, kwargs, out)
        except Exception:  # noqa: BLE001 - a rule that does not fit this call: its results taken conservatively
            self.unfollowed.add(str(func))
            self._conservatively(func, args, kwargs, out)
        return out

    # ---------------------------------------------------------------- what is kept
    def err_of(self, t):
        """How far rounding may move ``t``'s values: 0.0, a float for all of them, or a tensor of its shape."""
        return self.err.get(t, 0.0) if _floating(t) else 0.0

    def free_of(self, t):
        return self.free.get(t) if isinstance(t, torch.Tensor) else None

    def _rounded_at_all(self, t):
        err = self.err_of(t)
        return torch.is_tensor(err) or err != 0.0

    def _set(self, t, err=0.0, free=None):
        if _floating(t):
            if torch.is_tensor(err):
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
        self.ordering.pop(t, None)

    def _uniform(self, t):
        """The check's float tolerance of ``t``'s largest magnitude: how far rounding may move a value that
        runtimes compute each in their own order (a sum, a convolution, a transcendental function)."""
        return self.rtol * _magnitude(t) if _floating(t) else 0.0

    def _err_tensor(self, t):
        err = self.err_of(t)
        if torch.is_tensor(err):
            return err
        return torch.full(t.shape, float(err), dtype=torch.float64, device=t.device)

    def _free_tensor(self, t):
        free = self.free_of(t)
        return free if free is not None else torch.zeros(t.shape, dtype=torch.bool, device=t.device)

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

    def _follow(self, func, args, kwargs, out):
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
        elif packet in _ROUNDING or (packet is aten._to_copy and _floating(inputs[0]) and not _floating(results[0])) \
                or (packet in (aten.div, aten.div_, aten.floor_divide) and _floating(inputs[0])
                    and (packet is aten.floor_divide or kwargs.get("rounding_mode") is not None)):
            self._rounded(packet, args, kwargs, results)
        elif packet in _SELECTING or (packet in (aten.max, aten.min) and "other" in _bound(func, args, kwargs)):
            self._selected(packet, args, results)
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
        err = self._uniform(t)
        if packet in (aten.mul, aten.mul_) and err and _floating(t):
            zero = torch.zeros(t.shape, dtype=torch.bool, device=t.device)
            for operand in args[:2]:
                if isinstance(operand, torch.Tensor) and not self._rounded_at_all(operand) \
                        and self.free_of(operand) is None:
                    zero |= torch.broadcast_to(operand == 0, t.shape)
            if bool(zero.any()):
                err = torch.where(zero, 0.0, torch.full(t.shape, err, dtype=torch.float64, device=t.device))
        for result in results:
            self._set(result, err if _floating(result) else 0.0, free)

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

        errs = frees = None
        if any(self._rounded_at_all(t) for t in values):
            errs = self._shadow(func, args, kwargs, of(self._err_tensor))
        if any(self.free_of(t) is not None for t in values):
            frees = self._shadow(func, args, kwargs, of(lambda t: self._free_tensor(t).to(torch.float64)))
        if mutable:
            # the shadows' results are the copies written: in the order of the written arguments
            errs = errs[:len(results)] if errs is not None else None
            frees = frees[:len(results)] if frees is not None else None
        for k, t in enumerate(results):
            err = errs[k] if errs is not None and _floating(t) else 0.0
            free = (frees[k] != 0) if frees is not None else None
            if k == 0:
                by_index = self._index_freedom(func, args, kwargs, t)
                if by_index is not None:
                    free = by_index if free is None else free | by_index
            self._set(t, err, free)

    def _selected(self, packet, args, results):
        """``torch.where``, ``masked_fill``, a ReLU, a clamp, a maximum: each value is one of its inputs' (or a
        constant), with that input's rounding; a value a clamp cut off beyond that rounding is exact."""
        t = results[0]
        free = self._any_free(_tensors(args), t.shape)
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
            err = self._clamped_err(packet, args)
        self._set(t, err, free)

    def _clamped_err(self, packet, args):
        """A ReLU's or a clamp's result carries its input's rounding, but where the input lies beyond a bound by
        more than that: there the result is the bound (or the threshold's value) in every runtime."""
        x = args[0]
        err = self.err_of(x)
        if not torch.is_tensor(err) and not err:
            return 0.0
        e, value = _as_reach(err, x), _wide(x)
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
        cut = torch.zeros(x.shape, dtype=torch.bool, device=x.device)
        if low is not None:
            cut |= value < _as_reach(low, x) - e
        if high is not None:
            cut |= value > _as_reach(high, x) + e
        return torch.where(cut, torch.zeros((), dtype=torch.float64, device=x.device), e)

    def _compared(self, args, results):
        """A comparison is free where its two sides lie within their rounding of each other (equal ones too,
        unless both are exact), and where either side was free."""
        a, b = args[0], args[1]
        t = results[0]
        free = self._any_free(_tensors(args), t.shape)
        if _floating(a) or _floating(b):
            av = _wide(a) if isinstance(a, torch.Tensor) else torch.tensor(float(a), dtype=torch.float64)
            bv = _wide(b) if isinstance(b, torch.Tensor) else torch.tensor(float(b), dtype=torch.float64)
            reach = _as_reach(self.err_of(a), t) + _as_reach(self.err_of(b), t)
            near = ((av - bv).abs() <= reach) & (reach > 0)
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
        if dim is None and packet in (aten.argmax, aten.argmin):
            scores = scores.reshape(-1)
            err = err.reshape(-1) if torch.is_tensor(err) else err
            free = free.reshape(-1) if free is not None else None
            dim, kept = 0, False
        else:
            dim = (dim if dim is not None else -1) % max(scores.dim(), 1)
            kept = packet in (aten.topk, aten.sort, aten.argsort) or bool(bound.get("keepdim", False))
        if scores.dim() == 0:  # one value: nothing to order
            for t in results:
                self._set(t, err, free)
            return
        wide = scores.detach().double() if _floating(scores) and not scores.is_complex() else scores.detach()
        ordering = _Ordering(wide, err, free, dim, _ORDERING[packet] == "each", kept)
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
        self._judges = [(follower.ordering.get(t), follower.free.get(t), t.detach()) for t in leaves]

    def unexplained(self, i, expected, actual):
        """The places where the file's values ``actual`` of output ``i`` differ from PyTorch's ``expected``
        (arrays of one shape) and no tie or float rounding of PyTorch's own computation leaves them free: a
        boolean array of that shape."""
        differ = np.asarray(expected != actual)
        if not differ.any() or i >= len(self._judges):
            return differ
        ordering, free, chosen = self._judges[i]
        if ordering is not None and actual.dtype.kind in "iu":
            theirs = torch.from_numpy(np.ascontiguousarray(actual).astype(np.int64))
            return ordering.unexplained(theirs, chosen).cpu().numpy() & differ
        if free is not None:
            return differ & ~free.cpu().numpy()
        return differ


def follow(native, inputs, rtol, leaves):
    """Runs ``native(*inputs)`` (positional inputs) under the follower, ``rtol`` the check's float tolerance;
    a ``Followed`` of its outputs, whose tensors ``leaves(outputs)`` lists in the order they are compared.
    The caller holds the no-grad and evaluation modes and the random states."""
    follower = _Follower(rtol)
    with follower:
        outputs = native(*inputs)
    return Followed(outputs, leaves(outputs), follower)
