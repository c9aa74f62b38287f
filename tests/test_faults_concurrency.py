"""Threads sharing a model, and threads of a fresh interpreter each declaring their
first model: every statement answers, every row lands, against pandas over the same data."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading

import pandas as pd
import pytest

from korvo_duckdb.types import Integer

LOADERS = 4
BATCH = 4
# The rule thread's rules: an item is hot when its `n` is one of these.
HOT_VALUES = (1, 3, 4, 6)


@pytest.fixture
def switchy():
    """Threads switch as often as the interpreter allows, so races show."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    yield
    sys.setswitchinterval(interval)


def _ids(frame: pd.DataFrame) -> set:
    return set(frame.iloc[:, 0].tolist())


def _pairs(frame: pd.DataFrame) -> list:
    return sorted(map(tuple, frame.to_numpy().tolist()))


def _race(model, batches: int, with_rules: bool) -> list:
    """Four threads load batches of items, each querying after every batch; with
    `with_rules` a fifth adds rules meanwhile. The errors the threads met, else []
    once the rows are checked against pandas over the same data."""
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.n = model.Property(f"{Item} has {Integer:n}")
    Hot = model.Concept("Hot", identify_by={"id": Integer})
    model.define(*(Item.new(id=i, n=i % 7) for i in range(10)))
    errors: list = []
    start = threading.Barrier(LOADERS + with_rules)

    def load_and_query(index: int) -> None:
        start.wait()
        mine: set = set()
        try:
            for batch in range(batches):
                ids = range(
                    1000 * (index + 1) + BATCH * batch, 1000 * (index + 1) + BATCH * (batch + 1)
                )
                model.define(*(Item.new(id=i, n=i % 7) for i in ids))
                mine.update(ids)
                p = Item.ref()
                seen = _ids(model.where(p).select(p.id).to_df())
                if not mine <= seen:
                    errors.append(f"loader {index}: its own rows {sorted(mine - seen)} missing")
                    return
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            errors.append(f"loader {index}: {error!r}")

    def add_rules() -> None:
        start.wait()
        try:
            for value in HOT_VALUES:
                p = Item.ref()
                model.where(p.n == value).define(Hot.new(id=p.id))
                h = Hot.ref()
                model.where(h).select(h.id).to_df()
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            errors.append(f"rules: {error!r}")

    threads = [threading.Thread(target=load_and_query, args=(i,)) for i in range(LOADERS)]
    if with_rules:
        threads.append(threading.Thread(target=add_rules))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        return errors

    loaded = [
        i
        for index in range(LOADERS)
        for i in range(1000 * (index + 1), 1000 * (index + 1) + BATCH * batches)
    ]
    expected = pd.DataFrame([(i, i % 7) for i in [*range(10), *loaded]], columns=["id", "n"])
    assert _pairs(model.con.execute("SELECT id, n FROM item").df()) == _pairs(expected)
    p = Item.ref()
    assert _pairs(model.where(p).select(p.id, p.n).to_df()) == _pairs(expected)
    if with_rules:
        h = Hot.ref()
        hot = _ids(model.where(h).select(h.id).to_df())
        assert hot == set(expected[expected["n"].isin(HOT_VALUES)]["id"])
    return []


@pytest.mark.parametrize(
    ("with_rules", "batches", "rounds"),
    [
        # Rules make every load dirty them, so each query evaluates them first.
        pytest.param(True, 8, 3, id="a-fifth-thread-adds-rules"),
        pytest.param(False, 25, 1, id="loads-and-queries-only"),
    ],
)
def test_threads_loading_and_querying_one_model_all_answer(switchy, with_rules, batches, rounds):
    """A load in one thread never runs inside another's transaction or reads another
    statement's result, and a query evaluating rules never takes another thread's load
    for a transaction the user opened."""
    from korvo_duckdb.model import Model

    for _ in range(rounds):
        model = Model()
        try:
            assert _race(model, batches, with_rules) == []
        finally:
            model.con._con.close()


