"""Run the benches and write what they print into bench/README.md and the README's table.

Every figure in bench/README.md stands between two marker comments,
``<!-- figures:NAME -->`` and ``<!-- /figures:NAME -->``, and is what the bench
printed, copied verbatim with the date, the command, the machine's cores and
its load average before and after the run, and the peers' thread settings.
Nothing between the markers is typed by hand: a block this script has no
saved output for is left as it stands (and says so itself).

Each run's output is saved in bench/results/NAME.txt, so the tables can be
written again without running anything (``--from-saved``). The headline table
of the top-level README (between ``<!-- headline-figures -->`` and
``<!-- /headline-figures -->``) is made from the same saved outputs: each row
takes one ratio from a line the bench printed; a row whose bench has no saved
output says "not regenerated" and keeps the last figure typed by hand, with
its date.

Run: .venv/bin/python bench/refresh_figures.py [NAME ...] [--quick] [--from-saved] [--save-only] [--list]
  NAME: the benches to run (see --list); --quick runs the set that takes a few
  minutes in all; --from-saved runs nothing and rewrites from bench/results/.
"""

from __future__ import annotations

import argparse
import datetime
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH_README = ROOT / "bench" / "README.md"
README = ROOT / "README.md"
RESULTS = ROOT / "bench" / "results"
PYTHON = ".venv/bin/python"
RUN_LIMIT_S = 1800


@dataclass(frozen=True)
class Headline:
    """One row of the README's headline table: a ratio read from a printed line."""

    label: str
    pattern: str  # group 1 is the figure shown
    goal: str
    last_typed: str  # the figure the README showed before it was regenerated, with its date


@dataclass(frozen=True)
class Bench:
    name: str
    args: tuple[str, ...]
    quick: bool = False
    headlines: tuple[Headline, ...] = field(default_factory=tuple)
    env: tuple[tuple[str, str], ...] = ()  # set for the run, shown in its command
    limit_s: int = RUN_LIMIT_S  # a run still going after this is stopped

    @property
    def command(self) -> str:
        return " ".join([*(f"{k}={v}" for k, v in self.env), PYTHON, *self.args])


