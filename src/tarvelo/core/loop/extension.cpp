// The ready-made loop extensions: evaluation and tracking, best-value and patience flags, the
// best-model selector, limits and guards, schedulers, timing, console progress, the second
// (averaged) model and checkpoints.
#include <cmath>

#include "tarvelo/core/loop/common.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"brenholt.profiler.profiler", {"measured_model"}},
    {"brenholt.profiler.utils", {"AverageAggregator"}},
    {"tarvelo.core.loop.extension_core", {"PublisherExtension", "SubscriberExtension", "TrainingLoopReturnValue"}},
    {"tarvelo.core.tools", {"cast_tuple"}},
    {"tarvelo.framework.distributed", {"evaluate_on_master"}},
    {"tarvelo.texceptions", {"CheckpointExtensionLoadError", "NotSupportedError", "TUserError"}},
};

namespace {

// Builds the stock training-loop extensions as Python classes on extension_core's subscriber and
// publisher bases: monitors measure at their events and publish values, trackers aggregate them,
// flag extensions turn values into booleans, and the finisher ends the loop on a true flag. Values
// travel as messages through `publish_state_message` to a subscriber's `message_do`, while loop
// events arrive through `event_do`. Extensions holding live objects, such as evaluation functions,
// checkpoint managers, native schedulers and second models, drop them in `__getstate__` and take
// them back in `__checkpoint_load__` from the fresh loop's extension of the same class. The module
// init re-exports the core bases, then builds the classes in order, because later ones take
// earlier ones from the module as bases.
const char* MODULE = "tarvelo.core.loop.extension";

const tk::Module mod(MODULE);

py::object main_loop(py::handle self) { return self.attr("main_loop"); }
// Wall-clock seconds from time.time; LoopTimer takes the absolute value of the difference between
// two readings.
py::object clock() { return tk::call("time", "time"); }
// For the batch timings, which differences alone make: never set back, so never negative.
py::object monotonic_clock() { return tk::call("time", "perf_counter"); }

// `kwargs` already holding `name` means the caller gave a keyword this class fixes itself.
void refuse_given(const py::kwargs& kwargs, const char* name, py::handle self) {
    // Raises the TypeError Python gives for a keyword passed twice, before the base constructor is
    // called with a clashing argument.
    if (tk::contains(kwargs, name))
        tk::raise(tk::TypeError(), tk::format("{}() got multiple values for keyword argument '{}'",
                                              py::type::of(self).attr("__name__"), name));
}

// Called from a `__getstate__` body: its super() is that method's class.
using loop::state_without;

// Text names map to operator.gt and operator.lt, which callers apply as op(new_value, reference);
// any non-text value, such as the caller's own comparison function, is returned as it is.
py::object str_to_operator(py::object s) {
    if (!PyUnicode_Check(s.ptr())) return s;
    if (tk::equal(s, "greater")) return tk::lookup("operator", "gt");
    if (tk::equal(s, "lower")) return tk::lookup("operator", "lt");
    tk::raise(tk::TypeError(), tk::percent("Unknown operator as string '%s'", py::make_tuple(s)));
}

// Wraps a hook written as (self, fresh_extension, fresh_loop, dumped_state) into the protocol's
// (self, fresh_loop, dumped_state), finding the fresh loop's extension of the object's own class.
py::object checkpoint_load_decorator(py::object checkpoint_load_method) {
    // A toolkit function binds as a method wherever it is stored.
    return tk::function(
        "_checkpoint_load_look_for_itself(self, fresh_loop, dumped_state)",
        [checkpoint_load_method](py::object self, py::object fresh_loop, py::object dumped_state) {
            // The lookup uses the unpickled object's own type, so each extension class finds its
            // own counterpart in the fresh loop; a missing counterpart raises
            // CheckpointExtensionLoadError rather than passing None to the body.
            py::object ext = fresh_loop.attr("get_extension")(py::arg("instance_type") = py::type::of(self));
            if (ext.is_none())
                tk::raise(mod.attr("CheckpointExtensionLoadError"),
                          tk::format("Extension '{}' loaded from checkpoint not in fresh training loop", py::str(self)));
            // The wrapped body receives the fresh extension before the fresh loop and the dump,
            // which is the argument order every decorated() body below is written for.
            return checkpoint_load_method(self, ext, fresh_loop, dumped_state);
        });
}

// A hook body written in C++, wrapped by the decorator as the class is built.
template <typename F>
py::object decorated(F&& body) {
    // The body is given the four-argument signature and then wrapped, so what ends up on the class
    // is the three-argument hook that the unpickler calls as `obj.__checkpoint_load__(fresh_loop,
    // dump)`.
    return checkpoint_load_decorator(
        tk::function("__checkpoint_load__(self, fresh_extension, fresh_loop, dumped_state)", std::forward<F>(body)));
}

// ---------------------------------------------------------------- combination bases

void define_bases(py::module_& m) {
    py::object sub = loop::core("SubscriberExtension"), pub = loop::core("PublisherExtension");
    // PubSub lists the subscriber base before the publisher base, so in its method resolution
    // order the subscriber's methods come first.
    py::object pubsub = tk::ClassBuilder(m, "PubSub", {sub, pub})
                            .doc("An extension that both receives and publishes.")
                            .finish();
    tk::ClassBuilder(m, "EventPubSub", {pubsub}).doc("A base for user extensions that receive and publish.").finish();
    tk::ClassBuilder(m, "EventSubscriber", {sub}).doc("A base for user extensions that only receive.").finish();
}

// ---------------------------------------------------------------- tracking and monitoring
// A monitor's measurement, each entry published to the node of `event`.
void publish_variables(py::object self, py::object variables, py::object event) {
    py::object destination = event.attr("destination");
    // Each entry of the measured mapping becomes one message to the event's destination, sent in
    // the mapping's iteration order.
    for (py::handle item : variables.attr("items")()) {
        std::vector<py::object> kv = tk::unpack(item, 2);
        self.attr("publish_state_message")(kv[0], kv[1], destination);
    }
}

// A metric's number: a real number (not a bool) as it is; a 0-dimensional tensor or array (torch's,
// numpy's) as the float it holds, where float() takes it without loss. None for anything else.
py::object metric_number(py::object value) {
    // A Python bool is a numbers.Real, so it is turned away explicitly; a numpy float64, also a
    // Real, is returned as it is.
    if (py::isinstance(value, tk::lookup("numbers", "Real")))
        return py::isinstance<py::bool_>(value) ? py::object(py::none()) : value;
    py::object ndim = py::getattr(value, "ndim", py::none());
    // Only objects with `ndim` equal to 0 and a `__float__` method go on: a one-element vector
    // with ndim 1 is refused even though float() would take it.
    if (ndim.is_none() || !tk::equal(ndim, py::int_(0)) || !py::hasattr(value, "__float__")) return py::none();
    // The dtype's text is searched for 'bool', so a 0-dimensional boolean tensor or array is
    // refused like a Python bool; an object without `dtype` passes this check.
    if (tk::str(py::getattr(value, "dtype", py::str(""))).find("bool") != std::string::npos) return py::none();
    try {
        py::object number = tk::builtin("float")(value);
        // Lossless means the original compares equal to its float: a value whose float differs
        // from it falls through to None.
        double x = py::cast<double>(number);
        // A NaN is a number, which the checks after this one name as such.
        if (std::isnan(x) || tk::truth(value.attr("__eq__")(number))) return number;
    } catch (py::error_already_set& e) {
        // An ordinary exception from float() or the comparison just means "not a number";
        // exceptions outside Exception, such as KeyboardInterrupt, propagate.
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

// The evaluation every candidate is judged by must give a number, or a dict holding `key` with one: a
// None, a text or a tensor of several values from a later call is named with the function, not left to
// a type error deep in the comparison of candidates. A dict without `key` passes when `key` is not
// required (the loop then publishes what the dict holds). The result comes back with its number as a
// float where it was a 0-dimensional tensor or array, a dict as a new one.
py::object check_metric_result(py::object func, py::object result, py::object split, py::object key,
                               bool key_required) {
    bool in_dict = PyDict_Check(result.ptr());
    // A dict without `key`, or any dict when `key` is false, passes as it is only when the key is
    // not required; otherwise it falls through to the error. Example: {'acc': 0.9} with key 'loss'
    // is returned unchanged for SplitEval and rejected for CheckedMetric.
    if (in_dict && (!tk::truth(key) || !tk::contains(result, key))) {
        if (!key_required) return result;
    } else {
        // A non-dict result is judged itself; for a dict, only its entry under `key` is judged.
        py::object value = in_dict ? py::object(result[key]) : result;
        py::object number = metric_number(value);
        if (!number.is_none()) {
            // The same object back means it was already a plain number, so the caller's result is
            // returned untouched with no copy made.
            if (number.is(value)) return result;
            if (!in_dict) return number;
            // The caller's dict is copied rather than changed, so only the returned dict holds the
            // converted float.
            py::dict copied = tk::builtin("dict")(result);
            copied[key] = number;
            return copied;
        }
    }
    // Reached both for a value that is no number and for a required key missing from a dict; the
    // function is named by `__qualname__`, or by its repr when it has none, as with a
    // functools.partial.
    py::object name = py::getattr(func, "__qualname__", tk::builtin("repr")(func));
    tk::raise(mod.attr("TUserError"),
              tk::format("The evaluation function {} returned {!r} on the {!r} split: expected a number, or a dict "
                         "holding 'full_trainer.eval_key' ({!r}) with a number",
                         name, result, split, key));
}

// The evaluation function's first call, on the reference, is tried before any work; a later one that
// raises (on a candidate whose layers changed, at an evaluation of the training) is named with the
// function, the model and the split, like a batch that fails after earlier ones trained, its error kept
// as the cause, whose traceback goes to the log. `model` is the model's name, None when unknown.
py::object call_eval_func(py::object func, py::object native_model, py::object data_split, py::object device,
                          py::object split, py::object model) {
    try {
        return func(native_model, data_split, py::arg("device") = device);
    } catch (py::error_already_set& e) {
        // A TUserError passes through unwrapped, so an error already worded for the user is not
        // wrapped twice; only Exception subclasses are converted.
        if (!e.matches(PyExc_Exception) || e.matches(mod.attr("TUserError"))) throw;
        py::object name = py::getattr(func, "__qualname__", tk::builtin("repr")(func));
        // Example: model 'resnet' and split 'val' give "'resnet' and the 'val' split"; with no
        // model name, "the 'val' split".
        std::string on = model.is_none() ? tk::format("the {!r} split", split)
                                         : tk::format("'{}' and the {!r} split", model, split);
        // The original exception is chained as the cause of the TUserError.
        tk::raise_from(mod.attr("TUserError"),
                       tk::format("The evaluation function {} failed on {}: {}: {}", name, on,
                                  py::type::of(e.value()).attr("__name__"), e.value()),
                       e);
    }
}

void define_checked_metric(py::module_& m) {
    tk::def_function(m, "check_metric_result(func, result, split, key, key_required=True)", &check_metric_result,
                     "Raises TUserError, naming `func` and what it returned on `split`, unless `result` is a number "
                     "or a dict holding `key` with a number (a dict without `key` passes when `key_required` is "
                     "false); returns `result`, its number as a float where it was a 0-dimensional tensor or array.");
    tk::def_function(m, "metric_number(value)", &metric_number,
                     "`value` as a metric's number: a real number (not a bool) as it is, a 0-dimensional tensor or "
                     "array as the float it holds when float() takes it without loss; None for anything else.");
    // A callable record of func, split and key; unlike SplitEval, each call requires the key when
    // the function returns a dict.
    tk::ClassBuilder(m, "CheckedMetric")
        .doc("An evaluation function whose every result is checked by `check_metric_result`.")
        .def_fields("func, split, key")
        .def("__call__(self, native_model, data_split, device=None)",
             [](py::object self, py::object native_model, py::object data_split, py::object device) {
                 py::object func = self.attr("func");
                 // Called by a profiler, which says the name of the model it measures.
                 py::object model = tk::call("brenholt.profiler.profiler", "measured_model");
                 py::object result = call_eval_func(func, native_model, data_split, device, self.attr("split"), model);
                 // The key is required here, so a dict without `key` raises TUserError.
                 return check_metric_result(func, result, self.attr("split"), self.attr("key"), true);
             },
             "`func(native_model, data_split, device=device)`, once checked; an error it raises becomes a "
             "TUserError naming the function, the split and the model a profiler is measuring.")
        .finish();
}

void define_monitoring(py::module_& m) {
    tk::ClassBuilder(m, "Tracking", {m.attr("PubSub")})
        .doc("Aggregates the values it receives per key and publishes the aggregates at its events.")
        .def("__init__(self, split='', aggregator_cls=None, **kwargs)",
             [](py::object self, py::object split, py::object aggregator_cls, py::kwargs kwargs) {
                 // The remaining keywords are the base's triggers; the split and the aggregator
                 // class are kept on the tracker itself.
                 tk::super(self).attr("__init__")(**kwargs);
                 self.attr("aggregator_cls") = aggregator_cls.is_none()
                                                   ? tk::lookup("brenholt.profiler.utils", "AverageAggregator")
                                                   : aggregator_cls;
                 // One aggregator per message key, created by calling aggregator_cls with no
                 // arguments when the key first arrives.
                 self.attr("tracked_variables") = py::dict();
                 self.attr("split") = split;
             },
             R"(A tracker whose published keys are prefixed with `split` (when given), aggregating with
`aggregator_cls` (an average by default); `kwargs` are the extension's triggers.)")
        .def("event_do(self, event)",
             [](py::object self, py::object event) {
                 py::object split = self.attr("split");
                 bool prefixed = tk::truth(split);
                 py::object destination = event.attr("destination");
                 // Iterates over a copy, so a message delivered while publishing can add a key
                 // without changing the dict being iterated.
                 for (auto item : py::dict(tk::builtin("dict")(self.attr("tracked_variables")))) {
                     // Example: split 'val' and key 'loss' publish 'val_loss'; with a false split
                     // the key is published as it is.
                     py::object key = prefixed ? py::object(py::str(tk::str(split) + "_" + tk::str(item.first)))
                                               : py::reinterpret_borrow<py::object>(item.first);
                     // Each aggregator's get() goes to the event's destination; no code here
                     // resets the aggregators after publishing.
                     self.attr("publish_state_message")(key, item.second.attr("get")(), destination);
                 }
             },
             "Publishes every key's aggregate to the node of `event`.")
        .def("message_do(self, message)",
             [](py::object self, py::object message) {
                 py::dict tracked = self.attr("tracked_variables");
                 py::object key = message.attr("key");
                 if (!tk::contains(tracked, key)) tracked[key] = self.attr("aggregator_cls")();
                 tracked[key].attr("update")(message.attr("value"));
             },
             "Adds the message's value to its key's aggregate.")
        .finish();

    tk::ClassBuilder(m, "Monitoring", {m.attr("PubSub")})
        .doc("Measures at its events (`_get_variables`) and publishes each value; by default its own tied "
          "tracker aggregates and reports them.")
        .def("__init__(self, tracker_keys=None, tracker='tied', publish_behavior='if_no_sub', **kwargs)",
             [](py::object self, py::object tracker_keys, py::object tracker, py::object publish_behavior,
                py::kwargs kwargs) {
                 // `publish_behavior` defaults to 'if_no_sub' and is handed to the publisher base,
                 // which gives it its meaning.
                 tk::super(self).attr("__init__")(py::arg("publish_behavior") = publish_behavior, **kwargs);
                 if (tk::truth(tracker)) {
                     if (tk::equal(tracker, "tied")) {
                         // The tied tracker copies the monitor's trigger list, so it fires at the
                         // same events, and receives tracker_keys as its `keys`.
                         tracker = mod.attr("Tracking")(py::arg("keys") = tracker_keys,
                                                   py::arg("custom_triggers") = tk::copy_list(self.attr("triggers")));
                     } else {
                         // A tracker supplied by the caller must be an instance of this module's
                         // PubSub.
                         TK_ASSERT(PyObject_IsInstance(tracker.ptr(), mod.attr("PubSub").ptr()) == 1);
                     }
                     // The tracker's priority is always set to one less than the monitor's,
                     // overriding whatever the caller's tracker had.
                     tracker.attr("priority") = py::object(self.attr("priority")) - py::int_(1);
                     // The tracker subscribes to the monitor, so each value the monitor publishes
                     // reaches the tracker's message_do.
                     tracker.attr("subscribe")(self);
                 } else {
                     // Any false value, such as None, '' or False, means the monitor has no
                     // tracker.
                     tracker = py::none();
                 }
                 self.attr("tracker") = tracker;
             },
             R"(A monitor with its tracker: 'tied' (a Tracking of `tracker_keys` on the same triggers), a
PubSub of the caller's, or nothing; `kwargs` are the extension's triggers.)")
        .def("setup(self)",
             [](py::object self) {
                 tk::super(self).attr("setup")();
                 py::object tracker = self.attr("tracker");
                 if (!tracker.is_none()) {
                     // The tracker joins the loop only here, after the monitor's own setup, and is
                     // set up explicitly.
                     main_loop(self).attr("add_extension")(tracker);
                     tracker.attr("setup")();
                 }
             },
             "Sets the extension up and adds its tracker to the loop.")
        .def("_get_variables(self)", [](py::object) -> py::object { tk::raise(tk::NotImplementedError()); })
        .def("event_do(self, event)",
             [](py::object self, py::object event) {
                 // Looked up at every event: a replacement installed on the class later is used.
                 publish_variables(self, self.attr("_get_variables")(), event);
             },
             "Measures (`_get_variables`) and publishes each value to the node of `event`.")
        .finish();

    tk::ClassBuilder(m, "SplitEval", {m.attr("Monitoring")})
        .doc("Evaluates the model on one data split with the caller's function at its events.")
        .def("__init__(self, eval_func, split, skip_count=0, eval_key=None, **kwargs)",
             [](py::object self, py::object eval_func, py::object split, py::object skip_count,
                py::object eval_key, py::kwargs kwargs) {
                 tk::super(self).attr("__init__")(**kwargs);
                 self.attr("eval_func") = eval_func;
                 self.attr("eval_key") = eval_key;
                 self.attr("split") = split;
                 self.attr("skip_count") = skip_count;
                 self.attr("_SplitEval__skip_i") = 0;
             },
             R"(An evaluation of `data_splits[split]` by eval_func(native_model, data_split, device=...),
skipped at its first `skip_count` events; a non-dict result is published under
'<split>_<eval_key>' (or 'eval'). `kwargs` go to Monitoring.)")
        .def("__getstate__(self)", [](py::object self) { return state_without(self, {"eval_func"}); })
        .attr("__checkpoint_load__",
              decorated([](py::object self, py::object fresh, py::object, py::object) {
                  // The evaluation function is left out of the pickled state by `__getstate__` and
                  // taken here from the fresh loop's SplitEval.
                  self.attr("eval_func") = fresh.attr("eval_func");
              }))
        .def("setup(self)",
             [](py::object self) {
                 tk::super(self).attr("setup")();
                 py::object skip = self.attr("skip_count");
                 // Only a positive skip count is logged.
                 if (tk::less(py::int_(0), skip))
                     mod.debug(tk::format("Evaluation will be skipped for {} epochs (w.r.t. a freq=1)", skip));
             },
             "Monitoring's setup; notes the skipped evaluations.")
        .def("event_do(self, event)",
             [](py::object self, py::object event) {
                 py::object skipped = self.attr("_SplitEval__skip_i");
                 // Example with skip_count 2: the first two events raise the counter to 1 and 2
                 // and publish nothing; from the third event on the counter equals skip_count,
                 // every event evaluates, and the counter stays put.
                 if (tk::greater_equal(skipped, self.attr("skip_count"))) {
                     // Every process counts the skips and comes here at the same events; in a
                     // data-parallel run the master alone evaluates and the others publish its values.
                     py::object evaluate = tk::lookup("tarvelo.framework.distributed", "evaluate_on_master");
                     // The bound method is handed over uncalled, so evaluate_on_master decides
                     // which process runs it.
                     publish_variables(self, evaluate(self.attr("_get_variables")), event);
                     return;
                 }
                 self.attr("_SplitEval__skip_i") = skipped + py::int_(1);
             },
             R"(Evaluates and publishes, once the first `skip_count` events are skipped; in a data-parallel
run the master evaluates and every process publishes its values.)")
        .def("_get_variables(self)", [](py::object self) -> py::object {
            py::object loop = main_loop(self);
            py::object split_name = self.attr("split");
            // A split name missing from data_splits raises KeyError here.
            py::object data_split = self.attr("data_splits")[split_name];
            py::object second = loop.attr("get_extension")(py::arg("instance_type") = mod.attr("EvalModelTrainer"));
            // When an EvalModelTrainer is in the loop, its second model is evaluated instead of
            // the trained one.
            py::object native = tk::truth(second) ? py::object(second.attr("model").attr("native_model"))
                                                  : py::object(loop.attr("model").attr("native_model"));
            py::object result = call_eval_func(self.attr("eval_func"), native, data_split, loop.attr("device"),
                                               split_name, loop::getattr_or_none(loop.attr("model"), "name"));
            // The key is not required here: a dict lacking eval_key is published whole.
            result = check_metric_result(self.attr("eval_func"), result, split_name, self.attr("eval_key"), false);
            py::dict out;
            // Example with split 'val': {'acc': 0.9} publishes 'val_acc'; 0.5 with eval_key 'f1'
            // publishes 'val_f1'; 0.5 without eval_key publishes 'eval', with no split prefix.
            py::object prefix = split_name + py::str("_");
            if (PyDict_Check(result.ptr())) {
                for (auto item : py::reinterpret_borrow<py::dict>(result)) out[prefix + item.first] = item.second;
                return out;
            }
            py::object eval_key = self.attr("eval_key");
            py::object key = tk::truth(eval_key) ? py::object(prefix + eval_key) : py::object(py::str("eval"));
            out[key] = result;
            return out;
        })
        .finish();

    tk::ClassBuilder(m, "TrainingLossMonitoring", {m.attr("Monitoring")})
        .doc("Passes the loop's losses to its tracker after every iteration; the tracker reports them after "
             "every epoch.")
        .def("__init__(self, tracker_keys=None)",
             [](py::object self, py::object tracker_keys) {
                 // The tracker reports after each epoch while the monitor fires after every
                 // iteration, so losses are fed per batch and reported per epoch.
                 py::object tracker = mod.attr("Tracking")(py::arg("keys") = tracker_keys, py::arg("after_epoch") = true);
                 // Passing a tracker replaces the 'tied' default, so Monitoring only sets its
                 // priority and subscribes it.
                 tk::super(self).attr("__init__")(py::arg("tracker_keys") = tracker_keys, py::arg("tracker") = tracker,
                                                  py::arg("after_iteration") = true);
             },
             "A loss monitor over `tracker_keys` (every loss by default).")
        .def("_get_variables(self)", [](py::object self) { return self.attr("ml_state").attr("loss_dict"); })
        .finish();
}

// ---------------------------------------------------------------- flags

void define_flags(py::module_& m) {
    tk::ClassBuilder(m, "FlagPubSub", {m.attr("PubSub")})
        .doc("Publishes flags to its subscribers; a true flag is also written into the state, with the time it "
             "was last true under 'latest_<key>'.")
        .def("__init__(self, **kwargs)",
             [](py::object self, py::kwargs kwargs) {
                 // publish_behavior is fixed to 'only_sub'; passing it raises TypeError.
                 refuse_given(kwargs, "publish_behavior", self);
                 tk::super(self).attr("__init__")(py::arg("publish_behavior") = "only_sub", **kwargs);
             },
             "A flag publisher to its subscribers only; `kwargs` are the extension's triggers.")
        .def("publish(self, message)",
             [](py::object self, py::object message) {
                 // The publisher base's publish is called by name, not through super().
                 loop::core("PublisherExtension").attr("publish")(self, message);
                 py::object value = message.attr("value");
                 // A false flag only reaches subscribers: the state is unchanged, so
                 // 'latest_<key>' keeps the time the flag was last true.
                 if (!tk::truth(value)) return;
                 py::object key = message.attr("key");
                 // Example: a true 'best_loss' flag writes 'latest_best_loss' with the current
                 // timestamp into the global state.
                 self.attr("state_update")(py::str("latest_") + key, self.attr("get_timestamp")(), "global");
                 py::object destination = message.attr("destination");
                 // The flag's own value is also written under its key, except when its destination
                 // is 'global'.
                 if (!tk::equal(destination, "global")) self.attr("state_update")(key, value, destination);
             },
             "Publishes `message`; a true flag is also written into the state.")
        .finish();

    tk::ClassBuilder(m, "BestValue", {m.attr("FlagPubSub")})
        .doc("Answers every value with a flag: is it the best (finite) value so far?")
        .def("__init__(self, operator, **kwargs)",
             [](py::object self, py::object op, py::kwargs kwargs) {
                 tk::super(self).attr("__init__")(**kwargs);
                 self.attr("best_value") = py::none();
                 self.attr("_operator") = str_to_operator(op);
             },
             "A best-value flag under `operator` ('greater', 'lower' or a comparison function).")
        .def("is_best(self, value)",
             [](py::object self, py::object value) -> py::object {
                 py::object best = self.attr("best_value");
                 // The first value is always the best.
                 if (best.is_none()) return py::bool_(true);
                 // Called as op(new, best): with 'lower', 0.3 after a best of 0.5 gives lt(0.3,
                 // 0.5), true.
                 return self.attr("_operator")(value, best);
             },
             "Whether `value` beats the best value so far (any value beats none).")
        .def("message_do(self, message)",
             [](py::object self, py::object message) {
                 py::object value = message.attr("value");
                 bool flag = false;
                 // numpy.isfinite turns away NaN and infinities before any comparison, so such a
                 // value never becomes best_value and is always answered with a false flag.
                 if (tk::truth(tk::call("numpy", "isfinite", value)) && tk::truth(self.attr("is_best")(value))) {
                     self.attr("best_value") = value;
                     flag = true;
                 }
                 // A flag is published for every message, true or false, under the key prefixed
                 // with 'best_'.
                 self.attr("publish_state_message")(py::str("best_") + message.attr("key"), flag,
                                                    message.attr("destination"));
             },
             "Publishes 'best_<key>': whether the message's finite value is the best so far.")
        .finish();

    tk::ClassBuilder(m, "PatienceCounter", {m.attr("FlagPubSub")})
        .doc("Counts false flags in a row; its flag is true once the count reaches the patience.")
        .def("__init__(self, patience, **kwargs)",
             [](py::object self, py::object patience, py::kwargs kwargs) {
                 tk::super(self).attr("__init__")(**kwargs);
                 self.attr("patience") = patience;
                 self.attr("_count") = 0;
             },
             "A counter that flags after `patience` false flags in a row.")
        .def("message_do(self, message)",
             [](py::object self, py::object message) {
                 // Example with patience 3: three false messages count 1, 2, 3, and the third
                 // publishes true; a true message resets the count to 0 and publishes false. With
                 // patience 0 every message publishes true.
                 if (tk::truth(message.attr("value")))
                     self.attr("_count") = 0;
                 else
                     self.attr("_count") = py::object(self.attr("_count")) + py::int_(1);
                 py::object flag = py::bool_(tk::greater_equal(self.attr("_count"), self.attr("patience")));
                 self.attr("publish_state_message")(py::str("patience_") + message.attr("key"), flag,
                                                    message.attr("destination"));
             },
             "Counts the message's false flag (a true one resets the count) and publishes 'patience_<key>'.")
        .def("to_log(self)", [](py::object self) {
            mod.debug(tk::format("{} [patience={}/{}]", self.attr("name"), self.attr("_count"), self.attr("patience")));
        }, "Logs the count against the patience.")
        .finish();
}

// ---------------------------------------------------------------- limits and guards

void define_limits(py::module_& m) {
    tk::ClassBuilder(m, "MaxSteps", {m.attr("PubSub")})
        .doc("Flags, after every epoch (or iteration), whether the step limit is reached.")
        .def("__init__(self, max_value, epoch_based=True)",
             [](py::object self, py::object max_value, py::object epoch_based) {
                 bool by_epoch = tk::truth(epoch_based);
                 // The trigger is either after_epoch or after_iteration, never both.
                 tk::super(self).attr("__init__")(py::arg("publish_behavior") = "only_sub",
                                                  py::arg(by_epoch ? "after_epoch" : "after_iteration") = true);
                 // Stored one lower because the event value is compared with >=: with max_value
                 // 10, `_max_value` is 9 and the flag turns true at an event value of 9 or more;
                 // the property adds the 1 back.
                 self.attr("_max_value") = max_value - py::int_(1);
                 self.attr("is_epoch_based") = epoch_based;
             },
             "A limit of `max_value` epochs (or iterations, without `epoch_based`).")
        .def_property("max_value", [](py::object self) { return py::object(self.attr("_max_value")) + py::int_(1); },
                      "The step limit.")
        .def("event_do(self, event)",
             [](py::object self, py::object event) {
                 const char* word = tk::truth(self.attr("is_epoch_based")) ? "epochs" : "iterations";
                 py::object reached = py::bool_(tk::greater_equal(event.attr("value"), self.attr("_max_value")));
                 // The key is 'max_epochs' or 'max_iterations', and it is always published to the
                 // global node.
                 self.attr("publish_state_message")(std::string("max_") + word, reached, "global");
             },
             "Publishes 'max_epochs' (or 'max_iterations'): whether the limit is reached.")
        .finish();

    tk::ClassBuilder(m, "ComparingValue", {m.attr("PubSub")})
        .doc("Compares every value it receives with a threshold and publishes the result.")
        .def("__init__(self, value, operator, event_key='happened', **kwargs)",
             [](py::object self, py::object value, py::object op, py::object event_key, py::kwargs kwargs) {
                 refuse_given(kwargs, "publish_behavior", self);
                 tk::super(self).attr("__init__")(py::arg("publish_behavior") = "only_sub", **kwargs);
                 self.attr("value") = value;
                 self.attr("event_key") = event_key;
                 self.attr("_operator") = str_to_operator(op);
             },
             R"(A comparison of each received value with `value` under `operator`, published under
'<key>_<event_key>'.)")
        .def("message_do(self, message)",
             [](py::object self, py::object message) {
                 // Example: key 'loss' with event_key 'vanished' publishes 'loss_vanished'.
                 py::object key = py::object(message.attr("key")) + py::str(tk::percent("_%s", py::make_tuple(self.attr("event_key"))));
                 // Applied as op(received value, threshold).
                 py::object result = self.attr("_operator")(message.attr("value"), self.attr("value"));
                 self.attr("publish_state_message")(key, result, "global");
             },
             "Publishes the comparison of the message's value with the threshold.")
        .finish();

    tk::ClassBuilder(m, "VanishingValue", {m.attr("ComparingValue")})
        .doc("Flags received values lower than a threshold, under '<key>_vanished'.")
        .def("__init__(self, value)",
             [](py::object self, py::object value) {
                 // With 'lower' the flag is true when the received value is below `value`.
                 tk::super(self).attr("__init__")(py::arg("value") = value, py::arg("operator") = "lower",
                                                  py::arg("event_key") = "vanished");
             },
             "A flag for values lower than `value`.")
        .finish();

    tk::ClassBuilder(m, "MainLoopFinisher", {m.attr("PubSub")})
        .doc("Ends the loop on the first true message from any publisher it is subscribed to.")
        .def("message_do(self, message)",
             [](py::object self, py::object message) {
                 if (!tk::truth(message.attr("value"))) return;
                 // This is the same finished flag that IterateAndBreak and TimeBatchesAndBreak
                 // set; false messages are ignored altogether.
                 self.attr("ml_state").attr("finished") = true;
                 py::object key = message.attr("key");
                 mod.debug(tk::format("Training loop finished <{}>", key));
                 // 'finished_by' records the key of the message that ended the loop.
                 self.attr("publish_state_message")("finished_by", key, "global");
             },
             "Ends the loop on a true message and publishes 'finished_by' with its key.")
        .finish();
}

// ---------------------------------------------------------------- checkpoint, best model, progress

void define_checkpoint(py::module_& m) {
    tk::ClassBuilder(m, "Checkpoint", {m.attr("PubSub")})
        .doc("Saves the whole loop through its checkpoint manager at its events.")
        .def("__init__(self, checkpoint_manager, **kwargs)",
             [](py::object self, py::object manager, py::kwargs kwargs) {
                 tk::super(self).attr("__init__")(**kwargs);
                 self.attr("checkpoint_manager") = manager;
             },
             "Saves through `checkpoint_manager` at the events of the triggers `kwargs`.")
        .def("event_do(self, event)",
             [](py::object self, py::object event) {
                 py::object loop = main_loop(self);
                 // A loop taken over for timing is no training worth resuming.
                 if (tk::truth(loop::getattr_or_none(loop, "corrupted"))) return;
                 // Every process of a data-parallel run takes part, though the master alone writes: the
                 // loop takes what each process holds of its own (its random states) first.
                 py::object gather = loop::getattr_or_none(loop, "gather_process_states");
                 if (!gather.is_none()) gather();
                 self.attr("checkpoint_manager").attr("save")(loop);
                 // Published after save returns, with the event's destination and the current
                 // timestamp.
                 self.attr("publish_state_message")("checkpoint_done", self.attr("get_timestamp")(),
                                                    event.attr("destination"));
             },
             "Has the loop gather what each process holds of its own (`gather_process_states`, where it has "
             "one), saves it (unless it was taken over for timing) and publishes 'checkpoint_done'.")
        .def("__getstate__(self)", [](py::object self) { return state_without(self, {"checkpoint_manager"}); })
        .attr("__checkpoint_load__", decorated([](py::object self, py::object fresh, py::object, py::object) {
                  // The manager is left out of the pickled state and taken from the fresh loop's
                  // Checkpoint.
                  self.attr("checkpoint_manager") = fresh.attr("checkpoint_manager");
              }))
        .finish();
}

// The model a selector keeps, set aside: an adaptor may keep its weights out of memory until they
// are taken back (`Model.set_aside`), so that the copy does not sit beside the training's gradients
// and optimizer state. A model without that member is kept as a copy in memory.
py::object set_aside(py::object model) {
    // A model's own `set_aside` returns the callable that gives the model back; otherwise a clone
    // is captured in a closure.
    py::object member = py::getattr(model, "set_aside", py::none());
    if (!member.is_none()) return member();
    py::object copy = model.attr("clone")();
    // Either way the selector stores a zero-argument callable, never a model.
    return tk::function("kept()", [copy]() { return copy; });
}

// What the selector holds once its model is taken back: the model itself, given as often as asked.
py::object holding(py::object model) {
    return tk::function("kept()", [model]() { return model; });
}

// The model that a true flag kept, taken back (once from where it was set aside), or None.
py::object take_best(py::object self) {
    // The first call reads the model back from where it was set aside and swaps in a callable that
    // simply holds it, so later calls do not read it back again; `_held` records that swap.
    py::object kept = self.attr("_best_model");
    if (kept.is_none()) return kept;
    if (!tk::truth(self.attr("_held"))) {
        py::object model = kept();
        self.attr("_best_model") = holding(model);
        self.attr("_held") = true;
        return model;
    }
    return kept();
}

// The extension whose model evaluations read, when there is one (a moving average).
py::object second_model(py::object loop) {
    return loop.attr("get_extension")(py::arg("instance_type") = mod.attr("EvalModelTrainer"));
}

void define_selector(py::module_& m) {
    tk::ClassBuilder(m, "BestModelSelector", {m.attr("FlagPubSub")})
        .doc("Keeps the model of the last true flag, set aside, and hands it back as the loop's result.")
        .def("__init__(self)",
             [](py::object self) {
                 tk::super(self).attr("__init__")();
                 self.attr("_best_model") = py::none();
                 self.attr("_held") = false;  // whether _best_model gives back a model in memory
                 self.attr("_best_at") = py::none();  // the loop's step count when it was kept
             },
             "A selector holding no model yet.")
        .def("setup(self)",
             [](py::object self) {
                 tk::super(self).attr("setup")();
                 // Subscribed to the return value publisher so that message_do receives the
                 // TrainingLoopReturnValue at the end, besides the flags of the publishers it is
                 // subscribed to.
                 self.attr("subscribe")(main_loop(self).attr("return_value_publisher"));
             },
             "Sets the extension up and subscribes it to the loop's return value.")
        .def("take_best(self)", &take_best,
             "The kept model, taken back from where it was set aside (the selector holds it from then on); "
             "None when no flag kept one.")
        .def_property("best_model",
                      [](py::object self) -> py::object {
                          // Reading the property takes the model back and flips `_held`; with
                          // nothing kept, each read returns a new clone.
                          py::object kept = take_best(self);
                          if (!kept.is_none()) return kept;
                          return main_loop(self).attr("model").attr("clone")();
                      },
                      "The kept model, or a copy of the loop's model when none was kept.")
        .def("__getstate__(self)", [](py::object self) { return state_without(self, {"_best_model", "_held", "_best_at"}); })
        // Nothing kept is dumped as None: a resumed run then returns its final model, as an
        // uninterrupted one would, not the model of the checkpoint's time.
        .def("__checkpoint_dump__(self)",
             [](py::object self) -> py::object {
                 py::object kept = self.attr("_best_model");
                 if (kept.is_none()) return py::none();
                 // Already held in memory: dumped directly, without setting it aside again.
                 if (tk::truth(self.attr("_held"))) return kept().attr("dump_native_info")();
                 // Read back for the dump and set aside again: a checkpoint is taken between epochs.
                 py::object model = kept();
                 // Cleared before dumping, so the old callable, and any clone it captures, can be
                 // let go while the read-back model is dumped.
                 self.attr("_best_model") = py::none();
                 py::object dumped = model.attr("dump_native_info")();
                 // Set aside anew with `_held` still false, so the next take_best reads it back
                 // again.
                 self.attr("_best_model") = set_aside(model);
                 return dumped;
             })
        .attr("__checkpoint_load__", decorated([](py::object self, py::object, py::object fresh_loop, py::object dumped) {
                  // All three fields are reset first: `__getstate__` left them out, so the
                  // unpickled object does not have them. `_best_at` stays None, so a model
                  // restored from a checkpoint is always taken back at the end.
                  self.attr("_best_model") = py::none();
                  self.attr("_held") = false;
                  self.attr("_best_at") = py::none();
                  if (dumped.is_none()) return;
                  // The kept model is rebuilt from a clone of the fresh loop's model, filled with
                  // the dumped native info.
                  py::object model = fresh_loop.attr("model").attr("clone")().attr("load_native_info")(dumped);
                  self.attr("_best_model") = set_aside(model);
              }))
        .def("_update_best(self)",
             [](py::object self) {
                 py::object loop = main_loop(self);
                 py::object second = second_model(loop);
                 // Keeps the second model when there is one, otherwise the trained model.
                 py::object source = tk::truth(second) ? py::object(second.attr("model")) : py::object(loop.attr("model"));
                 // The copy it replaces goes first: both alive at once would add a model's worth to
                 // the training's peak.
                 self.attr("_best_model") = py::none();
                 self.attr("_best_model") = set_aside(source);
                 self.attr("_held") = false;
                 // The loop's `iterations` at the time it was kept; None when the loop has no such
                 // attribute.
                 self.attr("_best_at") = loop::getattr_or_none(loop, "iterations");
             })
        .def("message_do(self, message)",
             [](py::object self, py::object message) {
                 // The end-of-training return value is recognised by its type and handled before
                 // any flag.
                 if (PyObject_IsInstance(message.ptr(), loop::core("TrainingLoopReturnValue").ptr()) == 1) {
                     py::object loop = main_loop(self);
                     py::object kept = self.attr("_best_model");
                     // A model that no step changed since it was kept is its own best: what was set
                     // aside is let go, not read back beside it. (A second model, updated at events
                     // of its own, is always taken back.)
                     py::object at = self.attr("_best_at");
                     // Example: kept at iteration 500, the loop ending at iteration 500 and no
                     // EvalModelTrainer: the set-aside copy is dropped, and the loop's own model,
                     // unchanged since, is returned.
                     if (!kept.is_none() && !tk::truth(second_model(loop)) && !at.is_none() &&
                         at.equal(loop::getattr_or_none(loop, "iterations"))) {
                         self.attr("_best_model") = py::none();
                         kept = py::none();
                     }
                     if (!kept.is_none() && !tk::truth(self.attr("_held"))) {
                         // The training is over: its optimizer's moments and the gradients go before the
                         // kept model comes back, or both would be held at once.
                         py::object optimizer = loop::getattr_or_none(loop, "loop_optimizer");
                         // The optimizer's `release` is optional; it is called only when a
                         // set-aside model is about to be read back.
                         py::object release = optimizer.is_none() ? py::object(py::none())
                                                                  : py::getattr(optimizer, "release", py::none());
                         if (!release.is_none()) release();
                     }
                     py::object best = take_best(self);
                     // update receives the selector and the best model, or the loop's model when
                     // none was kept, and returns the message to publish.
                     py::object rv = message.attr("update")(self, best.is_none() ? py::object(loop.attr("model")) : best);
                     // Sent through PubSub's publish, not FlagPubSub's, so the return value is not
                     // written into the state as a true flag.
                     mod.attr("PubSub").attr("publish")(self, rv);
                     return;
                 }
                 py::object value = message.attr("value");
                 // Only a true flag keeps a model; false flags are ignored and nothing is
                 // published.
                 if (!tk::truth(value)) return;
                 self.attr("_update_best")();
                 self.attr("publish_state_message")("best_model_saved", value, message.attr("destination"));
             },
             R"(Sets aside the model (the second model's, when there is one) on a true flag; fills the
loop's return value with the kept model, or the loop's own model when none was kept or no training
step changed it since.)")
        .finish();
}

py::object format_float(py::object f) {
    // Any other value is returned unchanged; a numpy float64, being a float subclass, is
    // formatted.
    if (!PyFloat_Check(f.ptr())) return f;
    double v = py::cast<double>(f);
    // Example: 0.123456 gives '0.1235', 12.3456 gives '12.35'; the absolute value picks the
    // format, so -0.5 also uses four significant digits.
    return py::str(tk::percent(std::fabs(v) < 1 ? "%.4g" : "%.2f", py::make_tuple(f)));
}

void pretty_event(py::object self, py::object event) {
    py::object logger = tk::lookup(MODULE, "logger");
    bool userinfo = tk::truth(self.attr("userinfo"));
    // The start and end lines are only written with userinfo.
    if (loop::is_event(event, "before_training")) {
        if (userinfo) logger.attr("userinfo")("Starting ... [0%]");
        return;
    }
    if (loop::is_event(event, "after_training")) {
        if (userinfo) logger.attr("userinfo")("Done ... [100%]");
        return;
    }
    // Any other event is ignored.
    if (!loop::is_event(event, "after_epoch") && !loop::is_event(event, "after_iteration")) return;
    // Whether this is an epoch or an iteration line depends on whether the event's destination is
    // 'epoch'.
    bool epoch = tk::equal(event.attr("destination"), "epoch");
    py::object state = self.attr("ml_state");
    const char* step_name = epoch ? "EPOCH" : "ITERATION";
    py::object number = epoch ? self.attr("current_epoch_nb") : self.attr("current_iteration_nb");
    py::object record = epoch ? state.attr("current_epoch") : state.attr("current_iteration");
    py::object max_steps = main_loop(self).attr("get_extension")(py::arg("instance_type") = mod.attr("MaxSteps"),
                                                                 py::arg("unfound") = py::none());
    py::object limit = py::none();
    // The limit is shown only when the loop's MaxSteps counts the same kind of step as this line.
    if (!max_steps.is_none() && tk::truth(max_steps.attr("is_epoch_based")) == epoch) limit = max_steps.attr("max_value");
    // The count is 1-based: current_epoch_nb 0 shows as EPOCH 1.
    py::object count = tk::builtin("int")(number) + py::int_(1);
    // The line is built only when DEBUG is enabled; the extensions' to_log calls below run either
    // way.
    if (tk::truth(logger.attr("isEnabledFor")(tk::lookup("logging", "DEBUG")))) {
        // The step is always named, also without a limit.
        std::string line = tk::truth(limit)
                               ? tk::percent("%s %d/%d ", py::make_tuple(step_name, count, limit))
                               : tk::percent("%s %d ", py::make_tuple(step_name, count));
        for (py::handle item : record.attr("items")()) {
            std::vector<py::object> kv = tk::unpack(item, 2);
            // Example: step 2 of 10 with record {'loss': 0.123456, 'lr': 3} gives 'EPOCH 2/10
            // loss: 0.1235 | lr: 3 | '.
            line += tk::format("{}: {} | ", kv[0], format_float(kv[1]));
        }
        logger.attr("debug")(line);
    }
    // Each extension's to_log is called at every epoch or iteration line, such as
    // PatienceCounter's count against its patience.
    for (py::handle ext : main_loop(self).attr("extensions")()) ext.attr("to_log")();
    // Progress marks need userinfo and a limit above 5.
    if (!userinfo || limit.is_none() || !tk::greater(limit, py::int_(5))) return;
    // Mark a quarter when the step count first reaches it (rounded up), so the marks match progress.
    for (int q = 1; q <= 3; ++q) {
        // Example: limit 10 gives marks at ceil(2.5)=3, ceil(5)=5 and ceil(7.5)=8, so 25% is
        // logged at step 3, 50% at step 5 and 75% at step 8.
        py::object mark = tk::call("math", "ceil", limit * py::int_(q) / py::int_(4));
        if (tk::equal(count, mark)) logger.attr("userinfo")(tk::format("Exploring .. [{}%]", 25 * q));
    }
}

void define_pretty_logging(py::module_& m) {
    tk::ClassBuilder(m, "PrettyLogging", {loop::core("SubscriberExtension")})
        .doc("Writes one progress line per epoch (or iteration) and, with `userinfo`, the caller's progress marks.")
        .def("__init__(self, *args, **kwargs)",
             [](py::object self, py::args args, py::kwargs kwargs) {
                 // Keyword-only settings; any other keyword is refused like Python would.
                 py::object compact = loop::pop(kwargs, "compact", py::bool_(true));
                 py::object userinfo = loop::pop(kwargs, "userinfo", py::bool_(false));
                 py::object priority = loop::pop(kwargs, "priority", py::int_(-10));
                 py::object epoch_based = loop::pop(kwargs, "epoch_based", py::bool_(true));
                 // Any keyword left after the four settings are popped raises TypeError naming it.
                 for (auto item : kwargs)
                     tk::raise(tk::TypeError(),
                               tk::format("PrettyLogging() got an unexpected keyword argument '{}'", item.first));
                 // Only the compact line exists: refuse the other form now, not at the first epoch.
                 if (!tk::truth(compact)) tk::raise(mod.attr("NotSupportedError"));
                 // epoch_based selects after_epoch or after_iteration; the training start and end
                 // triggers are on only with userinfo.
                 tk::super(self).attr("__init__")(*args, py::arg("priority") = priority,
                                                  py::arg("after_epoch") = epoch_based,
                                                  py::arg("after_iteration") = py::bool_(!tk::truth(epoch_based)),
                                                  py::arg("before_training") = userinfo,
                                                  py::arg("after_training") = userinfo);
                 self.attr("compact") = compact;
                 self.attr("userinfo") = userinfo;
             },
             R"(Progress logging. Keywords: compact=True (the only form), userinfo=False (the caller's
progress marks), priority=-10, epoch_based=True (one line per epoch, else per iteration).

Raises NotSupportedError without `compact`, TypeError for another keyword.)")
        .def("event_do(self, event)", &pretty_event,
             "Logs the step's line and the extensions' own lines; marks each quarter of the steps.")
        .def_static("format_float(f)", &format_float,
                    R"(A float as text: four significant digits below 1, two decimals above; other values as
they are.)")
        .finish();
}

// ---------------------------------------------------------------- scheduler

void define_scheduler(py::module_& m) {
    tk::ClassBuilder(m, "AbstractLRScheduler", {m.attr("PubSub")})
        .doc("Steps a native learning-rate scheduler at its events (without a value) and on the messages it "
          "receives (with their value); publishes 'learning_rate' when the rate changes. The adaptor "
          "supplies `_step_lr`, `dump_native_info`, `load_native_info` and `get_default_scheduler_dict`.")
        .def("__init__(self, native_scheduler, **triggers)",
             [](py::object self, py::object native_scheduler, py::kwargs triggers) {
                 tk::super(self).attr("__init__")(**triggers);
                 self.attr("native_scheduler") = native_scheduler;
                 // None until the first step, so the first rate differs from it and is published,
                 // unless _step_lr itself returns None.
                 self.attr("_current_lr") = py::none();
             },
             "Steps `native_scheduler` at the events of `triggers`.")
        .def("__getstate__(self)", [](py::object self) { return state_without(self, {"native_scheduler"}); })
        .def("step_lr(self, destination, *args, **kwargs)",
             [](py::object self, py::object destination, py::args args, py::kwargs kwargs) {
                 // Publishes only on a change: steps that leave the rate equal to `_current_lr`
                 // send nothing.
                 py::object lr = self.attr("_step_lr")(*args, **kwargs);
                 if (tk::equal(lr, self.attr("_current_lr"))) return;
                 self.attr("_current_lr") = lr;
                 self.attr("publish_state_message")("learning_rate", lr, destination);
             },
             R"(Steps the scheduler with `args` and `kwargs`; publishes 'learning_rate' to `destination`
when the rate changed.)")
        .def("_step_lr(self, *args, **kwargs)",
             [](py::object, py::args, py::kwargs) -> py::object { tk::raise(tk::NotImplementedError()); })
        .def("event_do(self, event)", [](py::object self, py::object event) { self.attr("step_lr")(event.attr("destination")); },
             "Steps the scheduler without a value.")
        .def("message_do(self, message)",
             [](py::object self, py::object message) {
                 // The message's value is the single positional argument given to _step_lr.
                 self.attr("step_lr")(message.attr("destination"), message.attr("value"));
             },
             "Steps the scheduler with the message's value.")
        .def_abstract("dump_native_info(self)", [](py::object) { return py::none(); },
                      "The native scheduler's state.")
        .def_abstract("load_native_info(self, native_state)", [](py::object, py::object) { return py::none(); },
                      "A native scheduler restored from `native_state`.")
        .def("__checkpoint_dump__(self)", [](py::object self) { return self.attr("dump_native_info")(); })
        .attr("__checkpoint_load__", decorated([](py::object self, py::object fresh, py::object, py::object dumped) {
                  // The native scheduler is left out of the pickled state by `__getstate__`; the
                  // fresh extension's load_native_info rebuilds it from the dump.
                  self.attr("native_scheduler") = fresh.attr("load_native_info")(dumped);
              }))
        .def("__checkpoint_hash__(self)",
             [](py::object self) { return py::type::of(self.attr("native_scheduler")).attr("__name__"); })
        .def_classmethod("get_default_scheduler_dict(cls, task=None)",
                         [](py::object, py::object) -> py::object { tk::raise(tk::NotImplementedError()); },
                         "The adaptor's default scheduler settings for `task`.")
        .finish();
}

// ---------------------------------------------------------------- iteration limit and timing

void define_timing(py::module_& m) {
    tk::ClassBuilder(m, "IterateAndBreak", {loop::core("SubscriberExtension")})
        .doc("Ends the loop once it has run `nb_iterations` iterations, whatever else says.")
        .def("__init__(self, nb_iterations=1)",
             [](py::object self, py::object nb_iterations) {
                 tk::super(self).attr("__init__")(py::arg("after_iteration") = true);
                 self.attr("nb_iterations") = nb_iterations;
             },
             "A limit of `nb_iterations` iterations.")
        .def("event_do(self, event)",
             [](py::object self, py::object) {
                 // Compares the extension's `iterations` with the limit after every iteration;
                 // each event at or past the limit warns again and sets finished.
                 if (tk::greater_equal(self.attr("iterations"), self.attr("nb_iterations"))) {
                     mod.warning("FORCE FINISHING TRAINING LOOP");
                     self.attr("ml_state").attr("finished") = true;
                 }
             },
             "Ends the loop once the iteration count reaches the limit.")
        .finish();

    tk::ClassBuilder(m, "LoopTimer", {m.attr("PubSub")})
        .doc("Times epochs and iterations; publishes 'epoch_time' and 'iteration_time' after each epoch.")
        .def("__init__(self, timing_on='both')",
             [](py::object self, py::object timing_on) {
                 // Only 'epoch', 'iteration' and 'both' are accepted.
                 TK_ASSERT(tk::equal(timing_on, "epoch") || tk::equal(timing_on, "iteration") ||
                           tk::equal(timing_on, "both"));
                 tk::super(self).attr("__init__")(py::arg("before_iteration") = true, py::arg("after_iteration") = true,
                                                  py::arg("before_epoch") = true, py::arg("after_epoch") = true,
                                                  py::arg("priority") = 100);
                 // Iteration durations accumulate here and are published as their sum after each
                 // epoch.
                 self.attr("_iteration_aggregator") = tk::lookup("brenholt.profiler.utils", "AverageAggregator")();
                 self.attr("_e_start") = py::none();
                 self.attr("_i_start") = py::none();
                 self.attr("_timing_on") = timing_on;
             },
             "A timer of 'epoch', 'iteration' or 'both'.")
        .def("event_do(self, event)",
             [](py::object self, py::object event) {
                 if (loop::is_event(event, "before_iteration")) {
                     self.attr("_i_start") = clock();
                     // From the first before_iteration on, the timer runs at priority -9, last
                     // among the extensions by TimeBatchesAndBreak's note, so the iteration clock
                     // stops after the others' work; after_epoch puts it back to 100.
                     self.attr("priority") = -9;
                 } else if (loop::is_event(event, "before_epoch")) {
                     self.attr("_e_start") = clock();
                 } else if (loop::is_event(event, "after_iteration")) {
                     py::object now = clock();
                     // abs keeps the duration non-negative even if the wall clock was set back
                     // between the readings.
                     self.attr("_iteration_aggregator").attr("update")(tk::builtin("abs")(now - self.attr("_i_start")));
                     self.attr("_i_start") = py::none();
                 } else if (loop::is_event(event, "after_epoch")) {
                     py::object now = clock();
                     py::object duration = tk::builtin("abs")(now - self.attr("_e_start"));
                     self.attr("_e_start") = py::none();
                     py::object on = self.attr("_timing_on");
                     if (tk::equal(on, "epoch") || tk::equal(on, "both"))
                         self.attr("publish_state_message")("epoch_time", duration, "epoch");
                     if (tk::equal(on, "iteration") || tk::equal(on, "both"))
                         self.attr("publish_state_message")(
                             "iteration_time", self.attr("_iteration_aggregator").attr("get_sum")(), "epoch");
                     self.attr("priority") = 100;
                 }
             },
             "Starts or stops the epoch and iteration clocks; publishes the times after each epoch.")
        .finish();

    // Besides a count below 1, a bool is refused for nb_batch even though Python treats True as
    // the integer 1.
    tk::ClassBuilder(m, "TimeBatchesAndBreak", {m.attr("LoopTimer")})
        .doc("Turns the loop into a timing run: one untimed batch, `nb_batch` timed ones, then the end; "
             "publishes 'mean_iteration_time'. A batch is timed from the end of the one before it, so that "
             "its fetching and every extension's work on it count, as they do in a training's epoch.")
        .def("__init__(self, nb_batch=1)",
             [](py::object self, py::object nb_batch) {
                 // Checked now: a bad count would only fail after the timing run.
                 if (!PyLong_Check(nb_batch.ptr()) || PyBool_Check(nb_batch.ptr()) ||
                     !tk::greater_equal(nb_batch, py::int_(1)))
                     tk::raise(tk::ValueError(), tk::format("nb_batch must be an integer >= 1, got {!r}", nb_batch));
                 // Timing on 'iteration' means 'epoch_time' is never published; the training start
                 // and end triggers are added for the timing run.
                 tk::super(self).attr("__init__")(py::arg("timing_on") = "iteration");
                 self.attr("add_triggers_from_keywords")(py::arg("before_training") = true,
                                                         py::arg("after_training") = true);
                 self.attr("nb_batch") = nb_batch;
                 // `_i` starts at -1: the first after_iteration only records `_last_end`, so the
                 // first batch is untimed. Example with nb_batch 2: after batch 1 `_i` is 0;
                 // batches 2 and 3 each add one gap, and after batch 3 `_i` reaches 2, which sets
                 // finished.
                 self.attr("_i") = -1;
                 self.attr("_iterate_and_break_present") = false;
             },
             R"(A timing run of `nb_batch` timed batches.

Raises ValueError unless `nb_batch` is an integer >= 1.)")
        .def("event_do(self, event)",
             [](py::object self, py::object event) {
                 py::object loop = main_loop(self);
                 if (loop::is_event(event, "before_training")) {
                     py::object found = loop.attr("get_extension")(py::arg("instance_type") = mod.attr("IterateAndBreak"));
                     if (!found.is_none()) {
                         self.attr("_iterate_and_break_present") = true;
                         mod.debug(tk::format("{} detected an IterateAndBreak, timing could be corrupted", self));
                     }
                     mod.debug(tk::format("Timing loop with {}+1 batch, will force break it afterwards", self.attr("nb_batch")));
                     // The MainLoopFinisher is removed so that no flag ends the timing run early,
                     // and `corrupted` makes Checkpoint skip saving.
                     loop.attr("pop_extension")(py::arg("instance_type") = mod.attr("MainLoopFinisher"));
                     loop.attr("corrupted") = true;
                 } else if (loop::is_event(event, "before_iteration")) {
                     // Last after each batch, so that the other extensions' work on it is timed with it.
                     self.attr("priority") = -9;
                 } else if (loop::is_event(event, "after_iteration")) {
                     // From the end of the batch before: the time between two batches' steps (the next
                     // batch's fetching, the extensions' work) is as much the epoch's as the step itself.
                     py::object now = monotonic_clock();
                     if (tk::greater_equal(self.attr("_i"), py::int_(0)))
                         self.attr("_iteration_aggregator").attr("update")(now - self.attr("_last_end"));
                     self.attr("_last_end") = now;
                     self.attr("_i") = py::object(self.attr("_i")) + py::int_(1);
                     if (tk::equal(self.attr("_i"), self.attr("nb_batch")))
                         self.attr("ml_state").attr("finished") = true;
                 } else if (loop::is_event(event, "after_training")) {
                     py::object aggregator = self.attr("_iteration_aggregator");
                     py::object value;
                     // With an IterateAndBreak present, a RuntimeError from the aggregator's get
                     // is published as 0 instead.
                     if (tk::truth(self.attr("_iterate_and_break_present"))) {
                         try {
                             value = aggregator.attr("get")();
                         } catch (py::error_already_set& e) {
                             if (!e.matches(PyExc_RuntimeError)) throw;
                             value = py::int_(0);
                         }
                     } else {
                         // Without one, `_i` must equal nb_batch, meaning nb_batch + 1 batches
                         // ran.
                         if (!tk::equal(self.attr("_i"), self.attr("nb_batch")))
                             tk::raise(tk::RuntimeError(),
                                       tk::percent("Could not time the loop, %d iterations were requested but only "
                                                   "%d were ran",
                                                   py::make_tuple(self.attr("nb_batch"), self.attr("_i"))));
                         value = aggregator.attr("get")();
                     }
                     self.attr("publish_state_message")("mean_iteration_time", value, "global");
                 }
             },
             R"(Runs the timing: takes the loop over before training, times the batches after the first,
ends the loop and publishes 'mean_iteration_time'.

Raises RuntimeError when fewer batches ran than were asked for.)")
        .finish();

    tk::ClassBuilder(m, "NaNBreaker", {m.attr("PubSub")})
        .doc("Ends the loop when the main training loss turns NaN or infinite, at the first batch that gives "
             "one, and notes where in the loop state ('nonfinite_loss').")
        .def("__init__(self)",
             [](py::object self) { tk::super(self).attr("__init__")(py::arg("before_training") = true); },
             "A breaker set up before training.")
        .def("event_do(self, event)",
             [](py::object self, py::object) {
                 py::object loop = main_loop(self);
                 py::object finisher = loop.attr("get_extension")(py::arg("instance_type") = mod.attr("MainLoopFinisher"));
                 py::object monitor = loop.attr("get_extension")(py::arg("instance_type") = mod.attr("TrainingLossMonitoring"));
                 // Without a finisher or a loss monitor nothing is connected, and the breaker
                 // never receives a loss.
                 if (finisher.is_none() || monitor.is_none()) return;
                 // The membership test keeps the finisher from being subscribed to the breaker
                 // twice.
                 if (!tk::contains(self.attr("subscribers"), finisher)) finisher.attr("subscribe")(self);
                 self.attr("subscribe")(monitor.attr("tracker"));
                 // The tracker reports an epoch's mean loss only when the epoch ends: every batch after
                 // the first bad one would be trained from NaN weights. The monitor hands over each
                 // batch's loss as it comes.
                 self.attr("subscribe")(monitor);
             },
             "Connects the loss monitor and its tracker to the breaker and the breaker to the loop's finisher.")
        .def("message_do(self, message)",
             [](py::object self, py::object message) {
                 // Both tests on the main loss only: an auxiliary loss neither trips it by being
                 // infinite nor escapes it by being NaN where the main one is.
                 if (!tk::equal(message.attr("key"), "__loss__")) return;
                 py::object value = message.attr("value");
                 // numpy.isnan and numpy.isinf on the value: a finite loss returns here without
                 // publishing.
                 if (!tk::truth(tk::call("numpy", "isnan", value)) && !tk::truth(tk::call("numpy", "isinf", value)))
                     return;
                 mod.debug("Breaking loop over NaN loss");
                 py::object state = self.attr("ml_state");
                 // 'nonfinite_loss' is written only while the state lacks it, so later bad batches
                 // leave the first record in place.
                 if (state.attr("get")("nonfinite_loss").is_none()) {
                     // The first bad batch is the one to report; the epoch's mean that follows is NaN too.
                     py::object loop = main_loop(self);
                     // The epoch is current_epoch_nb + 1, making it 1-based.
                     py::dict where;
                     where["value"] = value;
                     where["split"] = loop.attr("train_split");
                     where["epoch"] = py::object(loop.attr("current_epoch_nb")) + py::int_(1);
                     // The batch is recorded only for a per-iteration message; a message about the
                     // epoch's mean records None.
                     bool per_batch = tk::equal(message.attr("destination"), "iteration");
                     where["batch"] = per_batch ? py::object(loop.attr("_batches_done")) : py::object(py::none());
                     self.attr("state_update")("nonfinite_loss", where, "global");
                 }
                 // 'loss_is_nan' is published on every bad loss; the finisher, subscribed above,
                 // ends the loop on it.
                 self.attr("publish_state_message")("loss_is_nan", true, message.attr("destination"));
             },
             R"(Publishes 'loss_is_nan' when the main loss is NaN or infinite; the first time, also writes
'nonfinite_loss' (value, split, 1-based epoch and batch) at the root of the loop state.)")
        .finish();
}

// ---------------------------------------------------------------- callbacks and the second model

void define_callbacks_and_ema(py::module_& m) {
    tk::ClassBuilder(m, "CheckpointLoadCallbacks", {loop::core("SubscriberExtension")})
        .doc("Calls the caller's functions with the loop when a reloaded loop starts.")
        .def("__init__(self, callbacks)",
             [](py::object self, py::object callbacks) {
                 tk::super(self).attr("__init__")(py::arg("at_reloading") = true);
                 // A single function or several are stored as a tuple by cast_tuple.
                 self.attr("callbacks") = tk::call("tarvelo.core.tools", "cast_tuple", callbacks);
             },
             "Calls `callbacks` (one function or several) with the reloaded loop.")
        .def("__getstate__(self)", [](py::object self) { return state_without(self, {"callbacks"}); })
        .def("__checkpoint_load__(self, fresh_loop, dumped_state)",
             [](py::object self, py::object fresh_loop, py::object) {
                 // Not wrapped by the decorator: a fresh loop without this extension leaves it
                 // with an empty tuple instead of raising.
                 py::object ext =
                     fresh_loop.attr("get_extension")(py::arg("instance_type") = mod.attr("CheckpointLoadCallbacks"));
                 self.attr("callbacks") = ext.is_none() ? py::object(py::tuple()) : py::object(ext.attr("callbacks"));
             },
             "Takes the callbacks of the fresh loop's own extension (none when it has none).")
        .def("event_do(self, event)",
             [](py::object self, py::object) {
                 py::object callbacks = self.attr("callbacks");
                 if (py::len(callbacks)) mod.debug("Executing checkpoint load callbacks");
                 // Each callback receives the loop, in tuple order.
                 for (py::handle f : callbacks) f(main_loop(self));
             },
             "Calls each callback with the loop.")
        .finish();

    tk::ClassBuilder(m, "EvalModelTrainer", {loop::core("SubscriberExtension")})
        .doc("Keeps a second model (e.g. a moving average) updated from the trained one after every iteration "
           "and epoch; evaluation and the best-model copy use it.")
        .def("__init__(self, model, native_trainer_cls, **kwargs)",
             [](py::object self, py::object model, py::object native_trainer_cls, py::kwargs kwargs) {
                 // The trainer's `model` is set here to the clone's native model, so a `model`
                 // keyword is refused.
                 refuse_given(kwargs, "model", self);
                 tk::super(self).attr("__init__")(py::arg("after_iteration") = true, py::arg("after_epoch") = true);
                 // The second trainer works on a clone, so it does not change the trained model in
                 // place.
                 py::object clone = model.attr("clone")();
                 self.attr("model") = clone;
                 self.attr("native_trainer") = native_trainer_cls(py::arg("model") = clone.attr("native_model"), **kwargs);
             },
             R"(A second model: a copy of `model` updated by native_trainer_cls(model=<its native model>,
**kwargs).)")
        .def("setup(self)", [](py::object self) { tk::super(self).attr("setup")(); }, "Sets the extension up.")
        .def("event_do(self, event)",
             [](py::object self, py::object event) {
                 py::object loop = main_loop(self);
                 // update receives the step kind, the step number and the trained native model.
                 if (loop::is_event(event, "after_iteration"))
                     self.attr("native_trainer").attr("update")("iteration", loop.attr("current_iteration_nb"),
                                                                loop.attr("model").attr("native_model"));
                 else if (loop::is_event(event, "after_epoch"))
                     self.attr("native_trainer").attr("update")("epoch", loop.attr("current_epoch_nb"),
                                                                loop.attr("model").attr("native_model"));
             },
             "Updates the second model from the trained one after an iteration or an epoch.")
        .def("__getstate__(self)", [](py::object self) { return state_without(self, {"model", "native_trainer"}); })
        .def("__checkpoint_dump__(self)",
             [](py::object self) {
                 // The dump pairs the trainer's native state with the second model's, under
                 // 'trainer' and 'model'; both are left out of the pickled state by
                 // `__getstate__`.
                 py::object trainer = self.attr("native_trainer").attr("dump_native_info")();
                 py::object model = self.attr("model").attr("dump_native_info")();
                 py::dict out;
                 out["model"] = model;
                 out["trainer"] = trainer;
                 return out;
             })
        .attr("__checkpoint_load__", decorated([](py::object self, py::object fresh, py::object fresh_loop, py::object dumped) {
                  // The second model is rebuilt from a clone of the fresh loop's model and the
                  // dumped weights; the fresh extension's trainer is taken over and pointed at
                  // that model's native model before its state is loaded.
                  py::object model = fresh_loop.attr("model").attr("clone")().attr("load_native_info")(dumped["model"]);
                  self.attr("model") = model;
                  py::object trainer = fresh.attr("native_trainer");
                  self.attr("native_trainer") = trainer;
                  trainer.attr("model") = model.attr("native_model");
                  trainer.attr("load_native_info")(dumped["trainer"]);
              }))
        .finish();
}

}  // namespace

PYBIND11_MODULE(extension, m) {
    // Re-exported so that code importing this module reaches the core bases through it.
    for (const char* name : {"SubscriberExtension", "PublisherExtension", "TrainingLoopReturnValue"})
        m.attr(name) = loop::core(name);
    tk::init_logger(m);
    py::list all;
    for (const char* name : {"Monitoring", "Tracking", "SplitEval", "MainLoopFinisher", "TrainingLossMonitoring",
                             "IterateAndBreak", "BestValue", "PatienceCounter", "PrettyLogging", "VanishingValue",
                             "MaxSteps", "BestModelSelector", "Checkpoint", "LoopTimer", "TimeBatchesAndBreak",
                             "NaNBreaker", "ComparingValue", "CheckpointLoadCallbacks", "EvalModelTrainer"})
        all.append(name);
    // `__all__` lists the concrete extensions; the base classes and helper functions defined below
    // stay out of it.
    m.attr("__all__") = all;
    tk::def_function(m, "str_to_operator(s)", &str_to_operator,
                     R"(The comparison named 'greater' or 'lower'; any non-text value is returned unchanged.

Raises TypeError for another name.)");
    tk::def_function(m, "checkpoint_load_decorator(checkpoint_load_method)", &checkpoint_load_decorator,
                     "Writes a loop-checkpoint load hook that receives the fresh loop's extension of its own class.");
    define_bases(m);
    define_checked_metric(m);
    define_monitoring(m);
    define_flags(m);
    define_limits(m);
    define_checkpoint(m);
    define_selector(m);
    define_pretty_logging(m);
    define_scheduler(m);
    define_timing(m);
    define_callbacks_and_ema(m);
}
