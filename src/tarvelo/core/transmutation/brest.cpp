// Rank estimation by empirical variational Bayesian matrix factorization (EVBMF): the analytic
// global solution of Nakajima et al., with the noise variance chosen by a bounded one-dimensional
// minimisation. numpy gives the singular values; the rest is plain arithmetic on them.
#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <optional>
#include <vector>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
};

namespace {

const char* MODULE = "tarvelo.core.transmutation.brest";
const size_t CACHE_SIZE = 256;

// Golden-section search for the minimum of f over [lo, hi].
double golden_minimum(const std::function<double(double)>& f, double lo, double hi) {
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    double c = hi - ratio * (hi - lo), d = lo + ratio * (hi - lo);
    double fc = f(c), fd = f(d);
    for (int i = 0; i < 200 && (hi - lo) > 1e-12 * std::max(1.0, std::abs(hi)); ++i) {
        if (fc < fd) {
            hi = d, d = c, fd = fc;
            c = hi - ratio * (hi - lo), fc = f(c);
        } else {
            lo = c, c = d, fc = fd;
            d = lo + ratio * (hi - lo), fd = f(d);
        }
    }
    return (lo + hi) / 2.0;
}

// The EVBMF rank of an L x M matrix (L <= M) from its singular values in decreasing order, or
// nothing when the estimate is not defined (too few values, no signal, numbers that are not finite).
std::optional<long> evbmf_rank(const std::vector<double>& s, long L, long M) {
    if (L < 2 || s.size() < static_cast<size_t>(L)) return std::nullopt;
    if (!(s[0] > 0.0) || !std::isfinite(s[0])) return std::nullopt;
    const double alpha = static_cast<double>(L) / static_cast<double>(M);
    const double tau_bar = 2.5129 * std::sqrt(alpha);
    const double x_bar = (1.0 + tau_bar) * (1.0 + alpha / tau_bar);
    const long h_upper = std::min(static_cast<long>(std::ceil(L / (1.0 + alpha))), L) - 1;
    if (h_upper + 1 >= L) return std::nullopt;

    std::vector<double> s2(s.begin(), s.begin() + L);
    for (double& v : s2) v *= v;
    const double total = std::accumulate(s2.begin(), s2.end(), 0.0);
    double upper = total / (static_cast<double>(L) * M);
    double tail = std::accumulate(s2.begin() + h_upper + 1, s2.end(), 0.0) / static_cast<double>(L - h_upper - 1);
    double lower = std::max(s2[h_upper + 1] / (M * x_bar), tail / M);

    auto objective = [&](double sigma2) {
        double sum = 0.0;
        for (double v : s2) {
            double xi = v / (M * sigma2);
            if (xi > x_bar) {
                double b = xi - (1.0 + alpha);
                double tau = 0.5 * (b + std::sqrt(std::max(b * b - 4.0 * alpha, 0.0)));
                sum += xi - tau + std::log((tau + 1.0) / xi) + alpha * std::log(tau / alpha + 1.0);
            } else {
                sum += xi - std::log(std::max(xi, 1e-300));
            }
        }
        return sum;
    };
    double sigma2 = lower < upper ? golden_minimum(objective, lower, upper) : upper;
    if (!std::isfinite(sigma2) || sigma2 <= 0.0) return std::nullopt;
    const double threshold = std::sqrt(M * sigma2 * (1.0 + tau_bar) * (1.0 + alpha / tau_bar));
    long rank = 0;
    for (long i = 0; i < L; ++i)
        if (s[i] > threshold) ++rank;
    if (rank == 0) return std::nullopt;
    return rank;
}

py::object one_blas_thread() {
    py::object module = tk::import(MODULE);
    if (module.attr("_threadpools").is_none())
        module.attr("_threadpools") = tk::lookup("threadpoolctl", "ThreadpoolController")();
    return module.attr("_threadpools").attr("limit")(py::arg("limits") = 1, py::arg("user_api") = "blas");
}

// The EVBMF rank of the mode-`axis` unfolding of `array`, clamped to [1, d]; on failure the
// fallback ratio of d.
long axis_rank(py::object np, py::object array, long axis, double fallback_ratio) {
    const long d = py::cast<long>(array.attr("shape")[py::int_(axis)]);
    const long fallback = std::clamp(static_cast<long>(std::ceil(fallback_ratio * d)), 1L, std::max(d, 1L));
    py::object matrix = np.attr("moveaxis")(array, axis, 0).attr("reshape")(d, -1);
    const long rows = d, cols = py::cast<long>(matrix.attr("shape")[py::int_(1)]);
    std::vector<double> s;
    try {
        // Layer-sized SVDs run far faster on one BLAS thread than on many busy ones.
        py::object singular = tk::with_context(one_blas_thread(), [&](py::object) {
            return np.attr("linalg").attr("svd")(matrix, py::arg("compute_uv") = false);
        });
        s = py::cast<std::vector<double>>(singular);
    } catch (py::error_already_set& e) {
        if (!e.matches(np.attr("linalg").attr("LinAlgError"))) throw;
        return fallback;
    }
    auto rank = evbmf_rank(s, std::min(rows, cols), std::max(rows, cols));
    return rank ? std::clamp(*rank, 1L, d) : fallback;
}

py::object estimate(py::object weights, py::object ratio_obj) {
    py::object np = tk::import("numpy");
    py::object array = np.attr("asarray")(weights, py::arg("dtype") = np.attr("float64"));
    const long ndim = py::cast<long>(array.attr("ndim"));
    if (ndim < 2)
        tk::raise(tk::ValueError(), tk::format("EVBMF needs weights with at least 2 axes, got shape {}",
                                               array.attr("shape")));
    const double ratio = py::cast<double>(tk::builtin("float")(ratio_obj));
    // C order, so that the digest below reads the array's own buffer: tobytes() made a second copy
    // of a layer already widened to float64, twice the float32 layer at once.
    array = np.attr("ascontiguousarray")(array);
    // The same weights are estimated again and again by searches and dry runs: keep recent results.
    py::object digest = tk::call("hashlib", "sha1", array).attr("hexdigest")();
    py::tuple key = py::make_tuple(digest, array.attr("shape"), ratio);
    py::object cache = tk::lookup(MODULE, "_CACHE");
    if (tk::contains(cache, key)) {
        cache.attr("move_to_end")(key);
        return cache[key];
    }
    bool finite = tk::truth(np.attr("isfinite")(array).attr("all")());
    py::tuple ranks;
    if (!finite) {
        auto fallback = [&](long axis) {
            long d = py::cast<long>(array.attr("shape")[py::int_(axis)]);
            return std::clamp(static_cast<long>(std::ceil(ratio * d)), 1L, std::max(d, 1L));
        };
        ranks = py::make_tuple(fallback(0), fallback(1));
    } else {
        ranks = py::make_tuple(axis_rank(np, array, 0, ratio), axis_rank(np, array, 1, ratio));
    }
    cache[key] = ranks;
    while (py::len(cache) > CACHE_SIZE) cache.attr("popitem")(py::arg("last") = false);
    return ranks;
}

}  // namespace

PYBIND11_MODULE(brest, m) {
    m.doc() = "Rank estimation for low-rank decompositions.";
    m.attr("_CACHE") = tk::lookup("collections", "OrderedDict")();
    m.attr("_threadpools") = py::none();  // made at first use: finding the BLAS libraries takes a while
    tk::def_function(m, "evbmf_rank_estimator(weights, rank_ratio_if_EVBMF_fails=0.2)", &estimate,
                     R"(The EVBMF ranks (axis 0, axis 1) of a weight tensor.

Each is the EVBMF rank of the tensor's unfolding along that axis, in [1, size of the
axis]. Where EVBMF finds no rank (no signal, weights that are not finite, a failed SVD)
the rank is ceil(ratio * size of the axis).

Parameters
----------
weights : array-like with at least 2 axes (ValueError otherwise).
rank_ratio_if_EVBMF_fails : the fallback fraction of each axis.

Returns
-------
(rank0, rank1) : tuple of int)");
}
