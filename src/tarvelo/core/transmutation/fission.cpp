// Low-rank decomposition: rank estimators, the decomposition operation factory, the decomposer over
// three pivot bins, and direct decomposition from per-layer lists.
#include <algorithm>
#include <cmath>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.gatherum", {"UntiedGetter"}},
    {"tarvelo.core.kestrix.kestrix", {"Kestrix", "KestrixApplicator", "KestrixExecutor", "LayerOperationFactory"}},
    {"tarvelo.core.kestrix.primitives._primitives", {"RankBasedPrimitive", "svd_cost"}},
    {"tarvelo.core.kestrix.primitives.base", {"register"}},
    {"tarvelo.core.tools", {"ceil", "floor", "multiple_of"}},
    {"tarvelo.core.transmutation.base", {"ABKestrixApplicator", "KestrixPolicyPivotsGenerator", "NoneOperation"}},
    {"tarvelo.core.transmutation.brest", {"evbmf_rank_estimator"}},
    {"tarvelo.framework.tessel", {"BaseTransposedConvolution", "Convolution2D", "Linear"}},
};

namespace {

// The dotted name of this module, through which mod and log_op reach its attributes.
const char* MODULE = "tarvelo.core.transmutation.fission";
const char* KESTRIX = "tarvelo.core.kestrix.kestrix";
const char* BASE = "tarvelo.core.transmutation.base";

// The handle used to reach the imported names (ceil, floor, multiple_of, Linear, Convolution2D,
// svd_cost, evbmf_rank_estimator, UntiedGetter) and this module's own classes at call time.
const tk::Module mod(MODULE);

// This matches lists, tuples and their subclasses. It does not match numpy arrays or other
// sequences.
bool is_list_or_tuple(py::handle x) { return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()); }

