"""Predictions of a trained estimator, written back into the model.

`predictions` takes the first backend that can answer (the engine running the
exported network next to the data, the torch network, the array-only network,
the nearest-neighbour model; a failure of the engine where it can run the
network is raised, not answered over the rows seen at fit()), writes the prediction table "drev_pred_<name>",
declares the companion concept "GNNPredictions_<name>" over it, mirrors the
three values onto the predicted concept's own table and returns the
"predictions" relation from that concept to its companion.

The table, the companion's storage and the mirrored columns are written in
one transaction: a failure or a crash at any statement leaves the previous
run's predictions everywhere, never the new table beside old mirrored values.
The engine's rows are first made in a temporary table, which a crash takes
with it.

>>> rel = gnn.predictions(Person)  # doctest: +SKIP
>>> model.select(p.id, rel.probs).where(rel(p, rel.concept)).to_df()  # doctest: +SKIP
"""

from __future__ import annotations

import contextlib
from typing import Any

import numpy as np
import pandas as pd

from korvo_duckdb import column_cache
from korvo_duckdb.concept import Concept
from korvo_duckdb.connection_lock import registered_frame, settling_once_of, statement_lock_of
from korvo_duckdb.property import Property
from korvo_duckdb.reasoners.predictive.predictive_data import (
    get_df,
    get_gnn_pk_column,
    reading_graph,
    resolve_concept_name,
)
from korvo_duckdb.reasoners.predictive.predictive_numpy import evaluate_gnn_numpy
from korvo_duckdb.reasoners.predictive.predictive_onnx import (
    native_inference_refusal,
    run_onnx_inference,
)
from korvo_duckdb.reasoners.predictive.predictive_relation import (
    _register_concept_predictions_properties,
    mirror_predictions_onto,
    relate_predictions,
)
from korvo_duckdb.sql_text import first_row, quote_identifier
from korvo_duckdb.storage_mapping import locked_transaction

__all__ = ["predictions", "predictions_fallback"]


def _torch_backend() -> tuple[bool, Any]:
    """(HAS_TORCH_PYG, evaluate_gnn_local) of the torch network module, read when asked."""
    try:
        from korvo_duckdb.reasoners.predictive import predictive_nn
    except ImportError:
        return False, None
    return bool(getattr(predictive_nn, "HAS_TORCH_PYG", False)), getattr(
        predictive_nn, "evaluate_gnn_local", None
    )


def predictions_fallback(gnn: Any, ids: list, src_cname: str) -> tuple[list, list, list]:
    """(probs, labels, values) for `ids` from the nearest-neighbour model.

    An id that is not a node of `src_cname`, and every id when the estimator
    has no such model, gets (0.0, 0, 0.0).
    """
    probs: list = []
    labels: list = []
    values: list = []
    model = gnn.fallback_model
    index = gnn.node_to_idx[src_cname]
    for node_id in ids:
        idx = index.get(node_id)
        if idx is None or model is None:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        feat = np.asarray(gnn.features_dict[src_cname][idx]).reshape(1, -1)
        if gnn.task_type == "regression":
            val_clipped = max(0.0, float(model.predict(feat)[0]))
            values.append(val_clipped)
            probs.append(1.0)
            labels.append(val_clipped)
        else:
            labels.append(int(model.predict(feat)[0]))
            probs.append(float(model.predict_proba(feat)[0, 1]))
            values.append(0.0)
    return probs, labels, values


def _engine_has_onnxruntime(con: Any) -> bool:
    try:
        row = first_row(con.execute("SELECT drev_has_onnxruntime()"))
        return bool(row[0])
    except Exception:  # noqa: BLE001 - no extension, no function: no native path
        return False


def _domain_ids(gnn: Any, domain: Any, src_cname: Any) -> list:
    """The domain's keys; with no domain, every node of the source concept in node order."""
    frame = get_df(gnn, domain)
    if frame.shape[1] > 0:
        return frame.iloc[:, 0].tolist()
    nodes = getattr(gnn, "idx_to_node", {}).get(src_cname, {})
    return [nodes[i] for i in sorted(nodes)]


def _source_concept_name(gnn: Any, domain_name: Any) -> Any:
    if domain_name in gnn.node_to_idx:
        return domain_name
    if hasattr(gnn, "train_cname"):
        return gnn.train_cname
    return next(iter(gnn.node_to_idx))


def _in_process_values(gnn: Any, ids: list, src_cname: Any) -> tuple[list, list, list]:
    has_torch, evaluate_gnn_local = _torch_backend()
    if has_torch and gnn.torch_model is not None:
        return evaluate_gnn_local(
            gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, src_cname, gnn.task_type
        )
    if getattr(gnn, "numpy_model", None) is not None:
        return evaluate_gnn_numpy(
            gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, src_cname, gnn.task_type
        )
    return predictions_fallback(gnn, ids, src_cname)


def _write_prediction_table(con: Any, q_tbl_name: str, ids: list, values: tuple) -> None:
    """Replace the prediction table by the values, in one statement."""
    probs, labels, predicted = values
    frame = pd.DataFrame(
        {
            "id": pd.Series([str(i) for i in ids], dtype=object),
            "probs": pd.Series([float(p) for p in probs], dtype="float64"),
            "predicted_labels": pd.Series([int(v) for v in labels], dtype="int64"),
            "predicted_value": pd.Series([float(v) for v in predicted], dtype="float64"),
        }
    )
    # A frame name of this call's own: two requests never read each other's rows.
    with statement_lock_of(con), registered_frame(con, frame, "drev_pred_rows_") as q_frame:
        con.execute(
            "CREATE OR REPLACE TABLE " + q_tbl_name + " AS SELECT CAST(id AS VARCHAR) AS id, "
            "CAST(probs AS DOUBLE) AS probs, CAST(predicted_labels AS BIGINT) AS predicted_labels, "
            "CAST(predicted_value AS DOUBLE) AS predicted_value FROM " + q_frame + ";"
        )


