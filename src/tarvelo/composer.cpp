// The composer: profiles the reference, sets the target metric, chooses and runs the plans of the
// requested optimization in one or two phases, and judges the result.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "toolkit/numbers.hpp"
#include "toolkit/toolkit.hpp"
#include "toolkit/words.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"brenholt.profiler", {"ComputeEvalMetric"}},
    {"brenholt.profiler.formatter", {"make_display_filter_function"}},
    {"tarvelo.config_schema", {"complete"}},
    {"tarvelo.core.loop.extension", {"CheckedMetric"}},
    {"tarvelo.core.seeding", {"chosen_seed"}},
    {"tarvelo.core.speed", {"clearly_faster", "latency_runtime"}},
    {"tarvelo.core.tools", {"cast_tuple", "file_size_limit_clause", "update_dict"}},
    {"tarvelo.core.transmutation.cooking", {"NoSuitableLayerFound"}},
    {"tarvelo.framework.model", {"native_path", "owned"}},
    {"tarvelo.framework.tessel", {"BaseConvolution", "Linear"}},
    {"tarvelo.logdesk", {"console_out_formatter"}},
    {"tarvelo.optimizations", {"DEFAULT_OPTIMIZATION", "OPTIMIZATIONS", "Optimization", "_compression_plan", "_latency_plan", "_recipe_plan", "optimization_of", "register_optimization"}},
    {"tarvelo.plans.cook_search_plan", {"CookSearchPlan"}},
    {"tarvelo.plans.decompose_search_plan", {"DecomposeSearchPlan"}},
    {"tarvelo.plans.plan", {"PreparationMemo"}},
    {"tarvelo.plans.prune_search_plan", {"BspUniformPlan"}},
    {"tarvelo.plans.single_step_plan", {"SingleStepPlan"}},
    {"tarvelo.tcache", {"TarveloCache", "data_digests", "replayed"}},
    {"tarvelo.texceptions", {"GraphParsingError", "TUserError"}},
};

