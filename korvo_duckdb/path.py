"""Path walks over relationships.

This is the start of the path module; it holds so far the walk variables
(`PathTraversal`, `RpqPathResult`) with the node and edge accessors of a walk,
the variable a concept makes when it casts a walk's nodes
(``Person(walk.nodes)``), and the traversal variables with their stub
concepts; it names too the hop-bounded repetition that relationship steps
build with `repeat` (`RepeatPattern`, kept with the patterns in `rpq`).
Building and running walks arrive with the paths layer.

A traversal variable names the walk's stub concept and its alias (the
variable and "_tbl") and the common table expression the engine builds for
the walk. A new walk takes a provisional variable from a small index space per
model (prefix, "_q" and an index, `_claim_traversal_var`), which the compiler
restarts at 0 each time it canonicalises a query, so rebuilding a query reuses
the same names and stub concepts.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import node_kinds
from korvo_duckdb.concept_reference import CallableString, ConceptReference
from korvo_duckdb.expression import BaseExpression, PropertyReference

# Relationship steps build the repetition, so it lives with the patterns;
# it is named here too, beside the walks it takes part in.
from korvo_duckdb.rpq import RepeatPattern  # noqa: F401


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


# Column layouts of the stub concepts: (property name, column name).
_PATH_STUB_PROPS = (
    ("path_id", "path_id"),
    ("step", "step"),
    ("length", "length"),
    ("fidx", "fidx"),
    ("field_1", "field_1"),
)
_RPQ_STUB_PROPS = (
    ("path_id", "path_id"),
    ("length", "length"),
    ("src", "src"),
    ("dst", "dst"),
    ("nodes", "nodes"),
    ("labels", "labels"),
    ("group", "group_num"),
    ("rank", "rank_num"),
)


def _traversal_stub(model: Any, var_name: str, prop_specs: tuple) -> Any:
    """The table-less stub concept of the traversal variable `var_name`, or None.

    Created on first use as `var_name` and "_tbl", one unsynchronised property
    per column of `prop_specs`, and marked with that layout. A concept of that
    name that is not a stub of the same layout (a user's concept, or a path
    stub where a regular-path stub is wanted) blocks the name: None.
    """
    name = var_name + "_tbl"
    existing = model._concepts.get(name)
    if existing is not None:
        return existing if existing.__dict__.get("_traversal_stub_props") == prop_specs else None
    stub = node_kinds.Concept(model, name, table_name=name, sync=False)
    for prop_name, column in prop_specs:
        prop = node_kinds.Property(
            model,
            "{Concept:" + name + "} has " + prop_name,
            column_name=column,
            short_name=prop_name,
            sync=False,
        )
        stub.properties[prop_name] = prop
    stub._traversal_stub_props = prop_specs
    return stub


def _claim_traversal_var(model: Any, prefix: str, prop_specs: tuple) -> tuple[str, Any]:
    """A new traversal's provisional variable and stub: the first free prefix_q<index>."""
    generator = model.__dict__.setdefault("_traversal_var_gen", {})
    index = generator.get(prefix, 0)
    while True:
        name = f"{prefix}_q{index}"
        index += 1
        stub = _traversal_stub(model, name, prop_specs)
        if stub is not None:
            generator[prefix] = index
            return name, stub


class PathTraversal(ConceptReference):
    """The walks of a path pattern as a query variable, one row per walk (``all_paths()``).

    `concept` is the walk's stub concept; `nodes` and `relationship_fields`
    give the columns of a walk.
    """

    _var_prefix = "path_var"
    _stub_props = _PATH_STUB_PROPS

    def __init__(self, concept: Any, alias: str, pattern: PathPattern) -> None:
        super().__init__(concept, alias)
        self.pattern = pattern
        self._var_name = alias
        self.model = getattr(pattern, "model", None)
        self.nodes = PathTraversalNodes(self)
        self.relationship_fields = PathRelationshipFields(self)

    def _rebind_traversal_var(self, var_name: str) -> None:
        """Move the walk to the variable `var_name` when its stub can be claimed."""
        if var_name == self.__dict__.get("_var_name"):
            return
        stub = _traversal_stub(self.__dict__.get("model"), var_name, self._stub_props)
        if stub is None:
            return
        fields = self.__dict__
        fields["_var_name"] = var_name
        fields["concept"] = stub
        self.alias = CallableString(var_name + "_tbl", self)
        fields["length"] = PropertyReference(self, "length", stub.properties["length"])
        for node_ref in (fields.get("_node_concept_refs") or {}).values():
            node_ref.alias = CallableString(var_name + "_node", node_ref)


class RpqPathResult(ConceptReference):
    """The paths a regular path query finds, as a query variable."""

    _var_prefix = "rpq_var"
    _stub_props = _RPQ_STUB_PROPS

    def __init__(self, concept: Any, alias: str, query: Any) -> None:
        super().__init__(concept, alias)
        self.query = query
        self._var_name = alias
        self.model = getattr(query, "model", None)

    def _rebind_traversal_var(self, var_name: str) -> None:
        """Move the result to the variable `var_name` when its stub can be claimed."""
        if var_name == self.__dict__.get("_var_name"):
            return
        stub = _traversal_stub(self.__dict__.get("model"), var_name, self._stub_props)
        if stub is None:
            return
        self.__dict__["_var_name"] = var_name
        self.__dict__["concept"] = stub
        self.alias = CallableString(var_name + "_tbl", self)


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
