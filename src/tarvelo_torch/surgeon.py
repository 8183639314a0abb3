"""The graph surgeon of torch models: removes output channels of one layer and every coupled channel
of the model (consumers, batch norms, concatenations, residual additions), through Torch-Pruning's
dependency graph.

A prune is all or nothing: it is checked before anything changes, and a prune that fails part way
(or leaves a model that no longer runs) is rolled back, so a refused prune leaves every module,
parameter and buffer exactly as it was."""
import contextlib
import math
import os
import warnings

import torch
from torch import nn

from tarvelo.core.tools import with_article
from tarvelo.framework.graph.surgeon import GraphSurgeon, GraphSurgeonSession
from tarvelo.logdesk import getLogger

from . import layers
from .inputs import InputLayout, call_model
from .modes import evaluation, hold_attributes
from .copying import _join
from .export import _output_leaves
from .replacing import FROZEN, _Ran, is_frozen, kept_as

__all__ = ["TorchGraphSurgeon", "TorchGraphSurgeonSession", "probing"]

logger = getLogger(__name__)

DONE, FAILED = 0, 1

# Spatial sizes tried for a model whose inputs were not given: any size that runs gives the same
# dependency graph.
SPATIAL_GUESSES = (32, 64, 224, 28, 16, 8, 4)


class Refused(Exception):
    """A prune that would break the model; nothing has been changed."""


class _GraphUnbuildable(Exception):
    """The dependency graph failed on a model that ran: every prune of the session is refused."""




@contextlib.contextmanager
def probing(native, grad=False):
    """``evaluation`` for a forward run only to learn something of the model (whether it runs, its
    graph, its output shapes): on exit every module's attributes (the references to its buffers among
    them) are put back as they were before it, so that nothing the forward kept (a tensor cached in
    evaluation mode) outlives the weights it was computed from; a reload writes other weights right
    after its probes. Values written into a tensor in place stay: a module in evaluation mode keeps its
    statistics."""
    put_back = hold_attributes(native)
    try:
        with evaluation(native, grad=grad):
            yield native
    finally:
        put_back()


def _output_shapes(outputs):
    """The shapes of every tensor a forward returned (one, a tuple, a dict, a record, any nesting), in order."""
    return [tuple(t.shape) for t in _output_leaves(outputs)]


class _OutputsChanged(Exception):
    """A prune reached the model's outputs: what the model computes would no longer be the same."""


class _RecordedSizes:
    """A reshape's autograd node seen with its input sizes under the name the dependency graph reads,
    so that its own check on a flatten runs on this version of torch (which saves them under another
    name) and leaves the strides `_mend_traced_widths` set alone."""

    def __init__(self, grad_fn, sizes):
        self._grad_fn = grad_fn
        self._saved_self_sizes = sizes

    def __getattr__(self, name):
        return getattr(self._grad_fn, name)


def _output_shape(grad_fn, index=0):
    """The shape of output `index` of the operation behind `grad_fn`, as the trace recorded it."""
    outputs = getattr(grad_fn, "_input_metadata", None)
    if not outputs or index >= len(outputs):
        return None
    return [int(s) for s in outputs[index].shape]


def _flatten_stride(grad_fn):
    """Values per channel of a flatten (N, C, *spatial) -> (N, C * prod(spatial)) seen through its
    autograd node, or None for any other reshape (or sizes the node does not tell)."""
    sizes = getattr(grad_fn, "_saved_self_sizes", None) or getattr(grad_fn, "_saved_self_sym_sizes", None)
    out = _output_shape(grad_fn)
    if sizes is None or out is None or len(sizes) < 3:
        return None
    sizes = [int(s) for s in sizes]
    stride = 1
    for s in sizes[2:]:
        stride *= s
    return stride if out == [sizes[0], sizes[1] * stride] else None


def _concat_widths(node):
    """The channel width of each input of a concatenation along dim 1, read from the trace; None when
    it joins along another dim or an input is not a node of the graph (a constant, the model input)."""
    grad_fn = node.grad_fn
    out = _output_shape(grad_fn)
    dim = getattr(grad_fn, "_saved_dim", None)
    if out is None or dim is None or (dim + len(out) if dim < 0 else dim) != 1:
        return None
    sources = [f for f in grad_fn.next_functions]
    if len(sources) != len(node.inputs) or any(fn is None for fn, _ in sources):
        return None
    shapes = [_output_shape(fn, index) for fn, index in sources]
    if any(shape is None or len(shape) < 2 for shape in shapes):
        return None
    return [shape[1] for shape in shapes]


