"""How a predicted concept reaches its predictions.

`GNNPredictionRelation` joins a predicted concept to the companion concept
over its prediction table; `_register_concept_predictions_properties`
declares the three mirrored prediction columns on the predicted concept,
`mirror_predictions_onto` copies a prediction table's values into them, and
`relate_predictions` links a companion to its predicted concept. The graph
and tabular estimators both write their predictions through them.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.property import Property
from korvo_duckdb.relationship import Relationship
from korvo_duckdb.sql_text import quote_identifier
from korvo_duckdb.storage_mapping import ForeignKey

__all__ = [
    "GNNPredictionRelation",
    "_register_concept_predictions_properties",
    "mirror_predictions_onto",
    "relate_predictions",
]


class GNNPredictionRelation(Relationship):
    """The relationship from a predicted concept to its predictions companion.

    Names the relationship itself does not have are read off the companion
    reference, so the companion's properties are members of the relationship:

    >>> rel = gnn.predictions(Person)  # doctest: +SKIP
    >>> model.select(p.id, rel.probs).where(rel(p, rel.concept))  # doctest: +SKIP
    """

    def __init__(self, model: Any, fstring: str, concept: Any, **kwargs: Any) -> None:
        # Only the storage and inverse reach the base; other keywords (required,
        # short_name, fk_on_source) are accepted and deliberately dropped.
        super().__init__(
            model, fstring, mapped_to=kwargs.get("mapped_to"), inverse=kwargs.get("inverse")
        )
        self.concept = concept
        self.column_name = kwargs.get("column_name", "id")

    def __getattr__(self, name: str) -> Any:
        # Until `concept` is stored (during the base construction) a missing
        # member is a real error, not a companion property.
        if "concept" not in self.__dict__:
            raise AttributeError(f"{type(self).__name__!s} has no attribute {name!r}")
        concept = self.__dict__["concept"]
        hook = getattr(type(concept), "__getattr__", None)
        if hook is None:
            return getattr(concept, name)
        return hook(concept, name)

    def __getitem__(self, key: str) -> Any:
        return self.concept[key]


# (name, primitive type) of the prediction properties, in declaration order.
_PREDICTION_PROPERTIES = (
    ("predictions_probs", "Float"),
    ("predictions_predicted_labels", "Integer"),
    ("predictions_predicted_value", "Float"),
)


def _register_concept_predictions_properties(model: Any, src_concept: Any) -> None:
    """Declare the three prediction properties on `src_concept`, keeping existing ones.

    A property the user already declared under one of the names is left as it
    is, whatever its type, so calling this again changes nothing.
    """
    for name, type_name in _PREDICTION_PROPERTIES:
        if name in src_concept.properties:
            continue
        prop = Property(
            model, f"{{Concept:{src_concept.name}}} has {{Primitive:{type_name}:{name}}}"
        )
        prop.name = name
        src_concept.properties[name] = prop
        setattr(src_concept, name, PropertyReference(src_concept, name, prop))


# (column, SQL type) of the prediction values copied onto the predicted concept's table.
_MIRRORED_COLUMNS = (
    ("predictions_probs", "DOUBLE"),
    ("predictions_predicted_labels", "INTEGER"),
    ("predictions_predicted_value", "DOUBLE"),
)


def mirror_predictions_onto(con: Any, concept: Any, q_table: str, pk: str) -> None:
    """Copy a prediction table's three values onto `concept`'s rows, matched by key text."""
    q_concept = quote_identifier(concept.table_name)
    for column, sql_type in _MIRRORED_COLUMNS:
        # IF NOT EXISTS: the columns stay from an earlier prediction, and
        # another thread may add one between a look at the table and the ALTER.
        con.execute(f"ALTER TABLE {q_concept} ADD COLUMN IF NOT EXISTS {column} {sql_type};")
    con.execute(
        f"UPDATE {q_concept} SET predictions_probs = p.probs, "
        "predictions_predicted_labels = p.predicted_labels, "
        "predictions_predicted_value = p.predicted_value "
        f"FROM {q_table} AS p WHERE CAST({q_concept}.{quote_identifier(pk)} AS VARCHAR) = p.id;"
    )


def relate_predictions(
    model: Any, source: Any, companion: Any, ref_name: str, pk: str
) -> GNNPredictionRelation:
    """Link `companion` to the predicted `source` and return the "predictions" relation.

    The companion gets a member named after the source's concept; the source
    gets the relation under its final name, so queries can call it:
    `model.select(p.id, rel.probs).where(rel(p, rel.concept))`. A member of
    that name the user declared is kept.
    """
    link_name = source._concept_name.lower()
    link = Property(
        model,
        f"{{Concept:{companion.name}}} has {{Concept:{source.name}}}",
        column_name="id",
        mapped_to=ForeignKey("id"),
    )
    link.name = link_name
    link.is_concept_to_concept = True
    companion.properties[link_name] = link
    setattr(companion, link_name, link)

    relation = GNNPredictionRelation(
        model,
        f"{{Concept:{source.name}}} has {{Concept:{companion.name}}}",
        companion.ref(ref_name),
        column_name="id",
        mapped_to=ForeignKey(pk),
    )
    relation.name = "predictions"
    relation.is_concept_to_concept = True
    current = source.properties.get("predictions")
    if current is None or isinstance(current, GNNPredictionRelation):
        source.properties["predictions"] = relation
        compile_state_of(model).schema_changed()
    return relation
