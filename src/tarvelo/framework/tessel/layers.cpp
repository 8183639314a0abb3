// The layer kinds: the root `BaseLayer`, the kinds whose accessors come from a native map, and the
// weighted kinds (convolutions, batch norms, linear layers). The framework adaptor derives one
// concrete class per native layer type from the most specific kind.
#include <climits>
#include <cmath>

#include "tarvelo/framework/tessel/tessel.hpp"

namespace tessel {

// ---------------------------------------------------------------- shared helpers
std::string quantized_marker(py::handle layer) {
    // `isquantized` is looked up in the module at every call, and its truth picks the one-letter
    // prefix that both reprs in this file put before the class name.
    return tk::truth(tk::lookup(MODULE, "isquantized")(layer)) ? "Q" : "";
}

namespace {

// The concrete type's name, so a subclass shows its own name in the repr rather than the kind that
// defined `__repr__`.
std::string class_name(py::handle obj) { return tk::str(py::type::of(obj).attr("__name__")); }

// Python's `is` on the type objects: absorb_native uses it so that a subclass of the same kind
// does not count as the same type.
bool is_(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

// `a != b` as Python evaluates it (no identity shortcut), then its truth.
bool not_equal(py::handle a, py::handle b) {
    // PyObject_RichCompare returns a new reference, hence reinterpret_steal; a null result means
    // the comparison raised, and that pending Python error is rethrown.
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE));
    if (!r) throw py::error_already_set();
    return tk::truth(r);
}

// True when every entry equals `value` by tk::equal, and also for an empty sequence; e.g. (1, 1)
// against 1 gives True, while (1, 3) stops at its second entry with False.
bool all_equal(py::handle entries, long value) {
    py::int_ expected(value);
    for (py::handle entry : entries)
        if (!tk::equal(entry, expected)) return false;
    return true;
}

// ---------------------------------------------------------------- the link from a layer to its model
// A model holds its layers and each layer names its model. Were both references strong, every
// dropped model (a search drops one per step) would wait for the cycle collector with all its
// tensors; the layer's side is weak instead. Copies and pickles still carry the model along.
void define_model_link(py::module_& m, py::object base_layer) {
    // Nested in BaseLayer, so it is reached as `BaseLayer._ModelLink`; model_link_cls finds it
    // there again at each call.
    tk::ClassBuilder(m, "_ModelLink")
        .nested_in(base_layer)
        .doc("A layer's weak link to its model.")
        .def("__init__(self, model)",
             [](py::object self, py::object model) { self.attr("_ref") = tk::stdlib("weakref", "ref")(model); })
        .def("__call__(self)", [](py::object self) { return self.attr("_ref")(); })
        .def("__deepcopy__(self, memo)",
             [](py::object self, py::object memo) -> py::object {
                 // The weak reference gives None once the model has been collected; a dead link
                 // then deep-copies to None rather than to a new link.
                 py::object model = self.attr("_ref")();
                 if (model.is_none()) return py::none();
                 // Copied along with its model (a clone), the link follows the copy; a layer copied
                 // alone still names the model of the original.
                 py::object copied = memo.attr("get")(tk::builtin("id")(model), model);
                 // `memo` maps the id of each object already copied to its copy; when the model is
                 // not in it, the `get` default keeps the original model.
                 return py::type::of(self)(copied);
             })
        .def("__reduce__(self)", [](py::object self) -> py::object {
            py::object model = self.attr("_ref")();
            // A dead link pickles as a call to NoneType with no arguments, which rebuilds as None;
            // a live one pickles as the link class around the model, so pickle serializes the
            // model along with the layer.
            if (model.is_none()) return py::make_tuple(py::type::of(py::none()), py::tuple());
            return py::make_tuple(py::type::of(self), py::make_tuple(model));
        })
        .finish();
}

// Looked up through the module's current BaseLayer at each call rather than held here.
py::object model_link_cls() { return tk::lookup(MODULE, "BaseLayer").attr("_ModelLink"); }

py::object model_of(py::object self) {
    // Read from the instance dict itself, not through the class-level `model` property; an absent
    // entry gives None, a link is dereferenced, and anything else is returned as it was stored.
    py::object value = tk::instance_dict(self).attr("get")("model");
    if (py::isinstance(value, model_link_cls())) return value();
    return value;
}

void set_model(py::object self, py::object model) {
    py::object value = model;
    if (!model.is_none()) {
        try {
            // Any error other than TypeError propagates, and the instance dict is then left
            // unchanged.
            value = model_link_cls()(model);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;  // an object without weak references: held as is
        }
    }
    // Written into the instance dict directly, since assigning the attribute would go back through
    // the `model` property into this function.
    tk::instance_dict(self)["model"] = value;
}

// ---------------------------------------------------------------- BaseLayer, UnknownLayer, GraphLayer
py::object define_base_layer(py::module_& m) {
    py::object base = tk::ClassBuilder(m, "BaseLayer", tk::Meta::ABC)
        .doc("A layer of a parsed model, wrapping the framework's own layer object.")
        .def_fields("native_layer", [](py::object self) {
            // Runs with `native_layer` already stored; every layer starts with an empty meta and a
            // model of None, which set_model stores as None with no link.
            self.attr("meta") = py::dict();
            set_model(self, py::none());
        })
        .def_property("model", &model_of, &set_model, "The model this layer belongs to, or None.")
        .def("absorb_native(self, other)",
             [](py::object self, py::object other) {
                 // An argument check: it holds under -O too.
                 if (!is_(py::type::of(self), py::type::of(other)))
                     tk::assertion_failed(tk::format("Cannot absorb native, layer {} should be of same type {}",
                                                     py::type::of(self), py::type::of(other)));
                 // Everything is read before anything is written: a meta lacking one of the keys
                 // fails with its KeyError and leaves this layer as it was.
                 py::object native = other.attr("native_layer");
                 py::object other_meta = other.attr("meta");
                 py::object parent = other_meta["native_parent"];
                 py::object id = other_meta["native_id"];
                 // Only `native_parent` and `native_id` are copied into this layer's meta; its
                 // other meta keys stay as they were.
                 self.attr("native_layer") = native;
                 py::object meta = self.attr("meta");
                 meta["native_parent"] = parent;
                 meta["native_id"] = id;
                 // Returning self lets an override such as UnknownLayer's keep working on the
                 // result of this base call.
                 return self;
             },
             "Take `other`'s native layer and its place in the native model (same kind only); returns self.")
        .def("__quantized__(self)", [](py::object) { return py::none(); },
             "The layer's quantization description, or None for a layer that is not quantized.")
        .def("zorv_format(self)", [](py::object) { return tk::not_implemented(); },
             "The layer's runtime-export description; NotImplemented for a kind without one.")
        .def("flat_view(self)", [](py::object self) {
            py::list view;
            view.append(self);
            return view;
        }, "[self]: a layer is its own flat view.")
        .def_classmethod("_build_native(cls, /, *args, **kwargs)",
                         [](py::object cls, py::args, py::kwargs) -> py::object {
                             // Always raises, so `build` only works on a kind that overrides
                             // `_build_native`, as SimpleLayer does from its native map.
                             tk::raise(tk::TypeError(),
                                       tk::format("Layer type <{}> does not know how to construct a "
                                                  "corresponding native layer",
                                                  cls));
                         })
        .def_classmethod("_build_init(cls, native_layer)",
                         [](py::object cls, py::object native_layer) { return cls(native_layer); })
        .def_classmethod("build(cls, /, *args, **kwargs)", [](py::object cls, py::args args, py::kwargs kwargs) {
            // `build` is split into making the native layer and wrapping it, so a kind can change
            // either step; the default `_build_init` just calls `cls(native)`.
            py::object native = cls.attr("_build_native")(*args, **kwargs);
            return cls.attr("_build_init")(native);
        }, "A new layer of this kind around a new native layer made from the arguments.")
        .def("__repr__(self)", [](py::object self) {
            // E.g. a quantized layer of a class named Foo shows as `<QFoo>`, and an unquantized
            // one as `<Foo>`.
            std::string marker = quantized_marker(self);
            return tk::format("<{}{}>", marker, class_name(self));
        })
        .finish();
    define_model_link(m, base);
    return base;
}

void define_unknown_layer(py::module_& m, py::object base) {
    py::object unknown =
        tk::ClassBuilder(m, "UnknownLayer", {base})
            .doc("A native layer that no concrete kind describes, with an optional free description.")
            .def("__init__(self, native_layer, info=None)", [](py::object self, py::object native_layer, py::object info) {
                // The base init stores the native layer, an empty meta and no model before `info`
                // is set.
                tk::super(self).attr("__init__")(native_layer);
                self.attr("info") = info;
            }, "Wrap `native_layer`; `info` is a free description shown in the repr.")
            .def("absorb_native(self, other)", [](py::object self, py::object other) {
                // The base absorb runs first, so a type mismatch or a missing meta key raises
                // before `info` is touched.
                py::object layer = tk::super(self).attr("absorb_native")(other);
                layer.attr("info") = other.attr("info");
                return layer;
            }, "As `BaseLayer.absorb_native`, taking `other`'s description too.")
            .def("__repr__(self)", [](py::object self) {
                py::object info = self.attr("info");
                // Without `info`, the repr shows the native layer's own repr in the brackets.
                py::object shown = info.is_none() ? self.attr("native_layer") : info;
                return tk::format("<{}[{}]>", class_name(self), py::repr(shown));
            })
            .finish();
    // Adds nothing to UnknownLayer: the constructor with `info`, absorb_native and the repr are
    // all inherited unchanged.
    tk::ClassBuilder(m, "GraphLayer", {unknown})
        .doc("A layer made by the model's graph parser for a graph node the native model does not "
             "know (an addition, for example).")
        .finish();
}

// ---------------------------------------------------------------- SimpleLayer, IdentityLayer
// The accessor written for a mapped name: it remembers only the engine name and goes through the
// instance's `_get_native_x` / `_set_native_x` at every access.
py::object mapped_property(py::object name) {
    // Both lambdas capture `name` by value, so each property holds its own reference to its engine
    // name.
    py::object getter = tk::function("fget(self)", [name](py::object self) { return self.attr("_get_native_x")(name); });
    // The setter goes through `_set_native_x`, so a value assigned through a mapped property is
    // checked by check_setting just as a build keyword is.
    py::object setter = tk::function("fset(self, value)", [name](py::object self, py::object value) {
        self.attr("_set_native_x")(name, value);
    });
    py::object prop = tk::builtin("property")(getter, setter);
    prop.attr("__doc__") = py::none();  // property copies the getter's signature text otherwise
    return prop;
}

// ---------------------------------------------------------------- settings of the layer kinds
// The engine's settings mean the same whatever the framework: a bad value is refused where it is
// given (build or setter), naming the setting, rather than failing later inside the framework or
// not at all. Values pass unchanged; the adaptor converts them for its framework.
std::string described(py::handle value) {
    // A repr longer than 60 characters is cut to 57 plus "...", 60 in all, and the type name goes
    // in front; e.g. the list [1, 2] is described as "list [1, 2]".
    std::string text = tk::repr(value);
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return tk::str(py::type::of(value).attr("__name__")) + " " + text;
}

bool is_bool(py::handle value) {
    // numpy's bool_ counts as a bool too, so a numpy truth value is refused where an int is
    // expected and accepted for use_bias.
    return PyBool_Check(value.ptr()) || py::isinstance(value, tk::stdlib("numpy", "bool_"));
}

long long int_setting(const std::string& name, py::handle value, const char* expected) {
    // Bools are refused before `__index__`, which would otherwise let True and False pass as 1 and
    // 0.
    if (is_bool(value)) tk::raise(tk::TypeError(), name + " must be " + expected + ", got " + described(value));
    // PyNumber_Index accepts ints and anything with `__index__`, such as numpy integers, and
    // refuses floats; its error is cleared and replaced by a TypeError that names the setting.
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        tk::raise(tk::TypeError(), name + " must be " + expected + ", got " + described(value));
    }
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // An int out of range saturates instead of failing: a huge positive count becomes LLONG_MAX
    // and passes the positive check, while a huge negative one becomes LLONG_MIN and fails it.
    return overflow ? (overflow > 0 ? LLONG_MAX : LLONG_MIN) : number;
}

