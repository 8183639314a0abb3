/*
 * Checks and writes Python numbers through the interpreter. Finiteness comes from math.isfinite,
 * significant-figure text from %-formatting float(value), and rounding from the built-in round.
 */
#include "toolkit/numbers.hpp"

namespace tk {

bool finite_number(py::handle value) {
    try {
        return truth(call("math", "isfinite", value));
    } catch (py::error_already_set& e) {
        // Only a TypeError, from a value that is no number such as None, becomes false; any other
        // error propagates.
        if (!e.matches(PyExc_TypeError)) throw;
        return false;
    }
}

namespace {

bool real_float(py::handle value) {
    return !PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()) &&
           py::isinstance(value, stdlib("numbers", "Real"));
}

std::string in_figures(py::handle value, int figures) {
    return percent("%.*g", py::make_tuple(figures, builtin("float")(value)));
}

}  // namespace

std::string figures_apart(py::handle value, py::handle other) {
    if (!real_float(value)) return str(value);
    int figures = 4;
    // Widens from four figures while both texts agree and the floats differ: 98.2444 and 98.2449
    // both give "98.24" at four, then "98.244" and "98.245" at five.
    if (real_float(other) || PyLong_Check(other.ptr()))
        while (figures < 17 && in_figures(value, figures) == in_figures(other, figures) &&
               !equal(builtin("float")(value), builtin("float")(other)))
            ++figures;
    return in_figures(value, figures);
}

py::object round(py::handle number, int ndigits) { return builtin("round")(number, ndigits); }

py::object round(py::handle number) { return builtin("round")(number); }

}  // namespace tk
