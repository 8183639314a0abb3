// The checks made before any work: what a run can find wrong with its inputs is found before the
// reference is profiled, exported or trained, and said naming the value. In the order a run makes them:
//
//   Conductor.showtime, first   refuse_non_finite_weights: the model's weights are finite (and the
//                               adaptor's look at the model: a module, not wrapped for data parallelism)
//   the header's cache line     say_cache_line: the cache's key (unusable, the cache is off for the run)
//   prepare_config (config.cpp) every key against the schema (tarvelo.config_schema.check), the device,
//                               check_external_loop: the caller's loop takes the engine's calls and
//                               settings
//   come_on_stage               the export request and root (tarvelo.framework.export:
//                               check_export_config, prepare_export_root); the adaptor's parse_copy:
//                               a model it cannot copy, or holding a layer where no replacement of
//                               the layer could be followed; then parse_task_type (config.cpp):
//                               check_recipe_of_quantization once the recipe is parsed (a "quantization"
//                               recipe of 'layers' said, refused when it quantizes nothing), and at its
//                               end say_unused_settings: one line for each setting given that will have
//                               no effect, and say_error_metric: a metric whose name says it is an error
//   make_loop_config            check_training_settings: every optimizer and scheduler setting;
//                               check_retune_policy: the fine-tuning policy takes its keywords
//   sanity_check                the splits; refuse_unchangeable_model; the adaptor's
//                               check_data_for_model; the forward probes; check_profiler_batch;
//                               check_default_classification;
//                               check_evaluation; warn_doubtful_data; probe_trainings: each training's
//                               scheduler steps (check_scheduler_steps) and settings probed, the
//                               full trainer's and the fine-tunings'
//   after sanity_check          check_caller_model: the probes left the caller's model as it was (and
//                               after each search step and before the closing lines: the exit stage)
//
// A new check goes here, called from that sequence. Three stay in tarvelo.composer, which this module
// imports (the composer taking them from here would close an import cycle) and which applies them
// itself to a composer built without a conductor: refuse_empty (Composer.refuse_empty_run, through
// refuse_unchangeable_model: a plan that would change no layer, or that needs a graph of a model that
// cannot be parsed into one), check_reference_metric and
// allowed_drop (through check_evaluation: the reference's metric is finite and the target it sets can
// be met).
#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include "tarvelo/conductor/conductor.hpp"
#include "toolkit/words.hpp"

