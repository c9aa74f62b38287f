"""A small all-numeric model for the TabICL companions that build their own
matrices: seven units, four of them labelled, with NULL features placed where
the fill rules differ (on a labelled row, on an unlabelled row only)."""

from __future__ import annotations

from typing import Any

from tabfm_standin import install_tabfm_standin

from korvo_duckdb import Float, Integer

# id, a, b, c, y: a and b are NULL on a labelled row, c only on an unlabelled one.
UNITS = [
    (1, 1.0, 2.0, 3, 10.0),
    (2, None, 1.0, 4, 20.0),
    (3, 3.0, None, 5, 15.0),
    (4, 4.0, 3.0, None, None),
    (5, 2.0, 2.5, 1, 12.0),
    (6, 5.0, 1.5, 2, None),
    (7, None, 0.5, 6, None),
]


def declare_units(model: Any, label_type: Any = None, labels: list | None = None) -> tuple:
    """Declare and fill Unit; returns it and the selection of its labelled y.

    With `label_type`, a further `label` property holds `labels` on units 1, 2, ...
    """
    Unit = model.Concept("Unit", identify_by={"id": Integer})
    Unit.a = model.Property(f"{Unit} has {Float:a}")
    Unit.b = model.Property(f"{Unit} has {Float:b}")
    Unit.c = model.Property(f"{Unit} has {Integer:c}")
    Unit.y = model.Property(f"{Unit} has {Float:y}")
    model.con.executemany("INSERT INTO unit VALUES (?, ?, ?, ?, ?)", UNITS)
    if label_type is not None:
        Unit.label = model.Property(f"{Unit} has {label_type:label}")
        model.con.executemany(
            "UPDATE unit SET label = ? WHERE id = ?", [(v, k + 1) for k, v in enumerate(labels)]
        )
        # The label is the target here: y stays out of the features.
        model.con.execute("UPDATE unit SET y = NULL")
    install_tabfm_standin(model)
    u = Unit.ref("u")
    return Unit, model.select(u.id, u.y).where(u.y > 0)
