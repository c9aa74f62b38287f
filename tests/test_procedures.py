"""Procedure blocks: every operation is proven by the rows it leaves, set against hand-written
SQL over the same tables; a loop of merges reaches the rule engine's fixpoint; a statement that
fails part-way through an operation leaves every relation as it was."""

from __future__ import annotations

import random

import duckdb
import pytest

from korvo_duckdb import ForeignKey, JoinTable, not_, procedural
from korvo_duckdb.types import Float, Integer

EDGES = [(1, 2), (1, 3), (2, 4), (3, 4), (4, 5)]
WEIGHTS = [(1, 2, 1.0), (2, 3, 2.0)]


def rows(model, sql: str) -> list:
    return sorted(tuple(r) for r in model.con.execute(sql).fetchall())


def graph(model, n: int = 5, edges=EDGES):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N}")
    N.reach = model.Relationship(f"{N} reaches {N}")
    N.w = model.Relationship(f"{N} costs {N} at {Float:w}")
    N.frontier = model.Relationship(f"{N} is frontier")
    N.dist = model.Property(f"{N} has {Integer:dist}")
    model.define(*(N.new(id=i) for i in range(1, n + 1)))
    model.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", edges)
    return N


@pytest.fixture
def N(model):
    built = graph(model)
    model.con.executemany("INSERT INTO rel_node_w_node VALUES (?, ?, ?)", WEIGHTS)
    model.con.execute("UPDATE node SET dist = id * 10, frontier = id = 1")
    return built


def snapshot(model) -> dict:
    tables = ("node", "rel_node_edge_node", "rel_node_reach_node", "rel_node_w_node")
    return {table: rows(model, f"SELECT * FROM {table}") for table in tables}


# --------------------------------------------------------------------------
# The operations, by the rows they leave
# --------------------------------------------------------------------------


def test_assign_replaces_each_storage_kind_with_exactly_the_right_hand_side(model, N):
    a, b, c = N.ref(), N.ref(), N.ref()
    model.con.execute("INSERT INTO rel_node_reach_node VALUES (5, 5)")
    with model.procedure(N.reach, N.w, N.frontier, N.dist) as p:
        # two hops: pairs joined through a third node, repeated pairs go in once
        p.assign(N.reach(a, c), N.edge(a, b), N.edge(b, c))
        p.assign(N.w(a, b, a.dist + 0.5), N.edge(a, b), a.id < 3)
        p.assign(N.frontier(b, True), N.edge(a, b), a.id == 1)
        # self-referential: every read sees the values before the write
        p.assign(N.dist(a, a.dist + 1), a.id >= 3)
    two_hops = rows(
        model,
        "SELECT DISTINCT e1.source_id, e2.target_id FROM rel_node_edge_node e1 "
        "JOIN rel_node_edge_node e2 ON e1.target_id = e2.source_id",
    )
    assert rows(model, "SELECT * FROM rel_node_reach_node") == two_hops == [(1, 4), (2, 5), (3, 5)]
    assert rows(model, "SELECT * FROM rel_node_w_node") == [
        (1, 2, 10.5),
        (1, 3, 10.5),
        (2, 4, 20.5),
    ]
    assert rows(model, "SELECT id, frontier FROM node") == rows(
        model,
        "SELECT id, id IN (SELECT target_id FROM rel_node_edge_node WHERE source_id = 1) FROM node",
    )
    assert rows(model, "SELECT id, dist FROM node") == [(1, None), (2, None)] + [
        (i, i * 10 + 1) for i in (3, 4, 5)
    ]


def test_assign_from_no_rows_clears_and_creates_nothing(model, N):
    a = N.ref()
    with model.procedure(N.dist, N.reach) as p:
        p.assign(N.dist(a, 1), a.id > 99)
        p.assign(N.reach(a, a), a.id > 99)
    assert rows(model, "SELECT DISTINCT dist FROM node") == [(None,)]
    assert rows(model, "SELECT count(*) FROM node") == [(5,)]
    assert rows(model, "SELECT * FROM rel_node_reach_node") == []


def test_upsert_merges_and_keeps_unmatched_rows(model, N):
    a, b = N.ref(), N.ref()
    model.con.execute("INSERT INTO rel_node_reach_node VALUES (5, 5)")
    with model.procedure(N.reach, N.w, N.dist) as p:
        p.with_arity(0).upsert(N.reach(a, b), N.edge(a, b), a.id <= 2)
        # (1,2) unchanged, (2,3) changed, (3,4) new
        p.with_arity(2).upsert(N.w(a, b, 1.0 * a.id), N.edge(a, b), a.id != 2)
        p.with_arity(2).upsert(N.w(a, b, 9.0), a.id == 2, b.id == 3)
        p.with_arity(1).upsert(N.dist(a, 0), a.id == 2)
    assert rows(model, "SELECT * FROM rel_node_reach_node") == [(1, 2), (1, 3), (2, 4), (5, 5)]
    assert rows(model, "SELECT * FROM rel_node_w_node") == [
        (1, 2, 1.0), (1, 3, 1.0), (2, 3, 9.0), (3, 4, 3.0), (4, 5, 4.0),
    ]  # fmt: skip
    assert rows(model, "SELECT id, dist FROM node") == [(1, 10), (2, 0), (3, 30), (4, 40), (5, 50)]


