"""Every entity a load names exists, and is one: on every road a key of no
entity, or a lookup that finds none or several, refuses the whole define,
naming the call and the values, and nothing of it is written. A fact missing a
participant (a None role) states nothing and is skipped, the rest written."""

from __future__ import annotations

from types import SimpleNamespace

import duckdb
import pandas as pd
import pytest
from db_helpers import record_statements, rows

from korvo_duckdb import Integer, String


@pytest.fixture
def sea(model):
    """Ports A, B, B2 (B and B2 both named Beta), ship 5, and everything that links them."""
    Ship = model.Concept("Ship", identify_by={"id": Integer})
    Port = model.Concept("Port", identify_by={"code": String})
    Leg = model.Concept("Leg", identify_by={"ship": Ship, "n": Integer})
    Port.name = model.Property(f"{Port} has {String:name}")
    Ship.home = model.Property(f"{Ship} is based at {Port:home}")
    Ship.home_code = model.Property(f"{Ship} has {String:home_code}")
    Ship.visits = model.Relationship(f"{Ship} visits {Port}")
    Ship.called = model.Relationship(f"{Ship} called at {Port} from {Port:origin}")
    model.define(
        Port.new(code="A", name="Alpha"),
        Port.new(code="B", name="Beta"),
        Port.new(code="B2", name="Beta"),
        Ship.new(id=5, home_code="A"),
    )
    model.flush_pending_rules()
    return SimpleNamespace(model=model, Ship=Ship, Port=Port, Leg=Leg)


def _state(sea) -> tuple:
    """Everything the facts below could write."""
    m, S = sea.model, sea.Ship
    bridges = [S.visits.prop_obj.bridge_for("Ship"), S.called.prop_obj.bridge_for("Ship")]
    tables = ["ship", "port", "leg", *(b.table_name for b in bridges)]
    return tuple(tuple(rows(m, f'SELECT * FROM "{t}" ORDER BY ALL')) for t in tables)


def _frame(sea, **columns):
    return sea.model.data(pd.DataFrame(columns))


MISS = r"Port\.lookup\(code='Z'\), which matches no Port\. Nothing of this load was written"
TWICE = r"Port\.lookup\(name='Beta'\), which matches 2 Port entities, so it names no single one"
NO_KEY = r"the Port key 'Z', which is the key of no Port\. Nothing of this load was written"
FRAME_MISS = r"from column 'p', which contains value\(s\) matching no Port row: 'Z'"
FRAME_TWICE = r"from column 'p', which contains value\(s\) matching more than one Port row: 'Beta'"

