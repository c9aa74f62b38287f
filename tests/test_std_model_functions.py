"""The std functions over a model's own tables, run with `to_df`.

Functions over property columns answer as pandas does over the same rows; the
pattern matchers see a Date or DateTime property as text, `date` and `datetime`
give text that compares with such properties, and `parse` takes its precision
and scale from a `Number.size` property.
"""

from __future__ import annotations

import datetime as dt
from decimal import Decimal

import pandas as pd
import pytest

from korvo_duckdb.std import datetime, math, numbers, strings
from korvo_duckdb.types import Date, DateTime, Integer, Number, String

ORDERS = pd.DataFrame(
    {
        "id": [1, 2, 3, 4],
        "code": ["ab-1", "AB-2", "cd-3", "ab-4"],
        "placed_on": [
            dt.date(1996, 1, 15),
            dt.date(1996, 2, 1),
            dt.date(1996, 1, 31),
            dt.date(1997, 1, 2),
        ],
        "shipped": [
            dt.datetime(1996, 1, 20, 9, 30),
            dt.datetime(1996, 2, 3, 18, 0),
            dt.datetime(1996, 2, 1, 0, 0),
            dt.datetime(1997, 1, 5, 12, 15, 30),
        ],
    }
)


@pytest.fixture
def shop(model):
    Order = model.Concept("Order", identify_by={"id": Integer})
    Order.code = model.Property(f"{Order} has {String:code}")
    Order.placed_on = model.Property(f"{Order} placed on {Date:placed_on}")
    Order.shipped = model.Property(f"{Order} shipped at {DateTime:shipped}")
    Product = model.Concept("Product", identify_by={"id": Integer})
    Product.price = model.Property(f"{Product} costs {Number.size(10, 2):price}")
    model.define(*(Order.new(**row) for row in ORDERS.to_dict("records")))
    model.define(Product.new(id=1, price=Decimal("12.50")))
    return model, Order, Product


def ids(model, query) -> list:
    return sorted(query.to_df()["id"].tolist())


def text_of(series: pd.Series, fmt: str) -> pd.Series:
    return series.map(lambda v: v.strftime(fmt))


def test_functions_over_columns_answer_as_pandas(shop):
    model, Order, _ = shop
    got = (
        model.select(
            Order.id,
            strings.upper(strings.replace(Order.code, "-", "_")).alias("code"),
            datetime.year(Order.placed_on).alias("year"),
            datetime.date_diff("day", Order.placed_on, Order.shipped).alias("days"),
            math.clip(Order.id * 10, 15, 35).alias("clipped"),
        )
        .to_df()
        .sort_values("id", ignore_index=True)
    )
    want = pd.DataFrame(
        {
            "id": ORDERS.id,
            "code": ORDERS.code.str.replace("-", "_").str.upper(),
            "year": ORDERS.placed_on.map(lambda d: d.year),
            "days": (
                pd.to_datetime(ORDERS.shipped).dt.normalize() - pd.to_datetime(ORDERS.placed_on)
            ).dt.days,
            "clipped": (ORDERS.id * 10).clip(15, 35),
        }
    )
    pd.testing.assert_frame_equal(got, want, check_dtype=False)


@pytest.mark.parametrize(
    ("matcher", "column", "pattern", "fmt", "expected"),
    [
        (strings.like, "placed_on", "1996-01%", "%Y-%m-%d", lambda t: t.str.startswith("1996-01")),
        (strings.ilike, "placed_on", "%-01-%", "%Y-%m-%d", lambda t: t.str.contains("-01-")),
        (
            strings.glob,
            "placed_on",
            "199[67]-01-*",
            "%Y-%m-%d",
            lambda t: t.str.match(r"199[67]-01-"),
        ),
        (
            strings.like,
            "shipped",
            "1996-02-0%",
            "%Y-%m-%d %H:%M:%S",
            lambda t: t.str.startswith("1996-02-0"),
        ),
        (strings.glob, "shipped", "* 12:*", "%Y-%m-%d %H:%M:%S", lambda t: t.str.contains(" 12:")),
    ],
)
def test_pattern_matchers_see_dates_as_text(shop, matcher, column, pattern, fmt, expected):
    model, Order, _ = shop
    query = model.select(Order.id).where(matcher(getattr(Order, column), pattern))
    want = ORDERS.id[expected(text_of(ORDERS[column], fmt))].tolist()
    assert want and ids(model, query) == sorted(want)


def test_pattern_matchers_leave_text_properties_alone(shop):
    model, Order, _ = shop
    query = model.select(Order.id).where(strings.ilike(Order.code, "AB-%"))
    assert ids(model, query) == ORDERS.id[ORDERS.code.str.upper().str.startswith("AB-")].tolist()


def test_date_literals_are_text_that_compares_with_dates(shop):
    model, Order, _ = shop
    on_day = model.select(Order.id).where(Order.placed_on == datetime.date(1996, 1, 31))
    assert ids(model, on_day) == [3]
    before = model.select(Order.id).where(
        Order.shipped < datetime.datetime(1996, 2, 1, 0, 0, 1, tz="")
    )
    assert (
        ids(model, before) == ORDERS.id[ORDERS.shipped < dt.datetime(1996, 2, 1, 0, 0, 1)].tolist()
    )


def test_parse_takes_the_declared_precision_and_scale(shop):
    model, _, Product = shop
    assert (
        numbers.precision(Product.price),
        numbers.scale(Product.price),
        numbers.size(Product.price),
    ) == (
        10,
        2,
        34,
    )
    # read with scale 2, "12.504" is 12.50: not above the stored price
    query = model.select(Product.id).where(Product.price < numbers.parse("12.504", Product.price))
    assert ids(model, query) == []
    query = model.select(Product.id).where(Product.price == numbers.parse("12.5", Product.price))
    assert ids(model, query) == [1]
