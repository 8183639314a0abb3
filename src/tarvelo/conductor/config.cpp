// The run configuration: the caller's dictionary or YAML file checked and completed over the
// schema's defaults, the task type's and the level's presets, the training sections.
#include <string>

#include "tarvelo/conductor/conductor.hpp"

namespace conducting {

// A configuration file that cannot be read or parsed is named with the place of the mistake, not
// left to a parser's traceback.
// The configuration file at `path` as YAML; `empty` where it holds no document (empty, or comments alone).
static py::object load_yaml(py::object path, py::object empty) {
    py::object shown = tk::stdlib("os", "fspath")(path);  // a pathlib.Path named as the text it holds
    // A name whose bytes the locale does not read as text opens as Python escaped them; one holding a
    // character the locale cannot write cannot be opened at all.
    try {
        tk::stdlib("os", "fsencode")(shown);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        tk::raise(mod.attr("TUserError"),
                  tk::format("The configuration file {!a} cannot be read: {}", shown, mod.attr("unnameable")(shown)));
    }
    try {
        // Bytes: the YAML reader decodes them itself and names a byte it cannot read as a YAML error.
        py::object file = tk::builtin("open")(path, "rb");
        std::string what = tk::format("The configuration file {!r}", shown);
        return tk::with_context(file, [&](py::object f) { return mod.attr("load_yaml")(f, what, empty); });
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError))
            tk::raise_from(mod.attr("TUserError"),
                       tk::format("The configuration file {!r} cannot be read: {}", shown, e.value().attr("strerror")), e);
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
                   tk::format("The configuration file {!r} is not valid YAML: {}{}", shown, where,
                              problem.is_none() ? py::str(error) : problem),
                   e);
    }
}

// A root path "~/runs" or "~user/runs" is the home directory's, as a shell would read it, not a folder
// named "~" in the working directory. The caller's options are left as given: the run takes a copy.
static void expand_root_path(py::dict own_export) {
    py::object options = own_export.attr("get")("kwargs");
    if (!is_dict(options)) return;
    py::object root = options.attr("get")("root_path");
    if (root.is_none()) return;
    py::object text = py::isinstance<py::str>(root) ? root : py::getattr(root, "__fspath__", py::none());
    if (text.is_none()) return;
    if (!py::isinstance<py::str>(text)) text = text();
    if (!py::isinstance<py::str>(text) || !tk::truth(text.attr("startswith")("~"))) return;
    py::dict copied = options.attr("copy")();
    copied["root_path"] = tk::call("os.path", "expanduser", text);
    own_export["kwargs"] = copied;
}

// An export root this process cannot name (the default too: the working directory) fails its first
// file after the reference's profile, or cannot be kept as the engine's text at all.
static void refuse_unnameable_root(py::dict config) {
    py::object root = py::dict(py::dict(config["export"])["kwargs"]).attr("get")("root_path");
    if (root.is_none()) return;
    py::object unnamed = mod.attr("unnameable")(root);
    if (!unnamed.is_none())
        tk::raise(mod.attr("TUserError"), tk::format("The export 'root_path' {!a} cannot be written: {}, or choose "
                                                     "another 'root_path'",
                                                     tk::stdlib("os", "fspath")(root), unnamed));
}

// A device as the schema takes it ('cpu' or 'gpu' in any case, or a Device) as the Device it names.
static py::object as_device(py::object device) {
    return mod.attr("Device")(py::isinstance<py::str>(device) ? py::object(device.attr("lower")()) : device);
}

