// Before a search: runs the caller's loss, optimizer and scheduler settings through two iterations of
// the engine's loop each, so that a broken setup shows up before hours of search.
#include <string>
#include <utility>
#include <vector>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.loop.extension", {"MainLoopFinisher", "MaxSteps", "SplitEval"}},
    {"tarvelo.core.loop.helper", {"SimpleLoop", "let_go"}},
    {"tarvelo.texceptions", {"TUserError"}},
};

namespace {

const char* MODULE = "tarvelo.validation.loop_probe";
// Names this module imported at load; read through the module so that a patched name takes effect.
const tk::Module mod(MODULE);

struct Probe {
    const char* name;
    bool with_optim, with_sched, with_eval;
};
const Probe PROBES[] = {{"Loss", false, false, false}, {"Optimizer", true, false, false}, {"Scheduler", true, true, true}};

py::object make(py::object self, py::object model, py::object with_optim, py::object with_sched, py::object with_eval) {
    py::dict params = self.attr("params").attr("copy")();
    if (tk::contains(params, "checkpoint")) params.attr("pop")("checkpoint");
    py::dict settings = self.attr("params_parser").attr("parse_user_values")(params).attr("to_dict")();
    if (!tk::truth(with_optim)) {
        py::dict optimizer;
        optimizer["name"] = "SGD";
        optimizer["lr"] = 0.1;
        settings["optimizer"] = optimizer;
    }
    if (tk::truth(with_sched)) {
        py::object scheduler = settings.attr("get")("scheduler");
        if (!scheduler.is_none() && !tk::truth(scheduler[py::str("eval_based")])) {
            // A copy: the trigger is for this probe only and must not reach the caller's settings.
            py::dict own = tk::builtin("dict")(scheduler);
            py::dict triggers;
            triggers["after_iteration"] = true;
            own["triggers"] = triggers;
            settings["scheduler"] = own;
        }
    } else if (tk::contains(settings, "scheduler")) {
        settings.attr("pop")("scheduler");
    }
    settings["eval_skip"] = 0;
    py::object loop = self.attr("_make")(settings, model, py::arg("with_eval") = with_eval);
    loop.attr("pop_extension")(py::arg("instance_type") = mod.attr("MaxSteps"));
    py::object finisher = loop.attr("pop_extension")(py::arg("instance_type") = mod.attr("MainLoopFinisher"));
    py::object limit = mod.attr("MaxSteps")(2, py::arg("epoch_based") = false);
    finisher.attr("subscribe")(limit);
    loop.attr("add_extension")(limit);
    loop.attr("add_extension")(finisher);
    return loop;
}

void define_engine_loop_helper(py::module_& m) {
    tk::ClassBuilder(m, "EngineLoopHelper", {mod.attr("SimpleLoop")})
        .doc(R"(Builds short probe loops from the engine loop's settings.

Example
-------
>>> helper = EngineLoopHelper(data_splits, framework, **config['full_trainer'])
>>> helper.make(model, with_optim=False).loop()   # two steps: the loss alone, plain SGD)")
        .def("make(self, model, *, with_optim=True, with_sched=True, with_eval=True)", &make,
             R"(A loop of two iterations over `model` with the helper's settings (its checkpoint dropped).

Parameters
----------
with_optim : the caller's optimizer; plain SGD when False.
with_sched : the caller's scheduler, stepped after every iteration unless it is evaluation based; none when False.
with_eval : evaluate in the loop.)")
        .finish();
}

void define_simple_eval(py::module_& m) {
    tk::ClassBuilder(m, "SimpleEval")
        .doc("A constant evaluation function: probes need an evaluation, not a pass over data.")
        .def("__call__(self, *args, **kwargs)", [](py::object, py::args, py::kwargs) { return 0.5; },
             "0.5, whatever the arguments.")
        .finish();
}

// The model probes train: a copy, so that no probe step reaches the caller's reference model, unless
// the caller handed over a copy of its own (one more would only add a model's worth to the peak).
py::object probe_model(py::object model, bool copy) {
    if (copy && py::hasattr(model, "clone")) return model.attr("clone")();
    return model;
}

// Runs the probes over `settings` (the engine loop's keywords) until the first failure: (result, failure),
// failure None or (probe name, the exception). Logs only the failure's traceback, at debug level.
py::tuple run_probes(py::object model, py::object data_splits, py::object framework, py::object settings,
                     bool copy) {
    py::dict keywords = tk::builtin("dict")(settings);
    py::object helper = mod.attr("EngineLoopHelper")(data_splits, framework, **keywords);
    mod.debug("Testing user interface to loop...");
    py::object trained = probe_model(model, copy);
    py::dict result;
    py::object failure = py::none();
    for (const Probe& probe : PROBES) {
        try {
            py::object loop = helper.attr("make")(trained, py::arg("with_optim") = probe.with_optim,
                                                  py::arg("with_sched") = probe.with_sched,
                                                  py::arg("with_eval") = probe.with_eval);
            py::object eval = loop.attr("get_extension")(py::arg("instance_type") = mod.attr("SplitEval"));
            if (tk::truth(eval)) eval.attr("eval_func") = mod.attr("SimpleEval")();
            loop.attr("loop")();
            // A probe's loop holds a trained copy, its gradients and the optimizer's state in a
            // reference cycle: let go now, not when the cycle collector gets to it.
            mod.attr("let_go")(loop);
            result[probe.name] = py::bool_(true);
        } catch (py::error_already_set& e) {
            // An interruption or an exit request stops the run, not only the probe; a mistake of the
            // caller's that names itself (a frozen model, a bad later batch) is the run's one line.
            if (!e.matches(PyExc_Exception) || e.matches(mod.attr("TUserError"))) throw;
            result[probe.name] = py::bool_(false);
            failure = py::make_tuple(probe.name, e.value());
            mod.debug(tk::format("Probe '{}' failed:\n{}", probe.name,
                                 py::str("").attr("join")(tk::call("traceback", "format_exception", e.type(), e.value(),
                                                                    e.trace() ? py::reinterpret_borrow<py::object>(e.trace())
                                                                              : py::object(py::none())))));
            break;
        } catch (const std::exception& e) {
            result[probe.name] = py::bool_(false);
            failure = py::make_tuple(probe.name, py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(e.what()));
            break;
        }
    }
    return py::make_tuple(result, failure);
}

py::object validate_interface(py::object model, py::object data_splits, py::object framework, py::object config,
                              py::object copy) {
    py::object copied = config.attr("copy")();
    std::vector<py::object> outcome = tk::unpack(
        run_probes(model, data_splits, framework, copied[py::str("full_trainer")], tk::truth(copy)), 2);
    py::object result = outcome[0], failure = outcome[1];
    if (failure.is_none()) {
        mod.info("Training Loop interface validated");
        return result;
    }
    py::object error = failure[py::int_(1)];
    mod.error(tk::format("User interface validation test failed with {}", failure[py::int_(0)]));
    mod.error(tk::format("Reason: {}: {}", py::type::of(error).attr("__name__"), error));
    return result;
}

py::object probe_settings(py::object model, py::object data_splits, py::object framework, py::object settings,
                          py::object copy) {
    return run_probes(model, data_splits, framework, settings, tk::truth(copy));
}

}  // namespace

PYBIND11_MODULE(loop_probe, m) {
    m.doc() = "The probe of the caller's loop settings.";
    tk::init_logger(m);
    define_engine_loop_helper(m);
    define_simple_eval(m);
    tk::def_function(m, "validate_interface(model, data_splits, framework, config, *, copy=True)", &validate_interface,
                     R"(Runs the caller's loop settings (config['full_trainer']) through three short probe loops on a copy of `model` (on `model` itself when `copy` is false: a copy the caller made for it): the loss, then the optimizer, then the scheduler with evaluation. The first failure ends the probing.

Returns
-------
{probe name: passed} for the probes that ran, e.g. {'Loss': True, 'Optimizer': False}.)");
    tk::def_function(m, "probe_settings(model, data_splits, framework, settings, *, copy=True)", &probe_settings,
                     R"(The probes of `validate_interface` over the loop settings `settings` (the keywords of the
engine's loop), logging nothing but a failure's traceback at debug level: for a caller that reports the failure
itself.

Returns
-------
(result, failure): result as `validate_interface` gives it; failure None, or (probe name, the exception) of the
probe that failed.)");
}
