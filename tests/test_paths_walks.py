"""Walks run by the engine: regular path queries and hop-bounded walks.

Every answer is checked against a brute-force enumeration of walks written
plainly here (Python's own regular expressions match the label words), or
against a recursive CTE over the same edges.
"""

from __future__ import annotations

import random
import re
from collections import defaultdict

import pandas as pd
import pytest

from korvo_duckdb import rpq
from korvo_duckdb.types import Integer, String

EDGES = {"a": "rel_node_a_node", "b": "rel_node_b_node"}
# Longest walk the brute force lists: beyond every trail, simple path and
# acyclic path of the small graphs below, and past the shortest walks the
# compared answers need.
LONGEST = 8


def build(model, edges: dict, nodes: int = 5, key=Integer):
    N = model.Concept("Node", identify_by={"id": key})
    N.a = model.Relationship(f"{N} a {N:dst}")
    N.b = model.Relationship(f"{N} b {N:dst}")
    value = (lambda i: i) if key is Integer else (lambda i: f"n{i}")
    model.define(*(N.new(id=value(i)) for i in range(1, nodes + 1)))
    for label, pairs in edges.items():
        if pairs:
            rows = ", ".join(f"({value(s)!r}, {value(t)!r})" for s, t in pairs)
            model.con.execute(f"INSERT INTO {EDGES[label]} VALUES {rows}")
    return N


def random_edges(seed: int, nodes: int = 5, count: int = 8) -> dict:
    rng = random.Random(seed)
    edges: dict = {"a": set(), "b": set()}
    # A self-loop and a parallel pair under both labels, every time.
    edges["a"].add((1, 1))
    edges["a"].add((1, 2))
    edges["b"].add((1, 2))
    while sum(map(len, edges.values())) < count:
        label = rng.choice("ab")
        edges[label].add((rng.randint(1, nodes), rng.randint(1, nodes)))
    return {label: sorted(pairs) for label, pairs in edges.items()}


# ----------------------------------------------------------------------
# The brute force
# ----------------------------------------------------------------------


def walks(edges: dict, sources, longest: int = LONGEST):
    """Every walk of at most `longest` hops from each source: (nodes, labels)."""
    out = defaultdict(list)
    for label, pairs in edges.items():
        for s, t in pairs:
            out[s].append((label, t))
    found = []
    stack = [((s,), ()) for s in sources]
    while stack:
        nodes, labels = stack.pop()
        found.append((nodes, labels))
        if len(labels) < longest:
            for label, t in out[nodes[-1]]:
                stack.append((nodes + (t,), labels + (label,)))
    return found


def admitted(nodes: tuple, labels: tuple, restrictor: str) -> bool:
    if restrictor == "TRAIL":
        hops = list(zip(nodes, labels, nodes[1:], strict=False))
        return len(set(hops)) == len(hops)
    if restrictor == "ACYCLIC":
        return len(set(nodes)) == len(nodes)
    if restrictor == "SIMPLE":
        inner = nodes[:-1] if len(nodes) > 1 and nodes[-1] == nodes[0] else nodes
        return len(set(inner)) == len(inner) and nodes[-1] not in nodes[1:-1]
    return True


def python_regex(pattern: rpq.Pattern) -> re.Pattern:
    """The pattern's walker text as a Python regular expression over one letter per label."""
    text = pattern.to_regex_string().replace(" . ", "")
    return re.compile(re.sub(r"`([^`]*)`", lambda m: m.group(1), text))


def matching(edges, sources, pattern, restrictor) -> dict:
    """(source, target) -> sorted list of (length, nodes, labels) of the admitted matching walks."""
    word = python_regex(pattern)
    pairs = defaultdict(list)
    for nodes, labels in walks(edges, sources):
        if word.fullmatch("".join(labels)) and admitted(nodes, labels, restrictor):
            pairs[(nodes[0], nodes[-1])].append((len(labels), nodes, labels))
    return {pair: sorted(found) for pair, found in pairs.items()}


# ----------------------------------------------------------------------
# Asking the engine
# ----------------------------------------------------------------------