namespace {

const char* MODULE = "tarvelo.composer";
tk::Module mod(MODULE);

// Module globals are read at call time (mod.attr), so tests and subclasses can replace them.

// The configuration a plan gets: the optimization's defaults for its section under the run's
// configuration, merged into a new dict. The plan takes its own section out of what it is given, so
// handing it the run's configuration itself would lose that section for the rest of the run.
py::object section_config(py::object self, py::object plan_config, py::object section) {
    py::object update = mod.attr("update_dict");
    py::object defaults = plan_config.attr("get")(section);
    py::object merged = update(py::dict(), defaults.is_none() ? py::dict() : defaults);
    return update(merged, self.attr("config"));
}

// A plan of this run over `model` with the configuration `merged` (from section_config).
py::object make_plan(py::object self, py::object cls, py::object merged, py::object model) {
    py::object plan = cls(self.attr("framework"), self.attr("ds"), model, merged, self.attr("model"),
                          py::arg("task_type") = self.attr("config")[py::str("task_type")],
                          py::arg("profiler_batch_size") = self.attr("profiler_batch_size"),
                          py::arg("preparations") = self.attr("preparations"));
    plan.attr("named_refusals") = self.attr("named_refusals");
    return plan;
}

py::object build_section_plan(py::object self, py::object cls, py::object plan_config, const char* section,
                              py::object model) {
    return make_plan(self, cls, section_config(self, plan_config, py::str(section)), model);
}

std::pair<py::object, py::object> estimate(py::object plan) {
    std::vector<py::object> st = tk::unpack(plan.attr("estimate_execution")(), 2);
    return {st[0], st[1]};
}

// ---------------------------------------------------------------- step progress
// The search plans announce each step ("Step 3"); while a phase runs, those lines also say how many
// steps its usual run takes and about how long the rest will take. Before a step has been trained the
// rest goes by the plan's own estimate; after, by what the search measured: the steps it trained and
// what its probes cost besides them (every candidate it built, trained or dropped), times the probes its
// bisection has left, and the trainings after its last step scaled as its steps' trainings (without
// remaking their candidates, which a final training does not) turned out against their estimate.

// The plan's estimate of its phase.
struct PhaseEstimate {
    double seconds = 0;       // the whole phase
    double usual = 0;         // the steps of its usual run; 0: unknown
    double after = 0;         // the trainings after its last step
    double per_training = 0;  // one candidate's training; 0: unknown
    double probes = 0;        // the probes of its usual run, trained or not; 0: one per step
};

// What the phase's steps measured by the time a step starts training.
struct PhaseMeasure {
    double elapsed = 0;          // from the phase's start to the current probe's
    double in_probe = 0;         // spent in the current probe before its training
    double probes_before = 0;    // finished before the current probe
    double probes_later = 0;     // expected after it
    double trained = 0;          // steps trained before this one
    double trained_seconds = -1; // what those steps took; negative: not measured
    double training_seconds = -1; // their trainings alone, the candidates' remaking aside; negative: not measured
    bool second_best = true;     // the search holds a second best, which a final training follows
    double later_trained = -1;   // of the probes expected later, those the search expects to train; negative: unknown
};

double time_left(const PhaseEstimate& e, const PhaseMeasure& m) {
    double usual_probes = e.probes > 0 ? e.probes : e.usual;
    double estimated_probe = usual_probes > 0 ? (e.seconds - e.after) / usual_probes : e.seconds;
    if (m.trained < 1 || m.probes_before < 1)
        return std::max(estimated_probe - m.in_probe, 0.0) + estimated_probe * m.probes_later + e.after;
    double per_probe = m.elapsed / m.probes_before;
    // What is left of the current probe is its training, which the trained steps measured.
    double current = std::max(per_probe - m.in_probe, 0.0), scale = estimated_probe > 0 ? per_probe / estimated_probe : 1.0;
    double after = e.after;
    if (m.trained_seconds >= 0) {
        current = m.trained_seconds / m.trained;
        // A later probe costs what the probes cost besides their steps, and a step as often as the probes
        // so far were trained, counted from one trained and one dropped: a search past a passing value
        // drops the candidates too little smaller than it, and its first probes say little of that.
        double besides = std::max(m.elapsed - m.trained_seconds, 0.0) / m.probes_before;
        per_probe = besides + current * (m.trained + 1) / (m.probes_before + 2);
        // A search that tells which of its later probes it trains (the others take a verdict given
        // already) is taken at its word.
        if (m.later_trained >= 0 && m.probes_later > 0)
            per_probe = besides + current * std::min(m.later_trained, m.probes_later) / m.probes_later;
        double training = m.training_seconds >= 0 ? m.training_seconds / m.trained : current;
        if (e.per_training > 0) {
            scale = training / e.per_training;
            // The final trainings are the best's and, once the search holds one, the second best's.
            double finals = std::round(e.after / e.per_training);
            if (!m.second_best && finals >= 2) after = e.after * (finals - 1) / finals;
        }
    }
    return current + per_probe * m.probes_later + after * scale;
}

double as_double(py::handle value) { return py::cast<double>(tk::builtin("float")(value)); }

// The progress's clock: a wall clock set back or forward would make a phase's steps look longer or shorter.
py::object monotonic() { return tk::call("time", "monotonic"); }

PhaseEstimate phase_estimate(py::object self) {
    PhaseEstimate e;
    e.seconds = as_double(self.attr("seconds"));
    py::object course = py::getattr(self, "course", py::none());
    if (course.is_none()) return e;
    e.usual = as_double(course[py::int_(0)]);
    e.after = as_double(course[py::int_(1)]);
    if (py::len(course) > 2) e.per_training = as_double(course[py::int_(2)]);
    if (py::len(course) > 3) e.probes = as_double(course[py::int_(3)]);
    return e;
}

// A plan that reports its probes (`search_course`) is measured by them; any other by its steps, each
// counted as one probe of its usual run.
PhaseMeasure phase_measure(py::object self, long step, double usual) {
    PhaseMeasure m;
    double elapsed = as_double(monotonic()) - as_double(self.attr("start"));
    py::object plan = py::getattr(self, "plan", py::none());
    py::object reported = plan.is_none() ? py::object(py::none())
                                         : py::getattr(plan, "search_course", py::none());
    if (!reported.is_none()) reported = reported();
    if (reported.is_none()) {
        m.elapsed = elapsed;
        m.probes_before = m.trained = double(step - 1);
        m.probes_later = std::max(usual - double(step), 0.0);
        return m;
    }
    m.probes_before = as_double(reported[py::int_(0)]);
    m.in_probe = as_double(reported[py::int_(1)]);
    m.elapsed = std::max(elapsed - m.in_probe, 0.0);
    m.probes_later = as_double(reported[py::int_(2)]);
    m.trained = as_double(reported[py::int_(3)]);
    m.trained_seconds = as_double(reported[py::int_(4)]);
    // From the first probe's start, when the search says it: what the phase did before its first probe
    // (preparing the plan, the layers' view) is no probe's.
    if (py::len(reported) > 5) m.elapsed = as_double(reported[py::int_(5)]);
    if (py::len(reported) > 6) m.training_seconds = as_double(reported[py::int_(6)]);
    if (py::len(reported) > 7 && !reported[py::int_(7)].is_none()) m.later_trained = as_double(reported[py::int_(7)]);
    py::object tracker = py::getattr(plan, "second_best_tracker", py::none());
    if (!tracker.is_none()) m.second_best = !py::getattr(tracker, "second_solution", py::none()).is_none();
    return m;
}

py::object step_progress_line(py::object self, py::object step_number) {
    long step = py::cast<long>(tk::builtin("int")(step_number));
    PhaseEstimate estimate = phase_estimate(self);
    // The count the line goes by is the usual run's, which a search may pass: it then says so.
    long total = estimate.usual > 0 ? std::max(1L, std::lround(estimate.usual))
                                    : py::cast<long>(tk::builtin("int")(self.attr("steps")));
    // Without a course, every step up to the most is counted.
    if (estimate.usual <= 0) estimate.usual = double(total);
    PhaseMeasure measure = phase_measure(self, step, estimate.usual);
    double left = time_left(estimate, measure);
    mod.debug(tk::format("Time left at step {}: {:.1f} s; estimated {:.1f} s for {:g} probes, {:.1f} s after them, {:.1f} s "
                         "a training; measured {:.1f} s over {:g} probes before this one, {:.1f} s into it, {:g} expected "
                         "after it, {:g} trained in {:.1f} s ({:.1f} s training), second best {}",
                         step, left, estimate.seconds, estimate.usual, estimate.after, estimate.per_training,
                         measure.elapsed, measure.probes_before, measure.in_probe, measure.probes_later, measure.trained,
                         measure.trained_seconds, measure.training_seconds, measure.second_best ? "held" : "none"));
    // A search whose probes decide how many steps it takes says how many it may take.
    long most = py::cast<long>(tk::builtin("int")(self.attr("steps")));
    std::string estimated = most > total ? tk::format("{} (up to {})", total, most) : tk::format("{}", total);
    std::string line = step <= total ? tk::format("Step {} of an estimated {}", step, estimated)
                                     : tk::format("Step {}, past the estimated {}", step, estimated);
    // Whole seconds would show a short rest as no time at all.
    if (left > 0 && left < 0.5)
        line += ", under a second left";
    else if (left > 0) {
        // The whole duration ("1 day, 2:03:04", or "over 999999999 days" for a huge epoch count), not
        // its first word.
        std::string rest = tk::str(tk::lookup("tarvelo.logdesk", "console_out_formatter")
                                       .attr("format_time_float_seconds")(left));
        rest = rest.substr(0, rest.find(" (d, hh:mm:ss)"));
        line += (rest.rfind("over ", 0) == 0 ? ", " : ", about ") + rest + " left";
    }
    return py::str(line);
}

void define_step_progress(py::module_& m) {
    tk::ClassBuilder(m, "StepProgress")
        .doc("A plan's `progress` while the composer runs it: the step line completed with the step count and "
             "an estimate of the time left.")
        .def("__init__(self, steps, seconds, course=None, plan=None)",
             [](py::object self, py::object steps, py::object seconds, py::object course, py::object plan) {
                 self.attr("steps") = steps;
                 self.attr("seconds") = seconds;
                 self.attr("course") = course;
                 self.attr("plan") = plan;
                 self.attr("start") = monotonic();
             },
             "Progress over `steps` steps at most, estimated at `seconds` in all, from now; `course`, when given, "
             "is (the steps of the usual run, the seconds of the trainings after its last step[, the seconds of "
             "one candidate's training[, the probes of the usual run, trained or not]]); `plan`, when given, is "
             "the search whose `search_course` measures it.")
        .def("__call__(self, step)", &step_progress_line,
             "The line announcing step `step`: 'Step 2 of an estimated 4, about 0:01:10 left', or 'Step 5, past "
             "the estimated 4, about 0:00:20 left'; 'an estimated 3 (up to 16)' when the search may take more "
             "steps than its usual run.")
        .finish();
}

// A search runs one step at least, whatever the plan's estimate says.
py::object at_least_one(py::object steps) { return tk::builtin("max")(py::int_(1), steps); }

// The steps the design-space table gives a phase: those of the usual run its time is estimated for, as
// its step lines count them, when the plan says its course; else the most it takes.
py::object table_steps(py::object plan, py::object most) {
    py::object course = py::getattr(plan, "estimated_course", py::none());
    if (course.is_none()) return at_least_one(most);
    return py::int_(std::max(1L, std::lround(as_double(course[py::int_(0)]))));
}

// Runs `plan` with its step lines completed by the progress of this phase.
py::object run_with_progress(py::object plan, py::object steps, py::object seconds) {
    plan.attr("progress") =
        mod.attr("StepProgress")(at_least_one(steps), seconds, py::getattr(plan, "estimated_course", py::none()), plan);
    try {
        py::object result = plan.attr("run")(py::arg("use_cache") = true);
        plan.attr("progress") = py::none();
        return result;
    } catch (...) {
        plan.attr("progress") = py::none();
        throw;
    }
}

// The longest run a plan's estimate found: (its steps, its seconds, or None where the plan does not
// say them).
std::pair<py::object, py::object> longest(py::object plan, py::object most) {
    return {at_least_one(most), py::getattr(plan, "estimated_longest", py::none())};
}

// The design-space table: the usual run's steps and time, and, when the probes' outcomes may make the
// search longer, the most steps it can take and the time they take.
void log_design_space(py::object self, py::object steps, py::object time,
                      std::pair<py::object, py::object> most = {py::none(), py::none()}) {
    steps = at_least_one(steps);
    py::object config = self.attr("config");
    py::object most_time = most.second;
    if (!most_time.is_none() && !(as_double(most_time) > as_double(time))) most_time = py::none();
    // The figures the table rounds, for a comparison with what the search then takes.
    if (!most_time.is_none())
        mod.debug(tk::format("Design space: estimated {:.3f} s, up to {:.3f} s", py::float_(as_double(time)),
                             py::float_(as_double(most_time))));
    py::object table = tk::lookup("tarvelo.logdesk", "console_out_formatter")
                           .attr("make_design_space_table")(steps, time, config[py::str("target")],
                                                            config[py::str("eval_key")],
                                                            py::arg("most_steps") = most.first,
                                                            py::arg("most_time") = most_time);
    mod.info(table);
}

// ---------------------------------------------------------------- nothing to change
// "Conv2d 3x3", "Conv2d 3x3 grouped", "Linear", "LSTM": a layer's native kind, with what decides
// whether a convolution can be changed.
std::string layer_kind(py::handle layer) {
    py::object native = py::getattr(layer, "native_layer", py::none());
    std::string kind = tk::str(
        py::type::of(native.is_none() ? py::reinterpret_borrow<py::object>(layer) : native).attr("__name__"));
    if (py::isinstance(layer, tk::lookup("tarvelo.framework.tessel", "BaseConvolution"))) {
        py::list sides;
        for (py::handle k : layer.attr("kernel_size")) sides.append(py::str(k));
        kind += " " + tk::str(py::str("x").attr("join")(sides));
        if (!tk::equal(layer.attr("groups"), py::int_(1))) kind += " grouped";
    }
    return kind;
}

// "Conv2d 3x3: 2, Conv2d 1x1: 1, Linear: 3": the kinds of the model's layers and how many of each.
// A kind carried whole (a torch encoder) is said with the layers inside it, which a reader counting the
// model's Linear layers would otherwise miss: "TransformerEncoder: 1 (carried whole, with the 6 Linear
// layers inside it)".
std::string model_kinds(py::object model) {
    std::vector<std::string> order;
    std::map<std::string, long> counts;
    std::map<std::string, std::vector<std::string>> inner_order;  // kind -> the kinds inside, first seen first
    std::map<std::string, std::map<std::string, long>> inner;
    py::object carried_of = model.attr("carried_layers");
    for (py::handle layer : model.attr("flat_view")()) {
        // A member that carries a module's own parameters (a class token) is no layer of the model.
        if (tk::truth(py::getattr(layer, "own_parameters", py::bool_(false)))) continue;
        std::string key = layer_kind(layer);
        if (!counts.count(key)) order.push_back(key);
        ++counts[key];
        for (auto item : py::dict(carried_of(layer))) {
            std::string kind = tk::str(item.first);
            if (!inner[key].count(kind)) inner_order[key].push_back(kind);
            inner[key][kind] += py::cast<long>(item.second);
        }
    }
    if (order.empty()) return "no layer the engine can parse";
    std::string text;
    for (const std::string& key : order) {
        text += (text.empty() ? "" : ", ") + key + ": " + std::to_string(counts[key]);
        if (inner_order[key].empty()) continue;
        std::vector<std::string> held;
        for (const std::string& kind : inner_order[key])
            held.push_back(tk::counted(py::int_(inner[key][kind]), kind + " layer"));
        text += " (carried whole, with the " + tk::listed(held) + " inside " + (counts[key] == 1 ? "it" : "them") + ")";
    }
    return text;
}

// "'fc1' (Linear)": a layer by its name in the native model.
std::string named(py::handle layer, py::dict names) {
    py::object native = py::getattr(layer, "native_layer", py::none());
    py::object name = native.is_none() ? py::object(py::none()) : names.attr("get")(tk::builtin("id")(native));
    std::string kind = layer_kind(layer);
    return name.is_none() ? kind : tk::format("{!r} ({})", name, kind);
}

// The layers a plan's layer view leaves out at the model's ends (its getter's `trim_io`): the
// convolutions and Linear layers at the graph's inputs and outputs (`io_layers`), or without a graph
// the first and last of them in flat order; `transformable` gets every such layer of the model, in flat
// order. None when the view keeps the ends.
py::object kept_ends(py::object plan, py::object model, py::list& transformable) {
    py::object getter = py::getattr(plan, "layer_getter", py::none());
    if (getter.is_none() || !tk::truth(py::getattr(getter, "trim_io", py::bool_(false)))) return py::none();
    py::tuple kinds = py::make_tuple(tk::lookup("tarvelo.framework.tessel", "BaseConvolution"),
                                     tk::lookup("tarvelo.framework.tessel", "Linear"));
    for (py::handle layer : model.attr("flat_view")())
        if (py::isinstance(layer, kinds)) transformable.append(layer);
    py::list ends;
    if (py::len(transformable) == 0) return ends;
    py::object io_of = py::getattr(getter, "io_layers", py::none());
    py::object io_layers = io_of.is_none() ? py::object(py::none()) : io_of(model);
    std::set<PyObject*> io;
    if (!io_layers.is_none())
        for (py::handle layer : io_layers) io.insert(layer.ptr());
    if (io.empty()) {
        io.insert(transformable[0].ptr());
        io.insert(transformable[py::len(transformable) - 1].ptr());
    }
    for (py::handle layer : transformable)
        if (io.count(layer.ptr())) ends.append(layer);
    return ends;
}

py::dict native_names(py::object model) {
    py::dict names;
    for (auto item : py::dict(model.attr("flat_native_dict_view")())) names[tk::builtin("id")(item.second)] = item.first;
    return names;
}

// For a plan whose layer view leaves out the layers at the model's inputs and outputs: which
// convolutions and Linear layers those are and which are left between them, so that a model whose
// only such layers are its ends (an embedding, a recurrent layer, then two Linear layers) reads as
// refused for that reason.
std::string ends_text(py::object plan, py::object model) {
    py::list inner;
    py::object kept = kept_ends(plan, model, inner);
    if (kept.is_none()) return "";
    py::dict names = native_names(model);
    std::vector<std::string> layers;
    for (py::handle layer : inner) layers.push_back(named(layer, names));
    if (layers.empty()) return " It has no convolution or Linear layer.";
    if (layers.size() == 1)
        return " Its only transformable layer (convolution or Linear), " + layers[0] +
               ", is its first and last and is kept as it is.";
    std::set<PyObject*> io;
    for (py::handle layer : kept) io.insert(layer.ptr());
    std::vector<std::string> end_names, between_names;
    py::list middle;
    for (size_t i = 0; i < layers.size(); ++i) {
        if (io.count(inner[i].ptr())) {
            end_names.push_back(layers[i]);
        } else {
            between_names.push_back(layers[i]);
            middle.append(inner[i]);
        }
    }
    bool chain_ends = end_names.size() == 2 && end_names.front() == layers.front() && end_names.back() == layers.back();
    std::string ends = chain_ends ? " Its first and last transformable layers (convolutions or Linear), " +
                                        tk::listed(end_names) + ", are kept as they are"
                                  : " Its transformable layers (convolutions or Linear) at the model's inputs and "
                                    "outputs, " + tk::listed(end_names) + ", are kept as they are";
    std::string between;
    for (const std::string& n : between_names) between += (between.empty() ? "" : ", ") + n;
    if (between.empty()) return ends + ", which leaves none.";
    py::object reasons_of = py::getattr(plan, "kept_reasons", py::none());
    if (reasons_of.is_none()) return ends + ", which leaves " + between + ".";
    // A plan with selection rules says why each layer between the ends is left as it is, and sums the
    // rules up in its `kept_summary`.
    py::list reasons = reasons_of(model, middle);
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> by_reason;
    for (size_t i = 0; i < py::len(reasons); ++i) {
        if (reasons[i].is_none()) continue;
        std::string reason = tk::str(reasons[i]);
        if (!by_reason.count(reason)) order.push_back(reason);
        by_reason[reason].push_back(between_names[i]);
    }
    if (order.empty()) return ends + ", which leaves " + between + ".";
    std::string why;
    for (const std::string& reason : order) {
        const std::vector<std::string>& named_layers = by_reason[reason];
        std::string list;
        for (const std::string& n : named_layers) list += (list.empty() ? "" : ", ") + n;
        why += (why.empty() ? "" : "; ") + list + ": " + reason;
    }
    py::object summary = py::getattr(plan, "kept_summary", py::str("none of the layers between them is changed"));
    return ends + ", and " + tk::str(summary) + " (" + why + ").";
}


// What the plan says to run instead on a model it would not change (its `empty_hint`), after a space.
std::string empty_hint(py::object plan, py::object model) {
    py::object hint_of = py::getattr(plan, "empty_hint", py::none());
    std::string hint = hint_of.is_none() ? "" : tk::str(hint_of(model));
    return hint.empty() ? hint : " " + hint;
}

[[noreturn]] void refuse_nothing(py::object self, py::object plan, const std::string& why) {
    py::object optimization = self.attr("optimization");
    py::object model = self.attr("model");
    tk::raise(mod.attr("TUserError"), tk::format("Nothing to optimize: '{}' changes {}. The model has {}.{} No layer would be replaced, "
                          "pruned or quantized, so no search was run.{}",
                          optimization, mod.attr("optimization_of")(optimization).attr("covers"), model_kinds(model),
                          why, empty_hint(plan, model)));
}

// A plan that would change no layer is refused before any training: a run over it would only
// retrain the reference and call that an optimization.
// A plan that names layers it cannot change (a recipe) refuses them here too (`refuse_unfit_layers`).
void refuse_empty(py::object self, py::object plan) {
    py::object is_empty = py::getattr(plan, "is_empty_run", py::none());
    if (!is_empty.is_none() && tk::truth(is_empty())) refuse_nothing(self, plan, ends_text(plan, self.attr("model")));
    py::object unfit = py::getattr(plan, "refuse_unfit_layers", py::none());
    if (!unfit.is_none()) unfit();
}

// Once the plan the run starts with is checked: the layers its view keeps as they are at the model's
// ends, named, so that a caller can check them against the model (a token model's first projection
// and its head, not every layer that reads its residual stream). A channel pruner does not prune them,
// yet cuts a channel they share with a layer it prunes (a ResNet's stem writes the residual stream of
// its first stage; a head reads the features of the layer before it): "kept as they are" would be
// untrue there, so its line says what is kept.
void say_kept_ends(py::object self, py::object plan, bool prunes = false) {
    py::object model = self.attr("model");
    py::list transformable;
    py::object kept = kept_ends(plan, model, transformable);
    if (kept.is_none() || py::len(kept) == 0) return;
    py::dict names = native_names(model);
    std::vector<std::string> end_names;
    for (py::handle layer : kept) end_names.push_back(named(layer, names));
    if (prunes)
        mod.info(tk::format("The model's first and last layers are not pruned: {}; a channel they share with a "
                            "pruned layer (a residual stream, the features a head reads) is cut with it, and the "
                            "model's inputs and outputs keep theirs", tk::listed(end_names)));
    else
        mod.info(tk::format("The model's first and last layers are kept as they are: {}", tk::listed(end_names)));
}

// A plan that needs the model's graph, on a model that has none: when its rules take none of the
// model's layers, each judged by itself (`own_reasons`), a forward that can be traced would change
// nothing either, and that is what the refusal says, not how to make the forward traceable.
void refuse_none_taken(py::object self, py::object plan) {
    py::object reasons_of = py::getattr(plan, "own_reasons", py::none());
    if (reasons_of.is_none()) return;
    py::object model = self.attr("model");
    py::tuple transformable = py::make_tuple(tk::lookup("tarvelo.framework.tessel", "BaseConvolution"),
                                             tk::lookup("tarvelo.framework.tessel", "Linear"));
    py::list layers;
    for (py::handle layer : model.attr("flat_view")())
        if (py::isinstance(layer, transformable)) layers.append(layer);
    py::list reasons = reasons_of(model, layers);
    std::vector<std::string> order;
    std::map<std::string, std::map<std::string, long>> kinds;  // reason -> layer kind -> count
    for (size_t i = 0; i < py::len(reasons); ++i) {
        if (reasons[i].is_none()) return;
        std::string reason = tk::str(reasons[i]);
        if (!kinds.count(reason)) order.push_back(reason);
        ++kinds[reason][layer_kind(layers[i])];
    }
    std::string why;
    for (const std::string& reason : order) {
        std::string counts;
        for (auto& [kind, count] : kinds[reason])
            counts += (counts.empty() ? "" : ", ") + tk::counted(py::int_(count), kind + " layer");
        why += (why.empty() ? "" : "; ") + counts + ": " + reason;
    }
    refuse_nothing(self, plan,
                   layers.empty() ? std::string(" It has no convolution or Linear layer.")
                                  : " Its rules take none of its layers (" + why + "): its forward cannot be "
                                    "traced into a graph either, but a graph would change nothing.");
}

// A copy of the reference for a plan to search from: its candidates are not the reference, and the
// log must not call them so. It holds the reference's tensors (`sharing_clone`): the plan clones its
// candidates from it, and whatever would write its tensors gives it copies of its own first, so a search
// costs no second set of the model's weights.
py::object candidate(py::object reference, py::object plan_cls) {
    bool in_place = tk::truth(py::getattr(plan_cls, "changes_its_model", py::bool_(false)));
    py::object sharing = py::getattr(reference, "sharing_clone", py::none());
    py::object model = in_place || sharing.is_none() ? reference.attr("clone")() : sharing();
    model.attr("name") = "Candidate";
    py::object profiler = py::getattr(model, "profiler", py::none());
    if (!profiler.is_none()) profiler.attr("name") = "Candidate";
    return model;
}

// ---------------------------------------------------------------- the plans of each optimization
// compose(composer, plan_config, reference) runs the plans of one optimization on candidates of
// `reference` and returns (best, second best or None).

// The first plan of each optimization, on a candidate of `reference`: its layer view says whether
// the optimization can change the model at all.
py::object recipe_plan(py::object self, py::object plan_config, py::object reference) {
    py::object merged = section_config(self, plan_config, py::str("custom"));
    py::object cls = merged[py::str("custom_compression")][py::str("plan_type")];
    return make_plan(self, cls, merged, candidate(reference, cls));
}

py::object compression_plan(py::object self, py::object plan_config, py::object reference) {
    py::object cls = mod.attr("DecomposeSearchPlan");
    return build_section_plan(self, cls, plan_config, "bsd", candidate(reference, cls));
}

// "bsp": the pruning entry of plan_config, not the plan's "bspu" section (fresh_plan_config says why).
py::object latency_plan(py::object self, py::object plan_config, py::object reference) {
    py::object cls = mod.attr("BspUniformPlan");
    return build_section_plan(self, cls, plan_config, "bsp", candidate(reference, cls));
}

// A candidate copied before the reference had its profile (the plan of the up-front check) gets a copy
// of the reference's profiler now, as a candidate copied now would have.
void take_reference_profiler(py::object model, py::object reference) {
    py::object profiler = py::getattr(reference, "profiler", py::none());
    if (profiler.is_none() || model.is(reference)) return;
    py::object copy = profiler.attr("clone")(py::arg("model") = model.attr("native_model"));
    copy.attr("name") = model.attr("name");
    model.attr("profiler") = copy;
}

// The plan `build(composer, plan_config, reference)` makes. The up-front check built it already when
// it was made by the same `build`, from an equal `plan_config`, on this `reference`: that plan is
// handed over, once, with the run's target and the reference's profile, rather than built again.
py::object first_plan(py::object self, py::object plan_config, py::object reference, py::object build) {
    py::object kept = py::getattr(self, "_checked_plan", py::none());
    self.attr("_checked_plan") = py::none();
    py::object config = self.attr("config");
    if (!kept.is_none()) {
        py::object plan = kept[py::str("plan")];
        if (py::object(kept[py::str("build")]).is(build) && py::object(kept[py::str("reference")]).is(reference) &&
            tk::equal(kept[py::str("plan_config")], plan_config) && tk::contains(config, "target") &&
            py::hasattr(plan, "retarget")) {
            py::object model = py::getattr(plan, "model", py::none());
            if (!model.is_none()) take_reference_profiler(model, reference);
            plan.attr("retarget")(config[py::str("target")]);
            return plan;
        }
    }
    return build(self, plan_config, reference);
}

// Only the decomposition search has a rank-cooking phase: a caller who asked for it elsewhere should
// know it did nothing.
void warn_ignored_deepsearch(py::object self) {
    py::object config = self.attr("config");
    if (tk::truth(config[py::str("deepsearch")]))
        mod.warning(tk::format("'deepsearch' adds a phase to 'compression' only: it has no effect on {!r}",
                               config[py::str("optimization")]));
}

py::object compose_recipe(py::object self, py::object plan_config, py::object reference) {
    warn_ignored_deepsearch(self);
    py::object plan = first_plan(self, plan_config, reference, mod.attr("_recipe_plan"));
    refuse_empty(self, plan);
    say_kept_ends(self, plan);
    mod.info("Analyzing design space...");
    auto st = estimate(plan);
    log_design_space(self, table_steps(plan, st.first), st.second, longest(plan, st.first));
    mod.info("Applying config-based optimization");
    return py::make_tuple(plan.attr("run")(), py::none());
}

py::object compose_compression(py::object self, py::object plan_config, py::object reference) {
    py::object config = self.attr("config");
    mod.info("This is a compression styled composition");
    bool deepsearch = tk::truth(config[py::str("deepsearch")]);
    py::object bsd = first_plan(self, plan_config, reference, mod.attr("_compression_plan"));
    refuse_empty(self, bsd);
    say_kept_ends(self, bsd);
    mod.info("Analyzing design space...");
    auto st = estimate(bsd);
    py::object steps = table_steps(bsd, st.first), time = st.second;
    auto most = longest(bsd, st.first);
    py::object bsc = py::none();
    py::object cst_steps = py::int_(0), cst_time = py::float_(0.0);
    if (deepsearch) {
        mod.debug("BSC is activated");
        bsc = build_section_plan(self, mod.attr("CookSearchPlan"), plan_config, "bsc", reference);
        auto cst = estimate(bsc);
        cst_steps = cst.first;
        cst_time = cst.second;
        steps = steps + table_steps(bsc, cst.first);
        time = time + cst.second;
        auto cooked = longest(bsc, cst.first);
        most.first = most.first + cooked.first;
        if (!most.second.is_none())
            most.second = most.second + (cooked.second.is_none() ? cst.second : cooked.second);
    }
    log_design_space(self, steps, time, most);
    mod.userinfo("Phase 1");
    py::object best = run_with_progress(bsd, st.first, st.second);
    py::object tracker = bsd.attr("second_best_tracker");
    py::object second = tracker.attr("second_solution");
    if (deepsearch) {
        best.attr("profiler").attr("compare")(reference.attr("profiler"), py::arg("device") = config[py::str("device")],
                                              py::arg("print_mode") = "debug");
        // Phase 2 works on a copy, so a cooking that fails half-way leaves the phase-1 best intact.
        bsc.attr("model") = best.attr("clone")();
        // A preparation made for the cooking plan's former model must not serve the new one.
        self.attr("preparations").attr("forget")();
        bsc.attr("second_best_tracker") = tracker;
        try {
            mod.userinfo("Phase 2");
            py::object cooked = run_with_progress(bsc, cst_steps, cst_time);
            py::object cooked_second = tracker.attr("second_solution");
            best = cooked;
            second = cooked_second;
        } catch (py::error_already_set& e) {
            if (!e.matches(mod.attr("NoSuitableLayerFound"))) throw;
            mod.debug("BSC could not be ran, no suitable layers found");
        }
    }
    return py::make_tuple(best, second);
}

py::object compose_latency(py::object self, py::object plan_config, py::object reference) {
    mod.info("This is an acceleration styled composition");
    warn_ignored_deepsearch(self);
    py::object bsp = first_plan(self, plan_config, reference, mod.attr("_latency_plan"));
    refuse_empty(self, bsp);
    say_kept_ends(self, bsp, true);
    mod.info("Analyzing design space...");
    auto st = estimate(bsp);
    log_design_space(self, table_steps(bsp, st.first), st.second, longest(bsp, st.first));
    // A search that judged its candidates by the metric alone has its answer chosen without timing too.
    self.attr("_untimed_choice") = bsp.attr("config").attr("get")("latency_runtime", py::none()).is_none();
    mod.userinfo("Phase 1");
    py::object best = run_with_progress(bsp, st.first, st.second);
    return py::make_tuple(best, bsp.attr("second_best_tracker").attr("second_solution"));
}

// The plan defaults by section that compose_masterpiece hands the optimization's `compose`: "custom"
// (a recipe), "bsd" (decomposition), "bsc" (rank cooking) and "bsp" (channel pruning), each empty.
// The built-in compositions leave them so (each plan's own defaults, under the run's configuration,
// are what they want); a registered optimization may fill one (section_config reads it). The pruning
// entry is "bsp" while the pruning plan and the configuration name their section "bspu": the entry is
// merged under the run's configuration (section_config), and the plan then takes its own "bspu"
// section out of what it is given. Both names are kept; neither is a typo of the other.
py::dict fresh_plan_config() {
    py::dict plan_config;
    for (const char* section : {"custom", "bsd", "bsc", "bsp"}) plan_config[section] = py::dict();
    return plan_config;
}

// The configured optimization, taken by the composer with what its plans read of it: whether they
// time their candidates. The plans read it when they are built, the up-front check's plan included.
py::object take_optimization(py::object self) {
    py::object config = self.attr("config");
    py::object optimization = config[py::str("optimization")];
    self.attr("optimization") = optimization;
    py::object kind = mod.attr("optimization_of")(optimization);
    config[py::str("time_candidates")] = py::bool_(tk::truth(kind.attr("timed")));
    // Set by a search that judges its candidates by the metric alone (see `quicker`).
    self.attr("_untimed_choice") = false;
    return kind;
}

// A plan that chooses its layers on the model's graph fails on a model the adaptor cannot parse into
// one: the caller's to change, said in one line with the parser's reason.
[[noreturn]] void refuse_untraceable(py::object self, py::error_already_set& e) {
    py::object optimization = self.attr("optimization");
    std::string other = tk::equal(optimization, py::str("compression"))
                            ? ""
                            : " choose an optimization that does without one (\"compression\" takes the layers in "
                              "their order), or";
    tk::raise_from(mod.attr("TUserError"),
                   tk::format("'{}' needs the model's graph, which cannot be built: {}. No search was run:{} give the "
                              "model a forward that can be traced",
                              optimization, e.value(), other),
                   e);
}

// Before the reference is profiled or exported: a model the optimization cannot change is refused
// at once, from the layer view of the plan the optimization starts with. That plan is kept for the
// play (first_plan); its preparation is not: it holds a trainer made before the target was known.
void refuse_empty_run(py::object self) {
    self.attr("_checked_plan") = py::none();
    py::object build = take_optimization(self).attr("plan");
    if (build.is_none()) return;
    py::dict plan_config = fresh_plan_config();
    py::object plan;
    try {
        plan = build(self, plan_config, self.attr("model"));
        refuse_empty(self, plan);
    } catch (py::error_already_set& e) {
        self.attr("preparations").attr("forget")();
        if (e.matches(mod.attr("GraphParsingError"))) {
            if (plan) refuse_none_taken(self, plan);
            refuse_untraceable(self, e);
        }
        throw;
    } catch (...) {
        self.attr("preparations").attr("forget")();
        throw;
    }
    self.attr("preparations").attr("forget")();
    py::dict kept;
    kept["plan"] = plan;
    kept["build"] = build;
    kept["plan_config"] = plan_config;
    kept["reference"] = self.attr("model");
    self.attr("_checked_plan") = kept;
}

py::object compose_masterpiece(py::object self, py::object plan_config) {
    py::object reference = self.attr("model");
    std::vector<py::object> pair =
        tk::unpack(mod.attr("optimization_of")(self.attr("optimization")).attr("compose")(self, plan_config, reference), 2);
    py::object best = pair[0], second = pair[1];

    py::object touch = self.attr("final_touch");
    if (!touch.is_none()) {
        // The fusion changes the model in place: never the tensors of the search's base.
        best = mod.attr("owned")(best);
        if (!second.is_none()) second = mod.attr("owned")(second);
        py::object single = mod.attr("SingleStepPlan");
        // The run's set of named refusals: a fusion refused in both models is named once.
        py::object plan = single(touch, self.attr("framework"), self.attr("ds"), best, self.attr("config"), reference);
        plan.attr("named_refusals") = self.attr("named_refusals");
        best = plan.attr("run")();
        if (!second.is_none()) {
            plan = single(touch, self.attr("framework"), self.attr("ds"), second, self.attr("config"), reference);
            plan.attr("named_refusals") = self.attr("named_refusals");
            plan.attr("verbose") = false;
            second = plan.attr("run")();
            mod.debug(tk::format("Final touch {!r} applied to the second best model", touch));
        }
    }
    return py::make_tuple(best, second);
}

// ---------------------------------------------------------------- judgement
// A model's (median, spread) latency in `runtime`, from the figures measured for the judgement.
py::object latency_of(py::object self, py::handle model, py::handle runtime) {
    py::list timed = self.attr("_timed");
    py::object figures = py::dict(self.attr("_latency"))[runtime];
    for (size_t i = 0; i < py::len(timed); ++i)
        if (py::object(timed[i]).ptr() == model.ptr()) return figures[py::int_(i)];
    tk::raise(tk::KeyError(), "a model whose latency was not measured");
}

// Whether `model` runs faster than `other`: in the runtime the model is deployed to (onnxruntime for
// an onnx export, else the framework's own), by more than the noise of the measurement. The
// profiler's single figure serves only an adaptor that cannot time models in turns.
bool faster(py::object self, py::object model, py::object other) {
    py::dict figures = self.attr("_latency");
    py::object runtime = mod.attr("latency_runtime")(self.attr("config"));
    if (!tk::contains(figures, runtime)) runtime = py::str("native");
    if (tk::contains(figures, runtime))
        return tk::truth(mod.attr("clearly_faster")(latency_of(self, model, runtime), latency_of(self, other, runtime)));
    auto time_of = [&](py::object m) {
        return m.attr("profiler").attr("compute_status")("execution_time",
                                                         py::arg("batch_size") = self.attr("profiler_batch_size"),
                                                         py::arg("device") = self.attr("config")[py::str("device")]);
    };
    return time_of(model) < time_of(other);
}

// Whether `model` is the quicker answer than `other`, as the "latency" optimization chooses between the
// search's best and its second best: timed in turns, or, where the search judged its candidates by the
// metric alone ('bspu.latency_runtime: None'), by fewer multiply-accumulates per sample (else fewer
// parameters), so that the choice rests on no measurement either and one command returns one model.
bool quicker(py::object self, py::object model, py::handle status, py::object other, py::handle other_status) {
    if (!tk::truth(py::getattr(self, "_untimed_choice", py::bool_(false)))) return faster(self, model, other);
    for (const char* key : {"macs", "model_size"}) {
        if (!tk::contains(status, key) || !tk::contains(other_status, key)) continue;
        py::object mine = status[py::str(key)], theirs = other_status[py::str(key)];
        if (mine.is_none() || theirs.is_none()) continue;
        return tk::less(mine, theirs);
    }
    return false;
}

// Whether a model reaches the goal of the optimization: the target metric, and the
// optimization's own success rule against the reference.
bool reaches_goal(py::object self, py::object model, py::handle status, py::handle ref_status) {
    py::object config = self.attr("config");
    if (!tk::greater_equal(status[py::str("eval_metric")], config[py::str("target")])) return false;
    return tk::truth(mod.attr("optimization_of")(self.attr("optimization")).attr("succeeds")(self, model, status, ref_status));
}

// Whether `model` is a better answer than `other` by the optimization's second-best rule.
bool better(py::object self, py::object model, py::handle status, py::object other, py::handle other_status) {
    return tk::truth(
        mod.attr("optimization_of")(self.attr("optimization")).attr("prefers")(self, model, status, other, other_status));
}

// Whether two models have the same layers with the same settings (weights aside, and what their
// forwards keep on their modules: the two ran different passes); false when the adaptor cannot tell.
bool same_architecture(py::object model, py::object other) {
    py::object mine = py::getattr(model, "native_architecture", py::none());
    py::object theirs = py::getattr(other, "native_architecture", py::none());
    if (mine.is_none() || theirs.is_none()) return false;
    py::object a = mine(), b = theirs();
    return tk::truth(a) && tk::equal(a, b);
}

// The mode (training or evaluation) a native model is in: the mode of each of its modules where the
// adaptor's model tells them (`native_modes`), else the native model's one flag; None when it has no
// such notion.
py::object native_mode(py::object model) {
    py::object modes = py::getattr(model, "native_modes", py::none());
    if (!modes.is_none()) return modes();
    return py::getattr(py::getattr(model, "native_model", py::none()), "training", py::none());
}

// Training between the steps leaves a model in training mode; what the caller gets back is in the
// mode the caller handed the reference over in, module by module where the adaptor keeps them (a
// layer a replacement made takes the mode of the one it replaced).
void restore_mode(py::object model, py::object mode) {
    if (model.is_none() || mode.is_none()) return;
    py::object set_modes = py::getattr(model, "set_native_modes", py::none());
    if (!set_modes.is_none() && PyDict_Check(mode.ptr())) {
        set_modes(mode);
        return;
    }
    py::object train = py::getattr(py::getattr(model, "native_model", py::none()), "train", py::none());
    if (!train.is_none() && PyCallable_Check(train.ptr())) train(mode);
}

void name_model(py::object model, const char* label) {
    model.attr("name") = label;
    model.attr("profiler").attr("name") = label;
}

// Every comparison with NaN is false: a model whose metric is NaN or infinite would pass for one that
// merely missed the target, and be returned. It has failed, and so has the run when it is the answer.
void refuse_non_finite_result(py::object self, py::handle status, py::handle ref_metric) {
    py::object metric = status[py::str("eval_metric")];
    if (tk::finite_number(metric)) return;
    py::object config = self.attr("config");
    py::object key = config[py::str("eval_key")];
    tk::raise(mod.attr("TUserError"), tk::format("The optimized model gave {} = {} on the '{}' split (the reference model gave {:.6g}): a "
                          "model without a finite metric has failed, and no model is returned. Check 'eval_func' on "
                          "the trained models and the training settings.",
                          key, metric, config[py::str("eval_split")], ref_metric));
}

// ---------------------------------------------------------------- play, step by step

// The reference's profiler, measuring the configured metric, with the caller's profiler functions.
py::object enable_reference_profiler(py::object self) {
    py::object config = self.attr("config");
    py::object eval_key = config[py::str("eval_key")];
    py::object unit = tk::equal(eval_key, "accuracy") ? py::object(py::str("%")) : eval_key;
    // Every later result checked as the first one was before the run: a None, a text or a tensor is
    // named with the function.
    py::object checked = mod.attr("CheckedMetric")(config[py::str("eval_func")], config[py::str("eval_split")], eval_key);
    py::object metric = mod.attr("ComputeEvalMetric")(py::arg("func") = checked,
                                                  py::arg("default_split") = config[py::str("eval_split")],
                                                  py::arg("key") = eval_key, py::arg("unit_name") = unit);
    py::object profiler = self.attr("model").attr("enable_profiler")(self.attr("ds"), metric);
    profiler.attr("display_status_filter_func") =
        mod.attr("make_display_filter_function")(py::arg("exclude") = mod.attr("DISPLAY_EXCLUDED_KEYS"));
    for (py::handle pf : self.attr("profiler_functions")) {
        mod.debug(tk::format("Injecting user-defined profiler function '{}'", pf));
        profiler.attr("register_profiler_function")(pf, py::arg("override") = true);
    }
    return profiler;
}

// The keys an optimization judges by are required up front: a profiler that cannot measure them
// would only fail after the whole search.
void require_status_keys(py::object profiler, py::object kind) {
    py::list required = tk::copy_list(mod.attr("REQUIRED_STATUS_KEYS"));
    for (py::handle key : kind.attr("requires"))
        if (!tk::contains(required, key)) required.append(key);
    for (py::handle key : required) {
        if (tk::truth(profiler.attr("status_contains")(key))) continue;
        py::object keys = profiler.attr("status_keys")();
        py::object missing = tk::builtin("set")(required).attr("difference")(tk::builtin("set")(keys));
        tk::raise(mod.attr("TUserError"), tk::format("Tarvelo requires status key(s) '{}' missing from Profiler's keys '{}'", missing,
                              tk::builtin("tuple")(keys)));
    }
}

// A reference metric that is NaN or infinite: every candidate would compare with it as false, so the
// search would run to its end and judge nothing. A broken evaluation is the caller's to fix first.
py::object check_reference_metric(py::object metric, py::object key, py::object split) {
    if (!tk::finite_number(metric))
        tk::raise(mod.attr("TUserError"),
                  tk::format("The evaluation of the reference model gave {} = {} on the '{}' split: the search needs "
                             "a finite metric to compare candidates with. Check 'eval_func' and the data.",
                             key, metric, split));
    return py::none();
}

// The reference's profile, whose metric must be finite.
py::dict profile_reference(py::object self, py::object profiler) {
    py::object config = self.attr("config");
    profiler.attr("compute_network_status")(py::arg("device") = config[py::str("device")], py::arg("print_mode") = "info",
                                            py::arg("recompute") = true, py::arg("short_print") = true,
                                            py::arg("batch_size") = self.attr("profiler_batch_size"));
    py::dict ref_status = profiler.attr("status_to_dict")();
    check_reference_metric(ref_status[py::str("eval_metric")], config[py::str("eval_key")], config[py::str("eval_split")]);
    return ref_status;
}

// The allowed drop from the reference's metric: the configured 'delta', or the distance from the
// reference to a configured 'target'. A target no model can meet (above the reference, or below zero)
// is refused; the conductor asks this as soon as it has evaluated the reference, before any export.
// Below zero counts for a metric that never goes negative, as an accuracy or an IoU: a reference
// below zero shows one that does (an error negated, as a regression's greater-is-better metric is),
// whose targets lie below zero as a rule.
py::object allowed_drop(py::object config, py::object ref_metric) {
    py::object eval_key = config[py::str("eval_key")];
    bool given = tk::contains(config, "delta");
    py::object delta;
    if (given) {
        delta = config[py::str("delta")];
    } else {
        py::object target = config[py::str("target")];
        if (tk::less(ref_metric, target))
            tk::raise(mod.attr("TUserError"), tk::format("The configured 'target' {} is above the reference model's {} {}, so no model can "
                                  "meet it. Please provide a lower target.",
                                  tk::figures_apart(target, ref_metric), eval_key,
                                  tk::figures_apart(ref_metric, target)));
        delta = ref_metric - target;
    }
    py::object ref_target = ref_metric - delta;
    if (!tk::less(ref_target, py::int_(0)) || tk::less(ref_metric, py::int_(0))) return delta;
    std::string message = tk::format(
        "Computed target is negative and there is therefore nothing to optimize. Please provide a lower delta. "
        "({} {}={}, delta={}, target={})",
        config[py::str("eval_split")], eval_key, tk::fixed6(ref_metric), tk::fixed6(delta), tk::fixed6(ref_target));
    // A metric given as a fraction with a delta meant in percentage points is the usual cause. A metric
    // of 0 says nothing of its scale: every delta above 0 is too large for it.
    if (given && tk::greater(ref_metric, py::int_(0)) && !tk::greater(ref_metric, py::int_(1)) &&
        !tk::less(delta, py::int_(1)))
        message += tk::format(" The metric looks like a fraction (the reference's is {:.6g}, between 0 and 1) and "
                              "'delta' is in the metric's own units: a drop of {} of a percentage is a "
                              "'delta' of {:.6g} here.",
                              ref_metric, tk::counted(delta, "point"), delta * py::float_(0.01));
    tk::raise(mod.attr("TUserError"), message);
}

// Sets the configuration's "target" (and "ref_target") from the reference's metric and returns the
// allowed drop.
py::object set_target(py::object self, py::object ref_metric) {
    py::object config = self.attr("config");
    py::object eval_key = config[py::str("eval_key")];
    py::object delta = allowed_drop(config, ref_metric);
    py::object ref_target = ref_metric - delta;
    config[py::str("target")] = ref_target;
    config[py::str("ref_target")] = ref_target;
    py::object tol = config[py::str("delta_tol")];
    if (tk::truth(tol)) {
        py::object widened = ref_metric - (delta + delta * tol);
        // The tolerance widens the search's bar, but never below zero for a metric that cannot go below:
        // a negative target would accept any model at all.
        if (tk::less(widened, py::int_(0)) && !tk::less(ref_metric, py::int_(0))) widened = py::float_(0.0);
        config[py::str("target")] = widened;
        mod.info(tk::format("Target {} {:.6g}: reference {:.6g} - delta {:.6g}, widened by the delta tolerance {:.6g}",
                            eval_key, widened, ref_metric, delta, tol));
    } else {
        mod.info(tk::format("Target {} {:.6g}: reference {:.6g} - delta {:.6g}", eval_key, ref_target, ref_metric,
                            delta));
    }
    return delta;
}

// The warning that the optimized model misses the target metric.
void warn_below_target(py::object self, py::handle metric) {
    py::object config = self.attr("config");
    py::object target = config[py::str("target")];
    mod.warning(tk::format("The optimized model's {} {} is below the target {}", config[py::str("eval_key")],
                           tk::figures_apart(metric, target), tk::figures_apart(target, metric)));
}

// Runs the optimization's plans: (best, second best or None). Once they are done, or have failed,
// their preparation (trainers, model copies) need not outlive them.
std::vector<py::object> run_plans(py::object self) {
    self.attr("final_touch") = tk::truth(self.attr("config")[py::str("bn_fusion")])
                                   ? py::object(py::str("bn_fuse"))
                                   : py::object(py::none());
    py::dict plan_config = fresh_plan_config();
    std::vector<py::object> pair;
    try {
        pair = tk::unpack(self.attr("compose_masterpiece")(plan_config), 2);
    } catch (...) {
        self.attr("preparations").attr("forget")();
        self.attr("_checked_plan") = py::none();
        throw;
    }
    self.attr("preparations").attr("forget")();
    // A compose that did not take the up-front check's plan leaves it: it is not kept beyond the plans.
    self.attr("_checked_plan") = py::none();
    return pair;
}

// The plans' answer as the judgement sees it.
struct Judgement {
    py::object best, second;
    py::dict best_status;
    bool masterpiece = false, unchanged = false;
};

void compare_with_reference(py::object self, py::object model, const char* print_mode, bool recompute) {
    model.attr("profiler").attr("compare")(self.attr("model").attr("profiler"),
                                           py::arg("device") = self.attr("config")[py::str("device")],
                                           py::arg("print_mode") = print_mode, py::arg("recompute") = recompute,
                                           py::arg("short_print") = true,
                                           py::arg("batch_size") = self.attr("profiler_batch_size"));
}

// The latency figures of the judgement, measured once: a rerun of the run (the same models, settings
// and data) reads them back instead of timing again, so it reaches the same verdict and returns the
// same model.
py::object verdict_latency(py::object self, py::list timed) {
    py::object measure = tk::function("measure()", [self, timed]() { return self.attr("measure_latency")(timed); });
    if (!tk::truth(mod.attr("TarveloCache").attr("enabled")())) return measure();
    std::string text = "verdict|runtime=" + tk::str(mod.attr("latency_runtime")(self.attr("config"))) +
                       "|batch=" + tk::str(self.attr("profiler_batch_size"));
    for (py::handle model : timed) text += "|" + tk::str(model.attr("checkpoint_hash")());
    for (auto item : py::dict(tk::call("tarvelo.tcache", "data_digests", self.attr("ds"))))
        text += "|" + tk::str(item.first) + "=" + tk::str(item.second);
    py::object seed = tk::call("tarvelo.core.seeding", "chosen_seed");
    if (!seed.is_none()) text += "|seed=" + tk::str(seed);
    return tk::call("tarvelo.tcache", "replayed", py::str(text), measure);
}

// Whether the best reaches the optimization's goal. Latency of every model the judgement compares is
// measured here, together in turns. A manual recipe is applied as asked and its model returned, but
// it succeeds only as a search does: at or above the target and by its own rule (for "quantization":
// fewer bytes at the layers' bit widths); each rule it misses is said. A search or a recipe may end
// with no layer changed at all (every operation refused, every candidate rejected): that is the
// reference retrained, not an optimization.
void judge_best(py::object self, py::object kind, py::handle ref_status, Judgement& j) {
    py::object config = self.attr("config");
    name_model(j.best, "Optimized Model");
    // Measured here, shown once the answer is known: a promoted second best would otherwise follow
    // a first "Optimized Model" line that is no longer the answer.
    compare_with_reference(self, j.best, "debug", true);
    j.best_status = j.best.attr("profiler").attr("status_to_dict")();
    py::list timed;
    timed.append(self.attr("model"));
    timed.append(j.best);
    if (!j.second.is_none()) timed.append(j.second);
    self.attr("_timed") = timed;
    self.attr("_latency") = verdict_latency(self, timed);
    j.masterpiece = reaches_goal(self, j.best, j.best_status, ref_status);
    if (tk::truth(kind.attr("recipe"))) {
        py::object metric = j.best_status[py::str("eval_metric")];
        bool meets_target = tk::greater_equal(metric, config[py::str("target")]);
        if (!meets_target) warn_below_target(self, metric);
        bool improves = tk::truth(kind.attr("succeeds")(self, j.best, j.best_status, ref_status));
        if (!improves)
            mod.warning(tk::format("The optimized model is not {} than the reference", kind.attr("improvement")));
        // A target the caller set (a delta or a target) must be met; the one a recipe run without
        // either gets (the reference's own metric) only warns, the recipe being applied as asked.
        bool target_counts = tk::truth(self.attr("target_asked"));
        j.masterpiece = (meets_target || !target_counts) && improves;
    }
    j.unchanged = same_architecture(j.best, self.attr("model"));
    if (j.unchanged) j.masterpiece = false;
}

// The figures shown are measured again when the weights changed since the judgement (a forward that
// writes its weights as it runs, a metric that does): a success stands only beside a shown metric at
// or above the target.
void recheck_shown_metric(py::object self, Judgement& j) {
    py::object config = self.attr("config");
    py::dict shown = j.best.attr("profiler").attr("status_to_dict")();
    if (!tk::contains(shown, "eval_metric")) return;
    py::object judged = j.best_status[py::str("eval_metric")], now = shown[py::str("eval_metric")];
    if (tk::equal(judged, now)) return;
    j.best_status = shown;
    if (!j.masterpiece || tk::greater_equal(now, config[py::str("target")])) return;
    mod.warning(tk::format("The optimized model's {} went from {} to {} when it was evaluated again: its weights "
                           "changed in between (a forward or a metric that writes the model's weights as it runs)",
                           config[py::str("eval_key")], tk::figures_apart(judged, now), tk::figures_apart(now, judged)));
    j.masterpiece = false;
}

// A model of the reference's architecture holds the reference's state bit for bit when no training
// changed it (the caller's loop trains no final model; a training that changed nothing): it is the
// reference as it was, not retrained.
// Compared by the profiler's digest of the parameters and buffers; unknown (false) without one.
bool holds_reference_state(py::object self, py::object model) {
    py::object reference = self.attr("model");
    py::object backend = py::getattr(py::getattr(reference, "profiler", py::none()), "backend", py::none());
    if (backend.is_none() || !py::hasattr(backend, "state_digest")) return false;
    py::object mine = py::getattr(model, "native_model", py::none());
    py::object theirs = py::getattr(reference, "native_model", py::none());
    if (mine.is_none() || theirs.is_none()) return false;
    return tk::equal(backend.attr("state_digest")(mine), backend.attr("state_digest")(theirs));
}

// What Job.run gives back when no layer was changed, and why: the reference as it was when its training
// to convergence was not kept or changed none of its weights, else the reference retrained.
std::pair<std::string, std::string> unchanged_outcome(py::object self, py::object best) {
    if (tk::truth(py::getattr(best, "final_training_discarded", py::bool_(false))))
        return {"the reference model as it was", " and its training to convergence was not kept"};
    if (holds_reference_state(self, best))
        return {"the reference model as it was", " and no training changed its weights"};
    return {"the reference architecture, retrained", ""};
}

// Why the second best takes the best's place, in the order it happened: a candidate the search judged
// below the target met it once trained to convergence, and it beats what the search kept (a model
// the search changed, or the reference architecture, retrained, when it kept no candidate).
std::string promotion_line(py::object self, py::object kind, py::object best, py::object second, py::handle status,
                           bool best_unchanged) {
    py::object config = self.attr("config");
    py::object key = config[py::str("eval_key")], target = config[py::str("target")];
    py::object now = status[py::str("eval_metric")];
    py::object searched = py::getattr(second, "search_metric", py::none());
    std::string line;
    if (!searched.is_none() && tk::less(searched, target))
        line = tk::format("The final training brought the search's second best model over the target ({} {} in "
                          "the search, {} after it; target {})",
                          key, tk::figures_apart(searched, target), tk::figures_apart(now, target),
                          tk::figures_apart(target, searched));
    else
        line = tk::format("The search's second best model meets the target after its final training ({} {}; "
                          "target {})",
                          key, tk::figures_apart(now, target), tk::figures_apart(target, now));
    if (best_unchanged)
        return line + tk::format(" and is {} than the reference: it is returned as the optimized model, in place of "
                                 "{}, which the search kept",
                                 kind.attr("improvement"), unchanged_outcome(self, best).first);
    if (tk::truth(py::getattr(self, "_untimed_choice", py::bool_(false))))
        return line + " and needs fewer multiply-accumulates per sample than the search's best model (judged without "
                      "timing, as 'bspu.latency_runtime' is None): it is returned as the optimized model";
    return line + tk::format(" and is {} than the search's best model: it is returned as the optimized model",
                             kind.attr("improvement"));
}

// A second best that meets the goal too, and may look the better answer (a better metric, fewer
// parameters), loses on a measurement the closing lines would not show: the timing that decided is named.
void say_best_kept(py::object self, py::object kind, const Judgement& j, py::handle second_status) {
    if (!tk::truth(kind.attr("timed"))) return;
    py::object config = self.attr("config");
    std::string why;
    if (tk::truth(py::getattr(self, "_untimed_choice", py::bool_(false)))) {
        why = "it needs no fewer multiply-accumulates per sample (judged without timing, as 'bspu.latency_runtime' "
              "is None)";
    } else {
        py::dict figures = self.attr("_latency");
        py::object runtime = mod.attr("latency_runtime")(config);
        if (!tk::contains(figures, runtime)) runtime = py::str("native");
        if (!tk::contains(figures, runtime)) return;
        auto ms = [&](py::object model) {
            py::object pair = latency_of(self, model, runtime);
            return tk::format("{:.3f} ± {:.3f} ms", py::float_(1000.0) * py::object(pair[py::int_(0)]),
                              py::float_(1000.0) * py::object(pair[py::int_(1)]));
        };
        py::object label = py::getattr(self.attr("framework"), "latency_runtime_label", py::none());
        why = tk::format("in {} it is not faster beyond the spread of the timings ({} against the best's {}, "
                         "medians ± half the interquartile range)",
                         label.is_none() ? runtime : label(runtime), ms(j.second), ms(j.best));
    }
    py::object key = config[py::str("eval_key")];
    mod.userinfo(tk::format("The search's best model is returned, not its second best, which meets the target too ({} "
                            "{} against {}, {:,} against {:,} parameters): {}",
                            key, tk::figures_apart(second_status[py::str("eval_metric")], j.best_status[py::str("eval_metric")]),
                            tk::figures_apart(j.best_status[py::str("eval_metric")], second_status[py::str("eval_metric")]),
                            second_status[py::str("model_size")],
                            j.best_status[py::str("model_size")], why));
}

// The second best is trained to the end as well; when it then meets the goal and beats the best (or
// the best failed), it is the better answer and takes the best's place.
void promote_second_best(py::object self, py::object kind, py::handle ref_status, Judgement& j) {
    py::object config = self.attr("config");
    bool best_failed = !tk::finite_number(j.best_status[py::str("eval_metric")]);
    if (best_failed && !j.second.is_none())
        mod.warning(tk::format("The optimized model gave {} = {}, not a finite number: it has failed",
                               config[py::str("eval_key")], j.best_status[py::str("eval_metric")]));
    if (j.second.is_none() || tk::truth(kind.attr("recipe"))) return;
    py::dict second_status = j.second.attr("profiler").attr("compute_network_status")(
        py::arg("device") = config[py::str("device")], py::arg("batch_size") = self.attr("profiler_batch_size"));
    if (!reaches_goal(self, j.second, second_status, ref_status)) return;
    if (j.masterpiece && !better(self, j.second, second_status, j.best, j.best_status)) {
        say_best_kept(self, kind, j, second_status);
        return;
    }
    mod.userinfo(best_failed ? std::string("The second best model meets the target: it is returned as the optimized "
                                           "model")
                             : promotion_line(self, kind, j.best, j.second, second_status, j.unchanged));
    std::swap(j.best, j.second);
    std::swap(j.best_status, second_status);
    j.masterpiece = true;
    j.unchanged = same_architecture(j.best, self.attr("model"));
    name_model(j.best, "Optimized Model");
}

// A distinct second best is kept when the answer succeeded and the second stays within twice the
// allowed drop; otherwise it is dropped. A kept one is announced with its figures, and with its metric
// when that is below the target: it is exported beside the answer, so the console must say what it is.
// When the answer failed, the second best failed too (it was tried in its place): it is not kept.
void keep_second_best(py::object self, py::object ref_metric, py::object delta, Judgement& j) {
    if (j.second.is_none()) return;
    if (!j.masterpiece) {
        mod.debug("The second best model is not kept: the optimized model does not reach the goal");
        j.second = py::none();
        return;
    }
    // What a promotion leaves in the second place may be the reference architecture: no optimization,
    // and no second best to offer beside the answer.
    if (same_architecture(j.second, self.attr("model"))) {
        mod.debug("The second best model is not kept: it has the reference's architecture");
        j.second = py::none();
        return;
    }
    py::object second_target = ref_metric - py::int_(2) * delta;
    py::object status = j.second.attr("profiler").attr("compute_network_status")(
        py::arg("device") = self.attr("config")[py::str("device")]);
    py::object second_metric = status[py::str("eval_metric")];
    if (!tk::finite_number(second_metric))
        mod.warning(tk::format("The second best model gave {} = {}, not a finite number: it has failed and is not kept",
                               self.attr("config")[py::str("eval_key")], second_metric));
    if (!tk::greater_equal(second_metric, second_target)) {
        j.second = py::none();
        return;
    }
    mod.info("Tarvelo also found a second best model");
    py::object config = self.attr("config");
    if (!tk::greater_equal(second_metric, config[py::str("target")]))
        mod.warning(tk::format("The second best model's {} {} is below the target {} (within twice the allowed drop, "
                               "{}): it is exported as 'second_best_model' all the same",
                               config[py::str("eval_key")], tk::figures_apart(second_metric, config[py::str("target")]),
                               tk::figures_apart(config[py::str("target")], second_metric),
                               tk::figures_apart(second_target, second_metric)));
    name_model(j.second, "Second Model");
    compare_with_reference(self, j.second, "info", false);
}

// Layers that shared a weight in the reference and no longer do in `model`, each tie named once:
// channel pruning cuts each layer of a tie on its own, which stores the weight once per layer (and a
// caller who ties them again when reloading would lose one of the copies). Taken tensor by tensor, not
// by the groups of layers linked through any chain of ties: a head whose bias its holder owns and whose
// weight is the embedding's (BERT's masked-LM head) has two ties, and a prune that cuts the weight's
// leaves the bias's as it was.
std::vector<std::vector<std::string>> tied_paths(py::object model) {
    std::vector<std::vector<std::string>> ties;
    py::object shared = py::getattr(model, "shared_weights", py::none());
    if (shared.is_none()) return ties;
    for (py::handle entry : tk::copy_list(shared())) {
        std::vector<std::string> paths;
        for (py::handle layer : tk::copy_list(tk::unpack(py::reinterpret_borrow<py::object>(entry), 2)[0]))
            paths.push_back(tk::str(mod.attr("native_path")(layer)));
        if (std::find(ties.begin(), ties.end(), paths) == ties.end()) ties.push_back(paths);
    }
    return ties;
}

void warn_split_ties(py::object reference, py::object model) {
    if (model.is_none() || model.is(reference)) return;
    std::vector<std::vector<std::string>> before = tied_paths(reference);
    if (before.empty()) return;
    std::vector<std::set<std::string>> after;
    for (const auto& paths : tied_paths(model)) after.emplace_back(paths.begin(), paths.end());
    for (const auto& paths : before) {
        bool kept = std::any_of(after.begin(), after.end(), [&](const std::set<std::string>& held) {
            return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) { return held.count(p) > 0; });
        });
        if (kept) continue;
        std::vector<std::string> names;
        for (const std::string& p : paths) names.push_back(tk::format("{!r}", py::str(p)));
        mod.warning(tk::format("{} share one weight in the reference model, but not in the optimized model: each holds "
                               "its own copy of it (channel pruning does not keep a tie)",
                               tk::listed(names)));
    }
}

