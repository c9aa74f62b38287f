"""Concepts adopting a user's table under a composite identity.

A composite identity is read through the table's "id" key text. A table made
by hand with that column (stored or in a view) answers queries like one the
library made; one without it is refused when the concept is declared, with a
remedy that works when followed.
"""

from __future__ import annotations

import re

import pytest

from korvo_duckdb import count, select, where
from korvo_duckdb.composite_key import composite_key_sql
from korvo_duckdb.types import Integer, String

SEATS = [(1, 1, "aisle"), (1, 11, "window"), (11, 1, "middle"), (2, 5, "aisle")]
# Tickets name their seat by its key text, "<row>_<seat>"; seat (2, 5) has none.
TICKETS = [("t1", "1_1"), ("t2", "1_11"), ("t3", "11_1"), ("t4", "1_1")]
KEY = composite_key_sql(['"row_no"', '"seat_no"'])


def _rows(model, sql: str) -> list:
    return model.con.execute(sql).fetchall()


def _fill(model, seat_table: str) -> None:
    values = ", ".join(f"({r}, {s}, '{label}')" for r, s, label in SEATS)
    _rows(model, f"INSERT INTO {seat_table} (row_no, seat_no, label) VALUES {values}")
    _rows(model, "CREATE TABLE ticket (code VARCHAR PRIMARY KEY, seat VARCHAR)")
    _rows(model, "INSERT INTO ticket VALUES " + ", ".join(f"('{c}', '{k}')" for c, k in TICKETS))


def _declare(model, seat_table: str):
    Seat = model.Concept(
        "Seat", table_name=seat_table, identify_by={"row_no": Integer, "seat_no": Integer}
    )
    Seat.label = model.Property(f"{Seat} has {String:label}")
    Ticket = model.Concept("Ticket", table_name="ticket", identify_by={"code": String})
    Ticket.seat = model.Property(f"{Ticket} for {Seat:seat}")
    return Seat, Ticket


def _answers(model, seats: str, Seat, Ticket) -> list[tuple[list, list]]:
    """(library rows, hand-written rows) for each question over the adopted seats."""
    joined = f"ticket t JOIN {seats} s ON t.seat = s.row_no || '_' || s.seat_no"

    def rows(query) -> list:
        return sorted(map(tuple, query.to_df().itertuples(index=False)))

    def hand(sql: str) -> list:
        return sorted(_rows(model, sql))

    return [
        (
            rows(select(Seat.row_no, Seat.seat_no, Seat.label)),
            hand(f"SELECT row_no, seat_no, label FROM {seats}"),
        ),
        (rows(select(count(Seat))), hand(f"SELECT count(*) FROM {seats}")),
        (
            rows(where(Ticket.seat(Seat)).select(Ticket.code, Seat.label)),
            hand(f"SELECT t.code, s.label FROM {joined}"),
        ),
        (
            rows(select(Ticket.code, Ticket.seat.row_no, Ticket.seat.seat_no)),
            hand(f"SELECT t.code, s.row_no, s.seat_no FROM {joined}"),
        ),
        (
            rows(where(Ticket.seat(Seat)).select(Seat.label, count(Ticket).per(Seat.label))),
            hand(f"SELECT s.label, count(*) FROM {joined} GROUP BY s.label"),
        ),
    ]


@pytest.mark.parametrize("form", ["generated column", "view"])
def test_a_hand_made_table_with_the_key_text_answers_like_hand_written_sql(model, form):
    if form == "generated column":
        _rows(
            model,
            "CREATE TABLE seat (row_no BIGINT, seat_no BIGINT, label VARCHAR, "
            f'"id" VARCHAR GENERATED ALWAYS AS ({KEY}), PRIMARY KEY (row_no, seat_no))',
        )
        _fill(model, "seat")
        seats = "seat"
    else:
        _rows(model, "CREATE TABLE seat_rows (row_no BIGINT, seat_no BIGINT, label VARCHAR)")
        _rows(model, f'CREATE VIEW seat AS SELECT *, {KEY} AS "id" FROM seat_rows')
        _fill(model, "seat_rows")
        seats = "seat_rows"
    Seat, Ticket = _declare(model, "seat")
    for got, expected in _answers(model, seats, Seat, Ticket):
        assert got == expected


def test_a_table_without_the_key_text_is_refused_and_the_remedy_works(model):
    _rows(model, "CREATE TABLE seat (row_no BIGINT, seat_no BIGINT, label VARCHAR)")
    _fill(model, "seat")
    with pytest.raises(ValueError) as caught:
        _declare(model, "seat")
    message = str(caught.value)
    assert message.startswith("Concept('Seat', table_name='seat', identify_by=...) adopts")
    assert 'has no "id" column' in message
    # The table is left as it was, and the refused concept is not declared.
    assert [c for (c,) in _rows(model, "SELECT name FROM pragma_table_info('seat')")] == [
        "row_no",
        "seat_no",
        "label",
    ]
    assert sorted(_rows(model, "SELECT * FROM seat")) == sorted(SEATS)
    assert "Seat" not in model._concepts

    # Following the message's read-only remedy gives a working concept.
    view_sql = re.search(r"(CREATE VIEW \.\.\. AS SELECT .* FROM \"seat\")\.$", message)[1]
    _rows(model, view_sql.replace("...", "seat_keyed"))
    Seat, Ticket = _declare(model, "seat_keyed")
    for got, expected in _answers(model, "seat", Seat, Ticket):
        assert got == expected


def test_a_composite_identity_with_its_own_id_key_needs_no_key_text(model):
    _rows(model, "CREATE TABLE slot (id BIGINT, day BIGINT, label VARCHAR)")
    _rows(model, "INSERT INTO slot VALUES (1, 1, 'a'), (1, 2, 'b'), (2, 1, 'c')")
    Slot = model.Concept("Slot", table_name="slot", identify_by={"id": Integer, "day": Integer})
    Slot.label = model.Property(f"{Slot} has {String:label}")
    got = sorted(map(tuple, select(Slot.id, Slot.day, Slot.label).to_df().itertuples(index=False)))
    assert got == sorted(_rows(model, "SELECT id, day, label FROM slot"))
