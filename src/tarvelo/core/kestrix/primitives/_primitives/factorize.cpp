// The factorizations the decompositions rely on, pinned to one contract whatever tensorly version is
// installed. Small problems run on one BLAS thread: spreading a 64x576 SVD over every core of a busy
// machine made it about 70 times slower than on one.
#include "common.hpp"

namespace prim {
namespace {

// Factorizations of at most this many elements run on one BLAS thread.
constexpr long long SMALL_LAYER_ELEMENTS = 1LL << 22;
// A matrix at least this large on both sides, asked for at most a tenth of its components, gets a
// randomized SVD (with enough power iterations to stay close on flat spectra); others an exact one.
constexpr long long RANDOMIZED_SVD_MIN_DIM = 1024;

// Runs `body` with the BLAS thread count capped when the tensor is small, else as it is.
py::object with_blas_cap(py::handle tensor, const std::function<py::object()>& body) {
    py::object limit = mod_attr("SMALL_LAYER_ELEMENTS");
    if (py_gt(tensor.attr("size"), limit)) return body();
    py::module_ m = py::module_::import(MODULE);
    // One controller per process: finding the loaded BLAS libraries is the slow part.
    if (!py::hasattr(m, "_threadpools") || m.attr("_threadpools").is_none()) {
        // The controller sees the libraries loaded when it is made: tensorly's first.
        tk::import("tensorly.decomposition");
        m.attr("_threadpools") = tk::lookup("threadpoolctl", "ThreadpoolController")();
    }
    py::object cap = m.attr("_threadpools").attr("limit")(py::arg("limits") = 1, py::arg("user_api") = "blas");
    return tk::with_context(cap, [&body](py::object) { return body(); });
}

bool is_sequence(py::handle obj) { return PyTuple_Check(obj.ptr()) || PyList_Check(obj.ptr()); }

// (core, [factor of mode 0, factor of mode 1]).
py::object partial_tucker(py::object tensor, py::object modes, py::object rank, py::object init) {
    py::object result = with_blas_cap(tensor, [&]() -> py::object {
        return tk::lookup("tensorly.decomposition", "partial_tucker")(
            tensor, py::arg("rank") = rank, py::arg("modes") = modes, py::arg("init") = init);
    });
    // Older releases return (core, factors), newer ones ((core, factors), errors).
    auto outer = tk::unpack(result, 2);
    py::object pair = is_sequence(outer[0]) ? outer[0] : result;
    auto core_factors = tk::unpack(pair, 2);
    return py::make_tuple(core_factors[0], tk::copy_list(core_factors[1]));
}

// (weights, [factor of mode 0, mode 1, ...]), the factors unnormalised.
py::object parafac(py::object tensor, py::object rank, py::object init, py::object n_iter_max, py::object tol) {
    py::object result = with_blas_cap(tensor, [&]() -> py::object {
        return tk::lookup("tensorly.decomposition", "parafac")(tensor, py::arg("rank") = rank, py::arg("init") = init,
                                                                py::arg("n_iter_max") = n_iter_max,
                                                                py::arg("tol") = tol);
    });
    auto parts = tk::unpack(result, 2);
    return py::make_tuple(parts[0], tk::copy_list(parts[1]));
}

// (U, S, V) of a matrix with only `n_eigenvecs` components: U (rows, r), S (r,), V (r, columns).
py::object partial_svd(py::object matrix, py::object n_eigenvecs) {
    py::object shape = matrix.attr("shape");
    long long rows = shape[py::int_(0)].cast<long long>(), cols = shape[py::int_(1)].cast<long long>();
    long long small = std::min(rows, cols);
    long long r = py::int_(n_eigenvecs).cast<long long>();
    // A full SVD of a large layer costs O(m n min(m, n)) for a few components; a randomized one
    // O(m n r). Its generator is a private one so the process-wide numpy stream is left alone.
    bool randomized = small >= RANDOMIZED_SVD_MIN_DIM && 10 * r <= small;
    py::object svd = tk::lookup("tensorly.tenalg", "svd_interface");
    py::object result = with_blas_cap(matrix, [&]() -> py::object {
        if (randomized)
            return svd(matrix, py::arg("method") = "randomized_svd", py::arg("n_eigenvecs") = n_eigenvecs,
                       py::arg("n_oversamples") = 10, py::arg("n_iter") = 7, py::arg("random_state") = 0);
        return svd(matrix, py::arg("method") = "truncated_svd", py::arg("n_eigenvecs") = n_eigenvecs);
    });
    auto usv = tk::unpack(result, 3);
    return py::make_tuple(usv[0], usv[1], usv[2]);
}

}  // namespace

void define_factorizations(py::module_& m) {
    m.attr("SMALL_LAYER_ELEMENTS") = py::int_(SMALL_LAYER_ELEMENTS);
    m.attr("_threadpools") = py::none();
    tk::def_function(m, "partial_tucker(tensor, *, modes, rank, init='svd')", &partial_tucker,
                     "Tucker-2 over `modes`: (core, [factor of modes[0], factor of modes[1]]).\n\n"
                     "Example\n-------\n"
                     ">>> core, (last, first) = partial_tucker(weights, modes=[0, 1], rank=(16, 8))\n"
                     ">>> core.shape[:2], last.shape, first.shape   # (16, 8), (out, 16), (in, 8)");
    tk::def_function(m, "parafac(tensor, *, rank, init='svd', n_iter_max=200, tol=1e-06)", &parafac,
                     "CP decomposition: (weights, factors in mode order), factors unnormalised.");
    tk::def_function(m, "partial_svd(matrix, *, n_eigenvecs)", &partial_svd,
                     "Truncated SVD: (U, S, V) with only n_eigenvecs components.\n\n"
                     "Returns\n-------\nU of shape (rows, r), S of shape (r,), V of shape (r, columns).");
}

}  // namespace prim
