"""Ctrl-C during a recursive rule's settle: a real SIGINT, in a child process on a file
database, sent once the child's question has reached the settle's statement, beside a
second process that keeps every core busy. The settle stops within 2 s, and either
nothing of the closure is committed or the interrupt says the closure stands in full;
the file opens again afterwards with the rows the child loaded.
"""

from __future__ import annotations

import textwrap

import duckdb
import pytest
from interrupt_children import interrupted_child

# A chain's closure: size * (size - 1) / 2 pairs, many seconds of work uninterrupted.
_SIZE = 9000

_CHILD = textwrap.dedent(
    """
    import json, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from korvo_duckdb import Integer, Model
    from korvo_duckdb import count as total
    from korvo_duckdb.interrupts import CommittedInterrupt, _watch

    size, path = int(sys.argv[1]), sys.argv[2]
    model = Model(db_path=path)
    n = model.Concept("N", identify_by={"id": Integer})
    n.next = model.Relationship(f"{n} leads to {n:following}")
    n.reaches = model.Relationship(f"{n} reaches {n:target}")
    model.con.execute(f"INSERT INTO n SELECT range FROM range({size})")
    model.con.execute(
        f"INSERT INTO rel_n_next_n SELECT range, range + 1 FROM range({size - 1})"
    )
    a, b, c = n.ref(), n.ref(), n.ref()
    model.where(a.next(b)).define(a.reaches(b))
    model.where(a.reaches(b), b.next(c)).define(a.reaches(c))
    question = model.where(a.reaches(b)).select(total(a.id).alias("pairs"))

    # The settle's statement is reached once the library hands it to the connection
    # and the call is watched.
    reached = threading.Event()
    proxy = type(model.con)
    execute = proxy.execute
    def seen_execute(self, sql, *args, **kwargs):
        if "drev_evaluate_datalog_rules" in str(sql):
            reached.set()
        return execute(self, sql, *args, **kwargs)
    proxy.execute = seen_execute

    def report():
        reached.wait()
        while True:
            if _watch.under_way():
                break
            time.sleep(0.0002)
        print("reached", flush=True)

    threading.Thread(target=report, daemon=True).start()
    try:
        question.to_df()
        outcome = "answered"
    except CommittedInterrupt:
        outcome = "committed"
    except KeyboardInterrupt:
        outcome = "interrupted"
    print(json.dumps({"outcome": outcome}), flush=True)
    model.con.close()
    """
)


def run_interrupted(path: str, child_code: str = _CHILD, size: int = _SIZE) -> tuple[dict, float]:
    """The child's report and the seconds from the signal to it."""
    return interrupted_child(child_code, [str(size), path], "reached")


def test_ctrl_c_as_a_settle_starts_stops_it_and_says_what_stands(tmp_path):
    # The signal lands within a few milliseconds of the statement's start, before or
    # after the engine's evaluation begins: three runs reach either side.
    for run in range(3):
        path = str(tmp_path / f"model{run}.duckdb")
        report, stopped_after = run_interrupted(path)
        assert report["outcome"] in ("interrupted", "committed"), report
        assert stopped_after < 2.0, (run, report, stopped_after)
        with duckdb.connect(path, read_only=True) as reopened:
            pairs = reopened.execute("SELECT count(*) FROM rel_n_reaches_n").fetchone()[0]
            assert pairs == (_SIZE * (_SIZE - 1) // 2 if report["outcome"] == "committed" else 0)
            near = reopened.execute(
                "SELECT source_id, target_id FROM rel_n_next_n WHERE source_id < 3 ORDER BY 1"
            ).fetchall()
            assert near == [(0, 1), (1, 2), (2, 3)]
            assert reopened.execute("SELECT count(*) FROM n").fetchone()[0] == _SIZE


# The signal held back until the settle's statement has returned, its evaluation run to
# its end and committed, and sent before the library hands the question back.
_AT_THE_END_CHILD = _CHILD.replace(
    textwrap.dedent(
        """
        def seen_execute(self, sql, *args, **kwargs):
            if "drev_evaluate_datalog_rules" in str(sql):
                reached.set()
            return execute(self, sql, *args, **kwargs)
        """
    ),
    textwrap.dedent(
        """
        def seen_execute(self, sql, *args, **kwargs):
            result = execute(self, sql, *args, **kwargs)
            if "drev_evaluate_datalog_rules" in str(sql):
                print("reached", flush=True)
                signal.pause()
            return result
        """
    ),
).replace("threading.Thread(target=report, daemon=True).start()", "")


def test_ctrl_c_as_a_settle_ends_says_the_closure_stands(tmp_path):
    size = 2000
    assert _AT_THE_END_CHILD.count("signal.pause()") == 1
    path = str(tmp_path / "model.duckdb")
    report, stopped_after = run_interrupted(path, _AT_THE_END_CHILD, size)
    assert report == {"outcome": "committed"}
    assert stopped_after < 2.0
    with duckdb.connect(path, read_only=True) as reopened:
        pairs = reopened.execute("SELECT count(*) FROM rel_n_reaches_n").fetchone()[0]
        assert pairs == size * (size - 1) // 2


def test_an_evaluation_stops_for_a_request_since_the_count_it_was_given():
    from korvo_duckdb import Integer, Model
    from korvo_duckdb.interrupts import interrupt_requests, request_interrupt

    model = Model()
    n = model.Concept("N", identify_by={"id": Integer})
    n.next = model.Relationship(f"{n} leads to {n:following}")
    n.reaches = model.Relationship(f"{n} reaches {n:target}")
    model.con.execute("INSERT INTO n SELECT range FROM range(6)")
    model.con.execute("INSERT INTO rel_n_next_n SELECT range, range + 1 FROM range(5)")
    a, b, c = n.ref(), n.ref(), n.ref()
    model.where(a.next(b)).define(a.reaches(b))
    model.where(a.reaches(b), b.next(c)).define(a.reaches(c))
    assert len(model.where(a.reaches(b)).select(a.id, b.id).to_df()) == 15
    raw = model.con._con
    raw.execute("INSERT INTO rel_n_next_n VALUES (5, 0)")
    evaluate = "SELECT drev_evaluate_datalog_rules('all', ?)"
    finished = "SELECT drev_datalog_last_finished_evaluation()"
    before = interrupt_requests()
    request_interrupt()
    # Given the count from before the request, the evaluation stops and writes nothing,
    # though the request came before its statement did; the same statement given the
    # count now runs whole, and its label is the last finished one.
    with pytest.raises(duckdb.Error, match="interrupted"):
        raw.execute(evaluate, [f"{before}:first"]).fetchall()
    assert raw.execute(finished).fetchone()[0] != f"{before}:first"
    assert raw.execute("SELECT count(*) FROM rel_n_reaches_n").fetchone()[0] == 15
    now = interrupt_requests()
    raw.execute(evaluate, [f"{now}:second"]).fetchall()
    assert raw.execute(finished).fetchone()[0] == f"{now}:second"
    want = raw.execute("SELECT count(*) FROM (SELECT a.id, b.id FROM n AS a, n AS b)").fetchone()[0]
    assert raw.execute("SELECT count(*) FROM rel_n_reaches_n").fetchone()[0] == want
    with pytest.raises(duckdb.Error, match="whole number"):
        raw.execute(evaluate, ["soon"]).fetchall()
