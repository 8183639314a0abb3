// Process roles in a data-parallel run and the one multi-process manager a process may have.
//
// The engine never talks to the runtime itself. The framework adaptor subclasses HorovodManager
// (bringing the runtime up, broadcasting objects, adapting training loops, and optionally `all_agree`,
// which the loop asks whether every process can resume a training's checkpoint, `gather_texts`, through
// which the processes compare their settings and data before any work and the master takes each
// process's random states into a training's checkpoint, `environment_settings`, the
// variables of its own that shape a run, which they compare too, `peer_failure`, which says which
// other process died or stopped when the run breaks, and `run_outcome` and `wait_for_master`, through
// which a run ends on the other processes only once the master's has, its files written); the engine only asks
// for the role of its process (master, child, or none outside a multi-process run), the number of
// processes (`run_processes`) and its rank (`process_rank`). Evaluations ask
// `evaluate_on_master`: once a manager is initialized, the master alone evaluates and every process
// receives the master's result through the manager's broadcast, so that all processes take the same
// decisions. The training loop calls it for its evaluations; the profiler's metric is routed through
// it by the runner the manager sets on the profiler library.
#include <vector>

#include "toolkit/std_classes.hpp"
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"brenholt.profiler.profiler", {"set_evaluation_runner"}},
    {"tarvelo.logdesk", {"getLogger"}},
    {"tarvelo.texceptions", {"TUserError"}},
};

