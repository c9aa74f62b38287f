"""Goal-directed evaluation: a query binding a node's id evaluates only what that node needs.

Each answer is checked against a recursive CTE over the same edges; restriction is
proven by the derived rows actually written, and every rewriting is gone afterwards.
"""

from __future__ import annotations

import random

import pytest
from datalog_random_world import (
    KEY_KINDS,
    RelationWorld,
    plain,
    random_facts,
    random_relation_program,
    relation_fixpoint,
    unary,
)

from korvo_duckdb.compiler import catalog_sync, datalog_catalog_sync, datalog_magic
from korvo_duckdb.compiler.datalog_compiler import evaluate_datalog_rules
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

EDGE = "rel_node_edge_node"
REACH = "rel_node_reach_node"

CLOSURE = f"""
WITH RECURSIVE r(s, t) AS (
    SELECT source_id, target_id FROM {EDGE}
    UNION
    SELECT r.s, e.target_id FROM r JOIN {EDGE} e ON e.source_id = r.t
) SELECT s, t FROM r
"""


def build(model, nodes: int, pairs, shape: str):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.reach = model.Relationship(f"{N} reaches {N:dst}")
    model.define(*(N.new(id=i) for i in range(1, nodes + 1)))
    if pairs:
        values = ", ".join(f"({a}, {b})" for a, b in pairs)
        model.con.execute(f"INSERT INTO {EDGE} VALUES {values}")
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.reach(a, b))
    if shape == "left":
        model.where(N.reach(a, b), N.edge(b, c)).define(N.reach(a, c))
    elif shape == "right":
        model.where(N.edge(a, b), N.reach(b, c)).define(N.reach(a, c))
    else:
        model.where(N.reach(a, b), N.reach(b, c)).define(N.reach(a, c))
    return N


def bound_query(model, N, node: int, side: str):
    x, y = N.ref(), N.ref()
    pinned = x if side == "source" else y
    return model.where(N.reach(x, y), pinned.id == node).select(x.id.alias("s"), y.id.alias("t"))


def rows(frame) -> list:
    return sorted(map(tuple, frame[["s", "t"]].itertuples(index=False)))


def expected(model, node: int, side: str) -> list:
    column = "s" if side == "source" else "t"
    found = stored(model).execute(f"SELECT * FROM ({CLOSURE}) WHERE {column} = {node}").fetchall()
    return sorted(map(tuple, found))


def assert_nothing_left(model) -> None:
    """No magic concept or filter outlives its evaluation; a set's table does
    only as kept for the next question of the same constants."""
    tables = [
        name
        for (name,) in model.con.execute(
            "SELECT table_name FROM information_schema.tables"
        ).fetchall()
        if name.lower().startswith("magic_")
    ]
    assert set(tables) <= set(model.__dict__.get("_kept_goal_sets") or ())
    assert not [name for name in model._concepts if name.startswith("Magic_")]
    for rule in model.datalog_rules:
        assert "magic_ref_" not in repr(rule.query.filters)


def stored(model):
    """The model's raw DuckDB connection: derived rows as they stand. A
    statement through `model.con` would first evaluate rules that rows derived
    for one query's constants leave due."""
    return model.con._con


def derived_count(model) -> int:
    return stored(model).execute(f"SELECT COUNT(*) FROM {REACH}").fetchone()[0]


GRAPHS = {
    # node 6 and 7 sit outside what 1 reaches; 5 is a sink.
    "cycle-with-tail": [(1, 2), (2, 3), (3, 1), (3, 4), (6, 7), (7, 6), (6, 1)],
    "self-loops": [(1, 1), (1, 2), (2, 2), (6, 6), (6, 7), (4, 5)],
    "chain": [(1, 2), (2, 3), (3, 4), (4, 5), (6, 7)],
}