namespace conducting {

// Stops the run when the caller's model changed (Framework.check_caller_model), where the adaptor watches it.
void check_caller_model(py::object self) {
    py::object check = py::getattr(self.attr("framework"), "check_caller_model", py::none());
    if (!check.is_none()) check();
}

// Refuses a model with NaN or infinite weights before any work, naming the tensors.
void refuse_non_finite_weights(py::object self) {
    py::object check = py::getattr(self.attr("framework"), "non_finite_weights", py::none());
    if (check.is_none()) return;
    py::list names = tk::builtin("list")(check(self.attr("native_model")));
    if (names.empty()) return;
    tk::raise(mod.attr("TUserError"),
              tk::format("The model has NaN or infinite weights in {}: it cannot be optimized. Repair or retrain "
                         "it first.",
                         py::str(", ").attr("join")(names)));
}

// The cache line under the header. A key that cannot seal a file would fail every entry of the run, said
// only at the first one, after a step's work: tried now, it turns the cache off for the run, which this
// line says in place of "enabled", naming the key and what to mend.
void say_cache_line(py::dict opening) {
    py::object unusable = mod.attr("refuse_unusable_key")();
    if (!unusable.is_none())
        mod.warning(tk::format("The cache is not used: {}", unusable), py::arg("extra") = opening);
    else if (tk::truth(mod.attr("TarveloCache").attr("enabled")()))
        mod.info("Tarvelo Caching enabled", py::arg("extra") = opening);
    else
        mod.info("Tarvelo Caching disabled", py::arg("extra") = opening);
    for (py::handle note : mod.attr("cache_setting_notes")()) mod.warning(note, py::arg("extra") = opening);
}

// A setting the caller gave that will have no effect on this run (a section its optimization does not
// read, a key the chosen search pattern makes inert) is said in one line each, once the configuration is
// complete and before any work.
void say_unused_settings(py::object self) {
    py::object given = py::getattr(self, "_checked_settings", py::none());
    if (given.is_none()) return;
    for (py::handle line : mod.attr("config_schema").attr("unused_settings")(given, self.attr("config")))
        mod.warning(line, py::arg("extra") = masters_line(self.attr("framework")));
}

// ---------------------------------------------------------------- the caller's own code, by its signature
// Why `f` cannot take the call (`args`, `kwargs`), by its signature: the signature's text and the reason
// its bind gives; none when the call binds, or when the signature cannot be read (a builtin), which then
// is not judged.
struct Unbound {
    std::string signature, reason;
    bool none() const { return reason.empty(); }
};

static Unbound binding_error(py::object f, py::tuple args, py::dict kwargs = py::dict()) {
    py::object signature;
    try {
        signature = tk::call("inspect", "signature", f);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return {};
    }
    try {
        signature.attr("bind")(*args, **kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return {tk::str(signature), tk::str(e.value())};
    }
    return {};
}

// The caller's loop, tried before any work the way its trainings call it: every hook the engine calls
// takes the engine's call (by its signature, so a hook that is never reached in some runs is judged
// all the same), the hooks that prepare the arguments run on a copy of them and hand on arguments, and
// the training function takes (model, args). What it returns is judged after the loop's first epoch
// (ExternalTrainer.train). Each refusal is one line naming 'external_training_loop' and the hook.
[[noreturn]] static void refuse_loop(const std::string& message) {
    tk::raise(mod.attr("ConfigValueError"), "'external_training_loop': " + message);
}

// Whether the class of `loop` has its own `name` in place of ExternalTrainingLoop's.
static bool overrides(py::handle loop, const char* name) {
    return !py::object(py::type::of(loop).attr(name)).is(mod.attr("ExternalTrainingLoop").attr(name));
}

// Calls the argument hook `name` of `loop` on `args` with `extra` after it, as ExternalTrainingLoop.train
// does, and returns the arguments it hands on.
static py::object through_hook(py::object loop, const char* name, const char* call, py::object args,
                               py::tuple extra = py::tuple()) {
    py::object hook = loop.attr(name);
    py::tuple all = py::make_tuple(args) + extra;
    Unbound unbound = binding_error(hook, all);
    if (!unbound.none())
        refuse_loop(tk::format("its {}{} cannot take the engine's call {} ({})", name, unbound.signature, call,
                               unbound.reason));
    bool overridden = overrides(loop, name);
    py::object out;
    try {
        out = hook(*all);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A class that says it fine-tunes (its own is_finetuning_enabled) without a hook of its own.
        if (!overridden && e.matches(PyExc_NotImplementedError))
            refuse_loop(tk::format("its is_finetuning_enabled() says it fine-tunes, but it has no {} of its own, "
                                   "which makes a fine-tuning's arguments",
                                   name));
        // The default rewrites set an entry the arguments must already hold.
        if (!overridden && e.matches(PyExc_TypeError))
            refuse_loop(tk::format("its train_args need a '{}' entry, which the engine sets for every training ({})",
                                   std::string(name) == "modify_args_for_epochs" ? "epochs" : "validation", e.value()));
        refuse_loop(tk::format("its {} fails on a copy of train_args: {}", name, describe(e)));
    }
    if (out.is_none())
        refuse_loop(tk::format("its {} returned None: it returns the arguments the next step takes (the copy "
                               "it was handed, changed)",
                               name));
    return out;
}

// The entry of train_args that the default copy cannot deep-copy (a DataLoader whose workers run, say),
// named with what to do; "" when none alone fails or the loop copies its arguments its own way.
static std::string failing_entry(py::object loop, py::object args) {
    if (overrides(loop, "copy_args")) return "";
    py::object entries = py::isinstance<py::dict>(args) ? args
                         : py::isinstance(args, tk::lookup("argparse", "Namespace")) ? py::object(args.attr("__dict__"))
                                                                                     : py::object(py::none());
    if (entries.is_none()) return "";
    for (py::handle item : entries.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        try {
            tk::lookup("copy", "deepcopy")(kv[1]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return tk::format(" on train_args[{}] ({}), as train_args is deep-copied before each training: hand it "
                              "before its worker processes start (a DataLoader not iterated yet) or override "
                              "copy_args to share it",
                              tk::repr(kv[0]), tk::with_article(tk::str(py::type::of(kv[1]).attr("__name__"))));
        }
    }
    return "";
}

void check_external_loop(py::object loop) {
    if (loop.is_none()) return;
    for (const char* hook : {"copy_args", "modify_args_for_epochs", "modify_args_for_validation", "train",
                             "is_finetuning_enabled"})
        if (!py::hasattr(loop, hook))
            tk::raise(mod.attr("ConfigValueError"),
                      tk::format("'external_training_loop' is {}: expected an ExternalTrainingLoop",
                                 tk::with_article(tk::str(py::type::of(loop).attr("__name__")))));
    bool own_train = overrides(loop, "train");
    if (own_train) {
        py::dict keywords;
        keywords["epochs"] = py::int_(1);
        keywords["validation"] = py::bool_(true);
        keywords["finetuning"] = py::bool_(false);
        Unbound unbound = binding_error(loop.attr("train"), py::make_tuple(py::none()), keywords);
        if (!unbound.none())
            refuse_loop(tk::format("its train{} cannot take the engine's call train(model, epochs=..., "
                                   "validation=..., finetuning=...) ({})",
                                   unbound.signature, unbound.reason));
    }
    auto copied = [&] {
        try {
            return py::object(loop.attr("copy_args")());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object args = py::getattr(loop, "train_args", py::none());
            if (e.matches(PyExc_TypeError) && !py::isinstance<py::dict>(args))
                refuse_loop(tk::format("its train_args is {}: expected a dict or an argparse.Namespace (or a "
                                       "copy_args of its own that copies it)",
                                       tk::with_article(tk::str(py::type::of(args).attr("__name__")))));
            refuse_loop(tk::format("its copy_args fails{}: {}", failing_entry(loop, args), describe(e)));
        }
    };
    // A training: its epochs, then whether it validates.
    py::object args = through_hook(loop, "modify_args_for_epochs", "modify_args_for_epochs(args, epochs)", copied(),
                                   py::make_tuple(py::int_(1)));
    args = through_hook(loop, "modify_args_for_validation", "modify_args_for_validation(args, validation)", args,
                        py::make_tuple(py::bool_(true)));
    if (own_train) return;  // its own train decides what it calls
    py::object train_function = py::getattr(loop, "train_function", py::none());
    if (!PyCallable_Check(train_function.ptr()))
        refuse_loop(tk::format("its train_function is {}: expected a function trained = train_function(model, args)",
                               train_function.is_none()
                                   ? std::string("None")
                                   : tk::with_article(tk::str(py::type::of(train_function).attr("__name__")))));
    Unbound unbound = binding_error(train_function, py::make_tuple(py::none(), args));
    if (!unbound.none())
        refuse_loop(tk::format("its train_function{} cannot take the engine's call train_function(model, args) ({})",
                               unbound.signature, unbound.reason));
    // A fine-tuning: the loop's own arguments for it, then whether it validates.
    if (!tk::truth(loop.attr("is_finetuning_enabled")())) return;
    args = through_hook(loop, "modify_args_for_finetuning", "modify_args_for_finetuning(args)", copied());
    through_hook(loop, "modify_args_for_validation", "modify_args_for_validation(args, validation)", args,
                 py::make_tuple(py::bool_(false)));
}

// The fine-tuning policy is built by the plans, with the keywords of 'retune.kwargs', when the first
// search step fine-tunes: a keyword its class does not take, or one it needs that is missing, is said
// now, naming the keywords the class takes. `optimization` names the optimization whose default policy
// and keywords these are, when the caller gave neither.
void check_retune_policy(py::object sections, py::object optimization) {
    py::object retune = sections.attr("get")("retune");
    if (!is_dict(retune)) return;
    py::object policy = retune.attr("get")("type"), kwargs = retune.attr("get")("kwargs");
    if (policy.is_none() || !is_dict(kwargs)) return;
    Unbound unbound = binding_error(policy, py::make_tuple(py::none()), kwargs);
    if (unbound.none()) return;
    py::list takes;
    py::object parameters = tk::call("inspect", "signature", policy).attr("parameters");
    for (py::handle name : tk::builtin("list")(parameters).attr("__getitem__")(py::slice(1, {}, {}))) {
        py::object kind = parameters[name].attr("kind");
        if (!tk::equal(kind, tk::lookup("inspect", "Parameter").attr("VAR_POSITIONAL")) &&
            !tk::equal(kind, tk::lookup("inspect", "Parameter").attr("VAR_KEYWORD")))
            takes.append(tk::format("'{}'", name));
    }
    std::string offered = py::len(takes) ? "it takes " + tk::str(py::str(", ").attr("join")(takes))
                                         : std::string("it takes no keywords");
    if (!optimization.is_none())
        tk::raise(mod.attr("ConfigValueError"),
                  tk::format("The optimization {!r} gives its fine-tuning policy {} the keywords {!r}, which do not "
                             "fit it ({}): {}",
                             optimization, policy.attr("__name__"), kwargs, unbound.reason, offered));
    tk::raise(mod.attr("ConfigValueError"), tk::format("'retune.kwargs' does not fit the fine-tuning policy {} ({}): {}",
                                                       policy.attr("__name__"), unbound.reason, offered));
}

// The optimizer and scheduler of a training are built from their settings only when that training
// starts, and a fine-tuning may come after the reference's profile and export: the class and keywords
// of every training's settings are resolved now (no model needed), naming the key.
void check_training_settings(py::object self, py::object sections) {
    py::object tessel = py::getattr(self.attr("framework"), "tessel", py::none());
    if (tessel.is_none()) return;
    struct Entry {
        const char* key;
        const char* factory;
    };
    struct Section {
        const char* name;
        py::object settings;
    };
    for (const Section& section : {Section{"full_trainer", sections[s("full_trainer")]},
                                   Section{"retune.loop_params", sections[s("retune")][s("loop_params")]}}) {
        const char* name = section.name;
        for (const Entry& e : {Entry{"optimizer", "native_optimizer_factory_from_dict"},
                               Entry{"scheduler", "native_scheduler_factory_from_dict"}}) {
            // A fine-tuning has a scheduler only when the caller gives it one.
            py::object settings = section.settings.attr("get")(e.key);
            if (!is_dict(settings)) continue;  // a callable, None or the no-scheduler mark
            py::dict native = tk::builtin("dict")(settings);
            // A fine-tuning between operations never evaluates: a scheduler of its own stepped at
            // evaluations would never step. (One taken over from the final training is left out of it.)
            if (std::string(e.key) == "scheduler" && std::string(name) == "retune.loop_params" &&
                tk::truth(native.attr("get")("eval_based", false)))
                tk::raise(mod.attr("ConfigValueError"),
                          "'retune.loop_params.scheduler' steps at each evaluation ('interval': 'eval'), but the "
                          "fine-tunings between operations do not evaluate, so it would never step: set its "
                          "'interval' to 'epoch' or 'iteration', or set it to None for a constant rate");
            // What the engine's loop reads itself; the rest goes to the adaptor's class.
            if (std::string(e.key) == "scheduler")
                for (const char* own : {"eval_based", "triggers"}) native.attr("pop")(own, py::none());
            try {
                tessel.attr(e.factory)(native);
            } catch (py::error_already_set& err) {
                if (err.matches(PyExc_NotImplementedError)) return;  // an adaptor that trains otherwise
                if (!err.matches(PyExc_ValueError) && !err.matches(PyExc_TypeError)) throw;
                tk::raise_from(mod.attr("ConfigValueError"), tk::format("'{}.{}': {}", name, e.key, err.value()), err);
            }
        }
    }
}

// Runs a probe; an ordinary error becomes a RuntimeError that keeps the original as its context.
template <typename F>
static void probe(const char* message, F&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object original = e.value();
        py::object wrapped = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
            std::string(message) + tk::str(original));
        wrapped.attr("__context__") = original;
        e.restore();
        PyErr_Clear();
        PyErr_SetObject(PyExc_RuntimeError, wrapped.ptr());
        throw py::error_already_set();
    }
}

// Data a run accepts but whose figures or trainings are doubtful: said once, before any work.
static constexpr long FEW_EVALUATION_SAMPLES = 20;

static long known_size(py::handle split, const char* attribute) {
    py::object value = py::getattr(split, attribute, py::none());
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return -1;
    return py::cast<long>(value);
}

static void warn_doubtful_data(py::object self, py::object data_splits) {
    py::object split_name = self.attr("config")[s("full_trainer")][s("eval_split")];
    long eval_size = known_size(data_splits[split_name], "dataset_size");
    if (eval_size > 0 && eval_size < FEW_EVALUATION_SAMPLES)
        mod.warning(tk::format("The evaluation split {!r} holds only {} sample{}: a metric over it takes only a few "
                               "values (an accuracy moves in steps of {:.3g} %), so the target and the comparison of "
                               "candidates rest on a sample or two; an evaluation split of a few hundred samples "
                               "gives figures that can be read",
                               split_name, eval_size, eval_size == 1 ? "" : "s", 100.0 / double(eval_size)));
    if (!tk::contains(data_splits, "train")) return;
    py::object train = data_splits[s("train")];
    long train_size = known_size(train, "dataset_size"), batch = known_size(train, "batch_size");
    if (train_size > 0 && batch > train_size)
        mod.warning(tk::format("The batch size {} is larger than the 'train' split ({}): every epoch is a "
                               "single batch, one optimizer step, so each training takes many more epochs to get as "
                               "far; a batch size well below {} gives each epoch several steps",
                               batch, tk::counted(py::int_(train_size), "sample"), train_size));
}

// Whether `eval_func`'s parameters take the engine's call, (native_model, data_split, device=...); true
// when its signature cannot be read.
static bool takes_eval_call(py::object eval_func) {
    py::dict device;
    device["device"] = py::none();
    return binding_error(eval_func, py::make_tuple(py::none(), py::none()), device).none();
}

// A metric returned as a plain number has no name of its own: the run's lines call it by the caller's
// 'eval_key', else by the task's metric where the task has one (accuracy, mAP), else "metric" (a
// segmentation's Dice or IoU is no "mAP", the default key it shares with detection). None names it so too.
static py::object name_plain_metric(py::object self) {
    py::object config = self.attr("config");
    py::object full = config[s("full_trainer")];
    py::object key = full[s("eval_key")];
    py::object given = py::getattr(self, "_checked_settings", py::none());
    bool named = !given.is_none() &&
                 tk::truth(tk::unpack(mod.attr("nested_dict_get")(given, py::make_tuple("full_trainer", "eval_key")), 2)[1]);
    if (key.is_none() || (!named && self.attr("task_type").is(mod.attr("Task").attr("SEG")))) {
        key = py::str("metric");
        full[s("eval_key")] = key;
        config[s("eval_key")] = key;
    }
    return key;
}

// The evaluation every candidate is judged by must give a number (or a dict holding "eval_key") on a
// split that holds data: found now, not as a type error deep in the profiling after the probes.
static void check_evaluation(py::object self, py::object model, py::object data_splits) {
    py::object full = self.attr("config")[s("full_trainer")];
    py::object split_name = full[s("eval_split")], key = full[s("eval_key")];
    py::object split = data_splits[split_name];
    py::object size = py::getattr(split, "dataset_size", py::none());
    if (!size.is_none() && tk::equal(size, py::int_(0)))
        tk::raise(mod.attr("ConfigAssertionError"), tk::format("The evaluation split {!r} holds no data", split_name));
    py::object eval_func = full[s("eval_func")];
    py::object result;
    try {
        // The device as the framework's code takes it, as every later evaluation gets it.
        py::object device = self.attr("framework").attr("native_device")(self.attr("config")[s("device")]);
        result = eval_func(model.attr("native_model"), split, py::arg("device") = device);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(mod.attr("TUserError"))) throw;
        py::object name = py::getattr(eval_func, "__qualname__", tk::builtin("repr")(eval_func));
        // A metric written for another call form ((outputs, targets), no 'device') fails with a bare
        // TypeError about its arguments: the form the engine calls it in is said with it.
        bool call_form = e.matches(PyExc_TypeError) && !takes_eval_call(eval_func);
        tk::raise_from(mod.attr("TUserError"),
                   tk::format("The evaluation function {} failed on the reference model and the {!r} split: {}{}", name,
                              split_name, describe(e),
                              call_form ? "; it is called as eval_func(native_model, data_split, device=...) and "
                                          "returns a number, or a dict holding 'full_trainer.eval_key' with a number"
                                        : ""),
                   e);
    }
    py::object value = result;
    if (is_dict(result)) {
        if (!tk::contains(result, key))
            tk::raise(mod.attr("ConfigValueError"), tk::format("'full_trainer.eval_key' is {!r} but the evaluation function returned the keys "
                                    "{}: set 'full_trainer.eval_key' to the metric's key",
                                    key, tk::builtin("list")(result)));
        value = result[key];
    }
    // A 0-dimensional tensor or array holds one number, taken as the float it is.
    value = mod.attr("metric_number")(value);
    if (value.is_none())
        tk::raise(mod.attr("ConfigValueError"), tk::format("The evaluation function returned {!r}: expected a number, or a dict holding "
                                "'full_trainer.eval_key' ({!r}) with a number",
                                result, key));
    if (!is_dict(result)) key = name_plain_metric(self);
    // A NaN or an infinity (NaN in the evaluation data, a metric dividing by zero) would be found
    // again by the reference's profile, after its exports: said now, before any work.
    mod.attr("check_reference_metric")(value, key, split_name);
    // The reference's metric is known: a target no model can meet stops the run before any export.
    mod.attr("allowed_drop")(self.attr("config"), value);
}

