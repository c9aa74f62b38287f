"""Random interleavings of edits, reads of tables no rule writes, a rule failing on its data
and its mend, every answer checked against hand-written SQL over the same data.

The world: `stops` and `links` (the hop derived over the open links, `reach` its closure),
`cards` pointing at the stop a rule casts from their text code (a code that is no number sets that rule
aside), and `notes`, a table no rule reads. After each random step, reads of the tables no
rule writes answer as the bare connection does, whatever the rules' state; the closure,
bound and whole, equals its fixpoint worked out here; the worth answers the hand-written cast
while every code is a number and raises the rule's error while one is not, on the question
and on plain SQL alike. A failure names its seed and steps; `random.Random(seed)` replays it.
"""

from __future__ import annotations

import random

import pytest

from korvo_duckdb import numbers, where
from korvo_duckdb.types import Boolean, Integer, String

STOPS = 10
POINTS = "rel_cards_points_stops"
POINTS_BY_HAND = "SELECT c.id, s.id FROM cards c JOIN stops s ON s.id = CAST(c.code AS INTEGER)"


class World:
    def __init__(self, model, rng: random.Random) -> None:
        self.model, self.rng = model, rng
        con = model.con
        con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY)")
        con.execute(
            "CREATE TABLE links (link_id BIGINT PRIMARY KEY, src BIGINT, dst BIGINT, open BOOLEAN)"
        )
        con.execute("CREATE TABLE cards (id BIGINT PRIMARY KEY, code VARCHAR)")
        con.execute("CREATE TABLE notes (id BIGINT, body VARCHAR)")
        con.execute(f"INSERT INTO stops SELECT range FROM range(1, {STOPS + 1})")
        self.next_id = 100
        for _ in range(12):
            self.add_link()
        con.executemany("INSERT INTO cards VALUES (?, ?)", [(i, str(i * 2)) for i in range(1, 5)])
        stop = self.stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
        link = model.Concept("Link", table_name="links", identify_by={"link_id": Integer})
        card = self.card = model.Concept("Card", table_name="cards", identify_by={"id": Integer})
        model.Property(f"{link} starts at {stop:src}", column_name="src")
        model.Property(f"{link} ends at {stop:dst}", column_name="dst")
        model.Property(f"{link} is open {Boolean:open}")
        card.code = model.Property(f"{card} carries {String:code}")
        card.points = model.Relationship(f"{card} points at {stop}")
        hop = model.Relationship(f"{stop} hops to {stop}")
        self.reach = model.Relationship(f"{stop} reaches {stop}")
        a, b, c = stop.ref(), stop.ref(), stop.ref()
        where(link.src(a), link.dst(b), link.open == True).define(hop(a, b))  # noqa: E712
        where(hop(a, b)).define(self.reach(a, b))
        where(self.reach(a, b), hop(b, c)).define(self.reach(a, c))
        any_card, at = card.ref(), stop.ref()
        where(at.id == numbers.cast(any_card.code, "INTEGER")).define(card.points(any_card, at))

    def add_link(self) -> None:
        self.next_id += 1
        self.model.con.execute(
            "INSERT INTO links VALUES (?, ?, ?, ?)",
            [
                self.next_id,
                self.rng.randint(1, STOPS),
                self.rng.randint(1, STOPS),
                self.rng.random() < 0.8,
            ],
        )

    # -- what the answers must be, by hand ------------------------------------------

    def raw(self, sql: str) -> list:
        return self.model.con._con.execute(sql).fetchall()

    def closure(self) -> set:
        edges = set(self.raw("SELECT src, dst FROM links WHERE open"))
        found = set(edges)
        while True:
            more = {(a, d) for a, b in found for c, d in edges if b == c} - found
            if not more:
                return found
            found |= more

    def broken(self) -> bool:
        return bool(
            self.raw("SELECT count(*) FROM cards WHERE TRY_CAST(code AS INTEGER) IS NULL")[0][0]
        )


STEPS = (
    "add link",
    "drop link",
    "flip link",
    "note",
    "edit note",
    "break card",
    "mend card",
    "new card",
    "transaction",
)

