// Per-model profiler: measures a model's metric, size, MACs and latency and keeps the values with
// the state of the model they were measured on, so a transformed copy never reports its parent's.
//
// The library knows no framework. Measuring goes through a backend object handed in by the
// framework adaptor, with these members:
//   count_params(native) -> int           count_bytes(native) -> int
//   count_macs(native, inputs) -> int     state_digest(native) -> str
//   random_inputs(data_splits, batch_size, device) -> inputs
//   run_forward(native, inputs, device)   (one forward pass, nothing returned)
// and optionally native_device(device) -> the device as the framework's code takes it, which the
// caller's functions (the metric, registered functions) get in place of the profiler's Device, and
// weigh_batch(native, data_splits, batch_size, device), which refuses a timed batch the memory cannot
// hold before it is made.
#include <algorithm>
#include <string>
#include <vector>

#include "toolkit/toolkit.hpp"
#include "toolkit/words.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"brenholt.profiler.formatter", {"logger"}},
    {"brenholt.profiler.utils", {"Device"}},
};

namespace {

const char* MODULE = "brenholt.profiler.profiler";

// Keys whose value depends on the batch size and the device of the measurement, not only on the
// weights. MACs are always counted for one input sample, the convention of comparable tools.
bool batch_dependent(const std::string& key) { return key == "execution_time"; }

// A loaded status is valid for the state the model reaches by the load that follows it.
const char* PENDING = "<pending>";

// A new dict: py::dict(x) does not copy when x already is one.
py::dict copy_dict(py::handle d) { return tk::builtin("dict")(d); }

py::object formatter_logger() { return tk::lookup("brenholt.profiler.formatter", "logger"); }

double perf_counter() { return tk::call("time", "perf_counter").cast<double>(); }

// ---------------------------------------------------------------- ComputeEvalMetric
const tk::Module mod(MODULE);

py::object evaluate_metric(py::object self, py::object native_model, py::object data_splits, py::object device) {
    py::object split = data_splits[self.attr("default_split")];
    py::object res = self.attr("func")(native_model, split, py::arg("device") = device);
    if (py::isinstance<py::dict>(res)) res = res[self.attr("key")];
    return tk::builtin("float")(res);
}

// The one place an evaluation may be routed: a data-parallel run has the master evaluate and
// every process receive its value. The library itself knows nothing of processes.
py::object set_evaluation_runner(py::object runner) {
    if (!runner.is_none() && !PyCallable_Check(runner.ptr()))
        tk::raise(tk::TypeError(), tk::format("an evaluation runner must be callable or None, got {!r}", runner));
    py::object self_module = mod.get();
    py::object previous = self_module.attr("_evaluation_runner");
    self_module.attr("_evaluation_runner") = runner;
    return previous;
}

void define_compute_eval_metric(py::module_& m) {
    // What an evaluation runner is handed to call: made once, not on every metric call.
    m.attr("_evaluate_metric") =
        tk::function("evaluate_metric(self, native_model, data_splits, device)", &evaluate_metric);
    tk::ClassBuilder(m, "ComputeEvalMetric")
        .doc("The evaluation metric of a model: calls `func(native_model, data_splits[default_split], "
          "device=device)` and takes `key` from a dict result. The value is a plain float.")
        .attr("status_key", py::str("eval_metric"))
        .def_fields("*, func, default_split='test', key='accuracy', unit_name='%'")
        .def("__call__(self, native_model, data_splits, device=None)",
             [](py::object self, py::object native_model, py::object data_splits, py::object device) {
                 py::object runner = mod.attr("_evaluation_runner");
                 if (runner.is_none()) return evaluate_metric(self, native_model, data_splits, device);
                 return runner(mod.attr("_evaluate_metric"), self, native_model, data_splits, device);
             },
             R"(The metric of `native_model` on `data_splits[default_split]`, as a float; computed through
the evaluation runner when one is set (`set_evaluation_runner`).)")
        .finish();
}

// ---------------------------------------------------------------- measurements
struct Request {
    py::object device;
    py::object batch_size;
};

Request defaults(py::object self, py::object device, py::object batch_size) {
    return {device.is_none() ? self.attr("device") : device,
            batch_size.is_none() ? self.attr("batch_size") : batch_size};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Median wall time of repeated forward passes, after warm-up passes that absorb one-off costs
// (allocations, lazy initialisation, caches).
py::object measure_latency(py::object self, const Request& r) {
    py::object backend = self.attr("backend");
    py::object native = self.attr("model");
    // A backend that can weigh the batch refuses one the memory cannot hold before it is made.
    py::object weigh = py::getattr(backend, "weigh_batch", py::none());
    if (!weigh.is_none()) weigh(native, self.attr("data_splits"), r.batch_size, r.device);
    py::object inputs = backend.attr("random_inputs")(self.attr("data_splits"), r.batch_size, r.device);
    int warmup = self.attr("warmup").cast<int>();
    int repeats = std::max(1, self.attr("repeats").cast<int>());
    for (int i = 0; i < warmup; ++i) backend.attr("run_forward")(native, inputs, r.device);
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        double start = perf_counter();
        backend.attr("run_forward")(native, inputs, r.device);
        times.push_back(perf_counter() - start);
    }
    return py::float_(median(times));
}

// The name of the model whose evaluation (or count) a profiler is running, for the duration of the call:
// what the evaluation function raises can be said of that model (the function is handed the native
// model only).
class Measuring {
public:
    explicit Measuring(py::object name) : module_(mod.get()), previous_(module_.attr("_measured_name")) {
        module_.attr("_measured_name") = std::move(name);
    }
    ~Measuring() { module_.attr("_measured_name") = previous_; }
    Measuring(const Measuring&) = delete;
    Measuring& operator=(const Measuring&) = delete;

private:
    py::object module_, previous_;
};

// The device the caller's functions get: the backend's own form of it, when it has one.
py::object callers_device(py::object backend, py::object device) {
    py::object native_device = py::getattr(backend, "native_device", py::none());
    return native_device.is_none() ? device : native_device(device);
}

py::object measure(py::object self, const std::string& key, const Request& r) {
    py::object backend = self.attr("backend");
    py::object native = self.attr("model");
    // A registered function replaces the built-in measurement of its key.
    py::dict functions = self.attr("_functions");
    if (tk::contains(functions, py::str(key)))
        return functions[py::str(key)](native, self.attr("data_splits"),
                                       py::arg("device") = callers_device(backend, r.device),
                                       py::arg("batch_size") = r.batch_size);
    if (key == "eval_metric") {
        Measuring scope(self.attr("name"));
        return self.attr("eval_metric")(native, self.attr("data_splits"),
                                        py::arg("device") = callers_device(backend, r.device));
    }
    if (key == "model_size") return backend.attr("count_params")(native);
    if (key == "model_bytes") return backend.attr("count_bytes")(native);
    if (key == "macs") {
        Measuring scope(self.attr("name"));
        py::object inputs = backend.attr("random_inputs")(self.attr("data_splits"), 1, r.device);
        return backend.attr("count_macs")(native, inputs);
    }
    if (key == "inference_time") {
        // One evaluation pass stands for the cost of evaluating during training.
        Measuring scope(self.attr("name"));
        double start = perf_counter();
        self.attr("eval_metric")(native, self.attr("data_splits"),
                                 py::arg("device") = callers_device(backend, r.device));
        return py::float_(perf_counter() - start);
    }
    if (key == "execution_time") return measure_latency(self, r);
    tk::raise_object(tk::KeyError(), py::str(key));
}

py::object state_digest(py::object self) { return self.attr("backend").attr("state_digest")(self.attr("model")); }

std::string stamp_of(const std::string& digest, const std::string& key, const Request& r) {
    if (batch_dependent(key)) return digest + "|" + tk::str(r.batch_size) + "|" + tk::str(r.device);
    return digest;
}

// `_digest`: the state digest when the caller already took it (one digest per whole status, not one
// per key: hashing the weights is the costly part of a cache check).
py::object compute_status(py::object self, py::object key, py::object batch_size, py::object device,
                          py::object recompute, py::object digest) {
    if (!tk::truth(self.attr("status_contains")(key)))
        tk::raise_object(tk::KeyError(), key);
    std::string k = py::cast<std::string>(key);
    Request r = defaults(self, device, batch_size);
    py::dict status = self.attr("_status");
    py::dict stamps = self.attr("_stamps");
    // The parameter count is cheap: always measured, never trusted from a cache, so it needs no
    // stamp (and no hash of the weights).
    if (k == "model_size") {
        py::object value = measure(self, k, r);
        status[key] = value;
        return value;
    }
    std::string stamp = stamp_of(tk::str(digest.is_none() ? state_digest(self) : digest), k, r);
    bool cacheable = !tk::truth(recompute);
    if (cacheable && tk::contains(status, key) && tk::contains(stamps, key)) {
        std::string held = py::cast<std::string>(stamps[key]);
        if (held == PENDING) {
            // The status was loaded for this model's restored state: adopt the current digest.
            stamps[key] = py::str(stamp);
            return status[key];
        }
        if (held == stamp) return status[key];
    }
    py::object value = measure(self, k, r);
    status[key] = value;
    stamps[key] = py::str(stamp);
    return value;
}

std::string format_value(py::handle value) {
    if (py::isinstance<py::float_>(value)) return tk::percent("%.6g", value);
    return tk::str(value);
}

bool displayed(py::object self, py::handle key) {
    py::object filter = self.attr("display_status_filter_func");
    return filter.is_none() || tk::truth(filter(key));
}

void print_status(py::object self, py::object other, py::object print_mode, py::object short_print) {
    if (print_mode.is_none()) return;
    py::object log = formatter_logger().attr(print_mode);
    py::dict mine = self.attr("_status");
    py::dict theirs = other.is_none() ? py::dict() : py::dict(other.attr("_status"));
    // A long name (a model_name of megabytes) is cut in these lines, written for every model measured.
    std::string name = tk::cut(self.attr("name"));
    std::string other_name = other.is_none() ? "" : tk::cut(other.attr("name"));
    if (tk::truth(short_print)) {
        std::string line = name + ":";
        std::string sep = " ";
        for (py::handle key : self.attr("status_keys")()) {
            if (!displayed(self, key) || !tk::contains(mine, key)) continue;
            line += sep + tk::str(key) + "=" + format_value(mine[key]);
            if (tk::contains(theirs, key)) line += " (" + other_name + " " + format_value(theirs[key]) + ")";
            sep = " | ";
        }
        log(line);
        return;
    }
    log(tk::format("{:<16} {:>14} {:>14}", "status", name, other_name));
    for (py::handle key : self.attr("status_keys")()) {
        if (!displayed(self, key) || !tk::contains(mine, key)) continue;
        log(tk::format("{:<16} {:>14} {:>14}", key, format_value(mine[key]),
                       tk::contains(theirs, key) ? format_value(theirs[key]) : std::string("-")));
    }
}

py::list builtin_keys() {
    py::list keys;
    for (const char* k : {"eval_metric", "model_size", "model_bytes", "macs", "inference_time", "execution_time"})
        keys.append(py::str(k));
    return keys;
}

void define_profiler(py::module_& m) {
    tk::ClassBuilder(m, "Profiler")
        .doc("The status of one model: 'eval_metric' (larger is better), 'model_size' (parameters), "
          "'model_bytes', 'macs' (multiply-accumulates of one input sample), 'inference_time' (seconds of one "
          "evaluation pass) and 'execution_time' (median seconds of one forward pass), plus the keys of "
          "registered profiler functions. A cached value is served only for the state of the model it "
          "was measured on.")
        .attr("warmup", py::int_(3))
        .attr("repeats", py::int_(10))
        .def("__init__(self, model, data_splits, eval_metric, backend, batch_size=1, device=None, name='Model')",
             [](py::object self, py::object model, py::object data_splits, py::object eval_metric,
                py::object backend, py::object batch_size, py::object device, py::object name) {
                 self.attr("model") = model;
                 self.attr("data_splits") = data_splits;
                 self.attr("eval_metric") = eval_metric;
                 self.attr("backend") = backend;
                 self.attr("batch_size") = batch_size;
                 self.attr("device") = device.is_none() ? tk::lookup("brenholt.profiler.utils", "Device").attr("CPU")
                                                       : device;
                 self.attr("name") = name;
                 self.attr("display_status_filter_func") = py::none();
                 self.attr("_keys") = builtin_keys();
                 self.attr("_functions") = py::dict();
                 self.attr("_status") = py::dict();
                 self.attr("_stamps") = py::dict();
             },
             R"(A profiler of `model` (a wrapped model) measuring through `backend`.

Parameters
----------
model : the wrapped model whose native model is measured
data_splits : the data splits by name
eval_metric : a ComputeEvalMetric or a callable
backend : the adaptor's measuring object
batch_size : the batch size of timed passes
device : the device of measurements; the CPU by default
name : the name in printed lines)")
        .def("compute_status(self, key, batch_size=None, device=None, recompute=False, _digest=None)",
             &compute_status,
             R"(The value of status `key`, measured unless a value for the model's current state is held.

Parameters
----------
key : a status key
batch_size, device : of the measurement; the profiler's own by default
recompute : measure even when a valid value is held

Returns
-------
the value (also kept in the status).)")
        .def("compute_network_status(self, device=None, print_mode=None, recompute=False, short_print=True, "
             "batch_size=None)",
             [](py::object self, py::object device, py::object print_mode, py::object recompute,
                py::object short_print, py::object batch_size) {
                 py::object digest = state_digest(self);
                 for (py::handle key : self.attr("status_keys")()) {
                     // A key the display leaves out is measured only when asked for by name.
                     if (!displayed(self, key)) continue;
                     self.attr("compute_status")(key, py::arg("batch_size") = batch_size, py::arg("device") = device,
                                                 py::arg("recompute") = recompute, py::arg("_digest") = digest);
                 }
                 print_status(self, py::none(), print_mode, short_print);
                 return self.attr("status_to_dict")();
             },
             R"(Measures every displayed status key, prints them at `print_mode` (a logger level; None
prints nothing) and returns the status as a new dict.)")
        .def("status_get(self, key)", [](py::object self, py::object key) { return self.attr("_status").attr("get")(key); },
             "The held value of `key`, or None.")
        .def("status_to_dict(self)", [](py::object self) { return copy_dict(self.attr("_status")); },
             "The held values as a new dict.")
        .def("load_from_dict(self, d)",
             [](py::object self, py::object d) {
                 // A step stored from a model without a profiler carries no status.
                 if (d.is_none()) return;
                 py::dict status = tk::builtin("dict")(d);
                 py::dict stamps;
                 for (auto item : status) stamps[item.first] = py::str(PENDING);
                 self.attr("_status") = status;
                 self.attr("_stamps") = stamps;
             },
             "Takes the values of `d` as the status of the state the model is restored to next.")
        .def("_restamp(self)",
             [](py::object self) {
                 // Called once the model's state was restored: pending values belong to it.
                 py::dict stamps = self.attr("_stamps");
                 std::string digest = tk::str(state_digest(self));
                 for (auto item : stamps)
                     if (py::cast<std::string>(item.second) == PENDING) stamps[item.first] = py::str(digest);
             })
        .def("compare(self, other, device=None, print_mode='info', recompute=False, short_print=True, batch_size=None)",
             [](py::object self, py::object other, py::object device, py::object print_mode, py::object recompute,
                py::object short_print, py::object batch_size) {
                 py::object digest = state_digest(self);
                 for (py::handle key : self.attr("status_keys")()) {
                     // A key the display leaves out is measured only when asked for by name.
                     if (!displayed(self, key)) continue;
                     self.attr("compute_status")(key, py::arg("batch_size") = batch_size, py::arg("device") = device,
                                                 py::arg("recompute") = recompute, py::arg("_digest") = digest);
                 }
                 print_status(self, other, print_mode, short_print);
             },
             "Measures every displayed status key and prints them beside those of `other` (a profiler).")
        .def("clone(self, model)",
             [](py::object self, py::object model) {
                 py::object cls = py::type::of(self);
                 py::object twin = cls.attr("__new__")(cls);
                 py::dict target = tk::instance_dict(twin);
                 for (auto item : tk::instance_dict(self)) target[item.first] = item.second;
                 target["model"] = model;
                 // Containers are the clone's own; values keep their stamps, so a transformed copy
                 // measures afresh.
                 target["_keys"] = tk::copy_list(self.attr("_keys"));
                 target["_functions"] = copy_dict(self.attr("_functions"));
                 target["_status"] = copy_dict(self.attr("_status"));
                 target["_stamps"] = copy_dict(self.attr("_stamps"));
                 return twin;
             },
             "A profiler of `model` with this one's settings and held values (their stamps kept).")
        .def("register_profiler_function(self, pf, override=True)",
             [](py::object self, py::object pf, py::object override_) {
                 py::object key = py::getattr(pf, "status_key", py::none());
                 if (key.is_none()) key = pf.attr("__name__");
                 py::list keys = self.attr("_keys");
                 py::dict functions = self.attr("_functions");
                 bool known = tk::contains(keys, key);
                 if (known && !tk::truth(override_)) return;
                 if (py::cast<std::string>(key) == "eval_metric") {
                     self.attr("eval_metric") = pf;
                 } else {
                     functions[key] = pf;
                 }
                 if (!known) keys.append(key);
                 // A new way to measure makes the held value stale.
                 self.attr("_status").attr("pop")(key, py::none());
                 self.attr("_stamps").attr("pop")(key, py::none());
             },
             R"(Adds the measurement `pf` under its `status_key` (or its name); an existing key is replaced
only with `override`. The held value of that key is dropped.)")
        .def("status_contains(self, key)",
             [](py::object self, py::object key) { return tk::contains(self.attr("_keys"), key); },
             "Whether `key` is a status key of this profiler.")
        .def("status_keys(self)", [](py::object self) { return tk::copy_list(self.attr("_keys")); },
             "The status keys, as a new list.")
        .def("__repr__(self)", [](py::object self) {
            return tk::format("<Profiler of '{}': {}>", self.attr("name"), self.attr("_status"));
        })
        .finish();
}

}  // namespace

PYBIND11_MODULE(profiler, m) {
    m.doc() = "Per-model profiler and the evaluation-metric wrapper.";
    // None: evaluations run where they are called.
    m.attr("_evaluation_runner") = py::none();
    m.attr("_measured_name") = py::none();
    tk::def_function(m, "measured_model()", [] { return mod.attr("_measured_name"); },
                     "The name of the model whose evaluation or MAC count a profiler is running now, or None outside one.");
    tk::def_function(m, "set_evaluation_runner(runner)", &set_evaluation_runner,
                     R"(Routes every ComputeEvalMetric evaluation through `runner(evaluate, *args)`, which calls
`evaluate(*args)` or returns a value in its place (None: evaluate directly). Returns the
runner it replaces.)");
    define_compute_eval_metric(m);
    define_profiler(m);
}
