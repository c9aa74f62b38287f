"""Recursive rules against DuckDB's recursive CTEs on the same connection.

Four workloads, each answer compared with the CTE's row for row before any
figure is printed:

- transitive closure (`reach` from `edge`, two rules) of a random graph;
- single-source shortest distances by a tropical rule (`dist = min(dist + w)`)
  against a recursive CTE with `USING KEY` that keeps the best distance per node;
- all-pairs shortest distances, a relationship carrying a value folded per pair
  (`sp(a, c, min(d + w)) :- sp(a, b, d), edge(b, c, w)`), against a recursive
  CTE with `USING KEY (s, t)`;
- same generation on a complete binary tree (two rules, one joining two parents);
- reachability from one bound node (`reach(x, y), x.id == 1`), the rules evaluated
  goal-directed for that query through the library's driver, against a recursive
  CTE started from the node and (with --full) the whole fixpoint. Goals: whole /
  goal >= 50 and CTE / goal >= 1. Beside them, taken in turn with both, the
  floor of any road that stores the answer as the rules must: plain DuckDB
  reading the edges, then BEGIN, the keyed INSERT of the CTE's pairs in key
  order into a table of the bridge's definition, the same pairs into an unkeyed
  track table, COMMIT ("CTE / floor", "goal / floor"); and a user's `to_df` of
  that query asked fresh and for two nodes in turn (answered by a search);
- a bound question after an edit: a user's `to_df` of `reach(x, y), x.id == k`
  and the next plain statement (`SELECT 42`) over 1,500 stops on lines of 50
  and 1,950 links, after one link inserted through `model.con`, and asked
  again with no edit, against a recursive CTE seeded at `k` read into a
  DataFrame (taken in turn), alone and with two other recursive relations in
  the model that the question does not read. Goals: question / CTE <= 2 after
  the edit, <= 0.5 unchanged;
- the same question on the user's own shape, the program measured by hand
  verbatim: concepts over existing tables (`stops`, `links` with an `open`
  flag), the hop derived by a rule, `reach` its closure, a new stop asked
  after each new link, against the recursive CTE over the open links seeded
  at `k`, to a count. Same goals.

The rules are timed as the engine call `drev_evaluate_datalog_rules()` on two
roads: "memory" (the in-memory evaluator) and "sql" (rounds of SQL statements).
"fresh" times start with no derived rows (everything is written);
"after one change" times follow one new base row (only the difference is
written). The CTE always computes everything into a new table.

Floor: where the rules write a relationship's bridge, whose primary key every
written row goes through, a fresh evaluation cannot be cheaper than plain DuckDB
writing the same rows into a fresh table of the same columns, types and primary
key. That write is timed in the same run, from the CTE's (checked equal) answer,
each time right after the rules' fresh runs (in turn, so that a change of the
machine's load reaches both sides of the ratio alike), two ways, and the
faster counts: an INSERT in key order into the table created
keyed, and a CREATE TABLE AS in key order followed by ADD PRIMARY KEY. The
second is the fastest plain write measured (about 7x faster than the INSERT on
3.5M pairs; the unordered forms of both are slower still). "floor / rules" is
printed beside "CTE / rules" on the fresh lines; "after one change" writes a
difference only, so the floor does not apply to it.

Single-source distances write no bridge: their floor is the five statements
storing the answer needs, timed in turn with the rules' fresh runs on plain
DuckDB (the edges read; BEGIN, the UPDATE of the node table's values, the
track rows' INSERT, COMMIT).

Goals, printed per fresh line and gathered at the end (best road):
closure and fold workloads CTE / rules >= 5, same generation CTE / rules >= 3;
or, for either, rules / floor <= 1.2 where the floor applies (on this tree the
keyed write of the answer alone takes more than a third of the CTE's time);
single-source distances CTE / rules >= 3 and rules / statement floor <= 1.2.

Peer: with igraph installed (the `bench` extra pins it: `pip install igraph==1.0.0`,
or `pip install '.[bench]'` with the package), it computes the same
closures (every reachable pair: `Graph.neighborhood(order=n, mindist=1)` for all
nodes at once, the fastest of neighborhood, subcomponent and BFS per node, plus
each node on a cycle reaching itself, from the strong components) and the
single-source distances (`Graph.distances(source, weights=...)`). Its graph is
built from the same edges outside the timing, as the rules' base rows are
loaded outside theirs; its answer is checked equal to the rules' before
"rules / igraph" (target <= 1.0) is printed. A closure's rules also stand
against igraph plus the keyed floor's write of the same pairs (the stored
answer's cost for a peer computing in memory): "rules / (igraph + write)",
target <= 1.0.

Run: .venv/bin/python bench/datalog.py [nodes] [degree] [--full] [--bound-only]
  nodes, degree: the closure's random graph (default 10,000 nodes, out-degree 3).
  Its closure is tens of millions of pairs: the CTE alone is timed on it (in a
  child process, stopped after 120 s), and the rules with --full only; a graph
  of a fifth of the nodes and the same out-degree is run on both.
  --bound-only: the bound questions alone.
"""

from __future__ import annotations

import itertools
import os
import random
import re
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

# Set before numpy loads its BLAS: idle BLAS threads spin, taking CPU from the
# code timed here (nothing timed uses BLAS).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import duckdb  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from korvo_duckdb import Boolean, Float, Integer, Model, where  # noqa: E402
from korvo_duckdb.compile_state import compile_state_of  # noqa: E402
from korvo_duckdb.compiler.datalog_compiler import evaluate_datalog_rules  # noqa: E402
from korvo_duckdb.std import aggregates as agg  # noqa: E402

try:
    import igraph
except ImportError:  # a bench-only dependency: the peer's figures are left out
    igraph = None

CTE_SECONDS = 120.0
FLOOR = "bench_floor"
CTE_GOAL = 5.0  # closure and fold workloads: CTE / rules at least this, fresh
FLOOR_GOAL = 1.2  # ... or rules / floor at most this
SG_GOAL = 3.0  # same generation: CTE / rules at least this (or the floor goal)
PEER_GOAL = 1.0  # rules / igraph at most this
DIST_CTE_GOAL = 3.0  # single-source distances: CTE / rules at least this, fresh
GOALS: list[tuple[str, str, bool]] = []  # (workload, ratios against the goal, met)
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
SOURCE_CTE = f"""
CREATE OR REPLACE TABLE cte_answer AS
WITH RECURSIVE r(t) AS (
    SELECT target_id FROM {EDGE} WHERE source_id = ?
    UNION
    SELECT e.target_id FROM r JOIN {EDGE} e ON e.source_id = r.t
) SELECT t FROM r
"""
GOAL_VS_FULL = 50.0  # goal-directed reachability: full fixpoint / goal at least this
GOAL_VS_CTE = 1.0  # ... and single-source CTE / goal at least this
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
        "print(con.execute('SELECT count(*) FROM cte_answer').fetchall()[0][0])"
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
    ).fetchall()[0][0]
    size = con.execute(f"SELECT count(*) FROM {table}").fetchall()[0][0]
    assert differ == 0, f"answers differ in {differ} rows"
    return size


