"""Label-history features for the TabICL data view: how many rows sharing a key
already had a resolved label at a row's cutoff, and their mean.

Only the entry point the data view calls is here so far, and it refuses by
name: an estimator configured with `label_history` fails at its first
prediction with a message that says so, rather than predicting without the
features it was asked for.
"""

from __future__ import annotations

from typing import Any

__all__ = ["label_history_join_clauses_and_columns"]


def label_history_join_clauses_and_columns(
    model: Any,
    root_concept: Any,
    config: Any,
    target_col: str,
    cutoff_col: str,
    flat_alias: str,
    prefix: str,
) -> tuple[list[str], list[str]]:
    """(join clauses, select fragments) of the label-history features of `root_concept`."""
    raise NotImplementedError(
        "label_history: label-history features are not available yet; construct TabICL "
        "without label_history to predict from the flattened features alone."
    )
