"""A text sent again through `model.con` runs on its short road once judged: a plain
read or write with nothing queued or due around it goes straight to DuckDB. The
answers stay those of the full road: derived relations current, views kept, errors
and rolled-back transactions as DuckDB gives them, a schema change seen."""

from __future__ import annotations

import duckdb
import pytest

from korvo_duckdb import Boolean, Integer
from korvo_duckdb.proxy import ConnectionProxy

INSERT_LINK = "INSERT INTO links VALUES (?, ?, ?, true)"
CLOSE_LINK = "UPDATE links SET open = ? WHERE link_id = ?"
DELETE_LINK = "DELETE FROM links WHERE link_id = ?"
REACH_CTE = """WITH RECURSIVE r(s, t) AS (
    SELECT src, dst FROM links WHERE open
    UNION
    SELECT r.s, l.dst FROM r JOIN links l ON l.src = r.t AND l.open
) SELECT s, t FROM r ORDER BY ALL"""


@pytest.fixture
def network(model):
    """Stops and links in the user's own tables; `reach` is the closure of the open links."""
    con = model.con
    con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY)")
    con.execute(
        "CREATE TABLE links (link_id BIGINT PRIMARY KEY, src BIGINT, dst BIGINT, open BOOLEAN)"
    )
    con.execute("INSERT INTO stops SELECT range FROM range(20)")
    con.execute("INSERT INTO links VALUES (1, 0, 1, true), (2, 1, 2, true), (3, 5, 6, false)")
    stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
    link = model.Concept("Link", table_name="links", identify_by={"link_id": Integer})
    model.Property(f"{link} starts at {stop:src}", column_name="src")
    model.Property(f"{link} ends at {stop:dst}", column_name="dst")
    model.Property(f"{link} is open {Boolean:open}")
    hop = model.Relationship(f"{stop} hops to {stop}")
    reach = model.Relationship(f"{stop} reaches {stop}")
    a, b, c = stop.ref(), stop.ref(), stop.ref()
    model.where(link.src(a), link.dst(b), link.open == True).define(hop(a, b))  # noqa: E712
    model.where(hop(a, b)).define(reach(a, b))
    model.where(reach(a, b), hop(b, c)).define(reach(a, c))
    return model


@pytest.fixture
def planned(monkeypatch):
    """The texts that ran on the short road of a write, in order."""
    texts: list[str] = []
    run = ConnectionProxy._run_planned_write

    def counted(self, plan, query, args):
        texts.append(query)
        return run(self, plan, query, args)

    monkeypatch.setattr(ConnectionProxy, "_run_planned_write", counted)
    return texts


def _reach(model) -> list[tuple[int, int]]:
    return model.con.execute("SELECT * FROM rel_stops_reaches_stops ORDER BY ALL").fetchall()


def _reach_by_hand(model) -> list[tuple[int, int]]:
    return model.con._con.execute(REACH_CTE).fetchall()


def test_repeated_writes_keep_the_derived_relation_current(network, planned):
    con = network.con
    assert _reach(network) == _reach_by_hand(network)
    rounds = [
        (INSERT_LINK, [10, 2, 3]),
        (INSERT_LINK, [11, 3, 4]),
        (INSERT_LINK, [12, 6, 7]),
        (CLOSE_LINK, [False, 11]),
        (CLOSE_LINK, [True, 3]),
        (CLOSE_LINK, [True, 11]),
        (DELETE_LINK, [2]),
        (DELETE_LINK, [12]),
        (DELETE_LINK, [10]),
        (INSERT_LINK, [13, 1, 2]),
    ]
    for text, params in rounds:
        con.execute(text, params)
        # the user's next read of a table no rule writes, then of the relation
        assert con.execute("SELECT count(*) FROM stops").fetchall() == [(20,)]
        assert _reach(network) == _reach_by_hand(network), (text, params)
    assert {INSERT_LINK, CLOSE_LINK, DELETE_LINK} <= set(planned)


def test_a_read_kept_by_its_text_sees_its_table_made_again_as_a_view(network, planned):
    con = network.con
    read = "SELECT count(*) FROM trips"
    con.execute("CREATE TABLE trips (a BIGINT, b BIGINT)")
    for _ in range(3):
        assert con.execute(read).fetchall() == [(0,)]
    assert con._needs_nothing_before(read)
    con.execute("DROP TABLE trips")
    con.execute("CREATE VIEW trips AS SELECT * FROM rel_stops_reaches_stops")
    for link in ([20, 2, 8], [21, 8, 9], [22, 9, 10]):
        con.execute(INSERT_LINK, link)
        assert con.execute(read).fetchall() == [(len(_reach_by_hand(network)),)]
    assert planned, "a link's write took the short road"


def test_a_view_made_after_a_text_was_judged_gets_its_writes(network, planned):
    con = network.con
    text = "INSERT INTO trips VALUES (?, ?)"
    con.execute("CREATE TABLE trips (a BIGINT, b BIGINT)")
    for row in ([1, 2], [2, 3], [3, 4]):
        con.execute(text, row)
    assert text in planned
    con.execute("DELETE FROM trips")
    con.execute(
        "SELECT drev_create_incremental_view('trip_view', 'SELECT a, b FROM trips', 'boolean')"
    )
    for row in ([5, 6], [6, 7], [7, 8]):
        con.execute(text, row)
    kept = con.execute("SELECT a, b FROM drev_fivm_view('trip_view') ORDER BY ALL").fetchall()
    assert kept == con.execute("SELECT a, b FROM trips ORDER BY ALL").fetchall() != []


