// Writing a parsed model to disk and reading it back, framework-neutral parts: the engine's own
// model file (".pkl") and the runtime description directory ("zorv"). Other formats belong to the
// framework adaptor, reached through the model's `_save_framework_format`.
//
// A model file holds plain data only: the operations that changed the reference (operator name,
// layer path, parameters), the resulting flat layer list and the weights as raw arrays. Loading it
// replays the operations on a freshly parsed reference and then loads the weights, so no object of
// the file is ever unpickled: the reader refuses every global a pickle stream could name.
#include <string>

#include "toolkit/toolkit.hpp"

// What this module takes from the other engine modules (see tk::Imports).
static const tk::Imports IMPORTS{
    {"tarvelo.core.tools", {"update_dict"}},
    {"tarvelo.framework.distributed", {"on_horovod_thread_code"}},
    {"tarvelo.framework.tessel", {"get_quantization_stub", "isquantized", "prepare_quantization_export"}},
    {"tarvelo.texceptions", {"ConfigValueError", "NotSupportedError", "TUserError"}},
};

namespace {

const char* MODULE = "tarvelo.framework.export";
// First line of every model file; the second is the SHA-256 of the pickled payload that follows.
const std::string MAGIC = "TARVELO-MODEL 1\n";
const char* ARRAY_TAG = "__ndarray__";
// The files of a runtime description directory ("zorv").
const char* ZORV_MODEL = "model.json";
const char* ZORV_WEIGHTS = "weights.npz";

py::tuple zorv_files() { return py::make_tuple(ZORV_MODEL, ZORV_WEIGHTS); }

[[noreturn]] void file_error(const std::string& message) { tk::raise(MODULE, "ModelFileError", message); }

py::object os_path(const char* name) { return tk::lookup("os.path", name); }

// ---------------------------------------------------------------- files

void make_parent_dir(py::handle path) {
    py::object parent = os_path("dirname")(os_path("abspath")(path));
    tk::call("os", "makedirs", parent, py::arg("exist_ok") = true);
}

py::bytes read_file(py::handle path) {
    py::object file = tk::builtin("open")(path, "rb");
    return tk::with_context(file, [](py::object f) { return f.attr("read")(); });
}

bool lexists(py::handle path) { return tk::truth(os_path("lexists")(path)); }

// A regular file or directory, never a link: a link would lead the engine's writes elsewhere.
bool is_real_dir(py::handle path) {
    return !tk::truth(os_path("islink")(path)) && tk::truth(os_path("isdir")(path));
}

bool is_real_file(py::handle path) {
    return !tk::truth(os_path("islink")(path)) && tk::truth(os_path("isfile")(path));
}

// ---------------------------------------------------------------- plain data

bool is_exact(py::handle value, PyTypeObject* type) { return Py_TYPE(value.ptr()) == type; }

py::object array_to_plain(py::handle array) {
    py::object numpy = tk::import("numpy");
    // asarray keeps 0-d arrays (batch-norm counters) 0-d; ascontiguousarray would make them 1-d.
    py::object contiguous = numpy.attr("asarray")(array, py::arg("order") = "C");
    py::object dtype = contiguous.attr("dtype");
    // The element kinds the reader accepts: booleans and numbers.
    std::string kind = tk::str(dtype.attr("kind"));
    if (kind.size() != 1 || std::string("biufc").find(kind) == std::string::npos)
        tk::raise(tk::TypeError(),
                  tk::format("arrays of element type {} cannot be stored in a model file (numbers only)", dtype));
    py::dict tagged;
    tagged[ARRAY_TAG] = py::make_tuple(dtype.attr("str"), tk::builtin("tuple")(contiguous.attr("shape")),
                                       contiguous.attr("tobytes")());
    return tagged;
}

// `value` as builtin containers and scalars only, so that the reader can refuse every global.
// `where` names the value in the error of a value that has no plain form.
py::object to_plain(py::handle value, const std::string& where) {
    if (value.is_none() || PyBool_Check(value.ptr()) || is_exact(value, &PyLong_Type) ||
        is_exact(value, &PyFloat_Type) || is_exact(value, &PyUnicode_Type) || is_exact(value, &PyBytes_Type))
        return py::reinterpret_borrow<py::object>(value);
    py::object numpy = tk::import("numpy");
    // Numbers computed with numpy (ranks, ratios) are plain numbers.
    if (py::isinstance(value, numpy.attr("generic")) && !py::isinstance(value, numpy.attr("object_")))
        return value.attr("item")();
    if (py::isinstance(value, numpy.attr("ndarray"))) return array_to_plain(value);
    if (is_exact(value, &PyList_Type) || is_exact(value, &PyTuple_Type)) {
        py::list items;
        size_t i = 0;
        for (py::handle item : value) items.append(to_plain(item, where + "[" + std::to_string(i++) + "]"));
        return is_exact(value, &PyTuple_Type) ? py::object(py::tuple(items)) : py::object(items);
    }
    if (is_exact(value, &PyDict_Type)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            if (!is_exact(item.first, &PyUnicode_Type))
                tk::raise(tk::TypeError(), tk::format("{} has the key {!r}; only text keys can be stored", where,
                                                      item.first));
            out[item.first] = to_plain(item.second, where + "[" + tk::repr(item.first) + "]");
        }
        return out;
    }
    tk::raise(tk::TypeError(), tk::format("{} is a {}, which a model file cannot hold (plain numbers, texts, "
                                          "lists, tuples, dicts and numpy arrays only)",
                                          where, py::type::of(value).attr("__qualname__")));
}

py::object plain_to_array(py::handle spec, const std::string& where) {
    py::object numpy = tk::import("numpy");
    if (!is_exact(spec, &PyTuple_Type) || py::len(spec) != 3) file_error(where + " is not a stored array");
    py::object dtype_text = spec[py::int_(0)], shape = spec[py::int_(1)], data = spec[py::int_(2)];
    if (!is_exact(dtype_text, &PyUnicode_Type) || !is_exact(data, &PyBytes_Type) || !is_exact(shape, &PyTuple_Type))
        file_error(where + " is not a stored array");
    py::object dtype;
    try {
        dtype = numpy.attr("dtype")(dtype_text);
    } catch (py::error_already_set&) {
        file_error(tk::format("{} has an unknown element type {!r}", where, dtype_text));
    }
    // Numbers only: an object dtype would need pickled objects.
    std::string kind = tk::str(dtype.attr("kind"));
    if (kind.size() != 1 || std::string("biufc").find(kind) == std::string::npos)
        file_error(tk::format("{} has the element type {!r}; only numeric arrays are stored", where, dtype_text));
    long long count = 1;
    for (py::handle n : shape) {
        if (!is_exact(n, &PyLong_Type) || n.cast<long long>() < 0) file_error(where + " has a bad shape");
        count *= n.cast<long long>();
    }
    if (count * dtype.attr("itemsize").cast<long long>() != static_cast<long long>(py::len(data)))
        file_error(where + " does not hold as many bytes as its shape needs");
    return numpy.attr("frombuffer")(data, py::arg("dtype") = dtype).attr("reshape")(shape).attr("copy")();
}