// Calls cls(*args, **kwargs) with a C++-built argument tuple.
py::object call_with(py::handle callable, py::tuple args, py::kwargs kwargs) {
    // PyObject_Call returns a new reference or NULL. A NULL result raises the pending Python
    // error, and a result is owned by the returned object.
    PyObject* r = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Python's min returns one of its own arguments, and the first one on a tie. cap_to_dimensions
// relies on this for its identity test.
py::object py_min(py::handle a, py::handle b) { return tk::builtin("min")(a, b); }

// A Tucker or SVD rank pair never exceeds the layer's own dimensions (axis 0 and axis 1 of its
// weights): a larger rank makes a decomposition bigger than the layer it replaces. "svd" needs equal
// ranks, so both are capped by the smaller dimension and an equal pair stays equal. A CP rank is not
// bounded by the channel counts (a rank-8 CP of a 3->16 convolution is a valid block); its own size
// test decides. A pair that needs no cap is handed on as the very object it was.
py::object cap_to_dimensions(py::object ranks, py::object layer, py::object name) {
    // CP ranks are returned unchanged.
    if (tk::equal(name, "cp")) return ranks;
    // A single rank passes through unchanged, such as AlphaSizeRank's two-layer rank. So does
    // anything that is not a two-item list or tuple, and a layer without weights.
    if (!is_list_or_tuple(ranks) || py::len(ranks) != 2 || !py::hasattr(layer, "weights")) return ranks;
    py::object shape = layer.attr("weights").attr("shape");
    if (py::len(shape) < 2) return ranks;
    py::object d0 = shape[py::int_(0)], d1 = shape[py::int_(1)];
    // "svd2l" bounds both ranks by min(out, in * kernel), and "svd" or any other name by min(d0,
    // d1), while "tucker" keeps separate per-axis bounds. For example, "svd" on weights (10, 512)
    // turns (64, 64) into (10, 10), and "tucker" on (16, 3, 3, 3) turns (8, 8) into (8, 3).
    if (tk::equal(name, "svd2l"))  // one rank of the (out, in * kernel) matrix
        d0 = d1 = py_min(d0, tk::builtin("int")(tk::call("numpy", "prod", shape[py::slice(1, py::len(shape), 1)])));
    else if (!tk::equal(name, "tucker"))
        d0 = d1 = py_min(d0, d1);
    py::object r0 = ranks[py::int_(0)], r1 = ranks[py::int_(1)];
    py::object c0 = py_min(r0, d0), c1 = py_min(r1, d1);
    // py_min returns r0 itself when r0 is at most d0, so an uncapped pair is detected by identity
    // and returned as the same object.
    if (c0.is(r0) && c1.is(r1)) return ranks;
    py::list capped;
    capped.append(c0);
    capped.append(c1);
    // A capped tuple comes back as a plain tuple, and a capped list or list subclass comes back as
    // a plain list.
    if (PyTuple_Check(ranks.ptr())) return py::tuple(capped);
    return capped;
}

// ---------------------------------------------------------------- estimators

py::object define_rank_estimator(py::module_& m) {
    // The class is returned so that every estimator class below can derive from it.
    return tk::ClassBuilder(m, "RankEstimator", tk::Meta::ABC)
        .doc("Decides the rank (or the pair of ranks, output side first) of a layer's decomposition.")
        .def_static(
            "factory(arg, **kwargs)",
            [](py::object arg, py::kwargs kwargs) -> py::object {
                // An existing estimator is returned unchanged, and its kwargs are ignored.
                if (py::isinstance(arg, mod.attr("RankEstimator"))) return arg;
                // An int becomes FixedRank(arg, **kwargs), so 8 answers (8, 8) for every layer.
                if (PyLong_Check(arg.ptr())) return call_with(mod.attr("FixedRank"), py::make_tuple(arg), kwargs);
                if (PyFloat_Check(arg.ptr())) {
                    // The float is placed in the kwargs as alpha. AlphaSizeRank's constructor then
                    // turns mixing off, whatever the kwargs say.
                    kwargs["alpha"] = arg;
                    return call_with(mod.attr("AlphaSizeRank"), py::tuple(), kwargs);
                }
                if (tk::equal(arg, "evbmf")) return call_with(mod.attr("EVBMFRank"), py::tuple(), kwargs);
                // max_evbmf always uses a floor ratio of 0.2, passed positionally as
                // max_rank_ratio.
                if (tk::equal(arg, "max_evbmf"))
                    return call_with(mod.attr("MaxEVBMFRank"), py::make_tuple(0.2), kwargs);
                tk::raise(tk::TypeError());
            },
            R"(The estimator `arg` stands for, built with `kwargs`.

Parameters
----------
arg : a RankEstimator (returned as it is), an int (FixedRank), a float
    (AlphaSizeRank with that alpha), 'evbmf' or 'max_evbmf'

Raises TypeError for anything else.

Examples
--------
>>> RankEstimator.factory(8)(layer)    # (8, 8), kept a multiple of 1)")
        .def("__init__(self, mixing=None, rank_multiple=1)",
             [](py::object self, py::object mixing, py::object rank_multiple) {
                 // The estimator's own initializer is called first, before the checks and fields
                 // below.
                 tk::super(self).attr("__init__")();
                 // mixing is checked only here. The ValueError in __call__ is reached only if the
                 // attribute is changed after construction.
                 TK_ASSERT(mixing.is_none() || tk::equal(mixing, "mean") || tk::equal(mixing, "min") ||
                           tk::equal(mixing, "max"));
                 self.attr("rank_multiple") = rank_multiple;
                 self.attr("mixing") = mixing;
             },
             R"(An estimator whose rank pair is mixed into one rank by `mixing` ('mean', 'min', 'max' or
None to keep the pair) and kept a multiple of `rank_multiple`.)")
        .def("__call__(self, layer)",
             [](py::object self, py::object layer) {
                 py::object weights = layer.attr("weights");
                 // Only the layer's weights reach estimate, so estimators see shapes and values
                 // but not the layer type.
                 py::object ranks = self.attr("estimate")(weights);
                 py::object mixing = self.attr("mixing");
                 if (!mixing.is_none()) {
                     py::object value;
                     if (tk::equal(mixing, "mean"))
                         value = mod.attr("ceil")(tk::call("numpy", "mean", ranks));
                     else if (tk::equal(mixing, "max"))
                         value = tk::builtin("max")(ranks);
                     else if (tk::equal(mixing, "min"))
                         value = tk::builtin("min")(ranks);
                     else
                         tk::raise(tk::ValueError(), tk::percent("Unknown rank mixing %s", mixing));
                     ranks = py::make_tuple(value, value);
                 }
                 // The final step applies to every estimator: the pair, or the single rank of
                 // two-layer AlphaSizeRank, goes through multiple_of with rank_multiple.
                 return mod.attr("multiple_of")(ranks, self.attr("rank_multiple"));
             },
             "The ranks of `layer`: the estimate of its weights, mixed and moved to the rank multiple.")
        .def_abstract("estimate(self, weights)", [](py::object, py::object) { return py::none(); },
                      "The rank pair the estimator finds for `weights`.")
        .finish();
}

void define_simple_estimators(py::module_& m, py::object base) {
    tk::ClassBuilder(m, "FixedRank", {base})
        .doc("The same rank for every layer.")
        .def("__init__(self, rank, **kwargs)",
             [](py::object self, py::object rank, py::kwargs kwargs) {
                 // Keyword arguments such as mixing and rank_multiple reach RankEstimator.
                 tk::super(self).attr("__init__")(**kwargs);
                 self.attr("rank") = rank;
             },
             "An estimator answering `rank` for both sides; `kwargs` go to RankEstimator.")
        .def("estimate(self, weights)",
             [](py::object self, py::object) { return py::make_tuple(self.attr("rank"), self.attr("rank")); },
             "(rank, rank), whatever the weights.")
        .finish();

    tk::ClassBuilder(m, "ScaledRank", {base})
        .doc("Ranks that are a fraction `scale` of the layer's two channel dimensions, rounded up.")
        .def("__init__(self, scale, **kwargs)",
             [](py::object self, py::object scale, py::kwargs kwargs) {
                 tk::super(self).attr("__init__")(**kwargs);
                 self.attr("scale") = scale;
             },
             "An estimator at the fraction `scale`; `kwargs` go to RankEstimator.")
        .def("estimate(self, weights)",
             [](py::object self, py::object weights) {
                 // For weights (64, 32, 3, 3) at scale 0.2, the result is (ceil(12.8), ceil(6.4))
                 // = (13, 7).
                 py::object shape = weights.attr("shape"), scale = self.attr("scale"), ceil = mod.attr("ceil");
                 py::object s0 = shape[py::int_(0)], s1 = shape[py::int_(1)];
                 return py::make_tuple(ceil(s0 * scale), ceil(s1 * scale));
             },
             "ceil(scale * dimension) for the weights' axes 0 and 1.")
        .finish();
}

// The value is truncated toward zero. Anything below 1, including negatives and NaN, becomes 1, so
// 0.7 gives 1 and 12.9 gives 12.
long truncate_at_least_one(double value) {
    double t = std::trunc(value);
    return (std::isnan(t) || t < 1.0) ? 1 : static_cast<long>(t);
}

// This is the positive root of k²r² + (i + o)r - s = 0, the size i*r + k*k*r*r + r*o of an
// equal-rank Tucker block. For i = o = 64, k = 3 and s = 36864, the root is about 57.28, which
// truncates to 57.
long solve_for_r(double i, double o, double k, double s) {
    double a = k * k, b = i + o;
    return truncate_at_least_one((-b + std::sqrt(b * b + 4.0 * a * s)) / (2.0 * a));
}

// With the capped side's rank set to its dimension x, the block holds x*x + k²*x*R + R*y
// parameters. Solving for R gives (s - x²) / (k²x + y). for_input chooses whether x is i or o.
long find_other_r(double i, double o, double k, double s, bool for_input) {
    double x = for_input ? i : o, y = for_input ? o : i;
    return truncate_at_least_one((s - x * x) / (k * k * x + y));
}

void define_alpha_size_rank(py::module_& m, py::object base) {
    tk::ClassBuilder(m, "AlphaSizeRank", {base})
        .doc("Ranks whose decomposed block holds `alpha` times the parameters of the layer: a three-layer "
             "block (a rank pair) or, with for_two_layers, a two-layer block (one rank).")
        .def("__init__(self, alpha=1.0, for_two_layers=False, **kwargs)",
             [](py::object self, py::object alpha, py::object for_two_layers, py::kwargs kwargs) {
                 // mixing is forced to None after the base initializer, overriding any mixing in
                 // the kwargs, so the pair reaches multiple_of unmixed.
                 tk::super(self).attr("__init__")(**kwargs);
                 self.attr("for_two_layers") = for_two_layers;
                 self.attr("alpha") = alpha;
                 self.attr("mixing") = py::none();
             },
             "An estimator at the parameter budget `alpha`; `kwargs` go to RankEstimator (mixing is off).")
        .def("__call__(self, layer)",
             [](py::object self, py::object layer) {
                 py::object linear = mod.attr("Linear"), conv = mod.attr("Convolution2D");
                 // Only Linear and 2-D convolution layers are accepted. Anything else fails the
                 // assertion before estimation.
                 TK_ASSERT(py::isinstance(layer, linear) || py::isinstance(layer, conv),
                           "Only implemented for conv2d and linear");
                 return tk::super(self).attr("__call__")(layer);
             },
             "RankEstimator's ranks of `layer`, a 2-D convolution or a Linear layer.")
        .def_static("solve_for_r(i, o, k, s)",
                    [](double i, double o, double k, double s) { return solve_for_r(i, o, k, s); },
                    R"(The equal rank r of a Tucker block of i inputs, o outputs and a k x k kernel that holds
s parameters (at least 1).)")
        .def_static("find_other_r(i, o, k, s, for_input)",
                    [](double i, double o, double k, double s, py::object for_input) {
                        return find_other_r(i, o, k, s, tk::truth(for_input));
                    },
                    R"(The rank of the other side when one side's rank is capped at its dimension (the input
side with `for_input`), for a budget of s parameters (at least 1).)")
        .def("estimate(self, weights)",
             [](py::object self, py::object weights) -> py::object {
                 // 4-D weights must have a square kernel, whose side becomes k. 2-D weights use k
                 // = 1. Any other number of axes raises ValueError.
                 py::tuple shape = py::tuple(weights.attr("shape"));
                 long k = 1;
                 if (py::len(shape) == 4) {
                     k = py::cast<long>(shape[2]);
                     TK_ASSERT(py::cast<long>(shape[3]) == k, "NotImplemented for non square kernels");
                 } else if (py::len(shape) != 2) {
                     tk::raise(tk::ValueError(), "Invalid weight matrix shape size");
                 }
                 // Axis 0 is taken as the output side and axis 1 as the input side, matching the
                 // (output, input) order of the returned pair.
                 const long in = py::cast<long>(shape[1]), out = py::cast<long>(shape[0]);
                 double size = 1.0;
                 for (py::handle d : shape) size *= py::cast<double>(d);
                 // The budget s is alpha times the product of all axes. Alpha 1 on (64, 64, 3, 3)
                 // gives s = 36864.
                 const double s = py::cast<double>(tk::builtin("float")(self.attr("alpha"))) * size;
                 if (tk::truth(self.attr("for_two_layers")))
                     return py::int_(truncate_at_least_one(s / static_cast<double>(in * k * k + out)));
                 long r = solve_for_r(in, out, k, s);
                 // A rank that its own budget would push past the dimension stops at the dimension.
                 if (r > in && r > out) return py::make_tuple(out, in);
                 // When only the input side is exceeded, it is capped at in and the output rank is
                 // re-solved. For i = 16, o = 256, k = 3 and s = 36864, the root 50 exceeds 16, so
                 // the output rank is (36864 - 256) / (144 + 256) = 91.52, which truncates to 91.
                 // The result is (91, 16).
                 if (r > in) return py::make_tuple(std::min(find_other_r(in, out, k, s, true), out), in);
                 // When only the output side is exceeded, it is capped at out, and the input rank
                 // is re-solved and held at most in.
                 if (r > out) return py::make_tuple(out, std::min(find_other_r(in, out, k, s, false), in));
                 return py::make_tuple(r, r);
             },
             "The ranks that meet the budget: a pair, or one rank for two layers.")
        .finish();
}

