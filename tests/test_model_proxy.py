"""The model's connection proxy as construction and loading rely on it: the
statement lock and forwarding to the wrapped connection."""

from __future__ import annotations

import threading

import pandas as pd
import pytest

from korvo_duckdb.proxy import ConnectionProxy


def test_statement_lock_is_one_reentrant_lock_that_holds_off_other_threads(engine):
    proxy = ConnectionProxy(engine, None)
    assert proxy.statement_lock() is proxy.statement_lock()
    ran = threading.Event()

    def other_thread():
        proxy.execute("SELECT 2").fetchall()
        ran.set()

    with proxy.statement_lock():
        assert proxy.execute("SELECT 1").fetchall() == [(1,)]  # reentrant
        worker = threading.Thread(target=other_thread)
        worker.start()
        assert not ran.wait(0.2)
    worker.join(5)
    assert ran.is_set()


def test_members_it_lacks_are_the_connections_own(engine):
    proxy = ConnectionProxy(engine, None)
    proxy.register("people", pd.DataFrame({"name": ["Ada", "Alan"]}))
    assert proxy.execute("SELECT count(*) FROM people").fetchall() == [(2,)]
    assert proxy.execute("SELECT ?::INTEGER + 1", [41]).fetchone() == (42,)
    with pytest.raises(AttributeError):
        proxy.no_such_member  # noqa: B018


def test_a_proxy_before_construction_does_not_recurse():
    with pytest.raises(AttributeError):
        ConnectionProxy.__new__(ConnectionProxy).execute_many  # noqa: B018
