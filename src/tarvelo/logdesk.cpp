// Process-wide set-up (job identifier, engine home, log file, root logger), the engine version
// and the framed console report.
#include <cmath>

#include "toolkit/numbers.hpp"
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"brenholt.brenholt_logging", {"configure_logger", "getLogger"}},
    {"brenholt.profiler.formatter", {"setLogger"}},
};

namespace {

const char* MODULE = "tarvelo.logdesk";

// The loggers whose every record the log file keeps: the engine's modules, the adaptor's and the root
// logger the profiler library is handed. Set up at import and again when the home moves.
py::tuple own_loggers() { return py::make_tuple("tarvelo", "tarvelo_torch", "brenholt", "root"); }

py::object get_version(py::object pkg_name) {
    // Loaded at call time: only the console header needs it. A distribution that is not installed
    // raises importlib.metadata.PackageNotFoundError naming it.
    return tk::lookup("importlib.metadata", "version")(pkg_name);
}

// ---------------------------------------------------------------- console report formatter

py::object line_length(py::handle self) { return self.attr("line_length"); }

// Column width for a row with `fixed` characters of frame; a very short line length gives
// columns of minimum width instead of an invalid format width.
py::object column_width(py::handle self, int fixed) {
    py::object c = (line_length(self) - py::int_(fixed)).attr("__floordiv__")(2);
    return tk::builtin("max")(0, c);
}

py::str get_line(py::object self) {
    py::object dashes = py::str("-").attr("__mul__")(line_length(self));
    return py::str("+" + dashes.cast<std::string>() + "+");
}

py::str make_header(py::object self, py::object date_spacing) {
    // The spacing never had an effect; callers that still pass it are told so rather than refused.
    if (!date_spacing.is_none())
        tk::call("warnings", "warn", "make_header(date_spacing) has no effect and will be removed",
                 tk::builtin("DeprecationWarning"), py::arg("stacklevel") = 2);
    py::object version = tk::lookup(MODULE, "get_version")("tarvelo-engine");
    py::object now = tk::lookup("datetime", "datetime").attr("now")();
    std::string date = now.attr("strftime")("%d/%m/%Y %H:%M:%S").cast<std::string>();
    py::object c = column_width(self, 3);
    std::string title = tk::percent("Tarvelo %s", py::make_tuple(version));
    py::str tpl("| {:<{col0_length}}  {:>{col1_length}} |");
    std::string row = tpl.format(title, date, py::arg("col0_length") = c, py::arg("col1_length") = c);
    // The second frame holds the run's identity: the job and the file its log goes to.
    py::object desk = py::module_::import(MODULE);
    std::string job = "Job " + tk::str(desk.attr("JOB_ID"));
    py::object log_path = desk.attr("LOCAL_FILE_PATH");
    std::string log_text =
        log_path.is_none() ? "No log file" : "Log " + tk::str(tk::stdlib("os.path", "basename")(log_path));
    std::string identity = tpl.format(job, log_text, py::arg("col0_length") = c, py::arg("col1_length") = c);
    std::string line = self.attr("get_line")().cast<std::string>();
    return py::str("\n" + line + "\n" + row + "\n" + line + "\n" + identity + "\n" + line + "\n");
}

py::str get_program_args() {
    py::object argv = tk::lookup("sys", "argv");
    py::object rest = argv[py::slice(1, PY_SSIZE_T_MAX, 1)];
    // Joined as Python text: an argument the locale cannot encode (a path) holds escaped bytes.
    return py::str("Args: ") + py::str(", ").attr("join")(rest);
}

py::object dataset_size_as_int(py::handle size) {
    if (PyLong_Check(size.ptr()) || PyFloat_Check(size.ptr()) || py::hasattr(size, "__int__") ||
        py::hasattr(size, "__index__"))
        return tk::builtin("int")(size);
    tk::raise(tk::TypeError(), "an integer is required");
}

py::list make_data_splits_strings(py::object data_splits) {
    py::list lines;
    for (py::handle item : data_splits.attr("items")()) {
        // `for key, split in data_splits.items()`: any pair-shaped item, not only a tuple.
        std::vector<py::object> kv = tk::unpack(item, 2);
        std::string label = tk::str(kv[0].attr("capitalize")());
        py::object size = dataset_size_as_int(kv[1].attr("dataset_size"));
        lines.append(py::str(label + " dataset size: " + tk::str(size) + " instances"));
    }
    lines.attr("sort")();
    return lines;
}

py::str format_time_float_seconds(py::object time) {
    py::object timedelta = tk::lookup("datetime", "timedelta");
    // An estimate for a huge epoch count can pass what a timedelta holds.
    py::object longest = timedelta.attr("max");
    if (!tk::less_equal(time, longest.attr("total_seconds")()))
        return py::str(tk::format("over {} days (d, hh:mm:ss)", longest.attr("days")));
    // Python's round: halves go to the even neighbour; an int passes unchanged.
    py::object seconds = PyLong_Check(time.ptr()) ? time : tk::round(time);
    py::object delta = timedelta(py::arg("seconds") = seconds);
    return py::str(tk::str(delta) + " (d, hh:mm:ss)");
}

std::string target_text(py::handle target) {
    if (!PyFloat_Check(target.ptr())) return tk::str(target);
    double magnitude = std::abs(target.cast<double>());
    return tk::percent(magnitude > 1.0 ? "%.2f" : "%.3g", py::make_tuple(target));
}

py::str make_design_space_table(py::object self, py::object steps, py::object time, py::object target,
                                py::object eval_key, py::object most_steps, py::object most_time) {
    std::string target_value = target_text(target) + " " + tk::str(eval_key);
    py::object time_value = PyFloat_Check(time.ptr()) ? self.attr("format_time_float_seconds")(time) : time;
    // An estimate in whole seconds shows a short search as taking no time at all.
    if (PyFloat_Check(time.ptr()) && time.cast<double>() > 0 && time.cast<double>() < 0.5)
        time_value = py::str(tk::str(time_value) + ", under a second");
    // A search whose probes decide its length: the most steps it can take, and their time.
    std::string steps_value = tk::str(steps);
    if (!most_steps.is_none() && tk::greater(most_steps, steps)) steps_value += ", up to " + tk::str(most_steps);
    if (!most_time.is_none()) {
        std::string most_text = tk::str(most_time);
        if (PyFloat_Check(most_time.ptr())) {
            // Rounded up: a bound shown below the one computed is passed by a search that keeps within it.
            py::object shown = most_time;
            if (std::isfinite(most_time.cast<double>())) {
                py::object up = tk::call("math", "ceil", most_time);
                // Past the whole seconds a duration holds, the formatter says it is more than that.
                py::object longest = tk::lookup("datetime", "timedelta").attr("max");
                py::object whole = py::object(longest.attr("days")) * py::int_(86400) + py::object(longest.attr("seconds"));
                shown = tk::less_equal(up, whole) ? up : py::object(py::float_(INFINITY));
            }
            most_text = tk::str(self.attr("format_time_float_seconds")(shown));
        }
        time_value = py::str(tk::str(time_value) + ", up to " + most_text.substr(0, most_text.find(" (d, hh:mm:ss)")));
    }
    py::object c = column_width(self, 4);
    py::str tpl("|{:>{col0_length}} | {:>{col1_length}} |");
    auto row = [&](const char* label, const std::string& value) {
        return tpl.format(label, value, py::arg("col0_length") = c, py::arg("col1_length") = c).cast<std::string>();
    };
    std::string line = self.attr("get_line")().cast<std::string>();
    return py::str("\n" + line + "\n" + row("Target", target_value) + "\n" + line + "\n" +
                   row("Estimated steps", steps_value) + "\n" + line + "\n" +
                   row("Estimated exploration time", tk::str(time_value)) + "\n" + line);
}

void define_console_out_formatter(py::module_& m) {
    tk::ClassBuilder(m, "ConsoleOutFormatter")
        .def_fields("line_length")
        .def("make_header(self, date_spacing=None)", &make_header,
             "The framed run header: engine version and the current local date and time.")
        .def("get_line(self)", &get_line)
        .def_static("get_program_args()", &get_program_args)
        .def_static("make_data_splits_strings(data_splits, /)", &make_data_splits_strings)
        .def_static("format_time_float_seconds(time, /)", &format_time_float_seconds)
        .def("make_design_space_table(self, steps, time, target, eval_key, most_steps=None, most_time=None)",
             &make_design_space_table,
             "The design-space table: the target, the steps and time of the search's usual run and, when its "
             "probes may make it longer, the most steps it can take (`most_steps`) and their time (`most_time`).")
        .finish();
}

// ---------------------------------------------------------------- load-time set-up

std::string make_job_id() {
    return tk::stdlib("os", "urandom")(4).attr("hex")().attr("upper")().cast<std::string>();
}

// The paths of the home stay Python text, as the file system gives them: under a locale that cannot
// encode a name (LC_ALL=C without Python's UTF-8 mode), its bytes come as escapes that only Python's
// file functions turn back into them, and that no C++ string holds.
py::object joined(py::handle path, const char* tail) { return py::reinterpret_borrow<py::object>(path) + py::str(tail); }

py::object resolve_home() {
    // The user's home is looked up in every case, as a failure there must surface. An empty
    // TARVELO_HOME means the default home: it would otherwise put the engine home at the root.
    py::object fallback = joined(tk::stdlib("os.path", "expanduser")("~"), "/.tarvelo");
    py::object env = tk::lookup("os", "environ");
    if (!tk::contains(env, py::str("TARVELO_HOME"))) return fallback;
    py::object value = env["TARVELO_HOME"];
    return py::len(value) == 0 ? fallback : value;
}

// What makes a path unusable in this process: the file system encoding here (the locale's, outside
// Python's UTF-8 mode) cannot write one of its characters, or its name holds bytes that encoding does not
// read as text (Python escapes them, and no text of the engine's C++ can hold them); None when usable.
py::object unnameable(py::object path) {
    py::object text = tk::stdlib("os", "fspath")(path);
    if (!PyUnicode_Check(text.ptr())) return py::none();
    py::object encoding = tk::call("sys", "getfilesystemencoding");
    const char* advice = "run Python in UTF-8 mode (PYTHONUTF8=1) or under a UTF-8 locale";
    try {
        tk::stdlib("os", "fsencode")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        py::object error = e.value();
        py::object bad = text[tk::builtin("slice")(error.attr("start"), error.attr("end"))];
        return py::str("the file system encoding here ({}) cannot write {} in its name; {}")
            .attr("format")(encoding, tk::builtin("ascii")(bad), advice);
    }
    try {
        text.attr("encode")("utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        return py::str("its name holds bytes that are not {} text; {}").attr("format")(encoding, advice);
    }
    return py::none();
}

// A path for a message: as ASCII where this process cannot name it, as the console's encoding is likely
// the one that cannot write it.
py::object shown_path(py::handle path) {
    py::object given = py::reinterpret_borrow<py::object>(path);
    return unnameable(given).is_none() ? given : tk::builtin("ascii")(given);
}

// Makes the log directory; returns why it cannot hold the run's log file, empty when it can.
std::string prepare_logs_home(py::handle logs_home) {
    py::object unusable = unnameable(py::reinterpret_borrow<py::object>(logs_home));
    if (!unusable.is_none()) return tk::str(unusable);
    try {
        tk::stdlib("os", "makedirs")(logs_home, 0777, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return tk::str(e.value());
    }
    py::object os = tk::import("os");
    if (!tk::truth(os.attr("access")(logs_home, os.attr("W_OK")))) return "the directory is not writable";
    return "";
}

// An engine home that cannot be written is no reason to refuse the import: the run goes on without a
// log file (and, in tcache, without a cache), and the user is told how to choose another home.
void report_unwritable_home(py::handle home, py::handle logs_home, const std::string& why) {
    bool unnamed = !unnameable(py::reinterpret_borrow<py::object>(logs_home)).is_none();
    py::object text = py::str(
        "tarvelo: cannot {} the log directory {} ({}). Running without a log file or cache; set "
        "TARVELO_HOME to a {} to choose another engine home (now {}).")
        .attr("format")(unnamed ? "use" : "write", shown_path(logs_home), why,
                        unnamed ? "path this process can name" : "writable directory", shown_path(home));
    tk::builtin("print")(text, py::arg("file") = tk::lookup("sys", "stderr"));
}

py::object log_path_of(py::handle logs_home, const std::string& job_id) {
    std::string today = tk::lookup("datetime", "datetime").attr("now")().attr("strftime")("%Y-%m-%d").cast<std::string>();
    return joined(logs_home, ("/" + job_id + "-" + today + ".elog").c_str());
}

// Each run of a job is its own run: a new identifier and a log file of its own. The first run of
// the process keeps the identifier made at load, so what was logged before it (building the job)
// stays in its file.
py::object start_run() {
    py::module_ m = py::module_::import(MODULE);
    if (tk::truth(m.attr("_run_started"))) {
        std::string job_id = make_job_id();
        // A home without a log file stays without one.
        py::object path =
            m.attr("LOCAL_FILE_PATH").is_none() ? py::object(py::none()) : log_path_of(m.attr("LOGS_HOME"), job_id);
        for (py::handle h : tk::copy_list(m.attr("_root_logger").attr("handlers"))) {
            if (!py::hasattr(h, "_brenholt_handler") || !py::isinstance(h, tk::lookup("logging", "FileHandler")))
                continue;
            // A delayed file handler opens its (new) file at the next record.
            h.attr("acquire")();
            try {
                h.attr("close")();
                h.attr("baseFilename") = tk::stdlib("os.path", "abspath")(path);
                // A new file gets its own chance.
                if (py::hasattr(h, "failure")) h.attr("failure") = py::none();
            } catch (...) {
                h.attr("release")();
                throw;
            }
            h.attr("release")();
        }
        m.attr("JOB_ID") = job_id;
        m.attr("LOCAL_FILE_PATH") = path;
    }
    m.attr("_run_started") = true;
    return m.attr("JOB_ID");
}

// The engine home is the one TARVELO_HOME names when a job starts: a script may set it after the
// import. A changed home gets the log directory and the current job's log file; returns whether the
// home changed.
py::object follow_home() {
    py::module_ m = py::module_::import(MODULE);
    py::object home = resolve_home();
    if (tk::equal(home, m.attr("TARVELO_HOME"))) return py::bool_(false);
    py::object logs_home = joined(home, "/logs");
    m.attr("TARVELO_HOME") = home;
    m.attr("LOGS_HOME") = logs_home;
    std::string unwritable = prepare_logs_home(logs_home);
    py::object log_path = py::none();
    if (unwritable.empty())
        log_path = log_path_of(logs_home, m.attr("JOB_ID").cast<std::string>());
    else
        report_unwritable_home(home, logs_home, unwritable);
    m.attr("LOCAL_FILE_PATH") = log_path;
    // The engine's handlers are replaced (a caller's own stay): a home without a log file gets one.
    m.attr("configure_logger")(m.attr("_root_logger"), false, py::arg("log_path") = log_path,
                               py::arg("own") = own_loggers());
    return py::bool_(true);
}

// Why the run's log file stopped being written and what lifts that where the handler knows (the
// file-size limit), as (failure, remedy or None); None while it is complete.
py::object log_file_failure() {
    py::module_ m = py::module_::import(MODULE);
    for (py::handle h : tk::copy_list(m.attr("_root_logger").attr("handlers")))
        if (py::hasattr(h, "_brenholt_handler") && py::hasattr(h, "failure") && !h.attr("failure").is_none())
            return py::make_tuple(h.attr("failure"), py::getattr(h, "remedy", py::none()));
    return py::none();
}

}  // namespace

PYBIND11_MODULE(logdesk, m) {
    m.doc() = "Engine home, run log file, job identifier, version and console report.";
    py::object library = py::module_::import("brenholt.brenholt_logging");
    for (py::handle name : library.attr("__all__")) m.attr(name) = library.attr(name);

    std::string job_id = make_job_id();
    py::object home = resolve_home();
    py::object logs_home = joined(home, "/logs");
    m.attr("JOB_ID") = job_id;
    m.attr("TARVELO_HOME") = home;
    m.attr("LOGS_HOME") = logs_home;
    std::string unwritable = prepare_logs_home(logs_home);
    // None when there is no log file to write.
    py::object log_path = py::none();
    if (unwritable.empty())
        log_path = log_path_of(logs_home, job_id);
    else
        report_unwritable_home(home, logs_home, unwritable);
    m.attr("LOCAL_FILE_PATH") = log_path;
    m.attr("_run_started") = false;

    py::object root = m.attr("getLogger")();
    m.attr("_root_logger") = root;
    m.attr("configure_logger")(root, false, py::arg("log_path") = log_path, py::arg("own") = own_loggers());
    m.attr("setLogger")(root);

    tk::def_function(m, "get_version(pkg_name)", &get_version, "Installed version of a distribution.");
    tk::def_function(m, "start_run()", &start_run,
                     "Begin a run: a new job identifier and log file (JOB_ID, LOCAL_FILE_PATH) for every run "
                     "after the first; returns the run's identifier.");
    tk::def_function(m, "follow_home()", &follow_home,
                     "Takes the engine home TARVELO_HOME names now (a script may set it after the import): the "
                     "log directory and the current job's log file move there. Returns whether it changed.");
    tk::def_function(m, "unnameable(path)", &unnameable,
                     "Why `path` cannot name a file in this process (the file system encoding here cannot write "
                     "one of its characters, or its name holds bytes that are not text in it), with what to do; "
                     "None when it can.");
    tk::def_function(m, "log_file_failure()", &log_file_failure,
                     "Why the run's log file stopped being written (it is incomplete), as (failure, remedy): the "
                     "remedy is what lifts it where the file-size limit refused the write, else None. None while "
                     "the log file is complete.");
    define_console_out_formatter(m);
    m.attr("console_out_formatter") = m.attr("ConsoleOutFormatter")(84);
}
