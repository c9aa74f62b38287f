"""Recursive rules against DuckDB's recursive CTEs on the same connection.

Three workloads, each answer compared with the CTE's row for row before any
figure is printed:

- transitive closure (`reach` from `edge`, two rules) of a random graph;
- single-source shortest distances by a tropical rule (`dist = min(dist + w)`)
  against a recursive CTE with `USING KEY` that keeps the best distance per node;
- all-pairs shortest distances, a relationship carrying a value folded per pair
  (`sp(a, c, min(d + w)) :- sp(a, b, d), edge(b, c, w)`), against a recursive
  CTE with `USING KEY (s, t)`;
- same generation on a complete binary tree (two rules, one joining two parents).

The rules are timed as the engine call `drev_evaluate_datalog_rules()` on two
roads: "memory" (the in-memory evaluator) and "sql" (rounds of SQL statements).
"fresh" times start with no derived rows (everything is written);
"after one change" times follow one new base row (only the difference is
written). The CTE always computes everything into a new table.

Run: .venv/bin/python bench/datalog.py [nodes] [degree] [--full]
  nodes, degree: the closure's random graph (default 10,000 nodes, out-degree 3).
  Its closure is tens of millions of pairs: the CTE alone is timed on it (in a
  child process, stopped after 120 s), and the rules with --full only; a graph
  of a fifth of the nodes and the same out-degree is run on both.
"""

from __future__ import annotations

import random
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

from korvo_duckdb import Float, Integer, Model
from korvo_duckdb.std import aggregates as agg

CTE_SECONDS = 120.0
EDGE = "rel_node_edge_node"
REACH = "rel_node_reach_node"
CLOSURE_CTE = f"""
CREATE OR REPLACE TABLE cte_answer AS
WITH RECURSIVE r(s, t) AS (
    SELECT source_id, target_id FROM {EDGE}
    UNION
    SELECT e.source_id, r.t FROM {EDGE} e JOIN r ON r.s = e.target_id
) SELECT s, t FROM r
"""
DIST_CTE = """
CREATE OR REPLACE TABLE cte_answer AS
WITH RECURSIVE d(node, dist) USING KEY (node) AS (
    SELECT 1, 0.0::DOUBLE
    UNION
    SELECT e.dst_id, min(d.dist + e.w) FROM d JOIN edge e ON e.src_id = d.node
    LEFT JOIN recurring.d AS old ON old.node = e.dst_id
    GROUP BY e.dst_id HAVING min(d.dist + e.w) < coalesce(min(old.dist), 'infinity'::DOUBLE)
) SELECT node, dist FROM d
"""
APSP_CTE = """
CREATE OR REPLACE TABLE cte_answer AS
WITH RECURSIVE d(s, t, dist) USING KEY (s, t) AS (
    SELECT source_id, target_id, min(w) FROM rel_node_edge_node GROUP BY ALL
    UNION
    SELECT d.s, e.target_id, min(d.dist + e.w) FROM d
    JOIN rel_node_edge_node e ON e.source_id = d.t
    LEFT JOIN recurring.d AS old ON old.s = d.s AND old.t = e.target_id
    GROUP BY d.s, e.target_id
    HAVING min(d.dist + e.w) < coalesce(min(old.dist), 'infinity'::DOUBLE)
) SELECT s, t, dist FROM d
"""
SG_CTE = """
CREATE OR REPLACE TABLE cte_answer AS
WITH RECURSIVE sg(x, y) AS (
    SELECT a.source_id, b.source_id FROM rel_node_parent_node a
    JOIN rel_node_parent_node b ON a.target_id = b.target_id AND a.source_id <> b.source_id
    UNION
    SELECT a.source_id, b.source_id FROM sg
    JOIN rel_node_parent_node a ON a.target_id = sg.x
    JOIN rel_node_parent_node b ON b.target_id = sg.y
) SELECT x, y FROM sg
"""


