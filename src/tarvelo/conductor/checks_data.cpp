// The checks of the model and the data, made before any work: the model's weights, the data splits,
// the forward probes on the model, the evaluation, and the run's sanity check that makes them in order
// (then the trainings' probes, checks_loop.cpp). (The order a run makes every check in: conductor.hpp.)
#include <string>

#include "tarvelo/conductor/conductor.hpp"
#include "toolkit/words.hpp"

namespace conducting {


// Stops the run when the caller's model changed (Framework.check_caller_model), where the adaptor watches it.
void check_caller_model(py::object self) {
    py::object check = py::getattr(self.attr("framework"), "check_caller_model", py::none());
    if (!check.is_none()) check();
}

// Refuses a model with NaN or infinite weights before any work, naming the tensors.
void refuse_non_finite_weights(py::object self) {
    py::object check = py::getattr(self.attr("framework"), "non_finite_weights", py::none());
    if (check.is_none()) return;
    py::list names = tk::builtin("list")(check(self.attr("native_model")));
    if (names.empty()) return;
    tk::raise(mod.attr("TUserError"),
              tk::format("The model has NaN or infinite weights in {}: it cannot be optimized. Repair or retrain "
                         "it first.",
                         py::str(", ").attr("join")(names)));
}


// Runs a probe; an ordinary error becomes a RuntimeError that keeps the original as its context.
template <typename F>
static void probe(const char* message, F&& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object original = e.value();
        py::object wrapped = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(
            std::string(message) + tk::str(original));
        wrapped.attr("__context__") = original;
        e.restore();
        PyErr_Clear();
        PyErr_SetObject(PyExc_RuntimeError, wrapped.ptr());
        throw py::error_already_set();
    }
}

// Data a run accepts but whose figures or trainings are doubtful: said once, before any work.
static constexpr long FEW_EVALUATION_SAMPLES = 20;

static long known_size(py::handle split, const char* attribute) {
    py::object value = py::getattr(split, attribute, py::none());
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return -1;
    return py::cast<long>(value);
}

static void warn_doubtful_data(py::object self, py::object data_splits) {
    py::object split_name = self.attr("config")[s("full_trainer")][s("eval_split")];
    long eval_size = known_size(data_splits[split_name], "dataset_size");
    if (eval_size > 0 && eval_size < FEW_EVALUATION_SAMPLES)
        mod.warning(tk::format("The evaluation split {!r} holds only {} sample{}: a metric over it takes only a few "
                               "values (an accuracy moves in steps of {:.3g} %), so the target and the comparison of "
                               "candidates rest on a sample or two; an evaluation split of a few hundred samples "
                               "gives figures that can be read",
                               split_name, eval_size, eval_size == 1 ? "" : "s", 100.0 / double(eval_size)));
    if (!tk::contains(data_splits, "train")) return;
    py::object train = data_splits[s("train")];
    long train_size = known_size(train, "dataset_size"), batch = known_size(train, "batch_size");
    if (train_size > 0 && batch > train_size)
        mod.warning(tk::format("The batch size {} is larger than the 'train' split ({}): every epoch is a "
                               "single batch, one optimizer step, so each training takes many more epochs to get as "
                               "far; a batch size well below {} gives each epoch several steps",
                               batch, tk::counted(py::int_(train_size), "sample"), train_size));
}

// Whether `eval_func`'s parameters take the engine's call, (native_model, data_split, device=...); true
// when its signature cannot be read.
static bool takes_eval_call(py::object eval_func) {
    py::dict device;
    device["device"] = py::none();
    return binding_error(eval_func, py::make_tuple(py::none(), py::none()), device).none();
}

// A metric returned as a plain number has no name of its own: the run's lines call it by the caller's
// 'eval_key', else by the task's metric where the task has one (accuracy, mAP), else "metric" (a
// segmentation's Dice or IoU is no "mAP", the default key it shares with detection). None names it so too.
static py::object name_plain_metric(py::object self) {
    py::object config = self.attr("config");
    py::object full = config[s("full_trainer")];
    py::object key = full[s("eval_key")];
    py::object given = py::getattr(self, "_checked_settings", py::none());
    bool named = !given.is_none() &&
                 tk::truth(tk::unpack(mod.attr("nested_dict_get")(given, py::make_tuple("full_trainer", "eval_key")), 2)[1]);
    if (key.is_none() || (!named && self.attr("task_type").is(mod.attr("Task").attr("SEG")))) {
        key = py::str("metric");
        full[s("eval_key")] = key;
        config[s("eval_key")] = key;
    }
    return key;
}

