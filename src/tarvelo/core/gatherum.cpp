// Layer getters: which layers of a model an operation may touch, and in which order (flat view,
// computation graph, depth groups, operator-made blocks, a fixed set), configured from a pattern.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarvelo/core/tied.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/words.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.tools", {"cast_tuple"}},
    {"tarvelo.framework.model", {"LayerGroup"}},
    {"tarvelo.framework.tessel", {"BaseConvolution", "Linear", "isquantized"}},
    {"tarvelo.logdesk", {"JOB_ID"}},
    {"tarvelo.texceptions", {"GraphParsingError"}},
};

namespace {

const char* MODULE = "tarvelo.core.gatherum";

// Names this module imported at load; read through the module so that a patched name takes effect.
const tk::Module mod(MODULE);

bool isinstance(py::handle x, const char* cls) { return py::isinstance(x, mod.attr(cls)); }

// ---------------------------------------------------------------- pattern grammar

// Every token the factory reads, in the order its docstring lists them. A configuration's pattern is
// held to these (tarvelo.config_schema); the factory itself keeps ignoring others, as callers that
// build patterns of their own may rely on.
const char* const PATTERN_TOKENS[] = {"q", "el", "ec", "g", "sp", "not", "dfo", "dfi", "lp", "il", "ig", "ep", "ill", "rf"};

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
        return mod.attr("QuantizedGetter")(py::arg("include_linear") = !p.has("el"),
                                       py::arg("include_convolution") = !p.has("ec"));
    bool include_linear = p.has("il"), include_groups = p.has("ig"), include_pointwise = !p.has("ep");
    if (p.has("g")) {
        if (forward_pass.is_none())
            tk::assertion_failed("'LayersGetter' factory asked for 'GraphGetter' but 'forward_pass' is None");
        return mod.attr("GraphGetter")(forward_pass, p.has("sp"), py::arg("include_linear") = include_linear,
                                   py::arg("view_type") = view_type_of(p),
                                   py::arg("sub_view_type") = p.has("lp") ? "longest" : "shortest",
                                   py::arg("include_groups") = include_groups,
                                   py::arg("include_pointwise") = include_pointwise,
                                   py::arg("trim_io") = !p.has("not"));
    }
    return mod.attr("DefaultFlatGetter")(py::arg("include_linear") = include_linear,
                                     py::arg("include_groups") = include_groups,
                                     py::arg("include_pointwise") = include_pointwise,
                                     py::arg("remove_first") = p.has("rf"),
                                     py::arg("include_last_linear") = p.has("ill"));
}

// ---------------------------------------------------------------- conditions
// Conditions are small callable objects (not closures) so that getters pickle and deep-copy with
// what they hold, as plans and loop checkpoints need.

bool all_pointwise(py::handle kernel_size) {
    py::int_ one(1);
    for (py::handle entry : kernel_size)
        if (!tk::equal(entry, one)) return false;
    return true;
}

