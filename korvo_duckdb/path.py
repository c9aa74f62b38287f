"""Path walks over relationships, and the variables that stand for walks in a query.

``model.path(start, Knows.repeat(1, 3), end)`` makes a `PathPattern`; its
`all_paths()` gives a `PathTraversal`, a concept reference whose rows are the
nodes of every walk (one row per node: count walks with DISTINCT
``p.path_id``). A regular path query's `paths()` gives an `RpqPathResult`,
one row per path. The engine builds those rows for each statement, from the
marker the node serialiser writes for the variable.

Every walk variable is a reference over a stub concept: a schema-only concept
(no table) whose properties name the walk's columns. Its name is the
traversal variable followed by "_tbl". A new walk takes a provisional variable
from a small index space per model (prefix, "_q" and an index,
`_claim_traversal_var`), which the compiler restarts at 0 each time it
canonicalises a query, so rebuilding a query reuses the same names and stub
concepts instead of registering new ones (a new concept would empty the plan
cache).

The node accessors (``p.nodes``, ``p.nodes["index"]``, ``p.nodes(i)``,
``Item(p.nodes)``) and the edge accessors (``p.relationship_fields[...]``)
are expression nodes that read their walk's current alias each time they are
printed or written, so they follow a renaming of the walk's variable.

The hop-bounded repetition that relationship steps build (`RepeatPattern`)
lives with the patterns in `rpq`, below the expression nodes that build it.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import node_kinds, rpq
from korvo_duckdb.concept_reference import CallableString, ConceptReference
from korvo_duckdb.expression import BaseExpression, PropertyReference
from korvo_duckdb.keyword_options import whole_number
from korvo_duckdb.rpq import RepeatPattern

__all__ = [
    "PathNodeConceptReference",
    "PathPattern",
    "PathRelationshipFields",
    "PathRelationshipFieldsField",
    "PathRelationshipFieldsFieldIndex",
    "PathRelationshipFieldsIndex",
    "PathTraversal",
    "PathTraversalNodeAt",
    "PathTraversalNodeIndex",
    "PathTraversalNodes",
    "RepeatPattern",
    "RpqEdgesAccessor",
    "RpqPathResult",
    "model_has_path_walks",
    "note_path_walk",
]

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
    per column of `prop_specs`, identified by ``path_id`` and marked with that
    layout. A concept of that name that is not a stub of the same layout (a
    user's concept, or a path stub where a regular-path stub is wanted) blocks
    the name: None.
    """
    name = var_name + "_tbl"
    existing = model._concepts.get(name)
    if existing is not None:
        return existing if existing.__dict__.get("_traversal_stub_props") == prop_specs else None
    stub = node_kinds.Concept(model, name, table_name=name, sync=False)
    # Set after construction: an identity given to the constructor would be
    # declared as a property with a column.
    stub.identify_by = type(stub.identify_by)(stub, {"path_id": str})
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


# A model starts with it False; the first walk over the model sets it for good.
# The query serialiser reads it to skip its search for walks where none was made.
_WALKS_MADE_ATTR = "_path_walks_made"


def note_path_walk(model: Any) -> None:
    """Record on `model` that a path walk or regular-path result was made over it."""
    fields = getattr(model, "__dict__", None)
    if isinstance(fields, dict):
        fields[_WALKS_MADE_ATTR] = True


def model_has_path_walks(model: Any) -> bool:
    """False only when `model` knows no path walk was ever made over it."""
    fields = getattr(model, "__dict__", None)
    if not isinstance(fields, dict):
        return True
    return fields.get(_WALKS_MADE_ATTR, True) is not False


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


# ----------------------------------------------------------------------
# Path patterns and their traversals
# ----------------------------------------------------------------------

_PATH_FORMS = (
    "model.path(repeat) or model.path(start, repeat, end), where repeat is a relationship's "
    "repeat(...) (e.g. Item.connected_to.repeat(1, 3)) and start and end are concepts or "
    "concept references"
)


