"""The node serialiser: every expression node kind as bracketed AST text.

`serialize_node` writes one node and, through itself, its whole subtree, depth
first. The kind of a node decides its writer; the chain of kind tests is fixed
(derived classes tested before their bases where they are written otherwise)
and resolved once per concrete class. Branches may build transient nodes and
serialise them; they never change the caller's tree.

    >>> serialize_node(p.age > 30)  # doctest: +SKIP
    '[2,%3E,,[1,age,p][5,,30]]'

The query serialiser hands the identities of the aggregates it treats as
scalars to this module for the time it writes a query (`scalar_aggregates`);
that set, like the computed properties being expanded, is held per thread, so
serialisations on different threads never see each other's.
"""

from __future__ import annotations

import contextlib
import threading
from collections.abc import Callable, Iterator
from decimal import Decimal
from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.case_chain import _CaseChain
from korvo_duckdb.compiler.ast_serializer_graph import _serialize_graph_algorithm
from korvo_duckdb.compiler.ast_text import (
    escape,
    keyword,
    literal_text,
    plain_value,
    sql_string_literal,
)
from korvo_duckdb.compiler.presence_rule import apply_presence_semantics
from korvo_duckdb.compiler.utils import (
    ComputedExpansion,
    bind_definition,
    get_alias,
    get_pk_column,
    is_solver_values_class,
)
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
    is_ternary_relationship,
)
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.path import (
    PathRelationshipFieldsField,
    PathRelationshipFieldsFieldIndex,
    PathRelationshipFieldsIndex,
    PathTraversal,
    PathTraversalNodeAt,
    PathTraversalNodeIndex,
    RpqPathResult,
)
from korvo_duckdb.query import Query, QueryColumnReference
from korvo_duckdb.reasoners.graph.graph_proxies import GraphAlgorithmRelationship
from korvo_duckdb.relationship import JoinTable, Relationship, is_flag_in_bridge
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
from korvo_duckdb.union_query import UnionColumnReference, UnionQuery
from korvo_duckdb.wrapper import DataColumnReference, DataFrameWrapper

__all__ = [
    "escape",
    "install_query_writer",
    "keyword",
    "scalar_aggregates",
    "serialize_node",
    "sql_string_literal",
]

_RPQ_MARKER_NAME = "__drev_rpq__"

# Column of a walk's rows that each path accessor reads, by accessor class.
_PATH_ACCESSOR_COLUMNS: dict[type, str] = {
    PathTraversalNodeIndex: "step",
    PathTraversalNodeAt: "node_id",
    PathRelationshipFieldsIndex: "step",
    PathRelationshipFieldsFieldIndex: "fidx",
    PathRelationshipFieldsField: "field_1",
}

_NULL = "[5,,null]"
_OPTIONAL_FLAG = "[5,optional,true]"
_SCALAR_FLAG = "[5,drev_scalar_agg,true]"
_ALWAYS_TRUE = "[2,=,,[5,,1][5,,1]]"
_EQUALS = escape("=")

_MULTI_ARGUMENT_MESSAGE = (
    "{func}(...) was called with more than one argument, but multi-argument aggregate "
    "calls are only supported for internal primitive/union-query construction -- use "
    ".per(...) for grouping, or .where(...) to FILTER which rows {func}(...) counts.\n"
    "\n"
    "If the extra argument is a condition on a decision variable (a `count(X, X.slot <= "
    "K)` integrity constraint), neither form applies: an aggregate's .where() selects "
    "DATA ROWS and is evaluated before the solve. Express the condition as a 0-1 "
    "indicator decision and sum it instead --\n"
    '    problem.solve_for(X.picked, type="bin")\n'
    "    problem.satisfy(model.require(sum(X.picked).per(G) == K))"
)


# ----------------------------------------------------------------------
# Per-thread state of the serialisation under way
# ----------------------------------------------------------------------