def test_empty_clears_each_storage_kind_by_relation_or_reference(model, N):
    a = N.ref()
    model.con.execute("INSERT INTO rel_node_reach_node VALUES (1, 1)")
    with model.procedure(N.reach, N.w, N.frontier, N.dist) as p:
        p.empty(N.reach)
        p.empty(a.w)  # a reference through another variable names the same relation
        p.empty(N.frontier.prop_obj)
        p.empty(N.dist)
    assert rows(model, "SELECT * FROM rel_node_reach_node") == []
    assert rows(model, "SELECT * FROM rel_node_w_node") == []
    # a Boolean flag clears to FALSE, a value to NULL
    assert rows(model, "SELECT DISTINCT frontier, dist FROM node") == [(False, None)]


def test_raw_sql_runs_one_text_or_a_list_in_order_on_any_table(model, N):
    with model.procedure() as p:
        p.raw_sql("CREATE TABLE log (n INTEGER)")
        p.raw_sql(["INSERT INTO log VALUES (1)", "INSERT INTO log SELECT max(n) + 1 FROM log"])
        p.raw_sql([])
        p.raw_sql("UPDATE node SET dist = 0 WHERE id = 1")
    assert rows(model, "SELECT n FROM log") == [(1,), (2,)]
    assert rows(model, "SELECT dist FROM node WHERE id = 1") == [(0,)]


def test_foreign_keys_and_value_bridges_take_their_rows(model):
    City = model.Concept("City", identify_by={"id": Integer})
    Person = model.Concept("Person", identify_by={"id": Integer})
    # kept on the target's table: person.mayor_of holds the city's key
    City.mayor = model.Relationship(f"{City} has mayor {Person}", mapped_to=ForeignKey("mayor_of"))
    Person.home = model.Property(f"{Person} lives in {City}")
    Person.tags = model.Relationship(f"{Person} has {Integer:tag}")
    model.define(*(City.new(id=i) for i in (1, 2)), *(Person.new(id=i) for i in (1, 2, 3)))
    model.con.execute("INSERT INTO rel_person_tags VALUES (1, 7), (3, 9)")
    c, q = City.ref(), Person.ref()
    with model.procedure(City.mayor, Person.home, Person.tags) as p:
        p.assign(City.mayor(c, q), c.id == q.id)
        p.assign(q.home(c), c.id == 1, q.id >= 2)
        p.with_arity(0).upsert(Person.tags(q, q.id * 7))
    assert rows(model, "SELECT id, mayor_of, home_id FROM person") == [
        (1, 1, None),
        (2, 2, 1),
        (3, None, 1),
    ]
    assert rows(model, "SELECT * FROM rel_person_tags") == [(1, 7), (2, 14), (3, 9), (3, 21)]
    with model.procedure(Person.tags) as p:
        p.assign(Person.tags(q, 1), q.id == 2)
    assert rows(model, "SELECT * FROM rel_person_tags") == [(2, 1)]


def test_concept_less_properties_live_on_one_hidden_row(model, N):
    with model.procedure() as p:
        Iter = model.Property(f"{Integer:iter}")
        p.assign(Iter(5))
        p.assign(Iter(Iter + 1))
    with model.procedure() as q:
        Total = model.Property(f"{Integer:total}")
        q.assign(Total(Iter * 2))
    assert rows(model, "SELECT id, iter, total FROM _procsingleton") == [(0, 6, 12)]


# --------------------------------------------------------------------------
# Loops
# --------------------------------------------------------------------------

REACH_CTE = """
    WITH RECURSIVE r(s, t) AS (
        SELECT source_id, target_id FROM rel_node_edge_node
        UNION
        SELECT r.s, e.target_id FROM r JOIN rel_node_edge_node e ON e.source_id = r.t
    ) SELECT s, t FROM r
"""


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_reachability_by_repeated_upsert_is_the_rules_fixpoint(model, seed):
    rng = random.Random(seed)
    edges = sorted({(rng.randint(1, 12), rng.randint(1, 12)) for _ in range(18)})
    N = graph(model, n=12, edges=edges)
    N.derived = model.Relationship(f"{N} leads to {N}")
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.derived(a, b))
    model.where(N.derived(a, b), N.edge(b, c)).define(N.derived(a, c))
    with model.procedure(N.reach) as p:
        p.assign(N.reach(a, b), N.edge(a, b))
        with p.loop():
            p.with_arity(0).upsert(N.reach(a, c), N.reach(a, b), N.edge(b, c))
            p.break_if(N.reach(a, b), N.edge(b, c), not_(N.reach(a, c)), empty=True)
    got = rows(model, "SELECT * FROM rel_node_reach_node")
    assert got == rows(model, REACH_CTE)
    assert got == rows(model, "SELECT * FROM rel_node_derived_node")


