"""Property feature encoding and the structure-blind nearest-neighbour model.

`PropertyTransformer` turns one node concept's rows into the numeric matrix a
graph network trains on, keeping its fitted state keyed by (concept, column)
so one transformer serves every node concept of an estimator. The same state
re-encodes other rows (`transform`) and travels as JSON to the engine's
native inference (`to_json`), which repeats the word hash bit for bit.

`FallbackModel` is the one-nearest-neighbour model an estimator trains when
no graph network can be trained and the user allowed it.

>>> _djb2_hash_word("abc"), _text_hash_bucket("abc", 16)
(193485963, 11)
"""

from __future__ import annotations

import importlib.util
import json
import os
import warnings
from typing import Any

import numpy as np
import pandas as pd

from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.pretrained_models import load_sentence_model

# Optional libraries are probed once: a missing (or broken) install must leave
# the default encodings working rather than fail the whole predictive package.
try:
    import pyarrow as pa
    import pyarrow.compute as pc

    HAS_PYARROW = True
except Exception:  # noqa: BLE001
    pa = None
    pc = None
    HAS_PYARROW = False

# The sentence-embedding library pulls in a language-model stack that takes
# seconds to import, so its presence is probed here and the class bound only by
# the first fit that asks for the sentence encoding.
HAS_SENTENCE_TRANSFORMERS = importlib.util.find_spec("sentence_transformers") is not None

__all__ = [
    "HAS_SENTENCE_TRANSFORMERS",
    "FallbackModel",
    "PropertyTransformer",
    "get_concept_name",
]

_TEXT_ENCODINGS = frozenset({"sentence_transformer", "hash"})
_SENTENCE_MODEL_NAME = "all-MiniLM-L6-v2"
_HASH_MARKER = "hash_fallback"
_HASH_BUCKETS = 16
_MISSING = "missing"

_ABSENT = object()


def _member(obj: Any, name: str, default: Any = None) -> Any:
    """`obj.name`, or `default` when reading it raises `AttributeError`."""
    try:
        return getattr(obj, name)
    except AttributeError:
        return default


def get_concept_name(concept_ref: Any) -> str | None:
    """The name of the concept a property was reached through, or None.

    >>> class Named:
    ...     name = "Person"
    >>> get_concept_name(Named()), get_concept_name(object())
    ('Person', None)
    """
    # Concepts answer unknown members with property references, so the two
    # library classes are read by their fields, never by probing.
    if isinstance(concept_ref, ConceptReference):
        return _member(concept_ref.concept, "_concept_name")
    if isinstance(concept_ref, Concept):
        return concept_ref._concept_name
    concept = _member(concept_ref, "concept", _ABSENT)
    if concept is not _ABSENT and concept is not None:
        name = _member(concept, "_concept_name", _ABSENT)
        if name is not _ABSENT:
            return name
    for field in ("_concept_name", "name"):
        name = _member(concept_ref, field, _ABSENT)
        if name is not _ABSENT:
            return name
    return None


def _djb2_hash_word(word: str) -> int:
    """djb2 over the UTF-8 bytes taken as signed, as a signed 32-bit value.

    The engine's native inference computes the same value, so training and
    inference put each word into the same bucket.
    """
    h = 5381
    for byte in word.encode("utf-8", errors="replace"):
        h = (h * 33 + (byte - 256 if byte >= 128 else byte)) & 0xFFFFFFFF
    return h - 0x100000000 if h >= 0x80000000 else h


def _text_hash_bucket(word: str, vocab_size: int) -> int:
    """The bucket of `word` among `vocab_size`, never negative."""
    return _djb2_hash_word(word) % vocab_size


# --- reading one column, per input form --------------------------------------


def _is_arrow(df: Any) -> bool:
    return HAS_PYARROW and isinstance(df, pa.Table)


def _columns(df: Any, arrow: bool) -> Any:
    return df.column_names if arrow else df.columns


def _row_count(df: Any, arrow: bool) -> int:
    return df.num_rows if arrow else len(df)


def _is_missing(value: Any) -> bool:
    try:
        missing = pd.isna(value)
    except (TypeError, ValueError):
        return False
    return bool(missing) if np.ndim(missing) == 0 else False


