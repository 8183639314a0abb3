// Decomposition search: bisection over the two pivots that split the ordered layer view into
// untouched, Tucker and CP bins. Candidates are built as dry runs first so that the size test and
// the step cache cost no factorization; only a trained candidate is decomposed for real.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tarvelo/core/tied.hpp"
#include "tarvelo/plans/plan_helpers.hpp"
#include "toolkit/words.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.gatherum", {"LayersGetter", "tied_groups"}},
    {"tarvelo.core.kestrix.kestrix", {"Kestrix", "LayerOperation"}},
    {"tarvelo.core.kestrix.primitives._primitives", {"partial_svd"}},
    {"tarvelo.core.speed", {"VectorGridRank", "vector_width_of"}},
    {"tarvelo.core.tools", {"floor"}},
    {"tarvelo.core.transmutation.fission", {"Decomposer", "RankEstimator"}},
    {"tarvelo.framework.model", {"native_path"}},
    {"tarvelo.plans.plan", {"NetworkCapacity", "PlanCheckpoint", "SearchBasedPlan"}},
    {"tarvelo.training.training", {"TrainerFactory", "is_internal"}},
};

namespace {

const char* MODULE = "tarvelo.plans.decompose_search_plan";
// Names this module imported at load; read through the module so that a patched name takes effect.
const tk::Module mod(MODULE);

using plans::cfg;

long as_long(py::handle v) { return py::cast<long>(tk::builtin("int")(v)); }

// ---------------------------------------------------------------- checkpoint
void define_bsd_checkpoint(py::module_& m) {
    tk::ClassBuilder(m, "BsdCheckpoint", {mod.attr("PlanCheckpoint")})
        .doc("Checkpoint that adds the model the search decomposes and the current search values of a and b "
             "to the checkpoint hash.")
        .def("_make_signature(self, model, ab)",
             [](py::object self, py::object model, py::object ab) {
                 py::object base = tk::super(self).attr("_make_signature")(model);
                 // `model` is the step's dry run, whose decomposed layers hold no weights of the model
                 // they come from: the step is trained from that model, so its content is named too.
                 py::object source = self.attr("plan").attr("model").attr("checkpoint_hash")();
                 py::object tail = py::str("__a={a}_b={b}").attr("format_map")(ab);
                 return py::str(tk::str(base) + "__from_" + tk::str(source) + tk::str(tail));
             })
        .finish();
}

// ---------------------------------------------------------------- plan
// Runs inside the plan's __init__ member: super() is the plan class.
py::object init(py::object self, py::args args, py::kwargs kwargs) {
    tk::super(self).attr("__init__")(*args, **kwargs);
    self.attr("tucker_cp_ratio") = cfg(self, "tucker_cp_ratio");
    self.attr("protected_layers_ratio") = cfg(self, "protected_layers_ratio");
    self.attr("device") = cfg(self, "device");
    plans::take_evaluation(self);
    py::object pattern = cfg(self, "ab_pattern");
    self.attr("ab_pattern") = pattern;
    if (tk::truth(pattern) && !tk::contains(py::make_tuple("a", "b", "ab", "ba"), pattern))
        tk::raise(tk::ValueError(), "Only '', a', 'b', 'ab', 'ba' are accepted values for ab_pattern");
    self.attr("layer_getter") = mod.attr("LayersGetter").attr("factory")(cfg(self, "layer_getter_pattern"),
                                                                      plans::train_split_forward_pass(self));
    self.attr("best") = self.attr("model");
    self.attr("capacity") = cfg(self, "capacity");
    self.attr("_skip_last_b_hack") = false;
    self.attr("compression_rate_threshold") = cfg(self, "compression_rate_threshold");
    return py::none();
}

py::object make_specific_config(py::object, py::object config) {
    plans::require_target(config, "bsd");
    py::dict d;
    d["ab_pattern"] = "b";
    d["layer_getter_pattern"] = "g_il";
    d["linear_rank_estimator"] = py::make_tuple(0.8, 0.1);
    d["tucker_cp_ratio"] = 1;
    d["protected_layers_ratio"] = 0.1;
    d["cp_rank_estimator"] = 32;
    d["tucker_rank_estimator"] = "max_evbmf";
    // None: ranks on the vector-width grid (see estimator_kwargs).
    d["rank_multiple"] = py::none();
    d["capacity"] = mod.attr("NetworkCapacity").attr("HIGH").attr("value");
    d["compression_rate_threshold"] = 0.05;
    return d;
}

// The rank settings of the plan's decomposers. A caller's "rank_multiple" is used as it is; unset
// (None), every estimator's ranks move to the vector-width grid: ranks of 14 or 20 are padded by the
// CPU (and cost reorders), ranks of 4 or 8 fill part of a register and stay small.
py::dict estimator_kwargs(py::object plan) {
    py::dict kw;
    py::object multiple = cfg(plan, "rank_multiple");
    py::object tucker = cfg(plan, "tucker_rank_estimator"), cp = cfg(plan, "cp_rank_estimator"),
               linear = cfg(plan, "linear_rank_estimator");
    // The decomposer takes the (low, high) pair as a tuple; a YAML file writes it as a list.
    if (PyList_Check(linear.ptr())) linear = py::tuple(linear);
    if (multiple.is_none()) {
        py::object width = mod.attr("vector_width_of")(plan.attr("config"));
        py::object factory = mod.attr("RankEstimator").attr("factory");
        // The decomposer mixes the CP and linear ranks ("min", its default) and not the Tucker ones.
        auto grid = [&](py::object spec, bool mixed) {
            py::object inner = mixed ? factory(spec, py::arg("mixing") = "min") : factory(spec);
            return mod.attr("VectorGridRank")(inner, width);
        };
        tucker = grid(tucker, false);
        cp = grid(cp, true);
        if (PyTuple_Check(linear.ptr()))
            linear = py::make_tuple(grid(linear[py::int_(0)], true), grid(linear[py::int_(1)], true));
        else if (!linear.is_none())
            linear = grid(linear, true);
        multiple = py::int_(1);
        // With equal ranks (the grid estimator's for pointwise layers) a pointwise layer's block
        // leaves out its pointwise core: two layers instead of three.
        kw["remove_pointwise"] = true;
    }
    kw["tucker_rank_estimator"] = tucker;
    kw["cp_rank_estimator"] = cp;
    kw["linear_rank_estimator"] = linear;
    kw["rank_multiple"] = multiple;
    return kw;
}

py::object prepare(py::object self) {
    py::object kestrix = mod.attr("Kestrix")(self.attr("framework"));
    py::object decomposer = mod.attr("Decomposer")(
        kestrix, py::arg("layer_getter") = self.attr("layer_getter"), py::arg("a") = self.attr("protected_layers_ratio"),
        py::arg("b") = self.attr("tucker_cp_ratio"), **estimator_kwargs(self));
    return plans::pivot_search_preparation(self, decomposer, mod.attr("TrainerFactory"));
}

// ---------------------------------------------------------------- layers that share a weight
// Layers that hold a weight another layer holds too are left out of the decomposer's view: each one
// decomposed on its own would store that weight once more, and the model would grow.
const char* TIED_REASON = "a weight shared with another layer, which decomposing would store twice";

py::list kept_reasons(py::object, py::object model, py::object layers) {
    std::set<PyObject*> tied = tied::members(mod.attr("tied_groups")(model));
    py::list reasons;
    for (py::handle layer : layers)
        reasons.append(tied.count(layer.ptr()) ? py::object(py::str(TIED_REASON)) : py::object(py::none()));
    return reasons;
}

// "'mid' and 'mid2'; 'a', 'b' and 'c'": the groups of tied layers that reach into the plan's view.
std::string tied_in_view(py::object self, py::object model) {
    py::list groups = mod.attr("tied_groups")(model);
    if (py::len(groups) == 0) return "";
    std::set<PyObject*> view;
    for (py::handle entry : self.attr("layer_getter").attr("get_from_model")(model)) {
        if (PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr())) {
            for (py::handle member : entry) view.insert(member.ptr());
        } else {
            view.insert(entry.ptr());
        }
    }
    std::string text;
    for (py::handle group : groups) {
        bool reaches = false;
        std::vector<std::string> names;
        for (py::handle layer : group) {
            reaches = reaches || view.count(layer.ptr());
            names.push_back(tk::format("{!r}", mod.attr("native_path")(layer)));
        }
        if (!reaches) continue;
        text += (text.empty() ? "" : "; ") + tk::listed(names);
    }
    return text;
}