def timed(fn, repeat: int = 3, before=None) -> float:
    times = []
    for _ in range(repeat):
        if before:
            before()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run_cte(con, sql: str, limit: float = CTE_SECONDS) -> float | None:
    """The CTE's time, or None when it ran past `limit` seconds (it is interrupted)."""
    timer = threading.Timer(limit, con.interrupt)
    timer.start()
    try:
        start = time.perf_counter()
        con.execute(sql)
        return time.perf_counter() - start
    except Exception as error:  # noqa: BLE001 - interrupted or out of memory: reported
        print(f"  recursive CTE did not finish: {str(error).splitlines()[0][:100]}")
        return None
    finally:
        timer.cancel()


def random_edges(nodes: int, degree: float, rng_seed: int = 7) -> list:
    rng = random.Random(rng_seed)
    edges = set()
    while len(edges) < int(nodes * degree):
        edges.add((rng.randrange(1, nodes + 1), rng.randrange(1, nodes + 1)))
    return sorted(edges)


def closure_cte_finishes(nodes: int, degree: float, limit: float = CTE_SECONDS) -> bool:
    """Runs the closure CTE on a plain DuckDB in a child process, stopped after
    `limit` seconds (an interrupt is not always honoured mid-CTE); True when it finished."""
    script = (
        f"import sys, duckdb; sys.path.insert(0, {str(Path(__file__).parent)!r}); "
        "import datalog as d; "
        "con = duckdb.connect(); con.execute(\"SET memory_limit = '8GB'\"); "
        "con.execute('SET enable_progress_bar = false'); "
        f"pairs = d.random_edges({nodes}, {degree}); "
        f"con.execute('CREATE TABLE {EDGE} AS SELECT unnest(?)::BIGINT AS source_id, "
        "unnest(?)::BIGINT AS target_id', [[p[0] for p in pairs], [p[1] for p in pairs]]); "
        "con.execute(d.CLOSURE_CTE); "
        "print(con.execute('SELECT count(*) FROM cte_answer').fetchone()[0])"
    )
    start = time.perf_counter()
    try:
        done = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=limit
        )
    except subprocess.TimeoutExpired:
        print(f"  recursive CTE: not finished after {limit:.0f} s (stopped)")
        return False
    if done.returncode != 0:
        print(f"  recursive CTE failed: {done.stderr.strip().splitlines()[-1][:120]}")
        return False
    seconds = time.perf_counter() - start
    print(
        f"  recursive CTE alone (loading included): {done.stdout.strip()} pairs in {seconds:.1f} s"
    )
    return True


def equal_answers(con, table: str, columns: str) -> int:
    """Rows in one answer and not the other (0 when equal); also the answer's size."""
    differ = con.execute(
        f"SELECT count(*) FROM ((SELECT {columns} FROM {table} EXCEPT SELECT * FROM cte_answer) "
        f"UNION ALL (SELECT * FROM cte_answer EXCEPT SELECT {columns} FROM {table}))"
    ).fetchone()[0]
    size = con.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
    assert differ == 0, f"answers differ in {differ} rows"
    return size


