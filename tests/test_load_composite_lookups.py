"""Loading line items identified by (order, line number) from a DataFrame, every link a lookup."""

from __future__ import annotations

import re

import pandas as pd
import pytest
from db_helpers import rows

from korvo_duckdb.loader import load_facts
from korvo_duckdb.types import Float, Integer

ORDERS = pd.DataFrame({"key": [1, 2, 3], "day": [10, 20, 30]})
PARTS = pd.DataFrame({"key": [10, 11, 12], "size": [5, 6, 7]})
SUPPLIERS = pd.DataFrame({"key": [100, 101], "nation": [1, 2]})
LINES = pd.DataFrame(
    {
        "ord": [1, 1, 2, 3, 3, 3],
        "line_no": [1, 2, 1, 1, 2, 3],
        "part": [10, 11, 10, 12, 11, 10],
        "supp": [100, 101, 101, 100, 100, 101],
        "qty": [5, 6, 7, 8, 9, 10],
        "price": [1.5, 2.5, 3.5, 4.5, 5.5, 6.5],
    }
)


def _declare(model, link, order_in_identity):
    """Orders, parts and suppliers loaded; lines identified by their order (the entity, or its
    number beside a link to it) and number, their links declared by `link`."""
    Order = model.Concept("Order", table_name="orders", identify_by={"key": Integer})
    Order.day = model.Property(f"{Order} placed on {Integer:day}")
    Part = model.Concept("Part", identify_by={"key": Integer})
    Part.size = model.Property(f"{Part} has {Integer:size}")
    Supplier = model.Concept("Supplier", identify_by={"key": Integer})
    Supplier.nation = model.Property(f"{Supplier} in {Integer:nation}")
    if order_in_identity:
        Line = model.Concept("Line", identify_by={"order": Order, "line_no": Integer})
    else:
        Line = model.Concept("Line", identify_by={"order_no": Integer, "line_no": Integer})
        Line.order = link(f"{Line} belongs to {Order:order}")
    Line.part = link(f"{Line} ships {Part:part}")
    Line.supplier = link(f"{Line} comes from {Supplier:supplier}")
    Line.qty = model.Property(f"{Line} has {Integer:qty}")
    Line.price = model.Property(f"{Line} costs {Float:price}")
    for concept, frame in ((Order, ORDERS), (Part, PARTS), (Supplier, SUPPLIERS)):
        df = model.data(frame)
        model.define(concept.new(**{column: getattr(df, column) for column in frame.columns}))
    return Order, Part, Supplier, Line


def _line_creation(model, concepts, frame, order_in_identity):
    Order, Part, Supplier, Line = concepts
    df = model.data(frame)
    number = {} if order_in_identity else {"order_no": df.ord}
    return Line.new(
        **number,
        order=Order.lookup(key=df.ord),
        line_no=df.line_no,
        part=Part.lookup(key=df.part),
        supplier=Supplier.lookup(key=df.supp),
        qty=df.qty,
        price=df.price,
    )


def _answer(query) -> list:
    return sorted(tuple(row) for row in query.to_df().itertuples(index=False))


@pytest.mark.parametrize("order_in_identity", [True, False], ids=["order-in-key", "order-no"])
@pytest.mark.parametrize("kind", ["Property", "Relationship"])
def test_lines_are_found_through_each_link_as_the_frame_states(model, kind, order_in_identity):
    concepts = _declare(model, getattr(model, kind), order_in_identity)
    model.define(_line_creation(model, concepts, LINES, order_in_identity))
    Order, Part, Supplier, Line = concepts
    Ord, P, S = Order.ref(), Part.ref(), Supplier.ref()
    got = _answer(
        model.where(Line.order(Ord), Line.part(P), Line.supplier(S)).select(
            Ord.day, Line.line_no, P.size, S.nation, Line.qty, Line.price
        )
    )
    joined = (
        LINES.merge(ORDERS, left_on="ord", right_on="key")
        .merge(PARTS, left_on="part", right_on="key")
        .merge(SUPPLIERS, left_on="supp", right_on="key")
    )
    columns = ["day", "line_no", "size", "nation", "qty", "price"]
    assert got == sorted(joined[columns].itertuples(index=False, name=None))


