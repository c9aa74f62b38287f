"""Rules registered straight with the engine whose bodies read through an aggregate:
every aggregate of the engine's function vocabulary counts for stratification, so a
rule whose body aggregates the column it writes is refused, and the same body over a
lower stratum evaluates to the answer hand-written SQL gives."""

from __future__ import annotations

import duckdb
import pytest

from korvo_duckdb.types import Float, Integer

EDGES = [(1, 2), (1, 3), (2, 3), (3, 1), (4, 1)]
VALUES = {1: -2.0, 2: 1.0, 3: 4.0, 4: 0.5}


def graph(model):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.val = model.Property(f"{N} holds {Float:val}")
    N.score = model.Property(f"{N} scores {Float:score}")
    model.define(*(N.new(id=i, val=v) for i, v in VALUES.items()))
    pairs = ", ".join(f"({a}, {b})" for a, b in EDGES)
    model.con.execute(f"INSERT INTO rel_node_edge_node VALUES {pairs}")
    # registers the catalog; the model itself declares no rules
    model.where(N.ref()).select(N.ref().id).to_df()


def register(model, name: str, aggregate: str, writes: str) -> None:
    """`A.<writes> = 1.0` for each A whose targets' vals, aggregated per A, exceed 0."""
    body = (
        "[9,,,[10,,,][11,,,[14,edge,A,[5,,B]]"
        f"[2,>,,[6,{aggregate},,[1,val,B][12,,,[0,A,Node]]][5,,0]]]"
        "[12,,,[0,A,Node]][13,,,[0,A,Node][0,B,Node]][15,,,]]"
    )
    rule = f"[22,{name},,[2,%3D,,[1,{writes},A][5,,1.0]]{body}]"
    model.con.execute("SELECT drev_register_datalog_rule(?, ?)", [name, rule]).fetchall()


# aggregates the vocabulary lists beyond count, sum, min, max and avg
AGGREGATES = ["median", "product", "var_pop", "mode"]


@pytest.mark.parametrize("aggregate", AGGREGATES)
def test_a_body_aggregating_the_column_its_head_writes_is_not_stratifiable(model, aggregate):
    graph(model)
    register(model, "own", aggregate, "val")
    before = model.con.execute("SELECT id, val FROM node ORDER BY id").fetchall()
    with pytest.raises(duckdb.Error, match="rule 'own' is not stratifiable: .*'node.val'"):
        model.con.execute("SELECT drev_evaluate_datalog_rules()").fetchall()
    assert model.con.execute("SELECT id, val FROM node ORDER BY id").fetchall() == before


@pytest.mark.parametrize("aggregate", AGGREGATES)
def test_the_same_body_over_a_lower_stratum_matches_hand_written_sql(model, aggregate):
    graph(model)
    register(model, "lower", aggregate, "score")
    model.con.execute("SELECT drev_evaluate_datalog_rules()").fetchall()
    got = model.con.execute("SELECT id FROM node WHERE score = 1.0 ORDER BY id").fetchall()
    expected = model.con.execute(
        f"SELECT e.source_id FROM rel_node_edge_node e JOIN node b ON b.id = e.target_id "
        f"GROUP BY e.source_id HAVING {aggregate}(b.val) > 0 ORDER BY 1"
    ).fetchall()
    assert got == expected and expected
