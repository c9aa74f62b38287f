"""Feature encoding, its JSON configuration and the nearest-neighbour model.

Rows are read from real concept tables in a database with the engine loaded;
every encoded matrix is compared with values worked out by hand (or with
pandas) from the same rows.
"""

from __future__ import annotations

import json
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from korvo_duckdb import pretrained_models
from korvo_duckdb.reasoners.predictive import predictive_transformer as ptm
from korvo_duckdb.reasoners.predictive.predictive_transformer import (
    FallbackModel,
    PropertyTransformer,
    _djb2_hash_word,
    _text_hash_bucket,
    get_concept_name,
)
from korvo_duckdb.types import Date, Float, Integer, String


def ref(concept: str, name: str) -> SimpleNamespace:
    """A property reference reduced to the two fields the encoding reads."""
    return SimpleNamespace(concept_ref=SimpleNamespace(_concept_name=concept), name=name)


def bucket_row(*words: str) -> np.ndarray:
    row = np.zeros(16)
    for word in words:
        row[_text_hash_bucket(word.lower(), 16)] += 1.0
    return row


@pytest.fixture
def people(model):
    """Person rows with a number, a constant, a category, a date and a text."""
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.age = model.Property(f"{person} has {Float:age}")
    person.score = model.Property(f"{person} has {Integer:score}")
    person.city = model.Property(f"{person} has {String:city}")
    person.born = model.Property(f"{person} has {Date:born}")
    person.bio = model.Property(f"{person} has {String:bio}")
    company = model.Concept("Company", identify_by={"cid": Integer})
    company.age = model.Property(f"{company} has {Float:age}")
    model.con.execute(
        "INSERT INTO person (pid, age, score, city, born, bio) VALUES "
        "(1, 1, 5, 'b', DATE '2024-03-15', 'Hello  hello world'), "
        "(2, NULL, 5, NULL, NULL, NULL), "
        "(3, 3, 5, 'a', DATE '2000-01-01', 'features')"
    )
    rows = model.con.execute("SELECT * FROM person ORDER BY pid").df()
    return SimpleNamespace(person=person, company=company, rows=rows)


# --- get_concept_name --------------------------------------------------------


def test_get_concept_name_of_each_kind_of_reference(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.age = model.Property(f"{person} has {Float:age}")
    alias = person.ref("p")
    cases = [
        (alias, "Person"),
        (alias.age.concept_ref, "Person"),
        (person, "Person"),
        (person.age.concept_ref, "Person"),
        (SimpleNamespace(name="Named"), "Named"),
        (SimpleNamespace(concept=SimpleNamespace(_concept_name="Inner"), name="x"), "Inner"),
        (object(), None),
        (None, None),
    ]
    assert [get_concept_name(value) for value, _ in cases] == [want for _, want in cases]


# --- word hash ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("word", "hashed", "bucket"),
    [
        ("", 5381, 5381 % 16),
        ("abc", 193485963, 11),
        ("über", 59477501, 59477501 % 16),
        ("features", -413028860, 4),
        ("\udc80", _djb2_hash_word("?"), _djb2_hash_word("?") % 16),  # lone surrogate
    ],
)
def test_word_hash_and_bucket(word, hashed, bucket):
    assert _djb2_hash_word(word) == hashed
    assert _text_hash_bucket(word, 16) == bucket
    # The bucket is the low four bits of the unsigned hash.
    assert bucket == (hashed & 0xFFFFFFFF) & 0xF


# --- constructor -------------------------------------------------------------


@pytest.mark.parametrize(("value", "shown"), [("Hash", "'Hash'"), ("", "''")])
def test_constructor_rejects_unknown_text_encoding(value, shown):
    with pytest.raises(ValueError) as err:
        PropertyTransformer(text_encoding=value)
    assert str(err.value) == (
        "PropertyTransformer text_encoding must be one of "
        f"['hash', 'sentence_transformer'], got {shown}"
    )
    with pytest.raises(TypeError, match=r"^PropertyTransformer\(text_encoding=None\): "):
        PropertyTransformer(text_encoding=None)


