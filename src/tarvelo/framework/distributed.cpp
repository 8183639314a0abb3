// Process roles in a data-parallel run. The multi-process runtime is not built yet: no manager can
// be registered, so every process is a single process (role NONE); the calls stay in place so the
// runtime can be added behind them.
#include "toolkit/toolkit.hpp"

namespace {

const char* MODULE = "tarvelo.framework.distributed";

void define_manager(py::module_& m) {
    tk::ClassBuilder b(m, "HorovodManager");
    b.doc("The multi-process manager of a data-parallel run (none can be registered yet).")
        .attr("_current", py::none())
        .def_static("current_manager", []() { return tk::lookup(MODULE, "HorovodManager").attr("_current"); })
        .def_static("using_horovod", []() {
            py::object current = tk::lookup(MODULE, "HorovodManager").attr("_current");
            return !current.is_none() && tk::truth(current.attr("initialized"));
        })
        .finish();
}

// The role of this process, worked out afresh at every call.
py::object current_code() {
    py::object codes = tk::lookup(MODULE, "HorovodThreadCode");
    py::object manager = tk::lookup(MODULE, "HorovodManager").attr("current_manager")();
    if (manager.is_none() || !tk::truth(manager.attr("initialized"))) return codes.attr("NONE");
    py::object ranks = manager.attr("rank_pair");
    return ranks.equal(py::make_tuple(0, 0)) ? codes.attr("MASTER") : codes.attr("CHILD");
}

}  // namespace

PYBIND11_MODULE(distributed, m) {
    tk::init_logger(m);
    tk::make_enum(m, "HorovodThreadCode",
                  {{"NONE", py::str("none")}, {"MASTER", py::str("master")}, {"CHILD", py::str("child")}});
    define_manager(m);
    tk::def_function(m, "on_horovod_thread_code",
          [](py::object code) {
              py::object wanted = tk::lookup(MODULE, "HorovodThreadCode")(code);
              return current_code().is(wanted);
          },
          py::arg("code"), "True when this process's role is HorovodThreadCode(code).");
}