namespace {

const char* MODULE = "tarvelo.framework.distributed";
// Class-level state, under the names Python's private-name mangling gives it in HorovodManager.
const char* INSTANCED = "_HorovodManager__instanced";
const char* CURRENT = "_HorovodManager__current_horovod_manager";

const tk::Module mod(MODULE);
py::object manager_class() { return mod.attr("HorovodManager"); }
py::object registered_manager() { return manager_class().attr(CURRENT); }
void set_registered(py::object manager) { manager_class().attr(CURRENT) = manager; }

// ---------------------------------------------------------------- roles

// The registered manager once it is initialized; None before, and in a run of one process.
py::object initialized_manager() {
    py::object manager = manager_class().attr("current_manager")();
    if (manager.is_none() || !tk::truth(manager.attr("initialized"))) return py::none();
    return manager;
}

py::object current_code() {
    py::object codes = mod.attr("HorovodThreadCode");
    py::object manager = initialized_manager();
    if (manager.is_none()) return codes.attr("NONE");
    return tk::truth(manager.attr("is_master_node")) ? codes.attr("MASTER") : codes.attr("CHILD");
}

// How many processes this process's data-parallel run has: 1 without an initialized manager (or one
// that does not say).
py::object run_processes() {
    py::object manager = initialized_manager();
    if (manager.is_none()) return py::int_(1);
    py::object size = py::getattr(manager, "_size", py::none());
    return size.is_none() ? py::int_(1) : size;
}

// This process's rank in its data-parallel run: 0 without an initialized manager (or one that does not say).
py::object process_rank() {
    py::object manager = initialized_manager();
    py::object ranks = manager.is_none() ? py::object(py::none()) : py::getattr(manager, "_ranks", py::none());
    return ranks.is_none() ? py::object(py::int_(0)) : py::object(ranks[py::int_(0)]);
}

// ---------------------------------------------------------------- what the processes hold alike

// The entries of `entries` (label -> plain data: numbers, text, None, lists, dicts) whose values differ
// between the processes of the run, each as (label, [value on each rank]), a value as a one-tuple or,
// where that process has no such entry, an empty tuple. Empty outside a multi-process run, when every
// process holds the same, and for a manager that cannot gather texts (`gather_texts`). A digest travels
// first; the entries themselves only when the digests differ, as JSON: nothing a peer sends is unpickled.
py::object differences_across_processes(py::object entries, py::object name) {
    py::list differing;
    py::object manager = initialized_manager();
    if (manager.is_none() || py::cast<long>(run_processes()) < 2) return differing;
    py::object gather = py::getattr(manager, "gather_texts", py::none());
    if (gather.is_none()) {
        mod.debug(tk::format("{} cannot gather texts: the processes' {} are not compared",
                             py::type::of(manager).attr("__name__"), name));
        return differing;
    }
    py::str text = tk::call("json", "dumps", entries, py::arg("sort_keys") = true);
    py::object digest = tk::call("hashlib", "sha256", text.attr("encode")("utf-8")).attr("hexdigest")();
    py::list digests = tk::copy_list(gather(digest, tk::format("{} digest", name)));
    bool alike = true;
    for (py::handle other : digests) alike = alike && tk::equal(other, digest);
    if (alike) return differing;
    std::vector<py::dict> held;
    for (py::handle other : gather(text, name)) {
        py::object parsed = tk::call("json", "loads", other);
        if (!py::isinstance<py::dict>(parsed))
            tk::raise(tk::RuntimeError(), tk::format("a process of the run sent {!r} as its {}", other, name));
        held.push_back(parsed);
    }
    py::set seen;
    py::list labels;
    for (const py::dict& one : held)
        for (auto item : one) seen.add(item.first);
    labels = tk::builtin("sorted")(seen);
    // Compared as the text each value makes: 1 and 1.0 (or True) are different settings.
    auto as_text = [](py::handle value) { return tk::call("json", "dumps", value, py::arg("sort_keys") = true); };
    for (py::handle label : labels) {
        py::list values;
        py::object first;
        bool same = true;
        for (size_t rank = 0; rank < held.size(); ++rank) {
            bool present = tk::contains(held[rank], label);
            py::tuple value = present ? py::make_tuple(held[rank][label]) : py::tuple();
            py::object key = present ? as_text(held[rank][label]) : py::object(py::none());
            if (rank == 0)
                first = key;
            else
                same = same && tk::equal(first, key);  // a JSON text, or None where absent
            values.append(value);
        }
        if (!same) differing.append(py::make_tuple(label, values));
    }
    return differing;
}

// Which other process of the run died or stopped, in words (the manager's optional `peer_failure()`), or
// None: outside a multi-process run, where no process is known to have, and where the manager cannot say.
py::object peer_failure() {
    py::object manager = initialized_manager();
    if (manager.is_none()) return py::none();
    py::object ask = py::getattr(manager, "peer_failure", py::none());
    if (ask.is_none()) return py::none();
    try {
        py::object said = ask();
        return said.is_none() || !tk::truth(said) ? py::none() : py::object(py::str(said));
    } catch (py::error_already_set& e) {
        // Asked while a run ends: what ended it is the error to report, not this question's.
        if (!e.matches(PyExc_Exception)) throw;
        mod.debug(tk::format("Could not tell which process of the run stopped: {}", e.what()));
        return py::none();
    }
}

// ---------------------------------------------------------------- the end of a run

// How this process's run ends ("finished", "failed" or "stopped"), for the other processes: the manager's
// optional `run_outcome(outcome)`, which says it to them as the run ends. Nothing outside a multi-process
// run; a manager that fails to take it is noted only (what ended the run is the error to report).
py::object run_outcome(py::object outcome) {
    py::object manager = initialized_manager();
    if (manager.is_none()) return py::none();
    py::object tell = py::getattr(manager, "run_outcome", py::none());
    if (tell.is_none()) return py::none();
    try {
        tell(outcome);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        mod.debug(tk::format("Could not say how this process's run ended: {}", e.what()));
    }
    return py::none();
}

// At the end of the run of a process other than the master: waits until the master's run has ended,
// its files and manifest written (the manager's optional `wait_for_master()`, which raises when the
// master's run ended otherwise). Returns at once on the master, outside a multi-process run and for a
// manager that cannot wait.
py::object wait_for_master() {
    py::object manager = initialized_manager();
    if (manager.is_none() || tk::truth(manager.attr("is_master_node")) || py::cast<long>(run_processes()) < 2)
        return py::none();
    py::object wait = py::getattr(manager, "wait_for_master", py::none());
    if (!wait.is_none()) wait();
    return py::none();
}

// ---------------------------------------------------------------- the evaluation wrapper

// What the master broadcasts in place of a result when its evaluation raised: the children are
// waiting in the same collective and must fail too instead of waiting for a result that never comes.
// Only text travels, so the marker pickles whatever the exception held.
void define_failure_marker(py::module_& m) {
    tk::ClassBuilder(m, "_MasterEvaluationFailure")
        .doc("Sent by the master to the other processes when its evaluation raised.")
        .def_fields("kind, message")
        .def("__repr__(self)",
             [](py::object self) {
                 return tk::format("_MasterEvaluationFailure({!r}, {!r})", self.attr("kind"), self.attr("message"));
             })
        .finish();
}

void share_failure(py::object manager, const py::error_already_set& error) {
    tk::Module log(MODULE);
    py::object kind = py::type::of(error.value()).attr("__qualname__");
    py::object marker = mod.attr("_MasterEvaluationFailure")(kind, py::str(error.value()));
    try {
        manager.attr("broadcast_from_master")(marker, "eval_results");
    } catch (py::error_already_set& e) {
        // The master's own error is the one to report; the children will end on their timeout.
        log.warning(tk::format("The evaluation error could not be sent to the other processes: {}", e.what()));
    }
}

// The master runs `func`; every process returns what the master broadcasts.
py::object master_evaluation(py::object manager, py::object func, py::args args, py::kwargs kwargs) {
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
    mod.debug("Broadcasting eval results");
    py::object result = manager.attr("broadcast_from_master")(rval, "eval_results");
    if (PyObject_IsInstance(result.ptr(), mod.attr("_MasterEvaluationFailure").ptr()) == 1) {
        // The master's refusal of the caller's code (its evaluation function failing) ends every process
        // alike, in one line; anything else stays an internal error.
        if (tk::equal(result.attr("kind"), "TUserError"))
            tk::raise(mod.attr("TUserError"),
                      tk::format("The evaluation failed on the master process: {}", result.attr("message")));
        tk::raise(tk::RuntimeError(), tk::format("The evaluation failed on the master process: {}: {}",
                                                 result.attr("kind"), result.attr("message")));
    }
    return result;
}

py::object evaluate_on_master(py::object func, py::args args, py::kwargs kwargs) {
    py::object manager = manager_class().attr("current_manager")();
    // Outside a multi-process run there is nobody to share the result with.
    if (manager.is_none()) return func(*args, **kwargs);
    return master_evaluation(manager, func, std::move(args), std::move(kwargs));
}

// Binds as a method when stored on a class, so it can stand in for a method or for `__call__`.
py::object hvd_eval_wrap(py::object func) {
    return tk::function("hvd_eval_decorator(*args, **kwargs)", [func](py::args args, py::kwargs kwargs) {
        return mod.attr("evaluate_on_master")(func, *args, **kwargs);
    });
}

void initialize(py::object self, py::object device) {
    tk::Module log(MODULE);
    self.attr("device") = device;
    if (tk::truth(self.attr("_initialized"))) {
        log.warning(tk::format("Initializing {} again could lead to errors: skipped.", self.attr("RUNTIME")));
        return;
    }
    // The opening lines are the master's alone; a process the launcher made another (a manager's
    // optional `launched_role()`, known before the process joins the run) keeps this one in its log file.
    py::object role = py::getattr(self, "launched_role", py::none());
    py::dict extra;
    if (!role.is_none() && py::str(role()).cast<std::string>() == "child") extra["file_only"] = true;
    log.info(tk::format("--> Initializing {} <--", self.attr("RUNTIME")), py::arg("extra") = extra);
    // Refused before the runtime is brought up for a manager that could not be used.
    if (!registered_manager().is_none()) tk::raise(tk::RuntimeError(), "A HorovodManager is already in use!");
    self.attr("_initialize")();
    // All or nothing: a manager that fails here leaves the process as it found it, so a later
    // initialize can succeed instead of leaving every process believing it runs alone.
    log.debug("Routing the profiler's evaluations through the master");
    py::object set_runner = tk::lookup("brenholt.profiler.profiler", "set_evaluation_runner");
    py::object previous_runner = set_runner(mod.attr("evaluate_on_master"));
    try {
        set_registered(self);
        if (!tk::truth(self.attr("is_master_node")))
            tk::lookup(MODULE, "root_logger").attr("setLevel")(tk::lookup("logging", "ERROR"));
        self.attr("_initialized") = true;
    } catch (...) {
        set_runner(previous_runner);
        if (registered_manager().is(self)) set_registered(py::none());
        throw;
    }
    if (tk::truth(self.attr("is_master_node")))
        log.info(tk::format("Initialized {} workers", self.attr("_size")));
}

void define_manager(py::module_& m) {
    tk::ClassBuilder(m, "HorovodManager", tk::Meta::ABC)
        .doc("The multi-process manager of a data-parallel run. The framework adaptor subclasses it, keeps one "
          "object of it and initializes it; the engine asks it for the process's role and, through "
          "`evaluate_on_master`, for the master's evaluation results.")
        .attr(INSTANCED, py::bool_(false))
        .attr(CURRENT, py::none())
        // The runtime's name in messages; a subclass names the one it runs.
        .attr("RUNTIME", py::str("the data-parallel runtime"))
        .def_static("__new__(cls, *args, **kwargs)",
                    [](py::object cls, py::args, py::kwargs) {
                        if (tk::truth(cls.attr(INSTANCED)))
                            tk::raise(tk::TypeError(), "Instantiating HorovodManager twice unallowed");
                        py::object obj = tk::builtin("object").attr("__new__")(cls);
                        // Marked only once the object exists: a failed attempt (an abstract class)
                        // must not block the class for the rest of the process.
                        cls.attr(INSTANCED) = true;
                        return obj;
                    })
        .def("__init__(self)",
             [](py::object self) {
                 self.attr("_initialized") = false;
                 self.attr("_ranks") = py::none();
                 self.attr("_size") = py::none();
                 self.attr("device") = py::none();
             },
             "A manager not yet initialized: no ranks, no size, no device.")
        .def_property("initialized", [](py::object self) { return self.attr("_initialized"); },
                      "Whether `initialize` has brought the runtime up.")
        .def_property("is_master_node",
                      [](py::object self) { return tk::equal(self.attr("_ranks"), py::make_tuple(0, 0)); },
                      "Whether this process has the ranks (0, 0).")
        .def("initialize(self, device)", &initialize,
             R"(Brings the runtime up on `device`, registers this manager and routes the profiler's evaluations
through the master. All or nothing: a failure leaves the process as it was.)")
        .def_abstract("_initialize(self)", [](py::object) {})
        .def_abstract("broadcast_from_master(self, obj, name)", [](py::object, py::object, py::object) {},
                      "The master's `obj`, received by every process under the collective `name`.")
        .def_abstract("mutate_training_loop(self, loop, scheduler_factory=None)",
                      [](py::object, py::object, py::object) {},
                      "Adapts a training loop to the data-parallel run.")
        .def_static("in_debug_mode()", []() { return false; }, "Whether the runtime runs in debug mode.")
        .def_static("using_horovod()",
                    []() { return !initialized_manager().is_none(); },
                    "Whether an initialized manager runs this process.")
        .def_static("current_manager()", []() { return registered_manager(); },
                    "The registered manager, or None.")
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
    tk::def_function(m, "get_horovod_thread_code()", &current_code,
                     "The role of this process, worked out afresh at every call.");
    tk::def_function(m, "run_processes()", &run_processes,
                     "How many processes the data-parallel run of this process has (its manager's `_size`); 1 "
                     "outside one.");
    tk::def_function(m, "process_rank()", &process_rank,
                     "This process's rank in its data-parallel run (its manager's `_ranks`); 0 outside one.");
    tk::def_function(m, "on_horovod_thread_code(code)",
                     [](py::object code) { return current_code().is(mod.attr("HorovodThreadCode")(code)); },
                     "True when this process's role is HorovodThreadCode(code) (a member or a member's value).");
    tk::def_function(m, "differences_across_processes(entries, name)", &differences_across_processes,
                     R"(The entries of `entries` (label -> plain data) that differ between the processes of the run: a
list of (label, values), `values` holding for each rank a one-tuple of its value, or an empty tuple where
that process has no such entry. Empty when every process holds the same, outside a multi-process run and
for a manager without `gather_texts`. Every process of the run must call it at the same point.)");
    tk::def_function(m, "peer_failure()", &peer_failure,
                     "Which other process of the run died or stopped, in words (the manager's optional "
                     "`peer_failure()`), or None where no process is known to have.");
    tk::def_function(m, "run_outcome(outcome)", &run_outcome,
                     "Says how this process's run ends ('finished', 'failed' or 'stopped') to the other processes "
                     "of the run, as it ends (the manager's optional `run_outcome`).");
    tk::def_function(m, "wait_for_master()", &wait_for_master,
                     R"(At the end of the run of a process other than the master: waits until the master's run has ended,
its files and manifest written (the manager's optional `wait_for_master`, which raises when the master's run
ended otherwise). Returns at once on the master and outside a multi-process run.)");
    tk::def_function(m, "evaluate_on_master(func, /, *args, **kwargs)", &evaluate_on_master,
                     R"(func(*args, **kwargs) computed by the master alone once a manager is initialized, every process
returning its result or failing with its error; outside a multi-process run, a plain call.)");
    tk::def_function(m, "hvd_eval_wrap(func)", &hvd_eval_wrap,
                     "An evaluation that only the master computes; every process returns the master's result.");
}