// A model the optimization cannot change is refused before the probes, the reference profile and its
// exports. `model` may be a copy of the staged composer's reference: the check looks at its layers
// only. The first plan is built as the composer builds it, and kept for its play; it needs a 'target'
// in the configuration, whose value does not change which layers it takes. None stands in (no value a
// key or a trainer could take for the real one) until the composer sets the real target and gives it
// to that plan.
static void refuse_unchangeable_model(py::object self, py::object model, py::object data_splits) {
    py::object composer = composer_for(self, model, data_splits, true);
    // The check is the composer's own: a composer without it checks nothing up front.
    if (!py::hasattr(composer, "refuse_empty_run")) return;
    py::object config = self.attr("config");
    bool stand_in = !tk::contains(config, "target");
    if (stand_in) config[s("target")] = py::none();
    try {
        composer.attr("refuse_empty_run")();
    } catch (...) {
        if (stand_in) config.attr("pop")("target", py::none());
        throw;
    }
    if (stand_in) config.attr("pop")("target", py::none());
}

// Whether `loss` is one of the adaptor's own loss classes (its default or its distillation loss).
static bool adaptors_loss(py::object framework, py::handle loss) {
    for (const char* name : {"knowledge_distillation_cls", "default_loss_cls"})
        if (!loss.is_none() && loss.is(py::getattr(framework, name, py::none()))) return true;
    return false;
}

