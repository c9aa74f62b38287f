"""A rule failing on one bad row is set aside, and blocks only what reads what it derives.

The mend of the row runs whatever road it takes (a user's UPDATE, DELETE or
INSERT through `model.con`, the library's own `define`), also where the rule
writes a computed column of the very table mended; the rule is tried again
after it, whichever question comes first. Questions reading nothing it derives
answer, with requirements declared and defines queued. The error is one text
at every call, names the rule by what it writes and keeps DuckDB's error as
its cause. Answers are checked against plain SQL over the same rows.
"""

from __future__ import annotations

import random

import duckdb
import pandas as pd
import pytest

from korvo_duckdb import where
from korvo_duckdb.compiler.datalog_failing_rules import RulesSetAside, set_aside_blocks
from korvo_duckdb.std import numbers
from korvo_duckdb.types import Boolean, Integer, String

SET_ASIDE = "cannot be evaluated on the data as it stands"


@pytest.fixture
def badges(model):
    """Employees whose badge is their code cast to a number; the rule answered once."""
    employee = model.Concept("Employee", identify_by={"id": Integer})
    employee.code = model.Property(f"{employee} carries {String:code}")
    employee.badge = model.Property(f"{employee} has {Integer:badge}")
    model.define(employee.new(id=1, code="10"))
    model.define(employee.badge(numbers.cast(employee.code, "INTEGER")))
    assert model.select(employee.id, employee.badge).to_df().to_dict("records") == [
        {"id": 1, "badge": 10}
    ]
    return model, employee


def add_departments(model):
    """A second concept with a rule of its own, which the bad employee row does not reach."""
    dept = model.Concept("Dept", identify_by={"id": Integer})
    dept.size = model.Property(f"{dept} sized {Integer:size}")
    dept.double = model.Property(f"{dept} doubled {Integer:double}")
    model.define(dept.new(id=1, size=5))
    d = dept.ref()
    where(d.size > 1).define(d.double(d.size * 2))
    return dept


def badges_by_sql(model):
    rows = model.con._con.execute(
        "SELECT id, CAST(code AS INTEGER) FROM employee ORDER BY id"
    ).fetchall()
    return [{"id": a, "badge": b} for a, b in rows]


def asked_badges(model, employee):
    frame = model.select(employee.id, employee.badge).to_df().sort_values("id")
    return frame.to_dict("records")


@pytest.mark.parametrize(
    "mend",
    [
        lambda m: m.con.execute("UPDATE employee SET code = '30' WHERE id = 3"),
        lambda m: m.con.execute("DELETE FROM employee WHERE id = 3"),
        lambda m: m.con.sql("UPDATE employee SET code = '30' WHERE id = 3"),
    ],
    ids=["update", "delete", "sql-update"],
)
def test_the_mend_of_a_computed_columns_own_table_runs_and_the_rule_answers(badges, mend):
    model, employee = badges
    model.con.execute("INSERT INTO employee (id, code) VALUES (3, 'x3')")
    with pytest.raises(RulesSetAside, match=SET_ASIDE):
        asked_badges(model, employee)
    mend(model)
    assert asked_badges(model, employee) == badges_by_sql(model)
    # plain SQL reads the column settled
    stored = model.con.execute("SELECT id, badge FROM employee ORDER BY id").fetchall()
    assert [{"id": a, "badge": b} for a, b in stored] == badges_by_sql(model)


def test_the_mend_runs_before_any_question_met_the_failure(badges):
    model, employee = badges
    model.con.execute("INSERT INTO employee (id, code) VALUES (3, 'x3')")
    model.con.execute("UPDATE employee SET code = '30' WHERE id = 3")
    assert (
        asked_badges(model, employee)
        == badges_by_sql(model)
        == [
            {"id": 1, "badge": 10},
            {"id": 3, "badge": 30},
        ]
    )


def test_the_librarys_own_writes_run_while_a_rule_is_set_aside(badges):
    model, employee = badges
    model.con.execute("INSERT INTO employee (id, code) VALUES (3, 'x3')")
    with pytest.raises(RulesSetAside):
        asked_badges(model, employee)
    model.define(employee.new(id=4, code="40"))
    # Not refused by the rule set aside: by its own conflict with the stored value.
    with pytest.raises(ValueError, match="already holds Employee.code = 'x3'") as refused:
        model.define(employee.new(id=3, code="30"))
    assert not isinstance(refused.value, RulesSetAside)
    rows = model.con._con.execute("SELECT id FROM employee ORDER BY id").fetchall()
    ids = [row[0] for row in rows]
    assert ids == [1, 3, 4]
    model.con.execute("DELETE FROM employee WHERE id = 3")
    assert asked_badges(model, employee) == badges_by_sql(model)