def test_rules_due_inside_a_users_transaction_derive_from_its_rows(model):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.n = model.Property(f"{Item} has {Integer:n}")
    Hot = model.Concept("Hot", identify_by={"id": Integer})
    model.define(*(Item.new(id=i, n=i % 3) for i in range(6)))
    p = Item.ref()
    model.where(p.n == 1).define(Hot.new(id=p.id))
    h = Hot.ref()
    hot_sql = "SELECT id FROM item WHERE n = 1"
    assert _ids(model.where(h).select(h.id).to_df()) == _ids(model.con.execute(hot_sql).df())
    model.con.execute("BEGIN TRANSACTION")
    model.define(Item.new(id=7, n=1))  # joins the user's transaction; the rules are due
    assert _ids(model.where(h).select(h.id).to_df()) == _ids(model.con.execute(hot_sql).df())
    assert _ids(model.con.execute(hot_sql).df()) == {1, 4, 7}
    model.con.execute("ROLLBACK")
    assert _ids(model.where(h).select(h.id).to_df()) == _ids(model.con.execute(hot_sql).df())
    assert _ids(model.con.execute(hot_sql).df()) == {1, 4}


# -- first declarations in a fresh interpreter ---------------------------------------

_FIRST_DECLARATIONS = textwrap.dedent(
    """
    import sys, threading
    sys.setswitchinterval(1e-5)

    THREADS, ROWS = 8, 5
    start = threading.Barrier(THREADS)
    failures = []

    def declare(index):
        try:
            start.wait()
            # The package's first import happens inside the race too.
            from korvo_duckdb.model import Model
            from korvo_duckdb.types import Integer, String

            model = Model()
            Person = model.Concept("Person", identify_by={"id": Integer})
            Person.name = model.Property(f"{Person} is named {String:name}")
            Person.age = model.Property(f"{Person} is {Integer:age} years old")
            Team = model.Concept("Team", identify_by={"code": String})
            Person.team = model.Relationship(f"{Person} plays for {Team}")
            model.define(*(Team.new(code=f"t{i % 2}") for i in range(2)))
            model.define(
                *(Person.new(id=i, name=f"p{index}_{i}", age=20 + i,
                             team=Team.lookup(code=f"t{i % 2}")) for i in range(ROWS))
            )
            tables = {row[0] for row in model.con.execute(
                "SELECT table_name FROM duckdb_tables()").fetchall()}
            bridge = Person.team.prop_obj.table_name
            wanted = {"person", "team", bridge}
            if not wanted <= tables:
                failures.append(f"{index}: tables {sorted(wanted - tables)} missing")
                return
            people = model.con.execute(
                "SELECT id, name, age FROM person ORDER BY id").fetchall()
            if people != [(i, f"p{index}_{i}", 20 + i) for i in range(ROWS)]:
                failures.append(f"{index}: people {people}")
            p, t = Person.ref(), Team.ref()
            links = model.where(p.team(t)).select(p.id, t.code).to_df()
            got = sorted(map(tuple, links.to_numpy().tolist()))
            if got != [(i, f"t{i % 2}") for i in range(ROWS)]:
                failures.append(f"{index}: links {got}")
        except BaseException as error:
            failures.append(f"{index}: {error!r}")

    threads = [threading.Thread(target=declare, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("FAILURES", failures, flush=True)
    sys.exit(1 if failures else 0)
    """
)


def test_first_declarations_racing_in_fresh_interpreters():
    """Eight threads, each with its own model, declaring at once in a fresh interpreter
    (where every first import happens inside the race), five interpreters side by side."""
    for returncode, out, err in run_side_by_side(_FIRST_DECLARATIONS, 5):
        assert returncode == 0, out[-3000:] + err[-3000:]


def run_side_by_side(script: str, count: int) -> list[tuple[int, str, str]]:
    """(exit code, output, errors) of `count` fresh interpreters running `script` at once."""
    runs = [
        subprocess.Popen(
            [sys.executable, "-c", script],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(count)
    ]
    finished = []
    for run in runs:
        out, err = run.communicate(timeout=180)
        finished.append((run.returncode, out, err))
    return finished


# -- leaving the interpreter --------------------------------------------------------

_RELEASED_JUST_BEFORE_EXIT = textwrap.dedent(
    """
    import threading
    from korvo_duckdb import Integer, Model

    def work(index):
        for _ in range(3):
            model = Model(f"m{index}")
            Item = model.Concept("Item", identify_by={"id": Integer})
            model.define(Item.new(id=1))
            assert model.select(Item.id).to_df()["id"].tolist() == [1]
            del model, Item

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("DONE", flush=True)
    """
)


def test_models_released_just_before_exit_let_the_interpreter_exit_cleanly():
    """The engine's watcher may be inside a statement on a released database when the
    interpreter exits; it must be stopped before DuckDB's teardown, not crash in it."""
    for returncode, out, err in run_side_by_side(_RELEASED_JUST_BEFORE_EXIT, 12):
        assert "DONE" in out and returncode == 0, (returncode, out[-2000:], err[-2000:])
