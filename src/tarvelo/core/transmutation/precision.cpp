// Quantization transforms: the LSQ presets, the bin quantizer, the pivot-bin quantizer, the
// quantization operation factory and direct quantization from per-layer lists.
#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.kestrix.kestrix", {"Kestrix", "KestrixApplicator", "KestrixExecutor", "LayerOperationFactory"}},
    {"tarvelo.core.kestrix.primitives.quantization", {}},
    {"tarvelo.core.transmutation.base", {"ABKestrixApplicator", "KestrixPolicyBinGenerator", "KestrixPolicyPivotsGenerator", "NoneOperation"}},
    {"tarvelo.framework.tessel", {"Convolution2D", "Linear"}},
};

namespace {

const char* MODULE = "tarvelo.core.transmutation.precision";
const char* KESTRIX = "tarvelo.core.kestrix.kestrix";
const char* BASE = "tarvelo.core.transmutation.base";

// Names this module imported at load; read through the module so that a patched name takes effect.
const tk::Module mod(MODULE);

// Builds one LSQ parameter row in which weights and activations share the bit width, weights are
// always bipolar and quantization is per tensor rather than per channel; for example preset(8,
// "bipolar", true) gives wbits = abits = 8 with quant_init true.
py::dict preset(int bits, const char* act_polarity, bool quant_init) {
    py::dict row;
    row["method"] = "lsq";
    row["wbits"] = bits;
    row["abits"] = bits;
    row["polarity"] = "bipolar";
    row["act_polarity"] = act_polarity;
    row["channel_quant"] = false;
    row["quant_init"] = quant_init;
    return row;
}

// The four named presets: the 2-bit rows set quant_init false and the 8-bit rows true, and the
// "_inf" rows ask for an inferred activation polarity. Each row carries its own "method" key, so a
// whole row can be expanded as keyword arguments into QuantizationOperation.
py::dict kestrix_map() {
    py::dict table;
    table["lsq_2"] = preset(2, "unipolar", false);
    table["lsq_8"] = preset(8, "bipolar", true);
    table["lsq_2_inf"] = preset(2, "inferred", false);
    table["lsq_8_inf"] = preset(8, "inferred", true);
    return table;
}

// Quantization factory over `params` as keyword arguments (a mapping, or the call's TypeError).
py::object quantization_factory(py::handle params) {
    // Read through the module at call time so that a patched QuantizationOperation is the one
    // built.
    py::object cls = mod.attr("QuantizationOperation");
    py::dict kwargs;
    // Merges with override on, so a mapping's own keys are copied whatever its type. A non-mapping
    // fails with AttributeError and is reported as the TypeError Python's own ** would raise; any
    // other failure, or an object that does have keys, is rethrown unchanged.
    if (PyDict_Merge(kwargs.ptr(), params.ptr(), 1) < 0) {
        py::error_already_set error;
        if (!error.matches(PyExc_AttributeError) || py::hasattr(params, "keys")) throw error;
        tk::raise(tk::TypeError(), tk::format("QuantizationOperation() argument after ** must be a mapping, not {}",
                                              py::type::of(params).attr("__name__")));
    }
    // Calls the class with no positional arguments, so `method` must come from the params
    // themselves: a preset row such as KESTRIX_MAP['lsq_8'] binds method='lsq' and its remaining
    // keys become q_params. The call returns a new reference, which the object takes over; null
    // means the exception is already set.
    py::object factory = py::reinterpret_steal<py::object>(PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr()));
    if (!factory) throw py::error_already_set();
    return factory;
}

// Logs the operator names and the parameters of every operation, reading Quantizer through the
// module so a patched class is used.
void log_op(py::object operations) {
    py::object quantizer = mod.attr("Quantizer");
    mod.debug(tk::format("Methods {}", quantizer.attr("get_op_params")(operations, "name")));
    mod.debug(tk::format("Params {}", quantizer.attr("get_op_params")(operations, "params")));
}