def ask(model, start, pattern, selector="ANY_SHORTEST", restrictor="WALK", end=None, **more):
    result = model.rpq(
        start, pattern, end=end, selector=selector, restrictor=restrictor, **more
    ).paths()
    frame = model.select(
        result.path_id, result.src, result.dst, result.length, result.nodes, result.labels,
        result.group, result.rank,
    ).to_df()  # fmt: skip
    answer = defaultdict(list)
    for row in frame.itertuples(index=False):
        nodes = None if pd.api.types.is_scalar(row.nodes) else tuple(row.nodes)
        labels = None if pd.api.types.is_scalar(row.labels) else tuple(row.labels)
        answer[(row.src, row.dst)].append((row.length, nodes, labels, row.group, row.rank))
    assert frame["path_id"].is_unique
    return answer


PATTERNS = {
    "a b*": lambda N: N.a >> N.b.star(),
    "(a|b)+": lambda N: rpq.plus(rpq.alt(N.a, N.b)),
    "a{2,3}": lambda N: rpq.repeat(N.a, 2, 3),
    "b? a": lambda N: rpq.opt(N.b) >> N.a,
    "(a b)*": lambda N: rpq.star(N.a >> N.b),
}
SELECTORS = [
    "ANY",
    "ANY_SHORTEST",
    "ALL_SHORTEST",
    "REACHABLE",
    ("SHORTEST_K", 2),
    ("SHORTEST_K_GROUPS", 2),
    ("ANY_K", 2),
]
RESTRICTORS = ["WALK", "TRAIL", "SIMPLE", "ACYCLIC"]


def check_path(edges, pattern, restrictor, pair, length, nodes, labels):
    """A path the engine lists is a walk of the graph that matches and is admitted."""
    assert nodes[0] == pair[0] and nodes[-1] == pair[1]
    assert len(nodes) == length + 1 and len(labels) == length
    for s, label, t in zip(nodes, labels, nodes[1:], strict=False):
        assert (s, t) in set(edges[label])
    assert python_regex(pattern).fullmatch("".join(labels))
    assert admitted(nodes, labels, restrictor)


def compare(edges, pattern, selector, restrictor, got, want):
    name, k = selector if isinstance(selector, tuple) else (selector, 0)
    # Walks past LONGEST are unseen by the brute force: compare what it settles.
    settled = {pair for pair, found in want.items() if found}
    assert settled <= set(got), f"pairs missing: {sorted(settled - set(got))}"
    for pair, rows in got.items():
        found = want.get(pair, [])
        lengths = sorted(row[0] for row in rows)
        if name != "REACHABLE":
            for length, nodes, labels, *_ in rows:
                check_path(edges, pattern, restrictor, pair, length, nodes, labels)
            assert len({row[1:3] for row in rows}) == len(rows), "a path listed twice"
        if not found:
            assert min(lengths) > LONGEST
            continue
        least = found[0][0]
        if name == "ANY":
            assert len(rows) == 1
        elif name in ("ANY_SHORTEST", "REACHABLE"):
            assert lengths == [least]
        elif name == "ALL_SHORTEST":
            assert sorted(row[1:3] for row in rows) == sorted(f[1:] for f in found if f[0] == least)
        elif name == "SHORTEST_K":
            assert lengths == [f[0] for f in found[:k]]
        elif name == "ANY_K":
            assert len(rows) == min(k, len(found))
        elif name == "SHORTEST_K_GROUPS":
            kept = sorted({f[0] for f in found})[:k]
            assert sorted(row[1:3] for row in rows) == sorted(f[1:] for f in found if f[0] in kept)
            for length, _, _, group, _rank in rows:
                assert group == kept.index(length) + 1
            for group in {row[3] for row in rows}:
                ranks = sorted(row[4] for row in rows if row[3] == group)
                assert ranks == list(range(1, len(ranks) + 1))
        if name != "SHORTEST_K_GROUPS":
            assert all(pd.isna(row[3]) and pd.isna(row[4]) for row in rows)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("pattern_name", sorted(PATTERNS))
def test_every_selector_and_restrictor_matches_the_brute_force(model, seed, pattern_name):
    edges = random_edges(seed)
    N = build(model, edges)
    pattern = PATTERNS[pattern_name](N)
    sources = [1, 2, 3, 4, 5]
    for restrictor in RESTRICTORS:
        want = matching(edges, sources, pattern, restrictor)
        for selector in SELECTORS:
            got = ask(model, sources, pattern, selector, restrictor)
            compare(edges, pattern, selector, restrictor, got, want)