def _is_int(value: Any) -> bool:
    return whole_number(value) is not None


def _check_path_args(args: tuple) -> None:
    """Refuse an argument tuple of ``model.path`` that names no walk, saying why."""
    if len(args) not in (1, 3):
        raise ValueError(f"model.path takes 1 or 3 arguments, got {len(args)}: use {_PATH_FORMS}")
    middle = args[0] if len(args) == 1 else args[1]
    if not all(hasattr(middle, field) for field in ("relation", "min_hops", "max_hops")):
        position = "its argument" if len(args) == 1 else "its middle argument"
        raise ValueError(
            f"model.path: {position} must be a hop-bounded relationship (repeat(...)), got "
            f"{type(middle).__name__}: use {_PATH_FORMS}"
        )
    relation = middle.relation
    relationship = getattr(relation, "prop_obj", relation)
    if not isinstance(relationship, node_kinds.Relationship):
        raise ValueError(
            f"model.path walks one relationship, but the repeat is over "
            f"{type(relationship).__name__}: use {_PATH_FORMS}"
        )
    low, high = middle.min_hops, middle.max_hops
    if not _is_int(low) or low < 0 or not (high is None or (_is_int(high) and high >= low)):
        raise ValueError(
            f"model.path: hop bounds ({low!r}, {high!r}) are not a range: the minimum must be "
            "an integer >= 0 and the maximum None (unbounded) or an integer >= the minimum"
        )
    if len(args) == 3:
        variables = (node_kinds.Concept, node_kinds.ConceptReference)
        for role, end in (("start", args[0]), ("end", args[2])):
            if not isinstance(end, variables):
                raise ValueError(
                    f"model.path: the {role} must be a concept or a concept reference, got "
                    f"{type(end).__name__}: use {_PATH_FORMS}"
                )


class PathPattern:
    """Represents a path pattern before calling .all_paths().

    ``model.path(u, Item.connected_to.repeat(1, 3), b)``, or
    ``model.path(Item.connected_to.repeat(1, 3))`` from the relationship's
    source concept to its target. Filters given to `where` are added to every
    query that uses a traversal of this pattern when that query is compiled.
    """

    def __init__(self, model: Any, args: Any) -> None:
        self.model = model
        self.args = args
        self._where_filters: list = []

    def where(self, *filters: Any) -> PathPattern:
        """Record filters for the queries that use this pattern's walks; returns the pattern."""
        self._where_filters.extend(filters)
        return self

    def all_paths(self) -> PathTraversal:
        """A new traversal variable for the walks of this pattern.

        Raises ValueError naming ``model.path`` when its arguments are none of
        the two forms (one repeat; start, repeat, end), the repeat is not over
        a relationship, or its hop bounds are not a range (negative, not
        integers, or a maximum below the minimum).
        """
        _check_path_args(tuple(self.args))
        return PathTraversal(self)


_REF_MESSAGE = "\n".join(
    (
        "PathTraversal.ref() does not exist because a walk is not bound that way here. "
        "all_paths() already RETURNS the traversal variable, and the endpoints are bound by "
        "passing references into model.path() rather than by p.nodes(0, x):",
        "    u, b = Item.lookup(), Item.lookup()",
        "    p = model.path(u, Item.connected_to.repeat(1, MAX_HOPS), b).all_paths()",
        "    model.select(u.id, b.id, p.path_id, p.length)",
        "For two INDEPENDENT traversals over the same pattern, call all_paths() twice -- each "
        "call gets its own variable name, so they never alias. Note that a projection over a "
        "path yields one row per NODE, so counting walks means counting DISTINCT p.path_id.",
    )
)


