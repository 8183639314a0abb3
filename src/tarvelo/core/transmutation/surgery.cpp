// Channel pruning: ratio functions over the ordered layer list, the pruning operation factory, the
// ratio generator, direct pruning from per-layer lists, and the ratio-based and pivot-bin pruners.
#include "toolkit/toolkit.hpp"
#include "toolkit/words.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.kestrix.primitives._primitives", {"check_pruning_ratio"}},
    {"tarvelo.core.kestrix.kestrix", {"Kestrix", "KestrixApplicator", "KestrixExecutor", "KestrixGenerator", "LayerOperationFactory"}},
    {"tarvelo.core.transmutation.base", {"ABKestrixApplicator", "KestrixPolicyPivotsGenerator", "NoneOperation"}},
    {"tarvelo.framework.model", {"LayerGroup"}},
    {"tarvelo.framework.tessel", {"BaseConvolution", "Linear"}},
};

namespace {

// This module's dotted name, through which `mod` reads the names defined below at call time.
const char* MODULE = "tarvelo.core.transmutation.surgery";
const char* KESTRIX = "tarvelo.core.kestrix.kestrix";
const char* BASE = "tarvelo.core.transmutation.base";

// Names this module imported at load; read through the module so that a patched name takes effect.
const tk::Module mod(MODULE);

// A list, a tuple or a LayerGroup counts as a group: its members are pruned separately but share
// the one ratio its entry receives.
bool is_group(py::handle entry) {
    return PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr()) ||
           py::isinstance(entry, tk::lookup("tarvelo.framework.model", "LayerGroup"));
}

// ---------------------------------------------------------------- ratio functions