class _SerialiserState(threading.local):
    def __init__(self) -> None:
        self.scalar_agg_ids: frozenset[int] = frozenset()
        self.expansion: Any = None
        self.stored_reference_ids: frozenset[int] = frozenset()


_CURRENT = _SerialiserState()


@contextlib.contextmanager
def scalar_aggregates(ids: frozenset[int]) -> Iterator[None]:
    """Mark the aggregates with these identities as scalars while the block writes.

    The set of the enclosing serialisation on this thread is back afterwards,
    also when the block raises, so nested serialisations stack.
    """
    saved = _CURRENT.scalar_agg_ids
    _CURRENT.scalar_agg_ids = ids
    try:
        yield
    finally:
        _CURRENT.scalar_agg_ids = saved


@contextlib.contextmanager
def stored_references(ids: frozenset[int]) -> Iterator[None]:
    """Write the property references with these identities as their stored columns.

    A rule head names the column its values go to: a computed property's
    definition, which every other reference to it reads, is no place to write.
    """
    saved = _CURRENT.stored_reference_ids
    _CURRENT.stored_reference_ids = ids
    try:
        yield
    finally:
        _CURRENT.stored_reference_ids = saved


def current_scalar_agg_ids() -> frozenset[int]:
    """The scalar aggregate set of the serialisation under way on this thread."""
    return _CURRENT.scalar_agg_ids


# ----------------------------------------------------------------------
# Entry point and dispatch
# ----------------------------------------------------------------------


def serialize_node(node: Any) -> str:
    """The AST text of `node`: exactly one node, or the empty text for None."""
    if node is None:
        return ""
    writer = _WRITERS.get(type(node))
    if writer is None:
        writer = _WRITERS[type(node)] = _writer_for(type(node))
    return writer(node)


def _operand(value: Any) -> str:
    """An operand slot: its node, or the null constant when the operand is missing."""
    return _NULL if value is None else serialize_node(value)


def _alias(variable: Any) -> str:
    if isinstance(variable, ConceptReference):
        return variable.alias
    return get_alias(variable)


def _fields(node: Any) -> dict:
    return node.__dict__


def _writer_for(kind: type) -> Callable[[Any], str]:
    """The writer of nodes of class `kind`, by the fixed chain of kind tests."""
    if issubclass(kind, ConceptReference):
        if issubclass(kind, PathTraversal):
            return _variable_writer(_path_traversal_marker)
        if issubclass(kind, RpqPathResult):
            return _variable_writer(_serialize_rpq_marker)
        return _variable_writer(None)
    for base, writer in (
        (Concept, _write_concept),
        (Relationship, _write_relationship),
        (EntityCreation, _write_entity_creation),
        (PropertyReference, _write_property_reference),
        (PropertyReferenceCall, _write_property_call),
        (RelationshipCall, _write_relationship_call),
    ):
        if issubclass(kind, base):
            return writer
    if is_solver_values_class(kind):
        return _write_values
    for base, writer in (
        (Expression, _write_operator),
        (NegatedExpression, _write_negation),
        (PresenceExpression, _write_presence),
        (AliasedExpression, _write_alias),
    ):
        if issubclass(kind, base):
            return writer
    if kind is AggregateExpression:
        return _write_aggregate
    if issubclass(kind, FunctionCallExpression):
        return _write_function_call
    if issubclass(kind, DistinctExpression):
        return _write_distinct
    writer = _BY_CLASS.get(kind)
    if writer is not None:
        return writer
    if kind in _PATH_ACCESSOR_COLUMNS:
        return _write_path_accessor
    if issubclass(kind, (list, tuple, set, frozenset)):
        return _write_list
    if issubclass(kind, (bool, int, float, str, Decimal)):
        return _write_literal
    if issubclass(kind, UnionQuery):
        return _write_embedded_query
    return _write_other


# ----------------------------------------------------------------------
# Variables, relationships used as nodes, entity creations
# ----------------------------------------------------------------------


