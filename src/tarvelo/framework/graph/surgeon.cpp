// Graph-surgeon sessions: one surgeon (and so one dependency graph) for a whole series of channel
// prunings. The concrete session and surgeon belong to the framework adaptor.
#include "toolkit/toolkit.hpp"

namespace {

bool in_session(py::handle self) { return !self.attr("_graph_surgeon").is_none(); }

void define_session(py::module_& m) {
    tk::ClassBuilder b(m, "GraphSurgeonSession", {tk::lookup("abc", "ABC")}, tk::Meta::ABC);
    b.doc("One run over a model's dependency graph; holds the surgeon while the session is open.")
        .def("__init__", [](py::object self) { self.attr("_graph_surgeon") = py::none(); })
        .def_abstract("make_graph_surgeon", [](py::object, py::object, py::object) { return py::none(); },
                      py::arg("model"), py::arg("model_args"))
        .def("get_session_surgeon", [](py::object self) {
            if (!self.attr("in_session")().cast<bool>())
                tk::raise(tk::RuntimeError(), "Graph surgeon session was not started");
            return self.attr("_graph_surgeon");
        })
        .def("in_session", [](py::object self) { return in_session(self); })
        .def("start",
             [](py::object self, py::object model, py::object model_args) {
                 if (self.attr("in_session")().cast<bool>())
                     tk::raise(tk::RuntimeError(),
                               "Cannot start a new graph surgeon session as previous one was not terminated");
                 self.attr("_graph_surgeon") = self.attr("make_graph_surgeon")(model, model_args);
                 self.attr("_graph_surgeon").attr("cache")();
             },
             py::arg("model"), py::arg("model_args"))
        .def("end", [](py::object self) {
            // No check of its own: with no session open the missing surgeon fails the call.
            self.attr("_graph_surgeon").attr("release_cache")();
            self.attr("_graph_surgeon") = py::none();
        })
        .def("make_session",
             [](py::object self, py::object model, py::object model_args) {
                 return tk::lookup("tarvelo.framework.graph.surgeon", "_SessionContext")(self, model, model_args);
             },
             py::arg("model"), py::arg("model_args"));
    b.finish();
}

// The context of make_session. A block that raises also closes the session: a session left open
// with its cached surgeon would refuse every later session on the same object, so one failed
// pruning would lock pruning for the rest of the run.
void define_session_context(py::module_& m) {
    tk::ClassBuilder b(m, "_SessionContext");
    b.doc("Context of GraphSurgeonSession.make_session.")
        .def("__init__",
             [](py::object self, py::object session, py::object model, py::object model_args) {
                 self.attr("session") = session;
                 self.attr("model") = model;
                 self.attr("model_args") = model_args;
             },
             py::arg("session"), py::arg("model"), py::arg("model_args"))
        .def("__enter__", [](py::object self) {
            py::object session = self.attr("session");
            session.attr("start")(self.attr("model"), self.attr("model_args"));
            return session;
        })
        .def("__exit__", [](py::object self, py::object exc_type, py::object, py::object) {
            py::object session = self.attr("session");
            if (exc_type.is_none()) {
                session.attr("end")();
            } else if (session.attr("in_session")().cast<bool>()) {
                session.attr("end")();
            }
            return false;
        }, py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
    b.finish();
}

void define_surgeon(py::module_& m) {
    tk::ClassBuilder b(m, "GraphSurgeon", {tk::lookup("abc", "ABC")}, tk::Meta::ABC);
    b.doc("Operator on one model's dependency graph: prunes channels and readjusts connected layers.")
        .def("__init__",
             [](py::object self, py::object model, py::object model_args) {
                 self.attr("model") = model;
                 self.attr("model_args") = model_args;
             },
             py::arg("model"), py::arg("model_args"))
        .def_abstract("prune_channels", [](py::object, py::object, py::object) { return py::none(); },
                      py::arg("layer"), py::arg("idxs"))
        .def("cache", [](py::object) {})
        .def("release_cache", [](py::object) {});
    b.finish();
}

}  // namespace

PYBIND11_MODULE(surgeon, m) {
    m.doc() = "Graph-surgeon sessions around channel pruning.";
    tk::init_logger(m);
    define_session(m);
    define_session_context(m);
    define_surgeon(m);
}
