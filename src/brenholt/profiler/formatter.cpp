// Logger hand-off and display filters of the profiler library.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
};

namespace {

const char* MODULE = "brenholt.profiler.formatter";

void define_display_filter(py::module_& m) {
    // A class rather than a closure, so that a profiler holding one still pickles and copies.
    tk::ClassBuilder(m, "DisplayFilter")
        .doc("Predicate on status keys: true when the key is displayed.")
        .def("__init__(self, exclude=())",
             [](py::object self, py::object exclude) { self.attr("exclude") = py::tuple(exclude); },
             "Hide the keys in `exclude` (any iterable, kept as a tuple).")
        .def("__call__(self, key)",
             [](py::object self, py::object key) { return py::bool_(!tk::contains(self.attr("exclude"), key)); },
             "True when `key` is displayed, that is not excluded.")
        .def("__repr__(self)",
             [](py::object self) { return tk::format("DisplayFilter(exclude={!r})", self.attr("exclude")); })
        .finish();
}

}  // namespace

PYBIND11_MODULE(formatter, m) {
    m.doc() = "Logger hand-off and display filters of the profiler library.";
    m.attr("logger") = tk::call("logging", "getLogger", m.attr("__name__"));
    tk::def_function(m, "setLogger(logger)",
                     [](py::object logger) { tk::import(MODULE).attr("logger") = logger; },
                     "Make the profiler library log through `logger`.");
    define_display_filter(m);
    tk::def_function(m, "make_display_filter_function(*, exclude=())",
                     [](py::object exclude) { return tk::lookup(MODULE, "DisplayFilter")(exclude); },
                     "A filter for Profiler.display_status_filter_func that hides the keys in `exclude` when printing.");
}
