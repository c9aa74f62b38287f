"""The TabICL estimator end to end on a real model, with the tabfm stand-in learner.

The stand-in (tests/tabfm_standin.py) answers `tabfm_classify` and
`tabfm_regress` with k nearest neighbours; it is not the foundation model.
Predictions are checked where they land (the prediction table, the root's
columns, the "predictions" relationship) against the functions' own rows, and
scores against metrics computed here by hand from the materialised table.
"""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pytest
from retail_world import rows
from tabfm_standin import install_tabfm_standin

from korvo_duckdb.reasoners.predictive import predictive_tabicl as pt
from korvo_duckdb.reasoners.predictive.predictive_flatten import FlattenError
from korvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL


@pytest.fixture
def shop(retail_model):
    model, concepts = retail_model
    install_tabfm_standin(model)
    c = concepts["Customer"].ref("c")
    labelled = model.select(c.id, c.churned).where(c.churned >= 0)
    return model, concepts, labelled


def pred_table(est) -> pd.DataFrame:
    frame = est.model.con.execute(f'SELECT * FROM "drev_tabicl_pred_{est.tabicl_name}"').df()
    return frame.sort_values("id").reset_index(drop=True)


# -- construction and loading ------------------------------------------------------


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (
            {"task_type": "Classification", "tabfm_model": "x"},
            "TabICL task_type must be 'classification' or 'regression', got 'Classification'",
        ),
        (
            {"tabfm_model": "tabfm-v1"},
            "tabfm_model must be one of ['tabicl-v2'], got 'tabfm-v1' -- see "
            "THIRD_PARTY_LICENSES.md for why (e.g. tabfm-v1 is non-commercial and gated).",
        ),
        (
            {"task_type": "regression", "multi_label": True, "label_history": object()},
            "TabICL multi_label=True requires task_type='classification'.",
        ),
        ({"label_history": object()}, "TabICL: label_history requires cutoff_col to also be set."),
        ({"eval_metric": "rmse"}, "eval_metric='rmse' is a regression metric"),
    ],
)
def test_construction_refusals(model, options, message):
    with pytest.raises(ValueError) as caught:
        TabICL(model, **options)
    assert str(caught.value).startswith(message)


def test_construction_stores_and_names(model):
    first = TabICL(model, task_type="regression", eval_metric=" RMSE ")
    second = TabICL(model)
    assert first.eval_metric == "rmse" and first.eval_score is None
    assert first.tabicl_name == f"tabicl_{id(first)}" != second.tabicl_name


def test_extension_loading_is_retried_until_it_works(model, monkeypatch):
    outcomes = [False, True]
    calls = []

    def load(target):
        calls.append(target)
        return outcomes.pop(0)

    monkeypatch.setattr(pt, "load_anofox_tabfm_extension", load)
    est = TabICL(model)
    with pytest.raises(RuntimeError, match="^anofox_tabfm extension could not be loaded"):
        est._ensure_extension_loaded()
    est._ensure_extension_loaded()
    est._ensure_extension_loaded()
    assert calls == [model, model]


def test_a_provided_connection_loads_nothing(model, monkeypatch):
    monkeypatch.setattr(pt, "load_anofox_tabfm_extension", pytest.fail)
    install_tabfm_standin(model)
    est = TabICL(model)
    est._ensure_extension_loaded()
    assert est._ext_loaded


def test_an_unknown_root_is_refused(model):
    est = TabICL(model)
    with pytest.raises(ValueError, match=r"^TabICL could not resolve a root concept from None"):
        est._resolve_root(None)


# -- prediction ----------------------------------------------------------------------


