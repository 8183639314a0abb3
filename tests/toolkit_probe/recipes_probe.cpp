// The C++ recipes of docs/ARCHITECTURE.md, compiled as the page gives them (probe_build.py copies its
// blocks into recipes.inc) in the context of the engine files they belong in: the module's logger
// object `mod` and the module's own register_optimization / register_export_format.
#include <string>
#include <vector>

#include "toolkit/files.hpp"
#include "toolkit/toolkit.hpp"

static const tk::Imports IMPORTS{
    {"tarvelo.composer", {"Optimization", "StepProgress", "register_optimization"}},
    {"tarvelo.framework.export", {"ExportFormat", "register_export_format"}},
    {"tarvelo.plans.prune_search_plan", {"BspUniformPlan"}},
};

namespace {

tk::Module mod("recipes_probe");

py::object register_optimization(py::object entry) { return mod.attr("register_optimization")(entry); }
py::object register_export_format(py::object fmt) { return mod.attr("register_export_format")(fmt); }

#include "recipes.inc"

}  // namespace

PYBIND11_MODULE(recipes_probe, m) {
    tk::def_function(
        m, "register_recipes()",
        [m]() mutable {
            register_narrow(m);
            register_layers(m);
        },
        "Registers the page's optimization 'narrow' and export format 'layers'.");
}