// Builds one layer operation per position of the three parallel lists and runs them all through a
// fresh executor over `kestrix`, passing `retune` on to it.
py::object quantize(py::object kestrix, py::object model, py::object methods, py::object q_params,
                    py::object layers, py::object retune, py::object verbose) {
    py::object executor = tk::lookup(KESTRIX, "KestrixExecutor")(kestrix);
    const size_t n = py::len(layers);
    // All three lengths must agree before any operation is built, so a mismatch leaves the model
    // untouched.
    if (n != py::len(q_params) || n != py::len(methods))
        tk::raise(tk::RuntimeError(), "Lists of layers, q_params should be of equal length");
    // Copied into lists so that entries can be read by position whatever sequence types the caller
    // passed.
    py::list layer_list = tk::copy_list(layers), method_list = tk::copy_list(methods),
             param_list = tk::copy_list(q_params);
    py::object op_cls = mod.attr("QuantizationOperation");
    py::list operations;
    for (size_t i = 0; i < n; ++i) {
        py::object layer = layer_list[i], method = method_list[i], params = param_list[i];
        // A None method leaves the layer unchanged and its params entry is never read, so it may
        // be anything, including None.
        if (method.is_none()) {
            operations.append(tk::lookup(BASE, "NoneOperation")().attr("make_layer_op")(layer));
            continue;
        }
        // A fresh dict per operation: the caller's entries are never written.
        py::dict kwargs;
        // A None params entry with a real method is reported as the TypeError ** would raise; any
        // other merge failure keeps its own exception.
        if (params.is_none() || PyDict_Merge(kwargs.ptr(), params.ptr(), 1) < 0) {
            if (!params.is_none()) throw py::error_already_set();
            tk::raise(tk::TypeError(), "QuantizationOperation.make_from_args() argument after ** must be a "
                                       "mapping, not NoneType");
        }
        // The same as make_from_args(layer, method, **params), spelled out with the merged dict as
        // the keyword arguments.
        py::tuple args = py::make_tuple(layer, method);
        py::object op = py::reinterpret_steal<py::object>(
            PyObject_Call(op_cls.attr("make_from_args").ptr(), args.ptr(), kwargs.ptr()));
        if (!op) throw py::error_already_set();
        operations.append(op);
    }
    // Goes through the module-level log_op so a patched logger is used.
    if (tk::truth(verbose)) mod.attr("log_op")(operations);
    return executor.attr("execute")(model, operations, retune);
}