class _WalkVariable(ConceptReference):
    """What a path walk and a regular path query's result share: a concept
    reference over a stub concept, under a traversal variable the compiler may
    rename (`_rebind_traversal_var`)."""

    _var_prefix = ""
    _stub_props: tuple = ()

    def _take_variable(self, owner: Any, fixed: tuple) -> None:
        """Claim a variable for the walk of `owner` (a pattern or a query).

        With `fixed` (a concept, a variable name and the owner, as fixtures
        build them) the given concept and variable are taken and nothing is claimed.
        """
        if fixed:
            concept, (var_name, owner) = owner, fixed
        self.model = getattr(owner, "model", None)
        note_path_walk(self.model)
        if not fixed:
            var_name, concept = _claim_traversal_var(self.model, self._var_prefix, self._stub_props)
        self._var_name = var_name
        super().__init__(concept, var_name + "_tbl" if not fixed else var_name)

    def __repr__(self) -> str:
        return f"{self.alias}.path_id"

    def _rebind_traversal_var(self, var_name: str) -> None:
        """Move the variable to `var_name` when its stub can be had; else change nothing."""
        fields = self.__dict__
        if var_name == fields.get("_var_name"):
            return
        stub = _traversal_stub(fields.get("model"), var_name, self._stub_props)
        if stub is None:
            return
        fields["_var_name"] = var_name
        fields["concept"] = stub
        self.alias = CallableString(var_name + "_tbl", self)
        self._rebound(stub, var_name)

    def _rebound(self, stub: Any, var_name: str) -> None:
        """What a subclass keeps of its variable beside the stub and the alias."""


class PathTraversal(_WalkVariable):
    """Represents the queryable path traversal instance returned by all_paths().

    One row per node of every walk: ``p.path_id``, ``p.length``, ``p.step``,
    ``p.nodes`` (``p.nodes["index"]``, ``p.nodes(i)``, ``Item(p.nodes)``) and
    ``p.relationship_fields``.
    """

    _var_prefix = "path_var"
    _stub_props = _PATH_STUB_PROPS

    def __init__(self, pattern: Any, *fixed: Any) -> None:
        """The next walk of `pattern`, under a freshly claimed variable.

        ``PathTraversal(concept, var_name, pattern)`` instead takes the given
        concept and variable and claims nothing (fixtures that need a name).
        """
        # The pattern first: resolving a name before construction ends reads it.
        self.pattern = fixed[-1] if fixed else pattern
        self._take_variable(pattern, fixed)
        self.nodes = PathTraversalNodes(self)
        length = self.concept.properties.get("length")
        if length is not None:
            self.length = PropertyReference(self, "length", length)
        self.relationship_fields = PathRelationshipFields(self)

    @staticmethod
    def ref(*_args: Any, **_kwargs: Any) -> Any:
        """Does not exist: the traversal `all_paths()` returns is the variable; raises AttributeError."""
        raise AttributeError(_REF_MESSAGE)

    def _rebound(self, stub: Any, var_name: str) -> None:
        fields = self.__dict__
        fields["length"] = PropertyReference(self, "length", stub.properties["length"])
        for node_ref in (fields.get("_node_concept_refs") or {}).values():
            node_ref.alias = CallableString(var_name + "_node", node_ref)


# ----------------------------------------------------------------------
# Node and relationship-field accessors
# ----------------------------------------------------------------------


class PathTraversalNodes(BaseExpression):
    """Represents all nodes along the path traversal."""

    _child_fields = ("traversal",)

    def __init__(self, traversal: Any) -> None:
        self.traversal = traversal

    def __getitem__(self, key: Any) -> PathTraversalNodeIndex:
        if key == "index":
            return PathTraversalNodeIndex(self.traversal)
        raise KeyError(key)

    def __call__(self, idx: Any) -> PathTraversalNodeAt:
        return PathTraversalNodeAt(self.traversal, idx)


class PathTraversalNodeIndex(BaseExpression):
    """Represents the position/index of nodes along the path."""

    _child_fields = ("traversal",)

    def __init__(self, traversal: Any) -> None:
        self.traversal = traversal

    def __repr__(self) -> str:
        return f"{self.traversal.alias}.step"


