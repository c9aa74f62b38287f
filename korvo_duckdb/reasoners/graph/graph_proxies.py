"""The graph's node and edge proxies, and the relationships through which a
query calls a graph algorithm.

``graph.Node`` and ``graph.Edge`` forward to the concepts the graph holds at
each use, so a program makes and references nodes and edges the same way
whether the graph created its concepts or adopted the program's own.

``graph.pagerank()`` gives a relationship whose call in a query,
``pagerank(p, score)``, binds the algorithm's result columns to the call's
arguments; the engine runs the algorithm. The relationship records the graph,
the algorithm's name and the keywords the caller gave, in the order given.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import RelationshipCall
from korvo_duckdb.key_columns import get_pk_column
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.relationship import Relationship
from korvo_duckdb.sql_text import quote_identifier
from korvo_duckdb.wrapper import DataColumnReference, DataFrameWrapper

__all__ = ["GraphAlgorithmRelationship", "GraphEdgeProxy", "GraphNodeProxy"]


class GraphNodeProxy:
    """The graph's node concept, looked up through the graph at every use."""

    def __init__(self, graph: Any) -> None:
        object.__setattr__(self, "graph", graph)

    def new(self, *args: Any, **kwargs: Any) -> Any:
        """A new node: the node concept's `new` with the same arguments."""
        return self.graph._node_concept.new(*args, **kwargs)

    def ref(self, *args: Any, **kwargs: Any) -> Any:
        """A reference to a node: the node concept's `ref` with the same arguments."""
        return self.graph._node_concept.ref(*args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.graph._node_concept, name)

    # Special methods are looked up on the class, past `__getattr__`: a reading
    # (``f"{P} owns {g.Node}"``) names the node concept, as the concept itself would.
    def __format__(self, format_spec: str) -> str:
        return format(self.graph._node_concept, format_spec)

    def __str__(self) -> str:
        return str(self.graph._node_concept)

    def __setattr__(self, name: str, value: Any) -> None:
        if name == "graph":
            object.__setattr__(self, name, value)
        else:
            setattr(self.graph._node_concept, name, value)


class GraphEdgeProxy:
    """The graph's edge concept, looked up through the graph at every use."""

    def __init__(self, graph: Any) -> None:
        object.__setattr__(self, "graph", graph)

    def new(self, src: Any = None, dst: Any = None, weight: Any = None, *, id: Any = None) -> Any:  # noqa: A002 - the key's own name
        """A new edge from `src` to `dst`; only the fields given (not None) are passed.

        Edges load from a DataFrame by lookups of its columns; each row becomes
        one edge, keyed by `id` when given (a column or a value) and otherwise
        by a key made for it here, since the edge concept has no identity of
        its own to tell two edges between the same nodes apart.

        >>> frame = model.data(pd.DataFrame({"a": ["a"], "b": ["b"], "w": [2.0]}))
        >>> edges = g.Edge.new(src=g.Node.lookup(id=frame.a), dst=g.Node.lookup(id=frame.b),
        ...                    weight=frame.w)
        >>> model.define(edges)
        RuleBuilder(Edge.new(src=..., dst=..., weight=..., id=...))
        """
        fields: dict[str, Any] = {}
        if src is not None:
            fields["src"] = src
        if dst is not None:
            fields["dst"] = dst
        if weight is not None:
            fields["weight"] = weight
        concept = self.graph._edge_concept
        if id is not None:
            fields["id"] = id
        elif not concept.get_identity_scheme():
            fields = _keyed_by_row(self.graph.model, fields)
        return concept.new(**fields)

    def __getattr__(self, name: str) -> Any:
        return getattr(self.graph._edge_concept, name)

    # Special methods are looked up on the class, past `__getattr__`: a reading
    # (``f"{P} owns {g.Edge}"``) names the edge concept, as the concept itself would.
    def __format__(self, format_spec: str) -> str:
        return format(self.graph._edge_concept, format_spec)

    def __str__(self) -> str:
        return str(self.graph._edge_concept)

    def __setattr__(self, name: str, value: Any) -> None:
        if name == "graph":
            object.__setattr__(self, name, value)
        else:
            setattr(self.graph._edge_concept, name, value)


