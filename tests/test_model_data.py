"""SQL with JSON results, data tables over DataFrames and existing tables, and the
quoting through which their names reach SQL."""

from __future__ import annotations

import itertools
import json

import duckdb
import pandas as pd
import pytest
from db_helpers import rows as _rows

from korvo_duckdb.loader_helpers import quote_identifier, sql_string_literal, validate_sql_type_name
from korvo_duckdb.wrapper import DataFrameWrapper

# ----------------------------------------------------------------------
# Quoting
# ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "identifier", "literal"),
    [
        ('my"col', '"my""col"', "'my\"col'"),
        ("order", '"order"', "'order'"),
        ("first name", '"first name"', "'first name'"),
        ("don't", '"don\'t"', "'don''t'"),
        (7, '"7"', "'7'"),
        (None, '"None"', "'None'"),
        ("", '""', "''"),
    ],
)
def test_quoting_helpers(value, identifier, literal):
    assert quote_identifier(value) == identifier
    assert sql_string_literal(value) == literal


@pytest.mark.parametrize(
    ("sql_type", "message"),
    [
        ("VARCHAR", None),
        ("DECIMAL(38, 4)", None),
        ("TIMESTAMP WITH TIME ZONE", None),
        ("DECIMAL()", None),
        ("", "invalid t.c: sql_type must be a non-empty string, got ''"),
        (None, "invalid t.c: sql_type must be a non-empty string, got None"),
        ("VARCHAR[]", "invalid t.c \"VARCHAR[]\": disallowed character '['"),
        (
            "INTEGER; DROP TABLE x",
            "invalid t.c \"INTEGER; DROP TABLE x\": disallowed character ';'",
        ),
        ("DECIMAL(38, 4", 'invalid t.c "DECIMAL(38, 4"'),
        ("DECIMAL)(38)", 'invalid t.c "DECIMAL)(38)"'),
        ("STRUCT(a INTEGER)", 'invalid t.c "STRUCT(a INTEGER)"'),
    ],
)
def test_type_names_spliced_into_ddl_are_checked(sql_type, message):
    if message is None:
        assert validate_sql_type_name(sql_type, context="t.c") == sql_type
        return
    with pytest.raises(ValueError) as caught:
        validate_sql_type_name(sql_type, context="t.c")
    assert str(caught.value) == message


# ----------------------------------------------------------------------
# SQL with JSON results
# ----------------------------------------------------------------------


def test_rows_come_back_as_a_json_array_in_query_order(model):
    assert model.exec_sql("SELECT 1 AS x WHERE false") == "[]"
    # More than one row group: DuckDB scans in parallel, the query's order holds.
    rows = json.loads(
        model.exec_sql("SELECT range AS i FROM range(200000) ORDER BY i DESC", raise_on_error=True)
    )
    assert len(rows) == 200000
    assert rows[0] == {"i": 199999} and rows[-1] == {"i": 0}
    assert all(a["i"] > b["i"] for a, b in itertools.pairwise(rows))


def test_statements_that_cannot_be_enclosed_run_once_on_their_own(model):
    model.exec_sql("CREATE TABLE t (a INTEGER)", raise_on_error=True)
    inserted = json.loads(
        model.exec_sql("INSERT INTO t VALUES (1) RETURNING a", raise_on_error=True)
    )
    assert inserted == [{"a": 1}]
    assert _rows(model, "SELECT * FROM t") == [(1,)]
    assert json.loads(model.exec_sql("SELECT 2 AS b;")) == [{"b": 2}]
    info = json.loads(model.exec_sql("PRAGMA table_info(t)"))
    assert info[0]["name"] == "a"


def test_the_fallback_serialises_decimals_and_dates(model):
    rows = json.loads(
        model.exec_sql(
            "SELECT 1.50::DECIMAL(4,2) AS d, DATE '2020-01-02' AS day, "
            "TIMESTAMP '2020-01-02 03:04:05' AS ts;",
            raise_on_error=True,
        )
    )
    assert rows == [{"d": 1.5, "day": "2020-01-02", "ts": "2020-01-02T03:04:05"}]
    with pytest.raises(TypeError, match="^Object of type time is not JSON serializable$"):
        model.exec_sql("SELECT TIME '03:04:05' AS t;", raise_on_error=True)


def test_a_select_failing_while_it_runs_is_not_run_again(model):
    model.con.execute("CREATE SEQUENCE seq").fetchall()
    failing = "SELECT CASE WHEN nextval('seq') > 0 THEN error('boom') END AS v"
    with pytest.raises(duckdb.InvalidInputException, match="boom"):
        model.exec_sql(failing, raise_on_error=True)
    assert _rows(model, "SELECT currval('seq')") == [(1,)]


def test_a_select_refused_before_running_is_retried_alone(model):
    with pytest.raises(duckdb.CatalogException, match="missing_table"):
        model.exec_sql("SELECT * FROM missing_table", raise_on_error=True)


def test_a_failure_without_raise_is_reported_and_gives_an_empty_array(model, caplog):
    model.con.execute("CREATE TABLE kept (a INTEGER)").fetchall()
    assert model.exec_sql("SELECT * FROM missing_table") == "[]"
    report = [r for r in caplog.records if r.name == "korvo_duckdb"]
    lines = [r.getMessage() for r in report]
    assert lines[0] == "Error executing query:\nSELECT * FROM missing_table"
    assert lines[1].startswith("ACTIVE TABLES: ") and "kept" in lines[1]
    assert lines[2].startswith("VIEWS: ")
    assert "CatalogException" in repr(report[-1].exc_info[1].__class__)