# (road, facts, the call and values the refusal names)
ROADS = [
    (
        "literal bridge",
        lambda s: [s.Ship.visits(s.Ship.lookup(id=5), s.Port.lookup(code="Z"))],
        r"of the relationship 'visits' names " + MISS,
    ),
    (
        "literal bridge, missing source",
        lambda s: [s.Ship.visits(s.Ship.lookup(id=9), s.Port.lookup(code="A"))],
        r"names Ship\.lookup\(id=9\), which matches no Ship",
    ),
    (
        "literal bridge, two ports",
        lambda s: [s.Ship.visits(s.Ship.lookup(id=5), s.Port.lookup(name="Beta"))],
        TWICE,
    ),
    (
        "three concepts, missing middle",
        lambda s: [
            s.Ship.called(s.Ship.lookup(id=5), s.Port.lookup(code="Z"), s.Port.lookup(code="A"))
        ],
        r"of the relationship 'called' names " + MISS,
    ),
    (
        "three concepts, missing last",
        lambda s: [
            s.Ship.called(s.Ship.lookup(id=5), s.Port.lookup(code="A"), s.Port.lookup(code="Z"))
        ],
        MISS,
    ),
    (
        "bulk bridge, one of 3,000 unknown",
        lambda s: [
            s.Ship.visits(s.Ship.lookup(id=5), s.Port.lookup(code="Z" if i == 1_234 else "A"))
            for i in range(3_000)
        ],
        MISS,
    ),
    ("plain keys", lambda s: [s.Ship.visits(5, "Z")], NO_KEY),
    (
        "property lookup",
        lambda s: [s.Ship.new(id=1, home=s.Port.lookup(code="Z"))],
        r"model\.define\(Ship\.new\(\.\.\.\)\) sets 'home' to " + MISS,
    ),
    (
        "property lookup, two ports",
        lambda s: [s.Ship.new(id=1, home=s.Port.lookup(name="Beta"))],
        TWICE,
    ),
    ("property key", lambda s: [s.Ship.new(id=1, home="Z")], r"sets 'home' to " + NO_KEY),
    (
        "bulk property, one of 3,000 unknown",
        lambda s: [
            s.Ship.new(id=i, home=s.Port.lookup(code="Z" if i == 2_999 else "B"))
            for i in range(3_000)
        ],
        MISS,
    ),
    (
        "bulk property, one of 3,000 ambiguous",
        lambda s: [
            s.Ship.new(id=i, home=s.Port.lookup(name="Beta" if i == 7 else "Alpha"))
            for i in range(3_000)
        ],
        TWICE,
    ),
    (
        "identity part",
        lambda s: [s.Leg.new(ship=s.Ship.lookup(id=9), n=1)],
        r"sets the identity part 'ship' to Ship\.lookup\(id=9\), which matches no Ship",
    ),
    ("inline bridge key", lambda s: [s.Ship.new(id=1, visits="Z")], r"sets 'visits' to " + NO_KEY),
    ("inline bridge lookup", lambda s: [s.Ship.new(id=1, visits=s.Port.lookup(code="Z"))], MISS),
    (
        "property of a looked-up ship",
        lambda s: [s.Ship.lookup(id=5).home(s.Port.lookup(code="Z"))],
        r"of 'home' names " + MISS,
    ),
    (
        "property of a missing ship",
        lambda s: [s.Ship.lookup(id=9).home(s.Port.lookup(code="A"))],
        r"names Ship\.lookup\(id=9\), which matches no Ship",
    ),
    (
        "value of a looked-up port",
        lambda s: [s.Port.lookup(name="Gamma").name("G")],
        r"names Port\.lookup\(name='Gamma'\), which matches no Port",
    ),
    ("value of two ports", lambda s: [s.Port.lookup(name="Beta").name("G")], TWICE),
    (
        "frame bridge",
        lambda s: [
            s.Ship.visits(
                s.Ship.lookup(id=(f := _frame(s, s=[5, 5], p=["A", "Z"])).s),
                s.Port.lookup(code=f.p),
            )
        ],
        FRAME_MISS,
    ),
    (
        "frame, three concepts",
        lambda s: [
            s.Ship.called(
                s.Ship.lookup(id=(f := _frame(s, s=[5, 5], p=["A", "Z"], o=["A", "B"])).s),
                s.Port.lookup(code=f.p),
                s.Port.lookup(code=f.o),
            )
        ],
        FRAME_MISS,
    ),
    (
        "frame property",
        lambda s: [
            s.Ship.new(id=(f := _frame(s, s=[1, 2], p=["A", "Z"])).s, home=s.Port.lookup(code=f.p))
        ],
        r"sets 'home' " + FRAME_MISS,
    ),
    (
        "frame property, two ports",
        lambda s: [
            s.Ship.new(
                id=(f := _frame(s, s=[1, 2], p=["Alpha", "Beta"])).s, home=s.Port.lookup(name=f.p)
            )
        ],
        FRAME_TWICE,
    ),
    (
        "frame key column",
        lambda s: [s.Ship.new(id=(f := _frame(s, s=[1, 2], p=["A", "Z"])).s, home=f.p)],
        FRAME_MISS,
    ),
    (
        "frame identity part",
        lambda s: [s.Leg.new(ship=s.Ship.lookup(id=(f := _frame(s, p=[5, 9], n=[1, 2])).p), n=f.n)],
        r"sets the identity part 'ship' from column 'p', which contains value\(s\) matching no Ship row: 9",
    ),
    (
        "frame property of looked-up ships",
        lambda s: [
            s.Ship.lookup(id=(f := _frame(s, s=[5, 6], p=["A", "B"])).s).home(
                s.Port.lookup(code=f.p)
            )
        ],
        r"from column 's', which contains value\(s\) matching no Ship row: 6",
    ),
    (
        "frame inline bridge",
        lambda s: [
            s.Ship.new(
                id=(f := _frame(s, s=[1, 2], p=["A", "Z"])).s, visits=s.Port.lookup(code=f.p)
            )
        ],
        FRAME_MISS,
    ),
    (
        "a port looked up through the ship's own column",
        lambda s: [
            s.Ship.new(id=6, home_code="Q"),
            s.Ship.home(s.Port.lookup(code=s.Ship.home_code)),
        ],
        r"looks up Port from Ship from column 'home_code', which contains value\(s\) matching no "
        r"Port row: 'Q'",
    ),
]


