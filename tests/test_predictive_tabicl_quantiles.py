"""Quantile predictions through the engine's ONNX function, and the numeric checks,
fill values and X/y extraction the TabICL companions share.

The graph is built here to the engine's contract (tests/quantile_graphs.py);
each answer is checked against onnxruntime's Python API run on matrices built
by hand from the table's rows, with fill values computed here from the
labelled rows only.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from quantile_graphs import quantile_graph  # noqa: E402
from tabfm_standin import install_tabfm_standin  # noqa: E402

from korvo_duckdb import Float, Integer, String  # noqa: E402
from korvo_duckdb.reasoners.predictive import predictive_tabicl_quantiles as pq  # noqa: E402
from korvo_duckdb.reasoners.predictive.predictive_tabicl_quantiles import (  # noqa: E402
    TabICLQuantiles,
    _check_features_are_numeric,
    _compute_train_fill_stats,
    _extract_xy,
)

QUANTILES = 7

# id, rooms, area, floors, price: area is NULL on a labelled row (2) and an
# unlabelled one (6); floors only on an unlabelled one (5).
HOUSES = [
    (1, 3, 70.0, 1, 300.0),
    (2, 2, None, 2, 200.0),
    (3, 4, 90.5, 2, 410.0),
    (4, 1, 40.0, 1, 120.0),
    (5, 3, 65.0, None, None),
    (6, 2, None, 1, None),
    (7, 5, 120.0, 3, None),
]
FEATURES = ["rooms", "area", "floors"]


def declare_houses(model, rows=HOUSES, key_name="id", key_type=Integer):
    House = model.Concept("House", identify_by={key_name: key_type})
    House.rooms = model.Property(f"{House} has {Integer:rooms}")
    House.area = model.Property(f"{House} has {Float:area}")
    House.floors = model.Property(f"{House} has {Integer:floors}")
    House.price = model.Property(f"{House} has {Float:price}")
    model.con.executemany("INSERT INTO house VALUES (?, ?, ?, ?, ?)", rows)
    install_tabfm_standin(model)
    h = House.ref("h")
    return House, model.select(getattr(h, key_name), h.price).where(h.price > 0)


@pytest.fixture
def houses(model):
    House, labelled = declare_houses(model)
    return model, House, labelled


def save_graph(tmp_path, width, name="q.onnx"):
    path = tmp_path / name
    onnx.save(quantile_graph(width, QUANTILES), str(path))
    return path


def expected_by_key(model, path, handle_missing):
    """onnxruntime's answers, by key, on matrices built here from the table."""
    table = model.con.execute(
        "SELECT *, ROW_NUMBER() OVER (ORDER BY hash(id)) AS rn FROM house ORDER BY rn"
    ).df()
    labelled = table[table["price"].notna()]
    x = table[FEATURES].astype(float)
    if handle_missing == "indicator":
        for name in sorted(c for c in FEATURES if labelled[c].isna().any()):
            x[name + "_was_null"] = table[name].isna().astype(float)
    if handle_missing in ("mean", "indicator"):
        x[FEATURES] = x[FEATURES].fillna(labelled[FEATURES].astype(float).mean())
    mask = table["price"].notna().to_numpy()
    session = ort.InferenceSession(str(path))
    (quantiles,) = session.run(
        ["quantiles"],
        {
            "x_context": x[mask].to_numpy(np.float32),
            "y_context": labelled["price"].to_numpy(np.float32),
            "x_query": x[~mask].to_numpy(np.float32),
        },
    )
    return dict(zip(table["id"][~mask], np.sort(quantiles, axis=1), strict=True))


# -- predictions ----------------------------------------------------------------------


@pytest.mark.parametrize(("handle_missing", "width"), [("mean", 3), ("indicator", 4)])
def test_predict_answers_as_onnxruntime_does(houses, tmp_path, handle_missing, width):
    model, _, labelled = houses
    path = save_graph(tmp_path, width)
    got = TabICLQuantiles(
        model, train=labelled, onnx_model_path=str(path), handle_missing=handle_missing
    ).predict()
    expected = expected_by_key(model, path, handle_missing)

    assert list(got.columns) == ["id", "predicted_value", "quantiles"]
    assert list(got.index) == list(range(3))
    assert sorted(got["id"]) == [5, 6, 7]  # the unlabelled rows, keys in their own type
    for key, value, quantiles in got.itertuples(index=False):
        assert len(quantiles) == QUANTILES
        assert quantiles == sorted(quantiles)  # monotone in the quantile level
        np.testing.assert_allclose(quantiles, expected[key], rtol=1e-6)
        assert value == pytest.approx(np.mean(quantiles))