// What the answer holds that its replacements left behind (Model.handover_notes), warned once each.
void warn_handover_notes(py::object model) {
    py::object notes = model.is_none() ? py::object(py::none()) : py::getattr(model, "handover_notes", py::none());
    if (notes.is_none()) return;
    for (py::handle note : notes()) mod.warning(py::str(note));
}

py::object play(py::object self) {
    py::object reference = self.attr("model");
    py::object handed = py::getattr(self, "_handed", py::none());
    py::object caller_mode = PyTuple_Check(handed.ptr()) && py::object(handed[py::int_(0)]).is(reference)
                                 ? py::object(handed[py::int_(1)])
                                 : native_mode(reference);
    py::object profiler = enable_reference_profiler(self);
    py::object kind = take_optimization(self);
    require_status_keys(profiler, kind);
    py::dict ref_status = profile_reference(self, profiler);
    py::object ref_metric = ref_status[py::str("eval_metric")];
    py::object delta = set_target(self, ref_metric);

    std::vector<py::object> pair = run_plans(self);
    Judgement j;
    j.best = pair[0];
    j.second = pair[1];
    judge_best(self, kind, ref_status, j);
    promote_second_best(self, kind, ref_status, j);
    refuse_non_finite_result(self, j.best_status, ref_metric);
    compare_with_reference(self, j.best, "info", false);
    recheck_shown_metric(self, j);
    warn_split_ties(reference, j.best);
    warn_handover_notes(j.best);
    // What the caller gets back when it is no optimization, said once here and in the closing verdict.
    std::string outcome;
    if (j.unchanged) {
        auto [returned, why] = unchanged_outcome(self, j.best);
        outcome = returned;
        mod.warning(tk::format("No layer of the model was replaced, pruned or quantized{}: the result is {}", why,
                               outcome));
        j.masterpiece = false;
    } else if (!j.masterpiece) {
        outcome = tk::truth(kind.attr("recipe")) ? "the model the recipe made, which does not reach the goal"
                                                 : "the best model it found, which does not reach the goal";
        // A search's answer that is no success says which rule it missed (a recipe has said it already).
        if (!tk::truth(kind.attr("recipe"))) {
            py::object config = self.attr("config");
            py::object metric = j.best_status[py::str("eval_metric")];
            if (!tk::greater_equal(metric, config[py::str("target")]))
                warn_below_target(self, metric);
            else
                mod.warning(tk::format("The optimized model is not {} than the reference{}", kind.attr("improvement"),
                                       tk::truth(kind.attr("timed")) ? " beyond the spread of the timings below" : ""));
        }
    }
    self.attr("outcome") = outcome.empty() ? py::object(py::none()) : py::object(py::str(outcome));
    keep_second_best(self, ref_metric, delta, j);
    // The closing table's figures: the reference and the answer, per runtime.
    py::dict shown;
    for (auto item : py::dict(self.attr("_latency")))
        shown[item.first] = py::make_tuple(latency_of(self, reference, item.first), latency_of(self, j.best, item.first));
    self.attr("latency_figures") = shown;
    restore_mode(j.best, caller_mode);
    restore_mode(j.second, caller_mode);
    return py::make_tuple(j.best, py::bool_(j.masterpiece), j.second);
}

