"""The forecaster: its configuration, the features the model receives at every
step against features computed here by hand, and the recursive loop.

The stand-in learner (tests/tabfm_standin.py) is k nearest neighbours with
k = 5. Each step's model inputs are read from the views the call is given and
compared with rows built in plain Python from the series and the predictions
of the earlier steps; the whole forecast is also compared with the plain loop
of tests/forecast_reference.py, which features everything again at each step.
"""

from __future__ import annotations

import datetime as dt
import statistics

import duckdb
import pandas as pd
import pytest
from forecast_reference import ordered, refeaturing_forecast
from tabfm_standin import install_tabfm_standin

from korvo_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster
from korvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL

# -- features by hand -------------------------------------------------------------


def time_text(value) -> str:
    return str(value)  # DuckDB's own text of a DATE or a TIMESTAMP


def hand_row(item, earlier, time, target, lags, windows, covs):
    """One row's features from the series' earlier rows (dicts, in time order)."""
    values = [r["target"] for r in earlier]
    row = [f"{item}_{time_text(time)}", target, time.year, time.month, (time.weekday() + 1) % 7]
    for lag in lags:
        row.append(values[-lag] if len(values) >= lag else None)
        row += [earlier[-lag][c] if len(earlier) >= lag else None for c in covs]
    for window in windows:
        seen = [v for v in values[-window:] if v is not None]
        row.append(statistics.fmean(seen) if seen else None)
    return plain(row)


def hand_inputs(series, lags, windows, covs, step_of):
    """The training rows and next-step rows the model should receive."""
    train, test = [], []
    for item, rows in series.items():
        for i, r in enumerate(rows):
            if r["target"] is not None:
                train.append(hand_row(item, rows[:i], r["time"], r["target"], lags, windows, covs))
        row = hand_row(item, rows, step_of(rows[-1]["time"]), None, lags, windows, covs)
        test.append((row[0], *row[2:]))  # a test row has no target column
    return sorted(train, key=repr), sorted(test, key=repr)


def plain(row):
    return tuple(round(v, 9) if isinstance(v, float) else v for v in row)


@pytest.fixture
def recorded(monkeypatch):
    """Every model call's training rows and test rows, in the hand rows' layout."""
    calls = []
    real = TabICL._run_tabfm

    def recording(self, data_view, pk_col, target_col, feature_cols, **kwargs):
        result = real(self, data_view, pk_col, target_col, feature_cols, **kwargs)
        con = self.model.con
        rest = ", ".join(f'"{c}"' for c in feature_cols if c != "item_id")
        train = con.execute(
            f'SELECT row_id, target_col, {rest} FROM "{kwargs["train_view_name"]}"'
        ).fetchall()
        test = con.execute(f'SELECT row_id, {rest} FROM "{kwargs["test_view_name"]}"').fetchall()
        calls.append(
            (sorted(map(plain, train), key=repr), sorted(map(plain, test), key=repr), result)
        )
        return result

    monkeypatch.setattr(TabICL, "_run_tabfm", recording)
    return calls


def load(model, name, frame):
    model.con.register("frame", frame)
    model.con.execute(f"CREATE TABLE {name} AS SELECT * FROM frame")
    model.con.unregister("frame")


