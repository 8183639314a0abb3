// Small shared types of the profiler library.
#include "toolkit/toolkit.hpp"

PYBIND11_MODULE(utils, m) {
    m.doc() = "Profiler library utilities.";
    tk::make_enum(m, "Device", {{"CPU", py::str("cpu")}, {"GPU", py::str("gpu")}});
}
