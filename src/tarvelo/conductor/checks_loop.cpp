// The checks of the trainings, made before any work: the caller's own training loop
// ('external_training_loop') and the code it hands over, judged by their signatures; the engine's
// training settings (optimizers, schedulers, the fine-tuning policy) resolved; and every training tried
// for two steps. (The order a run makes every check in: conductor.hpp.)
#include <algorithm>
#include <string>
#include <vector>

#include "tarvelo/conductor/conductor.hpp"
#include "toolkit/words.hpp"

namespace conducting {

Unbound binding_error(py::object f, py::tuple args, py::dict kwargs) {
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

// A function whose call hands back a generator or a coroutine (a `yield` in it, or `async def`) returns
// no model when the engine calls it, whatever it yields or awaits: refused by its kind, before any
// training.
static void refuse_deferred(const char* name, py::object f) {
    struct Kind {
        const char *test, *kind, *gives;
    };
    for (const Kind& k : {Kind{"isgeneratorfunction", "a generator function", "a generator"},
                          Kind{"isasyncgenfunction", "an async generator function", "an async generator"},
                          Kind{"iscoroutinefunction", "a coroutine function", "a coroutine"}}) {
        if (!tk::truth(tk::call("inspect", k.test, f))) continue;
        py::object qualname = py::getattr(f, "__qualname__", py::none());
        refuse_loop(tk::format("its {} {} is {}: calling it gives {}, not the trained model; it must return the "
                               "model, not yield or await it",
                               name, qualname.is_none() ? tk::repr(f) : tk::str(qualname), k.kind, k.gives));
    }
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
    if (own_train) refuse_deferred("train", loop.attr("train"));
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
    refuse_deferred("train_function", train_function);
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

// Whether the loss of the loop settings `settings` is the caller's own class rather than one of the adaptor's.
static bool callers_loss(py::object self, py::object settings) {
    py::object loss_function = settings.attr("get")("loss_function");
    py::object loss = is_dict(loss_function) ? py::object(loss_function[s("type")]) : py::object(py::none());
    return !loss.is_none() && !adaptors_loss(self.attr("framework"), loss);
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
void probe_trainings(py::object self, py::object model, py::object data_splits) {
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

}  // namespace conducting
