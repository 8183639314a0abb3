// Fine-tuning policies: after each operation the executor runs, a policy decides whether the model
// is fine-tuned before the next operation, and fine-tunes it through its trainer.
#include <vector>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.tools", {"get_layer_size"}},
};

namespace {

const char* MODULE = "tarvelo.core.kestrix.retune";

// ---------------------------------------------------------------- plain decision rules

// Fine-tune after every CP operation and after the operation just before the first one, which in
// a decomposition list is the last operation before the CP block.
std::vector<bool> last_tucker_every_cp_rounds(std::vector<bool> is_cp) {
    for (size_t i = 0; i < is_cp.size(); ++i) {
        if (is_cp[i]) {
            if (i > 0) is_cp[i - 1] = true;
            break;
        }
    }
    return is_cp;
}

py::list to_list(const std::vector<bool>& flags) {
    py::list out;
    for (bool f : flags) out.append(py::bool_(f));
    return out;
}

py::object layer_size(py::handle layer) { return tk::lookup(MODULE, "get_layer_size")(layer); }

// ---------------------------------------------------------------- the round

// The scope of one fine-tuning round: the policy learns the list on entry and forgets it on a
// normal exit; an exception leaves the list in place and passes through.
void define_round(py::module_& m) {
    tk::ClassBuilder(m, "_FineTuningRound")
        .doc("Scope of one fine-tuning round over a list of operations.")
        .def_fields("policy, operations")
        .def("__enter__(self)", [](py::object self) {
            py::object policy = self.attr("policy");
            policy.attr("_set_operations")(self.attr("operations"));
            return policy;
        })
        .def("__exit__(self, exc_type, exc, tb)", [](py::object self, py::object exc_type, py::object, py::object) {
            if (exc_type.is_none()) self.attr("policy").attr("_operations") = py::none();
            return false;
        })
        .finish();
}

// ---------------------------------------------------------------- policies

py::object define_retune(py::module_& m) {
    return tk::ClassBuilder(m, "Retune", tk::Meta::ABC)
        .doc("Decides after each operation of a round whether the model is fine-tuned, and fine-tunes it.")
        .def("__init__(self, trainer)", [](py::object self, py::object trainer) {
            tk::super(self).attr("__init__")();
            self.attr("trainer") = trainer;
            self.attr("_operations") = py::none();
        }, "A policy that fine-tunes through `trainer` (its `train(model, validation=False)`).")
        .def_abstract("_should_fine_tune(self, layer_operation, new_layers)",
                      [](py::object, py::object, py::object) -> py::object { tk::raise(tk::NotImplementedError()); })
        .def("fine_tune(self, model, layer_operation, new_layers)",
             [](py::object self, py::object model, py::object layer_operation, py::object new_layers) {
                 if (!tk::truth(self.attr("_should_fine_tune")(layer_operation, new_layers)))
                     return py::object(py::none());
                 tk::Module(MODULE).debug(tk::format("Fine tuning on {}", layer_operation));
                 return self.attr("trainer").attr("train")(model, py::arg("validation") = false);
             },
             R"(Fine-tune `model` when the policy wants it after `layer_operation` made `new_layers`.

Returns
-------
what the trainer returns, or None when the policy did not fine-tune.)")
        // Told by the executor just before an operation runs, while its layer is still as it was.
        .def("before_operation(self, layer_operation)", [](py::object, py::object) {},
             "Told before `layer_operation` runs; this policy notes nothing.")
        .def("_set_operations(self, operations)",
             [](py::object self, py::object operations) { self.attr("_operations") = operations; })
        .def("begin_fine_tuning_round(self, operations)", [](py::object self, py::object operations) {
            return tk::lookup(MODULE, "_FineTuningRound")(self, operations);
        },
             R"(A context manager for one round over `operations`: `with policy.begin_fine_tuning_round(ops):`
the policy knows the round's list inside the block and forgets it on a normal exit.)")
        .finish();
}

void define_none_retune(py::module_& m, py::object retune) {
    tk::ClassBuilder(m, "NoneRetune", {retune})
        .doc("Never fine-tunes.")
        .def("__init__(self, trainer=None)",
             [](py::object self, py::object trainer) { tk::super(self).attr("__init__")(trainer); },
             "A policy that never fine-tunes, so it needs no trainer.")
        .def("_should_fine_tune(self, layer_operation, new_layers)", [](py::object, py::object, py::object) { return false; })
        .finish();
}

py::object define_predefined_retune(py::module_& m, py::object retune) {
    return tk::ClassBuilder(m, "PredefinedRetune", {retune})
        .doc("Fine-tunes after the operations whose flag in ft_rounds is true, one flag per operation.")
        .def("__init__(self, trainer, ft_rounds)", [](py::object self, py::object trainer, py::object ft_rounds) {
            tk::super(self).attr("__init__")(trainer);
            self.attr("ft_rounds") = ft_rounds;
        }, "Fine-tune after operation i when `ft_rounds[i]` is true; a round's list must have as many entries.")
        .def("_set_operations(self, operations)", [](py::object self, py::object operations) {
            if (py::len(self.attr("ft_rounds")) != py::len(operations))
                tk::assertion_failed("Number of operators do not match number of ft rounds");
            tk::super(self).attr("_set_operations")(operations);
        })
        .def("_should_fine_tune(self, layer_operation, new_layers)",
             [](py::object self, py::object layer_operation, py::object) {
                 // The first position holding this operation decides, as list.index finds it.
                 py::object position = self.attr("_operations").attr("index")(layer_operation);
                 return py::object(self.attr("ft_rounds")[position]);
             })
        .finish();
}

void define_standard_retune(py::module_& m, py::object predefined) {
    tk::ClassBuilder(m, "StandardRetune", {predefined})
        .doc("Fine tunes at every non None operation.")
        .def("__init__(self, trainer)",
             [](py::object self, py::object trainer) { tk::super(self).attr("__init__")(trainer, py::none()); },
             "Fine-tune after every operation of a round that is not None.")
        .def("_set_operations(self, operations)", [](py::object self, py::object operations) {
            std::vector<bool> flags;
            for (py::handle entry : operations) flags.push_back(!entry.is_none());
            self.attr("ft_rounds") = to_list(flags);
            tk::super(self).attr("_set_operations")(operations);
        })
        .finish();
}

void define_last_tucker_every_cp_retune(py::module_& m, py::object predefined) {
    tk::ClassBuilder(m, "LastTuckerEveryCPRetune", {predefined})
        .doc("Fine-tunes after every CP operation and after the operation just before the first one.")
        .def("__init__(self, trainer, *args, **kwargs)", [](py::object self, py::object trainer, py::args, py::kwargs) {
            tk::super(self).attr("__init__")(trainer, py::none());
        }, "Fine-tune after every CP operation and the one before the first; other arguments are ignored.")
        .def("_set_operations(self, operations)", [](py::object self, py::object operations) {
            // A None entry (a layer left alone, or an operation refused by an earlier run)
            // is no CP operation; it must not stop the round from opening.
            std::vector<bool> is_cp;
            for (py::handle entry : operations) {
                if (entry.is_none()) {
                    is_cp.push_back(false);
                    continue;
                }
                py::object name = entry.attr("name");
                is_cp.push_back(!name.is_none() && tk::equal(name, "cp"));
            }
            self.attr("ft_rounds") = to_list(last_tucker_every_cp_rounds(is_cp));
            tk::super(self).attr("_set_operations")(operations);
        })
        .finish();
}

void define_layer_size_retune(py::module_& m, py::object retune) {
    tk::ClassBuilder(m, "LayerSizeRetune", {retune})
        .doc("Fine-tunes after an operation whose new layers are, in size, below `threshold` of the layer "
             "it replaced.")
        .def("__init__(self, trainer, threshold=SIZE_THRESHOLD)", [](py::object self, py::object trainer, py::object threshold) {
            tk::super(self).attr("__init__")(trainer);
            self.attr("threshold") = threshold;
            self.attr("_size_before") = py::none();
        }, "Fine-tune when the new layers' size is below `threshold` times the replaced layer's size.")
        // A channel prune shrinks its layer in place while the operation runs, so the size the
        // operation started from must be taken before it.
        .def("before_operation(self, layer_operation)", [](py::object self, py::object layer_operation) {
            self.attr("_size_before") = py::make_tuple(layer_operation, layer_size(layer_operation.attr("layer")));
        }, "Note the size of `layer_operation`'s layer before the operation changes it.")
        .def("_should_fine_tune(self, layer_operation, new_layers)",
             [](py::object self, py::object layer_operation, py::object new_layers) {
                 py::object new_size = py::int_(0);
                 for (py::handle layer : new_layers) new_size = new_size + layer_size(layer);
                 py::object noted = py::getattr(self, "_size_before", py::none());
                 py::object old_size;
                 if (!noted.is_none() && py::object(noted[py::int_(0)]).is(layer_operation)) {
                     old_size = noted[py::int_(1)];
                 } else {
                     old_size = layer_size(layer_operation.attr("layer"));
                 }
                 self.attr("_size_before") = py::none();
                 // A replaced layer without parameters (an identity, say) was not made smaller.
                 if (!tk::truth(old_size)) return py::bool_(false);
                 return py::bool_((new_size / old_size) < self.attr("threshold"));
             })
        .finish();
}

}  // namespace

PYBIND11_MODULE(retune, m) {
    tk::init_logger(m);
    define_round(m);
    py::object retune = define_retune(m);
    define_none_retune(m, retune);
    py::object predefined = define_predefined_retune(m, retune);
    define_standard_retune(m, predefined);
    define_last_tucker_every_cp_retune(m, predefined);
    // The share of its layer's size under which an operation's new layers are fine-tuned: the default
    // of LayerSizeRetune, and of the optimizations that fine-tune by size.
    m.attr("SIZE_THRESHOLD") = py::float_(0.15);
    define_layer_size_retune(m, retune);
}
