"""The view advice: its cycle search, its join steps and the report, whose
suggested SQL is run on the model's own tables and checked against the
query's answer."""

from __future__ import annotations

from collections import Counter

import pytest
from people_rows import plain_value

from korvo_duckdb import Integer
from korvo_duckdb.query import Query
from korvo_duckdb.recommendation_engine import (
    _incremental_view_option,
    default_rel_join_table_name,
    find_cycles,
    get_join_step_info,
    get_pk,
)
from korvo_duckdb.storage_mapping import JoinTable

RULE = "=" * 42


def _graph(edges: str) -> dict:
    adj: dict = {}
    for edge in edges.split():
        a, b = edge.split("-")
        adj.setdefault(a, set()).add(b)
        adj.setdefault(b, set()).add(a)
    return adj


@pytest.mark.parametrize(
    ("edges", "node_sets"),
    [
        ("", []),
        ("a-b b-c", []),
        ("a-b b-c c-a", [{"a", "b", "c"}]),
        ("a-b b-c c-a a-d b-d", [{"a", "b", "c"}, {"a", "b", "c", "d"}, {"a", "b", "d"}]),
        ("a-b a-c a-d b-c b-d c-d", None),  # four triangles and one four-cycle
        ("x-y y-z z-x a-b b-c c-a", [{"x", "y", "z"}, {"a", "b", "c"}]),
        ("a-a a-b", []),
    ],
)
def test_find_cycles_lists_each_node_set_once(edges, node_sets):
    cycles = find_cycles(_graph(edges))
    if node_sets is None:
        assert len(cycles) == 5
        assert sum(len(c) == 4 for c in cycles) == 1
        return
    assert sorted(map(sorted, cycles)) == sorted(map(sorted, node_sets))
    if cycles:  # components in the order of their first nodes
        assert set(cycles[0]) == node_sets[0]
    adj = _graph(edges)
    for cycle in cycles:  # consecutive nodes, and the last with the first, are joined
        for a, b in zip(cycle, cycle[1:] + cycle[:1], strict=True):
            assert b in adj[a]


def test_incremental_view_option_escapes_and_refuses_self_joins(engine):
    header, statement = _incremental_view_option("it's", "SELECT 'x' AS y", ["A", "b"])
    assert header.startswith("  -- Option B")
    # the quoted arguments read back as the texts that were spliced in
    arguments = statement.strip().removeprefix("SELECT drev_create_incremental_view(")[:-2]
    assert engine.execute(f"SELECT {arguments}").fetchone() == (
        "it's",
        "SELECT 'x' AS y",
        "natural",
    )
    (note,) = _incremental_view_option("v", "s", ["People", "knows", "people", "b", "B", "b"])
    assert "joins b, people more than once" in note
    assert note.count("\n") == 1


def test_join_steps_and_keys(model):
    Person = model.Concept("Person", identify_by={"code": Integer, "n": Integer})
    Person.code = model.Property(f"{Person} has {Integer:code}", column_name="person_code")
    City = model.Concept("City", table_name="Town")
    home = model.Relationship(f"{Person} lives in {City}")
    Person.home = home
    link = model.Relationship(f"{Person} knows {Person}", mapped_to=JoinTable("kn", "a", "b"))
    Person.knows = link
    assert get_pk(Person) == "person_code"
    assert get_pk(City) == "id"
    p, q, c = Person.ref(), Person.ref(), City.ref()
    refs = {p.alias: p, q.alias: q, c.alias: c}
    assert default_rel_join_table_name(home) == "rel_person_home_town"
    rels = [(p.alias, q.alias, link)]
    assert get_join_step_info(q.alias, p.alias, refs, rels, []) == ("kn", "b", "a")
    assert get_join_step_info(p.alias, c.alias, refs, rels, []) == (
        "unknown_join",
        "src_col",
        "tgt_col",
    )


# ----------------------------------------------------------------------
# The report
# ----------------------------------------------------------------------


def test_a_query_without_joins_gets_the_short_report(model):
    assert Query(model, []).recommend_views().split("\n") == [
        RULE,
        " Drev Query Recommendation Engine",
        RULE,
        "",
        "Analyzed query variables:",
        "  (None found)",
        "",
        "  No heavy optimization recommendations found. The query join pattern is optimized.",
        "",
        RULE,
    ]
    A = model.Concept("A", identify_by={"id": Integer})
    a = A.ref()
    text = model.where(a.id > 1).select(a.id).recommend_views()
    assert f"  - Var '{a.alias}' of concept 'A'" in text
    assert "No heavy optimization" in text and not text.endswith("\n")


