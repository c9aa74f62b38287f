"""A rule that derives two values of one property for one entity is set aside: a
property holds one value, and keeping either would drop the other. The refusal names
the property (`Employee.manager`), the entity's key and both values; the model's other
rules still answer, and mending the data lets the rule answer again."""

from __future__ import annotations

import pytest

from korvo_duckdb.types import Integer, String


def _org(model):
    e = model.Concept("Employee", identify_by={"id": Integer})
    d = model.Concept("Dept", identify_by={"code": String})
    d.head = model.Property(f"{d} is headed by {e:head}")
    e.works_in = model.Relationship(f"{e} works in {d:dept}")
    e.manager = model.Property(f"{e} is managed by {e:manager}")
    e.level = model.Property(f"{e} has {Integer:level}")
    model.define(*[e.new(id=i) for i in (1, 2, 3, 4)])
    model.define(d.new(code="R", head=e.lookup(id=1)), d.new(code="S", head=e.lookup(id=2)))
    model.define(e.works_in(e.lookup(id=4), d.lookup(code="R")))
    return e, d


def _managers(model, e) -> list:
    x, y = e.ref(), e.ref()
    frame = model.where(x.manager(y)).select(x.id, y.id.alias("manager")).to_df()
    return sorted(map(tuple, frame.values.tolist()))


@pytest.mark.parametrize("spelling", ["relationship call", "property value"])
def test_two_managers_for_one_employee_set_the_rule_aside(model, spelling):
    e, d = _org(model)
    x, dept, h = e.ref(), d.ref(), e.ref()
    if spelling == "relationship call":
        model.where(e.works_in(x, dept), dept.head(h)).define(x.manager(h))
    else:
        model.where(e.works_in(x, dept), dept.head(h)).define(e.manager(x, h))
    # another rule, reading nothing the first derives, keeps answering
    model.where(x.id > 2).define(x.level(1))
    assert _managers(model, e) == [(4, 1)]
    model.define(e.works_in(e.lookup(id=3), d.lookup(code="R")))
    model.define(e.works_in(e.lookup(id=3), d.lookup(code="S")))
    with pytest.raises(ValueError) as refused:
        _managers(model, e)
    text = str(refused.value)
    assert "Employee.manager" in text
    assert "Employee keyed 3: 1 and 2" in text
    y = e.ref()
    levels = model.where(y.level == 1).select(y.id).to_df()["id"].tolist()
    assert sorted(levels) == [3, 4]
    # mended: employee 3 leaves department S
    model.con.execute("DELETE FROM rel_employee_works_in_dept WHERE target_id = 'S'")
    assert _managers(model, e) == [(3, 1), (4, 1)]