// ---------------------------------------------------------------- the most steps a search can take
// The bisection probes `ratio` of the way into [i, j] and keeps the side left of the probe (the probe
// met the target, or brought too little) or right of it.
long probe_at(long i, long j, double ratio) { return i + static_cast<long>((j - i) * ratio); }

// Where a bisection over [i, j] can end -> the most candidates it trains on the way there. A probe
// that meets the target becomes the search's value and the search goes left of it; one that fails
// sends it right; a search that meets the target nowhere ends on `start`.
using Ends = std::map<long, long>;

void search_ends(long i, long j, double ratio, long found, long trained, Ends& ends) {
    if (i > j) {
        auto at = ends.find(found);
        if (at == ends.end() || at->second < trained) ends[found] = trained;
        return;
    }
    long p = probe_at(i, j, ratio);
    search_ends(i, p - 1, ratio, p, trained + 1, ends);
    search_ends(p + 1, j, ratio, found, trained + 1, ends);
}

// The network capacity of the plan: HIGH, LOW or another value.
struct Capacity {
    bool high, low;
};

Capacity capacity_of(py::object self) {
    py::object capacity = self.attr("capacity");
    bool high = tk::equal(capacity, py::int_(as_long(mod.attr("NetworkCapacity").attr("HIGH").attr("value"))));
    bool low = !high && tk::equal(capacity, py::int_(as_long(mod.attr("NetworkCapacity").attr("LOW").attr("value"))));
    return {high, low};
}

// The bisection ratio of a "b" search, and the start and ratio of an "a" search after its failed
// trial at 0.
double b_ratio(Capacity c) { return c.high ? 0.75 : c.low ? 5.0 / 6.0 : 0.5; }
std::pair<long, double> a_range(Capacity c) {
    return c.high ? std::make_pair(1L, 1.0 / 6.0) : std::make_pair(0L, c.low ? 2.0 / 3.0 : 0.5);
}

// The most steps of a run: the pivot searches of `pattern` in turn, each from every value the search
// before it can end on. The progress lines count up to it, never past it.
long most_steps(const std::string& pattern, long n, long a0, long b0, Capacity capacity) {
    if (pattern.empty()) return 1;
    bool skip_last_b = pattern == "ab" && b0 == n;
    // (a, b) the searches so far can leave -> the most steps they took to get there.
    std::map<std::pair<long, long>, long> states{{{a0, b0}, 0}};
    for (char letter : pattern) {
        std::map<std::pair<long, long>, long> next;
        auto keep = [&](std::pair<long, long> state, long trained) {
            auto at = next.find(state);
            if (at == next.end() || at->second < trained) next[state] = trained;
        };
        for (const auto& state : states) {
            long a = state.first.first, b = state.first.second, so_far = state.second;
            Ends ends;
            if (letter == 'b') {
                search_ends(a, skip_last_b ? n - 1 : n, b_ratio(capacity), b, 0, ends);
                for (const auto& end : ends) keep({a, end.first}, so_far + end.second);
            } else {
                keep({0, b}, so_far + 1);  // the trial at 0 met the target: the search ends there
                auto start = a_range(capacity);
                search_ends(start.first, b, start.second, a, 1, ends);
                for (const auto& end : ends) keep({end.first, b}, so_far + end.second);
            }
        }
        states = std::move(next);
    }
    long most = 1;
    for (const auto& state : states) most = std::max(most, state.second);
    return most;
}

