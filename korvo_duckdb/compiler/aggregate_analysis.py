"""Which aggregates a query holds, how it is grouped, which aggregates are scalars.

The query serialiser runs this once per query, on its working lists:

1. every real aggregate outside another aggregate (`all_aggs`), windows' too;
2. the private-aggregate leak test: an aggregate whose own ``where(...)`` reads
   a variable nothing else in the query mentions, beside a second, different
   aggregate, keeps its ``per`` keys out of the query's GROUP BY;
3. the top-level aggregates and their ``per`` keys, the query's grouping set
   (aggregates inside windows are not top-level);
4. the aggregates used as scalars: no ``per`` of their own in a query grouped
   by other aggregates' keys; the node serialiser flags them.

An aggregate with an empty function carries one arm of a case chain and stands
for its value. Nothing here changes the query or its nodes.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.case_chain import _CaseChain
from korvo_duckdb.compiler.expression_equality import expressions_equal
from korvo_duckdb.compiler.operand_slots import (
    property_reference_class,
    slot_children,
    variable_classes,
)
from korvo_duckdb.compiler.ordered_var_set import _OrderedVarSet
from korvo_duckdb.compiler.tree import walk
from korvo_duckdb.compiler.utils import (
    extract_variables,
    get_alias,
    is_aggregate_or_window_shaped,
)

__all__ = ["AggregateAnalysis", "ROLLUP_WITH_PER_MESSAGE", "analyse_aggregates"]

ROLLUP_WITH_PER_MESSAGE = (
    "drev: rollup(...) cannot be combined with an aggregate's own .per(...) grouping in the "
    "same query -- drop .per(...) and let rollup(...) supply the whole query's GROUP BY "
    "dimensions."
)


@dataclass
class AggregateAnalysis:
    """What the serialiser settled about a query's aggregates and grouping."""

    all_aggs: list = field(default_factory=list)
    top_level_aggs: list = field(default_factory=list)
    grouping_set: _OrderedVarSet = field(default_factory=_OrderedVarSet)
    leaked_grouping_pairs: set = field(default_factory=set)
    projected_agg_ids: frozenset = frozenset()
    scalar_agg_ids: frozenset = frozenset()
    grouping: list = field(default_factory=list)
    is_rollup: bool = False


def _field(node: Any, name: str) -> Any:
    return node.__dict__.get(name)


def _per(agg: Any) -> list:
    return _field(agg, "_per") or []


def _filters(agg: Any) -> list:
    return _field(agg, "_filters") or []


_LEAVES = (str, int, float, bytes)
# Operands not worth a call: nothing, or a value of exactly one of these types.
_PLAIN_VALUES = frozenset({type(None), str, int, float, bytes, bool})


def _is_variable(value: Any) -> bool:
    return isinstance(value, variable_classes())


def _aliases(variables: Any) -> set:
    return {get_alias(v) for v in variables if _is_variable(v)}


def _variables_of(*expressions: Any) -> _OrderedVarSet:
    found = _OrderedVarSet()
    for expression in expressions:
        extract_variables(expression, found)
    return found


