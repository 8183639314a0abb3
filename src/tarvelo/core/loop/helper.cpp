// The engine's training loop and the trainers that build it from the "full_trainer" settings.
//
// `TrainingLoop` runs real training: batches from the training split, the loss from the caller's
// loss class, the step from the adaptor's loop optimizer, and everything else (evaluation, best
// model, early stop, schedulers, timing, checkpoints) from its extensions. `SimpleLoop` parses the
// settings and builds a loop from them; `Trainer` runs it, resumes it from a checkpoint and times it.
//
// Loss call convention: the loss object is `loss_type(**kwargs)`, made once per loop, and each batch
// calls `loss(native_model, batch, device)`. It returns the loss tensor, or a dict of named loss
// tensors holding the one to minimise under "__loss__". The loop keeps plain floats of every entry in
// `state.loss_dict` and steps the optimizer on the "__loss__" tensor.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "tarvelo/core/loop/common.hpp"
#include "tarvelo/core/seeding.hpp"
#include "toolkit/words.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"brenholt.profiler.utils", {"Device"}},
    {"tarvelo.core.loop.extension", {"BestModelSelector", "BestValue", "Checkpoint", "CheckpointLoadCallbacks", "ComparingValue", "EvalModelTrainer", "IterateAndBreak", "LoopTimer", "MainLoopFinisher", "MaxSteps", "NaNBreaker", "PatienceCounter", "PrettyLogging", "SplitEval", "TimeBatchesAndBreak", "Tracking", "TrainingLossMonitoring", "str_to_operator"}},
    {"tarvelo.core.loop.extension_core", {"EventPublisher", "PublisherExtension", "TrainingLoopReturnValue"}},
    {"tarvelo.core.seeding", {"chosen_seed", "seed_training", "set_process_random_state"}},
    {"tarvelo.framework.distributed", {"HorovodManager", "process_rank", "run_processes"}},
    {"tarvelo.tcache", {"TarveloCache", "data_digests", "finished_loop_checkpoint"}},
    {"tarvelo.texceptions", {"NonFiniteLossError", "TUserError"}},
};

namespace {

const char* MODULE = "tarvelo.core.loop.helper";

const tk::Module mod(MODULE);
py::object E(const char* name) { return loop::ext(name); }

// ---------------------------------------------------------------- the "no scheduler" marker

void define_token(py::module_& m) {
    tk::ClassBuilder(m, "_TrueNoneTokenType")
        .doc("The marker that means 'run without a scheduler' in settings where None means 'not set'.")
        .def("__repr__(self)", [](py::object) { return "_TrueNoneToken"; })
        // Pickles and copies by reference, so identity survives both.
        .def("__reduce__(self)", [](py::object) { return "_TrueNoneToken"; })
        .finish();
    m.attr("_TrueNoneToken") = m.attr("_TrueNoneTokenType")();
}

// ---------------------------------------------------------------- aggregator and state

void define_last_value(py::module_& m) {
    tk::ClassBuilder(m, "LastValueAggregator")
        .doc("Reports the last value it received: an evaluation is judged on its own result, not on a "
             "mean over all evaluations so far.")
        .def("__init__(self)",
             [](py::object self) {
                 self.attr("_last") = py::none();
                 self.attr("_has_value") = false;
                 self.attr("_sum") = py::int_(0);
             },
             "An aggregator that has received nothing.")
        .def("update(self, value)",
             [](py::object self, py::object value) {
                 self.attr("_last") = value;
                 self.attr("_has_value") = true;
                 self.attr("_sum") = py::object(self.attr("_sum")) + value;
             },
             "Records `value` as the last one and adds it to the sum.")
        .def("get(self)",
             [](py::object self) -> py::object {
                 if (!tk::truth(self.attr("_has_value"))) tk::raise(tk::RuntimeError(), "no value was recorded");
                 return self.attr("_last");
             },
             R"(The last value received.

Raises RuntimeError when none was.)")
        .def("get_sum(self)", [](py::object self) { return self.attr("_sum"); }, "The sum of every value received.")
        .finish();
}

// The epoch-time estimate times a handful of batches: on a shared machine one of them may stall
// for seconds, and a mean would multiply that stall by every batch of every planned epoch.
void define_median(py::module_& m) {
    tk::ClassBuilder(m, "MedianAggregator")
        .doc("Reports the median of the values it received; a few outliers do not move it.")
        .def("__init__(self)", [](py::object self) { self.attr("_values") = py::list(); }, "An aggregator that has "
             "received nothing.")
        .def("update(self, value)", [](py::object self, py::object value) { self.attr("_values").attr("append")(value); },
             "Records `value`.")
        .def("get(self)",
             [](py::object self) -> py::object {
                 py::list values = self.attr("_values");
                 if (py::len(values) == 0) tk::raise(tk::RuntimeError(), "no value was recorded");
                 return tk::call("statistics", "median", values);
             },
             R"(The median of the values received.

Raises RuntimeError when none was.)")
        .def("get_sum(self)", [](py::object self) { return tk::builtin("sum")(self.attr("_values")); },
             "The sum of every value received.")
        .finish();
}

void define_state(py::module_& m) {
    tk::ClassBuilder(m, "LoopState")
        .doc("The loop's state tree: `root` (the \"global\" node), `current_epoch` and "
             "`current_iteration` (this step's entries), `finished`, `loss_dict`, and `epoch_history` "
             "(a copy of every finished epoch's entries).")
        .def("__init__(self)",
             [](py::object self) {
                 self.attr("finished") = false;
                 self.attr("loss_dict") = py::dict();
                 self.attr("root") = py::dict();
                 self.attr("current_epoch") = py::dict();
                 self.attr("current_iteration") = py::dict();
                 self.attr("epoch_history") = py::list();
             },
             "An empty, unfinished state.")
        .def("nested_update(self, destination, key, value)",
             [](py::object self, py::object destination, py::object key, py::object value) {
                 const char* node = nullptr;
                 if (destination.is_none() || tk::equal(destination, "global"))
                     node = "root";
                 else if (tk::equal(destination, "epoch"))
                     node = "current_epoch";
                 else if (tk::equal(destination, "iteration"))
                     node = "current_iteration";
                 else
                     tk::raise(tk::ValueError(),
                               tk::format("Unknown loop state destination {!r}; expected 'iteration', 'epoch' "
                                          "or 'global'",
                                          destination));
                 self.attr(node)[key] = value;
             },
             R"(Sets `key` to `value` in the node `destination`: 'iteration', 'epoch', or 'global' (or None).

Raises ValueError for another destination.)")
        .def("get(self, key, default=None)",
             [](py::object self, py::object key, py::object fallback) {
                 return self.attr("root").attr("get")(key, fallback);
             },
             "The global entry `key`, or `default`.")
        .finish();
}

// ---------------------------------------------------------------- the training loop

py::object find_extension(py::object self, py::object cls) {
    py::list exts = self.attr("_extensions");
    for (py::handle e : exts)
        if (py::type::of(e).is(cls)) return py::reinterpret_borrow<py::object>(e);
    for (py::handle e : exts)
        if (PyObject_IsInstance(e.ptr(), cls.ptr()) == 1) return py::reinterpret_borrow<py::object>(e);
    return py::none();
}

// Every publisher the loop holds, for unsubscribing a removed extension everywhere.
py::list publishers(py::object self) {
    py::list out;
    out.append(self.attr("event_publisher"));
    out.append(self.attr("return_value_publisher"));
    for (py::handle e : tk::copy_list(self.attr("_extensions")))
        if (py::hasattr(e, "subscribers")) out.append(e);
    return out;
}

// A plain float of a loss value (a framework scalar, a numpy scalar or a number).
py::object to_float(py::handle value) {
    py::object item = loop::getattr_or_none(value, "item");
    return tk::builtin("float")(item.is_none() ? py::reinterpret_borrow<py::object>(value) : item());
}

// Training mode for the epoch. The adaptor's model may know modes of its own to train in (modules the
// caller keeps in evaluation mode while the rest trains, such as frozen batch norms): it sets them;
// otherwise the whole native model trains.
void set_train_mode(py::object model) {
    py::object modes = loop::getattr_or_none(model, "set_training_modes");
    if (!modes.is_none() && PyCallable_Check(modes.ptr())) {
        modes();
        return;
    }
    py::object train = loop::getattr_or_none(loop::getattr_or_none(model, "native_model"), "train");
    if (!train.is_none() && PyCallable_Check(train.ptr())) train();
}

// What a loss returns must be one value to minimise that carries its gradient: a tuple (the loss and
// values to log, as many training scripts return), a plain number or a tensor of several values would
// otherwise fail deep in the optimizer step with the framework's words, not naming the loss.
void check_loss_value(py::object self, py::handle value, const char* where) {
    std::string wrong;
    if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
        wrong = tk::format("{} of {}", tk::with_article(tk::str(py::type::of(value).attr("__name__"))),
                           tk::counted(py::int_(py::len(value)), "value"));
    } else if (value.is_none() || PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) {
        wrong = tk::format("{!r}, a plain {} that carries no gradient", value, py::type::of(value).attr("__name__"));
    } else {
        py::object numel = loop::getattr_or_none(value, "numel");
        if (numel.is_none() || !PyCallable_Check(numel.ptr())) return;
        py::object count = numel();
        if (tk::equal(count, py::int_(1))) return;
        wrong = "a tensor of " + tk::counted(count, "value");
    }
    tk::raise(mod.attr("TUserError"),
              tk::format("The loss '{}' returned {}{}: return the one value to minimise (a tensor of one value, "
                         "reduced over the batch), or a dict holding it under '__loss__' and other values to log "
                         "beside it",
                         py::type::of(self.attr("loss")).attr("__name__"), wrong, where));
}

