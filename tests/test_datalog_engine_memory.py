"""Recursive rules on both of the engine's roads: "memory" (refusing any rule the in-memory
evaluator does not take, so these tests prove it runs) and "sql" (rounds of SQL). Every answer
is checked against a hand-written recursive CTE over the same rows."""

from __future__ import annotations

import pytest
from weighted_graph import declare_weighted_graph

from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer, String

DATALOG_EVALUATORS = ["memory", "sql"]


def rows(model, sql: str, params=None) -> list:
    return [tuple(r) for r in model.con.execute(sql, params or []).fetchall()]


def pairs(model, rel, concept, key: str) -> list:
    x, y = concept.ref(), concept.ref()
    frame = (
        model.where(rel(x, y))
        .select(getattr(x, key).alias("s"), getattr(y, key).alias("t"))
        .to_df()
    )
    return sorted(map(tuple, frame[["s", "t"]].itertuples(index=False)))


@pytest.mark.parametrize("write", ["auto", "rebuild"])
def test_same_generation_on_a_tree(model, write):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.parent = model.Relationship(f"{N} has parent {N:dst}")
    N.sg = model.Relationship(f"{N} is of the same generation as {N:dst}")
    model.define(*(N.new(id=i) for i in range(1, 16)))
    # a binary tree: i's parent is i // 2
    model.con.execute("INSERT INTO rel_node_parent_node SELECT range, range // 2 FROM range(2, 16)")
    # "rebuild": even the first write builds the table again, in key order
    model.con.execute(f"SET drev_datalog_write = '{write}'")
    a, b, p, q = N.ref(), N.ref(), N.ref(), N.ref()
    model.where(N.parent(a, p), N.parent(b, p), a != b).define(N.sg(a, b))
    model.where(N.parent(a, p), N.parent(b, q), N.sg(p, q)).define(N.sg(a, b))
    cte = """
        WITH RECURSIVE sg(x, y) AS (
            SELECT a.source_id, b.source_id FROM rel_node_parent_node a
            JOIN rel_node_parent_node b ON a.target_id = b.target_id AND a.source_id <> b.source_id
            UNION
            SELECT a.source_id, b.source_id FROM sg
            JOIN rel_node_parent_node a ON a.target_id = sg.x
            JOIN rel_node_parent_node b ON b.target_id = sg.y
        ) SELECT x, y FROM sg ORDER BY ALL
        """
    expected = rows(model, cte)
    assert pairs(model, N.sg, N, "id") == expected
    # each level of 2^k nodes pairs every two distinct nodes: 2 + 12 + 56
    assert len(expected) == 70
    # node 3 loses its parent: its subtree's pairs with the rest go, as the track table says
    model.con.execute("DELETE FROM rel_node_parent_node WHERE source_id = 3")
    expected = rows(model, cte)
    assert pairs(model, N.sg, N, "id") == expected
    assert len(expected) < 70


def test_text_keys_cycles_and_a_recursive_stratum_over_a_negation(model):
    C = model.Concept("City", identify_by={"name": String})
    C.road = model.Relationship(f"{C} has a road to {C:dst}")
    C.closed = model.Relationship(f"{C} has its road closed to {C:dst}")
    C.open_road = model.Relationship(f"{C} has an open road to {C:dst}")
    C.reach = model.Relationship(f"{C} reaches {C:dst}")
    model.define(*(C.new(name=n) for n in ["ab", "cd", "ef", "gh", "ij"]))
    road = [("ab", "cd"), ("cd", "ef"), ("ef", "ab"), ("gh", "gh"), ("ef", "gh"), ("gh", "ij")]
    model.con.executemany("INSERT INTO rel_city_road_city VALUES (?, ?)", road)
    model.con.execute("INSERT INTO rel_city_closed_city VALUES ('gh', 'ij')")
    a, b, c = C.ref(), C.ref(), C.ref()
    # the open roads are a lower stratum, read by the recursion's first rule
    model.where(C.road(a, b), ~C.closed(a, b)).define(C.open_road(a, b))
    model.where(C.open_road(a, b)).define(C.reach(a, b))
    model.where(C.reach(a, b), C.open_road(b, c)).define(C.reach(a, c))
    closure = """
        WITH RECURSIVE r(s, t) AS (
            SELECT source_id, target_id FROM rel_city_road_city
            WHERE (source_id, target_id) NOT IN (SELECT (source_id, target_id) FROM rel_city_closed_city)
            UNION
            SELECT r.s, e.target_id FROM r JOIN rel_city_road_city e ON e.source_id = r.t
            WHERE (e.source_id, e.target_id) NOT IN (SELECT (source_id, target_id) FROM rel_city_closed_city)
        ) SELECT s, t FROM r ORDER BY ALL
    """
    got = pairs(model, C.reach, C, "name")
    assert got == rows(model, closure) and ("gh", "gh") in got and len(got) == 13
    # reopening the road grows the closure; cutting the cycle shrinks it
    model.con.execute("DELETE FROM rel_city_closed_city")
    model.con.execute("DELETE FROM rel_city_road_city WHERE source_id = 'ef' AND target_id = 'ab'")
    got = pairs(model, C.reach, C, "name")
    assert got == rows(model, closure) and ("ab", "ij") in got and ("ef", "ab") not in got


