"""TabICLExplainer: perturbation importance, leave-one-out context attribution and
the companion concepts they return, on real models with the tabfm stand-in
learner (tests/tabfm_standin.py, k nearest neighbours; not the foundation model).

Answers are read where users read them, through the returned concepts, and
checked against hand computations: a planted feature must rank first, and
with no more context rows than the stand-in's five neighbours a prediction is
the plain mean (or class share) of the context, so each leave-one-out weight
can be worked out by hand.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from tabfm_standin import install_tabfm_standin

from korvo_duckdb import Boolean, Date, Float, Integer, String
from korvo_duckdb.reasoners.predictive.predictive_tabicl_explain import (
    TabICLExplainer,
    _build_domain_view,
    _importance_delta,
    _materialize_explain_feature,
)


def declare_items(model, key="id"):
    """40 items; the label is the sign of `signal`, `noise` carries nothing."""
    Item = model.Concept("Item", identify_by={key: Integer})
    Item.signal = model.Property(f"{Item} has {Float:signal}")
    Item.noise = model.Property(f"{Item} has {Float:noise}")
    Item.label = model.Property(f"{Item} has {Integer:label}")
    rng = np.random.default_rng(7)
    rows = []
    for k in range(1, 41):
        signal, noise = float(rng.normal()), float(rng.normal())
        rows.append((k, signal, noise, int(signal > 0) if k <= 30 else None))
    model.con.executemany("INSERT INTO item VALUES (?, ?, ?, ?)", rows)
    install_tabfm_standin(model)
    i = Item.ref("i")
    return Item, model.select(getattr(i, key), i.label).where(i.label >= 0)


@pytest.fixture
def items(model):
    Item, labelled = declare_items(model)
    return model, Item, TabICLExplainer(model, train=labelled)


def table_of(model, concept) -> pd.DataFrame:
    return model.con.execute(f'SELECT * FROM "{concept.table_name}"').df()


def explain_name_of(concept) -> str:
    return concept._concept_name.split("_", 1)[1]


# -- feature importance by perturbation --------------------------------------------------


def test_a_planted_feature_ranks_first(items):
    model, Item, ex = items
    feat = ex.explain_features(sample_size=40)
    f, i = feat.ref("f"), Item.ref("i")
    got = model.select(f.feature, f.importance, i.id).where(f.row == i).to_df()
    assert len(got) == 80 and (got["importance"] >= 0).all()  # 40 rows, two features
    assert sorted(got["id"].map(int).unique()) == list(range(1, 41))
    means = got.groupby("feature")["importance"].mean()
    assert means["signal"] > 1.5 * means["noise"]


def test_feature_rows_come_feature_by_feature_for_the_default_sample(items):
    model, Item, ex = items
    feat = ex.explain_features(sample_size=5)
    table = table_of(model, feat)
    first_five = model.con.execute("SELECT id FROM item ORDER BY hash(id) LIMIT 5").fetchall()
    assert list(table.columns) == ["id", "feature", "importance"]
    assert table["feature"].tolist() == ["signal"] * 5 + ["noise"] * 5
    assert set(table["id"]) == {str(k) for (k,) in first_five}


def test_neutral_values_come_from_the_training_rows(model):
    Thing = model.Concept("Thing", identify_by={"id": Integer})
    Thing.num = model.Property(f"{Thing} has {Integer:num}")
    Thing.txt = model.Property(f"{Thing} has {String:txt}")
    Thing.tie = model.Property(f"{Thing} has {String:tie}")
    Thing.flag = model.Property(f"{Thing} has {Boolean:flag}")
    Thing.day = model.Property(f"{Thing} has {Date:day}")
    Thing.empty = model.Property(f"{Thing} has {Float:empty}")
    Thing.y = model.Property(f"{Thing} has {Integer:y}")
    model.con.execute(
        "INSERT INTO thing VALUES "
        "(1, 1, 'a', '10', true, '2024-01-01', NULL, 0), (2, 2, 'b', '9', true, '2024-01-02', NULL, 1), "
        "(3, 6, 'b', NULL, false, '2024-01-02', NULL, 0), (4, NULL, NULL, NULL, NULL, NULL, NULL, 1), "
        "(5, 50, 'z', '7', false, '2030-01-01', 5.0, NULL), (6, 60, 'z', '7', false, NULL, 6.0, NULL)"
    )
    install_tabfm_standin(model)
    t = Thing.ref("t")
    ex = TabICLExplainer(model, train=model.select(t.id, t.y).where(t.y >= 0))
    feat = ex.explain_features(domain=model.select(t.id).where(t.id >= 5))
    domain = f"drev_tabicl_explaindata_{explain_name_of(feat)}_domain"
    data_view = f"drev_tabicl_explaindata_{explain_name_of(feat)}"
    features = [
        name
        for (name, *_) in model.con.execute(f'DESCRIBE "{data_view}"').fetchall()
        if name not in ("id", "y", "__tabicl_rowid")
    ]
    # a tie goes to the smaller text: "10" before "9"; dates reach the view as parts
    expected = {"num": 3.0, "txt": "b", "tie": "10", "flag": True, "empty": None, "day_month": 1.0}
    assert set(expected) <= set(features)
    for i, name in enumerate(features):
        got = model.con.execute(f'SELECT DISTINCT "{name}" FROM "{domain}_pert_{i}"').fetchall()
        assert len(got) == 1, name
        if name in expected:
            assert got[0][0] == expected[name], name
    num_type = model.con.execute(f'DESCRIBE "{domain}_pert_0"').df().set_index("column_name")
    assert num_type.loc["num", "column_type"] == "DOUBLE"  # a mean, not an integer


@pytest.mark.parametrize(
    ("task", "baseline", "perturbed", "expected"),
    [
        # the baseline class keeps more probability: never negative
        ("classification", ("a", 0.7, {"a": 0.3}), ("a", 0.9, {"a": 0.9, "b": 0.1}), 0.0),
        # the baseline class is missing from the perturbed map
        ("classification", ("a", 0.7, None), ("b", 1.0, {"b": 1.0}), 0.7),
        ("classification", ("a", 0.7, None), ("b", 0.6, None), 1.0),
        ("classification", ("a", 0.7, None), ("a", 0.6, None), 0.0),
        # integer and text labels match by their text
        ("classification", (1, 0.8, None), ("1", 0.5, {"1": 0.5}), pytest.approx(0.3)),
        ("regression", (10.0, None, None), (7.5, None, None), 2.5),
    ],
)
def test_importance_delta(task, baseline, perturbed, expected):
    def frame(keys, row):
        yhat, score, proba = row
        return pd.DataFrame(
            {"yhat": [yhat] * 2, "yhat_score": [score] * 2, "proba": [proba] * 2, "k": keys}
        )

    base = frame([7, 8], baseline)
    got = _importance_delta(base, frame(["7", "9"], perturbed), "k", task)
    assert got.to_dict("records") == [{"k": "7", "importance": expected}]
    assert base["k"].tolist() == [7, 8]  # the baseline is reused, never changed


# -- context attribution ----------------------------------------------------------------


@pytest.fixture
def people(model):
    Person = model.Concept("Person", identify_by={"code": String})
    Person.x = model.Property(f"{Person} has {Float:x}")
    Person.score = model.Property(f"{Person} has {Float:score}")
    scores = {"O'Brien": 4.0, "ann": 1.0, "bob": 2.0, "cid": 8.0, "dee": 3.0, "eve": 5.0}
    rows = [(k, float(n), v) for n, (k, v) in enumerate(scores.items())]
    rows += [("zed", 2.5, None), ("yan", 0.5, None)]
    model.con.executemany("INSERT INTO person VALUES (?, ?, ?)", rows)
    install_tabfm_standin(model)
    p = Person.ref("p")
    ex = TabICLExplainer(
        model, train=model.select(p.code, p.score).where(p.score > 0), task_type="regression"
    )
    return model, Person, ex


def test_leave_one_out_weights_match_a_hand_computation(people):
    model, Person, ex = people
    p = Person.ref("p")
    ctx = ex.explain_context(domain=model.select(p.code).where(p.score == None), max_context_rows=4)  # noqa: E711
    # The universe: the first four labelled rows by the hash of their key.
    universe = dict(
        model.con.execute(
            "SELECT code, score FROM person WHERE score IS NOT NULL ORDER BY hash(code) LIMIT 4"
        ).fetchall()
    )
    assert "O'Brien" in universe  # a quoted key is tested like any other
    whole = np.mean(list(universe.values()))
    expected = {
        (query, left_out): abs(np.mean([v for k, v in universe.items() if k != left_out]) - whole)
        for query in ("zed", "yan")
        for left_out in universe
    }
    c, q, o = ctx.ref("c"), Person.ref("q"), Person.ref("o")
    got = model.select(q.code, o.code, c.weight).where(c.query_row == q, c.context_row == o).to_df()
    assert {(a, b): w for a, b, w in got.itertuples(index=False)} == pytest.approx(expected)


def test_context_companion_table_layout(people):
    model, Person, ex = people
    ctx = ex.explain_context(sample_size=100, max_context_rows=2)
    described = model.con.execute(f'DESCRIBE "{ctx.table_name}"').fetchall()
    assert [(name, kind) for name, kind, *_ in described] == [
        ("query_id", "VARCHAR"),
        ("context_id", "VARCHAR"),
        ("weight", "DOUBLE"),
        ("query_row_fk", "VARCHAR"),
        ("context_row_fk", "VARCHAR"),
    ]
    table = table_of(model, ctx)
    assert len(table) == 8 * 2 and (table["query_id"] == table["query_row_fk"]).all()
    assert set(ctx.properties) >= {"weight", "query_row", "context_row"}
    assert ctx.properties["query_row"] is not ctx.properties["context_row"]


@pytest.mark.parametrize(
    ("cap", "message"),
    [
        (0, "no labeled rows available to test as context."),
        (-3, "no labeled rows available to test as context."),
        (1, "only 1 labeled row is available to test as context -- at least 2 are required"),
    ],
)
def test_a_context_too_small_to_test_is_refused(people, cap, message):
    _, _, ex = people
    with pytest.raises(ValueError, match="^TabICLExplainer.explain_context\\(\\): " + message):
        ex.explain_context(max_context_rows=cap)


# -- companion concepts ----------------------------------------------------------------


def test_feature_companion_links_to_a_root_keyed_otherwise(model):
    Item, labelled = declare_items(model, key="num")
    ex = TabICLExplainer(model, train=labelled)
    i = Item.ref("i")
    feat = ex.explain_features(domain=model.select(i.num).where(i.num == 7))
    described = model.con.execute(f'DESCRIBE "{feat.table_name}"').fetchall()
    assert [(name, kind) for name, kind, *_ in described] == [
        ("id", "VARCHAR"),
        ("feature", "VARCHAR"),
        ("importance", "DOUBLE"),
        ("num", "BIGINT"),
    ]
    assert model.con.execute(f'SELECT DISTINCT id, num FROM "{feat.table_name}"').fetchall() == [
        ("7", 7)
    ]
    f = feat.ref("f")
    got = model.select(i.num, i.signal, f.feature).where(f.row == i).to_df()
    assert sorted(got["feature"]) == ["noise", "signal"] and set(got["num"]) == {7}


def test_a_key_that_does_not_convert_back_leaves_the_link_unset(items):
    model, Item, _ = items
    long_df = pd.DataFrame({"num": ["seven"], "feature": ["signal"], "importance": [1]})
    concept = _materialize_explain_feature(model, "odd", Item, "num", long_df)
    assert model.con.execute(f'SELECT * FROM "{concept.table_name}"').fetchall() == [
        ("seven", "signal", 1.0, None)
    ]


def test_calls_are_named_apart_and_keep_their_results(items, model):
    _, Item, ex = items
    other = TabICLExplainer(model)
    i = Item.ref("i")
    first = ex.explain_features(domain=model.select(i.id).where(i.id == 1))
    second = ex.explain_features(domain=model.select(i.id).where(i.id == 2))
    assert explain_name_of(first) == f"tabiclexplain_{id(ex)}_1"
    assert explain_name_of(second) == f"tabiclexplain_{id(ex)}_2"
    assert other._next_explain_name() != ex._next_explain_name()
    f = first.ref("f")
    assert set(model.select(f.id).to_df()["id"]) == {"1"}
    # an earlier call's companion, linked to the root, never becomes a feature
    ex.explain_context(max_context_rows=2)
    third = ex.explain_features(domain=model.select(i.id).where(i.id == 3))
    assert sorted(set(table_of(model, third)["feature"])) == ["noise", "signal"]


@pytest.mark.parametrize("method", ["SHAP", "lime"])
def test_an_unknown_method_is_refused_before_a_name_is_taken(items, method):
    _, _, ex = items
    with pytest.raises(ValueError) as caught:
        ex.explain_features(method=method)
    assert str(caught.value) == (
        "TabICLExplainer.explain_features(): method must be 'perturbation' or 'shap', "
        f"got {method!r}"
    )
    assert ex._explain_call_count == 0


def test_an_unknown_handle_missing_is_refused_first(model):
    with pytest.raises(ValueError) as caught:
        TabICLExplainer(model, task_type="nonsense", handle_missing="zero")
    assert str(caught.value) == (
        "TabICLExplainer: handle_missing must be one of ['error', 'indicator', 'mean'], got 'zero'."
    )


# -- the rows one call explains -------------------------------------------------------------


@pytest.mark.parametrize(
    ("domain", "sample_size", "expected"),
    [
        (None, 0, 0),
        (None, -2, 0),
        (None, 3, 3),
        (None, 1000, 40),
        ([7, 7, "8", 999], 0, 2),  # repeated once, text matches integers, unknown keys ignored
        ([999], 10, 0),
    ],
)
def test_domain_views(items, domain, sample_size, expected):
    model, _, ex = items
    _, target, _, data_view, pk, _ = ex._prepare("probe")

    class Keys:
        def to_df(self):
            return pd.DataFrame({"key": domain})

    view = data_view + "_d"
    given = None if domain is None else Keys()
    count = _build_domain_view(model, ex._tabicl, data_view, view, pk, target, given, sample_size)
    assert count == expected
    columns = [row[0] for row in model.con.execute(f'DESCRIBE "{view}"').fetchall()]
    assert "label" not in columns and "__tabicl_rowid" in columns
    if domain is None:
        hashed = model.con.execute(
            f"SELECT id FROM item ORDER BY hash(id) LIMIT {max(sample_size, 0)}"
        ).fetchall()
        assert sorted(model.con.execute(f'SELECT id FROM "{view}"').fetchall()) == sorted(hashed)
    else:
        ids = model.con.execute(f'SELECT id FROM "{view}_ids"').fetchall()
        assert ids == [(str(k),) for k in domain]
        registered = model.con.execute(
            "SELECT count(*) FROM duckdb_views() WHERE view_name LIKE ?", [f"{view}_ids_reg%"]
        ).fetchone()[0]
        assert registered == 0


def test_no_rows_to_explain_is_refused(items):
    model, Item, ex = items
    i = Item.ref("i")
    with pytest.raises(ValueError, match=r"^TabICLExplainer.explain_features\(\): no rows matched"):
        ex.explain_features(domain=model.select(i.id).where(i.id > 1000))
    with pytest.raises(ValueError, match=r"^TabICLExplainer.explain_context\(\): no rows matched"):
        ex.explain_context(sample_size=0)
    assert ex._explain_call_count == 2  # failed calls take their names too


def test_a_domain_of_no_known_kind_is_refused(items):
    _, _, ex = items
    with pytest.raises(ValueError, match=r"^TabICLExplainer: `domain` gave no columns \(42\)"):
        ex.explain_context(domain=42)