def test_sentence_encoding_refused_without_its_package(monkeypatch):
    monkeypatch.setattr(ptm, "HAS_SENTENCE_TRANSFORMERS", False)
    with pytest.raises(
        RuntimeError,
        match=r"requires the `sentence-transformers` package \(pip install \"korvo_duckdb\[embeddings\]\"",
    ):
        PropertyTransformer(text_encoding="sentence_transformer")


def test_constructor_keeps_given_lists_and_starts_empty():
    cats = [ref("A", "x")]
    pt = PropertyTransformer(category=cats, continuous=[], time_col="t")
    assert pt.category is cats and pt.continuous == [] and pt.drop == []
    assert (pt.text_encoding, pt.time_col) == ("hash", "t")
    assert pt.category_maps == pt.continuous_stats == pt.text_models == pt.text_dims == {}


# --- fit_transform -----------------------------------------------------------


def test_fit_transform_encodes_every_kind_from_database_rows(people):
    p = people.person
    pt = PropertyTransformer(
        continuous=[p.age, people.company.age],  # Company's age must be ignored
        integer=[p.score],
        category=[p.city],
        datetime=[p.born],
        text=[p.bio],
    )
    out = pt.fit_transform("Person", people.rows)

    # age 1, null, 3: the null counts as 0, population deviation.
    mean, std = 4 / 3, math.sqrt(14 / 9)
    assert pt.continuous_stats[("Person", "age")] == pytest.approx((mean, std))
    assert pt.continuous_stats[("Person", "score")] == (5.0, 1.0)
    assert pt.category_maps[("Person", "city")] == {"a": 0, "b": 1, "missing": 2}
    assert pt.text_models == {("Person", "bio"): "hash_fallback"}
    assert pt.text_dims == {("Person", "bio"): 16}
    assert ("Company", "age") not in pt.continuous_stats

    bio = np.vstack([bucket_row("hello", "hello", "world"), np.zeros(16), bucket_row("features")])
    assert bio[0, 9] == 2 and bio[0, 13] == 1 and bio[2, 4] == 1
    expected = {
        "age": (np.array([1.0, 0.0, 3.0]) - mean) / std,
        "born_year": [2.4, 0.0, 0.0],
        "born_month": [2 / 12, 0.0, 0.0],
        "born_day": [14 / 31, 0.0, 0.0],
        "born_dayofweek": [4 / 7, 0.0, 0.0],  # 2024-03-15 is a Friday, 2000-01-01 a Saturday
        "city": [1, 2, 0],
        "score": [0.0, 0.0, 0.0],
        **{f"bio_dim_{i}": bio[:, i] for i in range(16)},
    }
    expected["born_dayofweek"][2] = 5 / 7
    keys = sorted(expected)
    assert keys[:4] == ["age", "bio_dim_0", "bio_dim_1", "bio_dim_10"]
    assert keys[-6:] == ["born_day", "born_dayofweek", "born_month", "born_year", "city", "score"]
    want = np.column_stack([np.asarray(expected[k], dtype=float) for k in keys])
    assert out.dtype == np.float64 and out.shape == (3, 23)
    np.testing.assert_allclose(out, want)
    assert out[:, 1:3].tolist() == want[:, 1:3].tolist()
    np.testing.assert_allclose(out[:, 0], [-0.267261, -1.069045, 1.336306], atol=1e-6)


def test_fit_transform_without_features_gives_one_zero_column(people):
    frame = people.rows
    defaults = PropertyTransformer()
    assert defaults.fit_transform("Person", frame).tolist() == [[0.0]] * 3
    assert defaults.fit_transform("Person", frame.iloc[:0]).shape == (0, 1)
    # A property of another concept and a column the rows lack add nothing.
    other = PropertyTransformer(continuous=[people.company.age, ref("Person", "nope")])
    assert other.fit_transform("Person", frame).tolist() == [[0.0]] * 3
    assert other.continuous_stats == {} and defaults.category_maps == {}