def test_predict_writes_back_what_the_model_call_returned(shop):
    model, concepts, labelled = shop
    est = TabICL(model, train=labelled)
    rel = est.predict()

    data = f"drev_tabicl_data_{est.tabicl_name}"
    direct = model.con.execute(
        f"SELECT d.id, t.yhat, t.proba FROM tabfm_classify('{data}_train', 'churned', "
        f"test := '{data}_test', model := 'tabicl-v2', features := "
        f'(SELECT list(column_name) FROM (DESCRIBE "{data}_test") '
        f"WHERE column_name NOT IN ('id', '__tabicl_rowid')) || ['__tabicl_rowid'], "
        f"opts := MAP {{'seed': '42'}}) t JOIN \"{data}\" d USING (__tabicl_rowid) ORDER BY d.id"
    ).df()
    table = pred_table(est)
    assert table["id"].tolist() == [str(k) for k in range(1, 7)]  # every entity, labelled too
    assert table["predicted_label"].tolist() == direct["yhat"].tolist()
    assert table["predicted_labels"].tolist() == [int(v) for v in direct["yhat"]]
    assert table["probs"].tolist() == [m["1"] for m in direct["proba"]]  # positive class "1"
    assert (table["predicted_value"] == 0.0).all()

    # the root's own columns and the relationship read the same predictions
    assert rows(model, "SELECT id, predictions_probs FROM customer") == list(
        zip(range(1, 7), table["probs"], strict=True)
    )
    c = concepts["Customer"].ref("c")
    got = model.select(c.id, rel.predicted_label).where(rel(c, rel.concept)).to_df()
    assert sorted((str(k), label) for k, label in got.itertuples(index=False)) == sorted(
        zip(table["id"], table["predicted_label"], strict=True)
    )


def test_rows_predicted_in_batches_get_the_predictions_of_one_call(shop, monkeypatch):
    # Each batch is a model call of its own, so that Ctrl-C stops the work between two.
    model, _, labelled = shop
    est = TabICL(model, train=labelled)
    est.predict()
    whole = pred_table(est)
    calls = []
    real = pt.fetch_frame
    monkeypatch.setattr(
        pt, "fetch_frame", lambda con, sql: (calls.append("tabfm_" in sql), real(con, sql))[1]
    )
    monkeypatch.setattr(pt, "_PAIRS_PER_MODEL_CALL", 1)
    monkeypatch.setattr(pt, "_MIN_ROWS_PER_MODEL_CALL", 4)
    est.predict()
    assert calls.count(True) == 2  # six rows, four a call
    pd.testing.assert_frame_equal(pred_table(est), whole)
    assert not rows(model, "SELECT view_name FROM duckdb_views() WHERE view_name LIKE '%_part'")


def test_the_data_view_holds_labels_and_no_target_copy(shop):
    model, concepts, labelled = shop
    est = TabICL(model, train=labelled)
    est.predict()
    data = f"drev_tabicl_data_{est.tabicl_name}"
    got = rows(model, f'SELECT id, churned, "__tabicl_rowid" FROM "{data}"')
    assert [(k, label) for k, label, _ in got] == [
        (1, 1),
        (2, 0),
        (3, 1),
        (4, 0),
        (5, None),
        (6, None),
    ]
    assert sorted(r[2] for r in got) == list(range(1, 7))
    names = [r[0] for r in model.con.execute(f'DESCRIBE "{data}_test"').fetchall()]
    assert "churned" not in names and "customer_count" in names


def test_feature_names_with_quotes_reach_the_model(shop):
    model, concepts, labelled = shop
    model.con.execute("""UPDATE "order" SET status = 'kid''s "best"' WHERE status = 'open'""")
    est = TabICL(model, train=labelled, categorical_topk=1)
    est.predict()
    data = f"drev_tabicl_data_{est.tabicl_name}"
    names = [r[0] for r in model.con.execute(f'DESCRIBE "{data}_test"').fetchall()]
    assert 'customer_status_share_kid\'s "best"' in names
    assert len(pred_table(est)) == 6


def test_earlier_predictions_are_not_features(shop):
    model, concepts, labelled = shop
    est = TabICL(model, train=labelled)
    est.predict()
    est.predict()
    names = [r[0] for r in model.con.execute(f'DESCRIBE "{est._flatten_view_name()}"').fetchall()]
    assert not [name for name in names if name.startswith("predictions_")]


def test_a_domain_narrows_the_write_back(shop):
    model, concepts, labelled = shop
    est = TabICL(model, train=labelled)
    c = concepts["Customer"].ref("c")
    est.predict(domain=model.select(c.id).where(c.id <= 2))
    assert pred_table(est)["id"].tolist() == ["1", "2"]
    assert rows(model, "SELECT id FROM customer WHERE predictions_probs IS NOT NULL") == [
        (1,),
        (2,),
    ]