BENCHES = (
    Bench(
        "engine_core",
        ("bench/engine_core.py",),
        quick=True,
    ),
    Bench(
        "proxy_overhead",
        ("bench/proxy_overhead.py",),
        quick=True,
        headlines=(
            Headline(
                "10,000 point SELECTs through `model.con` / a bare connection",
                r"10,000 point SELECTs:.*ratio ([0-9.]+)",
                "lower is better",
                "1.01-1.13 (2026-12, typed by hand)",
            ),
        ),
    ),
    Bench(
        "serialise_query",
        ("bench/serialise_query.py",),
        quick=True,
        headlines=(
            Headline(
                "clone and serialise a 10-variable query / `copy.deepcopy`",
                r"clone \+ serialise\s+[0-9.]+ us\s+([0-9.]+x)",
                "lower is better",
                "0.80x (2026-12, typed by hand)",
            ),
        ),
    ),
    Bench(
        "catalog_sync",
        ("bench/catalog_sync.py",),
        quick=True,
        headlines=(
            Headline(
                "forced re-registration of a 200-concept model / its statements run bare",
                r"forced full re-registration: .*\(ratio ([0-9.]+)\)",
                "lower is better",
                "1.28 (2026-12, typed by hand)",
            ),
        ),
    ),
    Bench(
        "aggregate_query",
        ("bench/aggregate_query.py",),
        quick=True,
        headlines=(
            Headline(
                "per-group aggregate over 1M rows, the engine's query table / hand SQL",
                r"^per-group aggregate over .*ratio ([0-9.]+)",
                "<= 1.05",
                "0.95 (2026-12, typed by hand)",
            ),
            Headline(
                "the same through `to_df` / hand SQL",
                r"^per-group aggregate through to_df:.*ratio ([0-9.]+)",
                "lower is better",
                "1.01-1.07 (2026-12, typed by hand)",
            ),
        ),
    ),
    Bench("compile_query", ("bench/compile_query.py",), quick=True),
    Bench(
        "requirements_overhead",
        ("bench/requirements_overhead.py",),
        quick=True,
    ),
    Bench(
        "datalog_narrowing",
        ("bench/datalog_narrowing.py",),
        quick=True,
        headlines=(
            Headline(
                "settling one added rule / (2 x the hand-written INSERT ... SELECT + 2 ms)",
                r"^goal: added rule alone .* = ([0-9.]+) \(<= 1\)",
                "<= 1",
                "0.89 of the goal (2026-12, typed by hand)",
            ),
        ),
    ),
    Bench("datalog_small", ("bench/datalog_small.py",), quick=True),
    Bench(
        "literal_lookups",
        ("bench/literal_lookups.py",),
        quick=True,
        headlines=(
            Headline(
                "10,000 literal entities with a lookup each in one `define` / one INSERT ... SELECT",
                r"ratio[^0-9]*([0-9.]+)",
                "<= 3",
                "0.92-0.99 (2026-12-28, typed by hand)",
            ),
        ),
    ),
    Bench("geometry", ("bench/geometry.py",), quick=True),
    Bench(
        "incremental_views",
        ("bench/incremental_views.py", "--facts", "1000000"),
        quick=True,
        headlines=(
            Headline(
                "a view's upkeep of 1,000 written rows, against DuckDB recomputing it",
                r"ratio recompute by SQL / upkeep: ([0-9.]+x)",
                ">= 3x",
                "1.3x (2026-12, typed by hand)",
            ),
            Headline(
                "a 10,000-row INSERT kept by one view / the same INSERT without it",
                r"ratio with / without: ([0-9.]+x)",
                "<= 2x",
                "8.1x (2026-12, typed by hand)",
            ),
        ),
    ),
    Bench(
        "optimisation",
        ("bench/optimisation.py",),
        quick=True,
    ),
    Bench(
        "prescriptive_quick",
        ("bench/prescriptive.py", "--quick", "--repeat", "5"),
        quick=True,
        headlines=(
            Headline(
                "a 100 x 100 transport problem with its flows as a DataFrame / highspy direct",
                r"^ratio total with the flows ours / highspy direct: ([0-9.]+)",
                "<= 2",
                "not measured before",
            ),
            Headline(
                "its build alone / linopy's",
                r"^ratio build time ours / linopy's: ([0-9.]+)",
                "<= 0.2",
                "1.91 (2026-12-28)",
            ),
            Headline(
                "solving it again after one supply changed / highspy direct's re-solve",
                r"^ratio re-solve after one supply ours / highspy direct: ([0-9.]+)",
                "<= 3",
                "not measured before",
            ),
            Headline(
                "solving it again after one cost changed / highspy direct's re-solve",
                r"^ratio re-solve after one cost ours / highspy direct: ([0-9.]+)",
                "<= 3",
                "not measured before",
            ),
        ),
    ),
    Bench(
        "graph_algorithms",
        ("bench/graph_algorithms.py",),
        headlines=(
            Headline(
                "PageRank, library / igraph (100k nodes, 1M edges)",
                r"^pagerank: library [^\n]*igraph[^\n]*\n\s+ratio library / igraph: ([0-9.]+)",
                "<= 1.0",
                "0.23 at 1M nodes / 10M edges (2026-12, typed by hand)",
            ),
            Headline(
                "degree to a DataFrame on the kept graph, library / igraph on one thread",
                r"^  degree: library [0-9.]+ ms, igraph \(1 thread\) [0-9.]+ ms: ratio ([0-9.]+)",
                "<= 2.0",
                "23-26 before the graph was kept (2026-12-28, the issue's figure)",
            ),
            Headline(
                "hop distances from a node not asked before, kept graph, library / igraph on one thread",
                r"^  hop distances from one node not asked before: library [0-9.]+ ms, "
                r"igraph \(1 thread\) [0-9.]+ ms: ratio ([0-9.]+)",
                "<= 0.7",
                "0.51 (2026-12-29, typed by hand)",
            ),
            Headline(
                "PageRank, networkx (with scipy) / library (100k edges)",
                r"^pagerank: .*networkx .*ratio networkx / library: ([0-9.]+x)",
                ">= 50x",
                "155x (2026-12, typed by hand)",
            ),
        ),
    ),
    # igraph's PageRank moves 2-4x with its OpenMP threads: the same bench on one thread.
    Bench(
        "graph_algorithms_one_thread",
        ("bench/graph_algorithms.py", "--nx-edges", "0"),
        env=(("OMP_NUM_THREADS", "1"),),
        headlines=(
            Headline(
                "PageRank, library / igraph on one OpenMP thread",
                r"^pagerank: library [^\n]*igraph[^\n]*\n\s+ratio library / igraph: ([0-9.]+)",
                "<= 1.0",
                "none before",
            ),
        ),
    ),
    Bench(
        "datalog",
        ("bench/datalog.py",),
        headlines=(
            Headline(
                "dense closure, 2k nodes / 6k edges, fresh: recursive CTE / rules",
                r"transitive closure, 2000 nodes, 6000 random edges \[memory road, fresh\]: "
                r"CTE / rules ([0-9.]+)",
                ">= 5",
                "2.2-2.4 (2026-12-20, typed by hand)",
            ),
            Headline(
                "the same, rules / igraph",
                r"transitive closure, 2000 nodes, 6000 random edges against igraph "
                r"\[memory road, fresh\]: rules / igraph ([0-9.]+)",
                "<= 1",
                "0.81-1.16 (2026-12-20, typed by hand)",
            ),
            Headline(
                "sparse closure, 10k nodes / 10k edges, fresh: recursive CTE / rules",
                r"transitive closure, 10000 nodes, 10000 random edges \[memory road, fresh\]: "
                r"CTE / rules ([0-9.]+)",
                ">= 5",
                "0.48 (2026-12-20, typed by hand)",
            ),
            Headline(
                "single-source distances, 10k nodes / 30k edges, fresh: recursive CTE / rules",
                r"single-source shortest distances, .* \[memory road, fresh\]: CTE / rules ([0-9.]+)",
                ">= 3",
                "3.57-4.37 (2026-12-20, typed by hand)",
            ),
            Headline(
                "bound question after an edit, 1,500 stops / 1,950 links, alone: "
                "question + next statement / CTE from the stop",
                r"bound question, .* alone, after an edit: question / CTE ([0-9.]+)",
                "<= 2",
                "10-23 (2026-12-28, typed by hand)",
            ),
            Headline(
                "bound question after an edit, 1,500 stops / 1,950 links, with two other "
                "recursive relations: question + next statement / CTE from the stop",
                r"bound question, .* with two other recursive relations, after an edit: "
                r"question / CTE ([0-9.]+)",
                "<= 2",
                "46-70 (2026-12-28, typed by hand)",
            ),
            Headline(
                "the same on the user's own tables (hop derived by a rule), alone: "
                "question + next statement / CTE from the stop",
                r"bound question on the user's own tables, .* alone, after an edit: "
                r"question / CTE ([0-9.]+)",
                "<= 2",
                "16-29 (2026-12-28, typed by hand)",
            ),
            Headline(
                "the same on the user's own tables, with two other recursive relations",
                r"bound question on the user's own tables, .* with two other recursive "
                r"relations, after an edit: question / CTE ([0-9.]+)",
                "<= 2",
                "none before",
            ),
            Headline(
                "bound question asked again unchanged, 1,500 stops / 1,950 links, alone: "
                "question + next statement / CTE from the stop",
                r"bound question, .* alone, unchanged: question / CTE ([0-9.]+)",
                "<= 0.5",
                "0.63 (2026-12-28)",
            ),
            Headline(
                "the same, with two other recursive relations",
                r"bound question, .* with two other recursive relations, unchanged: "
                r"question / CTE ([0-9.]+)",
                "<= 0.5",
                "0.69 (2026-12-28)",
            ),
            Headline(
                "the same on the user's own tables, alone",
                r"bound question on the user's own tables, .* alone, unchanged: "
                r"question / CTE ([0-9.]+)",
                "<= 0.5",
                "0.87 (2026-12-28)",
            ),
            Headline(
                "the same on the user's own tables, with two other recursive relations",
                r"bound question on the user's own tables, .* with two other recursive "
                r"relations, unchanged: question / CTE ([0-9.]+)",
                "<= 0.5",
                "0.97 (2026-12-28)",
            ),
            Headline(
                "reachability from one bound node, 10k nodes / 30k edges: recursive CTE / rules",
                r"reachability from node \d+, .*: CTE / goal ([0-9.]+)",
                ">= 1",
                "0.21 (2026-12-28, typed by hand)",
            ),
            Headline(
                "the same, plain DuckDB storing the CTE's answer as the rules must (edges "
                "read, keyed INSERT, track rows, COMMIT): recursive CTE / that floor",
                r"floor \(plain DuckDB: the edges read, .* CTE / floor +([0-9.]+)",
                "(the road's floor)",
                "none before",
            ),
            Headline(
                "the same asked as a question, fresh (answered by a search from the node): "
                "recursive CTE / question",
                r"question, fresh \(to_df\) : .* CTE / question +([0-9.]+)",
                "(>= 1)",
                "none before",
            ),
            Headline(
                "all-pairs distances, 1k nodes / 3k edges, fresh: recursive CTE / rules",
                r"all-pairs shortest distances, .* \[memory road, fresh\]: CTE / rules ([0-9.]+)",
                ">= 5",
                "9.9-11.8 (2026-12-20, typed by hand)",
            ),
        ),
    ),
    Bench(
        "graph_algorithms_full",
        ("bench/graph_algorithms.py", "--nodes", "1000000", "--edges", "10000000", "--repeat", "1"),
        headlines=(
            Headline(
                "PageRank at 1M nodes / 10M edges, library / igraph",
                r"^pagerank: library [^\n]*igraph[^\n]*\n\s+ratio library / igraph: ([0-9.]+)",
                "<= 1.0",
                "0.23 (2026-12-18, typed by hand)",
            ),
            Headline(
                "betweenness, 100 pivots, at that size, library / igraph",
                r"^betweenness \(100 pivots\): library [^\n]*igraph[^\n]*\n\s+ratio library / igraph: ([0-9.]+)",
                "<= 1.0",
                "0.044 (2026-12-18, typed by hand)",
            ),
        ),
    ),
    Bench("datalog_full", ("bench/datalog.py", "--full")),
    Bench(
        "datalog_cycle",
        ("bench/datalog.py", "--cycle-only"),
        headlines=(
            Headline(
                "the user's cycle (INSERT through `model.con`, bound question, "
                "`SELECT count(*) FROM stops`) / the same on a bare connection",
                r"whole round / bare connection\s*:.*ratio median\s+([0-9.]+)",
                "<= 2",
                "14.5 (2026-12-29, measured by hand)",
            ),
            Headline(
                "a read of a table no rule writes right after an edit / the bare read",
                r"read of stops after an edit / bare read\s*:.*ratio median\s+([0-9.]+)",
                "<= 1.1",
                "none before",
            ),
            Headline(
                "a whole read of a 358k-pair closure after one new link / recursive CTE of it",
                r"whole read of reach after an edit / recursive CTE\s*:.*ratio median\s+([0-9.]+)",
                "in proportion to the pairs changed",
                "none before",
            ),
            Headline(
                "a whole read of that closure after one open link deleted or closed / "
                "recursive CTE of it",
                r"whole read of reach after a deletion / recursive CTE\s*:.*ratio median\s+([0-9.]+)",
                "in proportion to the pairs changed",
                "0.70-0.75 (2026-12-30, the stratum derived whole)",
            ),
        ),
    ),
    Bench(
        "paths",
        ("bench/paths.py",),
        headlines=(
            Headline(
                "ANY_SHORTEST from 100 sources, 100k nodes / 300k edges: recursive CTE / library",
                r"^ANY_SHORTEST from .*: ([0-9.]+x)$",
                ">= 5x",
                "23x (2026-12-18, typed by hand)",
            ),
            Headline(
                "REACHABLE from one source: recursive CTE / library",
                r"^REACHABLE from node .*: ([0-9.]+x)$",
                ">= 10x",
                "0.51x (2026-12-18, typed by hand)",
            ),
            Headline(
                "REACHABLE from sources not asked before: recursive CTE / library",
                r"^REACHABLE from \d+ sources not asked before.*: ([0-9.]+x)$",
                ">= 3x",
                "2.08x (2026-12-28, typed by hand)",
            ),
        ),
    ),
    Bench(
        "query_overhead",
        ("bench/query_overhead.py",),
        headlines=(
            Headline(
                "a filter over 1M persons, warm `to_df` / hand SQL",
                r"^filter\s+\S+\s+\S+\s+([0-9.]+)",
                "lower is better",
                "1.02-1.04 (2026-12-17, typed by hand)",
            ),
        ),
    ),
    Bench(
        "analytic_shapes",
        ("bench/analytic_shapes.py",),
        headlines=(
            Headline(
                "twelve analytic shapes at 1M rows, median of library / hand SQL",
                r"^median ratio over the 12 shapes timed: ([0-9.]+)",
                "<= 1.1",
                "1.03-1.07 (2026-12-17, typed by hand)",
            ),
        ),
    ),
    Bench(
        "tpch",
        ("bench/tpch.py",),
        headlines=(
            Headline(
                "TPC-H Q18 at scale factor 1 (6M line items), library / the standard SQL",
                r"^Q18 +\S+ +\S+ +([0-9.]+)",
                "<= 1.2",
                "2.7-2.8 (2026-12-28, measured for the issue)",
            ),
            Headline(
                "TPC-H Q15 at SF 1, library / the standard SQL",
                r"^Q15 +\S+ +\S+ +([0-9.]+)",
                "<= 1.2",
                "1.26-1.43 (2026-12-28, measured for the issue)",
            ),
            Headline(
                "TPC-H Q8 at SF 1, library / the standard SQL",
                r"^Q8 +\S+ +\S+ +([0-9.]+)",
                "<= 1.2",
                "1.08-1.6 (2026-12-28, measured for the issue)",
            ),
            Headline(
                "every TPC-H question Korvo asks at SF 1, median of library / the standard SQL",
                r"^median ratio over the \d+ questions timed: ([0-9.]+)",
                "<= 1.05",
                "not measured before",
            ),
            Headline(
                "the same, the largest",
                r"^median ratio over the \d+ questions timed: [0-9.]+; largest ([0-9.]+)",
                "<= 1.2",
                "not measured before",
            ),
        ),
    ),
    Bench(
        "startup",
        ("bench/startup.py",),
        quick=True,
        headlines=(
            Headline(
                "`Model()` in a fresh interpreter / (2 x `duckdb.connect()` + the engine's LOAD)",
                r"^Model\(\) / \(2 x connect \+ LOAD\): ([0-9.]+)",
                "<= 1",
                "135-150 ms against 47 ms for connect (2026-12-28, measured for the issue)",
            ),
        ),
    ),
    Bench(
        "declare_model",
        ("bench/declare_model.py",),
        headlines=(
            Headline(
                "declaring 2,400 members / the library's own DDL run bare",
                r"^ratio library / its own DDL: ([0-9.]+)",
                "lower is better",
                "1.23-1.39 (2026-12-17, typed by hand)",
            ),
        ),
    ),
    Bench(
        "load_facts",
        ("bench/load_facts.py",),
        headlines=(
            Headline(
                "loading 1M rows as entities, `data` + `define` / INSERT ... SELECT",
                r"^items \(five properties, a bridge\)\n(?:.*\n){2}\s+ratio:\s+([0-9.]+)",
                "<= 1.3",
                "1.04-1.21 (2026-12-17, typed by hand)",
            ),
        ),
    ),
    Bench(
        "datalog_view_kept",
        ("bench/datalog_view_kept.py",),
        headlines=(
            Headline(
                "a sparse closure kept by a view after one edge in, one out: evaluation / view",
                r"^closure of 10000 nodes.*evaluation / view-kept ([0-9.]+x)",
                ">= 20x",
                "0.1-0.3x (2026-12-19, typed by hand)",
            ),
        ),
    ),
    Bench(
        "forecast_steps",
        ("bench/forecast_steps.py",),
        headlines=(
            Headline(
                "a forecast step over 4,000 rows: re-featuring / incremental",
                r"^4000 rows.*\n\s+whole step .*ratio\s+([0-9.]+)",
                "higher is better",
                "3.78 (2026-12-19, typed by hand)",
            ),
        ),
    ),
    Bench(
        "gnn",
        ("bench/gnn.py",),
        headlines=(
            Headline(
                "100 GNN epochs over 300 nodes on torch / a plain torch_geometric SAGE",
                r"ratio library / peer at 300 nodes: ([0-9.]+)",
                "<= 1.3",
                "about 2 (2026-12-28, in the issue that asked for it)",
            ),
            Headline(
                "ten GNN epochs over 50k nodes on torch / a plain torch_geometric SAGE",
                r"ratio library / peer at 50000 nodes: ([0-9.]+)",
                "<= 1.3",
                "1.14 against the same network by hand (2026-12-19, typed by hand)",
            ),
            Headline(
                "the GNN's edge read at 1M edges, tables unchanged / the rows it replaced",
                r"ratio kept / before: ([0-9.]+)",
                "lower is better",
                "none (new, 2026-12-28)",
            ),
        ),
    ),
    Bench(
        "gnn_quality",
        ("bench/gnn_quality.py",),
        quick=True,
        headlines=(
            Headline(
                "held-out accuracy, a plain two-layer SAGE minus the GNN, worst of 3 tasks x 2 back ends",
                r"largest accuracy gap to the peer: ([+-][0-9.]+)",
                "<= 0.03",
                "none before",
            ),
        ),
    ),
    Bench(
        "text_features",
        ("bench/text_features.py",),
        headlines=(
            Headline(
                "held-out accuracy on unseen synonyms, sentence model minus hashing, worse of 2 back ends",
                r"smallest sentence-minus-hash accuracy gap: ([+-][0-9.]+)",
                ">= 0.25",
                "none before",
            ),
            Headline(
                "paraphrased questions, top-1 example hits by embeddings / by shared words",
                r"embeddings / lexical top-1 hits: ([0-9.]+x)",
                ">= 2x",
                "none before",
            ),
        ),
    ),
    Bench(
        "flatten",
        ("bench/flatten.py",),
        headlines=(
            Headline(
                "flattening 1M roots with two 5M-row children and a cutoff window / hand SQL",
                r"ratio library / hand SQL: ([0-9.]+)",
                "<= 1.1",
                "none before",
            ),
            Headline(
                "the same features in pandas / the flattening",
                r"pandas / library: ([0-9.]+x)",
                ">= 3x",
                "none before",
            ),
        ),
    ),
    Bench(
        "gnn_inference",
        ("bench/gnn_inference.py",),
        headlines=(
            Headline(
                "predictions for 100k nodes in the engine / ONNX Runtime's Python API",
                r"^gnn inference, .*ratio ([0-9.]+)",
                "<= 1.2",
                "0.89 (2026-12-19, typed by hand)",
            ),
        ),
    ),
    Bench(
        "prescriptive",
        # Five turns a side, linopy and the library in alternating pairs: HiGHS's
        # own run at a million variables moves by a tenth from run to run, as
        # much as the goal on the whole, and linopy's build by half.
        ("bench/prescriptive.py", "--repeat", "5"),
        headlines=(
            Headline(
                "a 1M-variable transport problem end to end / linopy, same HiGHS",
                r"^ratio end to end ours / linopy's: ([0-9.]+)",
                "<= 1.1",
                "1.71 (2026-12-18, typed by hand)",
            ),
            Headline(
                "its build alone / linopy's",
                r"^ratio build time ours / linopy's: ([0-9.]+)",
                "<= 1.5",
                "6.6 (2026-12-18, typed by hand)",
            ),
        ),
    ),
    Bench(
        "nlq_time_limit",
        ("bench/nlq_time_limit.py",),
        quick=True,
        headlines=(
            Headline(
                "a long engine call under a 1 s time limit, in process: seconds taken / the limit",
                r"^in process, main thread, limit 1s: .* ratio ([0-9.]+x)",
                "<= 1.5x",
                "5.6x (2026-12-28, measured before the watch interrupted the statement)",
            ),
        ),
    ),
    Bench(
        "nlq_accuracy",
        ("bench/nlq_accuracy.py", "--threads", "4"),
        # a 1.7B-parameter model on the CPU: about 66 answers of a minute or two each
        limit_s=3 * 3600,
        headlines=(
            Headline(
                "questions a 1.7B chat model answers through the library with its corpus / "
                "writing SQL",
                r"^library with corpus / SQL answers: ([0-9.]+x)",
                ">= 1.5x",
                "1.50x (2026-12-29)",
            ),
            Headline(
                "the same without a corpus / writing SQL",
                r"^library without corpus / SQL answers: ([0-9.]+x)",
                ">= 1x",
                "1.67x (2026-12-29)",
            ),
        ),
    ),
    Bench(
        "interrupts",
        ("bench/interrupts.py",),
        headlines=(
            Headline(
                "Ctrl-C in a filtered 400k x 400k join through `to_df`: stop / DuckDB's `interrupt()`",
                r"the query's stop, library / DuckDB's interrupt\(\): ([0-9.]+)",
                "lower is better",
                "23-42 s against 0.8 s (2026-12-28, in the issue that asked for it)",
            ),
            Headline(
                "the slowest stop after Ctrl-C over the long calls of the README",
                r"^worst stop of all calls: ([0-9.]+ s)",
                "<= 2 s",
                "23-42 s (2026-12-28, in the issue that asked for it)",
            ),
        ),
    ),
)
BY_NAME = {bench.name: bench for bench in BENCHES}


