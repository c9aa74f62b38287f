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

import duckdb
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
    # "_by_request": a host whose own SIGINT handler stands in front asks for
    # the stop from a thread of its own, with no signal.
    by_request = case.endswith("_by_request")
    case = case.removesuffix("_by_request")
    model = Model(db_path=sys.argv[2]) if len(sys.argv) > 2 else Model()
    n = model.Concept("N", identify_by={"id": Integer})
    a, b = n.ref(), n.ref()
    if case == "query":
        model.con.execute("INSERT INTO n SELECT range FROM range(40000)")
        question = model.select(total(a.id * b.id).alias("s")).where(a.id >= 0, b.id >= 0)
        work = question.cross_join().to_df
        def check():
            model.con.execute("DELETE FROM n WHERE id >= 100")
            return int(work()["s"][0]) == sum(range(100)) ** 2
    elif case.startswith("join"):
        # A filtered parallel equi-join over ten keys (DuckDB's own thread
        # count): DuckDB's client sees the signal only when the statement ends,
        # many minutes later here.
        import pandas as pd

        m = model.Concept("M", identify_by={"id": Integer})
        for c in (n, m):
            c.k = model.Property(f"{c} has {Integer:k}")
            c.v = model.Property(f"{c} has {Integer:v}")
        model.con.execute("INSERT INTO n SELECT range, range % 10, range FROM range(1000000)")
        model.con.execute("INSERT INTO m SELECT range, range % 10, range + 1 FROM range(1000000)")
        p = m.ref()
        question = model.where(a.k == p.k, a.v * p.v == 72).select(a.id, p.id.alias("other"))
        work = question.to_df
        if case == "join_on_cursor":
            # The same SQL, by hand, on a cursor of the model's connection.
            work = lambda: model.con.cursor().execute(question.to_sql()).df()
        def check():
            model.con.execute("DELETE FROM n WHERE id >= 1000")
            model.con.execute("DELETE FROM m WHERE id >= 1000")
            left = model.con.execute("SELECT id, k, v FROM n").df()
            right = model.con.execute("SELECT id AS other, k, v AS w FROM m").df()
            pairs = left.merge(right, on="k")
            want = sorted(map(tuple, pairs[pairs.v * pairs.w == 72][["id", "other"]].values.tolist()))
            return want != [] and sorted(map(tuple, work().values.tolist())) == want
    elif case.startswith("plain_read"):
        # A read of a table no rule writes, through model.con, while rules are due
        # for another: once its text is known to need nothing, it runs at once,
        # and its cross join is minutes of DuckDB's own threads.
        n.pair = model.Relationship(f"{n} pairs with {n:other}")
        model.where(a.id * b.id == 12).define(a.pair(b))
        model.con.execute("CREATE TABLE w (r BIGINT)")
        read = "SELECT sum(hash(x.r * y.r)) FROM w AS x, w AS y"
        model.con.execute(read).fetchall()  # judged on the empty table
        model.con.execute("INSERT INTO w SELECT range FROM range(300000)")
        assert model.con._needs_nothing_before(read), "the read takes the short road"
        work = lambda: model.con.execute(read).fetchall()
        def check():
            model.con.execute("DELETE FROM w WHERE r >= 100")
            want = model.con._con.execute(read.replace("sum(", "sum( ")).fetchall()
            return model.con.execute(read).fetchall() == want != [(None,)]
    elif case == "plain_write":
        # A write of a table no rule reads, through model.con, while rules are due
        # for another: once its text is known to need nothing, it runs at once,
        # and its cross join is minutes of DuckDB's own threads.
        from korvo_duckdb.proxy import _text_road

        n.pair = model.Relationship(f"{n} pairs with {n:other}")
        model.where(a.id * b.id == 12).define(a.pair(b))
        model.con.execute("CREATE TABLE w (r BIGINT)")
        model.con.execute("CREATE TABLE s (h HUGEINT)")
        write = "INSERT INTO s SELECT sum(hash(x.r * y.r)) FROM w AS x, w AS y"
        model.con.execute(write)  # judged on the empty table
        model.con.execute("INSERT INTO w SELECT range FROM range(300000)")
        assert model.con._quiet_write_open(_text_road(write), write), "the short road"
        work = lambda: model.con.execute(write)
        def check():
            model.con.execute("DELETE FROM w WHERE r >= 100")
            model.con.execute("DELETE FROM s")
            model.con.execute(write)
            want = model.con._con.execute(write.split(" ", 3)[3]).fetchall()
            return model.con.execute("SELECT h FROM s").fetchall() == want != [(None,)]
    elif case in ("fetch", "fetch_arrow"):
        # Rows read out of a statement: the signal lands while they are fetched
        # (the statement streams, so fetching them is running it).
        words = "SELECT 'word number ' || range AS w FROM range({})"
        read = "df" if case == "fetch" else "to_arrow_table"
        def work():
            while True:  # until the signal comes: nearly all the time goes to the fetch
                getattr(model.con.execute(words.format(10_000_000)), read)()
        def check():
            return len(getattr(model.con.execute(words.format(1000)), read)()) == 1000
    elif case == "deferred_load":
        # A load with lookups waits for the next statement, which the signal stops.
        import numpy as np
        import pandas as pd

        c = model.Concept("C", identify_by={"id": Integer})
        c.owner = model.Relationship(f"{c} is owned by {n:owner}")
        model.con.execute("INSERT INTO n SELECT range FROM range(1000)")
        rows = model.data(pd.DataFrame({"id": np.arange(4_000_000), "owner": np.arange(4_000_000) % 1000}))
        model.define(c.new(id=rows.id, owner=n.lookup(id=rows.owner)))
        work = lambda: model.select(n.id).to_df()
        def check():
            # Dropped, not made later: the next statements find none of its rows
            # (nor does the file, opened again once this process has ended).
            pending = len(model._pending_rules)
            later = len(model.select(n.id).to_df())
            counts = [model.con.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in ("c", "rel_c_owner_n")]
            return pending == 0 and later == 1000 and counts == [0, 0]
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
        # The load with lookups waits for the next statement: made here, before the
        # signal, since an interrupted load is dropped, not made later.
        model.con.execute("SELECT count(*) FROM edge").fetchall()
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

    if case in ("join_after_python_handler", "plain_read_after_python_handler"):
        # As a notebook kernel does before each cell: Python's own handler in
        # front again, the engine's pushed out.
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if case == "join_under_host_handler":
        # A host's own handler, which Python runs only once the parallel
        # statement ends, with the engine's put in front of it again.
        from korvo_duckdb.interrupts import watch_interrupt_signal

        def host_handler(signum, frame):
            raise KeyboardInterrupt("the host's handler")

        signal.signal(signal.SIGINT, host_handler)
        assert watch_interrupt_signal()
    if by_request:
        from korvo_duckdb.interrupts import request_interrupt

        threading.Timer(0.5, request_interrupt).start()
    else:
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        work()
        outcome = "answered"
    except KeyboardInterrupt as interrupt:
        outcome = "interrupted"
        if case == "deferred_load" and "taken off the model's pending work" not in str(interrupt):
            outcome = f"interrupted, saying only {interrupt}"
    except Exception as error:
        outcome = f"{type(error).__name__}: {error}"
    print(json.dumps({"outcome": outcome, "right_afterwards": check()}))
    """
)


@pytest.mark.parametrize(
    "case",
    [
        "query",
        "join",
        "join_after_python_handler",
        "join_by_request",
        "join_under_host_handler",
        "join_on_cursor",
        "rules_by_request",
        "fetch",
        "fetch_arrow",
        "plain_read",
        "plain_read_after_python_handler",
        "plain_write",
        "rules",
        "solve",
        "resolve",
        "load",
        "deferred_load",
        "graph",
        "train",
    ],
)
def test_sigint_stops_a_long_call_and_the_model_answers_after(case, tmp_path):
    database = [str(tmp_path / "model.duckdb")] if case.startswith("deferred_load") else []
    done = subprocess.run(
        [sys.executable, "-c", _CHILD, case, *database],
        capture_output=True,
        text=True,
        # Far less than the long calls take uninterrupted: a call that goes on
        # after the signal fails here rather than answering late.
        timeout=120,
        check=False,
    )
    # DuckDB's progress bar may share the line, a statement of the setup being slow.
    lines = [
        line[line.index('{"outcome"') :]
        for line in done.stdout.splitlines()
        if '{"outcome"' in line
    ]
    assert lines, done.stdout + done.stderr
    report = json.loads(lines[-1])
    assert report == {"outcome": "interrupted", "right_afterwards": True}, done.stderr[-2000:]
    if database:
        with duckdb.connect(database[0], read_only=True) as reopened:
            assert [
                reopened.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
                for table in ("n", "c", "rel_c_owner_n")
            ] == [1000, 0, 0]


# A stop request is for the work under way when it comes: the caller's next call,
# begun right after it (within the engine watcher's tick), runs to its answer.
_NEXT_CALL_CHILD = textwrap.dedent(
    """
    import json, os, signal
    signal.signal(signal.SIGINT, signal.default_int_handler)
    from korvo_duckdb import Integer, Model
    from korvo_duckdb.interrupts import request_interrupt

    model = Model()
    n = model.Concept("N", identify_by={"id": Integer})
    n.pair = model.Relationship(f"{n} pairs with {n:other}")
    a, b = n.ref(), n.ref()
    model.con.execute("INSERT INTO n SELECT range FROM range(3000)")
    model.where(a.id * b.id == 12).define(a.pair(b))
    question = model.where(a.pair(b)).select(a.id, b.id)
    want = [(x, 12 // x) for x in (1, 2, 3, 4, 6, 12)]
    wrong = []
    for round in range(40):
        # A new row: the rule is evaluated again, on the engine's connection.
        model.con.execute(f"INSERT INTO n VALUES ({10_000 + round})")
        if round % 2:
            request_interrupt()
        else:
            try:
                os.kill(os.getpid(), signal.SIGINT)
                for _ in range(1000):
                    pass  # Python raises KeyboardInterrupt here
            except KeyboardInterrupt:
                pass
        try:
            got = sorted(map(tuple, question.to_df().values.tolist()))
            if got != want:
                wrong.append(str(got))
        except BaseException as error:
            wrong.append(f"{type(error).__name__}: {error}")
    print(json.dumps({"wrong": wrong}))
    """
)


def _child_report(code: str, key: str) -> dict:
    """The last JSON line holding `key` that a child running `code` printed."""
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=False
    )
    lines = [line for line in done.stdout.splitlines() if line.startswith(f'{{"{key}"')]
    assert lines, done.stdout + done.stderr
    return json.loads(lines[-1])


def test_a_request_never_stops_the_call_made_after_it():
    assert _child_report(_NEXT_CALL_CHILD, "wrong") == {"wrong": []}


@pytest.mark.parametrize(
    ("commit_ran", "stored", "said"),
    [
        (False, [0, 0], "taken off the model's pending work"),
        (True, [300, 300], "was applied in full before the stop took effect"),
    ],
)
def test_a_stop_at_the_commit_of_a_deferred_load_says_what_became_of_it(
    commit_ran, stored, said, tmp_path, monkeypatch
):
    # DuckDB runs a COMMIT to its end and Python raises the signal's
    # KeyboardInterrupt after it, or before it, when the signal came first:
    # either way the load is wholly done or wholly undone, and said to be.
    import pandas as pd

    from korvo_duckdb import Integer, Model
    from korvo_duckdb.proxy import ConnectionProxy

    path = str(tmp_path / "model.duckdb")
    model = Model(db_path=path)
    owner = model.Concept("P", identify_by={"id": Integer})
    item = model.Concept("C", identify_by={"id": Integer})
    item.owner = model.Relationship(f"{item} is owned by {owner:owner}")
    model.con.execute("INSERT INTO p SELECT range FROM range(10)")
    rows = model.data(pd.DataFrame({"id": range(300), "owner": [i % 10 for i in range(300)]}))
    model.define(item.new(id=rows.id, owner=owner.lookup(id=rows.owner)))

    real_execute = ConnectionProxy.execute

    def execute(self, query, *args, **kwargs):
        if query == "COMMIT;" and monkeypatch_active:
            if commit_ran:
                real_execute(self, query, *args, **kwargs)
            raise KeyboardInterrupt
        return real_execute(self, query, *args, **kwargs)

    monkeypatch_active = True
    monkeypatch.setattr(ConnectionProxy, "execute", execute)
    x = owner.ref()
    with pytest.raises(KeyboardInterrupt, match=said):
        model.select(x.id).to_df()
    monkeypatch_active = False
    assert not model._pending_rules
    assert len(model.select(x.id).to_df()) == 10  # and the load is not made again
    counts = [
        model.con.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
        for table in ("c", "rel_c_owner_p")
    ]
    assert counts == stored
    # What the file holds, committed: a connection of its own sees nothing else.
    with model.con._con.cursor() as other:
        assert [
            other.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
            for table in ("c", "rel_c_owner_p")
        ] == stored


def test_a_request_no_statement_of_a_load_reported_undoes_it_before_its_commit(
    tmp_path, monkeypatch
):
    # A statement that ran on to its end past a request (DuckDB's index build looks
    # at none) leaves the request unreported: the load is undone at its commit.
    import pandas as pd

    from korvo_duckdb import Integer, Model
    from korvo_duckdb.interrupts import request_interrupt
    from korvo_duckdb.proxy import ConnectionProxy

    model = Model(db_path=str(tmp_path / "model.duckdb"))
    owner = model.Concept("P", identify_by={"id": Integer})
    item = model.Concept("C", identify_by={"id": Integer})
    item.owner = model.Relationship(f"{item} is owned by {owner:owner}")
    model.con.execute("INSERT INTO p SELECT range FROM range(10)")
    rows = model.data(pd.DataFrame({"id": range(300), "owner": [i % 10 for i in range(300)]}))
    model.define(item.new(id=rows.id, owner=owner.lookup(id=rows.owner)))
    real_execute = ConnectionProxy.execute

    def execute(self, query, *args, **kwargs):
        result = real_execute(self, query, *args, **kwargs)
        if str(query).startswith('INSERT INTO "c"'):
            request_interrupt()
        return result

    monkeypatch.setattr(ConnectionProxy, "execute", execute)
    x = owner.ref()
    with pytest.raises(KeyboardInterrupt, match="taken off the model's pending work"):
        model.select(x.id).to_df()
    monkeypatch.undo()
    assert not model._pending_rules
    assert len(model.select(x.id).to_df()) == 10
    with model.con._con.cursor() as other:
        assert [
            other.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
            for table in ("c", "rel_c_owner_p")
        ] == [0, 0]


# A second copy of the engine, loaded from another file (a connection of the
# user's own loading it by path), puts its own counting handler in front; the
# model's next statement puts the first copy's back in front. Ctrl-C still
# reaches Python, and still stops the model's statements at once.
_TWO_ENGINES_CHILD = textwrap.dedent(
    """
    import json, os, shutil, signal, sys, tempfile, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import duckdb
    from korvo_duckdb import Integer, Model
    from korvo_duckdb.model_connection import find_drev_extension, load_sql

    model = Model()
    n = model.Concept("N", identify_by={"id": Integer})
    n.k = model.Property(f"{n} has {Integer:k}")
    model.con.execute("INSERT INTO n SELECT range, range % 10 FROM range(1000000)")
    copy = os.path.join(tempfile.mkdtemp(), os.path.basename(find_drev_extension()))
    shutil.copyfile(find_drev_extension(), copy)
    own = duckdb.connect(config={"allow_unsigned_extensions": True})
    own.execute(load_sql(copy))
    model.con.execute("SELECT 1").fetchall()  # the first copy's handler in front again
    outcomes = []
    for work in ("python", "statement"):
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            if work == "python":
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    pass
            else:
                model.con.execute(
                    "SELECT count(*) FROM n a JOIN n b ON a.k = b.k AND a.id * b.id = 72"
                ).fetchall()
            outcomes.append("answered")
        except KeyboardInterrupt:
            outcomes.append("interrupted")
    print(json.dumps({"outcomes": outcomes}))
    """
)


def test_ctrl_c_reaches_python_and_the_model_beside_a_second_copy_of_the_engine():
    report = _child_report(_TWO_ENGINES_CHILD, "outcomes")
    assert report == {"outcomes": ["interrupted", "interrupted"]}


def test_ended_calls_hold_no_watch_and_idle_connections_are_let_go():
    from korvo_duckdb import Model
    from korvo_duckdb.interrupts import _KEPT_ENTRIES, _watch, interruptible

    Model("watched")  # loads the engine, whose calls the watch makes
    assert _watch.engine is not None
    cons = [duckdb.connect() for _ in range(3 * _KEPT_ENTRIES)]
    for con in cons:
        with interruptible(con):
            assert con.execute("SELECT 1").fetchall() == [(1,)]
    assert not _watch.under_way()
    assert len(_watch.running) <= _KEPT_ENTRIES + 1
    # a call inside another on one connection hands it back to the outer one
    con = cons[0]
    with interruptible(con):
        outer = _watch.running[id(con)]
        with interruptible(con):
            assert _watch.running[id(con)] is not outer
        assert _watch.running[id(con)] is outer and _watch.under_way(con)
    assert not _watch.under_way(con) and not _watch.under_way()
    # an error ends the watch too, and an interrupt still leaves as KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt), interruptible(con):
        raise duckdb.InterruptException("Query interrupted")
    assert not _watch.under_way(con)


def test_a_watch_entered_again_stops_its_long_call_on_a_request():
    import threading

    from korvo_duckdb import Model
    from korvo_duckdb.interrupts import _watch, interruptible, request_interrupt

    Model("rearmed")  # loads the engine
    con = duckdb.connect()
    watch = interruptible(con)
    with watch:
        assert con.execute("SELECT 1").fetchall() == [(1,)]
    entry = _watch.running[id(con)]

    def stop_once_under_way() -> None:
        while not _watch.under_way(con):
            threading.Event().wait(0.001)
        request_interrupt()

    stopper = threading.Thread(target=stop_once_under_way, daemon=True)
    stopper.start()
    with pytest.raises(KeyboardInterrupt), watch:
        assert _watch.running[id(con)] is entry  # the same entry, armed again
        con.execute("SELECT sum(hash(range) % 7) FROM range(200000000000)").fetchall()
    stopper.join()
    assert not _watch.under_way(con)
    assert con.execute("SELECT 2").fetchall() == [(2,)]  # the next call runs on
