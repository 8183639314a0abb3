// The exports: each model's files under the export root in every configured format, its model file,
// the run's manifest, and the exit stage that exports the results and keeps the optimized model when
// its export fails.
#include <string>

#include "tarvelo/conductor/conductor.hpp"

namespace conducting {

py::object export_root(py::object config) {
    py::object root = config[s("export")][s("kwargs")][s("root_path")];
    return root.is_none() ? tk::call("os", "getcwd") : root;
}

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

// A run refused before its first export, or whose first export wrote nothing, leaves the file system as
// it found it: the directories it made for the export root go again, as long as they hold nothing.
void remove_made_directories(py::object self) {
    for (py::handle path : self.attr("_made_directories")) {
        try {
            tk::call("os", "rmdir", path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return;  // not made yet, or not empty: neither it nor its parents are the run's to remove
        }
    }
}

static void remove_quietly(py::handle path) {
    try {
        if (tk::truth(tk::call("os.path", "isdir", path)))
            tk::call("shutil", "rmtree", path);
        else
            tk::call("os", "unlink", path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

static py::object job_id() { return py::getattr(tk::import("tarvelo.logdesk"), "JOB_ID", py::none()); }

// The paths of one model's export: one per format, then its model file. `strict` refuses a format
// that is not registered; otherwise it is left out (the adaptor's check names it).
static py::list export_paths(py::object self, py::object stem, py::list formats, bool strict) {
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
static void add_runtime_description(py::list formats) {
    if (!tk::contains(formats, "zorv")) formats.append("zorv");
}

// Whether the result may be quantized, and so also get a runtime description ("zorv").
static bool may_quantize(py::object config) {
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
static py::object export_state(py::object self, py::list paths) {
    py::object root = tk::call("os.path", "abspath", export_root(self.attr("config")));
    py::object state = self.attr("export_state");
    if (state.is_none() || !tk::equal(state[s("root")], root)) {
        state = mod.attr("prepare_export_root")(root, paths);
        self.attr("export_state") = state;
    }
    return state;
}

// What the exports of one model are written with: the device, the data, whether it is the reference
// and whether its outputs are dynamic.
static py::object export_request(py::object self, py::object data_splits, bool ref) {
    py::object task = self.attr("task_type");
    bool out_dyn = task.is(mod.attr("Task").attr("OD")) || task.is(mod.attr("Task").attr("CUSTOM"));
    return mod.attr("ExportRequest")(self.attr("config")[s("device")], data_splits, py::bool_(ref),
                                     py::bool_(out_dyn));
}

// The keyword arguments of one format's write to `path`: the export options less the root, with what
// the format's entry sets for this request.
static py::dict format_options(py::object options, py::handle fmt, py::object request, py::object path) {
    py::object entry = mod.attr("export_format_entry")(fmt);
    py::dict kw = options.attr("copy")();
    kw.attr("pop")("root_path", py::none());
    py::object arguments = entry.attr("arguments");
    if (!arguments.is_none()) arguments(kw, request);
    kw["path"] = path;
    return kw;
}

py::list formats_holding(py::object self, py::object model, py::object data_splits, py::object failed) {
    py::object config = self.attr("config");
    py::list requested = format_list(config[s("export")][s("format")]);
    // The formats asked for before the one that failed were written: they hold the model.
    py::list written;
    for (py::handle fmt : requested) {
        if (!failed.is_none() && tk::equal(fmt, failed)) break;
        written.append(fmt);
    }
    py::object options = config[s("export")][s("kwargs")];
    py::object request = export_request(self, data_splits, true);
    py::list holding;
    py::object trials = tk::call("tempfile", "TemporaryDirectory", py::arg("prefix") = "tarvelo-format-trial-",
                                 py::arg("ignore_cleanup_errors") = true);
    tk::with_context(trials, [&](py::object scratch) -> py::object {
        for (const char* name : {"onnx", "jit", "native"}) {
            py::str fmt(name);
            py::object entry = mod.attr("export_format_entry")(fmt);
            if (entry.is_none() || !tk::truth(entry.attr("requestable")) || tk::equal(fmt, failed)) continue;
            if (tk::contains(written, fmt)) {
                holding.append(fmt);
                continue;
            }
            py::object path = entry.attr("file_path")(scratch, "ref_model", self.attr("framework"));
            try {
                model.attr("save_as")(fmt, **format_options(options, fmt, request, path));
                holding.append(fmt);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                mod.debug(tk::format("The reference cannot be written as {!r} either: {}", fmt, describe(e)));
            }
        }
        return py::none();
    });
    return holding;
}

py::object reload_model_file(py::object framework, py::object path, py::object native_model) {
    py::object model = framework.attr("parse_copy")(native_model, py::dict());
    // An adaptor that parsed `native_model` itself: the file goes into a clone of it.
    if (py::object(model.attr("native_model")).is(native_model)) model = model.attr("clone")();
    return model.attr("load_from_pkl")(path, mod.attr("Kestrix")(framework));
}

// Writes the model file of `model` at `path` and reads it back as Job.load_from_pickle does: a file that
// does not reload (its recorded inputs do not run through the model) would be listed and then fail its
// caller. Such a file is removed, and what its reload raised is returned; "" when it reloads. What the
// write raises propagates.
static std::string write_model_file(py::object self, py::object model, py::object path, long stops) {
    model.attr("save_as")("pkl", py::arg("path") = path);
    py::object start = tk::call("time", "perf_counter");
    try {
        reload_model_file(self.attr("framework"), path, self.attr("native_model"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        stop_if_signalled(self, stops, &e);
        remove_quietly(path);
        return describe(e);
    }
    mod.debug(tk::format("Model file {} read back in {:.2f} s", path, tk::call("time", "perf_counter") - start));
    return "";
}

py::object export_model(py::object self, py::object model, py::object data_splits, py::object export_name,
                        py::object is_ref) {
    if (!writes_files()) return py::int_(0);
    long stops = stops_signalled(self);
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
    mod.attr("claim_export_paths")(export_state(self, paths), paths, job_id(), export_name);
    py::object exported = self.attr("exported_files");
    if (ref || exported.is_none()) {
        // A new run's set of files begins: the manifest of an earlier run into this directory
        // goes first, so that a run dying half-way never leaves a complete-looking mixed set.
        py::object old = tk::call("os.path", "join", root, mod.attr("MANIFEST_NAME"));
        if (tk::truth(tk::call("os.path", "isfile", old)) && !tk::truth(tk::call("os.path", "islink", old)))
            remove_quietly(old);
        exported = py::dict();
        self.attr("exported_files") = exported;
    }
    py::object request = export_request(self, data_splits, ref);
    py::object code = py::int_(0);
    py::list written;
    py::object fmt;
    // The path being written, when nothing was there before: what a format that fails half-way
    // leaves there (a description's first files) is this call's too.
    py::object fresh = py::none();
    try {
        for (size_t i = 0; i < py::len(formats); ++i) {
            fmt = formats[i];
            py::object path = paths[i];
            fresh = tk::truth(tk::call("os.path", "lexists", path)) ? py::none() : path;
            code = model.attr("save_as")(fmt, **format_options(options, fmt, request, path));
            written.append(path);
            mod.attr("record_written_exports")(export_state(self, paths), py::make_tuple(path));
        }
    } catch (py::error_already_set& e) {
        // Nothing half-written: this model's files of this call go with the failure.
        if (e.matches(PyExc_Exception)) {
            for (py::handle path : written) remove_quietly(path);
            if (!fresh.is_none()) remove_quietly(fresh);
            // The format that failed, so that a refusal advises only the others.
            if (!fmt.is_none() && PyObject_SetAttrString(e.value().ptr(), "export_format", fmt.ptr()) != 0)
                PyErr_Clear();
        }
        throw;
    }
    py::object pkl = paths[py::len(formats)];
    try {
        std::string unreadable = write_model_file(self, model, pkl, stops);
        if (unreadable.empty()) {
            written.append(pkl);
            mod.attr("record_written_exports")(export_state(self, paths), py::make_tuple(pkl));
        } else {
            mod.error(tk::format("The model file {} does not reload ({}): it is removed, and the model's other "
                                 "files are kept",
                                 pkl, unreadable));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        stop_if_signalled(self, stops, &e);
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
    stop_if_signalled(self, stops);
    return code;
}

// The model file of the best model whose export failed, at its own path in the export root: claimed,
// recorded and listed in the manifest as the run's other files are. None where the root does not take it
// (a full or read-only disk, the path taken since the run began).
static py::object rescue_in_root(py::object self, long stops, py::object best) {
    if (!writes_files()) return py::none();
    py::list paths = export_paths(self, py::str("opt_model"), py::list(), false);  // the model file alone
    try {
        py::object state = export_state(self, paths);
        mod.attr("claim_export_paths")(state, paths, job_id(), "opt_model");
        std::string unreadable = write_model_file(self, best, paths[0], stops);
        if (!unreadable.empty()) {
            mod.debug(tk::format("The optimized model's file does not reload: {}", unreadable));
            return py::none();
        }
        mod.attr("record_written_exports")(state, paths);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        stop_if_signalled(self, stops, &e);
        mod.debug(tk::format("The optimized model's file could not be saved to the export root: {}", describe(e)));
        return py::none();
    }
    py::object exported = self.attr("exported_files");
    if (exported.is_none()) {
        exported = py::dict();
        self.attr("exported_files") = exported;
    }
    exported["opt_model"] = paths;
    return paths[0];
}

// The best model's export failed: the model the whole search found must not be lost with it. It is
// returned all the same, and a model file of it goes to the export root where it takes it, else to a
// directory of its own when possible.
static void rescue(py::object self, long stops, py::object best, const std::string& cause) {
    std::string where;
    py::object path = rescue_in_root(self, stops, best);
    if (!path.is_none()) {
        where = tk::format(", and a model file of it was saved to {} (reload it with Job.load_from_pickle)", path);
    } else {
        path = py::str("a temporary directory");
        py::object directory = py::none();
        try {
            directory = tk::call("tempfile", "mkdtemp", py::arg("prefix") = "tarvelo-opt-model-");
            path = tk::call("os.path", "join", directory, "opt_model.pkl");
            std::string unreadable = write_model_file(self, best, path, stops);
            if (unreadable.empty()) {
                where = tk::format(", and a model file of it was saved to {} (reload it with Job.load_from_pickle)",
                                   path);
            } else {
                remove_quietly(directory);
                where = tk::format(" (a model file of it could not be saved to {} either: it does not reload: {})",
                                   path, unreadable);
            }
        } catch (py::error_already_set& e) {
            // A directory that holds no model file is no use to the caller: it goes, stopped or not.
            if (!directory.is_none()) remove_quietly(directory);
            if (!e.matches(PyExc_Exception)) throw;
            stop_if_signalled(self, stops, &e);
            where = tk::format(" (a model file of it could not be saved to {} either: {})", path, describe(e));
        }
    }
    mod.error(tk::format("Exporting the optimized model failed: {}. The optimized model is kept: Job.run returns "
                         "it{}",
                         cause, where));
}

static void write_manifest(py::object self, bool complete) {
    if (!writes_files()) return;
    py::object exported = self.attr("exported_files");
    py::object state = self.attr("export_state");
    if (exported.is_none()) {
        // Stopped in the reference's claim, before its first file (a Ctrl-C while the pending list was
        // being written): the claim, if made, is settled as after a first write that failed, and the
        // root the run made goes again all the same.
        if (state.is_none() || !tk::truth(state[s("claimed")])) {
            remove_made_directories(self);
            return;
        }
        exported = py::dict();
    }
    py::object path = mod.attr("write_export_manifest")(export_root(self.attr("config")), job_id(), exported, state,
                                                        py::bool_(complete));
    if (!path.is_none()) {
        mod.info(tk::format("The files of this run are listed in {}", path));
        return;
    }
    // Nothing written (refused at the reference's export): the root the run made goes, as after a
    // refusal before any export.
    remove_made_directories(self);
}

// A run that stops once its exports began still settles its root: a manifest of what it wrote, marked
// incomplete, and no pending list. A failure here is noted only: what stopped the run is the error
// to report. A stop that lands in the listing (under torchrun the launcher stops the master while it
// settles after another process died) has the listing made again, the signals after it being held
// while the stop is on its way, and then goes on.
// The manifest, or one line saying why it could not be written (the root gone or full since the
// exports): the run's result stands, and its pending list, where the root still holds it, keeps its
// files the engine's for the next run.
static void list_or_warn(py::object self, bool complete) {
    try {
        write_manifest(self, complete);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        mod.warning(tk::format("The files this run wrote could not be listed in its manifest: {}{}", describe(e),
                               file_size_limit_clause(e.value(), "; ")));
    }
}

void settle_exports(py::object self) {
    auto list = [&] { list_or_warn(self, false); };
    try {
        list();
    } catch (py::error_already_set&) {
        list();
        throw;
    }
}

py::object exit_stage_impl(py::object self, py::object best, py::object data_splits, py::object masterpiece,
                           py::object second) {
    py::object exported_best = py::none(), exported_second = py::none();
    bool best_failed = false;
    long stops = stops_signalled(self);
    check_caller_model(self);  // no file of a run that wrote the caller's model
    if (!best.is_none()) {
        try {
            exported_best = self.attr("export_best_model")(py::arg("best_model") = best,
                                                           py::arg("data_splits") = data_splits,
                                                           py::arg("masterpiece") = masterpiece);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            stop_if_signalled(self, stops, &e);
            best_failed = true;
            rescue(self, stops, best, describe(e) + file_size_limit_clause(e.value(), "; "));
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
            stop_if_signalled(self, stops, &e);
            // The second best is a by-product: its failure leaves the optimized model and its files.
            mod.error(tk::format("The second-best model could not be exported ({}){}; the optimized model and its "
                                 "files are kept",
                                 describe(e), file_size_limit_clause(e.value(), ": ")));
        }
    }
    // Every file is written (or its failure said, the model kept): the manifest and the verdict close
    // a finished run, which a stop no longer turns into an interrupted one.
    if (!best_failed) check_caller_model(self);  // the exports ran the models too: never beside a success line
    // Another process's run is over only once the master's is, its files written: a master that dies at
    // its exports fails this process too, and a stop until then still stops it.
    if (!writes_files()) mod.attr("wait_for_master")();
    result_decided(self);
    if (best_failed) {
        settle_exports(self);
        mod.error("The optimized model was found, but its exports are incomplete: see the error above");
    } else {
        list_or_warn(self, true);
        if (tk::truth(masterpiece))
            mod.info("The engine successfully optimized your reference model, enjoy!");
        else {
            // The verdict names what Job.run gives back, so that a returned module is not taken for an optimization.
            py::object outcome = self.attr("outcome");
            std::string returned = outcome.is_none() || best.is_none() ? "" : ": Job.run returns " + tk::str(outcome);
            mod.info(tk::format("Unfortunately Tarvelo was not able to optimize the reference model{}", returned));
        }
    }
    return py::make_tuple(exported_best, exported_second);
}

}  // namespace conducting