// The ways an "a" search from pivots (a, b) can go: the trial at 0, which ends the search when it meets
// the target, else the bisection of the rest.
void a_trial_leaves(long a, long b, Capacity capacity, plans::Leaves& leaves) {
    leaves.push_back({0, 1, 0.5});
    auto start = a_range(capacity);
    double ratio = start.second;
    plans::bisection_leaves(start.first, b, a, 1, [ratio](long i, long j, long) { return probe_at(i, j, ratio); },
                            leaves, 0.5);
}

// The candidates a run trains in the usual case: each pivot search's length averaged over its ways, each
// probe as likely to pass as to fail, a second search starting from wherever the first one ended.
double expected_steps(const std::string& pattern, long n, long a0, long b0, Capacity capacity, bool skip_last_b) {
    if (pattern.empty()) return 1;
    // (a, b) the searches so far can leave -> (its share of the outcomes, that share times the steps).
    std::map<std::pair<long, long>, std::pair<double, double>> states{{{a0, b0}, {1.0, 0.0}}};
    for (char letter : pattern) {
        std::map<std::pair<long, long>, std::pair<double, double>> next;
        for (const auto& state : states) {
            long a = state.first.first, b = state.first.second;
            double share = state.second.first, so_far = state.second.second / share;
            plans::Leaves leaves;
            std::vector<std::pair<long, long>> ends;  // the (a, b) of each leaf
            if (letter == 'b') {
                double ratio = b_ratio(capacity);
                plans::bisection_leaves(a, skip_last_b ? n - 1 : n, b, 0,
                                        [ratio](long i, long j, long) { return probe_at(i, j, ratio); }, leaves);
                for (const auto& leaf : leaves) ends.emplace_back(a, leaf.found);
            } else {
                a_trial_leaves(a, b, capacity, leaves);
                for (const auto& leaf : leaves) ends.emplace_back(leaf.found, b);
            }
            for (size_t k = 0; k < leaves.size(); ++k) {
                double each = share * leaves[k].chance;
                auto& slot = next[ends[k]];
                slot.first += each;
                slot.second += each * (so_far + static_cast<double>(leaves[k].probes));
            }
        }
        states = std::move(next);
    }
    double steps = 0;
    for (const auto& state : states) steps += state.second.second;
    return steps;
}

double expected_steps(const std::string& pattern, long n, long a0, long b0, Capacity capacity) {
    return expected_steps(pattern, n, a0, b0, capacity, pattern == "ab" && b0 == n);
}

// The probes a run makes from a probe of its `letter` pivot search on, that probe included: the leaves of
// that search (each with its probes from there), then the searches of `later` from wherever each leaf
// ends, each weighted by its chance.
double probes_from(const plans::Leaves& leaves, char letter, long a, long b, const std::string& later, long n,
                   Capacity capacity, bool skip_last_b) {
    double sum = 0, chances = 0;
    for (const auto& leaf : leaves) {
        double probes = static_cast<double>(leaf.probes);
        if (!later.empty()) {
            long end_a = letter == 'a' ? leaf.found : a, end_b = letter == 'b' ? leaf.found : b;
            probes += expected_steps(later, n, end_a, end_b, capacity, skip_last_b);
        }
        sum += leaf.chance * probes;
        chances += leaf.chance;
    }
    return chances > 0 ? sum / chances : 0;
}

// The pivots of the first candidate a run trains: the first probe of its first search.
py::dict first_probe(const std::string& pattern, long n, long a0, long b0, Capacity capacity) {
    py::dict ab;
    ab["a"] = a0;
    ab["b"] = b0;
    if (pattern.empty()) return ab;
    if (pattern[0] == 'a')
        ab["a"] = 0;
    else if (a0 <= n)
        ab["b"] = probe_at(a0, n, b_ratio(capacity));
    return ab;
}

// How many fine-tunings the retune policy makes while the candidate at `ab` is decomposed: a dry run
// of that candidate with the policy asked after each operation, nothing trained. The dry run is built
// without a policy too: the estimate times it as what building a probe's candidate takes.
py::object candidate_fine_tunings(py::object self, py::object trainer, py::object ab) {
    auto build = [&](py::object retune) {
        py::object kestrix = mod.attr("Kestrix")(self.attr("framework"));
        py::object decomposer = mod.attr("Decomposer")(
            kestrix, ab[py::str("a")], ab[py::str("b")], py::arg("layer_getter") = self.attr("layer_getter"),
            py::arg("retune") = retune, py::arg("absolute_ab") = true, py::arg("dryrun") = true,
            **estimator_kwargs(self));
        py::object base = self.attr("model");
        decomposer.attr("decompose")(py::getattr(base, "sharing_clone", base.attr("clone"))());
    };
    py::object policy = plans::make_retune(self, trainer);
    if (policy.is_none()) {
        build(py::none());
        return py::int_(0);
    }
    return py::int_(plans::count_fine_tunings(policy, build));
}

// ---------------------------------------------------------------- the factorizations of a candidate
// A trained candidate is built again with its real factorizations (its dry run only sized it), which
// on a large model takes longer than its training. Each layer's factorization is priced without
// factorizing every layer: for each route (how its factorization is computed: LAPACK's SVD, the Gram
// matrix's, a randomized one, Tucker's iterations, CP's) the costliest and the cheapest layer are
// factorized once and timed, and the others placed between them by their work, on the power law
// through both (a factorization's time grows more slowly than its work on small matrices, where fixed
// costs weigh).

