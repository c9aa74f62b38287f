"""Edges loaded from a DataFrame, and what a Graph refuses at construction.

Edges of the graph's own edge concept load from a frame by lookups of its
columns, one edge per row (parallel edges included); the algorithms' answers
are checked against pandas over the same frame. A node or edge concept that
is not a concept is refused when the graph is built, and the advice of the
refusal for a relationship is run as written.
"""

from __future__ import annotations

import re

import pandas as pd
import pytest

from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.types import Float, Integer, String

ROADS = pd.DataFrame(
    {
        "a": ["a", "b", "c", "a", "a"],
        "b": ["b", "c", "a", "d", "b"],  # a -> b twice: a multigraph keeps both
        "km": [1.0, 2.0, 3.0, 5.0, 4.0],
        "road": ["r1", "r2", "r3", "r4", "r5"],
    }
)


def out_degrees(g, weighted: bool) -> dict:
    n = g.Node.ref()
    value = Float.ref("v") if weighted else Integer.ref("v")
    algorithm = g.weighted_outdegree() if weighted else g.outdegree()
    frame = g.model.select(n.id, value).where(algorithm(n, value)).to_df()
    return dict(zip(frame["id"], frame["v"], strict=True))


def expected_out(weighted: bool, frame: pd.DataFrame = ROADS) -> dict:
    by_source = frame.groupby("a")["km"].sum() if weighted else frame.groupby("a").size()
    return {node: by_source.get(node, 0) for node in "abcd"}


@pytest.mark.parametrize(
    ("weighted", "with_id"),
    [(False, False), (True, False), (True, True), (False, True)],
)
def test_edges_load_from_a_frame_by_lookups(model, weighted, with_id):
    g = Graph(model, directed=True, weighted=weighted)
    model.define(*(g.Node.new(id=name) for name in "abcd"))
    roads = model.data(ROADS)
    fields = {"src": g.Node.lookup(id=roads.a), "dst": g.Node.lookup(id=roads.b)}
    if weighted:
        fields["weight"] = roads.km
    if with_id:
        fields["id"] = roads.road
    model.define(g.Edge.new(**fields))
    assert g.num_edges().to_dict() == [{"var_0": len(ROADS)}]
    assert out_degrees(g, weighted) == pytest.approx(expected_out(weighted))
    if with_id:
        ids = {row[0] for row in model.con.execute("SELECT id FROM edge").fetchall()}
        assert ids == set(ROADS["road"])


def test_a_second_frame_adds_its_edges_and_literal_edges_still_load(model):
    g = Graph(model, directed=True, weighted=True)
    model.define(*(g.Node.new(id=name) for name in "abcd"))
    first, second = ROADS.iloc[:3], ROADS.iloc[3:]
    for part in (first, second):
        frame = model.data(part)
        model.define(
            g.Edge.new(
                src=g.Node.lookup(id=frame.a), dst=g.Node.lookup(id=frame.b), weight=frame.km
            )
        )
    model.define(g.Edge.new(src=g.Node.lookup(id="d"), dst=g.Node.lookup(id="c"), weight=0.5))
    assert g.num_edges().to_dict() == [{"var_0": len(ROADS) + 1}]
    extra = pd.DataFrame({"a": ["d"], "b": ["c"], "km": [0.5]})
    assert out_degrees(g, True) == pytest.approx(expected_out(True, pd.concat([ROADS, extra])))


def social(model):
    person = model.Concept("Person", identify_by={"id": String})
    person.follows = model.Relationship(f"{person} follows {person:other}")
    model.define(*(person.new(id=name) for name in "abc"))
    pairs = [("a", "b"), ("b", "c"), ("a", "c")]
    model.define(*(person.follows(person.lookup(id=x), person.lookup(id=y)) for x, y in pairs))
    return person, pairs


def test_a_relationship_as_edge_concept_is_refused_with_advice_that_runs(model):
    person, pairs = social(model)
    with pytest.raises(TypeError) as refused:
        Graph(
            model, directed=True, weighted=False, node_concept=person, edge_concept=person.follows
        )
    message = str(refused.value)
    assert message.startswith(
        "Graph(edge_concept=Person.follows): edge_concept is the concept whose entities are "
        "the edges, but Person.follows is a relationship. Make a concept of its pairs, keyed "
        "by them, and pass that with its two links:\n"
    )
    assert set(model._concepts) == {"Person"}  # refused before anything was declared
    # The advice, run as written, gives a graph over the relationship's pairs.
    advice = "\n".join(line[4:] for line in message.split("\n")[1:])
    advice = re.sub(r"\n {10}", " ", advice)
    names = {"model": model, "Person": person, "Graph": Graph}
    exec(advice, names)  # noqa: S102 - the message's own code
    g = names["g"]
    expected = pd.DataFrame(pairs, columns=["a", "b"]).groupby("a").size()
    assert out_degrees(g, False) == {n: expected.get(n, 0) for n in "abc"}
    # The pairs stay live: a new follow is a new edge.
    model.define(person.follows(person.lookup(id="c"), person.lookup(id="a")))
    assert out_degrees(g, False)["c"] == 1


@pytest.mark.parametrize(
    ("argument", "given", "message"),
    [
        (
            "edge_concept",
            lambda p: p.ref(),
            r"^Graph\(edge_concept=\.\.\.\) must be a Concept, got ConceptReference .*\. "
            r"Pass the concept itself, edge_concept=Person\.$",
        ),
        (
            "node_concept",
            lambda p: p.ref(),
            r"^Graph\(node_concept=\.\.\.\) must be a Concept, got ConceptReference .*\. "
            r"Pass the concept itself, node_concept=Person\.$",
        ),
        (
            "edge_concept",
            lambda p: "Edge",
            r"^Graph\(edge_concept=\.\.\.\) must be a Concept, got str 'Edge'\. Pass a concept "
            r'of the model, e\.g\. edge_concept=model\.Concept\("Person"\)\.$',
        ),
        (
            "node_concept",
            lambda p: p.follows,
            r"^Graph\(node_concept=\.\.\.\) must be a Concept, got PropertyReference ",
        ),
        (
            "edge_concept",
            lambda p: p.follows.prop_obj,
            r"^Graph\(edge_concept=Person\.follows\): edge_concept is the concept whose",
        ),
    ],
)
def test_concepts_that_are_not_concepts_are_refused_at_construction(
    model, argument, given, message
):
    person, _ = social(model)
    with pytest.raises(TypeError, match=message):
        Graph(model, directed=True, weighted=False, **{argument: given(person)})
    assert set(model._concepts) == {"Person"}