py::object from_plain(py::handle value, const std::string& where) {
    if (is_exact(value, &PyList_Type) || is_exact(value, &PyTuple_Type)) {
        py::list items;
        for (py::handle item : value) items.append(from_plain(item, where));
        return is_exact(value, &PyTuple_Type) ? py::object(py::tuple(items)) : py::object(items);
    }
    if (is_exact(value, &PyDict_Type)) {
        py::dict dict = py::reinterpret_borrow<py::dict>(value);
        if (py::len(dict) == 1 && dict.contains(ARRAY_TAG)) return plain_to_array(dict[ARRAY_TAG], where);
        py::dict out;
        for (auto item : dict) out[item.first] = from_plain(item.second, where);
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// ---------------------------------------------------------------- model parts

std::string text_or_empty(py::handle value) { return value.is_none() ? std::string() : tk::str(value); }

std::string path_of(py::handle node) {
    py::object meta = node.attr("meta");
    std::string parent = text_or_empty(meta.attr("get")("native_parent"));
    std::string id = text_or_empty(meta.attr("get")("native_id"));
    if (parent.empty()) return id;
    if (id.empty()) return parent;
    return parent + "." + id;
}

// A group of the layer tree says so (LayerGroup.is_layer_group): asking keeps this module below the
// model module, whose save_as and load_from_pkl call it.
bool is_group(py::handle node) { return tk::truth(py::getattr(node, "is_layer_group", py::bool_(false))); }

// The flat layers as (path, layer kind): what a rebuilt model must show.
py::list layer_list(py::handle model) {
    py::list out;
    for (py::handle layer : model.attr("flat_view")())
        out.append(py::make_tuple(py::str(path_of(layer)), py::type::of(layer).attr("__qualname__")));
    return out;
}

py::list changelog_to_plain(py::handle model) {
    py::list out;
    py::object changelog = py::getattr(model, "_changelog", py::list());
    size_t n = 0;
    for (py::handle record : changelog) {
        std::string where = "change " + std::to_string(++n);
        if (!py::isinstance<py::tuple>(record) || py::len(record) != 3)
            tk::raise(tk::TypeError(), tk::format("{} of model '{}' is not an (operator, path, params) record: {!r}",
                                                  where, model.attr("name"), record));
        py::object name = record[py::int_(0)], path = record[py::int_(1)], params = record[py::int_(2)];
        // A layer replaced without an operation cannot be replayed.
        if (!py::isinstance<py::str>(name))
            tk::raise(tk::TypeError(),
                      tk::format("layer '{}' of model '{}' was replaced without a named operation; the model "
                                 "cannot be stored as a model file",
                                 path, model.attr("name")));
        py::object plain_params = params.is_none() ? py::object(py::dict())
                                                   : to_plain(tk::builtin("dict")(params),
                                                              tk::format("parameter of operation '{}' on '{}'",
                                                                         name, path));
        out.append(py::make_tuple(name, py::str(path), plain_params));
    }
    return out;
}

// Whether the native model is in training mode; None for a framework without modes.
py::object native_mode(py::handle model) {
    py::object mode = py::getattr(py::getattr(model, "native_model", py::none()), "training", py::none());
    return PyBool_Check(mode.ptr()) ? mode : py::none();
}

// Puts every layer of the native model in one mode: a replay builds new layers in the framework's
// default mode, whatever the fresh reference was in.
void set_native_mode(py::handle model, py::handle mode) {
    py::object train = py::getattr(py::getattr(model, "native_model", py::none()), "train", py::none());
    if (!train.is_none() && PyCallable_Check(train.ptr())) train(mode);
}

py::bytes encode(py::handle model) {
    py::dict payload;
    payload["kind"] = "model";
    payload["name"] = py::str(model.attr("name"));
    payload["changelog"] = changelog_to_plain(model);
    payload["layers"] = layer_list(model);
    py::dict weights;
    py::object state = model.attr("dump_native_info")();
    for (auto item : py::dict(tk::builtin("dict")(state)))
        weights[py::str(item.first)] = array_to_plain(item.second)[ARRAY_TAG];
    payload["weights"] = weights;
    // Optional entries; files without them still load. The inputs the prunes were traced with let
    // a reload trace the same way; the mode is the one the model is handed back in.
    py::object inputs = py::getattr(model, "input_layout", py::none());
    if (!inputs.is_none()) payload["inputs"] = to_plain(inputs, "the model's recorded inputs");
    py::object mode = native_mode(model);
    if (!mode.is_none()) payload["training"] = mode;
    py::bytes body = tk::call("pickle", "dumps", payload, py::arg("protocol") = 4);
    py::object digest = tk::call("hashlib", "sha256", body).attr("hexdigest")();
    std::string head = MAGIC + tk::str(digest) + "\n";
    return py::bytes(head + body.cast<std::string>());
}

// ---------------------------------------------------------------- reading

const char* MANIFEST_NAME = "manifest.json";

// A run's manifest beside the file records what the run wrote under the file's name: a file of
// another content there (a user's copy of another model over it) is refused, naming both, rather
// than loaded as the model the name says. No manifest, an unreadable one or one that does not list
// the file: nothing to check.
void check_manifest(py::handle path, const std::string& raw) {
    py::object full = os_path("abspath")(path);
    py::object manifest = os_path("join")(os_path("dirname")(full), MANIFEST_NAME);
    // A link there is no record of the engine's (its exports never write one).
    if (!is_real_file(manifest)) return;
    py::object files;
    try {
        py::object document = tk::call("json", "loads", read_file(manifest));
        files = py::isinstance<py::dict>(document) ? document.attr("get")("files") : py::none();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError) && !error.matches(PyExc_ValueError)) throw;
        return;
    }
    if (!py::isinstance<py::list>(files)) return;
    py::object name = os_path("basename")(full);
    std::string actual = tk::str(tk::call("hashlib", "sha256", py::bytes(raw)).attr("hexdigest")());
    py::object recorded = py::none(), same_content = py::none();
    for (py::handle entry : files) {
        if (!py::isinstance<py::dict>(entry)) continue;
        py::object file = entry.attr("get")("file"), sha = entry.attr("get")("sha256");
        if (!py::isinstance<py::str>(file) || !py::isinstance<py::str>(sha)) continue;
        if (tk::equal(os_path("normpath")(file), name))
            recorded = sha;
        else if (same_content.is_none() && tk::str(sha) == actual)
            same_content = file;
    }
    if (recorded.is_none() || tk::str(recorded) == actual) return;
    std::string origin = same_content.is_none()
                             ? std::string("")
                             : tk::format("; its content is that of '{}' of the same run",
                                          os_path("join")(os_path("dirname")(full), same_content));
    file_error(tk::format("model file '{}' is not the file its run wrote under that name: '{}' records another "
                          "checksum for it{}. Load the file the run wrote, or a copy of this one outside that "
                          "directory",
                          path, manifest, origin));
}