def test_training_means_come_from_labelled_rows_only(houses):
    model, _, labelled = houses
    means, with_nulls = _compute_train_fill_stats(model.con, "house", "price", FEATURES)
    assert means == pytest.approx({"rooms": 2.5, "area": (70.0 + 90.5 + 40.0) / 3, "floors": 1.5})
    assert with_nulls == {"area"}  # floors is NULL only on a row to predict


def test_error_mode_hands_nulls_to_the_engine_which_refuses_them(houses, tmp_path):
    model, _, labelled = houses
    path = save_graph(tmp_path, 3)
    with pytest.raises(Exception, match="is NULL in the row with id .*fill missing values"):
        TabICLQuantiles(model, train=labelled, onnx_model_path=str(path)).predict()


def test_domain_keeps_only_its_predicted_rows(houses, tmp_path):
    model, House, labelled = houses
    path = save_graph(tmp_path, 3)
    q = TabICLQuantiles(model, train=labelled, onnx_model_path=str(path), handle_missing="mean")
    h = House.ref("h")
    # 1 is labelled (never predicted), 6 comes as text, 99 is no house.
    domain = model.select(h.id).where((h.id == 1) | (h.id == 7))
    assert q.predict(domain=domain)["id"].tolist() == [7]

    class TextKeys:
        def to_df(self):
            return pd.DataFrame({"k": ["6", "1", "99"]})

    assert q.predict(domain=TextKeys())["id"].tolist() == [6]
    with pytest.raises(ValueError, match=r"^TabICLQuantiles.predict\(\): `domain` gave no columns"):
        q.predict(domain=42)


def test_nothing_to_predict_gives_an_empty_frame(model, tmp_path):
    _, labelled = declare_houses(model, rows=[(1, 3, 70.0, 1, 300.0), (2, 2, 50.0, 2, 200.0)])
    got = TabICLQuantiles(
        model, train=labelled, onnx_model_path=str(save_graph(tmp_path, 3))
    ).predict()
    assert got.empty and list(got.columns) == ["id", "predicted_value", "quantiles"]


def test_a_quoted_model_path_and_a_key_named_otherwise(model, tmp_path):
    rows = [("a'1", 3, 70.0, 1, 300.0), ("b", 2, 50.0, 2, 200.0), ("c$", 4, 90.0, 1, None)]
    _, labelled = declare_houses(model, rows=rows, key_name="code", key_type=String)
    folder = tmp_path / "it's $here"
    folder.mkdir()
    got = TabICLQuantiles(model, train=labelled, onnx_model_path=save_graph(folder, 3)).predict()
    assert got.columns[0] == "code" and got["code"].tolist() == ["c$"]
    # mean(y) + rooms + 2 * area + 3 * floors, offsets +1 .. -1
    centre = 250.0 + 4 + 180.0 + 3
    np.testing.assert_allclose(got["quantiles"][0], np.linspace(centre - 1, centre + 1, 7), 1e-6)


# -- refusals -------------------------------------------------------------------------


def test_a_missing_graph_file_is_refused_before_any_statement(houses, tmp_path, monkeypatch):
    model, _, labelled = houses
    absent = str(tmp_path / "absent.onnx")
    monkeypatch.setattr(pq, "_DEFAULT_ONNX_MODEL_PATH", absent)
    q = TabICLQuantiles(model, train=labelled, onnx_model_path="")
    assert q.onnx_model_path == absent
    with pytest.raises(RuntimeError) as caught:
        q.predict()
    message = str(caught.value)
    assert message.startswith(f"TabICLQuantiles: no ONNX model found at {absent!r} -- put a ")
    assert '"x_context"' in message and "onnx_model_path=" in message


def test_the_default_graph_path_is_in_the_users_cache():
    assert pq._DEFAULT_ONNX_MODEL_PATH.endswith("/.cache/drev/tabicl_quantile_regress.onnx")
    assert not pq._DEFAULT_ONNX_MODEL_PATH.startswith("~")


@pytest.mark.parametrize(
    ("key_name", "extra", "message"),
    [
        (
            "quantiles",
            None,
            "TabICLQuantiles.predict(): the root concept's PK column is named 'quantiles', "
            "which collides with this function's own output/internal column name(s) "
            "(['predicted_value', 'quantiles']) -- rename the PK property to something else.",
        ),
        (
            "id",
            "label",
            "TabICLQuantiles: non-numeric feature column(s) [('label', 'VARCHAR')] -- unlike "
            "TabICL.predict() (which routes categorical/text features through anofox-tabfm's "
            "own encoding), this ONNX graph only accepts numeric features directly. Restrict "
            "the schema to numeric properties for this call.",
        ),
    ],
)
def test_predict_refusals(model, tmp_path, key_name, extra, message):
    House, labelled = declare_houses(model, key_name=key_name)
    if extra:
        House.label = model.Property(f"{House} has {String:label}")
    q = TabICLQuantiles(model, train=labelled, onnx_model_path=str(save_graph(tmp_path, 3)))
    with pytest.raises(ValueError) as caught:
        q.predict()
    assert str(caught.value) == message


