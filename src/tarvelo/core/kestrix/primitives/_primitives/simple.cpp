// Scaling a layer per output channel, and replacing a layer by an identity.
#include "common.hpp"

namespace prim {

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

py::object define_abscale(py::module_& m, py::object primitive) {
    return tk::ClassBuilder(m, "AlphaBetaScaleLayer", {primitive})
        .doc("Scales a layer's weights in place by one factor per output channel; optionally replaces its bias.")
        .attr("NAME", py::str("abscale"))
        .def("__init__(self, framework, alpha, beta=None, axis=0, dryrun=False)",
             [](py::object self, py::object framework, py::object alpha, py::object beta, py::object axis,
                py::object dryrun) {
                 tk::super(self).attr("__init__")(framework, dryrun);
                 self.attr("alpha") = alpha;
                 self.attr("beta") = beta;
                 self.attr("axis") = axis;
             },
             "Scale by `alpha` (one factor per output channel); replace the bias by `beta` unless it is None.")
        .def("estimate_size(self, layer)", [](py::object, py::object layer) { return mod_attr("get_layer_size")(layer); },
             "The layer's own size: scaling keeps every parameter.")
        .def("_transform_layer(self, layer)", [](py::object self, py::object layer) {
            py::object numpy = np();
            py::object weights = layer.attr("weights");
            py::object factor =
                numpy.attr("expand_dims")(self.attr("alpha"), py::arg("axis") = range_tuple(1, ndim_of(weights)));
            weights = weights.attr("__imul__")(factor);
            layer.attr("weights") = weights;
            py::object beta = self.attr("beta");
            if (!beta.is_none()) layer.attr("bias") = beta;
            return layer;
        })
        .finish();
}

}  // namespace prim
