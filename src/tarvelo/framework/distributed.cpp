// Process roles in a data-parallel run and the one multi-process manager a process may have.
//
// The engine never talks to the runtime itself. The framework adaptor subclasses HorovodManager
// (bringing the runtime up, broadcasting objects, adapting training loops); the engine only asks for
// the role of its process (master, child, or none outside a multi-process run). Once a manager is
// initialized, the evaluation entry points run on the master alone and every process receives the
// master's result through the manager's broadcast, so that all processes take the same decisions.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"brenholt.profiler.profiler", {"ComputeEvalMetric"}},
    {"tarvelo.core.loop.extension", {"SplitEval"}},
    {"tarvelo.logdesk", {"getLogger"}},
};

namespace {

const char* MODULE = "tarvelo.framework.distributed";
// Class-level state, under the names Python's private-name mangling gives it in HorovodManager.
const char* INSTANCED = "_HorovodManager__instanced";
const char* CURRENT = "_HorovodManager__current_horovod_manager";

py::object mod(const char* name) { return tk::lookup(MODULE, name); }
py::object manager_class() { return mod("HorovodManager"); }
py::object registered_manager() { return manager_class().attr(CURRENT); }
void set_registered(py::object manager) { manager_class().attr(CURRENT) = manager; }

// ---------------------------------------------------------------- roles

py::object current_code() {
    py::object codes = mod("HorovodThreadCode");
    py::object manager = manager_class().attr("current_manager")();
    if (manager.is_none() || !tk::truth(manager.attr("initialized"))) return codes.attr("NONE");
    return tk::truth(manager.attr("is_master_node")) ? codes.attr("MASTER") : codes.attr("CHILD");
}

// ---------------------------------------------------------------- the evaluation wrapper

// What the master broadcasts in place of a result when its evaluation raised: the children are
// waiting in the same collective and must fail too instead of waiting for a result that never comes.
// Only text travels, so the marker pickles whatever the exception held.
void define_failure_marker(py::module_& m) {
    tk::ClassBuilder(m, "_MasterEvaluationFailure")
        .doc("Sent by the master to the other processes when its evaluation raised.")
        .def("__init__",
             [](py::object self, py::object kind, py::object message) {
                 self.attr("kind") = kind;
                 self.attr("message") = message;
             },
             py::arg("kind"), py::arg("message"))
        .def("__repr__",
             [](py::object self) {
                 return tk::format("_MasterEvaluationFailure({!r}, {!r})", self.attr("kind"), self.attr("message"));
             })
        .finish();
}

void share_failure(py::object manager, const py::error_already_set& error) {
    tk::Module log(MODULE);
    py::object kind = py::type::of(error.value()).attr("__qualname__");
    py::object marker = mod("_MasterEvaluationFailure")(kind, py::str(error.value()));
    try {
        manager.attr("broadcast_from_master")(marker, "eval_results");
    } catch (py::error_already_set& e) {
        // The master's own error is the one to report; the children will end on their timeout.
        log.warning(tk::format("The evaluation error could not be sent to the other processes: {}", e.what()));
    }
}

py::object eval_decorator(py::object func, py::args args, py::kwargs kwargs) {
    tk::Module log(MODULE);
    py::object manager = manager_class().attr("current_manager")();
    // Outside a multi-process run there is nobody to share the result with.
    if (manager.is_none()) return func(*args, **kwargs);
    py::object rval = py::none();
    if (tk::truth(manager.attr("is_master_node"))) {
        try {
            rval = func(*args, **kwargs);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            share_failure(manager, e);
            throw;
        }
    }
    log.debug("Broadcasting eval results");
    py::object result = manager.attr("broadcast_from_master")(rval, "eval_results");
    if (PyObject_IsInstance(result.ptr(), mod("_MasterEvaluationFailure").ptr()) == 1)
        tk::raise(tk::RuntimeError(), tk::format("The evaluation failed on the master process: {}: {}",
                                                 result.attr("kind"), result.attr("message")));
    return result;
}

// Binds as a method when stored on a class, so it can stand in for a method or for `__call__`.
py::object hvd_eval_wrap(py::object func) {
    py::cpp_function decorator(
        [func](py::args args, py::kwargs kwargs) { return eval_decorator(func, std::move(args), std::move(kwargs)); },
        py::name("hvd_eval_decorator"));
    return tk::instance_method(decorator);
}

// ---------------------------------------------------------------- replacing class attributes

// One class attribute replaced for the whole process, undone if the initialization fails later.
struct Replacement {
    py::object cls;
    const char* name;
    py::object own;  // the value in the class's own namespace, or null when inherited
    bool done = false;

