"""Column autocomplete: the NULL cells of a table column filled from its labelled rows.

The stand-in learner (tests/tabfm_standin.py) is k nearest neighbours with
k = 5; the people below form two clusters of six, far apart in age, so the
predicted class or value of a row with a NULL target is known by hand.
"""

from __future__ import annotations

import duckdb
import pytest
from tabfm_standin import install_tabfm_standin

from korvo_duckdb import Integer, String
from korvo_duckdb.reasoners.predictive.predictive_autocomplete import TabICLAutocomplete
from korvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL

YOUNG = [(i, 20 + i, "oslo", "young", 1, 10.0) for i in range(1, 7)]
OLD = [(i, 54 + i, "rome", "old", 0, 90.0) for i in range(7, 13)]
# The rows to complete: ages next to one cluster or the other.
OPEN = [(13, 22, "oslo", None, None, None), (14, 63, "rome", None, None, None)]


@pytest.fixture
def people(model):
    install_tabfm_standin(model)
    model.con.execute(
        "CREATE TABLE people (id INTEGER, age DOUBLE, city VARCHAR, segment VARCHAR, "
        "vip INTEGER, spend DOUBLE)"
    )
    model.con.executemany("INSERT INTO people VALUES (?, ?, ?, ?, ?, ?)", YOUNG + OLD + OPEN)
    return model


def table(model, name="people"):
    return model.con.execute(f"SELECT * FROM {name} ORDER BY id").fetchall()


def test_only_null_cells_are_filled(people):
    before = table(people)
    filler = TabICLAutocomplete(people, "people", "segment", "id", feature_cols=["age", "city"])
    out = filler.autocomplete()
    assert list(out.columns) == ["id", "predicted_label", "confidence"]
    assert list(out.index) == [0, 1]
    assert sorted(zip(out["id"], out["predicted_label"], out["confidence"], strict=True)) == [
        (13, "young", 1.0),
        (14, "old", 1.0),
    ]
    after = table(people)
    segment = 3
    for old, new in zip(before, after, strict=True):
        if old[segment] is None:
            assert new == old[:segment] + ({13: "young", 14: "old"}[old[0]],) + old[segment + 1 :]
        else:
            assert new == old


@pytest.mark.parametrize(
    ("target", "task_type", "columns", "expected"),
    [
        ("spend", "regression", ["id", "predicted_value"], {13: 10.0, 14: 90.0}),
        # An integer class arrives as text and the column's type takes it on assignment.
        ("vip", "classification", ["id", "predicted_label", "confidence"], {13: 1, 14: 0}),
    ],
)
def test_tasks_and_column_types(people, target, task_type, columns, expected):
    filler = TabICLAutocomplete(people, "people", target, "id", ["age"], task_type=task_type)
    out = filler.autocomplete()
    assert list(out.columns) == columns
    written = dict(people.con.execute(f"SELECT id, {target} FROM people WHERE id > 12").fetchall())
    assert written == expected


def test_without_write_back_the_table_is_unchanged(people):
    before = table(people)
    out = TabICLAutocomplete(people, "people", "spend", "id", task_type="regression").autocomplete(
        write_back=False
    )
    assert sorted(zip(out["id"], out["predicted_value"], strict=True)) == [(13, 10.0), (14, 90.0)]
    assert table(people) == before


def test_every_other_column_is_a_feature_by_default(people):
    filler = TabICLAutocomplete(people, "people", "segment", "id")
    assert filler._resolve_feature_cols() == ["age", "city", "vip", "spend"]
    filler.autocomplete()
    view = f'"drev_{filler._name}_working"'
    described = [r[0] for r in people.con.execute(f"DESCRIBE {view}").fetchall()]
    assert described == ["id", "segment", "age", "city", "vip", "spend", "__tabicl_rowid"]


def test_names_in_another_case_are_the_same_columns(people):
    filler = TabICLAutocomplete(people, "people", "SEGMENT", "ID")
    assert filler._resolve_feature_cols() == ["age", "city", "vip", "spend"]
    filler.autocomplete()
    written = people.con.execute("SELECT id, segment FROM people WHERE id > 12 ORDER BY id")
    assert written.fetchall() == [(13, "young"), (14, "old")]


def test_a_column_named_like_the_row_number_is_refused(people):
    people.con.execute('ALTER TABLE people ADD COLUMN "__TabICL_RowId" INTEGER')
    before = table(people)
    filler = TabICLAutocomplete(people, "people", "segment", "id", feature_cols=["age"])
    with pytest.raises(ValueError, match="has a column named '__tabicl_rowid'"):
        filler.autocomplete()
    assert table(people) == before


