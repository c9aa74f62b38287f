"""Regular path query patterns over relationships.

This is the start of the pattern algebra; it holds so far the label atoms,
sequences and repetitions that relationship steps build (`repeat`, `label`,
`star`, `plus` and `opt` on a relationship or a reference to one).
Alternation, the regular-expression text, relationship specs and the query
itself arrive with the paths layer.

Relationship steps build these patterns, so this module imports none of the
node or declaration modules: it tells relationships and concepts apart
through `node_kinds`.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import node_kinds


class Pattern:
    """A node of a regular path pattern; ``a >> b`` is the sequence of a and b."""

    def __rshift__(self, other: Any) -> Seq:
        return Seq(self, other)

    def __rrshift__(self, other: Any) -> Seq:
        return Seq(other, self)


def _as_pattern(value: Any) -> Pattern:
    """A pattern for `value`: a pattern itself, or a label atom for a relationship."""
    if isinstance(value, Pattern):
        return value
    relationship = node_kinds.Relationship
    if isinstance(value, relationship):
        return Label(value)
    if isinstance(getattr(value, "prop_obj", None), relationship):
        return Label(value)
    raise TypeError(f"Cannot use {type(value).__name__} as an RPQ pattern operand")


class Label(Pattern):
    """One edge-label atom over a relationship, or a reference to one."""

    def __init__(self, relationship: Any, label: Any = None) -> None:
        self.relationship = relationship
        rel_obj = relationship.prop_obj if hasattr(relationship, "prop_obj") else relationship
        self._rel_obj = rel_obj
        if label is None:
            label = rel_obj.name if hasattr(rel_obj, "name") else str(rel_obj)
        # The walker's pattern grammar quotes labels in backticks, with no escape.
        if "`" in str(label):
            raise ValueError(
                f"RPQ label {label!r} cannot contain a backtick (drev_rpq_walk's regex "
                "grammar has no escape sequence for one)"
            )
        self.label = label


class Seq(Pattern):
    """Concatenation: the child patterns match one after another."""

    def __init__(self, *patterns: Any) -> None:
        flattened: list = []
        for operand in patterns:
            pattern = _as_pattern(operand)
            if isinstance(pattern, Seq):
                flattened.extend(pattern.patterns)
            else:
                flattened.append(pattern)
        self.patterns = flattened


class Repeat(Pattern):
    """Repetition of one child pattern; `max_hops` None means unbounded."""

    def __init__(self, pattern: Any, min_hops: Any = 0, max_hops: Any = None) -> None:
        self.pattern = _as_pattern(pattern)
        self.min_hops = min_hops
        self.max_hops = max_hops


class RepeatPattern(Repeat):
    """A relationship repeated between `min_hops` and `max_hops` hops."""

    def __init__(self, relation: Any, min_hops: Any, max_hops: Any) -> None:
        super().__init__(Label(relation), min_hops, max_hops)
        self.relation = relation

    def __repr__(self) -> str:
        return f"{self.relation}.repeat({self.min_hops}, {self.max_hops})"


def star(pattern: Any) -> Repeat:
    """Zero or more repetitions."""
    return Repeat(pattern, 0, None)


def plus(pattern: Any) -> Repeat:
    """One or more repetitions."""
    return Repeat(pattern, 1, None)


def opt(pattern: Any) -> Repeat:
    """Zero or one repetition."""
    return Repeat(pattern, 0, 1)


def repeat(pattern: Any, min_hops: Any, max_hops: Any = None) -> Repeat:
    """`min_hops` to `max_hops` repetitions; an omitted maximum is unbounded."""
    return Repeat(pattern, min_hops, max_hops)


class Selector:
    """Which paths of a regular path query are kept, by name; counted ones are pairs."""

    ANY = "ANY"
    ANY_SHORTEST = "ANY_SHORTEST"
    ALL_SHORTEST = "ALL_SHORTEST"
    REACHABLE = "REACHABLE"

    @staticmethod
    def SHORTEST(k: int) -> tuple:
        """The `k` shortest paths per pair."""
        return ("SHORTEST_K", k)

    @staticmethod
    def SHORTEST_GROUPS(k: int) -> tuple:
        """The paths of the `k` shortest lengths per pair."""
        return ("SHORTEST_K_GROUPS", k)


class Restrictor:
    """What a path may repeat: WALK anything, TRAIL no edge, ACYCLIC no node, SIMPLE no node but the start."""

    WALK = "WALK"
    TRAIL = "TRAIL"
    SIMPLE = "SIMPLE"
    ACYCLIC = "ACYCLIC"


_RESTRICTORS = ("WALK", "TRAIL", "SIMPLE", "ACYCLIC")
_SELECTORS = (
    "ANY",
    "ANY_SHORTEST",
    "ALL_SHORTEST",
    "REACHABLE",
    "ANY_K",
    "SHORTEST_K",
    "SHORTEST_K_GROUPS",
)
_SCALAR_STARTS = (str, int, float, bool)


class RpqQuery:
    """A regular path query from `start` along `pattern`; running it arrives with the paths layer."""

    def __init__(
        self,
        model: Any,
        start: Any,
        pattern: Any,
        end: Any = None,
        selector: Any = Selector.ANY_SHORTEST,
        restrictor: Any = Restrictor.WALK,
        start_where: Any = None,
    ) -> None:
        if restrictor not in _RESTRICTORS:
            raise ValueError(
                f"restrictor must be one of {sorted(_RESTRICTORS)}, got {restrictor!r}"
            )
        if isinstance(selector, tuple):
            if len(selector) != 2:
                raise ValueError(
                    f"rpq selector tuple must have exactly 2 elements (name, k), got {selector!r}"
                )
            name, k = selector
        else:
            name, k = selector, 0
        if name not in _SELECTORS:
            raise ValueError(f"selector must be one of {sorted(_SELECTORS)}, got {name!r}")
        if start_where is not None and not isinstance(start, node_kinds.Concept):
            raise ValueError("start_where is only valid when start is a Concept")
        self.model = model
        self.start = start
        self.pattern = pattern
        self.end = end
        self.selector = (name, k)
        self.restrictor = restrictor
        self.start_where = start_where