def load_average() -> str:
    return Path("/proc/loadavg").read_text().split()[0] if Path("/proc/loadavg").exists() else "?"


def peer_threads(env: dict[str, str]) -> str:
    """The thread settings the peers run with: igraph's OpenMP and the BLAS under numpy and scipy."""
    settings = []
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        value = env.get(name)
        settings.append(
            f"{name}={value}" if value else f"{name} unset (all {os.cpu_count()} cores)"
        )
    return ", ".join(settings)


def run(bench: Bench) -> None:
    """Run one bench from the repository's root and save what it printed, with its conditions."""
    started = datetime.datetime.now(datetime.UTC)
    load_before = load_average()
    clock = time.perf_counter()
    print(f"running {bench.command}", file=sys.stderr, flush=True)
    env = {**os.environ, **dict(bench.env)}
    try:
        done = subprocess.run(
            [str(ROOT / PYTHON), *bench.args],
            cwd=ROOT,
            env=env,
            capture_output=True,
            text=True,
            timeout=bench.limit_s,
            check=False,
        )
    except subprocess.TimeoutExpired as late:
        # what it printed before it was stopped, marked as a failed run
        done = subprocess.CompletedProcess(
            late.cmd, f"stopped after {bench.limit_s} s", _text(late.stdout), _text(late.stderr)
        )
    seconds = time.perf_counter() - clock
    header = [
        f"date: {started:%Y-%m-%d %H:%M} UTC",
        f"command: {bench.command}",
        f"exit status: {done.returncode}",
        f"run time: {seconds:.0f} s",
        f"machine: {os.cpu_count()} cores shared with other work, load average "
        f"{load_before} at the start and {load_average()} at the end",
        f"threads: {peer_threads(env)}",
    ]
    output = done.stdout.rstrip()
    if done.returncode != 0:
        output += "\n" + done.stderr.rstrip()[-4000:]
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / f"{bench.name}.txt").write_text("\n".join(header) + "\n---\n" + output + "\n")


