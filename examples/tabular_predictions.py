"""Tabular predictions: a concept flattened into features, and TabICL predicting from them.

Customers (the root) live in regions (a parent) and place orders (a child). The
flattening gives one row per customer with the region's columns and rollups of
the orders; TabICL predicts who churns from the labelled customers.

    python examples/tabular_predictions.py            # with the anofox_tabfm extension
    python examples/tabular_predictions.py --standin  # with the test suite's stand-in

The TabICL model runs inside the DuckDB extension anofox_tabfm. Without it,
`--standin` answers the same calls with the test suite's k-nearest-neighbours
learner (tests/tabfm_standin.py): the predictions then come from that learner,
not from the TabICL model.
"""

import sys
from pathlib import Path

from korvo_duckdb import Boolean, Float, Integer, Model, String
from korvo_duckdb.reasoners.predictive.predictive_flatten import build_flatten_sql
from korvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL


def build(model: Model):
    region = model.Concept("Region", identify_by={"id": Integer})
    region.label = model.Property(f"{region} has {String:label}")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.region = model.Property(f"{customer} lives in {region:region}")
    customer.churned = model.Property(f"{customer} has {Integer:churned}")
    order = model.Concept("Order", identify_by={"id": Integer})
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    order.amount = model.Property(f"{order} has {Float:amount}")
    order.returned = model.Property(f"{order} has {Boolean:returned}")

    model.define(region.new(id=1, label="north"), region.new(id=2, label="south"))
    for i in range(1, 13):
        churned = (i % 3 == 0) * 1 if i <= 9 else None  # the last three are unlabelled
        model.define(customer.new(id=i, region=region.new(id=1 + i % 2), churned=churned))
    for j in range(40):
        key = 1 + j % 12
        amount = 5.0 + (j * 7) % 30 - (10.0 if key % 3 == 0 else 0.0)
        model.define(
            order.new(id=j, customer=customer.new(id=key), amount=amount, returned=(key % 3 == 0))
        )
    return customer


def main() -> None:
    model = Model("tabular")
    customer = build(model)

    print("The flattened feature table:")
    print(model.con.execute(build_flatten_sql(model, customer)).df().sort_values("id"))

    if "--standin" in sys.argv:
        sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
        from tabfm_standin import install_tabfm_standin

        install_tabfm_standin(model)
        print("\nPredicting with the k-nearest-neighbours stand-in, not the TabICL model.")

    c = customer.ref("c")
    estimator = TabICL(model, train=model.select(c.id, c.churned).where(c.churned >= 0))
    try:
        predictions = estimator.predict()
    except RuntimeError as err:
        print(f"\n{err}\nRun with --standin to try the flow without the extension.")
        return
    print("\nPredicted churn, every customer:")
    answers = model.select(c.id, predictions.predicted_label, predictions.probs)
    print(answers.where(predictions(c, predictions.concept)).to_df())


if __name__ == "__main__":
    main()
