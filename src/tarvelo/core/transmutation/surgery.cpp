// Channel pruning: ratio functions over the ordered layer list, the pruning operation factory, the
// ratio generator, direct pruning from per-layer lists, and the ratio-based and pivot-bin pruners.
#include <limits>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.kestrix.kestrix", {"Kestrix", "KestrixApplicator", "KestrixExecutor", "KestrixGenerator", "LayerOperationFactory"}},
    {"tarvelo.core.transmutation.base", {"ABKestrixApplicator", "KestrixPolicyPivotsGenerator", "NoneOperation"}},
    {"tarvelo.framework.model", {"LayerGroup"}},
    {"tarvelo.framework.tessel", {"BaseConvolution", "Linear"}},
};

namespace {

const char* MODULE = "tarvelo.core.transmutation.surgery";
const char* KESTRIX = "tarvelo.core.kestrix.kestrix";
const char* BASE = "tarvelo.core.transmutation.base";

py::object mod_attr(const char* name) { return tk::lookup(MODULE, name); }

bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_group(py::handle entry) {
    return PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr()) ||
           py::isinstance(entry, tk::lookup("tarvelo.framework.model", "LayerGroup"));
}

// ---------------------------------------------------------------- ratio functions

void define_ratio_functions(py::module_& m) {
    py::object inf = py::float_(std::numeric_limits<double>::infinity());
    py::object neg_inf = py::float_(-std::numeric_limits<double>::infinity());

    tk::ClassBuilder base(m, "LayersToRatioFunction", tk::Meta::ABC);
    base.doc("One pruning ratio per layer of an ordered list, from `low` (and `high`), clipped to "
             "[lower_bound, upper_bound].")
        .def_static(
            "factory",
            [](py::object arg, py::kwargs kwargs) -> py::object {
                if (py::isinstance(arg, mod_attr("LayersToRatioFunction"))) return arg;
                if (arg.equal(py::str("uniform"))) return mod_attr("UniformRatios")(**kwargs);
                if (arg.equal(py::str("linear"))) return mod_attr("LinearRatios")(**kwargs);
                tk::raise(tk::TypeError());
            },
            py::arg("arg"))
        .def("__init__",
             [](py::object self, py::object lower_bound, py::object upper_bound) {
                 self.attr("lower_bound") = lower_bound;
                 self.attr("upper_bound") = upper_bound;
             },
             py::arg("lower_bound") = neg_inf, py::arg("upper_bound") = inf)
        .def("__call__",
             [](py::object self, py::object layers, py::object low, py::object high) {
                 py::object raw = self.attr("compute_ratios")(layers, low, high);
                 py::list out;
                 for (py::handle r : raw) {
                     py::object lower = self.attr("lower_bound"), upper = self.attr("upper_bound");
                     py::object c = compare(r, lower, Py_GT) ? py::reinterpret_borrow<py::object>(r) : lower;
                     out.append(compare(c, upper, Py_LT) ? c : upper);
                 }
                 return out;
             },
             py::arg("layers"), py::arg("low"), py::arg("high") = py::none())
        .def_abstract("compute_ratios",
                      [](py::object, py::object, py::object, py::object) -> py::object {
                          tk::raise(tk::NotImplementedError());
                      },
                      py::arg("layers"), py::arg("low"), py::arg("high") = py::none());
    tk::ClassRef base_ref = base.ref();
    base.finish();

    tk::ClassBuilder uniform(m, "UniformRatios", {base_ref.get()});
    uniform.doc("Every layer gets `low`.")
        .def("compute_ratios",
             [](py::object, py::object layers, py::object low, py::object) {
                 py::list out;
                 const size_t n = py::len(layers);
                 for (size_t i = 0; i < n; ++i) out.append(low);
                 return out;
             },
             py::arg("layers"), py::arg("low"), py::arg("high") = py::none());
    tk::ClassRef uniform_ref = uniform.ref();
    uniform.finish();

    tk::ClassBuilder(m, "LinearRatios", {uniform_ref.get()})
        .doc("Evenly spaced from `low` at the first layer to `high` at the last; uniform without `high`.")
        .def("compute_ratios",
             [uniform_ref](py::object self, py::object layers, py::object low, py::object high) -> py::object {
                 if (high.is_none())
                     return uniform_ref.get().attr("compute_ratios")(self, layers, low, high);
                 return tk::call("numpy", "linspace", low, high, py::len(layers)).attr("tolist")();
             },
             py::arg("layers"), py::arg("low"), py::arg("high") = py::none())
        .finish();

    tk::ClassBuilder lambda(m, "LambdaRatios", {base_ref.get()});
    tk::ClassRef lambda_ref = lambda.ref();
    lambda.doc("Ratios from a caller's function(layers, low[, high]).")
        .def("__init__",
             [lambda_ref](py::object self, py::object function, py::kwargs kwargs) {
                 tk::super(lambda_ref, self).attr("__init__")(**kwargs);
                 self.attr("function") = function;
             },
             py::arg("function"))
        .def("compute_ratios",
             [](py::object self, py::object layers, py::object low, py::object high) {
                 if (high.is_none()) return self.attr("function")(layers, low);
                 return self.attr("function")(layers, low, high);
             },
             py::arg("layers"), py::arg("low"), py::arg("high") = py::none())
        .finish();
}

