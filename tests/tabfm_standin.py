"""A stand-in for anofox_tabfm's `tabfm_classify` and `tabfm_regress`, for tests only.

It is NOT the TabICL foundation model, whose extension and weights are not
available here. It is a small, honest learner over the same inputs: k nearest
neighbours (k = 5, or fewer when the context is smaller) on the listed feature
columns, numbers z-scored against the context rows and everything else one-hot
encoded by its text; NULLs sit at the context's mean. Classification returns
the neighbours' class shares as `proba`, the likeliest class (the first in
sorted order on a tie) as `yhat` and its share as `yhat_score`; regression
returns the neighbours' mean target and a NULL score.

Both functions take the real call shape, `tabfm_classify(train, target, test :=,
model :=, features :=, opts :=)`, and return `__tabicl_rowid`, `yhat`,
`yhat_score` (and `proba` for classification), one row per test row. The row
id, always the last feature, identifies a row and is not used as a feature. The
options "seed" and "context_rows" are honoured: the context is a seeded sample
of that many labelled rows. Only the model name "tabicl-v2" is accepted.

DuckDB's Python API registers scalar functions only, so each is a table macro
over a Python scalar function that receives the train and test rows as JSON.
`install_tabfm_standin(model)` puts both on the model's connection and declares
the connection with `use_provided_tabfm_functions`, so estimators on it load
no extension.
"""

from __future__ import annotations

import json
import math
from typing import Any

import duckdb
import numpy as np

from korvo_duckdb.reasoners.predictive.predictive_tabicl import use_provided_tabfm_functions

ROWID = "__tabicl_rowid"
NEIGHBOURS = 5
MODELS = ("tabicl-v2",)

_ROWS = "(SELECT list(CAST(to_json(t) AS VARCHAR)) FROM query_table({}) AS t)"
_CALL = (
    "{fn}("
    + _ROWS.format("train")
    + ", target, "
    + _ROWS.format("test")
    + (", model, features, opts)")
)
_MACRO = (
    "CREATE OR REPLACE TEMP MACRO {name}(train, target, test := NULL, model := NULL, "
    'features := NULL, opts := NULL) AS TABLE SELECT r."__tabicl_rowid" AS "__tabicl_rowid", '
    "r.yhat AS yhat, r.yhat_score AS yhat_score{proba} FROM (SELECT unnest({call}) AS r)"
)
_PROBA = ", CAST(CAST(r.proba AS JSON) AS MAP(VARCHAR, DOUBLE)) AS proba"


def _options(opts: Any) -> dict[str, str]:
    if not opts:
        return {}
    if set(opts) == {"key", "value"} and isinstance(opts["key"], list):
        return dict(zip(opts["key"], opts["value"], strict=True))
    return dict(opts)


def _is_number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not (isinstance(value, float) and math.isnan(value))


class _Encoder:
    """Feature columns as numbers: z-scores for numeric columns, one-hot text otherwise."""

    def __init__(self, rows: list[dict], features: list[str]) -> None:
        self.columns = []
        for name in features:
            present = [row.get(name) for row in rows if row.get(name) is not None]
            if present and all(_is_number(v) for v in present):
                values = np.asarray(present, dtype=float)
                std = float(values.std()) or 1.0
                self.columns.append((name, "number", (float(values.mean()), std)))
            else:
                self.columns.append((name, "text", sorted({str(v) for v in present})))

    def encode(self, rows: list[dict]) -> np.ndarray:
        encoded = []
        for row in rows:
            vector: list[float] = []
            for name, kind, spec in self.columns:
                value = row.get(name)
                if kind == "number":
                    mean, std = spec
                    vector.append(0.0 if not _is_number(value) else (float(value) - mean) / std)
                else:
                    vector += [1.0 if value is not None and str(value) == v else 0.0 for v in spec]
            encoded.append(vector)
        return np.asarray(encoded, dtype=float).reshape(len(rows), -1)


def _neighbours(train_json, target, test_json, model, features, opts):
    if model not in MODELS:
        raise ValueError(f"tabfm stand-in: unknown model {model!r}")
    options = _options(opts)
    train = sorted((json.loads(r) for r in train_json or []), key=lambda row: row[ROWID])
    test = [json.loads(r) for r in test_json or []]
    train = [row for row in train if row.get(target) is not None]
    if not train:
        raise ValueError("tabfm stand-in: no labelled context rows")
    if "context_rows" in options and int(options["context_rows"]) < len(train):
        rng = np.random.default_rng(int(options.get("seed", 0)))
        keep = np.sort(rng.choice(len(train), size=int(options["context_rows"]), replace=False))
        train = [train[i] for i in keep]
    names = [name for name in (features or []) if name != ROWID]
    encoder = _Encoder(train, names)
    x_train, x_test = encoder.encode(train), encoder.encode(test)
    k = min(NEIGHBOURS, len(train))
    distances = ((x_test[:, None, :] - x_train[None, :, :]) ** 2).sum(axis=2)
    nearest = np.argsort(distances, axis=1, kind="stable")[:, :k]
    return train, test, nearest


def _classify(train_json, target, test_json, model, features, opts):
    train, test, nearest = _neighbours(train_json, target, test_json, model, features, opts)
    labels = [str(row[target]) for row in train]
    classes = sorted(set(labels))
    out = []
    for row, picked in zip(test, nearest, strict=True):
        proba = {c: 0.0 for c in classes}
        for i in picked:
            proba[labels[i]] += 1.0 / len(picked)
        best = max(classes, key=lambda c: (proba[c], -classes.index(c)))
        out.append(
            {ROWID: row[ROWID], "yhat": best, "yhat_score": proba[best], "proba": json.dumps(proba)}
        )
    return out


def _regress(train_json, target, test_json, model, features, opts):
    train, test, nearest = _neighbours(train_json, target, test_json, model, features, opts)
    values = np.asarray([float(row[target]) for row in train])
    return [
        {ROWID: row[ROWID], "yhat": float(values[picked].mean()), "yhat_score": None}
        for row, picked in zip(test, nearest, strict=True)
    ]


def _result_type(yhat: str, with_proba: bool) -> Any:
    fields = {ROWID: "BIGINT", "yhat": yhat, "yhat_score": "DOUBLE"}
    if with_proba:
        fields["proba"] = "VARCHAR"
    return duckdb.list_type(duckdb.struct_type(fields))


_ARGUMENTS = ["VARCHAR[]", "VARCHAR", "VARCHAR[]", "VARCHAR", "VARCHAR[]", "MAP(VARCHAR, VARCHAR)"]


def install_tabfm_standin(model: Any) -> None:
    """Register the stand-in `tabfm_classify` and `tabfm_regress` on `model`'s connection."""
    raw = model.con._con
    for name, fn, yhat, proba in (
        ("tabfm_classify", _classify, "VARCHAR", True),
        ("tabfm_regress", _regress, "DOUBLE", False),
    ):
        udf = "__standin_" + name
        raw.create_function(udf, fn, _ARGUMENTS, _result_type(yhat, proba), null_handling="special")
        call = _CALL.format(fn=udf)
        raw.execute(_MACRO.format(name=name, proba=_PROBA if proba else "", call=call))
    use_provided_tabfm_functions(model)
