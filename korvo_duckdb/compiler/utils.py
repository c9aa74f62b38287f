"""Questions every compiler pass asks of a query tree.

Which variables an expression uses (`extract_variables`), the SQL alias and
key column of a node that stands for a table (`get_alias`,
`get_table_name_with_alias`, `get_pk_column`, `AliasWrapper`), a normalised
text of an expression (`get_canonical_str`), a computed property's definition
bound to the variable that reads it (`bind_definition`), the aggregate and
window shape test and the output column names of a query.

Node classes are looked up when an operation runs: the DSL modules import
this one while they load.

    >>> variables = []  # doctest: +SKIP
    >>> extract_variables(p.age > q.age, _Collector(variables))  # doctest: +SKIP
"""

from __future__ import annotations

from collections.abc import Sequence
from types import SimpleNamespace
from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.case_chain import _CaseChain
from korvo_duckdb.compiler.tree import field_value
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)

# Declarations ask for key columns too, so the answer lives below the compiler.
from korvo_duckdb.key_columns import get_pk_column
from korvo_duckdb.std.aggregates import (
    CumsumExpression,
    CumulativeExpression,
    LagLeadExpression,
    RankExpression,
    TopExpression,
    ValueWindowExpression,
    WindowAggExpression,
)
from korvo_duckdb.types import PrimitiveReference
from korvo_duckdb.union_query import UnionColumnReference
from korvo_duckdb.wrapper import DataColumnReference, DataFrameWrapper

__all__ = [
    "AliasWrapper",
    "bind_definition",
    "computed_definition",
    "extract_variables",
    "get_alias",
    "get_canonical_str",
    "get_pk_column",
    "get_projection_columns",
    "get_table_name_with_alias",
    "is_aggregate_or_window_shaped",
    "is_constant_val",
    "same_held_parts",
]


# ----------------------------------------------------------------------
# Aliases and key columns
# ----------------------------------------------------------------------


class AliasWrapper:
    """A physical table joined under an alias, for tables that are no concept.

    >>> str(AliasWrapper("rel_knows", "k"))
    'rel_knows AS k'
    """

    def __init__(self, table_name: str, alias: str) -> None:
        self.table_name = table_name
        self.alias = alias

    def __str__(self) -> str:
        return f"{self.table_name} AS {self.alias}"

    def __eq__(self, other: object) -> bool:
        return (
            isinstance(other, AliasWrapper)
            and self.table_name == other.table_name
            and self.alias == other.alias
        )

    def __hash__(self) -> int:
        return hash((self.table_name, self.alias))


def _is_concept_reference(value: Any) -> bool:
    return isinstance(value, ConceptReference)


def get_alias(var: Any) -> str:
    """The alias a variable's rows are read under in compiled SQL.

    A reference's alias, a concept's table name, a primitive variable's name, a
    data wrapper's name; anything else gives its text form, so it never fails.

    >>> get_alias(200)
    '200'
    """
    if _is_concept_reference(var):
        return var.alias
    kind = type(var)
    if kind is PrimitiveReference:
        return var.var_name
    if kind is DataFrameWrapper:
        return var.source_name()
    if hasattr(var, "table_name"):
        return var.table_name
    return str(var)


def get_table_name_with_alias(var: Any) -> str:
    """The FROM-source declaration of `var`: "table AS alias", or the bare table name."""
    if _is_concept_reference(var):
        return f"{var.concept.table_name} AS {var.alias}"
    if isinstance(var, AliasWrapper):
        return f"{var.table_name} AS {var.alias}"
    if type(var) is DataFrameWrapper:
        return var.name
    return var.table_name


def _literal_text(value: Any) -> str:
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return str(value)


def get_canonical_str(node: Any) -> str:
    """A text equal for expressions that read the same columns of the same aliases alike.

    >>> get_canonical_str(1.5)
    '1.5'
    """
    if isinstance(node, PropertyReference):
        fields = node.__dict__
        return f"{get_alias(fields.get('concept_ref'))}.{fields.get('name')}"
    if isinstance(node, Concept) or _is_concept_reference(node):
        return get_alias(node)
    if isinstance(node, Expression):
        left, right = get_canonical_str(node.left), get_canonical_str(node.right)
        return f"({left} {node.op} {right})"
    if is_constant_val(node):
        return _literal_text(node)
    return str(node)


