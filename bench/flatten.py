"""Flattening a root concept and two child concepts into one feature table, against the
same features written by hand in SQL on the same connection and in pandas.

The model: --roots customers (a tier, an age and an `as_of` date), and two child
concepts of --children rows each that point at a customer: orders (an amount,
one in seventeen missing, a status of four values and a `placed` date) and
visits (minutes, a channel of four values and a `day`). The features are the
flattening's with `cutoff_col="as_of"`, `windows=["30 days"]` and
`categorical_topk=3`: the root's own columns and the date parts of `as_of`; per
child, over the events at or before the customer's `as_of`, the count, the
sum, minimum, maximum and mean of the numeric column and the shares of the
three most frequent categories (among the events whose category is known); and
over the last 30 days before `as_of` the count, sum, mean (among the known
amounts, as before) and shares again.

- library: `build_flatten_sql` (its probes of the children's columns
  included) and `CREATE TABLE ... AS` of the SELECT it writes;
- hand SQL: one `CREATE TABLE ... AS` that joins each child to its customer
  on the cutoff and groups by customer, with FILTER for the window;
- pandas: merge each child onto the customers, keep the events at or before
  the cutoff, groupby-aggregate, and join the pieces back onto every customer
  (the frames already in memory, so reading them out is not counted).

The three tables are checked equal first (same columns, same rows, numbers to
1e-9 relative). Times are medians of --repeat runs, the sides taking turns.
Goal: library at most 1.1x the hand SQL, and at least 3x faster than pandas.

Run: .venv/bin/python bench/flatten.py [--roots 1000000] [--children 5000000] [--threads 3]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import statistics
import time

import numpy as np
import pandas as pd

from korvo_duckdb import Date, Float, Integer, Model, String
from korvo_duckdb.reasoners.predictive.predictive_flatten import build_flatten_sql

SQL_GOAL = 1.1
PANDAS_GOAL = 3.0
OPTIONS = {"cutoff_col": "as_of", "windows": ["30 days"], "categorical_topk": 3}

# Category frequencies that leave no tie for the top three.
STATUSES = ("open",) * 8 + ("shipped",) * 6 + ("returned",) * 4 + ("lost",) * 2
CHANNELS = ("web",) * 10 + ("app",) * 6 + ("store",) * 3 + ("kiosk",)
TOP_STATUSES = ("open", "shipped", "returned")
TOP_CHANNELS = ("web", "app", "store")


def _sql_list(values) -> str:
    return "[" + ", ".join(f"'{v}'" for v in values) + "]"


def build_model(roots: int, children: int) -> tuple[Model, object]:
    """The three concepts and their rows, made inside DuckDB."""
    with contextlib.redirect_stdout(io.StringIO()):
        model = Model()
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.tier = model.Property(f"{customer} has {String:tier}")
    customer.age = model.Property(f"{customer} has {Integer:age}")
    customer.as_of = model.Property(f"{customer} has {Date:as_of}")
    order = model.Concept("Order", identify_by={"id": Integer})
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    order.amount = model.Property(f"{order} has {Float:amount}")
    order.status = model.Property(f"{order} has {String:status}")
    order.placed = model.Property(f"{order} has {Date:placed}")
    visit = model.Concept("Visit", identify_by={"id": Integer})
    visit.customer = model.Property(f"{visit} made by {customer:customer}")
    visit.minutes = model.Property(f"{visit} has {Float:minutes}")
    visit.channel = model.Property(f"{visit} has {String:channel}")
    visit.day = model.Property(f"{visit} has {Date:day}")
    con = model.con
    con.execute(
        "INSERT INTO customer SELECT i, ['gold', 'silver', 'bronze'][i % 3 + 1], 18 + i % 60, "
        "DATE '2024-01-01' + (hash(i) % 366)::INTEGER FROM range(?) t(i)",
        [roots],
    )
    con.execute(
        f'INSERT INTO "order" SELECT i, hash(i, 1) % $roots, '
        "CASE WHEN i % 17 = 0 THEN NULL ELSE (hash(i, 2) % 10000) / 100.0 END, "
        f"{_sql_list(STATUSES)}[(hash(i, 3) % {len(STATUSES)})::INTEGER + 1], "
        "DATE '2023-01-01' + (hash(i, 4) % 731)::INTEGER FROM range($children) t(i)",
        {"roots": roots, "children": children},
    )
    con.execute(
        "INSERT INTO visit SELECT i, hash(i, 5) % $roots, (hash(i, 6) % 9000) / 100.0, "
        f"{_sql_list(CHANNELS)}[(hash(i, 7) % {len(CHANNELS)})::INTEGER + 1], "
        "DATE '2023-01-01' + (hash(i, 8) % 731)::INTEGER FROM range($children) t(i)",
        {"roots": roots, "children": children},
    )
    return model, customer


def _child_sql(table: str, time: str, value: str, category: str, tops, prefix: str) -> str:
    """One child's features per customer, over the events at or before its cutoff."""
    recent = f"c.{time} > r.as_of - INTERVAL 30 DAY"
    shares = ",\n".join(
        f"  sum(({category} = '{t}')::INTEGER) / count({category}) AS {prefix}_{category}_share_{t}"
        for t in tops
    )
    recent_shares = ",\n".join(
        f"  CASE WHEN count({category}) FILTER ({recent}) > 0 THEN "
        f"sum(({category} = '{t}')::INTEGER) FILTER ({recent}) / count({category}) FILTER ({recent}) "
        f"END AS {prefix}_{category}_share_{t}_last_30days"
        for t in tops
    )
    return f"""SELECT r.id,
  count(c.id) AS {prefix}_count,
  sum({value}) AS {prefix}_{value}_sum,
  min({value}) AS {prefix}_{value}_min,
  max({value}) AS {prefix}_{value}_max,
  avg({value}) AS {prefix}_{value}_avg,
{shares},
  count(c.id) FILTER ({recent}) AS {prefix}_count_last_30days,
  coalesce(sum({value}) FILTER ({recent}), 0) AS {prefix}_{value}_sum_last_30days,
  avg({value}) FILTER ({recent}) AS {prefix}_{value}_avg_last_30days,
{recent_shares}
FROM customer r JOIN "{table}" c ON c.customer_id = r.id AND c.{time} <= r.as_of
GROUP BY r.id"""


