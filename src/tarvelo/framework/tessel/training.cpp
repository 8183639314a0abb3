// What the training loop needs of the framework: an optimizer it can step and checkpoint, a
// scheduler extension, and factories of the framework's native optimizer and scheduler. All four
// classes are interfaces; the framework adaptor supplies the concrete ones.
#include "tarvelo/framework/tessel/tessel.hpp"

namespace tessel {

namespace {

void define_tessel(py::module_& m) {
    tk::ClassBuilder(m, "TESSEL", tk::Meta::ABC)
        .doc("The training objects of a framework: what the adaptor's `tessel` attribute holds.")
        .def_abstract("__init__(self, config)", nothing2)
        .def_abstract("native_optimizer_factory_from_dict(self, param_dict)", nothing2)
        .def_abstract("native_scheduler_factory_from_dict(self, param_dict)", nothing2)
        .def_abstract_property("loop_optimizer_cls", nothing, "The adaptor's LoopOptimizer subclass.")
        .def_abstract_property("loop_scheduler_cls", nothing,
                                   "The adaptor's learning-rate scheduler loop-extension class.")
        .finish();
}

void define_loop_optimizer(py::module_& m) {
    // The default device is read once, when the module loads, as a def statement evaluates it.
    m.attr("_CPU") = tk::lookup("brenholt.profiler.utils", "Device").attr("CPU");
    tk::ClassBuilder b(m, "LoopOptimizer", tk::Meta::ABC);
    b.doc("The optimizer of the training loop, around the framework's native optimizer.")
        .def_fields("native_optimizer, device=_CPU")
        .def("__getstate__(self)", [](py::object self) {
            // The native optimizer travels separately, through dump/load_native_info.
            py::dict state = tk::builtin("dict")(tk::instance_dict(self));
            state.attr("pop")("native_optimizer");
            return state;
        })
        .def_abstract("optimize_step(self, step)", nothing2)
        .def_abstract("dump_native_info(self)", nothing)
        .def_abstract("load_native_info(self, native_state)", [](py::object self, py::object) { return self; })
        .def("release(self)", [](py::object) { return py::none(); },
             "Lets go of what the optimizer keeps between steps (its state, the gradients), once its loop is "
             "over: the engine's loop calls it when its training ends. Nothing by default.")
        .def("checkpoint_hash(self)", [](py::object self) {
            return py::type::of(self.attr("native_optimizer")).attr("__name__");
        })
        .finish();
    py::delattr(m, "_CPU");
}

void define_factories(py::module_& m) {
    tk::ClassBuilder(m, "NativeOptimizerFactory", tk::Meta::ABC)
        .doc("Makes the framework's native optimizer for a native model.")
        .def_abstract("make(self, native_model)", nothing2)
        .finish();
    tk::ClassBuilder(m, "NativeSchedulerFactory", tk::Meta::ABC)
        .doc("Makes the framework's native learning-rate scheduler for a native optimizer.")
        .def_abstract("make(self, native_optimizer)", nothing2)
        .finish();
}

}  // namespace

void define_training(py::module_& m) {
    define_tessel(m);
    define_loop_optimizer(m);
    define_factories(m);
}

}  // namespace tessel