@pytest.mark.parametrize(("road", "facts", "refusal"), ROADS, ids=[r[0] for r in ROADS])
def test_a_define_naming_no_single_entity_is_refused_whole(sea, road, facts, refusal):
    before = _state(sea)
    with pytest.raises(ValueError, match=refusal):
        sea.model.define(*facts(sea))
        sea.model.flush_pending_rules()  # a load refuses what its define could not know
    assert sea.model._pending_rules == []
    assert _state(sea) == before


@pytest.mark.parametrize(("road", "facts", "refusal"), ROADS[:6], ids=[r[0] for r in ROADS[:6]])
def test_a_queued_define_is_refused_when_it_is_stated(sea, road, facts, refusal):
    """A define that waits for the next statement refuses its lookups at once."""
    with pytest.raises(ValueError, match=refusal):
        sea.model.define(*facts(sea))


def test_a_lookup_a_queued_define_may_satisfy_is_judged_by_the_load(sea):
    """Port Z is made by the same define: the lookup waits for the load, which finds it
    whatever the order of the facts; a port it does not make is refused there."""
    S, P, m = sea.Ship, sea.Port, sea.model
    m.define(
        S.new(id=1, home=P.lookup(code="Z")),
        S.visits(S.lookup(id=1), P.lookup(name="Zed")),
        P.new(code="Z", name="Zed"),
    )
    assert rows(m, "SELECT id, home_id FROM ship ORDER BY id") == [(1, "Z"), (5, None)]
    assert rows(m, f'SELECT * FROM "{S.visits.prop_obj.bridge_for("Ship").table_name}"') == [
        (1, "Z")
    ]
    before = _state(sea)
    for lookup, problem in (
        (P.lookup(code="Y"), "matches no Port"),
        (P.lookup(name="Beta"), TWICE),
    ):
        m.define(S.new(id=2, home=lookup), P.new(code="X"))
        with pytest.raises(ValueError, match=problem) as refusal:
            m.flush_pending_rules()
        assert any("was dropped" in note for note in refusal.value.__notes__)
        assert _state(sea) == before


@pytest.mark.parametrize(("road", "facts", "refusal"), ROADS, ids=[r[0] for r in ROADS])
def test_a_define_refused_inside_the_callers_transaction_leaves_it_usable(
    sea, road, facts, refusal
):
    """Checked before the load's first write: the caller's transaction goes on, and
    commits what the caller wrote in it, and nothing of the load. A lookup through
    what the load itself writes is checked after its writes: the transaction is
    then aborted, and its COMMIT raises rather than roll back unannounced."""
    m = sea.model
    before = _state(sea)
    m.con.execute("BEGIN TRANSACTION")
    m.con.execute("INSERT INTO port (code) VALUES ('MINE')")
    with pytest.raises(ValueError, match=refusal):
        m.define(*facts(sea))
        m.flush_pending_rules()
    if road in CHECKED_AFTER_WRITING:
        with pytest.raises(duckdb.TransactionException, match="COMMIT refused"):
            m.con.execute("COMMIT")
        m.con.execute("ROLLBACK")
    else:
        m.con.execute("COMMIT")
        m.con.execute("DELETE FROM port WHERE code = 'MINE'")
    assert _state(sea) == before


CHECKED_AFTER_WRITING = {"a port looked up through the ship's own column"}


def test_an_entity_a_nested_new_names_is_created(sea):
    S, P, m = sea.Ship, sea.Port, sea.model
    m.define(S.new(id=1, home=P.new(code="N", name="Nu"), visits=P.new(code="V")))
    m.define(S.visits(S.new(id=2), P.new(code="W")))
    assert rows(m, "SELECT code, name FROM port WHERE code IN ('N', 'V', 'W') ORDER BY code") == [
        ("N", "Nu"), ("V", None), ("W", None)
    ]  # fmt: skip
    assert rows(m, "SELECT id, home_id FROM ship ORDER BY id") == [(1, "N"), (2, None), (5, None)]


