// A small module that exercises every idiom of the class toolkit; the toolkit's tests use it.
#include <cmath>
#include <csignal>

#include "toolkit/numbers.hpp"
#include "toolkit/words.hpp"
#include "toolkit/std_classes.hpp"
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.texceptions", {"TUserError"}},
};

namespace {

// Defines the abstract Shape class and returns it so that Square can subclass it. Shape's `area`
// and `colour` are marked abstract but keep callable default bodies (area 0.0, colour None).
// `describe` joins the instance's `label` with the result of whatever `area` the instance's class
// resolves. Instance state lives in `label` and in the `_tag` and `_filled` attributes behind two
// properties, whose getters read `__dict__` with a fallback so that an unset value yields
// "untagged" or false rather than an AttributeError.
py::object define_shape(py::module_& m) {
    return tk::ClassBuilder(m, "Shape", tk::Meta::ABC)
        .doc("An abstract shape whose abstract members keep default bodies.")
        .attr("SIDES", tk::not_implemented())
        .def("__init__(self, label='shape')", [](py::object self, py::object label) { self.attr("label") = label; })
        .def_abstract("area(self)", [](py::object) { return py::float_(0.0); })
        .def_abstract_property(
            "colour", [](py::object) { return py::none(); }, [](py::object, py::object) {})
        .def("describe(self)", [](py::object self) {
            // `area` is looked up on the instance, so a subclass's override is used. For a Square
            // of side 3 this joins "square" with 9.0.
            return tk::format("{} with area {}", self.attr("label"), self.attr("area")());
        })
        .def_classmethod("kind(cls)", [](py::object cls) { return cls.attr("__name__"); })
        .def_static("scale(x, factor=2.0)", [](double x, double factor) { return x * factor; })
        .def_property(
            "tag", [](py::object self) { return self.attr("__dict__").attr("get")("_tag", "untagged"); },
            [](py::object self, py::object v) { self.attr("_tag") = v; })
        // A bool setter takes Python's truth test of what it is given.
        .def_property(
            "filled", [](py::object self) { return self.attr("__dict__").attr("get")("_filled", false); },
            [](py::object self, bool filled) { self.attr("_filled") = py::bool_(filled); }, "Whether it is filled.")
        .finish();
}

void define_square(py::module_& m, py::object shape) {
    tk::ClassBuilder(m, "Square", {shape})
        .def("__init__(self, side, label='square')",
             [](py::object self, double side, py::object label) {
                 // Shape's `__init__` stores `label`, so it must run before anything that reads
                 // `label`.
                 tk::super(self).attr("__init__")(label);
                 self.attr("side") = side;
             })
        .def("area(self)", [](py::object self) { return self.attr("side").cast<double>() * self.attr("side").cast<double>(); })
        .def_property(
            "colour", [](py::object self) { return self.attr("__dict__").attr("get")("_colour", "red"); },
            [](py::object self, py::object v) { self.attr("_colour") = v; })
        // A typed setter: a value of another type is refused with the property's name.
        .def_property(
            "width", [](py::object self) -> py::object { return self.attr("side"); },
            [](py::object self, double value) { self.attr("side") = value; })
        .attr("SIDES", py::int_(4))
        // *args before a keyword-only parameter, **kwargs after it.
        .def("resize(self, *factors, mode='fit', **extra)",
             [](py::object, py::args factors, py::object mode, py::kwargs extra) {
                 // Packs exactly what was received, e.g. `resize(2, 3, mode='x', k=1)` yields
                 // `((2, 3), 'x', {'k': 1})`.
                 return py::make_tuple(factors, mode, extra);
             })
        .finish();
}

// Abstract class and static members that keep their default bodies.
void define_codec(py::module_& m) {
    // `unit` and `parse` are abstract yet keep bodies, so a subclass's implementation can reach
    // them through super.
    tk::ClassBuilder(m, "Codec", tk::Meta::ABC)
        .def_abstract_classmethod("unit(cls)",
                                  [](py::object cls) { return tk::format("{} unit", cls.attr("__name__")); })
        .def_abstract_static("parse(text)", [](py::object text) { return py::int_(text); })
        .finish();
}

// Two mixins whose __init__ cooperate through super(), as Python mixins do.
void define_cooperative(py::module_& m) {
    // Each pass builds one class, and `key` is captured by value so that each `__init__` keeps its
    // own key: Named stores `name`, Sized stores `size`.
    for (const char* name : {"Named", "Sized"}) {
        std::string key = std::string(name) == "Named" ? "name" : "size";
        tk::ClassBuilder(m, name)
            .def("__init__(self, **kwargs)",
                 [key](py::object self, py::kwargs kwargs) {
                     py::str k(key);
                     if (tk::contains(kwargs, k)) {
                         self.attr(k) = kwargs[k];
                         // The consumed key is removed before passing on, because the remaining
                         // kwargs travel up the MRO and `object.__init__` raises TypeError on any
                         // keyword it is left with.
                         PyDict_DelItem(kwargs.ptr(), k.ptr());
                     }
                     // The first mixin in the chain finds no `init_order` and starts an empty
                     // list. For a class deriving from (Named, Sized), the list ends as ['name',
                     // 'size'].
                     py::list order = py::getattr(self, "init_order", py::list());
                     order.append(k);
                     self.attr("init_order") = order;
                     tk::super(self).attr("__init__")(**kwargs);
                 })
            .finish();
    }
}

// Builds, at call time, a C++-defined subclass of any Python class whose `greet` it extends.
py::object subclass_of(py::object base) {
    // The module is imported by name so that the class lands in toolkit_probe; every call builds a
    // fresh class named Extended.
    py::module_ m = py::module_::import("toolkit_probe");
    return tk::ClassBuilder(m, "Extended", {base})
        .def("greet(self, who)",
             [](py::object self, py::object who) {
                 // The base's `greet` result must support `+` with a str.
                 return tk::super(self).attr("greet")(who) + py::str(" (from C++)");
             })
        .finish();
}

// A free helper of a member: an error in it is named by a frame of its own.
py::object setting_of(py::object config, const char* key) {
    // The result is whatever the config's `get` returns for the key, including its own default for
    // a missing key.
    return config.attr("get")(key);
}

// Each signature written once, typed parameters, fields, zero-argument super.
void define_tally(py::module_& m) {
    // The class object is kept because DoubleTally below uses it as its base.
    py::object tally =
        tk::ClassBuilder(m, "Tally")
            .doc("Counts things; declared with one signature per member.")
            .def_fields("name, start=0, *, step=1")
            .def("add(self, count, /, *, label='item')", [](py::object self, long count, std::string label) {
                // Computes start += count * step. With start 0 and step 1, `add(3)` leaves start
                // at 3.
                self.attr("start") = py::object(self.attr("start")) + py::int_(count) * py::object(self.attr("step"));
                // Continuing that example, `add(3)` returns "item x3".
                return label + " x" + std::to_string(count);
            })
            .def("scaled(self, factor, enabled=True)", [](py::object self, double factor, bool enabled) {
                // When `enabled` is false, the factor is ignored and start is returned as a float.
                return enabled ? self.attr("start").cast<double>() * factor : self.attr("start").cast<double>();
            })
            .def("extend(self, values)", [](py::object self, py::list values) {
                // Each value goes through the instance's `add`, so a subclass override such as
                // DoubleTally's applies; the return value is the count of values.
                for (py::handle v : values) self.attr("add")(v);
                return py::len(values);
            })
            .def("fail(self, message)", [](py::object, std::string message) -> py::object {
                // `raise` leaves the body, so the declared py::object return is never reached.
                tk::raise(tk::ValueError(), message);
            })
            .def("call_back(self, func)", [](py::object self, py::object func) { return func(self); })
            .def("setting(self, config, key)", [](py::object, py::object config, std::string key) {
                // `key` outlives this call, so its c_str pointer stays valid for the whole lookup.
                return setting_of(config, key.c_str());
            })
            // An error handled in the body, then one thrown inside the C++ library.
            .def("past_the_end(self)", [](py::object self) {
                try {
                    // The AttributeError is caught and discarded, so the body goes on to the next
                    // line.
                    py::object(self.attr("no_such_attribute"));
                } catch (py::error_already_set&) {
                }
                // `at(1)` on an empty vector throws std::out_of_range.
                return std::vector<int>().at(1);
            })
            .finish();
    tk::ClassBuilder(m, "DoubleTally", {tally})
        .def("__init__(self, name, **kwargs)", [](py::object self, py::object name, py::kwargs kwargs) {
            // Forwarded keywords such as `start` and `step` reach Tally's field initialiser.
            tk::super(self).attr("__init__")(name, **kwargs);
            // Doubling happens after the base has set `step`, so `DoubleTally('x', step=3)` ends
            // with step 6.
            self.attr("step") = py::object(self.attr("step")) * py::int_(2);
        })
        .def("add(self, count, /, *, label='pair')", [](py::object self, py::object count, py::object label) {
            // `count` goes positionally and `label` by keyword, matching Tally.add's
            // positional-only and keyword-only markers. With step 2, `add(3)` adds 6 and returns
            // "pair x3".
            return tk::super(self).attr("add")(count, py::arg("label") = label);
        })
        .finish();
}

}  // namespace

