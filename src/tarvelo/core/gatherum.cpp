// Layer getters: which layers of a model an operation may touch, and in which order (flat view,
// computation graph, depth groups, operator-made blocks, a fixed set), configured from a pattern.
#include <set>
#include <string>

#include "toolkit/toolkit.hpp"

namespace {

const char* MODULE = "tarvelo.core.gatherum";

// Names this module imported at load; read through the module so that a patched name takes effect.
py::object name(const char* n) { return tk::lookup(MODULE, n); }

bool isinstance(py::handle x, const char* cls) { return py::isinstance(x, name(cls)); }

// Python's `a == b`.
bool eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
bool eq(py::handle a, const char* text) { return eq(a, py::str(text)); }

// ---------------------------------------------------------------- pattern grammar

// The whole tokens of a pattern: split at "_", case-sensitive, unknown and empty tokens kept but
// never looked at.
struct Pattern {
    std::set<std::string> tokens;
    bool has(const char* token) const { return tokens.count(token) > 0; }
};

Pattern parse_pattern(py::object pattern) {
    Pattern p;
    // Anything without a split() fails here with the interpreter's AttributeError.
    for (py::handle token : pattern.attr("split")("_"))
        if (py::isinstance<py::str>(token)) p.tokens.insert(token.cast<std::string>());
    return p;
}

const char* view_type_of(const Pattern& p) {
    if (p.has("dfo")) return "distance_from_outputs";
    if (p.has("dfi")) return "distance_from_inputs";
    return "computational";
}

py::object factory(py::object pattern, py::object forward_pass) {
    if (isinstance(pattern, "LayersGetter")) return pattern;
    if (pattern.is_none()) pattern = py::str("");
    Pattern p = parse_pattern(pattern);
    if (p.has("q"))
        return name("QuantizedGetter")(py::arg("include_linear") = !p.has("el"),
                                       py::arg("include_convolution") = !p.has("ec"));
    bool include_linear = p.has("il"), include_groups = p.has("ig"), include_pointwise = !p.has("ep");
    if (p.has("g")) {
        if (forward_pass.is_none())
            tk::assertion_failed("'LayersGetter' factory asked for 'GraphGetter' but 'forward_pass' is None");
        return name("GraphGetter")(forward_pass, p.has("sp"), py::arg("include_linear") = include_linear,
                                   py::arg("view_type") = view_type_of(p),
                                   py::arg("sub_view_type") = p.has("lp") ? "longest" : "shortest",
                                   py::arg("include_groups") = include_groups,
                                   py::arg("include_pointwise") = include_pointwise,
                                   py::arg("trim_io") = !p.has("not"));
    }
    return name("DefaultFlatGetter")(py::arg("include_linear") = include_linear,
                                     py::arg("include_groups") = include_groups,
                                     py::arg("include_pointwise") = include_pointwise,
                                     py::arg("remove_first") = p.has("rf"),
                                     py::arg("include_last_linear") = p.has("ill"));
}

// ---------------------------------------------------------------- conditions

bool all_pointwise(py::handle kernel_size) {
    py::int_ one(1);
    for (py::handle entry : kernel_size)
        if (!eq(entry, one)) return false;
    return true;
}

py::object base_condition(py::object include_linear, py::object include_groups, py::object include_pointwise) {
    return py::cpp_function(
        [include_linear, include_groups, include_pointwise](py::object l) {
            if (tk::truth(include_linear) && isinstance(l, "Linear")) return true;
            if (!isinstance(l, "BaseConvolution")) return false;
            if (!eq(l.attr("groups"), py::int_(1)) && !tk::truth(include_groups)) return false;
            if (tk::truth(include_pointwise)) return true;
            return !all_pointwise(l.attr("kernel_size"));
        },
        py::arg("layer"));
}

py::object chain_conditions(py::object conditions, py::object and_chain) {
    return py::cpp_function(
        [conditions, and_chain](py::object l) {
            bool conjunction = tk::truth(and_chain);
            for (py::handle condition : conditions) {
                bool accepted = tk::truth(condition(l));
                if (conjunction && !accepted) return false;
                if (!conjunction && accepted) return true;
            }
            return conjunction;
        },
        py::arg("layer"));
}

// ---------------------------------------------------------------- LayersGetter

py::list fetch_and_filter(py::object self, py::object model) {
    py::object condition = self.attr("condition");
    py::list out;
    for (py::handle layer : model.attr("flat_view")())
        if (tk::truth(condition(layer))) out.append(layer);
    return out;
}

void define_layers_getter(py::module_& m) {
    tk::ClassBuilder b(m, "LayersGetter", {tk::lookup("abc", "ABC")}, tk::Meta::ABC);
    b.doc("Decides which layers of a model an operation may touch, and in which order.")
        .def_static("factory", &factory, py::arg("pattern") = py::none(), py::arg("forward_pass") = py::none())
        .def("__init__", [](py::object self, py::object condition) { self.attr("condition") = condition; },
             py::arg("condition"))
        .def_abstract("get_from_model", &fetch_and_filter, py::arg("model"))
        .def("get_native_from_model",
             [](py::object self, py::object model) {
                 py::list natives;
                 for (py::handle layer : self.attr("get_from_model")(model)) natives.append(layer.attr("native_layer"));
                 return natives;
             },
             py::arg("model"));
    b.finish();
}

// ---------------------------------------------------------------- graph getter

// A module called more than once has one graph node per call, all carrying the same layer object;
// the layer is selected once, at its first node, so that no two operations target one layer.
py::list first_occurrences(py::handle layers, std::set<PyObject*>& seen) {
    py::list out;
    for (py::handle layer : layers)
        if (seen.insert(layer.ptr()).second) out.append(layer);
    return out;
}

py::object run_view(py::object self, py::object graph) {
    tk::Module mod(MODULE);
    int trim = py::int_(tk::builtin("int")(self.attr("trim_io"))).cast<int>();
    py::object condition = self.attr("condition");

    if (eq(self.attr("view_type"), "computational")) {
        py::object types = self.attr("recognized_layer_types");
        py::object recognized = py::cpp_function([types](py::object l) { return py::isinstance(l, types); });
        graph = graph.attr("subgraph")(graph.attr("nodes_layer_filter")(recognized),
                                       py::arg("preserve_connectivity") = true);
        for (int i = 0; i < trim; ++i) {
            size_t before = py::len(graph);
            graph = graph.attr("endpoints_trimmed_view")();
            mod.debug("Trimming Graph I/O nodes: %d -> %d", before, py::len(graph));
        }
        py::object view = graph.attr("computational_view")().attr("nodes_layer_filter")(condition);
        std::set<PyObject*> seen;
        return first_occurrences(view.attr("to_layers")(), seen);
    }

    if (trim > 1) tk::assertion_failed("Not implemented trimming > 1 for non-computational view");
    bool shortest = eq(self.attr("sub_view_type"), "shortest");
    py::object types = self.attr("recognized_layer_types");
    py::object views;
    if (eq(self.attr("view_type"), "distance_from_outputs")) {
        views = graph.attr("distance_from_outputs_view")(types, py::arg("grouped") = true,
                                                         py::arg("shortest_path") = shortest,
                                                         py::arg("reverse") = true,
                                                         py::arg("include_output_nodes") = true);
    } else {
        views = graph.attr("distance_from_inputs_view")(types, py::arg("grouped") = true,
                                                        py::arg("shortest_path") = shortest,
                                                        py::arg("reverse") = false,
                                                        py::arg("include_input_nodes") = true);
    }
    py::set endpoint_keys;
    if (trim == 1)
        for (py::handle node : graph.attr("inputs") | graph.attr("outputs"))
            endpoint_keys.add(node.attr("native_depth"));
    py::object off_endpoints = py::cpp_function(
        [endpoint_keys](py::object node) { return !endpoint_keys.contains(node.attr("native_depth")); });

    py::list groups;
    std::set<PyObject*> seen;
    for (py::handle view : views) {
        py::list layers = first_occurrences(
            view.attr("filter")(off_endpoints).attr("nodes_layer_filter")(condition).attr("to_layers")(), seen);
        if (py::len(layers) > 0) groups.append(layers);
    }
    mod.debug("Returning depth count %d", py::len(groups));
    return groups;
}

py::object graph_get_from_model(py::object self, py::object model) {
    tk::Module mod(MODULE);
    py::object graph;
    try {
        py::object inputs = self.attr("forward_pass").attr("create_random_model_inputs")(1);
        graph = model.attr("parse_into_graph")(inputs);
    } catch (py::error_already_set& e) {
        if (!e.matches(tk::lookup("tarvelo.texceptions", "GraphParsingError"))) throw;
        if (tk::truth(self.attr("strict_parsing"))) {
            mod.error("Error in graph parsing and 'strict_parsing' is True");
            throw;
        }
        mod.warning("Error in graph parsing and 'strict_parsing' is False, defaulting to FlatView");
        py::object trim_io = self.attr("trim_io");
        py::object fallback = name("DefaultFlatGetter")(
            py::arg("include_linear") = self.attr("include_linear"),
            py::arg("include_groups") = self.attr("include_groups"),
            py::arg("include_pointwise") = self.attr("include_pointwise"), py::arg("remove_first") = trim_io,
            py::arg("include_last_linear") = !tk::truth(trim_io));
        return fallback.attr("get_from_model")(model);
    }
    return run_view(self, graph);
}

void define_graph_getter(py::module_& m, py::object layers_getter) {
    tk::ClassBuilder b(m, "GraphGetter", {layers_getter});
    tk::ClassRef ref = b.ref();
    b.doc("Layers in the order of the model's computation graph, or grouped by graph distance from the "
          "outputs or inputs; falls back to the flat order when the model cannot be parsed.")
        .attr("recognized_layer_types", py::make_tuple(name("Linear"), name("BaseConvolution")))
        .def("__init__",
             [ref](py::object self, py::object forward_pass, py::object strict_parsing, py::object include_linear,
                   py::object include_groups, py::object include_pointwise, py::object trim_io,
                   py::object view_type, py::object sub_view_type) {
                 // Argument checks: they hold under -O too.
                 if (!(eq(view_type, "computational") || eq(view_type, "distance_from_outputs") ||
                       eq(view_type, "distance_from_inputs")))
                     tk::assertion_failed(tk::format("view_type must be 'computational', 'distance_from_outputs' "
                                                     "or 'distance_from_inputs', got {}",
                                                     py::repr(view_type)));
                 if (!(eq(sub_view_type, "shortest") || eq(sub_view_type, "longest")))
                     tk::assertion_failed(tk::format("sub_view_type must be 'shortest' or 'longest', got {}",
                                                     py::repr(sub_view_type)));
                 self.attr("view_type") = view_type;
                 self.attr("sub_view_type") = sub_view_type;
                 self.attr("forward_pass") = forward_pass;
                 self.attr("strict_parsing") = strict_parsing;
                 self.attr("include_linear") = include_linear;
                 self.attr("include_groups") = include_groups;
                 self.attr("include_pointwise") = include_pointwise;
                 self.attr("trim_io") = trim_io;
                 py::object condition = name("base_condition")(include_linear, include_groups, include_pointwise);
                 tk::super(ref, self).attr("__init__")(condition);
             },
             py::arg("forward_pass"), py::arg("strict_parsing") = false, py::arg("include_linear") = false,
             py::arg("include_groups") = false, py::arg("include_pointwise") = true, py::arg("trim_io") = true,
             py::arg("view_type") = "computational", py::arg("sub_view_type") = "shortest")
        .def("get_from_model", &graph_get_from_model, py::arg("model"));
    b.finish();
}

// ---------------------------------------------------------------- flat, quantized, primitive, fixed

void define_flat_getter(py::module_& m, py::object layers_getter) {
    tk::ClassBuilder b(m, "DefaultFlatGetter", {layers_getter});
    tk::ClassRef ref = b.ref();
    b.doc("The layers of the flat view that pass the base condition, optionally without a trailing Linear "
          "layer and without the first layer.")
        .def("__init__",
             [ref](py::object self, py::object include_linear, py::object include_groups,
                   py::object include_pointwise, py::object include_last_linear, py::object remove_first) {
                 self.attr("include_last_linear") = include_last_linear;
                 self.attr("remove_first") = remove_first;
                 tk::super(ref, self).attr("__init__")(
                     name("base_condition")(include_linear, include_groups, include_pointwise));
             },
             py::arg("include_linear") = false, py::arg("include_groups") = false,
             py::arg("include_pointwise") = true, py::arg("include_last_linear") = false,
             py::arg("remove_first") = false)
        .def("get_from_model",
             [ref](py::object self, py::object model) {
                 py::list layers = tk::super(ref, self).attr("get_from_model")(model);
                 if (py::len(layers) > 0 && isinstance(layers[py::len(layers) - 1], "Linear") &&
                     !tk::truth(self.attr("include_last_linear")))
                     layers.attr("pop")();
                 if (py::len(layers) > 0 && tk::truth(self.attr("remove_first"))) layers.attr("pop")(0);
                 return layers;
             },
             py::arg("model"));
    b.finish();
}

// isquantized, then the flag, then the kind; stops at the first false part.
py::object quantized_kind_test(py::object flag, const char* kind) {
    return py::cpp_function(
        [flag, kind](py::object l) {
            return tk::truth(name("isquantized")(l)) && tk::truth(flag) && isinstance(l, kind);
        },
        py::arg("layer"));
}

void define_quantized_getter(py::module_& m, py::object layers_getter) {
    tk::ClassBuilder b(m, "QuantizedGetter", {layers_getter});
    tk::ClassRef ref = b.ref();
    b.doc("The quantized Linear and convolution layers of the flat view.")
        .def("__init__",
             [ref](py::object self, py::object include_linear, py::object include_convolution) {
                 py::list tests;
                 tests.append(quantized_kind_test(include_linear, "Linear"));
                 tests.append(quantized_kind_test(include_convolution, "BaseConvolution"));
                 tk::super(ref, self).attr("__init__")(name("chain_conditions")(tests, py::arg("and_chain") = false));
             },
             py::arg("include_linear") = true, py::arg("include_convolution") = true)
        .def("get_from_model",
             [ref](py::object self, py::object model) { return tk::super(ref, self).attr("get_from_model")(model); },
             py::arg("model"));
    b.finish();
}

void visit_blocks(py::handle group, py::handle primitives, py::list& out) {
    py::object primitive = group.attr("meta").attr("get")("primitive");
    if (primitives.attr("__contains__")(primitive).cast<bool>()) {
        out.append(group);
        return;
    }
    for (py::handle member : group)
        if (isinstance(member, "LayerGroup")) visit_blocks(member, primitives, out);
}

void define_primitive_getter(py::module_& m, py::object layers_getter) {
    tk::ClassBuilder b(m, "PrimitiveGetter", {layers_getter});
    b.doc("The blocks (layer groups) that the given operators produced, in depth-first order of the "
          "model's layer tree; a matching block is not searched inside.")
        // No condition: the selection rests on `primitives` alone.
        .def("__init__", [](py::object self, py::object primitives) {
            self.attr("primitives") = name("cast_tuple")(primitives);
        }, py::arg("primitives"))
        .def("get_from_model",
             [](py::object self, py::object model) {
                 py::list out;
                 visit_blocks(model.attr("layer_group"), self.attr("primitives"), out);
                 return out;
             },
             py::arg("model"));
    b.finish();
}

void define_fixed_getter(py::module_& m, py::object layers_getter, py::object identity) {
    tk::ClassBuilder b(m, "FixedGetter", {layers_getter});
    tk::ClassRef ref = b.ref();
    b.doc("A set of layers fixed at construction, checked against the model it is applied to.")
        .def("__init__",
             [ref](py::object self, py::object layers, py::object condition) {
                 tk::super(ref, self).attr("__init__")(condition);
                 self.attr("layers") = name("cast_tuple")(layers);
             },
             py::arg("layers"), py::arg("condition") = identity)
        .def("get_from_model",
             [](py::object self, py::object model) {
                 py::object layers = self.attr("layers");
                 for (py::handle layer : layers)
                     if (layer.attr("model").ptr() != model.ptr())
                         tk::assertion_failed("Layer(s) do not belong to model");
                 py::object condition = self.attr("condition");
                 py::list out;
                 for (py::handle layer : layers)
                     if (tk::truth(condition(layer))) out.append(layer);
                 return out;
             },
             py::arg("model"));
    b.finish();
}

}  // namespace

