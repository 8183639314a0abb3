// The profiler library logs through whatever logger the engine hands it.
#include "toolkit/toolkit.hpp"

PYBIND11_MODULE(formatter, m) {
    m.doc() = "Logger hand-off of the profiler library.";
    m.attr("logger") = tk::stdlib("logging", "getLogger")(m.attr("__name__"));
    tk::def_function(m, "setLogger(logger)",
                     [](py::object logger) { tk::import("brenholt.profiler.formatter").attr("logger") = logger; },
                     "Make the profiler library log through `logger`.");
}