// One optimisation step: the loss of the batch, the optimizer step, the float losses in the state.
void run_step(py::object self, py::object batch) {
    py::object native = self.attr("model").attr("native_model");
    py::object out = self.attr("loss")(native, batch, self.attr("device"));
    bool named = PyDict_Check(out.ptr());
    if (named && !tk::contains(out, "__loss__"))
        tk::raise(tk::KeyError(), "the loss returned a dict without the entry '__loss__' to minimise");
    py::object main = named ? py::object(out["__loss__"]) : out;
    check_loss_value(self, main, named ? " under '__loss__'" : "");
    py::dict losses;
    if (named) {
        for (auto item : py::reinterpret_borrow<py::dict>(out)) losses[item.first] = to_float(item.second);
    } else {
        losses["__loss__"] = to_float(out);
    }
    self.attr("loop_optimizer").attr("optimize_step")(main);
    self.attr("state").attr("loss_dict") = losses;
}

// The training split as the caller named it: a process of a data-parallel run trains on its shard,
// named "<split>@shard<i>of<n>".
py::str caller_split(py::object self) {
    std::string name = tk::str(self.attr("train_split"));
    size_t at = name.rfind("@shard");
    return py::str(at == std::string::npos ? name : name.substr(0, at));
}

// A refusal about the batches this process trains on (in a multi-process run, its own shard of the
// split): marked `own_batches`, so that the job says it on this process too, where a refusal every
// process makes alike is the master's to say.
template <class Raise>
[[noreturn]] void refuse_own_batches(Raise raise) {
    try {
        raise();
    } catch (py::error_already_set& e) {
        e.value().attr("own_batches") = true;
        throw;
    }
    throw std::logic_error("refuse_own_batches: nothing was raised");
}

// A batch that fails after earlier batches of the loop trained holds something they did not (a label
// out of range, another shape, a last batch shorter than the others): named with the split, epoch and
// batch like a NaN loss, the error kept as the cause, whose traceback goes to the log. A failure at the
// loop's first batch stays as it is: nothing has shown yet that the loop itself works.
[[noreturn]] void raise_batch_error(py::object self, py::error_already_set& e, long epoch, long batch) {
    py::object name = loop::getattr_or_none(self.attr("model"), "name");
    std::string whose = name.is_none() ? "" : tk::format(" of '{}'", name);
    refuse_own_batches([&] {
        tk::raise_from(mod.attr("TUserError"),
                       tk::format("Training{} stopped at batch {} of epoch {} on the {!r} split, whose earlier batches "
                                  "trained: {}: {}. Check what that batch holds (a label out of range, another shape, "
                                  "a last batch shorter than the others) and that the model's forward and the loss "
                                  "take it",
                                  whose, batch, epoch + 1, caller_split(self), py::type::of(e.value()).attr("__name__"),
                                  e.value()),
                       e);
    });
}

// The error's type and the line that says it: a DataLoader worker's error carries the worker's
// traceback in its message, whose last line is the error itself.
std::string error_line(py::error_already_set& e) {
    py::list lines = py::str(e.value()).attr("strip")().attr("splitlines")();
    std::string type = tk::str(py::type::of(e.value()).attr("__name__"));
    if (lines.empty()) return type;
    if (py::len(lines) > 1 && tk::contains(py::str(e.value()), "Original Traceback"))
        return tk::str(lines[py::len(lines) - 1]);
    return type + ": " + tk::str(lines[0]);
}

// A batch the training split fails to give (a sample its dataset cannot load, a length larger than
// its samples) is a mistake in the data, wherever in the training it shows: named with the split,
// epoch and batch, the error kept as the cause, whose traceback goes to the log.
[[noreturn]] void raise_data_error(py::object self, py::error_already_set& e, long epoch, long batch) {
    py::object name = loop::getattr_or_none(self.attr("model"), "name");
    std::string whose = name.is_none() ? "" : tk::format(" of '{}'", name);
    refuse_own_batches([&] {
        tk::raise_from(mod.attr("TUserError"),
                       tk::format("Training{} stopped at batch {} of epoch {}: the {!r} split failed to give that "
                                  "batch: {}. Check the split's dataset: it must load every sample its length counts",
                                  whose, batch, epoch + 1, caller_split(self), error_line(e)),
                       e);
    });
}

// The next batch of `batches`, or a null object at the end of the epoch.
py::object next_batch(py::object self, py::handle batches, long epoch, long index) {
    PyObject* raw = PyIter_Next(batches.ptr());
    if (raw != nullptr) return py::reinterpret_steal<py::object>(raw);
    if (!PyErr_Occurred()) return py::object();
    py::error_already_set e;
    if (!e.matches(PyExc_Exception) || e.matches(mod.attr("TUserError"))) throw e;
    raise_data_error(self, e, epoch, index + 1);
}

py::object progress_bar(py::object self, py::object total, py::object epoch) {
    if (!tk::truth(self.attr("progress"))) return py::none();
    py::object stderr_ = tk::lookup("sys", "stderr");
    py::object isatty = loop::getattr_or_none(stderr_, "isatty");
    if (isatty.is_none() || !tk::truth(isatty())) return py::none();
    py::object logger = tk::lookup(MODULE, "logger");
    if (!tk::truth(logger.attr("isEnabledFor")(tk::lookup("logging", "INFO")))) return py::none();
    return tk::call("tqdm", "tqdm", py::arg("total") = total,
                    py::arg("desc") = tk::format("epoch {}/{}", epoch + py::int_(1), self.attr("epochs")),
                    py::arg("leave") = false, py::arg("dynamic_ncols") = true, py::arg("unit") = "batch");
}

// The run's multi-process manager when this process trains with others; None otherwise.
py::object data_parallel_manager() {
    if (py::cast<long>(tk::call("tarvelo.framework.distributed", "run_processes")) < 2) return py::none();
    return tk::lookup("tarvelo.framework.distributed", "HorovodManager").attr("current_manager")();
}

// Each process of a data-parallel run draws from random states of its own (the master alone evaluates,
// and its metric's loader draws), while the master alone writes the checkpoint: before each save every
// process sends it its own states as text, by rank (a collective every process makes). Nothing outside
// such a run, or for a manager or a split that cannot say them as text: the checkpoint then keeps the
// master's alone.
py::object gather_process_states(py::object self) {
    tk::instance_dict(self).attr("pop")("_process_rngs", py::none());
    py::object parallel = data_parallel_manager();
    if (parallel.is_none()) return py::none();
    py::object split = self.attr("data_splits")[self.attr("train_split")];
    py::object text = loop::getattr_or_none(split, "rng_state_text");
    py::object gather = loop::getattr_or_none(parallel, "gather_texts");
    if (text.is_none() || gather.is_none()) return py::none();
    self.attr("_process_rngs") = tk::builtin("list")(gather(text(), "random states"));
    return py::none();
}