void define_ratio_functions(py::module_& m) {
    // The abstract ratio-function base: subclasses give compute_ratios, and __call__ clips each
    // raw ratio into the bounds declared by its fields.
    py::object base =
        tk::ClassBuilder(m, "LayersToRatioFunction", tk::Meta::ABC)
            .doc(R"(One pruning ratio per layer of an ordered list, from `low` (and `high`), clipped to [lower_bound, upper_bound].

Example
-------
>>> fn = LayersToRatioFunction.factory('linear', upper_bound=0.5)
>>> fn([conv1, conv2, conv3, conv4], 0.1, 0.7)
[0.1, 0.3, 0.5, 0.5])")
            .def_static("factory(arg, **kwargs)",
                        [](py::object arg, py::kwargs kwargs) -> py::object {
                            // An existing ratio function is returned as is and the keyword
                            // arguments are then ignored; a name that matches neither 'uniform'
                            // nor 'linear' raises a TypeError with no message.
                            if (py::isinstance(arg, mod.attr("LayersToRatioFunction"))) return arg;
                            if (tk::equal(arg, "uniform")) return mod.attr("UniformRatios")(**kwargs);
                            if (tk::equal(arg, "linear")) return mod.attr("LinearRatios")(**kwargs);
                            tk::raise(tk::TypeError());
                        },
                        "`arg` itself when it is a ratio function, else a new one by name ('uniform' or "
                        "'linear') made with the keyword arguments; TypeError for anything else.")
            .def_fields("lower_bound=float('-inf'), upper_bound=float('inf')")
            .def("__call__(self, layers, low, high=None)",
                 [](py::object self, py::object layers, py::object low, py::object high) {
                     // Each raw ratio is first raised to lower_bound and then lowered to
                     // upper_bound. With upper_bound 0.5, raw ratios [0.1, 0.3, 0.5, 0.7] become
                     // [0.1, 0.3, 0.5, 0.5]. A ratio that compares false to both bounds, such as
                     // NaN, comes out as lower_bound.
                     py::object raw = self.attr("compute_ratios")(layers, low, high);
                     py::list out;
                     for (py::handle r : raw) {
                         py::object lower = self.attr("lower_bound"), upper = self.attr("upper_bound");
                         py::object c = tk::greater(r, lower) ? py::reinterpret_borrow<py::object>(r) : lower;
                         out.append(tk::less(c, upper) ? c : upper);
                     }
                     return out;
                 },
                 "The ratio of every entry of `layers` (a layer or a group), clipped to the bounds.")
            .def_abstract("compute_ratios(self, layers, low, high=None)",
                          [](py::object, py::object, py::object, py::object) -> py::object {
                              // The base gives no ratios of its own; each subclass supplies
                              // compute_ratios.
                              tk::raise(tk::NotImplementedError());
                          },
                          "The unclipped ratios, one per entry of `layers`.")
            .finish();

    // len(layers) counts entries, so a group gets a single `low` that its members share later on.
    py::object uniform = tk::ClassBuilder(m, "UniformRatios", {base})
                             .doc("Every layer gets `low`.")
                             .def("compute_ratios(self, layers, low, high=None)",
                                  [](py::object, py::object layers, py::object low, py::object) {
                                      py::list out;
                                      const size_t n = py::len(layers);
                                      for (size_t i = 0; i < n; ++i) out.append(low);
                                      return out;
                                  },
                                  "`low` for every entry of `layers`; `high` is ignored.")
                             .finish();

    // Derives from UniformRatios so that calling without `high` falls back to the uniform ratios.
    tk::ClassBuilder(m, "LinearRatios", {uniform})
        .doc("Evenly spaced from `low` at the first layer to `high` at the last; uniform without `high`.")
        .def("compute_ratios(self, layers, low, high=None)",
             [](py::object self, py::object layers, py::object low, py::object high) -> py::object {
                 if (high.is_none()) return tk::super(self).attr("compute_ratios")(layers, low, high);
                 // numpy's linspace includes both ends: low 0.1, high 0.7 over four entries gives
                 // [0.1, 0.3, 0.5, 0.7]; one entry gives [low] and none gives [].
                 return tk::call("numpy", "linspace", low, high, py::len(layers)).attr("tolist")();
             },
             "`low` to `high` evenly spaced over `layers`; `low` everywhere when `high` is None.")
        .finish();

    tk::ClassBuilder(m, "LambdaRatios", {base})
        .doc("Ratios from a caller's function(layers, low[, high]).")
        .def("__init__(self, function, **kwargs)",
             [](py::object self, py::object function, py::kwargs kwargs) {
                 // The keyword arguments set the base's lower_bound and upper_bound fields.
                 tk::super(self).attr("__init__")(**kwargs);
                 self.attr("function") = function;
             },
             "Ratios from `function`; the keyword arguments are the bounds.")
        .def("compute_ratios(self, layers, low, high=None)",
             [](py::object self, py::object layers, py::object low, py::object high) {
                 // Leaving `high` out of the call lets a caller's function of (layers, low) alone
                 // work when no `high` is set.
                 if (high.is_none()) return self.attr("function")(layers, low);
                 return self.attr("function")(layers, low, high);
             },
             "function(layers, low), or function(layers, low, high) when `high` is given.")
        .finish();
}

// ---------------------------------------------------------------- operations and generator

// The pruning operator of a method keyword ('l1_norm' -> 'l1cprune'); an operator name stands for
// itself, so operations generated here can be made again from their own names.
py::object operator_name(py::object method) {
    // A method keyword maps to its operator ('l1_norm' -> 'l1cprune'); an operator name that is
    // not itself a keyword is returned unchanged ('l1cprune' -> 'l1cprune'); any other value fails
    // on the final dict lookup with KeyError.
    py::dict table = mod.attr("_KESTRIX_MAP");
    if (!tk::contains(table, method) && tk::contains(table.attr("values")(), method)) return method;
    return table[method];
}

