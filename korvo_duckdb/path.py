"""Path walks over relationships.

This is the start of the path module; it holds so far the hop-bounded
repetition that relationship steps build with `repeat`, the walk variables
(`PathTraversal`, `RpqPathResult`) with the node and edge accessors of a walk,
and the variable a concept makes when it casts a walk's nodes
(``Person(walk.nodes)``). Building and running walks arrive with the paths
layer.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.expression import BaseExpression
from korvo_duckdb.rpq import Label, Repeat


class RepeatPattern(Repeat):
    """A relationship repeated between `min_hops` and `max_hops` hops."""

    def __init__(self, relation: Any, min_hops: Any, max_hops: Any) -> None:
        super().__init__(Label(relation), min_hops, max_hops)
        self.relation = relation

    def __repr__(self) -> str:
        return f"{self.relation}.repeat({self.min_hops}, {self.max_hops})"


class PathPattern:
    """A path walk being built: ``model.path(a, Knows.repeat(1, 3), b)``.

    Keeps the model and the walk's parts; `where` adds filters. Running the walk
    arrives with the paths layer.
    """

    def __init__(self, model: Any, args: Any) -> None:
        self.model = model
        self.args = args
        self._where_filters: list = []

    def where(self, *filters: Any) -> PathPattern:
        """Add filters to the walk; returns the pattern."""
        self._where_filters.extend(filters)
        return self


class PathTraversal(ConceptReference):
    """The walks of a path pattern as a query variable, one row per walk (``all_paths()``).

    `concept` is the walk's stub concept; `nodes` and `relationship_fields`
    give the columns of a walk.
    """

    def __init__(self, concept: Any, alias: str, pattern: PathPattern) -> None:
        super().__init__(concept, alias)
        self.pattern = pattern
        self._var_name = alias
        self.nodes = PathTraversalNodes(self)
        self.relationship_fields = PathRelationshipFields(self)


class RpqPathResult(ConceptReference):
    """The paths a regular path query finds, as a query variable."""

    def __init__(self, concept: Any, alias: str, query: Any) -> None:
        super().__init__(concept, alias)
        self.query = query


class PathTraversalNodes(BaseExpression):
    """Represents all nodes along the path traversal.

    ``walk.nodes``; a concept called with it casts them.
    """

    _child_fields = ("traversal",)

    def __init__(self, traversal: Any) -> None:
        self.traversal = traversal

    def __getitem__(self, key: str) -> PathTraversalNodeIndex:
        if key != "index":
            raise KeyError(key)
        return PathTraversalNodeIndex(self.traversal)

    def __call__(self, idx: Any) -> PathTraversalNodeAt:
        return PathTraversalNodeAt(self.traversal, idx)


class PathTraversalNodeIndex(BaseExpression):
    """Represents the position/index of nodes along the path."""

    _child_fields = ("traversal",)

    def __init__(self, traversal: Any) -> None:
        self.traversal = traversal


class PathTraversalNodeAt(BaseExpression):
    """Represents the node at a specific path index constraint."""

    _child_fields = ("traversal",)

    def __init__(self, traversal: Any, idx: Any) -> None:
        self.traversal = traversal
        self.idx = idx


class PathRelationshipFields:
    """The edges of one walk: ``walk.relationship_fields["index"|"field_index"|"field"]``."""

    def __init__(self, traversal: Any) -> None:
        self.traversal = traversal

    def __getitem__(self, key: str) -> Any:
        accessor = {
            "index": PathRelationshipFieldsIndex,
            "field_index": PathRelationshipFieldsFieldIndex,
            "field": PathRelationshipFieldsField,
        }[key]
        return accessor(self.traversal)


class PathRelationshipFieldsIndex(BaseExpression):
    """The step number of a walk's edge."""

    _child_fields = ("traversal",)

    def __init__(self, traversal: Any) -> None:
        self.traversal = traversal


class PathRelationshipFieldsFieldIndex(PathRelationshipFieldsIndex):
    """The field position of a walk's edge."""


class PathRelationshipFieldsField(PathRelationshipFieldsIndex):
    """The field value of a walk's edge."""


class PathNodeConceptReference(ConceptReference):
    """A walk's nodes seen as one concept: a variable named after the walk with "_node"."""

    def __init__(self, concept: Any, traversal: Any) -> None:
        super().__init__(concept, f"{traversal._var_name}_node")
        self.traversal = traversal