// Puts back the random states this process resumes from: its own where the checkpoint keeps every
// process's, the one set it keeps otherwise (a run of one process, or a checkpoint written before each
// process's own were kept: the master's, which the resume line then says every process takes). States
// kept for another number of processes than this run has are another run's: the load fails, so every
// process trains afresh (said in one line), and no process draws from another's.
void restore_random_states(py::object self, py::object split, py::object dumped) {
    long processes = py::cast<long>(tk::call("tarvelo.framework.distributed", "run_processes"));
    py::object by_rank = dumped.attr("get")("process_rngs");
    if (!by_rank.is_none()) {
        long kept = static_cast<long>(py::len(by_rank));
        if (kept != processes)
            tk::raise(tk::RuntimeError(), tk::format("it keeps the random states of {}, where this run has {}",
                                                     tk::counted(py::int_(kept), "process", "processes"), processes));
        split.attr("set_rng_state_text")(by_rank[tk::call("tarvelo.framework.distributed", "process_rank")]);
        return;
    }
    py::object rng = dumped["rng"];
    if (rng.is_none()) return;
    split.attr("set_rng_state")(rng);
    if (processes > 1) self.attr("_masters_states_only") = true;
}

py::object run_loop(py::object self) {
    py::object publisher = self.attr("event_publisher");
    py::object state = self.attr("state");
    if (tk::truth(self.attr("reloading"))) {
        // Restored extensions have no loop until it is set again; their wiring came with them.
        for (py::handle e : tk::copy_list(self.attr("_extensions"))) e.attr("main_loop") = self;
        publisher.attr("main_loop") = self;
        self.attr("return_value_publisher").attr("main_loop") = self;
        publisher.attr("publish")("at_reloading");
    } else {
        for (py::handle e : tk::copy_list(self.attr("_extensions"))) e.attr("setup")();
        publisher.attr("publish")("before_training");
    }
    py::object split = self.attr("data_splits")[self.attr("train_split")];
    long epochs = py::cast<long>(self.attr("epochs"));
    for (long epoch = py::cast<long>(self.attr("_next_epoch")); epoch < epochs; ++epoch) {
        if (tk::truth(state.attr("finished"))) break;
        long skip = py::cast<long>(self.attr("_batches_done"));
        self.attr("current_epoch_nb") = epoch;
        if (skip == 0) {
            state.attr("current_epoch") = py::dict();
            publisher.attr("publish")("before_epoch");
        }
        set_train_mode(self.attr("model"));
        py::object bar = progress_bar(self, tk::builtin("len")(split), py::int_(epoch));
        try {
            long index = 0;
            py::object batches;
            try {
                batches = tk::builtin("iter")(split.attr("batches")(epoch));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception) || e.matches(mod.attr("TUserError"))) throw;
                raise_data_error(self, e, epoch, 1);
            }
            for (py::object batch = next_batch(self, batches, epoch, index); batch;
                 batch = next_batch(self, batches, epoch, index)) {
                if (index++ < skip) continue;
                self.attr("current_iteration_nb") = self.attr("iterations");
                state.attr("current_iteration") = py::dict();
                publisher.attr("publish")("before_iteration");
                try {
                    run_step(self, batch);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception) || e.matches(mod.attr("TUserError")) ||
                        !tk::truth(self.attr("iterations")))
                        throw;
                    raise_batch_error(self, e, epoch, index);
                }
                self.attr("iterations") = py::object(self.attr("iterations")) + py::int_(1);
                self.attr("_batches_done") = index;
                if (!bar.is_none()) {
                    bar.attr("update")(1);
                    bar.attr("set_postfix")(py::arg("loss") = state.attr("loss_dict")["__loss__"]);
                }
                publisher.attr("publish")("after_iteration");
                if (tk::truth(state.attr("finished"))) break;
            }
        } catch (...) {
            if (!bar.is_none()) bar.attr("close")();
            throw;
        }
        if (!bar.is_none()) bar.attr("close")();
        // A checkpoint taken at "after_epoch" resumes at the next epoch.
        self.attr("_next_epoch") = epoch + 1;
        self.attr("_batches_done") = 0;
        // The record itself, filled while "after_epoch" is handled, so a checkpoint taken then holds it.
        state.attr("epoch_history").attr("append")(state.attr("current_epoch"));
        publisher.attr("publish")("after_epoch");
    }
    publisher.attr("publish")("after_training");
    py::object rv = loop::core("TrainingLoopReturnValue")();
    self.attr("return_value_publisher").attr("publish")(rv);
    return rv.attr("rval");
}

void define_loop(py::module_& m) {
    tk::ClassBuilder(m, "TrainingLoop")
        .doc("One training run over a model: epochs of batches from the training split, driven by loop "
          "extensions. `loop()` runs it and returns what the extensions put in its return value.")
        .def("__init__(self, model, data_splits, loss, loop_optimizer, epochs, device=None, train_split='train', "
             "checkpoint_hash='', progress=True)",
             [](py::object self, py::object model, py::object data_splits, py::object loss,
                py::object loop_optimizer, py::object epochs, py::object device, py::object train_split,
                py::object checkpoint_hash, py::object progress) {
                 self.attr("model") = model;
                 self.attr("data_splits") = data_splits;
                 self.attr("loss") = loss;
                 self.attr("loop_optimizer") = loop_optimizer;
                 self.attr("epochs") = epochs;
                 self.attr("device") = device;
                 self.attr("train_split") = train_split;
                 self.attr("_hash") = checkpoint_hash;
                 self.attr("progress") = progress;
                 self.attr("state") = mod.attr("LoopState")();
                 self.attr("_extensions") = py::list();
                 self.attr("current_epoch_nb") = 0;
                 self.attr("current_iteration_nb") = 0;
                 self.attr("iterations") = 0;
                 self.attr("corrupted") = false;
                 self.attr("reloading") = false;
                 self.attr("_next_epoch") = 0;
                 self.attr("_batches_done") = 0;
                 py::object events = loop::core("EventPublisher")();
                 events.attr("main_loop") = self;
                 self.attr("event_publisher") = events;
                 py::object rvp = loop::core("PublisherExtension")(py::arg("publish_behavior") = "only_sub");
                 rvp.attr("main_loop") = self;
                 self.attr("return_value_publisher") = rvp;
             },
             R"(A loop of `epochs` epochs over `data_splits[train_split]`.

Parameters
----------
model : the wrapped model trained; each epoch starts in its `set_training_modes()` when it has one, else in
    its native model's `train()`
data_splits : the data splits by name
loss : called as loss(native_model, batch, device) for each batch
loop_optimizer : the adaptor's optimizer step
epochs : the number of epochs
device : where batches and model run, as the loss and the metric get it
train_split : the split trained on
checkpoint_hash : the loop's name in the checkpoint cache
progress : show a progress bar)")
        .def("add_extension(self, ext)",
             [](py::object self, py::object ext) {
                 py::list exts = self.attr("_extensions");
                 for (py::handle e : exts)
                     if (e.is(ext)) return;  // already held: a reloaded loop may set up again
                 exts.append(ext);
                 ext.attr("main_loop") = self;
             },
             "Adds the extension `ext` (once) and tells it its loop.")
        .def("get_extension(self, instance_type, unfound=None)",
             [](py::object self, py::object instance_type, py::object unfound) {
                 py::object found = find_extension(self, instance_type);
                 return found.is_none() ? unfound : found;
             },
             "The first extension of type `instance_type`, or `unfound`.")
        .def("pop_extension(self, instance_type)",
             [](py::object self, py::object instance_type) {
                 py::object found = find_extension(self, instance_type);
                 if (found.is_none()) return found;
                 // Out of every publisher too, so a removed finisher can no longer end the loop.
                 for (py::handle pub : publishers(self)) {
                     py::object subs = pub.attr("subscribers");
                     if (tk::contains(subs, found)) subs.attr("remove")(found);
                 }
                 self.attr("_extensions").attr("remove")(found);
                 return found;
             },
             R"(Removes and returns the first extension of type `instance_type` (None when there is none),
taking it out of every publisher.)")
        .def("extensions(self)", [](py::object self) { return tk::copy_list(self.attr("_extensions")); },
             "The extensions, as a new list.")
        .def("get_timestamp(self)", [](py::object) { return tk::call("time", "time"); },
             "The current time in seconds.")
        .def("__checkpoint_hash__(self)", [](py::object self) { return self.attr("_hash"); },
             "The loop's name in the checkpoint cache.")
        .def("__getstate__(self)",
             [](py::object self) {
                 return loop::drop_keys(tk::builtin("dict")(tk::instance_dict(self)),
                                        {"model", "data_splits", "loss", "loop_optimizer", "_process_rngs"});
             })
        .def("gather_process_states(self)", &gather_process_states,
             "Takes every process's random states, by rank, for the next checkpoint of a data-parallel run (a "
             "collective every process makes before each save); nothing outside one.")
        .def("__checkpoint_dump__(self)",
             [](py::object self) {
                 py::dict dump;
                 dump["model"] = self.attr("model").attr("dump_native_info")();
                 dump["optimizer"] = self.attr("loop_optimizer").attr("dump_native_info")();
                 // The random state, so that a resumed run continues as the uninterrupted one would.
                 py::object split = self.attr("data_splits")[self.attr("train_split")];
                 py::object rng = loop::getattr_or_none(split, "rng_state");
                 dump["rng"] = rng.is_none() ? py::object(py::none()) : rng();
                 // In a data-parallel run, every process's own, by rank (gather_process_states).
                 py::object by_rank = tk::instance_dict(self).attr("pop")("_process_rngs", py::none());
                 if (!by_rank.is_none()) dump["process_rngs"] = by_rank;
                 return dump;
             },
             "The native states of the model and optimizer and the training split's random state (in a "
             "data-parallel run, every process's).")
        .def("__checkpoint_load__(self, fresh_loop, dumped_state)",
             [](py::object self, py::object fresh_loop, py::object dumped) {
                 self.attr("model") = fresh_loop.attr("model").attr("load_native_info")(dumped["model"]);
                 self.attr("data_splits") = fresh_loop.attr("data_splits");
                 self.attr("loss") = fresh_loop.attr("loss");
                 self.attr("device") = fresh_loop.attr("device");
                 py::object optimizer = fresh_loop.attr("loop_optimizer");
                 py::object loaded = optimizer.attr("load_native_info")(dumped["optimizer"]);
                 self.attr("loop_optimizer") = loaded.is_none() ? optimizer : loaded;
                 self.attr("progress") = fresh_loop.attr("progress");
                 // The split trained on is this process's own: in a data-parallel run each process
                 // trains on a shard under a name of its own, while the master wrote the checkpoint.
                 self.attr("train_split") = fresh_loop.attr("train_split");
                 restore_random_states(self, self.attr("data_splits")[self.attr("train_split")], dumped);
                 self.attr("reloading") = true;
             },
             "Restores the dumped states onto the live parts of `fresh_loop`; the loop resumes.")
        .def("loop(self)", &run_loop, "Runs the remaining epochs and returns the extensions' return value.")
        .finish();
}

