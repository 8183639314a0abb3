// How the engine learns that a layer is quantized: its `__quantized__` answers a QuantizationStub
// (quantized) or None (not quantized); the stub carries what the export needs.
#include "tarvelo/framework/tessel/tessel.hpp"

namespace tessel {

namespace {

py::object quantized(py::handle layer) { return layer.attr("__quantized__")(); }

[[noreturn]] void not_quantized(py::handle layer) {
    tk::raise(tk::RuntimeError(), tk::format("Layer {} is not quantized", layer));
}

void define_stub(py::module_& m) {
    tk::ClassBuilder b(m, "QuantizationStub", {tk::lookup("abc", "ABC")}, tk::Meta::ABC);
    b.doc("What the engine knows of a quantized layer: bit widths, export preparation and its "
          "runtime-export description.")
        .def("__init__",
             [](py::object self, py::object layer, py::object name) {
                 self.attr("_layer") = layer;
                 self.attr("name") = name;
             },
             py::arg("layer"), py::arg("name") = py::none())
        .def_abstract("prepare_for_export", nothing)
        .attr("weights_nbits", abstract_ro_property("weights_nbits", "The number of bits of the weights."))
        .attr("activations_nbits",
              abstract_ro_property("activations_nbits", "The number of bits of the activations."))
        .def_abstract("zorv_format", nothing)
        .def("__repr__", [](py::object self) {
            return tk::format("QStub[{}]({})", self.attr("name"), self.attr("_layer"));
        });
    b.finish();
}

}  // namespace

void define_quantization(py::module_& m) {
    define_stub(m);
    m.def("define_abstract_properties",
          [](py::object cls) {
              cls.attr("_define_all_mapped_properties")();
              return cls;
          },
          py::arg("cls"),
          "Class decorator: writes an accessor for every abstract property that `native_map` serves.");
    m.def("isquantized", [](py::object layer) { return !quantized(layer).is_none(); }, py::arg("layer"),
          py::pos_only(), "Whether the layer's __quantized__() answers anything but None.");
    m.def("get_quantization_stub",
          [](py::object layer) {
              py::object stub = quantized(layer);
              if (stub.is_none()) not_quantized(layer);
              return stub;
          },
          py::arg("layer"), py::pos_only(), "The layer's QuantizationStub; RuntimeError when not quantized.");
    m.def("prepare_quantization_export",
          [](py::object layer) {
              py::object stub = quantized(layer);
              if (stub.is_none()) not_quantized(layer);
              stub.attr("prepare_for_export")();
          },
          py::arg("layer"), py::pos_only(), "Prepares a quantized layer for export.");
}

}  // namespace tessel