// The evaluation every candidate is judged by must give a number (or a dict holding "eval_key") on a
// split that holds data: found now, not as a type error deep in the profiling after the probes.
static void check_evaluation(py::object self, py::object model, py::object data_splits) {
    py::object full = self.attr("config")[s("full_trainer")];
    py::object split_name = full[s("eval_split")], key = full[s("eval_key")];
    py::object split = data_splits[split_name];
    py::object size = py::getattr(split, "dataset_size", py::none());
    if (!size.is_none() && tk::equal(size, py::int_(0)))
        tk::raise(mod.attr("ConfigAssertionError"), tk::format("The evaluation split {!r} holds no data", split_name));
    py::object eval_func = full[s("eval_func")];
    py::object result;
    try {
        // The device as the framework's code takes it, as every later evaluation gets it.
        py::object device = self.attr("framework").attr("native_device")(self.attr("config")[s("device")]);
        result = eval_func(model.attr("native_model"), split, py::arg("device") = device);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(mod.attr("TUserError"))) throw;
        py::object name = py::getattr(eval_func, "__qualname__", tk::builtin("repr")(eval_func));
        // A metric written for another call form ((outputs, targets), no 'device') fails with a bare
        // TypeError about its arguments: the form the engine calls it in is said with it.
        bool call_form = e.matches(PyExc_TypeError) && !takes_eval_call(eval_func);
        tk::raise_from(mod.attr("TUserError"),
                   tk::format("The evaluation function {} failed on the reference model and the {!r} split: {}{}", name,
                              split_name, describe(e),
                              call_form ? "; it is called as eval_func(native_model, data_split, device=...) and "
                                          "returns a number, or a dict holding 'full_trainer.eval_key' with a number"
                                        : ""),
                   e);
    }
    py::object value = result;
    if (is_dict(result)) {
        if (!tk::contains(result, key))
            tk::raise(mod.attr("ConfigValueError"), tk::format("'full_trainer.eval_key' is {!r} but the evaluation function returned the keys "
                                    "{}: set 'full_trainer.eval_key' to the metric's key",
                                    key, tk::builtin("list")(result)));
        value = result[key];
    }
    // A 0-dimensional tensor or array holds one number, taken as the float it is.
    value = mod.attr("metric_number")(value);
    if (value.is_none())
        tk::raise(mod.attr("ConfigValueError"), tk::format("The evaluation function returned {!r}: expected a number, or a dict holding "
                                "'full_trainer.eval_key' ({!r}) with a number",
                                result, key));
    if (!is_dict(result)) key = name_plain_metric(self);
    // A NaN or an infinity (NaN in the evaluation data, a metric dividing by zero) would be found
    // again by the reference's profile, after its exports: said now, before any work.
    mod.attr("check_reference_metric")(value, key, split_name);
    // The reference's metric is known: a target no model can meet stops the run before any export.
    mod.attr("allowed_drop")(self.attr("config"), value);
}

// A model the optimization cannot change is refused before the probes, the reference profile and its
// exports. `model` may be a copy of the staged composer's reference: the check looks at its layers
// only. The first plan is built as the composer builds it, and kept for its play; it needs a 'target'
// in the configuration, whose value does not change which layers it takes. None stands in (no value a
// key or a trainer could take for the real one) until the composer sets the real target and gives it
// to that plan.
static void refuse_unchangeable_model(py::object self, py::object model, py::object data_splits) {
    py::object composer = composer_for(self, model, data_splits, true);
    // The check is the composer's own: a composer without it checks nothing up front.
    if (!py::hasattr(composer, "refuse_empty_run")) return;
    py::object config = self.attr("config");
    bool stand_in = !tk::contains(config, "target");
    if (stand_in) config[s("target")] = py::none();
    try {
        composer.attr("refuse_empty_run")();
    } catch (...) {
        if (stand_in) config.attr("pop")("target", py::none());
        throw;
    }
    if (stand_in) config.attr("pop")("target", py::none());
}

// Whether `loss` is one of the adaptor's own loss classes (its default or its distillation loss).
bool adaptors_loss(py::object framework, py::handle loss) {
    for (const char* name : {"knowledge_distillation_cls", "default_loss_cls"})
        if (!loss.is_none() && loss.is(py::getattr(framework, name, py::none()))) return true;
    return false;
}


