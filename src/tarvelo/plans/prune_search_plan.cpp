// Pruning searches: a bisection over an ordered space of pruning settings (weakest first) that keeps
// the strongest candidate still meeting the target. The uniform plan searches one channel ratio for
// every layer; the growth plan searches a factor over per-depth ratios of a pre-decomposed model.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tarvelo/plans/plan_helpers.hpp"
#include "toolkit/numbers.hpp"
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.gatherum", {"FixedGetter", "LayersGetter", "PrimitiveGetter"}},
    {"tarvelo.core.kestrix", {"Kestrix"}},
    {"tarvelo.core.speed", {"clearly_faster", "kept_channels", "latency_runtime", "vector_width_of"}},
    {"tarvelo.core.tools", {"file_size_limit_clause", "floor"}},
    {"tarvelo.core.transmutation.cooking", {"RankCooking"}},
    {"tarvelo.core.transmutation.fission", {"AlphaSizeRank", "Decomposer"}},
    {"tarvelo.core.transmutation.surgery", {"ABRatioBasedPruner", "Kestrix", "LayersToRatioFunction", "RatioBasedChannelPruner"}},
    {"tarvelo.plans.plan", {"NetworkCapacity", "SearchBasedPlan", "SimpleCheckpoint"}},
    {"tarvelo.tcache", {"replayed"}},
    {"tarvelo.training", {"TrainerFactory"}},
};

