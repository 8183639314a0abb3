// Rank cooking plans: shrink the ranks of every decomposed block by one temperature, and the
// bisection over an evenly spaced temperature list that finds the lowest one still meeting the target.
#include <string>
#include <vector>

#include "tarvelo/plans/plan_helpers.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.kestrix.kestrix", {"Kestrix"}},
    {"tarvelo.core.speed", {"vector_width_of"}},
    {"tarvelo.core.tools", {"floor"}},
    {"tarvelo.core.transmutation.cooking", {"RankCooking"}},
    {"tarvelo.core.transmutation.fission", {"Decomposer"}},
    {"tarvelo.plans.plan", {"SearchBasedPlan", "SimpleCheckpoint"}},
    {"tarvelo.training.training", {"TrainerFactory"}},
};

namespace {

// Names listed in IMPORTS (RankCooking, Decomposer, TrainerFactory and others) and the classes
// defined below are reached through mod.attr under this module name.
const char* MODULE = "tarvelo.plans.cook_search_plan";
const tk::Module mod(MODULE);

using plans::cfg;

// Calls the mapping's own get, so a key that is present with the value None gives None, not the
// fallback.
py::object get(py::handle mapping, const char* key, py::object fallback) {
    return mapping.attr("get")(key, fallback);
}

// ---------------------------------------------------------------- cooking plan
py::object make_chef(py::object self) {
    // Builds the RankCooking chef from the plan's configuration and its recipe and temperature
    // attributes; _prepare_plan calls it once, and the search then changes only the chef's
    // temperature.
    py::object config = self.attr("config");
    py::object scaling = get(config, "scaling", py::str("same"));
    // A caller's multiple is kept; unset (None), ranks follow the vector-width grid, as the
    // decomposition plan's do, so that cooking does not move them back off it.
    py::object rank_multiple = get(config, "rank_multiple", py::none());
    py::object vector_width = py::none();
    // Exactly one of the two grid settings reaches RankCooking: a configured multiple goes with
    // vector_width None, while an unset multiple becomes 1 and the width is read from the
    // configuration.
    if (rank_multiple.is_none()) {
        vector_width = mod.attr("vector_width_of")(config);
        rank_multiple = py::int_(1);
    }
    // Checked again here, not only in __init__, because the chef is built from the recipe
    // attribute, which can be reassigned after construction.
    std::string recipe = tk::str(self.attr("recipe"));
    py::object decomposer = py::none();
    if (recipe == "decomposition") {
        py::object given = get(config, "decomposer", py::none());
        // A dict is expanded as keyword arguments of a new Decomposer, while a Decomposer instance
        // is passed through unchanged.
        if (PyDict_Check(given.ptr())) {
            decomposer = mod.attr("Decomposer")(**py::reinterpret_borrow<py::dict>(given));
        } else if (py::isinstance(given, mod.attr("Decomposer"))) {
            decomposer = given;
        } else {
            tk::raise(tk::TypeError(), "A decomposition based cooking plan needs a decomposer or kwargs for a decomposer");
        }
    } else if (recipe != "slicing") {
        plans::config_error(tk::format("Unknown recipe {!r}: 'recipe' must be 'slicing' or 'decomposition'",
                                           self.attr("recipe")));
    }
    // retune stays None: cooking never fine-tunes between blocks, matching prepare_config, which
    // drops any 'retune' section.
    return mod.attr("RankCooking")(mod.attr("Kestrix")(self.attr("framework")), self.attr("temperature"),
                               py::arg("rank_multiple") = rank_multiple, py::arg("scaling") = scaling,
                               py::arg("decomposer") = decomposer, py::arg("retune") = py::none(),
                               py::arg("vector_width") = vector_width);
}

void define_cooking_plan(py::module_& m) {
    tk::ClassBuilder(m, "CookingPlan", {mod.attr("SearchBasedPlan")})
        .doc("Cooks a decomposed model at one temperature (tensor slicing or re-decomposition of its blocks), then "
             "trains it once.")
        .def("__init__(self, *args, **kwargs)",
             [](py::object self, py::args args, py::kwargs kwargs) {
                 // The base initializer runs first because it sets self.config, which every check
                 // below reads.
                 tk::super(self).attr("__init__")(*args, **kwargs);
                 py::object config = self.attr("config");
                 py::object recipe = get(config, "recipe", py::none());
                 if (recipe.is_none()) tk::raise(tk::TypeError(), "Cooking Plan cannot be init without a recipe");
                 py::object temperature = get(config, "temperature", py::none());
                 if (temperature.is_none()) tk::raise(tk::TypeError(), "Cooking Plan cannot be init without a temperature");
                 // An unknown recipe is refused at construction, before any model work, rather
                 // than when the chef is first built.
                 if (!tk::equal(recipe, "slicing") && !tk::equal(recipe, "decomposition"))
                     plans::config_error(tk::format("Unknown recipe {!r}: 'recipe' must be 'slicing' or 'decomposition'",
                                                    recipe));
                 self.attr("recipe") = recipe;
                 self.attr("temperature") = temperature;
                 // Read once here; the search compares each candidate's size gain against this
                 // stored value.
                 self.attr("compression_rate_threshold") = cfg(self, "compression_rate_threshold");
             },
             "A plan as `SearchBasedPlan` builds it; its configuration needs a 'recipe' ('slicing' or "
             "'decomposition') and a 'temperature'.")
        .def_property("name", [](py::object) { return py::str("bsc"); })
        .def("make_specific_config(self, config)",
             [](py::object, py::object) {
                 // These defaults complete the caller's configuration. A threshold of 0.05 means a
                 // candidate must be at least 5% smaller than the current best to be trained.
                 py::dict d;
                 d["recipe"] = "slicing";
                 d["scaling"] = "same";
                 d["rank_multiple"] = py::none();  // the vector-width grid (see make_chef)
                 d["compression_rate_threshold"] = 0.05;
                 return d;
             },
             R"(The plan's defaults: recipe 'slicing', scaling 'same', rank multiple None (ranks on the vector-width
grid), compression threshold 0.05.)")
        .def("prepare_config(self, config)",
             [](py::object self, py::object config) {
                 // The parent merges the caller's configuration into these defaults; only the
                 // 'retune' key is then removed, and it is ignored if absent.
                 py::object merged = tk::super(self).attr("prepare_config")(config);
                 // Cooking never fine-tunes between blocks: the cooked model is trained as a whole.
                 merged.attr("pop")("retune", py::none());
                 return merged;
             },
             "The plan's configuration completed from `config`, without a 'retune' section.")
        .def("estimate_execution(self)",
             [](py::object self) {
                 // Training time is measured on a clone, so timing does not touch the plan's
                 // model. For example, 12 s per epoch and 10 epochs in 'full_trainer' gives (1,
                 // 120).
                 py::object trainer = self.attr("prepare_plan")()[py::int_(0)];
                 py::object epoch_time = trainer.attr("time_train")(self.attr("model").attr("clone")());
                 py::object epochs = cfg(self, "full_trainer")[py::str("epochs")];
                 return py::make_tuple(1, epochs * epoch_time);
             },
             "(1, seconds): one training of the cooked model.")
        .def("_make_chef(self)", &make_chef)
        .def("_prepare_plan(self)",
             [](py::object self) {
                 py::object trainer = plans::make_trainer(self, mod.attr("TrainerFactory"));
                 return py::make_tuple(trainer, self.attr("_make_chef")());
             })
        .def("_run(self, prepare_rval)",
             [](py::object self, py::object prepare_rval) {
                 // The pair built by _prepare_plan is unpacked in the same order, trainer then
                 // chef.
                 std::vector<py::object> parts = tk::unpack(prepare_rval, 2);
                 py::object cooked = parts[1].attr("cook")(self.attr("model"));
                 return parts[0].attr("train")(cooked);
             })
        .finish();
}