def _text(printed: bytes | str | None) -> str:
    if isinstance(printed, bytes):
        return printed.decode(errors="replace")
    return printed or ""


def saved(name: str) -> tuple[dict[str, str], str] | None:
    """The saved run of a bench: its header fields and what it printed."""
    path = RESULTS / f"{name}.txt"
    if not path.exists():
        return None
    head, _, body = path.read_text().partition("\n---\n")
    fields = dict(line.split(": ", 1) for line in head.splitlines() if ": " in line)
    return fields, body.rstrip("\n")


def figures_block(bench: Bench) -> str | None:
    run_ = saved(bench.name)
    if run_ is None:
        return None
    fields, body = run_
    failed = (
        ""
        if fields.get("exit status") == "0"
        else (f" It failed (exit status {fields.get('exit status')}); its error is shown.")
    )
    return (
        f"Printed on {fields['date']} by `{fields['command']}` in {fields['run time']}, "
        f"on {fields['machine']}; peers' threads: {fields['threads']}.{failed}\n\n```text\n{body}\n```"
    )


def replace_between(text: str, begin: str, end: str, content: str) -> str:
    pattern = re.compile(re.escape(begin) + r".*?" + re.escape(end), re.DOTALL)
    if not pattern.search(text):
        raise SystemExit(f"refresh_figures: no {begin} ... {end} markers")
    return pattern.sub(lambda _m: f"{begin}\n{content}\n{end}", text, count=1)


