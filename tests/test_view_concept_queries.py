"""A concept defined by a query (`model.define(Concept, query)`) has no table of its
own: every later question of the model, of the view and of the concepts it reads,
answers from the data, rules reading the view follow its rows, and creating one of
its entities is refused by name."""

from __future__ import annotations

import pytest

from korvo_duckdb import Model
from korvo_duckdb.types import Integer


@pytest.fixture
def earners():
    m = Model("view")
    e = m.Concept("E", identify_by={"id": Integer})
    e.sal = m.Property(f"{e} earns {Integer:sal}")
    e.vip = m.Relationship(f"{e} is vip")
    m.define(e.new(id=1, sal=10), e.new(id=2, sal=95), e.new(id=3, sal=99))
    rich = m.Concept("Rich", identify_by={"id": Integer})
    m.define(rich, m.where(e.sal > 90).select(e.id))
    yield m, e, rich
    m.con.close()


def _ids(frame) -> list:
    return sorted(frame["id"].tolist())


def _sql_ids(m, sql: str) -> list:
    return sorted(row[0] for row in m.con.execute(sql).fetchall())


def test_every_later_question_answers(earners):
    m, e, rich = earners
    assert _ids(m.select(rich.id).to_df()) == _sql_ids(m, "SELECT id FROM e WHERE sal > 90")
    assert _ids(m.select(e.id).to_df()) == [1, 2, 3]
    assert m.where(rich.id == 2).select(rich.id).to_df()["id"].tolist() == [2]


def test_a_rule_reading_the_view_follows_its_rows(earners):
    m, e, rich = earners
    x, r = e.ref(), rich.ref()
    m.where(r, x.id == r.id).define(e.vip(x))
    assert _ids(m.where(e.vip(x)).select(x.id).to_df()) == [2, 3]
    m.con.execute("UPDATE e SET sal = 100 WHERE id = 1")
    assert _ids(m.where(e.vip(x)).select(x.id).to_df()) == _sql_ids(
        m, "SELECT id FROM e WHERE sal > 90"
    )


def test_creating_an_entity_of_the_view_is_refused_by_name(earners):
    m, _e, rich = earners
    with pytest.raises(ValueError, match=r"model.define\(Rich.new\(...\)\) .* defined by a query"):
        m.define(rich.new(id=7))
    assert _ids(m.select(rich.id).to_df()) == [2, 3]
