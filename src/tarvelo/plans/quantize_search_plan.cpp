// Quantization search: bisection over the pivots that split the layer view into unquantized, a-bin
// and b-bin quantized layers.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tarvelo/plans/plan_helpers.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.gatherum", {"LayersGetter"}},
    {"tarvelo.core.kestrix.kestrix", {"Kestrix"}},
    {"tarvelo.core.tools", {"floor"}},
    {"tarvelo.core.transmutation.precision", {"ABQuantizer"}},
    {"tarvelo.plans.decompose_search_plan", {"BsdCheckpoint"}},
    {"tarvelo.plans.plan", {"SearchBasedPlan"}},
    {"tarvelo.training.training", {"TrainerFactory"}},
};

namespace {

// Module name used to create `mod`; the names read through mod.attr (Kestrix, ABQuantizer,
// LayersGetter, TrainerFactory and the rest) are the ones IMPORTS lists, and `mod` also carries
// this file's debug and userinfo logging.
const char* MODULE = "tarvelo.plans.quantize_search_plan";
const tk::Module mod(MODULE);

using plans::cfg;

// The only values init accepts for 'ab_pattern'. The empty pattern quantizes once at the starting
// pivots, one letter moves that pivot alone, two letters run two searches in that order, and 'a=b'
// moves both pivots as one.
const char* PATTERNS[] = {"", "a", "b", "ab", "ba", "a=b"};

// Goes through Python's int() first, so any value int() accepts becomes a C++ long; a value int()
// refuses raises there.
long as_long(py::handle v) { return py::cast<long>(tk::builtin("int")(v)); }
// A new dict with the same keys and values, so later writes to the search's working pivots leave
// the saved best pivots unchanged.
py::object copy_dict(py::handle d) { return tk::builtin("dict")(d); }
// Pivots and counts in log lines, as whole numbers.
std::string decimal(py::handle v) { return tk::str(tk::builtin("int")(v)); }

// A view too small for the bounds leaves nothing to search; say so instead of failing deep inside.
[[noreturn]] void empty_space(py::handle a, py::handle b) {
    tk::raise(tk::ValueError(),
              "Cannot create a search space with A >= B (A=" + decimal(a) + ", B=" + decimal(b) +
                  "): the layer view is too small for the configured 'A' and 'B' bounds");
}

// Runs the base constructor before any cfg() read, then copies the search settings onto attributes
// that prepare, estimate and run read later.
void init(py::object self, py::args args, py::kwargs kwargs) {
    tk::super(self).attr("__init__")(*args, **kwargs);
    self.attr("A") = cfg(self, "A");
    self.attr("B") = cfg(self, "B");
    self.attr("first_step_bias") = cfg(self, "first_step_bias");
    self.attr("a_bin_quant") = cfg(self, "a_bin_quant");
    self.attr("b_bin_quant") = cfg(self, "b_bin_quant");
    self.attr("device") = cfg(self, "device");
    plans::take_evaluation(self);
    py::object pattern = cfg(self, "ab_pattern");
    self.attr("ab_pattern") = pattern;
    py::list all;
    for (const char* p : PATTERNS) all.append(py::str(p));
    // Checking the pattern here lets run, estimate and the probe counters branch on it without
    // handling other strings; the error lists every accepted value.
    if (!tk::contains(all, pattern))
        tk::raise(tk::ValueError(),
                  tk::format("Only {} are accepted values for 'ab_pattern'", py::tuple(all)));
    // One layer getter, built from the configured pattern and the training split's forward pass,
    // is handed to every ABQuantizer this plan makes, so preparation, estimation and each
    // candidate use the same layer order.
    self.attr("layer_getter") = mod.attr("LayersGetter").attr("factory")(cfg(self, "layer_getter_pattern"),
                                                                      plans::train_split_forward_pass(self));
    // run keeps this object as start_best and compares the search result against it by identity to
    // tell whether anything met the target.
    self.attr("best") = self.attr("model");
}

py::object make_specific_config(py::object, py::object config) {
    plans::require_target(config, "bsq");
    py::dict d;
    d["ab_pattern"] = "ba";
    d["A"] = 0;
    d["B"] = 1;
    d["first_step_bias"] = true;
    d["layer_getter_pattern"] = "g_il_dfo";
    d["a_bin_quant"] = "lsq_8";
    d["b_bin_quant"] = "lsq_2";
    return d;
}

// Builds the quantizer from the configured A and B bounds without absolute_ab, which the candidate
// quantizers set to true. estimate and run unpack the preparation's result as three parts, reading
// the starting pivots {'a','b'} from the second and the trainer from the third.
py::object prepare(py::object self) {
    py::object kestrix = mod.attr("Kestrix")(self.attr("framework"));
    py::object quantizer = mod.attr("ABQuantizer")(
        kestrix, py::arg("a") = self.attr("A"), py::arg("b") = self.attr("B"),
        py::arg("a_bin_q_params") = self.attr("a_bin_quant"), py::arg("b_bin_q_params") = self.attr("b_bin_quant"),
        py::arg("layer_getter") = self.attr("layer_getter"));
    return plans::pivot_search_preparation(self, quantizer, mod.attr("TrainerFactory"));
}

// Every way one search over the positions lo..hi-1 can go (plans::bisection_leaves), in positions of the
// view: a leaf's value is the position found, or -1 when none passed.
plans::Leaves search_leaves(long lo, long hi, bool biased) {
    plans::Leaves leaves;
    if (hi <= lo) return leaves;
    // Searches relative positions 0..hi-lo-1 with none found (-1) and no probes made; the chooser
    // takes the lowest position on the first probe when biased, the midpoint otherwise. Example:
    // lo=2, hi=6 gives range 0..3, and the first unbiased probe is (0+3)/2=1, view position 3.
    plans::bisection_leaves(0, hi - lo - 1, -1, 0,
                            [biased](long i, long j, long probes) { return biased && probes == 0 ? i : (i + j) / 2; },
                            leaves);
    // Only found leaves move to view positions; -1 keeps meaning none passed.
    for (auto& leaf : leaves)
        if (leaf.found >= 0) leaf.found += lo;
    return leaves;
}

// The searches of `pattern` from the starting pivots: (the usual count of candidates, the most).
std::pair<double, long> search_steps(const std::string& pattern, long a, long b, bool biased) {
    // The empty pattern trains exactly one candidate, the one-shot quantization, so the usual
    // count and the most are both 1.
    if (pattern.empty()) return {1.0, 1};
    plans::Leaves first = search_leaves(a, b, biased);
    // b <= a: no search can run, so nothing is counted.
    if (first.empty()) return {0.0, 0};
    double sum = 0;
    long most = 0;
    for (const auto& leaf : first) {
        long probes = leaf.probes;
        // "ab" searches b from the a it found; "ba" searches a over the whole space when no b passed.
        plans::Leaves second;
        if (pattern == "ab" && leaf.found >= 0) second = search_leaves(leaf.found, b, false);
        if (pattern == "ba" && leaf.found < 0) second = search_leaves(a, b, false);
        double more = plans::mean_probes(second);
        long longest = 0;
        for (const auto& l : second) longest = std::max(longest, l.probes);
        // Each way weighs its own probes plus the expected probes of the second search it leads to
        // by its chance; `most` adds the way's probes to the longest second search, so it is the
        // worst-case run length.
        sum += leaf.chance * (static_cast<double>(probes) + more);
        most = std::max(most, probes + longest);
    }
    return {sum, most};
}

// The probes a run makes from a probe of its search over `which` (the positions lo..hi-1) on, that probe
// included: the ways the bisection can go from its range [i, j] of relative positions (`found`: the one
// it found so far, -1 for none; `biased`: this probe is the search's biased first), then the pattern's
// second search wherever each way lets it run, as `search_steps` counts them.
double probes_from(const std::string& pattern, const std::string& which, long lo, long hi, long i, long j,
                   long found, bool biased) {
    // Unlike search_leaves, this starts mid-search: i..j is the range still open and `found` the
    // last relative position that passed, so the leaves are only the ways the rest of this search
    // can go.
    plans::Leaves leaves;
    plans::bisection_leaves(i, j, found, 0,
                            [biased](long i, long j, long probes) { return biased && probes == 0 ? i : (i + j) / 2; },
                            leaves);
    if (leaves.empty()) return 0;
    // Only the first search of 'ab' or 'ba' can lead to a second one; during the second search
    // itself, or for single-search patterns, only this search's own probes count.
    bool second_may_follow = (pattern == "ab" && which == "a") || (pattern == "ba" && which == "b");
    double sum = 0;
    for (const auto& leaf : leaves) {
        double probes = static_cast<double>(leaf.probes);
        // leaf.found is relative to lo, so the b search runs from the found a up to hi, as run's
        // second binary_search does with the pivots the first one returned.
        if (second_may_follow && pattern == "ab" && leaf.found >= 0)
            probes += plans::mean_probes(search_leaves(lo + leaf.found, hi, false));
        // 'ba' with no b found searches a over the whole lo..hi-1 again.
        if (second_may_follow && pattern == "ba" && leaf.found < 0)
            probes += plans::mean_probes(search_leaves(lo, hi, false));
        sum += leaf.chance * probes;
    }
    return sum;
}

// The pivots of the first candidate a run trains.
py::dict first_probe(const std::string& pattern, long a, long b, bool biased) {
    // Starts from the prepared pivots, which the empty pattern or an empty space (b <= a) leaves
    // as they are.
    py::dict ab;
    ab["a"] = a;
    ab["b"] = b;
    if (pattern.empty() || b <= a) return ab;
    // Same choice as binary_search's first probe: a itself when biased, else the middle. Example:
    // a=0, b=10 unbiased gives x = 0 + 9/2 = 4.
    long x = a + (biased ? 0 : (b - a - 1) / 2);
    if (pattern == "a=b") {
        ab["a"] = x;
        ab["b"] = x;
    } else {
        // Otherwise only the pivot named by the pattern's first letter moves: 'ba' and 'b' set b,
        // 'ab' and 'a' set a.
        ab[py::str(std::string(1, pattern[0]))] = x;
    }
    return ab;
}

// How many fine-tunings the retune policy makes while the candidate at `ab` is quantized: the policy is
// asked after each operation, nothing is trained.
py::object candidate_fine_tunings(py::object self, py::object trainer, py::object ab) {
    // count_fine_tunings hands the lambda a `counting` object, which it passes to the quantizer as
    // retune; estimate multiplies this one candidate's count over the whole search.
    py::object policy = plans::make_retune(self, trainer);
    long count = plans::count_fine_tunings(policy, [&](py::object counting) {
        py::object quantizer = mod.attr("ABQuantizer")(
            mod.attr("Kestrix")(self.attr("framework")), py::arg("a") = ab[py::str("a")], py::arg("b") = ab[py::str("b")],
            py::arg("a_bin_q_params") = self.attr("a_bin_quant"), py::arg("b_bin_q_params") = self.attr("b_bin_quant"),
            py::arg("absolute_ab") = true, py::arg("layer_getter") = self.attr("layer_getter"),
            py::arg("retune") = counting);
        quantizer.attr("quantize")(self.attr("model").attr("clone")());
    });
    return py::int_(count);
}

// The returned steps are the worst-case candidate count, while the time uses the expected count;
// the fine-tuning cost comes from the first candidate only.
py::object estimate(py::object self) {
    std::vector<py::object> parts = tk::unpack(self.attr("prepare_plan")(), 3);
    py::object pivots = parts[1], trainer = parts[2];
    plans::TrainingTimes times = plans::training_times(self, trainer, self.attr("model"));
    std::string pattern = tk::str(self.attr("ab_pattern"));
    long a = as_long(pivots[py::str("a")]), b = as_long(pivots[py::str("b")]);
    // The same empty-space error binary_search would raise at run time, raised here before any
    // counting.
    if (!pattern.empty() && b <= a) empty_space(pivots[py::str("a")], pivots[py::str("b")]);
    bool biased = tk::truth(self.attr("first_step_bias"));
    // The candidates every search trains (no size test drops one), over its ways, each probe as likely
    // to pass as to fail; a second search only where the first one's outcome lets it run.
    auto steps = search_steps(pattern, a, b, biased);
    double per_candidate = 0;
    // A negative tune_epochs skips counting fine-tunings, leaving per_candidate at 0.
    if (times.tune_epochs >= 0)
        per_candidate = plans::TrainingTimes::as_double(
            self.attr("_candidate_fine_tunings")(trainer, first_probe(pattern, a, b, biased)));
    // Total fine-tunings: the per-candidate count times the trained-candidate figure
    // TrainingTimes::trained derives from the expected step count.
    double tunings = per_candidate * plans::TrainingTimes::trained(steps.first);
    times.log(mod, py::str("BSQ"), steps.first);
    // The logged total is rounded by adding 0.5 before truncation, so 7.6 logs as 8.
    if (times.tune_epochs >= 0)
        mod.debug(tk::format("BSQ estimation adding fine tuning: {} fine tuning epochs, {} fine-tunings ({} per "
                             "candidate)",
                             static_cast<long>(times.tune_epochs), static_cast<long>(tunings + 0.5),
                             static_cast<long>(per_candidate)));
    // estimated_course is derived from the expected, not the worst-case, step count.
    self.attr("estimated_course") = plans::course(times, steps.first);
    return py::make_tuple(std::max(1L, steps.second), times.search(steps.first, tunings));
}

// Evaluates one candidate at pivots `ab`, given as absolute positions. It is first built without
// fine-tuning to get its network signature, and only a network not judged before goes through
// checkpoint_step and profiling.
py::object quantize_and_compare(py::object self, py::object ab, py::object retune, py::object full_trainer) {
    py::object plan = self;
    // The closure captures the plan, pivots and policy so checkpoint_step can rebuild this same
    // candidate later; with a true argument it gives the quantizer `retune`, otherwise no retune
    // policy.
    py::object quantize = tk::function("_quantize(finetuning)", [plan, ab, retune](py::object finetuning) {
        py::object kestrix = mod.attr("Kestrix")(plan.attr("framework"));
        py::object quantizer = mod.attr("ABQuantizer")(
            kestrix, py::arg("a") = ab[py::str("a")], py::arg("b") = ab[py::str("b")],
            py::arg("a_bin_q_params") = plan.attr("a_bin_quant"), py::arg("b_bin_q_params") = plan.attr("b_bin_quant"),
            py::arg("absolute_ab") = true, py::arg("layer_getter") = plan.attr("layer_getter"),
            py::arg("retune") = tk::truth(finetuning) ? retune : py::none());
        py::object candidate = quantizer.attr("quantize")(plan.attr("model").attr("clone")(), py::arg("verbose") = true);
        candidate.attr("name") = "Quantized Model";
        return candidate;
    });
    py::object candidate = quantize(false);
    // Layers the rules keep at full precision (tied, refused) can make pivot pairs give one network:
    // one judged already is not trained again, and the network the search started from is no candidate.
    std::string at = tk::format("a={}, b={}", decimal(ab[py::str("a")]), decimal(ab[py::str("b")]));
    // The untuned candidate's signature is the key for both the repeat lookup and remember_network
    // below, so a later step that yields the same network finds this step's verdict.
    py::object signature = self.attr("network_signature")(candidate);
    py::object repeat = self.attr("repeated_network")(signature);
    if (!repeat.is_none()) {
        // repeated_network's result is read as a tuple: [0] the kind ('start' for the starting
        // network), [1] the earlier metric, [2] the message logged here.
        mod.userinfo(tk::format("Candidate at {}: {}", at, repeat[py::int_(2)]));
        // The starting network returns no metric and the untrained candidate; binary_search moves
        // left on a missing metric without taking the candidate as best.
        if (tk::equal(repeat[py::int_(0)], py::str("start"))) return py::make_tuple(py::none(), candidate);
        // An already judged network returns its earlier metric and no candidate, which
        // binary_search uses only to pick a direction.
        return py::make_tuple(repeat[py::int_(1)], py::none());
    }
    // The rebuild function is passed only when a retune policy exists; without one checkpoint_step
    // gets None.
    candidate = self.attr("checkpoint_step")(candidate, ab, py::arg("full_trainer") = full_trainer,
                                             py::arg("remake_model_finetuning_fn") =
                                                 retune.is_none() ? py::object(py::none()) : py::object(quantize));
    // Profiles the candidate against the reference model on the configured device; the eval_metric
    // it records is what gets compared with the target.
    candidate.attr("profiler").attr("compare")(self.attr("reference_model").attr("profiler"),
                                               py::arg("device") = cfg(self, "device"), py::arg("recompute") = false,
                                               py::arg("print_mode") = "debug",
                                               py::arg("batch_size") = self.attr("profiler_batch_size"));
    py::object metric = candidate.attr("profiler").attr("status_get")("eval_metric");
    py::object target = self.attr("target");
    // Remembered only when both metric and target exist, with whether metric >= target, so a later
    // step reaching this network is steered without retraining.
    if (!metric.is_none() && !target.is_none())
        self.attr("remember_network")(signature, py::str(at), metric, py::bool_(tk::greater_equal(metric, target)));
    return py::make_tuple(metric, candidate);
}

// Bisects relative positions 0..width-1 of [lo, hi) for the smallest one whose candidate meets the
// target: a pass narrows to the left (more quantized) side, a fail to the right.
py::object binary_search(py::object self, py::object lo, py::object hi, py::object a_or_b, py::object full_trainer,
                         py::object retune, py::object biased) {
    if (!tk::less(lo, hi)) empty_space(lo, hi);
    py::dict pivots;
    pivots["a"] = lo;
    pivots["b"] = hi;
    // The starting pivots, returned with the starting best when no step passes.
    py::object best_pivots = copy_dict(pivots);
    // Starts from the plan's current best, so a second search in run keeps the first search's
    // model unless it finds a passing candidate.
    py::object best = self.attr("best");
    long a0 = as_long(lo), width = as_long(hi) - a0;
    bool bias = tk::truth(biased);
    py::object log2 = tk::lookup("math", "log2");
    // Upper bound on probes, used only in the logs: floor(log2(width) + 1), plus one for the
    // biased first probe. Example: width 10 gives floor(4.32) = 4 steps, 5 when biased.
    long steps = py::cast<long>(tk::builtin("int")(tk::lookup("math", "floor")(log2(width) + py::int_(1)))) + (bias ? 1 : 0);
    long step = 0, i = 0, j = width - 1, found = -1;
    std::string which = tk::str(a_or_b), pattern = tk::str(self.attr("ab_pattern"));
    mod.debug(tk::format("Initialized BSQ space over <{}>, A={}, B={}, steps={}, biased={}", which, decimal(lo),
                         decimal(hi), steps, biased));
    py::object tracker = self.attr("second_best_tracker");
    py::object target = self.attr("target");
    // Ends when the open range i..j is empty; every step, judged ones included, removes n and one
    // side of it, so the loop ends for any width >= 1.
    while (i <= j) {
        ++step;
        // The biased first step probes position 0 (lo itself), every other step the midpoint.
        // Example: i=0, j=9 gives n=4, x=lo+4.
        long n = (bias && step == 1) ? i : (i + j) / 2;
        long x = a0 + n;
        // Only the pivot being searched moves; the other keeps its starting value in `pivots`.
        if (which == "a=b") {
            pivots["a"] = x;
            pivots["b"] = x;
        } else if (which == "a") {
            pivots["a"] = x;
        } else if (which == "b") {
            pivots["b"] = x;
        } else {
            tk::raise(tk::ValueError(), tk::format("Invalid 'a_or_b': {}", a_or_b));
        }
        mod.debug(tk::format("BSQ {}/{} over <{}>, a={}, b={}", step, steps, which, decimal(pivots["a"]),
                             decimal(pivots["b"])));
        // Reports the expected probes still to come after this one, a possible second search
        // included; `found` carries the last real pass so the expectation starts from the current
        // state.
        plans::note_probe(self, probes_from(pattern, which, a0, a0 + width, i, j, found, bias && step == 1) - 1);
        std::vector<py::object> out =
            tk::unpack(self.attr("_quantize_and_compare")(pivots, retune, full_trainer), 2);
        // The network the search started from (no gain) moves the search on towards more quantization,
        // as a network judged before that met the target does; neither changes the best.
        bool judged = out[0].is_none() || out[1].is_none();
        if (judged) {
            // A missing metric (the starting network) or an earlier passing verdict moves left
            // like a pass, an earlier failing one moves right like a fail; best, found and the
            // tracker stay as they are.
            if (out[0].is_none() || tk::greater_equal(out[0], target))
                j = n - 1;
            else
                i = n + 1;
            continue;
        }
        if (tk::greater_equal(out[0], target)) {
            best = out[1];
            best_pivots = copy_dict(pivots);
            // Kept as a relative position so probes_from can work out later expectations from it.
            found = n;
            j = n - 1;
            tracker.attr("set_solution")(out[1]);
        } else {
            i = n + 1;
            tracker.attr("update_2nd_best")(out[1]);
        }
    }
    return py::make_tuple(best, best_pivots);
}

// Runs the pattern's searches from the prepared pivots and hands the result, a found candidate or
// the starting model, to _final_train.
py::object run(py::object self, py::object prepare_rval) {
    std::vector<py::object> parts = tk::unpack(prepare_rval, 3);
    py::object pivots = parts[1], trainer = parts[2];
    TK_ASSERT(!self.attr("model").attr("profiler").is_none(), "Cannot run BSQ if model is not profiler enabled");
    py::object retune = plans::make_retune(self, trainer);
    std::string pattern = tk::str(self.attr("ab_pattern"));
    mod.debug(tk::format("Starting BSQ with pattern '{}'", self.attr("ab_pattern")));
    py::object start_best = self.attr("best");
    py::object model;
    py::object bias = self.attr("first_step_bias");
    if (pattern.empty()) {
        mod.debug(tk::format("BSQ hack: one-shot quantization with a={}, b={}", decimal(pivots[py::str("a")]),
                             decimal(pivots[py::str("b")])));
        // One probe, with no further probes expected after it.
        plans::note_probe(self, 0);
        std::vector<py::object> out = tk::unpack(self.attr("_quantize_and_compare")(pivots, retune, trainer), 2);
        // The one shot is judged like any search step: a miss keeps the starting model, and so does
        // the network it started from.
        if (out[0].is_none()) {
            model = start_best;
        } else if (tk::greater_equal(out[0], self.attr("target"))) {
            model = out[1];
            self.attr("second_best_tracker").attr("set_solution")(model);
        } else {
            model = start_best;
            self.attr("second_best_tracker").attr("update_2nd_best")(out[1]);
        }
    } else if (pattern == "ab" || pattern == "ba") {
        // p is the pivot searched first, q the second; the first search takes the configured bias,
        // the second runs unbiased.
        py::str p(pattern.substr(0, 1)), q(pattern.substr(1, 1));
        std::vector<py::object> out = tk::unpack(
            self.attr("binary_search")(pivots[py::str("a")], pivots[py::str("b")], p, trainer, retune, bias), 2);
        model = out[0];
        pivots = out[1];
        // Stored as best before the second search so binary_search starts from it; the identity
        // checks below still compare with start_best.
        self.attr("best") = model;
        // With 'ab', a failed a search returns start_best itself, and b is not searched.
        if (pattern[0] == 'a' && model.is(start_best)) {
            mod.debug("Search over `a` failed, `b` search cannot be done");
        } else if (pattern[0] == 'b' && !model.is(start_best)) {
            mod.debug("Search over `b` succeeded, `a` has nothing to search");
        } else {
            // Searches over the pivots the first search returned: for 'ab' a is the found
            // position, so b is bisected over [a, b); for 'ba' after a failed b search they are
            // the starting pivots.
            out = tk::unpack(self.attr("binary_search")(pivots[py::str("a")], pivots[py::str("b")], q, trainer, retune), 2);
            model = out[0];
            pivots = out[1];
        }
    } else {
        // Single-search patterns ('a', 'b', 'a=b') pass the pattern itself as the pivot to move.
        std::vector<py::object> out = tk::unpack(
            self.attr("binary_search")(pivots[py::str("a")], pivots[py::str("b")], self.attr("ab_pattern"), trainer,
                                       retune, bias),
            2);
        model = out[0];
        pivots = out[1];
    }
    // Identity, not equality: any candidate that passed is a different object from the starting
    // model.
    if (model.is(start_best)) {
        mod.debug(tk::format("QuantizeSearchPlan did not find a model satisfying target {}, returning as is",
                             self.attr("target")));
    } else {
        self.attr("best") = model;
        mod.debug(tk::format("QuantizeSearchPlan found a model with a={}, b={}", decimal(pivots[py::str("a")]),
                             decimal(pivots[py::str("b")])));
    }
    return self.attr("_final_train")(model, trainer);
}

void define_plan(py::module_& m) {
    // Registers the plan as a Python class derived from SearchBasedPlan with BsdCheckpoint as its
    // checkpoint class; run and estimate reach binary_search, _quantize_and_compare and
    // _candidate_fine_tunings through attributes of self.
    tk::ClassBuilder(m, "QuantizeSearchPlan", {mod.attr("SearchBasedPlan")})
        .doc(R"(Searches, by bisection over the quantization pivots, how much of the model two quantization presets can take while the metric meets the target.

The layers of the getter's order are split by two pivots a <= b: [0, a) stay at full precision,
[a, b) get the 'a_bin_quant' preset and [b, N) the 'b_bin_quant' one. 'ab_pattern' says which
pivot is searched first: with 'ba' (the default) b moves first, as far left as the target allows,
then, if b never met the target, a; 'a=b' moves both together; '' quantizes once at the
starting pivots.)")
        .attr("checkpoint_cls", mod.attr("BsdCheckpoint"))
        .def("__init__(self, *args, **kwargs)", &init,
             "A plan as `SearchBasedPlan` builds it; ValueError for an unknown 'ab_pattern'.")
        .def_property("name", [](py::object) { return py::str("bsq"); })
        .def("make_specific_config(self, config)", &make_specific_config,
             "The plan's defaults: pattern 'ba', pivots A=0 and B=1, 'lsq_8' then 'lsq_2'; ValueError without "
             "a 'target'.")
        .def("estimate_execution(self)", &estimate,
             "(steps, seconds): the most candidates the searches of the pattern train, and the time of their "
             "usual count, each candidate trained and fine-tuned, then the final trainings.")
        .def("_candidate_fine_tunings(self, trainer, ab)", &candidate_fine_tunings,
             "How many fine-tunings the retune policy makes while the candidate at pivots `ab` is quantized "
             "(nothing trained); 0 without a policy.")
        .def("_prepare_plan(self)", &prepare)
        .def("_run(self, prepare_rval)", &run)
        .def("binary_search(self, A, B, a_or_b, full_trainer, retune=None, biased=False)", &binary_search,
             R"(Bisect pivot `a_or_b` ('a', 'b' or 'a=b') over [A, B) for the position nearest A that meets the target.

Parameters
----------
biased : try A itself first.

Returns
-------
(best model, its pivots {'a', 'b'}); the starting best model when no position meets the target. ValueError when A >= B.)")
        .def("_quantize_and_compare(self, ab, retune, full_trainer)", &quantize_and_compare,
             R"(One candidate at the pivots `ab`: (its metric, the trained candidate); (None, the candidate) for
the network the search started from, not trained; (the earlier metric, None) when an earlier step of
the run judged its network.)")
        .finish();
}

}  // namespace

// The logger is set up before the class is defined on the module.
PYBIND11_MODULE(quantize_search_plan, m) {
    m.doc() = "Quantization search plan.";
    tk::init_logger(m);
    define_plan(m);
}
