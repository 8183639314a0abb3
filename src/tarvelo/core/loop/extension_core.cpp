// The training loop's message system: loop events, state messages and triggers, and the three
// roots of every loop extension (the extension base, the publisher and the subscriber).
#include "tarvelo/core/loop/common.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.tools", {"cast_tuple"}},
};

namespace {

const char* MODULE = "tarvelo.core.loop.extension_core";

py::object mod(const char* name) { return tk::lookup(MODULE, name); }

const std::vector<std::string> POSSIBLE_TRIGGERS = {
    "before_training",    "before_epoch",      "after_epoch", "after_training", "before_n_epoch",
    "after_n_epoch",      "before_n_iteration", "after_n_iteration", "epochs", "iterations",
    "after_iteration",    "before_iteration",  "at_reloading"};

py::object namedtuple(py::module_& m, const char* name, py::object defaults) {
    py::list fields;
    for (const char* f : {"key", "value", "destination"}) fields.append(f);
    return tk::call("collections", "namedtuple", name, fields, py::arg("defaults") = defaults,
                    py::arg("module") = MODULE);
}

// ---------------------------------------------------------------- records

void define_records(py::module_& m) {
    py::object state_tuple = namedtuple(m, "StateMessageTuple", py::none());
    py::object event_tuple = namedtuple(m, "TrainingLoopEventTuple", py::make_tuple(py::none()));
    m.attr("_StateMessageTuple") = state_tuple;
    m.attr("_TrainingLoopEventTuple") = event_tuple;

    tk::ClassBuilder(m, "StateMessage", {state_tuple})
        .doc("A value a publisher writes into the loop state at one of its levels.")
        .attr("__slots__", py::tuple())
        .finish();

    // An event equals its own name (in both orders); otherwise it compares as a triple. Equality
    // without a hash leaves events unhashable, as intended.
    tk::ClassBuilder ev(m, "TrainingLoopEvent", {event_tuple});
    ev.doc("One loop event, e.g. 'after_epoch', with the epoch or iteration number it concerns.")
        .attr("__slots__", py::tuple())
        .def("__eq__",
             [event_tuple](py::object self, py::object other) -> py::object {
                 if (PyUnicode_Check(other.ptr())) return py::bool_(py::object(self[py::int_(0)]).equal(other));
                 return tk::builtin("tuple").attr("__eq__")(self, other);
             },
             py::arg("other"))
        // The tuple's own != would ignore the name rule, so `event != "after_epoch"` would be true
        // for that very event.
        .def("__ne__",
             [](py::object self, py::object other) -> py::object {
                 py::object eq = self.attr("__eq__")(other);
                 if (tk::is_not_implemented(eq)) return eq;
                 return py::bool_(!tk::truth(eq));
             },
             py::arg("other"))
        .attr("__hash__", py::none());
    ev.finish();

    tk::ClassBuilder trig(m, "Trigger", {event_tuple});
    trig.doc("A condition on loop events: fires on events of its name.")
        .attr("__slots__", py::tuple())
        .def("triggered",
             [](py::object self, py::object event) {
                 return py::object(event.attr("key")).equal(self[py::int_(0)]);
             },
             py::arg("event"))
        .def_classmethod(
            "factory",
            [](py::object cls, py::object key, py::object value) -> py::object {
                if (value.is_none()) return cls(key, value, py::none());
                if (PyLong_Check(value.ptr())) {
                    // A period of 0 would fail at the first event, long after the bad setting.
                    if (!tk::truth(value))
                        tk::raise(tk::ValueError(),
                                  tk::format("the period of a trigger on '{}' must not be 0", key));
                    return mod("ModuloTrigger")(key, value, py::none());
                }
                if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))
                    return mod("ContainsTrigger")(key, value, py::none());
                tk::raise(tk::TypeError(), "Base factory only knows how to build three types from type(n)");
            },
            py::arg("key"), py::arg("value") = py::none())
        .def_classmethod(
            "factory_from_keyword",
            [](py::object, py::object key, py::object value) -> py::object {
                py::object trigger = mod("Trigger");
                if (!mod("POSSIBLE_TRIGGERS").contains(key))
                    tk::raise(tk::TypeError(),
                              tk::percent("Does not recognize '%s' to turn into a Trigger", py::make_tuple(key)));
                py::list words = key.attr("split")("_");
                size_t n = py::len(words);
                if (n == 1) {
                    TK_ASSERT(!value.is_none());
                    std::string word = py::cast<std::string>(words[0]);
                    return trigger.attr("factory")("after_" + word.substr(0, word.size() - 1),
                                                   tk::call("tarvelo.core.tools", "cast_tuple", value));
                }
                if (n == 2) {
                    py::object what = words[1];
                    bool numbered = what.equal(py::str("epoch")) || what.equal(py::str("iteration"));
                    return trigger.attr("factory")(key, numbered ? py::object(py::int_(1)) : py::object(py::none()));
                }
                if (n == 3) {
                    TK_ASSERT(!value.is_none());
                    return trigger.attr("factory")(py::str(words[0]) + py::str("_") + py::str(words[2]), value);
                }
                tk::raise(tk::TypeError(),
                          tk::format("Trigger creation bad format from key='{}', value='{}'", key, value));
            },
            py::arg("key"), py::arg("value") = py::none());
    tk::ClassRef trigger_ref = trig.ref();
    trig.finish();

    tk::ClassBuilder(m, "ModuloTrigger", {trigger_ref.get()})
        .doc("Fires on every n-th event of its name (n is the value).")
        .attr("__slots__", py::tuple())
        .def("triggered",
             [trigger_ref](py::object self, py::object event) -> py::object {
                 if (!tk::truth(trigger_ref.get().attr("triggered")(self, event))) return py::bool_(false);
                 py::object value = event.attr("value"), modulus = self[py::int_(1)];
                 PyObject* rest = PyNumber_Remainder(value.ptr(), modulus.ptr());
                 if (!rest) throw py::error_already_set();
                 return py::bool_(py::reinterpret_steal<py::object>(rest).equal(py::int_(0)));
             },
             py::arg("event"))
        .finish();
    tk::ClassBuilder(m, "ContainsTrigger", {trigger_ref.get()})
        .doc("Fires on the events of its name whose number is listed in its value.")
        .attr("__slots__", py::tuple())
        .def("triggered",
             [trigger_ref](py::object self, py::object event) -> py::object {
                 if (!tk::truth(trigger_ref.get().attr("triggered")(self, event))) return py::bool_(false);
                 return py::bool_(py::object(self[py::int_(1)]).contains(event.attr("value")));
             },
             py::arg("event"))
        .finish();

    tk::ClassBuilder(m, "TrainingLoopReturnValue")
        .doc("What the loop passes along its final callbacks; it returns `rval`.")
        .def("__init__",
             [](py::object self) {
                 self.attr("rval") = py::none();
                 self.attr("stack") = py::list();
             })
        .def("update",
             [](py::object self, py::object publisher, py::object val, py::object make_as_rval) {
                 self.attr("stack").attr("append")(py::make_tuple(publisher, val));
                 if (tk::truth(make_as_rval)) self.attr("rval") = val;
                 return self;
             },
             py::arg("publisher"), py::arg("val"), py::arg("make_as_rval") = true)
        .finish();
}

