"""Ctrl-C against the library's long calls: the seconds from a real SIGINT to the
KeyboardInterrupt, per call, and whether the model answers right afterwards.

Each call runs in a child process of its own, as a user runs it from a terminal:
Python's own SIGINT handler, the engine loaded, DuckDB and the engine on every core.
The child builds its model, starts the call, and --delay seconds later sends itself
SIGINT; it reports what the call raised, the seconds from the signal to it, and
whether a small question asked right afterwards (through the same model) gets the
right answer. Each call is run --repeat times; the lines give the median and the
worst stop. Goal: every call stops within 2 s of the signal with KeyboardInterrupt.

The query is the one Ctrl-C reached last: `model.where(...).select(...).to_df()` over
a filtered equi-join of 400k x 400k rows (ten keys, so 16 billion pairs to test). Its
peers run the same SQL on a bare DuckDB connection, with DuckDB's default threads:
stopped by Ctrl-C, which DuckDB's client sees only when a parallel statement ends,
and by `interrupt()` from another thread, the fastest stop DuckDB offers; the ratio
is the library's stop over that one's.

The relations `model.con.sql(...)` hands out are read by `df`, `fetchall`, `arrow`,
`pl`, a cursor's `sql(...).df()` and the batches of `fetch_arrow_reader`, over the
issue's sum of 4 billion hashes (a minute uninterrupted). The deferred load of 1.6M
graph edges by lookup over 400k nodes (`edge_load`) and a recursive rule's settle
(`closure`: a 7,000-node chain's 24.5M pairs) run on a file database; sweep the
signal's time over them with --delays.

The deferred loads run on a file database, which is then opened again in this
process: none of the interrupted load's rows may be there, or all of them when the
stop came at its commit (which DuckDB runs to its end) and the interrupt says so.
For the edge load, sweep the whole load: e.g. --delays 0.5,2,5,9,13,17.

Run: .venv/bin/python bench/interrupts.py [--repeat 1] [--delays 1,5] [CALL ...]
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from typing import Any

GOAL_S = 2.0
CHILD_LIMIT_S = 900

# The query, on tables of 400k rows each: ten keys, and a product no pair meets.
JOIN_ROWS = 400_000
JOIN_KEYS = 10
JOIN_PRODUCT = 4_000_037
JOIN_SQL = f"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k AND a.v * b.v = {JOIN_PRODUCT}"


def _fill_join_tables(con: Any) -> None:
    con.execute(
        f"INSERT INTO a SELECT range, range % {JOIN_KEYS}, (range * 7919) % 100003 "
        f"FROM range({JOIN_ROWS})"
    )
    con.execute(
        f"INSERT INTO b SELECT range, range % {JOIN_KEYS}, (range * 104729) % 100019 "
        f"FROM range({JOIN_ROWS})"
    )


# --- The calls ---------------------------------------------------------------------
# Each builds its model and returns (work, check): the long call, and the question
# asked right afterwards, True when its answer is right.

Setup = Callable[[Any, str], tuple[Callable[[], Any], Callable[[], bool]]]


def _query(Model: Any, path: str) -> tuple:
    from korvo_duckdb import Integer

    model = Model()
    a_c = model.Concept("A", identify_by={"id": Integer})
    b_c = model.Concept("B", identify_by={"id": Integer})
    for c in (a_c, b_c):
        c.k = model.Property(f"{c} has {Integer:k}")
        c.v = model.Property(f"{c} has {Integer:v}")
    _fill_join_tables(model.con)
    a, b = a_c.ref(), b_c.ref()
    question = model.where(a.k == b.k, a.v * b.v == JOIN_PRODUCT).select(a.id, b.id)

    def check() -> bool:
        model.con.execute("DELETE FROM a WHERE id >= 2000")
        model.con.execute("DELETE FROM b WHERE id >= 2000")
        near = model.where(a.k == b.k, a.v * b.v < 10_000).select(a.id, b.id.alias("other"))
        got = sorted(map(tuple, near.to_df().values.tolist()))
        want = model.con.execute(
            "SELECT a.id, b.id FROM a JOIN b ON a.k = b.k AND a.v * b.v < 10000 ORDER BY 1, 2"
        ).fetchall()
        return got == [tuple(row) for row in want] and bool(want)

    return question.to_df, check


def _fetch(Model: Any, path: str) -> tuple:
    model = Model()
    words = "SELECT 'word number ' || range AS w FROM range({})"

    def work() -> None:
        while True:  # a streamed result: its fetch runs the statement
            model.con.execute(words.format(10_000_000)).df()

    return work, lambda: len(model.con.execute(words.format(1000)).df()) == 1000


def _to_dict(Model: Any, path: str) -> tuple:
    from korvo_duckdb import Integer, String

    model = Model()
    w = model.Concept("W", identify_by={"id": Integer})
    w.text = model.Property(f"{w} has {String:text}")
    model.con.execute("INSERT INTO w SELECT range, 'word number ' || range FROM range(2000000)")
    question = model.select(w.id, w.text)

    def check() -> bool:
        model.con.execute("DELETE FROM w WHERE id >= 10")
        return sorted(row["id"] for row in question.to_dict()) == list(range(10))

    return question.to_dict, check


def _load(Model: Any, path: str) -> tuple:
    import numpy as np
    import pandas as pd

    from korvo_duckdb import Integer

    model = Model()
    n = model.Concept("N", identify_by={"id": Integer})
    n.size = model.Property(f"{n} has {Integer:size}")
    rows = model.data(pd.DataFrame({"id": np.arange(10_000_000), "size": np.arange(10_000_000)}))

    def check() -> bool:
        none = model.con.execute("SELECT count(*) FROM n").fetchone()[0] == 0
        model.define(*(n.new(id=i, size=i) for i in range(3)))
        return none and model.con.execute("SELECT count(*) FROM n").fetchone()[0] == 3

    return lambda: model.define(n.new(id=rows.id, size=rows.size)), check


def _deferred_load(Model: Any, path: str) -> tuple:
    import numpy as np
    import pandas as pd

    from korvo_duckdb import Integer

    model = Model(db_path=path)
    p = model.Concept("P", identify_by={"id": Integer})
    c = model.Concept("C", identify_by={"id": Integer})
    c.owner = model.Relationship(f"{c} is owned by {p:owner}")
    model.con.execute("INSERT INTO p SELECT range FROM range(1000)")
    rows = model.data(
        pd.DataFrame({"id": np.arange(4_000_000), "owner": np.arange(4_000_000) % 1000})
    )
    model.define(c.new(id=rows.id, owner=p.lookup(id=rows.owner)))
    x = p.ref()

    def check() -> bool:
        # Wholly undone, or wholly done when the stop came at its commit (which
        # the interrupt then says; the parent checks that), and never made later.
        later = len(model.select(x.id).to_df())
        counts = [
            model.con.execute(f"SELECT count(*) FROM {t}").fetchone()[0]
            for t in ("c", "rel_c_owner_p")
        ]
        whole = counts in ([0, 0], [4_000_000, 4_000_000])
        return not model._pending_rules and later == 1000 and whole

    return lambda: model.select(x.id).to_df(), check


def _rules(Model: Any, path: str) -> tuple:
    from korvo_duckdb import Integer

    model = Model()
    n = model.Concept("N", identify_by={"id": Integer})
    n.pair = model.Relationship(f"{n} pairs with {n:other}")
    a, b = n.ref(), n.ref()
    model.con.execute("INSERT INTO n SELECT range FROM range(200000)")
    model.where(a.id * b.id == 12).define(a.pair(b))
    question = model.where(a.pair(b)).select(a.id, b.id)

    def check() -> bool:
        model.con._con.execute("DELETE FROM n WHERE id >= 100")
        got = sorted(map(tuple, question.to_df().values.tolist()))
        return got == [(x, 12 // x) for x in (1, 2, 3, 4, 6, 12)]

    return question.to_df, check


# A sum over 4 billion rows, the statement: about a minute uninterrupted.
_RELATION_SQL = "SELECT sum(hash(range) % 7) FROM range(4000000000)"


def _relation_read(read: str, on_cursor: bool = False) -> Setup:
    """`model.con.sql(...)` (or a cursor's), read by its member `read`."""

    def setup(Model: Any, path: str) -> tuple:
        model = Model(db_path=path)
        model.con.execute("CREATE TABLE kept AS SELECT range AS x FROM range(3)")

        def work() -> Any:
            con = model.con.cursor() if on_cursor else model.con
            return getattr(con.sql(_RELATION_SQL), read)()

        return work, lambda: model.con.sql("SELECT count(*) FROM kept").fetchall() == [(3,)]

    return setup


def _arrow_batches(Model: Any, path: str) -> tuple:
    model = Model(db_path=path)
    rows = "SELECT range, hash(range) AS h FROM range(4000000000)"

    def work() -> None:
        for _batch in model.con.sql(rows).fetch_arrow_reader(100_000):
            pass

    return work, lambda: len(model.con.sql("SELECT 1").fetchall()) == 1


def _edge_load(Model: Any, path: str) -> tuple:
    """The issue's deferred load of 1.6M edges by lookup over 400k nodes, on a file."""
    import numpy as np
    import pandas as pd

    from korvo_duckdb import Graph

    model = Model(db_path=path)
    g = Graph(model, directed=True, weighted=False)
    names = np.array([f"n{i}" for i in range(400_000)])
    rng = np.random.default_rng(5)
    model.define(g.Node.new(id=model.data(pd.DataFrame({"id": names})).id))
    model.con.execute("SELECT 1")
    e = model.data(
        pd.DataFrame(
            {
                "src": names[rng.integers(0, 400_000, 1_600_000)],
                "dst": names[rng.integers(0, 400_000, 1_600_000)],
            }
        )
    )
    model.define(g.Edge.new(src=g.Node.lookup(id=e.src), dst=g.Node.lookup(id=e.dst)))

    def check() -> bool:
        edges = model.con.execute("SELECT count(*) FROM edge").fetchone()[0]
        return not model._pending_rules and edges in (0, 1_600_000)

    return lambda: model.con.execute("SELECT 1"), check


def _closure(Model: Any, path: str) -> tuple:
    """The closure of a 7,000-node chain (24.5M pairs), settled by `to_df`, on a file."""
    from korvo_duckdb import Integer
    from korvo_duckdb import count as total

    model = Model(db_path=path)
    n = model.Concept("N", identify_by={"id": Integer})
    n.next = model.Relationship(f"{n} leads to {n:following}")
    n.reaches = model.Relationship(f"{n} reaches {n:target}")
    model.con.execute("INSERT INTO n SELECT range FROM range(7000)")
    model.con.execute("INSERT INTO rel_n_next_n SELECT range, range + 1 FROM range(6999)")
    a, b, c = n.ref(), n.ref(), n.ref()
    model.where(a.next(b)).define(a.reaches(b))
    model.where(a.reaches(b), b.next(c)).define(a.reaches(c))
    question = model.where(a.reaches(b)).select(total(a.id).alias("pairs"))

    def check() -> bool:
        return len(model.con.execute("SELECT * FROM n LIMIT 5").fetchall()) == 5

    return question.to_df, check


def _view_upkeep(Model: Any, path: str) -> tuple:
    model = Model()
    con = model.con
    con.execute("CREATE TABLE orders (id INTEGER, customer INTEGER, amount DOUBLE)")
    con.execute("CREATE TABLE customers (id INTEGER, region VARCHAR)")
    con.execute(
        "SELECT drev_create_incremental_view('by_region', ?, 'natural')",
        ["SELECT c.region FROM orders AS o JOIN customers AS c ON o.customer = c.id"],
    ).fetchall()
    con.execute("INSERT INTO customers SELECT range, 'r' || (range % 50) FROM range(100000)")

    def work() -> None:
        con.execute("INSERT INTO orders SELECT range, range % 100000, 1.0 FROM range(20000000)")

    def check() -> bool:
        con.execute("INSERT INTO orders VALUES (1, 1, 2.0), (2, 51, 3.0)")
        view = dict(con.execute("SELECT * FROM drev_fivm_view('by_region')").fetchall())
        stored = con.execute("SELECT count(*) FROM orders").fetchone()[0]
        return stored == 2 and view == {"r1": 2}

    return work, check


def _graph_model(Model: Any, nodes: int, edges: int, directed: bool = True) -> tuple:
    """A model whose graph has `nodes` nodes and `edges` random edges, written by SQL;
    with the node concept."""
    from korvo_duckdb import Graph, Integer

    model = Model()
    node = model.Concept("Node", identify_by={"id": Integer})
    edge = model.Concept("Edge", identify_by={"id": Integer})
    edge.src = model.Relationship(f"{edge} has src {node}")
    edge.dst = model.Relationship(f"{edge} has dst {node}")
    g = Graph(model, directed=directed, weighted=False)
    con = model.con
    con.execute(f"INSERT INTO node SELECT range FROM range({nodes})")
    con.execute(f"INSERT INTO edge SELECT range FROM range({edges})")
    con.execute(
        f"INSERT INTO rel_edge_src_node SELECT range, hash(range) % {nodes} FROM range({edges})"
    )
    con.execute(
        f"INSERT INTO rel_edge_dst_node SELECT range, hash(range + {edges}) % {nodes} "
        f"FROM range({edges})"
    )
    return model, g, node


# The detectors that refuse a directed graph.
UNDIRECTED = ("louvain", "leiden", "label_propagation")


def _graph_call(name: str, nodes: int, edges: int, value: str = "Float", **options: Any) -> Setup:
    def setup(Model: Any, path: str) -> tuple:
        import korvo_duckdb

        directed = name not in UNDIRECTED
        model, g, _ = _graph_model(Model, nodes, edges, directed=directed)
        n, v = g.Node.ref(), getattr(korvo_duckdb, value).ref("v")
        call = getattr(g, name)(**options)

        def check() -> bool:
            degree = korvo_duckdb.Integer.ref("d")
            rows = model.select(n.id, degree).where(g.outdegree()(n, degree)).to_df()
            # Undirected, each edge counts at both its ends (a loop twice at its node).
            want = edges if directed else 2 * edges
            return len(rows) == nodes and int(rows["d"].sum()) == want

        return model.select(n.id, v).where(call(n, v)).to_df, check

    return setup


def _paths(Model: Any, path: str) -> tuple:
    from korvo_duckdb import count, rpq

    # Shortest paths from every node to the one node a last hop reaches: a search
    # over the whole graph per source, with one answer per source to keep.
    model, _, node = _graph_model(Model, 40_000, 200_000)
    node.next = model.Relationship(f"{node} links to {node:other}")
    node.last = model.Relationship(f"{node} ends at {node:other}")
    model.con.execute(
        "INSERT INTO rel_node_next_node SELECT DISTINCT s.target_id, d.target_id "
        "FROM rel_edge_src_node s JOIN rel_edge_dst_node d USING (source_id)"
    )
    model.con.execute("INSERT INTO rel_node_last_node VALUES (0, 1)")
    paths = model.rpq(
        node, rpq.seq(rpq.plus(node.next), node.last), selector=rpq.Selector.ANY_SHORTEST
    ).paths()

    def check() -> bool:
        few = model.rpq([0], rpq.repeat(node.next, 1, 1)).paths()
        got = sorted(model.select(few.dst).to_df()["dst"].tolist())
        want = model.con.execute(
            "SELECT DISTINCT d.target_id FROM rel_edge_src_node s JOIN rel_edge_dst_node d "
            "USING (source_id) WHERE s.target_id = 0 ORDER BY 1"
        ).fetchall()
        return got == [row[0] for row in want]

    return lambda: model.select(count(paths.dst)).to_df(), check


def _solve(Model: Any, path: str) -> tuple:
    import random

    from korvo_duckdb import Float, Integer
    from korvo_duckdb.reasoners.prescriptive import Problem
    from korvo_duckdb.std import aggregates as agg

    model = Model()
    n = model.Concept("N", identify_by={"id": Integer})
    for k in range(4):
        setattr(n, f"w{k}", model.Property(f"{n} has {Integer:w{k}}"))
    n.take = model.Property(f"{n} has {Float:take}")
    draw = random.Random(3)
    rows = [[draw.randrange(100) for _ in range(4)] for _ in range(40)]
    model.define(*(n.new(id=i, w0=r[0], w1=r[1], w2=r[2], w3=r[3]) for i, r in enumerate(rows)))
    problem = Problem(model)
    problem.solve_for(n.take, type="bin")
    for k in range(4):
        half = sum(row[k] for row in rows) // 2
        problem.satisfy(agg.sum(getattr(n, f"w{k}") * n.take) == half, name=f"split{k}")
    problem.minimize(agg.sum(n.take))

    def check() -> bool:
        again = Problem(model)
        again.solve_for(n.take, type="bin")
        again.minimize(agg.sum(n.take))
        again.solve()
        taken = model.select(n.id, n.take).to_df()["take"]
        return again.termination_status() == "OPTIMAL" and float(taken.sum()) == 0.0

    return problem.solve, check


def _gnn(torch: bool) -> Setup:
    def setup(Model: Any, path: str) -> tuple:
        from korvo_duckdb import Float, Graph, Integer
        from korvo_duckdb.reasoners.predictive import GNN, PropertyTransformer, predictive

        if not torch:
            predictive.HAS_TORCH_PYG = False
        elif not predictive.HAS_TORCH_PYG:
            raise SystemExit("torch is not installed")
        model = Model()
        g = Graph(model, directed=False, weighted=False)
        g.Node.x = model.Property(f"{g.Node} has {Float:x}")
        g.Node.label = model.Property(f"{g.Node} has {Integer:label}")
        kinds = [("p", 1.0, 1), ("q", -1.0, 0)]
        model.define(
            *(g.Node.new(id=f"{c}{i}", x=x, label=y) for c, x, y in kinds for i in range(200))
        )
        ring = [(f"{c}{i}", f"{c}{(i + 1) % 200}") for c in "pq" for i in range(200)]
        model.define(
            *(g.Edge.new(src=g.Node.lookup(id=s), dst=g.Node.lookup(id=d)) for s, d in ring)
        )
        x = g.Node.ref()
        gnn = GNN(
            graph=g,
            property_transformer=PropertyTransformer(continuous=[g.Node.x]),
            train=model.select(x.id, x.label),
            eval_metric="accuracy",
            n_epochs=10**7,
            lr=0.05,
            hidden_channels=8,
        )
        return gnn.fit, lambda: len(model.select(x.id).to_df()) == 400

    return setup


def _flatten(Model: Any, path: str) -> tuple:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import flatten as flatten_bench

    from korvo_duckdb.reasoners.predictive.predictive_flatten import build_flatten_sql

    model, root = flatten_bench.build_model(1_000_000, 5_000_000)

    def work() -> None:
        sql = build_flatten_sql(model, root, **flatten_bench.OPTIONS)
        model.con.execute(f"CREATE OR REPLACE TABLE features AS {sql}")

    def check() -> bool:
        return model.con.execute("SELECT count(*) FROM customer").fetchone()[0] == 1_000_000

    return work, check


def _tabular(Model: Any, path: str) -> tuple:
    sys.path.insert(
        0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
    )
    from tabfm_standin import install_tabfm_standin

    from korvo_duckdb import Float, Integer
    from korvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL

    model = Model()
    c = model.Concept("Customer", identify_by={"id": Integer})
    c.age = model.Property(f"{c} has {Float:age}")
    c.spend = model.Property(f"{c} has {Float:spend}")
    c.churned = model.Property(f"{c} has {Integer:churned}")
    model.con.execute(
        "INSERT INTO customer SELECT range, (range % 70) + 18, (range * 37) % 1000, "
        "CASE WHEN range % 3 = 0 THEN NULL ELSE range % 2 END FROM range(60000)"
    )
    install_tabfm_standin(model)
    x = c.ref()
    estimator = TabICL(model, train=model.select(x.id, x.churned))

    def check() -> bool:
        return model.con.execute("SELECT count(*) FROM customer").fetchone()[0] == 60000

    return lambda: estimator.predict(context_rows=5000), check


def _procedure(Model: Any, path: str) -> tuple:
    from korvo_duckdb import Integer, not_

    model = Model()
    n = model.Concept("N", identify_by={"id": Integer})
    n.next = model.Relationship(f"{n} links to {n:other}")
    n.reach = model.Relationship(f"{n} reaches {n:other}")
    model.con.execute("INSERT INTO n SELECT range FROM range(3000)")
    model.con.execute("INSERT INTO rel_n_next_n SELECT range, range + 1 FROM range(2999)")
    a, b, c = n.ref(), n.ref(), n.ref()

    def work() -> None:
        with model.procedure(n.reach) as p:
            p.assign(n.reach(a, b), n.next(a, b))
            with p.loop():
                p.with_arity(0).upsert(n.reach(a, c), n.reach(a, b), n.next(b, c))
                p.break_if(n.reach(a, b), n.next(b, c), not_(n.reach(a, c)), empty=True)

    def check() -> bool:
        return len(model.where(n.next(a, b)).select(a.id, b.id).to_df()) == 2999

    return work, check


def _question(Model: Any, path: str) -> tuple:
    from korvo_duckdb import Integer
    from korvo_duckdb.nlq import answer_question

    model = Model()
    a_c = model.Concept("A", identify_by={"id": Integer})
    b_c = model.Concept("B", identify_by={"id": Integer})
    for c in (a_c, b_c):
        c.k = model.Property(f"{c} has {Integer:k}")
        c.v = model.Property(f"{c} has {Integer:v}")
    _fill_join_tables(model.con)
    code = (
        "```python\nresult = where(A.k == B.k, A.v * B.v == "
        f"{JOIN_PRODUCT}).select(A.id, B.id).to_dict()\n```"
    )

    def work() -> None:
        answer_question(model, "which pairs?", lambda prompt: code, timeout_seconds=None)

    def check() -> bool:
        return model.con.execute("SELECT count(*) FROM a").fetchone()[0] == JOIN_ROWS

    return work, check


CALLS: dict[str, Setup] = {
    "query": _query,
    "fetch": _fetch,
    "to_dict": _to_dict,
    "load": _load,
    "deferred_load": _deferred_load,
    "rules": _rules,
    "view_upkeep": _view_upkeep,
    "paths": _paths,
    "pagerank": _graph_call("pagerank", 1_000_000, 4_000_000, tolerance=1e-300, max_iter=10**6),
    "eigenvector": _graph_call(
        "eigenvector_centrality", 1_000_000, 4_000_000, tolerance=1e-300, max_iter=10**6
    ),
    "betweenness": _graph_call("betweenness_centrality", 200_000, 1_000_000, num_pivots=200_000),
    "wcc": _graph_call("weakly_connected_component", 1_000_000, 4_000_000, value="Integer"),
    "louvain": _graph_call("louvain", 1_000_000, 4_000_000, value="Integer", max_sweeps=1000),
    "leiden": _graph_call("leiden", 1_000_000, 4_000_000, value="Integer"),
    "infomap": _graph_call("infomap", 500_000, 2_000_000, value="Integer", max_sweeps=1000),
    "label_propagation": _graph_call(
        "label_propagation", 1_000_000, 4_000_000, value="Integer", max_sweeps=1000
    ),
    "solve": _solve,
    "gnn_numpy": _gnn(torch=False),
    "gnn_torch": _gnn(torch=True),
    "flatten": _flatten,
    "tabular": _tabular,
    "procedure": _procedure,
    "question": _question,
    "sql_df": _relation_read("df"),
    "sql_fetchall": _relation_read("fetchall"),
    "sql_arrow": _relation_read("arrow"),
    "sql_pl": _relation_read("pl"),
    "cursor_sql_df": _relation_read("df", on_cursor=True),
    "arrow_batches": _arrow_batches,
    "edge_load": _edge_load,
    "closure": _closure,
}


def child(name: str, delay: float, path: str) -> None:
    """Run one call in this process and print its report as one JSON line."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from korvo_duckdb import Model

    work, check = CALLS[name](Model, path)
    sent: list[float] = []

    def fire() -> None:
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    started = time.perf_counter()
    timer = threading.Timer(delay, fire)
    timer.start()
    try:
        work()
        timer.cancel()  # ended first: no signal into the report's writing
        outcome, detail = "answered", f"after {time.perf_counter() - started:.1f} s"
    except KeyboardInterrupt as interrupt:
        outcome, detail = type(interrupt).__name__, str(interrupt)[:200]
    except Exception as error:  # noqa: BLE001 - reported: the bench counts it as a failure
        outcome, detail = type(error).__name__, str(error)[:200]
    stopped = time.perf_counter()
    latency = stopped - sent[0] if sent else None
    time.sleep(0.2)  # a signal that came late is taken before the check
    report = {
        "outcome": outcome,
        "detail": detail,
        "latency": latency,
        "load": os.getloadavg()[0],
        # Asked after an interrupt only: a call that answered did its work, which
        # the check (nothing of an interrupted load stays) then rightly finds.
        "right_afterwards": check() if outcome != "answered" else None,
    }
    print(json.dumps(report), flush=True)


def run_child(name: str, delay: float) -> dict:
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "model.duckdb")
        done = subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", name, str(delay), path],
            capture_output=True,
            text=True,
            timeout=CHILD_LIMIT_S,
            check=False,
        )
        # DuckDB's progress bar may share the line, a statement of the setup being slow.
        lines = [
            line[line.index('{"outcome"') :]
            for line in done.stdout.splitlines()
            if '{"outcome"' in line
        ]
        if not lines:
            tail = done.stderr.strip().splitlines()[-1:] or ["no output"]
            detail = f"exit status {done.returncode}: {tail[0][:200]}"
            return {"outcome": "failed", "detail": detail, "latency": None, "load": None}
        report = json.loads(lines[-1])
        if name == "deferred_load":
            import duckdb

            with duckdb.connect(path, read_only=True) as reopened:
                stored = [
                    reopened.execute(f"SELECT count(*) FROM {t}").fetchone()[0]
                    for t in ("c", "rel_c_owner_p")
                ]
            if report["right_afterwards"] is not None:
                committed = "the stop came as the transaction committed" in report["detail"]
                want = [4_000_000, 4_000_000] if committed else [0, 0]
                report["right_afterwards"] = report["right_afterwards"] and stored == want
        if name == "edge_load" and report["right_afterwards"] is not None:
            import duckdb

            with duckdb.connect(path, read_only=True) as reopened:
                stored = [
                    reopened.execute(f"SELECT count(*) FROM {t}").fetchone()[0]
                    for t in ("node", "edge")
                ]
            committed = report["outcome"] == "CommittedInterrupt"
            want = [400_000, 1_600_000 if committed else 0]
            report["right_afterwards"] = report["right_afterwards"] and stored == want
        return report


# --- The query's peers: bare DuckDB on the same SQL --------------------------------


def bare_peer(delay: float, by_signal: bool) -> float | None:
    """Seconds from the stop request to the error, on a bare connection (None: answered)."""
    code = f"""
import duckdb, os, signal, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
con = duckdb.connect()
con.execute("SET enable_progress_bar = false")
con.execute("CREATE TABLE a (id BIGINT, k BIGINT, v BIGINT)")
con.execute("CREATE TABLE b (id BIGINT, k BIGINT, v BIGINT)")
import importlib.util
spec = importlib.util.spec_from_file_location("bench_interrupts", {os.path.abspath(__file__)!r})
bench = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bench)
bench._fill_join_tables(con)
sent = []
def fire():
    sent.append(time.perf_counter())
    {"os.kill(os.getpid(), signal.SIGINT)" if by_signal else "con.interrupt()"}