def test_frames_are_registered_under_fresh_names_under_the_lock(shop, monkeypatch):
    model, concepts, labelled = shop
    seen = []

    class Recording:
        def __init__(self, con):
            self._real = con

        def register(self, name, frame):
            seen.append((name, model.con._lock._is_owned()))
            return self._real.register(name, frame)

        def __getattr__(self, name):
            return getattr(self._real, name)

    monkeypatch.setitem(model.con.__dict__, "_con", Recording(model.con._con))
    est = TabICL(model, train=labelled)
    est.predict()
    est.predict()
    names = [name for name, _ in seen]
    # the labels and the predictions of each prediction, each under its own name
    assert len(set(names)) == len(names) == 4
    assert all(owned for _, owned in seen)
    assert "drev_tabicl_predresult_tmp" not in names


def test_an_empty_result_still_writes_a_typed_table(shop):
    model, concepts, labelled = shop
    est = TabICL(model, train=labelled)
    empty = pd.DataFrame({"id": [], "yhat": [], "yhat_score": []})
    est._materialize_predictions(concepts["Customer"], "id", empty)
    described = model.con.execute(f'DESCRIBE "drev_tabicl_pred_{est.tabicl_name}"').fetchall()
    assert [(r[0], r[1]) for r in described] == [
        ("id", "VARCHAR"),
        ("probs", "DOUBLE"),
        ("predicted_value", "DOUBLE"),
        ("predicted_labels", "BIGINT"),
        ("predicted_label", "VARCHAR"),
    ]
    assert rows(model, "SELECT COUNT(predictions_probs) FROM customer") == [(0,)]
    scored = pd.DataFrame({"id": [1, 2], "yhat": ["1", "0"], "yhat_score": [0.9, None]})
    est._materialize_predictions(concepts["Customer"], "id", scored)
    assert pred_table(est)["probs"].tolist() == [0.9, 0.0]  # yhat_score without proba


def test_flattening_problems_send_the_user_to_the_gnn(shop):
    model, concepts, labelled = shop
    est = TabICL(model, train=labelled, cutoff_col="name")
    with pytest.raises(FlattenError) as caught:
        est.predict()
    assert str(caught.value) == (
        "Customer can't be flattened for TabICL (cutoff_col='name' is not a Date/DateTime "
        "property on Customer.); use the GNN estimator for this schema instead."
    )


def test_no_labelled_row_is_refused(shop):
    model, concepts, _ = shop
    c = concepts["Customer"].ref("c")
    est = TabICL(model, train=model.select(c.id, c.churned).where(c.churned > 5))
    with pytest.raises(ValueError, match="^TabICL: 'churned' has no non-NULL"):
        est.predict()


def test_the_context_guard():
    pt._check_context_rows_guard(50000, None)
    pt._check_context_rows_guard(1_000_000, 5000)
    with pytest.raises(ValueError, match="^TabICL: 50001 labeled training rows"):
        pt._check_context_rows_guard(50001, None)


@pytest.mark.parametrize(
    ("labels", "encoded", "decoded"),
    [
        (["tech", "sports"], "sports|tech", ["sports", "tech"]),
        ([], "", []),
        (None, "", []),
        (float("nan"), "", []),
        ([2, 10], "10|2", ["10", "2"]),
        (["a|b"], "a|b", ["a", "b"]),  # a label holding the separator splits
    ],
)
def test_label_sets(labels, encoded, decoded):
    assert pt._encode_labeled_powerset(labels) == encoded
    assert pt._decode_labeled_powerset(encoded) == decoded


# -- combining windows -----------------------------------------------------------


def window(keys, maps=None, yhat=None):
    frame = pd.DataFrame({"yhat": yhat or ["?"] * len(keys), "yhat_score": [0.0] * len(keys)})
    frame["proba"] = maps if maps is not None else [None] * len(keys)
    frame["id"] = keys
    return frame