def _mend_traced_widths(graph):
    """Sets the channel widths of flattens and concatenations from the shapes recorded when the
    graph was traced. The dependency graph infers them from neighbouring layers instead: behind a
    concatenation a flatten took the whole joined width for its own (a pooled block of C values got
    stride width // C, and a prune removed channels of the other joined inputs, and still ran), and a
    flattened block of C * H * W values entered the concatenation as C wide (its offsets missed the
    other inputs). Each channel of a flatten owns exactly prod(spatial) values, and each input of a
    concatenation is as wide as the tensor it was."""
    from torch_pruning import ops
    from torch_pruning.dependency import index_mapping

    def edges(node, other):
        return [(d, True) for d in node.dependencies if d.target is other] + \
               [(d, False) for d in other.dependencies if d.target is node]

    for node in graph.module2node.values():
        if node.type != ops.OPTYPE.RESHAPE:
            continue
        stride = _flatten_stride(node.grad_fn)
        if stride is None:
            continue
        if not hasattr(node.grad_fn, "_saved_self_sizes"):
            node.grad_fn = _RecordedSizes(node.grad_fn, tuple(int(s) for s in node.grad_fn._saved_self_sym_sizes))
        for source in node.inputs:
            for dep, reverse in edges(node, source):
                dep.index_mapping[0] = index_mapping._FlattenIndexMapping(stride=stride, reverse=reverse) \
                    if stride > 1 else None
        for target in node.outputs:  # a flatten widens: nothing maps back through its consumers
            for dep, _ in edges(node, target):
                if isinstance(dep.index_mapping[0], index_mapping._FlattenIndexMapping):
                    dep.index_mapping[0] = None
    for node in graph.module2node.values():
        if node.type != ops.OPTYPE.CONCAT:
            continue
        widths = _concat_widths(node)
        if widths is None or widths == node.module.concat_sizes:
            continue
        node.module.concat_sizes, node.module.offsets = widths, None
        for source in set(node.inputs):
            for dep, _ in edges(node, source):
                dep.index_mapping[1] = None
        index_mapping.update_concat_index_mapping(graph, node)


def _widest(graph, native):
    """The largest size of any dimension the traced model holds (its parameters and buffers, and every
    output the trace recorded): no channel a prune follows through the graph lies beyond it."""
    sizes = [int(s) for t in list(native.parameters()) + list(native.buffers()) for s in t.shape]
    for node in graph.module2node.values():
        sizes.extend(_output_shape(getattr(node, "grad_fn", None)) or ())
    return max(sizes, default=1)


@contextlib.contextmanager
def _flattens_bounded_by(limit):
    """Makes the dependency graph's flatten mappings refuse to widen channel indexes beyond `limit`.
    Reshapes it takes for flattens (an attention's split into heads, among them) can map the channels
    of a residual stream into each other around a cycle, each turn multiplying the indexes, until the
    process runs out of memory; once an index passes every width of the model the mapping is wrong
    already, and the prune is refused instead."""
    from torch_pruning.dependency import index_mapping

    kind = index_mapping._FlattenIndexMapping
    unbounded = kind.__call__

    def bounded(mapping, idxs):
        if not mapping.reverse and any((i.idx + 1) * mapping._stride > limit for i in idxs):
            raise Refused(f"its channels are coupled through reshapes that the dependency graph maps beyond "
                          f"every width of the model ({limit}), as around an attention's heads")
        return unbounded(mapping, idxs)

    kind.__call__ = bounded
    try:
        yield
    finally:
        kind.__call__ = unbounded


# The dependency graph's updates of index mappings, one call per node of the kind each names.
_MAPPING_UPDATES = ("update_concat_index_mapping", "update_split_index_mapping", "update_reshape_index_mapping",
                    "update_unbind_index_mapping", "update_expand_index_mapping", "update_slice_index_mapping")


@contextlib.contextmanager
def _mapping_failures_kept(failures):
    """Makes a failure of the dependency graph to map channels through one node (a reshape whose
    widths it infers as 0 divides by zero, for one) a note in `failures` (node -> the library's error)
    instead of the end of the whole graph: the prunes that reach that node are refused, the others
    still run."""
    from torch_pruning.dependency import index_mapping

    originals = {name: getattr(index_mapping, name) for name in _MAPPING_UPDATES if hasattr(index_mapping, name)}

    def guarded(update):
        def update_or_note(graph, node, *args, **kwargs):
            try:
                return update(graph, node, *args, **kwargs)
            except Exception as error:
                failures[node] = f"{type(error).__name__}: {error}"
        return update_or_note

    for name, update in originals.items():
        setattr(index_mapping, name, guarded(update))
    try:
        yield
    finally:
        for name, update in originals.items():
            setattr(index_mapping, name, update)


def _reshape_sizes(grad_fn):
    """The (input, output) shapes of a reshape's autograd node, or None where the trace does not tell."""
    sizes = getattr(grad_fn, "_saved_self_sizes", None) or getattr(grad_fn, "_saved_self_sym_sizes", None)
    out = _output_shape(grad_fn)
    if sizes is None or out is None:
        return None
    return [int(s) for s in sizes], out


