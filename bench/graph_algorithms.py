"""Graph algorithms through the library against igraph and networkx in the same process.

A random power-law graph (Chung-Lu: each edge's ends drawn with probability
proportional to a weight falling as rank ** (-1 / (exponent - 1)); node ids
shuffled; self-loops and repeated pairs dropped, so every peer sees the same
simple undirected graph) is loaded into a model through its loaders. Each
algorithm runs as a query (`alg.to_df()`); its answer is checked against the
peer's first. A peer's time is the median of the repeats; the library's
first query of each algorithm is timed once (see below):

- PageRank (damping 0.85): scores within 1e-6 of the peer's at every node;
- weakly connected components: the same partition;
- triangle count: the same number;
- betweenness with 100 pivots: the pivots differ between us and the peer,
  so only times compare at scale; the answers are checked exactly (every
  node a pivot) on a small graph of the same kind first.

The engine keeps the built graph between statements: each query computes the
graph's key inside DuckDB (the write epoch the model holds for every table the
graph is read from, or else its row count and hash sum) and reads the rows only
when the engine holds no graph under that key. So the library prints: the first query (reading and building the graph,
via `num_nodes`), a repeated `num_nodes` (the floor every query pays: its
compile, DuckDB's planning, the key), each algorithm's first query on the
built graph (the algorithm's time, against the peer's) and a repeated one (the
answer kept). Ratios are library / igraph (goal <= 1.0), then on a graph of
--nx-edges edges networkx / library (goal >= 50x). Loading is timed apart and
is no algorithm's time.

The kept graph's goals follow, each answer checked against igraph's first and
igraph timed on one OpenMP thread and on its default in the same run: degree
and weakly connected components into a DataFrame on a graph unchanged since the
last query (goals <= 1.0x igraph's call; the graph's key reads the tables'
write epochs, not their rows); hop distances from one node in three forms: the
same question asked again (its answer kept: no goal, shown for the floor), from
a node not asked before (goal <= 0.7x igraph's BFS into a DataFrame), and the
first question after one edge is inserted through `model.con` (goal <= 1.0x
igraph building its graph from the same edges plus its BFS); degree and
components after the same insert have the same goal.

Run: .venv/bin/python bench/graph_algorithms.py [--nodes N] [--edges M] [--kept-only]
(--kept-only: the kept graph's goals alone, on the same graph, without the algorithms' table.)
Full size (igraph's betweenness alone takes minutes there):
    .venv/bin/python bench/graph_algorithms.py --nodes 1000000 --edges 10000000 --repeat 1
--kernels build/release/drev/graph_kernels_bench (built by `make cpp-test`) also times the engine's kernels alone
(no SQL) on the same edge list.
"""

from __future__ import annotations

import argparse
import ctypes
import glob
import os
import statistics
import subprocess
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import igraph
import networkx as nx
import numpy as np
import pandas as pd

from korvo_duckdb import Graph, Model
from korvo_duckdb.types import Float, Integer

PIVOTS = 100
PAGERANK_TOLERANCE = 1e-6