// ---------------------------------------------------------------- extension base

py::object main_loop(py::handle self) { return self.attr("main_loop"); }

tk::ClassRef define_extension(py::module_& m) {
    tk::ClassBuilder b(m, "TrainingLoopExtension");
    auto shortcut = [](const char* name) {
        return [name](py::object self) { return main_loop(self).attr(name); };
    };
    b.doc("The base of every loop extension: knows its loop (`main_loop`) once added to one.")
        .def("__init__",
             [](py::object self, py::object name, py::kwargs kwargs) {
                 // The end of every constructor chain: a keyword no class took is a mistake.
                 for (auto item : kwargs)
                     tk::raise(tk::TypeError(), tk::format("{}() got an unexpected keyword argument '{}'",
                                                           py::type::of(self).attr("__name__"), item.first));
                 self.attr("main_loop") = py::none();
                 self.attr("_name") = name;
             },
             py::arg("name") = py::none())
        .def("__getstate__",
             [](py::object self) {
                 py::dict state = tk::builtin("dict")(tk::instance_dict(self));
                 if (state.contains("main_loop")) PyDict_DelItemString(state.ptr(), "main_loop");
                 return state;
             })
        .def("setup", [](py::object) { return py::none(); })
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
        .def("get_timestamp", [](py::object self) { return main_loop(self).attr("get_timestamp")(); })
        .def_property("data_splits", shortcut("data_splits"))
        .def_property("ml_state", shortcut("state"))
        .def("to_log", [](py::object) { return py::none(); })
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
            [](py::object self, py::object value) { tk::instance_dict(self)["main_loop"] = value; });
    b.finish();
    return b.ref();
}

// ---------------------------------------------------------------- publisher