def test_a_refused_write_on_the_short_road_reaches_the_caller_and_rolls_back(network, planned):
    con = network.con
    con.execute(INSERT_LINK, [30, 3, 4])
    con.execute(INSERT_LINK, [31, 4, 5])
    before = len(planned)
    with pytest.raises(duckdb.ConstraintException, match="30"):
        con.execute(INSERT_LINK, [30, 9, 9])
    assert len(planned) == before + 1, "the refused write took the short road"
    assert _reach(network) == _reach_by_hand(network)
    # inside the caller's transaction: DuckDB rolls it back at the COMMIT
    con.execute("BEGIN")
    con.execute(INSERT_LINK, [32, 5, 6])
    with pytest.raises(duckdb.ConstraintException):
        con.execute(INSERT_LINK, [32, 0, 0])
    con.execute("COMMIT")
    assert con.execute("SELECT count(*) FROM links WHERE link_id = 32").fetchall() == [(0,)]
    con.execute(INSERT_LINK, [33, 6, 7])
    assert _reach(network) == _reach_by_hand(network)
    assert (5, 7) not in _reach(network) and (6, 7) in _reach(network)


def test_writes_with_their_values_in_the_text_share_one_short_road(network, planned):
    """Each text is new, its shape is not: from the second text of a shape on, the
    write takes the short road, and every answer stays the full road's."""
    con = network.con
    rounds = [  # (text, whether an earlier text had its shape)
        ("INSERT INTO links VALUES (10, 2, 3, true)", False),
        ("INSERT INTO links VALUES (11, 3, 4, true)", True),
        ("INSERT INTO links VALUES (12, 6, 7, true)", True),
        ("UPDATE links SET open = false WHERE link_id = 11", False),
        ("UPDATE links SET open = false WHERE link_id = 1", True),
        ("UPDATE links SET src = 5 WHERE link_id = 3", False),
        ("UPDATE links SET src = 4 WHERE link_id = 12", True),
        ("DELETE FROM links WHERE link_id = 2", False),
        ("DELETE FROM links WHERE link_id = 12", True),
        ("INSERT INTO links VALUES (13, 1, 2, true)", True),
    ]
    for text, _ in rounds:
        con.execute(text)
        assert con.execute("SELECT count(*) FROM stops").fetchall() == [(20,)]
        assert _reach(network) == _reach_by_hand(network), text
    assert planned == [text for text, seen in rounds if seen]
    # a link from no stop at all: the rules join it to no stop
    con.execute("UPDATE links SET src = 99 WHERE link_id = 13")
    assert planned[-1] == "UPDATE links SET src = 99 WHERE link_id = 13"
    over_stops = REACH_CTE.replace(
        "WHERE open", "WHERE open AND src IN (SELECT id FROM stops)"
    ).replace("AND l.open", "AND l.open AND l.src IN (SELECT id FROM stops)")
    assert _reach(network) == con._con.execute(over_stops).fetchall() != _reach_by_hand(network)
    with pytest.raises(duckdb.ConstraintException, match="13"):
        con.execute("INSERT INTO links VALUES (13, 0, 0, true)")
    assert _reach(network) == con._con.execute(over_stops).fetchall()


@pytest.fixture
def prices(model):
    """A user's table written through the model's connection, and the same table
    in a bare DuckDB connection with the engine loaded."""
    from korvo_duckdb.model_connection import find_drev_extension, load_sql

    bare = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    bare.execute(load_sql(find_drev_extension()))
    for con in (model.con, bare):
        con.execute("CREATE TABLE prices (id BIGINT PRIMARY KEY, price DOUBLE)")
        con.execute("INSERT INTO prices SELECT range, range FROM range(5)")
    yield model.con, bare
    bare.close()


WRITE_FAULTS = {
    "a duplicate key": ("INSERT INTO prices VALUES (?, ?)", [1, 2.0]),
    "a parameter missing": ("UPDATE prices SET price = ? WHERE id = ?", [2.0]),
    "a null key": ("INSERT INTO prices VALUES (?, ?)", [None, 2.0]),
    "a value of the wrong type": ("UPDATE prices SET price = ? WHERE id = ?", ["x", 1]),
}


@pytest.mark.parametrize(("text", "params"), WRITE_FAULTS.values(), ids=WRITE_FAULTS.keys())
def test_a_write_run_again_fails_as_duckdb_fails_it(prices, planned, text, params):
    con, bare = prices
    good = {"INSERT": [7, 1.0], "UPDATE": [3.0, 2]}[text.split()[0]]
    for _ in range(2):  # judged, then on the short road
        assert con.execute(text, good).fetchall() == bare.execute(text, good).fetchall()
        if text.startswith("INSERT"):
            good = [good[0] + 1, good[1]]
    with pytest.raises(duckdb.Error) as bare_error:
        bare.execute(text, params)
    with pytest.raises(duckdb.Error) as error:
        con.execute(text, params)
    assert (type(error.value), str(error.value)) == (type(bare_error.value), str(bare_error.value))
    read = "SELECT * FROM prices ORDER BY id"
    assert con.execute(read).fetchall() == bare.execute(read).fetchall()


@pytest.mark.parametrize("setter", ["model", "other"])
def test_a_setting_that_changes_how_a_write_parses_is_seen(prices, planned, setter):
    con, _ = prices
    text = "UPDATE prices SET price = ? / ? WHERE id = ?"
    for _ in range(2):
        con.execute(text, [7, 2, 1])
    assert planned == [text]
    assert con.execute("SELECT price FROM prices WHERE id = 1").fetchall() == [(3.5,)]
    other = con._con.cursor()
    (con if setter == "model" else other).execute("SET GLOBAL integer_division = true")
    con.execute(text, [7, 2, 1])
    assert con.execute("SELECT price FROM prices WHERE id = 1").fetchall() == [(3.0,)]
    other.execute("RESET GLOBAL integer_division")
    other.close()
