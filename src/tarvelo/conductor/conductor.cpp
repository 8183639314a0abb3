// The conductor: stages a run (configuration, adaptor, model, data), runs its sequence (checks,
// reference export, the composer's play, the exit stage, the closing report) and defines the class.
// The other jobs of the module are in the files beside this one (conductor.hpp lists them).
#include <cerrno>
#include <string>
#include <vector>

#include "tarvelo/conductor/conductor.hpp"
#include "toolkit/std_classes.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"brenholt.profiler", {"Device"}},
    {"tarvelo.composer", {"Composer", "allowed_drop", "check_reference_metric", "profiler_batch_size_for"}},
    {"tarvelo.config_schema", {"ConfigAssertionError", "TASK_TYPES", "ConfigKeyError", "ConfigValueError", "check", "defaults", "plain_numbers", "policy_named", "task_defaults", "unused_settings"}},
    {"tarvelo.core.kestrix", {"Kestrix"}},
    {"tarvelo.core.loop.checkpoint", {"CheckpointManager"}},
    {"tarvelo.core.loop.extension", {"metric_number"}},
    {"tarvelo.core.loop.helper", {"_TrueNoneToken"}},
    {"tarvelo.core.seeding", {"resolve_run_seed", "set_run_seed"}},
    {"tarvelo.core.tools", {"document_words", "failed_forward_line", "file_size_limit_clause", "load_yaml", "nested_dict_get", "update_dict"}},
    {"tarvelo.framework.distributed", {"HorovodManager", "differences_across_processes", "on_horovod_thread_code", "run_outcome", "run_processes", "wait_for_master"}},
    {"tarvelo.framework.export", {"ExportRequest", "MANIFEST_NAME", "check_export_config", "claim_export_paths", "export_format_entry", "record_written_exports", "files_of", "load_from_pkl", "prepare_export_root", "save_as", "write_export_manifest"}},
    {"tarvelo.framework.functions", {"KnowledgeDistillation"}},
    {"tarvelo.framework.tessel", {"BaseBatchNorm", "BaseConvolution", "Linear", "get_quantization_stub", "isquantized"}},
    {"tarvelo.logdesk", {"JOB_ID", "console_out_formatter", "unnameable"}},
    {"tarvelo.optimizations", {"optimization_of"}},
    {"tarvelo.plans.manual_config", {"ManualConfig"}},
    {"tarvelo.plans.plan", {"NetworkCapacity"}},
    {"tarvelo.tcache", {"TarveloCache", "cache_setting_notes", "data_digests", "refuse_unusable_key"}},
    {"tarvelo.texceptions", {"TUserError"}},
    {"tarvelo.training", {"TrainerFactory", "set_training_source_to_external", "training_source_can_finetune", "training_source_is_tarvelo"}},
    {"tarvelo.training.external", {"ExternalTrainingLoop"}},
    {"tarvelo.training.training", {"training_source"}},
    {"tarvelo.validation", {"probe_settings"}},
};

