// Plain graph arithmetic behind the model graph: induced subgraphs, depths and distances over a
// DAG whose node indices are a topological order.
#pragma once

#include <vector>

namespace model_graph {

using Adjacency = std::vector<std::vector<int>>;

// A DAG in topological index order, with its input nodes (fed by the model inputs) and output
// nodes (returned by the model).
struct Topology {
    Adjacency succ;
    std::vector<char> is_input;
    std::vector<char> is_output;

    int size() const { return static_cast<int>(succ.size()); }
    Adjacency predecessors() const;
};

// The graph on the nodes with keep[i] set, renumbered in their old order. With `bridge`, two kept
// nodes joined through dropped nodes stay joined, and the roles of dropped input and output nodes go
// to the kept nodes at the ends: inputs to the kept nodes the inputs reach through dropped nodes that
// no other such node comes before; each dropped output to the kept nodes it is reached from through
// dropped nodes that no other of them comes after.
Topology induced(const Topology& t, const std::vector<char>& keep, bool bridge);

// Depth from the inputs: the longest path, in edges, from an input node; 0 for input nodes.
std::vector<long> depths(const Topology& t);

// Distance from the outputs (or inputs): the number of `counted` nodes strictly between a node and
// the nearest (shortest) or furthest (longest) output (input) node along the path. Output (input)
// nodes have distance 0; a node with no path gets -1.
std::vector<long> distances(const Topology& t, const std::vector<char>& counted, bool from_outputs,
                            bool shortest);

}  // namespace model_graph
