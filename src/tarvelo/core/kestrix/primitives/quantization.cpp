// Quantization operators. They only record their settings: the framework adaptor builds the
// concrete quantized layer from them.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.kestrix.primitives.base", {"FrameworkPrimitive", "register"}},
    {"tarvelo.framework.tessel", {"Convolution2D", "Linear"}},
};

namespace {

// Module that provides FrameworkPrimitive and register.
const char* BASE = "tarvelo.core.kestrix.primitives.base";

// Compares by equality with each name, so None or a non-string gives false.
bool is_one_of(py::handle value, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (tk::equal(value, name)) return true;
    return false;
}

// Accepts plain ints from 2 to 16 inclusive: 8 passes, while 17, 8.0, True or a missing value
// (None) do not.
bool bit_width(py::handle bits) {
    return PyLong_Check(bits.ptr()) && !PyBool_Check(bits.ptr()) && !tk::less(bits, py::int_(2)) &&
           !tk::greater(bits, py::int_(16));
}

// What the LSQ layers take: plain 2-D convolutions and Linear layers, widths of 2 to 16 bits and the
// polarities below. Anything else would fail in the adaptor, after the run has begun.
py::object lsq_unfit(py::object cls, py::object layer, py::object params) {
    // Layer types are looked up in this module, where the imports table places Convolution2D and
    // Linear.
    const char* module = "tarvelo.core.kestrix.primitives.quantization";
    if (!py::isinstance(layer, tk::lookup(module, "Convolution2D")) && !py::isinstance(layer, tk::lookup(module, "Linear"))) {
        py::object native = py::getattr(layer, "native_layer", py::none());
        // A wrapper reports the type of its native_layer when it has one, so the message names the
        // wrapped layer.
        py::handle of = native.is_none() ? py::handle(layer) : py::handle(native);
        return py::str(tk::format("{} quantizes 2-D convolutions and Linear layers, not {}", cls.attr("NAME"),
                                  py::type::of(of).attr("__name__")));
    }
    // Both widths follow one rule; the first that fails is reported.
    for (const char* key : {"wbits", "abits"}) {
        py::object bits = params.attr("get")(key);
        if (!bit_width(bits)) return py::str(tk::format("{} must be an integer from 2 to 16, got {!r}", key, bits));
    }
    py::object polarity = params.attr("get")("polarity");
    if (!is_one_of(polarity, {"bipolar", "unipolar"}))
        return py::str(tk::format("polarity must be 'bipolar' or 'unipolar', got {!r}", polarity));
    // act_polarity may be absent, defaulting to 'bipolar' as the constructor does. polarity has no
    // default, so a missing one is reported.
    py::object act_polarity = params.attr("get")("act_polarity", "bipolar");
    if (!is_one_of(act_polarity, {"bipolar", "unipolar", "inferred"}))
        return py::str(tk::format("act_polarity must be 'bipolar', 'unipolar' or 'inferred', got {!r}", act_polarity));
    return py::none();
}

// NAME is a raising property here, so a subclass must define its own; LSQ's class attribute
// replaces it.
py::object define_quantization(py::module_& m) {
    return tk::ClassBuilder(m, "Quantization", {tk::lookup(BASE, "FrameworkPrimitive")})
        .doc("Base class expressing quantization operators. Only useful for general `isinstance` checks.")
        .def_property("NAME", [](py::object) -> py::object { tk::raise(tk::NotImplementedError()); })
        .def("_get_framework_primitive(self)", [](py::object self) {
            // NAME first: an operator without one fails before the adaptor is asked anything.
            py::object name = self.attr("NAME");
            // The adaptor's quantization entry for this NAME builds the concrete primitive from
            // this object's recorded settings.
            return self.attr("framework").attr("quantization")(name).attr("factory_abs_to_concrete")(self);
        })
        .finish();
}

py::object define_lsq(py::module_& m, py::object quantization) {
    return tk::ClassBuilder(m, "LSQ", {quantization})
        .doc(R"(Learned step size quantization of a convolution's weights and input activations.

Implementation is in concrete framework)")
        .attr("NAME", py::str("lsq"))
        .def_classmethod("unfit_reason(cls, layer, params)", &lsq_unfit,
                         "Why not: a layer that is no 2-D convolution or Linear layer, a width ('wbits', 'abits') "
                         "outside 2 to 16 bits, or an unknown polarity.")
        .def("__init__(self, framework, wbits, abits, polarity, channel_quant=False, act_polarity='bipolar', "
             "quant_init=False, dryrun=False)",
             [](py::object self, py::object framework, py::object wbits, py::object abits, py::object polarity,
                py::object channel_quant, py::object act_polarity, py::object quant_init, py::object dryrun) {
                 // act_polarity is checked by assertion and polarity by ValueError, both before
                 // any state is set.
                 TK_ASSERT(is_one_of(act_polarity, {"bipolar", "unipolar", "inferred"}));
                 // A misspelt polarity would otherwise reach the adaptor and quantize with a guess.
                 if (!is_one_of(polarity, {"bipolar", "unipolar"}))
                     tk::raise(tk::ValueError(),
                               tk::format("polarity must be 'bipolar' or 'unipolar', got {!r}", polarity));
                 // Settings are stored only after validation, for the adaptor's factory to read.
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

// FrameworkPrimitive and register are re-exported from base so this module offers the names its
// imports table lists.
PYBIND11_MODULE(quantization, m) {
    py::object base = tk::import(BASE);
    m.attr("FrameworkPrimitive") = base.attr("FrameworkPrimitive");
    m.attr("register") = base.attr("register");
    py::object quantization = define_quantization(m);
    py::object lsq = define_lsq(m, quantization);
    // register files the class under its NAME 'lsq' and returns it, so LSQ is bound to the
    // registered class.
    m.attr("LSQ") = base.attr("register")(lsq);
}
