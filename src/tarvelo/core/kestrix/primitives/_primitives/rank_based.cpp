// The rank-driven decompositions: the shared base (rank pair, bounds, strict size rule), Tucker,
// CP and the SVD of fully connected layers.
#include "common.hpp"

namespace prim {
namespace {

// A value that `is_py_int` accepts is passed through `int()` before printing. Anything else, such
// as a pair, is printed with `str`.
std::string rank_text(py::handle rank) {
    if (is_py_int(rank)) return tk::str(tk::builtin("int")(rank));
    return tk::str(rank);
}

// An int `rank` becomes the same value on both sides; anything else must unpack into exactly two
// items. When the class bounds its ranks, each side is capped by its channel count. For example,
// weights of shape (64, 32, 3, 3) with rank (128, 16) give (64, 16).
py::object modify_rank(py::object self, py::object layer) {
    py::object rank = self.attr("rank");
    py::object rank1, rank2;
    if (is_py_int(rank)) {
        rank1 = rank2 = rank;
    } else {
        auto pair = tk::unpack(rank, 2);
        rank1 = pair[0];
        rank2 = pair[1];
    }
    if (tk::truth(self.attr("_BOUNDED_RANKS"))) {
        // rank1 is the output side: a transposed convolution holds its outputs on axis 1.
        py::object shape = layer.attr("weights").attr("shape");
        const bool swap = is_transposed(layer);
        // For a transposed convolution of shape (32, 64, 3, 3), dim0 is 64 (the outputs on axis 1)
        // and dim1 is 32.
        py::object dim0 = shape[py::int_(swap ? 1 : 0)], dim1 = shape[py::int_(swap ? 0 : 1)];
        if (tk::greater(rank1, dim0)) rank1 = dim0;
        if (tk::greater(rank2, dim1)) rank2 = dim1;
    }
    return py::make_tuple(rank1, rank2);
}

// The ranks a transformation of `layer` will use: the derived pair, lowered by the strict size rule,
// or None when the rule refuses the transformation.
py::object sized_ranks(py::object self, py::object layer) {
    tk::Module mod = module();
    auto ranks = tk::unpack(self.attr("_modify_rank")(layer), 2);
    py::object rank1 = ranks[0], rank2 = ranks[1];
    // The rule compares the estimate at the derived ranks with the layer's current size. For
    // example, Tucker on a 64x32x3x3 convolution sized 18432 at ranks (64, 32) estimates
    // 32*32+64*64+64*32*9 = 23552, which is larger. At (32, 32) it estimates 1024+2048+9216 =
    // 12288, so both ranks become 32.
    if (tk::truth(self.attr("strictly_size_decreasing"))) {
        py::object size = mod_attr("get_layer_size")(layer);
        if (tk::greater(self.attr("_estimate_size")(layer, rank1, rank2), size)) {
            py::object m = py_min(rank1, rank2);
            if (tk::greater(self.attr("_estimate_size")(layer, m, m), size)) {
                if (debug_enabled()) {
                    // The message shows the pair `_modify_rank` derives, which is the pair that
                    // failed the rule.
                    auto derived = tk::unpack(self.attr("_modify_rank")(layer), 2);
                    mod.debug(tk::format("Op is increasing size and cannot fix: Abort transformation {}",
                                         self.attr("_to_str")(layer, derived[0], derived[1])));
                }
                return py::none();
            }
            rank1 = rank2 = m;
            mod.debug("Op is increasing size and fixed it: ranks were clamped to min");
        }
    }
    // When the rule lowered the ranks, the message shows the lowered pair.
    if (debug_enabled()) mod.debug(self.attr("_to_str")(layer, rank1, rank2));
    return py::make_tuple(rank1, rank2);
}

// ---------------------------------------------------------------- what the factorization costs
// Iterations the costs below count for the iterative factorizations: their real count depends on the
// weights; what one timed factorization took scales to another of its kind by the rest of its work.
constexpr double HOOI_ITERATIONS = 10;
// A fixed count for parafac's ALS loop in `cp_cost`. It does not follow the operator's
// `n_iter_max` or `tol`.
constexpr double ALS_ITERATIONS = 50;

// (route, work) of the factorization `transform_layer(layer)` computes, or None when it computes none
// (the size rule or the operator refuses the layer).
py::object factorization_cost(py::object self, py::object layer) {
    // This uses the same `_sized_ranks` as `_transform_layer`, so the cost is computed at exactly
    // the ranks a transformation would use. The subclass cost may itself return None, as it does
    // for grouped convolutions.
    py::object ranks = self.attr("_sized_ranks")(layer);
    if (ranks.is_none()) return py::none();
    auto pair = tk::unpack(ranks, 2);
    return self.attr("_factorization_cost")(layer, pair[0], pair[1]);
}

// Turns a Cost into the Python pair (route, work), with work as a float.
py::object cost_tuple(const Cost& cost) { return py::make_tuple(py::str(cost.route), py::float_(cost.work)); }

// The weights' dimensions, output channels first (a transposed convolution's swapped), and whether they
// are factorized in float32 (float16 ones are widened to it, float64 ones stay with LAPACK): read once,
// as each read of a layer's weights copies them.
struct Weights {
    // The dimensions are stored as doubles, so the cost formulas multiply them in floating point.
    std::vector<double> dims;
    // True for any itemsize of 4 bytes or less, which includes float16 weights.
    bool float32;
};

Weights weights_of(py::handle layer) {
    py::object weights = layer.attr("weights");
    Weights w;
    for (py::handle d : py::tuple(weights.attr("shape"))) w.dims.push_back(py::cast<double>(d));
    // A transposed convolution's first two axes are swapped, so dims[0] is always the output
    // channels. This is done only when there are at least two axes.
    if (w.dims.size() >= 2 && is_transposed(layer)) std::swap(w.dims[0], w.dims[1]);
    w.float32 = py::cast<long long>(weights.attr("dtype").attr("itemsize")) <= 4;
    return w;
}

// The value goes through Python's `int()` first, so numpy integers convert and floats are
// truncated.
long long as_ll(py::handle v) { return py::cast<long long>(tk::builtin("int")(v)); }

// A transformation goes through the size rule first. When the rule refuses, the layer is left
// alone (None); otherwise the subclass builds the new layers at the sized ranks.
py::object transform_with_size_rule(py::object self, py::object layer) {
    py::object ranks = self.attr("_sized_ranks")(layer);
    if (ranks.is_none()) return py::none();
    auto pair = tk::unpack(ranks, 2);
    return self.attr("_rank_transform_layer")(layer, pair[0], pair[1]);
}

// ---------------------------------------------------------------- what the operators take

py::object param(py::handle params, const char* key) { return params.attr("get")(key); }

// An empty problem text means the operator fits, which is reported as None.
py::object reason(const std::string& text) { return text.empty() ? py::object(py::none()) : py::object(py::str(text)); }

std::string name_of(py::handle cls) { return tk::str(cls.attr("NAME")); }

// For example: "tucker decomposes convolutions, not Linear: 'svd' decomposes Linear layers". The
// hint is added only when the layer is a Linear layer.
std::string convolution_problem(py::handle cls, py::handle layer) {
    if (is_convolution(layer)) return "";
    return tk::format("{} decomposes convolutions, not {}{}", name_of(cls), kind_name(layer),
                      is_linear(layer) ? ": 'svd' decomposes Linear layers" : "");
}

// The rank is checked first, so a bad rank is reported even for a layer of the wrong kind. Tucker
// accepts a pair of unequal ranks.
py::object tucker_unfit(py::object cls, py::object layer, py::object params) {
    std::string problem = rank_problem(param(params, "rank"), false);
    return reason(problem.empty() ? convolution_problem(cls, layer) : problem);
}

// CP asks for a pair of equal ranks; the layer-kind check follows only when the rank passes.
py::object cp_unfit(py::object cls, py::object layer, py::object params) {
    std::string problem = rank_problem(param(params, "rank"), true);
    return reason(problem.empty() ? convolution_problem(cls, layer) : problem);
}

// SVD also asks for equal ranks, and it suggests the convolution operators when it is given a
// convolution.
py::object svd_unfit(py::object cls, py::object layer, py::object params) {
    std::string problem = rank_problem(param(params, "rank"), true);
    if (problem.empty() && !is_linear(layer))
        problem = tk::format("{} decomposes Linear layers, not {}{}", name_of(cls), kind_name(layer),
                             is_convolution(layer) ? ": 'tucker' or 'cp' decompose convolutions" : "");
    return reason(problem);
}

// A rank above the layer's channels is lowered to them, and the strict size rule may lower a pair further
// (both to the smaller rank) or refuse it: whoever asked for a rank is told the rank the transformation
// will use and which bound made it.
py::object bounded_rank_note(py::object cls, py::object layer, py::object params) {
    // CP (unbounded ranks) and any invalid rank get no note. An unequal pair passes this check
    // even for SVD, whose own `unfit_reason` refuses it separately.
    py::object rank = param(params, "rank");
    if (!tk::truth(cls.attr("_BOUNDED_RANKS")) || !rank_problem(rank, false).empty()) return py::none();
    // An int rank is asked for on both sides; otherwise the pair's items are the output-side and
    // input-side requests.
    py::object asked1 = positive_int(rank) ? rank : py::object(rank[py::int_(0)]);
    py::object asked2 = positive_int(rank) ? rank : py::object(rank[py::int_(1)]);
    py::object shape = layer.attr("weights").attr("shape");
    const bool swap = is_transposed(layer);
    py::object outputs = shape[py::int_(swap ? 1 : 0)], inputs = shape[py::int_(swap ? 0 : 1)];
    // Builds the operator with a None framework and `params` as keyword arguments, so the note
    // comes from that operator's own `_modify_rank` and `_sized_ranks`. Errors from the
    // constructor propagate.
    PyObject* made = PyObject_Call(cls.ptr(), py::make_tuple(py::none()).ptr(), params.ptr());
    if (!made) throw py::error_already_set();
    py::object op = py::reinterpret_steal<py::object>(made);
    auto bounded = tk::unpack(op.attr("_modify_rank")(layer), 2);
    py::object used = op.attr("_sized_ranks")(layer);
    // `cut` is set when either requested rank exceeds the channel count on its side.
    bool cut = tk::greater(asked1, outputs) || tk::greater(asked2, inputs);
    // `sized` is set when the size rule refused the layer or changed the bounded pair.
    bool sized = used.is_none() || !tk::equal(used, py::make_tuple(bounded[0], bounded[1]));
    // A rank that is neither capped nor resized needs no note.
    if (!cut && !sized) return py::none();
    // One rank (an SVD's, or a Tucker rank given as one number) is shown as one while its two sides agree.
    auto shown = [&](py::handle r1, py::handle r2) {
        // For example, rank 16 used as (16, 16) is shown as "16", while a rank given as a pair
        // stays "(16, 16)".
        return positive_int(rank) && tk::equal(r1, r2) ? tk::str(r1) : tk::format("({}, {})", r1, r2);
    };
    std::string what = tk::format("rank {!r}", rank);
    if (cut)
        what += tk::format(" is above the layer's {} input and {} output {}", inputs, outputs,
                           is_linear(layer) ? "features" : "channels");
    // `pair` stays empty when the rule refused. It is read only when `sized` is false, which
    // requires `used` to be set.
    auto pair = used.is_none() ? std::vector<py::object>{} : tk::unpack(used, 2);
    // For example, rank 128 on a 64x32 convolution whose size rule is satisfied gives "rank 128 is
    // above the layer's 32 input and 64 output channels: the rank used is (64, 32)".
    if (!sized) return py::str(tk::format("{}: the rank used is {}", what, shown(pair[0], pair[1])));
    if (cut) what += ", so it is lowered to them, " + shown(bounded[0], bounded[1]);
    // A refusal ends the note with the layer being left unchanged.
    if (used.is_none())
        return py::str(what + (cut ? "; the result would still be" : " would make the result") +
                       " larger than the layer, which is then left as it is");
    // The remaining case: the size rule lowered both ranks to the smaller one.
    return py::str(tk::format("{}{} larger than the layer, so the size rule lowers both ranks to the smaller: the "
                              "rank used is {}",
                              what, cut ? "; a block of " + shown(bounded[0], bounded[1]) + " would be" : " would make a block",
                              shown(pair[0], pair[1])));
}

// A grouped convolution's weights hold only in/groups input channels: a block built from them as
// if ungrouped would not fit its input, so the decompositions leave such layers alone.
bool refuse_grouped(py::handle self, py::handle layer) {
    // A true result makes the caller return None, leaving the layer unchanged.
    if (!is_grouped(layer)) return false;
    if (debug_enabled())
        module().debug(tk::format("<{}> leaves grouped convolution {} unchanged (groups={})",
                                  py::type::of(self).attr("__name__"), layer, layer.attr("groups")));
    return true;
}

// `rank` given as a pair (tuple, or a list as YAML gives it) must name one rank twice.
void check_equal_pair(py::handle rank) {
    // An int rank passes unchecked; for a list or tuple only the first two items are compared.
    if (PyTuple_Check(rank.ptr()) || PyList_Check(rank.ptr()))
        TK_ASSERT(tk::equal(rank[py::int_(0)], rank[py::int_(1)]), "Only a tuple of equal ints is allowed");
}

// Called from a `_modify_rank` member: super() is the class of that member.
py::object equal_ranks_from_base(py::object self, py::object layer) {
    // The base may cap each side first, and then both sides take the smaller value. For example,
    // SVDLinear with rank 100 and weights of shape (64, 256) caps the pair to (64, 100) and ends
    // with (64, 64).
    auto ranks = tk::unpack(tk::super(self).attr("_modify_rank")(layer), 2);
    py::object r = py_min(ranks[0], ranks[1]);
    return py::make_tuple(r, r);
}

// Calls `cls.build(**kwargs)` with no positional arguments; a Python error in it becomes a C++
// exception.
py::object build(py::handle cls, py::dict kwargs) {
    PyObject* out = PyObject_Call(cls.attr("build").ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// Describes a 1x1 convolution with stride 1 and padding 0. The dilation is copied from `layer`,
// and no `groups` key is set.
py::dict pointwise_kwargs(py::object layer, py::object in_channels, py::object out_channels, py::object use_bias) {
    py::dict kw;
    kw["in_channels"] = in_channels;
    kw["out_channels"] = out_channels;
    kw["kernel_size"] = 1;
    kw["stride"] = 1;
    kw["padding"] = 0;
    kw["dilation"] = layer.attr("dilation");
    kw["use_bias"] = use_bias;
    return kw;
}

// ---------------------------------------------------------------- Tucker

// Whether a Tucker block of `layer` at these core ranks leaves its core out: a pointwise core between
// equal ranks, when asked to, is folded into the output projection. The size rule and the transform
// must agree on it.
bool drops_pointwise_core(py::handle self, py::handle layer, py::handle rank1, py::handle rank2) {
    // Both `tucker_estimate` and `tucker_transform` use this test, so the size rule counts exactly
    // the layers the transform builds.
    return tk::truth(self.attr("remove_pointwise")) && tk::equal(rank1, rank2) &&
           tk::truth(layer.attr("is_fully_pointwise")());
}

// Bias is not counted. For example, a 64x32x3x3 convolution at ranks (64, 16) gives 32*16 + 64*64
// + 64*16*9 = 13824.
py::object tucker_estimate(py::object self, py::object layer, py::object rank1, py::object rank2) {
    py::object shape = layer.attr("weights").attr("shape");
    py::object kernel = py::int_(1);
    for (size_t i = 2; i < py::len(shape); ++i) kernel = kernel * shape[py::int_(i)];
    // The two pointwise projections: inputs to rank2 and rank1 to outputs.
    py::object sides = py::object(layer.attr("in_channels")) * rank2 + py::object(layer.attr("out_channels")) * rank1;
    if (drops_pointwise_core(self, layer, rank1, rank2)) return sides;
    return sides + rank1 * rank2 * kernel;
}

py::object tucker_transform(py::object self, py::object layer, py::object rank1, py::object rank2) {
    if (refuse_grouped(self, layer)) return py::none();
    tk::Module mod = module();
    py::object numpy = np();
    py::object weights = layer.attr("weights");
    py::object use_bias = layer.attr("use_bias");
    const long long ndim = ndim_of(weights);
    const bool transposed = is_transposed(layer);
    py::tuple transpose_axis = swap_channel_axes(ndim);
    // Transposed weights are put into output-first order, so the factors come out the same way as
    // for a forward convolution. The core is transposed back before it is stored.
    if (transposed) weights = numpy.attr("transpose")(weights, transpose_axis);

    py::object first_factor, core, last_factor;
    bool retry = false;
    try {
        // A dry run makes zero arrays of the shapes the factorization would return, without
        // computing any factorization.
        if (tk::truth(self.attr("dryrun"))) {
            py::tuple spatial = weights.attr("shape")[py::slice(2, ndim, 1)];
            first_factor = zeros32(py::make_tuple(shape_at(weights, 1), rank2));
            core = zeros32(py::tuple(py::make_tuple(rank1, rank2) + spatial));
            last_factor = zeros32(py::make_tuple(shape_at(weights, 0), rank1));
        } else {
            py::list modes;
            modes.append(0);
            modes.append(1);
            // With modes [0, 1], the first factor is the output-side one (out x rank1) and the
            // second the input-side one (in x rank2).
            auto result = tk::unpack(
                mod_attr("partial_tucker")(weights, py::arg("modes") = modes,
                                           py::arg("rank") = py::make_tuple(rank1, rank2),
                                           py::arg("init") = self.attr("init_method")),
                2);
            core = result[0];
            auto factors = tk::unpack(result[1], 2);
            last_factor = factors[0];
            first_factor = factors[1];
        }
    } catch (py::error_already_set& e) {
        // Only a ValueError with integer ranks is handled. An unequal pair is retried at its
        // minimum; an equal pair either re-raises (with `raise_scipy`) or leaves the layer
        // unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        if (!is_py_int(rank1) || !is_py_int(rank2)) throw;
        mod.debug("ValueError in 'partial_tucker', trying to fix...");
        if (!tk::equal(rank1, rank2)) {
            retry = true;
        } else {
            if (tk::truth(self.attr("raise_scipy"))) throw;
            mod.debug(tk::format("'raise_scipy' is False. Aborting tucker transformation. Cannot fix:\n{}", e.value()));
            return py::none();
        }
    }
    if (retry) {
        // The retry calls `_rank_transform_layer` directly with an equal pair, so a second
        // ValueError ends in the raise-or-None branch.
        py::object r = py_min(rank1, rank2);
        return self.attr("_rank_transform_layer")(layer, r, r);
    }

    py::object framework = self.attr("framework");
    // The first layer maps the inputs to rank2, matching the input factor's shape (in, rank2).
    py::object first = build(framework.attr("get_conv_forward_cls")(layer),
                             pointwise_kwargs(layer, shape_at(first_factor, 0), shape_at(first_factor, 1), py::bool_(false)));
    py::dict core_kw;
    // The core maps rank2 to rank1 with the original kernel geometry. It has the original layer's
    // type, so a transposed convolution's core stays transposed, which is why its weights are
    // transposed back later.
    core_kw["in_channels"] = shape_at(core, 1);
    core_kw["out_channels"] = shape_at(core, 0);
    for (const char* name : {"kernel_size", "stride", "padding", "dilation"}) core_kw[name] = layer.attr(name);
    core_kw["use_bias"] = false;
    py::object core_layer = build(py::type::of(layer), core_kw);
    // A pointwise core between equal ranks is left out of the block; its matrix is folded into the
    // output projection first, so that the two layers left compute what the three did.
    const bool drop_core = drops_pointwise_core(self, layer, shape_at(core, 0), shape_at(core, 1));
    if (drop_core) {
        // last_factor (out x r1) times the core matrix (r1 x r2) gives out x r2, which directly
        // follows the first layer's r2 outputs. The result is cast back to the factor's dtype.
        py::object matrix = core.attr("reshape")(shape_at(core, 0), shape_at(core, 1));
        last_factor = numpy.attr("matmul")(last_factor, matrix).attr("astype")(last_factor.attr("dtype"));
    }
    // The last layer maps rank1 to the outputs and takes over the original bias.
    py::object last = build(framework.attr("get_conv_forward_cls")(layer),
                            pointwise_kwargs(layer, shape_at(last_factor, 1), shape_at(last_factor, 0), use_bias));
    if (tk::truth(use_bias)) last.attr("bias") = layer.attr("bias");

    // Adds unit axes to turn the matrices into 1x1 kernels. For a 4-D weight the axes are (2, 3),
    // so the transposed first factor becomes (rank2, in, 1, 1).
    py::tuple spatial_axes = range_tuple(2, ndim);
    first.attr("weights") =
        numpy.attr("expand_dims")(numpy.attr("transpose")(first_factor), py::arg("axis") = spatial_axes);
    last.attr("weights") = numpy.attr("expand_dims")(last_factor, py::arg("axis") = spatial_axes);
    if (transposed) core = numpy.attr("transpose")(core, transpose_axis);
    core_layer.attr("weights") = core;

    // The block runs in order: first, then the core (unless folded), then last.
    py::list out;
    out.append(first);
    if (!drop_core) out.append(core_layer);
    out.append(last);
    return out;
}

// partial_tucker over the two channel modes: with init "svd" the SVDs of both unfoldings, then HOOI
// iterations, each contracting the weights with one factor and taking the SVD of what is left per mode,
// then the core.
py::object tucker_cost(py::object self, py::object layer, py::object rank1, py::object rank2) {
    // Grouped convolutions get None, matching `tucker_transform`, which leaves them unchanged.
    if (is_grouped(layer)) return py::none();
    Weights w = weights_of(layer);
    const std::vector<double>& d = w.dims;
    double out = d[0], in = d[1], kernel = 1;
    for (size_t i = 2; i < d.size(); ++i) kernel *= d[i];
    const double r1 = static_cast<double>(as_ll(rank1)), r2 = static_cast<double>(as_ll(rank2));
    const bool f32 = w.float32;
    double work = 0;
    // The SVDs of the two unfoldings are counted only for the 'svd' initialisation.
    if (tk::equal(self.attr("init_method"), py::str("svd")))
        work += svd_cost(static_cast<long long>(out), static_cast<long long>(in * kernel), as_ll(rank1), f32, false).work +
                svd_cost(static_cast<long long>(in), static_cast<long long>(out * kernel), as_ll(rank2), f32, false).work;
    const double size = out * in * kernel;
    // Each term follows the per-iteration steps in the comment above: a contraction and an SVD for
    // each mode, then the core.
    double iteration = 2 * size * r2 + lapack_svd_work(out, r2 * kernel) + 2 * size * r1 +
                       lapack_svd_work(in, r1 * kernel) + 2 * size * r1 + 2 * r1 * in * kernel * r2;
    return cost_tuple({"tucker", work + HOOI_ITERATIONS * iteration});
}

// ---------------------------------------------------------------- CP

py::object cp_estimate(py::object, py::object layer, py::object rank1, py::object rank2) {
    // For example, a 64x32x3x3 convolution at R = 16 gives 32*16 + (16*3 + 16*3) + 64*16 = 1632.
    py::object shape = layer.attr("weights").attr("shape");
    py::object core = py::int_(0);
    for (size_t i = 2; i < py::len(shape); ++i) core = core + rank1 * shape[py::int_(i)];
    return py::object(layer.attr("in_channels")) * rank2 + core + py::object(layer.attr("out_channels")) * rank1;
}

py::object cp_transform(py::object self, py::object layer, py::object rank1, py::object rank2) {
    // `equal_ranks_from_base` always gives an equal pair, so R is rank1.
    TK_ASSERT(tk::equal(rank1, rank2));
    if (refuse_grouped(self, layer)) return py::none();
    tk::Module mod = module();
    py::object numpy = np();
    py::object weights = layer.attr("weights");
    py::object use_bias = layer.attr("use_bias");
    // `DIM` is the number of spatial axes; it sets how many spatial factors and depthwise layers
    // there are.
    const long long dim = layer.attr("DIM").cast<long long>();
    const long long ndim = ndim_of(weights);
    if (is_transposed(layer)) weights = numpy.attr("transpose")(weights, swap_channel_axes(ndim));

    py::object init = self.attr("init_method");
    if (dim > 2 && !tk::equal(init, py::str("random"))) {
        mod.debug("Forcing 'random' init method for ConvND where N > 2");
        init = py::str("random");
    }
    py::list rval;
    try {
        if (tk::truth(self.attr("dryrun"))) {
            py::object w_first = zeros32(py::make_tuple(shape_at(weights, 1), rank1));
            py::object w_last = zeros32(py::make_tuple(shape_at(weights, 0), rank1));
            // The dry-run list keeps parafac's factor order: output, input, then one factor per
            // spatial axis.
            rval.append(w_last);
            rval.append(w_first);
            for (long long i = 0; i < dim; ++i) rval.append(zeros32(py::make_tuple(shape_at(weights, 2 + i), rank1)));
        } else {
            py::object result = mod_attr("parafac")(weights, py::arg("rank") = rank1, py::arg("init") = init,
                                                    py::arg("n_iter_max") = self.attr("n_iter_max"),
                                                    py::arg("tol") = self.attr("tol"));
            rval = tk::copy_list(result[py::int_(1)]);
        }
    } catch (py::error_already_set& e) {
        // Only numpy's LinAlgError is caught, and it leaves the layer unchanged. Other errors
        // propagate.
        if (!e.matches(tk::lookup("numpy.linalg", "LinAlgError"))) throw;
        mod.warning("SingularMatrix error, cancelling CP on layer");
        return py::none();
    }
    py::object w_last = rval[0], w_first = rval[1];
    // There must be one factor per spatial axis after the output and input factors.
    TK_ASSERT(static_cast<long long>(py::len(rval)) - 2 == dim);

    py::object framework = self.attr("framework");
    py::object first = build(framework.attr("get_conv_forward_cls")(layer),
                             pointwise_kwargs(layer, shape_at(w_first, 0), rank1, py::bool_(false)));
    py::object last = build(framework.attr("get_conv_forward_cls")(layer),
                            pointwise_kwargs(layer, rank1, shape_at(w_last, 0), use_bias));

    py::list depthwise;
    // With a pointwise layer and `remove_pointwise`, no depthwise layers are built, and the first
    // layer feeds R channels straight into the last.
    if (!(tk::truth(layer.attr("is_fully_pointwise")()) && tk::truth(self.attr("remove_pointwise")))) {
        py::object int_to_tuple = mod_attr("int_to_tuple");
        py::object stride = int_to_tuple(layer.attr("stride"), dim);
        py::object padding = int_to_tuple(layer.attr("padding"), dim);
        // Each depthwise layer acts along one axis only. For example, a 3x3 kernel with stride 2
        // becomes kernel (3, 1) with stride (2, 1), followed by kernel (1, 3) with stride (1, 2).
        for (long long i = 0; i < dim; ++i) {
            py::object factor = rval[py::int_(2 + i)];
            py::list kernel, strides, pads;
            for (long long a = 0; a < dim; ++a) {
                kernel.append(a == i ? shape_at(factor, 0) : py::int_(1));
                strides.append(a == i ? py::object(stride[py::int_(a)]) : py::int_(1));
                pads.append(a == i ? py::object(padding[py::int_(a)]) : py::int_(0));
            }
            py::dict kw;
            kw["in_channels"] = rank1;
            kw["out_channels"] = rank1;
            kw["kernel_size"] = py::tuple(kernel);
            kw["stride"] = py::tuple(strides);
            kw["padding"] = py::tuple(pads);
            kw["dilation"] = layer.attr("dilation");
            // Setting groups equal to R makes each channel its own group, which makes the layer
            // depthwise.
            kw["groups"] = rank1;
            kw["use_bias"] = false;
            py::object dw = build(framework.attr("get_conv_depthwise_cls")(layer), kw);
            // For DIM 2, the transposed factor (R, k) is expanded at axes (1, 3) to (R, 1, k, 1)
            // when i = 0, and at axes (1, 2) to (R, 1, 1, k) when i = 1.
            std::vector<long long> expand;
            for (long long a = 1; a <= dim + 1; ++a)
                if (a != 2 + i) expand.push_back(a);
            dw.attr("weights") =
                numpy.attr("expand_dims")(numpy.attr("transpose")(factor), py::arg("axis") = int_tuple(expand));
            depthwise.append(dw);
        }
    }
    if (tk::truth(use_bias)) last.attr("bias") = layer.attr("bias");
    py::tuple spatial_axes = range_tuple(2, dim + 2);
    first.attr("weights") =
        numpy.attr("expand_dims")(numpy.attr("transpose")(w_first), py::arg("axis") = spatial_axes);
    last.attr("weights") = numpy.attr("expand_dims")(w_last, py::arg("axis") = spatial_axes);

    py::list out;
    out.append(first);
    for (py::handle dw : depthwise) out.append(dw);
    out.append(last);
    return out;
}

// parafac: with init "svd" (2-D kernels only) an SVD of each mode's unfolding, then ALS iterations,
// each a product of every mode's unfolding with the Khatri-Rao product of the other factors.
py::object cp_cost(py::object self, py::object layer, py::object rank1, py::object) {
    if (is_grouped(layer)) return py::none();
    std::vector<double> d = weights_of(layer).dims;
    double size = 1;
    for (double v : d) size *= v;
    const double r = static_cast<double>(as_ll(rank1));
    const long long dim = layer.attr("DIM").cast<long long>();
    double work = 0;
    // The SVD initialisation is counted only for DIM <= 2, matching `cp_transform`, which forces
    // 'random' above two spatial axes.
    if (dim <= 2 && tk::equal(self.attr("init_method"), py::str("svd")))
        for (double v : d) work += lapack_svd_work(v, size / v);
    const double modes = static_cast<double>(d.size());
    // One ALS iteration over every mode, with the cost per mode as estimated here.
    double iteration = modes * (2 * size * r + size / 2 * r + r * r * r);
    return cost_tuple({"cp", work + ALS_ITERATIONS * iteration});
}

// ---------------------------------------------------------------- SVD

py::object svd_estimate(py::object, py::object layer, py::object rank1, py::object rank2) {
    // S is counted as a full r x r matrix. For example, 64 outputs, 256 inputs and r = 32 give
    // 2048 + 8192 + 1024 = 11264.
    return py::object(layer.attr("out_dimensions")) * rank1 + py::object(layer.attr("in_dimensions")) * rank2 +
           rank1 * rank2;
}

py::object svd_transform(py::object self, py::object layer, py::object rank1, py::object rank2) {
    TK_ASSERT(tk::equal(rank1, rank2));
    py::object numpy = np();
    py::object r = rank1;
    py::object weights = layer.attr("weights");
    py::object use_bias = layer.attr("use_bias");
    // The transposed weights are factorized; partial_svd returns u, s and v truncated to r.
    py::object matrix = numpy.attr("transpose")(weights);
    py::object u, s, v;
    if (tk::truth(self.attr("dryrun"))) {
        u = zeros32(py::make_tuple(shape_at(matrix, 0), r));
        s = zeros32(py::make_tuple(r));
        v = zeros32(py::make_tuple(r, shape_at(matrix, 1)));
    } else {
        auto usv = tk::unpack(mod_attr("partial_svd")(matrix, py::arg("n_eigenvecs") = r), 3);
        u = usv[0];
        s = usv[1];
        v = usv[2];
    }
    py::object cls = py::type::of(layer);
    auto linear = [&cls](py::object in, py::object out, py::object bias) {
        py::dict kw;
        kw["in_dimensions"] = in;
        kw["out_dimensions"] = out;
        kw["use_bias"] = bias;
        return build(cls, kw);
    };
    py::object u_layer = linear(shape_at(u, 0), r, py::bool_(false));
    py::object s_layer = linear(r, r, py::bool_(false));
    py::object v_layer = linear(r, shape_at(v, 1), use_bias);
    u_layer.attr("weights") = numpy.attr("transpose")(u);
    // The singular values become a diagonal r x r weight matrix.
    s_layer.attr("weights") = numpy.attr("diag")(s);
    v_layer.attr("weights") = numpy.attr("transpose")(v);
    // Only the last of the three layers keeps the bias.
    if (tk::truth(use_bias)) v_layer.attr("bias") = layer.attr("bias");
    py::list out;
    out.append(u_layer);
    out.append(s_layer);
    out.append(v_layer);
    return out;
}

// partial_svd of the (in x out) matrix.
py::object svd_cost_of(py::object, py::object layer, py::object rank1, py::object) {
    // dims[1] and dims[0] are passed in that order, as rows and columns of the in x out matrix.
    Weights w = weights_of(layer);
    return cost_tuple(svd_cost(static_cast<long long>(w.dims[1]), static_cast<long long>(w.dims[0]), as_ll(rank1),
                               w.float32, true));
}

}  // namespace

// Ranks are bounded by default; CP switches this off.
py::object define_rank_based(py::module_& m, py::object primitive) {
    return tk::ClassBuilder(m, "RankBasedPrimitive", {primitive})
        .doc(R"(A decomposition driven by a rank pair: output-side rank1, input-side rank2.

`rank` is one int for both sides or a pair. With `strictly_size_decreasing`, a result larger than the layer is retried with both ranks at their minimum, and the layer is left alone when that is still larger.

Example
-------
>>> op = Tucker(framework, rank=(16, 8))
>>> op.estimate_size(conv)        # parameters of the three layers that would replace conv
>>> op.transform_layer(conv)      # (the new layers, or None when refused; no side effect))")
        .attr("_BOUNDED_RANKS", py::bool_(true))
        .def_fields("framework, rank, strictly_size_decreasing=True, dryrun=False",
                    [](py::object self) {
                        // Only `framework` and `dryrun` go to the Primitive base. `rank` and
                        // `strictly_size_decreasing` stay as fields of the operator.
                        tk::super(self).attr("__init__")(self.attr("framework"), self.attr("dryrun"));
                    })
        .def("estimate_size(self, layer)",
             [](py::object self, py::object layer) {
                 // The size rule is not applied here: the estimate is taken at the derived ranks,
                 // which may be larger than the ranks a transformation would use.
                 auto ranks = tk::unpack(self.attr("_modify_rank")(layer), 2);
                 return self.attr("_estimate_size")(layer, ranks[0], ranks[1]);
             },
             "The parameter count of the layers that would replace `layer`, at the ranks it would get.")
        .def("_estimate_size(self, layer, rank1, rank2)",
             [](py::object, py::object, py::object, py::object) -> py::object {
                 // Each subclass supplies its own parameter count.
                 tk::raise(tk::NotImplementedError());
             })
        .def("_modify_rank(self, layer)", &modify_rank)
        .def("_sized_ranks(self, layer)", &sized_ranks,
             "The ranks a transformation of `layer` will use (derived, then lowered by the strict size rule), "
             "or None when that rule refuses it.")
        .def("_transform_layer(self, layer)", &transform_with_size_rule)
        .def("factorization_cost(self, layer)", &factorization_cost,
             R"((route, work) of the factorization a transformation of `layer` computes, at the ranks it would use;
None when it computes none (the size rule or the operator leaves the layer as it is). `work` is in
floating-point operations, roughly: a factorization's time scales to another's of the same route by it.
Nothing is factorized.)")
        .def("_factorization_cost(self, layer, rank1, rank2)",
             [](py::object, py::object, py::object, py::object) { return py::none(); })
        .def_classmethod("adjustment_note(cls, layer, params)", &bounded_rank_note,
                         "For an operator whose ranks are bounded by the layer's channels: the rank used, when "
                         "`params` ask for more; else None.")
        .def("_rank_transform_layer(self, layer, rank1, rank2)",
             [](py::object, py::object, py::object, py::object) { return py::none(); })
        .def("_to_str(self, layer, rank1, rank2)",
             [](py::object self, py::object layer, py::object rank1, py::object rank2) {
                 // For example: "<Tucker> over conv with ranks (64, 16)".
                 return "<" + tk::str(py::type::of(self).attr("__name__")) + "> over " + tk::repr(layer) +
                        " with ranks (" + rank_text(rank1) + ", " + rank_text(rank2) + ")";
             })
        .finish();
}

py::object define_tucker(py::module_& m, py::object rank_based) {
    return tk::ClassBuilder(m, "Tucker", {rank_based})
        .doc("Tucker-2 of a convolution: pointwise in -> rank2, core rank2 -> rank1, pointwise rank1 -> out.")
        .attr("NAME", py::str("tucker"))
        .def("__init__(self, *args, init_method='svd', remove_pointwise=False, raise_scipy=False, **kwargs)",
             [](py::object self, py::args args, py::object init_method, py::object remove_pointwise,
                py::object raise_scipy, py::kwargs kwargs) {
                 // Positional and remaining keyword arguments go to `RankBasedPrimitive`; the
                 // Tucker settings are stored after it.
                 tk::super(self).attr("__init__")(*args, **kwargs);
                 self.attr("init_method") = init_method;
                 self.attr("remove_pointwise") = remove_pointwise;
                 self.attr("raise_scipy") = raise_scipy;
             },
             R"(A Tucker-2 operator; `args` and `kwargs` go to `RankBasedPrimitive`.

Parameters
----------
init_method : the factorization's initialisation ('svd' or 'random').
remove_pointwise : drop the core when it is a pointwise layer between matching sides.
raise_scipy : raise the factorization's ValueError instead of leaving the layer alone.)")
        .def_classmethod("unfit_reason(cls, layer, params)", &tucker_unfit,
                         "Why not: a rank that is no positive int or pair of them, or a layer that is no convolution.")
        .def("_estimate_size(self, layer, rank1, rank2)", &tucker_estimate)
        .def("_rank_transform_layer(self, layer, rank1, rank2)", &tucker_transform)
        .def("_factorization_cost(self, layer, rank1, rank2)", &tucker_cost)
        .finish();
}

py::object define_cp(py::module_& m, py::object rank_based) {
    return tk::ClassBuilder(m, "CP", {rank_based})
        .doc("CP of a convolution: pointwise in -> R, one depthwise layer per spatial axis, pointwise R -> out.")
        .attr("NAME", py::str("cp"))
        .attr("_BOUNDED_RANKS", py::bool_(false))
        .def("__init__(self, framework, rank, strictly_size_decreasing=True, dryrun=False, *, init_method='svd', "
             "n_iter_max=200, tol=1e-06, remove_pointwise=True, **kwargs)",
             [](py::object self, py::object framework, py::object rank, py::object strictly_size_decreasing,
                py::object dryrun, py::object init_method, py::object n_iter_max, py::object tol,
                py::object remove_pointwise, py::kwargs kwargs) {
                 // The equal-pair check runs on the rank the base stored.
                 tk::super(self).attr("__init__")(framework, rank, strictly_size_decreasing, dryrun, **kwargs);
                 check_equal_pair(self.attr("rank"));
                 self.attr("init_method") = init_method;
                 self.attr("n_iter_max") = n_iter_max;
                 self.attr("tol") = tol;
                 self.attr("remove_pointwise") = remove_pointwise;
             },
             R"(A CP operator of rank R (`rank` an int, or a pair of equal ints).

Parameters
----------
init_method, n_iter_max, tol : the factorization's settings; convolutions of more than two spatial axes always start from 'random'.
remove_pointwise : no depthwise layers for a pointwise convolution.)")
        .def_classmethod("unfit_reason(cls, layer, params)", &cp_unfit,
                         "Why not: a rank that is no positive int or pair of equal ones, or a layer that is no "
                         "convolution.")
        .def("_modify_rank(self, layer)", &equal_ranks_from_base)
        .def("_estimate_size(self, layer, rank1, rank2)", &cp_estimate)
        .def("_rank_transform_layer(self, layer, rank1, rank2)", &cp_transform)
        .def("_factorization_cost(self, layer, rank1, rank2)", &cp_cost)
        .finish();
}

py::object define_svd(py::module_& m, py::object rank_based) {
    return tk::ClassBuilder(m, "SVDLinear", {rank_based})
        .doc("Truncated SVD of a fully connected layer: U (in -> r), S (r -> r), V (r -> out).")
        .attr("NAME", py::str("svd"))
        .def("__init__(self, *args, **kwargs)",
             [](py::object self, py::args args, py::kwargs kwargs) {
                 // As in CP, the equal-pair check runs after the base has stored `rank`.
                 tk::super(self).attr("__init__")(*args, **kwargs);
                 check_equal_pair(self.attr("rank"));
             },
             "An SVD operator of rank r (`rank` an int, or a pair of equal ints); arguments as for "
             "`RankBasedPrimitive`.")
        .def_classmethod("unfit_reason(cls, layer, params)", &svd_unfit,
                         "Why not: a rank that is no positive int or pair of equal ones, or a layer that is no "
                         "Linear layer.")
        .def("_modify_rank(self, layer)", &equal_ranks_from_base)
        .def("_estimate_size(self, layer, rank1, rank2)", &svd_estimate)
        .def("_rank_transform_layer(self, layer, rank1, rank2)", &svd_transform)
        .def("_factorization_cost(self, layer, rank1, rank2)", &svd_cost_of)
        .finish();
}

}  // namespace prim