def is_constant_val(node: Any) -> bool:
    """Whether `node` is a plain literal: an integer, float, text or boolean."""
    return isinstance(node, (int, float, str, bool))


# ----------------------------------------------------------------------
# Computed properties
# ----------------------------------------------------------------------


def bind_definition(expr: Any, concept_ref: Any) -> Any:
    """A computed property's definition read through `concept_ref` instead of its own concept.

    Property references on the definition's concept move onto `concept_ref`;
    two-operand nodes are rebuilt around them; everything else is shared.
    The input is never changed.
    """
    if isinstance(expr, PropertyReference):
        fields = expr.__dict__
        owner = fields.get("concept_ref")
        name, prop = fields.get("name"), fields.get("prop_obj")
        bound_owner = bind_definition(owner, concept_ref)
        if bound_owner is not owner:
            return PropertyReference(bound_owner, name, prop)
        if _base_concept(owner) is _base_concept(concept_ref):
            return PropertyReference(concept_ref, name, prop)
        return expr
    if isinstance(expr, Expression):
        return Expression(
            bind_definition(expr.left, concept_ref),
            expr.op,
            bind_definition(expr.right, concept_ref),
        )
    return expr


def _base_concept(owner: Any) -> Any:
    # Read from the instance: a concept answers no for `concept`, but asking
    # through its attribute hook could declare a property.
    fields = getattr(owner, "__dict__", None)
    if fields is not None and "concept" in fields:
        return fields["concept"]
    return owner


def computed_definition(reference: Any) -> Any:
    """The definition of the property a reference reads, None for a stored property."""
    return getattr(reference.__dict__.get("prop_obj"), "definition", None)


class ComputedExpansion:
    """The computed properties being expanded, innermost last, to refuse a definition
    that reaches itself (it would expand without end)."""

    def __init__(self) -> None:
        self._active: list = []

    def enter(self, reference: Any) -> None:
        prop = reference.__dict__.get("prop_obj")
        if any(active is prop for active in self._active):
            chain = [*self._active[self._active.index(prop) :], prop]
            path = " -> ".join(str(getattr(p, "name", p)) for p in chain)
            raise ValueError(
                f"drev: the computed property {getattr(prop, 'name', prop)!r} is defined in "
                f"terms of itself ({path}); a definition must read stored properties "
                "or other computed properties that do not lead back to it."
            )
        self._active.append(prop)

    def leave(self) -> None:
        self._active.pop()


# ----------------------------------------------------------------------
# Variable extraction
# ----------------------------------------------------------------------


def extract_variables(expr: Any, vars_set: Any, links: Any = None) -> None:
    """Add to `vars_set` every variable `expr` uses, depth first in walk order.

    Variables are concepts and concept references (derived classes included),
    the wrapper behind a data column, and the concept registered for a union
    column (or the union itself). With an insertion-ordered collector the
    order is the FROM order: a navigation's source comes before what it
    reaches. Only `vars_set.add` is called.

    With `links` (an object with the tuples `kwarg_concepts`, `traversals` and
    `values`, and the flag `holds_aggregates`), the same walk also sets the
    flag when it meets an aggregate, a window, a case chain or a node it does
    not enter that has operands (so a false flag means the expression holds
    no aggregate), and gathers what relates the expression's variables beyond
    its operands, for the connectivity check:

    - the concepts passed as keyword arguments of relationship calls (a graph
      algorithm keeps them on its relationship), searched through operands
      only: `left`, `right`, `expr`, `exprs` and the arguments of calls;
    - the path walks that node casts and path accessors came from (their
      `traversal`), searched through operands and also the owners of property
      references and the arguments of aggregates and windows;
    - the decision variables read through values expressions, each with the
      solution index it is read at, searched as keyword arguments are.

    List literals among call arguments, an aggregate's keys and filters, sort
    keys, case arms and navigation paths are walked for variables only.
    """
    _VariableWalk(vars_set, links).visit(expr, _OPERANDS if links is not None else _UNLINKED)


# How far a node is searched for links: not at all, for path walks only, or
# for path walks and the operand links (keyword concepts, solution reads).
_UNLINKED, _PATHS, _OPERANDS = 0, 1, 2