// Registers _RatioBasedPruningOperation, a factory holding one ratio, one method and a channel
// multiple that turns each layer into (operator name, params).
void define_pruning_operation(py::module_& m) {
    tk::ClassBuilder(m, "_RatioBasedPruningOperation", {tk::lookup(KESTRIX, "LayerOperationFactory")})
        .doc("Prunes a ratio of a layer's output channels by one method; records the layer's output size "
             "in meta['ref_size'] when the operation is made.")
        .def_fields("ratio, method, multiple_of=1")
        .def("_make_layer_op(self, layer)",
             [](py::object self, py::object layer) {
                 // Refused when the operation is made, not deep inside the operator.
                 tk::lookup("tarvelo.core.kestrix.primitives._primitives", "check_pruning_ratio")(self.attr("ratio"));
                 // Only the ratio and the channel multiple are passed to the operator; the method
                 // chooses which operator runs.
                 py::dict params;
                 params["ratio"] = self.attr("ratio");
                 params["multiple_of"] = self.attr("multiple_of");
                 // Making the operation records the layer's current output size in its meta as a
                 // side effect; a layer that is neither a convolution nor a Linear layer gets no
                 // ref_size.
                 if (py::isinstance(layer, mod.attr("BaseConvolution")))
                     layer.attr("meta")["ref_size"] = layer.attr("out_channels");
                 else if (py::isinstance(layer, mod.attr("Linear")))
                     layer.attr("meta")["ref_size"] = layer.attr("out_dimensions");
                 return py::make_tuple(operator_name(self.attr("method")), params);
             },
             "(operator name, {ratio, multiple_of}) for `layer`; ValueError for a ratio outside [0, 1].")
        .def_static("make_from_args(layer, ratio, method, multiple_of)",
                    [](py::object layer, py::object ratio, py::object method, py::object multiple_of) {
                        // Builds a one-off factory with these settings and makes the operation for
                        // `layer` at once, through the module so a patched class is used.
                        return mod.attr("_RatioBasedPruningOperation")(ratio, method, multiple_of)
                            .attr("make_layer_op")(layer);
                    },
                    "The pruning operation on `layer` with these settings.")
        .finish();
}

// Registers RatioGenerator; after its fields are set, the base generator is initialised with the
// layer getter.
void define_ratio_generator(py::module_& m) {
    tk::ClassBuilder(m, "RatioGenerator", {tk::lookup(KESTRIX, "KestrixGenerator")})
        .doc("One pruning operation per layer (per member of a group) with the ratio ratios_fn gives it.")
        .def_fields("layer_getter, method, ratios_fn",
                    [](py::object self) { tk::super(self).attr("__init__")(self.attr("layer_getter")); })
        .def("generate_operations(self, layers)",
             [](py::object self, py::object layers) {
                 // ratios_fn is called with the layers alone, so the function a pruner builds must
                 // carry its own low and high.
                 py::object ratios = self.attr("ratios_fn")(layers);
                 const size_t n_ratios = py::len(ratios), n_layers = py::len(layers);
                 // A real error, not an assertion: under -O a short list would leave layers unpruned.
                 if (n_ratios != n_layers)
                     tk::raise(tk::ValueError(), tk::format("the ratio function gave {} for {}",
                                                            tk::counted(py::int_(n_ratios), "ratio"),
                                                            tk::counted(py::int_(n_layers), "layer")));
                 mod.debug(tk::format("Ratios: {}", ratios));
                 py::list ratio_list = tk::copy_list(ratios), layer_list = tk::copy_list(layers), out;
                 py::object op_cls = mod.attr("_RatioBasedPruningOperation");
                 for (size_t i = 0; i < n_layers; ++i) {
                     // One factory per entry: with entries [conv1, (conv2, conv3)] and ratios
                     // [0.1, 0.4], three operations come out, with ratios 0.1, 0.4 and 0.4, so the
                     // output is longer than `layers` whenever a group has more than one member.
                     py::object factory = op_cls(ratio_list[i], self.attr("method"));
                     py::object entry = layer_list[i];
                     if (is_group(entry)) {
                         for (py::handle member : entry) out.append(factory.attr("make_layer_op")(member));
                     } else {
                         out.append(factory.attr("make_layer_op")(entry));
                     }
                 }
                 return out;
             },
             "One operation per layer, a group's members sharing its ratio; ValueError when ratios_fn "
             "gives a list of another length than `layers`.")
        .finish();
}

// ---------------------------------------------------------------- direct pruning

void log_op(py::object operations) {
    // Reads the pruner class through the module; its get_op_params turns operator names back into
    // method keywords for the log.
    py::object pruner = mod.attr("RatioBasedChannelPruner");
    mod.debug(tk::format("Methods {}", pruner.attr("get_op_params")(operations, "name")));
    mod.debug(tk::format("Ratios {}", pruner.attr("get_op_params")(operations, "ratio")));
}