@pytest.mark.parametrize("graph", sorted(GRAPHS))
@pytest.mark.parametrize(
    ("shape", "side", "restricted"),
    [
        # The bound node is the head: only its own facts are derived.
        ("left", "source", True),
        # The head's successors feed it: growth walks edges forward.
        ("right", "source", True),
        # The middle node is reached through the derived relation itself, and a
        # bound target needs every source: both evaluate whole.
        ("nonlinear", "source", False),
        ("left", "target", False),
        ("right", "target", False),
    ],
)
def test_bound_queries_answer_like_the_full_closure(model, graph, shape, side, restricted):
    N = build(model, 7, GRAPHS[graph], shape)
    query = bound_query(model, N, 1, side)
    # First, while the rules are due: a statement on the connection would
    # settle them whole.
    evaluate_datalog_rules(model, query)
    written = derived_count(model)
    sources = {
        s for (s,) in stored(model).execute(f"SELECT DISTINCT source_id FROM {REACH}").fetchall()
    }
    full = len(model.con.execute(CLOSURE).fetchall())
    assert_nothing_left(model)
    assert rows(query.to_df()) == expected(model, 1, side)
    if restricted:
        assert written < full
        reachable = {t for _, t in expected(model, 1, "source")} | {1}
        assert sources <= reachable
    else:
        assert written == full
    assert_nothing_left(model)