void check_positive_int(const std::string& name, py::handle value) {
    long long number = int_setting(name, value, "an int");
    // Zero and negative counts are ValueErrors; e.g. groups=0 fails here, while groups=2.0 has
    // already failed with a TypeError in int_setting.
    if (number <= 0) tk::raise(tk::ValueError(), tk::format("{} must be a positive int, got {}", name, value));
}

// One entry per spatial dimension, or one int for all; strings are a framework's own spellings
// ("same" padding) and are the adaptor's to judge.
void check_spatial(const std::string& name, py::handle value, long long smallest) {
    if (PyUnicode_Check(value.ptr())) return;
    // Only tuples and lists are treated as per-dimension entries; any other value, even another
    // iterable, is checked as one int.
    bool sequence = PyTuple_Check(value.ptr()) || PyList_Check(value.ptr());
    py::list entries;
    if (sequence) entries = tk::copy_list(value);
    else entries.append(value);
    for (py::handle entry : entries) {
        long long number = int_setting(name, entry, "an int or a tuple of ints");
        // `smallest` is 1 for kernel_size, stride and dilation and 0 for padding; e.g. stride (1,
        // 0) fails on its second entry, with the whole value in the message. An empty tuple has no
        // entries and passes.
        if (number < smallest)
            tk::raise(tk::ValueError(), tk::format("{} entries must be {}, got {}", name,
                                                   smallest == 0 ? ">= 0" : "positive", py::repr(value)));
    }
}

