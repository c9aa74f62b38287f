"""Thousands of literal entities in one `define`, with lookups: every row is written,
in as many statements for a thousand rows as for ten; a lookup that names no
single entity refuses the whole load, which writes nothing; values of every
kind are stored as a small load stores them."""

from __future__ import annotations

import datetime
from decimal import Decimal

import pytest
from db_helpers import record_statements, rows

from korvo_duckdb import Boolean, Date, DateTime, Float, Integer, Number, String


@pytest.fixture
def ports(model):
    """Ports P0..P2 (P1 twice by name), routes that leave from one."""
    Port = model.Concept("Port", identify_by={"code": String})
    Port.name = model.Property(f"{Port} has {String:name}")
    Route = model.Concept("Route", identify_by={"id": Integer})
    Route.origin = model.Property(f"{Route} leaves {Port:origin}")
    Route.hops = model.Property(f"{Route} has {Integer:hops}")
    model.define(*(Port.new(code=f"P{i}", name=f"n{min(i, 1)}") for i in range(3)))
    model.flush_pending_rules()
    return Port, Route


def _routes(Port, Route, count: int, first: int = 0) -> list:
    return [
        Route.new(id=i, hops=i % 7, origin=Port.lookup(code=f"P{i % 3}"))
        for i in range(first, first + count)
    ]


@pytest.mark.parametrize("count", [10, 1_200, 3_000])
def test_literal_entities_with_lookups_are_all_written(model, ports, count):
    Port, Route = ports
    model.define(*_routes(Port, Route, count))
    # Raw SQL settles the load first, as a query would.
    got = rows(model, "SELECT id, hops, origin_id FROM route ORDER BY id")
    expected = rows(
        model,
        "SELECT v.i, v.i % 7, p.code FROM range(?) AS v(i) JOIN port AS p "
        "ON p.code = 'P' || (v.i % 3) ORDER BY v.i",
        [count],
    )
    assert got == expected and len(got) == count
    answered = model.where(Route.origin(Port)).select(Route.id, Port.code).to_df()
    assert len(answered) == count


def test_the_statements_of_a_load_do_not_grow_with_its_rows(model, ports, monkeypatch):
    Port, Route = ports
    # A first load asks what it must know of the table once; the two compared
    # here find it known.
    model.define(*_routes(Port, Route, 10, 50_000))
    model.flush_pending_rules()
    sent = []
    for first, count in ((0, 1_000), (10_000, 10_000)):
        statements = record_statements(model, monkeypatch)
        model.define(*_routes(Port, Route, count, first))
        model.flush_pending_rules()
        sent.append(len(statements))
        monkeypatch.undo()
    assert sent[0] == sent[1], sent
    assert rows(model, "SELECT count(*) FROM route") == [(11_010,)]


@pytest.mark.parametrize("count", [5, 1_200])
@pytest.mark.parametrize("first", ["define", "flush", "con.execute"])
def test_a_lookup_naming_no_single_identity_refuses_the_whole_load(model, count, first):
    """Refused by the define itself when the lookup reads stored ports; when the same
    define makes a port too, by the load, whichever statement applies it."""
    Port = model.Concept("Port", identify_by={"code": String})
    Port.name = model.Property(f"{Port} has {String:name}")
    Leg = model.Concept("Leg", identify_by={"port": Port, "n": Integer})
    Visit = model.Concept("Visit", identify_by={"id": Integer})
    Visit.port = model.Property(f"{Visit} at {Port:port}")
    model.define(Port.new(code="A", name="x"), Port.new(code="B", name="x"))
    model.flush_pending_rules()
    extra = [] if first == "define" else [Port.new(code="C", name="y")]

    def refused(facts: list, message: str) -> None:
        with pytest.raises(ValueError, match=message):
            model.define(*facts, *extra)
            if first == "flush":
                model.flush_pending_rules()
            else:
                model.con.execute("SELECT 1").fetchall()

    # An identity part that finds nothing: the entity would have no key.
    refused(
        [Leg.new(port=Port.lookup(code="A" if i else "Z"), n=i) for i in range(count)],
        r"identity part 'port' to Port\.lookup\(code='Z'\), which matches no Port\. Nothing",
    )
    # A lookup that matches two ports names neither.
    twice = Visit.new(id=count, port=Port.lookup(name="x"))
    refused(
        [*(Visit.new(id=i, port=Port.lookup(code="A")) for i in range(count)), twice],
        r"sets 'port' to Port\.lookup\(name='x'\), which matches 2 Port entities",
    )
    assert rows(model, "SELECT count(*) FROM leg") == [(0,)]
    assert rows(model, "SELECT count(*) FROM visit") == [(0,)]
    assert rows(model, "SELECT code FROM port ORDER BY code") == [("A",), ("B",)]


KINDS = [
    ("i", Integer, lambda i: i - 5 if i % 5 else None),
    ("big", Integer, lambda i: 2**62 + i),
    ("f", Float, lambda i: i / 4 if i % 3 else None),
    ("s", String, lambda i: f"é{i}'" if i % 4 else None),
    ("b", Boolean, lambda i: i % 2 == 0),
    ("d", Date, lambda i: datetime.date(2020, 1, 1 + i % 28)),
    ("t", DateTime, lambda i: datetime.datetime(2020, 1, 1, i % 24, 30)),
    ("m", Number.size(10, 2), lambda i: Decimal(i) / 4),
]