// What a batch of `size` samples for `key` is, in a refusal's words ("the exports' sample batch of that many
// samples").
static std::string batch_words(const char* key, const char* what) {
    return tk::format("{} of that many {}samples", what, std::string(key) == "profiler_batch_size" ? "made-up " : "");
}

// Refuses, naming `key` and its value, a batch whose trial failed with `e`: one the adaptor weighed and refused
// before making it in its own words, any other by the error.
[[noreturn]] static void refuse_batch(py::error_already_set& e, const char* key, py::object size, const char* what) {
    std::string batch = batch_words(key, what);
    py::object said_of = py::getattr(e.value(), "said_of", py::none());
    if (!said_of.is_none() && e.matches(PyExc_MemoryError))
        tk::raise_from(mod.attr("ConfigValueError"), tk::str(said_of(key, batch)), e);
    tk::raise_from(mod.attr("ConfigValueError"),
                   tk::format("'{}' is {}: {} fails on the model: {}: {}", key, size, batch,
                              py::type::of(e.value()).attr("__name__"),
                              py::str(e.value()).attr("split")("\n")[py::int_(0)]),
                   e);
}

// Runs the model on a batch of `size` made-up samples, as the run will; a size the model or the memory
// cannot take is refused now, naming `key` and its value and saying what the batch is for (`what`).
static void try_made_up_batch(py::object self, py::object model, py::object train, py::object size, const char* key,
                              const char* what) {
    py::object config = self.attr("config");
    try {
        train.attr("sample_random_forward")(py::arg("model") = model.attr("native_model"), py::arg("batch_size") = size,
                                            py::arg("device") = config[s("device")]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        refuse_batch(e, key, size, what);
    }
}

// The measurements after the search run the model on a batch of 'profiler_batch_size' made-up
// samples: a size the model or the memory cannot take is refused now, naming the key.
static void check_profiler_batch(py::object self, py::object model, py::object train) {
    py::object size = self.attr("config").attr("get")("profiler_batch_size");
    if (!size.is_none())
        try_made_up_batch(self, model, train, size, "profiler_batch_size", "the measurements' batch");
}

// The exports are written from a sample batch of the export option 'batch_size' made-up samples, which
// the adaptor makes and the model runs on before each file is checked: a size beyond the split's own
// batches that the model or the memory cannot take is refused now, naming the value, not at the first
// export as a failure of its format.
static void check_export_batch(py::object self, py::object model, py::object train) {
    py::object options = py::dict(self.attr("config")[s("export")]).attr("get")("kwargs");
    py::object size = is_dict(options) ? py::dict(options).attr("get")("batch_size") : py::object(py::none());
    py::object largest = py::getattr(train, "largest_batch", py::getattr(train, "batch_size", py::none()));
    if (size.is_none() || largest.is_none() || !tk::greater(size, largest)) return;
    const char* key = "export.kwargs.batch_size";
    const char* what = "the exports' sample batch";
    // An export holds more than the model's forward on its batch (the exporter's trace, the runtime's run):
    // an adaptor that can weigh the batch for it does so before the trial makes the batch.
    py::object weigh = py::getattr(train, "weigh_batch", py::none());
    if (!weigh.is_none()) {
        try {
            weigh(model.attr("native_model"), size, self.attr("config")[s("device")], py::arg("export") = true);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_MemoryError)) throw;
            refuse_batch(e, key, size, what);
        }
    }
    try_made_up_batch(self, model, train, size, key, what);
}

// The adaptor's default metric and loss of classification read a logits tensor and class indices;
// a model or data that do not fit them is named now rather than by an error deep in the first
// evaluation or training.
static void check_default_classification(py::object self, py::object model, py::object data_splits) {
    if (!self.attr("task_type").is(mod.attr("Task").attr("CLS"))) return;
    py::object framework = self.attr("framework");
    py::object check = py::getattr(framework, "check_classification_data", py::none());
    if (check.is_none()) return;
    py::object full = self.attr("config")[s("full_trainer")];
    py::object loss_function = full[s("loss_function")];
    py::object loss = loss_function[s("type")];
    py::list defaults;
    if (py::object(full[s("eval_func")]).is(py::getattr(framework, "get_accuracy", py::none()))) defaults.append("metric");
    if (adaptors_loss(framework, loss)) defaults.append("loss");
    if (defaults.empty()) return;
    // The loss trains on the training split and skips the label its cross-entropy ignores (-100
    // unless its keywords say otherwise); the metric reads the evaluation split.
    py::object kwargs = loss_function[s("kwargs")];
    py::object ignore_index = is_dict(kwargs) ? kwargs.attr("get")("ignore_index", -100) : py::object(py::int_(-100));
    check(model.attr("native_model"), data_splits, py::arg("defaults") = py::tuple(defaults),
          py::arg("device") = self.attr("config")[s("device")], py::arg("eval_split") = full[s("eval_split")],
          py::arg("train_split") = "train", py::arg("ignore_index") = ignore_index);
}


