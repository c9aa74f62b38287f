"""What the proxy's reading of a write costs: one pass over its text, and no
statement of its own per write."""

from __future__ import annotations

import json
import sys
import time

import pytest

from korvo_duckdb import proxy_sql


class CountingSearch:
    """The lexer's event pattern, counting the characters its searches pass over."""

    def __init__(self, pattern) -> None:
        self.pattern = pattern
        self.scanned = 0

    def search(self, string, pos=0, endpos=sys.maxsize):
        found = self.pattern.search(string, pos, endpos)
        stop = found.end() if found else min(len(string), endpos)
        self.scanned += max(stop - pos, 0)
        return found


def _edge_stats(model) -> int:
    stats = json.loads(model.con.execute("SELECT drev_cache_stats()").fetchall()[0][0])
    return stats["edges"]["edges"]


@pytest.fixture
def edges_table(model):
    model.con.execute("CREATE TABLE edges (src VARCHAR, dst VARCHAR)").fetchall()
    return model


def test_a_many_row_insert_is_read_in_one_pass(edges_table, monkeypatch):
    rows = 5_000
    values = ", ".join(f"({i}, {i + 1})" for i in range(rows))
    statement = f"INSERT INTO edges (src, dst) VALUES {values}"
    counter = CountingSearch(proxy_sql._LEX_EVENT_RE)
    monkeypatch.setattr(proxy_sql, "_LEX_EVENT_RE", counter)
    edges_table.con.execute(statement).fetchall()
    monkeypatch.undo()
    assert counter.scanned <= 10 * len(statement)
    assert _edge_stats(edges_table) == 2 * rows


BLANKS = " " * 200_000
BLANK_STATEMENTS = [
    f"INSERT INTO edges (src, dst) VALUES ('a',{BLANKS}'b')",
    f"INSERT INTO edges (src,{BLANKS}dst) VALUES ('a', 'b')",
    f"INSERT INTO edges (src, dst) SELECT 'a',{BLANKS}'b'",
    f"UPDATE edges SET dst = 'c'{BLANKS}WHERE src = 'a'",
    f"UPDATE edges SET dst = 'c', src = 'a'{BLANKS}WHERE src = 'a' AND dst = 'b'",
    f"UPDATE edges SET dst = 'c' WHERE src = 'a'{BLANKS}AND dst = 'b'",
    f"DELETE FROM edges WHERE src = 'a'{BLANKS}AND dst = 'b'",
    f"DELETE FROM edges WHERE src = 'zz'{BLANKS}OR dst = 'b'",
]


@pytest.mark.parametrize("statement", BLANK_STATEMENTS, ids=range(len(BLANK_STATEMENTS)))
def test_long_runs_of_blanks_cost_no_more_than_the_statement(edges_table, statement):
    bare = edges_table.con._con
    start = time.perf_counter()
    bare.execute(statement).fetchall()
    alone = time.perf_counter() - start
    start = time.perf_counter()
    edges_table.con.execute(statement).fetchall()
    through_model = time.perf_counter() - start
    # A guard against backtracking over the blanks (seconds, growing with the
    # square of the run), not a measure of speed.
    assert through_model < alone + 1.0


def test_writes_send_no_statement_of_their_own_until_the_cache_is_read(edges_table):
    sent: list = []
    cursor = edges_table.con._upkeep_con()

    class Recording:
        def execute(self, sql, params=None):
            if "drev_add_edge" in sql:
                sent.append(sql)
            return cursor.execute(sql, params or [])

    edges_table.con.__dict__["_upkeep_cursor"] = Recording()
    for i in range(50):
        edges_table.con.execute("INSERT INTO edges (src, dst) VALUES (?, ?)", [i, i + 1])
    edges_table.con.execute("UPDATE edges SET dst = ? WHERE src = ?", ["x", "3"])
    assert sent == []
    assert _edge_stats(edges_table) == 102
    # one statement for both (table, columns) groups: src to dst, dst to src
    assert len(sent) == 1 and all("unnest" in sql for sql in sent)
    assert _edge_stats(edges_table) == 102 and len(sent) == 1
