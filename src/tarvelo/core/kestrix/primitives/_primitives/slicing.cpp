// Re-sizing the inner connections of a decomposition block: slicing, padding and function-preserving
// widening.
#include "common.hpp"
#include "toolkit/words.hpp"

namespace prim {
namespace {

// Goes through the class's static get_sin_sout, so the (input, output) size attribute names of a
// layer come from one place: ('in_dimensions', 'out_dimensions') for Linear, ('in_channels',
// 'out_channels') for anything else.
py::object sin_sout(py::handle layer) { return mod_attr("TensorSlicing").attr("get_sin_sout")(layer); }

// Calls cls.build(**kwargs) with no positional arguments; a null result means Python raised, so
// the error is rethrown, and reinterpret_steal takes ownership of the new reference.
py::object build(py::handle cls, py::dict kwargs) {
    PyObject* out = PyObject_Call(cls.attr("build").ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// Builds a fresh layer of the same type from the member's hyperparameters, then hands over its
// weights and bias by attribute assignment; the slicing and widening steps below replace these
// attributes with new arrays instead of writing into them.
py::object copy_member(py::handle member) {
    py::dict kw;
    if (isinst(member, "BaseConvolution")) {
        for (const char* name :
             {"in_channels", "out_channels", "kernel_size", "stride", "padding", "dilation", "groups", "use_bias"})
            kw[name] = member.attr(name);
    } else if (isinst(member, "Linear")) {
        for (const char* name : {"in_dimensions", "out_dimensions", "use_bias"}) kw[name] = member.attr(name);
    } else {
        tk::raise(tk::RuntimeError(), "slicing only implemented for Linear or Convolution");
    }
    py::object copy = build(py::type::of(member), kw);
    copy.attr("weights") = member.attr("weights");
    // The bias is carried over only when the member uses one.
    if (tk::truth(member.attr("use_bias"))) copy.attr("bias") = member.attr("bias");
    return copy;
}

// Output and input counts of a member, read in its own weight layout.
py::object out_count(py::handle layer) { return shape_at(layer.attr("weights"), is_transposed(layer) ? 1 : 0); }
// Transposed layers store input channels on axis 0 and output channels on axis 1; other layers use
// the reverse.
py::object in_count(py::handle layer) { return shape_at(layer.attr("weights"), is_transposed(layer) ? 0 : 1); }

// A bias follows its layer's outputs: kept outputs keep their entry, added outputs start at zero.
void fit_bias(py::handle layer, py::object size) {
    // A layer without bias has nothing to fit.
    if (!tk::truth(layer.attr("use_bias"))) return;
    py::object bias = layer.attr("bias");
    py::object current = shape_at(bias, 0);
    // An unchanged length keeps the existing bias object.
    if (tk::equal(current, size)) return;
    py::object fresh = np().attr("zeros")(py::make_tuple(size), py::arg("dtype") = bias.attr("dtype"));
    py::object keep = py_min(current, size);
    // Copies the overlap: a bias of 5 cut to 3 keeps entries 0..2; a bias of 5 grown to 8 keeps
    // all five, and entries 5..7 stay zero.
    fresh[py::slice(py::int_(0), keep, py::none())] = bias[py::slice(py::int_(0), keep, py::none())];
    layer.attr("bias") = fresh;
}

// Re-sizes one layer's weights. axis_type 0 sets the outputs to ranks[0] and keeps the inputs, 1
// keeps the outputs and sets the inputs to ranks[1], and 2 sets the outputs to ranks[1] and the
// inputs to ranks[0]. The overlap with the old weights is copied, and the rest comes from
// init_type.
void slice_layer(py::object self, py::object layer, py::object new_ranks, py::object axis_type, py::object init_type) {
    py::object numpy = np();
    py::object weights = layer.attr("weights");
    const long long ndim = ndim_of(weights);
    // Grouped layers hold (channels, 1, k...) in both kinds, so only ungrouped transposed ones swap.
    const bool depthwise = is_grouped(layer);
    const bool swap = is_transposed(layer) && !depthwise;
    py::tuple axes = swap_channel_axes(ndim);
    if (swap) weights = numpy.attr("transpose")(weights, axes);
    py::object shape = weights.attr("shape");

    auto ranks = tk::unpack(new_ranks, 2);
    py::object e0, e1;
    if (tk::equal(axis_type, py::int_(0))) {
        e0 = ranks[0];
        e1 = shape[py::int_(1)];
    } else if (tk::equal(axis_type, py::int_(1))) {
        e0 = shape[py::int_(0)];
        e1 = ranks[1];
    } else if (tk::equal(axis_type, py::int_(2))) {
        e0 = ranks[1];
        e1 = ranks[0];
    } else {
        tk::raise(tk::ValueError(), "axis can be 0, 1 or 2");
    }
    // For a grouped layer the second axis stays 1 and groups follows the new output count, so each
    // channel keeps one group.
    if (depthwise) {
        e1 = py::int_(1);
        layer.attr("groups") = e0;
    }
    // Spatial axes keep their sizes: weights (8, 4, 3, 3) with axis_type 0 and ranks (5, r) become
    // (5, 4, 3, 3).
    py::tuple new_shape = py::tuple(py::make_tuple(e0, e1) + py::tuple(shape[py::slice(2, ndim, 1)]));
    py::object fresh;
    if (tk::equal(init_type, "zeroes")) {
        fresh = numpy.attr("zeros")(new_shape, py::arg("dtype") = weights.attr("dtype"));
    } else if (tk::equal(init_type, "sample")) {
        py::object rng = tk::call("tarvelo.core.seeding", "generator", "slice", weights, new_shape);
        // Draws centre on the weights' mean and spread with their std, and the division by 10
        // scales both. For example, a mean of 0.2 and a std of 1 give values around 0.02 with
        // spread 0.1.
        py::object draws = rng.attr("normal")(numpy.attr("mean")(weights), numpy.attr("std")(weights), new_shape);
        fresh = (draws / py::int_(10)).attr("astype")(weights.attr("dtype"));
    } else {
        tk::raise(tk::ValueError(), "Invalid init_type");
    }
    // Overlap per axis is min(new, old). Shrinking 8 outputs to 5 keeps rows 0..4; growing 8 to 10
    // keeps all eight, and rows 8..9 keep their fresh values.
    py::object k0 = py_min(e0, shape[py::int_(0)]), k1 = py_min(e1, shape[py::int_(1)]);
    py::tuple kept = py::make_tuple(py::slice(py::int_(0), k0, py::none()), py::slice(py::int_(0), k1, py::none()));
    fresh[kept] = weights[kept];
    if (swap) fresh = numpy.attr("transpose")(fresh, axes);

    layer.attr("weights") = fresh;
    // names[0] is the input attribute and names[1] the output. A grouped layer reports as many
    // inputs as outputs.
    auto names = tk::unpack(sin_sout(layer), 2);
    py::setattr(layer, names[0], depthwise ? e0 : e1);
    py::setattr(layer, names[1], e0);
    fit_bias(layer, e0);
}

// Grows layer1's outputs and layer2's inputs to new_dim while keeping the composed function. Each
// new unit copies a random existing unit's incoming weights, and the outgoing weights of the unit
// and its copies are divided by their total count.
void widen_layers(py::object self, py::object layer1, py::object layer2, py::object new_dim, py::object noise) {
    if (is_transposed(layer1) || is_transposed(layer2))
        tk::raise(mod_attr("NotSupportedError"), "widening layers is not supported for ConvTranspose");
    py::object numpy = np();
    // Zero array with the given axis raised to new_dim and the old weights in its leading corner;
    // new_dim must exceed the current size on that axis.
    auto enlarged = [&](py::object layer, long long axis) {
        py::object weights = layer.attr("weights");
        py::list shape = tk::copy_list(weights.attr("shape"));
        TK_ASSERT(tk::less(shape[axis], new_dim));
        py::list grown = tk::copy_list(shape);
        grown[axis] = new_dim;
        py::object array = numpy.attr("zeros")(py::tuple(grown), py::arg("dtype") = weights.attr("dtype"));
        py::tuple old = py::make_tuple(py::slice(py::int_(0), shape[0], py::none()),
                                       py::slice(py::int_(0), shape[1], py::none()));
        array[old] = weights;
        return std::make_tuple(weights, array, shape);
    };
    auto [w1, a1, shp1] = enlarged(layer1, 0);
    auto [w2, a2, shp2] = enlarged(layer2, 1);
    // layer1's outputs must be exactly layer2's inputs.
    TK_ASSERT(tk::equal(shp1[0], shp2[1]));

    py::object s = shp1[0];
    py::object count = new_dim - s;
    py::object rng = tk::call("tarvelo.core.seeding", "generator", "widen", w1, w2, new_dim);
    // Picks count source units in [0, s); a unit may be picked more than once.
    py::object replicas = rng.attr("randint")(0, s, count);
    py::slice added(s, new_dim, py::none());
    a1[added] = w1[replicas];

    // Each copied unit's outgoing weights are shared equally among the unit and its copies.
    py::list divisors;
    // Divisor per pick: how often that unit was picked, plus one for the original. With s = 3,
    // new_dim = 5 and replicas [1, 1], both divisors are 3.
    for (py::handle u : replicas) divisors.append(numpy.attr("sum")(replicas.attr("__eq__")(u)) + py::int_(1));
    py::object factors = py::float_(1.0) / numpy.attr("asarray")(divisors);
    // One axis of length 1 per spatial axis of layer2, so the factors line up with its input axis.
    std::vector<long long> layout = {1, py::len(divisors) > 0 ? static_cast<long long>(py::len(divisors)) : 0};
    for (long long i = 2; i < ndim_of(w2); ++i) layout.push_back(1);
    factors = factors.attr("reshape")(int_tuple(layout));
    py::slice all = py::slice(py::none(), py::none(), py::none());
    // The copies' columns are w2[:, u] / divisor. In the example, columns 3 and 4 become w2[:, 1]
    // / 3, and the loop below turns column 1 into w2[:, 1] / 3, so the three together still give
    // w2[:, 1].
    a2[py::make_tuple(all, added)] = py::object(w2[py::make_tuple(all, replicas)]) * factors;
    for (py::handle u : numpy.attr("unique")(replicas)) {
        py::object column = py::make_tuple(all, u);
        py::object divisor = numpy.attr("sum")(replicas.attr("__eq__")(u)) + py::int_(1);
        // The division result is cast back, so the column keeps a2's dtype.
        a2[column] = a2[column].attr("__truediv__")(divisor).attr("astype")(a2.attr("dtype"));
    }
    if (tk::truth(noise)) {
        // Noise is one scalar draw per layer, scaled by 1e-4 and added to every entry.
        py::object z1 = rng.attr("normal")();
        a1 = a1.attr("__iadd__")(py::float_(1e-4) * z1);
        py::object z2 = rng.attr("normal")();
        a2 = a2.attr("__iadd__")(py::float_(1e-4) * z2);
    }
    // A copied unit keeps its bias entry, so the copy computes what the unit does.
    py::object bias1 = tk::truth(layer1.attr("use_bias")) ? py::object(layer1.attr("bias")) : py::object(py::none());

    auto names1 = tk::unpack(sin_sout(layer1), 2);
    auto names2 = tk::unpack(sin_sout(layer2), 2);
    layer1.attr("weights") = a1;
    // Size attributes follow the new arrays: layer1's output count and layer2's input count;
    // layer2's outputs and bias are unchanged.
    py::setattr(layer1, names1[1], shape_at(a1, 0));
    layer2.attr("weights") = a2;
    py::setattr(layer2, names2[0], shape_at(a2, 1));
    if (!bias1.is_none()) {
        py::list parts;
        parts.append(bias1);
        parts.append(bias1[replicas]);
        // Example: bias [b0, b1, b2] with replicas [1, 1] becomes [b0, b1, b2, b1, b1].
        layer1.attr("bias") = numpy.attr("concatenate")(parts);
    }
}

// A three-member group defers to the parent's rule on its middle member. Other groups accept an
// int, or a pair of equal ints that is reduced to one, and both ranks come out the same. bool is
// refused although Python counts it as an int.
py::object slicing_modify_rank(py::object self, py::object group) {
    if (py::len(group) == 3) return tk::super(self).attr("_modify_rank")(group[py::int_(1)]);
    py::object rank = self.attr("rank");
    // A pair arrives as a list from YAML: treated like a tuple.
    if (PyTuple_Check(rank.ptr()) || PyList_Check(rank.ptr())) {
        TK_ASSERT(py::len(rank) == 2 && tk::equal(rank[py::int_(0)], rank[py::int_(1)]),
                  tk::format("Ill defined rank {} for tensor slicing operation over layers {}", rank, group));
        rank = rank[py::int_(0)];
    } else if (!PyIndex_Check(rank.ptr()) || PyBool_Check(rank.ptr())) {
        tk::raise(tk::TypeError(),
                  tk::format("rank of a tensor slicing must be an int or a pair of ints, got {!r}", rank));
    }
    return py::make_tuple(rank, rank);
}

// Works on copies of the members. expansion_algorithm 1 pads with zeroes and 2 with samples. 3 and
// 4 widen, 4 adding noise, and fall back to padding with zeroes or samples respectively when
// widening does not apply.
py::object slicing_transform(py::object self, py::object group, py::object rank1, py::object rank2) {
    py::tuple new_ranks = py::make_tuple(rank1, rank2);
    py::list copies;
    for (py::handle member : group) copies.append(copy_member(member));
    const bool from_tucker = tk::equal(group.attr("meta").attr("get")("primitive"), "tucker");
    py::object algorithm = self.attr("expansion_algorithm");
    const bool widening = tk::equal(algorithm, py::int_(3)) || tk::equal(algorithm, py::int_(4));
    py::object noise = py::bool_(tk::equal(algorithm, py::int_(4)));
    py::str fill = widening ? py::str(tk::equal(algorithm, py::int_(3)) ? "zeroes" : "sample")
                            : py::str(tk::equal(algorithm, py::int_(1)) ? "zeroes" : "sample");
    const size_t n = py::len(copies);
    if (widening && n == 2) {
        // Two members widen to the larger rank only when it exceeds the first copy's output count:
        // weights with 8 outputs and ranks (12, 12) widen to 12, while ranks (6, 6) fall through
        // to slicing.
        py::object r = tk::greater(rank2, rank1) ? rank2 : rank1;
        if (tk::greater(r, shape_at(copies[0].attr("weights"), 0))) {
            self.attr("_widen_layers")(copies[0], copies[1], py::arg("new_dim") = r, py::arg("noise") = noise);
            return copies;
        }
    } else if (widening && n == 3 && from_tucker) {
        py::object first = copies[0], middle = copies[1], last = copies[2];
        // First and middle follow rank1: widened when rank1 is above first's outputs, otherwise
        // both sliced.
        if (tk::greater(rank1, shape_at(first.attr("weights"), 0))) {
            self.attr("_widen_layers")(first, middle, py::arg("new_dim") = rank1, py::arg("noise") = noise);
        } else {
            self.attr("_slice")(first, new_ranks, 0);
            self.attr("_slice")(middle, py::make_tuple(rank1, out_count(middle)), 2);
        }
        // Middle and last follow rank2 in the same way.
        if (tk::greater(rank2, shape_at(last.attr("weights"), 1))) {
            self.attr("_widen_layers")(middle, last, py::arg("new_dim") = rank2, py::arg("noise") = noise);
        } else {
            self.attr("_slice")(last, new_ranks, 1);
            self.attr("_slice")(middle, py::make_tuple(in_count(middle), rank2), 2);
        }
        return copies;
    }
    // General path: first on its outputs, each inner member on both axes, last on its inputs. A
    // single member is sliced twice.
    self.attr("_slice")(copies[0], new_ranks, 0, py::arg("init_type") = fill);
    for (size_t i = 1; i + 1 < n; ++i) self.attr("_slice")(copies[i], new_ranks, 2, py::arg("init_type") = fill);
    self.attr("_slice")(copies[n - 1], new_ranks, 1, py::arg("init_type") = fill);
    return copies;
}

// A block an earlier decomposition made: a layer group whose members are convolutions or Linear
// layers. A block of three members takes any pair of ranks; the others have one inner size.
py::object slicing_unfit(py::object, py::object block, py::object params) {
    // A plain layer is refused with a message naming its kind.
    if (!tk::truth(py::getattr(block, "is_layer_group", py::bool_(false))))
        return py::str(tk::format("slicing re-ranks a block an earlier decomposition made (its chain of "
                                  "convolutions or Linear layers), not {}",
                                  tk::with_article("single " + kind_name(block))));
    for (py::handle member : block)
        if (!is_convolution(member) && !is_linear(member))
            return py::str(tk::format("slicing re-ranks chains of convolutions or Linear layers, and this block "
                                      "holds {}", tk::with_article(kind_name(member))));
    // Rank checks come from rank_problem, whose flag is true unless the block has three members.
    // An empty answer means the params fit, so None is returned.
    std::string problem = rank_problem(params.attr("get")("rank"), py::len(block) != 3);
    return problem.empty() ? py::object(py::none()) : py::object(py::str(problem));
}

}  // namespace

py::object define_slicing(py::module_& m, py::object rank_based) {
    return tk::ClassBuilder(m, "TensorSlicing", {rank_based})
        .doc("Re-sizes the inner connections of a block (its ranks): cuts, pads or widens them.")
        .attr("NAME", py::str("slicing"))
        .attr("_BOUNDED_RANKS", py::bool_(false))
        .def("__init__(self, framework, rank, expansion_algorithm=1, dryrun=False)",
             [](py::object self, py::object framework, py::object rank, py::object expansion_algorithm,
                py::object dryrun) {
                 tk::super(self).attr("__init__")(framework, rank, false, dryrun);
                 self.attr("expansion_algorithm") = expansion_algorithm;
             },
             R"(Re-size a block's inner connections to `rank` (an int, or a pair of equal ints).

Parameters
----------
expansion_algorithm : how a connection grows. 1: pad with zeroes; 2: pad with sampled values; 3: widen, preserving the function; 4: widen with a little noise.)")
        .def_classmethod("unfit_reason(cls, layer_group, params)", &slicing_unfit,
                         "Why not: a layer that is no decomposition block, or a rank that is no positive int or "
                         "pair of them (of equal ones unless the block has three members).")
        .def("estimate_size(self, layer_group)",
             [](py::object self, py::object layer_group) {
                 // Primitive's version sizes the whole group; _estimate_size here is never meant
                 // to run.
                 return mod_attr("Primitive").attr("estimate_size")(self, layer_group);
             },
             "The size of the whole block `layer_group`.")
        .def("_estimate_size(self, layer, rank1, rank2)",
             [](py::object, py::object, py::object, py::object) -> py::object {
                 tk::raise(tk::NotImplementedError(), "This private method should not be called");
             })
        .def("_modify_rank(self, layer_group)", &slicing_modify_rank)
        .def("_rank_transform_layer(self, layer_group, rank1, rank2)", &slicing_transform)
        .def_static("get_sin_sout(layer)",
                    [](py::object layer) -> py::tuple {
                        if (isinst(layer, "Linear")) return py::make_tuple("in_dimensions", "out_dimensions");
                        return py::make_tuple("in_channels", "out_channels");
                    },
                    "The names of `layer`'s input and output size attributes, as a pair.")
        .def("_slice(self, layer, new_ranks, axis_type, init_type='zeroes')", &slice_layer)
        .def("_widen_layers(self, layer1, layer2, new_dim, noise=True)", &widen_layers)
        .finish();
}

}  // namespace prim