# -- configuration ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        (
            {"freq": "d"},
            ValueError,
            "freq must be one of ['D', 'H', 'M', 'Q', 'W', 'Y'], got 'd'",
        ),
        (
            {"freq": "X"},
            ValueError,
            "freq must be one of ['D', 'H', 'M', 'Q', 'W', 'Y'], got 'X'",
        ),
        ({"freq": None}, TypeError, "TabICLForecaster(freq=None): freq takes a text"),
        (
            {"covariate_cols": ["price", "time_col", "__tabicl_rowid"]},
            ValueError,
            "TabICLForecaster: covariate_cols cannot use reserved names "
            "['__tabicl_rowid', 'time_col'].",
        ),
        (
            {"covariate_cols": ["Item_ID", "price"]},
            ValueError,
            "TabICLForecaster: covariate_cols cannot use reserved names ['Item_ID'].",
        ),
        (
            {"covariate_cols": ["price", "Price", "size"]},
            ValueError,
            "TabICLForecaster: covariate_cols names a column more than once ['Price', 'price'].",
        ),
        (
            {"lags": [1, 0, 2.5]},
            ValueError,
            "TabICLForecaster: lags must be whole numbers of at least 1, got [0, 2.5].",
        ),
        (
            {"rolling_windows": [True, "7"]},
            ValueError,
            "TabICLForecaster: rolling_windows must be whole numbers of at least 1, got "
            "[True, '7'].",
        ),
        (
            {"tabfm_model": "tabfm-v1"},
            ValueError,
            "tabfm_model must be one of ['tabicl-v2'], got 'tabfm-v1'",
        ),
    ],
)
def test_construction_refusals(model, options, error, message):
    with pytest.raises(error) as caught:
        TabICLForecaster(model, "sales", "units", "day", **options)
    assert str(caught.value).startswith(message)


def test_construction_defaults_and_feature_order(model):
    fc = TabICLForecaster(
        model, "sales", "units", "day", covariate_cols=[], lags=[], rolling_windows=()
    )
    assert (fc.lags, fc.rolling_windows, fc.covariate_cols) == ([1, 2, 3, 7], [7, 28], [])
    assert fc._tabicl.task_type == "regression"
    fc = TabICLForecaster(
        model,
        "sales",
        "units",
        "day",
        covariate_cols=("Item",),
        lags=(1, 7),
        rolling_windows=[7, 28],
    )
    assert fc._feature_columns() == [
        "item_id",
        "time_col_year",
        "time_col_month",
        "time_col_dow",
        "target_lag_1",
        "Item_lag_1",
        "target_lag_7",
        "Item_lag_7",
        "target_rollmean_7",
        "target_rollmean_28",
    ]


@pytest.mark.parametrize("length", [0, -3])
def test_a_length_below_one_does_nothing(model, monkeypatch, length):
    monkeypatch.setattr(TabICL, "_ensure_extension_loaded", pytest.fail)
    fc = TabICLForecaster(model, "sales", "units", "day")
    with pytest.raises(ValueError, match=rf"^prediction_length must be >= 1, got {length}$"):
        fc.forecast(length)
    with pytest.raises(duckdb.CatalogException):
        model.con.execute(f'SELECT * FROM "{fc._working_table()}"')


def test_a_fractional_length_is_refused_first(model, monkeypatch):
    monkeypatch.setattr(TabICL, "_ensure_extension_loaded", pytest.fail)
    with pytest.raises(TypeError, match=r"^TabICLForecaster\.forecast\(prediction_length=2\.5\): "):
        TabICLForecaster(model, "sales", "units", "day").forecast(2.5)


# -- the loop against features by hand ------------------------------------------------


def test_a_seasonal_series_step_by_step(model, recorded):
    install_tabfm_standin(model)
    pattern = [10.0, 40.0, 25.0]
    start = dt.datetime(2024, 1, 1)
    rows = [{"time": start + dt.timedelta(hours=h), "target": pattern[h % 3]} for h in range(18)]
    load(
        model,
        "readings",
        pd.DataFrame({"at": [r["time"] for r in rows], "kw": [r["target"] for r in rows]}),
    )
    fc = TabICLForecaster(
        model, "readings", "kw", "at", freq="H", lags=[1, 2, 3], rolling_windows=[3]
    )
    out = fc.forecast(6)

    assert list(out.columns) == ["item_id", "time_col", "predicted_value", "step"]
    assert list(out["item_id"]) == ["__single_series__"] * 6
    assert list(out["step"]) == [1, 2, 3, 4, 5, 6]
    assert list(out["time_col"]) == [start + dt.timedelta(hours=18 + s) for s in range(6)]
    # Same-phase rows carry identical features, five of them: the season goes on exactly.
    assert list(out["predicted_value"]) == pattern * 2

    series = {"__single_series__": list(rows)}
    for step, (train, test, _) in enumerate(recorded):
        want_train, want_test = hand_inputs(
            series, [1, 2, 3], [3], [], lambda t: t + dt.timedelta(hours=1)
        )
        assert (train, test) == (want_train, want_test), f"step {step + 1}"
        series["__single_series__"].append(
            {"time": out["time_col"][step], "target": out["predicted_value"][step]}
        )
    assert len(recorded) == 6