// Builds one pruning operation per layer and runs them in a graph-surgeon session opened with
// `model_args`, so the model is traced for the edits.
py::object prune(py::object kestrix, py::object model, py::object model_args, py::object ratios, py::object methods,
                 py::object layers, py::object gatherum, py::object multiple_of, py::object retune,
                 py::object verbose) {
    py::object executor = tk::lookup(KESTRIX, "KestrixExecutor")(kestrix);
    // `gatherum` replaces `layers` outright; when both are None, taking the length of None fails
    // before anything is built.
    if (!gatherum.is_none()) layers = gatherum.attr("get_from_model")(model);
    const size_t n = py::len(layers);
    // A single method that is neither a list nor a tuple, a string included, is repeated for every
    // layer: 'l1_norm' over three layers becomes ['l1_norm'] * 3.
    if (!PyList_Check(methods.ptr()) && !PyTuple_Check(methods.ptr())) {
        py::list replicated;
        for (size_t i = 0; i < n; ++i) replicated.append(methods);
        methods = replicated;
    }
    // The lengths are checked only after replication, so a scalar method never causes a mismatch;
    // ratios must still hold exactly one entry per layer.
    if (n != py::len(ratios) || n != py::len(methods))
        tk::raise(tk::RuntimeError(), "Lists of layers, methods and ratios should be of equal length");
    py::list layer_list = tk::copy_list(layers), ratio_list = tk::copy_list(ratios),
             method_list = tk::copy_list(methods), operations;
    py::object op_cls = mod.attr("_RatioBasedPruningOperation");
    for (size_t i = 0; i < n; ++i) {
        py::object layer = layer_list[i], ratio = ratio_list[i];
        // A None ratio leaves that layer unchanged and its method is never read.
        if (ratio.is_none())
            operations.append(tk::lookup(BASE, "NoneOperation")().attr("make_layer_op")(layer));
        else
            operations.append(op_cls.attr("make_from_args")(layer, ratio, method_list[i], multiple_of));
    }
    if (tk::truth(verbose)) mod.attr("log_op")(operations);
    // Only the execution runs inside the session; the operations, and the ref_size each one writes
    // into its layer's meta, are made before the session opens.
    return tk::with_context(model.attr("graph_surgeon_session")(model_args), [&](py::object) {
        return executor.attr("execute")(model, operations, retune);
    });
}

// The values of `values` (one per entry) repeated for every member that entry gave.
py::object expand_by(py::object values, const std::vector<size_t>& owner) {
    // owner[k] is the index of the entry that gave member k: owner [0, 1, 1] turns values [0.1,
    // 0.4] into [0.1, 0.4, 0.4].
    py::list source = tk::copy_list(values), out;
    for (size_t i : owner) out.append(source[i]);
    return out;
}

// ---------------------------------------------------------------- pruners