def test_shortest_distances_from_a_source_over_a_cycle(model):
    edges = [
        (1, 2, 4.0),
        (1, 3, 1.0),
        (3, 2, 2.0),
        (2, 4, 1.0),
        (4, 1, 0.5),
        (4, 5, 3.0),
        (5, 5, 0.0),
    ]
    N, E = declare_weighted_graph(model, 7, edges)
    N.dist = model.Property(f"{N} lies at {Float:dist}")
    a, b, e = N.ref(), N.ref(), E.ref()
    model.where(a.id == 1).define(a.dist(0.0))
    model.where(e.src == a, e.dst == b).define(b.dist(agg.min(a.dist + e.w)))
    # Every walk of at most 7 edges from 1, the best per node (no node is further than that).
    expected = rows(
        model,
        """
        WITH RECURSIVE d(node, dist, hops) AS (
            SELECT 1, 0.0::DOUBLE, 0
            UNION ALL
            SELECT e.dst_id, d.dist + e.w, d.hops + 1 FROM d JOIN edge e ON e.src_id = d.node WHERE d.hops < 7
        ) SELECT node, min(dist) FROM d GROUP BY node ORDER BY node
        """,
    )
    assert rows(model, "SELECT id, dist FROM node WHERE dist IS NOT NULL ORDER BY id") == expected
    assert expected == [(1, 0.0), (2, 3.0), (3, 1.0), (4, 4.0), (5, 7.0)]
    # a shorter edge to 5 lowers it; deleting it gives the old value back
    model.define(E.new(id=99, src=N.lookup(id=3), dst=N.lookup(id=5), w=1.5))
    assert rows(model, "SELECT dist FROM node WHERE id = 5") == [(2.5,)]
    model.con.execute("DELETE FROM edge WHERE id = 99")
    assert rows(model, "SELECT dist FROM node WHERE id = 5") == [(7.0,)]


def test_shortest_distances_over_text_keys(model):
    # Text keys take the written values through a join on the key, integer keys
    # (above) through a lookup by key: both give the same answer.
    C = model.Concept("Town", identify_by={"name": String})
    R = model.Concept("Road", identify_by={"id": Integer})
    R.src = model.Property(f"{R} leaves {C:src}")
    R.dst = model.Property(f"{R} reaches {C:dst}")
    R.w = model.Property(f"{R} is {Float:w} long")
    C.dist = model.Property(f"{C} lies at {Float:dist}")
    model.define(*(C.new(name=n) for n in ["a", "b", "c", "d", "lone"]))
    roads = [("a", "b", 4.0), ("a", "c", 1.0), ("c", "b", 2.0), ("b", "d", 1.0), ("d", "a", 0.5)]
    model.define(
        *(
            R.new(id=i, src=C.lookup(name=s), dst=C.lookup(name=t), w=w)
            for i, (s, t, w) in enumerate(roads)
        )
    )
    a, b, r = C.ref(), C.ref(), R.ref()
    model.where(a.name == "a").define(a.dist(0.0))
    model.where(r.src == a, r.dst == b).define(b.dist(agg.min(a.dist + r.w)))
    assert rows(model, "SELECT name, dist FROM town ORDER BY name") == [
        ("a", 0.0),
        ("b", 3.0),
        ("c", 1.0),
        ("d", 4.0),
        ("lone", None),
    ]