    Replacement(py::object c, const char* n) : cls(std::move(c)), name(n) {
        py::dict ns = tk::builtin("dict")(cls.attr("__dict__"));
        if (ns.contains(name)) own = ns[name];
    }
    void apply() {
        cls.attr(name) = mod("hvd_eval_wrap")(cls.attr(name));
        done = true;
    }
    void undo() {
        if (!done) return;
        if (own) {
            cls.attr(name) = own;
        } else {
            py::delattr(cls, name);
        }
    }
};

void initialize(py::object self, py::object device) {
    tk::Module log(MODULE);
    self.attr("device") = device;
    if (tk::truth(self.attr("_initialized"))) {
        log.warning(tk::format("Initializing {} again could lead to errors: skipped.", self.attr("RUNTIME")));
        return;
    }
    log.info(tk::format("--> Initializing {} <--", self.attr("RUNTIME")));
    // Refused before the runtime is brought up for a manager that could not be used.
    if (!registered_manager().is_none()) tk::raise(tk::RuntimeError(), "A HorovodManager is already in use!");
    self.attr("_initialize")();
    log.debug("Hacking into SplitEval and EvalMetricEvaluator classes");
    py::object split_eval = tk::lookup("tarvelo.core.loop.extension", "SplitEval");
    py::object metric = tk::lookup("brenholt.profiler.profiler", "ComputeEvalMetric");
    Replacement evaluation(split_eval, "_get_variables");
    Replacement profiler_metric(metric, "__call__");
    // All or nothing: a manager that fails here leaves the process as it found it, so a later
    // initialize can succeed instead of leaving every process believing it runs alone.
    try {
        evaluation.apply();
        profiler_metric.apply();
        set_registered(self);
        if (!tk::truth(self.attr("is_master_node")))
            tk::lookup(MODULE, "root_logger").attr("setLevel")(tk::lookup("logging", "ERROR"));
        self.attr("_initialized") = true;
    } catch (...) {
        profiler_metric.undo();
        evaluation.undo();
        if (registered_manager().is(self)) set_registered(py::none());
        throw;
    }
    if (tk::truth(self.attr("is_master_node")))
        log.info(tk::percent("Initialized %d workers", py::make_tuple(self.attr("_size"))));
}

void define_manager(py::module_& m) {
    tk::ClassBuilder b(m, "HorovodManager", tk::Meta::ABC);
    b.doc("The multi-process manager of a data-parallel run. The framework adaptor subclasses it, keeps one "
          "object of it and initializes it; the engine asks it for the process's role and, through the "
          "evaluation wrapper, for the master's evaluation results.")
        .attr(INSTANCED, py::bool_(false))
        .attr(CURRENT, py::none())
        // The runtime's name in messages; a subclass names the one it runs.
        .attr("RUNTIME", py::str("the data-parallel runtime"))
        .def_static("__new__",
                    [](py::object cls, py::args, py::kwargs) {
                        if (tk::truth(cls.attr(INSTANCED)))
                            tk::raise(tk::TypeError(), "Instantiating HorovodManager twice unallowed");
                        py::object obj = tk::builtin("object").attr("__new__")(cls);
                        // Marked only once the object exists: a failed attempt (an abstract class)
                        // must not block the class for the rest of the process.
                        cls.attr(INSTANCED) = true;
                        return obj;
                    })
        .def("__init__",
             [](py::object self) {
                 self.attr("_initialized") = false;
                 self.attr("_ranks") = py::none();
                 self.attr("_size") = py::none();
                 self.attr("device") = py::none();
             })
        .def_property("initialized", [](py::object self) { return self.attr("_initialized"); })
        .def_property("is_master_node",
                      [](py::object self) { return py::object(self.attr("_ranks")).equal(py::make_tuple(0, 0)); })
        .def("initialize", &initialize, py::arg("device"))
        .def_abstract("_initialize", [](py::object) {})
        .def_abstract("broadcast_from_master", [](py::object, py::object, py::object) {}, py::arg("obj"),
                      py::arg("name"))
        .def_abstract("mutate_training_loop", [](py::object, py::object, py::object) {}, py::arg("loop"),
                      py::arg("scheduler_factory") = py::none())
        .def_static("in_debug_mode", []() { return false; })
        .def_static("using_horovod",
                    []() {
                        py::object manager = manager_class().attr("current_manager")();
                        return !manager.is_none() && tk::truth(manager.attr("initialized"));
                    })
        .def_static("current_manager", []() { return registered_manager(); })
        .finish();
}

}  // namespace

PYBIND11_MODULE(distributed, m) {
    m.doc() = "Process roles of a data-parallel run and the multi-process manager.";
    tk::init_logger(m);
    m.attr("root_logger") = tk::call("tarvelo.logdesk", "getLogger");
    tk::make_enum(m, "HorovodThreadCode",
                  {{"NONE", py::str("none")}, {"MASTER", py::str("master")}, {"CHILD", py::str("child")}});
    define_failure_marker(m);
    define_manager(m);
    tk::def_function(m, "get_horovod_thread_code", &current_code,
                     "The role of this process, worked out afresh at every call.");
    tk::def_function(m, "on_horovod_thread_code",
                     [](py::object code) { return current_code().is(mod("HorovodThreadCode")(code)); },
                     py::arg("code"),
                     "True when this process's role is HorovodThreadCode(code) (a member or a member's value).");
    tk::def_function(m, "hvd_eval_wrap", &hvd_eval_wrap, py::arg("func"),
                     "An evaluation that only the master computes; every process returns the master's result.");
}
