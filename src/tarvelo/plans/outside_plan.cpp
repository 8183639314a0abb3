// The outside plan: trains, in order, candidate models offered by a caller's model source, and keeps
// the last one accepted before the first rejection.
#include "tarvelo/plans/plan_helpers.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.tools", {"floor"}},
    {"tarvelo.framework.model", {"Model"}},
    {"tarvelo.plans.plan", {"Plan"}},
    {"tarvelo.training.training", {"TrainerFactory"}},
};

namespace {

const char* MODULE = "tarvelo.plans.outside_plan";
tk::Module mod(MODULE);

py::object name(const char* n) { return tk::lookup(MODULE, n); }

void define_model_source(py::module_& m) {
    tk::ClassBuilder b(m, "ModelSource", tk::Meta::ABC);
    b.doc("A space of candidate models from outside the engine: the identifiers of the candidates, in the order "
          "to try them, and a way to turn one identifier into a model.")
        .def("__init__", [](py::object self, py::object reference_candidate_id) {
                 self.attr("reference_candidate_id") = reference_candidate_id;
             },
             py::arg("reference_candidate_id") = py::none())
        .def_abstract("get_model_candidate", [](py::object, py::object) { return py::none(); },
                      py::arg("candidate_id"))
        .def_abstract("get_candidate_space", [](py::object) { return py::none(); })
        .def("__len__", [](py::object self) { return py::len(self.attr("get_candidate_space")()); })
        .def_property("is_ordered", [](py::object) { return true; });
    b.finish();
}

void define_comparable_function(py::module_& m) {
    tk::ClassBuilder b(m, "ModelComparableFunction");
    b.doc("Judges a candidate's status against the reference's; this default accepts every candidate.")
        .def("__call__", [](py::object, py::object, py::object) { return true; }, py::arg("current_status"),
             py::arg("reference_status"));
    b.finish();
}

py::object scan(py::object self, py::object trainer) {
    py::object source = self.attr("model_source");
    py::object space = source.attr("get_candidate_space")();
    py::object best = py::none();
    py::object reference = self.attr("reference_model");
    py::object model_cls = name("Model");
    for (py::handle id : space) {
        if (plans::equal(id, source.attr("reference_candidate_id"))) continue;
        py::object candidate = source.attr("get_model_candidate")(id);
        if (!py::isinstance(candidate, model_cls)) candidate = self.attr("framework").attr("mdl_cls")(candidate);
        candidate = trainer.attr("train")(candidate);
        if (candidate.attr("profiler").is_none())
            candidate.attr("profiler") =
                reference.attr("profiler").attr("clone")(py::arg("model") = candidate.attr("native_model"));
        candidate.attr("profiler").attr("compare")(reference.attr("profiler"),
                                                   py::arg("device") = plans::cfg(self, "device"),
                                                   py::arg("recompute") = false, py::arg("print_mode") = "debug",
                                                   py::arg("batch_size") = self.attr("profiler_batch_size"));
        py::object verdict = self.attr("comparable_fn")(candidate.attr("profiler").attr("status_to_dict")(),
                                                        reference.attr("profiler").attr("status_to_dict")());
        if (!tk::truth(verdict)) break;
        best = candidate;
    }
    return best;
}

void define_plan(py::module_& m) {
    tk::ClassBuilder b(m, "OutsidePlan", {name("Plan")});
    tk::ClassRef ref = b.ref();
    b.doc("Trains the candidates of a caller's ordered model source one by one and returns the last candidate "
          "accepted before the first rejection.")
        .def("__init__",
             [ref](py::object self, py::args args, py::kwargs kwargs) {
                 py::object comparable_fn = kwargs.attr("pop")("comparable_fn", py::none());
                 tk::super(ref, self).attr("__init__")(*args, **kwargs);
                 py::object source = self.attr("model");
                 TK_ASSERT(py::isinstance(source, name("ModelSource")) && tk::truth(source.attr("is_ordered")),
                           "OutsidePlan only knows how to work with an ordered ModelSource");
                 self.attr("comparable_fn") =
                     comparable_fn.is_none() ? name("ModelComparableFunction")() : comparable_fn;
             })
        .def_property("model_source", [](py::object self) { return self.attr("model"); })
        .def_property("name", [](py::object) { return py::str("external"); })
        .def("_prepare_plan", [](py::object self) { return plans::make_trainer(self, name("TrainerFactory")); })
        .def("estimate_execution",
             [](py::object self) {
                 py::object trainer = self.attr("prepare_plan")();
                 py::object full_trainer = plans::cfg(self, "full_trainer");
                 py::object epochs = full_trainer[py::str("epochs")];
                 py::object reference = self.attr("reference_model");
                 py::object epoch_time = trainer.attr("time_train")(reference.attr("clone")());
                 py::object inference_time = reference.attr("profiler").attr("compute_status")("inference_time");
                 py::int_ steps(py::len(self.attr("model_source")));
                 py::object time = epochs * (steps * epoch_time + inference_time / full_trainer[py::str("eval_freq")]);
                 return py::make_tuple(steps, time);
             })
        .def("_run", &scan, py::arg("prepare_rval"));
    b.finish();
}

}  // namespace

PYBIND11_MODULE(outside_plan, m) {
    m.doc() = "Plan over candidate models offered by a caller's model source.";
    tk::init_logger(m);
    m.attr("Plan") = tk::lookup("tarvelo.plans.plan", "Plan");
    m.attr("Model") = tk::lookup("tarvelo.framework.model", "Model");
    m.attr("TrainerFactory") = tk::lookup("tarvelo.training.training", "TrainerFactory");
    define_model_source(m);
    define_comparable_function(m);
    define_plan(m);
}