def _node_classes() -> SimpleNamespace:
    """The DSL classes the variable walk tests."""
    return _DSL_CLASSES


_DSL_CLASSES = SimpleNamespace(
    concept=Concept,
    variables=(Concept, ConceptReference),
    property_reference=PropertyReference,
    expression=Expression,
    property_call=PropertyReferenceCall,
    relationship_call=RelationshipCall,
    single_child=(AliasedExpression, PresenceExpression, NegatedExpression),
    distinct=DistinctExpression,
    function_call=FunctionCallExpression,
    entity_creation=EntityCreation,
)


# The node that reads a solved problem's variable values is the prescriptive
# reasoner's, which the nodes' kinds do not hold yet: it is the one node class
# the compiler knows by name.
_SOLVER_VALUES_CLASS_NAME = "ProblemVariableValuesExpression"


def is_solver_values_class(kind: type) -> bool:
    """Whether `kind` is (derived from) the node of a solved problem's variable values."""
    return any(cls.__name__ == _SOLVER_VALUES_CLASS_NAME for cls in kind.__mro__)


def _is_values_expression(node: Any) -> bool:
    return is_solver_values_class(type(node))


class _VariableWalk:
    __slots__ = ("add", "links", "visited", "made", "expansion")

    def __init__(self, vars_set: Any, links: Any = None) -> None:
        self.add = vars_set.add
        self.links = links
        # Identity of each node met, to the furthest it has been searched for links.
        self.visited: dict[int, int] = {}
        # Nodes made during the walk (bound definitions) stay alive until it
        # ends, so no later node can reuse a visited identity.
        self.made: list | None = None
        self.expansion: ComputedExpansion | None = None

    def visit(self, e: Any, mode: int = _UNLINKED) -> None:
        kind = type(e)
        if kind in _LITERALS:
            return
        key = id(e)
        visited = self.visited
        searched = visited.get(key)
        if searched is not None and searched >= mode:
            return
        visited[key] = mode
        step = _STEPS.get(kind)
        if step is None:
            step = _STEPS[kind] = self._step_for(kind)
        if step is _LEAF_STEP:
            return
        fields = getattr(e, "__dict__", None)
        if fields is not None:
            # Only a walk that gathers links starts searching for them.
            if mode and (
                step is _RELATIONSHIP_STEP or "traversal" in fields or "sol_index" in fields
            ):
                self._note_links(e, fields, mode, _UNLINKED if searched is None else searched)
            path = fields.get("relationship_path")
            if path is not None:
                self.visit(path)
        # The three commonest steps, taken here without a call of their own.
        if step is _VARIABLE_STEP:
            self.add(e)
        elif step is _OPERATOR_STEP:
            for operand in (e.left, e.right):
                if type(operand) not in _LITERALS:
                    self.visit(operand, mode)
        elif (
            step is _REFERENCE_STEP
            and fields is not None
            and getattr(fields.get("prop_obj"), "definition", None) is None
        ):
            # A stored property: its owner names the variable.
            self.visit(fields.get("concept_ref"), mode if mode < _PATHS else _PATHS)
        else:
            step(self, e, mode)

    def _note_links(self, e: Any, fields: dict, mode: int, searched: int) -> None:
        """Record the links `e` itself carries, each kind once per node."""
        dsl = _node_classes()
        if isinstance(e, dsl.concept):
            # A concept's fields hold its declared properties under their own names.
            return
        links = self.links
        if searched < _PATHS:
            traversal = fields.get("traversal")
            if traversal is not None:
                links.traversals += (traversal,)
        if mode < _OPERANDS or searched >= _OPERANDS:
            return
        if isinstance(e, dsl.relationship_call):
            rel_fields = getattr(fields.get("rel"), "__dict__", None) or {}
            keywords = rel_fields.get("kwargs") or {}
            links.kwarg_concepts += tuple(
                v for v in keywords.values() if isinstance(v, dsl.variables)
            )
        if "sol_index" in fields and _is_values_expression(e):
            links.values += ((e.sol_index, e.left),)

    def _step_for(self, kind: type) -> Any:
        """The walk step of nodes of class `kind`; the first matching row decides."""
        dsl = _node_classes()
        if issubclass(kind, (str, int, float)):
            return _VariableWalk._leaf
        for classes, step in (
            (dsl.variables, _VariableWalk._variable),
            (dsl.property_reference, _VariableWalk._property_reference),
        ):
            if issubclass(kind, classes):
                return step
        if kind is DataColumnReference:
            return _VariableWalk._data_column
        for classes, step in (
            (dsl.expression, _VariableWalk._expression),
            (dsl.property_call, _VariableWalk._property_call),
            (dsl.relationship_call, _VariableWalk._relationship_call),
            (dsl.single_child, _VariableWalk._single_child),
            (dsl.distinct, _VariableWalk._distinct),
            (dsl.function_call, _VariableWalk._function_call),
            (dsl.entity_creation, _VariableWalk._entity_creation),
        ):
            if issubclass(kind, classes):
                return step
        return _VariableWalk._visit_other

    def _leaf(self, e: Any, mode: int) -> None:
        pass

    def _variable(self, e: Any, mode: int) -> None:
        self.add(e)

    def _property_reference(self, e: Any, mode: int) -> None:
        owner = e.__dict__.get("concept_ref")
        definition = computed_definition(e)
        if definition is None:
            self.visit(owner, min(mode, _PATHS))
            return
        if mode and owner is not None:
            # The owner is read for its path walk only; the definition names
            # the variables.
            owner_fields = getattr(owner, "__dict__", None)
            if owner_fields is not None:
                self._note_links(owner, owner_fields, _PATHS, _UNLINKED)
        if self.expansion is None:
            self.expansion = ComputedExpansion()
        self.expansion.enter(e)
        bound = bind_definition(definition, owner)
        if self.made is None:
            self.made = []
        self.made.append(bound)
        self.visit(bound)
        self.expansion.leave()

    def _data_column(self, e: Any, mode: int) -> None:
        self.add(e.wrapper)

    def _expression(self, e: Any, mode: int) -> None:
        for operand in (e.left, e.right):
            if type(operand) not in _LITERALS:
                self.visit(operand, mode)

    def _property_call(self, e: Any, mode: int) -> None:
        if isinstance(e.prop_ref, _node_classes().property_reference):
            self.visit(e.prop_ref.__dict__.get("concept_ref"))
        target = e.target
        for item in target if isinstance(target, tuple) else (target,):
            self.visit(item)

    def _relationship_call(self, e: Any, mode: int) -> None:
        for arg in e.args:
            self.visit(arg, mode)

    def _single_child(self, e: Any, mode: int) -> None:
        self.visit(e.expr, mode)

    def _distinct(self, e: Any, mode: int) -> None:
        for item in e.exprs:
            self.visit(item, mode)

    def _function_call(self, e: Any, mode: int) -> None:
        for arg in e.args:
            if isinstance(arg, list):
                for item in arg:
                    self.visit(item)
            else:
                self.visit(arg, mode)

    def _entity_creation(self, e: Any, mode: int) -> None:
        for value in e._properties.values():
            self.visit(value)

    def _visit_other(self, e: Any, mode: int) -> None:
        kind = type(e)
        if kind is UnionColumnReference:
            union = e.union_query
            concept = union.queries[0].model._concepts.get(union.alias)
            self.add(union if concept is None else concept)
            return
        if self.links is not None and (
            kind in _AGGREGATE_SHAPED_CLASSES
            or kind in _WINDOW_NODE_CLASSES
            or not _OPERAND_FIELDS.isdisjoint(getattr(e, "__dict__", None) or ())
        ):
            # An aggregate, window or case chain, or a node this walk does not
            # enter whose operands might hold one.
            self.links.holds_aggregates = True
        if kind is _CaseChain:
            for arm in e.arms:
                self.visit(arm)
        elif kind is AggregateExpression:
            self.visit(e.arg, min(mode, _PATHS))
            for item in field_value(e, "_per") or ():
                self.visit(item)
            for item in field_value(e, "_filters") or ():
                self.visit(item)
        elif kind in _WINDOW_NODE_CLASSES:
            if kind is not RankExpression and kind is not TopExpression:
                self.visit(field_value(e, "arg"), min(mode, _PATHS))
            for key in field_value(e, "sort_keys") or ():
                self.visit(_sort_key_expression(key))
            for item in field_value(e, "grouping") or ():
                self.visit(item)