def test_fit_transform_edge_values():
    pt = PropertyTransformer(
        continuous=[ref("A", "n")],
        category=[ref("A", "n"), ref("A", "c")],
        datetime=[ref("A", "d")],
    )
    frame = pd.DataFrame(
        {"n": [2, 1, 2], "c": ["x", "y", "x"], "d": ["2024-03-15", "not a date", "2021-12-31"]}
    )
    out = pt.fit_transform("A", frame)
    # "n" is both numeric and categorical: one column, the category codes,
    # while the statistics are still kept. No null, so no "missing" category.
    assert pt.continuous_stats[("A", "n")] == pytest.approx((5 / 3, math.sqrt(2 / 9)))
    assert pt.category_maps[("A", "n")] == {"1": 0, "2": 1}
    assert pt.category_maps[("A", "c")] == {"x": 0, "y": 1}
    # columns: c, d_day, d_dayofweek, d_month, d_year, n
    np.testing.assert_allclose(
        out,
        [
            [0, 14 / 31, 4 / 7, 2 / 12, 2.4, 1],
            [1, 0, 0, 0, 0, 0],
            [0, 30 / 31, 4 / 7, 11 / 12, 2.1, 1],
        ],
    )
    codes_only = PropertyTransformer(category=[ref("A", "c")]).fit_transform("A", frame)
    assert codes_only.dtype == np.int64 and codes_only.ravel().tolist() == [0, 1, 0]


def test_fit_transform_zero_rows_keeps_nan_statistics():
    pt = PropertyTransformer(continuous=[ref("A", "n")], text=[ref("A", "t")])
    out = pt.fit_transform("A", pd.DataFrame({"n": pd.Series([], dtype=float), "t": []}))
    mean, std = pt.continuous_stats[("A", "n")]
    assert math.isnan(mean) and math.isnan(std)
    assert out.shape == (0, 17)


def test_fitting_another_concept_keeps_earlier_entries():
    pt = PropertyTransformer(continuous=[ref("A", "n"), ref("B", "n")])
    pt.fit_transform("A", pd.DataFrame({"n": [1.0, 3.0]}))
    pt.fit_transform("B", pd.DataFrame({"n": [10.0, 10.0]}))
    assert pt.continuous_stats == {("A", "n"): (2.0, 1.0), ("B", "n"): (10.0, 1.0)}
    pt.fit_transform("A", pd.DataFrame({"n": [0.0, 4.0]}))
    assert pt.continuous_stats == {("A", "n"): (2.0, 2.0), ("B", "n"): (10.0, 1.0)}


# --- transform ---------------------------------------------------------------


def test_transform_applies_the_state_fitted_on_training_rows(people):
    p = people.person
    pt = PropertyTransformer(continuous=[p.age], category=[p.city], text=[p.bio], datetime=[p.born])
    everything = people.rows
    training = everything[everything["pid"] == 1]
    pt.fit_transform("Person", training)
    fitted = {k: dict(v) for k, v in pt.category_maps.items()}, dict(pt.continuous_stats)

    out = pt.transform("Person", everything)

    # Statistics come from row 1 alone: mean 1, deviation 0 -> 1.
    assert pt.continuous_stats[("Person", "age")] == (1.0, 1.0)
    assert ({k: dict(v) for k, v in pt.category_maps.items()}, dict(pt.continuous_stats)) == fitted
    # Only "b" was fitted, so null ("missing") and unseen "a" both code as 0.
    assert pt.category_maps[("Person", "city")] == {"b": 0}
    frame = pd.DataFrame(
        out,
        columns=sorted(
            ["age", "city", "born_day", "born_dayofweek", "born_month", "born_year"]
            + [f"bio_dim_{i}" for i in range(16)]
        ),
    )
    assert frame["age"].tolist() == [0.0, -1.0, 2.0]
    assert frame["city"].tolist() == [0, 0, 0]
    assert frame["born_year"].tolist() == pytest.approx([2.4, 0.0, 0.0])
    bio = frame[[f"bio_dim_{i}" for i in range(16)]].to_numpy()
    np.testing.assert_array_equal(bio[2], bucket_row("features"))
    np.testing.assert_array_equal(bio[1], np.zeros(16))


def test_transform_of_the_fitted_rows_repeats_fit_transform(people):
    p = people.person
    pt = PropertyTransformer(
        continuous=[p.age], integer=[p.score], category=[p.city], datetime=[p.born], text=[p.bio]
    )
    fitted = pt.fit_transform("Person", people.rows)
    pt.text_encoding = "sentence_transformer"  # read only when fitting
    np.testing.assert_array_equal(pt.transform("Person", people.rows), fitted)
    assert pt.transform("Person", people.rows.iloc[:0]).shape == (0, fitted.shape[1])


