// Small helpers shared by the plan modules (header only: each plan module is its own library).
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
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
// What a plan's time estimate is made of, as its trainer really runs: the epochs one training is
// handed (the caller's own loop gets its own count, not the engine's "epochs"), the seconds of one
// epoch, the evaluations inside a training and the status measured after it, the epochs of one
// fine-tuning between operations, and whether the engine's loop trains the result to convergence
// after the search. Early stopping is not counted: the estimate is what a run takes at most.
struct TrainingTimes {
    py::object epochs, eval_freq;  // as configured or handed over, for the debug line
    double epoch_time = 0, inference_time = 0;
    double evaluations = 0;   // evaluation passes of one training, the status after it aside
    double tune_epochs = -1;  // epochs of one fine-tuning; negative: the plan does not fine-tune
    bool engine_loop = true;  // the engine's own loop trains (and trains the result to convergence)
    double probing = 0;       // what each probe costs besides its training (its latency timing)
    double remaking = 0;      // what a trained candidate costs before its training (rebuilt for real)
    double second_best = -1;  // the chance the search ends holding a second best; negative: once two are trained

    // One training of a candidate: its epochs, its evaluations and the status measured after it.
    double training() const { return as_double(epochs) * epoch_time + (evaluations + 1) * inference_time; }
    double fine_tuning() const { return tune_epochs < 0 ? 0 : tune_epochs * epoch_time; }

    // A search trains one candidate at least, however short its usual length.
    static double trained(double steps) { return steps < 1 ? 1 : steps; }

    // The trainings after a search: the best to convergence, and a second best once two candidates
    // were trained; only the engine's loop makes them.
    double finals(double steps) const {
        if (!engine_loop) return 0;
        if (second_best >= 0) return 1 + second_best;
        return trained(steps) >= 2 ? 2 : 1;
    }

    // A search of `steps` trained candidates (its usual length, one at least), `fine_tunings` in all
    // between the operations that made them, then its final trainings.
    double search(double steps, double fine_tunings = 0) const {
        return (trained(steps) + finals(steps)) * training() + fine_tunings * fine_tuning() +
               trained(steps) * (probing + remaking);
    }

    // Exactly `trainings` trainings and nothing after (the outside plan's candidates, a recipe).
    double exact(double trainings, double fine_tunings = 0) const {
        return trainings * training() + fine_tunings * fine_tuning();
    }

    // The estimate's debug line: "BSD estimation: 4 steps, 10 epochs per step, ...".
    void log(const tk::Module& mod, py::handle label, double steps) const {
        mod.debug("%s estimation: %d steps, %d epochs per step, %f estimated epoch time, %f inference time, %d eval "
                  "freq",
                  label, py::int_(static_cast<long>(trained(steps) + 0.5)), epochs, py::float_(epoch_time),
                  py::float_(inference_time), eval_freq);
    }

    static double as_double(py::handle v) { return py::cast<double>(tk::builtin("float")(v)); }
};

// What the composer's step lines go by once steps have run: (the steps of the usual run, the seconds
// of the trainings after its last step, the seconds of one candidate's training with its `fine_tunings`).
// A plan sets it as `estimated_course` with its estimate.
// A search whose probes are not all trained (a repeated network takes the verdict it had) also gives
// the probes of its usual run, which its step lines count its later probes in.
inline py::tuple course(const TrainingTimes& times, double steps, double fine_tunings = 0, double probes = -1) {
    py::tuple base = py::make_tuple(py::float_(TrainingTimes::trained(steps)),
                                    py::float_(times.finals(steps) * times.training()),
                                    py::float_(times.exact(1, fine_tunings)));
    if (probes < 0) return base;
    return py::make_tuple(base[0], base[1], base[2], py::float_(std::max(probes, TrainingTimes::trained(steps))));
}

// The caller's loop behind an external trainer, or None for the engine's own trainer.
inline py::object external_loop(py::handle trainer) {
    return py::getattr(trainer, "external_training_loop", py::none());
}

// The "epochs" entry of the caller's loop arguments (a dict or an argparse.Namespace).
inline py::object loop_epochs(py::handle args) {
    if (PyDict_Check(args.ptr())) return py::reinterpret_borrow<py::dict>(args).attr("get")("epochs", py::none());
    return py::getattr(args, "epochs", py::none());
}

