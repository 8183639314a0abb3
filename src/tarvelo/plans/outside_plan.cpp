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

// Module name under which this file's classes are registered and its log lines are written.
const char* MODULE = "tarvelo.plans.outside_plan";
tk::Module mod(MODULE);

void define_model_source(py::module_& m) {
    tk::ClassBuilder(m, "ModelSource", tk::Meta::ABC)
        .doc("A space of candidate models from outside the engine: the identifiers of the candidates, in the order "
             "to try them, and a way to turn one identifier into a model.")
        .def("__init__(self, reference_candidate_id=None)",
             [](py::object self, py::object reference_candidate_id) {
                 // Both `scan` and `estimate_execution` skip the identifier equal to this value,
                 // so that candidate is never built or trained.
                 self.attr("reference_candidate_id") = reference_candidate_id;
             },
             "A source whose candidate `reference_candidate_id`, if any, is the reference itself (never tried).")
        .def_abstract("get_model_candidate(self, candidate_id)", [](py::object, py::object) { return py::none(); },
                      "The candidate of that identifier: a `Model` or a native model.")
        .def_abstract("get_candidate_space(self)", [](py::object) { return py::none(); },
                      "The identifiers of the candidates, in the order to try them.")
        .def("__len__(self)", [](py::object self) { return py::len(self.attr("get_candidate_space")()); },
             "The number of candidate identifiers.")
        .def_property("is_ordered", [](py::object) { return true; })
        .finish();
}

// Default judge: `ModelComparableFunction()` accepts every candidate, so with it the scan ends on
// the last candidate of the space.
void define_comparable_function(py::module_& m) {
    tk::ClassBuilder(m, "ModelComparableFunction")
        .doc("Judges a candidate's status against the reference's; this default accepts every candidate.")
        .def("__call__(self, current_status, reference_status)", [](py::object, py::object, py::object) { return true; },
             "True when the candidate of `current_status` is accepted against `reference_status` (status dicts).")
        .finish();
}

// Walks the candidate space once, in the source's order, and returns the last candidate accepted
// before the first rejection. It returns None when the space is empty, holds only the reference's
// identifier, or the first tried candidate is rejected. Each candidate is built, trained, profiled
// against the reference and judged before the next one is built.
py::object scan(py::object self, py::object trainer) {
    py::object source = self.attr("model_source");
    py::object space = source.attr("get_candidate_space")();
    py::object best = py::none();
    py::object reference = self.attr("reference_model");
    py::object model_cls = mod.attr("Model");
    for (py::handle id : space) {
        // The reference's own identifier stands for the reference model, which is what every
        // candidate is compared against.
        if (tk::equal(id, source.attr("reference_candidate_id"))) continue;
        py::object candidate = source.attr("get_model_candidate")(id);
        // A native model from the source is wrapped by the framework's model class, so that the
        // trainer and the profiler calls below can work on it.
        if (!py::isinstance(candidate, model_cls)) candidate = self.attr("framework").attr("mdl_cls")(candidate);
        candidate = trainer.attr("train")(candidate);
        // A candidate that the trainer hands back without a profiler gets a clone of the
        // reference's profiler, pointed at the candidate's native model.
        if (candidate.attr("profiler").is_none())
            candidate.attr("profiler") =
                reference.attr("profiler").attr("clone")(py::arg("model") = candidate.attr("native_model"));
        // `recompute=False` and the plan's device and batch size go to the comparison against the
        // reference's profiler.
        candidate.attr("profiler").attr("compare")(reference.attr("profiler"),
                                                   py::arg("device") = plans::cfg(self, "device"),
                                                   py::arg("recompute") = false, py::arg("print_mode") = "debug",
                                                   py::arg("batch_size") = self.attr("profiler_batch_size"));
        // The judge sees two status dicts, the candidate's first and then the reference's.
        py::object verdict = self.attr("comparable_fn")(candidate.attr("profiler").attr("status_to_dict")(),
                                                        reference.attr("profiler").attr("status_to_dict")());
        // Stops at the first rejection, and later candidates are never trained. Example: verdicts
        // accept, accept, reject, accept return the second candidate.
        if (!tk::truth(verdict)) break;
        best = candidate;
    }
    return best;
}

void define_plan(py::module_& m) {
    tk::ClassBuilder(m, "OutsidePlan", {mod.attr("Plan")})
        .doc("Trains the candidates of a caller's ordered model source one by one and returns the last candidate "
             "accepted before the first rejection.")
        .def("__init__(self, *args, **kwargs)",
             [](py::object self, py::args args, py::kwargs kwargs) {
                 // `comparable_fn` is popped before `Plan.__init__` runs, because that constructor
                 // takes no such keyword.
                 py::object comparable_fn = kwargs.attr("pop")("comparable_fn", py::none());
                 tk::super(self).attr("__init__")(*args, **kwargs);
                 py::object source = self.attr("model");
                 // The plan's `model` must be the source itself. `ModelSource.is_ordered` is
                 // always true, so the check only fails for an object that is not a `ModelSource`
                 // or one whose subclass reports false.
                 TK_ASSERT(py::isinstance(source, mod.attr("ModelSource")) && tk::truth(source.attr("is_ordered")),
                           "OutsidePlan only knows how to work with an ordered ModelSource");
                 self.attr("comparable_fn") =
                     comparable_fn.is_none() ? mod.attr("ModelComparableFunction")() : comparable_fn;
             },
             "A plan over the ordered `ModelSource` given as the model; keyword `comparable_fn` judges each "
             "candidate (default: accept all).")
        .def_property("model_source", [](py::object self) { return self.attr("model"); })
        .def_property("name", [](py::object) { return py::str("external"); })
        .def("_prepare_plan(self)", [](py::object self) { return plans::make_trainer(self, mod.attr("TrainerFactory")); })
        .def("estimate_execution(self)",
             [](py::object self) {
                 // The plan's model is the source of candidates: the reference is what one epoch is timed on.
                 plans::TrainingTimes times =
                     plans::training_times(self, self.attr("prepare_plan")(), self.attr("reference_model"));
                 // Steps count every identifier in the space, the reference's included.
                 py::int_ steps(py::len(self.attr("model_source")));
                 // Every candidate but the reference's is trained, with the epochs its trainer hands over;
                 // nothing is trained after the scan.
                 py::object source = self.attr("model_source");
                 // The trained count leaves out the reference's identifier. Example: four
                 // identifiers, one of them the reference's, give 4 steps and 3 trainings.
                 py::object reference_id = source.attr("reference_candidate_id");
                 long trained = 0;
                 for (py::handle id : source.attr("get_candidate_space")())
                     if (!tk::equal(id, reference_id)) ++trained;
                 times.log(mod, self.attr("name"), static_cast<double>(trained));
                 // The course holds the trainings expected during the scan and none after it.
                 self.attr("estimated_course") = py::make_tuple(py::float_(static_cast<double>(trained)), py::float_(0.0));
                 return py::make_tuple(steps, times.exact(static_cast<double>(trained)));
             },
             "(steps, seconds): one step per candidate; each one but the reference's trained for the epochs its "
             "trainer hands over.")
        .def("_run(self, prepare_rval)", &scan)
        .finish();
}

}  // namespace

// Registers the source and judge classes before `OutsidePlan`. `OutsidePlan` is built on the
// imported `Plan` base.
PYBIND11_MODULE(outside_plan, m) {
    m.doc() = "Plan over candidate models offered by a caller's model source.";
    tk::init_logger(m);
    define_model_source(m);
    define_comparable_function(m);
    define_plan(m);
}