# Each pattern of PATTERNS as a deterministic automaton: state -> label -> state, and the accepting states.
AUTOMATA = {
    "a b*": ({0: {"a": 1}, 1: {"b": 1}}, {1}),
    "(a|b)+": ({0: {"a": 1, "b": 1}, 1: {"a": 1, "b": 1}}, {1}),
    "a{2,3}": ({0: {"a": 1}, 1: {"a": 2}, 2: {"a": 3}}, {2, 3}),
    "(a b)*": ({0: {"a": 1}, 1: {"b": 0}}, {0}),
}


def product_reach(edges: dict, sources, automaton) -> set:
    """(source, node, least length) of every matching walk: a breadth-first search of the product."""
    delta, accepting = automaton
    out = defaultdict(list)
    for label, found in edges.items():
        for s, t in found:
            out[s].append((label, t))
    answer = set()
    for source in sources:
        seen, frontier, reached, length = {(source, 0)}, [(source, 0)], set(), 0
        while frontier:
            for node, state in frontier:
                if state in accepting and node not in reached:
                    reached.add(node)
                    answer.add((source, node, length))
            following = []
            for node, state in frontier:
                for label, t in out[node]:
                    step = (t, delta.get(state, {}).get(label))
                    if step[1] is not None and step not in seen:
                        seen.add(step)
                        following.append(step)
            frontier, length = following, length + 1
    return answer


@pytest.mark.parametrize("seed", range(2))
def test_reachable_over_one_kept_graph_matches_a_product_search_pattern_after_pattern(model, seed):
    # One graph kept across questions of differing patterns (differing automaton
    # sizes) and sources, each asked twice: the second answer comes from what the
    # engine kept of the first.
    edges = random_edges(seed, nodes=60, count=150)
    N = build(model, edges, nodes=61)
    rng = random.Random(seed)
    for round_ in range(3):
        # the same sources for every pattern of a round: only the pattern tells the questions apart
        sources = rng.sample(range(1, 62), 4) + [999]
        for name in rng.sample(sorted(AUTOMATA), len(AUTOMATA)):
            r = model.rpq(sources, PATTERNS[name](N), selector="REACHABLE").paths()
            query = model.select(r.src, r.dst, r.length)
            want = product_reach(edges, sources, AUTOMATA[name])
            for _ in range(2):
                got = set(query.to_df().itertuples(index=False, name=None))
                assert got == want, f"{name}, round {round_}"


@pytest.mark.parametrize("selector", ["REACHABLE", "ALL_SHORTEST", ("SHORTEST_K", 2)])
def test_a_question_of_the_ends_alone_answers_every_paths_ends(model, selector):
    # Reading only src and dst, the search answers the ends alone; each path
    # still gives its row, so a pair reached by two paths comes twice, as it
    # does beside the paths' other columns (asked first, and kept).
    edges = random_edges(4, nodes=30, count=90)
    N = build(model, edges, nodes=31)
    sources = [1, 2, 3, 999]
    pattern = PATTERNS["(a|b)+"](N)
    r = model.rpq(sources, pattern, selector=selector).paths()
    full = model.select(r.src, r.dst, r.length)
    ends = model.select(r.src, r.dst)
    assert "drev_rpq_ends(" in ends.to_sql() and "drev_rpq_ends(" not in full.to_sql()
    want = sorted(full.to_df()[["src", "dst"]].itertuples(index=False, name=None))
    assert sorted(ends.to_df().itertuples(index=False, name=None)) == want
    if selector == "REACHABLE":
        reached = product_reach(edges, sources, AUTOMATA["(a|b)+"])
        assert want == sorted((s, t) for s, t, _ in reached)
    else:
        assert len(set(want)) < len(want)  # pairs more than one path reaches


# ----------------------------------------------------------------------
# Hop-bounded walks over one relationship
# ----------------------------------------------------------------------

WALK_COUNTS = """
WITH RECURSIVE w(s, t, n) AS (
    SELECT id, id, 0 FROM node
    UNION ALL
    SELECT w.s, e.target_id, w.n + 1 FROM w JOIN rel_node_a_node e ON e.source_id = w.t WHERE w.n < ?
) SELECT s, t, n, count(*) FROM w WHERE n >= ? GROUP BY ALL
"""


