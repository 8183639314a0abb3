// Channel pruning: choosing the output channels to remove, and the side effect through which the
// model's graph surgeon removes them and re-adjusts every connected layer.
#include "common.hpp"
#include "toolkit/numbers.hpp"

namespace prim {
namespace {

py::object out_size_name(py::handle layer) {
    return mod_attr("TensorSlicing").attr("get_sin_sout")(layer)[py::int_(1)];
}

long long channel_axis(py::handle layer) { return is_transposed(layer) ? 1 : 0; }

// Kept on the layer's model, which lists why operations on it were refused ("Convolution2D conv.5:
// ..."), so that a search can say why a candidate came out unchanged.
void note_refusal(py::handle layer, py::object why) {
    py::object model = py::getattr(layer, "model", py::none());
    py::object refusals = model.is_none() ? model : py::getattr(model, "refusals", py::none());
    if (refusals.is_none()) return;
    py::object meta = py::getattr(layer, "meta", py::none());
    std::string path;
    if (!meta.is_none()) {
        for (const char* key : {"native_parent", "native_id"}) {
            py::object part = meta.attr("get")(key);
            if (part.is_none() || !tk::truth(part)) continue;
            path += (path.empty() ? "" : ".") + tk::str(part);
        }
    }
    refusals.attr("append")(tk::format("{} {}: {}", py::type::of(layer).attr("__name__"), path, why));
}

void refuse(py::handle layer, const char* why) {
    if (debug_enabled()) module().debug(tk::format("Layer {} {}, aborting op", layer, why));
    note_refusal(layer, py::str(why));
}

py::object transform(py::object self, py::object layer) {
    py::object n = py::getattr(layer, out_size_name(layer));
    py::object ref_size = layer.attr("meta").attr("get")("ref_size", -1);
    // Fewer channels than when the operation was made: a layer tied to it (a residual sum) was pruned
    // first and took it along. It is pruned, so nothing is refused.
    if (tk::greater(ref_size, n)) {
        if (debug_enabled()) module().debug(tk::format("Layer {} is being over pruned, aborting op", layer));
        return py::none();
    }
    // Channels given to the operator (a replay of what a run chose) are removed as they are.
    py::object idxs = py::getattr(self, "idxs", py::none());
    if (idxs.is_none()) idxs = self.attr("get_idxs")(layer);
    py::int_ count(py::len(idxs));
    // A layer without channels breaks the model, and a count off the multiple breaks the rule the
    // caller asked for: both are refused, whatever the interpreter's -O flag says.
    if (!tk::less(count, n)) {
        refuse(layer, "would lose every output channel");
        return py::none();
    }
    if (!tk::equal(self.attr("_get_extra_from_multiple")(layer, count), py::int_(0))) {
        refuse(layer, "cannot keep a multiple of 'multiple_of' output channels");
        return py::none();
    }
    py::list chosen;
    for (py::handle i : idxs) chosen.append(tk::call("operator", "index", i));
    py::dict choice;
    choice["idxs"] = chosen;
    self.attr("choice") = choice;
    return py::make_tuple(layer, mod_attr("ChannelPruningSideEffect")(self, layer, idxs));
}

// The count to prune, moved so that the channels left are a multiple of `multiple_of`: the largest
// count not above the requested one, else the smallest above it (a layer that is no multiple yet).
py::object fix_amount(py::object self, py::object layer, py::object n_to_prune) {
    py::object multiple = self.attr("multiple_of");
    if (tk::less(multiple, py::int_(2))) return n_to_prune;
    py::object extra = self.attr("_get_extra_from_multiple")(layer, n_to_prune);
    py::object fixed = n_to_prune - extra;
    if (tk::less(fixed, py::int_(0))) fixed = fixed + multiple;
    return fixed;
}

py::object prune_info(py::object self, py::object layer) {
    py::object idxs = self.attr("get_prunable_idxs")(layer);
    py::int_ c(py::len(idxs));
    py::object k = tk::builtin("int")(tk::round(c * self.attr("ratio")));
    k = self.attr("_fix_amount_to_prune_from_multiple")(layer, k);
    // Never the whole layer: at least one channel (one multiple) stays when the layer has it.
    py::object multiple = self.attr("multiple_of");
    py::object keep = tk::greater(multiple, py::int_(1)) ? multiple : py::object(py::int_(1));
    if (tk::greater(k, c - keep) && !tk::less(c - keep, py::int_(0))) k = c - keep;
    return py::make_tuple(idxs, k);
}

bool is_a(py::handle value, const char* abc) {
    return py::isinstance(value, tk::lookup("numbers", abc)) && !PyBool_Check(value.ptr());
}

// Channels named to the operator: None (it chooses), else distinct channel indices. Whether they fit
// the layer is the graph surgeon's to judge, which refuses a prune that does not.
py::object checked_idxs(py::handle idxs) {
    if (idxs.is_none()) return py::none();
    if (!PyList_Check(idxs.ptr()) && !PyTuple_Check(idxs.ptr()))
        tk::raise(tk::ValueError(), tk::format("idxs must be a list of channel indices, got {!r}", idxs));
    py::list out;
    py::set seen;
    for (py::handle i : idxs) {
        if (!is_a(i, "Integral") || tk::less(i, py::int_(0)) || tk::contains(seen, i))
            tk::raise(tk::ValueError(),
                      tk::format("idxs must be distinct channel indices (integers from 0), got {!r}", idxs));
        py::object index = tk::call("operator", "index", i);
        seen.add(index);
        out.append(index);
    }
    return out;
}

std::string multiple_of_problem(py::handle multiple_of) {
    if (is_a(multiple_of, "Integral") && !tk::less(multiple_of, py::int_(1))) return "";
    return tk::format("multiple_of must be an integer of at least 1, got {!r}", multiple_of);
}

void check_multiple_of(py::handle multiple_of) {
    std::string problem = multiple_of_problem(multiple_of);
    if (!problem.empty()) tk::raise(tk::ValueError(), problem);
}

// A ratio is the fraction of a layer's output channels to remove: a real number from 0 to 1 (the
// operator always keeps at least one channel). Anything else would fail deep inside the operator, or
// prune by a meaningless amount. The pruners check it as they make operations, the operator again.
std::string ratio_problem(py::handle ratio) {
    // Written as two positive tests so that NaN fails them.
    if (is_a(ratio, "Real") && tk::greater_equal(ratio, py::int_(0)) && tk::less_equal(ratio, py::int_(1))) return "";
    return tk::format("pruning ratio must be a number from 0 to 1, got {!r}", ratio);
}

void check_ratio(py::handle ratio) {
    std::string problem = ratio_problem(ratio);
    if (!problem.empty()) tk::raise(tk::ValueError(), problem);
}

// The channels of convolutions (forward or transposed) and Linear layers; a ratio-based pruner also
// needs its ratio.
py::object pruning_unfit(py::object cls, py::object layer, py::object params) {
    std::string problem;
    if (!is_convolution(layer) && !is_linear(layer))
        problem = tk::format("{} removes output channels of convolutions and Linear layers, not {}",
                             tk::str(cls.attr("NAME")), kind_name(layer));
    if (problem.empty() && tk::contains(params, "multiple_of")) problem = multiple_of_problem(params["multiple_of"]);
    if (problem.empty() && tk::truth(tk::builtin("issubclass")(cls, mod_attr("RatioBasedChannelPruning"))))
        problem = ratio_problem(params.attr("get")("ratio"));
    return problem.empty() ? py::object(py::none()) : py::object(py::str(problem));
}

}  // namespace

py::object define_channel_pruning(py::module_& m, py::object primitive) {
    tk::def_function(m, "check_pruning_ratio(ratio)", [](py::object ratio) { check_ratio(ratio); },
                     "ValueError unless `ratio` is a real number from 0 to 1 (NaN and booleans are refused).");
    return tk::ClassBuilder(m, "ChannelPruning", {primitive})
        .doc(R"(Removes output channels of one layer through a model-wide side effect.

A subclass chooses the channels (`get_idxs`); the operation itself only records them in a `ChannelPruningSideEffect`, which the model's graph surgeon resolves so that every layer reading those channels shrinks with it.)")
        .def("__init__(self, framework, multiple_of=1, dryrun=False, idxs=None)",
             [](py::object self, py::object framework, py::object multiple_of, py::object dryrun, py::object idxs) {
                 check_multiple_of(multiple_of);
                 py::object given = checked_idxs(idxs);
                 tk::super(self).attr("__init__")(framework, dryrun);
                 self.attr("multiple_of") = multiple_of;
                 self.attr("idxs") = given;
             },
             "Pruning that leaves a multiple of `multiple_of` output channels (an integer of at least 1; "
             "ValueError otherwise). `idxs`, when given, are the output channels to remove, distinct "
             "indices from 0 (ValueError otherwise), instead of those `get_idxs` would choose: a run's "
             "prune records its channels as its `choice`, and a replay passes them back here.")
        .def_classmethod("unfit_reason(cls, layer, params)", &pruning_unfit,
                         "Why not: a layer that is no convolution or Linear layer, a 'multiple_of' below 1, or "
                         "(ratio-based) a 'ratio' that is no number from 0 to 1.")
        .def("estimate_size(self, layer)",
             [](py::object, py::object) -> py::object {
                 tk::raise(tk::TypeError(),
                           "Channel pruning contains side-effect which makes it impossible to estimate the resulting "
                           "size from one layer operation.");
             },
             "Always TypeError: the size depends on the layers the side effect reaches.")
        .def("get_idxs(self, layer)", [](py::object, py::object) -> py::object { tk::raise(tk::NotImplementedError()); },
             "The output channels of `layer` to remove; subclasses choose them.")
        .def("get_prunable_idxs(self, layer)",
             [](py::object, py::object layer) {
                 py::object c = shape_at(layer.attr("weights"), channel_axis(layer));
                 return tk::copy_list(tk::builtin("range")(c));
             },
             "Every output channel of `layer`, as a list of indices.")
        .def("_get_extra_from_multiple(self, layer, n_to_prune)",
             [](py::object self, py::object layer, py::object n_to_prune) {
                 py::object n = py::getattr(layer, out_size_name(layer));
                 // Python's floor modulo: never negative.
                 PyObject* r = PyNumber_Remainder((n_to_prune - n).ptr(), self.attr("multiple_of").ptr());
                 if (!r) throw py::error_already_set();
                 return py::reinterpret_steal<py::object>(r);
             })
        .def("_fix_amount_to_prune_from_multiple(self, layer, n_to_prune)", &fix_amount)
        .def("_transform_layer(self, layer)", &transform)
        .finish();
}

py::object define_side_effect(py::module_& m, py::object side_effect_base) {
    return tk::ClassBuilder(m, "ChannelPruningSideEffect", {side_effect_base})
        .doc("The chosen output channels of one layer, removed from the model by its graph surgeon.")
        .def_fields("primitive, layer, idxs",
                    [](py::object self) { tk::super(self).attr("__init__")(self.attr("primitive")); })
        .def("resolve(self, model)",
             [](py::object self, py::object model) {
                 py::object layer = self.attr("layer");
                 if (py::getattr(layer, "model", py::none()).ptr() != model.ptr())
                     tk::raise(tk::RuntimeError(), "Trying to prune a layer with an unrelated model");
                 py::object surgeon = model.attr("get_graph_surgeon")();
                 py::object error = surgeon.attr("prune_channels")(layer, self.attr("idxs"));
                 if (!tk::truth(error)) {
                     py::setattr(layer, out_size_name(layer), shape_at(layer.attr("weights"), channel_axis(layer)));
                 } else {
                     py::object why = py::getattr(surgeon, "refusal", py::none());
                     note_refusal(layer, why.is_none() ? py::str("the graph surgeon refused the prune") : why);
                 }
                 return error;
             },
             R"(Removes the channels from `model` (the layer's own model, else RuntimeError).

Returns
-------
The graph surgeon's error, falsy on success; the layer's output size is updated only on success, and a refusal is listed in the model's `refusals`.)")
        .finish();
}

py::object define_ratio_pruning(py::module_& m, py::object channel_pruning) {
    return tk::ClassBuilder(m, "RatioBasedChannelPruning", {channel_pruning})
        .doc(R"(Channel pruning of a fraction `ratio` of the layer's output channels.

The count is round(ratio * channels), moved to respect `multiple_of`, and never the whole layer. Subclasses choose which channels:

Example
-------
>>> op = L1ChannelPruning(framework, ratio=0.25, multiple_of=8)
>>> op.get_idxs(conv)          # the quarter of channels of smallest L1 norm
>>> layer, effect = op._transform_layer(conv)   # effect.resolve(model) removes them)")
        .def("__init__(self, framework, ratio, **kwargs)",
             [](py::object self, py::object framework, py::object ratio, py::kwargs kwargs) {
                 check_ratio(ratio);
                 tk::super(self).attr("__init__")(framework, **kwargs);
                 self.attr("ratio") = ratio;
             },
             "Pruning of `ratio` (a number from 0 to 1, else ValueError) of each layer's output channels; "
             "keyword arguments (multiple_of, dryrun) go to `ChannelPruning`.")
        .def("_get_prune_info(self, layer)", &prune_info)
        .finish();
}

py::object define_slice_pruning(py::module_& m, py::object ratio_based) {
    return tk::ClassBuilder(m, "SlicePruning", {ratio_based})
        .doc("Prunes the last channels, as tensor slicing drops them.")
        .attr("NAME", py::str("sprune"))
        .def("get_idxs(self, layer)",
             [](py::object self, py::object layer) -> py::object {
                 auto info = tk::unpack(self.attr("_get_prune_info")(layer), 2);
                 py::object idxs = info[0];
                 py::object start = py::int_(py::len(idxs)) - info[1];
                 return idxs[py::slice(start, py::none(), py::none())];
             },
             "The last channels of `layer`, as many as the ratio asks.")
        .finish();
}

py::object define_ln_pruning(py::module_& m, py::object ratio_based) {
    return tk::ClassBuilder(m, "_LnChannelPruning", {ratio_based})
        .doc("Prunes the channels of smallest norm of order N.")
        .attr("N", tk::not_implemented())
        .def("get_idxs(self, layer)",
             [](py::object self, py::object layer) -> py::object {
                 auto info = tk::unpack(self.attr("_get_prune_info")(layer), 2);
                 py::object order = np().attr("argsort")(layer.attr("norm")(self.attr("N")));
                 return order[py::slice(py::none(), info[1], py::none())].attr("tolist")();
             },
             "The channels of `layer` of smallest norm of order N, as many as the ratio asks.")
        .finish();
}

py::object define_random_pruning(py::module_& m, py::object ratio_based) {
    return tk::ClassBuilder(m, "RandomChannelPruning", {ratio_based})
        .doc("Prunes channels drawn at random, from a generator seeded by the run seed and the layer's weights.")
        .attr("NAME", py::str("rcprune"))
        .def("get_idxs(self, layer)",
             [](py::object self, py::object layer) {
                 auto info = tk::unpack(self.attr("_get_prune_info")(layer), 2);
                 py::object rng = tk::call("tarvelo.core.seeding", "python_generator", "rcprune",
                                           py::getattr(layer, "weights", py::none()), info[1]);
                 return rng.attr("sample")(info[0], info[1]);
             },
             "Channels of `layer` drawn at random (the same for the same run seed and weights), as many as "
             "the ratio asks.")
        .finish();
}

py::object define_l1_pruning(py::module_& m, py::object ln) {
    return tk::ClassBuilder(m, "L1ChannelPruning", {ln})
        .doc("Prunes the channels of smallest L1 norm.")
        .attr("N", py::int_(1))
        .attr("NAME", py::str("l1cprune"))
        .finish();
}

py::object define_l2_pruning(py::module_& m, py::object ln) {
    return tk::ClassBuilder(m, "L2ChannelPruning", {ln})
        .doc("Prunes the channels of smallest L2 norm.")
        .attr("N", py::int_(2))
        .attr("NAME", py::str("l2cprune"))
        .finish();
}

}  // namespace prim
