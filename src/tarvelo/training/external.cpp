// The caller's own training loop, through which the engine trains when the caller asks for it.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
};

namespace {

const char* DOC = R"doc(Lets the engine train with the caller's own training code.

    trained_model = train_function(model, train_args)

`train_function` takes a native model and the argument object and returns the trained native model.
`train_args` is an argparse.Namespace or a dict. The arguments are given once, at construction, and
mostly stay static: the training function must set up whatever global state it needs to run training
many times. Before each call the engine deep-copies the arguments and rewrites, in the copy:

- "epochs": the number of epochs (mandatory control, must already exist in the arguments);
- "validation": whether the function validates (mandatory control, must already exist);
- fine-tuning: optional. A subclass that overrides `modify_args_for_finetuning` (returning the
  arguments for a fine-tuning run) makes the loop fine-tuning enabled.

Every hook may be overridden; `train` reaches them through the instance. Override `copy_args` for
argument objects of other types.)doc";

void define_external_training_loop(py::module_& m) {
    tk::ClassBuilder b(m, "ExternalTrainingLoop");
    tk::ClassRef ref = b.ref();
    b.doc(DOC)
        .def("__init__",
             [](py::object self, py::object train_function, py::object train_args) {
                 self.attr("train_function") = train_function;
                 self.attr("train_args") = train_args;
             },
             py::arg("train_function"), py::arg("train_args"))
        .def("copy_args",
             [](py::object self) -> py::object {
                 py::object args = self.attr("train_args");
                 py::object deepcopy = tk::lookup("copy", "deepcopy");
                 py::object ns_cls = tk::lookup("argparse", "Namespace");
                 if (py::isinstance(args, ns_cls)) {
                     py::object copy = ns_cls();
                     copy.attr("__dict__").attr("update")(deepcopy(args.attr("__dict__")));
                     return copy;
                 }
                 if (py::isinstance<py::dict>(args)) return deepcopy(args);
                 tk::raise(tk::TypeError(), "Unknown type of args to copy");
             })
        .def_classmethod("is_finetuning_enabled",
                         [ref](py::object cls) {
                             py::object own = ref.get().attr("modify_args_for_finetuning");
                             py::object found = cls.attr("modify_args_for_finetuning");
                             return py::bool_(!found.is(own));
                         })
        .def("modify_args_for_finetuning",
             [](py::object, py::object) -> py::object { tk::raise(tk::NotImplementedError()); }, py::arg("args"))
        .def_static("_modify_args",
                    [](py::object args, py::object key, py::object value) -> py::object {
                        if (py::isinstance(args, tk::lookup("argparse", "Namespace")) &&
                            py::hasattr(args, key.cast<std::string>().c_str())) {
                            py::setattr(args, key, value);
                            return args;
                        }
                        if (py::isinstance<py::dict>(args) && py::reinterpret_borrow<py::dict>(args).contains(key)) {
                            args[key] = value;
                            return args;
                        }
                        tk::raise(tk::TypeError(), tk::percent("Unable to modify args for key <%s>", py::make_tuple(key)));
                    },
                    py::arg("args"), py::arg("key"), py::arg("value"))
        .def("modify_args_for_validation",
             [](py::object self, py::object args, py::object validation) {
                 return self.attr("_modify_args")(args, "validation", validation);
             },
             py::arg("args"), py::arg("validation"))
        .def("modify_args_for_epochs",
             [](py::object self, py::object args, py::object epochs) {
                 return self.attr("_modify_args")(args, "epochs", epochs);
             },
             py::arg("args"), py::arg("epochs"))
        .def("train",
             [](py::object self, py::object model, py::object epochs, py::object validation, py::object finetuning) {
                 py::object args = self.attr("copy_args")();
                 if (tk::truth(finetuning)) {
                     if (!tk::truth(self.attr("is_finetuning_enabled")()))
                         tk::raise(tk::RuntimeError(),
                                   "Cannot perform finetuning, the TrainingLoop is not finetuning enabled");
                     // In fine-tuning mode the hook alone decides the epochs.
                     args = self.attr("modify_args_for_finetuning")(args);
                 } else if (!epochs.is_none()) {
                     args = self.attr("modify_args_for_epochs")(args, epochs);
                 }
                 args = self.attr("modify_args_for_validation")(args, validation);
                 return self.attr("train_function")(model, args);
             },
             py::arg("model"), py::arg("epochs") = py::none(), py::arg("validation") = true,
             py::arg("finetuning") = false);
    b.finish();
}

}  // namespace

PYBIND11_MODULE(external, m) {
    m.doc() = "The caller's own training loop.";
    tk::init_logger(m);
    define_external_training_loop(m);
}