def shop_frame(covariate="price"):
    """Two series of different lengths and end times, a covariate, a gap in the
    targets, and a series that has no target at all."""
    day = dt.date(2024, 1, 1)
    rows = []
    for i in range(12):
        target = None if i == 5 else float(10 + (i % 4) * 3)
        rows.append(("a", day + dt.timedelta(days=i), target, float(i % 3)))
    for i in range(8):
        rows.append(("b", day + dt.timedelta(days=2 + i), float(50 - i), float(i % 2 + 5)))
    for i in range(3):
        rows.append(("c", day + dt.timedelta(days=i), None, 1.0))
    return pd.DataFrame(rows, columns=["store", "day", "units", covariate])


# A covariate named like the next-step query's rank, or a table's own row ids,
# is a column like any other.
@pytest.mark.parametrize("covariate", ["price", "RN", "rowid"])
def test_several_series_step_by_step(model, recorded, covariate):
    install_tabfm_standin(model)
    frame = shop_frame(covariate)
    load(model, "sales", frame)
    lags, windows = [1, 2], [2, 4]
    fc = TabICLForecaster(
        model,
        "sales",
        "units",
        "day",
        item_id_col="store",
        covariate_cols=[covariate],
        lags=lags,
        rolling_windows=windows,
    )
    out = fc.forecast(3)
    assert sorted(zip(out["step"], out["item_id"], out["time_col"], strict=True)) == [
        (s, item, pd.Timestamp(last) + pd.Timedelta(days=s))
        for s in (1, 2, 3)
        for item, last in (("a", "2024-01-12"), ("b", "2024-01-10"), ("c", "2024-01-03"))
    ]

    series = {
        item: [
            {"time": r.day, "target": None if pd.isna(r.units) else r.units, "price": r[4]}
            for r in group.itertuples()
        ]
        for item, group in frame.groupby("store")
    }
    for step, (train, test, _) in enumerate(recorded, start=1):
        want_train, want_test = hand_inputs(
            series,
            lags,
            windows,
            ["price"],  # the hand rows' own name for the covariate
            lambda t: dt.datetime.combine(t, dt.time()) + dt.timedelta(days=1),
        )
        assert (train, test) == (want_train, want_test), f"step {step}"
        for r in out[out["step"] == step].itertuples():
            # Appended as observed: a DATE again, its prediction the target, no covariate.
            series[r.item_id].append(
                {"time": r.time_col.date(), "target": r.predicted_value, "price": None}
            )
    working = model.con.execute(
        f'SELECT item_id, count(*) FROM "{fc._working_table()}" GROUP BY 1'
    ).fetchall()
    assert sorted(working) == [("a", 15), ("b", 11), ("c", 6)]
    # Every source row has a price; the appended rows have none.
    appended = model.con.execute(
        f'SELECT count(*) FROM "{fc._working_table()}" WHERE "{covariate}" IS NULL'
    ).fetchone()
    assert appended == (9,)