// ---------------------------------------------------------------- temperature search
py::object floor_log2_len(py::handle temperatures) {
    // An empty list has no step to take.
    size_t n = py::len(temperatures);
    // An empty list gives 0 here and in most_steps, so neither calls floor_log2 with 0.
    if (n == 0) return py::int_(0);
    return plans::floor_log2(py::int_(n));
}

// The most steps of the bisection over the temperatures: floor(log2(n)) + 1 midpoints (5 of 31).
py::object most_steps(py::handle temperatures) {
    // With 31 temperatures, floor_log2(31) is 4, so the bisection has at most 5 midpoints.
    if (py::len(temperatures) == 0) return py::int_(0);
    return floor_log2_len(temperatures) + py::int_(1);
}

// Bisects the temperature indices. A candidate that meets the target becomes best and moves the
// search to lower temperatures; one that misses moves it higher.
py::object search(py::object self, py::object prepare_rval) {
    TK_ASSERT(!self.attr("model").attr("profiler").is_none(), "Cannot run BSC if model is not profiler enabled");
    std::vector<py::object> parts = tk::unpack(prepare_rval, 3);
    py::object temperatures = parts[0], trainer = parts[1], chef = parts[2];
    py::object best = self.attr("model");
    mod.debug(tk::format("Starting BSC with {} steps", floor_log2_len(temperatures)));
    // With an empty list, last is -1, so the loop never runs and the starting model is trained as
    // best.
    long first = 0, last = static_cast<long>(py::len(temperatures)) - 1, step = 0;
    bool moving_left = true;
    py::object device = cfg(self, "device");
    py::object threshold = self.attr("compression_rate_threshold");
    py::object tracker = self.attr("second_best_tracker");
    py::object target = self.attr("target");
    // Why candidates were dropped, for the line of a search that keeps the model it started from.
    long below = 0, like_failed = 0, like_start = 0, too_small = 0;
    // Worked example with 31 temperatures from 0.05 to 0.95: index 15 (0.50) comes first, then
    // index 7 (0.26) on a pass or index 23 (0.74) on a miss.
    while (first <= last) {
        ++step;
        long n = (first + last) / 2;
        plans::note_probe(self, plans::usual_probes(first, last, plans::midpoint) - 1);
        py::object t = temperatures[py::int_(n)];
        mod.debug(tk::format("Step {step:d}, Cooking model at {t:f} temperature", py::arg("step") = step,
                             py::arg("t") = t));
        chef.attr("temperature") = t;
        // Each step cooks a clone of the model the search started from, not the current best, so
        // each candidate depends only on the temperature.
        py::object candidate = chef.attr("cook")(self.attr("model").attr("clone")());
        candidate.attr("name") = "Cooked Model";
        // On the vector-width grid neighbouring temperatures often give the same ranks: a network
        // judged already keeps its verdict, in either direction of the search, and the network the
        // search started from is no candidate (the search moves on to lower temperatures, as past a
        // candidate no smaller than the best).
        std::string at = tk::format("temperature {:.2f}", t);
        py::object signature = self.attr("network_signature")(candidate);
        py::object repeat = self.attr("repeated_network")(signature);
        // A repeated network is neither profiled nor trained. A remembered 'below' verdict moves
        // right, and any other verdict moves left; 'start' is also counted for the final report.
        if (!repeat.is_none()) {
            mod.userinfo(tk::format("Candidate at {}: {}", at, repeat[py::int_(2)]));
            std::string verdict = tk::str(repeat[py::int_(0)]);
            if (verdict == "below") {
                ++like_failed;
                first = n + 1;
            } else {
                like_start += verdict == "start";
                last = n - 1;
            }
            continue;
        }
        py::object new_size = candidate.attr("profiler").attr("compute_status")(
            "model_size", py::arg("batch_size") = 1, py::arg("device") = device);
        // The size check runs only for a positive threshold; 0 or a negative value skips it, and
        // every new network is trained.
        if (tk::less(py::int_(0), threshold)) {
            py::object best_size = best.attr("profiler").attr("compute_status")("model_size", py::arg("batch_size") = 1,
                                                                                py::arg("device") = device);
            // The gain is measured against the current best, not the starting model. For example,
            // sizes 1000 and 960 give 0.04, which is under 0.05, so the candidate is dropped and
            // the search moves left untrained.
            py::object rate = (best_size - new_size) / best_size;
            if (tk::less(rate, threshold)) {
                mod.debug("Compression threshold not met, moving more to left");
                ++too_small;
                last = n - 1;
                continue;
            }
        }
        // The trained result of checkpoint_step replaces the candidate, and only that result is
        // profiled and judged.
        candidate = self.attr("checkpoint_step")(candidate, t, py::arg("full_trainer") = trainer);
        candidate.attr("profiler").attr("compare")(self.attr("reference_model").attr("profiler"),
                                                   py::arg("device") = device, py::arg("recompute") = true,
                                                   py::arg("print_mode") = "debug",
                                                   py::arg("batch_size") = self.attr("profiler_batch_size"));
        py::object metric = candidate.attr("profiler").attr("status_get")("eval_metric");
        // A metric equal to the target counts as meeting it.
        moving_left = tk::greater_equal(metric, target);
        // The verdict is stored under the network's signature, so a later temperature that yields
        // the same network is resolved at the repeat check without training.
        self.attr("remember_network")(signature, py::str(at), metric, py::bool_(moving_left));
        if (moving_left) {
            best = candidate;
            last = n - 1;
            // The tracker records the newest passing candidate; a candidate that misses is offered
            // to it as a possible second best.
            tracker.attr("set_solution")(candidate);
        } else {
            first = n + 1;
            ++below;
            self.attr("_note_below_target")(metric);
            tracker.attr("update_2nd_best")(candidate);
        }
    }
    // The best still being the starting model means no candidate passed. The log lists the drop
    // reasons, and nothing is logged if nothing was dropped.
    if (best.is(self.attr("model"))) {
        std::vector<std::string> why, hints;
        if (below > 0) why.push_back(tk::format("{} trained and below the target", below));
        if (like_failed > 0) why.push_back(tk::format("{} the network of one below the target", like_failed));
        if (like_start > 0) why.push_back(tk::format("{} the network the search started from", like_start));
        if (too_small > 0) why.push_back(tk::format("{} no smaller than the start model, or too little", too_small));
        if (below + like_failed > 0) hints.push_back(tk::str(self.attr("_below_target_hint")()));
        if (too_small > 0) hints.push_back("a lower 'bsc.compression_rate_threshold' keeps smaller gains");
        if (!why.empty()) mod.userinfo(plans::none_kept(self.attr("name"), why, hints));
    }
    // The final training runs in every case, including on the unchanged starting model when no
    // candidate was kept.
    return self.attr("_final_train")(best, trainer);
}