void check_eps(const std::string& name, py::handle value) {
    // numbers.Real admits ints, floats and numpy floats; bools are refused first even though they
    // are Real.
    if (is_bool(value) || !py::isinstance(value, tk::stdlib("numbers", "Real")))
        tk::raise(tk::TypeError(), name + " must be a real number, got " + described(value));
    double number = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    // NaN and the infinities fail isfinite; e.g. eps=1e-5 and eps=0 pass, while eps=-1 and
    // eps=float('inf') are ValueErrors.
    if (!std::isfinite(number) || number < 0)
        tk::raise(tk::ValueError(), tk::format("{} must be a finite number >= 0, got {}", name, py::repr(value)));
}

void check_setting(py::handle name_object, py::handle value) {
    // A name that is not a string checks nothing, and nor does any name not listed below.
    if (!PyUnicode_Check(name_object.ptr())) return;
    const std::string name = name_object.cast<std::string>();
    // The counts must be positive ints; the same rules hold for build keywords and for setters.
    static const char* const counts[] = {"in_channels", "out_channels", "groups",
                                         "dimensions",  "in_dimensions", "out_dimensions"};
    for (const char* count : counts)
        if (name == count) return check_positive_int(name, value);
    if (name == "kernel_size" || name == "stride" || name == "dilation") return check_spatial(name, value, 1);
    if (name == "padding") return check_spatial(name, value, 0);
    if (name == "eps") return check_eps(name, value);
    // use_bias takes only Python or numpy bools, so 0 and 1 are refused with a TypeError.
    if (name == "use_bias" && !is_bool(value))
        tk::raise(tk::TypeError(), "use_bias must be True or False, got " + described(value));
}