// Latency of `models`, measured in turns by the adaptor, in the framework's own runtime and, when the
// run exports onnx, in onnxruntime: {runtime: [(median, spread) seconds per model]}. Empty when the
// adaptor cannot measure.
py::object measure_latency(py::object self, py::object models) {
    py::dict figures;
    py::object framework = self.attr("framework");
    if (!py::hasattr(framework, "measure_latency")) return std::move(figures);
    py::list runtimes;
    runtimes.append("native");
    if (tk::equal(mod.attr("latency_runtime")(self.attr("config")), "onnxruntime")) runtimes.append("onnxruntime");
    for (py::handle runtime : runtimes) {
        try {
            py::object measured = framework.attr("measure_latency")(models, self.attr("ds"),
                                                                    self.attr("profiler_batch_size"), runtime,
                                                                    py::arg("rounds") = 15);
            figures[runtime] = tk::builtin("list")(measured);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C stops the run, as anywhere else
            if (e.matches(PyExc_NotImplementedError)) break;
            // A batch the memory cannot hold, refused before it was made, stops the run as the profiler's
            // timing of it would: said once, not as a missing figure first.
            if (e.matches(PyExc_MemoryError) && e.matches(mod.attr("TUserError"))) throw;
            // A runtime other than the framework's times a model file written first: a file-size limit may refuse it.
            mod.warning(tk::format("Latency in {} could not be measured: {}{}", runtime, tk::str(e.value()),
                                   mod.attr("file_size_limit_clause")(e.value(), "; ")));
        }
    }
    return std::move(figures);
}