py::dict decode(py::handle path) {
    std::string raw = read_file(path).cast<std::string>();
    std::string where = tk::format("model file '{}'", path);
    if (raw.compare(0, MAGIC.size(), MAGIC) != 0)
        file_error(where + " is not a model file written by this engine (unknown header)");
    size_t line_end = raw.find('\n', MAGIC.size());
    if (line_end == std::string::npos) file_error(where + " is truncated");
    std::string digest = raw.substr(MAGIC.size(), line_end - MAGIC.size());
    py::bytes body(raw.substr(line_end + 1));
    std::string actual = tk::str(tk::call("hashlib", "sha256", body).attr("hexdigest")());
    if (digest != actual) file_error(where + " has been altered or damaged: its checksum does not match");
    check_manifest(path, raw);

    py::object stream = tk::call("io", "BytesIO", body);
    py::object payload;
    try {
        payload = tk::lookup(MODULE, "_PlainUnpickler")(stream, path).attr("load")();
    } catch (py::error_already_set& error) {
        if (error.matches(tk::lookup(MODULE, "ModelFileError")) || !error.matches(PyExc_Exception)) throw;
        // A stream whose checksum was recomputed after editing: report it as the bad file it is.
        file_error(tk::format("{} cannot be read: {}", where, error.value()));
    }
    if (!is_exact(payload, &PyDict_Type) || !py::reinterpret_borrow<py::dict>(payload).contains("kind") ||
        !py::object(payload["kind"]).equal(py::str("model")))
        file_error(where + " does not hold a model");
    for (const char* key : {"name", "changelog", "layers", "weights"})
        if (!py::reinterpret_borrow<py::dict>(payload).contains(key))
            file_error(tk::format("{} lacks its '{}' entry", where, key));
    return payload;
}

// The layer or block at `path` below the root (the root itself is never an operation's target).
py::object find_node(py::handle group, const std::string& path) {
    for (py::handle member : group.attr("members")) {
        if (path_of(member) == path) return py::reinterpret_borrow<py::object>(member);
        if (is_group(member)) {
            py::object found = find_node(member, path);
            if (!found.is_none()) return found;
        }
    }
    return py::none();
}

// Replays the file's operations on `model`. With `fast`, operators run as in a dry run (layers of
// the right shapes, no factorization): the file's weights replace every value anyway. The model
// records each operation with the params it was stored with.
void replay(py::object model, py::handle changelog, py::object kestrix, const std::string& where, bool fast) {
    py::object operators = kestrix.attr("OPERATORS");
    size_t n = 0;
    for (py::handle record : changelog) {
        ++n;
        if (!is_exact(record, &PyTuple_Type) || py::len(record) != 3) file_error(where + " has a malformed change");
        py::object name = record[py::int_(0)], path = record[py::int_(1)];
        if (!is_exact(name, &PyUnicode_Type) || !is_exact(path, &PyUnicode_Type) ||
            !is_exact(record[py::int_(2)], &PyDict_Type))
            file_error(where + " has a malformed change");
        if (!operators.contains(name))
            file_error(tk::format("{} needs the operator '{}', which is not registered (import the module that "
                                  "provides it before loading)",
                                  where, name));
        py::object node = find_node(model.attr("layer_group"), path.cast<std::string>());
        if (node.is_none())
            file_error(tk::format("{}: change {} ('{}') targets the layer '{}', which the reference model does not "
                                  "have; was the file written for another model?",
                                  where, n, name, path));
        py::object params = from_plain(record[py::int_(2)], where);
        py::object recorded = kestrix.attr("make_operator")(name, node, params);
        py::object operation = recorded;
        if (fast) {
            py::dict dry = from_plain(record[py::int_(2)], where);
            dry["dryrun"] = py::bool_(true);
            operation = kestrix.attr("make_operator")(name, node, dry);
        }
        py::object new_layers = kestrix.attr("execute")(operation, py::arg("model") = model);
        if (new_layers.is_none())
            file_error(tk::format("{}: operator '{}' refused the layer '{}' while rebuilding the model", where, name,
                                  path));
        model.attr("replace_layer")(node, new_layers, recorded);
    }
}

// A batch norm folded into a layer built without a bias gives that layer a bias, which no operation
// of the file rebuilds: the layer gets a bias of the stored shape back, the file's values follow.
void restore_folded_biases(py::object model, py::dict weights) {
    for (py::handle layer : model.attr("flat_view")()) {
        std::string path = path_of(layer);
        py::str key(path.empty() ? std::string("bias") : path + ".bias");
        if (!weights.contains(key)) continue;
        py::object bias;
        try {
            bias = layer.attr("bias");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            continue;  // a layer kind without a bias of its own
        }
        if (!bias.is_none()) continue;
        layer.attr("bias") = tk::call("numpy", "zeros_like", weights[key]);
    }
}

// The record of the inputs the file's prunes were traced with is in the adaptor's format: the
// adaptor says what is wrong with it, and the file is what is refused. Checked before any replay,
// so a file whose record is never used is refused alike.
void check_recorded_inputs(py::object model, py::dict payload, const std::string& where) {
    py::object inputs = payload.attr("get")("inputs");
    if (inputs.is_none()) return;
    try {
        model.attr("check_input_layout")(from_plain(inputs, where));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        if (error.matches(tk::lookup(MODULE, "ModelFileError"))) throw;
        file_error(tk::format("{} cannot be loaded: {}", where, error.value()));
    }
}

// A clone of `model` rebuilt from the file and holding its weights; raises when the rebuilt
// layers or weights do not fit the file.
py::object rebuild(py::object model, py::dict payload, py::dict weights, py::object kestrix, const std::string& where,
                   bool fast) {
    // Rebuild on a copy: a file that fails half-way leaves the caller's model as it was.
    py::object rebuilt = model.attr("clone")();
    py::object inputs = payload.attr("get")("inputs");
    if (!inputs.is_none()) rebuilt.attr("input_layout") = from_plain(inputs, where);
    replay(rebuilt, payload["changelog"], kestrix, where, fast);
    py::list layers = layer_list(rebuilt);
    if (!layers.equal(from_plain(payload["layers"], where)))
        file_error(tk::format("{}: the rebuilt model's layers {} differ from the stored ones {}", where, layers,
                              payload["layers"]));
    restore_folded_biases(rebuilt, weights);
    rebuilt.attr("load_native_info")(weights);  // checks every key and shape before writing
    rebuilt.attr("name") = payload["name"];
    // Back in the mode the model was written in (a run's files: the mode the run returns its model
    // in); a file without it, in the fresh reference's mode.
    py::object mode = payload.attr("get")("training");
    if (!PyBool_Check(mode.ptr())) mode = native_mode(model);
    if (!mode.is_none()) set_native_mode(rebuilt, mode);
    return rebuilt;
}

