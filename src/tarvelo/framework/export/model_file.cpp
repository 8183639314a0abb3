// The engine's own model file (".pkl"). It holds plain data only: the operations that changed the
// reference (operator name, layer path, parameters) with what each chose (a prune's channels), the
// resulting flat layer list, the class at each module path and the weights as raw arrays. Loading it replays the operations, with
// their choices, on a freshly parsed reference and then loads the weights, so no object of the file is ever unpickled: the reader refuses every global a pickle stream
// could name.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarvelo/framework/export/export.hpp"
#include "toolkit/files.hpp"
#include "toolkit/words.hpp"

namespace exports {
namespace {

// First line of every model file; the second is the SHA-256 of the pickled payload that follows.
const std::string MAGIC = "TARVELO-MODEL 1\n";
const char* ARRAY_TAG = "__ndarray__";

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
    tk::raise(tk::TypeError(), tk::format("{} is {}, which a model file cannot hold (plain numbers, texts, "
                                          "lists, tuples, dicts and numpy arrays only)",
                                          where, tk::with_article(tk::str(py::type::of(value).attr("__qualname__")))));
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
    // The byte count the shape needs, checked without overflow: a crafted shape must not wrap
    // around to the size of the data beside it.
    size_t bytes = dtype.attr("itemsize").cast<size_t>();
    bool empty = false, overflow = false;
    for (py::handle n : shape) {
        int too_big = 0;
        long long extent = is_exact(n, &PyLong_Type) ? PyLong_AsLongLongAndOverflow(n.ptr(), &too_big) : -1;
        if (too_big != 0 || extent < 0 || static_cast<unsigned long long>(extent) > PY_SSIZE_T_MAX)
            file_error(tk::format("{} has a bad shape {!r}", where, shape));
        empty = empty || extent == 0;
        overflow = overflow || __builtin_mul_overflow(bytes, static_cast<size_t>(extent), &bytes);
    }
    if (empty) bytes = 0;
    if ((overflow && !empty) || bytes != py::len(data))
        file_error(where + " does not hold as many bytes as its shape needs");
    try {
        return numpy.attr("frombuffer")(data, py::arg("dtype") = dtype).attr("reshape")(shape).attr("copy")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        file_error(tk::format("{} has a shape numpy refuses {!r}: {}", where, shape, error.value()));
    }
}

py::object from_plain(py::handle value, const std::string& where) {
    if (is_exact(value, &PyList_Type) || is_exact(value, &PyTuple_Type)) {
        py::list items;
        for (py::handle item : value) items.append(from_plain(item, where));
        return is_exact(value, &PyTuple_Type) ? py::object(py::tuple(items)) : py::object(items);
    }
    if (is_exact(value, &PyDict_Type)) {
        py::dict dict = py::reinterpret_borrow<py::dict>(value);
        if (py::len(dict) == 1 && tk::contains(dict, ARRAY_TAG)) return plain_to_array(dict[ARRAY_TAG], where);
        py::dict out;
        for (auto item : dict) out[item.first] = from_plain(item.second, where);
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// ---------------------------------------------------------------- model parts

std::string text_or_empty(py::handle value) { return value.is_none() ? std::string() : tk::str(value); }

}  // namespace

std::string path_of(py::handle node) {
    py::object meta = node.attr("meta");
    std::string parent = text_or_empty(meta.attr("get")("native_parent"));
    std::string id = text_or_empty(meta.attr("get")("native_id"));
    if (parent.empty()) return id;
    if (id.empty()) return parent;
    return parent + "." + id;
}


namespace {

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

// The model's changes as plain (operator, path, params) records, and beside them, one per change,
// what its operator chose beyond its params (None where it chose nothing). A change is recorded as
// (operator, path, params) or, with a choice, (operator, path, params, choice).
std::pair<py::list, py::list> changelog_to_plain(py::handle model) {
    py::list out, choices;
    py::object changelog = py::getattr(model, "_changelog", py::list());
    size_t n = 0;
    for (py::handle record : changelog) {
        std::string where = "change " + std::to_string(++n);
        if (!py::isinstance<py::tuple>(record) || (py::len(record) != 3 && py::len(record) != 4))
            tk::raise(tk::TypeError(),
                      tk::format("{} of model '{}' is not an (operator, path, params[, choice]) record: {!r}", where,
                                 model.attr("name"), record));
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
        py::object choice = py::len(record) == 4 ? py::object(record[py::int_(3)]) : py::object(py::none());
        if (!choice.is_none() && !is_exact(choice, &PyDict_Type))
            tk::raise(tk::TypeError(), tk::format("the choice of operation '{}' on '{}' is not a dict of params: {!r}",
                                                  name, path, choice));
        choices.append(choice.is_none() ? choice
                                        : to_plain(choice, tk::format("choice of operation '{}' on '{}'", name, path)));
    }
    return {out, choices};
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

}  // namespace

std::pair<py::bytes, py::bytes> encode_parts(py::handle model) {
    py::dict payload;
    payload["kind"] = "model";
    payload["name"] = py::str(model.attr("name"));
    auto [changelog, choices] = changelog_to_plain(model);
    payload["changelog"] = changelog;
    // What the operations chose (a prune's channels), so that a reload rebuilds this model whatever
    // the weights it is replayed on. An entry of its own: readers without it replay as before.
    for (py::handle choice : choices)
        if (!choice.is_none()) {
            payload["choices"] = choices;
            break;
        }
    payload["layers"] = layer_list(model);
    // The class at each module path, parameter-free modules included: what tells a file written for
    // another architecture (a Tanh where the model has a ReLU) from this model's. Optional: files
    // without it load as before.
    py::object classes_of = py::getattr(model, "native_classes", py::none());
    if (!classes_of.is_none()) {
        py::object classes = classes_of();
        if (is_exact(classes, &PyDict_Type)) payload["modules"] = to_plain(classes, "the model's module classes");
    }
    // Each weight's bytes are read from the model's own memory: no copy of the state beside them.
    py::dict weights;
    py::object views = model.attr("native_info_views")();
    for (py::handle name : views) weights[py::str(name)] = array_to_plain(views[name])[ARRAY_TAG];
    payload["weights"] = weights;
    // Optional entries; files without them still load. The inputs the prunes were traced with let
    // a reload trace the same way; the mode is the one the model is handed back in.
    py::object inputs = py::getattr(model, "input_layout", py::none());
    if (!inputs.is_none()) payload["inputs"] = to_plain(inputs, "the model's recorded inputs");
    py::object mode = native_mode(model);
    if (!mode.is_none()) payload["training"] = mode;
    // Modules in another mode than their parent (batch norms kept in evaluation in a model that
    // trains), where the adaptor tells them: the root's flag alone would put every module in its mode.
    py::object modes_of = py::getattr(model, "native_modes", py::none());
    if (!modes_of.is_none()) {
        py::object modes = modes_of();
        if (PyDict_Check(modes.ptr()) && py::len(modes) > 1) payload["modes"] = to_plain(modes, "the model's modes");
    }
    py::bytes body = tk::call("pickle", "dumps", payload, py::arg("protocol") = 4);
    // The weights' bytes are in the body now.
    weights.clear();
    payload.clear();
    py::object digest = tk::call("hashlib", "sha256", body).attr("hexdigest")();
    return {py::bytes(MAGIC + tk::str(digest) + "\n"), body};
}



namespace {

// ---------------------------------------------------------------- bounds

// What a model file of a reference model can hold, so that a crafted file (its checksum is no
// secret) cannot make the reader take more than that. A model's operations grow no layer beyond a
// few times its size (a decomposition at full ranks); the records beside the weights (changes,
// layers, choices) take little.
struct Bounds {
    unsigned long long max_bytes;    // the file itself
    unsigned long long max_objects;  // what the plain data expands to, shared references included
    unsigned long long max_elements; // the weights of the rebuilt model, and of any layer built for it
};

// Nesting of the plain data: a model file's deepest entry (a recorded input's shape) lies a handful
// of levels down.
const size_t MAX_DEPTH = 32;
const unsigned long long GROWTH = 4;                 // the weights of a model file, against the reference's
const unsigned long long RECORD_BYTES = 64ULL << 20;  // beside the weights
const unsigned long long RECORD_OBJECTS = 1000000;    // likewise, in objects

Bounds bounds_of(py::handle model) {
    unsigned long long elements = 0;
    py::object views = model.attr("native_info_views")();
    for (py::handle name : views) elements += py::cast<unsigned long long>(py::int_(views[name].attr("size")));
    Bounds b;
    b.max_elements = GROWTH * elements;
    b.max_bytes = RECORD_BYTES + 16 * b.max_elements;  // 16: the widest element (complex128)
    // A prune's choice lists one index per kept channel, and every channel has weights.
    b.max_objects = RECORD_OBJECTS + b.max_elements / 8;
    return b;
}

// The number of objects the pickle stream from `start` builds, counted from its opcodes before any is built:
// memo references and singletons build nothing; every other push builds one. Stops at `limit`, and
// at an opcode it does not know (the unpickler refuses that one itself).
unsigned long long objects_built(const std::string& stream, size_t start, unsigned long long limit) {
    size_t at = start, n = stream.size();
    unsigned long long built = 0;
    auto skip = [&](unsigned long long count) { at = count > n - at ? n : at + count; };
    auto length = [&](size_t width) {
        unsigned long long value = 0;
        for (size_t i = 0; i < width && at + i < n; ++i)
            value |= static_cast<unsigned long long>(static_cast<unsigned char>(stream[at + i])) << (8 * i);
        skip(width);
        return value;
    };
    auto line = [&]() {
        size_t end = stream.find('\n', at);
        at = end == std::string::npos ? n : end + 1;
    };
    while (at < n && built <= limit) {
        unsigned char op = static_cast<unsigned char>(stream[at++]);
        switch (op) {
            // Build nothing: structure, memo, singletons.
            case '(': case '0': case '1': case '2': case 'N': case 'a': case 'e': case 's': case 'u':
            case 'b': case 0x88: case 0x89: case 0x90: case 0x94: case 0x97: case 0x98: case 'Q':
                break;
            case '.': return built;
            case 0x80: case 'h': case 'q': skip(1); break;
            case 'j': case 'r': skip(4); break;
            case 0x95: skip(8); break;
            case 'g': case 'p': line(); break;
            // Build one object each.
            case ')': case ']': case '}': case 0x8f: case 'l': case 't': case 'd': case 0x85: case 0x86:
            case 0x87: case 0x91: case 'R': case 'o': case 0x81: case 0x92: case 0x93:
                ++built;
                break;
            case 'K': ++built; skip(1); break;
            case 'M': case 0x83: ++built; skip(2); break;
            case 'J': case 0x84: ++built; skip(4); break;
            case 0x82: ++built; skip(1); break;
            case 'G': ++built; skip(8); break;
            case 'I': case 'L': case 'F': case 'S': case 'V': case 'P': ++built; line(); break;
            case 'c': case 'i': ++built; line(); line(); break;
            case 'U': case 'C': case 0x8c: case 0x8a: ++built; skip(length(1)); break;
            case 'T': case 'X': case 'B': case 0x8b: ++built; skip(length(4)); break;
            case 0x8d: case 0x8e: case 0x96: ++built; skip(length(8)); break;
            default: return built;
        }
    }
    return built;
}

// Refuses plain data nested deeper than MAX_DEPTH, holding itself, or expanding to more than
// `limit` objects when every shared reference is counted as what it stands for (the readers
// below copy it out that way). Iterative, so no nesting reaches the C stack.
void check_expansion(py::handle root, unsigned long long limit, const std::string& where) {
    auto is_container = [](PyObject* node) {
        return PyList_CheckExact(node) || PyTuple_CheckExact(node) || PyDict_CheckExact(node) ||
               PyAnySet_CheckExact(node);
    };
    auto children_of = [](PyObject* node) {
        std::vector<PyObject*> out;
        if (PyDict_CheckExact(node)) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(node, &pos, &key, &value)) {
                out.push_back(key);
                out.push_back(value);
            }
        } else {
            for (py::handle item : py::handle(node)) out.push_back(item.ptr());
        }
        return out;
    };
    struct Extent {
        unsigned long long size;  // objects, itself included, shared ones counted at each use
        size_t height;            // levels of containers, itself included
    };
    struct Frame {
        PyObject* node;
        std::vector<PyObject*> children;
        size_t next;
        Extent extent;
    };
    auto too_deep = [&]() {
        file_error(tk::format("{} cannot be read: its records are nested more than {} levels deep", where, MAX_DEPTH));
    };
    auto add = [&](Frame& frame, Extent child) {
        frame.extent.size += child.size;
        frame.extent.height = std::max(frame.extent.height, child.height + 1);
        if (frame.extent.size > limit)
            file_error(tk::format("{} cannot be read: its records expand to more than the {} objects a model file "
                                  "of this model holds",
                                  where, limit));
    };
    // The caller holds the payload throughout, so the borrowed pointers stay valid.
    std::unordered_map<PyObject*, Extent> done;
    std::unordered_set<PyObject*> open;
    std::vector<Frame> stack;
    auto enter = [&](PyObject* node) {
        if (stack.size() >= MAX_DEPTH) too_deep();
        open.insert(node);
        stack.push_back(Frame{node, children_of(node), 0, Extent{1, 1}});
    };
    if (!is_container(root.ptr())) return;
    enter(root.ptr());
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.children.size()) {
            PyObject* child = top.children[top.next++];
            if (!is_container(child)) {
                add(top, Extent{1, 0});
                continue;
            }
            if (open.count(child)) file_error(where + " cannot be read: its records hold themselves");
            auto known = done.find(child);
            if (known == done.end()) {
                enter(child);  // `top` is not used again before this frame is back on top
                continue;
            }
            if (stack.size() + known->second.height > MAX_DEPTH) too_deep();
            add(top, known->second);
            continue;
        }
        Frame finished = std::move(top);
        stack.pop_back();
        open.erase(finished.node);
        done[finished.node] = finished.extent;
        if (!stack.empty()) add(stack.back(), finished.extent);
    }
}

