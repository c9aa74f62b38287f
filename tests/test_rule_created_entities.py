"""A rule creating entities (`where(...).define(C.new(key=..., field=...))`) whose key
an existing row holds leaves that entity as it stands: the rule creates the others,
and neither it nor any later statement fails on the existing key. The answers are
checked against hand-written SQL over the same rows."""

from __future__ import annotations

import pytest

from korvo_duckdb import Integer, String


def _world(model):
    p = model.Concept("P", identify_by={"id": Integer})
    c = model.Concept("C", identify_by={"code": Integer})
    p.age = model.Property(f"{p} has {Integer:age}")
    c.label = model.Property(f"{c} has {String:label}")
    model.define(p.new(id=1, age=10), p.new(id=2, age=20), p.new(id=3, age=1))
    return p, c


# the entity C(1) as it stood before the rule: by a define, or by the user's own row
EXISTING = {
    "unset field": lambda m, c: m.define(c.new(code=1)),
    "other value": lambda m, c: m.define(c.new(code=1, label="mine")),
    "same value": lambda m, c: m.define(c.new(code=1, label="made")),
    "user's row": lambda m, c: m.con.execute("INSERT INTO c (code, label) VALUES (1, 'mine')"),
}


@pytest.mark.parametrize("existing", EXISTING)
def test_a_rule_creating_an_existing_entity_leaves_it_and_creates_the_rest(model, existing):
    p, c = _world(model)
    EXISTING[existing](model, c)
    before = model.con.execute("SELECT code, label FROM c").fetchall()
    model.where(p.age > 5).define(c.new(code=p.id, label="made"))
    got = sorted(map(tuple, model.select(c.code, c.label).to_df().values.tolist()))
    # by hand: the rows there before, and one per person over 5 whose key is new
    want = model.con.execute(
        "SELECT code, label FROM (SELECT code, label FROM (VALUES "
        + ", ".join(
            f"({code}, {'NULL' if label is None else repr(label)})" for code, label in before
        )
        + ") AS t(code, label) UNION ALL SELECT id, 'made' FROM p WHERE age > 5 AND id NOT IN ("
        + ", ".join(str(code) for code, _ in before)
        + ")) ORDER BY code"
    ).fetchall()
    assert [(code, None if label != label else label) for code, label in got] == want
    # later statements go on: the user's own rows, a change the rule reads, a question
    model.con.execute("INSERT INTO c (code, label) VALUES (9, 'later')")
    model.con.execute("UPDATE p SET age = 30 WHERE id = 3")
    codes = sorted(model.select(c.code).to_df()["code"].tolist())
    assert codes == [1, 2, 3, 9]
    assert model.con.execute("SELECT code, label FROM c WHERE code = 1").fetchall() == before
