// What the training loop needs of the framework: an optimizer it can step and checkpoint, a
// scheduler extension, and factories of the framework's native optimizer and scheduler. All four
// classes are interfaces; the framework adaptor supplies the concrete ones.
#include "tarvelo/framework/tessel/tessel.hpp"

namespace tessel {

namespace {

py::object abc_base() { return tk::lookup("abc", "ABC"); }

void define_tessel(py::module_& m) {
    tk::ClassBuilder b(m, "TESSEL", {abc_base()}, tk::Meta::ABC);
    b.doc("The training objects of a framework: what the adaptor's `tessel` attribute holds.")
        .def_abstract("__init__", nothing2, py::arg("config"))
        .def_abstract("native_optimizer_factory_from_dict", nothing2, py::arg("param_dict"))
        .def_abstract("native_scheduler_factory_from_dict", nothing2, py::arg("param_dict"))
        .attr("loop_optimizer_cls",
              abstract_ro_property("loop_optimizer_cls", "The adaptor's LoopOptimizer subclass."))
        .attr("loop_scheduler_cls",
              abstract_ro_property("loop_scheduler_cls",
                                   "The adaptor's learning-rate scheduler loop-extension class."))
        .finish();
}

void define_loop_optimizer(py::module_& m) {
    // Read once: every optimizer built without a device shares this value.
    py::object cpu = tk::lookup("brenholt.profiler.utils", "Device").attr("CPU");
    tk::ClassBuilder b(m, "LoopOptimizer", {abc_base()}, tk::Meta::ABC);
    b.doc("The optimizer of the training loop, around the framework's native optimizer.")
        .def("__init__",
             [](py::object self, py::object native_optimizer, py::object device) {
                 self.attr("native_optimizer") = native_optimizer;
                 self.attr("device") = device;
             },
             py::arg("native_optimizer"), py::arg("device") = cpu)
        .def("__getstate__",
             [](py::object self) {
                 // The native optimizer travels separately, through dump/load_native_info.
                 auto state = py::reinterpret_steal<py::dict>(PyDict_Copy(tk::instance_dict(self).ptr()));
                 if (!state) throw py::error_already_set();
                 if (PyDict_DelItemString(state.ptr(), "native_optimizer") != 0) throw py::error_already_set();
                 return state;
             })
        .def_abstract("optimize_step", nothing2, py::arg("step"))
        .def_abstract("dump_native_info", nothing)
        .def_abstract("load_native_info", [](py::object self, py::object) { return self; },
                      py::arg("native_state"))
        .def("checkpoint_hash",
             [](py::object self) {
                 return py::type::of(self.attr("native_optimizer")).attr("__name__");
             })
        .finish();
}

void define_factories(py::module_& m) {
    tk::ClassBuilder(m, "NativeOptimizerFactory", {abc_base()}, tk::Meta::ABC)
        .doc("Makes the framework's native optimizer for a native model.")
        .def_abstract("make", nothing2, py::arg("native_model"))
        .finish();
    tk::ClassBuilder(m, "NativeSchedulerFactory", {abc_base()}, tk::Meta::ABC)
        .doc("Makes the framework's native learning-rate scheduler for a native optimizer.")
        .def_abstract("make", nothing2, py::arg("native_optimizer"))
        .finish();
}

}  // namespace

void define_training(py::module_& m) {
    define_tessel(m);
    define_loop_optimizer(m);
    define_factories(m);
}

}  // namespace tessel
