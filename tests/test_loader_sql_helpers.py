"""SQL literals, missing values and the loaders' database helpers."""

import datetime as dt
import uuid
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from db_helpers import rows
from loader_world import edge_count

from korvo_duckdb.loader_helpers import (
    _WRITABLE_SCALARS,
    RenderedSQL,
    as_python_scalar,
    bound_values_scope,
    edge_names_sql,
    has_writable_id_column,
    lookup_condition,
    run_edge_reports,
    sql_literal,
    sync_edge_cache,
)

UTC_PLUS_2 = dt.timezone(dt.timedelta(hours=2))


class _Sneaky(int):
    """An int whose text is SQL: a literal must still be the number."""

    def __str__(self) -> str:
        return "1); DROP TABLE person; --"

    __repr__ = __str__


class _SneakyFloat(float):
    def __repr__(self) -> str:
        return "0 OR TRUE"


LITERALS = [
    (_Sneaky(3), "3"),
    (_SneakyFloat(0.5), "0.5"),
    (None, "NULL"),
    (True, "TRUE"),
    (np.bool_(False), "FALSE"),
    (42, "42"),
    (np.int64(-7), "-7"),
    (10**30, str(10**30)),
    (1.5, "1.5"),
    (1e16, "1e+16"),
    (1e-05, "1e-05"),
    (-0.0, "-0.0"),
    (float("inf"), "'inf'"),
    (float("-inf"), "'-inf'"),
    (float("nan"), "NULL"),
    (np.float64("nan"), "NULL"),
    (pd.NaT, "NULL"),
    (pd.NA, "NULL"),
    (dt.datetime(2020, 1, 2, 3, 4, 5), "'2020-01-02 03:04:05'"),
    (dt.datetime(2020, 1, 2, 3, 4, 5, tzinfo=UTC_PLUS_2), "'2020-01-02 01:04:05'"),
    (dt.datetime(2020, 1, 2, 3, 4, 5, 123), "'2020-01-02 03:04:05.000123'"),
    (pd.Timestamp("2020-01-02 03:04:05"), "'2020-01-02 03:04:05'"),
    (dt.date(2020, 1, 2), "'2020-01-02'"),
    (dt.time(3, 4, 5), "'03:04:05'"),
    (dt.timedelta(days=1, hours=2), "'1 day, 2:00:00'"),
    (Decimal("1.50"), "'1.50'"),
    ("it's", "'it''s'"),
    (uuid.UUID(int=1), "'00000000-0000-0000-0000-000000000001'"),
    (b"\x00\xff'", "from_hex('00ff27')"),
]


@pytest.mark.parametrize(("value", "expected"), LITERALS)
def test_sql_literal_renders_each_kind_as_a_value(value, expected):
    assert sql_literal(value) == expected


@pytest.mark.parametrize(
    ("value", "sql_type", "back"),
    [
        ("it's", "VARCHAR", "it's"),
        (dt.date(2020, 1, 2), "DATE", dt.date(2020, 1, 2)),
        (dt.datetime(2020, 1, 2, 3, 4, 5, 123), "TIMESTAMP", dt.datetime(2020, 1, 2, 3, 4, 5, 123)),
        (Decimal("1.50"), "DECIMAL(5,2)", Decimal("1.50")),
        (float("inf"), "DOUBLE", float("inf")),
        (b"\x00\xff'", "BLOB", b"\x00\xff'"),
        (None, "BIGINT", None),
        (np.int64(-7), "BIGINT", -7),
    ],
)
def test_a_literal_reads_back_as_the_value_it_was_given(model, value, sql_type, back):
    assert rows(model, f"SELECT CAST({sql_literal(value)} AS {sql_type})") == [(back,)]


@pytest.mark.parametrize(
    ("lhs", "value", "expected"),
    [
        ('"code"', "A'1", "\"code\" = 'A''1'"),
        ('t."id"', None, 't."id" IS NULL'),
        ('t."id"', float("nan"), 't."id" IS NULL'),
        ('t."id"', 5, 't."id" = 5'),
    ],
)
def test_lookup_condition(lhs, value, expected):
    assert lookup_condition(lhs, value) == expected


def test_as_python_scalar_converts_numpy_scalars_and_missing_values_only():
    assert as_python_scalar(np.int64(5)) == 5 and type(as_python_scalar(np.int64(5))) is int
    assert as_python_scalar(np.float64(2.5)) == 2.5
    assert type(as_python_scalar(np.str_("x"))) is str
    for kept in (np.datetime64("2020-01-01", "ns"), np.timedelta64(5, "s"), "NaN"):
        assert as_python_scalar(kept) is kept
    items, array = [1, 2], np.array([1, 2])
    assert as_python_scalar(items) is items and as_python_scalar(array) is array
    assert as_python_scalar(None) is None and as_python_scalar(np.datetime64("NaT")) is None


def test_writable_kinds_and_rendered_text():
    assert isinstance(dt.datetime(2020, 1, 1), _WRITABLE_SCALARS)
    assert not isinstance(np.datetime64("2020-01-01"), _WRITABLE_SCALARS)
    assert not isinstance([1], _WRITABLE_SCALARS)
    rendered = RenderedSQL("0")
    assert rendered == "0" and hash(rendered) == hash("0") and "x" + rendered == "x0"
    assert isinstance(rendered, RenderedSQL) and not isinstance("0", RenderedSQL)


def test_has_writable_id_column_only_for_a_plain_id(model):
    model.con.execute("CREATE TABLE plain (ID VARCHAR, v INT)")
    model.con.execute("CREATE TABLE defaulted (id VARCHAR DEFAULT 'x')")
    model.con.execute(
        "CREATE TABLE generated (a INT, b INT, id VARCHAR GENERATED ALWAYS AS (a::VARCHAR))"
    )
    model.con.execute("CREATE TABLE no_id (a INT)")
    assert has_writable_id_column(model, "plain")
    for table in ("defaulted", "generated", "no_id", "missing"):
        assert not has_writable_id_column(model, table), table

    class Broken:
        con = None

    assert not has_writable_id_column(Broken(), "plain")


def test_a_failing_edge_report_warns_and_the_load_goes_on(model, said):
    sql = "SELECT drev_add_edge(?, ?, ?, 'a', 'b') FROM no_such_table"
    sync_edge_cache(model, sql, ("t", "s", "d"))
    out = said()
    assert out.startswith("WARNING: drev_add_edge cache sync failed (")
    assert out.rstrip().endswith(f"graph cache may be stale for: {sql}")
    assert rows(model, "SELECT 1") == [(1,)]


def test_reports_sent_together_lose_none_to_one_that_fails(model, said):
    # A load's reports go out as one statement: one refused report must not
    # cost the others their edges.
    good = [
        f"SELECT drev_add_edge({edge_names_sql('t', 's', 'd')}, '{a}', '{b}')"
        for a, b in (("a", "b"), ("b", "c"))
    ]
    bad = "SELECT drev_add_edge('t', 's', 'd', 'x', 'y') FROM no_such_table"
    with bound_values_scope():
        run_edge_reports(model, [(good[0], None, None), (bad, None, None), (good[1], None, None)])
    assert "no_such_table" in said()
    assert edge_count(model) == 2