namespace conducting {

// The run state: what one run builds up and its steps read, each piece as it is before a run. A
// conductor run again starts from it.
static void start_run_state(py::object self) {
    // The run's one Composer, from the staging (composer_for) until it plays (conduct).
    self.attr("composer") = py::none();
    // The (data splits, model) the staged composer was made with: the conductor's own record, as a
    // composer need not keep its arguments where the conductor could read them.
    self.attr("_composer_made_for") = py::none();
    // The directories making the export root added (come_on_stage), removed again when the run is
    // refused before its first export.
    self.attr("_made_directories") = py::list();
    // The export root's owned paths and this run's claims (tarvelo.framework.export.prepare_export_root),
    // None until the root is checked; never made on a process that writes no files.
    self.attr("export_state") = py::none();
    // Export name -> the paths this run wrote for it (export); None until its first export begins, and
    // so for the whole run on a process that writes no files.
    self.attr("exported_files") = py::none();
    // Runtime -> (reference, optimized) latency for the closing table, from the composer (conduct).
    self.attr("latency_figures") = py::dict();
    // What Job.run returns when it is no optimization, from the composer (conduct); None for a success.
    self.attr("outcome") = py::none();
    // Whether the run got past its checks made before any work to the reference's export: a refusal
    // before it is made alike by every process of a multi-process run, one after it may be a process's own.
    self.attr("under_way") = py::bool_(false);
    // Whether the caller set 'delta' or 'target' (parse_task_type), which the staged composer takes;
    // false for a recipe given neither, whose target (the reference's own metric) then only warns.
    self.attr("target_asked") = py::bool_(true);
    // The distillation settings the run made (parse_task_type), whose teacher is the run's reference
    // model; None when the caller's loss takes no teacher from the run. Let go of as the run ends.
    self.attr("_made_distillation") = py::none();
}

// What a finished run lets go of, however it ended: a Job kept after its run (a notebook's variable)
// holds no copy of the model, nor the data splits its profiler reads (the completed configuration stays
// readable, its teacher None), and the adaptor what it kept for the run's models.
static void release_run(py::object self) {
    py::object made = self.attr("_made_distillation");
    if (!made.is_none()) made[py::str("teacher")] = py::none();
    self.attr("_made_distillation") = py::none();
    py::object release = py::getattr(self.attr("framework"), "release_run", py::none());
    if (!release.is_none()) release();
}

static py::object come_on_stage(py::object self, py::object dryrun) {
    if (tk::truth(dryrun)) mod.info("--***-- THIS IS A DRYRUN --***--");
    try {
        self.attr("prepare_config")();
    } catch (py::error_already_set& e) {
        if (e.matches(mod.attr("TUserError"))) refuse_with_the_others(self, e);
        throw;
    }
    py::object framework = self.attr("framework");
    py::object config = self.attr("config");
    framework.attr("initialize")(config);
    // Processes handed other settings would part ways at the first collective, or run with the master's.
    refuse_disagreeing_settings(self);
    refuse_disagreeing_environment(self);
    // Models whose tensors differ would break the sharing of the master's weights below.
    refuse_disagreeing_model(self);
    try {
        // The check below makes the export root; a run refused before its first export removes it again.
        if (writes_files()) self.attr("_made_directories") = missing_directories(export_root(config));
        // What the exports need is checked now, not after the search, the paths they will take too.
        mod.attr("check_export_config")(framework, config);
        if (writes_files())
            self.attr("export_state") =
                mod.attr("prepare_export_root")(export_root(config), planned_export_paths(self));
    } catch (py::error_already_set& e) {
        // The master alone checks where it writes: the others refuse with it rather than wait for it.
        if (e.matches(mod.attr("TUserError"))) refuse_alike(&e);
        throw;
    }
    refuse_alike(nullptr);
    // Every random choice of the run derives from this one seed (the job restores the previous one).
    py::object seed = tk::call("tarvelo.core.seeding", "resolve_run_seed", config, framework);
    // A seed the configuration names is part of every cache key; one taken from torch is not.
    bool chosen = !py::object(config[s("seed")]).is_none();
    tk::call("tarvelo.core.seeding", "set_run_seed", seed, py::bool_(chosen));
    mod.info(tk::format("Run seed: {}{}", seed, chosen ? "" : " (torch's initial seed; cache keys do not name it)"));
    // The run works on the adaptor's own copy, the run's reference: the caller's module is never run, so
    // nothing a forward keeps or changes in place reaches it.
    py::object model = framework.attr("parse_copy")(self.attr("native_model"), config);
    // Every process starts from the master's weights, whatever each was built with: its own reference
    // (the teacher, the decompositions) would otherwise be another model than the master's.
    take_masters_weights(self, model);
    mod.info(tk::format("Backend: {}", model.attr("backend")));
    self.attr("parse_task_type")(py::arg("model") = model, py::arg("dryrun") = dryrun);
    py::object data_splits = framework.attr("create_dl")(self.attr("native_data"), self.attr("forward_pass"));
    // Splits of other sizes make other numbers of collectives: a training would wait for its peers forever.
    refuse_disagreeing_data(data_splits);
    if (tk::truth(mod.attr("TarveloCache").attr("enabled")())) {
        // The cache's keys name the data by content: digested once here, at the same point of every
        // run of the same script, and read by every key after.
        py::object start = tk::call("time", "perf_counter");
        // Split by split first (each is digested once), so a sample that fails to load is named with
        // its split, before any work.
        for (py::handle item : data_splits.attr("items")()) {
            py::dict one;
            one[item[py::int_(0)]] = item[py::int_(1)];
            try {
                tk::call("tarvelo.tcache", "data_digests", one);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception) || e.matches(mod.attr("TUserError"))) throw;
                py::object lines = py::str(e.value()).attr("strip")().attr("splitlines")();
                tk::raise_from(mod.attr("TUserError"),
                               tk::format("Data split {!r} fails to load its samples, read whole for the cache's "
                                          "keys: {}{}. Check the split's dataset: it must load every sample its "
                                          "length counts",
                                          item[py::int_(0)], py::type::of(e.value()).attr("__name__"),
                                          py::len(lines) ? ": " + tk::str(lines[py::int_(0)]) : std::string()),
                               e);
            }
        }
        py::object digests = tk::call("tarvelo.tcache", "data_digests", data_splits);
        mod.debug(tk::format("Data digests of the cache keys, made in {:.2f} s: {}",
                             tk::call("time", "perf_counter") - start, digests));
    }
    return py::make_tuple(model, data_splits);
}