def test_the_error_is_one_text_naming_the_rule_with_duckdbs_error_as_cause(badges):
    model, employee = badges
    model.con.execute("INSERT INTO employee (id, code) VALUES (3, 'x3')")
    questions = [
        lambda: asked_badges(model, employee),
        lambda: where(employee.badge > 5).select(employee.id).to_df(),
        lambda: where(employee.id == 3).select(employee.badge).to_df(),
        lambda: model.select(employee.id, employee.badge).to_dict(),
        lambda: model.con.execute("SELECT badge FROM employee").fetchall(),
    ]
    texts = []
    for ask in questions * 2:
        with pytest.raises(RulesSetAside) as raised:
            ask()
        texts.append(str(raised.value))
        assert isinstance(raised.value.__cause__, duckdb.Error)
        assert "x3" in str(raised.value.__cause__)
    assert len(set(texts)) == 1
    assert "Employee.badge" in texts[0] and "'x3'" in texts[0]
    assert "rule_" not in texts[0]
    # a write that does not mend it: the rule is tried again, the error names what now fails
    model.con.execute("UPDATE employee SET code = 'y3' WHERE id = 3")
    with pytest.raises(RulesSetAside, match="'y3'") as raised:
        asked_badges(model, employee)
    assert "'x3'" not in str(raised.value)


def test_questions_reading_nothing_it_derives_answer_with_requirements_and_queued_defines(
    badges,
):
    model, employee = badges
    dept = add_departments(model)
    model.require(dept.size >= 0)
    model.require(employee.badge >= 0)
    model.con.execute("INSERT INTO employee (id, code) VALUES (3, 'x3')")

    def doubled():
        return model.select(dept.id, dept.double).to_df().sort_values("id").to_dict("records")

    def doubled_by_sql():
        rows = model.con._con.execute("SELECT id, size * 2 FROM dept ORDER BY id").fetchall()
        return [{"id": a, "double": b} for a, b in rows]

    assert doubled() == doubled_by_sql() == [{"id": 1, "double": 10}]
    # a requirement reading the badges cannot be checked: questions it guards are refused
    with pytest.raises(RulesSetAside):
        asked_badges(model, employee)
    with pytest.raises(RulesSetAside):
        model.select(employee.id, employee.code).to_df()

    # a define queued now lands before the next question, which answers
    dept.half = model.Property(f"{dept} halved {Integer:half}")
    model.define(dept.half(dept.size - 3))
    model.define(dept.new(id=2, size=7))
    halves = model.select(dept.id, dept.half).to_df().sort_values("id")
    assert halves.to_dict("records") == [{"id": 1, "half": 2}, {"id": 2, "half": 4}]
    assert doubled() == doubled_by_sql() == [{"id": 1, "double": 10}, {"id": 2, "double": 14}]

    model.con.execute("UPDATE employee SET code = '30' WHERE id = 3")
    assert asked_badges(model, employee) == badges_by_sql(model)


@pytest.mark.parametrize("bound_first", [True, False], ids=["bound-other-first", "unbound-other"])
def test_after_the_mend_the_rule_is_retried_whichever_question_comes_first(badges, bound_first):
    model, employee = badges
    dept = add_departments(model)
    model.con.execute("INSERT INTO employee (id, code) VALUES (3, 'x3')")
    with pytest.raises(RulesSetAside):
        asked_badges(model, employee)
    model.con.execute("UPDATE employee SET code = '30' WHERE id = 3")
    d = dept.ref()
    other = where(d.id == 1).select(d.double) if bound_first else model.select(dept.double)
    assert other.to_df()["double"].tolist() == [10]
    assert asked_badges(model, employee) == badges_by_sql(model)


def test_a_statement_is_kept_back_only_by_reading_what_a_rule_set_aside_writes(badges):
    model, employee = badges
    add_departments(model)
    assert not set_aside_blocks(model, None)  # nothing set aside
    model.con.execute("INSERT INTO employee (id, code) VALUES (3, 'x3')")
    with pytest.raises(RulesSetAside):
        asked_badges(model, employee)
    cases = [
        (None, None, True),  # reads not known
        ({"employee"}, None, True),  # a read of the table the rule writes
        ({"dept"}, None, False),
        ({"employee"}, "employee", False),  # the mend: a write reading its own target
        ({"EMPLOYEE", "dept"}, "dept", True),  # a write copying the stale column
        (set(), "dept", False),
    ]
    for reads, target, blocked in cases:
        assert set_aside_blocks(model, reads, target) is blocked, (reads, target)


