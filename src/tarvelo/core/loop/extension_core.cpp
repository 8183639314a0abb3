// The training loop's message system: loop events, state messages and triggers, and the three
// roots of every loop extension (the extension base, the publisher and the subscriber).
#include "tarvelo/core/loop/common.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.tools", {"cast_tuple"}},
};

namespace {

// Passed as the `module` of both generated namedtuples, so their `__module__` names this extension
// module rather than `collections`.
const char* MODULE = "tarvelo.core.loop.extension_core";

// Methods look up classes through `mod` by name each time they run (`Trigger`, `ModuloTrigger`,
// `StateMessage`, `TrainingLoopEvent`), so they reach the classes built in `define_records` no
// matter which class the method is called on.
const tk::Module mod(MODULE);

// The order matters twice: it is the order in which `SubscriberExtension.__init__` hands keywords
// to `add_triggers_from_keywords`, and it is exported as the module's `POSSIBLE_TRIGGERS` list
// that `factory_from_keyword` checks keys against. The underscore count selects the trigger form:
// one word ('epochs'), two ('after_epoch') or three ('after_n_epoch').
const std::vector<std::string> POSSIBLE_TRIGGERS = {
    "before_training",    "before_epoch",      "after_epoch", "after_training", "before_n_epoch",
    "after_n_epoch",      "before_n_iteration", "after_n_iteration", "epochs", "iterations",
    "after_iteration",    "before_iteration",  "at_reloading"};

// Builds a namedtuple with the fields (key, value, destination). namedtuple defaults apply to the
// rightmost fields, so `None` as defaults makes all three fields required, and `(None,)` makes
// only `destination` optional.
py::object namedtuple(py::module_& m, const char* name, py::object defaults) {
    py::list fields;
    for (const char* f : {"key", "value", "destination"}) fields.append(f);
    return tk::call("collections", "namedtuple", name, fields, py::arg("defaults") = defaults,
                    py::arg("module") = MODULE);
}

// ---------------------------------------------------------------- records

void define_records(py::module_& m) {
    py::object state_tuple = namedtuple(m, "StateMessageTuple", py::none());
    // With `destination` defaulting to None, `TrainingLoopEvent(key, value)` and the triggers
    // built on it need only two arguments. `StateMessage` always needs all three.
    py::object event_tuple = namedtuple(m, "TrainingLoopEventTuple", py::make_tuple(py::none()));
    m.attr("_StateMessageTuple") = state_tuple;
    m.attr("_TrainingLoopEventTuple") = event_tuple;

    // An empty `__slots__` keeps the namedtuple subclass without a per-instance dictionary, so
    // instances stay plain tuples.
    tk::ClassBuilder(m, "StateMessage", {state_tuple})
        .doc("A value a publisher writes into the loop state at one of its levels.")
        .attr("__slots__", py::tuple())
        .finish();

    // An event equals its own name (in both orders); otherwise it compares as a triple. Equality
    // without a hash leaves events unhashable, as intended.
    tk::ClassBuilder(m, "TrainingLoopEvent", {event_tuple})
        .doc("One loop event, e.g. 'after_epoch', with the epoch or iteration number it concerns.")
        .attr("__slots__", py::tuple())
        .def("__eq__(self, other)",
             [](py::object self, py::object other) -> py::object {
                 // Only the first field, the event name, is compared. For example,
                 // TrainingLoopEvent('after_epoch', 3, 'epoch') == 'after_epoch' is True whatever
                 // the epoch number is.
                 if (PyUnicode_Check(other.ptr())) return py::bool_(tk::equal(self[py::int_(0)], other));
                 // Calling `tuple.__eq__` directly returns NotImplemented for a non-tuple, which
                 // lets Python try the other operand's comparison.
                 return tk::builtin("tuple").attr("__eq__")(self, other);
             },
             "Equal to its own name (a str), else compared as a (key, value, destination) triple.")
        // The tuple's own != would ignore the name rule, so `event != "after_epoch"` would be true
        // for that very event.
        .def("__ne__(self, other)",
             [](py::object self, py::object other) -> py::object {
                 py::object eq = self.attr("__eq__")(other);
                 // NotImplemented is handed back unchanged. Negating it would turn "cannot
                 // compare" into a definite answer and stop Python from trying the reflected
                 // comparison.
                 if (tk::is_not_implemented(eq)) return eq;
                 return py::bool_(!tk::truth(eq));
             },
             "The negation of `__eq__`.")
        .attr("__hash__", py::none())
        .finish();

    // A trigger reuses the event triple: `key` is the event name it watches, `value` is its
    // parameter (None, a period, or a list of numbers), and `destination` stays None.
    py::object trigger =
        tk::ClassBuilder(m, "Trigger", {event_tuple})
            .doc("A condition on loop events: fires on events of its name.")
            .attr("__slots__", py::tuple())
            .def("triggered(self, event)",
                 [](py::object self, py::object event) { return tk::equal(event.attr("key"), self[py::int_(0)]); },
                 "True when `event` has this trigger's name.")
            .def_classmethod(
                "factory(cls, key, value=None)",
                [](py::object cls, py::object key, py::object value) -> py::object {
                    // With no value the result is an instance of `cls`, and it fires on every
                    // event with that name.
                    if (value.is_none()) return cls(key, value, py::none());
                    // bool is an int subclass, so True arrives here as a period of 1, and False
                    // fails the zero check below.
                    if (PyLong_Check(value.ptr())) {
                        // A period of 0 would fail at the first event, long after the bad setting.
                        if (!tk::truth(value))
                            tk::raise(tk::ValueError(),
                                      tk::format("the period of a trigger on '{}' must not be 0", key));
                        // Built through `mod` rather than `cls`, so calling `factory` on a
                        // subclass still yields a `ModuloTrigger`.
                        return mod.attr("ModuloTrigger")(key, value, py::none());
                    }
                    // Any other type, such as a str or float, falls through to the TypeError.
                    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
                        return mod.attr("ContainsTrigger")(key, value, py::none());
                    tk::raise(tk::TypeError(), "Base factory only knows how to build three types from type(n)");
                },
                R"(The trigger on events named `key`.

Parameters
----------
value : None (every such event), an int n (every n-th), or a list/tuple of the event numbers to fire on.)")
            .def_classmethod(
                "factory_from_keyword(cls, key, value=None)",
                [](py::object, py::object key, py::object value) -> py::object {
                    // `cls` is ignored, and every keyword trigger is built by the base
                    // `Trigger.factory`.
                    py::object trigger = mod.attr("Trigger");
                    if (!tk::contains(mod.attr("POSSIBLE_TRIGGERS"), key))
                        tk::raise(tk::TypeError(),
                                  tk::percent("Does not recognize '%s' to turn into a Trigger", py::make_tuple(key)));
                    // Example for the one-word form: 'epochs' with [3, 5] gives the name
                    // 'after_epoch' (the word minus its last letter) and a ContainsTrigger on (3,
                    // 5), because the value goes through cast_tuple first and the factory only
                    // accepts a list or tuple.
                    py::list words = key.attr("split")("_");
                    size_t n = py::len(words);
                    if (n == 1) {
                        // 'epochs' and 'iterations' need the numbers to list.
                        // `add_triggers_from_keywords` already skips None before calling here.
                        TK_ASSERT(!value.is_none());
                        std::string word = py::cast<std::string>(words[0]);
                        return trigger.attr("factory")("after_" + word.substr(0, word.size() - 1),
                                                       tk::call("tarvelo.core.tools", "cast_tuple", value));
                    }
                    // Two-word keys use the key as-is and ignore the value, so after_epoch=True
                    // and after_epoch=5 both fire on every epoch. Numbered events get a
                    // ModuloTrigger with period 1, because n % 1 is always 0; 'before_training' or
                    // 'at_reloading' get a plain Trigger.
                    if (n == 2) {
                        py::object what = words[1];
                        bool numbered = tk::equal(what, "epoch") || tk::equal(what, "iteration");
                        return trigger.attr("factory")(key, numbered ? py::object(py::int_(1)) : py::object(py::none()));
                    }
                    // Three words drop the middle 'n': ('after_n_epoch', 2) becomes
                    // factory('after_epoch', 2), which is a ModuloTrigger firing at epochs 2, 4, 6
                    // and so on.
                    if (n == 3) {
                        TK_ASSERT(!value.is_none());
                        return trigger.attr("factory")(py::str(words[0]) + py::str("_") + py::str(words[2]), value);
                    }
                    // Only a key of four or more words gets here, and none of the
                    // POSSIBLE_TRIGGERS has that many.
                    tk::raise(tk::TypeError(),
                              tk::format("Trigger creation bad format from key='{}', value='{}'", key, value));
                },
                R"(The trigger a subscriber keyword describes (one of POSSIBLE_TRIGGERS).

Example
-------
>>> Trigger.factory_from_keyword('after_n_epoch', 2)   # every second epoch
>>> Trigger.factory_from_keyword('epochs', [3, 5])     # after epochs 3 and 5)")
            .finish();

    tk::ClassBuilder(m, "ModuloTrigger", {trigger})
        .doc("Fires on every n-th event of its name (n is the value).")
        .attr("__slots__", py::tuple())
        .def("triggered(self, event)",
             [](py::object self, py::object event) -> py::object {
                 // The name check comes first, so the remainder is only taken for events this
                 // trigger watches.
                 if (!tk::truth(tk::super(self).attr("triggered")(event))) return py::bool_(false);
                 py::object value = event.attr("value"), modulus = self[py::int_(1)];
                 // Example: with a period of 2, an event number of 4 leaves 0 and fires, while 3
                 // leaves 1 and does not. PyNumber_Remainder returns a new reference, or null with
                 // a Python error set.
                 PyObject* rest = PyNumber_Remainder(value.ptr(), modulus.ptr());
                 if (!rest) throw py::error_already_set();
                 return py::bool_(tk::equal(py::reinterpret_steal<py::object>(rest), py::int_(0)));
             },
             "True for an event of this name whose number is a multiple of the period.")
        .finish();
    tk::ClassBuilder(m, "ContainsTrigger", {trigger})
        .doc("Fires on the events of its name whose number is listed in its value.")
        .attr("__slots__", py::tuple())
        .def("triggered(self, event)",
             [](py::object self, py::object event) -> py::object {
                 if (!tk::truth(tk::super(self).attr("triggered")(event))) return py::bool_(false);
                 // Plain membership: a ContainsTrigger on (3, 5) fires for after_epoch at epoch 5
                 // and not at epoch 4.
                 return py::bool_(tk::contains(self[py::int_(1)], event.attr("value")));
             },
             "True for an event of this name whose number is listed.")
        .finish();

    // `stack` records every (publisher, value) pair in the order they were pushed; `rval` is the
    // latest value pushed with `make_as_rval`.
    tk::ClassBuilder(m, "TrainingLoopReturnValue")
        .doc("What the loop passes along its final callbacks; it returns `rval`.")
        .def("__init__(self)",
             [](py::object self) {
                 self.attr("rval") = py::none();
                 self.attr("stack") = py::list();
             },
             "No return value yet, an empty stack.")
        .def("update(self, publisher, val, make_as_rval=True)",
             [](py::object self, py::object publisher, py::object val, py::object make_as_rval) {
                 self.attr("stack").attr("append")(py::make_tuple(publisher, val));
                 // With a false `make_as_rval` the pair is only recorded, and `rval` keeps
                 // whatever value it had before.
                 if (tk::truth(make_as_rval)) self.attr("rval") = val;
                 return self;
             },
             "Push (publisher, val) on the stack and, with `make_as_rval`, make `val` the return value; "
             "returns self.")
        .finish();
}

// ---------------------------------------------------------------- extension base

py::object main_loop(py::handle self) { return self.attr("main_loop"); }

// Returns the base class so the publisher and subscriber can derive from it.
py::object define_extension(py::module_& m) {
    // Each shortcut builds a read-only property that forwards to the loop's attribute of that
    // name. Because it reads `main_loop` through the guard property, an extension not yet added to
    // a loop raises the RuntimeError instead of reading a None.
    auto shortcut = [](const char* name) {
        return [name](py::object self) { return main_loop(self).attr(name); };
    };
    return tk::ClassBuilder(m, "TrainingLoopExtension")
        .doc("The base of every loop extension: knows its loop (`main_loop`) once added to one.")
        .def("__init__(self, name=None, **kwargs)",
             [](py::object self, py::object name, py::kwargs kwargs) {
                 // The end of every constructor chain: a keyword no class took is a mistake.
                 for (auto item : kwargs)
                     tk::raise(tk::TypeError(), tk::format("{}() got an unexpected keyword argument '{}'",
                                                           py::type::of(self).attr("__name__"), item.first));
                 // Goes through the `main_loop` property setter into the instance dictionary; from
                 // here until a loop is assigned, reading `main_loop` raises RuntimeError.
                 self.attr("main_loop") = py::none();
                 // Stored as given; the `name` property falls back to the class name whenever this
                 // value is falsy.
                 self.attr("_name") = name;
             },
             "An extension named `name` (default: its class name); any other keyword is a TypeError.")
        .def("__getstate__(self)",
             [](py::object self) {
                 // The instance dictionary is copied before `main_loop` is dropped, so the live
                 // extension keeps its loop while the pickled state leaves it out.
                 return loop::drop_keys(tk::builtin("dict")(tk::instance_dict(self)), {"main_loop"});
             },
             "The instance state without the loop.")
        .def("setup(self)", [](py::object) { return py::none(); },
             "Called when the extension is added to its loop; nothing here.")
        .def_property("name",
                      [](py::object self) -> py::object {
                          py::object name = self.attr("_name");
                          if (tk::truth(name)) return name;
                          return py::type::of(self).attr("__name__");
                      })
        .def_property("epochs", shortcut("epochs"))
        .def_property("iterations", shortcut("iterations"))
        .def_property("current_epoch_nb", shortcut("current_epoch_nb"))
        .def_property("current_iteration_nb", shortcut("current_iteration_nb"))
        .def("get_timestamp(self)", [](py::object self) { return main_loop(self).attr("get_timestamp")(); },
             "The loop's timestamp.")
        .def_property("data_splits", shortcut("data_splits"))
        .def_property("ml_state", shortcut("state"))
        .def("to_log(self)", [](py::object) { return py::none(); },
             "What the extension adds to the loop's log; nothing here.")
        // The guard on `main_loop`, as a data descriptor over the instance dictionary: only this
        // name pays for it. A loop not yet set is an error naming the extension; an unpickled
        // extension has no entry at all, which reads as a plain AttributeError.
        .def_property(
            "main_loop",
            [](py::object self) -> py::object {
                PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
                if (!dict) throw py::error_already_set();
                py::object d = py::reinterpret_steal<py::object>(dict);
                PyObject* value = PyDict_GetItemString(d.ptr(), "main_loop");
                if (!value)
                    tk::raise(tk::AttributeError(),
                              tk::format("'{}' object has no attribute 'main_loop'",
                                         py::type::of(self).attr("__name__")));
                if (value == Py_None)
                    tk::raise(tk::RuntimeError(),
                              tk::format("Did you forget to add {} to the training loop?", py::str(self)));
                return py::reinterpret_borrow<py::object>(value);
            },
            [](py::object self, py::object value) { tk::instance_dict(self)["main_loop"] = value; })
        .finish();
}

// ---------------------------------------------------------------- publisher

bool is_behavior(py::handle behavior, const char* name) { return tk::equal(behavior, name); }

// Publishers and subscribers both derive from the extension base passed in by the module
// initialiser.
void define_publisher(py::module_& m, py::object base) {
    py::object publisher =
        tk::ClassBuilder(m, "PublisherExtension", {base})
            .doc("An extension that hands messages to its subscribers and, by its behaviour, writes them into "
                 "the loop state.")
            .def("__init__(self, publish_behavior='both_state_sub', **kwargs)",
                 [](py::object self, py::object publish_behavior, py::kwargs kwargs) {
                     // The parent constructor runs first with the remaining keywords, so `name`
                     // reaches the base and any unknown keyword raises TypeError before any
                     // publisher field is set.
                     tk::super(self).attr("__init__")(**kwargs);
                     TK_ASSERT(is_behavior(publish_behavior, "both_state_sub") ||
                               is_behavior(publish_behavior, "if_no_sub") || is_behavior(publish_behavior, "only_sub"));
                     self.attr("publish_behavior") = publish_behavior;
                     // An ordered set, so subscribing twice registers once, and insertion order is
                     // kept for the priority sort.
                     self.attr("subscribers") = tk::call("ordered_set", "OrderedSet");
                     self.attr("muted") = false;
                 },
                 R"(A publisher with no subscribers yet.

Parameters
----------
publish_behavior : 'both_state_sub' (subscribers and the loop state), 'if_no_sub' (the state only when nobody subscribed) or 'only_sub'.)")
            .def("subscribers_by_priority(self, decreasing=True)",
                 [](py::object self, py::object decreasing) {
                     // `sorted` is stable, so subscribers of equal priority keep their
                     // subscription order. Example: priorities 10 and 20 are visited as 20 then
                     // 10, or as 10 then 20 with decreasing=False.
                     py::object sorted = tk::builtin("sorted")(
                         self.attr("subscribers"), py::arg("key") = tk::call("operator", "attrgetter", "priority"),
                         py::arg("reverse") = py::bool_(tk::truth(decreasing)));
                     return sorted.attr("__iter__")();
                 },
                 "An iterator over the subscribers by priority (highest first unless not `decreasing`).")
            .def("publish(self, message)",
                 [](py::object self, py::object message) {
                     // A muted publisher reaches neither its subscribers nor the state.
                     if (tk::truth(self.attr("muted"))) return;
                     // Subscribers receive before the state write below, so while handling the
                     // message they still see the state as it was before this message.
                     for (py::handle sub : self.attr("subscribers_by_priority")()) sub.attr("receive")(message);
                     py::object behavior = self.attr("publish_behavior");
                     // 'both_state_sub' always writes; 'if_no_sub' writes only when the subscriber
                     // set is empty; 'only_sub' never writes. As a result, events from the
                     // EventPublisher never reach the state.
                     bool write = is_behavior(behavior, "both_state_sub") ||
                                  (is_behavior(behavior, "if_no_sub") && py::len(self.attr("subscribers")) == 0);
                     if (write)
                         self.attr("state_update")(message.attr("key"), message.attr("value"),
                                                   message.attr("destination"));
                 },
                 "Hand `message` to the subscribers by priority and, by the behaviour, write it into the state; "
                 "nothing while muted.")
            .def("publish_state_message(self, key, value, destination=None)",
                 [](py::object self, py::object key, py::object value, py::object destination) {
                     // Only the exact string 'training' is renamed; every other destination, None
                     // included, passes through unchanged.
                     if (tk::equal(destination, "training")) destination = py::str("global");
                     self.attr("publish")(mod.attr("StateMessage")(key, value, destination));
                 },
                 "Publish a `StateMessage`; the destination 'training' is the state's 'global' level.")
            .def("state_update(self, key, value, destination)",
                 [](py::object self, py::object key, py::object value, py::object destination) {
                     // Goes through `ml_state`, that is the loop's `state`, so it needs the
                     // extension to be in a loop. The arguments are ordered (destination, key,
                     // value), which differs from the message's field order.
                     self.attr("ml_state").attr("nested_update")(destination, key, value);
                 },
                 "Write `value` under `key` at the state level `destination`.")
            .finish();

    // The event publisher publishes plain event names as strings and turns each into a
    // `TrainingLoopEvent` before handing it on.
    tk::ClassBuilder(m, "EventPublisher", {publisher})
        .doc("The loop's one publisher of loop events, to its subscribers only.")
        .def("__init__(self)",
             [](py::object self) { tk::super(self).attr("__init__")(py::arg("publish_behavior") = "only_sub"); },
             "A publisher to subscribers only.")
        .def("publish(self, message)",
             [](py::object self, py::object message) {
                 // The event name must split into exactly two words on '_': 'after_epoch' becomes
                 // ('after', 'epoch'), and 'before_training' becomes ('before', 'training').
                 std::vector<py::object> parts = tk::unpack(message.attr("split")("_"), 2);
                 // Events that are neither about epochs nor iterations, such as training or
                 // reloading, carry None as their number.
                 py::object n = py::none();
                 if (tk::equal(parts[1], "epoch"))
                     n = self.attr("current_epoch_nb");
                 else if (tk::equal(parts[1], "iteration"))
                     n = self.attr("current_iteration_nb");
                 // Example: 'after_epoch' published during epoch 4 becomes
                 // TrainingLoopEvent('after_epoch', 4, 'epoch'); the second word goes in
                 // `destination`.
                 py::object event = mod.attr("TrainingLoopEvent")(message, n, parts[1]);
                 // The base publish applies muting and priority order; with 'only_sub' nothing is
                 // written to the state.
                 tk::super(self).attr("publish")(event);
             },
             "Publish the event named `message` ('after_epoch', ...) with the current epoch or iteration "
             "number.")
        .finish();
}

// ---------------------------------------------------------------- subscriber

void define_subscriber(py::module_& m, py::object base) {
    // Each subscriber holds its own triggers, keys, priority and mute flag, and the publishers
    // call its `receive`.
    tk::ClassBuilder(m, "SubscriberExtension", {base})
        .doc("An extension that receives loop events (through its triggers) and messages (through its keys).")
        .def("__init__(self, priority=10, before_iteration=None, after_iteration=None, before_n_iteration=None, "
             "after_n_iteration=None, iterations=None, before_epoch=None, after_epoch=None, before_n_epoch=None, "
             "after_n_epoch=None, epochs=None, before_training=None, after_training=None, at_reloading=None, "
             "keys=None, custom_triggers=None, **kwargs)",
             [](py::object self, py::object priority, py::object before_iteration, py::object after_iteration,
                py::object before_n_iteration, py::object after_n_iteration, py::object iterations,
                py::object before_epoch, py::object after_epoch, py::object before_n_epoch,
                py::object after_n_epoch, py::object epochs, py::object before_training,
                py::object after_training, py::object at_reloading, py::object keys, py::object custom_triggers,
                py::kwargs kwargs) {
                 // The parent constructor runs first with the remaining keywords, so `name`
                 // reaches the base and an unknown keyword raises TypeError.
                 tk::super(self).attr("__init__")(**kwargs);
                 py::dict given;
                 given["before_iteration"] = before_iteration;
                 given["after_iteration"] = after_iteration;
                 given["before_n_iteration"] = before_n_iteration;
                 given["after_n_iteration"] = after_n_iteration;
                 given["iterations"] = iterations;
                 given["before_epoch"] = before_epoch;
                 given["after_epoch"] = after_epoch;
                 given["before_n_epoch"] = before_n_epoch;
                 given["after_n_epoch"] = after_n_epoch;
                 given["epochs"] = epochs;
                 given["before_training"] = before_training;
                 given["after_training"] = after_training;
                 given["at_reloading"] = at_reloading;
                 // Paired in the order of POSSIBLE_TRIGGERS, the order in which they enter the set.
                 py::dict ordered;
                 // Every name in POSSIBLE_TRIGGERS has an entry in `given`, so this reorders the
                 // keywords without dropping any.
                 for (const std::string& name : POSSIBLE_TRIGGERS) ordered[py::str(name)] = given[py::str(name)];
                 py::object cast_tuple = tk::lookup("tarvelo.core.tools", "cast_tuple");
                 // cast_tuple turns `keys` into a tuple; `receive` treats an empty result as
                 // "accept every key".
                 self.attr("keys") = cast_tuple(keys);
                 self.attr("priority") = priority;
                 self.attr("muted") = false;
                 py::object triggers = tk::call("ordered_set", "OrderedSet");
                 self.attr("_triggers") = triggers;
                 // Keyword triggers go in first, in POSSIBLE_TRIGGERS order, and custom triggers
                 // after them; a trigger equal to one already in the set is not added again.
                 self.attr("add_triggers_from_keywords")(**ordered);
                 for (py::handle t : cast_tuple(custom_triggers)) triggers.attr("add")(t);
             },
             R"(A subscriber fired by the events its trigger keywords describe and by the messages of `keys`.

Parameters
----------
priority : subscribers of higher priority receive first.
before_iteration ... at_reloading : trigger keywords (see `Trigger.factory_from_keyword`); None or False for none.
keys : the message keys received (all when empty).
custom_triggers : further `Trigger`s.)")
        .def_property("triggers", [](py::object self) { return self.attr("_triggers").attr("__iter__")(); })
        .def_property("event_based", [](py::object self) { return py::len(self.attr("_triggers")) > 0; })
        .def("subscribe(self, publisher)",
             [](py::object self, py::object publisher) { publisher.attr("subscribers").attr("add")(self); },
             "Receive what `publisher` publishes.")
        .def("unsubscribe(self, publisher)",
             [](py::object self, py::object publisher) { publisher.attr("subscribers").attr("remove")(self); },
             "Stop receiving from `publisher`.")
        .def("add_triggers_from_keywords(self, **kwargs)",
             [](py::object self, py::kwargs kwargs) {
                 // Unknown keyword names raise TypeError from `factory_from_keyword`.
                 py::object factory = mod.attr("Trigger").attr("factory_from_keyword");
                 py::object triggers = self.attr("_triggers");
                 for (auto item : kwargs) {
                     // None and False itself are "no trigger"; 0 is a value.
                     if (item.second.is_none() || item.second.ptr() == Py_False) continue;
                     // The keyword name and value go to the factory as they are; a zero value
                     // therefore reaches it, and the factory rejects a zero period.
                     triggers.attr("add")(factory(item.first, item.second));
                 }
             },
             "Add the triggers the keywords describe (None and False add none).")
        .def("setup(self)",
             [](py::object self) {
                 // Only subscribers with at least one trigger join the loop's event publisher.
                 // This needs `main_loop` to be set, so it works once the extension has been added
                 // to a loop; keys-only subscribers must be subscribed to a publisher directly.
                 if (tk::truth(self.attr("event_based")))
                     self.attr("subscribe")(self.attr("main_loop").attr("event_publisher"));
             },
             "Subscribe to the loop's events when the extension has triggers.")
        .def("receive(self, message)",
             [](py::object self, py::object message) {
                 if (tk::truth(self.attr("muted"))) return;
                 // Events are matched by triggers and ignore `keys`; any other message is matched
                 // by key below.
                 if (PyObject_IsInstance(message.ptr(), mod.attr("TrainingLoopEvent").ptr()) == 1) {
                     bool fired = false;
                     // The first trigger that fires is enough, so an event matched by several
                     // triggers is still handled only once.
                     for (py::handle t : self.attr("_triggers")) {
                         if (tk::truth(t.attr("triggered")(message))) {
                             fired = true;
                             break;
                         }
                     }
                     if (!fired) return;
                     // Compares the class's `event_do` with the base definition, to tell whether a
                     // subclass overrides it.
                     py::object handler = loop::getattr_or_none(py::type::of(self), "event_do");
                     py::object base_handler = tk::current_class().attr("__dict__")["event_do"];
                     // When `event_do` is not overridden, the event goes to `message_do`, which
                     // must then handle events as well as messages.
                     if (!handler.is_none() && !handler.is(base_handler))
                         self.attr("event_do")(message);
                     else
                         self.attr("message_do")(message);
                     return;
                 }
                 py::object keys = self.attr("keys");
                 // Example: with keys ('loss',), a StateMessage('loss', 0.3, 'global') is handled
                 // and one keyed 'lr' is ignored; with no keys, both are handled.
                 if (py::len(keys) == 0 || tk::contains(keys, message.attr("key"))) self.attr("message_do")(message);
             },
             "Act on `message`: an event that fires a trigger goes to `event_do` (or `message_do` when not "
             "overridden), a message of the subscribed keys to `message_do`; nothing while muted.")
        .def("event_do(self, event)",
             [](py::object, py::object event) {
                 // Reached only when `event_do` is called directly, because `receive` sends events
                 // to `message_do` unless `event_do` is overridden.
                 tk::raise(tk::RuntimeError(), tk::percent("Lost event %s", py::make_tuple(tk::repr(event))));
             },
             "Handle a fired event; subclasses override it (RuntimeError here).")
        .def("message_do(self, message)",
             [](py::object, py::object message) {
                 // A subscriber that receives messages or events without overriding this raises
                 // here.
                 tk::raise(tk::RuntimeError(), tk::percent("Lost message %s", py::make_tuple(tk::repr(message))));
             },
             "Handle a received message; subclasses override it (RuntimeError here).")
        .finish();
}

}  // namespace

PYBIND11_MODULE(extension_core, m) {
    tk::init_logger(m);
    py::list possible;
    // The list is copied into a Python list so the module attribute can be read with `mod.attr`
    // and tested with `in`.
    for (const std::string& name : POSSIBLE_TRIGGERS) possible.append(name);
    m.attr("POSSIBLE_TRIGGERS") = possible;
    define_records(m);
    py::object base = define_extension(m);
    define_publisher(m, base);
    define_subscriber(m, base);
}
