// Base classes of the operator primitives and the decorator that files them in the registry.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.kestrix.kestrix", {"Kestrix"}},
    {"tarvelo.core.tools", {"get_layer_size"}},
};

namespace {

const char* MODULE = "tarvelo.core.kestrix.primitives.base";

py::object side_effect_cls() { return tk::lookup(MODULE, "PrimitiveModelSideEffect"); }

py::object layer_size(py::handle layer) { return tk::lookup(MODULE, "get_layer_size")(layer); }

// What a `_transform_layer` hook may answer, as the pair (new layers or None, side effect or
// None). A layer group is one layer-like object: only a real list counts as several layers.
py::tuple normalise_transform(py::object result) {
    if (result.is_none()) return py::make_tuple(py::none(), py::none());
    bool is_pair = PyTuple_Check(result.ptr()) && py::len(result) == 2;
    if (is_pair && py::isinstance(result[py::int_(1)], side_effect_cls())) {
        py::object layers = result[py::int_(0)];
        if (!layers.is_none() && !PyList_Check(layers.ptr())) layers = py::list(py::make_tuple(layers));
        return py::make_tuple(layers, result[py::int_(1)]);
    }
    if (PyList_Check(result.ptr())) return py::make_tuple(result, py::none());
    return py::make_tuple(py::list(py::make_tuple(result)), py::none());
}

py::object define_primitive(py::module_& m) {
    return tk::ClassBuilder(m, "Primitive", tk::Meta::ABC)
        .doc(R"(An operator: turns one layer (or block) into new layers, and estimates their size.

An operator that decides something its params do not say (which channels to remove) sets `choice`, when it transforms a layer, to the params that make it decide the same again: a model file replays that, whatever the weights it is replayed on.)")
        .attr("NAME", py::none())
        .attr("choice", py::none())
        .def("__init__(self, framework, dryrun=False)", [](py::object self, py::object framework, py::object dryrun) {
            tk::super(self).attr("__init__")();
            self.attr("framework") = framework;
            self.attr("dryrun") = dryrun;
        })
        .def("transform_layer(self, layer)", [](py::object self, py::object layer) {
            return normalise_transform(self.attr("_transform_layer")(layer));
        })
        .def("_transform_layer(self, layer)",
             [](py::object, py::object) -> py::object { tk::raise(tk::NotImplementedError()); })
        // Asked before any work by whoever takes operations from a user (a recipe), so that a value or
        // a layer the operator cannot take is named up front instead of failing inside the run.
        .def_classmethod("unfit_reason(cls, layer, params)",
                         [](py::object, py::object, py::object) { return py::none(); },
                         "Why this operator cannot run on `layer` with `params` (its keyword arguments), in a few "
                         "words ('rank must be ...'); None when it can. The base takes anything.")
        .def_classmethod("adjustment_note(cls, layer, params)",
                         [](py::object, py::object, py::object) { return py::none(); },
                         "What this operator will change of what `params` ask for on `layer` (a rank above the "
                         "layer's channels is lowered), as a sentence; None when it does as asked.")
        // Deliberately not `_estimate_size`: subclasses call this version on whole blocks.
        .def("estimate_size(self, layer)", [](py::object, py::object layer) { return layer_size(layer); })
        .def("mutate_trainer(self, trainer, new_layers)", [](py::object, py::object, py::object) {})
        .finish();
}

// The concrete primitive comes from the framework adaptor, once, at first use.
py::object concrete_primitive(py::object self) {
    py::dict state = tk::instance_dict(self);
    if (!tk::contains(state, "_framework_primitive"))
        self.attr("_framework_primitive") = self.attr("_get_framework_primitive")();
    return self.attr("_framework_primitive");
}

void define_framework_primitive(py::module_& m, py::object primitive) {
    tk::ClassBuilder(m, "FrameworkPrimitive", {primitive})
        .doc("A primitive whose work is done by the framework adaptor's concrete primitive.")
        .def("_get_framework_primitive(self)", [](py::object) -> py::object { tk::raise(tk::NotImplementedError()); })
        .def("_transform_layer(self, layer)", [](py::object self, py::object layer) -> py::object {
            auto pair = tk::unpack(concrete_primitive(self).attr("transform_layer")(layer), 2);
            if (pair[1].is_none()) return pair[0];
            return py::make_tuple(pair[0], pair[1]);
        })
        .def("estimate_size(self, layer)", [](py::object self, py::object layer) {
            py::object concrete = concrete_primitive(self);
            if (py::hasattr(concrete, "estimate_size")) return concrete.attr("estimate_size")(layer);
            return layer_size(layer);
        })
        .def("mutate_trainer(self, trainer, new_layers)", [](py::object self, py::object trainer, py::object new_layers) {
            py::object concrete = concrete_primitive(self);
            if (py::hasattr(concrete, "mutate_trainer")) concrete.attr("mutate_trainer")(trainer, new_layers);
        })
        .finish();
}

void define_side_effect(py::module_& m) {
    tk::ClassBuilder(m, "PrimitiveModelSideEffect", tk::Meta::ABC)
        .doc("A change a primitive needs made to the whole model; resolve() returns an error code.")
        .def("__init__(self, primitive)", [](py::object self, py::object primitive) {
            tk::super(self).attr("__init__")();
            self.attr("primitive") = primitive;
        })
        .def("resolve(self, model)", [](py::object, py::object) -> py::object { tk::raise(tk::NotImplementedError()); })
        .finish();
}

}  // namespace

PYBIND11_MODULE(base, m) {
    tk::init_logger(m);
    py::object primitive = define_primitive(m);
    define_framework_primitive(m, primitive);
    define_side_effect(m);
    tk::def_function(m, "register(cls)", [](py::object cls) {
        // Through the one registry path, so a repeated name is reported as an override.
        tk::lookup("tarvelo.core.kestrix.kestrix", "Kestrix").attr("register_operator")(cls.attr("NAME"), cls);
        return cls;
    });
}