def _variable_writer(marker: Callable[[Any], str] | None) -> Callable[[Any], str]:
    def write(node: Any) -> str:
        fields = _fields(node)
        if marker is not None:
            child = marker(node)
        else:
            path = fields.get("relationship_path")
            child = "" if path is None else serialize_node(path)
        if fields.get("is_optional", False):
            child += _OPTIONAL_FLAG
        concept_name = fields["concept"]._concept_name
        return "[0," + escape(fields["alias"]) + "," + escape(concept_name) + child + "]"

    return write


def _write_concept(node: Any) -> str:
    path = _fields(node).get("relationship_path")
    child = "" if path is None else serialize_node(path)
    return "[0," + escape(get_alias(node)) + "," + escape(node._concept_name) + child + "]"


def _write_relationship(node: Any) -> str:
    fields = _fields(node)
    owner = fields.get("concept_ref")
    if owner is not None:
        return "[1," + escape(node.name) + "," + escape(_alias(owner)) + "]"
    concept = fields.get("concept")
    if concept is not None:
        return serialize_node(concept)
    return "[5,," + escape(node.name or "") + "]"


def _write_entity_creation(node: Any) -> str:
    concept = node._concept
    properties = concept.properties
    text = ""
    for field, value in node._properties.items():
        column = getattr(properties.get(field), "column_name", None)
        if not isinstance(column, str) or not column:
            column = field
        if isinstance(value, ConceptReference):
            value_text = "[1," + escape(get_pk_column(value.concept)) + "," + escape(value.alias)
            value_text += "]"
        elif isinstance(value, Concept):
            value_text = "[1," + escape(get_pk_column(value)) + "," + escape(get_alias(value))
            value_text += "]"
        else:
            value_text = serialize_node(value)
        text += "[7," + escape(column) + ",," + value_text + "]"
    return "[25," + escape(concept._concept_name) + ",," + text + "]"


# ----------------------------------------------------------------------
# Path traversal and regular-path markers
# ----------------------------------------------------------------------


def _hops(value: Any) -> str:
    return str(value) if isinstance(value, int) and not isinstance(value, bool) else escape(value)


def _path_traversal_marker(node: Any) -> str:
    args = node.pattern.args
    repeat = None
    if len(args) == 1:
        repeat = args[0]
        relation = repeat.relation
        relation_obj = getattr(relation, "prop_obj", relation)
        start_name = relation_obj.source_concept_name
        end_name = relation_obj.target_concept_name
        model = getattr(relation_obj, "model", None)
        concepts = model._concepts if model is not None else {}
        start, end = concepts.get(start_name), concepts.get(end_name)
        start_alias = get_alias(start) if start is not None else start_name
        end_alias = get_alias(end) if end is not None else end_name
    elif len(args) == 3:
        start_arg, repeat, end_arg = args
        start_name = getattr(start_arg, "concept", start_arg)._concept_name
        end_name = getattr(end_arg, "concept", end_arg)._concept_name
        start_alias, end_alias = get_alias(start_arg), get_alias(end_arg)
    min_hops, max_hops = repeat.min_hops, repeat.max_hops  # type: ignore[union-attr]
    relation = repeat.relation  # type: ignore[union-attr]
    relation_fields = getattr(relation, "__dict__", {})
    relation_name = relation_fields.get("name")
    if relation_name is None:
        relation_name = relation_fields["prop_obj"].name
    # Every field escaped: concept names and aliases are user text like any other.
    return (
        "[16," + escape(relation_name) + "," + _hops(min_hops)
        + ",[5,," + _hops(max_hops) + "][5,," + escape(start_name)
        + "][5,," + escape(end_name) + "][5,," + escape(start_alias)
        + "][5,," + escape(end_alias) + "]]"
    )  # fmt: skip


