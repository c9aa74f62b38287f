"""The relationships through which a query calls a graph algorithm.

``graph.pagerank()`` gives a relationship whose call in a query,
``pagerank(p, score)``, binds the algorithm's result columns to the call's
arguments; the engine runs the algorithm. The relationship records the graph,
the algorithm's name and the keywords the caller gave, in the order given.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import RelationshipCall
from korvo_duckdb.relationship import Relationship

__all__ = ["GraphAlgorithmRelationship"]


class GraphAlgorithmRelationship(Relationship):
    """A graph algorithm used as a relationship: calling it makes the call node."""

    def __init__(
        self,
        graph: Any,
        algo_name: str,
        arity: int,
        column_types: Any = None,
        **kwargs: Any,
    ) -> None:
        # No reading to parse: the algorithm's result columns are its roles.
        self.model = getattr(graph, "model", None)
        self.graph = graph
        self.name = algo_name
        self.algo_name = algo_name
        self.arity = arity
        self.column_types = column_types
        self.kwargs = dict(kwargs)
        self.is_concept_to_concept = False
        self.mapped_to = None
        self.source_concept_name = None
        self.target_concept_name = None

    def __call__(self, *args: Any) -> RelationshipCall:
        return RelationshipCall(self, args)