void define_evbmf_estimators(py::module_& m, py::object base) {
    py::object evbmf =
        tk::ClassBuilder(m, "EVBMFRank", {base})
            .doc("The ranks EVBMF finds in the layer's weights.")
            .def("__init__(self, rank_ratio_if_EVMBF_fails=0.2, **kwargs)",
                 [](py::object self, py::object ratio, py::kwargs kwargs) {
                     tk::super(self).attr("__init__")(**kwargs);
                     // The attribute keeps the name of the constructor argument. estimate passes
                     // it on to evbmf_rank_estimator as the fallback ratio.
                     self.attr("rank_ratio_if_EVMBF_fails") = ratio;
                 },
                 R"(An EVBMF estimator; where EVBMF fails, ranks are `rank_ratio_if_EVMBF_fails` of the
dimensions. `kwargs` go to RankEstimator.)")
            .def("estimate(self, weights)",
                 [](py::object self, py::object weights) {
                     py::object ranks = mod.attr("evbmf_rank_estimator")(
                         weights, py::arg("rank_ratio_if_EVBMF_fails") = self.attr("rank_ratio_if_EVMBF_fails"));
                     mod.debug(tk::format("Computed EVBMF ranks {}", ranks));
                     return ranks;
                 },
                 "The EVBMF ranks of `weights`.")
            .finish();

    tk::ClassBuilder(m, "MaxEVBMFRank", {evbmf})
        .doc("EVBMF ranks raised to a floor of `max_rank_ratio` of the layer's dimensions.")
        .def("__init__(self, max_rank_ratio, **kwargs)",
             [](py::object self, py::object max_rank_ratio, py::kwargs kwargs) {
                 tk::super(self).attr("__init__")(**kwargs);
                 // The floor is a ScaledRank with default settings. Only its estimate is called,
                 // so its mixing and rank multiple play no part.
                 self.attr("max_rank_estimator") = mod.attr("ScaledRank")(max_rank_ratio);
             },
             "EVBMFRank with the floor `max_rank_ratio`; `kwargs` go to EVBMFRank.")
        .def("estimate(self, weights)",
             [](py::object self, py::object weights) {
                 // These are the EVBMF ranks from EVBMFRank.estimate, taken before any mixing or
                 // multiple, which apply later in __call__.
                 py::object ranks = tk::super(self).attr("estimate")(weights);
                 py::object floor = self.attr("max_rank_estimator").attr("estimate")(weights);
                 py::list out;
                 py::object it_r = py::iter(ranks), it_f = py::iter(floor);
                 // The ranks are paired side by side with the floor's and stop at the shorter
                 // sequence. EVBMF (3, 20) against a floor of (13, 7) gives [13, 20], returned as
                 // a list.
                 while (true) {
                     PyObject* r = PyIter_Next(it_r.ptr());
                     if (!r) break;
                     py::object rank = py::reinterpret_steal<py::object>(r);
                     PyObject* f = PyIter_Next(it_f.ptr());
                     if (!f) break;
                     py::object fl = py::reinterpret_steal<py::object>(f);
                     out.append(tk::less(rank, fl) ? fl : rank);
                 }
                 // PyIter_Next returns NULL both at the end and on an error, so the pending error
                 // is checked here.
                 if (PyErr_Occurred()) throw py::error_already_set();
                 return out;
             },
             "Each EVBMF rank, at least the floor's rank of the same side.")
        .finish();
}