def _serialize_rpq_marker(node: Any) -> str:
    """The marker of a regular path query's results: pattern, selector, ends and start."""
    query = node.query
    pattern = query.pattern
    end_alias = end_name = ""
    if query.end is not None:
        end_name = getattr(query.end, "concept", query.end)._concept_name
        end_alias = get_alias(query.end)
    start_name = query.start_concept_name if query.start_concept_name else ""
    start_sql = ""
    if query.start_where is not None:
        key = getattr(query.start_concept_obj, query.start_pk_prop)
        start_sql = query.model.select(key).where(query.start_where).to_sql()
    start_values = "".join("[5,," + escape(str(value)) + "]" for value in query.start_values)
    specs = "".join(
        "[16," + escape(label) + "," + escape(source) + ",[5,," + escape(relationship) + "]]"
        for label, source, relationship in pattern.collect_relationship_specs()
    )
    return (
        "[16," + escape(_RPQ_MARKER_NAME) + "," + escape(pattern.to_regex_string())
        + ",[5,," + escape(query.selector_name) + "][5,," + escape(str(query.k))
        + "][5,," + escape(query.restrictor) + "][16," + escape(end_alias) + ","
        + escape(end_name) + "][16,," + escape(start_name) + "][5,," + escape(start_sql)
        + "]" + start_values + specs + "]"
    )  # fmt: skip


# ----------------------------------------------------------------------
# Property references
# ----------------------------------------------------------------------


def _write_property_reference(node: Any) -> str:
    fields = node.__dict__
    prop = fields.get("prop_obj")
    owner = fields.get("concept_ref")
    definition = getattr(prop, "definition", None)
    if definition is not None and id(node) not in _CURRENT.stored_reference_ids:
        outermost = _CURRENT.expansion is None
        if outermost:
            _CURRENT.expansion = ComputedExpansion()
        try:
            _CURRENT.expansion.enter(node)
            text = serialize_node(bind_definition(definition, owner))
            _CURRENT.expansion.leave()
        finally:
            if outermost:
                _CURRENT.expansion = None
        return text
    if is_flag_in_bridge(prop) and id(node) not in _CURRENT.stored_reference_ids:
        return _flag_value(node)
    alias = owner.alias if isinstance(owner, ConceptReference) else get_alias(owner)
    model = getattr(prop, "model", None)
    if model is not None:
        source = getattr(prop, "source_concept_name", None)
        if source and source not in model._concepts:
            alias = _join_table_alias(node, owner, alias)
    name = fields.get("name")
    prop_name = getattr(prop, "name", None)
    if prop_name and prop_name != name:
        return "[7," + escape(name) + ",[1," + escape(prop_name) + "," + escape(alias) + "]]"
    return "[1," + escape(name) + "," + escape(alias) + "]"


def _flag_value(node: Any) -> str:
    """The value of a flag kept in a value bridge: TRUE where its row is, FALSE elsewhere.

    Its bridge holds rows only where it holds, so the value every entity reads
    (as a flag column would give it) is the row's, else false. A test of the
    flag alone reads the row itself (`as_flag_test`).
    """
    with as_flag_test(node):
        return serialize_node(FunctionCallExpression("coalesce", [node, False]))


@contextlib.contextmanager
def as_flag_test(node: Any) -> Iterator[None]:
    """Write `node`, a flag's reference, as its stored row while the block writes.

    A test that the flag holds (a filter of it alone, its negation, a rule's
    head) is true exactly where its bridge holds a row.
    """
    with stored_references(_CURRENT.stored_reference_ids | {id(node)}):
        yield


def _join_table_alias(node: Any, owner: Any, alias: str) -> str:
    """The alias of a relationship's property reached through a join-table relationship."""
    fields = _fields(node)
    if "relationship_path" in fields:
        path = fields["relationship_path"]
    else:
        path = getattr(owner, "__dict__", {}).get("relationship_path")
    if path is None:
        return alias
    navigated = getattr(path, "__dict__", {}).get("prop_obj")
    if navigated is None or not isinstance(getattr(navigated, "mapped_to", None), JoinTable):
        return alias
    source_alias = _alias(_fields(path).get("concept_ref"))
    return f"jt_{source_alias}\x01{navigated.name}\x01{alias}"