double now() { return py::cast<double>(tk::call("time", "perf_counter")); }

// One layer's factorization in one bin of the view.
struct Factorization {
    size_t position;
    int bin;  // 0: the layers in [a, b) (Tucker), 1: those from b on (CP)
    std::string route;
    double work;
    py::object operation;
    double seconds = 0;
};

// Seconds the real operation `operation` takes beyond its dry run on the same layer: its factorization.
// A short one is taken again and the faster kept (a first call may pay for a cold cache).
double time_factorization(py::object kestrix, py::object operation) {
    py::object layer = operation.attr("layer");
    auto run = [&](bool dry) {
        py::dict params = tk::builtin("dict")(operation.attr("params"));
        params["dryrun"] = py::bool_(dry);
        py::object op = kestrix.attr("_make_operator")(mod.attr("LayerOperation")(operation.attr("name"), layer, params));
        double start = now();
        op.attr("transform_layer")(layer);
        return now() - start;
    };
    double best = -1;
    for (int k = 0; k < 2; ++k) {
        double real = run(false), dry = run(true);
        double seconds = std::max(real - dry, 0.0);
        best = best < 0 ? seconds : std::min(best, seconds);
        if (real >= 0.1) break;
    }
    return best;
}

// Seconds of each factorization of `group` (one route), from its costliest and cheapest member timed.
void price(std::vector<Factorization*>& group, py::object kestrix, long& timed) {
    auto low = *std::min_element(group.begin(), group.end(), [](auto x, auto y) { return x->work < y->work; });
    auto high = *std::max_element(group.begin(), group.end(), [](auto x, auto y) { return x->work < y->work; });
    double high_s = time_factorization(kestrix, high->operation);
    ++timed;
    if (low->work >= high->work || low->work <= 0) {
        for (auto* f : group) f->seconds = high_s;
        return;
    }
    double low_s = time_factorization(kestrix, low->operation);
    ++timed;
    // A timing inverted by noise prices each at the slower of the two.
    if (!(high_s > low_s) || low_s <= 0) {
        for (auto* f : group) f->seconds = std::max(high_s, low_s);
        return;
    }
    double power = std::log(high_s / low_s) / std::log(high->work / low->work);
    for (auto* f : group) f->seconds = low_s * std::pow(std::max(f->work, low->work) / low->work, power);
}

// For each position of the decomposer's view: (seconds of its factorizations in the Tucker bin, in the
// CP bin); a position whose operators factorize nothing (refused, too large) costs none, and so does
// one in a bin no candidate of the search puts it in: before `a`, in the Tucker bin from `tucker_end` on,
// in the CP bin before `cp_start` (timing a CP of a large convolution that an "a" search never makes
// took a ResNet-50-like CNN's estimate a minute).
py::object factorization_seconds(py::object self, long a, long tucker_end, long cp_start) {
    double started = now();
    py::object kestrix = mod.attr("Kestrix")(self.attr("framework"));
    py::object decomposer = mod.attr("Decomposer")(kestrix, 0, 0, py::arg("layer_getter") = self.attr("layer_getter"),
                                                   py::arg("absolute_ab") = true, py::arg("dryrun") = true,
                                                   **estimator_kwargs(self));
    py::object factories = decomposer.attr("build_generator")().attr("factories");
    py::object bins[2] = {factories[py::int_(1)], factories[py::int_(2)]};
    py::list view = tk::copy_list(decomposer.attr("get_layers")(self.attr("model")));
    std::vector<Factorization> all;
    for (size_t position = 0; position < py::len(view); ++position) {
        py::object entry = view[position];
        py::list members;
        if (PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr()))
            members = tk::copy_list(entry);
        else
            members.append(entry);
        const long at = static_cast<long>(position);
        const bool reached[2] = {a <= at && at < tucker_end, std::max(a, cp_start) <= at};
        for (py::handle member : members) {
            for (int bin = 0; bin < 2; ++bin) {
                if (!reached[bin]) continue;
                py::object operation = bins[bin].attr("make_layer_op")(member);
                if (operation.attr("name").is_none()) continue;
                operation.attr("params")[py::str("dryrun")] = true;
                py::object op = kestrix.attr("_make_operator")(operation);
                py::object ask = py::getattr(op, "factorization_cost", py::none());
                py::object cost = ask.is_none() ? py::object(py::none()) : ask(member);
                if (cost.is_none()) continue;
                all.push_back({position, bin, tk::str(cost[py::int_(0)]),
                               plans::TrainingTimes::as_double(cost[py::int_(1)]), operation});
            }
        }
    }
    std::map<std::string, std::vector<Factorization*>> routes;
    for (auto& f : all) routes[f.route].push_back(&f);
    long timed = 0;
    if (!routes.empty()) {
        // The factorization libraries' first use (loading, finding the BLAS threads) is the run's once,
        // no layer's.
        py::object numpy = tk::import("numpy");
        mod.attr("partial_svd")(numpy.attr("ones")(py::make_tuple(8, 8), py::arg("dtype") = "float32"),
                                py::arg("n_eigenvecs") = 2);
    }
    for (auto& route : routes) price(route.second, kestrix, timed);
    std::vector<std::pair<double, double>> seconds(py::len(view), {0.0, 0.0});
    for (const auto& f : all) (f.bin == 0 ? seconds[f.position].first : seconds[f.position].second) += f.seconds;
    py::list out;
    for (const auto& s : seconds) out.append(py::make_tuple(s.first, s.second));
    mod.debug(tk::format("BSD estimation: {} factorizations of {} layers priced by {} timed ({} routes) in {:.3f} s",
                         all.size(), py::len(view), timed, routes.size(), now() - started));
    return out;
}

