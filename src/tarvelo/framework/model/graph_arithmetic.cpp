#include "tarvelo/framework/model/graph_arithmetic.hpp"

#include <algorithm>
#include <set>

namespace model_graph {

Adjacency Topology::predecessors() const {
    Adjacency pred(succ.size());
    for (int u = 0; u < size(); ++u)
        for (int v : succ[u]) pred[v].push_back(u);
    return pred;
}

Topology induced(const Topology& t, const std::vector<char>& keep, bool bridge) {
    const int n = t.size();
    std::vector<int> new_index(n, -1);
    int count = 0;
    for (int i = 0; i < n; ++i)
        if (keep[i]) new_index[i] = count++;

    Topology out;
    out.succ.assign(count, {});
    out.is_input.assign(count, 0);
    out.is_output.assign(count, 0);

    // Walks forward from `start` through dropped nodes (only when bridging), reporting the kept
    // nodes it reaches and whether it ran into a dropped output node.
    auto walk = [&](const std::vector<int>& start, std::set<int>& reached, bool& hits_output) {
        std::vector<char> seen(n, 0);
        std::vector<int> stack(start.begin(), start.end());
        while (!stack.empty()) {
            int v = stack.back();
            stack.pop_back();
            if (seen[v]) continue;
            seen[v] = 1;
            if (keep[v]) {
                reached.insert(new_index[v]);
                continue;
            }
            if (!bridge) continue;
            if (t.is_output[v]) hits_output = true;
            for (int w : t.succ[v]) stack.push_back(w);
        }
    };

    for (int u = 0; u < n; ++u) {
        if (!keep[u]) continue;
        std::set<int> reached;
        bool hits_output = false;
        walk(t.succ[u], reached, hits_output);
        out.succ[new_index[u]].assign(reached.begin(), reached.end());
        out.is_output[new_index[u]] = t.is_output[u] || hits_output;
        if (t.is_input[u]) out.is_input[new_index[u]] = 1;
    }
    // Inputs that were dropped hand their role on to the kept nodes they feed.
    std::vector<int> dropped_inputs;
    for (int u = 0; u < n; ++u)
        if (t.is_input[u] && !keep[u]) dropped_inputs.push_back(u);
    if (bridge && !dropped_inputs.empty()) {
        std::set<int> reached;
        bool ignored = false;
        walk(dropped_inputs, reached, ignored);
        for (int v : reached) out.is_input[v] = 1;
    }
    return out;
}

std::vector<long> depths(const Topology& t) {
    const Adjacency pred = t.predecessors();
    std::vector<long> depth(t.size(), 0);
    for (int v = 0; v < t.size(); ++v) {
        long best = t.is_input[v] ? 0 : -1;
        for (int p : pred[v]) best = std::max(best, depth[p] + 1);
        depth[v] = best < 0 ? 0 : best;
    }
    return depth;
}

std::vector<long> distances(const Topology& t, const std::vector<char>& counted, bool from_outputs,
                            bool shortest) {
    const int n = t.size();
    const Adjacency pred = t.predecessors();
    const Adjacency& toward = from_outputs ? t.succ : pred;
    const std::vector<char>& origin = from_outputs ? t.is_output : t.is_input;
    std::vector<long> dist(n, -1);
    // Nodes toward the origin are settled first: successors for outputs, predecessors for inputs.
    for (int k = 0; k < n; ++k) {
        int v = from_outputs ? n - 1 - k : k;
        if (origin[v]) {
            dist[v] = 0;
            continue;
        }
        long best = -1;
        for (int w : toward[v]) {
            if (dist[w] < 0) continue;
            long candidate = dist[w] + (counted[w] ? 1 : 0);
            if (best < 0 || (shortest ? candidate < best : candidate > best)) best = candidate;
        }
        dist[v] = best;
    }
    return dist;
}

}  // namespace model_graph
