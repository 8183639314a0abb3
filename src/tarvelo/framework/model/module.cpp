/*
 * Builds the Python extension module `model`: it sets up the module's logger, registers the free
 * functions `native_path` and `owned`, then has each concern's definer add its classes: layer
 * group, graph views, one-shot surgeon and model, in that order.
 */
#include "tarvelo/framework/model/model.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.framework.export", {"load_from_pkl", "save_as"}},
    {"tarvelo.framework.graph.surgeon", {"GraphSurgeon", "_SessionContext"}},
    {"tarvelo.texceptions", {"NotSupportedError"}},
};

PYBIND11_MODULE(model, m) {
    m.doc() = "The parsed model, its layer tree and its computation graph.";
    tk::init_logger(m);
    tk::def_function(m, "native_path(node)", [](py::object node) { return model::native_path(node); },
                     "The dotted native path of a layer or group, from its meta 'native_parent' and 'native_id'.");
    tk::def_function(m, "owned(model)",
                     [](py::object model) {
                         // `getattr` with a default turns a missing `owned` member into None, so
                         // such a model is returned unchanged; otherwise `owned` is called with no
                         // arguments and its result is returned.
                         py::object own = py::getattr(model, "owned", py::none());
                         return own.is_none() ? model : own();
                     },
                     "`model.owned()`: the model with tensors of its own, for whatever writes them in place "
                     "(`Model.sharing_clone`); `model` itself when it has no such member.");
    model::define_layer_group(m);
    model::define_graph_views(m);
    model::define_one_shot_surgeon(m);
    model::define_model(m);
}
