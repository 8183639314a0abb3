// Logging front of the companion libraries: stdlib loggers with an extra "userinfo" level,
// one console handler and one file handler on the root logger, and the cloud-log hand-off.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.tools", {"file_size_limit_advice"}},
};

namespace {

constexpr int USERINFO = 25;  // between INFO and WARNING
const char* CONSOLE_FORMAT = "%(message)s";  // a prefix would break the framed console report
const char* FILE_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s";
const char* HANDLER_MARK = "_brenholt_handler";

py::object logging() { return tk::import("logging"); }

void install_userinfo_level() {
    py::object lg = logging();
    lg.attr("addLevelName")(USERINFO, "USERINFO");
    lg.attr("USERINFO") = USERINFO;
    // Through Logger.log (LoggerAdapter.log for an adapter), whose frame the logging module
    // skips: the record then names the caller of userinfo, as info() would (a C++ function has no
    // frame of its own).
    auto userinfo = [](py::object self, py::object msg, py::args args, py::kwargs kwargs) {
        self.attr("log")(USERINFO, msg, *args, **kwargs);
    };
    lg.attr("Logger").attr("userinfo") = tk::function("userinfo(self, msg, *args, **kwargs)", userinfo);
    lg.attr("LoggerAdapter").attr("userinfo") = tk::function("userinfo(self, msg, *args, **kwargs)", userinfo);
}

// The text as `stream` can write it: what its encoding cannot hold (a name under the C locale's ASCII)
// escaped, rather than a logging error in place of the line.
py::object writable(py::object text, py::object stream) {
    py::object encoding = py::getattr(stream, "encoding", py::none());
    if (!PyUnicode_Check(encoding.ptr()) || !PyUnicode_Check(text.ptr())) return text;
    py::object errors = py::getattr(stream, "errors", py::none());
    try {
        text.attr("encode")(encoding, PyUnicode_Check(errors.ptr()) ? errors : py::str("strict"));
        return text;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) return text;  // an encoding or handler Python does not know
        return text.attr("encode")(encoding, "backslashreplace").attr("decode")(encoding);
    }
}

// A stream handler that writes to whatever sys.stdout is at the time of the record, so that
// replacing sys.stdout (tests, notebooks) is honoured. Records logged with `extra={"file_only": True}`
// (full tracebacks) go to the log file alone.
void define_stdout_handler(py::module_& m) {
    tk::ClassBuilder(m, "_StdoutHandler", {logging().attr("StreamHandler")})
        .doc("Stream handler bound to the current sys.stdout; it leaves out records marked `file_only`.")
        .def("filter(self, record)",
             [](py::object self, py::object record) -> py::object {
                 if (tk::truth(py::getattr(record, "file_only", py::bool_(false)))) return py::bool_(false);
                 return logging().attr("Handler").attr("filter")(self, record);
             })
        .def("format(self, record)",
             [](py::object self, py::object record) {
                 return writable(logging().attr("Handler").attr("format")(self, record), self.attr("stream"));
             })
        .def_property(
            "stream", [](py::object) { return tk::lookup("sys", "stdout"); },
            [](py::object, py::object) {})
        .finish();
}

// A log file that cannot be written (a full disk, a removed directory) stops at its first failed
// write: one warning naming the file reaches the console, the handler writes nothing more (no
// traceback per record), and `failure` says why, so the run's closing line can call the log
// incomplete; `remedy` is what lifts it where the file-size limit refused the write (freeing space
// does not), named by both lines. Other errors (a record that cannot be formatted) are reported as usual.
void stop_writing(py::object self, py::object error) {
    self.attr("failure") = py::str(error);
    py::object remedy = tk::call("tarvelo.core.tools", "file_size_limit_advice", error);
    self.attr("remedy") = remedy;
    py::object stream = self.attr("stream");
    self.attr("stream") = py::none();
    if (!stream.is_none()) {
        try {
            stream.attr("close")();
        } catch (py::error_already_set&) {
            // Closing flushes what the disk already refused.
        }
    }
    tk::call("logging", "getLogger", "brenholt.brenholt_logging")
        .attr("warning")(tk::format("Log file {} cannot be written ({}): {}it stops here and is incomplete; the "
                                    "run goes on, logging to the console only",
                                    self.attr("baseFilename"), error,
                                    remedy.is_none() ? "" : tk::str(remedy) + "; "));
}

void define_file_handler(py::module_& m) {
    tk::ClassBuilder(m, "_FileHandler", {logging().attr("FileHandler")})
        .doc("File handler that stops at its first failed write, warning once and keeping the reason in "
             "`failure` (None while the file is written), and in `remedy` what lifts it where the file-size "
             "limit refused the write (else None).")
        .attr("failure", py::none())
        .attr("remedy", py::none())
        .def("emit(self, record)",
             [](py::object self, py::object record) {
                 if (!self.attr("failure").is_none()) return;
                 try {
                     tk::super(self).attr("emit")(record);
                 } catch (py::error_already_set& e) {
                     // Opening the (delayed) file is outside the base's own error handling.
                     if (!e.matches(PyExc_OSError)) throw;
                     stop_writing(self, e.value());
                 }
             },
             "Writes the record, unless the file has failed.")
        .def("handleError(self, record)",
             [](py::object self, py::object record) {
                 py::object error = tk::call("sys", "exc_info")[py::int_(1)];
                 if (py::isinstance(error, py::handle(PyExc_OSError)) && self.attr("failure").is_none())
                     stop_writing(self, error);
                 else
                     tk::super(self).attr("handleError")(record);
             },
             "A failed write stops the file with one warning; other errors as the base reports them.")
        .finish();
}