// ---------------------------------------------------------------- operation factory

py::object define_decomposition_operation(py::module_& m) {
    // The class is returned so that make_from_args can be reached and the Decomposer can record it
    // as its operation maker.
    return tk::ClassBuilder(m, "_DecompositionOperation", {tk::lookup(KESTRIX, "LayerOperationFactory")})
        .doc("One decomposition method with its rank estimator; Linear layers always get \"svd\" ranked by "
             "the linear estimator.")
        .def("__init__(self, method, rank_estimator, linear_rank_estimator=None, init_method='random', "
             "remove_pointwise=False, strictly_size_decreasing=True)",
             [](py::object self, py::object method, py::object rank_estimator, py::object linear_rank_estimator,
                py::object init_method, py::object remove_pointwise, py::object strictly_size_decreasing) {
                 // Only the four method names are accepted, and this is checked at construction.
                 TK_ASSERT(tk::equal(method, "cp") || tk::equal(method, "tucker") || tk::equal(method, "svd") ||
                           tk::equal(method, "svd2l"));
                 self.attr("method") = method;
                 self.attr("rank_estimator") = rank_estimator;
                 self.attr("linear_rank_estimator") = linear_rank_estimator;
                 self.attr("init_method") = init_method;
                 self.attr("remove_pointwise") = remove_pointwise;
                 self.attr("strictly_size_decreasing") = strictly_size_decreasing;
             },
             "A factory of `method` operations ('cp', 'tucker', 'svd' or 'svd2l') ranked by `rank_estimator`.")
        .def("_make_layer_op(self, layer)",
             [](py::object self, py::object layer) {
                 py::dict params;
                 py::object name, rank;
                 // A Linear layer always becomes "svd", ranked by the linear estimator, which must
                 // be set. It gets neither init_method nor remove_pointwise.
                 if (py::isinstance(layer, mod.attr("Linear"))) {
                     TK_ASSERT(!self.attr("linear_rank_estimator").is_none());
                     rank = self.attr("linear_rank_estimator")(layer);
                     name = py::str("svd");
                 } else {
                     rank = self.attr("rank_estimator")(layer);
                     name = self.attr("method");
                     // "svd2l" carries no init_method. Only "tucker" carries remove_pointwise.
                     if (!tk::equal(name, "svd2l")) params["init_method"] = self.attr("init_method");
                     if (tk::equal(name, "tucker")) params["remove_pointwise"] = self.attr("remove_pointwise");
                 }
                 // The rank is capped with the name actually chosen, so a Linear layer is capped
                 // by the "svd" rule even under a "tucker" factory.
                 params["rank"] = cap_to_dimensions(rank, layer, name);
                 params["strictly_size_decreasing"] = self.attr("strictly_size_decreasing");
                 // The result is the operation's name and its parameters. Every operation carries
                 // strictly_size_decreasing.
                 return py::make_tuple(name, params);
             })
        .def_static("make_from_args(layer, method, ranks, init_method='random', remove_pointwise=False, "
                    "strictly_size_decreasing=True)",
                    [](py::object layer, py::object method, py::object ranks, py::object init_method,
                       py::object remove_pointwise, py::object strictly_size_decreasing) {
                        py::object estimator;
                        // An explicit pair is wrapped as an estimator that answers it for any
                        // layer, unchanged until the cap.
                        if (is_list_or_tuple(ranks))
                            estimator = tk::function("estimator(layer)", [ranks](py::object) { return ranks; });
                        else
                            estimator = mod.attr("RankEstimator").attr("factory")(ranks);
                        // The same estimator serves both convolutions and Linear layers, so a
                        // Linear layer is given the same ranks under "svd".
                        return mod.attr("_DecompositionOperation")(method, estimator, estimator, init_method,
                                                                   remove_pointwise, strictly_size_decreasing)
                            .attr("make_layer_op")(layer);
                    },
                    R"(The operation of `method` on `layer` at `ranks` (a rank pair, or what
RankEstimator.factory accepts).)")
        .finish();
}

