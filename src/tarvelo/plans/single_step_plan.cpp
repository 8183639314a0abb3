// Single-step plans: one operation applied to the model, with no search and no training.
#include "tarvelo/plans/plan_helpers.hpp"
#include "toolkit/std_classes.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.gatherum", {"LayersGetter"}},
    {"tarvelo.core.kestrix.kestrix", {"Kestrix"}},
    {"tarvelo.core.tools", {"floor"}},
    {"tarvelo.core.transmutation.fusion", {"bn_fuse"}},
    {"tarvelo.plans.plan", {"Plan"}},
};

namespace {

const char* MODULE = "tarvelo.plans.single_step_plan";
tk::Module mod(MODULE);

void define_plan(py::module_& m) {
    tk::ClassBuilder(m, "SingleStepPlan", {mod.attr("Plan")})
        .doc("Applies one operation of a given kind (batch-norm fusion) to its model and returns the result.")
        .attr("_full_trainer_based", py::bool_(false))
        // Whether the operation says what it did at info level; the composer quiets the second best's,
        // which would repeat the optimized model's line.
        .attr("verbose", py::bool_(true))
        .def("__init__(self, single_step_plan, *args, **kwargs)",
             [](py::object self, py::object single_step_plan, py::args args, py::kwargs kwargs) {
                 // `name` reads the kind, and the base constructor reads `name`: store it first.
                 self.attr("_single_step_plan") = mod.attr("UnitaryPlanType")(single_step_plan);
                 tk::super(self).attr("__init__")(*args, **kwargs);
                 self.attr("layer_getter") = mod.attr("LayersGetter").attr("factory")(
                     plans::cfg(self, "layer_getter_pattern"), plans::train_split_forward_pass(self));
             },
             "A plan of kind `single_step_plan` (a `UnitaryPlanType` or its value); the rest goes to `Plan`.")
        .def("prepare_config(self, config)",
             [](py::object self, py::object config) {
                 // Merge from a top-level copy: the caller's dictionary keeps this plan's section, so the
                 // plan built next on the same dictionary (the second-best model's) sees it too.
                 py::dict copy = tk::builtin("dict")(config);
                 return tk::super(self).attr("prepare_config")(copy);
             },
             "The plan's configuration completed from `config`, which is left unchanged.")
        .def("estimate_execution(self)", [](py::object) { return py::make_tuple(0, 0.0); },
             "(0, 0.0): no search step and no training time.")
        .def("run(self, use_cache=False)",
             [](py::object self, py::object) -> py::object {
                 py::object kestrix = mod.attr("Kestrix")(self.attr("framework"));
                 py::object kind = self.attr("_single_step_plan");
                 if (kind.is(mod.attr("UnitaryPlanType").attr("BNFUSE"))) {
                     // The fusion changes the model in place: its refusals past these are this run's.
                     py::object model = self.attr("model");
                     size_t known = py::len(py::getattr(model, "refusals", py::list()));
                     py::object fused = mod.attr("bn_fuse")(kestrix, model, self.attr("layer_getter"),
                                                            py::arg("verbose") = self.attr("verbose"));
                     plans::name_new_refusals(mod, "Batch-norm fusion", fused, known, plans::named_refusals(self));
                     return fused;
                 }
                 tk::raise(tk::RuntimeError(), "Unknown UnitaryPlanType");
             },
             "Apply the operation to the plan's model and return the result; `use_cache` is ignored.")
        .def_property("name", [](py::object self) { return self.attr("_single_step_plan").attr("value"); })
        .def("make_specific_config(self, config)",
             [](py::object, py::object) {
                 py::dict d;
                 d["layer_getter_pattern"] = "il";
                 return d;
             },
             "The plan's own defaults: every layer, Linear ones included.")
        .finish();
}

}  // namespace

PYBIND11_MODULE(single_step_plan, m) {
    m.doc() = "Single-step plans (batch-norm fusion).";
    tk::init_logger(m);
    tk::make_enum(m, "UnitaryPlanType", {{"BNFUSE", py::str("bn_fuse")}});
    define_plan(m);
}