threading.Timer({delay}, fire).start()
try:
    con.execute(bench.JOIN_SQL).fetchall()
    print("STOP answered")
except BaseException:
    print("STOP", time.perf_counter() - sent[0])
"""
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=CHILD_LIMIT_S
    )
    stops = [line.split()[1] for line in done.stdout.splitlines() if line.startswith("STOP ")]
    return None if not stops or stops[-1] == "answered" else float(stops[-1])


def _seconds(value: float | None) -> str:
    return "answered" if value is None else f"{value:.2f} s"


_INTERRUPTS = ("KeyboardInterrupt", "CommittedInterrupt")


def _stop_text(report: dict) -> str:
    if report["outcome"] == "KeyboardInterrupt":
        return f"{report['latency']:.2f}"
    if report["outcome"] == "CommittedInterrupt":
        return f"{report['latency']:.2f} (committed)"
    if report["outcome"] == "answered":
        return "answered"  # the call had ended before the signal: a later one says more
    return f"{report['outcome']}: {report['detail']}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("calls", nargs="*", help="the calls to run (default: all)")
    parser.add_argument("--repeat", type=int, default=1, help="runs at each delay")
    parser.add_argument(
        "--delays", default="1,5", help="seconds into the call the signal comes, comma-separated"
    )
    parser.add_argument(
        "--child", nargs=3, metavar=("CALL", "DELAY", "PATH"), help=argparse.SUPPRESS
    )
    args = parser.parse_args()
    if args.child:
        child(args.child[0], float(args.child[1]), args.child[2])
        return
    names = args.calls or list(CALLS)
    unknown = [name for name in names if name not in CALLS]
    if unknown:
        parser.error(f"unknown calls {unknown}; the calls are {list(CALLS)}")
    delays = [float(text) for text in args.delays.split(",")]
    print(
        "Ctrl-C at " + ", ".join(f"{d:g} s" for d in delays) + f" into each call, {args.repeat} "
        f"run(s) at each; seconds from the signal to the KeyboardInterrupt (goal: within "
        f"{GOAL_S:.0f} s, the model answering right afterwards)"
    )
    worst_all, failures = 0.0, 0
    for name in names:
        parts, stops, after, loads = [], [], True, []
        for delay in delays:
            reports = [run_child(name, delay) for _ in range(args.repeat)]
            parts.append(f"at {delay:g} s: " + ", ".join(_stop_text(r) for r in reports))
            stops += [r["latency"] for r in reports if r["outcome"] in _INTERRUPTS]
            failures += sum(r["outcome"] not in (*_INTERRUPTS, "answered") for r in reports)
            after = after and all(r.get("right_afterwards") is not False for r in reports)
            loads += [r["load"] for r in reports if r.get("load") is not None]
        worst = max(stops) if stops else None
        if worst is not None:
            worst_all = max(worst_all, worst)
        line = (
            f"{name:18s} worst {'-' if worst is None else f'{worst:5.2f} s'} ({'; '.join(parts)})"
        )
        line += f"; answers after: {'yes' if after else 'NO'}"
        if loads:
            line += f"; load {min(loads):.0f}-{max(loads):.0f}"
        print(line, flush=True)
        if name == "query":
            delay = delays[0]
            by_signal = [bare_peer(delay, by_signal=True) for _ in range(args.repeat)]
            by_call = [bare_peer(delay, by_signal=False) for _ in range(args.repeat)]
            print(
                f"  bare DuckDB, same SQL, stopped {delay:g} s in: by Ctrl-C "
                + ", ".join(_seconds(s) for s in by_signal)
                + "; by interrupt() from a thread "
                + ", ".join(_seconds(s) for s in by_call)
            )
            peers = [s for s in by_call if s is not None]
            if stops and peers:
                print(
                    "  the query's stop, library / DuckDB's interrupt(): "
                    f"{statistics.median(stops) / statistics.median(peers):.2f}"
                )
    print(
        f"worst stop of all calls: {worst_all:.2f} s (goal <= {GOAL_S:.0f} s); "
        f"calls that raised something else: {failures}"
    )


if __name__ == "__main__":
    main()
