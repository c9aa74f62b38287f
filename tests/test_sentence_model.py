"""The pretrained sentence model, loaded by name from the model hub as a user would.

The sentence text encoding of the graph network's features and the embedding
retrieval of few-shot examples both name "all-MiniLM-L6-v2". These tests load
the real model (the first run downloads it into the hub's cache, about 90 MB)
and check what the library makes of it against the model's own vectors.
"""

from __future__ import annotations

import json

import numpy as np
import pandas as pd
import pytest

from korvo_duckdb import Integer, Model, String
from korvo_duckdb.nlq import corpus as corpus_module
from korvo_duckdb.nlq.corpus import select_few_shot_examples
from korvo_duckdb.reasoners.graph import Graph
from korvo_duckdb.reasoners.predictive import (
    GNN,
    PropertyTransformer,
    predictive_onnx,
    predictive_predict,
)

pytestmark = pytest.mark.pretrained_model

MODEL_NAME = "all-MiniLM-L6-v2"
WIDTH = 384


@pytest.fixture(scope="session")
def sentence_model():
    """The model itself, loaded once a test process; a failure says what to set."""
    try:
        from sentence_transformers import SentenceTransformer
    except ImportError as error:
        pytest.fail(
            "these tests need the sentence-transformers package: "
            f"pip install 'korvo_duckdb[embeddings]' (make test installs it) [{error}]"
        )
    try:
        return SentenceTransformer(MODEL_NAME)
    except Exception as error:  # noqa: BLE001 - any failure to load is reported as set-up advice
        pytest.fail(
            f"could not load {MODEL_NAME!r} from the model hub ({type(error).__name__}: {error}). "
            "These tests download it by name from the hub the sentence-transformers client "
            "uses by default: set HF_ENDPOINT to reach another hub, keep this machine's "
            "HF_HUB_* variables in the tests' environment, or point HF_HOME at a cache that "
            "holds the model. Offline, deselect them with -m 'not pretrained_model'."
        )


class _Ref:
    """A property reference as the transformer reads it: a name and its concept."""

    def __init__(self, concept: str, name: str) -> None:
        self.concept_ref = type("Concept", (), {"name": concept})()
        self.name = name


def _columns_in_key_order(width: int) -> list[int]:
    # The transformer's columns follow its feature keys as texts: t_dim_0, t_dim_1, t_dim_10, ...
    return sorted(range(width), key=lambda i: f"t_dim_{i}")