py::object build_native_mapped(py::object cls, py::kwargs kwargs) {
    py::object native_cls = cls.attr("native_layer_cls");
    // Without both a native class and a native map the kind cannot build, and the call goes on to
    // the base `_build_native`.
    if (tk::is_not_implemented(native_cls) || tk::is_not_implemented(cls.attr("native_map")))
        return tk::super(cls).attr("_build_native")(**kwargs);
    py::object native_map = cls.attr("native_map");
    // The loop stops at the first unknown name but reports all of them; e.g. with keywords a, b
    // and c, where b and c are not mapped, it raises at b and names both b and c.
    for (auto item : kwargs) {
        if (tk::contains(native_map, item.first)) continue;
        py::set unknown;
        for (auto other : kwargs)
            if (!tk::contains(native_map, other.first)) unknown.add(other.first);
        tk::raise(tk::TypeError(), tk::format("Unknown params given at construction of <{}>: {}", cls, unknown));
    }
    // Every name is known to be mapped before any value is checked, so an unknown name is reported
    // ahead of a bad value.
    for (auto item : kwargs) check_setting(item.first, item.second);
    // Values pass unchanged: any conversion the framework needs is the adaptor's business.
    py::dict native_kwargs;
    // native_map renames each engine setting to the native class's keyword; e.g. an engine
    // `use_bias` goes to whatever native name the map gives it.
    for (auto item : kwargs) native_kwargs[native_map[item.first]] = item.second;
    return native_cls(**native_kwargs);
}