PYBIND11_MODULE(gatherum, m) {
    m.doc() = "Layer getters and the layer-getter pattern grammar.";
    m.attr("ABC") = tk::lookup("abc", "ABC");
    m.attr("abstractmethod") = tk::lookup("abc", "abstractmethod");
    m.attr("logdesk") = tk::import("tarvelo.logdesk");
    m.attr("LayerGroup") = tk::lookup("tarvelo.framework.model", "LayerGroup");
    for (const char* n : {"Linear", "BaseConvolution", "isquantized"})
        m.attr(n) = tk::lookup("tarvelo.framework.tessel", n);
    m.attr("GraphParsingError") = tk::lookup("tarvelo.texceptions", "GraphParsingError");
    m.attr("cast_tuple") = tk::lookup("tarvelo.core.tools", "cast_tuple");
    tk::init_logger(m);

    define_layers_getter(m);
    py::object layers_getter = m.attr("LayersGetter");
    m.def("base_condition", &base_condition, py::arg("include_linear") = true, py::arg("include_groups") = false,
          py::arg("include_pointwise") = true);
    m.def("chain_conditions", &chain_conditions, py::arg("conditions"), py::arg("and_chain") = true);
    define_graph_getter(m, layers_getter);
    define_flat_getter(m, layers_getter);
    define_quantized_getter(m, layers_getter);
    define_primitive_getter(m, layers_getter);
    py::object identity =
        py::cpp_function([](py::object layer) { return layer; }, py::name("identity"), py::arg("layer"));
    define_fixed_getter(m, layers_getter, identity);
}
