// The operator primitives: the catalogue of operators filed in the registry when the module loads.
#include "common.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.kestrix.primitives.base", {"Primitive", "PrimitiveModelSideEffect", "get_layer_size", "register"}},
    {"tarvelo.core.seeding", {"derive_seed", "generator", "python_generator"}},
    {"tarvelo.core.tools", {"get_layer_size", "int_to_tuple"}},
    {"tarvelo.framework.tessel", {"BaseConvolution", "BaseTransposedConvolution", "BaseWeightsBiasLayer", "Linear"}},
    {"tarvelo.texceptions", {"NotSupportedError"}},
};

namespace prim {

// Callers test this before building a debug message, so formatting is skipped when debug output is
// off. A logger without `isEnabledFor` counts as enabled, so its messages are still built.
bool debug_enabled() {
    py::object logger = module().logger();
    if (!py::hasattr(logger, "isEnabledFor")) return true;
    return tk::truth(logger.attr("isEnabledFor")(tk::lookup("logging", "DEBUG")));
}

// Copies each value into a Python int, keeping the order, so the result can be passed to numpy as
// an axis tuple.
py::tuple int_tuple(const std::vector<long long>& values) {
    py::tuple out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = py::int_(values[i]);
    return out;
}

// Holds start, start+1, …, stop-1, and is empty when stop <= start. For example, (2, 4) gives (2,
// 3), the spatial axes of a 4-D convolution weight.
py::tuple range_tuple(long long start, long long stop) {
    std::vector<long long> values;
    for (long long i = start; i < stop; ++i) values.push_back(i);
    return int_tuple(values);
}

// A transpose permutation that swaps the first two axes and keeps the rest. For example, ndim 4
// gives (1, 0, 2, 3), which moves a transposed convolution's channel axes into output-first order
// and back again.
py::tuple swap_channel_axes(long long ndim) {
    std::vector<long long> axes = {1, 0};
    for (long long i = 2; i < ndim; ++i) axes.push_back(i);
    return int_tuple(axes);
}

py::object zeros32(py::tuple shape) {
    return np().attr("zeros")(py::arg("shape") = shape, py::arg("dtype") = np().attr("float32"));
}

long long ndim_of(py::handle array) { return array.attr("ndim").cast<long long>(); }

py::object shape_at(py::handle array, long long axis) { return array.attr("shape")[py::int_(axis)]; }

// Only a BaseConvolution can be grouped. Any `groups` value that is not equal to 1 counts, and
// layers of other kinds are never grouped.
bool is_grouped(py::handle layer) {
    if (!isinst(layer, "BaseConvolution")) return false;
    return !tk::equal(layer.attr("groups"), py::int_(1));
}

}  // namespace prim

PYBIND11_MODULE(_primitives, m) {
    using namespace prim;
    m.doc() = "The operator primitives: decompositions, slicing, scaling and channel pruning.";
    tk::init_logger(m);
    m.attr("np") = tk::import("numpy");
    m.attr("random") = tk::import("random");
    const char* base = "tarvelo.core.kestrix.primitives.base";
    py::object primitive = tk::lookup(base, "Primitive");
    py::object side_effect = tk::lookup(base, "PrimitiveModelSideEffect");
    py::object register_ = tk::lookup(base, "register");
    m.attr("Primitive") = primitive;
    m.attr("PrimitiveModelSideEffect") = side_effect;
    m.attr("register") = register_;
    define_factorizations(m);

    // Catalogue order is the registry's order: each registered class is filed as soon as it exists,
    // and the module keeps what `register` returned under the class name.
    auto registered = [&](py::object cls) {
        // The module attribute holds whatever `register` returned rather than the class passed to
        // it, so the module's name refers to the registered object.
        py::object kept = register_(cls);
        m.attr(cls.attr("__name__")) = kept;
        return kept;
    };
    registered(define_identity(m, primitive));
    py::object rank_based = define_rank_based(m, primitive);
    registered(define_tucker(m, rank_based));
    registered(define_cp(m, rank_based));
    registered(define_svd(m, rank_based));
    registered(define_slicing(m, rank_based));
    registered(define_abscale(m, primitive));
    // The channel-pruning base is defined but not filed in the registry; only its concrete
    // subclasses below are registered.
    py::object channel_pruning = define_channel_pruning(m, primitive);
    define_side_effect(m, side_effect);
    // The ratio-based base is not registered either; it serves as the parent of the slice, random
    // and norm pruners.
    py::object ratio_based = define_ratio_pruning(m, channel_pruning);
    // The class's first, misspelt name stays importable (and loads old pickles).
    m.attr("RatioBasedChannelPrunning") = ratio_based;
    registered(define_slice_pruning(m, ratio_based));
    // The norm-based base is not registered: its `N` is left unimplemented until the L1 and L2
    // subclasses set it.
    py::object ln = define_ln_pruning(m, ratio_based);
    registered(define_random_pruning(m, ratio_based));
    registered(define_l1_pruning(m, ln));
    registered(define_l2_pruning(m, ln));
}