// The run's one Composer: made when the run is staged, so the check of its first plan and the play are
// the same object; one made for other data splits or another model (a caller of sanity_check or
// conduct) is not reused.
py::object composer_for(py::object self, py::object model, py::object data_splits, bool any_model) {
    py::object staged = self.attr("composer");
    py::object made_for = self.attr("_composer_made_for");
    if (!staged.is_none() && py::object(made_for[py::int_(0)]).is(data_splits) &&
        (any_model || py::object(made_for[py::int_(1)]).is(model)))
        return staged;
    py::object composer = mod.attr("Composer")(self.attr("framework"), data_splits, model, self.attr("config"),
                                               self.attr("custom_profiler_functions"));
    composer.attr("target_asked") = self.attr("target_asked");
    self.attr("composer") = composer;
    self.attr("_composer_made_for") = py::make_tuple(data_splits, model);
    return composer;
}

// What the composer's play tells beyond its triple, for the closing lines: its latency figures and
// its outcome. Both are optional members of a composer, not run state: one without latency figures
// has none (the closing table shows the profiler's), and the outcome of one without its own follows
// from the pass flag.
static void take_play_report(py::object self, py::object composer, py::handle passed) {
    py::object figures = py::getattr(composer, "latency_figures", py::none());
    self.attr("latency_figures") = figures.is_none() ? py::object(py::dict()) : figures;
    if (py::hasattr(composer, "outcome"))
        self.attr("outcome") = composer.attr("outcome");
    else
        self.attr("outcome") = tk::truth(passed) ? py::object(py::none())
                                                 : py::object(py::str("the best model it found, which does not "
                                                                      "reach the goal"));
}

// ---------------------------------------------------------------- run sequence
// What lets the reference's files be written where the file system refused one with `error`: a
// file-size limit is raised (neither freeing space nor another directory lifts it), a full disk freed or
// left for another root, anything else (a directory that turned read-only) left for another root.
static std::string refused_write_advice(py::handle error) {
    std::string limit = file_size_limit_clause(error, "");
    if (!limit.empty()) return limit;
    py::object number = py::getattr(error, "errno", py::none());
    long long code = PyLong_Check(number.ptr()) ? py::cast<long long>(number) : 0;
    if (code == ENOSPC || code == EDQUOT) return "free space there or choose another export 'root_path'";
    return "choose another export 'root_path'";
}

// The advice of a refusal at the reference's export: the formats that hold the model, or none.
static std::string advice(py::list formats) {
    if (py::len(formats) == 0)
        return "no export format the adaptor writes can hold this model (\"onnx\", \"jit\" and \"native\" "
               "were tried): change the model";
    std::string text;
    for (size_t i = 0; i < py::len(formats); ++i)
        text += (i == 0 ? "" : i + 1 == py::len(formats) ? " or " : ", ") + tk::format("\"{}\"", formats[i]);
    return tk::format("choose an export 'format' that can hold this model ({}), or change the model", text);
}

// What the caller gave, which a run completes in place (the configuration becomes the completed
// dictionary, the evaluation and the loss are filled in from the task's defaults): every run starts
// from it again, so that a second run of the same job is the run the first one was.
static void take_callers_settings(py::object self) {
    py::dict given = self.attr("_given");
    for (auto item : given) self.attr(item.first) = item.second;
    py::object kwargs = self.attr("loss_function_kwargs");
    self.attr("loss_function_kwargs") = kwargs.is_none() ? py::object(py::dict()) : kwargs;
    self.attr("task_type") = py::none();
    self.attr("capacity") = mod.attr("NetworkCapacity").attr("UNKNOWN").attr("value");
}