def test_combining_classification_windows():
    first = window([1, 2, 3], [{"a": 0.6, "b": 0.4}, {"a": 0.5, "b": 0.5}, None], ["a", "a", "x"])
    second = window([1, 2, 4], [{"b": 0.7, "c": 0.3}, {"b": 0.5, "a": 0.5}, None], ["b", "b", "y"])
    combined = pt._combine_window_results([first, second], [0.5, 0.5], "id", "classification")
    assert combined.columns.tolist() == ["id", "yhat", "yhat_score", "proba"]
    assert combined["id"].tolist() == [1, 2]  # key 3 and 4 are not in every window
    assert combined["yhat"].tolist() == ["b", "a"]  # a tie goes to the class seen first
    assert combined["proba"][0] == pytest.approx({"a": 0.3, "b": 0.55, "c": 0.15})
    assert combined["yhat_score"][0] == pytest.approx(0.55)

    votes = pt._combine_window_results(
        [window([1], yhat=["x"]), window([1], yhat=["y"]), window([1], yhat=["y"])],
        [0.5, 0.25, 0.25],
        "id",
        "classification",
    )
    assert votes[["yhat", "yhat_score"]].values.tolist() == [["x", 0.5]]
    assert votes["proba"][0] == {}


def test_combining_regression_windows():
    first = window([1, 2], yhat=[2.0, float("nan")]).drop(columns="proba")
    second = window([2, 1], yhat=[5.0, 4.0]).drop(columns="proba")
    combined = pt._combine_window_results([first, second], [0.25, 0.75], "id", "regression")
    assert combined.columns.tolist() == ["id", "yhat", "yhat_score"]
    assert combined["yhat"][0] == pytest.approx(3.5)
    assert math.isnan(combined["yhat"][1]) and combined["yhat_score"].isna().all()
    empty = pt._combine_window_results([first, window([9])], [0.5, 0.5], "id", "regression")
    assert empty.shape == (0, 0)


# -- ensemble weights -------------------------------------------------------------


def test_validation_weighting(model):
    est = TabICL(model)
    val = pd.DataFrame({"key": range(10), "label": ["a"] * 10})
    windows = [window(list(range(10)), yhat=["a"] * k + ["b"] * (10 - k)) for k in (8, 6, 7)]
    weights = est._determine_ensemble_weights(windows, "val_performance_weighting", val, "id")
    assert weights == pytest.approx([0.6666633, 0.0000033, 0.3333333], abs=1e-7)
    assert est._determine_ensemble_weights(windows, "mean", None, "id") == [1 / 3] * 3
    disjoint = [window([70], yhat=["a"])]
    with pytest.raises(ValueError, match=r"^predict_ensemble\(\): a coverage window scored -inf"):
        est._determine_ensemble_weights(disjoint, "ensemble_selection", val, "id")


def test_ensemble_selection_keeps_the_best_prefix(model):
    est = TabICL(model)
    val = pd.DataFrame({"key": [1, 2], "label": ["a", "b"]})
    good = window([1, 2], [{"a": 0.9, "b": 0.1}, {"a": 0.2, "b": 0.8}])
    same = window([1, 2], [{"a": 0.9, "b": 0.1}, {"a": 0.2, "b": 0.8}])
    bad = window([1, 2], [{"a": 0.1, "b": 0.9}, {"a": 0.8, "b": 0.2}])
    assert est._ensemble_selection_weights([good], val, "id") == [1.0]
    assert est._ensemble_selection_weights([good, same], val, "id") == [1.0, 0.0]
    assert est._ensemble_selection_weights([bad, good], val, "id") == [0.0, 1.0]


@pytest.mark.parametrize(
    ("mode", "members", "context_rows", "sizes"),
    [
        ("independent", 3, None, [3, 3, 3]),
        ("independent", 3, 4, [4, 4, 4]),
        ("independent", 20, None, [1] * 20),
        ("disjoint", 3, None, [4, 3, 3]),
        ("disjoint", 3, 3, [3, 3, 3]),
        ("disjoint", 4, None, [3, 3, 2, 2]),
    ],
)
def test_coverage_windows(model, mode, members, context_rows, sizes):
    est = TabICL(model)
    train = pd.DataFrame({"id": range(10), "y": range(10)})
    windows = est._make_coverage_windows(train, members, mode, context_rows)
    assert [len(w) for w in windows] == sizes
    again = est._make_coverage_windows(train, members, mode, context_rows)
    assert all(a.equals(b) for a, b in zip(windows, again, strict=True))
    if mode == "disjoint" and context_rows is None:
        assert sorted(pd.concat(windows)["id"]) == list(range(10))