// ---------------------------------------------------------------- settings

// Dicts and lists are copied (recursively), leaves are kept: settings written by one trainer never
// alias another's, while functions, classes, models and managers stay the same objects.
py::object copy_containers(py::handle value) {
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) out[item.first] = copy_containers(item.second);
        return out;
    }
    if (PyList_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(copy_containers(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

const char* KNOWN_SETTINGS[] = {"optimizer", "loss_function", "eval_func", "eval_split", "eval_freq",
                                "eval_skip", "eval_key", "epochs", "best_value", "early_stopping_patience",
                                "timer", "device", "scheduler", "checkpoint", "loop_test", "ema",
                                "eval_target"};

py::dict default_settings() {
    py::dict d;
    py::dict opt;
    opt["name"] = "SGD";
    opt["lr"] = 0.01;
    d["optimizer"] = opt;
    d["loss_function"] = py::none();
    d["eval_func"] = py::none();
    d["eval_split"] = "test";
    d["eval_freq"] = 1;
    d["eval_skip"] = 0;
    d["eval_key"] = py::none();
    d["epochs"] = 1;
    d["best_value"] = "greater";
    d["early_stopping_patience"] = py::none();
    d["timer"] = py::none();
    d["device"] = tk::lookup("brenholt.profiler.utils", "Device").attr("CPU");
    d["scheduler"] = py::none();
    d["checkpoint"] = py::none();
    d["loop_test"] = false;
    d["ema"] = py::none();
    d["eval_target"] = py::none();
    return d;
}

void check_known(py::handle settings) {
    py::list known;
    for (const char* k : KNOWN_SETTINGS) known.append(k);
    py::list unknown;
    for (py::handle key : settings)
        if (!tk::contains(known, key)) unknown.append(key);
    if (py::len(unknown))
        tk::raise(tk::TypeError(), tk::format("Unknown training-loop settings: {}; known: {}", unknown,
                                              py::str(", ").attr("join")(known)));
}

bool is_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

[[noreturn]] void bad(const char* key, const std::string& expected, py::handle value) {
    tk::raise(tk::ValueError(), tk::format("training-loop setting '{}' must be {}; got {!r}", key, expected, value));
}

// Bad settings fail here, when the loop is built, not in the middle of training.
void validate(py::dict s) {
    auto positive = [&](const char* key, bool allow_none) {
        py::object v = s[key];
        if (allow_none && v.is_none()) return;
        if (!is_int(v) || py::cast<long>(v) < 1) bad(key, allow_none ? "None or an integer >= 1" : "an integer >= 1", v);
    };
    positive("epochs", false);
    positive("eval_freq", false);
    positive("early_stopping_patience", true);
    if (!is_int(s["eval_skip"])) bad("eval_skip", "an integer", s["eval_skip"]);
    py::object timer = s["timer"];
    if (!timer.is_none() &&
        !(tk::equal(timer, "both") || tk::equal(timer, "epoch") || tk::equal(timer, "iteration")))
        bad("timer", "None, 'both', 'epoch' or 'iteration'", timer);
    E("str_to_operator")(s["best_value"]);  // "Unknown operator ..." for a bad name
    py::object loss = s["loss_function"];
    if (!loss.is_none() && !(PyDict_Check(loss.ptr()) && tk::contains(loss, "type")))
        bad("loss_function", "a dict {'type': <loss class>, 'kwargs': {...}}", loss);
    py::object opt = s["optimizer"];
    if (!(PyDict_Check(opt.ptr()) || PyCallable_Check(opt.ptr())))
        bad("optimizer", "a dict {'name': ..., ...} or a callable native_model -> native optimizer", opt);
    py::object sched = s["scheduler"];
    if (!sched.is_none()) {
        if (!PyDict_Check(sched.ptr())) bad("scheduler", "None or a dict", sched);
        // Without triggers and not driven by the evaluation, a scheduler would never step.
        bool eval_based = tk::contains(sched, "eval_based") && tk::truth(sched["eval_based"]);
        if (!eval_based && !tk::contains(sched, "triggers"))
            bad("scheduler", "a dict with 'triggers' (or 'eval_based': True)", sched);
    }
    py::object ckpt = s["checkpoint"];
    if (!ckpt.is_none()) {
        if (!PyDict_Check(ckpt.ptr()) || !tk::contains(ckpt, "manager")) bad("checkpoint", "a dict {'manager', 'frequency'}", ckpt);
        py::object freq = py::dict(ckpt).attr("get")("frequency", 1);
        if (!is_int(freq) || py::cast<long>(freq) < 1) bad("checkpoint", "a frequency >= 1", freq);
    }
}

void define_parser(py::module_& m) {
    tk::ClassBuilder(m, "ParsedLoopSettings")
        .doc("The complete loop settings, defaults filled in.")
        .def("__init__(self, values)", [](py::object self, py::dict values) { self.attr("_values") = values; },
             "Settings holding the dict `values`.")
        .def("to_dict(self)", [](py::object self) { return copy_containers(self.attr("_values")); },
             "The settings in fresh containers.")
        .finish();
    tk::ClassBuilder(m, "LoopSettingsParser")
        .doc("Fills the loop settings with their defaults, in fresh containers (leaves are shared).")
        .def("parse_user_values(self, settings)",
             [](py::object, py::object settings) {
                 check_known(settings);
                 py::dict values = default_settings();
                 for (auto item : py::dict(settings)) values[item.first] = item.second;
                 values = copy_containers(values);
                 if (py::object(values["scheduler"]).is(mod.attr("_TrueNoneToken"))) values["scheduler"] = py::none();
                 return mod.attr("ParsedLoopSettings")(values);
             },
             R"(ParsedLoopSettings of `settings` over the defaults.

Raises TypeError for an unknown setting.)")
        .finish();
}

// A text that is the same for a loop built from the same settings in another process: callables
// by qualified name, models by their `model_hash` (a model method: "checkpoint_hash" names the loop,
// "architecture_hash" what it computes, see seed_identity), instances of other kinds by their class.
std::string canonical(py::handle v, const char* model_hash = "checkpoint_hash") {
    PyObject* p = v.ptr();
    if (v.is_none() || PyUnicode_Check(p)) return tk::repr(v);
    // Numbers by value: a numpy scalar (a target computed from a metric) or a Fraction as the number it is.
    if (std::optional<std::string> number = seeding::number_text(v)) return *number;
    if (v.is(mod.attr("_TrueNoneToken"))) return "None";
    if (PyDict_Check(p)) {
        py::list items;
        for (auto item : py::reinterpret_borrow<py::dict>(v))
            items.append(py::str(tk::repr(item.first) + ": " + canonical(item.second, model_hash)));
        items.attr("sort")();
        return "{" + py::cast<std::string>(py::str(", ").attr("join")(items)) + "}";
    }
    if (PyList_Check(p) || PyTuple_Check(p)) {
        std::string out = "[";
        for (py::handle item : v) out += canonical(item, model_hash) + ", ";
        return out + "]";
    }
    if (PyObject_IsInstance(p, tk::lookup("enum", "Enum").ptr()) == 1) return tk::str(v);
    if (py::hasattr(v, "checkpoint_hash") && py::hasattr(v, "native_model")) {
        py::object hash = loop::getattr_or_none(v, model_hash);
        return "model:" + tk::str(hash.is_none() ? v.attr("checkpoint_hash")() : hash());
    }
    py::object target = PyType_Check(p) || PyCallable_Check(p) ? py::reinterpret_borrow<py::object>(v) : py::type::of(v);
    return tk::str(loop::getattr_or_none(target, "__module__")) + "." +
           tk::str(loop::getattr_or_none(target, "__qualname__"));
}

// What a training is: its settings and its model (by content). The same text whatever the data
// splits and the cache setting, as they stay the same through a run.
std::string training_identity(py::dict s, py::object model, bool with_eval) {
    py::dict hashed;
    for (auto item : s) {
        std::string key = py::cast<std::string>(item.first);
        if (key == "checkpoint" || key == "eval_func" || key == "loop_test") continue;
        hashed[item.first] = item.second;
    }
    return canonical(hashed) + "|" + canonical(model) + "|with_eval=" + (with_eval ? "1" : "0");
}

// The settings that only watch a training: its timer, its checkpoints, a dry run's mark (a dry run
// is cut short by its loop), its metric function; and those only an evaluation reads, which watch a
// training that does not evaluate.
const char* WATCHING_SETTINGS[] = {"timer", "checkpoint", "loop_test", "eval_func"};
const char* EVALUATION_SETTINGS[] = {"eval_split", "eval_freq", "eval_skip", "eval_key",
                                     "best_value", "early_stopping_patience", "eval_target"};

// The device a training computes on, one text however the settings name it ('cpu', Device.CPU):
// as the adaptor's code takes it, where the adaptor says.
std::string computed_on(py::object framework, py::object device) {
    py::object native = loop::getattr_or_none(framework, "native_device");
    if (!native.is_none()) return tk::repr(native(device));
    py::object value = loop::getattr_or_none(device, "value");
    return canonical(value.is_none() ? device : value);
}

// What a training computes, the text its seed is drawn from (`seed_training`): its settings less
// those that only watch it, its device as it computes on it, and its models without what a forward
// may keep or watch on their modules (`architecture_hash`: no hooks, no plain attributes). A timer, a
// checkpoint, an evaluation setting where nothing evaluates or a hook that counts calls so leaves
// the trained weights as they were. (The loop's checkpoint is named by the whole `training_identity`.)
std::string seed_identity(py::object framework, py::dict s, py::object model, bool with_eval) {
    py::dict computing;
    for (auto item : s) {
        std::string key = py::cast<std::string>(item.first);
        auto among = [&key](const auto& names) {
            return std::find(std::begin(names), std::end(names), key) != std::end(names);
        };
        if (among(WATCHING_SETTINGS) || (!with_eval && among(EVALUATION_SETTINGS))) continue;
        computing[item.first] = key == "device" ? py::object(py::str(computed_on(framework, s["device"])))
                                                : py::reinterpret_borrow<py::object>(item.second);
    }
    // The models among them too (the distillation's teacher) by architecture.
    return canonical(computing, "architecture_hash") + "|" + canonical(model, "architecture_hash") +
           "|with_eval=" + (with_eval ? "1" : "0");
}

std::string loop_hash(const std::string& identity, py::object data_splits) {
    std::string text = identity;
    // Each split's content (its size when the cache is off): the same settings on other data are
    // another loop.
    for (auto item : py::dict(tk::call("tarvelo.tcache", "data_digests", data_splits)))
        text += "|" + tk::str(item.first) + "=" + tk::str(item.second);
    // The seed the user chose (another seed is another run); none for an unseeded run.
    py::object seed = tk::call("tarvelo.core.seeding", "chosen_seed");
    if (!seed.is_none()) text += "|seed=" + tk::str(seed);
    return py::cast<std::string>(tk::call("hashlib", "md5", py::str(text).attr("encode")("utf-8")).attr("hexdigest")());
}

// The loss object: `type(**kwargs)`; a teacher model for distillation is the caller's business.
py::object make_loss(py::dict s, py::object framework) {
    py::object setting = s["loss_function"];
    if (setting.is_none()) {
        py::object fallback = loop::getattr_or_none(framework, "default_loss_cls");
        if (fallback.is_none())
            tk::raise(tk::ValueError(), "no 'loss_function' in the training-loop settings and the framework "
                                        "adaptor offers no default loss");
        return fallback();
    }
    py::object kwargs = py::dict(setting).attr("get")("kwargs", py::none());
    if (kwargs.is_none()) kwargs = py::dict();
    return setting["type"](**py::dict(kwargs));
}

py::object make_optimizer(py::dict s, py::object framework, py::object model) {
    py::object tessel = framework.attr("tessel");
    py::object opt = s["optimizer"];
    py::object native_model = model.attr("native_model");
    py::object native = PyDict_Check(opt.ptr())
                            ? tessel.attr("native_optimizer_factory_from_dict")(opt).attr("make")(native_model)
                            : opt(native_model);
    return tessel.attr("loop_optimizer_cls")(native, py::arg("device") = s["device"]);
}

// Whether a training of the loop settings `s` keeps checkpoints: a checkpoint setting, with the cache on.
bool checkpointed(py::dict s) {
    return !s["checkpoint"].is_none() && tk::truth(tk::lookup("tarvelo.tcache", "TarveloCache").attr("enabled")());
}

// Builds the loop and every extension its settings ask for; all of them exist before the loop
// runs, as a checkpoint load looks them up by class in a fresh loop. The loop is named for the
// checkpoint cache by `identity` (its training_identity, made here when empty), unless not `named`:
// a training that keeps no checkpoint leaves its name empty, and its models are not hashed for it.
py::object make_loop(py::object self, py::dict s, py::object model, bool with_eval, bool progress,
                     std::string identity = "", bool named = true) {
    validate(s);
    py::object framework = self.attr("framework");
    py::object data_splits = self.attr("data_splits");
    bool dry = tk::truth(s["loop_test"]);
    if (dry) {
        // A dry run: one epoch of at most two iterations, evaluation on at most two batches.
        py::dict limited;
        for (auto item : py::dict(data_splits)) {
            py::object lim = loop::getattr_or_none(item.second, "limited");
            limited[item.first] = lim.is_none() ? py::reinterpret_borrow<py::object>(item.second) : lim(2);
        }
        data_splits = limited;
    }
    if (!tk::contains(data_splits, "train"))
        tk::raise(tk::KeyError(), "the data splits have no 'train' split to train on");
    py::object loss = make_loss(s, framework);
    py::object optimizer = make_optimizer(s, framework, model);
    py::object epochs = dry ? py::object(py::int_(1)) : s["epochs"];
    std::string hash;
    if (named) hash = loop_hash(identity.empty() ? training_identity(s, model, with_eval) : identity, data_splits);
    // The loop hands its device to the caller's loss and metric: as the framework's code takes it.
    py::object native_device = py::getattr(framework, "native_device", py::none());
    py::object device = native_device.is_none() ? py::object(s["device"]) : native_device(s["device"]);
    py::object loop = mod.attr("TrainingLoop")(model, data_splits, loss, optimizer, epochs, device, "train", hash,
                                          progress);
    auto add = [&](py::object ext) {
        loop.attr("add_extension")(ext);
        return ext;
    };

    py::object finisher = add(E("MainLoopFinisher")());
    py::object max_steps = add(E("MaxSteps")(epochs, py::arg("epoch_based") = true));
    finisher.attr("subscribe")(max_steps);
    // A dry run stops after two iterations; the loop keeps one MaxSteps, the one of its epochs.
    if (dry) add(E("IterateAndBreak")(py::arg("nb_iterations") = 2));
    add(E("TrainingLossMonitoring")());
    add(E("NaNBreaker")());
    py::object selector = add(E("BestModelSelector")());

    py::object eval_tracker = py::none();
    py::object metric_key = py::none();
    if (with_eval) {
        if (s["eval_func"].is_none()) tk::raise(tk::ValueError(), "evaluation needs an 'eval_func' in the training-loop settings");
        py::object split = s["eval_split"];
        if (!tk::contains(data_splits, split))
            tk::raise(tk::KeyError(), tk::format("eval_split {!r} is not among the data splits {}", split,
                                                 tk::builtin("list")(data_splits)));
        py::object eval_key = s["eval_key"];
        metric_key = tk::truth(eval_key) ? py::object(py::str(split) + py::str("_") + py::str(eval_key))
                                         : py::object(py::str("eval"));
        // A training that evaluates evaluates at least once: when its settings would skip every one of
        // its evaluations (after its first epoch and every `eval_freq` epochs from there; 3 epochs with
        // the default skip of 5), it evaluates after its last epoch instead, and keeps that epoch as
        // the best it evaluated, never an epoch it did not judge.
        py::object freq = s["eval_freq"];
        long total = py::cast<long>(epochs), period = py::cast<long>(freq);
        long scheduled = (total - 1) / period + 1;  // epochs and the period are at least 1
        py::object skip = s["eval_skip"];
        py::dict when;
        if (py::cast<long>(skip) >= scheduled) {
            mod.debug(tk::format("Evaluating once, after the last epoch: eval_skip {} would skip every evaluation of "
                                 "{} (eval_freq {})",
                                 skip, tk::counted(py::int_(total), "epoch"), freq));
            when["epochs"] = py::make_tuple(total - 1);  // epochs are counted from 0
            skip = py::int_(0);
        } else {
            when["after_n_epoch"] = freq;
        }
        eval_tracker = E("Tracking")(py::arg("aggregator_cls") = mod.attr("LastValueAggregator"), **when);
        py::object eval = E("SplitEval")(s["eval_func"], split, py::arg("skip_count") = skip,
                                         py::arg("eval_key") = eval_key, py::arg("tracker") = eval_tracker, **when);
        add(eval);
        py::object best = add(E("BestValue")(py::arg("operator") = s["best_value"], py::arg("keys") = py::make_tuple(metric_key)));
        best.attr("subscribe")(eval_tracker);
        selector.attr("subscribe")(best);
        if (!s["early_stopping_patience"].is_none()) {
            py::object patience = add(E("PatienceCounter")(py::arg("patience") = s["early_stopping_patience"]));
            patience.attr("subscribe")(best);
            finisher.attr("subscribe")(patience);
        }
        if (!s["eval_target"].is_none()) {
            py::object target = add(E("ComparingValue")(py::arg("value") = s["eval_target"],
                                                        py::arg("operator") = tk::lookup("operator", "ge"),
                                                        py::arg("keys") = py::make_tuple(metric_key)));
            target.attr("subscribe")(eval_tracker);
            finisher.attr("subscribe")(target);
        }
    }
    if (!s["timer"].is_none()) add(E("LoopTimer")(py::arg("timing_on") = s["timer"]));
    py::object sched = s["scheduler"];
    if (!sched.is_none()) {
        py::dict native_settings = tk::builtin("dict")(sched);
        bool eval_based = tk::truth(native_settings.attr("pop")("eval_based", false));
        py::object triggers = native_settings.attr("pop")("triggers", py::dict());
        py::object tessel = framework.attr("tessel");
        py::object native = tessel.attr("native_scheduler_factory_from_dict")(native_settings)
                                .attr("make")(optimizer.attr("native_optimizer"));
        py::object cls = tessel.attr("loop_scheduler_cls");
        if (eval_based) {
            if (eval_tracker.is_none())
                tk::raise(tk::ValueError(), "an eval-based scheduler needs evaluation (with_eval and an eval_func)");
            py::object ext = add(cls(native, py::arg("keys") = py::make_tuple(metric_key)));
            ext.attr("subscribe")(eval_tracker);
        } else {
            add(cls(native, **py::dict(triggers)));
        }
    }
    py::object ema = s["ema"];
    if (tk::truth(ema)) {
        py::dict kwargs = PyDict_Check(ema.ptr()) ? py::dict(ema) : py::dict();
        add(E("EvalModelTrainer")(model, framework.attr("tessel").attr("ema_trainer_cls"), **kwargs));
    }
    py::object ckpt = s["checkpoint"];
    if (checkpointed(s)) {
        // Last of all at its event, so the saved loop holds everything the step produced (the
        // evaluation, the flags, the kept model, the scheduler step).
        add(E("Checkpoint")(ckpt["manager"], py::arg("after_n_epoch") = py::dict(ckpt).attr("get")("frequency", 1),
                            py::arg("priority") = -100));
        add(E("CheckpointLoadCallbacks")(py::arg("callbacks") = py::none()));
    }
    add(E("PrettyLogging")(py::arg("userinfo") = with_eval && progress));
    py::object managers = tk::lookup("tarvelo.framework.distributed", "HorovodManager");
    if (tk::truth(managers.attr("using_horovod")())) {
        py::object mutated = managers.attr("current_manager")().attr("mutate_training_loop")(loop);
        if (!mutated.is_none()) loop = mutated;
    }
    return loop;
}

void define_simple_loop(py::module_& m) {
    tk::ClassBuilder(m, "SimpleLoop")
        .doc("Builds training loops over `data_splits` with the `framework` adaptor from the loop settings "
          "(the \"full_trainer\" entries).")
        .def("__init__(self, data_splits, framework, **settings)",
             [](py::object self, py::object data_splits, py::object framework, py::kwargs settings) {
                 check_known(settings);
                 self.attr("data_splits") = data_splits;
                 self.attr("framework") = framework;
                 self.attr("params") = py::dict(settings);
                 self.attr("params_parser") = mod.attr("LoopSettingsParser")();
             },
             R"(A loop builder with the loop `settings`.

Raises TypeError for an unknown setting.)")
        .def("_make(self, settings, model, with_eval=True)",
             [](py::object self, py::object settings, py::object model, bool with_eval) {
                 py::dict s = self.attr("params_parser").attr("parse_user_values")(settings).attr("to_dict")();
                 return make_loop(self, s, model, with_eval, true);
             })
        .finish();
}

// ---------------------------------------------------------------- Trainer

py::dict trainer_settings(py::object self) {
    py::dict settings = tk::builtin("dict")(self.attr("params"));
    settings["loop_test"] = py::bool_(tk::truth(self.attr("loop_test")));
    return self.attr("params_parser").attr("parse_user_values")(settings).attr("to_dict")();
}

// The best-model selection and early stopping watch "<split>_<eval_key>" (or "eval"): say so when
// the evaluation published other keys, which would leave the returned model the final one.
void warn_unwatched_metric(py::object loop, py::dict s) {
    py::object eval = loop.attr("get_extension")(py::arg("instance_type") = E("SplitEval"));
    if (eval.is_none() || eval.attr("tracker").is_none()) return;
    py::object published = eval.attr("tracker").attr("tracked_variables");
    py::object eval_key = s["eval_key"];
    py::object watched = tk::truth(eval_key) ? py::object(py::str(s["eval_split"]) + py::str("_") + py::str(eval_key))
                                             : py::object(py::str("eval"));
    if (py::len(published) && !tk::contains(published, watched))
        tk::lookup(MODULE, "logger").attr("warning")(tk::format(
            "The evaluation published {} but the best-model selection and early stopping watch '{}': set "
            "'eval_key' to one of the metric names",
            tk::builtin("list")(published), watched));
}

// What a half-precision model adds to a loss that became NaN or infinite: its narrow type is the
// likely cause, since the engine trains it as it is (no float32 master copy, no loss scaling). Empty
// for other models and for an adaptor that does not say the type of the weights.
std::string half_precision_cause(py::object model) {
    py::object dtype_of = loop::getattr_or_none(model, "weights_dtype");
    if (dtype_of.is_none()) return "";
    std::string dtype = tk::str(dtype_of());
    if (dtype == "float16")
        return "The model computes in float16, whose largest value is 65504: a loss, gradient or activation beyond "
               "it overflows to infinity, and the training to NaN";
    if (dtype == "bfloat16")
        return "The model computes in bfloat16, which keeps about 3 significant digits: its rounding lets values "
               "grow until they overflow to infinity, and the training to NaN";
    return "";
}

// A training whose loss became NaN or infinite has no model worth keeping from that step on (its
// weights are NaN). In its first epoch that is a failure, said with the split and batch that gave
// the loss: bad data, or a learning rate the model cannot take. After a whole epoch of finite losses
// every sample has been seen, so the data is not the cause but a late divergence: a loop that kept
// an evaluated best model hands that model back, with a warning saying so.
py::object nonfinite_loss_outcome(py::object loop) {
    py::object where = loop.attr("state").attr("get")("nonfinite_loss");
    if (where.is_none()) return py::none();
    py::object value = where["value"];
    std::string what = tk::truth(tk::call("numpy", "isnan", value)) ? "NaN" : tk::str(py::str(value));
    py::object batch = where["batch"];
    std::string at = batch.is_none() ? tk::format("in epoch {}", where["epoch"])
                                     : tk::format("at batch {} of epoch {}", batch, where["epoch"]);
    py::object name = loop::getattr_or_none(loop.attr("model"), "name");
    std::string whose = name.is_none() ? "" : tk::format(" of '{}'", name);
    std::string stopped = tk::format("Training{} stopped: the loss became {} {} on the {!r} split", whose, what, at,
                                     where["split"]);
    py::object selector = loop.attr("get_extension")(py::arg("instance_type") = E("BestModelSelector"));
    py::object kept = tk::truth(selector) ? py::object(selector.attr("take_best")()) : py::object(py::none());
    std::string half = half_precision_cause(loop.attr("model"));
    if (!kept.is_none() && tk::greater(where["epoch"], py::int_(1))) {
        mod.warning(tk::format("{}; the model of its best evaluation before that is kept{}", stopped,
                               half.empty() ? "" : ". " + half + ": lower the learning rate, or train the model in "
                                                                 "float32 (`model.float()` with float32 data)"));
        return kept;
    }
    refuse_own_batches([&] {
        tk::raise(mod.attr("NonFiniteLossError"),
                  tk::format("{}. {}Check that split for NaN or infinite values, or lower the learning rate "
                             "('optimizer' 'lr' of 'full_trainer' and 'retune'){}.",
                             stopped, half.empty() ? "" : half + ". ",
                             half.empty() ? "" : ", or train the model in float32 (`model.float()` with float32 data)"));
    });
}

// Runs `train` with the process-wide random states seeded for what the training computes (`seed`,
// from seed_identity), and puts them back afterwards: a training draws the same whatever ran before
// it (a run resumed past cached steps, a second job in the process), and draws nothing from what runs
// after it.
template <typename Train>
py::object seeded(py::object self, const std::string& seed, Train train) {
    py::object framework = self.attr("framework");
    return seeding::restoring(framework, tk::call("tarvelo.core.seeding", "seed_training", framework, seed), train);
}

// A finished loop is a reference cycle (it holds its extensions and publishers, and each of them
// holds it): left to the cycle collector, it kept the model it was given, the gradients and the
// optimizer's state alive well after the training, about three copies of the model per training,
// which a search's many trainings piled up. What it holds is let go as soon as the training ends,
// once its result is taken; the loop object is an empty shell afterwards. A loop that raised is left
// whole: whoever handles the error may read it.
py::object let_go(py::object loop) {
    py::object optimizer = py::getattr(loop, "loop_optimizer", py::none());
    py::object release = optimizer.is_none() ? py::object(py::none()) : py::getattr(optimizer, "release", py::none());
    if (!release.is_none()) release();
    tk::instance_dict(loop).attr("clear")();
    return py::none();
}

// What a loaded loop has done, the same text in every process that loaded the same checkpoint.
py::object resume_point(py::object loaded) {
    return py::make_tuple(loaded.attr("_next_epoch"), loaded.attr("_batches_done"), loaded.attr("iterations"));
}

// For each of `flags`, whether it holds on every process of the data-parallel run (a collective every
// process makes). A manager without `all_agree` can only follow the master: its own flags stand.
py::list agreed_everywhere(py::object manager, py::list flags) {
    py::object agree = py::getattr(manager, "all_agree", py::none());
    if (agree.is_none()) return flags;
    return py::list(agree(flags, "loop checkpoint"));
}

// The loop to run: `fresh`, or the checkpointed loop it resumes. A checkpoint resumes the training only
// where every process of the run can use it at one point: processes that went different ways would
// pair their collectives wrongly. One that cannot be used (it fails to load, or another process has
// none or another) fails nothing: the training starts afresh, said in one line, on a loop built anew
// from the model as it was handed over (a failed load may have written parts of the fresh one).
py::object resumed_or_fresh(py::object self, py::dict s, py::object model, bool with_eval, const std::string& identity,
                            const std::string& seed, py::object manager, py::object fresh) {
    py::object path = manager.attr("get_file_path")(fresh);
    py::object parallel = data_parallel_manager();
    // The model as it was, kept only where there is a checkpoint to try (a copy of its weights).
    bool found = tk::truth(tk::call("os.path", "exists", path));
    py::object before = found ? py::object(model.attr("dump_native_info")()) : py::object(py::none());
    py::object loaded = py::none();
    std::string unusable;
    try {
        loaded = manager.attr("load")(py::arg("training_loop") = fresh);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        unusable = tk::format("{}: {}", py::type::of(e.value()).attr("__name__"), e.value());
        loaded = py::none();
    }
    // A file that failed to decode (the cache said so) was never unpickled: nothing of `fresh` was touched.
    if (loaded.is_none() && unusable.empty() && parallel.is_none()) return fresh;
    py::object name = loop::getattr_or_none(model, "name");
    std::string whose = name.is_none() ? std::string("The training") : tk::format("The training of '{}'", name);
    py::object point = loaded.is_none() ? py::object(py::none()) : resume_point(loaded);
    bool resume = !loaded.is_none(), touched = !loaded.is_none() || !unusable.empty();
    if (!parallel.is_none()) {
        py::object masters = parallel.attr("broadcast_from_master")(point, "loop checkpoint");
        py::list flags;
        flags.append(py::bool_(resume && tk::equal(point, masters)));
        flags.append(py::bool_(!touched));
        py::list everywhere = agreed_everywhere(parallel, flags);
        resume = tk::truth(everywhere[0]);
        touched = !tk::truth(everywhere[1]);  // some process tried a checkpoint: every one builds anew
    }
    if (resume) {
        mod.userinfo(tk::format("{} resumed from its checkpoint after epoch {} of {}", whose, loaded.attr("_next_epoch"),
                                loaded.attr("epochs")));
        if (tk::truth(tk::instance_dict(loaded).attr("pop")("_masters_states_only", false)))
            mod.warning(tk::format("{}: its checkpoint keeps the master's random states alone (an earlier version wrote "
                                   "it, or the training split cannot give its states as text): every process resumes "
                                   "drawing from the master's, so the model may differ from the one an uninterrupted "
                                   "run gives",
                                   whose));
        return loaded;
    }
    if (!unusable.empty())
        mod.warning(tk::format("{}: its checkpoint {} cannot be used ({}); it starts afresh", whose, path, unusable));
    else if (!loaded.is_none())
        mod.warning(tk::format("{}: its checkpoint {} is not one every process of the run can resume from (another "
                               "process found none, another one, or one it cannot use); it starts afresh on every "
                               "process",
                               whose, path));
    if (!touched) return fresh;
    if (!before.is_none()) model = model.attr("load_native_info")(before);
    if (!loaded.is_none() && !loaded.is(fresh)) let_go(loaded);
    let_go(fresh);
    // As the training began: the load put back the random states of the checkpoint's moment.
    tk::call("tarvelo.core.seeding", "seed_training", self.attr("framework"), seed);
    return make_loop(self, s, model, with_eval, true, identity);
}

py::object loop_seeded(py::object self, py::dict s, py::object model, bool with_eval, const std::string& identity,
                       const std::string& seed) {
    bool checkpointing = checkpointed(s);
    py::object loop = make_loop(self, s, model, with_eval, true, identity, checkpointing);
    py::object fresh = loop;
    py::object manager = checkpointing ? py::object(s["checkpoint"]["manager"]) : py::object(py::none());
    // A loop built anew in its place has let `fresh` go already; a resumed one runs on its live parts.
    if (checkpointing) loop = resumed_or_fresh(self, s, model, with_eval, identity, seed, manager, fresh);
    py::object rval = loop.attr("loop")();
    if (with_eval) warn_unwatched_metric(loop, s);
    // A finished loop is not resumed by a later identical run, once what it made is stored.
    if (checkpointing) tk::call("tarvelo.tcache", "finished_loop_checkpoint", manager.attr("get_file_path")(loop));
    py::object kept = nonfinite_loss_outcome(loop);
    py::object result = !kept.is_none() ? kept : rval.is_none() ? py::object(loop.attr("model")) : rval;
    let_go(loop);
    if (!fresh.is(loop)) let_go(fresh);
    return result;
}

// A scheduler stepped at evaluations steps never in a training without them (a fine-tuning between
// operations takes over the final training's scheduler): such a training keeps its optimizer's rate,
// as the scheduler would have left it, instead of failing for a step it would never take.
void drop_eval_scheduler(py::dict s) {
    py::object sched = s["scheduler"];
    if (!PyDict_Check(sched.ptr()) || !tk::truth(py::dict(sched).attr("get")("eval_based", false))) return;
    mod.debug("Trained without evaluation: the scheduler stepped at evaluations is left out, the rate stays constant");
    s["scheduler"] = py::none();
}

py::object make_and_loop(py::object self, py::object model, bool with_eval) {
    py::dict s = trainer_settings(self);
    if (!with_eval) drop_eval_scheduler(s);
    // The loop's name in the checkpoint cache, needed only where it keeps checkpoints.
    std::string identity = checkpointed(s) ? training_identity(s, model, with_eval) : std::string();
    std::string seed = seed_identity(self.attr("framework"), s, model, with_eval);
    // A checkpoint the loop resumes from puts back the random states of its own moment.
    return seeded(self, seed, [&] { return loop_seeded(self, s, model, with_eval, identity, seed); });
}

py::object time_seeded(py::object self, py::dict s, py::object model, py::object nb_batch) {
    py::object loop = make_loop(self, s, model, false, false, "", false);  // keeps no checkpoint
    // Counted on the built loop: in a data-parallel run each process trains on its shard only.
    long per_epoch = py::cast<long>(tk::builtin("len")(loop.attr("data_splits")[loop.attr("train_split")]));
    if (per_epoch < 1) tk::raise(tk::ValueError(), "the training split has no batch to time");
    py::object timer = E("TimeBatchesAndBreak")(py::arg("nb_batch") = nb_batch);
    timer.attr("_iteration_aggregator") = mod.attr("MedianAggregator")();
    loop.attr("add_extension")(timer);
    loop.attr("loop")();
    py::object typical = loop.attr("state").attr("root")["mean_iteration_time"];
    let_go(loop);
    return tk::builtin("float")(typical) * py::float_(static_cast<double>(per_epoch));
}

// An estimate of one training epoch, in seconds: the median time of `nb_batch` iterations (after one
// untimed warm-up iteration) times the number of batches of the training split, timed twice over the
// same batches and the faster pass kept. The first pass runs cold (the teacher's outputs not yet kept,
// fresh allocations, kernels set up for new shapes), which the epochs of a training are not past their
// first; a second pass also stands for one a burst of load slowed down.
py::object make_and_time(py::object self, py::object model, py::object nb_batch) {
    py::dict s = trainer_settings(self);
    s["scheduler"] = py::none();
    s["checkpoint"] = py::none();
    s["ema"] = py::none();
    s["loop_test"] = false;
    long needed = py::cast<long>(nb_batch) + 1;
    // Enough epochs even at one batch each: the timing extension ends the loop after `needed` batches.
    s["epochs"] = needed;
    std::string seed = seed_identity(self.attr("framework"), s, model, false);
    auto pass = [&] { return seeded(self, seed, [&] { return time_seeded(self, s, model, nb_batch); }); };
    py::object cold = pass();
    return tk::builtin("min")(cold, pass());
}

void define_trainer(py::module_& m) {
    tk::ClassBuilder(m, "Trainer", {mod.attr("SimpleLoop")})
        .doc("Trains models with the engine's loop: `make_and_loop` trains (resuming from a checkpoint when "
          "the cache is on), `make_and_time_loop_iteration` estimates an epoch's time, `duplicate` "
          "makes an independent trainer with some settings replaced.")
        .def("__init__(self, data_splits, framework, loop_test=False, **settings)",
             [](py::object self, py::object data_splits, py::object framework, py::object loop_test,
                py::kwargs settings) {
                 tk::super(self).attr("__init__")(data_splits, framework, **settings);
                 self.attr("loop_test") = loop_test;
             },
             "A trainer with the loop `settings`; `loop_test` runs short loops for tests.")
        .def("make_and_loop(self, model, with_eval=True)", &make_and_loop,
             "Trains `model` and returns the loop's result (the best model when evaluating).")
        .def("make_and_time_loop_iteration(self, model, nb_batch=5)", &make_and_time,
             "An estimate of one training epoch in seconds, from the median of `nb_batch` timed iterations.")
        .def("duplicate(self, **overrides)",
             [](py::object self, py::kwargs overrides) {
                 py::dict params = copy_containers(self.attr("params"));
                 py::object loop_test = self.attr("loop_test");
                 for (auto item : overrides) {
                     if (tk::equal(item.first, "loop_test"))
                         loop_test = py::reinterpret_borrow<py::object>(item.second);
                     else
                         params[item.first] = copy_containers(item.second);
                 }
                 return py::type::of(self)(self.attr("data_splits"), self.attr("framework"),
                                           py::arg("loop_test") = loop_test, **params);
             },
             "An independent trainer of the same class with the settings in `overrides` replaced.")
        .finish();
}

}  // namespace

PYBIND11_MODULE(helper, m) {
    tk::init_logger(m);
    define_token(m);
    define_last_value(m);
    define_median(m);
    define_state(m);
    define_loop(m);
    define_parser(m);
    define_simple_loop(m);
    define_trainer(m);
    tk::def_function(m, "let_go(loop)", &let_go,
                     "Lets go of what a finished training loop holds (the optimizer's state and gradients, its "
                     "model, extensions and publishers), breaking its reference cycle; the loop is an empty "
                     "shell afterwards. The engine's trainings call it as they end.");
}