// The times of `self`'s trainings, one epoch timed by `trainer` on a copy of `timed` (the plan's model,
// unless the plan has none of its own to time).
inline TrainingTimes training_times(py::handle self, py::handle trainer, py::handle timed) {
    py::object full_trainer = cfg(self, "full_trainer");
    py::object config = self.attr("config");
    TrainingTimes times;
    times.eval_freq = full_trainer[py::str("eval_freq")];
    times.epochs = full_trainer[py::str("epochs")];
    times.epoch_time = TrainingTimes::as_double(trainer.attr("time_train")(timed.attr("clone")()));
    times.inference_time = TrainingTimes::as_double(
        self.attr("reference_model").attr("profiler").attr("compute_status")("inference_time"));
    py::object loop = external_loop(trainer);
    if (!loop.is_none()) {
        // The caller's loop trains for the epochs of its own arguments (one in a dry run) and
        // validates as it sees fit, which the timed epoch includes; the engine evaluates nothing
        // inside it and trains no result to convergence.
        times.engine_loop = false;
        py::object own = tk::truth(py::getattr(trainer, "dryrun", py::bool_(false))) ? py::object(py::int_(1))
                                                                                     : loop_epochs(loop.attr("copy_args")());
        if (!own.is_none()) times.epochs = own;
        if (contains(config, "retune") && tk::truth(loop.attr("is_finetuning_enabled")())) {
            py::object tuned = loop_epochs(loop.attr("modify_args_for_finetuning")(loop.attr("copy_args")()));
            times.tune_epochs = tuned.is_none() ? 1 : TrainingTimes::as_double(tuned);
        }
        return times;
    }
    // The loop evaluates after its first epoch and every `eval_freq` epochs from there, once its first
    // `eval_skip` evaluations are skipped, and once after its last epoch when those would skip them all.
    double epochs = TrainingTimes::as_double(times.epochs);
    double freq = TrainingTimes::as_double(times.eval_freq);
    double skip = std::max(0.0, TrainingTimes::as_double(full_trainer.attr("get")("eval_skip", 0)));
    double scheduled = freq > 0 && epochs > 0 ? std::ceil(epochs / freq) : 0;
    times.evaluations = scheduled == 0 ? 0 : skip >= scheduled ? 1 : scheduled - skip;
    if (contains(config, "retune"))
        times.tune_epochs =
            TrainingTimes::as_double(config[py::str("retune")][py::str("loop_params")][py::str("epochs")]);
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

// ---------------------------------------------------------------- the steps a bisection takes
// Every way a bisection over [i, j] can go: a probe `probe(i, j, probes so far)` that meets the target
// becomes the value found and the search goes on left of it; one that fails sends it right of it. Each
// leaf is the value found (`found` when none passes), the probes on the way there and its chance, each
// probe as likely to pass as to fail: a probe placed off the centre of its range then costs what a
// centred one does on the side it leaves small, where taking every place of the first passing value
// alike would send most runs down the long side and count them the longest ways.
struct Leaf {
    long found;
    long probes;
    double chance;
};
using Leaves = std::vector<Leaf>;

template <class Probe>
void bisection_leaves(long i, long j, long found, long probes, const Probe& probe, Leaves& leaves,
                      double chance = 1.0) {
    if (i > j) {
        leaves.push_back({found, probes, chance});
        return;
    }
    long p = probe(i, j, probes);
    bisection_leaves(i, p - 1, p, probes + 1, probe, leaves, chance / 2);
    bisection_leaves(p + 1, j, found, probes + 1, probe, leaves, chance / 2);
}

// The leaves' probes weighted by their chances (which sum to 1 for a whole tree of ways).
inline double mean_probes(const Leaves& leaves) {
    double sum = 0, chances = 0;
    for (const auto& leaf : leaves) {
        sum += leaf.chance * static_cast<double>(leaf.probes);
        chances += leaf.chance;
    }
    return chances > 0 ? sum / chances : 0;
}

// The probes a bisection over [i, j] makes in the usual case, its first `probe(i, j, 0)` included; 0 for
// an empty range.
template <class Probe>
double usual_probes(long i, long j, const Probe& probe) {
    if (i > j) return 0;
    Leaves leaves;
    bisection_leaves(i, j, -1, 0, probe, leaves);
    return mean_probes(leaves);
}

inline long midpoint(long i, long j, long) { return (i + j) / 2; }

// Tells whoever follows the run that the search starts a probe (a candidate it may train) and how many
// more it expects to make after it: the time left goes by the probes the bisection has left.
inline void note_probe(py::handle self, double later, double later_trained = -1) {
    // Called with `later` alone where the search cannot tell: an override taking that one still serves.
    if (later_trained < 0)
        self.attr("note_probe")(py::float_(later < 0 ? 0 : later));
    else
        self.attr("note_probe")(py::float_(later < 0 ? 0 : later), py::float_(later_trained));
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

// How many fine-tunings `policy` decides on while `apply(policy)` runs the operations of one candidate:
// the policy is asked after each operation as in a run, and nothing is trained. A policy without the
// decision hook counts every operation it is told of.
inline long count_fine_tunings(py::object policy, const std::function<void(py::object)>& apply) {
    if (policy.is_none()) return 0;
    auto count = std::make_shared<long>(0);
    py::object should = py::getattr(policy, "_should_fine_tune", py::none());
    policy.attr("fine_tune") = tk::function(
        "fine_tune(model, layer_operation, new_layers)",
        [count, should](py::object, py::object operation, py::object new_layers) {
            if (should.is_none() || tk::truth(should(operation, new_layers))) ++*count;
            return py::none();
        });
    // The counter holds the policy's own method in a C++ closure, which the cycle collector cannot
    // see into: left on the policy, the two would keep each other, and the policy's trainer with its
    // training settings and data splits, alive for good.
    auto forget = [&policy] { py::delattr(policy, "fine_tune"); };
    try {
        apply(policy);
    } catch (...) {
        forget();
        throw;
    }
    forget();
    return *count;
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

// The same, naming the plan's threshold (`key`, its value `threshold`) that a smaller candidate missed.
inline std::string size_shortfall(py::handle size, py::handle best, const std::string& key, py::handle threshold) {
    std::string text = size_shortfall(size, best);
    if (!tk::less(size, best)) return text;
    double gain = 100.0 * (py::cast<double>(tk::builtin("float")(best)) - py::cast<double>(tk::builtin("float")(size))) /
                  py::cast<double>(tk::builtin("float")(best));
    return text + tk::format(", {:.1f} % smaller where '{}' ({}) asks for {:.1f} %", gain, key, threshold,
                             100.0 * py::cast<double>(tk::builtin("float")(threshold)));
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
