"""How a predicted concept reaches its predictions.

`GNNPredictionRelation` joins a predicted concept to the companion concept
over its prediction table; `_register_concept_predictions_properties`
declares the three mirrored prediction columns on the predicted concept.
The estimator and prediction serving both use them.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.property import Property
from korvo_duckdb.relationship import Relationship

__all__ = ["GNNPredictionRelation", "_register_concept_predictions_properties"]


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
