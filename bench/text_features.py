"""What the pretrained sentence model buys over word hashing and word overlap.

Two measures, both on the real "all-MiniLM-L6-v2" loaded by name from the model hub:

- Text features. Reviews of a restaurant, each a node of a graph with random
  edges, labelled positive or negative by their text alone. Training reviews
  use one set of opinion words; held-out reviews use synonyms never seen in
  training ("superb" for "excellent", "dreadful" for "terrible"). The graph
  network is trained through the library (`GNN` with a `PropertyTransformer`
  over the text) with the hashed word counts and with the sentence encoding,
  on both back ends (torch and arrays), over a few seeds; printed is the mean
  held-out accuracy. Goal: the sentence encoding at least 0.25 above hashing.
- Example retrieval. A corpus of 24 questions about a shop; each is asked
  again in other words, and the first example retrieval picks is a hit when it
  is the one paraphrased. Lexical (shared words) against embeddings.
  Goal: embeddings at least twice the lexical hits.

Run: .venv/bin/python bench/text_features.py [--seeds 3] [--reviews 240] [--epochs 60] [--threads 3]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

from korvo_duckdb import Integer, Model, String
from korvo_duckdb.nlq.corpus import select_few_shot_examples
from korvo_duckdb.reasoners.graph import Graph
from korvo_duckdb.reasoners.predictive import GNN, PropertyTransformer
from korvo_duckdb.reasoners.predictive import predictive as predictive_module

ACCURACY_GOAL = 0.25
RETRIEVAL_GOAL = 2.0

# Opinion words: the training reviews draw from the first list of each
# polarity, the held-out reviews only from the second.
SEEN = {
    1: ["excellent", "great", "wonderful", "delicious", "friendly", "lovely"],
    0: ["terrible", "awful", "horrible", "bland", "rude", "nasty"],
}
UNSEEN = {
    1: ["superb", "fantastic", "marvellous", "tasty", "welcoming", "splendid"],
    0: ["dreadful", "abysmal", "atrocious", "tasteless", "impolite", "appalling"],
}
SUBJECTS = ["the food", "the service", "our dinner", "the staff", "the dessert", "the evening"]
VERBS = ["was", "seemed", "felt", "turned out"]
FILLER = ["tonight", "again", "as usual", "on Friday", "for us", "overall"]


def review(rng: np.random.Generator, label: int, words: dict[int, list[str]]) -> str:
    pick = lambda options: options[int(rng.integers(len(options)))]  # noqa: E731
    return (
        f"{pick(SUBJECTS)} {pick(VERBS)} {pick(words[label])} {pick(FILLER)}, "
        f"and {pick(SUBJECTS)} {pick(VERBS)} {pick(words[label])}"
    )


def held_out_accuracy(n: int, seed: int, encoding: str, epochs: int) -> float:
    """Train on reviews with seen words, score the reviews written with unseen ones."""
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, 2, size=n)
    held_out = np.arange(n) >= n // 2
    texts = [
        review(rng, int(y), UNSEEN if out else SEEN)
        for y, out in zip(labels, held_out, strict=True)
    ]
    with contextlib.redirect_stdout(io.StringIO()):  # the engine's "LOADED DREV FROM" line
        model = Model()
    g = Graph(model, directed=False, weighted=False)
    g.Node.text = model.Property(f"{g.Node} says {String:text}")
    g.Node.label = model.Property(f"{g.Node} has {Integer:label}")
    g.Node.split = model.Property(f"{g.Node} is in {String:split}")
    ids = [f"r{i}" for i in range(n)]
    model.define(
        *(
            g.Node.new(
                id=ids[i],
                text=texts[i],
                label=int(labels[i]),
                split="test" if held_out[i] else "train",
            )
            for i in range(n)
        )
    )
    # Random edges: they carry nothing about the label.
    pairs = {(int(a), int(b)) for a, b in rng.integers(0, n, size=(2 * n, 2)) if a != b}
    model.define(
        *(g.Edge.new(src=g.Node.lookup(id=ids[a]), dst=g.Node.lookup(id=ids[b])) for a, b in pairs)
    )
    node = g.Node.ref()
    gnn = GNN(
        graph=g,
        property_transformer=PropertyTransformer(text=[g.Node.text], text_encoding=encoding),
        train=model.select(node.id, node.label).where(node.split == "train"),
        n_epochs=epochs,
        lr=0.01,
        hidden_channels=32,
        seed=seed,
    )
    # fit() reports its choices per relationship, and an export its quantising.
    with contextlib.redirect_stdout(io.StringIO()):
        gnn.fit()
        predicted = gnn.predictions(g.Node)
    p = g.Node.ref()
    frame = (
        model.select(p.id, p.label, p.split, predicted.predicted_labels)
        .where(predicted(p, predicted.concept), p.split == "test")
        .to_df()
    )
    return float((frame["predicted_labels"].astype(int) == frame["label"].astype(int)).mean())


# (question in the corpus, the same question in other words)
PARAPHRASES = [
    ("How many customers live in each city?", "Count the clients per town."),
    ("Which products cost less than five dollars?", "List the items priced under 5 USD."),
    ("What is the total revenue of every store?", "Sum the sales per shop."),
    ("Who are the ten oldest employees?", "Name the 10 staff members with the highest age."),
    ("Which orders were never shipped?", "Find purchases that did not go out for delivery."),
    ("What is the average order value per month?", "Mean basket size by calendar month."),
    ("Which suppliers deliver to more than three warehouses?", "Vendors serving over 3 depots."),
    ("Who manages each department?", "Name the head of every division."),
    (
        "Which customers bought nothing last year?",
        "Clients with zero purchases in the previous year.",
    ),
    ("What is the most popular product category?", "Which kind of item sells best?"),
    ("How many employees report to each manager?", "Count direct reports per boss."),
    (
        "Which stores are in the same city as a warehouse?",
        "Shops located in a town that has a depot.",
    ),
    ("List the products that are out of stock.", "Items with no inventory left."),
    ("Which customers placed more than ten orders?", "Clients with over 10 purchases."),
    (
        "What is the shortest route between two warehouses?",
        "Quickest path linking a pair of depots.",
    ),
    ("Who has the highest salary in each team?", "Top earner per group."),
    ("Which products were returned most often?", "Items sent back the greatest number of times."),
    ("How many orders did each courier deliver?", "Deliveries made per driver."),
    ("Which employees joined after 2020?", "Staff hired since the year 2021."),
    ("What fraction of orders were paid by card?", "Share of purchases settled with credit cards."),
    ("Which cities have no store at all?", "Towns lacking any shop."),
    ("What is the cheapest product of each brand?", "Lowest priced item per manufacturer."),
    ("Who reviewed a product without buying it?", "People rating items they never purchased."),
    ("Which warehouses are reachable from the main depot?", "Depots connected to the central hub."),
]


def retrieval_hits(method: str, base: Path, corpus: dict) -> int:
    hits = 0
    for key, (_, paraphrase) in enumerate(PARAPHRASES):
        chosen = select_few_shot_examples(corpus, str(base), paraphrase, k=1, method=method)
        hits += bool(chosen) and chosen[0]["title"] == f"q{key}"
    return hits


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--reviews", type=int, default=240)
    parser.add_argument("--epochs", type=int, default=60)
    parser.add_argument("--threads", type=int, default=3, help="torch threads (shared machine)")
    args = parser.parse_args()
    if predictive_module.HAS_TORCH_PYG:
        import torch

        torch.set_num_threads(args.threads)
    started = time.perf_counter()

    print(
        f"text features: {args.reviews} reviews over random edges, half held out and written "
        f"with unseen synonyms; {args.epochs} epochs, seeds 0..{args.seeds - 1}, torch on "
        f"{args.threads} threads; mean held-out accuracy"
    )
    gaps = []
    for backend in ("torch", "numpy"):
        saved = predictive_module.HAS_TORCH_PYG
        predictive_module.HAS_TORCH_PYG = saved and backend == "torch"
        try:
            if backend == "torch" and not saved:
                print("  torch: not installed here, skipped")
                continue
            scores = {
                enc: statistics.mean(
                    held_out_accuracy(args.reviews, seed, enc, args.epochs)
                    for seed in range(args.seeds)
                )
                for enc in ("hash", "sentence_transformer")
            }
        finally:
            predictive_module.HAS_TORCH_PYG = saved
        gap = scores["sentence_transformer"] - scores["hash"]
        gaps.append(gap)
        print(
            f"  {backend:6s} hash {scores['hash']:.3f}  sentence {scores['sentence_transformer']:.3f}  "
            f"(gap {gap:+.3f})"
        )
    worst = min(gaps)
    verdict = "met" if worst >= ACCURACY_GOAL else "missed"
    print(
        f"smallest sentence-minus-hash accuracy gap: {worst:+.3f} (goal >= {ACCURACY_GOAL}: {verdict})"
    )

    with tempfile.TemporaryDirectory() as folder:
        base = Path(folder)
        entries = []
        for key, (question, _) in enumerate(PARAPHRASES):
            (base / f"q{key}.py").write_text(f"result = {key}\n")
            entries.append({"id": f"q{key}", "question": question, "file": f"q{key}.py"})
        corpus = {"shop": entries}
        (base / "corpus.json").write_text(json.dumps(corpus))
        lexical = retrieval_hits("lexical", base, corpus)
        embedded = retrieval_hits("embeddings", base, corpus)
    ratio = embedded / max(lexical, 1)
    verdict = "met" if embedded >= RETRIEVAL_GOAL * max(lexical, 1) else "missed"
    print(f"retrieval: {len(PARAPHRASES)} paraphrased questions, the paraphrased example first")
    print(f"  lexical {lexical} hits, embeddings {embedded} hits")
    print(
        f"embeddings / lexical top-1 hits: {ratio:.2f}x (goal >= {RETRIEVAL_GOAL:.0f}x: {verdict})"
    )
    print(f"ran in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