def test_loop_is_do_while_and_runs_its_whole_body_every_iteration(model, N):
    a = N.ref()
    with model.procedure(N.dist) as p:
        Iter = model.Property(f"{Integer:iter}")
        After = model.Property(f"{Integer:after}")
        p.assign(Iter(0))
        p.assign(After(0))
        with p.loop():
            p.assign(Iter(Iter + 1))
            p.break_if(Iter >= 3)
            p.break_if(Iter >= 100)  # never reached: the first condition ends the loop
            p.assign(After(After + 1))  # after the break_if: runs in the last iteration too
        with p.loop():  # holds at once: one iteration
            p.assign(N.dist(a, a.dist + 1))
            p.break_if(a.dist > 0)
        with p.loop():  # ends after the first iteration in which no row qualifies
            p.with_arity(1).upsert(N.dist(a, a.dist - 20), a.dist > 0)
            p.break_if(a.dist > 0, empty=True)
    assert rows(model, "SELECT iter, after FROM _procsingleton") == [(3, 3)]
    assert rows(model, "SELECT id, dist FROM node") == [
        (1, -9), (2, -19), (3, -9), (4, -19), (5, -9),
    ]  # fmt: skip


def test_loop_misuse_is_refused_before_anything_runs(model, N):
    a = N.ref()
    with model.procedure(N.dist) as p:
        with pytest.raises(ValueError, match=r"may only be called inside a `with p.loop\(\):`"):
            p.break_if(a.dist > 0)
        with pytest.raises(ValueError, match="recorded no p.break_if"):
            with p.loop():
                p.assign(N.dist(a, 0))
        with pytest.raises(ValueError, match="Nested `with p.loop"):
            with p.loop():
                p.assign(N.dist(a, 0))
                with p.loop():
                    pass
        with pytest.raises(KeyError):
            with p.loop():
                p.assign(N.dist(a, 0))
                raise KeyError("host code")
        assert rows(model, "SELECT id, dist FROM node")[0] == (1, 10)
        p.assign(N.dist(a, 0))  # runs at once again
    assert rows(model, "SELECT DISTINCT dist FROM node") == [(0,)]


def test_a_loop_that_never_stops_hits_the_iteration_cap(model, N, monkeypatch):
    # The cap itself is checked here; the loop runs under a lower one, since each
    # iteration is a query and ten thousand of them show nothing that fifty do not.
    assert procedural.MAX_LOOP_ITERATIONS == 10000
    monkeypatch.setattr(procedural, "MAX_LOOP_ITERATIONS", 50)
    a = N.ref()
    checks = []
    run = model.con.execute

    def counting(sql, *args):
        if str(sql).startswith("SELECT EXISTS ("):
            checks.append(sql)
        return run(sql, *args)

    with model.procedure() as p:
        with pytest.raises(RuntimeError, match="did not converge within 50 iterations"):
            with p.loop():  # no statements: each iteration only asks its condition
                p.break_if(a.dist < 0)
                monkeypatch.setattr(model.con, "execute", counting)
    assert len(checks) == 50


# --------------------------------------------------------------------------
# Failures: nothing half-done
# --------------------------------------------------------------------------


FAILING = {
    # the clearing UPDATE runs, then the text does not convert to the column
    "assign a value column": lambda p, N, a, b: p.assign(N.dist(a, "x")),
    # the DELETE runs, then the INSERT fails
    "assign a weighted bridge": lambda p, N, a, b: p.assign(N.w(a, b, "x"), N.edge(a, b)),
    "upsert a weighted bridge": lambda p, N, a, b: p.with_arity(2).upsert(
        N.w(a, b, "x"), N.edge(a, b)
    ),
    "raw sql after a delete": lambda p, N, a, b: p.raw_sql(
        ["DELETE FROM rel_node_edge_node", "UPDATE node SET dist = 'x'"]
    ),
}


@pytest.mark.parametrize("case", FAILING)
def test_a_failing_operation_leaves_every_relation_as_it_was(model, N, case):
    a, b = N.ref(), N.ref()
    before = snapshot(model)
    with model.procedure(N.dist, N.w) as p:
        with pytest.raises(duckdb.Error, match="rolled back: every relation is as it was"):
            FAILING[case](p, N, a, b)
        assert snapshot(model) == before
        p.assign(N.dist(a, 1))  # the connection is usable again
    assert rows(model, "SELECT DISTINCT dist FROM node") == [(1,)]


