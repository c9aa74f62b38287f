"""The TabICL estimator: in-context tabular predictions for one concept's entities.

`TabICL` trains nothing. It flattens the root concept and its neighbourhood into
one feature view, adds the labelled rows of `train` as the target (NULL where
unlabelled) and hands the view to the table functions `tabfm_classify` and
`tabfm_regress` of the DuckDB extension anofox_tabfm, which run the TabICL
foundation model inside DuckDB: the labelled rows are its context and every
entity gets a prediction. The predictions come back as a prediction table, a
"TabICLPredictions_" companion concept, three prediction columns on the root's
table and a "predictions" relationship, the same shape as the GNN estimator's.
`predict_ensemble` combines one call per coverage window of the labelled rows;
`score` and `tune` measure predictions against a validation relation.

A connection that already carries functions of those names and call shapes
(a test suite's stand-in, or the extension loaded by hand) is declared with
`use_provided_tabfm_functions`; estimators on it then load nothing.

>>> est = TabICL(model, train=Customer.select(Customer.id, Customer.churned))  # doctest: +SKIP
>>> rel = est.predict()  # doctest: +SKIP
>>> model.select(Customer.id, rel.probs).to_df()  # doctest: +SKIP
"""

from __future__ import annotations

import contextlib
import math
import threading
import weakref
from collections.abc import Mapping, Sequence
from typing import Any

import duckdb
import numpy as np
import pandas as pd

from korvo_duckdb.concept import Concept
from korvo_duckdb.connection_lock import registered_frame, statement_lock_of
from korvo_duckdb.key_columns import get_pk_column
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.model_connection import (
    TABFM_BUILD_PATH,
    TABFM_EXTENSION_FILE_NAME,
    load_anofox_tabfm_extension,
)
from korvo_duckdb.property import Property
from korvo_duckdb.query_postprocess import fetch_frame
from korvo_duckdb.reasoners.predictive.predictive import get_target_property_name
from korvo_duckdb.reasoners.predictive.predictive_data import get_df, resolve_concept_name
from korvo_duckdb.reasoners.predictive.predictive_flatten import (
    FlattenError,
    check_flatten_supported,
    create_flatten_view,
)
from korvo_duckdb.reasoners.predictive.predictive_label_history import (
    label_history_join_clauses_and_columns,
)
from korvo_duckdb.reasoners.predictive.predictive_metrics import (
    compute_metric,
    higher_is_better,
    validate_eval_metric,
)
from korvo_duckdb.reasoners.predictive.predictive_relation import (
    _register_concept_predictions_properties,
    mirror_predictions_onto,
    relate_predictions,
)
from korvo_duckdb.reasoners.predictive.predictive_target import selected_pairs
from korvo_duckdb.sql_text import first_row, quote_identifier, sql_string_literal

__all__ = [
    "TabICL",
    "create_train_view",
    "default_train_view_name",
    "use_provided_tabfm_functions",
]

_ALLOWED_TABFM_MODELS = frozenset({"tabicl-v2"})
_MAX_UNCAPPED_CONTEXT_ROWS = 50000
_MULTI_LABEL_SEPARATOR = "|"
_ROWID = "__tabicl_rowid"
_Q_ROWID = quote_identifier(_ROWID)
_DEFAULT_CONTEXT_ROWS_CANDIDATES = (1000, 5000, 10000)

# The loader has printed why; this says where the extension is looked for.
_EXTENSION_MISSING = (
    "anofox_tabfm extension could not be loaded -- put a build in the package directory as "
    f"{TABFM_EXTENSION_FILE_NAME} or in the repository at {TABFM_BUILD_PATH}, or let DuckDB "
    "install it from its community extension repository (INSTALL anofox_tabfm FROM community)."
)


# ----------------------------------------------------------------------
# Connections that carry the table functions already
# ----------------------------------------------------------------------

_provided_lock = threading.Lock()
_provided_connections: weakref.WeakSet = weakref.WeakSet()


def use_provided_tabfm_functions(model: Any) -> None:
    """Have estimators on `model` call the `tabfm_classify` and `tabfm_regress`
    that its connection already carries, instead of loading anofox_tabfm.

    For a connection where the caller registered functions of those names and
    call shapes (a test suite's stand-in learner) or loaded the extension by
    hand. Nothing checks the functions: an estimator's first call to them
    fails with DuckDB's own error when they are absent.

    >>> use_provided_tabfm_functions(model)  # doctest: +SKIP
    """
    with _provided_lock:
        _provided_connections.add(model.con)


def _tabfm_functions_provided(model: Any) -> bool:
    with _provided_lock:
        return model.con in _provided_connections


# ----------------------------------------------------------------------
# Module functions
# ----------------------------------------------------------------------


def _check_context_rows_guard(n_labeled_rows: int, context_rows: int | None) -> None:
    """Refuse a very large labelled set when the context size is not capped."""
    if context_rows is None and n_labeled_rows > _MAX_UNCAPPED_CONTEXT_ROWS:
        raise ValueError(
            f"TabICL: {n_labeled_rows} labeled training rows with context_rows unset -- "
            "tabicl-v2's in-context window is not designed for a set this large in one call. "
            "Pass context_rows=<N> to sample down to N rows, or use predict_ensemble() for "
            "chunked coverage across the full labeled set."
        )