// The keys, types, defaults and allowed values live in the schema module; this is what the run does
// with them: load, check everything before any work, merge over fresh defaults, convert the device.
void prepare_config(py::object self) {
    py::object schema = mod.attr("config_schema");
    py::object config = self.attr("config");
    // A path as the file functions take it: a text, or a path-like object (pathlib.Path).
    bool path = py::isinstance<py::str>(config) || (!is_dict(config) && py::hasattr(config, "__fspath__"));
    if (path) {
        // No document at all is told from a document of null.
        py::object nothing = tk::builtin("object")();
        py::object loaded = load_yaml(config, nothing);
        if (!is_dict(loaded))
            tk::raise(mod.attr("TUserError"),
                      loaded.is(nothing)
                          ? tk::format("The configuration file {!r} is empty (or holds only comments): it must hold a "
                                       "mapping of settings, such as 'delta: 1.0'",
                                       tk::stdlib("os", "fspath")(config))
                          : tk::format("The configuration file {!r} holds {}, not a mapping of settings such as "
                                       "'delta: 1.0'",
                                       tk::stdlib("os", "fspath")(config), mod.attr("document_words")(loaded)));
        self.attr("config") = loaded;
        config = loaded;
    }
    if (!is_dict(config))
        tk::raise(mod.attr("TUserError"), tk::format("The configuration must be a dict or the path of a YAML file "
                                                 "holding a mapping, got {}", py::type::of(config).attr("__name__")));
    schema.attr("check")(config);
    // Numbers of other types (numpy scalars, Fraction, Decimal) as the plain numbers they are, for the
    // whole run: the caller's dictionary stays as given.
    config = schema.attr("plain_numbers")(config);
    // The settings as given, for the lines about those that will have no effect (say_unused_settings).
    self.attr("_checked_settings") = config;
    // Logged once checked: a configuration that holds itself or repeats shared parts has no text. As
    // text: a handler that keeps its records would keep what the configuration holds (the caller's
    // loop and its data) after the run.
    mod.debug(tk::format("{}", config));

    py::dict defaults = schema.attr("defaults")("");
    py::dict exp = schema.attr("defaults")("export");
    defaults["export"] = exp;
    py::object caller_export = config.attr("get")("export");
    py::object fmt = caller_export.is_none() ? py::object(py::none()) : caller_export.attr("get")("format");
    // The caller's dictionary is left as given: the run works on its own merged copy.
    config = config.attr("copy")();
    if (!caller_export.is_none()) {
        py::dict own_export = caller_export.attr("copy")();
        // A format named twice is written once.
        if (!fmt.is_none() && !py::isinstance<py::str>(fmt))
            own_export["format"] = tk::builtin("list")(tk::builtin("dict").attr("fromkeys")(format_list(fmt)));
        expand_root_path(own_export);
        config["export"] = own_export;
        // A single named format may complete the export settings (its options from elsewhere in the
        // configuration, or defaults of its own).
        py::object entry = fmt.is_none() ? py::object(py::none()) : mod.attr("export_format_entry")(fmt);
        if (!entry.is_none() && !entry.attr("configure").is_none()) entry.attr("configure")(own_export, config, exp);
    }
    mod.attr("update_dict")(defaults, config);
    self.attr("config") = defaults;
    refuse_unnameable_root(defaults);

    defaults["device"] = as_device(defaults["device"]);
    check_external_loop(defaults["external_training_loop"]);
    mod.info(tk::format("Entering {} optimization mode", defaults["optimization"]),
             py::arg("extra") = masters_line(self.attr("framework")));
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

static bool derives_from_kd(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return false;
    int r = PyObject_IsSubclass(cls.ptr(), mod.attr("KnowledgeDistillation").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The caller may hand the evaluation function and the loss to the Job or put them in "full_trainer":
// the checks below must see them either way.
static void take_loop_settings_from_config(py::object self, py::object config) {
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
            self.attr("_made_distillation") = kd;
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
    bool asked = true;  // a search always has its 'delta' or 'target' (refused below otherwise)
    if (tk::truth(kind.attr("recipe"))) {
        py::object manual = mod.attr("ManualConfig")(py::arg("reference_model") = model);
        py::object fallback = kind.attr("default_recipe");
        if (!tk::contains(config, "custom_compression") && !fallback.is_none())
            config[s("custom_compression")] = tk::call("copy", "deepcopy", fallback);
        if (!tk::contains(config, "custom_compression"))
            tk::raise(mod.attr("ConfigKeyError"), tk::format("Optimization '{}' needs a 'custom_compression' section "
                                                      "('layers' or 'quantization_args')", optimization));
        config[s("custom_compression")] = manual.attr("parse")(config[s("custom_compression")]);
        check_recipe_of_quantization(self, config);
        // A configured target is kept: the drop then follows from the reference metric. Without
        // either, the recipe is applied as asked: the target made from a delta of 0 only warns.
        asked = tk::contains(config, "delta") || tk::contains(config, "target");
        if (!asked) config[s("delta")] = 0.0;
    }
    self.attr("target_asked") = py::bool_(asked);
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
    say_unused_settings(self, model);
    say_error_metric(self);
}

// ---------------------------------------------------------------- training sections
static void normalise_scheduler(py::object config, py::object path) {
    // Path of two or three keys; the parent must exist for the entry to be found.
    py::list keys = tk::copy_list(path);
    py::object parent = config;
    for (size_t i = 0; i + 1 < keys.size(); ++i) parent = parent[keys[i]];
    py::object last = keys[keys.size() - 1];
    py::object entry = parent[last];
    // The section as the user writes it: 'full_trainer.scheduler', 'retune.loop_params.scheduler'.
    std::string where = tk::str(py::str(".").attr("join")(keys));
    // The engine's own marker for None (a configuration completed by an earlier run) is None.
    if (entry.is_none() || entry.is(mod.attr("_TrueNoneToken"))) {
        parent[last] = mod.attr("_TrueNoneToken");
        return;
    }
    if (!is_dict(entry))
        tk::raise(mod.attr("ConfigValueError"), tk::format("'{}' must be a mapping or None, got {!r}", where, entry));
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
            tk::raise(mod.attr("ConfigValueError"),
                      tk::format("'{}.interval' is {!r}: a scheduler steps at 'epoch', 'iteration' or 'eval'", where,
                                 interval));
        }
        entry.attr("pop")("interval");
        return;
    }
    tk::raise(mod.attr("ConfigValueError"),
              tk::format("'{}' needs an 'interval', when it steps: 'epoch', 'iteration' or 'eval' (for example "
                         "{{\"name\": \"{}\", \"interval\": \"epoch\", ...}}), or set it to None for a constant rate",
                         where, entry.attr("get")("name", "StepLR")));
}

// The loss of the training section at `path`: the run's (the Job's class and keywords, or the task's
// default), unless the section names a class of its own, which then takes its own keywords alone; a
// distillation class takes the run's teacher with them. The section's "type" None names the run's loss.
static py::dict own_loss(py::object self, py::object config, py::tuple path) {
    py::dict loss;
    loss["type"] = self.attr("loss_function_cls");
    loss["kwargs"] = self.attr("loss_function_kwargs");
    auto found = tk::unpack(mod.attr("nested_dict_get")(config, path + py::make_tuple("loss_function")), 2);
    py::object given = found[0];
    if (!tk::truth(found[1]) || !is_dict(given) || !tk::contains(given, "type")) return loss;
    py::object cls = given[s("type")];
    if (cls.is_none()) {
        // Merged over the run's loss as if the section named none.
        py::dict without = tk::builtin("dict")(given);
        without.attr("pop")("type");
        py::object parent = config;
        for (py::handle key : path) parent = parent[key];
        parent[s("loss_function")] = without;
        return loss;
    }
    if (!derives_from_kd(cls)) loss["kwargs"] = py::dict();
    return loss;
}

py::object make_loop_config(py::object self, py::object dryrun) {
    py::object config = self.attr("config");
    // The caller's own 'full_trainer' and 'retune' sections, completed below: any key may be absent.
    py::object nget = mod.attr("nested_dict_get");
    py::object checkpoint_manager = mod.attr("CheckpointManager")();
    py::object kind = mod.attr("optimization_of")(config[s("optimization")]);
    auto configured_type = tk::unpack(nget(config, py::make_tuple("retune", "type")), 2);
    // The optimization's default policy, unless the configuration names one (None names the default);
    // the default's keywords belong to it, and another configured policy takes its own.
    if (tk::truth(configured_type[1]) && configured_type[0].is_none()) {
        py::dict own = tk::builtin("dict")(config[s("retune")]);
        own.attr("pop")("type");
        config[s("retune")] = own;
        configured_type[1] = py::bool_(false);
    }
    // A policy named as a YAML file names it is that class.
    py::object named = mod.attr("config_schema").attr("policy_named")(configured_type[0]);
    if (!named.is_none()) configured_type[0] = named;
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

    // The schema holds "ema" to true, false, None or a mapping of the average's keywords.
    auto ema = tk::unpack(nget(config, py::make_tuple("full_trainer", "ema")), 2);
    if (tk::truth(ema[1])) {
        py::object e = ema[0];
        if (e.ptr() == Py_True) {
            config[s("full_trainer")][s("ema")] = py::dict();
        } else if (e.ptr() == Py_False) {
            config[s("full_trainer")].attr("pop")("ema");
        }
    }

    // What both training sections share; each gets dicts of its own, so a change to one leaves the other.
    py::dict loop_defaults = mod.attr("config_schema").attr("defaults")("loop");
    auto loop_section = [&](py::object section_optimizer, py::object section_epochs, py::tuple path) {
        py::dict loss = own_loss(self, config, path);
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
    retune["loop_params"] = loop_section(ft_optimizer, ft_epochs, py::make_tuple("retune", "loop_params"));

    py::dict checkpoint;
    checkpoint["manager"] = checkpoint_manager;
    checkpoint["frequency"] = frequency;
    py::dict full = loop_section(optimizer, epochs, py::make_tuple("full_trainer"));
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
    if (!named.is_none()) result[s("retune")][s("type")] = named;  // the merge put the name back
    // A training's own device is named as the top-level one is ('GPU' is 'gpu'), and is taken as that Device.
    for (py::object section : {py::object(result[s("full_trainer")]), py::object(result[s("retune")][s("loop_params")])}) {
        if (!is_dict(section)) continue;
        py::object device = section.attr("get")("device");
        if (py::isinstance<py::str>(device)) section[s("device")] = as_device(device);
    }

    // A None the caller gave was refused by the schema, naming the key and what its row takes (a scheduler's
    // None is the marker by now); a None left by the defaults is a setting the task type has none for, which
    // the caller must give.
    py::object undefined = tk::builtin("set")();
    auto none_val_check = [&](py::object d, py::tuple path) {
        for (py::handle key : d.attr("keys")()) {
            if (!py::object(d[key]).is_none()) continue;
            py::tuple at = path + py::make_tuple(key);
            if (!tk::truth(tk::unpack(nget(config, at), 2)[1])) undefined.attr("add")(key);
        }
    };
    // The keys named as the configuration writes them, in a fixed order: 'full_trainer' ('epochs', 'eval_freq').
    auto refuse_undefined = [&](const char* section) {
        py::list keys = tk::builtin("sorted")(undefined);
        bool one = py::len(keys) == 1;
        tk::raise(mod.attr("ConfigKeyError"),
                  tk::format("{} from '{}' ({}) {} undefined and {}: task_type {!r} has no default for {}; give {} a "
                             "value",
                             one ? "Key" : "Keys", section,
                             py::str(", ").attr("join")(tk::builtin("map")(tk::builtin("repr"), keys)),
                             one ? "is" : "are", one ? "needs a value" : "need values",
                             py::getattr(task, "value", task), one ? "it" : "them", one ? "it" : "each"));
    };
    none_val_check(result[s("full_trainer")], py::make_tuple("full_trainer"));
    if (tk::truth(undefined)) refuse_undefined("full_trainer");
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
    none_val_check(lp, py::make_tuple("retune", "loop_params"));
    if (tk::truth(undefined)) refuse_undefined("retune.loop_params");
    check_training_settings(self, result);
    bool kwargs_given = tk::truth(tk::unpack(nget(config, py::make_tuple("retune", "kwargs")), 2)[1]);
    check_retune_policy(result, configured || kwargs_given ? py::object(py::none()) : py::object(config[s("optimization")]));
    return result;
}

}  // namespace conducting