tk::ClassRef define_publisher(py::module_& m, const tk::ClassRef& base) {
    tk::ClassBuilder b(m, "PublisherExtension", {base.get()});
    tk::ClassRef ref = b.ref();
    b.doc("An extension that hands messages to its subscribers and, by its behaviour, writes them into "
          "the loop state.")
        .def("__init__",
             [ref](py::object self, py::object publish_behavior, py::kwargs kwargs) {
                 tk::super(ref, self).attr("__init__")(**kwargs);
                 TK_ASSERT(publish_behavior.equal(py::str("both_state_sub")) ||
                           publish_behavior.equal(py::str("if_no_sub")) ||
                           publish_behavior.equal(py::str("only_sub")));
                 self.attr("publish_behavior") = publish_behavior;
                 self.attr("subscribers") = tk::call("ordered_set", "OrderedSet");
                 self.attr("muted") = false;
             },
             py::arg("publish_behavior") = "both_state_sub")
        .def("subscribers_by_priority",
             [](py::object self, py::object decreasing) {
                 py::object sorted = tk::builtin("sorted")(self.attr("subscribers"),
                                                           py::arg("key") = tk::call("operator", "attrgetter", "priority"),
                                                           py::arg("reverse") = py::bool_(tk::truth(decreasing)));
                 return sorted.attr("__iter__")();
             },
             py::arg("decreasing") = true)
        .def("publish",
             [](py::object self, py::object message) {
                 if (tk::truth(self.attr("muted"))) return;
                 for (py::handle sub : self.attr("subscribers_by_priority")()) sub.attr("receive")(message);
                 py::object behavior = self.attr("publish_behavior");
                 bool write = behavior.equal(py::str("both_state_sub")) ||
                              (behavior.equal(py::str("if_no_sub")) && py::len(self.attr("subscribers")) == 0);
                 if (write)
                     self.attr("state_update")(message.attr("key"), message.attr("value"),
                                               message.attr("destination"));
             },
             py::arg("message"))
        .def("publish_state_message",
             [](py::object self, py::object key, py::object value, py::object destination) {
                 if (destination.equal(py::str("training"))) destination = py::str("global");
                 self.attr("publish")(mod("StateMessage")(key, value, destination));
             },
             py::arg("key"), py::arg("value"), py::arg("destination") = py::none())
        .def("state_update",
             [](py::object self, py::object key, py::object value, py::object destination) {
                 self.attr("ml_state").attr("nested_update")(destination, key, value);
             },
             py::arg("key"), py::arg("value"), py::arg("destination"));
    b.finish();

    tk::ClassBuilder ev(m, "EventPublisher", {ref.get()});
    tk::ClassRef ev_ref = ev.ref();
    ev.doc("The loop's one publisher of loop events, to its subscribers only.")
        .def("__init__",
             [ev_ref](py::object self) {
                 tk::super(ev_ref, self).attr("__init__")(py::arg("publish_behavior") = "only_sub");
             })
        .def("publish",
             [ref](py::object self, py::object message) {
                 std::vector<py::object> parts = tk::unpack(message.attr("split")("_"), 2);
                 py::object n = py::none();
                 if (parts[1].equal(py::str("epoch")))
                     n = self.attr("current_epoch_nb");
                 else if (parts[1].equal(py::str("iteration")))
                     n = self.attr("current_iteration_nb");
                 py::object event = mod("TrainingLoopEvent")(message, n, parts[1]);
                 ref.get().attr("publish")(self, event);
             },
             py::arg("message"));
    ev.finish();
    return ref;
}

// ---------------------------------------------------------------- subscriber

const char* TRIGGER_ARGS[] = {"before_iteration", "after_iteration", "before_n_iteration", "after_n_iteration",
                              "iterations",       "before_epoch",    "after_epoch",        "before_n_epoch",
                              "after_n_epoch",    "epochs",          "before_training",    "after_training",
                              "at_reloading"};