// Whether the loss of the loop settings `settings` is the caller's own class rather than one of the adaptor's.
static bool callers_loss(py::object self, py::object settings) {
    py::object loss_function = settings.attr("get")("loss_function");
    py::object loss = is_dict(loss_function) ? py::object(loss_function[s("type")]) : py::object(py::none());
    return !loss.is_none() && !adaptors_loss(self.attr("framework"), loss);
}

// The measurements after the search run the model on a batch of 'profiler_batch_size' made-up
// samples: a size the model or the memory cannot take is refused now, naming the key.
static void check_profiler_batch(py::object self, py::object model, py::object train) {
    py::object config = self.attr("config");
    py::object size = config.attr("get")("profiler_batch_size");
    if (size.is_none()) return;
    try {
        train.attr("sample_random_forward")(py::arg("model") = model.attr("native_model"), py::arg("batch_size") = size,
                                            py::arg("device") = config[s("device")]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        tk::raise_from(mod.attr("ConfigValueError"),
                       tk::format("'profiler_batch_size' is {}: the measurements' batch of that many made-up samples "
                                  "fails on the model: {}: {}",
                                  size, py::type::of(e.value()).attr("__name__"),
                                  py::str(e.value()).attr("split")("\n")[py::int_(0)]),
                       e);
    }
}

// The adaptor's default metric and loss of classification read a logits tensor and class indices;
// a model or data that do not fit them is named now rather than by an error deep in the first
// evaluation or training.
static void check_default_classification(py::object self, py::object model, py::object data_splits) {
    if (!self.attr("task_type").is(mod.attr("Task").attr("CLS"))) return;
    py::object framework = self.attr("framework");
    py::object check = py::getattr(framework, "check_classification_data", py::none());
    if (check.is_none()) return;
    py::object full = self.attr("config")[s("full_trainer")];
    py::object loss_function = full[s("loss_function")];
    py::object loss = loss_function[s("type")];
    py::list defaults;
    if (py::object(full[s("eval_func")]).is(py::getattr(framework, "get_accuracy", py::none()))) defaults.append("metric");
    if (adaptors_loss(framework, loss)) defaults.append("loss");
    if (defaults.empty()) return;
    // The loss trains on the training split and skips the label its cross-entropy ignores (-100
    // unless its keywords say otherwise); the metric reads the evaluation split.
    py::object kwargs = loss_function[s("kwargs")];
    py::object ignore_index = is_dict(kwargs) ? kwargs.attr("get")("ignore_index", -100) : py::object(py::int_(-100));
    check(model.attr("native_model"), data_splits, py::arg("defaults") = py::tuple(defaults),
          py::arg("device") = self.attr("config")[s("device")], py::arg("eval_split") = full[s("eval_split")],
          py::arg("train_split") = "train", py::arg("ignore_index") = ignore_index);
}

// The trainings the engine's loop makes, each with the loop settings it takes: the full trainer's, and
// the fine-tunings' between operations (the full trainer's settings with those of 'retune.loop_params'
// in their place; they do not evaluate, so a scheduler stepped at evaluations is left out of them).
struct Training {
    const char* key;
    py::object settings;
};

static std::vector<Training> engine_trainings(py::object config) {
    std::vector<Training> trainings{{"full_trainer", config[s("full_trainer")]}};
    if (!tk::contains(config, "retune")) return trainings;
    py::dict settings = tk::builtin("dict")(config[s("full_trainer")]);
    for (auto item : py::dict(config[s("retune")][s("loop_params")])) settings[item.first] = item.second;
    py::object scheduler = settings.attr("get")("scheduler");
    if (is_dict(scheduler) && tk::truth(scheduler.attr("get")("eval_based", false))) settings["scheduler"] = py::none();
    trainings.push_back({"retune.loop_params", settings});
    return trainings;
}

// The batches of one epoch of this process's training: its shard of the 'train' split in a
// multi-process run whose adaptor says which.
static long batches_per_epoch(py::object data_splits) {
    py::object train = data_splits[s("train")];
    py::object managers = mod.attr("HorovodManager");
    if (tk::truth(managers.attr("using_horovod")())) {
        py::object shard = py::getattr(managers.attr("current_manager")(), "training_shard", py::none());
        if (!shard.is_none()) train = shard(train);
    }
    return py::cast<long>(tk::builtin("len")(train));
}

// A scheduler that takes a fixed number of steps (one cycle of the rate) fails at the step past them,
// which in a training comes after the reference's profile and export: the steps each training gives
// it are counted now, from its epochs and the batches of an epoch, and handed to the adaptor's
// scheduler factory to compare. Schedulers stepped at evaluations are not counted.
static void check_scheduler_steps(py::object self, const Training& training, py::object data_splits) {
    py::object tessel = py::getattr(self.attr("framework"), "tessel", py::none());
    py::object scheduler = training.settings.attr("get")("scheduler");
    if (tessel.is_none() || !is_dict(scheduler) || tk::truth(scheduler.attr("get")("eval_based", false))) return;
    py::object triggers = scheduler.attr("get")("triggers");
    if (!is_dict(triggers)) return;
    bool per_iteration = tk::truth(triggers.attr("get")("after_iteration", false));
    if (!per_iteration && !tk::truth(triggers.attr("get")("after_epoch", false))) return;
    py::object epochs_setting = training.settings.attr("get")("epochs");
    if (!PyLong_Check(epochs_setting.ptr()) || PyBool_Check(epochs_setting.ptr())) return;
    // A dry run trains one epoch of at most two batches.
    bool dry = tk::truth(training.settings.attr("get")("loop_test", false));
    long epochs = dry ? 1 : py::cast<long>(epochs_setting);
    long batches = per_iteration ? batches_per_epoch(data_splits) : 1;
    if (dry) batches = std::min(batches, 2L);
    std::string each = std::string(training.key) == "full_trainer" ? "the training" : "each fine-tuning";
    std::string how = per_iteration ? tk::format("{}{} epoch{} of {} batch{}, stepped after every batch", dry ? "a dry run's " : "",
                                                 epochs, epochs == 1 ? "" : "s", batches, batches == 1 ? "" : "es")
                                    : tk::format("{} epoch{}, stepped after every epoch", epochs, epochs == 1 ? "" : "s");
    py::dict native = tk::builtin("dict")(scheduler);
    for (const char* own : {"eval_based", "triggers"}) native.attr("pop")(own, py::none());
    py::object factory;
    try {
        factory = tessel.attr("native_scheduler_factory_from_dict")(native);
    } catch (py::error_already_set& err) {
        if (err.matches(PyExc_NotImplementedError)) return;  // an adaptor that trains otherwise
        throw;
    }
    py::object check = py::getattr(factory, "check_steps", py::none());
    if (check.is_none()) return;
    try {
        check(epochs * batches, tk::format("{} steps it {} ({})", each, tk::counted(py::int_(epochs * batches), "time"),
                                           how));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_ValueError)) throw;
        tk::raise_from(mod.attr("ConfigValueError"), tk::format("'{}.scheduler': {}", training.key, err.value()), err);
    }
}

