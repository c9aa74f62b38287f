"""Why the TabICL estimator predicted what it did, as concepts of the model.

`TabICLExplainer` owns one `TabICL` estimator and answers two questions about
its predictions over the root concept:

- which features moved a row's prediction: `explain_features`, by perturbing
  one feature at a time to a neutral training value ("perturbation", any
  feature type) or by Shapley values from the optional `tabicl` package
  ("shap", numeric features only);
- which labelled rows moved it: `explain_context`, by leaving one labelled row
  at a time out of an explicit, capped training context.

Every call takes a fresh explain name, "tabiclexplain_<identity>_<n>", that
names each view, table and concept it makes, so a later call never replaces an
earlier one's result. The result is a companion concept over a new table,
linked to the root concept, read with the DSL like any other concept; nothing
is returned as a DataFrame and nothing is dropped afterwards.

>>> ex = TabICLExplainer(model, train=Customer.select(Customer.id, Customer.churned))  # doctest: +SKIP
>>> feat = ex.explain_features(sample_size=50)  # doctest: +SKIP
>>> f = feat.ref("f")  # doctest: +SKIP
>>> model.select(f.feature, std.aggregates.avg(f.importance).per(f.feature)).to_df()  # doctest: +SKIP
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import pandas as pd

from korvo_duckdb.concept import Concept
from korvo_duckdb.connection_lock import registered_frame, statement_lock_of
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.property import Property
from korvo_duckdb.query_postprocess import fetch_frame
from korvo_duckdb.reasoners.predictive.predictive_tabicl import (
    TabICL,
    create_train_view,
    default_train_view_name,
)
from korvo_duckdb.reasoners.predictive.predictive_tabicl_quantiles import (
    _check_features_are_numeric,
    _compute_train_fill_stats,
    _domain_keys,
    _extract_xy,
    _fill_missing_in_frame,
    _refuse_unsupported_handle_missing,
    _type_is_one_of,
)
from korvo_duckdb.sql_text import quote_identifier, sql_string_literal
from korvo_duckdb.storage_mapping import ForeignKey

__all__ = ["TabICLExplainer"]

_ROWID = "__tabicl_rowid"
_Q_ROWID = '"__tabicl_rowid"'

# Features perturbed to their training mean; every other type (BOOLEAN among
# them) takes its most frequent training value.
_NUMERIC_SQL_TYPE_NAMES = frozenset(
    {
        "TINYINT",
        "SMALLINT",
        "INTEGER",
        "BIGINT",
        "HUGEINT",
        "UTINYINT",
        "USMALLINT",
        "UINTEGER",
        "UBIGINT",
        "FLOAT",
        "DOUBLE",
        "DECIMAL",
    }
)

_SHAP_MISSING = (
    "TabICLExplainer.explain_features(method='shap'): the `tabicl` package with its `shap` "
    'extra is required (pip install "tabicl[shap]"; BSD-3-Clause) -- base `tabicl` is already '
    "an optional dependency of TabICLFineTuner, but tabicl.shap needs the extra on top of that."
)


def _text_keys(values: pd.Series) -> np.ndarray:
    """Keys in their text form, the form both sides of every key comparison take."""
    return values.map(str).to_numpy(dtype=object)


# ----------------------------------------------------------------------
# The rows one call explains
# ----------------------------------------------------------------------


def _build_domain_view(
    model: Any,
    tabicl: TabICL,
    data_view: str,
    domain_view: str,
    pk_col: str,
    target_col: str,
    domain: Any,
    sample_size: int,
) -> int:
    """Create `domain_view`, the data view's rows to explain without the target;
    returns its row count.

    Without a domain: the first `sample_size` rows by row id, the same rows on
    every call over the same data. With one: the rows whose key, as text, is
    among the first column of the domain's frame, each once.
    """
    con = model.con
    q_data = quote_identifier(data_view)
    q_domain = quote_identifier(domain_view)
    q_target = quote_identifier(target_col)
    if domain is None:
        con.execute(
            f"CREATE OR REPLACE VIEW {q_domain} AS SELECT * EXCLUDE ({q_target}) FROM {q_data} "
            f"WHERE {_Q_ROWID} <= {int(sample_size)};"
        )
    else:
        ids = pd.DataFrame({"id": _text_keys(_domain_keys(tabicl, domain, "TabICLExplainer"))})
        ids_table = domain_view + "_ids"
        q_ids = quote_identifier(ids_table)
        # The ids travel as data, never spliced into the statement.
        with registered_frame(con, ids, ids_table + "_reg_") as q_reg:
            con.execute(
                f"CREATE OR REPLACE TABLE {q_ids} AS SELECT CAST(id AS VARCHAR) AS id FROM {q_reg};"
            )
        con.execute(
            f"CREATE OR REPLACE VIEW {q_domain} AS SELECT * EXCLUDE ({q_target}) FROM {q_data} AS d "
            f"WHERE CAST(d.{quote_identifier(pk_col)} AS VARCHAR) IN (SELECT id FROM {q_ids});"
        )
    with statement_lock_of(con):
        return int(con.execute(f"SELECT COUNT(*) FROM {q_domain};").fetchall()[0][0])


# ----------------------------------------------------------------------
# Companion tables and concepts
# ----------------------------------------------------------------------


def _materialize_explain_table(
    model: Any, tbl_name: str, out_df: pd.DataFrame, concept_name: str
) -> Concept:
    """`out_df` as the new table `tbl_name` (replacing one of that name), wrapped in a
    new concept `concept_name` without identity columns."""
    con = model.con
    q_tbl = quote_identifier(tbl_name)
    # The frame is registered under a fresh name and the table replaced under
    # the statement lock, so no other caller sees it half-made.
    with registered_frame(con, out_df, tbl_name + "_reg_") as q_reg:
        con.execute(f"DROP TABLE IF EXISTS {q_tbl};")
        con.execute(f"CREATE TABLE {q_tbl} AS SELECT * FROM {q_reg};")
    return Concept(model, concept_name, table_name=tbl_name)


def _relate_to_root(
    model: Any,
    concept: Concept,
    root_concept: Concept,
    member: str,
    id_column: str,
    fk_column: str,
) -> None:
    """Declare `member`, the relation of `concept` to the root concept stored in
    `fk_column`. The name comes from `short_name`, so relations sharing one
    reading each keep their own catalog entry."""
    relation = Property(
        model,
        f"{{Concept:{concept._concept_name}}} has {{Concept:{root_concept._concept_name}}}",
        column_name=id_column,
        mapped_to=ForeignKey(fk_column),
        short_name=member,
    )
    relation.is_concept_to_concept = True
    concept.properties[member] = relation
    setattr(concept, member, relation)


def _declare_values(model: Any, concept: Concept, members: tuple[tuple[str, str], ...]) -> None:
    for member, type_name in members:
        reading = f"{{Concept:{concept._concept_name}}} has {{Primitive:{type_name}:{member}}}"
        setattr(concept, member, Property(model, reading))


def _fill_foreign_keys(model: Any, q_tbl: str, assignments: str) -> None:
    try:
        model.con.execute(f"UPDATE {q_tbl} SET {assignments};")
    except Exception:  # noqa: BLE001, S110 - a key that does not convert back leaves the link unset
        pass


def _materialize_explain_feature(
    model: Any, explain_name: str, root_concept: Concept, pk_col: str, long_df: pd.DataFrame
) -> Concept:
    """The ExplainFeature concept: one entity per (explained row, feature), with
    `feature`, `importance` and the relation `row` to the explained root entity."""
    out = pd.DataFrame(
        {
            "id": pd.Series(_text_keys(long_df[pk_col]), dtype="string"),
            "feature": pd.Series(long_df["feature"].map(str).to_numpy(), dtype="string"),
            "importance": long_df["importance"].astype(np.float64).to_numpy(),
        }
    )
    tbl_name = "drev_tabicl_explainfeat_" + explain_name
    concept = _materialize_explain_table(
        model, tbl_name, out, "TabICLExplainFeature_" + explain_name
    )
    _declare_values(model, concept, (("feature", "String"), ("importance", "Float")))
    _relate_to_root(model, concept, root_concept, "row", "id", pk_col)
    _fill_foreign_keys(model, quote_identifier(tbl_name), f"{quote_identifier(pk_col)} = id")
    return concept


def _materialize_explain_context(
    model: Any, explain_name: str, root_concept: Concept, long_df: pd.DataFrame
) -> Concept:
    """The ExplainContext concept: one entity per (query row, tested context row),
    with `weight` and the relations `query_row` and `context_row`."""
    out = pd.DataFrame(
        {
            "query_id": pd.Series(_text_keys(long_df["query_id"]), dtype="string"),
            "context_id": pd.Series(_text_keys(long_df["context_id"]), dtype="string"),
            "weight": long_df["weight"].astype(np.float64).to_numpy(),
        }
    )
    tbl_name = "drev_tabicl_explainctx_" + explain_name
    concept = _materialize_explain_table(
        model, tbl_name, out, "TabICLExplainContext_" + explain_name
    )
    _declare_values(model, concept, (("weight", "Float"),))
    _relate_to_root(model, concept, root_concept, "query_row", "query_id", "query_row_fk")
    _relate_to_root(model, concept, root_concept, "context_row", "context_id", "context_row_fk")
    _fill_foreign_keys(
        model,
        quote_identifier(tbl_name),
        "query_row_fk = query_id, context_row_fk = context_id",
    )
    return concept


# ----------------------------------------------------------------------
# How far a prediction moved
# ----------------------------------------------------------------------


def _importance_delta(
    baseline_df: pd.DataFrame, perturbed_df: pd.DataFrame, pk_col: str, task_type: str
) -> pd.DataFrame:
    """Per key present in both frames, how far the perturbed prediction moved.

    Classification: the drop in the probability of the row's baseline class,
    never below 0 (without a probability map, 1.0 when the label changed);
    regression: the absolute change of the value. Keys compare as text; the
    input frames are left unchanged.
    """

    def _row_importance(row: Mapping[str, Any]) -> float:
        proba_pert = row.get("proba_pert")
        baseline_class = row["yhat_base"]
        if isinstance(proba_pert, Mapping):
            by_text = {str(label): p for label, p in proba_pert.items()}
            pert_prob = float(by_text.get(str(baseline_class), 0.0))
            return max(0.0, float(row["yhat_score_base"]) - pert_prob)
        return 1.0 if str(baseline_class) != str(row["yhat_pert"]) else 0.0

    # Shallow copies: only the key column is rebuilt, the wide rest is shared.
    b = baseline_df.copy(deep=False)
    b[pk_col] = _text_keys(baseline_df[pk_col])
    p = perturbed_df.copy(deep=False)
    p[pk_col] = _text_keys(perturbed_df[pk_col])
    merged = b.merge(p, on=pk_col, how="inner", suffixes=("_base", "_pert"))
    if task_type == "classification":
        importance = [_row_importance(row) for row in merged.to_dict("records")]
    else:
        pert = pd.to_numeric(merged["yhat_pert"], errors="coerce").astype(np.float64)
        base = pd.to_numeric(merged["yhat_base"], errors="coerce").astype(np.float64)
        importance = (pert - base).abs().to_numpy()
    return pd.DataFrame(
        {pk_col: merged[pk_col].to_numpy(), "importance": np.asarray(importance, dtype=np.float64)}
    )


def _neutral_value_sql(q_feat: str, q_train: str, numeric: bool) -> str:
    """The single training value a perturbed feature takes: the mean, or the most
    frequent value (ties to the smallest text form)."""
    if numeric:
        return f"(SELECT AVG({q_feat}) FROM {q_train})"
    return (
        f"(SELECT {q_feat} FROM {q_train} WHERE {q_feat} IS NOT NULL GROUP BY {q_feat} "
        f"ORDER BY COUNT(*) DESC, CAST({q_feat} AS VARCHAR) ASC LIMIT 1)"
    )


# ----------------------------------------------------------------------
# The explainer
# ----------------------------------------------------------------------


class TabICLExplainer:
    """Explanations of a `TabICL` estimator's predictions, returned as concepts.

    `train`, `validation`, `task_type`, `seed` and `multi_label` go to the
    estimator the explainer owns; `handle_missing` ("error", "mean" or
    "indicator") decides how the "shap" method treats NULL features.

    >>> ex = TabICLExplainer(model, train=Customer.select(Customer.id, Customer.churned))  # doctest: +SKIP
    >>> ctx = ex.explain_context(max_context_rows=20)  # doctest: +SKIP
    >>> c = ctx.ref("c")  # doctest: +SKIP
    >>> model.select(c.context_id, c.weight).to_df()  # doctest: +SKIP
    """

    @checked_options()
    def __init__(
        self,
        model: Any,
        train: Any = None,
        validation: Any = None,
        task_type: str = "classification",
        seed: int = 42,
        multi_label: bool = False,
        handle_missing: str = "error",
    ) -> None:
        _refuse_unsupported_handle_missing("TabICLExplainer", handle_missing)
        self.model = model
        self._tabicl = TabICL(
            model,
            train=train,
            validation=validation,
            task_type=task_type,
            seed=seed,
            multi_label=multi_label,
        )
        self.handle_missing = handle_missing
        self._explain_call_count = 0

    def _next_explain_name(self) -> str:
        """The next call's name; it only grows, failed calls included."""
        self._explain_call_count += 1
        return f"tabiclexplain_{id(self)}_{self._explain_call_count}"

    def _prepare(self, explain_name: str) -> tuple[Any, str, pd.DataFrame, str, str, list[str]]:
        """(root concept, target, training frame, data view, key column, features)."""
        tabicl = self._tabicl
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = "drev_tabicl_explaindata_" + explain_name
        pk_col, feature_cols = tabicl._build_data_view(
            root_concept, target_col, train_df, data_view
        )
        return root_concept, target_col, train_df, data_view, pk_col, list(feature_cols)

    # -- feature importance ---------------------------------------------------

    @checked_options()
    def explain_features(
        self,
        domain: Any = None,
        sample_size: int = 200,
        context_rows: int | None = None,
        method: str = "perturbation",
    ) -> Concept:
        """Per explained row and feature, how much the feature moved the prediction.

        Returns a "TabICLExplainFeature_..." concept with `feature`,
        `importance` and `row` (the explained root entity). "perturbation"
        importances are non-negative magnitudes; "shap" ones are signed
        Shapley values (`context_rows` does not apply to them).

        >>> feat = ex.explain_features(domain=Customer.select(Customer.id), method="shap")  # doctest: +SKIP
        """
        if method == "perturbation":
            return self._explain_features_perturbation(
                domain=domain, sample_size=sample_size, context_rows=context_rows
            )
        if method == "shap":
            return self._explain_features_shap(domain=domain, sample_size=sample_size)
        raise ValueError(
            "TabICLExplainer.explain_features(): method must be 'perturbation' or 'shap', "
            f"got {method!r}"
        )

    def _explain_features_perturbation(
        self, domain: Any = None, sample_size: int = 200, context_rows: int | None = None
    ) -> Concept:
        tabicl = self._tabicl
        con = self.model.con
        explain_name = self._next_explain_name()
        root_concept, target_col, _, data_view, pk_col, feature_cols = self._prepare(explain_name)
        if not feature_cols:
            raise ValueError(
                "TabICLExplainer.explain_features(): the flatten view has no feature columns "
                "to explain."
            )
        domain_view = data_view + "_domain"
        q_domain = quote_identifier(domain_view)
        n_domain = _build_domain_view(
            self.model, tabicl, data_view, domain_view, pk_col, target_col, domain, sample_size
        )
        if n_domain == 0:
            raise ValueError(
                "TabICLExplainer.explain_features(): no rows matched `domain` to explain."
            )
        # One training view for the baseline and every perturbed run of the call.
        train_view_name = default_train_view_name(data_view)
        create_train_view(con, data_view, target_col, train_view_name)
        baseline_df = tabicl._run_tabfm(
            data_view,
            pk_col,
            target_col,
            feature_cols,
            context_rows=context_rows,
            test_view_name=domain_view,
            train_view_name=train_view_name,
        )
        with statement_lock_of(con):
            described = con.execute(f"DESCRIBE {q_domain};").fetchall()
        types_by_col = {row[0]: row[1] for row in described}
        q_train = quote_identifier(train_view_name)
        rows: list[dict[str, Any]] = []
        for i, feat in enumerate(feature_cols):
            q_feat = quote_identifier(feat)
            fill_sql = _neutral_value_sql(
                q_feat,
                q_train,
                _type_is_one_of(types_by_col.get(feat, ""), _NUMERIC_SQL_TYPE_NAMES),
            )
            pert_view = f"{domain_view}_pert_{i}"
            con.execute(
                f"CREATE OR REPLACE VIEW {quote_identifier(pert_view)} AS SELECT * REPLACE "
                f"({fill_sql} AS {q_feat}) FROM {q_domain};"
            )
            perturbed_df = tabicl._run_tabfm(
                data_view,
                pk_col,
                target_col,
                feature_cols,
                context_rows=context_rows,
                test_view_name=pert_view,
                train_view_name=train_view_name,
            )
            delta_df = _importance_delta(baseline_df, perturbed_df, pk_col, tabicl.task_type)
            for key, importance in zip(delta_df[pk_col], delta_df["importance"], strict=True):
                rows.append({pk_col: key, "feature": feat, "importance": float(importance)})
        long_df = pd.DataFrame(rows, columns=[pk_col, "feature", "importance"])
        return _materialize_explain_feature(self.model, explain_name, root_concept, pk_col, long_df)

    def _explain_features_shap(self, domain: Any = None, sample_size: int = 200) -> Concept:
        try:
            from tabicl import TabICLClassifier, TabICLRegressor
            from tabicl.shap import get_shap_values
        except ImportError as missing:
            raise RuntimeError(_SHAP_MISSING) from missing
        tabicl = self._tabicl
        con = self.model.con
        explain_name = self._next_explain_name()
        prepared = self._prepare(explain_name)
        root_concept, target_col, train_df, data_view, pk_col, feature_cols = prepared
        if not feature_cols:
            raise ValueError(
                "TabICLExplainer.explain_features(): the flatten view has no feature columns "
                "to explain."
            )
        _check_features_are_numeric(
            con,
            data_view,
            feature_cols,
            "TabICLExplainer(method='shap')",
            mechanism="tabicl's own estimator",
        )
        selected = ", ".join(
            [quote_identifier(pk_col), _Q_ROWID, *map(quote_identifier, feature_cols)]
        )
        full_df = fetch_frame(
            con, f"SELECT {selected} FROM {quote_identifier(data_view)} ORDER BY {_Q_ROWID};"
        )
        full_df[pk_col] = _text_keys(full_df[pk_col])
        if self.handle_missing != "error":
            means, columns_with_nulls = _compute_train_fill_stats(
                con, data_view, target_col, feature_cols
            )
            feature_cols = _fill_missing_in_frame(
                full_df, feature_cols, means, columns_with_nulls, self.handle_missing
            )
        if domain is not None:
            wanted = set(_text_keys(_domain_keys(tabicl, domain, "TabICLExplainer")))
            query_df = full_df[full_df[pk_col].isin(wanted)]
        else:
            query_df = full_df[full_df[_ROWID] <= int(sample_size)]
        query_df = query_df.reset_index(drop=True)
        if query_df.empty:
            raise ValueError(
                "TabICLExplainer.explain_features(): no rows matched `domain` to explain."
            )
        x_train, y_train = _extract_xy(
            full_df, train_df, pk_col, feature_cols, caller_name="TabICLExplainer"
        )
        estimator_class = (
            TabICLClassifier if tabicl.task_type == "classification" else TabICLRegressor
        )
        estimator = estimator_class(random_state=tabicl.seed)
        estimator.fit(x_train, y_train)
        x_query = _float_matrix(query_df, feature_cols)
        values = np.asarray(
            get_shap_values(estimator, x_query, attribute_names=feature_cols).values
        )
        if values.ndim == 3:
            class_strs = [str(label) for label in estimator.classes_]
            values = values[:, :, class_strs.index(max(class_strs))]
        keys = query_df[pk_col].to_numpy()
        long_df = pd.DataFrame(
            {
                pk_col: np.repeat(keys, len(feature_cols)),
                "feature": np.tile(np.asarray(feature_cols, dtype=object), len(keys)),
                "importance": values.reshape(len(keys), len(feature_cols))
                .astype(np.float64)
                .ravel(),
            },
            columns=[pk_col, "feature", "importance"],
        )
        return _materialize_explain_feature(self.model, explain_name, root_concept, pk_col, long_df)

    # -- context attribution --------------------------------------------------

    @checked_options()
    def explain_context(
        self, domain: Any = None, sample_size: int = 200, max_context_rows: int = 30
    ) -> Concept:
        """Per query row and tested labelled row, how far leaving that labelled row
        out of the context moved the query row's prediction.

        The context is the first `max_context_rows` labelled rows by row id;
        each is left out once, and every query row is predicted in one batch per
        run. Returns a "TabICLExplainContext_..." concept with `weight`,
        `query_row` and `context_row`.

        >>> ctx = ex.explain_context(domain=Customer.select(Customer.id), max_context_rows=10)  # doctest: +SKIP
        """
        tabicl = self._tabicl
        con = self.model.con
        explain_name = self._next_explain_name()
        root_concept, target_col, _, data_view, pk_col, feature_cols = self._prepare(explain_name)
        if not feature_cols:
            raise ValueError(
                "TabICLExplainer.explain_context(): the flatten view has no feature columns."
            )
        q_data = quote_identifier(data_view)
        q_target = quote_identifier(target_col)
        q_pk = quote_identifier(pk_col)
        domain_view = data_view + "_ctxdomain"
        n_domain = _build_domain_view(
            self.model, tabicl, data_view, domain_view, pk_col, target_col, domain, sample_size
        )
        if n_domain == 0:
            raise ValueError(
                "TabICLExplainer.explain_context(): no rows matched `domain` to explain."
            )
        context_view = data_view + "_ctxcontext"
        q_context = quote_identifier(context_view)
        # A negative cap would be refused by LIMIT itself; it tests nothing.
        cap = max(0, int(max_context_rows))
        con.execute(
            f"CREATE OR REPLACE VIEW {q_context} AS SELECT * FROM {q_data} WHERE {q_target} "
            f"IS NOT NULL ORDER BY {_Q_ROWID} LIMIT {cap};"
        )
        with statement_lock_of(con):
            context_ids = [
                row[0] for row in con.execute(f"SELECT {q_pk} FROM {q_context};").fetchall()
            ]
        if not context_ids:
            raise ValueError(
                "TabICLExplainer.explain_context(): no labeled rows available to test as context."
            )
        if len(context_ids) < 2:
            raise ValueError(
                "TabICLExplainer.explain_context(): only 1 labeled row is available to test as "
                "context -- at least 2 are required (dropping the only one would leave nothing "
                "to train on). Label more rows, or raise max_context_rows if more labeled rows "
                "exist beyond the current cap."
            )
        baseline_df = tabicl._run_tabfm(
            data_view,
            pk_col,
            target_col,
            feature_cols,
            test_view_name=domain_view,
            train_view_name=context_view,
        )
        rows: list[dict[str, Any]] = []
        for i, ctx_id in enumerate(context_ids):
            drop_view = f"{context_view}_drop_{i}"
            con.execute(
                f"CREATE OR REPLACE VIEW {quote_identifier(drop_view)} AS SELECT * FROM "
                f"{q_context} WHERE CAST({q_pk} AS VARCHAR) != {sql_string_literal(str(ctx_id))};"
            )
            perturbed_df = tabicl._run_tabfm(
                data_view,
                pk_col,
                target_col,
                feature_cols,
                test_view_name=domain_view,
                train_view_name=drop_view,
            )
            delta_df = _importance_delta(baseline_df, perturbed_df, pk_col, tabicl.task_type)
            for key, weight in zip(delta_df[pk_col], delta_df["importance"], strict=True):
                rows.append({"query_id": key, "context_id": str(ctx_id), "weight": float(weight)})
        long_df = pd.DataFrame(rows, columns=["query_id", "context_id", "weight"])
        return _materialize_explain_context(self.model, explain_name, root_concept, long_df)


def _float_matrix(frame: pd.DataFrame, columns: list[str]) -> np.ndarray:
    """`frame`'s `columns` as doubles, a remaining NULL as NaN."""
    numbers = frame[columns].apply(pd.to_numeric, errors="coerce")
    return numbers.to_numpy(dtype=np.float64, na_value=np.nan).reshape(len(frame), len(columns))