py::object define_simple_layer(py::module_& m, py::object base) {
    // `native_layer_cls` and `native_map` are NotImplemented on SimpleLayer itself; a concrete
    // kind must set both before build can make a native layer.
    return tk::ClassBuilder(m, "SimpleLayer", {base})
        .doc("A layer kind whose native construction and accessors come from `native_layer_cls` and "
             "`native_map`.")
        .attr("native_layer_cls", tk::not_implemented())
        .attr("native_map", tk::not_implemented())
        .def_classmethod("_build_native(cls, /, **kwargs)", &build_native_mapped)
        .def_classmethod("build(cls, /, **kwargs)", [](py::object cls, py::kwargs kwargs) {
            // Only keywords are accepted: positional arguments are refused, unlike in
            // BaseLayer.build.
            py::object native = cls.attr("_build_native")(**kwargs);
            return cls.attr("_build_init")(native);
        },
             R"(A new layer of this kind around a new native layer; keywords are the kind's settings, mapped to the native names through `native_map` (TypeError for an unknown one).

Example
-------
>>> Conv2d.build(in_channels=3, out_channels=8, kernel_size=3, stride=1, padding=1, dilation=1,
...               groups=1, use_bias=False))")
        .def_classmethod("_define_abstract_property(cls, name)",
                         [](py::object cls, py::object name) {
                             // A name that is not abstract, whether already defined or never
                             // declared, leaves the class unchanged.
                             py::object abstract = cls.attr("__abstractmethods__");
                             if (!tk::contains(abstract, name)) return;
                             // The abstract declaration is replaced by an accessor that reads and
                             // writes through native_map.
                             py::setattr(cls, name, mapped_property(name));
                             // Assigning the set (not mutating it) is what tells the interpreter
                             // whether the class may now be instantiated.
                             py::set rest;
                             // A new set without `name` is built; the old one is not modified.
                             for (py::handle member : abstract)
                                 if (!tk::equal(member, name)) rest.add(member);
                             cls.attr("__abstractmethods__") = py::frozenset(rest);
                         })
        .def_classmethod("_define_all_mapped_properties(cls)", [](py::object cls) {
            // Iterating native_map gives its keys, the engine names, and only those still abstract
            // get a mapped accessor; a property the class defines itself is kept.
            py::object define = cls.attr("_define_abstract_property");
            for (py::handle name : cls.attr("native_map")) define(name);
        })
        .def("_get_native_x(self, name)", [](py::object self, py::object name) {
            // A name missing from native_map raises KeyError here, before the native layer is
            // read.
            py::object native_name = self.attr("native_map")[name];
            return py::getattr(self.attr("native_layer"), native_name);
        })
        .def("_set_native_x(self, name, value)", [](py::object self, py::object name, py::object value) {
            // The lookup, then the check, then the write: an unknown name or a bad value leaves
            // the native layer untouched.
            py::object native_name = self.attr("native_map")[name];
            check_setting(name, value);
            py::setattr(self.attr("native_layer"), native_name, value);
        })
        .finish();
}

void define_identity_layer(py::module_& m, py::object simple) {
    // Declares no members of its own; everything comes from SimpleLayer.
    tk::ClassBuilder(m, "IdentityLayer", {simple})
        .doc("A layer that lets its input pass through unchanged and has no parameters.")
        .finish();
}