def test_transform_defaults_for_state_never_fitted():
    pt = PropertyTransformer(
        continuous=[ref("A", "n")],
        category=[ref("A", "c")],
        text=[ref("A", "t"), ref("A", "u"), ref("A", "w")],
    )
    pt.category_maps[("B", "c")] = {"x": 5}  # another concept's state is never used
    pt.text_dims[("A", "u")] = 5  # a width without a model: zeros of that width
    pt.text_dims[("A", "w")] = 0
    frame = pd.DataFrame(
        {
            "n": ["3", "oops", None],
            "c": ["x", "y", None],
            "t": ["a", "b", "c"],
            "u": ["a", "b", "c"],
            "w": ["a", "b", "c"],
        }  # fmt: skip
    )
    out = pt.transform("A", frame)
    # columns: c, n, u_dim_0..4 (t has neither model nor width, w has width 0)
    assert out.tolist() == [[0, 3, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0]]
    assert pt.transform("Nobody", frame).tolist() == [[0.0]] * 3


def test_transform_reads_the_stored_sentence_model(monkeypatch):
    """The optional sentence encoder, with a tiny stand-in for its package."""

    class Encoder:
        made: list = []

        def __init__(self, name: str, **options) -> None:
            Encoder.made.append(name)

        def encode(self, texts):
            return np.array([[len(t), t.count("a"), 1.0] for t in texts], dtype=np.float32)

    monkeypatch.setattr(ptm, "HAS_SENTENCE_TRANSFORMERS", True)
    monkeypatch.setattr(pretrained_models, "_sentence_transformer_class", lambda: Encoder)
    pt = PropertyTransformer(text=[ref("A", "t")], text_encoding="sentence_transformer")
    frame = pd.DataFrame({"t": ["banana", None]})
    fitted = pt.fit_transform("A", frame)
    assert Encoder.made == ["all-MiniLM-L6-v2"] and pt.text_dims == {("A", "t"): 3}
    assert fitted.dtype == np.float32 and fitted.tolist() == [[6, 3, 1], [0, 0, 1]]
    np.testing.assert_array_equal(pt.transform("A", frame), fitted)
    assert len(Encoder.made) == 1
    # A stored model whose library is gone falls back to zeros of the fitted width.
    monkeypatch.setattr(ptm, "HAS_SENTENCE_TRANSFORMERS", False)
    assert pt.transform("A", frame).tolist() == [[0.0] * 3] * 2


# --- to_json -----------------------------------------------------------------


def test_to_json_of_a_fresh_transformer():
    assert PropertyTransformer().to_json() == (
        '{"category": [], "continuous": [], "datetime": [], "integer": [], "text": [], '
        '"category_maps": {}, "continuous_stats": {}, "text_dims": {}}'
    )


def test_to_json_after_fitting_two_concepts():
    pt = PropertyTransformer(
        category=[ref("A", "c")],
        continuous=[ref("A", "n"), ref("B", "n"), ref("A", "c")],
        integer=[ref("A", "n"), ref("A", "i")],
        datetime=[ref("A", "n"), ref("A", "n")],
        text=[ref("A", "t"), "plain"],
    )
    pt.fit_transform(
        "A", pd.DataFrame({"c": ["ü", "b"], "n": [1.0, 3.0], "i": [2, 2], "t": ["x", "y"]})
    )
    pt.fit_transform("B", pd.DataFrame({"n": [0.5, 0.5]}))
    text = pt.to_json()
    assert text == (
        '{"category": ["c"], "continuous": ["n"], "datetime": ["n"], "integer": ["i"], '
        '"text": ["t", "plain"], '
        '"category_maps": {"A.c": {"b": 0, "\\u00fc": 1}}, '
        '"continuous_stats": {"A.n": [2.0, 1.0], "A.c": [0.0, 1.0], "A.i": [2.0, 1.0], '
        '"B.n": [0.5, 1.0]}, '
        '"text_dims": {"A.t": 16}}'
    )
    assert list(json.loads(text)) == [
        "category", "continuous", "datetime", "integer", "text",
        "category_maps", "continuous_stats", "text_dims",
    ]  # fmt: skip