py::object load_from_pkl(py::object model, py::object path, py::object kestrix) {
    std::string where = tk::format("model file '{}'", path);
    // The file's operations start from the reference: replayed on a changed model they would
    // land on other layers.
    py::object own_changes = py::getattr(model, "_changelog", py::list());
    if (py::len(own_changes) != 0)
        tk::raise(tk::ValueError(), tk::format("{} must be loaded into a freshly parsed reference model, but model "
                                               "'{}' already holds {} operations",
                                               where, model.attr("name"), py::len(own_changes)));
    py::dict payload = decode(path);
    py::dict weights;
    py::object stored = payload["weights"];
    if (!is_exact(stored, &PyDict_Type)) file_error(where + " has malformed weights");
    for (auto item : py::reinterpret_borrow<py::dict>(stored))
        weights[item.first] = plain_to_array(item.second, tk::format("weight '{}' of {}", item.first, where));
    if (!is_exact(payload["changelog"], &PyList_Type)) file_error(where + " has a malformed change list");
    check_recorded_inputs(model, payload, where);

    try {
        return rebuild(model, payload, weights, kestrix, where, true);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        // An operator whose dry run builds other layers than its real run (a factorization
        // that falls back to another rank): replay it for real.
        tk::Module(MODULE).debug("Quick rebuild from %s failed (%s), replaying the operations in full", path,
                                 error.value());
    }
    return rebuild(model, payload, weights, kestrix, where, false);
}

// ---------------------------------------------------------------- runtime description ("zorv")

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
    py::object buffer = tk::call("io", "BytesIO");
    py::dict state = tk::builtin("dict")(model.attr("dump_native_info")());
    tk::lookup("numpy", "savez")(buffer, **state);
    tk::atomic_write(join(path, ZORV_WEIGHTS), buffer.attr("getvalue")(), false);
    return py::int_(0);
}

// ---------------------------------------------------------------- a run's set of exports

// Beside the manifest while a run exports: every path of the root the engine owns, written before
// the run's first file, so that a run killed half-way still owns what it wrote.
const char* PENDING_NAME = ".manifest.pending.json";

[[noreturn]] void config_error(const std::string& message) {
    tk::raise(tk::lookup("tarvelo.texceptions", "ConfigValueError"), message);
}

py::str relative(py::handle path, py::handle root) {
    return os_path("normpath")(os_path("relpath")(os_path("abspath")(path), root));
}

py::str file_sha256(py::handle path) {
    py::object file = tk::builtin("open")(path, "rb");
    return tk::with_context(file, [](py::object f) {
        return py::str(tk::call("hashlib", "file_digest", f, "sha256").attr("hexdigest")());
    });
}

// The files of one export: a file, or every file below a directory ("zorv"), in a stable order.
py::list files_of(py::handle path) {
    py::list out;
    if (!tk::truth(os_path("isdir")(path))) {
        out.append(path);
        return out;
    }
    py::list found;
    for (py::handle entry : tk::call("os", "walk", path)) {
        py::object directory = entry[py::int_(0)];
        for (py::handle file : entry[py::int_(2)]) found.append(os_path("join")(directory, file));
    }
    found.attr("sort")();
    return found;
}

// The engine's record at `path` (the manifest or the pending list) when there is one, else None; a
// path of that name holding anything else is the user's, and the run stops rather than replace it.
py::object read_record(py::object path, const char* list_key) {
    if (!lexists(path)) return py::none();
    auto foreign = [&] {
        config_error(tk::format("The export root holds {!r}, which is not a record written by this engine; "
                                "move it away or choose another 'export' 'root_path'",
                                path));
    };
    if (!is_real_file(path)) foreign();
    py::object record;
    try {
        record = tk::call("json", "loads", read_file(path));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
        foreign();
    }
    if (!py::isinstance<py::dict>(record) || !py::isinstance<py::list>(record.attr("get")(list_key))) foreign();
    return record;
}

// Every path below `root` that an earlier run of the engine wrote (relative, normalized), mapped to
// the SHA-256 the engine recorded for its content, or None where no checksum is known: the files of
// the last manifest, the earlier files it carries, and what a run that did not finish listed. Such
// a run's list overrides the manifest for the paths it claimed, since it may have rewritten them
// before it was killed; it carries the checksums of the paths it had not claimed yet. `pending` gets
// that run's list (None without one).
py::dict owned_paths(py::object root, py::object& pending) {
    py::dict owned;
    auto add = [&](py::handle rel, py::handle digest) {
        if (!py::isinstance<py::str>(rel)) return;
        owned[os_path("normpath")(rel)] = py::isinstance<py::str>(digest) ? py::reinterpret_borrow<py::object>(digest)
                                                                          : py::object(py::none());
    };
    auto add_entries = [&](py::handle entries) {
        if (!py::isinstance<py::list>(entries)) return;
        for (py::handle entry : entries) {
            if (py::isinstance<py::dict>(entry))
                add(entry.attr("get")("file"), entry.attr("get")("sha256"));
            else
                add(entry, py::none());  // a bare path: a manifest of before checksummed "earlier" entries
        }
    };
    py::object manifest = read_record(os_path("join")(root, MANIFEST_NAME), "files");
    if (!manifest.is_none()) {
        add_entries(manifest["files"]);
        add_entries(manifest.attr("get")("earlier"));
    }
    pending = read_record(os_path("join")(root, PENDING_NAME), "paths");
    if (!pending.is_none()) {
        py::object sums = pending.attr("get")("sha256");
        if (!py::isinstance<py::dict>(sums)) sums = py::dict();
        for (py::handle rel : pending["paths"]) add(rel, sums.attr("get")(rel));
    }
    return owned;
}

// What an existing export path is to the engine.
enum class Ownership { Owned, Foreign, Changed };

// A file is the engine's when it is listed and its content is still what the engine recorded (a
// listed file without a known checksum: an unfinished run's, taken as listed). Another content is
// the user's now: they edited the export or put their own file in its place.
Ownership file_ownership(py::object file, py::str rel, py::dict owned) {
    if (!owned.contains(rel)) return Ownership::Foreign;
    py::object digest = owned[rel];
    if (digest.is_none() || tk::equal(file_sha256(file), digest)) return Ownership::Owned;
    return Ownership::Changed;
}