def power_law_edges(nodes: int, edges: int, exponent: float, seed: int) -> np.ndarray:
    """`edges` distinct (a, b) pairs, a < b, of a Chung-Lu graph over 0..nodes-1, as int32 rows."""
    rng = np.random.default_rng(seed)
    weight = (np.arange(nodes) + 10.0) ** (-1.0 / (exponent - 1.0))
    cumulative = np.cumsum(weight / weight.sum())
    ids = rng.permutation(nodes).astype(np.int64)
    keys = np.empty(0, dtype=np.int64)
    while len(keys) < edges:
        want = int((edges - len(keys)) * 1.2) + 1000
        ends = np.minimum(np.searchsorted(cumulative, rng.random(2 * want)), nodes - 1)
        a, b = ids[ends[:want]], ids[ends[want:]]
        keep = a != b
        low, high = np.minimum(a, b)[keep], np.maximum(a, b)[keep]
        keys = np.unique(np.concatenate([keys, low * nodes + high]))
    keys = rng.permutation(keys)[:edges]
    return np.stack([keys // nodes, keys % nodes], axis=1).astype(np.int32)


def median_s(run: Callable[[], object], repeat: int) -> tuple[float, object]:
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def timed(run: Callable[[], object]) -> tuple[float, object]:
    return median_s(run, 1)


def load_graph(nodes: int, edges: np.ndarray) -> tuple[Graph, float]:
    """A model holding the graph (integer node and edge keys), and the seconds loading took."""
    model = Model(f"graph_bench_{nodes}_{len(edges)}")
    node = model.Concept("Node", identify_by={"id": Integer})
    edge = model.Concept("Edge", identify_by={"id": Integer})
    edge.src = model.Relationship(f"{edge} has src {node}")
    edge.dst = model.Relationship(f"{edge} has dst {node}")
    graph = Graph(model, directed=False, weighted=False)
    model.con.execute("SELECT 1").fetchall()  # flushes queued registrations
    start = time.perf_counter()
    node_rows = model.data(pd.DataFrame({"id": np.arange(nodes, dtype=np.int64)}))
    model.define(graph.Node.new(id=node_rows.id))
    edge_rows = model.data(
        pd.DataFrame(
            {
                "id": np.arange(len(edges), dtype=np.int64),
                "src": edges[:, 0].astype(np.int64),
                "dst": edges[:, 1].astype(np.int64),
            }
        )
    )
    model.define(
        edge.new(
            id=edge_rows.id,
            src=graph.Node.lookup(id=edge_rows.src),
            dst=graph.Node.lookup(id=edge_rows.dst),
        )
    )
    loaded = time.perf_counter() - start
    counts = model.con.execute(
        "SELECT (SELECT count(*) FROM node), (SELECT count(*) FROM rel_edge_src_node)"
    ).fetchall()[0]
    assert counts == (nodes, len(edges)), counts
    return graph, loaded


def per_node(frame: pd.DataFrame, nodes: int) -> np.ndarray:
    """A two-column (node, value) result as a vector indexed by node."""
    values = np.full(nodes, np.nan)
    values[frame.iloc[:, 0].to_numpy(dtype=np.int64)] = frame.iloc[:, 1].to_numpy(dtype=np.float64)
    assert not np.isnan(values).any(), "a node has no row"
    return values


def same_partition(ours: np.ndarray, theirs: np.ndarray) -> bool:
    """True when both labellings cut the nodes into the same sets."""
    pairs = pd.DataFrame({"ours": ours, "theirs": theirs}).drop_duplicates()
    return len(pairs) == len(np.unique(ours)) == len(np.unique(theirs))


def check_pagerank(ours: np.ndarray, theirs: np.ndarray, peer: str) -> None:
    error = float(np.abs(ours - np.asarray(theirs)).max())
    assert error < PAGERANK_TOLERANCE, f"pagerank differs from {peer}'s by {error:g} at some node"


def library_algorithms(graph: Graph) -> dict[str, Callable[[], pd.DataFrame]]:
    return {
        "pagerank": graph.pagerank().to_df,
        "weakly connected components": graph.weakly_connected_component().to_df,
        "triangle count": graph.num_triangles().to_df,
        f"betweenness ({PIVOTS} pivots)": graph.betweenness_centrality(PIVOTS).to_df,
    }


def time_library(graph: Graph, repeat: int) -> dict[str, tuple[float, float, pd.DataFrame]]:
    """Per algorithm: its first query on the built graph, a repeated one's median, and the answer."""
    read, _ = timed(graph.num_nodes().to_df)
    floor, _ = median_s(graph.num_nodes().to_df, repeat)
    print(
        f"library: first query (reads and builds the graph) {read * 1000:.0f} ms; a repeated one, on the kept graph {floor * 1000:.0f} ms (the floor a query pays: its compile, planning and the graph's key)"
    )
    times = {}
    for name, run in library_algorithms(graph).items():
        fresh, answer = timed(run)
        cached, answer = median_s(run, repeat)
        times[name] = (fresh, cached, answer)
    return times


def check_betweenness_exactly(exponent: float) -> None:
    """Every node a pivot on a small graph: exact betweenness against igraph's."""
    nodes = 90
    edges = power_law_edges(nodes, 300, exponent, seed=11)
    graph, _ = load_graph(nodes, edges)
    ours = per_node(graph.betweenness_centrality(nodes).to_df(), nodes)
    peer = igraph.Graph(n=nodes, edges=edges.tolist(), directed=False)
    # igraph counts each unordered pair once, unnormalised; ours is over
    # ordered pairs, normalised by (n - 1)(n - 2).
    theirs = np.asarray(peer.betweenness(directed=False)) * 2 / ((nodes - 1) * (nodes - 2))
    error = float(np.abs(ours - theirs).max())
    assert error < 1e-9, f"exact betweenness differs from igraph's by {error:g}"
    print(
        f"betweenness with every node a pivot, {nodes} nodes, {len(edges)} edges: equal to igraph's"
    )


def against_igraph(
    nodes: int, edges: np.ndarray, repeat: int, seed: int, kept_only: bool = False
) -> None:
    graph, loaded = load_graph(nodes, edges)
    print(
        f"graph: {nodes:,} nodes, {len(edges):,} edges (undirected, simple); loaded in {loaded:.1f} s"
    )
    if kept_only:
        graph.num_nodes().to_df()  # reads and builds the graph
        kept_graph_goals(graph, nodes, edges, repeat, seed)
        return
    start = time.perf_counter()
    peer = igraph.Graph(n=nodes, edges=edges, directed=False)
    print(f"igraph graph built in {time.perf_counter() - start:.1f} s")
    pivots = (
        np.random.default_rng(seed).choice(nodes, size=min(PIVOTS, nodes), replace=False).tolist()
    )
    peers: dict[str, Callable[[], object]] = {
        "pagerank": lambda: peer.pagerank(damping=0.85),
        "weakly connected components": lambda: peer.connected_components(mode="weak").membership,
        "triangle count": lambda: len(peer.list_triangles()),
        f"betweenness ({PIVOTS} pivots)": lambda: peer.betweenness(sources=pivots, directed=False),
    }
    for (name, (fresh, cached, answer)), peer_run in zip(
        time_library(graph, repeat).items(), peers.values(), strict=True
    ):
        theirs, expected = median_s(peer_run, repeat)
        if name == "pagerank":
            check_pagerank(per_node(answer, nodes), expected, "igraph")
            note = f"within {PAGERANK_TOLERANCE:g} of igraph's"
        elif name == "weakly connected components":
            labels = per_node(answer, nodes)
            assert same_partition(labels, np.asarray(expected)), "components differ from igraph's"
            note = f"{len(np.unique(labels)):,} components, the same as igraph's"
        elif name == "triangle count":
            count = int(answer.iloc[0, 0])
            assert count == expected, f"{count} triangles, igraph counts {expected}"
            note = f"{count:,} triangles, as igraph"
        else:
            note = "pivots differ: times only"
        print(
            f"{name}: library {fresh * 1000:.0f} ms (repeated, answer kept: {cached * 1000:.0f} ms); "
            f"igraph {theirs * 1000:.0f} ms ({note})"
        )
        print(f"  ratio library / igraph: {fresh / theirs:.3f} (goal <= 1.0)")
    kept_graph_goals(graph, nodes, edges, repeat, seed)


class OpenMpThreads:
    """igraph's OpenMP threads, set in this process through the runtime igraph ships."""

    def __init__(self) -> None:
        libs = glob.glob(
            os.path.join(os.path.dirname(igraph.__file__), "..", "igraph.libs", "libgomp*")
        )
        self.runtime = ctypes.CDLL(libs[0]) if libs else None
        self.default = self.runtime.omp_get_max_threads() if self.runtime else None

    def settings(self) -> list[tuple[str, int | None]]:
        """(label, threads) to time igraph with: one thread, then its default."""
        if not self.runtime:
            return [("default", None)]
        return [("1 thread", 1), (f"default, {self.default} threads", self.default)]

    def use(self, threads: int | None) -> None:
        if self.runtime and threads:
            self.runtime.omp_set_num_threads(threads)


def kept_graph_goals(graph: Graph, nodes: int, edges: np.ndarray, repeat: int, seed: int) -> None:
    """Degree, components and hop distances on a kept graph, unchanged and after one insert."""
    model = graph.model
    degrees = np.bincount(edges.ravel(), minlength=nodes)
    by_degree = [int(u) for u in np.argsort(-degrees, kind="stable")]
    source = by_degree[0]
    # Sources asked once each: well connected, so each reaches the whole graph.
    fresh_sources = iter(by_degree[1:])

    def distances_from(start: int) -> Callable[[], pd.DataFrame]:
        a, b, hops = graph.Node.ref(), graph.Node.ref(), Float.ref("hops")
        return (
            model.select(b.id, hops).where(graph.distance(from_=a)(a, b, hops), a.id == start).to_df
        )

    hop_name = "hop distances from one node"
    ours: dict[str, Callable[[], pd.DataFrame]] = {
        "degree": graph.degree().to_df,
        "weakly connected components": graph.weakly_connected_component().to_df,
        f"{hop_name}, asked again (its answer kept)": distances_from(source),
    }

    def peer_call(peer: igraph.Graph, name: str, start: int = source) -> pd.DataFrame:
        if name.startswith("degree"):
            return pd.DataFrame({"id": np.arange(nodes), "degree": peer.degree()})
        if name.startswith("weakly"):
            return pd.DataFrame(
                {
                    "id": np.arange(nodes),
                    "component": peer.connected_components(mode="weak").membership,
                }
            )
        reach = np.asarray(peer.distances(source=[start])[0], dtype=np.float64)
        keep = np.isfinite(reach)
        return pd.DataFrame({"id": np.arange(nodes)[keep], "hops": reach[keep]})

    def check(name: str, answer: pd.DataFrame, expected: pd.DataFrame) -> None:
        if name.startswith("weakly"):
            assert same_partition(per_node(answer, nodes), per_node(expected, nodes)), name
            return
        mine = answer.sort_values(answer.columns[0]).to_numpy(dtype=np.float64)
        theirs = expected.sort_values(expected.columns[0]).to_numpy(dtype=np.float64)
        assert mine.shape == theirs.shape and np.array_equal(mine, theirs), (
            f"{name}: answers differ"
        )

    def report(name: str, mine: float, theirs: float, label: str, goal: float | None) -> None:
        verdict = (
            ""
            if goal is None
            else f" ({'met' if mine / theirs <= goal else 'NOT met'}, goal <= {goal})"
        )
        print(
            f"  {name}: library {mine * 1000:.1f} ms, igraph ({label}) {theirs * 1000:.1f} ms: "
            f"ratio {mine / theirs:.2f}{verdict}"
        )

    threads = OpenMpThreads()
    peer = igraph.Graph(n=nodes, edges=edges, directed=False)
    print(
        f"kept graph, {nodes:,} nodes, {len(edges):,} edges; igraph on "
        + " and ".join(label for label, _ in threads.settings())
        + f"; DuckDB on {model.con.execute('SELECT current_setting(?)', ['threads']).fetchall()[0][0]} threads"
    )
    print(
        "unchanged since the last query (goals: degree and components <= 1.0x igraph's call; "
        "a kept answer asked again has none):"
    )
    for name, run in ours.items():
        run()  # the graph is built and kept by the first
        mine, answer = median_s(run, repeat)
        for label, count in threads.settings():
            threads.use(count)
            theirs, expected = median_s(lambda name=name: peer_call(peer, name), repeat)
            check(name, answer, expected)
            report(name, mine, theirs, label, None if "asked again" in name else 1.0)
    threads.use(threads.default)

    # A source not asked before each time: the search runs over the kept graph.
    name = f"{hop_name} not asked before"
    times, answers = [], []
    for _ in range(repeat):
        start = next(fresh_sources)
        run = distances_from(start)
        began = time.perf_counter()
        answers.append((start, run()))
        times.append(time.perf_counter() - began)
    mine = statistics.median(times)
    for label, count in threads.settings():
        threads.use(count)
        peer_times = []
        for start, answer in answers:
            began = time.perf_counter()
            expected = peer_call(peer, name, start)
            peer_times.append(time.perf_counter() - began)
            check(name, answer, expected)
        report(name, mine, statistics.median(peer_times), label, 0.7)
    threads.use(threads.default)

    # One edge inserted through model.con before each question: the first question
    # after the change pays for the graph's upkeep.
    rng = np.random.default_rng(seed)
    next_id = int(model.con.execute("SELECT max(id) FROM edge").fetchall()[0][0]) + 1
    grown = [edges]
    changed = {
        "degree": ours["degree"],
        "weakly connected components": ours["weakly connected components"],
        f"{hop_name}, the first question after the change": distances_from(source),
    }
    print(
        "the first question after one edge inserted through model.con (goals: <= 1.0x igraph "
        "building its graph from the same edges plus its call):"
    )
    for name, run in changed.items():
        times = []
        for _ in range(repeat):
            low, high = sorted(int(x) for x in rng.choice(nodes, size=2, replace=False))
            model.con.execute("INSERT INTO edge VALUES (?)", [next_id])
            model.con.execute("INSERT INTO rel_edge_src_node VALUES (?, ?)", [next_id, low])
            model.con.execute("INSERT INTO rel_edge_dst_node VALUES (?, ?)", [next_id, high])
            next_id += 1
            grown.append(np.array([[low, high]], dtype=edges.dtype))
            start = time.perf_counter()
            answer = run()
            times.append(time.perf_counter() - start)
        mine = statistics.median(times)
        current = np.concatenate(grown)
        for label, count in threads.settings():
            threads.use(count)

            def build_and_call(name: str = name, current: np.ndarray = current) -> pd.DataFrame:
                return peer_call(igraph.Graph(n=nodes, edges=current, directed=False), name)

            theirs, expected = median_s(build_and_call, repeat)
            check(name, answer, expected)
            report(name, mine, theirs, f"build + call, {label}", 1.0)
        threads.use(threads.default)


def against_networkx(edge_count: int, repeat: int, exponent: float, seed: int) -> None:
    nodes = max(edge_count // 10, 10)
    edges = power_law_edges(nodes, edge_count, exponent, seed)
    graph, _ = load_graph(nodes, edges)
    peer = nx.Graph()
    peer.add_nodes_from(range(nodes))
    peer.add_edges_from(edges.tolist())
    try:
        import scipy  # noqa: F401  (networkx's pagerank needs it)

        nx_pagerank, pagerank_note = nx.pagerank, ""
    except ImportError:
        from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python

        nx_pagerank, pagerank_note = (
            _pagerank_python,
            " (networkx's pure-Python pagerank: no scipy)",
        )
    print(f"graph: {nodes:,} nodes, {len(edges):,} edges against networkx")

    def components() -> np.ndarray:
        labels = np.empty(nodes, dtype=np.int64)
        for i, component in enumerate(nx.connected_components(peer)):
            labels[list(component)] = i
        return labels

    peers: dict[str, Callable[[], object]] = {
        # networkx stops at an L1 change below nodes * tol; ours below the tolerance itself.
        "pagerank": lambda: nx_pagerank(peer, alpha=0.85, tol=PAGERANK_TOLERANCE / nodes),
        "weakly connected components": components,
        "triangle count": lambda: sum(nx.triangles(peer).values()) // 3,
        f"betweenness ({PIVOTS} pivots)": lambda: nx.betweenness_centrality(
            peer, k=min(PIVOTS, nodes), seed=seed
        ),
    }
    for (name, (fresh, cached, answer)), peer_run in zip(
        time_library(graph, repeat).items(), peers.values(), strict=True
    ):
        theirs, expected = median_s(peer_run, repeat)
        if name == "pagerank":
            check_pagerank(per_node(answer, nodes), [expected[u] for u in range(nodes)], "networkx")
        elif name == "weakly connected components":
            assert same_partition(per_node(answer, nodes), expected), (
                "components differ from networkx's"
            )
        elif name == "triangle count":
            assert int(answer.iloc[0, 0]) == expected, "triangle count differs from networkx's"
        note = pagerank_note if name == "pagerank" else ""
        print(
            f"{name}: library {fresh * 1000:.1f} ms (repeated, answer kept: {cached * 1000:.1f} ms), "
            f"networkx {theirs * 1000:.1f} ms{note}; ratio networkx / library: {theirs / fresh:.1f}x "
            f"(answer kept: {theirs / cached:.1f}x; goal >= 50x)"
        )


def kernels_alone(binary: Path, nodes: int, edges: np.ndarray, repeat: int) -> None:
    """The engine's kernels timed by the C++ program on the same edge list."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "edges.bin"
        edges.astype(np.int32).tofile(path)
        shown = subprocess.run(
            [
                str(binary),
                str(path),
                "--nodes",
                str(nodes),
                "--repeat",
                str(repeat),
                "--pivots",
                str(PIVOTS),
            ],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
    print("kernels alone (ms):", " | ".join(line.strip() for line in shown.splitlines()[1:]))


def peer_settings() -> str:
    """The peers' versions and thread settings, which move their times (igraph's PageRank 2-4x)."""
    threads = os.environ.get("OMP_NUM_THREADS")
    omp = (
        f"OMP_NUM_THREADS={threads}"
        if threads
        else f"OMP_NUM_THREADS unset: all {os.cpu_count()} cores"
    )
    try:
        import scipy

        with_scipy = f"with scipy {scipy.__version__}"
    except ImportError:
        with_scipy = "without scipy"
    return f"peers: igraph {igraph.__version__} ({omp}); networkx {nx.__version__} {with_scipy}"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument(
        "--exponent", type=float, default=2.3, help="the degree distribution's power law"
    )
    parser.add_argument(
        "--nx-edges", type=int, default=100_000, help="networkx graph's edges; 0 skips it"
    )
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument(
        "--kernels", type=Path, help="the graph_kernels_bench program, to time the kernels alone"
    )
    parser.add_argument(
        "--kept-only",
        action="store_true",
        help="only the kept graph's goals (degree, components, hop distances), not the algorithms",
    )
    args = parser.parse_args()

    print(peer_settings())
    if not args.kept_only:
        check_betweenness_exactly(args.exponent)
    edges = power_law_edges(args.nodes, args.edges, args.exponent, args.seed)
    if args.kernels:
        kernels_alone(args.kernels, args.nodes, edges, args.repeat)
    against_igraph(args.nodes, edges, args.repeat, args.seed, args.kept_only)
    if args.nx_edges and not args.kept_only:
        against_networkx(args.nx_edges, args.repeat, args.exponent, args.seed)


if __name__ == "__main__":
    main()