@pytest.mark.parametrize(
    "kinds", [KINDS[:-1], KINDS], ids=["framed", "with-decimals-as-values-statements"]
)
def test_values_of_every_kind_are_stored_as_a_small_load_stores_them(model, kinds):
    """Many rows (written over a frame of their values, or, with a kind a frame
    does not carry exactly, as VALUES statements of a bounded size) and a few
    (one VALUES statement) give the same stored rows."""
    tables = []
    for name in ("Many", "Few"):
        concept = model.Concept(name, identify_by={"id": Integer})
        for field, kind, _ in kinds:
            setattr(concept, field, model.Property(f"{concept} has {kind:{field}}"))
        tables.append(concept)
    many, few = tables
    model.define(*(many.new(id=i, **{f: v(i) for f, _, v in kinds}) for i in range(1_200)))
    for start in range(0, 1_200, 30):
        model.define(
            *(few.new(id=i, **{f: v(i) for f, _, v in kinds}) for i in range(start, start + 30))
        )
    stored = rows(model, "SELECT * FROM many ORDER BY id")
    assert stored == rows(model, "SELECT * FROM few ORDER BY id")
    assert stored[3][1:4] == (-2, 2**62 + 3, None)
    assert stored[7][4:6] == ("é7'", False)


@pytest.mark.parametrize("count", [20, 900])
def test_links_between_looked_up_entities_are_all_written(model, count, monkeypatch):
    Node = model.Concept("Node", identify_by={"code": String})
    Node.label = model.Property(f"{Node} has {String:label}")
    Node.knows = model.Relationship(f"{Node} knows {Node:friend}")
    model.define(*(Node.new(code=f"N{i}", label=f"L{i}") for i in range(50)))
    pairs = [(i % 50, (i * 7) % 50) for i in range(count)]
    statements = record_statements(model, monkeypatch)
    model.define(*(Node.lookup(code=f"N{s}").knows(Node.lookup(label=f"L{t}")) for s, t in pairs))
    model.flush_pending_rules()
    # One statement for all the links of a bridge, not one per link.
    assert len(statements) < 20 or count <= 64
    monkeypatch.undo()
    got = rows(model, "SELECT source_id, target_id FROM rel_node_knows_node ORDER BY ALL")
    expected = sorted({(f"N{s}", f"N{t}") for s, t in pairs})
    assert got == expected
    friends = model.where(Node.knows(Node.ref())).select(Node.code).to_df()
    assert len(friends) == len(expected)
    # N50 does not exist: the links naming it refuse the whole define.
    with pytest.raises(ValueError, match=r"Node\.lookup\(code='N50'\), which matches no Node"):
        model.define(
            *(
                Node.lookup(code=f"N{50 - i % 3}").knows(Node.lookup(label="L1"))
                for i in range(count)
            )
        )
    assert rows(model, "SELECT count(*) FROM rel_node_knows_node") == [(len(expected),)]


def test_lookups_beside_values_a_frame_cannot_carry_go_in_bounded_statements(model, ports):
    """Decimals leave the rows to VALUES statements: a thousand lookups still fit."""
    Port, Route = ports
    Route.fare = model.Property(f"{Route} costs {Number.size(10, 2):fare}")
    model.define(
        *(
            Route.new(id=i, fare=Decimal(i) / 4, origin=Port.lookup(code=f"P{i % 3}"))
            for i in range(1_200)
        )
    )
    got = rows(model, "SELECT count(*), count(origin_id), sum(fare) FROM route")
    assert got == [(1_200, 1_200, sum(Decimal(i) / 4 for i in range(1_200)))]


def test_key_columns_and_values_of_looked_up_rows_are_written_as_one_by_one(
    model, ports, monkeypatch
):
    """Many facts on looked-up rows: the last one given for a row wins, a value for
    a whole identity not there yet makes its row; in as many statements for two
    hundred facts as for two thousand. A target lookup that finds nothing, or
    several, refuses them all."""
    Port, Route = ports
    model.define(*(Route.new(id=i) for i in range(1_000)))
    model.flush_pending_rules()
    sent = []
    for count in (200, 2_000):
        statements = record_statements(model, monkeypatch)
        model.define(
            *(
                Route.lookup(id=i % 1_000).origin(Port.lookup(code=f"P{i % 1_000 % 3}"))
                for i in range(count)
            ),
            *(Route.lookup(id=i).hops(i * 2) for i in range(count)),
        )
        model.flush_pending_rules()
        sent.append(len(statements))
        monkeypatch.undo()
    assert sent[0] == sent[1], sent
    # Routes 1000 and on were made by their values.
    got = rows(model, "SELECT id, origin_id, hops FROM route ORDER BY id")
    expected = [(i, f"P{i % 3}" if i < 1_000 else None, 2 * i) for i in range(2_000)]
    assert got == expected
    for code, problem in (("n1", "matches 2 Port entities"), ("n9", "matches no Port")):
        with pytest.raises(ValueError, match=problem):
            model.define(*(Route.lookup(id=i).origin(Port.lookup(name=code)) for i in range(100)))
    assert rows(model, "SELECT count(origin_id) FROM route") == [(1_000,)]
