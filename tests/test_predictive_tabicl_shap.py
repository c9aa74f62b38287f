"""Shapley-value explanations through the optional `tabicl` package.

Most tests run the library's whole path on tests/tabicl_standin.py, a linear
stand-in with the package's call shapes (the real package fetches pretrained
weights at run time): the matrices handed to it are checked against ones built
here by hand, and the companion table against the values it returned. One
test runs the real package, and skips where it is not installed.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from tabicl_standin import hide_tabicl, install_tabicl_standin
from tabicl_units import UNITS, declare_units

from korvo_duckdb import Integer, String
from korvo_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer


def hand_matrix(rows, ids, handle_missing):
    """Feature rows of `ids`, filled with the labelled rows' means (and indicators)."""
    frame = pd.DataFrame(rows, columns=["id", "a", "b", "c", "y"]).set_index("id")
    labelled = frame[frame["y"].notna()]
    x = frame[["a", "b", "c"]].astype(float)
    if handle_missing == "indicator":
        for name in ("a", "b"):  # NULL on a labelled row; c only on an unlabelled one
            x[name + "_was_null"] = frame[name].isna().astype(float)
    if handle_missing != "error":
        x[["a", "b", "c"]] = x[["a", "b", "c"]].fillna(labelled[["a", "b", "c"]].mean())
    return x.loc[ids].to_numpy(), list(x.columns)


@pytest.mark.parametrize("handle_missing", ["mean", "indicator"])
def test_shap_values_reach_the_companion_in_row_and_feature_order(
    model, monkeypatch, handle_missing
):
    calls = install_tabicl_standin(monkeypatch)
    Unit, labelled = declare_units(model)
    ex = TabICLExplainer(
        model, train=labelled, task_type="regression", handle_missing=handle_missing
    )
    feat = ex.explain_features(method="shap", context_rows=1)  # context_rows has no effect

    (fit,) = calls.fits
    train_ids = labelled.to_df().iloc[:, 0].tolist()
    x_train, names = hand_matrix(UNITS, train_ids, handle_missing)
    np.testing.assert_allclose(fit["X"], x_train)
    assert fit["estimator"].random_state == 42 and fit["X"].dtype == np.float64

    (shap,) = calls.shap
    order = [k for (k,) in model.con.execute("SELECT id FROM unit ORDER BY hash(id)").fetchall()]
    np.testing.assert_allclose(shap["X"], hand_matrix(UNITS, order, handle_missing)[0])
    assert shap["names"] == names
    table = model.con.execute(f'SELECT id, feature, importance FROM "{feat.table_name}"').df()
    assert table["id"].tolist() == [str(k) for k in order for _ in names]
    assert table["feature"].tolist() == names * len(order)
    np.testing.assert_allclose(table["importance"], shap["values"].ravel())  # signed, as given


def test_error_mode_sends_an_unlabelled_null_as_nan_and_refuses_a_labelled_one(model, monkeypatch):
    calls = install_tabicl_standin(monkeypatch)
    Unit, _ = declare_units(model)
    u = Unit.ref("u")
    clean = model.select(u.id, u.y).where((u.id == 1) | (u.id == 5))
    ex = TabICLExplainer(model, train=clean, task_type="regression")
    ex.explain_features(domain=model.select(u.id).where(u.id == 4), method="shap")
    assert np.isnan(calls.shap[0]["X"]).any()

    dirty = TabICLExplainer(
        model, train=model.select(u.id, u.y).where(u.y > 0), task_type="regression"
    )
    with pytest.raises(ValueError, match=r"^TabICLExplainer: feature column\(s\) \['a', 'b'\]"):
        dirty.explain_features(method="shap")