@pytest.mark.parametrize(("value", "shown"), [("median", "'median'")])
def test_an_unknown_handle_missing_is_refused(model, value, shown):
    with pytest.raises(TypeError, match=r"^TabICLQuantiles\(handle_missing=None\): "):
        TabICLQuantiles(model, handle_missing=None)
    with pytest.raises(ValueError) as caught:
        TabICLQuantiles(model, handle_missing=value)
    assert str(caught.value) == (
        f"TabICLQuantiles: handle_missing must be one of ['error', 'indicator', 'mean'], "
        f"got {shown}."
    )


# -- the shared numeric check, fill values and extraction --------------------------------


@pytest.fixture
def typed_view(model):
    model.con.execute(
        "CREATE VIEW typed AS SELECT 1.5::DECIMAL(10,2) AS dec, true AS flag, 7::HUGEINT AS big, "
        "'x' AS txt, DATE '2024-01-01' AS day, TIMESTAMP '2024-01-01' AS ts, [1.0] AS arr, "
        "1::UTINYINT AS small"
    )
    return model.con


def test_the_numeric_check_reports_every_offender_once(typed_view):
    _check_features_are_numeric(typed_view, "typed", ["dec", "flag", "big", "small"], "C")
    _check_features_are_numeric(typed_view, "typed", [], "C")
    with pytest.raises(ValueError) as caught:
        _check_features_are_numeric(
            typed_view, "typed", ["txt", "dec", "day", "ts", "arr", "gone"], "Caller", "this thing"
        )
    assert str(caught.value).startswith(
        "Caller: non-numeric feature column(s) [('txt', 'VARCHAR'), ('day', 'DATE'), "
        "('ts', 'TIMESTAMP'), ('arr', 'DECIMAL(2,1)[]'), ('gone', '?')] -- unlike TabICL.predict()"
    )
    assert "this thing only accepts numeric features directly." in str(caught.value)


def test_fill_values_of_a_feature_without_training_values(model):
    model.con.execute(
        "CREATE VIEW v AS SELECT * FROM (VALUES (1, NULL, 5.0, 1.0), (2, NULL, NULL, 3.0), "
        '(3, 9.0, 7.0, NULL)) t("k", "it\'s $a", b, y)'
    )
    means, with_nulls = _compute_train_fill_stats(model.con, "v", "y", ["it's $a", "b"])
    assert means == {"it's $a": 0.0, "b": 5.0}
    assert with_nulls == {"it's $a", "b"}


def test_extract_xy_matches_keys_as_text_in_the_id_frames_order():
    full = pd.DataFrame(
        {"key": ["1", "2", "3"], "a": [1.5, 2.5, 3.5], "flag": pd.array([True, False, True])}
    )
    pairs = pd.DataFrame({"whatever": [3, 1], "target": ["x", "y"]})
    x, y = _extract_xy(full, pairs, "key", ["flag", "a"])
    np.testing.assert_array_equal(x, [[1.0, 3.5], [1.0, 1.5]])
    assert x.dtype == np.float64 and y.tolist() == ["x", "y"]
    assert pairs["whatever"].tolist() == [3, 1]  # the caller's frame is untouched


@pytest.mark.parametrize(
    ("ids", "message"),
    [
        (
            [1, 4],  # 4 has no feature row; 1 also holds a NULL, reported second
            "Who: some rows in `train`/`validation` had no matching feature row -- check that "
            "every id selected there actually exists in the root concept's table.",
        ),
        (
            [2, 1],
            "Who: feature column(s) ['a', 'b'] contain a NULL value on an otherwise-matched row "
            "(every id was found -- this is not a missing-row problem) -- clean the underlying "
            "data, or pass a handle_missing option if this class offers one.",
        ),
    ],
)
def test_extract_xy_refusals(ids, message):
    full = pd.DataFrame({"id": ["1", "2"], "a": [None, 1.0], "b": [np.nan, 2.0]})
    pairs = pd.DataFrame({"id": ids, "y": [0.0] * len(ids)})
    with pytest.raises(ValueError) as caught:
        _extract_xy(full, pairs, "id", ["a", "b"], caller_name="Who")
    assert str(caught.value) == message
