"""Ctrl-C stops a long call: a real SIGINT, in a child process, ends each long road with
KeyboardInterrupt, never an answer computed by running the work again nor an error that
says something else, and the model answers right afterwards. The engine's own
statements (a rule's evaluation), its graph kernels and the solver stop when the signal
comes, not when they end."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap

import pytest

# Each case sets up a model, then runs `work()` with a SIGINT arriving 0.5 s in;
# `check()` runs the same question afterwards, uninterrupted, on a smaller input.
_CHILD = textwrap.dedent(
    """
    import json, os, signal, sys, threading
    # A shell without job control starts background commands with SIGINT
    # ignored, and the child inherits that: it stands for a terminal's Ctrl-C,
    # so it takes Python's own handler first, as an interactive run has it.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from korvo_duckdb import Integer, Model
    from korvo_duckdb import sum as total

    case = sys.argv[1]
    model = Model()
    n = model.Concept("N", identify_by={"id": Integer})
    a, b = n.ref(), n.ref()
    if case == "query":
        model.con.execute("INSERT INTO n SELECT range FROM range(40000)")
        question = model.select(total(a.id * b.id).alias("s")).where(a.id >= 0, b.id >= 0)
        work = question.cross_join().to_df
        def check():
            model.con.execute("DELETE FROM n WHERE id >= 100")
            return int(work()["s"][0]) == sum(range(100)) ** 2
    elif case in ("solve", "resolve"):
        import random
        from korvo_duckdb import Float
        from korvo_duckdb.reasoners.prescriptive import Problem
        from korvo_duckdb.std import aggregates as agg

        # A market split: four equalities over 40 binaries, minutes of branching.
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
        work = problem.solve
        if case == "resolve":
            # Stopped short once already: the interrupted run is on the solver the
            # engine kept for the problem, and the same problem answers afterwards.
            problem.solve(time_limit_sec=0.05)
            halves = [sum(row[k] for row in rows) // 2 for k in range(4)]
        def check():
            if case == "resolve":
                # Made easy: the first row alone splits every weight.
                model.con.execute("UPDATE n SET w0 = 0, w1 = 0, w2 = 0, w3 = 0 WHERE id > 0")
                model.con.execute("UPDATE n SET w0 = ?, w1 = ?, w2 = ?, w3 = ? WHERE id = 0", halves)
                problem.solve()
                taken = model.select(n.id, n.take).to_df().set_index("id")["take"]
                return problem.termination_status() == "OPTIMAL" and list(taken[taken > 0.5].index) == [0]
            again = Problem(model)
            again.solve_for(n.take, type="bin")
            again.minimize(agg.sum(n.take))
            again.solve()
            taken = model.select(n.id, n.take).to_df()["take"]
            return again.termination_status() == "OPTIMAL" and float(taken.sum()) == 0.0
    elif case == "load":
        import numpy as np
        import pandas as pd

        n.size = model.Property(f"{n} has {Integer:size}")
        rows = model.data(pd.DataFrame({"id": np.arange(10_000_000), "size": np.arange(10_000_000)}))
        work = lambda: model.define(n.new(id=rows.id, size=rows.size))
        def check():
            # The load is one transaction: none of its rows stay; a small one goes in whole.
            none = model.con.execute("SELECT count(*) FROM n").fetchone()[0] == 0
            model.define(*(n.new(id=i, size=i) for i in range(3)))
            return none and model.con.execute("SELECT count(*) FROM n").fetchone()[0] == 3
    elif case == "graph":
        import numpy as np
        import pandas as pd
        from korvo_duckdb import Float, Graph

        g = Graph(model, directed=True, weighted=False)
        draw = np.random.default_rng(5)
        names = [f"n{i}" for i in range(100_000)]
        model.define(g.Node.new(id=model.data(pd.DataFrame({"id": names})).id))
        ends = pd.DataFrame({"src": draw.choice(names, 400_000), "dst": draw.choice(names, 400_000)})
        e = model.data(ends)
        model.define(g.Edge.new(src=g.Node.lookup(id=e.src), dst=g.Node.lookup(id=e.dst)))
        x, v = g.Node.ref(), Float.ref("v")
        # Exact betweenness over 100,000 nodes: hours uninterrupted.
        work = model.select(x.id, v).where(g.betweenness_centrality(100_000)(x, v)).to_df
        def check():
            rows = model.select(x.id, v).where(g.outdegree()(x, v)).to_df()
            return len(rows) == 100_000 and int(rows["v"].sum()) == 400_000
    elif case == "train":
        from korvo_duckdb import Float, Graph
        from korvo_duckdb.reasoners.predictive import GNN, PropertyTransformer

        g = Graph(model, directed=False, weighted=False)
        g.Node.x = model.Property(f"{g.Node} has {Float:x}")
        g.Node.label = model.Property(f"{g.Node} has {Integer:label}")
        kinds = [("p", 1.0, 1), ("q", -1.0, 0)]
        model.define(*(g.Node.new(id=f"{c}{i}", x=x, label=y) for c, x, y in kinds for i in range(50)))
        ring = [(f"{c}{i}", f"{c}{(i + 1) % 50}") for c in "pq" for i in range(50)]
        model.define(*(g.Edge.new(src=g.Node.lookup(id=s), dst=g.Node.lookup(id=d)) for s, d in ring))
        x = g.Node.ref()
        gnn = GNN(graph=g, property_transformer=PropertyTransformer(continuous=[g.Node.x]),
                  train=model.select(x.id, x.label), eval_metric="accuracy",
                  n_epochs=10**7, lr=0.05, hidden_channels=8)
        work = gnn.fit
        def check():
            return len(model.select(x.id).to_df()) == 100
    else:
        n.pair = model.Relationship(f"{n} pairs with {n:other}")
        # Uninterrupted, minutes of the engine's own statements on two cores.
        model.con.execute("INSERT INTO n SELECT range FROM range(200000)")
        model.where(a.id * b.id == 12).define(a.pair(b))
        question = model.where(a.pair(b)).select(a.id, b.id)
        work = question.to_df
        def check():
            # Past the proxy: a statement through model.con would first settle
            # the interrupted rule again over every row.
            model.con._con.execute("DELETE FROM n WHERE id >= 100")
            got = sorted(map(tuple, work().values.tolist()))
            return got == [(x, 12 // x) for x in (1, 2, 3, 4, 6, 12)]

    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        work()
        outcome = "answered"
    except KeyboardInterrupt:
        outcome = "interrupted"
    except Exception as error:
        outcome = f"{type(error).__name__}: {error}"
    print(json.dumps({"outcome": outcome, "right_afterwards": check()}))
    """
)


@pytest.mark.parametrize("case", ["query", "rules", "solve", "resolve", "load", "graph", "train"])
def test_sigint_stops_a_long_call_and_the_model_answers_after(case):
    done = subprocess.run(
        [sys.executable, "-c", _CHILD, case],
        capture_output=True,
        text=True,
        # Far less than the long calls take uninterrupted: a call that goes on
        # after the signal fails here rather than answering late.
        timeout=120,
        check=False,
    )
    lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
    assert lines, done.stdout + done.stderr
    report = json.loads(lines[-1])
    assert report == {"outcome": "interrupted", "right_afterwards": True}, done.stderr[-2000:]
