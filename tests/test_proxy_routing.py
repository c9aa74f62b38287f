"""Members of the model's connection: forwarding, write-capable wrappers and rollback."""

from __future__ import annotations

import threading

import duckdb
import pytest

from korvo_duckdb import catalog_batch
from korvo_duckdb.column_cache import _cache, get_columns
from korvo_duckdb.proxy import ConnectionProxy


@pytest.fixture
def people(model):
    model.con.execute("CREATE TABLE people (id INTEGER, name VARCHAR)")
    model.datalog_dirty = False
    model._datalog_data_dirty = False
    return model


def memos(proxy) -> set[str]:
    return {k for k in ("_fivm_views_memo", "_fivm_all_views_memo") if k in proxy.__dict__}


def test_a_write_through_sql_marks_the_model_stale_and_runs_the_text_path(people, monkeypatch):
    seen = []
    monkeypatch.setattr(people.con, "_fivm_intercept", lambda q, p: seen.append((q, p)))
    people.con.sql("  INSERT INTO people VALUES (1, 'Ada')  ")
    assert people.datalog_dirty and people._datalog_data_dirty
    assert seen == [("INSERT INTO people VALUES (1, 'Ada')", ())]
    assert people.con.execute("SELECT name FROM people").fetchall() == [("Ada",)]


@pytest.mark.parametrize("flag", ["_evaluating_datalog", "_writing_solution"])
def test_a_write_during_evaluation_or_solution_writing_marks_only_the_data(people, flag):
    setattr(people, flag, True)
    people.con.executemany("INSERT INTO people VALUES (?, ?)", [[1, "a"], [2, "b"]])
    assert people._datalog_data_dirty and not people.datalog_dirty


def test_keyword_statements_and_non_writes_get_no_stale_marking(people):
    people.con.sql(query="INSERT INTO people VALUES (1, 'a')")
    people.con.sql("WITH x AS (SELECT 1) INSERT INTO people VALUES (2, 'b')")
    assert not people._datalog_data_dirty and not people.datalog_dirty
    assert people.con.execute("SELECT count(*) FROM people").fetchone() == (2,)


def test_ddl_through_a_passthrough_keeps_the_column_cache(people):
    get_columns(people, "people")
    people.con.sql("ALTER TABLE people ADD COLUMN age INTEGER")
    assert _cache(people)["people"] == ["id", "name", "age"]
    assert not people.datalog_dirty


def test_a_passthrough_mentioning_a_view_registration_drops_the_view_memos(people):
    people.con._fivm_boolean_views_for("people")
    people.con._fivm_all_views_for("people")
    assert memos(people.con) == {"_fivm_views_memo", "_fivm_all_views_memo"}
    people.con.sql("SELECT 'Drev_Register is only text here'")
    assert memos(people.con) == set()


def test_executemany_on_a_table_with_views_runs_each_row_through_execute(people, monkeypatch):
    monkeypatch.setattr(ConnectionProxy, "_fivm_boolean_views_for", lambda self, t: ["v"])
    calls = []
    real = ConnectionProxy.execute

    def spy(self, query, *args, **kwargs):
        if str(query).startswith("INSERT"):  # not the proxy's own reads
            calls.append(args)
        return real(self, query, *args, **kwargs)

    monkeypatch.setattr(ConnectionProxy, "execute", spy)
    with pytest.warns(RuntimeWarning, match="^drev: "):
        result = people.con.executemany(
            "INSERT INTO people VALUES (?, ?)", [[1, "a"], [2, "b"], [3, "c"]]
        )
    assert [a for a in calls if a] == [([1, "a"],), ([2, "b"],), ([3, "c"],)]
    assert result.fetchall() == [(1,)]
    assert people.con.executemany("INSERT INTO people VALUES (?, ?)", []) is None


def test_rollback_forgets_caches_and_a_failed_rollback_forgets_nothing(people):
    get_columns(people, "people")
    people.con._fivm_boolean_views_for("people")
    with pytest.raises(duckdb.Error):
        people.con.rollback()
    assert "people" in _cache(people) and memos(people.con)
    people.con.begin()
    people.con.execute("INSERT INTO people VALUES (9, 'z')")
    people.con.rollback()
    assert _cache(people) == {} and memos(people.con) == set()
    assert people.con.execute("SELECT count(*) FROM people").fetchone() == (0,)


def test_lookups_route_by_name(people, monkeypatch):
    catalog_batch.queue(people, "drev_register_concept", ("P", "people", "id", ""))

    def unwrapped(member):
        return getattr(member, "__self__", None) is people.con._con

    assert unwrapped(people.con.interrupt)
    # The proxy's own reader of a result: a read sends nothing queued first.
    assert not unwrapped(people.con.fetchone)
    assert "_pending_catalog_batch" in people.__dict__
    assert unwrapped(people.con.commit)  # after a flush
    assert not unwrapped(people.con.sql) and not unwrapped(people.con.rollback)
    assert "_pending_catalog_batch" not in people.__dict__
    monkeypatch.setattr("korvo_duckdb.proxy.drain", lambda m, c: 1 / 0)
    with pytest.raises(AttributeError):
        people.con.no_such_member  # noqa: B018
    with pytest.raises(AttributeError):
        people.con.begin_nothing  # noqa: B018


def test_a_write_capable_call_holds_the_statement_lock(people):
    done = threading.Event()

    def other():
        people.con.sql("INSERT INTO people VALUES (2, 'b')")
        done.set()

    with people.con.statement_lock():
        worker = threading.Thread(target=other)
        worker.start()
        assert not done.wait(0.2)
        people.con.sql("INSERT INTO people VALUES (1, 'a')")  # reentrant on this thread
    worker.join(5)
    assert done.is_set()


def test_a_proxy_without_a_model_still_does_its_connection_upkeep(engine, monkeypatch):
    proxy = ConnectionProxy(engine, None)
    seen = []
    proxy.execute("CREATE TABLE t (a INTEGER)")
    monkeypatch.setattr(proxy, "_fivm_intercept", lambda q, p: seen.append(p))
    proxy.executemany("INSERT INTO t VALUES (?)", [[1], [2]])
    proxy.sql("INSERT INTO t VALUES (3)", params=None)
    assert seen == [[[1], [2]], ()]
    assert proxy.execute("SELECT sum(a) FROM t").fetchone() == (6,)