@pytest.mark.parametrize("bounds", [(1, 1), (1, 3), (0, 2), (2, 4)])
def test_hop_bounded_walks_equal_a_recursive_cte(model, bounds):
    edges = random_edges(1)
    N = build(model, edges)
    u, v = N.ref(), N.ref()
    p = model.path(u, N.a.repeat(*bounds), v).all_paths()
    frame = model.select(
        u.id.alias("s"), v.id.alias("t"), p.path_id, p.length, p.nodes["index"].alias("step"),
        p.nodes(None).alias("node"),
    ).to_df()  # fmt: skip
    per_walk = frame.drop_duplicates("path_id")
    got = sorted(
        per_walk.groupby(["s", "t", "length"]).size().reset_index().itertuples(index=False)
    )
    want = model.con.execute(WALK_COUNTS, [bounds[1], bounds[0]]).fetchall()
    assert [tuple(row) for row in got] == sorted(want)
    pairs = set(edges["a"])
    for _, rows in frame.groupby("path_id"):
        rows = rows.sort_values("step")
        nodes = rows["node"].tolist()
        assert rows["step"].tolist() == list(range(len(nodes)))
        assert nodes[0] == rows["s"].iloc[0] and nodes[-1] == rows["t"].iloc[0]
        assert all((s, t) in pairs for s, t in zip(nodes, nodes[1:], strict=False))


# ----------------------------------------------------------------------
# Where a regular path query starts and ends
# ----------------------------------------------------------------------

CHAIN = {"a": [(1, 2), (2, 3), (3, 4), (4, 5), (5, 1)], "b": [(2, 5)]}


def pairs(frame) -> list:
    return sorted(map(tuple, frame.itertuples(index=False)))


def test_literal_concept_and_filtered_starts(model):
    N = build(model, CHAIN)
    plus_a = rpq.plus(N.a)

    def reach(start, **more):
        r = model.rpq(start, plus_a, selector="REACHABLE", **more).paths()
        return pairs(model.select(r.src, r.dst, r.length).to_df())

    everyone = reach(N)
    assert everyone == sorted((s, t, (t - s) % 5 or 5) for s in range(1, 6) for t in range(1, 6))
    assert reach([2, 4]) == [row for row in everyone if row[0] in (2, 4)]
    assert reach(3) == [row for row in everyone if row[0] == 3]
    assert reach(N, start_where=N.id <= 2) == [row for row in everyone if row[0] <= 2]
    assert reach([]) == []
    # A start that no edge names is still a source: the empty path matches it alone.
    m = model.rpq([1, 99], rpq.star(N.b), selector="ANY_SHORTEST").paths()
    assert pairs(model.select(m.src, m.dst, m.length).to_df()) == [(1, 1, 0), (99, 99, 0)]


def test_the_end_joins_the_walk_without_narrowing_it(model):
    N = build(model, CHAIN)
    v = N.ref()
    r = model.rpq([1], rpq.plus(rpq.alt(N.a, N.b)), end=v).paths()
    frame = model.where(v.id >= 4).select(r.dst, v.id.alias("end"), r.length).to_df()
    assert pairs(frame) == [(4, 4, 3), (5, 5, 2)]


def test_text_keys_and_a_key_held_on_the_source_table(model):
    edges = random_edges(2)
    N = build(model, edges, key=String)
    pattern = N.a >> rpq.star(N.b)
    got = ask(model, [f"n{i}" for i in range(1, 6)], pattern)
    want = matching(
        {label: [(f"n{s}", f"n{t}") for s, t in found] for label, found in edges.items()},
        [f"n{i}" for i in range(1, 6)],
        pattern,
        "WALK",
    )
    assert {pair: sorted(r[0] for r in rows) for pair, rows in got.items()} == {
        pair: [found[0][0]] for pair, found in want.items()
    }


def test_a_relationship_stored_as_a_foreign_key(model):
    from korvo_duckdb import ForeignKey

    N = model.Concept("Node", identify_by={"id": Integer})
    N.parent = model.Relationship(f"{N} has parent {N:parent}", mapped_to=ForeignKey("parent_id"))
    model.define(*(N.new(id=i) for i in range(1, 7)))
    model.con.execute("UPDATE node SET parent_id = id - 1 WHERE id > 1 AND id <> 4")
    r = model.rpq([6, 3], rpq.plus(N.parent), selector="ALL_SHORTEST").paths()
    got = pairs(model.select(r.src, r.dst, r.length).to_df())
    assert got == [(3, 1, 2), (3, 2, 1), (6, 4, 2), (6, 5, 1)]


# ----------------------------------------------------------------------
# Refusals
# ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda N: rpq.repeat(N.a, 3, 1), "{3,1}"),
        (lambda N: rpq.seq(), "empty"),
    ],
)
def test_patterns_the_walker_refuses(model, make, message):
    N = build(model, CHAIN)
    r = model.rpq([1], make(N)).paths()
    with pytest.raises(Exception, match="drev") as caught:
        model.select(r.src, r.dst).to_df()
    assert message in str(caught.value)


