// Rank cooking: rescales the ranks of decomposed blocks by temperatures, either by slicing the
// blocks' rank axes or by decomposing the original layers again at scaled ranks.
#include <algorithm>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.gatherum", {"PrimitiveGetter"}},
    {"tarvelo.core.kestrix.kestrix", {"KestrixApplicator", "KestrixGenerator", "LayerOperation"}},
    {"tarvelo.core.speed", {"rank_on_grid"}},
    {"tarvelo.core.tools", {"floor", "multiple_of"}},
    {"tarvelo.core.transmutation.fission", {"EVBMFRank"}},
    {"tarvelo.framework.model", {"LayerGroup"}},
};

namespace {

// The dotted name of this module, given to mod and used in the qualified name of
// NoSuitableLayerFound.
const char* MODULE = "tarvelo.core.transmutation.cooking";
const char* KESTRIX = "tarvelo.core.kestrix.kestrix";

// The handle through which this file reaches the imported helpers (floor, multiple_of,
// rank_on_grid) and this module's own classes by name at call time, so a class defined later is
// still found.
const tk::Module mod(MODULE);

// With a vector width, the scaled rank moves to that width's grid (as the decomposition plan's ranks
// do) instead of to a multiple of `m`. A shrunk rank never grows past the block's own rank (which
// counts as a choice, as a layer may keep its own count); a grown one just moves to the grid.
py::object scale_rank(py::object r, py::object t, py::object m, py::object width) {
    // The rank scales by floor(r * t). For example, r = 64 and t = 0.3 give floor(19.2) = 19. A
    // temperature of 0, or a tiny product, gives 0, which the next line lifts to 1 so a block
    // never loses its rank entirely.
    py::object value = mod.attr("floor")(r * t);
    if (!tk::greater(value, py::int_(1))) value = py::int_(1);
    if (width.is_none()) return mod.attr("multiple_of")(value, m);
    // The bound is r only when the rank shrinks or stays the same. For r = 64 and t = 0.5, the
    // value 32 is placed on the grid at no more than 64. For r = 10 and t = 1.5, the value 15
    // exceeds r, so None lets the grid go above it.
    py::object limit = tk::greater(value, r) ? py::object(py::none()) : r;
    return mod.attr("rank_on_grid")(value, width, limit);
}

// A per-block temperature as (axis 0, axis 1): a two-item tuple or list is a pair, anything else
// stands for both axes.
std::pair<py::object, py::object> temperature_pair(py::object t) {
    // Any tuple is unpacked as a pair, but a list is a pair only when it has exactly two items. A
    // list of any other length, a numpy array or a scalar is used whole for both axes.
    if (PyTuple_Check(t.ptr()) || (PyList_Check(t.ptr()) && py::len(t) == 2)) {
        auto items = tk::unpack(t, 2);
        return {items[0], items[1]};
    }
    return {t, t};
}

// A placeholder operation with no name, no layer and no parameters. It keeps the output list
// aligned position by position with the layers when a layer has nothing to cook.
py::object empty_operation() { return tk::lookup(KESTRIX, "LayerOperation")(py::none(), py::none(), py::dict()); }

// ---------------------------------------------------------------- generators

py::object define_slicing_generator(py::module_& m) {
    // The class is returned so that DecompositionBasedGenerator can derive from it and inherit its
    // temperature, scaling and rank attributes.
    return tk::ClassBuilder(m, "TensorSlicingGenerator", {tk::lookup(KESTRIX, "KestrixGenerator")})
        .doc("One \"slicing\" operation per decomposed block, to ranks scaled by the block's temperature.")
        .def("__init__(self, layer_getter, temperature, scaling_function, rank_multiple=1, vector_width=None)",
             [](py::object self, py::object layer_getter, py::object temperature, py::object scaling_function,
                py::object rank_multiple, py::object vector_width) {
                 // The base generator keeps layer_getter. The remaining settings are stored for
                 // generate_operations to read at each call.
                 tk::super(self).attr("__init__")(layer_getter);
                 self.attr("temperature") = temperature;
                 self.attr("scaling_function") = scaling_function;
                 self.attr("rank_multiple") = rank_multiple;
                 self.attr("vector_width") = vector_width;
             },
             R"(A generator over the blocks of `layer_getter` at `temperature`, spread over the blocks by
`scaling_function` (a TemperatureScale); ranks are kept multiples of `rank_multiple`, or on the
grid of `vector_width` when it is set.)")
        .def("generate_operations(self, layers)",
             [](py::object self, py::object layers) {
                 // The schedule receives the blocks themselves, so length-based schedules give
                 // exactly one temperature per block and EVBMFScale looks inside each block.
                 py::object temperatures = self.attr("scaling_function")(layers, self.attr("temperature"));
                 py::list blocks = tk::copy_list(layers), temps = tk::copy_list(temperatures), out;
                 // When the blocks and the temperatures differ in count, only the shorter count is
                 // used. Blocks beyond it get no operation, and extra temperatures are ignored.
                 const size_t n = std::min(py::len(blocks), py::len(temps));
                 py::object m = self.attr("rank_multiple"), w = self.attr("vector_width");
                 for (size_t i = 0; i < n; ++i) {
                     py::object block = blocks[i];
                     auto [t1, t2] = temperature_pair(temps[i]);
                     // The pair is (axis 0 of the first layer's weights, axis 1 of the last
                     // layer's weights). With t = 0.5 and m = 1, a block whose first weights are
                     // (16, 64, 1, 1) and last weights are (64, 32, 1, 1) starts from (16, 32) and
                     // heads for (8, 16).
                     py::object first = block[py::int_(0)].attr("weights").attr("shape")[py::int_(0)];
                     py::object second = block[py::int_(-1)].attr("weights").attr("shape")[py::int_(1)];
                     py::dict params;
                     params["rank"] = py::make_tuple(scale_rank(first, t1, m, w), scale_rank(second, t2, m, w));
                     // One "slicing" operation covers the whole block, carrying the scaled pair
                     // under "rank".
                     out.append(tk::lookup(KESTRIX, "LayerOperation")("slicing", block, params));
                 }
                 return out;
             },
             R"(One "slicing" LayerOperation per block of `layers`, its rank pair scaled by the block's
temperature (a pair of temperatures, or one for both axes).)")
        .finish();
}

// Ranks scaled above a layer's dimensions are brought back to them; the one-rank operators ("cp",
// "svd", "svd2l") keep equal ranks.
py::tuple cap_rank(py::object op, py::object r0, py::object r1) {
    // A layer that is missing, has no weights, or has weights with fewer than two axes keeps its
    // ranks exactly as scaled.
    py::object layer = op.attr("layer");
    if (layer.is_none() || !py::hasattr(layer, "weights")) return py::make_tuple(r0, r1);
    py::object shape = layer.attr("weights").attr("shape");
    if (py::len(shape) < 2) return py::make_tuple(r0, r1);
    py::object min = tk::builtin("min"), d0 = shape[py::int_(0)], d1 = shape[py::int_(1)];
    py::object name = op.attr("name");
    // Operators with one rank bound both ranks by the same value, so an equal pair stays equal.
    // For "svd", the bound is min(d0, d1). For weights (64, 32, 3, 3) under "svd2l", the bound is
    // min(64, 32 * 3 * 3 = 288) = 64, so a rank of 100 becomes 64.
    if (tk::equal(name, "cp") || tk::equal(name, "svd") || tk::equal(name, "svd2l")) {
        // "svd2l" factors the (out, in * kernel) matrix: its one rank may exceed `in`.
        py::object other = tk::equal(name, "svd2l")
                               ? tk::builtin("int")(tk::call("numpy", "prod", shape[py::slice(1, py::len(shape), 1)]))
                               : d1;
        py::object bound = min(d0, other);
        return py::make_tuple(min(r0, bound), min(r1, bound));
    }
    // Any other operator, such as "tucker", is capped per axis. A pair (80, 40) on weights (64,
    // 48, 3, 3) becomes (64, 40).
    return py::make_tuple(min(r0, d0), min(r1, d1));
}

// This generator derives from the slicing generator only for its constructor fields. It replaces
// generate and generate_operations with its own versions.
void define_decomposition_generator(py::module_& m, py::object slicing) {
    tk::ClassBuilder(m, "DecompositionBasedGenerator", {slicing})
        .doc("Cooks by decomposing again: the decomposer's own operations with their ranks scaled by "
          "each layer's temperature.")
        .def("__init__(self, decomposer, *args, **kwargs)",
             [](py::object self, py::object decomposer, py::args args, py::kwargs kwargs) {
                 // The decomposer is stored before the base initializer runs, so any read of the
                 // layer_getter property already finds it.
                 self.attr("_decomposer") = decomposer;
                 // None is passed in the layer getter's place. The property setter below drops
                 // None silently.
                 tk::super(self).attr("__init__")(py::none(), *args, **kwargs);
             },
             R"(A generator re-decomposing with `decomposer`; the other arguments are those of
TensorSlicingGenerator after its layer getter.)")
        .def_property(
            "layer_getter", [](py::object self) { return self.attr("_decomposer").attr("layer_getter"); },
            [](py::object, py::object value) {
                // Only a non-None value is logged, and none is ever stored. The getter always
                // reports the decomposer's layer getter.
                if (!value.is_none()) mod.debug("Changing DecompositionBased layer_getter is silenced");
            },
            "The decomposer's layer getter; setting it is ignored.")
        .def("generate(self, model)",
             [](py::object self, py::object model) {
                 // Layers come from the decomposer's own selection rather than from a layer
                 // getter, so tied layers are already excluded.
                 return self.attr("generate_operations")(self.attr("_decomposer").attr("get_layers")(model));
             },
             "The operations for the layers the decomposer selects in `model`.")
        .def("generate_operations(self, layers)",
             [](py::object self, py::object layers) {
                 py::object decomposer = self.attr("_decomposer");
                 // Here the schedule receives the decomposer's layers, which are single layers
                 // rather than blocks.
                 py::list temps = tk::copy_list(self.attr("scaling_function")(layers, self.attr("temperature")));
                 // A fresh generator from the decomposer yields its usual operations, ranked by
                 // its own estimators. The next line reads each operation's "rank" parameter, in
                 // the same order.
                 py::list ops = tk::copy_list(decomposer.attr("build_generator")().attr("generate_operations")(layers));
                 py::list ranks = tk::copy_list(decomposer.attr("get_ranks")(ops));
                 // When the temperatures, operations and ranks differ in count, trailing entries
                 // of the longer lists produce no output.
                 const size_t n = std::min({py::len(temps), py::len(ops), py::len(ranks)});
                 py::object m = self.attr("rank_multiple"), w = self.attr("vector_width");
                 auto as_pair = [&](py::object v) -> std::pair<py::object, py::object> {
                     // numpy integers and floats are numbers too: widen every real scalar.
                     bool scalar = py::isinstance(v, tk::lookup("numbers", "Number")) ||
                                   py::isinstance(v, tk::lookup("numpy", "number"));
                     // A scalar rank or temperature is used for both axes. Any other value is
                     // indexed at 0 and 1.
                     if (scalar) return {v, v};
                     return {v[py::int_(0)], v[py::int_(1)]};
                 };
                 py::list out;
                 for (size_t i = 0; i < n; ++i) {
                     py::object r = ranks[i], t = temps[i], op = ops[i];
                     // A layer whose rank or temperature is None gets the empty operation. This
                     // keeps position i of the output matched to layer i.
                     if (r.is_none() || t.is_none()) {
                         out.append(empty_operation());
                         continue;
                     }
                     auto [r0, r1] = as_pair(r);
                     auto [t0, t1] = as_pair(t);
                     // The decomposer's operation is modified in place and reused, so only its
                     // rank changes. The rank is first scaled per axis and then capped to the
                     // layer's dimensions by cap_rank.
                     op.attr("params")["rank"] = cap_rank(op, scale_rank(r0, t0, m, w), scale_rank(r1, t1, m, w));
                     out.append(op);
                 }
                 return out;
             },
             R"(The decomposer's operations on `layers`, their ranks scaled by each layer's temperature and
capped at the layer's dimensions; an empty operation where a rank or temperature is None.)")
        .finish();
}

// ---------------------------------------------------------------- schedules
// The schedules by name ("same" is "uniform"); a configuration's 'bsc.scaling' is held to these names.
const std::pair<const char*, const char*> SCHEDULES[] = {
    {"uniform", "UniformScale"}, {"same", "UniformScale"},    {"linear", "LinearScale"},
    {"exp", "ExponentialScale"}, {"sigmoid", "SigmoidScale"}, {"evbmf", "EVBMFScale"}};

void define_schedules(py::module_& m) {
    // The base class of every schedule. Calling it directly raises NotImplementedError, so
    // subclasses must supply __call__ or _compute.
    py::object base =
        tk::ClassBuilder(m, "TemperatureScale")
            .doc("Spreads one cooking temperature over the blocks: one temperature per block.")
            .def("__call__(self, layers, t)",
                 [](py::object, py::object, py::object) -> py::object { tk::raise(tk::NotImplementedError()); },
                 "The temperatures of `layers` for the cooking temperature `t`, one per block.")
            .def_static(
                "factory(name, **kwargs)",
                [](py::object name, py::kwargs kwargs) -> py::object {
                    // An existing schedule instance is returned unchanged, and any kwargs are
                    // ignored in that case.
                    if (py::isinstance(name, mod.attr("TemperatureScale"))) return name;
                    // The first table key equal to the name wins. The kwargs go to the class
                    // constructor, so factory('linear', deviation=0.3) builds
                    // LinearScale(deviation=0.3). A non-string that matches no key falls through
                    // to the TypeError.
                    for (const auto& [key, cls] : SCHEDULES)
                        if (tk::equal(name, key)) return mod.attr(cls)(**kwargs);
                    // `fmt % name`, as Python formats it (a tuple name is unpacked into the format).
                    tk::raise(tk::TypeError(), tk::percent("Unrecognized str %s for TemperatureScale.factory", name));
                },
                R"(The schedule named `name` ('uniform' or 'same', 'linear', 'exp', 'sigmoid', 'evbmf') built
with `kwargs`; a TemperatureScale is returned as it is.

Raises TypeError for an unknown name.)")
            .finish();

    // lazy_cook installs this schedule in place of the configured one, to cook at caller-chosen
    // temperatures.
    tk::ClassBuilder(m, "FixedTemperatures", {base})
        .doc("The caller's own temperatures, one per block.")
        .def_fields("temperatures")
        .def("__call__(self, layers, t)",
             [](py::object self, py::object layers, py::object) {
                 // The layers' count must match the stored temperatures, which are returned as
                 // given. The entries may be pairs, which the slicing generator splits per axis.
                 py::object temperatures = self.attr("temperatures");
                 // A real error: under -O a short list would silently leave blocks uncooked.
                 if (py::len(temperatures) != py::len(layers))
                     tk::raise(tk::ValueError(), tk::format("{} temperatures given for {} blocks",
                                                            py::len(temperatures), py::len(layers)));
                 return temperatures;
             },
             R"(The given temperatures; `t` is ignored.

Raises ValueError when their number is not that of `layers`.)")
        .finish();

    // This constructor takes no arguments. The EVBMFRank estimator it builds uses its defaults (no
    // mixing, rank multiple 1).
    tk::ClassBuilder(m, "EVBMFScale", {base})
        .doc("Each block's temperature is t times the mean fraction of its dimensions that EVBMF keeps.")
        .def("__init__(self)",
             [](py::object self) { self.attr("_evbmf_function") = tk::lookup("tarvelo.core.transmutation.fission",
                                                                             "EVBMFRank")(); },
             "A schedule estimating ranks with EVBMF.")
        .def("__call__(self, layers, t)",
             [](py::object self, py::object layers, py::object t) {
                 py::object estimator = self.attr("_evbmf_function");
                 py::object group_cls = tk::lookup("tarvelo.framework.model", "LayerGroup");
                 std::vector<std::pair<py::object, py::object>> estimates;  // (ranks, channel sizes)
                 // Each element is either a LayerGroup block, which is estimated from its end
                 // layers, or a single layer, which is estimated from its own weights.
                 for (py::handle element : tk::copy_list(layers)) {
                     if (py::isinstance(element, group_cls)) {
                         // A block has no weights of its own: its output-side rank lives in its first
                         // layer, its input-side rank in its last.
                         py::object first = element[py::int_(0)], last = element[py::int_(-1)];
                         // Only item 0 of the first layer's estimate and item 1 of the last
                         // layer's estimate are kept. The other two estimates are discarded.
                         py::object r0 = estimator(first)[py::int_(0)], r1 = estimator(last)[py::int_(1)];
                         py::object s0 = first.attr("weights").attr("shape")[py::int_(0)];
                         py::object s1 = last.attr("weights").attr("shape")[py::int_(1)];
                         estimates.emplace_back(py::make_tuple(r0, r1), py::make_tuple(s0, s1));
                     } else {
                         py::object ranks = estimator(element);
                         // A single layer is paired with its full weights shape. Only axes 0 and 1
                         // are read below.
                         estimates.emplace_back(ranks, element.attr("weights").attr("shape"));
                     }
                 }
                 py::list ratios;
                 for (auto& [ranks, shape] : estimates) {
                     auto r = tk::unpack(ranks, 2);
                     // The ratio is the mean of the two kept fractions. Ranks (16, 8) on
                     // dimensions (64, 32) give (0.25 + 0.25) / 2 = 0.25. With t = 0.8, that
                     // block's temperature is 0.2.
                     double ratio = (py::cast<double>(r[0]) / py::cast<double>(shape[py::int_(0)]) +
                                     py::cast<double>(r[1]) / py::cast<double>(shape[py::int_(1)])) / 2.0;
                     ratios.append(ratio);
                 }
                 // The result is a numpy float64 array, one temperature per element, scaled by t.
                 return tk::call("numpy", "array", ratios, py::arg("dtype") = tk::lookup("numpy", "float64")) * t;
             },
             "A float64 array: `t` times each block's mean kept fraction of its two dimensions.")
        .finish();

    // A base for schedules that ignore the layers' contents. Subclasses override only _compute(n,
    // t).
    py::object length =
        tk::ClassBuilder(m, "_LengthBasedScale", {base})
            .doc("A schedule that depends only on the number of blocks and their positions.")
            .def("__call__(self, layers, t)",
                 [](py::object self, py::object layers, py::object t) {
                     // Only the count of layers reaches _compute. For zero layers, n is 0.
                     return self.attr("_compute")(py::len(layers), t);
                 },
                 "The schedule's temperatures for len(layers) blocks.")
            .def("_compute(self, n, t)",
                 [](py::object, py::object, py::object) -> py::object { tk::raise(tk::NotImplementedError()); })
            .finish();

    // Every block gets the same temperature t. For n = 0, the list is empty.
    tk::ClassBuilder(m, "UniformScale", {length})
        .doc("Every block gets t.")
        .def("_compute(self, n, t)",
             [](py::object, size_t n, py::object t) {
                 py::list out;
                 for (size_t i = 0; i < n; ++i) out.append(t);
                 return out;
             })
        .finish();

    // numpy.linspace includes both ends. With n = 1, it returns only the start value p.
    auto linspace = [](py::object p, py::object q, py::object n) { return tk::call("numpy", "linspace", p, q, n); };
    // This is the [::-1] slice, so the highest value of each schedule below goes to the first
    // block.
    auto reversed = [](py::object array) {
        return array.attr("__getitem__")(tk::builtin("slice")(py::none(), py::none(), -1));
    };

    tk::ClassBuilder(m, "LinearScale", {length})
        .doc("From t * (1 + deviation) at the first block down to t * (1 - deviation) at the last.")
        .def("__init__(self, deviation=0.5)",
             [](py::object self, py::object deviation) {
                 // A deviation below 1 keeps the low end t * (1 - deviation) above zero for a
                 // positive t.
                 TK_ASSERT(tk::less(deviation, py::int_(1)));
                 self.attr("deviation") = deviation;
             },
             "A linear schedule; `deviation` must be below 1.")
        .def("_compute(self, n, t)",
             [linspace, reversed](py::object self, py::object n, py::object t) {
                 py::object one = py::int_(1), d = self.attr("deviation");
                 // With t = 0.6, deviation 0.5 and n = 3, linspace gives [0.3, 0.6, 0.9], which
                 // reverses to [0.9, 0.6, 0.3]. A single block gets t * (1 - deviation), because
                 // linspace with n = 1 returns its start.
                 return reversed(linspace(t * (one - d), t * (one + d), n));
             })
        .finish();

    // With the defaults, the first block gets about 1.3 * t, so it is cooked above the given
    // temperature.
    tk::ClassBuilder(m, "ExponentialScale", {length})
        .doc("(b * exp(a * x) + c) * t over x evenly from xmax at the first block to xmin at the last.")
        .def_fields("xmin=-5, xmax=0, a=1, b=0.75, c=0.55")
        .def("_compute(self, n, t)",
             [linspace, reversed](py::object self, py::object n, py::object t) {
                 py::object x = linspace(self.attr("xmin"), self.attr("xmax"), n);
                 py::object a = self.attr("a"), b = self.attr("b"), c = self.attr("c");
                 // With the defaults and n = 2, x = [-5, 0], which gives about [0.555, 1.3] * t.
                 // After reversal, the first block gets 1.3 * t and the last about 0.555 * t.
                 py::object values = (b * tk::call("numpy", "exp", a * x) + c) * t;
                 return reversed(values);
             })
        .finish();

    tk::ClassBuilder(m, "SigmoidScale", {length})
        .doc("A logistic step: the first blocks stay near t, the last fall towards move_y * t.")
        .def_fields("scale_x=18, scale_y=0.9, move_x=10, move_y=0.1")
        .def("_compute(self, n, t)",
             [linspace, reversed](py::object self, py::object n, py::object t) {
                 py::object sx = self.attr("scale_x");
                 // x spans [-scale_x, scale_x] evenly. With the defaults, this is -18 to 18.
                 py::object x = linspace(py::int_(-1) * sx, py::int_(1) * sx, n);
                 py::object one = py::int_(1);
                 py::object move_x = self.attr("move_x");
                 py::object e = tk::call("numpy", "exp", -(x + move_x));
                 py::object scale_y = self.attr("scale_y"), move_y = self.attr("move_y");
                 // This is a logistic curve in x shifted by move_x, scaled by scale_y and lifted
                 // by move_y. With the defaults, it is about 0.1003 at x = -18 and 1.0 at x = 18.
                 // After scaling by t and reversal, the first block gets about t and the last
                 // about 0.1 * t.
                 py::object values = scale_y / (one + e) + move_y;
                 values = values * t;
                 return reversed(values);
             })
        .finish();
}

// ---------------------------------------------------------------- applicator

void define_rank_cooking(py::module_& m) {
    // The backend is derived only from whether a decomposer was given.
    auto backend = [](py::object self) {
        return py::str(self.attr("_decomposer").is_none() ? "tensor_slicing" : "decomposition");
    };
    tk::ClassBuilder(m, "RankCooking", {tk::lookup(KESTRIX, "KestrixApplicator")})
        .doc("Rescales the ranks of decomposed blocks at a temperature (0 takes a rank to 1, 1 keeps it), by "
          "slicing the blocks or, with a decomposer, by decomposing again at the scaled ranks.")
        .def("__init__(self, kestrix, temperature, rank_multiple=1, scaling='uniform', decomposer=None, "
             "layer_getter=_default_getter, retune=None, dryrun=False, vector_width=None)",
             [](py::object self, py::object kestrix, py::object temperature, py::object rank_multiple,
                py::object scaling, py::object decomposer, py::object layer_getter, py::object retune,
                py::object dryrun, py::object vector_width) {
                 // The base applicator receives the operator table, the block selection, the
                 // retune policy and dryrun. The cooking settings are kept on this object.
                 tk::super(self).attr("__init__")(kestrix, py::arg("layer_getter") = layer_getter,
                                                  py::arg("retune") = retune, py::arg("dryrun") = dryrun);
                 self.attr("temperature") = temperature;
                 self.attr("rank_multiple") = rank_multiple;
                 self.attr("vector_width") = vector_width;
                 // A schedule name is resolved once, at construction, with no kwargs, so named
                 // schedules get their default parameters. An unknown name raises TypeError here.
                 // A TemperatureScale instance passes through with its own parameters.
                 self.attr("scaling") = mod.attr("TemperatureScale").attr("factory")(scaling);
                 self.attr("_decomposer") = decomposer;
             },
             R"(A cooking applicator.

Parameters
----------
kestrix : the operator table
temperature : the cooking temperature (0 takes ranks to 1, 1 keeps them)
rank_multiple : ranks are kept multiples of it
vector_width : when set, ranks move to this width's grid instead (multiples of it, powers of two
  below it)
scaling : a TemperatureScale or its name, spreading the temperature over the blocks
decomposer : re-decompose with it instead of slicing the blocks
layer_getter : the blocks to cook (decomposed Tucker and SVD blocks by default)
retune : the fine-tuning policy between operations
dryrun : plan without changing the model)")
        .def_property("backend", backend, "'tensor_slicing', or 'decomposition' with a decomposer.")
        .def("build_generator(self)",
             [](py::object self) {
                 // A new generator is built from the current attributes on every call, so
                 // attributes changed after construction take effect. With a decomposer, the
                 // applicator's own layer_getter is not used.
                 py::object decomposer = self.attr("_decomposer");
                 if (decomposer.is_none())
                     return mod.attr("TensorSlicingGenerator")(self.attr("layer_getter"), self.attr("temperature"),
                                                               self.attr("scaling"), self.attr("rank_multiple"),
                                                               self.attr("vector_width"));
                 return mod.attr("DecompositionBasedGenerator")(decomposer, self.attr("temperature"),
                                                                self.attr("scaling"), self.attr("rank_multiple"),
                                                                self.attr("vector_width"));
             },
             "The generator of the backend: slicing, or re-decomposing with the decomposer.")
        .def("cook(self, model, verbose=False)",
             [](py::object self, py::object model, py::object verbose) {
                 if (tk::truth(verbose))
                     mod.debug(tk::format("Channel cooking {} at temperature {} using scaling {}",
                                                         self.attr("backend"), self.attr("temperature"),
                                                         self.attr("scaling")));
                 // Nothing to cook is not a success: callers skip cooking on this error.
                 py::object decomposer = self.attr("_decomposer");
                 // Only the emptiness of this selection is checked. apply performs its own
                 // selection afterwards.
                 py::object candidates = decomposer.is_none() ? self.attr("get_layers")(model)
                                                              : decomposer.attr("get_layers")(model);
                 if (py::len(candidates) == 0)
                     tk::raise(mod.attr("NoSuitableLayerFound"),
                               tk::format("no decomposed block to cook in {}", model));
                 // apply always receives verbose=False. The verbose argument here only controls
                 // the debug line above.
                 return self.attr("apply")(model, py::arg("verbose") = false);
             },
             R"(Cooks `model` at the applicator's temperature.

Raises NoSuitableLayerFound when it has no decomposed block to cook.)")
        .def("lazy_cook(self, model, temperatures=None, layers=None, verbose=False)",
             [](py::object self, py::object model, py::object temperatures, py::object layers, py::object verbose) {
                 // The generator is built per call, so replacing its schedule below does not
                 // change the applicator's configured scaling.
                 py::object generator = self.attr("build_generator")();
                 // FixedTemperatures will raise ValueError if the count of temperatures differs
                 // from the count of layers or blocks the generator receives.
                 if (!temperatures.is_none())
                     generator.attr("scaling_function") = mod.attr("FixedTemperatures")(temperatures);
                 // When layers are given, they are passed straight to generate_operations and no
                 // selection is made from the model.
                 py::object operations = layers.is_none() ? generator.attr("generate")(model)
                                                          : generator.attr("generate_operations")(layers);
                 if (tk::truth(verbose))
                     mod.debug(tk::format("Lazy channel cooking {} at temperatures {}",
                                                         self.attr("backend"), temperatures));
                 // The operations go straight to an executor with the applicator's retune policy,
                 // bypassing apply and the empty-model check in cook.
                 return self.attr("build_executor")().attr("execute")(model, operations, self.attr("retune"));
             },
             R"(Cooks `model` at the given per-block `temperatures` (the schedule's otherwise), on `layers`
when given, without the empty-model check of `cook`.)")
        .finish();
}

}  // namespace