namespace {

const char* MODULE = "tarvelo.plans.prune_search_plan";
tk::Module mod(MODULE);

using plans::cfg;

py::object make_trainer(py::object self) { return plans::make_trainer(self, mod.attr("TrainerFactory")); }

// 2**steps - 1 evenly spaced values, both ends included.
py::object search_values(py::object start, py::object stop, py::object steps) {
    py::object count = (py::int_(1) << steps) - py::int_(1);
    return mod.attr("np").attr("linspace")(start, stop, count);
}

// ---------------------------------------------------------------- bisection base
double seconds_since(double start) { return py::cast<double>(tk::call("time", "perf_counter")) - start; }

// Seconds a probe spends timing its candidate against the best, in the plan's latency runtime, as a
// step measures them: the candidate's own onnx file written (the best's was written when it was timed
// as a candidate, or by the first step) and both timed. The plan's model (the first step's best) is
// timed alone first, which writes its file and pays the runtime's first use, both the first step's
// alone; then against the search's first candidate, whose file is the one the first step times (a
// network is exported once, whichever copy of it is timed): that second timing is a probe's. Where the
// plan builds no candidate for its estimate, the first timing stands for a probe's (a candidate is of
// the model's size at most). 0 for a search that judges by the metric alone.
double timing_seconds(py::object self, py::object candidate) {
    py::object runtime = py::getattr(self, "latency_runtime", py::none());
    if (runtime.is_none()) return 0;
    py::object model = self.attr("model");
    auto measure = [&](py::list models) {
        double start = py::cast<double>(tk::call("time", "perf_counter"));
        try {
            self.attr("framework").attr("measure_latency")(models, self.attr("ds"), self.attr("profiler_batch_size"),
                                                          runtime, py::arg("rounds") = 5);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C stops the run, as anywhere else
            // The step finds the same failure and says it; what the attempt cost is counted all the same.
            mod.debug(tk::format("Estimate: the latency timing failed ({})", tk::str(e.value())));
        }
        return seconds_since(start);
    };
    auto timed = [&] {
        py::list best;
        best.append(model);
        double first = measure(best);
        if (candidate.is_none()) return first;
        py::list probe;
        probe.append(model);
        probe.append(candidate);
        return measure(probe);
    };
    if (!tk::truth(self.attr("checkpointing")())) return timed();
    // With the cache on, a resumed or repeated run reads the figure back, as it does the timed decisions,
    // instead of timing (and, for a large model, exporting) again.
    py::object checkpoint = mod.attr("SimpleCheckpoint")(self);
    checkpoint.attr("unroll")(model, py::str("estimate probe timing at batch " + tk::str(self.attr("profiler_batch_size"))));
    py::object signature = checkpoint.attr("get_tcache_signature")();
    py::object seconds = tk::call("tarvelo.tcache", "replayed", signature,
                                  tk::function("measure()", [timed]() { return py::float_(timed()); }));
    return py::cast<double>(tk::builtin("float")(seconds));
}

// ---------------------------------------------------------------- the usual course of the bisection
// The bisection over 2**steps - 1 values probes `steps` of them, but channel counts on a grid make
// neighbouring values give one network: a probe whose network was judged takes its verdict untrained,
// and one that gives the network the search started from is no candidate (the search goes on towards
// compression). What a run usually does, each trained probe as likely to meet the target as not: the
// probes, the trained ones and the chance that one fell below the target (its second best, which a
// final training follows).
struct Course {
    double probes = 0, trained = 0, second_best = 0;
};

// A search value's network, as far as the plan can tell before building it ("" for unknown: a network
// of its own), and the one of the model the search starts from.
struct SpaceKeys {
    std::vector<std::string> keys;
    std::string start;
};

// Past this many values, every way of the bisection is too many to walk: each probe is counted trained.
const long WALKED_VALUES = 4095;

Course walk(long i, long j, const SpaceKeys& space, std::map<std::string, bool>& judged, bool failed) {
    if (i > j) return {0, 0, failed ? 1.0 : 0.0};
    long n = (i + j) / 2;
    const std::string key = n < static_cast<long>(space.keys.size()) ? space.keys[n] : std::string();
    auto known = key.empty() ? judged.end() : judged.find(key);
    if (!key.empty() && (key == space.start || known != judged.end())) {
        bool right = key == space.start || known->second;
        Course rest = right ? walk(n + 1, j, space, judged, failed) : walk(i, n - 1, space, judged, failed);
        rest.probes += 1;
        return rest;
    }
    if (!key.empty()) judged[key] = true;
    Course met = walk(n + 1, j, space, judged, failed);
    if (!key.empty()) judged[key] = false;
    Course below = walk(i, n - 1, space, judged, true);
    if (!key.empty()) judged.erase(key);
    return {1 + (met.probes + below.probes) / 2, 1 + (met.trained + below.trained) / 2,
            (met.second_best + below.second_best) / 2};
}

Course usual_course(long i, long j, const SpaceKeys& space, std::map<std::string, bool> judged, bool failed) {
    if (j - i + 1 > WALKED_VALUES) {
        double probes = plans::usual_probes(i, j, plans::midpoint);
        return {probes, probes, 1.0};
    }
    return walk(i, j, space, judged, failed);
}

// The plan's keys of its search values (`_network_keys`), kept once made.
SpaceKeys space_keys(py::object self, py::object search_space) {
    SpaceKeys space;
    // Made for the plan's model: a plan handed another model makes them again.
    py::object kept = py::getattr(self, "_space_keys", py::none());
    py::object held = py::none();
    if (!kept.is_none() && py::object(kept[py::int_(0)]).is(py::object(self.attr("model"))) && py::len(kept[py::int_(1)]) == py::len(search_space)) {
        held = kept[py::int_(2)];
    } else if (static_cast<long>(py::len(search_space)) <= WALKED_VALUES) {  // past it, no walk reads them
        try {
            held = self.attr("_network_keys")(search_space);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // Its steps find the same failure and say it; the estimate counts each value its own network.
            mod.debug(tk::format("Estimate: the networks of the search values are not known ({})", tk::str(e.value())));
        }
        self.attr("_space_keys") = py::make_tuple(self.attr("model"), search_space, held);
    }
    if (held.is_none()) return space;
    for (py::handle key : held[py::int_(0)]) space.keys.push_back(key.is_none() ? std::string() : tk::str(key));
    space.start = tk::str(held[py::int_(1)]);
    return space;
}

py::object estimate_execution(py::object self) {
    py::object prepared = self.attr("prepare_plan")();
    std::vector<py::object> parts = tk::unpack(prepared, 2);
    py::object search_space = parts[0];
    long values = static_cast<long>(py::len(search_space));
    // The trainings are timed on the first candidate, where the plan can build it: the search's
    // candidates and its best are pruned models, whose epochs take a fraction of the reference's.
    // Building it is what each probe's prune costs, trained or not.
    double start = py::cast<double>(tk::call("time", "perf_counter"));
    py::object candidate = values > 0 ? self.attr("_estimate_candidate")(search_space) : py::object(py::none());
    double building = candidate.is_none() ? 0 : seconds_since(start);
    plans::TrainingTimes times =
        plans::training_times(self, parts[1], candidate.is_none() ? self.attr("model") : candidate);
    double timing = timing_seconds(self, candidate);
    times.probing = building + timing;
    // A first candidate that prunes no channel (every prune refused: a reshape by a fixed head count,
    // say) is dropped before its training, and so, as a rule, are the others, whose prunes meet the same
    // layers: the usual course trains none, the longest still every probe.
    bool prunes_nothing = !candidate.is_none() && tk::equal(self.attr("network_signature")(candidate),
                                                           self.attr("network_signature")(self.attr("model")));
    candidate = py::none();
    if (times.probing > 0)
        mod.debug(tk::format("{} estimation: {:f} s a probe besides its training ({:f} s building its candidate, {:f} s "
                             "timing it against the best)",
                             self.attr("name"), times.probing, building, timing));
    // The bisection probes `steps` values; each trained at most.
    py::object steps = self.attr("steps");
    double most = plans::TrainingTimes::as_double(steps);
    Course usual = usual_course(0, values - 1, space_keys(self, search_space), {}, false);
    double trained = values > 0 ? usual.trained : most;
    times.second_best = values > 0 ? usual.second_best : -1;
    if (prunes_nothing) {
        mod.debug(tk::format("{} estimation: the first candidate prunes no channel; no candidate is expected to train",
                             self.attr("name")));
        trained = 0;
        times.second_best = 0;
    }
    times.log(mod, self.attr("name"), trained);
    mod.debug(tk::format("{} usual course: {:.2f} probes, {:.2f} trained and a second best {:.0f} % of the time; {} "
                         "trained at most",
                         self.attr("name"), usual.probes, trained, 100 * times.second_best, steps));
    double probes = std::max(usual.probes, trained);
    self.attr("estimated_course") = plans::course(times, trained, 0, probes);
    // A probe whose network was judged already is built, not timed or trained.
    double seconds = times.search(trained) + std::max(probes - plans::TrainingTimes::trained(trained), 0.0) * building;
    // The longest run trains every probe and holds a second best.
    plans::TrainingTimes longest = times;
    longest.second_best = 1;
    self.attr("estimated_longest") = py::float_(std::max(seconds, longest.search(most)));
    return py::make_tuple(steps, seconds);
}

// Why the candidates of a search were not kept: each one dropped before its training is announced
// as it happens, and a search that keeps the model it started from sums them up in one line.
struct Verdicts {
    py::object plan;
    long below_target = 0, not_faster = 0, unchanged = 0, no_smaller = 0, too_little = 0, like_failed = 0,
         like_start = 0;

    // "ratio 0.50": the search value as the lines name it.
    std::string value(py::object x) const { return tk::format("{} {:.2f}", plan.attr("search_value_name"), x); }

    void dropped(py::object x, const std::string& why) const {
        mod.userinfo(tk::format("Candidate at {} dropped before training: {}", value(x), why));
    }

    // A candidate whose network the search judged already (or started from), with why it is not trained.
    void repeated(py::object x, const std::string& reason) const {
        mod.userinfo(tk::format("Candidate at {}: {}", value(x), reason));
    }