// The batch size the profiler times a model at: the configuration's "profiler_batch_size", else twice
// the training split's largest batch (the schema gives it no default: it follows the data; a batch size
// above the split's size is no batch the model ever meets, so a split that says how many samples its
// largest batch holds is taken at that). The default is computed first: a run without a "train" split
// is refused even when the batch size is configured.
py::object profiler_batch_size_for(py::object config, py::object data_splits) {
    py::object train = data_splits[py::str("train")];
    py::object fallback = py::int_(2) * py::getattr(train, "largest_batch", train.attr("batch_size"));
    if (tk::contains(config, "profiler_batch_size")) return config[py::str("profiler_batch_size")];
    return fallback;
}

py::object profiler_batch_size(py::object self) {
    return profiler_batch_size_for(self.attr("config"), self.attr("ds"));
}

void define_composer(py::module_& m) {
    tk::ClassBuilder(m, "Composer")
        .doc("Plays one optimization: profiles the reference, sets the target metric, runs the plans and "
             "judges their result.")
        .def_fields("framework, ds, model, config, profiler_functions=None",
                    [](py::object self) {
                        // A configuration built by the caller rather than the conductor gets the
                        // schema's defaults here, once, so that every read below is a plain subscript.
                        mod.attr("complete")(self.attr("config"));
                        self.attr("final_touch") = py::none();
                        self.attr("latency_figures") = py::dict();
                        self.attr("_timed") = py::list();
                        self.attr("_latency") = py::dict();
                        self.attr("profiler_functions") = mod.attr("cast_tuple")(self.attr("profiler_functions"));
                        // The plans of this composer share one preparation; other runs have their own.
                        self.attr("preparations") = mod.attr("PreparationMemo")();
                        // The layers whose refused operation the run has named (Plan.named_refusals).
                        self.attr("named_refusals") = py::set();
                        // The plan the up-front check built, until the play takes it (first_plan).
                        self.attr("_checked_plan") = py::none();
                        // What the caller gets back when the play's answer is no optimization (play).
                        self.attr("outcome") = py::none();
                        // Whether the caller set the target ('delta' or 'target'): a recipe's result
                        // below a target it did not set only warns. The conductor sets it per run.
                        self.attr("target_asked") = py::bool_(true);
                        // The modes the reference is handed over in, taken before the run evaluates it
                        // (an evaluation function may leave it in evaluation mode): the answer goes
                        // back in them (play).
                        self.attr("_handed") = py::make_tuple(self.attr("model"), native_mode(self.attr("model")));
                    })
        .def_property("profiler_batch_size", &profiler_batch_size)
        .def("section_config(self, plan_config, section)", &section_config,
             "The configuration for a plan: a new dict holding the optimization's defaults for `section` "
             "(`plan_config[section]`, if any) under the run's configuration. A plan takes its own section "
             "out of the configuration it is given, so a plan is never handed `config` itself.")
        .def("play(self)", &play,
             R"(Profiles the reference, sets the target metric, runs the optimization's plans and judges the result.

Returns
-------
tuple
    (best model, whether it meets the goal, second best or None).)")
        .def("refuse_empty_run(self)", &refuse_empty_run,
             R"(Raises TUserError, naming the model's layer kinds, when the configured optimization's first plan would change no layer.

Checked before the reference is profiled: the plan needs a 'target' in the configuration, not its
value (None stands in). The plan is kept for the play, which takes it through `first_plan`. A plan
that needs the model's graph, of a model that cannot be parsed into one, is refused with TUserError
too, naming the parser's reason.)")
        .def("first_plan(self, plan_config, reference, build)", &first_plan,
             R"(The plan `build(composer, plan_config, reference)` makes, to start a `compose` with.

When `refuse_empty_run` built it already (the same `build`, an equal `plan_config`, the same
`reference`), that plan is returned instead, once: given the configuration's 'target' (its
`retarget`) and, for its model copied before the reference was profiled, a copy of the reference's
profiler.)")
        .def("compose_masterpiece(self, plan_config)", &compose_masterpiece,
             R"(Runs the plans of the configured optimization (its `compose` in OPTIMIZATIONS), then the batch-norm fusion when asked.

Returns
-------
tuple
    (best model, second best or None).)")
        // The built-in optimization kinds of the registry call these on the composer they are handed.
        .def("_compose_recipe(self, plan_config, reference)", &compose_recipe,
             "Applies the configured recipe ('custom', 'quantization'): (its model, None).")
        .def("_compose_compression(self, plan_config, reference)", &compose_compression,
             "The decomposition search, then the rank cooking with 'deepsearch': (best, second best or None).")
        .def("_compose_latency(self, plan_config, reference)", &compose_latency,
             "The uniform channel-pruning search: (best, second best or None).")
        .def("_recipe_plan(self, plan_config, reference)", &recipe_plan,
             "The configured recipe's plan on a candidate of `reference`.")
        .def("_compression_plan(self, plan_config, reference)", &compression_plan,
             "The decomposition search on a candidate of `reference`.")
        .def("_latency_plan(self, plan_config, reference)", &latency_plan,
             "The uniform channel-pruning search on a candidate of `reference`.")
        .def("_faster(self, model, other)", &faster,
             "Whether `model` runs measurably faster than `other`, from the latencies the judgement measured.")
        .def("_quicker(self, model, status, other, other_status)", &quicker,
             "Whether `model` is the quicker answer than `other` (profiled as `status`, `other_status`): measurably "
             "faster, or, after a search that judged its candidates by the metric alone, fewer multiply-"
             "accumulates per sample (else parameters), untimed.")
        .def("measure_latency(self, models)", &measure_latency,
             R"(Times `models` in turns in each runtime the judgement uses.

Returns
-------
dict
    runtime -> one (median, spread) pair per model; empty when the adaptor cannot measure.)")
        .finish();
}

}  // namespace

