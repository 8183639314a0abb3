// What makes a rewritten model fast where it runs: the vector width that channel counts and ranks
// are rounded to, the runtime its latency is judged in, and the judgement itself.
//
// A CPU computes a convolution in blocks of as many channels as one vector register holds: a count
// off that multiple is padded (a 33-channel layer costs nearly what 48 would) or, in some runtimes,
// falls back to an unblocked layout that is slower still.
#include <cmath>
#include <string>

#include "toolkit/toolkit.hpp"

namespace {

const char* MODULE = "tarvelo.core.speed";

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
    if (formats.is_none()) return "native";
    if (py::isinstance<py::str>(formats)) formats = py::make_tuple(formats);
    for (py::handle f : formats)
        if (tk::equal(f, "onnx")) return "onnxruntime";
    return "native";
}

// Channel counts a CPU runs well: multiples of the vector width, and below it the powers of two
// (a few channels fill part of a register; a count just past a multiple costs a whole extra block,
// and in some runtimes an unblocked layout). The count kept from `count` after removing `ratio` of
// it is the closest such count (ties upward, at least 1); a layer whose own count is closest stays whole.
long kept_channels(long count, double ratio, long width) {
    if (count < 1 || width < 1 || ratio < 0.0 || ratio > 1.0)
        tk::raise(tk::ValueError(), tk::format("need a count and a width of at least 1 and a ratio in [0, 1], got "
                                               "count={}, ratio={}, width={}",
                                               count, ratio, width));
    double target = double(count) * (1.0 - ratio);
    long best = 1;
    auto consider = [&](long kept) {
        if (kept > count) return;
        double d = std::abs(double(kept) - target), d_best = std::abs(double(best) - target);
        if (d < d_best || (d == d_best && kept > best)) best = kept;
    };
    for (long p = 1; p < width; p *= 2) consider(p);
    for (long m = width; m <= count; m += width) consider(m);
    consider(count);
    return best;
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
    (void)MODULE;
    tk::def_function(m, "detected_vector_width()", &detected_vector_width,
                     "fp32 lanes of this machine's widest vector unit (16 with AVX-512, 8 with AVX, 4 with "
                     "SSE or NEON).");
    tk::def_function(m, "vector_width_of(config)", &vector_width_of,
                     "The configuration's 'vector_width' when set, else the detected vector width.");
    tk::def_function(m, "latency_runtime(config)", &latency_runtime,
                     "'onnxruntime' when the configuration exports onnx, else 'native'.");
    tk::def_function(m, "kept_channels(count, ratio, width)", &kept_channels,
                     "The channel count on the vector-width grid closest to count * (1 - ratio).");
    tk::def_function(m, "clearly_faster(candidate, reference)", &clearly_faster,
                     "Whether a (median, spread) latency is below another by more than both spreads.");
}
