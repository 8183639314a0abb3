// Manual compression configurations: the operator defaults table, the registry of manual plan types,
// validation and conversion of a "custom_compression" section, and its YAML files.
#include <string>
#include <utility>
#include <vector>

#include "tarvelo/plans/plan_helpers.hpp"
#include "toolkit/files.hpp"
#include "toolkit/words.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.gatherum", {"LayersGetter"}},
    {"tarvelo.core.kestrix.kestrix", {"Kestrix"}},
    {"tarvelo.core.tools", {"document_words", "floor", "load_yaml", "plain_numbers", "yaml_dumper"}},
    {"tarvelo.framework.adaptor", {"framework_for"}},
    {"tarvelo.framework.model", {"Model"}},
    {"tarvelo.framework.tessel", {"UnknownLayer"}},
    {"tarvelo.texceptions", {"ConfigKeyError", "ConfigValueError"}},
};

namespace {

const char* MODULE = "tarvelo.plans.manual_config";
const tk::Module mod(MODULE);

// A recipe that names a layer, an operator or a parameter that does not exist is the caller's mistake
// to fix: a ValueError, as ever, and a user error, so that a run reports it in one line before any work.
[[noreturn]] void recipe_error(const std::string& message) { tk::raise(mod.attr("ConfigValueError"), message); }

py::dict row(std::vector<std::pair<const char*, py::object>> items) {
    py::dict d;
    for (auto& [key, value] : items) d[key] = value;
    return d;
}

py::dict operator_defaults() {
    py::object t = py::bool_(true), f = py::bool_(false), none = py::none();
    py::dict d;
    d["lsq"] = row({{"wbits", py::int_(2)}, {"abits", py::int_(2)}, {"polarity", py::str("bipolar")},
                    {"channel_quant", f}, {"act_polarity", py::str("unipolar")}, {"quant_init", t}});
    for (const char* op : {"l1cprune", "l2cprune", "rcprune", "sprune"}) d[op] = row({{"ratio", py::float_(0.5)}});
    d["abscale"] = row({{"alpha", none}, {"beta", none}, {"axis", py::int_(0)}});
    d["slicing"] = row({{"rank", py::int_(4)}, {"expansion_algorithm", py::int_(1)}});
    d["svd"] = row({{"rank", py::int_(4)}, {"strictly_size_decreasing", t}});
    d["cp"] = row({{"rank", py::int_(4)}, {"strictly_size_decreasing", t}, {"init_method", py::str("svd")},
                   {"n_iter_max", py::int_(200)}, {"tol", py::float_(1e-6)}, {"remove_pointwise", t}});
    d["tucker"] = row({{"rank", py::int_(4)}, {"strictly_size_decreasing", t}, {"init_method", py::str("svd")},
                       {"remove_pointwise", f}, {"raise_scipy", f}});
    return d;
}

void define_config_helper(py::module_& m) {
    tk::ClassBuilder(m, "ConfigHelper")
        .doc("Operator defaults of manual configurations and the registry of manual plan types.")
        .attr("defaults", operator_defaults())
        .attr("manual_plan_types", py::dict())
        .def_classmethod("default_params(cls, op)",
                         [](py::object cls, py::object op) -> py::object {
                             py::object defaults = cls.attr("defaults");
                             if (!tk::contains(defaults, op))
                                 recipe_error(tk::format("Op: {} default params not found", op));
                             return tk::builtin("dict")(defaults[op]);
                         },
                         "A new dict of the default params of operator `op` (ValueError for an unknown one).")
        .def_classmethod("register_plan_type(cls, name)",
                         [](py::object cls, py::object plan_type) -> py::object {
                             return tk::function("register(plan_cls)", [cls, plan_type](py::object plan_cls) {
                                 cls.attr("manual_plan_types")[plan_type] = plan_cls;
                                 return plan_cls;
                             });
                         },
                         "A class decorator filing the plan class under `name` in `manual_plan_types`.")
        .finish();
}

py::object generate_manual_config(py::object ref_model, py::object layer_getter, py::object all_quant,
                                   py::object as_developer) {
    // A native model, as a caller holds it, is parsed by the adaptor of its framework.
    if (!py::isinstance(ref_model, mod.attr("Model")))
        ref_model = mod.attr("framework_for")(ref_model).attr("parse_model")(ref_model, py::dict());
    py::dict layers;
    // Without a getter: every layer an operator may change, so the recipe starts from the whole menu.
    if (layer_getter.is_none()) layer_getter = mod.attr("LayersGetter").attr("factory")("il_ig_ill");
    py::list selected = tk::copy_list(layer_getter.attr("get_native_from_model")(ref_model));
    bool quant = tk::truth(all_quant), developer = tk::truth(as_developer);
    py::object items = ref_model.attr("flat_native_dict_view")().attr("items")();
    for (py::handle item : items) {
        py::object layer_name = item[py::int_(0)], native = item[py::int_(1)];
        if (!tk::contains(selected, native)) continue;
        py::dict entry;
        if (quant && developer) {
            entry["operator"] = "lsq";
            entry["params"] = mod.attr("ConfigHelper").attr("default_params")("lsq");
        } else {
            entry["precision"] = quant ? 2 : 32;
        }
        layers[layer_name] = entry;
    }
    py::dict section, out;
    section["layers"] = layers;
    out["custom_compression"] = section;
    return out;
}

// ---------------------------------------------------------------- ManualConfig
bool is_mapping(py::handle obj) {
    return py::isinstance(obj, tk::lookup("collections.abc", "Mapping"));
}

// "Recipe entry '3' (tucker)": how every refusal of an entry with an operator begins.
std::string operator_label(py::handle name, py::handle op) { return tk::format("Recipe entry {!r} ({})", name, op); }

// The label of an entry as given: with its operator when it names one or is LSQ by default.
std::string entry_label(py::handle name, py::handle entry) {
    std::string label = tk::format("Recipe entry {!r}", name);
    if (!is_mapping(entry)) return label;
    if (tk::contains(entry, "precision")) return label;
    py::object op = entry.attr("get")("operator", tk::truth(entry) ? py::object(py::str("lsq")) : py::object(py::none()));
    return op.is_none() ? label : operator_label(name, op);
}

// The operators a recipe may name: those with a row of defaults, registered with the engine.
py::list writable_operators() {
    py::object operators = mod.attr("Kestrix").attr("OPERATORS");
    py::list names;
    for (py::handle op : mod.attr("ConfigHelper").attr("defaults"))
        if (tk::contains(operators, op)) names.append(op);
    return names;
}

std::string joined_reprs(py::handle names) {
    return tk::str(py::str(", ").attr("join")(tk::builtin("map")(tk::builtin("repr"), names)));
}

std::string joined(py::handle names) { return tk::str(py::str(", ").attr("join")(tk::builtin("map")(tk::builtin("str"), names))); }

// A name the layer view lacks may still be a module of the model: a group of layers, or a module the
// engine's layer model does not carry (an activation, a flatten). Either is named with its class.
void refuse_absent_layer(py::object self, py::handle name, py::handle entry, py::handle named_layers) {
    py::object model = self.attr("ref_model");
    py::object cls = model.attr("native_class_at")(name);
    if (cls.is_none()) {
        // Named by the layers closest in spelling, else by the first ones: the whole model printed would
        // bury the entry's name.
        py::list names = tk::builtin("list")(tk::builtin("map")(tk::builtin("str"), named_layers));
        // A YAML key written without quotes ("3:") is read as a number.
        if (!PyUnicode_Check(name.ptr()) && tk::contains(names, py::str(tk::str(name))))
            recipe_error(tk::format("{} names its layer by {!r}, not the text {!r}: layer names are texts (in a YAML "
                                    "file, quote it)",
                                    entry_label(name, entry), name, tk::str(name)));
        py::list close = tk::lookup("difflib", "get_close_matches")(tk::str(name), names, 3, 0.5);
        std::string hint =
            py::len(close) ? tk::format("the nearest layer names are {}", joined_reprs(close))
            : py::len(names)
                ? tk::format("the model's {} layers are named by their module paths: {}{}", py::len(names),
                             joined_reprs(names[py::slice(0, 5, 1)]), py::len(names) > 5 ? ", ..." : "")
                : std::string("the model has no layer an operator changes");
        recipe_error(tk::format("{} names no layer of the model: {}", entry_label(name, entry), hint));
    }
    std::string prefix = tk::str(name) + ".";
    py::list inner;
    for (py::handle key : named_layers)
        if (tk::str(key).rfind(prefix, 0) == 0) inner.append(key);
    std::string what = tk::format("{} names a module of class {}", entry_label(name, entry), cls.attr("__name__"));
    if (py::len(inner) > 0)
        recipe_error(tk::format("{}, which holds layers of its own: a recipe names single layers, such as {!r}", what,
                                inner[0]));
    recipe_error(what + ", which the engine's layer model does not carry (it holds no weights of its own), so no "
                        "operator changes it");
}

void verify_layer(py::object self, py::object config_name, py::object params, py::object named_layers) {
    if (!tk::contains(named_layers, config_name)) refuse_absent_layer(self, config_name, params, named_layers);
    std::string label = entry_label(config_name, params);
    if (!is_mapping(params))
        recipe_error(tk::format("{} must be a mapping, not {}", label, py::type::of(params).attr("__name__")));
    if (tk::contains(params, "precision")) {
        py::object p = params[py::str("precision")];
        // Integers only: 2.0, "2" and True are refused.
        bool ok = PyLong_CheckExact(p.ptr()) &&
                  (tk::equal(p, py::int_(32)) || tk::equal(p, py::int_(2)) || tk::equal(p, py::int_(8)));
        if (!ok)
            recipe_error(tk::format("{}: precision {!r} is not accepted; 'precision' takes 32 (full precision), "
                                    "8 or 2 (bits of LSQ quantization)",
                                    label, p));
        return;
    }
    if (!tk::truth(params)) return;
    py::object op = params.attr("get")("operator", "lsq");
    py::object names = writable_operators();
    if (!tk::contains(names, op)) {
        bool registered = tk::contains(mod.attr("Kestrix").attr("OPERATORS"), op);
        recipe_error(tk::format("{}: {}; a recipe names one of {}", label,
                                registered ? tk::format("operator {!r} cannot be named in a recipe", op)
                                           : tk::format("unknown operator {!r}", op),
                                joined(names)));
    }
    py::object defaults = mod.attr("ConfigHelper").attr("default_params")(op);
    py::object given = params.attr("get")("params", py::dict());
    if (!is_mapping(given))
        recipe_error(tk::format("{}: 'params' must be a mapping of parameter to value, not {}", label,
                                py::type::of(given).attr("__name__")));
    for (py::handle key : given)
        if (!tk::contains(defaults, key))
            recipe_error(tk::format("{}: unknown parameter {!r}; {} takes {}", label, key, op, joined(defaults)));
}

// The entry's operator judges its layer and its values, before any work: a rank or a ratio it cannot
// take, or a layer of a kind it does not change, would otherwise fail (or do something else) mid-run.
void check_operator_fit(py::handle name, py::handle entry, py::handle layer) {
    py::object op = entry[py::str("operator")];
    py::object cls = mod.attr("Kestrix").attr("OPERATORS")[op];
    py::object params = entry[py::str("params")];
    std::string label = operator_label(name, op);
    py::object reason = cls.attr("unfit_reason")(layer, params);
    if (!reason.is_none()) recipe_error(tk::format("{}: {}", label, reason));
    py::object note = cls.attr("adjustment_note")(layer, params);
    if (!note.is_none()) mod.warning(tk::format("{}: {}", label, note));
}

py::object convert_layer(py::object, py::object params) {
    py::object helper = mod.attr("ConfigHelper");
    if (tk::contains(params, "precision")) {
        py::object p = params[py::str("precision")];
        bool two = tk::equal(p, py::int_(2)), eight = tk::equal(p, py::int_(8));
        if (!two && !eight) return py::none();
        params.attr("pop")("precision");
        params[py::str("operator")] = "lsq";
        py::object row = helper.attr("default_params")("lsq");
        if (eight) {
            row["wbits"] = 8;
            row["abits"] = 8;
            row["act_polarity"] = "bipolar";
        }
        params[py::str("params")] = row;
        return params;
    }
    if (tk::truth(params)) {
        if (!tk::truth(params.attr("get")("operator", py::none()))) params[py::str("operator")] = "lsq";
        py::object row = helper.attr("default_params")(params[py::str("operator")]);
        // An entry without "params" takes the operator's defaults, as validation accepted it.
        row.attr("update")(params.attr("get")("params", py::dict()));
        params[py::str("params")] = row;
    }
    return params;
}

// A layer of a kind the engine carries as it is (a subclass of a transformed class, a layer under a
// parametrization, an embedding) has none of the members the operators read: refused up front rather
// than failing inside the operator.
void refuse_carried_layer(py::handle name, py::handle op, py::handle layer) {
    if (!tk::truth(tk::builtin("isinstance")(layer, mod.attr("UnknownLayer")))) return;
    recipe_error(tk::format("{} names a layer of class {}, which no operator changes: the engine carries it as it "
                            "is (it changes exactly Conv1d/2d/3d, ConvTranspose1d/2d/3d, BatchNorm1d/2d/3d and "
                            "Linear, not their subclasses)",
                            operator_label(name, op), py::type::of(layer.attr("native_layer")).attr("__name__")));
}

// An entry that gives a precision besides an operator or its params is converted by its precision
// alone: what it drops is said, as the layer comes back quantized (or as it was) without it.
void say_dropped_operator(py::handle name, py::handle entry) {
    if (!is_mapping(entry) || !tk::contains(entry, "precision")) return;
    bool op = tk::contains(entry, "operator"), params = tk::contains(entry, "params");
    if (!op && !params) return;
    py::object p = entry[py::str("precision")];
    std::string given = !op ? std::string("'params'")
                            : tk::format("the operator {!r}{}", entry[py::str("operator")], params ? " with 'params'" : "");
    std::string outcome = tk::equal(p, py::int_(32)) ? "full precision: the layer is left as it is"
                                                     : tk::format("{}-bit LSQ quantization", p);
    mod.warning(tk::format("Recipe entry {!r} gives 'precision': {} and {}: the precision decides ({}), and {} dropped",
                           name, p, given, outcome,
                           !op ? "the params are" : params ? "the operator and its params are" : "the operator is"));
}

py::object parse(py::object self, py::object config) {
    // A section, or a part of it, of the wrong kind is refused in the words a run's configuration check
    // refuses it in: the caller sees one line for one mistake, whichever of the two met it first.
    if (!is_mapping(config)) recipe_error(tk::refused_setting("custom_compression", config, "a mapping"));
    for (const char* part : {"layers", "quantization_args"})
        if (tk::contains(config, part) && !is_mapping(config[py::str(part)]))
            recipe_error(tk::refused_setting(std::string("custom_compression.") + part, config[py::str(part)],
                                             "a mapping"));
    py::object registry = mod.attr("ConfigHelper").attr("manual_plan_types");
    if (tk::contains(config, "layers")) {
        if (self.attr("ref_model").is_none())
            tk::raise(tk::TypeError(), "ManualConfig.parse needs the reference model to check the recipe's layers "
                                       "against: this ManualConfig was made with None; make it with the model "
                                       "(ManualConfig(model))");
        py::object layers = config[py::str("layers")];
        py::object named = self.attr("ref_model").attr("flat_native_dict_view")();
        py::list natives, flat = tk::copy_list(self.attr("ref_model").attr("flat_view")());
        for (py::handle layer : flat) natives.append(layer.attr("native_layer"));
        for (py::handle key : tk::copy_list(layers.attr("keys")())) {
            py::object layer_name = py::reinterpret_borrow<py::object>(key);
            self.attr("verify_layer")(layer_name, layers[layer_name], named);
            say_dropped_operator(layer_name, layers[layer_name]);
            py::object converted = self.attr("convert_layer")(layers[layer_name]);
            if (!converted.is_none() && tk::truth(converted)) {
                py::object idx = natives.attr("index")(named[layer_name]);
                refuse_carried_layer(layer_name, converted[py::str("operator")], flat[idx]);
                check_operator_fit(layer_name, converted, flat[idx]);
                converted[py::str("flat_idx")] = idx;
                layers[layer_name] = converted;
            } else {
                layers.attr("pop")(layer_name);
            }
        }
        config[py::str("plan_type")] = registry[py::str("custom")];
    } else if (tk::contains(config, "quantization_args")) {
        config[py::str("plan_type")] = registry[py::str("quant")];
    } else {
        // A misspelt section ("layer") is named as a run's configuration check names it.
        for (py::handle key : tk::copy_list(config.attr("keys")())) {
            if (!PyUnicode_Check(key.ptr())) continue;
            py::list close = tk::lookup("difflib", "get_close_matches")(key, py::make_tuple("layers", "quantization_args"),
                                                                        1, 0.6);
            if (py::len(close))
                tk::raise(mod.attr("ConfigKeyError"),
                          tk::format("Unknown configuration key 'custom_compression.{}'; did you mean "
                                     "'custom_compression.{}'?",
                                     tk::str(key), tk::str(close[0])));
        }
        recipe_error("No custom_compression parameters found, expected 'quantization_args' or 'layers'");
    }
    return config;
}

void define_manual_config(py::module_& m) {
    tk::ClassBuilder(m, "ManualConfig")
        .doc("Validates a \"custom_compression\" section against the reference model, converts its layer entries "
             "into operator entries, and reads and writes such sections as YAML.")
        .def("__init__(self, reference_model)",
             [](py::object self, py::object reference_model) {
                 // A native model, as a caller holds it, is parsed by the adaptor of its framework, as
                 // generate_manual_config takes it; None serves to load and save recipes alone.
                 if (!reference_model.is_none() && !py::isinstance(reference_model, mod.attr("Model")))
                     reference_model =
                         mod.attr("framework_for")(reference_model).attr("parse_model")(reference_model, py::dict());
                 self.attr("ref_model") = reference_model;
                 self.attr("config") = py::none();
             },
             "A configuration for `reference_model` (the engine's `Model`, or the native model, which its "
             "framework's adaptor parses; None to load and save recipes alone), nothing loaded yet.")
        .def("load(self, path)",
             [](py::object self, py::object path) {
                 py::object file = tk::builtin("open")(path);
                 std::string what = tk::format("The recipe file {!r}", tk::stdlib("os", "fspath")(path));
                 // No document at all is told from a document of null.
                 py::object nothing = tk::builtin("object")();
                 py::object content = tk::with_context(file, [&](py::object f) {
                     return mod.attr("load_yaml")(f, what, nothing);
                 });
                 // Nothing to load is a mistake to name, not a recipe of None: as a run refuses an empty
                 // configuration file. A recipe is a mapping; anything else is named by what it holds.
                 if (content.is(nothing))
                     recipe_error(tk::format("{} is empty (or holds only comments): it must hold a recipe, such as "
                                             "the 'custom_compression' mapping that ManualConfig.save writes",
                                             what));
                 if (!py::isinstance<py::dict>(content))
                     recipe_error(tk::format("{} holds {}, not a recipe: it must hold one, such as the "
                                             "'custom_compression' mapping that ManualConfig.save writes",
                                             what, py::str(mod.attr("document_words")(content))));
                 self.attr("config") = content;
                 return content;
             },
             "Read the YAML file at `path`; the content is kept as `config` and returned. An empty file (or "
             "one of comments only) and one holding anything but a mapping (null, a list, a number, a text) "
             "are refused (ValueError naming the file and what it holds).")
        .def("save(self, path, config)",
             [](py::object, py::object path, py::object config) {
                 // A file `load` refuses is no recipe saved: what it would refuse is refused here, before
                 // the file is touched. A recipe is a dict, as `load` gives it.
                 if (!py::isinstance<py::dict>(config))
                     tk::raise(tk::TypeError(),
                               tk::format("ManualConfig.save() argument 'config' is {}: expected a recipe, a dict "
                                          "such as the one generate_manual_config gives ({{'custom_compression': "
                                          "{{'layers': ...}}}}); nothing was written",
                                          tk::given(config)));
                 // Plain YAML that `load` reads back, with every mapping in its own order: the order of
                 // "layers" is the order the operations run in. Numbers of other types (numpy scalars, a
                 // Fraction, a Decimal) are written as the plain numbers a run takes them for.
                 py::object text = tk::call("yaml", "dump", mod.attr("plain_numbers")(config),
                                            py::arg("Dumper") = mod.attr("yaml_dumper")(), py::arg("sort_keys") = false);
                 // Read back as `load` reads it: a part that holds itself, nesting past the bound or aliases
                 // that repeat parts too often are refused in its words.
                 mod.attr("load_yaml")(tk::call("io", "StringIO", text),
                                       tk::format("The recipe handed to ManualConfig.save() for {!r}",
                                                  tk::stdlib("os", "fspath")(path)));
                 // Made whole before the file is touched and put in its place at once: a save that fails
                 // leaves the recipe that was there.
                 tk::atomic_write(path, py::bytes(tk::str(text)), false);
             },
             "Write `config` to `path` as plain YAML, mappings in their own order; the file is replaced whole "
             "or, when writing fails, left as it was. What `load` would refuse is refused before the file is "
             "touched: anything but a dict (TypeError), and one that holds itself or nests deeper than a "
             "configuration may (ValueError).")
        .def("parse(self, config)", &parse,
             R"(Validate and convert a "custom_compression" section in place; returns it with its plan type.

A section with 'layers' gets the 'custom' plan (each entry checked and converted to an operator
entry with its flat position; full-precision entries dropped); one with 'quantization_args' the
'quant' plan. Anything else raises ValueError, and so does a section, 'layers' or
'quantization_args' that is no mapping, in the words a run's configuration check uses.)")
        .def("verify_layer(self, config_name, params, named_layers)", &verify_layer,
             "Check one layer entry; ValueError naming the layer, the operator or the parameter at fault.")
        .def("convert_layer(self, params)", &convert_layer,
             "The operator entry for one layer entry (a precision becomes 'lsq' with its defaults), or None "
             "for full precision.")
        .finish();
}

}  // namespace

PYBIND11_MODULE(manual_config, m) {
    m.doc() = "Manual compression configurations: operator defaults, plan-type registry, parsing and YAML files.";
    tk::init_logger(m);
    define_config_helper(m);
    tk::def_function(m, "generate_manual_config(ref_model, layer_getter=None, all_quant=False, as_developer=False)",
          &generate_manual_config,
          "A starting \"custom_compression\" section for `ref_model` (the engine's Model, or a native model its "
          "framework's adaptor parses) listing the layers the getter selects (without one, every "
          "convolution and Linear layer), in the model's name order: full precision, or 2-bit quantization with "
          "`all_quant`.");
    define_manual_config(m);
}
