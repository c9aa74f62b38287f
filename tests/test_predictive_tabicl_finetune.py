"""TabICLFineTuner: the arrays, settings and paths it hands to `tabicl`'s
fine-tuning estimators, on tests/tabicl_standin.py (a recorder with the
package's call shapes; the real package trains for minutes on fetched weights).
The matrices are checked against ones filled here by hand from the labelled
rows; one test runs the real package where it is installed."""

from __future__ import annotations

import pathlib

import numpy as np
import pandas as pd
import pytest
from tabicl_standin import hide_tabicl, install_tabicl_standin
from tabicl_units import declare_units

from korvo_duckdb.reasoners.predictive.predictive_tabicl_finetune import TabICLFineTuner

# Training means over the labelled units 1, 2, 3 and 5 (tests/tabicl_units.py).
MEAN_A, MEAN_B, MEAN_C = 2.0, 5.5 / 3, 3.25


def test_mean_mode_fills_training_and_validation_rows_with_training_means(
    model, monkeypatch, tmp_path
):
    calls = install_tabicl_standin(monkeypatch)
    Unit, labelled = declare_units(model)
    u = Unit.ref("u")
    # Unit 7 (a NULL) validates; its y is unset, so it labels nothing.
    validation = model.select(u.id, u.c).where((u.id == 7) | (u.id == 1))
    ft = TabICLFineTuner(model, train=labelled, validation=validation, handle_missing="mean")
    est = ft.finetune(tmp_path / "run", learning_rate=1e-5)

    assert calls.finetunes == [est] and type(est).__name__ == "FinetunedTabICLRegressor"
    assert est.settings == {"learning_rate": 1e-5, "epochs": 5, "device": "cpu", "random_state": 42}
    args = est.fit_args
    order = labelled.to_df()["id"].tolist()
    rows = {1: [1.0, 2.0, 3], 2: [MEAN_A, 1.0, 4], 3: [3.0, MEAN_B, 5], 5: [2.0, 2.5, 1]}
    np.testing.assert_allclose(args["X"], [rows[k] for k in order])
    assert args["y"].tolist() == labelled.to_df()["y"].tolist()
    val_order = validation.to_df()["id"].tolist()
    val_rows = {7: [MEAN_A, 0.5, 6], 1: [1.0, 2.0, 3]}
    np.testing.assert_allclose(args["X_val"], [val_rows[k] for k in val_order])
    assert args["output_dir"] == tmp_path / "run"  # the caller's object, unchanged
    assert est.checkpoint_path_ == str(tmp_path / "run" / "best.ckpt")


def test_indicator_mode_adds_sorted_was_null_columns(model, monkeypatch):
    calls = install_tabicl_standin(monkeypatch)
    Unit, labelled = declare_units(model)
    ft = TabICLFineTuner(
        model, train=labelled, task_type="classification", handle_missing="indicator", seed=3
    )
    est = ft.finetune("runs/", epochs=2, device="cuda", random_state=9)
    assert type(est).__name__ == "FinetunedTabICLClassifier"
    assert est.settings == {"epochs": 2, "device": "cuda", "random_state": 9}
    assert est.fit_args["X_val"] is None and est.fit_args["y_val"] is None
    assert est.checkpoint_path_ == "runs/best.ckpt"
    # a, b, c, then a_was_null and b_was_null (c is NULL only on an unlabelled unit)
    by_id = dict(zip(labelled.to_df()["id"], est.fit_args["X"].tolist(), strict=True))
    assert by_id[2] == [MEAN_A, 1.0, 4.0, 1.0, 0.0]
    assert by_id[3] == [3.0, MEAN_B, 5.0, 0.0, 1.0]
    assert by_id[1] == [1.0, 2.0, 3.0, 0.0, 0.0]
    assert len(calls.finetunes) == 1


def test_error_mode_refuses_nulls_on_selected_rows_only(model, monkeypatch):
    install_tabicl_standin(monkeypatch)
    Unit, labelled = declare_units(model)
    u = Unit.ref("u")
    clean = model.select(u.id, u.y).where((u.id == 1) | (u.id == 5))
    TabICLFineTuner(model, train=clean).finetune("out")  # NULLs on unselected units are fine
    with pytest.raises(ValueError, match=r"^TabICLFineTuner: feature column\(s\) \['a', 'b'\]"):
        TabICLFineTuner(model, train=labelled).finetune("out")
    with pytest.raises(ValueError, match=r"^TabICLFineTuner: feature column\(s\) \['a'\]"):
        TabICLFineTuner(
            model, train=clean, validation=model.select(u.id, u.c).where(u.id == 7)
        ).finetune("out")


def test_a_training_id_outside_the_root_is_refused(model, monkeypatch):
    install_tabicl_standin(monkeypatch)
    _, labelled = declare_units(model)

    class WithAStranger:
        """The labelled selection, plus unit 99, which does not exist."""

        projections = labelled.projections

        def to_df(self):
            frame = labelled.to_df()
            stranger = pd.DataFrame([[99, 1.0]], columns=frame.columns)
            return pd.concat([frame, stranger], ignore_index=True)

    ft = TabICLFineTuner(model, train=WithAStranger(), handle_missing="mean")
    with pytest.raises(ValueError, match="^TabICLFineTuner: some rows in `train`/`validation`"):
        ft.finetune("out")


@pytest.mark.parametrize("output_dir", [None, ""])
def test_output_dir_is_required_even_without_the_package(model, monkeypatch, output_dir):
    hide_tabicl(monkeypatch)
    with pytest.raises(ValueError) as caught:
        TabICLFineTuner(model).finetune(output_dir)
    assert str(caught.value) == (
        "TabICLFineTuner.finetune(): output_dir is required -- a fine-tuning run can take real "
        "wall-clock time, and without it the resulting weights are never written anywhere."
    )


def test_without_the_package_nothing_runs(model, monkeypatch):
    hide_tabicl(monkeypatch)
    _, labelled = declare_units(model)
    ft = TabICLFineTuner(model, train=labelled)
    with pytest.raises(RuntimeError) as caught:
        ft.finetune(pathlib.Path("out"))
    assert str(caught.value).startswith(
        "TabICLFineTuner: the `tabicl` package with its `finetune` extra is required (pip "
        'install "tabicl[finetune]"; BSD-3-Clause)'
    )
    assert isinstance(caught.value.__cause__, ImportError)
    view = "drev_tabicl_ft_" + ft._tabicl.tabicl_name
    assert model.con.execute(
        "SELECT count(*) FROM duckdb_views() WHERE view_name = ?", [view]
    ).fetchall() == [(0,)]


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (
            {"handle_missing": "median", "task_type": "bad"},
            "TabICLFineTuner: handle_missing must be one of ['error', 'indicator', 'mean'], "
            "got 'median'.",
        ),
        (
            {"task_type": "bad"},
            "TabICL task_type must be 'classification' or 'regression', got 'bad'",
        ),
    ],
)
def test_construction_refusals(model, options, message):
    with pytest.raises(ValueError) as caught:
        TabICLFineTuner(model, **options)
    assert str(caught.value) == message


def test_the_real_package(model, tmp_path):
    pytest.importorskip("tabicl")
    _, labelled = declare_units(model)
    est = TabICLFineTuner(model, train=labelled, handle_missing="mean").finetune(tmp_path, epochs=1)
    assert est.checkpoint_path_ == str(tmp_path / "best.ckpt")
