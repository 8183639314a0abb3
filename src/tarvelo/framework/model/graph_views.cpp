// The model's computation graph and the node views the graph getter walks: nodes in computational
// (topological) order; the arithmetic on indices lives in graph_arithmetic.cpp.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "tarvelo/framework/model/graph_arithmetic.hpp"
#include "tarvelo/framework/model/model.hpp"

namespace model {
namespace {

using model_graph::Topology;

// A node index given by the caller or read from the graph's stored state (which a crafted pickle
// may have set): an int in range, named in the error otherwise.
int node_index(py::handle value, int n) {
    // Python's bool is a subclass of int, so True and False would otherwise pass as the indices 1
    // and 0; they are refused along with every non-int.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
        tk::raise(tk::TypeError(), tk::format("node indices must be int, got {}", py::type::of(value).attr("__name__")));
    int overflow = 0;
    // For an int beyond the range of long long, the call sets `overflow` and returns -1. Checking
    // `overflow` first makes, say, 2**70 an IndexError naming the value instead of being read as
    // -1.
    long long i = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow || i < 0 || i >= n)
        tk::raise(tk::IndexError(), tk::format("node index {} out of range for {} nodes", value, n));
    // Here i lies in [0, n) and n is an int, so the narrowing keeps the value.
    return static_cast<int>(i);
}

// The stored topology, checked: the arithmetic indexes plain vectors with it.
Topology read_topology(py::handle graph) {
    // The node count bounds every index read below. Each successor list, input and output is
    // checked against it.
    const int n = static_cast<int>(py::len(graph.attr("_nodes")));
    // The arithmetic takes the node count from the successor rows and sizes is_input and is_output
    // from it. A length that disagrees with _nodes would leave rows and nodes misaligned.
    if (py::len(graph.attr("_succ")) != static_cast<size_t>(n))
        tk::raise(tk::ValueError(), tk::format("inconsistent graph state: {} nodes but {} successor lists", n,
                                               py::len(graph.attr("_succ"))));
    Topology t;
    int u = 0;
    for (py::handle row : graph.attr("_succ")) {
        std::vector<int> successors;
        for (py::handle j : row) {
            int v = node_index(j, n);
            // Index order is the computational order; every walk relies on edges pointing forward.
            if (v <= u)
                tk::raise(tk::ValueError(), tk::format("edge ({}, {}) does not follow the computational order", u, v));
            // Rows are kept in the stored order. A row that is not ascending is not re-sorted
            // here.
            successors.push_back(v);
        }
        t.succ.push_back(std::move(successors));
        // `u` counts rows as they are read, so row u is taken as the successors of node u. This is
        // also why the forward-edge test compares against it.
        ++u;
    }
    // Sized only after all rows are read, so the flags have one entry per successor row. A node
    // listed twice in _inputs or _outputs just sets its flag again.
    t.is_input.assign(t.size(), 0);
    t.is_output.assign(t.size(), 0);
    for (py::handle i : graph.attr("_inputs")) t.is_input[node_index(i, n)] = 1;
    for (py::handle i : graph.attr("_outputs")) t.is_output[node_index(i, n)] = 1;
    return t;
}

// Writes the four attributes that read_topology reads back. Inputs and outputs are written as
// ascending index lists, whatever order they were given in, and each successor row becomes a
// Python list.
void store_topology(py::handle graph, py::list nodes, const Topology& t) {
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
}

// Creating the object through __new__ skips __init__, which expects (u, v) edge pairs. The
// topology, already in per-node form, is stored directly.
py::object make_graph(py::list nodes, const Topology& t) {
    py::object cls = cls_of("ModelGraph");
    py::object graph = cls.attr("__new__")(cls);
    store_topology(graph, nodes, t);
    return graph;
}

py::object make_view(py::list nodes) { return cls_of("NodeView")(nodes); }

// Nodes are keyed by object identity, not by equality, so two equal but distinct node objects are
// different nodes. If the same object appears twice, emplace keeps its first index.
std::unordered_map<PyObject*, int> index_of(py::handle nodes) {
    std::unordered_map<PyObject*, int> index;
    int i = 0;
    for (py::handle node : nodes) index.emplace(node.ptr(), i++);
    return index;
}

// Rebuilds the whole identity map on each call, so each lookup costs time linear in the node
// count.
int index_in(py::handle graph, py::handle node) {
    auto index = index_of(graph.attr("_nodes"));
    auto it = index.find(node.ptr());
    if (it == index.end()) tk::raise(tk::ValueError(), tk::format("{} is not a node of this graph", node));
    return it->second;
}

// Duplicates in the view only set keep again. The kept nodes follow the graph's order, not the
// view's, so the renumbering by induced matches the order of `kept`.
py::object subgraph(py::object graph, py::object view, bool preserve_connectivity) {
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

// With `on_layer`, pred sees the node's layer; otherwise it sees the node. Its result is tested
// for truth, so any truthy value keeps the node.
py::list filter_nodes(py::handle nodes, py::handle pred, bool on_layer) {
    py::list out;
    for (py::handle node : nodes)
        if (tk::truth(pred(on_layer ? node.attr("layer") : node))) out.append(node);
    return out;
}

// `which` is the attribute name "_inputs" or "_outputs". Each stored index is range-checked before
// it picks the node, and a node listed twice appears once in the set.
py::object node_set(py::handle graph, const char* which) {
    py::list nodes = graph.attr("_nodes");
    const int n = static_cast<int>(py::len(nodes));
    py::set out;
    for (py::handle i : graph.attr(which)) out.add(nodes[node_index(i, n)]);
    return out;
}

// Node views grouped by distance, in increasing distance or, with `reverse`, decreasing. Nodes keep
// the graph's (computational) order inside a group.
py::object distance_view(py::object graph, py::object types, bool grouped, bool shortest, bool reverse,
                         bool include_origin, bool from_outputs) {
    py::list nodes = graph.attr("_nodes");
    Topology t = read_topology(graph);
    std::vector<char> counted(t.size(), 0);
    py::object isinstance = tk::builtin("isinstance");
    // A node counts toward distances when its layer is an instance of `types`. That is anything
    // isinstance accepts, so a tuple of classes works too.
    for (int i = 0; i < t.size(); ++i) counted[i] = tk::truth(isinstance(nodes[i].attr("layer"), types));
    // With the docstring's chain conv1→relu→conv2→fc, output fc and types ReLU, the distances from
    // the outputs are fc 0 and conv2 0. relu is 0, because conv2 is not counted. conv1 is 1,
    // because relu is counted.
    std::vector<long> dist = model_graph::distances(t, counted, from_outputs, shortest);
    const std::vector<char>& origin = from_outputs ? t.is_output : t.is_input;

    // std::map keeps distances in ascending order. Nodes with distance -1 (no path to an origin)
    // never enter a group.
    std::map<long, std::vector<int>> groups;
    for (int i = 0; i < t.size(); ++i)
        if (dist[i] >= 0 && (include_origin || !origin[i])) groups[dist[i]].push_back(i);
    std::vector<std::vector<int>> ordered;
    for (auto& entry : groups) ordered.push_back(entry.second);
    // In the docstring example the groups are {0: [relu, conv2, fc], 1: [conv1]}. Reversing gives
    // [[conv1], [relu, conv2, fc]], the furthest group first.
    if (reverse) std::reverse(ordered.begin(), ordered.end());

    py::list views, all;
    for (const auto& group : ordered) {
        py::list members;
        for (int i : group) members.append(nodes[i]);
        if (grouped) views.append(make_view(members));
        for (py::handle n : members) all.append(n);
    }
    // The flat view concatenates the groups in group order. It is therefore ordered by distance
    // first, not in overall computational order.
    return grouped ? py::object(views) : make_view(all);
}

void define_graph_node(py::module_& m) {
    // native_depth is filled by build from the graph the node was first built in. Subgraphs store
    // the same node objects, so they keep that depth.
    tk::ClassBuilder(m, "GraphNode")
        .doc("One operation of the model graph: the layer object that computes it (a GraphLayer for "
             "operations that are no layer of the model), its name and its depth from the inputs.")
        .def_fields("layer, name=None, native_depth=None")
        .def("__repr__(self)", [](py::object self) {
            return tk::format("<GraphNode {}: {}>", self.attr("name"), self.attr("layer"));
        })
        .finish();
}

void define_node_view(py::module_& m) {
    tk::ClassBuilder(m, "NodeView")
        .doc("An ordered selection of graph nodes.")
        .def("__init__(self, nodes)", [](py::object self, py::object nodes) { self.attr("_nodes") = tk::copy_list(nodes); },
             "A view of `nodes` (any iterable, copied), in their order.")
        .def("filter(self, pred)", [](py::object self, py::object pred) {
            return make_view(filter_nodes(self.attr("_nodes"), pred, false));
        }, "A view of the nodes for which pred(node) is true, in this view's order.")
        .def("nodes_layer_filter(self, pred)", [](py::object self, py::object pred) {
            return make_view(filter_nodes(self.attr("_nodes"), pred, true));
        }, "A view of the nodes whose layer passes pred(layer), in this view's order.")
        .def("to_layers(self)", [](py::object self) {
            // Layers are collected in view order. The same layer object appears once per node that
            // holds it.
            py::list layers;
            for (py::handle node : self.attr("_nodes")) layers.append(node.attr("layer"));
            return layers;
        }, "The layers of the nodes, in order.")
        .def("__len__(self)", [](py::object self) { return py::len(self.attr("_nodes")); })
        .def("__iter__(self)", [](py::object self) { return self.attr("_nodes").attr("__iter__")(); })
        .def("__getitem__(self, index)", [](py::object self, py::object i) { return self.attr("_nodes")[i]; })
        .def("__repr__(self)", [](py::object self) { return "NodeView" + tk::repr(self.attr("_nodes")); })
        .finish();
}

// Edges may arrive in any order and may repeat. A duplicate edge is stored once, and each row is
// sorted before storing, so successor rows ascend as the graph methods expect.
void init_model_graph(py::object self, py::object nodes, py::object edges, py::object inputs, py::object outputs) {
    py::list node_list = tk::copy_list(nodes);  // the caller keeps its own list
    const int n = static_cast<int>(py::len(node_list));
    Topology t;
    t.succ.assign(n, {});
    t.is_input.assign(n, 0);
    t.is_output.assign(n, 0);
    for (py::handle edge : edges) {
        // Each edge must unpack into exactly two ends. Both are range-checked before the direction
        // test.
        auto ends = tk::unpack(edge, 2);
        int u = node_index(ends[0], n), v = node_index(ends[1], n);
        // Index order is the computational order, so every edge must point forward.
        if (u >= v)
            tk::raise(tk::ValueError(), tk::format("edge ({}, {}) does not follow the computational order", u, v));
        // A linear search of the row drops repeated edges, so (0, 1) given twice yields a single
        // successor.
        if (std::find(t.succ[u].begin(), t.succ[u].end(), v) == t.succ[u].end()) t.succ[u].push_back(v);
    }
    for (py::handle i : inputs) t.is_input[node_index(i, n)] = 1;
    for (py::handle i : outputs) t.is_output[node_index(i, n)] = 1;
    // Sorting makes `successors` return nodes in computational order. It also makes the stored
    // rows the same whatever order the edges came in.
    for (auto& row : t.succ) std::sort(row.begin(), row.end());
    store_topology(self, node_list, t);
}

py::object build_model_graph(py::object layers, py::object edges, py::object inputs, py::object outputs,
                             py::object names) {
    // Nodes get their depth in this (native) graph; subgraphs keep it.
    py::list layer_list = tk::copy_list(layers);
    // One None per layer stands in for the nodes while the constructor checks the edges. That way
    // depths are computed only on a checked topology.
    py::list placeholder;
    for (size_t i = 0; i < py::len(layer_list); ++i) placeholder.append(py::none());
    py::object graph = cls_of("ModelGraph")(placeholder, edges, inputs, outputs);
    // The depths come from the stored topology, so duplicate edges are already gone. An input node
    // has depth 0, and so does a node with no predecessors.
    std::vector<long> depth = model_graph::depths(read_topology(graph));
    py::list nodes;
    py::object node_cls = cls_of("GraphNode");
    for (size_t i = 0; i < py::len(layer_list); ++i) {
        // `names` is indexed by position, so when given it needs at least one entry per layer.
        py::object name = names.is_none() ? py::object(py::none()) : py::object(names[py::int_(i)]);
        nodes.append(node_cls(layer_list[i], name, depth[i]));
    }
    // The placeholder list is replaced by the GraphNodes. The topology stays as the constructor
    // stored it.
    graph.attr("_nodes") = nodes;
    return graph;
}

void define_model_graph(py::module_& m) {
    tk::ClassBuilder(m, "ModelGraph")
        .doc(R"(The model's computation graph: nodes in computational (topological) order, their edges, and the input and output nodes.

Example
-------
>>> g = ModelGraph.build([conv1, relu, conv2, fc], [(0, 1), (1, 2), (2, 3)], inputs=[0], outputs=[3])
>>> g.nodes_layer_filter(lambda l: l is not relu).to_layers()   # [conv1, conv2, fc]
>>> [v.to_layers() for v in g.distance_from_outputs_view(ReLU)]   # [[conv1], [relu, conv2, fc]])")
        .def("__init__(self, nodes, edges, inputs, outputs)", &init_model_graph,
             R"(A graph over `nodes` in computational order.

Parameters
----------
edges : (u, v) pairs of node indices with u < v; ValueError for an edge pointing backward.
inputs, outputs : indices of the input and output nodes.)")
        .def_static("build(layers, edges, inputs, outputs, names=None)", &build_model_graph,
                    "A graph with one `GraphNode` per layer, named from `names` and given its depth from "
                    "the inputs; the other arguments as for the constructor.")
        .def("__len__(self)", [](py::object self) { return py::len(self.attr("_nodes")); })
        .def_property("nodes", [](py::object self) { return tk::copy_list(self.attr("_nodes")); },
                      "The nodes in computational order (a new list).")
        .def_property("inputs", [](py::object self) { return node_set(self, "_inputs"); }, "The set of input nodes.")
        .def_property("outputs", [](py::object self) { return node_set(self, "_outputs"); },
                      "The set of output nodes.")
        .def("successors(self, node)", [](py::object self, py::object node) {
            py::list nodes = self.attr("_nodes"), out;
            Topology t = read_topology(self);
            // The node is located before the row is read, so a foreign node raises ValueError. The
            // row is already ascending.
            for (int j : t.succ[index_in(self, node)]) out.append(nodes[j]);
            return out;
        }, "The nodes `node` feeds, in computational order; ValueError for a node of another graph.")
        .def("predecessors(self, node)", [](py::object self, py::object node) {
            // Only successor rows are stored, so finding the predecessors means scanning every row
            // for the target. Scanning u upward yields them in computational order.
            int target = index_in(self, node);
            py::list nodes = self.attr("_nodes"), out;
            Topology t = read_topology(self);
            for (int u = 0; u < t.size(); ++u)
                if (std::find(t.succ[u].begin(), t.succ[u].end(), target) != t.succ[u].end()) out.append(nodes[u]);
            return out;
        }, "The nodes that feed `node`, in computational order; ValueError for a node of another graph.")
        .def("nodes_layer_filter(self, pred)", [](py::object self, py::object pred) {
            return make_view(filter_nodes(self.attr("_nodes"), pred, true));
        }, "A view of the nodes whose layer passes pred(layer), in computational order.")
        .def("subgraph(self, node_view, preserve_connectivity=True)", &subgraph,
             "The graph on the nodes of `node_view`. With `preserve_connectivity`, two kept nodes joined "
             "through dropped ones stay joined, and the roles of dropped inputs and outputs go to the kept "
             "nodes at the ends: inputs to the kept nodes the inputs reach through dropped ones before any "
             "other kept node they reach; each output to the kept nodes it is reached from through dropped "
             "ones after any other kept node it is reached from (a kept node past which a path runs on to "
             "another, a residual stream's, is no end).")
        .def("endpoints_trimmed_view(self)", [](py::object self) {
            // The union of the input and output node sets. Every node in it is dropped, and its
            // role passes to the nearest kept nodes through the connectivity-preserving subgraph.
            py::set ends = self.attr("inputs") | self.attr("outputs");
            py::list keep;
            for (py::handle node : self.attr("_nodes"))
                if (!tk::contains(ends, node)) keep.append(node);
            return subgraph(self, make_view(keep), true);
        }, "The subgraph without its input and output nodes, connectivity preserved.")
        .def("computational_view(self)", [](py::object self) { return make_view(self.attr("_nodes")); },
             "A view of every node in computational order.")
        .def("distance_from_outputs_view(self, types, grouped=True, shortest_path=True, reverse=True, "
             "include_output_nodes=True)",
             [](py::object self, py::object types, bool grouped, bool shortest_path, bool reverse, bool include) {
                 // from_outputs is true here: distances run backward along successors from the
                 // output nodes.
                 return distance_view(self, types, grouped, shortest_path, reverse, include, true);
             },
             R"(The nodes grouped by their distance from the outputs, counted in nodes whose layer is an instance of `types`, along the shortest path (the longest without `shortest_path`). Nodes with no path to an output are left out, and the output nodes too without `include_output_nodes`.

Returns
-------
One view per distance, nearest last unless `reverse` is False (one flat view without `grouped`); computational order inside a view.)")
        .def("distance_from_inputs_view(self, types, grouped=True, shortest_path=True, reverse=False, "
             "include_input_nodes=True)",
             [](py::object self, py::object types, bool grouped, bool shortest_path, bool reverse, bool include) {
                 // from_outputs is false: distances run forward from the input nodes, and reverse
                 // defaults to False, so the nearest group comes first.
                 return distance_view(self, types, grouped, shortest_path, reverse, include, false);
             },
             "As `distance_from_outputs_view`, measured from the inputs; nearest first unless `reverse`.")
        .def("__repr__(self)", [](py::object self) {
            return tk::format("<ModelGraph: {} nodes>", py::len(self.attr("_nodes")));
        })
        .finish();
}

}  // namespace

// Registers GraphNode, NodeView and ModelGraph on `m`, in that order.
void define_graph_views(py::module_& m) {
    define_graph_node(m);
    define_node_view(m);
    define_model_graph(m);
}

}  // namespace model
