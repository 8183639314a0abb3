// Quantization operators. They only record their settings: the framework adaptor builds the
// concrete quantized layer from them.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.kestrix.primitives.base", {"FrameworkPrimitive", "register"}},
};

namespace {

const char* BASE = "tarvelo.core.kestrix.primitives.base";

bool is_one_of(py::handle value, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (tk::equal(value, name)) return true;
    return false;
}

py::object define_quantization(py::module_& m) {
    return tk::ClassBuilder(m, "Quantization", {tk::lookup(BASE, "FrameworkPrimitive")})
        .doc("Base class expressing quantization operators. Only useful for general `isinstance` checks.")
        .def_property("NAME", [](py::object) -> py::object { tk::raise(tk::NotImplementedError()); })
        .def("_get_framework_primitive(self)", [](py::object self) {
            // NAME first: an operator without one fails before the adaptor is asked anything.
            py::object name = self.attr("NAME");
            return self.attr("framework").attr("quantization")(name).attr("factory_abs_to_concrete")(self);
        })
        .finish();
}

py::object define_lsq(py::module_& m, py::object quantization) {
    return tk::ClassBuilder(m, "LSQ", {quantization})
        .doc(R"(Learned step size quantization of a convolution's weights and input activations.

Implementation is in concrete framework)")
        .attr("NAME", py::str("lsq"))
        .def("__init__(self, framework, wbits, abits, polarity, channel_quant=False, act_polarity='bipolar', "
             "quant_init=False, dryrun=False)",
             [](py::object self, py::object framework, py::object wbits, py::object abits, py::object polarity,
                py::object channel_quant, py::object act_polarity, py::object quant_init, py::object dryrun) {
                 TK_ASSERT(is_one_of(act_polarity, {"bipolar", "unipolar", "inferred"}));
                 // A misspelt polarity would otherwise reach the adaptor and quantize with a guess.
                 if (!is_one_of(polarity, {"bipolar", "unipolar"}))
                     tk::raise(tk::ValueError(),
                               tk::format("polarity must be 'bipolar' or 'unipolar', got {!r}", polarity));
                 tk::super(self).attr("__init__")(framework, dryrun);
                 self.attr("wbits") = wbits;
                 self.attr("abits") = abits;
                 self.attr("polarity") = polarity;
                 self.attr("channel_quant") = channel_quant;
                 self.attr("act_polarity") = act_polarity;
                 self.attr("quant_init") = quant_init;
             },
             R"(Quantize weights to `wbits` and input activations to `abits` bits.

Parameters
----------
polarity : 'bipolar' (signed) or 'unipolar' weights; anything else raises ValueError.
channel_quant : one step size per output channel instead of one per layer.
act_polarity : 'bipolar', 'unipolar' or 'inferred' from the layer before.
quant_init : initialise the step sizes from the data.)")
        .finish();
}

}  // namespace

PYBIND11_MODULE(quantization, m) {
    py::object base = tk::import(BASE);
    m.attr("FrameworkPrimitive") = base.attr("FrameworkPrimitive");
    m.attr("register") = base.attr("register");
    py::object quantization = define_quantization(m);
    py::object lsq = define_lsq(m, quantization);
    m.attr("LSQ") = base.attr("register")(lsq);
}