def test_ensemble_end_to_end_combines_the_windows(shop, monkeypatch):
    model, concepts, labelled = shop
    est = TabICL(model, train=labelled, validation=labelled)
    calls = []
    real = TabICL._run_tabfm

    def recording(self, *args, **kwargs):
        calls.append(real(self, *args, **kwargs))
        return calls[-1]

    monkeypatch.setattr(TabICL, "_run_tabfm", recording)
    est.predict_ensemble(coverage_members=2, coverage_mode="disjoint")
    expected = pt._combine_window_results(calls, [0.5, 0.5], "id", "classification")
    table = pred_table(est)
    by_id = {
        str(k): m.get("1", 0.0) for k, m in zip(expected["id"], expected["proba"], strict=True)
    }
    assert table["probs"].tolist() == [by_id[k] for k in table["id"]]
    assert table["predicted_label"].tolist() == [
        dict(zip(map(str, expected["id"]), expected["yhat"], strict=True))[k] for k in table["id"]
    ]


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"coverage_mode": "x", "combiner": "y", "coverage_members": 0}, "coverage_mode must be"),
        ({"combiner": "y"}, "combiner must be one of ['ensemble_selection', 'mean', 'val_perf"),
        ({"coverage_members": 0}, "coverage_members must be >= 1, got 0"),
        ({"coverage_members": 5, "coverage_mode": "disjoint"}, "coverage_members (5) must be <="),
    ],
)
def test_ensemble_refusals(shop, arguments, message):
    model, _, labelled = shop
    with pytest.raises(ValueError) as caught:
        TabICL(model, train=labelled).predict_ensemble(**arguments)
    assert str(caught.value).startswith(message)
    with pytest.raises(ValueError, match="requires self.val_rel"):
        TabICL(model, train=labelled).predict_ensemble(combiner="ensemble_selection")


# -- scoring and tuning ------------------------------------------------------------


def test_classification_score_against_hand_computed_metrics(shop):
    model, _, labelled = shop
    est = TabICL(model, train=labelled, validation=labelled, eval_metric="roc_auc")
    result = est.score()
    table = pred_table(est)
    truth = {"1": 1, "2": 0, "3": 1, "4": 0}
    joined = table[table["id"].isin(truth)]
    actual = np.array([truth[k] for k in joined["id"]])
    accuracy = float(np.mean(actual == joined["predicted_labels"].to_numpy()))
    positives = joined["probs"].to_numpy()[actual == 1]
    negatives = joined["probs"].to_numpy()[actual == 0]
    pairs = [(p > q) + 0.5 * (p == q) for p in positives for q in negatives]
    auroc = float(np.mean(pairs))
    assert result == {
        "accuracy": pytest.approx(accuracy),
        "n": 4,
        "auroc": pytest.approx(auroc),
        "eval_metric": "roc_auc",
        "eval_score": pytest.approx(auroc),
    }
    assert est.eval_score == pytest.approx(auroc)


def test_regression_score_against_hand_computed_metrics(shop):
    model, concepts, _ = shop
    o = concepts["Order"].ref("o")
    known = model.select(o.id, o.amount).where(o.amount >= 0)
    est = TabICL(model, train=known, validation=known, task_type="regression", eval_metric="mae")
    result = est.score()
    table = pred_table(est).set_index("id")
    truth = {
        str(r[0]): r[1] for r in model.con.execute('SELECT id, amount FROM "order"').fetchall()
    }
    truth = {k: v for k, v in truth.items() if v is not None}
    errors = np.array([table.loc[k, "predicted_value"] - v for k, v in truth.items()])
    actual = np.array(list(truth.values()))
    assert (table["probs"] == 1.0).all() and (table["predicted_label"] == "").all()
    assert result["rmse"] == pytest.approx(math.sqrt(np.mean(errors**2)))
    assert result["mae"] == pytest.approx(np.mean(np.abs(errors)))
    r2 = 1 - np.sum(errors**2) / np.sum((actual - actual.mean()) ** 2)
    assert result["r2"] == pytest.approx(r2)
    assert result["n"] == len(truth) and result["eval_score"] == pytest.approx(result["mae"])