def headline_table() -> str:
    rows = [
        "| Measure | Figure | Goal | When |",
        "|---|---|---|---|",
    ]
    for bench in BENCHES:
        run_ = saved(bench.name)
        section = Path(bench.args[0]).stem  # the bench's section in bench/README.md
        link = f"[{bench.name}](bench/README.md#{section})"
        for line in bench.headlines:
            if run_ is None:
                rows.append(
                    f"| {line.label} | not regenerated: {line.last_typed} | {line.goal} | {link} |"
                )
                continue
            if run_[0].get("exit status") != "0":
                rows.append(
                    f"| {line.label} | the run of {run_[0]['date']} failed: "
                    f"{line.last_typed} | {line.goal} | {link} |"
                )
                continue
            found = re.search(line.pattern, run_[1], re.MULTILINE)
            if found is None:
                # the bench's output changed shape: say so rather than show an old figure
                raise SystemExit(
                    f"refresh_figures: the saved run of {bench.name} has no line matching "
                    f"{line.pattern!r} for {line.label!r}"
                )
            date = run_[0]["date"].split()[0]
            rows.append(f"| {line.label} | {found.group(1)} | {line.goal} | {date}, {link} |")
    return "\n".join(rows)


def rewrite() -> None:
    text = BENCH_README.read_text()
    for bench in BENCHES:
        block = figures_block(bench)
        if block is not None:
            text = replace_between(
                text, f"<!-- figures:{bench.name} -->", f"<!-- /figures:{bench.name} -->", block
            )
    BENCH_README.write_text(text)
    readme = README.read_text()
    readme = replace_between(
        readme, "<!-- headline-figures -->", "<!-- /headline-figures -->", headline_table()
    )
    README.write_text(readme)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("names", nargs="*")
    parser.add_argument("--quick", action="store_true", help="run the benches marked quick")
    parser.add_argument("--from-saved", action="store_true", help="run nothing")
    parser.add_argument("--save-only", action="store_true", help="save the outputs, write nothing")
    parser.add_argument("--list", action="store_true", help="list the benches and stop")
    args = parser.parse_args()
    if args.list:
        for bench in BENCHES:
            print(f"{bench.name:24} {'quick ' if bench.quick else '      '}{bench.command}")
        return
    unknown = [name for name in args.names if name not in BY_NAME]
    if unknown:
        raise SystemExit(f"refresh_figures: unknown bench {unknown}; --list names them")
    chosen = [BY_NAME[name] for name in args.names]
    if args.quick:
        chosen += [bench for bench in BENCHES if bench.quick and bench not in chosen]
    if not args.from_saved:
        for bench in chosen:
            run(bench)
    if not args.save_only:
        rewrite()


if __name__ == "__main__":
    main()
