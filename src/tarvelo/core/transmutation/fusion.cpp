// Batch-norm fusion: folds a batch norm into the convolution or Linear layer that alone feeds it,
// found on the traced graph (never by flat-order adjacency: a batch norm after an add has no
// single producer), and replaces the batch norm by an identity. A fusion the model refuses (a layer
// the caller froze, a hook of the caller's that would see other values) is noted in its `refusals`.
#include <vector>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.gatherum", {"LayersGetter"}},
    {"tarvelo.core.kestrix.kestrix", {"Kestrix", "LayerOperation", "note_refusal"}},
    {"tarvelo.framework.tessel", {"BaseBatchNorm", "BaseConvolution", "BaseTransposedConvolution", "Linear", "isquantized"}},
    {"tarvelo.texceptions", {"GraphParsingError"}},
};

namespace {

const char* MODULE = "tarvelo.core.transmutation.fusion";
const char* TESSEL = "tarvelo.framework.tessel";

bool isinstance(py::handle obj, const char* cls) { return py::isinstance(obj, tk::lookup(TESSEL, cls)); }

// The nodes of `graph` that compute `layer` (a layer called twice has two).
std::vector<py::object> nodes_of(py::list nodes, py::handle layer) {
    std::vector<py::object> found;
    for (py::handle node : nodes)
        if (py::object(node.attr("layer")).is(layer)) found.push_back(py::reinterpret_borrow<py::object>(node));
    return found;
}

py::object output_count(py::handle layer) {
    return isinstance(layer, "Linear") ? layer.attr("out_dimensions") : layer.attr("out_channels");
}

// The batch norm that is the sole consumer of `layer`, fed by nothing else; None otherwise.
py::object sole_batch_norm(py::object graph, py::list nodes, py::handle layer) {
    auto producers = nodes_of(nodes, layer);
    if (producers.size() != 1) return py::none();
    py::list consumers = graph.attr("successors")(producers[0]);
    if (py::len(consumers) != 1) return py::none();
    py::object bn_node = consumers[0];
    py::object bn = bn_node.attr("layer");
    if (!isinstance(bn, "BaseBatchNorm") || nodes_of(nodes, bn).size() != 1) return py::none();
    if (py::len(graph.attr("predecessors")(bn_node)) != 1) return py::none();
    if (!tk::equal(bn.attr("dimensions"), output_count(layer))) return py::none();
    return bn;
}

bool fusable(py::handle layer) {
    if (!isinstance(layer, "BaseConvolution") && !isinstance(layer, "Linear")) return false;
    if (tk::truth(tk::lookup(TESSEL, "isquantized")(layer))) return false;
    // A grouped transposed convolution spreads an output channel over several weight rows.
    if (isinstance(layer, "BaseTransposedConvolution")) {
        if (!tk::equal(layer.attr("groups"), py::int_(1))) return false;
    }
    return true;
}

// W' = W * s along the output axis, b' = (b - mean) * s + beta, with s = gamma / sqrt(var + eps).
void fold(py::object layer, py::object bn) {
    py::object np = tk::import("numpy");
    py::object var = bn.attr("running_var"), mean = bn.attr("running_mean");
    py::object gamma = bn.attr("weights"), beta = bn.attr("bias");
    py::object scale = gamma / np.attr("sqrt")(var + bn.attr("eps"));
    py::object weights = layer.attr("weights");
    const long ndim = py::cast<long>(weights.attr("ndim"));
    const long axis = isinstance(layer, "BaseTransposedConvolution") ? 1 : 0;
    py::list shape;
    for (long i = 0; i < ndim; ++i) shape.append(i == axis ? -1 : 1);
    layer.attr("weights") = weights * scale.attr("reshape")(py::tuple(shape));
    py::object bias = layer.attr("bias");
    if (bias.is_none()) bias = np.attr("zeros_like")(mean);
    layer.attr("bias") = (bias - mean) * scale + beta;
}

py::object identity_for(py::object kestrix, py::object bn) {
    if (tk::contains(tk::lookup("tarvelo.core.kestrix.kestrix", "Kestrix").attr("OPERATORS"), py::str("identity")))
        return kestrix.attr("identity")(bn);
    py::list one;
    one.append(kestrix.attr("framework").attr("identity_layer_cls").attr("build")());
    return one;
}

// The model's reason not to fold `bn` into `layer`, noted in its `refusals` as "<kind> <path>: <why>"
// under the batch norm's name, the layer the fusion would remove; None when it may. A model without
// the member refuses nothing.
py::object fusion_refusal(py::object model, py::object layer, py::object bn) {
    py::object ask = py::getattr(model, "fusion_refusal", py::none());
    if (ask.is_none()) return ask;
    py::object why = ask(layer, bn);
    if (why.is_none()) return why;
    return tk::Module(MODULE).attr("note_refusal")(model, bn, why);
}

py::object bn_fuse(py::object kestrix, py::object model, py::object layer_getter, py::object verbose) {
    tk::Module mod(MODULE);
    py::object getter_cls = tk::lookup("tarvelo.core.gatherum", "LayersGetter");
    if (!py::isinstance(layer_getter, getter_cls)) layer_getter = getter_cls.attr("factory")(layer_getter);
    py::object graph;
    try {
        graph = model.attr("parse_into_graph")(py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(tk::lookup("tarvelo.texceptions", "GraphParsingError"))) throw;
        mod.warning(tk::format("Batch norms not fused: the model cannot be parsed into a graph ({})", e.value()));
        return model;
    }
    py::list nodes = graph.attr("nodes");
    std::vector<std::pair<py::object, py::object>> pairs;
    for (py::handle layer : tk::copy_list(layer_getter.attr("get_from_model")(model))) {
        if (!fusable(layer)) continue;
        py::object bn = sole_batch_norm(graph, nodes, layer);
        if (bn.is_none()) continue;
        py::object refusal = fusion_refusal(model, py::reinterpret_borrow<py::object>(layer), bn);
        if (!refusal.is_none()) {
            mod.debug(tk::format("Batch norm not fused: {}", refusal));
            continue;
        }
        pairs.emplace_back(py::reinterpret_borrow<py::object>(layer), bn);
    }
    py::object operation_cls = tk::lookup("tarvelo.core.kestrix.kestrix", "LayerOperation");
    for (auto& [layer, bn] : pairs) {
        if (tk::truth(verbose)) mod.debug(tk::format("Fusing {!r} into {!r}", bn, layer));
        fold(layer, bn);
        model.attr("replace_layer")(bn, identity_for(kestrix, bn), operation_cls("identity", bn, py::dict()));
    }
    if (tk::truth(verbose)) mod.info(tk::format("Fused {} batch norm layers", pairs.size()));
    return model;
}

}  // namespace

PYBIND11_MODULE(fusion, m) {
    tk::init_logger(m);
    tk::def_function(m, "bn_fuse(kestrix, model, layer_getter, verbose=False)", &bn_fuse,
                     R"(Folds every batch norm whose sole producer is a layer of the getter into that layer and
replaces it by an identity; eval-mode outputs are unchanged. A fusion the model's `fusion_refusal`
refuses is not made and is noted in the model's `refusals`.

Parameters
----------
kestrix : the operator table that builds the identity
model : the wrapped model, changed in place
layer_getter : a LayersGetter, or what LayersGetter.factory accepts
verbose : log each fusion

Returns
-------
the same model.)");
}