# ----------------------------------------------------------------------
# Relationship calls, valued or not
# ----------------------------------------------------------------------


def _valued_call(name: Any, source: Any, target: Any, value: Any, indexes: Any) -> str:
    return (
        "[27," + escape(name) + "," + escape(_alias(source)) + ",[5,," + escape(_alias(target))
        + "]" + serialize_node(value) + "".join(serialize_node(i) for i in indexes) + "]"
    )  # fmt: skip


def _write_property_call(node: Any) -> str:
    prop_ref, target = node.prop_ref, node.target
    if isinstance(prop_ref, PropertyReference):
        ref_fields = _fields(prop_ref)
        prop = ref_fields.get("prop_obj")
        concept_to_concept = getattr(prop, "is_concept_to_concept", False)
        if (
            isinstance(target, tuple)
            and len(target) >= 2
            and concept_to_concept
            and getattr(prop, "target_type", None) is not None
        ):
            return _valued_call(
                ref_fields.get("name"), ref_fields.get("concept_ref"), target[0], target[1],
                target[2:],
            )  # fmt: skip
    else:
        ref_fields = getattr(prop_ref, "__dict__", {})
        concept_to_concept = getattr(ref_fields.get("prop_obj"), "is_concept_to_concept", False)
    if not concept_to_concept:
        if target is None:
            return "[2," + _EQUALS + ",," + serialize_node(prop_ref) + _NULL + "]"
        if target is True:
            with as_flag_test(prop_ref):
                return serialize_node(Expression(prop_ref, "=", target))
        return serialize_node(Expression(prop_ref, "=", target))
    return (
        "[14," + escape(ref_fields.get("name")) + "," + escape(_alias(ref_fields.get("concept_ref")))
        + ",[5,," + escape(_alias(target)) + "]]"
    )  # fmt: skip


def _write_relationship_call(node: Any) -> str:
    rel, args = node.rel, node.args
    if len(args) == 3 and is_ternary_relationship(rel):
        return _ternary_call(rel, *args)
    if (
        len(args) >= 3
        and getattr(rel, "is_concept_to_concept", False)
        and getattr(rel, "value_type", None) is not None
    ):
        return _valued_call(rel.name, args[0], args[1], args[-1], args[2:-1])
    if isinstance(rel, GraphAlgorithmRelationship):
        return _serialize_graph_algorithm(node)
    if getattr(rel, "is_concept_to_concept", True):
        optional = _OPTIONAL_FLAG if getattr(node, "is_optional", False) else ""
        return (
            "[14," + escape(rel.name) + "," + escape(_alias(args[0])) + ",[5,,"
            + escape(_alias(args[1])) + "]" + optional + "]"
        )  # fmt: skip
    roles = getattr(rel, "extra_primitive_roles", None) or ()
    if roles and len(args) == len(roles) + 2:
        indexes = "".join(serialize_node(arg) for arg in args[1:-1])
        column = "[1," + escape(rel.name) + "," + escape(_alias(args[0])) + indexes + "]"
        return "[2," + _EQUALS + ",," + column + _operand(args[-1]) + "]"
    target = True if len(args) == 1 else args[1]
    reference = PropertyReference(args[0], rel.name, rel)
    if target is True:
        with as_flag_test(reference):
            return serialize_node(Expression(reference, "=", target))
    return serialize_node(Expression(reference, "=", target))


def _ternary_call(rel: Any, source: Any, middle: Any, target: Any) -> str:
    """A bridge row of `rel` from `source` to `target` whose middle column holds `middle`'s
    key (as text): a call, never a read of ``source.rel``, so that it is a row of its own
    wherever it stands (a negation or an existence test reads its own bridge row, joined
    on the roles bound outside it, and never the row a positive call beside it read)."""
    middle_key = FunctionCallExpression("cast", [_key_of(middle), "VARCHAR"])
    return (
        "[27," + escape(rel.name) + "," + escape(_alias(source)) + ",[5,,"
        + escape(_alias(target)) + "]" + serialize_node(middle_key) + "]"
    )  # fmt: skip


