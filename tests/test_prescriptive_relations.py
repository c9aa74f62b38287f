"""Which concepts a problem relates: unrelated ones are refused, a requirement's scope is kept.

A packing model: items go in boxes through uses (a use names an item, a box
and a size); each item also names the box it goes in. Every problem below
picks a quantity per item within the boxes' capacities, and its optimum is
worked out by hand: box 1 holds items 1 and 2 (capacity 10), box 2 item 3
(capacity 4), box 3 nothing (capacity 5).
"""

from __future__ import annotations

import pytest

from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

VALUES = {1: 3.0, 2: 2.0, 3: 1.0}
# Of the linked packing: item 1 fills box 1 (10 at 3 each), item 3 fills box 2.
LINKED_OPTIMUM = 34.0


@pytest.fixture
def packing(model):
    Box = model.Concept("Box", identify_by={"id": Integer})
    Box.cap = model.Property(f"{Box} has {Float:cap}")
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.value = model.Property(f"{Item} has {Float:value}")
    Item.box = model.Property(f"{Item} goes in {Box:box}")
    Use = model.Concept("Use", identify_by={"id": Integer})
    Use.item = model.Property(f"{Use} of {Item:item}")
    Use.box = model.Property(f"{Use} in {Box:box}")
    Use.size = model.Property(f"{Use} has {Float:size}")
    model.define(Box.new(id=1, cap=10.0), Box.new(id=2, cap=4.0), Box.new(id=3, cap=5.0))
    home = {1: 1, 2: 1, 3: 2}
    model.define(*[Item.new(id=i, value=v, box=Box.lookup(id=home[i])) for i, v in VALUES.items()])
    model.define(
        *[
            Use.new(id=i, item=Item.lookup(id=i), box=Box.lookup(id=home[i]), size=1.0)
            for i in VALUES
        ]
    )
    return model, Item, Box, Use


def _problem(model, Item):
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0, upper=100)
    return problem


def _solved(problem, Item) -> float:
    problem.maximize(agg.sum(Item.qty * Item.value))
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL", (info.termination_status, info.error)
    return info.objective_value


@pytest.mark.parametrize(
    ("form", "unrelated"),
    [
        # The issue's own: nothing ties a use to its item or to the box it is grouped by.
        ("per box, nothing related", {"Use", "Item", "Box"}),
        # The use's box given, its item forgotten.
        ("item forgotten", {"Item"}),
        # One instance per (item, box) pair.
        ("instances over two concepts", {"Item", "Box"}),
        # Grouped by box, the items never tied to one.
        ("per key only", {"Item", "Box"}),
    ],
)
def test_a_constraint_over_concepts_nothing_relates_is_refused_naming_them(
    packing, form, unrelated
):
    model, Item, Box, Use = packing
    item, box, use = Item.ref(), Box.ref(), Use.ref()
    expression = {
        "per box, nothing related": agg.sum(use.size * item.qty).per(box) <= box.cap,
        "item forgotten": agg.sum(use.size * item.qty).per(box).where(use.box(box)) <= box.cap,
        "instances over two concepts": item.qty <= box.cap,
        "per key only": agg.sum(item.qty).per(box) <= box.cap,
    }[form]
    problem = _problem(model, Item)
    with pytest.raises(ValueError, match=r"^Problem\.satisfy: .*nothing relates them") as refused:
        problem.satisfy(expression, name="fits")
    message = str(refused.value)
    assert "constraint 'fits'" in message
    assert all(name in message for name in unrelated)
    assert problem.constraints == []


def test_an_objective_over_unrelated_concepts_is_refused(packing):
    model, Item, Box, _Use = packing
    problem = _problem(model, Item)
    with pytest.raises(ValueError, match=r"^Problem\.maximize: Item, Box are all referenced"):
        problem.maximize(agg.sum(Item.qty * Box.cap))
    assert problem.objectives == []


