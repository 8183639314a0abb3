// Scaling a layer per output channel, and replacing a layer by an identity.
#include "common.hpp"

namespace prim {

py::object define_identity(py::module_& m, py::object primitive) {
    tk::ClassBuilder b(m, "IdentityReplace", {primitive});
    b.doc("Replaces a layer by an identity layer, which has no parameters.")
        .attr("NAME", py::str("identity"))
        .def("estimate_size", [](py::object, py::object) { return py::int_(0); }, py::arg("layer"))
        .def("_transform_layer",
             [](py::object self, py::object) { return self.attr("framework").attr("identity_layer_cls").attr("build")(); },
             py::arg("layer"));
    return b.finish();
}

py::object define_abscale(py::module_& m, py::object primitive) {
    tk::ClassBuilder b(m, "AlphaBetaScaleLayer", {primitive});
    tk::ClassRef cls = b.ref();
    b.doc("Scales a layer's weights in place by one factor per output channel; optionally replaces its bias.")
        .attr("NAME", py::str("abscale"))
        .def("__init__",
             [cls](py::object self, py::object framework, py::object alpha, py::object beta, py::object axis,
                   py::object dryrun) {
                 tk::super(cls, self).attr("__init__")(framework, dryrun);
                 self.attr("alpha") = alpha;
                 self.attr("beta") = beta;
                 self.attr("axis") = axis;
             },
             py::arg("framework"), py::arg("alpha"), py::arg("beta") = py::none(), py::arg("axis") = 0,
             py::arg("dryrun") = false)
        .def("estimate_size", [](py::object, py::object layer) { return mod_attr("get_layer_size")(layer); },
             py::arg("layer"))
        .def("_transform_layer",
             [](py::object self, py::object layer) {
                 py::object numpy = np();
                 py::object weights = layer.attr("weights");
                 py::object factor = numpy.attr("expand_dims")(self.attr("alpha"),
                                                               py::arg("axis") = range_tuple(1, ndim_of(weights)));
                 weights = weights.attr("__imul__")(factor);
                 layer.attr("weights") = weights;
                 py::object beta = self.attr("beta");
                 if (!beta.is_none()) layer.attr("bias") = beta;
                 return layer;
             },
             py::arg("layer"));
    return b.finish();
}

}  // namespace prim