def test_a_search_past_its_budget_stops_naming_the_setting(model):
    dense = {"a": [(s, t) for s in range(1, 8) for t in range(1, 8) if s != t], "b": []}
    N = build(model, dense, nodes=7)
    model.con.execute("SET drev_path_search_budget = 1000")
    r = model.rpq([1], rpq.plus(N.a), selector="ALL_SHORTEST", restrictor="ACYCLIC").paths()
    with pytest.raises(Exception, match="drev_path_search_budget"):
        model.select(r.src, r.dst).to_df()
    # An unbounded walk over a cycle stops the same way rather than running forever.
    from korvo_duckdb.path import RepeatPattern

    u, v = N.ref(), N.ref()
    p = model.path(u, RepeatPattern(N.a, 1, None), v).all_paths()
    with pytest.raises(Exception, match="drev_path_search_budget"):
        model.select(u.id, v.id, p.path_id).to_df()
    model.con.execute("RESET drev_path_search_budget")
    assert len(model.select(r.src, r.dst).to_df()) == 6
    # The answer the engine kept does not outrun a lower budget asked again.
    model.con.execute("SET drev_path_search_budget = 1000")
    with pytest.raises(Exception, match="drev_path_search_budget"):
        model.select(r.src, r.dst).to_df()


def test_a_zero_width_repeat_matches_the_empty_path_only(model):
    N = build(model, CHAIN)
    r = model.rpq([1, 2], rpq.repeat(N.a, 0, 0)).paths()
    assert pairs(model.select(r.src, r.dst, r.length).to_df()) == [(1, 1, 0), (2, 2, 0)]


def test_a_walks_own_filters_and_the_node_at_one_position(model):
    N = build(model, CHAIN)
    u, v = N.ref(), N.ref()
    pattern = model.path(u, N.a.repeat(2, 2), v).where(u.id <= 2)
    p = pattern.all_paths()
    # Walks of two hops from nodes 1 and 2 only; each row is the node at step 1.
    frame = model.select(u.id.alias("s"), v.id.alias("t"), p.nodes(1).alias("middle")).to_df()
    assert pairs(frame) == [(1, 3, 2), (2, 4, 3)]


def test_a_walk_made_after_the_models_first_queries_brings_its_filters(model):
    # The model answers queries before any walk exists over it; the first
    # walk must still bring its pattern's filter and its position's filter.
    N = build(model, CHAIN)
    u, v = N.ref(), N.ref()
    assert len(model.select(u.id).to_df()) == 5
    p = model.path(u, N.a.repeat(2, 2), v).where(u.id <= 2).all_paths()
    frame = model.select(u.id.alias("s"), v.id.alias("t"), p.nodes(1).alias("middle")).to_df()
    assert pairs(frame) == [(1, 3, 2), (2, 4, 3)]


def test_a_concept_cast_over_a_walks_nodes_reads_each_nodes_row(model):
    N = build(model, CHAIN)
    N.weight = model.Property(f"{N} weighs {Integer:weight}")
    model.con.execute("UPDATE node SET weight = id * 10")
    u, v = N.ref(), N.ref()
    p = model.path(u, N.a.repeat(2, 2), v).all_paths()
    frame = model.where(u.id == 1).select(p.nodes["index"].alias("step"), N(p.nodes).weight).to_df()
    assert pairs(frame) == [(0, 10), (1, 20), (2, 30)]


def test_a_walk_starts_only_where_the_query_filters_its_start(model):
    """The start's own filters narrow the walk's sources: a search every node
    would start would pass the budget; one node's does not."""
    dense = {"a": [(s, t) for s in range(1, 8) for t in range(1, 8) if s != t], "b": []}
    N = build(model, dense, nodes=7)
    model.con.execute("SET drev_path_search_budget = 1000")
    u, v = N.ref(), N.ref()
    p = model.path(u, N.a.repeat(1, 3), v).all_paths()
    frame = model.where(u.id == 1).select(p.path_id, p.length).to_df().drop_duplicates()
    assert frame.groupby("length").size().to_dict() == {1: 6, 2: 36, 3: 216}
    with pytest.raises(Exception, match="drev_path_search_budget"):
        model.select(p.path_id).to_df()