def _numbers(df: Any, col: str, arrow: bool) -> np.ndarray:
    if arrow:
        values = pc.fill_null(pc.cast(df[col], pa.float64(), safe=False), 0.0)
        return np.asarray(values.to_numpy(), dtype=np.float64)
    values = pd.to_numeric(pd.Series(df[col]), errors="coerce")
    return values.astype(np.float64).fillna(0.0).to_numpy(dtype=np.float64)


def _category_texts(df: Any, col: str, arrow: bool) -> list[str]:
    if arrow:
        column = df[col]
        if not (pa.types.is_string(column.type) or pa.types.is_large_string(column.type)):
            column = pc.cast(column, pa.string())
        return pc.fill_null(column, _MISSING).to_pylist()
    return [_MISSING if _is_missing(v) else str(v) for v in df[col]]


def _plain_texts(df: Any, col: str, arrow: bool) -> list[str]:
    values = df[col].to_pylist() if arrow else list(df[col])
    if arrow:
        return ["" if v is None else str(v) for v in values]
    return ["" if _is_missing(v) else str(v) for v in values]


def _to_datetimes(series: pd.Series) -> pd.Series:
    # Texts in several layouts share one column; read each on its own.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return pd.to_datetime(series, errors="coerce", format="mixed")
        except (TypeError, ValueError):
            return pd.to_datetime(series, errors="coerce")


def _datetime_features(df: Any, col: str, arrow: bool) -> list[tuple[str, np.ndarray]]:
    series = df[col].to_pandas() if arrow else pd.Series(df[col])
    stamps = _to_datetimes(series.reset_index(drop=True))
    if not hasattr(stamps, "dt"):  # a column no reading turned into date-times
        stamps = pd.Series(pd.NaT, index=range(len(series)), dtype="datetime64[ns]")
    parts = stamps.dt

    def part(values: pd.Series, missing: int) -> np.ndarray:
        return values.astype("float64").fillna(missing).to_numpy(dtype=np.float64)

    return [
        (col + "_year", (part(parts.year, 2000) - 2000) / 10.0),
        (col + "_month", (part(parts.month, 1) - 1) / 12.0),
        (col + "_day", (part(parts.day, 1) - 1) / 31.0),
        (col + "_dayofweek", part(parts.day_of_week, 0) / 7.0),
    ]


def _hash_counts(texts: list[str]) -> np.ndarray:
    counts = np.zeros((len(texts), _HASH_BUCKETS), dtype=np.float64)
    for row, text in enumerate(texts):
        for word in text.lower().split():
            counts[row, _text_hash_bucket(word, _HASH_BUCKETS)] += 1.0
    return counts


def _load_sentence_model(name_or_path: str) -> Any:
    """A new sentence-embedding model: by hub name (downloaded once into the
    hub's cache) or from a folder holding a saved model."""
    return load_sentence_model(name_or_path, "text_model")


def _embed(model: Any, texts: list[str]) -> np.ndarray:
    embedded = np.asarray(model.encode(texts))
    if embedded.ndim == 2:
        return embedded
    width = embedded.shape[-1] if embedded.size else 0
    if not embedded.size and hasattr(model, "get_sentence_embedding_dimension"):
        width = int(model.get_sentence_embedding_dimension() or 0)
    return embedded.reshape(len(texts), width)


def _assemble(features: dict[str, np.ndarray], n_rows: int) -> np.ndarray:
    if not features:
        return np.zeros((n_rows, 1), dtype=np.float64)
    return np.hstack([np.asarray(features[key]).reshape(-1, 1) for key in sorted(features)])


def _population_stats(values: np.ndarray) -> tuple[float, float]:
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        mean = float(np.mean(values)) if values.size else float("nan")
        std = float(np.std(values)) if values.size else float("nan")
    return mean, (1.0 if std == 0 else std)


