// A small module that exercises every idiom of the class toolkit; the toolkit's tests use it.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.texceptions", {"TUserError"}},
};

namespace {

tk::ClassRef define_shape(py::module_& m) {
    tk::ClassBuilder b(m, "Shape", tk::Meta::ABC);
    b.doc("An abstract shape whose abstract members keep default bodies.")
        .attr("SIDES", py::reinterpret_borrow<py::object>(Py_NotImplemented))
        .def("__init__", [](py::object self, py::object label) { self.attr("label") = label; },
             py::arg("label") = "shape")
        .def_abstract("area", [](py::object) { return py::float_(0.0); })
        .def_abstract_property(
            "colour", [](py::object) { return py::none(); }, [](py::object, py::object) {})
        .def("describe", [](py::object self) {
            return tk::format("{} with area {}", self.attr("label"), self.attr("area")());
        })
        .def_classmethod("kind", [](py::object cls) { return cls.attr("__name__"); })
        .def_static("scale", [](double x, double factor) { return x * factor; }, py::arg("x"),
                    py::arg("factor") = 2.0)
        .def_property(
            "tag", [](py::object self) { return self.attr("__dict__").attr("get")("_tag", "untagged"); },
            [](py::object self, py::object v) { self.attr("_tag") = v; });
    b.finish();
    return b.ref();
}

void define_square(py::module_& m, const tk::ClassRef& shape) {
    tk::ClassBuilder b(m, "Square", {shape.get()});
    tk::ClassRef self_cls = b.ref();
    b.def("__init__",
          [self_cls](py::object self, double side, py::object label) {
              tk::super(self_cls, self).attr("__init__")(label);
              self.attr("side") = side;
          },
          py::arg("side"), py::arg("label") = "square")
        .def("area", [](py::object self) { return self.attr("side").cast<double>() * self.attr("side").cast<double>(); })
        .def_property(
            "colour", [](py::object self) { return self.attr("__dict__").attr("get")("_colour", "red"); },
            [](py::object self, py::object v) { self.attr("_colour") = v; })
        .attr("SIDES", py::int_(4))
        // The old form with *args before a named parameter (keyword-only) and **kwargs after it.
        .def("resize", [](py::object, py::args factors, py::object mode, py::kwargs extra) {
            return py::make_tuple(factors, mode, extra);
        }, py::arg("mode") = "fit")
        .finish();
}

// Abstract class and static members that keep their default bodies.
void define_codec(py::module_& m) {
    tk::ClassBuilder(m, "Codec", tk::Meta::ABC)
        .def_abstract_classmethod("unit",
                                  [](py::object cls) { return tk::format("{} unit", cls.attr("__name__")); })
        .def_abstract_static("parse", [](py::object text) { return py::int_(text); }, py::arg("text"))
        .finish();
}

// Two mixins whose __init__ cooperate through super(), as Python mixins do.
void define_cooperative(py::module_& m) {
    for (const char* name : {"Named", "Sized"}) {
        tk::ClassBuilder b(m, name);
        tk::ClassRef ref = b.ref();
        std::string key = std::string(name) == "Named" ? "name" : "size";
        b.def("__init__", [ref, key](py::object self, py::kwargs kwargs) {
            py::str k(key);
            if (kwargs.contains(k)) {
                self.attr(k) = kwargs[k];
                PyDict_DelItem(kwargs.ptr(), k.ptr());
            }
            py::list order = py::getattr(self, "init_order", py::list());
            order.append(k);
            self.attr("init_order") = order;
            tk::super(ref, self).attr("__init__")(**kwargs);
        });
        b.finish();
    }
}

// Builds, at call time, a C++-defined subclass of any Python class whose `greet` it extends.
py::object subclass_of(py::object base) {
    py::module_ m = py::module_::import("toolkit_probe");
    tk::ClassBuilder b(m, "Extended", {base});
    tk::ClassRef ref = b.ref();
    b.def("greet", [ref](py::object self, py::object who) {
        return tk::super(ref, self).attr("greet")(who) + py::str(" (from C++)");
    }, py::arg("who"));
    return b.finish();
}

// The declaration form: each signature written once, typed parameters, fields, zero-argument super.
void define_tally(py::module_& m) {
    py::object tally =
        tk::ClassBuilder(m, "Tally")
            .doc("Counts things; declared with one signature per member.")
            .def_fields("name, start=0, *, step=1")
            .def("add(self, count, /, *, label='item')", [](py::object self, long count, std::string label) {
                self.attr("start") = py::object(self.attr("start")) + py::int_(count) * py::object(self.attr("step"));
                return label + " x" + std::to_string(count);
            })
            .def("scaled(self, factor, enabled=True)", [](py::object self, double factor, bool enabled) {
                return enabled ? self.attr("start").cast<double>() * factor : self.attr("start").cast<double>();
            })
            .def("extend(self, values)", [](py::object self, py::list values) {
                for (py::handle v : values) self.attr("add")(v);
                return py::len(values);
            })
            .def("fail(self, message)", [](py::object, std::string message) -> py::object {
                tk::raise(tk::ValueError(), message);
            })
            .def("call_back(self, func)", [](py::object self, py::object func) { return func(self); })
            .finish();
    tk::ClassBuilder(m, "DoubleTally", {tally})
        .def("__init__(self, name, **kwargs)", [](py::object self, py::object name, py::kwargs kwargs) {
            tk::super(self).attr("__init__")(name, **kwargs);
            self.attr("step") = py::object(self.attr("step")) * py::int_(2);
        })
        .def("add(self, count, /, *, label='pair')", [](py::object self, py::object count, py::object label) {
            return tk::super(self).attr("add")(count, py::arg("label") = label);
        })
        .finish();
}

}  // namespace

