// Logger hand-off and display filters of the profiler library.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
};

namespace {

void define_display_filter(py::module_& m) {
    // A class rather than a closure, so that a profiler holding one still pickles and copies.
    tk::ClassBuilder b(m, "DisplayFilter");
    b.doc("Predicate on status keys: true when the key is displayed.")
        .def("__init__", [](py::object self, py::object exclude) { self.attr("exclude") = py::tuple(exclude); },
             py::arg("exclude") = py::tuple())
        .def("__call__", [](py::object self, py::object key) { return py::bool_(!self.attr("exclude").contains(key)); },
             py::arg("key"))
        .def("__repr__", [](py::object self) { return tk::format("DisplayFilter(exclude={!r})", self.attr("exclude")); });
    b.finish();
}

}  // namespace

PYBIND11_MODULE(formatter, m) {
    m.doc() = "Logger hand-off and display filters of the profiler library.";
    m.attr("logger") = tk::call("logging", "getLogger", m.attr("__name__"));
    tk::def_function(m, 
        "setLogger",
        [](py::object logger) { py::module_::import("brenholt.profiler.formatter").attr("logger") = logger; },
        py::arg("logger"), "Make the profiler library log through `logger`.");
    define_display_filter(m);
    tk::def_function(m, 
        "make_display_filter_function",
        [](py::object exclude) { return tk::lookup("brenholt.profiler.formatter", "DisplayFilter")(exclude); },
        py::kw_only(), py::arg("exclude") = py::tuple(),
        "A filter for Profiler.display_status_filter_func that hides the keys in `exclude` when printing.");
}
