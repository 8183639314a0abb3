// The conductor module, split by job: the run configuration (config.cpp), the checks made before any
// work, by what they check (checks_settings.cpp, checks_data.cpp, checks_loop.cpp), what the processes
// of a data-parallel run compare before any work (agreement.cpp), the exports and the exit stage
// (exports.cpp), the closing report (report.cpp), and the staging, the run sequence and the class itself
// (conductor.cpp).
//
// The conductor's run state (what one run builds up and its steps read) is declared in one place,
// each piece with what it holds: start_run_state in conductor.cpp, which the constructor and every
// run call. Every step reads it as a plain attribute.
#pragma once

#include <string>

#include "toolkit/toolkit.hpp"

namespace conducting {

inline const char* MODULE = "tarvelo.conductor";
inline const tk::Module mod{MODULE};

inline py::str s(const char* text) { return py::str(text); }

inline bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }

// "Type: message" of a caught exception, for the log and for messages that wrap it.
inline std::string describe(py::error_already_set& e) {
    return tk::format("{}: {}", py::type::of(e.value()).attr("__name__"), e.value());
}

// Where the process's file-size limit refused the write that raised `error`, `lead` and the words naming
// the limit and its remedy (tarvelo.core.tools), else "": every line a refused write causes names the limit,
// which neither freeing space nor another directory lifts.
inline std::string file_size_limit_clause(py::handle error, const char* lead) {
    return tk::str(mod.attr("file_size_limit_clause")(error, lead));
}

// The configured export formats as a list ("format" is one name or a sequence of names).
inline py::list format_list(py::object fmt) {
    if (py::isinstance<py::str>(fmt)) {
        py::list one;
        one.append(fmt);
        return one;
    }
    return tk::copy_list(fmt);
}

// Whether this process writes the run's files (export root, exports, manifest): the master of a
// multi-process run, or the only process. Every other process runs the same steps and writes nothing.
inline bool writes_files() { return !tk::truth(mod.attr("on_horovod_thread_code")("child")); }

// Whether this process is one of a multi-process run other than its master: from the joined run, and
// before the adaptor joins it, from the adaptor's `launched_role()` when it has one.
inline bool launched_as_child(py::object framework) {
    if (tk::truth(mod.attr("on_horovod_thread_code")("child"))) return true;
    py::object role = py::getattr(framework, "launched_role", py::none());
    return !role.is_none() && tk::equal(role(), py::str("child"));
}

// Whether the processes of this process's run show their lines on one console (the adaptor's optional
// `shares_console()`; torchrun's). Only there may a line every process says alike be left to the master:
// a process with a console of its own (started by hand) says it too, or its user never sees it.
inline bool console_shared(py::object framework) {
    py::object shared = py::getattr(framework, "shares_console", py::none());
    return !shared.is_none() && tk::truth(shared());
}

// The logging keywords of a line the master alone shows: the run's opening lines, which on every other
// process would name a job id of its own, stay in that process's log file.
inline py::dict masters_line(py::object framework) {
    py::dict extra;
    if (launched_as_child(framework)) extra["file_only"] = true;
    return extra;
}

// How many stops (Ctrl-C, SIGTERM) the job that runs this conductor was signalled so far: its
// `stops_signalled` (tarvelo.job.stops_signalled, which a Job sets), 0 where nothing counts them.
inline long stops_signalled(py::object self) {
    py::object count = py::getattr(self, "stops_signalled", py::none());
    return count.is_none() ? 0 : py::cast<long>(count());
}

// The run's result is decided and its files written: the job that runs this conductor (its
// `result_decided`, tarvelo.job.result_decided, which a Job sets) no longer lets a stop undo it.
inline void result_decided(py::object self) {
    py::object decided = py::getattr(self, "result_decided", py::none());
    if (!decided.is_none()) decided();
}

// A stop that lands in an exporter may come out of it as any other error (an exporter that wraps what
// an import under way raised in an error of its own), or not at all (a library that takes it
// for a failure of its own and goes on). One signalled since `mark` is the run's stop all the same,
// raised as the interruption (from `cause`, the error the export made of it), never an export failure
// to carry on from.
inline void stop_if_signalled(py::object self, long mark, py::error_already_set* cause = nullptr) {
    if (stops_signalled(self) <= mark) return;
    const char* text = "stopped by a signal during an export";
    if (cause) tk::raise_from(py::handle(PyExc_KeyboardInterrupt), text, *cause);
    tk::raise(py::handle(PyExc_KeyboardInterrupt), text);
}

// config.cpp
void prepare_config(py::object self);
py::object get_config_level(py::object self, py::object level);
void parse_task_type(py::object self, py::object model, py::object dryrun);
py::object make_loop_config(py::object self, py::object dryrun);