def _block_of(ins, outs, dim):
    """The dims of `ins` and of `outs` that dim `dim` of `ins` shares its values with under a reshape:
    the smallest runs of dims on both sides holding the same number of values (dims of size 1 belong
    to no run). One dim on each side: the reshape carries it over whole. None when the shapes do not
    pair up."""
    if ins[dim] == 1:
        return [dim], []
    if 0 in ins or 0 in outs:
        return None

    def next_dim(shape, k):
        while k < len(shape) and shape[k] == 1:
            k += 1
        return k

    i = o = 0
    while True:
        i, o = next_dim(ins, i), next_dim(outs, o)
        if i >= len(ins) or o >= len(outs):
            return None
        run_i, run_o = [i], [o]
        left, right = ins[i], outs[o]
        i, o = i + 1, o + 1
        while left != right:
            if left < right:
                i = next_dim(ins, i)
                if i >= len(ins):
                    return None
                run_i.append(i)
                left, i = left * ins[i], i + 1
            else:
                o = next_dim(outs, o)
                if o >= len(outs):
                    return None
                run_o.append(o)
                right, o = right * outs[o], o + 1
        if dim in run_i:
            return run_i, run_o


def _channel_dim(node, memo, depth=0):
    """The dim of `node`'s output that holds the channels the dependency graph prunes, or None where
    it cannot be told: 1 after convolutions and the norms over them, the last after Linear layers,
    LayerNorm and embeddings, carried through operations that keep the rank, transposes, permutes
    and reshapes that keep it whole."""
    from torch_pruning import ops

    if node in memo:
        return memo[node]
    memo[node] = None  # a cycle, or too deep: unknown
    if depth > 200:
        return None
    shape = _output_shape(getattr(node, "grad_fn", None))
    rank = len(shape) if shape is not None else None
    kind = node.type
    dim = None
    if kind in (ops.OPTYPE.CONV, ops.OPTYPE.DEPTHWISE_CONV, ops.OPTYPE.BN, ops.OPTYPE.GN, ops.OPTYPE.IN,
                ops.OPTYPE.PRELU):
        dim = 1 if rank is None or rank >= 2 else None
    elif kind in (ops.OPTYPE.LINEAR, ops.OPTYPE.LN, ops.OPTYPE.EMBED):
        dim = rank - 1 if rank else None
    elif rank is not None and node.inputs and kind != ops.OPTYPE.PARAMETER:
        name = node.grad_fn.name() if hasattr(node.grad_fn, "name") else ""
        for source in node.inputs:
            d = _channel_dim(source, memo, depth + 1)
            if d is None:
                continue
            if kind == ops.OPTYPE.RESHAPE:
                sizes = _reshape_sizes(node.grad_fn)
                if sizes is None or d >= len(sizes[0]):
                    continue
                if _flatten_stride(node.grad_fn) is not None and d == 1:
                    dim = 1
                else:
                    block = _block_of(*sizes, d)
                    dim = block[1][0] if block and len(block[0]) == 1 and len(block[1]) == 1 else None
            elif name.startswith("TransposeBackward"):
                a, b = (int(getattr(node.grad_fn, f"_saved_dim{k}")) % rank for k in (0, 1))
                dim = b if d == a else a if d == b else d
            elif name.startswith("PermuteBackward"):
                order = [int(k) % rank for k in node.grad_fn._saved_dims]
                dim = order.index(d) if d in order else None
            elif name.startswith("TBackward") and rank == 2:
                dim = 1 - d
            else:
                source_shape = _output_shape(getattr(source, "grad_fn", None))
                dim = d if source_shape is not None and len(source_shape) == rank else None
            break
    memo[node] = dim
    return dim


def _unmapped(node, error):
    """Why a prune reaching `node` is refused once the dependency graph failed to map channels through it."""
    from torch_pruning import ops

    kinds = {ops.OPTYPE.RESHAPE: "reshape", ops.OPTYPE.CONCAT: "concatenation", ops.OPTYPE.SPLIT: "split",
             ops.OPTYPE.UNBIND: "unbind", ops.OPTYPE.EXPAND: "expand", ops.OPTYPE.SLICE: "slice"}
    kind = with_article(kinds.get(node.type, "node"))
    return f"the dependency graph cannot map its channels through {kind} of the model ({error})"


def _view_kind(node):
    """What a node of the graph does when it only moves a tensor's values ("reshape", "transpose",
    "permute", "t") or copies them ("copy"); None for any other node."""
    from torch_pruning import ops

    if node.type == ops.OPTYPE.RESHAPE:
        return "reshape"
    if node.type != ops.OPTYPE.ELEMENTWISE or not hasattr(node.grad_fn, "name"):
        return None
    name = node.grad_fn.name()
    for prefix, kind in (("TransposeBackward", "transpose"), ("PermuteBackward", "permute"), ("TBackward", "t"),
                         ("CloneBackward", "copy")):
        if name.startswith(prefix):
            return kind
    return None


