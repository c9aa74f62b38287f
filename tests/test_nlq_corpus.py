"""Few-shot examples: the corpus file, lexical and embedding ranking, the concept test."""

from __future__ import annotations

import importlib.util
import json

import numpy as np
import pytest

from korvo_duckdb.nlq import corpus as corpus_module
from korvo_duckdb.nlq.corpus import _score, load_corpus, select_few_shot_examples

PROGRAMS = {
    "orders.py": "o = Order.ref()\nresult = select(o.id).to_dict()\n",
    "people.py": "p = Person.ref()\nresult = select(p.age).to_dict()\n",
    "dict.py": "from collections import OrderedDict\nresult = PurchaseOrder_id\n",
    "nations.py": "n = Nation.ref()\nresult = select(n.name).to_dict()\n",
}
CORPUS = {
    "_comment": [{"id": "x", "question": "customers orders", "file": "missing.py"}],
    "tpch": [
        {"id": "q1", "question": "List customers with more than 10 orders.", "file": "orders.py"},
        {"id": "q2", "question": "Which nations exist?", "file": "nations.py", "title": "N"},
    ],
    "ldbc": [
        {"id": 7, "question": "How old is every person?", "file": "people.py"},
        {"id": 8, "question": "Orders without a customer", "file": "dict.py"},
    ],
}


@pytest.fixture
def base(tmp_path):
    for name, text in PROGRAMS.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "corpus.json").write_text(json.dumps(CORPUS))
    return str(tmp_path)


def _titles(examples):
    return [e["title"] for e in examples]


@pytest.mark.parametrize(
    ("question", "candidate", "score"),
    [
        ("Which customers placed the most orders?", "List customers with more than 10 orders.", 2),
        ("the top 10", "the top 10", 0),
        ("Orders", "orders", 1),
        ("order", "orders", 0),
        ("orders!", "orders", 0),
        ("(orders)", "orders?", 1),
        ("....", "....", 1),
        ("", "anything at all", 0),
    ],
)
def test_the_lexical_score_counts_shared_words(question, candidate, score):
    assert _score(question, candidate) == score


def test_selection_ranks_walks_and_filters(base):
    corpus = load_corpus(f"{base}/corpus.json")
    assert load_corpus(f"{base}/corpus.json") is not corpus
    best = select_few_shot_examples(corpus, base, "Which customers placed the most orders?", k=1)
    assert best == [
        {
            "suite": "tpch",
            "title": "q1",
            "question": CORPUS["tpch"][0]["question"],
            "code": PROGRAMS["orders.py"],
        }
    ]
    # With no shared words the ranking is corpus order, suites in file order.
    assert _titles(select_few_shot_examples(corpus, base, "", k=10)) == ["q1", "N", 7, 8]
    assert select_few_shot_examples(corpus, base, "orders", k=0) == []
    assert select_few_shot_examples(corpus, base, "orders", suites=[]) == []
    assert select_few_shot_examples(corpus, base, "orders", suites=["_comment"]) == []
    assert _titles(select_few_shot_examples(corpus, base, "", suites={"ldbc"})) == [7, 8]


def test_the_concept_test_matches_whole_words_only(base):
    corpus = load_corpus(f"{base}/corpus.json")
    assert _titles(select_few_shot_examples(corpus, base, "", known_concepts=["Order"])) == ["q1"]
    assert _titles(select_few_shot_examples(corpus, base, "", known_concepts=["Person"])) == [7]
    assert select_few_shot_examples(corpus, base, "", known_concepts=[]) == []
    assert select_few_shot_examples(corpus, base, "", known_concepts=["Customer"]) == []
    assert len(select_few_shot_examples(corpus, base, "", known_concepts=[""])) == 4


def test_a_wrong_method_is_refused_and_missing_members_raise(base):
    corpus = load_corpus(f"{base}/corpus.json")
    with pytest.raises(
        ValueError, match=r"^unknown method 'Lexical'; expected 'lexical' or 'embeddings'$"
    ):
        select_few_shot_examples(corpus, base, "x", method="Lexical")
    with pytest.raises(KeyError):
        select_few_shot_examples({"s": [{"id": 1, "question": "q"}]}, base, "q")
    with pytest.raises(FileNotFoundError):
        select_few_shot_examples({"s": [{"id": 1, "question": "q", "file": "none.py"}]}, base)


class _Encoder:
    """A stand-in sentence encoder: a fixed unit vector per known text."""

    def __init__(self, vectors):
        self.vectors = vectors
        self.calls = 0

    def encode(self, texts, normalize_embeddings=False):
        assert normalize_embeddings
        self.calls += 1
        return np.array([self.vectors.get(text, [0.0, 0.0, 1.0]) for text in texts])


def test_embeddings_rank_by_similarity_and_encode_a_corpus_once(base, monkeypatch):
    corpus = load_corpus(f"{base}/corpus.json")
    vectors = {
        CORPUS["tpch"][0]["question"]: [1.0, 0.0, 0.0],
        CORPUS["tpch"][1]["question"]: [0.0, 1.0, 0.0],
        CORPUS["ldbc"][0]["question"]: [0.6, 0.8, 0.0],
        CORPUS["ldbc"][1]["question"]: [0.0, 0.0, 1.0],
        "ages": [0.0, 1.0, 0.0],
    }
    encoder = _Encoder(vectors)
    monkeypatch.setitem(corpus_module._MODEL_CACHE, "stand-in", encoder)
    ranked = select_few_shot_examples(
        corpus, base, "ages", k=2, method="embeddings", embedding_model="stand-in"
    )
    assert _titles(ranked) == ["N", 7]
    select_few_shot_examples(corpus, base, "ages", method="embeddings", embedding_model="stand-in")
    assert encoder.calls == 3  # the corpus once, the question twice
    fresh = load_corpus(f"{base}/corpus.json")
    select_few_shot_examples(fresh, base, "ages", method="embeddings", embedding_model="stand-in")
    assert encoder.calls == 5


@pytest.mark.skipif(
    importlib.util.find_spec("sentence_transformers") is not None,
    reason="the embedding package is installed here",
)
def test_embeddings_without_their_package_name_what_to_install(base):
    corpus = load_corpus(f"{base}/corpus.json")
    with pytest.raises(ImportError, match="requires the 'sentence-transformers' package"):
        select_few_shot_examples(corpus, base, "x", method="embeddings", embedding_model="absent")
    assert "absent" not in corpus_module._MODEL_CACHE