# ----------------------------------------------------------------------
# A fact missing a participant
# ----------------------------------------------------------------------


@pytest.fixture
def shop(model):
    C = model.Concept("C", identify_by={"id": Integer})
    P = model.Concept("P", identify_by={"id": Integer})
    S = model.Concept("S", identify_by={"id": Integer})
    C.bought = model.Relationship(f"{C} bought {P} at {S}")
    model.define(*(C.new(id=i) for i in (1, 2, 3)), *(P.new(id=i) for i in (10, 20)))
    model.define(*(S.new(id=i) for i in (30, 40)))
    return SimpleNamespace(model=model, C=C, P=P, S=S)


@pytest.mark.parametrize(
    "stated",
    [
        lambda s, f: s.C.bought(s.C.lookup(id=f.c), s.P.lookup(id=f.p), s.S.lookup(id=f.s)),
        lambda s, f: s.C.bought(f.c, f.p, f.s),
        lambda s, f: s.C.bought.prop_obj(
            s.C.lookup(id=f.c), s.P.lookup(id=f.p), s.S.lookup(id=f.s)
        ),
    ],
    ids=["lookups", "columns", "relationship call"],
)
def test_a_three_concept_row_missing_a_role_is_skipped_and_the_rest_written(shop, stated):
    m = shop.model
    f = m.data(pd.DataFrame({"c": [1, 2, 3], "p": [10, None, 20], "s": [30, 40, None]}))
    f2 = m.data(pd.DataFrame({"c": [1, None], "p": [20, 20], "s": [40, 40]}))
    m.define(stated(shop, f))
    m.define(stated(shop, f2))
    assert rows(m, "SELECT 1") == [(1,)]  # the next statement is not the one refused
    got = m.where(shop.C.bought(shop.C, shop.P, shop.S)).select(shop.C.id, shop.P.id, shop.S.id)
    assert sorted(got.to_df().itertuples(index=False, name=None)) == [(1, 10, 30), (1, 20, 40)]


def test_a_literal_three_concept_fact_missing_a_role_states_nothing(shop):
    C, P, S, m = shop.C, shop.P, shop.S, shop.model
    m.define(
        C.bought(C.lookup(id=1), P.lookup(id=None), S.lookup(id=30)),
        C.bought(C.lookup(id=2), P.lookup(id=10), S.lookup(id=40)),
    )
    got = m.where(C.bought(C, P, S)).select(C.id, P.id, S.id).to_df()
    assert list(got.itertuples(index=False, name=None)) == [(2, 10, 40)]


@pytest.mark.parametrize("written_since", [False, True])
def test_a_frame_check_passed_at_the_define_stands_for_its_load_until_the_table_is_written(
    sea, monkeypatch, written_since
):
    """The load of a queued define asks its frame's lookup again only when the looked-up
    table may have changed since the define asked it."""
    S, P, m = sea.Ship, sea.Port, sea.model
    bridge = S.visits.prop_obj.bridge_for("Ship").table_name
    seen = record_statements(m, monkeypatch)
    f = _frame(sea, s=[1, 2], p=["A", "B"])
    m.define(S.new(id=f.s, visits=P.lookup(code=f.p)))
    if written_since:
        # Past the model, then its catch-up: every table may have changed.
        m.con._con.execute("DELETE FROM port WHERE code = 'B'")
        m.datalog_dirty = True
        with pytest.raises(ValueError, match=r"matching no Port row: 'B'"):
            m.flush_pending_rules()
        assert rows(m, "SELECT id FROM ship") == [(5,)]
        assert rows(m, f'SELECT count(*) FROM "{bridge}"') == [(0,)]
    else:
        m.flush_pending_rules()
        assert rows(m, f'SELECT * FROM "{bridge}" ORDER BY ALL') == [(1, "A"), (2, "B")]
    checks = [s for s in seen if 'NOT EXISTS (SELECT 1 FROM "port"' in str(s)]
    assert len(checks) == (2 if written_since else 1)
