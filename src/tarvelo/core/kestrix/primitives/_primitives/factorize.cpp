// The factorizations the decompositions rely on, pinned to one contract whatever tensorly version is
// installed. Half-precision weights (float16, bfloat16) are factorized in float32, which LAPACK
// handles, and the factors are cast back to the weights' type. Random initialisations come from a
// generator seeded by the run seed and the tensor itself, so the same weights give the same factors.
// Small problems run on one BLAS thread: spreading a 64x576 SVD over every core of a busy machine made
// it about 70 times slower than on one.
#include <algorithm>
#include <cmath>

#include "common.hpp"

namespace prim {
namespace {

// Factorizations of at most this many elements run on one BLAS thread.
constexpr long long SMALL_LAYER_ELEMENTS = 1LL << 22;
// A matrix at least this large on both sides, asked for at most a tenth of its components, gets a
// randomized SVD (with enough power iterations to stay close on flat spectra); others an exact one.
constexpr long long RANDOMIZED_SVD_MIN_DIM = 1024;
// A float32 matrix of at least this many elements, asked for at most half the components of its
// smaller side, takes its SVD from the Gram matrix of that side (see gram_svd): LAPACK's SVD holds
// about 12 times the float32 matrix at once there and takes longer. Smaller ones keep LAPACK's.
constexpr long long GRAM_SVD_MIN_ELEMENTS = 1LL << 22;
// The Gram route is kept only when the smallest kept singular value is at least this fraction of the
// largest. Forming the Gram matrix squares the condition number: the factors' relative errors grow as
// eps64 * (s_1 / s_k)^2 times a modest accumulation factor (up to the number of rows summed). At 1e-3
// that is 1.1e-10 before accumulation, still below float32's rounding (6e-8) after a few hundred to a
// few thousand summed rows; trained layers seldom fall that far within half their spectrum, and a
// matrix that does (or is rank-deficient) gets LAPACK's SVD instead.
constexpr double GRAM_SVD_MIN_RATIO = 1e-3;
// Rows of the matrix widened to float64 at a time while forming the Gram matrix and the other side's
// vectors: about this many elements (8 MB).
constexpr long long GRAM_BLOCK_ELEMENTS = 1LL << 20;

// Whether partial_svd takes a randomized SVD of a matrix whose smaller side is `small`, for `r` components.
bool randomized_route(long long small, long long r) { return small >= RANDOMIZED_SVD_MIN_DIM && 10 * r <= small; }

// Whether exact_svd takes the Gram route for a rows x cols matrix and `k` components (before looking at
// its spectrum, which may still send it to LAPACK's SVD).
bool gram_route(long long rows, long long cols, long long k, bool float32) {
    return float32 && k >= 1 && 2 * k <= std::min(rows, cols) &&
           rows * cols >= py::cast<long long>(mod_attr("GRAM_SVD_MIN_ELEMENTS"));
}

// Runs `body` with what the factorization library warns (an SVD asked for more components than the
// matrix has, which it clamps) sent to the log at debug level: the engine asks for such ranks on
// purpose and checks what comes back, so the warning is no news to the caller.
py::object warnings_to_log(const std::function<py::object()>& body) {
    py::object warnings = tk::import("warnings");
    return tk::with_context(warnings.attr("catch_warnings")(py::arg("record") = true), [&](py::object caught) {
        warnings.attr("simplefilter")("always");
        py::object result = body();
        tk::Module mod = module();
        for (py::handle w : caught)
            mod.debug(tk::format("The factorization warned: {}: {}", w.attr("category").attr("__name__"),
                                 w.attr("message")));
        return result;
    });
}

// Runs `body` with the BLAS thread count capped when the tensor is small, else as it is; its warnings
// go to the log.
py::object with_blas_cap(py::handle tensor, const std::function<py::object()>& body) {
    py::object limit = mod_attr("SMALL_LAYER_ELEMENTS");
    if (tk::greater(tensor.attr("size"), limit)) return warnings_to_log(body);
    py::module_ m = py::module_::import(MODULE);
    // One controller per process: finding the loaded BLAS libraries is the slow part.
    if (!py::hasattr(m, "_threadpools") || m.attr("_threadpools").is_none()) {
        // The controller sees the libraries loaded when it is made: tensorly's first.
        tk::import("tensorly.decomposition");
        m.attr("_threadpools") = tk::lookup("threadpoolctl", "ThreadpoolController")();
    }
    py::object cap = m.attr("_threadpools").attr("limit")(py::arg("limits") = 1, py::arg("user_api") = "blas");
    return tk::with_context(cap, [&body](py::object) { return warnings_to_log(body); });
}

bool is_sequence(py::handle obj) { return PyTuple_Check(obj.ptr()) || PyList_Check(obj.ptr()); }

// The dtype to cast results back to when `tensor` is in a precision LAPACK does not take, else None.
py::object narrow_dtype(py::handle tensor) {
    py::object dtype = tensor.attr("dtype");
    py::object numpy = tk::import("numpy");
    bool floating = tk::truth(numpy.attr("issubdtype")(dtype, numpy.attr("floating")));
    long long itemsize = py::cast<long long>(dtype.attr("itemsize"));
    // bfloat16 (from ml_dtypes) is no numpy floating subtype, but it is two bytes wide like float16.
    bool narrow = itemsize < 4 && (floating || tk::str(dtype.attr("name")) == "bfloat16");
    return narrow ? dtype : py::object(py::none());
}

// Widens `tensor` to float32 when it is in a precision LAPACK does not take; returns the dtype to
// cast the results back to (None when nothing was widened).
py::object widen(py::object& tensor) {
    py::object dtype = narrow_dtype(tensor);
    if (!dtype.is_none()) tensor = tk::call("numpy", "asarray", tensor, py::arg("dtype") = "float32");
    return dtype;
}

py::object cast_back(py::object array, py::handle dtype) {
    return dtype.is_none() ? array : py::object(array.attr("astype")(dtype));
}

// (first, [factors...]) of a factorization, cast back to `dtype`.
py::tuple cast_back_with_factors(py::object first, py::handle factors, py::handle dtype) {
    py::list cast;
    for (py::handle f : factors) cast.append(cast_back(py::reinterpret_borrow<py::object>(f), dtype));
    return py::make_tuple(cast_back(first, dtype), cast);
}

// A seed for a factorization of `tensor`: the same tensor and settings draw the same start.
py::object seed_for(const char* what, py::handle tensor, py::handle rank) {
    return tk::call("tarvelo.core.seeding", "derive_seed", what, tensor, rank);
}

// (core, [factor of mode 0, factor of mode 1]).
py::object partial_tucker(py::object tensor, py::object modes, py::object rank, py::object init) {
    py::object dtype = widen(tensor);
    py::object seed = seed_for("tucker", tensor, rank);
    py::object result = with_blas_cap(tensor, [&]() -> py::object {
        return tk::lookup("tensorly.decomposition", "partial_tucker")(
            tensor, py::arg("rank") = rank, py::arg("modes") = modes, py::arg("init") = init,
            py::arg("svd") = mod_attr("exact_svd"), py::arg("random_state") = seed);
    });
    // Older releases return (core, factors), newer ones ((core, factors), errors).
    auto outer = tk::unpack(result, 2);
    py::object pair = is_sequence(outer[0]) ? outer[0] : result;
    auto core_factors = tk::unpack(pair, 2);
    return cast_back_with_factors(core_factors[0], core_factors[1], dtype);
}

// (weights, [factor of mode 0, mode 1, ...]), the factors unnormalised.
py::object parafac(py::object tensor, py::object rank, py::object init, py::object n_iter_max, py::object tol) {
    py::object dtype = widen(tensor);
    py::object seed = seed_for("cp", tensor, rank);
    py::object result = with_blas_cap(tensor, [&]() -> py::object {
        return tk::lookup("tensorly.decomposition", "parafac")(tensor, py::arg("rank") = rank, py::arg("init") = init,
                                                                py::arg("n_iter_max") = n_iter_max,
                                                                py::arg("tol") = tol, py::arg("random_state") = seed);
    });
    auto parts = tk::unpack(result, 2);
    return cast_back_with_factors(parts[0], parts[1], dtype);
}

// The first `k` singular triplets of a float32 matrix (rows x cols) from the eigenvectors of the Gram
// matrix of its smaller side, as exact_svd returns them; None when the spectrum is too ill-conditioned
// for that (the caller then takes LAPACK's SVD). With A the matrix or its transpose, whichever is taller
// (m x n, n <= m): G = A^T A accumulated in float64 over blocks of rows into its upper triangle (dsyrk, in
// place), its k largest eigenpairs (dsyevr, overwriting G), s = sqrt(eigenvalue) and A's other vectors
// A V / s written block by block into one preallocated array. At most the Gram matrix (n^2 float64), the
// kept vectors and one float64 block are alive at once.
py::object gram_svd(py::handle matrix, long long rows, long long cols, long long k, py::handle dtype) {
    py::object numpy = np();
    py::object f64 = numpy.attr("float64");
    const bool tall = rows >= cols;
    py::object a = tall ? py::reinterpret_borrow<py::object>(matrix) : py::object(matrix.attr("T"));
    const long long m = std::max(rows, cols), n = std::min(rows, cols);
    const long long step = std::max(1LL, GRAM_BLOCK_ELEMENTS / n);
    // Rows [i, i + step) of A in float64, C-ordered: its transpose is the Fortran array BLAS takes as is.
    auto block = [&](long long i) {
        py::object rows_i = a[py::slice(py::int_(i), py::int_(std::min(i + step, m)), py::none())];
        return numpy.attr("ascontiguousarray")(rows_i, py::arg("dtype") = f64);
    };
    py::object gram = numpy.attr("zeros")(py::make_tuple(n, n), py::arg("dtype") = f64, py::arg("order") = "F");
    py::object syrk = tk::lookup("scipy.linalg.blas", "dsyrk");
    for (long long i = 0; i < m; i += step)
        gram = syrk(1.0, block(i).attr("T"), py::arg("beta") = 1.0, py::arg("c") = gram, py::arg("overwrite_c") = 1);
    tk::Module mod = module();
    // A non-finite entry shows on the diagonal (the squared column norms), which cannot overflow from
    // float32 values; LAPACK's SVD says what it says about such a matrix.
    if (!tk::truth(numpy.attr("isfinite")(numpy.attr("diagonal")(gram)).attr("all")())) return py::none();
    py::object pairs;
    try {
        pairs = tk::lookup("scipy.linalg", "eigh")(
            gram, py::arg("lower") = false, py::arg("subset_by_index") = py::make_tuple(n - k, n - 1),
            py::arg("driver") = "evr", py::arg("overwrite_a") = true, py::arg("check_finite") = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(numpy.attr("linalg").attr("LinAlgError"))) throw;
        mod.debug(tk::format("The Gram route's eigensolver failed ({}): LAPACK's SVD instead", e.value()));
        return py::none();
    }
    gram = py::none();
    auto wv = tk::unpack(pairs, 2);
    pairs = py::none();
    py::object w = wv[0], v = wv[1];  // eigenvalues ascending, eigenvectors in columns
    const double smallest = py::cast<double>(w[py::int_(0)]), largest = py::cast<double>(w[py::int_(k - 1)]);
    const double ratio = py::cast<double>(mod_attr("GRAM_SVD_MIN_RATIO"));
    // Written so that a NaN fails it too: s_k >= ratio * s_1 > 0.
    if (!(smallest > 0 && std::isfinite(largest) && smallest >= ratio * ratio * largest)) {
        mod.debug(tk::format("The Gram route's spectrum falls too far (eigenvalues {} to {}) for a {} x {} "
                             "matrix at rank {}: LAPACK's SVD instead",
                             py::float_(smallest), py::float_(largest), py::int_(rows), py::int_(cols), py::int_(k)));
        return py::none();
    }
    py::object s = numpy.attr("sqrt")(w);
    py::object other = numpy.attr("empty")(py::make_tuple(m, k), py::arg("dtype") = f64);
    for (long long i = 0; i < m; i += step) {
        py::object out = other[py::slice(py::int_(i), py::int_(std::min(i + step, m)), py::none())];
        numpy.attr("matmul")(block(i), v, py::arg("out") = out);
        numpy.attr("divide")(out, s, py::arg("out") = out);
    }
    // Largest first, as LAPACK gives them; the casts are the copies returned.
    py::object all = py::slice(py::none(), py::none(), py::none()), rev = py::slice(py::none(), py::none(), py::int_(-1));
    py::object other_cast = other[py::make_tuple(all, rev)].attr("astype")(dtype);
    other = py::none();
    py::object v_cast = v[py::make_tuple(all, rev)].attr("astype")(dtype);
    py::object s_cast = s[rev].attr("astype")(dtype);
    if (tall) return py::make_tuple(other_cast, s_cast, v_cast.attr("T"));
    return py::make_tuple(v_cast, s_cast, other_cast.attr("T"));
}

// Exact SVD with tensorly's contract for an SVD function: (U, S, V) with the first `n_eigenvecs`
// components. numpy's svd factorizes a float32 matrix in float64 and, around LAPACK, holds a float64
// copy of the input, its own copy of that, all the singular vectors twice (its buffers and the
// results) and float32 casts of them: about 19 times the float32 matrix at once on a 2048 x 2048
// layer. This calls the same LAPACK routine (dgesdd, float64, the workspace LAPACK asks for) on one
// float64 copy that it may overwrite, and keeps only the components asked for, cast back as numpy
// casts them: about 6 times the matrix. A large float32 matrix asked for at most half its components
// takes the Gram route first (gram_svd: about 3 times the matrix at 4096 x 4096), LAPACK's SVD when its
// spectrum is too ill-conditioned for it. Other types and sizes past 32-bit LAPACK indices take
// tensorly's own.
py::object exact_svd(py::object matrix, py::object n_eigenvecs, py::kwargs) {
    py::object numpy = np();
    py::object dtype = matrix.attr("dtype");
    bool real = tk::equal(dtype, numpy.attr("float32")) || tk::equal(dtype, numpy.attr("float64"));
    auto fallback = [&]() {
        return tk::lookup("tensorly.tenalg.svd", "truncated_svd")(matrix, py::arg("n_eigenvecs") = n_eigenvecs);
    };
    if (!real || ndim_of(matrix) != 2) return fallback();
    const long long rows = py::cast<long long>(shape_at(matrix, 0)), cols = py::cast<long long>(shape_at(matrix, 1));
    // The rank clamped to the matrix, with tensorly's warning when it was not (where it has the check).
    py::object checks = tk::import("tensorly.tenalg.svd");
    py::object r = py::int_(std::min(rows, cols));
    if (py::hasattr(checks, "svd_checks"))
        r = tk::unpack(checks.attr("svd_checks")(matrix, py::arg("n_eigenvecs") = n_eigenvecs), 3)[0];
    else if (!n_eigenvecs.is_none())
        r = py_min(r, n_eigenvecs);
    constexpr long long INDEX_LIMIT = (1LL << 31) - 1;
    if (rows == 0 || cols == 0 || rows * cols > INDEX_LIMIT) return fallback();
    // float64 matrices stay with LAPACK: the Gram route's errors are above their precision whatever
    // their spectrum.
    const long long k = py::cast<long long>(r);
    if (gram_route(rows, cols, k, tk::equal(dtype, numpy.attr("float32")))) {
        py::object usv = gram_svd(matrix, rows, cols, k, dtype);
        if (!usv.is_none()) return usv;
    }
    py::object lapack = tk::import("scipy.linalg.lapack");
    auto query = tk::unpack(lapack.attr("dgesdd_lwork")(rows, cols, py::arg("compute_uv") = 1,
                                                        py::arg("full_matrices") = 0), 2);
    const double optimal = py::cast<double>(tk::builtin("float")(query[0]));
    if (py::cast<long long>(query[1]) != 0 || !(optimal <= static_cast<double>(INDEX_LIMIT))) return fallback();
    py::object work = numpy.attr("array")(matrix, py::arg("dtype") = numpy.attr("float64"), py::arg("order") = "F",
                                          py::arg("copy") = true);
    py::object result = lapack.attr("dgesdd")(work, py::arg("compute_uv") = 1, py::arg("full_matrices") = 0,
                                              py::arg("lwork") = static_cast<long long>(optimal),
                                              py::arg("overwrite_a") = 1);
    work = py::none();
    auto usvi = tk::unpack(result, 4);
    result = py::none();
    const long long info = py::cast<long long>(usvi[3]);
    // numpy's own error and words, which callers already catch
    if (info > 0) tk::raise(np().attr("linalg").attr("LinAlgError"), "SVD did not converge");
    if (info < 0) tk::raise(tk::ValueError(), tk::format("dgesdd: illegal value in argument {}", py::int_(-info)));
    py::object cut = py::slice(py::none(), r, py::none()), all = py::slice(py::none(), py::none(), py::none());
    // Copies of the kept components: the full factors go when this returns.
    return py::make_tuple(usvi[0][py::make_tuple(all, cut)].attr("astype")(dtype),
                          usvi[1][cut].attr("astype")(dtype), usvi[2][cut].attr("astype")(dtype));
}

// (U, S, V) of a matrix with only `n_eigenvecs` components: U (rows, r), S (r,), V (r, columns).
py::object partial_svd(py::object matrix, py::object n_eigenvecs) {
    py::object dtype = widen(matrix);
    py::object shape = matrix.attr("shape");
    long long rows = shape[py::int_(0)].cast<long long>(), cols = shape[py::int_(1)].cast<long long>();
    long long small = std::min(rows, cols);
    long long r = py::int_(n_eigenvecs).cast<long long>();
    // A full SVD of a large layer costs O(m n min(m, n)) for a few components; a randomized one
    // O(m n r). Its generator is a private one so the process-wide numpy stream is left alone.
    bool randomized = randomized_route(small, r);
    py::object svd = tk::lookup("tensorly.tenalg", "svd_interface");
    py::object result = with_blas_cap(matrix, [&]() -> py::object {
        if (randomized)
            return svd(matrix, py::arg("method") = "randomized_svd", py::arg("n_eigenvecs") = n_eigenvecs,
                       py::arg("n_oversamples") = 10, py::arg("n_iter") = 7,
                       py::arg("random_state") = seed_for("svd", matrix, n_eigenvecs));
        return svd(matrix, py::arg("method") = mod_attr("exact_svd"), py::arg("n_eigenvecs") = n_eigenvecs);
    });
    auto usv = tk::unpack(result, 3);
    return py::make_tuple(cast_back(usv[0], dtype), cast_back(usv[1], dtype), cast_back(usv[2], dtype));
}

}  // namespace

// ---------------------------------------------------------------- what a factorization costs
// Floating-point operations, roughly, of the routes above: enough to scale the time of one timed
// factorization to another of the same route (the decomposition search's estimate does so), not to
// time any by itself.
double lapack_svd_work(double rows, double cols) {
    // A thin SVD with its vectors (dgesdd): about 4 l s^2 + 22 s^3 for an l x s matrix, l >= s.
    double l = std::max(rows, cols), s = std::min(rows, cols);
    return 4 * l * s * s + 22 * s * s * s;
}

Cost svd_cost(long long rows, long long cols, long long k, bool float32, bool may_randomize) {
    const long long small = std::min(rows, cols), large = std::max(rows, cols);
    const double l = static_cast<double>(large), s = static_cast<double>(small);
    if (may_randomize && randomized_route(small, k)) {
        // tensorly's randomized SVD with 10 oversamples and 7 power iterations: 16 products with the
        // matrix, their orthonormalisations, and a thin SVD of the (k + 10) x n projection.
        double q = static_cast<double>(k + 10);
        return {"svd randomized", 32 * l * s * q + 16 * (l + s) * q * q + lapack_svd_work(q, s)};
    }
    const long long kept = std::min(k, small);
    if (gram_route(rows, cols, kept, float32)) {
        // The Gram matrix of the smaller side, its top k eigenpairs, the other side's vectors.
        double kk = static_cast<double>(kept);
        return {"svd gram", l * s * s + 4.0 / 3.0 * s * s * s + 2 * s * s * kk + 2 * l * s * kk};
    }
    // LAPACK's SVD of a wide matrix takes another path (its LQ factorization) than a tall one's, at
    // another speed: their times are kept apart.
    return {rows >= cols ? "svd" : "svd wide", lapack_svd_work(l, s)};
}

void define_factorizations(py::module_& m) {
    m.attr("SMALL_LAYER_ELEMENTS") = py::int_(SMALL_LAYER_ELEMENTS);
    m.attr("_threadpools") = py::none();
    m.attr("GRAM_SVD_MIN_ELEMENTS") = py::int_(GRAM_SVD_MIN_ELEMENTS);
    m.attr("GRAM_SVD_MIN_RATIO") = py::float_(GRAM_SVD_MIN_RATIO);
    tk::def_function(m, "partial_tucker(tensor, *, modes, rank, init='svd')", &partial_tucker,
                     R"(Tucker-2 over `modes`: (core, [factor of modes[0], factor of modes[1]]).

Example
-------
>>> core, (last, first) = partial_tucker(weights, modes=[0, 1], rank=(16, 8))
>>> core.shape[:2], last.shape, first.shape   # (16, 8), (out, 16), (in, 8))");
    tk::def_function(m, "parafac(tensor, *, rank, init='svd', n_iter_max=200, tol=1e-06)", &parafac,
                     "CP decomposition: (weights, factors in mode order), factors unnormalised.");
    tk::def_function(m, "svd_cost(rows, cols, k, float32=True, may_randomize=False)",
                     [](long long rows, long long cols, long long k, bool float32, bool may_randomize) {
                         Cost cost = svd_cost(rows, cols, k, float32, may_randomize);
                         return py::make_tuple(py::str(cost.route), py::float_(cost.work));
                     },
                     R"((route, work) of the SVD of a rows x cols matrix for k components: as `partial_svd` computes it
with `may_randomize`, else as `exact_svd` does, of a float32 matrix or (not `float32`) a float64 one.
`work` is in floating-point operations, roughly.)");
    tk::def_function(m, "exact_svd(matrix, n_eigenvecs=None, **kwargs)", &exact_svd,
                     R"(Exact SVD, tensorly's SVD-function contract: (U, S, V) with the first n_eigenvecs
components (all when None) of a 2-D matrix, in its precision.)");
    tk::def_function(m, "partial_svd(matrix, *, n_eigenvecs)", &partial_svd,
                     R"(Truncated SVD: (U, S, V) with only n_eigenvecs components.

Returns
-------
U of shape (rows, r), S of shape (r,), V of shape (r, columns).)");
}

}  // namespace prim