class PathTraversalNodeAt(BaseExpression):
    """Represents the node at a specific path index constraint.

    A query that reads ``p.nodes(i)`` keeps only the rows of position `i`
    (``p.nodes["index"] == i`` is added to it when it is compiled); ``i`` None
    reads every node.
    """

    _child_fields = ("traversal",)

    def __init__(self, traversal: Any, idx: Any) -> None:
        self.traversal = traversal
        self.idx = idx

    def __repr__(self) -> str:
        return f"{self.traversal.alias}.node_id"


class PathNodeConceptReference(ConceptReference):
    """Represents a ConceptReference bound to path node traversal."""

    def __init__(self, concept: Any, traversal: Any) -> None:
        super().__init__(concept, f"{traversal._var_name}_node")
        self.traversal = traversal

    def __repr__(self) -> str:
        return str(self.__dict__["traversal"]._var_name) + "_node"


class PathRelationshipFields(BaseExpression):
    _child_fields = ("traversal",)

    def __init__(self, traversal: Any) -> None:
        self.traversal = traversal

    def __getitem__(self, key: Any) -> Any:
        if key == "index":
            return PathRelationshipFieldsIndex(self.traversal)
        if key == "field_index":
            return PathRelationshipFieldsFieldIndex(self.traversal)
        if key == "field":
            return PathRelationshipFieldsField(self.traversal)
        raise KeyError(key)


class PathRelationshipFieldsIndex(BaseExpression):
    _child_fields = ("traversal",)

    def __init__(self, traversal: Any) -> None:
        self.traversal = traversal

    def __repr__(self) -> str:
        return f"{self.traversal.alias}.step"


class PathRelationshipFieldsFieldIndex(BaseExpression):
    _child_fields = ("traversal",)

    def __init__(self, traversal: Any) -> None:
        self.traversal = traversal

    def __repr__(self) -> str:
        return f"{self.traversal.alias}.fidx"


class PathRelationshipFieldsField(BaseExpression):
    _child_fields = ("traversal",)

    def __init__(self, traversal: Any) -> None:
        self.traversal = traversal

    def __repr__(self) -> str:
        return f"{self.traversal.alias}.field_1"


# ----------------------------------------------------------------------
# Regular path results
# ----------------------------------------------------------------------


class RpqPathResult(_WalkVariable):
    """The paths a regular path query finds, as a query variable: one row per path.

    ``r.path_id``, ``r.length``, ``r.src``, ``r.dst``, ``r.nodes`` (a list),
    ``r.labels`` (the label that fired at each hop, also ``r.edges["label"]``),
    and ``r.group`` and ``r.rank`` under the SHORTEST_K_GROUPS selector.
    """

    _var_prefix = "rpq_var"
    _stub_props = _RPQ_STUB_PROPS

    def __init__(self, query: Any, *fixed: Any) -> None:
        """The paths of `query`, under a freshly claimed variable.

        ``RpqPathResult(concept, var_name, query)`` instead takes the given
        concept and variable and claims nothing (fixtures that need a name).
        """
        self.query = fixed[-1] if fixed else query
        self._take_variable(query, fixed)
        self.edges = RpqEdgesAccessor(self)

    def __getattr__(self, name: str) -> Any:
        if name == "edges":
            edges = self.__dict__["edges"] = RpqEdgesAccessor(self)
            return edges
        return super().__getattr__(name)


class RpqEdgesAccessor(BaseExpression):
    """The edges of a regular path query's paths: ``r.edges["label"]`` is ``r.labels``."""

    _child_fields = ("result",)

    def __init__(self, result: Any) -> None:
        self.result = result

    def __getitem__(self, key: Any) -> Any:
        if key == "label":
            return self.result.labels
        raise KeyError(key)


rpq.install_path_result(RpqPathResult)