# The walk step of each node class met so far.
_STEPS: dict[type, Any] = {}
_VARIABLE_STEP = _VariableWalk._variable
_OPERATOR_STEP = _VariableWalk._expression
_REFERENCE_STEP = _VariableWalk._property_reference
_LEAF_STEP = _VariableWalk._leaf
_RELATIONSHIP_STEP = _VariableWalk._relationship_call
_AGGREGATE_SHAPED_CLASSES = frozenset({AggregateExpression, _CaseChain})
# The operand fields the aggregate collection walks on any node.
_OPERAND_FIELDS = frozenset({"expr", "exprs", "arg", "args", "left", "right"})
_LITERALS = frozenset({type(None), str, int, float, bool})


def _sort_key_expression(key: Any) -> Any:
    """The expression a sort key orders by: its `expr` when it has one, else itself."""
    fields = getattr(key, "__dict__", None)
    return fields["expr"] if fields is not None and "expr" in fields else key


# ----------------------------------------------------------------------
# Aggregate and window shape
# ----------------------------------------------------------------------

# Ranking, top-K and window nodes of the standard aggregates.
_WINDOW_NODE_CLASSES = frozenset(
    {
        RankExpression,
        TopExpression,
        CumsumExpression,
        CumulativeExpression,
        WindowAggExpression,
        LagLeadExpression,
        ValueWindowExpression,
    }
)


