"""A new entity whose identity part is a lookup that finds nothing is refused by
name, by the define that states it when the lookup reads what is stored, and
otherwise when it is applied: dropped once, holding back none of the facts
declared after it."""

from __future__ import annotations

import pytest

from korvo_duckdb import Integer


def test_an_identity_lookup_that_finds_nothing_is_refused_and_dropped(model):
    Order = model.Concept("Order", identify_by={"key": Integer})
    Line = model.Concept("Line", identify_by={"order": Order, "line_no": Integer})
    Part = model.Concept("Part", identify_by={"key": Integer})
    model.define(Order.new(key=1), Part.new(key=1))
    model.flush_pending_rules()

    missing = r"sets the identity part 'order' to Order\.lookup\(key=5\), which matches no Order"
    with pytest.raises(ValueError, match=missing):
        model.define(Line.new(order=Order.lookup(key=5), line_no=1))
    assert model._pending_rules == []

    # An order a queued define may still create is left to the load, which refuses it.
    model.define(Line.new(order=Order.lookup(key=5), line_no=1), Order.new(key=7))
    model.define(Line.new(order=Order.lookup(key=1), line_no=2), Part.new(key=2))
    with pytest.raises(ValueError, match=missing) as refusal:
        model.flush_pending_rules()
    assert any(
        "Line.new(order=" in note and "was dropped" in note for note in refusal.value.__notes__
    )

    model.flush_pending_rules()  # the facts after it are applied, the bad one is gone
    assert model.con.execute('SELECT "order", line_no FROM line').fetchall() == [(1, 2)]
    assert sorted(model.con.execute("SELECT key FROM part").fetchall()) == [(1,), (2,)]