// ---------------------------------------------------------------- operations and generator

// A ratio is the fraction of a layer's prunable output channels to remove: a real number in
// [0, 1] (the operator always keeps at least one channel). Anything else would fail deep inside
// the operator, or prune by a meaningless amount.
void check_ratio(py::handle ratio) {
    bool ok = py::isinstance(ratio, tk::lookup("numbers", "Real")) && !PyBool_Check(ratio.ptr());
    if (ok) {
        double r = py::cast<double>(tk::builtin("float")(ratio));
        ok = r >= 0.0 && r <= 1.0;
    }
    if (!ok) tk::raise(tk::ValueError(), tk::format("pruning ratio must be a number in [0, 1], got {!r}", ratio));
}

void define_pruning_operation(py::module_& m) {
    tk::ClassBuilder b(m, "_RatioBasedPruningOperation", {tk::lookup(KESTRIX, "LayerOperationFactory")});
    b.doc("Prunes a ratio of a layer's output channels by one method; records the layer's output size "
          "in meta['ref_size'] when the operation is made.")
        .def("__init__",
             [](py::object self, py::object ratio, py::object method, py::object multiple_of) {
                 self.attr("ratio") = ratio;
                 self.attr("method") = method;
                 self.attr("multiple_of") = multiple_of;
             },
             py::arg("ratio"), py::arg("method"), py::arg("multiple_of") = 1)
        .def("_make_layer_op",
             [](py::object self, py::object layer) {
                 check_ratio(self.attr("ratio"));
                 py::dict params;
                 params["ratio"] = self.attr("ratio");
                 params["multiple_of"] = self.attr("multiple_of");
                 if (py::isinstance(layer, mod_attr("BaseConvolution")))
                     layer.attr("meta")["ref_size"] = layer.attr("out_channels");
                 else if (py::isinstance(layer, mod_attr("Linear")))
                     layer.attr("meta")["ref_size"] = layer.attr("out_dimensions");
                 py::object name = mod_attr("_KESTRIX_MAP")[self.attr("method")];
                 return py::make_tuple(name, params);
             },
             py::arg("layer"))
        .def_static("make_from_args",
                    [](py::object layer, py::object ratio, py::object method, py::object multiple_of) {
                        return mod_attr("_RatioBasedPruningOperation")(ratio, method, multiple_of)
                            .attr("make_layer_op")(layer);
                    },
                    py::arg("layer"), py::arg("ratio"), py::arg("method"), py::arg("multiple_of"))
        .finish();
}