def _key_of(participant: Any) -> Any:
    """The key column of a relationship participant, as a property read on it."""
    return getattr(participant, get_pk_column(participant))


# ----------------------------------------------------------------------
# Operators, negation, presence, aliases
# ----------------------------------------------------------------------

_OPERATOR_TYPES = {"&": "3", "|": "4"}


def _write_operator(node: Any) -> str:
    # The commonest node of every query: its operand slots written here,
    # without a call of their own.
    op, left, right = node.op, node.left, node.right
    return (
        "[" + _OPERATOR_TYPES.get(op, "2") + "," + escape(op) + ",,"
        + (_NULL if left is None else serialize_node(left))
        + (_NULL if right is None else serialize_node(right)) + "]"
    )  # fmt: skip


def _write_values(node: Any) -> str:
    return (
        "[2," + escape(node.op) + ",," + serialize_node(node.left) + serialize_node(node.right)
        + serialize_node(node.sol_index) + "]"
    )  # fmt: skip


def _write_negation(node: Any) -> str:
    operand = tested = node.expr
    if isinstance(tested, PropertyReferenceCall):
        prop = _fields(tested.prop_ref).get("prop_obj")
        if not getattr(prop, "is_concept_to_concept", False):
            tested = Expression(tested.prop_ref, "=", tested.target)
    if not node.strict_sql and isinstance(tested, Expression) and tested.op in ("=", "=="):
        left, right = tested.left, tested.right
        differs = Expression(left, "!=", right)
        missing = NegatedExpression(PresenceExpression(left))
        return serialize_node(Expression(differs, "|", missing))
    if isinstance(tested, PropertyReference):
        present = apply_presence_semantics(tested)
        if present is not tested:
            return serialize_node(NegatedExpression(present, strict_sql=node.strict_sql))
    return "[6,NOT,," + serialize_node(operand) + "]"


def _write_presence(node: Any) -> str:
    return "[8,IS NOT NULL,," + serialize_node(node.expr) + "]"


def _write_alias(node: Any) -> str:
    text = serialize_node(node.expr)
    return "[7," + escape(node.alias_name) + ",," + text + "]"


# ----------------------------------------------------------------------
# Aggregates, function calls, distinct, case chains
# ----------------------------------------------------------------------


def _write_aggregate(node: Any) -> str:
    fields = _fields(node)
    over = fields.get("_over") or ()
    if any(not isinstance(entry, ConceptReference) for entry in over):
        raise ValueError(_MULTI_ARGUMENT_MESSAGE.format(func=node.func))
    text = serialize_node(node.arg)
    separator = fields.get("_sep")
    if separator is not None:
        text += "[6,string_join_sep,," + serialize_node(separator) + "]"
    filters = node._filters
    if filters:
        text += "[11,,," + "".join(serialize_node(f) for f in filters) + "]"
    per = node._per
    if per:
        text += "[12,,," + "".join(serialize_node(g) for g in per) + "]"
    elif id(node) in _CURRENT.scalar_agg_ids:
        text += _SCALAR_FLAG
    return "[6," + escape(node.func.lower()) + ",," + text + "]"


def _write_function_call(node: Any) -> str:
    args = node.args
    if node.func_name.lower() == "join" and len(args) >= 2 and isinstance(args[0], list):
        items = "".join(_operand(item) for item in args[0])
        return "[6,join,," + _operand(args[1]) + items + "]"
    return (
        "[6," + escape(node.func_name) + ",," + "".join(_function_argument(a) for a in args) + "]"
    )


def _function_argument(arg: Any) -> str:
    """A function argument: None is the null constant, so every argument keeps
    its place; a Python list keeps its own order, since a function may pair it
    with another (the keys and values of a map)."""
    if type(arg) is list:
        return "[26,,," + "".join(_operand(item) for item in arg) + "]"
    return _operand(arg)