class FloorWrite:
    """Plain DuckDB writing the CTE's answer into a fresh table shaped like `head`.

    Two writes, each ending with the same definition as `head` under another
    name: an INSERT in key order into the table created keyed; a CREATE TABLE
    AS in key order, then ADD PRIMARY KEY. `once` times each write once, so
    that a bench can alternate them with the rules' own runs: a ratio of two
    times taken minutes apart on a shared machine measures the machine's load
    as much as the work. `result` gives the faster write's median and both
    figures as text.
    """

    def __init__(self, con, head: str) -> None:
        self.con, self.head = con, head
        (definition,) = con.execute(
            "SELECT sql FROM duckdb_tables() WHERE table_name = ?", [head]
        ).fetchall()[0]
        self.keyed = re.sub(rf'^CREATE TABLE "?{head}"?\s*\(', f"CREATE TABLE {FLOOR}(", definition)
        assert self.keyed != definition, f"unexpected definition of {head}: {definition}"
        columns = con.execute(
            "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? "
            "ORDER BY column_index",
            [head],
        ).fetchall()
        (self.key,) = con.execute(
            "SELECT constraint_column_names FROM duckdb_constraints() "
            "WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'",
            [head],
        ).fetchall()[0]
        answer = [
            column[0] for column in con.execute("SELECT * FROM cte_answer LIMIT 0").description
        ]
        assert len(answer) == len(columns), f"the CTE's answer has other columns than {head}"
        self.rows = (
            ", ".join(
                f"CAST({cte} AS {kind}) AS {name}"
                for cte, (name, kind) in zip(answer, columns, strict=True)
            )
            + " FROM cte_answer ORDER BY "
            + ", ".join(self.key)
        )
        self.inserted: list[float] = []
        self.built: list[float] = []

    def _drop(self) -> None:
        self.con.execute(f"DROP TABLE IF EXISTS {FLOOR}")

    def once(self) -> None:
        con = self.con
        self._drop()
        con.execute(self.keyed)
        start = time.perf_counter()
        con.execute(f"INSERT INTO {FLOOR} SELECT {self.rows}")
        self.inserted.append(time.perf_counter() - start)
        self._drop()
        start = time.perf_counter()
        con.execute(f"CREATE TABLE {FLOOR} AS SELECT {self.rows}")
        con.execute(f"ALTER TABLE {FLOOR} ADD PRIMARY KEY ({', '.join(self.key)})")
        self.built.append(time.perf_counter() - start)
        # The second write's table must be the head's definition under another name.
        (made,) = con.execute(
            "SELECT sql FROM duckdb_tables() WHERE table_name = ?", [FLOOR]
        ).fetchall()[0]
        assert made == self.keyed, (
            f"the floor's table differs from {self.head}: {made} against {self.keyed}"
        )
        written = con.execute(f"SELECT count(*) FROM {FLOOR}").fetchall()[0][0]
        assert written == con.execute("SELECT count(*) FROM cte_answer").fetchall()[0][0]
        self._drop()

    def result(self) -> tuple[float, str]:
        inserted, built = statistics.median(self.inserted), statistics.median(self.built)
        how = (
            f"keyed INSERT {inserted * 1000:.1f} ms, "
            f"CREATE TABLE AS + ADD PRIMARY KEY {built * 1000:.1f} ms"
        )
        return min(inserted, built), how


def fresh_in_turn(bench, roads, forget: str, beside, repeat: int = 3) -> dict:
    """Each road's fresh evaluation (`forget` makes it fresh, as `forget_derived`
    takes it), `repeat` times, with `beside` run after each round: the roads'
    medians. A baseline taken by `beside` sees the same load as the rules."""
    times: dict = {road: [] for road in roads}
    for _ in range(repeat):
        for road in roads:
            bench.forget_derived(forget)
            start = time.perf_counter()
            bench.evaluate(road)
            times[road].append(time.perf_counter() - start)
        beside()
    return {road: statistics.median(spent) for road, spent in times.items()}


def fresh_beside_floor(
    bench, roads, forget: str, head: str, repeat: int = 3
) -> tuple[dict, tuple[float, str]]:
    """Each road's fresh evaluation and the keyed floor's writes, taken in turn
    `repeat` times: (the roads' medians, the floor's `result`)."""
    floor = FloorWrite(bench.raw, head)
    fresh = fresh_in_turn(bench, roads, forget, floor.once, repeat)
    return fresh, floor.result()


def judge(label: str, cte: float | None, fresh: dict, floor: float | None, goal: float) -> None:
    """Records the goal of a workload from its best fresh road: CTE / rules >= `goal`,
    or, with a floor, rules / floor <= FLOOR_GOAL."""
    road, seconds = min(fresh.items(), key=lambda item: item[1])
    ratios = []
    met = False
    if cte:
        ratios.append(f"CTE / rules {cte / seconds:.2f} (>= {goal:g})")
        met = cte / seconds >= goal
    if floor:
        ratios.append(f"rules / floor {seconds / floor:.2f} (<= {FLOOR_GOAL:g})")
        met = met or seconds / floor <= FLOOR_GOAL
    GOALS.append((f"{label} [{road} road, fresh]", " or ".join(ratios), met))


def igraph_closure(edges: list, nodes: int) -> tuple[float, pd.DataFrame]:
    """igraph's time for every reachable pair (median of 3) and its answer (1-based ids)."""
    graph = igraph.Graph(n=nodes, edges=[(s - 1, t - 1) for s, t in edges], directed=True)

    def pairs() -> tuple:
        reached = graph.neighborhood(None, order=nodes, mode="out", mindist=1)
        # A node reaches itself only around a cycle: a self-loop or a strong component of two or more.
        strong = graph.connected_components(mode="strong")
        sizes, member = strong.sizes(), strong.membership
        looped = {graph.es[i].source for i, loop in enumerate(graph.is_loop()) if loop}
        itself = [v for v in range(nodes) if sizes[member[v]] > 1 or v in looped]
        return reached, itself

    seconds = timed(pairs)
    reached, itself = pairs()
    sizes = [len(targets) for targets in reached]
    total = sum(sizes)
    answer = pd.DataFrame(
        {
            "s": np.concatenate(
                [np.repeat(np.arange(1, nodes + 1), sizes), np.array(itself, dtype=np.int64) + 1]
            ),
            "t": np.concatenate(
                [
                    np.fromiter(itertools.chain.from_iterable(reached), np.int64, total) + 1,
                    np.array(itself, dtype=np.int64) + 1,
                ]
            ),
        }
    )
    return seconds, answer


