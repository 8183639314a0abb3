"""The model graph's views on small hand-made graphs (plain objects as layers)."""
import pytest

from tarvelo.framework.model import ModelGraph, NodeView


class Op:
    """A graph operation that counts as a layer in distance views only when it is a `Layer`."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


class Layer(Op):
    pass


def make(layout, edges, inputs, outputs):
    """layout: "a b* c" where * marks a non-layer op; edges as name pairs."""
    names = layout.split()
    layers = [Op(n[:-1]) if n.endswith("*") else Layer(n) for n in names]
    clean = [repr(layer) for layer in layers]
    idx = {n: i for i, n in enumerate(clean)}
    return ModelGraph.build(layers, [(idx[a], idx[b]) for a, b in edges], [idx[n] for n in inputs],
                            [idx[n] for n in outputs], names=clean)


def names(nodes):
    return [n.name for n in nodes]


# in -> a -> r* -> b -> add* -> fc -> out, with the skip a -> add
RESIDUAL = ("a r* b add* fc", [("a", "r"), ("r", "b"), ("b", "add"), ("a", "add"), ("add", "fc")], ["a"], ["fc"])


def test_build_orders_nodes_and_measures_depth_by_longest_path():
    g = make(*RESIDUAL)
    assert len(g) == 5 and names(g.computational_view()) == ["a", "r", "b", "add", "fc"]
    assert [n.native_depth for n in g.nodes] == [0, 1, 2, 3, 4]
    assert names(g.inputs) == ["a"] and names(g.outputs) == ["fc"]
    assert isinstance(g.inputs, set) and g.inputs | g.outputs == {g.nodes[0], g.nodes[4]}
    add = g.nodes[3]
    assert names(g.predecessors(add)) == ["a", "b"]
    assert names(g.successors(g.nodes[0])) == ["r", "add"]


@pytest.mark.parametrize("edges,error", [([(1, 0)], ValueError), ([(0, 7)], IndexError)])
def test_edges_must_follow_the_computational_order(edges, error):
    with pytest.raises(error):
        ModelGraph.build([Layer("a"), Layer("b")], edges, [0], [1])


def test_subgraph_keeps_connectivity_through_removed_nodes():
    g = make(*RESIDUAL)
    layers_only = g.nodes_layer_filter(lambda layer: isinstance(layer, Layer))
    assert isinstance(layers_only, NodeView) and names(layers_only) == ["a", "b", "fc"]
    sub = g.subgraph(layers_only, preserve_connectivity=True)
    assert names(sub.successors(sub.nodes[0])) == ["b", "fc"]  # a -> add -> fc is kept as a -> fc
    assert names(sub.inputs) == ["a"] and names(sub.outputs) == ["fc"]
    assert [n.native_depth for n in sub.nodes] == [0, 2, 4]  # depths of the native graph stay

    direct = g.subgraph(layers_only, preserve_connectivity=False)
    assert [direct.successors(n) for n in direct.nodes] == [[], [], []]


def test_dropped_endpoints_hand_their_role_on():
    # in -> pre* -> a -> b -> post* -> out: dropping pre and post makes a the input, b the output.
    g = make("pre* a b post*", [("pre", "a"), ("a", "b"), ("b", "post")], ["pre"], ["post"])
    sub = g.subgraph(g.nodes_layer_filter(lambda l: isinstance(l, Layer)))
    assert names(sub.inputs) == ["a"] and names(sub.outputs) == ["b"]


def test_endpoints_trimmed_view_strips_one_ring_per_call():
    g = make("a b c d e", [("a", "b"), ("b", "c"), ("c", "d"), ("d", "e")], ["a"], ["e"])
    once = g.endpoints_trimmed_view()
    assert names(once.computational_view()) == ["b", "c", "d"]
    assert names(once.inputs) == ["b"] and names(once.outputs) == ["d"]
    assert names(once.endpoints_trimmed_view().computational_view()) == ["c"]


def chain(*names):
    return list(zip(names, names[1:]))


# A token model: emb* starts a residual stream that each block reads (f) and writes (g) back to.
STREAM = ("emb* f1 g1 add1* f2 g2 add2* f3 g3 add3* head",
          chain("emb", "f1", "g1", "add1", "f2", "g2", "add2", "f3", "g3", "add3", "head")
          + [("emb", "add1"), ("add1", "add2"), ("add2", "add3")], ["emb"], ["head"])


@pytest.mark.parametrize("graph, first, last", [
    # the stream carries the embedding past f1: the later blocks' layers are no first ones
    (STREAM, ["f1"], ["head"]),
    # the model's input is the stream itself, and the stream is returned without a head
    (("a b add1* c d add2*", chain("a", "b", "add1", "c", "d", "add2") + [("add1", "add2")], ["a", "add1"],
      ["add2"]), ["a"], ["d"]),
    # a second input joins after a layer: the layer reading the join is no first one
    (("c1 join* c3", chain("c1", "join", "c3"), ["c1", "join"], ["c3"]), ["c1"], ["c3"]),
    # a skip from a layer to the output: the layer after it is the last
    (("a r* b add*", chain("a", "r", "b", "add") + [("a", "add")], ["a"], ["add"]), ["a"], ["b"]),
    # a layer whose output is returned besides feeding another, directly or through no other layer
    (("a b", chain("a", "b"), ["a"], ["a", "b"]), ["a"], ["a", "b"]),
    (("a mean* b", [("a", "mean"), ("a", "b")], ["a"], ["mean", "b"]), ["a"], ["a", "b"]),
    # a second input with a layer of its own: that layer is a first one
    (("a m cat* fc", [("a", "cat"), ("m", "cat"), ("cat", "fc")], ["a", "m"], ["fc"]), ["a", "m"], ["fc"]),
], ids=["residual-stream", "stream-in-and-out", "second-input-joins", "skip-to-output", "returned-besides",
        "returned-through-an-operation", "second-input-with-a-layer"])
def test_the_ends_of_the_layers_subgraph_are_its_first_and_last_layers(graph, first, last):
    g = make(*graph)
    sub = g.subgraph(g.nodes_layer_filter(lambda layer: isinstance(layer, Layer)))
    assert sorted(names(sub.inputs)) == first and sorted(names(sub.outputs)) == last


def test_a_second_trimming_strips_the_layers_the_first_made_ends():
    g = make(*STREAM)
    layers = g.subgraph(g.nodes_layer_filter(lambda layer: isinstance(layer, Layer)))
    once = layers.endpoints_trimmed_view()
    assert names(once.computational_view()) == ["g1", "f2", "g2", "f3", "g3"]
    assert names(once.inputs) == ["g1"] and names(once.outputs) == ["g3"]  # g1, g2 also feed the head
    assert names(once.endpoints_trimmed_view().computational_view()) == ["f2", "g2", "f3"]


@pytest.mark.parametrize("shortest,expected", [
    # distance = layers strictly between a node and the output; the skip a -> add is the short way
    (True, [["r"], ["a", "b", "add"], ["fc"]]),
    (False, [["a", "r"], ["b", "add"], ["fc"]]),
])
def test_distance_from_outputs(shortest, expected):
    g = make(*RESIDUAL)
    views = g.distance_from_outputs_view((Layer,), grouped=True, shortest_path=shortest, reverse=True,
                                         include_output_nodes=True)
    assert [names(v) for v in views] == expected


def test_distance_from_inputs_and_options():
    g = make(*RESIDUAL)
    # r is no layer, so b is as far from the input as r; add is reached directly through the skip
    assert [names(v) for v in g.distance_from_inputs_view((Layer,))] == [["a"], ["r", "b", "add", "fc"]]
    longest = g.distance_from_inputs_view((Layer,), shortest_path=False)
    assert [names(v) for v in longest] == [["a"], ["r", "b"], ["add", "fc"]]
    without_inputs = g.distance_from_inputs_view((Layer,), include_input_nodes=False)
    assert [names(v) for v in without_inputs] == [["r", "b", "add", "fc"]]
    flat = g.distance_from_outputs_view((Layer,), grouped=False)
    assert isinstance(flat, NodeView) and names(flat) == ["r", "a", "b", "add", "fc"]
    assert [names(v) for v in g.distance_from_outputs_view((Layer,), reverse=False)][0] == ["fc"]


def test_node_view_filters_keep_order():
    g = make(*RESIDUAL)
    view = g.computational_view()
    assert names(view.filter(lambda n: n.native_depth % 2 == 0)) == ["a", "b", "fc"]
    assert view.nodes_layer_filter(lambda l: not isinstance(l, Layer)).to_layers() == [g.nodes[1].layer,
                                                                                      g.nodes[3].layer]


def test_group_and_view_hold_their_own_lists():
    from tarvelo.framework.model import LayerGroup

    members, meta, nodes = [Layer("a")], {"primitive": "svd"}, ["n1"]
    group, view = LayerGroup(members, meta), NodeView(nodes)
    members.append(Layer("b"))
    meta.clear()
    nodes.append("n2")
    assert len(group.members) == 1 and group.meta == {"primitive": "svd"} and len(view) == 1
    graph = make("a b", [("a", "b")], ["a"], ["b"])
    graph.nodes.clear()
    assert len(graph.nodes) == 2
    given = list(graph.nodes)
    direct = ModelGraph(given, [(0, 1)], [0], [1])
    given.append("stray")  # must not add a node without edges to the built graph
    assert len(direct) == 2 and direct.outputs == {given[1]}