def test_a_rule_the_memory_road_does_not_take_is_named_or_evaluated_by_sql(
    model, datalog_evaluator
):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.low = model.Relationship(f"{N} reaches through low nodes {N:dst}")
    model.define(*(N.new(id=i) for i in range(1, 6)))
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3), (3, 4), (4, 5)")
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.low(a, b))
    # a condition on a value is not a relationship call: SQL rounds evaluate it
    model.where(N.low(a, b), N.edge(b, c), b.id < 4).define(N.low(a, c))
    if datalog_evaluator == "memory":
        with pytest.raises(
            ValueError, match=r"in-memory evaluator does not take rule writing [\w.]+"
        ):
            model.flush_and_evaluate()
        model.con.execute("SET drev_datalog_evaluator = 'auto'")
    assert pairs(model, N.low, N, "id") == [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4), (4, 5)]
    model.con.execute("SET drev_datalog_evaluator = 'fastest'")
    with pytest.raises(Exception, match="must be 'auto', 'memory' or 'sql'"):
        model.con.execute("SELECT drev_evaluate_datalog_rules()").fetchall()


def test_a_fold_reading_its_value_only_in_a_condition(model, datalog_evaluator):
    # The value folded (min of a weight sum) does not read dist; only the
    # condition does, so each node's value is not a product of its source's:
    # the in-memory fold must not take it for one.
    edges = [(1, 2, 4.0), (2, 3, 1.0), (3, 4, 2.0), (4, 1, 0.5)]
    N, E = declare_weighted_graph(model, 5, edges)
    E.w2 = model.Property(f"{E} costs {Float:w2}")
    N.dist = model.Property(f"{N} lies at {Float:dist}")
    model.con.execute("UPDATE edge SET w2 = 10 * id")
    a, b, e = N.ref(), N.ref(), E.ref()
    model.where(a.id == 1).define(a.dist(0.0))
    model.where(e.src == a, e.dst == b, a.dist < 100).define(b.dist(agg.min(e.w + e.w2)))
    if datalog_evaluator == "memory":
        with pytest.raises(ValueError, match="does not read the value it sets directly"):
            model.flush_and_evaluate()
        model.con.execute("SET drev_datalog_evaluator = 'auto'")
    # 1 is the seed (0 beats 4 -> 1's 40.5); each edge then adds its own weights once
    assert rows(model, "SELECT id, dist FROM node WHERE dist IS NOT NULL ORDER BY id") == [
        (1, 0.0),
        (2, 14.0),
        (3, 21.0),
        (4, 32.0),
    ]


def test_a_negated_read_of_one_column_by_a_rule_setting_another_of_the_same_table(model):
    # 5 is reached at 5.0 by its own edge first, and at 2.0 by the longer path later
    edges = [(1, 2, 0.5), (2, 3, 0.5), (3, 4, 0.5), (4, 5, 0.5), (1, 5, 5.0), (5, 6, 2.0)]
    N, E = declare_weighted_graph(model, 6, edges)
    N.dist = model.Property(f"{N} lies at {Float:dist}")
    N.label = model.Property(f"{N} is labelled {String:label}")
    a, b, e = N.ref(), N.ref(), E.ref()
    model.where(a.id == 1).define(a.dist(0.0))
    model.where(e.src == a, e.dst == b).define(b.dist(agg.min(a.dist + e.w)))
    # Reads dist under a negation and sets label, another column of the same table:
    # it waits for every distance, so no label is set from a distance not yet final.
    model.where(a, ~(a.dist < 3.0)).define(a.label("far"))
    model.flush_and_evaluate()
    assert rows(model, "SELECT id, dist, label FROM node ORDER BY id") == [
        (1, 0.0, None),
        (2, 0.5, None),
        (3, 1.0, None),
        (4, 1.5, None),
        (5, 2.0, None),
        (6, 4.0, "far"),
    ]
    assert rows(model, "SELECT id FROM node WHERE label = 'far'") == rows(
        model, "SELECT id FROM node WHERE NOT (dist < 3.0)"
    )
    strata = model.con.execute("SELECT drev_datalog_dependencies_json()").fetchone()[0]
    assert strata.count('"stratum":1') == 1  # the label's rule alone, after the distances


def test_a_variable_bound_only_by_an_inequality_ranges_over_its_concept(model, datalog_evaluator):
    # z is named by no relationship call: the body holds a row for each node
    # other than a, so with a single node the first rule derives nothing.
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.reach = model.Relationship(f"{N} reaches {N:dst}")
    model.define(N.new(id=1))
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 1)")
    a, b, c, z = N.ref(), N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b), a != z).define(N.reach(a, b))
    model.where(N.reach(a, b), N.edge(b, c)).define(N.reach(a, c))
    assert pairs(model, N.reach, N, "id") == []
    model.define(N.new(id=2))
    assert pairs(model, N.reach, N, "id") == [(1, 1)]