def test_to_json_list_precedence_and_key_collisions():
    pt = PropertyTransformer(
        category=[ref("A", "x")],
        continuous=[ref("A", "b"), ref("A", "a"), ref("A", "b"), ref("A", "x")],
        integer=[ref("A", "x"), ref("A", "a"), ref("A", "z")],
    )
    pt.continuous_stats[("A.b", "c")] = (1.0, 2.0)
    pt.continuous_stats[("A", "b.c")] = (3.0, 4.0)
    pt.continuous_stats[("A", "odd")] = (float("nan"), float("inf"))
    assert '"A.b.c": [3.0, 4.0], "A.odd": [NaN, Infinity]}' in pt.to_json()
    config = json.loads(pt.to_json())
    assert (config["category"], config["continuous"], config["integer"]) == (
        ["x"],
        ["b", "a"],
        ["z"],
    )
    assert list(config["continuous_stats"]) == ["A.b.c", "A.odd"]


# --- FallbackModel -----------------------------------------------------------


TRAIN_X = np.array([[0.0, 0.0], [3.0, 4.0], [0.0, 0.0], [6.0, 8.0]])
TRAIN_Y = np.array([0, 1, 1, 2])


def test_fallback_predicts_the_nearest_row_earliest_on_ties():
    m = FallbackModel("multiclass_classification")
    m.fit(TRAIN_X, TRAIN_Y)
    assert m.train_X is TRAIN_X and m.train_y is TRAIN_Y and m.is_fit
    # (0,0) equals rows 0 and 2: row 0 wins; (1.5,2) is 2.5 from rows 0/1/2: row 0.
    queries = np.array([[0.0, 0.0], [3.0, 4.1], [1.5, 2.0], [100.0, 100.0]])
    assert m.predict(queries).tolist() == [0, 1, 0, 2]
    assert m.predict(np.empty((0, 2))).shape == (0,)
    assert m.predict_proba(np.empty((0, 2))).shape == (0, 2)


def test_fallback_class_one_probability_by_hand():
    m = FallbackModel("binary_classification")
    m.fit(TRAIN_X, TRAIN_Y)
    query = np.array([1.0, 1.0])
    d = [math.dist(query, row) for row in TRAIN_X]
    w = [math.exp(-x) for x in d]
    p1 = (w[1] + w[2]) / sum(w)  # label 2 counts toward column 0
    got = m.predict_proba(query.reshape(1, 2))
    np.testing.assert_allclose(got, [[1 - p1, p1]])
    assert m.predict(query.reshape(1, 2)).tolist() == [0]  # nearest row is 0 though p1 > 0.5
    assert p1 > 0.5
    # Every weight underflows: plain share of rows labelled 1.
    np.testing.assert_allclose(m.predict_proba(np.array([[1e6, 1e6]])), [[0.5, 0.5]])
    none_one = FallbackModel("binary_classification")
    none_one.fit(TRAIN_X, np.array([0, 0, 2, 0]))
    assert none_one.predict_proba(TRAIN_X[:2]).tolist() == [[1.0, 0.0], [1.0, 0.0]]


def test_fallback_regression_labels_and_unfitted_model():
    m = FallbackModel("regression")
    m.fit(np.array([[0.0], [1.0]]), np.array([-3.5, 2.25]))
    assert m.predict(np.array([[0.1], [0.9]])).tolist() == [-3.5, 2.25]
    assert m.task_type == "regression"
    for call in (FallbackModel("regression").predict, FallbackModel("x").predict_proba):
        with pytest.raises(RuntimeError) as err:
            call(None)
        assert str(err.value) == (
            "FallbackModel was never fit -- the training split was empty (or fit() was "
            "never called), so there is no data to predict from."
        )
    labelled = FallbackModel("binary_classification")
    labelled.fit(np.array([[0.0]]), np.array(["yes"]))
    with pytest.raises(ValueError):
        labelled.predict_proba(np.array([[0.0]]))