class Bench:
    """A model whose rules are evaluated by the engine call alone, on a chosen road."""

    def __init__(self) -> None:
        self.model = Model()
        self.model.auto_evaluate_rules = False
        self.raw = self.model.con._con  # the DuckDB connection, without the model's proxy
        self.raw.execute("SET memory_limit = '8GB'")  # a CTE that needs more gives up
        self.raw.execute("SET enable_progress_bar = false")

    def define_rules(self, *rules) -> None:
        for where, head in rules:
            self.model.where(*where).define(head)
        self.model.auto_evaluate_rules = True
        self.model.flush_and_evaluate()  # registers the rules; evaluates once
        self.model.auto_evaluate_rules = False

    def fill(self, sql: str, params=None) -> None:
        """Loads rows on the raw connection, once the declarations' tables exist."""
        self.model.con.flush_ddl()
        self.raw.execute(sql, params or [])

    def evaluate(self, road: str) -> None:
        if road != getattr(self, "_road", None):
            self.raw.execute(f"SET drev_datalog_evaluator = '{road}'")
            self._road = road
        self.raw.execute("SELECT drev_evaluate_datalog_rules()").fetchall()

    def forget_derived(self, derived: str) -> None:
        """Takes away every derived row or value (`derived` does it for the head
        table: a statement, or a table's name to empty), so the next evaluation
        writes everything."""
        if " " in derived:
            self.raw.execute(derived)
        else:
            self.empty(derived)
        for (name,) in self.raw.execute(
            "SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '__drev_derived__%'"
        ).fetchall():
            self.raw.execute(f'DELETE FROM "{name}"')

    def empty(self, table: str) -> None:
        """Makes the table again from its own definition: DuckDB deletes keyed rows
        one index entry at a time (about 2 us a row, holding up every other
        statement while it commits), far slower than the evaluations timed here."""
        (definition,) = self.raw.execute(
            "SELECT sql FROM duckdb_tables() WHERE table_name = ?", [table]
        ).fetchone()
        self.raw.execute(f"DROP TABLE {table}")
        self.raw.execute(definition)

    def report(self, label: str, cte: float | None, fresh: dict, change: dict, size: int) -> None:
        print(f"{label}: {size} rows in the answer (equal answers)")
        for road, seconds in fresh.items():
            ratio = f"   CTE / rules {cte / seconds:7.2f}" if cte else ""
            print(f"  rules, {road:6} road, fresh         : {seconds * 1000:9.1f} ms{ratio}")
        for road, seconds in change.items():
            ratio = f"   CTE / rules {cte / seconds:7.2f}" if cte else ""
            print(f"  rules, {road:6} road, after a change: {seconds * 1000:9.1f} ms{ratio}")
        if cte:
            print(f"  recursive CTE                      : {cte * 1000:9.1f} ms")


def closure(
    nodes: int, degree: float, roads=("memory",), rng_seed: int = 7, repeat: int = 3
) -> bool:
    """Random digraph: `degree` * nodes edges between random nodes. False when the CTE gave up."""
    if not closure_cte_finishes(nodes, degree):
        print(
            f"transitive closure, {nodes} nodes, out-degree {degree}: not run (the CTE did not finish)"
        )
        return False
    bench = Bench()
    model = bench.model
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node:dst}")
    node.reach = model.Relationship(f"{node} reaches {node:dst}")
    bench.fill(f"INSERT INTO node SELECT range FROM range(1, {nodes + 1})")
    edges = random_edges(nodes, degree, rng_seed)
    bench.fill(
        f"INSERT INTO {EDGE} SELECT unnest(?), unnest(?)",
        [[s for s, _ in edges], [t for _, t in edges]],
    )
    a, b, c = node.ref(), node.ref(), node.ref()
    label = f"transitive closure, {nodes} nodes, {len(edges)} random edges"
    cte = run_cte(bench.raw, CLOSURE_CTE, limit=600)
    if cte is None:
        return False
    bench.define_rules(
        ((node.edge(a, b),), node.reach(a, b)),
        ((node.edge(a, b), node.reach(b, c)), node.reach(a, c)),
    )
    fresh = {
        road: timed(
            lambda road=road: bench.evaluate(road),
            repeat=repeat,
            before=lambda: bench.forget_derived(REACH),
        )
        for road in roads
    }
    size = equal_answers(bench.raw, REACH, "source_id, target_id")
    extra = iter(range(10**6))

    def one_more_edge() -> None:
        i = next(extra)
        bench.raw.execute(f"INSERT INTO {EDGE} VALUES ({1 + i % nodes}, {1 + (i * 7919) % nodes})")

    change = {
        road: timed(lambda road=road: bench.evaluate(road), repeat=repeat, before=one_more_edge)
        for road in roads
    }
    run_cte(bench.raw, CLOSURE_CTE)
    size = equal_answers(bench.raw, REACH, "source_id, target_id")
    bench.report(label, cte, fresh, change, size)
    return True


