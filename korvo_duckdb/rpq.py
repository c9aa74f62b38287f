"""Regular path queries: patterns over relationship labels, and the query itself.

A pattern is a small value tree: one atom per relationship (`Label`),
concatenation (`Seq`, the ``>>`` operator), alternation (`Alt`, the ``|``
operator) and repetition (`Repeat`, with the builders `star`, `plus`, `opt`
and `repeat`). It prints itself as the regular expression the engine's walk
matches against edge labels (`to_regex_string`) and lists the relationships it
names as (label, source concept name, relationship name) triples
(`collect_relationship_specs`), from which the engine builds the labelled edge
relation the walk reads::

    >>> (Person.follows >> rpq.star(Person.works)).to_regex_string()  # doctest: +SKIP
    '(`follows`) . ((`works`)*)'

`RpqQuery` (``model.rpq(start, pattern, ...)``) is a checked, inert record of a
walk: its start (literal values or every row of one concept, optionally
filtered), pattern, end, `Selector` and `Restrictor`. It runs nothing; its
`paths()` gives the query variable whose columns a select projects, and the
engine performs the walk when that select runs.

Relationship steps build these patterns, so this module stands below the
expression nodes and imports none of them: it tells relationships and
concepts apart through `node_kinds`, and the path module hands down the
class of a query's result when it loads (`install_path_result`).
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import node_kinds, node_tree
from korvo_duckdb.keyword_options import whole_number

__all__ = [
    "Alt",
    "Label",
    "Pattern",
    "Repeat",
    "Restrictor",
    "RpqQuery",
    "Selector",
    "Seq",
    "alt",
    "install_path_result",
    "label",
    "opt",
    "plus",
    "repeat",
    "seq",
    "star",
]


class Pattern:
    """A node of a regular path pattern; ``a >> b`` is a sequence, ``a | b`` an alternation."""

    def __rshift__(self, other: Any) -> Seq:
        return Seq(self, other)

    def __rrshift__(self, other: Any) -> Seq:
        return Seq(other, self)

    def __or__(self, other: Any) -> Alt:
        return Alt(self, other)

    def __ror__(self, other: Any) -> Alt:
        return Alt(other, self)

    def to_regex_string(self) -> str:
        """The pattern in the walk's regular-expression syntax; every child parenthesised."""
        raise NotImplementedError

    def collect_relationship_specs(self) -> list:
        """(label, source concept name, relationship name) per atom, first appearance first, once each."""
        specs: list = []
        self._collect_relationship_specs(specs, set())
        return specs

    def _collect_relationship_specs(self, specs: list, seen: set) -> None:
        raise NotImplementedError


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
        # The walk's pattern grammar quotes labels in backticks, with no escape.
        if "`" in str(label):
            raise ValueError(
                f"RPQ label {label!r} cannot contain a backtick (drev_rpq_walk's regex "
                "grammar has no escape sequence for one)"
            )
        self.label = label

    def to_regex_string(self) -> str:
        return f"`{self.label}`"

    def _collect_relationship_specs(self, specs: list, seen: set) -> None:
        rel_obj = self._rel_obj
        key = (self.label, rel_obj.source_concept_name, rel_obj.name)
        if key not in seen:
            seen.add(key)
            specs.append(key)

    def __repr__(self) -> str:
        return f"rpq.label({self.label!r})"


def _flattened(kind: type, operands: tuple) -> list:
    """The operands as patterns, those of `kind` replaced by their own children."""
    patterns: list = []
    for operand in operands:
        pattern = _as_pattern(operand)
        if isinstance(pattern, kind):
            patterns.extend(pattern.patterns)
        else:
            patterns.append(pattern)
    return patterns


class Seq(Pattern):
    """Concatenation: the child patterns match one after another."""

    def __init__(self, *patterns: Any) -> None:
        self.patterns = _flattened(Seq, patterns)

    def to_regex_string(self) -> str:
        return " . ".join(f"({child.to_regex_string()})" for child in self.patterns)

    def _collect_relationship_specs(self, specs: list, seen: set) -> None:
        for child in self.patterns:
            child._collect_relationship_specs(specs, seen)

    def __repr__(self) -> str:
        return "rpq.seq(" + ", ".join(repr(child) for child in self.patterns) + ")"


