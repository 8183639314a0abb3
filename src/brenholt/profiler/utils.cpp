// Small shared types of the profiler library.
#include "toolkit/toolkit.hpp"

PYBIND11_MODULE(utils, m) {
    m.doc() = "Profiler library utilities.";
    // A real enum: Device("cpu"), Device(Device.CPU) give the member, any other value raises
    // ValueError, and members pickle by reference.
    py::object device = tk::make_enum(m, "Device", {{"CPU", py::str("cpu")}, {"GPU", py::str("gpu")}});
    device.attr("__doc__") = "The device a model runs on.";
}