// The seconds of the factorizations of a candidate at pivots (a, b): the positions in [a, b) in the
// Tucker bin, those from b on in the CP bin.
double factorizing(const std::vector<std::pair<double, double>>& seconds, long a, long b) {
    double sum = 0;
    for (long i = std::max(a, 0L); i < static_cast<long>(seconds.size()); ++i)
        sum += i < b ? seconds[i].first : seconds[i].second;
    return sum;
}

// The most any candidate of the run can take: the pivot searches of `pattern` may move a down to 0
// ("a") and b anywhere from a to the end ("b"); fewer layers before a cost no less.
double most_factorizing(const std::vector<std::pair<double, double>>& seconds, const std::string& pattern, long n,
                        long a0, long b0) {
    long a = pattern.find('a') != std::string::npos ? 0 : a0;
    if (pattern.find('b') == std::string::npos) return factorizing(seconds, a, b0);
    double most = 0;
    for (long b = a; b <= n; ++b) most = std::max(most, factorizing(seconds, a, b));
    return most;
}

py::object estimate(py::object self) {
    std::vector<py::object> parts = tk::unpack(self.attr("prepare_plan")(), 3);
    py::object n = parts[0], pivots = parts[1], trainer = parts[2];
    plans::TrainingTimes times = plans::training_times(self, trainer, self.attr("model"));
    std::string pattern = tk::str(self.attr("ab_pattern"));
    long n_layers = as_long(n), a0 = as_long(pivots[py::str("a")]), b0 = as_long(pivots[py::str("b")]);
    Capacity capacity = capacity_of(self);
    // The time goes by the usual length of the search, the step count by its longest: the progress
    // lines count to it and never past it.
    double usual = expected_steps(pattern, n_layers, a0, b0, capacity);
    long most = std::max(1L, most_steps(pattern, n_layers, a0, b0, capacity));
    py::dict first = first_probe(pattern, n_layers, a0, b0, capacity);
    // Every probe builds its candidate's dry run (the fine-tunings are counted on the first one's); a
    // trained one is built again, with its real factorizations. A first build also tries each new layer
    // in the model (a forward each, kept per place and shape: most of a transformer's first build),
    // which the search's probes find done for its first candidate and do at most once more per layer,
    // in its other bin: a second build is what a probe's costs, and the first one's excess is counted
    // once, in the longest run.
    double started = now();
    double per_candidate = plans::TrainingTimes::as_double(self.attr("_candidate_fine_tunings")(trainer, first));
    double first_build = now() - started, again = now();
    self.attr("_candidate_fine_tunings")(trainer, first);
    double building = now() - again, trials = pattern.empty() ? 0.0 : std::max(first_build - building, 0.0);
    if (times.tune_epochs < 0) per_candidate = 0;
    std::vector<std::pair<double, double>> seconds_at;
    // The positions and bins the pivot searches of `pattern` can reach (see most_factorizing).
    const bool moves_a = pattern.find('a') != std::string::npos, moves_b = pattern.find('b') != std::string::npos;
    const long least_a = moves_a ? 0 : a0;
    for (py::handle pair : self.attr("_factorization_seconds")(least_a, moves_b ? n_layers : b0, moves_b ? least_a : b0))
        seconds_at.emplace_back(plans::TrainingTimes::as_double(pair[py::int_(0)]),
                                plans::TrainingTimes::as_double(pair[py::int_(1)]));
    double factorized = factorizing(seconds_at, as_long(first[py::str("a")]), as_long(first[py::str("b")]));
    double most_factorized = most_factorizing(seconds_at, pattern, n_layers, a0, b0);
    times.probing = building;
    times.remaking = building + factorized;
    double tunings = per_candidate * plans::TrainingTimes::trained(usual);
    double seconds = times.search(usual, tunings);
    times.log(mod, py::str("BSD"), usual);
    mod.debug(tk::format("BSD estimation: at most {} steps, {:.1f} trained in the usual case, and {:g} final trainings",
                         most, plans::TrainingTimes::trained(usual), times.finals(usual)));
    mod.debug(tk::format("BSD estimation: {:.3f} s building a candidate's dry run ({:.3f} s the first time), {:.3f} s "
                         "factorizing the first candidate's layers, {:.3f} s at most a candidate's; the estimate took "
                         "{:.3f} s",
                         building, first_build, factorized, most_factorized, now() - started));
    if (times.tune_epochs >= 0)
        mod.debug(tk::format("BSD estimation adding fine tuning: {} fine tuning epochs, {} fine-tunings ({} per "
                             "candidate)",
                             static_cast<long>(times.tune_epochs), static_cast<long>(tunings + 0.5),
                             static_cast<long>(per_candidate)));
    self.attr("estimated_course") = plans::course(times, usual);
    // The probes decide the length: a search whose candidates keep failing takes its most steps (a
    // high-capacity "a" search walks up a sixth of what is left at a time, not by halves), each
    // candidate factorizing as much as any can, and every layer tried in its other bin.
    plans::TrainingTimes longest = times;
    longest.remaking = building + std::max(factorized, most_factorized);
    self.attr("estimated_longest") = py::float_(std::max(
        seconds, longest.search(static_cast<double>(most), per_candidate * static_cast<double>(most)) + trials));
    return py::make_tuple(most, seconds);
}

// Why the search's candidates were not kept, counted for the line of a search that keeps the model it
// started from.
void count_verdict(py::object self, const char* why) {
    py::object verdicts = py::getattr(self, "_verdicts", py::none());
    if (verdicts.is_none()) return;
    verdicts[py::str(why)] = py::object(verdicts[py::str(why)]) + py::int_(1);
}

