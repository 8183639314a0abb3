// Logging front of the companion libraries: stdlib loggers with an extra "userinfo" level,
// one console handler and one file handler on the root logger, and the cloud-log hand-off.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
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

// A stream handler that writes to whatever sys.stdout is at the time of the record, so that
// replacing sys.stdout (tests, notebooks) is honoured.
void define_stdout_handler(py::module_& m) {
    tk::ClassBuilder(m, "_StdoutHandler", {logging().attr("StreamHandler")})
        .doc("Stream handler bound to the current sys.stdout.")
        .def_property(
            "stream", [](py::object) { return tk::lookup("sys", "stdout"); },
            [](py::object, py::object) {})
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
    console.attr("setLevel")(py::bool_(flag) ? lg.attr("DEBUG") : lg.attr("INFO"));
    console.attr("setFormatter")(lg.attr("Formatter")(CONSOLE_FORMAT));
    console.attr(HANDLER_MARK) = true;
    logger.attr("addHandler")(console);

    if (!log_path.is_none()) {
        py::object file = lg.attr("FileHandler")(log_path, py::arg("delay") = true);
        file.attr("setLevel")(lg.attr("DEBUG"));
        file.attr("setFormatter")(get_log_formatter());
        file.attr(HANDLER_MARK) = true;
        if (!own.is_none()) file.attr("addFilter")(tk::lookup("brenholt.brenholt_logging", "OwnRecordsFilter")(own));
        logger.attr("addHandler")(file);
    }
}

// There is no cloud log service by default. An endpoint "host:port" in BRENHOLT_CLOUD_LOG_ENDPOINT
// is checked for reachability; no log content is ever sent.
py::object enable_cloud_log(py::object job_id, py::object namespace_, py::object task_id) {
    py::module_ self = py::module_::import("brenholt.brenholt_logging");
    py::object error = self.attr("CloudLoggerConnectionError");
    py::object endpoint = tk::lookup("os", "environ").attr("get")("BRENHOLT_CLOUD_LOG_ENDPOINT");
    if (endpoint.is_none() || py::str(endpoint).cast<std::string>().empty()) {
        tk::raise(error, "no cloud log endpoint configured");
    }
    std::string ep = endpoint.cast<std::string>();
    auto colon = ep.rfind(':');
    if (colon == std::string::npos) tk::raise(error, "bad cloud log endpoint " + tk::repr(endpoint));
    std::string host = ep.substr(0, colon);
    std::string digits = ep.substr(colon + 1);
    // The whole port must be a number in range: "8o80" or "70000" never reach another port.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(digits) > 65535)
        tk::raise(error, "bad cloud log endpoint " + tk::repr(endpoint));
    int port = std::stoi(digits);
    // "[::1]:port" names an IPv6 host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    try {
        py::object sock =
            tk::stdlib("socket", "create_connection")(py::make_tuple(host, port), py::arg("timeout") = 1.0);
        sock.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        tk::raise(error, "cannot reach cloud log endpoint " + ep + ": " + tk::str(e.value()));
    }
    self.attr("CLOUD_LOG_SESSIONS").attr("append")(
        py::dict(py::arg("job_id") = job_id, py::arg("namespace") = namespace_, py::arg("task_id") = task_id));
    return py::bool_(true);
}

}  // namespace

PYBIND11_MODULE(brenholt_logging, m) {
    m.doc() = "Logging set-up: stdlib loggers with a 'userinfo' level, console and file handlers.";
    install_userinfo_level();
    define_stdout_handler(m);
    m.attr("USERINFO") = USERINFO;
    m.attr("CLOUD_LOG_SESSIONS") = py::list();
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
                     "Register this job with the cloud log service named by BRENHOLT_CLOUD_LOG_ENDPOINT.");
    tk::def_function(m, "get_log_formatter()", &get_log_formatter, "The formatter of the log file.");
    py::list all;
    for (const char* name : {"getLogger", "configure_logger", "enable_cloud_log", "CloudLoggerConnectionError",
                             "get_log_formatter"})
        all.append(name);
    m.attr("__all__") = all;
}