def hand_sql() -> str:
    orders = _child_sql("order", "placed", "amount", "status", TOP_STATUSES, "customer")
    visits = _child_sql("visit", "day", "minutes", "channel", TOP_CHANNELS, "customer_2")
    return f"""WITH o AS ({orders}), v AS ({visits})
SELECT r.id, r.tier, r.age, EXTRACT(year FROM r.as_of) AS as_of_year,
  EXTRACT(month FROM r.as_of) AS as_of_month, EXTRACT(dow FROM r.as_of) AS as_of_dow,
  o.* EXCLUDE (id, customer_count, customer_count_last_30days,
               customer_amount_sum_last_30days),
  coalesce(o.customer_count, 0) AS customer_count,
  coalesce(o.customer_count_last_30days, 0) AS customer_count_last_30days,
  coalesce(o.customer_amount_sum_last_30days, 0) AS customer_amount_sum_last_30days,
  v.* EXCLUDE (id, customer_2_count, customer_2_count_last_30days,
               customer_2_minutes_sum_last_30days),
  coalesce(v.customer_2_count, 0) AS customer_2_count,
  coalesce(v.customer_2_count_last_30days, 0) AS customer_2_count_last_30days,
  coalesce(v.customer_2_minutes_sum_last_30days, 0) AS customer_2_minutes_sum_last_30days
FROM customer r LEFT JOIN o ON o.id = r.id LEFT JOIN v ON v.id = r.id"""


def _pandas_child(roots, child, time, value, category, tops, prefix) -> pd.DataFrame:
    joined = child.merge(roots[["id", "as_of"]], left_on="customer_id", right_on="id")
    joined = joined[joined[time] <= joined["as_of"]]
    for t in tops:
        joined[f"is_{t}"] = (joined[category] == t).astype("int64")
    recent = joined[joined[time] > joined["as_of"] - pd.Timedelta(days=30)]
    shares = {f"{prefix}_{category}_share_{t}": (f"is_{t}", "mean") for t in tops}
    whole = joined.groupby("customer_id").agg(
        **{
            f"{prefix}_count": (value, "size"),
            f"{prefix}_{value}_sum": (value, "sum"),
            f"{prefix}_{value}_min": (value, "min"),
            f"{prefix}_{value}_max": (value, "max"),
            f"{prefix}_{value}_avg": (value, "mean"),
            f"{prefix}_{value}_navg": (value, "count"),
        },
        **shares,
    )
    # pandas sums an all-missing group to 0; SQL's sum is NULL there
    navg = whole.pop(f"{prefix}_{value}_navg")
    whole.loc[navg == 0, f"{prefix}_{value}_sum"] = np.nan
    last = recent.groupby("customer_id").agg(
        **{
            f"{prefix}_count_last_30days": (value, "size"),
            f"{prefix}_{value}_sum_last_30days": (value, "sum"),
            f"{prefix}_{value}_avg_last_30days": (value, "mean"),
        },
        **{f"{name}_last_30days": spec for name, spec in shares.items()},
    )
    return whole.join(last, how="left")


