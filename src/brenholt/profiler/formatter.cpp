// The profiler library logs through whatever logger the engine hands it.
#include "toolkit/toolkit.hpp"

PYBIND11_MODULE(formatter, m) {
    m.doc() = "Logger hand-off of the profiler library.";
    m.attr("logger") = tk::call("logging", "getLogger", m.attr("__name__"));
    m.def(
        "setLogger",
        [](py::object logger) { py::module_::import("brenholt.profiler.formatter").attr("logger") = logger; },
        py::arg("logger"), "Make the profiler library log through `logger`.");
}
