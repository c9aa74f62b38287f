"""Ctrl-C stops the statement of a relation the model's connection handed out:
`model.con.sql(...)` read by `df`, `fetchall`, `arrow`, `pl`, a cursor's `sql(...)`, and
the batches of an arrow reader. A real SIGINT, in a child process on a file database,
sent once the child says its read is under way, beside a second process that keeps
every core busy; the file opens again afterwards with what the child wrote before.
"""

from __future__ import annotations

import textwrap

import duckdb
import pytest
from interrupt_children import interrupted_child

_CHILD = textwrap.dedent(
    """
    import json, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from korvo_duckdb import Model
    from korvo_duckdb.interrupts import _watch

    case, path = sys.argv[1], sys.argv[2]
    model = Model(db_path=path)
    model.con.execute("CREATE TABLE kept AS SELECT range AS x FROM range(3)")
    # Minutes of work uninterrupted, on every core.
    total = "SELECT sum(hash(range) % 7) AS s FROM range(200000000000)"
    rows = "SELECT range, hash(range) AS h FROM range(200000000000)"

    def under_way():
        # The read is under way once a watched call runs on one of the connections.
        while True:
            if _watch.under_way():
                break
            time.sleep(0.002)
        print("under way", flush=True)

    threading.Thread(target=under_way, daemon=True).start()
    try:
        if case == "cursor_sql_df":
            model.con.cursor().sql(total).df()
        elif case == "arrow_reader":
            for batch in model.con.sql(rows).fetch_arrow_reader(100_000):
                pass
        else:
            getattr(model.con.sql(total), case.removeprefix("sql_"))()
        outcome = "answered"
    except KeyboardInterrupt:
        outcome = "interrupted"
    except Exception as error:
        outcome = f"{type(error).__name__}: {error}"
    after = model.con.sql("SELECT count(*) FROM kept").fetchall()[0][0]
    print(json.dumps({"outcome": outcome, "right_afterwards": after == 3}), flush=True)
    model.con.close()
    """
)


def run_interrupted(case: str, path: str) -> dict:
    """Run `case` in a child beside a busy process; SIGINT once its read is under way."""
    return interrupted_child(_CHILD, [case, path], "under way")[0]


@pytest.mark.parametrize(
    "case", ["sql_df", "sql_fetchall", "sql_arrow", "sql_pl", "cursor_sql_df", "arrow_reader"]
)
def test_ctrl_c_stops_a_relations_read(case, tmp_path):
    path = str(tmp_path / "model.duckdb")
    report = run_interrupted(case, path)
    assert report == {"outcome": "interrupted", "right_afterwards": True}
    with duckdb.connect(path, read_only=True) as reopened:
        assert reopened.execute("SELECT count(*) FROM kept").fetchone()[0] == 3