void summarise_verdicts(py::object self) {
    py::object verdicts = self.attr("_verdicts");
    long below = py::int_(verdicts[py::str("below_target")]), small = py::int_(verdicts[py::str("too_small")]);
    long like_failed = py::int_(verdicts[py::str("like_failed")]), like_start = py::int_(verdicts[py::str("like_start")]);
    std::vector<std::string> parts, hints;
    if (below > 0) parts.push_back(tk::format("{} trained and below the target", below));
    if (like_failed > 0) parts.push_back(tk::format("{} the network of one below the target", like_failed));
    if (like_start > 0) parts.push_back(tk::format("{} the network the search started from", like_start));
    if (small > 0) parts.push_back(tk::format("{} no smaller than the best, or too little", small));
    if (below + like_failed > 0) hints.push_back(tk::str(self.attr("_below_target_hint")()));
    if (small > 0)
        hints.push_back(tk::format("a lower 'bsd.compression_rate_threshold' ({}) keeps smaller gains",
                                   self.attr("compression_rate_threshold")));
    if (!parts.empty()) mod.userinfo(plans::none_kept(self.attr("name"), parts, hints));
}

// One candidate: a dry-run decomposition sized against `best`, then trained (or restored) through the
// step cache, which remakes it for real on a miss.
py::object decompose_and_compare(py::object self, py::object ab, py::object retune, py::object full_trainer,
                                 py::object best, py::object moving_left) {
    py::object plan = self;
    py::object decompose = tk::function(
        "_decompose(finetuning, dryrun=False)", [plan, ab, retune](py::object finetuning, py::object dryrun) {
            py::object kestrix = mod.attr("Kestrix")(plan.attr("framework"));
            py::object decomposer = mod.attr("Decomposer")(
                kestrix, ab[py::str("a")], ab[py::str("b")], py::arg("layer_getter") = plan.attr("layer_getter"),
                py::arg("retune") = tk::truth(finetuning) ? retune : py::none(), py::arg("absolute_ab") = true,
                py::arg("dryrun") = dryrun, **estimator_kwargs(plan));
            // A decomposition replaces layers and reads the weights it factorizes: the layers it keeps
            // hold the base's weights rather than a copy (the dry run's would stay alive while the
            // step remakes and trains the candidate, and the copy of a factorized weight while its
            // factors are computed). A fine-tuning between the operations gives the candidate tensors
            // of its own first (`owned`) and trains it in place.
            py::object base = plan.attr("model");
            py::object candidate = decomposer.attr("decompose")(py::getattr(base, "sharing_clone", base.attr("clone"))(),
                                                                py::arg("verbose") = true);
            candidate.attr("name") = "Decomposed Model";
            return candidate;
        });
    py::object candidate = decompose(false, py::arg("dryrun") = true);
    // The layers its decompositions left as they were (frozen, read by the forward): every candidate
    // meets the same ones.
    plans::name_new_refusals(mod, "Decomposition", self, candidate);
    py::object device = cfg(self, "device");
    // Ranks on the grid and layers left as they are (refused, shared) can make pivot pairs give one
    // network: one judged already is not trained again, and the network the search started from is
    // no candidate (the bisection takes it as it takes one dropped for its size).
    std::string at = tk::format("a={}, b={}", ab[py::str("a")], ab[py::str("b")]);
    py::object signature = self.attr("network_signature")(candidate);
    py::object repeat = self.attr("repeated_network")(signature);
    if (!repeat.is_none()) {
        mod.userinfo(tk::format("Candidate at {}: {}", at, repeat[py::int_(2)]));
        if (tk::equal(repeat[py::int_(0)], py::str("start"))) {
            count_verdict(self, "like_start");
            return py::make_tuple(py::none(), candidate);
        }
        if (tk::equal(repeat[py::int_(0)], py::str("below"))) count_verdict(self, "like_failed");
        return py::make_tuple(repeat[py::int_(1)], py::none());
    }
    if (tk::truth(moving_left)) {
        py::object new_size = candidate.attr("profiler").attr("compute_status")("model_size", py::arg("batch_size") = 1,
                                                                                py::arg("device") = device);
        py::object best_size = best.attr("profiler").attr("compute_status")("model_size", py::arg("batch_size") = 1,
                                                                            py::arg("device") = device);
        py::object rate = (best_size - new_size) / best_size;
        if (plans::less(rate, self.attr("compression_rate_threshold"))) {
            mod.userinfo(tk::format("Candidate at a={}, b={} dropped before training: {}", ab[py::str("a")],
                                    ab[py::str("b")],
                                    plans::size_shortfall(new_size, best_size, "bsd.compression_rate_threshold",
                                                          self.attr("compression_rate_threshold"))));
            count_verdict(self, "too_small");
            return py::make_tuple(py::none(), candidate);
        }
    }
    candidate = self.attr("checkpoint_step")(candidate, ab, py::arg("full_trainer") = full_trainer,
                                             py::arg("remake_model_finetuning_fn") = decompose);
    candidate.attr("profiler").attr("compare")(self.attr("reference_model").attr("profiler"), py::arg("device") = device,
                                               py::arg("recompute") = false, py::arg("print_mode") = "debug",
                                               py::arg("batch_size") = self.attr("profiler_batch_size"));
    py::object metric = candidate.attr("profiler").attr("status_get")("eval_metric");
    // A candidate without a metric (or a plan without a target) has no verdict to keep.
    py::object target = self.attr("target");
    if (!metric.is_none() && !target.is_none())
        self.attr("remember_network")(signature, py::str(at), metric, py::bool_(plans::greater_equal(metric, target)));
    return py::make_tuple(metric, candidate);
}

py::object copy_dict(py::handle d) { return tk::builtin("dict")(d); }

// Notes a probe of the `letter` pivot search whose usual course from here are `leaves`, at the pivots
// `ab`: the probes after it, the pattern's later searches (`_later_pivots`, set by the run) included.
void note_probes(py::object self, const plans::Leaves& leaves, char letter, py::object ab, py::object n_layers,
                 Capacity capacity) {
    std::string later = tk::str(py::getattr(self, "_later_pivots", py::str("")));
    bool skip = tk::truth(py::getattr(self, "_skip_last_b_hack", py::bool_(false)));
    double from_here = probes_from(leaves, letter, as_long(ab[py::str("a")]), as_long(ab[py::str("b")]), later,
                                   as_long(n_layers), capacity, skip);
    plans::note_probe(self, from_here - 1);
}