PYBIND11_MODULE(toolkit_probe, m) {
    // `mod` is captured by value in the functions below that log or raise through it.
    tk::Module mod = tk::init_logger(m);
    // Shape must be built first, since its returned class is Square's base.
    define_square(m, define_shape(m));
    define_cooperative(m);
    define_codec(m);
    tk::def_function(m, "subclass_of(base)", &subclass_of);
    tk::def_function(m, "checked_sqrt(x)", [](double x) {
        TK_ASSERT(x >= 0, "x must not be negative");
        // The clamp keeps negative input away from `sqrt` if the assertion lets the call continue.
        return std::sqrt(x < 0 ? 0 : x);
    });
    tk::def_function(m, "checked_silent(x)", [](py::object x) {
        TK_ASSERT(tk::truth(x));
        return x;
    });
    tk::def_function(m, "log_area(shape)", [mod](py::object shape) {
        // A printf-style message carrying the label and the area to two decimals.
        mod.debug("area of %s is %.2f", shape.attr("label"), shape.attr("area")());
    });
    tk::def_function(m, "raise_engine(message)",
                     [mod](std::string msg) { tk::raise(mod.attr("TUserError"), msg); });
    tk::def_function(m, "texts(x)", [](py::object x) {
        // Returns four renderings in order: right-aligned to width 6 followed by "|", `%.3g`, the
        // repr, and the value rounded to one digit.
        return py::make_tuple(tk::format("{:>6}|", x), tk::percent("%.3g", py::make_tuple(x)), tk::repr(x),
                              tk::round(x, 1));
    });
    tk::def_function(m, "figures_apart(value, other)",
                     [](py::object value, py::object other) { return tk::figures_apart(value, other); });
    tk::def_function(m, "words(name, count, noun, plural='')",
                     [](std::string name, py::object count, std::string noun, std::string plural) {
                         return py::make_tuple(tk::with_article(name), tk::counted(count, noun, plural));
                     });
    // `with cm as v: return int(v) + 1`, the conversion done in C++.
    tk::def_function(m, "add_one_within(cm)", [](py::object cm) {
        // `cast<int>` throws if the value bound by the context manager does not convert to int.
        return tk::with_context(cm, [](py::object v) -> py::object { return py::int_(v.cast<int>() + 1); });
    });
    // A C++ standard exception leaving a body becomes the Python exception of its kind.
    tk::def_function(m, "throw_cpp(kind)", [](std::string kind) -> py::object {
        // Each known kind maps to one std exception type.
        if (kind == "out_of_range") throw std::out_of_range("index past the end");
        if (kind == "invalid_argument") throw std::invalid_argument("not a number");
        if (kind == "overflow") throw std::overflow_error("too big");
        if (kind == "logic") throw std::logic_error("broken invariant");
        // Any other kind throws an int, which derives from no std exception.
        throw 42;
    });
    // A Ctrl-C that arrives while the body's error leaves it (its handler runs at the next check).
    tk::def_function(m, "fail_interrupted(message)", [](std::string message) -> py::object {
        // Flags a pending SIGINT before throwing, so both are outstanding when the body exits.
        PyErr_SetInterruptEx(SIGINT);
        throw std::invalid_argument(message);
    });
    define_tally(m);
    // Sums each tally's `start` onto the given start; with no tallies, `start` itself is returned.
    tk::def_function(m, "total(*tallies, start=0)", [](py::args tallies, py::object start) {
        py::object sum = start;
        for (py::handle t : tallies) sum = sum + t.attr("start");
        return sum;
    }, "The sum of the tallies' counts.");
    tk::def_function(m, "lookup_from_here(module, name)", [](std::string module, std::string name) {
        return tk::lookup(module.c_str(), name.c_str());
    });
    // Called from a plain function rather than from a method body.
    tk::def_function(m, "super_outside_a_method(obj)", [](py::object obj) { return tk::super(obj); });
    tk::def_function(m, "comparisons(a, b)", [](py::object a, py::object b) {
        // All five comparisons are computed separately, so the tuple shows each one's result for
        // the same pair.
        bool lt = tk::less(a, b), le = tk::less_equal(a, b), eq = tk::equal(a, b);
        bool ge = tk::greater_equal(a, b), gt = tk::greater(a, b);
        return py::make_tuple(lt, le, eq, ge, gt);
    });
    // Declarations whose body takes another number of parameters, or that give no parameter list,
    // are refused when they are made.
    tk::def_function(m, "declare_mismatched()", []() {
        py::module_ probe = py::module_::import("toolkit_probe");
        // The signature names `self` and `a`, but the body takes only `self`.
        tk::ClassBuilder(probe, "Mismatched").def("f(self, a)", [](py::object self) { return self; });
    });
    tk::def_function(m, "declare_bare_name()", []() {
        py::module_ probe = py::module_::import("toolkit_probe");
        // `"f"` gives no parameter list.
        tk::ClassBuilder(probe, "Bare").def("f", [](py::object self) { return self; });
    });
    tk::def_function(m, "declare_mismatched_setter()", []() {
        py::module_ probe = py::module_::import("toolkit_probe");
        // The setter takes only `self`, with no parameter for the value.
        tk::ClassBuilder(probe, "Mismatched").def_property("p", [](py::object self) { return self; },
                                                          [](py::object self) { return self; });
    });
    tk::def_function(m, "halve(x)", [](double x) { return x / 2; }, "Half of x.");
    // Creates the enum Colour with RED = 1 and BLUE = 2.
    tk::make_enum(m, "Colour", {{"RED", py::int_(1)}, {"BLUE", py::int_(2)}});
    // Creates the named tuple Pair with the fields `left` and `right`.
    tk::make_namedtuple(m, "Pair", {"left", "right"});
}