def test_the_catch_up_drops_what_a_row_deleted_on_another_connection_derived(tmp_path):
    from korvo_duckdb.model import Model

    path = str(tmp_path / "stops.duckdb")
    model = Model("reach", db_path=path)
    try:
        con = model.con
        con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY)")
        con.execute(
            "CREATE TABLE links (link_id BIGINT PRIMARY KEY, src BIGINT, dst BIGINT, open BOOLEAN)"
        )
        con.execute("INSERT INTO stops SELECT range FROM range(5)")
        con.execute("INSERT INTO links VALUES (1, 0, 1, true), (2, 1, 2, true), (3, 2, 3, true)")
        stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
        link = model.Concept("Link", table_name="links", identify_by={"link_id": Integer})
        model.Property(f"{link} starts at {stop:src}", column_name="src")
        model.Property(f"{link} ends at {stop:dst}", column_name="dst")
        model.Property(f"{link} is open {Boolean:open}")
        hop = model.Relationship(f"{stop} hops to {stop}")
        reach = model.Relationship(f"{stop} reaches {stop}")
        a, b, c = stop.ref(), stop.ref(), stop.ref()
        where(link.src(a), link.dst(b), link.open == True).define(hop(a, b))  # noqa: E712
        where(hop(a, b)).define(reach(a, b))
        where(reach(a, b), hop(b, c)).define(reach(a, c))

        def pairs():
            x, y = stop.ref(), stop.ref()
            frame = where(reach(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
            return sorted(map(tuple, frame.to_numpy().tolist()))

        by_sql = (
            "WITH RECURSIVE h AS (SELECT src, dst FROM links l WHERE open "
            "AND src IN (SELECT id FROM stops) AND dst IN (SELECT id FROM stops)), "
            "r(s, t) AS (SELECT * FROM h UNION SELECT r.s, h.dst FROM r JOIN h ON h.src = r.t) "
            "SELECT * FROM r ORDER BY ALL"
        )
        assert pairs() == con._con.execute(by_sql).fetchall()
        other = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
        other.execute("DELETE FROM stops WHERE id = 3")
        other.execute("INSERT INTO links VALUES (4, 0, 4, true)")
        other.close()
        model.datalog_dirty = True
        assert pairs() == con._con.execute(by_sql).fetchall() == [(0, 1), (0, 2), (0, 4), (1, 2)]
    finally:
        model.con._con.close()


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_interleaved_bad_rows_mends_and_questions_answer_as_plain_sql(badges, seed):
    """Random edits of employees (good codes, bad codes, mends, deletes) and of
    departments, each followed by a question: badges answer as SQL while every
    code converts and raise the rule's error otherwise; departments always answer."""
    model, employee = badges
    dept = add_departments(model)
    rng = random.Random(seed)
    for step in range(24):
        key = rng.randint(2, 6)
        code = rng.choice(["7", "12", "x", "3y"])
        edits = [
            f"INSERT INTO employee (id, code) VALUES ({100 + step}, '{code}')",
            f"UPDATE employee SET code = '{code}' WHERE id = {key}",
            f"DELETE FROM employee WHERE id = {key}",
            f"UPDATE employee SET code = '{rng.randint(1, 9)}' WHERE NOT regexp_matches(code, '^[0-9]+$')",
            f"INSERT INTO dept (id, size) VALUES ({100 + step}, {rng.randint(0, 9)})",
        ]
        if step < 5:
            model.con.execute(f"INSERT INTO employee (id, code) VALUES ({step + 2}, '{step}')")
        else:
            model.con.execute(rng.choice(edits))
        bad = model.con._con.execute(
            "SELECT count(*) FROM employee WHERE TRY_CAST(code AS INTEGER) IS NULL"
        ).fetchall()[0][0]
        if rng.random() < 0.5:
            got = model.select(dept.id, dept.double).to_df().sort_values("id")
            expected = model.con._con.execute(
                "SELECT id, CASE WHEN size > 1 THEN size * 2 END FROM dept ORDER BY id"
            ).fetchall()
            answered = [
                (int(a), None if pd.isna(b) else int(b)) for a, b in got.itertuples(index=False)
            ]
            assert answered == expected
        if bad:
            with pytest.raises(RulesSetAside, match=SET_ASIDE):
                asked_badges(model, employee)
        else:
            assert asked_badges(model, employee) == badges_by_sql(model)