void sanity_check(py::object self, py::object model, py::object data_splits) {
    py::object config = self.attr("config");
    std::string given = tk::str(py::str(", ").attr("join")(tk::builtin("map")(tk::builtin("repr"), data_splits)));
    if (given.empty()) given = "none";
    if (!tk::contains(data_splits, "train"))
        tk::raise(mod.attr("ConfigAssertionError"),
                  tk::format("'train' keyword in data_split dict should be present; the data splits given are {}: "
                             "give the data a 'train' split, the one the trainings run on",
                             given));
    py::object eval_split = config[s("full_trainer")][s("eval_split")];
    int r = PySequence_Contains(data_splits.ptr(), eval_split.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0)
        tk::raise(mod.attr("ConfigAssertionError"),
                  tk::percent("Specified 'eval_split' %s keyword should be present in data_split", py::make_tuple(eval_split)) +
                      tk::format("; the data splits given are {}: give the data a {!r} split to evaluate on, or set "
                                 "'full_trainer.eval_split' to the name of one of them",
                                 given, eval_split));
    refuse_unchangeable_model(self, model, data_splits);
    py::object framework = self.attr("framework");
    py::object check_inputs = py::getattr(framework, "check_data_for_model", py::none());
    if (!check_inputs.is_none())
        check_inputs(model.attr("native_model"), data_splits, format_list(config[s("export")][s("format")]),
                     py::arg("device") = config[s("device")]);
    mod.info("Trying forward passes on training data...");
    py::object train = data_splits[s("train")];
    // The model failing on its own training data is the caller's to mend (inputs of another shape,
    // keys the forward does not take): said in one line, the error's traceback in the log.
    try {
        train.attr("sample_forward")(model.attr("native_model"), config[s("device")]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(mod.attr("TUserError"))) throw;
        py::object lines = py::str(e.value()).attr("strip")().attr("splitlines")();
        std::string error = tk::str(py::type::of(e.value()).attr("__name__")) +
                            (py::len(lines) ? ": " + tk::str(lines[py::int_(0)]) : std::string());
        // An adaptor that counts the forward's calls tells a batch of another form from a forward that
        // fails after earlier calls ran.
        py::object counted = py::getattr(framework, "forward_calls", py::none());
        py::object calls = counted.is_none() ? py::object(py::int_(1)) : counted(model.attr("native_model"));
        tk::raise_from(mod.attr("TUserError"),
                       py::str(mod.attr("failed_forward_line")("the first batch of the 'train' split", error, calls)),
                       e);
    }
    // Processes whose models hold the master's weights yet compute otherwise would average gradients of
    // other models into one; compared once the forward is known to run here.
    refuse_disagreeing_outputs(self, model, train);
    probe("Ill defined ForwardPass object, unable to perform a random pass. An Exception was raised:\n", [&] {
        train.attr("sample_random_forward")(py::arg("model") = model.attr("native_model"),
                                            py::arg("batch_size") = py::none(), py::arg("device") = config[s("device")]);
    });
    check_profiler_batch(self, model, train);
    check_export_batch(self, model, train);
    check_default_classification(self, model, data_splits);
    check_evaluation(self, model, data_splits);
    warn_doubtful_data(self, data_splits);
    if (tk::truth(mod.attr("training_source_is_tarvelo")())) {
        probe_trainings(self, model, data_splits);
    } else {
        mod.info("Validating usability of external training loop by running one epoch...");
        py::object trainer = mod.attr("TrainerFactory")(data_splits, self.attr("framework"));
        trainer.attr("train")(model, py::arg("epochs") = 1, py::arg("validation") = true);
    }
    mod.info("...Success");
}

}  // namespace conducting
