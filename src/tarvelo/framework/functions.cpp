// Framework-neutral bases of the functions a caller or an adaptor plugs into the training loop.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
};

namespace {

void define_knowledge_distillation(py::module_& m) {
    tk::ClassBuilder(m, "KnowledgeDistillation", tk::Meta::ABC)
        .doc("A training loss that distils a teacher model (the reference `Model`) into the trained one. "
             "Built as `cls(teacher=<Model>, device=<Device>, **kwargs)`; called as the loop calls every "
             "loss, `loss(native_model, batch, device)`, it returns the loss tensor or a dict of loss "
             "tensors holding the one to minimise under '__loss__'. The teacher is never trained.")
        .def("__init__(self, teacher, device, **kwargs)",
             [](py::object self, py::object teacher, py::object device, py::kwargs kwargs) {
                 self.attr("teacher") = teacher;
                 self.attr("device") = device;
                 self.attr("kwargs") = py::dict(kwargs);
             },
             "Keep the teacher `Model`, the device and the loss's own options (`kwargs`).")
        .def_abstract("__call__(self, native_model, batch, device)",
                      [](py::object, py::object, py::object, py::object) -> py::object {
                          tk::raise(tk::NotImplementedError());
                      },
                      R"(The distillation loss of `native_model` on `batch`.

Returns
-------
the loss tensor, or a dict of loss tensors with the one to minimise under '__loss__'.)")
        // The teacher is a whole model: it is rebuilt by whoever builds the loss, never pickled.
        .def("__getstate__(self)",
             [](py::object self) {
                 py::dict state = tk::builtin("dict")(tk::instance_dict(self));
                 if (tk::contains(state, "teacher")) PyDict_DelItemString(state.ptr(), "teacher");
                 return state;
             },
             "The instance state without the teacher model.")
        .finish();
}

}  // namespace

PYBIND11_MODULE(functions, m) {
    tk::init_logger(m);
    define_knowledge_distillation(m);
}