def compare_peer(con, ours: str, columns: str, answer: pd.DataFrame) -> None:
    """Asserts the peer's answer equals the rules' stored rows."""
    con.register("peer_answer", answer)
    try:
        differ = con.execute(
            f"SELECT count(*) FROM ((SELECT {columns} FROM {ours} EXCEPT ALL SELECT * FROM peer_answer) "
            f"UNION ALL (SELECT * FROM peer_answer EXCEPT ALL SELECT {columns} FROM {ours}))"
        ).fetchall()[0][0]
    finally:
        con.unregister("peer_answer")
    assert differ == 0, f"igraph's answer differs from the rules' in {differ} rows"


def report_peer(label: str, peer: float, fresh: dict) -> None:
    print(f"  igraph (graph built beforehand)    : {peer * 1000:9.1f} ms   (equal answers)")
    for road, seconds in fresh.items():
        print(f"  rules, {road:6} road / igraph        : {seconds / peer:9.2f}")
    road, seconds = min(fresh.items(), key=lambda item: item[1])
    GOALS.append(
        (
            f"{label} against igraph [{road} road, fresh]",
            f"rules / igraph {seconds / peer:.2f} (<= {PEER_GOAL:g})",
            seconds / peer <= PEER_GOAL,
        )
    )


class Bench:
    """A model whose rules are evaluated by the engine call alone, on a chosen road."""

    def __init__(self) -> None:
        self.model = Model()
        self.model.auto_evaluate_rules = False
        self.raw = self.model.con._con  # the DuckDB connection, without the model's proxy
        self.raw.execute("SET memory_limit = '8GB'")  # a CTE that needs more gives up
        self.raw.execute("SET enable_progress_bar = false")

    def define_rules(self, *rules) -> None:
        for conditions, head in rules:
            self.model.where(*conditions).define(head)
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
        writes everything. The track tables and the held values go too: held
        values outliving their track rows would be read, and held again, by
        every later evaluation (a first evaluation finds neither)."""
        if " " in derived:
            self.raw.execute(derived)
        else:
            self.empty(derived)
        for (name,) in self.raw.execute(
            "SELECT table_name FROM duckdb_tables() "
            "WHERE table_name LIKE '__drev_derived__%' OR table_name LIKE '__drev_held__%'"
        ).fetchall():
            # made again rather than emptied: rows deleted from a table stay
            # in its storage, and every later run would scan them
            self.empty(name)

    def empty(self, table: str) -> None:
        """Makes the table again from its own definition: DuckDB deletes keyed rows
        one index entry at a time (about 2 us a row, holding up every other
        statement while it commits), far slower than the evaluations timed here."""
        (definition,) = self.raw.execute(
            "SELECT sql FROM duckdb_tables() WHERE table_name = ?", [table]
        ).fetchall()[0]
        self.raw.execute(f'DROP TABLE "{table}"')
        self.raw.execute(definition)

    def report(
        self,
        label: str,
        cte: float | None,
        fresh: dict,
        change: dict,
        size: int,
        written: tuple[float, str] | None = None,
        goal: float | None = CTE_GOAL,
    ) -> None:
        """Prints the figures; with a `goal` (CTE / rules), judges the fresh roads against it,
        or against the floor when `written` (from `fresh_beside_floor`) is given."""
        print(f"{label}: {size} rows in the answer (equal answers)")
        floor = written[0] if written else None
        for road, seconds in fresh.items():
            ratio = f"   CTE / rules {cte / seconds:7.2f}" if cte else ""
            if floor:
                ratio += f"   floor / rules {floor / seconds:6.2f}"
            if goal is not None:
                met = bool(cte and cte / seconds >= goal) or bool(
                    floor and seconds / floor <= FLOOR_GOAL
                )
                ratio += "   goal met" if met else "   goal NOT met"
            print(f"  rules, {road:6} road, fresh         : {seconds * 1000:9.1f} ms{ratio}")
        for road, seconds in change.items():
            ratio = f"   CTE / rules {cte / seconds:7.2f}" if cte else ""
            print(f"  rules, {road:6} road, after a change: {seconds * 1000:9.1f} ms{ratio}")
        if cte:
            print(f"  recursive CTE                      : {cte * 1000:9.1f} ms")
        if written:
            print(f"  floor (plain DuckDB write, keyed)  : {floor * 1000:9.1f} ms   ({written[1]})")
        if goal is not None:
            judge(label, cte, fresh, floor, goal)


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
    fresh, written = fresh_beside_floor(bench, roads, REACH, REACH, repeat)
    size = equal_answers(bench.raw, REACH, "source_id, target_id")
    peer = None
    if igraph is not None:
        peer, answer = igraph_closure(edges, nodes)
        compare_peer(bench.raw, REACH, "source_id, target_id", answer)
        del answer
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
    bench.report(label, cte, fresh, change, size, written)
    if peer is not None:
        report_peer(label, peer, fresh)
        report_peer_with_write(label, peer, written, fresh)
    return True


def report_peer_with_write(
    label: str, peer: float, written: tuple[float, str], fresh: dict
) -> None:
    """The rules against igraph plus plain DuckDB writing igraph's (equal) pairs into
    the same keyed table: the stored answer's cost for a peer computing in memory."""
    both = peer + written[0]
    print(f"  igraph + the same keyed write      : {both * 1000:9.1f} ms")
    road, seconds = min(fresh.items(), key=lambda item: item[1])
    GOALS.append(
        (
            f"{label} against igraph + keyed write [{road} road, fresh]",
            f"rules / (igraph + write) {seconds / both:.2f} (<= {PEER_GOAL:g})",
            seconds / both <= PEER_GOAL,
        )
    )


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
    roads = ("memory", "sql")
    # The CTE runs in turn with the rules' fresh runs, and the ratio is of the
    # medians: the goal is judged against the CTE alone here (no floor), and
    # one CTE run minutes before or after the rules' measures the machine's
    # load as much as either.
    ctes: list[float | None] = []
    statements: list[float] = []

    def beside() -> None:
        ctes.append(run_cte(bench.raw, DIST_CTE))
        statements.append(statement_floor(bench.raw))

    fresh = fresh_in_turn(bench, roads, "UPDATE node SET dist = NULL", beside)
    cte = statistics.median(ctes) if None not in ctes else None
    floor = statistics.median(statements)
    con = bench.raw
    # distances are sums of the same weights in another order: equal to 1e-9
    differ = con.execute(
        "SELECT count(*) FROM node n FULL JOIN cte_answer c ON c.node = n.id "
        "WHERE (n.dist IS NULL) <> (c.dist IS NULL) OR abs(n.dist - c.dist) > 1e-9"
    ).fetchall()[0][0]
    assert differ == 0, f"distances differ at {differ} nodes"
    size = con.execute("SELECT count(*) FROM node WHERE dist IS NOT NULL").fetchall()[0][0]
    peer = None
    if igraph is not None:
        peer, answer = igraph_distances(rows, nodes)
        con.register("peer_answer", answer)
        differ = con.execute(
            "SELECT count(*) FROM node n FULL JOIN peer_answer p ON p.node = n.id "
            "WHERE (n.dist IS NULL) <> (p.dist IS NULL) OR abs(n.dist - p.dist) > 1e-9"
        ).fetchall()[0][0]
        con.unregister("peer_answer")
        assert differ == 0, f"igraph's distances differ from the rules' at {differ} nodes"
    next_id = iter(range(len(rows) + 1, len(rows) + 100))

    def one_more_edge() -> None:
        con.execute(
            f"INSERT INTO edge VALUES ({next(next_id)}, 1, {rng.randrange(2, nodes)}, 50.0)"
        )

    change = {
        road: timed(lambda road=road: bench.evaluate(road), before=one_more_edge) for road in roads
    }
    # The head is a column of the node table, updated in place: no bridge; the
    # floor is the statements that storing the answer takes.
    bench.report(label, cte, fresh, change, size, goal=None)
    print(
        f"  statement floor (5 statements)     : {floor * 1000:9.1f} ms   "
        "(the edges read; BEGIN, UPDATE of the values, the track rows' INSERT, COMMIT)"
    )
    road, seconds = min(fresh.items(), key=lambda item: item[1])
    met = bool(cte) and cte / seconds >= DIST_CTE_GOAL and seconds / floor <= FLOOR_GOAL
    GOALS.append(
        (
            f"{label} [{road} road, fresh]",
            f"CTE / rules {cte / seconds if cte else float('nan'):.2f} (>= {DIST_CTE_GOAL:g}) "
            f"and rules / statement floor {seconds / floor:.2f} (<= {FLOOR_GOAL:g})",
            met,
        )
    )
    if peer is not None:
        report_peer(label, peer, fresh)


