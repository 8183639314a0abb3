// The job: what a caller builds and runs. It times the run, turns every failure of the run into log
// lines and an empty result, and leaves the process as it found it (training source, run seed, the
// global random states).
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.conductor", {"Conductor", "console_shared", "launched_as_child"}},
    {"tarvelo.core.seeding", {"RUN_SEED", "chosen_seed", "process_random_state", "set_process_random_state", "set_run_seed"}},
    {"tarvelo.framework.adaptor", {"check_framework"}},
    {"tarvelo.framework.distributed", {"peer_failure"}},
    {"tarvelo.framework.model", {"owned"}},
    {"tarvelo.logdesk", {"CloudLoggerConnectionError", "JOB_ID", "LOCAL_FILE_PATH", "TARVELO_HOME", "console_out_formatter", "enable_cloud_log", "follow_home", "log_file_failure", "start_run"}},
    {"tarvelo.tcache", {"TarveloCache", "holds_entries", "steps_stored_this_run", "stored_this_run", "unusable_key", "use_home"}},
    {"tarvelo.texceptions", {"NotSupportedError", "TUserError"}},
    {"tarvelo.training.training", {"training_source"}},
};

namespace {

const char* MODULE = "tarvelo.job";
tk::Module mod(MODULE);

// The directories of the engine's Python files, wherever the packages are installed; each ends in a
// separator so that a sibling folder with a longer name is not taken for one.
py::list engine_dirs() {
    py::list dirs;
    for (const char* package : {"tarvelo", "brenholt", "tarvelo_torch"}) {
        // find_spec runs no package code: the adaptor's torch is not imported for a traceback.
        py::object spec = tk::call("importlib.util", "find_spec", package);
        if (spec.is_none() || spec.attr("submodule_search_locations").is_none()) continue;
        for (py::handle dir : spec.attr("submodule_search_locations"))
            dirs.append(tk::call("os.path", "join", tk::call("os.path", "realpath", dir), ""));
    }
    return dirs;
}

// Whether a traceback entry's file is the engine's: a C++ source, as the toolkit names those entries
// ("src/tarvelo/job.cpp"), or a Python file of the packages. A caller's file is not, whatever its folders
// are called.
bool engine_file(const std::string& file, py::handle dirs) {
    auto ends_with = [&](const char* suffix) {
        std::string s(suffix);
        return file.size() >= s.size() && file.compare(file.size() - s.size(), s.size(), s) == 0;
    };
    if (file.rfind("src/", 0) == 0 && (ends_with(".cpp") || ends_with(".hpp"))) return true;
    py::str real = tk::call("os.path", "realpath", file);
    for (py::handle dir : dirs)
        if (tk::truth(real.attr("startswith")(dir))) return true;
    return false;
}

// The file of a traceback's frame line ('  File "path", line 3, in f'); "" for any other line.
std::string frame_file(const std::string& line) {
    size_t begin = line.find("File \"");
    size_t end = line.rfind("\", line ");
    if (begin == std::string::npos || end == std::string::npos || end < begin + 6) return "";
    if (line.find_first_not_of(' ') != begin) return "";
    return line.substr(begin + 6, end - begin - 6);
}

size_t indent(const std::string& line) {
    size_t at = line.find_first_not_of(' ');
    return at == std::string::npos ? line.size() : at;
}

// The lines of a traceback below the engine's innermost frame: where, in the caller's code or a
// library's, the error arose, and the exception. The whole traceback when no frame is the engine's.
std::string trimmed_traceback(const std::string& tb) {
    py::list lines = py::str(tb).attr("split")("\n");
    py::list dirs = engine_dirs();
    size_t n = lines.size(), start = 0;
    for (size_t i = n; i > 0; --i) {
        std::string line = py::cast<std::string>(lines[i - 1]);
        std::string file = frame_file(line);
        if (file.empty() || !engine_file(file, dirs)) continue;
        // The frame's own lines (its source line, the markers under it) go with it.
        size_t depth = indent(line);
        start = i;
        while (start < n) {
            std::string next = py::cast<std::string>(lines[start]);
            if (next.empty() || indent(next) <= depth || !frame_file(next).empty()) break;
            ++start;
        }
        break;
    }
    py::list tail;
    for (size_t i = start; i < n; ++i) tail.append(lines[i]);
    return py::cast<std::string>(py::str("\n ").attr("join")(tail));
}

// The traceback of an error, with the errors it was raised from, as the interpreter prints it (the
// three-argument form: Python 3.9 takes no other).
std::string full_traceback(py::handle error) {
    py::list parts = tk::call("traceback", "format_exception", py::type::of(error), error,
                              py::getattr(error, "__traceback__", py::none()));
    return py::cast<std::string>(py::str("").attr("join")(parts));
}

std::string full_traceback(const py::error_already_set& e) {
    // The caught error's own traceback, which its value may not carry yet; one raised from C++ code
    // may come without any.
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    py::list parts = tk::call("traceback", "format_exception", e.type(), e.value(), trace);
    return py::cast<std::string>(py::str("").attr("join")(parts));
}

// A record for the run's log file, kept off the console.
void log_to_file(const char* level, const std::string& text) {
    py::dict extra;
    extra["file_only"] = true;
    mod.log(level, text, py::arg("extra") = extra);
}

// Where an interrupted run was: the innermost stage on the traceback (a plan, the composer or the
// conductor) and the innermost engine method below it, e.g. "DecomposeSearchPlan.binary_search (at
// Decomposer.__init__)"; "" when no engine method is named.
std::string interrupted_at(const py::error_already_set& e) {
    if (!e.trace()) return "";
    py::list frames = tk::call("traceback", "extract_tb", py::reinterpret_borrow<py::object>(e.trace()));
    py::list dirs = engine_dirs();
    std::string stage, detail;
    for (size_t i = frames.size(); i > 0 && stage.empty(); --i) {
        py::object frame = frames[i - 1];
        std::string file = tk::str(frame.attr("filename"));
        std::string fn = tk::str(frame.attr("name"));
        bool engine = engine_file(file, dirs);
        size_t dot = fn.find('.');
        if (!engine || dot == std::string::npos) continue;
        std::string cls = fn.substr(0, dot);
        bool is_stage = (cls.size() > 4 && cls.compare(cls.size() - 4, 4, "Plan") == 0) || cls == "Composer" ||
                        cls == "Conductor";
        if (is_stage)
            stage = fn;
        else if (detail.empty())
            detail = fn;
    }
    if (stage.empty()) return detail;
    return detail.empty() ? stage : stage + " (at " + detail + ")";
}

// Said by the master alone in a multi-process run: every process is interrupted together (the launcher
// passes Ctrl-C on to each), and another process's job id was never announced. A run stopped because
// another process of it died or stopped (the launcher's stop, the heartbeat's) says which.
void report_interruption(py::object self, const py::error_already_set& e, bool child) {
    std::string where = interrupted_at(e);
    std::string text = "Job " + tk::str(self.attr("id")) + " was interrupted";
    if (!where.empty()) text += " in " + where;
    py::object peer = mod.attr("peer_failure")();
    if (!peer.is_none()) text += ", as " + tk::str(peer);
    py::object unusable = tk::call("tarvelo.tcache", "unusable_key");
    if (!unusable.is_none()) {
        // Said at the start: the cache line names the key and how to mend it.
        text += ". The cache was not used, its key being unusable: rerunning starts over.";
    } else if (tk::truth(tk::lookup("tarvelo.tcache", "TarveloCache").attr("enabled")())) {
        // Only what this run stored is promised. Stopped before its first entry, a rerun starts over,
        // unless an earlier run of the same command left entries it reads back.
        // A stop inside the first step's training has only that training's checkpoint to offer.
        if (py::cast<long>(tk::call("tarvelo.tcache", "stored_this_run")) > 0)
            text += py::cast<long>(tk::call("tarvelo.tcache", "steps_stored_this_run")) > 0
                        ? ". The steps it finished are cached: rerunning the same command resumes from them."
                        : ". The training it was in left a checkpoint: rerunning the same command resumes from it.";
        else if (tk::truth(tk::call("tarvelo.tcache", "holds_entries")))
            text += ". None of its steps were cached by this run: rerunning the same command resumes only from "
                    "what an earlier run of it cached.";
        else
            text += ". None of its steps were cached: rerunning the same command starts over.";
    } else {
        text += ". The cache is off (TARVELO_CACHE=1 turns it on): rerunning starts over.";
    }
    py::dict quiet;
    if (child) quiet["file_only"] = true;
    mod.error(text, py::arg("extra") = quiet);
}

// A refusal every process of a multi-process run makes alike is said once, by the master, where the
// processes share one console (torchrun's); a process with a console of its own says it there, or its
// user never sees it. One about this process's own shard or joining of the run is its own to say.
// `child_alike`: this process is not the master and made the refusal where every process makes it.
void say_refusal_of(py::object error, bool child_alike, py::object framework) {
    bool own = tk::truth(py::getattr(error, "own_batches", py::bool_(false))) ||
               tk::truth(py::getattr(error, "own_process", py::bool_(false)));
    py::dict where;
    if (child_alike && !own && tk::truth(mod.attr("console_shared")(framework))) where["file_only"] = true;
    // Its text, not the error: a handler that keeps its records (a notebook's, a test's) would keep the
    // error's cause with it, and the frames of its traceback, the run's models and data in their locals.
    mod.error(tk::str(error), py::arg("extra") = where);
}

// For a script that drives the engine's pieces itself (a plan, the adaptor's initialize) rather than
// through a Job: its refusal said as a Job says one made before any work.
py::object say_refusal(py::object error, py::object framework) {
    bool child = false;
    try {
        child = tk::truth(mod.attr("launched_as_child")(framework));
    } catch (py::error_already_set& e) {
        // Launch settings that cannot tell the role: no process knows it is not the master.
        if (!e.matches(mod.attr("TUserError"))) throw;
    }
    say_refusal_of(error, child, framework);
    if (!py::object(error.attr("__cause__")).is_none()) {
        log_to_file("debug", full_traceback(error));
    }
    if (tk::truth(py::getattr(error, "ends_process", py::bool_(false)))) tk::call("sys", "exit", 1);
    return py::none();
}

// A text naming a path, kept as Python text: a name the locale cannot encode comes with its bytes as
// escapes (LC_ALL=C without Python's UTF-8 mode), which no std::string holds.
py::object path_text(const char* text, py::handle path) { return py::str(text).attr("format")(path); }

// The failure report's first line. A process other than the master of a multi-process run has a job id
// the master's lines never name: its line names its own log file too, where the whole traceback is.
py::object failure_line(py::object self, bool child) {
    py::str line(tk::format("Ooops something went wrong, job id {}", self.attr("id")));
    if (!child) return line;
    py::object log_path = mod.attr("logdesk").attr("LOCAL_FILE_PATH");
    if (log_path.is_none()) return line + py::str(" (a process other than the master, without a log file)");
    return line + path_text(" (a process other than the master; its log: {})", log_path);
}

// Process-wide state a run changes, taken before it and put back after it. The global random states
// too: training draws from them (dropout, a shuffling DataLoader), so a second identical job in the
// process starts where the first did and gives the same model.
// The caller's model too: the run works on the adaptor's own copy of it (`Framework.parse_copy`), and
// what the copying, or a run of an adaptor that makes no copy, leaves on it is the adaptor's to put
// back (`Framework.hold_model`). And the thread's modes (`Framework.hold_thread_modes`): a run called
// inside torch's `no_grad()` or `inference_mode()` trains all the same; they are set last and put back
// last, so that everything between, the result handed back too, is made in the run's modes.
struct ProcessState {
    py::object source, external_loop, seed, chosen_seed;
    py::object framework, random_states, put_back_model, put_back_modes;

