// Scaling a layer per output channel, and replacing a layer by an identity.
#include "common.hpp"

namespace prim {

// Builds a Python subclass of `primitive` whose transform ignores the given layer and returns a
// new one from the framework's `identity_layer_cls.build()`, with an estimated size of 0.
py::object define_identity(py::module_& m, py::object primitive) {
    return tk::ClassBuilder(m, "IdentityReplace", {primitive})
        .doc("Replaces a layer by an identity layer, which has no parameters.")
        .attr("NAME", py::str("identity"))
        .def("estimate_size(self, layer)", [](py::object, py::object) { return py::int_(0); },
             "0: an identity layer has no parameters.")
        .def("_transform_layer(self, layer)",
             [](py::object self, py::object) { return self.attr("framework").attr("identity_layer_cls").attr("build")(); })
        .finish();
}

namespace {

// One factor per index of the weights' first axis (or one for all), and a new bias of one value per
// output channel: anything else fails inside numpy, or leaves a layer whose forward no longer runs.
py::object abscale_unfit(py::object, py::object layer, py::object params) {
    // Each check returns a message on failure. A return of None means the layer and params fit.
    if (!isinst(layer, "BaseWeightsBiasLayer"))
        return py::str(tk::format("abscale scales a layer's weights, and {} has none", kind_name(layer)));
    // `rows` is the length of the weights' first axis, which is the axis that `alpha` scales.
    long long rows = py::cast<long long>(shape_at(layer.attr("weights"), 0));
    // Only the wording of the messages depends on `is_transposed`; the accepted length stays
    // `rows` either way.
    std::string per = is_transposed(layer) ? "input channel" : "output channel";
    py::object alpha = params.attr("get")("alpha");
    if (alpha.is_none())
        return py::str(tk::format("abscale needs 'alpha', the scale factors: one number per {} ({}), or one for all",
                                  per, rows));
    // For example, weights of shape (64, 3, 3, 3) give `rows` 64, so `alpha` must hold 1 or 64
    // numbers.
    if (!numbers_of_length(alpha, {1, rows}))
        return py::str(tk::format("'alpha' must be a list of numbers, one per {} ({}) or one for all, got {!r}", per,
                                  rows, alpha));
    py::object beta = params.attr("get")("beta");
    long long outputs = output_count(layer);
    // `beta` is optional. When it is given, its length is checked against `output_count`, not
    // `rows`, so the two lengths can differ.
    if (!beta.is_none() && !numbers_of_length(beta, {outputs}))
        return py::str(tk::format("'beta', the new bias, must be a list of {} numbers (one per output channel), "
                                  "got {!r}", outputs, beta));
    return py::none();
}

}  // namespace

// Builds the Python class. `unfit_reason` states the shape rules that `_transform_layer` relies on
// but does not check again.
py::object define_abscale(py::module_& m, py::object primitive) {
    return tk::ClassBuilder(m, "AlphaBetaScaleLayer", {primitive})
        .doc("Scales a layer's weights in place by one factor per output channel; optionally replaces its bias.")
        .attr("NAME", py::str("abscale"))
        .def("__init__(self, framework, alpha, beta=None, axis=0, dryrun=False)",
             [](py::object self, py::object framework, py::object alpha, py::object beta, py::object axis,
                py::object dryrun) {
                 // The base `__init__` gets only `framework` and `dryrun`. The other arguments are
                 // stored as attributes for `_transform_layer`.
                 tk::super(self).attr("__init__")(framework, dryrun);
                 self.attr("alpha") = alpha;
                 self.attr("beta") = beta;
                 self.attr("axis") = axis;
             },
             "Scale by `alpha` (one factor per output channel); replace the bias by `beta` unless it is None.")
        .def_classmethod("unfit_reason(cls, layer, params)", &abscale_unfit,
                         "Why not: a layer without weights, an 'alpha' that is not one number per row of the "
                         "weights (or one for all), or a 'beta' that is not one number per output channel.")
        .def("estimate_size(self, layer)", [](py::object, py::object layer) { return mod_attr("get_layer_size")(layer); },
             "The layer's own size: scaling keeps every parameter.")
        .def("_transform_layer(self, layer)", [](py::object self, py::object layer) {
            py::object numpy = np();
            py::object weights = layer.attr("weights");
            // `alpha` gains a size-1 axis at each position from 1 on, so it broadcasts along the
            // first axis. For example, a length-64 `alpha` becomes (64, 1, 1, 1) against weights
            // of (64, 3, 3, 3), and a length-1 `alpha` scales every weight.
            py::object factor =
                numpy.attr("expand_dims")(self.attr("alpha"), py::arg("axis") = range_tuple(1, ndim_of(weights)));
            weights = weights.attr("__imul__")(factor);
            // Storing the result of `__imul__` keeps the layer pointing at the scaled weights,
            // whether or not that object is the one that was read.
            layer.attr("weights") = weights;
            py::object beta = self.attr("beta");
            // `beta` is assigned exactly as given, with no conversion.
            if (!beta.is_none()) layer.attr("bias") = beta;
            return layer;
        })
        .finish();
}

}  // namespace prim