// What each probe trains with besides the loss.
static const char* probed_with(const std::string& probe) {
    if (probe == "Loss") return "the loss, with plain SGD";
    if (probe == "Optimizer") return "the loss and the optimizer";
    return "the loss, the optimizer and the scheduler";
}

// Every training of the run is tried for two steps with its settings, in the order the run trains:
// a setting that cannot train (a loss of another call form, an optimizer whose step needs a closure,
// a scheduler whose step needs a metric) would otherwise fail the first training of its kind, after
// the reference's profile and export. The model is the run's copy for these checks, which the probes
// are the last to use: they train it, not one more copy.
static void probe_trainings(py::object self, py::object model, py::object data_splits) {
    for (const Training& training : engine_trainings(self.attr("config"))) {
        check_scheduler_steps(self, training, data_splits);
        std::vector<py::object> outcome =
            tk::unpack(mod.attr("probe_settings")(model, data_splits, self.attr("framework"), training.settings,
                                                  py::arg("copy") = false),
                       2);
        if (outcome[1].is_none()) continue;
        std::string probe = tk::str(outcome[1][py::int_(0)]);
        py::object error = outcome[1][py::int_(1)];
        py::object lines = py::str(error).attr("strip")().attr("splitlines")();
        std::string reason = tk::str(py::type::of(error).attr("__name__")) +
                             (py::len(lines) ? ": " + tk::str(lines[py::int_(0)]) : std::string());
        // A loss written as for a plain loop (loss(outputs, targets)) fails the first probe with an
        // error from inside the caller's class; the convention it missed is said with it.
        bool convention = probe == "Loss" && callers_loss(self, training.settings);
        // Likewise an optimizer function written over the parameters, as the framework's optimizer
        // classes are: it is handed the model.
        py::object optimizer = training.settings.attr("get")("optimizer");
        bool optimizer_call = probe == "Optimizer" && !is_dict(optimizer) && PyCallable_Check(optimizer.ptr());
        tk::raise(mod.attr("TUserError"),
                  tk::format("The training loop settings in '{}'{} failed the probe {} (two training steps with {}): "
                             "{}{}",
                             training.key,
                             std::string(training.key) == "full_trainer"
                                 ? ""
                                 : " (the fine-tunings between operations: 'full_trainer' with these in its place)",
                             probe, probed_with(probe), reason,
                             convention ? "; the loss is called as loss(native_model, batch, device) on each "
                                          "training batch and returns the loss tensor or a dict of named losses"
                             : optimizer_call ? "; an 'optimizer' given as a function is called as optimizer(native_model) "
                                                "and returns the optimizer of the model's parameters"
                                              : ""));
    }
    mod.info("Training Loop interface validated");
}