def pandas_features(frames: dict[str, pd.DataFrame]) -> pd.DataFrame:
    roots = frames["customer"]
    out = pd.DataFrame(
        {
            "id": roots["id"],
            "tier": roots["tier"],
            "age": roots["age"],
            "as_of_year": roots["as_of"].dt.year,
            "as_of_month": roots["as_of"].dt.month,
            "as_of_dow": (roots["as_of"].dt.day_of_week + 1) % 7,
        }
    )
    for name, args in (
        ("order", ("placed", "amount", "status", TOP_STATUSES, "customer")),
        ("visit", ("day", "minutes", "channel", TOP_CHANNELS, "customer_2")),
    ):
        prefix = args[-1]
        part = _pandas_child(roots, frames[name], *args)
        out = out.merge(part, left_on="id", right_index=True, how="left")
        for column in (f"{prefix}_count", f"{prefix}_count_last_30days"):
            out[column] = out[column].fillna(0)
        out[f"{prefix}_{args[1]}_sum_last_30days"] = out[
            f"{prefix}_{args[1]}_sum_last_30days"
        ].fillna(0)
    return out


def library(model: Model, customer, table: str) -> float:
    """Seconds spent building the SELECT (its probes included) within the run."""
    start = time.perf_counter()
    sql = build_flatten_sql(model, customer, **OPTIONS)
    built = time.perf_counter() - start
    model.con.execute(f"CREATE OR REPLACE TABLE {table} AS {sql}")
    return built


def by_hand(model: Model, table: str) -> None:
    model.con.execute(f"CREATE OR REPLACE TABLE {table} AS {hand_sql()}")


def check_equal(flat: pd.DataFrame, other: pd.DataFrame, what: str) -> None:
    other = other[list(flat.columns)] if set(other.columns) == set(flat.columns) else other
    if list(other.columns) != list(flat.columns):
        missing = sorted(set(flat.columns) ^ set(other.columns))
        raise SystemExit(f"{what}: the columns differ: {missing}")
    flat = flat.sort_values("id").reset_index(drop=True)
    other = other.sort_values("id").reset_index(drop=True)
    for column in flat.columns:
        a, b = flat[column], other[column]
        if pd.api.types.is_numeric_dtype(a) and pd.api.types.is_numeric_dtype(b):
            same = np.isclose(
                a.to_numpy(float), b.to_numpy(float), rtol=1e-9, atol=1e-9, equal_nan=True
            )
        else:
            same = (a.astype(object) == b.astype(object)) | (a.isna() & b.isna())
        if not np.all(same):
            bad = int(np.argmin(same))
            raise SystemExit(
                f"{what}: column {column} differs at id {flat['id'][bad]}: "
                f"{a[bad]!r} against {b[bad]!r}"
            )


def timed(run) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--roots", type=int, default=1_000_000)
    parser.add_argument("--children", type=int, default=5_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=3, help="DuckDB threads (shared machine)")
    args = parser.parse_args()

    model, customer = build_model(args.roots, args.children)
    con = model.con
    con.execute(f"SET threads = {args.threads}")
    print(
        f"{args.roots:,} customers, {args.children:,} orders and {args.children:,} visits; "
        f"DuckDB threads: {args.threads}"
    )
    frames = {t: con.execute(f'SELECT * FROM "{t}"').df() for t in ("customer", "order", "visit")}

    library(model, customer, "flat_library")
    by_hand(model, "flat_hand")
    flat = con.execute("SELECT * FROM flat_library").df()
    check_equal(flat, con.execute("SELECT * FROM flat_hand").df(), "hand SQL")
    check_equal(flat, pandas_features(frames), "pandas")
    print(f"rows checked equal: {len(flat):,} rows x {len(flat.columns)} columns on all three")

    ours, hand, pandas_times, building = [], [], [], []
    for i in range(args.repeat):
        runs = [("library", None), ("hand", None)]
        for side, _ in runs if i % 2 == 0 else reversed(runs):
            if side == "library":
                start = time.perf_counter()
                building.append(library(model, customer, "flat_library"))
                ours.append(time.perf_counter() - start)
            else:
                hand.append(timed(lambda: by_hand(model, "flat_hand")))
        pandas_times.append(timed(lambda: pandas_features(frames)))
    mine, sql, pan = (statistics.median(t) for t in (ours, hand, pandas_times))
    print(f"library (build_flatten_sql + CREATE TABLE AS): {mine * 1000:.0f} ms")
    print(
        f"  of which writing the SELECT and its probes: {statistics.median(building) * 1000:.0f} ms"
    )
    print(f"hand SQL (CREATE TABLE AS):                    {sql * 1000:.0f} ms")
    print(f"pandas (merge / groupby, frames in memory):   {pan * 1000:.0f} ms")
    verdict = "met" if mine / sql <= SQL_GOAL else "NOT met"
    print(f"  ratio library / hand SQL: {mine / sql:.3f} (goal <= {SQL_GOAL}: {verdict})")
    verdict = "met" if pan / mine >= PANDAS_GOAL else "NOT met"
    print(f"  pandas / library: {pan / mine:.2f}x (goal >= {PANDAS_GOAL}x: {verdict})")


if __name__ == "__main__":
    main()