def test_a_failure_inside_the_callers_transaction_aborts_it_and_says_so(model, N):
    a = N.ref()
    before = snapshot(model)
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("DELETE FROM rel_node_w_node")
    with model.procedure(N.dist) as p:
        with pytest.raises(duckdb.Error, match="caller's open transaction.*ROLLBACK it"):
            p.assign(N.dist(a, "x"))
    with pytest.raises(duckdb.Error):
        model.con.execute("SELECT 1").fetchall()  # DuckDB keeps it aborted
    model.con.execute("ROLLBACK")
    assert snapshot(model) == before


def test_a_failing_iteration_is_undone_and_earlier_ones_stay(model, N):
    with model.procedure() as p:
        Iter = model.Property(f"{Integer:iter}")
        p.assign(Iter(0))
        with pytest.raises(duckdb.Error, match="Iteration 3 of `with p.loop"):
            with p.loop():
                p.assign(Iter(Iter + 1))
                p.raw_sql("SELECT CASE WHEN iter > 2 THEN error('boom') END FROM _procsingleton")
                p.break_if(Iter > 5)
    assert rows(model, "SELECT iter FROM _procsingleton") == [(2,)]


# --------------------------------------------------------------------------
# Refusals
# --------------------------------------------------------------------------


def test_writes_outside_the_procedures_scope_are_refused_and_run_nothing(model, N):
    a, b = N.ref(), N.ref()
    before = snapshot(model)
    with model.procedure(N.dist) as p:
        for write in (
            lambda: p.assign(N.reach(a, b), N.edge(a, b)),
            lambda: p.with_arity(0).upsert(N.reach(a, b), N.edge(a, b)),
            lambda: p.empty(N.reach),
        ):
            with pytest.raises(ValueError, match="Relation 'reach' is neither a procedure output"):
                write()
        N.local = model.Relationship(f"{N} is local")
        Local = N.local
        p.assign(Local(a, True), a.id == 2)
    assert snapshot(model)["rel_node_reach_node"] == before["rel_node_reach_node"]
    assert rows(model, "SELECT id FROM node WHERE local") == [(2,)]
    with model.procedure() as q:  # declared in an earlier block: not local to this one
        with pytest.raises(ValueError, match="Relation 'local' is neither"):
            q.empty(Local)


@pytest.mark.parametrize(
    ("write", "error", "message"),
    [
        (lambda p, N, a, b: p.with_arity(3).upsert(N.w(a, b, 1.0)), ValueError,
         r"must use with_arity\(2\).*got arity 3\.$"),
        (lambda p, N, a, b: p.with_arity(1).upsert(N.edge(a, b)), NotImplementedError,
         r"Keyed \(arity>0\) upsert on a plain"),
        (lambda p, N, a, b: p.with_arity(2).upsert(N.pw(a, b, 1.0)), ValueError,
         r"upsert\(with_arity=2\) on 'node_cost' requires a UNIQUE/PRIMARY KEY constraint on "
         r"exactly the columns \['src', 'tgt'\]"),
        (lambda p, N, a, b: p.assign(N.frontier(a)), ValueError,
         r"Unsupported arity 1 for relationship consequence 'frontier'"),
        (lambda p, N, a, b: p.assign(a.id == 1), ValueError,
         r"Unsupported consequence type for procedural DML: Expression"),
    ],
)  # fmt: skip
def test_writes_the_storage_cannot_take_are_refused_before_anything_runs(
    model, N, write, error, message
):
    # a weighted property over a bridge whose key is not (src, tgt)
    model.con.execute("CREATE TABLE node_cost (src BIGINT, tgt BIGINT, cost DOUBLE)")
    N.pw = model.Property(
        f"{N} to {N} costs {Float:cost}", mapped_to=JoinTable("node_cost", "src", "tgt")
    )
    a, b = N.ref(), N.ref()
    before = snapshot(model)
    with model.procedure(N.w, N.edge, N.pw, N.frontier) as p:
        with pytest.raises(error, match=message):
            write(p, N, a, b)
    assert snapshot(model) == before


def test_the_models_entry_points_come_back_even_when_the_block_raises(model, N):
    own = {name: getattr(model, name) for name in ("Concept", "Property", "Relationship")}
    with pytest.raises(ZeroDivisionError):
        with model.procedure() as outer:
            with model.procedure() as inner:
                Both = model.Relationship(f"{N} is both")
                assert model.Property == inner._wrap_property
            assert model.Property == outer._wrap_property
            1 / 0  # noqa: B018
    assert {name: getattr(model, name) for name in own} == own
    assert "Property" not in vars(model)
    inner.empty(Both)
    outer.empty(Both)  # local to both scopes