def test_text_labels_score_as_text(shop):
    model, concepts, _ = shop
    c = concepts["Customer"].ref("c")
    tiers = model.select(c.id, c.tier).where(c.churned >= 0)
    est = TabICL(model, train=tiers, validation=tiers)
    result = est.score()
    table = pred_table(est).set_index("id")
    truth = {"1": "gold", "2": "silver", "4": "gold"}  # cid has no tier
    assert (table["predicted_labels"] == 0).all()
    # three validation classes ("gold", "silver" and the missing one): no AUROC
    assert set(result) == {"accuracy", "n"} and result["n"] == 4
    hits = sum(table.loc[k, "predicted_label"] == v for k, v in truth.items())
    assert result["accuracy"] == pytest.approx(hits / 4)


@pytest.mark.parametrize(
    ("auroc_inputs", "expected"),
    [
        (([False, True, True, False], [0.2, 0.5, 0.5, 0.9]), (2.5 + 2.5 - 3) / 4),
        (([False, True], [0.5, 0.5]), 0.5),
        (([False, True], [0.1, 0.9]), 1.0),
        (([False, True], [0.9, 0.1]), 0.0),
        (([True, True], [0.1, 0.9]), float("nan")),
        (([False, True], [0.1, float("nan")]), float("nan")),
    ],
)
def test_binary_auroc(auroc_inputs, expected):
    got = pt._binary_auroc(*auroc_inputs)
    assert (math.isnan(got) and math.isnan(expected)) or got == pytest.approx(expected)


@pytest.mark.parametrize(
    ("scripted", "candidates", "best"),
    [
        ({5000: 0.7, 1000: 0.7}, [5000, 1000], 5000),  # equal scores keep the earlier one
        ({1: 0.6, 2: 0.9, 3: 0.8}, None, 2),
        ({1: float("nan"), 2: 0.9}, [1, 2], 1),  # nothing compares better than NaN
        ({1: None, 2: 0.5}, [1, 2], 2),
    ],
)
def test_tune_picks_the_best_candidate(model, monkeypatch, scripted, candidates, best):
    est = TabICL(model, validation=object())
    order = list(scripted)
    if candidates is None:
        monkeypatch.setattr(pt, "_DEFAULT_CONTEXT_ROWS_CANDIDATES", tuple(order))
    monkeypatch.setattr(est, "score", lambda context_rows: {"auroc": scripted[context_rows]})
    result = est.tune(candidates)
    assert result["best_context_rows"] == best
    assert list(result["results"]) == order


def test_tune_refusals(model, monkeypatch):
    with pytest.raises(ValueError, match=r"^TabICL.tune\(\): self.val_rel must be set"):
        TabICL(model).tune()
    est = TabICL(model, validation=object(), eval_metric="accuracy")
    monkeypatch.setattr(est, "score", lambda context_rows: {"accuracy": 1.0, "eval_score": None})
    with pytest.raises(RuntimeError, match="no candidate produced a usable score"):
        est.tune([1])


def test_a_selected_entity_spans_its_columns_and_the_target_is_still_read(shop):
    model, concepts, labelled = shop
    c = concepts["Customer"].ref("c")
    whole = model.select(c, c.churned).where(c.churned >= 0)
    by_key = TabICL(model, train=labelled)
    by_key.predict()
    by_entity = TabICL(model, train=whole)
    by_entity.predict()
    assert pred_table(by_entity).equals(pred_table(by_key))
    labels = f"drev_tabicl_labels_{by_entity.tabicl_name}"
    assert rows(model, f'SELECT * FROM "{labels}" ORDER BY 1') == rows(
        model, "SELECT id, churned FROM customer WHERE churned >= 0 ORDER BY 1"
    )