void define_cook_search_plan(py::module_& m) {
    tk::ClassBuilder(m, "CookSearchPlan", {mod.attr("CookingPlan")})
        .doc("Searches, by bisection over evenly spaced cooking temperatures, the lowest temperature whose cooked "
             "and trained model meets the target.")
        .attr("checkpoint_cls", mod.attr("SimpleCheckpoint"))
        .def("__init__(self, *args, **kwargs)",
             [](py::object self, py::args args, py::kwargs kwargs) {
                 // Requires both settings after the base initializer has built the configuration,
                 // so a missing one fails at construction.
                 tk::super(self).attr("__init__")(*args, **kwargs);
                 py::object config = self.attr("config");
                 if (get(config, "temperature_resolution", py::none()).is_none())
                     tk::raise(tk::TypeError(), "CookSearchPlan cannot be init without a 'temperature_resolution");
                 if (self.attr("target").is_none())
                     tk::raise(tk::TypeError(), "CookSearchPlan cannot be init without a 'target'");
                 // N is the number of temperatures that numpy.linspace produces in _prepare_plan.
                 self.attr("N") = cfg(self, "temperature_resolution");
                 plans::take_evaluation(self);
                 self.attr("device") = cfg(self, "device");
                 self.attr("max_temp") = cfg(self, "max_temperature");
                 self.attr("min_temp") = cfg(self, "min_temperature");
             },
             "A cooking plan whose configuration also needs a 'target' and a 'temperature_resolution'.")
        .def("make_specific_config(self, config)",
             [](py::object self, py::object config) {
                 // The target is checked before the cooking defaults are merged, so a
                 // configuration without one fails here.
                 plans::require_target(config, "bsc");
                 py::object d = tk::super(self).attr("make_specific_config")(config);
                 d["temperature_resolution"] = 31;
                 d["min_temperature"] = 0.05;
                 d["max_temperature"] = 0.95;
                 // Every step sets the chef's temperature, so none needs to be configured. The default
                 // lives here, not in the caller's configuration, where it would override later plans.
                 d["temperature"] = -1;
                 return d;
             },
             "The cooking defaults plus 31 temperatures between 0.05 and 0.95; ValueError without a 'target'.")
        .def("estimate_execution(self)",
             [](py::object self) {
                 // The plan is built in full here (temperatures, trainer, chef), so the estimate
                 // counts exactly the temperatures the search will use.
                 std::vector<py::object> parts = tk::unpack(self.attr("prepare_plan")(), 3);
                 // The time by the usual length of the bisection, the count by its longest.
                 long count = static_cast<long>(py::len(parts[0]));
                 plans::Leaves leaves;
                 // The leaves enumerate every path the midpoint bisection can take over the
                 // indices 0..count-1; their mean length is the usual number of probes.
                 plans::bisection_leaves(0, count - 1, -1, 0, [](long i, long j, long) { return (i + j) / 2; },
                                         leaves);
                 double usual = plans::mean_probes(leaves);
                 plans::TrainingTimes times = plans::training_times(self, parts[1], self.attr("model"));
                 times.log(mod, py::str("BSC"), usual);
                 self.attr("estimated_course") = plans::course(times, usual);
                 // The step count uses the longest path, while the time uses the mean path plus
                 // the final trainings.
                 return py::make_tuple(most_steps(parts[0]), times.search(usual));
             },
             R"((steps, seconds): the most bisection steps, floor(log2(temperature count)) + 1, and the time of
its usual length (each probe as likely to pass as to fail), each step one training, then
the final trainings.)")
        .def("_prepare_plan(self)",
             [](py::object self) {
                 // The list includes both ends: 31 values from 0.05 to 0.95 are spaced 0.03 apart.
                 py::object temperatures =
                     tk::call("numpy", "linspace", self.attr("min_temp"), self.attr("max_temp"), self.attr("N"));
                 py::object trainer = plans::make_trainer(self, mod.attr("TrainerFactory"));
                 return py::make_tuple(temperatures, trainer, self.attr("_make_chef")());
             })
        .def("_run(self, prepare_rval)", &search)
        .finish();
}

}  // namespace

// The logger is set up before any class is defined. CookingPlan must be defined first, because
// CookSearchPlan takes it as its base through mod.attr.
PYBIND11_MODULE(cook_search_plan, m) {
    m.doc() = "Rank cooking plan and cooking temperature search.";
    tk::init_logger(m);
    define_cooking_plan(m);
    define_cook_search_plan(m);
}
