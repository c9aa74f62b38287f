"""Every road writes a head's difference by one rule (tests/fixtures/difference_rule.tsv,
which the engine's own tests read too): per row, from whether a body derives it now,
the track table holds it and the head table holds it, whether it goes into the table or
the track table or from them. A plain rule (the small road, or the SQL difference) and a
recursive one (the in-memory road writing through the key or rebuilding the table, or
the SQL rounds) meet rows of every kind; the table and the track table they leave are
those the rule's table gives, over a fixpoint computed here."""

from __future__ import annotations

import csv
from pathlib import Path

import pytest

from korvo_duckdb.types import Integer

DATALOG_EVALUATORS = ["auto", "sql"]
EDGE = "rel_node_edge_node"
OUT = "rel_node_out_node"
TRACK = f"__drev_derived__{OUT}__source_id_target_id"
FIXTURE = Path(__file__).parent / "fixtures" / "difference_rule.tsv"


def rule_table() -> dict:
    """(derived, tracked, stored) -> (insert, remove, track, untrack)."""
    table = {}
    with open(FIXTURE, newline="") as f:
        for row in csv.reader(f, delimiter="\t"):
            if row and not row[0].startswith("#"):
                bits = tuple(cell == "1" for cell in row[:7])
                table[bits[:3]] = bits[3:]
    return table


def rows(model, sql: str) -> set:
    return {tuple(r) for r in model.con._con.execute(sql).fetchall()}


def fixpoint(edges: set, seeds: set) -> set:
    """out(a, b) :- edge(a, b); out(a, c) :- edge(a, b), out(b, c); `seeds` are facts of out."""
    out = set(edges) | set(seeds)
    while True:
        more = {(a, c) for a, b in edges for b2, c in out if b == b2} - out
        if not more:
            return out
        out |= more


def apply_rule(derived: set, tracked: set, stored: set) -> tuple[set, set, set]:
    """The table and track table the rule leaves, and the kinds of row it met."""
    rule = rule_table()
    table, track, kinds = set(stored), set(tracked), set()
    for row in derived | tracked | stored:
        facts = (row in derived, row in tracked, row in stored)
        kinds.add(facts)
        insert, remove, add, untrack = rule[facts]
        if insert:
            table.add(row)
        if remove:
            table.discard(row)
        if add:
            track.add(row)
        if untrack:
            track.discard(row)
    return table, track, kinds


def declare(model, recursive: bool, edges: list):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.out = model.Relationship(f"{N} reaches {N:dst}")
    model.con.execute("INSERT INTO node SELECT range FROM range(1, 20)")
    model.con.executemany(f"INSERT INTO {EDGE} VALUES (?, ?)", edges)
    a, b, c = N.ref(), N.ref(), N.ref()
    if recursive:
        model.where(N.edge(a, b)).define(N.out(a, b))
        model.where(N.edge(a, b), N.out(b, c)).define(N.out(a, c))
    else:
        model.where(N.edge(a, b)).define(N.out(b, a))
    model.flush_and_evaluate()


# Per shape: the first edges, then the hand's edits between two evaluations:
# edges taken and added, rows deleted from the head table and rows stored in it.
CASES = {
    "plain": dict(
        edges=[(1, 2), (2, 3), (3, 4), (5, 6)],
        edges_gone=[(2, 3), (5, 6)],
        edges_new=[(7, 8), (10, 11)],
        deleted=[(4, 3), (6, 5)],
        stored=[(9, 9), (8, 7)],
    ),
    "recursive": dict(
        edges=[(1, 2), (2, 3), (3, 4), (5, 6)],
        edges_gone=[(3, 4)],
        edges_new=[(7, 8), (8, 9)],
        deleted=[(1, 3), (1, 4)],
        stored=[(9, 9), (7, 8)],
    ),
}


# The write setting (drev_datalog_write) chooses how the in-memory road writes a
# recursion's difference: through the key, or by rebuilding the table.
@pytest.mark.parametrize(
    ("shape", "write"),
    [("plain", "auto"), ("recursive", "auto"), ("recursive", "insert"), ("recursive", "rebuild")],
)
def test_every_road_leaves_what_the_rule_table_gives(model, shape, write):
    case = CASES[shape]
    recursive = shape == "recursive"
    model.con._con.execute(f"SET drev_datalog_write = '{write}'")
    declare(model, recursive, case["edges"])
    raw = model.con._con
    raw.executemany(f"DELETE FROM {EDGE} WHERE source_id = ? AND target_id = ?", case["edges_gone"])
    raw.executemany(f"INSERT INTO {EDGE} VALUES (?, ?)", case["edges_new"])
    raw.executemany(f"DELETE FROM {OUT} WHERE source_id = ? AND target_id = ?", case["deleted"])
    raw.executemany(f"INSERT INTO {OUT} VALUES (?, ?)", case["stored"])
    edges = rows(model, f"SELECT * FROM {EDGE}")
    tracked = rows(model, f"SELECT * FROM {TRACK}")
    stored = rows(model, f"SELECT * FROM {OUT}")
    if recursive:  # the rows stored by hand are facts the recursion starts from
        derived = fixpoint(edges, stored - tracked)
    else:
        derived = {(b, a) for a, b in edges}
    table, track, kinds = apply_rule(derived, tracked, stored)
    # every kind of row the rule changes meets the road
    assert {facts for facts, changes in rule_table().items() if any(changes)} <= kinds
    # the edits went by the raw connection, which settles nothing: the rules run now
    raw.execute("SELECT drev_evaluate_datalog_rules()").fetchall()
    assert rows(model, f"SELECT * FROM {OUT}") == table
    assert rows(model, f"SELECT * FROM {TRACK}") == track
    # each derived row tracked once
    assert raw.execute(f"SELECT count(*) FROM {TRACK}").fetchone()[0] == len(track)
