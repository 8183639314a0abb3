// The layer model: framework-neutral layer kinds, the quantization stub and the training-framework
// interfaces. The framework adaptor derives its concrete classes from these kinds.
#pragma once

#include "toolkit/toolkit.hpp"

namespace tessel {

inline constexpr const char* MODULE = "tarvelo.framework.tessel";

// Do-nothing bodies of abstract members: they return None (a getter) or ignore their value (a setter).
inline py::object nothing(py::object) { return py::none(); }
inline py::object nothing2(py::object, py::object) { return py::none(); }

// "Q" when the layer is quantized, else "": asks the module's `isquantized` at call time.
std::string quantized_marker(py::handle layer);

void define_training(py::module_& m);
void define_layers(py::module_& m);
void define_quantization(py::module_& m);

}  // namespace tessel
