// What the transforms share: an applicator with two pivots over the ordered layer list, the two
// policy generators (by pivot position, by classifier bins) and the do-nothing operation.
#include <algorithm>
#include <cmath>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.kestrix.kestrix", {"KestrixApplicator", "KestrixGenerator", "LayerOperationFactory"}},
};

namespace {

// The module's own import path: the bin generator and NoneOperation.make_from_args look up
// NoneOperation through it when they run, not when they are defined.
const char* MODULE = "tarvelo.core.transmutation.base";
const char* KESTRIX = "tarvelo.core.kestrix.kestrix";

// Fetched by name from the kestrix module; all three base classes used here come through this.
py::object kestrix_attr(const char* name) { return tk::lookup(KESTRIX, name); }

// A pivot as a position in a list of n: fractions of n round down (a tiny slack keeps 0.3 * 10 at
// 3), absolute pivots are truncated; both are clamped to [0, n].
long pivot_position(py::handle pivot, long n, bool absolute) {
    long pos;
    if (absolute) {
        // int() truncates toward zero, so with n = 10 an absolute pivot of -1.7 becomes -1 and
        // 12.9 becomes 12, and the final clamp turns these into 0 and 10.
        pos = py::cast<long>(tk::builtin("int")(pivot));
    } else {
        double p = py::cast<double>(tk::builtin("float")(pivot));
        // The 1e-9 slack lifts a product that rounding left just below a whole number. An exact
        // half still rounds down: p = 0.5, n = 7 gives 3.5, which becomes 3.
        double scaled = std::floor(p * static_cast<double>(n) + 1e-9);
        // A NaN passes both comparisons on the next line, so it is rejected here, before any cast.
        // An infinity with n > 0 is not NaN and ends up at 0 or n.
        if (std::isnan(scaled)) tk::raise(tk::ValueError(), tk::format("pivot {} is not a number", pivot));
        // The clamp happens in double before the cast, so a fraction such as 1e30 is bounded
        // before it is turned into a long.
        pos = scaled < 0 ? 0 : (scaled > static_cast<double>(n) ? n : static_cast<long>(scaled));
    }
    // For fractions this changes nothing. It bounds absolute pivots: with n = 10, -3 becomes 0 and
    // 15 becomes 10.
    return std::clamp(pos, 0L, n);
}

// Positions (a, b) with 0 <= a <= b <= n; a pivot a above b is taken down to b.
std::pair<long, long> pivot_pair(py::handle a, py::handle b, long n, bool absolute) {
    long pa = pivot_position(a, n, absolute), pb = pivot_position(b, n, absolute);
    // Only a moves. Pivots (0.8, 0.5) over 10 layers give (5, 5): the middle bin is empty and
    // positions 5 to 9 fall in the last bin.
    return {std::min(pa, pb), pb};
}

// Bins over 0-based positions: [0, a) untouched, [a, b) middle, [b, n) last. Every position falls
// in exactly one bin, so a = 0, b = n puts the whole list in the middle bin.
int bin_of(long position, long a, long b) { return position < a ? 0 : (position < b ? 1 : 2); }

// Lists, tuples and their subclasses count as depth groups. Any other iterable is treated as a
// single layer.
bool is_sequence_entry(py::handle entry) { return PyList_Check(entry.ptr()) || PyTuple_Check(entry.ptr()); }

// One operation per layer; a plain list or tuple entry (a depth group) gives one per member.
void append_ops(py::list& out, py::handle factory, py::handle entry) {
    // Each member of a group gets its own operation, so the output can be longer than the input.
    if (is_sequence_entry(entry)) {
        for (py::handle member : entry) out.append(factory.attr("make_layer_op")(member));
    } else {
        out.append(factory.attr("make_layer_op")(entry));
    }
}

void define_ab_applicator(py::module_& m) {
    tk::ClassBuilder(m, "ABKestrixApplicator", {kestrix_attr("KestrixApplicator")}, tk::Meta::ABC)
        .doc("An applicator whose layers are split by two pivots a and b into three bins: untouched, "
             "first treatment, second treatment. Pivots are fractions of the layer list unless absolute_ab.")
        .def("__init__(self, kestrix, a, b, absolute_ab=False, **kwargs)",
             [](py::object self, py::object kestrix, py::object a, py::object b, py::object absolute_ab,
                   py::kwargs kwargs) {
                 // The pivots are stored before the KestrixApplicator initializer runs, so they
                 // already exist while it runs.
                 self.attr("a") = a;
                 self.attr("b") = b;
                 self.attr("absolute_ab") = absolute_ab;
                 tk::super(self).attr("__init__")(kestrix, **kwargs);
             },
             "An applicator over `kestrix` with pivots `a` and `b` (positions when `absolute_ab`, else "
             "fractions of the layer list); `kwargs` go to `KestrixApplicator`.")
        .def("make_a_b(self, layers)",
             [](py::object self, py::object layers) {
                 // n is len(layers), so a depth group counts as one position.
                 auto [a, b] = pivot_pair(self.attr("a"), self.attr("b"), static_cast<long>(py::len(layers)),
                                          tk::truth(self.attr("absolute_ab")));
                 return py::make_tuple(a, b);
             },
             R"(The pivots as positions (a, b) in `layers`, with 0 <= a <= b <= len(layers).

Fractions round down; a pivot a above b is taken down to b.)")
        .finish();
}

void define_pivots_generator(py::module_& m) {
    tk::ClassBuilder(m, "KestrixPolicyPivotsGenerator", {kestrix_attr("KestrixGenerator")})
        .doc("Generates one operation per layer from the factory of the bin its position falls in: "
             "[0, a) first, [a, b) second, [b, N) third.")
        .def("__init__(self, layer_getter, pivots, factories, absolute_pivots=False)",
             [](py::object self, py::object layer_getter, py::object pivots, py::object factories,
                   py::object absolute_pivots) {
                 tk::super(self).attr("__init__")(layer_getter);
                 self.attr("pivots") = pivots;
                 self.attr("factories") = factories;
                 self.attr("absolute_pivots") = absolute_pivots;
             },
             R"(A generator over `layer_getter`'s layers.

Parameters
----------
pivots : (a, b), fractions of the layer list unless `absolute_pivots`.
factories : three `LayerOperationFactory`s, for [0, a), [a, b) and [b, N).)")
        .def("generate_operations(self, layers)",
             [](py::object self, py::object layers) {
                 // Pivots and factories are read again on every call, so changing these attributes
                 // affects the next generation.
                 auto pivots = tk::unpack(self.attr("pivots"), 2);
                 auto factories = tk::unpack(self.attr("factories"), 3);
                 // Positions and n come from this copy of layers.
                 py::list items = tk::copy_list(layers);
                 const long n = static_cast<long>(py::len(items));
                 auto [a, b] = pivot_pair(pivots[0], pivots[1], n, tk::truth(self.attr("absolute_pivots")));
                 py::list out;
                 // With 10 layers and pivots (0.2, 0.7), a = 2 and b = 7. Layers 0 to 1 use
                 // factories[0], layers 2 to 6 use factories[1], and layers 7 to 9 use
                 // factories[2]. A depth group holds one position, so all its members share one
                 // factory.
                 for (long l = 0; l < n; ++l) append_ops(out, factories[bin_of(l, a, b)], items[py::int_(l)]);
                 return out;
             },
             "One operation per layer (per member of a depth group), from its bin's factory.")
        .finish();
}

void define_bin_generator(py::module_& m) {
    tk::ClassBuilder(m, "KestrixPolicyBinGenerator", {kestrix_attr("KestrixGenerator")})
        .doc("Generates one operation per layer from the first bin whose classifier accepts it; a layer "
             "no bin accepts gets a do-nothing operation.")
        .def("__init__(self, layer_getter, bins)",
             [](py::object self, py::object layer_getter, py::object bins) {
                 tk::super(self).attr("__init__")(layer_getter);
                 self.attr("bins") = bins;
             },
             "A generator over `layer_getter`'s layers; `bins` is a list of (classifier, factory) pairs.")
        .def("generate_operations(self, layers)",
             [](py::object self, py::object layers) {
                 // The (classifier, factory) pairs are unpacked once per call, before any layer is
                 // classified.
                 std::vector<std::pair<py::object, py::object>> bins;
                 for (py::handle bin : self.attr("bins")) {
                     auto pair = tk::unpack(bin, 2);
                     bins.emplace_back(pair[0], pair[1]);
                 }
                 // One NoneOperation is built per call and shared by every layer that no bin
                 // accepts.
                 py::object none_factory = tk::lookup(MODULE, "NoneOperation")();
                 // Bin order decides the result: the first classifier that returns a true value
                 // wins, and later bins never see that layer.
                 auto factory_for = [&](py::handle layer) -> py::object {
                     for (auto& [classifier, factory] : bins)
                         if (tk::truth(classifier(layer))) return factory;
                     return none_factory;
                 };
                 py::list out;
                 for (py::handle entry : tk::copy_list(layers)) {
                     // Here each member of a depth group is classified on its own, so members of
                     // one group can get different factories. The pivots generator does not do
                     // this.
                     if (is_sequence_entry(entry)) {
                         for (py::handle member : entry) out.append(factory_for(member).attr("make_layer_op")(member));
                     } else {
                         out.append(factory_for(entry).attr("make_layer_op")(entry));
                     }
                 }
                 return out;
             },
             "One operation per layer (per member of a depth group), from the first accepting bin's factory.")
        .finish();
}

void define_none_operation(py::module_& m) {
    // The factory overrides only _make_layer_op, and callers use the inherited make_layer_op. That
    // includes make_from_args below.
    tk::ClassBuilder(m, "NoneOperation", {kestrix_attr("LayerOperationFactory")})
        .doc("Makes operations that leave their layer unchanged (name None, an empty params dict of their own).")
        .def("_make_layer_op(self, layer)", [](py::object, py::object) { return py::make_tuple(py::none(), py::dict()); })
        .def_static("make_from_args(layer, *args, **kwargs)",
                    [](py::object layer, py::args, py::kwargs) {
                        // Each call builds a fresh factory. The extra positional and keyword
                        // arguments are discarded.
                        return tk::lookup(MODULE, "NoneOperation")().attr("make_layer_op")(layer);
                    },
                    "A do-nothing operation on `layer`; other arguments are ignored.")
        .finish();
}

}  // namespace

PYBIND11_MODULE(base, m) {
    // The logger is set up before any class is defined.
    tk::init_logger(m);
    // NoneOperation is defined last. This works because the bin generator only looks it up when
    // generate_operations runs.
    define_ab_applicator(m);
    define_pivots_generator(m);
    define_bin_generator(m);
    define_none_operation(m);
    // These are the four names exported by a star import of this module.
    m.attr("__all__") = py::make_tuple("ABKestrixApplicator", "KestrixPolicyPivotsGenerator",
                                       "KestrixPolicyBinGenerator", "NoneOperation");
}
