// The operation engine: layer operations and their factories, the operator registry with
// single-operation execution, the executor that runs a list of operations on a model under a
// fine-tuning policy, and the applicator/generator bases every transformation is built on.
#include <string>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.gatherum", {"LayersGetter"}},
    {"tarvelo.core.kestrix.retune", {"NoneRetune"}},
    {"tarvelo.framework.adaptor", {"check_framework"}},
    {"tarvelo.framework.model", {"native_path"}},
};

namespace {

// The module's dotted name. `mod` is built from it, and `register_operator` and `_log_operations`
// each make a fresh `tk::Module` from it for their own warning and debug output.
const char* MODULE = "tarvelo.core.kestrix.kestrix";

// Every function below reaches the module's own classes (`LayerOperation`, `Kestrix`,
// `KestrixExecutor`) and the imported names (`check_framework`, `native_path`, `NoneRetune`)
// through `mod` at call time, so those lookups only resolve once `PYBIND11_MODULE` has defined
// them.
const tk::Module mod(MODULE);

// None is tested first, so `.name` is never read from a None entry. Both the executor's skip and
// `op_param`'s None result rest on this test.
bool is_empty_operation(py::handle entry) { return entry.is_none() || entry.attr("name").is_none(); }

// "Applying 3/4 operators": positions are 1-based and the total counts empty entries too.
std::string progress(const char* verb, size_t index, size_t total) {
    // `index` is 0-based and becomes 1-based here. For example, index 2 with total 4 gives
    // "Applying 3/4 operators", and skipped entries still count in `total`.
    return std::string(verb) + " " + std::to_string(index + 1) + "/" + std::to_string(total) + " operators";
}

// ---------------------------------------------------------------- operations

void define_layer_operation(py::module_& m) {
    // `__slots__` lists `choice` and `refusal`, so `note()` can always set them on a
    // `LayerOperation`. Any other attribute assignment on an instance raises AttributeError.
    tk::ClassBuilder(m, "LayerOperation")
        .doc(R"(One transformation request: operator name, target layer (or block) and operator params.

The name is a key of `Kestrix.OPERATORS`; the params are the operator's constructor keywords.
An operation whose name is None changes nothing and is skipped by the executor.
`choice` is what the operator chose when the operation ran that its params do not say (the
channels a prune removed), as params that make the operator choose the same again; None
before it runs and for an operator that chooses nothing. The model records it with the change.
`refusal` is why the model refused the operation when it ran, as its model noted it in
`refusals` (a prune its graph surgeon could not make, a replacement the model refused), None
otherwise.

Example
-------
>>> op = LayerOperation('tucker', conv_layer, {'rank': (8, 16)})
>>> new_layers = Kestrix(framework).execute(op)   # the layers that replace conv_layer)")
        .attr("__slots__", py::make_tuple("name", "layer", "params", "choice", "refusal"))
        .def_fields("name, layer, params, choice=None, refusal=None")
        .def("__repr__(self)", [](py::object self) {
            // The layer's class name is shown instead of the layer itself, which keeps log lines
            // short.
            py::object layer_cls = py::type::of(self.attr("layer")).attr("__name__");
            // Fields appear in the order layer class, operator name, params, for example "(Conv2d,
            // tucker, {'rank': (8, 16)})".
            return tk::format("({}, {}, {})", layer_cls, self.attr("name"), self.attr("params"));
        })
        .finish();
}

// Subclasses supply `_make_layer_op` and `make_from_args`. `make_layer_op` is the shared path that
// wraps the subclass's answer into a `LayerOperation`.
void define_layer_operation_factory(py::module_& m) {
    tk::ClassBuilder(m, "LayerOperationFactory", tk::Meta::ABC)
        .doc("An operation whose layer is not known yet: stamps out one operation per layer.")
        .def_abstract("_make_layer_op(self, layer)",
                      [](py::object, py::object) -> py::object { tk::raise(tk::NotImplementedError()); })
        .def("make_layer_op(self, layer)", [](py::object self, py::object layer) {
            // `_make_layer_op` is expected to give exactly two items, the operator name then its
            // params. `tk::unpack` is asked for two.
            auto pair = tk::unpack(self.attr("_make_layer_op")(layer), 2);
            // The layer comes from the caller, not from the subclass, and `choice` and `refusal`
            // keep their None defaults.
            return mod.attr("LayerOperation")(pair[0], layer, pair[1]);
        }, "A `LayerOperation` on `layer`, with the name and params that `_make_layer_op(layer)` gives.")
        .def_abstract_static("make_from_args(layer, *args, **kwargs)",
                             [](py::object, py::args, py::kwargs) -> py::object { tk::raise(tk::NotImplementedError()); })
        .finish();
}

// ---------------------------------------------------------------- registry

py::object make_primitive(py::object self, py::object operation) {
    // The registry is read through `self`, so a subclass that binds its own `OPERATORS` is looked
    // up in that dict instead.
    py::object name = operation.attr("name");
    py::object operators = self.attr("OPERATORS");
    // An unknown name, None included, stops here with NotImplementedError before any operator is
    // built.
    if (!tk::contains(operators, name))
        tk::raise(tk::NotImplementedError(),
                  tk::percent("Unsupported kestrix operation: %s", py::make_tuple(name)));
    // cls(framework, **params): any mapping, string keys, as the call statement takes it.
    py::object op_cls = operators[name];
    // `params` may be any mapping, and an empty one gives no keywords at all.
    py::object params = operation.attr("params");
    // Keywords are merged into this new dict, so nothing the call does to its keyword dict reaches
    // `operation.params`.
    py::dict kwargs;
    // Merging with override=1 into an empty dict accepts any object with `keys()` and item access,
    // as `**params` would.
    if (PyDict_Merge(kwargs.ptr(), params.ptr(), 1) < 0) {
        // A params object with no `keys` makes `PyDict_Merge` fail with AttributeError. That case
        // is turned into the TypeError text Python gives for `f(**x)`. An AttributeError raised
        // from inside a real `keys()`, or any other error, is rethrown as it is.
        py::error_already_set error;
        // Not a mapping at all (None, a list): the call statement's TypeError, not a missing 'keys'.
        if (!error.matches(PyExc_AttributeError) || py::hasattr(params, "keys")) throw error;
        tk::raise(tk::TypeError(), tk::format("{}.{}() argument after ** must be a mapping, not {}",
                                              op_cls.attr("__module__"), op_cls.attr("__qualname__"),
                                              py::type::of(params).attr("__name__")));
    }
    // The framework adaptor is always the only positional argument.
    py::tuple args = py::make_tuple(self.attr("framework"));
    // `PyObject_Call` returns a new reference, which `reinterpret_steal` takes over without adding
    // one. A null result means the constructor raised.
    py::object primitive = py::reinterpret_steal<py::object>(PyObject_Call(op_cls.ptr(), args.ptr(), kwargs.ptr()));
    if (!primitive) throw py::error_already_set();
    return primitive;
}

// Keeps on the operation what its operator chose, or why the model refused it (see LayerOperation);
// an operation object of the caller's own that cannot hold it is left as it is.
void note(py::handle operation, const char* what, py::object value) {
    // Only AttributeError is swallowed, for example from a caller's object that has slots without
    // `choice` or `refusal`. Any other error raised while setting propagates.
    if (PyObject_SetAttrString(operation.ptr(), what, value.ptr()) < 0) {
        py::error_already_set error;
        if (!error.matches(PyExc_AttributeError)) throw error;
    }
}

void note_choice(py::handle operation, py::object choice) { note(operation, "choice", choice); }

// The list in which the model of the operation's layer notes why operations on it were refused (see
// Model.refusals); None for a layer without one.
py::object refusals_of(py::object operation) {
    // A layer with no `model` attribute, or one whose model has no `refusals`, gives None. The
    // refusal lookup is then skipped.
    py::object owner = py::getattr(operation.attr("layer"), "model", py::none());
    return owner.is_none() ? owner : py::getattr(owner, "refusals", py::none());
}

// The reason the model noted after its first `before` refusals, or None.
py::object noted_since(py::object refusals, size_t before) {
    // A list that has not grown past `before` means nothing new was noted. For example, with
    // before = 2, a list of length 2 gives None and length 3 gives its last entry.
    if (refusals.is_none() || py::len(refusals) <= before) return py::none();
    return refusals[py::int_(-1)];
}

// Builds the primitive, resets the operation's notes, runs `transform_layer`, settles any side
// effect on the model, then records either the choice or the refusal. A declined or cancelled
// operation returns None.
py::object execute_operation(py::object self, py::object operation, py::object model, py::object trainer) {
    // The primitive is built before anything is touched, so an unknown name or bad params leaves
    // the operation's old `choice` and `refusal` in place.
    py::object primitive = self.attr("_make_operator")(operation);
    // Both notes are cleared first, so values from an earlier run of the same operation never
    // survive this run.
    note_choice(operation, py::none());
    note(operation, "refusal", py::none());
    py::object refusals = refusals_of(operation);
    // The length is taken before the transform, so `noted_since` can tell which reasons this run
    // added.
    size_t before = refusals.is_none() ? 0 : py::len(refusals);
    // `transform_layer` must give a pair: the new layers, or None, and a side effect, or None.
    auto result = tk::unpack(primitive.attr("transform_layer")(operation.attr("layer")), 2);
    py::object new_layers = result[0], side_effect = result[1];
    if (!side_effect.is_none()) {
        // A side effect without a model is a TypeError. By this point the notes are already
        // cleared but nothing is changed.
        if (model.is_none())
            tk::raise(tk::TypeError(),
                      tk::percent("Operator %s failed. It returned a PrimitiveModelSideEffect but kestrix was not "
                                  "given a model to resolve the side-effect.",
                                  py::make_tuple(operation)));
        // A truthy result from `resolve` means the model refused. The reason it appended, if any,
        // becomes the refusal, and the operation returns None.
        if (tk::truth(side_effect.attr("resolve")(model))) {
            // The reason stays on the operation for a caller that names its refused operations (a recipe).
            py::object refusal = noted_since(refusals, before);
            note(operation, "refusal", refusal);
            std::string text = tk::format("Side-effect returned a positive error code, operator {} is cancelled",
                                          operation);
            mod.debug(refusal.is_none() ? text : tk::format("{}: {}", text, refusal));
            return py::none();
        }
    }
    // On success the primitive's `choice` attribute is copied, or None when it has none. On a
    // decline, the reason the model noted during this run is kept.
    if (!new_layers.is_none()) note_choice(operation, py::getattr(primitive, "choice", py::none()));
    else note(operation, "refusal", noted_since(refusals, before));
    // `mutate_trainer` is called whenever a trainer is given, including with `new_layers` None
    // after a decline.
    if (!trainer.is_none()) primitive.attr("mutate_trainer")(trainer, new_layers);
    return new_layers;
}

// The shortcuts' params: the further named parameters first, then the shortcut's own.
py::dict shortcut_params(const py::kwargs& kwargs, std::initializer_list<std::pair<const char*, py::object>> own) {
    // The shortcut's own values are written last, so they win on a clashing key and come last in
    // key order. For example, `tucker(l, 8, dryrun=True)` gives `{'dryrun': True, 'rank': 8,
    // 'init_method': 'svd'}`.
    py::dict params;
    for (auto item : kwargs) params[item.first] = item.second;
    for (const auto& [key, value] : own) params[py::str(key)] = value;
    return params;
}

py::object run_shortcut(py::object self, const char* name, py::object layer, py::dict params,
                        py::object model = py::none()) {
    // `model` is passed only when given, so otherwise `execute` uses its own None default.
    py::object operation = mod.attr("LayerOperation")(name, layer, params);
    if (model.is_none()) return self.attr("execute")(operation);
    return self.attr("execute")(operation, py::arg("model") = model);
}

// The class-level dict is created once here, so every Kestrix and every subclass that does not
// rebind `OPERATORS` files into and reads from the same registry.
void define_kestrix(py::module_& m) {
    tk::ClassBuilder(m, "Kestrix")
        .doc(R"(Operator registry and single-operation executor around a framework adaptor.

`OPERATORS` maps an operator name to its primitive class, filled by `register` when the
primitive modules load. `execute(op)` builds `OPERATORS[op.name](framework, **op.params)`
and returns the layers that replace `op.layer`; the shortcuts (`tucker`, `cp`, ...) do the
same from keywords.

Example
-------
>>> k = Kestrix(framework)
>>> k.estimate_size(LayerOperation('svd', linear_layer, {'rank': 4}))   # parameters after
>>> k.svd_linear(linear_layer, 4)                                      # the two new layers)")
        // One registry for the whole process, shared by every instance and subclass.
        .attr("OPERATORS", py::dict())
        .def_classmethod("register_operator(cls, name, op_cls)", [](py::object cls, py::object name, py::object op_cls) {
            // The registry is written through `cls`, so it lands in whichever dict `cls` resolves
            // `OPERATORS` to.
            py::object operators = cls.attr("OPERATORS");
            // Re-registering a name warns and then replaces it, so the last registration wins.
            if (tk::contains(operators, name)) tk::Module(MODULE).warning("Overriding kestrix operator %s", name);
            operators[name] = op_cls;
        }, "File `op_cls` under `name` in the process-wide registry; a name filed before is overridden with a warning.")
        .def_static("make_operator(name, layer, params)", [](py::object name, py::object layer, py::object params) {
            // Only the operation record is built here. The operator class is built later, by
            // `_make_operator`.
            return mod.attr("LayerOperation")(name, layer, params);
        }, "The `LayerOperation` (name, layer, params).")
        .def("__init__(self, framework)",
             [](py::object self, py::object framework) {
                 // Every operator is built with the adaptor: a name or None taken here would fail at the
                 // first operation, mid-run, or as the fault of a model file being replayed.
                 mod.attr("check_framework")(framework, tk::format("{}()", py::type::of(self).attr("__name__")));
                 // The framework is stored only after `check_framework` accepts it. The label
                 // passed to that check is the instance's class name plus "()", so the message
                 // names a subclass correctly.
                 self.attr("framework") = framework;
             },
             "An engine whose operators build their layers through the adaptor `framework` (a "
             "tarvelo.framework.Framework); TypeError for anything else.")
        .def("execute(self, operation, model=None, trainer=None)", &execute_operation,
             R"(Run one operation: the new layers for `operation.layer` (None when the operator declines).

`model` is needed by operators with a side effect on the whole model (channel pruning);
`trainer` is offered to the primitive's `mutate_trainer`.)")
        .def("estimate_size(self, operation)", [](py::object self, py::object operation) {
            // A fresh primitive is built for each estimate. The operation's `choice` and `refusal`
            // are not touched and no trainer is involved.
            return self.attr("_make_operator")(operation).attr("estimate_size")(operation.attr("layer"));
        }, "The number of parameters `operation` would leave in place of its layer; nothing is changed.")
        .def("_make_operator(self, operation)", &make_primitive)
        .def("tucker(self, layer, rank, init_method='svd', **kwargs)",
             [](py::object self, py::object layer, py::object rank, py::object init_method, py::kwargs kw) {
                 // This shortcut and `cp` pass `rank` and `init_method` as params, with
                 // `init_method` defaulting to 'svd'.
                 return run_shortcut(self, "tucker", layer,
                                     shortcut_params(kw, {{"rank", rank}, {"init_method", init_method}}));
             },
             "Tucker-2 decomposition of a convolution: the three new layers.")
        .def("cp(self, layer, rank, init_method='svd', **kwargs)",
             [](py::object self, py::object layer, py::object rank, py::object init_method, py::kwargs kw) {
                 return run_shortcut(self, "cp", layer,
                                     shortcut_params(kw, {{"rank", rank}, {"init_method", init_method}}));
             },
             "CP decomposition of a convolution: the new layers.")
        .def("svd_linear(self, layer, rank, **kwargs)",
             [](py::object self, py::object layer, py::object rank, py::kwargs kw) {
                 // The registry key is "svd", not the method's name.
                 return run_shortcut(self, "svd", layer, shortcut_params(kw, {{"rank", rank}}));
             },
             "Truncated SVD of a fully connected layer: the two new layers.")
        .def("tensor_slicing(self, layer, rank, **kwargs)",
             [](py::object self, py::object layer, py::object rank, py::kwargs kw) {
                 // The registry key is "slicing".
                 return run_shortcut(self, "slicing", layer, shortcut_params(kw, {{"rank", rank}}));
             },
             "Re-size the inner connections of a decomposed block to `rank`.")
        .def("abscale(self, layer, alpha, **kwargs)",
             [](py::object self, py::object layer, py::object alpha, py::kwargs kw) {
                 // `alpha` is passed as the "alpha" param.
                 return run_shortcut(self, "abscale", layer, shortcut_params(kw, {{"alpha", alpha}}));
             },
             "Scale the layer's weights by `alpha`, one factor per output channel.")
        .def("identity(self, layer)",
             [](py::object self, py::object layer) { return run_shortcut(self, "identity", layer, py::dict()); },
             "Replace the layer by an identity.")
        .def("lsq(self, layer, **kwargs)", [](py::object self, py::object layer, py::kwargs kw) {
            // The only params are the caller's keywords.
            return run_shortcut(self, "lsq", layer, shortcut_params(kw, {}));
        }, "Learned step size quantization of the layer, with the operator's keywords.")
        .def("l2_pruning(self, layer, ratio, model, **kwargs)",
             [](py::object self, py::object layer, py::object ratio, py::object model, py::kwargs kw) {
                 // The model is passed on because a pruning operator resolves a side effect
                 // against it. Without it, `execute` raises TypeError.
                 return run_shortcut(self, "l2cprune", layer, shortcut_params(kw, {{"ratio", ratio}}), model);
             },
             "Prune the fraction `ratio` of the layer's output channels of least L2 norm, in `model`.")
        .finish();
}

// The decorator register_quantization_operator(framework) returns: registers an operator both with
// the framework adaptor and in the engine's registry.
void define_quantization_registration(py::module_& m) {
    // Instances hold only the framework. One is made per call of `register_quantization_operator`.
    tk::ClassBuilder(m, "_QuantizationRegistration")
        .doc("Class decorator registering a quantization operator with the framework and with Kestrix.")
        .def_fields("framework")
        .def("__call__(self, cls)", [](py::object self, py::object cls) {
            // Framework registration happens first, so a class with no `NAME` raises only after
            // the framework already has it.
            self.attr("framework").attr("register_quantization_method")(cls);
            mod.attr("Kestrix").attr("register_operator")(cls.attr("NAME"), cls);
            // Returning the class unchanged lets this instance be used as a class decorator.
            return cls;
        }, "Register `cls` with the framework and under its NAME with Kestrix; return it.")
        .finish();
    // Each call returns a new decorator bound to `framework`.
    tk::def_function(m, "register_quantization_operator(framework)",
                     [](py::object framework) { return mod.attr("_QuantizationRegistration")(framework); },
                     "A class decorator registering a quantization operator with `framework` and with Kestrix.");
}

// ---------------------------------------------------------------- executor

// The model's reason `why` to keep `layer` as it is, as the line "<layer kind> <path>: <why>" noted in
// its `refusals` (the plans split it at ": " to name the layer); returns the line.
py::object note_refusal(py::object model, py::object layer, py::object why) {
    // A layer without `meta`, or with `meta` None, gets an empty path. For example, a `Linear`
    // with why "frozen" gives "Linear : frozen".
    py::object path = py::getattr(layer, "meta", py::none()).is_none()
                          ? py::object(py::str(""))
                          : py::object(mod.attr("native_path")(layer));
    py::object line = py::str(tk::format("{} {}: {}", py::type::of(layer).attr("__name__"), path, why));
    // The line is built and returned even when the model has no `refusals` list to append to.
    py::object refusals = py::getattr(model, "refusals", py::none());
    if (!refusals.is_none()) refusals.attr("append")(line);
    return line;
}

// The model's reason to refuse `new_layers` in place of the operation's layer, noted (note_refusal);
// None when it takes them (or changes the layer in place). A model without the member refuses nothing.
py::object replacement_refusal(py::object model, py::object operation, py::object new_layers) {
    py::object layer = operation.attr("layer");
    // A result that is exactly the old layer, as one element, means an in-place change. The model
    // is not asked about it.
    if (py::len(new_layers) == 1 && py::object(new_layers[py::int_(0)]).ptr() == layer.ptr()) return py::none();
    // A model without `replacement_refusal` accepts every replacement.
    py::object ask = py::getattr(model, "replacement_refusal", py::none());
    if (ask.is_none()) return py::none();
    // The model is asked with the old layer and the new layers. A None answer means it accepts
    // them.
    py::object why = ask(layer, new_layers);
    if (why.is_none()) return why;
    return note_refusal(model, layer, why);
}

// Runs each operation in list order on `model`. Skipped, declined and refused entries are set to
// None in place. Fine-tuning may swap in a new model that the later operations then run on.
py::object execute_operations(py::object self, py::object model, py::object operations, py::object retune) {
    // The length is read once. Entries are replaced by None but never removed, so the indices stay
    // valid.
    const size_t total = py::len(operations);
    for (size_t n = 0; n < total; ++n) {
        py::object operation = operations[py::int_(n)];
        if (is_empty_operation(operation)) {
            mod.debug(progress("Skipping", n, total));
            continue;
        }
        mod.debug(progress("Applying", n, total));
        // The policy's trainer is saved before the hook and the operation run, and is put back
        // after fine-tuning.
        py::object kept_trainer = retune.attr("trainer");
        // Duck-typed policies need not offer the hook.
        if (py::hasattr(retune, "before_operation")) retune.attr("before_operation")(operation);
        // The same model and the saved trainer are handed to every operation, so side effects and
        // `mutate_trainer` act on the current model.
        py::object new_layers = self.attr("kestrix").attr("execute")(operation, py::arg("model") = model,
                                                                     py::arg("trainer") = kept_trainer);
        if (new_layers.is_none()) {
            mod.debug(tk::format("Operator {} returned None, no update", operation));
            // A declined entry becomes None, which `get_methods_names` and `get_op_params` later
            // report as None.
            operations[py::int_(n)] = py::none();
            continue;
        }
        // A replacement the model refuses (its layer frozen, a forward that would no longer run) leaves
        // the layer as it was, noted as a refused prune is, and the operations after it go on.
        py::object refusal = replacement_refusal(model, operation, new_layers);
        if (!refusal.is_none()) {
            // The refusal is stored on the operation object, which survives in the caller's hands
            // even though its list entry is cleared.
            note(operation, "refusal", refusal);
            mod.debug(tk::format("Replacement refused, operator {} is cancelled: {}", operation, refusal));
            operations[py::int_(n)] = py::none();
            continue;
        }
        mod.debug("Updating model");
        // The operation itself goes with the replacement, so the model can record what was done
        // and what was chosen.
        model.attr("replace_layer")(operation.attr("layer"), new_layers, operation);
        // `fine_tune` runs only after the replacement, and only for applied operations.
        py::object trained = retune.attr("fine_tune")(model, operation, new_layers);
        // A trained result is absorbed into the model, and the result of that is the model that
        // every later operation and the return value use.
        if (!trained.is_none()) model = model.attr("absorb_native")(trained);
        // The saved trainer is restored after each applied operation, so a trainer the policy set
        // during fine-tuning does not carry into the next operation.
        retune.attr("trainer") = kept_trainer;
    }
    // The returned model may be a different object from the one passed in.
    return model;
}

void define_executor(py::module_& m) {
    // `note_refusal` is exported so that other modules can note reasons in the same "<kind>
    // <path>: <why>" form.
    tk::def_function(m, "note_refusal(model, layer, why)", &note_refusal,
                     "Notes in `model.refusals` why `layer` is kept as it is, as \"<layer kind> <path>: <why>\"; "
                     "returns that line.");
    tk::ClassBuilder(m, "KestrixExecutor")
        .doc("Runs a list of layer operations on a model, one after the other, under a fine-tuning policy.")
        .def_fields("kestrix")
        .def("_execute_operations(self, model, operations, retune)", &execute_operations)
        .def("execute(self, model, operations, retune=None)",
             [](py::object self, py::object model, py::object operations, py::object retune) {
                 // A new `NoneRetune` is made for each call with no policy, so runs share no
                 // fine-tuning state.
                 if (retune.is_none()) retune = mod.attr("NoneRetune")();
                 // The operation list is handed to `begin_fine_tuning_round`. The value its
                 // context gives is the policy the operations run under, and the round closes once
                 // they finish or raise.
                 return tk::with_context(retune.attr("begin_fine_tuning_round")(operations),
                                         [&](py::object policy) {
                                             // The loop is looked up on `self`, so a subclass may
                                             // override `_execute_operations`.
                                             return self.attr("_execute_operations")(model, operations, policy);
                                         });
             },
             R"(Run `operations` on `model` in order, in one fine-tuning round of `retune` (default: never).

Each operation's new layers replace its layer in the model; an operation the operator declines
is set to None in the list. Returns the model (a new one when fine-tuning rebuilt it).)")
        .finish();
}

// ---------------------------------------------------------------- applicator and generator

py::object op_param(py::handle operation, py::handle param) {
    // A None entry, or one whose name is None, gives None whatever `param` is.
    if (is_empty_operation(operation)) return py::none();
    if (tk::equal(param, "name")) return operation.attr("name");
    if (tk::equal(param, "params")) return operation.attr("params");
    // Any other key is read from params. For example, 'rank' on `{'rank': 4}` gives 4, and a
    // missing key raises whatever the mapping raises.
    return operation.attr("params")[param];
}

void define_applicator(py::module_& m) {
    tk::ClassBuilder(m, "KestrixApplicator", tk::Meta::ABC)
        .doc("A layer transformation: chooses layers, generates one operation per layer or block and "
             "executes them with a fine-tuning policy.")
        .def("__init__(self, kestrix, layer_getter=None, retune=None, dryrun=False)",
             [](py::object self, py::object kestrix, py::object layer_getter, py::object retune, py::object dryrun) {
                 // The base initialiser runs before any field is set.
                 tk::super(self).attr("__init__")();
                 self.attr("kestrix") = kestrix;
                 // `LayersGetter` is looked up at construction time.
                 py::object getter_cls = tk::lookup("tarvelo.core.gatherum", "LayersGetter");
                 // Anything that is not already a getter, such as a pattern string, goes through
                 // `LayersGetter.factory`.
                 if (!py::isinstance(layer_getter, getter_cls))
                     layer_getter = getter_cls.attr("factory")(layer_getter);
                 self.attr("layer_getter") = layer_getter;
                 // `retune` may stay None. The executor then substitutes `NoneRetune`.
                 self.attr("retune") = retune;
                 self.attr("dryrun") = dryrun;
             },
             R"(A transformation through `kestrix`; `layer_getter` is a `LayersGetter` or a pattern string,
`retune` the fine-tuning policy, `dryrun` passed to every operation.)")
        .def("get_layers(self, model)", [](py::object self, py::object model) {
            return self.attr("layer_getter").attr("get_from_model")(model);
        }, "The layers of `model` this transformation may touch, in its getter's order.")
        .def_abstract("build_generator(self)", [](py::object) { return py::none(); },
                      "The `KestrixGenerator` that turns the chosen layers into operations.")
        .def("build_executor(self)",
             [](py::object self) { return mod.attr("KestrixExecutor")(self.attr("kestrix")); },
             "The executor the operations run through.")
        .def("apply(self, model, verbose=False)",
             [](py::object self, py::object model, py::object verbose) {
                 // The generator's list is what gets mutated and executed, so None entries set by
                 // the executor show up in this same list afterwards.
                 py::object operations = self.attr("build_generator")().attr("generate")(model);
                 // Every entry must have a mutable params mapping here. Its "dryrun" key is set to
                 // this transformation's flag, replacing any value the generator set.
                 for (py::handle operation : operations)
                     operation.attr("params")[py::str("dryrun")] = self.attr("dryrun");
                 if (tk::truth(verbose)) self.attr("_log_operations")(operations);
                 // The executor gets `self.retune` exactly as stored, None included.
                 return self.attr("build_executor")().attr("execute")(model, operations, self.attr("retune"));
             },
             "Generate the operations for `model` and run them; returns the transformed model.")
        .def("_log_operations(self, operations)", [](py::object self, py::object operations) {
            // Both the concrete class and the whole operation list are logged.
            tk::Module(MODULE).debug(tk::format("{}: {}", py::type::of(self), operations));
        })
        .def("get_methods_names(self, operations)",
             [](py::object self, py::object operations) { return self.attr("get_op_params")(operations, "name"); },
             "The operator name of each operation (None for an empty one).")
        .def_static("get_op_params(operations, param)", [](py::object operations, py::object param) {
            py::list values;
            // The output has one value per operation, in list order, so empty entries stay in
            // position as None.
            for (py::handle operation : operations) values.append(op_param(operation, param));
            return values;
        }, "Per operation: its name for 'name', its params for 'params', else `params[param]`; None for an empty one.")
        .finish();
}

void define_generator(py::module_& m) {
    tk::ClassBuilder(m, "KestrixGenerator", tk::Meta::ABC)
        .doc("Turns the layers a getter chooses into the list of operations to run.")
        .def_fields("layer_getter", [](py::object self) {
            tk::super(self).attr("__init__")();
        })
        .def("generate(self, model)", [](py::object self, py::object model) {
            // The getter decides which layers are chosen and in what order, and the subclass turns
            // that list into operations.
            py::object layers = self.attr("layer_getter").attr("get_from_model")(model);
            return self.attr("generate_operations")(layers);
        }, "The operations for the layers the getter chooses in `model`.")
        .def_abstract("generate_operations(self, layers)", [](py::object, py::object) { return py::none(); },
                      "The list of `LayerOperation`s for `layers` (the getter's list, depth groups as lists).")
        .finish();
}

}  // namespace

PYBIND11_MODULE(kestrix, m) {
    // The logger is set up before any class is defined. The classes follow in order, each defined
    // before the one that wraps or executes it.
    tk::init_logger(m);
    define_layer_operation(m);
    define_layer_operation_factory(m);
    define_kestrix(m);
    define_quantization_registration(m);
    define_executor(m);
    define_applicator(m);
    define_generator(m);
}