// ---------------------------------------------------------------- direct decomposition

void log_op(py::object operations) {
    // This local module handle shadows the file-level one, for the lookups in this function.
    tk::Module mod(MODULE);
    py::object applicator = mod.attr("Decomposer");
    // get_op_params is read from the Decomposer class itself rather than from an instance, once
    // for methods and once for ranks.
    mod.debug(tk::format("Methods {}", applicator.attr("get_op_params")(operations, "name")));
    mod.debug(tk::format("Ranks {}", applicator.attr("get_op_params")(operations, "rank")));
}

py::object decompose(py::object kestrix, py::object model, py::object methods, py::object ranks,
                     py::object init_methods, py::object remove_pointwise, py::object layers, py::object gatherum,
                     py::object retune, py::object verbose, py::object operator_maker_cls) {
    py::object executor = tk::lookup(KESTRIX, "KestrixExecutor")(kestrix);
    // When a gatherum is given, its selection replaces the layers argument.
    if (!gatherum.is_none()) layers = gatherum.attr("get_from_model")(model);
    const size_t n = py::len(layers);
    auto replicate = [n](py::object value) {
        py::list out;
        for (size_t i = 0; i < n; ++i) out.append(value);
        return out;
    };
    // A single init-method string is repeated once per layer.
    if (PyUnicode_Check(init_methods.ptr())) init_methods = replicate(init_methods);
    // Only an exact bool is repeated; a subclass of bool is not. methods and ranks are never
    // repeated and must already hold one entry per layer.
    if (Py_IS_TYPE(remove_pointwise.ptr(), &PyBool_Type)) remove_pointwise = replicate(remove_pointwise);
    if (py::len(methods) != n || py::len(ranks) != n || py::len(init_methods) != n || py::len(remove_pointwise) != n)
        tk::raise(tk::RuntimeError(), "Lists of layers, ranks, methods and init_methods should be of equal length");
    py::list l = tk::copy_list(layers), me = tk::copy_list(methods), ra = tk::copy_list(ranks),
             in = tk::copy_list(init_methods), rp = tk::copy_list(remove_pointwise), operations;
    for (size_t i = 0; i < n; ++i) {
        // A layer whose method is None gets a NoneOperation, so every position still holds an
        // operation for the executor.
        if (me[i].is_none())
            operations.append(tk::lookup(BASE, "NoneOperation")().attr("make_layer_op")(l[i]));
        else
            operations.append(operator_maker_cls.attr("make_from_args")(l[i], me[i], ra[i], in[i], rp[i]));
    }
    // Logging goes through the module's registered log_op.
    if (tk::truth(verbose)) mod.attr("log_op")(operations);
    return executor.attr("execute")(model, operations, retune);
}

// ---------------------------------------------------------------- decomposer

// The decomposer's selection: its layer getter's, tied layers left out.
py::object untied(py::object self) { return mod.attr("UntiedGetter")(self.attr("layer_getter")); }