void sanity_check(py::object self, py::object model, py::object data_splits) {
    py::object config = self.attr("config");
    std::string given = tk::str(py::str(", ").attr("join")(tk::builtin("map")(tk::builtin("repr"), data_splits)));
    if (given.empty()) given = "none";
    if (!tk::contains(data_splits, "train"))
        tk::raise(mod.attr("ConfigAssertionError"),
                  tk::format("'train' keyword in data_split dict should be present; the data splits given are {}: "
                             "give the data a 'train' split, the one the trainings run on",
                             given));
    py::object eval_split = config[s("full_trainer")][s("eval_split")];
    int r = PySequence_Contains(data_splits.ptr(), eval_split.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0)
        tk::raise(mod.attr("ConfigAssertionError"),
                  tk::percent("Specified 'eval_split' %s keyword should be present in data_split", py::make_tuple(eval_split)) +
                      tk::format("; the data splits given are {}: give the data a {!r} split to evaluate on, or set "
                                 "'full_trainer.eval_split' to the name of one of them",
                                 given, eval_split));
    refuse_unchangeable_model(self, model, data_splits);
    py::object framework = self.attr("framework");
    py::object check_inputs = py::getattr(framework, "check_data_for_model", py::none());
    if (!check_inputs.is_none())
        check_inputs(model.attr("native_model"), data_splits, format_list(config[s("export")][s("format")]),
                     py::arg("device") = config[s("device")]);
    mod.info("Trying forward passes on training data...");
    py::object train = data_splits[s("train")];
    // The model failing on its own training data is the caller's to mend (inputs of another shape,
    // keys the forward does not take): said in one line, the error's traceback in the log.
    try {
        train.attr("sample_forward")(model.attr("native_model"), config[s("device")]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(mod.attr("TUserError"))) throw;
        py::object lines = py::str(e.value()).attr("strip")().attr("splitlines")();
        std::string error = tk::str(py::type::of(e.value()).attr("__name__")) +
                            (py::len(lines) ? ": " + tk::str(lines[py::int_(0)]) : std::string());
        // An adaptor that counts the forward's calls tells a batch of another form from a forward that
        // fails after earlier calls ran.
        py::object counted = py::getattr(framework, "forward_calls", py::none());
        py::object calls = counted.is_none() ? py::object(py::int_(1)) : counted(model.attr("native_model"));
        tk::raise_from(mod.attr("TUserError"),
                       py::str(mod.attr("failed_forward_line")("the first batch of the 'train' split", error, calls)),
                       e);
    }
    probe("Ill defined ForwardPass object, unable to perform a random pass. An Exception was raised:\n", [&] {
        train.attr("sample_random_forward")(py::arg("model") = model.attr("native_model"),
                                            py::arg("batch_size") = py::none(), py::arg("device") = config[s("device")]);
    });
    check_profiler_batch(self, model, train);
    check_default_classification(self, model, data_splits);
    check_evaluation(self, model, data_splits);
    warn_doubtful_data(self, data_splits);
    if (tk::truth(mod.attr("training_source_is_tarvelo")())) {
        probe_trainings(self, model, data_splits);
    } else {
        mod.info("Validating usability of external training loop by running one epoch...");
        py::object trainer = mod.attr("TrainerFactory")(data_splits, self.attr("framework"));
        trainer.attr("train")(model, py::arg("epochs") = 1, py::arg("validation") = true);
    }
    mod.info("...Success");
}

}  // namespace conducting