def _declare_companion(model: Any, gnn_name: str, tbl_name: str) -> Any:
    companion = Concept(model, "GNNPredictions_" + gnn_name, table_name=tbl_name)
    name = companion.name
    companion.probs = Property(model, f"{{Concept:{name}}} has {{Primitive:Float:probs}}")
    companion.predicted_labels = Property(
        model, f"{{Concept:{name}}} has {{Primitive:Integer:predicted_labels}}"
    )
    companion.predicted_value = Property(
        model, f"{{Concept:{name}}} has {{Primitive:Float:predicted_value}}"
    )
    return companion


def predictions(gnn: Any, domain: Any = None, use_cached_onnx_export: bool = False) -> Any:
    """Predict for `domain`'s entities, store the values and return the "predictions" relation.

    Without a domain every node of the training concept is predicted.
    """
    model = gnn.model
    con = model.con
    src_cname = _source_concept_name(gnn, resolve_concept_name(domain))
    if src_cname is None:
        raise ValueError(
            "GNN.predictions(): the estimator has no training concept -- call fit() first, "
            "e.g. gnn.fit(); gnn.predictions(Person)"
        )
    tbl_name = "drev_pred_" + gnn.gnn_name
    q_tbl_name = quote_identifier(tbl_name)
    staged = tbl_name + "__engine_rows"
    src_concept = model._concepts.get(src_cname)

    with statement_lock_of(con):
        # the domain and, for the engine's inference, the graph are read once
        # what they derive from is up to date; the write-back takes steps of its own
        with reading_graph(gnn, domain):
            ids = _domain_ids(gnn, domain, src_cname)
            native = _run_native(gnn, staged, src_cname, domain, ids, use_cached_onnx_export)
            values = None if native else _in_process_values(gnn, ids, src_cname)
        try:
            with settling_once_of(con), locked_transaction(con):
                if native:
                    con.execute(
                        f"CREATE OR REPLACE TABLE {q_tbl_name} AS "
                        f"SELECT * FROM temp.main.{quote_identifier(staged)};"
                    )
                else:
                    _write_prediction_table(con, q_tbl_name, ids, values)
                if src_concept is None:
                    relation = None
                else:
                    relation = _declare_and_mirror(model, gnn, src_concept, tbl_name)
        finally:
            if native:
                with contextlib.suppress(Exception):
                    con.execute(f"DROP TABLE IF EXISTS temp.main.{quote_identifier(staged)};")
    if relation is None:
        _declare_companion(model, gnn.gnn_name, tbl_name)
        raise ValueError(
            f"GNN.predictions(): the predicted concept {src_cname!r} is not declared in the "
            f"model; the predictions are in table {tbl_name!r}"
        )
    return relation


def _run_native(
    gnn: Any, staged: str, src_cname: Any, domain: Any, ids: list, use_cached: bool
) -> bool:
    """Whether the engine predicted, into the temporary table `staged`; False where
    it cannot run this estimator at all, the in-process backends answering then.

    Where it can and fails, the failure is raised: the in-process backends read
    the rows seen at fit(), so their answer would be over other data than the
    rows the engine failed on."""
    has_torch, _ = _torch_backend()
    if not (
        has_torch
        and gnn.torch_model is not None
        and native_inference_refusal(gnn, src_cname) is None
        and _engine_has_onnxruntime(gnn.model.con)
    ):
        return False
    try:
        try:
            run_onnx_inference(
                gnn,
                staged,
                src_cname,
                domain,
                ids,
                use_cached_onnx_export=use_cached,
                temporary=True,
            )
        except Exception:
            if not use_cached:
                raise
            # A cached file refused (changed since, or exported over other rows)
            # is exported again from the same network, over the rows as they stand.
            run_onnx_inference(gnn, staged, src_cname, domain, ids, temporary=True)
    except Exception as error:  # noqa: BLE001 - raised as predictions()' own, its cause kept
        raise RuntimeError(
            f"GNN.predictions(): the engine could not predict over the rows of {src_cname!r} "
            f"as they stand ({type(error).__name__}: {error}); the in-process network would "
            "answer over the rows seen at fit() instead, so nothing was written. Mend the "
            "rows, or call fit() again to learn from them."
        ) from error
    return True


def _declare_and_mirror(model: Any, gnn: Any, src_concept: Any, tbl_name: str) -> Any:
    """Declare the companion and the predicted concept's properties, mirror the values
    onto its table and relate the two: the part of the write-back after the table."""
    con = model.con
    q_tbl_name = quote_identifier(tbl_name)
    companion = _declare_companion(model, gnn.gnn_name, tbl_name)
    _register_concept_predictions_properties(model, src_concept)
    pk = get_gnn_pk_column(src_concept)
    mirror_predictions_onto(con, src_concept, q_tbl_name, pk)
    relation = relate_predictions(model, src_concept, companion, "gnn_preds_" + gnn.gnn_name, pk)
    if pk.lower() != "id" and column_cache.column_exists(model, tbl_name, pk):
        # asked first: a failing statement would abort the transaction
        con.execute(f"UPDATE {q_tbl_name} SET {quote_identifier(pk)} = id;")
    return relation
