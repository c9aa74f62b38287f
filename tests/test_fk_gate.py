"""The keys a write can have broken, judged inside a statement of the caller's: the
gate's condition fails that statement exactly when the rows' own judgement would drop a
key (NULL is no orphan, a parent's NULL no parent), judges nothing when told the rows
are not to be judged, and fails when the keys due changed since it was built."""

from __future__ import annotations

import json

import duckdb
import pytest

GATE = "SELECT drev_foreign_key_gate(?, ?)"
BROKEN = "a foreign key the statement rests on does not hold"


def _keyed(con, kind: str) -> None:
    con.execute(f"CREATE TABLE parent (id {kind} PRIMARY KEY)")
    con.execute(f"CREATE TABLE child (pid {kind}, other {kind})")
    con.execute(f"INSERT INTO parent SELECT CAST(range AS {kind}) FROM range(1, 5)")
    con.execute(f"INSERT INTO child VALUES (CAST(1 AS {kind}), CAST(2 AS {kind})), (NULL, NULL)")
    for column in ("pid", "other"):
        con.execute(f"SELECT drev_register_fk('child', '{column}', 'parent', 'id')").fetchall()


def _holds(con, gate: str, live: str = "true") -> bool:
    """Whether the gate's statement runs (False: it failed as a broken key fails it)."""
    try:
        con.execute("SELECT " + gate.replace("$drev_live", live)).fetchall()
    except duckdb.Error as error:
        assert BROKEN in str(error)
        return False
    return True


@pytest.mark.parametrize("kind", ["INTEGER", "BIGINT", "VARCHAR"])
@pytest.mark.parametrize(
    "write",
    [
        "INSERT INTO child VALUES (NULL, CAST(3 AS {kind}))",  # sound, a NULL beside it
        "INSERT INTO child VALUES (CAST(9 AS {kind}), NULL)",  # an orphan in one column
        "DELETE FROM parent WHERE id = CAST(2 AS {kind})",  # a parent's key gone
        "DELETE FROM parent WHERE id = CAST(4 AS {kind})",  # a parent no child names
    ],
)
def test_the_gate_fails_exactly_when_the_rows_judgement_drops_a_key(engine, kind, write):
    con = engine
    _keyed(con, kind)
    con.execute(write.format(kind=kind))
    written = '["parent"]' if write.startswith("DELETE") else '["child"]'
    removed = written if write.startswith("DELETE") else "[]"
    (gate,) = con.execute(GATE, [written, removed]).fetchone()
    assert gate is not None
    held = _holds(con, gate)
    assert _holds(con, gate, live="false")  # rows not to be judged: nothing fails
    (dropped,) = con.execute(
        "SELECT drev_recheck_foreign_keys(?, 'rows', ?)", [written, removed]
    ).fetchone()
    assert held == (json.loads(dropped) == []) == ("9" not in write and "= CAST(2" not in write)


def test_the_gate_fails_once_the_keys_due_changed_and_declines_what_it_cannot_judge(engine):
    con = engine
    _keyed(con, "INTEGER")
    (gate,) = con.execute(GATE, ['["child"]', "[]"]).fetchone()
    assert _holds(con, gate)
    con.execute("CREATE TABLE other_parent (id INTEGER PRIMARY KEY)")
    con.execute("INSERT INTO other_parent VALUES (1), (2)")
    con.execute("SELECT drev_register_fk('child', 'other', 'other_parent', 'id')").fetchall()
    assert not _holds(con, gate)  # built for keys no longer the ones due
    # the keys due themselves, as a caller judging a write's values reads them
    (due,) = con.execute("SELECT drev_foreign_keys_due(?, ?)", ['["child"]', "[]"]).fetchone()
    assert sorted(map(tuple, json.loads(due))) == [
        ("child", "other", "other_parent", "id"),
        ("child", "pid", "parent", "id"),
    ]
    (rebuilt,) = con.execute(GATE, ['["child"]', "[]"]).fetchone()
    assert _holds(con, rebuilt)
    # a table only losing rows breaks none of its keys as a child; a table no key names
    assert con.execute(GATE, ['["child"]', '["child"]']).fetchone() == ("true",)
    assert con.execute(GATE, ['["nothing"]', "[]"]).fetchone() == ("true",)
    # keys whose values are not read exactly as BIGINT or text, or tables too large
    con.execute("CREATE TABLE wide_parent (id UBIGINT PRIMARY KEY)")
    con.execute("CREATE TABLE wide_child (pid UBIGINT)")
    con.execute("SELECT drev_register_fk('wide_child', 'pid', 'wide_parent', 'id')").fetchall()
    assert con.execute(GATE, ['["wide_child"]', "[]"]).fetchone() == (None,)
    con.execute("INSERT INTO child SELECT 1, 1 FROM range(70000)")
    assert con.execute(GATE, ['["child"]', "[]"]).fetchone() == (None,)
    with pytest.raises(duckdb.Error, match="the written tables must be a JSON array"):
        con.execute(GATE, ["child", "[]"]).fetchall()