void define_subscriber(py::module_& m, const tk::ClassRef& base) {
    tk::ClassBuilder b(m, "SubscriberExtension", {base.get()});
    tk::ClassRef ref = b.ref();
    b.doc("An extension that receives loop events (through its triggers) and messages (through its keys).")
        .def("__init__",
             [ref](py::object self, py::object priority, py::object before_iteration, py::object after_iteration,
                   py::object before_n_iteration, py::object after_n_iteration, py::object iterations,
                   py::object before_epoch, py::object after_epoch, py::object before_n_epoch,
                   py::object after_n_epoch, py::object epochs, py::object before_training,
                   py::object after_training, py::object at_reloading, py::object keys, py::object custom_triggers,
                   py::kwargs kwargs) {
                 tk::super(ref, self).attr("__init__")(**kwargs);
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
                 for (const std::string& name : POSSIBLE_TRIGGERS) ordered[py::str(name)] = given[py::str(name)];
                 py::object cast_tuple = tk::lookup("tarvelo.core.tools", "cast_tuple");
                 self.attr("keys") = cast_tuple(keys);
                 self.attr("priority") = priority;
                 self.attr("muted") = false;
                 py::object triggers = tk::call("ordered_set", "OrderedSet");
                 self.attr("_triggers") = triggers;
                 self.attr("add_triggers_from_keywords")(**ordered);
                 for (py::handle t : cast_tuple(custom_triggers)) triggers.attr("add")(t);
             },
             py::arg("priority") = 10, py::arg("before_iteration") = py::none(),
             py::arg("after_iteration") = py::none(), py::arg("before_n_iteration") = py::none(),
             py::arg("after_n_iteration") = py::none(), py::arg("iterations") = py::none(),
             py::arg("before_epoch") = py::none(), py::arg("after_epoch") = py::none(),
             py::arg("before_n_epoch") = py::none(), py::arg("after_n_epoch") = py::none(),
             py::arg("epochs") = py::none(), py::arg("before_training") = py::none(),
             py::arg("after_training") = py::none(), py::arg("at_reloading") = py::none(),
             py::arg("keys") = py::none(), py::arg("custom_triggers") = py::none())
        .def_property("triggers", [](py::object self) { return self.attr("_triggers").attr("__iter__")(); })
        .def_property("event_based", [](py::object self) { return py::len(self.attr("_triggers")) > 0; })
        .def("subscribe", [](py::object self, py::object publisher) { publisher.attr("subscribers").attr("add")(self); },
             py::arg("publisher"))
        .def("unsubscribe",
             [](py::object self, py::object publisher) { publisher.attr("subscribers").attr("remove")(self); },
             py::arg("publisher"))
        .def("add_triggers_from_keywords",
             [](py::object self, py::kwargs kwargs) {
                 py::object factory = mod("Trigger").attr("factory_from_keyword");
                 py::object triggers = self.attr("_triggers");
                 for (auto item : kwargs) {
                     // None and False itself are "no trigger"; 0 is a value.
                     if (item.second.is_none() || item.second.ptr() == Py_False) continue;
                     triggers.attr("add")(factory(item.first, item.second));
                 }
             })
        .def("setup",
             [](py::object self) {
                 if (tk::truth(self.attr("event_based")))
                     self.attr("subscribe")(self.attr("main_loop").attr("event_publisher"));
             })
        .def("receive",
             [ref](py::object self, py::object message) {
                 if (tk::truth(self.attr("muted"))) return;
                 if (PyObject_IsInstance(message.ptr(), mod("TrainingLoopEvent").ptr()) == 1) {
                     bool fired = false;
                     for (py::handle t : self.attr("_triggers")) {
                         if (tk::truth(t.attr("triggered")(message))) {
                             fired = true;
                             break;
                         }
                     }
                     if (!fired) return;
                     py::object handler = loop::getattr_or_none(py::type::of(self), "event_do");
                     py::object base_handler = ref.get().attr("__dict__")["event_do"];
                     if (!handler.is_none() && !handler.is(base_handler))
                         self.attr("event_do")(message);
                     else
                         self.attr("message_do")(message);
                     return;
                 }
                 py::object keys = self.attr("keys");
                 if (py::len(keys) == 0 || keys.contains(message.attr("key"))) self.attr("message_do")(message);
             },
             py::arg("message"))
        .def("event_do",
             [](py::object, py::object event) {
                 tk::raise(tk::RuntimeError(), tk::percent("Lost event %s", py::make_tuple(tk::repr(event))));
             },
             py::arg("event"))
        .def("message_do",
             [](py::object, py::object message) {
                 tk::raise(tk::RuntimeError(), tk::percent("Lost message %s", py::make_tuple(tk::repr(message))));
             },
             py::arg("message"));
    b.finish();
}

}  // namespace

PYBIND11_MODULE(extension_core, m) {
    tk::init_logger(m);
    py::list possible;
    for (const std::string& name : POSSIBLE_TRIGGERS) possible.append(name);
    m.attr("POSSIBLE_TRIGGERS") = possible;
    define_records(m);
    tk::ClassRef base = define_extension(m);
    define_publisher(m, base);
    define_subscriber(m, base);
}