UNDERIVED_READS = (
    "SELECT count(*), coalesce(sum(id), 0) FROM notes",
    "SELECT id, body FROM notes ORDER BY ALL",
    "SELECT count(*) FROM stops",
    "SELECT src, dst, open FROM links ORDER BY link_id",
    "SELECT id, code FROM cards ORDER BY id",
)


def step(world: World, kind: str) -> str:
    con, rng = world.model.con, world.rng
    if kind == "add link":
        world.add_link()
        return kind
    if kind in ("drop link", "flip link"):
        ids = [row[0] for row in world.raw("SELECT link_id FROM links")]
        chosen = rng.choice(ids)
        if kind == "drop link":
            con.execute("DELETE FROM links WHERE link_id = ?", [chosen])
        else:
            con.execute(f"UPDATE links SET open = NOT open WHERE link_id = {chosen}")
        return f"{kind} {chosen}"
    if kind == "note":
        con.execute("INSERT INTO notes VALUES (?, ?)", [rng.randint(1, 50), rng.choice("abc")])
        return kind
    if kind == "edit note":
        con.execute(f"UPDATE notes SET body = body || 'x' WHERE id % 2 = {rng.randint(0, 1)}")
        con.execute(f"DELETE FROM notes WHERE id % 7 = {rng.randint(0, 6)}")
        return kind
    cards = [row[0] for row in world.raw("SELECT id FROM cards")]
    if kind == "break card":
        chosen = rng.choice(cards)
        con.execute(f"UPDATE cards SET code = 'x{chosen}' WHERE id = {chosen}")
        return f"break card {chosen}"
    if kind == "mend card":
        bad = [
            row[0]
            for row in world.raw("SELECT id FROM cards WHERE TRY_CAST(code AS INTEGER) IS NULL")
        ]
        if not bad:
            return "nothing to mend"
        chosen = rng.choice(bad)
        if rng.random() < 0.5:
            con.execute(f"UPDATE cards SET code = '{chosen * 3 % STOPS}' WHERE id = {chosen}")
        else:
            con.execute(f"DELETE FROM cards WHERE id = {chosen}")
        return f"mend card {chosen}"
    if kind == "new card":
        new = max(cards, default=0) + 1
        con.execute("INSERT INTO cards VALUES (?, ?)", [new, str(new % STOPS + 1)])
        return f"new card {new}"
    con.execute("BEGIN")
    con.execute("INSERT INTO notes VALUES (99, 'in a transaction')")
    if rng.random() < 0.5:
        con.execute("ROLLBACK")
        return "rolled back a note"
    con.execute("COMMIT")
    return "committed a note"


def check(world: World, context: str) -> None:
    con = world.model.con
    # What the rule that may fail derives is read first after each step.
    card, at = world.card.ref(), world.stop.ref()
    asked = where(world.card.points(card, at)).select(card.id.alias("c"), at.id.alias("v"))
    if world.broken():
        with pytest.raises(ValueError):
            con.execute(f"SELECT * FROM {POINTS}").fetchall()
        with pytest.raises(ValueError):
            asked.to_df()
    else:
        by_hand = set(world.raw(POINTS_BY_HAND))
        assert set(con.execute(f"SELECT * FROM {POINTS}").fetchall()) == by_hand, context
        answered = {(int(c), int(v)) for c, v in asked.to_df().itertuples(index=False)}
        assert answered == by_hand, context
    for sql in UNDERIVED_READS:
        assert con.execute(sql).fetchall() == world.raw(sql), f"{sql}\n{context}"
    closure = world.closure()
    x, y = world.stop.ref(), world.stop.ref()
    source = world.rng.randint(1, STOPS)
    bound = where(world.reach(x, y), x.id == source).select(y.id.alias("t")).to_df()
    assert set(bound["t"]) == {b for a, b in closure if a == source}, f"from {source}\n{context}"
    stored = set(con.execute("SELECT * FROM rel_stops_reaches_stops").fetchall())
    assert stored == closure, f"whole reach\n{context}"


@pytest.mark.parametrize("seed", range(8))
def test_edits_reads_failing_rules_and_mends_answer_as_hand_sql(model, seed):
    rng = random.Random(seed)
    world = World(model, rng)
    history: list[str] = []
    check(world, f"seed {seed}, before any step")
    for _ in range(14):
        history.append(step(world, rng.choice(STEPS)))
        check(world, f"seed {seed}, steps:\n  " + "\n  ".join(history))
