"""A closure kept between evaluations: after an edit through `model.con`, the next whole
read brings the kept closure up to date by what the edit changed and writes just that
change: the pairs new links derive are inserted, and the pairs no path reaches once a link
is deleted or closed are deleted.

Two modes, one answer: random insertions, deletions, closings and reopenings of links through
`model.con` (a link deleted and added again in one transaction, a link moved, a closed link
deleted among them), pairs stored by hand in the derived table, writes on another connection
caught up by `model.datalog_dirty = True`; after every step the closure read whole through
`model.con` equals a plain-Python fixpoint and a recursive CTE over the same rows, and the
engine says which steps it answered from the kept closure, and which of them took pairs away.
"""

from __future__ import annotations

import os
import random
import subprocess
import sys
import textwrap

import pytest

from korvo_duckdb import where
from korvo_duckdb.types import Boolean, Integer

REACH = "rel_stops_reaches_stops"
KEPT_ROADS = "SELECT drev_datalog_kept_extensions(), drev_datalog_kept_retractions()"
# From scratch over the same rows: the open links' closure, grown from the pairs stored by hand
# too, along the links (a step along a hop), or along them and those pairs alike (reach twice).
CLOSURE_CTE = """WITH RECURSIVE r(s, t) AS (
    SELECT src, dst FROM links WHERE open
    UNION SELECT source_id, target_id FROM hand
    UNION SELECT r.s, l.dst FROM r JOIN links l ON l.src = r.t AND l.open
) SELECT s, t FROM r"""
CLOSURE_TWICE_CTE = """WITH RECURSIVE
  steps(s, t) AS (SELECT src, dst FROM links WHERE open UNION SELECT source_id, target_id FROM hand),
  r(s, t) AS (SELECT s, t FROM steps UNION SELECT r.s, p.t FROM r JOIN steps p ON p.s = r.t)
SELECT s, t FROM r"""


def declare_reach(model, stops: int, links: list[tuple[int, int, int, bool]], twice: bool = False):
    """The user's transit program: `reach` the closure of the open links' hops, by a step
    along a hop, or (`twice`) joining `reach` with itself."""
    con = model.con
    con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY)")
    con.execute(
        "CREATE TABLE links (link_id BIGINT PRIMARY KEY, src BIGINT, dst BIGINT, open BOOLEAN)"
    )
    con.execute(f"INSERT INTO stops SELECT range FROM range({stops})")
    if links:
        con.executemany("INSERT INTO links VALUES (?, ?, ?, ?)", links)
    stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
    link = model.Concept("Link", table_name="links", identify_by={"link_id": Integer})
    model.Property(f"{link} starts at {stop:src}", column_name="src")
    model.Property(f"{link} ends at {stop:dst}", column_name="dst")
    model.Property(f"{link} is open {Boolean:open}")
    hop = model.Relationship(f"{stop} hops to {stop}")
    reach = model.Relationship(f"{stop} reaches {stop}")
    a, b, c = stop.ref(), stop.ref(), stop.ref()
    where(link.src(a), link.dst(b), link.open == True).define(hop(a, b))  # noqa: E712
    where(hop(a, b)).define(reach(a, b))
    where(reach(a, b), reach(b, c) if twice else hop(b, c)).define(reach(a, c))
    return stop, reach


def fixpoint(edges: set, facts: set, twice: bool = False) -> set:
    """The closure by hand: the edges and the facts, grown along the edges (or, `twice`,
    along every pair found)."""
    found = set(edges) | set(facts)
    while True:
        steps = found if twice else edges
        more = {(a, d) for a, b in found for c, d in steps if b == c} - found
        if not more:
            return found
        found |= more


