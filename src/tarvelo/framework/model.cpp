// The parsed model: a native model wrapped with a tree of layer groups over layer objects, its
// computation graph, clones and layer replacement. Framework-neutral: the adaptor's subclass
// supplies the native parts (parsing, native replacement, state, tracing).
#include <algorithm>
#include <map>
#include <unordered_map>

#include "tarvelo/framework/model_graph.hpp"
#include "toolkit/toolkit.hpp"

namespace {

// Dotted name of this module. cls_of looks its classes up through it, so helpers can refer to
// LayerGroup, ModelGraph and the rest by name at call time.
const char* MODULE = "tarvelo.framework.model";
const char* DEFAULT_NAME = "Reference Model";

// The class is fetched on each call through tk::lookup.
py::object cls_of(const char* name) { return tk::lookup(MODULE, name); }

// An isinstance test against LayerGroup, so instances of its subclasses count as groups too.
bool is_group(py::handle x) { return py::isinstance(x, cls_of("LayerGroup")); }

// Raises `type(message)` with `cause` as its __cause__, as `raise ... from cause` does.
[[noreturn]] void raise_from(py::handle type, const std::string& message, py::error_already_set& cause) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    exc.attr("__cause__") = cause.value();
    // The new exception becomes the pending Python error, and the error_already_set thrown next
    // carries it, with its __cause__, out to the caller.
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// ---------------------------------------------------------------- native paths

// "layer1.0" + "conv1" -> "layer1.0.conv1"; the root's own children have the parent "".
std::string join_path(const std::string& parent, const std::string& id) {
    // Either part may be empty: ("", "fc") gives "fc", ("layer1", "") gives "layer1", and ("", "")
    // gives "", the position of a model that is one layer.
    if (parent.empty()) return id;
    if (id.empty()) return parent;
    return parent + "." + id;
}

std::string text_or_empty(py::handle value) {
    // None becomes "" rather than "None", so a missing parent or id joins as the root position.
    return value.is_none() ? std::string() : py::str(value).cast<std::string>();
}

std::string native_path(py::handle node) {
    // Both keys are read by item access, so a node whose meta lacks either key raises. A None
    // value counts as empty.
    py::dict meta = node.attr("meta");
    return join_path(text_or_empty(meta["native_parent"]), text_or_empty(meta["native_id"]));
}

void set_native_keys(py::handle node, const std::string& parent, const std::string& id) {
    py::object meta = node.attr("meta");
    // Both values are stored as strings, so native_path rebuilds "parent.id" from them afterwards.
    meta["native_parent"] = py::str(parent);
    meta["native_id"] = py::str(id);
}

// ---------------------------------------------------------------- LayerGroup

py::list flat_leaves(py::handle group) {
    // Depth-first, in member order. Nested groups are walked here. Any other member supplies its
    // own flat_view, whose items are appended one by one.
    py::list out;
    for (py::handle member : group.attr("members")) {
        py::object items = is_group(member) ? flat_leaves(member) : py::object(member.attr("flat_view")());
        for (py::handle item : items) out.append(item);
    }
    return out;
}

void define_layer_group(py::module_& m) {
    tk::ClassBuilder b(m, "LayerGroup");
    b.doc("A node of the model's layer tree: its members (layers and nested groups) in data-flow order, "
          "and a meta dictionary (a block made by an operator carries meta['primitive']).")
        .def("__init__",
             [](py::object self, py::object members, py::object meta) {
                 self.attr("members") = members.is_none() ? py::list() : tk::copy_list(members);
                 // The builtin dict makes a fresh top-level mapping, so keys added to this group's
                 // meta stay out of the caller's dict. Nested values are shared.
                 self.attr("meta") = meta.is_none() ? py::dict() : py::dict(tk::builtin("dict")(meta));
             },
             py::arg("members") = py::none(), py::arg("meta") = py::none())
        .def("__len__", [](py::object self) { return py::len(self.attr("members")); })
        .def("__getitem__", [](py::object self, py::object index) { return self.attr("members")[index]; },
             py::arg("index"))
        .def("__iter__", [](py::object self) { return self.attr("members").attr("__iter__")(); })
        .def("flat_view", [](py::object self) { return flat_leaves(self); })
        .def("__repr__", [](py::object self) {
            py::object primitive = self.attr("meta").attr("get")("primitive");
            // A block made by an operator shows its primitive, e.g. primitive "tucker" gives
            // "LayerGroup(tucker)[...]".
            std::string label = primitive.is_none() ? "" : "(" + tk::str(primitive) + ")";
            return "LayerGroup" + label + tk::repr(self.attr("members"));
        });
    b.finish();
}

// ---------------------------------------------------------------- graph views

model_graph::Topology read_topology(py::handle graph) {
    // Converts the Python-side adjacency (_succ rows of successor indices, plus the _inputs and
    // _outputs index lists) into a Topology. The flags are sized after the rows are read, so they
    // follow the row count.
    model_graph::Topology t;
    for (py::handle row : graph.attr("_succ")) t.succ.push_back(row.cast<std::vector<int>>());
    t.is_input.assign(t.size(), 0);
    t.is_output.assign(t.size(), 0);
    for (py::handle i : graph.attr("_inputs")) t.is_input[i.cast<int>()] = 1;
    for (py::handle i : graph.attr("_outputs")) t.is_output[i.cast<int>()] = 1;
    return t;
}

// The inverse of read_topology. __new__ skips ModelGraph.__init__, so no edge check runs again.
// The four attributes are filled directly from the Topology, with node i keeping index i.
py::object make_graph(py::list nodes, const model_graph::Topology& t) {
    py::object cls = cls_of("ModelGraph");
    py::object graph = cls.attr("__new__")(cls);
    py::list succ, inputs, outputs;
    for (int i = 0; i < t.size(); ++i) {
        succ.append(py::cast(t.succ[i]));
        if (t.is_input[i]) inputs.append(i);
        if (t.is_output[i]) outputs.append(i);
    }
    graph.attr("_nodes") = nodes;
    graph.attr("_succ") = succ;
    graph.attr("_inputs") = inputs;
    graph.attr("_outputs") = outputs;
    return graph;
}

py::object make_view(py::list nodes) { return cls_of("NodeView")(nodes); }

// Keyed by object identity, not equality. If one object sits in the list twice, emplace keeps its
// first position.
std::unordered_map<PyObject*, int> index_of(py::handle nodes) {
    std::unordered_map<PyObject*, int> index;
    int i = 0;
    for (py::handle node : nodes) index.emplace(node.ptr(), i++);
    return index;
}

py::object subgraph(py::object graph, py::object view, bool preserve_connectivity) {
    // Nodes are matched by identity. A view node not in this graph raises ValueError, and
    // duplicates in the view are harmless because keep is only a flag. Kept nodes come out in
    // graph order, not view order. They are the same node objects, so they keep their
    // native_depth.
    py::list nodes = graph.attr("_nodes");
    auto index = index_of(nodes);
    std::vector<char> keep(py::len(nodes), 0);
    for (py::handle node : view) {
        auto it = index.find(node.ptr());
        if (it == index.end()) tk::raise(tk::ValueError(), tk::format("{} is not a node of this graph", node));
        keep[it->second] = 1;
    }
    py::list kept;
    for (size_t i = 0; i < keep.size(); ++i)
        if (keep[i]) kept.append(nodes[i]);
    return make_graph(kept, model_graph::induced(read_topology(graph), keep, preserve_connectivity));
}

// The predicate gets the node, or with on_layer its layer. Its result is tested for truth, and the
// input order is kept.
py::list filter_nodes(py::handle nodes, py::handle pred, bool on_layer) {
    py::list out;
    for (py::handle node : nodes) {
        py::object subject = on_layer ? py::object(node.attr("layer")) : py::reinterpret_borrow<py::object>(node);
        if (tk::truth(pred(subject))) out.append(node);
    }
    return out;
}

py::object node_set(py::handle graph, const char* which) {
    // Maps the stored index list to node objects. A set is returned, so order is lost.
    py::list nodes = graph.attr("_nodes");
    py::set out;
    for (py::handle i : graph.attr(which)) out.add(nodes[i]);
    return out;
}

// Node views grouped by distance, in increasing distance or, with `reverse`, decreasing. Nodes keep
// the graph's (computational) order inside a group.
py::object distance_view(py::object graph, py::object types, bool grouped, bool shortest, bool reverse,
                         bool include_origin, bool from_outputs) {
    // A node is counted when its layer passes isinstance(layer, types), so types may be one class
    // or a tuple of classes. The distances come from model_graph::distances over those marks.
    py::list nodes = graph.attr("_nodes");
    model_graph::Topology t = read_topology(graph);
    std::vector<char> counted(t.size(), 0);
    py::object isinstance = tk::builtin("isinstance");
    for (int i = 0; i < t.size(); ++i) counted[i] = tk::truth(isinstance(nodes[i].attr("layer"), types));
    std::vector<long> dist = model_graph::distances(t, counted, from_outputs, shortest);
    const std::vector<char>& origin = from_outputs ? t.is_output : t.is_input;

    // Nodes with a negative distance are left out of every group. So are origin nodes (outputs or
    // inputs) unless include_origin is set.
    std::map<long, std::vector<int>> groups;
    for (int i = 0; i < t.size(); ++i) {
        if (dist[i] < 0 || (!include_origin && origin[i])) continue;
        groups[dist[i]].push_back(i);
    }
    // std::map orders the groups by ascending distance. reverse flips only the group order:
    // {0:[a], 1:[b, c]} becomes [[b, c], [a]], and b stays before c.
    std::vector<std::vector<int>> ordered;
    for (auto& entry : groups) ordered.push_back(entry.second);
    if (reverse) std::reverse(ordered.begin(), ordered.end());

    py::list views;
    py::list all;
    for (const auto& group : ordered) {
        py::list members;
        for (int i : group) members.append(nodes[i]);
        if (grouped) views.append(make_view(members));
        for (py::handle n : members) all.append(n);
    }
    // Ungrouped, the same groups are concatenated in that order into one flat NodeView. Grouped, a
    // list of NodeViews is returned.
    if (!grouped) return make_view(all);
    return views;
}

void define_graph_node(py::module_& m) {
    tk::ClassBuilder b(m, "GraphNode");
    b.doc("One operation of the model graph: the layer object that computes it (a GraphLayer for "
          "operations that are no layer of the model), its name and its depth from the inputs.")
        .def("__init__",
             [](py::object self, py::object layer, py::object name, py::object native_depth) {
                 self.attr("layer") = layer;
                 self.attr("name") = name;
                 // ModelGraph.build fills this from the depths of the full graph.
                 self.attr("native_depth") = native_depth;
             },
             py::arg("layer"), py::arg("name") = py::none(), py::arg("native_depth") = py::none())
        .def("__repr__", [](py::object self) {
            return tk::format("<GraphNode {}: {}>", self.attr("name"), self.attr("layer"));
        });
    b.finish();
}

void define_node_view(py::module_& m) {
    tk::ClassBuilder b(m, "NodeView");
    b.doc("An ordered selection of graph nodes.")
        .def("__init__", [](py::object self, py::object nodes) { self.attr("_nodes") = tk::copy_list(nodes); },
             py::arg("nodes"))
        .def("filter",
             [](py::object self, py::object pred) {
                 // filter passes the node itself to the predicate, while nodes_layer_filter passes
                 // node.layer.
                 return make_view(filter_nodes(self.attr("_nodes"), pred, false));
             },
             py::arg("pred"))
        .def("nodes_layer_filter",
             [](py::object self, py::object pred) { return make_view(filter_nodes(self.attr("_nodes"), pred, true)); },
             py::arg("pred"))
        .def("to_layers", [](py::object self) {
            // One layer per node, in view order. A layer that computes several nodes appears once
            // for each.
            py::list layers;
            for (py::handle node : self.attr("_nodes")) layers.append(node.attr("layer"));
            return layers;
        })
        .def("__len__", [](py::object self) { return py::len(self.attr("_nodes")); })
        .def("__iter__", [](py::object self) { return self.attr("_nodes").attr("__iter__")(); })
        .def("__getitem__", [](py::object self, py::object i) { return self.attr("_nodes")[i]; }, py::arg("index"))
        .def("__repr__", [](py::object self) { return "NodeView" + tk::repr(self.attr("_nodes")); });
    b.finish();
}

void define_model_graph(py::module_& m) {
    tk::ClassBuilder b(m, "ModelGraph");
    b.doc("The model's computation graph: nodes in computational (topological) order, their edges, and "
          "the input and output nodes.")
        .def("__init__",
             [](py::object self, py::object nodes, py::object edges, py::object inputs, py::object outputs) {
                 py::list node_list = tk::copy_list(nodes);  // the caller keeps its own list
                 // Indices must lie in [0, n). A negative index is rejected rather than counted
                 // from the end as Python would.
                 const int n = static_cast<int>(py::len(node_list));
                 model_graph::Topology t;
                 t.succ.assign(n, {});
                 t.is_input.assign(n, 0);
                 t.is_output.assign(n, 0);
                 auto check = [n](int i) {
                     if (i < 0 || i >= n) tk::raise(tk::IndexError(), tk::format("node index {} out of range", i));
                 };
                 for (py::handle edge : edges) {
                     // Each edge must convert to a pair of ints, and each index is checked before
                     // use.
                     auto [u, v] = edge.cast<std::pair<int, int>>();
                     check(u);
                     check(v);
                     // Index order is the computational order, so every edge must point forward.
                     if (u >= v)
                         tk::raise(tk::ValueError(),
                                   tk::format("edge ({}, {}) does not follow the computational order", u, v));
                     // Duplicate edges are dropped, so (0, 2) given twice is stored once.
                     if (std::find(t.succ[u].begin(), t.succ[u].end(), v) == t.succ[u].end()) t.succ[u].push_back(v);
                 }
                 // Inputs and outputs are only flags, so listing an index twice changes nothing. A
                 // node may be both an input and an output.
                 for (py::handle i : inputs) {
                     check(i.cast<int>());
                     t.is_input[i.cast<int>()] = 1;
                 }
                 for (py::handle i : outputs) {
                     check(i.cast<int>());
                     t.is_output[i.cast<int>()] = 1;
                 }
                 // Rows are sorted, so successors follow the computational order whatever order
                 // the edges came in.
                 for (auto& row : t.succ) std::sort(row.begin(), row.end());
                 py::object built = make_graph(node_list, t);
                 // Building through make_graph and taking over its attributes gives a constructed
                 // graph exactly the attributes that subgraphs and views produce.
                 self.attr("__dict__").attr("update")(built.attr("__dict__"));
             },
             py::arg("nodes"), py::arg("edges"), py::arg("inputs"), py::arg("outputs"))
        .def_static(
            "build",
            [](py::object layers, py::object edges, py::object inputs, py::object outputs, py::object names) {
                // Nodes get their depth in this (native) graph; subgraphs keep it.
                py::list layer_list(layers);
                // The graph is first built with None nodes, only to run the edge checks and get a
                // Topology for model_graph::depths. The real GraphNodes replace _nodes afterwards.
                // E.g. layers [a, b, c] with edges [(0, 1), (1, 2)] get depths from that chain.
                py::list placeholder;
                for (size_t i = 0; i < py::len(layer_list); ++i) placeholder.append(py::none());
                py::object graph = cls_of("ModelGraph")(placeholder, edges, inputs, outputs);
                std::vector<long> depth = model_graph::depths(read_topology(graph));
                py::list nodes;
                py::object node_cls = cls_of("GraphNode");
                for (size_t i = 0; i < py::len(layer_list); ++i) {
                    // Names are taken by position, so a names sequence must have at least as many
                    // entries as there are layers.
                    py::object name = names.is_none() ? py::object(py::none()) : py::object(names[py::int_(i)]);
                    nodes.append(node_cls(layer_list[i], name, depth[i]));
                }
                graph.attr("_nodes") = nodes;
                return graph;
            },
            py::arg("layers"), py::arg("edges"), py::arg("inputs"), py::arg("outputs"), py::arg("names") = py::none())
        .def("__len__", [](py::object self) { return py::len(self.attr("_nodes")); })
        .def_property("nodes", [](py::object self) { return tk::copy_list(self.attr("_nodes")); })
        .def_property("inputs", [](py::object self) { return node_set(self, "_inputs"); })
        .def_property("outputs", [](py::object self) { return node_set(self, "_outputs"); })
        .def("successors",
             [](py::object self, py::object node) {
                 // The identity index is rebuilt on every call, so each lookup walks all nodes. An
                 // equal but different object raises ValueError.
                 auto index = index_of(self.attr("_nodes"));
                 auto it = index.find(node.ptr());
                 if (it == index.end()) tk::raise(tk::ValueError(), tk::format("{} is not a node of this graph", node));
                 py::list nodes = self.attr("_nodes");
                 py::list out;
                 // The row holds indices, sorted in the constructor, so successors come in
                 // computational order.
                 for (py::handle j : self.attr("_succ")[py::int_(it->second)]) out.append(nodes[j]);
                 return out;
             },
             py::arg("node"))
        .def("predecessors",
             [](py::object self, py::object node) {
                 // Every row is scanned, so the cost grows with the edge count. Rows are visited
                 // in index order, so predecessors come in computational order.
                 auto index = index_of(self.attr("_nodes"));
                 auto it = index.find(node.ptr());
                 if (it == index.end()) tk::raise(tk::ValueError(), tk::format("{} is not a node of this graph", node));
                 py::list nodes = self.attr("_nodes");
                 py::list out;
                 int target = it->second;
                 int u = 0;
                 for (py::handle row : self.attr("_succ")) {
                     for (py::handle j : row)
                         if (j.cast<int>() == target) out.append(nodes[u]);
                     ++u;
                 }
                 return out;
             },
             py::arg("node"))
        .def("nodes_layer_filter",
             [](py::object self, py::object pred) { return make_view(filter_nodes(self.attr("_nodes"), pred, true)); },
             py::arg("pred"))
        .def("subgraph", &subgraph, py::arg("node_view"), py::arg("preserve_connectivity") = true)
        .def("endpoints_trimmed_view", [](py::object self) {
            // A node that is both an input and an output is dropped once. The subgraph keeps
            // connectivity through the removed ends.
            py::set ends = self.attr("inputs") | self.attr("outputs");
            py::list keep;
            for (py::handle node : self.attr("_nodes"))
                if (!ends.contains(node)) keep.append(node);
            return subgraph(self, make_view(keep), true);
        })
        .def("computational_view", [](py::object self) { return make_view(self.attr("_nodes")); })
        .def(
            "distance_from_outputs_view",
            [](py::object self, py::object types, bool grouped, bool shortest_path, bool reverse,
               bool include_output_nodes) {
                // With the defaults, groups come out farthest from the outputs first. For the
                // inputs view below, they come out nearest to the inputs first.
                return distance_view(self, types, grouped, shortest_path, reverse, include_output_nodes, true);
            },
            py::arg("types"), py::arg("grouped") = true, py::arg("shortest_path") = true, py::arg("reverse") = true,
            py::arg("include_output_nodes") = true)
        .def(
            "distance_from_inputs_view",
            [](py::object self, py::object types, bool grouped, bool shortest_path, bool reverse,
               bool include_input_nodes) {
                return distance_view(self, types, grouped, shortest_path, reverse, include_input_nodes, false);
            },
            py::arg("types"), py::arg("grouped") = true, py::arg("shortest_path") = true, py::arg("reverse") = false,
            py::arg("include_input_nodes") = true)
        .def("__repr__", [](py::object self) {
            return tk::format("<ModelGraph: {} nodes>", py::len(self.attr("_nodes")));
        });
    b.finish();
}

// ---------------------------------------------------------------- Model

void adopt(py::handle model, py::handle node) {
    // Only leaves get a model attribute; groups are walked but not marked.
    if (is_group(node)) {
        for (py::handle member : node.attr("members")) adopt(model, member);
    } else {
        node.attr("model") = model;
    }
}

// Parent group and index of `target` in the tree (by identity); false when it is not there.
bool locate(py::handle group, py::handle target, py::object& parent, size_t& index) {
    // Depth-first by identity, and the first match wins. parent is the group that directly holds
    // target. The group passed in is never itself a match, so the root layer_group is never found.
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

// A deep copy, so a new layer or block never shares nested meta values with the node it replaces.
py::object copied_meta(py::handle node) { return tk::call("copy", "deepcopy", node.attr("meta")); }

// Puts `native` where the node at `path` sits in the native model.
void replace_native(py::object self, py::handle node, py::object native) {
    // get is used here, so missing keys count as empty, as None does.
    py::dict meta = node.attr("meta");
    py::object parent = meta.attr("get")("native_parent");
    py::object id = meta.attr("get")("native_id");
    // Both keys empty means the node is the root position. The native model is then swapped whole
    // instead of asking the adaptor.
    if (text_or_empty(id).empty() && text_or_empty(parent).empty()) {
        self.attr("native_model") = native;  // the model is that one layer
        return;
    }
    // The adaptor receives strings, with "" standing for a missing or None key.
    self.attr("_native_replace")(py::str(text_or_empty(parent)), py::str(text_or_empty(id)), native);
}

// The new layer takes the old one's place: its meta starts from the old meta (what the primitive put
// on the new layer wins) and points at the old native position.
void take_place_of(py::object self, py::handle old, py::handle fresh) {
    // E.g. old meta {native_parent: "layer1", native_id: "0", x: 1} and fresh meta {x: 2,
    // primitive: "p"} give {native_parent: "layer1", native_id: "0", x: 2, primitive: "p"}. The
    // native keys are written after the update, so keys the fresh meta carries are overwritten by
    // the old position.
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
    // E.g. block path "layer1.conv" and three layers give the paths layer1.conv.0, .1 and .2.
    // These follow the order the natives were handed to _native_container.
    for (size_t i = 0; i < py::len(layers); ++i) {
        py::handle layer = layers[i];
        set_native_keys(layer, block_path, std::to_string(i));
        layer.attr("model") = self;
    }
}

void replace_layer(py::object self, py::object layer, py::object new_layers_in, py::object operation) {
    py::list new_layers(new_layers_in);
    py::object op_name = py::getattr(operation, "name", py::none());
    py::object parent;
    size_t index = 0;
    // The layer must sit somewhere in the tree, found by identity. The root group itself cannot be
    // replaced.
    if (!locate(self.attr("layer_group"), layer, parent, index))
        tk::raise(tk::ValueError(), tk::format("{} is not a layer of model '{}'", layer, self.attr("name")));
    if (py::len(new_layers) == 0)
        tk::raise(tk::ValueError(), tk::format("no new layers given to replace {}", layer));
    for (py::handle fresh : new_layers)
        if (is_group(fresh) || !py::hasattr(fresh, "native_layer"))
            tk::raise(tk::TypeError(), tk::format("new layers must be layer objects, got {}", fresh));
    // The path is taken before any change: every branch below writes the new natives at the old
    // position.
    const std::string path = native_path(layer);

    py::object params = py::getattr(operation, "params", py::none());
    // params gets a shallow copy, so later top-level edits to the operation's params leave the
    // record as it was. The record is appended only at the end, so a raise on the way leaves the
    // changelog untouched.
    py::object record = py::make_tuple(op_name, path, tk::call("copy", "copy", params));
    // The same single object handed back means the operator edited the layer in place. Then
    // nothing is swapped and only the record is kept.
    bool unchanged = py::len(new_layers) == 1 && new_layers[0].ptr() == layer.ptr();

    if (unchanged) {
        // The operator changed the layer in place (scaling, channel pruning).
    } else if (is_group(layer)) {
        py::list members = layer.attr("members");
        // Equal counts pair new layers with members by position. A member handed back unchanged
        // keeps its place.
        if (py::len(members) == py::len(new_layers)) {
            // One new layer per member (tensor slicing): each takes its member's native place.
            for (size_t i = 0; i < py::len(members); ++i) {
                py::object old = members[i], fresh = new_layers[i];
                if (old.ptr() == fresh.ptr()) continue;
                replace_native(self, old, fresh.attr("native_layer"));
                take_place_of(self, old, fresh);
                // members is the group's own list object, so this assignment edits the group in
                // place.
                members[i] = fresh;
            }
        } else if (!layer.attr("meta").attr("get")("primitive").is_none()) {
            // With a different count, only an operator-made block (one with a primitive) is
            // rebuilt: one new native container replaces the block's native, and the block object
            // stays in the tree.
            replace_native(self, layer, self.attr("_native_container")(native_layers(new_layers)));
            place_in_block(self, new_layers, path);
            layer.attr("members") = new_layers;
        } else {
            tk::raise(tk::ValueError(),
                      tk::format("cannot replace the {} members of {} by {} layers", py::len(members), layer,
                                 py::len(new_layers)));
        }
        // The block keeps its "primitive", so a re-ranked Tucker block is still found as one.
        layer.attr("meta")["last_operation"] = op_name;
    } else if (py::len(new_layers) == 1) {
        py::object fresh = new_layers[0];
        replace_native(self, layer, fresh.attr("native_layer"));
        take_place_of(self, layer, fresh);
        // A single leaf is swapped in its parent's member list at the index found by locate.
        parent.attr("members")[py::int_(index)] = fresh;
    } else {
        // A leaf split into several layers becomes a new block. E.g. leaf "layer1.conv" split into
        // two by operation "tucker" gives a block at layer1.conv with primitive "tucker", whose
        // members sit at layer1.conv.0 and layer1.conv.1.
        replace_native(self, layer, self.attr("_native_container")(native_layers(new_layers)));
        py::object block = cls_of("LayerGroup")(new_layers, copied_meta(layer));
        block.attr("meta")["primitive"] = op_name;
        place_in_block(self, new_layers, path);
        parent.attr("members")[py::int_(index)] = block;
    }
    self.attr("_changelog").attr("append")(record);
}

py::object clone(py::object self) {
    py::object copy = tk::import("copy");
    py::object cls = py::type::of(self);
    // __new__ skips __init__, so the native model is not parsed again. Seeding the memo with
    // id(self) makes every back-reference such as layer.model point at the twin.
    py::object twin = cls.attr("__new__")(cls);
    py::dict memo;
    memo[tk::builtin("id")(self)] = twin;
    py::dict source = tk::instance_dict(self);
    py::dict target = tk::instance_dict(twin);
    // The native model first, so that every wrapper below maps onto the copy's modules.
    target["native_model"] = copy.attr("deepcopy")(source["native_model"], memo);
    // These three keys are handled on their own. Everything else is deep-copied with the shared
    // memo, so objects referenced twice stay shared once in the copy.
    for (auto item : source) {
        std::string key = item.first.cast<std::string>();
        if (key == "native_model" || key == "profiler" || key == "_surgeon_session") continue;
        target[item.first] = copy.attr("deepcopy")(item.second, memo);
    }
    // An open surgeon session belongs to the source alone.
    target["_surgeon_session"] = py::none();
    py::object profiler = source.attr("get")("profiler");
    // A profiler is cloned against the copied native model so it observes the twin; None stays
    // None.
    target["profiler"] = profiler.is_none()
                             ? profiler
                             : py::object(profiler.attr("clone")(py::arg("model") = target["native_model"]));
    return twin;
}

void hash_tree(py::handle node, py::object& md5) {
    // One newline-terminated line per node, e.g. "group -" for a group without a primitive, then
    // its members, then "end". The bracketing keeps trees of equal leaves but different nesting
    // apart.
    auto feed = [&md5](const std::string& text) { md5.attr("update")(py::bytes(text + "\n")); };
    if (is_group(node)) {
        py::object primitive = node.attr("meta").attr("get")("primitive");
        feed("group " + (primitive.is_none() ? std::string("-") : tk::str(primitive)));
        for (py::handle member : node.attr("members")) hash_tree(member, md5);
        feed("end");
        return;
    }
    // A leaf hashes its wrapper class, its native class and the native repr, so a change that
    // shows in the repr changes the hash.
    py::object native = node.attr("native_layer");
    feed("layer " + tk::str(py::type::of(node).attr("__qualname__")) + " " +
         tk::str(py::type::of(native).attr("__qualname__")) + " " + tk::repr(native));
}

py::str checkpoint_hash(py::object self) {
    // The hash covers the tree structure and then every entry of dump_native_info.
    py::object md5 = tk::lookup("hashlib", "md5")();
    hash_tree(self.attr("layer_group"), md5);
    py::object numpy = tk::import("numpy");
    py::dict state = self.attr("dump_native_info")();
    for (auto item : state) {
        // Each entry gets a header such as "fc.weight <f4 (10, 5)", then its bytes in C order.
        // ascontiguousarray makes equal values hash equally whatever their memory layout. Entries
        // follow the dict's iteration order.
        py::object array = numpy.attr("ascontiguousarray")(item.second);
        std::string head = tk::str(item.first) + " " + tk::str(array.attr("dtype").attr("str")) + " " +
                           tk::str(array.attr("shape")) + "\n";
        md5.attr("update")(py::bytes(head));
        md5.attr("update")(array.attr("tobytes")());
    }
    return md5.attr("hexdigest")();
}

py::object absorb_native(py::object self, py::object trained) {
    // The same model, or one sharing the same native model, needs no load and is returned as is.
    if (trained.ptr() == self.ptr() || trained.attr("native_model").ptr() == self.attr("native_model").ptr())
        return self;
    try {
        self.attr("load_native_info")(trained.attr("dump_native_info")());
    } catch (py::error_already_set& e) {
        // Only a RuntimeError is rewrapped, with both model names and the original as its cause.
        // Any other error passes through unchanged.
        if (!e.matches(PyExc_RuntimeError)) throw;
        raise_from(PyExc_RuntimeError,
                   tk::format("cannot absorb the weights of model '{}' into model '{}': {}", trained.attr("name"),
                              self.attr("name"), e.value()),
                   e);
    }
    return self;
}

py::object make_surgeon_session(py::object self) {
    // The class attribute defaults to NotImplemented, which means the adaptor has no surgeon.
    // Otherwise each call builds a fresh, unstarted session.
    py::object session_cls = self.attr("graph_surgeon_session_cls");
    if (tk::is_not_implemented(session_cls))
        tk::raise("tarvelo.texceptions", "NotSupportedError",
                  tk::format("the framework adaptor of model '{}' offers no graph surgeon", self.attr("name")));
    return session_cls();
}

void define_session_context(py::module_& m) {
    // One adaptor session per context; it is closed however the block ends, so one failed pruning
    // never locks pruning on the model.
    tk::ClassBuilder b(m, "_GraphSurgeonContext");
    b.doc("Context of Model.graph_surgeon_session.")
        .def("__init__",
             [](py::object self, py::object model, py::object model_args) {
                 self.attr("model") = model;
                 self.attr("model_args") = model_args;
             },
             py::arg("model"), py::arg("model_args"))
        .def("__enter__", [](py::object self) {
            py::object model = self.attr("model");
            // One open session per model. A second enter raises before anything is built.
            if (!py::getattr(model, "_surgeon_session", py::none()).is_none())
                tk::raise(tk::RuntimeError(), "graph surgeon session already open");
            py::object session = make_surgeon_session(model);
            session.attr("start")(model, self.attr("model_args"));
            // The session is recorded only after start succeeds, so a failed start leaves the
            // model with no open session.
            model.attr("_surgeon_session") = session;
            return session;
        })
        .def("__exit__",
             [](py::object self, py::object, py::object, py::object) {
                 py::object model = self.attr("model");
                 // The open session is read back from the model and the slot is cleared before
                 // end. An error in end therefore still leaves the model free for a new session.
                 py::object session = model.attr("_surgeon_session");
                 model.attr("_surgeon_session") = py::none();
                 if (!session.is_none() && session.attr("in_session")().cast<bool>()) session.attr("end")();
                 // Returning False lets any exception from the block propagate.
                 return false;
             },
             py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
    b.finish();
}

void define_one_shot_surgeon(py::module_& m) {
    // Outside a session every pruning builds and caches its own dependency graph: slow, but it
    // lets a plan prune without opening a session.
    tk::ClassBuilder b(m, "_OneShotSurgeon", {tk::lookup("tarvelo.framework.graph.surgeon", "GraphSurgeon")});
    tk::ClassRef ref = b.ref();
    b.doc("A surgeon used for one pruning outside a session: caches, prunes, releases.")
        .def("__init__",
             [ref](py::object self, py::object surgeon) {
                 // The wrapper takes the wrapped surgeon's model and model_args as its own fields.
                 tk::super(ref, self).attr("__init__")(surgeon.attr("model"), surgeon.attr("model_args"));
                 self.attr("surgeon") = surgeon;
             },
             py::arg("surgeon"))
        .def("prune_channels",
             [](py::object self, py::object layer, py::object idxs) {
                 py::object surgeon = self.attr("surgeon");
                 // Every call caches, prunes and releases. The cache is released when
                 // prune_channels raises too, and the error is then rethrown.
                 surgeon.attr("cache")();
                 py::object result;
                 try {
                     result = surgeon.attr("prune_channels")(layer, idxs);
                 } catch (...) {
                     surgeon.attr("release_cache")();
                     throw;
                 }
                 surgeon.attr("release_cache")();
                 return result;
             },
             py::arg("layer"), py::arg("idxs"));
    b.finish();
}

void define_model(py::module_& m) {
    tk::ClassBuilder b(m, "Model", tk::Meta::ABC);
    // Placeholder body shared by the abstract members that take only self.
    auto nothing0 = [](py::object) { return py::none(); };
    b.doc("A native model wrapped with a tree of layer groups over layer objects. The framework adaptor "
          "subclasses it and supplies the native parts.")
        .attr("graph_surgeon_session_cls", tk::not_implemented())
        .def("__init__",
             [](py::object self, py::object native_model, py::object name) {
                 // These fields are set before _parse_native runs, so the adaptor's parser can
                 // already read them.
                 self.attr("native_model") = native_model;
                 self.attr("name") = name.is_none() ? py::str(DEFAULT_NAME) : name;
                 self.attr("profiler") = py::none();
                 self.attr("_changelog") = py::list();
                 self.attr("_surgeon_session") = py::none();
                 py::object root = self.attr("_parse_native")(native_model);
                 // The root must be a LayerGroup: the tree walks, locate and replace_layer all
                 // start from it.
                 if (!is_group(root))
                     tk::raise(tk::TypeError(), tk::format("_parse_native must return a LayerGroup, got {}", root));
                 self.attr("layer_group") = root;
                 // Every leaf of the parsed tree gets model set to this wrapper.
                 adopt(self, root);
             },
             py::arg("native_model"), py::arg("name") = py::none())
        .def_abstract("_parse_native", [](py::object, py::object) { return py::none(); }, py::arg("native_model"))
        .def_abstract("_native_replace", [](py::object, py::object, py::object, py::object) { return py::none(); },
                      py::arg("native_parent"), py::arg("native_id"), py::arg("native"))
        .def_abstract("_native_container", [](py::object, py::object) { return py::none(); }, py::arg("natives"))
        .def_abstract("dump_native_info", nothing0)
        .def_abstract("load_native_info", [](py::object, py::object) { return py::none(); }, py::arg("info"))
        .def_abstract("parse_into_graph", [](py::object, py::object) { return py::none(); },
                      py::arg("inputs") = py::none())
        .def_abstract_property("backend", nothing0)
        .def("flat_view", [](py::object self) { return flat_leaves(self.attr("layer_group")); })
        .def("flat_native_dict_view", [](py::object self) {
            // Keys are native paths. If two leaves share a path, the later one in flat order wins.
            py::dict out;
            for (py::handle layer : flat_leaves(self.attr("layer_group")))
                out[py::str(native_path(layer))] = layer.attr("native_layer");
            return out;
        })
        .def("clone", &clone)
        .def("replace_layer", &replace_layer, py::arg("layer"), py::arg("new_layers"), py::arg("operation"))
        .def("absorb_native", &absorb_native, py::arg("trained"))
        .def("checkpoint_hash", &checkpoint_hash)
        // Files on disk: the engine's model file and the runtime description are written by
        // tarvelo.framework.export, native formats by the adaptor's _save_framework_format.
        .def("save_as",
             [](py::object self, py::object fmt, py::kwargs options) {
                 // The format is positional-only, and every other keyword goes to the export
                 // module as an option.
                 return tk::lookup("tarvelo.framework.export", "save_as")(self, fmt, **options);
             },
             py::arg("fmt"), py::pos_only())
        .def("load_from_pkl",
             [](py::object self, py::object path, py::object kestrix) {
                 // Loading is delegated to the export module, with kestrix passed along unchanged.
                 return tk::lookup("tarvelo.framework.export", "load_from_pkl")(self, path, kestrix);
             },
             py::arg("path"), py::arg("kestrix"))
        .def("graph_surgeon_session",
             [](py::object self, py::object model_args) { return cls_of("_GraphSurgeonContext")(self, model_args); },
             py::arg("model_args") = py::none())
        .def("get_graph_surgeon", [](py::object self) {
            // Inside graph_surgeon_session this is the open session's surgeon. Otherwise a new
            // session object, never started, builds a surgeon with model_args None. That surgeon
            // is wrapped so each pruning caches and releases on its own, and every such call makes
            // a new surgeon.
            py::object session = py::getattr(self, "_surgeon_session", py::none());
            if (!session.is_none()) return session.attr("get_session_surgeon")();
            py::object surgeon = make_surgeon_session(self).attr("make_graph_surgeon")(self, py::none());
            return cls_of("_OneShotSurgeon")(surgeon);
        })
        .def("__repr__", [](py::object self) {
            // The count is of leaves from flat_view, not of groups.
            return tk::format("<{} '{}': {} layers>", py::type::of(self).attr("__name__"), self.attr("name"),
                              py::len(self.attr("flat_view")()));
        });
    b.finish();
}

}  // namespace

PYBIND11_MODULE(model, m) {
    m.doc() = "The parsed model, its layer tree and its computation graph.";
    tk::init_logger(m);
    // The same path rule the model uses internally, exposed for callers.
    m.def("native_path", [](py::object node) { return native_path(node); }, py::arg("node"),
          "The dotted native path of a layer or group, from its meta 'native_parent' and 'native_id'.");
    define_layer_group(m);
    define_graph_node(m);
    define_node_view(m);
    define_model_graph(m);
    define_session_context(m);
    // _OneShotSurgeon takes its base class from the graph surgeon module while it is being
    // defined, so that module must be importable here. The other classes are looked up by name
    // only when called.
    define_one_shot_surgeon(m);
    define_model(m);
}