def _moved(dims, node):
    """The parts of each dim after the view `node`, or None where they cannot be followed. A dim is a
    list of parts, major first; a part is (axis, size, position), the position telling apart the
    pieces of an axis a reshape split (major before minor)."""
    kind, grad_fn, rank = _view_kind(node), node.grad_fn, len(dims)
    if kind == "copy":
        return dims
    if kind == "t":
        return dims[::-1] if rank == 2 else None
    if kind == "transpose":
        a, b = (int(getattr(grad_fn, f"_saved_dim{k}")) % rank for k in (0, 1))
        moved = list(dims)
        moved[a], moved[b] = dims[b], dims[a]
        return moved
    if kind == "permute":
        order = [int(k) % rank for k in grad_fn._saved_dims]
        return [dims[k] for k in order] if sorted(order) == list(range(rank)) else None
    sizes = _reshape_sizes(grad_fn)
    if sizes is None or len(sizes[0]) != rank:
        return None
    parts = []
    for size, dim in zip(sizes[0], dims):
        if math.prod(p[1] for p in dim) != size:
            return None
        parts.extend(dim)
    moved = []
    for size in sizes[1]:
        dim, need = [], size
        while need > 1:
            if not parts:
                return None
            axis, part, position = parts.pop(0)
            if part <= need:
                if need % part:
                    return None
                dim.append((axis, part, position))
                need //= part
            else:
                if part % need:
                    return None
                dim.append((axis, need, position + (0,)))
                parts.insert(0, (axis, part // need, position + (1,)))
                need = 1
        moved.append(dim)
    return None if parts else moved


def _channels_left(dims):
    """Why the channels (axis "c") are no longer one dim of their own in their order after views,
    or None when they are."""
    held = [(k, part) for k, dim in enumerate(dims) for part in dim if part[0] == "c"]
    places = sorted({k for k, _ in held})
    if len(places) > 1:
        width = math.prod(part[1] for _, part in held)
        sizes = " x ".join(str(math.prod(part[1] for k, part in held if k == place)) for place in places)
        return (f"its channels reach a reshape that splits them from {width} into {sizes} (the heads of an "
                f"attention, for one)")
    if not places:
        return None
    dim = dims[places[0]]
    if any(part[0] != "c" for part in dim):
        return "its channels reach a reshape that merges them with another dimension"
    positions = [part[2] for part in dim]
    if positions != sorted(positions):
        return "its channels reach reshapes that reorder them (a channel shuffle, for one)"
    return None


def _scrambling_views(source, channel_dim):
    """The reshapes after `source` (through the views that follow it) behind which its channels are
    no longer one dim of their own in their order where a node other than a view takes them, each
    with why. A flatten of (N, C, *spatial) ends a chain: the graph maps it exactly."""
    shape = _output_shape(getattr(source, "grad_fn", None))
    if shape is None or channel_dim >= len(shape):
        return None
    dims = [[("c" if k == channel_dim else k, size, ())] if size != 1 else [] for k, size in enumerate(shape)]
    scrambling = {}
    stack = [(node, dims, ()) for node in source.outputs if _view_kind(node)]
    while stack:
        node, dims, path = stack.pop()
        path = path + (node,)
        if len(path) > 50:
            continue
        flatten = _view_kind(node) == "reshape" and _flatten_stride(node.grad_fn) is not None
        moved = None if flatten else _moved(dims, node)
        why = (_channels_left(dims) if flatten else
               "its channels reach a reshape the dependency graph cannot follow" if moved is None else None)
        if why is None and not flatten:
            for target in node.outputs:
                if _view_kind(target):
                    stack.append((target, moved, path))
                elif why is None:
                    why = _channels_left(moved)
        if why is not None:
            scrambling.update((n, why) for n in path if _view_kind(n) == "reshape" and n not in scrambling)
    return scrambling


def _channel_barriers(graph, failures):
    """The nodes of the graph whose channel mapping cannot be trusted, each with why: those the graph
    failed to map (`failures`), and reshapes behind which the channels of a layer are no longer one
    dim in their order where the next operation takes them. Through reshapes the graph maps channel
    indexes as if nothing happened (or by a stride it guessed), so a prune reaching them would cut
    channels that do not belong together: the heads of an attention (a 64-wide projection viewed as
    2 heads of 32 would become one head of 32), or the groups of a channel shuffle. Reshapes that
    give the channels back whole (patches unfolded around a transformer, tokens flattened into one
    batch) and flattens of (N, C, *spatial) (`_mend_traced_widths`) stay followable."""
    from torch_pruning import ops

    barriers = {node: _unmapped(node, error) for node, error in failures.items()}
    memo, sources = {}, set()
    tail = "which the dependency graph cannot follow: pruning them would mix channels that do not belong together"
    for node in graph.module2node.values():
        if node.type != ops.OPTYPE.RESHAPE or node in barriers:
            continue
        first, steps = node, 0
        while first.inputs and _view_kind(first.inputs[0]) and steps < 50:
            first, steps = first.inputs[0], steps + 1
        if not first.inputs or first.inputs[0] in sources:  # the model's own inputs: never pruned
            continue
        source = first.inputs[0]
        sources.add(source)
        dim = _channel_dim(source, memo)
        scrambling = None if dim is None else _scrambling_views(source, dim)
        if scrambling is None:
            scrambling = _scrambling_locally(first)
        for reshape, why in scrambling.items():
            barriers.setdefault(reshape, f"{why}, {tail}")
    return barriers


def _scrambling_locally(node):
    """`_scrambling_views` for a chain whose channels' dim cannot be told: each reshape of it that
    splits or merges dim 1 or the last dim, where channels are."""
    scrambling, stack, seen = {}, [node], set()
    while stack:
        node = stack.pop()
        if node in seen or not _view_kind(node):
            continue
        seen.add(node)
        stack.extend(node.outputs)
        sizes = _reshape_sizes(node.grad_fn) if _view_kind(node) == "reshape" else None
        if sizes is None or not sizes[0] or _flatten_stride(node.grad_fn) is not None:
            continue
        ins, outs = sizes
        for d in sorted({1 % len(ins), len(ins) - 1}):
            block = _block_of(ins, outs, d)
            if block is None or len(block[0]) > 1 or len(block[1]) > 1:
                scrambling[node] = (f"its channels reach a reshape that splits them from {ins[d]} into "
                                    f"{' x '.join(str(outs[k]) for k in block[1])}"
                                    if block is not None and len(block[0]) == 1 else
                                    "its channels reach a reshape that merges them with another dimension")
                break
    return scrambling


class _Stop:
    """An index mapping that refuses the prune reaching it."""

    def __init__(self, why):
        self.why = why

    def __call__(self, idxs):
        raise Refused(self.why)


@contextlib.contextmanager
def _grouping_stopped_at(barriers):
    """While a prune's group is gathered, every dependency into or out of a node of `barriers` (node ->
    why) refuses the prune with its reason, where the graph would follow it with a mapping it cannot
    trust. The graph maps its nodes again at every grouping (its widths change with each prune): a
    node it now fails to map joins `barriers`, and the stops go on after that mapping. Every mapping is
    put back on exit."""
    from torch_pruning.dependency import index_mapping

    update_all = index_mapping.update_index_mapping
    replaced = []

    def update_then_stop(graph):
        failures = {}
        with _mapping_failures_kept(failures):
            update_all(graph)
        barriers.update((node, _unmapped(node, error)) for node, error in failures.items() if node not in barriers)
        for node in graph.module2node.values():
            for dep in node.dependencies:
                why = barriers.get(dep.target) or barriers.get(dep.source)
                if why is not None:
                    replaced.append((dep, list(dep.index_mapping)))
                    dep.index_mapping[0], dep.index_mapping[1] = _Stop(why), None

    index_mapping.update_index_mapping = update_then_stop
    try:
        yield
    finally:
        index_mapping.update_index_mapping = update_all
        for dep, mappings in reversed(replaced):
            dep.index_mapping[:] = mappings


def _module_path(native, module):
    """Where ``module`` sits in ``native`` ("?" for a module it does not hold)."""
    return next((n for n, m in native.named_modules() if m is module), "?")


def _refuse_parametrized(group, native):
    """Refuses a group that reaches a layer under a parametrization (weight_norm, for one): its weight
    is computed from the parametrization's own tensors, which the pruning functions do not cut (they
    fail on the computed weight, after printing warnings about it)."""
    from torch.nn.utils import parametrize

    for item in group.items:
        for module in (item.dep.source.module, item.dep.target.module):
            if parametrize.is_parametrized(module):
                name = _module_path(native, module)
                raise Refused(f"its channels reach '{name}' ({type(module).__name__}), whose "
                              "weight a parametrization computes: a prune cannot cut it; "
                              "torch.nn.utils.parametrize.remove_parametrizations(layer, 'weight') folds it away")


def _refuse_frozen(group, native):
    """Refuses a group that reaches a layer the caller froze: cutting its channels would change it."""
    for item in group.items:
        for module in (item.dep.source.module, item.dep.target.module):
            if is_frozen(module):
                name = _module_path(native, module)
                raise Refused(f"its channels reach '{name}' ({type(module).__name__}), which is frozen "
                              "(requires_grad is False on its parameters)")


def _refuse_broken_groups(graph, group, native):
    """Refuses a group that reaches a grouped convolution (not a depthwise one, which the library prunes
    group by group) with channels its groups cannot lose: the library cuts the weight of such a
    convolution as if every group lost the same places of its input channels and as many of its output
    channels, so any other cut breaks the model or, worse, leaves it running on weights of the wrong
    channels."""
    for dep, idxs in group:
        target = dep.target.module
        if not isinstance(target, nn.modules.conv._ConvNd) or target.groups == 1:
            continue
        groups = target.groups
        if groups == target.in_channels == target.out_channels:
            continue
        out = graph.is_out_channel_pruning_fn(dep.handler)
        if not out and not graph.is_in_channel_pruning_fn(dep.handler):
            continue
        channels = target.out_channels if out else target.in_channels
        size = channels // groups
        cut = sorted({getattr(i, "idx", i) for i in idxs})
        by_group = [[i % size for i in cut if i // size == g] for g in range(groups)]
        # A transposed one's weight is laid out the other way round, which the library's cut does not follow.
        fits = not target.transposed and (
            len({len(places) for places in by_group}) == 1 if out else all(p == by_group[0] for p in by_group))
        if fits:
            continue
        side = "output" if out else "input"
        where = (f"its channels reach the grouped convolution '{_module_path(native, target)}' "
                 f"({type(target).__name__}, {groups} groups of {size} {side} channels), whose groups ")
        if target.transposed:
            raise Refused(where + "a prune cannot follow")
        counts = sorted(len(places) for places in by_group)
        spread = (f"from {counts[0]} to {counts[-1]} in a group" if counts[0] != counts[-1]
                  else f"{counts[0]} in each group, not at the same places")
        raise Refused(where + f"this prune would break: it takes {len(cut)} of its {channels} {side} channels, "
                      f"{spread}, where every group must lose " + ("as many" if out else "those at the same places"))


def _starved_member(graph, group, native):
    """Names the member of a group that the prune would leave without a channel (the check the
    dependency graph makes, member by member): a layer by its path, a tensor the forward uses outside
    any layer by its attribute name, which is where the graph most often misreads the channels."""
    for dep, idxs in group:
        target = dep.target.module
        if graph.is_out_channel_pruning_fn(dep.handler):
            channels, side = graph.get_out_channels(target), "output"
        elif graph.is_in_channel_pruning_fn(dep.handler):
            channels, side = graph.get_in_channels(target), "input"
        else:
            continue
        if channels is None or channels > len(idxs):
            continue
        if isinstance(target, nn.Module):
            name = _module_path(native, target)
            return f"'{name}' ({type(target).__name__}) would keep none of its {channels} {side} channels"
        # a tensor the forward uses outside any layer is its own member of the graph (a Parameter)
        name = next((n for n, t in native.named_parameters() if t is target), None)
        what = f"the parameter '{name}'" if name else "a tensor"
        return (f"{what} of shape {tuple(target.shape)}, which the forward uses outside any layer, would keep "
                f"none of its {channels} channels along the dimension the dependency graph took for them: call "
                "the layer itself (self.layer(x)) for its channels to be followed")
    return "a layer coupled to it would keep none of its channels"


class _Snapshot:
    """Every module's attributes, parameters, buffers and children. The pruning functions put new
    tensors in place of the old ones rather than writing into them, so keeping the references is
    enough to put the model back exactly."""

    _TABLES = ("_parameters", "_buffers", "_modules")

    def __init__(self, native):
        self.saved = [(m, {k: dict(v) if k in self._TABLES else v for k, v in vars(m).items()})
                      for m in native.modules()]

    def restore(self):
        for module, state in self.saved:
            current = vars(module)
            for key in [k for k in current if k not in state]:
                del current[key]
            for key, value in state.items():
                if key in self._TABLES:
                    current[key].clear()
                    current[key].update(value)
                else:
                    current[key] = value


def _out_channels(module):
    if isinstance(module, nn.Linear):
        return module.out_features
    if isinstance(module, nn.modules.conv._ConvNd):
        return module.out_channels
    raise Refused(f"{type(module).__name__} has no output channels to prune")


@contextlib.contextmanager
def _library_warnings_logged():
    """What the dependency graph library warns inside (a recursion limit it met while inferring a
    width, on a stacked recurrent layer) goes to the log at debug level instead of the console: its
    notes are no news to the caller, and a prune it cannot make is refused with its own reason. The
    warning filters are left as they are (changing them would show the model's own warnings again),
    and other warnings are shown as before."""
    import torch_pruning

    library = os.path.dirname(torch_pruning.__file__) + os.sep
    shown = warnings.showwarning

    def show(message, category, filename, lineno, file=None, line=None):
        if str(filename).startswith(library):
            logger.debug("The dependency graph library warned: %s: %s", category.__name__, message)
        else:
            shown(message, category, filename, lineno, file, line)

    warnings.showwarning = show
    try:
        yield
    finally:
        warnings.showwarning = shown


class TorchGraphSurgeon(GraphSurgeon):
    """Prunes channels of one torch model. The dependency graph is built by ``cache`` and serves
    every prune until ``release_cache``; ``model_args`` are example inputs of the model (a tensor, a
    tuple of tensors or a dict of keyword inputs), guessed from the first layer when None."""

    def __init__(self, model, model_args):
        super().__init__(model, model_args)
        self._graph = None
        self._modules = None
        self._inputs = None
        self._outputs = None  # the output shapes the graph was traced with
        self._barriers = {}  # graph node -> why a prune reaching it is refused
        self._unbuildable = None  # why the dependency graph could not be built, once it failed

    # ---------------------------------------------------------------- cache
    def cache(self):
        if self._graph is None and self._unbuildable is None:
            try:
                with _library_warnings_logged():
                    self._graph = self._build_graph()
            except _GraphUnbuildable as why:
                self._unbuildable = str(why)
            self._modules = self._module_ids()

    def release_cache(self):
        self._graph = None
        self._unbuildable = None
        self._inputs = None

    def _module_ids(self):
        return [id(m) for m in self.model.native_model.modules()]

    def _current_graph(self):
        """The cached graph, built again when layers were replaced since it was built (a decomposition
        run inside the same session, for one)."""
        self.cache()
        if self._module_ids() != self._modules:
            self._graph, self._unbuildable = None, None
            self.cache()
        if self._unbuildable is not None:
            raise Refused(f"the dependency graph of the model could not be built ({self._unbuildable})")
        return self._graph

    def _build_graph(self):
        import torch_pruning as tp

        native = self.model.native_model
        inputs = self.example_inputs()

        def traced(model, inputs):
            # The graph is read back from the tensors returned: an empty field of a record (a loss left at
            # None) is no output, and the library cannot walk it.
            outputs = _output_leaves(call_model(model, inputs))
            self._outputs = _output_shapes(outputs)
            return outputs

        # The graph is traced through autograd; the trace leaves every module's mode as it was.
        self._outputs = None
        failures = {}
        try:
            with probing(native, grad=True), _mapping_failures_kept(failures):
                graph = tp.DependencyGraph().build_dependency(
                    native, example_inputs=inputs, forward_fn=traced, verbose=False)
                _mend_traced_widths(graph)
            self._barriers = _channel_barriers(graph, failures)
        except Exception as error:
            if self._outputs is None:  # the model did not run on its inputs: not the graph's failure
                raise
            raise _GraphUnbuildable(f"{type(error).__name__}: {error}") from error
        return graph

    def example_inputs(self):
        if self._inputs is None:
            if self.model_args is not None:
                self._inputs = self.model_args
                self._record_layout()
            else:
                self._inputs = self._recorded_inputs()
                if self._inputs is None:
                    self._inputs = self._guess_inputs()
        return self._inputs

    def _record_layout(self):
        """The model keeps the form, shapes and element types of the inputs its prunes were traced
        with, and their first sample: its model file stores them, so that a reload replays the prunes on
        inputs the model ran on (several inputs, token ids a model checks for an end token) rather than
        on a guess from the first layer."""
        try:
            self.model.input_layout = InputLayout(self.model_args, keep_sample=True).to_plain()
        except (TypeError, ValueError):  # inputs of a form a layout cannot describe: nothing to keep
            pass

    def _recorded_inputs(self):
        plain = getattr(self.model, "input_layout", None)
        if plain is None:
            return None
        native = self.model.native_model
        device = next((t.device for t in native.parameters()), torch.device("cpu"))
        return InputLayout.from_plain(plain).random(1, device)

    def _guess_inputs(self):
        native = self.model.native_model
        first = next((l for l in self.model.flat_view() if isinstance(l, (layers.Linear, layers._Convolution))),
                     None)
        if first is not None:
            weight = first.native_layer.weight
            like = dict(dtype=weight.dtype, device=weight.device)
            if isinstance(first, layers.Linear):
                candidates = [torch.randn(1, first.in_dimensions, **like)]
            else:
                candidates = [torch.randn(1, first.in_channels, *(size,) * first.DIM, **like)
                              for size in SPATIAL_GUESSES]
            for inputs in candidates:
                try:
                    with probing(native):
                        call_model(native, inputs)
                    return inputs
                except Exception:  # a size the model does not take: try the next one
                    continue
        raise ValueError(f"cannot make example inputs for model '{self.model.name}': open its graph surgeon "
                         "session with model_args (inputs of one forward pass)")

    # ---------------------------------------------------------------- pruning
    def prune_channels(self, layer, idxs):
        """Removes the output channels ``idxs`` of ``layer`` and the coupled channels of the model.
        Returns 0 when done, 1 when refused or failed (the model is then unchanged, and ``refusal``
        says why)."""
        with _library_warnings_logged():
            return self._prune_channels(layer, idxs)

    def _prune_channels(self, layer, idxs):
        self.refusal = None
        try:
            group = self._plan(layer, idxs)
        except Refused as why:
            logger.debug("Pruning of %s refused, model unchanged: %s", str(layer), str(why))
            self.refusal = str(why)
            return FAILED
        if group is None:
            return DONE
        snapshot = _Snapshot(self.model.native_model)
        expected = self._outputs
        try:
            group.prune(record_history=False)
            with probing(self.model.native_model):
                shapes = _output_shapes(call_model(self.model.native_model, self.example_inputs()))
            # Pruning an output layer (or a layer coupled to one) would change the number of classes,
            # boxes, ...: the model would no longer compute the same thing.
            if shapes != expected:
                raise _OutputsChanged(f"its output channels are the model's outputs (their shapes would go from "
                                      f"{expected} to {shapes})")
        except Exception as error:  # any failure is rolled back and reported as an error code
            snapshot.restore()
            self._graph = None  # its shape records may have followed the failed change
            logger.debug("Pruning of %s failed and was rolled back: %s: %s", str(layer), type(error).__name__, str(error))
            self.refusal = (str(error) if isinstance(error, _OutputsChanged)
                            else f"the model no longer ran once pruned ({type(error).__name__}: {error})")
            return FAILED
        self._follow_cut_tensors(snapshot)
        return DONE

    def _follow_cut_tensors(self, snapshot):
        """Points what the model holds over the memory of the tensors the prune put others in place of (a
        hook's view of a weight) at those, where they keep their shape and values, and has the model note
        the others (``TorchModel.follow_tensors``)."""
        native = self.model.native_model
        held = {id(t) for t in (*native.parameters(), *native.buffers())}
        paths = {id(module): path for path, module in native.named_modules()}
        tensors, layers = [], {}
        for module, state in snapshot.saved:
            for kind, table in (("parameter", "_parameters"), ("buffer", "_buffers")):
                now = getattr(module, table)
                for name, tensor in state[table].items():
                    if tensor is not None and id(tensor) not in held and id(module) in paths:
                        full = f"{kind} '{_join(paths[id(module)], name)}'"
                        tensors.append((full, tensor, kept_as(tensor, now.get(name), name)))
                        layers[full] = paths[id(module)]
        follow = getattr(self.model, "follow_tensors", None)
        if follow is not None:
            follow(tensors, layers, "pruned")

    def _unreached_reason(self, module):
        """Why the dependency graph holds no node of ``module``: the forward does not run it on the
        example inputs, or runs it where the graph cannot see it (its forward or its weights used
        without a call of the module, which is what the graph is traced from)."""
        called = []
        handle = module.register_forward_pre_hook(lambda m, args: called.append(True))
        ran = _Ran(module)
        try:
            with probing(self.model.native_model), ran:
                call_model(self.model.native_model, self.example_inputs())
        except Exception:  # noqa: BLE001 - the model's own failure: nothing more to say of the layer
            return "the layer is not on the model's data path"
        finally:
            handle.remove()
        if not ran.ran:
            return "the layer is not on the model's data path"
        if not called:
            return ("the model's forward runs the layer without calling its module (its forward method or its "
                    "weights used directly, as through a bound method or a weak method), where the engine cannot "
                    "follow its channels: call the layer itself (self.layer(x)) for it to be pruned")
        return ("the model's forward runs the layer where the engine cannot follow its channels (its output reaches "
                "no tensor the dependency graph traces from the model's inputs)")

    def _plan(self, layer, idxs):
        """The dependency group of the prune, or None for nothing to prune; Refused when the prune
        cannot be made as asked."""
        if getattr(layer, "model", None) is not self.model:
            raise Refused("the layer does not belong to the surgeon's model")
        module = layer.native_layer
        channels = _out_channels(module)
        try:
            idxs = [int(i) for i in idxs]
        except (TypeError, ValueError) as error:
            raise Refused(f"channel indexes must be integers: {error}") from None
        if len(set(idxs)) != len(idxs):
            raise Refused(f"channel indexes repeat: {idxs}")
        if any(i < 0 or i >= channels for i in idxs):
            raise Refused(f"channel indexes outside 0..{channels - 1}: {idxs}")
        if not idxs:
            return None
        if len(idxs) >= channels:
            raise Refused("every output channel would be removed")
        if is_frozen(module):
            raise Refused(FROZEN)
        graph = self._current_graph()
        if module not in graph.module2node:
            raise Refused(self._unreached_reason(module))
        try:
            pruner = graph.get_pruner_of_module(module)
            with _flattens_bounded_by(_widest(graph, self.model.native_model)), _grouping_stopped_at(self._barriers):
                group = graph.get_pruning_group(module, pruner.prune_out_channels, idxs)
            _refuse_parametrized(group, self.model.native_model)
            _refuse_frozen(group, self.model.native_model)
            _refuse_broken_groups(graph, group, self.model.native_model)
            coupled_kept = graph.check_pruning_group(group)
        except Refused:
            raise
        except Exception as error:  # the library's own failure: this prune cannot be planned, others may
            raise Refused(f"the dependency graph could not follow its channels "
                          f"({type(error).__name__}: {error})") from None
        if not coupled_kept:
            raise Refused(_starved_member(graph, group, self.model.native_model))
        return group


class TorchGraphSurgeonSession(GraphSurgeonSession):
    """Graph-surgeon sessions of torch models: one dependency graph for a series of prunes."""

    def make_graph_surgeon(self, model, model_args):
        return TorchGraphSurgeon(model, model_args)
