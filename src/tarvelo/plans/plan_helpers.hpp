// Small helpers shared by the plan modules (header only: each plan module is its own library).
#pragma once

#include <string>
#include <vector>

#include "toolkit/toolkit.hpp"

namespace plans {

// The plan modules' comparisons are the toolkit's.
using tk::contains;
using tk::equal;
using tk::greater_equal;
using tk::less;

inline py::object cfg(py::handle self, const char* key) { return self.attr("config")[py::str(key)]; }

// The evaluation a search plan judges its candidates by, from its 'full_trainer' section.
inline void take_evaluation(py::handle self) {
    py::object full_trainer = cfg(self, "full_trainer");
    self.attr("eval_func") = full_trainer[py::str("eval_func")];
    self.attr("eval_key") = full_trainer[py::str("eval_key")];
    self.attr("eval_split") = full_trainer[py::str("eval_split")];
}

// What `**` accepts: a mapping with keys().
inline bool is_mapping(py::handle obj) { return PyMapping_Check(obj.ptr()) && py::hasattr(obj, "keys"); }

// `callee(*args, **mapping)` with the interpreter's refusal of a mapping that is not one.
inline py::object call_with(py::handle callee, py::tuple args, py::handle mapping) {
    if (!is_mapping(mapping)) {
        py::object name = py::getattr(callee, "__qualname__", py::getattr(callee, "__name__", py::str("callable")));
        tk::raise(tk::TypeError(), tk::format("{}() argument after ** must be a mapping, not {}", name,
                                              py::type::of(mapping).attr("__name__")));
    }
    py::dict kwargs = tk::builtin("dict")(mapping);
    return callee(*args, **kwargs);
}

// `TrainerFactory(ds, framework, **config["full_trainer"])`, on a copy of the section; a section that
// is no mapping is refused naming it.
inline py::object make_trainer(py::handle self, py::handle factory) {
    py::object section = cfg(self, "full_trainer");
    if (!is_mapping(section))
        tk::raise(tk::TypeError(), tk::format("'full_trainer' must be a mapping of loop settings, not {}",
                                              py::type::of(section).attr("__name__")));
    py::dict settings = tk::builtin("dict")(section);
    return factory(self.attr("ds"), self.attr("framework"), **settings);
}

// ---------------------------------------------------------------- time estimates
// What a plan's time estimate is made of: the full trainer's epochs and evaluation frequency, the
// seconds of one training epoch and the reference model's inference time.
struct TrainingTimes {
    py::object epochs, epoch_time, inference_time, eval_freq;

    // A search trains one candidate at least, however short its usual length (a single layer to
    // search over gives floor(log2(1)) = 0).
    static py::object trained(py::handle steps) { return tk::builtin("max")(py::int_(1), steps); }

    // `steps` trainings of `epochs` epochs each, plus the evaluations (one every `eval_freq` epochs)
    // of one training only: the others' evaluations are left out, which keeps the estimate low when
    // evaluating costs as much as training. A search trains one candidate at least; a plan that
    // trains exactly the `steps` it is given (`exact`, the outside plan's candidates) may train none.
    py::object seconds(py::handle steps, bool exact = false) const {
        py::object trainings = exact ? py::reinterpret_borrow<py::object>(steps) : trained(steps);
        return epochs * (trainings * epoch_time + inference_time / eval_freq);
    }

