// The conductor: completes the run configuration, drives the caller's framework adaptor, checks data
// and training loop, has the composer run the optimization and exports the models.
#include <algorithm>
#include <cmath>
#include <string>

#include "toolkit/numbers.hpp"
#include "toolkit/std_classes.hpp"
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"brenholt.profiler", {"Device"}},
    {"tarvelo.composer", {"Composer", "allowed_drop", "check_reference_metric"}},
    {"tarvelo.config_schema", {"ConfigAssertionError", "ConfigKeyError", "ConfigValueError", "check", "defaults", "task_defaults"}},
    {"tarvelo.core.kestrix", {"Kestrix"}},
    {"tarvelo.core.loop.checkpoint", {"CheckpointManager"}},
    {"tarvelo.core.loop.helper", {"_TrueNoneToken"}},
    {"tarvelo.core.seeding", {"resolve_run_seed", "set_run_seed"}},
    {"tarvelo.core.tools", {"load_yaml", "nested_dict_get", "update_dict"}},
    {"tarvelo.framework.distributed", {"on_horovod_thread_code"}},
    {"tarvelo.framework.export", {"ExportRequest", "MANIFEST_NAME", "check_export_config", "claim_export_paths", "export_format_entry", "record_written_exports", "files_of", "load_from_pkl", "prepare_export_root", "save_as", "write_export_manifest"}},
    {"tarvelo.framework.functions", {"KnowledgeDistillation"}},
    {"tarvelo.framework.tessel", {"BaseConvolution", "Linear", "get_quantization_stub", "isquantized"}},
    {"tarvelo.logdesk", {"JOB_ID", "console_out_formatter"}},
    {"tarvelo.optimizations", {"optimization_of"}},
    {"tarvelo.plans.manual_config", {"ManualConfig"}},
    {"tarvelo.plans.plan", {"NetworkCapacity"}},
    {"tarvelo.tcache", {"TarveloCache", "data_digests"}},
    {"tarvelo.texceptions", {"TUserError"}},
    {"tarvelo.training", {"TrainerFactory", "set_training_source_to_external", "training_source_can_finetune", "training_source_is_tarvelo"}},
    {"tarvelo.training.training", {"training_source"}},
    {"tarvelo.validation", {"validate_interface"}},
};

namespace {

const char* MODULE = "tarvelo.conductor";
tk::Module mod(MODULE);

py::str s(const char* text) { return py::str(text); }

bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }

// Configuration mistakes (the error types of the schema module) keep the built-in type a program may
// expect and are also a TUserError.

// ---------------------------------------------------------------- configuration completion
py::list format_list(py::object fmt) {
    if (py::isinstance<py::str>(fmt)) {
        py::list one;
        one.append(fmt);
        return one;
    }
    return tk::copy_list(fmt);
}

// The engine sets "epochs" and "validation" in the caller's loop arguments for every training: arguments
// without them would fail only at the first training, after the set-up, so they are tried here.
void check_external_loop(py::object loop) {
    if (loop.is_none()) return;
    for (const char* hook : {"copy_args", "modify_args_for_epochs", "modify_args_for_validation"})
        if (!py::hasattr(loop, hook))
            tk::raise(mod.attr("ConfigValueError"), tk::format("'external_training_loop' is a {}: expected an "
                                                        "ExternalTrainingLoop", py::type::of(loop).attr("__name__")));
    struct Hook {
        const char* name;
        const char* key;
        py::object value;
    };
    for (const Hook& h : {Hook{"modify_args_for_epochs", "epochs", py::int_(1)},
                          Hook{"modify_args_for_validation", "validation", py::bool_(true)}}) {
        try {
            loop.attr(h.name)(loop.attr("copy_args")(), h.value);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            tk::raise(mod.attr("ConfigKeyError"), tk::format("'external_training_loop': its train_args need a '{}' entry, which the engine "
                                    "sets for every training ({})", h.key, e.value()));
        }
    }
}

// "Type: message" of a caught exception, for the log.
std::string describe(py::error_already_set& e) {
    return tk::format("{}: {}", py::type::of(e.value()).attr("__name__"), e.value());
}

// A configuration file that cannot be read or parsed is named with the place of the mistake, not
// left to a parser's traceback.
py::object load_yaml(py::object path) {
    try {
        // Bytes: the YAML reader decodes them itself and names a byte it cannot read as a YAML error.
        py::object file = tk::builtin("open")(path, "rb");
        std::string what = tk::format("The configuration file {!r}", path);
        return tk::with_context(file, [&](py::object f) { return mod.attr("load_yaml")(f, what); });
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError))
            tk::raise_from(mod.attr("TUserError"),
                       tk::format("The configuration file {!r} cannot be read: {}", path, e.value().attr("strerror")), e);
        if (!e.matches(mod.attr("yaml").attr("YAMLError"))) throw;
        py::object error = e.value();
        py::object mark = py::getattr(error, "problem_mark", py::none());
        py::object problem = py::getattr(error, "problem", py::none());
        std::string where = mark.is_none() ? "" : tk::format("line {}, column {}: ",
                                                             py::object(mark.attr("line")) + py::int_(1),
                                                             py::object(mark.attr("column")) + py::int_(1));
        // A byte or character no YAML text holds (a binary file given as the configuration) is
        // placed by its position in the file, its own message spans lines.
        py::object reason = py::getattr(error, "reason", py::none());
        if (mark.is_none() && !reason.is_none()) {
            py::object character = error.attr("character");
            py::object code = py::isinstance<py::str>(character) ? tk::builtin("ord")(character) : character;
            where = tk::format("position {}: ", error.attr("position"));
            problem = py::str(tk::format("unacceptable character #x{:04x} ({})", code, reason));
        }
        tk::raise_from(mod.attr("ConfigValueError"),
                   tk::format("The configuration file {!r} is not valid YAML: {}{}", path, where,
                              problem.is_none() ? py::str(error) : problem),
                   e);
    }
}

// The keys, types, defaults and allowed values live in the schema module; this is what the run does
// with them: load, check everything before any work, merge over fresh defaults, convert the device.
void prepare_config(py::object self) {
    py::object schema = mod.attr("config_schema");
    py::object config = self.attr("config");
    if (py::isinstance<py::str>(config)) {
        py::object loaded = load_yaml(config);
        self.attr("config") = loaded;
        config = loaded;
    }
    if (!is_dict(config))
        tk::raise(mod.attr("TUserError"), tk::format("The configuration must be a dict or the path of a YAML file "
                                                 "holding a mapping, got {}", py::type::of(config).attr("__name__")));
    schema.attr("check")(config);
    // Logged once checked: a configuration that holds itself or repeats shared parts has no text.
    mod.debug(config);

    py::dict defaults = schema.attr("defaults")("");
    py::dict exp = schema.attr("defaults")("export");
    defaults["export"] = exp;
    py::object caller_export = config.attr("get")("export");
    py::object fmt = caller_export.is_none() ? py::object(py::none()) : caller_export.attr("get")("format");
    // The caller's dictionary is left as given: the run works on its own merged copy.
    config = config.attr("copy")();
    if (!caller_export.is_none()) {
        py::dict own_export = caller_export.attr("copy")();
        if (!fmt.is_none() && !py::isinstance<py::str>(fmt)) own_export["format"] = format_list(fmt);
        config["export"] = own_export;
        // A single named format may complete the export settings (its options from elsewhere in the
        // configuration, or defaults of its own).
        py::object entry = fmt.is_none() ? py::object(py::none()) : mod.attr("export_format_entry")(fmt);
        if (!entry.is_none() && !entry.attr("configure").is_none()) entry.attr("configure")(own_export, config, exp);
    }
    mod.attr("update_dict")(defaults, config);
    self.attr("config") = defaults;

    py::object device = defaults["device"];
    if (py::isinstance<py::str>(device)) device = device.attr("lower")();
    try {
        defaults["device"] = mod.attr("Device")(device);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        tk::raise(mod.attr("ConfigValueError"), tk::format("'device' is {!r}: only 'cpu' or 'gpu' is recognized",
                                                    defaults["device"]));
    }
    check_external_loop(defaults["external_training_loop"]);
    mod.info(tk::format("Entering {} optimization mode", defaults["optimization"]));
}

