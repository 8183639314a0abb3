// Single-step plans: one operation applied to the model, with no search and no training.
#include "tarvelo/plans/plan_helpers.hpp"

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

py::object name(const char* n) { return tk::lookup(MODULE, n); }

void define_plan(py::module_& m) {
    tk::ClassBuilder b(m, "SingleStepPlan", {name("Plan")});
    tk::ClassRef ref = b.ref();
    b.doc("Applies one operation of a given kind (batch-norm fusion) to its model and returns the result.")
        .attr("_full_trainer_based", py::bool_(false))
        .def("__init__",
             [ref](py::object self, py::object single_step_plan, py::args args, py::kwargs kwargs) {
                 // `name` reads the kind, and the base constructor reads `name`: store it first.
                 self.attr("_single_step_plan") = name("UnitaryPlanType")(single_step_plan);
                 tk::super(ref, self).attr("__init__")(*args, **kwargs);
                 self.attr("layer_getter") = name("LayersGetter").attr("factory")(
                     plans::cfg(self, "layer_getter_pattern"), plans::train_split_forward_pass(self));
             },
             py::arg("single_step_plan"))
        .def("prepare_config",
             [ref](py::object self, py::object config) {
                 // Merge from a top-level copy: the caller's dictionary keeps this plan's section, so the
                 // plan built next on the same dictionary (the second-best model's) sees it too.
                 py::dict copy = tk::builtin("dict")(config);
                 return tk::super(ref, self).attr("prepare_config")(copy);
             },
             py::arg("config"))
        .def("estimate_execution", [](py::object) { return py::make_tuple(0, 0.0); })
        .def("run",
             [](py::object self, py::object) -> py::object {
                 py::object kestrix = name("Kestrix")(self.attr("framework"));
                 py::object kind = self.attr("_single_step_plan");
                 if (kind.is(name("UnitaryPlanType").attr("BNFUSE")))
                     return name("bn_fuse")(kestrix, self.attr("model"), self.attr("layer_getter"),
                                            py::arg("verbose") = true);
                 tk::raise(tk::RuntimeError(), "Unknown UnitaryPlanType");
             },
             py::arg("use_cache") = false)
        .def_property("name", [](py::object self) { return self.attr("_single_step_plan").attr("value"); })
        .def("make_specific_config",
             [](py::object, py::object) {
                 py::dict d;
                 d["layer_getter_pattern"] = "il";
                 return d;
             },
             py::arg("config"));
    b.finish();
}

}  // namespace

PYBIND11_MODULE(single_step_plan, m) {
    m.doc() = "Single-step plans (batch-norm fusion).";
    tk::init_logger(m);
    m.attr("Plan") = tk::lookup("tarvelo.plans.plan", "Plan");
    m.attr("LayersGetter") = tk::lookup("tarvelo.core.gatherum", "LayersGetter");
    m.attr("Kestrix") = tk::lookup("tarvelo.core.kestrix.kestrix", "Kestrix");
    m.attr("bn_fuse") = tk::lookup("tarvelo.core.transmutation.fusion", "bn_fuse");
    tk::make_enum(m, "UnitaryPlanType", {{"BNFUSE", py::str("bn_fuse")}});
    define_plan(m);
}
