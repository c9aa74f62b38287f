"""Few-shot examples for the question prompt: question/program pairs from a corpus.

A corpus file is one JSON object whose members are suites (arrays of entries
with "id", "question", "file" and optionally "title"); members whose names begin
with "_" are comments. `select_few_shot_examples` ranks the entries against a
question by shared words ("lexical") or by sentence-embedding similarity
("embeddings"), skips programs that name none of the target model's concepts,
and reads the program files of the winners only.

>>> corpus = load_corpus("examples/nlq/corpus.json")  # doctest: +SKIP
>>> question = "How many employees work in each department?"
>>> [e["title"] for e in select_few_shot_examples(corpus, "examples/nlq", question, k=2)]  # doctest: +SKIP
['headcount_per_department', 'team_size_per_project']
"""

from __future__ import annotations

import json
import posixpath
import re
from collections.abc import Iterable, Iterator
from typing import Any

import numpy as np

from korvo_duckdb.pretrained_models import load_sentence_model

__all__ = ["load_corpus", "select_few_shot_examples"]

_DEFAULT_EMBEDDING_MODEL = "all-MiniLM-L6-v2"
_MODEL_CACHE: dict[str, Any] = {}
# Keyed by the corpus object's identity; the corpus itself is held beside its
# vectors so that its identity cannot be reused by another object while cached.
_EMBEDDING_CACHE: dict[tuple[int, str], tuple[Any, dict]] = {}

_STRIPPED = ".,?()"
_EMBEDDINGS_MISSING = (
    "method='embeddings' requires the 'sentence-transformers' package. Install it with "
    "`pip install 'korvo_duckdb[embeddings]'` or `pip install sentence-transformers`."
)


def load_corpus(path: str) -> Any:
    """The parsed corpus file, a new object on every call."""
    with open(path) as handle:
        return json.load(handle)


def _iter_entries(corpus: Any) -> Iterator[tuple[str, Any]]:
    for suite, entries in corpus.items():
        if suite.startswith("_"):
            continue
        for entry in entries:
            yield suite, entry


def _words(text: str) -> set[str]:
    return {token.strip(_STRIPPED).lower() for token in text.split() if len(token) > 3}


def _score(question: str, candidate: str) -> int:
    return len(_words(question) & _words(candidate))


def _get_embedding_model(model_name: str) -> Any:
    encoder = _MODEL_CACHE.get(model_name)
    if encoder is None:
        try:
            encoder = load_sentence_model(model_name, "embedding_model")
        except ImportError as err:
            raise ImportError(_EMBEDDINGS_MISSING) from err
        _MODEL_CACHE[model_name] = encoder
    return encoder


def _get_corpus_embeddings(corpus: Any, model_name: str) -> dict:
    key = (id(corpus), model_name)
    cached = _EMBEDDING_CACHE.get(key)
    if cached is not None and cached[0] is corpus:
        return cached[1]
    encoder = _get_embedding_model(model_name)
    pairs = list(_iter_entries(corpus))
    vectors = encoder.encode([entry["question"] for _, entry in pairs], normalize_embeddings=True)
    keyed = {(suite, entry["id"]): vectors[i] for i, (suite, entry) in enumerate(pairs)}
    _EMBEDDING_CACHE[key] = (corpus, keyed)
    return keyed


def _references_any_concept(code: str, known_concepts: Iterable[str]) -> bool:
    return any(re.search(r"\b" + re.escape(name) + r"\b", code) for name in known_concepts)


def select_few_shot_examples(
    corpus: Any,
    base_dir: str,
    question: str = "",
    k: int = 6,
    suites: Any = None,
    method: str = "lexical",
    embedding_model: str = _DEFAULT_EMBEDDING_MODEL,
    known_concepts: Iterable[str] | None = None,
) -> list[dict]:
    """At most `k` example records ("suite", "title", "question", "code"), best first."""
    candidates = [
        (suite, entry)
        for suite, entry in _iter_entries(corpus)
        if suites is None or suite in suites
    ]
    if method == "lexical":
        keys = [_score(question, entry["question"]) for _, entry in candidates]
    elif method == "embeddings":
        vectors = _get_corpus_embeddings(corpus, embedding_model)
        encoder = _get_embedding_model(embedding_model)
        asked = encoder.encode([question], normalize_embeddings=True)[0]
        keys = [float(np.dot(asked, vectors[(suite, entry["id"])])) for suite, entry in candidates]
    else:
        raise ValueError(f"unknown method {method!r}; expected 'lexical' or 'embeddings'")
    order = sorted(range(len(candidates)), key=lambda i: -keys[i])
    concepts = set(known_concepts) if known_concepts is not None else None
    chosen: list[dict] = []
    for i in order:
        if len(chosen) >= k:
            break
        suite, entry = candidates[i]
        with open(posixpath.join(base_dir or "", entry["file"])) as handle:
            code = handle.read()
        if concepts is not None and not _references_any_concept(code, concepts):
            continue
        ident = entry["id"]
        chosen.append(
            {
                "suite": suite,
                "title": entry["title"] if "title" in entry else ident,
                "question": entry["question"],
                "code": code,
            }
        )
    return chosen