def _sql_block(text: str, start: str) -> str:
    lines = text.split("\n")
    first = next(i for i, line in enumerate(lines) if line.startswith(start))
    last = next(i for i in range(first, len(lines)) if lines[i] == "  ;")
    return "\n".join(lines[first : last + 1])


def test_cycle_report_suggests_sql_that_finds_the_query_cycles(model):
    A = model.Concept("A", identify_by={"id": Integer})
    B = model.Concept("B", identify_by={"id": Integer})
    C = model.Concept("C", identify_by={"id": Integer})
    A.r = model.Relationship(f"{A} r {B}")
    B.s = model.Relationship(f"{B} s {C}")
    C.t = model.Relationship(f"{C} t {A}")
    model.define(*(A.new(id=i) for i in (1, 2)), *(B.new(id=i) for i in (1, 2)))
    model.define(*(C.new(id=i) for i in (1, 2)))
    model.define(A.r(A.new(id=1), B.new(id=1)), A.r(A.new(id=1), B.new(id=2)))
    model.define(A.r(A.new(id=2), B.new(id=2)), B.s(B.new(id=1), C.new(id=1)))
    model.define(B.s(B.new(id=2), C.new(id=1)), B.s(B.new(id=2), C.new(id=2)))
    model.define(C.t(C.new(id=1), A.new(id=1)), C.t(C.new(id=2), A.new(id=2)))
    a, b, c = A.ref(), B.ref(), C.ref()
    query = model.where(A.r(a, b), B.s(b, c), C.t(c, a)).select(a.id)
    text = query.recommend_views()
    assert "[Recommendation 1] Join Graph Cycles Detected!" in text
    assert "  ABCCycle = Relationship(" in text
    assert '      "{Concept:A} cycle {Concept:C}",' in text
    assert "  -- Option B: Create a JIT-compiled incremental view" in text

    answer = Counter(plain_value(v) for (v,) in query.to_df().itertuples(index=False))
    assert answer == Counter({1: 2, 2: 1})
    table = _sql_block(text, "  CREATE TABLE a_b_c_cycle AS")
    model.con.execute(table)
    rows = model.con.execute("SELECT * FROM a_b_c_cycle").fetchall()
    assert Counter(first for first, _last in rows) == answer
    view = _sql_block(text, "  CREATE VIEW a_b_c_cycle AS").replace("a_b_c_cycle", "v_cycle")
    model.con.execute(view)
    assert sorted(model.con.execute("SELECT * FROM v_cycle").fetchall()) == sorted(rows)


def test_inequality_report_suggests_the_shared_tag_join(model):
    Message = model.Concept("Message", identify_by={"id": Integer})
    Tag = model.Concept("Tag", identify_by={"id": Integer})
    Message.tags = model.Relationship(f"{Message} tagged {Tag}")
    Message.reply_to = model.Property(f"{Message} replies to {Message:reply_to}")
    model.define(*(Message.new(id=i) for i in (1, 2, 3)), *(Tag.new(id=i) for i in (1, 2)))
    tagged = {(1, 1), (2, 1), (2, 2), (3, 2)}
    model.define(*(Message.tags(Message.new(id=m), Tag.new(id=t)) for m, t in sorted(tagged)))
    replies = {2: 1, 3: 1}
    model.define(
        *(Message.reply_to(Message.new(id=r), Message.new(id=p)) for r, p in replies.items())
    )
    m1, m2, t1, t2 = Message.ref(), Message.ref(), Tag.ref(), Tag.ref()
    query = model.where(
        Message.tags(m1, t1), Message.tags(m2, t2), m1.reply_to == m2, t1 != t2
    ).select(m1.id, m2.id)
    text = query.recommend_views()
    assert "[Recommendation 1] Heavy Filter Inequality Pattern Detected!" in text
    assert f"and filters with tag inequality {t1.alias} != {t2.alias}." in text
    assert "  MessageSharesTagWithMessage = Relationship(" in text
    table = _sql_block(text, "  CREATE TABLE message_shares_tag_with_message AS")
    model.con.execute(table)
    rows = set(model.con.execute("SELECT * FROM message_shares_tag_with_message").fetchall())
    # replies that share a tag with the message they answer
    shared = {
        (r, p)
        for r, p in replies.items()
        if {t for m, t in tagged if m == r} & {t for m, t in tagged if m == p}
    }
    assert rows == shared
