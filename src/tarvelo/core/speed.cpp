// What makes a rewritten model fast where it runs: the vector width that channel counts and ranks
// are rounded to, the runtime its latency is judged in, and the judgement itself.
//
// A CPU computes a convolution in blocks of as many channels as one vector register holds: a count
// off that multiple is padded (a 33-channel layer costs nearly what 48 would) or, in some runtimes,
// falls back to an unblocked layout that is slower still.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.tools", {"cast_tuple"}},
    {"tarvelo.core.transmutation.fission", {"RankEstimator"}},
};

namespace {

// fp32 lanes of the widest vector unit of the machine this process runs on.
int detected_vector_width() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return 16;
    if (__builtin_cpu_supports("avx2") || __builtin_cpu_supports("avx")) return 8;
    return 4;  // SSE2, the x86-64 baseline
#elif defined(__aarch64__) || defined(__ARM_NEON)
    return 4;  // NEON: 128-bit registers
#else
    return 1;
#endif
}

// The configured width (top-level key "vector_width", for a model that will run on another machine),
// else the detected one. A configuration without the key is fine: the key is optional.
int vector_width_of(py::object config) {
    py::object value = py::none();
    if (!config.is_none() && py::hasattr(config, "get")) value = config.attr("get")("vector_width", py::none());
    if (value.is_none()) return detected_vector_width();
    bool integral = py::isinstance(value, tk::lookup("numbers", "Integral")) && !PyBool_Check(value.ptr());
    if (!integral || py::cast<long>(value) < 1)
        tk::raise(tk::ValueError(),
                  tk::format("'vector_width' must be a positive integer (fp32 lanes of the target CPU) or None to "
                             "detect it, got {!r}",
                             value));
    return py::cast<int>(value);
}

// The runtime a run's model is deployed to: onnxruntime when it is exported to onnx, else the
// framework's own ("native").
std::string latency_runtime(py::object config) {
    py::object exp = py::none();
    if (!config.is_none() && py::hasattr(config, "get")) exp = config.attr("get")("export", py::none());
    py::object formats = (exp.is_none() || !py::hasattr(exp, "get")) ? py::object(py::none())
                                                                      : exp.attr("get")("format", py::none());
    for (py::handle f : tk::lookup("tarvelo.core.tools", "cast_tuple")(formats))
        if (tk::equal(f, "onnx")) return "onnxruntime";
    return "native";
}

// Counts a CPU runs well: multiples of the vector width, and below it the powers of two (a few
// channels fill part of a register; a count just past a multiple costs a whole extra block, and in
// some runtimes an unblocked layout). The grid value closest to `target` (ties upward, at least 1)
// and not above `limit`; `limit` itself also counts, as a layer may keep its own count.
long nearest_on_grid(double target, long width, long limit) {
    long best = 1;
    auto consider = [&](long value) {
        if (value < 1 || value > limit) return;
        double d = std::abs(double(value) - target), d_best = std::abs(double(best) - target);
        if (d < d_best || (d == d_best && value > best)) best = value;
    };
    for (long p = 1; p < width; p *= 2) consider(p);
    long below = std::max(width, static_cast<long>(std::floor(target / double(width))) * width);
    consider(below);
    consider(below + width);
    consider(limit);
    return best;
}

// The channel count kept from `count` after removing `ratio` of it, on the grid.
long kept_channels(long count, double ratio, long width) {
    if (count < 1 || width < 1 || ratio < 0.0 || ratio > 1.0)
        tk::raise(tk::ValueError(), tk::format("need a count and a width of at least 1 and a ratio in [0, 1], got "
                                               "count={}, ratio={}, width={}",
                                               count, ratio, width));
    return nearest_on_grid(double(count) * (1.0 - ratio), width, count);
}

// A rank, or each rank of a pair or list, moved to the grid.
py::object ranks_on_grid(py::object ranks, long width) {
    auto one = [&](py::handle r) -> py::object {
        long value = py::cast<long>(tk::stdlib("operator", "index")(r));
        return py::int_(nearest_on_grid(double(value), width, std::numeric_limits<long>::max()));
    };
    if (PyTuple_Check(ranks.ptr()) || PyList_Check(ranks.ptr())) {
        py::list out;
        for (py::handle r : ranks) out.append(one(r));
        return PyTuple_Check(ranks.ptr()) ? py::object(py::tuple(out)) : py::object(out);
    }
    return one(ranks);
}