def test_a_refused_requirement_is_still_checked_on_the_model(packing):
    model, Item, Box, _Use = packing
    item, box = Item.ref(), Box.ref()
    wrapper = model.where(box.cap > 0).require(item.qty <= box.cap)
    name = wrapper.req_tuple[0]
    problem = _problem(model, Item)
    with pytest.raises(ValueError, match=rf"requirement '{name}'.*nothing relates them"):
        problem.satisfy(wrapper)
    assert name in model.constraints
    assert [r[0] for r in model._requirements] == [name]
    # Given as the model, the requirement is refused the same way, and stays.
    with pytest.raises(ValueError, match="nothing relates them"):
        problem.satisfy(model)
    assert [r[0] for r in model._requirements] == [name]
    assert problem.constraints == []


@pytest.mark.parametrize(
    "form",
    [
        "linked in the sum",
        "walked",
        "scoped requirement",
        "scoped requirement over uses",
        "sum over every item",
    ],
)
def test_related_forms_solve_to_their_optimum(packing, form):
    """The ways of relating the concepts that a problem takes, each to its own optimum."""
    model, Item, Box, Use = packing
    item, box, use = Item.ref(), Box.ref(), Use.ref()
    problem = _problem(model, Item)
    optimum = LINKED_OPTIMUM
    if form == "linked in the sum":
        problem.satisfy(
            agg.sum(use.size * item.qty).per(box).where(use.item(item), use.box(box)) <= box.cap
        )
    elif form == "walked":
        problem.satisfy(agg.sum(item.qty).per(item.box) <= item.box.cap)
    elif form == "scoped requirement":
        # The item 5, word for word.
        wrapper = model.where(item.box(box)).require(agg.sum(item.qty).per(box) <= box.cap)
        problem.satisfy(wrapper)
        assert model._requirements == []
    elif form == "scoped requirement over uses":
        wrapper = model.where(use.item(item), use.box(box)).require(
            agg.sum(use.size * item.qty).per(box) <= box.cap
        )
        problem.satisfy(wrapper)
    else:
        # A sum that reads no instance's concept holds against every box: at most 4 in all.
        problem.satisfy(agg.sum(item.qty) <= box.cap)
        optimum = 4 * VALUES[1]
    assert _solved(problem, Item) == pytest.approx(optimum)


def test_a_scoped_requirement_holds_where_its_scope_reaches_as_its_check_does(packing):
    """An empty box of capacity -1: the requirement's own check passes over it, and so does
    the constraint it becomes, while a sum over every box is infeasible there."""
    model, Item, Box, _Use = packing
    model.con.execute("UPDATE box SET cap = -1 WHERE id = 3")
    item, box = Item.ref(), Box.ref()
    wrapper = model.where(item.box(box)).require(agg.sum(item.qty).per(box) <= box.cap)
    violations = model.con.execute(model.constraints[wrapper.req_tuple[0]]).fetchall()
    assert violations == []
    problem = _problem(model, Item)
    constraint = problem.satisfy(wrapper)
    assert _solved(problem, Item) == pytest.approx(LINKED_OPTIMUM)
    loads = model.con.execute(
        "SELECT b.id, sum(i.qty) FROM item i JOIN box b ON i.box_id = b.id "
        "GROUP BY b.id ORDER BY b.id"
    ).fetchall()
    assert [(b, pytest.approx(load)) for b, load in loads] == [(1, 10.0), (2, 4.0)]
    instances = model.con.execute(
        f'SELECT CAST(id AS VARCHAR) FROM "{constraint.table_name}" ORDER BY 1'
    ).fetchall()
    assert instances == [("1",), ("2",)]
    every_box = _problem(model, Item)
    every_box.satisfy(agg.sum(item.qty).per(box).where(item.box(box)) <= box.cap)
    every_box.maximize(agg.sum(Item.qty * Item.value))
    every_box.solve()
    assert every_box.solve_info().termination_status == "INFEASIBLE"
