// Framework-neutral bases of the functions a caller or an adaptor plugs into the training loop.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
};

namespace {

void define_knowledge_distillation(py::module_& m) {
    tk::ClassBuilder b(m, "KnowledgeDistillation", tk::Meta::ABC);
    b.doc("A training loss that distils a teacher model (the reference `Model`) into the trained one. "
          "Built as `cls(teacher=<Model>, device=<Device>, **kwargs)`; called as the loop calls every "
          "loss, `loss(native_model, batch, device)`, it returns the loss tensor or a dict of loss "
          "tensors holding the one to minimise under '__loss__'. The teacher is never trained.")
        .def("__init__",
             [](py::object self, py::object teacher, py::object device, py::kwargs kwargs) {
                 self.attr("teacher") = teacher;
                 self.attr("device") = device;
                 self.attr("kwargs") = py::dict(kwargs);
             },
             py::arg("teacher"), py::arg("device"))
        .def_abstract("__call__",
                      [](py::object, py::object, py::object, py::object) -> py::object {
                          tk::raise(tk::NotImplementedError());
                      },
                      py::arg("native_model"), py::arg("batch"), py::arg("device"))
        // The teacher is a whole model: it is rebuilt by whoever builds the loss, never pickled.
        .def("__getstate__",
             [](py::object self) {
                 py::dict state = tk::builtin("dict")(tk::instance_dict(self));
                 if (state.contains("teacher")) PyDict_DelItemString(state.ptr(), "teacher");
                 return state;
             })
        .finish();
}

}  // namespace

PYBIND11_MODULE(functions, m) {
    tk::init_logger(m);
    define_knowledge_distillation(m);
}