class Links:
    """The world's rows as written, and the steps that write them."""

    def __init__(
        self, model, rng: random.Random, stops: int, stop, reach, twice: bool = False
    ) -> None:
        self.model, self.rng, self.stops, self.twice = model, rng, stops, twice
        self.stop, self.reach = stop, reach
        self.next_id = 1000
        self.hand: set[tuple[int, int]] = set()

    def raw(self, sql: str, params=None) -> list:
        return self.model.con._con.execute(sql, params or []).fetchall()

    def node(self) -> int:
        return self.rng.randrange(self.stops)

    def open_edges(self) -> set:
        return set(self.raw("SELECT src, dst FROM links WHERE open"))

    def step(self, kind: str) -> tuple[int, int] | None:
        """Runs one step; the kept closure's roads it must take at the next whole read, as
        (extended, retracted) counts: (1, 0) when links were written through the model and
        open pairs only gained, (1, 1) when an open pair was lost, (0, 0) when what is kept
        no longer stands; None when the step's read may take either."""
        con = self.model.con
        before = self.open_edges()
        ids = [row[0] for row in self.raw("SELECT link_id FROM links")]
        if kind == "ask":
            # a new link, then a question bound at one stop before any whole read: answered
            # by a search or by an evaluation restricted to that stop, which leaves the
            # table's other rows as they stood
            self.next_id += 1
            con.execute(
                "INSERT INTO links VALUES (?, ?, ?, true)", [self.next_id, self.node(), self.node()]
            )
            x, y, source = self.stop.ref(), self.stop.ref(), self.node()
            asked = where(self.reach(x, y), x.id == source).select(y.id.alias("t")).to_df()
            assert set(asked["t"]) == {t for s, t in self.expected() if s == source}
            return None
        if kind == "add" or not ids:
            for _ in range(self.rng.randint(1, 3)):
                self.next_id += 1
                con.execute(
                    "INSERT INTO links VALUES (?, ?, ?, true)",
                    [self.next_id, self.node(), self.node()],
                )
            return self.kept_roads(before)
        chosen = self.rng.choice(ids)
        if kind == "delete":
            con.execute("DELETE FROM links WHERE link_id = ?", [chosen])
        elif kind == "flip":
            con.execute(f"UPDATE links SET open = NOT open WHERE link_id = {chosen}")
        elif kind == "move":
            con.execute("UPDATE links SET dst = ? WHERE link_id = ?", [self.node(), chosen])
        elif kind == "readd":
            # deleted and added again in one transaction: the next read sees no change
            (row,) = self.raw("SELECT * FROM links WHERE link_id = ?", [chosen])
            con.execute("BEGIN")
            con.execute("DELETE FROM links WHERE link_id = ?", [chosen])
            con.execute("INSERT INTO links VALUES (?, ?, ?, ?)", list(row))
            con.execute("COMMIT")
        elif kind == "drop-closed":
            # a closed link deleted, or when none is closed, a link closed: no pair lost or lost
            closed = [row[0] for row in self.raw("SELECT link_id FROM links WHERE NOT open")]
            if closed:
                con.execute("DELETE FROM links WHERE link_id = ?", [self.rng.choice(closed)])
            else:
                con.execute("UPDATE links SET open = false WHERE link_id = ?", [chosen])
        elif kind in ("hand", "fact"):
            # a pair stored by hand: by SQL through the model's connection, or stated as a fact
            pair = (self.node(), self.node())
            if pair not in set(self.raw(f"SELECT * FROM {REACH}")):
                if kind == "hand":
                    con.execute(f"INSERT INTO {REACH} VALUES (?, ?)", list(pair))
                else:
                    self.model.define(
                        self.reach(self.stop.new(id=pair[0]), self.stop.new(id=pair[1]))
                    )
                self.hand.add(pair)
            return (0, 0)
        else:
            # another connection to the same database, announced by the catch-up
            other = self.model.con._con.cursor()
            self.next_id += 1
            other.execute(
                "INSERT INTO links VALUES (?, ?, ?, true)", [self.next_id, self.node(), self.node()]
            )
            other.execute("DELETE FROM links WHERE link_id = ?", [chosen])
            other.close()
            self.model.datalog_dirty = True
            return (0, 0)
        return self.kept_roads(before)

    def kept_roads(self, before: set) -> tuple[int, int] | None:
        """The kept closure's roads after a write through the model: an open pair lost is
        taken away, one gained extends it; with the open pairs as they were, the read may
        evaluate nothing at all."""
        after = self.open_edges()
        if before - after:
            return (1, 1)
        return (1, 0) if after - before else None

    def expected(self) -> set:
        edges = set(self.raw("SELECT src, dst FROM links WHERE open"))
        return fixpoint(edges, self.hand, self.twice)

    def from_scratch(self) -> set:
        con = self.model.con._con
        con.execute("CREATE OR REPLACE TEMP TABLE hand (source_id BIGINT, target_id BIGINT)")
        if self.hand:
            con.executemany("INSERT INTO hand VALUES (?, ?)", sorted(self.hand))
        return set(con.execute(CLOSURE_TWICE_CTE if self.twice else CLOSURE_CTE).fetchall())


STEPS = (
    "add",
    "add",
    "add",
    "delete",
    "delete",
    "flip",
    "move",
    "readd",
    "drop-closed",
    "hand",
    "fact",
    "around",
    "ask",
)


@pytest.mark.parametrize("twice", [False, True], ids=["step", "twice"])
# A link a stop makes a sparse closure (searched from each stop); three make it dense (rows of bits).
@pytest.mark.parametrize(
    ("seed", "stops", "per_stop"),
    [(seed, 12 if seed % 2 else 60, 1) for seed in range(6)] + [(6, 12, 3), (7, 40, 3)],
)
def test_random_edits_read_the_closure_as_a_fixpoint_from_scratch(
    model, datalog_evaluator, seed, stops, per_stop, twice
):
    rng = random.Random(seed)
    links = [
        (i, rng.randrange(stops), rng.randrange(stops), rng.random() < 0.9)
        for i in range(stops * per_stop)
    ]
    world = Links(model, rng, stops, *declare_reach(model, stops, links, twice), twice)
    history: list[str] = []
    assert set(model.con.execute(f"SELECT * FROM {REACH}").fetchall()) == world.expected()
    roads = world.raw(KEPT_ROADS)[0]
    for _ in range(18):
        kind = rng.choice(STEPS)
        history.append(kind)
        expected_roads = world.step(kind)
        whole = set(model.con.execute(f"SELECT source_id, target_id FROM {REACH}").fetchall())
        context = f"seed {seed}, steps: {', '.join(history)}"
        assert whole == world.expected(), context
        assert whole == world.from_scratch(), context
        now = world.raw(KEPT_ROADS)[0]
        # written through the model, the kept closure is extended, and where an open pair
        # was lost also retracted; a pair stored by hand or a write around the rules has it
        # derived whole (the SQL rounds keep nothing)
        if expected_roads is not None:
            if datalog_evaluator == "sql":
                expected_roads = (0, 0)
            taken = (now[0] - roads[0], now[1] - roads[1])
            assert taken == expected_roads, context
        roads = now
        # the pairs stored by hand stay untracked: a closing link never takes them
        tracked = set(world.raw(f"SELECT * FROM __drev_derived__{REACH}__source_id_target_id"))
        assert not (world.hand - (whole - tracked)), context