def declare_reach(model, edges, step: str, hand=()):
    """Nodes 1..24, `edges`, the reach pairs `hand` stored by hand before any rule,
    and reach closed by reach(a, b), edge(b, c) ("carried": the head's source rides
    along) or edge(a, b), reach(b, c) ("prepended")."""
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.reach = model.Relationship(f"{N} reaches {N:dst}")
    model.define(*(N.new(id=i) for i in range(1, 25)))
    model.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", edges)
    if hand:
        model.con.executemany("INSERT INTO rel_node_reach_node VALUES (?, ?)", hand)
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.reach(a, b))
    if step == "carried":
        model.where(N.reach(a, b), N.edge(b, c)).define(N.reach(a, c))
    else:
        model.where(N.edge(a, b), N.reach(b, c)).define(N.reach(a, c))
    return N


def reach_from(model, step: str, hand: list, source: int) -> list:
    """What `source` reaches by the rules, in SQL: the rows stored by hand in
    reach are facts the rules start from."""
    held = " UNION ALL ".join(f"SELECT {s} AS s, {t} AS t" for s, t in hand)
    if step == "carried":
        # the source's edges and held rows, then edges from whatever they reach
        sql = f"""
            WITH RECURSIVE r(t) AS (
                SELECT target_id FROM rel_node_edge_node WHERE source_id = ?
                UNION SELECT t FROM ({held}) WHERE s = ?
                UNION SELECT e.target_id FROM r JOIN rel_node_edge_node e ON e.source_id = r.t
            ) SELECT t FROM r ORDER BY t"""
    else:
        # the nodes the source walks to (itself included), then one edge or held row
        sql = f"""
            WITH RECURSIVE w(n) AS (
                SELECT ?::BIGINT UNION SELECT ?::BIGINT
                UNION SELECT e.target_id FROM w JOIN rel_node_edge_node e ON e.source_id = w.n
            ) SELECT DISTINCT f.t FROM w JOIN (
                SELECT source_id AS s, target_id AS t FROM rel_node_edge_node UNION ALL {held}
            ) f ON f.s = w.n ORDER BY f.t"""
    return [t for (t,) in model.con._con.execute(sql, [source, source]).fetchall()]


# 21..24 lead into the rest, which never leads back
APART = [(21, 22), (22, 23), (23, 24), (24, 1)]
REACH_GRAPHS = {
    # a cycle with a tail into 6
    "sparse": [(1, 2), (2, 3), (3, 1), (3, 4), (4, 6), *APART],
    # three edges a node over 1..20: more than twice the nodes, a dense closure
    "dense": sorted({(a, 1 + (a * k + 5) % 20) for a in range(1, 21) for k in (1, 3, 7)}) + APART,
}


@pytest.mark.parametrize("graph", sorted(REACH_GRAPHS))
@pytest.mark.parametrize("step", ["carried", "prepended"])
def test_goal_directed_reachability_answers_as_sql_from_the_node(
    model, datalog_evaluator, graph, step
):
    # The rules rewritten for `x.id == 2` equate a goal-directed set's keys with
    # the head's: the memory road (which refuses what it does not take) runs
    # them as rules of one variable there, after a whole evaluation, a new
    # edge, and with a row stored by hand for a node outside the set.
    from korvo_duckdb.compiler.datalog_compiler import evaluate_datalog_rules

    edges = REACH_GRAPHS[graph]
    hand = [(22, 5), (2, 23)]
    # stored before the rules: a statement after them settles them first
    N = declare_reach(model, edges, step, hand)
    whole = pairs(model, N.reach, N, "id")
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (6, 5)")
    x, y = N.ref(), N.ref()
    query = model.where(N.reach(x, y), x.id == 2).select(y.id.alias("t"))
    evaluate_datalog_rules(model, query)
    written = model.con._con.execute("SELECT source_id, target_id FROM rel_node_reach_node")
    written = set(written.fetchall())
    expected = reach_from(model, step, hand, 2)
    assert sorted(query.to_df()["t"]) == expected and 5 in expected
    assert set(hand) <= written and (21, 22) in whole
    assert sorted(t for s, t in written if s == 2) == expected
    if datalog_evaluator == "memory" and step == "carried":
        # a closure searched from its source writes that source's rows alone:
        # every other row stays as the whole evaluation left it
        assert {row for row in written if row[0] != 2} == {row for row in whole if row[0] != 2}
    else:
        # restricted rules whose difference takes the whole table: the whole
        # evaluation's rows from 21 went
        assert (21, 22) not in written
        assert {s for s, _ in written} - {s for s, _ in hand} <= {2, *expected}
    # an unbound question evaluates every row again
    for source in (1, 21, 22):
        got = sorted(t for s, t in pairs(model, N.reach, N, "id") if s == source)
        assert got == reach_from(model, step, hand, source)