void define_conditions(py::module_& m) {
    tk::ClassBuilder(m, "BaseCondition")
        .doc("Accepts Linear layers (when asked) and convolutions, grouped ones and pointwise ones only "
             "when asked.")
        .def_fields("include_linear=True, include_groups=False, include_pointwise=True")
        .def("__call__(self, layer)", [](py::object self, py::object l) {
            if (tk::truth(self.attr("include_linear")) && isinstance(l, "Linear")) return true;
            if (!isinstance(l, "BaseConvolution")) return false;
            if (!tk::equal(l.attr("groups"), py::int_(1)) && !tk::truth(self.attr("include_groups"))) return false;
            if (tk::truth(self.attr("include_pointwise"))) return true;
            return !all_pointwise(l.attr("kernel_size"));
        }, "True when `layer` is a Linear layer (if included) or a convolution the settings admit.")
        .finish();
    tk::ClassBuilder(m, "ChainedCondition")
        .doc("All of the conditions (and_chain) or any of them, asked in order until the answer is known; "
             "the collection is read at every call.")
        .def_fields("conditions, and_chain=True")
        .def("__call__(self, layer)", [](py::object self, py::object l) {
            bool conjunction = tk::truth(self.attr("and_chain"));
            for (py::handle condition : self.attr("conditions")) {
                bool accepted = tk::truth(condition(l));
                if (conjunction && !accepted) return false;
                if (!conjunction && accepted) return true;
            }
            return conjunction;
        }, "Whether `layer` passes all the conditions (and_chain) or any of them.")
        .finish();
    // isquantized, then the flag, then the kind; stops at the first false part.
    tk::ClassBuilder(m, "QuantizedKindCondition")
        .doc("Accepts quantized layers of one kind (a class name of the layer model) while `flag` is true.")
        .def_fields("flag, kind")
        .def("__call__(self, layer)", [](py::object self, py::object l) {
            return tk::truth(mod.attr("isquantized")(l)) && tk::truth(self.attr("flag")) &&
                   py::isinstance(l, mod.attr(tk::str(self.attr("kind")).c_str()));
        }, "True for a quantized layer of the kind, while the flag is set.")
        .finish();
    tk::def_function(m, "base_condition(include_linear=True, include_groups=False, include_pointwise=True)",
                     [](py::object include_linear, py::object include_groups, py::object include_pointwise) {
                         return mod.attr("BaseCondition")(include_linear, include_groups, include_pointwise);
                     },
                     "A `BaseCondition` with these settings.");
    tk::def_function(m, "chain_conditions(conditions, and_chain=True)",
                     [](py::object conditions, py::object and_chain) {
                         return mod.attr("ChainedCondition")(conditions, and_chain);
                     },
                     "A `ChainedCondition`: all of `conditions` when `and_chain`, else any of them.");
    tk::def_function(m, "accept_layer(layer)", [](py::object layer) { return layer; },
                     "The condition of a FixedGetter made without one: the layer itself, so every layer passes.");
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
    tk::ClassBuilder(m, "LayersGetter", tk::Meta::ABC)
        .doc("Decides which layers of a model an operation may touch, and in which order.")
        .def_static("factory(pattern=None, forward_pass=None)", &factory,
                    R"(The getter a pattern string describes.

Parameters
----------
pattern : underscore-separated tokens. 'q' quantized layers ('el'/'ec' without Linear/
    convolutions); 'g' graph order ('dfo'/'dfi' grouped by distance from outputs/inputs,
    'sp' strict parsing, 'lp' longest paths, 'not' keep the I/O layers); flat order
    otherwise ('rf' drop the first layer, 'ill' keep a trailing Linear). 'il' includes
    Linear layers, 'ig' grouped convolutions, 'ep' excludes pointwise ones.
forward_pass : how the model is run, for the graph getters.

Example
-------
>>> LayersGetter.factory('g_il_sp_dfo', forward_pass)   # a GraphGetter)")
        .def_fields("condition")
        .def_abstract("get_from_model(self, model)", &fetch_and_filter,
                      "The chosen layers of `model`, in order; this base keeps the flat view's layers that "
                      "pass `condition`.")
        .def("get_native_from_model(self, model)", [](py::object self, py::object model) {
            py::list natives;
            for (py::handle layer : self.attr("get_from_model")(model)) natives.append(layer.attr("native_layer"));
            return natives;
        }, "The native layers of `get_from_model(model)`, in the same order.")
        .finish();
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

// The graph on the layers the getter recognizes, joined through the nodes between them.
py::object recognized_subgraph(py::object self, py::object graph) {
    py::object types = self.attr("recognized_layer_types");
    py::object recognized =
        tk::function("recognized(layer)", [types](py::object l) { return py::isinstance(l, types); });
    return graph.attr("subgraph")(graph.attr("nodes_layer_filter")(recognized), py::arg("preserve_connectivity") = true);
}

py::object run_view(py::object self, py::object graph) {
    tk::Module mod(MODULE);
    int trim = py::int_(tk::builtin("int")(self.attr("trim_io"))).cast<int>();
    py::object condition = self.attr("condition");

    if (tk::equal(self.attr("view_type"), "computational")) {
        graph = recognized_subgraph(self, graph);
        for (int i = 0; i < trim; ++i) {
            size_t before = py::len(graph);
            graph = graph.attr("endpoints_trimmed_view")();
            mod.debug(tk::format("Trimming Graph I/O nodes: {} -> {}", before, py::len(graph)));
        }
        py::object view = graph.attr("computational_view")().attr("nodes_layer_filter")(condition);
        std::set<PyObject*> seen;
        return first_occurrences(view.attr("to_layers")(), seen);
    }

    if (trim > 1) tk::assertion_failed("Not implemented trimming > 1 for non-computational view");
    bool shortest = tk::equal(self.attr("sub_view_type"), "shortest");
    py::object types = self.attr("recognized_layer_types");
    py::object views;
    if (tk::equal(self.attr("view_type"), "distance_from_outputs")) {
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
    py::object off_endpoints = tk::function("off_endpoints(node)", [endpoint_keys](py::object node) {
        return !tk::contains(endpoint_keys, node.attr("native_depth"));
    });

    py::list groups;
    std::set<PyObject*> seen;
    for (py::handle view : views) {
        py::list layers = first_occurrences(
            view.attr("filter")(off_endpoints).attr("nodes_layer_filter")(condition).attr("to_layers")(), seen);
        if (py::len(layers) > 0) groups.append(layers);
    }
    mod.debug(tk::format("Returning depth count {}", py::len(groups)));
    return groups;
}

// Whether the fallback to the flat order is said at warning level: once per run for each reason a
// model could not be parsed (its clones and candidates fail the same way at every layer lookup).
// The later ones, and the parser's reason, go to the debug log.
bool first_fallback_of_run(py::handle error) {
    py::object said = mod.attr("_fallbacks_said");
    py::tuple key = py::make_tuple(mod.attr("logdesk").attr("JOB_ID"), py::str(error));
    if (tk::contains(said, key)) return false;
    said.attr("add")(key);
    return true;
}

// The first line of an error's text (its type's name when it has none), cut to a line's length.
std::string first_line(py::handle error) {
    py::list lines = py::str(error).attr("strip")().attr("splitlines")();
    py::str line = py::len(lines) ? py::str(lines[0]) : py::str(py::type::of(error).attr("__name__"));
    const size_t most = 200;
    if (py::len(line) > most) return tk::str(line[py::slice(0, most - 3, 1)]) + "...";
    return tk::str(line);
}

// The forward pass's made-up inputs of one sample, which the model's graph is traced on.
py::object sample_inputs(py::object self) { return self.attr("forward_pass").attr("create_random_model_inputs")(1); }

py::list recognized_layers(py::object self, py::object model) {
    py::object types = self.attr("recognized_layer_types");
    py::list recognized;
    for (py::handle layer : model.attr("flat_view")())
        if (py::isinstance(layer, types)) recognized.append(layer);
    return recognized;
}

// Without a graph, the layers at the model's inputs and outputs as one forward's data flow shows them
// (`Model.dataflow_ends`: the layers the inputs reach before any other, those each returned value comes
// from after any other), in flat order; None where the adaptor cannot tell. Its answer must hold the
// layer objects it was handed: any other object would be kept in no layer's place, and the run would
// keep nothing while saying it kept the ends.
py::object dataflow_io_layers(py::object model, py::list recognized, py::object inputs) {
    // A stand-in for a model that is no `Model` may lack the member: it cannot tell either.
    py::object ends_of = py::getattr(model, "dataflow_ends", py::none());
    py::object ends = ends_of.is_none() ? ends_of : ends_of(recognized, inputs);
    if (ends.is_none()) return ends;
    std::set<PyObject*> handed, answered;
    for (py::handle layer : recognized) handed.insert(layer.ptr());
    std::vector<std::string> strangers;
    for (py::handle end : ends) {
        if (handed.count(end.ptr()))
            answered.insert(end.ptr());
        else
            strangers.push_back(first_line(py::repr(end)));
    }
    if (!strangers.empty()) {
        const size_t count = strangers.size(), shown = 3;
        if (count > shown) {
            strangers.resize(shown);
            strangers.push_back(std::to_string(count - shown) + " more");
        }
        tk::raise(tk::TypeError(),
                  tk::format("{}.dataflow_ends answered with {} that {} not among the {} layers it was handed ({}): "
                             "it must answer with those very layer objects, or None where it cannot tell",
                             tk::str(py::type::of(model).attr("__qualname__")), tk::counted(py::int_(count), "object"),
                             count == 1 ? "is" : "are", py::len(recognized), tk::listed(strangers)));
    }
    py::list kept;
    for (py::handle layer : recognized)
        if (answered.count(layer.ptr())) kept.append(layer);
    return py::len(kept) == 0 ? py::object(py::none()) : py::object(kept);
}

// Without a graph, the layers at the model's inputs and outputs are `ends` (the data flow's), else its
// first and last recognized layers in flat order, whatever their kind: a segmentation head's final
// convolution is kept as a classifier's final Linear is. The condition then filters the layers between.
py::list flat_inner_layers(py::object self, py::list recognized, py::object ends) {
    py::object condition = self.attr("condition");
    py::list inner;
    std::set<PyObject*> kept;
    if (!ends.is_none()) {
        for (py::handle layer : ends) kept.insert(layer.ptr());
    } else if (py::len(recognized) > 0) {
        kept.insert(recognized[0].ptr());
        kept.insert(recognized[py::len(recognized) - 1].ptr());
    }
    for (py::handle layer : recognized)
        if (!kept.count(layer.ptr()) && tk::truth(condition(layer))) inner.append(layer);
    return inner;
}

// What a model without a graph means for the run, with a {} for the parser's reason: the layers are
// taken in the order the model defines them, and with `trim_io` the layers at its inputs and outputs
// are those one forward's data flow shows (`by_dataflow`), else the ends of that order.
std::string flat_order_text(bool trim_io, bool by_dataflow) {
    return std::string("The model cannot be traced into a graph ({}), so its convolutions and Linear layers are "
                       "taken in the order the model defines them, not the order its forward runs them") +
           (!trim_io      ? ""
            : by_dataflow ? ", and the layers at its inputs and outputs, kept as they are, are read off one forward "
                            "run of it (those its inputs reach before any other layer, those its outputs come "
                            "from after any other)"
                          : ", and the first and last of that order are kept as they are in place of the layers at "
                            "its inputs and outputs") +
           "; \"quantization\" and 'bn_fusion' need the graph";
}

py::object graph_get_from_model(py::object self, py::object model) {
    tk::Module mod(MODULE);
    py::object graph, inputs = sample_inputs(self);
    try {
        graph = model.attr("parse_into_graph")(inputs);
    } catch (py::error_already_set& e) {
        if (!e.matches(tk::lookup("tarvelo.texceptions", "GraphParsingError"))) throw;
        if (tk::truth(self.attr("strict_parsing"))) {
            // To the log file: the caller of a strict getter words the refusal (the run names the
            // model and what to do in one line); an error record here would be a second line.
            mod.debug(tk::format("Error in graph parsing and 'strict_parsing' is True: {}", e.value()));
            throw;
        }
        py::object trim_io = self.attr("trim_io");
        py::list recognized = recognized_layers(self, model);
        py::object ends = tk::truth(trim_io) ? dataflow_io_layers(model, recognized, inputs) : py::object(py::none());
        std::string fallback_text = flat_order_text(tk::truth(trim_io), !ends.is_none());
        // The warning carries the parser's reason (its first line), or a run that goes on without
        // the graph tells the caller only that it did.
        if (first_fallback_of_run(e.value()))
            mod.warning(tk::format(fallback_text.c_str(), first_line(e.value())));
        else
            mod.debug(tk::format(fallback_text.c_str(), "see the warning above"));
        mod.debug(tk::format("The graph parser's reason: {}", e.value()));
        if (tk::truth(trim_io)) return flat_inner_layers(self, recognized, ends);
        py::object fallback = mod.attr("DefaultFlatGetter")(
            py::arg("include_linear") = self.attr("include_linear"),
            py::arg("include_groups") = self.attr("include_groups"),
            py::arg("include_pointwise") = self.attr("include_pointwise"), py::arg("remove_first") = false,
            py::arg("include_last_linear") = true);
        return fallback.attr("get_from_model")(model);
    }
    return run_view(self, graph);
}

// The recognized layers at the graph's inputs and outputs, which `trim_io` leaves out: the first
// layers the inputs reach before any other (a chain's first, a token model's first projections), and
// the last layers of each value the model returns (a chain's last, also a layer whose output the model
// returns besides feeding others). Without a graph, those one forward's data flow shows; None when
// neither tells.
py::object graph_io_layers(py::object self, py::object model) {
    py::object graph, inputs = sample_inputs(self);
    try {
        graph = recognized_subgraph(self, model.attr("parse_into_graph")(inputs));
    } catch (py::error_already_set& e) {
        if (!e.matches(tk::lookup("tarvelo.texceptions", "GraphParsingError"))) throw;
        return dataflow_io_layers(model, recognized_layers(self, model), inputs);
    }
    std::set<PyObject*> inner, seen;
    for (py::handle layer : graph.attr("endpoints_trimmed_view")().attr("computational_view")().attr("to_layers")())
        inner.insert(layer.ptr());
    py::list ends;
    for (py::handle layer : first_occurrences(graph.attr("computational_view")().attr("to_layers")(), seen))
        if (!inner.count(layer.ptr())) ends.append(layer);
    return ends;
}

void define_graph_getter(py::module_& m, py::object layers_getter) {
    tk::ClassBuilder(m, "GraphGetter", {layers_getter})
        .doc("Layers in the order of the model's computation graph, or grouped by graph distance from the "
          "outputs or inputs; falls back to the flat order when the model cannot be parsed.")
        .attr("recognized_layer_types", py::make_tuple(mod.attr("Linear"), mod.attr("BaseConvolution")))
        .def("__init__(self, forward_pass, strict_parsing=False, include_linear=False, include_groups=False, "
             "include_pointwise=True, trim_io=True, view_type='computational', sub_view_type='shortest')",
             [](py::object self, py::object forward_pass, py::object strict_parsing, py::object include_linear,
                py::object include_groups, py::object include_pointwise, py::object trim_io,
                py::object view_type, py::object sub_view_type) {
                 // Argument checks: they hold under -O too.
                 if (!(tk::equal(view_type, "computational") || tk::equal(view_type, "distance_from_outputs") ||
                       tk::equal(view_type, "distance_from_inputs")))
                     tk::assertion_failed(tk::format("view_type must be 'computational', 'distance_from_outputs' "
                                                     "or 'distance_from_inputs', got {}",
                                                     py::repr(view_type)));
                 if (!(tk::equal(sub_view_type, "shortest") || tk::equal(sub_view_type, "longest")))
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
                 py::object condition = mod.attr("base_condition")(include_linear, include_groups, include_pointwise);
                 tk::super(self).attr("__init__")(condition);
             },
             R"(A getter in graph order of the model run through `forward_pass`.

Parameters
----------
strict_parsing : a model that cannot be parsed raises instead of falling back to the flat order.
trim_io : leave out the layers at the graph's inputs and outputs.
view_type : 'computational', 'distance_from_outputs' or 'distance_from_inputs' (the two last
    give depth groups).
sub_view_type : 'shortest' or 'longest' paths for the distances.)")
        .def("get_from_model(self, model)", &graph_get_from_model,
             "The chosen layers (or depth groups) of `model` in graph order.")
        .def("io_layers(self, model)", &graph_io_layers,
             "The convolutions and Linear layers at the graph's inputs and outputs, in graph order (the "
             "layers `trim_io` leaves out); for a model that cannot be parsed, those one forward's data flow "
             "shows (in flat order), or None when that cannot tell either.")
        .finish();
}

// ---------------------------------------------------------------- flat, quantized, primitive, fixed

void define_flat_getter(py::module_& m, py::object layers_getter) {
    tk::ClassBuilder(m, "DefaultFlatGetter", {layers_getter})
        .doc("The layers of the flat view that pass the base condition, optionally without a trailing Linear "
             "layer and without the first layer.")
        .def("__init__(self, include_linear=False, include_groups=False, include_pointwise=True, "
             "include_last_linear=False, remove_first=False)",
             [](py::object self, py::object include_linear, py::object include_groups, py::object include_pointwise,
                py::object include_last_linear, py::object remove_first) {
                 self.attr("include_last_linear") = include_last_linear;
                 self.attr("remove_first") = remove_first;
                 tk::super(self).attr("__init__")(mod.attr("base_condition")(include_linear, include_groups, include_pointwise));
             },
             "A flat-order getter; `include_last_linear` keeps a trailing Linear, `remove_first` drops the first layer.")
        .def("get_from_model(self, model)", [](py::object self, py::object model) {
            py::list layers = tk::super(self).attr("get_from_model")(model);
            if (py::len(layers) > 0 && isinstance(layers[py::len(layers) - 1], "Linear") &&
                !tk::truth(self.attr("include_last_linear")))
                layers.attr("pop")();
            if (py::len(layers) > 0 && tk::truth(self.attr("remove_first"))) layers.attr("pop")(0);
            return layers;
        }, "The flat view's layers that pass the condition, trimmed as configured.")
        .finish();
}

void define_quantized_getter(py::module_& m, py::object layers_getter) {
    tk::ClassBuilder(m, "QuantizedGetter", {layers_getter})
        .doc("The quantized Linear and convolution layers of the flat view.")
        .def("__init__(self, include_linear=True, include_convolution=True)",
             [](py::object self, py::object include_linear, py::object include_convolution) {
                 py::object kind = mod.attr("QuantizedKindCondition");
                 py::list tests;
                 tests.append(kind(include_linear, "Linear"));
                 tests.append(kind(include_convolution, "BaseConvolution"));
                 tk::super(self).attr("__init__")(mod.attr("chain_conditions")(tests, py::arg("and_chain") = false));
             },
             "A getter of the quantized Linear layers and/or convolutions.")
        .def("get_from_model(self, model)",
             [](py::object self, py::object model) { return tk::super(self).attr("get_from_model")(model); },
             "The quantized layers of `model`'s flat view, in order.")
        .finish();
}

void visit_blocks(py::handle group, py::handle primitives, py::list& out) {
    py::object primitive = group.attr("meta").attr("get")("primitive");
    if (tk::contains(primitives, primitive)) {
        out.append(group);
        return;
    }
    for (py::handle member : group)
        if (isinstance(member, "LayerGroup")) visit_blocks(member, primitives, out);
}

void define_primitive_getter(py::module_& m, py::object layers_getter) {
    tk::ClassBuilder(m, "PrimitiveGetter", {layers_getter})
        .doc("The blocks (layer groups) that the given operators produced, in depth-first order of the "
             "model's layer tree; a matching block is not searched inside.")
        // No condition: the selection rests on `primitives` alone.
        .def("__init__(self, primitives)", [](py::object self, py::object primitives) {
            self.attr("primitives") = mod.attr("cast_tuple")(primitives);
        }, "A getter of the blocks made by the operators named in `primitives` (a name or several).")
        .def("get_from_model(self, model)", [](py::object self, py::object model) {
            py::list out;
            visit_blocks(model.attr("layer_group"), self.attr("primitives"), out);
            return out;
        }, "The matching blocks of `model`, depth first.")
        .finish();
}

void define_fixed_getter(py::module_& m, py::object layers_getter) {
    tk::ClassBuilder(m, "FixedGetter", {layers_getter})
        .doc("A set of layers fixed at construction, checked against the model it is applied to.")
        .def("__init__(self, layers, condition=accept_layer)", [](py::object self, py::object layers, py::object condition) {
            tk::super(self).attr("__init__")(condition);
            self.attr("layers") = mod.attr("cast_tuple")(layers);
        }, "A getter of exactly `layers` (a layer or several) that pass `condition`.")
        .def("get_from_model(self, model)",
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
             "The fixed layers that pass the condition; AssertionError when one belongs to another model.")
        .finish();
}

// ---------------------------------------------------------------- layers that share a weight

// The layers of `model` that hold a tensor in common with another layer (tied weights), joined into
// groups: layers linked through any chain of shared tensors form one group. Groups and their
// members in flat-view order. A model without `shared_weights` shares nothing.
py::list tied_groups(py::object model) {
    py::object shared = py::getattr(model, "shared_weights", py::none());
    py::list groups;
    if (shared.is_none()) return groups;
    // Union-find over the layers named by the shared tensors.
    std::map<PyObject*, PyObject*> parent;
    std::function<PyObject*(PyObject*)> root = [&](PyObject* x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    py::list entries = tk::copy_list(shared());
    for (py::handle entry : entries) {
        py::list holders = tk::copy_list(tk::unpack(py::reinterpret_borrow<py::object>(entry), 2)[0]);
        PyObject* first = nullptr;
        for (py::handle layer : holders) {
            if (!parent.count(layer.ptr())) parent[layer.ptr()] = layer.ptr();
            if (first == nullptr) first = layer.ptr();
            else parent[root(layer.ptr())] = root(first);
        }
    }
    if (parent.empty()) return groups;
    std::map<PyObject*, py::list> by_root;
    std::vector<PyObject*> order;
    for (py::handle layer : model.attr("flat_view")()) {
        if (!parent.count(layer.ptr())) continue;
        PyObject* r = root(layer.ptr());
        if (!by_root.count(r)) order.push_back(r);
        by_root[r].append(layer);
    }
    for (PyObject* r : order) groups.append(by_root[r]);
    return groups;
}

void define_untied_getter(py::module_& m, py::object layers_getter) {
    tk::def_function(m, "tied_groups(model)", &tied_groups,
                     "The layers of `model` that hold a weight another layer holds too (tied weights), as "
                     "groups of layers linked through shared weights, in flat-view order.");
    tk::ClassBuilder(m, "UntiedGetter", {layers_getter})
        .doc("The selection of another getter without the layers that hold a weight another layer holds too "
             "(tied weights): replacing one of them would store that weight once more instead of once.")
        // No condition: the selection is the inner getter's, less the tied layers.
        .def("__init__(self, getter)", [](py::object self, py::object getter) { self.attr("getter") = getter; },
             "A getter of what `getter` selects, tied layers left out.")
        .def("get_from_model(self, model)",
             [](py::object self, py::object model) {
                 py::object selected = self.attr("getter").attr("get_from_model")(model);
                 std::set<PyObject*> tied = tied::members(mod.attr("tied_groups")(model));
                 py::list out;
                 for (py::handle entry : selected) {
                     // A depth group keeps its other members; one left empty is dropped, as the graph
                     // views drop theirs.
                     if (PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr())) {
                         py::list kept;
                         for (py::handle member : entry)
                             if (!tied.count(member.ptr())) kept.append(member);
                         if (py::len(kept) > 0) out.append(kept);
                     } else if (!tied.count(entry.ptr())) {
                         out.append(entry);
                     }
                 }
                 return out;
             },
             "What the inner getter selects from `model`, less the tied layers (depth groups keep their "
             "other members).")
        .finish();
}

}  // namespace

PYBIND11_MODULE(gatherum, m) {
    m.doc() = "Layer getters and the layer-getter pattern grammar.";
    m.attr("ABC") = tk::stdlib("abc", "ABC");
    m.attr("abstractmethod") = tk::stdlib("abc", "abstractmethod");
    m.attr("logdesk") = tk::import("tarvelo.logdesk");
    m.attr("_fallbacks_said") = py::set();
    tk::init_logger(m);
    py::list tokens;
    for (const char* token : PATTERN_TOKENS) tokens.append(token);
    m.attr("PATTERN_TOKENS") = py::tuple(tokens);

    define_layers_getter(m);
    py::object layers_getter = m.attr("LayersGetter");
    define_conditions(m);
    define_graph_getter(m, layers_getter);
    define_flat_getter(m, layers_getter);
    define_quantized_getter(m, layers_getter);
    define_primitive_getter(m, layers_getter);
    define_fixed_getter(m, layers_getter);
    define_untied_getter(m, layers_getter);
}