class PropertyTransformer:
    """Per-property feature encoding, fitted concept by concept.

    Text is hashed into word counts (`text_encoding="hash"`) or embedded by a
    sentence model (`"sentence_transformer"`); `text_model` names that model on
    the model hub or gives the folder of a saved copy.

    >>> pt = PropertyTransformer()
    >>> pt.fit_transform("Person", pd.DataFrame({"age": [1, 2]})).shape
    (2, 1)
    """

    @checked_options()
    def __init__(
        self,
        category: list | None = None,
        continuous: list | None = None,
        datetime: list | None = None,
        integer: list | None = None,
        text: list | None = None,
        drop: list | None = None,
        time_col: Any = None,
        text_encoding: str = "hash",
        *,
        text_model: str | os.PathLike[str] = _SENTENCE_MODEL_NAME,
    ) -> None:
        self.category = category if category else []
        self.continuous = continuous if continuous else []
        self.datetime = datetime if datetime else []
        self.integer = integer if integer else []
        self.text = text if text else []
        self.drop = drop if drop else []
        if not isinstance(text_encoding, str) or text_encoding not in _TEXT_ENCODINGS:
            raise ValueError(
                f"PropertyTransformer text_encoding must be one of "
                f"{sorted(_TEXT_ENCODINGS)!r}, got {text_encoding!r}"
            )
        if text_encoding == "sentence_transformer" and not HAS_SENTENCE_TRANSFORMERS:
            raise RuntimeError(
                "PropertyTransformer(text_encoding='sentence_transformer') requires the "
                '`sentence-transformers` package (pip install "korvo_duckdb[embeddings]", '
                "or pip install sentence-transformers directly) -- fails "
                "here, at construction, rather than partway through fit_transform()."
            )
        if not isinstance(text_model, str | os.PathLike) or not os.fspath(text_model):
            raise TypeError(
                "PropertyTransformer text_model must be a model name or a folder path, "
                f"got {text_model!r}"
            )
        self.text_encoding = text_encoding
        self.time_col = time_col
        # A hub name ("all-MiniLM-L6-v2") is downloaded once into the hub's cache;
        # a folder of a saved model is read as it is, with no network.
        self.text_model = os.fspath(text_model)
        self.category_maps: dict[tuple[str, str], dict[str, int]] = {}
        self.continuous_stats: dict[tuple[str, str], tuple[float, float]] = {}
        self.text_models: dict[tuple[str, str], Any] = {}
        self.text_dims: dict[tuple[str, str], int] = {}

    def _selected(self, props: list, concept_name: str, columns: Any) -> list[str]:
        """Column names of `props` that belong to the concept and are present."""
        names = []
        for prop in props:
            if get_concept_name(_member(prop, "concept_ref")) != concept_name:
                continue
            col = prop.name
            if col in columns:
                names.append(col)
        return names

    @checked_options()
    def fit_transform(self, concept_name: str, df: Any) -> np.ndarray:
        """Encode `df`'s rows for `concept_name`, learning that concept's state."""
        return self._encode(concept_name, df, fit=True)

    @checked_options()
    def transform(self, concept_name: str, df: Any) -> np.ndarray:
        """Encode `df`'s rows for `concept_name` with the state fitted before."""
        return self._encode(concept_name, df, fit=False)

    def _encode(self, concept_name: str, df: Any, *, fit: bool) -> np.ndarray:
        arrow = _is_arrow(df)
        columns = _columns(df, arrow)
        features: dict[str, np.ndarray] = {}

        for col in self._selected(self.continuous + self.integer, concept_name, columns):
            values = _numbers(df, col, arrow)
            key = (concept_name, col)
            if fit:
                self.continuous_stats[key] = _population_stats(values)
            mean, std = self.continuous_stats.get(key, (0.0, 1.0))
            with np.errstate(all="ignore"):
                features[col] = (values - mean) / std

        for col in self._selected(self.category, concept_name, columns):
            texts = _category_texts(df, col, arrow)
            key = (concept_name, col)
            if fit:
                self.category_maps[key] = {t: i for i, t in enumerate(sorted(set(texts)))}
            codes = self.category_maps.get(key, {})
            features[col] = np.array([codes.get(t, 0) for t in texts], dtype=np.int64)

        for col in self._selected(self.datetime, concept_name, columns):
            features.update(_datetime_features(df, col, arrow))

        for col in self._selected(self.text, concept_name, columns):
            texts = _plain_texts(df, col, arrow)
            block = (
                self._fit_text(concept_name, col, texts)
                if fit
                else self._apply_text(concept_name, col, texts)
            )
            for i in range(block.shape[1]):
                features[f"{col}_dim_{i}"] = block[:, i]

        return _assemble(features, _row_count(df, arrow))

    def _fit_text(self, concept_name: str, col: str, texts: list[str]) -> np.ndarray:
        key = (concept_name, col)
        if self.text_encoding == "sentence_transformer":
            model = _load_sentence_model(self.text_model)
            self.text_models[key] = model
            block = _embed(model, texts)
        else:
            block = _hash_counts(texts)
            self.text_models[key] = _HASH_MARKER
        self.text_dims[key] = int(block.shape[1])
        return block

    def _apply_text(self, concept_name: str, col: str, texts: list[str]) -> np.ndarray:
        entry = self.text_models.get((concept_name, col))
        if HAS_SENTENCE_TRANSFORMERS and entry is not None and not isinstance(entry, str):
            return _embed(entry, texts)
        if isinstance(entry, str) and entry == _HASH_MARKER:
            return _hash_counts(texts)
        # No usable encoder (a model saved where the library is now missing):
        # keep the fitted width so the network still sees its input layout.
        width = self.text_dims.get((concept_name, col)) or 0
        return np.zeros((len(texts), int(width)), dtype=np.float64)

    def to_json(self) -> str:
        """The fitted encoding as the JSON text the engine's native inference reads."""

        def _unique(props: list, claimed: set | None = None) -> list:
            names: list = []
            for prop in props:
                name = _member(prop, "name", prop)
                if name in names or (claimed is not None and name in claimed):
                    continue
                names.append(name)
            return names

        category = _unique(self.category)
        continuous = _unique(self.continuous, set(category))
        integer = _unique(self.integer, set(category) | set(continuous))

        def _keyed(fitted: dict, value: Any) -> dict:
            out: dict[str, Any] = {}
            for (cname, col), entry in fitted.items():
                out[f"{cname}.{col}"] = value(entry)
            return out

        config = {
            "category": category,
            "continuous": continuous,
            "datetime": _unique(self.datetime),
            "integer": integer,
            "text": _unique(self.text),
            "category_maps": _keyed(
                self.category_maps, lambda m: {k: int(v) for k, v in m.items()}
            ),
            "continuous_stats": _keyed(self.continuous_stats, lambda s: [float(s[0]), float(s[1])]),
            "text_dims": _keyed(self.text_dims, int),
        }
        return json.dumps(config)