PYBIND11_MODULE(composer, m) {
    m.doc() = "Plan composition: the reference profile, the target metric, the plans of one optimization.";
    m.attr("make_display_filter_function") =
        tk::lookup("brenholt.profiler.formatter", "make_display_filter_function");
    m.attr("logdesk") = tk::import("tarvelo.logdesk");
    tk::init_logger(m);
    m.attr("DISPLAY_EXCLUDED_KEYS") = py::make_tuple("execution_time", "inference_time");
    m.attr("REQUIRED_STATUS_KEYS") = py::make_tuple("eval_metric", "model_size");
    define_step_progress(m);
    define_composer(m);
    tk::def_function(m, "check_reference_metric(metric, key, split)", &check_reference_metric,
                     "TUserError when the reference's metric `key` on `split` is NaN or infinite.");
    tk::def_function(m, "profiler_batch_size_for(config, data_splits)", &profiler_batch_size_for,
                     "The profiler's batch size for a run: 'profiler_batch_size', else twice the 'train' split's "
                     "largest batch (its 'largest_batch' where it has one, else its batch size; what "
                     "Composer.profiler_batch_size gives).");
    tk::def_function(m, "allowed_drop(config, reference_metric)", &allowed_drop,
                     "The metric drop the run allows from the reference's metric ('delta', or the distance to "
                     "'target'); TUserError when no model can meet the target it sets.");
}