// ---------------------------------------------------------------- task type and level
py::object get_config_level(py::object self, py::object level) {
    py::dict bsd;
    if (tk::equal(level, py::int_(1))) {
        bsd["ab_pattern"] = "a";
    } else if (tk::equal(level, py::int_(2))) {
        bsd["ab_pattern"] = "ab";
    } else if (py::isinstance(level, tk::lookup("numbers", "Real"))) {
        tk::raise(mod.attr("ConfigValueError"), tk::percent("Invalid level value %d should be 1 or 2", py::make_tuple(level)));
    } else {
        tk::raise(mod.attr("ConfigValueError"), tk::format("Invalid level value {!r} should be 1 or 2", level));
    }
    bsd["layer_getter_pattern"] = "g_il";
    bsd["tucker_cp_ratio"] = 1;
    bsd["capacity"] = self.attr("capacity");
    mod.debug(tk::format("Parsed level={} in config", level));
    py::dict preset;
    preset["bsd"] = bsd;
    return preset;
}

bool derives_from_kd(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return false;
    int r = PyObject_IsSubclass(cls.ptr(), mod.attr("KnowledgeDistillation").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The caller may hand the evaluation function and the loss to the Job or put them in "full_trainer":
// the checks below must see them either way.
void take_loop_settings_from_config(py::object self, py::object config) {
    py::object full = config.attr("get")("full_trainer");
    if (!is_dict(full)) return;
    if (self.attr("eval_func").is_none() && tk::contains(full, "eval_func")) self.attr("eval_func") = full[s("eval_func")];
    py::object loss = py::dict(full).attr("get")("loss_function");
    if (self.attr("loss_function_cls").is_none() && is_dict(loss) && tk::contains(loss, "type")) {
        self.attr("loss_function_cls") = loss[s("type")];
        py::object kwargs = py::dict(loss).attr("get")("kwargs");
        if (is_dict(kwargs)) self.attr("loss_function_kwargs") = kwargs;
    }
}

void parse_task_type(py::object self, py::object model, py::object dryrun) {
    py::object config = self.attr("config");
    py::object Task = mod.attr("Task");
    py::object task;
    try {
        task = Task(config[s("task_type")]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::list values;
        for (py::handle member : Task) values.append(member.attr("value"));
        tk::raise(mod.attr("ConfigValueError"), tk::format("Unknown 'task_type' value {!r}: expected one of {}",
                                                    config[s("task_type")], values));
    }
    self.attr("task_type") = task;
    take_loop_settings_from_config(self, config);
    py::object level = py::none();
    py::object framework = self.attr("framework");
    if (task.is(Task.attr("CLS"))) {
        self.attr("capacity") = mod.attr("NetworkCapacity").attr("HIGH").attr("value");
        level = config[s("level")];
        if (self.attr("eval_func").is_none()) self.attr("eval_func") = framework.attr("get_accuracy");
        py::object loss = self.attr("loss_function_cls");
        if (loss.is_none() || derives_from_kd(loss)) {
            if (model.is_none())
                tk::raise(PyExc_AssertionError, "The reference model is needed as the distillation teacher");
            self.attr("loss_function_cls") = framework.attr("knowledge_distillation_cls");
            py::dict kd;
            kd["teacher"] = model;
            kd["device"] = config[s("device")];
            self.attr("loss_function_kwargs") = kd;
        }
    } else if (task.is(Task.attr("OD")) || task.is(Task.attr("SEG"))) {
        level = py::int_(1);
    } else if (!tk::contains(config, "bsd")) {  // the caller's own decomposition settings, if any
        level = config[s("level")];
    }
    if (!level.is_none()) {
        py::object preset = self.attr("get_config_level")(level);
        config = mod.attr("update_dict")(preset, config);
        self.attr("config") = config;
        config.attr("pop")("level", py::none());
        if (!tk::truth(config[s("include_linear_layer")]))
            config[s("bsd")][s("layer_getter_pattern")] = "g";
    }
    py::object optimization = config[s("optimization")];
    py::object kind = mod.attr("optimization_of")(optimization);
    if (tk::truth(kind.attr("recipe"))) {
        py::object manual = mod.attr("ManualConfig")(py::arg("reference_model") = model);
        py::object fallback = kind.attr("default_recipe");
        if (!tk::contains(config, "custom_compression") && !fallback.is_none())
            config[s("custom_compression")] = tk::call("copy", "deepcopy", fallback);
        if (!tk::contains(config, "custom_compression"))
            tk::raise(mod.attr("ConfigKeyError"), tk::format("Optimization '{}' needs a 'custom_compression' section "
                                                      "('layers' or 'quantization_args')", optimization));
        config[s("custom_compression")] = manual.attr("parse")(config[s("custom_compression")]);
        // A configured target is kept: the drop then follows from the reference metric. Without
        // either, the recipe is applied as asked: the target made from a delta of 0 only warns.
        bool asked = tk::contains(config, "delta") || tk::contains(config, "target");
        self.attr("target_asked") = py::bool_(asked);
        if (!asked) config[s("delta")] = 0.0;
    }
    config.attr("pop")("include_linear_layer", py::none());
    std::string task_name = tk::str(task.attr("value"));
    if (self.attr("eval_func").is_none())
        tk::raise(mod.attr("ConfigAssertionError"), "Missing eval_func: task_type '" + task_name + "' has no default evaluation; give the Job "
                     "an eval_func(native_model, data_split, device=...) or set 'full_trainer.eval_func'");
    if (self.attr("loss_function_cls").is_none())
        tk::raise(mod.attr("ConfigAssertionError"), "Missing loss_function_cls: task_type '" + task_name + "' has no default loss; give the "
                     "Job a loss_function_cls or set 'full_trainer.loss_function' {'type': ..., 'kwargs': {...}}");
    if (!tk::contains(config, "delta") && !tk::contains(config, "target"))
        tk::raise(mod.attr("ConfigAssertionError"), "No delta or target value found");

    config = self.attr("make_loop_config")(py::arg("dryrun") = dryrun);
    self.attr("config") = config;
    py::dict eval_entries;
    py::object full = config[s("full_trainer")];
    for (const char* key : {"eval_func", "eval_split", "eval_key"}) eval_entries[key] = full[s(key)];
    mod.attr("update_dict")(config, eval_entries);
    mod.info(tk::format("Parsed task type {!r}", task));
}

// ---------------------------------------------------------------- training sections
void normalise_scheduler(py::object config, py::object path) {
    // Path of two or three keys; the parent must exist for the entry to be found.
    py::list keys = tk::copy_list(path);
    py::object parent = config;
    for (size_t i = 0; i + 1 < keys.size(); ++i) parent = parent[keys[i]];
    py::object last = keys[keys.size() - 1];
    py::object entry = parent[last];
    if (entry.is_none()) {
        parent[last] = mod.attr("_TrueNoneToken");
        return;
    }
    if (!is_dict(entry))
        tk::raise(mod.attr("ConfigValueError"), tk::format("Scheduler settings at {} must be a mapping or None, got {!r}",
                                                    tk::builtin("list")(keys), entry));
    auto present = [&](const char* k) { return tk::contains(entry, k) && !py::object(entry[s(k)]).is_none(); };
    if (present("eval_based") || present("triggers")) {
        entry.attr("pop")("interval", py::none());
        return;
    }
    py::object interval = entry.attr("get")("interval");
    if (!interval.is_none() && tk::truth(interval)) {
        if (tk::equal(interval, "eval")) {
            entry[s("eval_based")] = true;
        } else if (tk::equal(interval, "epoch") || tk::equal(interval, "iteration")) {
            entry[s("eval_based")] = false;
            py::dict triggers;
            triggers[tk::equal(interval, "epoch") ? "after_epoch" : "after_iteration"] = true;
            entry[s("triggers")] = triggers;
        } else {
            tk::raise(mod.attr("ConfigValueError"), "Scheduler interval must be 'epoch', 'iteration', or 'eval'");
        }
        entry.attr("pop")("interval");
        return;
    }
    tk::raise(mod.attr("ConfigValueError"), "Scheduler params must define interval of 'epoch', 'iteration', or 'eval'");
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

py::object make_loop_config(py::object self, py::object dryrun) {
    py::object config = self.attr("config");
    // The caller's own 'full_trainer' and 'retune' sections, completed below: any key may be absent.
    py::object nget = mod.attr("nested_dict_get");
    py::object checkpoint_manager = mod.attr("CheckpointManager")();
    py::object kind = mod.attr("optimization_of")(config[s("optimization")]);
    auto configured_type = tk::unpack(nget(config, py::make_tuple("retune", "type")), 2);
    if (tk::truth(configured_type[1]) && configured_type[0].is_none())
        tk::raise(mod.attr("ConfigValueError"), "'retune' 'type' is None: name a fine-tuning policy class or leave it out");
    // The optimization's default policy, unless the configuration names one; the default's keywords
    // belong to it, and another configured policy takes its own.
    py::object default_type = kind.attr("retune_policy")();
    bool configured = tk::truth(configured_type[1]);
    py::object retune_type = configured ? configured_type[0] : default_type;
    py::dict retune_kwargs;
    if (retune_type.is(default_type)) retune_kwargs = kind.attr("retune_arguments")();
    // Task-dependent defaults come from the schema; None marks what the caller must configure.
    py::object task = self.attr("task_type");
    py::dict by_task = mod.attr("config_schema").attr("task_defaults")(task);
    auto td = [&](const char* path) { return py::object(by_task[s(path)]); };
    py::object optimizer = td("full_trainer.optimizer"), ft_optimizer = td("retune.loop_params.optimizer"),
               eval_freq = td("full_trainer.eval_freq"), eval_skip = td("full_trainer.eval_skip"),
               eval_key = td("full_trainer.eval_key"), epochs = td("full_trainer.epochs"),
               patience = td("full_trainer.early_stopping_patience"), scheduler = td("full_trainer.scheduler"),
               ft_epochs = td("retune.loop_params.epochs"), frequency = td("full_trainer.checkpoint.frequency");
    if (!scheduler.is_none())
        scheduler = self.attr("framework").attr("tessel").attr("loop_scheduler_cls").attr("get_default_scheduler_dict")(task);

    auto full_opt = tk::unpack(nget(config, py::make_tuple("full_trainer", "optimizer")), 2);
    auto loop_opt = tk::unpack(nget(config, py::make_tuple("retune", "loop_params", "optimizer")), 2);
    if (tk::truth(full_opt[1]) && !full_opt[0].is_none() && (!tk::truth(loop_opt[1]) || loop_opt[0].is_none())) {
        py::object configured = full_opt[0];
        if (is_dict(configured)) {
            py::dict derived = configured.attr("copy")();
            if (!tk::contains(derived, "lr"))
                tk::raise(mod.attr("ConfigKeyError"), "'full_trainer' 'optimizer' needs an 'lr' entry");
            py::object half = py::reinterpret_borrow<py::object>(derived[s("lr")]) * py::float_(0.5);
            derived[s("lr")] = tk::builtin("max")(half, 0.001);
            ft_optimizer = derived;
        } else {
            ft_optimizer = configured;
        }
    }

    for (int i = 0; i < 2; ++i) {
        py::tuple path = i == 0 ? py::tuple(py::make_tuple("full_trainer", "scheduler"))
                                : py::tuple(py::make_tuple("retune", "loop_params", "scheduler"));
        auto found = tk::unpack(nget(config, path), 2);
        if (!tk::truth(found[1])) continue;
        // Only the full trainer has a default; a scheduler given for fine-tuning leaves it in place.
        if (i == 0) scheduler = py::none();
        normalise_scheduler(config, path);
    }

    auto ema = tk::unpack(nget(config, py::make_tuple("full_trainer", "ema")), 2);
    if (tk::truth(ema[1])) {
        py::object e = ema[0];
        if (e.ptr() == Py_True) {
            config[s("full_trainer")][s("ema")] = py::dict();
        } else if (e.ptr() == Py_False) {
            config[s("full_trainer")].attr("pop")("ema");
        } else if (tk::truth(e) && !is_dict(e)) {
            tk::raise(mod.attr("ConfigValueError"), "'ema' argument must be dict or bool");
        }
    }

    // What both training sections share; each gets dicts of its own, so a change to one leaves the other.
    py::dict loop_defaults = mod.attr("config_schema").attr("defaults")("loop");
    auto loop_section = [&](py::object section_optimizer, py::object section_epochs) {
        py::dict loss;
        loss["type"] = self.attr("loss_function_cls");
        loss["kwargs"] = self.attr("loss_function_kwargs");
        py::dict section;
        section["optimizer"] = section_optimizer;
        section["loss_function"] = loss;
        section["timer"] = loop_defaults["timer"];
        section["device"] = config[s("device")];
        section["epochs"] = section_epochs;
        section["loop_test"] = dryrun;
        return section;
    };
    py::dict retune;
    retune["type"] = retune_type;
    retune["kwargs"] = retune_kwargs;
    retune["loop_params"] = loop_section(ft_optimizer, ft_epochs);

    py::dict checkpoint;
    checkpoint["manager"] = checkpoint_manager;
    checkpoint["frequency"] = frequency;
    py::dict full = loop_section(optimizer, epochs);
    full["eval_func"] = self.attr("eval_func");
    full["eval_split"] = loop_defaults["eval_split"];
    full["eval_freq"] = eval_freq;
    full["eval_skip"] = eval_skip;
    full["eval_key"] = eval_key;
    full["best_value"] = loop_defaults["best_value"];
    full["early_stopping_patience"] = patience;
    full["scheduler"] = scheduler;
    full["checkpoint"] = checkpoint;

    py::dict result;
    result["retune"] = retune;
    result["full_trainer"] = full;
    for (const char* section : {"full_trainer", "retune"}) {
        if (tk::contains(config, section) && !is_dict(config[s(section)]))
            tk::raise(mod.attr("ConfigValueError"), tk::format("'{}' must be a mapping", section));
    }
    mod.attr("update_dict")(result, config);

    py::object undefined = tk::builtin("set")();
    auto none_val_check = [&](py::object d) {
        for (py::handle key : d.attr("keys")())
            if (py::object(d[key]).is_none()) undefined.attr("add")(key);
    };
    none_val_check(result[s("full_trainer")]);
    if (tk::truth(undefined))
        tk::raise(mod.attr("ConfigKeyError"), tk::format("Keys from 'full_trainer' in set '{}' are undefined and need values", undefined));
    py::object lp = result[s("retune")][s("loop_params")];
    if (!is_dict(lp)) tk::raise(mod.attr("ConfigValueError"), "'retune' 'loop_params' must be a mapping");
    // A checkpoint asked for the fine-tunings (their keys are the final training's) takes the run's
    // manager as the final training's does: the manager is the engine's to set, never the caller's.
    py::object lp_checkpoint = py::dict(lp).attr("get")("checkpoint");
    if (is_dict(lp_checkpoint) && !tk::contains(lp_checkpoint, "manager")) {
        py::dict own = tk::builtin("dict")(lp_checkpoint);
        own["manager"] = checkpoint_manager;
        lp[s("checkpoint")] = own;
    }
    none_val_check(lp);
    if (tk::truth(undefined))
        tk::raise(mod.attr("ConfigKeyError"), std::string("Keys from {'retune': 'loop_params'} ") +
                                           tk::format("in set '{}' are undefined and need values", undefined));
    check_training_settings(self, result);
    return result;
}

// ---------------------------------------------------------------- stage
py::object export_root(py::object config);
py::list planned_export_paths(py::object self);

// The directories that making `root` adds: the root and its missing parents, deepest first.
py::list missing_directories(py::object root) {
    py::list missing;
    py::object path = tk::call("os.path", "abspath", root);
    while (!tk::truth(tk::call("os.path", "lexists", path))) {
        missing.append(path);
        py::object parent = tk::call("os.path", "dirname", path);
        if (tk::equal(parent, path)) break;
        path = parent;
    }
    return missing;
}

// A run refused before its first export leaves the file system as it found it: the directories it
// made for the export root go again, as long as they hold nothing.
void remove_made_directories(py::object self) {
    for (py::handle path : py::getattr(self, "_made_directories", py::list())) {
        try {
            tk::call("os", "rmdir", path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return;  // not made yet, or not empty: neither it nor its parents are the run's to remove
        }
    }
}

py::object come_on_stage(py::object self, py::object dryrun) {
    if (tk::truth(dryrun)) mod.info("--***-- THIS IS A DRYRUN --***--");
    self.attr("prepare_config")();
    py::object framework = self.attr("framework");
    py::object config = self.attr("config");
    framework.attr("initialize")(config);
    // The check below makes the export root; a run refused before its first export removes it again.
    if (!tk::truth(mod.attr("on_horovod_thread_code")("child")))
        self.attr("_made_directories") = missing_directories(export_root(config));
    // What the exports need is checked now, not after the search, the paths they will take too.
    mod.attr("check_export_config")(framework, config);
    if (!tk::truth(mod.attr("on_horovod_thread_code")("child")))
        self.attr("export_state") = mod.attr("prepare_export_root")(export_root(config), planned_export_paths(self));
    // Every random choice of the run derives from this one seed (the job restores the previous one).
    py::object seed = tk::call("tarvelo.core.seeding", "resolve_run_seed", config, framework);
    // A seed the configuration names is part of every cache key; one taken from torch is not.
    bool chosen = !py::object(config[s("seed")]).is_none();
    tk::call("tarvelo.core.seeding", "set_run_seed", seed, py::bool_(chosen));
    mod.info(tk::format("Run seed: {}{}", seed, chosen ? "" : " (torch's initial seed; cache keys do not name it)"));
    py::object model = framework.attr("parse_model")(self.attr("native_model"), config);
    mod.info(tk::format("Backend: {}", model.attr("backend")));
    self.attr("parse_task_type")(py::arg("model") = model, py::arg("dryrun") = dryrun);
    py::object data_splits = framework.attr("create_dl")(self.attr("native_data"), self.attr("forward_pass"));
    if (tk::truth(mod.attr("TarveloCache").attr("enabled")())) {
        // The cache's keys name the data by content: digested once here, at the same point of every
        // run of the same script, and read by every key after.
        py::object start = tk::call("time", "perf_counter");
        py::object digests = tk::call("tarvelo.tcache", "data_digests", data_splits);
        mod.debug(tk::format("Data digests of the cache keys, made in {:.2f} s: {}",
                             tk::call("time", "perf_counter") - start, digests));
    }
    return py::make_tuple(model, data_splits);
}

// Runs a probe; an ordinary error becomes a RuntimeError that keeps the original as its context.
template <typename F>
void probe(const char* message, F&& body) {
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
constexpr long FEW_EVALUATION_SAMPLES = 20;

long known_size(py::handle split, const char* attribute) {
    py::object value = py::getattr(split, attribute, py::none());
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return -1;
    return py::cast<long>(value);
}

void warn_doubtful_data(py::object self, py::object data_splits) {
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
        mod.warning(tk::format("The batch size {} is larger than the 'train' split ({} samples): every epoch is a "
                               "single batch, one optimizer step, so each training takes many more epochs to get as "
                               "far; a batch size well below {} gives each epoch several steps",
                               batch, train_size, train_size));
}

// The evaluation every candidate is judged by must give a number (or a dict holding "eval_key") on a
// split that holds data: found now, not as a type error deep in the profiling after the probes.
void check_evaluation(py::object self, py::object model, py::object data_splits) {
    py::object full = self.attr("config")[s("full_trainer")];
    py::object split_name = full[s("eval_split")], key = full[s("eval_key")];
    py::object split = data_splits[split_name];
    py::object size = py::getattr(split, "dataset_size", py::none());
    if (!size.is_none() && tk::equal(size, py::int_(0)))
        tk::raise(mod.attr("ConfigAssertionError"), tk::format("The evaluation split {!r} holds no data", split_name));
    py::object eval_func = full[s("eval_func")];
    py::object result;
    try {
        result = eval_func(model.attr("native_model"), split, py::arg("device") = self.attr("config")[s("device")]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(mod.attr("TUserError"))) throw;
        py::object name = py::getattr(eval_func, "__qualname__", tk::builtin("repr")(eval_func));
        tk::raise_from(mod.attr("TUserError"),
                   tk::format("The evaluation function {} failed on the reference model and the {!r} split: {}", name,
                              split_name, describe(e)),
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
    if (!py::isinstance(value, tk::lookup("numbers", "Real")) || py::isinstance<py::bool_>(value))
        tk::raise(mod.attr("ConfigValueError"), tk::format("The evaluation function returned {!r}: expected a number, or a dict holding "
                                "'full_trainer.eval_key' ({!r}) with a number",
                                result, key));
    // A NaN or an infinity (NaN in the evaluation data, a metric dividing by zero) would be found
    // again by the reference's profile, after its exports: said now, before any work.
    mod.attr("check_reference_metric")(value, key, split_name);
    // The reference's metric is known: a target no model can meet stops the run before any export.
    mod.attr("allowed_drop")(self.attr("config"), value);
}

// The run's one Composer: made when the run is staged, so the check of its first plan and the play are
// the same object; one made for other data splits or another model (a caller of sanity_check or
// conduct) is not reused.
py::object composer_for(py::object self, py::object model, py::object data_splits, bool any_model = false) {
    py::object staged = py::getattr(self, "composer", py::none());
    if (!staged.is_none() && py::object(staged.attr("ds")).is(data_splits) &&
        (any_model || py::object(staged.attr("model")).is(model)))
        return staged;
    py::object composer = mod.attr("Composer")(self.attr("framework"), data_splits, model, self.attr("config"),
                                               self.attr("custom_profiler_functions"));
    composer.attr("target_asked") = py::getattr(self, "target_asked", py::bool_(true));
    self.attr("composer") = composer;
    return composer;
}

// A model the optimization cannot change is refused before the probes, the reference profile and its
// exports. `model` may be a copy of the staged composer's reference: the check looks at its layers
// only. The first plan is built as the composer builds it, and kept for its play; it needs a 'target'
// in the configuration, whose value does not change which layers it takes. None stands in (no value a
// key or a trainer could take for the real one) until the composer sets the real target and gives it
// to that plan.
void refuse_unchangeable_model(py::object self, py::object model, py::object data_splits) {
    py::object composer = composer_for(self, model, data_splits, true);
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
bool adaptors_loss(py::object framework, py::handle loss) {
    for (const char* name : {"knowledge_distillation_cls", "default_loss_cls"})
        if (!loss.is_none() && loss.is(py::getattr(framework, name, py::none()))) return true;
    return false;
}

// Whether the training loss is the caller's own class rather than one of the adaptor's.
bool callers_loss(py::object self) {
    py::object loss_function = self.attr("config")[s("full_trainer")][s("loss_function")];
    py::object loss = is_dict(loss_function) ? py::object(loss_function[s("type")]) : py::object(py::none());
    return !loss.is_none() && !adaptors_loss(self.attr("framework"), loss);
}

// The adaptor's default metric and loss of classification read a logits tensor and class indices;
// a model or data that do not fit them is named now rather than by an error deep in the first
// evaluation or training.
void check_default_classification(py::object self, py::object model, py::object data_splits) {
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

// The measurements after the search run the model on a batch of 'profiler_batch_size' made-up
// samples: a size the model or the memory cannot take is refused now, naming the key.
void check_profiler_batch(py::object self, py::object model, py::object train) {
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

void sanity_check(py::object self, py::object model, py::object data_splits) {
    py::object config = self.attr("config");
    if (!tk::contains(data_splits, "train"))
        tk::raise(mod.attr("ConfigAssertionError"), "'train' keyword in data_split dict should be present");
    py::object eval_split = config[s("full_trainer")][s("eval_split")];
    int r = PySequence_Contains(data_splits.ptr(), eval_split.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0)
        tk::raise(mod.attr("ConfigAssertionError"), tk::percent("Specified 'eval_split' %s keyword should be present in data_split", py::make_tuple(eval_split)) +
                         tk::format("; the data splits given are {}",
                                    py::str(", ").attr("join")(tk::builtin("map")(tk::builtin("repr"), data_splits))));
    refuse_unchangeable_model(self, model, data_splits);
    py::object framework = self.attr("framework");
    py::object check_inputs = py::getattr(framework, "check_data_for_model", py::none());
    if (!check_inputs.is_none())
        check_inputs(model.attr("native_model"), data_splits, format_list(config[s("export")][s("format")]),
                     py::arg("device") = config[s("device")]);
    mod.info("Trying forward passes on training data...");
    py::object train = data_splits[s("train")];
    probe("Ill defined ForwardPass object, unable to perform a pass. An Exception was raised:\n",
          [&] { train.attr("sample_forward")(model.attr("native_model"), config[s("device")]); });
    probe("Ill defined ForwardPass object, unable to perform a random pass. An Exception was raised:\n", [&] {
        train.attr("sample_random_forward")(py::arg("model") = model.attr("native_model"),
                                            py::arg("batch_size") = py::none(), py::arg("device") = config[s("device")]);
    });
    check_profiler_batch(self, model, train);
    check_default_classification(self, model, data_splits);
    check_evaluation(self, model, data_splits);
    warn_doubtful_data(self, data_splits);
    if (tk::truth(mod.attr("training_source_is_tarvelo")())) {
        py::object outcome = mod.attr("validate_interface")(model, data_splits, self.attr("framework"), config);
        // A loop that cannot train would fail every candidate of the search: stop now instead.
        py::list failed;
        if (is_dict(outcome))
            for (auto item : py::dict(outcome))
                if (!tk::truth(item.second)) failed.append(item.first);
        // A loss written as for a plain loop (loss(outputs, targets)) fails the first probe with an
        // error from inside the caller's class; the convention it missed is said with it.
        if (!failed.empty())
            tk::raise(mod.attr("TUserError"),
                      tk::format("The training loop settings in 'full_trainer' failed the probe(s) {}; see the "
                                 "errors logged above{}",
                                 py::str(", ").attr("join")(failed),
                                 failed.contains("Loss") && callers_loss(self)
                                     ? " (the loss is called as loss(native_model, batch, device) on each "
                                       "training batch and returns the loss tensor or a dict of named losses)"
                                     : ""));
    } else {
        mod.info("Validating usability of external training loop by running one epoch...");
        py::object trainer = mod.attr("TrainerFactory")(data_splits, self.attr("framework"));
        trainer.attr("train")(model, py::arg("epochs") = 1, py::arg("validation") = true);
    }
    mod.info("...Success");
}

// ---------------------------------------------------------------- export
py::object export_root(py::object config) {
    py::object root = config[s("export")][s("kwargs")][s("root_path")];
    return root.is_none() ? tk::call("os", "getcwd") : root;
}

void remove_quietly(py::handle path) {
    try {
        if (tk::truth(tk::call("os.path", "isdir", path)))
            tk::call("shutil", "rmtree", path);
        else
            tk::call("os", "unlink", path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

py::object job_id() { return py::getattr(tk::import("tarvelo.logdesk"), "JOB_ID", py::none()); }

// The paths of one model's export: one per format, then its model file. `strict` refuses a format
// that is not registered; otherwise it is left out (the adaptor's check names it).
py::list export_paths(py::object self, py::object stem, py::list formats, bool strict) {
    py::object config = self.attr("config"), framework = self.attr("framework");
    py::object root = export_root(config);
    py::list paths;
    for (py::handle fmt : formats) {
        py::object entry = mod.attr("export_format_entry")(fmt);
        if (entry.is_none() || !tk::truth(entry.attr("requestable"))) {
            if (strict) tk::raise(mod.attr("ConfigValueError"), tk::format("Unknown 'export' 'format' {!r}", fmt));
            continue;
        }
        paths.append(entry.attr("file_path")(root, stem, framework));
    }
    paths.append(mod.attr("export_format_entry")("pkl").attr("file_path")(root, stem, framework));
    return paths;
}

// A quantized model is also described for the runtime ("zorv"), whatever the formats asked for.
void add_runtime_description(py::list formats) {
    if (!tk::contains(formats, "zorv")) formats.append("zorv");
}

// Whether the result may be quantized, and so also get a runtime description ("zorv").
bool may_quantize(py::object config) {
    py::object optimization = config[s("optimization")];
    if (tk::equal(optimization, "quantization")) return true;
    py::object recipe = config.attr("get")("custom_compression");
    if (!tk::equal(optimization, "custom") || !is_dict(recipe)) return false;
    py::object layers = recipe.attr("get")("layers");
    if (!is_dict(layers)) return tk::contains(recipe, "quantization_args");
    for (auto item : py::dict(layers)) {
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        if (!is_dict(entry) || !tk::truth(entry)) continue;
        // A precision of 32 keeps the layer; an entry without an operator is LSQ.
        if (tk::contains(entry, "precision")) {
            if (!tk::equal(entry[s("precision")], py::int_(32))) return true;
        } else {
            py::object op = entry.attr("get")("operator");
            if (!tk::truth(op) || tk::equal(op, "lsq")) return true;
        }
    }
    return false;
}

// Every path the run's exports may take: the reference, the optimized model and, unless a recipe,
// the second best, in every format asked for.
py::list planned_export_paths(py::object self) {
    py::object config = self.attr("config");
    py::list formats = format_list(config[s("export")][s("format")]);
    bool recipe = tk::truth(mod.attr("optimization_of")(config[s("optimization")]).attr("recipe"));
    bool quantizing = may_quantize(config);
    py::list paths;
    for (const char* stem : {"ref_model", "opt_model", "second_best_model"}) {
        bool reference = std::string(stem) == "ref_model";
        if (recipe && std::string(stem) == "second_best_model") continue;
        py::list own = tk::copy_list(formats);
        if (quantizing && !reference) add_runtime_description(own);
        for (py::handle path : export_paths(self, py::str(stem), own, false)) paths.append(path);
    }
    return paths;
}

// The run's export state (the root's owned paths and what the run claimed), made again when the
// root is not the one checked (a relative root after a change of directory, an export without the
// stage set-up).
py::object export_state(py::object self, py::list paths) {
    py::object root = tk::call("os.path", "abspath", export_root(self.attr("config")));
    py::object state = py::getattr(self, "export_state", py::none());
    if (state.is_none() || !tk::equal(state[s("root")], root)) {
        state = mod.attr("prepare_export_root")(root, paths);
        self.attr("export_state") = state;
    }
    return state;
}

py::object export_model(py::object self, py::object model, py::object data_splits, py::object export_name,
                        py::object is_ref) {
    if (tk::truth(mod.attr("on_horovod_thread_code")("child"))) return py::int_(0);
    py::object config = self.attr("config");
    py::object isq = mod.attr("isquantized");
    bool quantized = false;
    for (py::handle layer : model.attr("flat_view")()) quantized = tk::truth(isq(layer)) || quantized;
    py::object options = config[s("export")][s("kwargs")];
    py::object root = export_root(config);
    bool ref = tk::truth(is_ref);
    // Every requested format for every model; a quantized model is also described for the runtime.
    py::list formats = format_list(config[s("export")][s("format")]);
    if (quantized) add_runtime_description(formats);
    py::list paths = export_paths(self, export_name, formats, true);
    // Nothing is written over a path the engine did not write; what this call writes is listed
    // as the engine's before the first byte.
    mod.attr("claim_export_paths")(export_state(self, paths), paths, job_id());
    py::object exported = py::getattr(self, "exported_files", py::none());
    if (ref || exported.is_none()) {
        // A new run's set of files begins: the manifest of an earlier run into this directory
        // goes first, so that a run dying half-way never leaves a complete-looking mixed set.
        py::object old = tk::call("os.path", "join", root, mod.attr("MANIFEST_NAME"));
        if (tk::truth(tk::call("os.path", "isfile", old)) && !tk::truth(tk::call("os.path", "islink", old)))
            remove_quietly(old);
        exported = py::dict();
        self.attr("exported_files") = exported;
    }
    py::object task = self.attr("task_type");
    bool out_dyn = task.is(mod.attr("Task").attr("OD")) || task.is(mod.attr("Task").attr("CUSTOM"));
    py::object request = mod.attr("ExportRequest")(config[s("device")], data_splits, py::bool_(ref), py::bool_(out_dyn));
    py::object code = py::int_(0);
    py::list written;
    py::object fmt;
    try {
        for (size_t i = 0; i < py::len(formats); ++i) {
            fmt = formats[i];
            py::object path = paths[i];
            py::object entry = mod.attr("export_format_entry")(fmt);
            py::dict kw = options.attr("copy")();
            kw.attr("pop")("root_path", py::none());
            py::object arguments = entry.attr("arguments");
            if (!arguments.is_none()) arguments(kw, request);
            kw["path"] = path;
            code = model.attr("save_as")(fmt, **kw);
            written.append(path);
            mod.attr("record_written_exports")(export_state(self, paths), py::make_tuple(path));
        }
    } catch (py::error_already_set& e) {
        // Nothing half-written: this model's files of this call go with the failure.
        if (e.matches(PyExc_Exception)) {
            for (py::handle path : written) remove_quietly(path);
            // The format that failed, so that a refusal advises only the others.
            if (!fmt.is_none() && PyObject_SetAttrString(e.value().ptr(), "export_format", fmt.ptr()) != 0)
                PyErr_Clear();
        }
        throw;
    }
    py::object pkl = paths[py::len(formats)];
    try {
        model.attr("save_as")("pkl", py::arg("path") = pkl);
        written.append(pkl);
        mod.attr("record_written_exports")(export_state(self, paths), py::make_tuple(pkl));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A write the file system refused (a full disk, no permission) would lose the model file while
        // the run reports success: it fails this model's export as a format's failure does, naming the
        // file. A model that cannot be pickled is only said, and its other files stay.
        if (e.matches(PyExc_OSError)) {
            if (py::object(e.value().attr("filename")).is_none()) e.value().attr("filename") = pkl;
            for (py::handle path : written) remove_quietly(path);
            throw;
        }
        mod.error("Unfortunately this model cannot be pickled");
        mod.error(tk::format("Reason: {}", describe(e)));
    }
    // Where each model went, for the closing report and the manifest.
    exported[export_name] = written;
    return code;
}

// The best model's export failed: the model the whole search found must not be lost with it. It is
// returned all the same, and a model file of it goes to a directory of its own when possible.
void rescue(py::object best, const std::string& cause) {
    std::string where;
    py::object path = py::str("a temporary directory");
    try {
        py::object directory = tk::call("tempfile", "mkdtemp", py::arg("prefix") = "tarvelo-opt-model-");
        path = tk::call("os.path", "join", directory, "opt_model.pkl");
        best.attr("save_as")("pkl", py::arg("path") = path);
        where = tk::format(", and a model file of it was saved to {} (reload it with Job.load_from_pickle)", path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        where = tk::format(" (a model file of it could not be saved to {} either: {})", path, describe(e));
    }
    mod.error(tk::format("Exporting the optimized model failed: {}. The optimized model is kept: Job.run returns "
                         "it{}",
                         cause, where));
}

void write_manifest(py::object self, bool complete) {
    if (tk::truth(mod.attr("on_horovod_thread_code")("child"))) return;
    py::object exported = py::getattr(self, "exported_files", py::none());
    if (exported.is_none()) return;
    py::object path = mod.attr("write_export_manifest")(export_root(self.attr("config")), job_id(), exported,
                                                        py::getattr(self, "export_state", py::none()),
                                                        py::bool_(complete));
    mod.info(tk::format("The files of this run are listed in {}", path));
}

// A run that stops once its exports began still settles its root: a manifest of what it wrote, marked
// incomplete, and no pending list. A failure here is noted only: what stopped the run is the error
// to report.
void settle_exports(py::object self) {
    try {
        write_manifest(self, false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        mod.warning(tk::format("The files this run wrote could not be listed in its manifest: {}", describe(e)));
    }
}

py::object exit_stage_impl(py::object self, py::object best, py::object data_splits, py::object masterpiece,
                           py::object second) {
    py::object exported_best = py::none(), exported_second = py::none();
    bool best_failed = false;
    if (!best.is_none()) {
        try {
            exported_best = self.attr("export_best_model")(py::arg("best_model") = best,
                                                           py::arg("data_splits") = data_splits,
                                                           py::arg("masterpiece") = masterpiece);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            best_failed = true;
            rescue(best, describe(e));
            exported_best = best;
        }
    }
    // A recipe is applied as asked: it has no second best.
    bool wanted = !tk::truth(mod.attr("optimization_of")(self.attr("config")[s("optimization")]).attr("recipe"));
    if (wanted && !best.is_none() && (second.is_none() || second.is(best))) {
        mod.info("No second-best model distinct from the optimized model: 'second_best_model' is not written");
    } else if (wanted && !second.is_none()) {
        try {
            exported_second = self.attr("export_second_best_model")(py::arg("second_best") = second,
                                                                    py::arg("data_splits") = data_splits);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // The second best is a by-product: its failure leaves the optimized model and its files.
            mod.error(tk::format("The second-best model could not be exported ({}); the optimized model and its "
                                 "files are kept",
                                 describe(e)));
        }
    }
    if (best_failed) {
        settle_exports(self);
        mod.error("The optimized model was found, but its exports are incomplete: see the error above");
    } else {
        write_manifest(self, true);
        if (tk::truth(masterpiece))
            mod.info("The engine successfully optimized your reference model, enjoy!");
        else {
            // The verdict names what Job.run gives back, so that a returned module is not taken for an optimization.
            py::object outcome = py::getattr(self, "outcome", py::none());
            std::string returned = outcome.is_none() || best.is_none() ? "" : ": Job.run returns " + tk::str(outcome);
            mod.info(tk::format("Unfortunately Tarvelo was not able to optimize the reference model{}", returned));
        }
    }
    return py::make_tuple(exported_best, exported_second);
}

// ---------------------------------------------------------------- closing report
py::object status_of(py::object model) {
    py::object profiler = py::getattr(model, "profiler", py::none());
    if (profiler.is_none()) return py::dict();
    return profiler.attr("status_to_dict")();
}

std::string cell(py::object status, const char* key, const char* fmt, double scale) {
    py::object v = status.attr("get")(key);
    if (v.is_none()) return "-";
    if (scale != 1.0) v = v * py::float_(scale);
    try {
        return tk::format(fmt, v);
    } catch (py::error_already_set&) {
        return tk::str(v);
    }
}

// Decimals for the metric's row: two for a metric such as an accuracy in percent, more for one of small
// magnitude (an error of 0.31, a loss of 0.0012), so that the table shows at least three significant
// digits of the larger value and the two columns do not read the same when they differ.
std::string metric_format(py::object ref_status, py::object best_status) {
    double largest = 0.0;
    for (py::object status : {ref_status, best_status}) {
        py::object v = status.attr("get")("eval_metric");
        if (!tk::finite_number(v)) continue;
        largest = std::max(largest, std::fabs(py::cast<double>(v)));
    }
    int decimals = 2;
    if (largest > 0.0) decimals = std::min(10, std::max(2, 2 - int(std::floor(std::log10(largest)))));
    return "{:." + std::to_string(decimals) + "f}";
}

// The bit widths a model computes with, for the closing table: parameter counts alone would show a
// quantized model as large as its reference. "32/32" when no layer is quantized; `below_8` counts the
// quantized layers with weights or activations narrower than 8 bits.
std::string bit_widths(py::object model, long* below_8 = nullptr) {
    py::object is_quantized = mod.attr("isquantized");
    py::object stub_of = tk::lookup("tarvelo.framework.tessel", "get_quantization_stub");
    py::dict widths;  // the distinct bit widths, in the order met (dicts keep insertion order)
    // Out of the layers that multiply (convolutions, Linear): batch norms and identities carry no bits.
    py::tuple multiplying = py::make_tuple(tk::lookup("tarvelo.framework.tessel", "BaseConvolution"),
                                           tk::lookup("tarvelo.framework.tessel", "Linear"));
    long layers = 0, quantized = 0;
    for (py::handle layer : model.attr("flat_view")()) {
        bool counted = py::isinstance(layer, multiplying);
        if (counted) ++layers;
        if (!tk::truth(is_quantized(layer))) continue;
        if (!counted) ++layers;
        ++quantized;
        py::object stub = stub_of(layer);
        py::object wbits = stub.attr("weights_nbits"), abits = stub.attr("activations_nbits");
        if (below_8 && (wbits < py::int_(8) || abits < py::int_(8))) ++*below_8;
        widths[py::str(tk::format("{}/{}", wbits, abits))] = py::none();
    }
    if (quantized == 0) return "32/32";
    std::string text;
    for (auto item : widths) text += (text.empty() ? "" : ", ") + tk::str(item.first);
    return tk::format("{} ({} of {} layers)", text, quantized, layers);
}

// ", length 22" where the samples vary in size: the per-sample MAC count follows the length it was
// counted at. Asked of the profiler's backend when it can say.
std::string sample_note(py::object reference, py::object data_splits) {
    py::object profiler = py::getattr(reference, "profiler", py::none());
    if (profiler.is_none() || !py::hasattr(profiler.attr("backend"), "sample_note")) return "";
    std::string note = tk::str(profiler.attr("backend").attr("sample_note")(data_splits));
    return note.empty() ? note : ", " + note;
}

void report(py::object self, py::object reference, py::object best, py::object data_splits) {
    if (best.is_none()) return;
    py::object ref_status = status_of(reference), best_status = status_of(best);
    py::object config = self.attr("config");
    std::string key = tk::str(config[s("eval_key")]);
    // None when this run exported nothing here: a process other than the master, or an `export`
    // overridden to write elsewhere.
    py::object exported = py::getattr(self, "exported_files", py::none());
    if (exported.is_none()) exported = py::dict();
    // Each file with its size as written (a directory: the files below it), so that a result whose
    // files are no smaller than the reference's reads so.
    auto files = [&](const char* n) {
        std::string text;
        for (py::handle path : exported.attr("get")(n, py::list())) {
            long long bytes = 0;
            for (py::handle file : mod.attr("files_of")(path))
                bytes += tk::call("os.path", "getsize", file).cast<long long>();
            text += (text.empty() ? "" : ", ") + tk::format("{} ({:,} bytes)", path, bytes);
        }
        return text.empty() ? std::string("none") : text;
    };
    struct Row {
        const char* label;
        const char* key;
        const char* fmt;
        double scale;
    };
    // Latency is measured in seconds and shown in milliseconds.
    // The profiler counts MACs for one input sample and times one batch of the profiling batch size.
    // The schema gives it no default: unless configured, it follows the training split's batch size.
    py::object batch = config.attr("get")("profiler_batch_size");
    if (batch.is_none()) batch = py::int_(2) * data_splits[s("train")].attr("batch_size");
    std::string macs = "MACs (per sample" + sample_note(reference, data_splits) + ")", latency = tk::format("Latency (ms, batch {})", batch);
    std::string metric = metric_format(ref_status, best_status);
    Row rows[] = {{"", "eval_metric", metric.c_str(), 1.0},
                  {"Parameters", "model_size", "{:,}", 1.0},
                  {macs.c_str(), "macs", "{:,}", 1.0},
                  {latency.c_str(), "execution_time", "{:.3f}", 1000.0}};
    std::string table = "\n" + tk::format("{:<46} {:>20} {:>20}", "", "Reference Model", "Optimized Model") + "\n";
    // Latency measured in turns (median ± half the interquartile range); the profiler's single figure
    // only when the adaptor cannot measure so.
    py::dict figures = py::getattr(self, "latency_figures", py::dict());
    if (py::len(figures) == 0) {
        // An adaptor that cannot time models in turns: the profiler's own figure, measured by name
        // (statuses leave it out), at the batch the table names.
        for (py::object model : {reference, best}) {
            py::object profiler = py::getattr(model, "profiler", py::none());
            if (profiler.is_none() || !tk::truth(profiler.attr("status_contains")("execution_time"))) continue;
            profiler.attr("compute_status")("execution_time", py::arg("batch_size") = batch);
        }
        ref_status = status_of(reference);
        best_status = status_of(best);
    }
    for (const Row& r : rows) {
        bool is_latency = std::string(r.key) == "execution_time";
        if (is_latency && py::len(figures) > 0) continue;
        std::string label = *r.label ? r.label : key;
        table += tk::format("{:<46} {:>20} {:>20}", label, cell(ref_status, r.key, r.fmt, r.scale),
                            cell(best_status, r.key, r.fmt, r.scale)) +
                 "\n";
    }
    // Only runs that quantize get these rows; for the others they would say 32/32 and 4 bytes a
    // parameter twice.
    long below_8 = 0;
    std::string ref_bits = bit_widths(reference), best_bits = bit_widths(best, &below_8);
    if (ref_bits != "32/32" || best_bits != "32/32") {
        table += tk::format("{:<46} {:>20} {:>20}", "Weight/activation bits", ref_bits, best_bits) + "\n";
        table += tk::format("{:<46} {:>20} {:>20}", "Bytes (weights at their bit widths)",
                            cell(ref_status, "model_bytes", "{:,}", 1.0), cell(best_status, "model_bytes", "{:,}", 1.0)) +
                 "\n";
    }
    for (auto item : figures) {
        py::object runtime = self.attr("framework").attr("latency_runtime_label")(item.first);
        std::string label = tk::format("Latency {} (ms, batch {})", runtime, batch);
        auto shown = [](py::handle pair) {
            return tk::format("{:.3f} ± {:.3f}", py::float_(1000.0) * py::object(pair[py::int_(0)]),
                              py::float_(1000.0) * py::object(pair[py::int_(1)]));
        };
        table += tk::format("{:<46} {:>20} {:>20}", label, shown(item.second[py::int_(0)]),
                            shown(item.second[py::int_(1)])) +
                 "\n";
    }
    table += "Exports of the reference: " + files("ref_model") + "\n";
    table += "Exports of the optimized model: " + files("opt_model");
    // The bytes above are what a runtime with low-bit kernels holds; the files written here are not that.
    if (below_8 > 0)
        table += tk::format("\nNote: {} below 8 bits {} written as float arithmetic: the exported files hold the "
                            "weights as 32-bit floats and compute the quantization in floats, so they are not "
                            "smaller than the reference's and do not run faster in onnxruntime. The bytes at the bit "
                            "widths are what a runtime with low-bit kernels would hold.",
                            below_8 == 1 ? std::string("1 layer") : tk::format("{} layers", below_8),
                            below_8 == 1 ? "is" : "are");
    mod.info(table);
}

// ---------------------------------------------------------------- run sequence
// The formats to advise when the export to `failed` could not hold the model: "jit" or "native" after onnx.
std::string other_formats(py::handle failed) {
    std::vector<std::string> others;
    for (const char* name : {"onnx", "jit", "native"})
        if (!tk::equal(failed, py::str(name))) others.push_back(tk::format("\"{}\"", name));
    std::string text;
    for (size_t i = 0; i < others.size(); ++i)
        text += (i == 0 ? "" : i + 1 == others.size() ? " or " : ", ") + others[i];
    return text;
}

py::object showtime(py::object self, py::object dryrun) {
    py::object fmt = tk::lookup("tarvelo.logdesk", "console_out_formatter");
    mod.info(fmt.attr("get_program_args")());
    mod.info(fmt.attr("make_header")());
    if (tk::truth(mod.attr("TarveloCache").attr("enabled")()))
        mod.info("Tarvelo Caching enabled");
    else
        mod.info("Tarvelo Caching disabled");
    self.attr("_made_directories") = py::list();
    py::object model, data_splits;
    try {
        std::vector<py::object> staged = tk::unpack(self.attr("come_on_stage")(py::arg("dryrun") = dryrun), 2);
        model = staged[0];
        data_splits = staged[1];
        composer_for(self, model, data_splits);
        py::object config = self.attr("config");
        py::object loop = config[s("external_training_loop")];
        if (!loop.is_none()) {
            mod.attr("set_training_source_to_external")(loop);
            if (!tk::truth(mod.attr("training_source_can_finetune")())) {
                mod.warning("Globally removing finetuning capability as external loop cannot finetune");
                config.attr("__delitem__")("retune");
            }
        } else {
            // The training source is process-wide: a run without a loop of its own must not train
            // through the loop an earlier run of this process switched to.
            py::object source = tk::lookup("tarvelo.training.training", "training_source");
            if (!tk::truth(source.attr("is_tarvelo")())) source.attr("source") = "tarvelo";
        }
        self.attr("sanity_check")(model.attr("clone")(), data_splits);
    } catch (py::error_already_set&) {
        remove_made_directories(self);
        throw;
    }
    for (py::handle line : fmt.attr("make_data_splits_strings")(data_splits)) mod.info(line);
    std::vector<py::object> played;
    py::object result;
    self.attr("exported_files") = py::none();  // this run's exports only, also for a conductor run again
    try {
        try {
            self.attr("export")(model, data_splits, "ref_model", py::arg("is_ref") = true);
        } catch (py::error_already_set& e) {
            // A full disk or a directory that turned read-only, or a model that a format's exporter cannot
            // write (an operator it does not know, a file that computes something else), is the caller's to
            // fix, and nothing of the search is lost yet: said plainly, not as an engine failure.
            bool disk = e.matches(PyExc_OSError);
            if (!disk && !e.matches(PyExc_RuntimeError)) throw;
            tk::raise_from(mod.attr("TUserError"),
                       tk::format("Exporting the reference model failed: {}. No search was run: {}", describe(e),
                                  disk ? "free space there or choose another export 'root_path'"
                                       : tk::format("choose an export 'format' that can hold this model ({}), or "
                                                    "change the model",
                                                    other_formats(py::getattr(e.value(), "export_format", py::none())))),
                       e);
        }
        played = tk::unpack(self.attr("conduct")(model, data_splits), 3);
        result = self.attr("exit_stage")(played[0], data_splits, played[1], py::arg("second_best") = played[2]);
    } catch (py::error_already_set&) {
        // Whatever stops the run (an error, an interruption), what it wrote is listed before it ends.
        settle_exports(self);
        throw;
    }
    report(self, model, played[0], data_splits);
    return result;
}

void define_conductor(py::module_& m) {
    tk::ClassBuilder(m, "Conductor")
        .doc("Runs one optimization job: completes and checks the configuration, sets up the adaptor, the "
             "model and the data, has the Composer play the optimization and exports the models.")
        .def("__init__(self, framework, data, model, config, eval_func=None, custom_profiler_functions=None, "
             "loss_function_cls=None, loss_function_kwargs=None, forward_pass=None)",
             [](py::object self, py::object framework, py::object data, py::object model, py::object config,
                py::object eval_func, py::object custom_profiler_functions, py::object loss_function_cls,
                py::object loss_function_kwargs, py::object forward_pass) {
                 self.attr("native_data") = data;
                 self.attr("native_model") = model;
                 self.attr("config") = config;
                 self.attr("framework") = framework;
                 self.attr("eval_func") = eval_func;
                 self.attr("loss_function_cls") = loss_function_cls;
                 self.attr("loss_function_kwargs") =
                     loss_function_kwargs.is_none() ? py::object(py::dict()) : loss_function_kwargs;
                 self.attr("forward_pass") = forward_pass;
                 self.attr("task_type") = py::none();
                 self.attr("capacity") = mod.attr("NetworkCapacity").attr("UNKNOWN").attr("value");
                 self.attr("custom_profiler_functions") = custom_profiler_functions;
                 self.attr("composer") = py::none();
             })
        .def_static("load_from_pickle(framework, path, native_model)",
                    [](py::object framework, py::object path, py::object native_model) {
                        framework.attr("initialize")(py::dict());
                        py::object model = framework.attr("parse_model")(native_model, py::dict());
                        py::object kestrix = mod.attr("Kestrix")(framework);
                        return model.attr("clone")().attr("load_from_pkl")(path, kestrix);
                    },
                    R"(The model stored in the model file at `path`, rebuilt on `native_model` (the reference it was optimized from).

Returns
-------
Model
    A new parsed model; `native_model` is left unchanged.)")
        .def("come_on_stage(self, dryrun=False)", &come_on_stage,
             R"(Completes the configuration, initializes the adaptor, checks the export request and parses the model and the data.

Returns
-------
tuple
    (model, data_splits).)")
        .def("conduct(self, model, data_splits)",
             [](py::object self, py::object model, py::object data_splits) {
                 py::object composer = composer_for(self, model, data_splits);
                 // Played once: a later run of this conductor stages a new one.
                 self.attr("composer") = py::none();
                 std::vector<py::object> r = tk::unpack(composer.attr("play")(), 3);
                 self.attr("latency_figures") = py::getattr(composer, "latency_figures", py::dict());
                 self.attr("outcome") = py::getattr(composer, "outcome", py::none());
                 return py::make_tuple(r[0], r[1], r[2]);
             },
             R"(Plays the optimization.

Returns
-------
tuple
    (best model, whether it meets the goal, second best or None).)")
        .def("exit_stage(self, best_model, data_splits, masterpiece, second_best=None)",
             [](py::object self, py::object best, py::object ds, py::object masterpiece, py::object second) {
                 std::vector<py::object> r = tk::unpack(
                     self.attr("_exit_stage")(py::arg("best_model") = best, py::arg("data_splits") = ds,
                                              py::arg("masterpiece") = masterpiece, py::arg("second_best") = second),
                     2);
                 return r[0].is_none() ? r[1] : r[0];
             },
             "Exports the results and returns the model the run gives back: the best, else the second best.")
        .def("_exit_stage(self, best_model, data_splits, masterpiece, second_best=None)", &exit_stage_impl)
        .def("export_best_model(self, best_model, data_splits, masterpiece)",
             [](py::object self, py::object best, py::object ds, py::object) {
                 self.attr("export")(best, ds, "opt_model", py::arg("is_ref") = false);
                 return best;
             },
             "Exports `best_model` as 'opt_model' and returns it; `masterpiece` is accepted for overrides.")
        .def("export_second_best_model(self, second_best, data_splits)",
             [](py::object self, py::object second, py::object ds) {
                 self.attr("export")(second, ds, "second_best_model", py::arg("is_ref") = false);
                 return second;
             },
             "Exports `second_best` as 'second_best_model' and returns it.")
        .def("showtime(self, dryrun=False)", &showtime,
             R"(Runs the whole job: set-up, checks, reference export, optimization, exports and the closing report.

Returns
-------
Model or None
    The optimized model (the second best when only it was exported).)")
        .def("export(self, model, data_splits, name, is_ref=False)", &export_model,
             R"(Writes `model` under the file stem `name` in every configured format (see `tarvelo.framework.export.EXPORT_FORMATS`) and as a model file; a quantized model is also described as 'zorv'.

Returns
-------
int
    The last format's code.)")
        .def("prepare_config(self)", &prepare_config,
             "Loads (from a YAML path), checks and completes the configuration over fresh defaults.")
        .def("parse_task_type(self, model=None, dryrun=False)", &parse_task_type,
             "Applies the task type's defaults, the level preset and the optimization's recipe, then completes "
             "the training sections.")
        .def("sanity_check(self, model, data_splits)", &sanity_check,
             "Probes the forward passes, the evaluation and the training loop before any work.")
        .def("make_loop_config(self, dryrun=False)", &make_loop_config,
             "The configuration with its 'full_trainer' and 'retune' sections completed from the task's and "
             "the optimization's defaults.")
        .def("get_config_level(self, level)", &get_config_level,
             "The 'bsd' preset of a compression level (1 or 2).")
        .finish();
}

}  // namespace

PYBIND11_MODULE(conductor, m) {
    m.doc() = "Run orchestration: configuration, adaptor, checks, composition and exports of one run.";
    m.attr("Enum") = tk::lookup("enum", "Enum");
    m.attr("os") = tk::import("os");
    m.attr("yaml") = tk::import("yaml");
    m.attr("config_schema") = tk::import("tarvelo.config_schema");
    m.attr("logdesk") = tk::import("tarvelo.logdesk");
    tk::init_logger(m);
    tk::make_enum(m, "Task", {{"CLS", py::str("classification")}, {"OD", py::str("object_detection")},
                              {"SEG", py::str("segmentation")}, {"CUSTOM", py::str("__custom__")}});
    define_conductor(m);
}