class _AggregateWalk:
    """One walk of a query's expressions for the collection and the leak test.

    The collection records the real aggregates that no aggregate holds, in
    walk order: every one joins `all_aggs`, those outside window functions
    are top-level too. Inside a real aggregate nothing is walked; an arm
    carrier stands for its value, a case chain for its arms.

    The leak test needs, for each aggregate under test, the variables the
    query reads outside it: every variable met outside aggregates (through
    property references' owners too), plus the ``per`` keys of every other
    aggregate met. Only the aggregate under test differs from test to test,
    so one walk keeps the variables and the aggregates it stopped at, and each
    test leaves out its own aggregate.

    Expressions known to hold no aggregate add nothing but outer variables:
    they wait in `deferred` and are walked only as far as a leak test needs
    (most queries hold no aggregate with filters of its own, so never).
    """

    def __init__(self, analysis: AggregateAnalysis) -> None:
        self.analysis = analysis
        self.outer_variables: list = []
        self.stops: list = []  # aggregates the outer walk stops at, in order met
        self.deferred: list = []
        # The variables of each deferred expression as the caller found them
        # (None where it did not say): a hint of which to walk first.
        self.deferred_hints: list = []
        self._hint_aliases: list | None = None
        self._outer_aliases: set = set()
        self._aliased_variables = 0

    def outer_aliases_covering(self, needed: set) -> set:
        """The aliases of the variables met outside aggregates, the deferred
        expressions walked one by one only until they include `needed` (all
        of them when they never do).

        Those whose hinted variables name a missing alias are walked first:
        whether `needed` is covered does not depend on the order, and the
        expression that covers it is seldom the first.
        """
        aliases = self._outer_aliases
        while True:
            variables = self.outer_variables
            for variable in variables[self._aliased_variables :]:
                aliases.add(get_alias(variable))
            self._aliased_variables = len(variables)
            missing = needed - aliases
            if not missing or not self.deferred:
                return aliases
            index = self._next_deferred(missing)
            node = self.deferred.pop(index)
            del self.deferred_hints[index]
            if self._hint_aliases is not None:
                del self._hint_aliases[index]
            self.visit(node, False, True, True)

    def _next_deferred(self, missing: set) -> int:
        """The first deferred expression hinted to name a missing alias, else the first.

        A hint's aliases are worked out when the scan first reaches it, and kept.
        """
        hinted = self._hint_aliases
        if hinted is None:
            hinted = self._hint_aliases = [None] * len(self.deferred_hints)
        hints = self.deferred_hints
        for index, names in enumerate(hinted):
            if names is None:
                hint = hints[index]
                if hint is None:
                    continue
                names = hinted[index] = {get_alias(v) for v in hint}
            if not missing.isdisjoint(names):
                return index
        return 0

    def visit(self, node: Any, collect: bool, top: bool, outer: bool) -> None:
        """`collect`: gather aggregates (`top`: outside any window); `outer`:
        gather what the leak test reads."""
        if node is None:
            return
        kind = type(node)
        role = _ROLES.get(kind)
        if role is None:
            role = _ROLES[kind] = _role_of(kind)
        if role is _LEAF:
            return
        if role is _AGGREGATE:
            if outer:
                self.stops.append(node)
            if collect:
                if node.func:
                    self.analysis.all_aggs.append(node)
                    if top:
                        self.analysis.top_level_aggs.append(node)
                else:
                    self.visit(node.arg, True, top, False)
            return
        if role is _VARIABLE:
            if outer:
                self.outer_variables.append(node)
            return
        if role is _REFERENCE:
            if outer:
                self.visit(node.__dict__.get("concept_ref"), False, top, True)
            return
        if collect and role is _CASE_CHAIN:
            for arm in node.arms:
                self.visit(arm, True, top, False)
            collect = False
            if not outer:
                return
        if collect and top and _window_shaped(node, kind):
            top = False
        for child in slot_children(node):
            if type(child) not in _PLAIN_VALUES:
                self.visit(child, collect, top, outer)


# What the walk does with nodes of a class, decided once per class.
_LEAF, _AGGREGATE, _VARIABLE, _REFERENCE, _CASE_CHAIN, _OTHER = (
    "leaf", "aggregate", "variable", "reference", "case chain", "other",
)  # fmt: skip
_ROLES: dict[type, str] = {}


_WINDOW_SHAPED: dict[type, bool] = {}


def _window_shaped(node: Any, kind: type) -> bool:
    """The shape test for a node that is no aggregate: its class alone decides it."""
    shaped = _WINDOW_SHAPED.get(kind)
    if shaped is None:
        shaped = _WINDOW_SHAPED[kind] = is_aggregate_or_window_shaped(node)
    return shaped


def _role_of(kind: type) -> str:
    if issubclass(kind, _LEAVES):
        return _LEAF
    if issubclass(kind, AggregateExpression):
        return _AGGREGATE
    if issubclass(kind, variable_classes()):
        return _VARIABLE
    if issubclass(kind, property_reference_class()):
        return _REFERENCE
    if issubclass(kind, _CaseChain):
        return _CASE_CHAIN
    return _OTHER