class FallbackModel:
    """One-nearest-neighbour model over raw feature rows; ignores the graph.

    >>> m = FallbackModel("binary_classification")
    >>> m.fit(np.array([[0.0], [5.0]]), np.array([0, 1]))
    >>> m.predict(np.array([[4.0]])).tolist()
    [1]
    """

    def __init__(self, task_type: str) -> None:
        self.task_type = task_type
        self.train_X: Any = None
        self.train_y: Any = None
        self.is_fit = False

    def fit(self, X: Any, y: Any) -> None:
        self.train_X = X
        self.train_y = y
        self.is_fit = True

    def _check_fit(self) -> None:
        if not self.is_fit:
            raise RuntimeError(
                "FallbackModel was never fit -- the training split was empty (or fit() "
                "was never called), so there is no data to predict from."
            )

    def _distances(self, x: np.ndarray) -> np.ndarray:
        train = np.asarray(self.train_X, dtype=np.float64)
        return np.sqrt(((train - x) ** 2).sum(axis=1))

    def predict(self, X: Any) -> np.ndarray:
        """The label of each query row's nearest training row (earliest on ties)."""
        self._check_fit()
        queries = np.asarray(X, dtype=np.float64)
        best = [int(np.argmin(self._distances(x))) for x in queries]
        return np.asarray(self.train_y)[np.asarray(best, dtype=np.int64)]

    def predict_proba(self, X: Any) -> np.ndarray:
        """[1 - p1, p1] per query row, every training row weighted by exp(-distance)."""
        self._check_fit()
        queries = np.asarray(X, dtype=np.float64)
        is_one = np.asarray(self.train_y).astype(np.int64) == 1
        n = len(is_one)
        out = np.zeros((len(queries), 2), dtype=np.float64)
        for row, x in enumerate(queries):
            weights = np.exp(-self._distances(x))
            total = weights.sum()
            weights = weights / total if total > 0 else np.full(n, 1.0 / n)
            p1 = float(weights[is_one].sum())
            out[row] = (1.0 - p1, p1)
        return out