PYBIND11_MODULE(toolkit_probe, m) {
    tk::Module mod = tk::init_logger(m);
    tk::ClassRef shape = define_shape(m);
    define_square(m, shape);
    define_cooperative(m);
    define_codec(m);
    m.def("subclass_of", &subclass_of, py::arg("base"));
    m.def("checked_sqrt", [](double x) {
        TK_ASSERT(x >= 0, "x must not be negative");
        return std::sqrt(x < 0 ? 0 : x);
    }, py::arg("x"));
    m.def("checked_silent", [](py::object x) { TK_ASSERT(py::bool_(x)); return x; }, py::arg("x"));
    m.def("log_area", [mod](py::object shape) {
        mod.debug("area of %s is %.2f", shape.attr("label"), shape.attr("area")());
    }, py::arg("shape"));
    m.def("raise_engine", [](std::string msg) { tk::raise("tarvelo.texceptions", "TUserError", msg); },
          py::arg("message"));
    m.def("texts", [](py::object x) {
        return py::make_tuple(tk::format("{:>6}|", x), tk::percent("%.3g", py::make_tuple(x)), tk::repr(x),
                              tk::round(x, 1));
    }, py::arg("x"));
    // `with cm as v: return int(v) + 1`, the conversion done in C++.
    m.def("add_one_within", [](py::object cm) {
        return tk::with_context(cm, [](py::object v) -> py::object { return py::int_(v.cast<int>() + 1); });
    }, py::arg("cm"));
    define_tally(m);
    tk::def_function(m, "total(*tallies, start=0)", [](py::args tallies, py::object start) {
        py::object sum = start;
        for (py::handle t : tallies) sum = sum + t.attr("start");
        return sum;
    }, "The sum of the tallies' counts.");
    tk::def_function(m, "lookup_from_here(module, name)", [](std::string module, std::string name) {
        return tk::lookup(module.c_str(), name.c_str());
    });
    tk::def_function(m, "super_outside_a_method(obj)", [](py::object obj) { return tk::super(obj); });
    tk::def_function(m, "comparisons(a, b)", [](py::object a, py::object b) {
        bool lt = tk::less(a, b), le = tk::less_equal(a, b), eq = tk::equal(a, b);
        bool ge = tk::greater_equal(a, b), gt = tk::greater(a, b);
        return py::make_tuple(lt, le, eq, ge, gt);
    });
    // A declaration whose body takes another number of parameters is refused when it is made.
    tk::def_function(m, "declare_mismatched()", []() {
        py::module_ probe = py::module_::import("toolkit_probe");
        tk::ClassBuilder(probe, "Mismatched").def("f(self, a)", [](py::object self) { return self; });
    });
    // Made after the module's last class: the module's finish adopts it all the same.
    m.def("halve", [](double x) { return x / 2; }, py::arg("x"), "Half of x.");
    tk::make_enum(m, "Colour", {{"RED", py::int_(1)}, {"BLUE", py::int_(2)}});
    tk::make_namedtuple(m, "Pair", {"left", "right"});
}