def shortest_distances(nodes: int, degree: int) -> None:
    bench = Bench()
    model = bench.model
    node = model.Concept("Node", identify_by={"id": Integer})
    edge = model.Concept("Edge", identify_by={"id": Integer})
    edge.src = model.Property(f"{edge} starts at {node:src}")
    edge.dst = model.Property(f"{edge} ends at {node:dst}")
    edge.w = model.Property(f"{edge} weighs {Float:w}")
    node.dist = model.Property(f"{node} lies at {Float:dist}")
    bench.fill(f"INSERT INTO node (id) SELECT range FROM range(1, {nodes + 1})")
    rng = random.Random(11)
    rows = [
        (i, rng.randrange(1, nodes + 1), rng.randrange(1, nodes + 1), round(rng.uniform(1, 100), 2))
        for i in range(1, nodes * degree + 1)
    ]
    bench.fill(
        "INSERT INTO edge SELECT unnest(?), unnest(?), unnest(?), unnest(?)",
        [list(column) for column in zip(*rows, strict=True)],
    )
    a, b, e = node.ref(), node.ref(), edge.ref()
    bench.define_rules(
        ((a.id == 1,), a.dist(0.0)),
        ((e.src == a, e.dst == b), b.dist(agg.min(a.dist + e.w))),
    )
    label = f"single-source shortest distances, {nodes} nodes, {len(rows)} random edges"
    cte = run_cte(bench.raw, DIST_CTE)
    roads = ("memory", "sql")
    fresh = {
        road: timed(
            lambda road=road: bench.evaluate(road),
            before=lambda: bench.forget_derived("UPDATE node SET dist = NULL"),
        )
        for road in roads
    }
    con = bench.raw
    # distances are sums of the same weights in another order: equal to 1e-9
    differ = con.execute(
        "SELECT count(*) FROM node n FULL JOIN cte_answer c ON c.node = n.id "
        "WHERE (n.dist IS NULL) <> (c.dist IS NULL) OR abs(n.dist - c.dist) > 1e-9"
    ).fetchone()[0]
    assert differ == 0, f"distances differ at {differ} nodes"
    size = con.execute("SELECT count(*) FROM node WHERE dist IS NOT NULL").fetchone()[0]
    next_id = iter(range(len(rows) + 1, len(rows) + 100))

    def one_more_edge() -> None:
        con.execute(
            f"INSERT INTO edge VALUES ({next(next_id)}, 1, {rng.randrange(2, nodes)}, 50.0)"
        )

    change = {
        road: timed(lambda road=road: bench.evaluate(road), before=one_more_edge) for road in roads
    }
    bench.report(label, cte, fresh, change, size)


