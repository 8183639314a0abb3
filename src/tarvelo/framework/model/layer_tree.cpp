// The layer tree of a parsed model and the Model itself: a native model wrapped with a tree of layer
// groups over layer objects, clones and layer replacement. Framework-neutral: the adaptor's
// subclass supplies the native parts (parsing, native replacement, state, tracing).
#include <unordered_set>

#include "tarvelo/framework/model/model.hpp"
#include "toolkit/recursion.hpp"
#include "toolkit/words.hpp"

namespace model {
namespace {

const char* DEFAULT_NAME = "Reference Model";

// ---------------------------------------------------------------- native paths

// "layer1.0" + "conv1" -> "layer1.0.conv1"; the root's own children have the parent "".
std::string join_path(const std::string& parent, const std::string& id) {
    if (parent.empty()) return id;
    if (id.empty()) return parent;
    return parent + "." + id;
}

std::string text_or_empty(py::handle value) {
    return value.is_none() ? std::string() : py::str(value).cast<std::string>();
}

}  // namespace

std::string native_path(py::handle node) {
    py::dict meta = node.attr("meta");
    return join_path(text_or_empty(meta["native_parent"]), text_or_empty(meta["native_id"]));
}

namespace {

void set_native_keys(py::handle node, const std::string& parent, const std::string& id) {
    py::object meta = node.attr("meta");
    meta["native_parent"] = py::str(parent);
    meta["native_id"] = py::str(id);
}

}  // namespace

py::list flat_leaves(py::handle group) {
    tk::RecursionGuard guard(" while walking a layer group");
    py::list out;
    for (py::handle member : group.attr("members")) {
        py::object items = is_group(member) ? flat_leaves(member) : py::object(member.attr("flat_view")());
        for (py::handle item : items) out.append(item);
    }
    return out;
}

void define_layer_group(py::module_& m) {
    tk::ClassBuilder(m, "LayerGroup")
        .doc("A node of the model's layer tree: its members (layers and nested groups) in data-flow order, "
             "and a meta dictionary (a block made by an operator carries meta['primitive']).")
        // Lets modules below this one (the export writers) tell a group from a layer without
        // importing the class.
        .attr("is_layer_group", py::bool_(true))
        .def("__init__(self, members=None, meta=None)", [](py::object self, py::object members, py::object meta) {
            self.attr("members") = members.is_none() ? py::list() : tk::copy_list(members);
            self.attr("meta") = meta.is_none() ? py::dict() : py::dict(tk::builtin("dict")(meta));
        }, "A group of copies of `members` (a list) and of `meta` (a dict).")
        .def("__len__(self)", [](py::object self) { return py::len(self.attr("members")); })
        .def("__getitem__(self, index)", [](py::object self, py::object index) { return self.attr("members")[index]; })
        .def("__iter__(self)", [](py::object self) { return self.attr("members").attr("__iter__")(); })
        .def("flat_view(self)", [](py::object self) { return flat_leaves(self); },
             "The layers under this group, nested groups flattened, in order.")
        .def("__repr__(self)", [](py::object self) {
            py::object primitive = self.attr("meta").attr("get")("primitive");
            std::string label = primitive.is_none() ? "" : "(" + tk::str(primitive) + ")";
            return "LayerGroup" + label + tk::repr(self.attr("members"));
        })
        .finish();
}

// ---------------------------------------------------------------- Model
namespace {

void adopt(py::handle model, py::handle node) {
    tk::RecursionGuard guard(" while adopting a layer group");
    if (is_group(node)) {
        for (py::handle member : node.attr("members")) adopt(model, member);
    } else {
        node.attr("model") = model;
    }
}

// Parent group and index of `target` in the tree (by identity); false when it is not there.
bool locate(py::handle group, py::handle target, py::object& parent, size_t& index) {
    tk::RecursionGuard guard(" while locating a layer in a layer group");
    py::list members = group.attr("members");
    for (size_t i = 0; i < py::len(members); ++i) {
        py::handle member = members[i];
        if (member.ptr() == target.ptr()) {
            parent = py::reinterpret_borrow<py::object>(group);
            index = i;
            return true;
        }
        if (is_group(member) && locate(member, target, parent, index)) return true;
    }
    return false;
}

py::object copied_meta(py::handle node) { return tk::stdlib("copy", "deepcopy")(node.attr("meta")); }

// Puts `native` where the node at `path` sits in the native model.
void replace_native(py::object self, py::handle node, py::object native) {
    py::dict meta = node.attr("meta");
    py::object parent = meta.attr("get")("native_parent");
    py::object id = meta.attr("get")("native_id");
    if (text_or_empty(id).empty() && text_or_empty(parent).empty()) {
        self.attr("_native_replace_root")(native);  // the model is that one layer
        return;
    }
    self.attr("_native_replace")(py::str(text_or_empty(parent)), py::str(text_or_empty(id)), native);
}

// The new layer takes the old one's place: its meta starts from the old meta (what the primitive put
// on the new layer wins) and points at the old native position.
void take_place_of(py::object self, py::handle old, py::handle fresh) {
    py::dict meta = copied_meta(old);
    meta.attr("update")(fresh.attr("meta"));
    py::dict old_meta = old.attr("meta");
    meta["native_parent"] = old_meta.attr("get")("native_parent");
    meta["native_id"] = old_meta.attr("get")("native_id");
    fresh.attr("meta") = meta;
    fresh.attr("model") = self;
}

py::list native_layers(const py::list& layers) {
    py::list natives;
    for (py::handle layer : layers) natives.append(layer.attr("native_layer"));
    return natives;
}

// Members of a block made from `layers` sit in the block's native container under "0", "1", ...
void place_in_block(py::object self, const py::list& layers, const std::string& block_path) {
    for (size_t i = 0; i < py::len(layers); ++i) {
        py::handle layer = layers[i];
        set_native_keys(layer, block_path, std::to_string(i));
        layer.attr("model") = self;
    }
}

// Whether `node` is `target` or holds it.
bool holds(py::handle node, py::handle target) {
    if (node.ptr() == target.ptr()) return true;
    if (!is_group(node)) return false;
    py::object parent;
    size_t index = 0;
    return locate(node, target, parent, index);
}

// A layer object sits at one place of one model: a new layer that is still part of another model,
// or of this one outside the replaced part, would leave two places sharing one native module (a
// write through one changes the other) and the tree out of step with the native model.
void check_new_layers(py::object self, py::handle layer, const py::list& new_layers) {
    if (py::len(new_layers) == 0)
        tk::raise(tk::ValueError(), tk::format("no new layers given to replace {}", layer));
    std::unordered_set<PyObject*> seen_layers, seen_natives;
    for (py::handle fresh : new_layers) {
        if (is_group(fresh) || !py::hasattr(fresh, "native_layer"))
            tk::raise(tk::TypeError(), tk::format("new layers must be layer objects, got {}", py::repr(fresh)));
        py::object native = fresh.attr("native_layer");
        if (!seen_layers.insert(fresh.ptr()).second || !seen_natives.insert(native.ptr()).second)
            tk::raise(tk::ValueError(), tk::format("{} is given twice in new_layers (or shares its native layer "
                                                   "with another new layer)",
                                                   fresh));
        py::object owner = py::getattr(fresh, "model", py::none());
        if (!owner.is_none() && owner.ptr() != self.ptr() && py::hasattr(owner, "layer_group") &&
            holds(owner.attr("layer_group"), fresh))
            tk::raise(tk::ValueError(), tk::format("{} belongs to model '{}'; a layer can be part of one model only "
                                                   "(build a new layer or copy it)",
                                                   fresh, owner.attr("name")));
    }
    for (py::handle other : flat_leaves(self.attr("layer_group"))) {
        if (holds(layer, other)) continue;  // the part being replaced may be reused
        if (seen_layers.count(other.ptr()) || seen_natives.count(other.attr("native_layer").ptr()))
            tk::raise(tk::ValueError(), tk::format("{} is already used at '{}' of model '{}'; a layer can take one "
                                                   "place only",
                                                   other, native_path(other), self.attr("name")));
    }
}

void replace_layer(py::object self, py::object layer, py::object new_layers_in, py::object operation) {
    if (!PyList_Check(new_layers_in.ptr()) && !PyTuple_Check(new_layers_in.ptr()))
        tk::raise(tk::TypeError(), tk::format("new_layers must be a list of layer objects, got {} {}",
                                              py::type::of(new_layers_in).attr("__name__"), py::repr(new_layers_in)));
    py::list new_layers = tk::copy_list(new_layers_in);
    py::object op_name = py::getattr(operation, "name", py::none());
    py::object parent;
    size_t index = 0;
    if (!locate(self.attr("layer_group"), layer, parent, index))
        tk::raise(tk::ValueError(), tk::format("{} is not a layer of model '{}'", layer, self.attr("name")));
    check_new_layers(self, layer, new_layers);
    const std::string path = native_path(layer);

    py::object params = py::getattr(operation, "params", py::none());
    py::object recorded_params = tk::stdlib("copy", "copy")(params);
    // What the operator chose beyond its params (a prune's channels) goes with the change, so that
    // a replay rebuilds this very model rather than choosing again on other weights.
    py::object choice = py::getattr(operation, "choice", py::none());
    py::object record = choice.is_none() ? py::object(py::make_tuple(op_name, path, recorded_params))
                                         : py::object(py::make_tuple(op_name, path, recorded_params,
                                                                     tk::stdlib("copy", "deepcopy")(choice)));
    bool unchanged = py::len(new_layers) == 1 && new_layers[0].ptr() == layer.ptr();

    if (unchanged) {
        // The operator changed the layer in place (scaling, channel pruning).
    } else if (is_group(layer)) {
        py::list members = layer.attr("members");
        if (py::len(members) == py::len(new_layers)) {
            // One new layer per member (tensor slicing): each takes its member's native place.
            for (size_t i = 0; i < py::len(members); ++i) {
                py::object old = members[i], fresh = new_layers[i];
                if (old.ptr() == fresh.ptr()) continue;
                replace_native(self, old, fresh.attr("native_layer"));
                take_place_of(self, old, fresh);
                members[i] = fresh;
            }
        } else if (!layer.attr("meta").attr("get")("primitive").is_none()) {
            replace_native(self, layer, self.attr("_native_container")(native_layers(new_layers)));
            place_in_block(self, new_layers, path);
            layer.attr("members") = new_layers;
        } else {
            tk::raise(tk::ValueError(),
                      tk::format("cannot replace the {} of {} by {}", tk::counted(py::int_(py::len(members)), "member"),
                                 layer, tk::counted(py::int_(py::len(new_layers)), "layer")));
        }
        // The block keeps its "primitive", so a re-ranked Tucker block is still found as one.
        layer.attr("meta")["last_operation"] = op_name;
    } else if (py::len(new_layers) == 1) {
        py::object fresh = new_layers[0];
        replace_native(self, layer, fresh.attr("native_layer"));
        take_place_of(self, layer, fresh);
        parent.attr("members")[py::int_(index)] = fresh;
    } else {
        replace_native(self, layer, self.attr("_native_container")(native_layers(new_layers)));
        py::object block = cls_of("LayerGroup")(new_layers, copied_meta(layer));
        block.attr("meta")["primitive"] = op_name;
        place_in_block(self, new_layers, path);
        parent.attr("members")[py::int_(index)] = block;
    }
    self.attr("_changelog").attr("append")(record);
}

py::object clone(py::object self) {
    py::object cls = py::type::of(self);
    py::object twin = cls.attr("__new__")(cls);
    py::dict memo;
    memo[tk::builtin("id")(self)] = twin;
    py::dict source = tk::instance_dict(self);
    py::dict target = tk::instance_dict(twin);
    // The native model first, so that every wrapper below maps onto the copy's modules.
    target["native_model"] = self.attr("copy_native")(memo);
    for (auto item : source) {
        std::string key = item.first.cast<std::string>();
        // A copy owns its tensors, whatever the source shares.
        if (key == "native_model" || key == "profiler" || key == "_surgeon_session" || key == "shares_tensors")
            continue;
        target[item.first] = tk::stdlib("copy", "deepcopy")(item.second, memo);
    }
    // An open surgeon session belongs to the source alone.
    target["_surgeon_session"] = py::none();
    py::object profiler = source.attr("get")("profiler");
    target["profiler"] = profiler.is_none()
                             ? profiler
                             : py::object(profiler.attr("clone")(py::arg("model") = target["native_model"]));
    return twin;
}

void hash_tree(py::handle node, py::object& md5) {
    tk::RecursionGuard guard(" while hashing a layer group");
    auto feed = [&md5](const std::string& text) { md5.attr("update")(py::bytes(text + "\n")); };
    if (is_group(node)) {
        py::object primitive = node.attr("meta").attr("get")("primitive");
        feed("group " + (primitive.is_none() ? std::string("-") : tk::str(primitive)));
        for (py::handle member : node.attr("members")) hash_tree(member, md5);
        feed("end");
        return;
    }
    py::object native = node.attr("native_layer");
    feed("layer " + tk::str(py::type::of(node).attr("__qualname__")) + " " +
         tk::str(py::type::of(native).attr("__qualname__")) + " " + tk::repr(native));
}

// The digest of the layer tree, the native model's text `native` (what the tree does not show:
// parameter-free modules, their settings, element types) and every weight.
py::str model_hash(py::object self, py::object native) {
    py::object md5 = tk::stdlib("hashlib", "md5")();
    hash_tree(self.attr("layer_group"), md5);
    md5.attr("update")(py::str(native).attr("encode")("utf-8"));
    py::object numpy = tk::import("numpy");
    // Read in place, one entry at a time: this runs for every search step. ascontiguousarray copies
    // only an entry whose view is not laid out in C order, and its shape (0-d as (1,)) is part of
    // the hash that stored caches are named by.
    py::object views = self.attr("native_info_views")();
    for (py::handle name : views) {
        py::object array = numpy.attr("ascontiguousarray")(views[name]);
        std::string head = tk::str(name) + " " + tk::str(array.attr("dtype").attr("str")) + " " +
                           tk::str(array.attr("shape")) + "\n";
        md5.attr("update")(py::bytes(head));
        md5.attr("update")(array);
    }
    return md5.attr("hexdigest")();
}

// What names the model in the cache: everything that changes its function, hooks and plain
// attributes included.
py::str checkpoint_hash(py::object self) { return model_hash(self, self.attr("native_fingerprint")()); }

// What a training's seed is drawn from: the model less what its forward may keep or watch on its
// modules (a hook counting calls, an attribute it records in), so that such a watcher leaves the
// trained weights as they were.
py::str architecture_hash(py::object self) { return model_hash(self, self.attr("native_architecture")()); }

py::object absorb_native(py::object self, py::object trained) {
    if (trained.ptr() == self.ptr() || trained.attr("native_model").ptr() == self.attr("native_model").ptr())
        return self;
    try {
        // The views, not a dump: the adaptor may copy them straight into this model's tensors.
        self.attr("load_native_info")(trained.attr("native_info_views")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        tk::raise_from(PyExc_RuntimeError,
                   tk::format("cannot absorb the weights of model '{}' into model '{}': {}", trained.attr("name"),
                              self.attr("name"), e.value()),
                   e);
    }
    return self;
}

py::object make_surgeon_session(py::object self) {
    py::object session_cls = self.attr("graph_surgeon_session_cls");
    if (tk::is_not_implemented(session_cls))
        tk::raise(tk::Module(MODULE).attr("NotSupportedError"),
                  tk::format("the framework adaptor of model '{}' offers no graph surgeon", self.attr("name")));
    return session_cls();
}

}  // namespace

void define_model(py::module_& m) {
    auto nothing = [](py::object) { return py::none(); };
    tk::ClassBuilder(m, "Model", tk::Meta::ABC)
        .doc("A native model wrapped with a tree of layer groups over layer objects. The framework adaptor "
             "subclasses it and supplies the native parts.")
        .attr("graph_surgeon_session_cls", tk::not_implemented())
        // The adaptor's plain-data record of the inputs the model's prunes were traced with (None
        // until a prune records it); its model file keeps it, so that a reload can replay them.
        .attr("input_layout", py::none())
        .def("__init__(self, native_model, name=None)", [](py::object self, py::object native_model, py::object name) {
            self.attr("native_model") = native_model;
            self.attr("name") = name.is_none() ? py::str(DEFAULT_NAME) : name;
            self.attr("profiler") = py::none();
            self.attr("_changelog") = py::list();
            // Why operations on this model were refused, one line each naming the layer: a search
            // that drops a candidate nothing could change says so.
            self.attr("refusals") = py::list();
            self.attr("_surgeon_session") = py::none();
            py::object root = self.attr("_parse_native")(native_model);
            if (!is_group(root))
                tk::raise(tk::TypeError(), tk::format("_parse_native must return a LayerGroup, got {}", root));
            self.attr("layer_group") = root;
            adopt(self, root);
        }, "Wrap `native_model`: its layer tree comes from the adaptor's `_parse_native`.")
        .def_abstract("_parse_native(self, native_model)", [](py::object, py::object) { return py::none(); })
        .def_abstract("_native_replace(self, native_parent, native_id, native)",
                      [](py::object, py::object, py::object, py::object) { return py::none(); })
        .def_abstract("_native_container(self, natives)", [](py::object, py::object) { return py::none(); })
        .def_abstract("dump_native_info(self)", [](py::object) { return py::none(); },
                      "The native model's weights and buffers, as a mapping of name to array.")
        .def("native_info_views(self)", [](py::object self) { return self.attr("dump_native_info")(); },
             "The entries of `dump_native_info` (names, order, dtypes, shapes) for reading only: an adaptor "
             "may give arrays over the model's own memory, made as each is read, which the caller must not "
             "change nor keep past a change of the model. The base gives `dump_native_info()`.")
        .def_abstract("load_native_info(self, info)", [](py::object, py::object) { return py::none(); },
                      "Load weights and buffers from `info`, as `dump_native_info` gives them; returns the model.")
        .def_abstract("parse_into_graph(self, inputs=None)", [](py::object, py::object) { return py::none(); },
                      "The model's computation graph (a `ModelGraph`), traced with `inputs` when given.")
        .def_abstract_property("backend", nothing,
                               "The framework and its version the native model runs on (\"pytorch 2.13.0\"), as the "
                               "run's opening lines say it.")
        .def("_native_replace_root(self, native)",
             [](py::object self, py::object native) { self.attr("native_model") = native; })
        .def("check_input_layout(self, layout)", [](py::object, py::object) {},
             "Raises ValueError when `layout`, an input record read from a model file, is not one this "
             "adaptor writes; the base accepts any.")
        .def("native_class_at(self, path)", [](py::object, py::object) { return py::none(); },
             "The class of the native model's module at the dotted `path` (a layer or not), or None when it "
             "has none there; the base does not look into the native model and always answers None.")
        .def("native_fingerprint(self)", [](py::object) { return py::str(""); },
             "What the layer tree does not show of the native model (parameter-free modules, settings); "
             "empty unless the adaptor tells.")
        .def("native_architecture(self)", [](py::object self) { return self.attr("native_fingerprint")(); },
             "The native model's layers and their settings alone, without the state its forward may keep "
             "on its modules: what tells whether a run changed any layer. The base gives "
             "`native_fingerprint()`.")
        .def("shared_weights(self)", [](py::object) { return py::list(); },
             "The tensors that several layers of the model hold (tied weights), one (layers, size) pair "
             "each: the layer objects holding it, in flat-view order, and its element count. Empty unless "
             "the adaptor's models can share a tensor between layers and it tells.")
        .def("dataflow_ends(self, layers, inputs)", [](py::object, py::object, py::object) { return py::none(); },
             "For a model whose graph cannot be parsed: which of `layers` (the model's convolutions and Linear "
             "layers, in flat order) are at its ends, read off one forward on `inputs` (one sample, as "
             "`parse_into_graph` takes them): the layers its inputs reach before any other, and of each value it "
             "returns the last layers it comes from (of the layers writing a stream it returns, the last alone). "
             "The answer is a list of the very layer objects handed, never copies nor other objects (the getters "
             "keep those and leave them out of the search); None where the adaptor cannot tell, which the base "
             "never can.")
        .def("flat_view(self)", [](py::object self) { return flat_leaves(self.attr("layer_group")); },
             "The model's layers, in the order of its layer tree.")
        .def("flat_native_dict_view(self)", [](py::object self) {
            py::dict out;
            for (py::handle layer : flat_leaves(self.attr("layer_group")))
                out[py::str(native_path(layer))] = layer.attr("native_layer");
            return out;
        }, "The native layers by their dotted path in the native model.")
        .def("clone(self)", &clone, "A deep copy of the model, profiler included.")
        // A model whose tensors are another's (`sharing_clone`): whatever would write them in place
        // (a training, a loaded state, a fusion) works on `owned()`, a copy of its own.
        .attr("shares_tensors", py::bool_(false))
        .def("sharing_clone(self)", [](py::object self) { return self.attr("clone")(); },
             "A copy of the model whose own layers and modules hold this model's tensors, not copies of "
             "them: a base that candidates are cloned from costs no second set of weights. It says so "
             "in `shares_tensors`, and whatever writes its tensors in place takes `owned()` first. The "
             "base gives a deep copy (`clone`).")
        .def("set_aside(self)",
             [](py::object self) {
                 // A model sharing its tensors keeps what it was in a copy sharing them too, at no cost.
                 py::object copy = tk::truth(self.attr("shares_tensors")) ? self.attr("sharing_clone")()
                                                                          : self.attr("clone")();
                 return py::cpp_function([copy]() { return copy; });
             },
             "This model as it is now, kept for later while the model itself goes on changing (a training "
             "in place): a callable that gives the copy back, once. The base keeps a clone in memory (a "
             "`sharing_clone` when this model shares its tensors); an adaptor may keep the weights out of "
             "memory meanwhile. Dropping the callable drops the copy.")
        .def("weights_digest(self)", [](py::object) { return py::none(); },
             "A checksum of the model's weights: compared before and after an export that failed its check, "
             "it tells a forward that writes its weights as it runs. None when the adaptor has none.")
        .def("release_tensors(self)", [](py::object) { return py::none(); },
             "Lets go of the tensors the native model holds: the model is left a record of what it was (its "
             "name, its layer tree), which no one may run or read weights from. A search step that remakes "
             "its candidate calls it on the dry run it no longer needs. The base keeps them.")
        .def("owned(self)",
             [](py::object self) {
                 return tk::truth(self.attr("shares_tensors")) ? self.attr("clone")() : self;
             },
             "This model when it owns its tensors, else one that does (`sharing_clone`), which takes the "
             "place of this one: the base gives a deep copy, an adaptor may give this model its own "
             "copies of the tensors instead.")
        .def("handover_notes(self)", [](py::object) { return py::list(); },
             "What the caller should know of the native model before using it, one line each: what it holds "
             "that the run's replacements could not carry over (an optimizer over the parameters of layers the "
             "run replaced). The run warns each line when it returns the model. The base has none.")
        .def("copy_native(self, memo)", [](py::object self, py::object memo) {
            return tk::stdlib("copy", "deepcopy")(self.attr("native_model"), memo);
        }, "A deep copy of the native model through `memo` (the copy.deepcopy memo of `clone`). An adaptor "
           "whose models may hold what the framework does not copy as it is overrides it.")
        .def("replacement_refusal(self, layer, new_layers)", [](py::object, py::object, py::object) { return py::none(); },
             "Why `new_layers` may not take the place of `layer` (a layer the caller froze, a forward that no "
             "longer runs with them), in a few words; None when they may. The base refuses nothing.")
        .def("hooks_refusal(self, layer, forward_pass)", [](py::object, py::object, py::object) { return py::none(); },
             "Why no layer the engine makes could take the place of `layer` in the model's forward (a hook of the "
             "caller's on it that reads what only the layer holds), in a few words; None when one may. "
             "`forward_pass` gives the inputs of a trial (`create_random_model_inputs`). A recipe that names the "
             "layer for a replacement is refused before any work. The base refuses nothing.")
        .def("carried_layers(self, layer)", [](py::object, py::object) { return py::dict(); },
             "The layers the model holds inside `layer` and carries whole with it (a library's composite module, "
             "whose forward reads its submodules' weights instead of calling them), as kind name -> count, in the "
             "names `model_kinds` gives the model's own layers; empty when it holds none. The base knows of none.")
        .def("fusion_refusal(self, layer, norm)", [](py::object, py::object, py::object) { return py::none(); },
             "Why the batch norm `norm` may not be folded into `layer`, which alone feeds it (a layer the caller "
             "froze, a hook of the caller's that would see other values), in a few words; None when it may. "
             "The base refuses nothing.")
        .def("replace_layer(self, layer, new_layers, operation)", &replace_layer,
             "Put `new_layers` in place of `layer`, in the tree and in the native model; `operation` is "
             "recorded in the changelog as (name, layer path, params), followed by its `choice` when it "
             "has one.")
        .def("absorb_native(self, trained)", &absorb_native,
             "Take the weights of the model `trained` (same structure) into this one; returns this model.")
        .def("checkpoint_hash(self)", &checkpoint_hash, "An md5 hex digest of the layer tree, the native fingerprint and every weight.")
        .def("architecture_hash(self)", &architecture_hash,
             "An md5 hex digest of the layer tree, the native architecture (`native_architecture()`: without "
             "the hooks and plain attributes) and every weight; a training's seed is drawn from it.")
        // Files on disk: the engine's model file and the runtime description are written by
        // tarvelo.framework.export, native formats by the adaptor's _save_framework_format.
        .def("save_as(self, fmt, /, **options)",
             [](py::object self, py::object fmt, py::kwargs options) {
                 return tk::lookup("tarvelo.framework.export", "save_as")(self, fmt, **options);
             },
             "Write this model in the export format `fmt` (\"onnx\", \"jit\", \"native\", \"zorv\", \"pkl\" "
             "or a registered one) to the keyword `path`, the other keywords being the format's options; "
             "the directories above `path` are made. The engine's own formats (\"zorv\", the \"pkl\" model "
             "file) are written by `tarvelo.framework.export`, the others by the adaptor's "
             "`_save_framework_format`. Before anything is written, the adaptor's `_check_export_options(fmt, "
             "options)`, when the model has one, refuses a format or options it cannot honour, and a path the "
             "format cannot be written at is refused as given (an existing directory for a file; a file, or a "
             "directory holding anything but an earlier export, for a directory format). Returns 0 or the "
             "writer's code; a format nothing here writes raises "
             "NotSupportedError (\"tflite\" with the PyTorch adaptor), a failed write the writer's error.")
        .def("load_from_pkl(self, path, kestrix)",
             [](py::object self, py::object path, py::object kestrix) {
                 return tk::lookup("tarvelo.framework.export", "load_from_pkl")(self, path, kestrix);
             },
             "A new model rebuilt from the \"pkl\" model file at `path`, which `save_as(\"pkl\", path=...)` "
             "wrote: this model (a freshly parsed reference, left unchanged) with the file's operations replayed "
             "through `kestrix`, `tarvelo.core.kestrix.Kestrix(framework)` with the model's adaptor, as they "
             "were chosen in their run, and the file's weights and modes loaded. "
             "`tarvelo.framework.export.ModelFileError` for a foreign, altered or unsafe file, or one not made "
             "for this model; TypeError, before the file is read, for a wrong `path` or `kestrix`. "
             "`Job.load_from_pickle` calls it for a native model.")
        .def("graph_surgeon_session(self, model_args=None)", [](py::object self, py::object model_args) {
            // The model tracks its open session, so get_graph_surgeon hands out the session's surgeon.
            return tk::lookup("tarvelo.framework.graph.surgeon", "_SessionContext")(
                make_surgeon_session(self), self, model_args, py::arg("track") = true);
        }, "A context in which one graph surgeon (one dependency graph) serves every channel prune.")
        .def("get_graph_surgeon(self)", [](py::object self) {
            py::object session = py::getattr(self, "_surgeon_session", py::none());
            if (!session.is_none()) return session.attr("get_session_surgeon")();
            py::object surgeon = make_surgeon_session(self).attr("make_graph_surgeon")(self, py::none());
            return cls_of("_OneShotSurgeon")(surgeon);
        }, "The open session's graph surgeon, or a surgeon for a single prune outside a session.")
        .def("__repr__(self)", [](py::object self) {
            return tk::format("<{} '{}': {} layers>", py::type::of(self).attr("__name__"), self.attr("name"),
                              py::len(self.attr("flat_view")()));
        })
        .finish();
}

}  // namespace model