    void summarise() const {
        std::string name = tk::str(plan.attr("name"));
        std::vector<std::string> parts, hints;
        auto count = [&](long n, const char* what) {
            if (n > 0) parts.push_back(tk::format("{} {}", n, what));
        };
        count(below_target, "trained and below the target");
        count(like_failed, "the network of one below the target");
        count(like_start, "the network the search started from");
        count(not_faster, "not measurably faster than the best");
        count(unchanged, "with no channel that could be pruned");
        count(no_smaller, "no smaller than the best");
        count(too_little, "smaller than the best by less than the size threshold");
        if (parts.empty()) return;
        if (not_faster > 0) hints.push_back("'" + name + ".latency_runtime: None' judges candidates by the metric alone");
        if (no_smaller + like_start > 0) hints.push_back("a lower '" + name + ".multiple' allows finer channel counts");
        if (too_little > 0)
            hints.push_back(tk::format("a lower '{}.compression_rate_threshold' ({}) keeps smaller gains", name,
                                       plan.attr("compression_rate_threshold")));
        if (below_target + like_failed > 0) hints.push_back(tk::str(plan.attr("_below_target_hint")()));
        mod.userinfo(plans::none_kept(py::str(name), parts, hints));
    }
};

// A (median, spread) latency with its spread: a candidate whose median is lower may still be within
// the noise, and the line that drops it must show why.
std::string in_ms(py::object figure) {
    return tk::format("{:.3f} ± {:.3f} ms", py::float_(figure[py::int_(0)]) * py::float_(1000.0),
                      py::float_(figure[py::int_(1)]) * py::float_(1000.0));
}

py::object bisect(py::object self, py::object prepare_rval) {
    py::object plan_name = self.attr("name");
    TK_ASSERT(tk::truth(self.attr("model").attr("profiler")), "Cannot run BSP if model is not profiler enabled");
    TK_ASSERT(!self.attr("ds")[py::str("train")].attr("forward_pass").is_none(),
              tk::format("Cannot run {} if the train data split is not forward pass enabled", plan_name));
    std::vector<py::object> parts = tk::unpack(prepare_rval, 2);
    py::object search_space = parts[0], full_trainer = parts[1];
    py::object best = self.attr("model");
    // The best's architecture as it was timed: the candidate object measured before its training,
    // which changed its weights, not its speed. Timing that same object again lets the runtime reuse
    // what it built for it.
    py::object timed_best = best;
    py::object kestrix = mod.attr("Kestrix")(self.attr("framework"));
    mod.debug(tk::format("Starting {} (pruning method={}) with {} steps", plan_name, self.attr("method"),
                         tk::builtin("int")(self.attr("steps"))));
    py::object device = cfg(self, "device");
    py::object threshold = self.attr("compression_rate_threshold");
    py::object tracker = self.attr("second_best_tracker");
    py::object rejection = mod.attr("ModelRejectionError");
    long i = 0, j = static_cast<long>(py::len(search_space)) - 1;
    int step = 0;
    bool towards_compression = true;
    // Sizes are measured once per network: the best's is kept from the step that made it the best.
    auto model_size = [&](py::object model) {
        return model.attr("profiler").attr("compute_status")("model_size", py::arg("batch_size") = 1,
                                                             py::arg("device") = device);
    };
    py::object best_size = py::none();
    Verdicts verdicts{self};
    // Refusals the model brought along are not the candidates' own.
    size_t known_refusals = py::len(py::getattr(best, "refusals", py::list()));
    py::object named = self.attr("named_refusals");
    if (named.is_none()) named = py::set();
    // The verdicts by the plan's own keys of its values, which the probes left are counted by.
    SpaceKeys keys = space_keys(self, search_space);
    std::map<std::string, bool> judged;
    bool failed = false;
    auto judge = [&](long n, bool met) {
        if (n < static_cast<long>(keys.keys.size()) && !keys.keys[n].empty()) judged[keys.keys[n]] = met;
        failed = failed || !met;
    };
    while (i <= j) {
        ++step;
        long n = (i + j) / 2;
        {
            // The probes after this one, and the trained among them: this one is trained unless its
            // network is the start's or one judged already.
            Course ahead = usual_course(i, j, keys, judged, failed);
            const std::string key = n < static_cast<long>(keys.keys.size()) ? keys.keys[n] : std::string();
            bool known = !key.empty() && (key == keys.start || judged.count(key));
            bool walked = j - i + 1 <= WALKED_VALUES;
            plans::note_probe(self, ahead.probes - 1, walked ? ahead.trained - (known ? 0 : 1) : -1);
        }
        py::object x = search_space[py::int_(n)];
        py::object candidate;
        try {
            candidate = self.attr("_plan_step")(kestrix, step, x);
        } catch (py::error_already_set& e) {
            if (!e.matches(rejection)) throw;
            mod.warning(tk::format("{} has rejected a model, moving towards decompression", plan_name));
            j = n - 1;
            towards_compression = false;
            continue;
        }
        // The layers a candidate's prunes left as they were, each named once in the run with its first
        // reason: every candidate meets the same layers the graph cannot prune, each time with that
        // candidate's channel counts. The log keeps every one.
        size_t noted = py::len(py::getattr(candidate, "refusals", py::list()));
        bool fresh = noted > known_refusals;
        plans::name_new_refusals(mod, "Prune", candidate, known_refusals, named);
        // Channel counts on a grid make neighbouring search values give the same network: one the
        // search judged already keeps its verdict and goes the way it went, and the network the
        // search started from is no candidate (nothing was pruned), so the search looks further into
        // compression, as it would past a candidate that met the target.
        py::object signature = self.attr("network_signature")(candidate);
        py::object repeat = self.attr("repeated_network")(signature);
        if (!repeat.is_none()) {
            std::string verdict = tk::str(repeat[py::int_(0)]);
            if (verdict == "start" && fresh) {
                verdicts.dropped(x, "no channel could be pruned, every prune was refused");
                ++verdicts.unchanged;
            } else {
                verdicts.repeated(x, tk::str(repeat[py::int_(2)]));
                if (verdict == "start") ++verdicts.like_start;
                if (verdict == "below") ++verdicts.like_failed;
            }
            if (verdict == "below") {
                j = n - 1;
                towards_compression = false;
            } else {
                i = n + 1;
                towards_compression = true;
            }
            continue;
        }
        py::object size = py::none();
        if (towards_compression) {
            size = model_size(candidate);
            if (best_size.is_none()) best_size = model_size(best);
            py::object rate = (best_size - size) / best_size;
            if (tk::less(rate, threshold)) {
                mod.debug("Compression threshold not met, moving to more compression");
                // As large as the model the search started from: nothing was pruned. As large as a
                // pruned best, it is only no smaller than that one.
                bool unchanged = best.ptr() == self.attr("model").ptr() && tk::equal(size, best_size);
                if (fresh && unchanged) {
                    verdicts.dropped(x, "no channel could be pruned, every prune was refused");
                    ++verdicts.unchanged;
                } else {
                    verdicts.dropped(x, plans::size_shortfall(size, best_size,
                                                              tk::str(plan_name) + ".compression_rate_threshold",
                                                              threshold));
                    ++(tk::less(size, best_size) ? verdicts.too_little : verdicts.no_smaller);
                }
                i = n + 1;
                continue;
            }
        }
        // A candidate that does not run measurably faster than the current best buys nothing for
        // its training: look further into compression.
        self.attr("_timing") = py::none();
        if (!tk::truth(self.attr("_decide_faster")(candidate, timed_best, x))) {
            mod.debug("Candidate is not measurably faster than the current best, moving to more compression");
            py::object timing = py::getattr(self, "_timing", py::none());
            verdicts.dropped(x, timing.is_none() ? std::string("not measurably faster than the best")
                                                 : "not measurably faster: " + in_ms(timing[py::int_(0)]) +
                                                       " against " + in_ms(timing[py::int_(1)]));
            ++verdicts.not_faster;
            i = n + 1;
            continue;
        }
        py::object measured = candidate;
        candidate = self.attr("checkpoint_step")(candidate, x, py::arg("full_trainer") = full_trainer);
        candidate.attr("profiler").attr("compare")(
            self.attr("reference_model").attr("profiler"), py::arg("device") = device, py::arg("print_mode") = "debug",
            py::arg("batch_size") = self.attr("profiler_batch_size"), py::arg("short_print") = true,
            py::arg("recompute") = false);
        py::object metric = candidate.attr("profiler").attr("status_get")("eval_metric");
        bool met = tk::greater_equal(metric, self.attr("target"));
        self.attr("remember_network")(signature, verdicts.value(x), metric, met);
        judge(n, met);
        if (met) {
            best = candidate;
            timed_best = measured;
            best_size = size;  // None when not measured: measured when next needed
            i = n + 1;
            tracker.attr("set_solution")(candidate);
            towards_compression = true;
        } else {
            j = n - 1;
            towards_compression = false;
            tracker.attr("update_2nd_best")(candidate);
            ++verdicts.below_target;
            self.attr("_note_below_target")(metric);
        }
    }
    if (best.ptr() == self.attr("model").ptr()) verdicts.summarise();
    return self.attr("_final_train")(best, full_trainer);
}

// Whether `candidate` runs faster than `best` in the plan's latency runtime, both measured in turns.
// Without a latency runtime the plan judges by the metric alone and every candidate qualifies.
py::object runs_faster(py::object self, py::object candidate, py::object best) {
    py::object runtime = py::getattr(self, "latency_runtime", py::none());
    if (runtime.is_none()) return py::bool_(true);
    py::object figures;
    py::list models;
    models.append(best);
    models.append(candidate);
    try {
        // Fewer rounds than the closing report's: a decision needs the order, not the last digit.
        figures = self.attr("framework").attr("measure_latency")(models, self.attr("ds"),
                                                                  self.attr("profiler_batch_size"), runtime,
                                                                  py::arg("rounds") = 5);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C stops the run, as anywhere else
        if (e.matches(PyExc_NotImplementedError)) {
            mod.warning("The framework adaptor cannot measure latency: candidates are judged by the metric alone");
            self.attr("latency_runtime") = py::none();
            return py::bool_(true);
        }
        if (tk::equal(runtime, "native")) throw;
        // A model the deployment runtime cannot take is still judged where it runs natively.
        // Its model file, written first, may be refused by a file-size limit: the line names it.
        mod.warning(tk::format("Latency in {} could not be measured ({}){}; measuring in the native runtime instead",
                               runtime, tk::str(e.value()), mod.attr("file_size_limit_clause")(e.value(), ": ")));
        self.attr("latency_runtime") = py::str("native");
        return runs_faster(self, candidate, best);
    }
    py::object faster = mod.attr("clearly_faster")(figures[py::int_(1)], figures[py::int_(0)]);
    // Candidate, then best: the figures a dropped candidate is announced with.
    self.attr("_timing") = py::make_tuple(figures[py::int_(1)], figures[py::int_(0)]);
    mod.debug(tk::format("Latency in {} (median, spread): best {}, candidate {}", runtime, figures[py::int_(0)],
                         figures[py::int_(1)]));
    return faster;
}

// Whether `candidate`, the step of search value `x`, runs faster than `best`, as the first run that
// timed the pair decided it: a timing comes out otherwise at every measurement, and a rerun that timed
// again could leave the path of the run it resumes. Stored with the step (the plan's settings, the
// candidate's content, the search value), the architecture of the best it was timed against and the
// batch size it was timed at, together with the runtime it was timed in (a runtime that failed for the
// first run is left as then) and the figures.
py::object decide_faster(py::object self, py::object candidate, py::object best, py::object x) {
    if (py::getattr(self, "latency_runtime", py::none()).is_none() || !tk::truth(self.attr("checkpointing")()))
        return self.attr("_runs_faster")(candidate, best);
    py::object checkpoint = mod.attr("SimpleCheckpoint")(self);
    py::object fingerprint = py::getattr(best, "native_fingerprint", py::none());
    py::object against = fingerprint.is_none() ? best.attr("checkpoint_hash")() : fingerprint();
    py::object digest = tk::call("hashlib", "md5", py::str(against).attr("encode")("utf-8")).attr("hexdigest")();
    checkpoint.attr("unroll")(candidate, py::str("timed " + tk::str(checkpoint.attr("hash_step")(x)) + " against " +
                                                 tk::str(digest) + " at batch " +
                                                 tk::str(self.attr("profiler_batch_size"))));
    py::object signature = checkpoint.attr("get_tcache_signature")();
    py::object measure = tk::function("measure()", [self, candidate, best]() {
        bool faster = tk::truth(self.attr("_runs_faster")(candidate, best));
        return py::make_tuple(py::bool_(faster), self.attr("latency_runtime"), py::getattr(self, "_timing", py::none()));
    });
    py::object decided = tk::call("tarvelo.tcache", "replayed", signature, measure);
    self.attr("latency_runtime") = decided[py::int_(1)];
    // The figures the decision was made on, for the line that announces a dropped candidate.
    self.attr("_timing") = decided[py::int_(2)];
    return decided[py::int_(0)];
}

void define_rejection(py::module_& m) {
    tk::ClassBuilder(m, "ModelRejectionError", {tk::builtin("Exception")})
        .doc("Raised by a pruning plan's step that refuses to build a candidate for a search value.")
        .finish();
}

void define_prune_search_plan(py::module_& m) {
    tk::ClassBuilder(m, "_PruneSearchPlan", {mod.attr("SearchBasedPlan")})
        .doc("Bisection over an ordered pruning search space (weakest compression first), keeping the "
          "strongest candidate that meets the target.")
        .attr("checkpoint_cls", mod.attr("SimpleCheckpoint"))
        // What the searched value is called in the lines about its candidates.
        .attr("search_value_name", py::str("value"))
        .def("__init__(self, *args, **kwargs)",
             [](py::object self, py::args args, py::kwargs kwargs) {
                 tk::super(self).attr("__init__")(*args, **kwargs);
                 self.attr("method") = cfg(self, "method");
                 self.attr("multiple") = cfg(self, "multiple");
                 self.attr("high_ratio") = cfg(self, "high_ratio");
                 self.attr("low_ratio") = cfg(self, "low_ratio");
                 self.attr("steps") = cfg(self, "steps");
                 self.attr("device") = cfg(self, "device");
                 py::object forward_pass = self.attr("ds")[py::str("train")].attr("forward_pass");
                 self.attr("layer_getter") =
                     mod.attr("LayersGetter").attr("factory")(cfg(self, "layer_getter_pattern"), forward_pass);
                 self.attr("compression_rate_threshold") = cfg(self, "compression_rate_threshold");
                 // Optional: a plan without it judges candidates by the metric alone.
                 self.attr("latency_runtime") = self.attr("config").attr("get")("latency_runtime", py::none());
             },
             "A pruning search with SearchBasedPlan's arguments; its settings come from the configuration.")
        .def("prepare_config(self, config)",
             [](py::object self, py::object config) {
                 py::object specific = tk::super(self).attr("prepare_config")(config);
                 // Pruning searches train each candidate themselves: no per-operation fine-tuning.
                 specific.attr("pop")("retune", py::none());
                 return specific;
             },
             "SearchBasedPlan's configuration without 'retune': each candidate is trained whole.")
        .def("make_specific_config(self, config)",
             [](py::object, py::object config) {
                 TK_ASSERT(tk::contains(config, "target"));
                 py::dict specific;
                 specific["multiple"] = 2;
                 specific["capacity"] = mod.attr("NetworkCapacity").attr("HIGH").attr("value");
                 specific["compression_rate_threshold"] = 0.01;
                 return specific;
             },
             "The defaults of every pruning search: channel multiple, capacity and the smallest size gain.")
        .def("estimate_execution(self)", &estimate_execution,
             "An estimate of the search's run time from its number of steps.")
        .def("_estimate_candidate(self, search_space)", [](py::object, py::object) { return py::none(); },
             "The first candidate of the search, which the estimate times its trainings on; None: the plan's model.")
        .def("_network_keys(self, search_space)", [](py::object, py::object) { return py::none(); },
             "([a key per search value, the same for values that give one network, None for unknown], the key of "
             "the model the search starts from), or None when the plan cannot tell before building them.")
        .def("_runs_faster(self, candidate, best)", &runs_faster,
             "Whether `candidate` runs measurably faster than `best` in the plan's latency runtime (timed now).")
        .def("_decide_faster(self, candidate, best, search_value)", &decide_faster,
             "`_runs_faster`, timed once per step: a resumed or repeated run reads the first run's decision.")
        .def("is_empty_run(self)",
             [](py::object self) {
                 return py::len(self.attr("layer_getter").attr("get_from_model")(self.attr("model"))) == 0;
             })
        .def("_plan_step(self, kestrix, step, search_space_step)",
             [](py::object, py::object, py::object, py::object) -> py::object {
                 tk::raise(tk::NotImplementedError());
             })
        .def("_run(self, prepare_rval)", &bisect)
        .finish();
}

// ---------------------------------------------------------------- uniform plan
// Per entry of the layer getter, the ratio that leaves the channel count on the vector-width grid
// (multiples of `multiple`, powers of two below it) closest to what `ratio` leaves; None for an
// entry that keeps all its channels. An entry whose count is unknown is pruned at `ratio` itself.
py::list grid_ratios_of(py::object self, py::object entries, py::object ratio) {
    py::list ratios;
    py::object multiple = self.attr("multiple");
    for (py::handle entry : entries) {
        py::object count = py::getattr(entry, "out_channels", py::none());
        if (count.is_none()) count = py::getattr(entry, "out_dimensions", py::none());
        if (count.is_none()) {
            ratios.append(ratio);
            continue;
        }
        py::object kept = mod.attr("kept_channels")(count, ratio, multiple);
        if (!tk::less(kept, count)) {
            ratios.append(py::none());
            continue;
        }
        ratios.append(py::float_(py::cast<double>(tk::builtin("float")(count - kept)) /
                                 py::cast<double>(tk::builtin("float")(count))));
    }
    return ratios;
}

py::list grid_ratios(py::object self, py::object model, py::object ratio) {
    return grid_ratios_of(self, self.attr("layer_getter").attr("get_from_model")(model), ratio);
}

// Values whose grid ratios are the same prune the same channel counts: one network.
py::object uniform_network_keys(py::object self, py::object search_space) {
    py::object entries = tk::builtin("list")(self.attr("layer_getter").attr("get_from_model")(self.attr("model")));
    py::list keys, start;
    for (py::handle x : search_space) keys.append(tk::repr(grid_ratios_of(self, entries, py::reinterpret_borrow<py::object>(x))));
    for (size_t k = 0; k < py::len(entries); ++k) start.append(py::none());
    return py::make_tuple(keys, tk::repr(start));
}

// The search's first candidate, at the middle of its values, as its first step builds it; None when
// it cannot be built (the step then says why).
py::object uniform_estimate_candidate(py::object self, py::object search_space) {
    py::object x = search_space[py::int_((py::len(search_space) - 1) / 2)];
    try {
        return self.attr("_plan_step")(mod.attr("Kestrix")(self.attr("framework")), 0, x);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        mod.debug(tk::format("Estimate: the first candidate could not be built ({}); timing the model", tk::str(e.value())));
        return py::none();
    }
}

void define_bsp_uniform_plan(py::module_& m) {
    tk::ClassBuilder(m, "BspUniformPlan", {mod.attr("_PruneSearchPlan")})
        .doc("Bisection over one channel-pruning ratio applied to every selected layer.")
        .attr("search_value_name", py::str("ratio"))
        .def_property("name", [](py::object) { return py::str("bspu"); }, "The plan's name: 'bspu'.")
        .def("make_specific_config(self, config)",
             [](py::object self, py::object config) {
                 py::object specific = tk::super(self).attr("make_specific_config")(config);
                 specific["high_ratio"] = 0.8;
                 specific["low_ratio"] = 0.2;
                 specific["steps"] = 5;
                 specific["method"] = "l2_norm";
                 specific["layer_getter_pattern"] = "g_il";
                 // Channel counts on the vector width run in the CPU's blocked layouts; a search whose
                 // optimization times its candidates judges them by their speed where the model will run.
                 specific["multiple"] = mod.attr("vector_width_of")(config);
                 bool timed = tk::truth(config.attr("get")("time_candidates", false));
                 specific["latency_runtime"] = timed ? py::object(mod.attr("latency_runtime")(config)) : py::none();
                 return specific;
             },
             R"(The uniform search's defaults: the ratio range and steps, the pruning method, the layers,
the channel multiple of the vector width and, when 'time_candidates' is set, the runtime that times
the candidates.)")
        .def("_prepare_plan(self)",
             [](py::object self) {
                 py::object space = search_values(self.attr("low_ratio"), self.attr("high_ratio"), self.attr("steps"));
                 return py::make_tuple(space, make_trainer(self));
             })
        .def("_network_keys(self, search_space)", &uniform_network_keys,
             "The grid ratios of each search value (values with the same ones prune to one network), and those of "
             "the model the search starts from.")
        .def("_estimate_candidate(self, search_space)", &uniform_estimate_candidate,
             "The candidate at the middle of the search values, which the first step trains.")
        .def("_plan_step(self, kestrix, step, ratio)",
             [](py::object self, py::object kestrix, py::object step, py::object ratio) {
                 mod.debug(tk::format("Step {}, Globally pruning model at {} ratio", tk::builtin("int")(step),
                                      tk::fixed6(ratio)));
                 py::object pruner = mod.attr("ABRatioBasedPruner")(
                     kestrix, py::arg("a") = 0, py::arg("b") = 1, py::arg("low") = ratio,
                     py::arg("high") = self.attr("high_ratio"), py::arg("layer_getter") = self.attr("layer_getter"),
                     py::arg("method") = cfg(self, "method"));
                 py::object model = self.attr("model").attr("clone")();
                 py::object pruned = pruner.attr("lazy_prune")(model, self.attr("model_args"),
                                                               py::arg("ratios") = grid_ratios(self, model, ratio),
                                                               py::arg("verbose") = false);
                 pruned.attr("name") = "Pruned Model";
                 return pruned;
             })
        .finish();
}

// ---------------------------------------------------------------- growth plan
py::object pre_decompose(py::object self, py::object model, py::object blocked_depth, py::object full_trainer,
                         py::object epochs) {
    py::object alpha = self.attr("size_alpha");
    mod.debug(tk::format("Pre decomposing model for BSG at size alpha={}", tk::fixed6(alpha)));
    py::object depth_groups = self.attr("layer_getter").attr("get_from_model")(model);
    py::object blocked = blocked_depth.is_none() ? py::object(py::set()) : blocked_depth;
    py::list layers;
    long index = 0;
    for (py::handle group : depth_groups) {
        py::int_ depth(index++);
        if (tk::contains(blocked, depth)) continue;
        for (py::handle layer : group) {
            layer.attr("meta")[py::str("inheritance")] = depth;
            layers.append(layer);
        }
    }
    py::object estimator = mod.attr("AlphaSizeRank")(alpha);
    py::object decomposer = mod.attr("Decomposer")(
        mod.attr("Kestrix")(self.attr("framework")), py::arg("a") = 0, py::arg("b") = 1,
        py::arg("tucker_rank_estimator") = estimator, py::arg("linear_rank_estimator") = estimator,
        py::arg("mixing") = py::none(), py::arg("layer_getter") = mod.attr("FixedGetter")(layers));
    // Factors start from generators seeded by the run seed and the layer: a resumed search meets
    // the same pre-decomposed model, so its cached steps still match.
    model = decomposer.attr("decompose")(model);
    py::object deflation = self.attr("teacher_deflation");
    py::object target = deflation.is_none()
                            ? py::object(py::int_(0))
                            : py::object(py::object(self.attr("reference_model").attr("profiler").attr("status_get")(
                                                             "eval_metric")) -
                                                         deflation);
    if (full_trainer.is_none() || !tk::greater(target, py::int_(0))) return model;
    py::object device = self.attr("device");
    py::object metric = model.attr("profiler").attr("compute_status")("eval_metric", py::arg("device") = device);
    if (tk::less(metric, target)) {
        mod.debug(tk::format("Decomposed model has an eval metric ({}) below target ({}), will trigger fine-tuning",
                             tk::fixed6(metric), tk::fixed6(target)));
        py::object trainer = full_trainer.attr("clone")();
        model = trainer.attr("train")(model, py::arg("epochs") = epochs, py::arg("validation") = false);
        metric = model.attr("profiler").attr("compute_status")("eval_metric", py::arg("device") = device,
                                                               py::arg("recompute") = true);
        mod.debug(tk::format("Post fine-tuning eval metric is now ({})", tk::fixed6(metric)));
    } else {
        mod.debug(tk::format("Decomposed model has an eval metric ({}) above target ({}), will not fine-tune",
                             tk::fixed6(metric), tk::fixed6(target)));
    }
    return model;
}

struct Ratios {
    py::list ratios, layer_groups;
    py::object operations;
};

Ratios get_ratios(py::object pruner, py::object layer_getter, py::object model) {
    py::object generator = pruner.attr("build_generator")();
    py::object by_depth = layer_getter.attr("get_from_model")(model);
    Ratios r;
    r.operations = generator.attr("generate_operations")(by_depth);
    r.ratios = tk::copy_list(pruner.attr("get_ratios")(r.operations));
    for (py::handle depth : by_depth)
        for (py::handle block : depth) r.layer_groups.append(block);
    TK_ASSERT(py::len(r.ratios) == py::len(r.layer_groups));
    return r;
}

py::object tensor_slicing(py::object kestrix, py::object model, const Ratios& r) {
    py::list temperatures;
    py::object one = py::float_(1.0);
    for (py::handle ratio : r.ratios) {
        if (py::isinstance<py::list>(ratio) || py::isinstance<py::tuple>(ratio))
            temperatures.append(py::make_tuple(one - py::object(ratio[py::int_(0)]), one - py::object(ratio[py::int_(1)])));
        else
            temperatures.append(py::make_tuple(one - py::reinterpret_borrow<py::object>(ratio),
                                               one - py::reinterpret_borrow<py::object>(ratio)));
    }
    py::object cooker = mod.attr("RankCooking")(kestrix, py::none());
    return cooker.attr("lazy_cook")(model, temperatures, r.layer_groups, py::arg("verbose") = true);
}

py::object pruning_backend(py::object self, py::object pruner, py::object model, const Ratios& r) {
    py::object methods = pruner.attr("get_methods_names")(r.operations);
    py::list layers, ratios, flat_methods;
    for (size_t k = 0; k < py::len(r.layer_groups); ++k) {
        py::object block = r.layer_groups[k];
        py::object ratio = r.ratios[k];
        py::object method = methods[py::int_(k)];
        layers.append(block[py::int_(0)]);
        ratios.append(ratio);
        flat_methods.append(method);
        // A Tucker block's core also carries the rank the first layer sets.
        if (py::len(block) == 3) {
            layers.append(block[py::int_(1)]);
            ratios.append(ratio);
            flat_methods.append(method);
        }
    }
    py::object pruned = pruner.attr("lazy_prune")(model, self.attr("model_args"), py::arg("ratios") = ratios,
                                                  py::arg("methods") = flat_methods,
                                                  py::arg("gatherum") = mod.attr("FixedGetter")(layers),
                                                  py::arg("retune") = py::none());
    pruned.attr("name") = "Pruned Model";
    return pruned;
}

py::object bsg_step(py::object self, py::object kestrix, py::object step, py::object growth) {
    mod.debug(tk::format("Step {}, BSG at {} growth", tk::builtin("int")(step), tk::fixed6(growth)));
    py::object low = py::object(self.attr("low_ratio")) * growth;
    py::object high = py::object(self.attr("high_ratio")) * growth;
    py::object layer_getter = mod.attr("_BSGGetter")(py::make_tuple("tucker", "svd"));
    py::object pruner = mod.attr("RatioBasedChannelPruner")(
        kestrix, low, high, py::arg("low_to_high_fn") = self.attr("ratios_function"),
        py::arg("low_bound") = self.attr("min_ratio"), py::arg("high_bound") = self.attr("max_ratio"),
        py::arg("method") = self.attr("method"), py::arg("multiple_of") = self.attr("multiple"),
        py::arg("layer_getter") = layer_getter);
    py::object model = self.attr("model").attr("clone")();
    Ratios r = get_ratios(pruner, layer_getter, model);
    py::object min_ratio = self.attr("min_ratio");
    std::vector<bool> at_min;
    size_t count_at_min = 0;
    for (py::handle ratio : r.ratios) {
        at_min.push_back(tk::less_equal(ratio, min_ratio));
        count_at_min += at_min.back();
    }
    if (!tk::truth(self.attr("prune_below_min")) && count_at_min > 0) {
        if (count_at_min == at_min.size()) {
            mod.debug("All ratios are at minimum, rejecting model");
            tk::raise(mod.attr("ModelRejectionError"));
        }
        mod.debug("Some ratios are at minimum. Re-fetching a decomposed model excluding those.");
        py::set blocked;
        for (size_t k = 0; k < at_min.size(); ++k)
            if (at_min[k]) blocked.add(r.layer_groups[k].attr("meta")[py::str("inheritance")]);
        model = self.attr("_pre_decompose_model")(
            self.attr("_untouched_given_model").attr("clone")(), py::arg("blocked_depth") = blocked,
            py::arg("full_trainer") = make_trainer(self), py::arg("epochs") = self.attr("teacher_deflation_epochs"));
        pruner.attr("low") = min_ratio;
        r = get_ratios(pruner, layer_getter, model);
        mod.debug(tk::format("True new ratios considering exclusion {}", r.ratios));
    }
    if (tk::equal(self.attr("backend"), "tensor_slicing")) return tensor_slicing(kestrix, model, r);
    return pruning_backend(self, pruner, model, r);
}

void define_bsg_plan(py::module_& m) {
    tk::ClassBuilder(m, "BsgPlan", {mod.attr("_PruneSearchPlan")})
        .doc("Growth search: decomposes the model once, then bisects over a growth factor that scales "
          "per-depth pruning ratios of the decomposed ranks.")
        .def("__init__(self, *args, **kwargs)",
             [](py::object self, py::args args, py::kwargs kwargs) {
                 tk::super(self).attr("__init__")(*args, **kwargs);
                 self.attr("backend") = cfg(self, "backend");
                 if (!tk::equal(self.attr("method"), "slice") && tk::equal(self.attr("backend"), "tensor_slicing")) {
                     mod.debug("Cannot use tensor_slicing backend for another method than slicing, choosing pruning "
                               "backend");
                     self.attr("backend") = py::str("pruning");
                 }
                 py::object backend = self.attr("backend");
                 TK_ASSERT(tk::equal(backend, "pruning") || tk::equal(backend, "tensor_slicing"));
                 self.attr("max_ratio") = cfg(self, "max_ratio");
                 self.attr("min_ratio") = cfg(self, "min_ratio");
                 self.attr("prune_below_min") = cfg(self, "prune_below_min");
                 self.attr("growth") = cfg(self, "growth");
                 TK_ASSERT(tk::greater(self.attr("growth"), py::int_(0)));
                 self.attr("ratios_function") = mod.attr("LayersToRatioFunction").attr("factory")(
                     cfg(self, "function"), py::arg("lower_bound") = self.attr("min_ratio"),
                     py::arg("upper_bound") = self.attr("max_ratio"));
                 self.attr("teacher_deflation") = cfg(self, "teacher_deflation");
                 self.attr("teacher_deflation_epochs") = cfg(self, "teacher_deflation_epochs");
                 self.attr("size_alpha") = cfg(self, "size_alpha");
                 py::object model = self.attr("model");
                 self.attr("_untouched_given_model") =
                     tk::truth(self.attr("prune_below_min")) ? model : py::object(model.attr("clone")());
             },
             R"(A growth search with SearchBasedPlan's arguments. Slicing runs on the tensor-slicing backend;
another method falls back to the pruning backend.)")
        .attr("search_value_name", py::str("growth"))
        .def_property("name", [](py::object) { return py::str("bsg"); }, "The plan's name: 'bsg'.")
        .def("make_specific_config(self, config)",
             [](py::object self, py::object config) {
                 py::object specific = tk::super(self).attr("make_specific_config")(config);
                 specific["steps"] = 5;
                 specific["high_ratio"] = 0.8;
                 specific["max_ratio"] = 0.98;
                 specific["low_ratio"] = 0.2;
                 specific["min_ratio"] = 0.05;
                 specific["prune_below_min"] = true;
                 specific["growth"] = 2;
                 specific["function"] = "linear";
                 specific["method"] = "slice";
                 specific["backend"] = "tensor_slicing";
                 specific["layer_getter_pattern"] = "g_il_sp_dfo";
                 specific["teacher_deflation"] = 2;
                 specific["teacher_deflation_epochs"] = 20;
                 specific["size_alpha"] = 1;
                 return specific;
             },
             R"(The growth search's defaults: ratio bounds, growth, the ratio function, the backend, the
layers and the teacher deflation of the pre-decomposition.)")
        .def("_prepare_plan(self)",
             [](py::object self) {
                 py::object space = search_values(py::int_(0), self.attr("growth"), self.attr("steps"));
                 return py::make_tuple(space, make_trainer(self));
             })
        .def("_run(self, prepare_rval)",
             [](py::object self, py::object prepare_rval) {
                 std::vector<py::object> parts = tk::unpack(prepare_rval, 2);
                 // A second run searches the model the first one decomposed, instead of decomposing
                 // the decomposed model again.
                 if (!tk::truth(py::getattr(self, "_pre_decomposed", py::bool_(false)))) {
                     // The pre-decomposition changes the model it is given in place.
                     self.attr("model") = self.attr("_pre_decompose_model")(
                         self.attr("model").attr("owned")(), py::arg("full_trainer") = parts[1],
                         py::arg("epochs") = self.attr("teacher_deflation_epochs"));
                     self.attr("_pre_decomposed") = true;
                 }
                 return tk::super(self).attr("_run")(prepare_rval);
             })
        .def("_plan_step(self, kestrix, step, growth)", &bsg_step)
        .def("_pre_decompose_model(self, model, blocked_depth=None, full_trainer=None, epochs=50)", &pre_decompose)
        .finish();
}

void define_bsg_getter(py::module_& m) {
    tk::ClassBuilder(m, "_BSGGetter", {mod.attr("PrimitiveGetter")})
        .doc("The decomposed blocks grouped by the depth index of the layer each replaced.")
        .def("get_from_model(self, model)",
             [](py::object self, py::object model) {
                 py::list blocks = tk::copy_list(tk::super(self).attr("get_from_model")(model));
                 TK_ASSERT(py::len(blocks) > 0, "BSGGetter found 0 layers, was the model pre-processed correctly?");
                 long max_i = -1;
                 std::vector<long> depths;
                 for (py::handle block : blocks) {
                     depths.push_back(py::cast<long>(block.attr("meta")[py::str("inheritance")]));
                     max_i = std::max(max_i, depths.back());
                 }
                 py::list by_depth;
                 for (long d = 0; d <= max_i; ++d) by_depth.append(py::list());
                 for (size_t k = 0; k < depths.size(); ++k)
                     py::list(by_depth[depths[k]]).append(blocks[k]);
                 return by_depth;
             },
             "The decomposed blocks of `model`, one list per depth index.")
        .finish();
}

}  // namespace

PYBIND11_MODULE(prune_search_plan, m) {
    m.doc() = "Pruning search plans: uniform ratio bisection and growth bisection.";
    m.attr("np") = tk::import("numpy");
    tk::init_logger(m);
    define_rejection(m);
    define_prune_search_plan(m);
    define_bsp_uniform_plan(m);
    define_bsg_plan(m);
    define_bsg_getter(m);
}
