"""A small shop shared by the analytic question tests: parts, sales of a part
by a seller, and offers identified by (part, seller), with the same rows as
plain tables (h_part, h_sale, h_offer) for the hand-written answers."""

from __future__ import annotations

from typing import Any

from korvo_duckdb import Integer


def build_shop(model: Any, parts: list, sales: list, offers: list, link: Any = None) -> tuple:
    """Declare and fill the shop; `link` declares Sale.part and Offer.part
    (a Relationship unless given). Rows: parts (key, size), sales (key, part,
    seller, qty), offers (part, seller, cost)."""
    link = link or model.Relationship
    Part = model.Concept("Part", identify_by={"key": Integer})
    Part.size = model.Property(f"{Part} has {Integer:size}")
    Sale = model.Concept("Sale", identify_by={"key": Integer})
    Sale.part = link(f"{Sale} of {Part:part}")
    Sale.seller = model.Property(f"{Sale} by {Integer:seller}")
    Sale.qty = model.Property(f"{Sale} has {Integer:qty}")
    Offer = model.Concept("Offer", identify_by={"part_key": Integer, "seller": Integer})
    Offer.part = link(f"{Offer} for {Part:part}")
    Offer.cost = model.Property(f"{Offer} costs {Integer:cost}")
    model.define(*(Part.new(key=k, size=s) for k, s in parts))
    model.define(
        *(
            Sale.new(key=key, part=Part.new(key=part), seller=seller, qty=qty)
            for key, part, seller, qty in sales
        ),
        *(
            Offer.new(part_key=part, seller=seller, cost=cost, part=Part.new(key=part))
            for part, seller, cost in offers
        ),
    )
    con = model.con
    con.execute("CREATE TABLE h_part (key INTEGER, size INTEGER)")
    con.execute("CREATE TABLE h_sale (key INTEGER, part INTEGER, seller INTEGER, qty INTEGER)")
    con.execute("CREATE TABLE h_offer (part INTEGER, seller INTEGER, cost INTEGER)")
    con.executemany("INSERT INTO h_part VALUES (?, ?)", parts)
    con.executemany("INSERT INTO h_sale VALUES (?, ?, ?, ?)", sales)
    con.executemany("INSERT INTO h_offer VALUES (?, ?, ?)", offers)
    return model, Part, Sale, Offer


def plain_rows(rows) -> list:
    """Rows as sorted tuples of floats (None kept), rounded past float noise."""
    return sorted(tuple(None if v is None else round(float(v), 9) for v in row) for row in rows)


def answers(model: Any, query: Any) -> tuple[list, list]:
    """The query's rows through `to_df` and through running its `to_sql` text."""
    frame = plain_rows(query.to_df().itertuples(index=False))
    text = plain_rows(model.con.execute(query.to_sql()).fetchall())
    return frame, text


def sql_rows(model: Any, text: str) -> list:
    """The rows of hand-written SQL on the model's connection."""
    return plain_rows(model.con.execute(text).fetchall())
