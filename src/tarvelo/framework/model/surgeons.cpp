// The surgeon a model hands out outside a surgeon session. Sessions themselves, and their one
// context manager, live in tarvelo.framework.graph.surgeon.
#include "tarvelo/framework/model/model.hpp"

namespace model {

void define_one_shot_surgeon(py::module_& m) {
    // Outside a session every pruning builds and caches its own dependency graph: slow, but it
    // lets a plan prune without opening a session.
    tk::ClassBuilder(m, "_OneShotSurgeon", {tk::lookup("tarvelo.framework.graph.surgeon", "GraphSurgeon")})
        .doc("A surgeon used for one pruning outside a session: caches, prunes, releases.")
        .def_fields("surgeon", [](py::object self) {
            py::object surgeon = self.attr("surgeon");
            tk::super(self).attr("__init__")(surgeon.attr("model"), surgeon.attr("model_args"));
        })
        .def("prune_channels(self, layer, idxs)", [](py::object self, py::object layer, py::object idxs) {
            py::object surgeon = self.attr("surgeon");
            surgeon.attr("cache")();
            py::object result;
            try {
                result = surgeon.attr("prune_channels")(layer, idxs);
            } catch (...) {
                surgeon.attr("release_cache")();
                throw;
            }
            surgeon.attr("release_cache")();
            return result;
        }, "Prunes channels `idxs` of `layer` on a dependency graph built for this call only; returns "
           "the surgeon's error, falsy on success.")
        .finish();
}

}  // namespace model
