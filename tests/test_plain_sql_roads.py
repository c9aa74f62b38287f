"""Every road of plain SQL through the model's connection reads what `execute` reads.

`sql`, `query`, `from_query`, `executemany`, a cursor's members and the relations
`table`/`view` hand out apply the queued defines and evaluate the rules due
before they run, exactly as `execute` does; a write that reads nothing but its
base table still settles nothing before it.
"""

from __future__ import annotations

import pytest

from korvo_duckdb import Model
from korvo_duckdb.types import String

VISITS = "SELECT count(*) FROM rel_customer_visited_store"
LIKES = "SELECT count(*) FROM rel_customer_liked_store"


def _shop_with_a_queued_visit() -> Model:
    """One customer and one store, a rule deriving `liked` from `visited`, and a
    queued define of one visit: nothing has settled it yet."""
    m = Model()
    C = m.Concept("Customer", identify_by={"id": String})
    S = m.Concept("Store", identify_by={"code": String})
    visited = m.Relationship(f"{C} visited {S}")
    liked = m.Relationship(f"{C} liked {S}")
    m.define(C.new(id="c1"), S.new(code="S1"))
    a, b = C.ref(), S.ref()
    m.where(visited(a, b)).define(liked(a, b))
    m.con.execute("SELECT 1").fetchall()
    m.define(visited(C.lookup(id="c1"), S.lookup(code="S1")))
    assert m.__dict__.get("_pending_rules"), "the visit must still be queued"
    return m


def _count(con, road: str, text: str) -> int:
    if road in ("sql", "query", "from_query", "execute"):
        return getattr(con, road)(text).fetchall()[0][0]
    if road == "table":
        return len(con.table(text.rpartition(" ")[2]).fetchall())
    if road == "executemany":
        con.execute("CREATE TABLE IF NOT EXISTS seen (n BIGINT)")
        con.execute("DELETE FROM seen")
        con.executemany(f"INSERT INTO seen {text} WHERE ? = 1", [[1]])
        return con.execute("SELECT n FROM seen").fetchall()[0][0]
    raise AssertionError(road)


ROADS = ["execute", "sql", "query", "from_query", "executemany", "table"]


@pytest.mark.parametrize("on_cursor", [False, True], ids=["model.con", "cursor"])
@pytest.mark.parametrize("road", ROADS)
def test_every_road_reads_queued_defines_applied_and_rules_settled(road, on_cursor):
    m = _shop_with_a_queued_visit()
    con = m.con.cursor() if on_cursor else m.con
    assert (_count(con, road, VISITS), _count(con, road, LIKES)) == (1, 1)
    assert not m.__dict__.get("_pending_rules")


@pytest.mark.parametrize("road", ["sql", "query", "execute"])
def test_a_base_write_settles_nothing_before_it_on_any_road(road):
    m = _shop_with_a_queued_visit()
    m.con.execute("INSERT INTO customer (id) VALUES ('c2')").fetchall()
    assert m.con.execute(LIKES).fetchall() == [(1,)]
    getattr(m.con, road)("INSERT INTO rel_customer_visited_store VALUES ('c2', 'S1')").fetchall()
    raw = m.con._con  # reads what is stored, settling nothing
    assert raw.execute(LIKES).fetchall() == [(1,)]
    assert getattr(m.con, road)(LIKES).fetchall() == [(2,)]