def _write_distinct(node: Any) -> str:
    return "[6,distinct,," + "".join(serialize_node(e) for e in node.exprs) + "]"


def _write_case_chain(node: Any) -> str:
    return "[6,coalesce,," + "".join(serialize_node(arm) for arm in node.arms) + "]"


# ----------------------------------------------------------------------
# Windows, ranking and top
# ----------------------------------------------------------------------


def _partition(node: Any) -> str:
    return "[12,,," + "".join(serialize_node(g) for g in node.grouping) + "]"


def _sort_keys(keys: Any, default_direction: str) -> str:
    text = "[6,sort_keys,,"
    for key in keys:
        text += sort_key_node(key, default_direction)
    return text + "]"


def sort_key_node(key: Any, default_direction: str) -> str:
    """One ordering term: ``[6,sort_key_<direction>,,<expression>]``."""
    fields = getattr(key, "__dict__", {})
    expression = fields["expr"] if "expr" in fields else key
    direction = fields.get("direction", default_direction)
    return (
        "[6,sort_key_"
        + keyword(direction, "a sort direction")
        + ",,"
        + (serialize_node(expression) + "]")
    )


def _window_name(node: Any, name: Any) -> str:
    return keyword(name, f"the function of a {type(node).__name__}")


def _write_rank(node: Any) -> str:
    name = _window_name(node, getattr(node, "func", "rank"))
    return "[6," + name + ",," + _partition(node) + _sort_keys(node.sort_keys, "ASC") + "]"


def _write_value_window(node: Any) -> str:
    index = "" if node.index is None else "[6,window_index,," + serialize_node(node.index) + "]"
    return (
        "[6," + _window_name(node, node.func) + ",," + serialize_node(node.arg)
        + _partition(node) + _sort_keys(node.sort_keys, "ASC") + index + "]"
    )  # fmt: skip


def limit_text(limit: Any) -> str:
    """A top limit as its node text: digits, or the parameter marker."""
    if isinstance(limit, Parameter):
        return escape(sql_string_literal("__DREV_PARAM_" + limit.name + "__"))
    if isinstance(limit, int) and not isinstance(limit, bool) and limit >= 0:
        return str(limit)
    raise ValueError(
        f"drev: a top limit must be a non-negative integer or a Parameter, got {limit!r}"
    )


def _write_top(node: Any) -> str:
    if not getattr(node, "grouping", None):
        # Unpartitioned, it limits the whole query (the query's options say how).
        return _ALWAYS_TRUE
    kind = _window_name(node, getattr(node, "kind", "top"))
    return (
        "[6," + kind + "," + limit_text(node.limit) + "," + _partition(node)
        + _sort_keys(node.sort_keys, "DESC") + "]"
    )  # fmt: skip


def _write_cumsum(node: Any) -> str:
    return (
        "[6,cumsum_asc,," + serialize_node(node.arg) + _partition(node)
        + _sort_keys(node.sort_keys, "ASC") + "]"
    )  # fmt: skip


def _write_cumulative(node: Any) -> str:
    return (
        "[6,cum" + _window_name(node, node.func) + "_asc,," + serialize_node(node.arg)
        + _partition(node) + _sort_keys(node.sort_keys, "ASC") + "]"
    )  # fmt: skip


def _write_window_aggregate(node: Any) -> str:
    return (
        "[6," + _window_name(node, node.func) + "_over,," + serialize_node(node.arg)
        + _partition(node) + "]"
    )  # fmt: skip


def _write_lag_lead(node: Any) -> str:
    default = (
        "" if node.default is None else "[6,lag_default,," + serialize_node(node.default) + "]"
    )
    return (
        "[6," + _window_name(node, node.func) + ",," + serialize_node(node.arg) + _partition(node)
        + _sort_keys(node.sort_keys, "ASC") + "[6,lag_offset,," + serialize_node(node.offset)
        + "]" + default + "]"
    )  # fmt: skip


