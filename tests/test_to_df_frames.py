"""A question's rows as a DataFrame: the frame `fetch_frame` builds from DuckDB's
arrays holds exactly what DuckDB's own ``df()`` gives, dtype for dtype."""

from __future__ import annotations

import datetime

import pandas as pd
import pytest

from korvo_duckdb import Boolean, Date, Float, Integer, String
from korvo_duckdb.query_postprocess import fetch_frame

# One expression per column type over the row number i of range(n).
COLUMNS = {
    "b": "(i % 2 = 0)",
    "i8": "(i % 100)::TINYINT",
    "i16": "i::SMALLINT",
    "i32": "i::INTEGER",
    "i64": "i::BIGINT",
    "u8": "(i % 200)::UTINYINT",
    "u16": "i::USMALLINT",
    "u32": "i::UINTEGER",
    "u64": "i::UBIGINT * 1000000000000",
    "f32": "(i / 3)::FLOAT",
    "f64": "i / 7",
    "dec": "(i / 3)::DECIMAL(10,2)",
    "dec38": "(i * 1234567.891)::DECIMAL(38,10)",
    "day": "DATE '2020-01-01' + i::INTEGER",
    "ts": "TIMESTAMP '2020-01-01' + INTERVAL (i) SECOND",
}

# How the NULLs fall: none; scattered; one NULL in a later vector of rows only;
# every row NULL.
NULLS = {
    "none": "{}",
    "scattered": "CASE WHEN i % 7 = 3 THEN NULL ELSE {} END",
    "late": "CASE WHEN i = 4500 THEN NULL ELSE {} END",
    "all": "CASE WHEN true THEN NULL ELSE {} END",
}


def same_frame(got: pd.DataFrame, expected: pd.DataFrame) -> None:
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    assert got.dtypes.tolist() == expected.dtypes.tolist()
    assert got.columns.dtype == expected.columns.dtype
    assert type(got.index) is type(expected.index)


@pytest.mark.parametrize("rows", [0, 1, 5000])
@pytest.mark.parametrize("nulls", list(NULLS))
def test_every_plain_column_type_frames_as_duckdb_frames_it(model, nulls, rows):
    pattern = NULLS[nulls]
    select = ", ".join(f"{pattern.format(e)} AS {name}" for name, e in COLUMNS.items())
    sql = f"SELECT {select} FROM range({rows}) t(i)"
    same_frame(fetch_frame(model.con, sql), model.con._con.execute(sql).df())


def test_without_pandas_block_maker_results_frame_as_duckdb_frames_them(model, monkeypatch):
    # pandas before 3.1 has no create_dataframe_from_blocks: DuckDB frames every result.
    monkeypatch.setattr("korvo_duckdb.query_postprocess._FRAME_FROM_BLOCKS", None)
    select = ", ".join(f"{NULLS['scattered'].format(e)} AS {name}" for name, e in COLUMNS.items())
    sql = f"SELECT {select} FROM range(50) t(i)"
    same_frame(fetch_frame(model.con, sql), model.con._con.execute(sql).df())


@pytest.mark.parametrize(
    "sql",
    [
        # NaN, infinities and a negative zero beside a NULL
        "SELECT 'nan'::DOUBLE AS a, 'inf'::DOUBLE AS b, '-inf'::FLOAT AS c, NULL::DOUBLE AS d, "
        "-0.0::DOUBLE AS e",
        # the ends of the integer types and of the dates pandas holds
        "SELECT (-128)::TINYINT AS a, 18446744073709551615::UBIGINT AS b, "
        "(-9223372036854775808)::BIGINT AS c, DATE '9999-12-31' AS d, DATE '-4000-01-01' AS e",
        # a string, a list and a wide integer beside a number: DuckDB frames them
        "SELECT 'x' AS s, [1, 2] AS l, 1::BIGINT AS n, NULL::VARCHAR AS t",
        # repeated names, which DuckDB renames as it frames them
        "SELECT 1 AS x, 2.0 AS x, 3 AS y",
    ],
    ids=["floats", "type ends", "not plain", "repeated names"],
)
def test_edge_values_and_other_columns_frame_as_duckdb_frames_them(model, sql):
    same_frame(fetch_frame(model.con, sql), model.con._con.execute(sql).df())


def test_a_wide_integer_that_fits_frames_as_its_bigint_would(model):
    sql = "SELECT sum(i) AS s, CASE WHEN max(i) > 0 THEN NULL END::HUGEINT AS n FROM range(10) t(i)"
    narrow = "SELECT sum(i)::BIGINT AS s, NULL::BIGINT AS n FROM range(10) t(i)"
    same_frame(fetch_frame(model.con, sql), model.con._con.execute(narrow).df())


def test_a_value_duckdb_cannot_frame_fails_as_duckdb_fails(model):
    sql = "SELECT DATE 'infinity' AS d, 1 AS n"
    with pytest.raises(Exception) as duckdbs:
        model.con._con.execute(sql).df()
    with pytest.raises(type(duckdbs.value), match="infinity"):
        fetch_frame(model.con, sql)


@pytest.fixture
def items(model):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.count = model.Property(f"{Item} has {Integer:count}")
    Item.price = model.Property(f"{Item} has {Float:price}")
    Item.sold = model.Property(f"{Item} has {Boolean:sold}")
    Item.day = model.Property(f"{Item} has {Date:day}")
    Item.label = model.Property(f"{Item} has {String:label}")
    rows = [
        Item.new(id=1, count=3, price=2.5, sold=True, day=datetime.date(2024, 1, 2), label="a"),
        Item.new(id=2, price=4.0, sold=False),
        Item.new(id=3, count=7, day=datetime.date(2024, 3, 4), label="c"),
    ]
    model.define(*rows)
    return model, Item


def test_a_questions_rows_keep_duckdbs_dtypes_first_and_warm(items):
    model, Item = items
    numbers = model.select(Item.id, Item.count, Item.price, Item.sold, Item.day)
    with_text = model.select(Item.id, Item.label, Item.count)
    hand = {
        numbers: "SELECT id, count, price, sold, day FROM item",
        with_text: "SELECT id, label, count FROM item",
    }
    for _ in range(2):  # the first ask compiles, the second runs the stored plan
        for query, sql in hand.items():
            got = query.to_df().sort_values("id", ignore_index=True)
            expected = model.con._con.execute(sql + " ORDER BY id").df()
            same_frame(got, expected)
    assert str(got["count"].dtype) == "Int64"


def test_the_frame_is_the_callers_to_change(items):
    model, Item = items
    query = model.select(Item.id, Item.count, Item.price)
    frame = query.to_df().sort_values("id", ignore_index=True)
    frame.loc[0, "price"] = 99.0
    frame.loc[1, "count"] = 5
    frame["id"] += 10
    assert frame["id"].tolist() == [11, 12, 13]
    again = query.to_df().sort_values("id", ignore_index=True)
    assert again["id"].tolist() == [1, 2, 3]
    assert again["price"].tolist()[0] == 2.5 and pd.isna(again["count"][1])


def test_naming_one_frames_columns_leaves_the_next_frames_alone(model):
    sql = "SELECT 1 AS a, 2.5 AS b"
    first = fetch_frame(model.con, sql)
    first.columns.name = "named"
    second = fetch_frame(model.con, sql)
    assert second.columns.name is None and list(second.columns) == ["a", "b"]
    same_frame(second, model.con._con.execute(sql).df())
