"""What relates the concepts of a constraint or an objective, and where its scope belongs.

The engine grounds a constraint once per binding of its outer concept
variables (those read outside its sums, and the sums' ``per`` keys), and
each sum over the rows of the concepts it reads that agree with that
binding. Concepts nothing relates are bound independently: every pairing of
their rows, a Cartesian product solved without a word. A query refuses the
same as a forgotten ``where(...)``; a problem refuses it when the constraint
or the objective is declared, naming the concepts.

What relates concepts here: a scope filter (a requirement's ``where``), a
sum's own ``where(...)``, a relationship call or comparison inside either,
and a navigation step (``use.item.qty`` relates the use and its item). A
product of two concepts' values does not: it is what is summed, not a
condition on which rows pair. Neither does a ``per`` key, which says what is
grouped by. A sum that reads no outer variable (``sum(item.qty) <=
box.cap``) ranges over its own rows whatever the instance: it only needs its
own concepts related. An identity lookup (``Item.to_identity(code="a")``)
names one entity, so pairing with it multiplies nothing.

A requirement scoped by ``where`` relates what its filters name
(``m.where(item.box(box)).require(sum(item.qty).per(box) <= box.cap)``
relates each item to its box): the engine reads the scope into every query
of the constraint, so its instances are the groups the scope's rows reach,
as the requirement's own check takes them.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.connectivity import expression_variables, variables_of
from korvo_duckdb.compiler.utils import get_alias
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
)

__all__ = ["refuse_unrelated_concepts"]

_SINGLE_CHILD = (AliasedExpression, PresenceExpression, NegatedExpression)


def _own(node: Any, name: str) -> Any:
    """A member the node holds itself: references answer unknown names as properties."""
    fields = getattr(node, "__dict__", None)
    return fields.get(name) if isinstance(fields, dict) else None


def _concepts(*expressions: Any) -> list:
    """The concept variables of `expressions`, in walk order."""
    return [v for v in variables_of(*expressions) if isinstance(v, (Concept, ConceptReference))]


def _free(variables: list) -> list:
    """Those of `variables` not pinned to one entity by an identity lookup."""
    return [v for v in variables if not _own(v, "lookup_fields")]


def _outside_and_sums(node: Any, outside: list, sums: list) -> None:
    """Split `node` into what is read outside its aggregates (`outside`) and the aggregates."""
    if node is None or isinstance(node, (str, int, float, bool)):
        return
    if isinstance(node, AggregateExpression):
        sums.append(node)
        # The groups of a sum are bound per instance, as what stands outside it.
        outside.extend(_own(node, "_per") or ())
        return
    if isinstance(node, Expression):
        _outside_and_sums(node.left, outside, sums)
        _outside_and_sums(node.right, outside, sums)
    elif isinstance(node, _SINGLE_CHILD):
        _outside_and_sums(node.expr, outside, sums)
    elif isinstance(node, DistinctExpression):
        for item in node.exprs:
            _outside_and_sums(item, outside, sums)
    elif isinstance(node, FunctionCallExpression):
        for arg in node.args:
            for item in arg if isinstance(arg, list) else (arg,):
                _outside_and_sums(item, outside, sums)
    else:
        outside.append(node)


def _nested_sums(sums: list) -> Iterator[AggregateExpression]:
    """Every aggregate of `sums`, those inside their arguments and filters too."""
    pending = list(sums)
    while pending:
        agg = pending.pop()
        yield agg
        inner: list = []
        for node in (agg.arg, *(_own(agg, "_filters") or ())):
            _outside_and_sums(node, [], inner)
        pending.extend(inner)


class _Components:
    """Union-find over concept variables by alias, with the concept each alias names."""

    def __init__(self) -> None:
        self.parent: dict = {}
        self.names: dict = {}

    def key(self, variable: Any) -> str:
        alias = get_alias(variable)
        if alias not in self.parent:
            self.parent[alias] = alias
            target = variable.concept if isinstance(variable, ConceptReference) else variable
            self.names[alias] = _own(target, "_concept_name") or alias
        return alias

    def find(self, key: str) -> str:
        while self.parent[key] != key:
            self.parent[key] = self.parent[self.parent[key]]
            key = self.parent[key]
        return key

    def relate(self, variables: Iterable[Any]) -> None:
        keys = [self.key(v) for v in variables]
        for key in keys[1:]:
            self.parent[self.find(key)] = self.find(keys[0])

    def apart(self, variables: Iterable[Any]) -> list:
        """The groups, as lists of concept names, that `variables` fall into; one when related."""
        groups: dict = {}
        for variable in variables:
            key = self.key(variable)
            groups.setdefault(self.find(key), {})[self.names[key]] = None
        return [list(names) for names in groups.values()]


def _relate_condition(components: _Components, condition: Any) -> None:
    """A condition relates every concept it reads, and those its relationship calls name."""
    found = expression_variables(condition)
    variables = [*found, *found.kwarg_concepts]
    components.relate(v for v in variables if isinstance(v, (Concept, ConceptReference)))


def _relate_navigations(components: _Components, variables: Iterable[Any]) -> None:
    """A concept reached by a navigation step is related to where the step starts."""
    for variable in variables:
        path = _own(variable, "relationship_path")
        if path is not None:
            components.relate([variable, *_concepts(path)])


def refuse_unrelated_concepts(call: str, what: str, expression: Any, scope: Iterable[Any]) -> None:
    """Raise ValueError when `expression` under `scope` pairs concepts nothing relates.

    `call` names the public call (``Problem.satisfy``), `what` the thing it
    declares (``constraint 'cap'``), both for the message.
    """
    scope = list(scope)
    outside: list = []
    top: list = []
    _outside_and_sums(expression, outside, top)
    sums = list(_nested_sums(top))
    components = _Components()
    everything = _concepts(expression, *scope)
    for variable in everything:
        components.key(variable)
    _relate_navigations(components, everything)
    for condition in scope:
        _relate_condition(components, condition)
    for agg in sums:
        for condition in _own(agg, "_filters") or ():
            _relate_condition(components, condition)
    # The instances: one per binding of what is read outside the sums.
    checks = [_concepts(*outside, *scope)]
    # Each sum: the rows it adds up pair with each other and with its instance.
    for agg in sums:
        checks.append(
            _concepts(agg.arg, *(_own(agg, "_filters") or ()), *(_own(agg, "_per") or ()))
        )
    for variables in checks:
        # An identity lookup names one entity: pairing with it multiplies nothing.
        groups = components.apart(_free(variables))
        if len(groups) > 1:
            raise ValueError(_unrelated_message(call, what, groups))


def _unrelated_message(call: str, what: str, groups: list) -> str:
    names = ", ".join(name for group in groups for name in group)
    first, second = groups[0][0], groups[1][0]
    return (
        f"{call}: {names} are all referenced in {what}, but nothing relates them -- solving "
        f"it as-is would pair every {first} with every {second} (a Cartesian product) and "
        "report that product's optimum. Relate them with a condition in the sum's "
        f".where(...) or the requirement's where(...), e.g. .where({first.lower()}."
        f"some_link({second.lower()}))."
    )