void define_decomposer(py::module_& m, py::object operation_cls) {
    // The operation class is stored as a class attribute and passed to decompose by
    // lazy_decompose.
    tk::ClassBuilder(m, "Decomposer", {tk::lookup(BASE, "ABKestrixApplicator")})
        .doc("Decomposes by position: layers before pivot a stay, layers in [a, b) are Tucker-decomposed "
          "(\"svd2l\" with before_b='svd'), layers from b on are CP-decomposed; Linear layers get SVD.")
        .attr("_lazy_decompose_operator_maker_cls", operation_cls)
        .def("__init__(self, kestrix, a=0.1, b=0.5, cp_rank_estimator=8, tucker_rank_estimator='evbmf', "
             "init_method='random', linear_rank_estimator=None, rank_multiple=1, mixing='min', "
             "remove_pointwise=False, before_b='tucker', strictly_size_decreasing=True, **kwargs)",
             [](py::object self, py::object kestrix, py::object a, py::object b, py::object cp_rank_estimator,
                py::object tucker_rank_estimator, py::object init_method, py::object linear_rank_estimator,
                py::object rank_multiple, py::object mixing, py::object remove_pointwise, py::object before_b,
                py::object strictly_size_decreasing, py::kwargs kwargs) {
                 // The base applicator keeps the operator table and the pivots a and b. Keyword
                 // arguments such as layer_getter, retune and dryrun go to it.
                 tk::super(self).attr("__init__")(kestrix, a, b, **kwargs);
                 TK_ASSERT(tk::equal(before_b, "tucker") || tk::equal(before_b, "svd"));
                 self.attr("before_b") = before_b;
                 self.attr("init_method") = init_method;
                 self.attr("strictly_size_decreasing") = strictly_size_decreasing;
                 self.attr("remove_pointwise") = remove_pointwise;
                 py::object factory = mod.attr("RankEstimator").attr("factory");
                 auto mixed = [&](py::object spec) {
                     return factory(spec, py::arg("mixing") = mixing, py::arg("rank_multiple") = rank_multiple);
                 };
                 // CP and Linear estimators get both mixing and rank_multiple. The default CP spec
                 // of 8 becomes FixedRank(8), which answers (8, 8).
                 self.attr("cp_rank_estimator") = mixed(cp_rank_estimator);
                 // The Tucker estimator gets no mixing, so it keeps a rank pair. Its default,
                 // 'evbmf', becomes EVBMFRank.
                 self.attr("tucker_rank_estimator") =
                     factory(tucker_rank_estimator, py::arg("rank_multiple") = rank_multiple);
                 // A tuple gives separate estimators for the middle bin (low) and the CP bin
                 // (high).
                 if (PyTuple_Check(linear_rank_estimator.ptr())) {
                     self.attr("linear_rank_estimator_low") = mixed(linear_rank_estimator[py::int_(0)]);
                     self.attr("linear_rank_estimator_high") = mixed(linear_rank_estimator[py::int_(1)]);
                 } else if (linear_rank_estimator.is_none()) {
                     // With no Linear estimator, any Linear layer that reaches either decomposing
                     // bin fails the assertion in _make_layer_op.
                     self.attr("linear_rank_estimator_low") = py::none();
                     self.attr("linear_rank_estimator_high") = py::none();
                 } else {
                     // One estimator object serves both bins.
                     py::object one = mixed(linear_rank_estimator);
                     self.attr("linear_rank_estimator_low") = one;
                     self.attr("linear_rank_estimator_high") = one;
                 }
             },
             R"(A decomposer over the pivots a and b (fractions of the layers, or positions with the
applicator's absolute pivots).

Parameters
----------
kestrix : the operator table
a, b : the pivots; layers in [a, b) get `before_b`, layers from b on get CP
cp_rank_estimator, tucker_rank_estimator : what RankEstimator.factory accepts
init_method : the factors' initialization
linear_rank_estimator : the Linear layers' estimator, or a (low, high) pair for the two bins
rank_multiple : ranks are kept multiples of it
mixing : how a rank pair becomes one rank for CP and Linear layers
remove_pointwise : drop a Tucker block's pointwise layers where they are identities
before_b : 'tucker', or 'svd' for two-layer SVD blocks
strictly_size_decreasing : refuse a decomposition that does not shrink the layer
kwargs : the applicator's (layer_getter, retune, dryrun ...))")
        .def("build_generator(self)",
             [](py::object self) {
                 // Operation factories are rebuilt on every call from the current fields.
                 py::object op_cls = mod.attr("_DecompositionOperation");
                 // Linear layers from pivot b on are ranked by the high estimator. CP takes no
                 // remove_pointwise setting.
                 py::object cp = op_cls("cp", self.attr("cp_rank_estimator"),
                                        py::arg("linear_rank_estimator") = self.attr("linear_rank_estimator_high"),
                                        py::arg("init_method") = self.attr("init_method"),
                                        py::arg("strictly_size_decreasing") = self.attr("strictly_size_decreasing"));
                 // before_b can only be 'tucker' or 'svd', so 'svd' maps to the two-layer operator
                 // "svd2l".
                 const char* middle_name = tk::equal(self.attr("before_b"), "tucker") ? "tucker" : "svd2l";
                 // Linear layers in [a, b) are ranked by the low estimator.
                 py::object middle =
                     op_cls(middle_name, self.attr("tucker_rank_estimator"),
                            py::arg("linear_rank_estimator") = self.attr("linear_rank_estimator_low"),
                            py::arg("init_method") = self.attr("init_method"),
                            py::arg("strictly_size_decreasing") = self.attr("strictly_size_decreasing"),
                            py::arg("remove_pointwise") = self.attr("remove_pointwise"));
                 // The three operations go to the bins in order: before a, in [a, b), and from b
                 // on. The layers come from the untied selection.
                 return tk::lookup(BASE, "KestrixPolicyPivotsGenerator")(
                     untied(self), py::make_tuple(self.attr("a"), self.attr("b")),
                     py::make_tuple(tk::lookup(BASE, "NoneOperation")(), middle, cp),
                     py::arg("absolute_pivots") = self.attr("absolute_ab"));
             },
             "The pivot generator over the layers of `get_layers`: no operation before a, `before_b` blocks "
             "in [a, b), CP from b on.")
        .def("get_layers(self, model)",
             [](py::object self, py::object model) { return untied(self).attr("get_from_model")(model); },
             "The layers of `layer_getter`, less those that hold a weight another layer holds too (tied "
             "weights): each decomposed on its own would store the shared weight once more, and the model "
             "would grow.")
        .def("_log_operations(self, operations)",
             [](py::object, py::object operations) { mod.attr("log_op")(operations); })
        .def("get_ranks(self, operations)",
             [](py::object self, py::object operations) { return self.attr("get_op_params")(operations, "rank"); },
             "The rank of each operation.")
        .def("decompose(self, model, verbose=False)",
             [](py::object self, py::object model, py::object verbose) { return self.attr("apply")(model, verbose); },
             "Decomposes `model` as the pivots and estimators say; returns the applicator's result.")
        .def("lazy_decompose(self, model, methods=None, ranks=None, init_methods=None, remove_pointwise=None, "
             "gatherum=None, retune=None, verbose=False)",
             [](py::object self, py::object model, py::object methods, py::object ranks, py::object init_methods,
                py::object remove_pointwise, py::object gatherum, py::object retune, py::object verbose) {
                 // The generator is built only to supply defaults for the lists that are not
                 // given.
                 py::object generator = self.attr("build_generator")();
                 py::object layers = gatherum.is_none() ? self.attr("get_layers")(model)
                                                        : gatherum.attr("get_from_model")(model);
                 // The operations are generated even when every list is given. They then serve
                 // only as the source of defaults.
                 py::object operations = generator.attr("generate_operations")(layers);
                 if (methods.is_none()) methods = self.attr("get_methods_names")(operations);
                 if (ranks.is_none()) ranks = self.attr("get_ranks")(operations);
                 // The decomposer's single init method and remove_pointwise value are expanded per
                 // layer inside decompose.
                 if (init_methods.is_none()) init_methods = self.attr("init_method");
                 if (remove_pointwise.is_none()) remove_pointwise = self.attr("remove_pointwise");
                 if (retune.is_none()) retune = self.attr("retune");
                 // The chosen layers are passed directly and gatherum is not passed, so decompose
                 // makes no second selection.
                 return mod.attr("decompose")(
                     self.attr("kestrix"), model, methods, ranks, py::arg("init_methods") = init_methods,
                     py::arg("remove_pointwise") = remove_pointwise, py::arg("layers") = layers,
                     py::arg("retune") = retune, py::arg("verbose") = verbose,
                     py::arg("operator_maker_cls") = self.attr("_lazy_decompose_operator_maker_cls"));
             },
             R"(Decomposes `model` with per-layer lists; what is not given comes from the decomposer's own
operations on its layers (or on those of `gatherum`).)")
        .finish();
}

// ---------------------------------------------------------------- two-layer SVD operator

// The "svd2l" operator of the decomposer's before_b="svd": the truncated SVD of a convolution's
// weights seen as an (out, in * kernel) matrix, as two layers: the kernel from `in` to r, then a
// pointwise layer from r to `out`. One rank: the smaller of the pair.
py::object svd2l_rank(py::object r1, py::object r2) { return py_min(r1, r2); }

// The estimated size is r * in*kernel + out * r, and bias is not counted. Weights (64, 32, 3, 3)
// with ranks (16, 20) give r = 16 and 16 * 288 + 64 * 16 = 5632, against 64 * 288 = 18432 for the
// layer.
py::object svd2l_estimate(py::object, py::object layer, py::object r1, py::object r2) {
    py::object shape = layer.attr("weights").attr("shape");
    py::object per_output = tk::call("numpy", "prod", shape[py::slice(1, py::len(shape), 1)]);
    py::object r = svd2l_rank(r1, r2);
    py::object out = shape[py::int_(0)];
    return tk::builtin("int")(r * per_output + out * r);
}

// Grouped and transposed convolutions: their weights are no (out, in * kernel) matrix.
bool svd2l_refuses(py::handle layer) {
    // Only a layer with groups equal to 1 that is not transposed is factored. Any other layer gets
    // None from the transform and cost hooks.
    return !tk::equal(layer.attr("groups"), py::int_(1)) ||
           py::isinstance(layer, tk::lookup("tarvelo.framework.tessel", "BaseTransposedConvolution"));
}

py::object svd2l_transform(py::object self, py::object layer, py::object r1, py::object r2) {
    // Returning None here, for a grouped or transposed layer, is the only refusal the transform
    // makes.
    if (svd2l_refuses(layer)) return py::none();
    py::object np = tk::import("numpy");
    py::object weights = layer.attr("weights");
    py::tuple shape = py::tuple(weights.attr("shape"));
    py::object out = shape[0], in = shape[1];
    py::object r = svd2l_rank(r1, r2);
    py::object first_w, second_w;
    // The kernel shape is every axis after the first two.
    py::tuple kernel_shape = py::tuple(shape[py::slice(2, py::len(shape), 1)]);
    py::list first_shape, second_shape;
    // The first layer's weights have shape (r, in, *kernel), and the second's have shape (out, r,
    // 1, ...). For (64, 32, 3, 3) with r = 16, these are (16, 32, 3, 3) and (64, 16, 1, 1).
    first_shape.append(r);
    first_shape.append(in);
    second_shape.append(out);
    second_shape.append(r);
    for (py::handle k : kernel_shape) {
        first_shape.append(k);
        second_shape.append(1);
    }
    // A dry run skips the SVD and builds float32 zero weights of the right shapes.
    if (tk::truth(self.attr("dryrun"))) {
        first_w = np.attr("zeros")(py::tuple(first_shape), py::arg("dtype") = "float32");
        second_w = np.attr("zeros")(py::tuple(second_shape), py::arg("dtype") = "float32");
    } else {
        // Each output channel becomes one row of length in * kernel. For example, (64, 32, 3, 3)
        // becomes (64, 288).
        py::object matrix = weights.attr("reshape")(out, -1);
        // The reduced SVD returns u of shape (out, K), s of shape (K,) and vt of shape (K, in *
        // kernel), where K = min(out, in * kernel).
        auto usv = tk::unpack(np.attr("linalg").attr("svd")(matrix, py::arg("full_matrices") = false), 3);
        py::object cut = py::slice(py::none(), r, py::none());
        py::object all = py::slice(py::none(), py::none(), py::none());
        // The first r columns of u, r singular values and r rows of vt are kept.
        py::object u = usv[0][py::make_tuple(all, cut)], s = usv[1][cut], vt = usv[2][cut];
        // Each kept row of vt is one filter of the first layer. The reshape works because in *
        // kernel is the row length.
        first_w = vt.attr("reshape")(py::tuple(first_shape));
        // Each column of u is scaled by its singular value, so applying the second layer after the
        // first reproduces the rank-r truncation of the matrix.
        second_w = (u * s).attr("reshape")(py::tuple(second_shape));
    }
    py::object cls = py::type::of(layer);
    // The layer's own class builds both new layers from keyword arguments alone.
    auto build = [&cls](py::dict kwargs) {
        PyObject* built = PyObject_Call(cls.attr("build").ptr(), py::tuple().ptr(), kwargs.ptr());
        if (!built) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(built);
    };
    py::dict first_kw, second_kw;
    first_kw["in_channels"] = in;
    first_kw["out_channels"] = r;
    // The kernel, stride, padding and dilation stay in the first layer, so the output size is
    // unchanged. The pointwise second layer keeps the default settings.
    for (const char* key : {"kernel_size", "stride", "padding", "dilation"}) first_kw[key] = layer.attr(key);
    first_kw["use_bias"] = false;
    second_kw["in_channels"] = r;
    second_kw["out_channels"] = out;
    second_kw["kernel_size"] = 1;
    second_kw["use_bias"] = layer.attr("use_bias");
    py::object first = build(first_kw), second = build(second_kw);
    first.attr("weights") = first_w;
    second.attr("weights") = second_w;
    // The bias moves to the second layer, which adds it after the recombination, as the original
    // layer did.
    if (tk::truth(layer.attr("use_bias"))) second.attr("bias") = layer.attr("bias");
    py::list layers;
    layers.append(first);
    layers.append(second);
    return layers;
}

// numpy's SVD of the (out, in * kernel) matrix in the weights' own precision: LAPACK's, whatever its size.
py::object svd2l_cost(py::object, py::object layer, py::object r1, py::object r2) {
    if (svd2l_refuses(layer)) return py::none();
    py::tuple shape = py::tuple(layer.attr("weights").attr("shape"));
    // The matrix has out rows and in * kernel columns. For (64, 32, 3, 3), that is 64 by 288.
    long long out = py::cast<long long>(shape[0]), per_output = 1;
    for (size_t i = 1; i < py::len(shape); ++i) per_output *= py::cast<long long>(shape[i]);
    // The cost is asked for the full factorization at min(out, in * kernel) with float32=False.
    // Only item 1 of the answer is returned, under the name "svd2l".
    py::object cost = mod.attr("svd_cost")(
        out, per_output, std::min(out, per_output), py::arg("float32") = false);
    return py::make_tuple(py::str("svd2l"), cost[py::int_(1)]);
}

// One rank, at most the matrix's smaller side (the kernel side may exceed `in` by far).
py::object svd2l_modify_rank(py::object self, py::object layer) {
    py::object rank = self.attr("rank");
    // A pair becomes its smaller rank. (40, 100) gives 40.
    py::object r = is_list_or_tuple(rank) ? py_min(rank[py::int_(0)], rank[py::int_(1)]) : rank;
    py::object shape = layer.attr("weights").attr("shape");
    py::object per_output = tk::call("numpy", "prod", shape[py::slice(1, py::len(shape), 1)]);
    // The rank is bounded by the matrix's smaller side. On (64, 32, 3, 3), that is min(64, 288) =
    // 64, so a rank of 500 becomes 64. The result is the equal pair (r, r).
    py::object bound = tk::builtin("int")(py_min(shape[py::int_(0)], per_output));
    r = py_min(r, bound);
    return py::make_tuple(r, r);
}

// The class keeps RankBasedPrimitive's machinery and supplies its hooks for the rank, the size
// estimate, the transform and the cost.
py::object define_svd2l(py::module_& m) {
    py::object rank_based = tk::lookup("tarvelo.core.kestrix.primitives._primitives", "RankBasedPrimitive");
    return tk::ClassBuilder(m, "SVDTwoLayers", {rank_based})
        .doc("Truncated SVD of a convolution as two layers: its kernel from in to r, then pointwise r to out.")
        .attr("NAME", py::str("svd2l"))
        .def("_modify_rank(self, layer)", &svd2l_modify_rank)
        .def("_estimate_size(self, layer, rank1, rank2)", &svd2l_estimate)
        .def("_rank_transform_layer(self, layer, rank1, rank2)", &svd2l_transform)
        .def("_factorization_cost(self, layer, rank1, rank2)", &svd2l_cost)
        .finish();
}

}  // namespace