// ---------------------------------------------------------------- weighted kinds
py::object define_weights_bias_layer(py::module_& m, py::object simple) {
    return tk::ClassBuilder(m, "BaseWeightsBiasLayer", {simple})
        .doc("A layer carrying a weight array and an optional bias array.")
        .def("__repr__(self)", [](py::object self) {
            std::string marker = quantized_marker(self);
            std::string name = class_name(self);
            // The shape is read through the abstract `weights` accessor, so this repr works only
            // on a kind that implements it; e.g. `<QFoo (8, 3, 3, 3)>` for a quantized layer.
            return tk::format("<{}{} {}>", marker, name, self.attr("weights").attr("shape"));
        })
        .def_abstract("to_cpu(self)", nothing, "Move the native layer's arrays to the CPU.")
        .def_abstract_property("weights", nothing, nothing2, "The weights as a numpy array.")
        .def_abstract_property("bias", nothing, nothing2, "The bias as a numpy array, or None without a bias.")
        .def_property("use_bias", [](py::object self) { return !self.attr("bias").is_none(); },
                      "Whether the layer has a bias.")
        .def_abstract("norm(self, n)", nothing2, "The n-norm of each output channel's weights, as a numpy array.")
        .finish();
}

// Pairs of an engine name and its doc; each pair becomes one abstract property of BaseConvolution.
const char* const CONVOLUTION_PROPERTIES[][2] = {
    {"in_channels", "The number of input channels."},
    {"out_channels", "The number of output channels."},
    {"kernel_size", "One kernel extent per spatial dimension (a tuple; an int sets every dimension)."},
    {"stride", "One stride per spatial dimension (a tuple; an int sets every dimension)."},
    {"padding", "One padding per spatial dimension (a tuple; an int sets every dimension)."},
    {"dilation", "One dilation per spatial dimension (a tuple; an int sets every dimension)."},
    {"groups", "The number of groups (1 for an ordinary convolution)."},
};

py::object is_fully_pointwise(py::object self) {
    py::object int_to_tuple = tk::lookup("tarvelo.core.tools", "int_to_tuple");
    // DIM is read from the concrete type, 1 to 3 for the dimensioned classes, and sets the length
    // that int_to_tuple expands a single int to.
    py::object dim = py::type::of(self).attr("DIM");
    // All three are read before any test, so an error of any accessor always surfaces.
    py::object kernel = int_to_tuple(self.attr("kernel_size"), py::arg("n") = dim);
    py::object stride = int_to_tuple(self.attr("stride"), py::arg("n") = dim);
    py::object padding = int_to_tuple(self.attr("padding"), py::arg("n") = dim);
    // E.g. a 2-D convolution with kernel 1, stride 1 and padding 0 given as ints yields (1, 1),
    // (1, 1) and (0, 0) and is pointwise; a kernel of (1, 3) is not.
    return py::bool_(all_equal(kernel, 1) && all_equal(stride, 1) && all_equal(padding, 0));
}

py::object convolution_zorv_format(py::object self) {
    // BaseLayer's `__quantized__` returns None; a kind that returns a stub hands the whole
    // description over to it.
    py::object stub = self.attr("__quantized__")();
    if (!stub.is_none()) {
        py::object description = stub.attr("zorv_format")();
        // The quant_type check runs only when assertions are enabled; a missing key still raises
        // KeyError from the read below.
        if (tk::assertions_enabled()) {
            py::object quant_type = description["quant_type"];
            // Fails when quant_type compares equal, by Python's `!=`, to None or to
            // NotImplemented.
            if (!not_equal(quant_type, py::none()) || !not_equal(quant_type, tk::not_implemented()))
                tk::assertion_failed("a quantized layer needs a 'quant_type'");
        }
        return description;
    }
    py::object native = self.attr("native_layer");
    py::dict description;
    // `layer_type` is the native class's name, not the engine kind's; 32 activation bits, 32
    // weight bits and a quant_type of None describe the unquantized layer.
    description["layer_type"] = py::type::of(native).attr("__name__");
    description["in_channels"] = self.attr("in_channels");
    description["out_channels"] = self.attr("out_channels");
    description["kernels"] = self.attr("kernel_size");
    description["quant_a_bits"] = py::int_(32);
    description["quant_w_bits"] = py::int_(32);
    description["quant_type"] = py::none();
    return description;
}