# ----------------------------------------------------------------------
# Primitive variables, wrappers, path accessors, embedded queries
# ----------------------------------------------------------------------


def _wrapper_name(wrapper: Any) -> str:
    fields = getattr(wrapper, "__dict__", {})
    if "_wrapper_name" in fields:
        return fields["_wrapper_name"]
    try:
        return wrapper.name
    except AttributeError:
        return ""


def _embedded_column(projections: Any, idx: int) -> str:
    name = getattr(projections[idx], "var_name", None)
    return name if name is not None else f"col_{idx}"


def _write_primitive(node: Any) -> str:
    return "[0," + escape(node.var_name) + ",Primitive]"


def _write_data_frame(node: Any) -> str:
    name = escape(_wrapper_name(node))
    return "[0," + name + "," + name + "]"


def _write_data_column(node: Any) -> str:
    return "[1," + escape(node.name) + "," + escape(_wrapper_name(node.wrapper)) + "]"


def _write_path_accessor(node: Any) -> str:
    column = _PATH_ACCESSOR_COLUMNS[type(node)]
    return "[1," + escape(column) + "," + escape(node.traversal.alias) + "]"


def _no_query_writer(node: Any) -> str:
    raise RuntimeError("drev: no query serialiser is installed to write an embedded query")


# The query serialiser builds on this module and installs itself here when it
# loads, so a query met as a node is written by it.
_query_writer: list[Callable[[Any], str]] = [_no_query_writer]


def install_query_writer(writer: Callable[[Any], str]) -> None:
    """Make `writer` (the query serialiser) write every query met as a node."""
    _query_writer[0] = writer


def _write_embedded_query(node: Any) -> str:
    return _query_writer[0](node)


def _write_union_column(node: Any) -> str:
    union = node.union_query
    column = _embedded_column(union.queries[0].projections, node.idx)
    return "[1," + escape(column) + "," + escape(union.alias) + "]"


def _write_query_column(node: Any) -> str:
    query = node.query
    return (
        "[1,"
        + escape(_embedded_column(query.projections, node.idx))
        + ","
        + escape(query.alias)
        + "]"
    )


def _write_parameter(node: Any) -> str:
    return "[5,," + escape(sql_string_literal("__DREV_PARAM_" + node.name + "__")) + "]"


# ----------------------------------------------------------------------
# Collections and literals
# ----------------------------------------------------------------------


def _write_list(node: Any) -> str:
    try:
        items = sorted(node)
    except TypeError:
        # Items that cannot be compared (mixed kinds, None, DSL nodes) keep
        # the container's own order.
        items = list(node)
    return "[26,,," + "".join(serialize_node(item) for item in items) + "]"


def _write_literal(node: Any) -> str:
    return "[5,," + escape(literal_text(node)) + "]"


def _write_other(node: Any) -> str:
    """Dates and times as typed literals, numpy scalars as numbers; other objects refused."""
    value = plain_value(node)
    if value is not node:
        return serialize_node(value)
    return "[5,," + escape(literal_text(node)) + "]"


# Writers of the node classes matched exactly (a derived class is not).
_BY_CLASS: dict[type, Callable[[Any], str]] = {
    _CaseChain: _write_case_chain,
    RankExpression: _write_rank,
    ValueWindowExpression: _write_value_window,
    TopExpression: _write_top,
    CumsumExpression: _write_cumsum,
    CumulativeExpression: _write_cumulative,
    WindowAggExpression: _write_window_aggregate,
    LagLeadExpression: _write_lag_lead,
    PrimitiveReference: _write_primitive,
    DataFrameWrapper: _write_data_frame,
    DataColumnReference: _write_data_column,
    UnionQuery: _write_embedded_query,
    Query: _write_embedded_query,
    UnionColumnReference: _write_union_column,
    QueryColumnReference: _write_query_column,
    Parameter: _write_parameter,
}

_WRITERS: dict[type, Callable[[Any], str]] = {type(None): lambda node: ""}