static py::object run_sequence(py::object self, py::object dryrun) {
    // A run of this conductor begins from its first line: a refusal of the first check is made before any work.
    take_callers_settings(self);
    start_run_state(self);
    refuse_non_finite_weights(self);
    // The run works on copies of the caller's model and never writes it: what writes it all the same
    // (a reference no copy can point at its own) stops the run after the step where it did, and before
    // its closing lines (Framework.check_caller_model).
    py::object framework = self.attr("framework");
    py::object watch = py::getattr(framework, "watch_model", py::none());
    if (!watch.is_none()) framework.attr("caller_model_watch") = watch(self.attr("native_model"));
    py::object fmt = tk::lookup("tarvelo.logdesk", "console_out_formatter");
    // The run's opening lines are said once, by the master.
    py::dict opening = masters_line(self.attr("framework"));
    // The script's command-line arguments, kept with the run: none would make a bare "Args: ".
    if (py::len(tk::lookup("sys", "argv")) > 1) mod.info(fmt.attr("get_program_args")(), py::arg("extra") = opening);
    mod.info(fmt.attr("make_header")(), py::arg("extra") = opening);
    say_cache_line(opening);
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
        check_caller_model(self);  // the probes ran the caller's code: before the reference's files
    } catch (py::error_already_set&) {
        remove_made_directories(self);
        throw;
    }
    for (py::handle line : fmt.attr("make_data_splits_strings")(data_splits)) mod.info(line);
    self.attr("under_way") = py::bool_(true);
    std::vector<py::object> played;
    py::object result;
    try {
        // A forward that writes its weights as it runs (a weight clamped after some calls, an embedding's
        // max_norm) makes a file that cannot agree with it: told apart by the weights' checksum.
        py::object digest = py::getattr(model, "weights_digest", py::none());
        py::object weights_before = digest.is_none() ? digest : digest();
        long stops = stops_signalled(self);
        try {
            self.attr("export")(model, data_splits, "ref_model", py::arg("is_ref") = true);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception)) stop_if_signalled(self, stops, &e);
            // A full disk or a directory that turned read-only, or a model that a format's exporter cannot
            // write (an operator it does not know, a file that computes something else), is the caller's to
            // fix, and nothing of the search is lost yet: said plainly, not as an engine failure.
            bool disk = e.matches(PyExc_OSError);
            if (!disk && !e.matches(PyExc_RuntimeError)) throw;
            std::string fix = refused_write_advice(e.value());
            if (!disk && !weights_before.is_none() && !weights_before.equal(digest())) {
                fix = "the model's forward writes its weights as it runs (they changed while its export was "
                      "checked), so no file written from them computes what the model does: make the forward "
                      "leave its weights as they are (an embedding's max_norm, a weight clamped in a hook or "
                      "the forward), for instance by applying such a change to the weights once before the run";
            } else if (!disk) {
                // A format that fails too is not advised: the others are tried on the reference first.
                fix = advice(formats_holding(self, model, data_splits,
                                             py::getattr(e.value(), "export_format", py::none())));
                // A stop that lands in a trial write is the run's too.
                stop_if_signalled(self, stops, &e);
            }
            tk::raise_from(mod.attr("TUserError"),
                           tk::format("Exporting the reference model failed: {}. No search was run: {}", describe(e), fix),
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

// tqdm's monitor thread, which the first progress bar of a process starts and which stays until the
// process exits; None while tqdm is not loaded or has started none.
static py::object tqdm_monitor() {
    py::object tqdm = tk::lookup("sys", "modules").attr("get")("tqdm");
    return tqdm.is_none() ? py::none() : py::getattr(tqdm.attr("tqdm"), "monitor", py::none());
}

// Ends the monitor thread the run's progress bars started (the next bar starts one again), which would
// otherwise outlive the run; one that was there before the run is the caller's.
static void stop_run_monitor(py::handle before) {
    py::object monitor = tqdm_monitor();
    if (!monitor.is_none() && !monitor.is(before) && tk::truth(monitor.attr("is_alive")()))
        monitor.attr("exit")();
}

// The run sequence, its watch of the caller's model ended and its copies let go of however it ends. The
// other processes of a multi-process run learn how it ended as it ends (release_run): one waiting for this
// run, in a collective or for the master's files at the end of its own, ends as this run did.
static py::object showtime(py::object self, py::object dryrun) {
    py::object framework = self.attr("framework");
    py::object monitor = tqdm_monitor();
    long stops = stops_signalled(self);
    auto end = [&](const char* outcome) {
        mod.attr("run_outcome")(outcome);
        if (py::hasattr(framework, "caller_model_watch")) framework.attr("caller_model_watch") = py::none();
        release_run(self);
        stop_run_monitor(monitor);
    };
    py::object result;
    try {
        result = run_sequence(self, dryrun);
    } catch (py::error_already_set& e) {
        // A stop, an error that a stop made (a collective it broke), or one that ends this process as a stop
        // does (its run broken by a peer that was stopped or died: status 1 under a launcher) is told apart
        // from a failure: the peers then end as this process does, and every launcher's agent restarts the
        // group, or ends, alike.
        bool stopped = e.matches(PyExc_KeyboardInterrupt) || stops_signalled(self) > stops ||
                       tk::truth(py::getattr(e.value(), "ends_process", py::bool_(false)));
        end(stopped ? "stopped" : "failed");
        throw;
    } catch (...) {
        end("failed");
        throw;
    }
    end("finished");
    return result;
}

static void define_conductor(py::module_& m) {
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
                 self.attr("framework") = framework;
                 self.attr("forward_pass") = forward_pass;
                 self.attr("custom_profiler_functions") = custom_profiler_functions;
                 // Count the stops signalled to the run and hear that its result is decided (a Job sets
                 // both): None where nothing does.
                 self.attr("stops_signalled") = py::none();
                 self.attr("result_decided") = py::none();
                 // The settings a run completes in place, as the caller gave them: the configuration
                 // becomes the completed dictionary, the evaluation and the loss the task's defaults.
                 py::dict given;
                 given["config"] = config;
                 given["eval_func"] = eval_func;
                 given["loss_function_cls"] = loss_function_cls;
                 given["loss_function_kwargs"] = loss_function_kwargs;
                 self.attr("_given") = given;
                 // task_type: the run's Task member (parse_task_type); capacity: the decomposition
                 // presets' capacity, set by the task type.
                 take_callers_settings(self);
                 start_run_state(self);
             })
        .def_static("load_from_pickle(framework, path, native_model)",
                    [](py::object framework, py::object path, py::object native_model) {
                        framework.attr("initialize")(py::dict());
                        return reload_model_file(framework, path, native_model);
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
                 self.attr("_composer_made_for") = py::none();
                 std::vector<py::object> r = tk::unpack(composer.attr("play")(), 3);
                 take_play_report(self, composer, r[1]);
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

}  // namespace conducting

PYBIND11_MODULE(conductor, m) {
    m.doc() = "Run orchestration: configuration, adaptor, checks, composition and exports of one run.";
    m.attr("Enum") = tk::lookup("enum", "Enum");
    m.attr("os") = tk::import("os");
    m.attr("yaml") = tk::import("yaml");
    m.attr("config_schema") = tk::import("tarvelo.config_schema");
    m.attr("logdesk") = tk::import("tarvelo.logdesk");
    tk::init_logger(m);
    // The task types are listed once, in the schema.
    std::vector<std::pair<std::string, py::object>> tasks;
    for (auto item : py::dict(tk::lookup("tarvelo.config_schema", "TASK_TYPES")))
        tasks.emplace_back(tk::str(item.first), py::reinterpret_borrow<py::object>(item.second));
    tk::make_enum(m, "Task", tasks);
    conducting::define_conductor(m);
    tk::def_function(m, "launched_as_child(framework)",
                     [](py::object framework) { return conducting::launched_as_child(framework); },
                     "Whether this process is one of a multi-process run other than its master (known before "
                     "`framework` joins the run when the adaptor has `launched_role()`).");
    tk::def_function(m, "console_shared(framework)",
                     [](py::object framework) { return conducting::console_shared(framework); },
                     "Whether the processes of the run show their lines on one console (a launcher's), where a "
                     "line every process says alike is the master's alone (the adaptor's `shares_console()`).");
}