    static ProcessState take(py::object framework, py::object native_model) {
        py::object training = tk::lookup("tarvelo.training.training", "training_source");
        py::object hold = py::getattr(framework, "hold_model", py::none());
        ProcessState state{training.attr("_source"),
                           training.attr("_external_training_loop"),
                           tk::lookup("tarvelo.core.seeding", "RUN_SEED"),
                           tk::call("tarvelo.core.seeding", "chosen_seed"),
                           framework,
                           tk::call("tarvelo.core.seeding", "process_random_state", framework),
                           hold.is_none() ? py::none() : hold(native_model),
                           py::none()};
        py::object modes = py::getattr(framework, "hold_thread_modes", py::none());
        if (!modes.is_none()) state.put_back_modes = modes();
        return state;
    }

    void restore() const {
        try {
            py::object training = tk::lookup("tarvelo.training.training", "training_source");
            training.attr("_external_training_loop") = external_loop;
            training.attr("_source") = source;
            tk::call("tarvelo.core.seeding", "set_run_seed", seed, py::bool_(!chosen_seed.is_none()));
            tk::call("tarvelo.core.seeding", "set_process_random_state", framework, random_states);
            if (!put_back_model.is_none()) put_back_model();
        } catch (...) {
            if (!put_back_modes.is_none()) put_back_modes();
            throw;
        }
        if (!put_back_modes.is_none()) put_back_modes();
    }
};

// TARVELO_HOME as it is when a job is built or run, not when the engine was imported: the log and
// the cache move to the home it names now.
void follow_home() {
    py::object logdesk = mod.attr("logdesk");
    if (tk::truth(logdesk.attr("follow_home")())) tk::call("tarvelo.tcache", "use_home", logdesk.attr("TARVELO_HOME"));
}

// How far a run got, for its closing lines wherever it stops: a Ctrl-C may come at any instruction.
struct Progress {
    bool child = false;
    py::object start = py::none();
    std::optional<ProcessState> before;

