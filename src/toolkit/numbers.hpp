// Numbers as the engine checks and writes them: metrics, ratios.
#pragma once

#include "toolkit/toolkit.hpp"

namespace tk {

// A number neither NaN nor infinite (`math.isfinite`); None or anything else that is no number is not
// one either. Every comparison with NaN is false, so a metric is tested with this before any `<`.
bool finite_number(py::handle value);
// A number with six decimals ("0.350000"), as log lines and messages write ratios and metrics.
inline std::string fixed6(py::handle value) { return format("{:.6f}", value); }
// `value` in as many significant figures as it takes to tell it from `other` (four at least, seventeen
// at most), as a message comparing the two writes both: "98.2444 against 98.2449", never "98.24 against
// 98.24". The figures are the same for the pair either way round; an int or a value that is no real
// number is written as it is.
std::string figures_apart(py::handle value, py::handle other);
// Python's round(), an int without `ndigits`.
py::object round(py::handle number, int ndigits);
py::object round(py::handle number);

}  // namespace tk