// Registers QuantizationOperation, a layer-operation factory that keeps one method name and its
// parameter dict and turns them into (method, q_params) for each Conv2D or Linear layer it is
// given.
void define_quantization_operation(py::module_& m) {
    tk::ClassBuilder(m, "QuantizationOperation", {tk::lookup(KESTRIX, "LayerOperationFactory")})
        .doc(R"(Operation which replaces a Conv2D or Linear layer with a quantized layer.

Only applies to Conv2D and Linear layers.

Example
-------
>>> factory = QuantizationOperation('lsq', **KESTRIX_MAP['lsq_8'])
>>> factory.make_layer_op(conv)            # the operation Kestrix runs on `conv`
>>> QuantizationOperation.make_from_args(conv, 'lsq', wbits=4, abits=4)   # the same, in one call)")
        .def("__init__(self, method, **kwargs)",
             [](py::object self, py::object method, py::kwargs kwargs) {
                 self.attr("method") = method;
                 // Copying the keyword arguments means later changes to q_params never reach a
                 // mapping the caller expanded.
                 py::dict params;  // a dict of its own, whatever mapping the caller expanded
                 for (auto item : kwargs) params[item.first] = item.second;
                 self.attr("q_params") = params;
             },
             "A factory of `method` operations (a registered operator name such as 'lsq'); the keyword "
             "arguments are the operator's parameters (wbits, abits, polarity ...).")
        .def("_make_layer_op(self, layer)",
             [](py::object self, py::object layer) {
                 py::object method = self.attr("method");
                 // The registry is checked when the operation is made, so an unknown method fails
                 // before Kestrix runs anything.
                 if (!tk::contains(tk::lookup(KESTRIX, "Kestrix").attr("OPERATORS"), method))
                     tk::raise(tk::RuntimeError(), tk::format("{} method not registered in Kestrix", method));
                 // The message predates Linear support; callers match on it.
                 if (!py::isinstance(layer, mod.attr("Convolution2D")) && !py::isinstance(layer, mod.attr("Linear")))
                     tk::raise(tk::RuntimeError(), "Can only quantize Conv2d layers");
                 return py::make_tuple(method, self.attr("q_params"));
             },
             "(method, q_params) for `layer`; RuntimeError for an unregistered method or a layer that is "
             "neither Conv2D nor Linear.")
        .def_static("make_from_args(layer, method, **kwargs)",
                    [](py::object layer, py::object method, py::kwargs kwargs) {
                        // Builds a one-off factory and makes its operation at once; reading the
                        // class through the module honours a patched version.
                        return mod.attr("QuantizationOperation")(method, **kwargs).attr("make_layer_op")(layer);
                    },
                    "The `method` operation on `layer` with the keyword arguments as its parameters.")
        .finish();
}

void define_quantizer(py::module_& m) {
    tk::ClassBuilder(m, "Quantizer", {tk::lookup(KESTRIX, "KestrixApplicator")})
        .doc(R"(Quantizes the layers of its getter by ordered bins of (classifier, params); params None leaves a bin's layers unchanged. Without bins, every Conv2D gets q_params.

Example
-------
>>> bins = [(lambda l: l.name == 'fc', None), (_is_conv2d, KESTRIX_MAP['lsq_8'])]
>>> Quantizer(kestrix, bins=bins).quantize(model)   # every Conv2D but 'fc' to 8 bits)")
        .def("__init__(self, kestrix, q_params=None, bins=None, layer_getter=None, retune=None, dryrun=False)",
             [](py::object self, py::object kestrix, py::object q_params, py::object bins,
                py::object layer_getter, py::object retune, py::object dryrun) {
                 tk::super(self).attr("__init__")(kestrix, layer_getter, retune, dryrun);
                 // With no bins, a single bin of all Conv2D layers is made; if q_params is also
                 // None, that bin becomes a NoneOperation in build_generator and the quantizer
                 // changes nothing.
                 if (bins.is_none()) {
                     py::list one;
                     one.append(py::make_tuple(mod.attr("_is_conv2d"), q_params));
                     bins = one;
                 } else if (tk::assertions_enabled()) {
                     bool ok = true;
                     for (py::handle bin : bins) {
                         auto pair = tk::unpack(bin, 2);
                         bool callable = PyCallable_Check(pair[0].ptr());
                         ok = ok && callable && (pair[1].is_none() || PyDict_Check(pair[1].ptr()));
                     }
                     if (!ok) tk::assertion_failed();
                 }
                 self.attr("bins") = bins;
             },
             R"(A quantizer run through `kestrix`.

Parameters
----------
q_params : the operator parameters every Conv2D gets when `bins` is None.
bins : ordered (classifier, params) pairs; a layer takes the first bin whose classifier accepts it, params None leaves it unchanged.
layer_getter, retune, dryrun : as for `KestrixApplicator`.)")
        .def("build_generator(self)",
             [](py::object self) {
                 // One (classifier, factory) policy per bin, in the caller's order. A params dict
                 // must hold a "method" key, as the presets do, because quantization_factory
                 // passes it as keyword arguments only.
                 py::list policies;
                 for (py::handle bin : self.attr("bins")) {
                     auto pair = tk::unpack(bin, 2);
                     py::object factory = pair[1].is_none() ? tk::lookup(BASE, "NoneOperation")()
                                                            : quantization_factory(pair[1]);
                     policies.append(py::make_tuple(pair[0], factory));
                 }
                 return tk::lookup(BASE, "KestrixPolicyBinGenerator")(self.attr("layer_getter"), policies);
             },
             "A `KestrixPolicyBinGenerator` with one quantization factory per bin.")
        .def("quantize(self, model, verbose=False)",
             [](py::object self, py::object model, py::object verbose) {
                 return self.attr("apply")(model, py::arg("verbose") = verbose);
             },
             "Quantizes `model` in place; returns what `apply` returns.")
        .def("_log_operations(self, operations)",
             [](py::object, py::object operations) { return mod.attr("log_op")(operations); })
        .def("lazy_quantize(self, model, methods=None, q_params=None, gatherum=None, retune=None, verbose=False)",
             [](py::object self, py::object model, py::object methods, py::object q_params, py::object gatherum,
                py::object retune, py::object verbose) {
                 // The generator always comes from this quantizer's bins, even when `gatherum`
                 // picks the layers, so those layers are classified by the same bins.
                 py::object generator = self.attr("build_generator")();
                 py::object layers = gatherum.is_none() ? self.attr("get_layers")(model)
                                                        : gatherum.attr("get_from_model")(model);
                 py::object operations = generator.attr("generate_operations")(layers);
                 // Missing lists are filled from the generated operations, so methods and q_params
                 // line up one to one with `layers`.
                 if (methods.is_none()) methods = self.attr("get_methods_names")(operations);
                 if (q_params.is_none()) q_params = self.attr("get_op_params")(operations, "params");
                 if (retune.is_none()) retune = self.attr("retune");
                 // Reaches the module-level quantize through the module, so a patched version is
                 // the one called.
                 return mod.attr("quantize")(self.attr("kestrix"), model, methods, q_params, layers,
                                             py::arg("retune") = retune, py::arg("verbose") = verbose);
             },
             R"(Quantizes `model` through `quantize` with per-layer lists.

Parameters
----------
methods, q_params : one entry per layer; what the bins give when None.
gatherum : picks the layers instead of the quantizer's getter.
retune : the retune policy; the quantizer's own when None.)")
        .finish();
}

void define_ab_quantizer(py::module_& m) {
    // A string is looked up in KESTRIX_MAP (so an unknown name fails as the dict lookup does);
    // anything else, a params dict included, is kept as it is, without a copy.
    auto resolve = [](py::object params) -> py::object {
        if (PyUnicode_Check(params.ptr())) return mod.attr("KESTRIX_MAP")[params];
        return params;
    };
    tk::ClassBuilder(m, "ABQuantizer", {tk::lookup(BASE, "ABKestrixApplicator")})
        .doc(R"(Quantizes by position: layers before pivot a stay unchanged, layers in [a, b) get a_bin_q_params, layers from b on get b_bin_q_params (preset names or params dicts).

Example
-------
>>> q = ABQuantizer(kestrix, a=0.25, b=0.5)   # 8 bits from a quarter, 2 bits from half
>>> q.quantize(model))")
        .def("__init__(self, kestrix, a=0.0, b=0.0, a_bin_q_params='lsq_8', b_bin_q_params='lsq_2', **kwargs)",
             [resolve](py::object self, py::object kestrix, py::object a, py::object b,
                       py::object a_bin_q_params, py::object b_bin_q_params, py::kwargs kwargs) {
                 // The applicator base is initialised first with the pivots; the bin params are
                 // stored only after it returns.
                 tk::super(self).attr("__init__")(kestrix, a, b, **kwargs);
                 self.attr("a_bin_q_params") = resolve(a_bin_q_params);
                 self.attr("b_bin_q_params") = resolve(b_bin_q_params);
             },
             "A quantizer with pivots `a` and `b`; each bin's params are a name of `KESTRIX_MAP` or a "
             "params dict; other keyword arguments go to `ABKestrixApplicator`.")
        .def("build_generator(self)",
             [](py::object self) {
                 // The three factories in pivot order: layers before `a` are left unchanged,
                 // layers in [a, b) get the a bin's params and layers from `b` on get the b bin's.
                 // Both dicts need a "method" key.
                 py::tuple factories = py::make_tuple(tk::lookup(BASE, "NoneOperation")(),
                                                      quantization_factory(self.attr("a_bin_q_params")),
                                                      quantization_factory(self.attr("b_bin_q_params")));
                 // Whether a and b count as positions or as fractions of the layer list is the
                 // applicator's absolute_ab setting, passed on as absolute_pivots.
                 return tk::lookup(BASE, "KestrixPolicyPivotsGenerator")(
                     self.attr("layer_getter"), py::make_tuple(self.attr("a"), self.attr("b")), factories,
                     py::arg("absolute_pivots") = self.attr("absolute_ab"));
             },
             "A `KestrixPolicyPivotsGenerator`: nothing before a, the a bin's params, then the b bin's.")
        .def("quantize(self, model, verbose=False)",
             [](py::object self, py::object model, py::object verbose) {
                 return self.attr("apply")(model, py::arg("verbose") = verbose);
             },
             "Quantizes `model` in place; returns what `apply` returns.")
        .def("_log_operations(self, operations)",
             [](py::object, py::object operations) { return mod.attr("log_op")(operations); })
        .finish();
}

}  // namespace

// Module set-up: importing the quantization primitives registers "lsq" before anything here can
// make an operation, the base module's public names are re-exported, then the presets, the default
// classifier, the classes and the functions are defined.
PYBIND11_MODULE(precision, m) {
    tk::init_logger(m);
    // Registers "lsq" in the operator registry before any quantization operation is made.
    tk::import("tarvelo.core.kestrix.primitives.quantization");
    py::object base = tk::import(BASE);
    // Every name the base module lists in __all__ is also made an attribute of this module.
    for (py::handle name : base.attr("__all__")) m.attr(name) = base.attr(name);
    m.attr("KESTRIX_MAP") = kestrix_map();
    tk::def_function(m, "_is_conv2d(layer)",
                     [](py::object layer) { return py::isinstance(layer, mod.attr("Convolution2D")); },
                     "The default bin: two-dimensional forward convolutions.");
    define_quantizer(m);
    define_ab_quantizer(m);
    tk::def_function(m, "quantize(kestrix, model, methods, q_params, layers, retune=None, verbose=False)", &quantize,
                     R"(Quantizes `layers` of `model` through `kestrix`, one entry of `methods` and `q_params` per layer (method None leaves the layer unchanged).

Returns
-------
What `KestrixExecutor.execute` returns. RuntimeError when the three lists differ in length.

Example
-------
>>> quantize(kestrix, model, ['lsq', None], [KESTRIX_MAP['lsq_8'], None], [conv1, conv2]))");
    tk::def_function(m, "log_op(operations)", [](py::object operations) { log_op(operations); },
                     "Logs the methods and params of `operations` at debug level.");
    define_quantization_operation(m);
}