def test_the_sentence_encoding_is_the_models_vectors_row_by_row(sentence_model):
    texts = ["the soup was superb", None, "a dreadful, cold meal", "the soup was superb"]
    pt = PropertyTransformer(text=[_Ref("Review", "t")], text_encoding="sentence_transformer")
    fitted = pt.fit_transform("Review", pd.DataFrame({"t": texts}))

    assert fitted.shape == (4, WIDTH) and pt.text_dims == {("Review", "t"): WIDTH}
    expected = sentence_model.encode([t or "" for t in texts])[:, _columns_in_key_order(WIDTH)]
    np.testing.assert_allclose(fitted, expected, rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(fitted[0], fitted[3])  # the same text, the same vector

    # Applied again, to the rows it was fitted on and to others, with the model it kept.
    np.testing.assert_array_equal(pt.transform("Review", pd.DataFrame({"t": texts})), fitted)
    other = pt.transform("Review", pd.DataFrame({"t": ["a dreadful, cold meal"]}))
    np.testing.assert_allclose(other[0], fitted[2], rtol=1e-5, atol=1e-6)

    # A second fit makes a model of its own and gives the same text the same vector.
    again = PropertyTransformer(text=[_Ref("Review", "t")], text_encoding="sentence_transformer")
    refit = again.fit_transform("Review", pd.DataFrame({"t": ["x", "the soup was superb"]}))
    np.testing.assert_allclose(refit[1], fitted[0], rtol=1e-5, atol=1e-6)
    assert again.text_models[("Review", "t")] is not pt.text_models[("Review", "t")]


def test_a_saved_model_folder_serves_as_the_text_model(sentence_model, tmp_path):
    sentence_model.save(str(tmp_path / "minilm"))
    pt = PropertyTransformer(
        text=[_Ref("Review", "t")],
        text_encoding="sentence_transformer",
        text_model=tmp_path / "minilm",
    )
    fitted = pt.fit_transform("Review", pd.DataFrame({"t": ["fine food"]}))
    expected = sentence_model.encode(["fine food"])[:, _columns_in_key_order(WIDTH)]
    np.testing.assert_allclose(fitted, expected, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("bad", [None, "", 3])
def test_a_text_model_that_is_neither_name_nor_folder_is_refused(bad):
    with pytest.raises(TypeError, match=r"^PropertyTransformer text_model must be a model name"):
        PropertyTransformer(text_encoding="sentence_transformer", text_model=bad)


def _review_graph() -> tuple[Model, Graph]:
    model = Model()
    g = Graph(model, directed=False, weighted=False)
    g.Node.text = model.Property(f"{g.Node} says {String:text}")
    g.Node.label = model.Property(f"{g.Node} has {Integer:label}")
    g.Node.split = model.Property(f"{g.Node} is in {String:split}")
    rows = [
        ("r0", "an excellent, delightful dinner", 1),
        ("r1", "a wonderful evening and great food", 1),
        ("r2", "terrible service and awful food", 0),
        ("r3", "a horrible, disappointing dinner", 0),
        ("r4", "superb food, a fantastic night", 1),
        ("r5", "dreadful food, an abysmal night", 0),
    ]
    model.define(
        *(
            g.Node.new(id=k, text=t, label=y, split="train" if k < "r4" else "test")
            for k, t, y in rows
        )
    )
    model.define(
        *(
            g.Edge.new(src=g.Node.lookup(id=s), dst=g.Node.lookup(id=d))
            for s, d in [("r0", "r1"), ("r2", "r3"), ("r4", "r0"), ("r5", "r2")]
        )
    )
    return model, g


def test_a_network_over_sentence_features_predicts_in_python_and_the_engine_refuses(
    sentence_model,
):
    model, g = _review_graph()
    n = g.Node.ref()
    gnn = GNN(
        graph=g,
        property_transformer=PropertyTransformer(
            text=[g.Node.text], text_encoding="sentence_transformer"
        ),
        train=model.select(n.id, n.label).where(n.split == "train"),
        n_epochs=30,
        lr=0.05,
        hidden_channels=8,
    )
    gnn.fit()
    assert gnn.property_transformer.text_dims[("Node", "text")] == WIDTH

    # The engine is handed widths, never the model, so it is not asked to guess.
    refusal = predictive_onnx.native_inference_refusal(gnn, "Node")
    assert refusal is not None and "text_encoding='sentence_transformer'" in refusal
    with pytest.raises(RuntimeError, match=r"text_encoding='sentence_transformer'"):
        predictive_onnx.run_onnx_inference(gnn, "refused", "Node", None, [])

    predicted = gnn.predictions(g.Node)
    p = g.Node.ref()
    written = (
        model.select(p.id, predicted.predicted_labels)
        .where(predicted(p, predicted.concept))
        .to_df()
        .sort_values("id")
    )
    _, in_python, _ = predictive_predict._in_process_values(gnn, list(written["id"]), "Node")
    assert len(written) == 6
    assert list(written["predicted_labels"]) == [int(v) for v in in_python]


QUESTIONS = {
    "orders": "List customers with more than ten orders.",
    "nations": "Which nations exist?",
    "cheap": "Which products cost less than five dollars?",
    "ages": "How old is every person?",
}


@pytest.fixture
def corpus_dir(tmp_path):
    entries = []
    for key, question in QUESTIONS.items():
        (tmp_path / f"{key}.py").write_text(f"result = '{key}'\n")
        entries.append({"id": key, "question": question, "file": f"{key}.py"})
    (tmp_path / "corpus.json").write_text(json.dumps({"shop": entries}))
    return tmp_path


def test_embedding_retrieval_ranks_by_the_models_cosine_and_finds_a_paraphrase(
    sentence_model, corpus_dir, monkeypatch
):
    monkeypatch.setattr(corpus_module, "_EMBEDDING_CACHE", {})
    corpus = json.loads((corpus_dir / "corpus.json").read_text())
    paraphrase = "What is the age of each individual?"  # no word of more than three letters shared

    lexical = select_few_shot_examples(corpus, str(corpus_dir), paraphrase, k=1)
    ranked = select_few_shot_examples(
        corpus, str(corpus_dir), paraphrase, k=4, method="embeddings", embedding_model=MODEL_NAME
    )
    assert lexical[0]["title"] != "ages" and ranked[0]["title"] == "ages"

    vectors = sentence_model.encode(list(QUESTIONS.values()), normalize_embeddings=True)
    asked = sentence_model.encode([paraphrase], normalize_embeddings=True)[0]
    by_cosine = [list(QUESTIONS)[i] for i in np.argsort(-(vectors @ asked), kind="stable")]
    assert [e["title"] for e in ranked] == by_cosine