# The column of a frame's keyed copy that holds each row's edge key.
_EDGE_KEY = "__edge_key"


def _frame_read_by(value: Any) -> Any:
    """The model's DataFrame a field reads: through a column, or a lookup keyed by one."""
    if isinstance(value, DataColumnReference):
        return value.wrapper
    if type(value) is ConceptReference:
        for field in value.__dict__.get("lookup_fields", {}).values():
            if isinstance(field, DataColumnReference):
                return field.wrapper
    return None


def _keyed_by_row(model: Any, fields: dict[str, Any]) -> dict[str, Any]:
    """`fields` reading a copy of their DataFrame in which every row has a key of its own.

    A frame's edges carry their links in bridge tables, and a bridge row
    names its edge by key: an edge concept without identity would otherwise
    have none to give. Fields that read no frame are returned unchanged.
    """
    frames = {id(f): f for f in map(_frame_read_by, fields.values()) if f is not None}
    if len(frames) != 1:
        return fields  # no frame to key, or several, which the load itself refuses
    (frame,) = frames.values()
    if not isinstance(frame, DataFrameWrapper) or frame._model is not model:
        return fields
    rows = model.con.execute(
        f"SELECT *, CAST(uuid() AS VARCHAR) AS {quote_identifier(_EDGE_KEY)} "
        f"FROM {quote_identifier(frame.source_name())}"
    ).df()
    keyed = model.data(rows)
    moved = {name: _on_frame(value, frame, keyed) for name, value in fields.items()}
    moved["id"] = keyed[_EDGE_KEY]
    return moved


def _on_frame(value: Any, frame: Any, keyed: Any) -> Any:
    """`value` reading `keyed` where it read `frame`."""
    if isinstance(value, DataColumnReference) and value.wrapper is frame:
        return keyed[value.name]
    if type(value) is ConceptReference and _frame_read_by(value) is frame:
        lookup = {k: _on_frame(v, frame, keyed) for k, v in value.lookup_fields.items()}
        return value.concept.lookup(**lookup)
    return value


class GraphAlgorithmRelationship(Relationship):
    """A graph algorithm used as a relationship: calling it makes the call node."""

    @checked_options()
    def __init__(
        self,
        graph: Any,
        name: str,
        arity: int,
        column_types: Any = None,
        **kwargs: Any,
    ) -> None:
        # The base constructor is skipped on purpose: an algorithm has no
        # reading, no table and no catalog entry; the engine computes its rows.
        self.model = graph.model
        self.graph = graph
        self.name = name
        self.algo_name = name
        self.arity = arity
        self.column_types = column_types
        self.kwargs = dict(kwargs)
        self.is_concept_to_concept = False
        self.mapped_to = None
        self.source_concept_name = None
        self.target_concept_name = None

    def _sync_schema(self, source_concept: Any) -> None:
        # Nothing to store: binding the relationship to a name makes no table.
        return None

    def __call__(self, *args: Any) -> RelationshipCall:
        return RelationshipCall(self, args)

    def to_df(self) -> Any:
        """The algorithm's whole result as a DataFrame, one column per result column."""
        refs = [kind.ref(f"var_{i}") for i, kind in enumerate(self.column_types or ())]
        projections = [
            getattr(ref, get_pk_column(ref.concept)) if hasattr(ref, "concept") else ref
            for ref in refs
        ]
        return self.model.select(*projections).where(self(*refs)).to_df()

    def to_dict(self) -> list[dict]:
        """The result of `to_df` as one dictionary per row."""
        return self.to_df().to_dict(orient="records")

    def inspect(self) -> GraphAlgorithmRelationship:
        """Print the result without its row index; returns this relationship."""
        print(self.to_df().to_string(index=False))
        return self