# A model call is one statement that stops only when the model returns, and its
# cost grows with its context times the rows it predicts: the rows go to the model
# in batches of at most this many context-row pairs (a Ctrl-C stops the work
# between two calls), but never fewer rows a call than the floor.
_PAIRS_PER_MODEL_CALL = 4_000_000
_MIN_ROWS_PER_MODEL_CALL = 1024


def _predicted_in_batches(con: Any, test_view: str, context: int, predicted: Any) -> pd.DataFrame:
    """`predicted(view)` over the rows of `test_view`: one call when they fit one
    batch, else one call per batch of rows (by row id), the answers concatenated."""
    per_call = max(_MIN_ROWS_PER_MODEL_CALL, _PAIRS_PER_MODEL_CALL // max(context, 1))
    quoted = quote_identifier(test_view)
    with statement_lock_of(con):
        rows = first_row(con.execute(f"SELECT count(*) FROM {quoted}"))[0]
    if rows <= per_call:
        return predicted(test_view)
    with statement_lock_of(con):
        ids = [
            row[0]
            for row in con.execute(
                f"SELECT DISTINCT {_Q_ROWID} FROM {quoted} ORDER BY 1"
            ).fetchall()
        ]
    part = quote_identifier(test_view + "_part")
    frames = []
    try:
        for start in range(0, len(ids), per_call):
            low, high = ids[start], ids[min(start + per_call, len(ids)) - 1]
            con.execute(
                f"CREATE OR REPLACE VIEW {part} AS SELECT * FROM {quoted} "
                f"WHERE {_Q_ROWID} BETWEEN {int(low)} AND {int(high)}"
            )
            frames.append(predicted(test_view + "_part"))
    except BaseException:
        with contextlib.suppress(duckdb.Error):  # the failure that got here is the one to report
            con.execute(f"DROP VIEW IF EXISTS {part}")
        raise
    con.execute(f"DROP VIEW IF EXISTS {part}")
    return pd.concat(frames, ignore_index=True)


def _tabicl_rowid_select(id_sql_expr: str) -> str:
    """The row-id select item of every view the tabular model reads.

    Numbered in the order of the key's hash: a bounded 1..N that carries no
    signal from the order in which keys were assigned.
    """
    return "ROW_NUMBER() OVER (ORDER BY hash(" + id_sql_expr + ")) AS " + _Q_ROWID


@checked_options()
def default_train_view_name(data_view: str) -> str:
    """The train view a call derives from `data_view` when it is given none."""
    return data_view + "_train"


@checked_options()
def create_train_view(con: Any, data_view: str, target_col: str, train_view_name: str) -> None:
    """Create or replace `train_view_name`: the rows of `data_view` whose target is known."""
    con.execute(
        "CREATE OR REPLACE VIEW " + quote_identifier(train_view_name) + " AS SELECT * FROM "
        + quote_identifier(data_view) + " WHERE " + quote_identifier(target_col)
        + " IS NOT NULL;"
    )  # fmt: skip


def _combine_window_results(
    result_dfs: Sequence[pd.DataFrame], weights: Sequence[float], pk_col: str, task_type: str
) -> pd.DataFrame:
    """Merge per-window results row by row, weighting each window.

    Classification averages the probability maps (a weighted vote of `yhat`
    where no window gave one); regression takes the weighted mean of `yhat`.
    Only keys present in every window survive.
    """
    merged = None
    for i, frame in enumerate(result_dfs):
        renamed = frame.rename(columns={c: f"{c}__{i}" for c in frame.columns if c != pk_col})
        merged = renamed if merged is None else merged.merge(renamed, on=pk_col, how="inner")
    pk_values = merged[pk_col].tolist()
    entries = []
    for position, (_, row) in enumerate(merged.iterrows()):
        entry: dict[str, Any] = {pk_col: pk_values[position]}
        if task_type == "classification":
            entry.update(_combined_classification(row, weights))
        else:
            total = 0.0
            for i, w in enumerate(weights):
                value = row[f"yhat__{i}"]
                total += w * (float("nan") if value is None else float(value))
            entry.update({"yhat": total, "yhat_score": None})
        entries.append(entry)
    return pd.DataFrame(entries)


def _first_largest(scores: Mapping[Any, float]) -> Any:
    best = None
    for label, value in scores.items():
        if best is None or value > scores[best]:
            best = label
    return best


def _combined_classification(row: pd.Series, weights: Sequence[float]) -> dict[str, Any]:
    combined: dict[Any, float] = {}
    for i, w in enumerate(weights):
        cell = row.get(f"proba__{i}")
        if isinstance(cell, Mapping):
            for label, p in cell.items():
                combined[label] = combined.get(label, 0.0) + w * float(p)
    if combined:
        best = _first_largest(combined)
        return {"yhat": best, "yhat_score": combined[best], "proba": combined}
    votes: dict[Any, float] = {}
    for i, w in enumerate(weights):
        label = row.get(f"yhat__{i}")
        votes[label] = votes.get(label, 0.0) + w
    best = _first_largest(votes)
    return {"yhat": best, "yhat_score": votes[best], "proba": {}}


def _encode_labeled_powerset(labels: Any) -> str:
    """One row's label set as one class: its labels' texts sorted and joined by "|"."""
    if labels is None or (isinstance(labels, float) and math.isnan(labels)):
        return ""
    return _MULTI_LABEL_SEPARATOR.join(sorted(str(label) for label in labels))


def _decode_labeled_powerset(encoded: str) -> list[str]:
    """The labels of an encoded label set, in their sorted order."""
    if not encoded:
        return []
    return encoded.split(_MULTI_LABEL_SEPARATOR)


def _binary_auroc(actual_bool: Any, scores: Any) -> float:
    """Rank-based AUROC of `scores` for the true rows against the false ones.

    Tied scores share their mean rank; a NaN score gets no rank, so a positive
    row without a score makes the result NaN.
    """
    actual = np.asarray(actual_bool, dtype=bool)
    n_pos = int(actual.sum())
    n_neg = int(actual.shape[0] - n_pos)
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    ranks = pd.Series(np.asarray(scores, dtype=np.float64)).rank(method="average")
    sum_pos_ranks = float(ranks[actual].sum(skipna=False))
    return float((sum_pos_ranks - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def _column_names(con: Any, q_relation: str) -> list[str]:
    with statement_lock_of(con):
        return [row[0] for row in con.execute("DESCRIBE " + q_relation + ";").fetchall()]


def _text(values: pd.Series) -> pd.Series:
    return values.map(str)


def _encoded_copy(frame: pd.DataFrame) -> pd.DataFrame:
    encoded = frame.copy()
    # The whole column is replaced: label sets become text whatever the column held.
    encoded.isetitem(1, encoded.iloc[:, 1].map(_encode_labeled_powerset))
    return encoded


def _positive_class(train_df: pd.DataFrame, task_type: str) -> str | None:
    if task_type != "classification":
        return None
    texts = sorted({str(v) for v in train_df.iloc[:, 1].dropna()})
    return texts[-1] if texts else None


def _keep_domain(result_df: pd.DataFrame, pk_col: str, domain_df: pd.DataFrame) -> pd.DataFrame:
    domain_ids = {str(v) for v in domain_df.iloc[:, 0]} if domain_df.shape[1] else set()
    return result_df[result_df[pk_col].map(str).isin(domain_ids)]


# ----------------------------------------------------------------------
# The estimator
# ----------------------------------------------------------------------


class TabICL:
    """In-context predictions of one property for every entity of a concept.

    Construction checks and stores the configuration; it touches neither the
    database nor the extension. `train` is a (key, label) selection that also
    names the root concept and the target property.

    >>> est = TabICL(model, train=Customer.select(Customer.id, Customer.churned),  # doctest: +SKIP
    ...              validation=Customer.select(Customer.id, Customer.churned),
    ...              eval_metric="accuracy", categorical_topk=3)
    >>> est.score()  # doctest: +SKIP
    {'accuracy': 0.9, 'n': 20, 'auroc': 0.95, 'eval_metric': 'accuracy', 'eval_score': 0.9}
    """

    _COVERAGE_MODES = frozenset({"independent", "disjoint"})
    _COMBINERS = frozenset({"mean", "val_performance_weighting", "ensemble_selection"})

    @checked_options()
    def __init__(
        self,
        model: Any,
        train: Any = None,
        validation: Any = None,
        task_type: str = "classification",
        eval_metric: str | None = None,
        seed: int = 42,
        tabfm_model: str = "tabicl-v2",
        multi_label: bool = False,
        cutoff_col: str | None = None,
        child_time_cols: Mapping[str, str] | None = None,
        windows: Sequence[str] | None = None,
        label_history: Any = None,
        max_depth: int = 1,
        max_columns: int | None = None,
        categorical_topk: int | None = None,
        min_category_share: float = 0.01,
    ) -> None:
        if task_type not in ("classification", "regression"):
            raise ValueError(
                f"TabICL task_type must be 'classification' or 'regression', got {task_type!r}"
            )
        if tabfm_model not in _ALLOWED_TABFM_MODELS:
            raise ValueError(
                f"tabfm_model must be one of {sorted(_ALLOWED_TABFM_MODELS)}, got "
                f"{tabfm_model!r} -- see THIRD_PARTY_LICENSES.md for why (e.g. tabfm-v1 is "
                "non-commercial and gated)."
            )
        if multi_label and task_type != "classification":
            raise ValueError("TabICL multi_label=True requires task_type='classification'.")
        if label_history is not None and cutoff_col is None:
            raise ValueError("TabICL: label_history requires cutoff_col to also be set.")
        self.cutoff_col = cutoff_col
        self.child_time_cols = child_time_cols
        self.windows = windows
        self.max_depth = max_depth
        self.max_columns = max_columns
        self.categorical_topk = categorical_topk
        self.min_category_share = min_category_share
        self.label_history = label_history
        self.model = model
        self.train_rel = train
        self.val_rel = validation
        self.task_type = task_type
        self.eval_metric = validate_eval_metric(eval_metric, task_type)
        self.eval_score: float | None = None
        self.seed = seed
        self.tabfm_model = tabfm_model
        self.multi_label = multi_label
        self.tabicl_name = "tabicl_" + str(id(self))
        self._ext_loaded = False

    # -- set-up -------------------------------------------------------------

    def _ensure_extension_loaded(self) -> None:
        """Load anofox_tabfm into the model's connection once per estimator.

        A connection declared with `use_provided_tabfm_functions` loads nothing.
        """
        if self._ext_loaded:
            return
        if not _tabfm_functions_provided(self.model):
            if not load_anofox_tabfm_extension(self.model):
                raise RuntimeError(_EXTENSION_MISSING)
        self._ext_loaded = True

    def _resolve_root(self, rel: Any) -> Any:
        cname = resolve_concept_name(rel)
        concept = self.model._concepts.get(cname) if cname is not None else None
        if concept is None:
            raise ValueError(
                f"TabICL could not resolve a root concept from {rel!r} -- pass e.g. "
                "Customer.select(Customer.id, Customer.churned)."
            )
        return concept

    # -- views ----------------------------------------------------------------

    def _flatten_view_name(self) -> str:
        return "drev_tabicl_flat_" + self.tabicl_name

    def _build_flatten_view(self, root_concept: Any) -> str:
        reasons = check_flatten_supported(
            self.model,
            root_concept,
            max_depth=self.max_depth,
            cutoff_col=self.cutoff_col,
            child_time_cols=self.child_time_cols,
            windows=self.windows,
        )
        if reasons:
            raise FlattenError(
                f"{root_concept._concept_name} can't be flattened for TabICL ("
                + "; ".join(reasons)
                + "); use the GNN estimator for this schema instead."
            )
        return create_flatten_view(
            self.model,
            root_concept,
            self._flatten_view_name(),
            max_depth=self.max_depth,
            max_columns=self.max_columns,
            categorical_topk=self.categorical_topk,
            min_category_share=self.min_category_share,
            cutoff_col=self.cutoff_col,
            child_time_cols=self.child_time_cols,
            windows=self.windows,
        )

    def _build_data_view(
        self, root_concept: Any, target_col: str, labeled_df: pd.DataFrame, view_name: str
    ) -> tuple[str, list[str]]:
        """The flatten view with the row id, the target (NULL where unlabelled) and
        any label-history features; returns the key column and the feature columns."""
        con = self.model.con
        pk_col = get_pk_column(root_concept)
        q_flat = quote_identifier(self._flatten_view_name())
        q_view = quote_identifier(view_name)
        q_pk = quote_identifier(pk_col)
        q_target = quote_identifier(target_col)
        q_label_key = quote_identifier(labeled_df.columns[0])
        q_label = quote_identifier(labeled_df.columns[1])
        q_labels = quote_identifier("drev_tabicl_labels_" + self.tabicl_name)
        # The frame is registered under a fresh name, under the statement lock.
        with registered_frame(con, labeled_df, "drev_tabicl_labels_reg_") as q_frame:
            con.execute(
                "CREATE OR REPLACE TABLE " + q_labels + " AS SELECT * FROM " + q_frame + ";"
            )

        prop = root_concept.properties.get(target_col)
        physical_target = getattr(prop, "column_name", None) or target_col
        flat_columns = _column_names(con, q_flat)
        exclusion = ""
        if physical_target in flat_columns:
            exclusion = " EXCLUDE (" + quote_identifier(physical_target) + ")"
        rowid_item = _tabicl_rowid_select("flat." + q_pk)
        extra_select = extra_join = ""
        if self.label_history is not None:
            joins, fragments = label_history_join_clauses_and_columns(
                self.model,
                root_concept,
                self.label_history,
                target_col,
                self.cutoff_col,
                flat_alias="flat",
                prefix="label_history",
            )
            extra_join = "\n            " + "\n            ".join(joins)
            extra_select = ",\n                   " + ",\n                   ".join(fragments)
        con.execute(
            f"""
            CREATE OR REPLACE VIEW {q_view} AS
            SELECT flat.*{exclusion}, {rowid_item},
                   lbl.{q_label} AS {q_target}{extra_select}
            FROM {q_flat} AS flat
            LEFT JOIN {q_labels} AS lbl
                ON flat.{q_pk} = lbl.{q_label_key}{extra_join};
            """
        )
        columns = _column_names(con, q_view)
        features = [c for c in columns if c not in (pk_col, target_col, _ROWID)]
        return pk_col, features

    # -- the model call -------------------------------------------------------

    def _run_tabfm(
        self,
        data_view: str,
        pk_col: str,
        target_col: str,
        feature_cols: Sequence[str],
        context_rows: int | None = None,
        test_view_name: str | None = None,
        train_view_name: str | None = None,
    ) -> pd.DataFrame:
        """One `tabfm_classify` or `tabfm_regress` call over a data view.

        Returns `yhat`, `yhat_score`, `proba` (classification) and the key
        column, last, mapped back from the row id the model returns.
        """
        con = self.model.con
        function = "tabfm_classify" if self.task_type == "classification" else "tabfm_regress"
        opts = {"seed": str(self.seed)}
        if context_rows is not None:
            opts["context_rows"] = str(context_rows)
        opts_sql = (
            "MAP {"
            + ", ".join(
                sql_string_literal(k) + ": " + sql_string_literal(v) for k, v in opts.items()
            )
            + "}"
        )
        all_features = [*feature_cols, _ROWID]
        features_sql = "[" + ", ".join(sql_string_literal(name) for name in all_features) + "]"
        if train_view_name is None:
            train_view_name = default_train_view_name(data_view)
            create_train_view(con, data_view, target_col, train_view_name)
        q_train = quote_identifier(train_view_name)
        with statement_lock_of(con):
            n_labeled = first_row(con.execute("SELECT COUNT(*) FROM " + q_train + ";"))[0]
        if n_labeled == 0:
            raise ValueError(
                f"TabICL: '{target_col}' has no non-NULL (labeled) rows to train on -- label at "
                "least one row before calling predict()/autocomplete()/etc."
            )
        if test_view_name is None:
            test_view_name = data_view + "_test"
            con.execute(
                "CREATE OR REPLACE VIEW " + quote_identifier(test_view_name) + " AS SELECT * "
                "EXCLUDE (" + quote_identifier(target_col) + ") FROM "
                + quote_identifier(data_view) + ";"
            )  # fmt: skip
        proba_col = ", proba" if self.task_type == "classification" else ""

        def predicted(test_view: str) -> pd.DataFrame:
            return fetch_frame(
                con,
                f"SELECT {_Q_ROWID}, yhat, yhat_score{proba_col} FROM {function}("
                f"{sql_string_literal(train_view_name)}, {sql_string_literal(target_col)}, "
                f"test := {sql_string_literal(test_view)}, "
                f"model := {sql_string_literal(self.tabfm_model)}, "
                f"features := {features_sql}, opts := {opts_sql})",
            )

        context = n_labeled if context_rows is None else min(int(context_rows), n_labeled)
        result = _predicted_in_batches(con, test_view_name, context, predicted)
        rowid_map = fetch_frame(
            con,
            f"SELECT DISTINCT {_Q_ROWID}, {quote_identifier(pk_col)} FROM "
            f"{quote_identifier(data_view)};",
        )
        joined = result.merge(rowid_map, on=_ROWID, how="left")
        return joined.drop(columns=[_ROWID])

    # -- prediction -----------------------------------------------------------

    def _resolve_predict_inputs(self) -> tuple[Any, str, pd.DataFrame]:
        """Extension, root concept, target column, flatten view and training frame."""
        self._ensure_extension_loaded()
        root_concept = self._resolve_root(self.train_rel)
        target_col = get_target_property_name(self.train_rel)
        if not target_col:
            raise ValueError(
                "TabICL: could not resolve a target property from `train` -- pass e.g. "
                "Customer.select(Customer.id, Customer.churned)."
            )
        self._build_flatten_view(root_concept)
        # A selected entity spans all its columns: the target is where the selection puts it.
        train_df = selected_pairs(get_df(self, self.train_rel), self.train_rel, "train", "TabICL")
        if train_df.shape[1] < 2:
            raise ValueError("TabICL: `train` must select (id, target) columns.")
        if self.multi_label:
            train_df = _encoded_copy(train_df)
        return root_concept, target_col, train_df

    @checked_options()
    def predict(self, domain: Any = None, context_rows: int | None = None) -> Any:
        """Predict the target for every entity of the root concept (or of `domain`).

        Every entity is predicted, labelled ones included; the predictions are
        written back and the "predictions" relationship to them is returned.

        >>> rel = est.predict(context_rows=1000)  # doctest: +SKIP
        """
        root_concept, target_col, train_df = self._resolve_predict_inputs()
        _check_context_rows_guard(len(train_df), context_rows)
        data_view = "drev_tabicl_data_" + self.tabicl_name
        pk_col, feature_cols = self._build_data_view(root_concept, target_col, train_df, data_view)
        result_df = self._run_tabfm(
            data_view, pk_col, target_col, feature_cols, context_rows=context_rows
        )
        if domain is not None:
            result_df = _keep_domain(result_df, pk_col, get_df(self, domain))
        positive_class = _positive_class(train_df, self.task_type)
        return self._materialize_predictions(root_concept, pk_col, result_df, positive_class)

    @checked_options()
    def predict_ensemble(
        self,
        domain: Any = None,
        context_rows: int | None = None,
        coverage_members: int = 3,
        coverage_mode: str = "independent",
        combiner: str = "mean",
    ) -> Any:
        """Predict with one model call per coverage window of the labelled rows, combined.

        Windows are drawn independently (they may overlap) or as disjoint chunks
        of one shuffle, weighted equally or by their validation performance.

        >>> rel = est.predict_ensemble(coverage_members=4, coverage_mode="disjoint")  # doctest: +SKIP
        """
        if coverage_mode not in self._COVERAGE_MODES:
            raise ValueError(
                f"coverage_mode must be one of {sorted(self._COVERAGE_MODES)}, got "
                f"{coverage_mode!r}"
            )
        if combiner not in self._COMBINERS:
            raise ValueError(f"combiner must be one of {sorted(self._COMBINERS)}, got {combiner!r}")
        if combiner != "mean" and self.val_rel is None:
            raise ValueError(
                f"predict_ensemble(combiner={combiner!r}) requires self.val_rel to score "
                "windows against."
            )
        if coverage_members < 1:
            raise ValueError(f"coverage_members must be >= 1, got {coverage_members}")
        root_concept, target_col, train_df = self._resolve_predict_inputs()
        if coverage_mode == "disjoint" and coverage_members > len(train_df):
            raise ValueError(
                f"coverage_members ({coverage_members}) must be <= the number of labeled "
                f"training rows ({len(train_df)}) for coverage_mode='disjoint'."
            )
        windows = self._make_coverage_windows(
            train_df, coverage_members, coverage_mode, context_rows
        )
        result_dfs = []
        pk_col = ""
        # Strictly one after another: every window's data view reads the
        # estimator's one labels table, which the next window's build replaces.
        for i, window in enumerate(windows):
            view = f"drev_tabicl_data_{self.tabicl_name}_w{i}"
            pk_col, feature_cols = self._build_data_view(root_concept, target_col, window, view)
            result_dfs.append(
                self._run_tabfm(view, pk_col, target_col, feature_cols, context_rows=context_rows)
            )
        val_df = None
        if combiner != "mean":
            val_df = get_df(self, self.val_rel)
            if self.multi_label:
                val_df = _encoded_copy(val_df)
        weights = self._determine_ensemble_weights(result_dfs, combiner, val_df, pk_col)
        result_df = _combine_window_results(result_dfs, weights, pk_col, self.task_type)
        if domain is not None:
            result_df = _keep_domain(result_df, pk_col, get_df(self, domain))
        positive_class = _positive_class(train_df, self.task_type)
        return self._materialize_predictions(root_concept, pk_col, result_df, positive_class)

    def _make_coverage_windows(
        self,
        train_df: pd.DataFrame,
        coverage_members: int,
        coverage_mode: str,
        context_rows: int | None,
    ) -> list[pd.DataFrame]:
        n = len(train_df)
        if n == 0:
            raise ValueError("predict_ensemble(): no labeled training rows to sample windows from.")
        m = coverage_members
        if coverage_mode == "independent":
            size = min(context_rows, n) if context_rows is not None else max(1, n // m)
            return [
                train_df.sample(n=size, random_state=self.seed + i, replace=False) for i in range(m)
            ]
        shuffled = train_df.sample(frac=1.0, random_state=self.seed).reset_index(drop=True)
        base_size, remainder = divmod(n, m)
        windows = []
        start = 0
        for i in range(m):
            chunk_size = base_size + 1 if i < remainder else base_size
            chunk = shuffled.iloc[start : start + chunk_size]
            if context_rows is not None and len(chunk) > context_rows:
                chunk = chunk.iloc[:context_rows]
            windows.append(chunk)
            start += chunk_size
        return windows

    # -- ensemble weighting ---------------------------------------------------

    def _score_window_on_validation(
        self, result_df: pd.DataFrame, val_df: pd.DataFrame, pk_col: str
    ) -> float:
        """Accuracy (classification) or negative RMSE (regression): higher is better."""
        val = val_df.copy()
        val.columns = ["id", "actual"]
        val["id"] = _text(val["id"])
        result = result_df.copy()
        result[pk_col] = _text(result[pk_col])
        joined = val.merge(result, left_on="id", right_on=pk_col, how="inner")
        if joined.empty:
            return float("-inf")
        if self.task_type == "classification":
            return float((_text(joined["actual"]) == _text(joined["yhat"])).mean())
        errors = pd.to_numeric(joined["yhat"], errors="coerce").astype(float) - pd.to_numeric(
            joined["actual"], errors="coerce"
        ).astype(float)
        return float(-math.sqrt((errors**2).mean())) if errors.notna().any() else float("nan")

    def _determine_ensemble_weights(
        self,
        result_dfs: Sequence[pd.DataFrame],
        combiner: str,
        val_df: pd.DataFrame | None,
        pk_col: str,
    ) -> list[float]:
        m = len(result_dfs)
        if combiner == "mean":
            return [1.0 / m] * m
        scores = [self._score_window_on_validation(df, val_df, pk_col) for df in result_dfs]
        if not all(math.isfinite(score) for score in scores):
            raise ValueError(
                "predict_ensemble(): a coverage window scored -inf against validation (no "
                "validation rows overlapped its predictions) -- check that val_rel's ids match "
                "the root concept's primary key."
            )
        if combiner == "val_performance_weighting":
            floor = min(scores)
            shifted = [(score - floor) + 1e-06 for score in scores]
            total = sum(shifted)
            return [value / total for value in shifted]
        return self._ensemble_selection_weights(result_dfs, val_df, pk_col)

    def _ensemble_selection_weights(
        self, result_dfs: Sequence[pd.DataFrame], val_df: pd.DataFrame, pk_col: str
    ) -> list[float]:
        """Greedy forward selection with replacement; the best-scoring prefix wins."""
        val_ids = set(_text(val_df.iloc[:, 0]))
        cut = [df[_text(df[pk_col]).isin(val_ids)] for df in result_dfs]
        m = len(result_dfs)
        counts = [0] * m
        best_score = float("-inf")
        best_counts = [1] * m
        for _ in range(max(m, min(2 * m, 10))):
            best_candidate = None
            best_candidate_score = float("-inf")
            for i in range(m):
                trial = list(counts)
                trial[i] += 1
                total = sum(trial)
                combined = _combine_window_results(
                    cut, [c / total for c in trial], pk_col, self.task_type
                )
                score = self._score_combined(combined, val_df, pk_col)
                if score > best_candidate_score:
                    best_candidate, best_candidate_score = i, score
            if best_candidate is None:
                # No trial scored above -inf: nothing to add, and nothing later can improve.
                break
            counts[best_candidate] += 1
            if best_candidate_score > best_score:
                best_score = best_candidate_score
                best_counts = list(counts)
        total = sum(best_counts)
        return [c / total for c in best_counts]

    def _score_combined(self, combined: pd.DataFrame, val_df: pd.DataFrame, pk_col: str) -> float:
        # A combination with no common key has no columns at all.
        if combined.empty:
            return float("-inf")
        return self._score_window_on_validation(combined, val_df, pk_col)

    # -- write-back -----------------------------------------------------------

    def _materialize_predictions(
        self,
        root_concept: Any,
        pk_col: str,
        result_df: pd.DataFrame,
        positive_class: str | None = None,
    ) -> Any:
        """Write predictions as a table, a companion concept, root columns and a relationship."""
        model = self.model
        con = model.con
        tbl_name = "drev_tabicl_pred_" + self.tabicl_name
        q_tbl_name = quote_identifier(tbl_name)
        pred_df = self._prediction_frame(result_df, pk_col, positive_class)
        # The frame is registered under a fresh name and the table replaced
        # under the statement lock, so no other caller sees it half-made.
        with registered_frame(con, pred_df, "drev_tabicl_predresult_") as q_frame:
            con.execute("DROP TABLE IF EXISTS " + q_tbl_name + ";")
            con.execute(
                "CREATE TABLE " + q_tbl_name + " AS SELECT CAST(id AS VARCHAR) AS id, "
                "CAST(probs AS DOUBLE) AS probs, CAST(predicted_value AS DOUBLE) AS "
                "predicted_value, CAST(predicted_labels AS BIGINT) AS predicted_labels, "
                "CAST(predicted_label AS VARCHAR) AS predicted_label FROM " + q_frame + ";"
            )  # fmt: skip

        companion = "TabICLPredictions_" + self.tabicl_name
        pred_concept = Concept(model, companion, table_name=tbl_name)
        for name, type_name in (
            ("probs", "Float"),
            ("predicted_labels", "Integer"),
            ("predicted_value", "Float"),
            ("predicted_label", "String"),
        ):
            reading = f"{{Concept:{companion}}} has {{Primitive:{type_name}:{name}}}"
            setattr(pred_concept, name, Property(model, reading))
        _register_concept_predictions_properties(model, root_concept)

        mirror_predictions_onto(con, root_concept, q_tbl_name, pk_col)
        rel = relate_predictions(
            model, root_concept, pred_concept, "tabicl_preds_" + self.tabicl_name, pk_col
        )
        q_root_pk = quote_identifier(pk_col)
        try:
            # Fills the companion's copy of the root key, when its table has one.
            con.execute(f"UPDATE {q_tbl_name} SET {q_root_pk} = id;")
        except Exception:
            pass
        return rel

    def _prediction_frame(
        self, result_df: pd.DataFrame, pk_col: str, positive_class: str | None
    ) -> pd.DataFrame:
        pred_df = pd.DataFrame({"id": result_df[pk_col].map(str)}, index=result_df.index)
        rows = len(result_df)
        if self.task_type == "classification":
            if positive_class is not None and "proba" in result_df.columns:
                pred_df["probs"] = [
                    float(cell.get(positive_class, 0.0)) if isinstance(cell, Mapping) else 0.0
                    for cell in result_df["proba"]
                ]
            else:
                scores = pd.to_numeric(result_df["yhat_score"], errors="coerce")
                pred_df["probs"] = scores.astype(float).fillna(0.0)
            pred_df["predicted_value"] = 0.0
            try:
                pred_df["predicted_labels"] = result_df["yhat"].astype("int64")
            except (ValueError, TypeError):
                pred_df["predicted_labels"] = np.zeros(rows, dtype=np.int64)
            pred_df["predicted_label"] = result_df["yhat"].map(str)
        else:
            pred_df["probs"] = 1.0
            pred_df["predicted_value"] = result_df["yhat"].astype(float)
            pred_df["predicted_labels"] = np.zeros(rows, dtype=np.int64)
            pred_df["predicted_label"] = ""
        return pred_df

    # -- scoring and tuning ---------------------------------------------------

    @checked_options()
    def score(self, validation: Any = None, context_rows: int | None = None) -> dict[str, Any]:
        """Predict every entity and measure the predictions against a validation relation.

        Classification reports "accuracy", "n" and, for two classes, "auroc";
        regression "rmse", "mae", "r2" and "n"; then the configured metric.

        >>> est.score(Customer.select(Customer.id, Customer.churned))  # doctest: +SKIP
        """
        rel = validation if validation is not None else self.val_rel
        if rel is None:
            raise ValueError(
                "TabICL.score(): no validation relation given and no self.val_rel set."
            )
        val_df = get_df(self, rel)
        if val_df.shape[1] < 2:
            raise ValueError("TabICL.score(): `validation` must select (id, target) columns.")
        if self.multi_label:
            val_df = _encoded_copy(val_df)
        self.predict(context_rows=context_rows)
        table = quote_identifier("drev_tabicl_pred_" + self.tabicl_name)
        preds = fetch_frame(self.model.con, "SELECT * FROM " + table + ";")
        val = val_df.copy()
        val.columns = ["id", "actual"]
        val["id"] = _text(val["id"])
        preds["id"] = _text(preds["id"])
        joined = val.merge(preds, on="id", how="inner")
        if self.task_type == "classification":
            return self._classification_metrics(joined)
        return self._regression_metrics(joined)

    def _classification_metrics(self, joined: pd.DataFrame) -> dict[str, Any]:
        actual, predicted = joined["actual"], joined["predicted_label"]
        try:
            as_labels = actual.astype(joined["predicted_labels"].dtype)
            accuracy = (_text(as_labels) == _text(joined["predicted_labels"])).mean()
        except (ValueError, TypeError, OverflowError):
            accuracy = (_text(actual) == _text(predicted)).mean()
        metrics: dict[str, Any] = {"accuracy": float(accuracy), "n": len(joined)}
        classes = sorted(set(_text(actual)))
        if len(classes) == 2:
            positive = classes[1]
            is_positive = _text(actual) == positive
            metrics["auroc"] = _binary_auroc(is_positive, joined["probs"])
            self._record_eval_metric(
                metrics,
                is_positive.astype(int).to_numpy(),
                (_text(predicted) == positive).astype(int).to_numpy(),
                joined["probs"].to_numpy(dtype=float),
            )
        else:
            self._record_eval_metric(
                metrics, _text(actual).to_numpy(), _text(predicted).to_numpy(), None
            )
        return metrics

    def _regression_metrics(self, joined: pd.DataFrame) -> dict[str, Any]:
        actual = pd.to_numeric(joined["actual"], errors="coerce").astype(float)
        predicted = pd.to_numeric(joined["predicted_value"], errors="coerce").astype(float)
        errors = predicted - actual
        ss_res = float((errors**2).sum())
        ss_tot = float(((actual - actual.mean()) ** 2).sum())
        metrics: dict[str, Any] = {
            "rmse": math.sqrt((errors**2).mean()) if errors.notna().any() else float("nan"),
            "mae": float(errors.abs().mean()),
            "r2": 1.0 - ss_res / ss_tot if ss_tot > 0 else float("nan"),
            "n": len(joined),
        }
        self._record_eval_metric(metrics, actual.to_numpy(), predicted.to_numpy(), None)
        return metrics

    def _record_eval_metric(
        self, metrics: dict[str, Any], y_true: Any, y_pred: Any, y_score: Any
    ) -> None:
        if self.eval_metric is None:
            return
        self.eval_score = compute_metric(self.eval_metric, y_true, y_pred=y_pred, y_score=y_score)
        metrics["eval_metric"] = self.eval_metric
        metrics["eval_score"] = self.eval_score

    @checked_options()
    def tune(self, context_rows_candidates: Sequence[int] | None = None) -> dict[str, Any]:
        """Score each context size against `val_rel` and pick the best.

        Returns {"best_context_rows": ..., "results": {candidate: score result}};
        the choice is not applied to later calls.

        >>> est.tune([500, 2000])["best_context_rows"]  # doctest: +SKIP
        2000
        """
        if self.val_rel is None:
            raise ValueError("TabICL.tune(): self.val_rel must be set to score candidates against.")
        candidates = list(context_rows_candidates or _DEFAULT_CONTEXT_ROWS_CANDIDATES)
        if self.eval_metric is not None:
            key, higher = "eval_score", higher_is_better(self.eval_metric)
        elif self.task_type == "classification":
            key, higher = "auroc", True
        else:
            key, higher = "rmse", False
        results: dict[Any, dict[str, Any]] = {}
        for candidate in candidates:
            results[candidate] = self.score(context_rows=candidate)
        best = None
        best_score = None
        for candidate, result in results.items():
            usable = result[key] if key in result else result.get("accuracy")
            if usable is None:
                continue
            if best is None or (usable > best_score if higher else usable < best_score):
                best, best_score = candidate, usable
        if best is None:
            raise RuntimeError("TabICL.tune(): no candidate produced a usable score.")
        return {"best_context_rows": best, "results": results}