void define_ratio_generator(py::module_& m) {
    tk::ClassBuilder b(m, "RatioGenerator", {tk::lookup(KESTRIX, "KestrixGenerator")});
    tk::ClassRef cls = b.ref();
    b.doc("One pruning operation per layer (per member of a group) with the ratio ratios_fn gives it.")
        .def("__init__",
             [cls](py::object self, py::object layer_getter, py::object method, py::object ratios_fn) {
                 tk::super(cls, self).attr("__init__")(layer_getter);
                 self.attr("method") = method;
                 self.attr("ratios_fn") = ratios_fn;
             },
             py::arg("layer_getter"), py::arg("method"), py::arg("ratios_fn"))
        .def("generate_operations",
             [](py::object self, py::object layers) {
                 py::object ratios = self.attr("ratios_fn")(layers);
                 const size_t n_ratios = py::len(ratios), n_layers = py::len(layers);
                 // A real error, not an assertion: under -O a short list would leave layers unpruned.
                 if (n_ratios != n_layers)
                     tk::raise(tk::ValueError(), tk::format("the ratio function gave {} ratios for {} layers",
                                                            n_ratios, n_layers));
                 tk::Module(MODULE).debug(tk::format("Ratios: {}", ratios));
                 py::list ratio_list = tk::copy_list(ratios), layer_list = tk::copy_list(layers), out;
                 py::object op_cls = mod_attr("_RatioBasedPruningOperation");
                 for (size_t i = 0; i < n_layers; ++i) {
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
             py::arg("layers"))
        .finish();
}

// ---------------------------------------------------------------- direct pruning

void log_op(py::object operations) {
    tk::Module mod(MODULE);
    py::object pruner = mod_attr("RatioBasedChannelPruner");
    mod.debug(tk::format("Methods {}", pruner.attr("get_op_params")(operations, "name")));
    mod.debug(tk::format("Ratios {}", pruner.attr("get_op_params")(operations, "ratio")));
}

py::object prune(py::object kestrix, py::object model, py::object model_args, py::object ratios, py::object methods,
                 py::object layers, py::object gatherum, py::object multiple_of, py::object retune,
                 py::object verbose) {
    py::object executor = tk::lookup(KESTRIX, "KestrixExecutor")(kestrix);
    if (!gatherum.is_none()) layers = gatherum.attr("get_from_model")(model);
    const size_t n = py::len(layers);
    if (!PyList_Check(methods.ptr()) && !PyTuple_Check(methods.ptr())) {
        py::list replicated;
        for (size_t i = 0; i < n; ++i) replicated.append(methods);
        methods = replicated;
    }
    if (n != py::len(ratios) || n != py::len(methods))
        tk::raise(tk::RuntimeError(), "Lists of layers, methods and ratios should be of equal length");
    py::list layer_list = tk::copy_list(layers), ratio_list = tk::copy_list(ratios),
             method_list = tk::copy_list(methods), operations;
    py::object op_cls = mod_attr("_RatioBasedPruningOperation");
    for (size_t i = 0; i < n; ++i) {
        py::object layer = layer_list[i], ratio = ratio_list[i];
        if (ratio.is_none())
            operations.append(tk::lookup(BASE, "NoneOperation")().attr("make_layer_op")(layer));
        else
            operations.append(op_cls.attr("make_from_args")(layer, ratio, method_list[i], multiple_of));
    }
    if (tk::truth(verbose)) mod_attr("log_op")(operations);
    return tk::with_context(model.attr("graph_surgeon_session")(model_args), [&](py::object) {
        return executor.attr("execute")(model, operations, retune);
    });
}

// The values of `values` (one per entry) repeated for every member that entry gave.
py::object expand_by(py::object values, const std::vector<size_t>& owner) {
    py::list source = tk::copy_list(values), out;
    for (size_t i : owner) out.append(source[i]);
    return out;
}

// ---------------------------------------------------------------- pruners

void define_pruner(py::module_& m) {
    py::object inf = py::float_(std::numeric_limits<double>::infinity());
    py::object neg_inf = py::float_(-std::numeric_limits<double>::infinity());
    tk::ClassBuilder b(m, "RatioBasedChannelPruner", {tk::lookup(KESTRIX, "KestrixApplicator")});
    tk::ClassRef cls = b.ref();
    b.doc("Prunes the output channels of its getter's layers by per-layer ratios from `low` (and "
          "`high`) through a ratio function, inside one graph-surgeon session per call.")
        .def("__init__",
             [cls](py::object self, py::object kestrix, py::object low, py::object high, py::object low_to_high_fn,
                   py::object low_bound, py::object high_bound, py::object method, py::object multiple_of,
                   py::kwargs kwargs) {
                 tk::super(cls, self).attr("__init__")(kestrix, **kwargs);
                 self.attr("multiple_of") = multiple_of;
                 self.attr("method") = method;
                 self.attr("low") = low;
                 self.attr("low_bound") = low_bound;
                 self.attr("high") = high;
                 self.attr("high_bound") = high_bound;
                 py::object fn_base = mod_attr("LayersToRatioFunction");
                 py::object ratios_fn;
                 if (py::isinstance(low_to_high_fn, fn_base))
                     ratios_fn = low_to_high_fn;
                 else if (!low_to_high_fn.is_none())
                     ratios_fn = mod_attr("LambdaRatios")(low_to_high_fn, py::arg("lower_bound") = low_bound,
                                                          py::arg("upper_bound") = high_bound);
                 else
                     ratios_fn = fn_base.attr("factory")(high.is_none() ? "uniform" : "linear",
                                                         py::arg("lower_bound") = low_bound,
                                                         py::arg("upper_bound") = high_bound);
                 self.attr("ratios_fn") = ratios_fn;
             },
             py::arg("kestrix"), py::arg("low"), py::arg("high") = py::none(), py::arg("low_to_high_fn") = py::none(),
             py::arg("low_bound") = neg_inf, py::arg("high_bound") = inf, py::arg("method") = "random",
             py::arg("multiple_of") = 1)
        .def("_log_operations", [](py::object, py::object operations) { mod_attr("log_op")(operations); },
             py::arg("operations"))
        .def_static("get_op_params",
                    [](py::object operations, py::object param) -> py::object {
                        py::object values =
                            tk::lookup(KESTRIX, "KestrixApplicator").attr("get_op_params")(operations, param);
                        if (!param.equal(py::str("name"))) return values;
                        py::object inverse = mod_attr("_INVERSE_KESTRIX_MAP");
                        py::list keywords;
                        for (py::handle v : values)
                            keywords.append(v.is_none() ? py::object(py::none()) : py::object(inverse[v]));
                        return keywords;
                    },
                    py::arg("operations"), py::arg("param"))
        .def("get_ratios",
             [](py::object self, py::object operations) { return self.attr("get_op_params")(operations, "ratio"); },
             py::arg("operations"))
        .def("build_generator",
             [](py::object self) {
                 // Reads the pruner at every generation, so a changed `low` takes effect at once.
                 py::cpp_function ratios([self](py::object layers) {
                     return self.attr("ratios_fn")(layers, self.attr("low"), self.attr("high"));
                 }, py::arg("layers"));
                 return mod_attr("RatioGenerator")(self.attr("layer_getter"), self.attr("method"), ratios);
             })
        .def("prune",
             [](py::object self, py::object model, py::object model_args, py::object verbose) {
                 return tk::with_context(model.attr("graph_surgeon_session")(model_args), [&](py::object) {
                     return self.attr("apply")(model, py::arg("verbose") = verbose);
                 });
             },
             py::arg("model"), py::arg("model_args"), py::arg("verbose") = false)
        .def("lazy_prune",
             [](py::object self, py::object model, py::object model_args, py::object ratios, py::object methods,
                py::object gatherum, py::object retune, py::object verbose) {
                 py::object layers = gatherum.is_none() ? self.attr("get_layers")(model)
                                                        : gatherum.attr("get_from_model")(model);
                 bool given_ratios = !ratios.is_none(), given_methods = !methods.is_none();
                 if (!given_ratios || !given_methods) {
                     py::list operations =
                         tk::copy_list(self.attr("build_generator")().attr("generate_operations")(layers));
                     if (!given_methods) methods = self.attr("get_methods_names")(operations);
                     if (!given_ratios) ratios = self.attr("get_ratios")(operations);
                 }
                 // The pruning primitive takes layers, not groups: prune the members of every group,
                 // whatever its size, and spread a list the caller gave per entry over its members.
                 // Generated lists already hold one value per member.
                 py::list entries = tk::copy_list(layers);
                 std::vector<size_t> owner;
                 py::list members;
                 bool grouped = false;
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
                 if (grouped) {
                     layers = members;
                     auto spread = [&](py::object values) -> py::object {
                         bool per_entry = (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) &&
                                          py::len(values) == py::len(entries);
                         return per_entry ? expand_by(values, owner) : values;
                     };
                     if (given_ratios) ratios = spread(ratios);
                     if (given_methods) methods = spread(methods);
                 }
                 if (retune.is_none()) retune = self.attr("retune");
                 return mod_attr("prune")(self.attr("kestrix"), model, model_args, ratios,
                                          py::arg("methods") = methods,
                                          py::arg("multiple_of") = self.attr("multiple_of"),
                                          py::arg("layers") = layers, py::arg("retune") = retune,
                                          py::arg("verbose") = verbose);
             },
             py::arg("model"), py::arg("model_args"), py::arg("ratios") = py::none(), py::arg("methods") = py::none(),
             py::arg("gatherum") = py::none(), py::arg("retune") = py::none(), py::arg("verbose") = false);
    b.finish();

    tk::ClassBuilder ab(m, "ABRatioBasedPruner", {cls.get(), tk::lookup(BASE, "ABKestrixApplicator")});
    tk::ClassRef ab_cls = ab.ref();
    ab.doc("Prunes by position: layers before pivot a stay, layers in [a, b) lose `low` of their channels "
           "by `low_method`, layers from b on lose `high` by `high_method`.")
        .def("__init__",
             [ab_cls](py::object self, py::object kestrix, py::object a, py::object b, py::object low, py::object high,
                      py::object low_method, py::object high_method, py::kwargs kwargs) {
                 tk::super(ab_cls, self)
                     .attr("__init__")(kestrix, py::arg("low") = low, py::arg("high") = high, py::arg("a") = a,
                                       py::arg("b") = b, **kwargs);
                 self.attr("low_method") = low_method.is_none() ? self.attr("method") : low_method;
                 self.attr("high_method") = high_method.is_none() ? self.attr("method") : high_method;
             },
             py::arg("kestrix"), py::arg("a") = 0.0, py::arg("b") = 1.0, py::arg("low") = 0.2, py::arg("high") = 0.8,
             py::arg("low_method") = py::none(), py::arg("high_method") = py::none())
        .def("build_generator", [](py::object self) {
            py::object op_cls = mod_attr("_RatioBasedPruningOperation");
            py::tuple factories = py::make_tuple(tk::lookup(BASE, "NoneOperation")(),
                                                 op_cls(self.attr("low"), self.attr("low_method")),
                                                 op_cls(self.attr("high"), self.attr("high_method")));
            return tk::lookup(BASE, "KestrixPolicyPivotsGenerator")(
                self.attr("layer_getter"), py::make_tuple(self.attr("a"), self.attr("b")), factories,
                py::arg("absolute_pivots") = self.attr("absolute_ab"));
        });
    ab.finish();
}

}  // namespace

PYBIND11_MODULE(surgery, m) {
    tk::init_logger(m);
    py::object kestrix = tk::import(KESTRIX);
    for (const char* name : {"Kestrix", "KestrixExecutor", "KestrixApplicator", "KestrixGenerator",
                             "LayerOperationFactory"})
        m.attr(name) = kestrix.attr(name);
    for (const char* name : {"BaseConvolution", "Linear"}) m.attr(name) = tk::lookup("tarvelo.framework.tessel", name);
    py::object base = tk::import(BASE);
    for (py::handle name : base.attr("__all__")) m.attr(name) = base.attr(name);
    define_ratio_functions(m);
    py::dict table, inverse;
    for (auto [key, op] : {std::pair{"random", "rcprune"}, {"slice", "sprune"}, {"l1_norm", "l1cprune"},
                           {"l2_norm", "l2cprune"}}) {
        table[key] = op;
        inverse[op] = key;
    }
    m.attr("_KESTRIX_MAP") = table;
    m.attr("_INVERSE_KESTRIX_MAP") = inverse;
    define_pruning_operation(m);
    define_ratio_generator(m);
    tk::def_function(m, "prune", &prune, py::arg("kestrix"), py::arg("model"), py::arg("model_args"), py::arg("ratios"),
          py::arg("methods") = "random", py::arg("layers") = py::none(), py::arg("gatherum") = py::none(),
          py::arg("multiple_of") = 1, py::arg("retune") = py::none(), py::arg("verbose") = false);
    tk::def_function(m, "log_op", [](py::object operations) { log_op(operations); }, py::arg("operations"));
    define_pruner(m);
}
