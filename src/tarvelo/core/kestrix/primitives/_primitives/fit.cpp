// What the operators take: the shared pieces of their `unfit_reason` checks (rank forms, layer kinds,
// per-channel value lists), each answering with the reason in a few words, or "" when it fits.
#include "common.hpp"

namespace prim {

std::string kind_name(py::handle layer) {
    py::object native = py::getattr(layer, "native_layer", py::none());
    py::handle of = native.is_none() ? layer : native;
    return tk::str(py::type::of(of).attr("__name__"));
}

bool is_convolution(py::handle layer) { return isinst(layer, "BaseConvolution"); }
bool is_linear(py::handle layer) { return isinst(layer, "Linear"); }

bool positive_int(py::handle value) {
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()) && tk::greater(value, py::int_(0));
}

// An int r (both ranks r), or a pair (rank1, rank2): a tuple, or a list as YAML gives it.
std::string rank_problem(py::handle rank, bool equal_pair) {
    if (positive_int(rank)) return "";
    const bool pair = (PyTuple_Check(rank.ptr()) || PyList_Check(rank.ptr())) && py::len(rank) == 2;
    if (pair && positive_int(rank[py::int_(0)]) && positive_int(rank[py::int_(1)]) &&
        (!equal_pair || tk::equal(rank[py::int_(0)], rank[py::int_(1)])))
        return "";
    return tk::format("rank must be a positive integer or a pair of {}positive integers, got {!r}",
                      equal_pair ? "equal " : "", rank);
}

long long output_count(py::handle layer) {
    if (is_convolution(layer)) return py::cast<long long>(layer.attr("out_channels"));
    if (is_linear(layer)) return py::cast<long long>(layer.attr("out_dimensions"));
    return py::cast<long long>(shape_at(layer.attr("weights"), 0));
}

// A one-dimensional list of real numbers whose length is one of `lengths`.
bool numbers_of_length(py::handle values, std::initializer_list<long long> lengths) {
    py::object array;
    try {
        array = np().attr("asarray")(values);
    } catch (py::error_already_set& e) {
        // An interruption (or a failing interpreter) is no verdict on the list.
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // ragged or otherwise no array: not a list of numbers
    }
    if (ndim_of(array) != 1) return false;
    std::string kind = tk::str(array.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f") return false;
    long long size = py::cast<long long>(array.attr("size"));
    for (long long n : lengths)
        if (size == n) return true;
    return false;
}

}  // namespace prim