PYBIND11_MODULE(fission, m) {
    tk::init_logger(m);
    py::object base = tk::import(BASE);
    // Every name in the base module's __all__ is re-exported from this module.
    for (py::handle name : base.attr("__all__")) m.attr(name) = base.attr(name);
    // The estimator base is defined before its subclasses, which receive it as their base class.
    py::object estimator = define_rank_estimator(m);
    define_simple_estimators(m, estimator);
    define_alpha_size_rank(m, estimator);
    define_evbmf_estimators(m, estimator);
    // The operation class exists before the Decomposer, which records it as a class attribute and
    // names it as decompose's default below.
    py::object operation_cls = define_decomposition_operation(m);
    define_decomposer(m, operation_cls);
    tk::def_function(m, "decompose(kestrix, model, methods, ranks, init_methods='random', remove_pointwise=False, "
                     "layers=None, gatherum=None, retune=None, verbose=False, "
                     "operator_maker_cls=_DecompositionOperation)",
                     &decompose,
                     R"(Decomposes the given layers of `model`, one method and rank per layer.

Parameters
----------
kestrix : the operator table
model : the wrapped model
methods : per layer 'cp', 'tucker', 'svd', 'svd2l', or None to keep the layer
ranks : per layer a rank pair or what RankEstimator.factory accepts
init_methods, remove_pointwise : one value for all layers, or one per layer
layers : the layers; or `gatherum`, a getter that selects them
retune : the fine-tuning policy between operations
verbose : log methods and ranks
operator_maker_cls : the operation factory (its make_from_args)

Raises RuntimeError when the per-layer lists differ in length.)");
    // decompose and Decomposer._log_operations reach this function through the module, so it must
    // be registered for their logging to work.
    tk::def_function(m, "log_op(operations)", [](py::object operations) { log_op(operations); },
                     "Logs the methods and ranks of `operations` at debug level.");
    // The decomposer's before_b="svd" makes "svd2l" operations: the operator comes with it.
    m.attr("SVDTwoLayers") = tk::lookup("tarvelo.core.kestrix.primitives.base", "register")(define_svd2l(m));
}
