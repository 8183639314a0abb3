// Trainings seeded from what they are: the random-state pair of tarvelo.core.seeding around a body.
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include "toolkit/toolkit.hpp"

namespace seeding {

// A number as seeds and training identities write it: by its value, whatever its type, so that equal
// values give one text (1, 1.0, numpy.float64(1.0), Fraction(1) and Decimal('1') are "1"; 0.5 and
// numpy.float32(0.5) are "0.5"). nullopt for what is no real number. A bool is itself.
inline std::optional<std::string> number_text(py::handle v) {
    PyObject* p = v.ptr();
    if (PyBool_Check(p)) return tk::repr(v);
    if (PyUnicode_Check(p) || v.is_none()) return std::nullopt;
    py::object numpy = tk::stdlib("sys", "modules").attr("get")("numpy");
    if (!numpy.is_none() && py::isinstance(v, numpy.attr("bool_"))) return tk::truth(v) ? "True" : "False";
    if (PyLong_Check(p) || py::isinstance(v, tk::lookup("numbers", "Integral")))
        return tk::repr(tk::stdlib("operator", "index")(v));
    if (!PyFloat_Check(p) && !py::isinstance(v, tk::lookup("numbers", "Real")) &&
        !py::isinstance(v, tk::lookup("decimal", "Decimal")))
        return std::nullopt;
    double value;
    try {
        value = py::cast<double>(tk::builtin("float")(v));
    } catch (py::error_already_set& e) {  // beyond a float (a huge Fraction), or a signalling NaN
        if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_ValueError)) throw;
        return tk::repr(v);
    }
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.0e15)
        return std::to_string(static_cast<long long>(value));
    return tk::repr(py::float_(value));
}

// Runs `body` and then puts back the process-wide random states `before` holds (what
// seed_training returned), also when the body raises: a training draws nothing from what runs
// after it.
template <typename Body>
py::object restoring(py::object framework, py::object before, Body body) {
    py::object result;
    try {
        result = body();
    } catch (...) {
        tk::call("tarvelo.core.seeding", "set_process_random_state", framework, before);
        throw;
    }
    tk::call("tarvelo.core.seeding", "set_process_random_state", framework, before);
    return result;
}

}  // namespace seeding
