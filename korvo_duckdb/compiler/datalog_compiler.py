"""Evaluating a model's Datalog rules in the engine.

So far it holds the entry the settle loop calls, `evaluate_datalog_rules`, with
its bookkeeping of the model's dirty flags; stratification, semirings, magic
sets and incremental evaluation arrive with the Datalog layer.
"""

from __future__ import annotations

from typing import Any

__all__ = ["evaluate_datalog_rules"]


def evaluate_datalog_rules(model: Any) -> None:
    """Evaluate `model`'s rules when they are dirty; nothing while evaluation is deferred.

    A successful evaluation clears `datalog_dirty` and `_datalog_data_dirty` and
    records the rule list it evaluated.
    """
    if getattr(model, "_deferring_evaluation", False) or not model.datalog_dirty:
        return
    rules = list(model.datalog_rules)
    if rules:
        model._evaluating_datalog = True
        try:
            model.con.execute("SELECT drev_evaluate_datalog_rules();").fetchall()
        finally:
            model._evaluating_datalog = False
    model.datalog_dirty = False
    model._datalog_data_dirty = False
    model._datalog_evaluated_rules = rules
