// Small shared types of the profiler library.
#include "toolkit/std_classes.hpp"
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
};

namespace {

// Mean of the values recorded since the previous `get` (a per-window mean), so that a report made
// at every epoch shows that epoch's mean rather than a running mean since the start. A window in
// which nothing arrived reports the previous window's mean again. `get_sum` never resets.
void define_average_aggregator(py::module_& m) {
    tk::ClassBuilder(m, "AverageAggregator")
        .doc("Averages recorded values per window: `get` returns the mean of the values recorded since the "
             "previous `get`, then starts a new window; `get_sum` is the sum of every value ever recorded.")
        .def("__init__(self)",
             [](py::object self) {
                 self.attr("_window_sum") = py::int_(0);
                 self.attr("_window_count") = py::int_(0);
                 self.attr("_last_mean") = py::none();
                 self.attr("_sum") = py::int_(0);
                 self.attr("_count") = py::int_(0);
             },
             "An aggregator with nothing recorded.")
        .def("update(self, value)",
             [](py::object self, py::object value) {
                 self.attr("_window_sum") = py::object(self.attr("_window_sum")) + value;
                 self.attr("_window_count") = py::object(self.attr("_window_count")) + py::int_(1);
                 self.attr("_sum") = py::object(self.attr("_sum")) + value;
                 self.attr("_count") = py::object(self.attr("_count")) + py::int_(1);
             },
             "Record one value in the current window and in the total.")
        .def("get(self)",
             [](py::object self) -> py::object {
                 py::object count = self.attr("_window_count");
                 if (!tk::truth(count)) {
                     py::object last = self.attr("_last_mean");
                     if (last.is_none()) tk::raise(tk::RuntimeError(), "no value was recorded");
                     return last;
                 }
                 py::object mean = py::object(self.attr("_window_sum")) / count;
                 self.attr("_last_mean") = mean;
                 self.attr("_window_sum") = py::int_(0);
                 self.attr("_window_count") = py::int_(0);
                 return mean;
             },
             R"(The mean of the values recorded since the previous call, then start a new window.

Returns the previous window's mean when nothing arrived since; raises RuntimeError when nothing was ever recorded.)")
        .def("get_sum(self)", [](py::object self) { return self.attr("_sum"); },
             "The sum of every value ever recorded (0 before the first).")
        .finish();
}

}  // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Profiler library utilities.";
    // A real enum: Device("cpu"), Device(Device.CPU) give the member, any other value raises
    // ValueError, and members pickle by reference.
    py::object device = tk::make_enum(m, "Device", {{"CPU", py::str("cpu")}, {"GPU", py::str("gpu")}});
    device.attr("__doc__") = "The device a model runs on.";
    define_average_aggregator(m);
}