# ----------------------------------------------------------------------
# Data tables from DataFrames
# ----------------------------------------------------------------------


def test_data_names_tables_from_one_counter_shared_with_ref(model):
    frame = pd.DataFrame({"a": [1, 2]})
    first = model.data(frame)
    assert first.df is frame
    alias = first.ref()
    second = model.data(pd.DataFrame({"b": ["x"]}))
    assert (first.name, alias.name, second.name) == ("df_1", "df_2", "df_3")
    assert _rows(model, "SELECT * FROM df_1") == [(1,), (2,)]
    assert _rows(model, "SELECT * FROM df_2") == [(1,), (2,)]
    assert _rows(model, "SELECT table_name FROM duckdb_tables() ORDER BY 1") == [
        ("df_1",),
        ("df_3",),
    ]


@pytest.mark.parametrize("kind", ["TABLE", "VIEW"])
def test_data_replaces_a_leftover_object_of_its_name(model, kind):
    body = "(a INTEGER)" if kind == "TABLE" else "AS SELECT 42 AS old"
    model.con.execute(f"CREATE {kind} df_1 {body}").fetchall()
    wrapper = model.data(pd.DataFrame({"a": [7]}))
    # Until the frame's table is written, its rows hide the object of its name.
    assert _rows(model, "SELECT * FROM df_1") == [(7,)]
    assert wrapper.name == "df_1"
    assert _rows(model, "SELECT * FROM main.df_1") == [(7,)]
    assert _rows(model, "SELECT * FROM df_1") == [(7,)]


def test_a_wrapper_without_a_model_cannot_make_aliases():
    wrapper = DataFrameWrapper(pd.DataFrame({"age": [1]}))
    assert wrapper.name == "df" and wrapper.age.name == "age"
    with pytest.raises(AttributeError, match="^DataFrame has no column 'salary'$"):
        wrapper.salary  # noqa: B018
    with pytest.raises(ValueError, match=r"requires the wrapper to know its model"):
        wrapper.ref()


# ----------------------------------------------------------------------
# Data tables over existing tables
# ----------------------------------------------------------------------


def test_a_local_table_is_used_as_it_is(model):
    model.con.execute(
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, amount DECIMAL(10, 2) NOT NULL, "
        "status VARCHAR DEFAULT 'open'); INSERT INTO orders (id, amount) VALUES (1, 9.99)"
    ).fetchall()
    wrapper = model.Table("orders")
    assert wrapper.name == "orders" and wrapper._model is model
    assert wrapper.df.to_dict("records") == [{"id": 1, "amount": 9.99, "status": "open"}]
    # Its keys, NOT NULL, defaults and types survive, and it stays writable.
    model.con.execute("INSERT INTO orders (id, amount) VALUES (2, 1.25)").fetchall()
    assert _rows(model, "SELECT status FROM orders WHERE id = 2") == [("open",)]
    with pytest.raises(duckdb.ConstraintException):
        model.con.execute("INSERT INTO orders (id, amount) VALUES (1, 1)").fetchall()
    with pytest.raises(duckdb.ConstraintException):
        model.con.execute("INSERT INTO orders (id) VALUES (3)").fetchall()
    assert _rows(model, "SELECT data_type FROM duckdb_columns() WHERE column_name = 'amount'") == [
        ("DECIMAL(10,2)",)
    ]


@pytest.mark.parametrize(
    ("setup", "qualified", "local"),
    [
        (
            "CREATE SCHEMA sales; CREATE TABLE sales.orders (amount DECIMAL(10, 2))",
            "sales.orders",
            "orders",
        ),
        (
            "ATTACH ':memory:' AS aux; CREATE TABLE aux.main.orders (amount DECIMAL(10, 2))",
            "aux.main.orders",
            "orders",
        ),
        ('CREATE SCHEMA s; CREATE TABLE s."od""d" (amount DECIMAL(10, 2))', 's.od"d', 'od"d'),
    ],
)
def test_a_table_elsewhere_is_copied_by_sql_keeping_its_types(model, setup, qualified, local):
    model.con.execute(setup).fetchall()
    source = ".".join(quote_identifier(part) for part in qualified.split("."))
    model.con.execute(f"INSERT INTO {source} VALUES (12.34)").fetchall()
    wrapper = model.Table(qualified)
    assert wrapper.name == local
    assert wrapper.df["amount"].tolist() == [12.34]
    quoted = quote_identifier(local)
    assert _rows(model, f"SELECT typeof(amount), amount::VARCHAR FROM main.{quoted}") == [
        ("DECIMAL(10,2)", "12.34")
    ]
    # Calling it again refreshes the copy it made.
    model.con.execute(f"INSERT INTO {source} VALUES (1.00)").fetchall()
    assert len(model.Table(qualified).df) == 2


def test_a_different_local_table_of_the_same_name_is_never_overwritten(model):
    model.con.execute(
        "CREATE SCHEMA sales; CREATE TABLE sales.orders (a INTEGER);"
        "CREATE TABLE orders (mine VARCHAR PRIMARY KEY); INSERT INTO orders VALUES ('keep')"
    ).fetchall()
    with pytest.raises(ValueError, match=r"Model.Table\('sales.orders'\).*'orders'"):
        model.Table("sales.orders")
    assert _rows(model, "SELECT * FROM orders") == [("keep",)]


def test_a_missing_table_raises_and_leaves_nothing(model):
    with pytest.raises(duckdb.CatalogException):
        model.Table("nowhere")
    with pytest.raises(duckdb.CatalogException):
        model.Table("sales.nowhere")
    assert _rows(model, "SELECT count(*) FROM duckdb_tables()") == [(0,)]