    // The estimate's debug line: "BSD estimation: 4 steps, 10 epochs per step, ...".
    void log(const tk::Module& mod, py::handle label, py::handle steps) const {
        mod.debug("%s estimation: %d steps, %d epochs per step, %f estimated epoch time, %f inference time, %d eval "
                  "freq",
                  label, trained(steps), epochs, epoch_time, inference_time, eval_freq);
    }
};

// The times of `self`'s trainings, one epoch timed by `trainer` on a copy of `timed` (the plan's model,
// unless the plan has none of its own to time).
inline TrainingTimes training_times(py::handle self, py::handle trainer, py::handle timed) {
    py::object full_trainer = cfg(self, "full_trainer");
    TrainingTimes times;
    times.epochs = full_trainer[py::str("epochs")];
    times.epoch_time = trainer.attr("time_train")(timed.attr("clone")());
    times.inference_time = self.attr("reference_model").attr("profiler").attr("compute_status")("inference_time");
    times.eval_freq = full_trainer[py::str("eval_freq")];
    return times;
}

// The epochs of one fine-tuning between operations; None when the plan does not fine-tune.
inline py::object retune_epochs(py::handle self) {
    py::object config = self.attr("config");
    if (!contains(config, "retune")) return py::none();
    return config[py::str("retune")][py::str("loop_params")][py::str("epochs")];
}

// The prepare value of a pivot search: (number of layers in the applicator's view, the starting
// pivots {"a", "b"}, the plan's trainer).
inline py::tuple pivot_search_preparation(py::handle self, py::handle applicator, py::handle factory) {
    py::object layers = applicator.attr("get_layers")(self.attr("model"));
    std::vector<py::object> ab = tk::unpack(applicator.attr("make_a_b")(layers), 2);
    py::dict pivots;
    pivots["a"] = ab[0];
    pivots["b"] = ab[1];
    py::object trainer = make_trainer(self, factory);
    return py::make_tuple(py::int_(py::len(layers)), pivots, trainer);
}

// The fine-tuning policy of the "retune" section, or None without one. Keys are read in the order
// "type", "loop_params", "kwargs".
inline py::object make_retune(py::handle self, py::handle trainer) {
    py::object config = self.attr("config");
    if (!contains(config, "retune")) return py::none();
    py::object section = config[py::str("retune")];
    py::object type = section[py::str("type")];
    py::object tuner = call_with(trainer.attr("mutate_for_finetuning"), py::tuple(), section[py::str("loop_params")]);
    return call_with(type, py::make_tuple(tuner), section[py::str("kwargs")]);
}

// floor(log2(x)) as the engine's tools compute it (a domain error for x <= 0).
inline py::object floor_log2(py::handle x) {
    return tk::call("tarvelo.core.tools", "floor", tk::call("math", "log2", x));
}

inline py::object train_split_forward_pass(py::handle self) {
    return self.attr("ds")[py::str("train")].attr("forward_pass");
}

// Why a candidate was dropped for its size, against the best so far.
inline std::string size_shortfall(py::handle size, py::handle best) {
    return tk::format("{} than the best: {} parameters against {}",
                      tk::less(size, best) ? "too little smaller" : "no smaller", size, best);
}

// The line of a search that kept none of its candidates ("N trained and below the target, ..."), with
// what would let it keep one; empty when nothing was dropped.
inline std::string none_kept(py::handle name, const std::vector<std::string>& parts,
                             const std::vector<std::string>& hints) {
    if (parts.empty()) return "";
    auto join = [](const std::vector<std::string>& items, const char* sep) {
        std::string out;
        for (const auto& item : items) out += (out.empty() ? "" : sep) + item;
        return out;
    };
    std::string hint = hints.empty() ? std::string() : "; " + join(hints, "; ");
    return tk::format("No candidate of the {} search was kept: {}{}", name, join(parts, ", "), hint);
}

}  // namespace plans

namespace plans {

// Configuration mistakes are reported to the user, whatever the interpreter's flags: a ValueError that
// names the key and what it accepts.
[[noreturn]] inline void config_error(const std::string& message) { tk::raise(tk::ValueError(), message); }

inline void require_target(py::handle config, const char* plan) {
    if (!contains(config, "target"))
        config_error(std::string("The '") + plan +
                     "' plan needs a 'target' in its configuration: the metric a candidate must reach");
}

// The layer a refusal names: the "<kind> <path>" before its reason. Its reasons and channel counts
// change from one candidate to the next; the layer does not.
inline py::str refused_layer(py::handle refusal) {
    return py::str(py::str(refusal).attr("partition")(": ")[py::int_(0)]);
}

// The layers whose refusal was said: the run's (Plan.named_refusals, one set the composer hands every
// plan), else the plan's own.
inline py::object named_refusals(py::handle self) {
    py::object named = py::getattr(self, "named_refusals", py::none());
    if (named.is_none()) {
        named = py::set();
        self.attr("named_refusals") = named;
    }
    return named;
}

// The refusals `model` noted past its first `known` (the layers its operations left as they were:
// frozen, pruned nowhere, read by the forward): each layer named once in `named` with its first reason
// as "<what> refused: <refusal>", every later one in the log only.
inline void name_new_refusals(const tk::Module& log, const char* what, py::handle model, size_t known,
                              py::handle named) {
    py::list refusals = tk::copy_list(py::getattr(model, "refusals", py::list()));
    for (size_t k = known; k < py::len(refusals); ++k) {
        py::object refusal = refusals[py::int_(k)];
        py::str layer = refused_layer(refusal);
        if (tk::contains(named, layer)) {
            log.debug(tk::format("{} refused again: {}", what, refusal));
            continue;
        }
        named.attr("add")(layer);
        log.userinfo(tk::format("{} refused: {}", what, refusal));
    }
}

// The same, past the refusals the plan's own model brought along, in the run's set.
inline void name_new_refusals(const tk::Module& log, const char* what, py::handle self, py::handle model) {
    size_t known = py::len(py::getattr(self.attr("model"), "refusals", py::list()));
    name_new_refusals(log, what, model, known, named_refusals(self));
}

}  // namespace plans