void define_pruner(py::module_& m) {
    // The pruner keeps low, high, their bounds, the method and the channel multiple, and builds a
    // RatioGenerator from them each time operations are generated.
    py::object pruner =
        tk::ClassBuilder(m, "RatioBasedChannelPruner", {tk::lookup(KESTRIX, "KestrixApplicator")})
        .doc(R"(Prunes the output channels of its getter's layers by per-layer ratios from `low` (and `high`) through a ratio function, inside one graph-surgeon session per call.

Example
-------
>>> pruner = RatioBasedChannelPruner(kestrix, low=0.1, high=0.5, method='l1_norm')
>>> pruner.prune(model, model_args)   # 10 % of the first layer's channels up to 50 % of the last
>>> RatioBasedChannelPruner(kestrix, 0.3, low_to_high_fn=lambda layers, low: [low] * len(layers)))")
        .def("__init__(self, kestrix, low, high=None, low_to_high_fn=None, low_bound=float('-inf'), "
             "high_bound=float('inf'), method='random', multiple_of=1, **kwargs)",
             [](py::object self, py::object kestrix, py::object low, py::object high, py::object low_to_high_fn,
                   py::object low_bound, py::object high_bound, py::object method, py::object multiple_of,
                   py::kwargs kwargs) {
                 // The applicator base is initialised first with the remaining keyword arguments
                 // (layer getter, retune, dryrun).
                 tk::super(self).attr("__init__")(kestrix, **kwargs);
                 self.attr("multiple_of") = multiple_of;
                 self.attr("method") = method;
                 self.attr("low") = low;
                 self.attr("low_bound") = low_bound;
                 self.attr("high") = high;
                 self.attr("high_bound") = high_bound;
                 // The ratio function is chosen in this order: a LayersToRatioFunction is used as
                 // is, keeping its own bounds and ignoring low_bound and high_bound; any other
                 // non-None value is wrapped in LambdaRatios with those bounds; otherwise uniform
                 // ratios are used without `high` and linear ratios with it.
                 py::object fn_base = mod.attr("LayersToRatioFunction");
                 py::object ratios_fn;
                 if (py::isinstance(low_to_high_fn, fn_base))
                     ratios_fn = low_to_high_fn;
                 else if (!low_to_high_fn.is_none())
                     ratios_fn = mod.attr("LambdaRatios")(low_to_high_fn, py::arg("lower_bound") = low_bound,
                                                          py::arg("upper_bound") = high_bound);
                 else
                     ratios_fn = fn_base.attr("factory")(high.is_none() ? "uniform" : "linear",
                                                         py::arg("lower_bound") = low_bound,
                                                         py::arg("upper_bound") = high_bound);
                 self.attr("ratios_fn") = ratios_fn;
             },
             R"(A pruner run through `kestrix`.

Parameters
----------
low, high : the ratios of the first and the last layer; every layer gets `low` when `high` is None.
low_to_high_fn : a `LayersToRatioFunction`, or a function(layers, low[, high]) giving the ratios.
low_bound, high_bound : every ratio is clipped to them.
method : 'random', 'slice', 'l1_norm' or 'l2_norm'.
multiple_of : the channels left are a multiple of it.
kwargs : go to `KestrixApplicator` (layer_getter, retune, dryrun).)")
        .def("_log_operations(self, operations)",
             [](py::object, py::object operations) { mod.attr("log_op")(operations); })
        .def_static("get_op_params(operations, param)",
                    [](py::object operations, py::object param) -> py::object {
                        // The base gives each operation's `param`; only for 'name' are operator
                        // names mapped back to method keywords, a None name staying None. An
                        // operator name missing from the inverse table fails with KeyError.
                        py::object values =
                            tk::lookup(KESTRIX, "KestrixApplicator").attr("get_op_params")(operations, param);
                        if (!tk::equal(param, "name")) return values;
                        py::object inverse = mod.attr("_INVERSE_KESTRIX_MAP");
                        py::list keywords;
                        for (py::handle v : values)
                            keywords.append(v.is_none() ? py::object(py::none()) : py::object(inverse[v]));
                        return keywords;
                    },
                    "The `param` of every operation; for 'name', the method keywords ('random', 'l1_norm' "
                    "...) instead of the operator names.")
        .def("get_ratios(self, operations)",
             [](py::object self, py::object operations) { return self.attr("get_op_params")(operations, "ratio"); },
             "The ratio of every operation.")
        .def("build_generator(self)",
             [](py::object self) {
                 // Reads the pruner at every generation, so a changed `low` takes effect at once.
                 py::object ratios = tk::function("ratios(layers)", [self](py::object layers) {
                     // The closure reads low and high from the pruner at each call, so a change
                     // made after construction takes effect.
                     return self.attr("ratios_fn")(layers, self.attr("low"), self.attr("high"));
                 });
                 return mod.attr("RatioGenerator")(self.attr("layer_getter"), self.attr("method"), ratios);
             },
             "A `RatioGenerator` whose ratios come from the pruner's `low`, `high` and ratio function.")
        .def("prune(self, model, model_args, verbose=False)",
             [](py::object self, py::object model, py::object model_args, py::object verbose) {
                 // The session is opened with `model_args` and closed around the one apply call.
                 return tk::with_context(model.attr("graph_surgeon_session")(model_args), [&](py::object) {
                     return self.attr("apply")(model, py::arg("verbose") = verbose);
                 });
             },
             "Prunes `model` in place inside one graph-surgeon session opened with `model_args` (inputs "
             "that trace the model); returns what `apply` returns.")
        .def("lazy_prune(self, model, model_args, ratios=None, methods=None, gatherum=None, retune=None, "
             "verbose=False)",
             [](py::object self, py::object model, py::object model_args, py::object ratios, py::object methods,
                py::object gatherum, py::object retune, py::object verbose) {
                 // Layers from `gatherum` when given, else from the pruner's own getter; either
                 // way the generator used below is the pruner's.
                 py::object layers = gatherum.is_none() ? self.attr("get_layers")(model)
                                                        : gatherum.attr("get_from_model")(model);
                 // Operations are generated only when a list is missing, and then only the missing
                 // lists are taken from them.
                 bool given_ratios = !ratios.is_none(), given_methods = !methods.is_none();
                 if (!given_ratios || !given_methods) {
                     py::list operations =
                         tk::copy_list(self.attr("build_generator")().attr("generate_operations")(layers));
                     // The operators as generated: `prune` takes their names as they are.
                     if (!given_methods)
                         methods = tk::lookup(KESTRIX, "KestrixApplicator").attr("get_op_params")(operations, "name");
                     if (!given_ratios) ratios = self.attr("get_ratios")(operations);
                 }
                 // The pruning primitive takes layers, not groups: prune the members of every group,
                 // whatever its size, and spread a list the caller gave per entry over its members.
                 // Generated lists already hold one value per member.
                 py::list entries = tk::copy_list(layers);
                 // owner maps each flattened member back to the index of the entry it came from.
                 std::vector<size_t> owner;
                 py::list members;
                 bool grouped = false;
                 // Flattens every group into its members, whatever the group's size, while plain
                 // layers pass through; `grouped` records whether any group was seen.
                 for (size_t i = 0; i < py::len(entries); ++i) {
                     py::object entry = entries[i];
                     if (!is_group(entry)) {
                         members.append(entry);
                         owner.push_back(i);
                         continue;
                     }
                     grouped = true;
                     for (py::handle member : entry) {
                         members.append(member);
                         owner.push_back(i);
                     }
                 }
                 // Without groups the lists already line up with the layers, so nothing is spread.
                 if (grouped) {
                     layers = members;
                     auto spread = [&](py::object values) -> py::object {
                         // Only a list or tuple with one value per entry is spread over the
                         // members: with entries [conv1, (conv2, conv3)], ratios [0.2, 0.5] become
                         // [0.2, 0.5, 0.5] for layers [conv1, conv2, conv3]. Anything else, such
                         // as a single method string, is passed on unchanged for prune to handle.
                         bool per_entry = (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) &&
                                          py::len(values) == py::len(entries);
                         return per_entry ? expand_by(values, owner) : values;
                     };
                     if (given_ratios) ratios = spread(ratios);
                     if (given_methods) methods = spread(methods);
                 }
                 // With no retune given, the pruner's own policy is used.
                 if (retune.is_none()) retune = self.attr("retune");
                 // Goes through the module-level prune, so a patched version is called, and that
                 // call opens the graph-surgeon session.
                 return mod.attr("prune")(self.attr("kestrix"), model, model_args, ratios,
                                          py::arg("methods") = methods,
                                          py::arg("multiple_of") = self.attr("multiple_of"),
                                          py::arg("layers") = layers, py::arg("retune") = retune,
                                          py::arg("verbose") = verbose);
             },
             R"(Prunes `model` through `prune` with per-layer lists.

Parameters
----------
ratios, methods : one entry per layer (or per group, spread over its members); what the pruner's generator gives when None.
gatherum : picks the layers instead of the pruner's getter.
retune : the retune policy; the pruner's own when None.)")
        .finish();

    // Registers ABRatioBasedPruner, which combines the ratio pruner with the pivot applicator and
    // maps positions to ratios with fixed pivots instead of a ratio function.
    tk::ClassBuilder(m, "ABRatioBasedPruner", {pruner, tk::lookup(BASE, "ABKestrixApplicator")})
        .doc(R"(Prunes by position: layers before pivot a stay, layers in [a, b) lose `low` of their channels by `low_method`, layers from b on lose `high` by `high_method`.

Example
-------
>>> ABRatioBasedPruner(kestrix, a=0.5, b=0.75, low=0.2, high=0.6).prune(model, model_args))")
        .def("__init__(self, kestrix, a=0.0, b=1.0, low=0.2, high=0.8, low_method=None, high_method=None, **kwargs)",
             [](py::object self, py::object kestrix, py::object a, py::object b, py::object low, py::object high,
                      py::object low_method, py::object high_method, py::kwargs kwargs) {
                 // The base initialisers run first; they set `method`, which the two lines below
                 // fall back on.
                 tk::super(self).attr("__init__")(kestrix, py::arg("low") = low, py::arg("high") = high, py::arg("a") = a,
                                       py::arg("b") = b, **kwargs);
                 // A None low_method or high_method uses the pruner's single `method`, which
                 // defaults to 'random'.
                 self.attr("low_method") = low_method.is_none() ? self.attr("method") : low_method;
                 self.attr("high_method") = high_method.is_none() ? self.attr("method") : high_method;
             },
             "A pruner with pivots `a` and `b`; a method None is the pruner's `method`; other keyword "
             "arguments go to `RatioBasedChannelPruner`.")
        .def("build_generator(self)", [](py::object self) {
            // The three factories in pivot order: layers before `a` are left unchanged, layers in
            // [a, b) lose `low` of their channels by low_method, and layers from `b` on lose
            // `high` by high_method.
            py::object op_cls = mod.attr("_RatioBasedPruningOperation");
            py::tuple factories = py::make_tuple(tk::lookup(BASE, "NoneOperation")(),
                                                 op_cls(self.attr("low"), self.attr("low_method")),
                                                 op_cls(self.attr("high"), self.attr("high_method")));
            return tk::lookup(BASE, "KestrixPolicyPivotsGenerator")(
                self.attr("layer_getter"), py::make_tuple(self.attr("a"), self.attr("b")), factories,
                py::arg("absolute_pivots") = self.attr("absolute_ab"));
        }, "A `KestrixPolicyPivotsGenerator`: nothing before a, `low` by low_method, then `high` by high_method.")
        .finish();
}

}  // namespace