class Alt(Pattern):
    """Alternation: any one child pattern matches."""

    def __init__(self, *patterns: Any) -> None:
        self.patterns = _flattened(Alt, patterns)

    def to_regex_string(self) -> str:
        return "|".join(f"({child.to_regex_string()})" for child in self.patterns)

    def _collect_relationship_specs(self, specs: list, seen: set) -> None:
        for child in self.patterns:
            child._collect_relationship_specs(specs, seen)

    def __repr__(self) -> str:
        return "rpq.alt(" + ", ".join(repr(child) for child in self.patterns) + ")"


def _as_int_if_whole(value: Any) -> Any:
    whole = whole_number(value)
    return value if whole is None else whole


class Repeat(Pattern):
    """Repetition of one child pattern; `max_hops` None means unbounded.

    The bounds are passed on as written, a numpy integer as an int: the
    engine's walk judges them.
    """

    def __init__(self, pattern: Any, min_hops: Any = 0, max_hops: Any = None) -> None:
        self.pattern = _as_pattern(pattern)
        self.min_hops = _as_int_if_whole(min_hops)
        self.max_hops = _as_int_if_whole(max_hops)

    def to_regex_string(self) -> str:
        low, high = self.min_hops, self.max_hops
        if low == 0 and high == 1:
            quantifier = "?"
        elif low == 0 and high is None:
            quantifier = "*"
        elif low == 1 and high is None:
            quantifier = "+"
        elif high is None:
            quantifier = f"{{{low},}}"
        else:
            quantifier = f"{{{low},{high}}}"
        return f"({self.pattern.to_regex_string()}){quantifier}"

    def _collect_relationship_specs(self, specs: list, seen: set) -> None:
        self.pattern._collect_relationship_specs(specs, seen)

    def __repr__(self) -> str:
        return f"rpq.repeat({self.pattern!r}, {self.min_hops}, {self.max_hops})"


class RepeatPattern(Repeat):
    """Represents an edge relation with specified min/max hop constraints.

    What a relationship's (or a reference's) ``repeat`` builds: the hop-bounded
    middle of ``model.path(start, Knows.repeat(1, 3), end)``, and a pattern
    node of regular path queries too. `relation` is the relationship or the
    reference as given; the walk reads it with the two bounds.
    """

    def __init__(self, relation: Any, min_hops: Any, max_hops: Any) -> None:
        super().__init__(Label(relation), min_hops, max_hops)
        self.relation = relation

    def __repr__(self) -> str:
        return f"{self.relation}.repeat({self.min_hops}, {self.max_hops})"


def label(relationship: Any, name: Any = None) -> Label:
    """The atom of `relationship`, labelled `name` (default: the relationship's name)."""
    return Label(relationship, name)


def seq(*patterns: Any) -> Seq:
    """The patterns one after another."""
    return Seq(*patterns)


def alt(*patterns: Any) -> Alt:
    """Any one of the patterns."""
    return Alt(*patterns)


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


# ----------------------------------------------------------------------
# The query
# ----------------------------------------------------------------------


class Restrictor:
    """Which walks count as paths: WALK any (the default), TRAIL no repeated edge,
    SIMPLE no repeated node but a return to the start at the end, ACYCLIC no
    repeated node. All but WALK are searched by backtracking."""

    WALK = "WALK"
    TRAIL = "TRAIL"
    SIMPLE = "SIMPLE"
    ACYCLIC = "ACYCLIC"


_VALID_RESTRICTORS = frozenset(
    {Restrictor.WALK, Restrictor.TRAIL, Restrictor.SIMPLE, Restrictor.ACYCLIC}
)


class Selector:
    """Which matching paths are returned, by the engine's selector names.

    ANY_SHORTEST (the default) one shortest path per pair, ALL_SHORTEST every
    shortest one, ANY any one, REACHABLE the pairs alone; the counted ones are
    pairs: ``Selector.SHORTEST(k)``, ``Selector.SHORTEST_GROUPS(k)`` and
    ``("ANY_K", k)``.
    """

    ANY = "ANY"
    ANY_SHORTEST = "ANY_SHORTEST"
    ALL_SHORTEST = "ALL_SHORTEST"
    REACHABLE = "REACHABLE"

    @staticmethod
    def SHORTEST(k: Any) -> tuple:  # noqa: N802 - read like the constants beside it
        """The `k` shortest paths per pair."""
        return ("SHORTEST_K", k)

    @staticmethod
    def SHORTEST_GROUPS(k: Any) -> tuple:  # noqa: N802 - read like the constants beside it
        """Every path of the `k` shortest lengths per pair, numbered by group and rank."""
        return ("SHORTEST_K_GROUPS", k)