// Keeps other libraries' chatter out of a log file: records below INFO pass only from the loggers
// named in `own` (and their children), or from a logger whose level the caller set (on it or on
// an ancestor below the root), which is how a caller asks for a library's details.
bool keeps(py::object own, py::object record) {
    py::object lg = logging();
    int level = record.attr("levelno").cast<int>();
    if (level >= lg.attr("INFO").cast<int>()) return true;
    std::string name = tk::str(record.attr("name"));
    for (py::handle prefix : own) {
        std::string p = tk::str(prefix);
        if (name == p || name.rfind(p + ".", 0) == 0) return true;
    }
    py::object root = lg.attr("root");
    py::object logger = lg.attr("getLogger")(name);
    while (!logger.is_none() && !logger.is(root)) {
        int set = logger.attr("level").cast<int>();
        if (set != 0) return level >= set;
        logger = logger.attr("parent");
    }
    return false;
}

void define_own_records_filter(py::module_& m) {
    tk::ClassBuilder(m, "OwnRecordsFilter")
        .doc("Log filter: every record of the loggers named in `own`; from other loggers, INFO and above, "
             "or what their own level (set by the caller) lets through.")
        .def_fields("own")
        .def("filter(self, record)",
             [](py::object self, py::object record) { return keeps(self.attr("own"), record); })
        .finish();
}

py::object get_log_formatter() { return logging().attr("Formatter")(FILE_FORMAT); }

py::object getLogger(py::object name) { return logging().attr("getLogger")(name); }

void configure_logger(py::object logger, py::object flag, py::object log_path, py::object own) {
    py::object lg = logging();
    // Calling again replaces the handlers this library installed instead of duplicating them.
    // Iterate over a copy: removing a handler changes the logger's own list.
    for (py::handle h : tk::copy_list(logger.attr("handlers"))) {
        if (py::hasattr(h, HANDLER_MARK)) {
            logger.attr("removeHandler")(h);
            h.attr("close")();
        }
    }
    logger.attr("setLevel")(lg.attr("DEBUG"));

    py::object console = tk::lookup("brenholt.brenholt_logging", "_StdoutHandler")();
    console.attr("setLevel")(tk::truth(flag) ? lg.attr("DEBUG") : lg.attr("INFO"));
    console.attr("setFormatter")(lg.attr("Formatter")(CONSOLE_FORMAT));
    console.attr(HANDLER_MARK) = true;
    logger.attr("addHandler")(console);

    if (!log_path.is_none()) {
        // UTF-8 whatever the locale (the C locale's ASCII would refuse a record naming "héme"); what no
        // encoding holds (a path's undecodable bytes, as Python escapes them) is written as escapes.
        py::object file = tk::lookup("brenholt.brenholt_logging", "_FileHandler")(
            log_path, py::arg("encoding") = "utf-8", py::arg("delay") = true, py::arg("errors") = "backslashreplace");
        file.attr("setLevel")(lg.attr("DEBUG"));
        file.attr("setFormatter")(get_log_formatter());
        file.attr(HANDLER_MARK) = true;
        if (!own.is_none()) file.attr("addFilter")(tk::lookup("brenholt.brenholt_logging", "OwnRecordsFilter")(own));
        logger.attr("addHandler")(file);
    }
}

// No cloud log service exists for this library to talk to: the hand-off always reports the service as
// unreachable, which callers treat as "carry on without it". Nothing touches the network.
py::object enable_cloud_log(py::object, py::object, py::object) {
    tk::raise(tk::Module("brenholt.brenholt_logging").attr("CloudLoggerConnectionError"), "no cloud log service is available");
}

}  // namespace

PYBIND11_MODULE(brenholt_logging, m) {
    m.doc() = "Logging set-up: stdlib loggers with a 'userinfo' level, console and file handlers.";
    install_userinfo_level();
    define_stdout_handler(m);
    define_file_handler(m);
    m.attr("USERINFO") = USERINFO;
    tk::ClassBuilder(m, "CloudLoggerConnectionError", {py::reinterpret_borrow<py::object>(PyExc_ConnectionError)})
        .doc("The cloud log service cannot be reached.")
        .finish();
    tk::def_function(m, "getLogger(name=None)", &getLogger,
                     "The standard logger of that name; the root logger without a name.");
    define_own_records_filter(m);
    tk::def_function(m, "configure_logger(logger, flag, log_path=None, own=None)", &configure_logger,
                     "Send every logger's records to the console (INFO, or DEBUG when flag) and to log_path; "
                     "with `own` (logger names), the file keeps other loggers' records below INFO out.");
    tk::def_function(m, "enable_cloud_log(*, job_id=None, namespace=None, task_id=None)", &enable_cloud_log,
                     "Hand the job's logs to the cloud log service; there is none, so this always raises "
                     "CloudLoggerConnectionError.");
    tk::def_function(m, "get_log_formatter()", &get_log_formatter, "The formatter of the log file.");
    py::list all;
    for (const char* name : {"getLogger", "configure_logger", "enable_cloud_log", "CloudLoggerConnectionError",
                             "get_log_formatter"})
        all.append(name);
    m.attr("__all__") = all;
}