// ---------------------------------------------------------------- what a recipe and a metric promise
// (said or refused once the configuration is complete, before any work)

namespace conducting {

// What a parsed recipe's 'layers' do, operator by operator in their first order: "'lsq' to '1' and
// 'tucker' to '2', '4'"; empty when they change no layer. `quantizes` tells whether one is "lsq".
static std::string recipe_operations(py::object layers, bool& quantizes) {
    std::vector<std::string> operators;
    std::vector<std::vector<std::string>> named;
    quantizes = false;
    for (auto item : py::dict(layers)) {
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        if (!is_dict(entry) || !tk::contains(entry, "operator")) continue;
        std::string op = tk::str(entry[s("operator")]);
        quantizes = quantizes || op == "lsq";
        auto at = std::find(operators.begin(), operators.end(), op);
        if (at == operators.end()) {
            operators.push_back(op);
            named.emplace_back();
            at = operators.end() - 1;
        }
        named[at - operators.begin()].push_back(tk::str(item.first));
    }
    std::vector<std::string> applied;
    for (size_t i = 0; i < operators.size(); ++i) {
        std::string layer_names;
        for (const std::string& n : named[i]) layer_names += (layer_names.empty() ? "" : ", ") + tk::repr(py::str(n));
        applied.push_back(tk::repr(py::str(operators[i])) + " to " + layer_names);
    }
    return tk::listed(applied);
}

// A "quantization" run given a recipe of 'layers' applies that recipe in place of the quantization
// rules. Said in one line, naming what it does; a recipe that quantizes no layer is refused: its model
// would close the run as a successful quantization with no quantized layer.
void check_recipe_of_quantization(py::object self, py::object config) {
    if (!tk::equal(config[s("optimization")], py::str("quantization"))) return;
    py::object recipe = config[s("custom_compression")];
    py::object layers = is_dict(recipe) ? recipe.attr("get")("layers") : py::object(py::none());
    if (!is_dict(layers)) return;  // the quantization rules
    bool quantizes = false;
    std::string operations = recipe_operations(layers, quantizes);
    if (!quantizes)
        tk::raise(mod.attr("ConfigValueError"),
                  tk::format("'optimization' is 'quantization', but its recipe 'custom_compression.layers' takes the "
                             "place of the quantization rules and quantizes no layer ({}): set 'optimization' to "
                             "'custom' to apply the recipe as it is, give the layers to quantize a 'precision' of 2 "
                             "or 8 (or the operator 'lsq'), or leave 'layers' out for the quantization rules",
                             operations.empty() ? std::string("it changes none") : "it applies " + operations));
    mod.warning(tk::format("'optimization' is 'quantization' with a recipe: 'custom_compression.layers' take the place "
                           "of the quantization rules, and the recipe applies {}",
                           operations),
                py::arg("extra") = masters_line(self.attr("framework")));
}

// Words naming a metric that is better lower: losses, errors and their usual abbreviations.
static const char* ERROR_WORDS[] = {"loss", "losses", "error", "errors", "err", "rmse", "mse", "mae", "mape",
                                    "smape", "msle", "rmsle", "nll", "perplexity", "ppl", "wer", "cer", "ter",
                                    "distance", "dist", "divergence", "kl", "bpd", "bpc"};
// Words saying that the error is negated already, or turned into a score.
static const char* NEGATED_WORDS[] = {"neg", "negative", "negated", "minus", "inv", "inverse", "inverted"};

// The lower-case words of a metric's name: "val_RMSE" and "valRmse" both give val, rmse; "top1err"
// gives top, 1, err.
static std::vector<std::string> name_words(const std::string& name) {
    std::vector<std::string> words;
    std::string word;
    auto kind = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? 1 : std::isalpha(static_cast<unsigned char>(c)) ? 2 : 0; };
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool upper_after_lower = i > 0 && std::isupper(static_cast<unsigned char>(c)) &&
                                 std::islower(static_cast<unsigned char>(name[i - 1]));
        if (kind(c) == 0 || upper_after_lower || (!word.empty() && kind(c) != kind(word.back()))) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        }
        if (kind(c) != 0) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// Whether a metric's name names an error (a loss, an RMSE, an error rate, a perplexity ...) that is not