def all_pairs_distances(nodes: int, degree: float, roads=("memory", "sql")) -> None:
    """Shortest distances between every two nodes: a relationship carrying a value, one tropical rule."""
    bench = Bench()
    model = bench.model
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node} with {Float:w}")
    node.sp = model.Relationship(f"{node} reaches {node} at {Float:d}")
    bench.fill(f"INSERT INTO node SELECT range FROM range(1, {nodes + 1})")
    rng = random.Random(13)
    edges = random_edges(nodes, degree, rng_seed=13)
    bench.fill(
        "INSERT INTO rel_node_edge_node SELECT unnest(?), unnest(?), unnest(?)",
        [
            [s for s, _ in edges],
            [t for _, t in edges],
            [round(rng.uniform(1, 100), 2) for _ in edges],
        ],
    )
    a, b, c = node.ref(), node.ref(), node.ref()
    w, d = Float.ref(), Float.ref()
    label = f"all-pairs shortest distances, {nodes} nodes, {len(edges)} random edges"
    cte = run_cte(bench.raw, APSP_CTE)
    bench.define_rules(
        ((node.edge(a, b, w),), node.sp(a, b, w)),
        ((node.sp(a, b, d), node.edge(b, c, w)), node.sp(a, c, agg.min(d + w))),
    )
    forget = "rel_node_sp_node"
    fresh = {
        road: timed(
            lambda road=road: bench.evaluate(road), before=lambda: bench.forget_derived(forget)
        )
        for road in roads
    }
    con = bench.raw
    # sums of the same weights in another order: equal to 1e-9
    differ = con.execute(
        "SELECT count(*) FROM rel_node_sp_node r FULL JOIN cte_answer c "
        "ON c.s = r.source_id AND c.t = r.target_id "
        "WHERE r.d IS NULL OR c.dist IS NULL OR abs(r.d - c.dist) > 1e-9"
    ).fetchone()[0]
    assert differ == 0, f"distances differ at {differ} pairs"
    size = con.execute("SELECT count(*) FROM rel_node_sp_node").fetchone()[0]
    extra = iter(range(10**6))

    def one_more_edge() -> None:
        i = next(extra)
        con.execute(
            f"INSERT OR REPLACE INTO rel_node_edge_node VALUES "
            f"({1 + (i * 31) % nodes}, {1 + (i * 7919) % nodes}, 50.0)"
        )

    change = {
        road: timed(lambda road=road: bench.evaluate(road), before=one_more_edge) for road in roads
    }
    bench.report(label, cte, fresh, change, size)


def same_generation(depth: int) -> None:
    bench = Bench()
    model = bench.model
    node = model.Concept("Node", identify_by={"id": Integer})
    node.parent = model.Relationship(f"{node} has parent {node:dst}")
    node.sg = model.Relationship(f"{node} is of the same generation as {node:dst}")
    nodes = 2**depth - 1
    bench.fill(f"INSERT INTO node SELECT range FROM range(1, {nodes + 1})")
    bench.fill(
        f"INSERT INTO rel_node_parent_node SELECT range, range // 2 FROM range(2, {nodes + 1})"
    )
    a, b, p, q = node.ref(), node.ref(), node.ref(), node.ref()
    label = f"same generation, complete binary tree of {nodes} nodes"
    cte = run_cte(bench.raw, SG_CTE)
    bench.define_rules(
        ((node.parent(a, p), node.parent(b, p), a != b), node.sg(a, b)),
        ((node.parent(a, p), node.parent(b, q), node.sg(p, q)), node.sg(a, b)),
    )
    roads = ("memory", "sql")
    fresh = {
        road: timed(
            lambda road=road: bench.evaluate(road),
            before=lambda: bench.forget_derived("rel_node_sg_node"),
        )
        for road in roads
    }
    size = equal_answers(bench.raw, "rel_node_sg_node", "source_id, target_id")
    bench.report(label, cte, fresh, {}, size)


def main() -> None:
    args = [arg for arg in sys.argv[1:] if arg != "--full"]
    nodes = int(args[0]) if args else 10_000
    degree = float(args[1]) if len(args) > 1 else 3.0
    if "--full" in sys.argv or nodes * degree <= 10_000:
        if not closure(nodes, degree, repeat=1):
            print("  (a smaller graph of the same out-degree follows)")
    else:
        # Out-degree 3 gives a strongly connected core of most nodes: tens of
        # millions of pairs. The CTE alone is timed here; the rules' run writes
        # every pair through the bridge's primary-key index and takes minutes
        # (--full runs it).
        print(f"transitive closure, {nodes} nodes, out-degree {degree}:")
        closure_cte_finishes(nodes, degree)
    closure(nodes // 5, degree)
    closure(nodes, 1.0, roads=("memory", "sql"))
    shortest_distances(nodes, 3)
    all_pairs_distances(max(nodes // 10, 50), 3)
    same_generation(11)


if __name__ == "__main__":
    main()