// A rank of about `target` on the grid, not above `limit` (None: unbounded).
long rank_on_grid(double target, long width, py::object limit) {
    if (width < 1) tk::raise(tk::ValueError(), tk::format("the vector width must be at least 1, got {}", width));
    long bound = limit.is_none() ? std::numeric_limits<long>::max() : py::cast<long>(tk::builtin("int")(limit));
    return nearest_on_grid(target, width, std::max(bound, 1L));
}

void define_vector_grid_rank(py::module_& m) {
    tk::ClassBuilder(m, "VectorGridRank", {tk::lookup("tarvelo.core.transmutation.fission", "RankEstimator")})
        .doc("A rank estimator whose ranks are those of `inner` moved to the vector-width grid (multiples of "
             "`width`, powers of two below it): ranks of 14 or 20 are padded by the CPU anyway, ranks of 4 "
             "or 8 fill part of a register and stay small.")
        .def("__init__(self, inner, width)",
             [](py::object self, py::object inner, long width) {
                 if (width < 1)
                     tk::raise(tk::ValueError(), tk::format("the vector width must be at least 1, got {}", width));
                 tk::super(self).attr("__init__")();
                 self.attr("inner") = inner;
                 self.attr("width") = width;
             })
        .def("__call__(self, layer)",
             [](py::object self, py::object layer) {
                 py::object ranks = ranks_on_grid(self.attr("inner")(layer), py::cast<long>(self.attr("width")));
                 // A pointwise layer's Tucker block is a product of three matrices whose rank is at most
                 // the smaller of the pair: the larger rank and the pointwise core only add MACs. Equal
                 // ranks let the block drop its core (a plan sets "remove_pointwise") and become a
                 // two-layer factorization at the smaller rank, which approximates the layer at least
                 // as well.
                 bool pair = (PyTuple_Check(ranks.ptr()) || PyList_Check(ranks.ptr())) && py::len(ranks) == 2;
                 if (pair && py::hasattr(layer, "is_fully_pointwise") &&
                     tk::truth(layer.attr("is_fully_pointwise")())) {
                     py::object smaller = tk::builtin("min")(ranks);
                     return py::object(py::make_tuple(smaller, smaller));
                 }
                 return ranks;
             },
             "The inner estimator's ranks on the grid; both the smaller one for a fully pointwise layer.")
        .def("estimate(self, weights)",
             [](py::object self, py::object weights) { return self.attr("inner").attr("estimate")(weights); })
        .finish();
}

double number(py::handle pair, int i) { return py::cast<double>(tk::builtin("float")(pair[py::int_(i)])); }

// Faster only when the medians differ by more than both spreads together: a difference inside the
// noise of the measurement is no speed-up.
bool clearly_faster(py::object candidate, py::object reference) {
    double gain = number(reference, 0) - number(candidate, 0);
    return gain > number(candidate, 1) + number(reference, 1);
}

}  // namespace

PYBIND11_MODULE(speed, m) {
    m.doc() = "Vector width, deployment runtime and the latency judgement of rewritten models.";
    tk::def_function(m, "detected_vector_width()", &detected_vector_width,
                     "fp32 lanes of this machine's widest vector unit (16 with AVX-512, 8 with AVX, 4 with "
                     "SSE or NEON).");
    tk::def_function(m, "vector_width_of(config)", &vector_width_of,
                     "The configuration's 'vector_width' when set, else the detected vector width.");
    tk::def_function(m, "latency_runtime(config)", &latency_runtime,
                     "'onnxruntime' when the configuration exports onnx, else 'native'.");
    tk::def_function(m, "kept_channels(count, ratio, width)", &kept_channels,
                     "The channel count on the vector-width grid closest to count * (1 - ratio).");
    tk::def_function(m, "ranks_on_grid(ranks, width)", &ranks_on_grid,
                     "A rank (or each of a pair or list) moved to the closest count on the vector-width grid.");
    tk::def_function(m, "rank_on_grid(target, width, limit=None)", &rank_on_grid,
                     "The count on the vector-width grid closest to `target`, not above `limit` (None: no bound).");
    define_vector_grid_rank(m);
    tk::def_function(m, "clearly_faster(candidate, reference)", &clearly_faster,
                     "Whether a (median, spread) latency is below another by more than both spreads.");
}