    void restore() {
        if (!before) return;
        ProcessState state = std::move(*before);
        before.reset();
        state.restore();
    }
};

// The closing lines. A process other than the master of a multi-process run keeps them in its log
// file, as it keeps the opening line: it never announced the job they would close.
void close_run(py::object self, const Progress& progress, bool finished) {
    py::object logdesk = mod.attr("logdesk");
    py::dict quiet;
    if (progress.child) quiet["file_only"] = true;
    if (finished) mod.info(tk::format("Job with ID {} finished", self.attr("id")), py::arg("extra") = quiet);
    py::object elapsed = progress.start.is_none()
                             ? py::object(py::float_(0.0))
                             : tk::builtin("abs")(tk::call("time", "time") - progress.start);
    py::object text = logdesk.attr("console_out_formatter").attr("format_time_float_seconds")(elapsed);
    mod.info(tk::format("Total execution time: {}", text), py::arg("extra") = quiet);
    py::object log_path = logdesk.attr("LOCAL_FILE_PATH");
    py::object log_failure = logdesk.attr("log_file_failure")();
    if (log_path.is_none()) {
        mod.info("No log file was written: the engine home is not usable", py::arg("extra") = quiet);
    } else if (!log_failure.is_none()) {
        py::object remedy = log_failure[py::int_(1)];  // the file-size limit that stopped it, if it did
        mod.warning(py::str("Log is incomplete, its writing stopped ({}): {}{}")
                        .attr("format")(log_failure[py::int_(0)], log_path,
                                        remedy.is_none() ? py::str("") : py::str("; ") + remedy));
    } else {
        mod.info(path_text("Log has been exported to: {}", log_path), py::arg("extra") = quiet);
    }
}

bool stopped_by_signal();
py::object result_decided();

py::object run_steps(py::object self, py::object dryrun, Progress& progress) {
    py::object logdesk = mod.attr("logdesk");
    follow_home();
    self.attr("id") = logdesk.attr("start_run")();
    try {
        logdesk.attr("enable_cloud_log")(py::arg("job_id") = self.attr("id"), py::arg("namespace") = "PROD",
                                         py::arg("task_id") = self.attr("id"));
    } catch (py::error_already_set& e) {
        if (!e.matches(logdesk.attr("CloudLoggerConnectionError"))) throw;
    }
    // Said by the master alone: another process's job id is named where it matters, in its failure line.
    // Launch settings that cannot tell the role are refused as any refusal before the run, by every
    // process: none can know it is not the master.
    std::optional<py::error_already_set> refused;
    try {
        progress.child = tk::truth(mod.attr("launched_as_child")(self.attr("conductor").attr("framework")));
    } catch (py::error_already_set& e) {
        if (!e.matches(mod.attr("TUserError"))) throw;
        refused = e;
    }
    py::dict opening;
    if (progress.child) opening["file_only"] = true;
    mod.info(tk::format("Starting job with ID: {}", self.attr("id")), py::arg("extra") = opening);
    progress.start = tk::call("time", "time");
    py::object optimized = py::none();
    // A process that could not join its multi-process run ends once it has said so: its launcher then
    // restarts the group or ends the run, which it would take for finished were the process to go on.
    bool ends_process = false;
    progress.before =
        ProcessState::take(self.attr("conductor").attr("framework"), self.attr("conductor").attr("native_model"));
    try {
        if (refused) throw *refused;
        optimized = self.attr("conductor").attr("showtime")(py::arg("dryrun") = dryrun);
    } catch (py::error_already_set& e) {
        // The error of a run a signal stopped is the stop's doing: reported as the stop.
        if (e.matches(PyExc_Exception) && stopped_by_signal()) throw;
        if (e.matches(mod.attr("TUserError"))) {
            // A refusal before any work is every process's alike: said once, by the master, as the
            // opening lines are; one about the batches of this process's own shard (the loop probe trains
            // on it), one of this process's own joining of the run, or one made later, may be this
            // process's alone.
            bool before_work = !tk::truth(py::getattr(self.attr("conductor"), "under_way", py::bool_(true)));
            say_refusal_of(e.value(), progress.child && before_work, self.attr("conductor").attr("framework"));
            ends_process = tk::truth(py::getattr(e.value(), "ends_process", py::bool_(false)));
            // A refusal that stands for an error of the caller's code (its evaluation function, its
            // configuration file) keeps that error's traceback, in the log file only.
            if (!py::object(e.value().attr("__cause__")).is_none()) log_to_file("debug", full_traceback(e));
        } else if (e.matches(PyExc_Exception)) {
            std::string tb = full_traceback(e);
            mod.error(failure_line(self, progress.child));
            std::string trimmed = trimmed_traceback(tb);
            // An exception line that names the package leaves nothing after it: the console still
            // names the error, as the whole traceback is in the log file only.
            if (py::len(py::str(trimmed).attr("strip")()) == 0)
                trimmed = py::cast<std::string>(
                    py::str("").attr("join")(tk::call("traceback", "format_exception_only", e.type(), e.value())));
            mod.error(trimmed);
            // The console already shows where below the engine the error arose.
            log_to_file("critical", tb);
        } else {
            // An interruption or an exit request: the caller of run() handles it.
            throw;
        }
    }
    // Finished, or its failure reported: what is left is said and handed back, not undone by a stop.
    result_decided();
    // The answer may hold the caller's own weights (the reference as it was): the caller gets weights
    // of its own, which training it will not write into the module it handed over. Made before the
    // caller's thread modes are back: weights copied inside torch's inference_mode could not be trained.
    py::object answer = optimized.is_none() ? py::object(py::none()) : mod.attr("owned")(optimized).attr("native_model");
    progress.restore();
    close_run(self, progress, true);
    if (ends_process) tk::call("sys", "exit", 1);
    return answer;
}

// The signals that stop a run: Ctrl-C, and the termination request of a launcher or a batch system.
// Stopping takes a moment: the run's exports are listed in its manifest, the caller's process state
// is put back and the stop is reported in one line. A second signal during that moment would break it
// off half-way (a pending list left without its manifest, no line at all), and one often comes: under
// torchrun a second signal to the launcher while it passes a Ctrl-C on makes it send each process
// SIGTERM within the same millisecond, and a terminal's Ctrl-C may reach a process both from its
// process group and through the launcher. So while a run is under way, its own handler takes both
// signals: the first stops the run as Ctrl-C does (through the caller's handler when it set one of its
// own, so that a handler that lets the run go on still does), and the ones after it are swallowed
// while the stop is on its way and while it is reported. Job.run gives every signal its handler from
// before the run back when it ends, however it ends: a caller that catches the exit of an interrupted
// run (a notebook) has its Ctrl-C again. One that lands as the interpreter shuts down, within a few
// seconds of the report, is ignored then (an exit hook), so that the process still ends with status 1.
// A signal ignored or handled outside Python when the run starts is left as it is, and only the main
// thread may set a handler: elsewhere they all stay as they are. The state is the process's, as signal
// handlers are.
constexpr double INTERRUPT_GRACE_SECONDS = 5.0;

struct StopSignals {
    py::object handler = py::none();  // ours, made once
    // The signals ours handles, each with its handler from before the run.
    std::vector<std::pair<py::object, py::object>> previous;
    // What the first signal raised, while it travels to the end of the run. Held elsewhere too (the
    // error being raised or handled) as long as it is on its way: once only this holds it, something
    // dropped it (a finalizer it landed in) and the run goes on, to be stopped by the next signal.
    py::object stop = py::none();
    bool stopped = false;    // a signal stopped the run
    double stopped_at = 0;   // when (monotonic seconds)
    long stops = 0;          // how many signals raised a stop, in every run of the process
    bool reporting = false;  // the run has caught its stop and says so
    // The run's result is decided and its files written: a signal from then on waits until Job.run
    // has returned that result, and is said then (the first one, by its number).
    bool decided = false;
    py::object held = py::none();
    double until = std::numeric_limits<double>::infinity();  // the end of the grace period
    bool exit_hook = false;
    // The signals an interrupted run gave back, with the handler it gave back: ignored at exit until
    // the end of the grace period, as long as that handler is still theirs.
    std::vector<std::pair<py::object, py::object>> given_back;
};

// Never destroyed: its handles must not be released after the interpreter is gone.
StopSignals& stop_signals() {
    static StopSignals* state = new StopSignals();
    return *state;
}

// The monotonic clock read without Python (the stop handler reads it wherever a signal lands).
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

py::object previous_handler(py::handle signum) {
    for (auto& entry : stop_signals().previous)
        if (tk::equal(entry.first, signum)) return entry.second;
    return tk::stdlib("signal", "SIG_DFL");
}

// Every signal ours still handles gets its handler from before the run back. Each keeps its record
// until then: a signal whose handler runs at one of these calls still finds its own.
void give_back_signals() {
    StopSignals& state = stop_signals();
    state.stop = py::none();
    state.stopped = false;
    state.reporting = false;
    state.decided = false;
    state.held = py::none();
    while (!state.previous.empty()) {
        auto entry = state.previous.back();
        if (tk::call("signal", "getsignal", entry.first).is(state.handler))
            tk::call("signal", "signal", entry.first, entry.second);
        state.previous.pop_back();
    }
}

// A signal for the handler from before the run: a Python handler is called. Under the default
// disposition a signal that stops the run is Python's Ctrl-C, whichever it is (ending the process by
// it would leave the run's files unsettled).
void deliver(py::object previous, py::object signum, py::object frame) {
    if (PyCallable_Check(previous.ptr()))
        previous(signum, frame);
    else
        tk::stdlib("signal", "default_int_handler")(signum, frame);
}

void on_stop_signal(py::object signum, py::object frame) {
    // A C function may look for signals while an error is already on its way (str() of an object
    // does): that error goes on unless a handler raises another, and a handler that returns normally
    // would be taken for a broken call.
    std::optional<py::error_already_set> raised;
    if (PyErr_Occurred()) raised.emplace();
    auto go_on = [&] {
        if (raised) throw *raised;
    };
    StopSignals& state = stop_signals();
    if (state.decided) {
        if (state.held.is_none()) state.held = signum;
        return go_on();
    }
    bool travelling = !state.stop.is_none() && Py_REFCNT(state.stop.ptr()) > 1;
    if (state.reporting || travelling) return go_on();
    state.stop = py::none();
    try {
        deliver(previous_handler(signum), signum, frame);
    } catch (py::error_already_set& e) {
        // Counted before anything else: an export that turns the stop into an error of its own is
        // told apart by this count.
        ++state.stops;
        state.stopped = true;
        state.stopped_at = monotonic();
        state.stop = py::reinterpret_borrow<py::object>(e.value());
        throw;
    }
    go_on();
}

// Whether a signal stopped the run. One caught while an error rose, whose handler has not run yet,
// runs it now. An error that follows it is its doing: under torchrun the launcher stops every
// process, and one that stops first breaks the collective another one waits in.
bool stopped_by_signal() {
    StopSignals& state = stop_signals();
    if (PyErr_CheckSignals() != 0) PyErr_Clear();
    // A stop something dropped long before (a finalizer it landed in, the run going on) did not
    // cause this error: one on its way, or of the last few seconds, did.
    bool travelling = !state.stop.is_none() && Py_REFCNT(state.stop.ptr()) > 1;
    if (!state.stopped || !(travelling || monotonic() - state.stopped_at < INTERRUPT_GRACE_SECONDS)) return false;
    // The stop is the run's from here: signals after it wait, as for a stop that reached the run.
    state.reporting = true;
    return true;
}

// The interpreter gives a Python handler back to the default one as it shuts down, and a signal then
// would end the process by the signal instead of with its status. An ignored one it keeps.
void keep_stops_ignored() {
    StopSignals& state = stop_signals();
    if (monotonic() >= state.until) return;
    for (auto& entry : state.given_back)
        if (tk::call("signal", "getsignal", entry.first).is(entry.second))
            tk::call("signal", "signal", entry.first, tk::lookup("signal", "SIG_IGN"));
}

// Ours takes both signals for the run. A signal already caught runs its handler at the first Python
// call here: one that stops the run is the run's own stop, reported as any other.
void take_stop_signals() {
    StopSignals& state = stop_signals();
    if (state.handler.is_none()) {
        state.handler = tk::function("on_stop_signal(signum, frame)", &on_stop_signal);
        // What the handler calls, cached while the run starts: a signal may land inside an import, or
        // in code run with builtins of its own, where looking a module up would fail in its place.
        tk::stdlib("signal", "SIG_DFL");
        tk::stdlib("signal", "default_int_handler");
    }
    state.stop = py::none();
    state.stopped = false;
    state.reporting = false;
    state.decided = false;
    state.held = py::none();
    state.until = std::numeric_limits<double>::infinity();
    state.given_back.clear();
    if (!tk::call("threading", "current_thread").is(tk::call("threading", "main_thread"))) return;
    for (const char* name : {"SIGINT", "SIGTERM"}) {
        py::object signum = tk::lookup("signal", name);
        py::object current = tk::call("signal", "getsignal", signum);
        // Still ours (a run started while another one is under way): its record stands.
        if (current.is(state.handler)) continue;
        // Set anew since (an earlier run's record is stale).
        for (auto entry = state.previous.begin(); entry != state.previous.end(); ++entry) {
            if (!tk::equal(entry->first, signum)) continue;
            state.previous.erase(entry);
            break;
        }
        if (current.is_none() || current.is(tk::lookup("signal", "SIG_IGN"))) continue;
        tk::call("signal", "signal", signum, state.handler);
        state.previous.emplace_back(signum, current);
    }
}

// The run caught its stop: from now on every signal is swallowed until the report is made.
void hold_stop_signals() {
    StopSignals& state = stop_signals();
    state.reporting = true;
    state.until = std::numeric_limits<double>::infinity();
}

// The report is made: the grace period starts, for the exit. A signal already caught runs ours first
// (swallowed), then every signal gets its handler from before the run back.
void release_stop_signals() {
    StopSignals& state = stop_signals();
    state.until = monotonic() + INTERRUPT_GRACE_SECONDS;
    if (PyErr_CheckSignals() != 0) PyErr_Clear();
    std::vector<std::pair<py::object, py::object>> back;
    for (auto& entry : state.previous)
        if (tk::call("signal", "getsignal", entry.first).is(state.handler)) back.push_back(entry);
    give_back_signals();
    state.given_back = back;
    if (state.exit_hook || back.empty()) return;
    tk::call("atexit", "register", tk::function("keep_stops_ignored()", &keep_stops_ignored));
    state.exit_hook = true;
}

// The run's result is decided and its files are written (the conductor says so as its exports end;
// the job once the conductor returns): a stop from here on would only undo a finished run, its
// files listed as incomplete and its model lost to the exit. It waits until Job.run returns and is
// said then; the signal after it goes to the caller's handler.
py::object result_decided() {
    stop_signals().decided = true;
    return py::none();
}

// A stop held since the result was decided, said once as the run returns its result.
void say_held_stop(py::object self, py::object signum, bool child) {
    bool sigint = tk::equal(signum, tk::lookup("signal", "SIGINT"));
    std::string name = sigint ? "Ctrl-C (SIGINT)" : "SIGTERM";
    std::string again = sigint ? "press Ctrl-C again" : "send SIGTERM again";
    py::dict quiet;
    if (child) quiet["file_only"] = true;
    mod.warning(tk::format("{} came after job {} had finished and was not taken: Job.run returns the run's result; "
                           "{} to stop",
                           name, self.attr("id"), again),
                py::arg("extra") = quiet);
}

// How many signals stopped a run so far in this process, for a step that takes errors for failures
// of its own (an export): one signalled since the step began made its error, whatever it is.
long stops_signalled() { return stop_signals().stops; }

// The Job running in this process, and the thread it runs in. A run holds what the process has one of
// (its log file and job id, its output descriptors while it exports, torch's random state, the signal
// handlers): a second one started meanwhile, in another thread or from the first one's own code, would
// take them from it half-way, and is refused before any work.
struct Running {
    py::object job = py::none();
    py::object thread = py::none();
};

// Never destroyed: its handles must not be released after the interpreter is gone.
Running& running() {
    static Running* state = new Running();
    return *state;
}

// Holds the process for one run, from its first instruction to its last, however it ends. Taken with
// no Python code run between the look and the claim, so that two threads cannot both find it free.
struct RunClaim {
    bool held = false;
    explicit RunClaim(py::object job) {
        Running& now = running();
        if (!now.job.is_none()) return;
        now.job = job;
        try {
            now.thread = tk::call("threading", "current_thread").attr("name");
        } catch (...) {
            now.job = py::none();
            throw;
        }
        held = true;
    }
    ~RunClaim() {
        if (!held) return;
        Running& now = running();
        now.job = py::none();
        now.thread = py::none();
    }
};

py::object refuse_second_run() {
    Running& now = running();
    mod.error(tk::format("A second Job was not run: Job {} is running in this process (thread '{}'); run Jobs one "
                         "after another, or in separate processes",
                         now.job.attr("id"), now.thread));
    return py::none();
}

// An interruption is reported from the first instruction of the run on, in the same one line wherever
// it falls, and ends the process with status 1; so is a SIGTERM.
py::object run(py::object self, py::object dryrun) {
    RunClaim claim(self);
    if (!claim.held) return refuse_second_run();
    Progress progress;
    py::object optimized;
    try {
        take_stop_signals();
        optimized = run_steps(self, dryrun, progress);
    } catch (py::error_already_set& e) {
        bool interrupted = e.matches(PyExc_KeyboardInterrupt);
        if (!interrupted && !(e.matches(PyExc_Exception) && stopped_by_signal())) {
            try {
                progress.restore();
            } catch (...) {
                give_back_signals();
                throw;
            }
            give_back_signals();
            throw;
        }
        hold_stop_signals();
        try {
            // What the stop broke (or the error an export made of it), for the log file.
            if (!interrupted || !py::object(e.value().attr("__cause__")).is_none())
                log_to_file("debug", full_traceback(e));
            progress.restore();
            report_interruption(self, e, progress.child);
            close_run(self, progress, false);
        } catch (...) {
            release_stop_signals();
            throw;
        }
        release_stop_signals();
        tk::call("sys", "exit", 1);
    }
    // A signal caught at the run's last instructions is held as the ones before it; after this one
    // goes to the handler from before the run.
    if (PyErr_CheckSignals() != 0) PyErr_Clear();
    py::object held = stop_signals().held;
    give_back_signals();
    if (!held.is_none()) say_held_stop(self, held, progress.child);
    return optimized;
}

void define_job(py::module_& m) {
    py::object job =
        tk::ClassBuilder(m, "Job")
            .doc("An optimization run: the conductor built from the model, its data and the configuration.")
            .def("__init__(self, framework, data, model, config, ntype='optimize', eval_func=None, "
                 "custom_profiler_functions=None, loss_function_cls=None, loss_function_kwargs=None, "
                 "forward_pass=None)",
                 [](py::object self, py::object framework, py::object data, py::object model, py::object config,
                    py::object ntype, py::object eval_func, py::object custom_profiler_functions,
                    py::object loss_function_cls, py::object loss_function_kwargs, py::object forward_pass) {
                     mod.attr("check_framework")(framework, "Job()");
                     // A running Job keeps its home and log file to its end.
                     if (running().job.is_none()) follow_home();
                     self.attr("id") = mod.attr("logdesk").attr("JOB_ID");
                     self.attr("ntype") = ntype;
                     if (!tk::equal(self.attr("ntype"), "optimize"))
                         tk::raise(mod.attr("NotSupportedError"),
                                   tk::percent("Unsupported job type: %s", py::make_tuple(ntype)));
                     self.attr("conductor") =
                         mod.attr("Conductor")(framework, data, model, config, eval_func, custom_profiler_functions,
                                               loss_function_cls, loss_function_kwargs, forward_pass);
                     // The job handles the signals that stop its runs: its conductor asks it whether one
                     // came while a step took errors for failures of its own.
                     self.attr("conductor").attr("stops_signalled") = mod.attr("stops_signalled");
                     // And it tells the job when the run's result is decided, its files written: a stop
                     // after that no longer undoes the run.
                     self.attr("conductor").attr("result_decided") = mod.attr("result_decided");
                 },
                 R"(A job that optimizes `model` (a native model of `framework`) on `data` under `config`.

Parameters
----------
framework : the adaptor object (tarvelo_torch.TorchFramework() for torch models)
data : the training and validation data
model : the native model
config : the configuration (a dict or a path)
ntype : the job type; only 'optimize'
eval_func, custom_profiler_functions, loss_function_cls, loss_function_kwargs, forward_pass :
    the caller's own evaluation, profiling, loss and forward pass, handed to the conductor)")
            .def("run(self, dryrun=False)", &run,
                 R"(Runs the optimization and returns the best native model, or None when the run failed
(the failure is logged). A run interrupted (Ctrl-C, or SIGTERM) logs where it stopped and exits with status 1, and
so does a process of a torchrun run that could not join the others.)")
            .def_static("load_from_pickle(framework, path, native_model)",
                        // An explicit py::object: an attribute accessor returned as is would outlive the
                        // temporary it reads from.
                        [](py::object framework, py::object path, py::object native_model) -> py::object {
                            mod.attr("check_framework")(framework, "load_from_pickle()");
                            return mod.attr("Conductor")
                                .attr("load_from_pickle")(framework, path, native_model)
                                .attr("native_model");
                        },
                        R"(The native model restored from an exported pickle at `path` onto `native_model`.

It comes back in the mode `Job.run` returned it in (the mode the run's reference was handed over in), whatever the mode of `native_model`; a file written before the mode was recorded, in the mode of `native_model`. Call `.eval()` before inference when the run's reference was in training mode.)")
            .finish();
    tk::ClassBuilder(m, "Tarvelo", {job}).doc("Alias job class for end user").finish();
}

}  // namespace

PYBIND11_MODULE(job, m) {
    m.doc() = "The job a caller builds and runs.";
    m.attr("logdesk") = tk::import("tarvelo.logdesk");
    tk::init_logger(m);
    define_job(m);
    tk::def_function(m, "stops_signalled()", &stops_signalled,
                     "How many signals (SIGINT, SIGTERM) stopped a run of a Job so far in this process.");
    tk::def_function(m, "result_decided()", &result_decided,
                     "Says that the running Job's result is decided and its files written: a stop (SIGINT, "
                     "SIGTERM) from now on waits until Job.run has returned it, and is said then.");
    tk::def_function(m, "say_refusal(error, framework)", &say_refusal,
                     R"(Says the refusal `error` (a TUserError) in one line, as a Job says one made before any work:
on the console of the master, of a single process and of a process with a console of its own, and
in the log file of every process (with its cause's traceback). For a script that calls the engine's
pieces itself (a plan, `framework.initialize`) and catches the refusal. A process of a torchrun run that
could not join the others then exits with status 1, as its Job would.)");
}