@pytest.mark.parametrize(
    ("context_rows", "undated"), [(None, False), (6, False), (None, True), (6, True)]
)
def test_answers_equal_the_plain_loop(model, context_rows, undated):
    install_tabfm_standin(model)
    frame = shop_frame()
    if undated:
        # Rows without a time sort after every dated row in the historical query.
        extra = pd.DataFrame(
            [("a", None, 99.0, 2.0), ("b", None, None, 1.0)], columns=frame.columns
        )
        frame = pd.concat([frame, extra], ignore_index=True)
    load(model, "sales", frame)
    fc = TabICLForecaster(
        model,
        "sales",
        "units",
        "day",
        item_id_col="store",
        covariate_cols=["price"],
        lags=[1, 3],
        rolling_windows=[2, 5],
        seed=7,
    )
    mine = ordered(fc.forecast(4, context_rows=context_rows))
    pd.testing.assert_frame_equal(mine, ordered(refeaturing_forecast(fc, 4, context_rows)))
    # Each forecast starts from the source again.
    pd.testing.assert_frame_equal(ordered(fc.forecast(4, context_rows=context_rows)), mine)


def test_rows_at_one_time_are_both_training_rows(model, recorded):
    install_tabfm_standin(model)
    days = [dt.date(2024, 1, d) for d in (1, 2, 3, 3)]
    load(model, "sales", pd.DataFrame({"day": days, "units": [1.0, 2.0, 3.0, 4.0]}))
    fc = TabICLForecaster(model, "sales", "units", "day", lags=[1], rolling_windows=[2])
    out = fc.forecast(2)
    assert list(out["step"]) == [1, 2]
    assert list(out["time_col"]) == [pd.Timestamp("2024-01-04"), pd.Timestamp("2024-01-05")]
    first_train, first_test, _ = recorded[0]
    assert len(first_train) == 4 and len(first_test) == 1


def test_an_empty_source_is_refused_at_the_first_step(model):
    install_tabfm_standin(model)
    model.con.execute("CREATE TABLE sales (day DATE, units DOUBLE)")
    fc = TabICLForecaster(model, "sales", "units", "day")
    with pytest.raises(ValueError, match="^TabICL: 'target_col' has no non-NULL"):
        fc.forecast(1)


# -- failures -------------------------------------------------------------------------


def test_a_failing_append_leaves_the_working_table_as_the_last_step_left_it(model, monkeypatch):
    install_tabfm_standin(model)
    load(model, "sales", shop_frame())
    fc = TabICLForecaster(
        model, "sales", "units", "day", item_id_col="store", lags=[1], rolling_windows=[2]
    )
    proxy = type(model.con)
    real_execute = proxy.execute
    appends = []

    def failing(self, query, *args, **kwargs):
        # The second step's append fails halfway: after the working table's insert.
        if isinstance(query, str) and query.startswith(f'INSERT INTO "drev_{fc._name}_history"'):
            appends.append(query)
            if len(appends) == 2:
                raise duckdb.IOException("disk full")
        return real_execute(self, query, *args, **kwargs)

    monkeypatch.setattr(proxy, "execute", failing)
    with pytest.raises(duckdb.IOException, match="disk full"):
        fc.forecast(3)
    counts = model.con.execute(
        f'SELECT item_id, count(*) FROM "{fc._working_table()}" GROUP BY 1'
    ).fetchall()
    assert sorted(counts) == [("a", 13), ("b", 9), ("c", 4)]  # the source and step 1
    with pytest.raises(duckdb.CatalogException):
        model.con.execute(f'SELECT * FROM "drev_{fc._name}_step_insert"')
    # The frame the write read is unregistered, the failure notwithstanding.
    left = model.con.execute(
        "SELECT view_name FROM duckdb_views() WHERE starts_with(view_name, ?)",
        [f"drev_{fc._name}_step_insert_"],
    )
    assert left.fetchall() == []
    monkeypatch.setattr(proxy, "execute", real_execute)
    pd.testing.assert_frame_equal(ordered(fc.forecast(3)), ordered(refeaturing_forecast(fc, 3)))