HUB_EDGES = [(1, 2), (2, 3), (3, 4), (4, 5), (5, 1), (3, 6), (6, 7), (7, 8)]


def declare_hubs(model):
    """Nodes 1..8 on a cycle with a tail, hop closed only through the nodes a
    rule names; hubs with integer keys 2, 3, 6 (ranked one above), tags with
    text keys "2" and "3"."""
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.hop = model.Relationship(f"{N} hops to {N:dst}")
    H = model.Concept("Hub", identify_by={"id": Integer})
    H.rank = model.Property(f"{H} ranks {Integer:rank}")
    T = model.Concept("Tag", identify_by={"id": String})
    model.define(*(N.new(id=i) for i in range(1, 9)))
    model.define(*(H.new(id=i, rank=i + 1) for i in (2, 3, 6)), *(T.new(id=str(i)) for i in (2, 3)))
    model.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", HUB_EDGES)
    return N, H, T


def hops_through(model, through: str) -> list:
    """The closure of edge whose paths go on only at the nodes `through` (SQL on r.t) admits."""
    return rows(
        model,
        f"""
        WITH RECURSIVE r(s, t) AS (
            SELECT source_id, target_id FROM rel_node_edge_node
            UNION
            SELECT r.s, e.target_id FROM r JOIN rel_node_edge_node e ON e.source_id = r.t
            WHERE {through}
        ) SELECT s, t FROM r ORDER BY ALL""",
    )


def test_variables_whose_keys_are_equated_are_one_variable(model, datalog_evaluator):
    # Paths go on only through hubs: h is bound by no relationship call, so it
    # ranges over the hubs, and b is h. Both sides of `b.id == c.id` are bound
    # by calls: the two edges meet at one node.
    N, H, _ = declare_hubs(model)
    a, b, c, d, h = N.ref(), N.ref(), N.ref(), N.ref(), H.ref()
    model.where(N.edge(a, b)).define(N.hop(a, b))
    model.where(N.hop(a, b), N.edge(c, d), b.id == c.id, h.id == b.id).define(N.hop(a, d))
    expected = hops_through(model, "r.t IN (SELECT id FROM hub)")
    assert pairs(model, N.hop, N, "id") == expected
    assert (1, 4) in expected and (1, 5) not in expected and (2, 7) in expected
    # a node becomes a hub: the range grows with its concept's rows
    model.define(H.new(id=4, rank=5))
    assert pairs(model, N.hop, N, "id") == hops_through(model, "r.t IN (SELECT id FROM hub)")
    assert (1, 5) in pairs(model, N.hop, N, "id")


@pytest.mark.parametrize(
    ("shape", "through"),
    [
        # text keys against integer ones: SQL casts the text, the memory road would not meet them
        ("a tag's text key", "r.t IN (SELECT CAST(id AS BIGINT) FROM tag)"),
        # not a key: a value to compare, not a variable to join
        ("a hub's rank", "r.t IN (SELECT rank FROM hub)"),
    ],
)
def test_an_equality_the_memory_road_refuses_is_evaluated_by_sql(
    model, datalog_evaluator, shape, through
):
    N, H, T = declare_hubs(model)
    a, b, c, h, t = N.ref(), N.ref(), N.ref(), H.ref(), T.ref()
    model.where(N.edge(a, b)).define(N.hop(a, b))
    condition = t.id == b.id if shape == "a tag's text key" else h.rank == b.id
    model.where(N.hop(a, b), N.edge(b, c), condition).define(N.hop(a, c))
    if datalog_evaluator == "memory":
        refusal = "integer and a text key" if shape == "a tag's text key" else "kind comparison"
        with pytest.raises(ValueError, match=refusal):
            model.flush_and_evaluate()
        model.con.execute("SET drev_datalog_evaluator = 'auto'")
    expected = hops_through(model, through)
    assert pairs(model, N.hop, N, "id") == expected
    assert expected != hops_through(model, "true")
