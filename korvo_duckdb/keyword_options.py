"""Refusing keyword options a call does not read.

Calls that take ``**options`` (an estimator's hyperparameters, a solve's
settings) read a known set of names and would otherwise ignore a misspelt
one without a word: ``epochs=1`` for ``n_epochs`` trains for the default
number of epochs. `refuse_unknown_options` names the unknown keyword, the
nearest known one and every name the call reads.

>>> refuse_unknown_options("GNN", {"n_epochs": 5}, ("n_epochs", "lr"))
>>> refuse_unknown_options("GNN", {"epoch": 5}, ("n_epochs", "lr"))
Traceback (most recent call last):
...
TypeError: GNN(epoch=5): unknown option 'epoch' (did you mean 'n_epochs'?). GNN takes: lr, n_epochs.
"""

from __future__ import annotations

import difflib
from collections.abc import Iterable, Mapping
from typing import Any

__all__ = ["refuse_unknown_options"]


def refuse_unknown_options(
    call: str,
    given: Mapping[str, Any],
    known: Iterable[str],
    synonyms: Mapping[str, str] | None = None,
) -> None:
    """Raise `TypeError` for the first key of `given` that is not in `known`.

    `synonyms` maps names users commonly write (``learning_rate``) to the
    name the call reads (``lr``); otherwise the nearest known name by
    spelling is suggested, when one is close.
    """
    names = sorted(set(known))
    for key, value in given.items():
        if key in names:
            continue
        hint = (synonyms or {}).get(key)
        if hint is None:
            close = difflib.get_close_matches(key, names, n=1, cutoff=0.6)
            hint = close[0] if close else None
        suggestion = f" (did you mean '{hint}'?)" if hint else ""
        raise TypeError(
            f"{call}({key}={value!r}): unknown option '{key}'{suggestion}. "
            f"{call} takes: {', '.join(names)}."
        )