// negated already.
static bool names_an_error(const std::string& name) {
    bool error = false;
    for (const std::string& word : name_words(name)) {
        auto among = [&word](const auto& list) {
            return std::find_if(std::begin(list), std::end(list), [&word](const char* w) { return word == w; }) !=
                   std::end(list);
        };
        if (among(NEGATED_WORDS)) return false;
        error = error || among(ERROR_WORDS);
    }
    return error;
}

// The run takes a greater metric as better: the target is the reference's metric less 'delta', and
// every training keeps its greatest evaluation. An error given as it is would have the run keep worse
// models and call them a success; where the metric's name says it is an error, one line says so before
// any work. The name is 'eval_key', and the evaluation function's own where the caller gave no key.
void say_error_metric(py::object self) {
    py::object full = self.attr("config")[s("full_trainer")];
    py::object given = py::getattr(self, "_checked_settings", py::none());
    py::object given_full = is_dict(given) ? given.attr("get")("full_trainer") : py::object(py::none());
    bool key_given = is_dict(given_full) && tk::contains(given_full, "eval_key");
    py::object name = key_given ? py::object(full[s("eval_key")])
                                : py::getattr(full[s("eval_func")], "__name__", py::none());
    if (!PyUnicode_Check(name.ptr()) || !names_an_error(tk::str(name))) return;
    mod.warning(tk::format("{} {!r}, which names an error, but the run takes a greater metric as better (the target is "
                           "the reference's metric less 'delta', and each training keeps its greatest evaluation): "
                           "return the error negated (-{}), under a key that says so",
                           key_given ? "'full_trainer.eval_key' is" : "The evaluation function is", name, name),
                py::arg("extra") = masters_line(self.attr("framework")));
}

}  // namespace conducting