@pytest.mark.parametrize(
    ("kind", "labels", "explained"),
    [
        (Integer, [0, 1, 1, 0], "1"),
        (String, ["no", "yes", "no", "yes"], "yes"),
        (Integer, [2, 10, 2, 10], "2"),  # the text 10 sorts before the text 2
        (String, ["a", "c", "b", "a"], "c"),
    ],
)
def test_classification_explains_the_class_whose_text_sorts_last(
    model, monkeypatch, kind, labels, explained
):
    calls = install_tabicl_standin(monkeypatch)
    Unit, _ = declare_units(model, label_type=kind, labels=labels)
    u = Unit.ref("u")
    ex = TabICLExplainer(
        model, train=model.select(u.id, u.label).where(u.id <= 4), handle_missing="mean"
    )
    feat = ex.explain_features(method="shap")
    (shap,) = calls.shap
    classes = [str(c) for c in shap["estimator"].classes_]
    table = model.con.execute(f'SELECT importance FROM "{feat.table_name}"').df()
    expected = shap["values"][:, :, classes.index(explained)]
    np.testing.assert_allclose(table["importance"], expected.ravel())


@pytest.mark.parametrize(
    ("domain", "sample_size", "expected"),
    [
        ([7, 7, "3", 999], 200, [3, 7]),  # once each, by row id, unknown keys ignored
        (None, 2, "first two"),
    ],
)
def test_rows_to_explain(model, monkeypatch, domain, sample_size, expected):
    calls = install_tabicl_standin(monkeypatch)
    Unit, labelled = declare_units(model)
    ex = TabICLExplainer(model, train=labelled, task_type="regression", handle_missing="mean")

    class Keys:
        def to_df(self):
            return pd.DataFrame({"k": domain})

    given = None if domain is None else Keys()
    feat = ex.explain_features(domain=given, sample_size=sample_size, method="shap")
    order = [k for (k,) in model.con.execute("SELECT id FROM unit ORDER BY hash(id)").fetchall()]
    wanted = order[:2] if expected == "first two" else [k for k in order if k in expected]
    got = model.con.execute(f'SELECT DISTINCT id FROM "{feat.table_name}"').fetchall()
    assert sorted(got) == sorted((str(k),) for k in wanted)
    assert len(calls.shap[0]["X"]) == len(wanted)


def test_nothing_to_explain_and_non_numeric_features_are_refused(model, monkeypatch):
    install_tabicl_standin(monkeypatch)
    Unit, labelled = declare_units(model)
    ex = TabICLExplainer(model, train=labelled, task_type="regression", handle_missing="mean")
    with pytest.raises(ValueError, match=r"^TabICLExplainer.explain_features\(\): no rows matched"):
        ex.explain_features(sample_size=0, method="shap")
    Unit.note = model.Property(f"{Unit} has {String:note}")
    with pytest.raises(ValueError) as caught:
        ex.explain_features(method="shap")
    assert str(caught.value).startswith(
        "TabICLExplainer(method='shap'): non-numeric feature column(s) [('note', 'VARCHAR')]"
    )
    assert "tabicl's own estimator only accepts numeric features" in str(caught.value)


def test_without_the_package_the_call_says_what_to_install(model, monkeypatch):
    hide_tabicl(monkeypatch)
    _, labelled = declare_units(model)
    ex = TabICLExplainer(model, train=labelled)
    with pytest.raises(RuntimeError) as caught:
        ex.explain_features(method="shap")
    assert str(caught.value).startswith(
        "TabICLExplainer.explain_features(method='shap'): the `tabicl` package with its `shap` "
        'extra is required (pip install "tabicl[shap]"; BSD-3-Clause)'
    )
    assert isinstance(caught.value.__cause__, ImportError)
    assert ex._explain_call_count == 0


def test_the_real_package(model):
    pytest.importorskip("tabicl.shap")
    Unit, labelled = declare_units(model)
    ex = TabICLExplainer(model, train=labelled, task_type="regression", handle_missing="mean")
    feat = ex.explain_features(method="shap")
    table = model.con.execute(f'SELECT * FROM "{feat.table_name}"').df()
    assert len(table) == len(UNITS) * 3 and np.isfinite(table["importance"]).all()
