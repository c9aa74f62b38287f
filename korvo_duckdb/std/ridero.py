# Algebraic properties of relationships (symmetric, transitive, reflexive,
# irreflexive, antisymmetric, equivalence) and their maximum out-degree.
#
# Each property is recorded on the relationship and registered in the engine at
# once; the catalog synchronisation replays the record after every catalog clear,
# so a registration that fails here is dropped quietly.

from __future__ import annotations

import contextlib
from typing import Any

from korvo_duckdb import node_kinds
from korvo_duckdb.keyword_options import checked_options

_NOT_A_RELATIONSHIP_MESSAGE = (
    "ridero relation properties can only be declared on Relationship types."
)


def _require_relationship(rel: Any) -> None:
    if not isinstance(rel, node_kinds.Relationship):
        raise TypeError(_NOT_A_RELATIONSHIP_MESSAGE)


def _register_property(rel: Any, prop: str) -> None:
    """Record `prop` on `rel`, then register it in the engine, ignoring a failure."""
    _require_relationship(rel)
    if not hasattr(rel, "_algebraic_properties"):
        rel._algebraic_properties = set()
    rel._algebraic_properties.add(prop)
    with contextlib.suppress(Exception):
        rel.model.con.execute(
            "SELECT drev_register_relationship_property(?, ?);", [rel.name, prop]
        ).fetchall()


def symmetric(rel: Any) -> None:
    """Declare that R(x, y) holds exactly when R(y, x) holds: ``symmetric(Knows)``."""
    _register_property(rel, "symmetric")


def transitive(rel: Any) -> None:
    """Declare that R(x, y) and R(y, z) imply R(x, z)."""
    _register_property(rel, "transitive")


def reflexive(rel: Any) -> None:
    """Declare that R(x, x) holds for every x."""
    _register_property(rel, "reflexive")


def irreflexive(rel: Any) -> None:
    """Declare that R(x, x) holds for no x."""
    _register_property(rel, "irreflexive")


def antisymmetric(rel: Any) -> None:
    """Declare that R(x, y) and R(y, x) imply x = y."""
    _register_property(rel, "antisymmetric")


def equivalence_relation(rel: Any) -> None:
    """Declare `rel` reflexive, symmetric and transitive."""
    reflexive(rel)
    symmetric(rel)
    transitive(rel)


@checked_options()
def max_cardinality(rel: Any, limit: int = 1) -> None:
    """Record how many targets one source may have; 1 makes the relationship functional."""
    _require_relationship(rel)
    rel._max_cardinality = limit