def statement_floor(con) -> float:
    """Plain DuckDB storing the CTE's (checked equal) distances as the rules must:
    the edges read, then BEGIN, the UPDATE of the node table's values (the same
    values again), the track rows' INSERT into an unkeyed table and COMMIT,
    each its own statement, timed together."""
    con.execute("CREATE OR REPLACE TABLE bench_track(node BIGINT)")
    start = time.perf_counter()
    con.execute("SELECT src_id, dst_id, w FROM edge").fetchnumpy()
    con.execute("BEGIN")
    con.execute("UPDATE node SET dist = a.dist FROM cte_answer a WHERE node.id = a.node")
    con.execute("INSERT INTO bench_track SELECT node FROM cte_answer")
    con.execute("COMMIT")
    seconds = time.perf_counter() - start
    con.execute("DROP TABLE bench_track")
    return seconds


def igraph_distances(rows: list, nodes: int) -> tuple[float, pd.DataFrame]:
    """igraph's time for the distances from node 1 (median of 3) and its answer (reached nodes)."""
    graph = igraph.Graph(n=nodes, edges=[(s - 1, t - 1) for _, s, t, _ in rows], directed=True)
    weights = [w for *_, w in rows]

    def distances() -> list:
        return graph.distances(source=0, weights=weights, mode="out")[0]

    seconds = timed(distances)
    found = np.array(distances(), dtype=np.float64)
    reached = np.isfinite(found)
    answer = pd.DataFrame({"node": np.arange(1, nodes + 1)[reached], "dist": found[reached]})
    return seconds, answer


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
    fresh, written = fresh_beside_floor(bench, roads, forget, forget)
    con = bench.raw
    # sums of the same weights in another order: equal to 1e-9
    differ = con.execute(
        "SELECT count(*) FROM rel_node_sp_node r FULL JOIN cte_answer c "
        "ON c.s = r.source_id AND c.t = r.target_id "
        "WHERE r.d IS NULL OR c.dist IS NULL OR abs(r.d - c.dist) > 1e-9"
    ).fetchall()[0][0]
    assert differ == 0, f"distances differ at {differ} pairs"
    size = con.execute("SELECT count(*) FROM rel_node_sp_node").fetchall()[0][0]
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
    bench.report(label, cte, fresh, change, size, written)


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
    # Writing these rows through the bridge's key alone takes more than a third
    # of the CTE's whole time, so the floor stands beside the CTE goal here too.
    head = "rel_node_sg_node"
    fresh, written = fresh_beside_floor(bench, roads, head, head)
    size = equal_answers(bench.raw, head, "source_id, target_id")
    bench.report(label, cte, fresh, {}, size, written=written, goal=SG_GOAL)