// Whether the engine may write the export at `path` (which exists): a file of the engine's, or a
// directory holding nothing but files of the engine's (or, for a directory an unfinished run claimed,
// the files a runtime description holds). A checksum known for a path that has none (a file the
// engine had not checked yet) is recorded in `owned` as the file is accepted, so that a change after
// this check is seen at the next.
Ownership ownership(py::object root, py::object path, py::dict owned) {
    py::str rel = relative(path, root);
    if (is_real_file(path)) {
        Ownership found = file_ownership(path, rel, owned);
        if (found == Ownership::Owned && owned[rel].is_none()) owned[rel] = file_sha256(path);
        return found;
    }
    if (!is_real_dir(path)) return Ownership::Foreign;
    bool claimed = owned.contains(rel), any = false, changed = false;
    for (py::handle entry : tk::call("os", "walk", path)) {
        // A runtime description has no subdirectories: one there is not the engine's.
        if (py::len(entry[py::int_(1)]) != 0) return Ownership::Foreign;
        for (py::handle name : entry[py::int_(2)]) {
            any = true;
            py::object file = os_path("join")(entry[py::int_(0)], name);
            Ownership found = file_ownership(file, relative(file, root), owned);
            if (found == Ownership::Owned) continue;
            if (found == Ownership::Changed) {
                changed = true;
                continue;
            }
            bool described = tk::equal(entry[py::int_(0)], path) && tk::contains(zorv_files(), name);
            if (!(claimed && described)) return Ownership::Foreign;
        }
    }
    if (changed) return Ownership::Changed;
    return claimed || any ? Ownership::Owned : Ownership::Foreign;
}

// The existing paths of `paths` that are not the engine's to write, refused by name.
void refuse_taken(py::object root, py::handle paths, py::dict owned, py::handle skip = py::none()) {
    py::list foreign, changed;
    for (py::handle path : paths) {
        if (!skip.is_none() && tk::contains(skip, relative(path, root))) continue;
        if (!lexists(path)) continue;
        Ownership found = ownership(root, py::reinterpret_borrow<py::object>(path), owned);
        if (found == Ownership::Foreign) foreign.append(path);
        if (found == Ownership::Changed) changed.append(path);
    }
    auto names = [](py::list taken) {
        std::string out;
        for (py::handle path : taken) out += (out.empty() ? "" : ", ") + tk::repr(path);
        return out;
    };
    std::string why;
    if (py::len(foreign) != 0) {
        bool one = py::len(foreign) == 1;
        why = tk::format("The export path{} {} already exist{} and {} not written by an earlier run of this engine "
                         "(not listed in {!r})",
                         one ? "" : "s", names(foreign), one ? "s" : "", one ? "was" : "were",
                         os_path("join")(root, MANIFEST_NAME));
    }
    if (py::len(changed) != 0) {
        bool one = py::len(changed) == 1;
        why += tk::format("{} export path{} {} {} changed since this engine wrote {} (the content no longer "
                          "matches the checksum recorded for it)",
                          why.empty() ? "The" : "; the", one ? "" : "s", names(changed), one ? "has" : "have",
                          one ? "it" : "them");
    }
    if (why.empty()) return;
    bool one = py::len(foreign) + py::len(changed) == 1;
    const char* it = one ? "it" : "them";
    config_error(tk::format("{}, so the run will not overwrite {}; move {} away or choose another 'export' "
                            "'root_path'",
                            why, it, it));
}

// What an adaptor's scratch directory for `target` can hold when its export was killed: nothing yet,
// or `target` (with the files the exporter writes beside it), all plain files. A directory of that
// name holding anything else (subdirectories, links, files without `target`) is someone else's.
bool holds_only_an_export_of(py::object path, py::handle target) {
    py::list names = tk::call("os", "listdir", path);
    for (py::handle name : names)
        if (!is_real_file(os_path("join")(path, name))) return false;
    return py::len(names) == 0 || tk::contains(names, target);
}

// The scratch names of the engine's writers next to a file `target`: tk::atomic_write's
// ".<target>.<16 hex digits>.part" files and, when `directories`, the adaptors'
// ".<target>.<8 characters>" directories (tempfile.mkdtemp with the prefix ".<target>."). Only these
// are removed as leftovers.
bool is_scratch(py::handle directory, py::handle name, py::handle targets, bool directories) {
    py::object match = tk::call("re", "fullmatch", R"(\.(.+)\.(?:([0-9a-f]{16}\.part)|[a-z0-9_]{8}))", name);
    if (match.is_none() || !tk::contains(targets, match.attr("group")(1))) return false;
    py::object path = os_path("join")(directory, name);
    if (!match.attr("group")(2).is_none()) return is_real_file(path);
    return directories && is_real_dir(path) && holds_only_an_export_of(path, match.attr("group")(1));
}

