// The runtime description directory ("zorv"): each layer's runtime-export description and its
// quantization, as JSON, beside the weights as one numpy archive.
#include "tarvelo/framework/export/export.hpp"
#include "toolkit/files.hpp"

namespace exports {
namespace {

py::object json_ready(py::handle value) {
    py::object numpy = tk::import("numpy");
    if (tk::is_not_implemented(value)) return py::none();
    if (py::isinstance(value, numpy.attr("ndarray"))) return value.attr("tolist")();
    if (py::isinstance(value, numpy.attr("generic"))) return value.attr("item")();
    if (py::isinstance<py::dict>(value)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) out[py::str(item.first)] = json_ready(item.second);
        return out;
    }
    if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
        py::list out;
        for (py::handle item : value) out.append(json_ready(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

py::object save_zorv(py::object model, py::object path, py::dict options) {
    py::object tessel = tk::import("tarvelo.framework.tessel");
    py::list leaves = model.attr("flat_view")();
    bool quantized = false;
    for (py::handle layer : leaves) quantized = tk::truth(tessel.attr("isquantized")(layer)) || quantized;
    bool prepare = tk::truth(options.attr("get")("prepare_quantization", true));
    if (quantized && prepare) {
        // Preparing a layer for export may change it: describe a copy, not the caller's model.
        model = model.attr("clone")();
        leaves = model.attr("flat_view")();
        for (py::handle layer : leaves)
            if (tk::truth(tessel.attr("isquantized")(layer))) tessel.attr("prepare_quantization_export")(layer);
    }
    py::list described;
    for (py::handle layer : leaves) {
        py::dict entry;
        entry["name"] = py::str(path_of(layer));
        entry["type"] = py::type::of(layer).attr("__qualname__");
        entry["description"] = json_ready(layer.attr("zorv_format")());
        bool is_quantized = tk::truth(tessel.attr("isquantized")(layer));
        entry["quantization"] =
            is_quantized ? json_ready(tessel.attr("get_quantization_stub")(layer).attr("zorv_format")()) : py::none();
        described.append(entry);
    }
    py::dict document;
    document["format"] = "zorv";
    document["version"] = 1;
    document["name"] = py::str(model.attr("name"));
    document["backend"] = py::str(model.attr("backend"));
    document["dynamic_input"] = json_ready(options.attr("get")("dynamic_input"));
    // No encryption library ships with the engine: the files are written in the clear, and say so.
    document["encrypted"] = false;
    document["layers"] = described;

    tk::call("os", "makedirs", path, py::arg("exist_ok") = true);
    py::object join = os_path("join");
    py::str text = tk::call("json", "dumps", document, py::arg("indent") = 2);
    tk::atomic_write(join(path, ZORV_MODEL), py::bytes(text.cast<std::string>()), false);
    // The weights go from the model's own memory into the file, entry by entry: savez reads each
    // value when it writes it, so an entry the views convert (bfloat16) is held alone, and the
    // archive never is.
    py::object views = model.attr("native_info_views")();
    py::object deferred = tk::Module(MODULE).attr("_DeferredArray");
    py::dict state;
    for (py::handle name : views) state[name] = deferred(views, name);
    tk::atomic_write_with(join(path, ZORV_WEIGHTS), false, false, [&state](py::handle fd) {
        // Closing flushes; the descriptor stays open for the sync.
        tk::with_context(tk::call("os", "fdopen", fd, "wb", py::arg("closefd") = false), [&state](py::object file) {
            return tk::lookup("numpy", "savez")(file, **state);
        });
    });
    return py::int_(0);
}

void define_zorv(py::module_& m) {
    tk::ClassBuilder(m, "_DeferredArray")
        .doc("One entry of a model's `native_info_views`, read when numpy asks for its array.")
        .def_fields("views, name")
        .def("__array__(self, dtype=None, copy=None)",
             [](py::object self, py::object dtype, py::object) {
                 // In C order, as the dump's copies were: numpy would write a transposed view as a
                 // Fortran-ordered entry. Only such an entry is copied, and alone.
                 return tk::lookup("numpy", "asarray")(self.attr("views")[self.attr("name")],
                                                       py::arg("dtype") = dtype, py::arg("order") = "C");
             })
        .finish();
}

}  // namespace exports