def goal_directed_reach(nodes: int, degree: float, full: bool, source: int = 1) -> None:
    """Reachability from one bound node: the rules evaluated for the query
    `reach(x, y), x.id == source` against the whole fixpoint and against a
    recursive CTE started from that node (both into a fresh table)."""
    bench = Bench()
    model = bench.model
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node:dst}")
    node.reach = model.Relationship(f"{node} reaches {node:dst}")
    bench.fill(f"INSERT INTO node SELECT range FROM range(1, {nodes + 1})")
    edges = random_edges(nodes, degree)
    bench.fill(
        f"INSERT INTO {EDGE} SELECT unnest(?), unnest(?)",
        [[s for s, _ in edges], [t for _, t in edges]],
    )
    a, b, c = node.ref(), node.ref(), node.ref()
    # Declared without an evaluation: the whole fixpoint is timed below, once.
    model.where(node.edge(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.edge(b, c)).define(node.reach(a, c))
    x, y = node.ref(), node.ref()
    query = model.where(node.reach(x, y), x.id == source).select(y.id)
    label = f"reachability from node {source}, {nodes} nodes, {len(edges)} random edges"

    def before() -> None:
        # Fresh: no derived row, and the edges marked written, as a load of
        # them through the model's connection marks them (a model marked
        # dirty as a whole registers its catalog again first: DDL no one saw).
        model.auto_evaluate_rules = True
        bench.forget_derived(REACH)
        compile_state_of(model).table_written(EDGE)
        compile_state_of(model).rules_changed()

    # The rules, the CTE and plain DuckDB storing the CTE's answer as the rules
    # must, taken in turn: each median then saw the same load.
    times: dict[str, list[float]] = {"goal": [], "cte": [], "floor": []}
    for _ in range(5):
        times["goal"].append(timed(lambda: evaluate_datalog_rules(model, query), 1, before))
        model.auto_evaluate_rules = False
        times["cte"].append(timed(lambda: bench.raw.execute(SOURCE_CTE, [source]), 1))
        times["floor"].append(stored_answer_floor(bench.raw, source))
    goal, cte, floor = (statistics.median(times[name]) for name in ("goal", "cte", "floor"))
    differ = bench.raw.execute(
        f"SELECT count(*) FROM ((SELECT target_id FROM {REACH} WHERE source_id = ? EXCEPT "
        f"SELECT t FROM cte_answer) UNION ALL (SELECT t FROM cte_answer EXCEPT "
        f"SELECT target_id FROM {REACH} WHERE source_id = ?))",
        [source, source],
    ).fetchall()[0][0]
    assert differ == 0, f"{label}: {differ} rows differ from the CTE's"
    size = bench.raw.execute("SELECT count(*) FROM cte_answer").fetchall()[0][0]
    written = bench.raw.execute(f"SELECT count(*) FROM {REACH}").fetchall()[0][0]
    print(f"{label}: {size} rows in the answer (equal answers), {written} derived rows written")
    print(f"  goal-directed rules     : {goal * 1000:9.1f} ms")
    print(f"  CTE from the node       : {cte * 1000:9.1f} ms   CTE / goal {cte / goal:7.2f}")
    print(
        f"  floor (plain DuckDB: the edges read, BEGIN, the keyed INSERT of the answer, "
        f"its track rows, COMMIT): {floor * 1000:.1f} ms   CTE / floor {cte / floor:.2f}   "
        f"goal / floor {goal / floor:.2f}"
    )
    # The user's question itself, fresh (nothing derived, the edges just
    # written): a closure bound at a node is answered by a search from it in
    # the question's own statement, writing nothing.
    model.auto_evaluate_rules = True
    answer = sorted(
        t for (t,) in bench.raw.execute(SOURCE_CTE.split(" AS\n", 1)[1], [source]).fetchall()
    )
    frame = query.to_df()
    assert sorted(frame.iloc[:, 0].tolist()) == answer, f"{label}: the question's rows differ"
    searched = timed(query.to_df, before=before)
    model.auto_evaluate_rules = False
    print(
        f"  question, fresh (to_df) : {searched * 1000:9.1f} ms   CTE / question {cte / searched:7.2f}"
    )
    turn, other = bound_queries_in_turn(bench, model, node, source)
    print(
        f"  to_df from {source} and {other} in turn: {turn * 1000:9.1f} ms a query   "
        f"CTE / query {cte / turn:7.2f} (each answered by a search from its node, kept until a write)"
    )
    ratios = [
        f"CTE / goal {cte / goal:.2f} (>= {GOAL_VS_CTE:g}; "
        f"CTE / floor {cte / floor:.2f}, goal / floor {goal / floor:.2f})"
    ]
    met = cte / goal >= GOAL_VS_CTE
    if full:
        # Through the driver: the engine still holds the goal-directed
        # registration, and the driver registers the rules again.
        whole = timed(lambda: evaluate_datalog_rules(model), repeat=1, before=before)
        model.auto_evaluate_rules = False
        print(
            f"  whole fixpoint          : {whole * 1000:9.1f} ms   whole / goal {whole / goal:7.1f}"
        )
        ratios.insert(0, f"whole / goal {whole / goal:.1f} (>= {GOAL_VS_FULL:g})")
        met = met and whole / goal >= GOAL_VS_FULL
    else:
        print("  whole fixpoint: not run (tens of millions of pairs; --full runs it)")
    GOALS.append((label, ", ".join(ratios), met))


def stored_answer_floor(con, source: int) -> float:
    """Plain DuckDB storing the CTE's (checked equal) answer from `source` as
    the rules must, timed together: the edges read, then BEGIN, the INSERT of
    the pairs into a table of the bridge's definition (its primary key), the
    same pairs into an unkeyed track table, and COMMIT, each its own
    statement. The pairs come from a table made beforehand in key order (the
    engine hands its pairs over in key order, unsorted in SQL), and the two
    tables are made beforehand, empty, as a fresh evaluation finds the bridge."""
    (definition,) = con.execute(
        "SELECT sql FROM duckdb_tables() WHERE table_name = ?", [REACH]
    ).fetchall()[0]
    con.execute(f"DROP TABLE IF EXISTS {FLOOR}")
    con.execute(re.sub(rf'^CREATE TABLE "?{REACH}"?\s*\(', f"CREATE TABLE {FLOOR}(", definition))
    con.execute("CREATE OR REPLACE TABLE bench_track(source_id BIGINT, target_id BIGINT)")
    con.execute(
        "CREATE OR REPLACE TABLE bench_pairs AS SELECT CAST(? AS BIGINT) AS source_id, "
        "CAST(t AS BIGINT) AS target_id FROM cte_answer ORDER BY 2",
        [source],
    )
    start = time.perf_counter()
    con.execute(f"SELECT source_id, target_id FROM {EDGE}").fetchnumpy()
    con.execute("BEGIN")
    con.execute(f"INSERT INTO {FLOOR} SELECT * FROM bench_pairs")
    con.execute("INSERT INTO bench_track SELECT * FROM bench_pairs")
    con.execute("COMMIT")
    seconds = time.perf_counter() - start
    written = con.execute(f"SELECT count(*) FROM {FLOOR}").fetchall()[0][0]
    assert written == con.execute("SELECT count(*) FROM cte_answer").fetchall()[0][0]
    for table in (FLOOR, "bench_track", "bench_pairs"):
        con.execute(f"DROP TABLE {table}")
    return seconds


def bound_queries_in_turn(bench: Bench, model, node, source: int) -> tuple[float, int]:
    """The median time of a user's `to_df` of `reach(x, y), x.id == n`, asked for
    `source` and another node in turn: each is answered by a search from its
    node, kept until the model sees a write. Each answer is checked against the CTE's.
    Answers the time and the other node."""
    model.auto_evaluate_rules = True
    other = source + 1
    x, y = node.ref(), node.ref()
    queries = {n: model.where(node.reach(x, y), x.id == n).select(y.id) for n in (source, other)}
    answers = {}
    for n in (source, other):
        bench.raw.execute(SOURCE_CTE, [n])
        answers[n] = sorted(t for (t,) in bench.raw.execute("SELECT t FROM cte_answer").fetchall())
    times = []
    for turn in range(10):
        n = (source, other)[turn % 2]
        start = time.perf_counter()
        frame = queries[n].to_df()
        times.append(time.perf_counter() - start)
        assert sorted(frame.iloc[:, 0].tolist()) == answers[n], (
            f"from {n}: rows differ from the CTE's"
        )
    model.auto_evaluate_rules = False
    return statistics.median(times[2:]), other


STOP_LINK = "rel_stop_link_stop"
STOP_CTE = f"""
WITH RECURSIVE r(t) AS (
    SELECT target_id FROM {STOP_LINK} WHERE source_id = ?
    UNION
    SELECT e.target_id FROM r JOIN {STOP_LINK} e ON e.source_id = r.t
) SELECT t FROM r
"""
BOUND_EDIT_GOAL = 2.0  # a bound question after an edit: question / CTE at most this
BOUND_UNCHANGED_GOAL = 0.5  # ... asked again with no edit: at most this


def transit_model(stops: int, links: int, others: bool, rng_seed: int = 3):
    """Stops on lines of 50, each linked to the next, and random transfers up to
    `links` links; `reach` is their closure. With `others`, two more recursive
    relations the question does not read: `walkable` over a second edge
    relation, `back` (the closure backward) over the same links."""
    model = Model()
    stop = model.Concept("Stop", identify_by={"id": Integer})
    stop.link = model.Relationship(f"{stop} links to {stop:dst}")
    stop.reach = model.Relationship(f"{stop} reaches {stop:dst}")
    model.define(*(stop.new(id=i) for i in range(1, stops + 1)))
    rng = random.Random(rng_seed)
    pairs = {(s, s + 1) for s in range(1, stops) if s % 50}
    while len(pairs) < links:
        pairs.add((rng.randint(1, stops), rng.randint(1, stops)))
    pairs = sorted(pairs)
    model.flush_and_evaluate()
    model.con.execute(
        f"INSERT INTO {STOP_LINK} SELECT unnest(?), unnest(?)",
        [[a for a, _ in pairs], [b for _, b in pairs]],
    )
    a, b, c = stop.ref(), stop.ref(), stop.ref()
    model.where(stop.link(a, b)).define(stop.reach(a, b))
    model.where(stop.reach(a, b), stop.link(b, c)).define(stop.reach(a, c))
    if others:
        stop.walk = model.Relationship(f"{stop} walks to {stop:dst}")
        stop.walkable = model.Relationship(f"{stop} can walk to {stop:dst}")
        stop.back = model.Relationship(f"{stop} is reached from {stop:dst}")
        model.flush_and_evaluate()
        model.con.execute(
            "INSERT INTO rel_stop_walk_stop SELECT unnest(?), unnest(?)",
            [[a for a, _ in pairs[::2]], [b for _, b in pairs[::2]]],
        )
        model.where(stop.walk(a, b)).define(stop.walkable(a, b))
        model.where(stop.walkable(a, b), stop.walk(b, c)).define(stop.walkable(a, c))
        model.where(stop.link(b, a)).define(stop.back(a, b))
        model.where(stop.back(a, b), stop.link(c, b)).define(stop.back(a, c))
    model.flush_and_evaluate()
    return model, stop


def bound_question_after_edit(stops: int, links: int, others: bool, rounds: int = 15) -> None:
    """A user's `to_df` of `reach(x, y), x.id == k` after one link inserted through
    `model.con`, and asked again with no edit, each followed by the next plain
    statement (`SELECT 42`, which settles nothing), against a recursive CTE
    seeded at `k` into a DataFrame, taken in turn; every answer checked equal
    to the CTE's."""
    model, stop = transit_model(stops, links, others)
    raw = model.con._con
    (source,) = raw.execute(
        "SELECT source_id FROM rel_stop_reach_stop GROUP BY 1 ORDER BY count(*) DESC, 1 LIMIT 1"
    ).fetchone()
    x, y = stop.ref(), stop.ref()
    question = model.where(stop.reach(x, y), x.id == source).select(y.id)
    question.to_df()
    rng = random.Random(5)
    edited, unchanged, ctes = [], [], []
    for _ in range(rounds):
        a, b = rng.randint(1, stops), rng.randint(1, stops)
        model.con.execute(f"INSERT INTO {STOP_LINK} VALUES ({a}, {b}) ON CONFLICT DO NOTHING")
        start = time.perf_counter()
        frame = question.to_df()
        model.con.execute("SELECT 42").fetchall()  # the next plain statement
        edited.append(time.perf_counter() - start)
        start = time.perf_counter()
        again = question.to_df()
        model.con.execute("SELECT 42").fetchall()
        unchanged.append(time.perf_counter() - start)
        start = time.perf_counter()
        want = raw.execute(STOP_CTE, [source]).df()
        ctes.append(time.perf_counter() - start)
        assert sorted(frame.iloc[:, 0]) == sorted(want["t"]) == sorted(again.iloc[:, 0])
    edit, same, cte = (statistics.median(times[2:]) for times in (edited, unchanged, ctes))
    kind = "with two other recursive relations" if others else "alone"
    label = f"bound question, {stops} stops, {links} links, {kind}"
    print(f"{label}: {len(frame)} rows from stop {source} (equal answers)")
    report_bound_question(label, edit, same, cte, "to df")


def report_bound_question(label: str, edit: float, same: float, cte: float, cte_to: str) -> None:
    """Prints a bound question's medians against its CTE's and records both goals."""
    print(
        f"  after one new link + SELECT 42 : {edit * 1000:9.2f} ms   question / CTE {edit / cte:6.2f}"
    )
    print(
        f"  asked again + SELECT 42        : {same * 1000:9.2f} ms   question / CTE {same / cte:6.2f}"
    )
    print(f"  CTE from the stop, {cte_to:10}: {cte * 1000:9.2f} ms")
    for when, seconds, goal in (
        ("after an edit", edit, BOUND_EDIT_GOAL),
        ("unchanged", same, BOUND_UNCHANGED_GOAL),
    ):
        GOALS.append(
            (
                f"{label}, {when}",
                f"question / CTE {seconds / cte:.2f} (<= {goal:g})",
                seconds / cte <= goal,
            )
        )


OWN_SHAPE_CTE = """WITH RECURSIVE r(t) AS (
    SELECT dst FROM links WHERE src = ? AND open
    UNION
    SELECT l.dst FROM r JOIN links l ON l.src = r.t AND l.open
) SELECT count(*) FROM r"""


def bound_question_on_own_tables(others: bool, repeats: int = 3) -> None:
    """The user's own shape: concepts over existing tables, the hop derived by a
    rule over a condition column, `reach` its closure. The program is the one
    measured by hand, verbatim; each round inserts a link through `model.con`,
    asks, then runs one plain statement, and the question is asked again with
    no edit (with its plain statement). Against the recursive CTE over the open
    links seeded at `k`, to a count, taken in turn; every answer checked equal
    to the CTE's count. The program is run `repeats` times from a fresh
    connection (its six rounds each); medians over every round but the first
    of each run. With `others`, two more recursive relations the question does
    not read: `back` (the closure backward) over the same hops, `walkable`
    over a relation of its own."""
    edited, unchanged, ctes = [], [], []
    for _ in range(repeats):
        # fmt: off
        con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY)")
        con.execute("CREATE TABLE links (link_id BIGINT PRIMARY KEY, src BIGINT, dst BIGINT, open BOOLEAN)")
        con.execute("INSERT INTO stops SELECT range FROM range(1500)")
        rng = np.random.default_rng(7); ls = rng.integers(0, 1500, 1950); ld = rng.integers(0, 1500, 1950)  # noqa: E702
        con.executemany("INSERT INTO links VALUES (?, ?, ?, true)", [[100 + i, int(a), int(b)] for i, (a, b) in enumerate(zip(ls, ld))])  # noqa: B905
        r = Model("reach", connection=con)
        Stop = r.Concept("Stop", table_name="stops", identify_by={"id": Integer})  # noqa: N806
        Link = r.Concept("Link", table_name="links", identify_by={"link_id": Integer})  # noqa: N806
        r.Property(f"{Link} starts at {Stop:src}", column_name="src"); r.Property(f"{Link} ends at {Stop:dst}", column_name="dst")  # noqa: E702
        r.Property(f"{Link} is open {Boolean:open}")
        hop = r.Relationship(f"{Stop} hops to {Stop}"); reach = r.Relationship(f"{Stop} reaches {Stop}")  # noqa: E702
        a, b = Stop.ref(), Stop.ref(); where(Link.src(a), Link.dst(b), Link.open == True).define(hop(a, b))  # noqa: E702, E712
        a, b = Stop.ref(), Stop.ref(); where(hop(a, b)).define(reach(a, b))  # noqa: E702
        a, b, c = Stop.ref(), Stop.ref(), Stop.ref(); where(reach(a, b), hop(b, c)).define(reach(a, c))  # noqa: E702
        # fmt: on
        if others:
            back = r.Relationship(f"{Stop} is reached from {Stop}")
            walk = r.Relationship(f"{Stop} walks to {Stop}")
            walkable = r.Relationship(f"{Stop} can walk to {Stop}")
            a, b, c = Stop.ref(), Stop.ref(), Stop.ref()
            where(hop(b, a)).define(back(a, b))
            where(back(a, b), hop(c, b)).define(back(a, c))
            where(walk(a, b)).define(walkable(a, b))
            where(walkable(a, b), walk(b, c)).define(walkable(a, c))
            r.flush_and_evaluate()
            r.con.execute(
                "INSERT INTO rel_stops_walks_to_stops SELECT src, dst FROM links "
                "WHERE link_id % 2 = 0 ON CONFLICT DO NOTHING"
            )
        # fmt: off
        for i in range(6):
            k = int(ls[i])
            r.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", [10**6 + i, int(rng.integers(0, 1500)), int(rng.integers(0, 1500))])
            x, y = Stop.ref(), Stop.ref()
            t = time.perf_counter(); where(reach(x, y), x.id == k).select(y.id.alias("d")).to_df(); r.con.execute("SELECT 42").fetchall()  # noqa: E702
            mine = time.perf_counter() - t   # against the recursive CTE over the open links, seeded at k, to a count
            # fmt: on
            t = time.perf_counter()
            frame = where(reach(x, y), x.id == k).select(y.id.alias("d")).to_df()
            r.con.execute("SELECT 42").fetchall()
            again = time.perf_counter() - t
            t = time.perf_counter()
            (want,) = con.execute(OWN_SHAPE_CTE, [k]).fetchone()
            cte = time.perf_counter() - t
            assert len(frame) == want, f"from stop {k}: {len(frame)} rows, the CTE counts {want}"
            if i:
                edited.append(mine)
                unchanged.append(again)
                ctes.append(cte)
        con.close()
    edit, same, cte = (statistics.median(times) for times in (edited, unchanged, ctes))
    kind = "with two other recursive relations" if others else "alone"
    label = f"bound question on the user's own tables, 1500 stops, 1950 links, {kind}"
    print(f"{label} (equal counts)")
    report_bound_question(label, edit, same, cte, "to a count")