// Module set-up: the base module's public names are re-exported, the ratio functions are defined,
// the method tables are built, and then the operation, the generator, the functions and the
// pruners are registered.
PYBIND11_MODULE(surgery, m) {
    tk::init_logger(m);
    py::object base = tk::import(BASE);
    for (py::handle name : base.attr("__all__")) m.attr(name) = base.attr(name);
    define_ratio_functions(m);
    py::dict table, inverse;
    // The four method keywords and their operators fill both directions of the lookup at once, so
    // _KESTRIX_MAP and _INVERSE_KESTRIX_MAP always stay each other's inverse.
    for (auto [key, op] : {std::pair{"random", "rcprune"}, {"slice", "sprune"}, {"l1_norm", "l1cprune"},
                           {"l2_norm", "l2cprune"}}) {
        table[key] = op;
        inverse[op] = key;
    }
    m.attr("_KESTRIX_MAP") = table;
    m.attr("_INVERSE_KESTRIX_MAP") = inverse;
    define_pruning_operation(m);
    define_ratio_generator(m);
    tk::def_function(m,
                     "prune(kestrix, model, model_args, ratios, methods='random', layers=None, gatherum=None, "
                     "multiple_of=1, retune=None, verbose=False)",
                     &prune,
                     R"(Prunes `layers` of `model` through `kestrix` inside one graph-surgeon session.

Parameters
----------
ratios : one per layer; None leaves the layer unchanged.
methods : one per layer, or one method for all ('random', 'slice', 'l1_norm', 'l2_norm', or the operator name itself: 'rcprune', 'sprune', 'l1cprune', 'l2cprune').
gatherum : when given, picks the layers instead of `layers`.

Returns
-------
What `KestrixExecutor.execute` returns. RuntimeError when the lists differ in length.)");
    tk::def_function(m, "log_op(operations)", [](py::object operations) { log_op(operations); },
                     "Logs the methods and ratios of `operations` at debug level.");
    define_pruner(m);
}