def _private_pairs(all_aggs: list, walk: _AggregateWalk) -> set:
    """(aggregate identity, key alias) of every key of every private aggregate.

    An aggregate is private when its argument or own filters read a variable,
    other than its own keys, that the rest of the query never mentions, while
    the query holds a second aggregate that differs from it.
    """
    leaked: set = set()
    stop_aliases: dict = {}
    for agg in all_aggs:
        if not _filters(agg):
            continue
        inner_aliases = _aliases(_variables_of(agg.arg, *_filters(agg)))
        inner_aliases -= _aliases(_per(agg))
        if not inner_aliases:
            continue
        # Other aggregates outside `agg` bring only their keys; their arguments
        # and filters count unless they equal `agg`.
        outer_aliases: set = set()
        for stop in walk.stops:
            if stop is not agg:
                if id(stop) not in stop_aliases:
                    stop_aliases[id(stop)] = _aliases(_variables_of(*_per(stop)))
                outer_aliases |= stop_aliases[id(stop)]
        others = [o for o in all_aggs if o is not agg and not expressions_equal(o, agg)]
        for other in others:
            outer_aliases |= _aliases(_variables_of(other.arg, *_filters(other)))
        outer_aliases |= walk.outer_aliases_covering(inner_aliases - outer_aliases)
        if inner_aliases <= outer_aliases:
            continue
        if others:
            leaked.update((id(agg), get_alias(key)) for key in _per(agg))
    return leaked


def _aggregates_in(keys: list) -> list:
    """The aggregates the keys hold, at any depth."""
    return [
        node
        for key in keys
        for node in walk(key)
        if type(node) is AggregateExpression and node.func
    ]


def _scalar_ids(analysis: AggregateAnalysis) -> frozenset:
    projected_grouping_set = _OrderedVarSet()
    for agg in analysis.top_level_aggs:
        if id(agg) in analysis.projected_agg_ids:
            projected_grouping_set.update(_per(agg))

    def is_scalar_marked(agg: Any) -> bool:
        if _per(agg):
            return False
        arg = agg.arg
        if any(expressions_equal(arg, key) for key in analysis.grouping_set):
            return False
        if id(agg) in analysis.projected_agg_ids:
            return bool(projected_grouping_set)
        return bool(analysis.grouping_set)

    return frozenset(id(agg) for agg in analysis.top_level_aggs if is_scalar_marked(agg))


def analyse_aggregates(
    query: Any,
    projections: list,
    filters: list,
    may_hold_aggregates: Callable[[int], bool] | None = None,
    variables_at: Callable[[int], Any] | None = None,
) -> AggregateAnalysis:
    """The aggregates, grouping and scalar aggregates of a query's working lists.

    `may_hold_aggregates(i)`, when given, tells whether the i-th expression
    (projections first, then filters) may hold an aggregate, a window or a
    case chain; one that cannot is walked only if a leak test needs its
    variables. `variables_at(i)`, when given, names the i-th expression's
    variables, so that such a test walks the expressions that can help it
    first. Raises ValueError for a rollup beside an aggregate's own ``per``
    keys.
    """
    analysis = AggregateAnalysis()
    walk = _AggregateWalk(analysis)

    def visit(nodes: list, first: int) -> None:
        for position, node in enumerate(nodes, first):
            if may_hold_aggregates is None or may_hold_aggregates(position):
                walk.visit(node, True, True, True)
            else:
                walk.deferred.append(node)
                walk.deferred_hints.append(None if variables_at is None else variables_at(position))

    visit(projections, 0)
    analysis.projected_agg_ids = frozenset(id(agg) for agg in analysis.top_level_aggs)
    visit(filters, len(projections))
    if analysis.all_aggs:
        analysis.leaked_grouping_pairs = _private_pairs(analysis.all_aggs, walk)
        # An aggregate a key holds (customers counted per their count of
        # orders) is a value of its own keys: the query is grouped by that
        # value, not by them.
        nested = [inner for agg in analysis.top_level_aggs for inner in _aggregates_in(_per(agg))]
        for agg in analysis.top_level_aggs:
            if any(agg is inner or expressions_equal(agg, inner) for inner in nested):
                continue
            for key in _per(agg):
                if (id(agg), get_alias(key)) not in analysis.leaked_grouping_pairs:
                    analysis.grouping_set.add(key)
        analysis.scalar_agg_ids = _scalar_ids(analysis)

    fields = query.__dict__
    analysis.grouping = list(fields.get("grouping") or [])
    analysis.is_rollup = bool(fields.get("_is_rollup", False))
    if analysis.grouping_set:
        if analysis.is_rollup:
            raise ValueError(ROLLUP_WITH_PER_MESSAGE)
        analysis.grouping = list(analysis.grouping_set)
    return analysis
