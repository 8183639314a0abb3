// How the engine learns that a layer is quantized: its `__quantized__` answers a QuantizationStub
// (quantized) or None (not quantized); the stub carries what the export needs.
#include "tarvelo/framework/tessel/tessel.hpp"

namespace tessel {

namespace {

// Calls the layer's own __quantized__ afresh on each use; every public function below goes through
// it, so the answer reflects the layer as it is at call time.
py::object quantized(py::handle layer) { return layer.attr("__quantized__")(); }

// Shared by get_quantization_stub and prepare_quantization_export so both refuse a non-quantized
// layer with the same RuntimeError naming the layer.
[[noreturn]] void not_quantized(py::handle layer) {
    tk::raise(tk::RuntimeError(), tk::format("Layer {} is not quantized", layer));
}

void define_stub(py::module_& m) {
    // Built on the ABC metaclass: a subclass must supply prepare_for_export, zorv_format and both
    // bit-width properties before it can be instantiated.
    tk::ClassBuilder(m, "QuantizationStub", tk::Meta::ABC)
        .doc("What the engine knows of a quantized layer: bit widths, export preparation and its "
             "runtime-export description.")
        .def("__init__(self, layer, name=None)", [](py::object self, py::object layer, py::object name) {
            // The wrapped layer is kept under _layer; __repr__ reads it back together with name,
            // which stays None when not given.
            self.attr("_layer") = layer;
            self.attr("name") = name;
        })
        .def_abstract("prepare_for_export(self)", nothing)
        .def_abstract_property("weights_nbits", nothing, "The number of bits of the weights.")
        .def_abstract_property("activations_nbits", nothing, "The number of bits of the activations.")
        .def_abstract("zorv_format(self)", nothing)
        .def("__repr__(self)", [](py::object self) {
            return tk::format("QStub[{}]({})", self.attr("name"), self.attr("_layer"));
        })
        .finish();
}

}  // namespace

void define_quantization(py::module_& m) {
    define_stub(m);
    tk::def_function(m, "define_abstract_properties(cls)", [](py::object cls) {
        // The class's own _define_all_mapped_properties does the work; returning cls lets this be
        // used as a class decorator.
        cls.attr("_define_all_mapped_properties")();
        return cls;
    }, "Class decorator: writes an accessor for every abstract property that `native_map` serves.");
    tk::def_function(m, "isquantized(layer, /)", [](py::object layer) { return !quantized(layer).is_none(); },
                     "Whether the layer's __quantized__() answers anything but None.");
    tk::def_function(m, "get_quantization_stub(layer, /)", [](py::object layer) {
        py::object stub = quantized(layer);
        // A None answer means not quantized, so this raises rather than handing None back.
        if (stub.is_none()) not_quantized(layer);
        return stub;
    }, "The layer's QuantizationStub; RuntimeError when not quantized.");
    tk::def_function(m, "prepare_quantization_export(layer, /)", [](py::object layer) {
        py::object stub = quantized(layer);
        if (stub.is_none()) not_quantized(layer);
        // Export preparation is left entirely to the stub; this function returns nothing itself.
        stub.attr("prepare_for_export")();
    }, "Prepares a quantized layer for export.");
}

}  // namespace tessel
