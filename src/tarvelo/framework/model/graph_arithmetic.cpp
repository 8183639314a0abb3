#include "tarvelo/framework/model/graph_arithmetic.hpp"

#include <algorithm>

namespace model_graph {

Adjacency Topology::predecessors() const {
    Adjacency pred(succ.size());
    for (int u = 0; u < size(); ++u)
        for (int v : succ[u]) pred[v].push_back(u);
    return pred;
}

namespace {

// The kept nodes reached from `starts` through dropped nodes only, walking along `ahead` (successors
// from inputs, predecessors from outputs).
std::vector<char> reached_through_dropped(const Adjacency& ahead, const std::vector<char>& keep,
                                          const std::vector<int>& starts) {
    const int n = static_cast<int>(keep.size());
    std::vector<char> seen(n, 0), reached(n, 0);
    std::vector<int> stack(starts.begin(), starts.end());
    while (!stack.empty()) {
        int v = stack.back();
        stack.pop_back();
        if (seen[v]) continue;
        seen[v] = 1;
        if (keep[v]) {
            reached[v] = 1;
            continue;
        }
        for (int w : ahead[v]) stack.push_back(w);
    }
    return reached;
}

// Marks in `role` the nodes of `candidates` that no other candidate comes before: walking in index
// (topological) order when `behind` are the predecessors, in reverse order when they are the
// successors, so "before" is "after" on an output's side.
void mark_foremost(const Adjacency& behind, const std::vector<char>& candidates, bool forward,
                   std::vector<char>& role) {
    const int n = static_cast<int>(candidates.size());
    std::vector<char> past(n, 0);  // some candidate strictly before the node
    for (int k = 0; k < n; ++k) {
        int v = forward ? k : n - 1 - k;
        for (int w : behind[v])
            if (candidates[w] || past[w]) {
                past[v] = 1;
                break;
            }
        if (candidates[v] && !past[v]) role[v] = 1;
    }
}

}  // namespace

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

    // Kept nodes joined directly, or also through dropped nodes when bridging.
    for (int u = 0; u < n; ++u) {
        if (!keep[u]) continue;
        std::vector<int>& row = out.succ[new_index[u]];
        if (bridge) {
            std::vector<char> reached = reached_through_dropped(t.succ, keep, t.succ[u]);
            for (int v = u + 1; v < n; ++v)
                if (reached[v]) row.push_back(new_index[v]);
        } else {
            for (int v : t.succ[u])
                if (keep[v]) row.push_back(new_index[v]);
            std::sort(row.begin(), row.end());
        }
    }

    std::vector<char> first(n, 0), last(n, 0);
    for (int u = 0; u < n; ++u)
        if (keep[u]) {
            first[u] = t.is_input[u];
            last[u] = t.is_output[u];
        }
    if (bridge) {
        const Adjacency pred = t.predecessors();
        // The first layers are those the inputs reach through dropped nodes before any other layer
        // they reach: a residual stream that carries an input past a layer, or a second input that
        // joins the data after a layer, makes no later layer a first one.
        std::vector<int> dropped_inputs;
        for (int u = 0; u < n; ++u)
            if (t.is_input[u] && !keep[u]) dropped_inputs.push_back(u);
        std::vector<char> from_inputs = reached_through_dropped(t.succ, keep, dropped_inputs);
        for (int u = 0; u < n; ++u)
            if (first[u]) from_inputs[u] = 1;
        mark_foremost(pred, from_inputs, true, first);
        // The last layers of each value the model returns: those its data comes from after any other
        // layer it comes from. Each returned value has its own: a layer whose output the model returns
        // besides feeding other layers is the last of that value.
        for (int o = 0; o < n; ++o) {
            if (!t.is_output[o] || keep[o]) continue;
            mark_foremost(t.succ, reached_through_dropped(pred, keep, {o}), false, last);
        }
    }
    for (int u = 0; u < n; ++u)
        if (keep[u]) {
            out.is_input[new_index[u]] = first[u];
            out.is_output[new_index[u]] = last[u];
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