PYBIND11_MODULE(cooking, m) {
    // The module's logger is set up before anything below can log through mod.debug.
    tk::init_logger(m);
    // Loaded with this module (the EVBMF schedule takes its estimator from it), by the one name taken.
    (void)tk::lookup("tarvelo.core.transmutation.fission", "EVBMFRank");
    tk::def_function(m, "scale_rank(r, t, m=1, width=None)", &scale_rank,
                     R"(floor(r * t), at least 1, moved to the closest multiple of m, or with `width` to the closest
count of that vector width's grid (not above r when it shrinks, r itself allowed).)");
    // NoSuitableLayerFound is a subclass of RuntimeError, so callers catching RuntimeError also
    // catch it.
    PyObject* error = PyErr_NewException("tarvelo.core.transmutation.cooking.NoSuitableLayerFound",
                                         PyExc_RuntimeError, nullptr);
    // A NULL result leaves a Python error set, which is raised here.
    if (!error) throw py::error_already_set();
    // The new exception's only reference is handed to the module attribute.
    m.attr("NoSuitableLayerFound") = py::reinterpret_steal<py::object>(error);
    // One default getter for every applicator made without one.
    m.attr("_default_getter") = m.attr("PrimitiveGetter")(py::make_tuple("tucker", "svd"));
    define_rank_cooking(m);
    // The slicing generator is defined first so its class can be passed in as the base of the
    // decomposition generator.
    define_decomposition_generator(m, define_slicing_generator(m));
    // The schedules are defined after RankCooking, which is enough because RankCooking's
    // constructor looks TemperatureScale up through mod only when it is called.
    define_schedules(m);
    py::list names;
    // SCHEDULE_NAMES holds the six table keys in table order, with both "uniform" and "same"
    // included.
    for (const auto& schedule : SCHEDULES) names.append(schedule.first);
    m.attr("SCHEDULE_NAMES") = py::tuple(names);
}