void remove_scratch(py::object directory, py::object targets, bool directories) {
    for (py::handle name : tk::call("os", "listdir", directory)) {
        if (!is_scratch(directory, name, targets, directories)) continue;
        py::object path = os_path("join")(directory, name);
        try {
            if (is_real_dir(path))
                tk::call("shutil", "rmtree", path);
            else
                tk::call("os", "unlink", path);
            tk::Module(MODULE).info("Removed %s, left behind by an export that did not finish", path);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

// A run still exporting into this root (its pending list `pending` names a live process of this
// machine): its scratch files are in use.
py::object live_writer(py::object pending) {
    if (pending.is_none()) return py::none();
    py::object pid = pending.attr("get")("pid"), host = pending.attr("get")("host");
    if (!py::isinstance<py::int_>(pid) || !tk::equal(host, tk::call("socket", "gethostname")) ||
        tk::equal(pid, tk::call("os", "getpid")))
        return py::none();
    try {
        tk::call("os", "kill", pid, 0);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ProcessLookupError)) return py::none();
        if (!e.matches(PyExc_OSError)) throw;
    }
    return pid;
}

// Whether the relative path `path` is `dir` itself or lies below it.
bool at_or_below(const std::string& path, const std::string& dir) {
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

// Whether `owned` holds the directory `rel` or a file below it.
bool lists_below(py::handle owned, py::str rel) {
    std::string dir = tk::str(rel);
    for (py::handle path : owned)
        if (at_or_below(tk::str(path), dir)) return true;
    return false;
}

// Removes the engine's scratch files left by a killed run: beside the export paths and the records,
// and inside the engine's own description directories.
void remove_leftovers(py::object root, py::list paths, py::object owned, py::object pending) {
    py::object writer = live_writer(pending);
    if (!writer.is_none()) {
        tk::Module(MODULE).warning("Process %s of another run is exporting into %s: its scratch files are left alone",
                                   writer, root);
        return;
    }
    // Only the scratch of files listed as the engine's: every export is claimed in the pending list
    // before its first byte, so the scratch of a killed export always has a listed target. A name
    // that is merely one this run may write says nothing of who made its look-alikes.
    py::set targets;
    targets.add(py::str(MANIFEST_NAME));
    targets.add(py::str(PENDING_NAME));
    for (py::handle rel : owned)
        if (tk::equal(os_path("dirname")(rel), "")) targets.add(rel);
    remove_scratch(root, targets, true);
    // A runtime description is written with tk::atomic_write alone: no scratch directories there.
    py::object described = tk::builtin("set")(zorv_files());
    for (py::handle path : paths) {
        py::str rel = relative(path, root);
        if (!is_real_dir(path) || !lists_below(owned, rel)) continue;
        remove_scratch(py::reinterpret_borrow<py::object>(path), described, false);
    }
}

// Checks the export root before a run: every path the run may write is free, or an earlier export of
// the engine; the engine's own leftovers go. Returns the state the run's exports then go through.
py::object prepare_export_root(py::object root, py::object paths) {
    root = os_path("abspath")(root);
    py::list planned = tk::copy_list(paths);
    py::object pending;
    py::dict owned = owned_paths(root, pending);
    if (tk::truth(os_path("isdir")(root))) remove_leftovers(root, planned, owned, pending);
    refuse_taken(root, planned, owned);
    py::dict state;
    state["root"] = root;
    state["owned"] = owned;
    state["claimed"] = py::set();
    return state;
}

void write_record(py::object path, py::dict record) {
    py::str text = tk::call("json", "dumps", record, py::arg("indent") = 2);
    tk::atomic_write(path, py::bytes(tk::str(text) + "\n"), false);
}

// Before the files at `paths` are written: refuses a path taken since the root was checked, and
// records the new ones in the pending list first, so that a kill while writing leaves them owned.
py::object claim_export_paths(py::object state, py::object paths, py::object job_id) {
    py::object root = state["root"], claimed = state["claimed"];
    py::dict owned = state["owned"];
    refuse_taken(root, paths, owned, claimed);
    py::list fresh;
    for (py::handle path : paths) {
        py::str rel = relative(path, root);
        if (!tk::contains(claimed, rel)) fresh.append(rel);
    }
    if (py::len(fresh) == 0) return py::none();
    claimed.attr("update")(fresh);
    py::dict record;
    record["job_id"] = job_id.is_none() ? py::object(py::none()) : py::object(py::str(job_id));
    record["host"] = tk::call("socket", "gethostname");
    record["pid"] = tk::call("os", "getpid");
    record["paths"] = tk::builtin("sorted")(claimed.attr("union")(owned.attr("keys")()));
    // What this run is about to rewrite has no known content until its manifest; the rest keeps the
    // checksums the engine recorded, so that a killed run does not turn them into unchecked paths.
    py::dict sums;
    for (auto item : owned) {
        if (item.second.is_none()) continue;
        // A file inside a claimed directory (a runtime description) is rewritten with it.
        std::string file = tk::str(item.first);
        bool rewritten = false;
        for (py::handle rel : claimed) rewritten = rewritten || at_or_below(file, tk::str(rel));
        if (!rewritten) sums[item.first] = item.second;
    }
    record["sha256"] = sums;
    py::object pending = os_path("join")(root, PENDING_NAME);
    try {
        write_record(pending, record);
    } catch (py::error_already_set& e) {
        // A full disk fails the export itself next, naming its file. Unlisted, the files would only
        // be refused by a later run if this one were killed before its manifest: never overwritten.
        if (!e.matches(PyExc_OSError)) throw;
        tk::Module(MODULE).warning("Could not list the paths being exported in %s (%s)", pending, e.value());
    }
    return py::none();
}

// Written last, atomically: a directory whose manifest is missing holds no complete set, and each
// file listed can be checked against its checksum. Files of earlier runs still there stay the
// engine's ("earlier"), so that a later run may overwrite them.
py::object write_export_manifest(py::object root, py::object job_id, py::object models, py::object state) {
    py::list files;
    py::set written;
    for (auto item : py::dict(tk::builtin("dict")(models))) {
        for (py::handle path : item.second) {
            written.add(relative(path, root));
            for (py::handle file : files_of(path)) {
                py::dict entry;
                entry["model"] = py::str(item.first);
                entry["file"] = os_path("relpath")(file, root);
                entry["bytes"] = os_path("getsize")(file);
                entry["sha256"] = file_sha256(file);
                files.append(entry);
                written.add(relative(file, root));
            }
        }
    }
    py::list earlier;
    if (!state.is_none()) {
        py::dict owned = state["owned"];
        for (py::handle rel : tk::builtin("sorted")(owned)) {
            if (tk::contains(written, rel) || !lexists(os_path("join")(root, rel))) continue;
            py::dict entry;
            entry["file"] = rel;
            entry["sha256"] = owned[rel];
            earlier.append(entry);
        }
    }
    py::dict manifest;
    manifest["job_id"] = job_id.is_none() ? py::object(py::none()) : py::object(py::str(job_id));
    manifest["written"] = tk::call("time", "strftime", "%Y-%m-%dT%H:%M:%SZ", tk::call("time", "gmtime"));
    manifest["files"] = files;
    manifest["earlier"] = earlier;
    py::object path = os_path("join")(root, MANIFEST_NAME);
    write_record(path, manifest);
    try {
        tk::call("os", "unlink", os_path("join")(root, PENDING_NAME));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    return path;
}

// The export root can be created and written to: found now rather than after the search.
void check_root(py::object root) {
    py::object path = os_path("abspath")(root);
    try {
        tk::call("os", "makedirs", path, py::arg("exist_ok") = true);
        py::object probe = tk::call("tempfile", "TemporaryFile", py::arg("dir") = path);
        probe.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        config_error(tk::format("The export 'root_path' {!r} cannot be written to: {}", path, e.value()));
    }
}

py::object format_entry(py::handle fmt);

py::object check_export_config(py::object framework, py::object config) {
    py::object exp = config[py::str("export")];
    py::object fmt = exp[py::str("format")];
    py::list requested;
    if (py::isinstance<py::str>(fmt))
        requested.append(fmt);
    else
        requested = tk::copy_list(fmt);
    // The adaptor judges the formats its entries leave to it, and names it does not know.
    py::list formats;
    for (py::handle f : requested) {
        py::object entry = format_entry(f);
        if (entry.is_none() || tk::truth(entry.attr("checked_by_adaptor"))) formats.append(f);
    }
    py::object options = exp.attr("get")("kwargs");
    if (options.is_none()) options = py::dict();
    bool child = tk::truth(tk::lookup("tarvelo.framework.distributed", "on_horovod_thread_code")("child"));
    if (!child) {
        py::object root = options.attr("get")("root_path");
        check_root(root.is_none() ? tk::call("os", "getcwd") : root);
    }
    py::object check = py::getattr(framework, "check_export_options", py::none());
    if (check.is_none()) return py::none();
    try {
        check(formats, options);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(tk::lookup("tarvelo.texceptions", "TUserError"))) throw;
        // The adaptor's own words, as a configuration mistake.
        config_error(tk::str(e.value()));
    }
    return py::none();
}

// ---------------------------------------------------------------- the formats
// A format is one entry of EXPORT_FORMATS: its file extension, the keyword arguments a run writes
// for it, the options its writer uses and its writer (None: the framework adaptor writes it).

const char* ZORV_OPTIONS[] = {"dataloader", "dynamic_input", "prepare_quantization", "encrypt_files"};

py::object registry() { return tk::lookup(MODULE, "EXPORT_FORMATS"); }

// The registered format named `fmt`, None for anything else (unknown names, non-texts).
py::object format_entry(py::handle fmt) {
    if (!PyUnicode_Check(fmt.ptr())) return py::none();
    return registry().attr("get")(fmt);
}

py::object file_path(py::object self, py::object root, py::object stem, py::object framework) {
    py::object extension = self.attr("extension");
    if (PyCallable_Check(extension.ptr())) extension = extension(framework);
    std::string ext = tk::str(extension);
    py::object joined = os_path("join")(root, py::str(stem) + py::str("." + ext));
    // A directory format has no extension: the path is the stem itself, without the dot.
    if (ext.empty()) return os_path("abspath")(joined).attr("rstrip")(".");
    return os_path("abspath")(joined);
}

// The keyword arguments a run writes for each built-in format, over a copy of the export options.
// `request` holds the run's device, data splits, whether this is the reference and whether the
// model's outputs are dynamic.
void set_loader(py::object options, py::object request) {
    options["dataloader"] = request.attr("data_splits")[py::str("train")];
}

void set_dynamic_input(py::object options, py::object request) {
    options["dynamic_input"] = tk::truth(request.attr("dynamic_output")) ? "bchw_o" : "bchw";
}

py::object onnx_arguments(py::object options, py::object request) {
    options["device"] = request.attr("device");
    set_loader(options, request);
    // The reference is written with the optimized models' exporter settings, so that the files
    // compare fairly.
    if (tk::truth(request.attr("reference"))) {
        options["precision"] = "fp32";
        options.attr("pop")("resolutions", py::none());
    }
    set_dynamic_input(options, request);
    return py::none();
}

py::object jit_arguments(py::object options, py::object request) {
    set_loader(options, request);
    options["device"] = request.attr("device");
    return py::none();
}

py::object tflite_arguments(py::object options, py::object request) {
    options["device"] = request.attr("device");
    set_loader(options, request);
    options["dynamic_input"] = "bchw";
    if (tk::truth(request.attr("reference"))) options["precision"] = "fp32";
    return py::none();
}

py::object zorv_arguments(py::object options, py::object request) {
    set_loader(options, request);
    set_dynamic_input(options, request);
    if (tk::truth(request.attr("reference"))) {
        options["simplify_model"] = false;
        options.attr("pop")("resolutions", py::none());
    }
    options["prepare_quantization"] = true;
    options.attr("pop")("precision", py::none());
    options["encrypt_files"] = true;
    return py::none();
}

// configure(export, config, default_export): completes the caller's export section (a copy) or the
// default one when the configuration names this one format.

// Top-level "onnx_" entries are onnx export options; they win over the section's own.
py::object onnx_configure(py::object own_export, py::object config, py::object) {
    py::dict onnx_options;
    for (py::handle key : tk::copy_list(config.attr("keys")())) {
        if (py::isinstance<py::str>(key) && tk::truth(key.attr("startswith")("onnx_")))
            onnx_options[key.attr("replace")("onnx_", "")] = config[key];
    }
    py::object own_kwargs = own_export.attr("get")("kwargs");
    py::dict merged = own_kwargs.is_none() ? py::dict() : py::dict(own_kwargs.attr("copy")());
    tk::call("tarvelo.core.tools", "update_dict", merged, onnx_options);
    own_export["kwargs"] = merged;
    return py::none();
}

// The adaptor's own file takes no batch size: its default options are the root alone.
py::object native_configure(py::object, py::object, py::object default_export) {
    py::dict only_root;
    only_root["root_path"] = tk::call("os", "getcwd");
    default_export["kwargs"] = only_root;
    return py::none();
}

py::object write_model_file(py::object model, py::object path, py::object) {
    tk::atomic_write(path, encode(model), false);
    return py::int_(0);
}

py::object write_zorv(py::object model, py::object path, py::object options) { return save_zorv(model, path, options); }

py::object register_export_format(py::object fmt) {
    py::object fmt_name = fmt.attr("name");
    if (!PyUnicode_Check(fmt_name.ptr()) || py::len(fmt_name) == 0)
        tk::raise(tk::ValueError(), tk::format("an export format needs a non-empty text name, got {!r}", fmt_name));
    registry()[fmt_name] = fmt;
    return fmt;
}

// ---------------------------------------------------------------- entry points

py::object save_as(py::object model, py::object fmt, py::kwargs kwargs) {
    tk::Module mod(MODULE);
    if (!kwargs.contains("path")) tk::raise(tk::TypeError(), "save_as() needs the keyword argument 'path'");
    py::object path = tk::call("os", "fspath", kwargs["path"]);
    py::object entry = format_entry(fmt);
    py::object writer = entry.is_none() ? py::object(py::none()) : py::object(entry.attr("writer"));
    if (!writer.is_none()) {
        py::dict options;
        py::object accepted = entry.attr("options");
        for (auto item : kwargs) {
            if (tk::equal(item.first, "path")) continue;
            if (!accepted.is_none() && !tk::contains(accepted, item.first))
                mod.debug(tk::format("Export option '{}' does not apply to the format '{}'", item.first, fmt));
            options[item.first] = item.second;
        }
        make_parent_dir(path);
        py::object code = writer(model, path, options);
        return code.is_none() ? py::object(py::int_(0)) : code;
    }
    py::object native = py::getattr(model, "_save_framework_format", py::none());
    if (native.is_none())
        tk::raise("tarvelo.texceptions", "NotSupportedError",
                  tk::format("model '{}' cannot be exported as {!r}: its framework adaptor writes no native formats",
                             model.attr("name"), fmt));
    make_parent_dir(path);
    py::dict options(kwargs);
    options["path"] = path;
    py::object code = native(fmt, **options);
    return code.is_none() ? py::object(py::int_(0)) : code;
}

void define_plain_unpickler(py::module_& m) {
    tk::ClassBuilder(m, "_PlainUnpickler", {tk::lookup("pickle", "Unpickler")})
        .doc("Reads pickle streams of builtin values only; every class or function a stream names is refused.")
        .def("__init__(self, file, source=None)",
             [](py::object self, py::object file, py::object source) {
                 tk::super(self).attr("__init__")(file);
                 self.attr("source") = source;
             })
        .def("find_class(self, module, name)",
             [](py::object self, py::object module, py::object name) -> py::object {
                 file_error(tk::format("model file '{}' names '{}.{}'; model files hold plain data only, so it "
                                       "is refused",
                                       self.attr("source"), module, name));
             })
        .finish();
}

void define_export_format(py::module_& m) {
    tk::ClassBuilder(m, "ExportFormat")
        .doc("One export format of the registry `EXPORT_FORMATS`.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The name a configuration's 'export' 'format' gives.\n"
             "extension : str or callable\n    The file extension ('' for a directory named by the stem alone), or "
             "extension(framework) giving it.\n"
             "writer : callable or None\n    writer(model, path, options) writes the file; None leaves the format "
             "to the framework adaptor's `_save_framework_format`.\n"
             "arguments : callable or None\n    arguments(options, request) completes a copy of the export options "
             "for one export; `request` is an ExportRequest.\n"
             "options : tuple or None\n    The options the writer uses (others are noted and ignored); None: all.\n"
             "requestable : bool\n    False for a file the run always writes (the model file), which a "
             "configuration does not name.\n"
             "configure : callable or None\n    configure(export, config, default_export) completes a copy of the "
             "caller's 'export' section, or the default one, when the configuration names this format alone.\n"
             "adaptor_checks : bool or None\n    Whether the adaptor's `check_export_options` judges a request of "
             "this format before the run; None: when the adaptor writes it (no `writer`).\n\n"
             "Example\n-------\n"
             ">>> register_export_format(ExportFormat('txt', 'txt', writer=lambda model, path, options: "
             "open(path, 'w').write(str(model))))")
        .def_fields("name, extension, writer=None, arguments=None, options=None, requestable=True, configure=None, "
                    "adaptor_checks=None")
        .def_property("checked_by_adaptor",
                      [](py::object self) {
                          py::object checks = self.attr("adaptor_checks");
                          return checks.is_none() ? self.attr("writer").is_none() : tk::truth(checks);
                      },
                      "Whether the adaptor's `check_export_options` is given this format to judge.")
        .def("file_path(self, root, stem, framework=None)", &file_path,
             "The absolute path of the export `stem` below `root` in this format.")
        .def("__repr__(self)",
             [](py::object self) { return py::str(tk::format("ExportFormat({!r})", self.attr("name"))); })
        .finish();
}

void register_builtin_formats(py::module_& m) {
    py::object Format = m.attr("ExportFormat");
    py::object none = py::none();
    py::tuple zorv_options(std::size(ZORV_OPTIONS));
    for (size_t i = 0; i < std::size(ZORV_OPTIONS); ++i) zorv_options[i] = py::str(ZORV_OPTIONS[i]);
    auto function = [&](tk::Decl decl, auto body) { return tk::def_function(m, decl, body); };
    py::object onnx_setup = function("_onnx_configure(export, config, default_export)", &onnx_configure);
    py::object native_setup = function("_native_configure(export, config, default_export)", &native_configure);
    // The adaptor writes these four and judges their options.
    register_export_format(Format("onnx", "onnx", none, function("_onnx_arguments(options, request)", &onnx_arguments),
                                  py::arg("configure") = onnx_setup));
    register_export_format(Format("jit", "pt", none, function("_jit_arguments(options, request)", &jit_arguments)));
    register_export_format(
        Format("tflite", "tflite", none, function("_tflite_arguments(options, request)", &tflite_arguments)));
    register_export_format(Format("native", m.attr("native_extension"), py::arg("configure") = native_setup));
    // The engine writes these; the adaptor still sees a "zorv" request, whose options it checks.
    register_export_format(Format("zorv", "", function("_write_zorv(model, path, options)", &write_zorv),
                                  function("_zorv_arguments(options, request)", &zorv_arguments), zorv_options,
                                  py::arg("adaptor_checks") = true));
    register_export_format(Format("pkl", "pkl", function("_write_model_file(model, path, options)", &write_model_file),
                                  none, py::tuple(), false));
}

}  // namespace

PYBIND11_MODULE(export, m) {
    m.doc() = "Model files of the engine (plain data, rebuilt by replaying operations) and the runtime "
              "description directory.";
    tk::init_logger(m);
    tk::ClassBuilder(m, "ModelFileError", {tk::builtin("ValueError")})
        .doc("A model file that cannot be read: foreign, altered, or not made for this reference model.")
        .finish();
    define_plain_unpickler(m);
    m.attr("MANIFEST_NAME") = MANIFEST_NAME;
    m.attr("PENDING_NAME") = PENDING_NAME;
    tk::def_function(m, "files_of(path)", &files_of,
                     "The files of one export at `path`: the file itself, or every file below a directory, "
                     "sorted.");
    tk::def_function(m, "write_export_manifest(root, job_id, models, state=None)", &write_export_manifest,
                     "Writes the manifest of one run's exports below `root`: the job id and, for each model of "
                     "`models` (name -> written paths), each file's name, size and SHA-256, and the files of "
                     "earlier runs still there (`state` from prepare_export_root); then drops the pending list. "
                     "Returns its path.");
    tk::def_function(m, "prepare_export_root(root, paths)", &prepare_export_root,
                     "Checks, before a run, that each of `paths` is free or an earlier export of the engine "
                     "(listed in the root's manifest or pending list, with the content the engine recorded for it) "
                     "and removes the engine's leftover scratch files; refuses a taken or changed path with a "
                     "ConfigValueError naming it. Returns the state that "
                     "claim_export_paths and write_export_manifest take.");
    tk::def_function(m, "claim_export_paths(state, paths, job_id)", &claim_export_paths,
                     "Before writing `paths`: refuses one taken by something the engine did not write or changed "
                     "since it wrote it, and lists the new ones in the root's pending list.");
    tk::def_function(m, "check_export_config(framework, config)", &check_export_config,
                     "Refuses, as a configuration mistake, an export request the run could not honour at its end: "
                     "an export root that cannot be written to, or what the adaptor's `check_export_options` "
                     "refuses.");
    tk::def_function(m, "native_extension(framework)",
                     [](py::object framework) { return py::getattr(framework, "native_extension", py::str("h5")); },
                     "The file extension of the adaptor's own model format ('native').");
    tk::def_function(m, "save_as(model, fmt, /, **options)", &save_as,
                     "Writes `model` in the format `fmt` to the option `path`: through the format's writer in "
                     "EXPORT_FORMATS, else through the model's `_save_framework_format`. Returns 0 or the "
                     "writer's code; failures raise.");
    tk::def_function(m, "load_from_pkl(model, path, kestrix)", &load_from_pkl,
                     "A new model: `model` (a freshly parsed reference) with the operations of the model file at "
                     "`path` replayed through `kestrix` and the file's weights loaded, in the mode the model was "
                     "written in (a file without one: in `model`'s mode). `model` itself is left unchanged. "
                     "ModelFileError for a foreign, altered or unsafe file, and for one that a manifest beside "
                     "it lists with another checksum.");
    tk::make_namedtuple(m, "ExportRequest", {"device", "data_splits", "reference", "dynamic_output"});
    define_export_format(m);
    tk::def_function(m, "register_export_format(fmt)", &register_export_format,
                     "Adds (or replaces) the ExportFormat `fmt` under its name in EXPORT_FORMATS and returns it; "
                     "the configuration accepts its name from then on.");
    tk::def_function(m, "export_format_entry(fmt)", &format_entry,
                     "The registered ExportFormat named `fmt`, or None.");
    m.attr("EXPORT_FORMATS") = py::dict();
    register_builtin_formats(m);
}