# The edits traced: one new link, and a link closed or deleted whose end no other link
# enters (every pair reaching that end is lost). Each with the statement the closure's
# table and its track table may take, and whether the closure grows.
EDITS = {
    "new link": ("INSERT INTO links VALUES (100000, 3, 250, true)", "INSERT INTO", True),
    "closed link": ("UPDATE links SET open = false WHERE link_id = {lone}", "DELETE FROM", False),
    "deleted link": ("DELETE FROM links WHERE link_id = {lone}", "DELETE FROM", False),
}


@pytest.mark.parametrize("edit", list(EDITS))
def test_an_edit_neither_reads_nor_rewrites_the_closure(edit):
    """The engine's own statements after one edit, traced: none reads the closure's table
    or its track table, the only writes are INSERTs of the new pairs or DELETEs of the lost
    ones, and every other row stays where it was."""
    statement, allowed, grows = EDITS[edit]
    script = textwrap.dedent(
        f"""
        import sys
        import numpy as np
        from korvo_duckdb import Model
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_datalog_kept_closure import declare_reach

        rng = np.random.default_rng(7)
        model = Model("reach")
        links = [(i, int(a), int(b), True) for i, (a, b) in
                 enumerate(zip(rng.integers(0, 300, 390), rng.integers(0, 300, 390)))]
        declare_reach(model, 300, links)
        ends = [b for _, _, b, _ in links]
        lone = next(i for i, a, b, _ in links if ends.count(b) == 1 and a != b)
        before = model.con.execute("SELECT count(*) FROM {REACH}").fetchone()[0]
        rowids = dict(((s, t), r) for r, s, t in
                      model.con.execute("SELECT rowid, source_id, target_id FROM {REACH}").fetchall())
        model.con.execute({statement!r}.format(lone=lone))
        sys.stderr.write("--- the edit's settle ---\\n")
        after = model.con.execute("SELECT count(*) FROM {REACH}").fetchone()[0]
        sys.stderr.write("--- done ---\\n")
        kept = dict(((s, t), r) for r, s, t in
                    model.con.execute("SELECT rowid, source_id, target_id FROM {REACH}").fetchall())
        assert (after > before) is {grows!r} and after != before, (before, after)
        assert all(rowids[pair] == rowid for pair, rowid in kept.items() if pair in rowids), "rows rewritten"
        print(*model.con.execute(
            "SELECT drev_datalog_kept_extensions(), drev_datalog_kept_retractions()").fetchone())
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        env={**os.environ, "DREV_TRACE_SQL": "1"},
        timeout=300,
        check=False,
    )
    assert done.returncode == 0, done.stderr[-4000:]
    assert [int(n) for n in done.stdout.split()[-2:]] == [1, 0 if grows else 1]
    settle = done.stderr.split("--- the edit's settle ---")[1].split("--- done ---")[0]
    statements = [line for line in settle.splitlines() if line.startswith("drev sql")]
    touching = [line for line in statements if REACH in line]
    assert touching, settle
    for line in touching:
        text = line.split("ms", 1)[1].strip()
        assert text.startswith(f'{allowed} "{REACH}"') or text.startswith(
            f'{allowed} "__drev_derived__{REACH}'
        ), f"the closure read or rewritten: {text}"


def test_a_pair_stored_around_the_model_unannounced_leaves_the_next_read_answering(model):
    """A pair written into the closure on the raw connection, without the catch-up, is one
    the kept closure does not know: the new link deriving it too finds the key taken, and the
    evaluation reads the table back and answers instead of failing."""
    declare_reach(model, 5, [(1, 0, 1, True), (2, 1, 2, True)])
    assert set(model.con.execute(f"SELECT * FROM {REACH}").fetchall()) == {(0, 1), (1, 2), (0, 2)}
    model.con._con.execute(f"INSERT INTO {REACH} VALUES (2, 3)")
    model.con.execute("INSERT INTO links VALUES (3, 2, 3, true)")
    whole = set(model.con.execute(f"SELECT * FROM {REACH}").fetchall())
    assert whole == fixpoint({(0, 1), (1, 2), (2, 3)}, set())
