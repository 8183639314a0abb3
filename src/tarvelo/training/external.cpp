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

// Every hook is reached through `self` or `cls` rather than called directly, so a subclass that
// overrides any of them changes what `train` does.
void define_external_training_loop(py::module_& m) {
    tk::ClassBuilder(m, "ExternalTrainingLoop")
        .doc(DOC)
        .def_fields("train_function, train_args")
        .def("copy_args(self)",
             [](py::object self) -> py::object {
                 // The arguments given at construction are only read here, never written, so each
                 // `train` call starts from the same values.
                 py::object args = self.attr("train_args");
                 py::object deepcopy = tk::lookup("copy", "deepcopy");
                 py::object ns_cls = tk::lookup("argparse", "Namespace");
                 // A Namespace copy is a new plain `argparse.Namespace` filled with a deep copy of
                 // the original's attribute dict, so changes to the copy never reach `train_args`.
                 if (py::isinstance(args, ns_cls)) {
                     py::object copy = ns_cls();
                     copy.attr("__dict__").attr("update")(deepcopy(args.attr("__dict__")));
                     return copy;
                 }
                 // Anything that is neither a Namespace nor a dict falls through to the TypeError,
                 // including other mappings.
                 if (py::isinstance<py::dict>(args)) return deepcopy(args);
                 tk::raise(tk::TypeError(), "Unknown type of args to copy");
             },
             "A deep copy of `train_args` (an argparse.Namespace or a dict; TypeError for anything else).")
        .def_classmethod("is_finetuning_enabled(cls)",
                         [](py::object cls) {
                             // Looking the hook up through `cls` finds the subclass's own override
                             // if there is one, and the inherited base object otherwise; so the
                             // result is False exactly when the class left the hook as defined
                             // here.
                             py::object own = tk::current_class().attr("modify_args_for_finetuning");
                             py::object found = cls.attr("modify_args_for_finetuning");
                             return py::bool_(!found.is(own));
                         },
                         "True when the class overrides `modify_args_for_finetuning`.")
        .def("modify_args_for_finetuning(self, args)",
             [](py::object, py::object) -> py::object { tk::raise(tk::NotImplementedError()); },
             "The arguments of a fine-tuning run, made from the copy `args`; override to enable fine-tuning.")
        .def_static("_modify_args(args, key, value)",
                    [](py::object args, py::object key, py::object value) -> py::object {
                        // The entry must already exist: `hasattr` (or `contains` for a dict) gates
                        // the write, so a misspelt or absent key raises TypeError instead of
                        // adding a new entry. The object is changed in place and returned; for
                        // example, {"epochs": 3} with key "epochs" and value 5 becomes {"epochs":
                        // 5}.
                        if (py::isinstance(args, tk::lookup("argparse", "Namespace")) && py::hasattr(args, key)) {
                            py::setattr(args, key, value);
                            return args;
                        }
                        if (py::isinstance<py::dict>(args) && tk::contains(args, key)) {
                            args[key] = value;
                            return args;
                        }
                        // The key goes in a one-element tuple so that a tuple key still fills the
                        // single %s.
                        tk::raise(tk::TypeError(), tk::percent("Unable to modify args for key <%s>", py::make_tuple(key)));
                    },
                    "Set the existing entry `key` of `args` to `value`; TypeError when `args` has no such entry.")
        .def("modify_args_for_validation(self, args, validation)",
             [](py::object self, py::object args, py::object validation) {
                 // Called through `self` so that an overridden `_modify_args` also governs
                 // validation.
                 return self.attr("_modify_args")(args, "validation", validation);
             },
             "`args` with its 'validation' entry set to `validation`.")
        .def("modify_args_for_epochs(self, args, epochs)",
             [](py::object self, py::object args, py::object epochs) {
                 return self.attr("_modify_args")(args, "epochs", epochs);
             },
             "`args` with its 'epochs' entry set to `epochs`.")
        .def("train(self, model, epochs=None, validation=True, finetuning=False)",
             [](py::object self, py::object model, py::object epochs, py::object validation, py::object finetuning) {
                 // Copying first keeps the deep copy, not `train_args`, as the only object the
                 // hooks rewrite.
                 py::object args = self.attr("copy_args")();
                 // Fine-tuning is refused before any hook runs, so a class without the override
                 // never reaches the base hook's NotImplementedError.
                 if (tk::truth(finetuning)) {
                     if (!tk::truth(self.attr("is_finetuning_enabled")()))
                         tk::raise(tk::RuntimeError(),
                                   "Cannot perform finetuning, the TrainingLoop is not finetuning enabled");
                     // In fine-tuning mode the hook alone decides the epochs.
                     args = self.attr("modify_args_for_finetuning")(args);
                 } else if (!epochs.is_none()) {
                     // Without fine-tuning and with epochs None, the copy keeps whatever epoch
                     // count `train_args` held.
                     args = self.attr("modify_args_for_epochs")(args, epochs);
                 }
                 // Validation is written last, after the fine-tuning hook, so the `validation`
                 // argument always wins over anything that hook set.
                 args = self.attr("modify_args_for_validation")(args, validation);
                 return self.attr("train_function")(model, args);
             },
             R"(Train the native `model` through the caller's function on a copy of the arguments.

Parameters
----------
epochs : written into the copy unless None (ignored when fine-tuning).
validation : written into the copy's 'validation' entry.
finetuning : build the arguments with `modify_args_for_finetuning` (RuntimeError when the class does not override it).

Returns
-------
the trained native model, as the caller's function returns it.)")
        .finish();
}

}  // namespace

PYBIND11_MODULE(external, m) {
    m.doc() = "The caller's own training loop.";
    // The logger is set up before the class is defined.
    tk::init_logger(m);
    define_external_training_loop(m);
}