USER_CYCLE_GOAL = 2.0  # the user's whole round / the bare connection's
UNDERIVED_READ_GOAL = 1.1  # a read of a table no rule writes, right after an edit / bare


def user_cycle_with_table_read(repeats: int = 3) -> None:
    """The user's cycle as this round states it, verbatim: each of six rounds
    inserts one open link through `model.con`, asks where the stop `k` reaches,
    then runs the user's next statement, a read of a table no rule writes
    (`SELECT count(*) FROM stops`); the round is timed as a whole. The peer is
    a bare DuckDB connection holding the same two tables, running the same
    INSERT, the recursive CTE over the open links seeded at `k`, and the same
    count, taken in turn. Beside it, the read alone right after an edit
    against the same read on the bare connection (40 edits a run, each side
    read first every other time), and a whole read of `reach`
    through `model.con` after an edit against a recursive CTE of the whole
    relation: after one new open link, and after one open link deleted or
    closed (in turn). Medians over every round but the first of each run."""
    cycles, peers, reads, bare_reads, wholes, whole_ctes = [], [], [], [], [], []
    deleted_wholes: list[float] = []
    deleted_ctes: list[float] = []
    for run in range(repeats):
        peer = duckdb.connect()
        peer.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY)")
        peer.execute(
            "CREATE TABLE links (link_id BIGINT PRIMARY KEY, src BIGINT, dst BIGINT, open BOOLEAN)"
        )
        peer.execute("INSERT INTO stops SELECT range FROM range(1500)")
        # fmt: off
        con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY)")
        con.execute("CREATE TABLE links (link_id BIGINT PRIMARY KEY, src BIGINT, dst BIGINT, open BOOLEAN)")
        con.execute("INSERT INTO stops SELECT range FROM range(1500)")
        rng = np.random.default_rng(7); ls = rng.integers(0, 1500, 1950); ld = rng.integers(0, 1500, 1950)  # noqa: E702
        con.executemany("INSERT INTO links VALUES (?, ?, ?, true)", [[100 + i, int(a), int(b)] for i, (a, b) in enumerate(zip(ls, ld))])  # noqa: B905
        r = Model("reach", connection=con)
        Stop = r.Concept("Stop", table_name="stops", identify_by={"id": Integer})  # noqa: N806
        Link = r.Concept("Link", table_name="links", identify_by={"link_id": Integer})  # noqa: N806
        r.Property(f"{Link} starts at {Stop:src}", column_name="src"); r.Property(f"{Link} ends at {Stop:dst}", column_name="dst")  # noqa: E702
        r.Property(f"{Link} is open {Boolean:open}")
        hop = r.Relationship(f"{Stop} hops to {Stop}"); reach = r.Relationship(f"{Stop} reaches {Stop}")  # noqa: E702
        a, b = Stop.ref(), Stop.ref(); where(Link.src(a), Link.dst(b), Link.open == True).define(hop(a, b))  # noqa: E702, E712
        a, b = Stop.ref(), Stop.ref(); where(hop(a, b)).define(reach(a, b))  # noqa: E702
        a, b, c = Stop.ref(), Stop.ref(), Stop.ref(); where(reach(a, b), hop(b, c)).define(reach(a, c))  # noqa: E702
        # fmt: on
        peer.executemany(
            "INSERT INTO links VALUES (?, ?, ?, true)",
            [[100 + i, int(a), int(b)] for i, (a, b) in enumerate(zip(ls, ld, strict=True))],
        )
        x, y = Stop.ref(), Stop.ref()
        edits = [
            [10**6 + 100 * run + i, int(rng.integers(0, 1500)), int(rng.integers(0, 1500))]
            for i in range(6)
        ]
        for i in range(6):
            edit, k = edits[i], int(ls[i])
            # fmt: off
            t = time.perf_counter()
            r.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", edit)        # one new open link
            where(reach(x, y), x.id == k).select(y.id.alias("d")).to_df()           # k = ls[i]
            r.con.execute("SELECT count(*) FROM stops").fetchall()                  # the user's next statement
            mine = time.perf_counter() - t
            # fmt: on
            # the answers, asked again outside the timing, checked against the peer's below
            frame = where(reach(x, y), x.id == k).select(y.id.alias("d")).to_df()
            (count,) = r.con.execute("SELECT count(*) FROM stops").fetchall()
            t = time.perf_counter()
            peer.execute("INSERT INTO links VALUES (?, ?, ?, true)", edit)
            (want,) = peer.execute(OWN_SHAPE_CTE, [k]).fetchone()
            (bare_count,) = peer.execute("SELECT count(*) FROM stops").fetchall()
            theirs = time.perf_counter() - t
            assert len(frame) == want and count == bare_count, f"round {i}: answers differ"
            if i:
                cycles.append(mine)
                peers.append(theirs)
        # The read alone, right after an edit, and the whole closure read after an edit.
        for i in range(40):
            edit = [
                2 * 10**6 + 100 * run + i,
                int(rng.integers(0, 1500)),
                int(rng.integers(0, 1500)),
            ]
            r.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", edit)
            peer.execute("INSERT INTO links VALUES (?, ?, ?, true)", edit)
            # taken in turn, each side first every other time
            sides = [(r.con, reads), (peer, bare_reads)]
            counts = []
            for side, times in sides if i % 2 else sides[::-1]:
                t = time.perf_counter()
                counts.append(side.execute("SELECT count(*) FROM stops").fetchall())
                times.append(time.perf_counter() - t)
            assert counts[0] == counts[1]
        for i in range(4):
            edit = [
                3 * 10**6 + 100 * run + i,
                int(rng.integers(0, 1500)),
                int(rng.integers(0, 1500)),
            ]
            r.con.execute("INSERT INTO links VALUES (?, ?, ?, true)", edit)
            peer.execute("INSERT INTO links VALUES (?, ?, ?, true)", edit)
            t = time.perf_counter()
            (pairs,) = r.con.execute("SELECT count(*) FROM rel_stops_reaches_stops").fetchone()
            wholes.append(time.perf_counter() - t)
            t = time.perf_counter()
            (want_pairs,) = peer.execute(WHOLE_REACH_CTE).fetchone()
            whole_ctes.append(time.perf_counter() - t)
            assert pairs == want_pairs, f"whole reach: {pairs} pairs, the CTE {want_pairs}"
        # The same whole read after a deletion: one open link deleted or closed each round.
        gone = [int(i) for i in rng.choice(1950, 8, replace=False) + 100]
        for i, link in enumerate(gone):
            if i % 2:
                edit = "UPDATE links SET open = false WHERE link_id = ?"
            else:
                edit = "DELETE FROM links WHERE link_id = ?"
            r.con.execute(edit, [link])
            peer.execute(edit, [link])
            t = time.perf_counter()
            (pairs,) = r.con.execute("SELECT count(*) FROM rel_stops_reaches_stops").fetchone()
            deleted_wholes.append(time.perf_counter() - t)
            t = time.perf_counter()
            (want_pairs,) = peer.execute(WHOLE_REACH_CTE).fetchone()
            deleted_ctes.append(time.perf_counter() - t)
            assert pairs == want_pairs, f"whole reach: {pairs} pairs, the CTE {want_pairs}"
        con.close()
        peer.close()
    label = "user's cycle (INSERT, bound question, SELECT count(*) FROM stops)"
    print(f"{label}, 1500 stops, 1950 links, {pairs} reach pairs (equal answers)")
    for name, mine_times, peer_times, goal in (
        ("whole round / bare connection", cycles, peers, USER_CYCLE_GOAL),
        ("read of stops after an edit / bare read", reads, bare_reads, UNDERIVED_READ_GOAL),
        ("whole read of reach after an edit / recursive CTE", wholes, whole_ctes, None),
        (
            "whole read of reach after a deletion / recursive CTE",
            deleted_wholes,
            deleted_ctes,
            None,
        ),
    ):
        ratios = [m / p for m, p in zip(mine_times, peer_times, strict=True)]
        median = statistics.median(mine_times) / statistics.median(peer_times)
        print(
            f"  {name:50}: {statistics.median(mine_times) * 1000:8.2f} ms against "
            f"{statistics.median(peer_times) * 1000:8.2f} ms, ratio median {median:6.2f}, "
            f"min {min(ratios):6.2f}"
        )
        if goal is not None:
            GOALS.append((f"{label}: {name}", f"{median:.2f} (<= {goal:g})", median <= goal))