def is_aggregate_or_window_shaped(node: Any) -> bool:
    """Whether `node` collapses rows (an aggregate) or computes over a window.

    The one test of aggregate shape for the whole compiler. An aggregate with an
    empty function is a case-chain carrier and answers for the value it carries.

    >>> is_aggregate_or_window_shaped(None)
    False
    """
    seen: set[int] = set()
    while isinstance(node, AggregateExpression) and id(node) not in seen:
        if node.func:
            return True
        seen.add(id(node))
        node = node.arg
    return type(node) in _WINDOW_NODE_CLASSES


# ----------------------------------------------------------------------
# Output column names
# ----------------------------------------------------------------------


def _stored_columns(concept: Any) -> list[str]:
    return [
        prop.column_name
        for prop in concept.properties.values()
        if not getattr(prop, "is_concept_to_concept", False)
    ]


def get_projection_columns(query: Any) -> list[str]:
    """The output column names of `query`, one or more per projection, in order.

    A projected concept gives its stored columns; an alias its name; a property
    its name, prefixed by its owner's alias when any column shares that name;
    anything else "val".
    """

    def kind(projection: Any) -> str:
        if isinstance(projection, Concept) or _is_concept_reference(projection):
            return "concept"
        if isinstance(projection, AliasedExpression):
            return "alias"
        if isinstance(projection, PropertyReference):
            return "property"
        return "other"

    def concept_of(projection: Any) -> Any:
        return projection.concept if _is_concept_reference(projection) else projection

    counts: dict[str, int] = {}
    kinds = [kind(projection) for projection in query.projections]
    for projection, k in zip(query.projections, kinds, strict=True):
        if k == "concept":
            candidates = _stored_columns(concept_of(projection))
        elif k == "alias":
            candidates = [projection.alias_name]
        elif k == "property":
            candidates = [projection.__dict__.get("_name")]
        else:
            candidates = []
        for name in candidates:
            counts[name] = counts.get(name, 0) + 1

    columns: list[str] = []
    for projection, k in zip(query.projections, kinds, strict=True):
        if k == "concept":
            columns.extend(_stored_columns(concept_of(projection)))
        elif k == "alias":
            columns.append(projection.alias_name)
        elif k == "property":
            name = projection.__dict__.get("_name")
            if counts.get(name, 0) > 1:
                owner = get_alias(projection.__dict__.get("concept_ref"))
                columns.append(f"{owner}_{name}")
            else:
                columns.append(name)
        else:
            columns.append("val")
    return columns


def same_held_parts(held: Sequence[Any], parts: Sequence[Any], by_value: type) -> bool:
    """Whether `parts` are the parts `held` was made from: the same objects, or
    equal values of type `by_value`. Declarations and expressions are compared
    by identity, as `==` on an expression builds another expression."""
    return len(held) == len(parts) and all(
        a is b or (type(a) is by_value and type(b) is by_value and a == b)
        for a, b in zip(held, parts, strict=True)
    )
