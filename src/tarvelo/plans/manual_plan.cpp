// Manual plans: a layer-by-layer recipe applied as written, and quantization by rules. Both register
// themselves as manual plan types when this module loads.
#include <string>
#include <vector>

#include "tarvelo/core/tied.hpp"
#include "tarvelo/plans/plan_helpers.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.gatherum", {"LayersGetter", "tied_groups"}},
    {"tarvelo.core.kestrix.kestrix", {"Kestrix", "KestrixExecutor"}},
    {"tarvelo.core.kestrix.primitives._primitives", {"ChannelPruning", "RankBasedPrimitive"}},
    {"tarvelo.core.kestrix.primitives.quantization", {"Quantization"}},
    {"tarvelo.core.tools", {"floor", "nullcontext", "update_dict"}},
    {"tarvelo.core.transmutation.precision", {"Quantizer"}},
    {"tarvelo.framework.model", {"native_path"}},
    {"tarvelo.framework.tessel", {"Convolution2D", "Linear"}},
    {"tarvelo.plans.manual_config", {"ConfigHelper"}},
    {"tarvelo.plans.plan", {"Plan"}},
    {"tarvelo.texceptions", {"ConfigValueError"}},
    {"tarvelo.training.training", {"TrainerFactory"}},
};

namespace {

const char* MODULE = "tarvelo.plans.manual_plan";
const tk::Module mod(MODULE);

using plans::cfg;

py::object section(py::handle self) { return cfg(self, "custom_compression"); }

void require_section(py::handle config) {
    if (!tk::contains(config, "custom_compression"))
        plans::config_error("Manual plans need a 'custom_compression' section in their configuration");
}

// A recipe's estimate: one training, plus one fine-tuning for each of its `operations` when it fine-tunes.
double one_training(const plans::TrainingTimes& times, long operations) {
    return times.exact(1, static_cast<double>(operations));
}

// ---------------------------------------------------------------- layer predicates
bool is_conv2d(py::handle layer) { return py::isinstance(layer, mod.attr("Convolution2D")); }

py::object is_conv11(py::object layer) {
    if (!is_conv2d(layer)) return py::bool_(false);
    return layer.attr("is_fully_pointwise")();
}

bool is_group(py::object layer) { return is_conv2d(layer) && !tk::equal(layer.attr("groups"), py::int_(1)); }

bool is_dilated(py::object layer) {
    if (!is_conv2d(layer)) return false;
    for (py::handle d : layer.attr("dilation"))
        if (!tk::equal(d, py::int_(1))) return true;
    return false;
}

bool is_not_mult8(py::object layer) {
    if (!is_conv2d(layer)) return false;
    py::int_ zero(0), eight(8);
    if (!tk::equal(tk::call("operator", "mod", layer.attr("in_channels"), eight), zero)) return true;
    return !tk::equal(tk::call("operator", "mod", layer.attr("out_channels"), eight), zero);
}

// Position of `layer` in `layers` (first occurrence), or -1 when it is not there.
long position(py::list layers, py::handle layer) {
    long i = 0;
    for (py::handle item : layers) {
        if (tk::equal(item, layer)) return i;
        ++i;
    }
    return -1;
}

// ---------------------------------------------------------------- rules-based quantization
// The layers 'skip_layers' and 'skip_layers_ratio' count: the model's convolutions in graph order, from
// the input, grouped ones included and Linear layers not, the input and output ones kept.
py::list placed_layers(py::object self, py::object model) {
    return tk::copy_list(mod.attr("LayersGetter").attr("factory")("g_not_ig", py::arg("forward_pass") =
                                                                                  plans::train_split_forward_pass(self))
                             .attr("get_from_model")(model));
}

// Which layers 'skip_layers_ratio' holds at full precision, said once when the run quantizes: a share of
// a count is easily read as more or fewer layers than it is.
void say_ratio_skipped(py::object self, py::object model, py::object q) {
    py::object ratio = q[py::str("skip_layers_ratio")];
    if (!tk::less(py::float_(0.0), ratio) || tk::less(py::float_(1.0), ratio)) return;
    py::list layers = placed_layers(self, model);
    long count = py::cast<long>(tk::builtin("int")(py::int_(py::len(layers)) * ratio));
    std::string names;
    for (long i = 0; i < count; ++i)
        names += (names.empty() ? "" : ", ") + tk::format("{!r}", mod.attr("native_path")(layers[py::int_(i)]));
    std::string of = tk::format("the model's {} convolution{} in graph order", py::len(layers),
                                py::len(layers) == 1 ? "" : "s");
    if (count == 0)
        mod.userinfo(tk::format("'skip_layers_ratio' ({}) holds none of {} at full precision: {} x {} is below 1", ratio,
                                of, py::len(layers), ratio));
    else
        mod.userinfo(tk::format("'skip_layers_ratio' ({}) holds the first {} of {} at full precision: {}", ratio, count,
                                of, names));
}

// Positions of 'skip_layers' past the model's last convolution hold nothing back, which would go unsaid:
// named once per plan, when its rules are first made (the run's check of its plan, before any work).
void say_unplaced_positions(py::object self, py::list positions, size_t count) {
    if (tk::truth(py::getattr(self, "_unplaced_positions_said", py::bool_(false)))) return;
    py::list past;
    for (py::handle at : positions)
        if (tk::greater_equal(at, py::int_(count)) && !tk::contains(past, at)) past.append(at);
    if (past.empty()) return;
    self.attr("_unplaced_positions_said") = true;
    std::string held = count == 0 ? std::string("the model has no convolution in graph order")
                                  : tk::format("the model's {} convolution{} in graph order are at positions 0 to {}",
                                               count, count == 1 ? "" : "s", count - 1);
    mod.warning(tk::format("'skip_layers' position{} {} name{} no layer: {}, so {} no layer at full precision",
                           past.size() == 1 ? "" : "s", py::str(", ").attr("join")(tk::builtin("map")(tk::builtin("str"), past)),
                           past.size() == 1 ? "s" : "", held, past.size() == 1 ? "it holds" : "they hold"));
}

// The rules' bins, in the order they take a layer: shared weights, the layers 'skip_layers' and
// 'skip_layers_ratio' hold back by their place in the graph (unless `by_place` is false: the layer is
// then judged by itself alone, no graph needed), the kinds the settings leave out, then the rest.
py::list rule_bins(py::object self, py::object model, py::object default_args, bool by_place) {
    py::list bins;
    // A layer holding a weight another layer holds too stays at full precision: quantized on its own
    // it would get a copy of that weight, stored once more.
    std::set<PyObject*> tied = tied::members(mod.attr("tied_groups")(model));
    if (!tied.empty())
        bins.append(py::make_tuple(tk::function("shares_weight(layer)",
                                                [tied](py::object layer) { return tied.count(layer.ptr()) > 0; }),
                                   py::none()));
    py::object q = section(self)[py::str("quantization_args")];
    bool skip_listed = by_place && tk::truth(q[py::str("skip_layers")]);
    bool skip_ratio = by_place && tk::less(py::float_(0.0), q[py::str("skip_layers_ratio")]);
    py::list layers;
    if (skip_listed || skip_ratio) layers = placed_layers(self, model);
    if (skip_listed) {
        py::list as_ints;
        for (py::handle entry : q[py::str("skip_layers")]) as_ints.append(tk::builtin("int")(entry));
        q[py::str("skip_layers")] = as_ints;
        say_unplaced_positions(self, as_ints, py::len(layers));
        py::object idx_skipper = tk::function("idx_skipper(layer)", [layers, q](py::object layer) {
            long at = position(layers, layer);
            if (at < 0) return false;
            return tk::contains(q[py::str("skip_layers")], py::int_(at));
        });
        bins.append(py::make_tuple(idx_skipper, py::none()));
    }
    if (skip_ratio) {
        py::object ratio = q[py::str("skip_layers_ratio")];
        if (tk::less(py::float_(1.0), ratio))
            plans::config_error(tk::format("'skip_layers_ratio' must be at most 1.0, got {}", ratio));
        long count = py::cast<long>(tk::builtin("int")(py::int_(py::len(layers)) * ratio));
        py::object ratio_skipper = tk::function("ratio_skipper(layer)", [layers, count](py::object layer) {
            long at = position(layers, layer);
            return at >= 0 && at + 1 <= count;
        });
        bins.append(py::make_tuple(ratio_skipper, py::none()));
    }
    const std::pair<const char*, const char*> rules[] = {{"quantize_dilated", "is_dilated"},
                                                        {"quantize_non_mult8", "is_not_mult8"},
                                                        {"quantize_conv11", "is_conv11"},
                                                        {"quantize_group", "is_group"}};
    for (auto& [key, predicate] : rules)
        if (!tk::truth(q[py::str(key)])) bins.append(py::make_tuple(mod.attr(predicate), py::none()));
    py::object catch_all = tk::function("is_convolution2d(layer)", [](py::object layer) { return is_conv2d(layer); });
    bins.append(py::make_tuple(catch_all, tk::builtin("dict")(default_args)));
    return bins;
}

py::object quant_bins(py::object self, py::object model, py::object default_args) {
    return rule_bins(self, model, default_args, true);
}

py::object lsq_defaults() {
    py::object params = mod.attr("ConfigHelper").attr("default_params")("lsq");
    params["method"] = "lsq";
    return params;
}

py::dict default_args() {
    py::dict d;
    d["quantize_conv11"] = false;
    d["quantize_group"] = false;
    d["skip_layers"] = py::none();
    d["skip_layers_ratio"] = 0.0;
    d["quantize_non_mult8"] = false;
    d["quantize_dilated"] = false;
    d["quantize_io"] = false;
    return d;
}

// The layers the quantization rules walk: the model's inputs and outputs too when 'quantize_io' is set.
py::object quant_layer_getter(py::object self) {
    bool io = tk::truth(section(self)[py::str("quantization_args")][py::str("quantize_io")]);
    return mod.attr("LayersGetter").attr("factory")(io ? "g_not_ig" : "g_sp_ig", plans::train_split_forward_pass(self));
}

// How many layers of the plan's model its rules quantize.
long quantized_count(py::object self, py::object getter) {
    py::object model = self.attr("model");
    py::object quantizer = mod.attr("Quantizer")(mod.attr("Kestrix")(self.attr("framework")),
                                                 py::arg("bins") = self.attr("_get_quant_bins")(model, lsq_defaults()),
                                                 py::arg("layer_getter") = getter);
    long count = 0;
    for (py::handle op : quantizer.attr("build_generator")().attr("generate")(model))
        if (!op.is_none() && !op.attr("name").is_none()) ++count;
    return count;
}

// Why the first bin that takes a layer keeps it at full precision, by the bin's classifier.
std::string kept_reason(py::handle classifier) {
    std::string name = tk::str(py::getattr(classifier, "__name__", py::str("")));
    if (name == "shares_weight") return "a weight shared with another layer, which quantizing would store twice";
    if (name == "is_dilated") return "dilated (unless 'quantize_dilated' is set)";
    if (name == "is_not_mult8") return "channel counts not multiples of 8 (unless 'quantize_non_mult8' is set)";
    if (name == "is_conv11")
        return "fully pointwise (1x1 kernel, stride 1, padding 0; unless 'quantize_conv11' is set)";
    if (name == "is_group") return "grouped (unless 'quantize_group' is set)";
    if (name == "idx_skipper") return "listed in 'skip_layers'";
    if (name == "ratio_skipper") return "within 'skip_layers_ratio'";
    return "kept by a rule";
}

// For each of `layers`: why the first of `bins` that takes it keeps it at full precision, or None when
// that bin quantizes it.
py::list reasons_by(py::list bins, py::object layers) {
    py::list reasons;
    for (py::handle layer : layers) {
        py::object reason = py::str("not a 2-D convolution");
        for (py::handle bin : bins) {
            std::vector<py::object> parts = tk::unpack(py::reinterpret_borrow<py::object>(bin), 2);
            if (!tk::truth(parts[0](layer))) continue;
            reason = parts[1].is_none() ? py::object(py::str(kept_reason(parts[0]))) : py::object(py::none());
            break;
        }
        reasons.append(reason);
    }
    return reasons;
}

// For each of `layers` of `model`: why the rules leave it at full precision, or None when they
// quantize it (the plan's layer getter may still leave it out: the model's first and last layers).
py::list kept_reasons(py::object self, py::object model, py::object layers) {
    return reasons_by(tk::copy_list(self.attr("_get_quant_bins")(model, lsq_defaults())), layers);
}

// The same, judging each layer by itself alone: without the rules that need the model's graph to place it.
py::list own_reasons(py::object self, py::object model, py::object layers) {
    return reasons_by(rule_bins(self, model, lsq_defaults(), false), layers);
}

// Where the rules quantize no layer of a model that has Linear layers: 'quantization_args' widen
// them to other convolutions only, and a recipe is what quantizes a Linear layer.
py::object empty_hint(py::object, py::object model) {
    py::object first = py::none();
    for (py::handle layer : model.attr("flat_view")())
        if (first.is_none() && py::isinstance(layer, mod.attr("Linear"))) first = mod.attr("native_path")(layer);
    if (first.is_none()) return py::str("");
    return py::str(tk::format(
        "The rules never select a Linear layer ('quantization_args' widen them to other convolutions only): a "
        "\"custom\" recipe quantizes Linear layers, one entry each, e.g. {{\"optimization\": \"custom\", "
        "\"custom_compression\": {{\"layers\": {{\"{}\": {{\"precision\": 8}}}}}}}} (8 or 2 bits).",
        first));
}

void define_quant_arg_plan(py::module_& m) {
    tk::ClassBuilder(m, "QuantArgPlan", {mod.attr("Plan")})
        .doc("Rules-based quantization of a tarvelo model: every candidate convolution is quantized with the 2-bit "
             "\"lsq\" defaults unless a rule of \"quantization_args\" keeps it at full precision; the quantized "
             "model is then trained.")
        .attr("default_args", default_args())
        .def_property("name", [](py::object) { return py::str("custom"); })
        .def("make_specific_config(self, config)",
             [](py::object self, py::object config) {
                 require_section(config);
                 py::object given = config[py::str("custom_compression")];
                 py::object defaults = py::type::of(self).attr("default_args");
                 if (tk::contains(given, "quantization_args")) {
                     py::object q = given[py::str("quantization_args")];
                     if (!PyDict_Check(q.ptr()))
                         plans::config_error("'quantization_args' of 'custom_compression' must be a mapping");
                     for (py::handle key : q)
                         if (!tk::contains(defaults, key))
                             plans::config_error(tk::format("Unknown key {!r} in 'quantization_args'; allowed keys are {}",
                                                            key, tk::builtin("list")(defaults)));
                 }
                 py::object args = tk::builtin("dict")(defaults);
                 tk::call("tarvelo.core.tools", "update_dict", args, given[py::str("quantization_args")]);
                 py::dict inner, out;
                 inner["quantization_args"] = args;
                 out["custom_compression"] = inner;
                 return out;
             },
             "The 'quantization_args' of `config`'s 'custom_compression' completed from `default_args`; "
             "ValueError for an unknown key.")
        .def_property("layer_getter", &quant_layer_getter,
                      "The getter of the layers the rules walk (with the model's inputs and outputs when "
                      "'quantize_io' is set).")
        .def("_prepare_plan(self)",
             [](py::object self) {
                 py::object trainer = plans::make_trainer(self, mod.attr("TrainerFactory"));
                 return py::make_tuple(trainer, self.attr("layer_getter"));
             })
        .def("_run(self, prepare_rval)",
             [](py::object self, py::object prepare_rval) {
                 std::vector<py::object> parts = tk::unpack(prepare_rval, 2);
                 py::object model = self.attr("model").attr("clone")();
                 say_ratio_skipped(self, model, section(self)[py::str("quantization_args")]);
                 py::object quantized = self.attr("_quantize")(model, parts[1], parts[0]);
                 return parts[0].attr("train")(quantized);
             })
        .def("_quantize(self, model, layer_getter, trainer)",
             [](py::object self, py::object model, py::object layer_getter, py::object trainer) {
                 py::object bins = self.attr("_get_quant_bins")(model, lsq_defaults());
                 py::object kestrix = mod.attr("Kestrix")(self.attr("framework"));
                 py::object retune = plans::make_retune(self, trainer);
                 py::object quantizer = mod.attr("Quantizer")(kestrix, py::arg("bins") = bins,
                                                          py::arg("layer_getter") = layer_getter,
                                                          py::arg("retune") = retune);
                 py::object quantized = quantizer.attr("quantize")(model);
                 // The layers the model refused to have replaced (frozen ones).
                 plans::name_new_refusals(mod, "Quantization", self, quantized);
                 return quantized;
             })
        .def("estimate_execution(self)",
             [](py::object self) {
                 std::vector<py::object> parts = tk::unpack(self.attr("prepare_plan")(), 2);
                 plans::TrainingTimes times = plans::training_times(self, parts[0], self.attr("model"));
                 times.log(mod, self.attr("name"), 1);
                 long count = quantized_count(self, parts[1]);
                 return py::make_tuple(1, one_training(times, count));
             },
             "(1, seconds): one training, plus the retune epochs of every quantized layer.")
        .def("is_empty_run(self)",
             [](py::object self) {
                 // Only the layer getter of the plan is needed, not its trainer.
                 return quantized_count(self, self.attr("layer_getter")) == 0;
             },
             "True when the rules leave no layer to quantize.")
        .def("_get_quant_bins(self, model, default_args)", &quant_bins)
        .attr("kept_summary", py::str("the rules quantize none of the layers between them"))
        .def("kept_reasons(self, model, layers)", &kept_reasons,
             "For each of `layers` of `model`, why the rules keep it at full precision ('not a 2-D convolution', "
             "'fully pointwise (...)'), or None for a layer they quantize.")
        .def("own_reasons(self, model, layers)", &own_reasons,
             "As `kept_reasons`, each layer judged by itself alone: 'skip_layers' and 'skip_layers_ratio', which "
             "place it in the model's graph, are left out, so no graph is needed.")
        .def("empty_hint(self, model)", &empty_hint,
             "What to run instead when the rules quantize none of `model`'s layers: a recipe for its Linear "
             "layers; '' for a model without one.")
        .finish();
}

// ---------------------------------------------------------------- layer-wise manual plan
// Whether a recipe's operations remove channels. Those prune through the model's graph surgeon,
// which traces the model: without a session opened with inputs it can only guess one float tensor
// from the first layer, which cannot drive several inputs, a dict or token ids. The search plans
// give their pruners random inputs of the training split's form; a recipe that prunes takes the same.
bool prunes_channels(py::handle operations) {
    py::object operators = mod.attr("Kestrix").attr("OPERATORS");
    py::object pruning = mod.attr("ChannelPruning");
    for (py::handle op : operations) {
        py::object cls = operators.attr("get")(op.attr("name"), py::none());
        if (PyType_Check(cls.ptr()) && tk::truth(tk::builtin("issubclass")(cls, pruning))) return true;
    }
    return false;
}

// Why a recipe's operation would split a weight its layer shares with other layers, or "" when it
// would not. A decomposition or a quantization builds its layers from a copy of the weight: the other
// layers keep theirs, and the model would store the weight twice.
std::string splits_tie(py::handle op, py::handle layer, py::handle tied) {
    py::object cls = mod.attr("Kestrix").attr("OPERATORS").attr("get")(op, py::none());
    if (!PyType_Check(cls.ptr())) return "";
    const char* verb = nullptr;
    if (tk::truth(tk::builtin("issubclass")(cls, mod.attr("RankBasedPrimitive")))) verb = "decomposed";
    else if (tk::truth(tk::builtin("issubclass")(cls, mod.attr("Quantization")))) verb = "quantized";
    if (verb == nullptr) return "";
    py::object others = py::none();
    for (py::handle group : tied) {
        bool holds = false;
        for (py::handle member : group) holds = holds || member.ptr() == layer.ptr();
        if (holds) others = py::reinterpret_borrow<py::object>(group);
    }
    if (others.is_none()) return "";
    std::string names;
    for (py::handle member : others) {
        if (member.ptr() == layer.ptr()) continue;
        names += (names.empty() ? "" : ", ") + tk::format("{!r}", mod.attr("native_path")(member));
    }
    return tk::format("{!r} shares a weight with {}: {} on its own it would store that weight twice",
                      mod.attr("native_path")(layer), names, verb);
}

// Whether the operator `op` puts new layers in the place of its layer (a decomposition, a
// quantization) rather than changing the layer itself (a channel prune).
bool replaces_its_layer(py::handle op) {
    py::object cls = mod.attr("Kestrix").attr("OPERATORS").attr("get")(op, py::none());
    if (!PyType_Check(cls.ptr())) return false;
    return tk::truth(tk::builtin("issubclass")(cls, mod.attr("RankBasedPrimitive"))) ||
           tk::truth(tk::builtin("issubclass")(cls, mod.attr("Quantization")));
}

// A recipe entry whose layer no replacement could take the place of (a weight it shares with another
// layer, which a replacement of it alone would store twice; a hook of the caller's on it that reads what
// only that layer holds) is refused before any work: the run would only leave the layer as it is.
void refuse_unreplaceable_layers(py::object self) {
    py::object model = self.attr("model");
    py::object ask = py::getattr(model, "hooks_refusal", py::none());
    py::object ds = py::getattr(self, "ds", py::none());
    bool hooks = !ask.is_none() && !ds.is_none() && tk::contains(ds, "train");
    py::object forward_pass = hooks ? plans::train_split_forward_pass(self) : py::object(py::none());
    py::object tied = mod.attr("tied_groups")(model);
    py::list flat = tk::copy_list(model.attr("flat_view")());
    py::object layers = section(self)[py::str("layers")];
    for (py::handle key : layers) {
        py::object entry = layers[key];
        py::object op = entry[py::str("operator")];
        if (!replaces_its_layer(op) || !tk::contains(entry, "flat_idx")) continue;
        long at = py::cast<long>(tk::builtin("int")(entry[py::str("flat_idx")]));
        if (at < 0 || at >= static_cast<long>(py::len(flat))) continue;
        py::object layer = flat[static_cast<size_t>(at)];
        std::string split = splits_tie(op, layer, tied);
        py::object why = !split.empty() ? py::str(split) : hooks ? ask(layer, forward_pass) : py::object(py::none());
        if (!why.is_none())
            tk::raise(mod.attr("ConfigValueError"),
                      tk::format("Recipe entry {!r} ({}) cannot be applied: {}", key, op, why));
    }
}

void define_manual_plan(py::module_& m) {
    tk::ClassBuilder(m, "ManualPlan", {mod.attr("Plan")})
        .doc("Applies a layer-wise configuration as written: one operator per listed layer, in the listed order, "
             "then one training of the transformed model.")
        // Its operators change its model in place: it is given a model of its own.
        .attr("changes_its_model", py::bool_(true))
        .def_property("name", [](py::object) { return py::str("custom"); })
        .def("make_specific_config(self, config)",
             [](py::object, py::object config) {
                 require_section(config);
                 py::object layers = config[py::str("custom_compression")][py::str("layers")];
                 if (!PyDict_Check(layers.ptr()))
                     plans::config_error("'layers' of 'custom_compression' must be a mapping of layer name to entry");
                 for (py::handle key : layers) {
                     py::object entry = layers[key];
                     if (!PyDict_Check(entry.ptr()) || !tk::contains(entry, "operator") || !tk::contains(entry, "params"))
                         plans::config_error(tk::format(
                             "Layer entry {!r} of 'custom_compression' needs both 'operator' and 'params'", key));
                 }
                 return py::dict();
             },
             "No defaults of its own; ValueError unless every layer entry has 'operator' and 'params'.")
        .def("_prepare_plan(self)",
             [](py::object self) {
                 py::object trainer = plans::make_trainer(self, mod.attr("TrainerFactory"));
                 self.attr("map_tarvelo_layers")();
                 return trainer;
             })
        .def("_run(self, prepare_rval)",
             [](py::object self, py::object trainer) {
                 self.attr("_apply_operators")(trainer);
                 return trainer.attr("train")(self.attr("model").attr("clone")());
             })
        .def("_apply_operators(self, trainer)",
             [](py::object self, py::object trainer) {
                 py::object kestrix = mod.attr("Kestrix")(self.attr("framework"));
                 py::object executor = mod.attr("KestrixExecutor")(kestrix);
                 py::object retune = plans::make_retune(self, trainer);
                 py::list operations, names;
                 py::object layers = section(self)[py::str("layers")];
                 py::object tied = mod.attr("tied_groups")(self.attr("model"));
                 for (py::handle key : layers) {
                     py::object entry = layers[key];
                     py::object op = entry[py::str("operator")];
                     py::object layer = entry[py::str("tarvelo_layer")];
                     py::object params = entry[py::str("params")];
                     py::object operation = mod.attr("Kestrix").attr("make_operator")(op, layer, params);
                     // Refused before any work (refuse_unfit_layers); a plan driven without that check
                     // still leaves a tied layer whole.
                     std::string split = splits_tie(op, layer, tied);
                     if (!split.empty()) {
                         mod.warning(tk::format("Recipe entry {!r} ({}) was refused and its layer is left as it was: {}",
                                                key, op, split));
                         continue;
                     }
                     names.append(key);
                     operations.append(operation);
                 }
                 py::object model_args = section(self).attr("get")("model_args", py::none());
                 if (model_args.is_none() && prunes_channels(operations) &&
                     !plans::train_split_forward_pass(self).is_none())
                     model_args = self.attr("model_args");
                 py::object context = model_args.is_none()
                                          ? tk::call("tarvelo.core.tools", "nullcontext")
                                          : py::object(self.attr("model").attr("graph_surgeon_session")(model_args));
                 py::list given = tk::copy_list(operations);
                 tk::with_context(context, [&](py::object) {
                     executor.attr("execute")(self.attr("model"), operations, py::arg("retune") = retune);
                     return py::none();
                 });
                 // The executor sets a declined operation to None: a recipe says which of its entries
                 // did not apply, and why, rather than leaving a result that is silently the reference.
                 for (size_t n = 0; n < py::len(given); ++n) {
                     py::object op = given[n];
                     if (!py::object(operations[n]).is_none() || op.is_none()) continue;
                     py::object why = py::getattr(op, "refusal", py::none());
                     mod.warning(tk::format("Recipe entry {!r} ({}) was refused and its layer is left as it was: {}",
                                            names[n], op.attr("name"),
                                            why.is_none() ? py::object(py::str("the operator declined it")) : why));
                 }
             })
        .def("estimate_execution(self)",
             [](py::object self) {
                 plans::TrainingTimes times = plans::training_times(self, self.attr("prepare_plan")(),
                                                                    self.attr("model"));
                 double seconds = one_training(times, static_cast<long>(py::len(section(self)[py::str("layers")])));
                 times.log(mod, self.attr("name"), 1);
                 return py::make_tuple(1, seconds);
             },
             "(1, seconds): one training, plus the retune epochs of every listed layer.")
        .def("is_empty_run(self)", [](py::object self) { return py::len(section(self)[py::str("layers")]) == 0; },
             "True when the recipe lists no layer.")
        .def("refuse_unfit_layers(self)", &refuse_unreplaceable_layers,
             "Refuses (ConfigValueError), before any work, a recipe entry that would replace a layer no replacement "
             "could take the place of: one that shares a weight with other layers (decomposed or quantized alone, "
             "the model would store it twice), or one a hook of the caller's reads what only that layer holds "
             "from (the model's `hooks_refusal`).")
        .def("map_tarvelo_layers(self)", [](py::object self) {
            py::list flat = tk::copy_list(self.attr("model").attr("flat_view")());
            long size = static_cast<long>(py::len(flat));
            py::object layers = section(self)[py::str("layers")];
            for (py::handle key : layers) {
                py::object entry = layers[key];
                py::object idx = entry[py::str("flat_idx")];
                long at = py::cast<long>(tk::builtin("int")(idx));
                // A negative position would silently name a layer counted from the end.
                if (at < 0 || at >= size)
                    tk::raise(tk::IndexError(), tk::format("'flat_idx' {} of layer {!r} is outside the flat view of {} "
                                                           "layers", idx, key, size));
                entry[py::str("tarvelo_layer")] = flat[static_cast<size_t>(at)];
            }
        }, "Give every layer entry its layer object ('tarvelo_layer') from its 'flat_idx'; IndexError when out of range.")
        .finish();
}

}  // namespace

PYBIND11_MODULE(manual_plan, m) {
    m.doc() = "Manual plans: layer-wise recipes and rules-based quantization.";
    tk::init_logger(m);
    define_quant_arg_plan(m);
    m.attr("QuantArgPlan") =
        m.attr("ConfigHelper").attr("register_plan_type")("quant")(m.attr("QuantArgPlan"));
    tk::def_function(m, "is_conv11(layer)", &is_conv11, "A fully pointwise 2D convolution.");
    tk::def_function(m, "is_group(layer)", &is_group, "A grouped 2D convolution.");
    tk::def_function(m, "is_dilated(layer)", &is_dilated, "A dilated 2D convolution.");
    tk::def_function(m, "is_not_mult8(layer)", &is_not_mult8,
          "A 2D convolution whose input or output channel count is not a multiple of 8.");
    define_manual_plan(m);
    m.attr("ManualPlan") = m.attr("ConfigHelper").attr("register_plan_type")("custom")(m.attr("ManualPlan"));
}
