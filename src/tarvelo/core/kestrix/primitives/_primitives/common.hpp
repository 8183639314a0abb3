// Shared helpers of the operator primitives (one extension module built from several files).
#pragma once

#include <string>
#include <vector>

#include "toolkit/toolkit.hpp"

namespace prim {

constexpr const char* MODULE = "tarvelo.core.kestrix.primitives._primitives";

// Module attributes are read at call time, so tests (and callers) may patch them.
inline py::object mod_attr(const char* name) { return tk::lookup(MODULE, name); }
inline tk::Module module() { return tk::Module(MODULE); }
inline py::object np() { return tk::import("numpy"); }

inline bool isinst(py::handle obj, const char* cls_name) { return py::isinstance(obj, mod_attr(cls_name)); }
inline bool is_transposed(py::handle layer) { return isinst(layer, "BaseTransposedConvolution"); }
inline bool is_py_int(py::handle obj) { return PyLong_Check(obj.ptr()); }

// Formatting a layer's repr reads its weights; skip it when nobody listens.
bool debug_enabled();

// min(a, b) with the first one kept on a tie, as `b if b < a else a`.
inline py::object py_min(py::object a, py::object b) { return tk::less(b, a) ? b : a; }

py::tuple int_tuple(const std::vector<long long>& values);
// (start, start + 1, ..., stop - 1)
py::tuple range_tuple(long long start, long long stop);
// (1, 0, 2, 3, ..., ndim - 1): swaps the two channel axes of a weight array.
py::tuple swap_channel_axes(long long ndim);
py::object zeros32(py::tuple shape);
long long ndim_of(py::handle array);
py::object shape_at(py::handle array, long long axis);
// True for a convolution whose groups is not 1.
bool is_grouped(py::handle layer);

// What the operators take (fit.cpp): each check gives the reason in a few words, or "" when it fits.
// The layer's class as the caller knows it (the native one when the layer wraps a native layer).
std::string kind_name(py::handle layer);
bool is_convolution(py::handle layer);
bool is_linear(py::handle layer);
bool positive_int(py::handle value);
// `rank` is a positive int or a pair of them (of equal ones, with `equal_pair`).
std::string rank_problem(py::handle rank, bool equal_pair);
// The output channels (features) of a convolution, a Linear or a batch norm layer.
long long output_count(py::handle layer);
// A one-dimensional list of real numbers whose length is one of `lengths`.
bool numbers_of_length(py::handle values, std::initializer_list<long long> lengths);

// The class definitions, in the order the module builds them.
py::object define_identity(py::module_& m, py::object primitive);
py::object define_rank_based(py::module_& m, py::object primitive);
py::object define_tucker(py::module_& m, py::object rank_based);
py::object define_cp(py::module_& m, py::object rank_based);
py::object define_svd(py::module_& m, py::object rank_based);
py::object define_slicing(py::module_& m, py::object rank_based);
py::object define_abscale(py::module_& m, py::object primitive);
py::object define_channel_pruning(py::module_& m, py::object primitive);
py::object define_side_effect(py::module_& m, py::object side_effect_base);
py::object define_ratio_pruning(py::module_& m, py::object channel_pruning);
py::object define_slice_pruning(py::module_& m, py::object ratio_based);
py::object define_ln_pruning(py::module_& m, py::object ratio_based);
py::object define_random_pruning(py::module_& m, py::object ratio_based);
py::object define_l1_pruning(py::module_& m, py::object ln);
py::object define_l2_pruning(py::module_& m, py::object ln);

// The factorization adapter (module functions, see factorize.cpp).
void define_factorizations(py::module_& m);

// What a factorization costs: the route it takes (factorizations of one route are timed alike) and its
// work, in floating-point operations, roughly.
struct Cost {
    std::string route;
    double work;
};
// A thin SVD with its vectors of a rows x cols matrix, as LAPACK computes it.
double lapack_svd_work(double rows, double cols);
// The SVD of a rows x cols matrix for k components as partial_svd (`may_randomize`) or exact_svd
// computes it, of a float32 matrix (`float32`: float16 ones are widened to it) or another.
Cost svd_cost(long long rows, long long cols, long long k, bool float32, bool may_randomize);

}  // namespace prim