def test_an_empty_feature_list_is_honoured(people, monkeypatch):
    seen = []
    real = TabICL._run_tabfm

    def recording(self, data_view, pk_col, target_col, feature_cols, **kwargs):
        seen.append(list(feature_cols))
        return real(self, data_view, pk_col, target_col, feature_cols, **kwargs)

    monkeypatch.setattr(TabICL, "_run_tabfm", recording)
    filler = TabICLAutocomplete(people, "people", "segment", "id", feature_cols=[])
    filler.autocomplete(write_back=False)
    view = f'"drev_{filler._name}_working"'
    described = [r[0] for r in people.con.execute(f"DESCRIBE {view}").fetchall()]
    assert described == ["id", "segment", "__tabicl_rowid"]
    assert seen == [[]]


def test_a_full_column_needs_no_model_call(people, monkeypatch):
    people.con.execute("UPDATE people SET segment = 'old' WHERE segment IS NULL")
    before = table(people)
    monkeypatch.setattr(TabICL, "_run_tabfm", pytest.fail)
    filler = TabICLAutocomplete(people, "people", "segment", "id")
    out = filler.autocomplete()
    assert list(out.columns) == ["id", "predicted_label", "confidence"] and out.empty
    assert table(people) == before
    people.con.execute(f'SELECT * FROM "drev_{filler._name}_working"')


@pytest.mark.parametrize(
    ("feature_cols", "overlap"),
    [(["age", "id"], "['id']"), (["segment", "age", "id"], "['id', 'segment']")],
)
def test_features_may_not_name_the_id_or_the_target(people, feature_cols, overlap):
    filler = TabICLAutocomplete(people, "people", "segment", "id", feature_cols)
    with pytest.raises(ValueError) as caught:
        filler.autocomplete()
    assert str(caught.value) == (
        f"TabICLAutocomplete: feature_cols cannot include id_col/target_col ({overlap})."
    )


def test_no_labelled_row_is_refused_and_nothing_written(people):
    people.con.execute("UPDATE people SET spend = NULL")
    with pytest.raises(ValueError, match="^TabICL: 'spend' has no non-NULL"):
        TabICLAutocomplete(people, "people", "spend", "id", task_type="regression").autocomplete()


def test_a_concept_gives_its_table(model):
    install_tabfm_standin(model)
    Pet = model.Concept("Pet", identify_by={"id": Integer})
    Pet.kind = model.Property(f"{Pet} has {String:kind}")
    Pet.legs = model.Property(f"{Pet} has {Integer:legs}")
    pets = [(1, "bird", 2), (2, "bird", 2), (3, "cat", 4), (4, "cat", 4), (5, None, 2)]
    model.con.executemany("INSERT INTO pet (id, kind, legs) VALUES (?, ?, ?)", pets)
    out = TabICLAutocomplete(model, Pet, "kind", "id").autocomplete()
    assert list(out["id"]) == [5]
    assert model.con.execute("SELECT kind FROM pet WHERE id = 5").fetchone() == (out.iloc[0, 1],)


def test_a_cell_filled_meanwhile_keeps_its_value(people, monkeypatch):
    real = TabICL._run_tabfm

    def racing(self, *args, **kwargs):
        result = real(self, *args, **kwargs)
        people.con.execute("UPDATE people SET segment = 'mine' WHERE id = 13")
        return result

    monkeypatch.setattr(TabICL, "_run_tabfm", racing)
    out = TabICLAutocomplete(people, "people", "segment", "id", ["age"]).autocomplete()
    assert sorted(out["id"]) == [13, 14]
    assert people.con.execute(
        "SELECT id, segment FROM people WHERE id > 12 ORDER BY id"
    ).fetchall() == [
        (13, "mine"),
        (14, "old"),
    ]


def test_a_failing_write_leaves_the_table_as_it_was(model):
    install_tabfm_standin(model)
    # Old VIPs are not allowed: the second NULL cell cannot take its prediction.
    model.con.execute(
        "CREATE TABLE members (id INTEGER, age DOUBLE, vip BOOLEAN, segment VARCHAR, "
        "CHECK (NOT (vip AND segment = 'old')))"
    )
    rows = [(i, 20.0 + i, False, "young") for i in range(1, 7)]
    rows += [(i, 54.0 + i, False, "old") for i in range(7, 13)]
    rows += [(13, 22.0, True, None), (14, 63.0, True, None), (15, 64.0, False, None)]
    model.con.executemany("INSERT INTO members VALUES (?, ?, ?, ?)", rows)
    before = table(model, "members")
    filler = TabICLAutocomplete(model, "members", "segment", "id", ["age"])
    with pytest.raises(duckdb.ConstraintException):
        filler.autocomplete()
    assert table(model, "members") == before
    with pytest.raises(duckdb.CatalogException):
        model.con.execute(f'SELECT * FROM "drev_{filler._name}_writeback"')
    # The frame the write read is unregistered, the failure notwithstanding.
    left = model.con.execute(
        "SELECT view_name FROM duckdb_views() WHERE starts_with(view_name, ?)",
        [f"drev_{filler._name}_writeback_"],
    )
    assert left.fetchall() == []
    # The connection is usable and outside any transaction afterwards.
    model.con.execute("UPDATE members SET segment = 'young' WHERE id = 13")
    assert model.con.execute("SELECT segment FROM members WHERE id = 13").fetchone() == ("young",)