WHOLE_REACH_CTE = """WITH RECURSIVE r(s, t) AS (
    SELECT src, dst FROM links WHERE open
    UNION
    SELECT r.s, l.dst FROM r JOIN links l ON l.src = r.t AND l.open
) SELECT count(*) FROM r"""


def main() -> None:
    if igraph is None:
        print("igraph is not installed (the 'bench' extra): its figures are left out")
    args = [arg for arg in sys.argv[1:] if not arg.startswith("--")]
    nodes = int(args[0]) if args else 10_000
    degree = float(args[1]) if len(args) > 1 else 3.0
    if "--cycle-only" in sys.argv:
        user_cycle_with_table_read()
        report_goals()
        return
    if "--bound-only" in sys.argv:
        pass
    elif "--full" in sys.argv or nodes * degree <= 10_000:
        if not closure(nodes, degree, repeat=1):
            print("  (a smaller graph of the same out-degree follows)")
    else:
        # Out-degree 3 gives a strongly connected core of most nodes: tens of
        # millions of pairs. The CTE alone is timed here; the rules' run writes
        # every pair through the bridge's primary-key index and takes minutes
        # (--full runs it).
        print(f"transitive closure, {nodes} nodes, out-degree {degree}:")
        closure_cte_finishes(nodes, degree)
    if "--bound-only" not in sys.argv:
        goal_directed_reach(nodes, degree, full="--full" in sys.argv)
    for others in (False, True):
        bound_question_after_edit(1_500, 1_950, others)
    for others in (False, True):
        bound_question_on_own_tables(others)
    user_cycle_with_table_read()
    if "--bound-only" in sys.argv:
        report_goals()
        return
    closure(nodes // 5, degree)
    closure(nodes, 1.0, roads=("memory", "sql"))
    shortest_distances(nodes, 3)
    all_pairs_distances(max(nodes // 10, 50), 3)
    same_generation(11)
    report_goals()


def report_goals() -> None:
    print("goals:")
    for label, ratios, met in GOALS:
        print(f"  {'met    ' if met else 'NOT met'}  {label}: {ratios}")


if __name__ == "__main__":
    main()
