"""Fine-tuning the TabICL model on a concept's labelled rows, through the `tabicl` package.

`TabICLFineTuner` prepares the data as the TabICL estimator does (the root
concept flattened into one numeric feature row per entity, the labels from
`train`), hands the arrays to the fine-tuning estimators of the optional
`tabicl` package and returns the fitted estimator, whose best checkpoint lands
in the caller's `output_dir` as "best.ckpt". The package is imported at each
`finetune` call, so the class loads and constructs without it.

>>> ft = TabICLFineTuner(model, train=House.select(House.id, House.price))  # doctest: +SKIP
>>> est = ft.finetune("runs/house", epochs=3, learning_rate=1e-5)  # doctest: +SKIP
>>> est.checkpoint_path_  # doctest: +SKIP
'runs/house/best.ckpt'
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.query_postprocess import fetch_frame
from korvo_duckdb.reasoners.predictive.predictive_data import get_df
from korvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from korvo_duckdb.reasoners.predictive.predictive_tabicl_quantiles import (
    _check_features_are_numeric,
    _compute_train_fill_stats,
    _extract_xy,
    _fill_missing_in_frame,
    _refuse_unsupported_handle_missing,
)
from korvo_duckdb.sql_text import quote_identifier

__all__ = ["TabICLFineTuner"]

_FINETUNE_MISSING = (
    "TabICLFineTuner: the `tabicl` package with its `finetune` extra is required (pip install "
    '"tabicl[finetune]"; BSD-3-Clause) -- confirmed empirically that base `tabicl` alone is '
    "not enough: tabicl._finetune imports `transformers` (a real, if undeclared-outside-the-"
    "extra, dependency of tabicl's own fine-tuning code, not something Drev's own code needs "
    "otherwise)."
)


class TabICLFineTuner:
    """Fine-tunes TabICL on the labelled rows of `train` (numeric features only).

    `task_type` defaults to "regression"; `handle_missing` is "error", "mean"
    or "indicator", with fill values from the training rows only.

    >>> ft = TabICLFineTuner(model, train=Customer.select(Customer.id, Customer.churned),  # doctest: +SKIP
    ...                      task_type="classification", handle_missing="mean")
    >>> ft.finetune("runs/churn").checkpoint_path_  # doctest: +SKIP
    'runs/churn/best.ckpt'
    """

    @checked_options()
    def __init__(
        self,
        model: Any,
        train: Any = None,
        validation: Any = None,
        task_type: str = "regression",
        seed: int = 42,
        handle_missing: str = "error",
    ) -> None:
        _refuse_unsupported_handle_missing("TabICLFineTuner", handle_missing)
        self.model = model
        self.task_type = task_type
        self.handle_missing = handle_missing
        self._tabicl = TabICL(
            model, train=train, validation=validation, task_type=task_type, seed=seed
        )

    def _extract_xy(
        self,
        full_df: pd.DataFrame,
        id_target_df: pd.DataFrame,
        pk_col: str,
        feature_cols: Sequence[str],
    ) -> tuple[np.ndarray, np.ndarray]:
        return _extract_xy(full_df, id_target_df, pk_col, feature_cols, "TabICLFineTuner")

    @checked_options()
    def finetune(self, output_dir: str | os.PathLike, epochs: int = 5, **kwargs: Any) -> Any:
        """Fit `tabicl`'s fine-tuning estimator and return it, checkpoints under `output_dir`.

        Further keywords go to the estimator's constructor unchanged; "device"
        defaults to "cpu" and "random_state" to the fine-tuner's seed.

        >>> est = ft.finetune(pathlib.Path("runs/house"), epochs=2, device="cuda")  # doctest: +SKIP
        """
        if not output_dir:
            raise ValueError(
                "TabICLFineTuner.finetune(): output_dir is required -- a fine-tuning run can take "
                "real wall-clock time, and without it the resulting weights are never written "
                "anywhere."
            )
        try:
            from tabicl import FinetunedTabICLClassifier, FinetunedTabICLRegressor
        except ImportError as missing:
            raise RuntimeError(_FINETUNE_MISSING) from missing
        tabicl = self._tabicl
        con = self.model.con
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = "drev_tabicl_ft_" + tabicl.tabicl_name
        pk_col, feature_cols = tabicl._build_data_view(
            root_concept, target_col, train_df, data_view
        )
        _check_features_are_numeric(
            con, data_view, feature_cols, "TabICLFineTuner", mechanism="tabicl's own estimator"
        )
        selected = ", ".join(quote_identifier(name) for name in [pk_col, *feature_cols])
        full_df = fetch_frame(con, f"SELECT {selected} FROM {quote_identifier(data_view)};")
        full_df[pk_col] = full_df[pk_col].map(str)
        features = list(feature_cols)
        if self.handle_missing != "error":
            means, columns_with_nulls = _compute_train_fill_stats(
                con, data_view, target_col, feature_cols
            )
            features = _fill_missing_in_frame(
                full_df, feature_cols, means, columns_with_nulls, self.handle_missing
            )
        x_train, y_train = self._extract_xy(full_df, train_df, pk_col, features)
        x_val = y_val = None
        if tabicl.val_rel is not None:
            val_df = get_df(tabicl, tabicl.val_rel)
            x_val, y_val = self._extract_xy(full_df, val_df, pk_col, features)
        estimator_class = (
            FinetunedTabICLClassifier
            if self.task_type == "classification"
            else FinetunedTabICLRegressor
        )
        settings = dict(kwargs)
        settings["epochs"] = epochs
        settings.setdefault("device", "cpu")
        settings.setdefault("random_state", tabicl.seed)
        estimator = estimator_class(**settings)
        estimator.fit(x_train, y_train, X_val=x_val, y_val=y_val, output_dir=output_dir)
        estimator.checkpoint_path_ = os.path.join(str(output_dir), "best.ckpt")
        return estimator