// The checks made before any work (checks_*.cpp): what a run can find wrong with its inputs is found
// before the reference is profiled, exported or trained, and said naming the value. In the order a run
// makes them:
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
//                               check_data_for_model; the forward probes (between the two,
//                               refuse_disagreeing_outputs, agreement.cpp); check_profiler_batch;
//                               check_export_batch;
//                               check_default_classification;
//                               check_evaluation; warn_doubtful_data; probe_trainings: each training's
//                               scheduler steps (check_scheduler_steps) and settings probed, the
//                               full trainer's and the fine-tunings'
//   after sanity_check          check_caller_model: the probes left the caller's model as it was (and
//                               after each search step and before the closing lines: the exit stage)
//
// A new check goes into the file of what it checks (the settings, the model and data, the trainings),
// called from that sequence. Three stay in tarvelo.composer, which this module imports (the composer
// taking them from here would close an import cycle) and which applies them itself to a composer built
// without a conductor: refuse_empty (Composer.refuse_empty_run, through refuse_unchangeable_model: a
// plan that would change no layer, or that needs a graph of a model that cannot be parsed into one),
// check_reference_metric and allowed_drop (through check_evaluation: the reference's metric is finite
// and the target it sets can be met).

// checks_settings.cpp
void say_cache_line(py::dict opening);
void say_unused_settings(py::object self, py::object model);
void check_recipe_of_quantization(py::object self, py::object config);
void say_error_metric(py::object self);

// checks_data.cpp
void refuse_non_finite_weights(py::object self);
void check_caller_model(py::object self);
void sanity_check(py::object self, py::object model, py::object data_splits);
// Whether `loss` is one of the adaptor's own loss classes (its default or its distillation loss).
bool adaptors_loss(py::object framework, py::handle loss);

// checks_loop.cpp
// Why `f` cannot take the call (`args`, `kwargs`), by its signature: the signature's text and the reason
// its bind gives; none when the call binds, or when the signature cannot be read (a builtin), which then
// is not judged.
struct Unbound {
    std::string signature, reason;
    bool none() const { return reason.empty(); }
};
Unbound binding_error(py::object f, py::tuple args, py::dict kwargs = py::dict());
void check_external_loop(py::object loop);
void check_training_settings(py::object self, py::object sections);
void check_retune_policy(py::object sections, py::object optimization);
// Every training of the run tried for two steps with its settings (sanity_check's last probe).
void probe_trainings(py::object self, py::object model, py::object data_splits);

// agreement.cpp: what the processes of a data-parallel run compare before any work, refused in one line
// every process makes alike where they differ.
void refuse_disagreeing_settings(py::object self);
// A process of a launched run that refused its settings before joining (a value the others were not
// handed): joins all the same and compares its refusal, so that every process refuses in one line
// instead of the others waiting for it until the collective timeout. Returns when every process refused
// alike (each then says its own refusal) or when it cannot join.
void refuse_with_the_others(py::object self, const py::error_already_set& refusal);
// The checks a joined process makes alone before any work (the export root, which only the master
// writes): every process says whether it refused (`refusal`, or null), and one that did not raises the
// refusal of one that did, so that none goes on to wait for it in the run's next collective. Returns
// when none refused, and in a process that refused (it then says its own).
void refuse_alike(const py::error_already_set* refusal);
void refuse_disagreeing_data(py::object data_splits);
// The environment variables that shape the run (the cache on or off, the manager's limits).
void refuse_disagreeing_environment(py::object self);
// The caller's model: each parameter's and buffer's name, shape and dtype, in the model's order, and
// whether each parameter trains.
void refuse_disagreeing_model(py::object self);
// One forward of `model` (the sanity check's copy, holding the master's weights) on the master's first
// batch of `split`, compared with the master's outputs (the adaptor's optional `outputs_unlike_masters`,
// whose finding may come with what to look for instead of a hook or another layer).
void refuse_disagreeing_outputs(py::object self, py::object model, py::object split);
// The run's own copy `model` takes the master's weights and buffers (the adaptor's optional
// `take_masters_weights`); one line says which processes were handed other weights (beyond float
// rounding).
void take_masters_weights(py::object self, py::object model);

// exports.cpp
py::object export_root(py::object config);
py::list missing_directories(py::object root);
void remove_made_directories(py::object self);
py::list planned_export_paths(py::object self);
py::object export_model(py::object self, py::object model, py::object data_splits, py::object export_name,
                        py::object is_ref);
void settle_exports(py::object self);
// The formats the adaptor writes (onnx, jit, native) that hold `model` besides `failed`, the one its
// export failed in: the ones written before it, and the others as a trial write to a scratch directory
// shows, so that a refusal advises no format that fails too.
py::list formats_holding(py::object self, py::object model, py::object data_splits, py::object failed);
py::object exit_stage_impl(py::object self, py::object best, py::object data_splits, py::object masterpiece,
                           py::object second);
// The model of the model file at `path` rebuilt on a copy of `native_model` (the reference it was optimized
// from), as Job.load_from_pickle gives it; raises what the reload raises.
py::object reload_model_file(py::object framework, py::object path, py::object native_model);

// report.cpp
void report(py::object self, py::object reference, py::object best, py::object data_splits);

// conductor.cpp
// The run's one Composer (the run state's `composer`), made when the run is staged.
py::object composer_for(py::object self, py::object model, py::object data_splits, bool any_model = false);

}  // namespace conducting