def test_bridge_rows_of_repeated_and_reloaded_lines_are_each_pair_once(model):
    """A frame row repeated whole, an identity repeated with another part, and a second frame
    that restates known lines: each line stays one entity, its bridge holds each stated pair."""
    concepts = _declare(model, model.Relationship, order_in_identity=False)
    first = pd.concat([LINES, LINES.iloc[[0]]], ignore_index=True)
    first.loc[len(first)] = [2, 1, 12, 100, 7, 3.5]
    second = pd.DataFrame(
        {
            "ord": [1, 2, 3],
            "line_no": [1, 2, 4],
            "part": [12, 11, 12],
            "supp": [101, 100, 100],
            "qty": [5, 1, 2],
            "price": [1.5, 0.5, 0.25],
        }
    )
    model.define(_line_creation(model, concepts, first, False))
    model.define(_line_creation(model, concepts, second, False))
    _, Part, _, Line = concepts
    P = Part.ref()
    stated = pd.concat([first, second])
    got = _answer(model.where(Line.part(P)).select(Line.order_no, Line.line_no, P.key))
    pairs = stated[["ord", "line_no", "part"]].drop_duplicates()
    assert got == sorted(pairs.itertuples(index=False, name=None))
    lines = rows(model, "SELECT count(*) FROM line")[0][0]
    assert lines == len(stated[["ord", "line_no"]].drop_duplicates())


@pytest.mark.parametrize("kind", ["Property", "Relationship"])
def test_a_lookup_that_finds_no_entity_leaves_nothing_of_the_load(model, kind):
    concepts = _declare(model, getattr(model, kind), order_in_identity=True)
    model.define(_line_creation(model, concepts, LINES.iloc[:2], True))
    missing = LINES.assign(ord=[1, 1, 2, 9, 3, 3])
    refused = "sets the identity part 'order' from column 'ord', which contains value(s) matching no Order row: 9."
    with pytest.raises(ValueError, match=re.escape(refused)):
        load_facts(model, [_line_creation(model, concepts, missing, True)])
    if kind == "Relationship":
        missing = LINES.assign(part=[10, 11, 10, 99, 11, 10])
        with pytest.raises(ValueError, match="sets 'part' from column 'part', which contains"):
            load_facts(model, [_line_creation(model, concepts, missing, True)])
        assert rows(model, 'SELECT count(*) FROM "rel_line_part_part"') == [(2,)]
    assert rows(model, "SELECT count(*) FROM line") == [(2,)]


@pytest.mark.parametrize("entry", ["define", "load_facts"])
@pytest.mark.parametrize("kind", ["Property", "Relationship"])
@pytest.mark.parametrize(
    "broken, refused",
    [
        # asked together, the first lookup at fault in the order stated is refused
        ({"part": 99, "supp": 999}, "sets 'part' from column 'part', which contains value(s) "
         "matching no Part row: 99."),
        ({"supp": 999}, "sets 'supplier' from column 'supp', which contains value(s) matching "
         "no Supplier row: 999."),
    ],
)  # fmt: skip
def test_of_several_lookups_the_first_at_fault_is_refused(model, kind, entry, broken, refused):
    concepts = _declare(model, getattr(model, kind), order_in_identity=False)
    frame = LINES.copy()
    for column, value in broken.items():
        frame.loc[3, column] = value
    creation = _line_creation(model, concepts, frame, False)
    with pytest.raises(ValueError, match=re.escape(refused)):
        if entry == "define":
            model.define(creation)
        else:
            load_facts(model, [creation])
    assert rows(model, "SELECT count(*) FROM line") == [(0,)]
