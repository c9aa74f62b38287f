"""Ctrl-C during a deferred load of 1.6M graph edges by lookup over 400k nodes, carried
out by the next statement: a real SIGINT, in a child process on a file database, beside
a second process that keeps every core busy.

DuckDB builds a keyed table's index at the end of an INSERT without looking at an
interrupt, so the hard moment is when a write's scans are done and only that build is
left: the child reports it (the statement's progress, which stays at one half while
the index is built) and the signal comes then. The load stops within 2 s, and the file opens again afterwards with the nodes and
none of the edges, or all of them when the interrupt says the load committed.
"""

from __future__ import annotations

import textwrap

import duckdb
import pytest
from interrupt_children import interrupted_child

_NODES, _EDGES = 400_000, 1_600_000

_CHILD = textwrap.dedent(
    """
    import json, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np, pandas as pd
    from korvo_duckdb import Graph, Model
    from korvo_duckdb.interrupts import CommittedInterrupt, _watch

    table, path, nodes, edges = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    model = Model(db_path=path)
    g = Graph(model, directed=True, weighted=False)
    names = np.array([f"n{i}" for i in range(nodes)])
    rng = np.random.default_rng(5)
    model.define(g.Node.new(id=model.data(pd.DataFrame({"id": names})).id))
    model.con.execute("SELECT 1")
    e = model.data(pd.DataFrame({
        "src": names[rng.integers(0, nodes, edges)],
        "dst": names[rng.integers(0, nodes, edges)],
    }))
    model.define(g.Edge.new(src=g.Node.lookup(id=e.src), dst=g.Node.lookup(id=e.dst)))
    raw = model.con._con
    # The statement's progress, read from another thread, says when its scan is done.
    for setting in ("enable_progress_bar = true", "enable_progress_bar_print = false",
                    "progress_bar_time = 0"):
        raw.execute(f"SET {setting}")

    writing = threading.Event()
    proxy = type(model.con)
    execute = proxy.execute
    def seen_execute(self, sql, *args, **kwargs):
        if str(sql).startswith(f'INSERT INTO "{table}"'):
            writing.set()
        return execute(self, sql, *args, **kwargs)
    proxy.execute = seen_execute

    def report():
        writing.wait()
        while True:
            running = _watch.under_way()
            # Half: the new rows are read and looked for among the stored keys.
            if running and raw.query_progress() >= 49.99:
                break
            time.sleep(0.0002)
        print("reached", flush=True)

    threading.Thread(target=report, daemon=True).start()
    try:
        model.con.execute("SELECT 1")
        outcome = "answered"
    except CommittedInterrupt:
        outcome = "committed"
    except KeyboardInterrupt:
        outcome = "interrupted"
    print(json.dumps({"outcome": outcome, "pending": len(model._pending_rules)}), flush=True)
    model.con.close()
    """
)


def run_interrupted(table: str, path: str) -> tuple[dict, float]:
    """The child's report and the seconds from the signal to it."""
    return interrupted_child(_CHILD, [table, path, str(_NODES), str(_EDGES)], "reached")


@pytest.mark.parametrize("table", ["edge", "rel_edge_src_node", "rel_edge_dst_node"])
def test_ctrl_c_as_a_keyed_write_builds_its_index_stops_the_load(table, tmp_path):
    path = str(tmp_path / "model.duckdb")
    report, stopped_after = run_interrupted(table, path)
    assert report == {"outcome": "interrupted", "pending": 0}, report
    assert stopped_after < 2.0, (report, stopped_after)
    with duckdb.connect(path, read_only=True) as reopened:
        assert reopened.execute("SELECT count(*) FROM node").fetchone()[0] == _NODES
        assert reopened.execute("SELECT count(*) FROM edge").fetchone()[0] == 0
        stored = {
            name
            for (name,) in reopened.execute("SELECT table_name FROM duckdb_tables()").fetchall()
        }
        for bridge in {"rel_edge_src_node", "rel_edge_dst_node"} & stored:
            assert reopened.execute(f"SELECT count(*) FROM {bridge}").fetchone()[0] == 0
