#include "toolkit/numbers.hpp"

namespace tk {

bool finite_number(py::handle value) {
    try {
        return truth(call("math", "isfinite", value));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return false;
    }
}

py::object round(py::handle number, int ndigits) { return builtin("round")(number, ndigits); }

py::object round(py::handle number) { return builtin("round")(number); }

}  // namespace tk
