"""The modelling language as free functions that find their model from their arguments.

`where`, `select`, `define` and `require` run on the model whose concepts their
arguments use (refusing two models in one call), else on the thread's active
model; `data` always uses the active model. The set operations take the model
of their first input that has one.

>>> adults = where(Person.age >= 18).select(Person.name)  # doctest: +SKIP
>>> both = union(where(A.x > 1).select(A.x), where(B.y < 0).select(B.y))  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.utils import extract_variables
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import (
    ConceptReference,
    EntityCreation,
    PropertyFact,
    RelationshipFact,
)
from korvo_duckdb.expression import (
    BaseExpression,
    Expression,
    FunctionCallExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    check_alias_name,
)
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.query import Query, get_active_model
from korvo_duckdb.relationship import AliasedExpression, DistinctExpression, NegatedExpression
from korvo_duckdb.std.aggregates import asc, desc, rank
from korvo_duckdb.types import PrimitiveReference
from korvo_duckdb.union_query import UnionQuery

__all__ = [
    "New",
    "alias",
    "concat",
    "data",
    "define",
    "distinct",
    "except_",
    "find_primitive_references",
    "intersect",
    "not_",
    "not_sql",
    "rank_asc",
    "rank_desc",
    "require",
    "select",
    "union",
    "where",
]

_TWO_MODELS = (
    "this call references concepts from more than one Model -- concepts from different "
    "models don't share a connection or catalog and can't be combined in a single "
    "where()/select() call."
)


# ----------------------------------------------------------------------
# Model inference and the entry points
# ----------------------------------------------------------------------


def _infer_model(*args: Any) -> Any:
    """The one model the concepts in `args` belong to, or None when they name none."""
    found: set = set()
    for arg in args:
        extract_variables(arg, found)
        # A fact about a new entity belongs to its concept's model, even when
        # none of its values names a concept.
        for creation in _creations_in(arg):
            found.add(creation._concept)
    models: list = []
    for variable in found:
        if isinstance(variable, Concept):
            concept = variable
        elif isinstance(variable, ConceptReference):
            concept = variable.concept
        else:
            continue
        model = concept.__dict__.get("model")
        if model is not None and all(model is not seen for seen in models):
            models.append(model)
    if len(models) > 1:
        raise ValueError(_TWO_MODELS)
    return models[0] if models else None


def _creations_in(fact: Any) -> list:
    if isinstance(fact, EntityCreation):
        return [fact]
    if isinstance(fact, PropertyFact):
        return [fact.entity_creation]
    if isinstance(fact, RelationshipFact):
        return [end for end in (fact._source, fact._target) if isinstance(end, EntityCreation)]
    return []


def _model_for(args: tuple) -> Any:
    model = _infer_model(*args)
    return model if model is not None else get_active_model()


def where(*filters: Any) -> Query:
    """Starts a query context with initial filters."""
    return _model_for(filters).where(*filters)


def select(*projections: Any) -> Query:
    """Starts a query context with projections."""
    return _model_for(projections).select(*projections)


def define(*rules: Any) -> Any:
    """Declarative rule definition."""
    return _model_for(rules).define(*rules)


@checked_options()
def require(*conditions: Any, name: str | None = None) -> Any:
    """Register each condition as a requirement on the model it belongs to.

    A trailing string is the name; several conditions named "audit" become
    audit_1, audit_2, ... One condition gives its handle, several a list.

    >>> require(Person.age >= 0, "non_negative_age")  # doctest: +SKIP
    """
    given = list(conditions)
    if given and isinstance(given[-1], str):
        if name is not None:
            raise TypeError("require() got a name both positionally and as a keyword")
        name = given.pop()
    if not given:
        raise TypeError("require() needs at least one condition")
    handles = []
    for position, condition in enumerate(given, start=1):
        model = _model_for((condition,))
        if name is None:
            chosen = None
        elif len(given) == 1:
            chosen = name
        else:
            chosen = f"{name}_{position}"
        handles.append(model.require(condition, name=chosen))
    return handles[0] if len(handles) == 1 else handles


def data(frame: Any, columns: Any = None) -> Any:
    """The active model's `data`: a DataFrame as a named data source.

    Input that is not a DataFrame is made one first, `columns` naming its
    columns; a DataFrame is used as it is.

    >>> pairs = data([(1, "a"), (2, "b")], columns=["id", "code"])  # doctest: +SKIP
    """
    import pandas as pd

    if not isinstance(frame, pd.DataFrame):
        frame = pd.DataFrame(frame, columns=columns)
    return get_active_model().data(frame)


def New(concept: Any, *args: Any, **kwargs: Any) -> Any:  # noqa: N802 - the DSL's spelling
    """Another name for `concept.new(...)`, every argument passed through untouched."""
    return concept.new(*args, **kwargs)


# ----------------------------------------------------------------------
# Ranking and negation
# ----------------------------------------------------------------------


def rank_asc(*sort_keys: Any) -> Any:
    """`rank` over each argument in ascending order: ``rank(asc(x), asc(y))``."""
    return rank(*(asc(key) for key in sort_keys))


def rank_desc(*sort_keys: Any) -> Any:
    """`rank` over each argument in descending order: ``rank(desc(x), desc(y))``."""
    return rank(*(desc(key) for key in sort_keys))


def _negation(exprs: tuple, strict_sql: bool, call: str) -> NegatedExpression:
    if not exprs:
        raise ValueError(f"{call} requires at least one expression")
    joined = exprs[0]
    for expr in exprs[1:]:
        joined = joined & expr
    return NegatedExpression(joined, strict_sql=strict_sql)


def not_(*exprs: Any) -> NegatedExpression:
    """Negates the expression logic."""
    return _negation(exprs, False, "not_")


def not_sql(*exprs: Any) -> NegatedExpression:
    """SQL's three-valued NOT of the expression (or of the conjunction of several).

    Unlike `not_`, a negated equality does not hold where its left operand has no value.
    """
    return _negation(exprs, True, "not_sql")


# ----------------------------------------------------------------------
# Primitive variables of a condition
# ----------------------------------------------------------------------


def find_primitive_references(expr: Any) -> list:
    """The primitive variables `expr` mentions, each variable name once, in walk order."""
    found: dict = {}

    def visit(node: Any) -> None:
        if node is None:
            return
        if isinstance(node, PrimitiveReference):
            found.setdefault(node.var_name, node)
        elif isinstance(node, Expression):
            visit(node.left)
            visit(node.right)
        elif isinstance(node, (NegatedExpression, PresenceExpression, AliasedExpression)):
            visit(node.expr)
        elif isinstance(node, FunctionCallExpression):
            for arg in node.args:
                visit(arg)
        elif isinstance(node, AggregateExpression):
            visit(node.arg)
            for item in node._filters:
                visit(item)
            for item in node._per:
                visit(item)
        elif isinstance(node, PropertyReference):
            visit(node.concept_ref)
        elif isinstance(node, PropertyReferenceCall):
            visit(node.prop_ref)
            visit(node.target)
        elif isinstance(node, RelationshipCall):
            visit(node.rel)
            for arg in node.args:
                visit(arg)

    visit(expr)
    return list(found.values())


# ----------------------------------------------------------------------
# Set operations, aliases and distinct projections
# ----------------------------------------------------------------------


def _is_bare_aggregate_expression(node: Any) -> bool:
    if isinstance(node, AggregateExpression):
        return True
    if not isinstance(node, Expression):
        return False
    return _is_bare_aggregate_expression(node.left) or _is_bare_aggregate_expression(node.right)


def _combine_queries(queries: tuple, set_op: str) -> UnionQuery:
    model = None
    for query in queries:
        if _carries_model(query):
            model = _model_of(query)
            break
    if model is None:
        model = get_active_model()
    word = set_op.lower()
    branches: list = []
    for query in queries:
        if not isinstance(query, BaseExpression):
            branches.append(query)
            continue
        wrapper = Query(model)
        wrapper.filters = [query]
        wrapper.projections = find_primitive_references(query)
        if not wrapper.projections and _is_bare_aggregate_expression(query):
            raise TypeError(
                f"{word}(...) received {query!r}, a bare aggregate expression, not a query -- "
                f"{word}(...) combines the ROW SETS of same-shaped queries (a SQL UNION), it "
                "does not add scalar values together. Use plain addition instead, e.g. sum(a) "
                f"+ sum(b) + sum(c), not {word}(sum(a), sum(b), sum(c))."
            )
        if not wrapper.projections and isinstance(query, PropertyReference):
            raise TypeError(
                f"{word}(...) received {query!r}, which isn't something this can turn into a "
                "query column -- a bare property reference like A.id has no query to union; "
                f"build a proper single-column query first, e.g. {word}(where(...)"
                ".select(A.id.alias('id')), ...)."
            )
        branches.append(wrapper)
    return UnionQuery(branches, set_op)


def _carries_model(value: Any) -> bool:
    return isinstance(value, (Query, UnionQuery, Concept)) or "model" in getattr(
        value, "__dict__", {}
    )


def _model_of(value: Any) -> Any:
    if isinstance(value, UnionQuery):
        return value.model
    return value.__dict__.get("model")


def union(*queries: Any) -> UnionQuery:
    """Performs union query combination."""
    return _combine_queries(queries, "UNION")


def concat(*queries: Any) -> UnionQuery:
    """Concatenates query results without deduplication (UNION ALL)."""
    return _combine_queries(queries, "UNION ALL")


def intersect(*queries: Any) -> UnionQuery:
    """Performs intersect query combination."""
    return _combine_queries(queries, "INTERSECT")


def except_(*queries: Any) -> UnionQuery:
    """Performs except query combination."""
    return _combine_queries(queries, "EXCEPT")


def alias(expr: Any, alias_name: Any) -> AliasedExpression:
    """Aliases an expression projection."""
    if expr is None:
        raise ValueError(
            f"alias(expr, {alias_name!r}) received expr=None -- did you forget to build the "
            "expression before aliasing it?"
        )
    check_alias_name(alias_name)
    return AliasedExpression(expr, alias_name)


def distinct(*exprs: Any) -> DistinctExpression:
    """Forces distinct projection."""
    return DistinctExpression(exprs)
