// The optimization kinds a configuration's "optimization" may name: the registry OPTIMIZATIONS, the
// class of its entries and the built-in kinds. An entry says what its kind searches for and how its
// result is judged. The configuration schema reads the names from here and the composer builds on
// both, so the registry sits below the two and imports neither.
#include <string>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.kestrix.retune", {"*", "LayerSizeRetune", "SIZE_THRESHOLD"}},
};

namespace {

const char* MODULE = "tarvelo.optimizations";
tk::Module mod(MODULE);

// The registered optimization named `optimization`. The configuration check refuses other names
// before a run; a Composer built directly with another value runs the DEFAULT_OPTIMIZATION.
py::object optimization_of(py::handle optimization) {
    py::object registry = mod.attr("OPTIMIZATIONS");
    if (PyUnicode_Check(optimization.ptr()) && tk::contains(registry, optimization)) return registry[optimization];
    return registry[mod.attr("DEFAULT_OPTIMIZATION")];
}

bool smaller(py::handle status, py::handle other, const char* key = "model_size") {
    return tk::less(status[py::str(key)], other[py::str(key)]);
}

py::object size_retune_kwargs() {
    py::dict kwargs;
    kwargs["threshold"] = tk::lookup("tarvelo.core.kestrix.retune", "SIZE_THRESHOLD");
    return kwargs;
}

py::object register_optimization(py::object optimization) {
    py::object kind_name = optimization.attr("name");
    if (!PyUnicode_Check(kind_name.ptr()) || py::len(kind_name) == 0)
        tk::raise(tk::ValueError(), tk::format("an optimization needs a non-empty text name, got {!r}", kind_name));
    if (!PyCallable_Check(optimization.attr("compose").ptr()))
        tk::raise(tk::TypeError(), tk::format("optimization {!r}: 'compose' must be callable", kind_name));
    mod.attr("OPTIMIZATIONS")[kind_name] = optimization;
    return optimization;
}

void define_optimization(py::module_& m) {
    tk::ClassBuilder(m, "Optimization")
        .doc(R"(One optimization kind of the registry `OPTIMIZATIONS`: what a configuration's 'optimization' names.

Parameters
----------
name : str
    The configuration value.
compose : callable
    compose(composer, plan_config, reference) builds and runs the plans on candidates of `reference` and returns (best, second best or None).
goal : callable or None
    goal(composer, model, status, reference_status): the success rule beyond the target metric (None: the metric alone); `status` is the model's profile and the reference is `composer.model`.
better : callable or None
    better(composer, model, status, other, other_status): the second-best rule, whether a trained second best beats the best (None: never).
retune : str or class
    The default fine-tuning policy (a name of `tarvelo.core.kestrix.retune` or a class).
retune_kwargs : dict, callable or None
    Its keywords when the configuration names no other policy.
recipe : bool
    A manual recipe ('custom_compression'), applied as asked: no second best; its model is returned even when it misses the target or `goal`, but then it is no success.
default_recipe : dict or None
    The 'custom_compression' of a recipe the configuration leaves out.
covers : str
    What the optimization can change, for the message of a model it cannot touch.
requires : tuple
    Profiler status keys it judges by, required before the search.
improvement : str
    How a better model is better ('smaller', 'faster').
plan : callable or None
    plan(composer, plan_config, reference): the plan `compose` starts with, built on a candidate of `reference`; a model it would leave unchanged (its `is_empty_run()`) is refused before the reference is profiled (None: not checked up front).
timed : bool
    Its searches time each candidate against their best before training it and drop one that is not measurably faster (the plans that can, such as the uniform pruning search, read it as the configuration's 'time_candidates').
reads : tuple or None
    Which of the settings that serve only some optimizations (`tarvelo.config_schema.OPTIMIZATION_SETTINGS`: the plan sections, 'level', 'include_linear_layer') its plans read; a run says that another one it was given has no effect. None: not known, nothing said.

Example
-------
>>> register_optimization(Optimization('shrink', compose=my_compose, goal=lambda composer, model, s, r: s['model_size'] < r['model_size'])))")
        .def_fields("name, compose, goal=None, better=None, retune='StandardRetune', retune_kwargs=None, "
                    "recipe=False, default_recipe=None, covers='the layers its plans select', requires=(), "
                    "improvement='better', timed=False, plan=None, reads=None")
        .def("succeeds(self, composer, model, status, reference_status)",
             [](py::object self, py::object composer, py::object model, py::object status, py::object ref_status) {
                 py::object goal = self.attr("goal");
                 return goal.is_none() || tk::truth(goal(composer, model, status, ref_status));
             },
             "Whether `model` (profiled as `status`) meets the success rule against the reference (the "
             "composer's `model`), the target metric aside.")
        .def("prefers(self, composer, model, status, other, other_status)",
             [](py::object self, py::object composer, py::object model, py::object status, py::object other,
                py::object other_status) {
                 py::object rule = self.attr("better");
                 return !rule.is_none() && tk::truth(rule(composer, model, status, other, other_status));
             },
             "Whether `model` is a better answer than `other` by the second-best rule.")
        .def("retune_policy(self)",
             [](py::object self) -> py::object {
                 py::object retune = self.attr("retune");
                 if (py::isinstance<py::str>(retune))
                     return tk::lookup("tarvelo.core.kestrix.retune", tk::str(retune).c_str());
                 return retune;
             },
             "The default fine-tuning policy class.")
        .def("retune_arguments(self)",
             [](py::object self) -> py::object {
                 py::object kwargs = self.attr("retune_kwargs");
                 if (kwargs.is_none()) return py::dict();
                 if (PyCallable_Check(kwargs.ptr())) kwargs = kwargs();
                 return tk::builtin("dict")(kwargs);
             },
             "Fresh keywords of the default fine-tuning policy.")
        .def("__repr__(self)",
             [](py::object self) { return py::str(tk::format("Optimization({!r})", self.attr("name"))); })
        .finish();
}

// How a built-in kind builds and runs its plans, and how the latency kind times its models, is the
// Composer's: each such rule calls the member of that name on the composer it is handed, so the
// registry needs nothing of the composer's module and a Composer subclass may change a member.
py::object on_composer(py::module_& m, const char* signature, const char* member) {
    std::string name = member;
    return tk::def_function(m, signature, [name](py::object composer, py::object plan_config, py::object reference) {
        return composer.attr(name.c_str())(plan_config, reference);
    });
}

// The built-in kinds.
void register_builtin_optimizations(py::module_& m) {
    py::object Optimization = m.attr("Optimization");
    py::object recipe = on_composer(m, "_compose_recipe(composer, plan_config, reference)", "_compose_recipe");
    py::object first_recipe_plan = on_composer(m, "_recipe_plan(composer, plan_config, reference)", "_recipe_plan");
    py::object size_retune = tk::def_function(m, "_size_retune_kwargs()", &size_retune_kwargs);
    // Compression: fewer parameters. Latency: faster in the runtime the model is deployed to.
    register_optimization(Optimization(
        "compression", on_composer(m, "_compose_compression(composer, plan_config, reference)", "_compose_compression"),
        py::arg("goal") = tk::def_function(m, "_smaller_goal(composer, model, status, reference_status)",
                                           [](py::object, py::object, py::object status, py::object ref) {
                                               return smaller(status, ref);
                                           }),
        py::arg("better") = tk::def_function(m, "_smaller(composer, model, status, other, other_status)",
                                             [](py::object, py::object, py::object status, py::object, py::object other) {
                                                 return smaller(status, other);
                                             }),
        py::arg("retune") = "LayerSizeRetune", py::arg("retune_kwargs") = size_retune,
        py::arg("improvement") = "smaller",
        py::arg("plan") = on_composer(m, "_compression_plan(composer, plan_config, reference)", "_compression_plan"),
        py::arg("reads") = py::make_tuple("bsd", "bsc", "level", "include_linear_layer"),
        py::arg("covers") = "convolutions (Tucker or CP decomposition) and Linear layers (SVD), except the model's "
                            "first and last transformable layers"));
    register_optimization(Optimization(
        "latency", on_composer(m, "_compose_latency(composer, plan_config, reference)", "_compose_latency"),
        py::arg("goal") = tk::def_function(m, "_faster_goal(composer, model, status, reference_status)",
                                           [](py::object composer, py::object model, py::object, py::object) {
                                               return composer.attr("_faster")(model, composer.attr("model"));
                                           }),
        py::arg("better") = tk::def_function(m, "_faster(composer, model, status, other, other_status)",
                                             [](py::object composer, py::object model, py::object status,
                                                py::object other, py::object other_status) {
                                                 return composer.attr("_quicker")(model, status, other, other_status);
                                             }),
        py::arg("retune") = "LayerSizeRetune", py::arg("retune_kwargs") = size_retune, py::arg("improvement") = "faster",
        // Judged on the execution time: a profiler that cannot measure it would only fail after the whole
        // search.
        py::arg("requires") = py::make_tuple("execution_time"), py::arg("timed") = true,
        py::arg("plan") = on_composer(m, "_latency_plan(composer, plan_config, reference)", "_latency_plan"),
        py::arg("reads") = py::make_tuple("bspu"),
        py::arg("covers") = "the output channels of convolutions and Linear layers, except the model's first and "
                            "last transformable layers"));
    py::dict rules;
    rules["quantization_args"] = py::dict();
    register_optimization(Optimization(
        "quantization", recipe, py::arg("recipe") = true, py::arg("default_recipe") = rules,
        // Fewer bytes, its weights counted at their bit widths (the parameter count stays).
        py::arg("goal") = tk::def_function(m, "_fewer_bytes_goal(composer, model, status, reference_status)",
                                           [](py::object, py::object, py::object status, py::object ref) {
                                               return smaller(status, ref, "model_bytes");
                                           }),
        py::arg("requires") = py::make_tuple("model_bytes"),
        py::arg("improvement") = "smaller in bytes at its bit widths", py::arg("plan") = first_recipe_plan,
        py::arg("reads") = py::make_tuple("custom_compression"),
        py::arg("covers") = "2-D convolutions that are not fully pointwise (1x1 kernel, stride 1, padding 0), "
                            "ungrouped, undilated, with channel counts that are multiples of 8, except the model's "
                            "first and last transformable layers (the 'quantization_args' of 'custom_compression' "
                            "widen this)"));
    register_optimization(Optimization("custom", recipe, py::arg("recipe") = true, py::arg("plan") = first_recipe_plan,
                                       py::arg("covers") = "the layers listed in 'custom_compression'",
                                       py::arg("reads") = py::make_tuple("custom_compression")));
}

}  // namespace

PYBIND11_MODULE(optimizations, m) {
    m.doc() = "The optimization kinds a configuration may name: the registry, its entries and the built-in kinds.";
    define_optimization(m);
    tk::def_function(m, "register_optimization(optimization)", &register_optimization,
                     "Adds (or replaces) `optimization` under its name in OPTIMIZATIONS and returns it; the "
                     "configuration accepts its name from then on.");
    tk::def_function(m, "optimization_of(name)", &optimization_of,
                     "The registered Optimization named `name`; the DEFAULT_OPTIMIZATION for another value.");
    m.attr("OPTIMIZATIONS") = py::dict();
    // What optimization_of gives for a value naming no registered optimization: the channel-pruning
    // search, which the composer runs for any value but a recipe or "compression". Only a Composer built
    // by hand can hold such a value: a run's "optimization" is checked against the registry before any
    // work, and its default when absent is the schema's 'compression' (config_schema.cpp), which a
    // hand-built Composer's configuration also gets (config_schema.complete).
    m.attr("DEFAULT_OPTIMIZATION") = "latency";
    register_builtin_optimizations(m);
}