py::object binary_search(py::object self, py::object a, py::object b, py::object n_layers, py::object a_or_b,
                         py::object full_trainer) {
    long step = 1;
    py::dict ab;
    ab["a"] = a;
    ab["b"] = b;
    ab["skip"] = py::make_tuple(a, b);
    py::object best_ab = copy_dict(ab);
    py::object best = self.attr("best");
    py::object tracker = self.attr("second_best_tracker");
    py::object retune = plans::make_retune(self, full_trainer);
    py::object target = self.attr("target");
    std::string which = tk::str(a_or_b);
    Capacity capacity = capacity_of(self);
    long i = 0, j = 0;
    double ratio = 0.5;
    if (which == "skip") {
        mod.debug("Force running BSD with one step");
    } else {
        mod.debug(tk::format("Running BSD, looking for the best {} value", a_or_b));
        if (which == "b") {
            i = as_long(a);
            j = tk::truth(self.attr("_skip_last_b_hack")) ? as_long(n_layers) - 1 : as_long(n_layers);
            ratio = b_ratio(capacity);
        } else {
            if (tk::truth(mod.attr("is_internal")(full_trainer))) {
                py::object skip = full_trainer.attr("params").attr("get")("eval_skip", 0);
                full_trainer = full_trainer.attr("clone")(py::arg("eval_skip") = skip.attr("__floordiv__")(2));
            }
            ab["a"] = 0;
            {
                // The trial at 0 ends the search when it meets the target; else the bisection follows.
                plans::Leaves leaves;
                a_trial_leaves(as_long(a), as_long(b), capacity, leaves);
                note_probes(self, leaves, 'a', ab, n_layers, capacity);
            }
            mod.debug(tk::format("BSD step {!r}, Decomposing model with a={!r}, b={!r}, N={!r}", step, ab["a"],
                                 ab["b"], n_layers));
            std::vector<py::object> out = tk::unpack(
                self.attr("_decompose_and_compare")(ab, retune, full_trainer, best, false), 2);
            // The network the search started from at a = 0: no "a" gives a smaller one.
            if (out[0].is_none()) return py::make_tuple(best, a);
            // A network judged before that met the target: the search ends there as it would have.
            if (out[1].is_none() && plans::greater_equal(out[0], target)) return py::make_tuple(best, py::int_(0));
            if (plans::greater_equal(out[0], target)) {
                best = out[1];
                best_ab = copy_dict(ab);
                // An accepted trial is a solution like any other: the tracker ranks against it.
                tracker.attr("set_solution")(best);
                mod.debug(tk::format("Best value for {} value is {!r}", a_or_b, best_ab[py::str("a")]));
                return py::make_tuple(best, py::int_(0));
            }
            if (!out[1].is_none()) {
                count_verdict(self, "below_target");
                self.attr("_note_below_target")(out[0]);
            }
            if (capacity.high) ++step;
            std::tie(i, ratio) = a_range(capacity);
            j = as_long(b);
        }
    }
    bool moving_left = false;
    while (i <= j) {
        long pivot = probe_at(i, j, ratio);
        plans::Leaves leaves;
        long found = which == "skip" ? -1 : as_long(best_ab[a_or_b]);
        plans::bisection_leaves(i, j, found, 0,
                                [ratio](long i, long j, long) { return probe_at(i, j, ratio); }, leaves);
        note_probes(self, leaves, which[0], ab, n_layers, capacity);
        ab[a_or_b] = pivot;
        mod.debug(tk::format("BSD step {!r}, Decomposing model with a={!r}, b={!r}, N={!r}", step, ab["a"], ab["b"],
                             n_layers));
        std::vector<py::object> out = tk::unpack(
            self.attr("_decompose_and_compare")(ab, retune, full_trainer, best, moving_left), 2);
        if (out[0].is_none()) {
            mod.debug("Compression threshold not met, moving more to left");
            j = pivot - 1;
            continue;
        }
        moving_left = plans::greater_equal(out[0], target);
        if (out[1].is_none()) {
            // A network judged before: its verdict moves the search, nothing else changes.
            if (moving_left)
                j = pivot - 1;
            else
                i = pivot + 1;
            continue;
        }
        if (moving_left) {
            best = out[1];
            best_ab = copy_dict(ab);
            j = pivot - 1;
            tracker.attr("set_solution")(best);
        } else {
            i = pivot + 1;
            tracker.attr("update_2nd_best")(out[1]);
            count_verdict(self, "below_target");
            self.attr("_note_below_target")(out[0]);
        }
        ++step;
    }
    if (which != "skip") mod.debug(tk::format("Best value for {} value is {!r}", a_or_b, best_ab[a_or_b]));
    return py::make_tuple(best, best_ab[a_or_b]);
}