void define_dimensioned(py::module_& m, const char* stem, py::object base, const char* what) {
    // Three classes per call, each with its own DIM; e.g. the stem "Convolution" gives
    // Convolution1D, Convolution2D and Convolution3D.
    for (int dim = 1; dim <= 3; ++dim) {
        std::string name = std::string(stem) + std::to_string(dim) + "D";
        std::string doc = std::to_string(dim) + "-dimensional " + what + ".";
        tk::ClassBuilder(m, name, {base}).doc(doc.c_str()).attr("DIM", py::int_(dim)).finish();
    }
}

void define_convolutions(py::module_& m, py::object weighted) {
    // The builder is kept in a variable so that the loop below can add the table's properties to
    // it one by one.
    tk::ClassBuilder b(m, "BaseConvolution", {weighted});
    // DIM is 0 on the base kind; only the dimensioned subclasses set 1 to 3, which
    // is_fully_pointwise needs.
    b.doc("A convolution, forward or transposed, over DIM spatial dimensions.").attr("DIM", py::int_(0));
    for (const auto& property : CONVOLUTION_PROPERTIES)
        b.def_abstract_property(property[0], nothing, nothing2, property[1]);
    py::object conv = b.def("is_fully_pointwise(self)", &is_fully_pointwise,
                            "True when every kernel size and stride is 1 and every padding 0.")
                          .def("zorv_format(self)", &convolution_zorv_format,
                               "The runtime-export description: the quantization stubs' for a quantized layer, "
                               "else the unquantized convolution's.")
                          .finish();

    // Differs from the transposed kind only in its documented weight layout.
    py::object forward = tk::ClassBuilder(m, "BaseForwardConvolution", {conv})
                             .doc("A forward convolution; weights are laid out (out, in per group, kernel...).")
                             .finish();
    define_dimensioned(m, "Convolution", forward, "forward convolution");

    // Has the same members as the forward kind; only the documented weight layout differs.
    py::object transposed = tk::ClassBuilder(m, "BaseTransposedConvolution", {conv})
                                .doc("A transposed convolution; weights are laid out (in, out per group, kernel...).")
                                .finish();
    define_dimensioned(m, "ConvolutionTranspose", transposed, "transposed convolution");
}

void define_batch_norms(py::module_& m, py::object weighted) {
    py::object batch_norm = tk::ClassBuilder(m, "BaseBatchNorm", {weighted})
        .doc("A batch normalization over DIM spatial dimensions.")
        .attr("DIM", py::int_(0))
        .def_abstract_property("dimensions", nothing, nothing2, "The number of normalized channels.")
        .def_abstract_property("running_var", nothing, nothing2, "The running variance, a 1-D numpy array.")
        .def_abstract_property("running_mean", nothing, nothing2, "The running mean, a 1-D numpy array.")
        .def_abstract_property("eps", nothing, nothing2, "The value added to the variance for numerical stability.")
        .def("norm(self, n)", [](py::object, py::object) -> py::object {
            // Always raises, in place of the abstract `norm` declared on BaseWeightsBiasLayer.
            tk::raise(tk::RuntimeError(), "'norm' has no meaning for batch normalization layer");
        }, "RuntimeError: a batch normalization has no channel norm.")
        .finish();
    define_dimensioned(m, "BatchNorm", batch_norm, "batch normalization");
}

void define_linear(py::module_& m, py::object weighted) {
    // Has no DIM and no dimensioned variants, unlike the convolutions and batch norms.
    tk::ClassBuilder(m, "Linear", {weighted})
        .doc("A fully connected layer; weights are laid out (out_dimensions, in_dimensions).")
        .def_abstract_property("in_dimensions", nothing, nothing2, "The number of input features.")
        .def_abstract_property("out_dimensions", nothing, nothing2, "The number of output features.")
        .finish();
}

}  // namespace

void define_layers(py::module_& m) {
    // In the order of the class tree: every kind after its base.
    py::object base = define_base_layer(m);
    py::object simple = define_simple_layer(m, base);
    define_unknown_layer(m, base);
    define_identity_layer(m, simple);
    // The weighted kind is the shared base of the convolutions, the batch norms and Linear, so it
    // must exist before any of the three definers below run.
    py::object weighted = define_weights_bias_layer(m, simple);
    define_convolutions(m, weighted);
    define_batch_norms(m, weighted);
    define_linear(m, weighted);
}

}  // namespace tessel