// ---------------------------------------------------------------- reading

// A run's manifest beside the file records what the run wrote under the file's name: a file of
// another content there (a user's copy of another model over it) is refused, naming both, rather
// than loaded as the model the name says. A manifest there that cannot be read as one (damaged, or
// edited into something else) cannot clear the file either, and is refused the same way: it would
// otherwise switch the check off. No manifest, or one that does not list the file: nothing to check.
void check_manifest(py::handle path, const std::string& raw) {
    py::object full = os_path("abspath")(path);
    py::object manifest = os_path("join")(os_path("dirname")(full), MANIFEST_NAME);
    // A link there is no record of the engine's (its exports never write one).
    if (!is_real_file(manifest)) return;
    py::object document = read_record_document(manifest);
    py::object files = py::isinstance<py::dict>(document) ? document.attr("get")("files") : py::none();
    if (!py::isinstance<py::list>(files))
        file_error(tk::format("model file '{}' cannot be checked: '{}' beside it is not a manifest this engine can "
                              "read ({}), so nothing says the file is the one its run wrote. Load it from the run's "
                              "directory with its manifest intact, or a copy of it outside that directory",
                              path, manifest,
                              document.is_none() ? "it does not parse as JSON" : "it holds no list of the run's files"));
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

py::dict decode(py::handle path, const Bounds& bounds) {
    std::string where = tk::format("model file '{}'", path);
    std::string raw;
    switch (tk::read_regular_file(path, raw, bounds.max_bytes)) {
        case tk::FileRead::whole: break;
        case tk::FileRead::not_regular: file_error(where + " is not a regular file");
        case tk::FileRead::too_large:
            file_error(tk::format("{} is larger than a model file of this model can be ({} bytes at most)", where,
                                  bounds.max_bytes));
    }
    if (raw.compare(0, MAGIC.size(), MAGIC) != 0)
        file_error(where + " is not a model file written by this engine (unknown header)");
    size_t line_end = raw.find('\n', MAGIC.size());
    if (line_end == std::string::npos) file_error(where + " is truncated");
    std::string digest = raw.substr(MAGIC.size(), line_end - MAGIC.size());
    py::bytes body(raw.substr(line_end + 1));
    std::string actual = tk::str(tk::call("hashlib", "sha256", body).attr("hexdigest")());
    if (digest != actual) file_error(where + " has been altered or damaged: its checksum does not match");
    check_manifest(path, raw);

    if (objects_built(raw, line_end + 1, bounds.max_objects) > bounds.max_objects)
        file_error(tk::format("{} cannot be read: it builds more than the {} objects a model file of this model "
                              "holds",
                              where, bounds.max_objects));
    py::object stream = tk::call("io", "BytesIO", body);
    py::object payload;
    try {
        payload = tk::lookup(MODULE, "_PlainUnpickler")(stream, path).attr("load")();
    } catch (py::error_already_set& error) {
        if (error.matches(tk::lookup(MODULE, "ModelFileError")) || !error.matches(PyExc_Exception)) throw;
        // A stream whose checksum was recomputed after editing: report it as the bad file it is.
        file_error(tk::format("{} cannot be read: {}", where, error.value()));
    }
    check_expansion(payload, bounds.max_objects, where);
    if (!is_exact(payload, &PyDict_Type) || !tk::contains(payload, "kind") ||
        !py::object(payload["kind"]).equal(py::str("model")))
        file_error(where + " does not hold a model");
    for (const char* key : {"name", "changelog", "layers", "weights"})
        if (!tk::contains(payload, key))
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

// What each change of the file chose beyond its params, one entry per change (None: nothing, or a
// file written before choices were recorded, whose operators choose again). Each entry is a dict of
// the operator's params; their values are the operator's to check.
py::list read_choices(py::dict payload, const std::string& where) {
    py::list changelog = payload["changelog"];
    py::object stored = payload.attr("get")("choices");
    if (stored.is_none()) {
        py::list none;
        for (size_t i = 0; i < py::len(changelog); ++i) none.append(py::none());
        return none;
    }
    auto malformed = [&where]() { file_error(where + " has a malformed record of what its operations chose"); };
    if (!is_exact(stored, &PyList_Type) || py::len(stored) != py::len(changelog)) malformed();
    for (py::handle choice : stored) {
        if (choice.is_none()) continue;
        if (!is_exact(choice, &PyDict_Type)) malformed();
        for (auto item : py::reinterpret_borrow<py::dict>(choice))
            if (!is_exact(item.first, &PyUnicode_Type)) malformed();
    }
    return py::reinterpret_borrow<py::list>(stored);
}

// A decomposition, which says from its ranks what it builds, may build no layer larger
// than a model file of this model holds: a crafted rank would otherwise have the replay allocate
// whatever it names before any weight is compared.
void check_layer_size(py::handle kestrix, py::handle operation, py::handle node, const Bounds& bounds,
                      const std::string& where, size_t n, py::handle name, py::handle path) {
    // Only an operator sized by ranks (`_estimate_size(layer, rank1, rank2)`) is built for the question.
    if (is_group(node) || !py::hasattr(kestrix.attr("OPERATORS")[name], "_estimate_size")) return;
    py::object size;
    try {
        size = kestrix.attr("_make_operator")(operation).attr("estimate_size")(node);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return;  // params it cannot size: the operator refuses them itself
    }
    if (tk::greater(size, py::int_(bounds.max_elements)))
        file_error(tk::format("{}: change {} ('{}' on '{}') builds a layer of {} weights, more than the {} a model "
                              "file of this model holds",
                              where, n, name, path, size, bounds.max_elements));
}

// Replays the file's operations on `model`. With `fast`, operators run as in a dry run (layers of
// the right shapes, no factorization): the file's weights replace every value anyway. An operation
// that chose something in its run (a prune's channels) is given that choice, so that it builds what
// the run built whatever the weights it finds. The model records each operation with the params it
// was stored with, and its choice.
void replay(py::object model, py::handle changelog, py::list choices, py::object kestrix, const std::string& where,
            const Bounds& bounds, bool fast) {
    py::object operators = kestrix.attr("OPERATORS");
    size_t n = 0;
    for (py::handle record : changelog) {
        py::object choice = choices[n];
        ++n;
        if (!is_exact(record, &PyTuple_Type) || py::len(record) != 3) file_error(where + " has a malformed change");
        py::object name = record[py::int_(0)], path = record[py::int_(1)];
        if (!is_exact(name, &PyUnicode_Type) || !is_exact(path, &PyUnicode_Type) ||
            !is_exact(record[py::int_(2)], &PyDict_Type))
            file_error(where + " has a malformed change");
        if (!tk::contains(operators, name))
            file_error(tk::format("{} needs the operator '{}', which is not registered (import the module that "
                                  "provides it before loading)",
                                  where, name));
        py::object node = find_node(model.attr("layer_group"), path.cast<std::string>());
        if (node.is_none())
            file_error(tk::format("{}: change {} ('{}') targets the layer '{}', which the reference model does not "
                                  "have; was the file written for another model?",
                                  where, n, name, path));
        py::object new_layers;
        try {
            py::object params = from_plain(record[py::int_(2)], where);
            py::object recorded = kestrix.attr("make_operator")(name, node, params);
            py::dict run_params = from_plain(record[py::int_(2)], where);
            if (!choice.is_none()) run_params.attr("update")(from_plain(choice, where));
            if (fast) run_params["dryrun"] = py::bool_(true);
            py::object operation = kestrix.attr("make_operator")(name, node, run_params);
            check_layer_size(kestrix, operation, node, bounds, where, n, name, path);
            new_layers = kestrix.attr("execute")(operation, py::arg("model") = model);
            if (!new_layers.is_none()) {
                recorded.attr("choice") = py::getattr(operation, "choice", py::none());
                model.attr("replace_layer")(node, new_layers, recorded);
            }
        } catch (py::error_already_set& error) {
            // Whatever the operator makes of the change's params and choice (refused, or failing on a
            // layer of another kind), the change is the file's, as its other records.
            if (!error.matches(PyExc_Exception) || error.matches(tk::lookup(MODULE, "ModelFileError"))) throw;
            tk::raise_from(tk::lookup(MODULE, "ModelFileError"),
                           tk::format("{}: change {} ('{}' on '{}') cannot be replayed: {}", where, n, name, path,
                                      error.value()),
                           error);
        }
        if (new_layers.is_none())
            file_error(tk::format("{}: change {}: operator '{}' refused the layer '{}' while rebuilding the model",
                                  where, n, name, path));
    }
}

// A batch norm folded into a layer built without a bias gives that layer a bias, which no operation
// of the file rebuilds: the layer gets a bias of the stored shape back, the file's values follow.
void restore_folded_biases(py::object model, py::dict weights) {
    for (py::handle layer : model.attr("flat_view")()) {
        std::string path = path_of(layer);
        py::str key(path.empty() ? std::string("bias") : path + ".bias");
        if (!tk::contains(weights, key)) continue;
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
        if (!error.matches(PyExc_Exception) || error.matches(tk::lookup(MODULE, "ModelFileError"))) throw;
        tk::raise_from(tk::lookup(MODULE, "ModelFileError"), tk::format("{} cannot be loaded: {}", where, error.value()),
                       error);
    }
}

// The record of the class at each module path, when the file has one: a dict of text to text.
void check_module_classes(py::dict payload, const std::string& where) {
    py::object modules = payload.attr("get")("modules");
    if (modules.is_none()) return;
    bool plain = is_exact(modules, &PyDict_Type);
    if (plain)
        for (auto item : py::reinterpret_borrow<py::dict>(modules))
            plain = plain && is_exact(item.first, &PyUnicode_Type) && is_exact(item.second, &PyUnicode_Type);
    if (!plain) file_error(where + " has a malformed record of its module classes");
}

// A path as an error names it: a crafted one may be megabytes long.
std::string shown_path(py::handle path) {
    std::string text = tk::str(path);
    const size_t most = 80;
    return text.size() <= most ? text : text.substr(0, most) + "... (" + std::to_string(text.size()) + " characters)";
}

std::string module_named(py::handle path) {
    return py::len(path) == 0 ? std::string("the model itself") : "module '" + shown_path(path) + "'";
}

// The classes the file records at each module path against the rebuilt model's: a file written for
// another architecture holds weights of the same names and shapes where a parameter-free module
// differs, and would load as a model computing something else. A file without the record (written
// before it) or an adaptor that does not tell its classes: nothing to compare.
void check_architecture(py::object rebuilt, py::dict payload, py::object model, const std::string& where) {
    py::object stored = payload.attr("get")("modules");
    py::object classes_of = py::getattr(rebuilt, "native_classes", py::none());
    if (stored.is_none() || classes_of.is_none()) return;
    py::object actual = classes_of();
    if (!is_exact(actual, &PyDict_Type)) return;
    py::dict have = py::reinterpret_borrow<py::dict>(actual), want = py::reinterpret_borrow<py::dict>(stored);
    std::vector<std::string> differences;
    size_t count = 0;
    auto note = [&](std::string text) {
        if (++count <= 3) differences.push_back(std::move(text));
    };
    for (auto item : want) {
        if (!tk::contains(have, item.first))
            note(tk::format("the file's {} ({}) is not in the model", module_named(item.first), shown_path(item.second)));
        else if (!tk::equal(have[item.first], item.second))
            note(tk::format("{} is {} in the model but {} in the file", module_named(item.first),
                            tk::with_article(tk::str(have[item.first])), tk::with_article(shown_path(item.second))));
    }
    for (auto item : have)
        if (!tk::contains(want, item.first))
            note(tk::format("the model's {} ({}) is not in the file", module_named(item.first), item.second));
    if (count == 0) return;
    std::string more = count > differences.size() ? tk::format(", and {} more", count - differences.size()) : "";
    file_error(tk::format("{} was written for another architecture than model '{}': {}{}", where, model.attr("name"),
                          py::str("; ").attr("join")(py::cast(differences)), more));
}

// Each stored weight in the element type the rebuilt model holds it in: loading would convert it
// silently (a float64 file into a float32 model computes other outputs than the model written). The
// byte order is left to `load_native_info`, which names it.
void check_element_types(py::object rebuilt, py::dict weights, py::object model, const std::string& where) {
    py::object views = rebuilt.attr("native_info_views")();
    for (auto item : weights) {
        if (!tk::contains(views, item.first)) continue;  // load_native_info names it
        py::object held = views[item.first].attr("dtype"), stored = item.second.attr("dtype");
        if (tk::equal(held, stored.attr("newbyteorder")("="))) continue;
        file_error(tk::format("{} does not fit model '{}': its weight '{}' is {} where the model holds {} (a file "
                              "written for a model of another precision: convert the model before loading)",
                              where, model.attr("name"), shown_path(item.first), stored.attr("name"),
                              held.attr("name")));
    }
}

// A clone of `model` rebuilt from the file and holding its weights; raises when the rebuilt
// layers or weights do not fit the file.
py::object rebuild(py::object model, py::dict payload, py::dict weights, py::object kestrix, const std::string& where,
                   const Bounds& bounds, bool fast) {
    // Rebuild on a copy: a file that fails half-way leaves the caller's model as it was.
    py::object rebuilt = model.attr("clone")();
    py::object inputs = payload.attr("get")("inputs");
    if (!inputs.is_none()) rebuilt.attr("input_layout") = from_plain(inputs, where);
    replay(rebuilt, payload["changelog"], read_choices(payload, where), kestrix, where, bounds, fast);
    check_architecture(rebuilt, payload, model, where);
    // The same layers, in any order: a model's layers are ordered by the calls of a trace of its
    // forward, which may take another path in another mode or once a cache is filled.
    py::list layers = layer_list(rebuilt);
    if (!tk::equal(tk::builtin("sorted")(layers, py::arg("key") = tk::builtin("repr")),
                   tk::builtin("sorted")(from_plain(payload["layers"], where), py::arg("key") = tk::builtin("repr"))))
        file_error(tk::format("{}: the rebuilt model's layers {} differ from the stored ones {}", where, layers,
                              payload["layers"]));
    restore_folded_biases(rebuilt, weights);
    check_element_types(rebuilt, weights, model, where);
    rebuilt.attr("load_native_info")(weights);  // checks every key and shape before writing
    rebuilt.attr("name") = payload["name"];
    return rebuilt;
}

// The modes the file records: the model's flag (entry "training") and, where some module is in
// another mode than its parent, every such module's by path (entry "modes", the root's "" among
// them: a module not named takes its parent's mode, so without the root's every one would be
// guessed). Checked before any replay; the paths are checked on the rebuilt model (`put_in_modes`).
void check_modes(py::dict payload, const std::string& where) {
    if (tk::contains(payload, "training") && !PyBool_Check(py::object(payload["training"]).ptr()))
        file_error(where + " has a malformed mode: its 'training' entry is no flag");
    py::object modes = payload.attr("get")("modes");
    if (modes.is_none()) return;
    bool plain = is_exact(modes, &PyDict_Type);
    if (plain)
        for (auto item : py::reinterpret_borrow<py::dict>(modes))
            plain = plain && is_exact(item.first, &PyUnicode_Type) && PyBool_Check(item.second.ptr());
    if (!plain) file_error(where + " has malformed module modes");
    if (!tk::contains(modes, ""))
        file_error(where + " has malformed module modes: the model's own (path '') is missing");
}

// Puts `rebuilt`, which holds the file's weights, in the mode the model was written in (a run's
// files: the mode the run returns its model in); a file without one, in the fresh reference's mode.
// Every module goes through training mode first: a module empties there what its evaluation forward
// cached from the weights it held before the file's (the fresh model's, or a caller's forward on it).
void put_in_modes(py::object rebuilt, py::object model, py::dict payload, const std::string& where) {
    py::object modes = payload.attr("get")("modes");
    py::object set_modes = py::getattr(rebuilt, "set_native_modes", py::none());
    if (!modes.is_none() && !set_modes.is_none())
        // Each path must name a module of the rebuilt model, which bounds the entry by the model (an
        // adaptor that keeps the modes of modules tells their classes by path).
        for (auto item : py::reinterpret_borrow<py::dict>(modes)) {
            if (py::len(item.first) == 0) continue;
            if (rebuilt.attr("native_class_at")(item.first).is_none())
                file_error(tk::format("{} has a module mode for '{}', which model '{}' does not have", where,
                                      shown_path(item.first), model.attr("name")));
        }
    py::object mode = payload.attr("get")("training");
    if (mode.is_none()) mode = native_mode(model);
    if (!mode.is_none()) {
        set_native_mode(rebuilt, py::bool_(true));
        set_native_mode(rebuilt, mode);
    }
    if (!modes.is_none() && !set_modes.is_none()) set_modes(modes);
}

// The arguments are checked before the file is read: a wrong one would otherwise surface mid-replay as
// the file's fault ("does not fit model ...: 'NoneType' object has no attribute 'OPERATORS'").
void check_load_arguments(py::handle path, py::handle kestrix) {
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !py::hasattr(path, "__fspath__"))
        tk::raise(tk::TypeError(), tk::format("load_from_pkl() argument 'path' is {}: expected the path (a text or an "
                                              "os.PathLike) of a model file that save_as(\"pkl\", path=...) wrote",
                                              tk::given(path)));
    // What the replay calls on it: the registry of operators and the single-operation executor.
    bool engine = !PyType_Check(kestrix.ptr()) && py::hasattr(kestrix, "OPERATORS");
    for (const char* member : {"make_operator", "_make_operator", "execute"})
        engine = engine && py::hasattr(kestrix, member);
    if (!engine)
        tk::raise(tk::TypeError(), tk::format("load_from_pkl() argument 'kestrix' is {}: expected the operation engine "
                                              "that replays the file's operations, "
                                              "tarvelo.core.kestrix.Kestrix(framework) with the model's adaptor",
                                              tk::given(kestrix)));
}

py::object load_from_pkl(py::object model, py::object path, py::object kestrix) {
    check_load_arguments(path, kestrix);
    std::string where = tk::format("model file '{}'", path);
    // The file's operations start from the reference: replayed on a changed model they would
    // land on other layers.
    py::object own_changes = py::getattr(model, "_changelog", py::list());
    if (py::len(own_changes) != 0)
        tk::raise(tk::ValueError(), tk::format("{} must be loaded into a freshly parsed reference model, but model "
                                               "'{}' already holds {} operations",
                                               where, model.attr("name"), py::len(own_changes)));
    Bounds bounds = bounds_of(model);
    py::dict payload = decode(path, bounds);
    py::dict weights;
    py::object stored = payload["weights"];
    if (!is_exact(stored, &PyDict_Type)) file_error(where + " has malformed weights");
    for (auto item : py::reinterpret_borrow<py::dict>(stored)) {
        if (!is_exact(item.first, &PyUnicode_Type))
            file_error(tk::format("{} has a weight named {!r}; weights are named by text", where, item.first));
        weights[item.first] = plain_to_array(item.second, tk::format("weight '{}' of {}", item.first, where));
    }
    if (!is_exact(payload["changelog"], &PyList_Type)) file_error(where + " has a malformed change list");
    // The name becomes the model's, which reports and exports write as text.
    if (!is_exact(payload["name"], &PyUnicode_Type))
        file_error(tk::format("{} has a malformed name: of type {}, where a model's name is text", where,
                              py::type::of(payload["name"]).attr("__name__")));
    check_module_classes(payload, where);
    read_choices(payload, where);
    check_modes(payload, where);
    check_recorded_inputs(model, payload, where);

    py::object rebuilt = py::none();
    try {
        rebuilt = rebuild(model, payload, weights, kestrix, where, bounds, true);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        // An operator whose dry run builds other layers than its real run (a factorization
        // that falls back to another rank): replay it for real.
        tk::Module(MODULE).debug("Quick rebuild from %s failed (%s), replaying the operations in full", path,
                                 error.value());
    }
    try {
        if (rebuilt.is_none()) rebuilt = rebuild(model, payload, weights, kestrix, where, bounds, false);
        put_in_modes(rebuilt, model, payload, where);
    } catch (py::error_already_set& error) {
        // Weights the rebuilt model does not take (missing, extra, of another shape or element
        // type), a name or mode it refuses: the file does not fit this model.
        if (!error.matches(PyExc_Exception) || error.matches(tk::lookup(MODULE, "ModelFileError"))) throw;
        tk::raise_from(tk::lookup(MODULE, "ModelFileError"),
                       tk::format("{} does not fit model '{}': {}", where, model.attr("name"), error.value()), error);
    }
    return rebuilt;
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

}  // namespace

void define_model_file(py::module_& m) {
    tk::ClassBuilder(m, "ModelFileError", {tk::builtin("ValueError")})
        .doc("A model file that cannot be read: foreign, altered, or not made for this reference model.")
        .finish();
    define_plain_unpickler(m);
    tk::def_function(m, "load_from_pkl(model, path, kestrix)", &load_from_pkl,
                     "A new model: `model` (a freshly parsed reference) with the operations of the model file at "
                     "`path` replayed through `kestrix`, each with what it chose in its run (whatever `model`'s "
                     "weights), and the file's weights loaded, in the mode the model was "
                     "written in (a file without one: in `model`'s mode). `model` itself is left unchanged. "
                     "ModelFileError for a foreign, altered or unsafe file, for one whose records do not fit "
                     "`model` or its operators, and for one that a manifest beside it lists with another "
                     "checksum; TypeError, before the file is read, for a `path` that is no path or a `kestrix` "
                     "that is no operation engine (`tarvelo.core.kestrix.Kestrix(framework)`).");
}

}  // namespace exports