_VALID_SELECTOR_NAMES = frozenset(
    {"ANY", "ANY_SHORTEST", "ALL_SHORTEST", "REACHABLE", "SHORTEST_K", "SHORTEST_K_GROUPS", "ANY_K"}
)
_SCALAR_START_TYPES = (str, int, float, bool)

_SOLE_CONCEPT_MESSAGE = (
    "a Concept must be the sole value of rpq's start argument (start from every row of "
    "that concept's own table), not one element of a list/tuple mixed with other values"
)

# The result class lives with the other walk variables in the path module,
# which stands above this one and hands it down when it loads.
_path_result_class: list = []


def install_path_result(result_class: type) -> None:
    """Make `result_class(query)` what `RpqQuery.paths()` returns."""
    _path_result_class[:] = [result_class]


def _normalize_selector(selector: Any) -> tuple:
    """(name, k) of a selector name or a (name, k) tuple; k is 0 for a bare name."""
    if isinstance(selector, tuple):
        if len(selector) != 2:
            raise ValueError(
                f"rpq selector tuple must have exactly 2 elements (name, k), got {selector!r}"
            )
        name, k = selector
    else:
        name, k = selector, 0
    if name not in _VALID_SELECTOR_NAMES:
        raise ValueError(f"selector must be one of {sorted(_VALID_SELECTOR_NAMES)}, got {name!r}")
    return name, k


def _variables_reached(expression: Any) -> list:
    """The concepts and concept references `expression` reaches, each once."""
    variables = (node_kinds.Concept, node_kinds.ConceptReference)
    return [node for node in node_tree.walk(expression) if isinstance(node, variables)]


class RpqQuery:
    """A regular path query, checked when built: ``model.rpq(start, pattern, ...)``.

    `start` is a literal scalar, a list or tuple of them, or one bare concept
    (every row of its table; `start_where` narrows it by the concept's own
    properties). `end` (a concept or a reference) is joined to the paths'
    ends. Nothing runs until a query that uses `paths()` runs.
    """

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
        if restrictor not in _VALID_RESTRICTORS:
            raise ValueError(
                f"restrictor must be one of {sorted(_VALID_RESTRICTORS)}, got {restrictor!r}"
            )
        concept_class = node_kinds.Concept
        if start_where is not None and not isinstance(start, concept_class):
            raise ValueError("start_where is only valid when start is a Concept")
        if isinstance(start, concept_class):
            self.start_values: list = []
            self.start_concept_name: Any = start._concept_name
            self.start_concept_obj: Any = start
            self.start_where: Any = None
            self.start_pk_prop: Any = None
            if start_where is not None:
                self._set_start_where(start, start_where)
        else:
            values = list(start) if isinstance(start, (list, tuple)) else [start]
            for value in values:
                if isinstance(value, (concept_class, node_kinds.ConceptReference)):
                    raise TypeError(_SOLE_CONCEPT_MESSAGE)
                if not isinstance(value, _SCALAR_START_TYPES):
                    raise TypeError(
                        f"rpq start value {value!r} must be a literal scalar (str/int/float/bool) "
                        f"or a bare Concept, got {type(value).__name__}"
                    )
            self.start_values = values
            self.start_concept_name = None
            self.start_concept_obj = None
            self.start_where = None
            self.start_pk_prop = None
        self.model = model
        self.pattern = _as_pattern(pattern)
        self.end = end
        self.selector_name, self.k = _normalize_selector(selector)
        self.restrictor = restrictor

    def _set_start_where(self, start: Any, start_where: Any) -> None:
        # Identity, never `==`: on concepts that builds a filter node.
        if any(variable is not start for variable in _variables_reached(start_where)):
            raise ValueError(
                "start_where must only reference start's own properties, not another concept "
                "or a relationship traversal"
            )
        keys = list(start.get_identity_scheme()) or ["id"]
        if len(keys) != 1:
            raise ValueError(
                f"rpq start_where requires concept {start._concept_name!r} to have exactly one "
                f"identity property, got {keys!r}"
            )
        self.start_where = start_where
        self.start_pk_prop = keys[0]

    def paths(self) -> Any:
        """A new query variable for this walk's paths (``r.src``, ``r.length``, ``r.edges["label"]``)."""
        if not _path_result_class:
            raise RuntimeError("rpq: the path module is not loaded, so paths() has no result class")
        return _path_result_class[0](self)

    # Read like a path pattern, whose all_paths() gives its traversal.
    all_paths = paths