def test_a_query_after_a_bound_one_sees_its_own_rows(model):
    """Rows derived for one query's constants answer that query alone: a query
    binding nothing, or another node, evaluates again and sees every row."""
    N = build(model, 7, GRAPHS["cycle-with-tail"], "left")
    evaluate_datalog_rules(model, bound_query(model, N, 6, "source"))
    x, y = N.ref(), N.ref()
    whole = model.where(N.reach(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
    assert rows(whole) == sorted(map(tuple, model.con.execute(CLOSURE).fetchall()))
    evaluate_datalog_rules(model, bound_query(model, N, 6, "source"))
    other = bound_query(model, N, 1, "source")
    assert rows(other.to_df()) == expected(model, 1, "source")


@pytest.mark.parametrize("seed", range(6))
def test_random_graphs_with_cycles_and_self_loops(model, seed):
    rng = random.Random(seed)
    nodes = 25
    pairs = {(rng.randint(1, nodes), rng.randint(1, nodes)) for _ in range(30)}
    pairs |= {(n, n) for n in rng.sample(range(1, nodes + 1), 3)}
    N = build(model, nodes, sorted(pairs), rng.choice(["left", "right"]))
    for node in rng.sample(range(1, nodes + 1), 3):
        query = bound_query(model, N, node, "source")
        evaluate_datalog_rules(model, query)
        assert rows(query.to_df()) == expected(model, node, "source"), (seed, node)
    assert_nothing_left(model)


def test_magic_table_holds_the_seed_and_what_it_reaches(model, monkeypatch):
    N = build(model, 7, GRAPHS["cycle-with-tail"], "right")
    seen = {}
    real = datalog_magic._grow

    def recording(model_, magic_tbl, statements):
        real(model_, magic_tbl, statements)
        seen[magic_tbl] = sorted(
            r for (r,) in model_.con.execute(f'SELECT id FROM "{magic_tbl}"').fetchall()
        )

    monkeypatch.setattr(datalog_magic, "_grow", recording)
    # 3 and "3" are one value of the key's type: the seed is inserted once.
    query = bound_query(model, N, 3, "source")
    bound = datalog_magic.BoundConstants({"Node": {3, "3"}}, query)
    made = datalog_magic.apply_magic_sets(
        model, {N.reach.prop_obj}, list(model.datalog_rules), bound
    )
    try:
        assert seen == {"magic_Node_reach_temp": [1, 2, 3, 4]}
        assert made[0] == ["magic_Node_reach_temp"]
        assert made[1] == ["Magic_Node_reach"]
        assert [rule for rule, _ in made[2]] == list(model.datalog_rules)
    finally:
        datalog_magic.cleanup_magic_sets(model, *made)
    assert_nothing_left(model)


def test_a_failure_inside_the_rewrite_leaves_nothing_behind(model, monkeypatch):
    N = build(model, 7, GRAPHS["chain"], "right")
    real = datalog_magic.Expression
    calls = []

    def failing(*args):
        calls.append(args)
        if len(calls) == 2:  # the first rule already holds its filter
            raise RuntimeError("injected")
        return real(*args)

    monkeypatch.setattr(datalog_magic, "Expression", failing)
    query = bound_query(model, N, 2, "source")
    with pytest.raises(RuntimeError, match="injected"):
        evaluate_datalog_rules(model, query)
    assert len(calls) == 2
    assert_nothing_left(model)
    monkeypatch.setattr(datalog_magic, "Expression", real)
    assert rows(query.to_df()) == expected(model, 2, "source")
    assert_nothing_left(model)


@pytest.mark.parametrize("fault", ["cap", "error"])
def test_growth_that_cannot_finish_evaluates_whole_and_warns(model, monkeypatch, fault):
    N = build(model, 7, GRAPHS["chain"], "right")
    if fault == "cap":
        monkeypatch.setattr(datalog_magic, "MAX_GROWTH_ITERATIONS", 2)
    else:

        def broken(*_args):
            raise RuntimeError("edge table unreadable")

        monkeypatch.setattr(datalog_magic, "_grow_magic_set", broken)
    query = bound_query(model, N, 1, "source")
    with pytest.warns(RuntimeWarning, match="drev: goal-directed evaluation was given up"):
        evaluate_datalog_rules(model, query)
    assert derived_count(model) == len(model.con.execute(CLOSURE).fetchall())
    assert_nothing_left(model)
    assert rows(query.to_df()) == expected(model, 1, "source")


def shortest_from_one(pairs, nodes: int) -> dict:
    """Bellman-Ford by hand: the least total weight from node 1 to each node it reaches."""
    dist = {1: 0.0}
    for _ in range(nodes):
        for (a, b), w in pairs.items():
            if a in dist and dist[a] + w < dist.get(b, float("inf")):
                dist[b] = dist[a] + w
    return dist


@pytest.mark.parametrize("seed", range(3))
def test_weighted_edges_held_by_an_edge_concept(model, seed):
    # The rule joins the head to its predecessor through an edge entity's two
    # stored ends: growth walks them backward from the bound node.
    rng = random.Random(seed)
    nodes = 12
    pairs = {(rng.randint(1, nodes), rng.randint(1, nodes)): rng.choice([0.5, 1.0, 2.0])}
    while len(pairs) < 20:
        pairs[(rng.randint(1, nodes), rng.randint(1, nodes))] = rng.choice([0.5, 1.0, 2.0])
    N = model.Concept("Node", identify_by={"id": Integer})
    E = model.Concept("Edge", identify_by={"id": Integer})
    E.src = model.Property(f"{E} starts at {N:src}")
    E.dst = model.Property(f"{E} ends at {N:dst}")
    E.w = model.Property(f"{E} weighs {Float:w}")
    N.val = model.Property(f"{N} holds {Float:val}")
    model.define(*(N.new(id=i) for i in range(1, nodes + 1)))
    model.define(
        *(
            E.new(id=i, src=N.lookup(id=a), dst=N.lookup(id=b), w=w)
            for i, ((a, b), w) in enumerate(sorted(pairs.items()), 1)
        )
    )
    model.flush_and_evaluate()  # the facts are loaded before any rule exists
    a, b, e = N.ref(), N.ref(), E.ref()
    model.where(a.id == 1).define(a.val(0.0))
    model.where(e.src == a, e.dst == b).define(b.val(agg.min(a.val + e.w)))
    want = shortest_from_one(pairs, nodes)
    target = max(want, key=lambda n: (len(want) > 1 and n != 1, n))
    query = model.where(N.id == target).select(N.val.alias("v"))
    evaluate_datalog_rules(model, query)
    written = stored(model).execute("SELECT COUNT(val) FROM node").fetchone()[0]
    assert_nothing_left(model)
    assert query.to_df()["v"].tolist() == [want[target]]
    ancestors = {target}
    while True:
        grown = ancestors | {s for (s, t) in pairs if t in ancestors}
        if grown == ancestors:
            break
        ancestors = grown
    # Only the target's ancestors that node 1 reaches hold a value.
    assert written == len(set(want) & ancestors)


def test_walk_directions_and_equality_edges_of_one_rule(model):
    from korvo_duckdb.compiler.datalog_magic_edges import (
        _equality_edge_growth_specs,
        _magic_directions_for,
    )
    from korvo_duckdb.expression import NegatedExpression

    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.reach = model.Relationship(f"{N} reaches {N:dst}")
    N.next_id = model.Property(f"{N} points at {Integer:next_id}")
    edge = N.edge.prop_obj
    h, x = N.ref(), N.ref()

    def rule(*filters):
        model.where(*filters).define(h.reach(x))
        return model.datalog_rules[-1]

    cases = [
        (rule(x.edge(h)), {"backward"}),
        (rule(h.edge(x)), {"forward"}),
        (rule(h.edge(h), x.reach(x)), {"backward", "forward"}),
        (rule(NegatedExpression(h.edge(x)), x.reach(h)), {"forward"}),
        (rule(x.reach(h)), {"backward"}),  # edge not called: the default
    ]
    assert [_magic_directions_for(r, edge) for r, _ in cases] == [want for _, want in cases]
    pointer = rule(x.next_id == h.id, x.reach(h))
    swapped = rule(h.id == x.next_id, x.reach(h))
    wrong_side = rule(h.next_id == x.id, x.reach(h))
    assert _equality_edge_growth_specs(pointer, "Node") == [("node", "id", "next_id")]
    assert _equality_edge_growth_specs(swapped, "Node") == [("node", "id", "next_id")]
    assert _equality_edge_growth_specs(wrong_side, "Node") == []
    assert _equality_edge_growth_specs(pointer, "Other") == []


def test_a_stored_identity_walked_as_an_edge(model):
    # Rows name their successor in a plain column: growth follows it forward.
    links = {1: 2, 2: 3, 3: 1, 4: 5, 5: 6, 7: 7, 8: 9}
    N = model.Concept("Node", identify_by={"id": Integer})
    N.next_id = model.Property(f"{N} points at {Integer:next_id}")
    N.follows = model.Relationship(f"{N} follows {N:dst}")
    model.define(*(N.new(id=i, next_id=links.get(i)) for i in range(1, 10)))
    model.flush_and_evaluate()
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(a.next_id == b.id).define(a.follows(b))
    model.where(a.next_id == b.id, b.follows(c)).define(a.follows(c))
    x, y = N.ref(), N.ref()
    query = model.where(N.follows(x, y), x.id == 4).select(x.id.alias("s"), y.id.alias("t"))
    evaluate_datalog_rules(model, query)
    written = stored(model).execute("SELECT source_id, target_id FROM rel_node_follows_node")
    assert sorted(written.fetchall()) == [(4, 5), (4, 6), (5, 6)]
    assert_nothing_left(model)
    want = model.con.execute(
        "WITH RECURSIVE r(s, t) AS (SELECT id, next_id FROM node WHERE id = 4 "
        "UNION SELECT r.s, n.next_id FROM r JOIN node n ON n.id = r.t "
        "WHERE n.next_id IS NOT NULL) SELECT s, t FROM r WHERE t IS NOT NULL"
    ).fetchall()
    assert rows(query.to_df()) == sorted(want)


@pytest.mark.parametrize("seed", range(12))
def test_random_programs_asked_with_a_bound_node(model, seed):
    # Recursion, mutual recursion, conditions and negation: whatever the rewriting
    # restricts or refuses, a bound query answers as the whole fixpoint does.
    rng = random.Random(seed)
    program = random_relation_program(rng)
    facts = random_facts(rng, KEY_KINDS[seed % len(KEY_KINDS)])
    world = RelationWorld(model, program, facts)
    N = world.Node
    for rel, every in sorted(relation_fixpoint(program, facts).items()):
        for position in (0,) if unary(rel) else (0, 1):
            key = rng.choice(facts.nodes)
            refs = [N.ref() for _ in range(1 if unary(rel) else 2)]
            query = model.where(getattr(N, rel)(*refs), refs[position].id == key).select(
                *(r.id for r in refs)
            )
            model.datalog_dirty = True
            evaluate_datalog_rules(model, query)
            assert_nothing_left(model)
            frame = query.to_df()
            got = {tuple(plain(v) for v in row) for row in frame.itertuples(index=False)}
            want = {row for row in every if row[position] == key}
            assert got == want, f"seed {seed}, {rel}, position {position}, key {key}\n{program}"


def test_to_df_of_a_bound_query_evaluates_only_what_its_node_reaches(model):
    """A user's query binding a node evaluates the rules for that node only;
    a query binding nothing, and raw SQL over the derived table, see every row."""
    model.closure_search = False  # the goal-directed evaluation is what is tested
    N = build(model, 7, GRAPHS["cycle-with-tail"], "left")
    assert rows(bound_query(model, N, 6, "source").to_df()) == expected(model, 6, "source")
    assert derived_count(model) == len(expected(model, 6, "source"))
    assert rows(bound_query(model, N, 6, "source").to_df()) == expected(model, 6, "source")
    assert derived_count(model) == len(expected(model, 6, "source"))
    assert_nothing_left(model)
    closure = sorted(map(tuple, model.con.execute(CLOSURE).fetchall()))
    assert sorted(model.con.execute(f"SELECT * FROM {REACH}").fetchall()) == closure
    x, y = N.ref(), N.ref()
    whole = model.where(N.reach(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
    assert rows(whole) == closure


def test_a_model_with_a_requirement_evaluates_whole_before_a_bound_query(model):
    """A requirement reads every derived row, so settling never restricts then."""
    N = build(model, 7, GRAPHS["cycle-with-tail"], "left")
    model.require(N.id > 0, name="positive")
    assert rows(bound_query(model, N, 6, "source").to_df()) == expected(model, 6, "source")
    assert derived_count(model) == len(model.con.execute(CLOSURE).fetchall())


def test_bound_queries_in_turn_register_their_restriction_alone(model, monkeypatch):
    """On a model in sync, a bound query registers its magic concept and its
    restricted rules, then the rules' own texts again, and never the whole
    model: raw SQL afterwards evaluates every rule as declared."""
    model.closure_search = False  # the goal-directed evaluation is what is tested
    N = build(model, 7, GRAPHS["cycle-with-tail"], "left")
    closure = sorted(map(tuple, stored(model).execute(CLOSURE).fetchall()))
    clears = []
    real_clear = catalog_sync._clear_engine_catalog
    monkeypatch.setattr(
        catalog_sync, "_clear_engine_catalog", lambda con: clears.append(con) or real_clear(con)
    )
    asked = set()
    for node in (6, 1, 6, 3):
        asked.add(node)
        assert rows(bound_query(model, N, node, "source").to_df()) == expected(
            model, node, "source"
        )
        # each question wrote its own source's rows and left the others' as they stood
        held = stored(model).execute(f"SELECT source_id, target_id FROM {REACH}").fetchall()
        assert {s for s, _ in held} <= asked
        assert sorted((s, t) for s, t in held if s == node) == expected(model, node, "source")
    assert clears == []
    assert_nothing_left(model)
    assert sorted(model.con.execute(f"SELECT * FROM {REACH}").fetchall()) == closure
    assert clears == []


@pytest.mark.parametrize("phase", ["restricting", "lifting"])
def test_a_refused_registration_of_a_restriction_registers_everything(model, monkeypatch, phase):
    """A rule text refused while the restriction is registered (before the
    evaluation) or lifted (before the next evaluation of every rule, the
    engine holding the question's restricted texts) sends the whole model to
    be registered again."""
    model.closure_search = False  # the goal-directed evaluation is what is tested
    N = build(model, 7, GRAPHS["cycle-with-tail"], "left")
    closure = sorted(map(tuple, stored(model).execute(CLOSURE).fetchall()))
    assert rows(bound_query(model, N, 6, "source").to_df()) == expected(model, 6, "source")
    calls = []
    real_text = datalog_catalog_sync.rule_text

    def refusing(rule, name):
        calls.append(name)
        if len(calls) == 1:
            raise RuntimeError("refused")
        return real_text(rule, name)

    if phase == "lifting":
        assert rows(bound_query(model, N, 1, "source").to_df()) == expected(model, 1, "source")
    monkeypatch.setattr(datalog_catalog_sync, "rule_text", refusing)
    if phase == "restricting":
        assert rows(bound_query(model, N, 1, "source").to_df()) == expected(model, 1, "source")
    assert sorted(model.con.execute(f"SELECT * FROM {REACH}").fetchall()) == closure
    monkeypatch.setattr(datalog_catalog_sync, "rule_text", real_text)
    assert calls
    assert rows(bound_query(model, N, 3, "source").to_df()) == expected(model, 3, "source")
    assert_nothing_left(model)
