// Graph-surgeon sessions: one surgeon (and so one dependency graph) for a whole series of channel
// prunings. The concrete session and surgeon belong to the framework adaptor.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
};

namespace {

bool in_session(py::handle session) { return tk::truth(session.attr("in_session")()); }

void define_session(py::module_& m) {
    tk::ClassBuilder(m, "GraphSurgeonSession", tk::Meta::ABC)
        .doc("One run over a model's dependency graph; holds the surgeon while the session is open.")
        .def("__init__(self)", [](py::object self) { self.attr("_graph_surgeon") = py::none(); })
        .def_abstract("make_graph_surgeon(self, model, model_args)",
                      [](py::object, py::object, py::object) { return py::none(); })
        .def("get_session_surgeon(self)", [](py::object self) {
            if (!in_session(self)) tk::raise(tk::RuntimeError(), "Graph surgeon session was not started");
            return self.attr("_graph_surgeon");
        })
        .def("in_session(self)", [](py::object self) { return !self.attr("_graph_surgeon").is_none(); })
        .def("start(self, model, model_args)", [](py::object self, py::object model, py::object model_args) {
            if (in_session(self))
                tk::raise(tk::RuntimeError(),
                          "Cannot start a new graph surgeon session as previous one was not terminated");
            self.attr("_graph_surgeon") = self.attr("make_graph_surgeon")(model, model_args);
            self.attr("_graph_surgeon").attr("cache")();
        })
        .def("end(self)", [](py::object self) {
            // No check of its own: with no session open the missing surgeon fails the call.
            self.attr("_graph_surgeon").attr("release_cache")();
            self.attr("_graph_surgeon") = py::none();
        })
        .def("make_session(self, model, model_args)", [](py::object self, py::object model, py::object model_args) {
            return tk::lookup("tarvelo.framework.graph.surgeon", "_SessionContext")(self, model, model_args);
        })
        .finish();
}

// The one context of a surgeon session (GraphSurgeonSession.make_session and
// Model.graph_surgeon_session). Its exit rule: the session is ended if it is still open, however the
// block ended. A session left open with its cached surgeon would refuse every later session on the
// same object, so one failed pruning would lock pruning for the rest of the run. With `track`, the
// model records the open session (its get_graph_surgeon hands out the session's surgeon) and one
// model has one open session at a time.
void define_session_context(py::module_& m) {
    tk::ClassBuilder(m, "_SessionContext")
        .doc("Context of a graph surgeon session.")
        .def_fields("session, model, model_args, track=False")
        .def("__enter__(self)", [](py::object self) {
            py::object session = self.attr("session"), model = self.attr("model");
            bool track = tk::truth(self.attr("track"));
            if (track && !py::getattr(model, "_surgeon_session", py::none()).is_none())
                tk::raise(tk::RuntimeError(), "graph surgeon session already open");
            session.attr("start")(model, self.attr("model_args"));
            if (track) model.attr("_surgeon_session") = session;
            return session;
        })
        .def("__exit__(self, exc_type, exc_value, traceback)", [](py::object self, py::object, py::object, py::object) {
            py::object session = self.attr("session");
            if (tk::truth(self.attr("track"))) self.attr("model").attr("_surgeon_session") = py::none();
            if (in_session(session)) session.attr("end")();
            return false;
        })
        .finish();
}

void define_surgeon(py::module_& m) {
    tk::ClassBuilder(m, "GraphSurgeon", tk::Meta::ABC)
        .doc("Operator on one model's dependency graph: prunes channels and readjusts connected layers.")
        .def_fields("model, model_args")
        // Why the last prune_channels was refused or failed, in a few words (None: it was done).
        .attr("refusal", py::none())
        .def_abstract("prune_channels(self, layer, idxs)", [](py::object, py::object, py::object) { return py::none(); })
        .def("cache(self)", [](py::object) {})
        .def("release_cache(self)", [](py::object) {})
        .finish();
}

}  // namespace

PYBIND11_MODULE(surgeon, m) {
    m.doc() = "Graph-surgeon sessions around channel pruning.";
    tk::init_logger(m);
    define_session(m);
    define_session_context(m);
    define_surgeon(m);
}