py::object run(py::object self, py::object prepare_rval) {
    TK_ASSERT(!self.attr("model").attr("profiler").is_none(), "Cannot run BSD if model is not profiler enabled");
    std::vector<py::object> parts = tk::unpack(prepare_rval, 3);
    py::object n = parts[0], pivots = parts[1], trainer = parts[2];
    py::object started_from = self.attr("best");
    py::dict verdicts;
    verdicts["below_target"] = 0;
    verdicts["too_small"] = 0;
    verdicts["like_failed"] = 0;
    verdicts["like_start"] = 0;
    self.attr("_verdicts") = verdicts;
    std::string tied = tied_in_view(self, self.attr("model"));
    if (!tied.empty())
        mod.userinfo(tk::format("Layers that share a weight are kept as they are (decomposing each would store the "
                                "shared weight twice and make the model larger): {}",
                                tied));
    py::object pattern = self.attr("ab_pattern");
    mod.debug(tk::format("Starting BSD with pattern {}", pattern));
    if (tk::truth(pattern)) {
        if (tk::equal(pattern, py::str("ab")) && tk::equal(pivots[py::str("b")], n)) {
            self.attr("_skip_last_b_hack") = true;
            mod.debug("_skip_last_b_hack enabled");
        }
        std::string letters = tk::str(pattern);
        try {
            for (size_t k = 0; k < letters.size(); ++k) {
                // The searches after this one, which the probes it expects count.
                self.attr("_later_pivots") = py::str(letters.substr(k + 1));
                py::str letter(letters.substr(k, 1));
                std::vector<py::object> out = tk::unpack(
                    self.attr("binary_search")(pivots[py::str("a")], pivots[py::str("b")], n, letter, trainer), 2);
                self.attr("best") = out[0];
                pivots[letter] = out[1];
            }
        } catch (...) {
            // A search run again after a failure (a caller's retry) counts its own later searches only.
            self.attr("_later_pivots") = py::str("");
            throw;
        }
        self.attr("_later_pivots") = py::str("");
    } else {
        py::object out = self.attr("binary_search")(pivots[py::str("a")], pivots[py::str("b")], n, "skip", trainer);
        self.attr("best") = out[py::int_(0)];
    }
    if (self.attr("best").ptr() == started_from.ptr()) summarise_verdicts(self);
    self.attr("best") = self.attr("_final_train")(self.attr("best"), trainer);
    mod.debug(tk::format("DecomposeSearchPlan finished, returning decomposed model with a={!r} and b={!r}",
                         pivots[py::str("a")], pivots[py::str("b")]));
    return self.attr("best");
}

void define_plan(py::module_& m) {
    tk::ClassBuilder(m, "DecomposeSearchPlan", {mod.attr("SearchBasedPlan")})
        .doc(R"(Searches, by bisection over the two decomposition pivots, the most decomposed model that still meets the target metric.

The ordered layer view is split at pivots a <= b: layers before a stay, layers in [a, b) get Tucker, layers from b on get CP (SVD for Linear layers). `ab_pattern` says which pivots are searched and in which order: 'b' moves b over [a, N] (the default), 'a' moves a over [0, b], 'ab'/'ba' search one then the other, '' runs one step at the starting pivots.

Example
-------
>>> plan = DecomposeSearchPlan(framework, data_splits, model, config)   # target 'bsd'
>>> plan.estimate_execution()     # (steps, estimated seconds)
>>> best = plan.run()             # the most decomposed model meeting the target)")
        .attr("checkpoint_cls", mod.attr("BsdCheckpoint"))
        .def("__init__(self, *args, **kwargs)",
             [](py::object self, py::args args, py::kwargs kwargs) { init(self, args, kwargs); },
             "A plan with the arguments of `SearchBasedPlan`; ValueError for an `ab_pattern` other than "
             "'', 'a', 'b', 'ab' or 'ba'.")
        .def_property("name", [](py::object) { return py::str("bsd"); }, "'bsd', the plan's target name.")
        .def("make_specific_config(self, config)", &make_specific_config,
             "The plan's defaults (pattern, rank estimators, pivots, capacity, compression threshold) for a "
             "`config` whose target is 'bsd'.")
        .def("is_empty_run(self)",
             [](py::object self) {
                 py::object n = self.attr("prepare_plan")()[py::int_(0)];
                 return tk::equal(n, py::int_(0));
             },
             "Whether the layer view holds no layer to decompose.")
        .attr("kept_summary", py::str("none of the layers between them is decomposed"))
        .def("kept_reasons(self, model, layers)", &kept_reasons,
             "For each of `layers` of `model`, why the search leaves it as it is (a weight it shares with "
             "another layer), or None for a layer it may decompose.")
        .def("estimate_execution(self)", &estimate,
             "(steps, seconds): the most steps the bisection can take, and the time of its usual length: each "
             "candidate trained and fine-tuned, then the final trainings.")
        .def("_prepare_plan(self)", &prepare)
        .def("_run(self, prepare_rval)", &run)
        .def("binary_search(self, a, b, N, a_or_b, full_trainer)", &binary_search,
             R"(Bisection of the pivot `a_or_b` ('a', 'b', or 'skip' for one step at a and b) over N layers.

Returns
-------
(best model, best value of the pivot). Each accepted candidate becomes the tracker's solution, each rejected one a second-best candidate.)")
        .def("_decompose_and_compare(self, ab, retune, full_trainer, best, moving_left=False)", &decompose_and_compare,
             R"(One candidate at the pivots `ab`: (its metric, the trained candidate); (None, its dry run) when
it is dropped untrained (too little smaller than `best`, or the network the search started from);
(the earlier metric, None) when an earlier step of the run judged its network.)")
        .def("_candidate_fine_tunings(self, trainer, ab)", &candidate_fine_tunings,
             "How many fine-tunings the retune policy makes while the candidate at pivots `ab` is decomposed "
             "(its dry run is built, nothing trained); 0 without a policy.")
        .def("_factorization_seconds(self, a, tucker_end, cp_start)", &factorization_seconds,
             "For each position of the decomposer's view, (the seconds its real factorizations take in the "
             "Tucker bin, in the CP bin), priced from a few of them timed; 0 before `a`, in the Tucker bin "
             "from `tucker_end` on and in the CP bin before `cp_start`, where no candidate puts them.")
        .finish();
}

}  // namespace

PYBIND11_MODULE(decompose_search_plan, m) {
    m.doc() = "Decomposition search plan and the pivot-aware step checkpoint.";
    tk::init_logger(m);
    define_bsd_checkpoint(m);
    define_plan(m);
}
